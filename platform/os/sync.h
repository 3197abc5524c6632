#pragma once
// Critical sections and events in place of the Windows objects of the same name.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace os {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Recursive for the thread that holds it, like a Windows critical section.
class CriticalSection {
public:
    void Enter() { m_.lock(); }
    void Leave() { m_.unlock(); }
    bool TryEnter() { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

// Manual- or auto-reset event. Waits are in real time: they wait for another
// thread's signal, never for a time-out of the engine's clock.
class Event {
public:
    explicit Event(bool manual_reset = true, bool initially_set = false)
        : manual_(manual_reset), set_(initially_set) {}
    void Set();
    void Reset();
    // True when signalled within ms (kInfinite waits for ever).
    bool Wait(uint32_t ms = kInfinite);
    bool IsSet();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool manual_;
    bool set_;
};

}  // namespace os
