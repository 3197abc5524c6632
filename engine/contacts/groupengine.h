#pragma once
// CGroupEngine keeps the account's groups current and carries out the
// user's group requests, all over the group command (CS 2, CCsGroupCodec).
// It owns no group data: groups and members live in the info centre's
// group store, member names and statuses in its user store.
//
// groupengine.cpp: the group list and the refresh of group data by
// sequence (base information 114, sequences 25, member information 12 in
// requests of at most 90 uins, simple cards 143, detail cards 144, member
// statuses 11 every five minutes, message masks 39), with base
// information, simple cards and member information asked for at most once
// an hour per group.
// groupadmin.cpp: finding and joining groups, invitations, administration,
// member cards, masks and the PC message configuration, the save-messages
// flag, the group system messages and the group's web-login address.
//
// Requests with a key are refused while a twin is pending (reported as
// success). Store changes are made under the stores' write locks, one
// store's lock at a time; notifications are raised with no lock held.
// Core thread only; one instance for the engine (GetGroupEngine). Log
// module "GroupEngine".
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/contacts/contactsiface.h"
#include "engine/contacts/groupcodec.h"
#include "engine/contacts/grouppush.h"
#include "engine/contacts/selfinfo.h"
#include "engine/core/msgqueue.h"
#include "engine/core/sysmsgsink.h"
#include "engine/net/csprocessor.h"
#include "engine/net/netsendsink.h"

class CInfoGroup;
class CInfoUser;

// What the group engine asks of the components around it (the default
// links reach the engine's own components; tests put stand-ins in).
class IGroupEngineLinks {
public:
    virtual ~IGroupEngineLinks() = default;
    virtual IZRCSSender* Sender() = 0;
    // Recent contacts: the group's entry goes.
    virtual void DeleteRecentGroup(uint64_t uGroup) = 0;
    // Remarks: the group's remark is read again.
    virtual void UpdateOneRemark(uint64_t uGroup) = 0;
    // Buddy engine: a user's detail information is fetched; the temporary
    // online marks of users who just sent a message.
    virtual void UpdateDetailInfo(uint64_t uUin) = 0;
    virtual bool IsTmpOnline(uint64_t uUin) = 0;
    // The user is reported online: its temporary mark is no longer needed.
    // Takes no store lock.
    virtual void ClearTmpOnline(uint64_t uUin) = 0;
    // Self information: fresh service signatures, told to the sink once.
    virtual bool UpdateSignature(CUpdateSignatureSink* pSink) = 0;
    virtual void CancelUpdateSignature(CUpdateSignatureSink* pSink) = 0;
    // A cached ticket of the type (17: the group web login) while fresh.
    virtual bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) = 0;
    // Message centre: a system-message sub-command is delivered to the sink
    // from now on (the sink stays valid for the process).
    virtual bool RegisterSysMsgSink(uint16_t wSubCmd, IServerSysMsgSink* pSink) = 0;
};

// The engine's own components; lives for the process.
IGroupEngineLinks* DefaultGroupEngineLinks();

// Group uin -> flag, as the engine object hands them over.
using GroupFlagMap = std::map<uint64_t, uint8_t>;

class CGroupEngine : public IZRNetSendSinkSafe,
                     public CTimerSinkSafe,
                     public IServerSysMsgSink,
                     public CUpdateSignatureSink,
                     public IGroupEngineHooks {
public:
    static constexpr uint32_t kTimerMemStatus = 100;
    static constexpr uint32_t kMemStatusElapseMs = 300000;
    // Seconds before base information, simple cards or member information
    // of a group is asked for again.
    static constexpr uint32_t kRefreshSeconds = 3600;
    static constexpr size_t kMemInfoBatch = 90;
    // Pages of one base-information or simple-card walk; a walk that the
    // server would lead further (or back to the same start) ends there.
    static constexpr uint32_t kMaxPages = 256;
    static constexpr uint32_t kMaxUrlLen = 511;
    // The sub-commands registered with the message centre, in this order.
    static const uint16_t kSysMsgSubCmds[20];

    // Null links: the engine's own components.
    explicit CGroupEngine(IGroupEngineLinks* pLinks = nullptr);
    ~CGroupEngine() override;
    CGroupEngine(const CGroupEngine&) = delete;
    CGroupEngine& operator=(const CGroupEngine&) = delete;

    // ---- group list and refresh ----
    // The whole list: masks, then every group quietly, then the status timer.
    bool UpdateGroupInfo() override;
    // Keeps the listed groups, adds the new ones (empty records) and drops
    // the unlisted ones unless bKeepUnlisted; OnGroupListChange(0, 0) on a change.
    bool ResetUinList(const std::vector<uint64_t>& groups, bool bKeepUnlisted, bool& bChanged) override;
    // False when the group is not stored.
    bool UpdateAGroupInfo(uint64_t uGroup, uint32_t bQuiet) override;
    bool AddGroup(uint64_t uGroup, uint32_t dwCode, uint8_t cKind, uint64_t uMember) override;
    bool DeleteGroup(uint64_t uGroup) override;
    void RemoveGroupMember(uint64_t uGroup, uint64_t uMember);
    bool UpdateAGroupBaseInfo(uint64_t uGroup, uint32_t bQuiet) override;
    bool UpdateGroupSeq(uint64_t uGroup, uint32_t bQuiet);
    bool UpdateAGroupMemInfo(uint64_t uGroup);
    bool UpdateAGroupMemSimpleCard(uint64_t uGroup);
    bool UpdateGroupMemDetailCard(uint64_t uGroup, uint64_t uMember);
    bool UpdateAGroupMemStatus(uint64_t uGroup);
    void UpdateAllGroupMemStatus();
    bool UpdateGroupMsgMask();
    bool StartStatusUpdateTimer();
    void StopEngineTimers() override;

    // ---- joining and administration (groupadmin.cpp) ----
    bool FindGroup(uint64_t uCode);
    bool DirectJoinGroup(uint64_t uGroup, uint64_t u64Value);
    bool RequestJoinGroup(uint64_t uGroup, const tag_st_buf& blob, const tag_st_stru16& text);
    bool AcceptInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_buf& blob);
    bool DenyInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_stru16& text, const tag_st_buf& blob);
    bool AdmAcceptJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_buf& blob);
    bool AdmDenyJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text, const tag_st_buf& blob);
    bool AdmInviteUser(uint64_t uGroup, const std::vector<uint64_t>& uins);
    // The caller's card: group, member, member bytes 1 and 2, card name and texts.
    bool SetGroupMemCard(tag_group_mem_info* pCard);
    bool SetGroupMsgMask(const GroupFlagMap& masks);
    bool SetGroupMsgConfigOfPC(uint64_t uGroup, uint64_t u64Value, uint8_t cConfig);
    bool SetGroupMsgSave(const GroupFlagMap& saves);
    bool GetAGroupCommunityUrl(uint64_t uGroup, bool bRetry);
    size_t WaitingUrlCount() const { return m_waitingUrl.size(); }

    // ---- callbacks ----
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    void OnTimer(uint32_t dwTimerId) override;
    void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) override;
    void OnUpdateSignature(bool bSuccess) override;

    // The user value of a keyed request: first half low, second half high.
    static uint64_t Key(uint32_t dwFirst, uint32_t dwSecond) { return uint64_t(dwSecond) << 32 | dwFirst; }

private:
    IZRCSSender* Sender() { return m_pLinks->Sender(); }
    IZRNetSendSink* Sink() { return static_cast<IZRNetSendSink*>(this); }
    CTimerSink* TimerSink() { return static_cast<CTimerSink*>(this); }
    bool IsPending(uint32_t dwFirst, uint32_t dwSecond, const tag_st_cs_pattern* pPattern = nullptr);
    // Sets the key and sends; releases nothing.
    bool Send(tag_pt_group_rq* pRq, uint32_t dwFirst, uint32_t dwSecond);
    bool Resend(tag_pt_cs_rq* pRq);
    bool IsStored(uint64_t uGroup);
    // The group's member set, read under the group lock.
    std::vector<uint64_t> MembersOf(uint64_t uGroup);
    void AddMember(uint64_t uGroup, uint64_t uMember);
    // The group is gone: erased and OnGroupListChange(0, group).
    void GroupGone(uint64_t uGroup, const char* pszWhat);
    // Sets a last-request time of the group (a member of tag_group_info).
    void SetRequestTime(uint64_t uGroup, uint32_t tag_group_info::*pField, uint32_t dwTime);
    void SetMaskFlag(uint64_t uGroup, bool bMasked);
    static uint32_t Now();

    // refresh replies (groupengine.cpp)
    void Reply_UpdateAGroupBaseInfo(tag_pt_group_readinfo_rs* pRs, tag_pt_group_readinfo_rq* pRq);
    void FinishBaseInfo(uint64_t uGroup, tag_pt_group_readinfo_rq* pRq);
    void Reply_UpdateGroupSeq(tag_pt_group_get_seq_rs* pRs, tag_pt_group_get_seq_rq* pRq);
    void Reply_UpdateAGroupMemInfo(tag_pt_group_readmem_rs* pRs, tag_pt_group_readmem_rq* pRq);
    void Reply_UpdateAGroupMemSimpleCard(tag_pt_group_get_allremarkname_rs* pRs,
                                         tag_pt_group_get_allremarkname_rq* pRq);
    void Reply_UpdateGroupMemDetailCard(tag_pt_group_get_memremark_rs* pRs, tag_pt_group_get_memremark_rq* pRq);
    void Reply_UpdateAGroupMemStatus(tag_pt_group_statmem_rs* pRs, tag_pt_group_statmem_rq* pRq);
    void Reply_UpdateGroupMsgMask(tag_pt_group_get_msgmask_rs* pRs);

    // user requests and system messages (groupadmin.cpp)
    bool OnReplyAdmin(uint8_t cSubCmd, tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq);
    bool OnTimeOutAdmin(uint8_t cSubCmd, tag_pt_cs_rq* pRq);
    void Reply_FindGroup(tag_pt_group_finger_rs* pRs, tag_pt_group_finger_rq* pRq);
    void Reply_Ack(tag_pt_group_ack_rs* pRs, tag_pt_group_ack_rq* pRq);
    void Reply_SetGroupMemCardInfo(tag_pt_group_setmemremark_rs* pRs, tag_pt_group_setmemremark_rq* pRq);
    void Reply_SetGroupMsgMask(tag_pt_group_set_msgmask_rs* pRs, tag_pt_group_set_msgmask_rq* pRq);
    void Reply_SetGroupMsgConfigOfPC(tag_pt_group_commitconfig_rs* pRs, tag_pt_group_commitconfig_rq* pRq);
    bool SendAck(uint64_t uGroup, uint8_t cKind, uint64_t uOther, const tag_st_stru16& text, const tag_st_buf& blob,
                 bool bKeyed);
    void OnSysMsg_NewMember(uint64_t uGroup, tag_pt_groupmemnew_rs* pRs);
    void OnSysMsg_MemExit(uint64_t uGroup, tag_pt_groupmemnew_rs* pRs);
    void OnSysMsg_ReqireJion(uint64_t uGroup, tag_pt_grouprequire_rs* pRs);
    void OnSysMsg_AcceptJion(uint64_t uGroup, tag_pt_groupaccept_rs* pRs);
    void OnSysMsg_RejectJion(uint64_t uGroup, tag_pt_groupaccept_rs* pRs);
    void OnSysMsg_Manager_InviteMem(uint64_t uGroup, tag_pt_group_managerinvitemem_rs* pRs);
    void OnSysMsg_GroupSeqChange(uint64_t uGroup, tag_pt_group_seqchange_rs* pRs);
    void ReportUrl(bool bSuccess, uint64_t uGroup, const tag_st_stru16& url);

    IGroupEngineLinks* m_pLinks;
    CCsGroupCodec m_codec;
    CGroupPushDecoder m_pushDecoder;
    CInfoGroup* m_pGroups;
    CInfoUser* m_pUsers;
    // Groups whose web-login address waits for a fresh ticket, in call order.
    std::vector<uint64_t> m_waitingUrl;
};

// The engine's group engine, made on first use (core thread) and kept for
// the process; it installs itself as the engine events' group engine.
CGroupEngine* GetGroupEngine();

// The group's web-login address on the host (the web-login host setting,
// selfinfo.h): WebLoginOrigin(HOST) + "/group2?ptlang=2052&clientuin=UIN&clientkey=HEX&guin=GROUP&type=0";
// false when a part is missing or it would pass 511 characters.
bool BuildGroupWebLoginUrl(const std::string& host, uint64_t uSelf, const tag_st_stru16& keyHex, uint64_t uGroup,
                           tag_st_stru16& out);
