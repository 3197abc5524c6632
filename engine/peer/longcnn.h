#pragma once
// CLongConnection: long connections between the signed-in client and a peer
// for the transfers (online pictures, custom faces, files). A session is
// negotiated with CC messages relayed by the server, in the new form (peers
// of client version 1265 and up), the old form (below) or both (version 0),
// then carried through a TCP relay room: one side applies for a room and
// tells the other where it is (CC 75), the other side joins it.
//
// The transfers own their sessions: they register a feature listener
// (CLongConnectionBeRequestSink) for incoming requests, open their own with
// NewSession + SetSessionSink + RequestHandShake, accept or cancel, and send
// with SendData once event 3 (connected) came.
//
// Threads: every operation runs on the core thread except SendData and
// SetChannelFlags, which may also be called on the channel's thread (from
// inside OnRecv / OnChannelEvent), and the listener registrations (any thread). OnSessionEvent comes on the core thread;
// OnChannelEvent and OnRecv on the channel's thread, under the component's
// session lock: once RemoveSession, CancelHandShake or SetSessionSink(null)
// has returned, the old sink is never called again. A sink must not wait for
// the core thread inside OnRecv / OnChannelEvent.
//
// A session's sink goes with the session: an event that ends a session is
// raised to the sink the session had, and a later session with the same
// (wrapped) id starts without one.
//
// Log module "LongCnn".
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/records.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/contacts/selfinfo.h"
#include "engine/core/msgqueue.h"
#include "engine/peer/longcnn_codecs.h"
#include "engine/peer/longcnnchn.h"

// Session events (OnSessionEvent).
enum : uint32_t {
    LONGCNN_EVENT_ACCEPTED = 0,
    LONGCNN_EVENT_REFUSED = 1,
    LONGCNN_EVENT_CANCELLED = 2,
    LONGCNN_EVENT_CONNECTED = 3,
    LONGCNN_EVENT_FAILED = 4,  // connect failed or channel closed
};

// Session states.
enum : uint32_t {
    LONGCNN_STATE_CREATED = 0,
    LONGCNN_STATE_REQUESTED = 1,
    LONGCNN_STATE_ACCEPTED = 2,
    LONGCNN_STATE_WAIT_SIGNATURE = 3,
    LONGCNN_STATE_CHANNEL_STARTED = 4,
    LONGCNN_STATE_CONNECTED = 5,
};

// Peers from this client version on understand the new forms.
constexpr uint16_t kLongCnnNewFormVersion = 1265;
// Peers from this long-connection version on speak the channel commands.
constexpr uint16_t kLongCnnChnCmdVersion = 200;

class CLongConnectionSink;

// One session. Its owner (the transfer) may read and write it through
// FindSession on the core thread.
struct tagLongCnnSession {
    tagLongCnnSession() = default;
    ~tagLongCnnSession();
    tagLongCnnSession(const tagLongCnnSession&) = delete;
    tagLongCnnSession& operator=(const tagLongCnnSession&) = delete;

    uint32_t dwSessionId = 0;      // 16-bit values
    tag_st_buf bufFeatureKey;      // 16 bytes
    uint32_t dwServiceNo = 0;      // set by the owner (4000, 4002, ...); 4000: no direct header
    uint8_t cActive = 0;           // 1 on the requesting side
    uint64_t uPeerUin = 0;
    uint16_t wPeerClientVer = 0;   // major*100+minor; 0 unknown
    uint16_t wPeerLongCnnVer = 0;  // from the peer's request/accept; 1 for the old form
    // Copied from the peer's request or accept (body offsets 22, 34, 39, 45).
    uint16_t wPeerValue22 = 0;
    uint8_t cPeerValue34 = 0;
    uint16_t wPeerValue39 = 0;
    uint8_t cPeerValue45 = 0;
    uint32_t dwPeerIP = 0;         // network order
    uint8_t cCaller = 0;           // last argument of RequestHandShake
    tag_st_buf bufExtraTlv;        // sent as TLV 12 when not empty
    uint32_t dwState = LONGCNN_STATE_CREATED;
    // The session's channel (owned; destroying the session stops it).
    std::unique_ptr<CLongCnnChn> pChannel;
    // A channel waiting for the signature (state 3): its parameters.
    tagLongCnnChnParam pendingParam;
    // The key of the room this side applied for (sent in the room notice).
    tag_st_buf bufRelayKey;
};

// Listener for incoming requests of one feature.
class CLongConnectionBeRequestSink {
public:
    virtual ~CLongConnectionBeRequestSink() = default;
    // Set cAccepted to 1 to take the session: the listener then sets its
    // sink and accepts or cancels it. Core thread.
    virtual void OnBeLongCnnRequest(const tag_st_buf& featureKey, uint64_t uPeerUin, uint32_t dwSessionId,
                                    tag_pt_pc_longcnn* pRequest, uint8_t& cAccepted) = 0;
};

class CLongConnectionSink {
public:
    virtual ~CLongConnectionSink() = default;
    // Core thread. data: the accept's TLV bytes for event 0, else empty.
    virtual void OnSessionEvent(uint64_t uPeerUin, uint32_t dwSessionId, uint32_t dwEvent,
                                const tag_st_buf& data) = 0;
    // Channel thread: the channel can take more data.
    virtual void OnChannelEvent(uint64_t uPeerUin, uint32_t dwSessionId) = 0;
    // Channel thread: one received packet.
    virtual void OnRecv(uint64_t uPeerUin, uint32_t dwSessionId, const tagLongCnnRecvInfo& info,
                        const uint8_t* pData, uint32_t dwLen) = 0;
};

// What the component needs of the engine around it; the default reaches
// the message centre, the self information, the info centre and the real
// TCP relay channel. Tests install their own.
class ILongCnnEnv {
public:
    virtual ~ILongCnnEnv() = default;
    // One CC message to the peer, no reply sink; wCCSeq 0: the next CC sequence.
    virtual bool SendCC(uint64_t uPeerUin, uint16_t wCCCmd, uint16_t wCCSeq, const CByteBuffer& body) = 0;
    // The peer's client version from its user information (0 when unknown).
    virtual uint16_t PeerClientVersion(uint64_t uPeerUin) = 0;
    // The own address as the server sees it (network order).
    virtual uint32_t SelfAddress() = 0;
    virtual uint64_t SelfUin() = 0;
    // The relay signature (type 4): the signature bytes sent to the relay
    // server and the 16-byte key the relay packets are enciphered with.
    // False when no fresh one is held.
    virtual bool RelaySignature(tag_st_buf& signature, tag_st_buf& key) = 0;
    virtual bool UpdateSignature(CUpdateSignatureSink* pSink) = 0;
    virtual void CancelUpdateSignature(CUpdateSignatureSink* pSink) = 0;
    // A channel started with the parameters, reporting to the sink; null
    // when it cannot be made (the session then fails).
    virtual std::unique_ptr<CLongCnnChn> CreateChannel(const tagLongCnnChnParam& param, CLongCnnChnSink* pSink) = 0;
};
ILongCnnEnv* GetDefaultLongCnnEnv();

class CLongConnection : public IServerPushCCMsgSink,
                        public CLongCnnChnSink,
                        public CUpdateSignatureSink,
                        public CMsgProcSafe {
public:
    // Registers with the message centre when bRegister (the engine's
    // instance); tests drive OnServerCCPushMsg themselves.
    explicit CLongConnection(ILongCnnEnv* pEnv = nullptr, bool bRegister = true);
    ~CLongConnection() override;
    CLongConnection(const CLongConnection&) = delete;
    CLongConnection& operator=(const CLongConnection&) = delete;

    // ---- used by the transfers ----
    // Any thread (the transfer centres register while the engine starts).
    bool RegisterBeRequestSink(const tag_st_buf& featureKey, CLongConnectionBeRequestSink* pSink);
    // Removes every entry of the listener (its owner is going away).
    bool UnregisterBeRequestSink(CLongConnectionBeRequestSink* pSink);
    bool NewSession(uint64_t uPeerUin, uint32_t& dwSessionId);
    // Erases the session (stopping its channel) and its sink; nothing is sent.
    bool RemoveSession(uint64_t uPeerUin, uint32_t dwSessionId);
    bool FindSession(uint64_t uPeerUin, uint32_t dwSessionId, tagLongCnnSession** ppSession);
    // True when the session exists; null clears the sink.
    bool SetSessionSink(uint64_t uPeerUin, uint32_t dwSessionId, CLongConnectionSink* pSink);
    // False without a session or channel. Any thread.
    bool SendData(uint64_t uPeerUin, uint32_t dwSessionId, tagLongCnnSendParam& param, const uint8_t* pData,
                  uint32_t dwLen);
    // Callers pass (1, 0) or (1, 1). Any thread.
    bool SetChannelFlags(uint64_t uPeerUin, uint32_t dwSessionId, uint8_t cWatchRead, uint8_t cWatchWrite);
    bool RequestHandShake(uint64_t uPeerUin, uint32_t dwSessionId, const tag_st_buf& data, uint8_t cCaller = 0);
    bool CancelHandShake(uint64_t uPeerUin, uint32_t dwSessionId, const tag_st_buf* pData = nullptr);
    bool AcceptHandShake(uint64_t uPeerUin, uint32_t dwSessionId, const tag_st_buf* pData = nullptr);

    // Number of sessions (all peers).
    size_t SessionCount();
    // The next session id NewSession takes (tests).
    void SetNextSessionId(uint16_t wId) { m_wNextSessionId = wId; }

    // IServerPushCCMsgSink
    void OnServerCCPushMsg(uint16_t wCCCmd, tag_pt_cs_svrpush* pPush, tag_pt_sysmsg_ccmsg_rs* pMsg) override;
    // CLongCnnChnSink
    void OnConnect(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, bool bSuccess) override;
    void OnClose(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn) override;
    void OnChannelEvent(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn) override;
    void OnRecv(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, const tagLongCnnRecvInfo& info,
                const uint8_t* pData, uint32_t dwLen) override;
    void OnRoomApplied(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, uint32_t dwRoomIP,
                       uint16_t wRoomPort, uint32_t dwRoomNo) override;
    // CUpdateSignatureSink
    void OnUpdateSignature(bool bSuccess) override;
    // CMsgProc: channel events moved to the core thread.
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;

    static const uint16_t kCCCmds[8];

private:
    using Key = std::pair<uint32_t, uint32_t>;  // (peer uin, session id)
    struct Listener {
        tag_st_buf key;
        CLongConnectionBeRequestSink* pSink;
    };

    tagLongCnnSession* Find(uint64_t uPeerUin, uint32_t dwSessionId);
    // Creates or replaces; the old session (and its sink) go.
    tagLongCnnSession* Store(uint64_t uPeerUin, uint32_t dwSessionId);
    // Takes the session and its sink out (under the lock) and destroys the
    // session outside it; returns the sink it had.
    CLongConnectionSink* Erase(uint64_t uPeerUin, uint32_t dwSessionId);
    CLongConnectionSink* SinkOf(uint64_t uPeerUin, uint32_t dwSessionId);
    // The same, for a caller that holds m_lock.
    tagLongCnnSession* FindLocked(uint64_t uPeerUin, uint32_t dwSessionId);
    CLongConnectionSink* SinkOfLocked(uint64_t uPeerUin, uint32_t dwSessionId);
    void Raise(CLongConnectionSink* pSink, uint64_t uPeerUin, uint32_t dwSessionId, uint32_t dwEvent,
               const tag_st_buf& data = tag_st_buf());

    bool SendRequest_PreYloGen1(tagLongCnnSession& s, const tag_st_buf& data);
    bool SendRequest_YloGen1(tagLongCnnSession& s, const tag_st_buf& data);
    void FillPcRecord(const tagLongCnnSession& s, tag_pt_pc_longcnn& rec);
    bool SendCancel(tagLongCnnSession& s, uint16_t wCCCmd);
    void AskListeners(uint64_t uPeerUin, uint32_t dwSessionId, tag_pt_pc_longcnn* pRec);
    void CopyPeerValues(tagLongCnnSession& s, const tag_pt_pc_longcnn& rec, uint16_t wClientVer);

    void OnPushMsg_PC_Request(tag_pt_sysmsg_ccmsg_rs* pMsg);
    void OnPushMsg_PC_Accept(tag_pt_sysmsg_ccmsg_rs* pMsg);
    void OnPushMsg_PC_Cancel(tag_pt_sysmsg_ccmsg_rs* pMsg);
    void OnPushMsg_PC_NotifyCnnInfo(tag_pt_sysmsg_ccmsg_rs* pMsg);
    void OnPushMsg_Mobile_Request(tag_pt_sysmsg_ccmsg_rs* pMsg);
    void OnPushMsg_Mobile_Cancel(tag_pt_sysmsg_ccmsg_rs* pMsg);
    void OnPushMsg_ServerRelay(tag_pt_sysmsg_ccmsg_rs* pMsg);

    tagLongCnnChnParam ChannelParam(const tagLongCnnSession& s);
    void CreateApplyChannel(uint64_t uPeerUin, uint32_t dwSessionId);
    void CreateJoinChannel(uint64_t uPeerUin, uint32_t dwSessionId, const tag_pt_serverrelay_notify& notice);
    // Starts the channel of a session; false (session failed and erased,
    // event 4 raised) when none could be made.
    bool StartChannel(uint64_t uPeerUin, uint32_t dwSessionId, const tagLongCnnChnParam& param);
    void ConnectOnCore(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, bool bSuccess);
    void CloseOnCore(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn);
    void RoomOnCore(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, uint32_t dwRoomIP,
                    uint16_t wRoomPort, uint32_t dwRoomNo);
    // The session when it still has that channel.
    tagLongCnnSession* FindWithChannel(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn);

    ILongCnnEnv* m_pEnv;
    // Guards the two maps; taken by the channel threads around their sink
    // calls (recursive: a sink may send from inside OnRecv).
    std::recursive_mutex m_lock;
    std::map<uint32_t, std::map<uint32_t, std::unique_ptr<tagLongCnnSession>>> m_sessions;
    std::map<Key, CLongConnectionSink*> m_sinks;
    // The session and the sink found last (under m_lock): the packets of a
    // transfer, sent and received on its channel's thread, find theirs
    // without a search. Each is dropped whenever its map changes.
    struct LastSession {
        bool bValid = false;
        Key key;
        tagLongCnnSession* pSession = nullptr;
    } m_lastSession;
    struct LastSink {
        bool bValid = false;
        Key key;
        CLongConnectionSink* pSink = nullptr;
    } m_lastSink;
    std::vector<Listener> m_listeners;
    uint16_t m_wNextSessionId;

    CCCMobileLongCnnRequestCodec m_mobileRequestCodec;
    CCcLongCnnRequestYloGen2Codec m_pcRequestCodec;
    CCcLongCnnCancelConnYloGen2Codec m_pcCancelCodec;
    CCCMobileLongCnnRefuseCodec m_mobileRefuseCodec;
    CCcLongCnnAcceptYloGen2Codec m_pcAcceptCodec;
    CCcLongCnnNotifyCodec m_pcNotifyCodec;
    CCCServerRelayNotifyCodec m_relayNotifyCodec;
};

// The engine's instance, made on first use (at engine start, core thread
// or before it runs) and kept for the process.
CLongConnection* GetLongConnection();
