#pragma once
// The engine's client/server endpoint: numbers and frames requests, keeps
// them pending until their reply or time-out, holds back enciphered requests
// until the session key is known, and hands server pushes to their handler.
// Core thread only.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/msgqueue.h"
#include "engine/core/thread_model.h"
#include "engine/net/cscodec.h"
#include "engine/net/cspacket.h"
#include "engine/net/netsendsink.h"
#include "engine/net/tcpchannel.h"

// Bytes that a pending request must hold at an offset of its encoded body.
struct tag_st_cs_pattern {
    uint16_t wOffset = 0;
    uint16_t wLen = 0;
    const uint8_t* pBytes = nullptr;
};

// The processor's send face, used by every service component.
class IZRCSSender {
public:
    static constexpr uint32_t kAnyValue = 0xFFFFFFFFu;

    virtual ~IZRCSSender() = default;
    // True when accepted (sent to the channel or held back); the outcome then
    // comes through the sink exactly once.
    virtual bool SendData(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink) = 0;
    // Drop pending requests without callbacks; the sink is compared as its GetSafeSink value.
    virtual bool CancelBySink(IZRNetSendSink* pSink) = 0;
    virtual bool CancelByUser(tag_pt_cs_rq* pRq) = 0;
    // A pending request of the command whose user value halves (unless both
    // are kAnyValue) and pattern (when given) match.
    virtual bool IsSending(uint16_t wCmd, uint32_t dwValueLow = kAnyValue, uint32_t dwValueHigh = kAnyValue,
                           const tag_st_cs_pattern* pPattern = nullptr) = 0;
    // Appends the pending requests of the command, each with a reference for the caller.
    virtual bool GetPendingRequests(uint16_t wCmd, std::vector<tag_pt_cs_rq*>& out) = 0;
    // Sends the answer to a push (its command and sequence) later than the
    // push handler returned, once, as the handler's answer would have gone;
    // false when it was not sent. The reply stays the caller's.
    virtual bool SendPushReply(uint16_t, uint16_t, tag_pt_cs_rq*, IZRCmdCodec*) { return false; }
};

// Receiver of server packets that match no pending request. A handler that
// wants an answer sent sets both outputs (the reply carries the caller's reference).
class IServerPushMsgSink {
public:
    virtual ~IServerPushMsgSink() = default;
    virtual void OnServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                                 IZRCmdCodec** ppCodec) = 0;
};

// Called on the core thread when the connection of a running processor
// closes (the engine's network-broken event). Null clears it.
using CSNetBrokenHandler = void (*)();
void SetCSNetBrokenHandler(CSNetBrokenHandler handler);

class CZRCSProcessor : public CTCPChannelSink, public IZRCSSender {
public:
    static constexpr uint32_t kMaxHostLen = 49;

    // nKind: 6 (TCP) or 17 (UDP).
    explicit CZRCSProcessor(int nKind = 6);
    ~CZRCSProcessor() override;
    CZRCSProcessor(const CZRCSProcessor&) = delete;
    CZRCSProcessor& operator=(const CZRCSProcessor&) = delete;

    // Keeps at most 49 characters of the host.
    void SetServer(const char* host, uint16_t port);
    void GetServer(tag_st_str& host, uint16_t& port) const;
    bool Start();
    void Stop(uint8_t cReason);
    bool SetSession(uint32_t dwUin, uint32_t dwVersion, uint32_t dwSessionValue, const tag_st_buf& bufKey);
    bool SetExtHeaderValue(uint32_t dwValue);
    void FireSendCacheData(bool bKeyKnown);
    bool IsRunning() const { return m_bRunning.load(); }
    bool HasSessionKey() const { return m_bKey.load(); }
    void SetPushHandler(IServerPushMsgSink* pHandler) { m_pPushHandler = pHandler; }
    void GetPushHandler(IServerPushMsgSink** ppHandler) const {
        if (ppHandler) *ppHandler = m_pPushHandler;
    }
    IServerPushMsgSink* GetPushHandler() const { return m_pPushHandler; }
    uint8_t GetStopReason() const { return m_cStopReason; }
    int GetKind() const { return m_nKind; }

    size_t GetPendingCount();
    size_t GetCacheCount();
    CTCPChannel& GetChannel() { return m_channel; }
    CZRCSCodec& GetCodec() { return m_codec; }

    // IZRCSSender
    bool SendData(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink) override;
    bool CancelBySink(IZRNetSendSink* pSink) override;
    bool CancelByUser(tag_pt_cs_rq* pRq) override;
    bool IsSending(uint16_t wCmd, uint32_t dwValueLow = kAnyValue, uint32_t dwValueHigh = kAnyValue,
                   const tag_st_cs_pattern* pPattern = nullptr) override;
    bool GetPendingRequests(uint16_t wCmd, std::vector<tag_pt_cs_rq*>& out) override;
    bool SendPushReply(uint16_t wCmd, uint16_t wSeq, tag_pt_cs_rq* pReply, IZRCmdCodec* pCodec) override;

    // CTCPChannelSink
    void OnConnect(bool bSuccess) override;
    void OnClose() override;
    void OnTimeOut(uint32_t dwCookie, int nReason) override;
    void OnRecv(const uint8_t* pData, uint32_t dwLen) override;

private:
    // A pending or held-back request; holds a reference on its sink and record.
    struct tag_stCSPacket {
        uint16_t wCmd = 0;
        uint16_t wSeq = 0;
        bool bEncrypt = false;
        uint32_t dwCookie = 0;
        IZRCmdCodec* pCodec = nullptr;
        IZRNetSendSink* pSink = nullptr;
        tag_pt_cs_rq* pRq = nullptr;
    };

    static tag_stCSPacket MakeEntry(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink);
    static void ReleaseEntry(tag_stCSPacket& e);
    static void ReportTimeOut(tag_stCSPacket& e);
    static uint32_t Key(uint16_t wCmd, uint16_t wSeq) { return uint32_t(wCmd) | uint32_t(wSeq) << 16; }

    void OnPacket(const uint8_t* pData, uint32_t dwLen);
    void HandleReply(tag_stCSPacket& e, uint16_t wCmd, uint16_t wSeq, uint16_t wFlags);
    void HandlePush(uint16_t wCmd, uint16_t wSeq, uint16_t wFlags);
    // Encodes a push's answer and hands it to the channel, running or not.
    bool SendReplyPacket(uint16_t wCmd, uint16_t wSeq, tag_pt_cs_rq* pReply, IZRCmdCodec* pCodec);
    bool PatternMatches(const tag_stCSPacket& e, const tag_st_cs_pattern& pattern);
    void CancelWhere(bool (*match)(const tag_stCSPacket&, const void*), const void* arg);
    // Forgets a no-reply request's command and sequence; true when it was one
    // of the last kNoReplyKept sent (m_pendingLock held).
    bool TakeNoReply(uint32_t key);

    // No-reply requests remembered, so that a server answering one anyway is
    // not taken for a push (whose handler would answer it again).
    static constexpr size_t kNoReplyKept = 64;

    int m_nKind;
    CMutex m_pendingLock;
    std::map<uint32_t, tag_stCSPacket> m_pending;
    std::deque<uint32_t> m_noReply;
    CMutex m_cacheLock;
    std::deque<tag_stCSPacket> m_cache;
    CZRCSCodec m_codec;
    CCsSeqManager m_seq;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bKey{false};
    char m_szHost[kMaxHostLen + 1] = {};
    uint16_t m_wPort = 0;
    IServerPushMsgSink* m_pPushHandler = nullptr;
    CTCPChannel m_channel;
    uint8_t m_cStopReason = 0;
};

// The engine's CS processor (channel kind 6), made on first use; its sender face.
IZRCSSender* GetCSSender();
// The same processor as its class.
CZRCSProcessor* GetCSProcessor();
// Installs another processor as the engine's: the push handler of the one
// held (if any) moves to the new one and the old one is stopped and deleted.
void ReplaceCSProcessor(CZRCSProcessor* pNew);
// Deletes a processor on the core thread's next pass, outside the callback
// that may be running now (at once when nothing can be queued); from now on
// its connection reaches it no more.
void DeleteCSProcessorSoon(CZRCSProcessor* p);
