#pragma once
// CZRIMEngine: the engine's face towards the shell. Requests made through
// IZRIMEngine are forwarded to the engine object (which moves them to the
// core thread); the front object's IIMNotify face is the engine's notify
// object: a notification raised on the core thread is posted to the hidden
// window "zrimntfier" of the UI thread and handed to the shell's notify
// object there; raised on any other thread it reaches the shell at once.
// OnSendCSCmdResult alone is handed on at once on the core thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/api/engineconfig.h"
#include "engine/api/imengine.h"
#include "engine/core/imnotify.h"
#include "platform/os/winmsg.h"

// The two requests the front object offers in a form of its own (kind
// "own" of requests.def); every other "front" request is offered as
// IIMEngine declares it and forwarded to the engine object.
//
// Initialize: called on the UI thread, which must run a message loop: the
// first call makes the notifier window; each call makes its notify object
// the shell's current one (replacing an earlier one) and initialises the
// engine. False without a notify object.
#define ZRIM_OWN_Initialize bool Initialize(const tag_st_stru16& dataFolder, IIMNotify* pShellNotify)
// GetUserInfo: fills the caller's record with a copy of what the engine
// holds; an unknown uin leaves it untouched.
#define ZRIM_OWN_GetUserInfo void GetUserInfo(uint64_t uUin, tag_user_info& info)

class IZRIMEngine {
public:
    // The requests of requests.def, in its order.
#define ZRIM_IFACE_front(ret, Name, params) virtual ret Name params = 0;
#define ZRIM_IFACE_engine(ret, Name, params)
#define ZRIM_IFACE_own(ret, Name, params) virtual ZRIM_OWN_##Name = 0;
#define IMENGINE_REQUEST(front, kind, ret, Name, params, args) ZRIM_IFACE_##front(ret, Name, params)
#include "engine/api/requests.def"
#undef ZRIM_IFACE_front
#undef ZRIM_IFACE_engine
#undef ZRIM_IFACE_own
    // Unused operations kept for the shell's interface; they do nothing.
    virtual bool Reserved1(uintptr_t, uintptr_t, uintptr_t) = 0;
    virtual bool Reserved2(uintptr_t, uintptr_t, uintptr_t) = 0;
    virtual bool Reserved3(uintptr_t, uintptr_t) = 0;
    virtual bool Reserved4(uintptr_t, uintptr_t, uintptr_t) = 0;
    virtual bool Reserved5(uintptr_t, uintptr_t, uintptr_t, uintptr_t) = 0;
    virtual bool Reserved6(uintptr_t, uintptr_t, uintptr_t, uintptr_t) = 0;

protected:
    ~IZRIMEngine() = default;
};

// Notifications marshalled to the UI thread, one record class each.
#define ZRIM_MARSHALLED_NOTIFICATIONS(X)                                                                         \
    X(OnLoadComplete) X(OnSaveComplete) X(OnLoginResult) X(OnServerKickout) X(OnNetworkBorken)                  \
    X(OnSendMsgResult) X(OnMsgCome) X(OnGetBuddyListFail) X(OnBuddyListChange) X(OnStrangerListChange)          \
    X(OnBlackerListChange) X(OnBuddyTeamChange) X(OnStatusChange) X(OnUserInfoChange) X(OnLongNicknameChange)   \
    X(OnUserRemarkChange) X(OnHeadInfoChange) X(OnRecentCommInfoUpdate) X(OnRecentCommClear)                    \
    X(OnRecentCommRoamConfigUpdate) X(OnGroupListChange) X(OnAGroupInfoChange) X(OnAGroupMemStatusChange)       \
    X(OnAGroupMemInfoChange) X(OnAGroupMemCardInfoChange) X(OnUpdateGroupMemDetailCardInfo)                     \
    X(OnUploadCustomHeadResut) X(OnSetUserRemarkResult) X(OnSetLongNicknameResult)                              \
    X(OnSetGroupMemCardInfoResult) X(OnSetGroupMsgMaskResult) X(OnSetGroupMsgConfigOfPCResult)                  \
    X(OnFindUserResult) X(OnPrepareAddBuddyResult) X(OnRequestAddBuddyResult) X(OnAcceptAddBuddyResult)         \
    X(OnSysMsgAddBuddy) X(OnFindGroupResult) X(OnDirectJoinGroupResult) X(OnRequestJoinGroupResult)             \
    X(OnAcceptInviteResult) X(OnDenyInviteResult) X(OnAdmInviteUserResult) X(OnAdmAcceptJoinRequestResult)      \
    X(OnAdmDenyJoinRequestResult) X(OnGroupNewMember) X(OnGroupBeAcceptJion) X(OnGroupBeRejectJion)             \
    X(OnGroupMemExit) X(OnGroupReqireJion) X(OnGroupManagerInviteMem) X(OnGetValidateCode)                      \
    X(OnCheckValidateCode) X(OnTransferStart) X(OnTransferProgress) X(OnTransferComplete) X(OnServerPushMsg)    \
    X(OnOldSysMsg) X(OnSysMsg) X(OnServerCCPushMsg) X(OnQueryHistoryMsg) X(OnQueryHistoryMsgCount)              \
    X(OnDeleteHistoryMsg) X(OnTimerDataReport) X(OnUpdateSignatureResult) X(OnGetMyYloCenterUrl)                \
    X(OnGetAGroupCommunityUrl) X(OnUserFlagChange) X(OnReportCamraStatus)

// The shell's current notify object, counted while it is being called: a
// replacement or a release returns only when no other thread is inside a
// call to the old one, so the shell may destroy it then.
class CShellNotifyRef {
public:
    IIMNotify* Get() const;
    // Replaces (null: releases) the current object.
    void Set(IIMNotify* p);
    // Releases p when it is the current one.
    void Release(IIMNotify* p);
    // f(shell) with the current object held; false when there is none.
    template <class F>
    bool Call(F&& f) {
        IIMNotify* p;
        {
            std::lock_guard<std::mutex> g(m_mu);
            p = m_p;
            if (!p) return false;
            ++m_nCalls;
        }
        ++t_nDepth;
        bool r = f(p);
        --t_nDepth;
        std::lock_guard<std::mutex> g(m_mu);
        if (--m_nCalls == 0) m_cv.notify_all();
        return r;
    }

private:
    void WaitIdleLocked(std::unique_lock<std::mutex>& l);

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    IIMNotify* m_p = nullptr;
    int m_nCalls = 0;
    // Calls this thread is inside: a replacement made from within one cannot wait for it.
    static thread_local int t_nDepth;
};

class CZRIMEngine : public IZRIMEngine, public IIMNotify {
public:
#define ZRIM_DECLARE_RECORD(Name) using tag_ac_##Name = tag_ac_call<&IIMNotify::Name>;
    ZRIM_MARSHALLED_NOTIFICATIONS(ZRIM_DECLARE_RECORD)
#undef ZRIM_DECLARE_RECORD

    CZRIMEngine() = default;
    CZRIMEngine(const CZRIMEngine&) = delete;
    CZRIMEngine& operator=(const CZRIMEngine&) = delete;
    virtual ~CZRIMEngine() = default;

    // Makes the notifier window on the calling thread unless it exists.
    void CreateNotifierWnd();
    os::WindowHandle GetNotifierWnd() const { return m_hNotifier.load(); }
    IIMNotify* GetShellNotify() const { return m_shell.Get(); }
    // The shell gives its notify object up (before destroying it): no
    // notification reaches it once this returns. Ignored for another object.
    void ReleaseShellNotify(IIMNotify* pShellNotify) { m_shell.Release(pShellNotify); }
    // The signed-in account number the info centre keeps; 0 before sign-in.
    // Any thread. Not one of the IZRIMEngine slots: the shell reaches it here.
    uint64_t GetSelfUin() const;
    // Hands each set value of the record to the component that uses it
    // (engineconfig.cpp); call before Initialize. False when the record is
    // not valid: nothing is changed then.
    bool Configure(const tagEngineConfig& cfg);
    static intptr_t OnNotifierWndProc(os::WindowHandle hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

    // ---- IZRIMEngine (requests.def; forwarded in frontobj.cpp) ----
#define ZRIM_DECLARE_front(ret, Name, params) ret Name params override;
#define ZRIM_DECLARE_engine(ret, Name, params)
#define ZRIM_DECLARE_own(ret, Name, params) ZRIM_OWN_##Name override;
#define IMENGINE_REQUEST(front, kind, ret, Name, params, args) ZRIM_DECLARE_##front(ret, Name, params)
#include "engine/api/requests.def"
#undef ZRIM_DECLARE_front
#undef ZRIM_DECLARE_engine
#undef ZRIM_DECLARE_own
    bool Reserved1(uintptr_t, uintptr_t, uintptr_t) override { return false; }
    bool Reserved2(uintptr_t, uintptr_t, uintptr_t) override { return false; }
    bool Reserved3(uintptr_t, uintptr_t) override { return false; }
    bool Reserved4(uintptr_t, uintptr_t, uintptr_t) override { return false; }
    bool Reserved5(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override { return false; }
    bool Reserved6(uintptr_t, uintptr_t, uintptr_t, uintptr_t) override { return false; }

    // ---- IIMNotify ----
    bool OnLoadComplete() override;
    bool OnSaveComplete(uint8_t cResult) override;
    bool OnLoginResult(uint32_t dwCode, const tag_st_stru16& text) override;
    bool OnServerKickout(const tag_st_stru16& text) override;
    bool OnNetworkBorken() override;
    bool OnSendMsgResult(ZRMSG::tagMsgPacket* pPacket, uint8_t cResult) override;
    bool OnMsgCome(ZRMSG::tagMsgPacket* pPacket) override;
    bool OnGetBuddyListFail() override;
    bool OnBuddyListChange() override;
    bool OnStrangerListChange(uint64_t uAdded, uint64_t uRemoved) override;
    bool OnBlackerListChange() override;
    bool OnBuddyTeamChange() override;
    bool OnStatusChange(const UinList& uins) override;
    bool OnUserInfoChange(const UinList& uins, uint32_t dwKind) override;
    bool OnLongNicknameChange(const UinList& uins) override;
    bool OnUserRemarkChange(const UinList& uins) override;
    bool OnHeadInfoChange(const UinList& uins) override;
    bool OnRecentCommInfoUpdate(uint32_t dwKind, uint64_t uUin, uint32_t dwTime) override;
    bool OnRecentCommClear() override;
    bool OnRecentCommRoamConfigUpdate(const uint8_t* pRoam) override;
    bool OnGroupListChange(uint64_t uAdded, uint64_t uRemoved) override;
    bool OnAGroupInfoChange(uint64_t uGroup) override;
    bool OnAGroupMemStatusChange(uint64_t uGroup, const UinList& uins) override;
    bool OnAGroupMemInfoChange(uint64_t uGroup, const UinList& uins, uint32_t dwFlag) override;
    bool OnAGroupMemCardInfoChange(uint64_t uGroup, const UinList& uins) override;
    bool OnUpdateGroupMemDetailCardInfo(uint64_t uGroup, uint64_t uMember, uint8_t cResult) override;
    bool OnUploadCustomHeadResut(uint8_t cResult, const tag_st_stru16& text) override;
    bool OnSetUserRemarkResult(uint8_t cResult, uint64_t uUin) override;
    bool OnSetLongNicknameResult(uint8_t cResult) override;
    bool OnSetGroupMemCardInfoResult(uint8_t cResult, tag_group_mem_info* pInfo) override;
    bool OnSetGroupMsgMaskResult(uint8_t cResult) override;
    bool OnSetGroupMsgConfigOfPCResult(uint8_t cSuccess, uint64_t uGroup) override;
    bool OnFindUserResult(uint8_t cResult, addbuddy::tag_st_finduser_result* pResult) override;
    bool OnPrepareAddBuddyResult(uint8_t cResult, addbuddy::tag_st_prepareaddbuddy_info* pInfo) override;
    bool OnRequestAddBuddyResult(uint8_t cResult, addbuddy::tag_st_prepareaddbuddy_info* pInfo) override;
    bool OnAcceptAddBuddyResult(uint8_t cResult, addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) override;
    bool OnSysMsgAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) override;
    bool OnFindGroupResult(uint8_t cResult, tag_group_info* pInfo, const tag_st_stru16& text) override;
    bool OnDirectJoinGroupResult(uint8_t cSuccess, uint64_t uGroup, uint64_t u64Value, uint8_t cReply,
                                 const tag_st_stru16& text) override;
    bool OnRequestJoinGroupResult(uint8_t cSuccess, uint64_t uGroup, const tag_st_stru16& text) override;
    bool OnAcceptInviteResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uInviter) override;
    bool OnDenyInviteResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uInviter) override;
    bool OnAdmInviteUserResult(uint8_t cSuccess, uint64_t uGroup, const UinList& uins) override;
    bool OnAdmAcceptJoinRequestResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uRequester) override;
    bool OnAdmDenyJoinRequestResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uRequester) override;
    bool OnGroupNewMember(uint64_t uGroup, uint64_t uOperator, const tag_st_stru16& text, uint8_t cType) override;
    bool OnGroupBeAcceptJion(uint64_t uGroup, uint64_t uAdmin) override;
    bool OnGroupBeRejectJion(uint64_t uGroup, uint64_t uAdmin, const tag_st_stru16& text) override;
    bool OnGroupMemExit(uint64_t uGroup, uint64_t uOperator, const tag_st_stru16& text, uint8_t cOp) override;
    bool OnGroupReqireJion(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                           const tag_st_buf& blob) override;
    bool OnGroupManagerInviteMem(uint8_t cType, uint64_t uGroup, uint64_t uMember, const tag_st_stru16& text,
                                 const tag_st_buf& blob) override;
    bool OnGetValidateCode(uint8_t cSuccess, const tag_st_buf& picture, const tag_st_stru16& text, uint64_t uUin,
                           uint32_t dwType, tag_st_obj* pAttach) override;
    bool OnCheckValidateCode(uint8_t cSuccess, const tag_st_buf& key, uint64_t uUin, uint32_t dwType,
                             tag_st_obj* pAttach) override;
    bool OnTransferStart(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) override;
    bool OnTransferProgress(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, uint32_t dwValue1, uint32_t dwValue2,
                            uint32_t dwValue3, uint32_t dwValue4) override;
    bool OnTransferComplete(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, uint8_t cResult) override;
    bool OnServerPushMsg(uint16_t wCmd, tag_st_server_push* pPush) override;
    bool OnOldSysMsg(uint16_t wOldSubCmd, tag_st_oldsysmsg* pMsg) override;
    bool OnSysMsg(uint16_t wSubCmd, tag_st_sysmsg* pMsg) override;
    bool OnServerCCPushMsg(uint16_t wCCCmd, tag_sysmsg_ccmsg* pMsg) override;
    bool OnQueryHistoryMsg(uint8_t cResult, const tag_st_str& query, const MsgPacketPtrList& packets) override;
    bool OnQueryHistoryMsgCount(uint8_t cResult, const tag_st_str& query, uint32_t dwCount) override;
    bool OnDeleteHistoryMsg(uint8_t cResult, uint32_t dwValue1, uint32_t dwValue2, uint32_t dwValue3,
                            uint32_t dwValue4) override;
    bool OnTimerDataReport() override;
    bool OnSendCSCmdResult(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& request, const tag_st_buf* pReply,
                           uint8_t cResult) override;
    bool OnUpdateSignatureResult(bool bSuccess) override;
    bool OnGetMyYloCenterUrl(uint8_t cResult, const tag_st_stru16& url) override;
    bool OnGetAGroupCommunityUrl(uint8_t cResult, uint64_t uGroup, const tag_st_stru16& url) override;
    bool OnUserFlagChange(uint64_t uUin, const tag_st_buf& buf) override;
    bool OnReportCamraStatus(uint32_t dwCamera, uint8_t cSuccess, uint32_t dwCode) override;

private:
    IIMNotify* NotifyFace() { return static_cast<IIMNotify*>(this); }

    CShellNotifyRef m_shell;
    std::atomic<os::WindowHandle> m_hNotifier{0};
};

// The front object; any thread, any time.
IZRIMEngine* GetZRIMEngine();
CZRIMEngine* GetZRIMEngineObject();

// The mini long connection's proxy, the shell's way to video-call sessions.
class IZRMiniLongCnnProxy;
IZRMiniLongCnnProxy* GetZRMiniLongCnnProxy();

#undef ZRIM_OWN_Initialize
#undef ZRIM_OWN_GetUserInfo
