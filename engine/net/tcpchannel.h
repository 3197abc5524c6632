#pragma once
// The client/server transport: connects to one server, keeps the packets to
// send with their tries and resend interval, and reports exhausted packets.
// Core thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/thread_model.h"
#include "engine/net/csocket.h"

class CTCPChannelSink {
public:
    enum : int { kReasonTries = 0, kReasonClosed = 1 };

    virtual ~CTCPChannelSink() = default;
    virtual void OnConnect(bool bSuccess) = 0;
    virtual void OnClose() = 0;
    virtual void OnTimeOut(uint32_t dwCookie, int nReason) = 0;
    // The bytes are valid only during the call.
    virtual void OnRecv(const uint8_t* pData, uint32_t dwLen) = 0;
};

class CTCPChannel : public CCombineTCPSocketSink, public CZRConnectXxxSocketSink {
public:
    // nKind: 6 (TCP, 16-bit big-endian length in front) or 17 (UDP datagrams).
    explicit CTCPChannel(int nKind);
    ~CTCPChannel() override;
    CTCPChannel(const CTCPChannel&) = delete;
    CTCPChannel& operator=(const CTCPChannel&) = delete;

    void SetSink(CTCPChannelSink* pSink) { m_pSink = pSink; }
    void Connect(const char* host, uint16_t port);
    // Copies the packet into the send list; it goes out on the next write event.
    bool Send(const uint8_t* pData, uint32_t dwLen, uint32_t* pdwCookie, int nTries, uint32_t dwIntervalMs,
              bool bCallTimeOut);
    bool Cancel(uint32_t dwCookie);
    // Empties the list; entries with bCallTimeOut are reported with the reason.
    void ClearAll(int nReason);
    // Empties the list without callbacks.
    void Clear();

    int GetKind() const { return m_nKind; }
    size_t GetSendCount();
    bool IsConnected() const;

    // CZRConnectXxxSocketSink
    void OnConnect(bool bSuccess) override;
    // CCombineTCPSocketSink
    void OnRecvPacket(const uint8_t* pData, uint32_t dwLen) override;
    void OnCanSend() override;
    void OnClose() override;
    void OnIdle() override;

private:
    struct SendEntry {
        std::vector<uint8_t> packet;
        int nTries = 0;
        uint32_t dwInterval = 0;
        // Milliseconds of the channel's clock; 0 = due at once. Resends keep
        // the interval to the millisecond (a 500 ms interval waits 500 ms).
        uint64_t u64NextSend = 0;
        bool bCallTimeOut = false;
    };

    // Milliseconds of a monotonic clock built from the tick count (safe across
    // its wrap); starts above 0, so a next send time of 0 is always due.
    uint64_t NowMs();
    CSynSocket* DataSocket();
    bool SendOn(const std::vector<uint8_t>& packet);
    // While the socket takes nothing: due entries lose a try, exhausted ones are reported.
    void ExpireBlocked();
    // Tells the core table when the next resend falls due.
    void AskIdleForResend();

    tag_st_str m_strHost;
    uint16_t m_wPort = 0;
    std::map<uint32_t, SendEntry> m_sendList;
    CMutex m_sendLock;
    uint32_t m_dwCookie = 0;
    // Owned by CZRCSProcessor, which outlives it: the channel is the
    // processor's member, and the processor clears this before the channel
    // goes (its destructor, DeleteCSProcessorSoon). Called only synchronously,
    // from the events of the channel's own sockets below, which are reached
    // weakly and go with the channel; nothing is deferred to the sink.
    CTCPChannelSink* m_pSink = nullptr;
    int m_nKind;
    // Made as CWeakFinal: a posted message, timer or socket event for one of
    // them that is still pending when the channel goes reaches nothing.
    std::unique_ptr<CZRConnectXxxSocket> m_pConnect;
    std::unique_ptr<CCombineTCPSocket> m_pTcp;
    std::unique_ptr<CCombineUDPSocket> m_pUdp;

    // Channel milliseconds when the socket was first found blocked with packets due; 0 when not.
    uint64_t m_u64BlockedSince = 0;
    CMutex m_clockLock;
    uint32_t m_dwLastTick;
    uint64_t m_u64Ms = 1000;
};
