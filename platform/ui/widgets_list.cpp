/*
 * Shows a long list with just enough row frames to cover the view. Slots tie frames to row
 * numbers; SyncRows, run at the start of Paint, gives the slots of rows that left the view to rows
 * that entered it and has the sink fill those marked dirty. Setters such as SetRowCount and
 * UpdateRow just change state and invalidate, so binding waits for the next paint. Mouse and arrow
 * keys raise events and leave selected_ alone: the owner answers by calling SetSelected.
 */
#include "platform/ui/widgets_list.h"

#include <algorithm>

#include "platform/gfx/handles.h"
#include "platform/ui/layout.h"
#include "platform/ui/window.h"

namespace ui {

ListView::ListView() : Element("listview") {
    bar_ = MakeRef<Element>("scrollbar");
    bar_->SetName("ScrollBar");
}

void ListView::SetRowCount(int n) {
    rows_ = std::max(0, n);
    int maxScroll = std::max(0, rows_ * rowH_ - rect_.h());
    // A shorter list may leave the old offset past its end, so it is pulled back: 10 rows of 40 in
    // a view of 300 allow at most 100.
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
    // Frames built from the old reference cannot serve the new layout, so they go and SyncRows
    // builds others.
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
    // With the list top at 100, scroll 50 and rows of 40, y 135 gives (35 + 50) / 40, row 2.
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
    // Between BeginUpdate and EndUpdate no row is bound, so the sink is not asked about
    // half-changed data; frames keep their old rows.
    if (updating_) return;
    int first = rowH_ ? scroll_ / rowH_ : 0;
    // One row more than the rounded-up height, since a scrolled view can cut a row at both ends:
    // height 100 with rows of 40 gives 4, and at scroll 30 rows 0 to 3 do show.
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
            // A free slot exists here: there are at least as many slots as rows needed, and this
            // row holds none.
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
            // Cleared before the sink runs, so an UpdateRow made during the fill marks the row
            // again for a later pass.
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
        keyMoved_ = false;
        int r = RowAt(m.y());
        fire(EVT_LIST_ITEMDOWN, r);
        if (r >= 0) fire(EVT_LIST_SELECT, r);
        return 0;
    }
    case MSG_RBUTTONDOWN: {
        keyMoved_ = false;
        int r = RowAt(m.y());
        fire(EVT_LIST_ITEMRDOWN, r);
        if (r >= 0) fire(EVT_LIST_SELECT, r);
        return 0;
    }
    case MSG_WHEEL:
        // A wheel step of 120 moves one row height; a positive value scrolls towards the top.
        ScrollTo(scroll_ - static_cast<int32_t>(m.extra) * rowH_ / 120);
        return 1;
    case MSG_KEYDOWN:
        if (m.param == KEY_DOWN || m.param == KEY_UP) {
            // With nothing selected cur is -1, so in a list with rows either arrow names row 0.
            int cur = selected_.empty() ? -1 : selected_.back();
            int n = std::clamp(cur + (m.param == KEY_DOWN ? 1 : -1), 0, rows_ - 1);
            keyMoved_ = true;
            Invalidate();
            if (rows_ > 0) fire(EVT_LIST_SELECT, n);
            return 1;
        }
        return 0;
    case MSG_POSTPAINT:
        // The focus mark over the row's own paint, as the buttons draw theirs.
        if (showsFocusMark()) {
            gfx::Canvas* c = gfx::GetCanvas(m.canvas);
            const int row = keyRow();
            for (const Slot& s : slots_)
                if (c && s.row == row && s.frame) {
                    // A row frame may reach past the list's edge when partly scrolled out, so the
                    // mark is clipped to the list and the old clip put back.
                    const gfx::Rect keep = c->ClipTo(rect_);
                    c->FillRoundRect(s.frame->rect().Inset(1, 1, 1, 1), 3, 0, 0x802F80ED, 1);
                    c->SetClip(keep);
                }
        }
        return 0;
    default:
        return Element::HandleMessage(m);
    }
}

// Reached by Tab, the list shows its mark at once, as a reached button does.
void ListView::OnFocus(bool on) {
    if (!on) return;
    Window* w = HostWindow();
    // Focus gained otherwise, as by a click, does not turn the mark on.
    if (w && w->FocusMovedByKeyboard()) keyMoved_ = true;
}

bool ListView::showsFocusMark() const { return keyMoved_ && rows_ > 0 && HasFocus() && IsEnabledInTree(); }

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
        // A nonzero answer means a listener dealt with the row's background itself, so the
        // selection and hover fills are skipped.
        if (SendMessage(m)) continue;
        if (IsSelected(s.row)) c.FillRect(rr, 0xFFE8F1FD);
        else if (s.row == hover_) c.FillRect(rr, 0xFFF3F6FA);
    }
    gfx::UnregisterCanvas(handle);
    // Scroll bar.
    int total = rows_ * rowH_;
    if (total > rect_.h() && rect_.h() > 0) {
        // Thumb length is the share of the content in view, at least 20: a view of 200 over 1000
        // gives 40, and at scroll 400 it sits at 160 * 400 / 800, 80 below the top.
        int th = std::max(20, rect_.h() * rect_.h() / total);
        int ty = rect_.t + (rect_.h() - th) * scroll_ / std::max(1, total - rect_.h());
        c.FillRoundRect(gfx::Rect::XYWH(rect_.r - 6, ty, 4, th), 2, 0x60000000);
    }
}

}  // namespace ui
