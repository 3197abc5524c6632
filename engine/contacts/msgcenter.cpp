/*
 * Sends buddy, shake and group messages and takes in the server's pushes, on the core thread. An
 * outgoing packet is encoded, wrapped in a request and followed by a ticket that owes one send
 * result, settled by the reply, the time-out or the ticket's own end. An incoming push is decoded,
 * checked for repeats, offered to the event listener or the registered sinks, and then
 * acknowledged. Messages not yet committed to disk hold back both their display and the
 * acknowledgements, and pushes that come before the message database is open wait in a queue.
 */
#include "engine/contacts/msgcenter.h"

#include <atomic>
#include <tuple>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/rwlock.h"
#include "engine/base/utils.h"
#include "engine/contacts/contactsiface.h"
#include "engine/core/components.h"
#include "engine/core/corecheck.h"
#include "engine/core/identity.h"
#include "engine/core/imnotify.h"
#include "engine/core/msgqueue.h"
#include "engine/signin/login.h"
#include "engine/storage/infocenter.h"
#include "engine/storage/utilmsg.h"

namespace {

constexpr const char* kModule = "MsgCenter";

// Both hooks are null until set and are not owned here. They are atomic, so a setter on another
// thread swaps a whole pointer; each user loads the pointer once, tests it and works with that
// copy.
std::atomic<IMsgCenterEvents*> g_events{nullptr};
std::atomic<IMsgTempSession*> g_tempSession{nullptr};

// The process-wide CC sequence counter (core thread).
uint16_t g_wCCSeq = 0;
// False until SendCCMsg has given the counter a random start. A receiver that filters repeats by
// sender and sequence, as IsRepeat does, could take new messages for old ones if each run began at
// the same number.
bool g_bCCSeqSeeded = false;

void NotifySendResult(ZRMSG::tagMsgPacket* pPacket, bool bSuccess) {
    if (IIMNotify* n = GetIMNotify()) n->OnSendMsgResult(pPacket, bSuccess ? 1 : 0);
}

void NotifyMsgCome(ZRMSG::tagMsgPacket* pPacket) {
    if (IIMNotify* n = GetIMNotify()) n->OnMsgCome(pPacket);
}

// The centres alive (core thread): a posted take of waiting pushes finds its
// centre here or is dropped.
std::set<const void*>& LiveCentres() {
    // Holds addresses for comparison only. Looking up a centre that has been destroyed is
    // harmless, because the pointer is not followed before it is found here.
    static std::set<const void*> live;
    return live;
}

// Rides on the request of a message and owes the packet's one send result.
// A request let go without reply or time-out (a connection stopped or
// replaced, a cancel) reports failure when it goes; one that never reached
// the processor is disarmed, as its caller reports it.
struct CSendTicket : tag_st_obj {
    // The ticket keeps a reference of its own, so the packet is still there to report on when the
    // reply comes long after the sender's caller has let go of it.
    explicit CSendTicket(ZRMSG::tagMsgPacket* pPacket) : m_pPacket(pPacket) { m_pPacket->AddRefRdLock(); }
    ~CSendTicket() override {
        if (m_bOwed) {
            IMLog(1, kModule, "Send Msg dropped unanswered MsgId[%llu]", (unsigned long long)m_pPacket->GetMsgId());
            NotifySendResult(m_pPacket, false);
        }
        m_pPacket->UnlockRelease();
    }
    // The flag falls before the notifier is called, so neither a second Report made from inside
    // that call nor the destructor can tell the result twice.
    void Report(bool bSuccess) {
        if (!m_bOwed) return;
        m_bOwed = false;
        NotifySendResult(m_pPacket, bSuccess);
    }
    void Disarm() { m_bOwed = false; }

    // Null for a request without a ticket, such as a CC request sent with no packet, and for an
    // attachment of another type; callers test the result before reporting.
    static CSendTicket* Of(tag_pt_obj* pRq) { return pRq ? dynamic_cast<CSendTicket*>(pRq->m_pAttach) : nullptr; }

private:
    ZRMSG::tagMsgPacket* m_pPacket;
    bool m_bOwed = true;
};

// A shake travels as a CC command of its own and has no place in the text form, so it must be the
// only element. A shake beside a text makes two elements, and the packet takes the ordinary
// message path.
bool IsLoneShake(const ZRMSG::tagMsgPacket* p) {
    return p->arElems.size() == 1 && p->arElems[0]->dwKind == MSG_ELEM_SHAKE;
}

// These sub-commands go straight to OnBuddyMsg. The two SYSMSG_TEMP kinds are not among them,
// although OnBuddyMsg can decode them: OnSysMsg hands those to the registered sinks.
bool IsBuddyMsgSubCmd(uint16_t w) {
    return w == SYSMSG_BUDDY_GBK || w == SYSMSG_STRANGER_GBK || w == SYSMSG_MIXED_MSG ||
           w == SYSMSG_INTL_BUDDY_MSG || w == SYSMSG_BUDDY_UTF || w == SYSMSG_STRANGER_UTF;
}

bool IsGroupMsgSubCmd(uint16_t w) { return w == SYSMSG_GROUP_GBK || w == SYSMSG_GROUP_GBK2 || w == SYSMSG_GROUP_UTF; }

// Releases a decoded record on every way out.
template <class T>
struct Held {
    T* p = nullptr;
    Held() = default;
    // Takes over the caller's reference and adds none; a pointer that is merely borrowed must not
    // be passed in, as the destructor would release it.
    explicit Held(T* q) : p(q) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (p) p->UnlockRelease();
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Decodes with a codec into a held record of its reply type; false (logged by the caller) on failure.
template <class Rs>
bool DecodeWith(IZRCmdCodec& codec, const tag_st_buf& in, Held<Rs>& out) {
    tag_pt_obj* rs = nullptr;
    bool ok = codec.Decode(in.pData, in.dwLen, &rs, nullptr);
    // The codec hands back a base pointer, so the type is checked here. A record of another type
    // cannot be kept in out and is released at once; one of the right type stays in out even when
    // decoding failed, and goes when the holder does.
    out.p = dynamic_cast<Rs*>(rs);
    if (!out.p && rs) rs->UnlockRelease();
    return ok && out.p;
}

}  // namespace

void SetMsgCenterEvents(IMsgCenterEvents* pEvents) { g_events.store(pEvents); }
IMsgCenterEvents* GetMsgCenterEvents() { return g_events.load(); }
void SetMsgTempSession(IMsgTempSession* pSession) { g_tempSession.store(pSession); }
IMsgTempSession* GetMsgTempSession() { return g_tempSession.load(); }

CMsgCenter* GetMsgCenter() {
    // The initialiser runs once, on the first call, so the kick-out sink is in place before a
    // caller gets the centre. The centre is never deleted.
    static CMsgCenter* center = [] {
        auto* c = new CMsgCenter();
        c->RegisterSysMsgSink(SYSMSG_SERVER_KICKOUT, GetLogin());
        return c;
    }();
    return center;
}

CMsgCenter::CMsgCenter() {
    InstallPushHandler();
    LiveCentres().insert(this);
    // The callback captures this, which is why the destructor has to withdraw it before the object
    // goes.
    GetInfoCenter()->WhenAccountOpened(this, [this] { OnAccountOpened(); });
}

// Withdraws the callbacks that point at this object, then releases what the queues still hold.
// Held acknowledgements are dropped without being sent and their messages without being shown, so
// the server is not told that those pushes arrived. The push handler is cleared only if it is
// still this centre, which leaves one installed later in place.
CMsgCenter::~CMsgCenter() {
    LiveCentres().erase(this);
    GetInfoCenter()->ForgetAccountOpened(this);
    GetInfoCenter()->ForgetMsgCommitWaits(this);
    for (tag_held_ack& h : m_heldAcks) {
        h.pAck->UnlockRelease();
        for (ZRMSG::tagMsgPacket* p : h.shows) p->UnlockRelease();
    }
    for (ZRMSG::tagMsgPacket* p : m_pushShows) p->UnlockRelease();
    for (tag_pt_cs_svrpush* p : m_waitDb) p->UnlockRelease();
    if (GetCSProcessor()->GetPushHandler() == this) GetCSProcessor()->SetPushHandler(nullptr);
}

bool CMsgCenter::tag_seen_key::operator<(const tag_seen_key& o) const {
    // Compares all four fields in turn, so two keys are equal only when kind, uin and both numbers
    // agree.
    return std::tie(cKind, dwUin, dwFirst, dwSecond) < std::tie(o.cKind, o.dwUin, o.dwFirst, o.dwSecond);
}

// Kind 0 asks the filter by sender, CC command and CC sequence; any other kind asks by group and
// message sequence and leaves dwFirst out of the question. A key in m_retake belongs to a message
// whose store failed, and it lets one repeat through. Suppose group 500, sequence 77 was lost: the
// resend is known to the filter, its key is found and erased, and false is returned; a further
// copy is then dropped.
bool CMsgCenter::IsRepeat(uint8_t cKind, uint32_t dwUin, uint32_t dwFirst, uint32_t dwSecond) {
    const tag_seen_key key{cKind, dwUin, dwFirst, dwSecond};
    const bool seen = cKind == 0 ? m_filter.IsCmdSeqRecved(dwUin, uint16_t(dwFirst), uint16_t(dwSecond))
                                 : m_filter.IsMsgSeqRecved(dwUin, dwSecond);
    if (seen) {
        auto it = m_retake.find(key);
        if (it == m_retake.end()) return true;
        m_retake.erase(it);
    }
    // Noted for the push in hand: HoldAck copies the list beside the acknowledgement, and a failed
    // commit moves it to m_retake.
    m_pushKeys.push_back(key);
    return false;
}

void CMsgCenter::Show(ZRMSG::tagMsgPacket* pPacket) {
    if (!GetInfoCenter()->HasUncommittedMsgs()) {
        NotifyMsgCome(pPacket);
        return;
    }
    // Shown once on disk: a crash before the commit leaves it unshown, and the server's resend shows it.
    pPacket->AddRefRdLock();
    // The added reference travels with the entry. ShowNow releases it after showing the packet;
    // OnMsgsCommitted releases it unshown when the store failed.
    m_pushShows.push_back(pPacket);
}

void CMsgCenter::ShowNow(std::vector<ZRMSG::tagMsgPacket*>& packets) {
    std::vector<ZRMSG::tagMsgPacket*> list;
    // Emptied before the first notification, so a message that arrives while one is being shown is
    // added to a fresh list and does not disturb the loop.
    list.swap(packets);
    for (ZRMSG::tagMsgPacket* p : list) {
        NotifyMsgCome(p);
        p->UnlockRelease();
    }
}

// Takes over the caller's reference to pAck. Only the first held acknowledgement asks for the
// commit callback; later ones join the list, which OnMsgsCommitted settles as a whole. A refusal
// to call back means there is nothing to wait for, and the push is then shown and acknowledged on
// the spot.
void CMsgCenter::HoldAck(uint16_t wCmd, uint16_t wSeq, tag_pt_cs_rq* pAck) {
    if (m_heldAcks.empty() &&
        !GetInfoCenter()->WhenMsgsCommitted(this, [this](bool committed) { OnMsgsCommitted(committed); })) {
        // Nothing to wait for after all.
        ShowNow(m_pushShows);
        if (!Sender()->SendPushReply(wCmd, wSeq, pAck, &m_sysMsgCodec))
            IMLog(1, kModule, "Ack cmd[0x%x] seq[0x%x] not sent", int(wCmd), int(wSeq));
        pAck->UnlockRelease();
        return;
    }
    // The keys are copied, as OnSysMsg clears them at the start of the next push. The packets are
    // swapped out instead, so m_pushShows is empty again and no packet is shown under two
    // acknowledgements.
    m_heldAcks.push_back({wCmd, wSeq, pAck, m_pushKeys, {}});
    m_heldAcks.back().shows.swap(m_pushShows);
}

void CMsgCenter::OnMsgsCommitted(bool bCommitted) {
    std::vector<tag_held_ack> held;
    // The member list has to be empty before anything is shown: a push handled during the loop
    // then finds no held acknowledgement and asks for a commit callback of its own.
    held.swap(m_heldAcks);
    if (!bCommitted)
        IMLog(1, kModule, "Store failed: %u pushes not shown nor acknowledged, their repeats are taken again",
              unsigned(held.size()));
    for (tag_held_ack& h : held) {
        if (bCommitted) {
            // Display comes before the acknowledgement, and the pushes are settled in the order
            // they arrived.
            ShowNow(h.shows);
            if (!Sender()->SendPushReply(h.wCmd, h.wSeq, h.pAck, &m_sysMsgCodec))
                IMLog(1, kModule, "Ack cmd[0x%x] seq[0x%x] not sent", int(h.wCmd), int(h.wSeq));
        } else {
            // The filter already knows these messages and would drop the server's resend; the keys
            // make IsRepeat accept each of them once more.
            m_retake.insert(h.keys.begin(), h.keys.end());
            for (ZRMSG::tagMsgPacket* p : h.shows) p->UnlockRelease();
        }
        h.pAck->UnlockRelease();
    }
}

// The two SYSMSG_TEMP kinds are included although sinks handle them, so they too wait for the
// message database.
bool CMsgCenter::StoresItsMessage(uint16_t wSubCmd) {
    return IsBuiltInSysMsg(wSubCmd) || wSubCmd == SYSMSG_TEMP_GBK || wSubCmd == SYSMSG_TEMP_UTF;
}

bool CMsgCenter::WaitForMsgDb(tag_pt_cs_svrpush* pPush) {
    // Both the number of pushes and the sum of their body lengths are bounded. With a byte limit
    // of 1000 and 900 waiting, a body of 100 still fits and one of 101 is refused.
    if (m_waitDb.size() >= kMaxWaitingPushes || m_waitDbBytes + pPush->bufBody.dwLen > kMaxWaitingBytes) {
        IMLog(1, kModule, "Push cmd[0x%x] seq[0x%x] before msg.db opened: the wait is full, not acknowledged",
              int(pPush->wCmd), int(pPush->wSeq));
        return false;
    }
    // The queue has its own reference, given back by TakeWaitingPushes or the destructor.
    pPush->AddRefRdLock();
    m_waitDb.push_back(pPush);
    m_waitDbBytes += pPush->bufBody.dwLen;
    IMLog(3, kModule, "Push cmd[0x%x] seq[0x%x] waits for msg.db [%u waiting]", int(pPush->wCmd), int(pPush->wSeq),
          unsigned(m_waitDb.size()));
    return true;
}

void CMsgCenter::OnAccountOpened() {
    // One posted take empties the whole queue, so a second is not posted while the first is still
    // on its way.
    if (m_waitDb.empty() || m_bTakePosted) return;
    // Taken on the next pass: after the sign-in has told its result.
    static struct CTakeProc : CMsgProc {
        void OnMsg(uint32_t, uintptr_t data, uint16_t) override {
            auto* c = reinterpret_cast<CMsgCenter*>(data);
            if (!LiveCentres().count(c)) return;
            // Cleared before the take begins, so that a push queued from now on can post a take of
            // its own.
            c->m_bTakePosted = false;
            c->TakeWaitingPushes();
        }
    } proc;
    m_bTakePosted = cmsg_post(0, reinterpret_cast<uintptr_t>(this), 0, &proc);
    // If posting fails, the pushes are taken right here, earlier than intended; otherwise they
    // could sit in the queue with nothing to start them.
    if (!m_bTakePosted) TakeWaitingPushes();
}

void CMsgCenter::TakeWaitingPushes() {
    IM_CORE_THREAD_ONLY();
    // The first test stops a nested take, since handling one push may lead back here. The second
    // leaves the queue alone while messages still cannot be stored.
    if (m_bTakingWaiting || !GetInfoCenter()->CanStoreMsgs()) return;
    std::deque<tag_pt_cs_svrpush*> waiting;
    // The queue is moved out whole and the byte count reset with it, so the limits in WaitForMsgDb
    // start from zero for pushes that arrive during the loop.
    waiting.swap(m_waitDb);
    m_waitDbBytes = 0;
    IMLog(2, kModule, "msg.db open: %u waiting pushes taken", unsigned(waiting.size()));
    // While this is set, OnSysMsg does not queue a push again, and it checks that the push is
    // addressed to the account now signed in.
    m_bTakingWaiting = true;
    for (tag_pt_cs_svrpush* push : waiting) {
        tag_pt_cs_rq* reply = nullptr;
        IZRCmdCodec* codec = nullptr;
        // Replays the push through its ordinary handler. The processor is not waiting for an
        // answer this time, so the reply is sent from here. A null reply means that the
        // acknowledgement was held for a commit or that the push was dropped.
        OnSysMsg(push, &reply, &codec);
        if (reply) {
            if (!codec || !Sender()->SendPushReply(push->wCmd, push->wSeq, reply, codec))
                IMLog(1, kModule, "Ack cmd[0x%x] seq[0x%x] not sent", int(push->wCmd), int(push->wSeq));
            reply->UnlockRelease();
        }
        push->UnlockRelease();
    }
    m_bTakingWaiting = false;
}

void CMsgCenter::InstallPushHandler() { GetCSProcessor()->SetPushHandler(this); }

uint16_t CMsgCenter::CurrentCCSeq() { return g_wCCSeq; }

bool CMsgCenter::IsBuiltInSysMsg(uint16_t wSubCmd) { return IsBuddyMsgSubCmd(wSubCmd) || IsGroupMsgSubCmd(wSubCmd); }

// ---- sending ----

bool CMsgCenter::SendMsg(ZRMSG::tagMsgPacket* pPacket) {
    IM_CORE_THREAD_ONLY();
    if (!pPacket) return false;
    if (IMsgCenterEvents* ev = GetMsgCenterEvents()) {
        bool handled = false;
        // The listener decides first. False from it fails the send. Handled counts as success
        // although nothing has been sent at this point, for example when CImageTF::OnSendMsg has
        // passed a picture to an upload centre.
        if (!ev->asSendMsg(pPacket, handled)) return false;
        if (handled) return true;
    }
    return SendMsgPacket(pPacket);
}

// Sends without asking the listener, so a message whose upload is done can go out through here and
// is not offered for upload again.
bool CMsgCenter::SendMsgPacket(ZRMSG::tagMsgPacket* pPacket) {
    if (!pPacket) return false;
    // Kind 1 is a group message and kind 0 a buddy message; other values are refused.
    if (pPacket->dwKind == 1) return SendGroupMsg(pPacket);
    if (pPacket->dwKind == 0) return SendBuddyMsg(pPacket);
    return false;
}

// Builds the request from the inside out: message form, CC message, CC request, and in SendCCMsg
// the relay around it. False means that no send result will come from a ticket, so the caller has
// to report the failure itself.
bool CMsgCenter::SendBuddyMsg(ZRMSG::tagMsgPacket* pPacket) {
    if (!pPacket) return false;
    if (IsLoneShake(pPacket)) return SendShakeMsg(pPacket);
    CByteBuffer msg;
    if (!UtilMsg::TransferMsgPacketToMsg(pPacket, msg)) return false;
    // The limit applies to the encoded form, not to the characters typed; a length equal to
    // kMaxMsgBytes still passes.
    if (msg.GetLength() > kMaxMsgBytes) {
        IMLog(1, kModule, "SendBuddyMsg Size Too Long bufMsg.ulen > [%u]", msg.GetLength());
        return false;
    }
    Held<tag_pt_cc_msg> cc(tag_pt_cc_msg::CreateInstance());
    // Only the low eight bits travel: a dwFlag of 0x101 is sent as 1.
    cc->cFlag = uint8_t(pPacket->dwFlag);
    StBufFromByteBuffer(cc->bufMsg, msg);
    CByteBuffer body;
    if (!m_ccMsgCodec.Encode(cc.p, body)) {
        IMLog(1, kModule, "SendBuddyMsg m_pCCMsgCodec CodeST Fail");
        return false;
    }
    Held<tag_pt_cc_rq> rq(tag_pt_cc_rq::CreateInstance());
    rq->uPeerUin = pPacket->uReceiverUin;
    rq->wCCCmd = CC_CMD_MSG;
    StBufFromByteBuffer(rq->bufBody, body);
    bool ok = SendCCMsg(rq.p, pPacket);
    IMLog(4, kModule, "To SendBuddyMsg,bRet[%d] MsgId[%llu] ToUin[%llu]", ok ? 1 : 0,
          (unsigned long long)pPacket->GetMsgId(), (unsigned long long)pPacket->uReceiverUin);
    return ok;
}

// Stricter than a text: the peer must be in the buddy or stranger list and must not be offline.
// Each refusal comes before a ticket exists, so it is told by the false return alone.
bool CMsgCenter::SendShakeMsg(ZRMSG::tagMsgPacket* pPacket) {
    if (!pPacket || !IsLoneShake(pPacket)) return false;
    const uint64_t peer = pPacket->uReceiverUin;
    CInfoCenter* info = GetInfoCenter();
    if (!info->IsInBuddyList(peer) && !info->IsInStrangerList(peer)) {
        IMLog(1, kModule, "SendShakeMsg uin[%u] is no buddy", uint32_t(peer));
        return false;
    }
    Held<tag_user_info> user(info->GetUserInfo(peer));
    if (!user) {
        IMLog(1, kModule, "SendShakeMsg user info is null");
        return false;
    }
    int32_t status;
    {
        // The status is copied under the read lock and the lock is gone before encoding and
        // sending. The answer is a snapshot, and the peer may still go offline before the shake
        // arrives.
        CRWLockGuard r(user->GetLock(), true);
        status = user->nStatus;
    }
    if (status == kUserStatusOffline) {
        IMLog(1, kModule, "SendShakeMsg user offline");
        return false;
    }
    // The cast relies on IsLoneShake above, which has checked that there is one element and that
    // its kind is a shake.
    auto* elem = static_cast<const tag_msg_elem_shake*>(pPacket->arElems[0]);
    Held<tag_pt_cc_shakemsg> shake(tag_pt_cc_shakemsg::CreateInstance());
    shake->cValue = uint8_t(elem->dwValue1);
    shake->dwToUin = uint32_t(peer);
    shake->dwValue2 = elem->dwValue2;
    CByteBuffer body;
    if (!m_ccShakeCodec.Encode(shake.p, body)) {
        IMLog(1, kModule, "SendBuddyMsg m_pCCShakeMsgCodec CodeST Fail");
        return false;
    }
    Held<tag_pt_cc_rq> rq(tag_pt_cc_rq::CreateInstance());
    rq->uPeerUin = peer;
    rq->wCCCmd = CC_CMD_SHAKE;
    StBufFromByteBuffer(rq->bufBody, body);
    bool ok = SendCCMsg(rq.p, pPacket);
    IMLog(4, kModule, "To SendShakeMsg,bRet[%d] MsgId[%llu] ToUin[%llu]", ok ? 1 : 0,
          (unsigned long long)pPacket->GetMsgId(), (unsigned long long)peer);
    return ok;
}

// Wraps a CC request in a relay request and links the two: the relay carries the CC request as its
// attachment, and the CC request carries the ticket. OnReply and OnTimeOut walk the same chain
// back to the packet. Without a packet there is no ticket, and the outcome goes to the CC
// request's receiver if it has one.
bool CMsgCenter::SendCCMsg(tag_pt_cc_rq* pRq, ZRMSG::tagMsgPacket* pPacket) {
    IM_CORE_THREAD_ONLY();
    if (!pRq) return false;
    if (!g_bCCSeqSeeded) {
        g_wCCSeq = uint16_t(GetRandom());
        g_bCCSeqSeeded = true;
    }
    const uint32_t self = uint32_t(GetSelfUin());
    const uint32_t peer = uint32_t(pRq->uPeerUin);

    Held<tag_pt_csrelay_rq> relay(tag_pt_csrelay_rq::CreateInstance());
    relay->wCmd = CS_CMD_RELAY;
    relay->wSeq = pRq->wCSSeq;
    relay->dwSelfUin = relay->dwSelfUin2 = self;
    relay->dwPeerUin = relay->dwPeerUin2 = peer;
    // A request without a relay header of its own gets the default one.
    if (pRq->bufHeader.IsEmpty())
        relay->bufHeader.Assign(kDefaultRelayHeader, int(kRelayHeaderLen));
    else
        MoveStBuf(relay->bufHeader, pRq->bufHeader);
    relay->cVerMajor = GetClientVerMajor();
    relay->cVerMinor = GetClientVerMinor();
    relay->wCCCmd = pRq->wCCCmd;
    // Zero means that no sequence is set; one chosen by the caller is kept. With the counter at 41
    // the request becomes 42, and the number is written to pRq as well, so the logs for a reply or
    // time-out can name it.
    if (pRq->wCCSeq == 0) pRq->wCCSeq = ++g_wCCSeq;
    relay->wCCSeq = pRq->wCCSeq;
    relay->dwTime = uint32_t(GetCurTime());
    MoveStBuf(relay->bufCCBody, pRq->bufBody);
    CSendTicket* ticket = nullptr;
    if (pPacket) {
        ticket = new CSendTicket(pPacket);
        pRq->SetAttach(ticket);
    }
    // The caller still owns its reference to pRq and releases it on return. This extra one belongs
    // to the relay request, on which the reply handlers find pRq later.
    pRq->AddRefRdLock();
    relay->SetAttach(pRq);

    CInfoCenter* info = GetInfoCenter();
    // A peer in neither list cannot be reached through the ordinary sender and needs the temporary
    // session.
    if (!info->IsInBuddyList(pRq->uPeerUin) && !info->IsInStrangerList(pRq->uPeerUin)) {
        // Whatever happens from here, the temporary session or this caller reports it.
        if (ticket) ticket->Disarm();
        relay->bTempSession = true;
        CByteBuffer encoded;
        // Encoded here because the session is given finished bytes, where the ordinary sender is
        // given the request and its codec.
        if (!m_relayCodec.Encode(relay.p, encoded)) {
            IMLog(1, kModule, "SendBuddyMsg m_pCCMsgCodec CodeST Fail");
            return false;
        }
        IMsgTempSession* session = GetMsgTempSession();
        if (!session) {
            IMLog(1, kModule, "SendCCMsg uin[%u] is in no list and no temporary session serves it", peer);
            return false;
        }
        tag_st_buf body;
        StBufFromByteBuffer(body, encoded);
        return session->SendRelay(pRq->uPeerUin, body, pPacket, pRq);
    }
    IZRCSSender* sender = Sender();
    bool ok = sender && sender->SendData(relay.p, &m_relayCodec, this);
    // A request the sender refused goes away when this method returns. A ticket still armed would
    // then report a failure that the false return already tells.
    if (!ok && ticket) ticket->Disarm();
    return ok;
}

bool CMsgCenter::SendGroupMsg(ZRMSG::tagMsgPacket* pPacket) {
    IM_CORE_THREAD_ONLY();
    if (!pPacket) return false;
    CByteBuffer msg;
    if (!UtilMsg::TransferMsgPacketToMsg(pPacket, msg)) {
        IMLog(1, kModule, "SendGroupMsg TransferMsgPacketToMsg Fail!!!!!!!!!!!!");
        return false;
    }
    if (msg.GetLength() > kMaxMsgBytes) {
        IMLog(1, kModule, "SendBuddyMsg Size Too Long bufMsg.ulen > [%u]", msg.GetLength());
        return false;
    }
    tag_group_msg_head head;
    // One group picture anywhere in the packet switches the format of the whole message; otherwise
    // the head keeps its default.
    for (const tag_msg_elem* e : pPacket->arElems)
        if (e->dwKind == MSG_ELEM_GROUPPIC) head.wFormat = 2;
    uint8_t headBytes[kGroupMsgHeadLen];
    WriteGroupMsgHead(head, headBytes);
    Held<tag_pt_group_msg_rq> rq(tag_pt_group_msg_rq::CreateInstance());
    rq->cSubCmd = GROUP_SUBCMD_MSG;
    // In a group packet the receiver uin is the group's.
    rq->dwGroupUin = uint32_t(pPacket->uReceiverUin);
    CByteBuffer body;
    // The head goes before the text, and OnGroupMsg skips the same number of bytes on the way in.
    // The length limit above covers the text alone; the head comes on top of it.
    body.Append(headBytes, kGroupMsgHeadLen);
    body.Append(msg.GetData(), msg.GetLength());
    StBufFromByteBuffer(rq->bufBody, body);
    // rq is held until the method returns and keeps the ticket attached, so the plain pointer can
    // still be used to disarm it after SendData has refused.
    auto* ticket = new CSendTicket(pPacket);
    rq->SetAttach(ticket);
    IZRCSSender* sender = Sender();
    bool ok = sender && sender->SendData(rq.p, &m_groupCodec, this);
    if (!ok) ticket->Disarm();
    IMLog(4, kModule, "To SendGroupMsg bRet[%d], MsgId[%llu] ToUin[%llu]", ok ? 1 : 0,
          (unsigned long long)pPacket->GetMsgId(), (unsigned long long)pPacket->uReceiverUin);
    return ok;
}

// Finds what was sent from the request, not from the reply, and settles its ticket. The result is
// 0 only for a missing argument; replies that match nothing here still give 1.
int CMsgCenter::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    if (!pRs || !pRq) return 0;
    if (pRq->wCmd == CS_CMD_RELAY) {
        auto* relay = dynamic_cast<tag_pt_csrelay_rq*>(pRq);
        auto* rs = dynamic_cast<tag_pt_csrelay_rs*>(pRs);
        auto* cc = relay ? dynamic_cast<tag_pt_cc_rq*>(relay->m_pAttach) : nullptr;
        if (!cc) return 1;
        // A reply that is not a relay reply counts as a failure, with 0xFF standing in for its
        // result.
        const uint8_t result = rs ? rs->cResult : 0xFF;
        if (cc->wCCCmd == CC_CMD_MSG || cc->wCCCmd == CC_CMD_SHAKE) {
            if (result == 0)
                IMLog(4, kModule, "OnReply Send Msg Success");
            else
                IMLog(1, kModule, "OnReply Send Msg Fail cRet[%d]", int(result));
            if (CSendTicket* t = CSendTicket::Of(cc)) t->Report(result == 0);
        } else if (ICCReplyReceiver* receiver = cc->GetReceiver()) {
            // The receiver gets a small record that carries just the result. It is released after
            // the call, so a receiver that wants to keep it needs a reference of its own.
            Held<tag_pt_cc_rs> ccrs(tag_pt_cc_rs::CreateInstance());
            ccrs->cResult = result;
            receiver->OnCCReply(cc, ccrs.p);
        } else {
            IMLog(4, kModule, "OnReply ccCmd[%d] ccSeq[%d] cResult[%d]", int(cc->wCCCmd), int(cc->wCCSeq),
                  int(result));
        }
        return 1;
    }
    if (pRq->wCmd == CS_CMD_GROUP) {
        auto* rq = dynamic_cast<tag_pt_group_msg_rq*>(pRq);
        auto* rs = dynamic_cast<tag_pt_group_msg_rs*>(pRs);
        if (!rq || rq->cSubCmd != GROUP_SUBCMD_MSG) return 1;
        const uint8_t result = rs ? rs->cResult : 0xFF;
        IMLog(4, kModule, "OnReply Send Group Msg bSucces[%d]", result == 0 ? 1 : 0);
        if (CSendTicket* t = CSendTicket::Of(rq)) t->Report(result == 0);
        // The ticket has reported by now. With result 3 the user's message is told as failed
        // first, and the listener hears about the group afterwards.
        if (result == 2 || result == 3 || result == 10) {
            IMLog(2, kModule, "OnReply Send Group Msg, Group not exist,to call AssistantCenter to delete it...");
            // The error replies carry only a text: the group is the one the request went to.
            if (IMsgCenterEvents* ev = GetMsgCenterEvents()) ev->asGroupMsgSendFail(uint64_t(rq->dwGroupUin), true);
        }
        return 1;
    }
    IMLog(1, kModule, "OnReply, unkown cmd[%d]", int(pRq->wCmd));
    return 1;
}

// Follows the same chain as OnReply, with failure as the one outcome. For a group message the
// listener is not called, because silence from the server does not show that the group is gone.
int CMsgCenter::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (!pRq) return 0;
    if (pRq->wCmd == CS_CMD_RELAY) {
        auto* relay = dynamic_cast<tag_pt_csrelay_rq*>(pRq);
        auto* cc = relay ? dynamic_cast<tag_pt_cc_rq*>(relay->m_pAttach) : nullptr;
        if (!cc) return 1;
        if (cc->wCCCmd == CC_CMD_MSG || cc->wCCCmd == CC_CMD_SHAKE) {
            IMLog(1, kModule, "OnTimeOut Send Msg Fail");
            if (CSendTicket* t = CSendTicket::Of(cc)) t->Report(false);
        } else if (ICCReplyReceiver* receiver = cc->GetReceiver()) {
            receiver->OnCCTimeOut(cc);
        } else {
            IMLog(1, kModule, "OnTimeOut ccCmd[%d] ccSeq[%d]", int(cc->wCCCmd), int(cc->wCCSeq));
        }
        return 1;
    }
    if (pRq->wCmd == CS_CMD_GROUP) {
        auto* rq = dynamic_cast<tag_pt_group_msg_rq*>(pRq);
        // Other group requests are left alone: they carry no message whose result is owed here.
        if (!rq || rq->cSubCmd != GROUP_SUBCMD_MSG) return 1;
        IMLog(1, kModule, "OnTimeOut Send Group Msg Fail");
        if (CSendTicket* t = CSendTicket::Of(rq)) t->Report(false);
    }
    return 1;
}

// ---- receiving ----

void CMsgCenter::OnServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                                 IZRCmdCodec** ppCodec) {
    // The two outputs are cleared before routing, so a push that gets no answer now, because it is
    // unknown, failed to decode or has its acknowledgement held, leaves a null reply. System
    // messages and status pushes can fill them; the old system messages do not.
    if (!pPush || !ppReply || !ppCodec) return;
    *ppReply = nullptr;
    *ppCodec = nullptr;
    IMLog(4, kModule, "OnServerPushMsg  wCmd[0x%x]", int(wCmd));
    if (wCmd == CS_CMD_SYSMSG || wCmd == CS_CMD_SYSMSG2)
        OnSysMsg(pPush, ppReply, ppCodec);
    else if (wCmd == CS_CMD_OLDSYSMSG)
        OnOldSysMsg(pPush);
    else if (wCmd == CS_CMD_STATUSPUSH)
        DispatchServerPushMsg(wCmd, pPush, ppReply, ppCodec);
}

// This filter goes by the push's own sequence, so entries from an earlier session could make a new
// push look like a repeat. m_filter goes by senders' and groups' sequences and is left as it is.
void CMsgCenter::OnSessionStarted() { m_sessionPushFilter.ForgetSeen(); }

// Takes one system message through decoding, waiting, handling and acknowledgement, in that order.
// A body that does not decode is not acknowledged. TakeWaitingPushes calls this again for pushes
// that had to wait, so the steps before the wait must have no lasting effect.
void CMsgCenter::OnSysMsg(tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply, IZRCmdCodec** ppCodec) {
    Held<tag_pt_sysmsg_rs> msg;
    if (!DecodeWith(m_sysMsgCodec, pPush->bufBody, msg)) {
        IMLog(1, kModule, "OnSysCmd DecodeBuf Fail");
        return;
    }
    msg->wCmd = pPush->wCmd;
    msg->wSeq = pPush->wSeq;
    // Every system message that decoded is acknowledged, repeats included.
    tag_pt_sysmsg_rq* ack = tag_pt_sysmsg_rq::CreateInstance();
    // The acknowledgement repeats the message's own uins, sequence and server value.
    ack->wCmd = pPush->wCmd;
    ack->dwFromUin = msg->dwFromUin;
    ack->dwToUin = msg->dwToUin;
    ack->dwMsgSeq = msg->dwMsgSeq;
    ack->dwServerValue = msg->dwServerValue;
    const uint16_t sub = msg->wMsgType;
    // A message that could not be stored yet waits, with the ones before it, for msg.db.
    if (StoresItsMessage(sub) && !m_bTakingWaiting &&
        (!GetInfoCenter()->CanStoreMsgs() || !m_waitDb.empty())) {
        // The queue keeps arrival order: if A and B wait and C comes after the database has opened
        // but before the posted take has run, C is queued behind them. In that case the opening
        // may already have been announced, so a take is asked for again here.
        if (WaitForMsgDb(pPush)) {
            if (GetInfoCenter()->CanStoreMsgs()) OnAccountOpened();
        }
        // No acknowledgement goes out for a waiting push; its later turn builds a fresh one.
        ack->UnlockRelease();
        return;
    }
    // Pushes taken after the wait belong to the account they were sent to.
    if (m_bTakingWaiting && msg->dwToUin != uint32_t(GetSelfUin())) {
        IMLog(2, kModule, "Waiting push for uin[%u] dropped: another account is signed in", msg->dwToUin);
        ack->UnlockRelease();
        return;
    }
    // Starts the list anew for this push, so that a failed commit reopens the filter for just the
    // messages that came with it.
    m_pushKeys.clear();
    IMLog(4, kModule, "Recv SysMsg\xEF\xBC\x9A" "Cmd[0x%x] subCmd[0x%x] ExtBufLen[%u]", int(pPush->wCmd), int(sub),
          msg->bufExt.dwLen);
    if (IsBuddyMsgSubCmd(sub)) {
        OnBuddyMsg(pPush, msg.p);
    } else if (IsGroupMsgSubCmd(sub)) {
        OnGroupMsg(pPush, msg.p);
    } else if (m_sessionPushFilter.IsCmdSeqRecved(msg->dwFromUin, pPush->wCmd, pPush->wSeq)) {
        // Other system messages carry no CC or group sequence, so they are told apart by sender,
        // command and push sequence. A repeat is not dispatched again but still goes on to the
        // acknowledgement below.
        IMLog(3, kModule, "OnSysMsg IsCmdSeqRecved dwFromUin[%u] wCSCmd[%d] wCSSeq[%d]", msg->dwFromUin,
              int(pPush->wCmd), int(pPush->wSeq));
    } else {
        DispatchSysMsg(sub, msg.p);
    }
    // While stored messages wait for their commit, every acknowledgement
    // waits with them (in order): the server resends what the disk never got.
    if (GetInfoCenter()->HasUncommittedMsgs() || !m_heldAcks.empty()) {
        // The acknowledgement now belongs to HoldAck. The outputs stay null, so the processor
        // sends nothing for this push.
        HoldAck(pPush->wCmd, pPush->wSeq, ack);
        return;
    }
    // Usually empty, since Show notifies at once when nothing is uncommitted. It holds a packet if
    // the commit came through between Show and this point.
    ShowNow(m_pushShows);
    *ppReply = ack;
    *ppCodec = &m_sysMsgCodec;
}

// Returns whether the message may be shown, and through bBuddyFlag whether the server marks the
// sender as a buddy. Two sub-commands leave that to the inner command: under
// SYSMSG_INTL_BUDDY_MSG, 118 sets the flag, 119 leaves it false, and any other value is refused.
// The remaining kinds, strangers among them, pass with the flag false.
bool CMsgCenter::CheckBuddyMsgCmd(uint16_t wSubCmd, uint16_t wInnerCmd, bool& bBuddyFlag) {
    bBuddyFlag = false;
    switch (wSubCmd) {
        case SYSMSG_BUDDY_GBK:
        case SYSMSG_BUDDY_UTF:
            bBuddyFlag = true;
            return true;
        case SYSMSG_MIXED_MSG:
            if (wInnerCmd != SYSMSG_BUDDY_GBK && wInnerCmd != SYSMSG_STRANGER_GBK) {
                IMLog(1, kModule, "OnBuddyMsg MIXED_MSG with oldMsg wCmd[%d],not support", int(wInnerCmd));
                return false;
            }
            bBuddyFlag = wInnerCmd == SYSMSG_BUDDY_GBK;
            return true;
        case SYSMSG_INTL_BUDDY_MSG:
            if (wInnerCmd != 118 && wInnerCmd != 119) {
                IMLog(1, kModule, "OnBuddyMsg INTL_BUDDY_MSG with oldMsg wCmd[%d],not support", int(wInnerCmd));
                return false;
            }
            bBuddyFlag = wInnerCmd == 118;
            return true;
        default:
            return true;
    }
}

bool CMsgCenter::SenderMayReachSinks(uint32_t dwUin, bool bBuddyFlag) {
    CInfoCenter* info = GetInfoCenter();
    // The black list wins over everything below, the server's buddy flag included. After that one
    // ground is enough: the flag, either list, or an open temporary session.
    if (info->IsInBlackList(dwUin)) return false;
    if (bBuddyFlag || info->IsInBuddyList(dwUin) || info->IsInStrangerList(dwUin)) return true;
    return GetTempSessionHooks()->HasSession(dwUin);
}

// Takes a buddy message from payload to display. Most early returns here only end the handling:
// OnSysMsg acknowledges the push all the same, so the server need not repeat something that cannot
// be used or is known already.
void CMsgCenter::OnBuddyMsg(tag_pt_cs_svrpush* pPush, tag_pt_sysmsg_rs* pMsg) {
    if (!pPush || !pMsg) return;
    const uint16_t sub = pMsg->wMsgType;
    Held<tag_pt_sysmsg_ccmsg_rs> cc;
    uint16_t inner = 0;
    bool decoded;
    switch (sub) {
        case SYSMSG_BUDDY_GBK:
        case SYSMSG_STRANGER_GBK:
        case SYSMSG_TEMP_GBK:
        case SYSMSG_TEMP_UTF:
        case SYSMSG_BUDDY_UTF:
        case SYSMSG_STRANGER_UTF:
            decoded = DecodeWith(m_ccMsgInSysMsgCodec, pMsg->bufPayload, cc);
            break;
        case SYSMSG_MIXED_MSG:
        case SYSMSG_INTL_BUDDY_MSG: {
            Held<tag_pt_sysmsg_ccmsg_url_rs> url;
            decoded = DecodeWith(m_ccMsgUrlCodec, pMsg->bufPayload, url);
            // A failed decode may leave no record, hence the test; inner then stays 0.
            if (url) inner = url->wInnerCmd;
            // Hands the reference over by hand. Clearing url.p is essential, as both holders would
            // otherwise release the same record.
            cc.p = url.p;
            url.p = nullptr;
            break;
        }
        default:
            return;
    }
    if (!decoded) {
        IMLog(1, kModule, "OnBuddyMsg DecodBuffer Fail wCmd[0x%x]", int(sub));
        return;
    }
    // The server's header names the sender; a CC message claiming another is not believed.
    if (cc->dwFromUin != pMsg->dwFromUin) {
        IMLog(1, kModule, "OnBuddyMsg sender mismatch dwFromUin[%u] ccFromUin[%u], dropped", pMsg->dwFromUin,
              cc->dwFromUin);
        return;
    }
    // Goes by the sender's CC sequence and not the push's, so a copy that arrives under a new push
    // number is still recognised.
    if (IsRepeat(0, pMsg->dwFromUin, cc->wCCCmd, cc->wCCSeq)) {
        IMLog(3, kModule, "OnBuddyMsg IsCmdSeqRecved dwFromUin[%u] wCCCmd[%d] wCCSeq[%d]", pMsg->dwFromUin,
              int(cc->wCCCmd), int(cc->wCCSeq));
        return;
    }
    bool buddyFlag = false;
    // Worked out early because the sink check needs the buddy flag. The result itself is applied
    // later, so a sink is called even for a form that would not be shown.
    const bool shown = CheckBuddyMsgCmd(sub, inner, buddyFlag);

    // Registered sinks come before the built-in handling and replace it: once a CC command has
    // one, its messages go to the sinks alone, even if the command is CC_CMD_MSG.
    auto sinks = m_ccSinks.find(cc->wCCCmd);
    if (sinks != m_ccSinks.end() && !sinks->second.empty()) {
        if (!SenderMayReachSinks(pMsg->dwFromUin, buddyFlag)) {
            IMLog(2, kModule, "OnBuddyMsg ccCmd[%d] from [%u] dropped: black-listed or unknown sender",
                  int(cc->wCCCmd), pMsg->dwFromUin);
            return;
        }
        // A sink may register more while it runs.
        const std::vector<IServerPushCCMsgSink*> copy(sinks->second.begin(), sinks->second.end());
        for (IServerPushCCMsgSink* s : copy) s->OnServerCCPushMsg(cc->wCCCmd, pPush, cc.p);
        return;
    }
    if (cc->wCCCmd == CC_CMD_SHAKE) {
        if (shown) OnShakeMsg(sub, buddyFlag, cc.p);
        return;
    }
    if (cc->wCCCmd != CC_CMD_MSG) {
        IMLog(3, kModule, "OnBuddyMsg not process wCmd[0x%x]", int(cc->wCCCmd));
        return;
    }
    if (!shown) return;
    Held<tag_pt_cc_msg> body;
    if (!DecodeWith(m_ccMsgCodec, cc->bufCCBody, body)) {
        IMLog(1, kModule, "OnBuddyMsg Decod ccmsg Fail");
        return;
    }
    // Chooses the text decoder. The mixed form counts as code-page text, the international one
    // does not.
    const bool gbk = sub == SYSMSG_BUDDY_GBK || sub == SYSMSG_STRANGER_GBK || sub == SYSMSG_MIXED_MSG ||
                     sub == SYSMSG_TEMP_GBK;
    ZRMSG::tagMsgPacket* packet = nullptr;
    if (gbk) {
        if (!UtilMsg::TransferGBKMsgToMsgPacket(body->bufMsg.pData, body->bufMsg.dwLen, packet, false) || !packet) {
            IMLog(1, kModule, "OnBuddyMsg TransferGBKMsgToMsgPacket Fail");
            // The conversion may fail after it has made a packet, and no holder has that packet
            // yet, so it is released by hand.
            if (packet) packet->UnlockRelease();
            return;
        }
    } else if (!UtilMsg::TransferMsgToMsgPacket(body->bufMsg.pData, body->bufMsg.dwLen, packet, false) || !packet) {
        IMLog(1, kModule, "OnBuddyMsg TrasnferMsgToMsgPacket Fail");
        if (packet) packet->UnlockRelease();
        return;
    }
    Held<ZRMSG::tagMsgPacket> held(packet);
    packet->dwFlag = body->cFlag;
    packet->uSenderUin = pMsg->dwFromUin;
    packet->uReceiverUin = cc->dwToUin;
    packet->dwKind = 0;
    // The history keeps sending order and holds a message once however often
    // it comes: its id is its sending time (the code-page form carries none
    // but the CC message's) and, within that second, its sender's CC sequence.
    if (gbk && cc->dwTime) packet->font.dwTime = cc->dwTime;
    // CC sequence 0x0012 from sender 0x00ABCDEF gives 0x0012CDEF. The sender's low 16 bits keep
    // apart two people who use the same sequence in the same second, unless those bits agree too.
    packet->font.dwMsgNo = uint32_t(cc->wCCSeq) << 16 | (pMsg->dwFromUin & 0xFFFFu);
    // Asked only after the fields above are filled in, since they identify the message. It catches
    // a repeat that the filter in memory does not know, such as one stored during an earlier run.
    if (GetInfoCenter()->IsMsgStored(packet)) {
        IMLog(3, kModule, "OnBuddyMsg FromUin[%u] MsgId[%llu] is stored already", pMsg->dwFromUin,
              (unsigned long long)packet->GetMsgId());
        return;
    }
    IMLog(4, kModule, "OnBuddyMsg Success FromUin[%u] MsgId[%llu]", pMsg->dwFromUin,
          (unsigned long long)packet->GetMsgId());
    DeliverBuddyMsg(packet, buddyFlag, cc.p);
}

void CMsgCenter::OnShakeMsg(uint16_t, bool bBuddyFlag, tag_pt_sysmsg_ccmsg_rs* pCC) {
    if (pCC->wCCCmd != CC_CMD_SHAKE) {
        IMLog(3, kModule, "OnShakeMsg not process wCmd[0x%x]", int(pCC->wCCCmd));
        return;
    }
    Held<tag_pt_cc_shakemsg> shake;
    if (!DecodeWith(m_ccShakeCodec, pCC->bufCCBody, shake)) {
        IMLog(1, kModule, "OnShakeMsg Decode shakeccmsg Fail");
        return;
    }
    // A shake has no text form to convert, so its packet is put together from the two decoded
    // values. The outcome is a lone shake element, the same shape that SendShakeMsg accepts.
    Held<ZRMSG::tagMsgPacket> packet(ZRMSG::tagMsgPacket::CreateInstance());
    packet->dwFlag = 1;
    packet->uSenderUin = pCC->dwFromUin;
    packet->uReceiverUin = pCC->dwToUin;
    packet->dwKind = 0;
    auto* elem = new tag_msg_elem_shake();
    elem->dwValue1 = shake->cValue;
    elem->dwValue2 = shake->dwValue2;
    packet->AddElem(elem);
    IMLog(4, kModule, "OnShakeMsg Success FromUin[%u] MsgId[%llu]", pCC->dwFromUin,
          (unsigned long long)packet->GetMsgId());
    DeliverBuddyMsg(packet.p, bBuddyFlag, pCC);
}

// With a listener installed, the judgement about the sender and the decision to show are left to
// it, through handled. Without one, the black list and the contact lists decide here.
void CMsgCenter::DeliverBuddyMsg(ZRMSG::tagMsgPacket* pPacket, bool bBuddyFlag, tag_pt_sysmsg_ccmsg_rs* pCC) {
    bool handled = false;
    if (IMsgCenterEvents* ev = GetMsgCenterEvents()) {
        // The client version is passed as one number: major 14 and minor 5 become 1405.
        ev->asBuddyMsgCome(pPacket, bBuddyFlag, uint32_t(pCC->cVerMinor) + uint32_t(pCC->cVerMajor) * 100,
                           pCC->wValue, pCC->bufBlock, handled, true);
    } else if (!SenderMayReachSinks(pCC->dwFromUin, bBuddyFlag)) {
        IMLog(2, kModule, "OnBuddyMsg from [%u] dropped: black-listed or unknown sender", pCC->dwFromUin);
        handled = true;
    }
    if (!handled) Show(pPacket);
}

void CMsgCenter::OnGroupMsg(tag_pt_cs_svrpush*, tag_pt_sysmsg_rs* pMsg) {
    const uint16_t sub = pMsg->wMsgType;
    Held<tag_pt_groupmsg_rs> gm;
    if (!m_groupDecoder.Decode(sub, pMsg->bufPayload, &gm.p) || !gm) {
        IMLog(1, kModule, "OnGroupMsg DecodeBuffer fail!!!");
        return;
    }
    // The own account's messages come back from the group; they are dropped before the repeat
    // check, so they leave no key behind.
    if (gm->dwSenderUin == uint32_t(GetSelfUin())) return;
    // The sender in the system message's header is the group itself, so the key is the group and
    // its message sequence.
    if (IsRepeat(1, pMsg->dwFromUin, 0, gm->dwMsgSeq)) {
        IMLog(3, kModule, "OnGroupMsg IsCmdSeqRecved dwFromUin[%u] dwMsgSeq[%u]", pMsg->dwFromUin, gm->dwMsgSeq);
        return;
    }
    tag_group_msg_head head;
    if (!ReadGroupMsgHead(gm->bufMsg.pData, gm->bufMsg.dwLen, head)) {
        IMLog(1, kModule, "OnGroupMsg  wCmd[%d] GetHead Fail", int(sub));
        return;
    }
    // Only logged: the message is still handled as if it were complete.
    if (head.cPacketCount != 1)
        IMLog(1, kModule, "OnGroupMsg cPackeNum[%d] != 1 !! cPacketIndex[%d]", int(head.cPacketCount),
              int(head.cPacketIndex));
    const uint8_t* text = gm->bufMsg.pData + kGroupMsgHeadLen;
    // The subtraction is unsigned, so the head must have been read successfully first; a body
    // shorter than the head would wrap to a huge length.
    const uint32_t n = gm->bufMsg.dwLen - kGroupMsgHeadLen;
    ZRMSG::tagMsgPacket* packet = nullptr;
    bool ok = sub == SYSMSG_GROUP_UTF ? UtilMsg::TransferMsgToMsgPacket(text, n, packet, true)
                                      : UtilMsg::TransferGBKMsgToMsgPacket(text, n, packet, true);
    // Taken into the holder before the result is tested, so a packet left by a failed conversion
    // is released as well.
    Held<ZRMSG::tagMsgPacket> held(packet);
    if (!ok || !packet) {
        IMLog(1, kModule, "OnGroupMsg TransferMsgToMsgPacket Fail !!!!");
        return;
    }
    packet->dwFlag = 1;
    packet->uSenderUin = gm->dwSenderUin;
    // The group is stored as the receiver, matching the packets that SendGroupMsg is given, so
    // both directions name the group in the same field.
    packet->uReceiverUin = pMsg->dwFromUin;
    packet->dwKind = 1;
    // Numbered by the group's message sequence, as buddy messages are by their CC sequence.
    packet->font.dwMsgNo = gm->dwMsgSeq;
    if (GetInfoCenter()->IsMsgStored(packet)) {
        IMLog(3, kModule, "OnGroupMsg dwFromUin[%u] dwMsgSeq[%u] is stored already", pMsg->dwFromUin, gm->dwMsgSeq);
        return;
    }
    bool handled = false;
    if (IMsgCenterEvents* ev = GetMsgCenterEvents())
        ev->asGroupMsgCome(packet, gm->dwGroupCode, gm->cKind, gm->dwInfoSeq, handled);
    if (!handled) Show(packet);
}

// The old form has a short path: no repeat filter, no wait for the database and no
// acknowledgement.
void CMsgCenter::OnOldSysMsg(tag_pt_cs_svrpush* pPush) {
    Held<tag_pt_oldsysmsg_rs> msg;
    if (!DecodeWith(m_oldSysMsgCodec, pPush->bufBody, msg)) {
        IMLog(1, kModule, "OnOldSysCmd DecodeBuf Fail");
        return;
    }
    msg->wCmd = pPush->wCmd;
    msg->wSeq = pPush->wSeq;
    IMLog(2, kModule, "recv old sysmsg(0x80): cmd:0x%x\n", int(msg->wOldSubCmd));
    DispatchOldSysMsg(msg->wOldSubCmd, msg.p);
}

// ---- registrations and dispatch ----

template <class Sink>
bool CMsgCenter::Register(std::map<uint16_t, tag_sink_slot<Sink>>& map, uint16_t key, Sink* pSink,
                          EMsgSinkOwner owner, const char* what) {
    // Each key has two places, one for the engine and one for the shell. A new sink replaces the
    // one of the same owner and leaves the other, so the order of registration does not change who
    // is called first.
    if (!pSink) return false;
    tag_sink_slot<Sink>& slot = map[key];
    if (owner == EMsgSinkOwner::kEngine) {
        if (slot.pEngine && slot.pEngine != pSink) IMLog(3, kModule, "%s key[%d] replaced", what, int(key));
        slot.pEngine = pSink;
    } else {
        if (slot.pEngine)
            IMLog(2, kModule, "%s key[%d] is the engine's: the shell's sink is chained after it", what, int(key));
        slot.pShell = pSink;
    }
    return true;
}

bool CMsgCenter::RegisterSysMsgSink(uint16_t wSubCmd, IServerSysMsgSink* pSink, EMsgSinkOwner owner) {
    // OnSysMsg handles these sub-commands itself and does not look for sinks, so one accepted here
    // would not be called for them.
    if (IsBuiltInSysMsg(wSubCmd)) {
        IMLog(2, kModule, "RegisterSysMsgSink subCmd[%d] is built in, not registered", int(wSubCmd));
        return false;
    }
    return Register(m_sysMsgSinks, wSubCmd, pSink, owner, "RegisterSysMsgSink");
}

bool CMsgCenter::RegisterOldSysMsgSink(uint16_t wOldSubCmd, IServerOldSysMsgSink* pSink, EMsgSinkOwner owner) {
    return Register(m_oldSysMsgSinks, wOldSubCmd, pSink, owner, "RegisterOldSysMsgSink");
}

bool CMsgCenter::RegisterServerPushSink(uint16_t wCmd, IServerPushMsgSink* pSink, EMsgSinkOwner owner) {
    return Register(m_pushSinks, wCmd, pSink, owner, "RegisterServerPushSink");
}

bool CMsgCenter::RegisterServerPushCCMsgSink(uint16_t wCCCmd, IServerPushCCMsgSink* pSink) {
    if (!pSink) return false;
    // Added beside the others: unlike the two-place slots, all sinks of a CC command are called.
    m_ccSinks[wCCCmd].insert(pSink);
    return true;
}

void CMsgCenter::DispatchSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) {
    auto it = m_sysMsgSinks.find(wSubCmd);
    if (it == m_sysMsgSinks.end()) {
        IMLog(1, kModule, "DispatchSysMsg Unkown Cmd[0x%x]", int(wSubCmd));
        return;
    }
    // Copied before the calls, so a sink that registers another one while it runs does not change
    // who hears of this message.
    const tag_sink_slot<IServerSysMsgSink> slot = it->second;
    if (slot.pEngine) slot.pEngine->OnSysMsg(wSubCmd, pMsg);
    // An object registered for both owners is called once.
    if (slot.pShell && slot.pShell != slot.pEngine) slot.pShell->OnSysMsg(wSubCmd, pMsg);
}

void CMsgCenter::DispatchOldSysMsg(uint16_t wOldSubCmd, tag_pt_oldsysmsg_rs* pMsg) {
    auto it = m_oldSysMsgSinks.find(wOldSubCmd);
    if (it == m_oldSysMsgSinks.end()) {
        IMLog(1, kModule, "DispatchOldSysMsg Unkown Cmd[0x%x]", int(wOldSubCmd));
        return;
    }
    // A copy, for the same reason as in DispatchSysMsg: the slot may be changed by the sink being
    // called.
    const tag_sink_slot<IServerOldSysMsgSink> slot = it->second;
    if (slot.pEngine) slot.pEngine->OnOldSysMsg(wOldSubCmd, pMsg);
    if (slot.pShell && slot.pShell != slot.pEngine) slot.pShell->OnOldSysMsg(wOldSubCmd, pMsg);
}

void CMsgCenter::DispatchServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                                       IZRCmdCodec** ppCodec) {
    auto it = m_pushSinks.find(wCmd);
    // Without a sink the outputs stay as the caller set them, so an unknown push gets no answer.
    if (it == m_pushSinks.end()) {
        IMLog(1, kModule, "DispatchServerPushMsg Unkown Cmd[%d]", int(wCmd));
        return;
    }
    const tag_sink_slot<IServerPushMsgSink> slot = it->second;
    // The engine's sink alone is given the real outputs, so the reply to the server is its choice.
    if (slot.pEngine) slot.pEngine->OnServerPushMsg(wCmd, pPush, ppReply, ppCodec);
    if (slot.pShell && slot.pShell != slot.pEngine) {
        // The shell hears of the push but does not answer it.
        tag_pt_cs_rq* reply = nullptr;
        IZRCmdCodec* codec = nullptr;
        slot.pShell->OnServerPushMsg(wCmd, pPush, &reply, &codec);
        // Whatever the shell's sink offers as a reply is released unsent, and its codec is
        // ignored.
        if (reply) reply->UnlockRelease();
    }
}
