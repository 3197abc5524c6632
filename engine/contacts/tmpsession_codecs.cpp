/*
 * Turns temporary-session requests into packet bodies and reads the replies and system messages
 * back into structures. Encoders take fields from m_pRq and append to m_pWriter; decoders take
 * bytes from m_pReader in wire order and fill m_pRs. The signature block is read by shared
 * helpers, because the replies to command 2 and 224 and the system messages all carry it. A body
 * that ends too early goes through Fail, which marks the codec broken. A refusal by the server
 * still decodes successfully, so callers must look at cResult and bHasBlock as well as at the
 * return value.
 */
#include "engine/contacts/tmpsession_codecs.h"

#include "engine/contacts/validatecode_codec.h"

namespace {

// Bytes of the section's fixed part that the extension length counts (4 bytes and 6 values).
constexpr uint32_t kSectionFixed = 28;

// Returns false so that a caller can mark the codec broken and leave in a single return statement.
template <class Codec>
bool Fail(Codec& c) {
    c.BrokenCodec();
    return false;
}

// Fields 3 to 15 of the signature block: section length, extension length,
// four bytes, six values and the extension (skipped).
bool ReadSection(CCommPack& r, tag_tmpssn_sigblock& b) {
    // wSection is only stored here, not checked against what is read; the system message decoder
    // later derives the length of the info pack from it.
    if (!r.GetWord(b.wSection, true) || !r.GetWord(b.wExt, true) || !r.GetByte(b.cCT) || !r.GetByte(b.cSVT) ||
        !r.GetByte(b.cSIT) || !r.GetByte(b.cValue))
        return false;
    for (uint32_t& v : b.dwValues)
        if (!r.GetDWord(v, true)) return false;
    // The extension length includes the 28 fixed bytes just read: 40 skips 12 more, while 28 or
    // less skips nothing.
    return b.wExt <= kSectionFixed || r.Skip(int(b.wExt - kSectionFixed));
}

bool ReadSigBlock(CCommPack& r, tag_tmpssn_sigblock& b) { return r.GetWordLenBuf(b.bufSig) && ReadSection(r, b); }

// The rest of the body as a text.
bool ReadRestText(const CCmdCodecCommon& codec, CCommPack& r, tag_st_stru16& out) {
    const uint32_t n = r.GetBufferByteLeft();
    // An empty rest is a valid empty text, so a refusal sent without any words still decodes.
    if (n == 0) {
        out.Clear();
        return true;
    }
    const uint8_t* p = nullptr;
    return r.GetBufPtr(p, int(n)) && codec.Text8ToU16(p, n, out);
}

}  // namespace

tag_pt_tmpssn_rq_sendmsg* tag_pt_tmpssn_rq_sendmsg::CreateInstance() {
    auto* rq = new tag_pt_tmpssn_rq_sendmsg();
    rq->wCmd = CMD_CS_TMPSSN_SENDMSG;
    return rq;
}

tag_pt_tmpssn_rq_sigget* tag_pt_tmpssn_rq_sigget::CreateInstance() {
    auto* rq = new tag_pt_tmpssn_rq_sigget();
    rq->wCmd = CMD_CS_TMPSSN_GROUP;
    return rq;
}

tag_pt_tmpssn_rq_sigget4web* tag_pt_tmpssn_rq_sigget4web::CreateInstance() {
    auto* rq = new tag_pt_tmpssn_rq_sigget4web();
    rq->wCmd = CMD_CS_TMPSSN_SIGGET4WEB;
    return rq;
}

// ---- 226 ----

bool CTmpSessionSendMsgCodec::EncodeBody() {
    const tag_pt_tmpssn_rq_sendmsg& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    static const uint8_t kReserved[8] = {};
    // The length runs from cVER to the end of the C2C signature: 3 single bytes, 8 reserved bytes
    // and two 2-byte length prefixes make 15. Signatures of 40 and 16 bytes give 71. The message
    // follows uncounted and fills the rest of the body.
    const uint32_t len = q.bufC2C.dwLen + q.bufDigit.dwLen + 15;
    if (len > 0xFFFF) return Fail(*this);
    return w.AddDWord(q.dwSelfUin, true) && w.AddDWord(q.dwPeerUin, true) && w.AddWord(uint16_t(len), true) &&
           w.AddByte(q.cVER) && w.AddByte(q.cCT) && w.AddByte(q.cSVT) && w.AddBuf(kReserved, sizeof kReserved) &&
           PutLenBuf16(w, q.bufDigit) && PutLenBuf16(w, q.bufC2C) && w.AddBuf(q.bufMsg.pData, q.bufMsg.dwLen);
}

bool CTmpSessionSendMsgCodec::DecodeBody(tag_pt_tmpssn_rq_sendmsg*) {
    tag_pt_tmpssn_rs_sendmsg& s = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(s.cResult)) return Fail(*this);
    bool ok = true;
    // The result selects the layout of what follows. Values outside 1 to 7, among them the stale
    // answers 8 and 9, read nothing more and succeed.
    if (s.cResult == 1) {
        ok = r.GetDWord(s.dwValue1, true) && r.GetDWord(s.dwValue2, true) && r.GetWord(s.wValue, true);
    } else if (s.cResult >= 2 && s.cResult <= 6) {
        ok = ReadRestText(*this, r, s.strText);
    } else if (s.cResult == 7) {
        ok = r.GetByte(s.cValue) && r.GetDWord(s.dwValue1, true) && r.GetDWord(s.dwValue2, true) &&
             GetCodecText(*this, r, CCommPack::kLen16, s.strText);
    }
    return ok || Fail(*this);
}

// ---- command 2 ----

bool CTmpSessionSigGetCodec::EncodeBody() {
    const tag_pt_tmpssn_rq_sigget& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // The subcommand is tested before anything is written, so an unknown one fails with the writer
    // untouched.
    if (q.cSubCmd == TMPSSN_SIG_GROUP)
        return w.AddByte(q.cSubCmd) && w.AddDWord(q.dwGroupUin, true) && w.AddDWord(q.dwPeerUin, true);
    if (q.cSubCmd == TMPSSN_SIG_DISCUSSION)
        return w.AddByte(q.cSubCmd) && w.AddByte(q.cSource) && w.AddDWord(q.dwValue, true) &&
               w.AddDWord(q.dwSource2, true) && w.AddDWord(q.dwPeerUin, true);
    return Fail(*this);
}

bool CTmpSessionSigGetCodec::DecodeBody(tag_pt_tmpssn_rq_sigget*) {
    tag_pt_tmpssn_rs_sigget& s = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(s.cSubCmd) || !r.GetByte(s.cResult)) return Fail(*this);
    // Results 1 to 4 bring a text in place of the block and leave bHasBlock unset; any other
    // result must bring a complete block.
    if (s.cResult >= 1 && s.cResult <= 4) return ReadRestText(*this, r, s.strText) || Fail(*this);
    if (!ReadSigBlock(r, s.block)) return Fail(*this);
    s.bHasBlock = true;
    bool ok = true;
    // The source fields after the block differ in order and number by subcommand; for other
    // subcommands nothing further is read.
    if (s.cSubCmd == TMPSSN_SIG_DISCUSSION)
        ok = r.GetByte(s.ext.cSource) && r.GetDWord(s.ext.dwValue4, true) && r.GetDWord(s.ext.dwSource2, true);
    else if (s.cSubCmd == TMPSSN_SIG_GROUP)
        ok = r.GetDWord(s.ext.dwGroupUin, true) && r.GetDWord(s.ext.dwValue4, true);
    return ok || Fail(*this);
}

// ---- 224 ----

bool CTmpSessionSigGet4WebCodec::EncodeBody() {
    const tag_pt_tmpssn_rq_sigget4web& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    return w.AddByte(q.cCT) && w.AddByte(q.cSVT) && w.AddByte(q.cKind) && PutLenBuf16(w, q.bufSig);
}

bool CTmpSessionSigGet4WebCodec::DecodeBody(tag_pt_tmpssn_rq_sigget4web*) {
    tag_pt_tmpssn_rs_sigget4web& s = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!r.GetByte(s.cValue1) || !r.GetByte(s.cValue2) || !r.GetByte(s.cKind) || !r.GetByte(s.cResult))
        return Fail(*this);
    if (s.cResult >= 1 && s.cResult <= 4) return ReadRestText(*this, r, s.strText) || Fail(*this);
    // Other kinds end here successfully with bHasBlock unset.
    if (s.cKind != 1 && s.cKind != 12 && s.cKind != 14) return true;
    if (!ReadSigBlock(r, s.block)) return Fail(*this);
    s.bHasBlock = true;
    return true;
}

// ---- system messages 140 and 141 ----

bool CTmpSessionSigMsgCodec::DecodeBody(tag_pt_cs_rq*) {
    tag_pt_tmpssn_rs_sigmsg& s = *m_pRs;
    CCommPack& r = *m_pReader;
    uint16_t head = 0;
    if (!r.GetWord(head, true)) return Fail(*this);
    const uint32_t headStart = r.GetReadPos();
    if (head > r.GetBufferByteLeft()) return Fail(*this);
    if (!r.GetByte(s.cVER) || !r.Skip(2) || !r.Skip(8) || !r.GetWordLenBuf(s.block.bufSig) ||
        !ReadSection(r, s.block))
        return Fail(*this);
    const tag_tmpssn_sigblock& b = s.block;
    // What the section holds beyond the extension is the info pack; the 2 is the extension length
    // word itself. With wSection 50 and wExt 36 that leaves 12 bytes. When wExt is 28 or less, the
    // fixed 28 bytes were read anyway, hence 30. The signed type lets a short section come out
    // negative, meaning no info pack.
    const int32_t info = b.wExt > kSectionFixed ? int32_t(b.wSection) - (int32_t(b.wExt) + 2) : int32_t(b.wSection) - 30;
    if (info > 0) {
        const uint8_t* p = nullptr;
        if (!r.GetBufPtr(p, info) || !s.bufInfo.Assign(p, info)) return Fail(*this);
    }
    const uint32_t used = r.GetReadPos() - headStart;
    // Testing used first keeps the subtraction from wrapping. Head bytes not understood are
    // skipped, so that the tail length is read from the right place.
    if (used > head || !r.Skip(int(head - used))) return Fail(*this);

    uint16_t tail = 0;
    if (!r.GetWord(tail, true)) return Fail(*this);
    const uint32_t tailStart = r.GetReadPos();
    if (tail > r.GetBufferByteLeft()) return Fail(*this);
    uint8_t count = 0;
    if (!r.Skip(8) || !r.GetDWord(s.dwTailValue, true) || !r.GetByte(count)) return Fail(*this);
    for (uint8_t i = 0; i < count; ++i) {
        auto* url = new tag_pt_tmpssn_url_info();
        // Stored before its fields are read, so the response already holds the entry if a read
        // fails.
        s.arUrls.push_back(url);
        if (!r.GetWord(url->wValue, true) || !r.GetDWord(url->dwValue, true)) return Fail(*this);
    }
    const uint32_t tailUsed = r.GetReadPos() - tailStart;
    if (tailUsed > tail || !r.Skip(int(tail - tailUsed))) return Fail(*this);
    return ReadRestOfBody(r, s.bufMsg);
}

bool CTmpSessionInfoPackCodec::DecodeBody(tag_pt_cs_rq*) {
    tag_tmpssn_extinfo& e = m_pRs->ext;
    CCommPack& r = *m_pReader;
    bool ok = true;
    // m_cSVT and m_dwPeer must be set before decoding, since the pack does not name its own
    // layout. An unknown value leaves ext as it was and succeeds.
    switch (m_cSVT) {
        case 0:
            ok = r.GetDWord(e.dwGroupUin, true);
            break;
        case 1:
            ok = r.GetByte(e.cSource) && r.GetDWord(e.dwValue4, true) && r.GetDWord(e.dwSource2, true);
            break;
        case 57:
        case 58: {
            ok = r.GetByte(e.cSource);
            bool taken = false;
            // Both 10-byte records are read even after a match, so a truncated second one still
            // fails. The first record naming the peer wins, and the other uin becomes dwSource2:
            // for peer 500, both (500, 7, 900) and (900, 7, 500) give dwSource2 900 and dwValue4
            // 7. Without a match only cSource is set.
            for (int i = 0; ok && i < 2; ++i) {
                uint32_t first = 0, third = 0;
                uint16_t second = 0;
                ok = r.GetDWord(first, true) && r.GetWord(second, true) && r.GetDWord(third, true);
                if (!ok || taken || (first != m_dwPeer && third != m_dwPeer)) continue;
                taken = true;
                e.dwSource2 = first == m_dwPeer ? third : first;
                e.dwValue4 = second;
            }
            break;
        }
        case 200:
            ok = r.GetDWord(e.dwGroupUin, true) && r.GetDWord(e.dwSource2, true) && r.GetDWord(e.dwValue4, true);
            break;
        default:
            break;
    }
    return ok || Fail(*this);
}
