/*
 * Turns readiness events from the socket manager into datagrams, stream bytes, whole packets and
 * finished connects for user sinks. An event enters at a CZRAsyncSocket, goes to the object that
 * owns it, which does the reading or sending, and from there to the user's sink. An outgoing
 * connect begins in a connector, which on success moves its socket into a new stream object and
 * hands that to the user. Send and receive state lives in the stream between events, so one packet
 * may take several passes. Handlers may delete the very socket whose event is running, so the sink
 * call comes last in them.
 */
#include "engine/peer/asyncsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/peer/socketmgr.h"

namespace {

constexpr const char* kAsyncModule = "MiniLongCnn:AsyncSocket";
constexpr const char* kConnectModule = "MiniLongCnn:ConnectTCPSocket";
constexpr const char* kTcpBaseModule = "MiniLongCnn:TCPSocketBase";
constexpr const char* kTcpModule = "MiniLongCnn:TCP";
constexpr const char* kUtilModule = "MiniLongCnn:UtilNetwork";
// Reads of up to this many bytes use a buffer on the stack; a larger announced amount gets a heap
// buffer of its own size.
constexpr uint32_t kStackRecv = 10240;

// POSIX lets the two codes differ, so both are tested. Either one means that the call could not go
// on now, not that the socket failed.
bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// ---- safe faces ----

class IZRUDPSinkSafe::IZRUDPSinkWrap final : public CWeakWrap<IZRUDPSink, IZRUDPSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    // A wrap is already the safe face, so asking it again gives the same object and never a wrap
    // around a wrap.
    IZRUDPSink* GetSafeSink() override { return this; }
    void OnCreate(int nError, uint32_t dwAddr, uint16_t wPort) override {
        Forward([&](IZRUDPSinkSafe& o) { o.OnCreate(nError, dwAddr, wPort); });
    }
    void OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData) override {
        Forward([&](IZRUDPSinkSafe& o) { o.OnRecv(nError, dwAddr, wPort, dwLen, pData); });
    }
    void OnClose() override {
        Forward([](IZRUDPSinkSafe& o) { o.OnClose(); });
    }
};

// The wrap gets the owner together with its weak cell, which is how it can tell later whether the
// owner still exists.
IZRUDPSinkSafe::IZRUDPSinkSafe() : m_pWrap(new IZRUDPSinkWrap(this, WeakCell())) {}

// Released and not deleted: a socket may still hold a reference to the wrap and call it after the
// owner has gone.
IZRUDPSinkSafe::~IZRUDPSinkSafe() { m_pWrap->Release(); }

IZRUDPSink* IZRUDPSinkSafe::GetSafeSink() { return m_pWrap; }

class IZRTCPSinkSafe::IZRTCPSinkWrap final : public CWeakWrap<IZRTCPSink, IZRTCPSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    IZRTCPSink* GetSafeSink() override { return this; }
    void OnCanSend() override {
        Forward([](IZRTCPSinkSafe& o) { o.OnCanSend(); });
    }
    void OnRecv(int nError, uint32_t dwLen, const uint8_t* pData) override {
        Forward([&](IZRTCPSinkSafe& o) { o.OnRecv(nError, dwLen, pData); });
    }
    void OnClose() override {
        Forward([](IZRTCPSinkSafe& o) { o.OnClose(); });
    }
};

IZRTCPSinkSafe::IZRTCPSinkSafe() : m_pWrap(new IZRTCPSinkWrap(this, WeakCell())) {}

IZRTCPSinkSafe::~IZRTCPSinkSafe() { m_pWrap->Release(); }

IZRTCPSink* IZRTCPSinkSafe::GetSafeSink() { return m_pWrap; }

class IZRConnectTCPSinkSafe::IZRConnectTCPSinkWrap final
    : public CWeakWrap<IZRConnectTCPSink, IZRConnectTCPSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    IZRConnectTCPSink* GetSafeSink() override { return this; }
    void OnConnected(int nError, IZRTCP* pSocket) override {
        // The connected socket is the sink's: nobody else would delete it.
        if (!Forward([&](IZRConnectTCPSinkSafe& o) { o.OnConnected(nError, pSocket); }) && nError == 0)
            delete pSocket;
    }
};

IZRConnectTCPSinkSafe::IZRConnectTCPSinkSafe() : m_pWrap(new IZRConnectTCPSinkWrap(this, WeakCell())) {}

IZRConnectTCPSinkSafe::~IZRConnectTCPSinkSafe() { m_pWrap->Release(); }

IZRConnectTCPSink* IZRConnectTCPSinkSafe::GetSafeSink() { return m_pWrap; }

// ---- asynchronous socket ----

CZRAsyncSocket::~CZRAsyncSocket() {
    Close();
    IMLog(2, kAsyncModule, "Async socket destructor called");
}

// Ends a Create that failed after registration. errno is saved first because logging and Close may
// overwrite it. Close also clears the sink, and the handle is -1 afterwards, so Create may be
// called again on the same object.
bool CZRAsyncSocket::Fail(const char* text) {
    m_nLastError = errno;
    IMLog(1, kAsyncModule, "%s", text);
    Close();
    return false;
}

bool CZRAsyncSocket::Create(int nKind, uint16_t wPort, uint32_t dwMask) {
    if (nKind != ASYNC_SOCKET_TCP && nKind != ASYNC_SOCKET_UDP) {
        IMLog(1, kAsyncModule, "nType error");
        return false;
    }
    // One object holds one handle at a time; a second Create without Close would lose the first
    // handle.
    if (m_hSocket != -1) {
        IMLog(1, kAsyncModule, "m_hSocket isn't an invalid socket");
        return false;
    }
    int type = nKind == ASYNC_SOCKET_TCP ? SOCK_STREAM : SOCK_DGRAM;
    int proto = nKind == ASYNC_SOCKET_TCP ? IPPROTO_TCP : IPPROTO_UDP;
    int h = ::socket(AF_INET, type | SOCK_CLOEXEC, proto);
    if (h < 0) {
        m_nLastError = errno;
        IMLog(1, kAsyncModule, "invalid socket");
        IMLog(1, kAsyncModule, "CreateSocket failed");
        return false;
    }
    // Until this succeeds the manager does not know the handle, so a failure here closes it
    // directly. From then on a failure must go through Fail, which takes the entry out of the
    // manager and leaves the closing to it.
    if (!GetSocketMgr()->AttachHandle(h, this, dwMask)) {
        IMLog(1, kAsyncModule, "AttachHandle failed");
        ::close(h);
        return false;
    }
    m_hSocket = h;
    m_nKind = nKind;
    if (!Bind(wPort, nullptr)) return Fail("BindSocket failed");
    // An unconnected datagram socket here never reports a peer's port-unreachable as a receive error.
    int flags = ::fcntl(h, F_GETFL, 0);
    // The flags are read first and written back with O_NONBLOCK added, so that the others are
    // kept. A blocking socket would stall the one thread that serves all these sockets.
    if (flags < 0 || ::fcntl(h, F_SETFL, flags | O_NONBLOCK) != 0) return Fail("SetNoBlock failed");
    m_bNonBlock = 1;
    return true;
}

// Port 0 lets the kernel pick a free port, and a null pszAddr means any local address. Text that
// is no dotted IPv4 address gives false without a new LastError, since inet_pton sets no errno for
// it.
bool CZRAsyncSocket::Bind(uint16_t wPort, const char* pszAddr) {
    if (m_hSocket == -1) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (pszAddr && ::inet_pton(AF_INET, pszAddr, &sa.sin_addr) != 1) return false;
    if (::bind(m_hSocket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        m_nLastError = errno;
        return false;
    }
    return true;
}

int CZRAsyncSocket::Send(const void* pData, uint32_t n) {
    if (m_hSocket == -1 || m_nKind != ASYNC_SOCKET_TCP) {
        IMLog(1, kAsyncModule, "CZRAsyncSocket::Send Error 1");
        return -1;
    }
    if (!pData || n == 0) {
        IMLog(1, kAsyncModule, "CZRAsyncSocket::Send Error 2");
        return -1;
    }
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE; without it SIGPIPE would
    // by default end the process. The count returned may be smaller than n.
    ssize_t r = ::send(m_hSocket, pData, n, MSG_NOSIGNAL);
    if (r < 0) {
        m_nLastError = errno;
        return -1;
    }
    return int(r);
}

int CZRAsyncSocket::SendTo(const void* pData, uint32_t n, uint32_t dwAddr, uint16_t wPort) {
    if (m_hSocket == -1 || m_nKind != ASYNC_SOCKET_UDP) {
        IMLog(1, kAsyncModule, "CZRAsyncSocket::SendTo Error 1");
        return -1;
    }
    if (!pData || n == 0) {
        IMLog(1, kAsyncModule, "CZRAsyncSocket::SendTo Error 2");
        return -1;
    }
    if (dwAddr == 0 || dwAddr == 0xFFFFFFFFu) {
        IMLog(1, kAsyncModule, "CZRAsyncSocket::SendTo Error 3");
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port comes in host order and is swapped here, while the address is already in network
    // order and is stored as it is.
    sa.sin_port = htons(wPort);
    sa.sin_addr.s_addr = dwAddr;
    ssize_t r = ::sendto(m_hSocket, pData, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r < 0) {
        m_nLastError = errno;
        return -1;
    }
    return int(r);
}

int CZRAsyncSocket::Recv(void* pBuf, uint32_t n) {
    if (m_hSocket == -1 || m_nKind != ASYNC_SOCKET_TCP) {
        IMLog(1, kAsyncModule, "Recv Error");
        return -1;
    }
    // A result of 0 for a non-zero n means that the peer has finished sending; it is not an error
    // and leaves LastError alone.
    ssize_t r = ::recv(m_hSocket, pBuf, n, 0);
    if (r < 0) {
        m_nLastError = errno;
        return -1;
    }
    return int(r);
}

// Takes one datagram per call. What does not fit in n bytes is lost, so the buffer must be large
// enough beforehand. A result of 0 is a valid empty datagram, and the address and port are written
// only on success.
int CZRAsyncSocket::RecvFrom(void* pBuf, uint32_t n, uint32_t* pAddr, uint16_t* pPort) {
    if (m_hSocket == -1 || m_nKind != ASYNC_SOCKET_UDP) {
        IMLog(1, kAsyncModule, "RecvFrom Error");
        return -1;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t r = ::recvfrom(m_hSocket, pBuf, n, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r < 0) {
        m_nLastError = errno;
        return -1;
    }
    if (pAddr) *pAddr = sa.sin_addr.s_addr;
    if (pPort) *pPort = ntohs(sa.sin_port);
    return int(r);
}

bool CZRAsyncSocket::Connect(uint32_t dwAddr, uint16_t wPort) {
    // Cleared first, so that a refusal for a missing handle, address or port cannot be mistaken
    // for an EINPROGRESS left by an earlier attempt.
    m_nLastError = 0;
    if (m_hSocket == -1 || dwAddr == 0 || wPort == 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wPort);
    sa.sin_addr.s_addr = dwAddr;
    if (::connect(m_hSocket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    m_nLastError = errno;
    return false;
}

bool CZRAsyncSocket::GetSockName(void* pAddr, uint32_t* pLen) {
    if (m_hSocket == -1 || !pAddr || !pLen) {
        IMLog(1, kAsyncModule, "getsockname Error 3");
        return false;
    }
    // *pLen is the room in pAddr on entry and the size of the address on return.
    socklen_t len = *pLen;
    if (::getsockname(m_hSocket, static_cast<sockaddr*>(pAddr), &len) != 0) {
        m_nLastError = errno;
        IMLog(1, kAsyncModule, "getsockname Error 3");
        return false;
    }
    *pLen = len;
    return true;
}

// For a socket bound to any address and not connected, the address comes back as 0 and only the
// port tells something new: the one the kernel chose when 0 was asked for.
bool CZRAsyncSocket::GetBoundAddr(uint32_t* pAddr, uint16_t* pPort) {
    sockaddr_in sa{};
    uint32_t len = sizeof sa;
    if (!GetSockName(&sa, &len)) return false;
    if (pAddr) *pAddr = sa.sin_addr.s_addr;
    if (pPort) *pPort = ntohs(sa.sin_port);
    return true;
}

uint32_t CZRAsyncSocket::GetLocalAddr() {
    uint32_t addr = 0;
    return GetLocalIPv4(addr) ? addr : 0;
}

bool CZRAsyncSocket::SetSockOpt(int nOption, const void* pValue, uint32_t nLen, int nLevel) {
    if (m_hSocket == -1) return false;
    if (::setsockopt(m_hSocket, nLevel, nOption, pValue, socklen_t(nLen)) != 0) {
        m_nLastError = errno;
        return false;
    }
    return true;
}

void CZRAsyncSocket::WatchEvents(uint32_t dwMask) { GetSocketMgr()->SetEvent(m_hSocket, dwMask); }

void CZRAsyncSocket::UnwatchEvents(uint32_t dwMask) { GetSocketMgr()->ClearEvent(m_hSocket, dwMask); }

// May be called repeatedly; without a handle it only clears the sink. The sink gets no OnClose for
// a close made from this side. While the manager still holds the handle open, the kernel cannot
// give the same number to a new socket.
void CZRAsyncSocket::Close() {
    IMLog(2, kAsyncModule, "Close async socket: hSocket=%d", m_hSocket);
    if (m_hSocket != -1) {
        GetSocketMgr()->ClearSink(m_hSocket);
        GetSocketMgr()->CloseLater(m_hSocket);
    }
    m_hSocket = -1;
    m_pSink = nullptr;
}

// The manager calls only a registered socket, and the sink (this socket's
// owner) is set only while the handle is: Close clears both.
void CZRAsyncSocket::OnClose() {
    IMLog(2, kAsyncModule, "CZRAsyncSocket::OnClose");
    assert(!m_pSink || m_hSocket != -1);
    // CTCPSocketBase deletes this object inside the call, so no member may be touched after it.
    if (m_pSink) m_pSink->OnClose();
}

void CZRAsyncSocket::OnRecv(uint32_t dwAvailable, int nError) {
    assert(!m_pSink || m_hSocket != -1);
    if (m_pSink) m_pSink->OnRecv(dwAvailable, nError);
}

void CZRAsyncSocket::OnSend() {
    assert(!m_pSink || m_hSocket != -1);
    if (m_pSink) m_pSink->OnSend();
}

void CZRAsyncSocket::OnConnect(int nError) {
    assert(!m_pSink || m_hSocket != -1);
    // On success the connector moves this socket to a stream, which changes m_pSink during the
    // call, and the user may delete both before it returns. Nothing may follow here.
    if (m_pSink) m_pSink->OnConnect(nError);
}

// ---- datagram socket ----

CUDPSocket::~CUDPSocket() { delete m_pSocket; }

// Replaces any earlier socket. A failure is told by the return value alone; on success the sink's
// OnCreate runs before this method returns, so the user must be ready for it when it calls Create.
bool CUDPSocket::Create() {
    delete m_pSocket;
    m_pSocket = new CZRAsyncSocket;
    m_pSocket->SetSink(this);
    if (!m_pSocket->Create(ASYNC_SOCKET_UDP, 0, FD_READ)) {
        delete m_pSocket;
        m_pSocket = nullptr;
        return false;
    }
    m_pSocket->SetSink(this);
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!m_pSocket->GetBoundAddr(&addr, &port)) {
        delete m_pSocket;
        m_pSocket = nullptr;
        return false;
    }
    m_sink.Call([&](IZRUDPSink& s) { s.OnCreate(0, addr, port); });
    return true;
}

bool CUDPSocket::SendTo(uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData, uint32_t* pSent) {
    if (!m_pSocket) return false;
    int r = m_pSocket->SendTo(pData, dwLen, dwAddr, wPort);
    if (r < 0) return false;
    if (pSent) *pSent = uint32_t(r);
    return true;
}

bool CUDPSocket::SetSockOpt(int nOption, const void* pValue, uint32_t nLen, int nLevel) {
    return m_pSocket && m_pSocket->SetSockOpt(nOption, pValue, nLen, nLevel);
}

// Takes ownership and deletes the socket held before, unless it is the same one. Null is refused
// and leaves the current socket in place.
bool CUDPSocket::Attach(CZRAsyncSocket* pSocket) {
    if (!pSocket) return false;
    if (m_pSocket != pSocket) delete m_pSocket;
    m_pSocket = pSocket;
    m_pSocket->SetSink(this);
    return true;
}

// The socket object stays, without a handle, so later sends fail until Create or Attach brings a
// new one.
void CUDPSocket::Close() {
    if (m_pSocket) m_pSocket->Close();
}

uint32_t CUDPSocket::GetLocalAddr() { return CZRAsyncSocket::GetLocalAddr(); }

// The text is copied into a member, which spares the caller from freeing it; the pointer holds
// until the next call or the end of this object. Without a socket the text is that of code 0.
const char* CUDPSocket::LastErrorText() {
    char* text = SocketErrorText(m_pSocket ? m_pSocket->LastError() : 0);
    m_strError = text ? text : "";
    std::free(text);
    return m_strError.c_str();
}

// Unlike the TCP stream, this keeps its socket object when the close event comes.
void CUDPSocket::OnClose() {
    m_sink.Call([&](IZRUDPSink& s) { s.OnClose(); });
}

void CUDPSocket::OnRecv(uint32_t dwAvailable, int nError) {
    if (nError) {
        m_sink.Call([&](IZRUDPSink& s) { s.OnRecv(nError, 0, 0, 0, nullptr); });
        return;
    }
    if (!m_pSocket) return;
    uint8_t local[kStackRecv];
    std::vector<uint8_t> heap;
    uint8_t* buf = local;
    uint32_t cap = kStackRecv;
    // The buffer must hold the announced amount, or the tail of a datagram would be lost. With 500
    // bytes announced the 10,240-byte stack buffer serves; with 12,000 the heap gives exactly
    // 12,000.
    if (dwAvailable > kStackRecv) {
        heap.resize(dwAvailable);
        buf = heap.data();
        cap = dwAvailable;
    }
    uint32_t addr = 0;
    uint16_t port = 0;
    int r = m_pSocket->RecvFrom(buf, cap, &addr, &port);
    if (r < 0) return;
    // An empty datagram reaches the sink too, with length 0. The data belongs to this frame and
    // must be copied by a sink that wants to keep it.
    m_sink.Call([&](IZRUDPSink& s) { s.OnRecv(0, addr, port, uint32_t(r), buf); });
}

// ---- TCP stream ----

CTCPSocketBase::~CTCPSocketBase() {
    ReleaseSocket();
    IMLog(2, kTcpBaseModule, "TCPSocketBase destructor called");
}

// Deleting the socket also takes it out of the manager. The null pointer then makes Send fail and
// OnRecv return at once.
void CTCPSocketBase::ReleaseSocket() {
    delete m_pSocket;
    m_pSocket = nullptr;
}

// May take only part of the data; *pSent tells how much, and the caller keeps the rest. The write
// watch starts only when the buffer takes nothing: after 3,000 of 8,000 bytes the caller must
// offer the other 5,000 again, and if that gives 0, OnCanSend will follow.
bool CTCPSocketBase::Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pSent) {
    if (!m_pSocket || !pSent) return false;
    int r = m_pSocket->Send(pData, dwLen);
    if (r < 0) {
        if (!IsWouldBlock(m_pSocket->LastError())) return false;
        m_pSocket->WatchEvents(FD_WRITE);
        *pSent = 0;
        return true;
    }
    *pSent = uint32_t(r);
    return true;
}

bool CTCPSocketBase::SetSockOpt(int nOption, const void* pValue, uint32_t nLen, int nLevel) {
    return m_pSocket && m_pSocket->SetSockOpt(nOption, pValue, nLen, nLevel);
}

bool CTCPSocketBase::Attach(CZRAsyncSocket* pSocket) {
    if (!pSocket) return false;
    if (m_pSocket != pSocket) delete m_pSocket;
    m_pSocket = pSocket;
    m_pSocket->SetSink(this);
    return true;
}

void CTCPSocketBase::Close() {
    if (m_pSocket) m_pSocket->Close();
}

void CTCPSocketBase::OnClose() {
    // Released before the sink is told, so a Send from inside the sink's OnClose fails cleanly on
    // the null pointer.
    ReleaseSocket();
    m_sink.Call([](IZRTCPSink& s) {
        IMLog(2, kTcpBaseModule, "CTCPSocketBase::OnClose");
        s.OnClose();
    });
}

void CTCPSocketBase::OnRecv(uint32_t dwAvailable, int nError) {
    if (nError) {
        m_sink.Call([&](IZRTCPSink& s) { s.OnRecv(nError, 0, nullptr); });
        return;
    }
    if (!m_pSocket) return;
    uint8_t local[kStackRecv];
    std::vector<uint8_t> heap;
    uint8_t* buf = local;
    uint32_t cap = kStackRecv;
    if (dwAvailable > kStackRecv) {
        heap.resize(dwAvailable);
        buf = heap.data();
        cap = dwAvailable;
    }
    // Reads no more than was announced, or up to the whole buffer when the announced amount is 0.
    // End of stream or a failed read gives the sink nothing here; its OnClose comes with the
    // manager's close event.
    int r = m_pSocket->Recv(buf, dwAvailable ? dwAvailable : cap);
    if (r <= 0) return;
    m_sink.Call([&](IZRTCPSink& s) { s.OnRecv(0, uint32_t(r), buf); });
}

void CTCPSocketBase::OnSend() {
    // The watch goes off before the sink is called. The sink may send from OnCanSend and fill the
    // buffer again, which turns the watch on; clearing it afterwards would lose that request.
    if (m_pSocket) m_pSocket->UnwatchEvents(FD_WRITE);
    m_sink.Call([&](IZRTCPSink& s) { s.OnCanSend(); });
}

// ---- framed TCP stream ----

CMLCombineTCPSocket::CMLCombineTCPSocket() = default;

CMLCombineTCPSocket::~CMLCombineTCPSocket() {
    std::free(m_send.pData);
    std::free(m_recv.pData);
}

// Grows a block to at least cap and never shrinks it. The first keep bytes move along, and keep
// must fit both the old and the new block. When memory runs out the old block stays valid and
// unchanged.
bool CMLCombineTCPSocket::Ensure(Block& b, uint32_t cap, uint32_t keep) {
    if (b.pData && b.dwCap >= cap) return true;
    auto* p = static_cast<uint8_t*>(std::malloc(cap));
    if (!p) return false;
    if (b.pData && keep) std::memcpy(p, b.pData, keep);
    std::free(b.pData);
    b.pData = p;
    b.dwCap = cap;
    return true;
}

bool CMLCombineTCPSocket::Attach(CZRAsyncSocket* pSocket, const tagMLFramingParam* pParam) {
    if (!pSocket || !pParam) return false;
    CTCPSocketBase::Attach(pSocket);
    m_param = *pParam;
    // The header reaches to the end of the length field: offset 4 gives 6 bytes in mode 6 and 8
    // bytes in mode 8. An offset of -1 would give 1 or 3, so negative offsets are set back to 0
    // afterwards. With size 0 GetPacketLen refuses all input, and Send therefore does too.
    m_dwHeaderSize = 0;
    if (m_param.cLenMode == 6) m_dwHeaderSize = uint32_t(m_param.nLenOffset + 2);
    if (m_param.cLenMode == 8) m_dwHeaderSize = uint32_t(m_param.nLenOffset + 4);
    if (m_param.nLenOffset < 0) m_dwHeaderSize = 0;
    m_bFraming = true;
    // Blocks from an earlier stream are reused, but their counts are reset so that its leftover
    // bytes cannot mix with the new one.
    m_send.dwLen = m_send.dwSent = 0;
    m_recv.dwLen = 0;
    return true;
}

// Works out the whole packet's length from its first bytes. In mode 6 with network order, the
// field bytes 00 0A and an added value of 2 give 12. The field is copied out because it may lie
// unaligned.
bool CMLCombineTCPSocket::GetPacketLen(const uint8_t* pData, uint32_t n, uint32_t* pLen) const {
    if (!pData || !pLen || m_dwHeaderSize == 0 || n < m_dwHeaderSize) return false;
    const uint8_t* p = pData + m_param.nLenOffset;
    int64_t v = 0;
    if (m_param.cLenMode == 6) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        v = m_param.bNetOrder ? ntohs(w) : w;
    } else if (m_param.cLenMode == 8) {
        uint32_t d;
        std::memcpy(&d, p, 4);
        v = m_param.bNetOrder ? ntohl(d) : d;
    } else {
        return false;
    }
    // The sum is made in 64 bits and then clamped, so it cannot wrap: a field of 1 with -4 added
    // gives 0, not a huge number. Both ends of the clamp fail the length checks of the callers.
    v += m_param.nAddValue;
    *pLen = v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v);
    return true;
}

// True means only that the connection has not failed. Bytes may still be waiting, so callers also
// compare dwSent with dwLen. The counts go back to 0 once the packet is out. m_pSocket must not be
// null.
bool CMLCombineTCPSocket::FlushPending() {
    while (m_send.dwSent < m_send.dwLen) {
        int r = m_pSocket->Send(m_send.pData + m_send.dwSent, m_send.dwLen - m_send.dwSent);
        if (r < 0) return IsWouldBlock(m_pSocket->LastError());
        if (r == 0) return true;
        m_send.dwSent += uint32_t(r);
    }
    m_send.dwLen = m_send.dwSent = 0;
    return true;
}

bool CMLCombineTCPSocket::Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pSent) {
    if (!m_pSocket || !pSent || !pData || dwLen == 0) return false;
    uint32_t len = 0;
    // The length inside the packet must equal dwLen, since the receiver finds the next packet by
    // it.
    if (!GetPacketLen(pData, dwLen, &len) || len != dwLen) return false;
    // The rest of the previous packet goes first, as bytes of two packets must not mix in the
    // stream. If some of it still remains, the new packet is refused, and the caller can try again
    // after OnCanSend.
    if (!FlushPending() || m_send.dwSent < m_send.dwLen) return false;
    if (dwLen > kMaxPacket) return false;
    int r = m_pSocket->Send(pData, dwLen);
    if (r < 0) {
        if (!IsWouldBlock(m_pSocket->LastError())) return false;
        // A full buffer counts as 0 bytes sent, so the whole packet is saved below.
        r = 0;
    }
    if (uint32_t(r) < dwLen) {
        m_pSocket->WatchEvents(FD_WRITE);
        IMLog(2, kTcpModule, "Need Care OnSend Event");
        // A packet of 3,000 bytes uses a 5,120-byte block, one of 6,000 a block of 7,024. Nothing
        // needs keeping, as the old packet is completely out by now.
        if (!Ensure(m_send, dwLen > kInitialBlock ? dwLen + kGrowExtra : kInitialBlock, 0)) {
            IMLog(1, kTcpModule, "SaveSendPacket Error");
            return false;
        }
        // The whole packet is copied and dwSent marks where to go on: with 1,200 of 3,000 bytes
        // sent, FlushPending starts at byte 1,200. The caller is told that all 3,000 were taken
        // and must not send the rest itself.
        std::memcpy(m_send.pData, pData, dwLen);
        m_send.dwLen = dwLen;
        m_send.dwSent = uint32_t(r);
    }
    *pSent = dwLen;
    return true;
}

void CMLCombineTCPSocket::OnSend() {
    if (!m_pSocket) return;
    if (m_send.dwSent < m_send.dwLen) {
        // Returning here leaves the write watch on, so another event can continue the packet. The
        // sink hears OnCanSend only when a new packet would no longer be refused for an old one.
        if (!FlushPending() || m_send.dwSent < m_send.dwLen) return;  // still waiting for room
    }
    m_pSocket->UnwatchEvents(FD_WRITE);
    m_sink.Call([&](IZRTCPSink& s) { s.OnCanSend(); });
}

// Ends a stream that cannot be read further, because without a usable length the start of the next
// packet is unknown. The sink is told from here, as closing from this side brings no close event.
void CMLCombineTCPSocket::Broken() {
    ReleaseSocket();
    m_recv.dwLen = 0;
    m_sink.Call([&](IZRTCPSink& s) { s.OnClose(); });
}

// Delivers at most one packet per event and keeps a partial one in m_recv between events. It reads
// the header, learns the length, then reads up to the packet's end; bytes of the next packet stay
// in the kernel for a later event.
void CMLCombineTCPSocket::OnRecv(uint32_t dwAvailable, int nError) {
    if (nError || !m_pSocket) return;
    if (!m_bFraming) {
        CTCPSocketBase::OnRecv(dwAvailable, nError);
        return;
    }
    if (!Ensure(m_recv, kInitialBlock, m_recv.dwLen)) return;
    uint32_t avail = dwAvailable;
    if (m_recv.dwLen < m_dwHeaderSize) {
        // The header first; a piece of it is kept until the rest comes.
        uint32_t want = m_dwHeaderSize - m_recv.dwLen;
        uint32_t n = avail < want ? avail : want;
        if (n == 0) {
            // Readable with nothing waiting: a reset or end of stream shows on the next read.
            return;
        }
        int r = m_pSocket->Recv(m_recv.pData + m_recv.dwLen, n);
        if (r <= 0) return;
        m_recv.dwLen += uint32_t(r);
        avail -= uint32_t(r);
        if (m_recv.dwLen < m_dwHeaderSize) return;
    }
    uint32_t len = 0;
    GetPacketLen(m_recv.pData, m_recv.dwLen, &len);
    // A length shorter than the header would make the subtraction below wrap, and the upper limit
    // bounds the memory that a peer can make this stream use.
    if (len < m_dwHeaderSize || len > kMaxPacket) {
        Broken();
        return;
    }
    // No further than the end of this packet, no further than the block holds.
    uint32_t n = avail;
    if (n > len - m_recv.dwLen) n = len - m_recv.dwLen;
    // With a 4-byte header, a length of 8,000 and a 5,120-byte block, the first event reads at
    // most 5,116 more bytes. The block then grows to 9,024 with the received bytes kept, and later
    // events read the other 2,880.
    if (n > m_recv.dwCap - m_recv.dwLen) n = m_recv.dwCap - m_recv.dwLen;
    if (n > 0) {
        int r = m_pSocket->Recv(m_recv.pData + m_recv.dwLen, n);
        if (r > 0) m_recv.dwLen += uint32_t(r);
    }
    if (m_recv.dwLen == len) {
        // Reset before the call, so the next event starts with a new header. The sink gets the
        // block itself, which later packets overwrite, so it must copy what it wants to keep.
        m_recv.dwLen = 0;
        m_sink.Call([&](IZRTCPSink& s) { s.OnRecv(0, len, m_recv.pData); });
        return;
    }
    // Incomplete: a packet larger than the block moves into one of its size and some room.
    if (len > m_recv.dwCap && !Ensure(m_recv, len + kGrowExtra, m_recv.dwLen)) Broken();
}

// ---- connect ----

CConnectTCPSocket::~CConnectTCPSocket() { delete m_pSocket; }

// True means connected or under way; in both cases the result comes through OnConnect. A new call
// drops the earlier attempt. When the connect itself is refused, the socket stays held until
// Close, the next Connect or the destructor.
bool CConnectTCPSocket::Connect(uint32_t dwAddr, uint16_t wPort, bool bFramed, const tagMLFramingParam* pParam) {
    delete m_pSocket;
    m_pSocket = new CZRAsyncSocket;
    m_pSocket->SetSink(this);
    if (!m_pSocket->Create(ASYNC_SOCKET_TCP, 0, FD_READ | FD_CONNECT | FD_CLOSE)) {
        IMLog(1, kConnectModule, "CZRAsyncSocket::Create failed");
        delete m_pSocket;
        m_pSocket = nullptr;
        return false;
    }
    m_pSocket->SetSink(this);
    m_bFramed = bFramed;
    if (bFramed && pParam) m_param = *pParam;
    if (m_pSocket->Connect(dwAddr, wPort) || m_pSocket->LastError() == EINPROGRESS) return true;
    IMLog(1, kConnectModule, "CZRAsyncSocket::Connect failed");
    return false;
}

// Gives up an attempt under way: deleting the socket takes it out of the manager, so no
// OnConnected follows for it.
void CConnectTCPSocket::Close() {
    delete m_pSocket;
    m_pSocket = nullptr;
}

void CConnectTCPSocket::OnConnect(int nError) {
    if (nError != 0) {
        IMLog(1, kConnectModule, "TCPSocket Connect Timeout");
        // The failed socket would show as closed on every pass until its owner closes it.
        if (m_pSocket) m_pSocket->UnwatchEvents(FD_READ | FD_CLOSE);
        m_sink.Call([&](IZRConnectTCPSink& s) { s.OnConnected(nError, nullptr); });
        return;
    }
    CZRAsyncSocket* sock = m_pSocket;
    // Ownership leaves the connector before the sink is called, so a sink that closes, reuses or
    // deletes the connector from OnConnected does not destroy the new connection. Attach makes the
    // stream the socket's sink, and later events go past the connector.
    m_pSocket = nullptr;
    CTCPSocketBase* tcp = nullptr;
    if (m_bFramed) {
        auto* framed = new CMLCombineTCPSocket;
        framed->Attach(sock, &m_param);
        tcp = framed;
    } else {
        tcp = new CTCPSocket;
        tcp->Attach(sock);
    }
    // If no sink took the stream, it is deleted here together with its socket.
    if (!m_sink.Call([&](IZRConnectTCPSink& s) { s.OnConnected(0, tcp); })) delete tcp;
}

// ---- utilities ----

std::string IPToText(uint32_t dwAddr) { return IPv4ToDotted(dwAddr); }

char* SocketErrorText(int nCode) {
    char buf[256];
    // The GNU form of strerror_r may return a fixed string and leave buf unused, so the copy is
    // made from the returned pointer.
    const char* text = strerror_r(nCode, buf, sizeof buf);
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (!out) {
        IMLog(1, kUtilModule, "An encoding error was detected in the string.");
        return nullptr;
    }
    std::strcpy(out, text);
    return out;
}

// Must come right after the failed call, before anything else can change errno.
char* LastSocketErrorText() { return SocketErrorText(errno); }

// Reads into a block of its own and touches out only after success, so a failed read leaves its
// old content. The extra byte holds the closing zero and is not counted in dwLen; with n 0 the
// block holds just that zero. The block then belongs to out.
bool ReadPackBuffer(CCommPack& pack, uint32_t n, tag_st_buf& out) {
    auto* block = static_cast<uint8_t*>(std::malloc(size_t(n) + 1));
    if (!block) return false;
    if (n && !pack.GetBuf(block, int(n))) {
        std::free(block);
        return false;
    }
    block[n] = 0;
    out.Clear();
    out.pData = block;
    out.dwLen = n;
    return true;
}
