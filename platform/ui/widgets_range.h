#pragma once
// Range widgets: the progress bar and the slider on it.
#include "platform/ui/element.h"

namespace ui {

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

}  // namespace ui
