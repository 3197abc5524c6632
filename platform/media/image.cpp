/*
 * Turns video frames between pixel layouts: packed 4:2:2 camera rows become planar 4:2:0, planar
 * frames are scaled to another size, and planar frames become 32-bit BGRA for display. An image
 * must be sized before anything is converted or scaled into it, since the writers take their plane
 * positions and strides from that size. Drawing has a vector path for unscaled frames and a
 * table-driven path for leftover pixels and scaled output, and both give the same pixel values.
 * The last part keeps a bitmap in memory, header and pixels in one block, whose pixel area has the
 * layout the BGRA conversion writes.
 */
#include "platform/media/image.h"

#include <algorithm>
#include <cstring>

#include <immintrin.h>

#include "platform/media/velmo.h"

namespace velmo {

// One block holds the luma plane and two chroma planes of half the width and height, rounded down.
// At 640x480 that is 307200 + 2 * 76800 = 460800 bytes.
void I420Image::Resize(int w, int h) {
    width = w;
    height = h;
    data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2));
}

// The view borrows the image's planes, so a Resize that moves the data leaves it dangling. Planes
// are packed without row padding, which is why each stride equals its plane's width.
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

// Nearest-neighbour scaling into a packed destination. Each position maps to floor(x * sw / dw),
// which stays below sw: going from 640 to 320 wide, x = 3 reads column 6 and the last, 319, reads
// 638.
static void ScalePlane(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh) {
    if (sw == dw && sh == dh) {
        // Copied row by row because the source stride may be larger than the width, while the
        // destination has no padding.
        for (int y = 0; y < dh; ++y) std::memcpy(dst + static_cast<size_t>(y) * dw, src + static_cast<size_t>(y) * sstride, dw);
        return;
    }
    for (int y = 0; y < dh; ++y) {
        // The product is taken in 64 bits so that large sizes can't overflow before the division.
        const uint8_t* row = src + static_cast<size_t>(static_cast<int64_t>(y) * sh / dh) * sstride;
        uint8_t* out = dst + static_cast<size_t>(y) * dw;
        for (int x = 0; x < dw; ++x) out[x] = row[static_cast<int64_t>(x) * sw / dw];
    }
}

// The target size is whatever dst was last resized to. Each plane is scaled on its own, the chroma
// planes between halved sizes.
void ScaleI420(const PlanarView& src, I420Image& dst) {
    ScalePlane(src.y, src.width, src.height, src.y_stride, dst.Y(), dst.width, dst.height);
    ScalePlane(src.u, src.width / 2, src.height / 2, src.u_stride, dst.U(), dst.width / 2, dst.height / 2);
    ScalePlane(src.v, src.width / 2, src.height / 2, src.v_stride, dst.V(), dst.width / 2, dst.height / 2);
}

// Four source bytes hold two pixels as Y0 U Y1 V, so luma sits at every second byte and U and V at
// offsets 1 and 3. dst must already be sized to width by height.
void YuyvToI420(const uint8_t* src, int stride, int width, int height, I420Image& dst) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * stride;
        uint8_t* yo = dst.Y() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) yo[x] = row[2 * x];
        // Chroma is halved vertically by keeping the even rows' samples; those of odd rows are
        // dropped, not averaged.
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


// The terms of the BT.601 (studio range) conversion by sample value, and a clamp to
// 0..255 by the shifted sum (which stays within -384..639), worked out when compiled.
struct YuvTables {
    // The 128 that rounds the later shift by 8 must enter each channel's sum once. Green adds two
    // chroma terms, so only green_v carries it and green_u does not.
    int luma[256], blue_u[256], green_u[256], green_v[256], red_v[256];
    uint8_t clamp[1024];
    constexpr YuvTables() : luma(), blue_u(), green_u(), green_v(), red_v(), clamp() {
        for (int i = 0; i < 256; ++i) {
            luma[i] = 298 * (i - 16);
            blue_u[i] = 516 * (i - 128) + 128;
            green_u[i] = -100 * (i - 128);
            green_v[i] = -208 * (i - 128) + 128;
            red_v[i] = 409 * (i - 128) + 128;
        }
        // Entry i stands for the value i - 384: entries below 384 are negative values and give 0,
        // 384 to 639 give 0 to 255, and the rest give 255.
        for (int i = 0; i < 1024; ++i) clamp[i] = static_cast<uint8_t>(i < 384 ? 0 : (i > 639 ? 255 : i - 384));
    }
};
constexpr YuvTables kYuv;

// One pixel from its luma and its chroma sample's terms.
static inline void PutBgra(uint8_t* out, uint8_t luma, int bu, int guv, int rv) {
    // Moved to the entry for zero so that negative sums index backwards within the table. With
    // luma 16 and U 0 the blue sum is -65920, which shifts to -258 and reads table entry 126, a 0.
    const uint8_t* clamp = kYuv.clamp + 384;
    const int c = kYuv.luma[luma];
    out[0] = clamp[(c + bu) >> 8];
    out[1] = clamp[(c + guv) >> 8];
    out[2] = clamp[(c + rv) >> 8];
    out[3] = 255;
}

// Eight pixels of a row at the source's own size: the same sums as PutBgra
// (luma, chroma terms and the rounding), in 32-bit lanes, clamped by the
// saturating packs. x is even.
static inline void EightBgra(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* out) {
    // Reads eight luma bytes and four bytes of each chroma row, and writes 32 bytes.
    const __m128i zero = _mm_setzero_si128();
    const __m128i y = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yr)), zero),
                                    _mm_set1_epi16(16));
    int32_t u4, v4;
    // Copying exactly four bytes keeps the read within the samples these pixels use and needs no
    // alignment.
    std::memcpy(&u4, ur, 4);
    std::memcpy(&v4, vr, 4);
    __m128i u = _mm_unpacklo_epi8(_mm_cvtsi32_si128(u4), zero);
    __m128i v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v4), zero);
    // Each chroma sample serves two pixels.
    u = _mm_sub_epi16(_mm_unpacklo_epi16(u, u), _mm_set1_epi16(128));
    v = _mm_sub_epi16(_mm_unpacklo_epi16(v, v), _mm_set1_epi16(128));
    const __m128i round = _mm_set1_epi32(128);
    // The set intrinsics list lanes from the highest down, so 298 lands in the lower lane of each
    // pair, where the unpacking below puts y. The multiply-add then gives 298 * y + 516 * u per
    // pixel.
    const __m128i kB = _mm_set_epi16(516, 298, 516, 298, 516, 298, 516, 298);
    const __m128i kR = _mm_set_epi16(409, 298, 409, 298, 409, 298, 409, 298);
    const __m128i kG = _mm_set_epi16(-100, 298, -100, 298, -100, 298, -100, 298);
    // Green has three products but a multiply-add takes two, so v is paired with zero and added
    // separately.
    const __m128i kGv = _mm_set_epi16(0, -208, 0, -208, 0, -208, 0, -208);
    const __m128i yuLo = _mm_unpacklo_epi16(y, u), yuHi = _mm_unpackhi_epi16(y, u);
    const __m128i yvLo = _mm_unpacklo_epi16(y, v), yvHi = _mm_unpackhi_epi16(y, v);
    const __m128i vLo = _mm_unpacklo_epi16(v, zero), vHi = _mm_unpackhi_epi16(v, zero);
    auto sum = [&](__m128i a) { return _mm_srai_epi32(_mm_add_epi32(a, round), 8); };
    // The low and high halves are packed in that order to restore pixel order. Sums here fit 16
    // bits, so the clamp to 0..255 happens in the unsigned pack further down.
    const __m128i b = _mm_packs_epi32(sum(_mm_madd_epi16(yuLo, kB)), sum(_mm_madd_epi16(yuHi, kB)));
    const __m128i r = _mm_packs_epi32(sum(_mm_madd_epi16(yvLo, kR)), sum(_mm_madd_epi16(yvHi, kR)));
    const __m128i g = _mm_packs_epi32(sum(_mm_add_epi32(_mm_madd_epi16(yuLo, kG), _mm_madd_epi16(vLo, kGv))),
                                      sum(_mm_add_epi32(_mm_madd_epi16(yuHi, kG), _mm_madd_epi16(vHi, kGv))));
    const __m128i b8 = _mm_packus_epi16(b, zero), g8 = _mm_packus_epi16(g, zero), r8 = _mm_packus_epi16(r, zero);
    // Interleaving bytes into B,G and R,A pairs, then interleaving those pairs, yields B, G, R, A
    // per pixel.
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(static_cast<char>(0xFF)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg, ra));
}

// The rounded sums of SixteensBgra, shifted down.
__attribute__((target("avx2"))) static inline __m256i Sum8(__m256i a) {
    return _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(128)), 8);
}

// Sixteen pixels at a time, for processors with AVX2: EightBgra's sums on both 128-bit
// halves (pixels 0 to 7 and 8 to 15), the same pixels. Gives the first x not drawn.
__attribute__((target("avx2"))) static int SixteensBgra(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr,
                                                        uint8_t* out, int n) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i kB = _mm256_set_epi16(516, 298, 516, 298, 516, 298, 516, 298, 516, 298, 516, 298, 516, 298, 516, 298);
    const __m256i kR = _mm256_set_epi16(409, 298, 409, 298, 409, 298, 409, 298, 409, 298, 409, 298, 409, 298, 409, 298);
    const __m256i kG = _mm256_set_epi16(-100, 298, -100, 298, -100, 298, -100, 298, -100, 298, -100, 298, -100, 298,
                                        -100, 298);
    const __m256i kGv = _mm256_set_epi16(0, -208, 0, -208, 0, -208, 0, -208, 0, -208, 0, -208, 0, -208, 0, -208);
    const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
    int x = 0;
    // Only whole blocks are drawn. For n = 30 this returns 16, and the caller finishes with one
    // block of eight and three pairs.
    for (; x + 16 <= n; x += 16) {
        // Widening before any unpacking puts pixels 0 to 7 in the low half and 8 to 15 in the high
        // half, the split that the per-half unpacks and packs rely on.
        const __m256i y = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yr + x))), _mm256_set1_epi16(16));
        // Each chroma sample serves two pixels.
        const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ur + x / 2));
        const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vr + x / 2));
        // Samples are doubled while still bytes in a 128-bit register, so the widening spreads
        // them over both halves in step with the luma.
        const __m256i u = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u8, u8)), _mm256_set1_epi16(128));
        const __m256i v = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v8, v8)), _mm256_set1_epi16(128));
        const __m256i yuLo = _mm256_unpacklo_epi16(y, u), yuHi = _mm256_unpackhi_epi16(y, u);
        const __m256i yvLo = _mm256_unpacklo_epi16(y, v), yvHi = _mm256_unpackhi_epi16(y, v);
        const __m256i vLo = _mm256_unpacklo_epi16(v, zero), vHi = _mm256_unpackhi_epi16(v, zero);
        const __m256i b = _mm256_packs_epi32(Sum8(_mm256_madd_epi16(yuLo, kB)), Sum8(_mm256_madd_epi16(yuHi, kB)));
        const __m256i r = _mm256_packs_epi32(Sum8(_mm256_madd_epi16(yvLo, kR)), Sum8(_mm256_madd_epi16(yvHi, kR)));
        const __m256i g =
            _mm256_packs_epi32(Sum8(_mm256_add_epi32(_mm256_madd_epi16(yuLo, kG), _mm256_madd_epi16(vLo, kGv))),
                               Sum8(_mm256_add_epi32(_mm256_madd_epi16(yuHi, kG), _mm256_madd_epi16(vHi, kGv))));
        const __m256i b8 = _mm256_packus_epi16(b, zero), g8 = _mm256_packus_epi16(g, zero);
        const __m256i r8 = _mm256_packus_epi16(r, zero);
        const __m256i bg = _mm256_unpacklo_epi8(b8, g8), ra = _mm256_unpacklo_epi8(r8, alpha);
        // Per half: its first four pixels, then its last four.
        const __m256i first = _mm256_unpacklo_epi16(bg, ra), last = _mm256_unpackhi_epi16(bg, ra);
        // 0x20 joins the low halves, pixels 0 to 7; 0x31 on the next store joins the high halves,
        // pixels 8 to 15.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_permute2x128_si256(first, last, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32), _mm256_permute2x128_si256(first, last, 0x31));
    }
    return x;
}

// The processor is asked once and the answer kept. SixteensBgra may run only when this is true, as
// its instructions fault on processors without AVX2.
static bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
// Output rows are packed, so bgra needs out_w * out_h * 4 bytes. Both output sizes must be above
// zero because they are divisors here.
void I420ToBgra(const PlanarView& src, int out_w, int out_h, uint8_t* bgra) {
    const bool same = out_w == src.width && out_h == src.height;
    const bool wide = same && HasAvx2();
    // Source rows and columns by whole steps and a remainder, without a division per pixel.
    const int step_y = src.height / out_h, rest_y = src.height % out_h;
    // From 10 to 4 columns the step is 2 and the remainder 2, so the source columns are 0, 2, 5,
    // 7, the same as floor(x * 10 / 4).
    const int step_x = src.width / out_w, rest_x = src.width % out_w;
    int sy = 0, ry = 0;
    for (int y = 0; y < out_h; ++y) {
        const uint8_t* yr = src.y + static_cast<size_t>(sy) * src.y_stride;
        const uint8_t* ur = src.u + static_cast<size_t>(sy / 2) * src.u_stride;
        const uint8_t* vr = src.v + static_cast<size_t>(sy / 2) * src.v_stride;
        uint8_t* out = bgra + static_cast<size_t>(y) * out_w * 4;
        if (same) {
            // Eight at a time, then two pixels that share one chroma sample,
            // its terms worked out once.
            int x = wide ? SixteensBgra(yr, ur, vr, out, out_w) : 0;
            // x is a multiple of 8 here, so x / 2 lands exactly on the block's first chroma
            // sample.
            for (; x + 8 <= out_w; x += 8) EightBgra(yr + x, ur + x / 2, vr + x / 2, out + 4 * x);
            for (; x + 1 < out_w; x += 2) {
                const uint8_t u = ur[x / 2], v = vr[x / 2];
                const int bu = kYuv.blue_u[u], guv = kYuv.green_u[u] + kYuv.green_v[v], rv = kYuv.red_v[v];
                PutBgra(out + 4 * x, yr[x], bu, guv, rv);
                PutBgra(out + 4 * x + 4, yr[x + 1], bu, guv, rv);
            }
            if (x < out_w) {
                const uint8_t u = ur[x / 2], v = vr[x / 2];
                PutBgra(out + 4 * x, yr[x], kYuv.blue_u[u], kYuv.green_u[u] + kYuv.green_v[v], kYuv.red_v[v]);
            }
        } else {
            int sx = 0, rx = 0;
            for (int x = 0; x < out_w; ++x) {
                const uint8_t u = ur[sx / 2], v = vr[sx / 2];
                PutBgra(out + 4 * x, yr[sx], kYuv.blue_u[u], kYuv.green_u[u] + kYuv.green_v[v], kYuv.red_v[v]);
                sx += step_x;
                // The remainder is less than out_w, so one carry per pixel is enough.
                if ((rx += rest_x) >= out_w) {
                    rx -= out_w;
                    ++sx;
                }
            }
        }
        // At equal height the step is 1 with no remainder, so sy simply follows y.
        sy += step_y;
        if ((ry += rest_y) >= out_h) {
            ry -= out_h;
            ++sy;
        }
    }
}

// Bytes are stored lowest first whatever the host's order, as the bitmap header requires, and p
// needs no alignment.
static void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
static void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Returns where the pixels start, just past the header. The same size again keeps the block and
// its old pixels; a new size rebuilds it, so earlier pointers must not be used afterwards.
uint8_t* DibBuffer::Prepare(int w, int h) {
    if (w != w_ || h != h_ || bytes_.empty()) {
        const uint32_t pixels = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 4;
        // Zero filling also sets the header fields not written below, among them the compression
        // field, where 0 means uncompressed.
        bytes_.assign(kDibHeaderBytes + pixels, 0);
        uint8_t* p = bytes_.data();
        p[0] = 'B';
        p[1] = 'M';
        Put32(p + 2, kDibHeaderBytes + pixels);      // bfSize
        Put32(p + 10, kDibHeaderBytes);              // bfOffBits
        Put32(p + 14, 40);                           // biSize
        Put32(p + 18, static_cast<uint32_t>(w));     // biWidth
        // A negative height marks the first stored row as the top one, matching the row order
        // I420ToBgra writes. For 480 rows the field holds 0xFFFFFE20.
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
