/*
 * Builds request bodies and parses reply bodies for the sign-in and session commands. On the way
 * out, each EncodeBody appends fields to the codec's writer, and the TLV helpers fill in a length
 * once the value is written. On the way in, a TLV reply yields a result byte and is then walked
 * TLV by TLV, each value going through a bounded cursor into the reply record and being marked as
 * seen. The other commands read fixed fields in wire order. The sign-in blocks are first encoded
 * as plain bytes, then enciphered into a buffer that the login request carries as a TLV value.
 */
#include "engine/signin/signin_codecs.h"

#include <cstdlib>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/md5.h"
#include "engine/base/tea.h"
#include "engine/core/identity.h"

namespace {

constexpr const char* kModule = "SignInCodec";

// Cursor over the value of one TLV (or any borrowed bytes).
class ValueReader {
public:
    // A null pointer forces the length to zero, so every sized read fails instead of touching it.
    // The cursor only borrows the bytes, which must outlive it and any pointer it hands out.
    ValueReader(const uint8_t* p, uint32_t n) : m_p(p), m_n(p ? n : 0) {}
    bool U8(uint8_t& v) {
        // m_pos never exceeds m_n, so this unsigned subtraction cannot wrap. Comparing what is
        // left, rather than m_pos plus a length, also keeps a huge length from overflowing the
        // check.
        if (m_n - m_pos < 1) return false;
        v = m_p[m_pos++];
        return true;
    }
    bool U16(uint16_t& v) {
        if (m_n - m_pos < 2) return false;
        // Big-endian: the bytes 01 2C give 0x012C, which is 300.
        v = uint16_t(m_p[m_pos] << 8 | m_p[m_pos + 1]);
        m_pos += 2;
        return true;
    }
    bool U32(uint32_t& v) {
        if (m_n - m_pos < 4) return false;
        // The casts come before the shifts because a byte would otherwise be promoted to int, and
        // a top byte of 0x80 or more would be shifted into the sign bit.
        v = uint32_t(m_p[m_pos]) << 24 | uint32_t(m_p[m_pos + 1]) << 16 | uint32_t(m_p[m_pos + 2]) << 8 |
            m_p[m_pos + 3];
        m_pos += 4;
        return true;
    }
    // Four bytes copied unchanged into the u32's memory.
    bool Stored32(uint32_t& v) {
        if (m_n - m_pos < 4) return false;
        std::memcpy(&v, m_p + m_pos, 4);
        m_pos += 4;
        return true;
    }
    // Hands out a pointer into the borrowed bytes without copying and moves past them. On failure
    // neither p nor the position changes.
    bool Ptr(const uint8_t*& p, uint32_t len) {
        if (m_n - m_pos < len) return false;
        p = m_p + m_pos;
        m_pos += len;
        return true;
    }
    bool Skip(uint32_t len) {
        const uint8_t* p;
        return Ptr(p, len);
    }
    bool Buf(tag_st_buf& out, uint32_t len) {
        const uint8_t* p = nullptr;
        if (!Ptr(p, len)) return false;
        // A zero length is a valid empty value: out is cleared, so nothing from an earlier value
        // remains, and Assign is not called.
        if (len == 0) {
            out.Clear();
            return true;
        }
        return out.Assign(p, int(len));
    }
    // u16 length and that many bytes.
    bool LenBuf(tag_st_buf& out) {
        uint16_t n;
        // The start is kept so that a failure also gives back the length field. With a length of 5
        // and only 3 bytes behind it, the position returns to before the two length bytes.
        uint32_t start = m_pos;
        if (!U16(n) || !Buf(out, n)) {
            m_pos = start;
            return false;
        }
        return true;
    }
    // Like LenBuf, but lends the bytes in place. After a failure n may already hold the length
    // that was read, so use it only when the result is true.
    bool LenPtr(const uint8_t*& p, uint16_t& n) {
        uint32_t start = m_pos;
        if (!U16(n) || !Ptr(p, n)) {
            m_pos = start;
            return false;
        }
        return true;
    }
    uint32_t Left() const { return m_n - m_pos; }

private:
    const uint8_t* m_p;
    uint32_t m_n;
    uint32_t m_pos = 0;
};

// Takes a whole TLV value of whatever length. An empty value counts as success, so a TLV that is
// present but empty is still marked as seen.
bool RawBuf(const uint8_t* p, uint32_t n, tag_st_buf& out) {
    if (n == 0) {
        out.Clear();
        return true;
    }
    return out.Assign(p, int(n));
}

// ---- writing ----

bool Put16(CCommPack& w, uint16_t v) { return w.AddWord(v, true); }
bool Put32(CCommPack& w, uint32_t v) { return w.AddDWord(v, true); }
// Writes the value's memory bytes as they lie, the counterpart of ValueReader::Stored32. An
// address in network order thus survives the round trip on a host of either byte order.
bool PutStored32(CCommPack& w, uint32_t v) { return w.AddBuf(&v, 4); }
bool PutBytes(CCommPack& w, const tag_st_buf& b) { return b.dwLen == 0 || w.AddBuf(b.pData, b.dwLen); }
bool PutLenBytes(CCommPack& w, const void* p, uint32_t n) {
    // Checked before the cast below, which would otherwise turn 65536 into a length of 0.
    if (n > 0xFFFF) return false;
    return Put16(w, uint16_t(n)) && (n == 0 || w.AddBuf(p, n));
}
bool PutLenBuf(CCommPack& w, const tag_st_buf& b) { return PutLenBytes(w, b.pData, b.dwLen); }

// Type, a placeholder length, the value written by fn, then the length patched.
template <class F>
bool PutTlv(CCommPack& w, uint16_t type, F fn) {
    // fn must append its value to this same writer, since the length is measured from the writer's
    // growth. A failure leaves the partial TLV in the writer, so the caller has to give up the
    // whole pack.
    if (!Put16(w, type)) return false;
    uint32_t at = w.GetWrittenLen();
    if (!Put16(w, 0) || !fn()) return false;
    // The offset at points to the length field, whose own two bytes do not count. For a TLV at
    // offset 0 with a 4-byte value, at is 2 and the written length is 8, so len is 8 - 2 - 2 = 4.
    uint32_t len = w.GetWrittenLen() - at - 2;
    if (len > 0xFFFF) {
        IMLog(1, kModule, "TLV[%u] value of %u bytes does not fit", unsigned(type), unsigned(len));
        return false;
    }
    return w.SetWordAt(uint16_t(len), at, true);
}

bool PutRawTlv(CCommPack& w, uint16_t type, const tag_st_buf& b) {
    return PutTlv(w, type, [&] { return PutBytes(w, b); });
}

// The value takes 22 bytes when bufExtra is empty: 2 + 4 * 4 + 2 + 2. The last two are the zero
// length of bufExtra, which is written even then.
bool PutTlv24(CCommPack& w, const tag_sl_tlv24& v) {
    return PutTlv(w, 24, [&] {
        return Put16(w, v.wVer) && Put32(w, v.dwLoginConst) && Put32(w, v.dwAppId) && Put32(w, v.dwVersion) &&
               Put32(w, v.dwUin) && Put16(w, v.wReserved) && PutLenBuf(w, v.bufExtra);
    });
}

bool PutTlv25(CCommPack& w, const tag_sl_tlv25& v) {
    return PutTlv(w, 25, [&] {
        return Put16(w, v.wVer) && Put32(w, v.dwLoginConst) && Put32(w, v.dwAppId) && Put32(w, v.dwVersion) &&
               PutLenBuf(w, v.bufExtra);
    });
}

// Enciphers the plain bytes into a fresh block and gives that block to out. The key must point to
// 16 bytes; a null key is refused before anything is allocated.
bool Seal(const CByteBuffer& plain, const uint8_t key[16], tag_st_buf& out) {
    if (!key) return false;
    // The enciphered form is longer than the plain one because of the padding, so the block is
    // sized by TEAPaddedLen. The length stored in out is the one TEAEncrypt reports.
    uint32_t n = TEAPaddedLen(plain.GetLength());
    auto* block = static_cast<uint8_t*>(std::malloc(n));
    if (!block) return false;
    uint32_t len = 0;
    TEAEncrypt(plain.GetData(), plain.GetLength(), key, block, len);
    // Clear comes before the two assignments because they overwrite the pointer directly, and a
    // block out already held would be lost. The new block is handed over, not copied, so it is not
    // freed here.
    out.Clear();
    out.pData = block;
    out.dwLen = len;
    return len > 0;
}

// Walks the TLVs left in the reader. fn(type, value, length) parses the known
// types and returns false for a malformed one; the walk ends quietly when a
// type, length or value runs past the end.
template <class F>
bool WalkTlvs(CCommPack& r, F fn) {
    // TLVs are handled in the order they arrive, and a type that occurs twice reaches fn twice.
    // For the decoders below the later value then replaces the earlier one.
    for (;;) {
        uint16_t type, len;
        const uint8_t* p = nullptr;
        if (!r.GetWord(type, true)) break;
        if (!r.GetWord(len, true)) break;
        // A zero length skips the pointer read and leaves p null; fn then sees an empty value,
        // which ValueReader and RawBuf both accept.
        if (len > 0 && !r.GetBufPtr(p, len)) {
            IMLog(2, kModule, "TLV[%u] len[%u] runs past the body, %u bytes left", unsigned(type), unsigned(len),
                  unsigned(r.GetBufferByteLeft()));
            break;
        }
        // Values stored from earlier TLVs stay in the reply when the walk fails here, so a reply
        // is only meaningful if its decoding returned true.
        if (!fn(type, p, uint32_t(len))) {
            IMLog(1, kModule, "TLV[%u] len[%u] is malformed", unsigned(type), unsigned(len));
            return false;
        }
    }
    return true;
}

// TLV 10: u16; u16 code; u16 n; text.
template <class Rs>
bool ReadTlv10(CCmdCodecCommon& codec, ValueReader& v, Rs& rs) {
    // The leading u16 is read only to get past it; its value is not checked.
    uint16_t ver, code, n;
    const uint8_t* text = nullptr;
    if (!v.U16(ver) || !v.U16(code) || !v.LenPtr(text, n)) return false;
    rs.wErrCode = code;
    return codec.Text8ToU16(text, n, rs.strErrText);
}

// TLV 12: u16; u16 connect type; u32; 4 bytes address as stored; u16 port.
template <class Rs>
bool ReadTlv12(ValueReader& v, Rs& rs) {
    // Everything is read into locals first, so the record changes only if all 14 bytes (2 + 2 + 4
    // + 4 + 2) are there.
    uint16_t ver, type, port;
    uint32_t value, ip;
    if (!v.U16(ver) || !v.U16(type) || !v.U32(value) || !v.Stored32(ip) || !v.U16(port)) return false;
    rs.wConnectType = type;
    rs.dwRedirectValue = value;
    rs.dwRedirectIP = ip;
    rs.wRedirectPort = port;
    return true;
}

}  // namespace

// ---- values and records ----

tag_sl_tlv24::tag_sl_tlv24() {
    // The identity is read when the record is constructed, so it has to be set up before then. A
    // later change does not reach records that already exist.
    const tag_client_identity& id = GetClientIdentity();
    dwLoginConst = id.dwLoginConst;
    dwAppId = id.dwAppId;
    dwVersion = id.wVersion;
}

tag_sl_tlv25::tag_sl_tlv25() {
    const tag_client_identity& id = GetClientIdentity();
    dwLoginConst = id.dwLoginConst;
    dwAppId = id.dwAppId;
    dwVersion = id.wVersion;
}

tag_sl_a1_block::tag_sl_a1_block() {
    const tag_client_identity& id = GetClientIdentity();
    dwLoginConst = id.dwLoginConst;
    dwAppId = id.dwAppId;
    dwVersion = id.wVersion;
}

st_ping* st_ping::CreateInstance() {
    auto* p = new st_ping;
    p->wCmd = CMD_CS_PINGSERVER;
    return p;
}

stateLessPingRs* stateLessPingRs::CreateInstance() { return new stateLessPingRs; }

// The record starts out as the password login 0x803. It also serves the ticket login, for which
// the creator has to replace wCmd with CMD_CS_AUTOLOGIN.
stateLessLoginRq* stateLessLoginRq::CreateInstance() {
    auto* p = new stateLessLoginRq;
    p->wCmd = CMD_CS_LOGIN;
    return p;
}

stateLessLoginRs* stateLessLoginRs::CreateInstance() { return new stateLessLoginRs; }

tag_pt_hello_rq* tag_pt_hello_rq::CreateInstance() {
    auto* p = new tag_pt_hello_rq;
    p->wCmd = CMD_CS_HELLO;
    return p;
}

tag_pt_hello_rs* tag_pt_hello_rs::CreateInstance() { return new tag_pt_hello_rs; }

tag_pt_changestatus_rq* tag_pt_changestatus_rq::CreateInstance() {
    auto* p = new tag_pt_changestatus_rq;
    p->wCmd = CMD_CS_CHANGESTATUS;
    return p;
}

tag_pt_changestatus_rs* tag_pt_changestatus_rs::CreateInstance() { return new tag_pt_changestatus_rs; }

tag_pt_getuinlist_rs* tag_pt_getuinlist_rs::CreateInstance() { return new tag_pt_getuinlist_rs; }

tag_pt_getuinlist_rq* tag_pt_getuinlist_rq::CreateInstance() {
    auto* p = new tag_pt_getuinlist_rq;
    p->wCmd = CMD_CS_GETUINLIST;
    return p;
}

// Each page was taken with AddRefRdLock in AppendPage, and this is the matching release. Code that
// removes a page from m_pages earlier must make the same call.
tag_pt_getuinlist_rq::~tag_pt_getuinlist_rq() {
    for (tag_pt_getuinlist_rs* page : m_pages) page->UnlockRelease();
}

void tag_pt_getuinlist_rq::AppendPage(tag_pt_getuinlist_rs* pPage) {
    // Null is dropped here so that the destructor and users of GetPages can follow each pointer
    // without a test.
    if (!pPage) return;
    pPage->AddRefRdLock();
    m_pages.push_back(pPage);
}

tag_pt_serverkickout_rs* tag_pt_serverkickout_rs::CreateInstance() { return new tag_pt_serverkickout_rs; }

tag_pt_msgcrptyo_rq* tag_pt_msgcrptyo_rq::CreateInstance() {
    auto* p = new tag_pt_msgcrptyo_rq;
    p->wCmd = CMD_CS_SERVERSEALCRYPT;
    return p;
}

tag_pt_msgcrptyo_rs* tag_pt_msgcrptyo_rs::CreateInstance() { return new tag_pt_msgcrptyo_rs; }

// ---- sign-in blocks ----

void MakeSaltedKey(const uint8_t pwdHash[16], uint64_t uin, uint8_t out[16]) {
    uint8_t in[24];
    std::memcpy(in, pwdHash, 16);
    // The uin fills the last 8 of the 24 bytes, highest byte first: 10001 is 0x2711 and becomes 00
    // 00 00 00 00 00 27 11. The digest changes if the width or byte order does.
    for (int i = 0; i < 8; ++i) in[16 + i] = uint8_t(uin >> (56 - 8 * i));
    MD5Digest(out, in, sizeof in);
}

const uint8_t* GetClientBlock21() {
    // The program's own block: its name and identity, zero-padded.
    static const uint8_t* block = [] {
        static uint8_t b[kSLClientBlockLen] = {};
        const char name[] = "Camvale desktop";
        // Leaves out the terminator and copies 15 bytes, so byte 15 stays zero. A name longer than
        // 16 characters would run into the numbers that start at byte 16.
        std::memcpy(b, name, sizeof name - 1);
        const tag_client_identity& id = GetClientIdentity();
        // Four big-endian numbers fill bytes 16 to 31, number i starting at 16 + 4 * i, so the
        // application id (i = 2) starts at byte 24. Bytes 32 to 47 stay zero.
        uint32_t values[] = {id.dwClientType, id.dwPubno, id.dwAppId, id.wVersion};
        for (size_t i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k) b[16 + 4 * i + k] = uint8_t(values[i] >> (24 - 8 * k));
        return b;
    }();
    return block;
}

bool EncodeA1Block(const tag_sl_a1_block& a1, CByteBuffer& plain) {
    CCommPack w;
    bool ok = Put16(w, a1.wVer) && Put32(w, a1.dwRandom) && Put32(w, a1.dwLoginConst) && Put32(w, a1.dwAppId) &&
              Put32(w, a1.dwVersion) && Put32(w, a1.dwUin) && Put32(w, a1.dwServerTime) &&
              Put32(w, a1.dwClientIP) && w.AddByte(a1.cOne) && w.AddBuf(a1.pwdHash, 16) &&
              w.AddBuf(a1.innerKey, 16) && Put16(w, a1.wTail);
    return ok && w.GetBufferOut(plain);
}

bool SealA1Block(const tag_sl_a1_block& a1, const uint8_t key[16], tag_st_buf& out) {
    CByteBuffer plain;
    return EncodeA1Block(a1, plain) && Seal(plain, key, out);
}

bool EncodeInnerPack(const tag_sl_inner_pack& pack, CByteBuffer& plain) {
    CCommPack w;
    bool ok = true;
    if (pack.bWithTGT) ok = PutRawTlv(w, 7, pack.bufTGT);
    if (ok && pack.bUinKnown) {
        // TLV 31 below copies exactly kSLComputerIdLen bytes, so a shorter id would be read past
        // its end. Only an empty id is let through, to be replaced by zeros; when the uin is
        // unknown the id is neither checked nor written.
        if (!pack.bufComputerId.IsEmpty() && pack.bufComputerId.dwLen != kSLComputerIdLen) {
            IMLog(1, kModule, "computer id of %u bytes", unsigned(pack.bufComputerId.dwLen));
            return false;
        }
        ok = PutTlv(w, 31, [&] {
            static const uint8_t zeros[kSLComputerIdLen] = {};
            const uint8_t* id = pack.bufComputerId.IsEmpty() ? zeros : pack.bufComputerId.pData;
            return Put16(w, 1) && w.AddBuf(id, kSLComputerIdLen);
        });
    }
    // These 14 bytes have the layout the hello reply reads from its TLV 23. The address is written
    // as stored, and the final u16 is zero.
    ok = ok && PutTlv(w, 23, [&] {
        return Put16(w, 1) && Put32(w, pack.dwServerTime) && PutStored32(w, pack.dwClientIP) &&
               Put16(w, pack.wClientPort) && Put16(w, 0);
    });
    ok = ok && PutTlv(w, 21, [&] { return w.AddBuf(GetClientBlock21(), kSLClientBlockLen); });
    ok = ok && PutTlv(w, 28, [&] { return Put16(w, 1) && Put32(w, pack.dwTlv28Value) && Put16(w, 0); });
    return ok && w.GetBufferOut(plain);
}

bool SealInnerPack(const tag_sl_inner_pack& pack, const uint8_t key[16], tag_st_buf& out) {
    CByteBuffer plain;
    return EncodeInnerPack(pack, plain) && Seal(plain, key, out);
}

// Produces the value alone, without type or length. An answer of 4 bytes and data of 10 give 2 + 2
// + 4 + 2 + 10 = 20 bytes.
bool EncodeTlv2Value(const tag_st_buf& answer, const tag_st_buf& data, CByteBuffer& out) {
    CCommPack w;
    return Put16(w, 1) && PutLenBuf(w, answer) && PutLenBuf(w, data) && w.GetBufferOut(out);
}

bool DecodeTlv2Value(const uint8_t* p, uint32_t n, tag_st_buf& answer, tag_st_buf& data) {
    ValueReader v(p, n);
    uint16_t ver;
    // Parsing goes into temporaries, so answer and data are replaced together or not at all. Bytes
    // after the second blob are ignored.
    tag_st_buf a, d;
    if (!v.U16(ver) || !v.LenBuf(a) || !v.LenBuf(d)) return false;
    MoveStBuf(answer, a);
    MoveStBuf(data, d);
    return true;
}

// ---- ping ----

bool CSLPingCodec::EncodeBody() { return PutTlv24(*m_pWriter, m_pRq->tlv24); }

bool CSLPingCodec::DecodeBody(st_ping*) {
    stateLessPingRs& rs = *m_pRs;
    // The result byte stands before the TLVs and must be there; a reply with nothing after it is
    // still valid. Its value is not judged here, so true means only that the body could be read.
    if (!m_pReader->GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    bool ok = WalkTlvs(*m_pReader, [&](uint16_t type, const uint8_t* p, uint32_t n) {
        ValueReader v(p, n);
        bool good = true;
        switch (type) {
            case 1: good = RawBuf(p, n, rs.bufToken); break;
            case 23: {
                uint16_t ver;
                // The fields are read left to right straight into the record, and the chain stops
                // at the first one that does not fit. The final part is a length with its bytes,
                // so a trailing zero u16 reads as an empty blob.
                good = v.U16(ver) && v.U32(rs.dwServerTime) && v.Stored32(rs.dwClientIP) && v.U16(rs.wClientPort) &&
                       v.LenBuf(rs.bufTlv23Extra);
                break;
            }
            case 10: good = ReadTlv10(*this, v, rs); break;
            case 12: good = ReadTlv12(v, rs); break;
            // Unknown types return before MarkTlv, so HasTlv reports only types this codec parses.
            default: return true;
        }
        // Marked only after the value parsed, which lets a caller tell a TLV that was absent from
        // one that carried zeros.
        if (good) rs.MarkTlv(type);
        return good;
    });
    if (!ok) BrokenCodec();
    return ok;
}

// ---- login ----

bool CSLLoginCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const stateLessLoginRq& rq = *m_pRq;
    // These nine TLVs are written in every login, even with nothing in them: an unset bufTlv6
    // still yields 4 bytes, type 6 and length 0. A password login thus carries empty TLVs 11 and
    // 27 if those buffers are left unset.
    bool ok = PutRawTlv(w, 6, rq.bufTlv6) && PutRawTlv(w, 26, rq.bufTlv26) && PutRawTlv(w, 11, rq.bufTlv11) &&
              PutTlv24(w, rq.tlv24) && PutRawTlv(w, 1, rq.bufTlv1) && PutTlv25(w, rq.tlv25) &&
              PutRawTlv(w, 27, rq.bufTlv27) &&
              PutTlv(w, 16, [&] { return Put16(w, rq.wTlv16Ver) && Put16(w, rq.wStatus); }) &&
              PutTlv(w, 31, [&] { return Put16(w, rq.wTlv31Ver) && PutBytes(w, rq.bufTlv31); });
    // One blob without the other drops the whole TLV 2 silently, and the encoding still succeeds.
    if (ok && !rq.bufTlv2Answer.IsEmpty() && !rq.bufTlv2Data.IsEmpty())
        ok = PutTlv(w, 2, [&] {
            return Put16(w, rq.wTlv2Ver) && PutLenBuf(w, rq.bufTlv2Answer) && PutLenBuf(w, rq.bufTlv2Data);
        });
    if (ok && !rq.strTlv4Account.IsEmpty())
        ok = PutTlv(w, 4, [&] {
            return Put16(w, rq.wTlv4Ver) && PutLenBytes(w, rq.strTlv4Account.pStr, rq.strTlv4Account.dwLen);
        });
    if (ok && !rq.bufTlv51.IsEmpty()) ok = PutRawTlv(w, 51, rq.bufTlv51);
    return ok;
}

bool CSLLoginCodec::DecodeBody(stateLessLoginRq*) {
    stateLessLoginRs& rs = *m_pRs;
    if (!m_pReader->GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    bool ok = WalkTlvs(*m_pReader, [&](uint16_t type, const uint8_t* p, uint32_t n) {
        ValueReader v(p, n);
        // Shared by the cases whose value starts with a u16; it is read to reach the fields behind
        // it and not compared with anything.
        uint16_t ver = 0;
        bool good = true;
        switch (type) {
            // Needs at least 18 bytes, the u16 and the 16-byte key; anything longer is accepted
            // and the rest ignored.
            case 9: good = v.U16(ver) && v.Buf(rs.bufSessionKey, kSLKeyLen); break;
            case 7: good = RawBuf(p, n, rs.bufTGT); break;
            case 11: good = RawBuf(p, n, rs.bufST); break;
            case 20: good = v.U16(ver) && v.U16(rs.wHelloInterval); break;
            // This key has no leading u16 and its length must match exactly: 15 or 17 bytes make
            // the whole reply fail.
            case 22: good = n == kSLKeyLen && RawBuf(p, n, rs.bufTicketKey); break;
            case 29: good = v.U16(ver) && v.U32(rs.dwTlv29Value) && v.LenBuf(rs.bufTlv29); break;
            case 12: good = ReadTlv12(v, rs); break;
            case 10: good = ReadTlv10(*this, v, rs); break;
            // The braces are needed because text and len are initialized, and C++ does not let the
            // later case labels jump over that into their scope.
            case 17: {
                const uint8_t* text = nullptr;
                uint16_t len = 0;
                good = v.U16(ver) && v.LenPtr(text, len) && Text8ToU16(text, len, rs.strValidateText);
                break;
            }
            case 18: good = v.U16(ver) && v.LenBuf(rs.bufTlv18); break;
            case 13: good = v.U16(ver) && v.U32(rs.dwInstanceId); break;
            case 5: good = v.U16(ver) && v.U32(rs.dwUin); break;
            case 31: good = v.U16(ver) && v.Buf(rs.bufComputerId, kSLComputerIdLen); break;
            case 32: good = RawBuf(p, n, rs.bufTlv32); break;
            case 37: good = RawBuf(p, n, rs.bufLoginInfo); break;
            default: return true;
        }
        if (good) rs.MarkTlv(type);
        return good;
    });
    if (!ok) BrokenCodec();
    return ok;
}

// ---- hello ----

bool CHelloCodec::EncodeBody() { return PutTlv25(*m_pWriter, m_pRq->tlv25); }

bool CHelloCodec::DecodeBody(tag_pt_hello_rq*) {
    tag_pt_hello_rs& rs = *m_pRs;
    if (!m_pReader->GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    bool ok = WalkTlvs(*m_pReader, [&](uint16_t type, const uint8_t* p, uint32_t n) {
        ValueReader v(p, n);
        // The u16 at the end of TLV 23 goes into extra and is dropped, but it has to be present: a
        // 12-byte value fails, a 14-byte one passes.
        uint16_t ver = 0, extra = 0;
        bool good = true;
        switch (type) {
            case 20: good = v.U16(ver) && v.U16(rs.wHelloInterval); break;
            case 23:
                good = v.U16(ver) && v.U32(rs.dwServerTime) && v.Stored32(rs.dwClientIP) && v.U16(rs.wClientPort) &&
                       v.U16(extra);
                break;
            default: return true;
        }
        if (good) rs.MarkTlv(type);
        return good;
    });
    if (!ok) BrokenCodec();
    return ok;
}

// ---- change status ----

bool CChangeStatusCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const tag_pt_changestatus_rq& rq = *m_pRq;
    // The text is converted first because the length on the wire is that of the converted bytes,
    // not of the UTF-16 text. With no text the body is 11 bytes, ending in a zero length.
    tag_st_str text;
    if (!rq.strStatusText.IsEmpty()) text = rq.strStatusText;
    return w.AddByte(rq.cStatus) && Put16(w, rq.wReserved1) && Put16(w, rq.wReserved2) && Put32(w, rq.dwFlags) &&
           PutLenBytes(w, text.pStr, text.dwLen);
}

bool CChangeStatusCodec::DecodeBody(tag_pt_changestatus_rq*) {
    // True means that a result byte arrived, not that the change was accepted; the caller still
    // has to compare it with kChangeStatusAccepted.
    if (!m_pReader->GetByte(m_pRs->cResult)) {
        BrokenCodec();
        return false;
    }
    return true;
}

// ---- uin list ----

bool CGetUinListCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const tag_pt_getuinlist_rq& rq = *m_pRq;
    return w.AddByte(rq.cType) && Put32(w, rq.dwListSeq) && Put32(w, rq.dwListTime) && Put16(w, rq.wPageNum);
}

bool CGetUinListCodec::DecodeBody(tag_pt_getuinlist_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_getuinlist_rs& rs = *m_pRs;
    if (!r.GetByte(rs.cReserved) || !r.GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    // A nonzero result carries no page, so decoding ends successfully with the counters and
    // vecUins as they were. Check cResult before using them.
    if (rs.cResult != 0) return true;
    uint16_t n = 0;
    if (!r.GetDWord(rs.dwTotalCount, true) || !r.GetDWord(rs.dwListSeq, true) || !r.GetDWord(rs.dwListTime, true) ||
        !r.GetWord(rs.wTotalPages, true) || !r.GetWord(rs.wPageNum, true) || !r.GetWord(n, true)) {
        BrokenCodec();
        return false;
    }
    // Each entry is checked as it is read, so a count larger than the body costs nothing.
    for (uint16_t i = 0; i < n; ++i) {
        tag_pt_uin_info e;
        // An entry takes 6 bytes. A count of 1000 with 12 bytes left stores two entries and fails
        // on the third; those two remain in vecUins although the decoding returns false.
        if (!r.GetDWord(e.dwUin, true) || !r.GetByte(e.cKind) || !r.GetByte(e.cFlag)) {
            BrokenCodec();
            return false;
        }
        rs.vecUins.push_back(new tag_pt_uin_info(e));
    }
    return true;
}

// ---- kick-out ----

bool CServerKickoutCodec::DecodeBody(tag_pt_cs_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_serverkickout_rs& rs = *m_pRs;
    if (!r.GetByte(rs.cKind)) {
        BrokenCodec();
        return false;
    }
    const uint8_t* text = nullptr;
    uint32_t n = 0;
    bool ok = true;
    // The kind decides where the text is: kinds 0 and 1 have a one-byte length, kind 2 has 8
    // skipped bytes and then a two-byte length. For other kinds no text is read, and the two
    // values are expected right after the kind byte.
    if (rs.cKind == 0 || rs.cKind == 1) {
        ok = r.GetLenBufPtr(text, n, CCommPack::kLen8, true);
    } else if (rs.cKind == 2) {
        ok = r.Skip(8) && r.GetLenBufPtr(text, n, CCommPack::kLen16, true);
    }
    if (ok && n > 0) ok = Text8ToU16(text, n, rs.strText);
    // GetBuf copies the bytes unchanged, so both values keep their wire order in memory and are
    // not converted numbers.
    if (ok) ok = r.GetBuf(&rs.dwValue1, 4) && r.GetBuf(&rs.dwValue2, 4);
    if (!ok) BrokenCodec();
    return ok;
}

// ---- logout (unused form) ----

bool CLogoutCodec::EncodeBody() {
    static const uint8_t zeros[16] = {};
    return m_pWriter->AddBuf(zeros, sizeof zeros);
}

// ---- message-database key ----

bool MsgSealCryptoCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    const tag_pt_msgcrptyo_rq& rq = *m_pRq;
    if (rq.bufKey.dwLen > 0xFF) {
        // The length byte could not describe it: nothing half-right goes out.
        IMLog(1, kModule, "key of %u bytes does not fit its length byte", unsigned(rq.bufKey.dwLen));
        return false;
    }
    // The check above makes this cast lossless. The body is 4 bytes plus the key, so a 32-byte key
    // gives 36.
    return w.AddByte(rq.cType) && w.AddByte(rq.cFlag) && w.AddByte(rq.cKeyVer) && w.AddByte(uint8_t(rq.bufKey.dwLen)) &&
           PutBytes(w, rq.bufKey);
}

bool MsgSealCryptoCodec::DecodeBody(tag_pt_msgcrptyo_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_msgcrptyo_rs& rs = *m_pRs;
    if (!r.GetByte(rs.cType) || !r.GetByte(rs.cResult)) {
        BrokenCodec();
        return false;
    }
    if (rs.cResult != 0) return true;
    uint8_t n = 0;
    const uint8_t* p = nullptr;
    // The order matters: n has to be read before it is tested, and p is fetched only for a nonzero
    // n. With n = 0, p stays null and RawBuf just clears bufKey.
    if (!r.GetByte(rs.cReserved) || !r.GetByte(rs.cKeyVer) || !r.GetByte(n) || (n > 0 && !r.GetBufPtr(p, n))) {
        BrokenCodec();
        return false;
    }
    if (!RawBuf(p, n, rs.bufKey)) {
        BrokenCodec();
        return false;
    }
    return true;
}
