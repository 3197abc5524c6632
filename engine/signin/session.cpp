/*
 * Runs the signed-in part of CLogin: keep-alive, status changes, uin list, kick-out and logout,
 * plus the sealing of the password hash for saved logins. StartSession stores the signatures, arms
 * the hello timer, asks for the uin list and then announces the login. Requests go out through the
 * CS processor with a codec and the sink, and the OnReply and OnTimeOut methods take up the
 * outcome. These paths share m_eState, m_wStatus and m_wHelloInterval, so a change of state must
 * come before any call whose late answer depends on it. Session events go to the ISessionEvents
 * object; list failures, camera results and kick-out texts go to IIMNotify.
 */
#include "engine/signin/session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "engine/base/log.h"
#include "engine/base/tea.h"
#include "engine/base/utils.h"
#include "engine/core/components.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/login.h"
#include "engine/storage/infocenter.h"
#include "engine/storage/sessionstores.h"

namespace {

constexpr const char* kModule = "CLogin";
// More uins than this make the list a large one.
constexpr size_t kLargeUinList = 499;


// Without the engine's fan-out: a lost session stops the sign-in component
// and the shell is told.
class CBuiltinSessionEvents : public ISessionEvents {
public:
    void asLoginOK(uint32_t, uint16_t, uint32_t) override {}
    // Going offline (logout, kick-out) writes the log out, as a lost network does.
    void asSelfChangeStatus(uint16_t wStatus) override {
        if (wStatus == ESTATUS_OFFLINE) IMLogFlushNow();
    }
    void asNetBroken() override {
        IMLog(2, kModule, "asNetBroken Stop Login");
        GetLogin()->Stop();
        if (IIMNotify* notify = GetIMNotify()) notify->OnNetworkBorken();
        // Flushed last, so that lines logged by Stop and by the shell's handler are written out
        // too.
        IMLogFlushNow();
    }
    void asGetUinListOK(bool, const std::vector<uint64_t>&, const std::vector<uint64_t>&, bool) override {}
};

// Null selects the built-in handler. The pointer is not owned: replacing it deletes nothing, so
// the object must outlive its use here.
std::atomic<ISessionEvents*> g_pEvents{nullptr};

ISessionEvents* Events() { return GetSessionEvents(); }

}  // namespace

void SetSessionEvents(ISessionEvents* pEvents) { g_pEvents.store(pEvents); }

ISessionEvents* GetSessionEvents() {
    // Created on the first call and not deleted, so it stays usable while other static objects are
    // being destroyed at exit.
    static CBuiltinSessionEvents* builtin = new CBuiltinSessionEvents();
    ISessionEvents* p = g_pEvents.load();
    return p ? p : builtin;
}

// ---- credentials ----

bool SealCredential(const uint8_t hash[kPwdHashLen], const tag_st_buf& computerId, tag_st_buf& out) {
    // Emptied before the checks, so a refused call leaves no earlier credential in out.
    out.Clear();
    // The start of the computer id serves as the 16-byte TEA key, so a shorter id cannot be used.
    if (!hash || computerId.dwLen < 16 || !computerId.pData) return false;
    uint8_t block[32];
    uint32_t n = TEAPaddedLen(kPwdHashLen);
    // Keeps the padded cipher text inside block should kPwdHashLen ever grow.
    if (n > sizeof block) return false;
    TEAEncrypt(hash, kPwdHashLen, computerId.pData, block, n);
    bool ok = SetStBuf(out, block, n);
    std::memset(block, 0, sizeof block);
    return ok;
}

// Reverses SealCredential and needs the same computer id. The caller's hash is written only after
// decryption succeeds with exactly kPwdHashLen bytes; on false it is untouched.
bool OpenCredential(const tag_st_buf& credential, const tag_st_buf& computerId, uint8_t hash[kPwdHashLen]) {
    if (!hash || credential.IsEmpty() || computerId.dwLen < 16 || !computerId.pData) return false;
    CByteBuffer plain;
    if (!plain.Alloc(credential.dwLen)) return false;
    // Goes in as the room in the buffer and comes back as the length of the plain text, which is
    // then checked.
    uint32_t len = plain.GetLength();
    if (!TEADecrypt(credential.pData, credential.dwLen, computerId.pData, plain.GetData(), len) ||
        len != kPwdHashLen) {
        std::memset(plain.GetData(), 0, plain.GetLength());
        return false;
    }
    std::memcpy(hash, plain.GetData(), kPwdHashLen);
    std::memset(plain.GetData(), 0, plain.GetLength());
    return true;
}

// ---- session start and keep-alive ----

void CLogin::StartSession(uint32_t v1, uint32_t v2) {
    CInfoUser* users = GetInfoCenter()->GetUserStore();
    tag_user_signatures& sig = users->Signatures();
    sig.bufSig37 = m_bufLoginInfo;
    sig.dwUpdateTime = GetServerTime();
    if (tag_user_info* self = users->GetOrCreateUserInfo(m_dwUin)) {
        // The lock ends with this block, so it is not held during the sends and callbacks below.
        CRWLockGuard w(self->GetLock(), false);
        self->dwIP = m_dwClientIP;
    }
    IMLog(2, kModule, "Start Hello Timer m_wHelloInterval[%d]", int(m_wHelloInterval));
    SetHelloTimer(m_wHelloInterval);
    GetUinList();
    // Comes last, so the handler runs with the timer armed and the list request already attempted.
    // A failed list send does not hold the login back.
    Events()->asLoginOK(m_wStatus, uint16_t(v1), v2);
}

void CLogin::SetHelloTimer(uint16_t wSeconds) {
    // A timer re-armed keeps its first interval: make it anew.
    ctimer_kill(TimerSink(), kTimerHello);
    // Seconds become milliseconds in 32 bits: even the largest interval, 65535, gives 65,535,000
    // and cannot overflow.
    ctimer_set(uint32_t(wSeconds) * 1000u, TimerSink(), kTimerHello, true);
}

bool CLogin::SendHello() {
    CZRCSProcessor* proc = Processor();
    // One hello at a time: a call made while the last one is still unanswered sends nothing and
    // returns false.
    if (proc->IsSending(CMD_CS_HELLO)) {
        IMLog(1, kModule, "Send Hello ...,but IsSending,not call again!!!");
        return false;
    }
    tag_pt_hello_rq* rq = tag_pt_hello_rq::CreateInstance();
    rq->wCmd = CMD_CS_HELLO;
    rq->cTryTimes = 3;
    rq->dwInterval = 5000;
    rq->cReserved = 1;
    IMLog(2, kModule, "Send Hello ...");
    bool ok = proc->SendData(rq, &m_helloCodec, Sink());
    if (!ok) IMLog(1, kModule, "Send Hello Fail");
    // Gives back the reference from CreateInstance, whether or not the send worked.
    rq->UnlockRelease();
    return ok;
}

void CLogin::OnReplyHello(tag_pt_hello_rs* pRs) {
    IMLog(2, kModule, "OnReply_SendHello cResult[%d]", int(pRs->cResult));
    // A reply that arrives after logout must not arm the hello timer again.
    if (m_eState != kOnline) return;
    if (pRs->cResult == 0) {
        const uint16_t received = pRs->wHelloInterval;
        // Bounds what the server can ask for, as the value sets both the timer and the absence
        // limit in SwitchToForeground.
        const uint16_t used = std::clamp(received, kHelloMin, kHelloMax);
        IMLog(2, kModule, "OnReply_SendHello wInterval[%d-->%d]", int(received), int(used));
        m_wHelloInterval = used;
        SetHelloTimer(used);
        return;
    }
    // Result 1 ends the session. Stopping is left to the event handler here; the built-in one
    // calls Stop.
    if (pRs->cResult == 1) {
        IMLog(1, kModule, "OnReply_SendHello tick out");
        Events()->asNetBroken();
        return;
    }
    // Any other result keeps the session and restarts the timer with the interval already in
    // force.
    SetHelloTimer(m_wHelloInterval);
}

void CLogin::OnTimeOutHello() {
    IMLog(1, kModule, "OnTimeOut!!! Send Hello, ChangeStatus to Offline...");
    // Read before Stop, so that stopping cannot change the answer. Without a key there was no
    // session to report as lost.
    const bool hadKey = Processor()->HasSessionKey();
    Stop();
    if (hadKey) {
        IMLog(2, kModule, "Hello Time out, Call asNetBroken");
        Events()->asNetBroken();
    }
}

// ---- status ----

bool CLogin::SendChangeStatus(uint8_t cKind, uint16_t wStatus, uint32_t dwCamera) {
    tag_pt_changestatus_rq* rq = tag_pt_changestatus_rq::CreateInstance();
    rq->wCmd = CMD_CS_CHANGESTATUS;
    // The status travels as one byte and OnReplyChangeStatus reads it back from here, so it must
    // fit in 8 bits: 266 would come back as 10.
    rq->cStatus = uint8_t(wStatus);
    rq->dwFlags = dwCamera == 1 ? 1 : dwCamera == 2 ? 5 : 0;
    // Kind 1 is a status change, kind 2 a camera report; the reply and time-out handlers choose
    // their path by it.
    rq->cKind = cKind;
    rq->dwCamera = dwCamera;
    // Lets ReportCamraStatus recognise a pending request through IsSending.
    rq->m_u64UserValue = kChangeStatusValue;
    bool ok = Processor()->SendData(rq, &m_changeStatusCodec, Sink());
    rq->UnlockRelease();
    return ok;
}

bool CLogin::ChangeStatus(uint16_t wStatus) {
    ReapRetired();
    // Zero stands for the stored status. Logout leaves m_wStatus alone, so a later ChangeStatus(0)
    // signs in with the status used before it.
    if (wStatus == 0) wStatus = m_wStatus;
    const bool online = m_eState == kOnline && Processor()->HasSessionKey();
    if (!online) {
        if (wStatus != ESTATUS_OFFLINE) {
            IMLog(4, kModule, "ChangeStatus offline to online[%d->%d]", int(m_wStatus), int(wStatus));
            m_wStatus = wStatus;
            // The running attempt needs no restart: StartSession announces m_wStatus, which
            // already holds the new value.
            if (m_bResultOwed) return true;  // a sign-in is under way already
            BeginAttempt();
            m_cLoginMode = 2;
            InternalLogin();
            return true;
        }
        IMLog(1, kModule, "ChangeStatus already offline wStatus[%d]", int(m_wStatus));
        // Not online does not mean idle: a sign-in may be under way, so Stop is called here too.
        Stop();
        return true;
    }
    if (wStatus == ESTATUS_OFFLINE) {
        IMLog(1, kModule, "ChangeStatus online[%d] to offline", int(m_wStatus));
        ctimer_kill(TimerSink(), kTimerHello);
        // Set before the logout goes out: from here on a late hello reply is ignored, a closing
        // channel is not reported as a lost session, and OnTimeOutLogout may stop the processor.
        m_eState = kIdle;
        SendLogout();
        Events()->asSelfChangeStatus(ESTATUS_OFFLINE);
        return true;
    }
    if (wStatus == m_wStatus) {
        IMLog(1, kModule, "ChangeStatus already ok wStatus[%d]", int(m_wStatus));
        return true;
    }
    IMLog(4, kModule, "ChangeStatus send changestatus cmd [%d->%d]", int(m_wStatus), int(wStatus));
    // m_wStatus stays as it is until the server accepts; OnReplyChangeStatus then stores the new
    // value.
    return SendChangeStatus(1, wStatus, m_dwCamera);
}

bool CLogin::ReportCamraStatus(uint32_t dwCamera) {
    if (m_wStatus == ESTATUS_OFFLINE || m_wStatus == ESTATUS_INVISIBLE) {
        IMLog(4, kModule, "the status of user is offline or invisible");
        return false;
    }
    CZRCSProcessor* proc = Processor();
    if (!proc) {
        IMLog(1, kModule, "Cs Process is not exsited");
        return false;
    }
    if (proc->IsSending(CMD_CS_CHANGESTATUS, kChangeStatusValue, 0)) {
        IMLog(4, kModule, "Is changing status..not call");
        // True here means that a change is pending; this camera value is not sent.
        return true;
    }
    if (dwCamera == 0)
        IMLog(4, kModule, "Is not camra and report with status!");
    else if (dwCamera == 1)
        IMLog(4, kModule, "Is normal camra and report with status!");
    else
        IMLog(4, kModule, "Is facevsion camra and report with status!");
    return SendChangeStatus(2, m_wStatus, dwCamera);
}

void CLogin::OnReplyChangeStatus(tag_pt_changestatus_rs* pRs, tag_pt_changestatus_rq* pRq) {
    const uint16_t wStatus = pRq->cStatus;
    IIMNotify* notify = nullptr;
    if (pRs->cResult != kChangeStatusAccepted) {
        IMLog(1, kModule, "OnReply ChangeStatus fail wStatus[%d]", int(wStatus));
        // The last two arguments give the outcome: 1, 0 for accepted, 0, 1 for refused and 0, 2
        // for timed out.
        if (pRq->cKind == 2 && (notify = GetIMNotify())) notify->OnReportCamraStatus(pRq->dwCamera, 0, 1);
        return;
    }
    if (pRq->cKind == 2) {
        IMLog(4, kModule, "OnReply ChangeStatus Camra Status[%d]->wStatus[%d]", int(pRq->dwCamera), int(wStatus));
        // Stored only once accepted; later status changes send it along.
        m_dwCamera = pRq->dwCamera;
        if ((notify = GetIMNotify())) notify->OnReportCamraStatus(pRq->dwCamera, 1, 0);
        return;
    }
    IMLog(4, kModule, "OnReply ChangeStatus Success m_wStatus[%d]->wStatus[%d]", int(m_wStatus), int(wStatus));
    m_wStatus = wStatus;
    Events()->asSelfChangeStatus(wStatus);
}

void CLogin::OnTimeOutChangeStatus(tag_pt_changestatus_rq* pRq) {
    IMLog(1, kModule, "OnTimeOut!!! ChangeStatus fail wStatus[%d]", int(pRq->cStatus));
    if (pRq->cKind == 2) {
        if (IIMNotify* notify = GetIMNotify()) notify->OnReportCamraStatus(pRq->dwCamera, 0, 2);
    }
}

// ---- logout ----

bool CLogin::SendLogout() {
    // Logout reuses the hello request and codec; the command and cReserved tell the two apart.
    tag_pt_hello_rq* rq = tag_pt_hello_rq::CreateInstance();
    rq->wCmd = CMD_CS_LOGOUT;
    rq->cTryTimes = 1;
    rq->dwInterval = 0;
    rq->cReserved = 3;
    bool ok = Processor()->SendData(rq, &m_helloCodec, Sink());
    IMLog(2, kModule, "Send Logout bRet[%d]", ok ? 1 : 0);
    rq->UnlockRelease();
    return ok;
}

void CLogin::OnTimeOutLogout() {
    IMLog(2, kModule, "OnTimeOut!!! logout send out ^_^,to call m_pCSProcess->Stop !!!");
    // A session that is online again by now keeps its processor.
    if (m_eState != kOnline) StopProcessorQuietly();
}

// ---- uin list ----

bool CLogin::GetUinList() {
    CZRCSProcessor* proc = Processor();
    if (proc->IsSending(CMD_CS_GETUINLIST)) {
        IMLog(1, kModule, "GetUinList ...,but IsSending,not call again!!!");
        return false;
    }
    tag_user_list_values& values = GetInfoCenter()->GetUserStore()->ListValues();
    tag_pt_getuinlist_rq* rq = tag_pt_getuinlist_rq::CreateInstance();
    rq->wCmd = CMD_CS_GETUINLIST;
    // The stamps of the last complete list let the server answer with result 1, no change, instead
    // of sending the pages again.
    rq->dwListSeq = values.dwULSEQ;
    rq->dwListTime = values.dwULTIME;
    rq->wPageNum = 1;
    bool ok = proc->SendData(rq, &m_uinListCodec, Sink());
    IMLog(4, kModule, "begin to GetUinList bRet[%d] wSeq[%u] dwTime[%u]", ok ? 1 : 0, unsigned(rq->dwListSeq),
          unsigned(rq->dwListTime));
    rq->UnlockRelease();
    return ok;
}

void CLogin::OnReplyUinList(tag_pt_getuinlist_rs* pRs, tag_pt_getuinlist_rq* pRq) {
    if (pRs->cResult == 1) {
        IMLog(2, kModule, "OnReply_GetUinList cResult == 1,no change,YES!");
        // The first false marks the empty lists as "unchanged"; a handler must not read them as a
        // list without entries.
        Events()->asGetUinListOK(false, {}, {}, false);
        return;
    }
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "OnReply_GetUinList cResult=[%d],why ?????", int(pRs->cResult));
        if (IIMNotify* notify = GetIMNotify()) notify->OnGetBuddyListFail();
        return;
    }
    // Pages collect on the request object, which is why the same request is sent again for the
    // next page.
    pRq->AppendPage(pRs);
    IMLog(2, kModule, "OnReply_GetUinList wUinNum[%d] wPageNum[%d]", int(pRs->vecUins.size()), int(pRs->wPageNum));
    // Paging follows the request's own page number, so a server that
    // repeats a page cannot keep it going.
    if (pRq->wPageNum < pRs->wTotalPages) {
        // With 3 pages in total, the replies to pages 1 and 2 ask for 2 and 3, and the reply to 3
        // goes on to build the lists.
        ++pRq->wPageNum;
        bool ok = Processor()->SendData(pRq, &m_uinListCodec, Sink());
        IMLog(4, kModule, "Continue to GetUinList wPageNum[%d] wTotalPageNum[%d] bRet[%d]", int(pRq->wPageNum),
              int(pRs->wTotalPages), ok ? 1 : 0);
        if (!ok) {
            if (IIMNotify* notify = GetIMNotify()) notify->OnGetBuddyListFail();
        }
        return;
    }
    std::vector<uint64_t> buddies, groups;
    std::vector<tag_uinlist_buddy> entries;
    size_t total = 0;
    for (const tag_pt_getuinlist_rs* page : pRq->GetPages()) {
        for (const tag_pt_uin_info* info : page->vecUins) {
            ++total;
            // Kinds 1 and 10 are buddies and 4 is a group. Other kinds are left out of the lists
            // but still count in total.
            if (info->cKind == 1 || info->cKind == 10) {
                buddies.push_back(info->dwUin);
                entries.push_back({info->dwUin, info->cKind, info->cFlag});
            } else if (info->cKind == 4) {
                groups.push_back(info->dwUin);
            }
        }
    }
    IMLog(2, kModule, "OnReply_GetUinList TotalNum[%u] dwSeq[%u] dwTime[%u]", unsigned(total),
          unsigned(pRs->dwListSeq), unsigned(pRs->dwListTime));
    Events()->asUinListBuddies(entries);
    // The last argument flags a large list: 499 uins of all kinds are not large, 500 are.
    Events()->asGetUinListOK(true, buddies, groups, total > kLargeUinList);
    tag_user_list_values& values = GetInfoCenter()->GetUserStore()->ListValues();
    // Updated only after the complete list was handed over, so a fetch that breaks off between
    // pages is asked for again with the old stamps.
    values.dwULSEQ = pRs->dwListSeq;
    values.dwULTIME = pRs->dwListTime;
}

void CLogin::OnTimeOutUinList() {
    IMLog(1, kModule, "OnTimeOut!!! GetUinList Fail!");
    if (IIMNotify* notify = GetIMNotify()) notify->OnGetBuddyListFail();
}

// ---- kick-out ----

void CLogin::OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) {
    if (wSubCmd != SYSMSG_SERVER_KICKOUT) {
        IMLog(1, kModule, "OnServerPushMsg unkown wCmd[%d]", int(wSubCmd));
        return;
    }
    // A null message becomes an empty body, which OnKickout ignores.
    OnKickout(pMsg ? pMsg->bufPayload : tag_st_buf());
}

void CLogin::OnKickout(const tag_st_buf& body) {
    IMLog(2, kModule, "OnServerPush_Kickout BodyLen[%u]", unsigned(body.dwLen));
    if (body.IsEmpty()) return;
    tag_pt_obj* out = nullptr;
    bool ok = m_kickoutCodec.Decode(body.pData, body.dwLen, &out, nullptr);
    if (!ok) IMLog(1, kModule, "OnServerPush_Kickout DecodeBuffer Fail");
    tag_st_stru16 text;
    // A body that cannot be decoded still ends the session, with an empty text. The text is taken
    // before the object is released below.
    if (auto* rs = dynamic_cast<tag_pt_serverkickout_rs*>(out); ok && rs) text = rs->strText;
    if (out) out->UnlockRelease();
    IMLog(2, kModule, "OnServerPush_Kickout Stop CSProcess");
    // The session is stopped before anyone is told, so both handlers find it already ended.
    Stop();
    IMLog(2, kModule, "OnServerPush_Kickout Call asSelfChangeStatus(ESTATUS_OFFLINE)");
    Events()->asSelfChangeStatus(ESTATUS_OFFLINE);
    IMLog(2, kModule, "OnServerPush_Kickout Notify Server Kickout");
    if (IIMNotify* notify = GetIMNotify()) notify->OnServerKickout(text);
}

void CLogin::OnChannelBroken() {
    // A channel that closes after a logout is expected and is not a lost session.
    if (m_eState != kOnline) {
        IMLog(3, kModule, "CS channel closed while not signed in");
        return;
    }
    // Another processor's connection (a candidate of an earlier race) is no lost session.
    if (Processor()->IsRunning()) {
        IMLog(3, kModule, "CS channel closed, not the engine's");
        return;
    }
    IMLog(2, kModule, "CS channel closed, call asNetBroken");
    Events()->asNetBroken();
}

// ---- background ----

bool CLogin::SwtichToBackground() {
    m_dwBackgroundTime = uint32_t(GetCurTime());
    uint32_t ip = 0;
    GetLocalIPv4(ip);
    m_dwBackgroundIP = ip;
    IMLog(4, kModule, "SwtichToBackground....,IP[%s]", IPv4ToDotted(ip).c_str());
    return true;
}

bool CLogin::SwitchToForeground() {
    auto clear = [this] {
        m_dwBackgroundTime = 0;
        m_dwBackgroundIP = 0;
    };
    if (!(m_eState == kOnline && Processor()->HasSessionKey())) {
        IMLog(4, kModule, "SwitchToForeground,but it Is not logined,do nothing.....");
        clear();
        return true;
    }
    if (m_dwBackgroundTime == 0) {
        IMLog(1, kModule, "SwitchToForeground,but not call SwtichToBackground before ???");
        return true;
    }
    uint32_t ip = 0;
    GetLocalIPv4(ip);
    // Both addresses start at 0 before the lookup, so two lookups that set nothing count as the
    // same network.
    if (ip != m_dwBackgroundIP) {
        IMLog(2, kModule, "SwitchToForeground network change, to call asNetBroken,[%s]->[%s]",
              IPv4ToDotted(m_dwBackgroundIP).c_str(), IPv4ToDotted(ip).c_str());
        clear();
        Stop();
        Events()->asNetBroken();
        return true;
    }
    // Unsigned: if the clock was set back, the difference wraps to a huge value and the session
    // counts as lost.
    const uint32_t away = uint32_t(GetCurTime()) - m_dwBackgroundTime;
    // Three missed hellos: with an interval of 60 the limit is 180, so 180 still sends a hello and
    // 181 reports the session lost.
    const uint32_t limit = 3u * m_wHelloInterval;
    if (away > limit) {
        IMLog(2, kModule, "SwitchToForeground the time too long, [%u] > wServerCloseTimeInterval[%d]", unsigned(away),
              int(limit));
        clear();
        Stop();
        Events()->asNetBroken();
        return true;
    }
    IMLog(4, kModule, "SwitchToForeground,Send Hello to Check network.....");
    // Uses up the background mark, so a second call without a new SwtichToBackground stops at the
    // zero check above. If the hello then goes unanswered, OnTimeOutHello ends the session.
    clear();
    SendHello();
    return true;
}

// ---- remembered sign-ins ----

bool CLogin::IsSignedInAccount(const tag_st_stru16& account) const {
    // Without a signed-in account nothing matches, not even an empty entry.
    if (account.IsEmpty() || m_strAccount.IsEmpty()) return false;
    return account == m_strAccount || account == m_strTypedAccount;
}

bool CLogin::SaveLoginInfo(const std::vector<tag_st_login_info>& list) {
    std::vector<tag_login_save_info*> records;
    // The list holds one reference to each record; every return below gives them back through
    // this.
    auto drop = [&records] {
        for (tag_login_save_info* r : records) r->UnlockRelease();
        records.clear();
    };
    for (const tag_st_login_info& entry : list) {
        tag_login_save_info* rec = tag_login_save_info::CreateInstance();
        rec->info = entry;
        records.push_back(rec);
        // The hash and uin held here belong to the signed-in account, so entries of other accounts
        // go on with their info alone.
        if (!IsSignedInAccount(entry.strAccount)) continue;
        if (entry.bWithPsw) {
            if (m_bufComputerId.IsEmpty() || !m_bHasHash) {
                IMLog(1, kModule, "SaveLoginInfo with password but no computer id");
                // One failure gives up the whole save: SaveLoginData is reached only when the loop
                // has finished, so no partial list is passed on.
                drop();
                return false;
            }
            if (!SealCredential(m_pwdHash, m_bufComputerId, rec->bufEnData)) {
                drop();
                return false;
            }
        }
        rec->uUin = m_dwUin;
    }
    bool ok = GetInfoCenter()->SaveLoginData(records);
    drop();
    return ok;
}
