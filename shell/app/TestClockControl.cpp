/*
 * Lets another process steer the program's clock and network state over a Unix socket.
 * StartFromEnvironment binds the socket, installs a manual clock and starts one thread, which
 * accepts a connection, has Serve split its bytes into lines and write back what Answer returns,
 * then accepts the next. Both poll loops watch the same eventfd as their stop signal; neither
 * reads it, so one write ends them both.
 */
#include "shell/app/TestClockControl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/baselib/network.h"
#include "platform/baselib/ownedthreads.h"
#include "platform/os/clock.h"

namespace testclock {

namespace {

std::string Answer(os::ManualClock& clock, const std::string& line) {
    if (line.rfind("advance ", 0) == 0) {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(line.c_str() + 8, &end, 10);
        // Refuses a missing number, trailing text and values above the cap: "advance 5x" stops at
        // the x and fails, and -1 wraps to a huge value that the cap rejects.
        if (end == line.c_str() + 8 || *end || ms > 60000) return "err";
        clock.Advance(uint32_t(ms));
        return "ok " + std::to_string(clock.TickCount());
    }
    if (line == "now") return "ok " + std::to_string(clock.TickCount());
    if (line == "network down" || line == "network up") {
        const bool up = line == "network up";
        // Back up after a loss: the interfaces read as changed once.
        Network_SetTestOverride(up, up);
        return "ok";
    }
    return "err";
}

// Serves one connection until it closes or the program ends (wake).
void Serve(os::ManualClock& clock, int conn, int wake) {
    std::string buf;
    char chunk[256];
    for (;;) {
        pollfd p[2] = {{conn, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the connection is read, so a stop wins over waiting commands.
        if (p[1].revents) return;
        const ssize_t n = ::read(conn, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, size_t(n));
        // One read may bring several commands or part of one: after "now\nadv" the first is
        // answered and "adv" stays in buf until its line end arrives.
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
            const std::string reply = Answer(clock, buf.substr(0, nl)) + "\n";
            buf.erase(0, nl + 1);
            if (::write(conn, reply.data(), reply.size()) != ssize_t(reply.size())) return;
        }
    }
}

}  // namespace

bool StartFromEnvironment() {
    const char* path = std::getenv("CAMVALE_TEST_CLOCK");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    // The path needs room for its final zero as well, or the strcpy below would overrun.
    if (std::strlen(path) >= sizeof addr.sun_path) return false;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    ::unlink(path);
    // bind fails on a path that exists, hence the unlink before it.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
        ::close(listener);
        return false;
    }
    // Non-blocking, so the stop callback cannot hang on a full counter.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Monotonic time gives the starting tick, cut to 32 bits after 64-bit arithmetic: 12 s and
    // 345678901 ns make 12345.
    timespec mono{}, real{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    // Lives as long as the process: every thread reads the clock to the end.
    static os::ManualClock* clock =
        new os::ManualClock(uint32_t(uint64_t(mono.tv_sec) * 1000u + uint64_t(mono.tv_nsec) / 1000000u), real.tv_sec);
    os::SetClock(clock);
    Util::Threads::Start(
        "cv-testclock",
        [listener, wake] {
            for (;;) {
                pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (p[1].revents) break;
                const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) continue;
                // Holds the thread until this client leaves; another one waits in the listen
                // queue.
                Serve(*clock, conn, wake);
                ::close(conn);
            }
            ::close(listener);
        },
        [wake] {
            const uint64_t one = 1;
            if (::write(wake, &one, sizeof one) < 0) {
                // Full: the thread is being woken already.
            }
        });
    std::fprintf(stderr, "camvale: the clock is driven through %s\n", path);
    return true;
}

}  // namespace testclock
