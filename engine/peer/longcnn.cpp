/*
 * Sets up long-lived relay connections between two users: handshake messages travel as CC
 * commands, and each agreed session then gets a channel that carries the data. A session goes from
 * requested or created to accepted, then its channel is started and connected; a failure or a
 * cancel from the peer removes it and raises an event on its sink. Handshake steps, timing of
 * signatures and channel state changes run on the core thread, while received data and channel
 * events go to the sink on the calling thread. m_lock guards the session, sink and listener maps
 * for both sides. A session pointer is good until its entry is erased, so code that calls out to a
 * sink looks the session up again afterwards.
 */
#include "engine/peer/longcnn.h"

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/contacts/msgcenter.h"
#include "engine/core/corecheck.h"
#include "engine/signin/extcmd.h"
#include "engine/storage/infocenter.h"
#include "engine/peer/tcprelaychn.h"

namespace {

constexpr const char* kModule = "LongCnn";
// Marks the posted ChnEvent messages; OnMsg drops a message with another number before it casts
// the data.
constexpr uint32_t kMsgChannelEvent = 0x4C8;

// A channel event moved to the core thread.
struct ChnEvent : CMsgPayload {
    // Picks which fields count: kConnect uses bSuccess, kRoom uses the three room fields, and
    // kClose needs neither.
    enum Kind { kConnect, kClose, kRoom } kind = kConnect;
    uint64_t uPeerUin = 0;
    uint32_t dwSessionId = 0;
    CLongCnnChn* pChn = nullptr;  // compared only, never called
    bool bSuccess = false;
    uint32_t dwRoomIP = 0;
    uint16_t wRoomPort = 0;
    uint32_t dwRoomNo = 0;
};

// Folds major and minor into one number that can be compared with kLongCnnNewFormVersion: major 12
// and minor 5 give 1205. The order holds as long as the minor part stays below 100.
uint16_t VersionOf(const tag_pt_sysmsg_ccmsg_rs& m) { return uint16_t(m.cVerMajor * 100 + m.cVerMinor); }

bool SameKey(const tag_st_buf& a, const tag_st_buf& b) { return a == b; }

// Before the core thread exists the caller is the engine's only thread.
bool OnCore() { return GetCoreThreadId() == 0 || IsOnCoreThread(); }

// The environment used when the constructor gets no other one. It reaches the message center, the
// user info and the tickets through the engine's global getters, so CLongConnection itself touches
// these services through ILongCnnEnv, apart from registering its commands.
class CDefaultEnv : public ILongCnnEnv {
public:
    bool SendCC(uint64_t uPeerUin, uint16_t wCCCmd, uint16_t wCCSeq, const CByteBuffer& body) override {
        tag_pt_cc_rq* rq = tag_pt_cc_rq::CreateInstance();
        rq->uPeerUin = uPeerUin;
        rq->wCCCmd = wCCCmd;
        rq->wCCSeq = wCCSeq;
        body.ToStBuf(rq->bufBody);
        const bool ok = GetMsgCenter()->SendCCMsg(rq, nullptr);
        // Gives back the reference that CreateInstance returned, whether or not the send worked;
        // the result is saved first for that reason.
        rq->UnlockRelease();
        return ok;
    }
    // Returns 0 when the peer's info is not at hand. RequestHandShake and CancelHandShake read 0
    // as "version unknown" and use both message forms.
    uint16_t PeerClientVersion(uint64_t uPeerUin) override {
        tag_user_info* info = GetInfoCenter()->GetUserInfo(uPeerUin);
        if (!info) return 0;
        const uint16_t v = uint16_t(info->sClientVer);
        info->UnlockRelease();
        return v;
    }
    uint32_t SelfAddress() override {
        tag_user_info* info = GetInfoCenter()->GetUserInfo(GetSelfUin());
        if (!info) return 0;
        const uint32_t ip = info->dwIP;
        info->UnlockRelease();
        return ip;
    }
    uint64_t SelfUin() override { return GetSelfUin(); }
    // Both parts must be there for success. When the ticket is missing, the key is not asked for
    // and stays as the caller passed it.
    bool RelaySignature(tag_st_buf& signature, tag_st_buf& key) override {
        return GetExtCmdHelper()->GetCachedTicket(signature, 4) && GetSelfInfoEngine()->GetTicket4(key, 4);
    }
    bool UpdateSignature(CUpdateSignatureSink* pSink) override {
        return GetSelfInfoEngine()->UpdateSignature(pSink);
    }
    void CancelUpdateSignature(CUpdateSignatureSink* pSink) override {
        GetSelfInfoEngine()->CancelUpdateSignature(pSink);
    }
    // The parameters must be in place before Start. A channel that does not start is destroyed
    // here and null returned, which StartChannel turns into a failed session.
    std::unique_ptr<CLongCnnChn> CreateChannel(const tagLongCnnChnParam& param, CLongCnnChnSink* pSink) override {
        auto chn = std::make_unique<CTCPRelayChannel>();
        chn->Init(param);
        if (!chn->Start(pSink)) return nullptr;
        return chn;
    }
};

}  // namespace

// The object is static and shared, so callers must not delete it.
ILongCnnEnv* GetDefaultLongCnnEnv() {
    static CDefaultEnv env;
    return &env;
}

// The constructor registers this object for each entry, and OnServerCCPushMsg has a case for each.
// A new command needs both, and the array size has to follow.
const uint16_t CLongConnection::kCCCmds[8] = {
    CC_LONGCNN_MOBILE_REQUEST, CC_LONGCNN_MOBILE_REFUSE, CC_LONGCNN_MOBILE_CANCEL, CC_LONGCNN_USE_RELAY_SERVER,
    CC_LONGCNN_PC_REQUEST,     CC_LONGCNN_PC_ACCEPT,     CC_LONGCNN_PC_CANCEL,     CC_LONGCNN_PC_NOTIFY};

// Destroying a session also destroys its pChannel, which can block until the channel's thread has
// ended; see Erase for where this may happen.
tagLongCnnSession::~tagLongCnnSession() = default;

// Session ids start at a random point from 0 to 0x7FFF and count up in 16 bits, so after 0xFFFF
// comes 0. They must fit in 16 bits because the mobile form carries the id in the CC sequence
// number.
CLongConnection::CLongConnection(ILongCnnEnv* pEnv, bool bRegister)
    : m_pEnv(pEnv ? pEnv : GetDefaultLongCnnEnv()), m_wNextSessionId(uint16_t(GetRandom() & 0x7FFF)) {
    if (bRegister)
        for (uint16_t cmd : kCCCmds) GetMsgCenter()->RegisterServerPushCCMsgSink(cmd, this);
}

CLongConnection::~CLongConnection() {
    // Comes first so that a pending signature request no longer holds this object as its sink
    // while the maps are torn down.
    m_pEnv->CancelUpdateSignature(this);
    // Declared outside the locked block, so the sessions die after the lock is released. A channel
    // thread waiting for m_lock in OnRecv can then get in, find no session and finish, instead of
    // blocking its own shutdown.
    decltype(m_sessions) sessions;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        sessions.swap(m_sessions);
        m_sinks.clear();
        m_lastSession = LastSession();
        m_lastSink = LastSink();
    }
}

// ---- the maps ----

tagLongCnnSession* CLongConnection::Find(uint64_t uPeerUin, uint32_t dwSessionId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return FindLocked(uPeerUin, dwSessionId);
}

// The caller must hold m_lock. The last hit is cached because data calls tend to ask for the same
// session again; a miss is not cached. The cache holds a bare pointer, so whatever changes
// m_sessions has to reset m_lastSession. Keys use the low 32 bits of the uin.
tagLongCnnSession* CLongConnection::FindLocked(uint64_t uPeerUin, uint32_t dwSessionId) {
    const Key key(uint32_t(uPeerUin), dwSessionId);
    if (m_lastSession.bValid && m_lastSession.key == key) return m_lastSession.pSession;
    auto peer = m_sessions.find(key.first);
    if (peer == m_sessions.end()) return nullptr;
    auto it = peer->second.find(dwSessionId);
    if (it == peer->second.end()) return nullptr;
    m_lastSession.bValid = true;
    m_lastSession.key = key;
    m_lastSession.pSession = it->second.get();
    return m_lastSession.pSession;
}

// Lets a channel event through only if the session still owns that very channel. An event posted
// by a channel that has since been replaced or removed gets null here, even if a new session has
// the same peer and id.
tagLongCnnSession* CLongConnection::FindWithChannel(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn) {
    tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
    return s && pChn && s->pChannel.get() == pChn ? s : nullptr;
}

tagLongCnnSession* CLongConnection::Store(uint64_t uPeerUin, uint32_t dwSessionId) {
    // A session with the same peer and id is replaced, not reused: its channel stops and its sink
    // entry goes, so nothing of the old one leaks into the new one. This happens before the lock
    // is taken, since Erase may wait for a channel thread.
    Erase(uPeerUin, dwSessionId);
    auto s = std::make_unique<tagLongCnnSession>();
    s->dwSessionId = dwSessionId;
    s->uPeerUin = uint32_t(uPeerUin);
    tagLongCnnSession* p = s.get();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_lastSession = LastSession();
    m_sessions[uint32_t(uPeerUin)][dwSessionId] = std::move(s);
    return p;
}

// Removes the session and its sink entry together and returns the sink, or null. Callers pass the
// result to Raise, so the final event reaches a sink that can no longer be looked up. Erasing an
// unknown key is harmless and yields null.
CLongConnectionSink* CLongConnection::Erase(uint64_t uPeerUin, uint32_t dwSessionId) {
    std::unique_ptr<tagLongCnnSession> gone;
    CLongConnectionSink* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Both caches go before the maps change; otherwise the next lookup could return the freed
        // session or the removed sink.
        m_lastSession = LastSession();
        m_lastSink = LastSink();
        auto sit = m_sinks.find(Key(uint32_t(uPeerUin), dwSessionId));
        if (sit != m_sinks.end()) {
            sink = sit->second;
            m_sinks.erase(sit);
        }
        auto peer = m_sessions.find(uint32_t(uPeerUin));
        if (peer != m_sessions.end()) {
            auto it = peer->second.find(dwSessionId);
            if (it != peer->second.end()) {
                // Moves the ownership out, so the session vanishes from the map under the lock but
                // is destroyed after it.
                gone = std::move(it->second);
                peer->second.erase(it);
            }
            // Empty peer entries are dropped, so m_sessions has no key without sessions.
            if (peer->second.empty()) m_sessions.erase(peer);
        }
    }
    // Stopping the channel waits for its thread: outside the lock.
    gone.reset();
    return sink;
}

CLongConnectionSink* CLongConnection::SinkOf(uint64_t uPeerUin, uint32_t dwSessionId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return SinkOfLocked(uPeerUin, dwSessionId);
}

// The caller must hold m_lock. Unlike FindLocked, this caches a miss too, as a valid entry with a
// null sink. SetSessionSink therefore has to reset the cache, or a newly set sink would stay
// unseen.
CLongConnectionSink* CLongConnection::SinkOfLocked(uint64_t uPeerUin, uint32_t dwSessionId) {
    const Key key(uint32_t(uPeerUin), dwSessionId);
    if (m_lastSink.bValid && m_lastSink.key == key) return m_lastSink.pSink;
    auto it = m_sinks.find(key);
    m_lastSink.bValid = true;
    m_lastSink.key = key;
    m_lastSink.pSink = it == m_sinks.end() ? nullptr : it->second;
    return m_lastSink.pSink;
}

// A null sink is skipped, so results of Erase and SinkOf can be passed on unchecked. It is called
// without m_lock, and the sink may remove the session during the call; don't use an earlier
// session pointer after it.
void CLongConnection::Raise(CLongConnectionSink* pSink, uint64_t uPeerUin, uint32_t dwSessionId, uint32_t dwEvent,
                            const tag_st_buf& data) {
    if (pSink) pSink->OnSessionEvent(uint32_t(uPeerUin), dwSessionId, dwEvent, data);
}

size_t CLongConnection::SessionCount() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    size_t n = 0;
    for (auto& peer : m_sessions) n += peer.second.size();
    return n;
}

// ---- operations ----

bool CLongConnection::RegisterBeRequestSink(const tag_st_buf& featureKey, CLongConnectionBeRequestSink* pSink) {
    if (!pSink) return false;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The same sink may be listed under several feature keys. A second registration with the same
    // key is kept as well, and the sink is then asked twice per request.
    m_listeners.push_back({featureKey, pSink});
    return true;
}

// Drops every entry of this sink, whatever its feature key. False means it had none.
bool CLongConnection::UnregisterBeRequestSink(CLongConnectionBeRequestSink* pSink) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const size_t before = m_listeners.size();
    std::erase_if(m_listeners, [pSink](const Listener& l) { return l.pSink == pSink; });
    return m_listeners.size() != before;
}

// Opens a session on the requesting side without sending anything. The feature key and service
// number are not filled in here; the request copies them from the session, so they belong there
// before RequestHandShake.
bool CLongConnection::NewSession(uint64_t uPeerUin, uint32_t& dwSessionId) {
    IM_CORE_THREAD_ONLY();
    dwSessionId = m_wNextSessionId++;
    tagLongCnnSession* s = Store(uPeerUin, dwSessionId);
    s->cActive = 1;
    // May be 0 for a peer whose version is not known; an accept or a notice from the peer can
    // still settle the form used.
    s->wPeerClientVer = m_pEnv->PeerClientVersion(uPeerUin);
    return true;
}

// Drops the session silently: the peer gets no message and the sink no event, and the result is
// true even if there was no such session. CancelHandShake is the one that tells the peer.
bool CLongConnection::RemoveSession(uint64_t uPeerUin, uint32_t dwSessionId) {
    IM_CORE_THREAD_ONLY();
    Erase(uPeerUin, dwSessionId);
    return true;
}

// ppSession may be null for a plain existence check; otherwise it is set to null when nothing is
// found. The session stays owned by the map.
bool CLongConnection::FindSession(uint64_t uPeerUin, uint32_t dwSessionId, tagLongCnnSession** ppSession) {
    IM_CORE_THREAD_ONLY();
    tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
    if (ppSession) *ppSession = s;
    return s != nullptr;
}

bool CLongConnection::SetSessionSink(uint64_t uPeerUin, uint32_t dwSessionId, CLongConnectionSink* pSink) {
    IM_CORE_THREAD_ONLY();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // A sink is accepted only for an existing session, so m_sinks gets no entry that Erase would
    // never clean up. The nested lock in Find works because m_lock is recursive.
    if (!Find(uPeerUin, dwSessionId)) return false;
    m_lastSink = LastSink();
    if (pSink)
        m_sinks[Key(uint32_t(uPeerUin), dwSessionId)] = pSink;
    else
        m_sinks.erase(Key(uint32_t(uPeerUin), dwSessionId));
    return true;
}

bool CLongConnection::SendData(uint64_t uPeerUin, uint32_t dwSessionId, tagLongCnnSendParam& param,
                               const uint8_t* pData, uint32_t dwLen) {
    // There is no core-thread check, so other threads may send. Holding the lock across Send keeps
    // the channel alive: Erase has to take the same lock before it can move the session out.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    tagLongCnnSession* s = FindLocked(uPeerUin, dwSessionId);
    if (!s || !s->pChannel) return false;
    return s->pChannel->Send(param, pData, dwLen);
}

bool CLongConnection::SetChannelFlags(uint64_t uPeerUin, uint32_t dwSessionId, uint8_t cWatchRead,
                                      uint8_t cWatchWrite) {
    // Held for the same reason as in SendData: the channel must not be destroyed while its flags
    // are being set.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
    if (!s || !s->pChannel) return false;
    return s->pChannel->SetFlags(cWatchRead, cWatchWrite);
}

// Fills the part shared by the request and the accept. SendRequest_YloGen1 adds bufTlv afterwards,
// while the accept goes out without setting it. The session id sits inside the record, which is
// why these messages use CC sequence 0.
void CLongConnection::FillPcRecord(const tagLongCnnSession& s, tag_pt_pc_longcnn& rec) {
    rec.bufKey = s.bufFeatureKey;
    rec.wVersion = 200;
    rec.w18 = 0;
    rec.w20 = 0;
    rec.w22 = 1;
    rec.dwSessionId = s.dwSessionId;
    rec.dwAddr = m_pEnv->SelfAddress();
    rec.w32 = 0;
    rec.c34 = 2;
    rec.dwServiceNo = s.dwServiceNo;
    rec.w39 = 0;
    rec.dw41 = 0;
    rec.w45 = 0;
    rec.w47 = 0;
}

// The mobile record has no session id, so the id travels as the CC sequence number, where
// OnPushMsg_Mobile_Request reads it back.
bool CLongConnection::SendRequest_PreYloGen1(tagLongCnnSession& s, const tag_st_buf& data) {
    tag_pt_mobile_longcnn* rec = tag_pt_mobile_longcnn::CreateInstance();
    rec->bufKey = s.bufFeatureKey;
    rec->bufData = data;
    CByteBuffer body;
    const bool encoded = m_mobileRequestCodec.Encode(rec, body);
    rec->UnlockRelease();
    if (!encoded) {
        IMLog(1, kModule, "SendRequest_PreYloGen1 CodeST Fail");
        return false;
    }
    return m_pEnv->SendCC(s.uPeerUin, CC_LONGCNN_MOBILE_REQUEST, uint16_t(s.dwSessionId), body);
}

bool CLongConnection::SendRequest_YloGen1(tagLongCnnSession& s, const tag_st_buf& data) {
    tag_pt_pc_longcnn* rec = tag_pt_pc_longcnn::CreateInstance();
    FillPcRecord(s, *rec);
    CByteBuffer body;
    // Encoding is skipped if the TLV cannot be built; both failures end in the same log line and
    // nothing is sent.
    const bool encoded = BuildLongCnnRequestTlv(data, s.bufExtraTlv, rec->bufTlv) && m_pcRequestCodec.Encode(rec, body);
    rec->UnlockRelease();
    if (!encoded) {
        IMLog(1, kModule, "SendRequest_YloGen1 CodeST Fail");
        return false;
    }
    return m_pEnv->SendCC(s.uPeerUin, CC_LONGCNN_PC_REQUEST, 0, body);
}

// Sends the request in the form the peer's version understands. On failure the session is erased
// without an event, so the caller learns it from the return value and must not use the id again.
bool CLongConnection::RequestHandShake(uint64_t uPeerUin, uint32_t dwSessionId, const tag_st_buf& data,
                                       uint8_t cCaller) {
    IM_CORE_THREAD_ONLY();
    tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
    if (!s) return false;
    s->cActive = 1;
    s->cCaller = cCaller;
    // Set before sending, because the handlers for the peer's answers test this state.
    s->dwState = LONGCNN_STATE_REQUESTED;
    IMLog(2, kModule, "Send RequestHandShake dwUin[%u] dwSessionId[%u]", unsigned(uPeerUin), dwSessionId);
    bool sent;
    // With the version unknown, both forms go out, the mobile one first. The second is tried only
    // if the first was sent, and a failure of either counts as failure of the whole request.
    if (s->wPeerClientVer == 0) {
        sent = SendRequest_PreYloGen1(*s, data);
        if (sent) sent = SendRequest_YloGen1(*s, data);
    } else if (s->wPeerClientVer < kLongCnnNewFormVersion) {
        sent = SendRequest_PreYloGen1(*s, data);
    } else {
        sent = SendRequest_YloGen1(*s, data);
    }
    if (!sent) Erase(uPeerUin, dwSessionId);
    return sent;
}

bool CLongConnection::AcceptHandShake(uint64_t uPeerUin, uint32_t dwSessionId, const tag_st_buf*) {
    IM_CORE_THREAD_ONLY();
    tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
    if (!s) return false;
    IMLog(2, kModule, "Send AcceptHandShake dwUin[%u] dwSessionId[%u]", unsigned(uPeerUin), dwSessionId);
    // Nothing is sent to an old peer. The ACCEPTED state is what lets OnPushMsg_ServerRelay create
    // the channel once the notice arrives. Version 0 takes this path too.
    if (s->wPeerClientVer < kLongCnnNewFormVersion) {
        // The old peer's room notice starts the channel.
        s->dwState = LONGCNN_STATE_ACCEPTED;
        return true;
    }
    tag_pt_pc_longcnn* rec = tag_pt_pc_longcnn::CreateInstance();
    FillPcRecord(*s, *rec);
    CByteBuffer body;
    const bool encoded = m_pcAcceptCodec.Encode(rec, body);
    rec->UnlockRelease();
    if (!encoded) {
        IMLog(1, kModule, "RecvPic CodeST Fail");
        return false;
    }
    const bool sent = m_pEnv->SendCC(uPeerUin, CC_LONGCNN_PC_ACCEPT, 0, body);
    // The state changes only after a successful send. On failure the session remains as it was,
    // unlike in RequestHandShake.
    if (sent) s->dwState = LONGCNN_STATE_ACCEPTED;
    return sent;
}

// Builds the cancel in one of two forms. The PC form names the session in its record and uses
// sequence 0; the mobile form holds just the feature key and puts the id in the CC sequence.
bool CLongConnection::SendCancel(tagLongCnnSession& s, uint16_t wCCCmd) {
    CByteBuffer body;
    bool encoded;
    if (wCCCmd == CC_LONGCNN_PC_CANCEL) {
        tag_pt_pc_longcnn_cancel* rec = tag_pt_pc_longcnn_cancel::CreateInstance();
        rec->bufKey = s.bufFeatureKey;
        rec->dwSessionId = s.dwSessionId;
        // The reverse of cActive: 0 when this side opened the session, 1 when the peer did.
        rec->wPassive = s.cActive ? 0 : 1;
        rec->wReason = LONGCNN_CANCEL_REASON_CANCEL;
        encoded = m_pcCancelCodec.Encode(rec, body);
        rec->UnlockRelease();
    } else {
        tag_pt_mobile_longcnn* rec = tag_pt_mobile_longcnn::CreateInstance();
        rec->bufKey = s.bufFeatureKey;
        encoded = m_mobileRefuseCodec.Encode(rec, body);
        rec->UnlockRelease();
    }
    const bool sent =
        encoded && m_pEnv->SendCC(s.uPeerUin, wCCCmd,
                                  wCCCmd == CC_LONGCNN_PC_CANCEL ? 0 : uint16_t(s.dwSessionId), body);
    IMLog(2, kModule, "Send Cancel SubCmd[%d] dwSesionId[%u] bRet[%d]", int(wCCCmd), s.dwSessionId, sent ? 1 : 0);
    return sent;
}

// Tells the peer in the form or forms chosen as in RequestHandShake, but with the PC form first.
// The local session goes even if sending failed, and its sink gets no event because the caller
// asked for the end itself.
bool CLongConnection::CancelHandShake(uint64_t uPeerUin, uint32_t dwSessionId, const tag_st_buf*) {
    IM_CORE_THREAD_ONLY();
    tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
    if (!s) return false;
    bool sent;
    if (s->wPeerClientVer == 0) {
        sent = SendCancel(*s, CC_LONGCNN_PC_CANCEL);
        if (sent) sent = SendCancel(*s, CC_LONGCNN_MOBILE_CANCEL);
    } else if (s->wPeerClientVer < kLongCnnNewFormVersion) {
        sent = SendCancel(*s, CC_LONGCNN_MOBILE_CANCEL);
    } else {
        sent = SendCancel(*s, CC_LONGCNN_PC_CANCEL);
    }
    Erase(uPeerUin, dwSessionId);
    return sent;
}

// ---- incoming CC messages ----

void CLongConnection::OnServerCCPushMsg(uint16_t wCCCmd, tag_pt_cs_svrpush*, tag_pt_sysmsg_ccmsg_rs* pMsg) {
    IM_CORE_THREAD_ONLY();
    if (!pMsg) return;
    switch (wCCCmd) {
        case CC_LONGCNN_MOBILE_REQUEST: OnPushMsg_Mobile_Request(pMsg); break;
        // Refuse and cancel share one handler, so in the mobile form a refusal also reaches the
        // sink as LONGCNN_EVENT_CANCELLED.
        case CC_LONGCNN_MOBILE_REFUSE:
        case CC_LONGCNN_MOBILE_CANCEL: OnPushMsg_Mobile_Cancel(pMsg); break;
        case CC_LONGCNN_USE_RELAY_SERVER: OnPushMsg_ServerRelay(pMsg); break;
        case CC_LONGCNN_PC_REQUEST: OnPushMsg_PC_Request(pMsg); break;
        case CC_LONGCNN_PC_ACCEPT: OnPushMsg_PC_Accept(pMsg); break;
        case CC_LONGCNN_PC_CANCEL: OnPushMsg_PC_Cancel(pMsg); break;
        case CC_LONGCNN_PC_NOTIFY: OnPushMsg_PC_NotifyCnnInfo(pMsg); break;
        default: break;
    }
}

// Keeps what the peer said about itself for ChannelParam and later version checks. On an accept
// this replaces the version taken in NewSession, so an unknown 0 becomes the real one.
void CLongConnection::CopyPeerValues(tagLongCnnSession& s, const tag_pt_pc_longcnn& rec, uint16_t wClientVer) {
    s.wPeerClientVer = wClientVer;
    s.wPeerLongCnnVer = rec.wVersion;
    s.wPeerValue22 = rec.w22;
    s.cPeerValue34 = rec.c34;
    s.wPeerValue39 = rec.w39;
    // Reduced to a flag: a w45 of 7 is stored as 1.
    s.cPeerValue45 = rec.w45 != 0 ? 1 : 0;
    s.dwPeerIP = rec.dwAddr;
}

// Offers an incoming request to each listener with the same feature key. One acceptance is enough:
// answers of 0 and 1 keep the session, while no match or only zeros erase it without a message to
// the peer. The record belongs to the caller, which releases it right afterwards.
void CLongConnection::AskListeners(uint64_t uPeerUin, uint32_t dwSessionId, tag_pt_pc_longcnn* pRec) {
    bool accepted = false;
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The loop runs on a copy, without the lock, so a listener may register or unregister from
        // inside its callback. Such changes count from the next request on.
        listeners = m_listeners;
    }
    for (const Listener& l : listeners) {
        if (!SameKey(l.key, pRec->bufKey)) continue;
        uint8_t cAccepted = 0;
        l.pSink->OnBeLongCnnRequest(pRec->bufKey, uint32_t(uPeerUin), dwSessionId, pRec, cAccepted);
        if (cAccepted) accepted = true;
    }
    if (!accepted) Erase(uPeerUin, dwSessionId);
}

void CLongConnection::OnPushMsg_PC_Request(tag_pt_sysmsg_ccmsg_rs* pMsg) {
    tag_pt_obj* out = nullptr;
    const bool ok = m_pcRequestCodec.Decode(pMsg->bufCCBody.pData, pMsg->bufCCBody.dwLen, &out, nullptr);
    tag_pt_pc_longcnn* rec = static_cast<tag_pt_pc_longcnn*>(out);
    if (!ok) {
        IMLog(1, kModule, "OnPushMsg_PC_Request decode fail! from Uin[%u]", pMsg->dwFromUin);
    } else {
        // The session is stored before the listeners are asked, so that they can find it, set a
        // sink or accept it during the callback.
        tagLongCnnSession* s = Store(pMsg->dwFromUin, rec->dwSessionId);
        CopyPeerValues(*s, *rec, VersionOf(*pMsg));
        s->dwServiceNo = rec->dwServiceNo;
        s->bufFeatureKey = rec->bufKey;
        s->dwState = LONGCNN_STATE_CREATED;
        s->cActive = 0;
        // May erase the session, so s is not touched after this call.
        AskListeners(pMsg->dwFromUin, rec->dwSessionId, rec);
    }
    // Released outside both branches, since a failed decode may still have handed out a record.
    if (rec) rec->UnlockRelease();
}

void CLongConnection::OnPushMsg_Mobile_Request(tag_pt_sysmsg_ccmsg_rs* pMsg) {
    tag_pt_obj* out = nullptr;
    const bool ok = m_mobileRequestCodec.Decode(pMsg->bufCCBody.pData, pMsg->bufCCBody.dwLen, &out, nullptr);
    tag_pt_mobile_longcnn* rec = static_cast<tag_pt_mobile_longcnn*>(out);
    if (!ok) {
        IMLog(1, kModule, "OnPushMsg_Mobile_Request decode fail! from Uin[%u]", pMsg->dwFromUin);
    } else {
        // The sender's session id comes from the CC sequence number, as the mobile record has no
        // field for it.
        const uint32_t sid = pMsg->wCCSeq;
        tagLongCnnSession* s = Store(pMsg->dwFromUin, sid);
        s->bufFeatureKey = rec->bufKey;
        s->wPeerLongCnnVer = 1;
        s->wPeerClientVer = VersionOf(*pMsg);
        s->dwState = LONGCNN_STATE_CREATED;
        s->cActive = 0;
        // The mobile request is recast as a PC record, so listeners handle a single type. Version
        // 1 marks its origin, and the payload is in bufData rather than bufTlv.
        tag_pt_pc_longcnn* pc = tag_pt_pc_longcnn::CreateInstance();
        pc->bufKey = rec->bufKey;
        pc->wVersion = 1;
        pc->dwSessionId = sid;
        pc->bufData = rec->bufData;
        AskListeners(pMsg->dwFromUin, sid, pc);
        pc->UnlockRelease();
    }
    if (rec) rec->UnlockRelease();
}

void CLongConnection::OnPushMsg_PC_Accept(tag_pt_sysmsg_ccmsg_rs* pMsg) {
    tag_pt_obj* out = nullptr;
    const bool ok = m_pcAcceptCodec.Decode(pMsg->bufCCBody.pData, pMsg->bufCCBody.dwLen, &out, nullptr);
    tag_pt_pc_longcnn* rec = static_cast<tag_pt_pc_longcnn*>(out);
    if (!ok) {
        IMLog(1, kModule, "OnPushMsg_PC_Accept decode fail! from Uin[%u]", pMsg->dwFromUin);
    } else if (tagLongCnnSession* s = Find(pMsg->dwFromUin, rec->dwSessionId)) {
        // A session waiting for its signature has no channel yet, but one is already planned, so
        // the state is tested along with pChannel.
        if (s->pChannel || s->dwState == LONGCNN_STATE_WAIT_SIGNATURE) {
            // A repeated accept (both request forms were answered): one channel is enough.
            IMLog(2, kModule, "OnPushMsg_PC_Accept dwSessionId[%u] has its channel already", rec->dwSessionId);
        } else {
            CopyPeerValues(*s, *rec, VersionOf(*pMsg));
            Raise(SinkOf(pMsg->dwFromUin, rec->dwSessionId), pMsg->dwFromUin, rec->dwSessionId,
                  LONGCNN_EVENT_ACCEPTED, rec->bufTlv);
            // The sink may have removed the session while handling the accepted event, so it is
            // looked up afresh before a channel is created for it.
            if (tagLongCnnSession* still = Find(pMsg->dwFromUin, rec->dwSessionId)) {
                still->dwState = LONGCNN_STATE_ACCEPTED;
                CreateApplyChannel(pMsg->dwFromUin, rec->dwSessionId);
            }
        }
    }
    if (rec) rec->UnlockRelease();
}

void CLongConnection::OnPushMsg_PC_Cancel(tag_pt_sysmsg_ccmsg_rs* pMsg) {
    tag_pt_obj* out = nullptr;
    const bool ok = m_pcCancelCodec.Decode(pMsg->bufCCBody.pData, pMsg->bufCCBody.dwLen, &out, nullptr);
    tag_pt_pc_longcnn_cancel* rec = static_cast<tag_pt_pc_longcnn_cancel*>(out);
    if (!ok) {
        IMLog(1, kModule, "OnPushMsg_PC_Cancel decode fail! from Uin[%u]", pMsg->dwFromUin);
    } else if (tagLongCnnSession* s = Find(pMsg->dwFromUin, rec->dwSessionId)) {
        // Worked out before Erase, which frees s. A refusal counts as REFUSED only if this side
        // made the request; with cActive 0, the same reason is reported as CANCELLED.
        const uint32_t event =
            rec->wReason == LONGCNN_CANCEL_REASON_REFUSE && s->cActive ? LONGCNN_EVENT_REFUSED : LONGCNN_EVENT_CANCELLED;
        // The sink the session had hears it; the entry goes with the session.
        CLongConnectionSink* sink = Erase(pMsg->dwFromUin, rec->dwSessionId);
        Raise(sink, pMsg->dwFromUin, rec->dwSessionId, event);
    }
    if (rec) rec->UnlockRelease();
}

void CLongConnection::OnPushMsg_Mobile_Cancel(tag_pt_sysmsg_ccmsg_rs* pMsg) {
    IMLog(2, kModule, "OnPushMsg_Mobile_Cancel...");
    tag_pt_obj* out = nullptr;
    const bool ok = m_mobileRefuseCodec.Decode(pMsg->bufCCBody.pData, pMsg->bufCCBody.dwLen, &out, nullptr);
    // The decode serves only as a check of the body; the session is identified by the sender and
    // the CC sequence, so the record can go at once.
    if (out) out->UnlockRelease();
    if (!ok) {
        IMLog(1, kModule, "OnPushMsg_Mobile_Cancel decode fail! from Uin[%u]", pMsg->dwFromUin);
        return;
    }
    if (!Find(pMsg->dwFromUin, pMsg->wCCSeq)) return;
    CLongConnectionSink* sink = Erase(pMsg->dwFromUin, pMsg->wCCSeq);
    Raise(sink, pMsg->dwFromUin, pMsg->wCCSeq, LONGCNN_EVENT_CANCELLED);
}

void CLongConnection::OnPushMsg_PC_NotifyCnnInfo(tag_pt_sysmsg_ccmsg_rs* pMsg) {
    tag_pt_obj* out = nullptr;
    const bool ok = m_pcNotifyCodec.Decode(pMsg->bufCCBody.pData, pMsg->bufCCBody.dwLen, &out, nullptr);
    tag_pt_pc_longcnn_notify* rec = static_cast<tag_pt_pc_longcnn_notify*>(out);
    if (!ok) {
        IMLog(1, kModule, "OnPushMsg_PC_NotifyCnnInfo decode fail! from Uin[%u]", pMsg->dwFromUin);
    } else if (tagLongCnnSession* s = Find(pMsg->dwFromUin, rec->dwSessionId)) {
        // Answers only while the handshake is open. The reply carries the other kind, 1 for 2 and
        // 2 for 1, and leaves the session's state alone.
        if ((s->dwState == LONGCNN_STATE_REQUESTED || s->dwState == LONGCNN_STATE_ACCEPTED) &&
            (rec->wKind == 1 || rec->wKind == 2)) {
            tag_pt_pc_longcnn_notify* reply = tag_pt_pc_longcnn_notify::CreateInstance();
            reply->bufKey = s->bufFeatureKey;
            reply->dwSessionId = s->dwSessionId;
            reply->wKind = rec->wKind == 1 ? 2 : 1;
            // Six pairs of address and port; the active side adds a u32 and one more pair.
            const uint32_t n = s->cActive ? 6 * 6 + 4 + 6 : 6 * 6;
            std::vector<uint8_t> zeros(n, 0);
            reply->bufAddrs.Assign(zeros.data(), int(n));
            CByteBuffer body;
            const bool encoded = m_pcNotifyCodec.Encode(reply, body);
            reply->UnlockRelease();
            if (!encoded) {
                IMLog(1, kModule, "m_oPCNotifyCodec CodeST Fail");
            } else {
                const bool sent = m_pEnv->SendCC(s->uPeerUin, CC_LONGCNN_PC_NOTIFY, 0, body);
                IMLog(2, kModule, "Send Notfiy SubCmd[%d] dwSesionId[%u] bRet[%d]", int(CC_LONGCNN_PC_NOTIFY),
                      s->dwSessionId, sent ? 1 : 0);
            }
        }
    }
    if (rec) rec->UnlockRelease();
}

// Starts a channel from the peer's relay notice. A notice for UDP relay is logged and ignored,
// leaving the session as it is.
void CLongConnection::OnPushMsg_ServerRelay(tag_pt_sysmsg_ccmsg_rs* pMsg) {
    tag_pt_obj* out = nullptr;
    const bool ok = m_relayNotifyCodec.Decode(pMsg->bufCCBody.pData, pMsg->bufCCBody.dwLen, &out, nullptr);
    tag_pt_serverrelay_notify* rec = static_cast<tag_pt_serverrelay_notify*>(out);
    const uint64_t peer = pMsg->dwFromUin;
    const uint32_t sid = pMsg->wCCSeq;
    if (!ok) {
        IMLog(1, kModule, "OnPushMsg_ServerRelay decode fail! from Uin[%u]", pMsg->dwFromUin);
    } else if (rec->cRelayType == LONGCNN_RELAY_UDP) {
        IMLog(1, kModule, "OnPushMsg_ServerRelay not support udp relay! from Uin[%u]", pMsg->dwFromUin);
    } else {
        IMLog(2, kModule, "OnPushMsg_ServerRelay Uin[%u] dwSessionId[%u]", pMsg->dwFromUin, sid);
        tagLongCnnSession* s = Find(peer, sid);
        // While the request is still unanswered, the notice doubles as the acceptance, so the sink
        // hears ACCEPTED first. It may drop the session in that call, hence the new lookup.
        if (s && !s->pChannel && s->dwState == LONGCNN_STATE_REQUESTED) {
            Raise(SinkOf(peer, sid), peer, sid, LONGCNN_EVENT_ACCEPTED);
            s = Find(peer, sid);
            if (s) s->dwState = LONGCNN_STATE_ACCEPTED;
        }
        // The two tests keep a repeated notice from starting a second channel: either pChannel is
        // set, or the state has moved on to waiting for the signature.
        if (s && !s->pChannel && s->dwState == LONGCNN_STATE_ACCEPTED) {
            // With a room given, this side joins it; without one, it applies for a room itself.
            if (rec->cRoomGiven)
                CreateJoinChannel(peer, sid, *rec);
            else
                CreateApplyChannel(peer, sid);
        }
    }
    if (rec) rec->UnlockRelease();
}

// ---- channels ----

tagLongCnnChnParam CLongConnection::ChannelParam(const tagLongCnnSession& s) {
    tagLongCnnChnParam p;
    p.dwSessionId = s.dwSessionId;
    p.dwServiceNo = s.dwServiceNo;
    p.wPeerClientVer = s.wPeerClientVer;
    p.wPeerLongCnnVer = s.wPeerLongCnnVer;
    p.dwPeerIP = s.dwPeerIP;
    p.uPeerUin = s.uPeerUin;
    p.bufFeatureKey = s.bufFeatureKey;
    p.uSelfUin = m_pEnv->SelfUin();
    return p;
}

// Creates the channel that applies for a room, whose details RoomOnCore then sends to the peer. If
// there is no signature yet, the finished parameters are parked and OnUpdateSignature carries on.
void CLongConnection::CreateApplyChannel(uint64_t uPeerUin, uint32_t dwSessionId) {
    tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
    if (!s) return;
    tagLongCnnChnParam param = ChannelParam(*s);
    // Set regardless of who opened the session: the side that applies for the room is the active
    // one for the channel.
    param.cActive = 1;
    param.cApply = 1;
    tag_st_buf sig, key;
    if (m_pEnv->RelaySignature(sig, key) && !sig.IsEmpty()) {
        param.bufSignature = sig;
        param.bufRoomKey = key;
        // Kept on the session because RoomOnCore has to pass this key to the peer along with the
        // room.
        s->bufRelayKey = key;
        // Must come before StartChannel, which may erase the session when it fails.
        s->dwState = LONGCNN_STATE_CHANNEL_STARTED;
        StartChannel(uPeerUin, dwSessionId, param);
        return;
    }
    // State and parameters are stored before the request goes out, so an answer that comes back at
    // once already finds the session waiting.
    s->dwState = LONGCNN_STATE_WAIT_SIGNATURE;
    s->pendingParam = param;
    m_pEnv->UpdateSignature(this);
}

void CLongConnection::CreateJoinChannel(uint64_t uPeerUin, uint32_t dwSessionId,
                                        const tag_pt_serverrelay_notify& notice) {
    tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
    if (!s) return;
    tagLongCnnChnParam param = ChannelParam(*s);
    param.cActive = 0;
    param.cApply = 0;
    param.dwRoomIP = notice.dwRoomIP;
    param.wRoomPort = notice.wRoomPort;
    param.dwRoomNo = notice.dwRoomNo;
    // The key comes from the notice, not from the local ticket. The key fetched below is ignored,
    // and cApply 0 tells OnUpdateSignature to leave this one in place.
    param.bufRoomKey = notice.bufRoomKey;
    tag_st_buf sig, key;
    if (m_pEnv->RelaySignature(sig, key) && !sig.IsEmpty()) {
        param.bufSignature = sig;
        // The state stays ACCEPTED on this path until the channel connects; a repeated notice is
        // kept out by the pChannel test alone.
        StartChannel(uPeerUin, dwSessionId, param);
        return;
    }
    s->dwState = LONGCNN_STATE_WAIT_SIGNATURE;
    s->pendingParam = param;
    m_pEnv->UpdateSignature(this);
}

bool CLongConnection::StartChannel(uint64_t uPeerUin, uint32_t dwSessionId, const tagLongCnnChnParam& param) {
    {
        // Held across creation and assignment. The channel's thread may deliver data as soon as it
        // runs, and OnRecv drops it if pChannel does not yet hold this channel; the lock makes it
        // wait. The block ends before Erase, which must not run under the lock.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        tagLongCnnSession* s = Find(uPeerUin, dwSessionId);
        if (!s) return false;
        s->pChannel = m_pEnv->CreateChannel(param, this);
        if (s->pChannel) return true;
    }
    IMLog(1, kModule, "dwUin[%u] dwSessionId[%u] no channel started", unsigned(uPeerUin), dwSessionId);
    Raise(Erase(uPeerUin, dwSessionId), uPeerUin, dwSessionId, LONGCNN_EVENT_FAILED);
    return false;
}

// One answer serves all waiting sessions: each gets its channel, or each fails if there is no
// usable signature.
void CLongConnection::OnUpdateSignature(bool bSuccess) {
    IM_CORE_THREAD_ONLY();
    // Keys are gathered first, because starting or failing a session can change the maps and the
    // sinks must be called without the lock.
    std::vector<Key> waiting;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (auto& peer : m_sessions)
            for (auto& it : peer.second)
                if (it.second->dwState == LONGCNN_STATE_WAIT_SIGNATURE) waiting.emplace_back(peer.first, it.first);
    }
    tag_st_buf sig, key;
    const bool have = bSuccess && m_pEnv->RelaySignature(sig, key) && !sig.IsEmpty();
    for (const Key& k : waiting) {
        tagLongCnnSession* s = Find(k.first, k.second);
        // An earlier round may have removed this session or moved it on through a sink's callback,
        // so it is checked again.
        if (!s || s->dwState != LONGCNN_STATE_WAIT_SIGNATURE) continue;
        if (!have) {
            Raise(Erase(k.first, k.second), k.first, k.second, LONGCNN_EVENT_FAILED);
            continue;
        }
        // A copy, since StartChannel may erase the session and with it pendingParam.
        tagLongCnnChnParam param = s->pendingParam;
        param.bufSignature = sig;
        // An applying channel takes the fresh local key; a joining one keeps the room key from the
        // peer's notice.
        if (param.cApply) {
            param.bufRoomKey = key;
            s->bufRelayKey = key;
        }
        s->dwState = LONGCNN_STATE_CHANNEL_STARTED;
        StartChannel(k.first, k.second, param);
    }
}

// ---- channel events ----

void CLongConnection::OnConnect(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, bool bSuccess) {
    if (OnCore()) {
        ConnectOnCore(uPeerUin, dwSessionId, pChn, bSuccess);
        return;
    }
    // Off the core thread, the event is only queued. Handling it here could erase the session, and
    // stopping the channel would then wait for the very thread that is reporting.
    auto ev = std::make_unique<ChnEvent>();
    ev->kind = ChnEvent::kConnect;
    ev->uPeerUin = uPeerUin;
    ev->dwSessionId = dwSessionId;
    ev->pChn = pChn;
    ev->bSuccess = bSuccess;
    cmsg_post_owned(kMsgChannelEvent, std::move(ev), 0, GetSafeProc());
}

void CLongConnection::OnClose(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn) {
    if (OnCore()) {
        CloseOnCore(uPeerUin, dwSessionId, pChn);
        return;
    }
    // By the time this is handled the channel may be gone; its pointer then matches no session and
    // the event is dropped.
    auto ev = std::make_unique<ChnEvent>();
    ev->kind = ChnEvent::kClose;
    ev->uPeerUin = uPeerUin;
    ev->dwSessionId = dwSessionId;
    ev->pChn = pChn;
    cmsg_post_owned(kMsgChannelEvent, std::move(ev), 0, GetSafeProc());
}

// Reports the room that an applying channel obtained. RoomOnCore reads the session's key and sends
// the notice, so this too goes to the core thread.
void CLongConnection::OnRoomApplied(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, uint32_t dwRoomIP,
                                    uint16_t wRoomPort, uint32_t dwRoomNo) {
    if (OnCore()) {
        RoomOnCore(uPeerUin, dwSessionId, pChn, dwRoomIP, wRoomPort, dwRoomNo);
        return;
    }
    auto ev = std::make_unique<ChnEvent>();
    ev->kind = ChnEvent::kRoom;
    ev->uPeerUin = uPeerUin;
    ev->dwSessionId = dwSessionId;
    ev->pChn = pChn;
    ev->dwRoomIP = dwRoomIP;
    ev->wRoomPort = wRoomPort;
    ev->dwRoomNo = dwRoomNo;
    cmsg_post_owned(kMsgChannelEvent, std::move(ev), 0, GetSafeProc());
}

// Delivers the queued events on the core thread. The event is only read; its ownership went along
// with cmsg_post_owned.
void CLongConnection::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    if (dwMsg != kMsgChannelEvent || !data) return;
    const ChnEvent* ev = reinterpret_cast<const ChnEvent*>(data);
    switch (ev->kind) {
        case ChnEvent::kConnect: ConnectOnCore(ev->uPeerUin, ev->dwSessionId, ev->pChn, ev->bSuccess); break;
        case ChnEvent::kClose: CloseOnCore(ev->uPeerUin, ev->dwSessionId, ev->pChn); break;
        case ChnEvent::kRoom:
            RoomOnCore(ev->uPeerUin, ev->dwSessionId, ev->pChn, ev->dwRoomIP, ev->wRoomPort, ev->dwRoomNo);
            break;
    }
}

void CLongConnection::ConnectOnCore(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, bool bSuccess) {
    IMLog(2, kModule, "RelayChannel OnConnect dwUin[%u][%u] bSuc[%d]", unsigned(uPeerUin), dwSessionId,
          bSuccess ? 1 : 0);
    tagLongCnnSession* s = FindWithChannel(uPeerUin, dwSessionId, pChn);
    if (!s) return;
    if (bSuccess) {
        // Set before the sink is told, so a sink that looks the session up sees it connected. s is
        // not used after the call.
        s->dwState = LONGCNN_STATE_CONNECTED;
        Raise(SinkOf(uPeerUin, dwSessionId), uPeerUin, dwSessionId, LONGCNN_EVENT_CONNECTED);
        return;
    }
    Raise(Erase(uPeerUin, dwSessionId), uPeerUin, dwSessionId, LONGCNN_EVENT_FAILED);
}

// A close counts as FAILED even after a successful connect. If the session was removed locally
// first, the lookup finds nothing and no event is raised.
void CLongConnection::CloseOnCore(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn) {
    IMLog(2, kModule, "RelayChannel close dwUin[%u][%u]", unsigned(uPeerUin), dwSessionId);
    if (!FindWithChannel(uPeerUin, dwSessionId, pChn)) return;
    Raise(Erase(uPeerUin, dwSessionId), uPeerUin, dwSessionId, LONGCNN_EVENT_FAILED);
}

// Sends the peer the room and its key so that it can join. The session id goes into the CC
// sequence, and cRoomGiven 1 leads the receiving handler to CreateJoinChannel.
void CLongConnection::RoomOnCore(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, uint32_t dwRoomIP,
                                 uint16_t wRoomPort, uint32_t dwRoomNo) {
    tagLongCnnSession* s = FindWithChannel(uPeerUin, dwSessionId, pChn);
    if (!s) return;
    tag_pt_serverrelay_notify* rec = tag_pt_serverrelay_notify::CreateInstance();
    rec->bufKey = s->bufFeatureKey;
    rec->cRelayType = LONGCNN_RELAY_TCP;
    rec->dwRoomIP = dwRoomIP;
    rec->wRoomPort = wRoomPort;
    rec->dwRoomNo = dwRoomNo;
    rec->bufRoomKey = s->bufRelayKey;
    rec->cRoomGiven = 1;
    CByteBuffer body;
    const bool encoded = m_relayNotifyCodec.Encode(rec, body);
    rec->UnlockRelease();
    const bool sent = encoded && m_pEnv->SendCC(uPeerUin, CC_LONGCNN_USE_RELAY_SERVER, uint16_t(dwSessionId), body);
    IMLog(2, kModule, "Send CMD_USE_RELAY_SERVER to Notify TargetUin Open Room bRet[%d]", sent ? 1 : 0);
    // Without the notice the peer cannot find the room, so the session is given up even though the
    // local channel is running.
    if (!sent) Raise(Erase(uPeerUin, dwSessionId), uPeerUin, dwSessionId, LONGCNN_EVENT_FAILED);
}

// Runs on the caller's thread with m_lock held during the callback, so neither session nor sink
// can be removed meanwhile. A sink must not wait here for the core thread, which may itself be
// waiting for this lock.
void CLongConnection::OnChannelEvent(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const tagLongCnnSession* s = FindLocked(uPeerUin, dwSessionId);
    if (!s || !pChn || s->pChannel.get() != pChn) return;
    if (CLongConnectionSink* sink = SinkOfLocked(uPeerUin, dwSessionId))
        sink->OnChannelEvent(uint32_t(uPeerUin), dwSessionId);
}

// Data is passed straight to the sink, without a copy or a detour through the core thread. The
// channel test drops data from a channel the session no longer owns, and the lock has the same
// effect as in OnChannelEvent.
void CLongConnection::OnRecv(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn,
                             const tagLongCnnRecvInfo& info, const uint8_t* pData, uint32_t dwLen) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const tagLongCnnSession* s = FindLocked(uPeerUin, dwSessionId);
    if (!s || !pChn || s->pChannel.get() != pChn) return;
    if (CLongConnectionSink* sink = SinkOfLocked(uPeerUin, dwSessionId))
        sink->OnRecv(uint32_t(uPeerUin), dwSessionId, info, pData, dwLen);
}

// Created on the first call and kept for the life of the process; later calls return the same
// object, which callers must not delete.
CLongConnection* GetLongConnection() {
    static CLongConnection* p = new CWeakFinal<CLongConnection>();
    return p;
}
