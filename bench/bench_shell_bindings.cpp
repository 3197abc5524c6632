// Cost of one sink call (two performance records and the name build) and of
// one element event through the listener helper (face, sink, map lookups).
#include <benchmark/benchmark.h>

#include "platform/ui/window.h"
#include "shell/bindings/HVSinks.h"
#include "shell/bindings/UtilMsgEvt.h"

namespace {

// The handlers just count and return 0, so the timings are nearly all dispatch.
struct Owner {
    int n = 0;
    HRESULT OnTimer(uint32_t) {
        ++n;
        return 0;
    }
    HRESULT OnClick(ui::Data*) {
        ++n;
        return 0;
    }
};

void BM_SinkCall(benchmark::State& state) {
    Owner o;
    CComSinkPtr<CZRTimerCallback<Owner>> sink(&o);
    // Calls go through the interface pointer p, which is borrowed from sink; the handler is set
    // before the first of them.
    sink->m_pfnOnTimer = &Owner::OnTimer;
    IZRTimerCallback* p = sink.Get();
    for (auto _ : state) benchmark::DoNotOptimize(p->OnTimer(1));
}
BENCHMARK(BM_SinkCall);

void BM_EventThroughHelper(benchmark::State& state) {
    Owner o;
    ui::Ref<ui::Window> win(new ui::Window());
    std::vector<zr::ComPtr<IHVElement>> faces;
    CHVEventListenerHelper<Owner> h(&o);
    // Registers 64 buttons, B0 to B63, so that an event is looked up among many listeners, not
    // one.
    for (int i = 0; i < 64; ++i) {
        std::string name = std::to_string(i);
        name.insert(name.begin(), 'B');
        ui::Element* b = win->CreateChild("button", name);
        faces.push_back(Util::HV::FaceOf(b));
        h.AddEventListener(faces.back().Get(), ui::EVT_CLICK, &Owner::OnClick);
    }
    ui::Element* target = win->ChildAt(40);
    for (auto _ : state) target->FireEvent(ui::EVT_CLICK);
    // Undone in reverse: listeners go while their faces and elements still exist, then the face
    // references, then the window.
    h.RemoveAll();
    faces.clear();
    win->Destroy();
}
BENCHMARK(BM_EventThroughHelper);

}  // namespace
