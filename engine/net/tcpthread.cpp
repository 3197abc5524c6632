/*
 * Runs one TCP connection on its own thread and turns its events into handler calls made on that
 * thread. Run takes a connect request, connects, and then repeats Pass, which polls once and calls
 * the handler for data, room to write, a close or a silence that lasted too long. The thread ends
 * when the socket is gone or a pass fails, unless a handler has meanwhile asked for another
 * connection. The socket handle is shared with other callers, so it is swapped atomically and
 * closed by whoever takes it out.
 */
#include "engine/net/tcpthread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/net/tcpconnect.h"
#include "platform/os/clock.h"

namespace {
constexpr const char* kModule = "ZRTCPThread";
constexpr int kPollMs = 1;
constexpr uint32_t kPollErrorSleepMs = 10;
}  // namespace

CZRTCPThread::CZRTCPThread(std::string threadName) : CThreadModel(std::move(threadName)) {}

CZRTCPThread::~CZRTCPThread() {
    // The thread is stopped before its socket is closed, so that it does not go on polling a
    // handle number that may be reused.
    Stop();
    CloseSocket();
}

// Restarts the silence count, so quiet time before the call is not held against the new limit. A
// no-data limit of 0 turns the check off. The connect limit is kept in whole seconds: 2500 ms
// becomes 2 s.
bool CZRTCPThread::SetTimeOut(uint32_t dwNoDataMs, uint32_t dwConnectMs) {
    m_dwLastRecvTick = os::GetTickCount();
    m_dwNoDataTimeOutMs = dwNoDataMs;
    m_dwConnectTimeOutSec = dwConnectMs / 1000;
    return true;
}

bool CZRTCPThread::SetInterest(bool bRead, bool bWrite) {
    m_bSelectRead = bRead;
    m_bSelectWrite = bWrite;
    return true;
}

bool CZRTCPThread::Stop() {
    CThreadModel::Stop(kStopWaitMs);
    return true;
}

void CZRTCPThread::CloseSocket() {
    CAutoLock lock(&m_sockLock);
    // The exchange lets just one caller obtain the handle, so it is not closed twice.
    int fd = m_hSocket.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Hands the socket to the caller, who must close it; the thread then finds -1 and ends unless a
// new connect was requested.
int CZRTCPThread::TakeSocket() {
    CAutoLock lock(&m_sockLock);
    return m_hSocket.exchange(-1);
}

// Takes over a connected IPv4 socket, which Connect then reports as a success without connecting.
// On false the socket stays the caller's.
bool CZRTCPThread::AttachSocket(int nSocket) {
    if (nSocket < 0 || m_hSocket.load() >= 0) return false;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(nSocket, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return false;
    pollfd p{nSocket, POLLIN, 0};
    // Anything readable is refused: unread bytes would belong to an earlier exchange, and a closed
    // or broken peer shows up here too.
    if (::poll(&p, 1, 0) != 0) return false;
    int flags = ::fcntl(nSocket, F_GETFL, 0);
    if (flags >= 0) ::fcntl(nSocket, F_SETFL, flags | O_NONBLOCK);
    m_dwIP = peer.sin_addr.s_addr;
    m_wPort = ntohs(peer.sin_port);
    m_strHost = IPv4ToDotted(m_dwIP).c_str();
    CAutoLock lock(&m_sockLock);
    m_hSocket = nSocket;
    return true;
}

void CZRTCPThread::Redirect(uint32_t dwIP, uint16_t wPort) {
    CloseSocket();
    m_dwIP = dwIP;
    m_strHost = IPv4ToDotted(dwIP).c_str();
    m_wPort = wPort;
    // Raised last, so that Connect, which runs after the request is taken, works with the new
    // address.
    m_bConnectRequested = true;
}

// Each path reports its outcome through OnThreadConnect before returning the same result.
bool CZRTCPThread::Connect() {
    if (m_hSocket.load() >= 0) {
        IMLog(2, kModule, "reuse socket ,directly connect success!");
        OnThreadConnect(true);
        return true;
    }
    if (m_dwIP != 0) {
        m_strHost = IPv4ToDotted(m_dwIP).c_str();
    } else {
        std::vector<uint32_t> addrs;
        if (m_strHost.IsEmpty() || !ResolveHostIPv4All(m_strHost.c_str(), addrs)) {
            IMLog(1, kModule, "gethostbyname fail [%s]", m_strHost.c_str());
            OnThreadConnect(false);
            return false;
        }
        // Only the first address is tried. It is kept, so a later connect skips the lookup.
        m_dwIP = addrs[0];
        IMLog(2, kModule, "DNS %s->%s", m_strHost.c_str(), IPv4ToDotted(m_dwIP).c_str());
    }
    if (m_dwIP == 0 || m_wPort == 0) {
        OnThreadConnect(false);
        return false;
    }
    IMLog(2, kModule, "Connect to %s:%d ....", IPv4ToDotted(m_dwIP).c_str(), int(m_wPort));
    TcpConnectResult result;
    int fd = TcpConnectNonBlocking(m_dwIP, m_wPort, m_dwConnectTimeOutSec * 1000, [this] { return m_evStop.IsSet(); },
                                   &result);
    // A stop is not logged as a failure, but the handler still hears that there is no connection.
    if (fd < 0) {
        if (result == TcpConnectResult::kError)
            IMLog(1, kModule, "ConnectServer socket fail");
        else if (result == TcpConnectResult::kRefused)
            IMLog(1, kModule, "Connect Server Direct Fail");
        else if (result == TcpConnectResult::kTimedOut)
            IMLog(1, kModule, "Connect time out [%u]s", unsigned(m_dwConnectTimeOutSec));
        OnThreadConnect(false);
        return false;
    }
    {
        CAutoLock lock(&m_sockLock);
        m_hSocket = fd;
    }
    OnThreadConnect(true);
    return true;
}

CZRTCPThread::PollEvent CZRTCPThread::Poll(uint32_t* pdwPending) {
    int fd = m_hSocket.load();
    if (fd < 0) return kNothing;
    bool read = m_bSelectRead.load(), write = m_bSelectWrite.load();
    // With no interest set the socket is still watched for reading, so a close by the peer is
    // noticed.
    if (!read && !write) read = true;
    pollfd p{fd, short((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    int n = ::poll(&p, 1, kPollMs);
    if (n < 0) {
        // Without the pause a lasting poll error would make Run spin; an interrupted poll may
        // simply be repeated.
        if (errno != EINTR) os::RealSleep(kPollErrorSleepMs);
        return kNothing;
    }
    if (n == 0) return kNothing;
    bool broken = p.revents & (POLLHUP | POLLERR | POLLNVAL);
    if ((read && (p.revents & POLLIN)) || broken) {
        // Bytes still waiting on a broken connection are delivered first when reading is wanted;
        // kClosed follows once none are left. Readable with 0 bytes is the peer's orderly close.
        int pending = TcpPendingBytes(fd);
        if (pending <= 0) return kClosed;
        if (read) {
            *pdwPending = uint32_t(pending);
            return kReadable;
        }
    }
    if (p.revents & POLLOUT) return kWritable;
    return kNothing;
}

bool CZRTCPThread::ConnectAgain() { return m_bConnectRequested.load() && !m_evStop.IsSet(); }

bool CZRTCPThread::Pass() {
    // A write event that had work keeps the stream going without the pause;
    // an idle writable socket still costs one pass per millisecond.
    if (m_bSelectWrite.load() && !m_bWriteBusy.load()) os::RealSleep(1);
    uint32_t pending = 0;
    // Remembered because the close handler may take or replace the socket; only this same one may
    // be closed afterwards.
    const int fd = m_hSocket.load();
    PollEvent ev = Poll(&pending);
    if (ev == kClosed) {
        // Switched off so that the silence limit does not also fire for a connection already
        // reported as closed.
        m_dwNoDataTimeOutMs = 0;
        OnThreadTCPClose();
        // A connection the peer closed cannot be used again: it goes unless
        // the handler already let it go.
        if (m_hSocket.load() == fd) CloseSocket();
        return false;
    }
    if (ev == kReadable) {
        m_dwLastRecvTick = os::GetTickCount();
        OnThreadRecv(pending);
        return true;
    }
    if (ev == kWritable) {
        // The socket may have been taken or closed since the poll, in which case there is nothing
        // to write on.
        if (m_hSocket.load() < 0) return false;
        OnThreadSend();
    }
    if (m_hSocket.load() < 0) return false;
    uint32_t limit = m_dwNoDataTimeOutMs.load();
    // With a limit of 5000, a silence of 5000 ms still passes and 5001 ends the connection. Only
    // received data restarts the count; sending does not.
    if (limit && uint32_t(os::GetTickCount() - m_dwLastRecvTick.load()) > limit) {
        m_dwNoDataTimeOutMs = 0;
        OnThreadTCPNoRecvDataTimeOut();
        return false;
    }
    return true;
}

uint32_t CZRTCPThread::Run() {
    for (;;) {
        // Taking the request clears it, so one request leads to one connect, and a request made by
        // a handler during that connect is kept for the next round.
        if (m_bConnectRequested.exchange(false)) {
            if (!Connect()) {
                if (ConnectAgain()) continue;
                return 0;
            }
            // The silence limit counts from the finished connect, not from the time spent on it.
            m_dwLastRecvTick = os::GetTickCount();
        }
        if (m_evStop.IsSet()) return 0;
        if (m_hSocket.load() < 0) {
            // A handler may have asked for another server already.
            if (ConnectAgain()) continue;
            return 0;
        }
        // A handler may have let the socket go even though the pass succeeded, so both are tested.
        if (!Pass() || m_hSocket.load() < 0) {
            if (ConnectAgain()) continue;
            return 0;
        }
    }
}
