#pragma once
// The list view with virtual rows.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/ui/element.h"

namespace ui {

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
    void OnFocus(bool on) override;
    // The keyboard's row (the last selected, else the first): framed by the
    // focus mark while the list has the keyboard and was last moved by it.
    int keyRow() const { return selected_.empty() ? 0 : selected_.back(); }
    bool showsFocusMark() const;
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
    bool keyMoved_ = false;  // the arrows moved the list since its last click
};

}  // namespace ui
