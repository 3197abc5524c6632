// Feeds arbitrary bytes to the picture decoders: head pictures and validate
// codes come from servers, skin pictures from files. The whole input goes to
// the signature dispatch (PNG, GIF, ICO, .hvt), and again to the GIF and .hvt
// decoders directly. Whatever decodes must keep to the size limits, have one
// delay per frame, bitmaps of the size they claim, and a nine grid inside
// the picture.
#include <cstdint>

#include "platform/gfx/image.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

void CheckImage(const gfx::Image& img) {
    Check(!img.empty());
    Check(img.delaysMs.size() == img.frames.size());
    int64_t all = 0;
    for (const gfx::Bitmap& b : img.frames) {
        Check(b.width() > 0 && b.height() > 0);
        Check(b.width() <= gfx::kMaxImageSide && b.height() <= gfx::kMaxImageSide);
        Check(b.width() == img.width() && b.height() == img.height());
        all += int64_t(b.width()) * b.height();
        // The last pixel is readable (the sanitizers check the buffer).
        volatile uint32_t last = b.data()[size_t(b.width()) * b.height() - 1];
        (void)last;
    }
    Check(int64_t(img.width()) * img.height() <= gfx::kMaxImagePixels);
    Check(all <= gfx::kMaxAnimationPixels);
    Check(img.grid.l >= 0 && img.grid.t >= 0 && img.grid.r >= 0 && img.grid.b >= 0);
    Check(img.grid.l + img.grid.r <= img.width() && img.grid.t + img.grid.b <= img.height());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x40000) return 0;
    gfx::Image img;
    if (gfx::DecodeImage(data, size, img)) CheckImage(img);
    gfx::Image gif;
    if (gfx::DecodeGif(data, size, gif)) CheckImage(gif);
    gfx::Image hvt;
    if (gfx::DecodeHvt(data, size, hvt)) {
        CheckImage(hvt);
        Check(hvt.frames.size() == 1);
    }
    return 0;
}
