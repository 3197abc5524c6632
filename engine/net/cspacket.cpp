/*
 * Builds and takes apart the packets exchanged with a server, and inflates compressed bodies. For
 * sending, EncodeBody serialises and optionally encrypts a request into m_body, EncodePacket
 * frames it into m_packet, and GetPacket hands that buffer out. For receiving, DecodePacket checks
 * the frame and stores the body in m_recvBody, which DecodeBody then decrypts, inflates and
 * decodes. The calls depend on this order because each step passes its data on through a member
 * buffer. SetSession switches both directions to the longer session header. Sequence numbers and
 * the detection of repeated packets are kept apart in CCsSeqManager.
 */
#include "engine/net/cspacket.h"

#include <zlib.h>

#include <atomic>
#include <cstring>

#include "engine/base/crc32.h"
#include "engine/base/log.h"
#include "engine/base/tea.h"
#include "engine/base/utils.h"
#include "engine/core/identity.h"

namespace {

const char kModule[] = "CZRCSCodec";

constexpr uint32_t kKeyLen = 16;
constexpr uint32_t kInflateStep = 4096;
constexpr uint32_t kMinGrow = 1024;

// Totals for the whole process, used for the log line in DecodeBody. Being atomic, they lose no
// update when several threads decode at once; being 32 bits wide, they wrap.
std::atomic<uint32_t> g_totalInflated{0};
std::atomic<uint32_t> g_totalCompressed{0};

uint16_t Get16BE(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The bytes are widened to uint32_t before the shift, since a byte of 0x80 or more shifted left by
// 24 as an int would reach the sign bit.
uint32_t Get32BE(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Get16LE(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32LE(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Put16BE(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void Put32BE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A key the cipher can use: exactly 16 bytes.
bool UsableKey(const tag_st_buf& key) { return key.pData && key.dwLen == kKeyLen; }

// The share saved by compression: 1000 bytes packed into 400 give 60. The product is 64 bits wide
// so that large totals do not overflow, and 0 avoids a division by zero.
uint32_t Percent(uint32_t inflated, uint32_t compressed) {
    if (inflated == 0) return 0;
    return uint32_t(uint64_t(uint32_t(inflated - compressed)) * 100 / inflated);
}

// Raw inflate of the whole stream into out; consumed receives the input bytes
// the stream used and crc the CRC-32 of the output. Fails once the output
// passes kCSMaxInflatedLen; the buffer doubles, so the cost stays linear.
bool InflateRaw(const uint8_t* in, uint32_t n, CByteBuffer& out, uint32_t& consumed, uint32_t& crc) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits select raw deflate without a zlib header or checksum. The callers have
    // already skipped the container header and check the CRC themselves.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = n;
    crc = 0;
    uint32_t used = 0;
    uint32_t capacity = 0;
    out.Free();
    bool ok = false;
    for (;;) {
        // Each inflate call gets a full 4096 bytes of room. From an empty buffer, grow rises from
        // 1024 to 4096; with 5000 of 8192 bytes used, only 3192 remain, so the capacity doubles to
        // 16384.
        if (capacity - used < kInflateStep) {
            uint32_t grow = capacity < kMinGrow ? kMinGrow : capacity;
            while (capacity + grow - used < kInflateStep) grow += kMinGrow;
            if (capacity > UINT32_MAX - grow || !out.Alloc(capacity + grow)) break;
            capacity += grow;
        }
        uint8_t* dst = out.GetData() + used;
        zs.next_out = dst;
        zs.avail_out = kInflateStep;
        int rc = inflate(&zs, Z_NO_FLUSH);
        uint32_t produced = kInflateStep - zs.avail_out;
        crc = Crc32(crc, dst, int(produced));
        used += produced;
        // Checked after each step, so the output passes the limit by at most one step before the
        // loop ends. This bounds the memory a small but highly compressed body can claim.
        if (used > kCSMaxInflatedLen) {
            IMLog(1, kModule, "inflated body above [%u] bytes", kCSMaxInflatedLen);
            break;
        }
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        // Input used up without the end of the stream, or a data error.
        if (rc != Z_OK || (produced == 0 && zs.avail_in == 0)) break;
    }
    // Input after the end of the stream stays unread in avail_in, which lets the gzip caller find
    // its trailer.
    consumed = n - zs.avail_in;
    inflateEnd(&zs);
    if (!ok) return false;
    if (used == 0) {
        out.Free();
        return true;
    }
    // Cuts the buffer from its grown capacity to the bytes produced, so that GetLength gives the
    // real size.
    return out.Alloc(used);
}

// Skips the optional gzip header fields in their fixed order: extra data, name, comment, header
// CRC. The caller guarantees at least 10 bytes, and pos never passes n, so n - pos cannot wrap.
bool UnzipGzip(const uint8_t* p, uint32_t n, CByteBuffer& out) {
    const uint8_t flags = p[3];
    uint32_t pos = 10;
    if (flags & 0x04) {
        if (n - pos < 2) return false;
        uint32_t xlen = Get16LE(p + pos);
        pos += 2;
        if (n - pos < xlen) return false;
        pos += xlen;
    }
    // Name and comment each end with a zero byte. Example: a name of 3 characters at position 10
    // has its zero at 13, so pos becomes 14. A missing zero means a truncated header.
    for (uint8_t bit : {uint8_t(0x08), uint8_t(0x10)}) {
        if (!(flags & bit)) continue;
        const void* end = std::memchr(p + pos, 0, n - pos);
        if (!end) return false;
        pos = uint32_t(static_cast<const uint8_t*>(end) - p) + 1;
    }
    if (flags & 0x02) {
        if (n - pos < 2) return false;
        pos += 2;
    }
    if (pos >= n) return false;

    uint32_t consumed = 0, crc = 0;
    if (!InflateRaw(p + pos, n - pos, out, consumed, crc)) return false;
    // A stream that ends without a trailer is accepted. Otherwise exactly 8 bytes must follow: the
    // CRC-32 and the length of the output, both little-endian.
    const uint32_t rest = n - pos - consumed;
    if (rest == 0) return true;
    if (rest != 8) return false;
    const uint8_t* trailer = p + pos + consumed;
    return Get32LE(trailer) == crc && Get32LE(trailer + 4) == out.GetLength();
}

// Reads just the first entry of a zip archive, from its local header. Whatever follows that entry
// is not looked at.
bool UnzipPk(const uint8_t* p, uint32_t n, CByteBuffer& out) {
    if (n < 30) return false;
    const uint16_t flags = Get16LE(p + 6);
    const uint16_t method = Get16LE(p + 8);
    const uint32_t crc = Get32LE(p + 14);
    const uint32_t size = Get32LE(p + 22);
    // The fixed part takes 30 bytes, followed by the name and the extra field. A name of 5 bytes
    // without extra data puts the content at offset 35.
    const uint32_t header = 30u + Get16LE(p + 26) + Get16LE(p + 28);
    // Flag 0x08 means that sizes and CRC come after the data, so the header values could not be
    // used. Apart from that, only method 0 (stored) and method 8 (deflate) are handled.
    if (n < header || (flags & 0x08) || (method != 8 && method != 0) || size > kCSMaxInflatedLen) return false;
    const uint8_t* data = p + header;
    const uint32_t left = n - header;
    if (method == 0) {
        if (left < size) return false;
        if (size == 0) {
            out.Free();
        } else if (!out.Assign(data, size)) {
            return false;
        }
        return Crc32(0, data, int(size)) == crc;
    }
    uint32_t consumed = 0, got = 0;
    if (!InflateRaw(data, left, out, consumed, got)) return false;
    return got == crc;
}

}  // namespace

// ---- inflating ----

bool CUnzipBuffer::Unzip(const uint8_t* pData, uint32_t dwLen, CByteBuffer& out) {
    // The format is chosen by the leading bytes. Ten bytes are the fixed gzip header, so UnzipGzip
    // can read its flags unchecked. Flag values of 32 and above use reserved bits and are refused.
    if (!pData || dwLen < 10) return false;
    if (pData[0] == 0x1F && pData[1] == 0x8B && pData[2] == 8 && pData[3] < 32) return UnzipGzip(pData, dwLen, out);
    if (pData[0] == 'P' && pData[1] == 'K' && pData[2] == 3 && pData[3] == 4) return UnzipPk(pData, dwLen, out);
    return false;
}

// ---- packet codec ----

CZRCSCodec::CZRCSCodec(bool bLenPrefix)
    : m_dwClientType(GetClientIdentity().dwClientType),
      m_dwSessionValue(GetClientIdentity().dwPubno),
      m_bLenPrefix(bLenPrefix) {}

bool CZRCSCodec::SetSession(uint32_t dwUin, uint32_t dwVersion, uint32_t dwSessionValue, const tag_st_buf& bufKey) {
    return SetSession(dwUin, dwVersion, dwSessionValue, bufKey.pData, bufKey.dwLen);
}

bool CZRCSCodec::SetSession(uint32_t dwUin, uint32_t dwVersion, uint32_t dwSessionValue, const uint8_t* pKey,
                            uint32_t dwKeyLen) {
    // An empty key leaves the previous session key in place. The length is not checked here; a key
    // that is not 16 bytes long is turned down by UsableKey when it is needed.
    if (pKey && dwKeyLen) m_bufSessionKey.Assign(pKey, int(dwKeyLen));
    m_dwUin = dwUin;
    // Version 1234 is sent as the two bytes 12 and 34.
    m_cVerMajor = uint8_t(dwVersion / 100);
    m_cVerMinor = uint8_t(dwVersion % 100);
    m_dwClientType = GetClientIdentity().dwClientType;
    m_dwSessionValue = dwSessionValue;
    m_bSession = true;
    return true;
}

bool CZRCSCodec::EncodeBody(bool bEncrypt, tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec) {
    // Cleared first, so a failure below leaves no body of an earlier request behind for
    // EncodePacket to send.
    m_body.Free();
    if (!pRq || !pCodec) return false;
    // A key set in the request wins over the session key.
    const tag_st_buf& key = pRq->bufKey.IsEmpty() ? m_bufSessionKey : pRq->bufKey;

    CByteBuffer plain;
    if (!pCodec->Encode(pRq, plain)) return false;

    CByteBuffer sealed;
    if (bEncrypt) {
        if (!UsableKey(key)) return false;
        const uint32_t n = plain.GetLength();
        // The encrypted form is longer than the plain one, so extra room is reserved and the
        // buffer is then cut to the length the cipher reports.
        if (!sealed.Alloc(n + 18)) return false;
        uint32_t outLen = 0;
        TEAEncrypt(plain.GetData(), n, key.pData, sealed.GetData(), outLen);
        if (outLen == 0 || !sealed.Alloc(outLen)) return false;
    }
    const CByteBuffer& body = bEncrypt ? sealed : plain;

    // The prefix goes in front of the body as it is, outside the encryption. With neither prefix
    // nor body, m_body stays empty and the call still succeeds.
    const uint32_t prefix = pRq->bufPrefix.dwLen;
    const uint32_t total = prefix + body.GetLength();
    if (total == 0) return true;
    if (!m_body.Alloc(total)) return false;
    if (prefix) std::memcpy(m_body.GetData(), pRq->bufPrefix.pData, prefix);
    if (body.GetLength()) std::memcpy(m_body.GetData() + prefix, body.GetData(), body.GetLength());
    return true;
}

// Frames m_body as it stands; with an empty body the end byte directly follows the header.
bool CZRCSCodec::EncodePacket(uint16_t wCmd, uint16_t wSeq) {
    const uint32_t prefix = m_bLenPrefix ? 2 : 0;
    const uint32_t header = m_bSession ? kCSExtHeaderLen : kCSShortHeaderLen;
    const uint32_t bodyLen = m_body.GetLength();
    // The sum covers the whole packet: length prefix, header, body and the end byte. The length
    // prefix therefore counts its own two bytes.
    const uint32_t total = prefix + header + bodyLen + 1;
    // The length field is 16 bits; a longer packet cannot be framed.
    if (m_bLenPrefix && total > 0xFFFF) return false;
    if (!m_packet.Alloc(total)) return false;
    uint8_t* p = m_packet.GetData();
    if (prefix) Put16BE(p, uint16_t(total));
    uint8_t* h = p + prefix;
    h[0] = 0x02;
    h[1] = m_cVerMajor;
    h[2] = m_cVerMinor;
    Put16BE(h + 3, wCmd);
    Put16BE(h + 5, wSeq);
    Put32BE(h + 7, m_dwUin);
    // These fields follow the first 11 header bytes and bring the header to 26 bytes. They are
    // written only after SetSession.
    if (m_bSession) {
        h[11] = 0x03;
        h[12] = 0x00;
        h[13] = 0x00;
        Put32BE(h + 14, m_dwClientType);
        Put32BE(h + 18, m_dwSessionValue);
        Put32BE(h + 22, m_dwExtValue);
    }
    if (bodyLen) std::memcpy(h + header, m_body.GetData(), bodyLen);
    h[header + bodyLen] = 0x03;
    return true;
}

// Moves the packet out instead of copying it, so a second call returns false until EncodePacket
// has run again. The length is read before Detach gives the buffer away.
bool CZRCSCodec::GetPacket(CByteBuffer& out) {
    if (m_packet.IsEmpty()) return false;
    const uint32_t n = m_packet.GetLength();
    out.Attach(m_packet.Detach(), n);
    m_body.Free();
    return true;
}

bool CZRCSCodec::DecodePacket(const uint8_t* pData, uint32_t dwLen, uint16_t* pwCmd, uint16_t* pwSeq,
                              bool* pbErrorUin, uint16_t* pwFlags) {
    if (!pData || !pwCmd || !pwSeq || !pbErrorUin || !pwFlags) return false;
    *pbErrorUin = false;
    // The test for 0 comes first because dwLen - 1 would otherwise wrap and index far outside the
    // data.
    if (dwLen == 0 || pData[0] != 0x02 || pData[dwLen - 1] != 0x03) return false;
    // The length is checked before any field is read.
    if (dwLen < (m_bSession ? kCSServerLongMin : kCSServerShortMin)) return false;
    *pwCmd = Get16BE(pData + 3);
    *pwSeq = Get16BE(pData + 5);
    uint32_t offset, bodyLen;
    if (m_bSession) {
        const uint32_t uin = Get32BE(pData + 7);
        *pwFlags = Get16BE(pData + 11);
        // A different number is reported through *pbErrorUin, but decoding goes on and can still
        // return true, so the caller has to look at the flag. With m_dwUin at 0 nothing is
        // compared.
        if (m_dwUin != 0 && m_dwUin != uin) {
            IMLog(1, kModule, "m_dwUin[%u] != dwUin[%u]", m_dwUin, uin);
            *pbErrorUin = true;
        }
        // The body lies between the header and the final 0x03. A session packet of 20 bytes has a
        // body of 5, at offsets 14 to 18; the short form has 12, at offsets 7 to 18.
        offset = 14;
        bodyLen = dwLen - 15;
    } else {
        *pwFlags = 0;
        offset = 7;
        bodyLen = dwLen - 8;
    }
    if (bodyLen == 0) {
        m_recvBody.Free();
        return true;
    }
    return m_recvBody.Assign(pData + offset, bodyLen);
}

bool CZRCSCodec::NeedSeqCheck(uint16_t wCmd, bool* pbNeed) {
    // The two system message commands are exempt from the check for repeated sequence numbers. The
    // answer is in *pbNeed; the return value is true in either case.
    if (pbNeed) *pbNeed = wCmd != CS_CMD_SYSMSG && wCmd != CS_CMD_SYSMSG2;
    return true;
}

bool CZRCSCodec::DecodeBody(bool bDecrypt, bool bCompressed, uint16_t wCmd, IZRCmdCodec* pCodec, tag_pt_cs_rq* pRq,
                            tag_pt_cs_rs** ppRs) {
    if (!ppRs) return false;
    *ppRs = nullptr;
    CByteBuffer body;
    const uint32_t recvLen = m_recvBody.GetLength();
    // Takes the stored body away from the codec, so each received packet can be decoded once; a
    // second call would start from an empty body.
    if (recvLen) body.Attach(m_recvBody.Detach(), recvLen);
    m_recvBody.Free();

    if (bDecrypt) {
        // Keys are tried in this order: the request's key, its reply key, the session key. The
        // first that opens the body wins, and missing or wrongly sized keys are skipped. Without a
        // request only the session key is tried.
        const tag_st_buf* keys[3] = {nullptr, nullptr, &m_bufSessionKey};
        if (pRq) {
            keys[0] = &pRq->bufKey;
            keys[1] = &pRq->bufReplyKey;
        }
        CByteBuffer plain;
        bool opened = false;
        const uint32_t n = body.GetLength();
        if (n && plain.Alloc(n)) {
            for (const tag_st_buf* key : keys) {
                if (!key || !UsableKey(*key)) continue;
                // Reset for each key, because the cipher writes the resulting length into it.
                uint32_t len = n;
                if (TEADecrypt(body.GetData(), n, key->pData, plain.GetData(), len)) {
                    if (len == 0) {
                        plain.Free();
                    } else {
                        plain.Alloc(len);
                    }
                    opened = true;
                    break;
                }
            }
        }
        if (!opened) {
            IMLog(1, kModule, "DecryptBody Fail");
            return false;
        }
        body = plain;
    }

    // Inflating comes after decrypting, so the compressed data is what was encrypted.
    if (bCompressed) {
        CByteBuffer inflated;
        if (!CUnzipBuffer::Unzip(body.GetData(), body.GetLength(), inflated)) {
            IMLog(1, kModule, "unzip fail!!!");
            return false;
        }
        const uint32_t zipped = body.GetLength();
        const uint32_t plainLen = inflated.GetLength();
        // fetch_add returns the value before the addition, so the packet's own size is added again
        // to get the total that includes it.
        const uint32_t totalIn = g_totalInflated.fetch_add(plainLen) + plainLen;
        const uint32_t totalZip = g_totalCompressed.fetch_add(zipped) + zipped;
        IMLog(2, kModule, "####### CSCmd[0x%x] zip len[%u]->[%u], %%%u, total len[%u]->[%u], %%%u, save [%u]", wCmd,
              plainLen, zipped, Percent(plainLen, zipped), totalIn, totalZip, Percent(totalIn, totalZip),
              totalIn - totalZip);
        body = inflated;
    } else if (body.GetLength() > 900) {
        IMLog(2, kModule, "??????? CSCmd[0x%x] len[%u] > 900,why not zip??", wCmd, body.GetLength());
    }

    if (pCodec) {
        tag_pt_obj* out = nullptr;
        bool ok = pCodec->DecodeBuffer(body, &out, pRq);
        // The codec may return an object of another type. The cast then gives null, and the object
        // is released here since nobody else receives it.
        auto* rs = dynamic_cast<tag_pt_cs_rs*>(out);
        if (!ok || !rs) {
            if (out) out->UnlockRelease();
            IMLog(1, kModule, "SeverEcho数据解码失败! cmd:0x%x\r\n", wCmd);
            return false;
        }
        *ppRs = rs;
        return true;
    }

    // Without a codec the body is passed on undecoded, wrapped in a push object together with its
    // command.
    tag_pt_cs_svrpush* push = tag_pt_cs_svrpush::CreateInstance();
    if (!push) return false;
    push->wCmd = wCmd;
    if (body.GetLength() && !push->bufBody.Assign(body.GetData(), int(body.GetLength()))) {
        push->UnlockRelease();
        return false;
    }
    *ppRs = push;
    return true;
}

// ---- sequence numbers ----

CCsSeqManager::CCsSeqManager() { Reset(); }

// Wraps from 65535 to 0.
uint16_t CCsSeqManager::GetNextSeq() { return ++m_wSeq; }

// Returns true for a repeated packet and remembers a new one. Command and sequence form one key:
// sequence 0x0012 with command 0x0034 gives 0x00120034, so the same sequence under another command
// counts as new.
bool CCsSeqManager::CheckRecved(uint16_t wCmd, uint16_t wSeq) {
    const uint32_t key = uint32_t(wSeq) << 16 | wCmd;
    for (uint32_t v : m_ring) {
        if (v == key) return true;
    }
    // Overwrites the oldest entry once the ring is full, so a repeat is recognised only while
    // fewer than kRingSize newer packets have been recorded after it.
    m_ring[m_nPos] = key;
    m_nPos = (m_nPos + 1) % kRingSize;
    return false;
}

void CCsSeqManager::Reset() {
    // Starts at a random value from 0 to 65534; GetNextSeq adds one before returning, so the first
    // number handed out is one higher.
    m_wSeq = uint16_t(GetRandom() % 0xFFFF);
    std::memset(m_ring, 0, sizeof m_ring);
    m_nPos = 0;
}
