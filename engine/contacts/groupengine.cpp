/*
 * Keeps the local store of groups, members and cards in step with the server. A refresh call tests
 * IsPending, sends a keyed request through Send, and later gets the answer in OnReply or
 * OnTimeOut, which choose the handler by sub-command. Handlers write the store under its group,
 * member or user lock, release it, then notify the UI, and may start a follow-up: a sequence check
 * can lead to base info, and base info to member info. Request times kept in the group record hold
 * back repeated refreshes, and a time-out sets them to 0 so the next attempt is free to go.
 */
#include "engine/contacts/groupengine.h"

#include <algorithm>
#include <mutex>

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/imnotify.h"
#include "engine/storage/infocenter.h"

namespace {

constexpr const char* kModule = "GroupEngine";

using ull = unsigned long long;

// May give null, so the callers here test the pointer before each notification.
IIMNotify* Notify() { return GetIMNotify(); }

// The message centre keeps its system-message sinks for the process: it is
// given this relay, which reaches the engine only while the engine lives.
class CGroupSysMsgRelay : public IServerSysMsgSink {
public:
    // Runs from inside the engine's constructor, so it takes nothing from the owner but its cell.
    // The reference added here keeps the cell usable after the engine has gone, because the relay
    // stays registered.
    explicit CGroupSysMsgRelay(CGroupEngine* pOwner) : m_pOwner(pOwner), m_pCell(pOwner->WeakCell()) {
        m_pCell->AddRef();
    }
    void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) override {
        // The owner pointer is used only inside Run; outside it, the engine may already have been
        // destroyed.
        m_pCell->Run([&] { m_pOwner->OnSysMsg(wSubCmd, pMsg); });
    }

private:
    CGroupEngine* m_pOwner;
    CWeakCell* m_pCell;
};

// Relays handed out, kept reachable for the process.
std::vector<CGroupSysMsgRelay*>& Relays() {
    // Allocated with new and not destroyed at exit, so the list stays valid even while other
    // static objects are being torn down.
    static auto* relays = new std::vector<CGroupSysMsgRelay*>();
    return *relays;
}
std::mutex& RelaysLock() {
    static auto* m = new std::mutex();
    return *m;
}

}  // namespace

// The constructor registers one relay for each entry. The array size has to match the list: a
// larger size with the same values would pad with zeros and register sub-command 0 as well.
const uint16_t CGroupEngine::kSysMsgSubCmds[20] = {0x21, 0x22, 0x23, 0x54, 0x24, 0x55, 0x25, 0x56, 0x26, 0x27,
                                                   0x28, 0x29, 0x2A, 0x2C, 0x2D, 0x2E, 0x57, 0x2F, 0x50, 0x53};

CGroupEngine* GetGroupEngine() {
    // The language runs this initialiser once even when several threads arrive together, and the
    // hooks are set before any caller receives the pointer. Neither the constructor nor
    // SetGroupEngineHooks may call GetGroupEngine, since re-entering a static's initialiser is
    // undefined.
    static CGroupEngine* engine = [] {
        CGroupEngine* e = new CWeakFinal<CGroupEngine>();
        SetGroupEngineHooks(e);
        return e;
    }();
    return engine;
}

// A null pLinks selects the default links. The two store pointers are fetched once and kept, so
// the info centre has to be usable before the first engine is built and must outlive it.
CGroupEngine::CGroupEngine(IGroupEngineLinks* pLinks)
    : m_pLinks(pLinks ? pLinks : DefaultGroupEngineLinks()),
      m_pGroups(GetInfoCenter()->GetGroupStore()),
      m_pUsers(GetInfoCenter()->GetUserStore()) {
    auto* relay = new CGroupSysMsgRelay(this);
    {
        // The lock covers only the list; the registrations below run after it is released.
        std::lock_guard<std::mutex> g(RelaysLock());
        Relays().push_back(relay);
    }
    for (uint16_t sub : kSysMsgSubCmds) m_pLinks->RegisterSysMsgSink(sub, relay);
}

// The timer, the signature update and the unanswered sends each hold a way back to this object, so
// they are cancelled before it goes. The system-message relay needs no such step, as its cell cuts
// it off.
CGroupEngine::~CGroupEngine() {
    ctimer_kill(TimerSink(), 0);
    m_pLinks->CancelUpdateSignature(this);
    if (IZRCSSender* s = Sender()) s->CancelBySink(Sink());
}

uint32_t CGroupEngine::Now() { return uint32_t(GetCurTime()); }

// ---- sending ----

bool CGroupEngine::IsPending(uint32_t dwFirst, uint32_t dwSecond, const tag_st_cs_pattern* pPattern) {
    IZRCSSender* s = Sender();
    // Without a sender this reports nothing pending; the caller then goes on to Send, which
    // returns false and takes the failure path.
    return s && s->IsSending(CS_CMD_GROUP, dwFirst, dwSecond, pPattern);
}

// Stamps the request with a key made from the same two numbers the caller has just tested with
// IsPending. Both calls must use the same pair, or a running request would not be recognised.
bool CGroupEngine::Send(tag_pt_group_rq* pRq, uint32_t dwFirst, uint32_t dwSecond) {
    pRq->m_u64UserValue = Key(dwFirst, dwSecond);
    IZRCSSender* s = Sender();
    return s && s->SendData(pRq, &m_codec, Sink());
}

// Sends an answered request object again for its next round. The user value from Send is left
// alone, so later pages stay under the same key, while the old wSeq is cleared first.
bool CGroupEngine::Resend(tag_pt_cs_rq* pRq) {
    IZRCSSender* s = Sender();
    pRq->wSeq = 0;
    return s && s->SendData(pRq, &m_codec, Sink());
}

// ---- store helpers ----

bool CGroupEngine::IsStored(uint64_t uGroup) { return m_pGroups->FindGroupInfo(uGroup) != nullptr; }

// Returns a copy made under the read lock, so callers can walk the members and call other code
// without holding it. An unknown group gives an empty list.
std::vector<uint64_t> CGroupEngine::MembersOf(uint64_t uGroup) {
    std::vector<uint64_t> out;
    tag_group_info* g = m_pGroups->FindGroupInfo(uGroup);
    if (!g) return out;
    // The second argument is true for reading and false for writing. The record is looked up
    // before the lock is taken, an order the writers below also follow.
    CRWLockGuard r(m_pGroups->GetGroupLock(), true);
    out.assign(g->setMembers.begin(), g->setMembers.end());
    return out;
}

// An unknown group is ignored rather than created.
void CGroupEngine::AddMember(uint64_t uGroup, uint64_t uMember) {
    tag_group_info* g = m_pGroups->FindGroupInfo(uGroup);
    if (!g) return;
    CRWLockGuard w(m_pGroups->GetGroupLock(), false);
    g->setMembers.insert(uMember);
}

// The member pointer chooses which of the record's request times is written. It is set to Now()
// after a successful send and to 0 on a time-out; with 0 the age test in UpdateAGroupInfo no
// longer holds the request back.
void CGroupEngine::SetRequestTime(uint64_t uGroup, uint32_t tag_group_info::*pField, uint32_t dwTime) {
    tag_group_info* g = m_pGroups->FindGroupInfo(uGroup);
    if (!g) return;
    CRWLockGuard w(m_pGroups->GetGroupLock(), false);
    g->*pField = dwTime;
}

void CGroupEngine::SetMaskFlag(uint64_t uGroup, bool bMasked) {
    tag_group_info* g = m_pGroups->FindGroupInfo(uGroup);
    if (!g) return;
    CRWLockGuard w(m_pGroups->GetGroupLock(), false);
    // Only bit 0x40 changes and the other flags survive: 0x01 becomes 0x41 when masked, and 0x41 &
    // 0xBF gives 0x01 again.
    if (bMasked)
        g->cUFLAG |= 0x40;
    else
        g->cUFLAG &= uint8_t(~0x40);
}

void CGroupEngine::GroupGone(uint64_t uGroup, const char* pszWhat) {
    IMLog(1, kModule, "%s delete group[%u]", pszWhat, unsigned(uGroup));
    // The group leaves the store before the UI is told, so a UI that reads the list in response no
    // longer finds it.
    DeleteGroup(uGroup);
    if (IIMNotify* n = Notify()) n->OnGroupListChange(0, uGroup);
}

// ---- the group list ----

bool CGroupEngine::ResetUinList(const std::vector<uint64_t>& groups, bool bKeepUnlisted, bool& bChanged) {
    bChanged = false;
    // Works as a two-way difference. With groups {2,3} and stored {1,2}, 2 is struck from the set,
    // 1 is removed unless bKeepUnlisted is set, and the 3 left over is created. Duplicates in the
    // input collapse in the set.
    std::set<uint64_t> listed(groups.begin(), groups.end());
    std::vector<uint64_t> stored;
    m_pGroups->GetGroupList(stored);
    for (uint64_t g : stored) {
        // The erase has to stand first: with bKeepUnlisted tested before it, stored groups would
        // stay in the set and be reported below as newly added.
        if (listed.erase(g) || bKeepUnlisted) continue;
        bChanged = true;
        IMLog(4, kModule, "ResetUinList,to Del Group [%llu]", ull(g));
        m_pGroups->RemoveGroup(g);
    }
    for (uint64_t g : listed) {
        bChanged = true;
        m_pGroups->GetOrCreateGroupInfo(g);
        IMLog(4, kModule, "ResetUinList add group [%llu]", ull(g));
    }
    if (bChanged) {
        IMLog(2, kModule, "ResetUinList,notify UI OnGroupListChange");
        // One notification with group 0 covers the whole batch, whereas GroupGone passes the
        // number of the single group.
        if (IIMNotify* n = Notify()) n->OnGroupListChange(0, 0);
    }
    return true;
}

// Creates or updates the record with the user as a member, then asks the server for the rest. A
// uMember of 0 means there is no second member to add.
bool CGroupEngine::AddGroup(uint64_t uGroup, uint32_t dwCode, uint8_t cKind, uint64_t uMember) {
    tag_group_info* g = m_pGroups->GetOrCreateGroupInfo(uGroup);
    {
        CRWLockGuard w(m_pGroups->GetGroupLock(), false);
        g->uCODE = dwCode;
        g->cTYPE = cKind;
        g->setMembers.insert(GetSelfUin());
        if (uMember) g->setMembers.insert(uMember);
    }
    // Must come after the block above has released the lock, because SetRequestTime takes the same
    // lock for writing. A group whose dwSEQ is still 0 gets base info and cards here even though
    // its code is now known.
    UpdateAGroupInfo(uGroup, 0);
    m_pLinks->UpdateOneRemark(uGroup);
    return true;
}

// Removes the group from the store and from the recent list without telling the UI; GroupGone is
// the variant that also notifies.
bool CGroupEngine::DeleteGroup(uint64_t uGroup) {
    m_pGroups->RemoveGroup(uGroup);
    m_pLinks->DeleteRecentGroup(uGroup);
    return true;
}

// Membership lives in two places, the group's member set and the per-member record, and both are
// cleared. The second call is made after the group lock is released, and also when the group is
// unknown.
void CGroupEngine::RemoveGroupMember(uint64_t uGroup, uint64_t uMember) {
    if (tag_group_info* g = m_pGroups->FindGroupInfo(uGroup)) {
        CRWLockGuard w(m_pGroups->GetGroupLock(), false);
        g->setMembers.erase(uMember);
    }
    m_pGroups->RemoveGroupMem(uGroup, uMember);
}

// ---- refresh ----

bool CGroupEngine::UpdateGroupInfo() {
    std::vector<uint64_t> groups;
    m_pGroups->GetGroupList(groups);
    UpdateGroupMsgMask();
    IMLog(2, kModule, "UpdateGroupInfo, to update group size[%d]", int(groups.size()));
    // Quiet mode sends at most one request per group here, either base info or a sequence check.
    // Member info, cards and status are left out; status follows when the timer fires.
    for (uint64_t g : groups) UpdateAGroupInfo(g, 1);
    StartStatusUpdateTimer();
    return true;
}

bool CGroupEngine::StartStatusUpdateTimer() {
    IMLog(2, kModule, "StartStatusUpdateTimer uElapse[%d]", int(kMemStatusElapseMs));
    // Made anew, so that it runs from now.
    ctimer_kill(TimerSink(), kTimerMemStatus);
    ctimer_set(kMemStatusElapseMs, TimerSink(), kTimerMemStatus, false);
    return true;
}

void CGroupEngine::StopEngineTimers() { ctimer_kill(TimerSink(), 0); }

void CGroupEngine::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId == kTimerMemStatus) UpdateAllGroupMemStatus();
}

// Decides what to ask for in three steps: by how complete the record is, then by bQuiet, then by
// the age of the last request. Returns false only for an unknown group, so true does not mean that
// anything was sent.
bool CGroupEngine::UpdateAGroupInfo(uint64_t uGroup, uint32_t bQuiet) {
    tag_group_info* g = m_pGroups->FindGroupInfo(uGroup);
    if (!g) return false;
    bool base = false, cards = false, mem = false, seq = false;
    // A group with both a code and a sequence number has been read before, so a cheap sequence
    // check is enough and its reply decides whether to read again. Otherwise base info and cards
    // are fetched outright.
    if (g->uCODE != 0 && g->dwSEQ != 0) {
        mem = seq = true;
    } else {
        base = cards = true;
    }
    if (bQuiet) mem = cards = false;
    const uint32_t now = Now();
    // A request sent at 1000 blocks the next until the clock reaches 1000 + kRefreshSeconds. The
    // sequence check and the status request have no such limit and are held back only while one is
    // pending.
    if (now < uint32_t(g->dwBaseInfoTime + kRefreshSeconds)) base = false;
    if (now < uint32_t(g->dwMemCardTime + kRefreshSeconds)) cards = false;
    if (now < uint32_t(g->dwMemInfoTime + kRefreshSeconds)) mem = false;
    IMLog(2, kModule,
          "UpdateAGroupInfo [%llu] bToUpdateBaseInfo[%d] bToUpdateMemInfo[%d] bToUpdateSimpleCard[%d] "
          "bToUpdateSeq[%d]",
          ull(uGroup), int(base), int(mem), int(cards), int(seq));
    if (base) UpdateAGroupBaseInfo(uGroup, bQuiet);
    if (cards) UpdateAGroupMemSimpleCard(uGroup);
    if (mem) UpdateAGroupMemInfo(uGroup);
    if (seq) UpdateGroupSeq(uGroup, bQuiet);
    if (!bQuiet) UpdateAGroupMemStatus(uGroup);
    return true;
}

bool CGroupEngine::UpdateAGroupBaseInfo(uint64_t uGroup, uint32_t bQuiet) {
    if (IsPending(GROUP_SUB_READINFO, uint32_t(uGroup))) {
        IMLog(4, kModule, "To UpdateAGroupBaseInfo GroupUin[%llu],is updating...,not call again", ull(uGroup));
        // A request already on its way counts as success, since its reply will bring the same
        // data.
        return true;
    }
    auto* rq = tag_pt_group_readinfo_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    // Start of the page walk. The reply handler moves dwValue on to the next start number and
    // sends this same object again, which also collects the pages.
    rq->dwValue = 0;
    // Travels with the request so that FinishBaseInfo knows whether to go on to member info.
    rq->dwQuiet = bQuiet ? 1 : 0;
    const bool ok = Send(rq, GROUP_SUB_READINFO, uint32_t(uGroup));
    if (ok) {
        IMLog(4, kModule, "To UpdateAGroupBaseInfo GroupUin[%llu]....", ull(uGroup));
        // Noted only when the send worked, so a failed one can be repeated at once.
        SetRequestTime(uGroup, &tag_group_info::dwBaseInfoTime, Now());
    } else {
        IMLog(1, kModule, "UpdateAGroupBaseInfo GroupUin[%llu] fail", ull(uGroup));
    }
    // Gives up the reference held here on success and failure alike; rq must not be used
    // afterwards.
    rq->UnlockRelease();
    return ok;
}

// Asks only for the group's two sequence numbers; Reply_UpdateGroupSeq compares them with the
// stored ones. No request time is kept, so a time-out has nothing to undo.
bool CGroupEngine::UpdateGroupSeq(uint64_t uGroup, uint32_t bQuiet) {
    if (IsPending(GROUP_SUB_GET_SEQ, uint32_t(uGroup))) {
        IMLog(4, kModule, "To UpdateGroupSeq GroupUin[%llu],is updating...,not call again", ull(uGroup));
        return true;
    }
    auto* rq = tag_pt_group_get_seq_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    rq->dwQuiet = bQuiet ? 1 : 0;
    const bool ok = Send(rq, GROUP_SUB_GET_SEQ, uint32_t(uGroup));
    if (ok)
        IMLog(4, kModule, "UpdateGroupSeq GroupUin[%llu]....", ull(uGroup));
    else
        IMLog(1, kModule, "UpdateGroupSeq GroupUin[%llu] fail", ull(uGroup));
    rq->UnlockRelease();
    return ok;
}

bool CGroupEngine::UpdateAGroupMemInfo(uint64_t uGroup) {
    if (IsPending(GROUP_SUB_READMEM, uint32_t(uGroup))) {
        IMLog(4, kModule, "To UpdateAGroupMemInfo GroupUin[%llu],is updating...,not call again", ull(uGroup));
        return true;
    }
    const std::vector<uint64_t> members = MembersOf(uGroup);
    std::vector<uint32_t> ask;
    for (uint64_t m : members) {
        // Buddies are left out, as are members whose user record exists with cGD other than 255.
        // Only the gaps are requested, and when there are none the call succeeds without sending.
        if (m_pUsers->IsBuddy(m)) continue;
        tag_user_info* u = m_pUsers->FindUserInfo(m);
        if (!u || u->cGD == 255) ask.push_back(uint32_t(m));
    }
    if (ask.empty()) {
        IMLog(4, kModule, "UpdateAGroupMemInfo mem size=0,uGroupUin[%llu]", ull(uGroup));
        return true;
    }
    // Rounds up: with a batch of N, 2N + 1 members make (3N) / N = 3 requests. The number is used
    // only in the log.
    const size_t requests = (ask.size() + kMemInfoBatch - 1) / kMemInfoBatch;
    IMLog(4, kModule, "UpdateAGroupMemInfo ulen[%d] nRqNum[%u]", int(ask.size()), unsigned(requests));
    // All batches share one key, so the pending test belongs before the loop; inside it, the first
    // batch would block the others. std::min cuts the last batch to what is left. A batch that
    // fails is logged and the rest still go out.
    for (size_t at = 0; at < ask.size(); at += kMemInfoBatch) {
        auto* rq = tag_pt_group_readmem_rq::CreateInstance();
        rq->dwGroupUin = uint32_t(uGroup);
        rq->vUins.assign(ask.begin() + ptrdiff_t(at), ask.begin() + ptrdiff_t(std::min(ask.size(), at + kMemInfoBatch)));
        const bool ok = Send(rq, GROUP_SUB_READMEM, uint32_t(uGroup));
        if (ok) {
            IMLog(4, kModule, "UpdateAGroupMemInfo.... GroupUin[%llu] wUinNum[%d]", ull(uGroup), int(rq->vUins.size()));
            SetRequestTime(uGroup, &tag_group_info::dwMemInfoTime, Now());
        } else {
            IMLog(1, kModule, "UpdateAGroupMemInfo GroupUin[%llu] fail", ull(uGroup));
        }
        rq->UnlockRelease();
    }
    return true;
}

bool CGroupEngine::UpdateAGroupMemSimpleCard(uint64_t uGroup) {
    if (IsPending(GROUP_SUB_GET_ALLREMARKNAME, uint32_t(uGroup))) {
        IMLog(4, kModule, "To UpdateAGroupMemInfo GroupUin[%llu],is updating...,not call again", ull(uGroup));
        return true;
    }
    auto* rq = tag_pt_group_get_allremarkname_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    // Tells the server which card sequence is already held; without a record the field keeps its
    // initial value.
    if (tag_group_info* g = m_pGroups->FindGroupInfo(uGroup)) rq->dwCardSeq = g->dwCSEQ;
    rq->dwStartUin = 0;
    // Counts the first page already; the reply handler raises it for each further page and stops
    // at kMaxPages.
    rq->dwPages = 1;
    const bool ok = Send(rq, GROUP_SUB_GET_ALLREMARKNAME, uint32_t(uGroup));
    if (ok) {
        IMLog(4, kModule, "UpdateAGroupMemSimpleCard GroupUin[%llu]....", ull(uGroup));
        SetRequestTime(uGroup, &tag_group_info::dwMemCardTime, Now());
    } else {
        IMLog(1, kModule, "UpdateAGroupMemSimpleCard GroupUin[%llu] fail", ull(uGroup));
    }
    rq->UnlockRelease();
    // True even when the send failed; the failure shows only in the log and in the unchanged
    // request time.
    return true;
}

bool CGroupEngine::UpdateGroupMemDetailCard(uint64_t uGroup, uint64_t uMember) {
    if (IsPending(GROUP_SUB_GET_MEMREMARK, uint32_t(uMember))) {
        IMLog(4, kModule, "To UpdateGroupMemDetailCard GroupUin[%llu]uMemUin[%llu],is updating...,not call again",
              ull(uGroup), ull(uMember));
        return true;
    }
    // No request time is recorded for detail cards, so age never holds this request back.
    auto* rq = tag_pt_group_get_memremark_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    rq->dwValue = uint32_t(uMember);
    const bool ok = Send(rq, GROUP_SUB_GET_MEMREMARK, uint32_t(uMember));
    if (ok)
        IMLog(4, kModule, "UpdateGroupMemDetailCard GroupUin[%llu] MemUin[%llu]....", ull(uGroup), ull(uMember));
    else
        IMLog(1, kModule, "UpdateGroupMemDetailCard GroupUin[%llu] MemUin[%llu] fail", ull(uGroup), ull(uMember));
    rq->UnlockRelease();
    return ok;
}

// Asks which members are online. It is called for one group by a non-quiet refresh and for all
// stored groups by the timer.
bool CGroupEngine::UpdateAGroupMemStatus(uint64_t uGroup) {
    if (IsPending(GROUP_SUB_STATMEM, uint32_t(uGroup))) {
        IMLog(4, kModule, "To UpdateAGroupMemStatus GroupUin[%llu],is updating...,not call again", ull(uGroup));
        return true;
    }
    auto* rq = tag_pt_group_statmem_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    const bool ok = Send(rq, GROUP_SUB_STATMEM, uint32_t(uGroup));
    if (ok)
        IMLog(4, kModule, "UpdateAGroupMemStatus.... GroupUin[%llu]", ull(uGroup));
    else
        IMLog(1, kModule, "UpdateAGroupMemStatus GroupUin[%llu] fail", ull(uGroup));
    rq->UnlockRelease();
    return ok;
}

void CGroupEngine::UpdateAllGroupMemStatus() {
    std::vector<uint64_t> groups;
    m_pGroups->GetGroupList(groups);
    IMLog(2, kModule, "OnTimer_UpdateAllGroupMemStatus, to Upadte group mem status");
    for (uint64_t g : groups) UpdateAGroupMemStatus(g);
}

bool CGroupEngine::UpdateGroupMsgMask() {
    std::vector<uint64_t> groups;
    m_pGroups->GetGroupList(groups);
    if (groups.empty()) return true;
    // One request carries all groups, so the second key number is 0 instead of a group.
    if (IsPending(GROUP_SUB_GET_MSGMASK, 0)) {
        IMLog(2, kModule, "UpdateGroupMsgMask is sending, not call again");
        return true;
    }
    auto* rq = tag_pt_group_get_msgmask_rq::CreateInstance();
    for (uint64_t g : groups) rq->vEntries.push_back({uint32_t(g), 0});
    const bool ok = Send(rq, GROUP_SUB_GET_MSGMASK, 0);
    IMLog(2, kModule, "UpdateGroupMsgMask.... bRet[%d]", int(ok));
    rq->UnlockRelease();
    return ok;
}

// ---- replies ----

int CGroupEngine::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    // Returning 0 means the reply does not belong to this engine; 1 means it was dealt with, even
    // if only by a log line.
    if (!pRs || !pRq) return 0;
    if (pRq->wCmd != CS_CMD_GROUP) return 0;
    auto* rq = dynamic_cast<tag_pt_group_rq*>(pRq);
    if (!rq) return 0;
    // A reply of another sub-command than the request's is no answer to it.
    auto* grs = dynamic_cast<tag_pt_group_rs*>(pRs);
    if (!grs || grs->cSubCmd != rq->cSubCmd) {
        IMLog(1, kModule, "OnReply cSubCmd[%d] answered by another sub-command", int(rq->cSubCmd));
        // Handled like a lost reply, so the request time is cleared and the refresh can be
        // repeated.
        return OnTimeOut(pRq);
    }
    switch (rq->cSubCmd) {
        case GROUP_SUB_READINFO:
            // A reply or request of another type becomes null in the cast, and the handler returns
            // at once on null. The other cases rely on the same rule.
            Reply_UpdateAGroupBaseInfo(dynamic_cast<tag_pt_group_readinfo_rs*>(pRs),
                                       dynamic_cast<tag_pt_group_readinfo_rq*>(pRq));
            return 1;
        case GROUP_SUB_GET_SEQ:
            Reply_UpdateGroupSeq(dynamic_cast<tag_pt_group_get_seq_rs*>(pRs),
                                 dynamic_cast<tag_pt_group_get_seq_rq*>(pRq));
            return 1;
        case GROUP_SUB_READMEM:
            Reply_UpdateAGroupMemInfo(dynamic_cast<tag_pt_group_readmem_rs*>(pRs),
                                      dynamic_cast<tag_pt_group_readmem_rq*>(pRq));
            return 1;
        case GROUP_SUB_GET_ALLREMARKNAME:
            Reply_UpdateAGroupMemSimpleCard(dynamic_cast<tag_pt_group_get_allremarkname_rs*>(pRs),
                                            dynamic_cast<tag_pt_group_get_allremarkname_rq*>(pRq));
            return 1;
        case GROUP_SUB_GET_MEMREMARK:
            Reply_UpdateGroupMemDetailCard(dynamic_cast<tag_pt_group_get_memremark_rs*>(pRs),
                                           dynamic_cast<tag_pt_group_get_memremark_rq*>(pRq));
            return 1;
        case GROUP_SUB_STATMEM:
            Reply_UpdateAGroupMemStatus(dynamic_cast<tag_pt_group_statmem_rs*>(pRs),
                                        dynamic_cast<tag_pt_group_statmem_rq*>(pRq));
            return 1;
        case GROUP_SUB_GET_MSGMASK:
            Reply_UpdateGroupMsgMask(dynamic_cast<tag_pt_group_get_msgmask_rs*>(pRs));
            return 1;
        default:
            // Sub-commands not listed above are offered to the admin part; OnTimeOut does the
            // same.
            if (OnReplyAdmin(rq->cSubCmd, pRs, pRq)) return 1;
            IMLog(1, kModule, "OnReply Unkown CSCMD[%d]!!", int(pRq->wCmd));
            return 1;
    }
}

// Clears the request time for the three refreshes that record one, so the next call may ask again
// at once. The other cases listed here only log. Also reached from OnReply when the sub-commands
// differ.
int CGroupEngine::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (!pRq || pRq->wCmd != CS_CMD_GROUP) return 0;
    auto* rq = dynamic_cast<tag_pt_group_rq*>(pRq);
    if (!rq) return 0;
    // Requests that are not of the group-number type yield 0.
    const uint32_t group = dynamic_cast<tag_pt_group_uin_rq*>(pRq) ? static_cast<tag_pt_group_uin_rq*>(pRq)->dwGroupUin
                                                                    : 0;
    switch (rq->cSubCmd) {
        case GROUP_SUB_READINFO:
            IMLog(1, kModule, "update group info timeout [%u]", unsigned(group));
            SetRequestTime(group, &tag_group_info::dwBaseInfoTime, 0);
            return 1;
        case GROUP_SUB_GET_SEQ:
            IMLog(1, kModule, "update group seq groupuin[%u] timeout", unsigned(group));
            return 1;
        case GROUP_SUB_READMEM:
            IMLog(1, kModule, "update group mem info timeout [%u]", unsigned(group));
            SetRequestTime(group, &tag_group_info::dwMemInfoTime, 0);
            return 1;
        case GROUP_SUB_GET_ALLREMARKNAME:
            IMLog(1, kModule, "update group mem simple cardinfo timeout [%u]", unsigned(group));
            SetRequestTime(group, &tag_group_info::dwMemCardTime, 0);
            return 1;
        case GROUP_SUB_GET_MEMREMARK:
            IMLog(1, kModule, "update group mem detail cardinfo groupuin[%u] MemUin[%u] timeout", unsigned(group),
                  unsigned(static_cast<tag_pt_group_uin2_rq*>(pRq)->dwValue));
            return 1;
        case GROUP_SUB_STATMEM:
            IMLog(1, kModule, "STAT_MEMBER timeout");
            return 1;
        case GROUP_SUB_GET_MSGMASK:
            IMLog(1, kModule, "GET_GROUP_MSG_MASK timeout");
            return 1;
        default:
            if (OnTimeOutAdmin(rq->cSubCmd, pRq)) return 1;
            IMLog(1, kModule, "OnTime Out Unkown cSubCmd[%d]!!", int(rq->cSubCmd));
            return 1;
    }
}

// Handles one page of a walk. Base fields are stored as soon as they arrive, but members are
// gathered on the request and stored together when the walk ends.
void CGroupEngine::Reply_UpdateAGroupBaseInfo(tag_pt_group_readinfo_rs* pRs, tag_pt_group_readinfo_rq* pRq) {
    if (!pRs || !pRq) return;
    const uint64_t requested = pRq->dwGroupUin;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_UpdateAGroupBaseInfo update group info fail [%u] cRet[%d]", unsigned(requested),
              int(pRs->cResult));
        // Results 2 and 3 remove the group locally; any other failure leaves the stored data as it
        // was.
        if (pRs->cResult == 2 || pRs->cResult == 3) GroupGone(requested, "Reply_UpdateAGroupBaseInfo");
        return;
    }
    const uint64_t group = pRs->dwGroupUin;
    if (group != requested) {
        // A page of another group is no page of this walk.
        IMLog(1, kModule, "Reply_UpdateAGroupBaseInfo group[%llu] answered for group[%llu]", ull(requested), ull(group));
        return;
    }
    tag_group_info* g = m_pGroups->FindGroupInfo(group);
    // The group may have been removed while the request was under way; a late page does not bring
    // it back.
    if (!g) {
        IMLog(1, kModule, "Reply_UpdateAGroupBaseInfo,but not find group uGroupUin[%llu]", ull(group));
        return;
    }
    // Only a page with this flag carries the base fields; copying from any other would overwrite
    // good values. dwSEQ is left for FinishBaseInfo, so a walk that breaks off keeps the old
    // number and a later sequence check can still see the difference.
    if (pRs->dwFlags & tag_pt_group_readinfo_rs::kFlagBase) {
        CRWLockGuard w(m_pGroups->GetGroupLock(), false);
        g->uCODE = pRs->dwGroupCode;
        g->cTYPE = pRs->cKind;
        g->uOWNER = pRs->dwBase1;
        g->cGOP = pRs->cBase2;
        g->dwCLASS = pRs->dwBase3;
        g->wSCLASS = pRs->wBase4;
        g->dwCLASSEx = pRs->dwBase5;
        g->wMMAX = pRs->wBase6;
        g->cACT = pRs->cBase7;
        g->dwSWIT = pRs->dwBase8;
        g->wFACE = pRs->wBase9;
        g->cLEVEL = pRs->cExtra;
        CopyStStrU16(g->strNAME, pRs->strText1);
        CopyStStrU16(g->strMEMO, pRs->strText2);
        CopyStStrU16(g->strNOTI, pRs->strText3);
        g->strAUTH.Clear();
    }
    // Appended before the limit is tested, so the count includes the current page and the last
    // page also reaches FinishBaseInfo.
    pRq->AppendPage(pRs);
    if ((pRs->dwFlags & tag_pt_group_readinfo_rs::kFlagMembers) && pRs->cMore) {
        const uint32_t from = pRq->dwValue, next = pRs->dwNextStartUin;
        // Ends a walk that is too long or no longer advances. A page asked from 500 that names 500
        // as its next start would otherwise repeat for ever. The pages gathered so far are still
        // stored.
        if (pRq->GetPages().size() >= kMaxPages || next == from) {
            IMLog(1, kModule, "Reply_UpdateAGroupBaseInfo group[%llu] ends after %u pages (next start [%u])",
                  ull(group), unsigned(pRq->GetPages().size()), unsigned(next));
        } else {
            IMLog(2, kModule, "Reply_UpdateAGroupBaseInfo continue to update left mem dwMaxUin[%u->%u]",
                  unsigned(from), unsigned(next));
            pRq->dwValue = next;
            if (!Resend(pRq)) IMLog(1, kModule, "Reply_UpdateAGroupBaseInfo SendData Fail???");
            // Nothing is stored from the member lists yet. If the resend fails, the old member set
            // and sequence number stay in place.
            return;
        }
    }
    FinishBaseInfo(group, pRq);
}

// Replaces the member set with the members of all gathered pages, then updates the per-member
// records and notifies the UI.
void CGroupEngine::FinishBaseInfo(uint64_t uGroup, tag_pt_group_readinfo_rq* pRq) {
    tag_group_info* g = m_pGroups->FindGroupInfo(uGroup);
    if (!g) return;
    std::vector<const tag_pt_groupmem*> members;
    {
        CRWLockGuard w(m_pGroups->GetGroupLock(), false);
        // Clearing and refilling happen under one hold of the lock, so a reader that takes it
        // never sees a half-filled set.
        g->setMembers.clear();
        for (const tag_pt_group_readinfo_rs* page : pRq->GetPages()) {
            if (page->dwFlags & tag_pt_group_readinfo_rs::kFlagBase) g->dwSEQ = page->dwInfoSeq;
            for (const tag_pt_groupmem* m : page->arMembers) {
                g->setMembers.insert(m->dwUin);
                // These pointers lead into the pages kept by pRq, so they are good only while the
                // request holds them.
                members.push_back(m);
            }
        }
    }
    for (const tag_pt_groupmem* m : members) {
        // Record lookup happens after the group lock is released and before the member lock is
        // taken, so the two are never held together here.
        tag_group_mem_info* rec = m_pGroups->GetOrCreateGroupMemInfo(uGroup, m->dwUin);
        CRWLockGuard w(m_pGroups->GetMemberLock(), false);
        rec->cCF = m->cByte1;
        rec->cCFE = m->cByte2;
    }
    if (!pRq->dwQuiet) UpdateAGroupMemInfo(uGroup);
    IMLog(2, kModule, "Reply_UpdateAGroupBaseInfo,notify UI OnAGroupInfoChange");
    if (IIMNotify* n = Notify()) n->OnAGroupInfoChange(uGroup);
}

// Compares the server's numbers with the stored ones and reads only what differs. With 7 and 3
// stored, a reply of 8 and 3 fetches base info alone.
void CGroupEngine::Reply_UpdateGroupSeq(tag_pt_group_get_seq_rs* pRs, tag_pt_group_get_seq_rq* pRq) {
    if (!pRs || !pRq) return;
    const uint64_t group = pRq->dwGroupUin;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_UpdateGroupSeq update group seq fail [%u] cRet[%d]", unsigned(group),
              int(pRs->cResult));
        if (pRs->cResult == 2 || pRs->cResult == 3) GroupGone(group, "Reply_UpdateGroupSeq");
        return;
    }
    uint32_t infoSeq = 0, cardSeq = 0;
    if (tag_group_info* g = m_pGroups->FindGroupInfo(group)) {
        infoSeq = g->dwSEQ;
        cardSeq = g->dwCSEQ;
    }
    if (pRs->dwInfoSeq != infoSeq) {
        IMLog(2, kModule, "Reply_UpdateGroupSeq Call UpdateAGroupBaseInfo, by group[%llu] groupInfoSeq[%u] != [%u]",
              ull(group), unsigned(pRs->dwInfoSeq), unsigned(infoSeq));
        // Called directly, past the age test in UpdateAGroupInfo, because the difference proves
        // the stored data is out of date.
        UpdateAGroupBaseInfo(group, pRq->dwQuiet);
    }
    // In quiet mode a card difference is not followed up. The stored dwCSEQ stays as it is, so a
    // later non-quiet check finds the difference again.
    if (!pRq->dwQuiet && pRs->dwCardSeq != cardSeq) {
        IMLog(2, kModule,
              "Reply_UpdateGroupSeq Call UpdateAGroupMemSimpleCard, by group[%llu] dwMemberSeq[%u] != [%u]",
              ull(group), unsigned(pRs->dwCardSeq), unsigned(cardSeq));
        UpdateAGroupMemSimpleCard(group);
        return;
    }
    IMLog(2, kModule, "Reply_UpdateGroupSeq , by group[%llu] dwMemberSeq[%u] == [%u]", ull(group),
          unsigned(pRs->dwCardSeq), unsigned(cardSeq));
}

void CGroupEngine::Reply_UpdateAGroupMemInfo(tag_pt_group_readmem_rs* pRs, tag_pt_group_readmem_rq* pRq) {
    if (!pRs || !pRq) return;
    const uint64_t group = pRq->dwGroupUin;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_UpdateAGroupMemInfo update group mem info fail GroupUin[%u] cRet[%d]",
              unsigned(group), int(pRs->cResult));
        return;
    }
    if (pRs->arMembers.empty()) {
        IMLog(1, kModule, "Reply_UpdateAGroupMemInfo ,rsp->wMemNum == 0 GroupUin[%u]", unsigned(group));
        return;
    }
    std::set<uint32_t> left(pRq->vUins.begin(), pRq->vUins.end());
    // Only the members asked for are stored; the others were not requested.
    std::vector<std::pair<const tag_pt_group_readmem_info*, tag_user_info*>> entries;
    for (const tag_pt_group_readmem_info* m : pRs->arMembers) {
        // Striking the number from the set also drops repeats: the second entry for the same
        // member finds nothing to erase and is skipped.
        if (!left.erase(m->dwUin)) continue;
        // Records are created before the user lock is taken below, since the loop there only
        // copies fields.
        entries.emplace_back(m, m_pUsers->GetOrCreateUserInfo(m->dwUin));
    }
    std::vector<uint64_t> changed;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (auto& [m, u] : entries) {
            u->sFI = int16_t(m->wFace);
            u->cAGE = m->cAge;
            u->SetGenderFromServer(m->cGender);
            u->SetFlagFromServer(m->dwFlags);
            CopyStStrU16(u->strNK, m->strNick);
            changed.push_back(m->dwUin);
        }
    }
    if (!changed.empty()) {
        IMLog(4, kModule, "Reply_UpdateAGroupMemInfo [%u] to notify UI OnUserInfoChange", unsigned(group));
        // Sent after the lock is released, so the UI can read the user store from its handler.
        if (IIMNotify* n = Notify()) n->OnAGroupMemInfoChange(group, changed, 1);
    }
    if (pRq->vUins.size() != pRs->arMembers.size())
        IMLog(3, kModule, "Reply_UpdateAGroupMemInfo rqp->wMemNum[%d] != rsp->wMemNum[%d]", int(pRq->vUins.size()),
              int(pRs->arMembers.size()));
    // Asked again only while each round answers some of the members left.
    if (!left.empty() && !entries.empty()) {
        pRq->vUins.assign(left.begin(), left.end());
        if (Resend(pRq))
            IMLog(4, kModule, "Reply_UpdateAGroupMemInfo,continue to update  GroupUin[%llu]", ull(group));
        else
            IMLog(1, kModule, "Reply_UpdateAGroupMemInfo,continue to update GroupUin[%llu] fail", ull(group));
    }
}

void CGroupEngine::Reply_UpdateAGroupMemSimpleCard(tag_pt_group_get_allremarkname_rs* pRs,
                                                   tag_pt_group_get_allremarkname_rq* pRq) {
    if (!pRs || !pRq) return;
    const uint64_t group = pRq->dwGroupUin;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_UpdateAGroupMemSimpleCard update group mem simple card fail [%u] cRet[%d]",
              unsigned(group), int(pRs->cResult));
        return;
    }
    std::vector<std::pair<tag_group_mem_info*, const tag_pt_group_mem_remarkname*>> cards;
    // Unlike base info, each page of cards is stored and announced when it arrives, and missing
    // member records are created first, outside the member lock.
    for (const tag_pt_group_mem_remarkname* e : pRs->arCards)
        cards.emplace_back(m_pGroups->GetOrCreateGroupMemInfo(group, e->dwMemberUin), e);
    std::vector<uint64_t> changed;
    {
        CRWLockGuard w(m_pGroups->GetMemberLock(), false);
        for (auto& [rec, e] : cards) {
            CopyStStrU16(rec->strNK, e->strName);
            changed.push_back(e->dwMemberUin);
        }
    }
    if (!changed.empty()) {
        IMLog(2, kModule, "Reply_UpdateAGroupMemSimpleCard to Notify UI OnGroupMemCardInfoChange uGroupUin[%llu]",
              ull(group));
        if (IIMNotify* n = Notify()) n->OnAGroupMemCardInfoChange(group, changed);
    }
    const uint32_t next = pRs->dwNextStartUin;
    // A next start of 0 marks the last page.
    if (next != 0) {
        // Stops at the page limit or when the start does not move. The return skips the dwCSEQ
        // update below, so a cut-off walk is not recorded as complete.
        if (pRq->dwPages >= kMaxPages || next == pRq->dwStartUin) {
            IMLog(1, kModule, "Reply_UpdateAGroupMemSimpleCard group[%llu] ends after %u pages (next start [%u])",
                  ull(group), unsigned(pRq->dwPages), unsigned(next));
            return;
        }
        IMLog(4, kModule, "Reply_UpdateAGroupMemSimpleCard continue to update group mem simple card nextbeginuin[%u]",
              unsigned(next));
        pRq->dwStartUin = next;
        ++pRq->dwPages;
        if (Resend(pRq))
            IMLog(4, kModule, "Reply_UpdateAGroupMemSimpleCard Continue Update GroupUin[%llu]....", ull(group));
        else
            IMLog(1, kModule, "Reply_UpdateAGroupMemSimpleCard Continue Update GroupUin[%llu] fail", ull(group));
        return;
    }
    IMLog(4, kModule, "Reply_UpdateAGroupMemSimpleCard update group mem simple card complete,dwCardSeq[%u]",
          unsigned(pRs->dwCardSeq));
    if (tag_group_info* g = m_pGroups->FindGroupInfo(group)) {
        CRWLockGuard w(m_pGroups->GetGroupLock(), false);
        // Written only after the last page; storing it earlier would make a later sequence check
        // treat a partial card list as current.
        g->dwCSEQ = pRs->dwCardSeq;
    }
}

void CGroupEngine::Reply_UpdateGroupMemDetailCard(tag_pt_group_get_memremark_rs* pRs,
                                                  tag_pt_group_get_memremark_rq* pRq) {
    if (!pRs || !pRq) return;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_UpdateGroupMemDetailCard update group mem detail card fail [%u] cRet[%d]",
              unsigned(pRq->dwGroupUin), int(pRs->cResult));
        return;
    }
    const uint64_t group = pRs->dwGroupUin, member = pRs->dwMemberUin;
    tag_group_mem_info* rec = m_pGroups->FindGroupMemInfo(group, member);
    // Only an existing member record is filled; for an unknown one the reply is dropped without a
    // notification.
    if (!rec) return;
    {
        CRWLockGuard w(m_pGroups->GetMemberLock(), false);
        CopyStStrU16(rec->strNK, pRs->strName);
        CopyStStrU16(rec->strPH, pRs->strText2);
        CopyStStrU16(rec->strEM, pRs->strText3);
        CopyStStrU16(rec->strME, pRs->strText4);
        rec->cGD = pRs->cCardByte;
    }
    IMLog(2, kModule, "Reply_UpdateGroupMemDetailCard to Notify UI OnGroupMemCardInfoChange uGroupUin[%llu]",
          ull(group));
    if (IIMNotify* n = Notify()) n->OnAGroupMemCardInfoChange(group, std::vector<uint64_t>{member});
}

void CGroupEngine::Reply_UpdateAGroupMemStatus(tag_pt_group_statmem_rs* pRs, tag_pt_group_statmem_rq* pRq) {
    if (!pRs || !pRq) return;
    const uint64_t group = pRq->dwGroupUin;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_UpdateAGroupMemStatus update group mem status fail GroupId[%u] cRet[%d]",
              unsigned(group), int(pRs->cResult));
        return;
    }
    const std::vector<uint64_t> memberList = MembersOf(group);
    // Starts as all members and loses those reported online, leaving the candidates for offline.
    // With members {1,2,3,4}, self 4 and online {1,5}, 2 and 3 remain to be considered, and 5 gets
    // a user record although it is not in the member set.
    std::set<uint64_t> rest(memberList.begin(), memberList.end());
    const uint64_t self = GetSelfUin();
    // Everything that takes another lock is asked before the user lock is taken.
    std::vector<std::pair<uint64_t, tag_user_info*>> online;
    for (uint32_t u : pRs->vOnline) {
        if (u == 0) continue;
        online.emplace_back(u, m_pUsers->GetOrCreateUserInfo(u));
        rest.erase(u);
    }
    struct Offline {
        uint64_t uin;
        tag_user_info* user;
        bool tmp;
    };
    std::vector<Offline> offline;
    for (uint64_t m : rest) {
        // The user's own status and that of buddies are never set to offline from a group's list.
        // Members without a user record have no status to change and are skipped next.
        if (m == self || m_pUsers->IsBuddy(m)) continue;
        tag_user_info* u = m_pUsers->FindUserInfo(m);
        if (!u) continue;
        offline.push_back({m, u, m_pLinks->IsTmpOnline(m)});
    }
    std::vector<uint64_t> changed;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (auto& [uin, u] : online) {
            // Only an offline user is raised to online; any other status is more specific than
            // this list and is kept.
            if (u->nStatus == kUserStatusOffline) {
                u->nStatus = kUserStatusOnline;
                changed.push_back(uin);
            }
        }
        for (const Offline& o : offline) {
            if (o.user->nStatus == kUserStatusOffline) continue;
            // A member marked as temporarily online keeps its status even though the list leaves
            // it out.
            if (o.tmp) {
                IMLog(4, kModule, "Reply_UpdateAGroupMemStatus,tmp online,not chang it [%llu]", ull(o.uin));
                continue;
            }
            o.user->nStatus = kUserStatusOffline;
            changed.push_back(o.uin);
        }
    }
    // Users the server reports as online no longer need the temporary mark. It is cleared after
    // the user lock is released, in line with the rule above.
    for (auto& [uin, u] : online) m_pLinks->ClearTmpOnline(uin);
    if (!changed.empty()) {
        IMLog(2, kModule, "Reply_UpdateAGroupMemStatus notify OnAGroupMemStatusChange GroupUin[%llu]", ull(group));
        if (IIMNotify* n = Notify()) n->OnAGroupMemStatusChange(group, changed);
    } else {
        IMLog(2, kModule, "Reply_UpdateAGroupMemStatus lstChangeUin.size() == 0,not to notify UI GroupUin[%llu]",
              ull(group));
    }
}

void CGroupEngine::Reply_UpdateGroupMsgMask(tag_pt_group_get_msgmask_rs* pRs) {
    if (!pRs) return;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_UpdateGroupMsgMask fail Ret[%d]", int(pRs->cResult));
        return;
    }
    for (const tag_pt_uin_msgmask_getinfo& e : pRs->vEntries) {
        // 1 sets the flag and 2 clears it; any other value leaves the stored flag alone.
        // SetMaskFlag ignores groups that are not in the store.
        if (e.cMask == 1) SetMaskFlag(e.dwGroupUin, true);
        else if (e.cMask == 2) SetMaskFlag(e.dwGroupUin, false);
    }
}
