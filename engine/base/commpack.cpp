/*
 * Packs fields into a growable heap block, or reads them back from an input held as a copy or
 * borrowed from the caller. The first call that needs a direction fixes it through SetMode, and
 * calls for the other direction then fail until Reset. Writes pass through Append, which has Grow
 * make room before copying; composite writers put the written length back if a part fails. Reads
 * are bounded by CanRead, and composite readers save the read position so a failure or a peek can
 * restore it. The finished block leaves through GetBufferOut or DetachBufferOut, after which the
 * packer no longer owns it.
 */
#include "engine/base/commpack.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/base/textconv.h"

namespace {

// Caps both the bytes written so far and a single request, so their sum stays below 2^31.
constexpr uint32_t kMaxGrow = 0x3FFFFFFF;

}  // namespace

bool IsHostLittleEndian() {
    // The 16-bit value 1 has its 1 in the first byte only on a little-endian host; the answer is
    // worked out once.
    static const int cached = [] {
        const uint16_t probe = 1;
        uint8_t first;
        std::memcpy(&first, &probe, 1);
        return first == 1 ? 1 : 0;
    }();
    return cached == 1;
}

uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }

CCommPack::~CCommPack() { Reset(); }

bool CCommPack::SetMode(int32_t mode) {
    if (m_nMode == kModeNone) {
        m_nMode = mode;
        return true;
    }
    return m_nMode == mode;
}

// Relies on m_bBorrowed still describing the current m_pIn, so callers change the flag only after
// this call.
void CCommPack::FreeInput() {
    if (!m_bBorrowed) std::free(const_cast<uint8_t*>(m_pIn));
    m_pIn = nullptr;
    m_dwReadPos = m_dwInSize = 0;
}

void CCommPack::Reset() {
    std::free(m_pOut);
    m_pOut = nullptr;
    m_dwWritten = m_dwCapacity = 0;
    FreeInput();
    m_dwGrowStep = 512;
    m_bBorrowed = false;
    m_nMode = kModeNone;
}

// If Attach fails, the packer keeps the block. After success the mode stays packing, and the next
// write starts a new block.
bool CCommPack::GetBufferOut(CByteBuffer& out) {
    if (!SetMode(kModePack) || !m_pOut) return false;
    if (!out.Attach(m_pOut, m_dwWritten)) return false;
    m_pOut = nullptr;
    m_dwWritten = m_dwCapacity = 0;
    return true;
}

bool CCommPack::DetachBufferOut(tag_st_buf& out) {
    if (!SetMode(kModePack) || !m_pOut) return false;
    out.Clear();
    if (m_dwWritten) {
        out.pData = m_pOut;
        out.dwLen = m_dwWritten;
    } else {
        // Reached when Reserve made a block but nothing was written.
        std::free(m_pOut);  // an empty record holds no block
    }
    m_pOut = nullptr;
    m_dwWritten = m_dwCapacity = 0;
    return true;
}

// Being const, it tests the mode directly, so a packer with no mode yet fails here instead of
// becoming a writer.
bool CCommPack::CopyBufferOut(CByteBuffer& out) const {
    if (m_nMode != kModePack) return false;
    out.Free();
    if (m_dwWritten == 0) return true;
    return out.Assign(m_pOut, m_dwWritten);
}

bool CCommPack::SetWordAt(uint16_t value, uint32_t offset, bool bNetOrder) {
    // The first test keeps the unsigned subtraction from wrapping. With 10 bytes written, the last
    // valid offset is 8.
    if (m_dwWritten < 2 || offset > m_dwWritten - 2) return false;
    if (bNetOrder) value = htons(value);
    std::memcpy(m_pOut + offset, &value, 2);
    return true;
}

bool CCommPack::Reserve(uint32_t size) {
    if (m_dwCapacity >= size) return true;
    // A failed realloc leaves the old block intact, so m_pOut and the capacity change only after
    // success.
    auto* p = static_cast<uint8_t*>(std::realloc(m_pOut, size));
    if (!p) return false;
    std::memset(p + m_dwCapacity, 0, size - m_dwCapacity);
    m_pOut = p;
    m_dwCapacity = size;
    return true;
}

// Makes room for n more bytes. A shortfall larger than the capacity adds whole grow steps,
// otherwise the capacity doubles. With step 512, an empty packer asked for 1000 bytes gets 512 *
// (1000 / 512 + 1) = 1024; a full 1024-byte block asked for 1 more becomes 2048.
bool CCommPack::Grow(uint32_t n) {
    if (n > kMaxGrow || m_dwWritten > kMaxGrow) return false;
    const int64_t shortfall = int64_t(m_dwWritten) + n - m_dwCapacity;
    if (shortfall <= 0) return true;
    uint64_t cap;
    if (uint64_t(shortfall) > m_dwCapacity)
        cap = uint64_t(m_dwCapacity) + uint64_t(m_dwGrowStep) * (uint64_t(shortfall) / m_dwGrowStep + 1);
    else
        cap = uint64_t(m_dwCapacity) * 2;
    // The capacity is computed in 64 bits, so a result too big for the 32-bit field is refused
    // instead of wrapping.
    if (cap > 0xFFFFFFFFu) return false;
    return Reserve(uint32_t(cap));
}

bool CCommPack::Append(const void* bytes, uint32_t n) {
    if (!SetMode(kModePack)) return false;
    // Zero bytes succeed before the null check, which lets empty buffers and null strings be added
    // as nothing.
    if (n == 0) return true;
    if (!bytes || !Grow(n)) return false;
    std::memcpy(m_pOut + m_dwWritten, bytes, n);
    m_dwWritten += n;
    return true;
}

bool CCommPack::SetBufferIn(const void* bytes, uint32_t size, bool bBorrow) {
    if (!SetMode(kModeUnpack)) return false;
    // The old input must go before the new flag is stored, because FreeInput uses the flag to
    // decide whether to free.
    FreeInput();
    m_bBorrowed = bBorrow;
    // Empty input counts as success and leaves nothing to read.
    if (!bytes || size == 0) return true;
    if (bBorrow) {
        m_pIn = static_cast<const uint8_t*>(bytes);
    } else {
        auto* p = static_cast<uint8_t*>(std::malloc(size));
        if (!p) return false;
        std::memcpy(p, bytes, size);
        m_pIn = p;
    }
    m_dwInSize = size;
    return true;
}

bool CCommPack::SetBufferInFromBuffer(const CByteBuffer& buf, bool bBorrow) {
    return SetBufferIn(buf.GetData(), buf.GetLength(), bBorrow);
}

uint32_t CCommPack::GetBufferByteLeft() const {
    return m_nMode == kModeUnpack ? m_dwInSize - m_dwReadPos : 0;
}

// ---- writing ----

bool CCommPack::WriteByte(uint8_t v) { return Append(&v, 1); }
// The raw calls copy the value as it lies in host memory; the Add calls swap first when network
// order is asked for. On a little-endian host 0x0102 is written as 02 01, and with the flag as 01
// 02.
bool CCommPack::WriteWordRaw(uint16_t v) { return Append(&v, 2); }
bool CCommPack::WriteDWordRaw(uint32_t v) { return Append(&v, 4); }
bool CCommPack::WriteQWordRaw(uint64_t v) { return Append(&v, 8); }
bool CCommPack::AddByte(uint8_t v) { return WriteByte(v); }
bool CCommPack::AddWord(uint16_t v, bool bNetOrder) { return WriteWordRaw(bNetOrder ? htons(v) : v); }
bool CCommPack::AddDWord(uint32_t v, bool bNetOrder) { return WriteDWordRaw(bNetOrder ? htonl(v) : v); }
bool CCommPack::AddQWord(uint64_t v, bool bNetOrder) {
    return WriteQWordRaw(bNetOrder && IsHostLittleEndian() ? Swap64(v) : v);
}

bool CCommPack::AddBuf(const void* bytes, uint32_t n) { return Append(bytes, n); }
bool CCommPack::AddBuffer(const CByteBuffer& buf) { return Append(buf.GetData(), buf.GetLength()); }
// The terminating zero is not written.
bool CCommPack::AddString(const char* text) { return Append(text, text ? uint32_t(std::strlen(text)) : 0); }

bool CCommPack::AddPack(const CCommPack& other) {
    if (&other != this) return Append(other.m_pOut, other.m_dwWritten);
    // Appending to itself: grow first, the source block may move.
    if (!SetMode(kModePack)) return false;
    // The length is saved first, as it is both the count to copy and the offset where the copy
    // starts.
    const uint32_t n = m_dwWritten;
    if (n == 0) return true;
    if (!Grow(n)) return false;
    std::memcpy(m_pOut + n, m_pOut, n);
    m_dwWritten += n;
    return true;
}

bool CCommPack::AppendLen(uint32_t len, int width, bool bNetOrder) {
    switch (width) {
        case 1: return AddByte(uint8_t(len));
        case 2: return AddWord(uint16_t(len), bNetOrder);
        case 4: return AddDWord(len, bNetOrder);
        default: return false;
    }
}

// Prefix and bytes go in together or not at all.
bool CCommPack::AppendPrefixed(const CByteBuffer& buf, int width, bool bNetOrder) {
    if (!SetMode(kModePack)) return false;
    const uint32_t n = buf.GetLength();
    // Room for prefix and bytes is made in one go. Testing n first keeps the sum from wrapping.
    if (n > kMaxGrow || !Grow(uint32_t(width) + n)) return false;
    const uint32_t before = m_dwWritten;
    if (AppendLen(n, width, bNetOrder) && AddBuffer(buf)) return true;
    m_dwWritten = before;
    return false;
}

bool CCommPack::AddByteLenBuf(const CByteBuffer& buf) { return AppendPrefixed(buf, 1, false); }
bool CCommPack::AddWordLenBuf(const CByteBuffer& buf, bool bNetOrder) { return AppendPrefixed(buf, 2, bNetOrder); }
bool CCommPack::AddDWordLenBuf(const CByteBuffer& buf, bool bNetOrder) { return AppendPrefixed(buf, 4, bNetOrder); }

bool CCommPack::AddLenBuf(const CByteBuffer& buf, int widthCode) {
    switch (widthCode) {
        case kLen8: return AddByteLenBuf(buf);
        case kLen16: return AddWordLenBuf(buf, true);
        case kLen32: return AddDWordLenBuf(buf, true);
        default: return false;
    }
}

bool CCommPack::AddTagLenBuf(uint8_t tag, const CByteBuffer& buf, int widthCode) {
    if (!SetMode(kModePack)) return false;
    // An unknown width code fails only after the tag is written, so the tag has to be taken back.
    const uint32_t before = m_dwWritten;
    if (WriteByte(tag) && AddLenBuf(buf, widthCode)) return true;
    m_dwWritten = before;
    return false;
}

bool CCommPack::AddWString(const tag_st_stru16& text, bool bNetOrder) {
    if (!SetMode(kModePack)) return false;
    const uint32_t units = text.pStr ? text.dwLen : 0;
    // The limit keeps 2 + units * 2 within kMaxGrow. With the room made here, the AddWord below
    // cannot fail.
    if (units > kMaxGrow / 2 - 1 || !Grow(2 + units * 2)) return false;
    AddWord(uint16_t(units * 2), bNetOrder);
    uint8_t* dst = m_pOut + m_dwWritten;
    // Storing byte by byte gives little-endian units on any host; bNetOrder affects the length
    // alone. "AB" with the flag set becomes 00 04 41 00 42 00.
    for (uint32_t i = 0; i < units; ++i) {
        dst[2 * i] = uint8_t(text.pStr[i]);
        dst[2 * i + 1] = uint8_t(text.pStr[i] >> 8);
    }
    m_dwWritten += units * 2;
    return true;
}

// ---- reading ----

bool CCommPack::CanRead(uint64_t n) {
    if (!SetMode(kModeUnpack)) return false;
    // The sum is taken in 64 bits, so a huge n cannot wrap past the check.
    return uint64_t(m_dwReadPos) + n <= m_dwInSize;
}

bool CCommPack::ReadRaw(void* dest, uint32_t n, bool bAdvance) {
    if (!CanRead(n)) return false;
    if (n) std::memcpy(dest, m_pIn + m_dwReadPos, n);
    if (bAdvance) m_dwReadPos += n;
    return true;
}

bool CCommPack::ReadByte(uint8_t& v, bool bAdvance) { return ReadRaw(&v, 1, bAdvance); }
bool CCommPack::ReadWordRaw(uint16_t& v, bool bAdvance) { return ReadRaw(&v, 2, bAdvance); }
bool CCommPack::ReadDWordRaw(uint32_t& v, bool bAdvance) { return ReadRaw(&v, 4, bAdvance); }
bool CCommPack::ReadQWordRaw(uint64_t& v, bool bAdvance) { return ReadRaw(&v, 8, bAdvance); }

bool CCommPack::GetByte(uint8_t& v, bool bAdvance) { return ReadByte(v, bAdvance); }

bool CCommPack::GetWord(uint16_t& v, bool bNetOrder, bool bAdvance) {
    // Reading into a local leaves v untouched when the input is too short.
    uint16_t raw;
    if (!ReadWordRaw(raw, bAdvance)) return false;
    v = bNetOrder ? ntohs(raw) : raw;
    return true;
}

bool CCommPack::GetDWord(uint32_t& v, bool bNetOrder, bool bAdvance) {
    uint32_t raw;
    if (!ReadDWordRaw(raw, bAdvance)) return false;
    v = bNetOrder ? ntohl(raw) : raw;
    return true;
}

bool CCommPack::GetQWord(uint64_t& v, bool bNetOrder, bool bAdvance) {
    uint64_t raw;
    if (!ReadQWordRaw(raw, bAdvance)) return false;
    v = bNetOrder && IsHostLittleEndian() ? Swap64(raw) : raw;
    return true;
}

bool CCommPack::GetBuf(void* dest, int n, bool bAdvance) {
    if (!SetMode(kModeUnpack) || !dest || n < 0) return false;
    return ReadRaw(dest, uint32_t(n), bAdvance);
}

// The pointer leads into the caller's memory, so it stays valid after Reset for as long as the
// caller keeps that memory.
bool CCommPack::GetBufPtr(const uint8_t*& p, int n, bool bAdvance) {
    if (!SetMode(kModeUnpack) || !m_bBorrowed || n < 0 || !CanRead(uint32_t(n))) return false;
    p = m_pIn + m_dwReadPos;
    if (bAdvance) m_dwReadPos += uint32_t(n);
    return true;
}

bool CCommPack::CopyBufFromPtr(void* dest, int n, bool bAdvance) {
    const uint8_t* p = nullptr;
    // Peeks first and moves the position only after the copy. Like GetBufPtr, it fails on copied
    // input.
    if (!dest || !GetBufPtr(p, n, false)) return false;
    if (n) std::memcpy(dest, p, size_t(n));
    if (bAdvance) m_dwReadPos += uint32_t(n);
    return true;
}

bool CCommPack::Skip(int n) {
    if (n < 0 || !CanRead(uint32_t(n))) return false;
    m_dwReadPos += uint32_t(n);
    return true;
}

bool CCommPack::SkipByte() {
    uint8_t v;
    return GetByte(v);
}

bool CCommPack::SkipWord() {
    uint16_t v;
    return GetWord(v);
}

// With 5 6 7 left, searching for 7 gives 2 and for 9 gives 3, the count left. Either result can go
// to Skip, which then stops at the byte or at the end.
int CCommPack::FindByte(uint8_t b) {
    if (!SetMode(kModeUnpack) || m_dwReadPos >= m_dwInSize) return -1;
    const uint32_t left = m_dwInSize - m_dwReadPos;
    const void* hit = std::memchr(m_pIn + m_dwReadPos, b, left);
    return int(hit ? static_cast<const uint8_t*>(hit) - (m_pIn + m_dwReadPos) : left);
}

bool CCommPack::GetLenBufPtr(const uint8_t*& p, uint32_t& len, int widthCode, bool bNetOrder, bool bAdvance) {
    if (!SetMode(kModeUnpack)) return false;
    const uint32_t start = m_dwReadPos;
    // Starts from the caller's len, which stays in force when the width code names no prefix.
    uint32_t n = len;
    bool ok = true;
    if (widthCode == kLen8) {
        uint8_t v;
        ok = GetByte(v);
        n = v;
    } else if (widthCode == kLen16) {
        uint16_t v;
        ok = GetWord(v, bNetOrder);
        n = v;
    } else if (widthCode == kLen32) {
        ok = GetDWord(n, bNetOrder);
    }
    const uint8_t* bytes = nullptr;
    // GetBufPtr takes an int, so longer lengths are refused before the cast. A zero length skips
    // the call, so it yields a null pointer and succeeds even on copied input.
    if (ok && n > 0) ok = n <= 0x7FFFFFFFu && GetBufPtr(bytes, int(n), true);
    // Outputs are set only on success; a failure leaves p and len as they were.
    if (ok) {
        p = bytes;
        len = n;
    }
    if (!ok || !bAdvance) m_dwReadPos = start;
    return ok;
}

bool CCommPack::GetTagLenBufPtr(uint8_t& tag, const uint8_t*& p, uint32_t& len, int widthCode, bool bNetOrder,
                                bool bAdvance) {
    if (!SetMode(kModeUnpack)) return false;
    const uint32_t start = m_dwReadPos;
    uint8_t t;
    // The inner call always advances; whether the whole read moves the position is decided once,
    // below.
    bool ok = GetByte(t) && GetLenBufPtr(p, len, widthCode, bNetOrder, true);
    if (ok) tag = t;
    if (!ok || !bAdvance) m_dwReadPos = start;
    return ok;
}

// Copies the bytes itself, so it works on copied and borrowed input alike. A zero length gives a
// null block.
bool CCommPack::GetWordLenBuf(tag_st_buf& out, bool bAdvance) {
    const uint32_t start = m_dwReadPos;
    uint16_t n;
    if (!GetWord(n, true)) return false;
    if (!CanRead(n)) {  // never hand out a block that was not filled
        m_dwReadPos = start;
        return false;
    }
    uint8_t* block = nullptr;
    if (n > 0) {
        block = static_cast<uint8_t*>(std::malloc(n));
        if (!block) {
            out.Clear();
            m_dwReadPos = start;
            return false;
        }
        std::memcpy(block, m_pIn + m_dwReadPos, n);
    }
    out.Clear();
    out.pData = block;
    out.dwLen = n;
    // GetWord has already moved past the length, so only the n bytes are added; a peek goes back
    // before the length.
    m_dwReadPos = bAdvance ? m_dwReadPos + n : start;
    return true;
}

bool CCommPack::GetWString(tag_st_stru16& out, bool bAdvance) {
    if (!SetMode(kModeUnpack)) return false;
    const uint32_t start = m_dwReadPos;
    uint16_t n;
    if (!GetWord(n, true)) return false;
    // An empty string never reaches GetBufPtr, so it can be read from copied input too.
    if (n == 0) {
        out.Clear();
        if (!bAdvance) m_dwReadPos = start;
        return true;
    }
    const uint8_t* p = nullptr;
    if (!GetBufPtr(p, n, true)) {
        m_dwReadPos = start;
        return false;
    }
    // n counts UTF-8 bytes, not characters. If the conversion fails, the position returns to
    // before the length.
    const bool ok = SetStStrU16FromUTF8(out, reinterpret_cast<const char*>(p), n);
    if (!ok || !bAdvance) m_dwReadPos = start;
    return ok;
}
