// The profile half of the buddy engine: base and detail information, VAS
// flags, long nicknames and head-picture information.
#include <algorithm>
#include <cstdio>

#include "engine/base/guid.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"
#include "engine/contacts/buddyengine.h"
#include "engine/contacts/contactsiface.h"
#include "engine/core/components.h"
#include "engine/core/imnotify.h"
#include "engine/storage/infocenter.h"

namespace {

constexpr const char* kModule = "BuddyEngine";
// Bits 30 and 7 of dwFLAG. A base information reply keeps the stored value of these two and takes
// the other thirty bits from the server.
constexpr uint32_t kStatusFlagBits = 0x40000080;

// The tags a detail request asks for, in this order.
constexpr uint16_t kDetailTags[] = {20002, 20032, 20005, 20006, 20007, 20037, 20009, 20011, 20012, 20013, 20015,
                                    20016, 20019, 20023, 20024, 20021, 20022, 21003, 20014, 20017, 20031};

// The low half carries a sub-command or fixed number. In the long nickname and timestamp requests
// the high half is 0 for a bulk request and the user's uin for a single one, so IsSending can tell
// the two apart. The cast must come before the shift, since shifting a 32-bit value by 32 is
// undefined.
uint64_t UserValue(uint32_t low, uint32_t high) { return uint64_t(high) << 32 | low; }

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The caller must have checked
// that four bytes are there.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// "http://a.b.c.d/GetFile" from an address word whose wire bytes read backwards.
void MakeDownloadUrl(uint32_t word, tag_st_stru16& out) {
    char text[64];
    // The lowest byte is printed first, so 0x04030201 yields the parts 1, 2, 3, 4 in that order.
    // The longest result is 30 characters and its terminator, well within the buffer.
    std::snprintf(text, sizeof text, "http://%u.%u.%u.%u/GetFile", unsigned(word & 0xFF), unsigned(word >> 8 & 0xFF),
                  unsigned(word >> 16 & 0xFF), unsigned(word >> 24));
    out = text;
}

bool SameText(const tag_st_stru16& a, const tag_st_stru16& b) { return CompareStStrU16(a, b) == 0; }

}  // namespace

// ---- refresh decisions ----

bool CBuddyEngine::RefreshDue(int nReason, uint32_t& dwLastTime, const char* pszWhat) {
    // A reason that is none of the three below leaves this false, so nothing is fetched for it.
    bool due = false;
    if (nReason == kRefreshFirstLogin) {
        // Zero means that no complete walk has been recorded, so at first login data kept from an
        // earlier session is enough to skip the fetch.
        due = dwLastTime == 0;
        if (due) IMLog(2, kModule, "%s frist time login,to update", pszWhat);
    } else if (nReason == kRefreshByTime) {
        // Both times are widened to signed 64 bits, so a stored time ahead of Now() gives a
        // negative difference and is not due; unsigned arithmetic would wrap to a huge age. The
        // extra 1 makes the refresh due only after more than a full day: a stamp of 1000 is due
        // from 87401, not at 87400.
        due = int64_t(Now()) - int64_t(dwLastTime) >= int64_t(kRefreshAfter) + 1;
        if (due) IMLog(2, kModule, "%s reach update time,to update", pszWhat);
    } else if (nReason == kRefreshListChanged) {
        if (dwLastTime < GetLoginServerTime()) {
            // dwLastTime refers to the stored list value, so this wipes the stamp itself. Only a
            // completed walk writes it again, so if this one breaks off, the next first login
            // still finds zero and fetches.
            dwLastTime = 0;
            due = true;
            IMLog(2, kModule, "%s buddy list change ,must to update", pszWhat);
        } else {
            IMLog(2, kModule, "%s buddy list change ,but this login already update !!", pszWhat);
        }
    }
    if (!due) IMLog(2, kModule, "%s not to update, not reach time", pszWhat);
    return due;
}

bool CBuddyEngine::GetVasFlagBit(uint64_t uUin, uint32_t nBit, bool& bValue) {
    tag_user_info* user = m_pUsers->FindUserInfo(uUin);
    // The length test comes before the byte is read. Bit 12 needs two flag bytes: with one byte,
    // 12 >= 8 and the read is refused.
    if (!user || nBit >= 8 * user->bufVASFLG.dwLen || !user->bufVASFLG.pData) return false;
    // Bits count from the least significant end of each byte, so bit 12 is mask 0x10 of byte 1.
    bValue = (user->bufVASFLG.pData[nBit / 8] >> (nBit % 8) & 1) != 0;
    return true;
}

bool CBuddyEngine::HasVasFeature(uint64_t uUin, uint32_t nBit) {
    bool v = false;
    // The read runs first, so v is settled by the time the right side looks at it. A failed read
    // gives true at once, which keeps users whose flags have not arrived yet in the long nickname
    // and head-picture requests.
    return !GetVasFlagBit(uUin, nBit, v) || v;
}

// ---- base information ----

bool CBuddyEngine::UpdateBaseInfo(int nReason) {
    // The pair (1, 0) is the user value given to the request below, and the walk reuses that
    // request for each page. A second call during the walk is therefore recognised, and counts as
    // success.
    if (Sender()->IsSending(CMD_BUDDY_BASEINFO, 1, 0)) {
        IMLog(4, kModule, "To UpdateBaseInfo is updating...,not call again");
        return true;
    }
    const bool due = RefreshDue(nReason, m_pUsers->ListValues().dwLUT_BBI, "UpdateBaseInfo");
    const uint64_t self = GetSelfUin();
    IMLog(2, kModule, "UpdateBaseInfo to update self [%llu]", (unsigned long long)self);
    // The own details are asked for even when the buddies' base information is not due. The
    // outcome of this request does not affect the return value.
    if (self) UpdateDetailInfo(self);
    if (!due) return true;
    tag_pt_user_simpleinfo_rq* rq = tag_pt_user_simpleinfo_rq::CreateInstance();
    rq->m_u64UserValue = UserValue(1, 0);
    bool ok = Send(rq, &m_simpleInfoCodec);
    if (!ok) IMLog(1, kModule, "UpdateBaseInfo SendData Fail");
    IMLog(2, kModule, "To UpdateBaseInfo....");
    // This function's hold on the request is given up whether or not the send worked.
    rq->UnlockRelease();
    return ok;
}

int CBuddyEngine::OnReply_UpdateBaseInfo(tag_pt_user_simpleinfo_rs* pRs, tag_pt_user_simpleinfo_rq* pRq) {
    IMLog(3, kModule, "OnReply_UpdateBaseInfo ,Get Base Info wNum[%d]", int(pRs->arInfo.size()));
    std::vector<tag_user_info*> users;
    users.reserve(pRs->arInfo.size());
    // Users are found or created before the write lock is taken, so the lock covers just the field
    // updates. Each entry adds exactly one pointer, which keeps users[i] paired with arInfo[i] in
    // the loop below.
    for (const tag_user_simpleinfo* e : pRs->arInfo) users.push_back(m_pUsers->GetOrCreateUserInfo(e->dwUin));
    std::vector<uint64_t> changed;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (size_t i = 0; i < users.size(); ++i) {
            const tag_user_simpleinfo& e = *pRs->arInfo[i];
            tag_user_info& u = *users[i];
            bool diff = false;
            // The stored gender is the server's value plus 1. The sum is an int, so without the
            // cast a server value of 255 would give 256, which never equals the stored byte, and
            // the user would be reported as changed on every refresh.
            if (u.cGD != uint8_t(e.cGender + 1)) {
                u.SetGenderFromServer(e.cGender);
                diff = true;
            }
            if (u.sFI != int16_t(e.wFace)) {
                u.sFI = int16_t(e.wFace);
                diff = true;
            }
            if (u.cAGE != e.cAge) {
                u.cAGE = e.cAge;
                diff = true;
            }
            // The status-list bits belong to the status refresh.
            const uint32_t flags = (u.dwFLAG & kStatusFlagBits) | (e.dwFlags & ~kStatusFlagBits);
            // For example, stored 0x40000001 and server value 0x82 combine to 0x40000002: bit 30
            // stays from the store, the server's bit 7 is ignored and its bit 1 is taken.
            if (u.dwFLAG != flags) {
                u.dwFLAG = flags;
                diff = true;
            }
            if (!SameText(u.strNK, e.strNick)) {
                u.strNK = e.strNick;
                diff = true;
            }
            // Two entries in a row for the same user put the uin into the notification once.
            if (diff && (changed.empty() || changed.back() != e.dwUin)) changed.push_back(e.dwUin);
        }
    }
    if (!changed.empty()) {
        if (IIMNotify* n = GetIMNotify()) {
            IMLog(3, kModule, "OnReply_UpdateBaseInfo to notify UI OnUserInfoChange");
            n->OnUserInfoChange(changed, 1);
        }
    }
    uint16_t next = pRs->wContinuePos;
    // A server that answers with the position it was asked for would hold the walk in place, so
    // the walk steps on by one: asked 40, answered 40, next 41. This comes before the end test, so
    // a step that lands on kPageEnd counts as completion.
    if (next == pRq->wStartPos) next = uint16_t(pRq->wStartPos + 1);
    if (next == kPageEnd) {
        // The stamp is written only here, after the last page. A walk that breaks off leaves the
        // old stamp, and a later refresh can then start over from the first page.
        m_pUsers->ListValues().dwLUT_BBI = Now();
        IMLog(2, kModule, "OnReply_UpdateBaseInfo ,BaseInfo all Complete YES!!!!");
        return 1;
    }
    // Positions only move forward, and a walk has a bounded number of pages.
    if (next < pRq->wStartPos || ++pRq->dwPages >= kMaxPages) {
        IMLog(1, kModule, "OnReply_UpdateBaseInfo wContinuePos[%d] after [%d], page [%u]: walk ends", int(next),
              int(pRq->wStartPos), unsigned(pRq->dwPages));
        return 1;
    }
    // The same request object goes out for the next page, so its page count and its user value
    // carry over. The count bounds the walk and the user value lets UpdateBaseInfo see that it is
    // still running.
    pRq->wStartPos = next;
    IMLog(3, kModule, "OnReply_UpdateBaseInfo continue to update next baseinfo wContinuePos[%d]", int(next));
    if (!Send(pRq, &m_simpleInfoCodec))
        IMLog(1, kModule, "OnReply_UpdateBaseInfo continue to update next baseinfo,fail to SendData");
    return 1;
}

// ---- detail information ----

bool CBuddyEngine::UpdateDetailInfo(uint64_t uUin) {
    if (uUin == 0) return false;
    // The whole 64-bit uin is the key here, split into its halves, so requests for different users
    // run side by side while a repeat for the same user is dropped.
    if (Sender()->IsSending(CMD_BUDDY_DETAILINFO, uint32_t(uUin), uint32_t(uUin >> 32))) {
        IMLog(4, kModule, "To UpdateDetailInfo [%llu] is updating...,not call again", (unsigned long long)uUin);
        return true;
    }
    tag_pt_userdetailinfo_rq* rq = tag_pt_userdetailinfo_rq::CreateInstance();
    // The request itself carries the low 32 bits of the uin; the user value below keeps all 64.
    rq->dwUin = uint32_t(uUin);
    rq->vecTags.assign(std::begin(kDetailTags), std::end(kDetailTags));
    rq->m_u64UserValue = uUin;
    bool ok = Send(rq, &m_detailCodec);
    IMLog(3, kModule, "UpdateDetailInfo,bRet[%d] uUin[%llu]", ok ? 1 : 0, (unsigned long long)uUin);
    rq->UnlockRelease();
    return ok;
}

int CBuddyEngine::OnReply_UpdateDetailInfo(tag_pt_userdetailinfo_rs* pRs, tag_pt_userdetailinfo_rq* pRq) {
    const uint64_t uin = pRq->dwUin;
    // The fields are the asked user's only.
    if (pRs->dwUin != pRq->dwUin) {
        IMLog(1, kModule, "OnReply_UpdateDetailInfo for [%u], asked for [%u]: dropped", unsigned(pRs->dwUin),
              unsigned(pRq->dwUin));
        return 1;
    }
    // Each package is stored as it arrives, even when more are to come, so a walk that stops early
    // still leaves the fields received so far.
    ApplyDetailFields(pRs);
    if (!pRs->vecTagsToCome.empty()) {
        // Each package must leave fewer tags to come, within a bounded number of packages.
        if (pRs->vecTagsToCome.size() >= pRq->vecTags.size() || ++pRq->dwPages >= kMaxDetailPackages) {
            IMLog(1, kModule, "OnReply_UpdateDetailInfo [%llu] tags to come [%u] of [%u]: walk ends",
                  (unsigned long long)uin, unsigned(pRs->vecTagsToCome.size()), unsigned(pRq->vecTags.size()));
        } else {
            // The next request asks just for what is left. With 21 tags asked and 8 to come, it
            // names those 8, and its reply must then leave 7 or fewer for the walk to go on.
            pRq->vecTags = pRs->vecTagsToCome;
            pRq->wPackageIndex = pRs->wPackageIndex;
            bool ok = Send(pRq, &m_detailCodec);
            IMLog(3, kModule, "OnReply_UpdateDetailInfo,Continue to Update bRet[%d] uUin[%llu] wPackageIndex[%d]",
                  ok ? 1 : 0, (unsigned long long)uin, int(pRq->wPackageIndex));
            // Leaving here holds back the notification until the last package. A walk ended by the
            // limits above falls through instead and reports what was stored.
            return 1;
        }
    }
    if (IIMNotify* n = GetIMNotify()) {
        IMLog(3, kModule, "OnReply_UpdateDetailInfo Notify UI [%llu]", (unsigned long long)uin);
        n->OnUserInfoChange(std::vector<uint64_t>{uin}, 2);
    }
    return 1;
}

void CBuddyEngine::ApplyDetailFields(tag_pt_userdetailinfo_rs* pRs) {
    tag_user_info* user = m_pUsers->GetOrCreateUserInfo(pRs->dwUin);
    CRWLockGuard w(m_pUsers->GetLock(), false);
    tag_user_info& u = *user;
    for (const tag_field_info* f : pRs->arFields) {
        const uint32_t n = f->bufValue.dwLen;
        const uint8_t* p = f->bufValue.pData;
        // An empty field leaves the stored value as it is. The test also guarantees one readable
        // byte for the cases below that use p[0] without checking the length.
        if (n == 0 || !p) continue;
        // The length is passed along, so the field's bytes need no terminator.
        auto text = [&](tag_st_stru16& out) { StringUTF82UTF16(reinterpret_cast<const char*>(p), int(n), out); };
        switch (f->wTag) {
            case 20002: text(u.strNK); break;
            case 20005: text(u.strPCODE); break;
            case 20006: text(u.strADDR); break;
            case 20007: text(u.strPHO); break;
            // Stored as the base information stores it: the server's value plus 1.
            case 20009: u.SetGenderFromServer(p[0]); break;
            case 20011: text(u.strEMAL); break;
            case 20012: text(u.strOC); break;
            case 20013: text(u.strHP); break;
            case 20014: u.SetIallFromText(p, n); break;
            case 20015: u.SetFaceFromText(p, n); break;
            case 20016: text(u.strMOB); break;
            case 20017: u.SetSyll(p[0]); break;
            case 20019: text(u.strPERS); break;
            case 20021: text(u.strCOL); break;
            case 20022: u.cXZ = p[0]; break;
            case 20023: u.cSX = p[0]; break;
            case 20024: u.cBT = p[0]; break;
            case 20031:
                // Multi-byte numbers are read only when the field is long enough for BE32;
                // otherwise the stored value stays.
                if (n == 4) u.SetBirthday(BE32(p));
                break;
            case 20032:
                // Three numbers of four bytes each, at offsets 0, 4 and 8. A shorter field changes
                // none of them, so the three never come from different replies.
                if (n >= 12) {
                    u.dwCOUN = BE32(p);
                    u.dwPROV = BE32(p + 4);
                    u.dwCITY = BE32(p + 8);
                }
                break;
            case 20037: u.cAGE = p[0]; break;
            case 21003:
                if (n >= 4) u.SetFlagFromServer(BE32(p));
                break;
            case 21004:
                if (n >= 4) u.dwFLAGEX = BE32(p);
                break;
            // Tags without a case are passed over, so an extra field in a reply does not disturb
            // the others.
            default:
                break;
        }
    }
}

// ---- VAS flags ----

bool CBuddyEngine::UpdateVasFlag(int nReason) {
    if (Sender()->IsSending(CMD_BUDDY_VASFLAG, 0, 0)) {
        IMLog(4, kModule, "To UpdateVasFlag is updating...,not call again");
        return true;
    }
    // Not being due counts as success. Long nicknames and head information are then not refreshed
    // from here either, because the reply to the last flag page is what starts them.
    if (!RefreshDue(nReason, m_pUsers->ListValues().dwLUT_VAS, "UpdateVasFlag")) return true;
    tag_pt_buddyvasflag_rq* rq = tag_pt_buddyvasflag_rq::CreateInstance();
    bool ok = Send(rq, &m_vasCodec);
    IMLog(2, kModule, ok ? "To UpdateVasFlag...." : "UpdateVasFlag SendData Fail");
    rq->UnlockRelease();
    return ok;
}

int CBuddyEngine::OnReply_UpdateVasFlag(tag_pt_buddyvasflag_rs* pRs, tag_pt_buddyvasflag_rq* pRq) {
    std::vector<tag_user_info*> users;
    users.reserve(pRs->arInfo.size());
    for (const tag_pt_buddyvasflag_info* e : pRs->arInfo) users.push_back(m_pUsers->GetOrCreateUserInfo(e->dwUin));
    std::vector<uint64_t> longNicks, heads;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (size_t i = 0; i < users.size(); ++i) {
            tag_user_info& u = *users[i];
            // The new flags replace the old ones before the bits are tested, so the clean-up below
            // goes by what the server says now.
            u.bufVASFLG = pRs->arInfo[i]->bufFlags;
            // True only for a bit that is present and 0. A bit beyond the received bytes is not
            // clear, which agrees with HasVasFeature and keeps the user's data. With the single
            // byte 0xBF, bit 6 is clear and the long nickname goes, while bit 12 cannot be read
            // and the head picture stays.
            auto bitClear = [&u](uint32_t bit) {
                return bit < 8 * u.bufVASFLG.dwLen && u.bufVASFLG.pData && !(u.bufVASFLG.pData[bit / 8] >> (bit % 8) & 1);
            };
            if (bitClear(kVasBitLongNick) && !u.strLNK.IsEmpty()) {
                u.strLNK.Clear();
                longNicks.push_back(u.uUin);
            }
            if (bitClear(kVasBitCustomHead)) {
                // The path must be tested before it is cleared. Only users who had a picture path
                // are reported, while the download addresses and times are reset for the others as
                // well.
                if (!u.strHPATH.IsEmpty()) heads.push_back(u.uUin);
                u.strHPATH.Clear();
                u.strHURL1.Clear();
                u.strHURL2.Clear();
                u.dwHTMS = 0;
                // With this at zero, any non-zero timestamp the server reports later differs from
                // the stored one, so the picture is looked up afresh if the user gets the feature
                // back.
                u.dwHTMSN = 0;
            }
        }
    }
    if (!pRs->bHasPos) {
        // Such a reply carries no position to go on from.
        IMLog(1, kModule, "OnReply_UpdateVasFlag cSubCmd[%d], the refresh ends", int(pRs->cSubCmd));
    } else if (pRs->wNextFriendPos == kPageEnd) {
        // As with base information, only a finished walk is stamped.
        m_pUsers->ListValues().dwLUT_VAS = Now();
        IMLog(2, kModule, "OnReply_UpdateVasFlag Complete,to update longnickname & UpdateHeadInfo....");
        // This and UpdateHeadInfo pick the users to ask by the flags just stored, and both hold
        // back while a flag request is being sent. They are therefore started after the last page,
        // not after each one.
        UpdateLongNickname();
        UpdateHeadInfo();
    } else if (pRs->wNextFriendPos <= pRq->wStartPos || ++pRq->dwPages >= kMaxPages) {
        // Unlike the base information walk, a repeated position ends this walk instead of moving
        // on by one. No stamp is written, so the refresh does not count as done.
        IMLog(1, kModule, "OnReply_UpdateVasFlag wNextFriendPos[%d] after [%d], page [%u]: walk ends",
              int(pRs->wNextFriendPos), int(pRq->wStartPos), unsigned(pRq->dwPages));
    } else {
        IMLog(3, kModule, "OnReply_UpdateVasFlag Continue to Update...wNextFriendPos[%d]", int(pRs->wNextFriendPos));
        pRq->wStartPos = pRs->wNextFriendPos;
        if (!Send(pRq, &m_vasCodec)) IMLog(1, kModule, "UpdateVasFlag SendData Fail");
    }
    // The flag changes of this page are reported whichever way the walk went on, including when it
    // ended early.
    IIMNotify* n = GetIMNotify();
    if (n && !longNicks.empty()) n->OnLongNicknameChange(longNicks);
    if (n && !heads.empty()) n->OnHeadInfoChange(heads);
    return 1;
}

// ---- long nicknames ----

bool CBuddyEngine::SendLongNicknames(const std::vector<uint64_t>& uins, uint32_t dwValueHigh) {
    // Splits the list into requests of at most 100 users: 250 uins go out as 100, 100 and 50. An
    // empty list sends nothing and succeeds. The first failed send stops the rest, but batches
    // already sent stay on their way.
    for (size_t at = 0; at < uins.size(); at += kLongNickBatch) {
        tag_pt_update_longnickname_rq* rq = tag_pt_update_longnickname_rq::CreateInstance();
        rq->m_u64UserValue = UserValue(kLongNickSubCmd, dwValueHigh);
        const size_t end = std::min(uins.size(), at + kLongNickBatch);
        for (size_t i = at; i < end; ++i) {
            tag_user_info* user = m_pUsers->FindUserInfo(uins[i]);
            // Each uin goes out with the sequence number stored from its last long nickname reply,
            // or 0 when the user is not in the store.
            rq->vecUins.push_back({uint32_t(uins[i]), user ? user->dwLNKS : 0});
        }
        IMLog(3, kModule, "update longnickname uinnum[%d]", int(rq->vecUins.size()));
        bool ok = Send(rq, &m_longNickCodec);
        rq->UnlockRelease();
        if (!ok) return false;
    }
    return true;
}

bool CBuddyEngine::UpdateLongNickname() {
    if (Sender()->IsSending(CMD_BUDDY_LONGNICKNAME, kLongNickSubCmd, 0)) {
        IMLog(4, kModule, "To UpdateLongNickname is updating...,not call again");
        return true;
    }
    // The flags decide who is asked, so the request waits while they are being refreshed. Nothing
    // is lost by returning: the last flag reply calls this method again.
    if (Sender()->IsSending(CMD_BUDDY_VASFLAG)) {
        IMLog(4, kModule, "To UpdateLongNickname, VASFlag is updating...,not call ,wait VasFlag Reply");
        return true;
    }
    const uint64_t self = GetSelfUin();
    IMLog(3, kModule, "UpdateLongNickname to update self [%llu]", (unsigned long long)self);
    // The own nickname goes out as a single-user request with its own user value, so it does not
    // make the bulk request look busy. Its failure does not change the result.
    if (self) UpdateOneLongNickname(self);
    std::vector<uint64_t> buddies, asked;
    m_pUsers->GetBuddyList(buddies);
    for (uint64_t uin : buddies)
        if (HasVasFeature(uin, kVasBitLongNick)) asked.push_back(uin);
    if (!SendLongNicknames(asked, 0)) {
        IMLog(1, kModule, "update longnickname SendData Fail");
        return false;
    }
    return true;
}

bool CBuddyEngine::UpdateOneLongNickname(uint64_t uUin) {
    if (Sender()->IsSending(CMD_BUDDY_LONGNICKNAME, kLongNickSubCmd, uint32_t(uUin))) {
        IMLog(4, kModule, "To UpdateOneLongNickname [%llu] is updating...,not call again", (unsigned long long)uUin);
        return true;
    }
    // A user known not to have a long nickname needs no request, and that counts as success.
    if (!HasVasFeature(uUin, kVasBitLongNick)) {
        IMLog(4, kModule, "To UpdateOneLongNickname uin[%lld],but this uin haven't longnick !", (long long)uUin);
        return true;
    }
    IMLog(3, kModule, "To UpdateOneLongNickname uin[%lld].....", (long long)uUin);
    if (!SendLongNicknames({uUin}, uint32_t(uUin))) {
        IMLog(1, kModule, "update UpdateOneLongNickname SendData Fail uin[%lld]", (long long)uUin);
        return false;
    }
    return true;
}

int CBuddyEngine::OnReply_UpdateLongNickname(tag_pt_update_longnickname_rs* pRs, tag_pt_update_longnickname_rq* pRq) {
    // A failed reply ends the walk and leaves the stored nicknames and sequence numbers untouched.
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "OnReply_UpdateLongNickname fail cResult[%d]", int(pRs->cResult));
        return 1;
    }
    std::set<uint64_t> asked;
    for (const tag_uin_seq& e : pRq->vecUins) asked.insert(e.dwUin);
    std::vector<std::pair<const tag_longnickname_info*, tag_user_info*>> entries;
    for (const tag_longnickname_info* e : pRs->arInfo) {
        // Only the users this request named.
        if (!asked.count(e->dwUin)) continue;
        entries.emplace_back(e, m_pUsers->GetOrCreateUserInfo(e->dwUin));
    }
    std::vector<uint64_t> changed;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (auto& [e, user] : entries) {
            // The sequence number is stored together with the text it belongs to, since the next
            // request sends it back to the server.
            user->dwLNKS = e->dwSeq;
            user->strLNK = e->strLNK;
            // Each stored entry is reported without comparing it with the old text.
            changed.push_back(e->dwUin);
        }
    }
    if (!changed.empty()) {
        if (IIMNotify* n = GetIMNotify()) {
            IMLog(3, kModule, "OnReply_UpdateLongNickname to notify UI OnLongNicknameChange");
            n->OnLongNicknameChange(changed);
        }
    }
    if (pRs->dwNextBeginUin == 0) {
        IMLog(3, kModule, "OnReply_UpdateLongNickname complete");
        return 1;
    }
    // The uins strictly above dwNextBeginUin are still to be asked. With 10, 20, 30 and 40 asked
    // and 20 returned, 30 and 40 remain. The filter compares values, so the order of the list does
    // not matter.
    std::vector<tag_uin_seq> rest;
    for (const tag_uin_seq& e : pRq->vecUins)
        if (e.dwUin > pRs->dwNextBeginUin) rest.push_back(e);
    if (rest.empty()) {
        IMLog(3, kModule, "OnReply_UpdateLongNickname complete");
        return 1;
    }
    // Every continuation must ask for fewer users than the request before it.
    if (rest.size() >= pRq->vecUins.size()) {
        IMLog(1, kModule, "OnReply_UpdateLongNickname dwNextBeginUin[%u] leaves every uin: walk ends",
              unsigned(pRs->dwNextBeginUin));
        return 1;
    }
    // Shrinking the request also narrows the set of users that the next reply is allowed to
    // update. The remaining entries keep the sequence numbers they were first sent with.
    pRq->vecUins = std::move(rest);
    bool ok = Send(pRq, &m_longNickCodec);
    if (ok)
        IMLog(3, kModule, "continue to update longnickname uinnum[%d] dwNextBeginUin[%d]", int(pRq->vecUins.size()),
              int(pRs->dwNextBeginUin));
    else
        IMLog(1, kModule, "continue to  update longnickname uinnum[%d] dwNextBeginUin[%d], senddata fail",
              int(pRq->vecUins.size()), int(pRs->dwNextBeginUin));
    return 1;
}

// ---- head pictures ----

bool CBuddyEngine::UpdateHeadInfo() {
    if (Sender()->IsSending(CMD_BUDDY_HEADINFO, HEADINFO_SUB_TIMESTAMP, 0)) {
        IMLog(4, kModule, "To UpdateHeadInfo is updating...,not call again");
        return true;
    }
    const uint64_t self = GetSelfUin();
    IMLog(3, kModule, "To Update self headinfo first....[%llu]", (unsigned long long)self);
    // Having no own uin yet is not a failure; the buddies are still asked.
    bool ok = !self || UpdateHeadInfoTimestamp({self});
    std::vector<uint64_t> buddies;
    m_pUsers->GetBuddyList(buddies);
    // The call stands left of && on purpose: the buddies are asked even when the own request
    // failed, and the result still reports that failure.
    if (!buddies.empty()) ok = UpdateHeadInfoTimestamp(buddies) && ok;
    return ok;
}

bool CBuddyEngine::SendTimestamps(const std::vector<uint32_t>& uins, uint32_t dwValueHigh) {
    for (size_t at = 0; at < uins.size(); at += kTimestampBatch) {
        tag_pt_userdefinehead_timestamp_rq* rq = tag_pt_userdefinehead_timestamp_rq::CreateInstance();
        rq->m_u64UserValue = UserValue(HEADINFO_SUB_TIMESTAMP, dwValueHigh);
        // At most 50 uins go into one request, so 120 users need three: 50, 50 and 20.
        rq->ardwUin.assign(uins.begin() + ptrdiff_t(at), uins.begin() + ptrdiff_t(std::min(uins.size(), at + kTimestampBatch)));
        IMLog(3, kModule, "UpdateHeadInfoTimestamp uinnum[%d]....", int(rq->ardwUin.size()));
        bool ok = Send(rq, &m_headCodec);
        rq->UnlockRelease();
        if (!ok) return false;
    }
    return true;
}

bool CBuddyEngine::UpdateHeadInfoTimestamp(const std::vector<uint64_t>& uins) {
    // The same wait as for long nicknames, but here the caller gets false. UpdateHeadInfo passes
    // that on, and the last flag reply starts the refresh again.
    if (Sender()->IsSending(CMD_BUDDY_VASFLAG)) {
        IMLog(2, kModule, "UpdateHeadInfoTimestamp,but is updating vasfag,wait vasflag complete....");
        return false;
    }
    std::vector<uint32_t> asked;
    for (uint64_t uin : uins)
        if (HasVasFeature(uin, kVasBitCustomHead)) asked.push_back(uint32_t(uin));
    if (!SendTimestamps(asked, 0)) {
        IMLog(1, kModule, "UpdateHeadInfoTimestamp SendData Fail");
        return false;
    }
    return true;
}

bool CBuddyEngine::UpdateOneHeadInfo(uint64_t uUin) {
    if (Sender()->IsSending(CMD_BUDDY_HEADINFO, HEADINFO_SUB_TIMESTAMP, uint32_t(uUin))) {
        IMLog(4, kModule, "To UpdateOneHeadInfo [%llu] is updating...,not call again", (unsigned long long)uUin);
        return true;
    }
    // Goes straight to SendTimestamps, so neither the custom head flag nor a running flag refresh
    // holds back a request for one user.
    bool ok = SendTimestamps({uint32_t(uUin)}, uint32_t(uUin));
    IMLog(3, kModule, "UpdateOneHeadInfo [%llu]....bRet[%d]", (unsigned long long)uUin, ok ? 1 : 0);
    return ok;
}

int CBuddyEngine::OnReply_UpdateHeadInfoTimestamp(tag_pt_userdefinehead_timestamp_rs* pRs,
                                                  tag_pt_userdefinehead_timestamp_rq* pRq) {
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "OnReply_UpdateHeadInfoTimestamp cResut[%d] != 0", int(pRs->cResult));
        return 0;
    }
    const std::set<uint32_t> asked(pRq->ardwUin.begin(), pRq->ardwUin.end());
    std::vector<std::pair<const tag_pt_Timestamp_info*, tag_user_info*>> entries;
    for (const tag_pt_Timestamp_info* e : pRs->arInfo)
        if (asked.count(e->dwUin)) entries.emplace_back(e, m_pUsers->GetOrCreateUserInfo(e->dwUin));
    std::vector<uint64_t> newer;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (auto& [e, user] : entries) {
            // Any difference counts, not just a later time: with 500 stored, 500 is skipped while
            // 480 and 510 both lead to a new lookup.
            if (e->dwTimestamp == user->dwHTMSN) continue;
            // dwHTMSN is the time the server announces. dwHTMS, the time set along with a picture
            // path, changes only in SetUserHeadInfo or when the feature is lost.
            user->dwHTMSN = e->dwTimestamp;
            // The stored addresses belong to the previous picture, so they are dropped until
            // OnReply_UpdateHeadInfoUrl fills them in again.
            user->strHURL1.Clear();
            user->strHURL2.Clear();
            newer.push_back(e->dwUin);
        }
    }
    if (pRs->arInfo.size() != pRq->ardwUin.size())
        IMLog(1, kModule, "OnReply_UpdateHeadInfoTimestamp uCount[%d] != rqp->ardwUin.size()[%d] why????",
              int(pRs->arInfo.size()), int(pRq->ardwUin.size()));
    IMLog(3, kModule, "OnReply_UpdateHeadInfoTimestamp, To call UpdateHeadInfoUrl size[%u]", unsigned(newer.size()));
    // Type 3 is asked for first; users without such a picture are tried again with type 1 when the
    // reply arrives. If nothing changed, the list is empty and no request goes out.
    UpdateHeadInfoUrl(newer, 3);
    return 1;
}

bool CBuddyEngine::UpdateHeadInfoUrl(const std::vector<uint64_t>& uins, uint8_t cPicType) {
    for (size_t at = 0; at < uins.size(); at += kHeadUrlBatch) {
        tag_pt_userdefinehead_info_rq* rq = tag_pt_userdefinehead_info_rq::CreateInstance();
        const size_t end = std::min(uins.size(), at + kHeadUrlBatch);
        // One request names at most 10 users, so 25 become 10, 10 and 5. All of them are asked for
        // the same picture type.
        for (size_t i = at; i < end; ++i) rq->vecInfo.push_back({1, uint32_t(uins[i]), cPicType});
        IMLog(3, kModule, "to UpdateHeadInfoUrl size[%d].....", int(rq->vecInfo.size()));
        bool ok = Send(rq, &m_headCodec);
        rq->UnlockRelease();
        if (!ok) {
            IMLog(1, kModule, "UpdateHeadInfoUrl Send Fail ??");
            return false;
        }
    }
    return true;
}

int CBuddyEngine::OnReply_UpdateHeadInfoUrl(tag_pt_userdefinehead_info_rs* pRs, tag_pt_userdefinehead_info_rq* pRq) {
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "OnReply_UpdateHeadInfoUrl cResut[%d] != 0", int(pRs->cResult));
        return 0;
    }
    std::map<uint32_t, uint8_t> asked;  // uin -> picture type asked for
    // The type asked for is kept for each user, because the reply handling below needs it to tell
    // a first try from a second one.
    for (const tag_pt_uinimage_info& e : pRq->vecInfo) asked[e.dwUin] = e.cPicType;
    tag_st_stru16 url1, url2, sign;
    // The two servers and the signature come once per reply and are shared by all its entries, so
    // they are converted once, outside the lock.
    MakeDownloadUrl(pRs->dwServer1, url1);
    MakeDownloadUrl(pRs->dwServer2, url2);
    HexEncodeBufW(pRs->bufSign, sign);
    std::vector<uint64_t> download, retry;
    std::vector<std::pair<const tag_pt_headimage_info*, tag_user_info*>> entries;
    for (const tag_pt_headimage_info* e : pRs->arInfo) {
        auto it = asked.find(e->dwUin);
        if (it == asked.end()) continue;
        if (e->bufHash.IsEmpty()) {
            // An empty hash means there is no picture of the type asked for. A request for type 1
            // gives up here, while any other type is retried with type 1, so a user gets at most
            // one retry and the exchange cannot go round in circles.
            if (it->second == 1) {
                IMLog(1, kModule, "[%u] 40x40 hash len is 0,pull fail", unsigned(e->dwUin));
            } else {
                IMLog(2, kModule, "[%u] [%d] hash len is 0,try to pull 40x40 again", unsigned(e->dwUin),
                      int(it->second));
                retry.push_back(e->dwUin);
            }
            continue;
        }
        entries.emplace_back(e, m_pUsers->GetOrCreateUserInfo(e->dwUin));
    }
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        for (auto& [e, user] : entries) {
            // The file name is the uin, such as 12345.bmp. Ten digits, the extension and the
            // terminator take 15 of the 32 characters.
            char name[32];
            std::snprintf(name, sizeof name, "%u.bmp", unsigned(e->dwUin));
            tag_st_stru16 path;
            // If no path can be made, the old one stays, but the addresses, signature and hash
            // below are still updated.
            if (GetHeadPicPath(tag_st_stru16(name, -1), path)) user->strHPATH = path;
            user->strHURL1 = url1;
            user->strHURL2 = url2;
            user->strHSIGN = sign;
            user->cHITYE = e->cPicType;
            HexEncodeBufW(e->bufHash, user->strHHASH);
            download.push_back(e->dwUin);
        }
    }
    // Called after the block above has released the write lock, since PullHeadPics takes locks of
    // its own and hands the users to the puller.
    PullHeadPics(download);
    UpdateHeadInfoUrl(retry, 1);
    return 1;
}

void CBuddyEngine::PullHeadPics(const std::vector<uint64_t>& uins) {
    const uint64_t self = GetSelfUin();
    // Two groups, so the own picture and those of users who are not offline are requested before
    // the rest. Being sets, they also drop repeated uins and order each group by uin.
    std::set<uint64_t> first, second;
    for (uint64_t uin : uins) {
        tag_user_info* user = nullptr;
        // A successful query comes with a hold on the user that UnlockRelease below gives back.
        // Unknown users are skipped and need no release.
        if (!m_pUsers->QueryUserInfo(uin, &user)) continue;
        int32_t status;
        {
            CRWLockGuard r(user->GetLock(), true);
            // The status is copied under the read lock, so it can still be used after the user has
            // been released.
            status = user->nStatus;
        }
        user->UnlockRelease();
        (uin == self || status != kUserStatusOffline ? first : second).insert(uin);
    }
    IHeadPicPuller* puller = GetHeadPicPuller();
    for (uint64_t uin : first) puller->PullHeadPic(uin, 1);
    for (uint64_t uin : second) puller->PullHeadPic(uin, 0);
}

bool CBuddyEngine::SetUserHeadInfo(uint64_t uUin, const tag_st_stru16& path, uint32_t dwTimestamp) {
    tag_user_info* user = m_pUsers->FindUserInfo(uUin);
    // An unknown user is not created here. The call succeeds without storing or reporting
    // anything.
    if (!user) return true;
    {
        CRWLockGuard w(m_pUsers->GetLock(), false);
        user->strHPATH = path;
        // Path and time are set under one lock, so a reader holding it never sees a new picture
        // with the old time.
        user->dwHTMS = dwTimestamp;
    }
    if (IIMNotify* n = GetIMNotify()) {
        IMLog(3, kModule, "SetUserHeadInfo Notify UI HeadInfo Change...[%llu]", (unsigned long long)uUin);
        n->OnHeadInfoChange(std::vector<uint64_t>{uUin});
    }
    return true;
}
