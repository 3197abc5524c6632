#include "engine/net/tcpthread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "platform/os/clock.h"

namespace {
constexpr const char* kModule = "ZRTCPThread";
// Slice of the connect wait, so that a stop or the clock is seen in time.
constexpr int kConnectSliceMs = 10;
}  // namespace

CZRTCPThread::CZRTCPThread() = default;

CZRTCPThread::~CZRTCPThread() {
    Stop();
    CloseSocket();
}

bool CZRTCPThread::SetTimeOut(uint32_t dwNoDataMs, uint32_t dwConnectMs) {
    m_dwNoDataTimeOutMs = dwNoDataMs;
    m_dwConnectTimeOutSec = dwConnectMs / 1000;
    m_dwLastRecvTick = os::GetTickCount();
    return true;
}

bool CZRTCPThread::Stop() {
    CThreadModel::Stop(kStopWaitMs);
    return true;
}

void CZRTCPThread::CloseSocket() {
    CAutoLock lock(&m_sockLock);
    int fd = m_hSocket.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void CZRTCPThread::Redirect(uint32_t dwIP, uint16_t wPort) {
    CloseSocket();
    m_dwIP = dwIP;
    m_strHost = IPv4ToDotted(dwIP).c_str();
    m_wPort = wPort;
    m_bConnectRequested = true;
}

bool CZRTCPThread::WaitConnected(int fd) {
    uint32_t start = os::GetTickCount();
    uint32_t limit = m_dwConnectTimeOutSec * 1000;
    for (;;) {
        if (m_evStop.IsSet()) return false;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, kConnectSliceMs);
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) {
            // A refused connect is writable too: its error tells.
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
            return err == 0;
        }
        if (os::GetTickCount() - start >= limit) {
            IMLog(1, kModule, "Connect time out [%u]s", unsigned(m_dwConnectTimeOutSec));
            return false;
        }
    }
}

bool CZRTCPThread::Connect() {
    if (m_hSocket.load() >= 0) {
        IMLog(3, kModule, "reuse socket ,directly connect success!");
        return true;
    }
    uint32_t ip = m_dwIP;
    char dotted[INET_ADDRSTRLEN] = {};
    if (ip == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (m_strHost.IsEmpty() || ::getaddrinfo(m_strHost.c_str(), nullptr, &hints, &res) != 0 || !res) {
            IMLog(1, kModule, "gethostbyname fail [%s]", m_strHost.c_str());
            if (res) ::freeaddrinfo(res);
            return false;
        }
        ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        ::freeaddrinfo(res);
        in_addr a{};
        a.s_addr = ip;
        ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        IMLog(3, kModule, "DNS %s->%s", m_strHost.c_str(), dotted);
    } else {
        in_addr a{};
        a.s_addr = ip;
        ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(m_wPort);
    IMLog(3, kModule, "Connect to %s:%d ....", dotted, int(m_wPort));
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    bool ok = r == 0 || (errno == EINPROGRESS && WaitConnected(fd));
    if (!ok) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    CAutoLock lock(&m_sockLock);
    m_hSocket = fd;
    return true;
}

void CZRTCPThread::WatchSocket() {
    while (!m_evStop.IsSet()) {
        int fd = m_hSocket.load();
        if (fd < 0) return;
        bool wantWrite = m_bSelectWrite.load();
        if (wantWrite) os::RealSleep(1);
        short events = short((m_bSelectRead.load() ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, 1);
        if (r < 0 && errno != EINTR) return;
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) && m_bSelectRead.load()) {
            int pending = 0;
            if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) {
                OnThreadTCPClose();
                if (m_hSocket.load() == fd) CloseSocket();
                return;
            }
            m_dwLastRecvTick = os::GetTickCount();
            OnThreadRecv(uint32_t(pending));
        } else if (r > 0 && (p.revents & (POLLHUP | POLLERR)) && !m_bSelectRead.load()) {
            // Not watching reads: a dead socket must still end the loop.
            OnThreadTCPClose();
            if (m_hSocket.load() == fd) CloseSocket();
            return;
        }
        if (r > 0 && (p.revents & POLLOUT) && m_hSocket.load() == fd) OnThreadSend();
        uint32_t limit = m_dwNoDataTimeOutMs.load();
        if (limit && os::GetTickCount() - m_dwLastRecvTick.load() > limit) {
            m_dwNoDataTimeOutMs = 0;
            OnThreadTCPNoRecvDataTimeOut();
        }
    }
}

uint32_t CZRTCPThread::Run() {
    while (!m_evStop.IsSet() && m_bConnectRequested.exchange(false)) {
        bool ok = Connect();
        OnThreadConnect(ok);
        if (ok) WatchSocket();
    }
    return 0;
}
