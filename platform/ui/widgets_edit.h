#pragma once
// Text entry: the single-line edit box and the drop-down combo built on it.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/element.h"

namespace ui {

// Single-line text box: selection, clipboard, password mode, input-method
// composition, length limit. Events 448 (changed) and 454 (key: "nKey",
// "nModifiers"; a listener may set "handle" to take the key).
class Edit : public Element {
public:
    explicit Edit(std::string kind = "edit");
    bool focusable() const override { return enabled_; }
    bool TakesTextInput() const override { return enabled_ && !readOnly_; }
    void SetText(const std::u16string& t) override;
    void SetPasswordMode(bool on);
    bool passwordMode() const { return password_; }
    void SetSelection(int start, int end);  // end -1: to the end
    int selStart() const { return std::min(anchor_, caret_); }
    int selEnd() const { return std::max(anchor_, caret_); }
    std::u16string SelectedText() const;
    void ReplaceSelection(const std::u16string& t);
    // Maximum length: UTF-16 units, or UTF-8 bytes with measure "utf8".
    void SetLimit(int n, const std::string& measure = "");
    void SetHint(const std::u16string& h) {
        hint_ = h;
        Invalidate();
    }
    const std::u16string& composition() const { return comp_; }
    void SetReadOnly(bool on) { readOnly_ = on; }

    void ApplyAttributes(const Data& a) override;
    intptr_t HandleMessage(Message& m) override;
    void OnTextInput(const std::u16string& text) override;
    void OnComposition(const std::u16string& text, int cursor) override;
    void OnFocus(bool on) override;
    void Paint(gfx::Canvas& c) override;

protected:
    virtual uint32_t KeyEventId() const { return EVT_EDIT_KEY; }
    virtual uint32_t ChangeEventId() const { return EVT_EDIT_CHANGE; }
    std::u16string Shown() const;
    int CaretAt(int x) const;
    bool Fits(const std::u16string& t) const;
    void Changed();
    bool password_ = false, readOnly_ = false;
    int anchor_ = 0, caret_ = 0, limit_ = 0;
    bool utf8Limit_ = false;
    std::u16string hint_, comp_, undo_;
    int scrollX_ = 0;
    char16_t mask_ = u'\u2022';
};

// Editable drop-down list. Items carry a data object. Events: 384 and 416
// on selection ("nIndex"), 417 text changed, 418 key, 419 an item's delete
// button ("pItem" = the item's data), 421 the list closed. A row of the open
// list shows the item's picture (cut by the item mask when one is set), its
// text and, under it in grey, its second text, in the item font.
class Combo : public Edit {
public:
    Combo();
    struct Item {
        std::u16string text, subText;
        std::string image;
        Ref<Data> data;
    };
    int AddItem(const std::u16string& text, Ref<Data> data = nullptr, const std::string& image = "",
                const std::u16string& sub = u"");
    bool DeleteItem(int index);
    void ClearItems();
    int ItemCount() const { return static_cast<int>(items_.size()); }
    const Item* ItemAt(int i) const { return i >= 0 && i < ItemCount() ? &items_[i] : nullptr; }
    int selectedIndex() const { return sel_; }
    bool Select(int index, bool notify = false);
    void OpenList(bool on);
    bool listOpen() const { return list_ != nullptr; }
    // The look of the list's rows: their font (the box's own until set) and
    // the picture whose alpha cuts every item picture (none: drawn whole).
    void SetItemFont(const gfx::FontSpec& f) {
        itemFont_ = f;
        ownItemFont_ = true;
    }
    const gfx::FontSpec& itemFont() const { return ownItemFont_ ? itemFont_ : font_; }
    void SetItemMask(const std::string& path) { itemMask_ = path; }
    const std::string& itemMask() const { return itemMask_; }
    void ApplyAttributes(const Data& a) override;
    intptr_t HandleMessage(Message& m) override;
    void Paint(gfx::Canvas& c) override;

protected:
    uint32_t KeyEventId() const override { return EVT_COMBO_KEY; }
    uint32_t ChangeEventId() const override { return EVT_COMBO_TEXTCHANGE; }

private:
    std::vector<Item> items_;
    int sel_ = -1;
    bool editable_ = true, deletable_ = false;
    Ref<Element> list_;
    gfx::FontSpec itemFont_;
    bool ownItemFont_ = false;
    std::string itemMask_;
};

}  // namespace ui
