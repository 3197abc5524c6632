/*
 * Builds the request bodies of the buddy and user-information commands and turns reply bodies back
 * into records. A request comes from its factory with the command number set; EncodeBody then
 * writes m_pRq's fields to m_pWriter, and DecodeBody reads m_pReader into m_pRs in wire order, so
 * the order of the reads is the format itself. The 293 codec instead runs its own packs, since its
 * record type depends on the sub-command. Decoders append a list entry before filling it, so after
 * a failure the reply can hold a partly read last entry and must not be used as a full list.
 */
#include "engine/contacts/buddycodecs.h"

#include <cstring>

#include "engine/base/textconv.h"

namespace {

// ---- readers and writers shared by the bodies below (big-endian) ----

bool Put16(CCommPack& w, uint16_t v) { return w.AddWord(v, true); }
bool Put32(CCommPack& w, uint32_t v) { return w.AddDWord(v, true); }
bool Get16(CCommPack& r, uint16_t& v) { return r.GetWord(v, true); }
bool Get32(CCommPack& r, uint32_t& v) { return r.GetDWord(v, true); }

// Four bytes copied unchanged into the u32's memory.
bool GetStored32(CCommPack& r, uint32_t& v) {
    // The bytes keep their wire order in memory: 10, 0, 0, 1 reads as 0x0100000A on a
    // little-endian machine, where Get32 would give 0x0A000001. Code that compares or prints such
    // an address has to treat it as network order.
    uint8_t b[4];
    if (!r.GetBuf(b, 4)) return false;
    std::memcpy(&v, b, 4);
    return true;
}

// A byte count (kLen8) or u16 count (kLen16) and that many bytes of text.
bool GetText(const CCmdCodecCommon& codec, CCommPack& r, int width, tag_st_stru16& out) {
    const uint8_t* p = nullptr;
    // For kLen8 and kLen16 the count comes from the body and is returned in n; GetBlob passes
    // width 0 and gives the length itself.
    uint32_t n = 0;
    if (!r.GetLenBufPtr(p, n, width, true)) return false;
    return codec.Text8ToU16(p, n, out);
}

bool GetShortText(const CCmdCodecCommon& codec, CCommPack& r, tag_st_stru16& out) {
    return GetText(codec, r, CCommPack::kLen8, out);
}

// The text as UTF-8 behind its byte count; a text of more than 255 bytes
// cannot be written.
bool PutShortText(CCommPack& w, const tag_st_stru16& text) {
    tag_st_str utf8;
    if (!text.IsEmpty() && !StringUTF162UTF8(text.pStr, int(text.dwLen), utf8)) return false;
    // The limit counts UTF-8 bytes, not characters: 85 characters of three bytes make 255 and
    // pass, 86 make 258 and fail. Without the test the cast would write 258 as 2, and the receiver
    // would read the rest of the text as the next fields.
    if (utf8.dwLen > 0xFF) return false;
    return w.AddByte(uint8_t(utf8.dwLen)) && w.AddBuf(utf8.pStr, utf8.dwLen);
}

bool PutZeros(CCommPack& w, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (!w.AddByte(0)) return false;
    return true;
}

// Copies the next n bytes into out, for values whose length was read earlier or is common to a
// whole list.
bool GetBlob(CCommPack& r, uint32_t n, tag_st_buf& out) {
    const uint8_t* p = nullptr;
    uint32_t len = n;
    if (!r.GetLenBufPtr(p, len, 0)) return false;
    // A zero length is a valid empty value, so it clears out and succeeds without relying on
    // Assign for an empty range.
    if (len == 0) {
        out.Clear();
        return true;
    }
    return out.Assign(p, int(len));
}

}  // namespace

// ---- records ----

tag_pt_update_team_rq* tag_pt_update_team_rq::CreateInstance() {
    // The command number is set here and not by a member default as cSubCmd is, so a request has
    // to come from its factory to carry it. The other request factories work the same way.
    auto* p = new tag_pt_update_team_rq;
    p->wCmd = CMD_BUDDY_UPDATETEAM;
    return p;
}
tag_pt_update_team_rs* tag_pt_update_team_rs::CreateInstance() { return new tag_pt_update_team_rs; }

tag_pt_user_querystatus_rq* tag_pt_user_querystatus_rq::CreateInstance() {
    auto* p = new tag_pt_user_querystatus_rq;
    p->wCmd = CMD_BUDDY_QUERYSTATUS;
    return p;
}
tag_pt_user_querystatus_rq::~tag_pt_user_querystatus_rq() {
    // Gives back the reference AppendPage took, once per stored pointer.
    for (tag_pt_user_querystatus_rs* page : m_pages) page->UnlockRelease();
}
void tag_pt_user_querystatus_rq::AppendPage(tag_pt_user_querystatus_rs* pPage) {
    if (!pPage) return;
    // The request takes its own reference, so a page stays valid for GetPages after the caller
    // drops its own. Null is ignored, but a page appended twice is held and counted twice.
    pPage->AddRefRdLock();
    m_pages.push_back(pPage);
}
size_t tag_pt_user_querystatus_rq::EntryCount() const {
    // Summed over the pages on each call: pages of 30 and 12 entries give 42.
    size_t n = 0;
    for (const tag_pt_user_querystatus_rs* page : m_pages) n += page->arStatus.size();
    return n;
}
tag_pt_user_querystatus_rs* tag_pt_user_querystatus_rs::CreateInstance() { return new tag_pt_user_querystatus_rs; }

tag_pt_buddystatusupdate_rs* tag_pt_buddystatusupdate_rs::CreateInstance() { return new tag_pt_buddystatusupdate_rs; }

tag_pt_userdetailinfo_rq* tag_pt_userdetailinfo_rq::CreateInstance() {
    auto* p = new tag_pt_userdetailinfo_rq;
    p->wCmd = CMD_BUDDY_DETAILINFO;
    return p;
}
tag_pt_userdetailinfo_rs* tag_pt_userdetailinfo_rs::CreateInstance() { return new tag_pt_userdetailinfo_rs; }

tag_pt_update_remark_rq* tag_pt_update_remark_rq::CreateInstance() {
    auto* p = new tag_pt_update_remark_rq;
    p->wCmd = CMD_BUDDY_REMARK;
    return p;
}
tag_pt_update_remark_rs* tag_pt_update_remark_rs::CreateInstance() { return new tag_pt_update_remark_rs; }

tag_pt_buddyvasflag_rq* tag_pt_buddyvasflag_rq::CreateInstance() {
    auto* p = new tag_pt_buddyvasflag_rq;
    p->wCmd = CMD_BUDDY_VASFLAG;
    return p;
}
tag_pt_buddyvasflag_rs* tag_pt_buddyvasflag_rs::CreateInstance() { return new tag_pt_buddyvasflag_rs; }

tag_pt_update_longnickname_rq* tag_pt_update_longnickname_rq::CreateInstance() {
    auto* p = new tag_pt_update_longnickname_rq;
    p->wCmd = CMD_BUDDY_LONGNICKNAME;
    return p;
}
tag_pt_update_longnickname_rs* tag_pt_update_longnickname_rs::CreateInstance() {
    return new tag_pt_update_longnickname_rs;
}

tag_pt_userdefinehead_timestamp_rq* tag_pt_userdefinehead_timestamp_rq::CreateInstance() {
    auto* p = new tag_pt_userdefinehead_timestamp_rq;
    p->wCmd = CMD_BUDDY_HEADINFO;
    // Both 293 requests share one command number; the sub-command selects the body that Encode
    // writes and has to match the record type.
    p->wSubCmd = HEADINFO_SUB_TIMESTAMP;
    return p;
}
tag_pt_userdefinehead_info_rq* tag_pt_userdefinehead_info_rq::CreateInstance() {
    auto* p = new tag_pt_userdefinehead_info_rq;
    p->wCmd = CMD_BUDDY_HEADINFO;
    p->wSubCmd = HEADINFO_SUB_URL;
    return p;
}
tag_pt_userdefinehead_timestamp_rs* tag_pt_userdefinehead_timestamp_rs::CreateInstance() {
    return new tag_pt_userdefinehead_timestamp_rs;
}
tag_pt_userdefinehead_info_rs* tag_pt_userdefinehead_info_rs::CreateInstance() {
    return new tag_pt_userdefinehead_info_rs;
}

tag_pt_user_simpleinfo_rq* tag_pt_user_simpleinfo_rq::CreateInstance() {
    auto* p = new tag_pt_user_simpleinfo_rq;
    p->wCmd = CMD_BUDDY_BASEINFO;
    return p;
}
tag_pt_user_simpleinfo_rs* tag_pt_user_simpleinfo_rs::CreateInstance() { return new tag_pt_user_simpleinfo_rs; }

tag_pt_updateblacklist_rq* tag_pt_updateblacklist_rq::CreateInstance() {
    // The reverse buddy list's request is an alias of this type, so one made here also starts with
    // the number 421.
    auto* p = new tag_pt_updateblacklist_rq;
    p->wCmd = CMD_BUDDY_BLACKLIST;
    return p;
}
tag_pt_updateblacklist_rs* tag_pt_updateblacklist_rs::CreateInstance() { return new tag_pt_updateblacklist_rs; }

// ---- 1 buddy teams ----

bool CUpdateTeamCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    // Six bytes; with the defaults they are 1F 01 00 00 00 00.
    return w.AddByte(m_pRq->cSubCmd) && w.AddByte(m_pRq->cOne) && Put32(w, m_pRq->dwSeq);
}

bool CUpdateTeamCodec::DecodeBody(tag_pt_update_team_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_update_team_rs& rs = *m_pRs;
    if (!r.GetByte(rs.cSubCmd) || !r.GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    // With a non-zero result or another sub-command nothing more is read, yet decoding succeeds.
    // Check cResult before using arTeams: an empty array may mean "no change" and not "no teams".
    if (rs.cResult != 0 || rs.cSubCmd != kTeamSubCmd) return true;
    if (!Get32(r, rs.dwSeq) || !Get16(r, rs.wReserved)) {
        BrokenCodec();
        return false;
    }
    // The list has no count and runs to the end of the body, so stray bytes at the end count as a
    // broken entry. The bytes 02 05 03 41 42 43 give team 2, order 5, name "ABC".
    while (r.GetBufferByteLeft() > 0) {
        auto* e = new tag_team_entry;
        rs.arTeams.push_back(e);
        if (!r.GetByte(e->cNo) || !r.GetByte(e->cSeq) || !GetShortText(*this, r, e->strName)) {
            BrokenCodec();
            return false;
        }
    }
    return true;
}

// ---- 39 status list ----

bool CUserCodecQueryStatus::EncodeBody() {
    CCommPack& w = *m_pWriter;
    return w.AddByte(m_pRq->cSubCmd) && Put32(w, m_pRq->dwStartUin);
}

bool CUserCodecQueryStatus::DecodeBody(tag_pt_user_querystatus_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_user_querystatus_rs& rs = *m_pRs;
    if (!r.GetByte(rs.cEndFlag)) {
        BrokenCodec();
        return false;
    }
    // A body holding just the end flag is a valid page without entries.
    while (r.GetBufferByteLeft() > 0) {
        auto* e = new tag_user_status;
        rs.arStatus.push_back(e);
        // The reads add up to 42 bytes, kStatusEntryLen, and stop at the first failure. With 50
        // bytes after the end flag, one entry is read, then the 8 left over run out inside dwIP
        // and the page is rejected. A field added or resized here shifts everything behind it.
        bool ok = Get32(r, e->dwUin) && r.GetByte(e->cValue4) && GetStored32(r, e->dwIP) && Get16(r, e->wValue9) &&
                  Get16(r, e->wStatus) && Get16(r, e->wClientVer) && r.GetByte(e->cValue15) &&
                  Get32(r, e->dwValue16) && r.GetByte(e->cValue20) && r.GetByte(e->cValue21) &&
                  r.GetBuf(e->abValue22, sizeof e->abValue22) && Get32(r, e->dwFlags) && Get16(r, e->wValue35) &&
                  r.GetByte(e->cValue37) && Get16(r, e->wValue38) && Get16(r, e->wValue40);
        if (!ok) {
            BrokenCodec();
            return false;
        }
    }
    return true;
}

// ---- push 129 ----

bool CBuddyStatusUpdateCodec::DecodeBody(tag_pt_cs_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_buddystatusupdate_rs& rs = *m_pRs;
    // Also 42 bytes. The first 15 match a status-list entry and dwFlags is at offset 31 in both,
    // but the 16 bytes between are kept raw here. Anything behind cValue41 is not looked at.
    bool ok = Get32(r, rs.dwUin) && r.GetByte(rs.cValue4) && GetStored32(r, rs.dwIP) && Get16(r, rs.wValue9) &&
              Get16(r, rs.wStatus) && Get16(r, rs.wClientVer) && r.GetBuf(rs.abValue15, sizeof rs.abValue15) &&
              Get32(r, rs.dwFlags) && Get32(r, rs.dwValue35) && Get16(r, rs.wValue39) && r.GetByte(rs.cValue41);
    if (!ok) BrokenCodec();
    return ok;
}

// ---- 60 detail information ----

bool CUserDetailInfoCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const tag_pt_userdetailinfo_rq& rq = *m_pRq;
    // The count travels as a u16; 65536 tags would be written as 0.
    if (rq.vecTags.size() > 0xFFFF) return false;
    // The fixed part is 2 + 4 + 2 + 20 + 2 = 30 bytes, with two more for each tag, so three tags
    // make 36.
    if (!Put16(w, rq.wSubCmd) || !Put32(w, rq.dwUin) || !Put16(w, rq.wPackageIndex) || !PutZeros(w, 20) ||
        !Put16(w, uint16_t(rq.vecTags.size())))
        return false;
    for (uint16_t tag : rq.vecTags)
        if (!Put16(w, tag)) return false;
    return true;
}

bool CUserDetailInfoCodec::DecodeBody(tag_pt_userdetailinfo_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_userdetailinfo_rs& rs = *m_pRs;
    uint16_t n = 0;
    // Results 0 and 1 share the layout below; 2 and above are treated as a broken body, not as an
    // error reply.
    if (!Get16(r, rs.wSubCmd) || !r.GetByte(rs.cResult) || rs.cResult >= 2 || !Get32(r, rs.dwUin) ||
        !Get16(r, rs.wPackageIndex) || !Get16(r, n)) {
        BrokenCodec();
        return false;
    }
    // Each count is checked against the body as it is read.
    for (uint16_t i = 0; i < n; ++i) {
        uint16_t tag;
        if (!Get16(r, tag)) {
            BrokenCodec();
            return false;
        }
        rs.vecTagsToCome.push_back(tag);
    }
    // n is reused: the tag list is finished, and this second count is for the fields.
    if (!Get16(r, n)) {
        BrokenCodec();
        return false;
    }
    for (uint16_t i = 0; i < n; ++i) {
        auto* f = new tag_field_info;
        rs.arFields.push_back(f);
        // A field is tag, u16 length, value: 00 05 00 02 41 42 is tag 5 with the bytes 41 42.
        // Values stay raw, because no text conversion happens here; length 0 gives an empty value.
        uint16_t len = 0;
        if (!Get16(r, f->wTag) || !Get16(r, len) || !GetBlob(r, len, f->bufValue)) {
            BrokenCodec();
            return false;
        }
    }
    return true;
}

// ---- 62 remarks ----

bool CUpdateRemarkCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const tag_pt_update_remark_rq& rq = *m_pRq;
    // This byte is written before the sub-command is checked, so after a false return the writer
    // may hold part of a body.
    if (!w.AddByte(rq.cSubCmd)) return false;
    switch (rq.cSubCmd) {
        case REMARK_SUB_D:
        case REMARK_SUB_ALL:
            return w.AddByte(rq.cPage);
        case REMARK_SUB_E:
        case REMARK_SUB_F:
            return true;
        case REMARK_SUB_G:
            return Put32(w, rq.dwUin);
        case REMARK_SUB_SET:
            // Setting "Bob" for uin 1000 gives 69 00 00 03 E8 03 42 6F 62. A remark too long for
            // PutShortText fails the whole request and is not cut.
            return Put32(w, rq.dwUin) && PutShortText(w, rq.strRemark);
        case REMARK_SUB_ONE:
            return Put32(w, rq.dwUin) && Put32(w, rq.dwValue2);
        default:
            return false;
    }
}

bool CUpdateRemarkCodec::DecodeBody(tag_pt_update_remark_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_update_remark_rs& rs = *m_pRs;
    // The layout follows the sub-command in the reply, not the one in the request, which is not
    // consulted.
    if (!r.GetByte(rs.cSubCmd)) {
        BrokenCodec();
        return false;
    }
    // Entries of (uin, short text) to the end; the long form adds a byte and six more texts.
    auto entries = [&](bool bLong) {
        while (r.GetBufferByteLeft() > 0) {
            auto* e = new tag_remark_info;
            rs.arRemarks.push_back(e);
            // In the long form the extra byte stands between the uin and the first text; the short
            // form must not read it. With all texts empty, a short entry takes 5 bytes and a long
            // one 12.
            if (!Get32(r, e->dwUin) || (bLong && !r.GetByte(e->cValue)) || !GetShortText(*this, r, e->strName))
                return false;
            if (bLong)
                for (tag_st_stru16& t : e->strMore)
                    if (!GetShortText(*this, r, t)) return false;
        }
        return true;
    };
    bool ok = true;
    switch (rs.cSubCmd) {
        case REMARK_SUB_D:
            ok = r.GetByte(rs.cValue) && entries(true);
            break;
        case REMARK_SUB_E:
        case REMARK_SUB_F:
            break;
        case REMARK_SUB_G:
            ok = entries(true);
            break;
        case REMARK_SUB_ALL:
            ok = r.GetByte(rs.cEndFlag) && entries(false);
            break;
        case REMARK_SUB_SET:
            ok = r.GetByte(rs.cResult);
            break;
        case REMARK_SUB_ONE:
            // A non-zero result ends the reply. With 0, entries may follow, and having none is
            // still valid.
            ok = r.GetByte(rs.cResult) && (rs.cResult != 0 || entries(false));
            break;
        default:
            // An unknown sub-command has no known layout here and counts as broken, unlike in the
            // team reply. A new sub-command needs a case here as well as in EncodeBody.
            ok = false;
    }
    if (!ok) BrokenCodec();
    return ok;
}

// ---- 101 VAS flags ----

bool CGetVasFlagCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    return w.AddByte(m_pRq->cSubCmd) && Put16(w, m_pRq->wStartPos);
}

bool CGetVasFlagCodec::DecodeBody(tag_pt_buddyvasflag_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_buddyvasflag_rs& rs = *m_pRs;
    if (!r.GetByte(rs.cSubCmd)) {
        BrokenCodec();
        return false;
    }
    // Success without a position: bHasPos stays false, so the caller can tell an absent
    // wNextFriendPos from a real 0.
    if (rs.cSubCmd != 1) return true;
    if (!Get16(r, rs.wNextFriendPos) || !r.GetByte(rs.cFlagSize)) {
        BrokenCodec();
        return false;
    }
    rs.bHasPos = true;
    while (r.GetBufferByteLeft() > 0) {
        auto* e = new tag_pt_buddyvasflag_info;
        rs.arInfo.push_back(e);
        // Entries carry no length of their own; cFlagSize applies to the whole page. With size 8
        // each entry takes 12 bytes, with size 0 just the 4 of the uin.
        if (!Get32(r, e->dwUin) || !GetBlob(r, rs.cFlagSize, e->bufFlags)) {
            BrokenCodec();
            return false;
        }
    }
    return true;
}

// ---- 103 long nicknames ----

bool CUpdateLongNicknameCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const tag_pt_update_longnickname_rq& rq = *m_pRq;
    // Checked before anything is written. The body is 3 bytes plus 8 per uin, so two uins make 19.
    if (rq.cSubCmd != kLongNickSubCmd || rq.vecUins.size() > 0xFFFF) return false;
    if (!w.AddByte(rq.cSubCmd) || !Put16(w, uint16_t(rq.vecUins.size()))) return false;
    for (const tag_uin_seq& e : rq.vecUins)
        if (!Put32(w, e.dwUin) || !Put32(w, e.dwSeq)) return false;
    return true;
}

bool CUpdateLongNicknameCodec::DecodeBody(tag_pt_update_longnickname_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_update_longnickname_rs& rs = *m_pRs;
    if (!r.GetByte(rs.cSubCmd) || !r.GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    // The result is tested before the sub-command, so an error reply passes whatever its
    // sub-command is; dwNextBeginUin then stays 0 and is no position to go on from.
    if (rs.cResult != 0) return true;
    if (rs.cSubCmd != kLongNickSubCmd || !Get32(r, rs.dwNextBeginUin)) {
        BrokenCodec();
        return false;
    }
    while (r.GetBufferByteLeft() > 0) {
        auto* e = new tag_longnickname_info;
        rs.arInfo.push_back(e);
        if (!Get32(r, e->dwUin) || !Get32(r, e->dwSeq) || !GetShortText(*this, r, e->strLNK)) {
            BrokenCodec();
            return false;
        }
    }
    return true;
}

// ---- 293 head-picture information ----

bool CUserDefinedHeadCodec::Encode(tag_pt_obj* pRq, CByteBuffer& out) {
    auto* rq = dynamic_cast<tag_pt_userdefinehead_rq*>(pRq);
    if (!rq) return false;
    ResetFlags();
    CCommPack w;
    // The fixed head of 7 bytes. A sub-command matching neither branch below is sent with this
    // head alone.
    bool ok = Put16(w, rq->wSubCmd) && w.AddByte(1) && Put32(w, 0);
    if (ok && (rq->wSubCmd == HEADINFO_SUB_URL || rq->wSubCmd == HEADINFO_SUB_URL5)) {
        // Sub-command and record type are set separately, so the cast catches a pair that does not
        // match.
        auto* info = dynamic_cast<tag_pt_userdefinehead_info_rq*>(rq);
        // This count is one byte, hence at most 255 pictures. Each takes 6 bytes: two make 7 + 1 +
        // 12 = 20.
        ok = info && info->vecInfo.size() <= 0xFF && w.AddByte(uint8_t(info->vecInfo.size()));
        if (ok)
            for (const tag_pt_uinimage_info& e : info->vecInfo)
                ok = ok && w.AddByte(e.cOne) && Put32(w, e.dwUin) && w.AddByte(e.cPicType);
    } else if (ok && rq->wSubCmd == HEADINFO_SUB_TIMESTAMP) {
        auto* ts = dynamic_cast<tag_pt_userdefinehead_timestamp_rq*>(rq);
        // Here the count is a u16 behind a byte of 1; three uins make 7 + 1 + 2 + 12 = 22 bytes.
        ok = ts && ts->ardwUin.size() <= 0xFFFF && w.AddByte(1) && Put16(w, uint16_t(ts->ardwUin.size()));
        if (ok)
            for (uint32_t uin : ts->ardwUin) ok = ok && Put32(w, uin);
    }
    if (ok) ok = w.GetWrittenLen() == 0 ? (out.Free(), true) : w.GetBufferOut(out);
    m_bOK = ok ? 1 : 0;
    return ok;
}

bool CUserDefinedHeadCodec::Decode(const uint8_t* pData, uint32_t dwLen, tag_pt_obj** ppRs, tag_pt_obj* pRq) {
    if (!ppRs) return false;
    *ppRs = nullptr;
    uint16_t sub = 0;
    {
        // The sub-command is read through a separate pack because DecodeInto starts again at the
        // first byte.
        CCommPack peek;
        peek.SetBufferIn(pData, dwLen, true);
        if (!Get16(peek, sub)) {
            ResetFlags();
            BrokenCodec();
            return false;
        }
    }
    tag_pt_userdefinehead_rs* rs = nullptr;
    if (sub == HEADINFO_SUB_TIMESTAMP)
        rs = tag_pt_userdefinehead_timestamp_rs::CreateInstance();
    else if (sub == HEADINFO_SUB_URL || sub == HEADINFO_SUB_URL5)
        rs = tag_pt_userdefinehead_info_rs::CreateInstance();
    else
        return false;  // no reply record for other sub-commands
    // The record is handed out even when decoding fails, so the caller can get false together with
    // a non-null record and still holds it.
    bool ok = DecodeInto(pData, dwLen, rs, pRq);
    *ppRs = rs;
    return ok;
}

bool CUserDefinedHeadCodec::DecodeInto(const uint8_t* pData, uint32_t dwLen, tag_pt_obj* pRs, tag_pt_obj*) {
    auto* rs = dynamic_cast<tag_pt_userdefinehead_rs*>(pRs);
    if (!rs) return false;
    ResetFlags();
    CCommPack r;
    r.SetBufferIn(pData, dwLen, true);
    bool ok = Get16(r, rs->wSubCmd) && r.GetByte(rs->cValue2) && Get32(r, rs->dwValue3);
    if (ok) {
        // A caller may pass its own record without going through Decode, so the record type is
        // checked against the sub-command just read.
        if (auto* ts = dynamic_cast<tag_pt_userdefinehead_timestamp_rs*>(rs))
            ok = rs->wSubCmd == HEADINFO_SUB_TIMESTAMP && DecodeTimestamp(r, *ts);
        else if (auto* url = dynamic_cast<tag_pt_userdefinehead_info_rs*>(rs))
            ok = (rs->wSubCmd == HEADINFO_SUB_URL || rs->wSubCmd == HEADINFO_SUB_URL5) && DecodeUrl(r, *url);
        else
            ok = false;
    }
    // DecodeTimestamp and DecodeUrl just return false; the failure is marked here for both.
    if (!ok) BrokenCodec();
    return ok;
}

bool CUserDefinedHeadCodec::DecodeTimestamp(CCommPack& r, tag_pt_userdefinehead_timestamp_rs& rs) {
    if (!r.GetByte(rs.cResult)) return false;
    // An error reply ends after the result, leaving the list empty.
    if (rs.cResult != 0) return true;
    uint16_t n = 0;
    if (!Get32(r, rs.dwValueA) || !r.GetByte(rs.cValueB) || !Get16(r, n)) return false;
    for (uint16_t i = 0; i < n; ++i) {
        auto* e = new tag_pt_Timestamp_info;
        rs.arInfo.push_back(e);
        if (!Get32(r, e->dwUin) || !Get32(r, e->dwTimestamp) || !Get32(r, e->dwValue)) return false;
    }
    // The tail is required: a reply that ends after its last 12-byte entry fails. Two entries need
    // 4 + 1 + 2 + 24 + 4 = 35 bytes after the result.
    return Get32(r, rs.dwTail);
}

bool CUserDefinedHeadCodec::DecodeUrl(CCommPack& r, tag_pt_userdefinehead_info_rs& rs) {
    if (!r.GetByte(rs.cResult)) return false;
    if (rs.cResult != 0) return true;
    uint8_t n = 0;
    if (!r.GetByte(n)) return false;
    // A u8 index is enough: with n at 255 the loop ends when i reaches 255, before it could wrap
    // to 0.
    for (uint8_t i = 0; i < n; ++i) {
        auto* e = new tag_pt_headimage_info;
        rs.arInfo.push_back(e);
        if (!Get32(r, e->dwUin) || !Get16(r, e->wKind)) return false;
        // Entries of other kinds end after 6 bytes, and the next one follows directly; reading the
        // fields below for them would shift the rest of the list. A kind 1 entry with a 16-byte
        // hash takes 29 bytes.
        if (e->wKind == 1) {
            const uint8_t* p = nullptr;
            uint32_t len = 0;
            if (!r.GetByte(e->cPicType) || !r.GetLenBufPtr(p, len, CCommPack::kLen8) ||
                (len && !e->bufHash.Assign(p, int(len))) || !Get32(r, e->dwValue) || !r.GetByte(e->cValue))
                return false;
        }
    }
    // The signature may be empty, but its length and the three words after it must be there even
    // when the list has no entries.
    uint16_t signLen = 0;
    return Get16(r, signLen) && GetBlob(r, signLen, rs.bufSign) && Get32(r, rs.dwServer1) &&
           Get32(r, rs.dwServer2) && Get32(r, rs.dwValue);
}

// ---- 294 base information ----

bool CUserSimpleInfoCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const tag_pt_user_simpleinfo_rq& rq = *m_pRq;
    if (rq.cSubCmd < 1 || rq.cSubCmd > 4) return false;
    if (!w.AddByte(rq.cSubCmd) || !w.AddByte(0) || !PutZeros(w, 6)) return false;
    // Sub-command 1 adds three words, 14 bytes in all; 2 to 4 send just the first 8.
    if (rq.cSubCmd == 1) return Put16(w, 2) && Put16(w, rq.wStartPos) && Put16(w, 0);
    return true;
}

bool CUserSimpleInfoCodec::DecodeBody(tag_pt_user_simpleinfo_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_user_simpleinfo_rs& rs = *m_pRs;
    uint16_t headLen = 0, areaLen = 0;
    // headLen includes the two bytes of wContinuePos: with 6, another 4 are skipped, and values up
    // to 2 skip nothing. The subtraction is guarded for that reason. cResult is stored but not
    // tested, so the caller has to look at it.
    bool ok = r.GetByte(rs.cSubCmd) && r.GetByte(rs.cResult) && r.Skip(6) && rs.cSubCmd == 1 &&
              Get16(r, headLen) && Get16(r, rs.wContinuePos) && (headLen <= 2 || r.Skip(headLen - 2)) &&
              Get16(r, rs.wReserved) && Get16(r, areaLen);
    if (!ok) {
        BrokenCodec();
        return false;
    }
    // The area is measured in bytes, not entries, so progress is the distance from this position;
    // areaLen 0 gives an empty list.
    const uint32_t areaStart = r.GetReadPos();
    while (r.GetReadPos() - areaStart < areaLen) {
        uint8_t entryLen = 0;
        if (!r.GetByte(entryLen)) {
            BrokenCodec();
            return false;
        }
        // entryLen does not count its own byte, so the entry is measured from here.
        const uint32_t entryStart = r.GetReadPos();
        auto* e = new tag_user_simpleinfo;
        rs.arInfo.push_back(e);
        ok = Get32(r, e->dwUin) && Get16(r, e->wFace) && r.GetByte(e->cAge) && r.GetByte(e->cGender) &&
             GetShortText(*this, r, e->strNick) && Get32(r, e->dwFlags);
        const uint32_t used = r.GetReadPos() - entryStart;
        // The fields must fit their entry, and the entry the area.
        ok = ok && used <= entryLen && entryStart + entryLen - areaStart <= areaLen && r.Skip(int(entryLen - used));
        if (!ok) {
            BrokenCodec();
            return false;
        }
    }
    // The tail is optional: with fewer than 6 bytes left, dwTail stays 0 and the reply is still
    // valid.
    if (r.GetBufferByteLeft() >= 6) {
        r.Skip(2);
        Get32(r, rs.dwTail);
    }
    return true;
}

// ---- 421 black list, 2047 reverse buddy list ----

bool CUpdateBlackListCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const tag_pt_updateblacklist_rq& rq = *m_pRq;
    // The padding length is sent ahead of the zeros, so both must come from wPadLen. The default
    // 12 gives 1 + 4 + 1 + 2 + 12 = 20 bytes.
    return w.AddByte(rq.cOne) && Put32(w, rq.dwSeq) && w.AddByte(rq.cPage) && Put16(w, rq.wPadLen) &&
           PutZeros(w, rq.wPadLen);
}

bool CUpdateBlackListCodec::DecodeBody(tag_pt_updateblacklist_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_updateblacklist_rs& rs = *m_pRs;
    if (!r.GetByte(rs.cValue) || !r.GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    // Result 1 ends the reply with no text and no list, so an empty vecUins must not be taken for
    // an empty black list.
    if (rs.cResult == 1) return true;
    // Other non-zero results carry an error text with a u16 count; cChangeFlag, dwSeq and the page
    // fields keep their defaults.
    if (rs.cResult != 0) {
        if (!GetText(*this, r, CCommPack::kLen16, rs.strErrorMsg)) {
            BrokenCodec();
            return false;
        }
        return true;
    }
    uint8_t n = 0;
    if (!r.GetByte(rs.cChangeFlag) || !Get32(r, rs.dwSeq) || !r.GetByte(rs.cPageCount) ||
        !r.GetByte(rs.cPageIndex) || !r.GetByte(n)) {
        BrokenCodec();
        return false;
    }
    // The count is one byte, so a page holds at most 255 uins. Longer lists are split, and the
    // caller joins them by cPageIndex and cPageCount.
    for (uint8_t i = 0; i < n; ++i) {
        uint32_t uin;
        if (!Get32(r, uin)) {
            BrokenCodec();
            return false;
        }
        rs.vecUins.push_back(uin);
    }
    return true;
}
