#include "platform/os/clock.h"

#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace os {

uint32_t SystemClock::TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms);
}

// Both from the one clock, so that a second begins at the same moment for
// either.
int64_t SystemClock::Time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
}

int64_t SystemClock::TimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SystemClock::Sleep(uint32_t ms) { RealSleep(ms); }

namespace {

struct Watchers {
    std::mutex mu;
    struct Entry {
        uint64_t id;
        ClockWatcher fn;
        void* context;
    };
    std::vector<Entry> list;
    uint64_t next = 0;
};

Watchers& TheWatchers() {
    // Never destroyed: loops may still be told while the process exits.
    static Watchers* w = new Watchers;
    return *w;
}

void ClockMoved() {
    Watchers& w = TheWatchers();
    std::lock_guard<std::mutex> g(w.mu);
    for (const Watchers::Entry& e : w.list) e.fn(e.context);
}

}  // namespace

void ManualClock::Advance(uint32_t ms) {
    tick_.fetch_add(ms);
    uint32_t sub = subsecond_.fetch_add(ms) + ms;
    if (sub >= 1000) {
        subsecond_.fetch_sub(sub - sub % 1000);
        time_.fetch_add(sub / 1000);
    }
    ClockMoved();
}

void ManualClock::SetTick(uint32_t tick) {
    tick_.store(tick);
    ClockMoved();
}

void ManualClock::SetTime(int64_t t) {
    time_.store(t);
    ClockMoved();
}

uint64_t WatchClock(ClockWatcher watcher, void* context) {
    if (!watcher) return 0;
    Watchers& w = TheWatchers();
    std::lock_guard<std::mutex> g(w.mu);
    w.list.push_back({++w.next, watcher, context});
    return w.next;
}

void UnwatchClock(uint64_t id) {
    Watchers& w = TheWatchers();
    std::lock_guard<std::mutex> g(w.mu);
    for (auto it = w.list.begin(); it != w.list.end(); ++it) {
        if (it->id == id) {
            w.list.erase(it);
            return;
        }
    }
}

int RealWaitMs(uint32_t ms) {
    if (ms == kNoDeadline || GetClock().IsManual()) return -1;
    return ms > uint32_t(INT32_MAX) ? INT32_MAX : int(ms);
}

namespace {
// Built in static storage and never destroyed: detached threads may still
// read the clock while the process exits (and a library unloaded with
// dlclose leaves no allocation behind).
alignas(SystemClock) unsigned char g_systemStorage[sizeof(SystemClock)];
Clock& SystemInstance() {
    static Clock* c = new (g_systemStorage) SystemClock;
    return *c;
}
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& GetClock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : SystemInstance();
}

void SetClock(Clock* clock) {
    g_clock.store(clock, std::memory_order_release);
    ClockMoved();
}

void RealSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace os
