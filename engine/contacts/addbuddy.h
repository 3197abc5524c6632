#pragma once
// CAddBuddy: everything about becoming someone's buddy. Finding a user,
// asking what the other side requires (its verification type), getting and
// checking the validate code, fetching and answering authorization
// questions, sending the add request, answering the requests of others
// (new style: command 168; old style: command 11), and the add-buddy
// system messages other users cause. The shell hears back through
// IIMNotify (OnFindUserResult, OnPrepareAddBuddyResult,
// OnRequestAddBuddyResult, OnAcceptAddBuddyResult, OnSysMsgAddBuddy).
//
// Every step carries its context in its request, so adds to several users
// run at once. A notice that makes its sender a buddy is taken only from a
// user this account asked to add (and not black-listed).
//
// Core thread only. One instance (GetAddBuddy). Log module "AddBuddy".
#include <cstdint>
#include <map>

#include "engine/base/inforecords.h"
#include "engine/contacts/addbuddy_codecs.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/contacts/validatecode.h"
#include "engine/core/imnotify.h"
#include "engine/core/sysmsgsink.h"
#include "engine/core/weakref.h"
#include "engine/net/csprocessor.h"
#include "engine/net/netsendsink.h"

class CMsgCenter;

// What CAddBuddy needs of the buddy engine; the engine's own by default.
class IAddBuddyTarget {
public:
    virtual ~IAddBuddyTarget() = default;
    // Makes the user a buddy in the team (255 keeps it) with the remark.
    virtual bool AddBuddy(uint64_t uUin, uint8_t cTeam, const tag_st_stru16& remark) = 0;
};

class CAddBuddy : public IZRNetSendSinkSafe,
                  public IServerOldSysMsgSink,
                  public CValidateCodeSink,
                  public IServerSysMsgSink {
public:
    // Users asked to add and not yet answered, at most.
    static constexpr size_t kMaxAsked = 1024;
    // Highest team number a buddy can be put in.
    static constexpr uint8_t kMaxTeam = 63;
    static constexpr uint8_t kKeepTeam = 255;

    CAddBuddy() = default;
    CAddBuddy(const CAddBuddy&) = delete;
    CAddBuddy& operator=(const CAddBuddy&) = delete;

    // Registers for old system messages 1 to 4 and 40 to 44 and system
    // messages 186 to 191.
    void Register(CMsgCenter* pCenter);
    void SetSender(IZRCSSender* pSender) {
        m_pSender = pSender;
        m_validate.SetSender(pSender);
    }
    void SetTarget(IAddBuddyTarget* pTarget) { m_pTarget = pTarget; }

    // Each is true when the request was sent or one like it is on its way;
    // false when nothing was sent (the engine object then reports it).
    bool FindUser(uint64_t uUin);
    bool PrepareAddBuddy(uint64_t uUin);
    // The shell's RequestAddBuddy. A request that could not be sent once
    // begun is reported as OnRequestAddBuddyResult(1).
    bool AddBuddy(addbuddy::tag_st_prepareaddbuddy_info* pInfo);
    bool AcceptAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo);
    bool RefuseAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo);

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    // IServerOldSysMsgSink, IServerSysMsgSink
    void OnOldSysMsg(uint16_t wOldSubCmd, tag_pt_oldsysmsg_rs* pMsg) override;
    void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) override;
    // CValidateCodeSink
    void OnGetValidateCode(bool bSuccess, const tag_st_buf& data, const tag_st_stru16& text, uint64_t uUin,
                           uint32_t dwType, tag_st_obj* pAttach) override;
    void OnCheckValidateCode(bool bSuccess, const tag_st_buf& key, uint64_t uUin, uint32_t dwType,
                             tag_st_obj* pAttach) override;

    // Whether this account asked to add the user and has no answer yet.
    bool HasAsked(uint64_t uUin) const { return m_asked.count(uint32_t(uUin)) != 0; }

private:
    IZRCSSender* Sender() { return m_pSender ? m_pSender : GetCSSender(); }
    IZRNetSendSink* Sink() { return static_cast<IZRNetSendSink*>(this); }
    IAddBuddyTarget* Target();
    bool Send(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec);
    bool IsSending(uint16_t wCmd, uint32_t dwLow, uint32_t dwHigh);

    bool GetVerificationType(uint64_t uUin);
    bool FetchQuestion(uint64_t uUin, const tag_st_buf& key);
    bool FetchMultiQuestion(uint64_t uUin, const tag_st_buf& key);
    bool SubmitAnswer(addbuddy::tag_st_prepareaddbuddy_info* pInfo);
    // AddBuddy for the steps after the shell's call: a false result is reported here.
    void ContinueAdd(addbuddy::tag_st_prepareaddbuddy_info* pInfo);
    bool AcceptOld(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo);
    bool RefuseOld(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo);
    bool AcceptNew(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo);
    bool RefuseNew(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo);
    void Remember(uint64_t uUin);

    void OnReply_FindUser(tag_pt_fingeruser_rs* pRs, tag_pt_fingeruser_rq* pRq);
    void OnReply_GetVerificationType(tag_pt_getverificationtype_rs* pRs, tag_pt_getverificationtype_rq* pRq);
    void OnReply_Question(tag_pt_addbuddy_question_rs* pRs, tag_pt_addbuddy_question_rq* pRq);
    void OnReply_MultiQuestion(tag_pt_addbuddy_multiquestion_rs* pRs, tag_pt_addbuddy_multiquestion_rq* pRq);
    void OnReply_AddBuddy(tag_pt_addbuddy_rs* pRs, tag_pt_addbuddy_rq* pRq);
    void OnReply_OldAddBuddy(tag_pt_oldaddbuddy_rs* pRs, tag_pt_oldaddbuddy_rq* pRq);

    // A notice that makes its sender a buddy: taken only when asked for.
    bool MayAddSender(uint64_t uSender, const char* pszWhat);
    // The team a notice names, when it is one of this account's teams; else kKeepTeam.
    static uint8_t CheckTeam(uint32_t dwTeam);
    void NotifySysMsg(uint64_t uSender, uint32_t nType, const tag_st_stru16& text, const tag_st_buf& buf,
                      uint8_t cOldStyle);

    CFingerUserCodec m_findCodec;
    CGetVerificationTypeCodec m_verifyCodec;
    CAddBuddyCodec m_addCodec;
    COldSysMsgAddBuddyCodec m_oldSysCodec;
    CNewSysMsgAddBuddyCodec m_newSysCodec;
    COldAddBuddyCodec m_oldAddCodec;
    CWeakFinal<CValidateCode> m_validate;
    CAuthorizationQuestionCodec m_questionCodec;
    CAuthorizationMultiQuestionCodec m_multiQuestionCodec;
    IZRCSSender* m_pSender = nullptr;
    IAddBuddyTarget* m_pTarget = nullptr;
    // Users this account asked to add: uin -> order of asking (oldest dropped first).
    std::map<uint32_t, uint64_t> m_asked;
    uint64_t m_qwAskOrder = 0;
};

// The engine's add-buddy component, made on first use (core thread) and
// kept for the process; making it registers it with the message centre.
CAddBuddy* GetAddBuddy();
