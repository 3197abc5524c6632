/*
 * Builds a modal message box from a layout, runs it and returns the id of the pressed button. The
 * public functions lead to one helper that creates a box on the stack, gives it text, type and the
 * caller's attributes, and shows it. Create has to come before those, because it loads the
 * layout's attributes, which the caller's values then override. Showing the box sets up buttons
 * and icon, then the text, then the sizes, each step relying on the one before. Each button
 * carries its return value as attached data; the result starts as IDCANCEL, so closing the box in
 * another way gives that answer.
 */
#include "shell/app/MessageBoxEx.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/baselib/fmtstring.h"
#include "platform/baselib/zrlog.h"
#include "platform/baselib/url.h"
#include "platform/gfx/text.h"
#include "platform/ui/widgets.h"

using shellui::Find;
using shellui::Str;

namespace {

// Compared case-sensitively and against text that is already escaped, so a prefix must not contain
// a character that XmlEscape rewrites.
const char16_t* const kLinkPrefixes[] = {u"http://", u"ftp://"};
// MakeLink fills the two $...$ fields. The values land inside markup, so the address must be
// escaped beforehand.
const char16_t* const kLinkTemplate = u"<link config=\"RSLinkTextHandNode\" label=\"$label$\">$text$</link>";

// Used to find word starts: a prefix right after a letter, digit or underscore is part of a longer
// word and makes no link.
bool WordChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Ends an address: NUL, tab, line feed, blank, or outside 7-bit ASCII.
bool EndsAddress(char16_t c) { return c == 0 || c == u'\t' || c == u'\n' || c == u' ' || c > 0x7F; }

// Works character by character into a new string, so the ampersand of an entity just written is
// not escaped again: "<" gives "&lt;", not "&amp;lt;".
std::u16string XmlEscape(const std::u16string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        case u'\'': out += u"&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::u16string MakeLink(const std::u16string& address) {
    CFmtString f(kLinkTemplate);
    // This label marks the box's own links; the click handler in Create opens those itself and
    // passes others to the caller.
    f.SetProperty(u"label", CMessageBoxEx::kLinkLabel);
    f.SetProperty(u"text", address.c_str());
    return f.GetString().Str();
}

// Button set: the string key (or the user text) and the return value of each button.
struct ButtonSpec {
    const char* key;
    int value;
};

}  // namespace

// The listeners capture this, so they go first and can't run while the window closes. keys_ is
// still set only if ShowModal has not already taken the filter off.
CMessageBoxEx::~CMessageBoxEx() {
    events_.RemoveAll();
    if (wnd_) {
        if (keys_) wnd_->RemoveMessageListener(keys_.get());
        if (wnd_->IsAlive()) wnd_->Close();
    }
}

std::u16string CMessageBoxEx::MakeLinkedText(const std::u16string& text) {
    // Escaping comes before the search, because escaping afterwards would destroy the link markup.
    const std::u16string escaped = XmlEscape(text);
    std::u16string out;
    out.reserve(escaped.size());
    // One pass: each address is replaced where it stands, so the markup of one
    // link is never scanned (and replaced) again.
    size_t i = 0;
    while (i < escaped.size()) {
        const char16_t* hit = nullptr;
        // The test for i == 0 also keeps escaped[i - 1] from reading before the start.
        if (i == 0 || !WordChar(escaped[i - 1])) {
            for (const char16_t* p : kLinkPrefixes)
                if (escaped.compare(i, std::char_traits<char16_t>::length(p), p) == 0) {
                    hit = p;
                    break;
                }
        }
        if (!hit) {
            out += escaped[i++];
            continue;
        }
        // A prefix contains no ending character, so end moves at least past it and the loop always
        // advances. The ending character itself is left for the next round and copied as plain
        // text.
        size_t end = i;
        while (end < escaped.size() && !EndsAddress(escaped[end])) ++end;
        out += MakeLink(escaped.substr(i, end - i));
        i = end;
    }
    return out;
}

// A field changes only when its attribute is present, so calls can be layered: first the layout's
// values, then the caller's on top.
void CMessageBoxEx::ApplyAttributes(const ui::Data* d) {
    if (!d) return;
    std::u16string t;
    int32_t n = 0;
    bool b = false;
    int a = 0, c = 0;
    if (d->GetText("text", t)) text = t;
    if (d->GetI32("type", n)) type = static_cast<uint32_t>(n);
    if (d->GetI32("bottomLeftType", n)) bottomLeftType = static_cast<uint32_t>(n);
    if (d->GetBool("userDefinedLink", b)) userDefinedLink = b;
    if (d->GetText("checkButtonText", t)) checkButtonText = t;
    if (d->GetText("bottomLeftLink", t)) bottomLeftLink = t;
    // Attribute names count from 1, the array from 0: "buttonText_1" fills buttonText[0].
    for (int i = 0; i < 3; ++i)
        if (d->GetText("buttonText_" + std::to_string(i + 1), t)) buttonText[i] = t;
    std::string s;
    if (d->GetUtf8("warningFile", s)) warningFile = s;
    if (d->GetUtf8("errorFile", s)) errorFile = s;
    if (d->GetUtf8("inforFile", s)) inforFile = s;
    if (d->GetPair("smallSize", a, c)) {
        smallW = a;
        smallH = c;
    }
    if (d->GetPair("largeSize", a, c)) {
        largeW = a;
        largeH = c;
    }
    if (d->GetI32("rowOffset", n)) rowOffset = n;
    if (d->GetI32("maxRows", n)) maxRows = n;
    if (d->GetBool("enableEscClose", b)) enableEscClose = b;
}

// The window and its listeners are made on the first call only; a repeated call just renews title,
// icon and font, and so doesn't register handlers twice.
bool CMessageBoxEx::Create(const std::u16string& caption) {
    if (!wnd_) {
        wnd_ = shellui::CreateLayoutWindow(kLayout);
        if (!wnd_) return false;
        wnd_->SetName("MsgBoxEx");
        // The layout's own attributes first; the caller's come on top.
        ApplyAttributes(wnd_->attributes());
        for (const char* name : {"Btn_1", "Btn_2", "Btn_3"}) {
            ui::Element* btn = Find(wnd_.get(), name);
            events_.OnClick(btn, [this, btn] { OnButton(btn); });
        }
        // The close button answers as a box closed otherwise: IDCANCEL.
        events_.OnClick(wnd_.get(), "MsgBoxExClose", [this] { wnd_->Close(); });
        events_.On(wnd_.get(), "TextStatic", ui::EVT_RICHLINK, [this](ui::Data* d) {
            std::u16string label, link;
            if (d) {
                d->GetText("strLabel", label);
                d->GetText("strText", link);
            }
            // The box's own links open directly. A link with another label, possible when the
            // caller supplies the markup, is raised as an event with its data.
            if (label == kLinkLabel) {
                shellui::OpenUrl(link);
                return;
            }
            wnd_->FireEvent(kMsgBoxEvtLink, d);
        });
        events_.On(wnd_.get(), "CheckButton", ui::EVT_CHECK, [this](ui::Data* d) {
            bool on = false;
            if (d && d->GetBool("bChecked", on)) checked_ = on;
        });
        events_.On(wnd_.get(), "BottomLeftLink", ui::EVT_RICHLINK,
                   [this](ui::Data* d) { wnd_->FireEvent(kMsgBoxEvtBottomLink, d); });
        keys_ = ui::MakeMessageListener([this](ui::Element*, ui::Message& m) -> intptr_t {
            if (m.id != ui::MSG_KEYDOWN || m.param != ui::KEY_ESCAPE) return 0;
            // Esc together with Ctrl or Shift is swallowed even when enableEscClose is set.
            if (m.extra & (ui::KEYMOD_CTRL | ui::KEYMOD_SHIFT)) return 1;
            // Closing leaves result_ alone, so Esc answers IDCANCEL.
            if (enableEscClose) wnd_->Close();
            return 1;  // without the option Esc does nothing
        });
        wnd_->AddMessageListener(keys_);
    }
    wnd_->SetTitle(caption);
    wnd_->SetIcon("theme:ylologo.png", false);
    if (auto* ts = Find(wnd_.get(), "TextStatic")) {
        gfx::FontSpec f = ts->font();
        f.size = 12.0f;
        f.weight = 300;
        ts->SetFont(f);
    }
    return true;
}

// Turns the type flags into visible controls. Layout depends on it, since it asks whether the icon
// is visible.
void CMessageBoxEx::SetupButtons() {
    static const ButtonSpec kOk[] = {{"Button_MsgBoxEx_Ok", IDOK}};
    static const ButtonSpec kOkCancel[] = {{"Button_MsgBoxEx_Ok", IDOK}, {"Button_MsgBoxEx_Cancel", IDCANCEL}};
    static const ButtonSpec kYesNoCancel[] = {
        {"Button_MsgBoxEx_Yes", IDYES}, {"Button_MsgBoxEx_No", IDNO}, {"Button_MsgBoxEx_Cancel", IDCANCEL}};
    static const ButtonSpec kYesNo[] = {{"Button_MsgBoxEx_Yes", IDYES}, {"Button_MsgBoxEx_No", IDNO}};
    static const ButtonSpec kRetryCancel[] = {{"Button_MsgBoxEx_Retry", IDRETRY}, {"Button_MsgBoxEx_Cancel", IDCANCEL}};
    const ButtonSpec* set = kOk;
    size_t count = 1;
    // For example MB_YESNO | MB_ICONINFORMATION is 0x44: the low four bits give 4, two buttons,
    // and the next four give 0x40, the information icon. An unknown button value falls back to a
    // single OK.
    const uint32_t kind = type & 0xF;
    switch (kind) {
    case MB_OKCANCEL: set = kOkCancel, count = 2; break;
    case MB_YESNOCANCEL: set = kYesNoCancel, count = 3; break;
    case MB_YESNO: set = kYesNo, count = 2; break;
    case MB_RETRYCANCEL: set = kRetryCancel, count = 2; break;
    default: break;
    }
    const char* names[3] = {"Btn_1", "Btn_2", "Btn_3"};
    for (int i = 0; i < 3; ++i) {
        ui::Element* b = Find(wnd_.get(), names[i]);
        if (!b) continue;
        std::u16string label;
        int value = 0;
        if (kind == MB_USERBUTTONS) {
            label = buttonText[i];
            // Custom buttons return 13, 14 and 15 by position, even if one before them is hidden.
            value = IDUSER1 + i;
        } else if (static_cast<size_t>(i) < count) {
            label = Str(set[i].key);
            value = set[i].value;
        }
        // Catches both positions beyond the chosen set and custom buttons without text.
        if (label.empty()) {
            b->Hide();
            continue;
        }
        b->SetText(label);
        ui::Ref<ui::Data> d = ui::Data::Create();
        d->SetI32("nReturnValue", value);
        // OnButton reads this value back; a button without it can't close the box.
        b->SetData(d);
        b->Show();
        // The wide left margin is for a lone standard button. Custom buttons keep the layout's
        // margins, even if only one of them shows.
        if (kind == MB_OK || (kind != MB_USERBUTTONS && count == 1)) b->SetMargins({85, 0, 0, 0});
    }
    // Icon.
    std::string icon;
    switch (type & 0xF0) {
    case MB_ICONERROR: icon = errorFile; break;
    case MB_ICONWARNING: icon = warningFile; break;
    case MB_ICONINFORMATION: icon = inforFile; break;
    default: break;
    }
    if (auto* img = Find(wnd_.get(), "ImageStatic")) {
        if (icon.empty()) {
            img->Hide();
        } else {
            img->SetImage(icon);
            img->Show();
        }
    }
    // Bottom-left corner.
    ui::Element* check = Find(wnd_.get(), "CheckButton");
    ui::Element* link = Find(wnd_.get(), "BottomLeftLink");
    if (check) check->Show(bottomLeftType == 1);
    if (link) link->Show(bottomLeftType == 2);
    if (bottomLeftType == 1 && check) check->SetText(checkButtonText);
    if (bottomLeftType == 2 && link) link->SetText(bottomLeftLink);
}

// With the default sizes three rows give 176 and five give 176 + 2 * 16 = 208; from kRowLimit rows
// on the height is fixed at largeH.
int CMessageBoxEx::HeightForRows(int rows) const {
    if (rows <= 3) return smallH;
    if (rows < kRowLimit) return smallH + (rows - 3) * rowOffset;
    return largeH;
}

// Needs the text and the icon's visibility already set. It sizes by the row count, counts again at
// the new width, then places the text and the icon.
void CMessageBoxEx::Layout() {
    auto* ts = Find(wnd_.get(), "TextStatic");
    auto* tc = Find(wnd_.get(), "TextContainer");
    auto* bk = Find(wnd_.get(), "Bkgframe");
    ui::Element* img = Find(wnd_.get(), "ImageStatic");
    const bool icon = img && img->visible();
    // The icon and the text side by side: the icon in the left margin, the
    // text column after it (or from the margin without an icon) to the right
    // margin, above the buttons.
    const int textLeft = icon ? kSideMargin + kIconSize + kIconGap : kSideMargin;
    auto size = [&](int rows) {
        int w = rows >= kRowLimit ? largeW : smallW;
        int h = HeightForRows(rows);
        wnd_->SetSize(w, h);
        if (bk) {
            bk->SetSize(w - 8, h - 40);
            bk->SetPos(4, 34);
        }
        // At 355 by 176 with an icon the text gets 355 - 8 - 64 - 20 = 263 by 176 - 40 - 60 = 76.
        // The lower bound of 0 guards against small sizes from attributes.
        if (tc) tc->SetSize(std::max(0, w - 8 - textLeft - kSideMargin), std::max(0, h - 40 - kButtonRoom));
        wnd_->RequestLayout();
        wnd_->PaintNow();
        return h;
    };
    int rows = ts ? ts->RowCount() : 1;
    int h = size(rows);
    int again = ts ? ts->RowCount() : rows;
    // The new width can wrap the text differently. If three rows became five, the height goes from
    // 176 to 208; if fewer rows are counted, the box keeps its size.
    if (HeightForRows(again) > h) size(again);
    rows = again;
    if (tc) {
        if (rows == 2) {
            tc->SetMargins({textLeft, 15, 0, 0});
            tc->SetAlign(ui::Align::TopLeft);
        } else {
            tc->SetMargins({textLeft, -15, 0, 0});
            tc->SetAlign(ui::Align::Left);
        }
        wnd_->RequestLayout();
    }
    if (icon && tc && ts && bk) {
        // Beside a row or two the icon sits level with the text's middle;
        // beside more it starts with the first row.
        wnd_->PaintNow();
        const gfx::Rect box = tc->rect();
        const int block = std::min(box.h(), rows * gfx::LineHeight(ts->font()));
        // Turns the middle of the text container into a position relative to the background frame,
        // by subtracting the frame's top.
        const int middle = (box.t + box.b) / 2 - bk->ClientRect().t;
        // With the middle at 70, a 16 high block puts the icon's top at 70 - 16 = 54, centred on
        // the text; a 60 high block puts it at 70 - 30 = 40, the text's own top.
        const int top = block <= kIconSize ? middle - kIconSize / 2 : middle - block / 2;
        img->SetSize(kIconSize, kIconSize);
        img->SetPos(kSideMargin, std::max(0, top));
        wnd_->RequestLayout();
    }
}

int CMessageBoxEx::ShowModal(ui::Window* owner, ui::Ref<ui::Data>* outData) {
    if (!wnd_ && !Create(u"")) return 0;
    // Set anew for each showing, so an earlier answer can't be returned when this one is closed
    // without a button.
    result_ = IDCANCEL;
    SetupButtons();
    // With userDefinedLink the text goes in unchanged, so the caller must supply valid, escaped
    // markup.
    if (auto* ts = Find(wnd_.get(), "TextStatic")) ts->SetText(userDefinedLink ? text : MakeLinkedText(text));
    Layout();
    // Default button.
    const char* def = (type & 0xF00) == MB_DEFBUTTON2 ? "Btn_2" : (type & 0xF00) == MB_DEFBUTTON3 ? "Btn_3" : "Btn_1";
    // If the chosen default button is hidden, no focus is set here.
    if (ui::Element* b = Find(wnd_.get(), def); b && b->visible()) wnd_->SetFocusElement(b);
    // A reference of its own keeps the window usable for the clean-up below, whatever becomes of
    // wnd_ in the modal loop.
    ui::Ref<ui::Window> shown = wnd_;
    shellui::RunModal(wnd_, owner, events_);
    // The key filter goes with the closed box.
    if (keys_) shown->RemoveMessageListener(keys_.get());
    // Cleared so that the destructor does not remove the filter a second time.
    keys_ = nullptr;
    // Without a check button outData is left as it was, so the caller should start with an empty
    // reference.
    if (outData && bottomLeftType == 1) {
        *outData = ui::Data::Create();
        (*outData)->SetBool("bCheckButtonRetVal", checked_);
    }
    return result_;
}

void CMessageBoxEx::OnButton(ui::Element* button) {
    int32_t v = 0;
    if (!button || !button->GetData() || !button->GetData()->GetI32("nReturnValue", v)) {
        // Without a return value the press is only reported, and the box stays open.
        ZRAssert("!\"pData不能为空\"", "MessageBoxEx", 527);
        return;
    }
    // Stored before the modal loop ends, because ShowModal returns result_ and not the value given
    // to EndModal.
    result_ = v;
    if (wnd_) wnd_->EndModal(v);
}

namespace {
// One switch for the whole process, read at the start of each box; a box already open is not
// affected.
std::atomic<bool> g_interactive{true};
}  // namespace

void SetMessageBoxesInteractive(bool on) { g_interactive = on; }

namespace {

int ShowBox(ui::Window* parent, const std::u16string& text, const std::u16string& caption, uint32_t type,
            const ui::Data* data, ui::Ref<ui::Data>* outData, ui::Ref<ui::Window>* shown) {
    ShellProgress("message box: " + ZRUtf16ToUtf8(text));
    if (!g_interactive) {
        std::fprintf(stderr, "camvale: %s: %s\n", ZRUtf16ToUtf8(caption).c_str(), ZRUtf16ToUtf8(text).c_str());
        return IDCANCEL;
    }
    CMessageBoxEx box;
    // 0 matches no button id, so callers can tell a box that could not be built from one that was
    // cancelled.
    if (!box.Create(caption)) return 0;
    box.text = text;
    box.type = type;
    // Comes after text and type, so "text" or "type" in data replaces the arguments.
    box.ApplyAttributes(data);
    ui::Ref<ui::Window> mine(box.window());
    // Filled before the modal loop starts, since ShowModal returns only after the box has closed.
    if (shown) *shown = mine;
    int r = box.ShowModal(parent, outData);
    // A later box may have taken the holder meanwhile.
    if (shown && shown->get() == mine.get()) *shown = nullptr;
    return r;
}

}  // namespace

int ShowMessageBoxEx(ui::Window* parent, const std::u16string& text, const std::u16string& caption, uint32_t type,
                     const ui::Data* data, ui::Ref<ui::Data>* outData) {
    return ShowBox(parent, text, caption, type, data, outData, nullptr);
}

int MessageBoxStr(ui::Window* owner, const std::u16string& text, const std::u16string& caption, uint32_t type) {
    return ShowMessageBoxEx(owner, text, caption, type);
}

int MessageBoxWithData(ui::Window* owner, const std::u16string& text, const std::u16string& caption, uint32_t type,
                       const ui::Data* data, ui::Ref<ui::Data>* outData) {
    return ShowMessageBoxEx(owner, text, caption, type, data, outData);
}

int MessageBoxKey(ui::Window* owner, const char* textKey, const char* captionKey, uint32_t type) {
    return ShowMessageBoxEx(owner, Str(textKey), Str(captionKey), type);
}

// shown is not touched when boxes are switched off or the layout can't be built; the caller must
// expect it to be empty.
int MessageBoxKeyHeld(ui::Window* owner, const char* textKey, const char* captionKey, uint32_t type,
                      ui::Ref<ui::Window>& shown) {
    return ShowBox(owner, Str(textKey), Str(captionKey), type, nullptr, nullptr, &shown);
}
