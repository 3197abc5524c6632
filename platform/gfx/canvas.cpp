/*
 * Software drawing on 32-bit premultiplied ARGB pixels: fills, rounded shapes, scaled pictures,
 * masks and layers. A Canvas call takes logical coordinates, turns them into device pixels with
 * the origin and scale, cuts them to the clip, and then hands rows to the blend routines or a
 * rectangle to ScaleBlit. BlendPixel defines the arithmetic; the SSE2 and AVX2 loops repeat it
 * exactly, so the processor does not change the picture. The clip methods keep the clip inside the
 * bitmap, and the row loops rely on that instead of checking bounds. Colours must be premultiplied
 * before they are blended.
 */
#include "platform/gfx/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

namespace gfx {

// Disjoint inputs give crossed edges, such as l = 20 with r = 10; these are replaced by the
// default rectangle, so callers need only test Empty() and never see a negative width.
Rect Rect::Intersect(const Rect& o) const {
    Rect r{std::max(l, o.l), std::max(t, o.t), std::min(this->r, o.r), std::min(b, o.b)};
    if (r.Empty()) return {};
    return r;
}

// The division truncates, so no channel ends above its alpha, which BlendPixel needs to sum
// without a carry. 0x80FF0000 has a = 128 and red 255 * 128 / 255 = 128, giving 0x80800000.
uint32_t Premul(Color c) {
    unsigned a = c >> 24;
    if (a == 255) return c;
    if (a == 0) return 0;
    unsigned r = ((c >> 16) & 0xFF) * a / 255, g = ((c >> 8) & 0xFF) * a / 255, b = (c & 0xFF) * a / 255;
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// Works on two channels at once, each with 16 bits of room. The largest product plus rounding is
// 255 * 255 + 128 = 65153, so nothing carries into the neighbouring channel.
static inline uint32_t MulPixel(uint32_t p, unsigned a) {
    // Scales all four premultiplied channels by a/255.
    uint32_t rb = (p & 0x00FF00FF) * a + 0x00800080;
    // Adding the value's own high byte before the shift divides by 255, rounded to nearest,
    // without a division. For 200 * 128 = 25600: 25728 + 100 = 25828, and 25828 >> 8 = 100.
    rb = ((rb + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
    // Alpha and green are moved down for the multiplication; their results are then left in the
    // high bytes where they belong, so this pair needs a mask but no final shift.
    uint32_t ag = ((p >> 8) & 0x00FF00FF) * a + 0x00800080;
    ag = (ag + ((ag >> 8) & 0x00FF00FF)) & 0xFF00FF00;
    return rb | ag;
}

// Source over destination, with the source first scaled by a (coverage or opacity). The whole
// words can be added because a premultiplied channel is at most sa and the scaled destination at
// most 255 - sa. White under 0x80800000 keeps 127 of each channel: 0x7F7F7F7F + 0x80800000 =
// 0xFFFF7F7F.
uint32_t BlendPixel(uint32_t dst, uint32_t src, unsigned a) {
    if (a != 255) src = MulPixel(src, a);
    unsigned sa = src >> 24;
    if (sa == 255) return src;
    if (sa == 0) return dst;
    return src + MulPixel(dst, 255 - sa);
}

// MulPixel on 16-bit lanes of channels (0-255) and factors (0-255): the same
// rounding, exactly, eight channels at a time.
static inline __m128i MulLanes(__m128i ch, __m128i a) {
    // Sums reach 65153, past the signed 16-bit range. The low half of the product and the logical
    // shifts treat the lanes as unsigned, so the values survive.
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(ch, a), _mm_set1_epi16(128));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}

// MulPixel of four pixels by one factor (a 16-bit lane value in every lane).
static inline __m128i MulPixels(__m128i px, __m128i a16) {
    const __m128i zero = _mm_setzero_si128();
    // Bytes are widened to 16 bits, two pixels per register, multiplied and packed back. Results
    // are at most 255, so the saturating pack never changes one.
    return _mm_packus_epi16(MulLanes(_mm_unpacklo_epi8(px, zero), a16), MulLanes(_mm_unpackhi_epi8(px, zero), a16));
}

// BlendPixel(d, s, a) of four pixels, with the pixel kept where the scaled
// source has no alpha (as BlendPixel does).
static inline __m128i BlendPixels(__m128i d, __m128i s, unsigned a) {
    const __m128i zero = _mm_setzero_si128();
    if (a != 255) s = MulPixels(s, _mm_set1_epi16(static_cast<short>(a)));
    const __m128i alpha = _mm_srli_epi32(s, 24);
    const __m128i keep = _mm_sub_epi32(_mm_set1_epi32(255), alpha);
    // Spreads the destination's factor over a pixel's channels: alpha 0x80 gives keep 0x0000007F,
    // then 0x007F007F, and the unpack below doubles that into four lanes of 127.
    const __m128i keep2 = _mm_or_si128(keep, _mm_slli_epi32(keep, 16));
    const __m128i lo = MulLanes(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi32(keep2, keep2));
    const __m128i hi = MulLanes(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi32(keep2, keep2));
    // Summed as whole pixels, as BlendPixel sums them.
    const __m128i out = _mm_add_epi32(s, _mm_packus_epi16(lo, hi));
    // Matters for a source pixel with colour left under zero alpha: the plain sum would add that
    // colour to the destination, while BlendPixel leaves the destination alone.
    const __m128i none = _mm_cmpeq_epi32(alpha, zero);
    return _mm_or_si128(_mm_and_si128(none, d), _mm_andnot_si128(none, out));
}

// MulLanes, BlendPixels and their loop for processors with AVX2: eight pixels at a
// time, each 128-bit half as the SSE2 code does it, the same pixels. Gives the
// first pixel not blended.
__attribute__((target("avx2"))) static inline __m256i MulLanes8(__m256i ch, __m256i a) {
    const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(ch, a), _mm256_set1_epi16(128));
    return _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
}

// Call only when HasAvx2() is true, since the target attribute lets this function use instructions
// other processors lack. The caller finishes from the returned index.
__attribute__((target("avx2"))) static int BlendRowAvx2(uint32_t* d, const uint32_t* s, int n, unsigned a) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a16 = _mm256_set1_epi16(static_cast<short>(a));
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i sp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i dp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        // The unpack and pack instructions both work within 128-bit halves, so the pixels come
        // back in their original order and no permutation is needed.
        if (a != 255)
            sp = _mm256_packus_epi16(MulLanes8(_mm256_unpacklo_epi8(sp, zero), a16),
                                     MulLanes8(_mm256_unpackhi_epi8(sp, zero), a16));
        const __m256i alpha = _mm256_srli_epi32(sp, 24);
        const __m256i keep = _mm256_sub_epi32(_mm256_set1_epi32(255), alpha);
        const __m256i keep2 = _mm256_or_si256(keep, _mm256_slli_epi32(keep, 16));
        const __m256i lo = MulLanes8(_mm256_unpacklo_epi8(dp, zero), _mm256_unpacklo_epi32(keep2, keep2));
        const __m256i hi = MulLanes8(_mm256_unpackhi_epi8(dp, zero), _mm256_unpackhi_epi32(keep2, keep2));
        const __m256i out = _mm256_add_epi32(sp, _mm256_packus_epi16(lo, hi));
        const __m256i none = _mm256_cmpeq_epi32(alpha, zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                            _mm256_or_si256(_mm256_and_si256(none, dp), _mm256_andnot_si256(none, out)));
    }
    return i;
}

// Guards the functions compiled for AVX2. The processor is asked once and the answer kept; C++
// makes the first initialisation of a local static thread-safe.
static bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// One index runs through three loops of falling width. For n = 15 with AVX2, eight pixels are done
// there, four by SSE2 and three singly. The loads are unaligned, so a row may start at any pixel.
void BlendRow(uint32_t* d, const uint32_t* s, int n, unsigned a) {
    int i = HasAvx2() ? BlendRowAvx2(d, s, n, a) : 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i sp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i dp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), BlendPixels(dp, sp, a));
    }
    // A zero source pixel would leave the destination unchanged in BlendPixel too; testing it here
    // just saves the call.
    for (; i < n; ++i)
        if (s[i]) d[i] = BlendPixel(d[i], s[i], a);
}

// BlendPixel of one premultiplied colour over a span, its factor worked out once.
static void BlendSpan(uint32_t* px, int n, uint32_t src) {
    const unsigned sa = src >> 24;
    // Needed for agreement with BlendPixel: without this return, colour bits under a zero alpha
    // would be added to the span.
    if (sa == 0) return;
    if (sa == 255) {
        std::fill(px, px + n, src);
        return;
    }
    // With one source colour the factor is the same along the span, so the loops need neither the
    // alpha lookup nor the zero-alpha mask of BlendPixels.
    const unsigned keep = 255 - sa;
    const __m128i k = _mm_set1_epi16(static_cast<short>(keep)), s = _mm_set1_epi32(static_cast<int>(src));
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i* at = reinterpret_cast<__m128i*>(px + i);
        _mm_storeu_si128(at, _mm_add_epi32(s, MulPixels(_mm_loadu_si128(at), k)));
    }
    for (; i < n; ++i) px[i] = src + MulPixel(px[i], keep);
}

// ANDs pixels together: the alpha byte stays 0xFF only if each pixel had it. An empty row counts
// as opaque, because the accumulators start with their bits set, so callers that care must test
// for n = 0 themselves.
bool RowOpaque(const uint32_t* px, int n) {
    int i = 0;
    __m128i all = _mm_set1_epi32(-1);
    for (; i + 16 <= n; i += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(px + i);
        all = _mm_and_si128(all, _mm_and_si128(_mm_and_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                               _mm_and_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3))));
        // A pixel that is not opaque ends the look.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_srli_epi32(all, 24), _mm_set1_epi32(0xFF))) != 0xFFFF) return false;
    }
    uint32_t rest = 0xFF000000u;
    for (; i < n; ++i) rest &= px[i];
    return (rest >> 24) == 0xFF;
}

// The source's alpha plus the share of white kept, 255 - alpha, makes 255, so the row ends opaque
// and a fully transparent pixel becomes white.
void LayRowOnWhite(uint32_t* px, int n) {
    for (int x = 0; x < n; ++x)
        if ((px[x] >> 24) != 0xFF) px[x] = BlendPixel(0xFFFFFFFF, px[x]);
}

// Copies and measures opacity in one pass over the pixels. The flag is overwritten, not combined
// with its earlier value, so a caller gathering several rows must combine them itself; n = 0 gives
// true.
void CopyRowOpaque(uint32_t* dst, const void* src, int n, bool& opaque) {
    const uint8_t* from = static_cast<const uint8_t*>(src);
    int i = 0;
    __m128i all = _mm_set1_epi32(-1);
    for (; i + 4 <= n; i += 4) {
        // The source may have any byte alignment, hence the unaligned load here and memcpy below.
        // The offset is computed in size_t so that four times the index cannot overflow an int.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * static_cast<size_t>(i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
        all = _mm_and_si128(all, v);
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), all);
    uint32_t rest = lanes[0] & lanes[1] & lanes[2] & lanes[3] & 0xFF000000u;
    for (; i < n; ++i) {
        std::memcpy(dst + i, from + 4 * static_cast<size_t>(i), 4);
        rest &= dst[i];
    }
    opaque = (rest >> 24) == 0xFF;
}

Bitmap::Bitmap(int w, int h, uint32_t fill) { Resize(w, h, fill); }

// Wraps the caller's pixels without copying them, so that memory must stay valid while this
// bitmap, or one moved from it, uses it. A null pointer or a size that is not positive gives a
// default bitmap.
Bitmap Bitmap::Over(uint32_t* pixels, int w, int h) {
    Bitmap b;
    if (!pixels || w <= 0 || h <= 0) return b;
    b.w_ = w;
    b.h_ = h;
    b.over_ = pixels;
    return b;
}

// Reads through data() rather than px_, so copying a bitmap that wraps outside memory yields one
// with its own pixels.
Bitmap::Bitmap(const Bitmap& o)
    : w_(o.w_), h_(o.h_), knownOpaque_(o.knownOpaque_), px_(o.data(), o.data() + o.pixelCount()) {}

Bitmap& Bitmap::operator=(const Bitmap& o) {
    // Self-assignment must be caught first, since vector::assign may not be given a range of its
    // own elements.
    if (this != &o) {
        px_.assign(o.data(), o.data() + o.pixelCount());
        over_ = nullptr;
        w_ = o.w_;
        h_ = o.h_;
        knownOpaque_ = o.knownOpaque_;
    }
    return *this;
}

// Takes over the vector or the wrapped pointer without copying pixels. The source is left with
// size zero and no pixels, so it no longer refers to memory now used here.
Bitmap::Bitmap(Bitmap&& o) noexcept
    : w_(o.w_), h_(o.h_), knownOpaque_(o.knownOpaque_), px_(std::move(o.px_)), over_(o.over_) {
    o.w_ = o.h_ = 0;
    o.over_ = nullptr;
    o.px_.clear();
}

Bitmap& Bitmap::operator=(Bitmap&& o) noexcept {
    if (this != &o) {
        px_ = std::move(o.px_);
        over_ = o.over_;
        w_ = o.w_;
        h_ = o.h_;
        knownOpaque_ = o.knownOpaque_;
        o.w_ = o.h_ = 0;
        o.over_ = nullptr;
        o.px_.clear();
    }
    return *this;
}

// Old contents are not kept: the whole bitmap is set to fill. Negative sizes become zero. A
// wrapped bitmap lets go of the outside memory without writing to it and gets its own storage.
void Bitmap::Resize(int w, int h, uint32_t fill) {
    w_ = std::max(0, w);
    h_ = std::max(0, h);
    over_ = nullptr;
    px_.assign(static_cast<size_t>(w_) * h_, fill);
    // ScaleBlit skips its opacity scan when this flag is set, so a change of pixels must clear it.
    // False is the cautious value and costs no more than the scan.
    knownOpaque_ = false;
}

void Bitmap::Clear(uint32_t pixel) {
    std::fill(data(), data() + pixelCount(), pixel);
    knownOpaque_ = false;
}

void Bitmap::Gray() {
    knownOpaque_ = false;
    for (uint32_t *p = data(), *end = data() + pixelCount(); p != end; ++p) {
        unsigned r = (*p >> 16) & 0xFF, g = (*p >> 8) & 0xFF, b = *p & 0xFF;
        // The weights add up to 256, so the shift by 8 keeps white at 255; pure red gives 255 * 77
        // >> 8 = 76. A weighted mean of premultiplied channels cannot exceed the alpha, so the
        // pixel stays validly premultiplied.
        unsigned y = (r * 77 + g * 150 + b * 29) >> 8;
        *p = (*p & 0xFF000000) | (y << 16) | (y << 8) | y;
    }
}

// Undoes Premul as far as 8 bits allow. Red 100 at alpha 128 is stored as 50 and comes back as 50
// * 255 / 128 = 99, so repeated round trips can darken a picture. Zero alpha gives zero, and the
// clamp catches channels larger than their alpha.
std::vector<uint32_t> Bitmap::Unpremultiplied() const {
    const uint32_t* px = data();
    std::vector<uint32_t> out(pixelCount());
    for (size_t i = 0; i < out.size(); ++i) {
        uint32_t p = px[i];
        unsigned a = p >> 24;
        if (a == 255 || a == 0) {
            out[i] = a ? p : 0;
            continue;
        }
        unsigned r = std::min(255u, ((p >> 16) & 0xFF) * 255 / a);
        unsigned g = std::min(255u, ((p >> 8) & 0xFF) * 255 / a);
        unsigned b = std::min(255u, (p & 0xFF) * 255 / a);
        out[i] = (a << 24) | (r << 16) | (g << 8) | b;
    }
    return out;
}

// argb must hold w * h pixels with straight alpha. The count comes from the new bitmap, so a
// negative size reads nothing.
Bitmap Bitmap::FromStraight(int w, int h, const uint32_t* argb) {
    Bitmap b(w, h);
    for (size_t i = 0; i < b.px_.size(); ++i) b.px_[i] = Premul(argb[i]);
    return b;
}

// A scale that is zero, negative or not a number becomes 1; logicalSize divides by it.
Canvas::Canvas(int deviceW, int deviceH, float scale) : scale_(scale > 0 ? scale : 1.0f) { Resize(deviceW, deviceH); }

Canvas::Canvas(Bitmap bitmap, float scale) : bmp_(std::move(bitmap)), scale_(scale > 0 ? scale : 1.0f) { ResetClip(); }

// The clip is reset with the size, because the old one could reach past the new bitmap and the row
// loops would follow it. The origin is kept.
void Canvas::Resize(int deviceW, int deviceH) {
    bmp_.Resize(deviceW, deviceH);
    ResetClip();
}

// Rounds up so that the logical area covers the last device pixels: 101 pixels at scale 1.5 are
// 67.3 units, reported as 68.
Size Canvas::logicalSize() const {
    return {static_cast<int>(std::ceil(bmp_.width() / scale_)), static_cast<int>(std::ceil(bmp_.height() / scale_))};
}

// Returns the previous origin so that a caller can put it back after drawing a child.
Point Canvas::SetOrigin(Point o) {
    Point old = origin_;
    origin_ = o;
    return old;
}

void Canvas::ResetClip() { clip_ = {0, 0, bmp_.width(), bmp_.height()}; }

// Takes device pixels, unlike ClipTo, and replaces the clip instead of narrowing it. This is the
// way to restore what ClipTo returned.
void Canvas::SetClip(const Rect& c) { clip_ = c.Intersect({0, 0, bmp_.width(), bmp_.height()}); }

// Can only narrow the clip. The returned clip is in device pixels and must not go back through
// ClipTo, which would scale it again and could not widen the clip.
Rect Canvas::ClipTo(const Rect& logical) {
    Rect old = clip_;
    clip_ = clip_.Intersect(ToDevice(logical));
    return old;
}

// The origin is in logical units and is added before scaling. Edges are rounded, not widths, so
// neighbours meet without gap or overlap: at scale 1.5, [0, 3) and [3, 5) become [0, 5) and [5,
// 8).
static inline int Dev(int v, int o, float s) { return static_cast<int>(std::lround((v + o) * s)); }

Rect Canvas::ToDevice(const Rect& r) const {
    return {Dev(r.l, origin_.x, scale_), Dev(r.t, origin_.y, scale_), Dev(r.r, origin_.x, scale_),
            Dev(r.b, origin_.y, scale_)};
}

Point Canvas::ToDevice(Point p) const { return {Dev(p.x, origin_.x, scale_), Dev(p.y, origin_.y, scale_)}; }

// Overwrites instead of blending, so a transparent colour erases. Only the clipped area is
// touched.
void Canvas::Clear(Color c) {
    uint32_t p = Premul(c);
    for (int y = clip_.t; y < clip_.b; ++y) std::fill(bmp_.row(y) + clip_.l, bmp_.row(y) + clip_.r, p);
}

void Canvas::FillRect(const Rect& r, Color c) {
    Rect d = ToDevice(r).Intersect(clip_);
    if (d.Empty() || (c >> 24) == 0) return;
    uint32_t p = Premul(c);
    for (int y = d.t; y < d.b; ++y) {
        uint32_t* row = bmp_.row(y);
        BlendSpan(row + d.l, d.w(), p);
    }
}

// Coverage (0-255) of a device pixel centre by a rounded rectangle.
static unsigned RoundCoverage(float px, float py, float l, float t, float r, float b, float rad) {
    // The nearest point of the rectangle shrunk by rad is the centre of the corner circle, or the
    // point straight inward from a side. For rad = 4 at a corner at 0, pixel centre (1.5, 1.5) is
    // 3.54 from (4, 4), so d = -0.46 and the coverage is 246.
    float cx = std::clamp(px, l + rad, r - rad), cy = std::clamp(py, t + rad, b - rad);
    float dx = px - cx, dy = py - cy;
    float d = std::sqrt(dx * dx + dy * dy) - rad;  // <0 inside
    // A pixel centre beyond a side is at least as far out as its distance to that side.
    if (px < l || px > r || py < t || py > b) {
        float ox = std::max({l - px, px - r, 0.0f}), oy = std::max({t - py, py - b, 0.0f});
        d = std::max(d, std::max(ox, oy));
    }
    // The edge is a ramp one pixel wide: half coverage where it passes through the pixel centre,
    // none half a pixel outside, full half a pixel inside.
    float cov = std::clamp(0.5f - d, 0.0f, 1.0f);
    return static_cast<unsigned>(cov * 255.0f + 0.5f);
}

void Canvas::FillRoundRect(const Rect& r, int radius, Color fill, Color border, int bw) {
    Rect d = ToDevice(r);
    Rect c = d.Intersect(clip_);
    if (c.Empty()) return;
    // Limited to half the shorter side, so opposite corners do not overlap and std::clamp in
    // RoundCoverage gets its bounds in order for the outer edge.
    float rad = std::min(radius * scale_, std::min(d.w(), d.h()) / 2.0f);
    float bwd = bw * scale_;
    uint32_t pf = Premul(fill), pb = Premul(border);
    float l = d.l, t = d.t, rr = d.r, bb = d.b;
    const bool solid = (fill >> 24) == 255;
    for (int y = c.t; y < c.b; ++y) {
        uint32_t* row = bmp_.row(y);
        float py = y + 0.5f;
        // Rows clear of the corners by more than a pixel; there the vertical sides alone decide
        // the coverage.
        bool midRow = py > t + rad + 1 && py < bb - rad - 1;
        // The inside of the row is one span; only its ends need coverage.
        float inset = midRow ? 1.0f : rad + 1.0f;
        if (bwd > 0 && (border >> 24)) inset = std::max(inset, bwd + 1.0f);
        // Rows that the top or bottom border may cross. They get no inner span, because their
        // middle is not plain fill.
        bool bandRow = bwd > 0 && (border >> 24) && (py < t + bwd + 1 || py > bb - bwd - 1);
        // For l = 0, rr = 100, rad = 8 and no border, a middle row spans 1 to 99 and a corner row
        // 9 to 91. A border wider than that inset pushes the span further in.
        int sl = std::max(c.l, static_cast<int>(std::ceil(l + inset))), sr = std::min(c.r, static_cast<int>(rr - inset));
        if (!bandRow && sl < sr) {
            if (solid) std::fill(row + sl, row + sr, pf);
            else if (fill >> 24)
                BlendSpan(row + sl, sr - sl, pf);
        } else {
            // An empty span keeps the pixel loop from jumping, so the row is worked out pixel by
            // pixel.
            sl = sr = c.l;
        }
        for (int x = c.l; x < c.r; ++x) {
            // Jumps over the span already filled; the loop's increment moves on to sr. Visiting
            // those pixels again would blend a translucent fill twice.
            if (x == sl && sr > sl) {
                x = sr - 1;
                continue;
            }
            float px = x + 0.5f;
            unsigned outer;
            if (midRow && px > l + 1 && px < rr - 1) outer = 255;
            else outer = RoundCoverage(px, py, l, t, rr, bb, rad);
            if (!outer) continue;
            if (bwd > 0 && (border >> 24)) {
                // The inner shape is the outer one shrunk by the border width, with its radius
                // reduced to match. The border gets the outer coverage that the inner shape
                // leaves: outer 255 and inner 128 give the border 127 and then the fill 128.
                unsigned inner = RoundCoverage(px, py, l + bwd, t + bwd, rr - bwd, bb - bwd, std::max(0.0f, rad - bwd));
                row[x] = BlendPixel(row[x], pb, outer * (255 - inner) / 255);
                if (inner && (fill >> 24)) row[x] = BlendPixel(row[x], pf, inner * outer / 255);
            } else if (fill >> 24) {
                row[x] = BlendPixel(row[x], pf, outer);
            }
        }
    }
}

namespace {

// Coverage (0-255) of device pixels by the ellipse inscribed in a device
// rectangle: one half minus the pixel centre's distance outside the edge
// (the distance of a circle exactly; of an ellipse to first order, from the
// gradient of its equation). Pixel centres mirror about the centre, so the
// edge is the same on all sides.
struct EllipseCover {
    // At divides by both radii, so the rectangle must have a width and a height.
    explicit EllipseCover(const Rect& d)
        : cx((d.l + d.r) / 2.0f), cy((d.t + d.b) / 2.0f), rx(d.w() / 2.0f), ry(d.h() / 2.0f) {}
    unsigned At(int x, int y) const {
        const float px = x + 0.5f - cx, py = y + 0.5f - cy;
        const float ux = px / rx, uy = py / ry;
        const float s = std::sqrt(ux * ux + uy * uy);
        const float gx = ux / rx, gy = uy / ry, g = std::sqrt(gx * gx + gy * gy);
        // s is 1 on the edge and its gradient has length g / s, so (s - 1) * s / g approximates
        // the distance outside. For a circle this reduces to distance minus radius. At the exact
        // centre g is zero, and the shorter radius stands in for the distance.
        const float dist = g > 0 ? (s - 1.0f) * s / g : -std::min(rx, ry);
        const float cov = std::clamp(0.5f - dist, 0.0f, 1.0f);
        return static_cast<unsigned>(cov * 255 + 0.5f);
    }
    float cx, cy, rx, ry;
};

}  // namespace

void Canvas::FillEllipse(const Rect& r, Color c) {
    Rect d = ToDevice(r);
    Rect cl = d.Intersect(clip_);
    if (cl.Empty()) return;
    uint32_t p = Premul(c);
    const EllipseCover cover(d);
    for (int y = cl.t; y < cl.b; ++y) {
        uint32_t* row = bmp_.row(y);
        for (int x = cl.l; x < cl.r; ++x)
            if (unsigned a = cover.At(x, y)) row[x] = BlendPixel(row[x], p, a);
    }
}

// Cuts pixels already drawn, not later drawing, so it must follow the content it rounds off.
// Everything in the clip outside the ellipse becomes zero, including pixels outside r.
void Canvas::ClipRound(const Rect& r) {
    const Rect d = ToDevice(r);
    const Rect in = d.Intersect(clip_);
    const EllipseCover cover(d);
    for (int y = clip_.t; y < clip_.b; ++y) {
        uint32_t* row = bmp_.row(y);
        for (int x = clip_.l; x < clip_.r; ++x) {
            const unsigned a = in.Contains(x, y) ? cover.At(x, y) : 0;
            if (a != 255) row[x] = a ? MulPixel(row[x], a) : 0;
        }
    }
}

namespace {

// The source pixels one destination pixel covers along an axis, with the
// share of each: destination pixel i of n spans [i * m, (i + 1) * m) of a
// source of m pixels, each n units wide. Whole numbers, so a picture and its
// mirror image scale alike.
struct AreaTaps {
    int first = 0;
    std::vector<float> share;
};

// Gives taps for destination pixels from..to only, which must lie inside the destination range.
// For 5 source pixels onto 2, pixel 0 spans units 0 to 5 of sources 2 units wide: shares 2/5, 2/5,
// 1/5. Pixel 1 gets 1/5, 2/5, 2/5, the mirror image.
std::vector<AreaTaps> AreaAxis(int from, int to, int dstStart, int dstLen, int srcStart, int srcLen) {
    std::vector<AreaTaps> taps(static_cast<size_t>(std::max(0, to - from)));
    const int64_t n = dstLen, m = srcLen;
    for (int d = from; d < to; ++d) {
        const int64_t lo = (d - dstStart) * m, hi = lo + m;
        AreaTaps& t = taps[static_cast<size_t>(d - from)];
        // The end is rounded up to take in a source pixel that is covered in part, and held to m
        // so that it cannot pass the source.
        const int64_t j0 = lo / n, j1 = std::min<int64_t>((hi + n - 1) / n, m);
        t.first = srcStart + static_cast<int>(j0);
        for (int64_t j = j0; j < j1; ++j)
            t.share.push_back(static_cast<float>(std::min(hi, (j + 1) * n) - std::max(lo, j * n)) / static_cast<float>(m));
    }
    return taps;
}

// Each destination pixel is the average of the source area it covers
// (premultiplied channels average correctly).
void AreaBlit(Bitmap& out, const Rect& dst, const Rect& c, const Bitmap& src, const Rect& sp, unsigned opacity) {
    // Both axes are worked out once; the weight of a source pixel is the product of its row and
    // column shares, so the weights of one destination pixel add up to 1 apart from float
    // rounding.
    const std::vector<AreaTaps> cols = AreaAxis(c.l, c.r, dst.l, dst.w(), sp.l, sp.w());
    const std::vector<AreaTaps> rows = AreaAxis(c.t, c.b, dst.t, dst.h(), sp.t, sp.h());
    for (int y = c.t; y < c.b; ++y) {
        const AreaTaps& ty = rows[static_cast<size_t>(y - c.t)];
        uint32_t* d = out.row(y);
        for (int x = c.l; x < c.r; ++x) {
            const AreaTaps& tx = cols[static_cast<size_t>(x - c.l)];
            float acc[4] = {0, 0, 0, 0};
            for (size_t j = 0; j < ty.share.size(); ++j) {
                const uint32_t* s = src.row(ty.first + static_cast<int>(j)) + tx.first;
                for (size_t i = 0; i < tx.share.size(); ++i) {
                    const float w = ty.share[j] * tx.share[i];
                    for (int k = 0; k < 4; ++k) acc[k] += w * static_cast<float>((s[i] >> (8 * k)) & 0xFF);
                }
            }
            uint32_t p = 0;
            // Rounds to nearest; the limit catches a float sum that drifts past 255, which would
            // otherwise spill into the next channel.
            for (int k = 0; k < 4; ++k) p |= std::min(255u, static_cast<unsigned>(acc[k] + 0.5f)) << (8 * k);
            if (opacity == 255 && (p >> 24) == 255) d[x] = p;
            else if (p) d[x] = BlendPixel(d[x], p, opacity);
        }
    }
}

// Sources of at most this many pixels are looked at whole: a uniform one is
// laid as a fill.
constexpr int64_t kSmallSourcePixels = 4096;

// The columns of a nearest-pixel scale, eight destination pixels a group:
// where the group's sources lie within eight pixels of its first (any
// enlargement, and a slight reduction), one load from the source row and
// one permutation give all eight; elsewhere they are looked up one by one.
struct PickedColumns {
    struct Group {
        int first = -1;  // -1: looked up one by one
        int offsets[8] = {};
    };
    std::vector<int> cols;
    std::vector<Group> groups;

    // rowWidth: how many pixels a source row holds, so that no load reads past it.
    void Plan(int rowWidth, bool wide) {
        // The object is reused between blits, so old groups must go first. Leaving the list empty
        // is also how PickRow learns not to take the AVX2 path. cols must be filled before this
        // call.
        groups.clear();
        if (!wide) return;
        const int n = static_cast<int>(cols.size());
        for (int x = 0; x + 8 <= n; x += 8) {
            Group g;
            const int first = cols[static_cast<size_t>(x)];
            // The load always reads eight pixels, even if fewer are used, so it must end within
            // the source row.
            bool near = first + 8 <= rowWidth;
            for (int i = 0; i < 8 && near; ++i) {
                const int o = cols[static_cast<size_t>(x + i)] - first;
                // Doubling in size gives columns 0, 0, 1, 1, 2, 2, 3, 3, all within reach. Halving
                // gives 1, 3, 5, 7, 9 and so on; the fifth is already 8 away, so that group is
                // looked up singly.
                near = o >= 0 && o < 8;
                g.offsets[i] = o;
            }
            if (near) g.first = first;
            groups.push_back(g);
        }
    }
};

// Handles whole groups of eight and returns where the remainder starts. The two rows must not
// overlap, as __restrict promises the compiler.
__attribute__((target("avx2"))) static int PickRowAvx2(uint32_t* __restrict to, const uint32_t* __restrict from,
                                                       const PickedColumns& pc) {
    int x = 0;
    for (const PickedColumns::Group& g : pc.groups) {
        if (g.first >= 0) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + g.first));
            const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.offsets));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + x), _mm256_permutevar8x32_epi32(v, o));
        } else {
            for (int i = 0; i < 8; ++i) to[x + i] = from[pc.cols[static_cast<size_t>(x + i)]];
        }
        x += 8;
    }
    return x;
}

// to[x] = from[cols[x]] for the whole row.
void PickRow(uint32_t* __restrict to, const uint32_t* __restrict from, const PickedColumns& pc) {
    const int n = static_cast<int>(pc.cols.size());
    // Groups exist only if Plan was told that AVX2 is present, so this test also guards the
    // processor check.
    int x = pc.groups.empty() ? 0 : PickRowAvx2(to, from, pc);
    const int* __restrict cx = pc.cols.data();
    for (; x < n; ++x) to[x] = from[cx[x]];
}

}  // namespace

// Maps all of sp onto all of dst; clip merely limits which pixels are written, so a partial
// repaint matches a full one. The cheapest fitting method is taken: fill, row copy, area average,
// nearest pixel, then bilinear. sp is not cut to the source here, so it must already lie inside
// it.
void ScaleBlit(Bitmap& out, const Rect& dst, const Rect& clip, const Bitmap& src, const Rect& sp, unsigned opacity,
               bool smooth) {
    Rect c = dst.Intersect(clip).Intersect({0, 0, out.width(), out.height()});
    if (c.Empty() || sp.Empty() || opacity == 0) return;
    const int dw = dst.w(), dh = dst.h();
    // A small uniform source (a stretched nine-grid centre) is a fill.
    if (static_cast<int64_t>(sp.w()) * sp.h() <= kSmallSourcePixels) {
        const uint32_t first = src.At(sp.l, sp.t);
        bool uniform = true;
        for (int y = sp.t; y < sp.b && uniform; ++y)
            for (int x = sp.l; x < sp.r; ++x)
                if (src.At(x, y) != first) {
                    uniform = false;
                    break;
                }
        if (uniform) {
            // A uniform source of zero pixels would change nothing.
            if (first == 0) return;
            for (int y = c.t; y < c.b; ++y) {
                uint32_t* d = out.row(y);
                BlendSpan(d + c.l, c.w(), opacity == 255 ? first : MulPixel(first, opacity));
            }
            return;
        }
    }
    if (dw == sp.w() && dh == sp.h()) {
        for (int y = c.t; y < c.b; ++y) {
            const uint32_t* s = src.row(y - dst.t + sp.t) + (c.l - dst.l + sp.l);
            uint32_t* d = out.row(y) + c.l;
            // Opaque rows at full opacity need no blending and are copied. The known flag saves
            // the scan, which otherwise looks just at the visible part of the row.
            if (opacity == 255 && (src.knownOpaque() || RowOpaque(s, c.w()))) {
                std::memcpy(d, s, static_cast<size_t>(c.w()) * 4);
                continue;
            }
            BlendRow(d, s, c.w(), opacity);
        }
        return;
    }
    // Bilinear reads two source pixels per axis, so a 4:1 reduction would ignore half of them
    // along that axis. From 2:1 on either axis, the average is used instead.
    const bool down = sp.w() >= dw * 2 || sp.h() >= dh * 2;
    if (smooth && down) {
        AreaBlit(out, dst, c, src, sp, opacity);
        return;
    }
    // 16.16 fixed point steps through the source.
    const int64_t sx = (static_cast<int64_t>(sp.w()) << 16) / dw, sy = (static_cast<int64_t>(sp.h()) << 16) / dh;
    if (!smooth) {
        // Nearest source pixel, columns looked up once (kept for the thread's
        // next blit); equal rows copied.
        thread_local PickedColumns picks;
        std::vector<int>& cols = picks.cols;
        cols.resize(static_cast<size_t>(c.w()));
        // Starts half a step in, at the centre of the destination pixel, counted from dst and not
        // from the clip. Scaling 4 pixels to 2 has a step of 2.0 and picks columns 1 and 3.
        int64_t fx0 = (c.l - dst.l) * sx + sx / 2;
        for (int x = 0; x < c.w(); ++x, fx0 += sx) cols[x] = std::min(sp.l + static_cast<int>(fx0 >> 16), sp.r - 1);
        picks.Plan(src.width(), HasAvx2());
        // A row with a pixel that is not opaque is gathered here first and
        // blended as a whole.
        thread_local std::vector<uint32_t> picked;
        picked.resize(static_cast<size_t>(c.w()));
        int prevRow = -1;
        bool prevOpaque = false;
        for (int y = c.t; y < c.b; ++y) {
            int yy = std::min(sp.t + static_cast<int>(((y - dst.t) * sy + sy / 2) >> 16), sp.b - 1);
            uint32_t* d = out.row(y) + c.l;
            // Enlarging repeats source rows, and the finished row above can be copied. This holds
            // only for rows stored opaque: a blended row also contains the background of its own
            // line.
            if (yy == prevRow && prevOpaque) {
                std::memcpy(d, out.row(y - 1) + c.l, static_cast<size_t>(c.w()) * 4);
                continue;
            }
            const uint32_t* s = src.row(yy);
            const int n = c.w();
            // Looks at the source row across all of sp, before picking. A transparent pixel that
            // ends up unused merely sends the row down the slower path, with the same result.
            if (opacity == 255 && (src.knownOpaque() || RowOpaque(s + sp.l, sp.w()))) {
                PickRow(d, s, picks);
                prevRow = yy;
                prevOpaque = true;
                continue;
            }
            PickRow(picked.data(), s, picks);
            BlendRow(d, picked.data(), n, opacity);
            prevRow = yy;
            prevOpaque = false;
        }
        return;
    }
    for (int y = c.t; y < c.b; ++y) {
        // Source pixel centres lie at halves, so half a pixel (0x8000) is taken off. When
        // doubling, rows 0, 1 and 2 fall at -0.25, 0.25 and 0.75; the first is held at 0, the
        // others give weights 64 and 192.
        int64_t fy = (y - dst.t) * sy + sy / 2 - 0x8000;
        if (fy < 0) fy = 0;
        int y0 = sp.t + static_cast<int>(fy >> 16);
        // y1 is taken before y0 is limited, and both stop at the last row, so the bottom edge
        // blends that row with itself instead of reading past the part.
        int y1 = std::min(y0 + 1, sp.b - 1);
        y0 = std::min(y0, sp.b - 1);
        unsigned wy = static_cast<unsigned>((fy >> 8) & 0xFF);
        const uint32_t* r0 = src.row(y0);
        const uint32_t* r1 = src.row(y1);
        uint32_t* d = out.row(y);
        int64_t fx0 = (c.l - dst.l) * sx + sx / 2 - 0x8000;
        for (int x = c.l; x < c.r; ++x, fx0 += sx) {
            int64_t fx = fx0 < 0 ? 0 : fx0;
            int x0 = sp.l + static_cast<int>(fx >> 16);
            int x1 = std::min(x0 + 1, sp.r - 1);
            x0 = std::min(x0, sp.r - 1);
            unsigned wx = static_cast<unsigned>((fx >> 8) & 0xFF);
            uint32_t a = r0[x0], b = r0[x1], cc = r1[x0], dd = r1[x1];
            // The two weights add up to 255, so the scaled pixels can be summed as whole words
            // without a carry between channels.
            uint32_t top = MulPixel(a, 255 - wx) + MulPixel(b, wx);
            uint32_t bot = MulPixel(cc, 255 - wx) + MulPixel(dd, wx);
            uint32_t p = MulPixel(top, 255 - wy) + MulPixel(bot, wy);
            // Alpha of 254 or more is stored as opaque, which spares reading and blending the
            // destination.
            if (opacity == 255 && (p >> 24) >= 254) d[x] = p | 0xFF000000;
            else if (p) d[x] = BlendPixel(d[x], p, opacity);
        }
    }
}

void Canvas::DrawBitmap(const Rect& dstL, const Bitmap& src, unsigned opacity, DrawMode mode, const NineGrid* grid,
                        const Rect* srcPart) {
    if (src.empty()) return;
    // A requested part is cut to the picture, as ScaleBlit needs; a part wholly outside draws
    // nothing.
    Rect sp = srcPart ? srcPart->Intersect({0, 0, src.width(), src.height()}) : Rect{0, 0, src.width(), src.height()};
    if (sp.Empty()) return;
    Rect dst = ToDevice(dstL);
    switch (mode) {
    case DrawMode::Center: {
        int w = static_cast<int>(std::lround(sp.w() * scale_ / 1.0f)), h = static_cast<int>(std::lround(sp.h() * scale_));
        // Keeps the picture's own size times the scale. The offsets go negative when it is larger
        // than dst, and the clip to dst then crops it evenly on both sides.
        Rect d = Rect::XYWH(dst.l + (dst.w() - w) / 2, dst.t + (dst.h() - h) / 2, w, h);
        ScaleBlit(bmp_, d, clip_.Intersect(dst), src, sp, opacity, true);
        return;
    }
    case DrawMode::Tile: {
        // A size of at least 1 is needed for the loops to advance. The size is truncated, so 10
        // pixels at scale 1.25 repeat every 12; tiles reaching past dst are cut by the clip.
        int w = std::max(1, static_cast<int>(sp.w() * scale_)), h = std::max(1, static_cast<int>(sp.h() * scale_));
        Rect cl = clip_.Intersect(dst);
        for (int y = dst.t; y < dst.b; y += h)
            for (int x = dst.l; x < dst.r; x += w) ScaleBlit(bmp_, Rect::XYWH(x, y, w, h), cl, src, sp, opacity, true);
        return;
    }
    case DrawMode::NineGrid:
        if (grid && grid->Any()) {
            int sl = grid->l, st = grid->t, sr = grid->r, sb = grid->b;
            int dl = static_cast<int>(sl * scale_), dt = static_cast<int>(st * scale_);
            int dr = static_cast<int>(sr * scale_), db = static_cast<int>(sb * scale_);
            // Margins that do not fit are replaced by half the size each: 8 + 8 in a width of 10
            // become 5 + 5, leaving the middle column empty, and empty cells are skipped below.
            if (dl + dr > dst.w()) dl = dr = dst.w() / 2;
            if (dt + db > dst.h()) dt = db = dst.h() / 2;
            // Four edges per axis bound three cells. Source margins stay in picture pixels while
            // destination margins are scaled, so corners grow with the scale alone and the middle
            // takes up the rest.
            int sxs[4] = {sp.l, sp.l + sl, sp.r - sr, sp.r};
            int sys[4] = {sp.t, sp.t + st, sp.b - sb, sp.b};
            int dxs[4] = {dst.l, dst.l + dl, dst.r - dr, dst.r};
            int dys[4] = {dst.t, dst.t + dt, dst.b - db, dst.b};
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) {
                    Rect s{sxs[i], sys[j], sxs[i + 1], sys[j + 1]};
                    Rect d{dxs[i], dys[j], dxs[i + 1], dys[j + 1]};
                    if (!s.Empty() && !d.Empty()) ScaleBlit(bmp_, d, clip_, src, s, opacity, true);
                }
            return;
        }
        // Without a grid, or with one that has no margins, the picture is simply stretched.
        [[fallthrough]];
    case DrawMode::Stretch:
        ScaleBlit(bmp_, dst, clip_, src, sp, opacity, true);
        return;
    case DrawMode::Cover:  // video: nearest pixel, fast
        ScaleBlit(bmp_, dst, clip_, src, sp, opacity, false);
        return;
    }
}

// Multiplies what is already drawn by the mask's alpha and ignores its colours. Unlike ClipRound,
// it leaves pixels outside the rectangle as they are.
void Canvas::ApplyMask(const Rect& dstL, const Bitmap& mask) {
    if (mask.empty()) return;
    Rect dst = ToDevice(dstL);
    Rect c = dst.Intersect(clip_);
    if (c.Empty()) return;
    // The mask at the destination's size, scaled as pictures are.
    Bitmap scaled(c.w(), c.h());
    // Shifting dst makes the visible corner the origin of the temporary bitmap, yet the mask still
    // spans the whole of dst, so clipping does not move it.
    ScaleBlit(scaled, dst.Offset(-c.l, -c.t), {0, 0, c.w(), c.h()}, mask, {0, 0, mask.width(), mask.height()}, 255,
              true);
    for (int y = c.t; y < c.b; ++y) {
        uint32_t* row = bmp_.row(y);
        // Moved back by c.l so that one x indexes both rows.
        const uint32_t* m = scaled.row(y - c.t) - c.l;
        for (int x = c.l; x < c.r; ++x) row[x] = MulPixel(row[x], m[x] >> 24);
    }
}

// dstL is in this canvas's logical units, but srcDevice is in the source's device pixels. The
// source's own origin and clip play no part.
void Canvas::BlendCanvas(const Rect& dstL, const Canvas& src, const Rect& srcDevice, unsigned opacity) {
    ScaleBlit(bmp_, ToDevice(dstL), clip_, src.bitmap(), srcDevice, opacity, true);
}

// Records where each row has pixels that are not zero, for BlendMeasured. The result describes the
// bitmap as it is now and must be measured again after drawing on it.
RowSpans MeasureRowSpans(const Bitmap& b) {
    RowSpans spans;
    spans.width = b.width();
    spans.rows.resize(static_cast<size_t>(std::max(0, b.height())));
    for (int y = 0; y < b.height(); ++y) {
        const uint32_t* px = b.row(y);
        // Trimming an all-zero row moves l up to the width, which leaves l equal to r and marks
        // the row as empty.
        int l = 0, r = b.width();
        while (l < r && px[l] == 0) ++l;
        while (r > l && px[r - 1] == 0) --r;
        RowSpans::Row& row = spans.rows[static_cast<size_t>(y)];
        row.l = l;
        row.r = r;
        // The test for l < r comes first because RowOpaque calls an empty run opaque.
        row.opaque = l < r && RowOpaque(px + l, r - l);
    }
    return spans;
}

// Gives the same pixels as BlendCanvas at full opacity, but skips the zero ends of rows and scans
// nothing. Only the size of spans is checked, so spans measured before a later drawing would leave
// out or wrongly copy pixels.
void Canvas::BlendMeasured(const Rect& dstL, const Canvas& src, const RowSpans& spans) {
    const Bitmap& sb = src.bitmap();
    const Rect full{0, 0, sb.width(), sb.height()};
    const Rect dst = ToDevice(dstL);
    // Scaled, small (laid as a fill when uniform) or measured before a change
    // of size: the general path.
    if (dst.w() != sb.width() || dst.h() != sb.height() || static_cast<int64_t>(sb.width()) * sb.height() <= kSmallSourcePixels ||
        spans.width != sb.width() || spans.rows.size() != static_cast<size_t>(sb.height())) {
        BlendCanvas(dstL, src, full, 255);
        return;
    }
    const Rect c = dst.Intersect(clip_).Intersect({0, 0, bmp_.width(), bmp_.height()});
    for (int y = c.t; y < c.b; ++y) {
        const RowSpans::Row& row = spans.rows[static_cast<size_t>(y - dst.t)];
        // Spans count from the source's left edge, so they are moved by dst.l before being cut to
        // the clip.
        const int l = std::max(c.l, dst.l + row.l), r = std::min(c.r, dst.l + row.r);
        if (l >= r) continue;
        const uint32_t* s = sb.row(y - dst.t) + (l - dst.l);
        uint32_t* d = bmp_.row(y) + l;
        // The opacity was found for the whole span, so it also holds for whatever part of it the
        // clip leaves.
        if (row.opaque) std::memcpy(d, s, static_cast<size_t>(r - l) * 4);
        else BlendRow(d, s, r - l, 255);
    }
}

}  // namespace gfx
