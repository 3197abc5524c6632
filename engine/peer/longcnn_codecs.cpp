/*
 * Writes and reads the bodies of the CC messages that open, accept, cancel and describe a long
 * connection. Each EncodeBody takes the request record m_pRq and appends its fields to m_pWriter
 * in wire order; the matching DecodeBody reads the same order from m_pReader into m_pRs, so the
 * two lists must be changed together. Reads and writes are chained with &&, so the first failure
 * stops the chain and makes the codec return false. The small helpers fix the byte order and the
 * length rules, and the TLV functions build or take apart the variable block that ends a request.
 */
#include "engine/peer/longcnn_codecs.h"

#include <cstring>

namespace {

bool Put16(CCommPack& w, uint16_t v) { return w.AddWord(v, true); }
bool Put32(CCommPack& w, uint32_t v) { return w.AddDWord(v, true); }
// Address fields keep their bytes as they lie in memory.
bool PutAddr(CCommPack& w, uint32_t v) { return w.AddBuf(&v, 4); }
bool GetAddr(CCommPack& r, uint32_t& v) { return r.GetBuf(&v, 4); }

// An empty key counts as success and adds nothing, which moves all later fields 16 bytes forward.
// The decoders below expect those 16 bytes, so a body meant for them needs its key set.
bool PutKey(CCommPack& w, const tag_st_buf& key) { return key.IsEmpty() || w.AddBuf(key.pData, key.dwLen); }

bool GetFixed(CCommPack& r, tag_st_buf& out, uint32_t n) {
    const uint8_t* p = nullptr;
    return r.GetBufPtr(p, int(n)) && out.Assign(p, int(n));
}

// The length check comes before the cast, which would otherwise cut 65536 down to 0 and put the
// reader out of step. An empty buffer still writes its two length bytes.
bool PutWordLenBuf(CCommPack& w, const tag_st_buf& b) {
    if (b.dwLen > 0xFFFF) return false;
    return Put16(w, uint16_t(b.dwLen)) && (b.dwLen == 0 || w.AddBuf(b.pData, b.dwLen));
}

bool GetWordLenBuf(CCommPack& r, tag_st_buf& out) {
    uint16_t n = 0;
    if (!r.GetWord(n, true)) return false;
    // Clearing on zero length keeps a value the buffer held before from passing for received data.
    if (n == 0) {
        out.Clear();
        return true;
    }
    return GetFixed(r, out, n);
}

// The length goes out high byte first: 300 bytes (0x012C) give 01 2C after the tag. On failure the
// block may already hold the head, so callers give up the whole block.
bool PutTlv(CByteBuffer& out, uint8_t tag, const tag_st_buf& b) {
    if (b.dwLen > 0xFFFF) return false;
    uint8_t head[3] = {tag, uint8_t(b.dwLen >> 8), uint8_t(b.dwLen)};
    return out.Append(head, 3) && (b.dwLen == 0 || out.Append(b.pData, b.dwLen));
}

}  // namespace

void SplitLongCnnTlv(const uint8_t* p, uint32_t n, tag_pt_pc_longcnn& rec) {
    uint32_t pos = 0;
    while (p && pos < n) {
        // pos is below n here, so the subtraction cannot wrap; fewer than 3 bytes cannot hold an
        // item's head.
        if (n - pos < 3) return;
        const uint8_t tag = p[pos];
        const uint32_t len = uint32_t(p[pos + 1]) << 8 | p[pos + 2];
        pos += 3;
        // The length is compared with what is left after the head, so no sum can overflow. The
        // test comes before the tag is looked at, so an oversized item of an unknown tag ends the
        // split too.
        if (len >= kLongCnnMaxTlvItem || len > n - pos) return;
        tag_st_buf* slot = nullptr;
        switch (tag) {
            case LONGCNN_TLV_DATA: slot = &rec.bufData; break;
            case LONGCNN_TLV_CNNINFO: slot = &rec.bufCnnInfo; break;
            case LONGCNN_TLV_3: slot = &rec.bufTag3; break;
            case LONGCNN_TLV_4: slot = &rec.bufTag4; break;
            case LONGCNN_TLV_EXTRA: slot = &rec.bufExtra; break;
            default: break;
        }
        if (slot) {
            // An empty item still replaces an earlier one of the same tag, by clearing it.
            if (len == 0)
                slot->Clear();
            else
                slot->Assign(p + pos, int(len));
        }
        pos += len;
    }
}

bool BuildLongCnnRequestTlv(const tag_st_buf& data, const tag_st_buf& extra, tag_st_buf& out) {
    // 8 zero bytes, u32 2052, 16 zero bytes.
    uint8_t info[28] = {};
    // 0x0804 is 2052; as a big-endian u32 at offset 8 its two low bytes fall on 10 and 11.
    info[10] = 0x08;
    info[11] = 0x04;
    tag_st_buf cnnInfo;
    cnnInfo.Assign(info, sizeof info);
    CByteBuffer block;
    if (!PutTlv(block, LONGCNN_TLV_DATA, data) || !PutTlv(block, LONGCNN_TLV_CNNINFO, cnnInfo)) return false;
    // The data item is written even when empty, this one is not: with both empty the block is 3 +
    // 31 = 34 bytes.
    if (!extra.IsEmpty() && !PutTlv(block, LONGCNN_TLV_EXTRA, extra)) return false;
    // Items that fit one by one can still add up to more than the u16 length in front of the block
    // can express.
    if (block.GetLength() > 0xFFFF) return false;
    return out.Assign(block.GetData(), int(block.GetLength()));
}

// ---- 129 / 131 ----

bool CCcLongCnnRequestYloGen2Codec::EncodeBody() {
    const tag_pt_pc_longcnn& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // A ready block wins over the separate items. Working on a local copy leaves the request
    // record untouched.
    tag_st_buf tlv = q.bufTlv;
    if (tlv.IsEmpty() && (!q.bufData.IsEmpty() || !q.bufCnnInfo.IsEmpty() || !q.bufExtra.IsEmpty())) {
        CByteBuffer block;
        if ((!q.bufData.IsEmpty() && !PutTlv(block, LONGCNN_TLV_DATA, q.bufData)) ||
            (!q.bufCnnInfo.IsEmpty() && !PutTlv(block, LONGCNN_TLV_CNNINFO, q.bufCnnInfo)) ||
            (!q.bufTag3.IsEmpty() && !PutTlv(block, LONGCNN_TLV_3, q.bufTag3)) ||
            (!q.bufTag4.IsEmpty() && !PutTlv(block, LONGCNN_TLV_4, q.bufTag4)) ||
            (!q.bufExtra.IsEmpty() && !PutTlv(block, LONGCNN_TLV_EXTRA, q.bufExtra)))
            return false;
        tlv.Assign(block.GetData(), int(block.GetLength()));
    }
    // The fixed fields fill offsets 0 to 48 when the key is present; with the block's length at 49
    // the head is 51 bytes.
    return PutKey(w, q.bufKey) && Put16(w, q.wVersion) && Put16(w, q.w18) && Put16(w, q.w20) &&
           Put16(w, q.w22) && Put32(w, q.dwSessionId) && PutAddr(w, q.dwAddr) && Put16(w, q.w32) &&
           w.AddByte(q.c34) && Put32(w, q.dwServiceNo) && Put16(w, q.w39) && Put32(w, q.dw41) &&
           Put16(w, q.w45) && Put16(w, q.w47) && PutWordLenBuf(w, tlv);
}

bool CCcLongCnnRequestYloGen2Codec::DecodeBody(tag_pt_pc_longcnn*) {
    CCommPack& r = *m_pReader;
    tag_pt_pc_longcnn& s = *m_pRs;
    if (!GetFixed(r, s.bufKey, kLongCnnKeyLen) || !r.GetWord(s.wVersion, true) || !r.GetWord(s.w18, true) ||
        !r.GetWord(s.w20, true) || !r.GetWord(s.w22, true) || !r.GetDWord(s.dwSessionId, true) ||
        !GetAddr(r, s.dwAddr) || !r.GetWord(s.w32, true) || !r.GetByte(s.c34) ||
        !r.GetDWord(s.dwServiceNo, true) || !r.GetWord(s.w39, true) || !r.GetDWord(s.dw41, true) ||
        !r.GetWord(s.w45, true) || !r.GetWord(s.w47, true) || !GetWordLenBuf(r, s.bufTlv)) {
        BrokenCodec();
        return false;
    }
    // The split reports no error: a malformed block still decodes as success, with the items
    // before the bad one filled in and the raw bytes in bufTlv.
    SplitLongCnnTlv(s.bufTlv.pData, s.bufTlv.dwLen, s);
    return true;
}

bool CCcLongCnnAcceptYloGen2Codec::DecodeBody(tag_pt_pc_longcnn* pRq) {
    if (!CCcLongCnnRequestYloGen2Codec::DecodeBody(pRq)) return false;
    tag_pt_pc_longcnn& s = *m_pRs;
    // The inherited decoder has just split the block; dropping the items leaves bufTlv as the one
    // place to read an accept's data.
    s.bufData.Clear();
    s.bufCnnInfo.Clear();
    s.bufTag3.Clear();
    s.bufTag4.Clear();
    s.bufExtra.Clear();
    return true;
}

// ---- 133 ----

bool CCcLongCnnCancelConnYloGen2Codec::EncodeBody() {
    const tag_pt_pc_longcnn_cancel& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // wValue has no fixed offset, because bufText1 stands before it: that text's length is at 30,
    // so a 4-byte text puts wValue at 36.
    return PutKey(w, q.bufKey) && Put16(w, q.wVersion) && Put16(w, q.w18) && Put16(w, q.w20) &&
           Put32(w, q.dwSessionId) && Put16(w, q.wPassive) && Put16(w, q.wReason) && PutWordLenBuf(w, q.bufText1) &&
           Put16(w, q.wValue) && PutWordLenBuf(w, q.bufText2);
}

bool CCcLongCnnCancelConnYloGen2Codec::DecodeBody(tag_pt_pc_longcnn_cancel*) {
    CCommPack& r = *m_pReader;
    tag_pt_pc_longcnn_cancel& s = *m_pRs;
    if (!GetFixed(r, s.bufKey, kLongCnnKeyLen) || !r.GetWord(s.wVersion, true) || !r.GetWord(s.w18, true) ||
        !r.GetWord(s.w20, true) || !r.GetDWord(s.dwSessionId, true) || !r.GetWord(s.wPassive, true) ||
        !r.GetWord(s.wReason, true) || !GetWordLenBuf(r, s.bufText1) || !r.GetWord(s.wValue, true) ||
        !GetWordLenBuf(r, s.bufText2)) {
        BrokenCodec();
        return false;
    }
    return true;
}

// ---- 135 ----

bool CCcLongCnnNotifyCodec::EncodeBody() {
    const tag_pt_pc_longcnn_notify& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // The address pairs go out as one run of bytes: two pairs of 6 bytes make the length field at
    // offset 28 hold 12.
    return PutKey(w, q.bufKey) && Put16(w, q.wVersion) && Put16(w, q.w18) && Put16(w, q.w20) &&
           Put32(w, q.dwSessionId) && Put16(w, q.wKind) && PutWordLenBuf(w, q.bufAddrs);
}

bool CCcLongCnnNotifyCodec::DecodeBody(tag_pt_pc_longcnn_notify*) {
    CCommPack& r = *m_pReader;
    tag_pt_pc_longcnn_notify& s = *m_pRs;
    if (!GetFixed(r, s.bufKey, kLongCnnKeyLen) || !r.GetWord(s.wVersion, true) || !r.GetWord(s.w18, true) ||
        !r.GetWord(s.w20, true) || !r.GetDWord(s.dwSessionId, true) || !r.GetWord(s.wKind, true) ||
        !GetWordLenBuf(r, s.bufAddrs)) {
        BrokenCodec();
        return false;
    }
    return true;
}

// ---- 1, 5, 73 ----

bool CCCMobileLongCnnRequestCodec::EncodeBody() {
    const tag_pt_mobile_longcnn& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    static const uint8_t kZeros[13] = {};
    // The zeros put the data at offset 29. The data has no length field, so nothing can follow it.
    return PutKey(w, q.bufKey) && w.AddBuf(kZeros, sizeof kZeros) &&
           (q.bufData.IsEmpty() || w.AddBuf(q.bufData.pData, q.bufData.dwLen));
}

bool CCCMobileLongCnnRequestCodec::DecodeBody(tag_pt_mobile_longcnn*) {
    CCommPack& r = *m_pReader;
    // The 13 bytes are skipped without checking that they are zero.
    if (!GetFixed(r, m_pRs->bufKey, kLongCnnKeyLen) || !r.Skip(13)) {
        BrokenCodec();
        return false;
    }
    return ReadRestOfBody(r, m_pRs->bufData);
}

bool CCCMobileLongCnnRefuseCodec::EncodeBody() {
    const tag_pt_mobile_longcnn& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // Here the data starts at offset 16. Reading a request with this codec would put its 13 filler
    // bytes in front of the data, so the two are not interchangeable.
    return PutKey(w, q.bufKey) && (q.bufData.IsEmpty() || w.AddBuf(q.bufData.pData, q.bufData.dwLen));
}

bool CCCMobileLongCnnRefuseCodec::DecodeBody(tag_pt_mobile_longcnn*) {
    CCommPack& r = *m_pReader;
    if (!GetFixed(r, m_pRs->bufKey, kLongCnnKeyLen)) {
        BrokenCodec();
        return false;
    }
    return ReadRestOfBody(r, m_pRs->bufData);
}

// ---- 75 ----

bool CCCServerRelayNotifyCodec::EncodeBody() {
    const tag_pt_serverrelay_notify& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // With both keys the room key lies at offsets 39 to 54 and cRoomGiven at 55, 56 bytes in all.
    return PutKey(w, q.bufKey) && w.AddByte(q.cRelayType) && Put32(w, q.dw17) && Put16(w, q.w21) &&
           Put32(w, q.dw23) && Put16(w, q.w27) && PutAddr(w, q.dwRoomIP) && Put16(w, q.wRoomPort) &&
           Put32(w, q.dwRoomNo) && PutKey(w, q.bufRoomKey) && w.AddByte(q.cRoomGiven);
}

bool CCCServerRelayNotifyCodec::DecodeBody(tag_pt_serverrelay_notify*) {
    CCommPack& r = *m_pReader;
    tag_pt_serverrelay_notify& s = *m_pRs;
    // The room key is read whatever cRoomGiven says, since that flag comes after it.
    if (!GetFixed(r, s.bufKey, kLongCnnKeyLen) || !r.GetByte(s.cRelayType) || !r.GetDWord(s.dw17, true) ||
        !r.GetWord(s.w21, true) || !r.GetDWord(s.dw23, true) || !r.GetWord(s.w27, true) ||
        !GetAddr(r, s.dwRoomIP) || !r.GetWord(s.wRoomPort, true) || !r.GetDWord(s.dwRoomNo, true) ||
        !GetFixed(r, s.bufRoomKey, kLongCnnKeyLen) || !r.GetByte(s.cRoomGiven)) {
        BrokenCodec();
        return false;
    }
    return true;
}
