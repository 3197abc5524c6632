#pragma once
// The socket layer of the mini long connection, all on the long-connection
// thread: CZRAsyncSocket wraps one non-blocking socket registered with the
// socket manager; over it sit the datagram socket, the outgoing TCP connect,
// the connected TCP stream and the stream cut into length-framed packets.
// The owners implement the user sinks.
//
// Who calls whom: the socket manager calls a CZRAsyncSocket, which calls the
// object that owns it (its IZRAsyncSocketSink); that object calls its user
// sink. Users hand sockets on and let them go to a reaper, so a socket keeps
// its user sink as the counted wrap of the user's safe face (the Safe faces
// below): an event after the user is gone reaches nobody.
#include <cstdint>
#include <string>

#include "engine/base/commpack.h"
#include "engine/base/records.h"
#include "engine/core/weakref.h"
#include "engine/peer/sinkref.h"

// Receiver of one asynchronous socket's events.
class IZRAsyncSocketSink {
public:
    virtual void OnAccept(int, int) {}
    virtual void OnClose() = 0;
    virtual void OnRecv(uint32_t dwAvailable, int nError) = 0;
    virtual void OnSend() = 0;
    virtual void OnConnect(int nError) = 0;
    virtual ~IZRAsyncSocketSink() = default;
};

enum : int {
    ASYNC_SOCKET_TCP = 1,
    ASYNC_SOCKET_UDP = 2,
};

class CZRAsyncSocket {
public:
    virtual ~CZRAsyncSocket();

    // Creates, registers with the socket manager under the mask, binds to the
    // port on any address and makes the socket non-blocking.
    bool Create(int nKind, uint16_t wPort, uint32_t dwMask);
    bool Bind(uint16_t wPort, const char* pszAddr);
    // TCP only: bytes sent, or -1 (LastError tells a full buffer from a failure).
    int Send(const void* pData, uint32_t n);
    // UDP only. Address 0 and 255.255.255.255 are refused (no broadcast).
    int SendTo(const void* pData, uint32_t n, uint32_t dwAddr, uint16_t wPort);
    int Recv(void* pBuf, uint32_t n);
    // The sender's address in network order, its port in host order.
    int RecvFrom(void* pBuf, uint32_t n, uint32_t* pAddr, uint16_t* pPort);
    // True when connected at once; false otherwise (EINPROGRESS in LastError
    // when the connect is under way).
    bool Connect(uint32_t dwAddr, uint16_t wPort);
    bool GetSockName(void* pAddr, uint32_t* pLen);
    bool GetBoundAddr(uint32_t* pAddr, uint16_t* pPort);
    // The machine's first usable IPv4 address (network order), 0 when none.
    static uint32_t GetLocalAddr();
    bool SetSockOpt(int nOption, const void* pValue, uint32_t nLen, int nLevel);
    void WatchEvents(uint32_t dwMask);
    void UnwatchEvents(uint32_t dwMask);
    // Clears the manager's sink now; the handle is closed on a later pass.
    void Close();

    // The object that owns this socket (it deletes it in its destructor).
    void SetSink(IZRAsyncSocketSink* pSink) { m_pSink = pSink; }
    IZRAsyncSocketSink* GetSink() const { return m_pSink; }
    int GetHandle() const { return m_hSocket; }
    int GetKind() const { return m_nKind; }
    // errno of the last failed call.
    int LastError() const { return m_nLastError; }

    // Called by the socket manager.
    void OnAccept(int a, int b) {}
    void OnClose();
    void OnRecv(uint32_t dwAvailable, int nError);
    void OnSend();
    void OnConnect(int nError);

private:
    bool Fail(const char* text);

    int m_hSocket = -1;
    int m_nKind = 0;
    uint8_t m_bNonBlock = 0;
    int m_nLastError = 0;
    // Owned by the sink, which outlives it: CUDPSocket, CTCPSocketBase and
    // CConnectTCPSocket delete their socket in their destructors, and this
    // destructor clears the manager's entry, so no event comes after. Calls
    // are made only from the manager's pass, while the handle is registered.
    IZRAsyncSocketSink* m_pSink = nullptr;
};

// ---- datagrams ----

class IZRUDPSink {
public:
    virtual ~IZRUDPSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual IZRUDPSink* GetSafeSink() { return this; }
    virtual void OnCreate(int nError, uint32_t dwAddr, uint16_t wPort) = 0;
    virtual void OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData) = 0;
    virtual void OnClose() = 0;
};

// Owners are made as CWeakFinal<T>; events for a gone owner are dropped.
class IZRUDPSinkSafe : public IZRUDPSink, public virtual CWeakTarget {
public:
    IZRUDPSink* GetSafeSink() override;

protected:
    IZRUDPSinkSafe();
    ~IZRUDPSinkSafe() override;

private:
    class IZRUDPSinkWrap;
    IZRUDPSinkWrap* m_pWrap;
};

class IZRUDP {
public:
    virtual void SetSink(IZRUDPSink* pSink) = 0;
    virtual void ClearSink() = 0;
    virtual bool Create() = 0;
    virtual bool SendTo(uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData, uint32_t* pSent) = 0;
    virtual bool SetSockOpt(int nOption, const void* pValue, uint32_t nLen, int nLevel) = 0;
    virtual bool Attach(CZRAsyncSocket* pSocket) = 0;
    virtual void Close() = 0;
    virtual uint32_t GetLocalAddr() = 0;
    virtual ~IZRUDP() = default;
};

class CUDPSocket : public IZRUDP, public IZRAsyncSocketSink {
public:
    ~CUDPSocket() override;

    void SetSink(IZRUDPSink* pSink) override { m_sink.Reset(pSink); }
    void ClearSink() override { m_sink.Reset(nullptr); }
    // A new socket on any free port, watching reads; the bound address goes to the sink.
    bool Create() override;
    bool SendTo(uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData, uint32_t* pSent) override;
    bool SetSockOpt(int nOption, const void* pValue, uint32_t nLen, int nLevel) override;
    bool Attach(CZRAsyncSocket* pSocket) override;
    void Close() override;
    uint32_t GetLocalAddr() override;

    void OnClose() override;
    void OnRecv(uint32_t dwAvailable, int nError) override;
    void OnSend() override {}
    void OnConnect(int) override {}

    CZRAsyncSocket* GetSocket() const { return m_pSocket; }
    const char* LastErrorText();

private:
    CZRAsyncSocket* m_pSocket = nullptr;
    CPeerSinkRef<IZRUDPSink> m_sink;
    std::string m_strError;
};

// ---- TCP streams ----

// How a stream is cut into packets: the length field's offset and width
// (mode 6: 16 bits, 8: 32 bits), its byte order and a value added to it to
// give the whole packet's length.
struct tagMLFramingParam {
    int32_t nLenOffset = -1;
    uint8_t cLenMode = 0;
    uint8_t bNetOrder = 0;
    int32_t nAddValue = 0;
};

class IZRTCPSink {
public:
    virtual ~IZRTCPSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual IZRTCPSink* GetSafeSink() { return this; }
    virtual void OnCanSend() = 0;
    virtual void OnRecv(int nError, uint32_t dwLen, const uint8_t* pData) = 0;
    virtual void OnClose() = 0;
};

// Owners are made as CWeakFinal<T>; events for a gone owner are dropped.
class IZRTCPSinkSafe : public IZRTCPSink, public virtual CWeakTarget {
public:
    IZRTCPSink* GetSafeSink() override;

protected:
    IZRTCPSinkSafe();
    ~IZRTCPSinkSafe() override;

private:
    class IZRTCPSinkWrap;
    IZRTCPSinkWrap* m_pWrap;
};

class IZRTCP {
public:
    virtual void SetSink(IZRTCPSink* pSink) = 0;
    virtual void ClearSink() = 0;
    virtual bool Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pSent) = 0;
    virtual bool SetSockOpt(int nOption, const void* pValue, uint32_t nLen, int nLevel) = 0;
    virtual bool Attach(CZRAsyncSocket* pSocket) = 0;
    virtual void Close() = 0;
    virtual ~IZRTCP() = default;
};

class CTCPSocketBase : public IZRTCP, public IZRAsyncSocketSink {
public:
    ~CTCPSocketBase() override;

    void SetSink(IZRTCPSink* pSink) override { m_sink.Reset(pSink); }
    void ClearSink() override { m_sink.Reset(nullptr); }
    // A full send buffer watches write events and succeeds with 0 sent.
    bool Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pSent) override;
    bool SetSockOpt(int nOption, const void* pValue, uint32_t nLen, int nLevel) override;
    // Takes ownership and becomes the socket's sink.
    bool Attach(CZRAsyncSocket* pSocket) override;
    void Close() override;

    void OnClose() override;
    void OnRecv(uint32_t dwAvailable, int nError) override;
    void OnSend() override;
    void OnConnect(int) override {}

    CZRAsyncSocket* GetSocket() const { return m_pSocket; }

protected:
    void ReleaseSocket();

    CZRAsyncSocket* m_pSocket = nullptr;
    CPeerSinkRef<IZRTCPSink> m_sink;
};

class CTCPSocket : public CTCPSocketBase {};

// A TCP stream cut into length-framed packets of at most 10,240 bytes. A
// send takes one whole packet or refuses it.
class CMLCombineTCPSocket : public CTCPSocket {
public:
    static constexpr uint32_t kMaxPacket = 10240;
    static constexpr uint32_t kInitialBlock = 5120;
    static constexpr uint32_t kGrowExtra = 1024;

    CMLCombineTCPSocket();
    ~CMLCombineTCPSocket() override;

    using CTCPSocketBase::Attach;
    bool Attach(CZRAsyncSocket* pSocket, const tagMLFramingParam* pParam);
    bool Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pSent) override;
    void OnSend() override;
    void OnRecv(uint32_t dwAvailable, int nError) override;

    bool GetPacketLen(const uint8_t* pData, uint32_t n, uint32_t* pLen) const;
    uint32_t GetRecvCapacity() const { return m_recv.dwCap; }
    uint32_t GetPendingLength() const { return m_send.dwLen - m_send.dwSent; }

private:
    struct Block {
        uint32_t dwLen = 0;  // pending send: packet length; receive: bytes buffered
        uint32_t dwSent = 0;
        uint32_t dwCap = 0;
        uint8_t* pData = nullptr;
    };
    static bool Ensure(Block& b, uint32_t cap, uint32_t keep);
    // Sends what is left of the pending packet; false on a failure.
    bool FlushPending();
    void Broken();

    Block m_send;
    Block m_recv;
    uint32_t m_dwHeaderSize = 0;
    tagMLFramingParam m_param;
    bool m_bFraming = false;
};

class IZRConnectTCPSink {
public:
    virtual ~IZRConnectTCPSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual IZRConnectTCPSink* GetSafeSink() { return this; }
    // nError 0: pSocket is connected and belongs to the sink from now on.
    virtual void OnConnected(int nError, IZRTCP* pSocket) = 0;
};

// Owners are made as CWeakFinal<T>; a connected socket for a gone owner is
// deleted by its wrap.
class IZRConnectTCPSinkSafe : public IZRConnectTCPSink, public virtual CWeakTarget {
public:
    IZRConnectTCPSink* GetSafeSink() override;

protected:
    IZRConnectTCPSinkSafe();
    ~IZRConnectTCPSinkSafe() override;

private:
    class IZRConnectTCPSinkWrap;
    IZRConnectTCPSinkWrap* m_pWrap;
};

class IZRConnectTCP {
public:
    virtual bool Connect(uint32_t dwAddr, uint16_t wPort, bool bFramed, const tagMLFramingParam* pParam) = 0;
    virtual void Close() = 0;
    virtual void SetSink(IZRConnectTCPSink* pSink) = 0;
    virtual void ClearSink() = 0;
    virtual ~IZRConnectTCP() = default;
};

// An outgoing TCP connect; it measures no time-out (its users run their own timers).
class CConnectTCPSocket : public IZRConnectTCP, public IZRAsyncSocketSink {
public:
    ~CConnectTCPSocket() override;

    bool Connect(uint32_t dwAddr, uint16_t wPort, bool bFramed, const tagMLFramingParam* pParam) override;
    void Close() override;
    void SetSink(IZRConnectTCPSink* pSink) override { m_sink.Reset(pSink); }
    void ClearSink() override { m_sink.Reset(nullptr); }

    void OnClose() override {}
    void OnRecv(uint32_t, int) override {}
    void OnSend() override {}
    void OnConnect(int nError) override;

private:
    tagMLFramingParam m_param;
    CZRAsyncSocket* m_pSocket = nullptr;
    CPeerSinkRef<IZRConnectTCPSink> m_sink;
    bool m_bFramed = true;
};

// ---- utilities ----

std::string IPToText(uint32_t dwAddr);
// The system's text for an error code in a new buffer the caller frees (free()).
char* SocketErrorText(int nCode);
char* LastSocketErrorText();
// n bytes into a new zero-terminated block; nothing is kept when the read fails.
bool ReadPackBuffer(CCommPack& pack, uint32_t n, tag_st_buf& out);
