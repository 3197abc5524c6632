#include "platform/os/clock.h"

#include <ctime>
#include <thread>

namespace os {

uint32_t SystemClock::TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms);
}

int64_t SystemClock::Time() { return int64_t(::time(nullptr)); }

void SystemClock::Sleep(uint32_t ms) { RealSleep(ms); }

void ManualClock::Advance(uint32_t ms) {
    tick_.fetch_add(ms);
    uint32_t sub = subsecond_.fetch_add(ms) + ms;
    if (sub >= 1000) {
        subsecond_.fetch_sub(sub - sub % 1000);
        time_.fetch_add(sub / 1000);
    }
}

namespace {
SystemClock g_system;
std::atomic<Clock*> g_clock{&g_system};
}  // namespace

Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }

void SetClock(Clock* clock) { g_clock.store(clock ? clock : &g_system, std::memory_order_release); }

void RealSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace os
