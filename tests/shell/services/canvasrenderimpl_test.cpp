// Frame composition: the route paint redraws the video element and its
// overlays exactly as a full paint of the window would (sizes, rotation,
// overlays in the same z-order, opacity), on offscreen windows.
#include "shell/services/CanvasRenderImpl.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shell/services/CanvasRender.h"
#include "tests/shell/services/render_testing.h"

namespace {

using rendertest::MakeDib;
using rendertest::Solid;

class ShellSvcCompose : public rendertest::RenderTest {};

TEST_F(ShellSvcCompose, OverlaysSortInTheToolkitsPaintOrder) {
    ui::Window* w = NewWindow();
    ui::Element* bar = Box(w, "bar", 0, 0, 0, 300, 200);
    ui::Element* a = Box(bar, "a", 0, 0, 0, 10, 10, 0);
    ui::Element* b = Box(bar, "b", 0, 0, 0, 10, 10, 0);
    ui::Element* c = Box(bar, "c", 0, 0, 0, 10, 10, 2);
    ui::Element* d = Box(bar, "d", 0, 0, 0, 10, 10, 1);
    ui::Element* deep = Box(a, "deep", 0, 0, 0, 5, 5, 0);
    ui::Element* other = Box(w, "other", 0, 0, 0, 10, 10, 0);
    struct Case {
        std::vector<ui::Element*> in, want;
    } cases[] = {
        {{}, {}},
        {{b}, {b}},
        {{b, a}, {a, b}},                   // equal z-orders: lower child index first
        {{d, c}, {c, d}},                   // z-order 2 before 1
        {{a, c, b, d}, {c, d, a, b}},
        {{deep, b, a}, {a, deep, b}},       // a parent before its children
        {{other, deep}, {deep, other}},     // "bar" is painted before "other"
    };
    for (const Case& cs : cases) EXPECT_EQ(CAVCanvasRenderImpl::SortByPaintOrder(cs.in), cs.want);
    // The same order as the toolkit paints siblings.
    std::vector<ui::Element*> kids = ui::PaintOrder(bar);
    EXPECT_EQ(CAVCanvasRenderImpl::SortByPaintOrder({a, b, c, d}), kids);
}

TEST_F(ShellSvcCompose, ARoutePaintDrawsWhatAFullPaintDraws) {
    struct Overlay {
        gfx::Color colour;
        gfx::Rect at;
        int z = 0, opacity = 255;
        bool enabled = true;
    };
    struct Case {
        const char* what;
        gfx::Size frame;
        int rotation;
        std::vector<Overlay> overlays;
    } cases[] = {
        {"no overlay", {16, 12}, 0, {}},
        {"frame of another size", {40, 10}, 0, {}},
        {"turned frame", {16, 12}, 1, {}},
        {"opaque bar", {16, 12}, 0, {{0xFF3366CC, {20, 150, 300, 190}}}},
        {"half-transparent bar", {16, 12}, 2, {{0xFF3366CC, {20, 150, 300, 190}, 0, 128}}},
        {"two overlays, equal z-order, overlapping", {16, 12}, 0,
         {{0xFFCC0000, {30, 30, 130, 130}}, {0xFF00CC00, {80, 80, 180, 180}}}},
        {"two overlays, z-order 1 and 2", {16, 12}, 0,
         {{0xFFCC0000, {30, 30, 130, 130}, 1}, {0xFF00CC00, {80, 80, 180, 180}, 2}}},
        {"disabled overlay paints at half opacity", {16, 12}, 0, {{0xFF0000CC, {50, 50, 150, 150}, 0, 255, false}}},
        {"overlay of opacity 0", {16, 12}, 0, {{0xFF0000CC, {50, 50, 150, 150}, 0, 0}}},
    };
    const std::string art = std::string(CAMVALE_BUILD_DIR) + "/test_artifacts";
    std::filesystem::create_directories(art);
    for (const Case& c : cases) {
        ui::Window* w = NewWindow(320, 240);
        ui::Element* video = Box(w, "RemoteVideoFrame", 0xFF101010, 10, 10, 300, 200);
        // Overlays are siblings laid over the video, painted after it.
        ui::Element* layer = Box(w, "Layer", 0, 0, 0, 320, 240, -1);
        CAVCanvasRender r;
        ASSERT_EQ(r.Attach(1, video), S_OK);
        int i = 0;
        for (const Overlay& o : c.overlays) {
            ui::Element* e = Box(layer, ("o" + std::to_string(i++)).c_str(), o.colour, o.at.l, o.at.t, o.at.w(), o.at.h(), o.z);
            e->SetOpacity(o.opacity);
            e->Enable(o.enabled);
            r.AddElement(video, e, true);
        }
        w->PaintNow();
        // A new frame: the route paint alone puts it in the window.
        std::vector<uint32_t> px;
        for (int y = 0; y < c.frame.h; ++y)
            for (int x = 0; x < c.frame.w; ++x) px.push_back(0xFF000000u | (x * 15u << 16) | (y * 20u << 8) | 0x40u);
        std::vector<uint8_t> dib = MakeDib(c.frame.w, c.frame.h, px);
        ASSERT_EQ(r.PushDIB(1, dib.data(), dib.size(), c.rotation), S_OK);
        r.RoutePaintNow();
        EXPECT_EQ(r.RoutePaintCount(), 1u) << c.what;
        gfx::Bitmap routed = Area(w, video->rect());
        // The same frame by a full paint of the window.
        w->PaintNow();
        gfx::Bitmap full = Area(w, video->rect());
        ASSERT_EQ(routed.size(), full.size());
        int differing = 0;
        for (int y = 0; y < full.height(); ++y)
            for (int x = 0; x < full.width(); ++x) differing += routed.At(x, y) != full.At(x, y);
        EXPECT_EQ(differing, 0) << c.what;
        gfx::SavePng(routed, art + "/compose_" + std::to_string(&c - cases) + ".png");
    }
}

TEST_F(ShellSvcCompose, EqualZOrdersCoverEachOtherTheSameWayInBothPaths) {
    ui::Window* w = NewWindow(200, 200);
    ui::Element* video = Box(w, "v", 0xFF000000, 0, 0, 200, 200);
    ui::Element* layer = Box(w, "layer", 0, 0, 0, 200, 200, -1);
    ui::Element* first = Box(layer, "first", 0xFFFF0000, 20, 20, 100, 100);
    ui::Element* second = Box(layer, "second", 0xFF00FF00, 60, 60, 100, 100);
    CAVCanvasRender r;
    r.Attach(0, video);
    r.AddElement(video, second, true);
    r.AddElement(video, first, true);
    w->PaintNow();
    const uint32_t fullTop = Px(w, 90, 90);
    std::vector<uint8_t> dib = MakeDib(2, 2, Solid(2, 2, 0xFF0000FF));
    r.PushDIB(0, dib.data(), dib.size(), 0);
    r.RoutePaintNow();
    EXPECT_EQ(Px(w, 90, 90), fullTop);
    EXPECT_EQ(Px(w, 90, 90), 0xFF00FF00u);  // the higher child index covers the lower
    EXPECT_EQ(Px(w, 190, 190), 0xFF0000FFu);
}

// A frame redraws the video's rectangle in the window's own picture and
// nothing else: the pixels around it stay as the last paint left them, the
// ones under it take the frame with the overlay over it, and no scratch
// canvas of the window's size is made for it. A window whose picture does
// not have its size yet (scaled, not painted since) still gets the frame.
TEST_F(ShellSvcCompose, AFrameRedrawsOnlyTheVideosRectangleInPlace) {
    ui::Window* w = NewWindow(320, 240);
    ui::Element* video = Box(w, "RemoteVideoFrame", 0xFF101010, 40, 30, 200, 150);
    ui::Element* layer = Box(w, "Layer", 0, 0, 0, 320, 240, -1);
    ui::Element* bar = Box(layer, "Bar", 0x80FFFFFF, 20, 150, 280, 40);
    CAVCanvasRender r;
    ASSERT_EQ(r.Attach(1, video), S_OK);
    r.AddElement(video, bar, true);
    w->PaintNow();
    // Marks the last paint did not make, inside the video and around it.
    gfx::Bitmap& px = w->canvas().bitmap();
    const gfx::Point outside[] = {{39, 30}, {240, 100}, {100, 29}, {100, 180}, {25, 170}, {290, 185}};
    for (gfx::Point p : outside) px.row(p.y)[p.x] = 0xFF00FF00u;
    px.row(100)[100] = 0xFF00FF00u;
    std::vector<uint8_t> dib = MakeDib(4, 3, Solid(4, 3, 0xFF0000FFu));
    ASSERT_EQ(r.PushDIB(1, dib.data(), dib.size(), 0), S_OK);
    r.RoutePaintNow();
    EXPECT_EQ(r.RoutePaintCount(), 1u);
    for (gfx::Point p : outside) EXPECT_EQ(Px(w, p.x, p.y), 0xFF00FF00u) << p.x << "," << p.y;
    EXPECT_EQ(Px(w, 100, 100), 0xFF0000FFu);
    // The bar over the frame, inside the video only.
    EXPECT_EQ(Px(w, 100, 170), gfx::BlendPixel(0xFF0000FFu, gfx::Premul(0x80FFFFFF)));
    EXPECT_EQ(CAVCanvasRenderImpl::SharedCanvasSize(), (gfx::Size{0, 0}));
    // Scaled and not painted since: the frame goes through the scratch canvas.
    w->SetScale(2.0f);
    ASSERT_EQ(r.PushDIB(1, dib.data(), dib.size(), 0), S_OK);
    r.RoutePaintNow();
    EXPECT_EQ(r.RoutePaintCount(), 2u);
    EXPECT_EQ(CAVCanvasRenderImpl::SharedCanvasSize(), (gfx::Size{640, 480}));
}

TEST_F(ShellSvcCompose, WindowsOfTheirOwnAndLayeredWindowsAreOnlyAskedToRepaint) {
    ui::Window* w = NewWindow(200, 200);
    ui::Element* v = Box(w, "v", 0xFF000000, 0, 0, 100, 100);
    w->PaintNow();
    w->SetLayered(true);
    EXPECT_FALSE(w->dirty());
    EXPECT_FALSE(CAVCanvasRenderImpl::UpdateFrame(v, {}));
    EXPECT_TRUE(w->dirty());
    w->SetLayered(false);
    w->PaintNow();
    ui::Ref<ui::Window> child = ui::MakeRef<ui::Window>();
    EXPECT_FALSE(CAVCanvasRenderImpl::UpdateFrame(child.get(), {}));
    // Hidden, empty or windowless elements draw nothing.
    v->Hide();
    EXPECT_FALSE(CAVCanvasRenderImpl::UpdateFrame(v, {}));
    ui::Ref<ui::Element> loose = ui::MakeRef<ui::Element>();
    EXPECT_FALSE(CAVCanvasRenderImpl::UpdateFrame(loose.get(), {}));
    EXPECT_FALSE(CAVCanvasRenderImpl::UpdateFrame(nullptr, {}));
    EXPECT_FALSE(CAVCanvasRenderImpl::PaintElementTree(v, 0));
}

TEST_F(ShellSvcCompose, TheScratchCanvasOnlyGrows) {
    struct Case {
        int w, h;
        gfx::Size want;
    } cases[] = {{100, 50, {100, 50}}, {80, 40, {100, 50}}, {120, 30, {120, 50}}, {0, 500, {120, 50}},
                 {-1, -1, {120, 50}}, {60, 300, {120, 300}}};
    for (const Case& c : cases) {
        EXPECT_NE(CAVCanvasRenderImpl::GetSharedCanvas(c.w, c.h), 0u);
        EXPECT_EQ(CAVCanvasRenderImpl::SharedCanvasSize(), c.want) << c.w << "x" << c.h;
    }
    const gfx::CanvasHandle h = CAVCanvasRenderImpl::GetSharedCanvas(10, 10);
    EXPECT_EQ(CAVCanvasRenderImpl::GetSharedCanvas(120, 300), h);  // no new canvas for a steady size
}

// On a window of the screen (SDL's offscreen driver), a frame is drawn
// straight onto the window's surface: what it shows there is what a full
// paint of the window shows, and a later present from the window's picture
// (the window shown again) keeps the latest frame on the screen.
class ShellSvcComposeOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ui::InitOptions o;
        o.useSdl = true;
        o.scale = 1.0f;
        if (!ui::Init(o) || !ui::SdlActive()) {
            ui::Shutdown();
            GTEST_SKIP() << "no SDL video driver: " << SDL_GetError();
        }
    }
    void TearDown() override {
        if (win_) win_->Close();
        win_ = nullptr;
        CAVCanvasRenderImpl::FreeSharedCanvas();
        ui::Shutdown();
    }
    // The screen's picture of a rectangle of the window (no alpha there).
    gfx::Bitmap Screen(const gfx::Rect& r) {
        SDL_Surface* s = SDL_GetWindowSurface(static_cast<SDL_Window*>(win_->native()));
        gfx::Bitmap b(r.w(), r.h());
        if (!s) return b;
        SDL_LockSurface(s);
        for (int y = 0; y < r.h(); ++y)
            for (int x = 0; x < r.w(); ++x)
                b.row(y)[x] = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(s->pixels) +
                                                                (r.t + y) * s->pitch)[r.l + x] & 0xFFFFFFu;
        SDL_UnlockSurface(s);
        return b;
    }
    static int Differing(const gfx::Bitmap& a, const gfx::Bitmap& b) {
        int n = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) n += a.At(x, y) != b.At(x, y);
        return n;
    }
    ui::Ref<ui::Window> win_;
};

TEST_F(ShellSvcComposeOnScreen, AFrameGoesStraightToTheScreenAndStaysThere) {
    struct Case {
        const char* what;
        gfx::Color videoBg, bar;
        int barOpacity, rotation;
    } cases[] = {
        {"opaque bar", 0xFF101010, 0xFF3366CC, 255, 0},
        {"half-transparent bar, turned frame", 0xFF101010, 0xFF3366CC, 128, 1},
        // Nothing under a half-transparent frame: the screen lays it on white.
        {"half-transparent frame on nothing", 0, 0x80FFFFFF, 255, 0},
    };
    for (const Case& c : cases) {
        if (win_) win_->Close();
        win_ = ui::MakeRef<ui::Window>();
        win_->SetSize(320, 240);
        if (c.videoBg) win_->SetBackground(0xFFFFFFFF);
        ui::Element* video = win_->CreateChild("frame", "RemoteVideoFrame");
        video->SetPos(40, 30);
        video->SetSize(200, 150);
        if (c.videoBg) video->SetBackground(c.videoBg);
        ui::Element* bar = win_->CreateChild("frame", "Bar");
        bar->SetPos(20, 150);
        bar->SetSize(280, 40);
        bar->SetBackground(c.bar);
        bar->SetOpacity(c.barOpacity);
        CAVCanvasRender r;
        ASSERT_EQ(r.Attach(1, video), S_OK);
        r.AddElement(video, bar, true);
        win_->ShowWindow(true);
        win_->PaintNow();
        ASSERT_NE(win_->native(), nullptr);
        const gfx::Rect all{0, 0, 320, 240};
        const gfx::Bitmap before = Screen(all);
        const uint32_t pixel = c.videoBg ? 0xFF0000FFu : 0x80000080u;
        std::vector<uint8_t> dib = rendertest::MakeDib(4, 3, Solid(4, 3, pixel));
        ASSERT_EQ(r.PushDIB(1, dib.data(), dib.size(), c.rotation), S_OK);
        r.RoutePaintNow();
        ASSERT_EQ(r.RoutePaintCount(), 1u) << c.what;
        const gfx::Bitmap routed = Screen(all);
        EXPECT_GT(Differing(before, routed), 200 * 100) << c.what;
        // Shown again: the window's picture goes to the screen, with the frame.
        win_->ShowWindow(false);
        win_->ShowWindow(true);
        EXPECT_EQ(Differing(routed, Screen(all)), 0) << c.what;
        // A full paint draws the same.
        win_->PaintNow();
        EXPECT_EQ(Differing(routed, Screen(all)), 0) << c.what;
        r.Detach(video);
    }
}

}  // namespace
