/*
 * Keeps the signed-in user's contacts current: it asks the server for teams, statuses, block list
 * and reverse buddy list, writes the answers into the shared user store, and tells the UI what
 * changed. Requests go out through one sender, and OnReply hands a reply to its handler by the
 * command of the request that caused it. Answers that span several pages are walked by the reply
 * handlers, which send the next request themselves and carry what was gathered so far along with
 * it. Record fields are changed inside short lock scopes; notifications and follow-up requests
 * come after those scopes close. Start sets up two timers, one polling statuses and one ending
 * temporary online marks, and going offline through SetSelfStatus stops both.
 */
#include "engine/contacts/buddyengine.h"

#include <algorithm>

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/contacts/contactsiface.h"
#include "engine/core/imnotify.h"
#include "engine/storage/infocenter.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kModule = "BuddyEngine";
// The two bits, 30 and 7, that status messages may change in a user's flag word; StoreFlagBits
// leaves the other bits as stored.
constexpr uint32_t kStatusFlagBits = 0x40000080;

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. UserValue(1,
// 0) gives 1, UserValue(0, 1) gives 0x100000000.
uint64_t UserValue(uint32_t low, uint32_t high) { return uint64_t(high) << 32 | low; }

// Appends the uin once.
void AddOnce(std::vector<uint64_t>& list, std::set<uint64_t>& seen, uint64_t uin) {
    // The set only filters repeats; the vector keeps the order in which uins first turned up.
    if (seen.insert(uin).second) list.push_back(uin);
}

}  // namespace

// Built on the first call and held by a plain pointer, so static destruction at exit does not run
// the engine's destructor.
CBuddyEngine* GetBuddyEngine() {
    static CBuddyEngine* engine = new CWeakFinal<CBuddyEngine>();
    return engine;
}

// The store pointer is taken once and kept, so the info center must exist before the engine is
// first asked for, and the store must outlive it.
CBuddyEngine::CBuddyEngine() : m_pUsers(GetInfoCenter()->GetUserStore()) {}

// Both timers and the requests under way point back at this object, so they are dropped here;
// otherwise a late tick or reply would reach a destroyed sink. Timer id 0 stands for all timers of
// the sink.
CBuddyEngine::~CBuddyEngine() {
    ctimer_kill(TimerSink(), 0);
    if (IZRCSSender* s = Sender()) s->CancelBySink(Sink());
}

// A sender set on the engine takes the place of the shared one. It is looked up on each call, so a
// change takes effect with the next request.
IZRCSSender* CBuddyEngine::Sender() { return m_pSender ? m_pSender : GetCSSender(); }

bool CBuddyEngine::Send(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec) { return Sender()->SendData(pRq, pCodec, Sink()); }

uint32_t CBuddyEngine::Now() const { return uint32_t(GetCurTime()); }

// ---- timers ----

void CBuddyEngine::Start(int nUpdateStatusElapse) {
    IMLog(2, kModule, "Start nUpdateStatusElapse[%d]", nUpdateStatusElapse);
    // A value outside the range gets the default, not the nearest bound. This also keeps a
    // negative number away from the unsigned conversion below.
    if (nUpdateStatusElapse < kStatusElapseMin || nUpdateStatusElapse > kStatusElapseMax) {
        nUpdateStatusElapse = kStatusElapseDefault;
        IMLog(1, kModule, "Start correct nUpdateStatusElapse to [%d]s", nUpdateStatusElapse);
    }
    // A timer set again keeps its first interval: make it anew.
    ctimer_kill(TimerSink(), kTimerStatus);
    // The interval is given in seconds and set in milliseconds, so 60 becomes 60000. OnTimer does
    // not set this timer again, while the temporary marks' timer is armed anew after its tick.
    ctimer_set(uint32_t(nUpdateStatusElapse) * 1000u, TimerSink(), kTimerStatus, false);
    // The temporary marks' check keeps its 10-second grid from now on, its
    // timer set only for the ticks that can end a mark.
    m_bTmpCheckOn = true;
    m_uTmpCheckBase = os::GetTickCount();
    ArmTmpCheck();
}

// Sets the timer for the first grid tick that can end the earliest mark, replacing one set before.
// With the check off or no marks it just leaves the timer stopped. Marks made while the check is
// off stay in the map, and Start picks them up by calling this.
void CBuddyEngine::ArmTmpCheck() {
    ctimer_kill(TimerSink(), kTimerTmpOnline);
    if (!m_bTmpCheckOn || m_tmpOnline.empty()) return;
    uint32_t earliest = UINT32_MAX;
    for (const auto& [uin, until] : m_tmpOnline) earliest = std::min(earliest, until);
    // Unsigned subtraction gives the right time passed even if the tick count wrapped in between.
    // With the base at 5000 and now at 28000, 23000 ms have passed, 3000 of them since the last
    // grid tick, so the base moves to 25000.
    const uint32_t now = os::GetTickCount();
    // The base moved up to the last grid tick, so that the ticks' count never wraps.
    const uint32_t since = (now - m_uTmpCheckBase) % kTmpOnlineCheckMs;
    m_uTmpCheckBase = now - since;
    // A tick ends the mark once the calendar time it reads (whole seconds,
    // as Now) has reached the mark's end: the first tick after now at least
    // that far on.
    const int64_t untilMs = int64_t(earliest) * 1000 - os::GetTimeMs();
    // Time left to the next grid tick: 3000 ms past the last one leaves 7000. The sums are 64-bit
    // because the end time in milliseconds does not fit in 32 bits.
    int64_t delay = int64_t(kTmpOnlineCheckMs) - since;
    // Adds whole grid steps, rounded up, until the tick is no earlier than the mark's end. With
    // 7000 ms to the next tick and 12000 to the end, the missing 5000 round up to one step, giving
    // 17000. An end already past leaves the delay at the next tick.
    if (untilMs > delay) delay += (untilMs - delay + kTmpOnlineCheckMs - 1) / kTmpOnlineCheckMs * kTmpOnlineCheckMs;
    ctimer_set(uint32_t(delay), TimerSink(), kTimerTmpOnline, true);
}

void CBuddyEngine::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId == kTimerStatus) {
        IMLog(3, kModule, "OnTimer_UpdateStatus, to update buddy status");
        UpdateStatus();
    } else if (dwTimerId == kTimerTmpOnline) {
        // The grid goes on from this tick, as the repeating check's did.
        m_uTmpCheckBase = os::GetTickCount();
        // This arms the timer again from the base just moved, so the base has to be set first.
        CheckTmpOnline();
    }
}

// ---- replies ----

int CBuddyEngine::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    // A result of 0 means the reply could not be used: a null pointer, a type that does not fit
    // the command, or a list request without its gathered set. A reply in which the server refuses
    // still counts as handled and gives 1.
    if (!pRs || !pRq) return 0;
    switch (pRq->wCmd) {
        case CMD_BUDDY_UPDATETEAM:
            if (auto* rs = dynamic_cast<tag_pt_update_team_rs*>(pRs)) return OnReply_UpdateTeam(rs);
            return 0;
        case CMD_BUDDY_QUERYSTATUS: {
            // The request is needed as well as the reply, since it holds the pages gathered so far
            // and the uin the page was to start from.
            auto* rs = dynamic_cast<tag_pt_user_querystatus_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_user_querystatus_rq*>(pRq);
            return rs && rq ? OnReply_UpdateStatus(rs, rq) : 0;
        }
        case CMD_BUDDY_DETAILINFO: {
            auto* rs = dynamic_cast<tag_pt_userdetailinfo_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_userdetailinfo_rq*>(pRq);
            return rs && rq ? OnReply_UpdateDetailInfo(rs, rq) : 0;
        }
        case CMD_BUDDY_VASFLAG: {
            auto* rs = dynamic_cast<tag_pt_buddyvasflag_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_buddyvasflag_rq*>(pRq);
            return rs && rq ? OnReply_UpdateVasFlag(rs, rq) : 0;
        }
        case CMD_BUDDY_LONGNICKNAME: {
            auto* rs = dynamic_cast<tag_pt_update_longnickname_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_update_longnickname_rq*>(pRq);
            return rs && rq ? OnReply_UpdateLongNickname(rs, rq) : 0;
        }
        case CMD_BUDDY_HEADINFO: {
            // Two sub-commands share this command but have request and reply types of their own,
            // so the request is first cast to their common base to read which one it is.
            auto* rq = dynamic_cast<tag_pt_userdefinehead_rq*>(pRq);
            if (!rq) return 0;
            if (rq->wSubCmd == HEADINFO_SUB_TIMESTAMP) {
                auto* rs = dynamic_cast<tag_pt_userdefinehead_timestamp_rs*>(pRs);
                auto* trq = dynamic_cast<tag_pt_userdefinehead_timestamp_rq*>(pRq);
                return rs && trq ? OnReply_UpdateHeadInfoTimestamp(rs, trq) : 0;
            }
            if (rq->wSubCmd == HEADINFO_SUB_URL) {
                auto* rs = dynamic_cast<tag_pt_userdefinehead_info_rs*>(pRs);
                auto* irq = dynamic_cast<tag_pt_userdefinehead_info_rq*>(pRq);
                return rs && irq ? OnReply_UpdateHeadInfoUrl(rs, irq) : 0;
            }
            return 1;
        }
        case CMD_BUDDY_BASEINFO: {
            auto* rs = dynamic_cast<tag_pt_user_simpleinfo_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_user_simpleinfo_rq*>(pRq);
            return rs && rq ? OnReply_UpdateBaseInfo(rs, rq) : 0;
        }
        // Both lists use the same message types; only the request's command tells them apart.
        case CMD_BUDDY_BLACKLIST:
        case CMD_BUDDY_REVERSELIST: {
            auto* rs = dynamic_cast<tag_pt_updateblacklist_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_updateblacklist_rq*>(pRq);
            if (!rs || !rq) return 0;
            return pRq->wCmd == CMD_BUDDY_BLACKLIST ? OnReply_UpdateBlackList(rs, rq)
                                                    : OnReply_UpdateReverseBuddyList(rs, rq);
        }
        default:
            IMLog(1, kModule, "OnReply unkown the cmd[%d] ?????", int(pRq->wCmd));
            return 1;
    }
}

// A timeout is logged and nothing is sent again here. A paged walk ends with it: gathered status
// pages are not applied, and the list sequences keep their old values, so a later update starts
// over.
int CBuddyEngine::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (!pRq) return 0;
    const char* text = nullptr;
    switch (pRq->wCmd) {
        case CMD_BUDDY_UPDATETEAM: text = "OnTimeOut UpdateTeam timeout!"; break;
        case CMD_BUDDY_QUERYSTATUS: text = "OnTimeOut UpdateStatus timeout!"; break;
        case CMD_BUDDY_DETAILINFO: text = "OnTimeOut Buddy Detail Info timeout!"; break;
        case CMD_BUDDY_VASFLAG: text = "OnTimeOut get vasflag timeout!"; break;
        case CMD_BUDDY_LONGNICKNAME: text = "OnTimeOut UpdateLongNickname timeout!"; break;
        case CMD_BUDDY_HEADINFO: text = "OnTimeOut get user head info timeout!"; break;
        case CMD_BUDDY_BASEINFO: text = "OnTimeOut UpdateBaseInfo timeout!"; break;
        case CMD_BUDDY_BLACKLIST: text = "OnTimeOut update backlist timeout!"; break;
        case CMD_BUDDY_REVERSELIST: text = "OnTimeOut update revese buddylist timeout!"; break;
        default:
            IMLog(1, kModule, "OnReply unkown the cmd[%d] ?????", int(pRq->wCmd));
            return 1;
    }
    IMLog(1, kModule, "%s", text);
    return 1;
}

// ---- teams ----

bool CBuddyEngine::UpdateTeam() {
    // True here means that an update is already on its way, not that this call sent one.
    if (Sender()->IsSending(CMD_BUDDY_UPDATETEAM)) {
        IMLog(4, kModule, "To UpdateTeam is updating...,not call again");
        return true;
    }
    tag_pt_update_team_rq* rq = tag_pt_update_team_rq::CreateInstance();
    // The sequence of the team list now held lets the server answer "no change" (result 1) in
    // place of the whole list.
    rq->dwSeq = m_pUsers->ListValues().dwBTSEQ;
    IMLog(2, kModule, "To UpdateTeam dwSeq[%u]....", unsigned(rq->dwSeq));
    bool ok = Send(rq, &m_teamCodec);
    if (!ok) IMLog(1, kModule, "UpdateTeam SendData Fail");
    // Gives up the reference from CreateInstance, whether or not the send worked.
    rq->UnlockRelease();
    return ok;
}

int CBuddyEngine::OnReply_UpdateTeam(tag_pt_update_team_rs* pRs) {
    if (pRs->cResult == 1) {
        IMLog(3, kModule, "OnReply_UpdateTeam no change cResult[%d]", int(pRs->cResult));
        return 1;
    }
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "OnReply_UpdateTeam fail cResult[%d]", int(pRs->cResult));
        return 1;
    }
    // By order byte; a later team with the same order replaces the earlier.
    std::map<uint8_t, const tag_team_entry*> byOrder;
    // The map holds pointers into the reply's own entries, so it must not outlive this handler.
    // Its ascending keys give the display order: order bytes 2, 0, 1 come out as 0, 1, 2.
    for (const tag_team_entry* e : pRs->arTeams) byOrder[e->cSeq] = e;
    std::vector<tag_user_team_info*> teams;
    for (const auto& [seq, e] : byOrder) {
        tag_user_team_info* team = tag_user_team_info::CreateInstance();
        team->dwTeamId = e->cNo;
        team->strName = e->strName;
        str_utf8 name(e->strName);
        IMLog(3, kModule, "OnReply_UpdateTeam cSeq[%d] cNo[%d] Name[%s]", int(seq), int(e->cNo), name.c_str());
        teams.push_back(team);
    }
    m_pUsers->SetTeamList(teams);
    // The teams are released only after SetTeamList has had them, since until then this handler's
    // references keep them alive.
    for (tag_user_team_info* team : teams) team->UnlockRelease();
    // Stored only once the list is in place. After a failed reply the old sequence stays, so the
    // next UpdateTeam asks again from there.
    m_pUsers->ListValues().dwBTSEQ = pRs->dwSeq;
    if (IIMNotify* n = GetIMNotify()) n->OnBuddyTeamChange();
    return 1;
}

// ---- status list ----

bool CBuddyEngine::UpdateStatus() {
    if (Sender()->IsSending(CMD_BUDDY_QUERYSTATUS)) {
        IMLog(4, kModule, "To UpdateStatus is updating...,not call again");
        return true;
    }
    // One request object serves the whole pass: OnReply_UpdateStatus collects the pages in it,
    // moves its start uin on and sends it again.
    tag_pt_user_querystatus_rq* rq = tag_pt_user_querystatus_rq::CreateInstance();
    bool ok = Send(rq, &m_queryStatusCodec);
    IMLog(2, kModule, "To UpdateStatus...,bRet[%d]", ok ? 1 : 0);
    rq->UnlockRelease();
    return ok;
}

int CBuddyEngine::OnReply_UpdateStatus(tag_pt_user_querystatus_rs* pRs, tag_pt_user_querystatus_rq* pRq) {
    // The page is collected before anything is judged, so the last page is included when the pass
    // is applied and the page limit counts this one too.
    pRq->AppendPage(pRs);
    if (pRs->cEndFlag == 0) {
        // With no entries there is no uin to go on from. The pass is dropped without being
        // applied, because ApplyStatusPages takes buddies that no page names as offline, and an
        // unfinished pass would turn many offline wrongly.
        if (pRs->arStatus.empty()) {
            IMLog(1, kModule, "OnUpdateStatus server error cResult=1,buf wUinNum=0");
            return 1;
        }
        uint32_t largest = 0;
        // The maximum is searched for, so the entries need not come sorted.
        for (const tag_user_status* e : pRs->arStatus) largest = std::max(largest, e->dwUin);
        // Bounds the walk however many pages the server announces; a pass that hits the limit is
        // dropped unapplied.
        if (pRq->GetPages().size() >= kMaxPages) {
            IMLog(1, kModule, "OnReply_UpdateStatus stop after [%u] pages", unsigned(pRq->GetPages().size()));
            return 1;
        }
        // For the highest 32-bit uin, adding one would wrap to 0 and start the walk over from the
        // beginning.
        if (largest != 0xFFFFFFFFu) {
            // The next page must start past this one; a page that brings no
            // new uin would have the walk ask for it again and again.
            if (largest < pRq->dwStartUin) {
                IMLog(1, kModule, "OnReply_UpdateStatus page brings no new uin (largest [%u] < start [%u]), stop",
                      unsigned(largest), unsigned(pRq->dwStartUin));
                return 1;
            }
            // A page with uins 5, 9 and 7 makes the next one start at 10. If that next page brings
            // nothing above 9, the check above ends the walk.
            pRq->dwStartUin = largest + 1;
            IMLog(3, kModule, "continue to update status StartUin[%u]", unsigned(pRq->dwStartUin));
            if (!Send(pRq, &m_queryStatusCodec)) IMLog(1, kModule, "continue to update status,SendData fail");
            return 1;
        }
        // The last uin there is: nothing can follow this page.
        IMLog(2, kModule, "OnReply_UpdateStatus reached the last uin, the pass ends here");
    }
    // Reached when the server flags the end or the last possible uin has been seen, so the pages
    // now cover the whole list.
    ApplyStatusPages(pRq);
    return 1;
}

// Copies just the two status bits and returns whether either changed. Stored 0x00000081 with
// incoming 0x40000002 becomes 0x40000001: bit 30 is set, bit 7 cleared, bit 0 kept, and the
// incoming bit 1 ignored. The callers hold the store's lock.
bool CBuddyEngine::StoreFlagBits(tag_user_info* pUser, uint32_t dwFlags) {
    if (((pUser->dwFLAG ^ dwFlags) & kStatusFlagBits) == 0) return false;
    pUser->dwFLAG = (pUser->dwFLAG & ~kStatusFlagBits) | (dwFlags & kStatusFlagBits);
    return true;
}

// Turns a finished pass into store changes and notices. It must see all pages at once, since being
// absent from them is what makes a buddy offline.
void CBuddyEngine::ApplyStatusPages(tag_pt_user_querystatus_rq* pRq) {
    const uint64_t self = GetSelfUin();
    std::vector<uint64_t> buddyList;
    m_pUsers->GetBuddyList(buddyList);
    // Starts as the whole buddy list and loses each uin the pages name; what is left at the end
    // was not reported. The own uin is taken out because SetSelfStatus governs that status.
    std::set<uint64_t> notReported(buddyList.begin(), buddyList.end());
    notReported.erase(self);

    std::vector<std::pair<const tag_user_status*, tag_user_info*>> entries;
    entries.reserve(pRq->EntryCount());
    for (const tag_pt_user_querystatus_rs* page : pRq->GetPages())
        for (const tag_user_status* e : page->arStatus) {
            if (e->dwUin == self) continue;
            // Records are found or created before the lock is taken, so the first loop under it
            // has only fields to write. A uin without a record gets one here.
            entries.emplace_back(e, m_pUsers->GetOrCreateUserInfo(e->dwUin));
        }

    std::vector<uint64_t> changed, cameOnline, infoChanged;
    std::set<uint64_t> changedSeen, onlineSeen, infoSeen;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (auto& [e, user] : entries) {
            notReported.erase(e->dwUin);
            user->dwIP = e->dwIP;
            user->dwStatusWord = e->dwValue16;
            user->sClientVer = int16_t(e->wClientVer);
            // An entry with this pair of values is announced even when its status equals the
            // stored one.
            if (user->nStatus != e->wStatus || (e->cValue20 == 0 && e->cValue21 == 2)) {
                AddOnce(changed, changedSeen, e->dwUin);
                // Tests the old status, so it has to come before the assignment that follows.
                if (user->nStatus == kUserStatusOffline) AddOnce(cameOnline, onlineSeen, e->dwUin);
                user->nStatus = e->wStatus;
            }
            // A status reported by the server replaces the temporary mark. The timer may stay set;
            // its tick then finds nothing to end and CheckTmpOnline arms it for the marks that
            // remain.
            if (e->wStatus != kUserStatusOffline) m_tmpOnline.erase(e->dwUin);
            if (StoreFlagBits(user, e->dwFlags)) AddOnce(infoChanged, infoSeen, e->dwUin);
        }
        // Buddies no page named are offline, unless marked online for a while.
        for (uint64_t uin : notReported) {
            tag_user_info* user = m_pUsers->FindUserInfo(uin);
            if (!user) {
                IMLog(1, kModule, "OnReply_UpdateStatus,to change to offline not find uin info [%llu]",
                      (unsigned long long)uin);
                continue;
            }
            if (user->nStatus == kUserStatusOffline) continue;
            // The mark outweighs the server's silence; CheckTmpOnline turns the user offline when
            // it ends.
            if (m_tmpOnline.count(uin)) {
                IMLog(3, kModule, "OnReply_UpdateStatus,tmp online,not chang it [%llu]", (unsigned long long)uin);
                continue;
            }
            user->nStatus = kUserStatusOffline;
            AddOnce(changed, changedSeen, uin);
        }
    }
    // The lock scope has closed, so it is not held across calls into the sender or the listeners.
    if (!cameOnline.empty()) UpdateHeadInfoTimestamp(cameOnline);
    IIMNotify* n = GetIMNotify();
    if (n && !changed.empty()) {
        IMLog(3, kModule, "to notify UI OnStatusChange");
        n->OnStatusChange(changed);
    }
    if (n && !infoChanged.empty()) {
        IMLog(3, kModule, "to notify UI OnUserInfoChange");
        n->OnUserInfoChange(infoChanged, 1);
    }
}

// ---- status push ----

void CBuddyEngine::OnServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                                   IZRCmdCodec** ppCodec) {
    // Cleared first, so that on every path the caller finds no answer to send back.
    if (ppReply) *ppReply = nullptr;
    if (ppCodec) *ppCodec = nullptr;
    if (wCmd != CMD_BUDDY_STATUSPUSH || !pPush) return;
    OnServerPush_StatusUpdate(pPush);
}

void CBuddyEngine::OnServerPush_StatusUpdate(const tag_pt_cs_svrpush* pPush) {
    IMLog(3, kModule, "OnServerPush Buddy Status Update BodyLen[%u]", unsigned(pPush->bufBody.dwLen));
    if (pPush->bufBody.IsEmpty()) return;
    tag_pt_obj* out = nullptr;
    bool ok = m_statusPushCodec.Decode(pPush->bufBody.pData, pPush->bufBody.dwLen, &out, nullptr);
    // The cast also copes with a decoder that gave no object, since casting null yields null. An
    // object of another type is released before leaving.
    auto* rs = dynamic_cast<tag_pt_buddystatusupdate_rs*>(out);
    if (!ok || !rs) {
        IMLog(1, kModule, "OnServerPush Buddy Status Update DecodeBuffer Fail");
        if (out) out->UnlockRelease();
        return;
    }
    // Copied out because the uin is still used after the decoded message is released.
    const uint64_t uin = rs->dwUin;
    IMLog(3, kModule, "Buddy Uin[%u] Status Change,new wStatus[%d]", unsigned(rs->dwUin), int(rs->wStatus));
    // Stays null for the own uin, a uin in neither list, or one without a record; the push is then
    // dropped. Unlike the paged pass, a push creates no record.
    tag_user_info* user = nullptr;
    if (uin != GetSelfUin()) {
        // The server tells a session of its own buddies' and strangers' statuses only.
        if (!m_pUsers->IsBuddy(uin) && !m_pUsers->IsStranger(uin))
            IMLog(1, kModule, "OnServerPush Buddy Status Update for [%llu], not in a list of ours: dropped",
                  (unsigned long long)uin);
        else
            user = m_pUsers->FindUserInfo(uin);
    }
    if (!user) {
        out->UnlockRelease();
        return;
    }
    bool cameOnline = false, flagsChanged = false;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        // Compares the old status with the new one, so it must come before the status is stored.
        cameOnline = user->nStatus == kUserStatusOffline && rs->wStatus != kUserStatusOffline;
        user->dwIP = rs->dwIP;
        user->nStatus = rs->wStatus;
        user->sClientVer = int16_t(rs->wClientVer);
        flagsChanged = StoreFlagBits(user, rs->dwFlags);
    }
    out->UnlockRelease();
    const std::vector<uint64_t> list{uin};
    if (cameOnline) UpdateHeadInfoTimestamp(list);
    if (IIMNotify* n = GetIMNotify()) {
        IMLog(3, kModule, "Buddy Status Change,to Notify UI");
        // Sent for every push applied, even when the status equals the old one; the paged pass
        // compares first.
        n->OnStatusChange(list);
        if (flagsChanged) n->OnUserInfoChange(list, 1);
    }
}

// ---- temporary online ----

void CBuddyEngine::SetTmpOnline(uint64_t uUin) {
    // Shows a user as online for a limited time. A uin without a record needs a temporary session
    // and gets a record; a known offline user is switched online without one; a user already
    // online gets a new end time if there is a session, with no notice because the status stays
    // the same.
    if (uUin == 0 || uUin == GetSelfUin()) return;
    const bool hasSession = GetTempSessionHooks()->HasSession(uint32_t(uUin));
    const uint32_t until = Now() + kTmpOnlineSeconds;
    bool isNew = false;
    tag_user_info* user = m_pUsers->FindUserInfo(uUin);
    if (!user) {
        if (!hasSession) return;
        user = m_pUsers->GetOrCreateUserInfo(uUin);
        {
            CRWLockGuard w(m_pUsers->GetLock(), false);
            user->nStatus = kUserStatusOnline;
        }
        m_tmpOnline[uUin] = until;
        // The new mark may be the earliest to end, or the first one, so the timer has to be worked
        // out again.
        ArmTmpCheck();
        IMLog(3, kModule, "SetTmpOnline set success uUin[%llu], add userinfo", (unsigned long long)uUin);
        isNew = true;
    } else if (user->nStatus != kUserStatusOffline) {
        if (hasSession) {
            m_tmpOnline[uUin] = until;
            ArmTmpCheck();
            IMLog(3, kModule, "SetTmpOnline set success uUin[%llu], reset keep time[%u]", (unsigned long long)uUin,
                  unsigned(until));
        }
        return;
    } else {
        {
            CRWLockGuard w(m_pUsers->GetLock(), false);
            user->nStatus = kUserStatusOnline;
        }
        m_tmpOnline[uUin] = until;
        ArmTmpCheck();
        IMLog(3, kModule, "SetTmpOnline set success uUin[%llu]", (unsigned long long)uUin);
    }
    const std::vector<uint64_t> list{uUin};
    if (IIMNotify* n = GetIMNotify()) {
        IMLog(3, kModule, "SetTmpOnline to notify UI OnStatusChange");
        n->OnStatusChange(list);
    }
    UpdateHeadInfoTimestamp(list);
    // Details are fetched just for a record made by this call; a known user needs only the
    // picture's timestamp checked.
    if (isNew) UpdateNewUser(uUin, "Add tmpsession userinfo");
}

// Ends the marks whose time has come; an end equal to the current second counts as reached, which
// is what ArmTmpCheck reckons with when it picks the tick.
void CBuddyEngine::CheckTmpOnline() {
    const uint32_t now = Now();
    std::vector<uint64_t> offline;
    for (auto it = m_tmpOnline.begin(); it != m_tmpOnline.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        tag_user_info* user = m_pUsers->FindUserInfo(it->first);
        // If the record is gone or already offline, the mark is dropped without a notice.
        if (user && user->nStatus != kUserStatusOffline) {
            {
                CRWLockGuard w(m_pUsers->GetLock(), false);
                user->nStatus = kUserStatusOffline;
            }
            IMLog(3, kModule, "OnTimer Change Tmp Online to offline,[%llu]", (unsigned long long)it->first);
            offline.push_back(it->first);
        }
        // Erasing returns the next element, so the loop header does not advance the iterator
        // itself.
        it = m_tmpOnline.erase(it);
    }
    // Comes before the early return: later marks still need a tick even when this one turned
    // nobody offline.
    ArmTmpCheck();
    if (offline.empty()) return;
    if (IIMNotify* n = GetIMNotify()) {
        IMLog(3, kModule, "OnTimer Change Tmp Online to offline,notify UI OnStatusChange");
        n->OnStatusChange(offline);
    }
}

// ---- own status ----

void CBuddyEngine::SetSelfStatus(uint16_t wStatus) {
    const uint64_t self = GetSelfUin();
    // Without an own uin there is no record, the old status counts as offline, and the call does
    // no more than send the notice.
    tag_user_info* own = self ? m_pUsers->GetOrCreateUserInfo(self) : nullptr;
    const int32_t old = own ? own->nStatus : kUserStatusOffline;
    if (old != kUserStatusOffline && wStatus == kUserStatusOffline) {
        IMLog(2, kModule,
              "Online->Offline,Set All User to Offline,Clear TmpStatusList,Stop Timer(Status&TmpStatus Check)");
        // Collects every uin; keeps every record.
        std::vector<uint64_t> uins;
        m_pUsers->EraseUsersIf([&uins](uint64_t uin) {
            uins.push_back(uin);
            return true;
        });
        {
            CRWLockGuard w(m_pUsers->GetLock(), false);
            // The own record was found or created above, so it is among the collected uins and
            // goes offline in this loop as well.
            for (uint64_t uin : uins)
                if (tag_user_info* user = m_pUsers->FindUserInfo(uin)) user->nStatus = kUserStatusOffline;
        }
        m_tmpOnline.clear();
        // While this is false ArmTmpCheck leaves the timer stopped. Coming online again does not
        // restart either timer here; Start has to be called.
        m_bTmpCheckOn = false;
        ctimer_kill(TimerSink(), 0);
    } else if (own) {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        own->nStatus = wStatus;
    }
    if (IIMNotify* n = GetIMNotify()) {
        IMLog(3, kModule, "SetSelfStatus , to Notify UI Status Change");
        // Names the own uin alone, even when the other users have just gone offline with it, and
        // is sent even if the status did not change.
        n->OnStatusChange(std::vector<uint64_t>{self});
    }
}

// ---- buddy list ----

bool CBuddyEngine::ResetUinList(const std::vector<tag_buddy_entry>& buddies, bool& bChanged) {
    // Makes the store's buddy list equal to the given one. The result is always true; whether
    // anything differed is told through bChanged.
    std::vector<uint64_t> oldList;
    m_pUsers->GetBuddyList(oldList);
    std::set<uint64_t> formerBuddies(oldList.begin(), oldList.end());
    std::set<uint64_t> newSet;
    for (const tag_buddy_entry& e : buddies) newSet.insert(e.uUin);
    // Catches a differing count only. From {1, 2} to {1, 3} the sizes match, but 2 is left in
    // formerBuddies after the loop and sets the flag further down.
    bChanged = newSet.size() != formerBuddies.size();

    std::vector<tag_user_info*> users;
    users.reserve(buddies.size());
    // Kept in step with the given list, one record per entry, so that the locked loop can pair
    // them by index.
    for (const tag_buddy_entry& e : buddies) users.push_back(m_pUsers->GetOrCreateUserInfo(e.uUin));
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (size_t i = 0; i < buddies.size(); ++i) {
            const tag_buddy_entry& e = buddies[i];
            formerBuddies.erase(e.uUin);
            if (users[i]->cUT != e.cUT || users[i]->cCF != e.cCF) bChanged = true;
            users[i]->cUT = e.cUT;
            users[i]->cCF = e.cCF;
        }
    }
    // An empty new list counts as a change even if the old one was empty too, so the UI is told in
    // that case as well.
    if (!formerBuddies.empty() || newSet.empty()) bChanged = true;
    m_pUsers->SetList(kUserListBuddy, newSet);
    // A uin that is now a buddy must not remain a stranger or blocked; AddBuddy keeps the same
    // rule.
    for (uint64_t uin : newSet) {
        m_pUsers->RemoveFromList(kUserListStranger, uin);
        m_pUsers->RemoveFromList(kUserListBlack, uin);
    }
    if (newSet.empty()) IMLog(3, kModule, "ResetUinList uUinSize = 0");
    IMLog(2, kModule, "ResetUinList bChange[%d]", bChanged ? 1 : 0);
    if (bChanged) {
        if (IIMNotify* n = GetIMNotify()) {
            IMLog(3, kModule, "ResetUinList to notify UI OnBuddyListChange");
            n->OnBuddyListChange();
        }
    }
    return true;
}

// ---- adding users ----

void CBuddyEngine::UpdateNewUser(uint64_t uUin, const char* pszWho) {
    // Asks for the three parts of a profile that a new record lacks. The name passed in serves the
    // log lines only, and failed sends are not passed on to the caller.
    IMLog(3, kModule, "%s,to UpdateDetailInfo [%llu]", pszWho, (unsigned long long)uUin);
    UpdateDetailInfo(uUin);
    IMLog(3, kModule, "%s,to UpdateOneLongNickname [%llu]", pszWho, (unsigned long long)uUin);
    UpdateOneLongNickname(uUin);
    IMLog(3, kModule, "%s,to UpdateOneHeadInfo [%llu]", pszWho, (unsigned long long)uUin);
    UpdateOneHeadInfo(uUin);
}

bool CBuddyEngine::AddBuddy(uint64_t uUin, uint8_t cTeam, const tag_st_stru16& remark) {
    IMLog(2, kModule, "To AddBuddy [%llu]....", (unsigned long long)uUin);
    if (uUin == 0) return false;
    tag_user_info* user = m_pUsers->GetOrCreateUserInfo(uUin);
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        // An empty remark leaves the stored one as it is.
        if (!remark.IsEmpty()) user->strRN = remark;
        // A team of 255 means keep the current one. Otherwise the id goes into the bits above the
        // lowest two: team 3 is stored as 12. Ids up to 63 fit in the byte.
        if (cTeam != 255) user->cCF = uint8_t(cTeam * 4);
    }
    m_pUsers->RemoveFromList(kUserListStranger, uUin);
    m_pUsers->RemoveFromList(kUserListBlack, uUin);
    m_pUsers->AddToList(kUserListBuddy, uUin);
    ITempSessionHooks* temp = GetTempSessionHooks();
    // The session was needed only while the two were not buddies, so it ends here.
    if (temp->HasSession(uint32_t(uUin))) temp->DeleteSession(uint32_t(uUin));
    UpdateNewUser(uUin, "AddBuddy");
    IMLog(3, kModule, "Add [%u] to RecentComm List", unsigned(uUin));
    GetRecentContactsHooks()->AddRecentComm(uint32_t(uUin), 1, 0);
    return true;
}

bool CBuddyEngine::AddStranger(uint64_t uUin, uint32_t dwClientVer, uint16_t wFace, const tag_st_buf& tempSession) {
    if (uUin == 0) return false;
    m_pUsers->AddToList(kUserListStranger, uUin);
    tag_user_info* user = m_pUsers->GetOrCreateUserInfo(uUin);
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        // Only the low 16 bits of the client version are kept.
        user->sClientVer = int16_t(dwClientVer);
        user->sFI = int16_t(wFace);
        user->bufTempSession = tempSession;
    }
    UpdateNewUser(uUin, "AddStranger");
    return true;
}

bool CBuddyEngine::UpdateStrangerInfo(uint64_t uUin, uint32_t dwClientVer, uint16_t wFace,
                                      const tag_st_buf& tempSession) {
    // Unlike AddStranger, this creates no record, touches no list and requests nothing; an unknown
    // uin gives false.
    tag_user_info* user = m_pUsers->FindUserInfo(uUin);
    if (!user) return false;
    CRWLockGuard w(m_pUsers->GetLock(), false);
    user->sClientVer = int16_t(dwClientVer);
    user->sFI = int16_t(wFace);
    user->bufTempSession = tempSession;
    return true;
}

// ---- black list and reverse buddy list ----

bool CBuddyEngine::UpdateBlackList(uint8_t cPage) {
    // The 1 and 0 match the user value SendListPage puts on its requests, so a walk under way is
    // recognized by whichever page is out.
    if (Sender()->IsSending(CMD_BUDDY_BLACKLIST, 1, 0)) {
        IMLog(4, kModule, "To Update BlackList is updating...,not call again");
        return true;
    }
    // Passing no set starts a new walk with an empty one.
    return SendListPage(CMD_BUDDY_BLACKLIST, cPage, nullptr);
}

bool CBuddyEngine::UpdateReverseBuddyList(uint8_t cPage) {
    if (Sender()->IsSending(CMD_BUDDY_REVERSELIST, 1, 0)) {
        IMLog(4, kModule, "To Update ReverseBuddyList is updating...,not call again");
        return true;
    }
    return SendListPage(CMD_BUDDY_REVERSELIST, cPage, nullptr);
}

// Sends one page request for either list. A null set begins a walk; a reply handler passes on the
// set it has been filling.
bool CBuddyEngine::SendListPage(uint16_t wCmd, uint8_t cPage, tag_st_setuin* pSoFar) {
    const bool black = wCmd == CMD_BUDDY_BLACKLIST;
    tag_pt_updateblacklist_rq* rq = tag_pt_updateblacklist_rq::CreateInstance();
    rq->wCmd = wCmd;
    // This is the sequence of the last completed walk; it does not change while pages are still
    // coming in.
    rq->dwSeq = black ? m_dwBlackListSeq : m_dwReverseListSeq;
    rq->cPage = cPage;
    rq->wPadLen = black ? 12 : 8;
    rq->m_u64UserValue = UserValue(1, 0);
    // The uins of the walk so far travel with its requests.
    if (pSoFar) pSoFar->AddRefRdLock();
    // The request takes over one reference to the set. A new set brings its own, while a set
    // carried over needs the extra one taken above, because the request before it still holds its
    // reference.
    rq->SetAttach(pSoFar ? pSoFar : tag_st_setuin::CreateInstance());
    IMLog(4, kModule, black ? "To Update BlackList.....cPage[%d]" : "To Update ReverseBuddyList.....cPage[%d]",
          int(cPage));
    bool ok = Send(rq, black ? static_cast<IZRCmdCodec*>(&m_blackListCodec) : &m_reverseListCodec);
    if (!ok)
        IMLog(1, kModule, black ? "Update BlackList SendData Fail cPage[%d]" : "Update ReverseBuddyList SendData Fail cPage[%d]",
              int(cPage));
    rq->UnlockRelease();
    return ok;
}

int CBuddyEngine::OnReply_UpdateBlackList(tag_pt_updateblacklist_rs* pRs, tag_pt_updateblacklist_rq* pRq) {
    // Any result but 0 ends the walk here, with the stored list and its sequence unchanged.
    if (pRs->cResult == 1) return 1;
    if (pRs->cResult != 0) {
        str_utf8 text(pRs->strErrorMsg);
        IMLog(4, kModule, "Update Blacklist RecvReply, ErrorMsg = [%s]", text.c_str());
        return 1;
    }
    auto* soFar = dynamic_cast<tag_st_setuin*>(pRq->m_pAttach);
    if (!soFar) return 0;
    // A uin named on two pages is kept once.
    soFar->setUin.insert(pRs->vecUins.begin(), pRs->vecUins.end());
    // Paging follows the request's own page number, so a server that repeats
    // a page index cannot keep the walk going.
    if (pRs->cPageIndex < pRs->cPageCount && pRq->cPage < pRs->cPageCount) {
        // With a page count of 3, the replies to pages 1 and 2 ask for 2 and 3, and the reply to
        // page 3 completes the walk. If this send fails, the walk ends without storing anything.
        SendListPage(CMD_BUDDY_BLACKLIST, uint8_t(pRq->cPage + 1), soFar);
        return 1;
    }
    // The walk is complete: the list is what it named, its sequence now holds.
    m_dwBlackListSeq = pRs->dwSeq;
    // Read before SetList replaces it, so that the two can be compared.
    std::vector<uint64_t> old;
    m_pUsers->GetBlackList(old);
    const bool removedOrAdded = std::set<uint64_t>(old.begin(), old.end()) != soFar->setUin;
    m_pUsers->SetList(kUserListBlack, soFar->setUin);
    // The UI is told when the server flags a change on the last page or when the membership really
    // differs.
    if (pRs->cChangeFlag || removedOrAdded) {
        if (IIMNotify* n = GetIMNotify()) n->OnBlackerListChange();
    }
    return 1;
}

int CBuddyEngine::OnReply_UpdateReverseBuddyList(tag_pt_updateblacklist_rs* pRs, tag_pt_updateblacklist_rq* pRq) {
    if (pRs->cResult == 1) return 1;
    if (pRs->cResult != 0) {
        str_utf8 text(pRs->strErrorMsg);
        IMLog(4, kModule, "Update ReverseBuddyList RecvReply, ErrorMsg = [%s]", text.c_str());
        return 1;
    }
    auto* soFar = dynamic_cast<tag_st_setuin*>(pRq->m_pAttach);
    if (!soFar) return 0;
    IIMNotify* n = GetIMNotify();
    // Unlike the black list, these uins become strangers page by page, with a notice for each,
    // while the set gathers them for the comparison at the end.
    for (uint32_t uin : pRs->vecUins) {
        soFar->setUin.insert(uin);
        m_pUsers->AddToList(kUserListStranger, uin);
        if (n) n->OnStrangerListChange(uin, 0);
    }
    if (pRs->cPageIndex < pRs->cPageCount && pRq->cPage < pRs->cPageCount) {
        SendListPage(CMD_BUDDY_REVERSELIST, uint8_t(pRq->cPage + 1), soFar);
        return 1;
    }
    m_dwReverseListSeq = pRs->dwSeq;
    // Strangers an earlier walk brought that the server no longer lists go.
    for (uint64_t uin : m_reverseUins) {
        // Say the last walk had {5, 8} and this one {8, 9}: 5 is removed and announced, 8 stays.
        // Strangers that no walk brought are not in m_reverseUins and so are not touched, and a
        // uin that has already left the list gives no notice.
        if (soFar->setUin.count(uin) || !m_pUsers->RemoveFromList(kUserListStranger, uin)) continue;
        if (n) n->OnStrangerListChange(0, uin);
    }
    // Remembered only after a complete walk, as the basis for the next comparison.
    m_reverseUins = soFar->setUin;
    return 1;
}
