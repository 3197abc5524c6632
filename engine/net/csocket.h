#pragma once
// Sockets of the core thread: a non-blocking connect with a time-out, a
// length-framed TCP socket and a datagram socket. Core thread only.
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/imcore.h"
#include "engine/core/msgqueue.h"

class CZRConnectXxxSocketSink {
public:
    virtual ~CZRConnectXxxSocketSink() = default;
    virtual void OnConnect(bool bSuccess) = 0;
};

class CCombineTCPSocketSink {
public:
    virtual ~CCombineTCPSocketSink() = default;
    // The bytes are valid only during the call.
    virtual void OnRecvPacket(const uint8_t* pData, uint32_t dwLen) = 0;
    virtual void OnCanSend() = 0;
    virtual void OnClose() = 0;
    virtual void OnIdle() {}
};

class CZRConnectXxxSocket : public CSynSocket, public CTimerSinkSafe {
public:
    // Posted to itself when a connect fails before it started.
    static constexpr uint32_t kMsgConnectFail = 100;
    static constexpr uint32_t kTimerConnect = 1;
    static constexpr uint32_t kConnectTimeoutMs = 10000;

    explicit CZRConnectXxxSocket(int nProtocol);
    ~CZRConnectXxxSocket() override;

    // Starts a connect; a failure is always reported later through OnConnect(false).
    void Connect(CZRConnectXxxSocketSink* pSink, const char* host, uint16_t port);
    bool InternalConnect(CZRConnectXxxSocketSink* pSink, const char* host, uint16_t port);
    bool CreateSocket();

    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
    void OnRead() override {}
    void OnWrite() override;
    void OnClose() override;
    void OnIdle() override {}
    void OnTimer(uint32_t dwTimerId) override;

    const sockaddr_in& GetAddr() const { return m_addr; }
    const char* GetAddrText() const { return m_strAddr.c_str(); }
    uint16_t GetPort() const { return m_wPort; }
    int GetProtocol() const { return m_nProtocol; }

private:
    // Ends a connect under way: timer killed, handle dropped, sink told.
    void Fail();
    void CloseHandle();

    tag_st_str m_strAddr;
    sockaddr_in m_addr{};
    uint16_t m_wPort = 0;
    // Owned by CTCPChannel, which outlives it: the channel holds this socket
    // in a unique_ptr and destroys it with itself. The sink is called only
    // synchronously from this socket's own message, timer and write events,
    // which reach nothing once the socket is gone (made as CWeakFinal).
    CZRConnectXxxSocketSink* m_pSink = nullptr;
    // A TCP connect is under way: exactly one outcome is still owed.
    bool m_bConnecting = false;
    // Tells a stale failure message from one of the current attempt.
    uint16_t m_wAttempt = 0;
};

// Carries packets whose length is read from a field of the packet itself.
class CCombineTCPSocket : public CSynSocket {
public:
    static constexpr uint32_t kMaxTcpPackageSize = 10240;
    static constexpr uint32_t kRecvCapacity = 5120;
    static constexpr uint32_t kLeftCapacity = 5120;
    // Received packets longer than the receive capacity grow the buffer up to this.
    static constexpr uint32_t kMaxRecvPacket = 1u << 20;

    CCombineTCPSocket();
    ~CCombineTCPSocket() override;

    // nWidthCode 6: 16-bit length field, 8: 32-bit. Without bAsync the owner
    // drives OnRecv, OnCanSend and Send from its own loop.
    bool SetSocket(int s, CCombineTCPSocketSink* pSink, int nLenOffset, int nWidthCode, bool bNetOrder,
                   int nLenAdjust, int nReserved, bool bAsync);
    // True when the packet was sent or kept to be finished on a later write event.
    bool Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pdwSent);
    bool GetPacketLen(const uint8_t* pData, uint32_t dwCount, uint32_t& dwLen) const;
    bool ValidateSendPacket(const uint8_t* pData, uint32_t dwLen) const;
    bool SendLeftData();
    bool SaveSendPacket(const uint8_t* pData, uint32_t dwLen, uint32_t dwSent);
    bool HasLeftData() const { return m_dwLeftSent < m_dwLeftLen; }
    uint32_t GetHeaderSize() const { return m_dwHeaderSize; }

    void OnRecv();
    void OnCanSend();

    void OnRead() override { OnRecv(); }
    void OnWrite() override { OnCanSend(); }
    void OnClose() override;
    void OnIdle() override;

private:
    // Drops a connection that cannot be framed.
    void CloseBroken(const char* why, uint32_t dwLen);
    // Hands on the whole packets received and keeps the start of the next;
    // false when the socket was closed, or the sink closed or re-attached it.
    bool DeliverPackets(int h);

    std::vector<uint8_t> m_left;
    uint32_t m_dwLeftLen = 0;
    uint32_t m_dwLeftSent = 0;
    std::vector<uint8_t> m_recv;
    uint32_t m_dwFilled = 0;
    uint32_t m_dwHeaderSize = 0;
    // Owned by CTCPChannel, which outlives it (a unique_ptr member destroyed
    // with the channel); called only synchronously from this socket's own
    // events, which reach nothing once it is gone.
    CCombineTCPSocketSink* m_pSink = nullptr;
    int m_nLenOffset = -1;
    int m_nWidthCode = 0;
    bool m_bNetOrder = false;
    int m_nLenAdjust = 0;
};

// Datagrams to one destination, reported to the TCP socket's sink interface.
class CCombineUDPSocket : public CSynSocket {
public:
    static constexpr uint32_t kMaxDatagram = 1024;

    explicit CCombineUDPSocket(const sockaddr_in& dest);
    ~CCombineUDPSocket() override = default;

    bool SetSocket(int s, CCombineTCPSocketSink* pSink, bool bAsync);
    bool Send(uint32_t dwLen, const uint8_t* pData, uint32_t* pdwSent);
    void SetDest(const sockaddr_in& dest) { m_dest = dest; }

    void OnRead() override;
    void OnWrite() override;
    void OnClose() override;
    void OnIdle() override;

private:
    sockaddr_in m_dest;
    // Owned by CTCPChannel, which outlives it, as for the TCP socket.
    CCombineTCPSocketSink* m_pSink = nullptr;
};
