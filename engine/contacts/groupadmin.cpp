// The user-driven side of the group engine: finding and joining groups,
// invitations, administration, member cards, masks and the PC message
// configuration, the save-messages flag, the group system messages and the
// group's web-login address.
#include <cstdio>

#include "engine/base/guid.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/contacts/groupengine.h"
#include "engine/core/imnotify.h"
#include "engine/signin/extcmd.h"
#include "engine/storage/infocenter.h"

namespace {

constexpr const char* kModule = "GroupEngine";

using ull = unsigned long long;

// May return null, so each use tests the result before calling it.
IIMNotify* Notify() { return GetIMNotify(); }

// Card byte on the wire from member byte 2.
uint8_t CardByteOf(uint8_t cMemberByte2) {
    // 0 becomes 2, 1 becomes 0, and every other value becomes 1.
    if (cMemberByte2 == 0) return 2;
    if (cMemberByte2 == 1) return 0;
    return 1;
}

// Keys of sub-command 8 and of the member invitation.
constexpr uint32_t AckKey(uint8_t cKind) { return GROUP_SUB_ACK + 256u * cKind; }
constexpr uint32_t kInviteKey = GROUP_SUB_MODIFYMEM + 65536u * 1;

// Requests hold 32-bit numbers while the shell's notices take 64-bit ones.
std::vector<uint64_t> Widen(const std::vector<uint32_t>& uins) { return std::vector<uint64_t>(uins.begin(), uins.end()); }

// A found group as the shell sees it: the requested code unless an entry came.
tag_group_info* FoundGroup(uint32_t dwCode, const tag_pt_group_finger_info* e) {
    // The caller owns the new record and must release it with UnlockRelease.
    tag_group_info* g = tag_group_info::CreateInstance();
    g->uCODE = dwCode;
    // Failed searches and time-outs end here with only the code filled in, which lets the shell
    // match the result to its search.
    if (!e) return g;
    g->uUIN = e->dwGroupUin;
    g->uCODE = e->dwGroupCode;
    g->cTYPE = e->cKind;
    g->uOWNER = e->dwBase1;
    g->cGOP = e->cBase2;
    g->dwCLASS = e->dwBase3;
    g->dwCLASSEx = e->dwBase5;
    g->wMMAX = e->wBase6;
    g->wFACE = e->wBase9;
    CopyStStrU16(g->strNAME, e->strText1);
    CopyStStrU16(g->strNOTI, e->strText4);
    return g;
}

}  // namespace

// Fills out only when the complete address fits; an empty host, a zero own number or an empty key
// fails before anything is formatted.
bool BuildGroupWebLoginUrl(const std::string& host, uint64_t uSelf, const tag_st_stru16& keyHex, uint64_t uGroup,
                           tag_st_stru16& out) {
    if (host.empty() || uSelf == 0 || keyHex.IsEmpty()) return false;
    tag_st_str key(keyHex);
    // One byte more than the limit, for the terminator. snprintf returns the length the whole text
    // needs, not the length it wrote, so the test below notices a text that was cut.
    char url[CGroupEngine::kMaxUrlLen + 1];
    const int n = std::snprintf(url, sizeof url, "%s/group2?ptlang=%lu&clientuin=%llu&clientkey=%s&guin=%llu&type=%u",
                                WebLoginOrigin(host).c_str(), 2052ul, ull(uSelf), key.c_str(), ull(uGroup), 0u);
    // Never cut short: an address that does not fit is no address.
    if (n <= 0 || size_t(n) > CGroupEngine::kMaxUrlLen) return false;
    return StringUTF82UTF16(url, n, out);
}

// ---- requests ----

bool CGroupEngine::FindGroup(uint64_t uCode) {
    // Only the low 32 bits travel and serve as the second half of the pending key. IsPending and
    // Send must be given the same pair, or a repeated search would not be recognised.
    const uint32_t code = uint32_t(uCode);
    if (IsPending(GROUP_SUB_FINGER, code)) {
        IMLog(4, kModule, "To FindGroup uGroupCode[%llu],is updating...,not call again", ull(uCode));
        return true;
    }
    auto* rq = tag_pt_group_finger_rq::CreateInstance();
    rq->cSearchKind = 1;
    rq->dwGroupCode = code;
    const bool ok = Send(rq, GROUP_SUB_FINGER, code);
    IMLog(2, kModule, "FindGroup GroupCode[%llu] bRet[%d]...", ull(uCode), int(ok));
    rq->UnlockRelease();
    // True also when the send failed, which shows only in the log; the result of the search itself
    // comes through OnFindGroupResult.
    return true;
}

bool CGroupEngine::DirectJoinGroup(uint64_t uGroup, uint64_t u64Value) {
    // The key is built from the low 32 bits of the caller's value, not from the group number.
    if (IsPending(GROUP_SUB_ADD, uint32_t(u64Value))) {
        IMLog(4, kModule, "To DirectJoinGroup dwGroupId[%llu],is updating...,not call again", ull(uGroup));
        return true;
    }
    auto* rq = tag_pt_group_add_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    // Kept whole on the request, because the reply and the time-out hand it back to the shell to
    // identify the call.
    rq->u64CallerValue = u64Value;
    const bool ok = Send(rq, GROUP_SUB_ADD, uint32_t(u64Value));
    IMLog(2, kModule, "DirectJoinGroup dwGroupId[%llu] bRet[%d]...", ull(uGroup), int(ok));
    rq->UnlockRelease();
    return true;
}

// Builds the request for all five kinds of join and invitation answers; cKind later picks the
// notice in Reply_Ack and OnTimeOutAdmin. With bKeyed the request can be found by IsPending,
// without it the request goes straight to the sender. The text and the blob are copied into the
// request, which outlives this call.
bool CGroupEngine::SendAck(uint64_t uGroup, uint8_t cKind, uint64_t uOther, const tag_st_stru16& text,
                           const tag_st_buf& blob, bool bKeyed) {
    auto* rq = tag_pt_group_ack_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    rq->cKind = cKind;
    rq->dwOtherUin = uint32_t(uOther);
    CopyStStrU16(rq->strText, text);
    CopyStBuf(rq->bufBlob, blob);
    bool ok;
    if (!bKeyed) {
        // An administrator may answer several requesters of one group at the same time, so these
        // requests carry no key and none holds back another.
        rq->m_u64UserValue = 0;
        IZRCSSender* s = Sender();
        ok = s && s->SendData(rq, &m_codec, Sink());
    } else if (cKind == GROUP_ACK_REQUEST_JOIN) {
        // The join request puts the kind key first and the group second; the kinds below use the
        // opposite order. The IsPending calls in RequestJoinGroup, AcceptInvite and DenyInvite
        // follow the same orders and must change together with these lines.
        ok = Send(rq, AckKey(cKind), uint32_t(uGroup));
    } else {
        ok = Send(rq, uint32_t(uGroup), AckKey(cKind));
    }
    // Drops the reference from CreateInstance, whether or not the send worked.
    rq->UnlockRelease();
    return ok;
}

bool CGroupEngine::RequestJoinGroup(uint64_t uGroup, const tag_st_buf& blob, const tag_st_stru16& text) {
    // One join request per group at a time; the key ignores the text and the blob, so a repeat
    // with another text also counts as pending.
    if (IsPending(AckKey(GROUP_ACK_REQUEST_JOIN), uint32_t(uGroup))) {
        IMLog(4, kModule, "To RequestJoinGroup dwGroupId[%llu],is updating...,not call again", ull(uGroup));
        return true;
    }
    const bool ok = SendAck(uGroup, GROUP_ACK_REQUEST_JOIN, 0, text, blob, true);
    IMLog(2, kModule, "RequestJoinGroup uGroupUin[%llu] bRet[%d]...", ull(uGroup), int(ok));
    return true;
}

bool CGroupEngine::AcceptInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_buf& blob) {
    // The key holds the group and the kind but not the inviter. While one acceptance for the group
    // is under way, another returns true without sending.
    if (IsPending(uint32_t(uGroup), AckKey(GROUP_ACK_ACCEPT_INVITE))) {
        IMLog(2, kModule, "AcceptInvite is Sending,not call again");
        return true;
    }
    const bool ok = SendAck(uGroup, GROUP_ACK_ACCEPT_INVITE, uInviter, tag_st_stru16(), blob, true);
    IMLog(2, kModule, "AcceptInvite uGroupUin[%llu] bRet[%d]", ull(uGroup), int(ok));
    // Unlike RequestJoinGroup, this returns the send result, so false means that nothing went out.
    return ok;
}

bool CGroupEngine::DenyInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_stru16& text, const tag_st_buf& blob) {
    // Accepting and denying have different keys, so a pending acceptance does not stop a denial
    // for the same group.
    if (IsPending(uint32_t(uGroup), AckKey(GROUP_ACK_DENY_INVITE))) {
        IMLog(2, kModule, "DenyInvite is Sending,not call again");
        return true;
    }
    const bool ok = SendAck(uGroup, GROUP_ACK_DENY_INVITE, uInviter, text, blob, true);
    IMLog(2, kModule, "DenyInvite uGroupUin[%llu] bRet[%d]", ull(uGroup), int(ok));
    return ok;
}

bool CGroupEngine::AdmAcceptJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_buf& blob) {
    // Sent without a key and without a pending test, so calling this twice sends two answers. The
    // member is added to the store only when the reply reports success.
    const bool ok = SendAck(uGroup, GROUP_ACK_ADM_ACCEPT, uRequester, tag_st_stru16(), blob, false);
    IMLog(2, kModule, "AdmAcceptJoinRequest uGroupUin[%llu] bRet[%d]", ull(uGroup), int(ok));
    return ok;
}

bool CGroupEngine::AdmDenyJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                                      const tag_st_buf& blob) {
    const bool ok = SendAck(uGroup, GROUP_ACK_ADM_DENY, uRequester, text, blob, false);
    IMLog(2, kModule, "AdmDenyJoinRequest uGroupUin[%llu] bRet[%d]", ull(uGroup), int(ok));
    return ok;
}

bool CGroupEngine::AdmInviteUser(uint64_t uGroup, const std::vector<uint64_t>& uins) {
    if (uins.empty()) return false;
    // One invitation per group at a time; the list of users is not part of the key.
    if (IsPending(uint32_t(uGroup), kInviteKey)) {
        IMLog(2, kModule, "AdmInviteUser is Sending,not call again");
        return true;
    }
    auto* rq = tag_pt_group_modifymem_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    // Marks the request as an invitation. The reply and time-out handlers ignore sub-command
    // GROUP_SUB_MODIFYMEM with another operation.
    rq->cOperation = 1;
    for (uint64_t u : uins) rq->vUins.push_back(uint32_t(u));
    const bool ok = Send(rq, uint32_t(uGroup), kInviteKey);
    IMLog(2, kModule, "AdmInviteUser uGroupUin[%llu] size[%d] bRet[%d]", ull(uGroup), int(uins.size()), int(ok));
    rq->UnlockRelease();
    return ok;
}

bool CGroupEngine::SetGroupMemCard(tag_group_mem_info* pCard) {
    if (!pCard) return false;
    const uint64_t group = pCard->uGroupUin, member = pCard->uMemberUin;
    IMLog(2, kModule, "SetGroupMemCard groupuin[%llu] memuin[%llu]", ull(group), ull(member));
    // Only a member already in the store can get a new card, and Reply_SetGroupMemCardInfo writes
    // to that same record.
    if (!m_pGroups->FindGroupMemInfo(group, member)) {
        IMLog(1, kModule, "SetGroupMemCardInfo ,not find !!!");
        return false;
    }
    // The pending twin must be for the same group: its body holds the group after the sub-command.
    const uint8_t groupBytes[4] = {uint8_t(group >> 24), uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)};
    // Compares 4 bytes at offset 1 of the pending body, in big-endian order: group 0x01020304 is
    // sought as 01 02 03 04. The key holds only the member, who can be in several groups, so
    // without the pattern a change in one group would hold back a change in another. groupBytes
    // must live until IsPending returns.
    const tag_st_cs_pattern pattern{1, 4, groupBytes};
    if (IsPending(GROUP_SUB_SETMEMREMARK, uint32_t(member), &pattern)) {
        IMLog(1, kModule, "SetGroupMemCard,IsSending not call again !!!");
        return true;
    }
    auto* rq = tag_pt_group_setmemremark_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(group);
    tag_pt_group_memremark_info card;
    card.dwMemberUin = uint32_t(member);
    card.dwCardFlags = pCard->cCF == 0 ? 2 : 0;
    CopyStStrU16(card.strName, pCard->strNK);
    card.cCardByte = CardByteOf(pCard->cCFE);
    CopyStStrU16(card.strText2, pCard->strPH);
    CopyStStrU16(card.strText3, pCard->strEM);
    CopyStStrU16(card.strText4, pCard->strME);
    rq->vCards.push_back(std::move(card));
    // Taken before the card is attached, because the reply and time-out handlers read it through
    // m_pAttach after this method has returned.
    pCard->AddRefRdLock();
    rq->SetAttach(pCard);
    const bool ok = Send(rq, GROUP_SUB_SETMEMREMARK, uint32_t(member));
    IMLog(2, kModule, "To SetGroupMemCard groupuin[%llu] memuin[%llu] bRet[%d]", ull(group), ull(member), int(ok));
    rq->UnlockRelease();
    return ok;
}

bool CGroupEngine::SetGroupMsgMask(const GroupFlagMap& masks) {
    if (masks.empty()) return false;
    // The second key is 0, so one mask request runs at a time for the whole engine, whatever
    // groups it names.
    if (IsPending(GROUP_SUB_SET_MSGMASK, 0)) {
        IMLog(2, kModule, "SetGroupMsgMask is sending, not call again");
        return true;
    }
    auto* rq = tag_pt_group_set_msgmask_rq::CreateInstance();
    // The stored masks stay as they are here; Reply_SetGroupMsgMask applies these entries once the
    // server has agreed. Each mask becomes exactly 1 or 0, which that method relies on.
    for (const auto& [group, masked] : masks) rq->vEntries.push_back({uint32_t(group), uint8_t(masked ? 1 : 0)});
    const bool ok = Send(rq, GROUP_SUB_SET_MSGMASK, 0);
    IMLog(2, kModule, "SetGroupMsgMask.... bRet[%d]", int(ok));
    rq->UnlockRelease();
    return ok;
}

bool CGroupEngine::SetGroupMsgConfigOfPC(uint64_t uGroup, uint64_t u64Value, uint8_t cConfig) {
    // Also keyed with 0: while one group's configuration is under way, a call for another group
    // returns true without sending.
    if (IsPending(GROUP_SUB_COMMITCONFIG, 0)) {
        IMLog(2, kModule, "SetGroupMsgConfigOfPC is sending, not call again");
        return true;
    }
    auto* rq = tag_pt_group_commitconfig_rq::CreateInstance();
    rq->dwGroupUin = uint32_t(uGroup);
    rq->dwValue = uint32_t(u64Value);
    rq->cByte = cConfig;
    const bool ok = Send(rq, GROUP_SUB_COMMITCONFIG, 0);
    IMLog(2, kModule, "SetGroupMsgConfigOfPC.... bRet[%d]", int(ok));
    rq->UnlockRelease();
    return ok;
}

// Changes only the stored flag and sends nothing. Groups that are not stored are skipped, and the
// answer is true for every non-empty map, even if none of its groups was found.
bool CGroupEngine::SetGroupMsgSave(const GroupFlagMap& saves) {
    if (saves.empty()) return false;
    for (const auto& [group, save] : saves) {
        tag_group_info* g = m_pGroups->FindGroupInfo(group);
        if (!g) continue;
        // Taken anew for each group and held only for the one write. Record writes in these
        // methods make the guard with false.
        CRWLockGuard w(m_pGroups->GetGroupLock(), false);
        g->cSAVEM = save ? 1 : 0;
    }
    return true;
}

// ---- the web-login address ----

void CGroupEngine::ReportUrl(bool bSuccess, uint64_t uGroup, const tag_st_stru16& url) {
    if (IIMNotify* n = Notify()) n->OnGetAGroupCommunityUrl(bSuccess ? 1 : 0, uGroup, url);
}

// With a cached ticket the address is built and reported at once. Without one, bRetry decides:
// true queues the group and asks for a new signature, false reports failure. The address reaches
// the shell through ReportUrl; the return value only tells whether the request succeeded or was
// started.
bool CGroupEngine::GetAGroupCommunityUrl(uint64_t uGroup, bool bRetry) {
    tag_st_buf ticket;
    if (m_pLinks->GetCachedTicket(ticket, TICKET_SIG17) && !ticket.IsEmpty()) {
        tag_st_stru16 hex, url;
        // An encoding that fails or an address that is too long still produces a failure notice,
        // so the shell is not left waiting.
        if (!HexEncodeBufW(ticket, hex) || !BuildGroupWebLoginUrl(GetWebLoginHost(), GetSelfUin(), hex, uGroup, url)) {
            IMLog(1, kModule, "GetAGroupCommunityUrl group[%llu], the address cannot be made", ull(uGroup));
            ReportUrl(false, uGroup, tag_st_stru16());
            return false;
        }
        ReportUrl(true, uGroup, url);
        return true;
    }
    if (bRetry) {
        // Queued before the update is asked for, so that OnUpdateSignature finds it however soon
        // it is called. A group asked for twice is queued twice and gets two notices.
        m_waitingUrl.push_back(uGroup);
        return m_pLinks->UpdateSignature(this);
    }
    ReportUrl(false, uGroup, tag_st_stru16());
    return false;
}

void CGroupEngine::OnUpdateSignature(bool bSuccess) {
    // A signature update that nobody here waited for needs no work.
    if (m_waitingUrl.empty()) return;
    std::vector<uint64_t> waiting;
    // Empties the member before the loop. A request the shell makes from inside a notice then goes
    // into m_waitingUrl instead of changing the list being walked.
    waiting.swap(m_waitingUrl);
    for (uint64_t g : waiting) {
        // Passing false for bRetry means that a ticket still missing after the update ends in a
        // failure notice, not in another update, so there is no endless round.
        if (bSuccess)
            GetAGroupCommunityUrl(g, false);
        else
            ReportUrl(false, g, tag_st_stru16());
    }
}

// ---- replies and time-outs ----

bool CGroupEngine::OnReplyAdmin(uint8_t cSubCmd, tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    // True means that the sub-command belongs to this half of the engine, even when the records
    // have an unexpected type and nothing is done. False leaves it to the caller. dynamic_cast
    // gives null for a null record and for a wrong type alike, so one test in each handler covers
    // both.
    switch (cSubCmd) {
        case GROUP_SUB_FINGER:
            Reply_FindGroup(dynamic_cast<tag_pt_group_finger_rs*>(pRs), dynamic_cast<tag_pt_group_finger_rq*>(pRq));
            return true;
        case GROUP_SUB_ADD: {
            auto* rs = dynamic_cast<tag_pt_group_add_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_group_add_rq*>(pRq);
            if (!rs || !rq) return true;
            IMLog(2, kModule, "Reply_DirectJoinGroup cResult[%d]", int(rs->cResult));
            if (IIMNotify* n = Notify())
                n->OnDirectJoinGroupResult(rs->cResult == 0, rq->dwGroupUin, rq->u64CallerValue, rs->cReply,
                                           rs->strError);
            return true;
        }
        case GROUP_SUB_ACK:
            Reply_Ack(dynamic_cast<tag_pt_group_ack_rs*>(pRs), dynamic_cast<tag_pt_group_ack_rq*>(pRq));
            return true;
        case GROUP_SUB_MODIFYMEM: {
            auto* rs = dynamic_cast<tag_pt_group_modifymem_rs*>(pRs);
            auto* rq = dynamic_cast<tag_pt_group_modifymem_rq*>(pRq);
            if (!rs || !rq || rq->cOperation != 1) return true;
            IMLog(2, kModule, "Reply_AdmInviteUser cResult[%d]", int(rs->cResult));
            // The users come from the request, so the shell gets back the whole list it invited.
            if (IIMNotify* n = Notify()) n->OnAdmInviteUserResult(rs->cResult == 0, rq->dwGroupUin, Widen(rq->vUins));
            return true;
        }
        case GROUP_SUB_SETMEMREMARK:
            Reply_SetGroupMemCardInfo(dynamic_cast<tag_pt_group_setmemremark_rs*>(pRs),
                                      dynamic_cast<tag_pt_group_setmemremark_rq*>(pRq));
            return true;
        case GROUP_SUB_SET_MSGMASK:
            Reply_SetGroupMsgMask(dynamic_cast<tag_pt_group_set_msgmask_rs*>(pRs),
                                  dynamic_cast<tag_pt_group_set_msgmask_rq*>(pRq));
            return true;
        case GROUP_SUB_COMMITCONFIG:
            Reply_SetGroupMsgConfigOfPC(dynamic_cast<tag_pt_group_commitconfig_rs*>(pRs),
                                        dynamic_cast<tag_pt_group_commitconfig_rq*>(pRq));
            return true;
        default:
            return false;
    }
}

void CGroupEngine::Reply_FindGroup(tag_pt_group_finger_rs* pRs, tag_pt_group_finger_rq* pRq) {
    if (!pRs || !pRq) return;
    const uint32_t code = pRq->dwGroupCode;
    uint8_t result = pRs->cResult;
    const tag_pt_group_finger_info* first = nullptr;
    if (result != 0) {
        IMLog(1, kModule, "Reply_FindGroup fail GroupCode[%u] cRet[%d]", unsigned(code), int(result));
    } else if (pRs->arGroups.empty()) {
        IMLog(1, kModule, "Reply_FindGroup fail size = 0,GroupCode[%u] cRet[%d]", unsigned(code), int(result));
        // An answer without an error but with no group is turned into result 1. The shell
        // therefore sees 0 only together with a real entry.
        result = 1;
    } else {
        // Only the first entry is used. It still belongs to the reply; FoundGroup copies what it
        // needs into its own record.
        first = pRs->arGroups[0];
    }
    tag_group_info* g = FoundGroup(code, first);
    if (IIMNotify* n = Notify()) n->OnFindGroupResult(result, g, pRs->strError);
    // Released after the notice, since the shell is handed this record by pointer.
    g->UnlockRelease();
}

void CGroupEngine::Reply_Ack(tag_pt_group_ack_rs* pRs, tag_pt_group_ack_rq* pRq) {
    if (!pRs || !pRq) return;
    // The group and the other user are taken from the request, which also tells through cKind
    // which of the five answers this is.
    const uint64_t group = pRq->dwGroupUin, other = pRq->dwOtherUin;
    const bool ok = pRs->cResult == 0;
    IIMNotify* n = Notify();
    switch (pRq->cKind) {
        case GROUP_ACK_REQUEST_JOIN:
            IMLog(2, kModule, "Reply_RequestJoinGroup cResult[%d]", int(pRs->cResult));
            if (n) n->OnRequestJoinGroupResult(ok, group, pRs->strError);
            break;
        case GROUP_ACK_ADM_ACCEPT:
            IMLog(2, kModule, "Reply_AdmAcceptJoinRequest cResult[%d]", int(pRs->cResult));
            if (ok) {
                // The store changes before the shell is told, so the new member is already stored
                // when the notice arrives. The two calls after it then ask for the member's card
                // and details.
                AddMember(group, other);
                UpdateGroupMemDetailCard(group, other);
                m_pLinks->UpdateDetailInfo(other);
            }
            // Fetched again, because the updates above ran since the first fetch and the earlier
            // pointer may no longer be the registered one.
            if ((n = Notify())) n->OnAdmAcceptJoinRequestResult(ok, group, other);
            break;
        case GROUP_ACK_ADM_DENY:
            IMLog(2, kModule, "Reply_AdmDenyJoinRequest cResult[%d]", int(pRs->cResult));
            if (n) n->OnAdmDenyJoinRequestResult(ok, group, other);
            break;
        case GROUP_ACK_ACCEPT_INVITE:
            IMLog(2, kModule, "Reply_AcceptInvite cResult[%d]", int(pRs->cResult));
            // The request supplies just the group number, so the code, kind and sender are passed
            // as 0. Joins announced by a system message pass the code and kind they carry.
            if (ok) AddGroup(group, 0, 0, 0);
            if ((n = Notify())) n->OnAcceptInviteResult(ok, group, other);
            break;
        case GROUP_ACK_DENY_INVITE:
            IMLog(2, kModule, "Reply_DenyInvite cResult[%d]", int(pRs->cResult));
            if (n) n->OnDenyInviteResult(ok, group, other);
            break;
        default:
            break;
    }
}

void CGroupEngine::Reply_SetGroupMemCardInfo(tag_pt_group_setmemremark_rs* pRs, tag_pt_group_setmemremark_rq* pRq) {
    if (!pRs || !pRq) return;
    // The card the shell passed to SetGroupMemCard, carried here by the request. It can be null,
    // which counts as failure below.
    auto* card = dynamic_cast<tag_group_mem_info*>(pRq->m_pAttach);
    IMLog(2, kModule, "Reply_SetGroupMemCardInfo cResult[%d]", int(pRs->cResult));
    bool ok = false;
    if (pRs->cResult == 0 && card) {
        // Looked up again, because the member may have left the group while the request was under
        // way. Then ok stays false although the server accepted the card.
        if (tag_group_mem_info* rec = m_pGroups->FindGroupMemInfo(card->uGroupUin, card->uMemberUin)) {
            CRWLockGuard w(m_pGroups->GetMemberLock(), false);
            rec->cGD = card->cCFE;
            CopyStStrU16(rec->strNK, card->strNK);
            CopyStStrU16(rec->strPH, card->strPH);
            CopyStStrU16(rec->strEM, card->strEM);
            CopyStStrU16(rec->strME, card->strME);
            // A card with cCF set clears the byte; otherwise bit 0x08 is added and the other bits
            // stay, so 0x01 becomes 0x09.
            rec->cCFE = card->cCF ? 0 : uint8_t(rec->cCFE | 0x08);
            ok = true;
        }
    }
    if (IIMNotify* n = Notify()) n->OnSetGroupMemCardInfoResult(ok ? 1 : 0, card);
}

void CGroupEngine::Reply_SetGroupMsgMask(tag_pt_group_set_msgmask_rs* pRs, tag_pt_group_set_msgmask_rq* pRq) {
    if (!pRs || !pRq) return;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_SetGroupMsgMask fail Ret[%d]", int(pRs->cResult));
    } else {
        // The masks are those of the request, applied only after a result of 0. SetGroupMsgMask
        // wrote just 0 or 1, so the comparison gives back the shell's choice.
        for (const tag_pt_uin_msgmask_info& e : pRq->vEntries) SetMaskFlag(e.dwGroupUin, e.cMask == 1);
    }
    if (IIMNotify* n = Notify()) n->OnSetGroupMsgMaskResult(pRs->cResult == 0);
}

void CGroupEngine::Reply_SetGroupMsgConfigOfPC(tag_pt_group_commitconfig_rs* pRs, tag_pt_group_commitconfig_rq* pRq) {
    if (!pRs || !pRq) return;
    // On failure the notice names the group that was asked for; on success it names the one in the
    // reply.
    uint64_t group = pRq->dwGroupUin;
    if (pRs->cResult != 0) {
        IMLog(1, kModule, "Reply_SetGroupMsgConfigOfPC fail Ret[%d]", int(pRs->cResult));
    } else {
        group = pRs->dwGroupUin;
        // Only configurations 0 and 3 touch the stored mask: 0 clears it and 3 sets it. With 1 or
        // 2 the mask stays as it was, though the shell still hears of the success.
        if (pRq->cByte == 0) SetMaskFlag(group, false);
        else if (pRq->cByte == 3) SetMaskFlag(group, true);
    }
    if (IIMNotify* n = Notify()) n->OnSetGroupMsgConfigOfPCResult(pRs->cResult == 0, group);
}

bool CGroupEngine::OnTimeOutAdmin(uint8_t cSubCmd, tag_pt_cs_rq* pRq) {
    // Follows the cases of OnReplyAdmin and sends the matching notice with a failure result, so a
    // lost request still ends for the shell. Nothing in the store changes here, and an empty text
    // takes the place of the server's error text.
    IIMNotify* n = Notify();
    const tag_st_stru16 none;
    switch (cSubCmd) {
        case GROUP_SUB_FINGER: {
            auto* rq = dynamic_cast<tag_pt_group_finger_rq*>(pRq);
            if (!rq) return true;
            IMLog(1, kModule, "finger group groupcode[%u] timeout", unsigned(rq->dwGroupCode));
            tag_group_info* g = FoundGroup(rq->dwGroupCode, nullptr);
            // 255 is the result passed for a time-out, along with a record that holds only the
            // requested code.
            if (n) n->OnFindGroupResult(255, g, none);
            g->UnlockRelease();
            return true;
        }
        case GROUP_SUB_ADD: {
            auto* rq = dynamic_cast<tag_pt_group_add_rq*>(pRq);
            if (!rq) return true;
            IMLog(1, kModule, "join group groupUin[%u] timeout", unsigned(rq->dwGroupUin));
            if (n) n->OnDirectJoinGroupResult(0, rq->dwGroupUin, rq->u64CallerValue, 0, none);
            return true;
        }
        case GROUP_SUB_ACK: {
            auto* rq = dynamic_cast<tag_pt_group_ack_rq*>(pRq);
            if (!rq) return true;
            IMLog(1, kModule, "JOIN_ACK_INVITE groupUin[%u] cType[%d] timeout", unsigned(rq->dwGroupUin),
                  int(rq->cKind));
            // Every case below only notifies, so without a notify object nothing is left to do.
            if (!n) return true;
            const uint64_t group = rq->dwGroupUin, other = rq->dwOtherUin;
            switch (rq->cKind) {
                case GROUP_ACK_REQUEST_JOIN: n->OnRequestJoinGroupResult(0, group, none); break;
                case GROUP_ACK_ADM_ACCEPT: n->OnAdmAcceptJoinRequestResult(0, group, other); break;
                case GROUP_ACK_ADM_DENY: n->OnAdmDenyJoinRequestResult(0, group, other); break;
                case GROUP_ACK_ACCEPT_INVITE: n->OnAcceptInviteResult(0, group, other); break;
                case GROUP_ACK_DENY_INVITE: n->OnDenyInviteResult(0, group, other); break;
                default: break;
            }
            return true;
        }
        case GROUP_SUB_MODIFYMEM: {
            auto* rq = dynamic_cast<tag_pt_group_modifymem_rq*>(pRq);
            // Consumed without a notice when the operation is not the invitation, just as in
            // OnReplyAdmin.
            if (!rq || rq->cOperation != 1) return true;
            if (n) n->OnAdmInviteUserResult(0, rq->dwGroupUin, Widen(rq->vUins));
            return true;
        }
        case GROUP_SUB_SETMEMREMARK: {
            auto* rq = dynamic_cast<tag_pt_group_setmemremark_rq*>(pRq);
            if (!rq) return true;
            auto* card = dynamic_cast<tag_group_mem_info*>(rq->m_pAttach);
            IMLog(1, kModule, "SetGroupMemCardInfo groupUin[%llu] MemUin[%llu] timeout", ull(rq->dwGroupUin),
                  ull(card ? card->uMemberUin : 0));
            // The attached card goes back with the failure, and the stored member keeps its old
            // values.
            if (n) n->OnSetGroupMemCardInfoResult(0, card);
            return true;
        }
        case GROUP_SUB_SET_MSGMASK:
            IMLog(1, kModule, "SetGroupMsgMask timeout");
            // The notice carries no group, so the request is not even looked at.
            if (n) n->OnSetGroupMsgMaskResult(0);
            return true;
        case GROUP_SUB_COMMITCONFIG: {
            auto* rq = dynamic_cast<tag_pt_group_commitconfig_rq*>(pRq);
            if (!rq) return true;
            IMLog(1, kModule, "SET_GROUP_CONFIG of pc timeout [%u]", unsigned(rq->dwGroupUin));
            if (n) n->OnSetGroupMsgConfigOfPCResult(0, rq->dwGroupUin);
            return true;
        }
        default:
            return false;
    }
}

// ---- group system messages ----

void CGroupEngine::OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) {
    IMLog(2, kModule, "OnSysMsg wCmd[0x%x]", unsigned(wSubCmd));
    if (!pMsg) return;
    tag_pt_cs_rs* rec = nullptr;
    // The decoder chooses the record type by the sub-command. The static_casts below rely on that
    // match, so a new case needs a decoder that makes exactly the type it casts to.
    if (!m_pushDecoder.Decode(wSubCmd, pMsg->bufPayload, &rec) || !rec) {
        IMLog(1, kModule, "OnSysMsg DecodeBuffer fail!!! wCmd[0x%x]", unsigned(wSubCmd));
        return;
    }
    // For these messages the sender field holds the group's number, and it is the group every
    // handler works with.
    const uint64_t group = pMsg->dwFromUin;
    switch (wSubCmd) {
        case GROUP_SYSMSG_NEWMEMBER:
            OnSysMsg_NewMember(group, static_cast<tag_pt_groupmemnew_rs*>(rec));
            break;
        case GROUP_SYSMSG_MEMEXIT:
            OnSysMsg_MemExit(group, static_cast<tag_pt_groupmemnew_rs*>(rec));
            break;
        // The plain and the UTF form decode to the same record type and share one handler; the
        // same holds for the pairs below.
        case GROUP_SYSMSG_REQUIRE:
        case GROUP_SYSMSG_REQUIRE_UTF:
            OnSysMsg_ReqireJion(group, static_cast<tag_pt_grouprequire_rs*>(rec));
            break;
        case GROUP_SYSMSG_ACCEPT:
        case GROUP_SYSMSG_ACCEPT_UTF:
            OnSysMsg_AcceptJion(group, static_cast<tag_pt_groupaccept_rs*>(rec));
            break;
        case GROUP_SYSMSG_REJECT:
        case GROUP_SYSMSG_REJECT_UTF:
            OnSysMsg_RejectJion(group, static_cast<tag_pt_groupaccept_rs*>(rec));
            break;
        case GROUP_SYSMSG_MGR_INVITEMEM:
        case GROUP_SYSMSG_MGR_INVITEMEM_UTF:
            OnSysMsg_Manager_InviteMem(group, static_cast<tag_pt_group_managerinvitemem_rs*>(rec));
            break;
        case GROUP_SYSMSG_SEQCHANGE:
            OnSysMsg_GroupSeqChange(group, static_cast<tag_pt_group_seqchange_rs*>(rec));
            break;
        default:
            break;
    }
    // The record ends with this call, so the handlers must copy what they want to keep. An unknown
    // sub-command also reaches this release.
    rec->UnlockRelease();
}

void CGroupEngine::OnSysMsg_NewMember(uint64_t uGroup, tag_pt_groupmemnew_rs* pRs) {
    IMLog(2, kModule, "OnSysMsg_NewMember dwMemUin[%u] dwGroupUin[%u]", unsigned(pRs->dwMemberUin), unsigned(uGroup));
    // Matters only when the own account has joined a group that is not stored yet. Other members'
    // arrivals are ignored here, and so is a repeat of this message.
    if (pRs->dwMemberUin != GetSelfUin() || IsStored(uGroup)) return;
    AddGroup(uGroup, pRs->dwGroupCode, pRs->cKind, 0);
    if (IIMNotify* n = Notify()) n->OnGroupNewMember(uGroup, pRs->dwOperatorUin, pRs->strText, pRs->cType);
}

void CGroupEngine::OnSysMsg_MemExit(uint64_t uGroup, tag_pt_groupmemnew_rs* pRs) {
    const uint8_t op = pRs->cType;
    IMLog(2, kModule, "OnSysMsg_MemExit dwMemUin[%u] dwGroupUin[%u] cOpType[%d]", unsigned(pRs->dwMemberUin),
          unsigned(uGroup), int(op));
    const uint64_t self = GetSelfUin();
    // Leaves only types 1 to 3 for a stored group; everything after this line counts on that.
    if (!IsStored(uGroup) || op < 1 || op > 3) return;
    // A type 3 exit that the own account carried out itself changes nothing here and gives no
    // notice.
    if (op == 3 && pRs->dwOperatorUin == self) return;
    // Type 1, or the own account leaving, drops the whole group. Otherwise one member goes: type 2
    // for member 1001 removes just 1001, while type 2 for the own number deletes the group.
    if (op == 1 || pRs->dwMemberUin == self)
        DeleteGroup(uGroup);
    else
        RemoveGroupMember(uGroup, pRs->dwMemberUin);
    // Sent after the store has changed, so the group or member is already gone from it when the
    // shell hears of the exit.
    if (IIMNotify* n = Notify()) n->OnGroupMemExit(uGroup, pRs->dwOperatorUin, pRs->strText, op);
}

void CGroupEngine::OnSysMsg_ReqireJion(uint64_t uGroup, tag_pt_grouprequire_rs* pRs) {
    IMLog(2, kModule, "OnSysMsg_ReqireJion dwRequestUin[%u] dwGroupUin[%u]", unsigned(pRs->dwRequesterUin),
          unsigned(uGroup));
    // The shell is asked only about somebody else, in a stored group, who is not yet a member. A
    // request that was already granted therefore does not come up again.
    if (pRs->dwRequesterUin == GetSelfUin() || !IsStored(uGroup) ||
        m_pGroups->FindGroupMemInfo(uGroup, pRs->dwRequesterUin))
        return;
    if (IIMNotify* n = Notify()) n->OnGroupReqireJion(uGroup, pRs->dwRequesterUin, pRs->strText, pRs->bufBlob2);
}

void CGroupEngine::OnSysMsg_AcceptJion(uint64_t uGroup, tag_pt_groupaccept_rs* pRs) {
    IMLog(2, kModule, "OnSysMsg_AcceptJion dwGroupUin[%u]", unsigned(uGroup));
    // If the reply to an own acceptance or a new-member message stored the group first, this
    // message adds nothing and gives no second notice.
    if (IsStored(uGroup)) return;
    AddGroup(uGroup, pRs->dwGroupCode, pRs->cKind, 0);
    if (IIMNotify* n = Notify()) n->OnGroupBeAcceptJion(uGroup, pRs->dwAdminUin);
}

void CGroupEngine::OnSysMsg_RejectJion(uint64_t uGroup, tag_pt_groupaccept_rs* pRs) {
    IMLog(2, kModule, "OnSysMsg_RejectJion dwGroupUin[%u]", unsigned(uGroup));
    // A refusal for a group the account is already in is out of date and is dropped. Nothing is
    // stored in the other case, only reported.
    if (IsStored(uGroup)) return;
    if (IIMNotify* n = Notify()) n->OnGroupBeRejectJion(uGroup, pRs->dwAdminUin, pRs->strText);
}

void CGroupEngine::OnSysMsg_Manager_InviteMem(uint64_t uGroup, tag_pt_group_managerinvitemem_rs* pRs) {
    const uint8_t type = pRs->cType;
    const uint64_t member = pRs->dwMemberUin;
    IMLog(2, kModule, "OnSysMsg_Manager_InviteMem dwGroupUin[%u] dwUin[%u] Type[%d]", unsigned(uGroup),
          unsigned(member), int(type));
    const bool stored = IsStored(uGroup);
    // Types 1 and 4 go on only while the group is not stored, types 2 and 3 only when it is. Other
    // types are dropped without a notice.
    if (type == 1 || type == 4) {
        if (stored) return;
    } else if (type == 2 || type == 3) {
        if (!stored) return;
        if (type == 2) {
            // Type 2 is the only one that changes the store: the member is added and its card and
            // details are asked for before the shell is told.
            AddMember(uGroup, member);
            UpdateGroupMemDetailCard(uGroup, member);
            m_pLinks->UpdateDetailInfo(member);
        }
    } else {
        return;
    }
    if (IIMNotify* n = Notify()) n->OnGroupManagerInviteMem(type, uGroup, member, pRs->strText, pRs->bufBlob1);
}

void CGroupEngine::OnSysMsg_GroupSeqChange(uint64_t uGroup, tag_pt_group_seqchange_rs* pRs) {
    tag_group_info* g = m_pGroups->FindGroupInfo(uGroup);
    if (g) {
        // Any difference counts, not just a higher number. With 5 and 9 stored, a message carrying
        // 6 and 9 refreshes the base information and leaves the cards alone.
        const bool info = g->dwSEQ != pRs->dwInfoSeq, cards = g->dwCSEQ != pRs->dwCardSeq;
        IMLog(2, kModule, "OnSysMsg_GroupSeqChange ,groupuin[%u] bUpdateGroupInfo[%d] bUpdateCardInfo[%d]",
              unsigned(uGroup), int(info), int(cards));
        if (info) UpdateAGroupBaseInfo(uGroup, 0);
        if (cards) UpdateAGroupMemSimpleCard(uGroup);
        return;
    }
    IMLog(2, kModule, "OnSysMsg_GroupSeqChange buf not exit ,to add groupuin[%u]", unsigned(uGroup));
    // A change in a group that is not stored shows that the account belongs to it, so it is added
    // first and the shell is then told that its list has changed.
    AddGroup(uGroup, pRs->dwGroupCode, pRs->cKind, 0);
    if (IIMNotify* n = Notify()) n->OnGroupListChange(uGroup, 0);
}
