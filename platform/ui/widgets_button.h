#pragma once
// Buttons: the plain and link button, check and radio buttons, and the radio group.
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/element.h"

namespace ui {

// A clickable element: event 4099 on click (or Enter/Space while focused).
class Button : public Element {
public:
    explicit Button(std::string kind = "button");
    bool focusable() const override { return focusable_ && enabled_; }
    intptr_t HandleMessage(Message& m) override;
    void ApplyAttributes(const Data& a) override;
    void Paint(gfx::Canvas& c) override;
    // 0 normal, 3 selected (tab buttons keep it).
    void SetState(int s) {
        state_ = s;
        Invalidate();
    }
    int state() const { return state_; }

protected:
    virtual void OnClick();
    gfx::Color bgHover_ = 0, bgDown_ = 0, bgSel_ = 0, textHover_ = 0;
    std::string imgHover_, imgDown_, imgDisabled_, imgSel_;
    int state_ = 0;
};

// Check button: events 352 ("bChecked") and 290 ("nFace") when toggled. With
// a background image it is drawn from images only: "bgimage", "imagehover"
// and "imagedown" while off, "imageselected", "imageselectedhover" and
// "imageselecteddown" while on.
class CheckButton : public Button {
public:
    CheckButton() : Button("check") {}
    void SetChecked(bool on);
    bool checked() const { return checked_; }
    gfx::Size ContentSize() override;
    void ApplyAttributes(const Data& a) override;
    void Paint(gfx::Canvas& c) override;
    // Space toggles it; Enter is the window's (its default button).
    intptr_t HandleMessage(Message& m) override;

protected:
    void OnClick() override;
    // The focus mark of a box drawn by the toolkit.
    void PaintFocusMark(gfx::Canvas& c);
    bool checked_ = false;
    std::string imgSelHover_, imgSelDown_;
};

class RadioGroup;
class RadioButton : public CheckButton {
public:
    RadioButton() { kind_ = "radio"; }
    // The value the group reports (the "value" attribute, else the name).
    std::string value() const;
    void Paint(gfx::Canvas& c) override;
    // The arrows select and focus the group's previous or next button.
    intptr_t HandleMessage(Message& m) override;

protected:
    void OnClick() override;
};

// Holds radio buttons (any depth); one is selected.
class RadioGroup : public Element {
public:
    RadioGroup() : Element("radiogroup") {}
    bool Select(const std::string& nameOrValue, bool notify = false);
    RadioButton* selected() const;
    std::string SelectedName() const;
    std::string SelectedValue() const;
    std::vector<RadioButton*> Buttons() const;
};

}  // namespace ui
