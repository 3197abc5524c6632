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

class IZRIMEngine {
public:
    // Called on the UI thread, which must run a message loop: the first call
    // makes the notifier window; each call makes its notify object the
    // shell's current one (replacing an earlier one) and initialises the
    // engine. False without a notify object.
    virtual bool Initialize(const tag_st_stru16& dataFolder, IIMNotify* pShellNotify) = 0;
    virtual bool LoadAppData(tag_st_buf& data, int nType) = 0;
    virtual bool SaveAppData(const tag_st_buf& data, int nType) = 0;
    virtual bool Save(uint8_t bSync) = 0;
    virtual bool Free() = 0;
    virtual bool SaveLoginInfo(LoginInfoList list) = 0;
    virtual bool QueryLoginInfo(pt_ar<tag_st_login_info>& list, const tag_st_stru16& account) = 0;
    virtual bool Login(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType,
                       uint16_t wStatus, uint8_t cFlag) = 0;
    virtual bool ReLogin() = 0;
    virtual bool ChangeStatus(uint16_t wStatus) = 0;
    virtual bool SetLongNickname(const tag_st_stru16& text) = 0;
    virtual bool SetGroupMemCardInfo(tag_group_mem_info* pInfo) = 0;
    virtual bool SetGroupMsgMask(const GroupFlagMap& masks) = 0;
    virtual bool SetGroupMsgConfigOfPC(uint64_t uGroup, uint64_t u64Value, uint8_t cConfig) = 0;
    virtual bool SetGroupMsgSave(const GroupFlagMap& saves) = 0;
    virtual bool SendMsg(ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual bool QueryRecentMsg(uint64_t uUin, MsgPacketPtrList& list) = 0;
    virtual bool QueryHistoryMsg(const tag_st_str& query, const MsgQueryValueList& values,
                                 MsgPacketPtrList& list) = 0;
    virtual bool QueryHistoryMsgCount(const tag_st_str& query, const MsgQueryValueList& values,
                                      uint32_t& dwCount) = 0;
    virtual bool DeleteHistoryMsg(uint32_t dwContactLow, uint32_t dwContactHigh, uint32_t dwMsgIdLow,
                                  uint32_t dwMsgIdHigh) = 0;
    virtual bool UploadCustomHead(tag_st_customhead_file* pFile) = 0;
    virtual bool SetUserRemark(uint64_t uUin, const tag_st_stru16& remark) = 0;
    virtual bool UpdateAUserRemark(uint64_t uUin) = 0;
    virtual bool SetUserHeadInfo(uint64_t uUin, const tag_st_stru16& headPath, uint32_t dwFlag) = 0;
    virtual bool UpdateABuddyDetailInfo(uint64_t uUin) = 0;
    virtual bool UpdateAGroupInfo(uint64_t uGroup) = 0;
    virtual bool UpdateGroupMemDetailCardInfo(uint64_t uGroup, uint64_t uMember) = 0;
    virtual bool SetRecentRoma(uint8_t cRoam) = 0;
    virtual bool DeleteRecent(uint32_t dwKind, uint64_t uUin) = 0;
    virtual bool ClearRecent() = 0;
    virtual bool FindUser(uint64_t uUin) = 0;
    virtual bool PrepareAddBuddy(uint64_t uUin) = 0;
    virtual bool RequestAddBuddy(addbuddy::tag_st_prepareaddbuddy_info* pInfo) = 0;
    virtual bool AcceptAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) = 0;
    virtual bool RefuseAddBuudy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) = 0;
    virtual bool FindGroup(uint64_t uCode) = 0;
    virtual bool DirectJoinGroup(uint64_t uGroup, uint64_t u64Value) = 0;
    virtual bool RequestJoinGroup(uint64_t uGroup, const tag_st_buf& blob, const tag_st_stru16& text) = 0;
    virtual bool AcceptInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_buf& blob) = 0;
    virtual bool DenyInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_stru16& text,
                            const tag_st_buf& blob) = 0;
    virtual bool AdmInviteUser(uint64_t uGroup, const UinList& uins) = 0;
    virtual bool AdmAcceptJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_buf& blob) = 0;
    virtual bool AdmDenyJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                                    const tag_st_buf& blob) = 0;
    virtual bool GetValidateCode(uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach) = 0;
    virtual bool CheckValidateCode(uint64_t uUin, uint32_t dwType, const tag_st_stru16& text1,
                                   const tag_st_stru16& text2, tag_st_obj* pAttach) = 0;
    // Fills the caller's record with a copy of what the engine holds; an
    // unknown uin leaves it untouched.
    virtual void GetUserInfo(uint64_t uUin, tag_user_info& info) = 0;
    virtual void GetBuddyList(UinList& list) = 0;
    virtual void GetStrangerList(UinList& list) = 0;
    virtual void GetBlackerList(UinList& list) = 0;
    virtual bool GetUinListByType(int nType, UinList& list) = 0;
    virtual bool QueryUinValueByType(int nType, uint64_t uUin, uint32_t& dwValue) = 0;
    virtual void GetTeamList(TeamPtrList& list) = 0;
    virtual bool GetGroupList(UinList& list) = 0;
    virtual void GetGroupInfo(uint64_t uGroup, tag_group_info** ppInfo) = 0;
    virtual void GetGroupMemInfo(uint64_t uGroup, uint64_t uMember, tag_group_mem_info** ppInfo) = 0;
    virtual bool RecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) = 0;
    virtual bool CancelFileTransfer(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) = 0;
    virtual bool RefuseRecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) = 0;
    virtual bool OnTimeReport(const tag_st_buf& report, uint32_t dwValue) = 0;
    virtual bool RealtimeReport(uint32_t dwType, const tag_st_buf& report) = 0;
    virtual bool RegisterServerPushSink(uint16_t wCmd) = 0;
    virtual bool RegisterSysMsgSink(uint16_t wSubCmd) = 0;
    virtual bool RegisterOldSysMsgSink(uint16_t wOldSubCmd) = 0;
    virtual bool RegisterServerPushCCMsgSink(uint16_t wCCCmd) = 0;
    virtual bool SendCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body, uint8_t bNoReply) = 0;
    virtual bool GetSignature(uint32_t dwKind, tag_st_stru16& text) = 0;
    virtual bool UpdateSignature(uint32_t dwKind) = 0;
    virtual bool GetMyYloCenterUrl() = 0;
    virtual bool GetAGroupCommunityUrl(uint64_t uGroup) = 0;
    virtual bool GetTempSessionType(uint64_t uUin, uint32_t& dwType) = 0;
    virtual bool ReportCamraStatus(uint32_t dwCamera) = 0;
    virtual bool UpdateBlackList() = 0;
    virtual bool UpdateReverseBuddyList() = 0;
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

    // ---- IZRIMEngine ----
    bool Initialize(const tag_st_stru16& dataFolder, IIMNotify* pShellNotify) override;
    bool LoadAppData(tag_st_buf& data, int nType) override;
    bool SaveAppData(const tag_st_buf& data, int nType) override;
    bool Save(uint8_t bSync) override;
    bool Free() override;
    bool SaveLoginInfo(LoginInfoList list) override;
    bool QueryLoginInfo(pt_ar<tag_st_login_info>& list, const tag_st_stru16& account) override;
    bool Login(const tag_st_stru16& account, const tag_st_stru16& password, uint32_t ePwdType, uint16_t wStatus,
               uint8_t cFlag) override;
    bool ReLogin() override;
    bool ChangeStatus(uint16_t wStatus) override;
    bool SetLongNickname(const tag_st_stru16& text) override;
    bool SetGroupMemCardInfo(tag_group_mem_info* pInfo) override;
    bool SetGroupMsgMask(const GroupFlagMap& masks) override;
    bool SetGroupMsgConfigOfPC(uint64_t uGroup, uint64_t u64Value, uint8_t cConfig) override;
    bool SetGroupMsgSave(const GroupFlagMap& saves) override;
    bool SendMsg(ZRMSG::tagMsgPacket* pPacket) override;
    bool QueryRecentMsg(uint64_t uUin, MsgPacketPtrList& list) override;
    bool QueryHistoryMsg(const tag_st_str& query, const MsgQueryValueList& values, MsgPacketPtrList& list) override;
    bool QueryHistoryMsgCount(const tag_st_str& query, const MsgQueryValueList& values, uint32_t& dwCount) override;
    bool DeleteHistoryMsg(uint32_t dwContactLow, uint32_t dwContactHigh, uint32_t dwMsgIdLow,
                          uint32_t dwMsgIdHigh) override;
    bool UploadCustomHead(tag_st_customhead_file* pFile) override;
    bool SetUserRemark(uint64_t uUin, const tag_st_stru16& remark) override;
    bool UpdateAUserRemark(uint64_t uUin) override;
    bool SetUserHeadInfo(uint64_t uUin, const tag_st_stru16& headPath, uint32_t dwFlag) override;
    bool UpdateABuddyDetailInfo(uint64_t uUin) override;
    bool UpdateAGroupInfo(uint64_t uGroup) override;
    bool UpdateGroupMemDetailCardInfo(uint64_t uGroup, uint64_t uMember) override;
    bool SetRecentRoma(uint8_t cRoam) override;
    bool DeleteRecent(uint32_t dwKind, uint64_t uUin) override;
    bool ClearRecent() override;
    bool FindUser(uint64_t uUin) override;
    bool PrepareAddBuddy(uint64_t uUin) override;
    bool RequestAddBuddy(addbuddy::tag_st_prepareaddbuddy_info* pInfo) override;
    bool AcceptAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) override;
    bool RefuseAddBuudy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) override;
    bool FindGroup(uint64_t uCode) override;
    bool DirectJoinGroup(uint64_t uGroup, uint64_t u64Value) override;
    bool RequestJoinGroup(uint64_t uGroup, const tag_st_buf& blob, const tag_st_stru16& text) override;
    bool AcceptInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_buf& blob) override;
    bool DenyInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_stru16& text, const tag_st_buf& blob) override;
    bool AdmInviteUser(uint64_t uGroup, const UinList& uins) override;
    bool AdmAcceptJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_buf& blob) override;
    bool AdmDenyJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                            const tag_st_buf& blob) override;
    bool GetValidateCode(uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach) override;
    bool CheckValidateCode(uint64_t uUin, uint32_t dwType, const tag_st_stru16& text1, const tag_st_stru16& text2,
                           tag_st_obj* pAttach) override;
    void GetUserInfo(uint64_t uUin, tag_user_info& info) override;
    void GetBuddyList(UinList& list) override;
    void GetStrangerList(UinList& list) override;
    void GetBlackerList(UinList& list) override;
    bool GetUinListByType(int nType, UinList& list) override;
    bool QueryUinValueByType(int nType, uint64_t uUin, uint32_t& dwValue) override;
    void GetTeamList(TeamPtrList& list) override;
    bool GetGroupList(UinList& list) override;
    void GetGroupInfo(uint64_t uGroup, tag_group_info** ppInfo) override;
    void GetGroupMemInfo(uint64_t uGroup, uint64_t uMember, tag_group_mem_info** ppInfo) override;
    bool RecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) override;
    bool CancelFileTransfer(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) override;
    bool RefuseRecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) override;
    bool OnTimeReport(const tag_st_buf& report, uint32_t dwValue) override;
    bool RealtimeReport(uint32_t dwType, const tag_st_buf& report) override;
    bool RegisterServerPushSink(uint16_t wCmd) override;
    bool RegisterSysMsgSink(uint16_t wSubCmd) override;
    bool RegisterOldSysMsgSink(uint16_t wOldSubCmd) override;
    bool RegisterServerPushCCMsgSink(uint16_t wCCCmd) override;
    bool SendCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body, uint8_t bNoReply) override;
    bool GetSignature(uint32_t dwKind, tag_st_stru16& text) override;
    bool UpdateSignature(uint32_t dwKind) override;
    bool GetMyYloCenterUrl() override;
    bool GetAGroupCommunityUrl(uint64_t uGroup) override;
    bool GetTempSessionType(uint64_t uUin, uint32_t& dwType) override;
    bool ReportCamraStatus(uint32_t dwCamera) override;
    bool UpdateBlackList() override;
    bool UpdateReverseBuddyList() override;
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
