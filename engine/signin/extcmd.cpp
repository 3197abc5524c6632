/*
 * Relays raw command bodies between callers and the engine's command processor. On the core thread
 * a send builds one request, names this helper as its sink and hands it to the processor; the
 * reply, time-out or refusal then ends in Report, which picks who hears it. A send from another
 * thread is put into a queue record first, and OnMsg repeats it on the core thread. The ticket
 * lookup stands apart and only reads the signatures in the user store.
 */
#include "engine/signin/extcmd.h"

#include <memory>

#include "engine/base/log.h"
#include "engine/core/components.h"
#include "engine/core/corecheck.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/storage/infocenter.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kModule = "ExtCmdHelper";

// A command posted from another thread (PostCSCmd).
constexpr uint32_t kMsgPostedCmd = 1;
// Holds the arguments of one SendCSCmd call until OnMsg runs. The no-reply flag has no field,
// because posted commands go out with 0.
struct tagPostedCmd : CMsgPayload {
    uint16_t wCmd = 0;
    uint32_t dwCallerValue = 0;
    tag_st_buf body;
    IRawCmdResultSink* pResult = nullptr;
};

// A sink named by the request replaces the notify object, so the two never both hear one outcome.
// The caller value was widened to 64 bits when stored, so cutting it back to 32 loses nothing.
void Report(tag_pt_xcmd_rq* rq, const tag_st_buf* reply, uint8_t code) {
    if (rq->pResultSink) {
        rq->pResultSink->OnRawCmdResult(rq->wCmd, uint32_t(rq->m_u64UserValue), rq->bufBody, reply, code);
        return;
    }
    IIMNotify* notify = GetIMNotify();
    if (!notify) return;
    notify->OnSendCSCmdResult(rq->wCmd, uint32_t(rq->m_u64UserValue), rq->bufBody, reply, code);
}

}  // namespace

bool CCmdHelperCodec::EncodeBody() {
    const tag_st_buf& body = m_pRq->bufBody;
    if (body.IsEmpty()) return true;
    return m_pWriter->AddBuf(body.pData, body.dwLen);
}

bool CCmdHelperCodec::DecodeBody(tag_pt_xcmd_rq*) { return ReadRestOfBody(*m_pReader, m_pRs->bufBody); }

bool CExtCmdHelper::SendCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body, uint8_t bNoReply,
                              IRawCmdResultSink* pResult) {
    IM_CORE_THREAD_ONLY();
    tag_pt_xcmd_rq* rq = tag_pt_xcmd_rq::CreateInstance();
    rq->pResultSink = pResult;
    rq->m_u64UserValue = dwCallerValue;
    rq->wCmd = wCmd;
    rq->bufBody = body;
    rq->bNoReply = bNoReply != 0;
    bool sent = GetCSSender()->SendData(rq, &m_codec, this);
    if (!sent) {
        IMLog(1, kModule, "SendCSCmd wCmd[%u] fail", unsigned(wCmd));
        // A refusal is reported before SendCSCmd returns, so the sink can be called while its
        // caller is still inside this function.
        Report(rq, nullptr, RAWCMD_NOTSENT);
    }
    // Gives back the reference held here; it comes after Report, which still reads the request.
    rq->UnlockRelease();
    return sent;
}

bool CExtCmdHelper::PostCSCmd(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& body,
                              IRawCmdResultSink* pResult) {
    if (IsOnCoreThread()) return SendCSCmd(wCmd, dwCallerValue, body, 0, pResult);
    auto rec = std::make_unique<tagPostedCmd>();
    rec->wCmd = wCmd;
    rec->dwCallerValue = dwCallerValue;
    rec->body = body;
    rec->pResult = pResult;
    // The record moves into the queue call, so the log line below takes wCmd from the argument,
    // not from rec.
    if (cmsg_post_owned(kMsgPostedCmd, std::move(rec), 0, this)) return true;
    IMLog(1, kModule, "PostCSCmd wCmd[%u]: the core queue refused it", unsigned(wCmd));
    return false;
}

void CExtCmdHelper::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    if (dwMsg != kMsgPostedCmd) return;
    const tagPostedCmd* rec = PayloadOf<tagPostedCmd>(data);
    if (rec) SendCSCmd(rec->wCmd, rec->dwCallerValue, rec->body, 0, rec->pResult);
}

int CExtCmdHelper::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    auto* rq = dynamic_cast<tag_pt_xcmd_rq*>(pRq);
    if (!rq) {
        IMLog(3, kModule, "handled a illegal replay event!");
        return false;
    }
    auto* rs = dynamic_cast<tag_pt_xcmd_rs*>(pRs);
    // A reply of another type still counts as a reply: it gets an empty body, not the null that
    // marks a time-out.
    tag_st_buf empty;
    Report(rq, rs ? &rs->bufBody : &empty, RAWCMD_REPLY);
    return true;
}

int CExtCmdHelper::OnTimeOut(tag_pt_cs_rq* pRq) {
    auto* rq = dynamic_cast<tag_pt_xcmd_rq*>(pRq);
    if (!rq) {
        IMLog(3, kModule, "handled a illegal timeout event!");
        return false;
    }
    Report(rq, nullptr, RAWCMD_TIMEOUT);
    return true;
}

bool CExtCmdHelper::GetCachedTicket(tag_st_buf& out, uint32_t dwType) {
    const tag_user_signatures& sig = GetInfoCenter()->GetUserStore()->Signatures();
    // With an update at 1000, the age at 1900 is 900 and the type 17 ticket still passes; at 1901
    // it is refused.
    uint32_t age = uint32_t(os::GetTime()) - sig.dwUpdateTime;
    switch (dwType) {
        case TICKET_SIG17:
            // An empty ticket is none, however recent the update.
            if (age > kSig17MaxAge || sig.bufSig17.IsEmpty()) return false;
            out = sig.bufSig17;
            return true;
        case TICKET_KEY4:
            if (age > kKey4MaxAge || sig.bufKey4Second.IsEmpty()) return false;
            out = sig.bufKey4Second;
            return true;
        case TICKET_LOGIN37:
            if (sig.bufSig37.IsEmpty()) return false;
            out = sig.bufSig37;
            return true;
        default:
            return false;
    }
}

CExtCmdHelper* GetExtCmdHelper() {
    static CExtCmdHelper* helper = new CExtCmdHelper;
    return helper;
}
