/*
 * Stands between the shell and the engine in both directions. A request enters through IZRIMEngine
 * and goes to the engine object; a notification comes back through the IIMNotify methods of the
 * same front object. With one exception, at the end, those raised on the core thread travel as
 * records through the hidden window and enter their method again on its thread, which then calls
 * the shell. The shell's object sits in m_shell, which counts running calls so that it can be
 * replaced or released. Initialize sets that object and the window before it starts the engine.
 */
#include "engine/api/frontobj.h"

#include "engine/base/log.h"
#include "engine/core/imcore.h"
#include "engine/peer/mlcproxy.h"
#include "engine/storage/infocenter.h"
#include "engine/storage/msghistory.h"
#include "engine/storage/sessionstores.h"

// C++ lets one caller make the object while others wait, so any thread may be the first.
CZRIMEngine* GetZRIMEngineObject() {
    // Never destroyed: late notifications of other threads still find it.
    static CZRIMEngine* front = new CZRIMEngine;
    return front;
}

IZRIMEngine* GetZRIMEngine() { return GetZRIMEngineObject(); }

// The leading :: picks the global function; without it the method would call itself for ever.
uint64_t CZRIMEngine::GetSelfUin() const { return ::GetSelfUin(); }

IZRMiniLongCnnProxy* GetZRMiniLongCnnProxy() { return GetMiniLongCnnProxy(); }

// ---- the shell's notify object ----

thread_local int CShellNotifyRef::t_nDepth = 0;

// Gives a snapshot only. Unlike Call, it does not raise m_nCalls, so Set and Release do not wait
// for someone still using the returned pointer.
IIMNotify* CShellNotifyRef::Get() const {
    std::lock_guard<std::mutex> g(m_mu);
    return m_p;
}

void CShellNotifyRef::WaitIdleLocked(std::unique_lock<std::mutex>& l) {
    // Calls of this thread are on its own stack above us: waiting for them
    // would wait for ever.
    if (t_nDepth > 0) return;
    // The wait gives up m_mu while it sleeps, which lets finishing calls lock it and count down.
    // With two calls running in other threads m_nCalls is 2, and the one that brings it to 0 wakes
    // this thread. The count does not tell old object from new, so calls begun on a replacement
    // are waited for too. A shell handler that itself waits for this thread would block both.
    m_cv.wait(l, [this] { return m_nCalls == 0; });
}

void CShellNotifyRef::Set(IIMNotify* p) {
    std::unique_lock<std::mutex> l(m_mu);
    if (m_p == p) return;
    // The swap comes before the wait: calls that start from now on get the new object, or false
    // when it is null, and only those already running can still be inside the old one.
    m_p = p;
    WaitIdleLocked(l);
}

void CShellNotifyRef::Release(IIMNotify* p) {
    std::unique_lock<std::mutex> l(m_mu);
    // Only the current object can be released. If A was replaced by B, a late Release(A) leaves B
    // in place.
    if (!p || m_p != p) return;
    m_p = nullptr;
    WaitIdleLocked(l);
}

// ---- notifier window ----

intptr_t CZRIMEngine::OnNotifierWndProc(os::WindowHandle hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam) {
    // A true result means the message was a notification record's and is dealt with, so 0 is
    // returned; other messages get the default treatment.
    if (ac_run_window_msg(uMsg, lParam)) return 0;
    return os::DefWindowProc(hWnd, uMsg, wParam, lParam);
}

void CZRIMEngine::CreateNotifierWnd() {
    os::WindowHandle h = m_hNotifier.load();
    // A live window is kept, so repeated Initialize calls share one. A handle whose window has
    // been destroyed does not count, and a new window is made.
    if (h && os::IsWindow(h)) return;
    h = os::CreateHiddenWindow("zrimntfier", "zrimntfier", &CZRIMEngine::OnNotifierWndProc);
    if (!h) IMLog(1, "ZRIMC", "can't create zrimntfier!");
    // Stored even when creation failed: the null handle makes the next call try again. The member
    // is atomic because the core thread reads it when it posts.
    m_hNotifier.store(h);
}

bool CZRIMEngine::Initialize(const tag_st_stru16& dataFolder, IIMNotify* pShellNotify) {
    // Refused before anything is changed, so an earlier notify object stays current.
    if (!pShellNotify) return false;
    // Only the current object is kept: an earlier one may be gone already.
    m_shell.Set(pShellNotify);
    CreateNotifierWnd();
    // The engine is given this front object, not the shell's pointer, so a later change of the
    // shell's object needs no word to the engine.
    return GetIMEngine()->Initialize(dataFolder, NotifyFace());
}

// ---- requests: forwarded to the engine object (requests.def) ----

#define ZRIM_FORWARD_front(ret, Name, params, args) \
    ret CZRIMEngine::Name params { return GetIMEngine()->Name args; }
// These two kinds yield no code here: an engine request is not offered to the shell, and the own
// ones, Initialize and GetUserInfo, are written out by hand.
#define ZRIM_FORWARD_engine(ret, Name, params, args)
#define ZRIM_FORWARD_own(ret, Name, params, args)
// The front column of the table is pasted onto ZRIM_FORWARD_ and so selects one of the three
// macros above.
#define IMENGINE_REQUEST(front, kind, ret, Name, params, args) ZRIM_FORWARD_##front(ret, Name, params, args)
#include "engine/api/requests.def"
#undef ZRIM_FORWARD_front
#undef ZRIM_FORWARD_engine
#undef ZRIM_FORWARD_own

// The caller's record gets a copy of the engine's (released here).
void CZRIMEngine::GetUserInfo(uint64_t uUin, tag_user_info& info) {
    // Null to begin with, so that a user the engine does not find can be told from a filled record
    // below.
    tag_user_info* copy = nullptr;
    GetIMEngine()->GetUserInfo(uUin, &copy);
    if (!copy) return;
    // The copy is taken before UnlockRelease, after which the engine's record may be gone.
    info = *copy;
    copy->UnlockRelease();
}

// ---- notifications ----
// Off the core thread: to the shell at once. On the core thread: posted to
// the notifier window, whose procedure calls the same operation again on the
// UI thread.
#define ZRIM_NOTIFY(Name, ...)                                                                     \
    do {                                                                                           \
        if (!IsOnCoreThread()) {                                                                   \
            return m_shell.Call([&](IIMNotify* shell) { return shell->Name(__VA_ARGS__); });      \
        }                                                                                          \
        return ac_post_window(m_hNotifier.load(),                                                  \
                              new tag_ac_##Name(#Name, NotifyFace() __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

// With no arguments, __VA_OPT__ drops the comma after NotifyFace(). Both branches of the macro
// return, so code placed after it would not run. On the core thread the result is what
// ac_post_window answered, not what the shell did.
bool CZRIMEngine::OnLoadComplete() { ZRIM_NOTIFY(OnLoadComplete); }
bool CZRIMEngine::OnSaveComplete(uint8_t cResult) { ZRIM_NOTIFY(OnSaveComplete, cResult); }
// Traced from the core thread: a tag_ac_OnLoginResult with the code and text is posted, the window
// procedure runs it, this method is entered again on the UI thread, IsOnCoreThread is now false,
// and the shell's OnLoginResult is called.
bool CZRIMEngine::OnLoginResult(uint32_t dwCode, const tag_st_stru16& text) { ZRIM_NOTIFY(OnLoginResult, dwCode, text); }
bool CZRIMEngine::OnServerKickout(const tag_st_stru16& text) { ZRIM_NOTIFY(OnServerKickout, text); }
// The spelling is part of the interface: the macro forms both shell->OnNetworkBorken and
// tag_ac_OnNetworkBorken from it, so a rename has to be made in IIMNotify, in the header's list
// and here together.
bool CZRIMEngine::OnNetworkBorken() { ZRIM_NOTIFY(OnNetworkBorken); }
bool CZRIMEngine::OnSendMsgResult(ZRMSG::tagMsgPacket* pPacket, uint8_t cResult) {
    ZRIM_NOTIFY(OnSendMsgResult, pPacket, cResult);
}
// Without a shell object at the time of delivery Call returns false, and m_shell keeps nothing for
// a later object.
bool CZRIMEngine::OnMsgCome(ZRMSG::tagMsgPacket* pPacket) { ZRIM_NOTIFY(OnMsgCome, pPacket); }
bool CZRIMEngine::OnGetBuddyListFail() { ZRIM_NOTIFY(OnGetBuddyListFail); }
bool CZRIMEngine::OnBuddyListChange() { ZRIM_NOTIFY(OnBuddyListChange); }
bool CZRIMEngine::OnStrangerListChange(uint64_t uAdded, uint64_t uRemoved) {
    ZRIM_NOTIFY(OnStrangerListChange, uAdded, uRemoved);
}
bool CZRIMEngine::OnBlackerListChange() { ZRIM_NOTIFY(OnBlackerListChange); }
bool CZRIMEngine::OnBuddyTeamChange() { ZRIM_NOTIFY(OnBuddyTeamChange); }
// Off the core thread the lambda holds uins by reference, which works because Call runs it before
// returning.
bool CZRIMEngine::OnStatusChange(const UinList& uins) { ZRIM_NOTIFY(OnStatusChange, uins); }
bool CZRIMEngine::OnUserInfoChange(const UinList& uins, uint32_t dwKind) { ZRIM_NOTIFY(OnUserInfoChange, uins, dwKind); }
bool CZRIMEngine::OnLongNicknameChange(const UinList& uins) { ZRIM_NOTIFY(OnLongNicknameChange, uins); }
bool CZRIMEngine::OnUserRemarkChange(const UinList& uins) { ZRIM_NOTIFY(OnUserRemarkChange, uins); }
bool CZRIMEngine::OnHeadInfoChange(const UinList& uins) { ZRIM_NOTIFY(OnHeadInfoChange, uins); }
bool CZRIMEngine::OnRecentCommInfoUpdate(uint32_t dwKind, uint64_t uUin, uint32_t dwTime) {
    ZRIM_NOTIFY(OnRecentCommInfoUpdate, dwKind, uUin, dwTime);
}
bool CZRIMEngine::OnRecentCommClear() { ZRIM_NOTIFY(OnRecentCommClear); }
bool CZRIMEngine::OnRecentCommRoamConfigUpdate(const uint8_t* pRoam) { ZRIM_NOTIFY(OnRecentCommRoamConfigUpdate, pRoam); }
bool CZRIMEngine::OnGroupListChange(uint64_t uAdded, uint64_t uRemoved) {
    ZRIM_NOTIFY(OnGroupListChange, uAdded, uRemoved);
}
bool CZRIMEngine::OnAGroupInfoChange(uint64_t uGroup) { ZRIM_NOTIFY(OnAGroupInfoChange, uGroup); }
bool CZRIMEngine::OnAGroupMemStatusChange(uint64_t uGroup, const UinList& uins) {
    ZRIM_NOTIFY(OnAGroupMemStatusChange, uGroup, uins);
}
bool CZRIMEngine::OnAGroupMemInfoChange(uint64_t uGroup, const UinList& uins, uint32_t dwFlag) {
    ZRIM_NOTIFY(OnAGroupMemInfoChange, uGroup, uins, dwFlag);
}
bool CZRIMEngine::OnAGroupMemCardInfoChange(uint64_t uGroup, const UinList& uins) {
    ZRIM_NOTIFY(OnAGroupMemCardInfoChange, uGroup, uins);
}
bool CZRIMEngine::OnUpdateGroupMemDetailCardInfo(uint64_t uGroup, uint64_t uMember, uint8_t cResult) {
    ZRIM_NOTIFY(OnUpdateGroupMemDetailCardInfo, uGroup, uMember, cResult);
}
bool CZRIMEngine::OnUploadCustomHeadResut(uint8_t cResult, const tag_st_stru16& text) {
    ZRIM_NOTIFY(OnUploadCustomHeadResut, cResult, text);
}
bool CZRIMEngine::OnSetUserRemarkResult(uint8_t cResult, uint64_t uUin) { ZRIM_NOTIFY(OnSetUserRemarkResult, cResult, uUin); }
bool CZRIMEngine::OnSetLongNicknameResult(uint8_t cResult) { ZRIM_NOTIFY(OnSetLongNicknameResult, cResult); }
bool CZRIMEngine::OnSetGroupMemCardInfoResult(uint8_t cResult, tag_group_mem_info* pInfo) {
    ZRIM_NOTIFY(OnSetGroupMemCardInfoResult, cResult, pInfo);
}
bool CZRIMEngine::OnSetGroupMsgMaskResult(uint8_t cResult) { ZRIM_NOTIFY(OnSetGroupMsgMaskResult, cResult); }
bool CZRIMEngine::OnSetGroupMsgConfigOfPCResult(uint8_t cSuccess, uint64_t uGroup) {
    ZRIM_NOTIFY(OnSetGroupMsgConfigOfPCResult, cSuccess, uGroup);
}
bool CZRIMEngine::OnFindUserResult(uint8_t cResult, addbuddy::tag_st_finduser_result* pResult) {
    ZRIM_NOTIFY(OnFindUserResult, cResult, pResult);
}
bool CZRIMEngine::OnPrepareAddBuddyResult(uint8_t cResult, addbuddy::tag_st_prepareaddbuddy_info* pInfo) {
    ZRIM_NOTIFY(OnPrepareAddBuddyResult, cResult, pInfo);
}
bool CZRIMEngine::OnRequestAddBuddyResult(uint8_t cResult, addbuddy::tag_st_prepareaddbuddy_info* pInfo) {
    ZRIM_NOTIFY(OnRequestAddBuddyResult, cResult, pInfo);
}
bool CZRIMEngine::OnAcceptAddBuddyResult(uint8_t cResult, addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) {
    ZRIM_NOTIFY(OnAcceptAddBuddyResult, cResult, pInfo);
}
bool CZRIMEngine::OnSysMsgAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) { ZRIM_NOTIFY(OnSysMsgAddBuddy, pInfo); }
bool CZRIMEngine::OnFindGroupResult(uint8_t cResult, tag_group_info* pInfo, const tag_st_stru16& text) {
    ZRIM_NOTIFY(OnFindGroupResult, cResult, pInfo, text);
}
bool CZRIMEngine::OnDirectJoinGroupResult(uint8_t cSuccess, uint64_t uGroup, uint64_t u64Value, uint8_t cReply,
                                          const tag_st_stru16& text) {
    ZRIM_NOTIFY(OnDirectJoinGroupResult, cSuccess, uGroup, u64Value, cReply, text);
}
bool CZRIMEngine::OnRequestJoinGroupResult(uint8_t cSuccess, uint64_t uGroup, const tag_st_stru16& text) {
    ZRIM_NOTIFY(OnRequestJoinGroupResult, cSuccess, uGroup, text);
}
// uGroup and uInviter have the same type, so the compiler would not notice a swap; keep the order
// of IIMNotify.
bool CZRIMEngine::OnAcceptInviteResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uInviter) {
    ZRIM_NOTIFY(OnAcceptInviteResult, cSuccess, uGroup, uInviter);
}
bool CZRIMEngine::OnDenyInviteResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uInviter) {
    ZRIM_NOTIFY(OnDenyInviteResult, cSuccess, uGroup, uInviter);
}
bool CZRIMEngine::OnAdmInviteUserResult(uint8_t cSuccess, uint64_t uGroup, const UinList& uins) {
    ZRIM_NOTIFY(OnAdmInviteUserResult, cSuccess, uGroup, uins);
}
bool CZRIMEngine::OnAdmAcceptJoinRequestResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uRequester) {
    ZRIM_NOTIFY(OnAdmAcceptJoinRequestResult, cSuccess, uGroup, uRequester);
}
bool CZRIMEngine::OnAdmDenyJoinRequestResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uRequester) {
    ZRIM_NOTIFY(OnAdmDenyJoinRequestResult, cSuccess, uGroup, uRequester);
}
bool CZRIMEngine::OnGroupNewMember(uint64_t uGroup, uint64_t uOperator, const tag_st_stru16& text, uint8_t cType) {
    ZRIM_NOTIFY(OnGroupNewMember, uGroup, uOperator, text, cType);
}
bool CZRIMEngine::OnGroupBeAcceptJion(uint64_t uGroup, uint64_t uAdmin) { ZRIM_NOTIFY(OnGroupBeAcceptJion, uGroup, uAdmin); }
bool CZRIMEngine::OnGroupBeRejectJion(uint64_t uGroup, uint64_t uAdmin, const tag_st_stru16& text) {
    ZRIM_NOTIFY(OnGroupBeRejectJion, uGroup, uAdmin, text);
}
bool CZRIMEngine::OnGroupMemExit(uint64_t uGroup, uint64_t uOperator, const tag_st_stru16& text, uint8_t cOp) {
    ZRIM_NOTIFY(OnGroupMemExit, uGroup, uOperator, text, cOp);
}
bool CZRIMEngine::OnGroupReqireJion(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                                    const tag_st_buf& blob) {
    ZRIM_NOTIFY(OnGroupReqireJion, uGroup, uRequester, text, blob);
}
bool CZRIMEngine::OnGroupManagerInviteMem(uint8_t cType, uint64_t uGroup, uint64_t uMember, const tag_st_stru16& text,
                                          const tag_st_buf& blob) {
    ZRIM_NOTIFY(OnGroupManagerInviteMem, cType, uGroup, uMember, text, blob);
}
bool CZRIMEngine::OnGetValidateCode(uint8_t cSuccess, const tag_st_buf& picture, const tag_st_stru16& text,
                                    uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach) {
    ZRIM_NOTIFY(OnGetValidateCode, cSuccess, picture, text, uUin, dwType, pAttach);
}
bool CZRIMEngine::OnCheckValidateCode(uint8_t cSuccess, const tag_st_buf& key, uint64_t uUin, uint32_t dwType,
                                      tag_st_obj* pAttach) {
    ZRIM_NOTIFY(OnCheckValidateCode, cSuccess, key, uUin, dwType, pAttach);
}
bool CZRIMEngine::OnTransferStart(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    ZRIM_NOTIFY(OnTransferStart, pPacket, pElem);
}
// The four values pass through in order and are not interpreted here.
bool CZRIMEngine::OnTransferProgress(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, uint32_t dwValue1,
                                     uint32_t dwValue2, uint32_t dwValue3, uint32_t dwValue4) {
    ZRIM_NOTIFY(OnTransferProgress, pPacket, pElem, dwValue1, dwValue2, dwValue3, dwValue4);
}
bool CZRIMEngine::OnTransferComplete(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, uint8_t cResult) {
    ZRIM_NOTIFY(OnTransferComplete, pPacket, pElem, cResult);
}
bool CZRIMEngine::OnServerPushMsg(uint16_t wCmd, tag_st_server_push* pPush) { ZRIM_NOTIFY(OnServerPushMsg, wCmd, pPush); }
bool CZRIMEngine::OnOldSysMsg(uint16_t wOldSubCmd, tag_st_oldsysmsg* pMsg) { ZRIM_NOTIFY(OnOldSysMsg, wOldSubCmd, pMsg); }
bool CZRIMEngine::OnSysMsg(uint16_t wSubCmd, tag_st_sysmsg* pMsg) { ZRIM_NOTIFY(OnSysMsg, wSubCmd, pMsg); }
bool CZRIMEngine::OnServerCCPushMsg(uint16_t wCCCmd, tag_sysmsg_ccmsg* pMsg) { ZRIM_NOTIFY(OnServerCCPushMsg, wCCCmd, pMsg); }
bool CZRIMEngine::OnQueryHistoryMsg(uint8_t cResult, const tag_st_str& query, const MsgPacketPtrList& packets) {
    ZRIM_NOTIFY(OnQueryHistoryMsg, cResult, query, packets);
}
bool CZRIMEngine::OnQueryHistoryMsgCount(uint8_t cResult, const tag_st_str& query, uint32_t dwCount) {
    ZRIM_NOTIFY(OnQueryHistoryMsgCount, cResult, query, dwCount);
}
bool CZRIMEngine::OnDeleteHistoryMsg(uint8_t cResult, uint32_t dwValue1, uint32_t dwValue2, uint32_t dwValue3,
                                     uint32_t dwValue4) {
    ZRIM_NOTIFY(OnDeleteHistoryMsg, cResult, dwValue1, dwValue2, dwValue3, dwValue4);
}
bool CZRIMEngine::OnTimerDataReport() { ZRIM_NOTIFY(OnTimerDataReport); }
bool CZRIMEngine::OnUpdateSignatureResult(bool bSuccess) { ZRIM_NOTIFY(OnUpdateSignatureResult, bSuccess); }
bool CZRIMEngine::OnGetMyYloCenterUrl(uint8_t cResult, const tag_st_stru16& url) {
    ZRIM_NOTIFY(OnGetMyYloCenterUrl, cResult, url);
}
bool CZRIMEngine::OnGetAGroupCommunityUrl(uint8_t cResult, uint64_t uGroup, const tag_st_stru16& url) {
    ZRIM_NOTIFY(OnGetAGroupCommunityUrl, cResult, uGroup, url);
}
bool CZRIMEngine::OnUserFlagChange(uint64_t uUin, const tag_st_buf& buf) { ZRIM_NOTIFY(OnUserFlagChange, uUin, buf); }
bool CZRIMEngine::OnReportCamraStatus(uint32_t dwCamera, uint8_t cSuccess, uint32_t dwCode) {
    ZRIM_NOTIFY(OnReportCamraStatus, dwCamera, cSuccess, dwCode);
}

#undef ZRIM_NOTIFY

// The raw command's outcome goes to the shell at once, on the core thread.
bool CZRIMEngine::OnSendCSCmdResult(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& request,
                                    const tag_st_buf* pReply, uint8_t cResult) {
    // No record class exists for this one: it is left out of the header's list and does not use
    // the macro. The shell's handler therefore holds up the calling thread until it returns, and
    // its answer goes straight back to the caller.
    return m_shell.Call(
        [&](IIMNotify* shell) { return shell->OnSendCSCmdResult(wCmd, dwCallerValue, request, pReply, cResult); });
}
