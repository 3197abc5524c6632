#pragma once
// The one source of tick counts and calendar time for every timer and time-out.
// Tests install a ManualClock and move time by hand instead of sleeping.
#include <atomic>
#include <cstdint>

namespace os {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, wrapping at 2^32 like GetTickCount.
    virtual uint32_t TickCount() = 0;
    // Seconds since 1970-01-01 UTC.
    virtual int64_t Time() = 0;
    // Milliseconds since 1970-01-01 UTC, read at once with its whole seconds
    // (Time()): tells how far into its second the calendar time is.
    virtual int64_t TimeMs() { return Time() * 1000; }
    // Blocks the calling thread for ms milliseconds of this clock's time.
    // A manual clock returns at once: its time only moves when a test moves it.
    virtual void Sleep(uint32_t ms) = 0;
    virtual bool IsManual() const { return false; }
};

class SystemClock final : public Clock {
public:
    uint32_t TickCount() override;
    int64_t Time() override;
    int64_t TimeMs() override;
    void Sleep(uint32_t ms) override;
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(uint32_t tick = 0, int64_t time = 1700000000) : tick_(tick), time_(time) {}
    uint32_t TickCount() override { return tick_.load(); }
    int64_t Time() override { return time_.load(); }
    int64_t TimeMs() override { return time_.load() * 1000 + subsecond_.load(); }
    void Sleep(uint32_t) override {}
    bool IsManual() const override { return true; }

    // Moves ticks forward (wrapping) and calendar time by whole elapsed seconds.
    void Advance(uint32_t ms);
    void SetTick(uint32_t tick);
    void SetTime(int64_t t);

private:
    std::atomic<uint32_t> tick_;
    std::atomic<int64_t> time_;
    std::atomic<uint32_t> subsecond_{0};
};

// The clock in force; the system clock unless a test installed another.
Clock& GetClock();
// Installs clock (null restores the system clock). The caller keeps ownership.
void SetClock(Clock* clock);

inline uint32_t GetTickCount() { return GetClock().TickCount(); }
inline int64_t GetTime() { return GetClock().Time(); }
inline int64_t GetTimeMs() { return GetClock().TimeMs(); }

// Sleeps in real time whatever clock is installed (for polling loops, never for time-outs).
void RealSleep(uint32_t ms);

// How long a real-time wait may last that ends when ms of the clock in force
// have passed: ms itself (capped at INT32_MAX), or no bound (-1) for
// kNoDeadline and for a manual clock, whose time moves only when it is moved
// (and moving it calls the clock watchers). A loop that sleeps until a time of
// the clock waits this long, and a watcher wakes it.
constexpr uint32_t kNoDeadline = UINT32_MAX;
int RealWaitMs(uint32_t ms);

// Called, from the thread that did it, each time the time of the clock in
// force moved other than by its own passing: a manual clock moved or set,
// another clock installed. The watcher only wakes its loop (it must not take
// locks held around a clock move, nor watch or unwatch). Returns an id for
// UnwatchClock.
using ClockWatcher = void (*)(void* context);
uint64_t WatchClock(ClockWatcher watcher, void* context);
void UnwatchClock(uint64_t id);

}  // namespace os
