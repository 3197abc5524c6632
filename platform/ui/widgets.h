#pragma once
// The built-in widgets. Each is an Element kind that layouts name by tag.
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

// Check button: events 352 ("bChecked") and 290 ("nFace") when toggled.
class CheckButton : public Button {
public:
    CheckButton() : Button("check") {}
    void SetChecked(bool on);
    bool checked() const { return checked_; }
    gfx::Size ContentSize() override;
    void ApplyAttributes(const Data& a) override;
    void Paint(gfx::Canvas& c) override;

protected:
    void OnClick() override;
    bool checked_ = false;
};

class RadioGroup;
class RadioButton : public CheckButton {
public:
    RadioButton() { kind_ = "radio"; }
    // The value the group reports (the "value" attribute, else the name).
    std::string value() const;
    void Paint(gfx::Canvas& c) override;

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

// Static text with markup: <link label=".." config="style">text</link>,
// <b>..</b>, <br/>; entities as XML. Link clicks raise 704 with
// "strLabel" and "strText".
class RichText : public Element {
public:
    RichText() : Element("richtext") { wrap_ = true; }
    void SetText(const std::u16string& markup) override;
    // Style of the plain text runs.
    void SetTextConfig(const std::string& style);
    int RowCount() override;
    void Paint(gfx::Canvas& c) override;
    intptr_t HandleMessage(Message& m) override;
    gfx::Size ContentSize() override;
    struct Run {
        std::u16string text;
        bool link = false, bold = false, br = false;
        std::string label, config;
    };
    const std::vector<Run>& runs() const { return runs_; }
    // Plain text without markup.
    std::u16string PlainText() const;

private:
    struct Placed {
        size_t run;
        std::u16string text;
        gfx::Rect box;
    };
    void Flow(int width, std::vector<Placed>* out, int* rows);
    gfx::FontSpec RunFont(const Run& r) const;
    gfx::Color RunColor(const Run& r) const;
    std::vector<Run> runs_;
    std::vector<Placed> placed_;
    int hoverRun_ = -1;
};

// Image with GIF animation (frames advance on ui timers while shown).
class ImageView : public Element {
public:
    ImageView() : Element("image") {}
    ~ImageView() override;
    bool SetImage(const std::string& path) override;
    void Paint(gfx::Canvas& c) override;
    int frame() const { return frame_; }

private:
    void Schedule();
    int frame_ = 0;
    uint32_t timer_ = 0;
};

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
// button ("pItem" = the item's data), 421 the list closed.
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
};

class ProgressBar : public Element {
public:
    ProgressBar() : Element("progress") {}
    void SetRange(int lo, int hi);
    void SetPos(int p);
    int pos() const { return pos_; }
    int rangeMin() const { return lo_; }
    int rangeMax() const { return hi_; }
    void ApplyAttributes(const Data& a) override;
    void Paint(gfx::Canvas& c) override;

protected:
    int lo_ = 0, hi_ = 100, pos_ = 0;
    gfx::Color bar_ = 0xFF2F80ED, track_ = 0xFFE3E7ED;
};

// Slider: event 1056 ("nPos") while dragged or clicked.
class Slider : public ProgressBar {
public:
    Slider() { kind_ = "slider"; }
    intptr_t HandleMessage(Message& m) override;
    void Paint(gfx::Canvas& c) override;

private:
    void SetFromX(int x);
    bool drag_ = false;
};

class TabCtrl;
class TabButton : public Button {
public:
    TabButton() : Button("tabbutton") {}
    void SetDotImage(const std::string& path) {
        dot_ = path;
        Invalidate();
    }
    const std::string& dotImage() const { return dot_; }
    void Paint(gfx::Canvas& c) override;

protected:
    void OnClick() override;
    std::string dot_;
};

// Tab buttons (children at any depth) switch pages in a container. Pages
// are made by the page factory on first selection. Event 865 ("pTabButton").
class TabCtrl : public Element {
public:
    TabCtrl() : Element("tabctrl") {}
    using PageFactory = std::function<bool(TabCtrl*, const std::string& pageName, Element* page)>;
    void SetPageContainer(Element* container) { container_ = container; }
    void SetPageFactory(PageFactory f) { factory_ = std::move(f); }
    bool SelectTab(TabButton* b, bool notify);
    bool SelectTab(const std::string& name, bool notify) { return SelectTab(dynamic_cast<TabButton*>(FindChild(name)), notify); }
    TabButton* current() const { return current_; }
    Element* PageOf(const std::string& name) const;
    std::vector<TabButton*> Tabs() const;

private:
    Element* container_ = nullptr;
    PageFactory factory_;
    TabButton* current_ = nullptr;
};

// List with virtual rows: the sink makes (kind 16) and fills (kind 8) the
// row frames of the visible rows. Events 1153, 1155, 1156, 1160 ("nItem");
// message 1401 (custom draw, stage 1 before a row paints, "param" = row)
// goes to the message listeners first.
class ListView : public Element {
public:
    enum : int { kCreateRow = 16, kFillRow = 8 };
    class DataSink {
    public:
        virtual ~DataSink() = default;
        // 0 on success.
        virtual int UserDataEvent(int kind, int row, int column, Element* rowFrame) = 0;
    };
    ListView();
    void SetSink(DataSink* s) { sink_ = s; }
    void SetRowCount(int n);
    int rowCount() const { return rows_; }
    void SetRowHeight(int h);
    int rowHeight() const { return rowH_; }
    // Row frames built from a layout reference (or plain frames).
    void SetRowLayout(const std::string& ref, int width, const std::string& name);
    void UpdateRow(int row);  // fills it again
    void RedrawRow(int row) { Invalidate(); }
    void SetSelected(int row, bool on);
    bool IsSelected(int row) const;
    void ClearSelection();
    int hoverRow() const { return hover_; }
    void ScrollTo(int offset);
    int scrollOffset() const { return scroll_; }
    void BeginUpdate() { ++updating_; }
    void EndUpdate();
    // The frame showing a row (null when it is not visible).
    Element* RowFrame(int row) const;
    int RowAt(int y) const;
    Element* ScrollBar() const { return bar_.get(); }
    intptr_t HandleMessage(Message& m) override;
    void Paint(gfx::Canvas& c) override;
    bool focusable() const override { return true; }
    // Binds the visible rows to frames (called before painting).
    void SyncRows();
    size_t FillCount() const { return fills_; }

private:
    void Bind(int row, Element* frame, bool created);
    DataSink* sink_ = nullptr;
    int rows_ = 0, rowH_ = 40, scroll_ = 0, hover_ = -1, updating_ = 0;
    int rowW_ = 0;
    std::string rowRef_;
    std::vector<int> selected_;
    struct Slot {
        Ref<Element> frame;
        int row = -1;
        bool dirty = true;
    };
    std::vector<Slot> slots_;
    Ref<Element> bar_;
    size_t fills_ = 0;
};

}  // namespace ui
