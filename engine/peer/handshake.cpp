/*
 * Turns handshakes into bytes and back in three nested layers: the handshake body, the tagged list
 * it carries in bufContext, and the value of one item in that list. A sender therefore encodes
 * from the inside out and a receiver decodes from the outside in, with a separate codec for each
 * layer. The encoders read m_pRq and write to m_pWriter, while the decoders read m_pReader and
 * fill m_pRs. Checks are chained with &&, so the first field that does not fit ends the work with
 * false.
 */
#include "engine/peer/handshake.h"

#include <cstring>

namespace {

constexpr const char* kModule = "MiniLongCnn:CSHandShakeCodec";
constexpr uint32_t kMaxBlob = 0xFFFF;

// A blob with a u16 length; longer data would be cut by the prefix, so it is refused.
bool PutBlob(CCommPack& w, const uint8_t* p, uint32_t n) {
    if (n > kMaxBlob) return false;
    return w.AddWord(uint16_t(n), true) && w.AddBuf(p, n);
}

bool PutBlob(CCommPack& w, const tag_st_buf& b) { return PutBlob(w, b.pData, b.dwLen); }

// Takes n bytes that have no length prefix on the wire, so n must match what the sender wrote or
// every later field shifts.
bool GetFixed(CCommPack& r, uint32_t n, tag_st_buf& out) {
    const uint8_t* p = nullptr;
    if (!r.GetBufPtr(p, int(n))) return false;
    return SetStBuf(out, p, n);
}

// UTF-16 code units as little-endian bytes.
bool PutU16LE(CCommPack& w, const tag_st_stru16& s) {
    // The low byte goes first, unlike the big-endian integers around the text: 0x4E2D is written
    // as 2D 4E.
    for (uint32_t i = 0; i < s.dwLen; ++i) {
        uint16_t u = uint16_t(s.pStr[i]);
        if (!w.AddByte(uint8_t(u)) || !w.AddByte(uint8_t(u >> 8))) return false;
    }
    return true;
}

// Units are put together byte by byte, so neither the alignment of p nor the host's byte order
// matters. An odd last byte is dropped: n = 5 gives 2 units.
void U16FromLE(const uint8_t* p, uint32_t n, tag_st_stru16& out) {
    std::vector<char16_t> units(n / 2);
    for (uint32_t i = 0; i < n / 2; ++i) units[i] = char16_t(p[2 * i] | p[2 * i + 1] << 8);
    SetStStrU16(out, units.data(), int(units.size()));
}

}  // namespace

tagHandShakeSC* tagHandShakeSC::Clone() const {
    auto* copy = new tagHandShakeSC(*this);
    // The copy must not share the original's attachment.
    copy->m_pAttach = nullptr;
    return copy;
}

void tagContextData::Set(uint8_t tag, const void* bytes, uint32_t n) {
    // The tag indexes both arrays, so 64 and above are silently ignored. Tag 0 is stored, but
    // IsPresent never reports it.
    if (tag >= kSlots) return;
    cPresent[tag] = tag;
    SetStBuf(bufValue[tag], bytes, n);
}

// ---- handshake ----

bool CCSHandShakeCodec::DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagHandShakeSC* pRs) {
    if (!pRs) return false;
    return DecodeInto(pData, dwLen, pRs, nullptr);
}

// Requests and accepts differ only in their marks and share the tail after the switch. A cancel
// has its own layout and returns early.
bool CCSHandShakeCodec::EncodeBody() {
    const tagHandShakeCS& rq = *m_pRq;
    CCommPack& w = *m_pWriter;
    bool ok = w.AddWord(rq.wVersion, true) && w.AddByte(rq.cSubType);
    switch (rq.cSubType) {
        case HS_REQUEST:
            ok = ok && w.AddByte(rq.cMarkA) && w.AddByte(rq.cMarkB);
            break;
        case HS_ACCEPT:
            // The echoed marks go before the sender's own.
            ok = ok && w.AddByte(rq.cEchoMarkA) && w.AddByte(rq.cEchoMarkB) && w.AddByte(rq.cMarkA) &&
                 w.AddByte(rq.cMarkB);
            break;
        case HS_CANCEL:
            ok = ok && w.AddByte(rq.cCancelReason) && PutBlob(w, rq.bufCancelText) && w.AddByte(rq.cReserved) &&
                 w.AddWord(rq.wValue512, true) && w.AddQWord(rq.ullFirstUin, true) &&
                 w.AddQWord(rq.ullSecondUin, true) && w.AddDWord(rq.dwSID, true) && w.AddDWord(rq.dwReserved, true);
            return ok;
        default:
            // Any other sub-type goes out as 3 bytes, version and sub-type, and counts as success.
            return ok;
    }
    ok = ok && PutBlob(w, rq.bufCapBlob) && w.AddByte(rq.cReserved) && w.AddWord(rq.wValue512, true) &&
         w.AddQWord(rq.ullFirstUin, true) && w.AddQWord(rq.ullSecondUin, true) &&
         w.AddWord(rq.wSessionType, true) && w.AddDWord(rq.dwSID, true) && w.AddDWord(rq.dwReserved, true) &&
         PutBlob(w, rq.bufContext);
    return ok;
}

// Fields are read straight into the record, so a failure can leave it half filled; use it only
// when true comes back.
bool CCSHandShakeCodec::DecodeBody(tagHandShakeCS*) {
    tagHandShakeSC& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    bool ok = r.GetWord(rs.wVersion, true) && r.GetByte(rs.cSubType);
    if (ok) {
        switch (rs.cSubType) {
            case HS_REQUEST:
                // The two accounts are read in swapped roles. If 100 writes to 200, the wire holds
                // 100, 200; the receiver puts 100 in ullSecondUin and 200 in ullFirstUin, so
                // ullFirstUin is the own account on both sides. A cancel does the same.
                ok = r.GetByte(rs.cMarkA) && r.GetByte(rs.cMarkB) && r.GetWordLenBuf(rs.bufCapBlob) &&
                     r.GetByte(rs.cReserved) && r.GetWord(rs.wValue512, true) && r.GetQWord(rs.ullSecondUin, true) &&
                     r.GetQWord(rs.ullFirstUin, true) && r.GetWord(rs.wSessionType, true) &&
                     r.GetDWord(rs.dwSID, true) && r.GetDWord(rs.dwReserved, true) && r.GetWordLenBuf(rs.bufContext);
                break;
            case HS_CANCEL:
                ok = r.GetByte(rs.cCancelReason) && r.GetWordLenBuf(rs.bufCancelText) && r.GetByte(rs.cReserved) &&
                     r.GetWord(rs.wValue512, true) && r.GetQWord(rs.ullSecondUin, true) &&
                     r.GetQWord(rs.ullFirstUin, true) && r.GetDWord(rs.dwSID, true) && r.GetDWord(rs.dwReserved, true);
                break;
            case HS_SVR_ACCEPTED:
                // This layout carries no accounts, so ullFirstUin and ullSecondUin are not set
                // here.
                ok = GetFixed(r, 7, rs.bufServerField) && r.GetByte(rs.cMarkA) && r.GetByte(rs.cMarkB) &&
                     r.GetWordLenBuf(rs.bufCapBlob) && GetFixed(r, kRoomKeyLen, rs.bufRoomKey) &&
                     r.GetByte(rs.cReserved) && r.GetWord(rs.wValue512, true) && r.GetWord(rs.wSessionType, true) &&
                     r.GetDWord(rs.dwSID, true) && r.GetDWord(rs.dwReserved, true) && r.GetWordLenBuf(rs.bufContext);
                break;
            case HS_SVR_NOTICE5:
            case HS_SVR_NOTICE6:
                // The session ID lies between the second and third values, so the order of these
                // reads matters.
                ok = r.GetQWord(rs.ullValues[0], true) && r.GetQWord(rs.ullValues[1], true) &&
                     r.GetDWord(rs.dwSID, true) && r.GetQWord(rs.ullValues[2], true);
                break;
            case HS_ACK_REQUEST:
            case HS_ACK_ACCEPT:
            case HS_ACK_CANCEL:
            case HS_ACK_OTHER:
                ok = GetFixed(r, 8, rs.bufServerField);
                break;
            // Sub-types without a case, HS_ACCEPT among them, succeed with only version and
            // sub-type read, so check cSubType before using other fields.
            default:
                break;  // nothing more to read
        }
    }
    if (!ok) BrokenCodec();
    return ok;
}

// ---- context data ----

bool CContextDataCodec::DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagContextData* pRs) {
    if (!pRs) return false;
    return DecodeInto(pData, dwLen, pRs, nullptr);
}

bool CContextDataCodec::EncodeBody() {
    const tagContextData& rq = *m_pRq;
    // Items go out in ascending tag order. Set accepts tags up to 63, but those above CTX_MAX_TAG
    // are not written.
    for (uint8_t tag = 1; tag <= CTX_MAX_TAG; ++tag) {
        if (!rq.IsPresent(tag)) continue;
        const tag_st_buf& v = rq.bufValue[tag];
        if (!m_pWriter->AddByte(tag) || !PutBlob(*m_pWriter, v)) return false;
    }
    return true;
}

bool CContextDataCodec::DecodeBody(tagContextData*) {
    CCommPack& r = *m_pReader;
    tagContextData& rs = *m_pRs;
    for (;;) {
        uint8_t tag = 0;
        // The tag is only peeked at, because GetTagLenBufPtr reads it again with its length.
        // Running out here, between items, is the normal end; running out inside an item is an
        // error.
        if (!r.GetByte(tag, false)) return true;  // nothing left
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (!r.GetTagLenBufPtr(tag, p, n, CCommPack::kLen16, true)) {
            BrokenCodec();
            return false;
        }
        // Higher tags are skipped without failing the list. A repeated tag goes to the same slot
        // again.
        if (tag <= CTX_MAX_TAG) rs.Set(tag, p, n);
    }
}

// ---- context items ----

bool CContextBufCodec::DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagContextBufSC* pRs) {
    if (!pRs) {
        IMLog(1, kModule, "ContextBufCodec SetDecodeStruct error");
        return false;
    }
    return DecodeInto(pData, dwLen, pRs, nullptr);
}

bool CContextBufCodec::EncodeBody() {
    switch (m_pRq->cType) {
        case CTX_REQUESTER_INFO:
        case CTX_ACCEPTER_INFO: return EncodeInfo();
        case CTX_DIRECT_ADDR: return EncodeDirect();
        // A relay list is only ever decoded; asking to encode one writes nothing and still returns
        // true.
        default: return true;
    }
}

bool CContextBufCodec::EncodeInfo() {
    const tagContextBufCS& rq = *m_pRq;
    // The entries are built in a pack of their own because their total length has to be written
    // before them.
    CCommPack ids;
    ids.SetMode(CCommPack::kModePack);
    // Lengths are doubled in 64 bits so the product cannot wrap before the test. 32767 units make
    // 65534 bytes and pass; 32768 make 65536, which the u16 cast below would turn into 0.
    if (uint64_t(rq.strNickname.dwLen) * 2 > kMaxBlob || uint64_t(rq.strClientTag.dwLen) * 2 > kMaxBlob) return false;
    // Each entry is tag, u16 length, value. A nickname of 2 units and a client tag of 1 take (3 +
    // 4) + (3 + 8) + (3 + 2) = 23 bytes.
    bool ok = ids.AddByte(1) && ids.AddWord(uint16_t(rq.strNickname.dwLen * 2), true) &&
              PutU16LE(ids, rq.strNickname) && ids.AddByte(2) && ids.AddWord(8, true) &&
              ids.AddQWord(rq.ullUin, true) && ids.AddByte(3) &&
              ids.AddWord(uint16_t(rq.strClientTag.dwLen * 2), true) && PutU16LE(ids, rq.strClientTag);
    if (!ok) return false;
    CCommPack& w = *m_pWriter;
    // The address goes as it lies in memory: network order.
    return w.AddByte(rq.cKind) && w.WriteDWordRaw(rq.dwIP) && w.AddDWord(rq.dwCapLow, true) &&
           w.AddDWord(rq.dwCapHigh, true) && PutBlob(w, ids.GetWrittenData(), ids.GetWrittenLen());
}

bool CContextBufCodec::EncodeDirect() {
    const tagContextBufCS& rq = *m_pRq;
    CCommPack& w = *m_pWriter;
    static const uint8_t zeros[kDirectItemPadding] = {};
    // The item has a fixed size: 4 + 2 + 4 + 2 + 2 + 34 = 48 bytes. Addresses are copied raw,
    // ports and delay are big-endian.
    return w.WriteDWordRaw(rq.dwRequesterIP) && w.AddWord(rq.wRequesterPort, true) &&
           w.WriteDWordRaw(rq.dwAccepterIP) && w.AddWord(rq.wAccepterPort, true) &&
           w.AddWord(rq.wNextDelayTime, true) && w.AddBuf(zeros, kDirectItemPadding);
}

bool CContextBufCodec::DecodeBody(tagContextBufCS*) {
    bool ok = true;
    switch (m_pRs->cType) {
        case CTX_REQUESTER_INFO:
        case CTX_ACCEPTER_INFO: ok = DecodeInfo(); break;
        case CTX_DIRECT_ADDR: ok = DecodeDirect(); break;
        case CTX_RELAY_LIST: ok = DecodeRelays(); break;
        default: break;
    }
    if (!ok) BrokenCodec();
    return ok;
}

bool CContextBufCodec::DecodeInfo() {
    tagContextBufSC& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    const uint8_t* ids = nullptr;
    uint32_t idsLen = 0;
    // dwIP is converted here: bytes 0A 00 00 01 become 0x0A000001. EncodeInfo expects network
    // order, so a received value can't be handed back to it unchanged.
    if (!(r.GetByte(rs.cKind) && r.GetDWord(rs.dwIP, true) && r.GetDWord(rs.dwCapLow, true) &&
          r.GetDWord(rs.dwCapHigh, true) && r.GetLenBufPtr(ids, idsLen, CCommPack::kLen16, true)))
        return false;
    // A separate reader confines the loop to the blob, so a wrong inner length cannot run into the
    // bytes behind it.
    CCommPack list;
    list.SetBufferIn(ids, idsLen, true);
    while (list.GetBufferByteLeft() > 0) {
        uint8_t tag = 0;
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (!list.GetTagLenBufPtr(tag, p, n, CCommPack::kLen16, true)) return false;
        switch (tag) {
            case 1: U16FromLE(p, n, rs.strNickname); break;
            case 2:
                // An account of another length is passed over and ullUin keeps its value; the
                // remaining entries are still read.
                if (n == 8) {
                    uint64_t v = 0;
                    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
                    rs.ullUin = v;
                }
                break;
            case 3: U16FromLE(p, n, rs.strClientTag); break;
            default: break;
        }
    }
    return true;
}

bool CContextBufCodec::DecodeDirect() {
    tagContextBufSC& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!(r.ReadDWordRaw(rs.dwRequesterIP) && r.GetWord(rs.wRequesterPort, true) && r.ReadDWordRaw(rs.dwAccepterIP) &&
          r.GetWord(rs.wAccepterPort, true) && r.GetWord(rs.wNextDelayTime, true)))
        return false;
    // For an item written by EncodeDirect this is the 34 bytes of zero padding.
    return ReadRestOfBody(r, rs.bufRest);
}

bool CContextBufCodec::DecodeRelays() {
    tagContextBufSC& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    if (!(r.GetByte(rs.cRelayField) && GetFixed(r, 16, rs.bufRelayField16) && r.GetByte(rs.cStartStep) &&
          r.GetByte(rs.cRelayCount)))
        return false;
    // Each relay takes 4 + 2 + 1 = 7 bytes, so a count of 3 needs 21. The test comes before the
    // vectors are sized; bytes beyond the last relay are ignored.
    if (r.GetBufferByteLeft() < uint32_t(rs.cRelayCount) * 7) return false;
    // The three vectors run in parallel: index i is the same relay in each. Assigning also drops
    // entries of an earlier decode, and a count of 0 leaves them empty.
    rs.vecRelayIP.assign(rs.cRelayCount, 0);
    rs.vecRelayPort.assign(rs.cRelayCount, 0);
    rs.vecRelayKind.assign(rs.cRelayCount, 0);
    for (uint32_t i = 0; i < rs.cRelayCount; ++i) {
        // Read big-endian and used as the network-order address as it is.
        if (!(r.GetDWord(rs.vecRelayIP[i], true) && r.GetWord(rs.vecRelayPort[i], true) &&
              r.GetByte(rs.vecRelayKind[i])))
            return false;
    }
    return true;
}
