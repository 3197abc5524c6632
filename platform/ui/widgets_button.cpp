/*
 * Implements clickable elements that choose their look while painting and report clicks as events.
 * Mouse clicks and activating keys meet in Button::HandleMessage, which calls the virtual OnClick,
 * so check and radio buttons replace just that step. A radio button leaves the choice to the
 * nearest RadioGroup above it, and the group finds its buttons by walking the tree anew on each
 * call. Painting changes fields for the length of a base class call and then restores them, so
 * whatever is changed there must be put back.
 */
#include "platform/ui/widgets_button.h"

#include <algorithm>

#include "platform/ui/window.h"

namespace ui {

Button::Button(std::string kind) : Element(std::move(kind)) {
    focusable_ = true;
    textAlign_ = 1;
    cursor_ = "hand";
}

void Button::ApplyAttributes(const Data& a) {
    Element::ApplyAttributes(a);
    std::string s;
    gfx::Color c;
    // An absent or unparsable colour leaves the field as it was; 0 means no override when
    // painting.
    if (a.GetUtf8("bghover", s) && ParseColor(s, c)) bgHover_ = c;
    if (a.GetUtf8("bgdown", s) && ParseColor(s, c)) bgDown_ = c;
    if (a.GetUtf8("bgselected", s) && ParseColor(s, c)) bgSel_ = c;
    if (a.GetUtf8("textcolorhover", s) && ParseColor(s, c)) textHover_ = c;
    if (a.GetUtf8("imagehover", s)) imgHover_ = s;
    if (a.GetUtf8("imagedown", s)) imgDown_ = s;
    if (a.GetUtf8("imagedisabled", s)) imgDisabled_ = s;
    if (a.GetUtf8("imageselected", s)) imgSel_ = s;
    // Both strings go into the element's data: OnClick reads the action from there and
    // RadioButton::value the value.
    if (a.GetUtf8("action", s)) EnsureData()->SetText("action", s);
    if (a.GetUtf8("value", s)) EnsureData()->SetText("value", s);
}

// The first look that applies wins: disabled, selected (state 3), pressed, hovered, normal. If the
// winner has no image or colour of its own, the normal one is used, not the next look's: a
// selected button without "imageselected" shows bgPath_ even under the pointer.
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
    // Emptied so that Element::Paint, called for the text, does not draw the normal background,
    // image and border over the look just painted.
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
    // Listeners may release the button, so this reference holds it to the end; alive_ then tells
    // whether they destroyed it, in which case the action is not run.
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
        // A disabled button still consumes the click but fires nothing, while its keys are passed
        // on with 0.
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
    std::string s;
    if (a.GetUtf8("imageselectedhover", s)) imgSelHover_ = s;
    if (a.GetUtf8("imageselecteddown", s)) imgSelDown_ = s;
    // Button's constructor sets 1; a check button goes to 0 instead. This happens on each call
    // without the attribute, even if an earlier call set an alignment.
    textAlign_ = a.Has("textalign") ? textAlign_ : 0;
}

gfx::Size CheckButton::ContentSize() {
    gfx::Size s = Element::ContentSize();
    // Room for the box that Paint draws: 16 wide plus a gap of 6.
    if (bgPath_.empty() && imgPath_.empty()) s.w += 22;
    return s;
}

// Fires no event, which lets RadioGroup::Select set all its buttons and then report once.
void CheckButton::SetChecked(bool on) {
    if (checked_ == on) return;
    checked_ = on;
    Invalidate();
}

void CheckButton::OnClick() {
    // Flipped before the events, so listeners that ask checked() get the new state.
    // Button::OnClick is not called, so an "action" has no effect here.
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

intptr_t CheckButton::HandleMessage(Message& m) {
    if (m.id == MSG_KEYDOWN && m.param == KEY_RETURN) return 0;
    return Button::HandleMessage(m);
}

void CheckButton::PaintFocusMark(gfx::Canvas& c) {
    if (HasFocus() && IsEnabledInTree()) c.FillRoundRect(rect_, 3, 0, 0x802F80ED, 1);
}

void CheckButton::Paint(gfx::Canvas& c) {
    // A box on the left unless the look comes from images.
    if (!bgPath_.empty() || !imgPath_.empty()) {
        if (checked_ && !imgSel_.empty()) {
            // The on face with its own hover and pressed looks.
            std::string keepBg = bgPath_, keepHover = imgHover_, keepDown = imgDown_;
            // Button::Paint takes its normal, hover and pressed images from these three fields, so
            // lending it the "on" set gives all three looks. An empty hover or pressed image
            // leaves imgSel_ showing.
            bgPath_ = imgSel_;
            imgHover_ = imgSelHover_;
            imgDown_ = imgSelDown_;
            Button::Paint(c);
            bgPath_ = keepBg;
            imgHover_ = keepHover;
            imgDown_ = keepDown;
        } else {
            Button::Paint(c);
        }
        return;
    }
    int box = 16;
    // Centred vertically: in a height of 30 the box starts 7 below the top.
    gfx::Rect b = gfx::Rect::XYWH(rect_.l, rect_.t + (rect_.h() - box) / 2, box, box);
    bool en = IsEnabledInTree();
    gfx::Color accent = en ? 0xFF2F80ED : 0xFFB8C2CC;
    if (checked_) {
        c.FillRoundRect(b, 4, accent);
        // Tick mark from two strokes of small squares.
        for (int i = 0; i < 4; ++i) c.FillRect(gfx::Rect::XYWH(b.l + 3 + i, b.t + 7 + i, 2, 2), 0xFFFFFFFF);
        // Starts where the first stroke ends, at (6,10) within the box, and climbs to (12,4).
        for (int i = 0; i < 7; ++i) c.FillRect(gfx::Rect::XYWH(b.l + 6 + i, b.t + 10 - i, 2, 2), 0xFFFFFFFF);
    } else {
        c.FillRoundRect(b, 4, 0xFFFFFFFF, hover_ ? accent : 0xFFB8C2CC, 1);
    }
    int savedL = pad_.l;
    // Moves the label right of the box for this call, by the same 22 that ContentSize adds.
    pad_.l = savedL + box + 6;
    Element::Paint(c);
    pad_.l = savedL;
    PaintFocusMark(c);
}

// ---- Radio ----

std::string RadioButton::value() const {
    std::string v;
    if (GetData() && GetData()->GetUtf8("value", v)) return v;
    return name_;
}

// Clicking a chosen button never clears it. In a group, the group fires the event; without one the
// button is checked silently.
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
    // The white disc is 1 smaller on each side, which leaves a ring 1 wide; the dot below is 8
    // across.
    c.FillEllipse(b.Inset(1, 1, 1, 1), 0xFFFFFFFF);
    if (checked_) c.FillEllipse(b.Inset(4, 4, 4, 4), accent);
    int savedL = pad_.l;
    pad_.l = savedL + box + 6;
    Element::Paint(c);
    pad_.l = savedL;
    PaintFocusMark(c);
}

intptr_t RadioButton::HandleMessage(Message& m) {
    if (m.id == MSG_KEYDOWN && (m.param == KEY_UP || m.param == KEY_LEFT || m.param == KEY_DOWN || m.param == KEY_RIGHT)) {
        for (Element* p = parent_; p; p = p->parent())
            if (auto* g = dynamic_cast<RadioGroup*>(p)) {
                std::vector<RadioButton*> all = g->Buttons();
                // Hidden and disabled buttons are stepped over.
                std::erase_if(all, [](RadioButton* r) { return !r->IsShown() || !r->IsEnabledInTree(); });
                auto it = std::find(all.begin(), all.end(), this);
                if (it == all.end()) return 1;
                const size_t n = all.size(), i = static_cast<size_t>(it - all.begin());
                const bool back = m.param == KEY_UP || m.param == KEY_LEFT;
                // Wraps at both ends: with 3 buttons, going back from index 0 gives (0 + 2) % 3 =
                // 2. Adding n - 1 avoids going below zero in unsigned arithmetic.
                RadioButton* next = all[(i + (back ? n - 1 : 1)) % n];
                Ref<Element> keep(next);
                g->Select(next->name(), true);
                if (Window* w = HostWindow()) w->SetFocusElement(next);
                return 1;
            }
    }
    return CheckButton::HandleMessage(m);
}

// Lists a parent before its children, in child order; the arrow keys follow this order. Buttons
// inside a nested group are included.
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
    // If several buttons match the key, the last in tree order is picked.
    for (auto* r : Buttons())
        if (r->name() == key || r->value() == key) pick = r;
    if (!pick) return false;
    // All flags are set before the event, so a listener calling selected() sees the new choice.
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

}  // namespace ui
