/*
 * Implements a one-line text box and a drop-down box derived from it. Positions are UTF-16 unit
 * offsets into text_: caret_ moves, anchor_ stays behind, and the selection lies between them.
 * Typing, deleting and pasting go through ReplaceSelection, which applies the length limit, keeps
 * one undo copy and fires the change event; SetText and Combo::Select write the text directly and
 * do none of this. The open list is a child of the window, and its rows call back into the combo
 * by item index, so removing items closes it.
 */
#include "platform/ui/widgets_edit.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/ui/app.h"
#include "platform/ui/widgets_button.h"
#include "platform/ui/window.h"

namespace ui {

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
        // "@KEY" is looked up in the string bundle as "KEY".
        if (!h.empty() && h[0] == u'@') h = LoadString(gfx::Utf16ToUtf8(h.substr(1)));
        hint_ = h;
    }
}

// Puts the caret at the end and drops unfinished input.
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

// An end that is negative or past the text means the end of the text, so (0, -1) selects
// everything and (2, 9) on 5 units selects 2 to 5.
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

// A limit of 0 or less means none. With the "utf8" measure an "é" counts as 2, otherwise as 1.
bool Edit::Fits(const std::u16string& t) const {
    if (limit_ <= 0) return true;
    size_t len = utf8Limit_ ? gfx::Utf16ToUtf8(t).size() : t.size();
    return len <= static_cast<size_t>(limit_);
}

// Shortens the insert from its end until the result fits: with a limit of 5, adding "xyz" after
// "abcd" gives "abcdx".
void Edit::ReplaceSelection(const std::u16string& ins) {
    std::u16string next = text_.substr(0, selStart()) + ins + text_.substr(selEnd());
    std::u16string cut = ins;
    // Too long: keep as much of the insert as fits.
    while (!Fits(next) && !cut.empty()) {
        cut.pop_back();
        // When the unit just removed was the second half of a surrogate pair, the first half goes
        // too, so no broken character is kept.
        if (!cut.empty() && cut.back() >= 0xD800 && cut.back() < 0xDC00) cut.pop_back();
        next = text_.substr(0, selStart()) + cut + text_.substr(selEnd());
    }
    if (!Fits(next)) return;
    // Taken only once the edit is certain, so a refused one leaves the undo copy alone.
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

// One mask character per UTF-16 unit keeps the offsets of text_ valid in the masked string.
std::u16string Edit::Shown() const { return password_ ? std::u16string(text_.size(), mask_) : text_; }

int Edit::CaretAt(int x) const {
    std::vector<int> pos;
    gfx::TextWidth(font_, Shown(), &pos);
    // Turns the window coordinate into one within the scrolled text. The nearest caret place wins
    // and a tie goes to the earlier: with places 0, 10 and 20, both 14 and 15 give index 1.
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
    // Control characters below 0x20, such as tabs and line breaks, are dropped from typed text.
    for (char16_t ch : t)
        if (ch >= 0x20 || ch >= 0xD800) clean += ch;
    if (!clean.empty()) ReplaceSelection(clean);
}

void Edit::OnComposition(const std::u16string& t, int) {
    // Unfinished input stays out of text_ and is only painted at the caret; OnTextInput brings the
    // final text.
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
        // With Shift the anchor stays, so the click extends the selection. Dragging does the same
        // by moving the caret alone.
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
        // Listeners get the key first and can claim it by setting "handle" or "bHandle" to true in
        // this data.
        Ref<Data> d = Data::Create();
        d->SetU32("nKey", m.param);
        d->SetU32("nModifiers", m.extra);
        FireEvent(KeyEventId(), d.get());
        bool handled = false;
        if ((d->GetBool("handle", handled) && handled) || (d->GetBool("bHandle", handled) && handled)) return 1;
        // A listener may have destroyed the box; the key then counts as handled.
        if (!alive_) return 1;
        // Read after the event, since a listener may have changed the text.
        int n = static_cast<int>(text_.size());
        auto move = [&](int to) {
            caret_ = std::clamp(to, 0, n);
            if (!shift) anchor_ = caret_;
            Invalidate();
            return 1;
        };
        switch (m.param) {
        case KEY_LEFT:
            // Without Shift, an arrow key collapses a selection to its near edge instead of
            // stepping: Left on 2 to 5 goes to 2, Right to 5.
            return move(selStart() != selEnd() && !shift ? selStart() : caret_ - 1);
        case KEY_RIGHT:
            return move(selStart() != selEnd() && !shift ? selEnd() : caret_ + 1);
        case KEY_HOME:
            return move(0);
        case KEY_END:
            return move(n);
        case KEY_BACK:
            if (readOnly_) return 1;
            // With nothing selected, the unit before the caret is selected first, so both cases
            // share ReplaceSelection. At the start of the text nothing gets selected and no change
            // event fires.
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
                // Password text is not copied or cut, though the key is still consumed.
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
                    // Line breaks are removed and the lines joined: "ab", a break and "cd" paste
                    // as "abcd".
                    std::u16string line;
                    for (char16_t ch : t)
                        if (ch != u'\r' && ch != u'\n') line += ch;
                    ReplaceSelection(line);
                }
                return 1;
            case 'Z':
                if (!readOnly_) {
                    // Swapping instead of copying makes a second Ctrl+Z restore what the first
                    // undid.
                    std::swap(text_, undo_);
                    anchor_ = caret_ = static_cast<int>(text_.size());
                    Changed();
                }
                return 1;
            default:
                break;
            }
        }
        // Leaves other keys to the caller; characters arrive through OnTextInput.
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
    // Spliced in for drawing only. Offsets after the caret are shifted by the length of comp_,
    // which is why the selection is painted only while comp_ is empty.
    std::u16string withComp = shown.substr(0, caret_) + comp_ + shown.substr(caret_);
    std::vector<int> pos;
    gfx::TextWidth(font_, withComp, &pos);
    // The caret stands behind the unfinished input: with caret_ at 2 and 3 units of it, this is
    // place 5.
    int caretX = pos[caret_ + comp_.size()];
    // Scrolls just far enough to show the caret, leaving 2 for its width: in a width of 100, a
    // caret at 150 gives a scroll of 52 and appears at 98. CaretAt uses the same scroll, so clicks
    // match what was last painted.
    if (caretX - scrollX_ > cl.w() - 2) scrollX_ = caretX - cl.w() + 2;
    if (caretX < scrollX_) scrollX_ = caretX;
    int lh = gfx::LineHeight(font_);
    int y = cl.t + (cl.h() - lh) / 2;
    gfx::Rect old = c.ClipTo(cl);
    int x0 = cl.l - scrollX_;
    // The hint depends only on there being no text, so it also shows while the box has focus.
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

namespace {

// Rows of text alone, and rows with pictures or second texts.
constexpr int kTextRowH = 36, kTextRowX = 10;
// Text in these rows starts at 8 + 32 + 10 = 50, clear of the picture.
constexpr int kRowH = 44, kRowHead = 32, kRowHeadX = 8, kRowTextX = kRowHeadX + kRowHead + 10;

// One row of the open list: the item's picture in a square at its left, cut
// by the mask, then its text over its second text.
class ComboRow final : public Button {
public:
    // Copies the item's strings, so a row does not depend on the combo's items once built.
    ComboRow(const Combo::Item& item, std::string mask, gfx::FontSpec font)
        : text_(item.text), sub_(item.subText), image_(item.image), mask_(std::move(mask)) {
        font_ = font;
    }

protected:
    void Draw(gfx::Canvas& c) override {
        const gfx::Rect head = gfx::Rect::XYWH(rect_.l + kRowHeadX, rect_.t + (rect_.h() - kRowHead) / 2, kRowHead, kRowHead);
        // Without a usable picture the square stays blank and the text keeps its place, which the
        // row's padding sets.
        if (gfx::ImagePtr pic = LoadImage(image_); pic && !pic->empty()) {
            gfx::ImagePtr mask = LoadImage(mask_);
            if (mask && !mask->empty()) {
                // Drawn apart at the device size and cut there, then laid on the row.
                const int dw = static_cast<int>(kRowHead * c.scale() + 0.5f);
                // The mask is applied on a separate canvas so that it cuts the picture alone and
                // not the row behind it. At a scale of 1.5 the canvas is 48 device pixels wide.
                gfx::Canvas off(dw, dw, c.scale());
                const gfx::Rect all{0, 0, kRowHead, kRowHead};
                off.DrawBitmap(all, pic->first(), 255, gfx::DrawMode::Stretch);
                off.ApplyMask(all, mask->first());
                c.BlendCanvas(head, off, {0, 0, dw, dw}, 255);
            } else {
                c.DrawBitmap(head, pic->first(), 255, gfx::DrawMode::Stretch);
            }
        }
        const gfx::Rect cl = ClientRect();
        const int lh = gfx::LineHeight(font_);
        const int lines = sub_.empty() ? 1 : 2;
        // Centres the lines as one block: two of height 16 in a row of 44 start 6 down.
        int y = cl.t + (cl.h() - lh * lines) / 2;
        gfx::Rect old = c.ClipTo(cl);
        gfx::DrawText(c, font_, text_, cl.l, y, textColor_);
        if (!sub_.empty()) gfx::DrawText(c, font_, sub_, cl.l, y + lh, 0xFF8A94A3);
        c.SetClip(old);
    }

private:
    std::u16string text_, sub_;
    std::string image_, mask_;
};

}  // namespace

// The right padding of 28 keeps the text off the arrow; HandleMessage treats the same strip as the
// arrow's click area.
Combo::Combo() : Edit("combo") { pad_ = {8, 0, 28, 0}; }

void Combo::ApplyAttributes(const Data& a) {
    Edit::ApplyAttributes(a);
    bool b;
    if (a.GetBool("editable", b)) {
        editable_ = b;
        // When given, "editable" overrides "readonly", which the base call has already applied.
        readOnly_ = !b;
    }
    if (a.GetBool("deletable", b)) deletable_ = b;
}

int Combo::AddItem(const std::u16string& text, Ref<Data> data, const std::string& image, const std::u16string& sub) {
    // Null data is replaced by an empty object, so each item has one.
    items_.push_back({text, sub, image, data ? data : Data::Create()});
    return static_cast<int>(items_.size()) - 1;
}

bool Combo::DeleteItem(int i) {
    if (i < 0 || i >= ItemCount()) return false;
    items_.erase(items_.begin() + i);
    // Keeps sel_ on the same item: deleting item 1 while 3 is selected makes it 2. Deleting the
    // selected item clears the index but leaves the text in the box.
    if (sel_ == i) sel_ = -1;
    else if (sel_ > i) --sel_;
    // The rows' listeners hold item indexes, which are out of date once an item is gone.
    if (list_) OpenList(false);
    return true;
}

void Combo::ClearItems() {
    items_.clear();
    sel_ = -1;
    if (list_) OpenList(false);
}

// An index of -1 clears both choice and text; anything else out of range returns false and changes
// nothing.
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
            // list_ is cleared before the list is destroyed and the event fired, so a call back
            // into OpenList finds it closed already. The local reference keeps the list alive
            // meanwhile.
            Ref<Element> l = list_;
            list_ = nullptr;
            l->Destroy();
            FireEvent(EVT_COMBO_CLOSEUP);
        }
        return;
    }
    // Opening does nothing if the list is already open or there are no items.
    if (list_ || items_.empty()) return;
    // One item with a picture or second text makes all rows tall, so that a row's position is
    // simply its index times rowH.
    const bool rich = std::any_of(items_.begin(), items_.end(),
                                  [](const Item& it) { return !it.image.empty() || !it.subText.empty(); });
    const int rowH = rich ? kRowH : kTextRowH;
    Ref<Element> l = MakeRef<Element>("frame");
    l->SetName("ComboList");
    l->SetBackground(0xFFFFFFFF);
    l->SetBorder(0xFFD0D7E0, 1, 4);
    l->SetZOrder(-1000);
    l->SetPos(rect_.l, rect_.b + 2);
    // The extra 2 is for the border above and below: 3 text rows take 3 * 36 + 2 = 110. Rows are
    // inset by 1 to match.
    l->SetSize(rect_.w(), rowH * ItemCount() + 2);
    Combo* self = this;
    for (int i = 0; i < ItemCount(); ++i) {
        Ref<Element> row = MakeRef<ComboRow>(items_[i], itemMask_, itemFont());
        row->SetPos(1, 1 + i * rowH);
        row->SetSize(rect_.w() - 2, rowH);
        row->SetTextColor(textColor_);
        row->SetPadding({rich ? kRowTextX : kTextRowX, 0, 30, 0});
        row->SetFocusable(false);
        static_cast<Button*>(row.get())->ApplyAttributes([] {
            Ref<Data> d = Data::Create();
            d->SetText("bghover", std::string("#FFEAF2FE"));
            d->SetText("textalign", std::string("left"));
            return d;
        }().operator*());
        row->AddEventListener(EVT_CLICK, MakeEventListener([self, i](uint32_t, Element*, Data*) {
            // Closing the list destroys the row whose listener is running, so the combo is held
            // here. Closing comes first, so listeners to the selection find the list gone.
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
            // The keyboard stays with the box: the list and its buttons go when pressed.
            x->SetFocusable(false);
            x->AddEventListener(EVT_CLICK, MakeEventListener([self, i](uint32_t, Element*, Data*) {
                Ref<Element> keep(self);
                Ref<Data> d = Data::Create();
                // The item is only reported, with its data and index; removing it is left to the
                // listener, through DeleteItem.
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
    // The arrow strip toggles the list in an editable combo too; elsewhere a click there places
    // the caret.
    if (m.id == MSG_LBUTTONDOWN && m.x() >= rect_.r - 28) {
        OpenList(!list_);
        return 1;
    }
    if (m.id == MSG_LBUTTONDOWN && !editable_) {
        OpenList(!list_);
        return 1;
    }
    if (m.id == MSG_KEYDOWN && (m.param == KEY_DOWN || m.param == KEY_UP) && !items_.empty()) {
        // With nothing selected (-1), either key picks item 0. At the ends the index stays put,
        // but the events still fire. These keys do not reach Edit, so they send no key event.
        int n = std::clamp(sel_ + (m.param == KEY_DOWN ? 1 : -1), 0, ItemCount() - 1);
        Select(n, true);
        return 1;
    }
    // Escape is taken only while the list is open; otherwise it goes on to Edit.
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
    // Five rows 9, 7, 5, 3 and 1 wide, each starting 1 further right, form a triangle pointing
    // down.
    for (int i = 0; i < 5; ++i) c.FillRect(gfx::Rect::XYWH(cx - 4 + i, cy + i, 9 - 2 * i, 1), 0xFF6B7785);
}

}  // namespace ui
