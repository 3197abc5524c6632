#pragma once
// The image view (animated GIFs included).
#include <cstdint>
#include <string>

#include "platform/ui/element.h"

namespace ui {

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

}  // namespace ui
