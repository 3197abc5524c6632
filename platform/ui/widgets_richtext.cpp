/*
 * Turns a small markup into runs of equally styled text, then breaks the runs into rows. SetText
 * has Expat fill runs_ through the Mk handlers; Flow cuts the runs into placed pieces, for
 * measuring in RowCount and ContentSize and for drawing in Paint. Paint leaves its pieces in
 * placed_, and HandleMessage tests the mouse against them, so links answer where they were last
 * drawn. A piece refers to its run by index, which ties it to the font, colour and link data.
 */
#include "platform/ui/widgets_richtext.h"

#include <expat.h>

#include <algorithm>

#include "platform/ui/layout.h"

namespace ui {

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
    // Expat may hand over one stretch of text in several calls, for example around an entity, so
    // text of the same style is joined to the run before it.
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
    // XML wants a single root element, and the markup is a fragment, so it is wrapped.
    std::string doc = "<r>" + gfx::Utf16ToUtf8(markup) + "</r>";
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_ERROR) {
        // Not markup: shown as it is.
        runs_.clear();
        Run r;
        r.text = markup;
        runs_.push_back(r);
    }
    XML_ParserFree(p);
    // The index pointed into the old runs.
    hoverRun_ = -1;
    RelayoutTree();
    Invalidate();
}

void RichText::SetTextConfig(const std::string& style) {
    if (const Data* d = FindStyle(style)) {
        // Copied because applying the attributes may set text_; parsing the copy again keeps the
        // markup and lays it out in the new style.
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
        // A link whose style is found takes underlining from that style or, if it says nothing,
        // from the plain font; a link without a style is underlined.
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
            // A width of 0 means no wrapping, so a row already full asks for 1 instead of 0. With
            // width 100 and x at 70, the text must fit in 30.
            auto lines = gfx::WrapText(f, seg, room > 0 ? room : (width > 0 ? 1 : 0));
            size_t take = lines.empty() ? seg.size() : lines[0].length;
            // Nothing fits behind the text already on this row, so the same text is tried again
            // with the full width.
            if (take == 0 && x > 0) {
                x = 0;
                y += lh;
                ++nrows;
                continue;
            }
            // Even in a box narrower than one character a unit is taken, or the loop would not
            // end.
            if (take == 0) take = 1;
            std::u16string piece(seg.substr(0, take));
            int w = gfx::TextWidth(f, piece);
            if (out) out->push_back({i, piece, gfx::Rect::XYWH(cl.l + x, cl.t + y, w, lh)});
            x += w;
            p += take;
            bool more = p < r.text.size();
            // The segment ended at a line break: with ab, a break and cd, take is 2, p goes from 2
            // to 3 and cd starts the next row.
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
    // Without a set width the text is measured unwrapped.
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
    // For a height of 100 and 3 rows of 20, centring gives 20 and bottom alignment 40; text taller
    // than the box starts at the top instead of being moved up.
    int dy = textVAlign_ == 1 ? (ClientRect().h() - rows * lh) / 2 : textVAlign_ == 2 ? ClientRect().h() - rows * lh : 0;
    if (dy < 0) dy = 0;
    gfx::Rect old = c.ClipTo(rect_);
    for (auto& p : placed_) {
        // The shifted box is stored, since the mouse is tested against it.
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
        // A wrapped link has several boxes with one run index, so its pieces are underlined
        // together.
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

}  // namespace ui
