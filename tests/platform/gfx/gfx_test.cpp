#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/gfx/canvas.h"
#include "platform/gfx/handles.h"
#include "platform/gfx/image.h"
#include "platform/gfx/text.h"

namespace {

using namespace gfx;

const std::string kSkin = CAMVALE_SKIN_DIR;

TEST(Blend, SourceOverTable) {
    struct Case {
        uint32_t dst, src;
        unsigned opacity;
        uint32_t want;
    } cases[] = {
        {0xFF000000, 0xFFFFFFFF, 255, 0xFFFFFFFF},  // opaque source replaces
        {0xFF0000FF, 0x00000000, 255, 0xFF0000FF},  // transparent source keeps
        {0xFF000000, 0xFFFFFFFF, 0, 0xFF000000},    // opacity 0 draws nothing
        {0xFF000000, 0x80808080, 255, 0xFF808080},  // premultiplied half white over black
        {0x00000000, 0x80800000, 255, 0x80800000},  // over transparent keeps the source
    };
    for (auto& c : cases) {
        uint32_t got = BlendPixel(c.dst, c.src, c.opacity);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR(static_cast<int>((got >> (ch * 8)) & 0xFF), static_cast<int>((c.want >> (ch * 8)) & 0xFF), 1)
                << std::hex << c.dst << " " << c.src;
    }
}

// Whole rows blended at once give each pixel exactly what BlendPixel gives it,
// at every opacity, over every kind of pixel (premultiplied or not, clear,
// opaque), and for rows whose length is no multiple of four.
TEST(Blend, RowsBlendAsPixelByPixel) {
    std::mt19937 rng(11);
    const uint32_t kinds[] = {0x00000000u, 0xFF000000u, 0xFFFFFFFFu, 0x00FFFFFFu, 0x80808080u, 0xE6E6E6E6u, 0x01010101u};
    auto pixel = [&](bool premultiplied) {
        const uint32_t r = rng();
        if (r % 5 == 0) return kinds[(r >> 8) % std::size(kinds)];
        if (!premultiplied) return static_cast<uint32_t>(rng());
        const uint32_t a = r >> 24;
        uint32_t p = a << 24;
        for (int s = 0; s < 24; s += 8) p |= (a ? rng() % (a + 1) : 0) << s;
        return p;
    };
    for (unsigned opacity : {255u, 254u, 230u, 128u, 127u, 1u, 0u}) {
        for (int n : {1, 3, 4, 7, 64, 301}) {
            for (bool premultiplied : {true, false}) {
                std::vector<uint32_t> dst(static_cast<size_t>(n)), src(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) {
                    dst[i] = pixel(true);
                    src[i] = pixel(premultiplied);
                }
                std::vector<uint32_t> want = dst;
                for (int i = 0; i < n; ++i)
                    if (src[i]) want[i] = BlendPixel(want[i], src[i], opacity);
                BlendRow(dst.data(), src.data(), n, opacity);
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(dst[i], want[i]) << "opacity " << opacity << " length " << n << " at " << i << std::hex
                                               << " src " << src[i];
            }
        }
    }
    // A fill of one colour blends the same way.
    for (uint32_t colour : {0x80FF0000u, 0xE6FFFFFFu, 0x10203040u, 0xFE00FF00u}) {
        Canvas c(37, 5);
        std::vector<uint32_t> before(37 * 5);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 37; ++x) c.bitmap().row(y)[x] = before[y * 37 + x] = pixel(true);
        c.FillRect({0, 0, 37, 5}, colour);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 37; ++x)
                ASSERT_EQ(c.bitmap().At(x, y), BlendPixel(before[y * 37 + x], Premul(colour))) << std::hex << colour;
    }
}

// Rows copied with their opacity looked at, from any address: the copy is
// exact and the answer the same as RowOpaque's.
TEST(Blend, CopiedRowsTellWhetherTheyWereOpaque) {
    for (int n : {0, 1, 5, 16, 33, 640}) {
        for (int hole = -1; hole < n; hole += std::max(1, n / 4)) {
            std::vector<uint32_t> src(static_cast<size_t>(n), 0xFF102030u), dst(static_cast<size_t>(n), 0);
            if (hole >= 0) src[hole] = 0xFE102030u;
            bool opaque = false;
            CopyRowOpaque(dst.data(), src.data(), n, opaque);
            EXPECT_EQ(dst, src);
            EXPECT_EQ(opaque, hole < 0) << n << " " << hole;
            EXPECT_EQ(RowOpaque(src.data(), n), hole < 0) << n << " " << hole;
            // From pixels that follow a header of 54 bytes (not on a 4-byte boundary).
            std::vector<uint8_t> bytes(54 + 4 * static_cast<size_t>(n));
            if (n) std::memcpy(bytes.data() + 54, src.data(), 4 * static_cast<size_t>(n));
            std::vector<uint32_t> again(static_cast<size_t>(n), 0);
            CopyRowOpaque(again.data(), bytes.data() + 54, n, opaque);
            EXPECT_EQ(again, src);
            EXPECT_EQ(opaque, hole < 0) << n << " " << hole;
        }
    }
}

// A layer laid by its measured rows gives the pixels the plain lay gives, over
// a table of pictures (empty, opaque, translucent, a colour with no alpha, a
// sparse label), scales, clips and a layer too small to be measured.
TEST(Blend, AMeasuredLayerLaysTheSamePixels) {
    struct Case {
        const char* name;
        int w, h;  // the layer's device size
        float scale;
        Rect clip;  // device clip of the target; empty: none
    };
    const Case cases[] = {
        {"whole", 120, 60, 1.0f, {}},      {"clipped", 120, 60, 1.0f, {30, 10, 95, 41}},
        {"scale 2", 120, 60, 2.0f, {}},    {"scale 2 clipped", 120, 60, 2.0f, {7, 3, 101, 50}},
        {"small", 40, 30, 1.0f, {5, 5, 30, 20}},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        for (int kind = 0; kind < 5; ++kind) {
            Canvas layer(c.w, c.h, c.scale);
            Bitmap& lb = layer.bitmap();
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    uint32_t v = 0;
                    switch (kind) {
                    case 1: v = 0xFF204060u; break;                                  // opaque
                    case 2: v = (x + y) % 3 ? 0x80402010u : 0; break;                 // translucent
                    case 3: v = x % 7 == 0 ? 0x00102030u : 0xFF000000u | rng(); break;  // colour, no alpha
                    case 4: v = (y > 10 && y < 20 && x > 30 && x < 50 + y) ? (x % 2 ? 0xFFFFFFFFu : 0x60606060u) : 0; break;
                    default: break;                                                 // empty
                    }
                    lb.row(y)[x] = v;
                }
            const RowSpans spans = MeasureRowSpans(lb);
            auto target = [&] {
                Canvas t(160, 100, c.scale);
                for (int y = 0; y < 100; ++y)
                    for (int x = 0; x < 160; ++x) t.bitmap().row(y)[x] = 0xFF000000u | (x * 1531u + y * 977u);
                if (!c.clip.Empty()) t.SetClip(c.clip);
                return t;
            };
            const Rect at = Rect::XYWH(9, 7, static_cast<int>(c.w / c.scale), static_cast<int>(c.h / c.scale));
            Canvas plain = target(), measured = target();
            plain.BlendCanvas(at, layer, {0, 0, c.w, c.h}, 255);
            measured.BlendMeasured(at, layer, spans);
            int differ = 0;
            for (int y = 0; y < 100; ++y)
                for (int x = 0; x < 160; ++x) differ += plain.bitmap().At(x, y) != measured.bitmap().At(x, y);
            EXPECT_EQ(differ, 0) << c.name << " kind " << kind;
        }
    }
}

TEST(Canvas, FillHonoursScaleOriginAndClip) {
    Canvas c(40, 40, 2.0f);  // 20 x 20 logical
    c.FillRect({0, 0, 5, 5}, 0xFFFF0000);
    EXPECT_EQ(c.bitmap().At(9, 9), 0xFFFF0000u);
    EXPECT_EQ(c.bitmap().At(10, 10), 0u);
    c.SetOrigin({10, 0});
    c.ClipTo({0, 0, 2, 20});
    c.FillRect({0, 0, 10, 10}, 0xFF00FF00);
    EXPECT_EQ(c.bitmap().At(21, 1), 0xFF00FF00u);   // (0 + 10) x 2 onwards
    EXPECT_EQ(c.bitmap().At(25, 1), 0u);            // cut by the clip at logical x 2
}

// A canvas over pixels kept elsewhere (a screen surface) draws into them and
// nowhere else; a copy of its picture owns a copy, and a resize gives it
// pixels of its own, leaving the borrowed ones as they were.
TEST(Canvas, APictureOverBorrowedPixelsDrawsIntoThem) {
    std::vector<uint32_t> pixels(8 * 4 + 1, 0xFF000000u);  // one more: nothing is written past 8 x 4
    Canvas c(Bitmap::Over(pixels.data(), 8, 4));
    ASSERT_EQ(c.deviceWidth(), 8);
    c.SetClip({2, 1, 6, 3});
    c.FillRect({0, 0, 8, 4}, 0xFF3366CC);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(pixels[static_cast<size_t>(y) * 8 + x], x >= 2 && x < 6 && y >= 1 && y < 3 ? 0xFF3366CCu : 0xFF000000u)
                << x << "," << y;
    EXPECT_EQ(pixels.back(), 0xFF000000u);
    Bitmap copy = c.bitmap();
    ASSERT_NE(copy.data(), pixels.data());
    EXPECT_EQ(copy.At(3, 2), 0xFF3366CCu);
    copy.Clear(0);
    EXPECT_EQ(pixels[2 * 8 + 3], 0xFF3366CCu);
    c.Resize(8, 4);
    ASSERT_NE(c.bitmap().data(), pixels.data());
    c.Clear(0xFFFFFFFF);
    EXPECT_EQ(pixels[2 * 8 + 3], 0xFF3366CCu);
    EXPECT_TRUE(Bitmap::Over(nullptr, 8, 4).empty());
}

TEST(Canvas, GrayKeepsAlphaAndEqualizesChannels) {
    Bitmap b(2, 1);
    b.data()[0] = 0xFFFF0000;
    b.data()[1] = 0x80002000;
    b.Gray();
    for (int i = 0; i < 2; ++i) {
        uint32_t p = b.data()[i];
        EXPECT_EQ((p >> 16) & 0xFF, (p >> 8) & 0xFF);
        EXPECT_EQ((p >> 8) & 0xFF, p & 0xFF);
    }
    EXPECT_EQ(b.data()[1] >> 24, 0x80u);
}

// A picture shrunk to less than half its size shows the average of what each
// pixel covers: a one-pixel checkerboard turns an even gray, at any ratio.
TEST(Canvas, ShrunkPicturesAverageTheAreaEachPixelCovers) {
    Bitmap board(100, 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) board.row(y)[x] = (x + y) % 2 ? 0xFFFFFFFF : 0xFF000000;
    for (int side : {40, 33, 20}) {
        SCOPED_TRACE(side);
        Canvas c(side, side);
        c.DrawBitmap({0, 0, side, side}, board);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const uint32_t p = c.bitmap().At(x, y);
                ASSERT_EQ(p >> 24, 0xFFu) << x << "," << y;
                ASSERT_NEAR(static_cast<int>(p & 0xFF), 128, 20) << x << "," << y;
            }
    }
}

// What ClipRound leaves of an opaque canvas: in each pixel the share of it
// inside the ellipse of the rectangle (counted on a 16 x 16 grid), nothing
// outside the rectangle, the edge touching all four sides.
// A nearest-pixel scale (how video is drawn) takes for each pixel the source
// pixel its place maps to, whatever the ratio, the clip, the opacity or where
// in the picture the part lies (one at its right and bottom edges reads
// nothing past them).
TEST(Canvas, NearestScalingTakesThePixelEachPlaceMapsTo) {
    struct Case {
        const char* name;
        int sw, sh;
        Rect part, dst, clip;
        unsigned opacity;
        bool translucent;
    };
    const Case cases[] = {
        {"a camera picture into the preview", 480, 360, {0, 0, 480, 360}, {0, 0, 640, 480}, {0, 0, 640, 480}, 255, false},
        {"clipped on every side", 480, 360, {0, 0, 480, 360}, {5, 3, 645, 483}, {11, 7, 600, 470}, 255, false},
        {"a part at the right and bottom edges", 50, 40, {21, 13, 50, 40}, {0, 0, 97, 61}, {0, 0, 97, 61}, 255, false},
        {"a slight reduction", 64, 48, {0, 0, 64, 48}, {0, 0, 57, 41}, {0, 0, 57, 41}, 255, false},
        {"a strong reduction", 96, 64, {0, 0, 96, 64}, {0, 0, 13, 9}, {0, 0, 13, 9}, 255, false},
        {"translucent pixels", 40, 30, {0, 0, 40, 30}, {0, 0, 90, 70}, {0, 0, 90, 70}, 255, true},
        {"drawn at half opacity", 40, 30, {0, 0, 40, 30}, {0, 0, 90, 70}, {0, 0, 90, 70}, 128, false},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bitmap src(c.sw, c.sh);
        for (int y = 0; y < c.sh; ++y)
            for (int x = 0; x < c.sw; ++x) {
                uint32_t p = rng() | 0xFF000000u;
                // Premultiplied: no channel above its alpha.
                if (c.translucent && (x + y) % 3 == 0)
                    p = 100u << 24 | (rng() % 101) << 16 | (rng() % 101) << 8 | (rng() % 101);
                src.row(y)[x] = p;
            }
        const int ow = c.dst.r + 8, oh = c.dst.b + 4;
        Bitmap out(ow, oh, 0xFF102030u);
        const Bitmap before = out;
        ScaleBlit(out, c.dst, c.clip, src, c.part, c.opacity, false);
        const int64_t sx = (int64_t(c.part.w()) << 16) / c.dst.w(), sy = (int64_t(c.part.h()) << 16) / c.dst.h();
        int bad = 0;
        for (int y = 0; y < oh && bad < 5; ++y)
            for (int x = 0; x < ow && bad < 5; ++x) {
                uint32_t want = before.At(x, y);
                if (c.clip.Intersect(c.dst).Contains(x, y)) {
                    const int px = std::min(c.part.l + int(((x - c.dst.l) * sx + sx / 2) >> 16), c.part.r - 1);
                    const int py = std::min(c.part.t + int(((y - c.dst.t) * sy + sy / 2) >> 16), c.part.b - 1);
                    const uint32_t p = src.At(px, py);
                    want = c.opacity == 255 && (p >> 24) == 255 ? p : BlendPixel(want, p, c.opacity);
                }
                if (out.At(x, y) != want) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << out.At(x, y) << " want " << want;
                    ++bad;
                }
            }
    }
}

TEST(Canvas, ClipRoundKeepsTheCoveredShareOfEachPixel) {
    struct Case {
        int w, h;
        float scale;
        Rect r;  // logical
    } const cases[] = {
        {40, 40, 1.0f, {0, 0, 40, 40}},
        {41, 41, 1.0f, {0, 0, 41, 41}},
        {60, 30, 1.0f, {0, 0, 60, 30}},
        {30, 30, 1.5f, {0, 0, 20, 20}},
        {50, 50, 1.0f, {5, 10, 45, 50}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.w << "x" << k.h << " at " << k.scale);
        Canvas c(k.w, k.h, k.scale);
        c.Clear(0xFF2F80ED);
        c.ClipRound(k.r);
        const Rect d = c.ToDevice(k.r);
        const double cx = (d.l + d.r) / 2.0, cy = (d.t + d.b) / 2.0, rx = d.w() / 2.0, ry = d.h() / 2.0;
        int wrong = 0;
        for (int y = 0; y < k.h; ++y)
            for (int x = 0; x < k.w; ++x) {
                int in = 0;
                for (int j = 0; j < 16; ++j)
                    for (int i = 0; i < 16; ++i) {
                        const double px = (x + (i + 0.5) / 16 - cx) / rx, py = (y + (j + 0.5) / 16 - cy) / ry;
                        in += px * px + py * py <= 1.0;
                    }
                const int a = static_cast<int>(c.bitmap().At(x, y) >> 24);
                wrong += std::abs(a - in * 255 / 256) > 40 || (in == 0 && a != 0);
            }
        EXPECT_EQ(wrong, 0);
        const int mx = (d.l + d.r) / 2, my = (d.t + d.b) / 2;
        for (auto [x, y] : {std::pair{mx, d.t}, std::pair{mx, d.b - 1}, std::pair{d.l, my}, std::pair{d.r - 1, my}})
            EXPECT_GE(c.bitmap().At(x, y) >> 24, 200u) << x << "," << y;
    }
}

TEST(Image, PngRoundTripKeepsPixels) {
    Bitmap b(3, 2);
    uint32_t px[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x00000000, 0x80FFFFFF, 0xFF123456};
    b = Bitmap::FromStraight(3, 2, px);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodePng(b, bytes));
    Bitmap back;
    ASSERT_TRUE(DecodePng(bytes.data(), bytes.size(), back));
    ASSERT_EQ(back.size(), b.size());
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(static_cast<int>(back.data()[i] >> 24), static_cast<int>(b.data()[i] >> 24), 1);
    EXPECT_EQ(back.data()[5], 0xFF123456u);
}

TEST(Image, SkinFormatsDecode) {
    struct Case {
        const char* file;
        size_t frames;
        int w, h;
        bool grid;
    } cases[] = {
        {"/images/LoginingPanel/Logining.gif", 12, 48, 48, false},
        {"/images/MainPanel/contact_highlight.hvt", 1, 24, 24, true},
        {"/images/fsv_head_white.hvt", 1, 100, 100, false},
        {"/images/Head/1_100.png", 1, 100, 100, false},
        {"/images/Ico/16/ylocam.ico", 1, 16, 16, false},
    };
    for (auto& c : cases) {
        Image img;
        ASSERT_TRUE(LoadImageFile(kSkin + c.file, img)) << c.file;
        EXPECT_EQ(img.frames.size(), c.frames) << c.file;
        EXPECT_EQ(img.width(), c.w) << c.file;
        EXPECT_EQ(img.height(), c.h) << c.file;
        EXPECT_EQ(img.grid.Any(), c.grid) << c.file;
    }
    Image gif;
    ASSERT_TRUE(LoadImageFile(kSkin + "/images/LoginingPanel/Logining.gif", gif));
    EXPECT_EQ(gif.delaysMs[0], 80);
    // Frames differ: the spinner turns.
    EXPECT_NE(std::memcmp(gif.frames[0].data(), gif.frames[1].data(), 48 * 48 * 4), 0);
}

TEST(Image, BrokenInputIsRefusedWithoutReadingPastIt) {
    std::vector<uint8_t> gif, hvt;
    ASSERT_TRUE(ReadFileBytes(kSkin + "/images/LoginingPanel/Logining.gif", gif));
    ASSERT_TRUE(ReadFileBytes(kSkin + "/images/MainPanel/contact_highlight.hvt", hvt));
    // Every prefix of a valid file decodes or fails; none crashes (ASan checks reads).
    for (size_t n : {size_t{0}, size_t{5}, size_t{13}, size_t{40}, size_t{800}, gif.size() - 1}) {
        Image img;
        std::vector<uint8_t> cut(gif.begin(), gif.begin() + static_cast<long>(n));
        DecodeImage(cut.data(), cut.size(), img);
    }
    // A .hvt whose length field runs past the data is refused.
    std::vector<uint8_t> bad = hvt;
    bad[12] = 0xFF;
    bad[13] = 0xFF;
    Image img;
    EXPECT_FALSE(DecodeImage(bad.data(), bad.size(), img));
    // A GIF that claims a huge canvas is refused.
    std::vector<uint8_t> big = gif;
    big[6] = big[7] = 0xFF;
    EXPECT_FALSE(DecodeImage(big.data(), big.size(), img));
}

// A GIF frame may claim up to 65535 x 65535 pixels whatever its canvas: such
// a frame is refused before its decode is sized by it (it asked for 4 GiB).
TEST(Image, GifFramesLargerThanAPictureAreRefused) {
    // 5 x 9 canvas, two colours, then an interlaced frame of 65531 x 65526.
    const std::vector<uint8_t> fuzzed = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x05, 0x00, 0x09, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x21, 0xf9, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45, 0x54, 0x53,
        0x43, 0x41, 0x50, 0x45, 0x33, 0x2e, 0x30, 0x03, 0x01, 0x02, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
        0xfb, 0xff, 0xf6, 0xff, 0x40, 0x02, 0x05, 0x84, 0x8f, 0xa9, 0xcb, 0x5d, 0x00, 0x21, 0xf9, 0x04, 0x08,
        0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x86, 0xb7, 0xc6, 0x40, 0xbc,
        0x01, 0x00, 0xff, 0x00, 0x00, 0x00, 0x02, 0x05, 0x84, 0x8f, 0xa9, 0xcb, 0x5d, 0x00, 0x3b};
    // Two 5 x 9 frames; the second one's size is set to 65535 x 65535 below.
    std::vector<uint8_t> second = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x05, 0x00, 0x09, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x21, 0xf9, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45, 0x54, 0x53,
        0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x02, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
        0x05, 0x00, 0x09, 0x00, 0x40, 0x02, 0x05, 0x84, 0x8f, 0xa9, 0xcb, 0x5d, 0x00, 0x21, 0xf9, 0x04, 0x08,
        0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x09, 0x00, 0xc0, 0x00, 0x00, 0xff,
        0x00, 0x00, 0x00, 0x02, 0x05, 0x84, 0x8f, 0xa9, 0xcb, 0x5d, 0x00, 0x3b};
    Image two;
    ASSERT_TRUE(DecodeGif(second.data(), second.size(), two));
    ASSERT_EQ(two.frames.size(), 2u);
    second[0x4D] = second[0x4E] = second[0x4F] = second[0x50] = 0xFF;
    struct Case {
        const char* name;
        const std::vector<uint8_t>& bytes;
        bool decodes;
        size_t frames;
    } cases[] = {
        {"first frame too large", fuzzed, false, 0},
        {"second frame too large: the first stays", second, true, 1},
    };
    for (const Case& c : cases) {
        Image img;
        EXPECT_EQ(DecodeImage(c.bytes.data(), c.bytes.size(), img), c.decodes) << c.name;
        EXPECT_EQ(img.frames.size(), c.frames) << c.name;
    }
}

TEST(Image, MutatedFilesNeverCrashTheDecoders) {
    // Head pictures and validate-code pictures come from servers: the decoders
    // must survive any bytes. A fixed seed keeps the run the same every time.
    std::mt19937 rng(20261216);
    for (const char* file : {"/images/LoginingPanel/Logining.gif", "/images/Head/2_100.gif", "/images/MainPanel/tab_dot.png",
                             "/images/fsv_head_white.hvt", "/images/Ico/32/ylocam.ico"}) {
        std::vector<uint8_t> orig;
        ASSERT_TRUE(ReadFileBytes(kSkin + file, orig)) << file;
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> m = orig;
            int flips = 1 + static_cast<int>(rng() % 8);
            for (int k = 0; k < flips; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
            if (rng() % 4 == 0) m.resize(rng() % m.size());
            Image img;
            if (DecodeImage(m.data(), m.size(), img)) {
                ASSERT_FALSE(img.frames.empty());
                EXPECT_LE(img.width(), kMaxImageSide);
                EXPECT_EQ(img.frames.size(), img.delaysMs.size());
            }
        }
    }
}

TEST(Text, ChineseFallsBackToACjkFace) {
    FontSpec f;
    f.size = 14;
    std::string latin = FaceFileFor(f, U'A'), cjk = FaceFileFor(f, U'中');
    ASSERT_FALSE(cjk.empty());
    EXPECT_NE(cjk.find("wqy"), std::string::npos) << cjk;
    EXPECT_FALSE(latin.empty());
    EXPECT_GT(TextWidth(f, u"你好"), TextWidth(f, u"i"));
}

TEST(Text, WrapBreaksAtSpacesAndBetweenCjkCharacters) {
    FontSpec f;
    f.size = 13;
    int w = TextWidth(f, u"hello");
    auto lines = WrapText(f, u"hello hello hello", w + 4);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].start, 0u);
    EXPECT_EQ(lines[1].start, 6u);
    auto cjk = WrapText(f, u"一二三四五六七八九十", TextWidth(f, u"一二三") + 1);
    EXPECT_GE(cjk.size(), 3u);
    EXPECT_EQ(WrapText(f, u"a\nb\n", 0).size(), 3u);
}

// A light, a regular and a bold weight are drawn in faces of their own, as
// fontconfig has them (the sans-serif family here has a light face); the
// weights between fall to the nearest of the three.
TEST(Text, LightRegularAndBoldWeightsDrawInTheirOwnFaces) {
    struct Case {
        int weight;
        const char* face;  // in the face file's name, or null for the regular face
    };
    const Case cases[] = {{300, "Light"}, {400, nullptr}, {500, nullptr}, {700, "Bold"}};
    FontSpec regular;
    regular.size = 13;
    const std::string regularFile = FaceFileFor(regular, U'A');
    ASSERT_FALSE(regularFile.empty());
    auto ink = [](const FontSpec& f) {
        Canvas c(200, 30, 1.0f);
        c.Clear(0xFFFFFFFF);
        DrawText(c, f, u"Account 10001", 2, 2, 0xFF000000);
        long sum = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 200; ++x) sum += 255 - (c.bitmap().At(x, y) & 0xFF);
        return sum;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weight);
        FontSpec f = regular;
        f.weight = c.weight;
        const std::string file = FaceFileFor(f, U'A');
        if (c.face)
            EXPECT_NE(file.find(c.face), std::string::npos) << file;
        else
            EXPECT_EQ(file, regularFile);
    }
    FontSpec light = regular, bold = regular;
    light.weight = 300;
    bold.weight = 700;
    EXPECT_LT(ink(light), ink(regular));
    EXPECT_LT(ink(regular), ink(bold));
}

TEST(Text, DrawsInkInsideTheLine) {
    Canvas c(120, 30, 1.0f);
    c.Clear(0xFFFFFFFF);
    FontSpec f;
    f.size = 16;
    DrawText(c, f, u"Hi 中文", 2, 2, 0xFF000000);
    int dark = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 120; ++x)
            if ((c.bitmap().At(x, y) & 0xFF) < 128) ++dark;
    EXPECT_GT(dark, 40);
}

TEST(Handles, TextureLifeAndDraw) {
    size_t before = LiveTextureCount();
    TextureHandle t = CreateTexture(4, 2);
    ASSERT_NE(t, 0u);
    TextureLockInfo info;
    ASSERT_TRUE(LockTextureBits(t, &info, 0));
    EXPECT_EQ(info.pitch, 16);
    for (int i = 0; i < 8; ++i) info.bits[i] = 0xFF00FF00;
    UnlockTextureBits(t, 0);
    CanvasHandle c = CreateCanvas(8, 4);
    ASSERT_TRUE(DrawTexture(c, {0, 0, 8, 4}, t, 2));
    EXPECT_EQ(GetCanvas(c)->bitmap().At(7, 3), 0xFF00FF00u);
    TextureHandle copy = CanvasToTexture(c);
    Size s;
    ASSERT_TRUE(GetTextureSize(copy, &s));
    EXPECT_EQ(s, (Size{8, 4}));
    ASSERT_TRUE(GrayTexture(copy));
    DeleteTexture(copy);
    DeleteTexture(t);
    DeleteCanvas(c);
    EXPECT_EQ(LiveTextureCount(), before);
    EXPECT_FALSE(LockTextureBits(t, &info, 0));  // a deleted handle finds nothing
    EXPECT_EQ(GetCanvas(c), nullptr);
}

// A texture told it is opaque is drawn without a look at its pixels; once its
// bits are locked again it has to be told again, so a translucent pixel
// written then is blended, not copied.
TEST(Handles, AnOpaqueMarkLastsUntilTheBitsAreLockedAgain) {
    TextureHandle t = CreateTexture(64, 48);
    ASSERT_NE(t, 0u);
    CanvasHandle c = CreateCanvas(128, 96);
    auto fill = [&](uint32_t corner) {
        TextureLockInfo info;
        ASSERT_TRUE(LockTextureBits(t, &info, 0));
        for (int i = 0; i < 64 * 48; ++i) info.bits[i] = 0xFF204060u;
        info.bits[0] = corner;
        UnlockTextureBits(t, 0);
    };
    for (int mode : {0, 2}) {  // stretched (nearest, twice the size) and covering
        fill(0xFF204060u);
        ASSERT_TRUE(SetTextureKnownOpaque(t, true));
        GetCanvas(c)->bitmap().Clear(0xFFFFFFFFu);
        ASSERT_TRUE(DrawTexture(c, {0, 0, 128, 96}, t, mode));
        EXPECT_EQ(GetCanvas(c)->bitmap().At(0, 0), 0xFF204060u) << mode;
        EXPECT_EQ(GetCanvas(c)->bitmap().At(127, 95), 0xFF204060u) << mode;
        fill(0x00000000u);  // a transparent corner, the mark not given again
        GetCanvas(c)->bitmap().Clear(0xFFFFFFFFu);
        ASSERT_TRUE(DrawTexture(c, {0, 0, 128, 96}, t, mode));
        EXPECT_EQ(GetCanvas(c)->bitmap().At(0, 0), 0xFFFFFFFFu) << mode;  // the white under it shows
        EXPECT_EQ(GetCanvas(c)->bitmap().At(127, 95), 0xFF204060u) << mode;
    }
    DeleteTexture(t);
    DeleteCanvas(c);
}

}  // namespace
