#pragma once
// Image files: PNG, GIF (every frame, with its delay) and ".hvt", our texture
// file: the magic "CVT1", a 16-byte little-endian header and PNG data:
//   offset 0  "CVT1"
//   offset 4  u16 nine-grid left, top, right, bottom (0 = plain stretch)
//   offset 12 u32 byte count of the PNG data that follows at offset 16
// Decoders refuse sizes above the limits below and never read past the input.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/canvas.h"

namespace gfx {

constexpr int kMaxImageSide = 8192;
// Pixels of one picture, and of all frames of an animation together.
constexpr int64_t kMaxImagePixels = 16 * 1024 * 1024;
constexpr int64_t kMaxAnimationPixels = 64 * 1024 * 1024;

struct Image {
    std::vector<Bitmap> frames;     // premultiplied
    std::vector<int> delaysMs;      // one per frame (GIF), 0 for still images
    NineGrid grid;                  // from a .hvt header
    int loopCount = 0;              // GIF: 0 = for ever
    bool empty() const { return frames.empty(); }
    const Bitmap& first() const { return frames.front(); }
    int width() const { return frames.empty() ? 0 : frames[0].width(); }
    int height() const { return frames.empty() ? 0 : frames[0].height(); }
};
using ImagePtr = std::shared_ptr<const Image>;

bool DecodePng(const uint8_t* data, size_t len, Bitmap& out);
bool DecodeGif(const uint8_t* data, size_t len, Image& out);
bool DecodeHvt(const uint8_t* data, size_t len, Image& out);
// Picks the decoder by the data's signature.
bool DecodeImage(const uint8_t* data, size_t len, Image& out);
bool LoadImageFile(const std::string& path, Image& out);

bool EncodePng(const Bitmap& bmp, std::vector<uint8_t>& out);
bool SavePng(const Bitmap& bmp, const std::string& path);

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out);

// Loaded images shared by path (UI thread); Clear drops them.
class ImageCache {
public:
    static ImagePtr Get(const std::string& path);
    static void Clear();
};

}  // namespace gfx
