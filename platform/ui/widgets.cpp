#include "platform/ui/widgets.h"

#include <expat.h>

#include <algorithm>

#include "platform/gfx/handles.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"

namespace ui {

Ref<Element> CreateCustomObject(const std::string& kind);

Ref<Element> CreateElement(const std::string& kind) {
    if (kind == "frame" || kind == "text" || kind == "canvas" || kind == "scrollbar") return MakeRef<Element>(kind);
    if (kind == "window") return Ref<Element>(new Window());
    if (kind == "button") return MakeRef<Button>();
    if (kind == "link") return MakeRef<Button>("link");
    if (kind == "check") return MakeRef<CheckButton>();
    if (kind == "radio") return MakeRef<RadioButton>();
    if (kind == "radiogroup") return MakeRef<RadioGroup>();
    if (kind == "richtext") return MakeRef<RichText>();
    if (kind == "image") return MakeRef<ImageView>();
    if (kind == "edit") return MakeRef<Edit>();
    if (kind == "combo") return MakeRef<Combo>();
    if (kind == "progress") return MakeRef<ProgressBar>();
    if (kind == "slider") return MakeRef<Slider>();
    if (kind == "tabctrl") return MakeRef<TabCtrl>();
    if (kind == "tabbutton") return MakeRef<TabButton>();
    if (kind == "listview") return MakeRef<ListView>();
    return CreateCustomObject(kind);
}

// ---- Button ----

Button::Button(std::string kind) : Element(std::move(kind)) {
    focusable_ = true;
    textAlign_ = 1;
    cursor_ = "hand";
}

void Button::ApplyAttributes(const Data& a) {
    Element::ApplyAttributes(a);
    std::string s;
    gfx::Color c;
    if (a.GetUtf8("bghover", s) && ParseColor(s, c)) bgHover_ = c;
    if (a.GetUtf8("bgdown", s) && ParseColor(s, c)) bgDown_ = c;
    if (a.GetUtf8("bgselected", s) && ParseColor(s, c)) bgSel_ = c;
    if (a.GetUtf8("textcolorhover", s) && ParseColor(s, c)) textHover_ = c;
    if (a.GetUtf8("imagehover", s)) imgHover_ = s;
    if (a.GetUtf8("imagedown", s)) imgDown_ = s;
    if (a.GetUtf8("imagedisabled", s)) imgDisabled_ = s;
    if (a.GetUtf8("imageselected", s)) imgSel_ = s;
    if (a.GetUtf8("action", s)) EnsureData()->SetText("action", s);
    if (a.GetUtf8("value", s)) EnsureData()->SetText("value", s);
}

void Button::Paint(gfx::Canvas& c) {
    bool en = IsEnabledInTree();
    gfx::Color bg = bg_;
    std::string img = bgPath_;
    if (!en) {
        if (!imgDisabled_.empty()) img = imgDisabled_;
    } else if (state_ == 3) {
        if (bgSel_) bg = bgSel_;
        if (!imgSel_.empty()) img = imgSel_;
    } else if (pressed_ && hover_) {
        if (bgDown_) bg = bgDown_;
        if (!imgDown_.empty()) img = imgDown_;
    } else if (hover_) {
        if (bgHover_) bg = bgHover_;
        if (!imgHover_.empty()) img = imgHover_;
    }
    PaintBackground(c, bg, img);
    if (auto im = LoadImage(imgPath_)) c.DrawBitmap(rect_, im->first(), en ? 255 : 128, imgMode_, &im->grid);
    gfx::Color keep = textColor_;
    if (hover_ && textHover_ && en) textColor_ = textHover_;
    std::string savedBg = bgPath_, savedImg = imgPath_;
    gfx::Color savedBgC = bg_;
    bgPath_.clear();
    imgPath_.clear();
    bg_ = 0;
    gfx::Color savedBorder = border_;
    border_ = 0;
    Element::Paint(c);
    border_ = savedBorder;
    bg_ = savedBgC;
    bgPath_ = savedBg;
    imgPath_ = savedImg;
    textColor_ = keep;
    if (HasFocus() && en && kind_ != "tabbutton")
        c.FillRoundRect(rect_.Inset(1, 1, 1, 1), std::max(0, radius_ - 1), 0, 0x802F80ED, 1);
}

void Button::OnClick() {
    Ref<Element> keep(this);
    if (kind_ == "link") FireEvent(EVT_LINK);
    FireEvent(EVT_CLICK);
    std::string action;
    if (alive_ && GetData() && GetData()->GetUtf8("action", action)) {
        Window* w = HostWindow();
        if (w && action == "close") w->RequestClose();
        else if (w && action == "minimize") w->Minimize();
    }
}

intptr_t Button::HandleMessage(Message& m) {
    switch (m.id) {
    case MSG_CLICK:
        if (IsEnabledInTree()) OnClick();
        return 1;
    case MSG_KEYDOWN:
        if ((m.param == KEY_SPACE || m.param == KEY_RETURN) && IsEnabledInTree()) {
            OnClick();
            return 1;
        }
        return 0;
    default:
        return Element::HandleMessage(m);
    }
}

// ---- CheckButton ----

void CheckButton::ApplyAttributes(const Data& a) {
    Button::ApplyAttributes(a);
    bool b;
    if (a.GetBool("checked", b)) checked_ = b;
    textAlign_ = a.Has("textalign") ? textAlign_ : 0;
}

gfx::Size CheckButton::ContentSize() {
    gfx::Size s = Element::ContentSize();
    if (bgPath_.empty() && imgPath_.empty()) s.w += 22;
    return s;
}

void CheckButton::SetChecked(bool on) {
    if (checked_ == on) return;
    checked_ = on;
    Invalidate();
}

void CheckButton::OnClick() {
    checked_ = !checked_;
    Invalidate();
    Ref<Data> d = Data::Create();
    d->SetBool("bChecked", checked_);
    FireEvent(EVT_CHECK, d.get());
    Ref<Data> f = Data::Create();
    f->SetI32("nFace", checked_ ? 1 : 0);
    FireEvent(EVT_CHECKFACE, f.get());
    FireEvent(EVT_CLICK);
}

void CheckButton::Paint(gfx::Canvas& c) {
    // A box on the left unless the look comes from images.
    if (!bgPath_.empty() || !imgPath_.empty()) {
        if (checked_ && !imgSel_.empty()) {
            std::string keep = bgPath_;
            bgPath_ = imgSel_;
            Button::Paint(c);
            bgPath_ = keep;
        } else {
            Button::Paint(c);
        }
        return;
    }
    int box = 16;
    gfx::Rect b = gfx::Rect::XYWH(rect_.l, rect_.t + (rect_.h() - box) / 2, box, box);
    bool en = IsEnabledInTree();
    gfx::Color accent = en ? 0xFF2F80ED : 0xFFB8C2CC;
    if (checked_) {
        c.FillRoundRect(b, 4, accent);
        // Tick mark from two strokes of small squares.
        for (int i = 0; i < 4; ++i) c.FillRect(gfx::Rect::XYWH(b.l + 3 + i, b.t + 7 + i, 2, 2), 0xFFFFFFFF);
        for (int i = 0; i < 7; ++i) c.FillRect(gfx::Rect::XYWH(b.l + 6 + i, b.t + 10 - i, 2, 2), 0xFFFFFFFF);
    } else {
        c.FillRoundRect(b, 4, 0xFFFFFFFF, hover_ ? accent : 0xFFB8C2CC, 1);
    }
    int savedL = pad_.l;
    pad_.l = savedL + box + 6;
    Element::Paint(c);
    pad_.l = savedL;
}

// ---- Radio ----

std::string RadioButton::value() const {
    std::string v;
    if (GetData() && GetData()->GetUtf8("value", v)) return v;
    return name_;
}

void RadioButton::OnClick() {
    for (Element* p = parent_; p; p = p->parent())
        if (auto* g = dynamic_cast<RadioGroup*>(p)) {
            g->Select(name_, true);
            return;
        }
    SetChecked(true);
}

void RadioButton::Paint(gfx::Canvas& c) {
    int box = 16;
    gfx::Rect b = gfx::Rect::XYWH(rect_.l, rect_.t + (rect_.h() - box) / 2, box, box);
    bool en = IsEnabledInTree();
    gfx::Color accent = en ? 0xFF2F80ED : 0xFFB8C2CC;
    c.FillEllipse(b, checked_ || hover_ ? accent : 0xFFB8C2CC);
    c.FillEllipse(b.Inset(1, 1, 1, 1), 0xFFFFFFFF);
    if (checked_) c.FillEllipse(b.Inset(4, 4, 4, 4), accent);
    int savedL = pad_.l;
    pad_.l = savedL + box + 6;
    Element::Paint(c);
    pad_.l = savedL;
}

std::vector<RadioButton*> RadioGroup::Buttons() const {
    std::vector<RadioButton*> out;
    std::function<void(const Element*)> walk = [&](const Element* e) {
        for (size_t i = 0; i < e->ChildCount(); ++i) {
            Element* c = e->ChildAt(i);
            if (auto* r = dynamic_cast<RadioButton*>(c)) out.push_back(r);
            walk(c);
        }
    };
    walk(this);
    return out;
}

bool RadioGroup::Select(const std::string& key, bool notify) {
    RadioButton* pick = nullptr;
    for (auto* r : Buttons())
        if (r->name() == key || r->value() == key) pick = r;
    if (!pick) return false;
    for (auto* r : Buttons()) r->SetChecked(r == pick);
    if (notify) {
        Ref<Data> d = Data::Create();
        d->SetText("strName", pick->name());
        d->SetText("strValue", pick->value());
        FireEvent(EVT_CHECK, d.get());
    }
    return true;
}

RadioButton* RadioGroup::selected() const {
    for (auto* r : Buttons())
        if (r->checked()) return r;
    return nullptr;
}
std::string RadioGroup::SelectedName() const { return selected() ? selected()->name() : ""; }
std::string RadioGroup::SelectedValue() const { return selected() ? selected()->value() : ""; }

// ---- RichText ----

namespace {
struct MarkupState {
    std::vector<RichText::Run>* runs;
    bool link = false, bold = false;
    std::string label, config;
};
void XMLCALL MkStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* s = static_cast<MarkupState*>(ud);
    std::string n = name;
    if (n == "link") {
        s->link = true;
        s->label.clear();
        s->config.clear();
        for (int i = 0; atts[i]; i += 2) {
            if (std::string(atts[i]) == "label") s->label = atts[i + 1];
            if (std::string(atts[i]) == "config") s->config = atts[i + 1];
        }
    } else if (n == "b") {
        s->bold = true;
    } else if (n == "br") {
        RichText::Run r;
        r.br = true;
        s->runs->push_back(r);
    }
}
void XMLCALL MkEnd(void* ud, const XML_Char* name) {
    auto* s = static_cast<MarkupState*>(ud);
    std::string n = name;
    if (n == "link") s->link = false;
    if (n == "b") s->bold = false;
}
void XMLCALL MkText(void* ud, const XML_Char* t, int len) {
    auto* s = static_cast<MarkupState*>(ud);
    std::u16string txt = gfx::Utf8ToUtf16(std::string(t, static_cast<size_t>(len)));
    auto& runs = *s->runs;
    if (!runs.empty() && !runs.back().br && runs.back().link == s->link && runs.back().bold == s->bold &&
        runs.back().label == s->label) {
        runs.back().text += txt;
        return;
    }
    RichText::Run r;
    r.text = txt;
    r.link = s->link;
    r.bold = s->bold;
    if (s->link) {
        r.label = s->label;
        r.config = s->config;
    }
    runs.push_back(r);
}
}  // namespace

void RichText::SetText(const std::u16string& markup) {
    text_ = markup;
    runs_.clear();
    MarkupState st;
    st.runs = &runs_;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &st);
    XML_SetElementHandler(p, MkStart, MkEnd);
    XML_SetCharacterDataHandler(p, MkText);
    std::string doc = "<r>" + gfx::Utf16ToUtf8(markup) + "</r>";
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_ERROR) {
        // Not markup: shown as it is.
        runs_.clear();
        Run r;
        r.text = markup;
        runs_.push_back(r);
    }
    XML_ParserFree(p);
    hoverRun_ = -1;
    RelayoutTree();
    Invalidate();
}

void RichText::SetTextConfig(const std::string& style) {
    if (const Data* d = FindStyle(style)) {
        std::u16string keep = text_;
        Element::ApplyAttributes(*d);
        SetText(keep);
    }
}

std::u16string RichText::PlainText() const {
    std::u16string s;
    for (auto& r : runs_) s += r.br ? u"\n" : r.text;
    return s;
}

gfx::FontSpec RichText::RunFont(const Run& r) const {
    gfx::FontSpec f = font_;
    if (r.bold) f.weight = 700;
    if (r.link) {
        if (const Data* st = FindStyle(r.config)) {
            double fs;
            if (st->GetDouble("fontsize", fs)) f.size = static_cast<float>(fs);
            bool u;
            if (st->GetBool("underline", u)) f.underline = u;
        } else {
            f.underline = true;
        }
    }
    return f;
}

gfx::Color RichText::RunColor(const Run& r) const {
    if (!r.link) return textColor_;
    gfx::Color c = 0xFF2F80ED;
    std::string s;
    if (const Data* st = FindStyle(r.config))
        if (st->GetUtf8("textcolor", s)) ParseColor(s, c);
    return c;
}

void RichText::Flow(int width, std::vector<Placed>* out, int* rows) {
    gfx::Rect cl = ClientRect();
    int lh = gfx::LineHeight(font_);
    int x = 0, y = 0, nrows = 1;
    for (size_t i = 0; i < runs_.size(); ++i) {
        const Run& r = runs_[i];
        if (r.br) {
            x = 0;
            y += lh;
            ++nrows;
            continue;
        }
        gfx::FontSpec f = RunFont(r);
        size_t p = 0;
        while (p < r.text.size()) {
            // Take as much of the run as fits on the current line.
            std::u16string_view rest(r.text.data() + p, r.text.size() - p);
            size_t nl = rest.find(u'\n');
            std::u16string_view seg = nl == std::u16string_view::npos ? rest : rest.substr(0, nl);
            int room = width > 0 ? width - x : 0;
            auto lines = gfx::WrapText(f, seg, room > 0 ? room : (width > 0 ? 1 : 0));
            size_t take = lines.empty() ? seg.size() : lines[0].length;
            if (take == 0 && x > 0) {
                x = 0;
                y += lh;
                ++nrows;
                continue;
            }
            if (take == 0) take = 1;
            std::u16string piece(seg.substr(0, take));
            int w = gfx::TextWidth(f, piece);
            if (out) out->push_back({i, piece, gfx::Rect::XYWH(cl.l + x, cl.t + y, w, lh)});
            x += w;
            p += take;
            bool more = p < r.text.size();
            if (nl != std::u16string_view::npos && take == seg.size()) {
                ++p;  // the line break
                x = 0;
                y += lh;
                ++nrows;
            } else if (more && take < seg.size()) {
                x = 0;
                y += lh;
                ++nrows;
            }
        }
    }
    if (rows) *rows = runs_.empty() ? 0 : nrows;
}

int RichText::RowCount() {
    int rows = 0;
    Flow(ClientRect().w(), nullptr, &rows);
    return rows;
}

gfx::Size RichText::ContentSize() {
    int rows = 0;
    std::vector<Placed> pl;
    Flow(w_ > 0 ? w_ - pad_.l - pad_.r : 0, &pl, &rows);
    int w = 0;
    for (auto& p : pl) w = std::max(w, p.box.r - rect_.l);
    return {w + pad_.l + pad_.r, rows * gfx::LineHeight(font_) + pad_.t + pad_.b};
}

void RichText::Paint(gfx::Canvas& c) {
    PaintBackground(c, bg_, bgPath_);
    placed_.clear();
    int rows = 0;
    Flow(ClientRect().w(), &placed_, &rows);
    // Vertical centring of the whole block.
    int lh = gfx::LineHeight(font_);
    int dy = textVAlign_ == 1 ? (ClientRect().h() - rows * lh) / 2 : textVAlign_ == 2 ? ClientRect().h() - rows * lh : 0;
    if (dy < 0) dy = 0;
    gfx::Rect old = c.ClipTo(rect_);
    for (auto& p : placed_) {
        p.box = p.box.Offset(0, dy);
        const Run& r = runs_[p.run];
        gfx::FontSpec f = RunFont(r);
        if (r.link && static_cast<int>(p.run) == hoverRun_) f.underline = true;
        gfx::DrawText(c, f, p.text, p.box.l, p.box.t, RunColor(r));
    }
    c.SetClip(old);
}

intptr_t RichText::HandleMessage(Message& m) {
    auto runAt = [&](int x, int y) -> int {
        for (auto& p : placed_)
            if (p.box.Contains(x, y) && runs_[p.run].link) return static_cast<int>(p.run);
        return -1;
    };
    switch (m.id) {
    case MSG_MOUSEMOVE: {
        int r = runAt(m.x(), m.y());
        if (r != hoverRun_) {
            hoverRun_ = r;
            cursor_ = r >= 0 ? "hand" : "";
            Invalidate();
        }
        return 0;
    }
    case MSG_MOUSELEAVE:
        hoverRun_ = -1;
        Invalidate();
        return 0;
    case MSG_CLICK: {
        int r = runAt(m.x(), m.y());
        if (r < 0) return 0;
        Ref<Data> d = Data::Create();
        d->SetText("strLabel", runs_[r].label);
        d->SetText("strText", runs_[r].text);
        FireEvent(EVT_RICHLINK, d.get());
        return 1;
    }
    default:
        return Element::HandleMessage(m);
    }
}

// ---- ImageView ----

ImageView::~ImageView() {
    if (timer_) KillTimer(timer_);
}

bool ImageView::SetImage(const std::string& path) {
    frame_ = 0;
    bool ok = Element::SetImage(path);
    Schedule();
    return ok;
}

void ImageView::Schedule() {
    if (timer_) KillTimer(timer_);
    timer_ = 0;
    auto img = LoadImage(imgPath_);
    if (!img || img->frames.size() < 2) return;
    int delay = img->delaysMs[static_cast<size_t>(frame_) % img->frames.size()];
    timer_ = SetTimer(static_cast<uint32_t>(std::max(20, delay)), [this] {
        timer_ = 0;
        auto im = LoadImage(imgPath_);
        if (!im || im->frames.empty()) return;
        frame_ = (frame_ + 1) % static_cast<int>(im->frames.size());
        Invalidate();
        Schedule();
    }, false);
}

void ImageView::Paint(gfx::Canvas& c) {
    PaintBackground(c, bg_, bgPath_);
    auto img = LoadImage(imgPath_);
    if (!img || img->empty()) return;
    if (!timer_ && img->frames.size() > 1) Schedule();
    const gfx::Bitmap& b = img->frames[static_cast<size_t>(frame_) % img->frames.size()];
    c.DrawBitmap(rect_, b, 255, imgMode_, &img->grid);
}

// ---- Edit ----

Edit::Edit(std::string kind) : Element(std::move(kind)) {
    focusable_ = true;
    cursor_ = "ibeam";
    pad_ = {8, 0, 8, 0};
    bg_ = 0xFFFFFFFF;
    border_ = 0xFFD0D7E0;
    borderW_ = 1;
    radius_ = 4;
}

void Edit::ApplyAttributes(const Data& a) {
    Element::ApplyAttributes(a);
    bool b;
    if (a.GetBool("password", b)) password_ = b;
    if (a.GetBool("readonly", b)) readOnly_ = b;
    int n;
    if (a.GetI32("maxlength", n)) limit_ = n;
    std::u16string h;
    if (a.GetText("hint", h)) {
        if (!h.empty() && h[0] == u'@') h = LoadString(gfx::Utf16ToUtf8(h.substr(1)));
        hint_ = h;
    }
}

void Edit::SetText(const std::u16string& t) {
    text_ = t;
    anchor_ = caret_ = static_cast<int>(text_.size());
    comp_.clear();
    Invalidate();
}

void Edit::SetPasswordMode(bool on) {
    password_ = on;
    Invalidate();
}

void Edit::SetSelection(int s, int e) {
    int n = static_cast<int>(text_.size());
    if (e < 0 || e > n) e = n;
    s = std::clamp(s, 0, n);
    anchor_ = s;
    caret_ = e;
    Invalidate();
}

std::u16string Edit::SelectedText() const { return text_.substr(selStart(), selEnd() - selStart()); }

void Edit::SetLimit(int n, const std::string& measure) {
    limit_ = n;
    utf8Limit_ = measure == "utf8";
}

bool Edit::Fits(const std::u16string& t) const {
    if (limit_ <= 0) return true;
    size_t len = utf8Limit_ ? gfx::Utf16ToUtf8(t).size() : t.size();
    return len <= static_cast<size_t>(limit_);
}

void Edit::ReplaceSelection(const std::u16string& ins) {
    std::u16string next = text_.substr(0, selStart()) + ins + text_.substr(selEnd());
    std::u16string cut = ins;
    // Too long: keep as much of the insert as fits.
    while (!Fits(next) && !cut.empty()) {
        cut.pop_back();
        if (!cut.empty() && cut.back() >= 0xD800 && cut.back() < 0xDC00) cut.pop_back();
        next = text_.substr(0, selStart()) + cut + text_.substr(selEnd());
    }
    if (!Fits(next)) return;
    undo_ = text_;
    int at = selStart() + static_cast<int>(cut.size());
    text_ = next;
    anchor_ = caret_ = at;
    Changed();
}

void Edit::Changed() {
    Invalidate();
    FireEvent(ChangeEventId());
}

std::u16string Edit::Shown() const { return password_ ? std::u16string(text_.size(), mask_) : text_; }

int Edit::CaretAt(int x) const {
    std::vector<int> pos;
    gfx::TextWidth(font_, Shown(), &pos);
    int rel = x - ClientRect().l + scrollX_;
    int best = 0;
    for (size_t i = 0; i < pos.size(); ++i)
        if (std::abs(pos[i] - rel) < std::abs(pos[best] - rel)) best = static_cast<int>(i);
    return best;
}

void Edit::OnTextInput(const std::u16string& t) {
    comp_.clear();
    if (readOnly_) return;
    std::u16string clean;
    for (char16_t ch : t)
        if (ch >= 0x20 || ch >= 0xD800) clean += ch;
    if (!clean.empty()) ReplaceSelection(clean);
}

void Edit::OnComposition(const std::u16string& t, int) {
    comp_ = t;
    Invalidate();
}

void Edit::OnFocus(bool on) {
    if (!on) comp_.clear();
    Invalidate();
}

intptr_t Edit::HandleMessage(Message& m) {
    const bool shift = m.extra & KEYMOD_SHIFT, ctrl = m.extra & KEYMOD_CTRL;
    switch (m.id) {
    case MSG_LBUTTONDOWN:
        caret_ = CaretAt(m.x());
        if (!(m.extra & KEYMOD_SHIFT)) anchor_ = caret_;
        Invalidate();
        return 1;
    case MSG_MOUSEMOVE:
        if (pressed_) {
            caret_ = CaretAt(m.x());
            Invalidate();
        }
        return 0;
    case MSG_DBLCLICK:
        SetSelection(0, -1);
        return 1;
    case MSG_KEYDOWN: {
        Ref<Data> d = Data::Create();
        d->SetU32("nKey", m.param);
        d->SetU32("nModifiers", m.extra);
        FireEvent(KeyEventId(), d.get());
        bool handled = false;
        if ((d->GetBool("handle", handled) && handled) || (d->GetBool("bHandle", handled) && handled)) return 1;
        if (!alive_) return 1;
        int n = static_cast<int>(text_.size());
        auto move = [&](int to) {
            caret_ = std::clamp(to, 0, n);
            if (!shift) anchor_ = caret_;
            Invalidate();
            return 1;
        };
        switch (m.param) {
        case KEY_LEFT:
            return move(selStart() != selEnd() && !shift ? selStart() : caret_ - 1);
        case KEY_RIGHT:
            return move(selStart() != selEnd() && !shift ? selEnd() : caret_ + 1);
        case KEY_HOME:
            return move(0);
        case KEY_END:
            return move(n);
        case KEY_BACK:
            if (readOnly_) return 1;
            if (selStart() == selEnd() && caret_ > 0) anchor_ = caret_ - 1;
            if (selStart() != selEnd()) ReplaceSelection(u"");
            return 1;
        case KEY_DELETE:
            if (readOnly_) return 1;
            if (selStart() == selEnd() && caret_ < n) anchor_ = caret_ + 1;
            if (selStart() != selEnd()) ReplaceSelection(u"");
            return 1;
        default:
            break;
        }
        if (ctrl) {
            switch (m.param) {
            case 'A':
                SetSelection(0, -1);
                return 1;
            case 'C':
                if (!password_ && selStart() != selEnd()) SetClipboardText(SelectedText());
                return 1;
            case 'X':
                if (!password_ && !readOnly_ && selStart() != selEnd()) {
                    SetClipboardText(SelectedText());
                    ReplaceSelection(u"");
                }
                return 1;
            case 'V':
                if (!readOnly_) {
                    std::u16string t = GetClipboardText();
                    std::u16string line;
                    for (char16_t ch : t)
                        if (ch != u'\r' && ch != u'\n') line += ch;
                    ReplaceSelection(line);
                }
                return 1;
            case 'Z':
                if (!readOnly_) {
                    std::swap(text_, undo_);
                    anchor_ = caret_ = static_cast<int>(text_.size());
                    Changed();
                }
                return 1;
            default:
                break;
            }
        }
        return 0;
    }
    default:
        return Element::HandleMessage(m);
    }
}

void Edit::Paint(gfx::Canvas& c) {
    bool focus = HasFocus();
    gfx::Color keepBorder = border_;
    if (focus) border_ = 0xFF2F80ED;
    PaintBackground(c, bg_, bgPath_);
    border_ = keepBorder;
    gfx::Rect cl = ClientRect();
    std::u16string shown = Shown();
    std::u16string withComp = shown.substr(0, caret_) + comp_ + shown.substr(caret_);
    std::vector<int> pos;
    gfx::TextWidth(font_, withComp, &pos);
    int caretX = pos[caret_ + comp_.size()];
    if (caretX - scrollX_ > cl.w() - 2) scrollX_ = caretX - cl.w() + 2;
    if (caretX < scrollX_) scrollX_ = caretX;
    int lh = gfx::LineHeight(font_);
    int y = cl.t + (cl.h() - lh) / 2;
    gfx::Rect old = c.ClipTo(cl);
    int x0 = cl.l - scrollX_;
    if (text_.empty() && comp_.empty() && !hint_.empty()) gfx::DrawText(c, font_, hint_, x0, y, 0xFF98A2B0);
    if (selStart() != selEnd() && comp_.empty())
        c.FillRect({x0 + pos[selStart()], y, x0 + pos[selEnd()], y + lh}, focus ? 0xFFBFD9FF : 0xFFE3E7ED);
    gfx::DrawText(c, font_, withComp, x0, y, IsEnabledInTree() ? textColor_ : 0xFF98A2B0);
    if (!comp_.empty())
        c.FillRect({x0 + pos[caret_], y + lh - 2, x0 + pos[caret_ + comp_.size()], y + lh - 1}, textColor_);
    if (focus) c.FillRect(gfx::Rect::XYWH(x0 + caretX, y + 2, 1, lh - 4), textColor_);
    c.SetClip(old);
}

// ---- Combo ----

Combo::Combo() : Edit("combo") { pad_ = {8, 0, 28, 0}; }

void Combo::ApplyAttributes(const Data& a) {
    Edit::ApplyAttributes(a);
    bool b;
    if (a.GetBool("editable", b)) {
        editable_ = b;
        readOnly_ = !b;
    }
    if (a.GetBool("deletable", b)) deletable_ = b;
}

int Combo::AddItem(const std::u16string& text, Ref<Data> data, const std::string& image, const std::u16string& sub) {
    items_.push_back({text, sub, image, data ? data : Data::Create()});
    return static_cast<int>(items_.size()) - 1;
}

bool Combo::DeleteItem(int i) {
    if (i < 0 || i >= ItemCount()) return false;
    items_.erase(items_.begin() + i);
    if (sel_ == i) sel_ = -1;
    else if (sel_ > i) --sel_;
    if (list_) OpenList(false);
    return true;
}

void Combo::ClearItems() {
    items_.clear();
    sel_ = -1;
    if (list_) OpenList(false);
}

bool Combo::Select(int i, bool notify) {
    if (i < -1 || i >= ItemCount()) return false;
    sel_ = i;
    text_ = i >= 0 ? items_[i].text : u"";
    anchor_ = caret_ = static_cast<int>(text_.size());
    Invalidate();
    if (notify) {
        Ref<Data> d = Data::Create();
        d->SetI32("nIndex", i);
        FireEvent(EVT_COMBO_SELECT, d.get());
        FireEvent(EVT_COMBO_SELCHANGE, d.get());
    }
    return true;
}

void Combo::OpenList(bool on) {
    Window* w = HostWindow();
    if (!on || !w) {
        if (list_) {
            Ref<Element> l = list_;
            list_ = nullptr;
            l->Destroy();
            FireEvent(EVT_COMBO_CLOSEUP);
        }
        return;
    }
    if (list_ || items_.empty()) return;
    const int rowH = 36;
    Ref<Element> l = MakeRef<Element>("frame");
    l->SetName("ComboList");
    l->SetBackground(0xFFFFFFFF);
    l->SetBorder(0xFFD0D7E0, 1, 4);
    l->SetZOrder(-1000);
    l->SetPos(rect_.l, rect_.b + 2);
    l->SetSize(rect_.w(), rowH * ItemCount() + 2);
    Combo* self = this;
    for (int i = 0; i < ItemCount(); ++i) {
        Ref<Element> row = MakeRef<Button>();
        row->SetPos(1, 1 + i * rowH);
        row->SetSize(rect_.w() - 2, rowH);
        row->SetText(items_[i].subText.empty() ? items_[i].text : items_[i].text + u"  " + items_[i].subText);
        row->SetFont(font_);
        row->SetTextColor(textColor_);
        row->SetPadding({10, 0, 30, 0});
        row->SetFocusable(false);
        static_cast<Button*>(row.get())->ApplyAttributes([] {
            Ref<Data> d = Data::Create();
            d->SetText("bghover", std::string("#FFEAF2FE"));
            d->SetText("textalign", std::string("left"));
            return d;
        }().operator*());
        row->AddEventListener(EVT_CLICK, MakeEventListener([self, i](uint32_t, Element*, Data*) {
            Ref<Element> keep(self);
            self->OpenList(false);
            self->Select(i, true);
        }));
        if (deletable_) {
            Element* x = row->CreateChild("button", "ComboItemDelete");
            x->SetSize(20, 20);
            x->SetAlign(Align::Right);
            x->SetMargins({0, 0, 6, 0});
            x->SetText(u"\u00D7");
            x->SetTextColor(0xFF98A2B0);
            x->AddEventListener(EVT_CLICK, MakeEventListener([self, i](uint32_t, Element*, Data*) {
                Ref<Element> keep(self);
                Ref<Data> d = Data::Create();
                if (const Item* it = self->ItemAt(i)) d->SetObject("pItem", it->data);
                d->SetI32("nIndex", i);
                self->OpenList(false);
                self->FireEvent(EVT_COMBO_DELETEITEM, d.get());
            }));
        }
        l->AddChild(row);
    }
    list_ = l;
    w->AddChild(l);
}

intptr_t Combo::HandleMessage(Message& m) {
    if (m.id == MSG_LBUTTONDOWN && m.x() >= rect_.r - 28) {
        OpenList(!list_);
        return 1;
    }
    if (m.id == MSG_LBUTTONDOWN && !editable_) {
        OpenList(!list_);
        return 1;
    }
    if (m.id == MSG_KEYDOWN && (m.param == KEY_DOWN || m.param == KEY_UP) && !items_.empty()) {
        int n = std::clamp(sel_ + (m.param == KEY_DOWN ? 1 : -1), 0, ItemCount() - 1);
        Select(n, true);
        return 1;
    }
    if (m.id == MSG_KEYDOWN && m.param == KEY_ESCAPE && list_) {
        OpenList(false);
        return 1;
    }
    return Edit::HandleMessage(m);
}

void Combo::Paint(gfx::Canvas& c) {
    Edit::Paint(c);
    // Drop-down arrow.
    int cx = rect_.r - 16, cy = rect_.t + rect_.h() / 2 - 2;
    for (int i = 0; i < 5; ++i) c.FillRect(gfx::Rect::XYWH(cx - 4 + i, cy + i, 9 - 2 * i, 1), 0xFF6B7785);
}

// ---- Progress and slider ----

void ProgressBar::SetRange(int lo, int hi) {
    lo_ = lo;
    hi_ = std::max(lo + 1, hi);
    pos_ = std::clamp(pos_, lo_, hi_);
    Invalidate();
}
void ProgressBar::SetPos(int p) {
    pos_ = std::clamp(p, lo_, hi_);
    Invalidate();
}
void ProgressBar::ApplyAttributes(const Data& a) {
    Element::ApplyAttributes(a);
    lo_ = a.Int("min", lo_);
    hi_ = std::max(lo_ + 1, a.Int("max", hi_));
    pos_ = std::clamp(a.Int("current", pos_), lo_, hi_);
    std::string s;
    gfx::Color c;
    if (a.GetUtf8("barcolor", s) && ParseColor(s, c)) bar_ = c;
    if (a.GetUtf8("trackcolor", s) && ParseColor(s, c)) track_ = c;
}
void ProgressBar::Paint(gfx::Canvas& c) {
    gfx::Rect r = rect_;
    int h = std::min(r.h(), 6);
    gfx::Rect t = gfx::Rect::XYWH(r.l, r.t + (r.h() - h) / 2, r.w(), h);
    c.FillRoundRect(t, h / 2, track_);
    int w = static_cast<int>(static_cast<int64_t>(t.w()) * (pos_ - lo_) / (hi_ - lo_));
    if (w > 0) c.FillRoundRect(gfx::Rect::XYWH(t.l, t.t, w, t.h()), h / 2, IsEnabledInTree() ? bar_ : 0xFFB8C2CC);
}

void Slider::SetFromX(int x) {
    int p = lo_ + static_cast<int>(static_cast<int64_t>(x - rect_.l) * (hi_ - lo_) / std::max(1, rect_.w()));
    p = std::clamp(p, lo_, hi_);
    if (p == pos_) return;
    pos_ = p;
    Invalidate();
    Ref<Data> d = Data::Create();
    d->SetI32("nPos", pos_);
    FireEvent(EVT_SLIDER_CHANGE, d.get());
}
intptr_t Slider::HandleMessage(Message& m) {
    switch (m.id) {
    case MSG_LBUTTONDOWN:
        drag_ = true;
        SetFromX(m.x());
        return 1;
    case MSG_MOUSEMOVE:
        if (drag_) SetFromX(m.x());
        return drag_ ? 1 : 0;
    case MSG_LBUTTONUP:
        drag_ = false;
        return 1;
    default:
        return ProgressBar::HandleMessage(m);
    }
}
void Slider::Paint(gfx::Canvas& c) {
    ProgressBar::Paint(c);
    int x = rect_.l + static_cast<int>(static_cast<int64_t>(rect_.w()) * (pos_ - lo_) / (hi_ - lo_));
    int k = std::min(rect_.h(), 14);
    c.FillEllipse(gfx::Rect::XYWH(x - k / 2, rect_.t + (rect_.h() - k) / 2, k, k), 0xFFFFFFFF);
    c.FillRoundRect(gfx::Rect::XYWH(x - k / 2, rect_.t + (rect_.h() - k) / 2, k, k), k / 2, 0, bar_, 2);
}

// ---- Tabs ----

void TabButton::OnClick() {
    for (Element* p = parent_; p; p = p->parent())
        if (auto* t = dynamic_cast<TabCtrl*>(p)) {
            t->SelectTab(this, true);
            return;
        }
    FireEvent(EVT_CLICK);
}

void TabButton::Paint(gfx::Canvas& c) {
    Button::Paint(c);
    if (state_ == 3) c.FillRoundRect(gfx::Rect::XYWH(rect_.l + rect_.w() / 2 - 12, rect_.b - 3, 24, 3), 1, 0xFF2F80ED);
    if (auto img = LoadImage(dot_)) {
        int s = 8;
        c.DrawBitmap(gfx::Rect::XYWH(rect_.r - s - 6, rect_.t + 6, s, s), img->first());
    }
}

std::vector<TabButton*> TabCtrl::Tabs() const {
    std::vector<TabButton*> out;
    std::function<void(const Element*)> walk = [&](const Element* e) {
        for (size_t i = 0; i < e->ChildCount(); ++i) {
            if (auto* b = dynamic_cast<TabButton*>(e->ChildAt(i))) out.push_back(b);
            walk(e->ChildAt(i));
        }
    };
    walk(this);
    return out;
}

Element* TabCtrl::PageOf(const std::string& name) const {
    if (!container_) return nullptr;
    for (size_t i = 0; i < container_->ChildCount(); ++i)
        if (container_->ChildAt(i)->name() == name) return container_->ChildAt(i);
    return nullptr;
}

bool TabCtrl::SelectTab(TabButton* b, bool notify) {
    if (!b) return false;
    Ref<Element> keep(this);
    for (auto* t : Tabs()) t->SetState(t == b ? 3 : 0);
    current_ = b;
    if (container_) {
        Element* page = PageOf(b->name());
        if (!page) {
            page = container_->CreateChild("frame", b->name());
            int32_t type;
            if (b->attributes() && b->attributes()->GetI32("nListType", type)) page->EnsureData()->SetI32("nListType", type);
            if (factory_) factory_(this, b->name(), page);
        }
        for (size_t i = 0; i < container_->ChildCount(); ++i) container_->ChildAt(i)->Show(container_->ChildAt(i) == page);
    }
    if (notify) {
        Ref<Data> d = Data::Create();
        d->SetObject("pTabButton", Ref<RefCounted>(b));
        FireEvent(EVT_TAB_CHANGED, d.get());
    }
    return true;
}

// ---- ListView ----

ListView::ListView() : Element("listview") {
    bar_ = MakeRef<Element>("scrollbar");
    bar_->SetName("ScrollBar");
}

void ListView::SetRowCount(int n) {
    rows_ = std::max(0, n);
    int maxScroll = std::max(0, rows_ * rowH_ - rect_.h());
    scroll_ = std::clamp(scroll_, 0, maxScroll);
    for (auto& s : slots_) s.dirty = true;
    selected_.erase(std::remove_if(selected_.begin(), selected_.end(), [&](int r) { return r >= rows_; }), selected_.end());
    if (hover_ >= rows_) hover_ = -1;
    Invalidate();
}

void ListView::SetRowHeight(int h) {
    rowH_ = std::max(1, h);
    Invalidate();
}

void ListView::SetRowLayout(const std::string& ref, int width, const std::string& name) {
    rowRef_ = ref;
    rowW_ = width;
    for (auto& s : slots_)
        if (s.frame) s.frame->Destroy();
    slots_.clear();
    (void)name;
    Invalidate();
}

void ListView::UpdateRow(int row) {
    for (auto& s : slots_)
        if (s.row == row) s.dirty = true;
    Invalidate();
}

void ListView::SetSelected(int row, bool on) {
    auto it = std::find(selected_.begin(), selected_.end(), row);
    if (on && it == selected_.end() && row >= 0 && row < rows_) selected_.push_back(row);
    if (!on && it != selected_.end()) selected_.erase(it);
    Invalidate();
}
bool ListView::IsSelected(int row) const { return std::find(selected_.begin(), selected_.end(), row) != selected_.end(); }
void ListView::ClearSelection() {
    selected_.clear();
    Invalidate();
}

void ListView::ScrollTo(int offset) {
    scroll_ = std::clamp(offset, 0, std::max(0, rows_ * rowH_ - rect_.h()));
    Invalidate();
}

void ListView::EndUpdate() {
    if (updating_ > 0) --updating_;
    Invalidate();
}

Element* ListView::RowFrame(int row) const {
    for (auto& s : slots_)
        if (s.row == row) return s.frame.get();
    return nullptr;
}

int ListView::RowAt(int y) const {
    if (y < rect_.t || y >= rect_.b) return -1;
    int r = (y - rect_.t + scroll_) / rowH_;
    return r < rows_ ? r : -1;
}

void ListView::Bind(int row, Element* frame, bool created) {
    if (!sink_) return;
    if (created) sink_->UserDataEvent(kCreateRow, row, 0, frame);
    sink_->UserDataEvent(kFillRow, row, 0, frame);
    ++fills_;
}

void ListView::SyncRows() {
    if (updating_) return;
    int first = rowH_ ? scroll_ / rowH_ : 0;
    int visible = rowH_ ? (rect_.h() + rowH_ - 1) / rowH_ + 1 : 0;
    int last = std::min(rows_, first + visible);
    int need = std::max(0, last - first);
    while (static_cast<int>(slots_.size()) < need) slots_.push_back({});
    // Keep frames whose rows stay visible; reuse the others.
    std::vector<bool> have(static_cast<size_t>(need), false);
    for (auto& s : slots_)
        if (s.row >= first && s.row < last) have[static_cast<size_t>(s.row - first)] = true;
        else s.row = -1;
    for (int r = first; r < last; ++r) {
        Slot* slot = nullptr;
        if (have[static_cast<size_t>(r - first)]) {
            for (auto& s : slots_)
                if (s.row == r) slot = &s;
        } else {
            for (auto& s : slots_)
                if (s.row < 0) {
                    slot = &s;
                    break;
                }
            slot->row = r;
            slot->dirty = true;
        }
        bool created = false;
        if (!slot->frame) {
            Ref<Element> f = rowRef_.empty() ? nullptr : CreateFromLayout(rowRef_);
            if (!f) f = MakeRef<Element>("frame");
            slot->frame = f;
            AddChild(f);
            created = true;
        }
        Element* f = slot->frame.get();
        f->Place(gfx::Rect::XYWH(ClientRect().l, ClientRect().t + r * rowH_ - scroll_,
                                 rowW_ > 0 ? std::min(rowW_, ClientRect().w()) : ClientRect().w(), rowH_));
        if (!f->visible()) f->Show(true);
        if (slot->dirty || created) {
            slot->dirty = false;
            Bind(r, f, created);
        }
    }
    for (auto& s : slots_)
        if (s.row < 0 && s.frame && s.frame->visible()) s.frame->Show(false);
}

intptr_t ListView::HandleMessage(Message& m) {
    auto fire = [&](uint32_t id, int row) {
        Ref<Data> d = Data::Create();
        d->SetI32("nItem", row);
        FireEvent(id, d.get());
    };
    switch (m.id) {
    case MSG_PAINT:
        if (gfx::Canvas* c = gfx::GetCanvas(m.canvas)) Paint(*c);
        return 1;
    case MSG_MOUSEMOVE: {
        int r = RowAt(m.y());
        if (r != hover_) {
            hover_ = r;
            fire(EVT_LIST_HOVER, r);
            Invalidate();
        }
        return 0;
    }
    case MSG_MOUSELEAVE:
        if (hover_ != -1) {
            hover_ = -1;
            fire(EVT_LIST_HOVER, -1);
        }
        return 0;
    case MSG_LBUTTONDOWN: {
        int r = RowAt(m.y());
        fire(EVT_LIST_ITEMDOWN, r);
        if (r >= 0) fire(EVT_LIST_SELECT, r);
        return 0;
    }
    case MSG_RBUTTONDOWN: {
        int r = RowAt(m.y());
        fire(EVT_LIST_ITEMRDOWN, r);
        if (r >= 0) fire(EVT_LIST_SELECT, r);
        return 0;
    }
    case MSG_WHEEL:
        ScrollTo(scroll_ - static_cast<int32_t>(m.extra) * rowH_ / 120);
        return 1;
    case MSG_KEYDOWN:
        if (m.param == KEY_DOWN || m.param == KEY_UP) {
            int cur = selected_.empty() ? -1 : selected_.back();
            int n = std::clamp(cur + (m.param == KEY_DOWN ? 1 : -1), 0, rows_ - 1);
            if (rows_ > 0) fire(EVT_LIST_SELECT, n);
            return 1;
        }
        return 0;
    default:
        return Element::HandleMessage(m);
    }
}

void ListView::Paint(gfx::Canvas& c) {
    SyncRows();
    PaintBackground(c, bg_, bgPath_);
    uint32_t handle = gfx::RegisterCanvas(&c);
    for (auto& s : slots_) {
        if (s.row < 0 || !s.frame) continue;
        gfx::Rect rr = s.frame->rect();
        Message m;
        m.id = MSG_CUSTOMDRAW;
        m.param = static_cast<uint32_t>(s.row);
        m.extra = 1;
        m.canvas = handle;
        m.left = rr.l;
        m.top = rr.t;
        m.right = rr.r;
        m.bottom = rr.b;
        if (SendMessage(m)) continue;
        if (IsSelected(s.row)) c.FillRect(rr, 0xFFE8F1FD);
        else if (s.row == hover_) c.FillRect(rr, 0xFFF3F6FA);
    }
    gfx::UnregisterCanvas(handle);
    // Scroll bar.
    int total = rows_ * rowH_;
    if (total > rect_.h() && rect_.h() > 0) {
        int th = std::max(20, rect_.h() * rect_.h() / total);
        int ty = rect_.t + (rect_.h() - th) * scroll_ / std::max(1, total - rect_.h());
        c.FillRoundRect(gfx::Rect::XYWH(rect_.r - 6, ty, 4, th), 2, 0x60000000);
    }
}

}  // namespace ui
