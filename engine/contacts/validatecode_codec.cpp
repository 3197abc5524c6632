/*
 * Writes the request body of command 174 and reads its reply, using length-prefixed text helpers
 * that other codecs can call too. Both directions start with the sub-command byte, which decides
 * whether more fields follow. A failed text write or a short reply is flagged through BrokenCodec
 * and returned as false.
 */
#include "engine/contacts/validatecode_codec.h"

#include "engine/base/textconv.h"

// ---- text fields ----

bool TextToUtf8(const tag_st_stru16& text, tag_st_str& out) {
    if (text.IsEmpty()) {
        out.Clear();
        return true;
    }
    return StringUTF162UTF8(text.pStr, int(text.dwLen), out);
}

bool PutUtf8Text(CCommPack& w, const tag_st_stru16& text, int widthCode) {
    tag_st_str utf8;
    if (!TextToUtf8(text, utf8)) return false;
    // The limit applies to the converted bytes, not the characters: 100 characters of three bytes
    // each make 300, refused with kLen8 but accepted with kLen16.
    const uint32_t n = utf8.dwLen;
    if (widthCode == CCommPack::kLen8) {
        if (n > 0xFF || !w.AddByte(uint8_t(n))) return false;
    } else if (widthCode == CCommPack::kLen16) {
        if (n > 0xFFFF || !w.AddWord(uint16_t(n), true)) return false;
    } else {
        return false;
    }
    return w.AddBuf(utf8.pStr, n);
}

bool GetCodecText(const CCmdCodecCommon& codec, CCommPack& r, int widthCode, tag_st_stru16& out) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (widthCode != CCommPack::kLen8 && widthCode != CCommPack::kLen16) return false;
    if (!r.GetLenBufPtr(p, n, widthCode, true)) return false;
    return codec.Text8ToU16(p, n, out);
}

bool PutLenBuf16(CCommPack& w, const tag_st_buf& buf) {
    // Checked before the cast, which would turn a length of 65536 into 0.
    if (buf.dwLen > 0xFFFF) return false;
    return w.AddWord(uint16_t(buf.dwLen), true) && w.AddBuf(buf.pData, buf.dwLen);
}

// ---- command 174 ----

bool CValidateCodeCodec::EncodeBody() {
    const tag_pt_validatecode_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    if (!w.AddByte(q.cSubCmd)) return false;
    if (q.cSubCmd != VALIDATECODE_GET && q.cSubCmd != VALIDATECODE_CHECK) return true;
    if (!w.AddWord(q.wType, true) || !w.AddDWord(q.dwUin, true)) return false;
    if (q.cSubCmd == VALIDATECODE_GET) return true;
    // The key goes before the text. With key "K" and text "ab" the body is 1 + 2 + 4 + 3 + 4 = 14
    // bytes.
    if (!PutUtf8Text(w, q.strKey, CCommPack::kLen16) || !PutUtf8Text(w, q.strText, CCommPack::kLen16)) {
        BrokenCodec();
        return false;
    }
    return true;
}

bool CValidateCodeCodec::DecodeBody(tag_pt_validatecode_rq*) {
    tag_pt_validatecode_rs& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(rs.cSubCmd)) {
        BrokenCodec();
        return false;
    }
    if (rs.cSubCmd != VALIDATECODE_GET && rs.cSubCmd != VALIDATECODE_CHECK) return true;
    if (!r.GetWord(rs.wValue, true) || !r.GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    // Results without a branch below read nothing more and still decode successfully, leaving data
    // and text empty; Tell judges the result byte later.
    bool ok = true;
    if (rs.cResult == 0)
        ok = r.GetWordLenBuf(rs.bufData);
    else if (rs.cResult == 1 && rs.cSubCmd == VALIDATECODE_GET)
        ok = GetCodecText(*this, r, CCommPack::kLen16, rs.strText);
    if (!ok) BrokenCodec();
    return ok;
}
