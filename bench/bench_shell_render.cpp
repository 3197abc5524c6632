// The video renderer's per-frame work for a 480 x 360 call: one frame copied
// into the stream's texture (as the media thread does, upright and turned a
// quarter), and one route paint that redraws the video element with its
// control bar into the window, as the 10 ms timer does. The sum of both per
// frame at 30 frames a second is the renderer's share of a core (the
// first benchmark measures both, the second the route paint alone).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/ui/app.h"
#include "platform/ui/window.h"
#include "shell/services/CanvasRender.h"
#include "shell/services/CanvasRenderImpl.h"

namespace {

std::vector<uint8_t> Dib(int w, int h) {
    std::vector<uint8_t> d(54 + static_cast<size_t>(w) * h * 4, 0x40);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
    put32(10, 54);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(-h));
    put32(34, static_cast<uint32_t>(w * h * 4));
    return d;
}

struct Scene {
    Scene() {
        ui::InitOptions o;
        o.useSdl = false;
        o.scale = 1.0f;
        ui::Init(o);
        wnd = ui::MakeRef<ui::Window>();
        wnd->SetSize(980, 620);
        video = wnd->CreateChild("frame", "RemoteVideoFrame");
        video->SetSize(960, 540);
        video->SetPos(10, 10);
        video->SetBackground(0xFF1F2329);
        ui::Element* bar = wnd->CreateChild("frame", "VideoControlBar");
        bar->SetSize(900, 54);
        bar->SetPos(40, 480);
        bar->SetBackground(0xCC1F2329);
        bar->SetOpacity(230);
        render.Attach(1, video);
        render.AddElement(video, bar, true);
        wnd->PaintNow();
    }
    ~Scene() {
        render.Detach(video);
        wnd->Close();
        CAVCanvasRenderImpl::FreeSharedCanvas();
        ui::Shutdown();
    }
    ui::Ref<ui::Window> wnd;
    ui::Element* video = nullptr;
    CAVCanvasRender render;
};

void BM_FramePushAndRoutePaint(benchmark::State& state) {
    Scene s;
    const std::vector<uint8_t> dib = Dib(480, 360);
    const int rotation = static_cast<int>(state.range(0));
    for (auto _ : state) {
        s.render.PushDIB(1, dib.data(), dib.size(), rotation);
        s.render.RoutePaintNow();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramePushAndRoutePaint)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RoutePaint(benchmark::State& state) {
    Scene s;
    const std::vector<uint8_t> dib = Dib(480, 360);
    for (auto _ : state) {
        state.PauseTiming();
        s.render.PushDIB(1, dib.data(), dib.size(), 0);
        state.ResumeTiming();
        s.render.RoutePaintNow();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutePaint)->Unit(benchmark::kMicrosecond);

}  // namespace
