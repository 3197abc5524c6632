#pragma once
// The engine's notification interface: every outcome the engine reports to
// the shell arrives through the notify object that GetIMNotify gives.
// Strings are UTF-16 unless said otherwise; records, strings, buffers and
// lists are valid only during the call (keep a reference of your own).
// Uins are 64-bit. Each operation returns whether it was accepted.
//
// Also here: the records the engine builds for the shell from server pushes
// and system messages, and the add-buddy records passed both ways.
#include <cstdint>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/base/records.h"

// A server push passed on as it came.
struct tag_st_server_push : tag_st_obj {
    static tag_st_server_push* CreateInstance() { return new tag_st_server_push(); }
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    tag_st_buf bufBody;
};

// An old-form system message.
struct tag_st_oldsysmsg : tag_st_obj {
    static tag_st_oldsysmsg* CreateInstance() { return new tag_st_oldsysmsg(); }
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    uint16_t wOldSubCmd = 0;
    uint32_t dwValue1 = 0;
    uint32_t dwValue2 = 0;
    tag_st_buf bufRest;
};

// A system message (pushes 23 and 206).
struct tag_st_sysmsg : tag_st_obj {
    static tag_st_sysmsg* CreateInstance() { return new tag_st_sysmsg(); }
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    uint32_t dwFromUin = 0;
    uint32_t dwToUin = 0;
    uint32_t dwMsgSeq = 0;
    uint32_t dwServerValue = 0;
    uint16_t wValue = 0;
    uint16_t wSubCmd = 0;
    uint16_t wFormat = 0;
    tag_st_buf bufExt;
    tag_st_buf bufPayload;
};

// The fields of a contact-to-contact message carried in a system message,
// as the reply record reads them and the notification passes them on.
struct tag_st_ccmsg_fields {
    uint8_t cVerMajor = 0;
    uint8_t cVerMinor = 0;
    uint32_t dwFromUin = 0;
    uint32_t dwToUin = 0;
    tag_st_buf bufBlock;  // 16 bytes
    uint16_t wCCCmd = 0;
    uint16_t wCCSeq = 0;
    uint32_t dwTime = 0;
    uint16_t wValue = 0;
    uint32_t dwValue = 0;
    tag_st_buf bufCCBody;
};

struct tag_sysmsg_ccmsg : tag_st_obj, tag_st_ccmsg_fields {
    static tag_sysmsg_ccmsg* CreateInstance() { return new tag_sysmsg_ccmsg(); }
};

namespace addbuddy {

// A buddy to add, passed both ways with the shell.
struct tag_st_prepareaddbuddy_info : tag_st_obj {
    static tag_st_prepareaddbuddy_info* CreateInstance() { return new tag_st_prepareaddbuddy_info(); }
    uint64_t uUin = 0;
    uint32_t cType = 0;  // verification type 0 to 4
    tag_st_buf bufKey;
    tag_st_buf bufAnswerKey;
    tag_st_stru16 strAnswer;
    tag_st_stru16 strValidateText;
    tag_st_stru16 strTypedCode;
    tag_st_stru16 strValidatecodeKey;
    tag_st_stru16 strMsg;
    uint8_t cTeam = 0;
    tag_st_stru16 strRemark;
    tag_st_stru16 strError;
};

// A request to be added, as a system message brought it.
struct tag_st_sysmsgaddbuddy_info : tag_st_obj {
    static tag_st_sysmsgaddbuddy_info* CreateInstance() { return new tag_st_sysmsgaddbuddy_info(); }
    uint64_t uUin = 0;
    uint32_t nNotifyMsgType = 0;
    tag_st_stru16 strText;
    tag_st_buf buf;
    uint8_t cOldStyle = 0;
    // Filled by the shell before accepting.
    uint8_t cAddBack = 0;
    uint8_t cTeam = 0;
    tag_st_stru16 strRemark;
};

}  // namespace addbuddy

using UinList = std::vector<uint64_t>;
using MsgPacketPtrList = std::vector<ZRMSG::tagMsgPacket*>;

class IIMNotify {
public:
    virtual ~IIMNotify() = default;

    virtual bool OnLoadComplete() { return true; }
    virtual bool OnSaveComplete(uint8_t cResult) { return true; }
    // The outcome of a sign-in attempt: code 0 signed in, otherwise the reason.
    virtual bool OnLoginResult(uint32_t dwCode, const tag_st_stru16& text) = 0;
    // The server ended the session because the account signed in elsewhere.
    virtual bool OnServerKickout(const tag_st_stru16& text) = 0;
    // The session was lost (channel closed, keep-alive unanswered, address changed).
    virtual bool OnNetworkBorken() = 0;
    virtual bool OnSendMsgResult(ZRMSG::tagMsgPacket* pPacket, uint8_t cResult) { return true; }
    virtual bool OnMsgCome(ZRMSG::tagMsgPacket* pPacket) { return true; }
    // The account's uin list could not be fetched.
    virtual bool OnGetBuddyListFail() = 0;
    virtual bool OnBuddyListChange() { return true; }
    virtual bool OnStrangerListChange(uint64_t uAdded, uint64_t uRemoved) { return true; }
    virtual bool OnBlackerListChange() { return true; }
    virtual bool OnBuddyTeamChange() { return true; }
    virtual bool OnStatusChange(const UinList& uins) { return true; }
    // Kind 1 base information, 2 detail information.
    virtual bool OnUserInfoChange(const UinList& uins, uint32_t dwKind) { return true; }
    virtual bool OnLongNicknameChange(const UinList& uins) { return true; }
    virtual bool OnUserRemarkChange(const UinList& uins) { return true; }
    virtual bool OnHeadInfoChange(const UinList& uins) { return true; }
    virtual bool OnRecentCommInfoUpdate(uint32_t dwKind, uint64_t uUin, uint32_t dwTime) { return true; }
    virtual bool OnRecentCommClear() { return true; }
    virtual bool OnRecentCommRoamConfigUpdate(const uint8_t* pRoam) { return true; }
    virtual bool OnGroupListChange(uint64_t uAdded, uint64_t uRemoved) { return true; }
    virtual bool OnAGroupInfoChange(uint64_t uGroup) { return true; }
    virtual bool OnAGroupMemStatusChange(uint64_t uGroup, const UinList& uins) { return true; }
    virtual bool OnAGroupMemInfoChange(uint64_t uGroup, const UinList& uins, uint32_t dwFlag) { return true; }
    virtual bool OnAGroupMemCardInfoChange(uint64_t uGroup, const UinList& uins) { return true; }
    virtual bool OnUpdateGroupMemDetailCardInfo(uint64_t uGroup, uint64_t uMember, uint8_t cResult) { return true; }
    virtual bool OnUploadCustomHeadResut(uint8_t cResult, const tag_st_stru16& text) { return true; }
    virtual bool OnSetUserRemarkResult(uint8_t cResult, uint64_t uUin) { return true; }
    virtual bool OnSetLongNicknameResult(uint8_t cResult) { return true; }
    virtual bool OnSetGroupMemCardInfoResult(uint8_t cResult, tag_group_mem_info* pInfo) { return true; }
    virtual bool OnSetGroupMsgMaskResult(uint8_t cResult) { return true; }
    virtual bool OnSetGroupMsgConfigOfPCResult(uint8_t cSuccess, uint64_t uGroup) { return true; }
    virtual bool OnFindUserResult(uint8_t cResult, addbuddy::tag_st_finduser_result* pResult) { return true; }
    virtual bool OnPrepareAddBuddyResult(uint8_t cResult, addbuddy::tag_st_prepareaddbuddy_info* pInfo) {
        return true;
    }
    virtual bool OnRequestAddBuddyResult(uint8_t cResult, addbuddy::tag_st_prepareaddbuddy_info* pInfo) {
        return true;
    }
    virtual bool OnAcceptAddBuddyResult(uint8_t cResult, addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) {
        return true;
    }
    virtual bool OnSysMsgAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) { return true; }
    virtual bool OnFindGroupResult(uint8_t cResult, tag_group_info* pInfo, const tag_st_stru16& text) {
        return true;
    }
    virtual bool OnDirectJoinGroupResult(uint8_t cSuccess, uint64_t uGroup, uint64_t u64Value, uint8_t cReply,
                                         const tag_st_stru16& text) {
        return true;
    }
    virtual bool OnRequestJoinGroupResult(uint8_t cSuccess, uint64_t uGroup, const tag_st_stru16& text) {
        return true;
    }
    virtual bool OnAcceptInviteResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uInviter) { return true; }
    virtual bool OnDenyInviteResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uInviter) { return true; }
    virtual bool OnAdmInviteUserResult(uint8_t cSuccess, uint64_t uGroup, const UinList& uins) { return true; }
    virtual bool OnAdmAcceptJoinRequestResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uRequester) {
        return true;
    }
    virtual bool OnAdmDenyJoinRequestResult(uint8_t cSuccess, uint64_t uGroup, uint64_t uRequester) {
        return true;
    }
    virtual bool OnGroupNewMember(uint64_t uGroup, uint64_t uOperator, const tag_st_stru16& text, uint8_t cType) {
        return true;
    }
    virtual bool OnGroupBeAcceptJion(uint64_t uGroup, uint64_t uAdmin) { return true; }
    virtual bool OnGroupBeRejectJion(uint64_t uGroup, uint64_t uAdmin, const tag_st_stru16& text) { return true; }
    virtual bool OnGroupMemExit(uint64_t uGroup, uint64_t uOperator, const tag_st_stru16& text, uint8_t cOp) {
        return true;
    }
    virtual bool OnGroupReqireJion(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                                   const tag_st_buf& blob) {
        return true;
    }
    virtual bool OnGroupManagerInviteMem(uint8_t cType, uint64_t uGroup, uint64_t uMember, const tag_st_stru16& text,
                                         const tag_st_buf& blob) {
        return true;
    }
    virtual bool OnGetValidateCode(uint8_t cSuccess, const tag_st_buf& picture, const tag_st_stru16& text,
                                   uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach) {
        return true;
    }
    virtual bool OnCheckValidateCode(uint8_t cSuccess, const tag_st_buf& key, uint64_t uUin, uint32_t dwType,
                                     tag_st_obj* pAttach) {
        return true;
    }
    // The element belongs to the packet.
    virtual bool OnTransferStart(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) { return true; }
    virtual bool OnTransferProgress(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, uint32_t dwValue1,
                                    uint32_t dwValue2, uint32_t dwValue3, uint32_t dwValue4) {
        return true;
    }
    virtual bool OnTransferComplete(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, uint8_t cResult) {
        return true;
    }
    virtual bool OnServerPushMsg(uint16_t wCmd, tag_st_server_push* pPush) { return true; }
    virtual bool OnOldSysMsg(uint16_t wOldSubCmd, tag_st_oldsysmsg* pMsg) { return true; }
    virtual bool OnSysMsg(uint16_t wSubCmd, tag_st_sysmsg* pMsg) { return true; }
    virtual bool OnServerCCPushMsg(uint16_t wCCCmd, tag_sysmsg_ccmsg* pMsg) { return true; }
    // The query template is 8-bit text.
    virtual bool OnQueryHistoryMsg(uint8_t cResult, const tag_st_str& query, const MsgPacketPtrList& packets) {
        return true;
    }
    virtual bool OnQueryHistoryMsgCount(uint8_t cResult, const tag_st_str& query, uint32_t dwCount) { return true; }
    virtual bool OnDeleteHistoryMsg(uint8_t cResult, uint32_t dwValue1, uint32_t dwValue2, uint32_t dwValue3,
                                    uint32_t dwValue4) {
        return true;
    }
    virtual bool OnTimerDataReport() { return true; }
    // The outcome of a raw command, on the core thread: code 0 with the reply
    // body, 1 timed out, 2 not sent; pReply is null unless the code is 0.
    // The caller value is the id the request was made with.
    virtual bool OnSendCSCmdResult(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& request,
                                   const tag_st_buf* pReply, uint8_t cResult) {
        return true;
    }
    virtual bool OnUpdateSignatureResult(bool bSuccess) { return true; }
    virtual bool OnGetMyYloCenterUrl(uint8_t cResult, const tag_st_stru16& url) { return true; }
    virtual bool OnGetAGroupCommunityUrl(uint8_t cResult, uint64_t uGroup, const tag_st_stru16& url) {
        return true;
    }
    virtual bool OnUserFlagChange(uint64_t uUin, const tag_st_buf& buf) { return true; }
    // The outcome of a camera report: camera state, success, code.
    virtual bool OnReportCamraStatus(uint32_t dwCamera, uint8_t cSuccess, uint32_t dwCode) = 0;
};

// The engine's notify object, null until the engine's Initialize sets it.
void SetIMNotify(IIMNotify* pNotify);
// Null (with a log) while none is set; callers then skip their notification.
IIMNotify* GetIMNotify();
