/*
 * Keeps the sessions of the mini long connection and moves work between other threads and the
 * long-connection thread. Posted records arrive in OnMsg, which finds the session by id and runs
 * the step; what sessions report goes back through the Fire methods. m_sessions and m_pending have
 * no lock and belong to the long-connection thread, while m_sinks is shared under m_gateLock and
 * holds a weak cell per session. Destroying therefore detaches the sink at once and releases the
 * session later on its own thread. Incoming requests wait in m_pending for a create, and outgoing
 * data passes through a fixed ring of slots.
 */
#include "engine/peer/mlcmgr.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/random.h"
#include "engine/core/corecheck.h"
#include "engine/peer/minilongcnn.h"
#include "engine/peer/mlcbridge.h"
#include "engine/peer/mlcproxy.h"
#include "engine/peer/mlcqueue.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kModule = "MiniLongCnn:MiniLongCnnMgr";
constexpr uint32_t kTimerRetryDestroy = 1;

// Null until a factory is installed; GetMiniLongCnnFactory then falls back to
// CreateMiniLongCnnSession.
std::atomic<MiniLongCnnFactory> g_factory{nullptr};

unsigned long UL(uint32_t v) { return (unsigned long)v; }

// The own side's settings a request or an accept carries, into the session's configuration.
template <class Record>
void ApplyOwnSettings(CZRMiniLongCnnSessionBase* session, const Record& rec) {
    // Request and accept records name these four fields alike, so one template serves both. It
    // runs before the session's handshake call, so that the configuration is filled when the
    // handshake starts.
    if (IZRMiniLongCnnConfig* cfg = session->GetConfig()) {
        cfg->SetOwnCapBlob(rec.capBlob);
        cfg->SetClientTag(rec.strClientTag);
        cfg->SetOwnIP(rec.dwOwnIP);
        cfg->SetNickname(rec.strNickname);
    }
}

}  // namespace

void SetMiniLongCnnFactory(MiniLongCnnFactory factory) { g_factory.store(factory); }

MiniLongCnnFactory GetMiniLongCnnFactory() {
    MiniLongCnnFactory f = g_factory.load();
    return f ? f : &CreateMiniLongCnnSession;
}

// The lambda asks for the factory at each creation, so a factory installed after the manager was
// made still takes effect.
CZRMiniLongCnnMgr* GetMiniLongCnnMgr() {
    // Made on first use, kept for the process.
    static CZRMiniLongCnnMgr* mgr =
        new CZRMiniLongCnnMgr(*CZRMiniLongCnnProxy::GetInstance(), *GetMiniCSBridge(),
                              []() -> CZRMiniLongCnnSessionBase* { return GetMiniLongCnnFactory()(); });
    return mgr;
}

CMiniCSBridge* GetMiniCSBridge() {
    // Made on first use, kept for the process.
    static CMiniCSBridge* bridge = new CMiniCSBridge(*CZRMiniLongCnnProxy::GetInstance(), *GetExtCmdHelper());
    return bridge;
}

CZRMiniLongCnnMgr::CZRMiniLongCnnMgr(IMiniLongCnnEvents& events, IMiniCSLink& link, MiniLongCnnFactory factory)
    : m_events(events),
      m_link(link),
      m_factory(factory ? factory : &CreateMiniLongCnnSession),
      m_pRing(new uint8_t[kRingSlots][kMaxDataLen]) {
    CMiniLongCnnMsgQueue::Instance();
}

// Gives back what the maps own: the cell and the creation reference of each session, and the
// handshake object of each request still waiting.
CZRMiniLongCnnMgr::~CZRMiniLongCnnMgr() {
    for (auto& [sid, e] : m_sinks) e.pCell->Release();
    if (m_pBeRequestCell) m_pBeRequestCell->Release();
    for (auto& [sid, session] : m_sessions) session->Release();
    for (auto& [sid, p] : m_pending) p.pRequest->UnlockRelease();
    delete[] m_pRing;
}

// ---- sinks ----

template <class Fn>
bool CZRMiniLongCnnMgr::CallSink(uint32_t dwSID, Fn fn) {
    // The lock covers only the lookup and the extra cell reference. The callback runs outside it,
    // so a sink may call back into the manager, for instance to destroy its own session, without
    // blocking on m_gateLock. The result is false when the id is not registered, has no sink or
    // was cut before Run, and otherwise what fn returned.
    CZRMiniLongCnnSessionBase* session = nullptr;
    IZRMiniLongCnnSink* sink = nullptr;
    CWeakCell* cell = nullptr;
    {
        std::lock_guard<std::mutex> g(m_gateLock);
        auto it = m_sinks.find(dwSID);
        if (it == m_sinks.end() || !it->second.pSink) return false;
        session = it->second.pSession;
        sink = it->second.pSink;
        cell = it->second.pCell;
        cell->AddRef();
    }
    // A cut that came in between lets nothing through; the session lives
    // while its cell does (message 2 is posted only after the cut).
    bool r = false;
    cell->Run([&] { r = fn(session, sink); });
    cell->Release();
    return r;
}

// The entry is erased under the lock, so of several callers for one id just one gets true. The cut
// comes after the lock is dropped: it can wait for a callback, and that callback may itself need
// m_gateLock for a getter. The session pointer handed out carries no reference of its own.
bool CZRMiniLongCnnMgr::Detach(uint32_t dwSID, CZRMiniLongCnnSessionBase** ppSession) {
    CWeakCell* cell = nullptr;
    {
        std::lock_guard<std::mutex> g(m_gateLock);
        auto it = m_sinks.find(dwSID);
        if (it == m_sinks.end()) return false;
        if (ppSession) *ppSession = it->second.pSession;
        cell = it->second.pCell;
        m_sinks.erase(it);
    }
    // Waits for a callback running on another thread; one on this thread is
    // the caller's own (a sink destroying its session) and goes on.
    cell->Cut();
    cell->Release();
    return true;
}

// Each sink gets a cell of its own, so cutting the old one leaves the new one working. The
// pointers change under the lock, but the cut, which may wait for a running callback, is made
// outside it.
void CZRMiniLongCnnMgr::SetBeRequestSink(IZRMiniLongCnnBeRequestSink* pSink) {
    CWeakCell* old = nullptr;
    {
        std::lock_guard<std::mutex> g(m_gateLock);
        old = m_pBeRequestCell;
        m_pBeRequestSink = pSink;
        m_pBeRequestCell = pSink ? new CWeakCell : nullptr;
    }
    if (old) {
        old->Cut();
        old->Release();
    }
}

void CZRMiniLongCnnMgr::FireCreateMiniLongCnn(IZRMiniLongCnn* pSession, IZRMiniLongCnnSink* pSink, uint32_t dwSID) {
    if (!pSession) {
        // No session was made: nothing the application could have destroyed.
        m_events.FireCreateMiniLongCnn(nullptr, pSink, dwSID);
        return;
    }
    // Going by id means that a session detached in the meantime gets no creation report. A session
    // created with a null sink gets none either, because CallSink refuses an entry without a sink.
    CallSink(dwSID, [&](CZRMiniLongCnnSessionBase* s, IZRMiniLongCnnSink* sink) {
        return m_events.FireCreateMiniLongCnn(s, sink, dwSID);
    });
}

// Returns true whether or not a sink was told. The request is already in m_pending by then and
// waits there for a create with its id.
bool CZRMiniLongCnnMgr::FireBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin) {
    IZRMiniLongCnnBeRequestSink* sink = nullptr;
    CWeakCell* cell = nullptr;
    {
        std::lock_guard<std::mutex> g(m_gateLock);
        if (!m_pBeRequestSink) return true;
        sink = m_pBeRequestSink;
        cell = m_pBeRequestCell;
        cell->AddRef();
    }
    cell->Run([&] { m_events.FireBeRequested(dwSID, wSessionType, ullPeerUin, sink); });
    cell->Release();
    return true;
}

// The sink is not used, yet the call goes through CallSink so that a detached session can send no
// more handshakes. Unlike the other session reports, the result is passed on, so the session
// learns whether the link took the bytes.
bool CZRMiniLongCnnMgr::FireSendCSData(uint32_t dwSID, uint16_t wCmd, const uint8_t* pData, uint32_t dwLen) {
    return CallSink(dwSID, [&](CZRMiniLongCnnSessionBase*, IZRMiniLongCnnSink*) {
        return m_link.SendHandShake(wCmd, dwSID, pData, dwLen);
    });
}

// The sink's answer is dropped: true does not mean that anybody received the data. The same holds
// for the two reports that follow.
bool CZRMiniLongCnnMgr::FireRecvMsgData(uint32_t dwSID, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) {
    CallSink(dwSID, [&](CZRMiniLongCnnSessionBase* s, IZRMiniLongCnnSink* sink) {
        return m_events.FireRecvMsgData(s, cChannelCmd, pData, dwLen, sink);
    });
    return true;
}

bool CZRMiniLongCnnMgr::FireRecvData(uint32_t dwSID, const uint8_t* pData, uint32_t dwLen) {
    CallSink(dwSID, [&](CZRMiniLongCnnSessionBase* s, IZRMiniLongCnnSink* sink) {
        return m_events.FireRecvData(s, MINI_CHN_CMD_DATA, pData, dwLen, sink);
    });
    return true;
}

bool CZRMiniLongCnnMgr::FireSessionEvent(uint32_t dwSID, uint32_t dwEvent, uint32_t dwArg) {
    CallSink(dwSID, [&](CZRMiniLongCnnSessionBase* s, IZRMiniLongCnnSink* sink) {
        return m_events.FireSessionEvent(s, dwEvent, dwArg, sink);
    });
    return true;
}

// The pointer is only compared, never followed, so one whose session has been detached is not
// found rather than read.
bool CZRMiniLongCnnMgr::FindSessionId(IZRMiniLongCnn* pSession, uint32_t* pSID) {
    if (!pSession || !pSID) return false;
    std::lock_guard<std::mutex> g(m_gateLock);
    for (const auto& [sid, e] : m_sinks) {
        if (e.pSession == pSession) {
            *pSID = sid;
            return true;
        }
    }
    return false;
}

bool CZRMiniLongCnnMgr::DestroyMiniLongCnn(IZRMiniLongCnn* pSession) {
    uint32_t sid = 0;
    return FindSessionId(pSession, &sid) && DestroyMiniLongCnn(sid);
}

// The first call for an id detaches it and returns true; a second finds no entry and returns
// false. The session object itself lives on until DoDestroy runs on the long-connection thread.
bool CZRMiniLongCnnMgr::DestroyMiniLongCnn(uint32_t dwSID) {
    CZRMiniLongCnnSessionBase* session = nullptr;
    if (!Detach(dwSID, &session)) return false;
    // Still alive: only message 2, posted below, drops the map's reference.
    session->ClearCookie();
    // If the queue refuses the message, the id is parked and OnTimer runs the same DoDestroy for
    // it. Without this the session would stay in m_sessions, since its sink entry is already gone
    // and no second destroy could find it.
    if (!CMiniLongCnnMsgQueue::Instance()->PostMsg(MLC_MSG_DESTROY, dwSID, 0, this)) {
        {
            std::lock_guard<std::mutex> g(m_gateLock);
            m_retryDestroy.push_back(dwSID);
        }
        CMiniLongCnnMsgQueue::Instance()->PostAsyncCall(this, kTimerRetryDestroy);
    }
    return true;
}

// Acts at once on the calling thread, whereas the sink record handled in OnMsg takes effect when
// its turn in the queue comes.
bool CZRMiniLongCnnMgr::ClearBeRequestSink() {
    SetBeRequestSink(nullptr);
    return true;
}

// ---- getters ----

#define MLC_GETTER(Name, Type, Call)                                        \
    bool CZRMiniLongCnnMgr::Name(IZRMiniLongCnn* pSession, Type* pOut) {    \
        if (!pSession || !pOut) return false;                               \
        std::lock_guard<std::mutex> g(m_gateLock);                          \
        for (const auto& [sid, e] : m_sinks) {                              \
            if (e.pSession != pSession) continue;                           \
            IZRMiniLongCnnConfig* cfg = pSession->GetConfig();              \
            return cfg && cfg->Call(pOut);                                  \
        }                                                                   \
        return false;                                                       \
    }

// Each line makes a getter that finds the session by address and reads its configuration with
// m_gateLock still held. That keeps the session alive during the read, because a destroy must
// first remove the entry under the same lock. The last argument is the configuration's own name
// for the value, which may differ from the manager's: GetSessionByte reads GetPeerMarkB.
MLC_GETTER(GetSessionType, uint16_t, GetSessionType)
MLC_GETTER(GetSessionPeerUin, uint64_t, GetPeerUin)
MLC_GETTER(GetPeerContextBuf, CByteBuffer, GetPeerCapBlob)
MLC_GETTER(GetSessionByte, uint8_t, GetPeerMarkB)
MLC_GETTER(GetChannelType, uint32_t, GetChannelType)

#undef MLC_GETTER

// ---- posting ----

bool CZRMiniLongCnnMgr::Post(uint32_t dwMsg, tagMiniRecord* pRecord) {
    // The caller gives the record away whatever the result: the unique_ptr made below destroys it
    // if the queue does not keep it.
    if (!pRecord) return false;
    return CMiniLongCnnMsgQueue::Instance()->PostOwned(dwMsg, std::unique_ptr<CMsgPayload>(pRecord), 0, this);
}

// ---- sessions ----

CZRMiniLongCnnSessionBase* CZRMiniLongCnnMgr::FindSession(uint32_t dwSID) {
    // Reads m_sessions without a lock, so it belongs to the long-connection thread. The pointer is
    // borrowed from the map and good until DoDestroy.
    auto it = m_sessions.find(dwSID);
    return it == m_sessions.end() ? nullptr : it->second;
}

bool CZRMiniLongCnnMgr::ChooseSID(uint32_t* pSID) {
    // Drawn from the system source over the field's 32 bits: the id is what
    // a direct or relayed packet must carry, so it must not be guessable
    // from the clock or from an earlier call.
    for (int tries = 0; tries < 16; ++tries) {
        uint32_t sid = 0;
        // Zero is left out because CreateMiniLongCnn takes an id of 0 to mean that none was given.
        if (!RandomNonZeroU32(&sid)) break;
        // Waiting requests count too: a new session under such an id would make the later create
        // for that request fail as a conflict.
        if (m_sessions.count(sid) || m_pending.count(sid)) continue;
        *pSID = sid;
        return true;
    }
    IMLog(1, kModule, "No session id could be drawn");
    return false;
}

// An id of 0 makes an active session under a freshly drawn id, which is written back through pSID.
// Any other id makes a passive session that answers the request waiting under it: a request with
// id 77 sits in m_pending[77], and a create with 77 takes its settings from there and removes it.
// Once the arguments have passed, a failure leaves *ppSession null.
bool CZRMiniLongCnnMgr::CreateMiniLongCnn(CZRMiniLongCnnSessionBase** ppSession, uint64_t ullOwnUin,
                                          uint32_t* pSID, IZRMiniLongCnnSink* pSink) {
    IM_THREAD_ONLY(kLongCnn);
    if (!ppSession || !pSID) return false;
    *ppSession = nullptr;
    // Pruning here as well keeps an expired request from being answered when no other request has
    // come in since.
    PrunePending();
    uint32_t sid = *pSID;
    const bool passive = sid != 0;
    if (!passive) {
        if (!ChooseSID(&sid)) return false;
        *pSID = sid;
    } else if (m_sessions.count(sid)) {
        IMLog(1, kModule, "SessionID conflict: %lu", UL(sid));
        return false;
    }
    CZRMiniLongCnnSessionBase* session = m_factory();
    if (!session) {
        IMLog(1, kModule, "SID[%lu] CZRMiniLongCnn construct failed", UL(sid));
        return false;
    }
    // Until the session is in m_sessions its only reference is held here, so each failure below
    // has to release it. The request leaves m_pending only once its settings have been taken; if
    // they are refused it stays until it is cancelled or expires.
    if (passive) {
        auto it = m_pending.find(sid);
        if (it == m_pending.end()) {
            IMLog(1, kModule, "SessionID not found: %lu", UL(sid));
            session->Release();
            return false;
        }
        if (!session->SetConfigFromHandShake(it->second.pRequest)) {
            IMLog(1, kModule, "SID[%lu] Set config data failed", UL(sid));
            session->Release();
            return false;
        }
        it->second.pRequest->UnlockRelease();
        m_pending.erase(it);
    }
    // Role, id and own account are set before the session enters m_sinks, because from then on
    // other threads can reach it through the getters.
    session->SetActive(!passive);
    session->SetSID(sid);
    if (IZRMiniLongCnnConfig* cfg = session->GetConfig()) cfg->SetOwnUin(ullOwnUin);
    m_sessions[sid] = session;  // the creation's reference
    {
        std::lock_guard<std::mutex> g(m_gateLock);
        // The entry owns the new cell's first reference, which Detach gives back.
        m_sinks[sid] = {session, pSink, new CWeakCell};
    }
    *ppSession = session;
    return true;
}

// The detach comes before the release because it waits out callbacks that still hold the bare
// session pointer. After DestroyMiniLongCnn it finds nothing and returns. An unknown id is
// ignored, so a repeated destroy does nothing.
void CZRMiniLongCnnMgr::DoDestroy(uint32_t dwSID) {
    auto it = m_sessions.find(dwSID);
    if (it == m_sessions.end()) return;
    CZRMiniLongCnnSessionBase* session = it->second;
    Detach(dwSID, nullptr);  // when not detached yet
    IMLog(2, kModule, "SID[%lu] Destroy MiniLongCnn", UL(dwSID));
    m_sessions.erase(it);
    session->Release();
}

void CZRMiniLongCnnMgr::OnTimer(uint32_t dwTimerId) {
    IM_THREAD_ONLY(kLongCnn);
    if (dwTimerId != kTimerRetryDestroy) return;
    // The ids are swapped out so that DoDestroy runs without the lock; Detach takes the same
    // non-recursive mutex itself.
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> g(m_gateLock);
        ids.swap(m_retryDestroy);
    }
    for (uint32_t sid : ids) DoDestroy(sid);
}

void CZRMiniLongCnnMgr::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    IM_THREAD_ONLY(kLongCnn);
    // This message carries the id itself in data, not a record, so it must be handled before data
    // is read as a payload. The send message has a payload type of its own and is likewise taken
    // out before the common cast.
    if (dwMsg == MLC_MSG_DESTROY) {
        DoDestroy(uint32_t(data));
        return;
    }
    if (dwMsg == MLC_MSG_SENDDATA) {
        OnSendDataMsg(PayloadOf<SendRecord>(data));
        return;
    }
    // The record is the message's payload: the queue destroys it after this returns.
    auto* record = PayloadOf<tagMiniRecord>(data);
    if (!record) return;
    switch (dwMsg) {
        case MLC_MSG_CREATE: {
            auto* rec = static_cast<tagMiniCreateRecord*>(record);
            // A copy, because creation may write a drawn id into it. On failure session stays
            // null, and the callback is still made, with the record's own sink, so the application
            // hears of the failure too.
            uint32_t sid = rec->dwSID;
            IMLog(2, kModule, "SID[%lu] CreateMiniLongCnn begin", UL(sid));
            CZRMiniLongCnnSessionBase* session = nullptr;
            if (!CreateMiniLongCnn(&session, rec->ullOwnUin, &sid, rec->pSink))
                IMLog(1, kModule, "SID[%lu] CreateMiniLongCnn failed", UL(sid));
            IMLog(2, kModule, "SID[%lu] OnCreateMiniLongCnn callback enter", UL(sid));
            FireCreateMiniLongCnn(session, rec->pSink, sid);
            break;
        }
        case MLC_MSG_REQUEST: {
            auto* rec = static_cast<tagMiniRequestRecord*>(record);
            CZRMiniLongCnnSessionBase* session = FindSession(rec->dwSID);
            // A session can be destroyed between posting and this point; the record is then
            // dropped without a report. The cases below do the same.
            if (!session) break;
            ApplyOwnSettings(session, *rec);
            IMLog(2, kModule, "SID[%lu] RequestHandShake begin", UL(rec->dwSID));
            if (!session->RequestHandShake(rec->ullPeerUin, rec->wSessionType))
                IMLog(1, kModule, "SID[%lu] RequestHandShake failed", UL(rec->dwSID));
            break;
        }
        case MLC_MSG_ACCEPT: {
            auto* rec = static_cast<tagMiniAcceptRecord*>(record);
            CZRMiniLongCnnSessionBase* session = FindSession(rec->dwSID);
            if (!session) break;
            ApplyOwnSettings(session, *rec);
            IMLog(2, kModule, "SID[%lu] AcceptHandShake begin", UL(rec->dwSID));
            if (!session->AcceptHandShake()) IMLog(1, kModule, "SID[%lu] AcceptHandShake failed", UL(rec->dwSID));
            break;
        }
        case MLC_MSG_CANCEL: {
            auto* rec = static_cast<tagMiniCancelRecord*>(record);
            CZRMiniLongCnnSessionBase* session = FindSession(rec->dwSID);
            if (!session) break;
            IMLog(2, kModule, "SID[%lu] CancelHandShake begin", UL(rec->dwSID));
            if (!session->CancelHandShake(rec->info))
                IMLog(1, kModule, "SID[%lu] CancelHandShake failed", UL(rec->dwSID));
            break;
        }
        case MLC_MSG_MSGDATA: {
            auto* rec = static_cast<tagMiniMsgDataRecord*>(record);
            CZRMiniLongCnnSessionBase* session = FindSession(rec->dwSID);
            if (!session) break;
            IMLog(2, kModule, "SID[%lu] SendMsgData begin", UL(rec->dwSID));
            tagMiniChnSendParam param;
            param.cChannelCmd = rec->cChannelCmd;
            // Message data sets both flags, while the ring data in OnSendDataMsg keeps the
            // parameter's defaults for them.
            param.cReliable = 1;
            param.cQueueWhenBusy = 1;
            if (!session->Send(&param, rec->data.GetData(), rec->data.GetLength()))
                IMLog(1, kModule, "SID[%lu] SendMsgData failed", UL(rec->dwSID));
            break;
        }
        case MLC_MSG_CSRESULT: {
            auto* rec = static_cast<tagMiniResultRecord*>(record);
            CZRMiniLongCnnSessionBase* session = FindSession(rec->dwSID);
            if (!session) break;
            IMLog(2, kModule, "SID[%lu] SendCSResult begin", UL(rec->dwSID));
            if (!session->OnCSResult(rec->wCmd, rec->dwTimeOut != 0, rec->body))
                IMLog(1, kModule, "SID[%lu] SendCSResult failed", UL(rec->dwSID));
            break;
        }
        case MLC_MSG_RECVCSCMD: OnRecvCSCmd(static_cast<tagMiniRecvCmdRecord*>(record)); break;
        case MLC_MSG_BEREQUEST_SINK: {
            SetBeRequestSink(static_cast<tagMiniBeRequestSinkRecord*>(record)->pSink);
            break;
        }
        default: break;
    }
}

// ---- handshakes through the server ----

void CZRMiniLongCnnMgr::PrunePending() {
    // A request older than kPendingMaxAge gives back its handshake object and leaves the map; one
    // exactly at the limit stays. There is no timer behind this: it runs when a session is created
    // or a request arrives.
    const int64_t now = os::GetTime();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (now - it->second.llTime > kPendingMaxAge) {
            it->second.pRequest->UnlockRelease();
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

void CZRMiniLongCnnMgr::PruneCancelled() {
    const int64_t now = os::GetTime();
    m_cancelled.erase(std::remove_if(m_cancelled.begin(), m_cancelled.end(),
                                     [&](const Cancelled& c) { return now - c.llTime > kCancelledMaxAge; }),
                      m_cancelled.end());
}

// Tells whether this peer cancelled this id ahead of its request. The match is erased, so one note
// stops one request.
bool CZRMiniLongCnnMgr::TakeCancelled(uint64_t ullPeerUin, uint32_t dwSID) {
    PruneCancelled();
    for (auto it = m_cancelled.begin(); it != m_cancelled.end(); ++it) {
        if (it->ullPeerUin == ullPeerUin && it->dwSID == dwSID) {
            m_cancelled.erase(it);
            return true;
        }
    }
    return false;
}

// Notes are added at the back, so the front is the oldest and the first to go when the list
// exceeds kMaxCancelled. This keeps the list bounded however many cancels arrive within their age.
void CZRMiniLongCnnMgr::AddCancelled(uint64_t ullPeerUin, uint32_t dwSID) {
    PruneCancelled();
    m_cancelled.push_back({ullPeerUin, dwSID, os::GetTime()});
    while (m_cancelled.size() > kMaxCancelled) m_cancelled.erase(m_cancelled.begin());
}

// Sorts a handshake by subtype and by whether a session has its id. A request is checked, kept and
// announced; a cancel without a session withdraws the waiting request or is noted for later; what
// belongs to a session goes to its OnRecvHandShake. The function holds one reference to hs, and
// each path gives it back unless m_pending has taken it over.
void CZRMiniLongCnnMgr::OnRecvCSCmd(tagMiniRecvCmdRecord* rec) {
    if (rec->wCmd != SYSMSG_MINI_HANDSHAKE) {
        IMLog(1, kModule, "Incorrect Cmd: %d", int(rec->wCmd));
        return;
    }
    tagHandShakeSC* hs = tagHandShakeSC::CreateInstance();
    if (!m_hsCodec.DecodeBufTo(rec->data, hs)) {
        IMLog(1, kModule, "Decode handshake package failed");
        hs->UnlockRelease();
        return;
    }
    const uint32_t sid = hs->dwSID;
    const uint64_t peer = hs->ullSecondUin;  // the sender the handshake names
    IMLog(2, kModule, "SID[%lu] New cmd received: cSubType=%d, wSeq=%d", UL(sid), int(hs->cSubType), int(rec->wSeq));
    // A peer's request or cancel counts only from the account it names.
    if ((hs->cSubType == HS_REQUEST || hs->cSubType == HS_CANCEL) && rec->ullSenderUin != peer) {
        IMLog(1, kModule, "SID[%lu] Sender error: ullSenderUin=%llu, ullNamedUin=%llu", UL(sid),
              (unsigned long long)rec->ullSenderUin, (unsigned long long)peer);
        hs->UnlockRelease();
        return;
    }
    if (hs->cSubType == HS_REQUEST) {
        // The context is decoded only to learn whether it can be, and the result is let go at
        // once. A request with a broken context is dropped before the application hears of it.
        tagContextData* ctx = tagContextData::CreateInstance();
        bool ctxOk = m_ctxCodec.DecodeBufTo(hs->bufContext, ctx);
        ctx->UnlockRelease();
        if (!ctxOk) {
            IMLog(1, kModule, "SID[%lu] Decode context data failed", UL(sid));
        } else {
            // Expired requests go first, so that an old one under the same id does not count as a
            // conflict.
            PrunePending();
            if (m_pending.count(sid) || m_sessions.count(sid)) {
                IMLog(1, kModule, "SessionID conflict: %lu", UL(sid));
            } else if (TakeCancelled(peer, sid)) {
                // A cancel for id 77 that came first found neither session nor request and left a
                // note; the request for 77 from the same peer then ends here, unannounced.
                IMLog(1, kModule, "SID[%lu] Request has canceled", UL(sid));
            } else {
                // Stored before the application is told, so that a create made in answer finds the
                // request.
                m_pending[sid] = {hs, os::GetTime()};
                hs = nullptr;  // kept
                uint16_t type = m_pending[sid].pRequest->wSessionType;
                IMLog(2, kModule, "SID[%lu] OnBeRequested callback enter", UL(sid));
                FireBeRequested(sid, type, peer);
            }
        }
        if (hs) hs->UnlockRelease();
        return;
    }
    CZRMiniLongCnnSessionBase* session = FindSession(sid);
    if (!session) {
        if (hs->cSubType == HS_CANCEL) {
            auto pending = m_pending.find(sid);
            // The peer must match as well as the id: a cancel from another account leaves the
            // waiting request alone and is only noted under its own account.
            if (pending != m_pending.end() && pending->second.pRequest->ullSecondUin == peer) {
                // The request was withdrawn before the application answered it.
                IMLog(2, kModule, "SID[%lu] Request has canceled", UL(sid));
                pending->second.pRequest->UnlockRelease();
                m_pending.erase(pending);
            } else {
                AddCancelled(peer, sid);  // a cancel that overtook or outlived its request
            }
        } else {
            IMLog(1, kModule, "SID[%lu] Cmd subtype error", UL(sid));
        }
        hs->UnlockRelease();
        return;
    }
    uint64_t sessionPeer = 0;
    // Without a configuration sessionPeer stays 0, and a cancel or server notice from a nonzero
    // account is then refused below.
    if (IZRMiniLongCnnConfig* cfg = session->GetConfig()) cfg->GetPeerUin(&sessionPeer);
    if (hs->cSubType == HS_CANCEL && sessionPeer != peer) {
        IMLog(1, kModule, "SID[%lu] UIN error: ullTargetUin=%llu, ullRecvUin=%llu", UL(sid),
              (unsigned long long)sessionPeer, (unsigned long long)peer);
        hs->UnlockRelease();
        return;
    }
    // The server's notices for a session come on the server's path for that peer only.
    const bool notice = hs->cSubType == HS_SVR_ACCEPTED || hs->cSubType == HS_SVR_NOTICE5 ||
                        hs->cSubType == HS_SVR_NOTICE6;
    // A cancel's named account was matched with its sender above, so comparing the name was enough
    // there. Notices did not go through that test, so here the actual sender is compared.
    if (notice && rec->ullSenderUin != sessionPeer) {
        IMLog(1, kModule, "SID[%lu] UIN error: ullTargetUin=%llu, ullRecvUin=%llu", UL(sid),
              (unsigned long long)sessionPeer, (unsigned long long)rec->ullSenderUin);
        hs->UnlockRelease();
        return;
    }
    session->OnRecvHandShake(hs->cSubType, hs);
    hs->UnlockRelease();
}

// ---- send ring ----

uint32_t CZRMiniLongCnnMgr::RingUsed() {
    CAutoLock lock(&m_ringLock);
    // Both counters run on and are reduced modulo kRingSlots only when a slot is needed. Their
    // difference is the number of slots in use: end 8 and start 5 make 3, and equal counters mean
    // an empty ring.
    return m_dwEnd - m_dwStart;
}

bool CZRMiniLongCnnMgr::SendData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData,
                                 uint32_t dwLen) {
    uint32_t sid = 0;
    if (!FindSessionId(pSession, &sid)) return false;
    return SendData(sid, cChannelCmd, pData, dwLen);
}

bool CZRMiniLongCnnMgr::SendData(uint32_t dwSID, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) {
    // A slot holds kMaxDataLen bytes, so anything longer is refused whole rather than split.
    if (dwLen > kMaxDataLen) {
        IMLog(1, kModule, "SID[%lu] Data too Long to send: %u bytes", UL(dwSID), unsigned(dwLen));
        return false;
    }
    if (!pData && dwLen) return false;
    {
        // Copy and post under the ring's lock, so that slots and messages keep one order.
        CAutoLock lock(&m_ringLock);
        // The bytes are copied into the slot, so the caller's buffer is free again on return. True
        // means queued, not sent.
        if (m_dwEnd - m_dwStart < kRingSlots) {
            const uint32_t slot = m_dwEnd % kRingSlots;
            if (dwLen) std::memcpy(m_pRing[slot], pData, dwLen);
            ++m_dwEnd;
            if (CMiniLongCnnMsgQueue::Instance()->PostOwned(
                    MLC_MSG_SENDDATA, std::make_unique<SendRecord>(dwSID, cChannelCmd, slot, dwLen), 0, this))
                return true;
            IMLog(1, kModule, "SID[%lu] Post send data message failed", UL(dwSID));
            // The lock is still held, so no later slot can have been claimed, and stepping back
            // frees exactly this one.
            --m_dwEnd;
            return false;
        }
        IMLog(1, kModule, "SID[%lu] Queue is full", UL(dwSID));
    }
    // Reported once the ring's lock is released, because the sink is called right here on the
    // sender's thread and may send again.
    FireSessionEvent(dwSID, EVT_QUEUE_FULL, 0);
    return false;
}

// The slot is given back even when the session is gone or Send fails; all sessions share the ring,
// and kept slots would fill it for everyone. The slot's bytes hold only during Send, since after
// the release a new SendData may overwrite them.
void CZRMiniLongCnnMgr::OnSendDataMsg(SendRecord* rec) {
    if (CZRMiniLongCnnSessionBase* session = FindSession(rec->dwSID)) {
        tagMiniChnSendParam param;
        param.cChannelCmd = rec->cChannelCmd;
        if (!session->Send(&param, m_pRing[rec->dwSlot], rec->dwLen))
            IMLog(1, kModule, "SID[%lu] SendData failed", UL(rec->dwSID));
    }
    ReleaseSlot(rec->dwSlot);
}

// Frees the oldest slot by moving the start on by one, which fits because messages arrive in the
// order the slots were filled. dwSlot is only compared: a mismatch is logged, and the oldest slot
// is freed all the same.
void CZRMiniLongCnnMgr::ReleaseSlot(uint32_t dwSlot) {
    CAutoLock lock(&m_ringLock);
    // With nothing in use, moving on would put the start past the end, and the unsigned difference
    // would make the ring look full.
    if (m_dwStart == m_dwEnd) return;
    const uint32_t expected = m_dwStart % kRingSlots;
    if (dwSlot != expected)
        IMLog(1, kModule, "SID[%lu] Queue is broken: StartPos=%lu, EndPos=%lu, pcData=%p, m_ppSendData[%lu]=%p", 0ul,
              UL(m_dwStart), UL(m_dwEnd), static_cast<void*>(m_pRing[dwSlot]), UL(expected),
              static_cast<void*>(m_pRing[expected]));
    ++m_dwStart;
}
