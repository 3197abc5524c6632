/*
 * Sets and fetches the remark names of users and groups and keeps them in the two stores. A set
 * changes the stored name only after the server accepts it. A full fetch is a walk over pages: one
 * request carries the set of uins not yet named, each reply shrinks that set, and the same request
 * goes out again for the next page. The stores are changed under both write locks, and the shell
 * is told after these are released. The time in dwLUT_BRK decides when another walk is due.
 */
#include "engine/contacts/remark.h"

#include <vector>

#include "engine/base/log.h"
#include "engine/base/rwlock.h"
#include "engine/base/utils.h"
#include "engine/contacts/contactsiface.h"
#include "engine/core/imnotify.h"
#include "engine/storage/infocenter.h"

namespace {

constexpr const char* kModule = "Remark";

// Packs the two values that IsSending is later asked for, sub-command low and uin high: Key(2, 5)
// gives 0x500000002. A request stored under another key would not be recognised as pending.
uint64_t Key(uint32_t low, uint32_t high) { return uint64_t(high) << 32 | low; }

// The write locks of both stores, the user store's first.
class CStoresWriteLock {
public:
    CStoresWriteLock(CInfoUser* users, CInfoGroup* groups)
        : m_user(users->GetLock(), false), m_group(groups->GetGroupLock(), false) {}

private:
    // Members are built in the order declared and destroyed in reverse, so the order of these two
    // lines sets the lock order, not the initialiser list.
    CRWLockGuard m_user;
    CRWLockGuard m_group;
};

}  // namespace

CRemark* GetRemark() {
    static CRemark* remark = new CWeakFinal<CRemark>();
    return remark;
}

// The store pointers are fetched once and kept, so both stores must outlive this object.
CRemark::CRemark()
    : m_pUsers(GetInfoCenter()->GetUserStore()), m_pGroups(GetInfoCenter()->GetGroupStore()) {}

// Pending requests name this object as their sink, so they are cancelled before it goes.
CRemark::~CRemark() { Sender()->CancelBySink(this); }

IZRCSSender* CRemark::Sender() { return m_pSender ? m_pSender : GetCSSender(); }

bool CRemark::Send(tag_pt_update_remark_rq* pRq) { return Sender()->SendData(pRq, &m_codec, this); }

// Returns a pointer into the store's own record, so callers hold CStoresWriteLock for as long as
// they use it. Users are searched before groups; null means neither store knows the uin.
tag_st_stru16* CRemark::GetRemarkName(uint64_t uUin) {
    if (tag_user_info* user = m_pUsers->FindUserInfo(uUin)) return &user->strRN;
    if (tag_group_info* group = m_pGroups->FindGroupInfo(uUin)) return &group->strRNAM;
    return nullptr;
}

// ---- set one ----

bool CRemark::SetRemark(uint64_t uUin, const tag_st_stru16& remark) {
    // Only a pending set for the same uin blocks this one; sets for different uins may run side by
    // side.
    if (Sender()->IsSending(CMD_BUDDY_REMARK, REMARK_SUB_SET, uint32_t(uUin))) {
        IMLog(1, kModule, "To SetRemark Uin[%llu] is updating...,not call again", (unsigned long long)uUin);
        return false;
    }
    tag_pt_update_remark_rq* rq = tag_pt_update_remark_rq::CreateInstance();
    rq->cSubCmd = REMARK_SUB_SET;
    rq->dwUin = uint32_t(uUin);
    // The new remark waits in the request, and OnReply_SetRemark copies it to the store from
    // there.
    rq->strRemark = remark;
    rq->m_u64UserValue = Key(REMARK_SUB_SET, uint32_t(uUin));
    bool ok = Send(rq);
    if (!ok) {
        IMLog(1, kModule, "SetRemark SendData Fail");
    } else if (remark.IsEmpty()) {
        IMLog(2, kModule, "To SetRemark Uin[%u] Realname[null]....", unsigned(uUin));
    } else {
        str_utf8 text(remark);
        IMLog(2, kModule, "To SetRemark Uin[%u] Realname[%s]....", unsigned(uUin), text.c_str());
    }
    rq->UnlockRelease();
    return ok;
}

void CRemark::OnReply_SetRemark(tag_pt_update_remark_rs* pRs, tag_pt_update_remark_rq* pRq) {
    const bool success = pRs->cResult == 0;
    const uint64_t uin = pRq->dwUin;
    std::vector<uint64_t> changed;
    if (success) {
        // The block ends the locks before the shell is notified, so a listener is not called while
        // the stores are locked.
        CStoresWriteLock w(m_pUsers, m_pGroups);
        if (tag_st_stru16* stored = GetRemarkName(uin)) *stored = pRq->strRemark;
        changed.push_back(uin);
    }
    IIMNotify* n = GetIMNotify();
    IMLog(2, kModule, "OnReply_SetRemark to Notify UI OnSetBuddyRemarkResult uUin[%llu] bSuccess[%d]",
          (unsigned long long)uin, success ? 1 : 0);
    if (n) n->OnSetUserRemarkResult(success ? 1 : 0, uin);
    if (!changed.empty()) {
        IMLog(2, kModule, "OnReply_SetRemark to Notify UI OnBuddyRemarkChange uUin[%llu]", (unsigned long long)uin);
        if (n) n->OnUserRemarkChange(changed);
    }
}

// ---- walks and single reads ----

bool CRemark::UpdateAllUserRemark(int nReason) {
    if (Sender()->IsSending(CMD_BUDDY_REMARK, REMARK_SUB_ALL, 0)) {
        IMLog(4, kModule, "To UpdateAllUserRemark is updating...,not call again");
        return true;
    }
    // A reference into the store: assigning to it below changes the stored time itself.
    uint32_t& lastTime = m_pUsers->ListValues().dwLUT_BRK;
    bool due = false;
    if (nReason == 2) {
        // Signed 64-bit arithmetic keeps a stored time ahead of the clock from looking very old:
        // now 100 and last 160 give -60, which is not due, where unsigned 32-bit would give
        // 4294967236.
        due = int64_t(GetCurTime()) - int64_t(lastTime) > int64_t(kRefreshAfter);
        if (due) IMLog(2, kModule, "UpdateAllUserRemark reach update time,to update");
    } else if (nReason == 3) {
        // A changed buddy list starts a walk only if the last one finished before this login.
        // Reasons other than 2 and 3 leave due false, so the call returns true without sending.
        if (lastTime < GetLoginServerTime()) {
            // Cleared before sending, so a walk that fails or times out does not leave the old
            // time behind as if the remarks were fresh.
            lastTime = 0;
            due = true;
            IMLog(2, kModule, "UpdateAllUserRemark buddy list change ,must to update");
        } else {
            IMLog(2, kModule, "UpdateAllUserRemark buddy list change ,but this login already update !!");
        }
    }
    if (!due) {
        IMLog(2, kModule, "UpdateAllUserRemark not to update, not reach time");
        return true;
    }
    tag_st_setuin* uins = tag_st_setuin::CreateInstance();
    std::vector<uint64_t> list;
    m_pUsers->GetBuddyList(list);
    uins->setUin.insert(list.begin(), list.end());
    m_pGroups->GetGroupList(list);
    uins->setUin.insert(list.begin(), list.end());
    tag_pt_update_remark_rq* rq = tag_pt_update_remark_rq::CreateInstance();
    rq->cSubCmd = REMARK_SUB_ALL;
    rq->cPage = 0;
    rq->m_u64UserValue = Key(REMARK_SUB_ALL, 0);
    // The set travels with the request and comes back through GetUinSet when the reply arrives; it
    // is the walk's list of uins still to be named.
    rq->SetAttach(uins);
    bool ok = Send(rq);
    if (ok)
        IMLog(2, kModule, "To UpdateAllUserRemark....");
    else
        IMLog(1, kModule, "UpdateAllUserRemark SendData Fail");
    rq->UnlockRelease();
    return ok;
}

bool CRemark::UpdateOneRemark(uint64_t uUin) {
    if (Sender()->IsSending(CMD_BUDDY_REMARK, REMARK_SUB_ONE, uint32_t(uUin))) {
        IMLog(1, kModule, "To UpdateOneRemark Uin[%llu] is updating...,not call again", (unsigned long long)uUin);
        return false;
    }
    tag_st_setuin* uins = tag_st_setuin::CreateInstance();
    uins->setUin.insert(uUin);
    tag_pt_update_remark_rq* rq = tag_pt_update_remark_rq::CreateInstance();
    rq->cSubCmd = REMARK_SUB_ONE;
    rq->dwUin = uint32_t(uUin);
    rq->dwValue2 = 0;
    rq->m_u64UserValue = Key(REMARK_SUB_ONE, uint32_t(uUin));
    rq->SetAttach(uins);
    bool ok = Send(rq);
    if (!ok) IMLog(1, kModule, "UpdateOneRemark SendData Fail");
    rq->UnlockRelease();
    return ok;
}

// Handles both walks and single reads. For example, a walk asks for uins 5, 6 and 7. Page 0 names
// 5 and 6, so 7 is left and the next page is requested. If that page carries the end flag without
// naming 7, the stored remark of 7 is cleared.
void CRemark::OnReply_UpdateRemark(tag_pt_update_remark_rs* pRs, tag_pt_update_remark_rq* pRq) {
    const bool walk = pRq->cSubCmd == REMARK_SUB_ALL;
    // Only a walk's last page ends with the flag; a single read never does.
    const bool endFlag = walk && pRs->cEndFlag != 0;
    tag_st_setuin* left = pRq->GetUinSet();
    // An empty page with the end flag must go on, because the uins still left have to be cleared.
    if (pRs->arRemarks.empty() && !endFlag) {
        // A single read that brought nothing says nothing about the other
        // remarks: only a walk marks them as read.
        if (walk) {
            m_pUsers->ListValues().dwLUT_BRK = uint32_t(GetCurTime());
            IMLog(1, kModule, "OnReply_UpdateRemark lstinfo size=0,but cEndFlag[%d] == 0,Complete! ",
                  int(pRs->cEndFlag));
        } else {
            IMLog(2, kModule, "OnReply_UpdateRemark cSubCmd[%d] cResult[%d], nothing read", int(pRs->cSubCmd),
                  int(pRs->cResult));
        }
        return;
    }
    std::vector<uint64_t> changed;
    // Taken before the erasing below, to tell later whether this page made progress.
    size_t before = left ? left->setUin.size() : 0;
    {
        CStoresWriteLock w(m_pUsers, m_pGroups);
        for (tag_remark_info* e : pRs->arRemarks) {
            // Erased even if the name is unchanged or the uin is in neither store: being named is
            // enough to count as answered.
            if (left) left->setUin.erase(e->dwUin);
            tag_st_stru16* stored = GetRemarkName(e->dwUin);
            // Unchanged names are skipped so that the shell hears only of real changes.
            if (!stored || CompareStStrU16(*stored, e->strName) == 0) continue;
            MoveStBuf(*stored, e->strName);
            changed.push_back(e->dwUin);
        }
        if (endFlag) {
            m_pUsers->ListValues().dwLUT_BRK = uint32_t(GetCurTime());
            // What the last page did not name has no remark any more.
            if (left)
                for (uint64_t uin : left->setUin) {
                    tag_st_stru16* stored = GetRemarkName(uin);
                    if (!stored || stored->IsEmpty()) continue;
                    stored->Clear();
                    changed.push_back(uin);
                }
        }
    }
    if (!changed.empty()) {
        IMLog(4, kModule, "OnReply_UpdateRemark to notify UI OnBuddyRemarkChange");
        if (IIMNotify* n = GetIMNotify()) n->OnUserRemarkChange(changed);
    }
    // Single reads and finished walks stop here. The null test must come before the set is looked
    // at.
    if (!walk || endFlag || !left || left->setUin.empty()) return;
    // A page must name some uin still asked for, and the page byte must not wrap.
    if (left->setUin.size() == before || pRq->cPage >= kMaxPages) {
        IMLog(1, kModule, "Update remark walk ends at cPage[%d]: the page named no uin still asked for or was the last",
              int(pRq->cPage));
        return;
    }
    // The request is reused with its shrunken set. This method took no reference on it, so there
    // is none to release after sending.
    ++pRq->cPage;
    bool ok = Send(pRq);
    IMLog(4, kModule, "Continue to update remark, cPage[%d],bRet[%d]", int(pRq->cPage), ok ? 1 : 0);
    if (!ok) IMLog(1, kModule, "Continue to update remark senddata fail, cPage[%d", int(pRq->cPage));
}

int CRemark::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    if (!pRs || !pRq) return 0;
    auto* rq = dynamic_cast<tag_pt_update_remark_rq*>(pRq);
    auto* rs = dynamic_cast<tag_pt_update_remark_rs*>(pRs);
    if (pRq->wCmd != CMD_BUDDY_REMARK || !rq || !rs) {
        IMLog(1, kModule, "OnReply unkown the cmd[%d] ?????", int(pRq->wCmd));
        return 1;
    }
    // The request's sub-command decides, not the one in the reply.
    switch (rq->cSubCmd) {
        case REMARK_SUB_SET:
            OnReply_SetRemark(rs, rq);
            break;
        case REMARK_SUB_ALL:
        case REMARK_SUB_ONE:
        // This and the next sub-command are treated like a single read, since only REMARK_SUB_ALL
        // counts as a walk: no uin is cleared and no further page is requested.
        case REMARK_SUB_D:
        case REMARK_SUB_G:
            OnReply_UpdateRemark(rs, rq);
            break;
        default:
            break;
    }
    return 1;
}

int CRemark::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (!pRq) return 0;
    auto* rq = dynamic_cast<tag_pt_update_remark_rq*>(pRq);
    if (pRq->wCmd != CMD_BUDDY_REMARK || !rq) {
        IMLog(1, kModule, "OnReply unkown the cmd[%d] ?????", int(pRq->wCmd));
        return 1;
    }
    // A set that gets no answer is reported with result 0, as a refused one is, so the shell still
    // learns the outcome. The stored remark was not touched.
    if (rq->cSubCmd == REMARK_SUB_SET) {
        IMLog(1, kModule, "OnTimeOut Set Remark timeout uUin[%u]!", unsigned(rq->dwUin));
        if (IIMNotify* n = GetIMNotify()) n->OnSetUserRemarkResult(0, rq->dwUin);
    } else if (rq->cSubCmd == REMARK_SUB_ALL || rq->cSubCmd == REMARK_SUB_ONE || rq->cSubCmd == REMARK_SUB_D ||
               rq->cSubCmd == REMARK_SUB_G) {
        // A fetch is only logged: the walk is not resumed, and names stored from earlier pages
        // stay.
        IMLog(1, kModule, "OnTimeOut Update Remark timeout cSubCmd[%d]!", int(rq->cSubCmd));
    }
    return 1;
}
