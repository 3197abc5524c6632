#pragma once
// CZRMiniLongCnnMgr: owner of the mini long-connection sessions on the
// long-connection thread. It creates sessions with unique ids, runs the
// requests posted to it, keeps peers' requests until the application answers
// them, filters handshakes that arrive through the server and buffers
// outgoing media in a fixed ring.
//
// Every record names its session by id; the session is looked up in the
// manager's map when the message runs. The application's sinks are kept by
// session id as well, each behind a weak cell of the engine (weakref.h): a
// callback runs under the cell's call lock while the cell lives, and
// DestroyMiniLongCnn cuts the cell, which waits for a callback running on
// another thread, so that none runs or starts once it has returned. The
// callbacks of one session therefore never overlap. Whoever calls
// DestroyMiniLongCnn, ClearBeRequestSink or SendData (its queue-full event)
// must not hold a lock that the application's callbacks take.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "engine/core/msgqueue.h"
#include "engine/core/thread_model.h"
#include "engine/core/weakref.h"
#include "engine/peer/handshake.h"
#include "engine/peer/mlcsession.h"

// Messages of the manager.
enum : uint32_t {
    MLC_MSG_CREATE = 1,
    MLC_MSG_DESTROY = 2,
    MLC_MSG_REQUEST = 3,
    MLC_MSG_ACCEPT = 4,
    MLC_MSG_CANCEL = 5,
    MLC_MSG_MSGDATA = 6,
    MLC_MSG_CSRESULT = 7,
    MLC_MSG_RECVCSCMD = 8,
    MLC_MSG_BEREQUEST_SINK = 9,
    MLC_MSG_SENDDATA = 10,
};

// Records posted to the manager: each is the payload of its message, which
// the queue destroys once handled or dropped.
struct tagMiniRecord : CMsgPayload {};

struct tagMiniCreateRecord : tagMiniRecord {
    uint64_t ullOwnUin = 0;
    uint32_t dwSID = 0;  // 0: a new outgoing session
    IZRMiniLongCnnSink* pSink = nullptr;
};

struct tagMiniRequestRecord : tagMiniRecord {
    uint32_t dwSID = 0;
    uint64_t ullPeerUin = 0;
    uint32_t dwOwnIP = 0;  // network order
    uint16_t wSessionType = 0;
    tag_st_stru16 strClientTag;
    CByteBuffer capBlob;
    tag_st_stru16 strNickname;
};

struct tagMiniAcceptRecord : tagMiniRecord {
    uint32_t dwSID = 0;
    uint32_t dwOwnIP = 0;
    tag_st_stru16 strClientTag;
    CByteBuffer capBlob;
    tag_st_stru16 strNickname;
};

struct tagMiniCancelRecord : tagMiniRecord {
    uint32_t dwSID = 0;
    tagMiniCancelInfo info;
};

struct tagMiniMsgDataRecord : tagMiniRecord {
    uint32_t dwSID = 0;
    uint8_t cChannelCmd = 0;
    CByteBuffer data;
};

struct tagMiniResultRecord : tagMiniRecord {
    uint32_t dwSID = 0;
    uint16_t wCmd = 0;
    uint32_t dwTimeOut = 0;  // non-zero: the body is the request that timed out
    CByteBuffer body;
};

struct tagMiniRecvCmdRecord : tagMiniRecord {
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    CByteBuffer data;
    // The system message's sender; a handshake naming another account is dropped.
    uint64_t ullSenderUin = 0;
};

struct tagMiniBeRequestSinkRecord : tagMiniRecord {
    IZRMiniLongCnnBeRequestSink* pSink = nullptr;
};

class IZRMiniLongCnnMgr {
public:
    virtual ~IZRMiniLongCnnMgr() = default;
    virtual bool CreateMiniLongCnn(CZRMiniLongCnnSessionBase** ppSession, uint64_t ullOwnUin, uint32_t* pSID,
                                   IZRMiniLongCnnSink* pSink) = 0;
    virtual bool GetSessionType(IZRMiniLongCnn* pSession, uint16_t* pType) = 0;
    virtual bool GetSessionPeerUin(IZRMiniLongCnn* pSession, uint64_t* pUin) = 0;
    virtual bool GetPeerContextBuf(IZRMiniLongCnn* pSession, CByteBuffer* pBuf) = 0;
    virtual bool GetSessionByte(IZRMiniLongCnn* pSession, uint8_t* pByte) = 0;
    virtual bool GetChannelType(IZRMiniLongCnn* pSession, uint32_t* pType) = 0;
    virtual bool ClearBeRequestSink() = 0;
};

class CZRMiniLongCnnMgr : public IZRMiniLongCnnMgr, public CMsgProc, public CTimerSink {
public:
    static constexpr uint32_t kMaxDataLen = 2048;
    static constexpr uint32_t kRingSlots = 50;
    static constexpr uint32_t kMaxCancelled = 20;
    static constexpr int64_t kCancelledMaxAge = 30;   // seconds
    static constexpr int64_t kPendingMaxAge = 300;    // seconds, the peer's own wait for an answer

    // The manager's collaborators: where the sessions' events go, where
    // their handshakes go to the server, and what makes a session. It
    // reaches nothing else of the engine but the long-connection thread's
    // queue.
    CZRMiniLongCnnMgr(IMiniLongCnnEvents& events, IMiniCSLink& link, MiniLongCnnFactory factory);
    ~CZRMiniLongCnnMgr() override;

    // Long-connection thread (asserted).
    bool CreateMiniLongCnn(CZRMiniLongCnnSessionBase** ppSession, uint64_t ullOwnUin, uint32_t* pSID,
                           IZRMiniLongCnnSink* pSink) override;
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
    void OnTimer(uint32_t dwTimerId) override;

    // Any thread.
    bool GetSessionType(IZRMiniLongCnn* pSession, uint16_t* pType) override;
    bool GetSessionPeerUin(IZRMiniLongCnn* pSession, uint64_t* pUin) override;
    bool GetPeerContextBuf(IZRMiniLongCnn* pSession, CByteBuffer* pBuf) override;
    bool GetSessionByte(IZRMiniLongCnn* pSession, uint8_t* pByte) override;
    bool GetChannelType(IZRMiniLongCnn* pSession, uint32_t* pType) override;
    bool ClearBeRequestSink() override;
    // Posts a record as the message's payload; the queue owns it from here
    // (destroyed at once when refused).
    bool Post(uint32_t dwMsg, tagMiniRecord* pRecord);
    // Detaches the application's sink (waiting for callbacks running on
    // other threads), then posts the session's destruction. False for a
    // session that is not (or no longer) known.
    bool DestroyMiniLongCnn(IZRMiniLongCnn* pSession);
    bool DestroyMiniLongCnn(uint32_t dwSID);
    // The id of a session the application holds; false when unknown.
    bool FindSessionId(IZRMiniLongCnn* pSession, uint32_t* pSID);
    // Copies the data into the send ring and posts its sending.
    bool SendData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen);
    bool SendData(uint32_t dwSID, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen);

    // The application's callbacks (the sessions call these by their id);
    // FireSendCSData hands the handshake to the link while the application
    // holds the session.
    void FireCreateMiniLongCnn(IZRMiniLongCnn* pSession, IZRMiniLongCnnSink* pSink, uint32_t dwSID);
    bool FireBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin);
    bool FireSendCSData(uint32_t dwSID, uint16_t wCmd, const uint8_t* pData, uint32_t dwLen);
    bool FireRecvMsgData(uint32_t dwSID, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen);
    bool FireRecvData(uint32_t dwSID, const uint8_t* pData, uint32_t dwLen);
    bool FireSessionEvent(uint32_t dwSID, uint32_t dwEvent, uint32_t dwArg);

    // For tests (long-connection thread).
    size_t SessionCount() const { return m_sessions.size(); }
    size_t PendingCount() const { return m_pending.size(); }
    size_t CancelledCount() const { return m_cancelled.size(); }
    CZRMiniLongCnnSessionBase* FindSession(uint32_t dwSID);
    uint32_t RingUsed();

private:
    struct Pending {
        tagHandShakeSC* pRequest;
        int64_t llTime;
    };
    struct Cancelled {
        uint64_t ullPeerUin;
        uint32_t dwSID;
        int64_t llTime;
    };
    struct SendRecord : CMsgPayload {
        SendRecord(uint32_t sid, uint8_t cmd, uint32_t slot, uint32_t len)
            : dwSID(sid), cChannelCmd(cmd), dwSlot(slot), dwLen(len) {}
        uint32_t dwSID;
        uint8_t cChannelCmd;
        uint32_t dwSlot;
        uint32_t dwLen;
    };
    struct SinkEntry {
        CZRMiniLongCnnSessionBase* pSession;
        IZRMiniLongCnnSink* pSink;
        CWeakCell* pCell;  // one reference held by the entry
    };

    // Runs fn(session, sink) under the session's cell while it is not cut;
    // false when there is no sink or the call did not run.
    template <class Fn>
    bool CallSink(uint32_t dwSID, Fn fn);
    // Removes the session's entry and cuts its cell; false when absent.
    bool Detach(uint32_t dwSID, CZRMiniLongCnnSessionBase** ppSession);
    void SetBeRequestSink(IZRMiniLongCnnBeRequestSink* pSink);

    bool ChooseSID(uint32_t* pSID);
    void DoDestroy(uint32_t dwSID);
    void OnRecvCSCmd(tagMiniRecvCmdRecord* rec);
    void OnSendDataMsg(SendRecord* rec);
    void ReleaseSlot(uint32_t dwSlot);
    void PrunePending();
    void PruneCancelled();
    bool TakeCancelled(uint64_t ullPeerUin, uint32_t dwSID);
    void AddCancelled(uint64_t ullPeerUin, uint32_t dwSID);

    IMiniLongCnnEvents& m_events;
    IMiniCSLink& m_link;
    const MiniLongCnnFactory m_factory;

    // Touched on the long-connection thread only (the entry points assert it).
    std::map<uint32_t, CZRMiniLongCnnSessionBase*> m_sessions;
    std::map<uint32_t, Pending> m_pending;
    std::vector<Cancelled> m_cancelled;
    CCSHandShakeCodec m_hsCodec;
    CContextDataCodec m_ctxCodec;

    // Send ring.
    CMutex m_ringLock;
    uint8_t (*m_pRing)[kMaxDataLen];
    uint32_t m_dwStart = 0;
    uint32_t m_dwEnd = 0;

    // Sinks, by session id; destructions whose post was refused.
    std::mutex m_gateLock;
    std::map<uint32_t, SinkEntry> m_sinks;
    IZRMiniLongCnnBeRequestSink* m_pBeRequestSink = nullptr;
    CWeakCell* m_pBeRequestCell = nullptr;
    std::vector<uint32_t> m_retryDestroy;
};

// The engine's manager, made on first use with the proxy as its events, the
// engine's bridge (GetMiniCSBridge) as its link and the factory installed at
// the time of each creation (SetMiniLongCnnFactory).
CZRMiniLongCnnMgr* GetMiniLongCnnMgr();
