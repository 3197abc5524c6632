#pragma once
// Helpers of the base library's tests: a private temporary folder, a manual
// clock installed for one test, and pumping the UI loop.
#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/winmsg.h"
#include "tests/support/platform.h"

namespace basetest {

using testsupport::ScopedManualClock;
using testsupport::TempDir;

// Runs the calling thread's messages until done() holds or the (real-time)
// deadline passes; returns done().
inline bool PumpUntil(const std::function<bool()>& done, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        os::WindowMessage m;
        while (os::PeekMessage(m)) os::DispatchMessage(m);
        if (!done()) os::RealSleep(1);
    }
    return true;
}

// Runs the messages for a while of real time (to show nothing more comes).
inline void PumpFor(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        os::WindowMessage m;
        while (os::PeekMessage(m)) os::DispatchMessage(m);
        os::RealSleep(1);
    }
}

}  // namespace basetest
