/*
 * Builds and parses the binary frames of a group file transfer, with integers in big-endian order.
 * Init supplies the account number, group value, keys and signature that the sealed bodies are
 * built from, so it has to succeed before those are encoded or decoded. Outgoing data goes from a
 * body encoder to EncodeFrame, which adds head and end byte; incoming data goes through
 * DecodeFrame, whose body pointer is then handed to the matching decoder. Requests and replies
 * carry TEA-sealed parts, while data and hash bodies are plain.
 */
#include "engine/transfer/groupfile.h"

#include <cstring>
#include <vector>

#include "engine/base/tea.h"
#include "engine/core/identity.h"

namespace {

void P8(std::string& s, uint8_t v) { s.push_back(char(v)); }
// The high byte goes first, so 0x1234 is stored as 12 34; P32 keeps the same order by writing its
// upper half first.
void P16(std::string& s, uint16_t v) {
    P8(s, uint8_t(v >> 8));
    P8(s, uint8_t(v));
}
void P32(std::string& s, uint32_t v) {
    P16(s, uint16_t(v >> 16));
    P16(s, uint16_t(v));
}

// A bounded big-endian reader.
struct Rd {
    const uint8_t* p;
    uint32_t n;
    uint32_t at = 0;
    // Cannot wrap as long as at stays within n, which each read keeps by checking Left() before it
    // moves on. A failed read consumes nothing.
    uint32_t Left() const { return n - at; }
    bool U8(uint8_t& v) {
        if (Left() < 1) return false;
        v = p[at++];
        return true;
    }
    bool U16(uint16_t& v) {
        if (Left() < 2) return false;
        v = uint16_t(p[at] << 8 | p[at + 1]);
        at += 2;
        return true;
    }
    bool U32(uint32_t& v) {
        if (Left() < 4) return false;
        v = uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
        at += 4;
        return true;
    }
    // Hands out a pointer into the source buffer, not a copy, so the result lives only as long as
    // that buffer.
    bool Take(uint32_t k, const uint8_t*& out) {
        if (Left() < k) return false;
        out = p + at;
        at += k;
        return true;
    }
};

}  // namespace

// A table-driven CRC-32 that works from the top bit down, so its values differ from the reflected
// CRC-32 of zlib. It starts from all ones and inverts the end value; an empty input gives 0.
uint32_t GroupFileCrc(const void* bytes, uint32_t n) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            // For i = 1 the bit reaches the top after seven shifts and the eighth step leaves
            // 0x04C11DB7 as table[1].
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
    return ~crc;
}

CGroupFileCodec::CGroupFileCodec() : m_cVerMajor(GetClientVerMajor()), m_cVerMinor(GetClientVerMinor()) {}

bool CGroupFileCodec::Init(uint32_t dwUin, uint32_t dwPicType, uint32_t dwGroupValue, const tag_st_buf& key1,
                           const tag_st_buf& key2, const tag_st_buf& signature) {
    // The signature's length is later written as 16 bits, hence the 0xFFFF limit. key2 may be
    // empty, and a refused call leaves the members as they were.
    if (key1.dwLen != 16 || signature.IsEmpty() || signature.dwLen > 0xFFFF || (!key2.IsEmpty() && key2.dwLen != 16))
        return false;
    m_dwUin = dwUin;
    m_wAppType = dwPicType == 'A' ? kAppTypeA : kAppTypeDefault;
    m_dwGroupValue = dwGroupValue;
    m_key1 = key1;
    m_key2 = key2;
    m_sig = signature;
    return true;
}

bool CGroupFileCodec::EncodeFrame(uint16_t wCmd, const void* body, uint32_t n, std::string& out) {
    if (n == 0 || n > kGroupFileMaxBody) return false;
    // body must not point into out, which is emptied before the body is copied.
    out.clear();
    P8(out, 0x05);
    P8(out, m_cVerMajor);
    P8(out, m_cVerMinor);
    // The length covers the whole frame: head, body and the closing 0x03. The head written here
    // takes 21 bytes, so a 10-byte body gives 32.
    P16(out, uint16_t(kGroupFileHeadLen + n + 1));
    P16(out, wCmd);
    P16(out, m_seq.GetNextSeq());
    P32(out, m_dwUin);
    P8(out, 1);
    out.append(7, '\0');
    out.append(static_cast<const char*>(body), n);
    P8(out, 0x03);
    return true;
}

bool CGroupFileCodec::DecodeFrame(const uint8_t* p, uint32_t n, GroupFileFrame& out) const {
    // The smallest accepted frame has one body byte between the head and the closing 0x03.
    if (!p || n < kGroupFileHeadLen + 2 || n > kGroupFileMaxFrame || p[0] != 0x05 || p[n - 1] != 0x03) return false;
    Rd r{p, n};
    uint16_t len = 0;
    // Steps over the start byte and the two version bytes, so a peer's version does not matter
    // here.
    r.at = 3;
    if (!r.U16(len) || len != n || !r.U16(out.wCmd) || !r.U16(out.wSeq) || !r.U32(out.dwUin)) return false;
    if (out.dwUin != m_dwUin) return false;
    // The body is not copied: out is usable only while the caller's buffer is. On failure some
    // fields of out may already be set.
    out.pBody = p + kGroupFileHeadLen;
    out.dwBodyLen = n - kGroupFileHeadLen - 1;
    return out.dwBodyLen >= 1;
}

bool CGroupFileCodec::Seal(const tag_st_buf& key, const std::string& plain, std::string& out) const {
    if (key.dwLen != 16) return false;
    std::vector<uint8_t> buf(TEAPaddedLen(uint32_t(plain.size())));
    uint32_t len = 0;
    // len receives the real sealed size, and only that many bytes of the buffer are passed on.
    TEAEncrypt(plain.data(), uint32_t(plain.size()), key.pData, buf.data(), len);
    out.assign(reinterpret_cast<const char*>(buf.data()), len);
    return true;
}

// Reverses Seal. A key that is not 16 bytes, such as an empty key2, counts as a failure, and out
// changes only on success.
bool CGroupFileCodec::Open(const tag_st_buf& key, const uint8_t* p, uint32_t n, std::string& out) const {
    if (key.dwLen != 16 || n == 0) return false;
    std::vector<uint8_t> buf(n);
    uint32_t len = n;
    if (!TEADecrypt(p, n, key.pData, buf.data(), len)) return false;
    out.assign(reinterpret_cast<const char*>(buf.data()), len);
    return true;
}

bool CGroupFileCodec::EncodePostFile(uint32_t dwFileSize, const uint8_t md5[16], std::string& body) const {
    std::string secret;
    P16(secret, m_wAppType);
    P32(secret, m_dwGroupValue);
    P32(secret, dwFileSize);
    secret.append(reinterpret_cast<const char*>(md5), 16);
    // Closes a 28-byte plain text: 2 + 4 + 4 + 16 + 2.
    P16(secret, 0);
    std::string sealed;
    if (!Seal(m_key1, secret, sealed)) return false;
    body.clear();
    P32(body, 0);
    P16(body, uint16_t(m_sig.dwLen));
    body.append(reinterpret_cast<const char*>(m_sig.pData), m_sig.dwLen);
    // The sealed part has no length field; it runs to the end of the body.
    body += sealed;
    return true;
}

bool CGroupFileCodec::DecodePostReply(const uint8_t* p, uint32_t n, GroupFilePostReply& out) const {
    std::string plain;
    // The fields below take 18 bytes, so once this size check passes none of the reads can run
    // short.
    if (!Open(m_key1, p, n, plain) || plain.size() <= 19) return false;
    Rd r{reinterpret_cast<const uint8_t*>(plain.data()), uint32_t(plain.size())};
    return r.U16(out.wRetCode) && r.U32(out.dwServerIP) && r.U16(out.wServerPort) && r.U32(out.dwFileId) &&
           r.U32(out.dwRedirectIP) && r.U16(out.wRedirectPort);
}

bool CGroupFileCodec::EncodeGetFile(uint32_t dwFileId, uint32_t dwServerIP, uint16_t wServerPort,
                                    const std::string& name, std::string& body) const {
    std::string group, file, sealedGroup, sealedFile;
    P32(group, m_dwGroupValue);
    P32(file, uint32_t(name.size()));
    file += name;
    // Without a second key the file name is sealed with the first one.
    const tag_st_buf& key2 = m_key2.IsEmpty() ? m_key1 : m_key2;
    if (!Seal(m_key1, group, sealedGroup) || !Seal(key2, file, sealedFile)) return false;
    body.clear();
    P32(body, dwFileId);
    P16(body, uint16_t(m_sig.dwLen));
    body.append(reinterpret_cast<const char*>(m_sig.pData), m_sig.dwLen);
    P32(body, m_dwGroupValue);
    P32(body, dwServerIP);
    P16(body, wServerPort);
    // Two sealed parts follow each other here, so each needs its own length in front.
    P16(body, uint16_t(sealedGroup.size()));
    body += sealedGroup;
    P16(body, uint16_t(sealedFile.size()));
    body += sealedFile;
    return true;
}

bool CGroupFileCodec::DecodeGetReply(const uint8_t* p, uint32_t n, GroupFileGetReply& out) const {
    Rd r{p, n};
    if (!r.U32(out.dwFileId)) return false;
    std::string plain;
    // The reply may be sealed with either key, so key2 is tried when key1 fails. The file id
    // before it is plain, and its successful read guarantees that n - 4 does not wrap.
    if (!Open(m_key1, p + 4, n - 4, plain) && !Open(m_key2, p + 4, n - 4, plain)) return false;
    if (plain.size() <= 9) return false;
    Rd q{reinterpret_cast<const uint8_t*>(plain.data()), uint32_t(plain.size())};
    if (!q.U16(out.wRetCode)) return false;
    // Code 5 ends the parse early: redirect address and reason in out keep their former values.
    if (out.wRetCode == 5) return true;
    uint16_t len = 0;
    if (!q.U32(out.dwRedirectIP) || !q.U16(out.wRedirectPort) || !q.U16(len)) return false;
    const uint8_t* reason = nullptr;
    // A stated length beyond the data is cut to what is there: 40 with 12 bytes left gives a
    // 12-byte reason, so the Take below cannot fail.
    uint32_t have = len < q.Left() ? len : q.Left();
    q.Take(have, reason);
    out.strReason.assign(reinterpret_cast<const char*>(reason), have);
    return true;
}

bool CGroupFileCodec::DecodeNotice(const uint8_t* p, uint32_t n, uint16_t& wRetCode) const {
    Rd r{p, n};
    uint32_t skip = 0;
    std::string plain;
    if (!r.U32(skip) || !Open(m_key1, p + 4, n - 4, plain) || plain.size() <= 11) return false;
    Rd q{reinterpret_cast<const uint8_t*>(plain.data()), uint32_t(plain.size())};
    uint16_t a = 0, interval = 0;
    uint32_t b = 0;
    // The result code is the last field read, at offset 8, so the values before it are read only
    // to reach it.
    return q.U16(a) && q.U32(b) && q.U16(interval) && q.U16(wRetCode);
}

void CGroupFileCodec::EncodeData(uint32_t dwFileId, const void* payload, uint32_t n, std::string& body) {
    body.clear();
    P32(body, dwFileId);
    P32(body, GroupFileCrc(payload, n));
    // The length field has 16 bits, so n must not exceed 65535.
    P16(body, uint16_t(n));
    body.append(static_cast<const char*>(payload), n);
}

// payload points into p and has to be used before that buffer goes away.
bool CGroupFileCodec::DecodeData(const uint8_t* p, uint32_t n, uint32_t& dwFileId, const uint8_t*& payload,
                                 uint32_t& payloadLen) {
    Rd r{p, n};
    uint32_t crc = 0;
    uint16_t len = 0;
    if (!r.U32(dwFileId) || !r.U32(crc) || !r.U16(len) || !r.Take(len, payload)) return false;
    payloadLen = len;
    return true;
}

void CGroupFileCodec::EncodeHash(const GroupFileHash& h, std::string& payload) {
    payload.clear();
    // The total counts its own two bytes: 2 + 32 + 4 + 2 + name + 8, so a 5-byte name gives 53.
    P16(payload, uint16_t(48 + h.strName.size()));
    payload.append(reinterpret_cast<const char*>(h.hash), 32);
    P32(payload, h.dwFileSize);
    P16(payload, uint16_t(h.strName.size()));
    payload += h.strName;
    payload.append(8, '\0');
}

bool CGroupFileCodec::DecodeHash(const uint8_t* p, uint32_t n, GroupFileHash& out) {
    Rd r{p, n};
    uint16_t total = 0, nameLen = 0;
    const uint8_t* hash = nullptr;
    const uint8_t* name = nullptr;
    if (!r.U16(total) || !r.Take(32, hash) || !r.U32(out.dwFileSize) || !r.U16(nameLen) || !r.Take(nameLen, name))
        return false;
    // Hash and name are copied only after the bounds checks have passed, so out does not depend on
    // p afterwards.
    std::memcpy(out.hash, hash, 32);
    out.strName.assign(reinterpret_cast<const char*>(name), nameLen);
    return true;
}
