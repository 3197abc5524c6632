#pragma once
// Picture buffers and the pixel conversions of the engine.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmo {

// A planar 4:2:0 picture with even sides and packed planes (Y, then U, then V).
struct I420Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;

    void Resize(int w, int h);
    uint8_t* Y() { return data.data(); }
    uint8_t* U() { return data.data() + static_cast<size_t>(width) * height; }
    uint8_t* V() { return U() + static_cast<size_t>(width / 2) * (height / 2); }
    const uint8_t* Y() const { return data.data(); }
    const uint8_t* U() const { return data.data() + static_cast<size_t>(width) * height; }
    const uint8_t* V() const { return U() + static_cast<size_t>(width / 2) * (height / 2); }
};

// Plane pointers with strides, as decoders hand them out.
struct PlanarView {
    int width = 0;
    int height = 0;
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int y_stride = 0;
    int u_stride = 0;
    int v_stride = 0;
};

PlanarView ViewOf(const I420Image& img);

// Scales src into dst (dst's size must be set), nearest sample per plane.
void ScaleI420(const PlanarView& src, I420Image& dst);

// Packed YUYV (4:2:2) of width x height with stride bytes per row into dst (same size).
void YuyvToI420(const uint8_t* src, int stride, int width, int height, I420Image& dst);

// BGRA of width x height from src scaled to out_w x out_h; BT.601 limited range.
void I420ToBgra(const PlanarView& src, int out_w, int out_h, uint8_t* bgra);

// A DIB image (file header, info header, top-down 32-bit pixels) kept between frames so that
// frames of an unchanged size need no allocation.
class DibBuffer {
public:
    // Sizes the buffer for w x h and writes the headers; returns the pixel area.
    uint8_t* Prepare(int w, int h);
    const uint8_t* Data() const { return bytes_.data(); }
    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
    int w_ = 0;
    int h_ = 0;
};

}  // namespace velmo
