/*
 * Turns group requests into request bodies and reply bodies into typed records, one sub-command at
 * a time. A table keyed by the sub-command byte pairs an encoder with a decoder. EncodeBody writes
 * that byte and runs the row's encoder, while DecodeBody reads it and runs the row's decoder. A
 * decoder creates its record through the codec, which holds it as the current record until Decode
 * hands it to the caller in place of the generic one. Encoders and decoders work field by field
 * with no lookahead, so the order of the calls in them is the wire format.
 */
#include "engine/contacts/groupcodec.h"

#include "engine/base/textconv.h"
#include "engine/core/identity.h"

namespace {

// ---- field writers and readers (big-endian) ----

bool Put8(CCommPack& w, uint8_t v) { return w.AddByte(v); }
bool Put16(CCommPack& w, uint16_t v) { return w.AddWord(v, true); }
bool Put32(CCommPack& w, uint32_t v) { return w.AddDWord(v, true); }
bool Get8(CCommPack& r, uint8_t& v) { return r.GetByte(v); }
bool Get16(CCommPack& r, uint16_t& v) { return r.GetWord(v, true); }
bool Get32(CCommPack& r, uint32_t& v) { return r.GetDWord(v, true); }

// Writes no count. A caller has to put one in front when anything follows the list, as
// EncModifyMem does for operation 3; otherwise the list simply runs to the end of the body. A
// false return can leave part of the list in the writer.
bool PutUins(CCommPack& w, const std::vector<uint32_t>& uins) {
    for (uint32_t u : uins)
        if (!Put32(w, u)) return false;
    return true;
}

// Consumes the whole rest of the body, so it can only serve as the last field. With 10 bytes left
// it appends two values, then fails on the remaining 2 bytes; the two values stay in out.
bool GetUinsToEnd(CCommPack& r, std::vector<uint32_t>& out) {
    while (r.GetBufferByteLeft() > 0) {
        uint32_t u;
        if (!Get32(r, u)) return false;
        out.push_back(u);
    }
    return true;
}

// For fixed-size byte fields with no length prefix. The bytes keep their wire order, and dest must
// have room for n of them.
bool GetRaw(CCommPack& r, uint8_t* dest, int n) { return r.GetBuf(dest, n); }

template <class T>
T* Req(tag_pt_cs_rq& rq) {
    // Gives null when the request is not a T, for instance when its sub-command byte names a row
    // meant for another record type. Encoders must test the result before touching a field, which
    // turns such a mismatch into a failed encode.
    return dynamic_cast<T*>(&rq);
}

// Result values after which an error text follows.
bool InRange(uint8_t v, uint8_t first, uint8_t last) { return v >= first && v <= last; }

// ---- encoders ----

bool EncCreate(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_create_rq>(base);
    // The uin list goes last because it carries no count.
    return q && Put8(w, q->cByte1) && Put8(w, q->cByte2) && Put32(w, q->dwValue1) && Put32(w, q->dwValue2) &&
           PutGroupText8(w, q->strText1) && Put16(w, q->wValue) && PutGroupText8(w, q->strText2) &&
           PutGroupText8(w, q->strText3) && PutUins(w, q->vUins);
}

// Operation 3 has its own layout, with a counted list followed by a text under a 16-bit length.
// The other operations end with the bare list.
bool EncModifyMem(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_modifymem_rq>(base);
    if (!q || !Put32(w, q->dwGroupUin) || !Put8(w, q->cOperation)) return false;
    if (q->cOperation != 3) return PutUins(w, q->vUins);
    // The count is sent in 16 bits, so a longer list is refused here; the cast below would wrap
    // 65536 to 0.
    if (q->vUins.size() > 0xFFFF) return false;
    tag_st_str utf8;
    if (!q->strText.IsEmpty() && !StringUTF162UTF8(q->strText.pStr, int(q->strText.dwLen), utf8)) return false;
    // The limit applies to UTF-8 bytes, not to UTF-16 units, so it can only be tested after the
    // conversion.
    if (utf8.dwLen > 0xFFFF) return false;
    return Put16(w, uint16_t(q->vUins.size())) && PutUins(w, q->vUins) && Put16(w, uint16_t(utf8.dwLen)) &&
           w.AddBuf(utf8.pStr, utf8.dwLen);
}

bool EncModifyInfo(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_modifyinfo_rq>(base);
    if (!q || !Put32(w, q->dwGroupUin) || !Put8(w, q->cKind)) return false;
    // Kind 1 sends the same run of fields as EncCreate from dwValue1 to strText3, with one byte in
    // front instead of two and no uin list behind.
    if (q->cKind == 1)
        return Put8(w, q->cByte) && Put32(w, q->dwValue1) && Put32(w, q->dwValue2) && PutGroupText8(w, q->strText1) &&
               Put16(w, q->wValue) && PutGroupText8(w, q->strText2) && PutGroupText8(w, q->strText3);
    if (q->cKind == 2) return Put32(w, q->dwValue1) && Put16(w, q->wValue);
    // Any other kind is valid and consists of the group uin and the kind byte alone.
    return true;
}

// Shared by several table rows. The sub-command byte that tells them apart is already in the
// writer when an encoder runs.
bool EncUin(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_uin_rq>(base);
    return q && Put32(w, q->dwGroupUin);
}

bool EncUin2(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_uin2_rq>(base);
    return q && Put32(w, q->dwGroupUin) && Put32(w, q->dwValue);
}

bool EncUin2Byte(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_uin2b_rq>(base);
    return q && Put32(w, q->dwGroupUin) && Put32(w, q->dwValue) && Put8(w, q->cByte);
}

bool EncFinger(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_finger_rq>(base);
    return q && Put8(w, q->cSearchKind) && Put32(w, q->dwGroupCode);
}

// The place of the blob depends on the kind. A join request has it before dwOtherUin, the four
// answer kinds in the switch have it after the text, and other kinds send none, even if bufBlob is
// filled.
bool EncAck(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_ack_rq>(base);
    if (!q || !Put32(w, q->dwGroupUin) || !Put8(w, q->cKind)) return false;
    if (q->cKind == GROUP_ACK_REQUEST_JOIN && !PutGroupBlob16(w, q->bufBlob)) return false;
    if (!Put32(w, q->dwOtherUin) || !PutGroupText8(w, q->strText)) return false;
    switch (q->cKind) {
        case GROUP_ACK_ADM_ACCEPT:
        case GROUP_ACK_ADM_DENY:
        case GROUP_ACK_ACCEPT_INVITE:
        case GROUP_ACK_DENY_INVITE:
            return PutGroupBlob16(w, q->bufBlob);
        default:
            return true;
    }
}

// The message centre's codec writes these rows; its sub-command byte is ours.
bool EncMsg(CCsGroupCodec& c, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_msg_rq>(base);
    CByteBuffer body;
    // The first byte of the other codec's output is its own sub-command byte, which EncodeBody has
    // already written, so it is dropped. A 10-byte body adds 9 bytes here. An empty one is an
    // error, since the length minus one would wrap.
    if (!q || !c.MsgCodec().Encode(q, body) || body.GetLength() < 1) return false;
    return w.AddBuf(body.GetData() + 1, body.GetLength() - 1);
}

bool EncReadMem(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_readmem_rq>(base);
    return q && Put32(w, q->dwGroupUin) && PutUins(w, q->vUins);
}

bool EncConfig(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_config_rq>(base);
    // The count comes first, in 16 bits, and each entry then takes 9 bytes. An empty list is sent
    // as a zero count.
    if (!q || q->vEntries.size() > 0xFFFF || !Put16(w, uint16_t(q->vEntries.size()))) return false;
    for (const tag_pt_group_config_info& e : q->vEntries)
        if (!Put32(w, e.dwGroupUin) || !Put32(w, e.dwValue) || !Put8(w, e.cConfig)) return false;
    return true;
}

bool EncUinList(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_uinlist_rq>(base);
    // The size is checked before anything is written, because the count is a single byte: 255 uins
    // fit, while 256 would be sent as 0.
    return q && q->vUins.size() <= 0xFF && Put32(w, q->dwGroupUin) && Put8(w, uint8_t(q->vUins.size())) &&
           PutUins(w, q->vUins);
}

// Used both to set and to query masks. There is no count and no leading group uin, just 5 bytes
// per entry, so an empty list adds nothing after the sub-command byte.
bool EncMaskList(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_msgmask_list_rq>(base);
    if (!q) return false;
    for (const tag_pt_uin_msgmask_info& e : q->vEntries)
        if (!Put32(w, e.dwGroupUin) || !Put8(w, e.cMask)) return false;
    return true;
}

bool EncSetMemRemark(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_setmemremark_rq>(base);
    if (!q || !Put32(w, q->dwGroupUin)) return false;
    // Cards follow one another without a count. Each is written in full whatever dwCardFlags
    // holds, and its length varies with its four texts.
    for (const tag_pt_group_memremark_info& e : q->vCards)
        if (!Put32(w, e.dwMemberUin) || !Put32(w, e.dwCardFlags) || !PutGroupText8(w, e.strName) ||
            !Put8(w, e.cCardByte) || !PutGroupText8(w, e.strText2) || !PutGroupText8(w, e.strText3) ||
            !PutGroupText8(w, e.strText4))
            return false;
    return true;
}

bool EncAllRemarkName(CCsGroupCodec&, tag_pt_cs_rq& base, CCommPack& w) {
    auto* q = Req<tag_pt_group_get_allremarkname_rq>(base);
    return q && Put32(w, q->dwGroupUin) && Put32(w, q->dwCardSeq) && Put32(w, q->dwStartUin);
}

// ---- decoders (a false return is a short read) ----

// Result; 0: the group uin; first..last: the error text.
template <class T, uint8_t kFirstError, uint8_t kLastError>
bool DecResultUin(CCsGroupCodec& c, CCommPack& r) {
    // The error range is a template argument because it differs between replies. With <1, 2>,
    // result 2 is followed by a text, while result 3 is accepted as it stands and whatever follows
    // it is left unread.
    T* rs = c.MakeCurrent<T>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0) return Get32(r, rs->dwGroupUin);
    if (InRange(rs->cResult, kFirstError, kLastError)) return c.GetErrorText(r, rs->strError);
    return true;
}

bool DecCreate(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_create_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0) return Get32(r, rs->dwGroupUin) && Get32(r, rs->dwGroupCode);
    if (InRange(rs->cResult, 1, 2)) return c.GetErrorText(r, rs->strError);
    return true;
}

// Reads one page of a group's information. After the ids, dwFlags tells which of two optional
// blocks follow, the base block first and then the members; a reply may carry both, either or
// neither.
bool DecReadInfo(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_readinfo_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult != 0) {
        // Result 10 lies outside the usual range but also brings a text. Other non-zero results
        // end the decode successfully with just cResult set.
        if (InRange(rs->cResult, 1, 3) || rs->cResult == 10) return c.GetErrorText(r, rs->strError);
        return true;
    }
    if (!Get32(r, rs->dwGroupUin) || !Get32(r, rs->dwGroupCode) || !Get32(r, rs->dwFlags)) return false;
    const uint32_t v = c.GetClientVersion();
    if (rs->dwFlags & tag_pt_group_readinfo_rs::kFlagBase) {
        if (!Get8(r, rs->cKind) || !Get32(r, rs->dwValue6)) return false;
        // Some fields are on the wire only for certain client versions. Reading one that is
        // absent, or skipping one that is present, would shift every field after it, so the test
        // must be made at exactly this position.
        if (GroupBaseInfoHasField(7, v) && !Get32(r, rs->dwValue7)) return false;
        if (!Get32(r, rs->dwBase1) || !Get8(r, rs->cBase2) || !Get32(r, rs->dwBase3) || !Get16(r, rs->wBase4) ||
            !Get32(r, rs->dwBase5) || !Get16(r, rs->wBase6) || !Get8(r, rs->cBase7) || !Get32(r, rs->dwBase8) ||
            !Get32(r, rs->dwInfoSeq) || !c.GetText8(r, rs->strText1) || !Get16(r, rs->wBase9) ||
            !c.GetText8(r, rs->strText2) || !c.GetText8(r, rs->strText3) || !c.GetBlob16(r, rs->bufBytes))
            return false;
        if (GroupBaseInfoHasField(22, v) && !Get8(r, rs->cExtra)) return false;
        if (GroupBaseInfoHasField(23, v) && !Get8(r, rs->cByte23)) return false;
    }
    if (rs->dwFlags & tag_pt_group_readinfo_rs::kFlagMembers) {
        if (!Get32(r, rs->dwNextStartUin) || !Get8(r, rs->cMore)) return false;
        // Members have no count and fill the rest of the body at 6 bytes each. With 13 bytes left,
        // two are read and the thirteenth byte makes the decode fail.
        while (r.GetBufferByteLeft() > 0) {
            auto* m = new tag_pt_groupmem();
            // The entry joins the list before its fields are read, so a short read leaves it
            // reachable through the record instead of leaking it. The other decoders that fill
            // pointer lists do the same.
            rs->arMembers.push_back(m);
            if (!Get32(r, m->dwUin) || !Get8(r, m->cByte1) || !Get8(r, m->cByte2)) return false;
        }
    }
    return true;
}

bool DecFinger(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_finger_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (InRange(rs->cResult, 1, 2)) return c.GetErrorText(r, rs->strError);
    if (rs->cResult != 0) return true;
    if (!Get8(r, rs->cByte)) return false;
    while (r.GetBufferByteLeft() > 0) {
        auto* g = new tag_pt_group_finger_info();
        rs->arGroups.push_back(g);
        // Many fields share names with the base block of DecReadInfo, but the order is different
        // here: cBase2 comes after wBase9, for example. The two runs cannot be merged.
        if (!Get32(r, g->dwGroupUin) || !Get32(r, g->dwGroupCode) || !Get8(r, g->cKind) || !Get32(r, g->dwValue) ||
            !Get32(r, g->dwBase1) || !Get32(r, g->dwBase3) || !Get32(r, g->dwBase5) || !Get16(r, g->wBase6) ||
            !c.GetText8(r, g->strText1) || !Get16(r, g->wBase9) || !Get8(r, g->cBase2) ||
            !c.GetText8(r, g->strText4) || !c.GetBlob16(r, g->bufBytes))
            return false;
    }
    return true;
}

bool DecAdd(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_add_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0) return Get32(r, rs->dwGroupUin) && Get8(r, rs->cReply);
    if (InRange(rs->cResult, 1, 3)) return c.GetErrorText(r, rs->strError);
    return true;
}

// The message centre's codec reads these rows from the sub-command byte on.
bool DecMsg(CCsGroupCodec& c, CCommPack&) {
    tag_pt_obj* rs = nullptr;
    // Works on the raw body instead of the reader, because the other codec expects the sub-command
    // byte that DecodeBody has already taken from the reader.
    const bool ok = c.MsgCodec().Decode(c.BodyData(), c.BodyLen(), &rs, nullptr);
    // Done even when decoding failed, so that any record produced has an owner that will release
    // it.
    c.SetCurrent(static_cast<tag_pt_cs_rs*>(rs));
    // Clearing the flag keeps DecodeBody from calling BrokenCodec for the same failure again.
    if (!ok) c.m_bOK = 0;  // logged by the message codec
    return ok;
}

bool DecStatMem(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_statmem_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0) return Get32(r, rs->dwGroupUin) && Get8(r, rs->cByte) && GetUinsToEnd(r, rs->vOnline);
    if (InRange(rs->cResult, 1, 3) || rs->cResult == 10) return c.GetErrorText(r, rs->strError);
    return true;
}

bool DecReadMem(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_readmem_rs>();
    if (!Get8(r, rs->cResult)) return false;
    // Errors are sorted out before the group uin is read, since a failed reply has its text
    // directly behind the result byte.
    if (InRange(rs->cResult, 1, 3) || rs->cResult == 10) return c.GetErrorText(r, rs->strError);
    if (rs->cResult != 0) return true;
    if (!Get32(r, rs->dwGroupUin)) return false;
    while (r.GetBufferByteLeft() > 0) {
        auto* m = new tag_pt_group_readmem_info();
        rs->arMembers.push_back(m);
        if (!Get32(r, m->dwUin) || !Get16(r, m->wFace) || !Get8(r, m->cAge) || !Get8(r, m->cGender) ||
            !c.GetText8(r, m->strNick) || !Get32(r, m->dwFlags))
            return false;
    }
    return true;
}

bool DecMyCreate(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_mycreate_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 1) return c.GetErrorText(r, rs->strError);
    if (rs->cResult != 0) return true;
    while (r.GetBufferByteLeft() > 0) {
        tag_pt_group_mycreate_id id;
        // Pairs are plain values, so one is stored only once both halves have been read; a short
        // read drops the incomplete pair.
        if (!Get32(r, id.dwValue1) || !Get32(r, id.dwValue2)) return false;
        rs->vIds.push_back(id);
    }
    return true;
}

bool DecSetMemRemark(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_setmemremark_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0) return Get32(r, rs->dwGroupUin) && GetUinsToEnd(r, rs->vMembers);
    // Here the group uin precedes the error text as well. It must be read first, because
    // GetErrorText takes everything that is left.
    if (InRange(rs->cResult, 1, 4)) return Get32(r, rs->dwGroupUin) && c.GetErrorText(r, rs->strError);
    return true;
}

bool DecAllRemarkName(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_get_allremarkname_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (InRange(rs->cResult, 1, 3)) return Get32(r, rs->dwGroupUin) && c.GetErrorText(r, rs->strError);
    if (rs->cResult != 0) return true;
    // dwNextStartUin is the reply's counterpart to dwStartUin in EncAllRemarkName, which lets a
    // long list be fetched in several requests.
    if (!Get32(r, rs->dwGroupUin) || !Get32(r, rs->dwCardSeq) || !Get32(r, rs->dwNextStartUin)) return false;
    while (r.GetBufferByteLeft() > 0) {
        auto* e = new tag_pt_group_mem_remarkname();
        rs->arCards.push_back(e);
        if (!Get32(r, e->dwMemberUin) || !c.GetText8(r, e->strName)) return false;
    }
    return true;
}

bool DecMemRemark(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_get_memremark_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0)
        return Get32(r, rs->dwGroupUin) && Get32(r, rs->dwMemberUin) && c.GetText8(r, rs->strName) &&
               Get8(r, rs->cCardByte) && c.GetText8(r, rs->strText2) && c.GetText8(r, rs->strText3) &&
               c.GetText8(r, rs->strText4);
    // Errors 1 to 5 return the group uin but not the member uin, so dwMemberUin is not filled in
    // on this path.
    if (InRange(rs->cResult, 1, 5)) return Get32(r, rs->dwGroupUin) && c.GetErrorText(r, rs->strError);
    return true;
}

bool DecGetSeq(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_get_seq_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0)
        return Get32(r, rs->dwGroupUin) && Get32(r, rs->dwInfoSeq) && Get32(r, rs->dwValue) &&
               Get32(r, rs->dwCardSeq) && Get32(r, rs->dwValue2);
    if (InRange(rs->cResult, 1, 3)) return c.GetErrorText(r, rs->strError);
    return true;
}

bool DecSetManager(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_set_manager_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0)
        return Get32(r, rs->dwValue1) && Get32(r, rs->dwValue2) && Get32(r, rs->dwValue3) && Get8(r, rs->cByte);
    // An error brings back just the first of the three values before its text, unlike
    // DecShiftManager, where the first two come back.
    if (InRange(rs->cResult, 1, 4)) return Get32(r, rs->dwValue1) && c.GetErrorText(r, rs->strError);
    return true;
}

bool DecShiftManager(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_shift_manager_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0) return Get32(r, rs->dwValue1) && Get32(r, rs->dwValue2) && Get32(r, rs->dwValue3);
    if (InRange(rs->cResult, 1, 4))
        return Get32(r, rs->dwValue1) && Get32(r, rs->dwValue2) && c.GetErrorText(r, rs->strError);
    return true;
}

bool DecFetchSignature(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_fetch_signature_rs>();
    if (!Get8(r, rs->cResult)) return false;
    // Unlike in most replies here, no error text is read for any non-zero result.
    if (rs->cResult != 0) return true;
    for (uint32_t& v : rs->adwValues)
        if (!Get32(r, v)) return false;
    // The two byte arrays have fixed sizes and no length in front; only the closing blob carries
    // its own 16-bit length.
    return GetRaw(r, rs->abBytes16, 16) && Get32(r, rs->dwValue5) && GetRaw(r, rs->abBytes4, 4) &&
           c.GetBlob16(r, rs->bufBlob);
}

bool DecFetchMemSignature(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_fetch_mem_signature_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult != 0) return true;
    for (uint32_t& v : rs->adwValues)
        if (!Get32(r, v)) return false;
    return c.GetBlob16(r, rs->bufBlob);
}

// This reply has no result byte and starts straight with the count.
bool DecConfig(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_config_rs>();
    uint16_t n;
    if (!Get16(r, n)) return false;
    // The count decides where the list ends, not the bytes left. A count of 3 with 18 bytes behind
    // it gives two entries of 9 bytes and then fails.
    for (uint32_t i = 0; i < n; ++i) {
        tag_pt_group_config_info e;
        if (!Get32(r, e.dwGroupUin) || !Get32(r, e.dwValue) || !Get8(r, e.cConfig)) return false;
        rs->vEntries.push_back(e);
    }
    return true;
}

bool DecCommitConfig(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_commitconfig_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 0) return Get32(r, rs->dwGroupUin) && Get32(r, rs->dwValue);
    if (rs->cResult == 1) return c.GetErrorText(r, rs->strError);
    return true;
}

bool DecRecentTalkTime(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_recent_talktime_rs>();
    if (!Get8(r, rs->cResult)) return false;
    if (rs->cResult == 1) return c.GetErrorText(r, rs->strError);
    if (rs->cResult != 0) return true;
    uint16_t n;
    // The count is the last of the header fields, and each entry after it takes 6 bytes.
    if (!Get8(r, rs->cByte) || !Get32(r, rs->dwValue1) || !Get32(r, rs->dwValue2) || !Get16(r, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        tag_pt_group_lasttalktime e;
        if (!Get32(r, e.dwUin) || !Get16(r, e.wValue)) return false;
        rs->vEntries.push_back(e);
    }
    return true;
}

// 35 carries a text behind flags bit 0x02; 116 never does.
template <bool kWithText>
bool DecMemEmail(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_getmem_email_rs>();
    // The result byte comes fourth here, so the three values before it are filled in even when the
    // request failed.
    if (!Get32(r, rs->dwValue1) || !Get16(r, rs->wValue2) || !Get32(r, rs->dwValue3) || !Get8(r, rs->cResult))
        return false;
    if (rs->cResult != 0) return true;
    uint8_t n;
    if (!Get8(r, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        auto* e = new tag_pt_group_email_info();
        rs->arEntries.push_back(e);
        if (!Get32(r, e->dwUin) || !Get32(r, e->dwFlags)) return false;
        // With flags 0x03 the first variant reads a text and with 0x01 it does not. The other
        // variant ignores the bit, as reading a length there would eat into the next entry's uin.
        if (kWithText && (e->dwFlags & 0x02) && !c.GetText8(r, e->strText)) return false;
    }
    return true;
}

bool DecSetMsgMask(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_set_msgmask_rs>();
    return Get8(r, rs->cResult);
}

bool DecGetMsgMask(CCsGroupCodec& c, CCommPack& r) {
    auto* rs = c.MakeCurrent<tag_pt_group_get_msgmask_rs>();
    if (!Get8(r, rs->cResult)) return false;
    // Entries are read whatever cResult is, so anything behind the result byte has to be whole
    // 5-byte entries.
    while (r.GetBufferByteLeft() > 0) {
        tag_pt_uin_msgmask_getinfo e;
        if (!Get32(r, e.dwGroupUin) || !Get8(r, e.cMask)) return false;
        rs->vEntries.push_back(e);
    }
    return true;
}

}  // namespace

// A sub-command that is known but has no fields of its own. Encoding gives just the sub-command
// byte, and decoding succeeds with the generic record, whereas a number missing from the table
// fails both ways.
#define EMPTY_ROW(n) {n, nullptr, nullptr}

// The extra element is the end marker, whose value no sub-command byte can reach. A new row needs
// kGroupCodecRows raised with it and must stand before the marker, or the search will not find it.
const tag_group_codec_row GroupCodecTable[kGroupCodecRows + 1] = {
    {GROUP_SUB_CREATE, EncCreate, DecCreate},
    {GROUP_SUB_MODIFYMEM, EncModifyMem, DecResultUin<tag_pt_group_modifymem_rs, 1, 3>},
    {GROUP_SUB_MODIFYINFO, EncModifyInfo, DecResultUin<tag_pt_group_modifymem_rs, 1, 3>},
    {GROUP_SUB_READINFO_OLD, EncUin2, DecReadInfo},
    {GROUP_SUB_CONFIRM, EncUin, DecResultUin<tag_pt_group_confirm_rs, 1, 2>},
    {GROUP_SUB_FINGER, EncFinger, DecFinger},
    {GROUP_SUB_ADD, EncUin, DecAdd},
    {GROUP_SUB_ACK, EncAck, DecResultUin<tag_pt_group_ack_rs, 1, 3>},
    {GROUP_SUB_EXIT, EncUin, DecResultUin<tag_pt_group_exit_rs, 1, 3>},
    {GROUP_SUB_MSG_OLD, EncMsg, DecMsg},
    {GROUP_SUB_STATMEM, EncUin, DecStatMem},
    {GROUP_SUB_READMEM, EncReadMem, DecReadMem},
    {GROUP_SUB_MYCREATE, nullptr, DecMyCreate},
    {GROUP_SUB_SETMEMREMARK, EncSetMemRemark, DecSetMemRemark},
    {GROUP_SUB_GET_ALLREMARKNAME, EncAllRemarkName, DecAllRemarkName},
    {GROUP_SUB_GET_MEMREMARK, EncUin2, DecMemRemark},
    EMPTY_ROW(17),
    EMPTY_ROW(18),
    EMPTY_ROW(19),
    EMPTY_ROW(21),
    EMPTY_ROW(23),
    {GROUP_SUB_GET_SEQ, EncUin, DecGetSeq},
    {GROUP_SUB_MSG_OLD2, EncMsg, DecMsg},
    {GROUP_SUB_SET_MANAGER, EncUin2Byte, DecSetManager},
    {GROUP_SUB_SHIFT_MANAGER, EncUin2, DecShiftManager},
    {GROUP_SUB_DISBAND, EncUin, DecResultUin<tag_pt_group_disband_rs, 1, 3>},
    EMPTY_ROW(31),
    {GROUP_SUB_CONFIG, EncConfig, DecConfig},
    {GROUP_SUB_COMMITCONFIG, EncUin2Byte, DecCommitConfig},
    {GROUP_SUB_RECENT_TALKTIME, EncUin2Byte, DecRecentTalkTime},
    {GROUP_SUB_GETMEM_EMAIL, EncUinList, DecMemEmail<true>},
    {GROUP_SUB_GETMEM_EMAIL2, EncUinList, DecMemEmail<false>},
    EMPTY_ROW(48),
    EMPTY_ROW(49),
    EMPTY_ROW(50),
    EMPTY_ROW(51),
    EMPTY_ROW(52),
    EMPTY_ROW(53),
    EMPTY_ROW(54),
    EMPTY_ROW(55),
    EMPTY_ROW(56),
    EMPTY_ROW(57),
    EMPTY_ROW(58),
    EMPTY_ROW(59),
    EMPTY_ROW(96),
    EMPTY_ROW(97),
    EMPTY_ROW(98),
    EMPTY_ROW(99),
    EMPTY_ROW(100),
    EMPTY_ROW(101),
    EMPTY_ROW(102),
    EMPTY_ROW(103),
    {GROUP_SUB_READINFO, EncUin2, DecReadInfo},
    {GROUP_SUB_MSG, EncMsg, DecMsg},
    {GROUP_SUB_FETCH_SIGNATURE, EncUin, DecFetchSignature},
    {GROUP_SUB_FETCH_MEM_SIGNATURE, EncUin2, DecFetchMemSignature},
    {GROUP_SUB_SET_MSGMASK, EncMaskList, DecSetMsgMask},
    {GROUP_SUB_GET_MSGMASK, EncMaskList, DecGetMsgMask},
    {0xFFFFFFFFu, nullptr, nullptr},
};

#undef EMPTY_ROW

// Scans from the top and returns the first match, so a second row with the same number would never
// be used.
const tag_group_codec_row* FindGroupCodecRow(uint32_t dwSubCmd) {
    for (const tag_group_codec_row* row = GroupCodecTable; row->dwSubCmd != 0xFFFFFFFFu; ++row)
        if (row->dwSubCmd == dwSubCmd) return row;
    return nullptr;
}

// A field may have several version ranges and is present if any of them matches. Field 7 is
// present for version 1900 and for 5000 but not for 2500.
bool GroupBaseInfoHasField(int nField, uint32_t v) {
    struct Range {
        int field;
        uint32_t from, to;
    };
    static constexpr Range kRanges[] = {
        {7, 1801, 2010},
        {7, 4561, 0xFFFFFFFFu},
        {22, 2868, 0xFFFFFFFFu},
        {23, 3000, 0xFFFFFFFFu},
    };
    bool listed = false;
    for (const Range& r : kRanges) {
        if (r.field != nField) continue;
        listed = true;
        if (v >= r.from && v <= r.to) return true;
    }
    // A field without any range is present in every version, so only the conditional ones need
    // listing.
    return !listed;
}

bool PutGroupText8(CCommPack& w, const tag_st_stru16& text) {
    tag_st_str utf8;
    if (!text.IsEmpty() && !StringUTF162UTF8(text.pStr, int(text.dwLen), utf8)) return false;
    // The length byte counts UTF-8 bytes: 100 characters of three bytes each make 300 and are
    // refused rather than cut short.
    if (utf8.dwLen > 0xFF) return false;
    return w.AddByte(uint8_t(utf8.dwLen)) && w.AddBuf(utf8.pStr, utf8.dwLen);
}

bool PutGroupBlob16(CCommPack& w, const tag_st_buf& blob) {
    // Checked before the cast, which would otherwise write a wrong length in front of the full
    // data.
    if (blob.dwLen > 0xFFFF) return false;
    return w.AddWord(uint16_t(blob.dwLen), true) && w.AddBuf(blob.pData, blob.dwLen);
}

// ---- records ----

tag_pt_group_readinfo_rq::~tag_pt_group_readinfo_rq() {
    // Gives back the reference that AppendPage took for each stored page.
    for (tag_pt_group_readinfo_rs* p : m_pages) p->UnlockRelease();
}

void tag_pt_group_readinfo_rq::AppendPage(tag_pt_group_readinfo_rs* pPage) {
    if (!pPage) return;
    // The request takes its own reference, so the caller keeps and must still release the one it
    // has. Appending a page twice is balanced too, as it is then stored and released twice.
    pPage->AddRefRdLock();
    m_pages.push_back(pPage);
}

// ---- the codec ----

CCsGroupCodec::CCsGroupCodec() : m_dwClientVersion(::GetClientVersion()) {}

CCsGroupCodec::~CCsGroupCodec() { SetCurrent(nullptr); }

// Takes over the caller's reference without adding one and releases the record held before. Null
// just drops the old record.
void CCsGroupCodec::SetCurrent(tag_pt_cs_rs* pRs) {
    if (m_pCurrent) m_pCurrent->UnlockRelease();
    m_pCurrent = pRs;
    // The number is stamped at this moment, so m_cSubCmd must be set before a decoder creates its
    // record. Records of other types are left alone, and the cast of a null pointer is harmless.
    if (auto* g = dynamic_cast<tag_pt_group_rs*>(pRs)) g->cSubCmd = m_cSubCmd;
}

bool CCsGroupCodec::GetText8(CCommPack& r, tag_st_stru16& out) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    // The pointer refers to bytes inside the reader, so they are converted at once into out. A
    // false return can therefore also mean that the conversion failed.
    return r.GetLenBufPtr(p, n, CCommPack::kLen8, true) && Text8ToU16(p, n, out);
}

// The text has no length prefix and takes the rest of the body, so nothing can be read after it. A
// missing text is not an error: out is cleared and the decode goes on.
bool CCsGroupCodec::GetErrorText(CCommPack& r, tag_st_stru16& out) {
    const uint32_t n = r.GetBufferByteLeft();
    if (n == 0) {
        out.Clear();
        return true;
    }
    const uint8_t* p = nullptr;
    return r.GetBufPtr(p, int(n)) && Text8ToU16(p, n, out);
}

bool CCsGroupCodec::GetBlob16(CCommPack& r, tag_st_buf& out) { return r.GetWordLenBuf(out); }

bool CCsGroupCodec::EncodeBody() {
    uint8_t sub = 0;
    // Message requests are looked for separately, as their record is not reached through the group
    // request type. Any other request is refused before a byte is written.
    if (auto* g = dynamic_cast<tag_pt_group_rq*>(m_pRq))
        sub = g->cSubCmd;
    else if (auto* m = dynamic_cast<tag_pt_group_msg_rq*>(m_pRq))
        sub = m->cSubCmd;
    else
        return false;
    CCommPack& w = *m_pWriter;
    if (!w.AddByte(sub)) return false;
    const tag_group_codec_row* row = FindGroupCodecRow(sub);
    if (!row) return false;
    // A row without an encoder is complete with its sub-command byte, as for GROUP_SUB_MYCREATE.
    return !row->pEncode || row->pEncode(*this, *m_pRq, w);
}

bool CCsGroupCodec::DecodeBody(tag_pt_cs_rq*) {
    CCommPack& r = *m_pReader;
    // Drops a record left from an earlier reply first, so that a failure below cannot leave it
    // looking like the result of this one.
    SetCurrent(nullptr);
    if (!Get8(r, m_cSubCmd)) {
        BrokenCodec();
        return false;
    }
    m_pRs->cSubCmd = m_cSubCmd;
    const tag_group_codec_row* row = FindGroupCodecRow(m_cSubCmd);
    // An unknown sub-command fails without BrokenCodec, but the generic record already has its
    // number.
    if (!row) return false;
    if (!row->pDecode) return true;
    if (!row->pDecode(*this, r)) {
        // Skipped when the decoder has cleared m_bOK itself, as DecMsg does.
        if (m_bOK) BrokenCodec();
        return false;
    }
    return m_bOK != 0;
}

bool CCsGroupCodec::Decode(const uint8_t* pData, uint32_t dwLen, tag_pt_obj** ppRs, tag_pt_obj* pRq) {
    if (!ppRs) return false;
    // Kept just for the duration of the base call and cleared after it, so the codec does not hold
    // on to a buffer that belongs to the caller.
    m_pBody = pData;
    m_dwBody = dwLen;
    tag_pt_obj* generic = nullptr;
    const bool ok = CCmdCodecBase::Decode(pData, dwLen, &generic, pRq);
    m_pBody = nullptr;
    m_dwBody = 0;
    if (ok && m_pCurrent) {
        // A typed record replaces the generic one, whose reference must be released here because
        // the caller never sees it.
        if (generic) generic->UnlockRelease();
        *ppRs = m_pCurrent;  // the codec's reference goes to the caller
        // Cleared directly, since SetCurrent(nullptr) would release the reference that was just
        // handed over.
        m_pCurrent = nullptr;
    } else {
        *ppRs = generic;
    }
    return ok;
}

// The caller supplies the record here, so nothing is swapped. A typed record made along the way
// stays with the codec until the next decode or its destruction.
bool CCsGroupCodec::DecodeInto(const uint8_t* pData, uint32_t dwLen, tag_pt_obj* pRs, tag_pt_obj* pRq) {
    m_pBody = pData;
    m_dwBody = dwLen;
    const bool ok = CCmdCodecBase::DecodeInto(pData, dwLen, pRs, pRq);
    m_pBody = nullptr;
    m_dwBody = 0;
    return ok;
}
