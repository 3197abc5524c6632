// The video renderer: the cover size, the size proposals, frames turned and
// flipped into textures, refused and clamped frame data, binding keys to
// elements, painting into offscreen windows, and asynchronous paints that
// outlive their renderer.
#include "shell/services/CanvasRender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/os/winmsg.h"
#include "tests/shell/services/render_testing.h"
#include "tests/shell/services/svc_testing.h"

namespace {

using rendertest::MakeDib;
using rendertest::Solid;

class ShellSvcRender : public rendertest::RenderTest {
protected:
    // The pixels of the key's current texture, top row first.
    std::vector<uint32_t> Texture(CAVCanvasRender& r, uint64_t key, gfx::Size* size = nullptr) {
        std::vector<uint32_t> out;
        gfx::WithTextureBitmap(r.CurrentTexture(key), [&](const gfx::Bitmap& b) {
            if (size) *size = b.size();
            out.assign(b.data(), b.data() + static_cast<size_t>(b.width()) * b.height());
        });
        return out;
    }
};

TEST(ShellSvcRenderCover, CoverSizeKeepsTheAspectAndNeverDividesByZero) {
    struct Case {
        gfx::Size area, frame, want;
    } cases[] = {
        {{640, 480}, {320, 240}, {640, 480}},   // same aspect
        {{640, 480}, {16, 9}, {854, 480}},      // wider frame: width grown, even
        {{640, 480}, {9, 16}, {640, 1138}},     // taller frame: height grown, even
        {{100, 100}, {3, 1}, {300, 100}},
        {{101, 100}, {1, 1}, {101, 102}},       // the grown side rounded up to even
        {{0, 0}, {320, 240}, {0, 0}},           // not painted yet
        {{640, 480}, {0, 240}, {640, 480}},     // zero frame sides: the area itself
        {{640, 480}, {320, 0}, {640, 480}},
        {{640, 480}, {-320, 240}, {640, 480}},
        {{-5, 10}, {320, 240}, {-5, 10}},
    };
    for (const Case& c : cases) {
        gfx::Size got = CAVCanvasRender::CoverSize(c.area, c.frame);
        EXPECT_EQ(got, c.want) << c.area.w << "x" << c.area.h << " for " << c.frame.w << "x" << c.frame.h;
    }
}

TEST_F(ShellSvcRender, BeforePushAsksForNoMoreThanTheElementNeeds) {
    struct Case {
        const char* what;
        gfx::Size painted;  // 0x0: never painted
        velmo::VelmoFrameSize proposal, want;
    } cases[] = {
        {"not painted yet: the proposal stands", {0, 0}, {480, 360}, {480, 360}},
        {"a small element: shrink", {160, 120}, {480, 360}, {160, 120}},
        {"grow up to 640 wide", {640, 480}, {320, 240}, {640, 480}},
        {"no growth past 640 wide", {1280, 960}, {320, 240}, {320, 240}},
        {"cover of another aspect", {200, 100}, {480, 360}, {200, 150}},
    };
    for (const Case& c : cases) {
        CAVCanvasRender r;
        ui::Window* w = NewWindow(1400, 1000);
        ui::Element* v = Box(w, "LocalVideoFrame", 0xFF000000, 0, 0, c.painted.w ? c.painted.w : 10,
                             c.painted.h ? c.painted.h : 10);
        ASSERT_EQ(r.Attach(0, v), S_OK);
        if (c.painted.w) w->PaintNow();
        velmo::VelmoFrameSize s = c.proposal;
        EXPECT_EQ(r.BeforePush(0, &s), S_OK) << c.what;
        EXPECT_EQ(s.width, c.want.width) << c.what;
        EXPECT_EQ(s.height, c.want.height) << c.what;
        EXPECT_EQ(r.RequestedSize(0), (gfx::Size{c.proposal.width, c.proposal.height})) << c.what;
    }
    CAVCanvasRender r;
    velmo::VelmoFrameSize s{320, 240};
    EXPECT_EQ(r.BeforePush(7, &s), E_FAIL);
    EXPECT_EQ(r.BeforePush(7, nullptr), E_INVALIDARG);
}

TEST_F(ShellSvcRender, FramesLandInTheTextureTurnedAndTopRowFirst) {
    // A 3 x 2 frame: a b c / d e f.
    const std::vector<uint32_t> px = {0xFF0000A1, 0xFF0000B2, 0xFF0000C3, 0xFF0000D4, 0xFF0000E5, 0xFF0000F6};
    const uint32_t a = px[0], b = px[1], c = px[2], d = px[3], e = px[4], f = px[5];
    struct Case {
        int rotation;
        bool topDown;
        gfx::Size size;
        std::vector<uint32_t> want;
    } cases[] = {
        {0, true, {3, 2}, {a, b, c, d, e, f}},
        {0, false, {3, 2}, {a, b, c, d, e, f}},  // bottom-up rows (positive height)
        {1, true, {2, 3}, {d, a, e, b, f, c}},   // a quarter turn clockwise
        {1, false, {2, 3}, {d, a, e, b, f, c}},
        {2, true, {3, 2}, {f, e, d, c, b, a}},
        {2, false, {3, 2}, {f, e, d, c, b, a}},
        {3, true, {2, 3}, {c, f, b, e, a, d}},
        {3, false, {2, 3}, {c, f, b, e, a, d}},
        {5, true, {2, 3}, {d, a, e, b, f, c}},   // rotations taken modulo 4
        {-1, true, {2, 3}, {c, f, b, e, a, d}},
    };
    CAVCanvasRender r;
    ui::Window* w = NewWindow();
    ASSERT_EQ(r.Attach(1, Box(w, "RemoteVideoFrame", 0, 0, 0, 100, 100)), S_OK);
    for (const Case& cs : cases) {
        std::vector<uint8_t> dib = MakeDib(3, 2, px, cs.topDown);
        ASSERT_EQ(r.PushDIB(1, dib.data(), dib.size(), cs.rotation), S_OK);
        gfx::Size size;
        std::vector<uint32_t> got = Texture(r, 1, &size);
        EXPECT_EQ(size, cs.size) << cs.rotation << (cs.topDown ? " top-down" : " bottom-up");
        EXPECT_EQ(got, cs.want) << cs.rotation << (cs.topDown ? " top-down" : " bottom-up");
    }
    // One texture per distinct size: 3 x 2 and 2 x 3.
    EXPECT_EQ(r.TextureCount(1), 2u);
}

TEST_F(ShellSvcRender, FrameDataThatDoesNotFitIsRefusedOrClamped) {
    CAVCanvasRender r;
    ui::Window* w = NewWindow();
    ASSERT_EQ(r.Attach(0, Box(w, "v", 0, 0, 0, 100, 100)), S_OK);
    auto put32 = [](std::vector<uint8_t>& d, size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
    const std::vector<uint8_t> good = MakeDib(4, 4, Solid(4, 4, 0xFF112233));
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        HRESULT want;
    } cases[] = {
        {"a whole frame", [](std::vector<uint8_t>&) {}, S_OK},
        {"stated image size larger than the frame: clamped", [&](auto& d) { put32(d, 34, 1u << 30); }, S_OK},
        {"stated image size 0: the pixels there", [&](auto& d) { put32(d, 34, 0); }, S_OK},
        {"image cut short", [](auto& d) { d.resize(d.size() - 4); }, E_INVALIDARG},
        {"stated image size smaller than the frame", [&](auto& d) { put32(d, 34, 60); }, E_INVALIDARG},
        {"pixels said to start past the end", [&](auto& d) { put32(d, 10, 1u << 20); }, E_INVALIDARG},
        {"pixels said to start inside the header", [&](auto& d) { put32(d, 10, 20); }, E_INVALIDARG},
        {"zero width", [&](auto& d) { put32(d, 18, 0); }, E_INVALIDARG},
        {"negative width", [&](auto& d) { put32(d, 18, static_cast<uint32_t>(-4)); }, E_INVALIDARG},
        {"zero height", [&](auto& d) { put32(d, 22, 0); }, E_INVALIDARG},
        {"a side past 8192", [&](auto& d) { put32(d, 18, 100000); }, E_INVALIDARG},
        {"header only", [](auto& d) { d.resize(30); }, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d = good;
        c.change(d);
        EXPECT_EQ(r.PushDIB(0, d.data(), d.size(), 0), c.want) << c.what;
    }
    EXPECT_EQ(r.PushDIB(9, good.data(), good.size(), 0), E_FAIL);  // no stream
    EXPECT_EQ(r.PushFrame(0, nullptr, 0), E_INVALIDARG);
    velmo::VelmoFrameRecord rec{good.data(), 0, 0};
    EXPECT_EQ(r.PushFrame(0, &rec, good.size()), S_OK);
}

TEST_F(ShellSvcRender, KeysAndElementsBindOneToOne) {
    CAVCanvasRender r;
    ui::Window* w = NewWindow();
    ui::Element* a = Box(w, "a", 0, 0, 0, 50, 50);
    ui::Element* b = Box(w, "b", 0, 60, 0, 50, 50);
    ASSERT_EQ(r.Attach(0, a), S_OK);
    ASSERT_EQ(r.Attach(0, a), S_OK);  // again: nothing changes
    EXPECT_EQ(r.ElementOf(0), a);
    EXPECT_EQ(ZRTimer::TimerCount(), 0u);  // binding sets no timer
    // A new key for the element unbinds its old key.
    ASSERT_EQ(r.Attach(1, a), S_OK);
    EXPECT_EQ(r.ElementOf(0), nullptr);
    EXPECT_EQ(r.ElementOf(1), a);
    // A new element for a key replaces the old one, which loses its key.
    ASSERT_EQ(r.Attach(1, b), S_OK);
    EXPECT_EQ(r.ElementOf(1), b);
    EXPECT_FALSE(a->GetData()->Has(CAVCanvasRender::kKeyName));
    EXPECT_EQ(r.Detach(a), S_FALSE);
    // Detaching keeps the stream and its textures for the next attach.
    std::vector<uint8_t> dib = MakeDib(2, 2, Solid(2, 2, 0xFF00FF00));
    ASSERT_EQ(r.PushDIB(1, dib.data(), dib.size(), 0), S_OK);
    EXPECT_EQ(r.Detach(b), S_OK);
    EXPECT_TRUE(r.HasStream(1));
    EXPECT_EQ(r.TextureCount(1), 1u);
    EXPECT_EQ(r.PushDIB(1, dib.data(), dib.size(), 0), S_OK);  // counted, nothing to draw
    EXPECT_EQ(r.DetachKey(5), S_FALSE);
    EXPECT_EQ(r.Attach(1, nullptr), E_INVALIDARG);
    // Overlays: one record per canvas element, an overlay held once.
    ui::Element* o = Box(w, "o", 0, 0, 0, 10, 10);
    r.AddElement(a, o, true);
    r.AddElement(a, o, true);
    EXPECT_EQ(r.OverlayCount(a), 1u);
    EXPECT_TRUE(o->overlay());
    r.RemoveElement(a, o);
    EXPECT_EQ(r.OverlayCount(a), 0u);
    EXPECT_EQ(r.RemoveElement(a, o), S_OK);
}

TEST_F(ShellSvcRender, APaintDrawsTheLatestFrameToCoverTheElement) {
    struct Case {
        const char* what;
        gfx::Size frame;
        int rotation;
        // Probes inside the element (window coordinates) and the colour there.
        std::vector<std::pair<gfx::Point, uint32_t>> probes;
        uint32_t left = 0xFFFF0000, right = 0xFF0000FF;  // the frame's halves
    } cases[] = {
        // Left half red, right half blue: the element 160 x 120 at (40, 30).
        {"same aspect", {4, 3}, 0, {{{60, 90}, 0xFFFF0000}, {{180, 90}, 0xFF0000FF}}},
        {"wider frame is cut at the sides", {8, 3}, 0, {{{45, 90}, 0xFFFF0000}, {{195, 90}, 0xFF0000FF}}},
        // Turned a quarter: left half red becomes the top half.
        {"turned", {4, 4}, 1, {{{120, 40}, 0xFFFF0000}, {{120, 140}, 0xFF0000FF}}},
        // A frame that is not all opaque lies over the element's own grey;
        // half of it is enough.
        {"half-transparent frame",
         {4, 3},
         0,
         {{{60, 90}, gfx::BlendPixel(0xFF202020, 0x80800000)}, {{180, 90}, 0xFF0000FF}},
         0x80800000},
        {"turned, half-transparent",
         {4, 4},
         1,
         {{{120, 40}, 0xFFFF0000}, {{120, 140}, gfx::BlendPixel(0xFF202020, 0x40000040)}},
         0xFFFF0000,
         0x40000040},
    };
    for (const Case& c : cases) {
        CAVCanvasRender r;
        ui::Window* w = NewWindow();
        ui::Element* v = Box(w, "RemoteVideoFrame", 0xFF202020, 40, 30, 160, 120);
        ASSERT_EQ(r.Attach(1, v), S_OK);
        std::vector<uint32_t> px;
        for (int y = 0; y < c.frame.h; ++y)
            for (int x = 0; x < c.frame.w; ++x) px.push_back(x < c.frame.w / 2 ? c.left : c.right);
        std::vector<uint8_t> dib = MakeDib(c.frame.w, c.frame.h, px);
        ASSERT_EQ(r.PushDIB(1, dib.data(), dib.size(), c.rotation), S_OK);
        EXPECT_EQ(r.PendingCount(1), 1);
        w->PaintNow();
        EXPECT_EQ(r.PendingCount(1), 0) << c.what;
        EXPECT_EQ(r.PaintedSize(1), (gfx::Size{160, 120})) << c.what;
        for (auto& [p, colour] : c.probes) EXPECT_EQ(Px(w, p.x, p.y), colour) << c.what << " at " << p.x << "," << p.y;
        // Outside the element the window's own white stays.
        EXPECT_EQ(Px(w, 20, 20), 0xFFFFFFFFu) << c.what;
        EXPECT_EQ(Px(w, 210, 90), 0xFFFFFFFFu) << c.what;
        const std::string art = std::string(CAMVALE_BUILD_DIR) + "/test_artifacts";
        std::filesystem::create_directories(art);
        gfx::SavePng(w->canvas().bitmap(), art + "/render_paint_" + std::to_string(&c - cases) + ".png");
    }
}

TEST_F(ShellSvcRender, FramesPilingUpAreShownByTheOnePaintTheFirstAskedFor) {
    CAVCanvasRender r;
    ui::Window* w = NewWindow();
    ASSERT_EQ(r.Attach(1, Box(w, "v", 0xFF000000, 0, 0, 100, 100)), S_OK);
    w->PaintNow();
    std::vector<uint8_t> dib = MakeDib(2, 2, Solid(2, 2, 0xFF00FF00));
    r.PushDIB(1, dib.data(), dib.size(), 0);
    EXPECT_EQ(r.AsyncRequestCount(), 1u);
    r.PushDIB(1, dib.data(), dib.size(), 0);
    r.PushDIB(1, dib.data(), dib.size(), 0);
    EXPECT_EQ(r.AsyncRequestCount(), 1u);
    EXPECT_EQ(r.PendingCount(1), 3);
    // One route paint shows them all.
    ASSERT_TRUE(svctest::RunUntil([&] { return r.PendingCount(1) == 0; }));
    EXPECT_EQ(r.RoutePaintCount(), 1u);
    EXPECT_EQ(Px(w, 50, 50), 0xFF00FF00u);
    // The next frame asks again.
    r.PushDIB(1, dib.data(), dib.size(), 0);
    EXPECT_EQ(r.AsyncRequestCount(), 2u);
    ASSERT_TRUE(svctest::RunUntil([&] { return r.RoutePaintCount() >= 2; }));
    EXPECT_EQ(r.RoutePaintCount(), 2u);
}

// Bound to its elements and with no frame coming, the renderer sets no timer
// and paints nothing however long it waits; each frame then is one paint.
TEST_F(ShellSvcRender, WithNoFrameNothingRunsAndEachFrameIsOnePaint) {
    os::ManualClock clock{1000, 1700000000};
    os::SetClock(&clock);
    CAVCanvasRender r;
    ui::Window* w = NewWindow();
    ASSERT_EQ(r.Attach(0, Box(w, "local", 0xFF000000, 0, 0, 100, 100)), S_OK);
    ASSERT_EQ(r.Attach(1, Box(w, "remote", 0xFF000000, 100, 0, 100, 100)), S_OK);
    w->PaintNow();
    EXPECT_EQ(ZRTimer::TimerCount(), 0u);
    ASSERT_TRUE(svctest::AdvanceSeconds(clock, 3));
    EXPECT_EQ(r.RoutePaintRuns(), 0u);
    EXPECT_EQ(r.RoutePaintCount(), 0u);
    std::vector<uint8_t> dib = MakeDib(2, 2, Solid(2, 2, 0xFF00FF00));
    for (int frame = 1; frame <= 3; ++frame) {
        ASSERT_EQ(r.PushDIB(0, dib.data(), dib.size(), 0), S_OK);
        ASSERT_TRUE(svctest::RunUntil([&] { return r.RoutePaintRuns() >= uint32_t(frame); }));
        ASSERT_TRUE(svctest::Advance(clock, 1000));
        EXPECT_EQ(r.RoutePaintRuns(), uint32_t(frame));
        EXPECT_EQ(r.RoutePaintCount(), uint32_t(frame));
    }
    EXPECT_EQ(Px(w, 50, 50), 0xFF00FF00u);
    EXPECT_EQ(Px(w, 150, 50), 0xFF000000u);
    os::SetClock(nullptr);
}

TEST_F(ShellSvcRender, AsynchronousPaintsQueuedForAGoneRendererDoNothing) {
    ui::Window* w = NewWindow();
    ui::Element* v = Box(w, "v", 0, 0, 0, 100, 100);
    uint32_t id = 0;
    {
        CAVCanvasRender r;
        id = r.id();
        ASSERT_EQ(r.Attach(1, v), S_OK);
        std::vector<uint8_t> dib = MakeDib(2, 2, Solid(2, 2, 0xFF00FF00));
        for (int i = 0; i < 5; ++i) r.PushDIB(1, dib.data(), dib.size(), 0);
        EXPECT_EQ(r.AsyncRequestCount(), 1u);
    }
    // The queued paints run now and find no renderer (ASan catches any use).
    svctest::Pump();
    ui::Pump();
    CAVCanvasRender::AsyncRoutePaint(reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    EXPECT_FALSE(v->GetData()->Has(CAVCanvasRender::kKeyName));
    EXPECT_EQ(ZRTimer::TimerCount(), 0u);
}

TEST_F(ShellSvcRender, FramesFromAnotherThreadWhileTheUiThreadPaints) {
    CAVCanvasRender r;
    ui::Window* w = NewWindow();
    ASSERT_EQ(r.Attach(1, Box(w, "v", 0, 10, 10, 120, 90)), S_OK);
    std::atomic<bool> done{false};
    std::thread media([&] {
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> dib = MakeDib(8, 6, Solid(8, 6, 0xFF000000u | static_cast<uint32_t>(i)));
            velmo::VelmoFrameSize s{8, 6};
            r.BeforePush(1, &s);
            r.PushDIB(1, dib.data(), dib.size(), i % 4);
        }
        done = true;
    });
    ASSERT_TRUE(svctest::RunUntil([&] {
        w->PaintNow();
        return done.load();
    }));
    media.join();
    ASSERT_TRUE(svctest::RunUntil([&] { return r.PendingCount(1) == 0; }));
}

}  // namespace
