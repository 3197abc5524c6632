/*
 * Drives three kinds of sockets from events of the core table and reports to sink objects. A
 * connect attempt runs from Connect through InternalConnect, then ends in OnWrite, OnClose or
 * OnTimer, whichever comes first; a datagram socket is reported ready at once. The TCP class
 * adopts a handle in SetSocket, cuts the incoming bytes into packets by their length field, and
 * holds at most one partly sent packet. The UDP class passes on single datagrams from one peer. In
 * all three, m_hSocket is -1 while no handle is held, a listed handle leaves the core table before
 * it is closed, and state is reset before the sink hears of a failure or close.
 */
#include "engine/net/csocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/corecheck.h"
#include "engine/net/tcpconnect.h"

namespace {

constexpr const char* kCnnModule = "CnnXxxSocket";
constexpr const char* kTcpModule = "CCombineTCPSocket";
constexpr const char* kUdpModule = "CCombineUDPSocket";

// Fires on the next pass when the failure message could not be posted.
constexpr uint32_t kTimerDeferredFail = 2;

// Removes a handle from the core table when it is still there.
void UnregisterIfListed(int s) {
    int pos = 0;
    // Callers do this before ::close, because a closed number can be given to a new descriptor at
    // once and a late removal would then hit that one.
    if (s >= 0 && IsOnCoreThread() && cskt_find(s, &pos)) cskt_remove(s);
}

// Sends without blocking and may take fewer than n bytes. MSG_NOSIGNAL turns a write to a closed
// peer into an EPIPE error instead of a SIGPIPE that could end the process. A full send buffer
// gives -1, just as a real error does.
ssize_t SendNoSignal(int s, const uint8_t* p, size_t n) {
    ssize_t r;
    do {
        CIMCore::CountSysCall();
        r = ::send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Returns 0 when the peer has ended the stream and -1 when nothing waits or an error occurred. An
// interrupted call is repeated, so a signal is not mistaken for an empty socket.
ssize_t RecvSome(int s, uint8_t* p, size_t n) {
    ssize_t r;
    do {
        CIMCore::CountSysCall();
        r = ::recv(s, p, n, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

// ---- connect socket ----

CZRConnectXxxSocket::CZRConnectXxxSocket(int nProtocol) : CSynSocket(nProtocol) {}

CZRConnectXxxSocket::~CZRConnectXxxSocket() { ctimer_kill(static_cast<CTimerSink*>(this), 0); }

// InternalConnect returns false without having told the sink, so the failure is posted and
// OnConnect(false) comes later from OnMsg or OnTimer, not while the caller is still inside this
// method.
void CZRConnectXxxSocket::Connect(CZRConnectXxxSocketSink* pSink, const char* host, uint16_t port) {
    IM_CORE_THREAD_ONLY();
    IMLog(4, kCnnModule, "Enter CZRConnectXxxSocket::Connect");
    // Kept before anything can fail, so that the failure reaches this sink.
    m_pSink = pSink;
    // Raised before the attempt so that a message posted below carries the new number.
    ++m_wAttempt;
    if (!InternalConnect(pSink, host, port)) {
        IMLog(4, kCnnModule, "PostMessage Connect Msg!");
        if (!cmsg_post(kMsgConnectFail, 0, m_wAttempt, this))
            ctimer_set(0, static_cast<CTimerSink*>(this), kTimerDeferredFail, true);
    }
    IMLog(4, kCnnModule, "exit CZRConnectXxxSocket::Connect");
}

// Returns false when nothing was started, with the report left to the caller. For TCP, true means
// an outcome is still to come; for other protocols the sink has already been called when this
// returns.
bool CZRConnectXxxSocket::InternalConnect(CZRConnectXxxSocketSink* pSink, const char* host, uint16_t port) {
    IMLog(4, kCnnModule, "Enter InternalConnect,pSink = %d", pSink ? 1 : 0);
    // Ends an earlier attempt first. With the flag down, late write or close events of the old
    // socket do nothing, and its timer cannot cut the new attempt short.
    m_bConnecting = false;
    ctimer_kill(static_cast<CTimerSink*>(this), kTimerConnect);
    if (!host || !*host || port == 0) {
        IMLog(1, kCnnModule, "Exit InternalConnect,with %d   %d", host ? int(std::strlen(host)) : 0, int(port));
        return false;
    }
    m_pSink = pSink;
    m_wPort = port;
    std::vector<uint32_t> addrs;
    if (!ResolveHostIPv4All(host, addrs)) {
        IMLog(1, kCnnModule, "gethostbyname fail [%s] And exit InternalConnect", host);
        return false;
    }
    // Just the first address is tried. Success of the resolver is taken to mean that the list is
    // not empty.
    const uint32_t ip = addrs[0];
    const std::string text = IPv4ToDotted(ip);
    m_strAddr = text.c_str();
    IMLog(2, kCnnModule, "DNS %s->%s", host, text.c_str());

    if (!CreateSocket()) {
        IMLog(1, kCnnModule, "Create socket error and exit InternalConnect");
        return false;
    }
    IMLog(4, kCnnModule, "Create socket OK!");
    m_addr = {};
    m_addr.sin_family = AF_INET;
    // The port is turned into network order here, while ip is stored unchanged, so the resolver
    // must deliver addresses already in network order.
    m_addr.sin_port = htons(port);
    m_addr.sin_addr.s_addr = ip;

    if (m_nProtocol == IPPROTO_TCP) {
        IMLog(2, kCnnModule, "m_protocol is IPPROTO_TCP , Connect to %s:%d ....and SetTimer", text.c_str(), int(port));
        ctimer_set(kConnectTimeoutMs, static_cast<CTimerSink*>(this), kTimerConnect, true);
        // The outcome is read from the socket once it turns writable.
        (void)::connect(m_hSocket, reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr);
        bool rc = SetEvents(255, IMCORE_WANT_READ | IMCORE_WANT_WRITE);
        IMLog(4, kCnnModule, "Exit InternalConnect with rc = %d", rc ? 1 : 0);
        // The timer is already running at this point. It has to be stopped along with closing the
        // handle, as the caller reports this failure by itself.
        if (!rc) {
            ctimer_kill(static_cast<CTimerSink*>(this), kTimerConnect);
            CloseHandle();
            return false;
        }
        // Set last, once the socket is watched: OnWrite, OnClose and the connect timer act only
        // while this is true, and whichever comes first clears it.
        m_bConnecting = true;
        return true;
    }

    IMLog(4, kCnnModule, "m_protocol is not IPPROTO_TCP");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // An ephemeral local port: the server's own port number would collide
    // between candidates and needs privileges below 1024.
    local.sin_port = 0;
    (void)::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    if (!SetEvents(255, IMCORE_WANT_READ | IMCORE_WANT_WRITE)) {
        IMLog(1, kCnnModule, "EXIT InternalConnect with udp selectset false");
        CloseHandle();
        return false;
    }
    // A datagram socket has no handshake to wait for, so success is reported from inside this
    // call. m_bConnecting stays false, which makes later write, close and timer events harmless.
    if (m_pSink) m_pSink->OnConnect(true);
    return true;
}

// Replaces a handle still held from an earlier attempt, so at most one is open per object.
bool CZRConnectXxxSocket::CreateSocket() {
    if (m_hSocket >= 0) {
        IMLog(4, kCnnModule, "socket is exits close first!");
        CloseHandle();
    }
    int type = m_nProtocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
    int s = ::socket(AF_INET, type | SOCK_CLOEXEC, m_nProtocol);
    if (s < 0) {
        IMLog(1, kCnnModule, "Create socket fail and Exit CreateSocket");
        return false;
    }
    // The current flags are read first and written back with O_NONBLOCK added, so that the others
    // are kept.
    int fl = ::fcntl(s, F_GETFL, 0);
    if (fl < 0 || ::fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) {
        IMLog(1, kCnnModule, "set socket fail and Exit CreateSocket");
        ::close(s);
        return false;
    }
    // Stored only after non-blocking mode is on. The failure paths above close the local handle
    // themselves and leave the member at -1.
    m_hSocket = s;
    m_bAsync = true;
    return true;
}

// Can be called repeatedly: the member becomes -1 after the close, so the same number is not
// closed twice.
void CZRConnectXxxSocket::CloseHandle() {
    if (m_hSocket < 0) return;
    UnregisterIfListed(m_hSocket);
    ::close(m_hSocket);
    m_hSocket = -1;
}

// The sink is called last, when flag, timer and handle are already cleared. It can therefore start
// a new Connect from inside OnConnect without this method undoing it afterwards.
void CZRConnectXxxSocket::Fail() {
    m_bConnecting = false;
    ctimer_kill(static_cast<CTimerSink*>(this), kTimerConnect);
    CloseHandle();
    if (m_pSink) m_pSink->OnConnect(false);
}

void CZRConnectXxxSocket::OnWrite() {
    if (!m_bConnecting || m_hSocket < 0) return;
    // A refused connect also turns writable: only a socket without a pending
    // error and with a peer is connected.
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the result of the non-blocking connect, for example ECONNREFUSED, and 0 when
    // none is pending. If the query itself fails, its errno counts as the connect error.
    if (::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        // ENOTCONN stands in when errno is 0, so a missing peer cannot pass as success.
        if (::getpeername(m_hSocket, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) err = errno ? errno : ENOTCONN;
    }
    if (err != 0) {
        IMLog(1, kCnnModule, "Connect [%s] fail, error[%d]", m_strAddr.c_str(), err);
        Fail();
        return;
    }
    IMLog(2, kCnnModule, "Connect [%s] success....", m_strAddr.c_str());
    // The attempt is closed before the sink is told, so the time-out cannot report a second
    // outcome. The handle stays open in m_hSocket on success.
    m_bConnecting = false;
    ctimer_kill(static_cast<CTimerSink*>(this), kTimerConnect);
    if (m_pSink) m_pSink->OnConnect(true);
}

// Matters only during an attempt; a close event after the outcome was reported is ignored and
// leaves the handle as it is.
void CZRConnectXxxSocket::OnClose() {
    if (!m_bConnecting) return;
    Fail();
}

void CZRConnectXxxSocket::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) {
    // Example: attempt 1 fails and posts 1, then Connect is called again and makes m_wAttempt 2.
    // The message with 1 no longer matches and is dropped. Other messages go to the base class.
    if (dwMsg == kMsgConnectFail) {
        // A failure of an earlier attempt must not end the current one.
        if (wValue == m_wAttempt && !m_bConnecting && m_pSink) m_pSink->OnConnect(false);
        return;
    }
    CSynSocket::OnMsg(dwMsg, data, wValue);
}

// Handles two timers: the fallback for a failure message that could not be posted, and the connect
// time-out of 10000 ms, which closes the socket through Fail.
void CZRConnectXxxSocket::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId == kTimerDeferredFail) {
        if (!m_bConnecting && m_pSink) m_pSink->OnConnect(false);
        return;
    }
    if (dwTimerId != kTimerConnect || !m_bConnecting) return;
    IMLog(1, kCnnModule, "Time out Connect to %s:%d fail ....", m_strAddr.c_str(), int(m_wPort));
    Fail();
}

// ---- framed TCP socket ----

CCombineTCPSocket::CCombineTCPSocket() : CSynSocket(IPPROTO_TCP) {}

CCombineTCPSocket::~CCombineTCPSocket() = default;

// Takes over handle s and starts with an empty stream state. Bad arguments return false and leave
// the present socket untouched, but when SetEvents fails, s is already held in m_hSocket.
bool CCombineTCPSocket::SetSocket(int s, CCombineTCPSocketSink* pSink, int nLenOffset, int nWidthCode,
                                  bool bNetOrder, int nLenAdjust, int /*nReserved*/, bool bAsync) {
    IMLog(4, kTcpModule, "Enter CCombineTCPSocket::SetSocket");
    if (!pSink || s < 0) {
        IMLog(4, kTcpModule, "Exit CCombineTCPSocket::SetSocket with pSink = [%d] and s = [%d]", pSink ? 1 : 0, s);
        return false;
    }
    // Passing the handle already held keeps it open and just resets the framing. m_bAsync still
    // describes the old socket here, so it must be read before it is overwritten below.
    if (m_hSocket >= 0 && m_hSocket != s) {
        if (m_bAsync) UnregisterIfListed(m_hSocket);
        IMLog(4, kTcpModule, "Colse m_socket and s = [%d]", s);
        ::close(m_hSocket);
        m_hSocket = -1;
    }
    m_pSink = pSink;
    m_nLenOffset = nLenOffset;
    m_nWidthCode = nWidthCode;
    m_bNetOrder = bNetOrder;
    m_nLenAdjust = nLenAdjust;
    // The header size is where the length field ends: offset 4 with code 8 gives 8, offset 0 with
    // code 6 gives 2. It stays 0 for a negative offset or another code; GetPacketLen then fails,
    // so Send refuses and the first received bytes close the connection.
    if (nLenOffset < 0)
        m_dwHeaderSize = 0;
    else if (nWidthCode == 6)
        m_dwHeaderSize = uint32_t(nLenOffset) + 2;
    else if (nWidthCode == 8)
        m_dwHeaderSize = uint32_t(nLenOffset) + 4;
    else
        m_dwHeaderSize = 0;
    m_dwLeftSent = m_dwLeftLen = 0;
    m_dwFilled = 0;
    m_hSocket = s;
    m_bAsync = bAsync;
    m_dwOwnFlags = IMCORE_READS_OWN_END;
    IMLog(4, kTcpModule, "bAsync = [%d] ,Exit CCombineTCPSocket::SetSocket", bAsync ? 1 : 0);
    if (bAsync) return SetEvents(255, 255);
    return true;
}

// Reads the total packet length from the header. Example: code 6, network order, bytes 00 0C and
// an adjustment of 2 give 14. On false, dwLen is left unchanged.
bool CCombineTCPSocket::GetPacketLen(const uint8_t* pData, uint32_t dwCount, uint32_t& dwLen) const {
    if (!pData || m_dwHeaderSize == 0 || dwCount < m_dwHeaderSize) return false;
    const uint8_t* p = pData + m_nLenOffset;
    int64_t v;
    if (m_nWidthCode == 6) {
        uint16_t f;
        // Copied with memcpy because the field may lie at an address not aligned for its type.
        std::memcpy(&f, p, 2);
        v = m_bNetOrder ? ntohs(f) : f;
    } else if (m_nWidthCode == 8) {
        uint32_t f;
        std::memcpy(&f, p, 4);
        v = m_bNetOrder ? ntohl(f) : f;
    } else {
        return false;
    }
    // The sum is signed and 64 bits wide, so a field of 1 with an adjustment of -4 becomes -3 and
    // is refused instead of wrapping to a huge length.
    v += m_nLenAdjust;
    if (v < 0 || v > int64_t(UINT32_MAX)) return false;
    dwLen = uint32_t(v);
    return true;
}

// The buffer must be exactly one packet by its own length field. Otherwise the receiver, which
// cuts the stream by that field, would lose the packet boundaries.
bool CCombineTCPSocket::ValidateSendPacket(const uint8_t* pData, uint32_t dwLen) const {
    uint32_t n = 0;
    return GetPacketLen(pData, dwLen, n) && n == dwLen;
}

// Returns true once nothing is left. Example: 3000 bytes kept with 1000 sent; if the kernel takes
// 1500 more, m_dwLeftSent becomes 2500 and the result is false. A full send buffer or an error
// also returns false and keeps the rest.
bool CCombineTCPSocket::SendLeftData() {
    if (!HasLeftData()) return true;
    if (m_hSocket < 0) return false;
    ssize_t n = SendNoSignal(m_hSocket, m_left.data() + m_dwLeftSent, m_dwLeftLen - m_dwLeftSent);
    if (n < 0) return false;
    m_dwLeftSent += uint32_t(n);
    return !HasLeftData();
}

// Keeps the whole packet plus the count already sent. It overwrites what was kept before, so it
// may be called only when HasLeftData is false, which Send ensures through SendLeftData.
bool CCombineTCPSocket::SaveSendPacket(const uint8_t* pData, uint32_t dwLen, uint32_t dwSent) {
    try {
        if (m_left.size() < kLeftCapacity) m_left.resize(kLeftCapacity);
        if (dwLen > m_left.size()) m_left.resize(size_t(dwLen) + 1024);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::memcpy(m_left.data(), pData, dwLen);
    m_dwLeftLen = dwLen;
    m_dwLeftSent = dwSent;
    return true;
}

// Success means accepted, not necessarily sent: if the kernel takes 1000 of 3000 bytes, the rest
// is saved and *pdwSent is still 3000. The caller must not send such a packet again.
bool CCombineTCPSocket::Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pdwSent) {
    IM_CORE_THREAD_ONLY();
    if (m_hSocket < 0 || !pData || !pdwSent || dwLen == 0) {
        IMLog(1, kTcpModule, "Exit CCombineTCPSocket::Send m_socket[%d],Param may be Null", m_hSocket);
        return false;
    }
    *pdwSent = 0;
    if (!ValidateSendPacket(pData, dwLen)) {
        IMLog(1, kTcpModule, "Exit CCombineTCPSocket::Send with ValidateSendPacket false");
        return false;
    }
    // The rest of the previous packet must leave first, or the new one would land in the middle of
    // it. While it cannot, the new packet is refused and the sink's OnCanSend signals when to
    // retry.
    if (!SendLeftData()) {
        IMLog(1, kTcpModule, "Exit CCombineTCPSocket::Send with SendLeftData false");
        return false;
    }
    if (dwLen > kMaxTcpPackageSize) {
        IMLog(1, kTcpModule, "Exit CCombineTCPSocket::Send with uBufLen > MAX_TCP_PACKAGE_SIZE");
        return false;
    }
    ssize_t n = SendNoSignal(m_hSocket, pData, dwLen);
    // An error counts as 0 bytes sent, so the packet is kept whole and tried again on a later
    // write event.
    uint32_t sent = n > 0 ? uint32_t(n) : 0;
    if (sent < dwLen && !SaveSendPacket(pData, dwLen, sent)) {
        IMLog(1, kTcpModule, "Exit CCombineTCPSocket::Send with SaveSendPacket false");
        return false;
    }
    *pdwSent = dwLen;
    return true;
}

// After one bad length no later packet boundary can be found, so the connection is dropped. The
// sink is called last and may attach a new socket, so callers return at once.
void CCombineTCPSocket::CloseBroken(const char* why, uint32_t dwLen) {
    IMLog(1, kTcpModule, "Recv packet len[%u] %s, close socket[%d]", dwLen, why, m_hSocket);
    if (m_hSocket >= 0) {
        if (m_bAsync) UnregisterIfListed(m_hSocket);
        ::close(m_hSocket);
        m_hSocket = -1;
    }
    m_dwFilled = 0;
    m_dwLeftSent = m_dwLeftLen = 0;
    if (m_pSink) m_pSink->OnClose();
}

void CCombineTCPSocket::OnRecv() {
    if (m_hSocket < 0) return;
    if (m_recv.size() < kRecvCapacity) m_recv.resize(kRecvCapacity);
    // The sink can change m_hSocket during delivery; this copy tells DeliverPackets which stream
    // the buffered bytes belong to.
    const int h = m_hSocket;
    // Reads what fits, hands on every whole packet in it, and reads again only
    // when the read filled all the room (more may wait).
    for (;;) {
        // Room must not be 0, since a read of 0 bytes would look like a close by the peer.
        // DeliverPackets ensures this by growing the buffer to hold a whole packet whenever it
        // leaves part of one behind.
        const uint32_t room = uint32_t(m_recv.size()) - m_dwFilled;
        ssize_t n = RecvSome(h, m_recv.data() + m_dwFilled, room);
        if (n == 0) {
            // The peer closed: the socket leaves the core table as on a close event.
            if (m_bAsync) UnregisterIfListed(h);
            OnClose();
            return;
        }
        if (n < 0) return;  // nothing more waits; an error shows on the next poll
        m_dwFilled += uint32_t(n);
        if (!DeliverPackets(h)) return;
        if (uint32_t(n) < room) return;
    }
}

// Walks the buffer with off at the start of the next packet. Example: 30 bytes holding packets of
// 10 and 12 and the first 8 bytes of a third: off goes 0, 10, 22, then the 8 bytes move to the
// front and m_dwFilled becomes 8.
bool CCombineTCPSocket::DeliverPackets(int h) {
    uint32_t off = 0;
    while (m_dwFilled - off >= m_dwHeaderSize) {
        uint32_t plen = 0;
        if (!GetPacketLen(m_recv.data() + off, m_dwFilled - off, plen)) {
            CloseBroken("has no length field", 0);
            return false;
        }
        // A length of 0 would keep this loop on the same spot forever, and one shorter than the
        // header would place the next packet inside this one.
        if (plen < m_dwHeaderSize || plen == 0) {
            CloseBroken("is below the header size", plen);
            return false;
        }
        if (plen > kMaxRecvPacket) {
            CloseBroken("is too long", plen);
            return false;
        }
        if (m_dwFilled - off < plen) {
            // A packet of 20000 bytes does not fit the usual 5120, so the buffer grows to 20000
            // and later reads complete it. The resize keeps the bytes already received.
            if (plen > m_recv.size()) {
                try {
                    m_recv.resize(plen);
                } catch (const std::bad_alloc&) {
                    CloseBroken("does not fit in memory", plen);
                    return false;
                }
            }
            break;
        }
        // m_dwFilled is above 0 here and SetSocket resets it to 0, so a change shows a re-attach
        // even when the new socket has the same handle number.
        const uint32_t filled = m_dwFilled;
        if (m_pSink) m_pSink->OnRecvPacket(m_recv.data() + off, plen);
        // The sink closed, replaced or re-attached the socket: the rest is not this stream's.
        if (m_hSocket != h || m_dwFilled != filled) return false;
        off += plen;
    }
    if (off > 0) {
        // The two ranges may overlap, which memmove allows and memcpy does not.
        std::memmove(m_recv.data(), m_recv.data() + off, m_dwFilled - off);
        m_dwFilled -= off;
    }
    return true;
}

void CCombineTCPSocket::OnCanSend() {
    if (m_hSocket < 0) return;
    // The sink is told it can send only when the kept packet is completely out.
    if (!SendLeftData()) return;
    if (m_pSink) m_pSink->OnCanSend();
}

void CCombineTCPSocket::OnClose() {
    // The core table has already dropped the handle.
    if (m_hSocket >= 0) ::close(m_hSocket);
    m_hSocket = -1;
    m_dwFilled = 0;
    m_dwLeftSent = m_dwLeftLen = 0;
    if (m_pSink) m_pSink->OnClose();
}

void CCombineTCPSocket::OnIdle() {
    if (m_hSocket < 0) return;
    // Also while the peer takes nothing: the sink's time-outs still run. The
    // rest of a packet keeps the write event asked for, whatever the sink asks.
    if (m_pSink) m_pSink->OnIdle();
    // The handle is tested again because the sink may have closed the socket in its OnIdle.
    if (m_hSocket >= 0 && HasLeftData()) SetEvents(255, IMCORE_WANT_READ | IMCORE_WANT_WRITE);
}

// ---- datagram socket ----

CCombineUDPSocket::CCombineUDPSocket(const sockaddr_in& dest) : CSynSocket(IPPROTO_UDP), m_dest(dest) {}

// Takes over the handle as the TCP class does, but needs no length field: each datagram is one
// packet.
bool CCombineUDPSocket::SetSocket(int s, CCombineTCPSocketSink* pSink, bool bAsync) {
    if (!pSink || s < 0) return false;
    if (m_hSocket >= 0 && m_hSocket != s) {
        if (m_bAsync) UnregisterIfListed(m_hSocket);
        ::close(m_hSocket);
        m_hSocket = -1;
    }
    m_pSink = pSink;
    m_hSocket = s;
    m_bAsync = bAsync;
    if (bAsync) return SetEvents(255, 255);
    return true;
}

// Keeps nothing for later, unlike the TCP class: true means the whole datagram was handed to the
// kernel. On a full buffer the result is false with *pdwSent at 0, and the caller has to send
// again.
bool CCombineUDPSocket::Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pdwSent) {
    IM_CORE_THREAD_ONLY();
    if (m_hSocket < 0 || !pData || !pdwSent || dwLen == 0 || dwLen > kMaxDatagram) return false;
    ssize_t n;
    do {
        n = ::sendto(m_hSocket, pData, dwLen, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&m_dest),
                     sizeof m_dest);
    } while (n < 0 && errno == EINTR);
    *pdwSent = n > 0 ? uint32_t(n) : 0;
    return n == ssize_t(dwLen);
}

// Reads one datagram per event. A result of 0 is an empty datagram, not a close, and reaches the
// sink with length 0.
void CCombineUDPSocket::OnRead() {
    if (m_hSocket < 0) return;
    uint8_t buf[kMaxDatagram];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(m_hSocket, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return;
    // Only the server this socket talks to is heard.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != m_dest.sin_addr.s_addr ||
        from.sin_port != m_dest.sin_port) {
        IMLog(3, kUdpModule, "drop datagram from another sender");
        return;
    }
    if (m_pSink) m_pSink->OnRecvPacket(buf, uint32_t(n));
}

// No partly sent data exists for datagrams, so the write event goes straight to the sink.
void CCombineUDPSocket::OnWrite() {
    if (m_hSocket >= 0 && m_pSink) m_pSink->OnCanSend();
}

// Handle and member are cleared before the sink is called, so it can attach a new socket from its
// OnClose.
void CCombineUDPSocket::OnClose() {
    if (m_hSocket >= 0) ::close(m_hSocket);
    m_hSocket = -1;
    if (m_pSink) m_pSink->OnClose();
}

void CCombineUDPSocket::OnIdle() {
    if (m_hSocket >= 0 && m_pSink) m_pSink->OnIdle();
}
