/*
 * Runs both sides of adding a buddy: asking another user, and answering or recording what other
 * users send. An outgoing add goes through PrepareAddBuddy, the verification type, a validate code
 * and perhaps a question, and ends in a prepare notice; the info from that notice, completed, goes
 * to AddBuddy, which sends the request. Each step sends one request and continues in the handler
 * for its reply, with OnReply and OnTimeOut choosing by the request's type. m_asked links the two
 * sides: it holds the users asked, and an incoming "passed" message adds its sender only when
 * found there. It is used without a lock.
 */
#include "engine/contacts/addbuddy.h"

#include <string>

#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/contacts/buddyengine.h"
#include "engine/contacts/msgcenter.h"
#include "engine/core/corecheck.h"
#include "engine/storage/infocenter.h"

namespace {

constexpr const char* kModule = "AddBuddy";

using addbuddy::tag_st_prepareaddbuddy_info;
using addbuddy::tag_st_sysmsgaddbuddy_info;

// Keys of the requests that must not run twice (the user value's halves).
constexpr uint32_t kAcceptKey = 3;
// These take the high half of the user value, with the uin in the low half. Accept and refuse
// differ, so a pending accept does not count as a pending refuse for the same user. 48 and 49 are
// the character codes of '0' and '1', the cAction values the old requests carry.
constexpr uint32_t kRefuseKey = 5;
constexpr uint32_t kOldAcceptKey = 48;
constexpr uint32_t kOldRefuseKey = 49;

// The default destination for new buddies; it forwards to the buddy engine unless another target
// has been set.
class CBuddyEngineTarget : public IAddBuddyTarget {
public:
    bool AddBuddy(uint64_t uUin, uint8_t cTeam, const tag_st_stru16& remark) override {
        return GetBuddyEngine()->AddBuddy(uUin, cTeam, remark);
    }
};

// Builds the value that IsSending is later asked about by its halves. A request and the IsSending
// check before it must use the same two halves, or the duplicate check misses it.
void SetUserValue(tag_pt_cs_rq* rq, uint32_t low, uint32_t high) { rq->m_u64UserValue = uint64_t(high) << 32 | low; }

tag_st_prepareaddbuddy_info* NewPrepareInfo(uint64_t uUin) {
    tag_st_prepareaddbuddy_info* info = tag_st_prepareaddbuddy_info::CreateInstance();
    info->uUin = uUin;
    return info;
}

// The success flag covers the preparation alone; whether and how the user can be added is in
// pInfo->cType.
void NotifyPrepare(bool bSuccess, tag_st_prepareaddbuddy_info* pInfo) {
    if (IIMNotify* n = GetIMNotify()) n->OnPrepareAddBuddyResult(bSuccess ? 1 : 0, pInfo);
}

// The codes used here: 0 the request succeeded, 1 it was not sent or timed out, 2 the validate
// code check failed, 3 the server refused it or a follow-up AddBuddy failed, 7 the answer was not
// accepted, 8 submitting the answer timed out.
void NotifyRequest(uint8_t cCode, tag_st_prepareaddbuddy_info* pInfo) {
    if (IIMNotify* n = GetIMNotify()) n->OnRequestAddBuddyResult(cCode, pInfo);
}

// Passes the server's result on unchanged, with 0 for success; a timeout is reported as 1.
void NotifyAccept(uint8_t cCode, tag_st_sysmsgaddbuddy_info* pInfo) {
    if (IIMNotify* n = GetIMNotify()) n->OnAcceptAddBuddyResult(cCode, pInfo);
}

// A failed preparation with only the uin (and an error text).
void PrepareFailed(uint64_t uUin, const char* pszError = nullptr) {
    tag_st_prepareaddbuddy_info* info = NewPrepareInfo(uUin);
    if (pszError) info->strError = pszError;
    NotifyPrepare(false, info);
    // Drops the reference from creation as soon as the notice returns. A listener that wants to
    // keep the info needs a reference of its own.
    info->UnlockRelease();
}

// Null when the request is null, has no attachment or carries another type, so callers must test
// the result.
template <class T>
T* AttachOf(tag_pt_obj* rq) {
    return rq ? dynamic_cast<T*>(rq->m_pAttach) : nullptr;
}

// The UTF-8 byte count of a text (0 when it cannot be converted).
uint32_t Utf8Len(const tag_st_stru16& text) {
    tag_st_str s;
    return TextToUtf8(text, s) ? s.dwLen : 0;
}

// An unsigned decimal text's low byte; 255 for an empty text or one that is not a number.
uint32_t TeamFromText(const tag_st_stru16& text) {
    if (text.IsEmpty()) return CAddBuddy::kKeepTeam;
    // The mask keeps 24 bits at every step, so v * 10 + 9 is at most 167772159 and cannot overflow
    // however long the text is. Dropping higher bits does not disturb the low byte that is
    // returned: "300" gives 300 & 0xFF = 44. CheckTeam later compares that number with the teams
    // that exist.
    uint32_t v = 0;
    for (uint32_t i = 0; i < text.dwLen; ++i) {
        const char16_t c = text.pStr[i];
        if (c < u'0' || c > u'9') return CAddBuddy::kKeepTeam;
        v = (v * 10 + uint32_t(c - u'0')) & 0xFFFFFFu;
    }
    return v & 0xFF;
}

}  // namespace

// Created and registered on the first call, so no system message reaches this object before
// somebody has asked for it. It is never deleted, which keeps the sink pointers held by the
// message center valid.
CAddBuddy* GetAddBuddy() {
    static CAddBuddy* add = [] {
        auto* a = new CWeakFinal<CAddBuddy>();
        a->Register(GetMsgCenter());
        return a;
    }();
    return add;
}

void CAddBuddy::Register(CMsgCenter* pCenter) {
    if (!pCenter) return;
    // The old subcommands are listed singly, while the new ones below are registered as one
    // continuous range. OnSysMsg tests the same range again, so the two must change together.
    for (uint16_t sub : {OLDSYS_ADDED, OLDSYS_VERIFY_REQUEST, OLDSYS_VERIFY_PASSED, OLDSYS_VERIFY_REFUSED,
                         OLDSYS_ADDED_SIGNED, OLDSYS_VERIFY_REQUEST2, OLDSYS_ADDED_UNSIGNED, OLDSYS_PASSED_ADDED,
                         OLDSYS_PASSED_ASKS})
        pCenter->RegisterOldSysMsgSink(sub, this);
    for (uint16_t sub = SYSMSG_ADDBUDDY_ADDED; sub <= SYSMSG_ADDBUDDY_ADDED_SIGNED; ++sub)
        pCenter->RegisterSysMsgSink(sub, this);
}

IAddBuddyTarget* CAddBuddy::Target() {
    // The static default is built on first use and shared by every instance; m_pTarget replaces it
    // when set.
    static CBuddyEngineTarget engine;
    return m_pTarget ? m_pTarget : &engine;
}

// Takes over the caller's reference to the request and releases it whether sending worked or not.
// Callers therefore fill in the request completely beforehand and must not touch it afterwards.
// Without a sender the result is false and the request is simply dropped.
bool CAddBuddy::Send(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec) {
    IZRCSSender* sender = Sender();
    const bool ok = sender && sender->SendData(pRq, pCodec, Sink());
    pRq->UnlockRelease();
    return ok;
}

// Callers treat a pending request with the same command and halves as success and send nothing,
// because the result of the pending one will be reported anyway. Without a sender nothing counts
// as pending, and the Send that follows then fails.
bool CAddBuddy::IsSending(uint16_t wCmd, uint32_t dwLow, uint32_t dwHigh) {
    IZRCSSender* sender = Sender();
    return sender && sender->IsSending(wCmd, dwLow, dwHigh);
}

// Bounds m_asked at kMaxAsked. When it is full and the uin is new, the entry with the smallest
// order number goes: with orders 5, 9 and 7, the one with 5. Asking a known user again evicts
// nobody and moves that user to the newest place.
void CAddBuddy::Remember(uint64_t uUin) {
    if (m_asked.size() >= kMaxAsked && !m_asked.count(uint32_t(uUin))) {
        auto oldest = m_asked.begin();
        for (auto it = m_asked.begin(); it != m_asked.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        m_asked.erase(oldest);
    }
    // The counter only grows, so a larger number means asked later. Keys are the low 32 bits of
    // the uin, and every lookup and erase cuts the uin the same way.
    m_asked[uint32_t(uUin)] = ++m_qwAskOrder;
}

// ---- finding a user ----

bool CAddBuddy::FindUser(uint64_t uUin) {
    IM_CORE_THREAD_ONLY();
    // Here the uin is in the high half and the fixed 3, the same value as cSubCmd, in the low one.
    // The other requests in this class have the uin in the low half.
    if (IsSending(CMD_CS_FINDUSER, 3, uint32_t(uUin))) {
        IMLog(2, kModule, "To FindUser [%llu] is updating...,not call again", (unsigned long long)uUin);
        return true;
    }
    tag_pt_fingeruser_rq* rq = tag_pt_fingeruser_rq::CreateInstance();
    rq->cSubCmd = 3;
    rq->dwUin = uint32_t(uUin);
    rq->uUin = uUin;
    SetUserValue(rq, 3, uint32_t(uUin));
    const bool ok = Send(rq, &m_findCodec);
    IMLog(2, kModule, "FindUser,to find user[%llu]...bRet[%d]", (unsigned long long)uUin, ok ? 1 : 0);
    return ok;
}

void CAddBuddy::OnReply_FindUser(tag_pt_fingeruser_rs* pRs, tag_pt_fingeruser_rq* pRq) {
    IMLog(2, kModule, "OnReply_FindUser Count[%u], Uin[%u], cResult[%d],call notify....", unsigned(pRs->wCount),
          pRs->dwUin, int(pRs->cResult));
    addbuddy::tag_st_finduser_result* found = addbuddy::tag_st_finduser_result::CreateInstance();
    bool ok = pRs->cResult == 0;
    // On an error the uin comes from the request, so the listener still learns which search
    // failed. An answer of 0 with a count other than 1, or without user data, is reported as
    // success with none of the user fields filled in.
    if (!ok) {
        found->dwErrValue = pRs->dwErrValue;
        found->strText = pRs->strError;
        found->dwUin = pRq->dwUin;
    } else if (pRs->wCount == 1 && pRs->bHasUser) {
        found->dwUin = pRs->dwUin;
        // The casts read the low 16 bits as signed: 0xFFFF becomes -1.
        found->sValue1 = int16_t(pRs->wValue1);
        found->dwValue2 = pRs->dwValue2;
        found->strNick = pRs->strNick;
        found->sValue3 = int16_t(pRs->wValue3);
        found->cKind = pRs->cKind;
        found->dwKindValue1 = pRs->dwKindValue[0];
        found->dwKindValue2 = pRs->dwKindValue[1];
        found->dwKindValue3 = pRs->dwKindValue[2];
        found->strKindText = pRs->strKindText;
        // Hands over the length of the extra data, not the data itself.
        found->dwValue4 = pRs->bufExtra.dwLen;
        found->strText = pRs->strAccount;
    }
    if (IIMNotify* n = GetIMNotify()) n->OnFindUserResult(ok ? 1 : 0, found);
    found->UnlockRelease();
}

// ---- preparing an add ----

bool CAddBuddy::PrepareAddBuddy(uint64_t uUin) {
    // Starts the chain whose outcome arrives as OnPrepareAddBuddyResult. A true result here means
    // just that the first request is on its way or was already pending.
    IM_CORE_THREAD_ONLY();
    IMLog(2, kModule, "PrepareAddBuddy first to call GetVerificationType");
    return GetVerificationType(uUin);
}

bool CAddBuddy::GetVerificationType(uint64_t uUin) {
    if (IsSending(CMD_CS_GETVERIFICATIONTYPE, uint32_t(uUin), 0)) {
        IMLog(2, kModule, "To FindUser [%llu] is updating...,not call again", (unsigned long long)uUin);
        return true;
    }
    tag_pt_getverificationtype_rq* rq = tag_pt_getverificationtype_rq::CreateInstance();
    rq->dwUin = uint32_t(uUin);
    rq->uUin = uUin;
    SetUserValue(rq, uint32_t(uUin), 0);
    const bool ok = Send(rq, &m_verifyCodec);
    IMLog(2, kModule, "GetVerificationType,[%llu]...bRet[%d]", (unsigned long long)uUin, ok ? 1 : 0);
    return ok;
}

void CAddBuddy::OnReply_GetVerificationType(tag_pt_getverificationtype_rs* pRs, tag_pt_getverificationtype_rq* pRq) {
    IMLog(2, kModule, "OnReply_GetVerificationType cResult[%d] cAllow[%d]", int(pRs->cResult), int(pRs->cAllow));
    // The uin is taken from the request rather than the reply, so every outcome names the user
    // that was asked about.
    const uint64_t uin = pRq->uUin;
    if (pRs->cResult != 0) {
        PrepareFailed(uin);
        return;
    }
    IMLog(2, kModule, "OnReply_GetVerificationType cAllow[%d]", int(pRs->cAllow));
    // Reported as a successful preparation because the question was answered: the user accepts
    // nobody. No validate code is fetched, so the info has no key and AddBuddy would refuse it.
    if (pRs->cAllow == VERIFY_NOBODY) {
        tag_st_prepareaddbuddy_info* info = NewPrepareInfo(uin);
        info->cType = VERIFY_NOBODY;
        NotifyPrepare(true, info);
        info->UnlockRelease();
        return;
    }
    IMLog(2, kModule, "OnReply_GetVerificationType continue to GetValidateCode");
    // Filled in before the reply is handed on as the attachment that OnGetValidateCode receives.
    pRs->uUin = uin;
    // The reply rides along: the code's result needs its cAllow.
    if (!m_validate.GetValidateCode(uin, kValidateTypeAddBuddy, pRs, this)) PrepareFailed(uin);
}

void CAddBuddy::OnGetValidateCode(bool bSuccess, const tag_st_buf& data, const tag_st_stru16& text, uint64_t uUin,
                                  uint32_t dwType, tag_st_obj* pAttach) {
    // Results for other purposes than adding a buddy are ignored, since dwType names what the code
    // was requested for.
    if (dwType != kValidateTypeAddBuddy) return;
    IMLog(2, kModule, "OnGetValidateCode bSucc[%d]", bSuccess ? 1 : 0);
    if (!bSuccess) {
        PrepareFailed(uUin);
        return;
    }
    // Without the attached reply the verification type is unknown, and the request is treated as
    // one that needs a message.
    auto* verify = dynamic_cast<tag_pt_getverificationtype_rs*>(pAttach);
    const uint32_t allow = verify ? uint32_t(verify->cAllow) : uint32_t(VERIFY_MESSAGE);
    // With a key in hand the question can be fetched at once. Without one the code below reports
    // the type with an empty bufKey and the validate text. The user then types the code, AddBuddy
    // has it checked, and OnCheckValidateCode fetches the question with the key it gets.
    if (allow == VERIFY_QUESTION && !data.IsEmpty()) {
        if (!FetchQuestion(uUin, data)) PrepareFailed(uUin, "Fetch question failed");
        return;
    }
    if (allow == VERIFY_QUESTIONS && !data.IsEmpty()) {
        if (!FetchMultiQuestion(uUin, data)) PrepareFailed(uUin, "Fetch multily question failed");
        return;
    }
    tag_st_prepareaddbuddy_info* info = NewPrepareInfo(uUin);
    // Types above VERIFY_QUESTIONS fall back to VERIFY_MESSAGE, so AddBuddy does not meet a value
    // it has no subcommand for.
    info->cType = allow <= VERIFY_QUESTIONS ? allow : uint32_t(VERIFY_MESSAGE);
    info->bufKey = data;
    info->strValidateText = text;
    NotifyPrepare(true, info);
    info->UnlockRelease();
}

bool CAddBuddy::FetchQuestion(uint64_t uUin, const tag_st_buf& key) {
    // Fetching one question, fetching several and submitting an answer share this command and key,
    // so at most one of the three is pending for a user.
    if (IsSending(CMD_CS_AUTHQUESTION, uint32_t(uUin), 0)) {
        IMLog(2, kModule, "To FetchQuestion [%llu] is updating...,not call again", (unsigned long long)uUin);
        return true;
    }
    tag_pt_addbuddy_question_rq* rq = tag_pt_addbuddy_question_rq::CreateInstance();
    rq->cSubCmd = AUTHQ_SUB_FETCH;
    rq->dwUin = uint32_t(uUin);
    rq->uUin = uUin;
    // The key travels with the request because the reply handler copies it from there into the new
    // info; AddBuddy needs it later.
    rq->bufKey = key;
    SetUserValue(rq, uint32_t(uUin), 0);
    const bool ok = Send(rq, &m_questionCodec);
    IMLog(2, kModule, "FetchQuestion,[%llu]...bRet[%d]", (unsigned long long)uUin, ok ? 1 : 0);
    return ok;
}

bool CAddBuddy::FetchMultiQuestion(uint64_t uUin, const tag_st_buf& key) {
    if (IsSending(CMD_CS_AUTHQUESTION, uint32_t(uUin), 0)) {
        IMLog(2, kModule, "To FetchQuestion [%llu] is updating...,not call again", (unsigned long long)uUin);
        return true;
    }
    // Uses its own request type and codec, which is how OnReply tells this reply from that of a
    // single question under the same command.
    tag_pt_addbuddy_multiquestion_rq* rq = tag_pt_addbuddy_multiquestion_rq::CreateInstance();
    rq->dwUin = uint32_t(uUin);
    rq->uUin = uUin;
    rq->bufKey = key;
    SetUserValue(rq, uint32_t(uUin), 0);
    const bool ok = Send(rq, &m_multiQuestionCodec);
    IMLog(2, kModule, "Fetch multi question,[%llu]...bRet[%d]", (unsigned long long)uUin, ok ? 1 : 0);
    return ok;
}

// Sends the answer ahead of the actual add request. All fields the add will need are copied into
// the request, because no info is attached to it and OnReply_Question rebuilds one from these
// copies.
bool CAddBuddy::SubmitAnswer(tag_st_prepareaddbuddy_info* pInfo) {
    const uint64_t uin = pInfo->uUin;
    if (IsSending(CMD_CS_AUTHQUESTION, uint32_t(uin), 0)) {
        IMLog(2, kModule, "To Submit answer [%llu] is updating...,not call again", (unsigned long long)uin);
        return true;
    }
    // The limit is in UTF-8 bytes, not characters: a typical Chinese character counts as 3.
    if (Utf8Len(pInfo->strAnswer) > kMaxAddBuddyMsgBytes) {
        IMLog(1, kModule, "Submit answer too long");
        return false;
    }
    tag_pt_addbuddy_question_rq* rq = tag_pt_addbuddy_question_rq::CreateInstance();
    rq->cSubCmd = AUTHQ_SUB_SUBMIT;
    rq->dwUin = uint32_t(uin);
    rq->uUin = uin;
    rq->strAnswer = pInfo->strAnswer;
    rq->bufKey = pInfo->bufKey;
    rq->strMsg = pInfo->strMsg;
    rq->cTeam = pInfo->cTeam;
    rq->strRemark = pInfo->strRemark;
    SetUserValue(rq, uint32_t(uin), 0);
    const bool ok = Send(rq, &m_questionCodec);
    IMLog(2, kModule, "Submit answer,[%llu]...bRet[%d]", (unsigned long long)uin, ok ? 1 : 0);
    return ok;
}

void CAddBuddy::OnReply_Question(tag_pt_addbuddy_question_rs* pRs, tag_pt_addbuddy_question_rq* pRq) {
    if (pRq->cSubCmd == AUTHQ_SUB_FETCH) {
        IMLog(2, kModule, "On reply of fetching question,result[%d]]", int(pRs->cResult));
        // The reply must also name the fetch subcommand; one for another step counts as a failure.
        if (pRs->cSubCmd != AUTHQ_SUB_FETCH || pRs->cResult != 0) {
            PrepareFailed(pRq->uUin, "Fetch question failed");
            return;
        }
        tag_st_prepareaddbuddy_info* info = NewPrepareInfo(pRq->uUin);
        info->cType = VERIFY_QUESTION;
        info->bufKey = pRq->bufKey;
        // strMsg carries the question's text to the listener here, and the user's reply comes back
        // in strAnswer.
        info->strMsg = pRs->strText1;
        NotifyPrepare(true, info);
        info->UnlockRelease();
        return;
    }
    IMLog(2, kModule, "On reply of Submit Answer,result[%d]", int(pRs->cResult));
    // Restores what SubmitAnswer put into the request, so that the add can go on without asking
    // the user again.
    tag_st_prepareaddbuddy_info* info = NewPrepareInfo(pRq->uUin);
    info->cType = VERIFY_QUESTION;
    info->bufKey = pRq->bufKey;
    info->strMsg = pRq->strMsg;
    info->cTeam = pRq->cTeam;
    info->strRemark = pRq->strRemark;
    info->strAnswer = pRq->strAnswer;
    // An empty answer key counts as a failure even with result 0: AddBuddy would see no key for a
    // VERIFY_QUESTION info and submit the answer once more.
    if (pRs->cSubCmd != AUTHQ_SUB_SUBMIT || pRs->cResult != 0 || pRs->bufAnswerKey.IsEmpty()) {
        info->strError = "Submit answer is error";
        NotifyRequest(7, info);
    } else {
        info->bufAnswerKey = pRs->bufAnswerKey;
        // With bufAnswerKey set, AddBuddy now skips SubmitAnswer and sends ADDBUDDY_SUB_ANSWER.
        ContinueAdd(info);
    }
    info->UnlockRelease();
}

void CAddBuddy::OnReply_MultiQuestion(tag_pt_addbuddy_multiquestion_rs* pRs, tag_pt_addbuddy_multiquestion_rq* pRq) {
    IMLog(2, kModule, "On reply of fetching multi question,result[%d]...num[%d]", int(pRs->cResult),
          int(pRs->arQuestions.size()));
    if (pRs->cResult != 0) {
        PrepareFailed(pRq->uUin, "Fetch multily question failed");
        return;
    }
    tag_st_prepareaddbuddy_info* info = NewPrepareInfo(pRq->uUin);
    info->cType = VERIFY_QUESTIONS;
    info->bufKey = pRq->bufKey;
    static const tag_st_stru16 kLineEnd(u"\n", 1);
    // Joins the questions in strMsg, each closed by a line feed: "A" and "B" become "A\nB\n".
    // joined takes the first half of each step, so no call has its target among its own inputs.
    for (const tag_pt_addbuddy_multiquestions* q : pRs->arQuestions) {
        tag_st_stru16 joined;
        ConcatStStrU16(info->strMsg, q->strQuestion, joined);
        ConcatStStrU16(joined, kLineEnd, info->strMsg);
    }
    NotifyPrepare(true, info);
    info->UnlockRelease();
}

// ---- the add request ----

bool CAddBuddy::AddBuddy(tag_st_prepareaddbuddy_info* pInfo) {
    IM_CORE_THREAD_ONLY();
    if (!pInfo) {
        IMLog(1, kModule, "AddBuddy fail, pinfo = null");
        return false;
    }
    const uint64_t uin = pInfo->uUin;
    if (pInfo->bufKey.IsEmpty()) {
        // The typed code and its key are turned into the real key. pInfo goes along as the
        // attachment, so OnCheckValidateCode can store the key in it and continue.
        if (!pInfo->strTypedCode.IsEmpty() && !pInfo->strValidatecodeKey.IsEmpty()) {
            IMLog(2, kModule, "AddBuddy,but bufKey is null, first to check validatecode");
            return m_validate.CheckValidateCode(uin, kValidateTypeAddBuddy, pInfo->strTypedCode,
                                                pInfo->strValidatecodeKey, pInfo, this);
        }
        IMLog(1, kModule, "AddBuddy fail bufKey is Null, and strValidatecodeKey is null ???");
        return false;
    }
    // Must come before the subcommand is chosen, since ADDBUDDY_SUB_ANSWER depends on the key that
    // submitting the answer returns.
    if (pInfo->cType == VERIFY_QUESTION && pInfo->bufAnswerKey.IsEmpty()) return SubmitAnswer(pInfo);
    uint8_t sub;
    // A message and several questions use the same subcommand: the answers to the questions travel
    // as the message text.
    switch (pInfo->cType) {
        case VERIFY_NONE: sub = ADDBUDDY_SUB_DIRECT; break;
        case VERIFY_MESSAGE:
        case VERIFY_QUESTIONS: sub = ADDBUDDY_SUB_WITHMSG; break;
        case VERIFY_QUESTION: sub = ADDBUDDY_SUB_ANSWER; break;
        default:
            IMLog(1, kModule, "AddBuddy,pinfo->cType[%d] is error", int(pInfo->cType));
            return false;
    }
    if (sub == ADDBUDDY_SUB_WITHMSG && Utf8Len(pInfo->strMsg) > kMaxAddBuddyMsgBytes) {
        IMLog(1, kModule, "AddBuddy,strMsg too long");
        return false;
    }
    // The type is part of the key, so the same user may have requests of different types pending
    // at once.
    if (IsSending(CMD_CS_ADDBUDDY, uint32_t(uin), pInfo->cType)) {
        IMLog(2, kModule, "AddBuddy,Is Sending, not call again");
        return true;
    }
    tag_pt_addbuddy_rq* rq = tag_pt_addbuddy_rq::CreateInstance();
    rq->cSubCmd = sub;
    rq->dwUin = uint32_t(uin);
    rq->bufKey = pInfo->bufKey;
    rq->bufAnswerKey = pInfo->bufAnswerKey;
    rq->cTeam = pInfo->cTeam;
    if (sub == ADDBUDDY_SUB_WITHMSG) rq->strMsg = pInfo->strMsg;
    rq->strRemark = pInfo->strRemark;
    SetUserValue(rq, uint32_t(uin), pInfo->cType);
    // The request gets its own reference because the info must last until the reply or timeout,
    // while OnReply_Question releases its own right after ContinueAdd returns.
    pInfo->AddRefRdLock();
    rq->SetAttach(pInfo);
    const bool ok = Send(rq, &m_addCodec);
    IMLog(2, kModule, "Add Buddy to Send...,[%llu] bRet[%d]", (unsigned long long)uin, ok ? 1 : 0);
    // Recorded only once the request is out, so a user who was never really asked cannot pass
    // MayAddSender.
    if (ok) {
        Remember(uin);
    } else {
        NotifyRequest(1, pInfo);
    }
    // True even when sending failed, because that failure has just been reported as code 1.
    // Returning false would make ContinueAdd report it again as 3.
    return true;
}

// Used where no caller is waiting for a return value: a refusal by AddBuddy has to reach the
// listener as a notice instead.
void CAddBuddy::ContinueAdd(tag_st_prepareaddbuddy_info* pInfo) {
    if (!AddBuddy(pInfo)) NotifyRequest(3, pInfo);
}

void CAddBuddy::OnCheckValidateCode(bool bSuccess, const tag_st_buf& key, uint64_t uUin, uint32_t dwType,
                                    tag_st_obj* pAttach) {
    if (dwType != kValidateTypeAddBuddy) return;
    // The attachment is the info AddBuddy passed in; without it there is nothing to continue.
    auto* info = dynamic_cast<tag_st_prepareaddbuddy_info*>(pAttach);
    if (!info) return;
    if (!bSuccess) {
        IMLog(1, kModule, "OnCheckValidateCode fail");
        NotifyRequest(2, info);
        return;
    }
    // For the question types the user has not seen the question yet, so the key is first used to
    // fetch it. The outcome is then a new prepare notice, not a sent request, and this info is
    // left as it was.
    if (info->cType == VERIFY_QUESTIONS) {
        if (key.IsEmpty()) {
            IMLog(1, kModule, "OnCheckValidateCode bufkey is empty");
        } else if (!FetchMultiQuestion(uUin, key)) {
            PrepareFailed(uUin, "Fetch multily question failed");
        }
        return;
    }
    if (info->cType == VERIFY_QUESTION) {
        if (key.IsEmpty()) {
            IMLog(1, kModule, "OnCheckValidateCode bufkey is empty 2");
        } else if (!FetchQuestion(uUin, key)) {
            PrepareFailed(uUin, "Fetch question failed");
        }
        return;
    }
    // Stored before ContinueAdd, because AddBuddy decides by bufKey whether the code still has to
    // be checked.
    info->bufKey = key;
    IMLog(2, kModule, "OnCheckValidateCode success,get the bufkey ,to add buddy again,YES!");
    ContinueAdd(info);
}

// Handles every subcommand of the add command. The subcommand of the request, not of the reply,
// decides which kind of info is attached: a prepare info for outgoing adds, a system message info
// for answers to other users.
void CAddBuddy::OnReply_AddBuddy(tag_pt_addbuddy_rs* pRs, tag_pt_addbuddy_rq* pRq) {
    const uint64_t uin = pRq->dwUin;
    const uint8_t sub = pRq->cSubCmd;
    if (sub == ADDBUDDY_SUB_DIRECT || sub == ADDBUDDY_SUB_WITHMSG || sub == ADDBUDDY_SUB_ANSWER) {
        auto* info = AttachOf<tag_st_prepareaddbuddy_info>(pRq);
        if (!info) return;
        if (pRs->cResult != 0) {
            IMLog(1, kModule, "OnReply_RequestAddBuddy fail cResult[%d]", int(pRs->cResult));
            // A refused request is no longer waited for, so a later "passed" message from this
            // user is ignored.
            m_asked.erase(uint32_t(uin));
            // Replaces the user's own message with the server's text, which is how the reason
            // reaches the listener.
            info->strMsg = pRs->strText;
            NotifyRequest(3, info);
            return;
        }
        IMLog(2, kModule, "OnReply_RequestAddBuddy Success [%llu]", (unsigned long long)info->uUin);
        // A request with a message still needs the other user's decision, so its entry stays in
        // m_asked until a system message settles it. Direct and answered adds take effect now.
        if (sub != ADDBUDDY_SUB_WITHMSG) {
            IMLog(2, kModule,
                  sub == ADDBUDDY_SUB_DIRECT
                      ? "OnReply_RequestAddBuddy Success, cType_Add_Directly,call addbuddy to buddylist [%llu]"
                      : "OnReply_RequestAddBuddy Success, cType_Add_QA,call addbuddy to buddylist [%llu]",
                  (unsigned long long)info->uUin);
            // Made a buddy at once: nothing more to wait for.
            m_asked.erase(uint32_t(uin));
            Target()->AddBuddy(info->uUin, info->cTeam, info->strRemark);
        }
        NotifyRequest(0, info);
        return;
    }
    auto* info = AttachOf<tag_st_sysmsgaddbuddy_info>(pRq);
    if (sub == ADDBUDDY_SUB_ACCEPTADD || sub == ADDBUDDY_SUB_ACCEPT) {
        IMLog(2, kModule, "OnReply_AcceptAddBuddyNew cResult[%d] [%u]", int(pRs->cResult), pRq->dwUin);
        if (!info) return;
        // Accepting alone does not put the sender on the own list; that happens only for the
        // subcommand that also adds back, and only on result 0.
        if (pRs->cResult == 0 && sub == ADDBUDDY_SUB_ACCEPTADD) Target()->AddBuddy(info->uUin, info->cTeam, info->strRemark);
        NotifyAccept(pRs->cResult, info);
        return;
    }
    // A refusal gives the listener no notice; its result is only logged.
    if (sub == ADDBUDDY_SUB_REFUSE) IMLog(2, kModule, "OnReply_RefuseAddBuddyNew cResult[%d]", int(pRs->cResult));
}

void CAddBuddy::OnReply_OldAddBuddy(tag_pt_oldaddbuddy_rs*, tag_pt_oldaddbuddy_rq* pRq) {
    // The reply's contents are not read: its arrival alone counts as success, and the request's
    // cAction tells accept ('0') from refuse.
    if (pRq->cAction == '0') {
        IMLog(2, kModule, "OnReply_AcceptAddBuddyOld success");
        if (auto* info = AttachOf<tag_st_sysmsgaddbuddy_info>(pRq)) NotifyAccept(0, info);
    } else {
        IMLog(2, kModule, "OnReply_RefuseAddBuddyOld success");
    }
}

// ---- answering requests ----

bool CAddBuddy::AcceptAddBuddy(tag_st_sysmsgaddbuddy_info* pInfo) {
    IM_CORE_THREAD_ONLY();
    if (!pInfo) return false;
    // cOldStyle was set by NotifySysMsg when the request came in, and the answer must use the same
    // protocol. Requests that arrived under an early old subcommand carry 1, later ones 0.
    return pInfo->cOldStyle == 1 ? AcceptOld(pInfo) : AcceptNew(pInfo);
}

bool CAddBuddy::RefuseAddBuddy(tag_st_sysmsgaddbuddy_info* pInfo) {
    IM_CORE_THREAD_ONLY();
    if (!pInfo) return false;
    return pInfo->cOldStyle == 1 ? RefuseOld(pInfo) : RefuseNew(pInfo);
}

bool CAddBuddy::AcceptOld(tag_st_sysmsgaddbuddy_info* pInfo) {
    const uint64_t uin = pInfo->uUin;
    if (IsSending(CMD_CS_OLDADDBUDDY, uint32_t(uin), kOldAcceptKey)) {
        IMLog(2, kModule, "AcceptOld [%llu], IsSending, not call again", (unsigned long long)uin);
        return true;
    }
    tag_pt_oldaddbuddy_rq* rq = tag_pt_oldaddbuddy_rq::CreateInstance();
    rq->dwUin = uint32_t(uin);
    rq->cAction = '0';
    SetUserValue(rq, uint32_t(uin), kOldAcceptKey);
    // The info must outlive this call, because the reply or timeout handler takes it from the
    // request for the accept notice.
    pInfo->AddRefRdLock();
    rq->SetAttach(pInfo);
    const bool ok = Send(rq, &m_oldAddCodec);
    IMLog(2, kModule, "AcceptOld [%llu], bRet[%d]", (unsigned long long)uin, ok ? 1 : 0);
    return ok;
}

bool CAddBuddy::RefuseOld(tag_st_sysmsgaddbuddy_info* pInfo) {
    const uint64_t uin = pInfo->uUin;
    if (IsSending(CMD_CS_OLDADDBUDDY, uint32_t(uin), kOldRefuseKey)) {
        IMLog(2, kModule, "AcceptOld [%llu], IsSending, not call again", (unsigned long long)uin);
        return true;
    }
    tag_pt_oldaddbuddy_rq* rq = tag_pt_oldaddbuddy_rq::CreateInstance();
    rq->dwUin = uint32_t(uin);
    rq->cAction = '1';
    // The refusal text comes from strText, so the caller puts the reason there before calling.
    rq->strReason = pInfo->strText;
    SetUserValue(rq, uint32_t(uin), kOldRefuseKey);
    pInfo->AddRefRdLock();
    rq->SetAttach(pInfo);
    const bool ok = Send(rq, &m_oldAddCodec);
    IMLog(2, kModule, "RefuseOld [%llu], bRet[%d]", (unsigned long long)uin, ok ? 1 : 0);
    return ok;
}

bool CAddBuddy::AcceptNew(tag_st_sysmsgaddbuddy_info* pInfo) {
    const uint64_t uin = pInfo->uUin;
    if (IsSending(CMD_CS_ADDBUDDY, uint32_t(uin), kAcceptKey)) {
        IMLog(2, kModule, "AcceptNew,Is Sending, not call again");
        return true;
    }
    tag_pt_addbuddy_rq* rq = tag_pt_addbuddy_rq::CreateInstance();
    // cAddBack chooses the subcommand, and through it whether OnReply_AddBuddy also puts the
    // sender on the own list under cTeam and strRemark.
    rq->cSubCmd = pInfo->cAddBack ? ADDBUDDY_SUB_ACCEPTADD : ADDBUDDY_SUB_ACCEPT;
    rq->dwUin = uint32_t(uin);
    // Returns the verification bytes that NotifySysMsg stored in the info when the request
    // arrived.
    rq->bufKey = pInfo->buf;
    rq->cTeam = pInfo->cTeam;
    rq->strRemark = pInfo->strRemark;
    SetUserValue(rq, uint32_t(uin), kAcceptKey);
    pInfo->AddRefRdLock();
    rq->SetAttach(pInfo);
    const bool ok = Send(rq, &m_addCodec);
    IMLog(2, kModule, "AcceptNew to Send...,[%llu] bRet[%d]", (unsigned long long)uin, ok ? 1 : 0);
    return ok;
}

bool CAddBuddy::RefuseNew(tag_st_sysmsgaddbuddy_info* pInfo) {
    const uint64_t uin = pInfo->uUin;
    if (IsSending(CMD_CS_ADDBUDDY, uint32_t(uin), kRefuseKey)) {
        IMLog(2, kModule, "RefuseNew,Is Sending, not call again");
        return true;
    }
    // Checked before the request is created, so this early return has nothing to release.
    if (Utf8Len(pInfo->strText) > kMaxAddBuddyMsgBytes) {
        IMLog(1, kModule, "RefuseNew, reason too long");
        return false;
    }
    tag_pt_addbuddy_rq* rq = tag_pt_addbuddy_rq::CreateInstance();
    rq->cSubCmd = ADDBUDDY_SUB_REFUSE;
    rq->dwUin = uint32_t(uin);
    rq->bufKey = pInfo->buf;
    rq->strMsg = pInfo->strText;
    SetUserValue(rq, uint32_t(uin), kRefuseKey);
    // No info is attached, unlike in the accept path, because neither reply nor timeout reports a
    // refusal to the listener.
    const bool ok = Send(rq, &m_addCodec);
    IMLog(2, kModule, "RefuseNew to Send...,[%llu] bRet[%d]", (unsigned long long)uin, ok ? 1 : 0);
    return ok;
}

// ---- replies ----

int CAddBuddy::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    if (!pRs || !pRq) return 0;
    if (auto* rq = dynamic_cast<tag_pt_fingeruser_rq*>(pRq)) {
        if (auto* rs = dynamic_cast<tag_pt_fingeruser_rs*>(pRs)) OnReply_FindUser(rs, rq);
    } else if (auto* rq = dynamic_cast<tag_pt_getverificationtype_rq*>(pRq)) {
        if (auto* rs = dynamic_cast<tag_pt_getverificationtype_rs*>(pRs)) OnReply_GetVerificationType(rs, rq);
    } else if (auto* rq = dynamic_cast<tag_pt_addbuddy_question_rq*>(pRq)) {
        if (auto* rs = dynamic_cast<tag_pt_addbuddy_question_rs*>(pRs)) OnReply_Question(rs, rq);
    } else if (auto* rq = dynamic_cast<tag_pt_addbuddy_multiquestion_rq*>(pRq)) {
        if (auto* rs = dynamic_cast<tag_pt_addbuddy_multiquestion_rs*>(pRs)) OnReply_MultiQuestion(rs, rq);
    } else if (auto* rq = dynamic_cast<tag_pt_addbuddy_rq*>(pRq)) {
        if (auto* rs = dynamic_cast<tag_pt_addbuddy_rs*>(pRs)) OnReply_AddBuddy(rs, rq);
    } else if (auto* rq = dynamic_cast<tag_pt_oldaddbuddy_rq*>(pRq)) {
        if (auto* rs = dynamic_cast<tag_pt_oldaddbuddy_rs*>(pRs)) OnReply_OldAddBuddy(rs, rq);
    } else {
        IMLog(1, kModule, "OnReply unkown cmd[%d]", int(pRq->wCmd));
    }
    return 1;
}

// Gives each request that ran out of time the same kind of notice its reply would have given, so a
// listener is not left waiting. Refusals have no notice in either case and are only logged.
int CAddBuddy::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (!pRq) return 0;
    if (dynamic_cast<tag_pt_fingeruser_rq*>(pRq)) {
        IMLog(1, kModule, "OnTimeOut find user timeout!");
        // The result is null here, unlike in OnReply_FindUser, so the listener must test it before
        // use.
        if (IIMNotify* n = GetIMNotify()) n->OnFindUserResult(0, nullptr);
    } else if (auto* rq = dynamic_cast<tag_pt_getverificationtype_rq*>(pRq)) {
        IMLog(1, kModule, "OnTimeOut get verificationtype");
        PrepareFailed(rq->uUin);
    } else if (auto* rq = dynamic_cast<tag_pt_addbuddy_question_rq*>(pRq)) {
        IMLog(1, kModule, "OnTimeOut get Auth question subcmd[%d]", int(rq->cSubCmd));
        tag_st_prepareaddbuddy_info* info = NewPrepareInfo(rq->uUin);
        // A lost answer belongs to the add request and is reported as code 8 with everything the
        // user had entered, so it can be tried again. A lost fetch is still part of the
        // preparation and fails there.
        if (rq->cSubCmd == AUTHQ_SUB_SUBMIT) {
            info->cType = VERIFY_QUESTION;
            info->bufKey = rq->bufKey;
            info->strMsg = rq->strMsg;
            info->cTeam = rq->cTeam;
            info->strRemark = rq->strRemark;
            info->strAnswer = rq->strAnswer;
            NotifyRequest(8, info);
        } else {
            NotifyPrepare(false, info);
        }
        info->UnlockRelease();
    } else if (auto* rq = dynamic_cast<tag_pt_addbuddy_multiquestion_rq*>(pRq)) {
        IMLog(1, kModule, "OnTimeOut get Auth question subcmd[%d]", int(AUTHQ_SUB_MULTI));
        PrepareFailed(rq->uUin);
    } else if (auto* rq = dynamic_cast<tag_pt_addbuddy_rq*>(pRq)) {
        switch (rq->cSubCmd) {
            case ADDBUDDY_SUB_DIRECT:
            case ADDBUDDY_SUB_WITHMSG:
            case ADDBUDDY_SUB_ANSWER:
                IMLog(1, kModule, "OnTimeOut request add buddy");
                // The entry in m_asked stays: the request may have arrived although its reply did
                // not, and a later "passed" message is then still accepted.
                if (auto* info = AttachOf<tag_st_prepareaddbuddy_info>(rq)) NotifyRequest(1, info);
                break;
            case ADDBUDDY_SUB_ACCEPTADD:
            case ADDBUDDY_SUB_ACCEPT:
                IMLog(1, kModule, "OnTimeOut AcceptAndDirectly");
                if (auto* info = AttachOf<tag_st_sysmsgaddbuddy_info>(rq)) NotifyAccept(1, info);
                break;
            case ADDBUDDY_SUB_REFUSE:
                IMLog(1, kModule, "OnTimeOut refuse add buddy");
                break;
            default:
                break;
        }
    } else if (auto* rq = dynamic_cast<tag_pt_oldaddbuddy_rq*>(pRq)) {
        if (rq->cAction == '0') {
            IMLog(1, kModule, "OnTimeOut accept addbuddy old");
            if (auto* info = AttachOf<tag_st_sysmsgaddbuddy_info>(rq)) NotifyAccept(1, info);
        } else {
            IMLog(1, kModule, "OnTimeOut Refuse add buddy old");
        }
    }
    return 1;
}

// ---- incoming add-buddy messages ----

bool CAddBuddy::MayAddSender(uint64_t uSender, const char* pszWhat) {
    // Guards the messages that would put their sender on the buddy list. The sender must not be
    // black-listed and must have been asked before; otherwise the message is dropped without a
    // notice.
    if (GetInfoCenter()->IsInBlackList(uSender)) {
        IMLog(2, kModule, "%s [%llu] is black-listed, ignore it", pszWhat, (unsigned long long)uSender);
        return false;
    }
    auto it = m_asked.find(uint32_t(uSender));
    if (it == m_asked.end()) {
        IMLog(1, kModule, "%s [%llu] was never asked to be added, ignore it", pszWhat, (unsigned long long)uSender);
        return false;
    }
    // Each request is good for one addition: once the entry is gone, a repeated "passed" message
    // from the same user is ignored.
    m_asked.erase(it);
    return true;
}

uint8_t CAddBuddy::CheckTeam(uint32_t dwTeam) {
    // A number above kMaxTeam gives kKeepTeam. This test also bounds the value before it is cut to
    // a byte.
    if (dwTeam > kMaxTeam) return kKeepTeam;
    tag_listuserteam* teams = nullptr;
    // Without a team list the number cannot be compared, so it is taken as it is.
    if (!GetInfoCenter()->GetTeamList(&teams) || !teams) return uint8_t(dwTeam);
    // An empty list counts as a match for the same reason. Otherwise the number must belong to an
    // existing team: with teams 1 and 2, a 7 gives kKeepTeam.
    bool known = teams->vTeams.empty();
    for (const tag_user_team_info* t : teams->vTeams) known = known || t->dwTeamId == dwTeam;
    teams->UnlockRelease();
    return known ? uint8_t(dwTeam) : kKeepTeam;
}

void CAddBuddy::NotifySysMsg(uint64_t uSender, uint32_t nType, const tag_st_stru16& text, const tag_st_buf& buf,
                             uint8_t cOldStyle) {
    IMLog(2, kModule, "SYS,通知上层有好友添加信息....nNotifyMsgType[%d]", int(nType));
    IIMNotify* n = GetIMNotify();
    // Leaves before the info is created, so there is nothing to release when nobody listens.
    if (!n) return;
    tag_st_sysmsgaddbuddy_info* info = tag_st_sysmsgaddbuddy_info::CreateInstance();
    info->uUin = uSender;
    // The types passed in: 1 the request was accepted, 2 the sender added this user, 3 the request
    // was refused, 4 the sender asks to add this user, 5 accepted and asks in return, 6 accepted
    // and added in return.
    info->nNotifyMsgType = nType;
    info->strText = text;
    info->buf = buf;
    info->cOldStyle = cOldStyle;
    n->OnSysMsgAddBuddy(info);
    info->UnlockRelease();
}

void CAddBuddy::OnOldSysMsg(uint16_t wOldSubCmd, tag_pt_oldsysmsg_rs* pMsg) {
    if (!pMsg) return;
    IMLog(2, kModule, "OnOldSysMsg wCmd[%d]", int(wOldSubCmd));
    const uint64_t sender = pMsg->dwFromUin;
    // One codec object serves all old subcommands, so it must be told which layout to expect
    // before each Decode.
    m_oldSysCodec.SetSubCmd(wOldSubCmd);
    tag_pt_obj* out = nullptr;
    const bool ok = m_oldSysCodec.Decode(pMsg->bufRest.pData, pMsg->bufRest.dwLen, &out, nullptr);
    auto* m = dynamic_cast<tag_pt_oldsysmsg_addbuddy_rs*>(out);
    if (!ok || !m) {
        IMLog(1, kModule, "OnOldSysMsg wCmd[%d] Decode fail", int(wOldSubCmd));
        // Decoding may leave an object behind even when it failed or gave another type, and it
        // still has to be released.
        if (out) out->UnlockRelease();
        return;
    }
    const tag_st_stru16 noText;
    const tag_st_buf noBuf;
    // These three lead to Target()->AddBuddy and so need the strict check by MayAddSender. The
    // others only notify, and for them the black list is enough.
    const bool adds = wOldSubCmd == OLDSYS_VERIFY_PASSED || wOldSubCmd == OLDSYS_PASSED_ADDED ||
                      wOldSubCmd == OLDSYS_PASSED_ASKS;
    // The range tests rely on the order of the subcommand values; a new one placed between them
    // would count as known. Unknown ones must be sorted out here, before MayAddSender could remove
    // an entry from m_asked.
    const bool known = wOldSubCmd == OLDSYS_ADDED || (wOldSubCmd >= OLDSYS_VERIFY_REQUEST && wOldSubCmd <= OLDSYS_VERIFY_REFUSED) ||
                       (wOldSubCmd >= OLDSYS_ADDED_SIGNED && wOldSubCmd <= OLDSYS_PASSED_ASKS);
    if (!known) {
        IMLog(1, kModule, "unkown wCmd[%d]", int(wOldSubCmd));
    } else if (adds ? !MayAddSender(sender, "OnOldSysMsg") : GetInfoCenter()->IsInBlackList(sender)) {
        if (!adds) IMLog(2, kModule, "OnOldSysMsg buf balcklist,ignore it");
    } else {
        // Decides how the user's answer will be sent: subcommands up to OLDSYS_VERIFY_REFUSED are
        // answered with the old command, the later ones with the new one.
        const uint8_t old = wOldSubCmd <= OLDSYS_VERIFY_REFUSED ? 1 : 0;
        switch (wOldSubCmd) {
            case OLDSYS_ADDED:
                IMLog(2, kModule, "SYS(OLDADD),[%llu]直接添加成功的通知消息（带签名)", (unsigned long long)sender);
                NotifySysMsg(sender, 2, noText, noBuf, old);
                break;
            case OLDSYS_VERIFY_REQUEST:
                IMLog(2, kModule, "SYS,[%llu]请求你通过身份验证，附带验证请求.", (unsigned long long)sender);
                NotifySysMsg(sender, 4, m->strText, m->bufVerify, old);
                break;
            case OLDSYS_VERIFY_REQUEST2:
                IMLog(2, kModule, "SYS,[%llu]验证请求消息，附带请求，和请求方的验证信息.", (unsigned long long)sender);
                // The verification bytes go into the info's buf, from where AcceptNew and
                // RefuseNew send them back as the key.
                NotifySysMsg(sender, 4, m->strText, m->bufVerify, old);
                break;
            case OLDSYS_VERIFY_PASSED:
                // This subcommand carries the team as decimal text, whereas the later ones have it
                // in cTeam. Both go through CheckTeam, because the number comes from a message.
                Target()->AddBuddy(sender, CheckTeam(TeamFromText(m->strText)), noText);
                IMLog(2, kModule, "SYS,[%llu]已经通过身份验证.", (unsigned long long)sender);
                NotifySysMsg(sender, 1, noText, noBuf, old);
                break;
            case OLDSYS_VERIFY_REFUSED:
                // The request is settled by the refusal. Erasing a uin that is not in the map does
                // nothing, so a refusal from somebody never asked needs no test.
                m_asked.erase(uint32_t(sender));
                IMLog(2, kModule, "SYS,[%llu]拒绝了你的验证请求.", (unsigned long long)sender);
                NotifySysMsg(sender, 3, m->strText, noBuf, old);
                break;
            case OLDSYS_ADDED_SIGNED:
                IMLog(2, kModule, "SYS,[%llu]直接添加成功的通知消息（带签名）", (unsigned long long)sender);
                NotifySysMsg(sender, 2, noText, m->bufSig, old);
                break;
            case OLDSYS_ADDED_UNSIGNED:
                IMLog(2, kModule, "SYS,[%llu]直接添加成功的通知消息（非签名）", (unsigned long long)sender);
                NotifySysMsg(sender, 2, noText, noBuf, old);
                break;
            case OLDSYS_PASSED_ADDED:
                // The target is called before the listener is told, here and in the other
                // accepting cases.
                Target()->AddBuddy(sender, CheckTeam(m->cTeam), noText);
                IMLog(2, kModule, "SYS,[%llu]通过了你的请求， 并直接添加了你.", (unsigned long long)sender);
                NotifySysMsg(sender, 6, noText, noBuf, old);
                break;
            case OLDSYS_PASSED_ASKS:
                Target()->AddBuddy(sender, CheckTeam(m->cTeam), noText);
                IMLog(2, kModule, "SYS,[%llu]通过了你的请求，并请求你通过身份验证，附带验证请求.",
                      (unsigned long long)sender);
                NotifySysMsg(sender, 5, m->strText, noBuf, old);
                break;
            default:
                break;
        }
    }
    // Reached by every path after a successful decode, including unknown and ignored messages, so
    // the decoded object is released once.
    m->UnlockRelease();
}

void CAddBuddy::OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) {
    if (!pMsg) return;
    IMLog(2, kModule, "OnNewSysMsg wCmd[%d]", int(wSubCmd));
    const uint64_t sender = pMsg->dwFromUin;
    // Tested before decoding, so the codec is never set to a subcommand outside the range that
    // Register signed up for.
    if (wSubCmd < SYSMSG_ADDBUDDY_ADDED || wSubCmd > SYSMSG_ADDBUDDY_ADDED_SIGNED) {
        IMLog(1, kModule, "unkown wCmd[%d]", int(wSubCmd));
        return;
    }
    m_newSysCodec.SetSubCmd(wSubCmd);
    tag_pt_obj* out = nullptr;
    const bool ok = m_newSysCodec.Decode(pMsg->bufPayload.pData, pMsg->bufPayload.dwLen, &out, nullptr);
    auto* m = dynamic_cast<tag_pt_newsysmsg_addbuddy_rs*>(out);
    if (!ok || !m) {
        IMLog(1, kModule, "OnNewSysMsg wCmd[%d] Decode fail", int(wSubCmd));
        if (out) out->UnlockRelease();
        return;
    }
    const tag_st_stru16 noText;
    const tag_st_buf noBuf;
    // The same split as for old messages: these two add the sender and must answer an earlier
    // request, and the rest are only checked against the black list.
    const bool adds = wSubCmd == SYSMSG_ADDBUDDY_PASSED_ADDED || wSubCmd == SYSMSG_ADDBUDDY_PASSED;
    if (adds ? !MayAddSender(sender, "OnNewSysMsg") : GetInfoCenter()->IsInBlackList(sender)) {
        if (!adds) IMLog(2, kModule, "OnOldSysMsg buf balcklist,ignore it");
        m->UnlockRelease();
        return;
    }
    switch (wSubCmd) {
        case SYSMSG_ADDBUDDY_ADDED:
            IMLog(2, kModule, "SYS(OLDADD),[%llu]直接添加成功的通知消息（带签名)", (unsigned long long)sender);
            // The last argument is 0 throughout this function, so answers to these messages go out
            // with the new command.
            NotifySysMsg(sender, 2, noText, noBuf, 0);
            break;
        case SYSMSG_ADDBUDDY_REQUEST:
            IMLog(2, kModule, "SYS,[%llu]验证请求消息，附带请求，和请求方的验证信息.", (unsigned long long)sender);
            NotifySysMsg(sender, 4, m->strText, noBuf, 0);
            break;
        case SYSMSG_ADDBUDDY_PASSED:
            Target()->AddBuddy(sender, CheckTeam(m->cTeam), noText);
            IMLog(2, kModule, "SYS,[%llu]已经通过身份验证.", (unsigned long long)sender);
            NotifySysMsg(sender, 1, noText, noBuf, 0);
            break;
        case SYSMSG_ADDBUDDY_REFUSED:
            // After this a "passed" message from the same user is ignored until the user is asked
            // again.
            m_asked.erase(uint32_t(sender));
            IMLog(2, kModule, "SYS,[%llu]拒绝了你的验证请求.", (unsigned long long)sender);
            NotifySysMsg(sender, 3, m->strText, noBuf, 0);
            break;
        case SYSMSG_ADDBUDDY_ADDED_SIGNED:
            IMLog(2, kModule, "SYS,[%llu]直接添加成功的通知消息（带签名）", (unsigned long long)sender);
            NotifySysMsg(sender, 2, noText, m->bufSig, 0);
            break;
        case SYSMSG_ADDBUDDY_PASSED_ADDED:
            // CheckTeam turns a team that does not exist here into kKeepTeam, so the number in the
            // message cannot name an unknown team once the team list is loaded.
            Target()->AddBuddy(sender, CheckTeam(m->cTeam), noText);
            IMLog(2, kModule, "SYS,[%llu]通过了你的请求， 并直接添加了你.", (unsigned long long)sender);
            NotifySysMsg(sender, 6, noText, noBuf, 0);
            break;
        default:
            break;
    }
    m->UnlockRelease();
}
