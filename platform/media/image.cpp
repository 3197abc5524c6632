#include "platform/media/image.h"

#include <algorithm>
#include <cstring>

#include "platform/media/velmo.h"

namespace velmo {

void I420Image::Resize(int w, int h) {
    width = w;
    height = h;
    data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2));
}

PlanarView ViewOf(const I420Image& img) {
    PlanarView v;
    v.width = img.width;
    v.height = img.height;
    v.y = img.Y();
    v.u = img.U();
    v.v = img.V();
    v.y_stride = img.width;
    v.u_stride = img.width / 2;
    v.v_stride = img.width / 2;
    return v;
}

static void ScalePlane(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh) {
    if (sw == dw && sh == dh) {
        for (int y = 0; y < dh; ++y) std::memcpy(dst + static_cast<size_t>(y) * dw, src + static_cast<size_t>(y) * sstride, dw);
        return;
    }
    for (int y = 0; y < dh; ++y) {
        const uint8_t* row = src + static_cast<size_t>(static_cast<int64_t>(y) * sh / dh) * sstride;
        uint8_t* out = dst + static_cast<size_t>(y) * dw;
        for (int x = 0; x < dw; ++x) out[x] = row[static_cast<int64_t>(x) * sw / dw];
    }
}

void ScaleI420(const PlanarView& src, I420Image& dst) {
    ScalePlane(src.y, src.width, src.height, src.y_stride, dst.Y(), dst.width, dst.height);
    ScalePlane(src.u, src.width / 2, src.height / 2, src.u_stride, dst.U(), dst.width / 2, dst.height / 2);
    ScalePlane(src.v, src.width / 2, src.height / 2, src.v_stride, dst.V(), dst.width / 2, dst.height / 2);
}

void YuyvToI420(const uint8_t* src, int stride, int width, int height, I420Image& dst) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * stride;
        uint8_t* yo = dst.Y() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) yo[x] = row[2 * x];
        if ((y & 1) == 0) {
            uint8_t* uo = dst.U() + static_cast<size_t>(y / 2) * (width / 2);
            uint8_t* vo = dst.V() + static_cast<size_t>(y / 2) * (width / 2);
            for (int x = 0; x < width / 2; ++x) {
                uo[x] = row[4 * x + 1];
                vo[x] = row[4 * x + 3];
            }
        }
    }
}

static inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void I420ToBgra(const PlanarView& src, int out_w, int out_h, uint8_t* bgra) {
    const bool same = out_w == src.width && out_h == src.height;
    for (int y = 0; y < out_h; ++y) {
        const int sy = same ? y : static_cast<int>(static_cast<int64_t>(y) * src.height / out_h);
        const uint8_t* yr = src.y + static_cast<size_t>(sy) * src.y_stride;
        const uint8_t* ur = src.u + static_cast<size_t>(sy / 2) * src.u_stride;
        const uint8_t* vr = src.v + static_cast<size_t>(sy / 2) * src.v_stride;
        uint8_t* out = bgra + static_cast<size_t>(y) * out_w * 4;
        for (int x = 0; x < out_w; ++x) {
            const int sx = same ? x : static_cast<int>(static_cast<int64_t>(x) * src.width / out_w);
            const int c = 298 * (yr[sx] - 16);
            const int d = ur[sx / 2] - 128;
            const int e = vr[sx / 2] - 128;
            out[4 * x + 0] = Clamp255((c + 516 * d + 128) >> 8);
            out[4 * x + 1] = Clamp255((c - 100 * d - 208 * e + 128) >> 8);
            out[4 * x + 2] = Clamp255((c + 409 * e + 128) >> 8);
            out[4 * x + 3] = 255;
        }
    }
}

static void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
static void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t* DibBuffer::Prepare(int w, int h) {
    if (w != w_ || h != h_ || bytes_.empty()) {
        const uint32_t pixels = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 4;
        bytes_.assign(kDibHeaderBytes + pixels, 0);
        uint8_t* p = bytes_.data();
        p[0] = 'B';
        p[1] = 'M';
        Put32(p + 2, kDibHeaderBytes + pixels);      // bfSize
        Put32(p + 10, kDibHeaderBytes);              // bfOffBits
        Put32(p + 14, 40);                           // biSize
        Put32(p + 18, static_cast<uint32_t>(w));     // biWidth
        Put32(p + 22, static_cast<uint32_t>(-h));    // biHeight: top-down
        Put16(p + 26, 1);                            // biPlanes
        Put16(p + 28, 32);                           // biBitCount
        Put32(p + 34, pixels);                       // biSizeImage
        w_ = w;
        h_ = h;
    }
    return bytes_.data() + kDibHeaderBytes;
}

}  // namespace velmo
