#pragma once
// One poll() loop that every server module of the loopback service hangs its
// descriptors on. Handlers run on the loop's thread.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace localsvc {

class SvcLoop {
public:
    using Handler = std::function<void(short revents)>;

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

    int m_wake[2] = {-1, -1};
    std::map<int, Entry> m_entries;
    std::atomic<bool> m_quit{false};
    std::mutex m_postLock;
    std::vector<std::function<void()>> m_posted;
};

// A listening TCP socket on 127.0.0.1 (port 0 picks one); -1 on failure.
int ListenTcp(uint16_t port, uint16_t& bound);
// A UDP socket bound to 127.0.0.1; -1 on failure.
int BindUdp(uint16_t port, uint16_t& bound);
void SetNonBlocking(int fd);

}  // namespace localsvc
