/*
 * Turns add-buddy records into packet bodies and packet bodies back into records. EncodeBody reads
 * the request in m_pRq and appends to m_pWriter; DecodeBody consumes m_pReader and fills m_pRs.
 * Calls are chained with && in wire order, so the order of a chain is the packet layout and the
 * first field that fails stops the rest. A failed decode can therefore leave a partly filled
 * record, and a failed encode a partly written body. The two system message codecs only decode,
 * and choose their layout by m_wSubCmd, which must be set first.
 */
#include "engine/contacts/addbuddy_codecs.h"

#include <cstring>
#include <string>

#include "engine/contacts/validatecode_codec.h"

namespace {

bool PutText8(CCommPack& w, const tag_st_stru16& text) { return PutUtf8Text(w, text, CCommPack::kLen8); }
bool PutText16(CCommPack& w, const tag_st_stru16& text) { return PutUtf8Text(w, text, CCommPack::kLen16); }

// The length is checked before it is narrowed: 256 cast to uint8_t would be 0, and the bytes after
// it would be taken for the next fields.
bool PutBuf8(CCommPack& w, const tag_st_buf& b) {
    return b.dwLen <= 0xFF && w.AddByte(uint8_t(b.dwLen)) && w.AddBuf(b.pData, b.dwLen);
}

bool GetBuf8(CCommPack& r, tag_st_buf& out) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!r.GetLenBufPtr(p, n, CCommPack::kLen8)) return false;
    // An empty field is valid and clears out, so nothing from an earlier use of the buffer
    // survives.
    if (n == 0) {
        out.Clear();
        return true;
    }
    return out.Assign(p, int(n));
}

// Covers the sub-commands that ask to add someone; the remaining ones answer a request.
// ADDBUDDY_SUB_ACCEPTADD belongs to the answers, despite its name. PutInnerBlock picks its leading
// value by this.
bool IsAddSubCmd(uint8_t c) {
    return c == ADDBUDDY_SUB_DIRECT || c == ADDBUDDY_SUB_KEYBYTE || c == ADDBUDDY_SUB_WITHMSG ||
           c == ADDBUDDY_SUB_ANSWER;
}

// Marks the codec broken and returns false in one step, which lets callers end with "return ok ||
// Fail(*this)". It is a template because each codec derives from a different instantiation of the
// base.
template <class Codec>
bool Fail(Codec& c) {
    c.BrokenCodec();
    return false;
}

}  // namespace

// Like the other factories below, this returns a plain new object with the command number already
// set, while the remaining fields keep their defaults.
tag_pt_fingeruser_rq* tag_pt_fingeruser_rq::CreateInstance() {
    auto* rq = new tag_pt_fingeruser_rq();
    rq->wCmd = CMD_CS_FINDUSER;
    return rq;
}

tag_pt_getverificationtype_rq* tag_pt_getverificationtype_rq::CreateInstance() {
    auto* rq = new tag_pt_getverificationtype_rq();
    rq->wCmd = CMD_CS_GETVERIFICATIONTYPE;
    return rq;
}

tag_pt_addbuddy_rq* tag_pt_addbuddy_rq::CreateInstance() {
    auto* rq = new tag_pt_addbuddy_rq();
    rq->wCmd = CMD_CS_ADDBUDDY;
    return rq;
}

tag_pt_oldaddbuddy_rq* tag_pt_oldaddbuddy_rq::CreateInstance() {
    auto* rq = new tag_pt_oldaddbuddy_rq();
    rq->wCmd = CMD_CS_OLDADDBUDDY;
    return rq;
}

tag_pt_addbuddy_question_rq* tag_pt_addbuddy_question_rq::CreateInstance() {
    auto* rq = new tag_pt_addbuddy_question_rq();
    rq->wCmd = CMD_CS_AUTHQUESTION;
    return rq;
}

// Shares command 183 with the single-question request; the first body byte, written by the
// encoder, tells the two apart.
tag_pt_addbuddy_multiquestion_rq* tag_pt_addbuddy_multiquestion_rq::CreateInstance() {
    auto* rq = new tag_pt_addbuddy_multiquestion_rq();
    rq->wCmd = CMD_CS_AUTHQUESTION;
    return rq;
}

// ---- 277 ----

bool CFingerUserCodec::EncodeBody() {
    const tag_pt_fingeruser_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // For uin 10001 (0x2711) the body is 03 00 00 27 11. An account search sends 2 and then the
    // text, whose UTF-8 form has to fit a one-byte length.
    if (q.cSubCmd == 3) return w.AddByte(3) && w.AddDWord(q.dwUin, true);
    if (q.cSubCmd == 2) return w.AddByte(2) && PutText8(w, q.strAccount);
    return Fail(*this);
}

// Reads the single user record in three parts: fields every kind has, a part chosen by cKind, then
// the extra data. It only returns false on failure; DecodeBody is the one that marks the codec
// broken.
bool CFingerUserCodec::DecodeUser() {
    tag_pt_fingeruser_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(s.cRecordLen) || !r.GetDWord(s.dwUin, true) || !r.GetWord(s.wValue1, true) ||
        !r.GetDWord(s.dwValue2, true) || !GetCodecText(*this, r, CCommPack::kLen8, s.strNick) ||
        !r.GetWord(s.wValue3, true) || !r.GetByte(s.cKind))
        return false;
    // Raised once the common fields are in and before the kind-specific part is tried, so the
    // decode's own result must be checked as well.
    s.bHasUser = true;
    if (s.cKind == 1) {
        for (uint32_t& v : s.dwKindValue)
            if (!r.GetDWord(v, true)) return false;
    } else if (s.cKind == 2) {
        if (!GetCodecText(*this, r, CCommPack::kLen8, s.strKindText)) return false;
    } else {
        // For other kinds nothing after cKind is parsed, so bufExtra, strAccount and bufTrailing
        // stay empty although the decode succeeds.
        return true;
    }
    if (!r.GetWordLenBuf(s.bufExtra)) return false;
    // The account text is expected only in answers to an account search; reading it for
    // sub-command 3 would swallow bytes that belong to bufTrailing.
    if (s.cSubCmd == 2 && !GetCodecText(*this, r, CCommPack::kLen8, s.strAccount)) return false;
    return ReadRestOfBody(r, s.bufTrailing);
}

bool CFingerUserCodec::DecodeBody(tag_pt_fingeruser_rq*) {
    tag_pt_fingeruser_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(s.cSubCmd) || !r.GetByte(s.cResult)) return Fail(*this);
    // A non-zero result changes the layout: an error number and a text follow instead of the user
    // block, and bHasUser stays false.
    if (s.cResult != 0) {
        if (!r.GetDWord(s.dwErrValue, true) || !GetCodecText(*this, r, CCommPack::kLen8, s.strError))
            return Fail(*this);
        return true;
    }
    if (s.cSubCmd != 2 && s.cSubCmd != 3) return true;
    if (!r.GetWordLenBuf(s.bufBlock) || !r.GetWord(s.wCount, true)) return Fail(*this);
    // Zero or several users is a successful decode too. The records are left unread and bHasUser
    // stays false, so callers must test that flag before using the user fields.
    if (s.wCount != 1) return true;
    if (!DecodeUser()) return Fail(*this);
    return true;
}

// ---- 167 ----

bool CGetVerificationTypeCodec::EncodeBody() { return m_pWriter->AddDWord(m_pRq->dwUin, true); }

bool CGetVerificationTypeCodec::DecodeBody(tag_pt_getverificationtype_rq* pRq) {
    tag_pt_getverificationtype_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    // The reply carries only a 32-bit uin, so the 64-bit one is taken from the request when there
    // is one; without a request it stays 0.
    if (pRq) s.uUin = pRq->uUin;
    if (!r.GetDWord(s.dwUin, true) || !r.GetByte(s.cResult)) return Fail(*this);
    bool ok = true;
    // Three outcomes: 0 is followed by the verification type, 153 by nothing at all, and any other
    // result by an error text. Trying to read a text after 153 would fail a valid reply.
    if (s.cResult == 0)
        ok = r.GetByte(s.cAllow);
    else if (s.cResult != kVerifyResultNoSuchUser)
        ok = GetCodecText(*this, r, CCommPack::kLen8, s.strError);
    return ok || Fail(*this);
}

// ---- 168 ----

bool CAddBuddyCodec::PutInnerBlock(bool bWithKey) {
    const tag_pt_addbuddy_rq& q = *m_pRq;
    CCommPack inner;
    const uint16_t value = IsAddSubCmd(q.cSubCmd) ? 13 : 9;
    bool ok = inner.AddWord(value, true) && inner.AddWord(0, true) && inner.AddWord(0, true);
    // Answers carry the request's key in here; adds have already written theirs in the outer body
    // and pass false.
    if (ok && bWithKey) ok = PutLenBuf16(inner, q.bufKey);
    ok = ok && PutText16(inner, q.strRemark) && inner.AddWord(0, true);
    if (!ok) return false;
    CByteBuffer block;
    // The outer length has two bytes, so 65535 is the largest block that can be described.
    if (inner.GetWrittenLen() > 0xFFFF || !inner.CopyBufferOut(block)) return false;
    return m_pWriter->AddWordLenBuf(block, true);
}

bool CAddBuddyCodec::EncodeBody() {
    const tag_pt_addbuddy_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // These three fields lead every sub-command; only what follows them differs.
    if (!w.AddByte(q.cSubCmd) || !w.AddDWord(q.dwUin, true) || !PutLenBuf16(w, q.bufLead)) return Fail(*this);
    bool ok;
    switch (q.cSubCmd) {
        case ADDBUDDY_SUB_DIRECT:
            ok = PutLenBuf16(w, q.bufKey) && w.AddByte(1) && w.AddByte(q.cTeam) && PutInnerBlock(false);
            break;
        // Unlike the other adds, the key has a one-byte length and no byte 1 precedes the team. A
        // key of 300 bytes fails here on its length, while the 16-bit form can describe it.
        case ADDBUDDY_SUB_KEYBYTE:
            ok = PutBuf8(w, q.bufKey) && w.AddByte(q.cTeam) && PutInnerBlock(false);
            break;
        case ADDBUDDY_SUB_WITHMSG:
            ok = PutLenBuf16(w, q.bufKey) && w.AddByte(1) && w.AddByte(q.cTeam) && PutText8(w, q.strMsg) &&
                 PutInnerBlock(false);
            break;
        // From here to ADDBUDDY_SUB_ACCEPTMSG the requests are answers: the key moves into the
        // inner block, and a team is sent only where the answer also adds the other side.
        case ADDBUDDY_SUB_ACCEPTADD:
            ok = w.AddByte(q.cTeam) && PutInnerBlock(true);
            break;
        case ADDBUDDY_SUB_ACCEPT:
            ok = PutInnerBlock(true);
            break;
        case ADDBUDDY_SUB_REFUSE:
            ok = PutText8(w, q.strMsg) && PutInnerBlock(true);
            break;
        case ADDBUDDY_SUB_ACCEPTMSG:
            ok = w.AddByte(q.cTeam) && PutText8(w, q.strMsg) && PutInnerBlock(true);
            break;
        case ADDBUDDY_SUB_ANSWER:
            ok = PutLenBuf16(w, q.bufKey) && PutLenBuf16(w, q.bufAnswerKey) && w.AddByte(1) &&
                 w.AddByte(q.cTeam) && PutInnerBlock(false);
            break;
        // An unknown sub-command fails after the common fields were written, so the writer's
        // contents are not a usable body.
        default:
            ok = false;
    }
    return ok || Fail(*this);
}

bool CAddBuddyCodec::DecodeBody(tag_pt_addbuddy_rq*) {
    tag_pt_addbuddy_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(s.cSubCmd) || !r.GetDWord(s.dwUin, true) || !r.GetByte(s.cResult)) return Fail(*this);
    // The text has a 16-bit length here, unlike the message in the request, and is present only
    // when the result is not 0.
    if (s.cResult != 0 && !GetCodecText(*this, r, CCommPack::kLen16, s.strText)) return Fail(*this);
    return true;
}

// ---- 11 ----

bool COldAddBuddyCodec::EncodeBody() {
    // The body is separated text without length fields. For uin 10001, action '1' and reason "no"
    // it is the digits 10001, then 1F 31 1F 6E 6F. The action goes out as its character, not as a
    // number.
    const tag_pt_oldaddbuddy_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    const std::string uin = std::to_string(q.dwUin);
    // Checked before anything is written, so a bad action leaves the writer untouched.
    if (q.cAction != '0' && q.cAction != '1' && q.cAction != '2') return Fail(*this);
    if (!w.AddBuf(uin.data(), uint32_t(uin.size())) || !w.AddByte(kOldTextSeparator) || !w.AddByte(uint8_t(q.cAction)))
        return false;
    // An accept ends after the action; a reason set in the request is ignored.
    if (q.cAction == '0') return true;
    // The reason is the last field: a separator inside it would start another.
    for (uint32_t i = 0; i < q.strReason.dwLen; ++i)
        if (q.strReason.pStr[i] == kOldTextSeparator || q.strReason.pStr[i] == 0) return Fail(*this);
    tag_st_str reason;
    if (!TextToUtf8(q.strReason, reason)) return Fail(*this);
    return w.AddByte(kOldTextSeparator) && w.AddBuf(reason.pStr, reason.dwLen);
}

bool COldAddBuddyCodec::DecodeBody(tag_pt_oldaddbuddy_rq*) {
    tag_pt_oldaddbuddy_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    const uint32_t left = r.GetBufferByteLeft();
    // An empty reply is valid and leaves both texts empty.
    if (left == 0) return true;
    const uint8_t* p = nullptr;
    if (!r.GetBufPtr(p, int(left))) return Fail(*this);
    const void* sep = std::memchr(p, kOldTextSeparator, left);
    // Only the first separator splits. For 41 42 1F 43, left is 4 and first is 2, so strText1 is
    // "AB" and strText2 takes the 4 - 2 - 1 = 1 byte from offset 3, "C". Without a separator
    // everything goes to strText1.
    const uint32_t first = sep ? uint32_t(static_cast<const uint8_t*>(sep) - p) : left;
    if (!Text8ToU16(p, first, s.strText1)) return Fail(*this);
    if (sep && !Text8ToU16(p + first + 1, left - first - 1, s.strText2)) return Fail(*this);
    return true;
}

// ---- 183 ----

bool CAuthorizationQuestionCodec::EncodeBody() {
    const tag_pt_addbuddy_question_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    if (q.cSubCmd != AUTHQ_SUB_FETCH && q.cSubCmd != AUTHQ_SUB_SUBMIT) return Fail(*this);
    // A fetch for uin 10001 gives 07 00 01 00 00 27 11; a submit has the same layout with 08 in
    // front and the answer after it.
    bool ok = w.AddByte(q.cSubCmd) && w.AddWord(1, true) && w.AddDWord(q.dwUin, true);
    if (ok && q.cSubCmd == AUTHQ_SUB_SUBMIT) ok = PutText8(w, q.strAnswer);
    return ok || Fail(*this);
}

bool CAuthorizationQuestionCodec::DecodeBody(tag_pt_addbuddy_question_rq*) {
    tag_pt_addbuddy_question_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(s.cSubCmd)) return Fail(*this);
    bool ok = true;
    // The layout follows the sub-command in the reply, not the one requested, which is why 5 and 6
    // are handled although the encoder cannot send them.
    switch (s.cSubCmd) {
        case 5:
            ok = GetCodecText(*this, r, CCommPack::kLen8, s.strText1) &&
                 GetCodecText(*this, r, CCommPack::kLen8, s.strText2);
            break;
        case 6:
            ok = r.GetByte(s.cFlag) && (s.cFlag != 1 || GetCodecText(*this, r, CCommPack::kLen8, s.strText1));
            break;
        case AUTHQ_SUB_FETCH:
            ok = r.GetWord(s.wValue, true) && r.GetByte(s.cResult) &&
                 (s.cResult != 0 || GetCodecText(*this, r, CCommPack::kLen8, s.strText1));
            break;
        // The key is read only for result 0. It is what an add with ADDBUDDY_SUB_ANSWER carries in
        // bufAnswerKey.
        case AUTHQ_SUB_SUBMIT:
            ok = r.GetWord(s.wValue, true) && r.GetByte(s.cResult) &&
                 (s.cResult != 0 || r.GetWordLenBuf(s.bufAnswerKey));
            break;
        // An unknown sub-command succeeds with just cSubCmd filled in.
        default:
            break;
    }
    return ok || Fail(*this);
}

bool CAuthorizationMultiQuestionCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    static const uint8_t kZeros[8] = {};
    // The word 8 is the length of the zero bytes behind it, so it must change together with
    // kZeros. The whole body is 1 + 4 + 2 + 8 = 15 bytes.
    return w.AddByte(AUTHQ_SUB_MULTI) && w.AddDWord(m_pRq->dwUin, true) && w.AddWord(8, true) &&
           w.AddBuf(kZeros, sizeof kZeros);
}

bool CAuthorizationMultiQuestionCodec::DecodeBody(tag_pt_addbuddy_multiquestion_rq*) {
    tag_pt_addbuddy_multiquestion_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(s.cSubCmd) || !r.GetByte(s.cResult)) return Fail(*this);
    if (s.cResult != 0) {
        if (!r.GetDWord(s.dwErrValue, true) || !GetCodecText(*this, r, CCommPack::kLen16, s.strError))
            return Fail(*this);
        return true;
    }
    uint8_t n = 0;
    if (!r.GetByte(n)) return Fail(*this);
    // The counter cannot wrap: with n at its maximum of 255 it stops on reaching 255.
    for (uint8_t i = 0; i < n; ++i) {
        auto* q = new tag_pt_addbuddy_multiquestions();
        // Stored before its fields are read, so a question whose read fails is still reachable
        // through the record.
        s.arQuestions.push_back(q);
        if (!r.GetByte(q->cValue) || !GetCodecText(*this, r, CCommPack::kLen8, q->strQuestion)) return Fail(*this);
    }
    return true;
}

// ---- system messages ----

bool COldSysMsgAddBuddyCodec::DecodeBody(tag_pt_cs_rq*) {
    tag_pt_oldsysmsg_addbuddy_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    bool ok = true;
    switch (m_wSubCmd) {
        case OLDSYS_VERIFY_REQUEST:
        case OLDSYS_VERIFY_PASSED:
        case OLDSYS_VERIFY_REFUSED: {
            // These three carry a text ended by a separator instead of one with a length. For 48
            // 69 1F, at is 2: three bytes are consumed, separator included, and two are converted.
            const int at = r.FindByte(kOldTextSeparator);
            const uint8_t* p = nullptr;
            // FindByte answers the bytes left when the separator is missing.
            ok = at >= 0 && uint32_t(at) < r.GetBufferByteLeft() && r.GetBufPtr(p, at + 1) &&
                 Text8ToU16(p, uint32_t(at), s.strText) && r.GetWordLenBuf(s.bufVerify);
            break;
        }
        case OLDSYS_ADDED_SIGNED:
            ok = GetBuf8(r, s.bufSig) && r.GetWordLenBuf(s.bufVerify);
            break;
        case OLDSYS_VERIFY_REQUEST2:
            ok = GetCodecText(*this, r, CCommPack::kLen8, s.strText) && r.GetByte(s.cValue) &&
                 r.GetWordLenBuf(s.bufVerify);
            break;
        case OLDSYS_ADDED_UNSIGNED:
            ok = r.GetByte(s.cValue) && r.GetWordLenBuf(s.bufVerify);
            break;
        case OLDSYS_PASSED_ADDED:
            ok = r.GetByte(s.cTeam) && r.GetWordLenBuf(s.bufVerify);
            break;
        case OLDSYS_PASSED_ASKS:
            ok = GetCodecText(*this, r, CCommPack::kLen8, s.strText) && r.GetByte(s.cTeam) &&
                 r.GetWordLenBuf(s.bufVerify);
            break;
        // Sub-commands without fields leave ok true and the reader where it was.
        default:
            break;
    }
    return ok || Fail(*this);
}

bool CNewSysMsgAddBuddyCodec::DecodeBody(tag_pt_cs_rq*) {
    tag_pt_newsysmsg_addbuddy_rs& s = *m_pRs;
    CCommPack& r = *m_pReader;
    bool ok = true;
    switch (m_wSubCmd) {
        // The layouts below differ in which fields they have, so fields outside the chosen case
        // keep their defaults.
        case SYSMSG_ADDBUDDY_ADDED:
            ok = r.GetByte(s.cValue1) && r.GetByte(s.cValue2) && r.GetWord(s.wValue1, true) &&
                 r.GetWord(s.wValue2, true) && r.GetWordLenBuf(s.bufBlock1) && r.GetWordLenBuf(s.bufBlock2);
            break;
        case SYSMSG_ADDBUDDY_REQUEST:
            ok = r.GetByte(s.cValue1) && GetCodecText(*this, r, CCommPack::kLen8, s.strText) &&
                 r.GetByte(s.cValue2) && r.GetWord(s.wValue1, true) && r.GetWord(s.wValue2, true) &&
                 r.GetWordLenBuf(s.bufBlock1) && r.GetWordLenBuf(s.bufBlock2);
            break;
        // Both messages have one layout, with a team and a single block. That block goes to
        // bufBlock2; bufBlock1 stays empty.
        case SYSMSG_ADDBUDDY_PASSED_ADDED:
        case SYSMSG_ADDBUDDY_PASSED:
            ok = r.GetByte(s.cValue1) && r.GetByte(s.cTeam) && r.GetWordLenBuf(s.bufBlock2);
            break;
        case SYSMSG_ADDBUDDY_REFUSED:
            ok = r.GetByte(s.cValue1) && GetCodecText(*this, r, CCommPack::kLen8, s.strText) &&
                 r.GetWordLenBuf(s.bufBlock2);
            break;
        // Same tail as SYSMSG_ADDBUDDY_ADDED, but a signature with a one-byte length takes the
        // place of cValue2. It is kept as raw bytes, not converted to text.
        case SYSMSG_ADDBUDDY_ADDED_SIGNED:
            ok = r.GetByte(s.cValue1) && GetBuf8(r, s.bufSig) && r.GetWord(s.wValue1, true) &&
                 r.GetWord(s.wValue2, true) && r.GetWordLenBuf(s.bufBlock1) && r.GetWordLenBuf(s.bufBlock2);
            break;
        default:
            break;
    }
    return ok || Fail(*this);
}
