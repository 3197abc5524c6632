/*
 * Writes and reads the bodies of commands 103 and 209. Encoders check sizes before the first byte
 * is added, because counts and lengths travel in one byte. The signature decoder passes each entry
 * to ReadEntry, which must use up exactly that entry's bytes to keep the next one aligned.
 */
#include "engine/contacts/selfinfo_codecs.h"

#include "engine/base/textconv.h"

bool LongNicknameToUTF8(const tag_st_stru16& text, tag_st_str& out) {
    // Empty text is a valid nickname and is sent with length 0, so a nickname can be cleared.
    if (text.IsEmpty()) {
        out.Clear();
        return true;
    }
    return StringUTF162UTF8(text.pStr, int(text.dwLen), out);
}

// ---- command 103, sub-command 129 ----

bool CSetLongNicknameCodec::EncodeBody() {
    const tag_pt_setlongnickname_rq& rq = *m_pRq;
    if (rq.cSubCmd != kSubSetLongNickname) {
        BrokenCodec();
        return false;
    }
    tag_st_str utf8;
    // The limit counts UTF-8 bytes, not characters: 85 characters of three bytes make 255 and fit,
    // 86 make 258 and fail.
    if (!LongNicknameToUTF8(rq.strLongNickname, utf8) || utf8.dwLen > kMaxLongNicknameBytes) {
        BrokenCodec();
        return false;
    }
    CCommPack& w = *m_pWriter;
    return w.AddByte(rq.cSubCmd) && w.AddByte(rq.cFlag) && w.AddByte(uint8_t(utf8.dwLen)) &&
           w.AddBuf(utf8.pStr, utf8.dwLen);
}

bool CSetLongNicknameCodec::DecodeBody(tag_pt_setlongnickname_rq*) {
    tag_pt_setlongnickname_rs& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    bool ok = r.GetByte(rs.cSubCmd) && rs.cSubCmd == kSubSetLongNickname && r.GetByte(rs.cResult);
    // The sequence number is read for result 0 alone; a refusal is complete without it.
    if (ok && rs.cResult == 0) ok = r.GetDWord(rs.dwValue, true);
    if (!ok) BrokenCodec();
    return ok;
}

// ---- command 209 ----

bool CGetSignatureCodecEx::EncodeBody() {
    const std::vector<uint8_t>& types = m_pRq->vTypes;
    if (types.size() > 0xFF) {
        BrokenCodec();
        return false;
    }
    CCommPack& w = *m_pWriter;
    if (!w.AddByte(uint8_t(types.size()))) return false;
    for (uint8_t t : types)
        if (!w.AddByte(t)) return false;
    return true;
}

// Entries carry no overall length, so a wrong size here would make the decoder take data bytes for
// the next type. A type sent twice keeps its last data.
bool CGetSignatureCodecEx::ReadEntry(uint8_t type) {
    CCommPack& r = *m_pReader;
    tag_pt_getsignature_rs& rs = *m_pRs;
    const uint8_t* p = nullptr;
    uint32_t len = 0;
    switch (type) {
        case 1: return r.Skip(56);
        case 5: return r.GetLenBufPtr(p, len, CCommPack::kLen8);
        case 16: return r.Skip(24);
        case SIGTYPE_SIG17:
            if (!r.GetBufPtr(p, int(kSig17Len)) || !rs.bufSig17.Assign(p, int(kSig17Len))) return false;
            rs.bHasSig17 = true;
            return true;
        case SIGTYPE_KEY4:
            if (!r.GetBufPtr(p, int(kKey4Len)) || !rs.bufKey4.Assign(p, int(kKey4Len))) return false;
            if (!r.Skip(12) || !r.GetLenBufPtr(p, len, CCommPack::kLen8) || !rs.bufKey4Second.Assign(p, int(len)))
                return false;
            if (!r.Skip(4)) return false;
            rs.bHasKey4 = true;
            return true;
        default:
            break;
    }
    if (type == 3 || (type >= 6 && type <= 15) || (type >= 32 && type <= 34))
        return r.Skip(28) && r.GetLenBufPtr(p, len, CCommPack::kLen8) && r.Skip(4);
    // 0, 2, 18-31, 35-255: nothing follows the type.
    return true;
}

bool CGetSignatureCodecEx::DecodeBody(tag_pt_getsignature_rq*) {
    tag_pt_getsignature_rs& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(rs.cResult) || !r.GetByte(rs.cFlag)) {
        BrokenCodec();
        return false;
    }
    // Each round takes at least the type byte, so the loop ends. A body of just result and flag is
    // valid and leaves both bHas flags false.
    while (r.GetBufferByteLeft() > 0) {
        uint8_t type = 0;
        if (!r.GetByte(type) || !ReadEntry(type)) {
            BrokenCodec();
            return false;
        }
    }
    return true;
}
