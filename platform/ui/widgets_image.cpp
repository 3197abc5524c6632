/*
 * Draws a picture and plays its frames through a chain of timers: the callback advances frame_,
 * asks for a repaint and arms the next delay.
 */
#include "platform/ui/widgets_image.h"

#include <algorithm>

#include "platform/ui/app.h"

namespace ui {

ImageView::~ImageView() {
    if (timer_) KillTimer(timer_);
}

bool ImageView::SetImage(const std::string& path) {
    frame_ = 0;
    bool ok = Element::SetImage(path);
    Schedule();
    return ok;
}

void ImageView::Schedule() {
    if (timer_) KillTimer(timer_);
    timer_ = 0;
    auto img = LoadImage(imgPath_);
    if (!img || img->frames.size() < 2) return;
    int delay = img->delaysMs[static_cast<size_t>(frame_) % img->frames.size()];
    // Delays under 20 are raised to 20, so a frame stating 0 does not keep the timer firing.
    timer_ = SetTimer(static_cast<uint32_t>(std::max(20, delay)), [this] {
        timer_ = 0;
        auto im = LoadImage(imgPath_);
        if (!im || im->frames.empty()) return;
        frame_ = (frame_ + 1) % static_cast<int>(im->frames.size());
        Invalidate();
        Schedule();
    }, false);
}

void ImageView::Paint(gfx::Canvas& c) {
    PaintBackground(c, bg_, bgPath_);
    auto img = LoadImage(imgPath_);
    if (!img || img->empty()) return;
    // Restarts the chain if the picture could not be loaded when Schedule last ran.
    if (!timer_ && img->frames.size() > 1) Schedule();
    const gfx::Bitmap& b = img->frames[static_cast<size_t>(frame_) % img->frames.size()];
    c.DrawBitmap(rect_, b, 255, imgMode_, &img->grid);
}

}  // namespace ui
