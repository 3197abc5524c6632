/*
 * Builds bitmap file images in memory and runs the UI layer without SDL, so that drawing can be
 * judged by reading pixels back. A test takes a window from NewWindow, fills it with coloured
 * elements through Box, and compares canvas pixels using Px or Area. The fixture keeps a reference
 * to the windows it made until TearDown.
 */
#pragma once
// Offscreen windows with video elements for the renderer tests, and frame
// images as the media engine hands them over.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gfx/image.h"
#include "platform/os/clock.h"
#include "platform/ui/app.h"
#include "platform/ui/window.h"
#include "shell/services/CanvasRenderImpl.h"

namespace rendertest {

// A DIB image: file header, info header, 32-bit pixels (top-down rows when
// topDown, else bottom-up), rows given top row first.
inline std::vector<uint8_t> MakeDib(int w, int h, const std::vector<uint32_t>& topFirst, bool topDown = true) {
    // topFirst must hold at least w * h pixels. A row of 4-byte pixels needs no padding, so a 2 by
    // 3 image takes 54 + 24 = 78 bytes.
    std::vector<uint8_t> d(54 + static_cast<size_t>(w) * h * 4, 0);
    // Copied with memcpy because offsets such as 2 and 10 are not aligned for a uint32_t.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
    d[0] = 'B';
    d[1] = 'M';
    put32(2, static_cast<uint32_t>(d.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    // A negative height is how a DIB says that its first stored row is the top one.
    put32(22, static_cast<uint32_t>(topDown ? -h : h));
    put32(34, static_cast<uint32_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        // Bottom-up with h = 3, the top row (y = 0) is stored as row 2.
        const int row = topDown ? y : h - 1 - y;
        std::memcpy(&d[54 + static_cast<size_t>(row) * w * 4], &topFirst[static_cast<size_t>(y) * w],
                    static_cast<size_t>(w) * 4);
    }
    return d;
}

inline std::vector<uint32_t> Solid(int w, int h, uint32_t c) { return std::vector<uint32_t>(static_cast<size_t>(w) * h, c); }

class RenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        os::SetClock(nullptr);
        ui::InitOptions o;
        o.useSdl = false;
        o.scale = 1.0f;
        ASSERT_TRUE(ui::Init(o));
    }
    void TearDown() override {
        // Windows and the shared canvas go first, while the UI layer is still up; Shutdown has to
        // stay last.
        for (auto& w : windows_) w->Close();
        windows_.clear();
        CAVCanvasRenderImpl::FreeSharedCanvas();
        ui::Shutdown();
    }
    // The pointer returned is borrowed: windows_ owns the reference, so it stays good until
    // TearDown.
    ui::Window* NewWindow(int w = 320, int h = 240) {
        ui::Ref<ui::Window> win = ui::MakeRef<ui::Window>();
        win->SetSize(w, h);
        win->SetBackground(0xFFFFFFFF);
        win->RequestLayout();
        windows_.push_back(win);
        return win.get();
    }
    static ui::Element* Box(ui::Element* parent, const char* name, gfx::Color c, int x, int y, int w, int h, int z = 0) {
        ui::Element* e = parent->CreateChild("frame", name);
        e->SetPos(x, y);
        e->SetSize(w, h);
        // Colour 0 leaves the element without a background of its own.
        if (c) e->SetBackground(c);
        e->SetZOrder(z);
        return e;
    }
    static uint32_t Px(ui::Window* w, int x, int y) { return w->canvas().bitmap().At(x, y); }
    // Returns a copy, so a snapshot stays as it was when the window is painted again. Pixel (0, 0)
    // of the result is (r.l, r.t) of the window.
    static gfx::Bitmap Area(ui::Window* w, const gfx::Rect& r) {
        gfx::Bitmap b(r.w(), r.h());
        for (int y = 0; y < r.h(); ++y)
            for (int x = 0; x < r.w(); ++x) b.row(y)[x] = w->canvas().bitmap().At(r.l + x, r.t + y);
        return b;
    }
    std::vector<ui::Ref<ui::Window>> windows_;
};

}  // namespace rendertest
