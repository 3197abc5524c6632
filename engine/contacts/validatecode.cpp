/*
 * Sends the get and check requests of command 174 and hands each outcome to whoever asked. Request
 * either joins an identical request still pending or sends a new one, and records the caller as a
 * waiter on the request object itself. OnReply, OnTimeOut and the request's destructor all end in
 * TellWaiters, which empties the waiter list and calls Tell for each owner still alive. Because
 * the list is emptied first, a waiter hears one outcome however many of these paths run.
 */
#include "engine/contacts/validatecode.h"

#include <utility>

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "engine/core/imnotify.h"
#include "engine/core/weakref.h"

namespace {

constexpr const char* kModule = "ValidateCode";

// Gives back the references a waiter holds without telling it anything, so any notification has to
// come before this call.
void ReleaseWaiters(std::vector<tag_pt_validatecode_rq::tag_waiter>& waiters) {
    for (auto& w : waiters) {
        if (w.pAttach) w.pAttach->UnlockRelease();
        if (w.pCell) w.pCell->Release();
    }
    waiters.clear();
}

}  // namespace

tag_pt_validatecode_rq* tag_pt_validatecode_rq::CreateInstance() {
    auto* rq = new tag_pt_validatecode_rq();
    rq->wCmd = CMD_CS_VALIDATECODE;
    return rq;
}

// After a reply, a time-out or a refused send the list is already empty and nothing is told here;
// only a request dropped with waiters left reports failure.
tag_pt_validatecode_rq::~tag_pt_validatecode_rq() {
    if (waiters.empty()) return;
    IMLog(1, kModule, "Validate code [%llu] type[%u] dropped unanswered", (unsigned long long)uUin, unsigned(wType));
    CValidateCode::TellWaiters(this, nullptr);
}

// ---- requests ----

bool CValidateCode::GetValidateCode(uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach, CValidateCodeSink* pSink) {
    return Request(VALIDATECODE_GET, uUin, dwType, nullptr, nullptr, pAttach, pSink);
}

bool CValidateCode::CheckValidateCode(uint64_t uUin, uint32_t dwType, const tag_st_stru16& text,
                                      const tag_st_stru16& key, tag_st_obj* pAttach, CValidateCodeSink* pSink) {
    return Request(VALIDATECODE_CHECK, uUin, dwType, &text, &key, pAttach, pSink);
}

// The caller must release the request returned here.
tag_pt_validatecode_rq* CValidateCode::FindPending(uint64_t u64UserValue) {
    IZRCSSender* sender = Sender();
    if (!sender) return nullptr;
    std::vector<tag_pt_cs_rq*> pending;
    sender->GetPendingRequests(CMD_CS_VALIDATECODE, pending);
    tag_pt_validatecode_rq* found = nullptr;
    // Each listed request carries a reference, so the loop runs to the end even after a match: the
    // match keeps its reference and the others are released. A request with no waiters has already
    // been answered and is passed over, since a waiter added to it would hear nothing.
    for (tag_pt_cs_rq* rq : pending) {
        auto* v = dynamic_cast<tag_pt_validatecode_rq*>(rq);
        if (!found && v && v->m_u64UserValue == u64UserValue && !v->waiters.empty()) {
            found = v;
            continue;
        }
        rq->UnlockRelease();
    }
    return found;
}

bool CValidateCode::Request(uint8_t cSubCmd, uint64_t uUin, uint32_t dwType, const tag_st_stru16* pText,
                            const tag_st_stru16* pKey, tag_st_obj* pAttach, CValidateCodeSink* pSink) {
    IM_CORE_THREAD_ONLY();
    const bool get = cSubCmd == VALIDATECODE_GET;
    // For uin 10001, type 10 and a get, the high half is 0x1000A and the low half 10001; a check
    // of the same code has 0x2000A and so never joins the get.
    const uint64_t userValue = ValidateCodeUserValue(uUin, dwType, cSubCmd);
    tag_pt_validatecode_rq::tag_waiter me;
    me.pOwner = this;
    me.pSink = pSink;

    if (tag_pt_validatecode_rq* running = FindPending(userValue)) {
        IMLog(4, kModule,
              get ? "To GetValidateCode [%llu] is updating...,not call again"
                  : "To CheckValidateCode [%llu] is updating...,not call again",
              (unsigned long long)uUin);
        bool waiting = false;
        // A repeat by the same owner and sink keeps the first entry: the attachment given first is
        // the one that comes back, and no reference is taken on the new one.
        for (const auto& w : running->waiters) waiting = waiting || (w.pOwner == this && w.pSink == pSink);
        if (!waiting) {
            me.pCell = WeakCell();
            me.pCell->AddRef();
            me.pAttach = pAttach;
            if (pAttach) pAttach->AddRefRdLock();
            running->waiters.push_back(me);
        }
        // Gives back the reference taken by FindPending; the waiter stays on the request.
        running->UnlockRelease();
        return true;
    }

    tag_pt_validatecode_rq* rq = tag_pt_validatecode_rq::CreateInstance();
    rq->cSubCmd = cSubCmd;
    rq->wType = uint16_t(dwType);
    rq->dwUin = uint32_t(uUin);
    rq->uUin = uUin;
    if (pText) rq->strText = *pText;
    if (pKey) rq->strKey = *pKey;
    // FindPending compares this value, so it must be set before the request goes out.
    rq->m_u64UserValue = userValue;
    me.pCell = WeakCell();
    me.pCell->AddRef();
    me.pAttach = pAttach;
    if (pAttach) pAttach->AddRefRdLock();
    // The waiter is in place before SendData, so an outcome finds someone to tell.
    rq->waiters.push_back(me);
    IZRCSSender* sender = Sender();
    const bool ok = sender && sender->SendData(rq, &m_codec, this);
    // Not sent: the caller hears of it from the result, nobody is told.
    if (!ok) ReleaseWaiters(rq->waiters);
    // Drops the creator's reference. After a failed send the waiters are already gone, so the
    // destructor stays silent and the false result is the only report.
    rq->UnlockRelease();
    IMLog(2, kModule, get ? "GetValidateCode,[%llu]...bRet[%d]" : "CheckValidateCode,[%llu]...bRet[%d]",
          (unsigned long long)uUin, ok ? 1 : 0);
    return ok;
}

// ---- results ----

void CValidateCode::TellWaiters(tag_pt_validatecode_rq* pRq, const tag_pt_validatecode_rs* pRs) {
    std::vector<tag_pt_validatecode_rq::tag_waiter> waiters;
    // Taking the list first means a callback that asks for the same code again does not join this
    // finished request. The references stay held in the local list until every callback has
    // returned.
    waiters.swap(pRq->waiters);
    for (const auto& w : waiters) w.pCell->Run([&] { w.pOwner->Tell(w, *pRq, pRs); });
    ReleaseWaiters(waiters);
}

void CValidateCode::Tell(const tag_pt_validatecode_rq::tag_waiter& w, const tag_pt_validatecode_rq& rq,
                         const tag_pt_validatecode_rs* pRs) {
    static const tag_st_buf kNoData;
    static const tag_st_stru16 kNoText;
    // A reply of another sub-command answers nothing.
    const bool answered = pRs && pRs->cSubCmd == rq.cSubCmd;
    const tag_st_buf& data = answered ? pRs->bufData : kNoData;
    if (rq.cSubCmd == VALIDATECODE_GET) {
        // A get succeeds with result 0 (data) or 1 (text); any other result is a failure, though
        // the reply's fields are still passed on.
        const bool ok = answered && (pRs->cResult == 0 || pRs->cResult == 1);
        const tag_st_stru16& text = answered ? pRs->strText : kNoText;
        if (w.pSink)
            w.pSink->OnGetValidateCode(ok, data, text, rq.uUin, rq.wType, w.pAttach);
        else if (IIMNotify* n = GetIMNotify())
            n->OnGetValidateCode(ok ? 1 : 0, data, text, rq.uUin, rq.wType, w.pAttach);
        return;
    }
    // A check succeeds only with result 0 and a key that is not empty.
    const bool ok = answered && pRs->cResult == 0 && !pRs->bufData.IsEmpty();
    if (w.pSink)
        w.pSink->OnCheckValidateCode(ok, data, rq.uUin, rq.wType, w.pAttach);
    else if (IIMNotify* n = GetIMNotify())
        n->OnCheckValidateCode(ok ? 1 : 0, data, rq.uUin, rq.wType, w.pAttach);
}

int CValidateCode::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    auto* rq = dynamic_cast<tag_pt_validatecode_rq*>(pRq);
    if (!rq || rq->wCmd != CMD_CS_VALIDATECODE) {
        IMLog(1, kModule, "OnReply unkown the cmd[%d] ?????", pRq ? int(pRq->wCmd) : -1);
        return 0;
    }
    auto* rs = dynamic_cast<tag_pt_validatecode_rs*>(pRs);
    const int result = rs ? int(rs->cResult) : -1;
    if (rq->cSubCmd == VALIDATECODE_GET)
        IMLog(2, kModule, "OnReply_GetValidateCode cResult[%d]", result);
    else
        IMLog(2, kModule, "OnReply_CheckValidateCode  cResult[%d]", result);
    // The mismatch is only logged here; Tell then reports it to the waiters as a failure.
    if (rs && rs->cSubCmd != rq->cSubCmd)
        IMLog(1, kModule, "OnReply subcmd[%d] does not answer subcmd[%d]", int(rs->cSubCmd), int(rq->cSubCmd));
    TellWaiters(rq, rs);
    return 1;
}

int CValidateCode::OnTimeOut(tag_pt_cs_rq* pRq) {
    auto* rq = dynamic_cast<tag_pt_validatecode_rq*>(pRq);
    if (!rq || rq->wCmd != CMD_CS_VALIDATECODE) {
        IMLog(1, kModule, "OnReply unkown the cmd[%d] ?????", pRq ? int(pRq->wCmd) : -1);
        return 0;
    }
    if (rq->cSubCmd == VALIDATECODE_CHECK) IMLog(1, kModule, "OnTimeOut Check verification code");
    // The null reply makes Tell report failure with empty data.
    TellWaiters(rq, nullptr);
    return 1;
}
