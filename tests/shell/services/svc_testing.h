#pragma once
// Helpers of the shell-service tests: the UI thread's loop run until a
// condition holds (bounded in real time), and a manual clock moved in steps
// with the UI-thread timers that fall due run after each step.
#include <chrono>
#include <functional>

#include "platform/baselib/zrtimer.h"
#include "platform/os/clock.h"
#include "platform/os/winmsg.h"

namespace svctest {

// Runs posted messages of the calling thread.
inline void Pump() {
    os::WindowMessage m;
    while (os::PeekMessage(m)) os::DispatchMessage(m);
}

// Runs the loop until cond holds; false when it did not within a generous
// real-time bound.
inline bool RunUntil(const std::function<bool()>& cond, int boundMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        Pump();
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        os::RealSleep(1);
    }
}

// A registered timer delivers through the loop once the timers' worker has
// seen the clock move: this waits until no timer is due any more.
class TimerProbe : public IZRTimerCallback {
public:
    HRESULT QueryInterface(const zr::IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT OnTimer(uint32_t) override {
        fired = true;
        return S_OK;
    }
    bool fired = false;
};

// Moves the clock by ms and runs every timer that fell due: a probe set to
// the same moment (set last, so it runs after the others due then) marks
// the end.
inline bool Advance(os::ManualClock& clock, uint32_t ms) {
    clock.Advance(ms);
    static TimerProbe probe;
    probe.fired = false;
    ZRTimer::SetTimeout(0, &probe, 0xFFFF);
    return RunUntil([] { return probe.fired; });
}

// Moves the clock second by second.
inline bool AdvanceSeconds(os::ManualClock& clock, int seconds) {
    for (int i = 0; i < seconds; ++i)
        if (!Advance(clock, 1000)) return false;
    return true;
}

}  // namespace svctest
