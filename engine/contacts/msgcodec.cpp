/*
 * Turns the message centre's packet bodies into records and back: relay requests, buddy and shake
 * messages, server pushes and their acknowledgements, and group messages. Each codec supplies
 * EncodeBody or DecodeBody, which work on the reader, writer and record pointers held by its base
 * class. Integers travel high byte first, except one server value that is copied as raw bytes. The
 * order of the reads and writes is the wire format, so they cannot be rearranged. A body that ends
 * too early goes through BrokenCodec and returns false, and the record may then be partly filled.
 */
#include "engine/contacts/msgcodec.h"

#include <cstring>

#include "engine/base/log.h"

namespace {

constexpr const char* kModule = "MsgCenter";

bool Put16(CCommPack& w, uint16_t v) { return w.AddWord(v, true); }
bool Put32(CCommPack& w, uint32_t v) { return w.AddDWord(v, true); }
bool PutBuf(CCommPack& w, const tag_st_buf& b) { return w.AddBuf(b.pData, b.dwLen); }

// Reads the CC message from the version bytes on.
bool ReadCCFields(CCommPack& r, tag_pt_sysmsg_ccmsg_rs& out) {
    const uint8_t* block = nullptr;
    if (!r.GetByte(out.cVerMajor) || !r.GetByte(out.cVerMinor) || !r.GetDWord(out.dwFromUin, true) ||
        !r.GetDWord(out.dwToUin, true) || !r.GetBufPtr(block, 16) || !out.bufBlock.Assign(block, 16) ||
        !r.GetWord(out.wCCCmd, true) || !r.GetWord(out.wCCSeq, true) || !r.GetDWord(out.dwTime, true) ||
        !r.GetWord(out.wValue, true) || !r.GetDWord(out.dwValue, true))
        return false;
    return true;
}

// An unsigned decimal number ended by 0x1F; false for an empty field, a
// character that is not a digit, a value past 32 bits or a missing separator.
bool ReadOldNumber(CCommPack& r, uint32_t& out) {
    int at = r.FindByte(0x1F);
    if (at <= 0 || uint32_t(at) >= r.GetBufferByteLeft()) return false;
    const uint8_t* p = nullptr;
    if (!r.GetBufPtr(p, at + 1)) return false;
    uint64_t v = 0;
    for (int i = 0; i < at; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
        // Checked after each digit, so the value is below 2^32 before every multiplication and the
        // 64-bit sum cannot wrap, however long the digit run is.
        if (v > 0xFFFFFFFFull) return false;
    }
    out = uint32_t(v);
    return true;
}

// Shared by the group codec's encoder and decoder, so a sub-command added here is accepted in both
// directions with the same body layout.
bool IsGroupMsgSubCmd(uint8_t c) { return c == 10 || c == 26 || c == GROUP_SUBCMD_MSG; }

// The payload of a group message.
class CGroupMsgPayloadCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_groupmsg_rs> {
protected:
    bool DecodeBody(tag_pt_cs_rq*) override {
        CCommPack& r = *m_pReader;
        tag_pt_groupmsg_rs& m = *m_pRs;
        if (!r.GetDWord(m.dwGroupCode, true) || !r.GetByte(m.cKind) || !r.GetDWord(m.dwSenderUin, true) ||
            !r.GetDWord(m.dwMsgSeq, true) || !r.GetDWord(m.dwValue, true) || !r.GetDWord(m.dwInfoSeq, true) ||
            !r.GetWordLenBuf(m.bufMsg)) {
            BrokenCodec();
            return false;
        }
        return true;
    }
};

}  // namespace

const uint8_t kDefaultRelayHeader[kRelayHeaderLen] = {0, 0, 0, 8, 0, 1, 0, 4, 0, 0, 0, 0};

void tag_pt_cc_rq::SetReceiver(ICCReplyReceiver* pReceiver) {
    // The new receiver gains its reference before the old one loses its own. Setting the same
    // receiver again therefore cannot drop its last reference in between. Null just clears the
    // field.
    if (pReceiver) pReceiver->AddRef();
    if (m_pReceiver) m_pReceiver->Release();
    m_pReceiver = pReceiver;
}

tag_pt_sysmsg_rq* tag_pt_sysmsg_rq::CreateInstance() {
    auto* rq = new tag_pt_sysmsg_rq();
    // An acknowledgement goes out once and is not waited for long.
    rq->dwInterval = 1000;
    rq->cTryTimes = 1;
    return rq;
}

tag_pt_group_msg_rq* tag_pt_group_msg_rq::CreateInstance() {
    auto* rq = new tag_pt_group_msg_rq();
    rq->wCmd = CS_CMD_GROUP;
    return rq;
}

// Fills ten bytes, high byte first; the last loop shifts by 24, 16, 8 and 0, so 0x01020304 becomes
// 01 02 03 04.
void WriteGroupMsgHead(const tag_group_msg_head& h, uint8_t out[kGroupMsgHeadLen]) {
    out[0] = uint8_t(h.wFormat >> 8);
    out[1] = uint8_t(h.wFormat);
    out[2] = h.cPacketCount;
    out[3] = h.cPacketIndex;
    out[4] = uint8_t(h.wReserved >> 8);
    out[5] = uint8_t(h.wReserved);
    for (int i = 0; i < 4; ++i) out[6 + i] = uint8_t(h.dwReserved >> (24 - 8 * i));
}

bool ReadGroupMsgHead(const uint8_t* p, uint32_t n, tag_group_msg_head& out) {
    // A null or short input leaves the output head untouched.
    if (!p || n < kGroupMsgHeadLen) return false;
    out.wFormat = uint16_t(p[0] << 8 | p[1]);
    out.cPacketCount = p[2];
    out.cPacketIndex = p[3];
    out.wReserved = uint16_t(p[4] << 8 | p[5]);
    out.dwReserved = uint32_t(p[6]) << 24 | uint32_t(p[7]) << 16 | uint32_t(p[8]) << 8 | p[9];
    return true;
}

// ---- CS 205 ----

bool CCsRelayCodec::EncodeBody() {
    const tag_pt_csrelay_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // The temporary-session form leaves out the leading uin pair and the header, and starts
    // directly at the version bytes.
    if (!q.bTempSession && !(Put32(w, q.dwSelfUin) && Put32(w, q.dwPeerUin) && PutBuf(w, q.bufHeader))) return false;
    return w.AddByte(q.cVerMajor) && w.AddByte(q.cVerMinor) && Put32(w, q.dwSelfUin2) && Put32(w, q.dwPeerUin2) &&
           w.AddBuf(q.block, sizeof q.block) && Put16(w, q.wCCCmd) && Put16(w, q.wCCSeq) && Put32(w, q.dwTime) &&
           Put16(w, q.wReserved) && Put32(w, q.dwReserved) && PutBuf(w, q.bufCCBody);
}

bool CCsRelayCodec::DecodeBody(tag_pt_csrelay_rq*) {
    if (!m_pReader->GetByte(m_pRs->cResult)) {
        BrokenCodec();
        return false;
    }
    return true;
}

// ---- CC 11 and 175 ----

bool CCcMsgCodec::EncodeBody() {
    return Put32(*m_pWriter, m_pRq->dwValue) && m_pWriter->AddByte(m_pRq->cFlag) && PutBuf(*m_pWriter, m_pRq->bufMsg);
}

bool CCcMsgCodec::DecodeBody(tag_pt_cc_msg*) {
    if (!m_pReader->GetDWord(m_pRs->dwValue, true) || !m_pReader->GetByte(m_pRs->cFlag)) {
        BrokenCodec();
        return false;
    }
    // The message has no length field: everything after the first five bytes belongs to it, which
    // is why the encoder writes it last.
    return ReadRestOfBody(*m_pReader, m_pRs->bufMsg);
}

bool CCcShakeMsgCodec::EncodeBody() {
    return m_pWriter->AddByte(m_pRq->cValue) && Put32(*m_pWriter, m_pRq->dwToUin) && Put32(*m_pWriter, m_pRq->dwValue2);
}

bool CCcShakeMsgCodec::DecodeBody(tag_pt_cc_shakemsg*) {
    if (!m_pReader->GetByte(m_pRs->cValue) || !m_pReader->GetDWord(m_pRs->dwToUin, true) ||
        !m_pReader->GetDWord(m_pRs->dwValue2, true)) {
        BrokenCodec();
        return false;
    }
    return true;
}

// ---- pushes 23 and 206 ----

bool CSysMsgCodec::EncodeBody() {
    const tag_pt_sysmsg_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // The server value is written from memory as it was read in DecodeBody, so the acknowledgement
    // returns the same four bytes whatever the machine's byte order.
    return Put32(w, q.dwFromUin) && Put32(w, q.dwToUin) && Put32(w, q.dwMsgSeq) && w.AddBuf(&q.dwServerValue, 4);
}

bool CSysMsgCodec::DecodeBody(tag_pt_sysmsg_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_sysmsg_rs& m = *m_pRs;
    if (!r.GetDWord(m.dwFromUin, true) || !r.GetDWord(m.dwToUin, true) || !r.GetDWord(m.dwMsgSeq, true) ||
        !r.GetBuf(&m.dwServerValue, 4) || !r.GetWord(m.wValue, true) || !r.GetWord(m.wMsgType, true) ||
        !r.GetWord(m.wFormat, true)) {
        BrokenCodec();
        return false;
    }
    // An unknown format still counts as decoded: the uins, sequence and server value are filled
    // in, while the extension and payload are not read.
    if (m.wFormat != 0) {
        IMLog(1, kModule, "server Push formate error\xEF\xBC\x8CMsgType=%d", int(m.wMsgType));
        return true;
    }
    uint16_t extLen = 0;
    const uint8_t* ext = nullptr;
    if (!r.GetWord(extLen, true) || !r.GetBufPtr(ext, extLen) || (extLen && !m.bufExt.Assign(ext, extLen))) {
        BrokenCodec();
        return false;
    }
    return ReadRestOfBody(r, m.bufPayload);
}

// ---- push 128 ----

bool COldSysMsgCodec::DecodeBody(tag_pt_cs_rq*) {
    CCommPack& r = *m_pReader;
    uint32_t sub = 0, from = 0, value = 0;
    // Three separated numbers must be followed by at least one more byte; a push that ends right
    // after the third separator is rejected.
    if (!ReadOldNumber(r, sub) || !ReadOldNumber(r, from) || !ReadOldNumber(r, value) ||
        r.GetBufferByteLeft() == 0) {
        BrokenCodec();
        return false;
    }
    m_pRs->wOldSubCmd = uint16_t(sub);
    m_pRs->dwFromUin = from;
    m_pRs->dwValue = value;
    return ReadRestOfBody(r, m_pRs->bufRest);
}

// ---- CC messages inside system messages ----

bool CSysMsg_CCMsg_Codec::DecodeBody(tag_pt_cs_rq*) {
    if (!ReadCCFields(*m_pReader, *m_pRs)) {
        BrokenCodec();
        return false;
    }
    return ReadRestOfBody(*m_pReader, m_pRs->bufCCBody);
}

bool CSysMsg_CCMsg_URL_Codec::DecodeBody(tag_pt_cs_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_sysmsg_ccmsg_url_rs& m = *m_pRs;
    uint8_t count = 0;
    if (!r.GetWord(m.wInnerCmd, true) || !r.GetDWord(m.dwUrlValue, true) || !r.GetByte(count)) {
        BrokenCodec();
        return false;
    }
    for (uint8_t i = 0; i < count; ++i) {
        auto* url = new tag_st_urlinfo();
        // The entry joins the list before its fields are read, so a truncated body leaves it
        // reachable through the record and not only through this local pointer. Entries take six
        // bytes each: with a count of 2 the CC fields begin at offset 7 + 12 = 19, and with 0 at
        // offset 7.
        m.arUrls.push_back(url);
        if (!r.GetWord(url->wValue, true) || !r.GetDWord(url->dwValue, true)) {
            BrokenCodec();
            return false;
        }
    }
    if (!ReadCCFields(r, m)) {
        BrokenCodec();
        return false;
    }
    return ReadRestOfBody(r, m.bufCCBody);
}

// ---- group messages ----

bool CCsGroupMsgCodec::EncodeBody() {
    const tag_pt_group_msg_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    if (!w.AddByte(q.cSubCmd) || !IsGroupMsgSubCmd(q.cSubCmd)) return false;
    // A body the 16-bit length cannot count is refused, not cut.
    if (q.bufBody.dwLen > 0xFFFF) return false;
    return Put32(w, q.dwGroupUin) && Put16(w, uint16_t(q.bufBody.dwLen)) && PutBuf(w, q.bufBody);
}

bool CCsGroupMsgCodec::DecodeBody(tag_pt_group_msg_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_group_msg_rs& m = *m_pRs;
    if (!r.GetByte(m.cSubCmd)) {
        BrokenCodec();
        return false;
    }
    // A foreign sub-command fails without BrokenCodec, unlike a truncated reply.
    if (!IsGroupMsgSubCmd(m.cSubCmd)) return false;
    if (!r.GetByte(m.cResult)) {
        BrokenCodec();
        return false;
    }
    // Result 0 is followed by the group uin, and 1, 2, 3 and 10 by an error text that may be empty
    // and runs to the end. Other results also decode successfully, with nothing more read.
    if (m.cResult == 0) {
        if (!r.GetDWord(m.dwGroupUin, true)) {
            BrokenCodec();
            return false;
        }
    } else if (m.cResult == 1 || m.cResult == 2 || m.cResult == 3 || m.cResult == 10) {
        m_cUTF8Text = 0;
        uint32_t n = r.GetBufferByteLeft();
        const uint8_t* p = nullptr;
        if (n && (!r.GetBufPtr(p, int(n)) || !Text8ToU16(p, n, m.strError))) {
            BrokenCodec();
            return false;
        }
    }
    return true;
}

// True does not promise a record: a sub-command outside the three group kinds gives true with a
// null output, so callers must test both. On success the caller receives the record and its
// reference; on failure a partly decoded record is released here and the output stays null.
bool CGroupMsgDecoder::Decode(uint16_t wSubCmd, const tag_st_buf& payload, tag_pt_groupmsg_rs** ppOut) {
    if (!ppOut) return false;
    *ppOut = nullptr;
    m_bOK = 1;
    if (wSubCmd != SYSMSG_GROUP_GBK && wSubCmd != SYSMSG_GROUP_GBK2 && wSubCmd != SYSMSG_GROUP_UTF) return true;
    CGroupMsgPayloadCodec codec;
    tag_pt_obj* rs = nullptr;
    if (!codec.Decode(payload.pData, payload.dwLen, &rs, nullptr)) {
        m_bOK = 0;
        if (rs) rs->UnlockRelease();
        return false;
    }
    *ppOut = static_cast<tag_pt_groupmsg_rs*>(rs);
    return true;
}
