/*
 * Builds and parses the commands that move one file between two peers, in a current form with a
 * file index and an old form without one. NewFileCodec picks the form from the peer's transfer
 * version, and callers then work through the virtual methods of CFileCodec. Encoding goes through
 * CCmdWriter for commands built in a buffer and through CFixedWriter plus PutHead for short
 * headers placed in the caller's memory. Decoding goes through CCmdReader, and results reach the
 * caller's variables only after the whole command has been read. The codecs keep no state between
 * calls; the file index counter is the one shared value.
 */
#include "engine/transfer/filecodec.h"

#include <atomic>
#include <cstring>

#include "engine/base/commpack.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"

namespace {

constexpr const char* kModule = "FileCodec";
// The old announcement has a fixed name field of this many bytes, filled up with zeros.
constexpr uint32_t kOldNameBytes = 256;
// Decoded old names must stay below this many UTF-16 units, so 127 is the longest one taken.
constexpr uint32_t kOldMaxNameUnits = 128;

// A reader over the whole command, past its command byte: big-endian
// integers and bytes taken in place, each read checked against the bytes
// given; the first short read fails it and every read after it.
class CCmdReader {
public:
    // A null pointer or a zero length puts the reader in the failed state at once, so the decoders
    // need no check of their own. The value of the command byte is skipped, not compared.
    CCmdReader(const uint8_t* data, uint32_t len) : m_p(data), m_left(len) {
        m_ok = data && len >= 1;
        if (m_ok) {
            ++m_p;
            --m_left;
        }
    }
    bool U8(uint8_t& v) {
        if (!Take(1)) return false;
        // Take has already moved m_p past the byte, so the value lies just behind it.
        v = m_p[-1];
        return true;
    }
    bool U32(uint32_t& v) {
        if (!Take(4)) return false;
        const uint8_t* q = m_p - 4;
        // The bytes 00 00 03 E8 give 1000. The casts keep the shifts unsigned, which matters for a
        // first byte of 128 or more.
        v = uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
        return true;
    }
    // A null destination fails the reader for good, even when n is 0.
    bool Bytes(void* dest, uint32_t n) {
        if (!dest || !Take(n)) return m_ok = false;
        if (n) std::memcpy(dest, m_p - n, n);
        return true;
    }
    // Reports 0 after a failure, so a test for optional trailing fields also covers a broken
    // command.
    uint32_t Left() const { return m_ok ? m_left : 0; }
    // The rest of the bytes, in place (null when none is left).
    bool Rest(const uint8_t*& p, uint32_t& n) {
        // Having nothing left is a success with a null pointer and length 0; only an earlier
        // failed read makes this return false.
        if (!m_ok) return false;
        n = m_left;
        p = n ? m_p : nullptr;
        m_p += n;
        m_left = 0;
        return true;
    }
    bool Ok() const { return m_ok; }

private:
    bool Take(uint32_t n) {
        // Comparing before subtracting keeps the unsigned m_left from wrapping when a command is
        // too short.
        if (!m_ok || n > m_left) return m_ok = false;
        m_p += n;
        m_left -= n;
        return true;
    }

    const uint8_t* m_p;
    uint32_t m_left;
    bool m_ok;
};

// The fixed commands of the block stream, written straight into the
// caller's bytes: the command byte, then big-endian integers.
class CFixedWriter {
public:
    // There is no bounds check: the array must be as long as the chained calls write, such as 1 +
    // 4 + 4 = 9 bytes for one U8 and two U32.
    explicit CFixedWriter(uint8_t* dest) : m_p(dest) {}
    CFixedWriter& U8(uint8_t v) {
        *m_p++ = v;
        return *this;
    }
    CFixedWriter& U32(uint32_t v) {
        m_p[0] = uint8_t(v >> 24);
        m_p[1] = uint8_t(v >> 16);
        m_p[2] = uint8_t(v >> 8);
        m_p[3] = uint8_t(v);
        m_p += 4;
        return *this;
    }

private:
    uint8_t* m_p;
};

// A writer that starts with the command byte (the commands of variable length).
class CCmdWriter {
public:
    // The result of each append is kept in m_ok. After a failure the later calls append nothing,
    // so a chain needs just one check, at Out.
    explicit CCmdWriter(uint8_t cmd) { m_ok = m_pack.AddByte(cmd); }
    CCmdWriter& U8(uint8_t v) {
        m_ok = m_ok && m_pack.AddByte(v);
        return *this;
    }
    CCmdWriter& U32(uint32_t v) {
        m_ok = m_ok && m_pack.AddDWord(v, true);
        return *this;
    }
    CCmdWriter& Bytes(const void* p, uint32_t n) {
        m_ok = m_ok && m_pack.AddBuf(p, n);
        return *this;
    }
    CCmdWriter& Zeros(uint32_t n) {
        static const uint8_t zeros[1024] = {};
        // Padding is appended in pieces of up to 1024 bytes: 2500 zeros go as 1024, 1024 and 452.
        // A failed append ends the loop.
        while (m_ok && n) {
            const uint32_t k = n < sizeof zeros ? n : uint32_t(sizeof zeros);
            m_ok = m_pack.AddBuf(zeros, k);
            n -= k;
        }
        return *this;
    }
    bool Out(CByteBuffer& out) { return m_ok && m_pack.GetBufferOut(out); }

private:
    CCommPack m_pack;
    bool m_ok;
};

bool Is(const uint8_t* data, uint32_t len, uint8_t cmd) { return data && len >= 1 && data[0] == cmd; }

// Writes each unit low byte first whatever the host's byte order, unlike the big-endian integers
// around it: unit 0x4E2D becomes 2D 4E. The whole array goes out, 512 bytes, so the zero fill
// behind a short name is sent too.
void PutNameLE(const ShakeCmdInfo& info, uint8_t out[2 * kShakeNameUnits]) {
    for (uint32_t i = 0; i < kShakeNameUnits; ++i) {
        out[2 * i] = uint8_t(info.szFileName[i]);
        out[2 * i + 1] = uint8_t(info.szFileName[i] >> 8);
    }
}

}  // namespace

void ShakeCmdInfo::SetName(const tag_st_stru16& name) {
    // Clearing first leaves a terminator behind the copied units and removes the rest of a longer
    // earlier name.
    std::memset(szFileName, 0, sizeof szFileName);
    const uint32_t n = name.dwLen < kShakeNameUnits - 1 ? name.dwLen : kShakeNameUnits - 1;
    if (n) std::memcpy(szFileName, name.pStr, n * sizeof(char16_t));
}

// Bounded by the array, so a name without a terminator counts as 256 units instead of running on.
uint32_t ShakeCmdInfo::NameLen() const {
    uint32_t n = 0;
    while (n < kShakeNameUnits && szFileName[n]) ++n;
    return n;
}

uint32_t NextFileIndex() {
    static std::atomic<uint32_t> counter{0};
    uint32_t cur = counter.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        // A failed exchange reloads cur, so next has to be worked out again on each turn. Relaxed
        // order is enough because the counter guards no other data.
        next = cur == 0xFFFFFFFFu ? 1 : cur + 1;
    } while (!counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
}

CFileCodec* NewFileCodec(uint16_t wTransferVersion) {
    // Version 199 gets the old codec and 200 the current one.
    if (wTransferVersion < kFileCodecCurrentVersion) return new CFileOldVerCodec;
    return new CFileCodec;
}

// Supports asking in two steps: a call with a null dest stores the length and returns false, and a
// second call with that length copies. A length that does not match is answered the same way, so
// false can mean just that headLen was corrected.
bool CFileCodec::PutHead(const uint8_t* head, uint32_t n, uint8_t* dest, uint32_t& headLen) {
    if (dest && headLen == n) {
        std::memcpy(dest, head, n);
        return true;
    }
    headLen = n;
    return false;
}

// ---- current form ----

bool CFileCodec::DecodeHead(const uint8_t* data, uint32_t len, uint8_t& cmd, uint32_t& index) {
    if (!data || len < 1) return false;
    const uint8_t c = data[0];
    // The accepted range is wider than the commands named in the header, which end at 87 ('W').
    // Codes from 88 to 102 pass here and are left to the caller's switch.
    if (c < 80 || c > 102) {
        IMLog(1, kModule, "Cmd=[%d] err,unkonw the cmd", int(c));
        return false;
    }
    CCmdReader r(data, len);
    uint32_t i;
    if (!r.U32(i)) return false;
    cmd = c;
    index = i;
    return true;
}

bool CFileCodec::EncodeSizeConfirm(uint32_t index, uint32_t size, CByteBuffer& out, bool bPad) {
    CCmdWriter w(PT_SIZE_CONFIRM);
    w.U32(index).U32(size);
    // The padding is as long as the size field says, so a padded probe of 1000 takes 9 + 1000
    // bytes.
    if (bPad) w.Zeros(size);
    return w.Out(out);
}

bool CFileCodec::DecodeSizeConfirm(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& size) {
    CCmdReader r(data, len);
    uint32_t i, s;
    // Bytes behind the two integers are not looked at, so padded and bare commands decode alike.
    if (!r.U32(i) || !r.U32(s)) return false;
    index = i;
    size = s;
    return true;
}

bool CFileCodec::EncodeReSizeConfirm(uint32_t index, uint32_t size, CByteBuffer& out, bool bPad) {
    CCmdWriter w(PT_RE_SIZE_CONFIRM);
    w.U32(index).U32(size);
    if (bPad) w.Zeros(size);
    return w.Out(out);
}

// The command is always 566 bytes: 18 before the name, 512 of name, 32 of digests and the high
// size half last. Its place at the end lets a reader that knows just the first 562 bytes find each
// field where it expects it.
bool CFileCodec::EncodeShake(const ShakeCmdInfo& info, CByteBuffer& out) {
    uint8_t name[2 * kShakeNameUnits];
    PutNameLE(info, name);
    CCmdWriter w(PT_SHAKE);
    w.U32(info.dwFileIndex).U8(info.cSeq).U32(info.dwFileSizeLow).U32(info.dwBlockCount).U32(info.dwBlockSize);
    w.Bytes(name, sizeof name).Bytes(info.digest, 16).Bytes(info.digest2, 16).U32(info.dwFileSizeHigh);
    return w.Out(out);
}

bool CFileCodec::DecodeShake(const uint8_t* data, uint32_t len, ShakeCmdInfo& info) {
    CCmdReader r(data, len);
    // Filled in a local first. When the announcement ends at 562 bytes, dwFileSizeHigh keeps its
    // default of 0 and the size is the low half alone.
    ShakeCmdInfo s;
    uint8_t name[2 * kShakeNameUnits];
    if (!r.U32(s.dwFileIndex) || !r.U8(s.cSeq) || !r.U32(s.dwFileSizeLow) || !r.U32(s.dwBlockCount) ||
        !r.U32(s.dwBlockSize) || !r.Bytes(name, sizeof name) || !r.Bytes(s.digest, 16) || !r.Bytes(s.digest2, 16))
        return false;
    // The high half of the size came later: an announcement may end before it.
    if (r.Left() >= 4) r.U32(s.dwFileSizeHigh);
    for (uint32_t i = 0; i < kShakeNameUnits; ++i) s.szFileName[i] = char16_t(name[2 * i] | (name[2 * i + 1] << 8));
    // Forces a terminator even when the peer filled all 256 units, so the name is at most 255
    // units long.
    s.szFileName[kShakeNameUnits - 1] = 0;
    info = s;
    return true;
}

bool CFileCodec::EncodeReShake(uint32_t index, uint32_t blockSize, uint32_t startBlock, uint8_t flag,
                               CByteBuffer& out) {
    // The flag goes before the block size here, although the parameters list it last;
    // DecodeReShake reads in this same order.
    return CCmdWriter(PT_RE_SHAKE).U32(index).U8(flag).U32(blockSize).U32(startBlock).Out(out);
}

bool CFileCodec::DecodeReShake(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockSize,
                               uint32_t& startBlock, uint8_t& flag) {
    CCmdReader r(data, len);
    uint32_t i, b, s;
    uint8_t f;
    if (!r.U32(i) || !r.U8(f) || !r.U32(b) || !r.U32(s)) return false;
    index = i;
    flag = f;
    blockSize = b;
    startBlock = s;
    return true;
}

bool CFileCodec::EncodeDataHead(uint8_t* dest, uint32_t& headLen, uint32_t block, uint32_t index) {
    uint8_t head[9];
    // On the wire the index comes before the block, the reverse of the parameter order. The
    // payload is not added here; it follows these 9 bytes.
    CFixedWriter(head).U8(PT_DATA).U32(index).U32(block);
    return PutHead(head, sizeof head, dest, headLen);
}

bool CFileCodec::DecodeData(const uint8_t* data, uint32_t len, uint32_t& block, uint32_t& index,
                            const uint8_t*& payload, uint32_t& payloadLen) {
    CCmdReader r(data, len);
    uint32_t i, b;
    const uint8_t* p;
    uint32_t n;
    // An empty payload still decodes, with a null pointer and length 0, so the caller must test
    // the length.
    if (!r.U32(i) || !r.U32(b) || !r.Rest(p, n)) return false;
    index = i;
    block = b;
    payload = p;
    payloadLen = n;
    return true;
}

bool CFileCodec::EncodeReData(uint32_t index, uint32_t blockSize, uint32_t block, uint32_t mark, uint8_t* dest,
                              uint32_t& len) {
    uint8_t cmd[17];
    CFixedWriter(cmd).U8(PT_RE_DATA).U32(index).U32(blockSize).U32(block).U32(mark);
    return PutHead(cmd, sizeof cmd, dest, len);
}

bool CFileCodec::EncodeReData(uint32_t index, uint32_t blockSize, uint32_t block, uint32_t mark, CByteBuffer& out) {
    uint8_t cmd[kMaxReDataLen];
    uint32_t len = sizeof cmd;
    // The first call just asks for the length. It is virtual, so this shared overload gets 17
    // bytes from the current codec and 9 from the old one.
    EncodeReData(index, blockSize, block, mark, nullptr, len);
    if (len > sizeof cmd || !EncodeReData(index, blockSize, block, mark, cmd, len)) return false;
    return out.Assign(cmd, len);
}

bool CFileCodec::DecodeReData(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockSize,
                              uint32_t& block, uint32_t& mark) {
    CCmdReader r(data, len);
    uint32_t i, s, b, m;
    if (!r.U32(i) || !r.U32(s) || !r.U32(b) || !r.U32(m)) return false;
    index = i;
    blockSize = s;
    block = b;
    mark = m;
    return true;
}

bool CFileCodec::EncodeOverHead(uint8_t* dest, uint32_t& headLen, uint32_t index, uint32_t blockCount,
                                uint32_t tailLen) {
    uint8_t head[13];
    // The tail length goes before the block count. DecodeOver swaps them back into its outputs.
    CFixedWriter(head).U8(PT_OVER).U32(index).U32(tailLen).U32(blockCount);
    return PutHead(head, sizeof head, dest, headLen);
}

bool CFileCodec::DecodeOver(const uint8_t* data, uint32_t len, uint32_t& index, uint32_t& blockCount,
                            uint32_t& tailLen, const uint8_t*& payload, uint32_t& payloadLen) {
    CCmdReader r(data, len);
    uint32_t i, t, c;
    const uint8_t* p;
    uint32_t n;
    // The bytes that follow must match the announced tail exactly; a shorter or longer rest
    // refuses the command.
    if (!r.U32(i) || !r.U32(t) || !r.U32(c) || !r.Rest(p, n) || n != t) return false;
    index = i;
    tailLen = t;
    blockCount = c;
    payload = p;
    payloadLen = n;
    return true;
}

bool CFileCodec::EncodeReOver(uint32_t index, CByteBuffer& out) { return CCmdWriter(PT_RE_OVER).U32(index).Out(out); }

bool CFileCodec::DecodeReOver(const uint8_t* data, uint32_t len, uint32_t& index) {
    CCmdReader r(data, len);
    uint32_t i;
    if (!r.U32(i)) return false;
    index = i;
    return true;
}

// ---- old form: no file index ----

bool CFileOldVerCodec::DecodeHead(const uint8_t* data, uint32_t len, uint8_t& cmd, uint32_t& index) {
    if (!data || len < 1) return false;
    const uint8_t c = data[0];
    if (c < 80 || c > 89) {
        IMLog(1, kModule, "Cmd=[%d] err,unkonw the cmd", int(c));
        return false;
    }
    cmd = c;
    // The old form carries no index, so a fixed 0 is reported.
    index = 0;
    return true;
}

bool CFileOldVerCodec::EncodeSizeConfirm(uint32_t, uint32_t size, CByteBuffer& out, bool bPad) {
    CCmdWriter w(PT_SIZE_CONFIRM);
    w.U32(size);
    if (bPad) w.Zeros(size);
    return w.Out(out);
}

// The index output is left untouched, as in the other old decoders, so a caller that reads it must
// set it beforehand.
bool CFileOldVerCodec::DecodeSizeConfirm(const uint8_t* data, uint32_t len, uint32_t&, uint32_t& size) {
    CCmdReader r(data, len);
    uint32_t s;
    if (!r.U32(s)) return false;
    size = s;
    return true;
}

// The reply is never padded in this form, whatever the last argument asks.
bool CFileOldVerCodec::EncodeReSizeConfirm(uint32_t, uint32_t size, CByteBuffer& out, bool) {
    return CCmdWriter(PT_RE_SIZE_CONFIRM).U32(size).Out(out);
}

// Sends neither file index, sequence nor high size half, and puts the block size last, in 301
// bytes altogether. Fails if the name cannot be converted or does not fit.
bool CFileOldVerCodec::EncodeShake(const ShakeCmdInfo& info, CByteBuffer& out) {
    tag_st_str gbk;
    const uint32_t units = info.NameLen();
    if (units && !StringUTF162GBK(info.szFileName, int(units), gbk)) {
        IMLog(1, kModule, "StringUTF162GBK fail ???");
        return false;
    }
    // At least one zero byte must remain in the field to end the name, so 255 bytes is the limit.
    if (gbk.dwLen >= kOldNameBytes) {
        IMLog(1, kModule, "faile Name Len too Long [%s]", gbk.c_str());
        return false;
    }
    uint8_t name[kOldNameBytes] = {};
    if (gbk.dwLen) std::memcpy(name, gbk.pStr, gbk.dwLen);
    CCmdWriter w(PT_SHAKE);
    w.U32(info.dwFileSizeLow).U32(info.dwBlockCount).Bytes(name, sizeof name);
    w.Bytes(info.digest, 16).Bytes(info.digest2, 16).U32(info.dwBlockSize);
    return w.Out(out);
}

bool CFileOldVerCodec::DecodeShake(const uint8_t* data, uint32_t len, ShakeCmdInfo& info) {
    CCmdReader r(data, len);
    ShakeCmdInfo s;
    char name[kOldNameBytes];
    if (!r.U32(s.dwFileSizeLow) || !r.U32(s.dwBlockCount) || !r.Bytes(name, sizeof name) || !r.Bytes(s.digest, 16) ||
        !r.Bytes(s.digest2, 16) || !r.U32(s.dwBlockSize))
        return false;
    // The field may arrive without a zero byte; strnlen then stops at 256.
    const int n = int(strnlen(name, sizeof name));
    tag_st_stru16 wide;
    if (!StringGBK2UTF8(name, n, wide)) {
        IMLog(1, kModule, "DecodeShake GBKToUnicode failed");
        return false;
    }
    if (wide.dwLen >= kOldMaxNameUnits) {
        IMLog(1, kModule, "DecodeShake filename too long, failed");
        return false;
    }
    s.SetName(wide);
    info = s;
    return true;
}

// Just the start block is sent; index, block size and flag have no place in the old reply.
bool CFileOldVerCodec::EncodeReShake(uint32_t, uint32_t, uint32_t startBlock, uint8_t, CByteBuffer& out) {
    return CCmdWriter(PT_RE_SHAKE).U32(startBlock).Out(out);
}

bool CFileOldVerCodec::DecodeReShake(const uint8_t* data, uint32_t len, uint32_t&, uint32_t&, uint32_t& startBlock,
                                     uint8_t&) {
    CCmdReader r(data, len);
    uint32_t s;
    if (!r.U32(s)) return false;
    startBlock = s;
    return true;
}

bool CFileOldVerCodec::EncodeDataHead(uint8_t* dest, uint32_t& headLen, uint32_t block, uint32_t) {
    uint8_t head[5];
    CFixedWriter(head).U8(PT_DATA).U32(block);
    return PutHead(head, sizeof head, dest, headLen);
}

bool CFileOldVerCodec::DecodeData(const uint8_t* data, uint32_t len, uint32_t& block, uint32_t&,
                                  const uint8_t*& payload, uint32_t& payloadLen) {
    CCmdReader r(data, len);
    uint32_t b;
    const uint8_t* p;
    uint32_t n;
    if (!r.U32(b) || !r.Rest(p, n)) return false;
    block = b;
    payload = p;
    payloadLen = n;
    return true;
}

bool CFileOldVerCodec::EncodeReData(uint32_t, uint32_t, uint32_t block, uint32_t mark, uint8_t* dest,
                                    uint32_t& len) {
    uint8_t cmd[9];
    CFixedWriter(cmd).U8(PT_RE_DATA).U32(block).U32(mark);
    return PutHead(cmd, sizeof cmd, dest, len);
}

bool CFileOldVerCodec::DecodeReData(const uint8_t* data, uint32_t len, uint32_t&, uint32_t&, uint32_t& block,
                                    uint32_t& mark) {
    CCmdReader r(data, len);
    uint32_t b, m;
    if (!r.U32(b) || !r.U32(m)) return false;
    block = b;
    mark = m;
    return true;
}

bool CFileOldVerCodec::EncodeOverHead(uint8_t* dest, uint32_t& headLen, uint32_t, uint32_t blockCount,
                                      uint32_t tailLen) {
    uint8_t head[9];
    CFixedWriter(head).U8(PT_OVER).U32(tailLen).U32(blockCount);
    return PutHead(head, sizeof head, dest, headLen);
}

bool CFileOldVerCodec::DecodeOver(const uint8_t* data, uint32_t len, uint32_t&, uint32_t& blockCount,
                                  uint32_t& tailLen, const uint8_t*& payload, uint32_t& payloadLen) {
    CCmdReader r(data, len);
    uint32_t t, c;
    const uint8_t* p;
    uint32_t n;
    // Extra bytes behind the tail are tolerated here, unlike in the current form: with a tail of
    // 500 and 503 bytes left, the payload is the first 500.
    if (!r.U32(t) || !r.U32(c) || !r.Rest(p, n) || n < t) return false;
    tailLen = t;
    blockCount = c;
    payload = t ? p : nullptr;
    payloadLen = t;
    return true;
}

// The whole reply is the command byte, so decoding it comes down to comparing that byte.
bool CFileOldVerCodec::EncodeReOver(uint32_t, CByteBuffer& out) { return CCmdWriter(PT_RE_OVER).Out(out); }

bool CFileOldVerCodec::DecodeReOver(const uint8_t* data, uint32_t len, uint32_t&) {
    return Is(data, len, PT_RE_OVER);
}

// ---- send forms ----

bool GetFileCmdSendForm(uint8_t cmd, bool bCurrent, FileCmdSendForm& out) {
    struct Row {
        uint8_t cmd;
        FileCmdSendForm current, old;
    };
    // Each row gives the current form, then the old one, in the order packet type, reliable,
    // copies, interval, resends. A current PT_SHAKE therefore goes as type 43, reliable, 2 copies,
    // with 8 resends 2 seconds apart.
    static const Row rows[] = {
        {PT_SHAKE, {43, true, 2, 2, 8}, {17, false, 2, 0, 0}},
        {PT_DATA, {45, false, 0, 0, 0}, {17, false, 1, 0, 0}},
        {PT_OVER, {43, true, 2, 2, 20}, {17, false, 2, 0, 0}},
        {PT_RE_SIZE_CONFIRM, {43, true, 1, 1, 1}, {17, false, 1, 0, 0}},
        {PT_RE_SHAKE, {43, true, 3, 2, 8}, {17, false, 3, 0, 0}},
        {PT_RE_DATA, {45, false, 0, 0, 0}, {0, false, 0, 0, 0}},
        {PT_RE_OVER, {43, true, 2, 2, 15}, {17, false, 2, 0, 0}},
    };
    for (const Row& r : rows) {
        if (r.cmd != cmd) continue;
        const FileCmdSendForm& f = bCurrent ? r.current : r.old;
        // Packet type 0 marks a command that has no such form, and out stays as it was. A command
        // without a row, such as PT_SIZE_CONFIRM, ends the same way below.
        if (f.wPacketType == 0) return false;
        out = f;
        return true;
    }
    return false;
}
