#pragma once
// Software BGRA32 surfaces. Pixels are 32-bit words 0xAARRGGBB (bytes B, G, R,
// A in memory) with premultiplied alpha. A Bitmap is plain pixels; a Canvas is
// a Bitmap drawn on in logical coordinates: device = (logical + origin) x scale,
// cut by a clip rectangle in device pixels.
#include <cstdint>
#include <memory>
#include <vector>

namespace gfx {

using Color = uint32_t;  // 0xAARRGGBB, not premultiplied

struct Point {
    int x = 0, y = 0;
};
struct Size {
    int w = 0, h = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int l = 0, t = 0, r = 0, b = 0;
    static Rect XYWH(int x, int y, int w, int h) { return {x, y, x + w, y + h}; }
    int w() const { return r - l; }
    int h() const { return b - t; }
    bool Empty() const { return r <= l || b <= t; }
    bool Contains(int x, int y) const { return x >= l && x < r && y >= t && y < b; }
    Rect Intersect(const Rect& o) const;
    Rect Offset(int dx, int dy) const { return {l + dx, t + dy, r + dx, b + dy}; }
    Rect Inset(int dl, int dt, int dr, int db) const { return {l + dl, t + dt, r - dr, b - db}; }
    bool operator==(const Rect&) const = default;
};

// Premultiplies a colour.
uint32_t Premul(Color c);
// Source-over of premultiplied src onto dst, src scaled by alpha a (0-255).
uint32_t BlendPixel(uint32_t dst, uint32_t src, unsigned a = 255);
// True when every one of the n pixels is opaque.
bool RowOpaque(const uint32_t* px, int n);
// Lays the pixels that are not opaque on white (a screen shows no alpha).
void LayRowOnWhite(uint32_t* px, int n);
// BlendPixel(d[i], s[i], a) for the n pixels where s[i] is not 0.
void BlendRow(uint32_t* d, const uint32_t* s, int n, unsigned a = 255);
// Copies n pixels (the source at any address); opaque tells whether all of
// them were.
void CopyRowOpaque(uint32_t* dst, const void* src, int n, bool& opaque);

class Bitmap;

// Where each row of a picture holds pixels (those that are not 0) and whether
// all of them are opaque: a picture laid over again and again (a panel over a
// video) is looked at once when it is made, not at every lay.
struct RowSpans {
    struct Row {
        int l = 0, r = 0;  // the pixels that are not 0 lie in [l, r)
        bool opaque = false;
    };
    int width = 0;
    std::vector<Row> rows;
};
RowSpans MeasureRowSpans(const Bitmap& b);

class Bitmap {
public:
    Bitmap() = default;
    Bitmap(int w, int h, uint32_t fill = 0);
    // A picture drawn straight into pixels it does not own (w x h, rows one
    // after another, as a screen surface's): they must outlive it. A copy of
    // it owns a copy of the pixels; a resize gives it pixels of its own.
    static Bitmap Over(uint32_t* pixels, int w, int h);
    Bitmap(const Bitmap& o);
    Bitmap& operator=(const Bitmap& o);
    Bitmap(Bitmap&& o) noexcept;
    Bitmap& operator=(Bitmap&& o) noexcept;
    int width() const { return w_; }
    int height() const { return h_; }
    Size size() const { return {w_, h_}; }
    bool empty() const { return w_ <= 0 || h_ <= 0; }
    uint32_t* data() { return over_ ? over_ : px_.data(); }
    const uint32_t* data() const { return over_ ? over_ : px_.data(); }
    uint32_t* row(int y) { return data() + static_cast<size_t>(y) * w_; }
    const uint32_t* row(int y) const { return data() + static_cast<size_t>(y) * w_; }
    uint32_t At(int x, int y) const { return data()[static_cast<size_t>(y) * w_ + x]; }
    size_t pixelCount() const { return static_cast<size_t>(w_) * static_cast<size_t>(h_); }
    void Resize(int w, int h, uint32_t fill = 0);
    void Clear(uint32_t pixel = 0);
    // Turns every pixel to its luminance, alpha kept.
    void Gray();
    // Converts premultiplied pixels to straight alpha (for encoders) and back.
    std::vector<uint32_t> Unpremultiplied() const;
    static Bitmap FromStraight(int w, int h, const uint32_t* argb);
    // Told by whoever filled it that every pixel is opaque, so that draws
    // need not look; whoever writes to it afterwards must tell again (a
    // resize or clear forgets it, so does locking a texture's bits).
    void SetKnownOpaque(bool on) { knownOpaque_ = on; }
    bool knownOpaque() const { return knownOpaque_; }

private:
    int w_ = 0, h_ = 0;
    bool knownOpaque_ = false;
    std::vector<uint32_t> px_;
    uint32_t* over_ = nullptr;  // the pixels drawn into when not its own
};

using BitmapPtr = std::shared_ptr<Bitmap>;

// How an image fills a destination rectangle.
enum class DrawMode : int {
    Stretch = 0,  // scaled to the rectangle
    Center = 1,   // natural size, centred, cut
    Cover = 2,    // the caller has fitted the rectangle; scaled, cut by the clip
    Tile = 3,
    NineGrid = 4, // corners kept, edges and centre stretched (margins given)
};

struct NineGrid {
    int l = 0, t = 0, r = 0, b = 0;
    bool Any() const { return l || t || r || b; }
};

class Canvas {
public:
    Canvas() = default;
    Canvas(int deviceW, int deviceH, float scale = 1.0f);
    // A canvas drawing into the given picture (one made with Bitmap::Over
    // draws into pixels kept elsewhere).
    explicit Canvas(Bitmap bitmap, float scale = 1.0f);

    Bitmap& bitmap() { return bmp_; }
    const Bitmap& bitmap() const { return bmp_; }
    int deviceWidth() const { return bmp_.width(); }
    int deviceHeight() const { return bmp_.height(); }
    // Logical size (device size / scale, rounded up).
    Size logicalSize() const;
    float scale() const { return scale_; }
    void SetScale(float s) { scale_ = s; }
    void Resize(int deviceW, int deviceH);

    // Logical origin added to every coordinate; returns the old one.
    Point SetOrigin(Point o);
    Point origin() const { return origin_; }
    // Clip in device pixels; SetClip intersects with the canvas.
    void SetClip(const Rect& deviceClip);
    // Intersects the clip with a logical rectangle; returns the old clip.
    Rect ClipTo(const Rect& logical);
    Rect clip() const { return clip_; }
    void ResetClip();

    Rect ToDevice(const Rect& logical) const;
    Point ToDevice(Point p) const;

    void Clear(Color c = 0);
    void FillRect(const Rect& r, Color c);
    // Anti-aliased rounded rectangle, optional border of width bw (logical).
    void FillRoundRect(const Rect& r, int radius, Color fill, Color border = 0, int bw = 0);
    void FillEllipse(const Rect& r, Color c);
    // Draws a premultiplied bitmap (all or part src) into dst with opacity 0-255.
    void DrawBitmap(const Rect& dst, const Bitmap& src, unsigned opacity = 255,
                    DrawMode mode = DrawMode::Stretch, const NineGrid* grid = nullptr,
                    const Rect* srcPart = nullptr);
    // Multiplies this canvas's alpha by a mask bitmap's alpha, the mask
    // stretched smoothly to dst.
    void ApplyMask(const Rect& dst, const Bitmap& mask);
    // Keeps only what lies inside the ellipse (a circle for a square)
    // inscribed in r: each pixel is scaled by the share of it that the
    // ellipse covers, so the edge is anti-aliased; the rest of the clip is
    // cleared. The ellipse touches all four sides of r, its last row and
    // column included.
    void ClipRound(const Rect& r);
    // Copies device pixels of another canvas (src rectangle in its device
    // pixels) into a logical rectangle of this one, blended with opacity.
    void BlendCanvas(const Rect& dst, const Canvas& src, const Rect& srcDevice, unsigned opacity);
    // BlendCanvas of the whole of src at full opacity, src's rows measured
    // (spans from MeasureRowSpans of its bitmap as it is now): the same pixels,
    // with only each row's span laid.
    void BlendMeasured(const Rect& dst, const Canvas& src, const RowSpans& spans);

private:
    Bitmap bmp_;
    float scale_ = 1.0f;
    Point origin_;
    Rect clip_;
};

// Draws src scaled into the device rectangle dst of out, cut by clip (device).
// Smooth scaling is bilinear, and an average of the covered source area when
// the picture shrinks to half its size or less; otherwise the nearest pixel.
void ScaleBlit(Bitmap& out, const Rect& dst, const Rect& clip, const Bitmap& src, const Rect& srcPart,
               unsigned opacity, bool smooth);

}  // namespace gfx
