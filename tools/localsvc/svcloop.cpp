/*
 * Runs a poll loop that handles ready descriptors, functions posted by other threads and timers,
 * and opens sockets bound to the loopback address. A pass polls, runs the posted functions, then
 * the handlers of ready descriptors, then the due timers. A pipe watched in the same poll cuts the
 * wait short for Post and Quit. Only the posted queue has a lock, so descriptors and timers must
 * be changed on the loop thread or before it runs.
 */
#include "tools/localsvc/svcloop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace localsvc {

SvcLoop::SvcLoop() {
    // Non-blocking at both ends: DrainWake can read until empty, and a writer never stalls on a
    // full pipe, whose waiting bytes wake the loop anyway. At -1 poll skips the entry, and posts
    // wait for the next pass.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_clock = [] {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    };
}

void SvcLoop::UseManualClock() {
    if (m_manual) return;
    // Starts at the current time, so timers already set keep their remaining delay.
    auto now = std::make_shared<uint64_t>(NowMs());
    m_manual = now;
    m_clock = [now] { return *now; };
}

bool SvcLoop::Advance(uint64_t ms) {
    if (!m_manual) return false;
    *m_manual += ms;
    // The clock jumps in one step: after an advance of 1000, a timer that re-arms itself every 300
    // ms has run once, not three times, as its next due time counts from the new time.
    RunDueTimers();
    return true;
}

std::string SvcLoop::Control(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "manual") {
        UseManualClock();
        return "ok";
    }
    if (args.size() == 1 && args[0] == "now") return "ok " + std::to_string(NowMs());
    if (args.size() == 2 && args[0] == "advance") {
        char* end = nullptr;
        unsigned long long ms = std::strtoull(args[1].c_str(), &end, 10);
        // strtoull would read an empty word as 0 and wrap a negative number, hence the separate
        // tests. The cap is one day.
        if (args[1].empty() || *end || args[1][0] == '-' || ms > 86400000ull) return "err bad time";
        return Advance(ms) ? "ok" : "err not manual";
    }
    return "err unknown";
}

void SvcLoop::After(uint32_t ms, std::function<void()> fn) { m_timers.emplace(NowMs() + ms, std::move(fn)); }

void SvcLoop::RunDueTimers() {
    const uint64_t now = NowMs();
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        // Taken out of the map before the call, because the function may add timers itself.
        std::function<void()> fn = std::move(m_timers.begin()->second);
        m_timers.erase(m_timers.begin());
        fn();
        if (m_quit.load()) return;
    }
}

SvcLoop::~SvcLoop() {
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
}

void SvcLoop::Watch(int fd, short events, Handler handler) { m_entries[fd] = {events, std::move(handler)}; }

void SvcLoop::SetEvents(int fd, short events) {
    auto it = m_entries.find(fd);
    if (it != m_entries.end()) it->second.events = events;
}

void SvcLoop::Unwatch(int fd) { m_entries.erase(fd); }

void SvcLoop::Quit() {
    m_quit.store(true);
    if (m_wake[1] >= 0) {
        char c = 1;
        (void)!::write(m_wake[1], &c, 1);
    }
}

void SvcLoop::Post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(m_postLock);
        m_posted.push_back(std::move(fn));
    }
    if (m_wake[1] >= 0) {
        char c = 2;
        (void)!::write(m_wake[1], &c, 1);
    }
}

void SvcLoop::DrainWake() {
    char buf[64];
    while (::read(m_wake[0], buf, sizeof buf) > 0) {
    }
}

void SvcLoop::Run() {
    while (!m_quit.load()) RunOnce(1000);
}

void SvcLoop::RunOnce(int maxWaitMs) {
    std::vector<pollfd> fds;
    std::vector<int> order;
    fds.push_back({m_wake[0], POLLIN, 0});
    for (const auto& [fd, e] : m_entries) {
        fds.push_back({fd, e.events, 0});
        order.push_back(fd);
    }
    // With maxWaitMs 1000, a timer due in 40 ms gives a wait of 40, and an overdue one 0.
    int wait = maxWaitMs;
    if (!m_timers.empty()) {
        const uint64_t now = NowMs(), due = m_timers.begin()->first;
        const uint64_t left = due > now ? due - now : 0;
        if (left < uint64_t(wait)) wait = int(left);
    }
    int r = ::poll(fds.data(), nfds_t(fds.size()), wait);
    if (r < 0) {
        if (errno == EINTR) return;
        // Nothing the loop can mend: stop rather than spin.
        m_quit.store(true);
        return;
    }
    // Drained before the queue is taken: a post arriving after the swap leaves its byte for the
    // next poll.
    if (fds[0].revents) DrainWake();
    std::vector<std::function<void()>> posted;
    {
        std::lock_guard<std::mutex> g(m_postLock);
        // Run outside the lock, so a posted function may call Post; that one runs in the next
        // pass.
        posted.swap(m_posted);
    }
    for (auto& fn : posted) fn();
    for (size_t i = 1; i < fds.size() && r > 0; ++i) {
        if (!fds[i].revents) continue;
        // A handler may have removed this or another entry.
        auto it = m_entries.find(order[i - 1]);
        if (it == m_entries.end()) continue;
        // A copy, so a handler that unwatches its own descriptor does not destroy itself while
        // running.
        Handler h = it->second.handler;
        h(fds[i].revents);
        if (m_quit.load()) return;
    }
    RunDueTimers();
}

void SetNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

namespace {

int BindLoopback(int type, uint16_t port, uint16_t& bound) {
    int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    // For port 0 the system picks one, and getsockname reads it back for the caller.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        return -1;
    }
    bound = ntohs(a.sin_port);
    SetNonBlocking(s);
    return s;
}

}  // namespace

int ListenTcp(uint16_t port, uint16_t& bound) {
    int s = BindLoopback(SOCK_STREAM, port, bound);
    if (s >= 0 && ::listen(s, 64) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int BindUdp(uint16_t port, uint16_t& bound) { return BindLoopback(SOCK_DGRAM, port, bound); }

}  // namespace localsvc
