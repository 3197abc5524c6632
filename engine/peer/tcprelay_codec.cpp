/*
 * Builds and parses relay packets, the bodies inside them and the direct packets that data bodies
 * carry. Control bodies are packed as plain fields, enciphered under a 16-byte key and wrapped by
 * EncodeRelayServerPacket, while a data body carries its payload as given beside a keyed check
 * value. BuildRelayDataPacket does both data steps in one buffer and may leave the check value to
 * RelayCheckValuesAt, which must then run before the packet is sent. A decoder that returns false
 * may already have filled some outputs, so callers must use them only on true.
 */
#include "engine/peer/tcprelay_codec.h"

#include <cstring>

#include "engine/base/tea.h"
#include "engine/base/utils.h"

namespace {

// High byte first: 0x1234 is appended as 0x12, 0x34.
void Put16(Bytes8& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(Bytes8& b, uint32_t v) {
    Put16(b, uint16_t(v >> 16));
    Put16(b, uint16_t(v));
}
// Returns the position just past the bytes written, which lets Put32 and the packet builder chain
// calls.
uint8_t* Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
    return p + 2;
}
uint8_t* Put32(uint8_t* p, uint32_t v) { return Put16(Put16(p, uint16_t(v >> 16)), uint16_t(v)); }
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The high half is widened to 32 unsigned bits before the shift; as a plain uint16_t it would
// become a signed int and could shift into the sign bit.
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }

std::atomic<uint16_t>& RelaySeq() {
    // The start is drawn once per process, on first use; later values count up from it and wrap
    // from 65535 to 0.
    static std::atomic<uint16_t> seq{uint16_t(GetRandom() % 65535)};
    return seq;
}
std::atomic<uint16_t> g_dirSeq{0};

// The room number in clear, then an enciphered part.
bool SplitRoomBody(const tag_st_buf& key, const uint8_t* p, uint32_t n, uint32_t& dwRoomNo, Bytes8& plain) {
    // Four bytes hold the room number alone. A body of exactly 4 passes this test but fails in
    // RelayDecipher, which refuses an empty text.
    if (!p || n < 4) return false;
    dwRoomNo = Get32(p);
    return RelayDecipher(key, p + 4, n - 4, plain);
}

// u32 room in clear, then the plain part sealed under the key.
bool SealRoomBody(uint32_t dwRoomNo, const tag_st_buf& key, const Bytes8& plain, Bytes8& body) {
    // Sealing comes first, so a refused key leaves the caller's body untouched.
    Bytes8 sealed;
    if (!RelayEncipher(key, plain, sealed)) return false;
    body.clear();
    Put32(body, dwRoomNo);
    body.insert(body.end(), sealed.begin(), sealed.end());
    return true;
}

// After a non-zero return code: an optional u16 length (below 512) and text.
bool ErrorTextFits(const Bytes8& plain, size_t at) {
    // Fewer than two bytes left means no text was sent, which is accepted. With at = 2 and a
    // length of 6, the plain part needs 2 + 2 + 6 = 10 bytes; 9 would be refused.
    if (plain.size() < at + 2) return true;
    const uint16_t len = Get16(plain.data() + at);
    return len < kRelayMaxErrText && plain.size() >= at + 2 + len;
}

}  // namespace

uint16_t NextRelaySvrSeq() { return RelaySeq().fetch_add(1); }

// Returns the value before the increment, so the first sequence is 0, and the counter wraps after
// 65535.
uint16_t NextDirPacketSeq() { return g_dirSeq.fetch_add(1); }

bool EncodeRelayServerPacket(uint16_t wCmd, uint16_t wSeq, uint32_t dwUin, uint8_t cVerMajor, uint8_t cVerMinor,
                             const uint8_t* pBody, uint32_t dwBodyLen, Bytes8& out) {
    if (dwBodyLen == 0 || dwBodyLen > kRelaySvrMaxBody || !pBody) return false;
    out.clear();
    out.reserve(dwBodyLen + kRelaySvrOverhead);
    out.push_back(0x04);
    out.push_back(cVerMajor);
    out.push_back(cVerMinor);
    // The field counts the whole packet: a 5-byte body gives 5 + 22 = 27. The body limit keeps the
    // largest value at 10,262, well inside 16 bits.
    Put16(out, uint16_t(dwBodyLen + kRelaySvrOverhead));
    Put16(out, wCmd);
    Put16(out, wSeq);
    Put32(out, dwUin);
    out.insert(out.end(), 8, 0);
    out.insert(out.end(), pBody, pBody + dwBodyLen);
    out.push_back(0x03);
    return true;
}

bool DecodeRelayServerView(const uint8_t* p, uint32_t n, tagRelaySvrView& out) {
    // The size test comes first because it makes the fixed offsets and p[n - 1] readable: the
    // smallest packet is 22 + 1 = 23 bytes.
    if (!p || n < kRelaySvrOverhead + 1 || n > kRelaySvrOverhead + kRelaySvrMaxBody) return false;
    // The length must equal n exactly, so a caller reading a stream has to cut out one packet
    // first, as OnThreadRecv does.
    if (p[0] != 0x04 || p[n - 1] != 0x03 || Get16(p + 3) != n) return false;
    out.wCmd = Get16(p + 5);
    out.wSeq = Get16(p + 7);
    out.dwUin = Get32(p + 9);
    out.pBody = p + kRelaySvrHeadLen;
    out.dwBodyLen = n - kRelaySvrOverhead;
    return true;
}

bool DecodeRelayServerPacket(const uint8_t* p, uint32_t n, tagRelaySvrPacket& out) {
    tagRelaySvrView v;
    if (!DecodeRelayServerView(p, n, v)) return false;
    out.wCmd = v.wCmd;
    out.wSeq = v.wSeq;
    out.dwUin = v.dwUin;
    // The copy lets the packet outlive the bytes it was read from, unlike the view.
    out.body.assign(v.pBody, v.pBody + v.dwBodyLen);
    return true;
}

uint32_t RelayCheckValue(const uint8_t* p, uint32_t n, const uint8_t key[16]) {
    return TEA16EncryptWord(Crc32Bzip2(p, n), key);
}

bool RelayEncipher(const tag_st_buf& key, const Bytes8& plain, Bytes8& out) {
    if (key.dwLen != 16) return false;
    // Room for the padded text is made first and then cut to the length TEAEncrypt reports.
    out.resize(TEAPaddedLen(uint32_t(plain.size())));
    uint32_t len = 0;
    TEAEncrypt(plain.data(), uint32_t(plain.size()), key.pData, out.data(), len);
    out.resize(len);
    return true;
}

bool RelayDecipher(const tag_st_buf& key, const uint8_t* p, uint32_t n, Bytes8& out) {
    if (key.dwLen != 16 || !p || n == 0) return false;
    // The text is deciphered into out directly, so after a failure its contents mean nothing.
    out.resize(n);
    uint32_t len = n;
    if (!TEADecrypt(p, n, key.pData, out.data(), len)) return false;
    out.resize(len);
    return true;
}

bool EncodeApplyRoom(const tag_st_buf& signature, const tag_st_buf& key, uint32_t dwServiceNo, uint32_t dwPeerUin,
                     uint32_t dwPeerIP, uint16_t wPeerClientVer, Bytes8& body) {
    if (signature.dwLen > 0xFFFF) return false;
    Bytes8 plain;
    // Only the low 16 bits of the service number travel: 0x12345 is sent as 0x2345. With the two
    // addresses and the version, the plain part is 2 + 4 + 4 + 2 = 12 bytes.
    Put16(plain, uint16_t(dwServiceNo));
    Put32(plain, dwPeerUin);
    Put32(plain, dwPeerIP);
    Put16(plain, wPeerClientVer);
    Bytes8 sealed;
    if (!RelayEncipher(key, plain, sealed)) return false;
    body.clear();
    // The signature and its length go ahead of the sealed part, outside the cipher; EncodeOpenRoom
    // puts them inside it.
    Put16(body, uint16_t(signature.dwLen));
    if (signature.dwLen) body.insert(body.end(), signature.pData, signature.pData + signature.dwLen);
    body.insert(body.end(), sealed.begin(), sealed.end());
    return true;
}

bool DecodeApplyRoomReply(const tag_st_buf& key, const uint8_t* p, uint32_t n, tagApplyRoomReply& out) {
    Bytes8 plain;
    // The fixed fields take 2 + 4 + 2 + 4 + 4 + 2 = 18 bytes. They must be present whatever the
    // return code, and those that follow it are read even when it reports an error.
    if (!RelayDecipher(key, p, n, plain) || plain.size() < 18) return false;
    const uint8_t* q = plain.data();
    out.wReturnCode = Get16(q);
    out.dwRoomIP = Get32(q + 2);
    out.wRoomPort = Get16(q + 6);
    out.dwRoomNo = Get32(q + 8);
    out.dwRedirectIP = Get32(q + 12);
    out.wRedirectPort = Get16(q + 16);
    return out.wReturnCode == 0 || ErrorTextFits(plain, 18);
}

bool EncodeOpenRoom(uint32_t dwRoomNo, const tag_st_buf& signature, const tag_st_buf& key, Bytes8& body) {
    if (signature.dwLen > 0xFFFF) return false;
    Bytes8 plain;
    plain.reserve(2 + signature.dwLen);
    Put16(plain, uint16_t(signature.dwLen));
    if (signature.dwLen) plain.insert(plain.end(), signature.pData, signature.pData + signature.dwLen);
    return SealRoomBody(dwRoomNo, key, plain, body);
}

bool DecodeOpenRoomReply(const tag_st_buf& key, const uint8_t* p, uint32_t n, uint32_t& dwRoomNo,
                         uint16_t& wReturnCode) {
    Bytes8 plain;
    // The room number is handed back unchecked; the caller compares it with its own.
    if (!SplitRoomBody(key, p, n, dwRoomNo, plain) || plain.size() < 2) return false;
    wReturnCode = Get16(plain.data());
    return wReturnCode == 0 || ErrorTextFits(plain, 2);
}

bool DecodeServerPush(const tag_st_buf& key, const uint8_t* p, uint32_t n, uint32_t& dwRoomNo,
                      uint16_t& wReturnCode) {
    Bytes8 plain;
    if (!SplitRoomBody(key, p, n, dwRoomNo, plain) || plain.size() < 2) return false;
    // Bytes after the code are ignored, even for a non-zero code, where DecodeOpenRoomReply would
    // check the error text.
    wReturnCode = Get16(plain.data());
    return true;
}

bool EncodePushAck(uint32_t dwRoomNo, const tag_st_buf& key, Bytes8& body) {
    return SealRoomBody(dwRoomNo, key, Bytes8{0, 0, 0, 0}, body);
}

bool DecodeFlowControl(const tag_st_buf& key, const uint8_t* p, uint32_t n, uint32_t& dwRoomNo,
                       tagFlowControl& out) {
    Bytes8 plain;
    if (!SplitRoomBody(key, p, n, dwRoomNo, plain) || plain.size() < 10) return false;
    out.wValue = Get16(plain.data());
    out.dwCurrentLimit = Get32(plain.data() + 2);
    out.wNextInterval = Get16(plain.data() + 6);
    // The interval is capped, not refused: 1200 becomes 900.
    if (out.wNextInterval > kFlowMaxInterval) out.wNextInterval = kFlowMaxInterval;
    out.wReturnCode = Get16(plain.data() + 8);
    return true;
}

bool EncodeRelayData(uint32_t dwRoomNo, const tag_st_buf& key, const uint8_t* pData, uint32_t dwLen, Bytes8& body) {
    // The key size is tested here because RelayCheckValue takes a bare pointer and relies on 16
    // bytes being there.
    if (!pData || dwLen == 0 || dwLen > kRelayMaxData || key.dwLen != 16) return false;
    body.clear();
    body.reserve(10 + dwLen);
    Put32(body, dwRoomNo);
    Put32(body, RelayCheckValue(pData, dwLen, key.pData));
    Put16(body, uint16_t(dwLen));
    body.insert(body.end(), pData, pData + dwLen);
    return true;
}

bool BuildRelayDataPacket(uint16_t wSeq, uint32_t dwUin, uint8_t cVerMajor, uint8_t cVerMinor, uint32_t dwRoomNo,
                          const tag_st_buf& key, const uint8_t* pHead, uint32_t dwHeadLen, const uint8_t* pData,
                          uint32_t dwDataLen, uint8_t* out, uint32_t* pCrc) {
    // Header and data share the one limit. An 11-byte header with 100 data bytes gives n = 111 and
    // a packet of 22 + 10 + 111 = 143 bytes, with the payload at offset 31.
    const uint32_t n = dwHeadLen + dwDataLen;
    if ((dwHeadLen && !pHead) || (dwDataLen && !pData) || n == 0 || n > kRelayMaxData || key.dwLen != 16)
        return false;
    const uint32_t total = RelayDataPacketLen(n);
    uint8_t* q = out;
    *q++ = 0x04;
    *q++ = cVerMajor;
    *q++ = cVerMinor;
    q = Put16(q, uint16_t(total));
    q = Put16(q, RELAYSVR_CMD_DATA);
    q = Put16(q, wSeq);
    q = Put32(q, dwUin);
    std::memset(q, 0, 8);
    q += 8;
    // The data body: room, check value (set below, over the payload in place), length, payload.
    q = Put32(q, dwRoomNo);
    // The place is remembered and skipped, since the value depends on payload bytes that are not
    // copied yet.
    uint8_t* check = q;
    q += 4;
    q = Put16(q, uint16_t(n));
    uint8_t* payload = q;
    if (dwHeadLen) std::memcpy(q, pHead, dwHeadLen);
    if (dwDataLen) std::memcpy(q + dwHeadLen, pData, dwDataLen);
    q += n;
    *q = 0x03;
    if (pCrc) {
        *pCrc = Crc32Bzip2(payload, n);
        // Zero holds the place until RelayCheckValuesAt overwrites it from the CRC handed back.
        Put32(check, 0);
    } else {
        Put32(check, RelayCheckValue(payload, n, key.pData));
    }
    return true;
}

void RelayCheckValuesAt(uint8_t* base, const tagRelayCheckLater* items, size_t n, const uint8_t key[16]) {
    uint16_t k[4];
    // The key is split once into four big-endian words and reused for all the blocks.
    for (int i = 0; i < 4; ++i) k[i] = Get16(key + 2 * i);
    constexpr size_t kStep = 64;
    uint16_t blocks[kStep][2];
    for (size_t at = 0; at < n; at += kStep) {
        // Works in steps of at most 64 blocks, so the stack array is enough for any n: 150 items
        // are done as 64, 64 and 22.
        const size_t m = n - at < kStep ? n - at : kStep;
        for (size_t i = 0; i < m; ++i) {
            // A CRC fills one block, high half first; the result is joined in the same order,
            // matching what RelayCheckValue gives for a single packet.
            blocks[i][0] = uint16_t(items[at + i].crc >> 16);
            blocks[i][1] = uint16_t(items[at + i].crc);
        }
        TEA16EncryptBlocks(blocks, m, k);
        for (size_t i = 0; i < m; ++i)
            Put32(base + items[at + i].packetAt + kRelayDataCheckAt, uint32_t(blocks[i][0]) << 16 | blocks[i][1]);
    }
}

bool DecodeRelayData(const uint8_t* p, uint32_t n, uint32_t& dwRoomNo, const uint8_t*& pPayload,
                     uint32_t& dwPayloadLen) {
    // Ten bytes are the room, the check value and the length. A body of exactly 10 succeeds with
    // an empty payload, which the caller has to handle.
    if (!p || n < 10) return false;
    dwRoomNo = Get32(p);
    pPayload = p + 10;
    dwPayloadLen = n - 10;
    return true;
}

uint16_t GetReplyCmd(uint16_t wCmd) {
    switch (wCmd) {
        case 1: case 3: case 15: case 18: case 33: return uint16_t(wCmd + 1);
        default: break;
    }
    // From 35 on, requests are the numbers one below a multiple of four: 35 gives 36 and 43 gives
    // 44, while 36 gives 0. For 65535 the sum wraps to 0, which reads as no reply.
    if (wCmd >= 35 && (uint32_t(wCmd) + 1) % 4 == 0) return uint16_t(wCmd + 1);
    return 0;
}

bool IsReplyCmd(uint16_t wCmd) {
    switch (wCmd) {
        // Wider than the results of GetReplyCmd: 6, 8, 10, 12, 14 and 21 count as replies though
        // no request maps to them there.
        case 2: case 4: case 6: case 8: case 10: case 12: case 14: case 16: case 19: case 21: case 34: return true;
        default: break;
    }
    return wCmd >= 36 && wCmd % 4 == 0;
}

bool EncodeDirHead(tagLongCnnSendParam& param, const uint8_t*& pData, uint32_t& dwLen, uint8_t head[kDirHeadMaxLen],
                   uint32_t& headLen) {
    const bool shortHead = IsShortDirCmd(param.wCmd);
    if (shortHead && (dwLen == 0 || !pData)) return false;
    if (dwLen && !pData) return false;
    // A non-zero sequence is kept as given. cSeqGiven is what lets a caller send sequence 0, as an
    // echoed reply may need to. The number taken is stored in param for the caller to read.
    if (!(param.cSeqGiven || param.wSeq != 0)) param.wSeq = NextDirPacketSeq();
    // Static because pData may point at it after the function has returned.
    static const uint8_t kZero = 0;
    if (dwLen == 0) {
        pData = &kZero;
        dwLen = 1;
    }
    headLen = shortHead ? 9 : 11;
    const uint32_t total = dwLen + headLen;
    // Low byte first, unlike the other fields. Five data bytes under the long header make a total
    // of 16, written as 0x10, 0, 0, 0.
    for (int i = 0; i < 4; ++i) head[i] = uint8_t(total >> (8 * i));
    uint8_t* q = Put16(head + 4, param.wCmd);
    q = Put16(q, param.wSeq);
    *q++ = param.cSubCmd;
    if (!shortHead) {
        param.cReserved5 = 0;
        *q++ = 0;
        *q = param.cReliable;
    }
    return true;
}

bool EncodeDirPacket(tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen, Bytes8& out) {
    uint8_t head[kDirHeadMaxLen];
    uint32_t headLen = 0;
    // pData and dwLen are this function's own copies, so empty data turns into the one zero byte
    // here too, and a long-header packet is then 12 bytes.
    if (!EncodeDirHead(param, pData, dwLen, head, headLen)) return false;
    out.assign(head, head + headLen);
    out.insert(out.end(), pData, pData + dwLen);
    return true;
}

bool DecodeDirPacket(const uint8_t* p, uint32_t n, bool bLongOnly, tagDirPacket& out) {
    if (!p || n < 9) return false;
    const uint32_t len = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (len != n) return false;
    out.wCmd = Get16(p + 4);
    out.wSeq = Get16(p + 6);
    out.cSubCmd = p[8];
    // With bLongOnly, commands 43 to 46 have the long header as well. A 12-byte packet with
    // command 44 holds 3 data bytes at offset 9 in the short form, but 1 byte at offset 11 in the
    // long form.
    const bool shortHead = !bLongOnly && IsShortDirCmd(out.wCmd);
    const uint32_t head = shortHead ? 9 : 11;
    // At least one data byte is required; the test also makes p[10] readable for the long header.
    if (n < head + 1) return false;
    out.cReliable = shortHead ? 0 : p[10];
    out.pData = p + head;
    out.dwLen = n - head;
    return true;
}
