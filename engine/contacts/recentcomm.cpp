/*
 * Applies changes to recent contacts to the user store, reports them to the shell and, with
 * roaming on, sends them to the server. Adding, deleting and clearing change the store first; a
 * roaming switch waits for the server's answer. Replies arrive in OnReply, which keeps the
 * server's list sequence for the next update-all. The stored roaming flag, set from replies,
 * decides whether later deletes and clears are sent at all.
 */
#include "engine/contacts/recentcomm.h"

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/corecheck.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/storage/infocenter.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kModule = "CRecentCommMgr";

bool IsKind(uint32_t kind) { return kind >= RECENT_KIND_BUDDY && kind <= RECENT_KIND_OTHER; }

void NotifyUpdate(uint32_t kind, uint32_t uin, uint32_t time) {
    if (IIMNotify* n = GetIMNotify()) n->OnRecentCommInfoUpdate(kind, uin, time);
}

void NotifyClear() {
    if (IIMNotify* n = GetIMNotify()) n->OnRecentCommClear();
}

}  // namespace

CInfoUser* CRecentCommMgr::Store() { return GetInfoCenter()->GetUserStore(); }

bool CRecentCommMgr::HasSender(const char* pszFailLog) {
    if (GetCSProcessor()->IsRunning()) return true;
    IMLog(1, kModule, "%s", pszFailLog);
    return false;
}

// Finds a request only if its m_u64UserValue was set to the sub-command before sending.
bool CRecentCommMgr::IsPending(uint8_t cSubCmd) { return GetCSSender()->IsSending(CMD_CS_RECENTCOMM, cSubCmd, 0); }

// Uses up one reference of the caller whether or not the send succeeds, so a caller that needs the
// request afterwards must take another first.
bool CRecentCommMgr::Send(tag_pt_rccomm_base_rq* rq) {
    rq->wCmd = CMD_CS_RECENTCOMM;
    rq->wSeq = uint16_t(GetRandom());
    bool sent = GetCSSender()->SendData(rq, &m_codec, this);
    rq->UnlockRelease();
    if (!sent) IMLog(1, kModule, "Send UpdateAll package fail!");
    return sent;
}

bool CRecentCommMgr::AddRecentComm(uint32_t dwUin, uint32_t dwKind, uint32_t dwTime) {
    IM_CORE_THREAD_ONLY();
    if (dwUin == 0 || !IsKind(dwKind)) return false;
    // The shell gets this resolved time, not the 0 passed in; NotifyChange uses time 0 to report a
    // removal.
    uint32_t time = dwTime ? dwTime : uint32_t(os::GetTime());
    if (!Store()->AddRecentContact(dwUin, int(dwKind), time)) return false;
    NotifyUpdate(dwKind, dwUin, time);
    return true;
}

bool CRecentCommMgr::UpdateAll(uint32_t dwDelayMs) {
    IM_CORE_THREAD_ONLY();
    if (dwDelayMs) ctimer_set(dwDelayMs, this, kTimerUpdateAll, true);
    IMLog(4, kModule, "Update RecentComm Data!");
    auto* rq = tag_pt_rccomm_updateallex_rq::CreateInstance();
    rq->cSubCmd = RCCOMM_SUB_UPDATEALL;
    // Tells the server which list state is held here; the answer may then be
    // RCCOMM_RESULT_UPTODATE, which leaves the store as it is.
    rq->dwListSeq = Store()->GetRecentListSeq();
    return Send(rq);
}

void CRecentCommMgr::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId != kTimerUpdateAll) return;
    ctimer_kill(this, kTimerUpdateAll);
    // A delay of 0 runs the update without arming the timer again.
    UpdateAll(0);
}

bool CRecentCommMgr::SetRecentRoma(bool bOn) {
    IM_CORE_THREAD_ONLY();
    if (!HasSender("Get CSSender Fail,may be not login!")) return false;
    if (IsPending(RCCOMM_SUB_ROAM)) {
        IMLog(3, kModule, "change roma flag pack is sending!");
        return true;
    }
    auto* rq = tag_pt_rccomm_roam_rq::CreateInstance();
    rq->cSubCmd = RCCOMM_SUB_ROAM;
    rq->m_u64UserValue = RCCOMM_SUB_ROAM;
    // The wire flag means "off", so it is the inverse of bOn. The stored flag does not change here
    // but in OnReply, once the result is 0.
    rq->cRoamOff = bOn ? 0 : 1;
    return Send(rq);
}

// The shell hears of a removal once it stands.
static void NotifyChange(const tag_pt_rccomm_base_rq* rq) {
    // Turns the wire kind back into a list kind, so cWireKind 0 is reported as kind 1. Any request
    // that is not a delete is reported as a clear.
    if (auto* del = dynamic_cast<const tag_pt_rccomm_del_rq*>(rq))
        NotifyUpdate(uint32_t(del->cWireKind) + 1, del->dwUin, 0);
    else
        NotifyClear();
}

bool CRecentCommMgr::SendChange(tag_pt_rccomm_base_rq* rq) {
    bool done = true;
    if (!Store()->GetRecentRoamFlag()) {
        // Local lists only: the change is the whole of it.
    } else if (!HasSender("Get CSSender fail, may be not logined!")) {
        done = false;
    } else if (IsPending(rq->cSubCmd)) {
        IMLog(3, kModule, "delete recentcomm package is sending!");
        rq->UnlockRelease();
        return true;
    } else {
        rq->m_u64UserValue = rq->cSubCmd;
        // Send uses up one reference; this extra one keeps the request alive for NotifyChange and
        // the release at the end.
        rq->AddRefRdLock();
        done = Send(rq);
    }
    if (done) NotifyChange(rq);
    rq->UnlockRelease();
    return done;
}

bool CRecentCommMgr::DeleteRecent(uint32_t dwUin, uint32_t dwKind) {
    IM_CORE_THREAD_ONLY();
    // The kind is checked first, so the store sees only kinds 1 to 3 and the subtraction below
    // cannot wrap: kind 3 travels as 2.
    if (!IsKind(dwKind) || !Store()->RemoveRecentContact(int(dwKind), dwUin)) {
        IMLog(1, kModule, "%u is not in RecentComm!", dwUin);
        return false;
    }
    auto* rq = tag_pt_rccomm_del_rq::CreateInstance();
    rq->cSubCmd = RCCOMM_SUB_DELETE;
    rq->cWireKind = uint8_t(dwKind - 1);
    rq->dwUin = dwUin;
    return SendChange(rq);
}

bool CRecentCommMgr::ClearRecent() {
    IM_CORE_THREAD_ONLY();
    Store()->ClearRecentContacts();
    auto* rq = tag_pt_rccomm_clear_rq::CreateInstance();
    rq->cSubCmd = RCCOMM_SUB_CLEAR;
    return SendChange(rq);
}

// ---- replies ----

void CRecentCommMgr::PublishRoam() {
    uint64_t self = GetSelfUin();
    tag_user_info* rec = GetInfoCenter()->GetUserInfo(self);
    if (!rec) {
        IMLog(1, kModule, "why not self info?");
        return;
    }
    uint8_t roam = Store()->GetRecentRoamFlag() ? 1 : 0;
    {
        // The guard's scope ends before the record is released and the shell is called, so the
        // shell does not run under this lock.
        CRWLockGuard w(rec->GetLock(), false);
        rec->dwRecentRoam = roam;
    }
    rec->UnlockRelease();
    if (IIMNotify* n = GetIMNotify()) n->OnRecentCommRoamConfigUpdate(&roam);
}

void CRecentCommMgr::OnReplyUpdateAll(const tag_pt_rccomm_base_rs& rs) {
    if (rs.cResult == RCCOMM_RESULT_FAIL) {
        IMLog(1, kModule, "Query from server fail!");
        return;
    }
    if (rs.cResult == RCCOMM_RESULT_UPTODATE) {
        IMLog(4, kModule, "dont't need update!");
        return;
    }
    if (rs.cResult != 0) return;
    CInfoUser* store = Store();
    // With roaming off in the reply the list is empty, so only the sequence and the flag change.
    // Otherwise the entries are added to the store; ones the server did not name are not removed
    // here.
    store->SetRecentListSeq(rs.dwListSeq);
    store->SetRecentRoamFlag(rs.cRoamOff == 0);
    for (const tag_pt_recentcomm_list* e : rs.arList) {
        // Widened before adding 1, so wire kind 255 becomes 256 and is skipped instead of wrapping
        // to 0.
        uint32_t kind = uint32_t(e->cWireKind) + 1;
        if (!IsKind(kind) || e->dwUin == 0) {
            IMLog(1, kModule, "skip entry uin[%u] kind[%u]", e->dwUin, kind);
            continue;
        }
        NotifyUpdate(kind, e->dwUin, e->dwTime);
        store->AddRecentContact(e->dwUin, int(kind), e->dwTime, e->cByte1, e->cByte2);
    }
    PublishRoam();
}

int CRecentCommMgr::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    auto* rs = dynamic_cast<tag_pt_rccomm_base_rs*>(pRs);
    if (!pRq || pRq->wCmd != CMD_CS_RECENTCOMM || !rs) {
        IMLog(1, kModule, "package error!!!!!!!");
        return false;
    }
    switch (rs->cSubCmd) {
        case RCCOMM_SUB_ROAM:
            if (rs->cResult != 0) break;
            Store()->SetRecentListSeq(rs->dwListSeq);
            // cRequestRoamOff is the decoder's copy of the request's byte: 0 there turns the
            // stored flag on.
            Store()->SetRecentRoamFlag(rs->cRequestRoamOff == 0);
            PublishRoam();
            break;
        case RCCOMM_SUB_DELETE:
        case RCCOMM_SUB_CLEAR:
            // The local change was made before sending, so only the new sequence is left to store.
            if (rs->cResult == 0) Store()->SetRecentListSeq(rs->dwListSeq);
            break;
        case RCCOMM_SUB_UPDATEALL:
            OnReplyUpdateAll(*rs);
            break;
        default:
            break;
    }
    return false;
}

// Nothing is undone or sent again: local deletes and clears stay, and the roaming flag keeps its
// old value.
int CRecentCommMgr::OnTimeOut(tag_pt_cs_rq*) { return false; }

CRecentCommMgr* GetRecentCommMgr() {
    static CRecentCommMgr* mgr = new CWeakFinal<CRecentCommMgr>;
    return mgr;
}
