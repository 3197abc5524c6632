/*
 * Opens a TCP connection without ever blocking for longer than one slice: the connect is started,
 * then polled until it is up, fails, is stopped or runs out of time. On every path but success the
 * socket is closed here; on success it becomes the caller's.
 */
#include "engine/net/tcpconnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/clock.h"

namespace {

// Slice of the connect wait, so that a stop or the clock is seen in time.
constexpr int kConnectSliceMs = 10;

}  // namespace

int TcpPendingBytes(int fd) {
    int pending = 0;
    // On a socket that polls readable, 0 bytes means that the peer has closed, and callers rely on
    // this.
    if (fd < 0 || ::ioctl(fd, FIONREAD, &pending) != 0) return -1;
    return pending;
}

int TcpConnectNonBlocking(uint32_t ip, uint16_t port, uint32_t timeoutMs, const std::function<bool()>& stopped,
                          TcpConnectResult* pResult) {
    TcpConnectResult dummy;
    TcpConnectResult& result = pResult ? *pResult : dummy;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result = TcpConnectResult::kError;
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EINPROGRESS) {
        ::close(fd);
        result = TcpConnectResult::kRefused;
        return -1;
    }
    uint32_t start = os::GetTickCount();
    for (;;) {
        if (stopped && stopped()) {
            ::close(fd);
            result = TcpConnectResult::kStopped;
            return -1;
        }
        pollfd p{fd, POLLIN | POLLOUT, 0};
        // A connect that finished at once is only checked, not waited for.
        int n = ::poll(&p, 1, r == 0 ? 0 : kConnectSliceMs);
        if (n < 0 && errno != EINTR) break;
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // A failed connect can also poll as writable, so the socket's error must be read
            // before success is believed.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) break;
            // Readable with nothing to read: the peer closed at once.
            if ((p.revents & POLLIN) && TcpPendingBytes(fd) == 0) break;
            if (p.revents & (POLLERR | POLLHUP)) break;
            if (p.revents & POLLOUT) {
                result = TcpConnectResult::kConnected;
                return fd;
            }
        }
        // Tested after the poll, so even a time-out of 0 gets one look at the socket. The unsigned
        // difference holds across a wrap of the tick count.
        if (uint32_t(os::GetTickCount() - start) >= timeoutMs) {
            ::close(fd);
            result = TcpConnectResult::kTimedOut;
            return -1;
        }
    }
    ::close(fd);
    result = TcpConnectResult::kRefused;
    return -1;
}
