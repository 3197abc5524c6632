#pragma once
// One poll() loop that every server module of the loopback service hangs its
// descriptors on. Handlers run on the loop's thread.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace localsvc {

class SvcLoop {
public:
    using Handler = std::function<void(short revents)>;
    // Milliseconds of a monotonic clock.
    using Clock = std::function<uint64_t()>;

    SvcLoop();
    ~SvcLoop();
    SvcLoop(const SvcLoop&) = delete;
    SvcLoop& operator=(const SvcLoop&) = delete;

    // Loop thread only (or before Run).
    void Watch(int fd, short events, Handler handler);
    void SetEvents(int fd, short events);
    void Unwatch(int fd);

    // Runs until Quit; returns at once when already quitting.
    void Run();
    // One turn: waits up to maxWaitMs (less when a timer is due sooner) for
    // the descriptors, then runs the posted work, the handlers and the due timers.
    void RunOnce(int maxWaitMs);

    // Loop thread only (or before Run). Tests replace the clock.
    void SetClock(Clock clock) {
        m_clock = std::move(clock);
        m_manual.reset();
    }
    uint64_t NowMs() const { return m_clock(); }
    // A clock that stands still until Advance moves it, starting where the
    // present clock stands (loop thread only): every time-out of the service
    // (resends, idle sessions, held replies) then waits for the test.
    void UseManualClock();
    // Moves the manual clock on by ms and runs the timers then due before it
    // returns; false when the clock is not the manual one.
    bool Advance(uint64_t ms);
    bool ManualClock() const { return m_manual != nullptr; }
    // "clock manual", "clock advance MS", "clock now": the control lines of the clock.
    std::string Control(const std::vector<std::string>& args);
    // Runs fn once on the loop thread, ms from now.
    void After(uint32_t ms, std::function<void()> fn);
    // Callable from any thread.
    void Quit();
    // Runs fn on the loop thread at its next turn (any thread).
    void Post(std::function<void()> fn);

private:
    struct Entry {
        short events;
        Handler handler;
    };
    void DrainWake();
    void RunDueTimers();

    int m_wake[2] = {-1, -1};
    std::map<int, Entry> m_entries;
    std::atomic<bool> m_quit{false};
    std::mutex m_postLock;
    std::vector<std::function<void()>> m_posted;
    Clock m_clock;
    std::shared_ptr<uint64_t> m_manual;  // the manual clock's time, while it is in use
    std::multimap<uint64_t, std::function<void()>> m_timers;  // by due time
};

// A listening TCP socket on 127.0.0.1 (port 0 picks one); -1 on failure.
int ListenTcp(uint16_t port, uint16_t& bound);
// A UDP socket bound to 127.0.0.1; -1 on failure.
int BindUdp(uint16_t port, uint16_t& bound);
void SetNonBlocking(int fd);

}  // namespace localsvc
