/*
 * Carries messages to and from peers through sessions that need two signatures, the digit one from
 * the validate-code request and the C2C one from a signature command. Take wraps an outgoing
 * message in a job and queues it; Pump requests what is missing and sends the queue by command 226
 * once both are held. Replies, time-outs and dropped requests come back to the session or job, so
 * a waiting message ends in one reported outcome. An incoming session message can open or renew a
 * session with the C2C signature it brings. Sessions with cCT 1 can be saved to and loaded from
 * the session store.
 */
#include "engine/contacts/tmpsession.h"

#include <utility>
#include <vector>

#include "engine/base/log.h"
#include "engine/contacts/msgcenter.h"
#include "engine/contacts/msgcodec.h"
#include "engine/core/corecheck.h"
#include "engine/core/imnotify.h"
#include "engine/signin/login.h"
#include "engine/storage/infocenter.h"

namespace {

constexpr const char* kModule = "CTempSession";

// Results of command 226.
constexpr uint8_t kResultStale = 8;
// On226Reply turns 8 into 9, so both lead to a new signature and one more send, and a receiver
// sees 9 for either.
constexpr uint8_t kResultRefetch = 9;

}  // namespace

// One message taken by a session. It owes one outcome: the send result of
// its packet and, for a CC message of another component, the reply or the
// time-out at its reply receiver. A job let go while still owing (a stopped
// connection dropped its request) reports a failure.
struct CTmpSessionJob : tag_st_obj {
    // Either pointer may be null. The references taken here keep packet and request alive while
    // the job waits in a queue or rides on a request.
    CTmpSessionJob(uint32_t dwPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket, tag_pt_cc_rq* pRq)
        : dwPeer(dwPeer), bufBody(body), pPacket(pPacket), pRq(pRq) {
        if (pPacket) pPacket->AddRefRdLock();
        if (pRq) pRq->AddRefRdLock();
    }
    ~CTmpSessionJob() override {
        if (bOwed) {
            IMLog(1, kModule, "message to uin[%u] dropped unanswered", dwPeer);
            Fail();
        }
        if (pPacket) pPacket->UnlockRelease();
        if (pRq) pRq->UnlockRelease();
    }

    // The server's answer to the message's 226.
    void Answer(uint8_t cResult) {
        if (!bOwed) return;
        // Cleared before the calls out, so neither a callback that leads back here nor the
        // destructor can report a second time.
        bOwed = false;
        if (pPacket)
            if (IIMNotify* n = GetIMNotify()) n->OnSendMsgResult(pPacket, cResult == 0 ? 1 : 0);
        if (ICCReplyReceiver* r = pRq ? pRq->GetReceiver() : nullptr) {
            // A refusal by the server still arrives as a reply with its result; OnCCTimeOut is
            // kept for messages that Fail ends.
            tag_pt_cc_rs* rs = tag_pt_cc_rs::CreateInstance();
            rs->cResult = cResult;
            r->OnCCReply(pRq, rs);
            rs->UnlockRelease();
        }
    }
    // The message did not reach the server.
    void Fail() {
        if (!bOwed) return;
        bOwed = false;
        if (pPacket)
            if (IIMNotify* n = GetIMNotify()) n->OnSendMsgResult(pPacket, 0);
        if (ICCReplyReceiver* r = pRq ? pRq->GetReceiver() : nullptr) r->OnCCTimeOut(pRq);
    }

    uint32_t dwPeer;
    tag_st_buf bufBody;
    ZRMSG::tagMsgPacket* pPacket;
    tag_pt_cc_rq* pRq;
    bool bRetried = false;  // already sent once more after a stale signature
    // True until Answer or Fail has reported; the destructor reads it to find a job that was let
    // go.
    bool bOwed = true;
};

// Rides on a C2C signature request: a request let go without reply or
// time-out tells the session that no signature comes.
struct CTmpSessionSigTicket : tag_st_obj {
    // The ticket holds its own reference on the cell and afterwards uses pOwner only inside
    // pCell->Run, because the request may outlive the session object.
    CTmpSessionSigTicket(CTempSession* pOwner, uint32_t dwUin, uint32_t dwGen)
        : pOwner(pOwner), pCell(pOwner->WeakCell()), dwUin(dwUin), dwGen(dwGen) {
        pCell->AddRef();
    }
    ~CTmpSessionSigTicket() override {
        // Reached armed only when no reply, time-out or failed send has disarmed the ticket.
        if (bArmed) pCell->Run([&] { pOwner->OnC2CFailed(dwUin, dwGen); });
        pCell->Release();
    }
    static CTmpSessionSigTicket* Of(tag_pt_obj* pRq) {
        return pRq ? dynamic_cast<CTmpSessionSigTicket*>(pRq->m_pAttach) : nullptr;
    }

    CTempSession* pOwner;
    CWeakCell* pCell;
    uint32_t dwUin;
    // Tells apart two sessions with the same uin: if number 5 was erased and number 6 opened, a
    // late answer for 5 must not touch 6.
    uint32_t dwGen;
    bool bArmed = true;
};

CTempSession* GetTempSession() {
    // The set-up runs once, before the first caller gets the pointer. Nothing called inside it may
    // call GetTempSession, since re-entering a static's initialisation is undefined.
    static CTempSession* session = [] {
        auto* s = new CWeakFinal<CTempSession>();
        s->Register(GetMsgCenter());
        SetMsgTempSession(s);
        SetTempSessionHooks(s);
        GetInfoCenter()->GetSessionStore()->SetLink(s);
        return s;
    }();
    return session;
}

CTempSession::~CTempSession() {
    // Messages still waiting are reported as failed while the session object is going away.
    for (auto& [uin, s] : m_sessions) FailQueue(s);
}

void CTempSession::Register(CMsgCenter* pCenter) {
    if (!pCenter) return;
    // 39 (0x27) is the group engine's: a registration here would take it over.
    for (uint16_t sub : {uint16_t(SYSMSG_TEMP_GBK), uint16_t(SYSMSG_TEMP_UTF), uint16_t(31), uint16_t(79)})
        pCenter->RegisterSysMsgSink(sub, this);
}

// Also returns an entry whose exists flag is still false, so callers test the flag; FindSession
// hides such entries.
CTempSession::ssn_info* CTempSession::Find(uint32_t dwUin) {
    auto it = m_sessions.find(dwUin);
    return it == m_sessions.end() ? nullptr : &it->second;
}

const CTempSession::ssn_info* CTempSession::FindSession(uint32_t dwUin) const {
    auto it = m_sessions.find(dwUin);
    return it == m_sessions.end() || !it->second.exists ? nullptr : &it->second;
}

bool CTempSession::HasSession(uint32_t dwUin) { return FindSession(dwUin) != nullptr; }

void CTempSession::FailQueue(ssn_info& s) {
    std::deque<CTmpSessionJob*> queue;
    // The queue is moved out first: Fail calls the shell or a receiver, and a message sent from
    // there must go into the new queue, not into the one being walked.
    queue.swap(s.queue);
    for (CTmpSessionJob* job : queue) {
        job->Fail();
        job->UnlockRelease();
    }
}

void CTempSession::Erase(uint32_t dwUin) {
    auto it = m_sessions.find(dwUin);
    if (it == m_sessions.end()) return;
    std::deque<CTmpSessionJob*> queue;
    queue.swap(it->second.queue);
    // The entry goes before the failures are reported, so a callback that sends to the same uin
    // opens a new session. References to the old entry are dead after this call.
    m_sessions.erase(it);
    for (CTmpSessionJob* job : queue) {
        job->Fail();
        job->UnlockRelease();
    }
}

void CTempSession::RemoveSession(uint32_t dwUin) { Erase(dwUin); }

// The order decides: cCT 1 gives type 1 even with a group set. With cCT not 1, group 0 and
// dwSource2 55 the type is 3. On false dwType is left unchanged.
bool CTempSession::GetTempSessionType(uint64_t uUin, uint32_t& dwType) {
    const ssn_info* s = FindSession(uint32_t(uUin));
    if (!s) return false;
    if (s->cCT == 1)
        dwType = 1;
    else if (s->ext.dwGroupUin != 0)
        dwType = 2;
    else if (s->ext.dwSource2 != 0)
        dwType = 3;
    else
        return false;
    return true;
}

// ---- sending ----

bool CTempSession::SendMsg(uint64_t uPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket) {
    return SendRelay(uPeer, body, pPacket, nullptr);
}

bool CTempSession::SendRelay(uint64_t uPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket,
                             tag_pt_cc_rq* pRq) {
    IM_CORE_THREAD_ONLY();
    return Take(uint32_t(uPeer), body, pPacket, pRq);
}

// True means the message was taken and its outcome is reported through the job, even when that is
// an immediate failure. False means no job was made and nothing was reported, so the caller still
// has the message.
bool CTempSession::Take(uint32_t dwPeer, const tag_st_buf& body, ZRMSG::tagMsgPacket* pPacket, tag_pt_cc_rq* pRq) {
    ssn_info* s = Find(dwPeer);
    if (s && !s->exists) {
        m_sessions.erase(dwPeer);
        s = nullptr;
    }
    if (!s) {
        // A new session takes its kind and its group or source values from the packet, so a relay
        // without one needs a session that is already open.
        if (!pPacket) {
            IMLog(1, kModule, "packet not found!");
            return false;
        }
        ssn_info& n = m_sessions[dwPeer];
        n.uin = dwPeer;
        n.exists = true;
        n.cPS = 0;
        n.cVER = 1;
        n.dwGen = m_dwNextGen++;
        // With neither group nor source the packet's own service type and signature are used.
        // Otherwise dwSVT selects the later request: group 0 with source 7 gives 1, which
        // RequestC2CSig sends as TMPSSN_SIG_DISCUSSION.
        if (pPacket->dwTempGroupUin == 0 && pPacket->dwTempSource2 == 0) {
            n.cCT = 1;
            n.dwSVT = pPacket->cTempServiceType;
            n.bufZRS = pPacket->bufTempSig;
        } else {
            n.ext.dwGroupUin = pPacket->dwTempGroupUin;
            n.ext.dwSource2 = pPacket->dwTempSource2;
            n.ext.cSource = pPacket->cTempSource;
            n.dwSVT = n.ext.dwGroupUin != 0 ? 0 : 1;
        }
        n.queue.push_back(new CTmpSessionJob(dwPeer, body, pPacket, pRq));
        // Pump may erase the session, so n is not used after it; the same holds for s below.
        Pump(n);
        return true;
    }
    if (s->queue.size() >= kMaxQueued) {
        IMLog(1, kModule, "too many messages wait for uin[%u]", dwPeer);
        if (!pPacket) return false;
        // A job on the stack reports the failure in the usual way and releases its references at
        // the end of the block.
        CTmpSessionJob job(dwPeer, body, pPacket, pRq);
        job.Fail();
        return true;
    }
    s->queue.push_back(new CTmpSessionJob(dwPeer, body, pPacket, pRq));
    Pump(*s);
    return true;
}

// Run after each new message and each signature that arrives. A signature already requested is not
// asked for twice, while one in a failed state is asked for again by the next message. On false
// the session has been erased, its messages have failed and s is gone.
bool CTempSession::Pump(ssn_info& s) {
    if (s.nDigitState == kSigHeld && s.nC2CState == kSigHeld && !s.bufC2C.IsEmpty() && !s.bufDigit.IsEmpty()) {
        std::deque<CTmpSessionJob*> queue;
        queue.swap(s.queue);
        for (CTmpSessionJob* job : queue) SendOne(s, job);
        return true;
    }
    bool ok = true;
    // A held state with an empty buffer counts as missing; LoadSessions can produce it, since it
    // marks the stored signature as held without looking at it.
    if (s.nC2CState != kSigRequested && !(s.nC2CState == kSigHeld && !s.bufC2C.IsEmpty())) ok = RequestC2CSig(s);
    if (ok && s.nDigitState != kSigRequested && !(s.nDigitState == kSigHeld && !s.bufDigit.IsEmpty()))
        ok = RequestDigitSig(s);
    if (!ok) {
        IMLog(1, kModule, "can't update sign for current channel!");
        Erase(s.uin);
    }
    return ok;
}

void CTempSession::SendOne(ssn_info& s, CTmpSessionJob* pJob) {
    tag_pt_tmpssn_rq_sendmsg* rq = tag_pt_tmpssn_rq_sendmsg::CreateInstance();
    rq->dwSelfUin = uint32_t(GetSelfUin());
    rq->dwPeerUin = s.uin;
    rq->cVER = s.cVER;
    rq->cCT = s.cCT;
    rq->cSVT = uint8_t(s.dwSVT);
    rq->bufDigit = s.bufDigit;
    rq->bufC2C = s.bufC2C;
    rq->bufMsg = pJob->bufBody;
    rq->SetAttach(pJob);  // the queue's reference moves to the request
    IZRCSSender* sender = Sender();
    if (!sender || !sender->SendData(rq, &m_sendMsgCodec, Sink())) {
        IMLog(1, kModule, "failed to send relay data");
        // Reports now and clears bOwed, so the job's destructor stays silent when the request lets
        // it go.
        pJob->Fail();
    }
    rq->UnlockRelease();
}

bool CTempSession::RequestDigitSig(ssn_info& s) {
    if (s.nDigitState == kSigRequested) {
        IMLog(3, kModule, "Digit sig updation for session to uin[%d] is pending....", int(s.uin));
        return true;
    }
    // The answer arrives at OnGetValidateCode, which accepts this type value only.
    if (!m_validate.GetValidateCode(s.uin, kValidateTypeDigitSig, nullptr, this)) {
        s.nDigitState = kSigFailed;
        IMLog(1, kModule, "failed to call GetValidateCode!");
        return false;
    }
    s.nDigitState = kSigRequested;
    return true;
}

// Service types 0 and 1 ask with the group and source values. The others must show a signature:
// the C2C one held so far if there is one, else the one that came with the packet. Without either
// there is nothing to ask with, and the call fails.
bool CTempSession::RequestC2CSig(ssn_info& s) {
    if (s.nC2CState == kSigRequested) {
        IMLog(3, kModule, "C2C sig updation for session to uin[%d] is pending....", int(s.uin));
        return true;
    }
    tag_pt_cs_rq* rq = nullptr;
    IZRCmdCodec* codec = nullptr;
    if (s.dwSVT == 0 || s.dwSVT == 1) {
        tag_pt_tmpssn_rq_sigget* q = tag_pt_tmpssn_rq_sigget::CreateInstance();
        q->cSubCmd = s.dwSVT == 0 ? TMPSSN_SIG_GROUP : TMPSSN_SIG_DISCUSSION;
        q->dwGroupUin = s.ext.dwGroupUin;
        q->cSource = s.ext.cSource;
        q->dwSource2 = s.ext.dwSource2;
        q->dwPeerUin = s.uin;
        rq = q;
        codec = &m_sigGetCodec;
    } else {
        tag_pt_tmpssn_rq_sigget4web* q = tag_pt_tmpssn_rq_sigget4web::CreateInstance();
        q->cCT = s.cCT;
        q->cSVT = uint8_t(s.dwSVT);
        q->dwPeerUin = s.uin;
        if (!s.bufC2C.IsEmpty()) {
            q->cKind = TMPSSN_WEB_RENEW;
            q->bufSig = s.bufC2C;
        } else if (!s.bufZRS.IsEmpty()) {
            q->cKind = TMPSSN_WEB_OUTSIDE;
            q->bufSig = s.bufZRS;
        } else {
            q->UnlockRelease();
            IMLog(1, kModule, "halvora signature not found!");
            return false;
        }
        rq = q;
        codec = &m_sigGet4WebCodec;
    }
    // The ticket's first reference moves to the request, as with the job in SendOne.
    auto* ticket = new CTmpSessionSigTicket(this, s.uin, s.dwGen);
    rq->SetAttach(ticket);
    IZRCSSender* sender = Sender();
    const bool ok = sender && sender->SendData(rq, codec, Sink());
    // The caller deals with this failure from the return value; an armed ticket would also run
    // OnC2CFailed when the request is released.
    if (!ok) ticket->bArmed = false;
    rq->UnlockRelease();
    if (!ok) {
        s.nC2CState = kSigFailed;
        IMLog(1, kModule, "failed to send relay data");
        return false;
    }
    s.nC2CState = kSigRequested;
    return true;
}

// ---- replies ----

int CTempSession::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    if (!pRq) return 0;
    if (auto* rq = dynamic_cast<tag_pt_tmpssn_rq_sendmsg*>(pRq)) {
        On226Reply(dynamic_cast<tag_pt_tmpssn_rs_sendmsg*>(pRs), rq);
        return 1;
    }
    if (dynamic_cast<tag_pt_tmpssn_rq_sigget*>(pRq) || dynamic_cast<tag_pt_tmpssn_rq_sigget4web*>(pRq)) {
        OnC2CReply(pRs, pRq);
        return 1;
    }
    return 1;
}

void CTempSession::On226Reply(tag_pt_tmpssn_rs_sendmsg* pRs, tag_pt_tmpssn_rq_sendmsg* pRq) {
    auto* job = dynamic_cast<CTmpSessionJob*>(pRq->m_pAttach);
    if (!job) return;
    // A missing reply or one of another type counts as 0xFF, a failure that is not sent again.
    uint8_t result = pRs ? pRs->cResult : 0xFF;
    if (result == kResultStale) result = kResultRefetch;
    if (result != kResultRefetch) {
        if (result != 0) IMLog(1, kModule, "send to uin[%u] failed cResult[%d]", pRq->dwPeerUin, int(result));
        job->Answer(result);
        return;
    }
    ssn_info* s = Find(pRq->dwPeerUin);
    if (!s || !s->exists) {
        IMLog(3, kModule, "uin not found!");
        job->Answer(result);
        return;
    }
    // A message gets one resend. A second refusal, or a full queue, is final and is answered with
    // 9.
    if (job->bRetried || s->queue.size() >= kMaxQueued) {
        job->Answer(result);
        return;
    }
    // The signature the server refused is not used again: the message waits for a new one.
    job->bRetried = true;
    // The request still owns its reference and will drop it, so the queue needs one of its own.
    job->AddRefRdLock();
    s->queue.push_front(job);
    // The request already on its way will serve this message too.
    if (s->nC2CState == kSigRequested) return;
    // The state makes Pump hold back messages, but bufC2C stays: RequestC2CSig shows it when it
    // asks for a renewal.
    s->nC2CState = kSigNone;
    if (!RequestC2CSig(*s)) {
        IMLog(1, kModule, "can't update sign for current channel!");
        Erase(s->uin);
    }
}

void CTempSession::OnC2CReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    CTmpSessionSigTicket* ticket = CTmpSessionSigTicket::Of(pRq);
    if (!ticket) return;
    // The request has been answered, so its destructor must not report a failure, even if the
    // session is no longer there.
    ticket->bArmed = false;
    ssn_info* s = Find(ticket->dwUin);
    if (!s || !s->exists || s->dwGen != ticket->dwGen) {
        IMLog(3, kModule, "uin not found!");
        return;
    }
    const tag_tmpssn_sigblock* block = nullptr;
    uint8_t result = 0xFF;
    if (auto* rs = dynamic_cast<tag_pt_tmpssn_rs_sigget*>(pRs)) {
        result = rs->cResult;
        if (rs->bHasBlock) block = &rs->block;
        if (result == 0 && block) {
            // The server's values replace the ones the session was opened with: group and dwValue4
            // for a group, the whole ext for a discussion.
            if (rs->cSubCmd == TMPSSN_SIG_GROUP) {
                s->ext.dwGroupUin = rs->ext.dwGroupUin;
                s->ext.dwValue4 = rs->ext.dwValue4;
            } else if (rs->cSubCmd == TMPSSN_SIG_DISCUSSION) {
                s->ext = rs->ext;
            }
        }
    } else if (auto* ws = dynamic_cast<tag_pt_tmpssn_rs_sigget4web*>(pRs)) {
        result = ws->cResult;
        if (ws->bHasBlock) block = &ws->block;
    }
    if (result != 0 || !block || block->bufSig.IsEmpty()) {
        IMLog(1, kModule, "C2C sig for uin[%u] not given cResult[%d]", s->uin, int(result));
        // The session itself stays, and the next message to this peer starts a new request through
        // Pump.
        s->nC2CState = kSigFailed;
        FailQueue(*s);
        return;
    }
    s->cSIT = block->cSIT;
    s->cCT = block->cCT;
    // The block may change the service type and with it the kind of request that the next renewal
    // uses.
    s->dwSVT = block->cSVT;
    s->nEXP = int32_t(block->EXP());
    s->dwRB = block->RB();
    s->bufC2C = block->bufSig;
    s->nC2CState = kSigHeld;
    // Sends the queue if the digit signature is held too, else makes sure that one is requested.
    Pump(*s);
}

// Called for a time-out and for a request dropped without an answer; dwGen keeps it away from a
// later session with the same uin.
void CTempSession::OnC2CFailed(uint32_t dwUin, uint32_t dwGen) {
    ssn_info* s = Find(dwUin);
    if (!s || !s->exists || s->dwGen != dwGen) {
        IMLog(3, kModule, "uin not found!");
        return;
    }
    s->nC2CState = kSigFailed;
    FailQueue(*s);
}

int CTempSession::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (!pRq) return 0;
    if (auto* rq = dynamic_cast<tag_pt_tmpssn_rq_sendmsg*>(pRq)) {
        if (auto* job = dynamic_cast<CTmpSessionJob*>(rq->m_pAttach)) job->Fail();
        return 1;
    }
    if (CTmpSessionSigTicket* ticket = CTmpSessionSigTicket::Of(pRq)) {
        // Disarmed first, or releasing the request would run OnC2CFailed again.
        ticket->bArmed = false;
        OnC2CFailed(ticket->dwUin, ticket->dwGen);
    }
    return 1;
}

void CTempSession::OnGetValidateCode(bool bSuccess, const tag_st_buf& data, const tag_st_stru16&, uint64_t uUin,
                                     uint32_t dwType, tag_st_obj*) {
    if (dwType != kValidateTypeDigitSig) {
        IMLog(3, kModule, "type mismatched!");
        return;
    }
    ssn_info* s = Find(uint32_t(uUin));
    if (!s || !s->exists) {
        IMLog(3, kModule, "uin not found!");
        return;
    }
    s->bufDigit = data;
    // A token of no bytes signs nothing.
    if (!bSuccess || data.IsEmpty()) {
        s->nDigitState = kSigFailed;
        // Neither signature is of use without the other, so the waiting messages fail now; a later
        // one asks again.
        FailQueue(*s);
        return;
    }
    s->nDigitState = kSigHeld;
    Pump(*s);
}

// ---- incoming session messages ----

void CTempSession::OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) {
    if (!pMsg) return;
    if (wSubCmd == SYSMSG_TEMP_GBK || wSubCmd == SYSMSG_TEMP_UTF) OnSigMsg(pMsg);
}

// Works in two steps: the outer message gives the peer, the signature block and the text, then the
// info pack gives the ext values. The second step and the new digit request are skipped when the
// signature is the one already held.
void CTempSession::OnSigMsg(tag_pt_sysmsg_rs* pMsg) {
    tag_pt_obj* out = nullptr;
    const bool decoded = m_sigMsgCodec.Decode(pMsg->bufPayload.pData, pMsg->bufPayload.dwLen, &out, nullptr);
    auto* sig = dynamic_cast<tag_pt_tmpssn_rs_sigmsg*>(out);
    if (!decoded || !sig) {
        IMLog(1, kModule, "failed to decode sigmsg packet, drop it!");
        // The output can be set even when decoding failed or gave another type, so it is released
        // here.
        if (out) out->UnlockRelease();
        return;
    }
    const uint32_t peer = sig->block.PeerUin();
    // The block names the peer; the server's header names the sender.
    if (peer == 0 || peer != pMsg->dwFromUin) {
        IMLog(1, kModule, "sigmsg of uin[%u] came from uin[%u], drop it!", peer, pMsg->dwFromUin);
        sig->UnlockRelease();
        return;
    }
    // Creates the entry if there is none, with exists still false; the failure paths below erase
    // it again.
    ssn_info& s = m_sessions[peer];
    // The expiry is taken over even when the signature is unchanged, and SaveSessions depends on
    // it.
    s.nEXP = int32_t(sig->block.EXP());
    if (s.exists && s.bufC2C == sig->block.bufSig) {
        Deliver(pMsg, sig->bufMsg);
        sig->UnlockRelease();
        return;
    }
    // The codec object is shared by all messages, so its selector is set anew before each Decode.
    m_infoPackCodec.SetSelector(sig->block.cSVT, peer);
    tag_pt_obj* packOut = nullptr;
    const bool packed = m_infoPackCodec.Decode(sig->bufInfo.pData, sig->bufInfo.dwLen, &packOut, nullptr);
    auto* pack = dynamic_cast<tag_pt_tmpssn_rs_infopack*>(packOut);
    if (!packed || !pack) {
        IMLog(1, kModule, "failed to decode sigmsg packet, drop it!");
        if (packOut) packOut->UnlockRelease();
        sig->UnlockRelease();
        // This also ends a session that was open before, and its waiting messages fail.
        Erase(peer);
        return;
    }
    // An open session keeps its number, so a signature request still on its way continues to match
    // it.
    if (!s.exists) s.dwGen = m_dwNextGen++;
    // Without this reset RequestDigitSig would return early for a request still pending and not
    // ask again for the new signature.
    s.nDigitState = kSigNone;
    s.uin = peer;
    s.exists = true;
    s.nC2CState = kSigHeld;
    s.cPS = 1;
    s.cVER = sig->cVER;
    s.cSIT = sig->block.cSIT;
    s.cCT = sig->block.cCT;
    s.dwSVT = sig->block.cSVT;
    s.dwRB = sig->block.RB();
    s.bufC2C = sig->block.bufSig;
    s.bufInfo = sig->bufInfo;
    s.ext = pack->ext;
    pack->UnlockRelease();
    if (!RequestDigitSig(s)) {
        sig->UnlockRelease();
        Erase(peer);
        return;
    }
    // The text is passed on without waiting for the digit signature, which is needed for sending
    // alone.
    Deliver(pMsg, sig->bufMsg);
    sig->UnlockRelease();
}

void CTempSession::Deliver(tag_pt_sysmsg_rs* pMsg, const tag_st_buf& ccMessage) {
    tag_pt_cs_svrpush* push = tag_pt_cs_svrpush::CreateInstance();
    push->wCmd = pMsg->wCmd;
    push->wSeq = pMsg->wSeq;
    push->bufBody = ccMessage;
    // The centre reads the CC message in place of the payload; the shell's
    // sink of the same message still sees what came.
    tag_pt_sysmsg_rs* msg = tag_pt_sysmsg_rs::CreateInstance();
    // The fields are copied one by one so that pMsg stays as it came; a field added to the record
    // has to be copied here as well.
    msg->wCmd = pMsg->wCmd;
    msg->wSeq = pMsg->wSeq;
    msg->dwFromUin = pMsg->dwFromUin;
    msg->dwToUin = pMsg->dwToUin;
    msg->dwMsgSeq = pMsg->dwMsgSeq;
    msg->dwServerValue = pMsg->dwServerValue;
    msg->wValue = pMsg->wValue;
    msg->wMsgType = pMsg->wMsgType;
    msg->wFormat = pMsg->wFormat;
    msg->bufExt = pMsg->bufExt;
    msg->bufPayload = ccMessage;
    (m_pCenter ? m_pCenter : GetMsgCenter())->OnBuddyMsg(push, msg);
    msg->UnlockRelease();
    push->UnlockRelease();
}

// ---- saving and loading ----

bool CTempSession::SaveSessions(CInfoSession& store) {
    const uint64_t now = GetLogin()->GetServerTime();
    std::vector<tag_st_tempsession_info*> records;
    for (const auto& [uin, s] : m_sessions) {
        // Sessions of another kind depend on ext for their signature requests, and ext is not
        // copied into a record.
        if (!s.exists || s.cCT != 1) continue;
        // A session is kept for kKeepSeconds past its expiry. The sum is made in 64 bits, since an
        // expiry near 2147483647 would overflow 32.
        if (int64_t(s.nEXP) + int64_t(kKeepSeconds) < int64_t(now)) continue;
        tag_st_tempsession_info* r = tag_st_tempsession_info::CreateInstance();
        r->uTarUin = uin;
        r->cPS = s.cPS;
        r->cVER = s.cVER;
        r->cSIT = s.cSIT;
        r->cCT = s.cCT;
        r->cSVT = uint8_t(s.dwSVT);
        r->dwEXP = uint32_t(s.nEXP);
        r->dwRB = s.dwRB;
        r->bufC2C = s.bufC2C;
        r->bufZRS = s.bufZRS;
        records.push_back(r);
    }
    store.SetRecords(records);
    return true;
}

bool CTempSession::LoadSessions(CInfoSession& store) {
    // The uins are collected first because Erase changes the map and would break a loop over it.
    // Messages waiting in the old sessions fail.
    std::vector<uint32_t> uins;
    for (const auto& [uin, s] : m_sessions) uins.push_back(uin);
    for (uint32_t uin : uins) Erase(uin);
    std::vector<tag_st_tempsession_info*> records;
    store.TakeRecords(records);
    for (tag_st_tempsession_info* r : records) {
        const uint32_t uin = uint32_t(r->uTarUin);
        // Uin 0 is skipped, and of two records for one uin the first is used.
        if (uin != 0 && !m_sessions.count(uin)) {
            ssn_info& s = m_sessions[uin];
            s.uin = uin;
            s.exists = true;
            // The digit signature is not part of what is saved, so the first message after loading
            // requests one.
            s.nDigitState = kSigNone;
            s.nC2CState = kSigHeld;
            s.cPS = r->cPS;
            s.cVER = r->cVER;
            s.cSIT = r->cSIT;
            s.cCT = r->cCT;
            s.dwSVT = r->cSVT;
            s.nEXP = int32_t(r->dwEXP);
            s.dwRB = r->dwRB;
            s.bufC2C = r->bufC2C;
            s.bufZRS = r->bufZRS;
            s.dwGen = m_dwNextGen++;
        }
        // Skipped records are released too.
        r->UnlockRelease();
    }
    return true;
}
