#pragma once
// Helpers of the base library's tests: a private temporary folder, a manual
// clock installed for one test, and pumping the UI loop.
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// A listening TCP socket on 127.0.0.1 at a port the system picks (given in
// port); -1 when none could be made.
inline int ListenLoopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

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
