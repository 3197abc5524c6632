/*
 * Draws a value within a range as a thin bar, and lets the mouse set it on the slider. The setters
 * keep lo_ below hi_ and pos_ between them, and the painting code relies on that when it divides
 * by the width of the range. Slider turns a mouse x into a position and raises the change event,
 * while SetPos moves the bar silently.
 */
#include "platform/ui/widgets_range.h"

#include <algorithm>
#include <cstdint>

namespace ui {

void ProgressBar::SetRange(int lo, int hi) {
    lo_ = lo;
    hi_ = std::max(lo + 1, hi);
    pos_ = std::clamp(pos_, lo_, hi_);
    Invalidate();
}
void ProgressBar::SetPos(int p) {
    const int pos = std::clamp(p, lo_, hi_);
    if (pos == pos_) return;
    pos_ = pos;
    Invalidate();
}
void ProgressBar::ApplyAttributes(const Data& a) {
    Element::ApplyAttributes(a);
    lo_ = a.Int("min", lo_);
    hi_ = std::max(lo_ + 1, a.Int("max", hi_));
    // Clamped after both limits are read, so the position is judged against the new range.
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
    // The product is taken in 64 bits. In a width of 200 and a range of 0 to 100, 50 pixels from
    // the left gives 25; a drag beyond either edge is clamped below.
    int p = lo_ + static_cast<int>(static_cast<int64_t>(x - rect_.l) * (hi_ - lo_) / std::max(1, rect_.w()));
    p = std::clamp(p, lo_, hi_);
    // No event for a drag that stays within one position.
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

}  // namespace ui
