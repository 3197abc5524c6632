/*
 * Implements owned buffers and strings, reference-counted objects, a growable byte buffer and a
 * file reader. tag_st_buf, tag_st_str and tag_st_stru16 each hold a malloc block and a length, in
 * bytes or UTF-16 units, and give the block back with free; the free functions fill, copy, join
 * and compare them, and the moves hand blocks over without copying. String blocks allocated here
 * end in a terminator that the length leaves out. Null and empty input is success in some
 * functions and failure in others, so check each before relying on its result.
 */
#include "engine/base/records.h"

#include <atomic>
#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/rwlock.h"
#include "engine/base/textconv.h"

namespace {

// Counts are always atomic: a record handed between threads may be released
// on both at once, even when no store lock is attached.
std::atomic_ref<int32_t> Atomic(int32_t& v) { return std::atomic_ref<int32_t>(v); }

// The extra bytes after the copy are zero and are not part of the length callers store. Returns
// null when the allocation fails; the block must be released with free.
uint8_t* DupBytes(const void* bytes, uint32_t n, uint32_t extra) {
    auto* p = static_cast<uint8_t*>(std::malloc(size_t(n) + extra));
    if (p) {
        std::memcpy(p, bytes, n);
        std::memset(p + n, 0, extra);
    }
    return p;
}

}  // namespace

// ---- tag_st_obj ----

int32_t tag_st_obj::RefCount() const { return std::atomic_ref<const int32_t>(m_nRef).load(); }

// fetch_add gives the count before the addition, so 1 is added to return the new one.
int32_t tag_st_obj::AddRefRdLock() { return Atomic(m_nRef).fetch_add(1) + 1; }

// Just one thread can see the count reach 0, and that one deletes the object, which must therefore
// come from new. n is a local, so it can still be returned after the delete.
int32_t tag_st_obj::UnlockRelease() {
    int32_t n = Atomic(m_nRef).fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
}

tag_pt_obj::~tag_pt_obj() {
    if (m_pAttach) m_pAttach->UnlockRelease();
}

// Takes over the caller's reference: no count is added here, yet the destructor releases one.
// Setting the object already attached changes nothing.
void tag_pt_obj::SetAttach(tag_st_obj* obj) {
    if (m_pAttach == obj) return;
    if (m_pAttach) m_pAttach->UnlockRelease();
    m_pAttach = obj;
}

// ---- tag_st_buf ----

tag_st_buf::tag_st_buf(const tag_st_buf& other) { *this = other; }

// The old content goes first, so a failed allocation leaves this buffer empty. The copy has
// exactly dwLen bytes, without the two zero bytes that Assign adds.
tag_st_buf& tag_st_buf::operator=(const tag_st_buf& other) {
    if (this == &other) return *this;
    Clear();
    if (!other.IsEmpty() && other.dwLen > 0) {
        pData = DupBytes(other.pData, other.dwLen, 0);
        if (pData) dwLen = other.dwLen;
    }
    return *this;
}

// Null or a length of 0 or less empties the buffer and counts as success. bytes must not point
// into this buffer, which is freed before the copy.
bool tag_st_buf::Assign(const void* bytes, int n) {
    Clear();
    if (!bytes || n <= 0) return true;
    pData = DupBytes(bytes, uint32_t(n), 2);
    if (!pData) return false;
    dwLen = uint32_t(n);
    return true;
}

void tag_st_buf::Clear() {
    std::free(pData);
    pData = nullptr;
    dwLen = 0;
}

bool tag_st_buf::operator==(const tag_st_buf& other) const { return CompareStBuf(*this, other) == 0; }

// ---- tag_st_str ----

tag_st_str::tag_st_str(const tag_st_stru16& text) { *this = text; }
tag_st_str::tag_st_str(const char* text) { *this = text; }
tag_st_str::tag_st_str(const tag_st_str& other) { *this = other; }

tag_st_str& tag_st_str::operator=(const tag_st_str& other) {
    if (this == &other) return *this;
    Clear();
    // A non-null string of length 0 stays non-null in the copy, because Assign allocates a
    // terminator even for n = 0.
    if (other.pStr) Assign(other.pStr, int(other.dwLen));
    return *this;
}

tag_st_str& tag_st_str::operator=(const tag_st_stru16& text) {
    if (text.IsEmpty()) {
        Clear();
        return *this;
    }
    StringUTF162UTF8(text.pStr, int(text.dwLen), *this);
    return *this;
}

tag_st_str& tag_st_str::operator=(const char* text) {
    Clear();
    if (text && *text) Assign(text, int(std::strlen(text)));
    return *this;
}

// bytes must not point into this string, which is freed first; SetStStr copies before it frees.
bool tag_st_str::Assign(const char* bytes, int n) {
    Clear();
    if (n < 0) return false;
    if (!bytes && n > 0) return false;
    auto* p = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!p) return false;
    if (n) std::memcpy(p, bytes, size_t(n));
    p[n] = 0;
    pStr = p;
    dwLen = uint32_t(n);
    return true;
}

void tag_st_str::Clear() {
    std::free(pStr);
    pStr = nullptr;
    dwLen = 0;
}

// ---- tag_st_stru16 ----

tag_st_stru16::tag_st_stru16(const char* utf8, int n) {
    if (!utf8) return;
    // A negative length means the text runs to its terminator.
    if (n < 0) n = int(std::strlen(utf8));
    if (n > 0) StringUTF82UTF16(utf8, n, *this);
}

tag_st_stru16::tag_st_stru16(const char16_t* text, int count) { SetStStrU16(*this, text, count); }

tag_st_stru16::tag_st_stru16(const tag_st_stru16& other) { *this = other; }

tag_st_stru16& tag_st_stru16::operator=(const tag_st_stru16& other) {
    if (this == &other) return *this;
    Clear();
    // SetStStrU16 refuses a count of 0, so a copy of an empty string has a null pointer, unlike in
    // tag_st_str. The comparison treats both forms as equal.
    if (other.pStr) SetStStrU16(*this, other.pStr, int(other.dwLen));
    return *this;
}

tag_st_stru16& tag_st_stru16::operator=(const char* utf8) {
    Clear();
    if (utf8 && *utf8) StringUTF82UTF16(utf8, int(std::strlen(utf8)), *this);
    return *this;
}

bool tag_st_stru16::operator==(const tag_st_stru16& other) const { return CompareStStrU16(*this, other) == 0; }

void tag_st_stru16::Clear() {
    std::free(pStr);
    pStr = nullptr;
    dwLen = 0;
}

// ---- conversion holders ----

str_utf16::str_utf16(const char* utf8) { SetUTF8(utf8, -1); }
str_utf16::str_utf16(const char16_t* text, int count) { SetUTF16(text, count); }

// Returns the number of UTF-16 units now held, which is 0 for null or empty input. A negative n
// measures the text up to its terminator.
int str_utf16::SetUTF8(const char* bytes, int n) {
    Clear();
    if (!bytes || n == 0) return 0;
    if (n < 0) n = int(std::strlen(bytes));
    if (n == 0) return 0;
    StringUTF82UTF16(bytes, n, *this);
    return int(dwLen);
}

int str_utf16::SetUTF16(const char16_t* text, int count) {
    Clear();
    if (!text || count == 0) return 0;
    SetStStrU16(*this, text, count);
    return int(dwLen);
}

int str_utf16::SetUTF16(const char16_t* text) { return SetUTF16(text, -1); }

// ---- free functions ----

uint32_t WStrLen(const char16_t* text) {
    if (!text) return 0;
    // Counts units, not characters: a surrogate pair adds 2.
    uint32_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The old content is dropped even when the call fails. Null bytes are an error only when n is
// above 0.
bool SetStBuf(tag_st_buf& buf, const void* bytes, uint32_t n) {
    buf.Clear();
    if (n == 0) return true;
    if (!bytes) return false;
    buf.pData = DupBytes(bytes, n, 0);
    if (!buf.pData) return false;
    buf.dwLen = n;
    return true;
}

bool StBufFromByteBuffer(tag_st_buf& buf, const CByteBuffer& bb) {
    return SetStBuf(buf, bb.GetData(), bb.GetLength());
}

// An empty source reports success and leaves dst as it was, whereas operator= empties its target.
// The copy is made before dst is cleared, so a failed allocation keeps the old content too.
bool CopyStBuf(tag_st_buf& dst, const tag_st_buf& src) {
    if (src.IsEmpty() || src.dwLen == 0) return true;
    if (&dst == &src) return true;
    uint8_t* p = DupBytes(src.pData, src.dwLen, 0);
    if (!p) return false;
    dst.Clear();
    dst.pData = p;
    dst.dwLen = src.dwLen;
    return true;
}

// The new block is filled before str is cleared, so text may point into str itself and a failure
// leaves str unchanged. n = 0 is refused, but a negative n with an empty text gives an empty
// string.
bool SetStStr(tag_st_str& str, const char* text, int n) {
    if (!text || n == 0) return false;
    if (n < 0) n = int(std::strlen(text));
    auto* p = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!p) return false;
    std::memcpy(p, text, size_t(n));
    p[n] = 0;
    str.Clear();
    str.pStr = p;
    str.dwLen = uint32_t(n);
    return true;
}

bool SetStStrU16(tag_st_stru16& str, const char16_t* text, int count) {
    if (!text || count == 0) return false;
    if (count < 0) count = int(WStrLen(text));
    // Two bytes per unit plus two for the terminator: 3 units need 8 bytes.
    auto* p = static_cast<char16_t*>(std::malloc(size_t(count) * 2 + 2));
    if (!p) return false;
    std::memcpy(p, text, size_t(count) * 2);
    p[count] = 0;
    str.Clear();
    str.pStr = p;
    str.dwLen = uint32_t(count);
    return true;
}

bool SetStStrU16FromUTF8(tag_st_stru16& str, const char* text, int n) {
    if (!text || n == 0 || (n < 0 && *text == 0)) return false;
    if (n < 0) n = int(std::strlen(text));
    return StringUTF82UTF16(text, n, str);
}

// An empty source returns false and leaves dst unchanged, so callers that want dst emptied must
// clear it themselves.
bool CopyStStrU16(tag_st_stru16& dst, const tag_st_stru16& src) {
    if (src.IsEmpty()) return false;
    if (&dst == &src) return true;
    return SetStStrU16(dst, src.pStr, int(src.dwLen));
}

bool ByteBufferFromStBuf(CByteBuffer& bb, const tag_st_buf& buf) {
    if (buf.IsEmpty() || buf.dwLen == 0) return false;
    return bb.Assign(buf.pData, buf.dwLen);
}

namespace {
// Nothing is allocated, so a move cannot fail; src ends up empty. The self check matters, because
// Clear would free the block about to be moved.
template <class S>
void MoveTexts(S& dst, S& src) {
    if (&dst == &src) return;
    dst.Clear();
    dst.pStr = src.pStr;
    dst.dwLen = src.dwLen;
    src.pStr = nullptr;
    src.dwLen = 0;
}
}  // namespace

void MoveStBuf(tag_st_buf& dst, tag_st_buf& src) {
    if (&dst == &src) return;
    dst.Clear();
    dst.pData = src.pData;
    dst.dwLen = src.dwLen;
    src.pData = nullptr;
    src.dwLen = 0;
}
void MoveStBuf(tag_st_str& dst, tag_st_str& src) { MoveTexts(dst, src); }
void MoveStBuf(tag_st_stru16& dst, tag_st_stru16& src) { MoveTexts(dst, src); }

// Length decides first and bytes only break ties, so "zz" sorts before "aaa". CByteBuffer::Compare
// orders by content instead.
int CompareStBuf(const tag_st_buf& a, const tag_st_buf& b) {
    if (a.dwLen != b.dwLen) return int(a.dwLen) - int(b.dwLen);
    if (a.dwLen == 0) return 0;
    return std::memcmp(a.pData, b.pData, a.dwLen);
}

int CompareStStrU16(const tag_st_stru16& a, const tag_st_stru16& b) {
    if (a.dwLen != b.dwLen) return int(a.dwLen) - int(b.dwLen);
    if (a.dwLen == 0) return 0;
    // The bytes are compared in memory order, so on a little-endian host the sign does not follow
    // unit values: 0x0100 sorts before 0x0001. Equality is not affected.
    return std::memcmp(a.pStr, b.pStr, size_t(a.dwLen) * 2);
}

namespace {

// The result is built in a new block and moved into out last, so out may be the same object as a
// or b, and a failure leaves it unchanged. Two empty inputs give a non-null empty string.
template <class S, class C>
bool ConcatTexts(const C* a, uint32_t na, const C* b, uint32_t nb, S& out) {
    size_t n = size_t(na) + nb;
    auto* p = static_cast<C*>(std::malloc((n + 1) * sizeof(C)));
    if (!p) return false;
    if (na) std::memcpy(p, a, na * sizeof(C));
    if (nb) std::memcpy(p + na, b, nb * sizeof(C));
    p[n] = 0;
    S tmp;
    tmp.pStr = p;
    tmp.dwLen = uint32_t(n);
    MoveStBuf(out, tmp);
    return true;
}

// Puts exactly one slash at the seam: "a/" and "/b", "a" and "/b", and "a" and "b" all give "a/b".
// An empty dir with "b" gives "/b", and "a" with an empty name gives "a/".
template <class S, class C>
bool JoinTexts(const S& dir, const S& name, S& out) {
    bool a = dir.dwLen > 0 && dir.pStr[dir.dwLen - 1] == C('/');
    bool b = name.dwLen > 0 && name.pStr[0] == C('/');
    const C* np = name.pStr;
    uint32_t nn = name.dwLen;
    // Both sides have the slash, so the name's is skipped by moving the local pointer; name itself
    // is not changed.
    if (a && b) {
        ++np;
        --nn;
    }
    if (a || b) return ConcatTexts<S, C>(dir.pStr, dir.dwLen, np, nn, out);
    // Neither side has the slash: insert one.
    size_t n = size_t(dir.dwLen) + 1 + nn;
    auto* p = static_cast<C*>(std::malloc((n + 1) * sizeof(C)));
    if (!p) return false;
    if (dir.dwLen) std::memcpy(p, dir.pStr, dir.dwLen * sizeof(C));
    p[dir.dwLen] = C('/');
    if (nn) std::memcpy(p + dir.dwLen + 1, np, nn * sizeof(C));
    p[n] = 0;
    S tmp;
    tmp.pStr = p;
    tmp.dwLen = uint32_t(n);
    MoveStBuf(out, tmp);
    return true;
}

}  // namespace

bool ConcatStStr(const tag_st_str& a, const tag_st_str& b, tag_st_str& out) {
    return ConcatTexts<tag_st_str, char>(a.pStr, a.dwLen, b.pStr, b.dwLen, out);
}

bool ConcatStStrU16(const tag_st_stru16& a, const tag_st_stru16& b, tag_st_stru16& out) {
    return ConcatTexts<tag_st_stru16, char16_t>(a.pStr, a.dwLen, b.pStr, b.dwLen, out);
}

bool JoinPath(const tag_st_str& dir, const tag_st_str& name, tag_st_str& out) {
    return JoinTexts<tag_st_str, char>(dir, name, out);
}

bool JoinPathU16(const tag_st_stru16& dir, const tag_st_stru16& name, tag_st_stru16& out) {
    return JoinTexts<tag_st_stru16, char16_t>(dir, name, out);
}

// Replacing byte by byte is correct for UTF-8, since no byte of a multibyte character equals a
// backslash.
void ToForwardSlashes(tag_st_str& str) {
    for (uint32_t i = 0; i < str.dwLen; ++i)
        if (str.pStr[i] == '\\') str.pStr[i] = '/';
}

// ---- CByteBuffer ----

CByteBuffer::CByteBuffer(const CByteBuffer& other) : m_dwGranularity(other.m_dwGranularity) {
    Assign(other.m_pData, other.m_dwLen);
}

CByteBuffer& CByteBuffer::operator=(const CByteBuffer& other) {
    // The target keeps its own granularity; the copy constructor takes over the other's.
    if (this != &other) Assign(other.m_pData, other.m_dwLen);
    return *this;
}

CByteBuffer& CByteBuffer::operator=(const tag_st_buf& buf) {
    Assign(buf.pData, buf.dwLen);
    return *this;
}

// Sets the length to n and grows the block only when the capacity is too small. A failure frees
// the old content as well. Bytes past the old length are not initialised.
bool CByteBuffer::Alloc(uint32_t n) {
    if (m_dwCapacity >= n) {
        m_dwLen = n;
        return true;
    }
    // Rounds n up to a multiple of the granularity: with 1024, n = 1500 gives 1024 * (1499 / 1024
    // + 1) = 2048. n = 0 has already returned above, so n - 1 cannot wrap.
    uint64_t cap = uint64_t(m_dwGranularity) * ((uint64_t(n) - 1) / m_dwGranularity + 1);
    if (cap > 0xFFFFFFFFu) {
        Free();
        return false;
    }
    auto* p = static_cast<uint8_t*>(std::malloc(size_t(cap)));
    if (!p) {
        Free();
        return false;
    }
    // Keep the content and free the old block (the old form leaked it).
    if (m_pData && m_dwLen) std::memcpy(p, m_pData, m_dwLen < n ? m_dwLen : n);
    std::free(m_pData);
    m_pData = p;
    m_dwCapacity = uint32_t(cap);
    m_dwLen = n;
    return true;
}

void CByteBuffer::Free() {
    std::free(m_pData);
    m_pData = nullptr;
    m_dwLen = 0;
    m_dwCapacity = 0;
}

// Null or n = 0 frees the block and succeeds. The buffer's own start address is refused.
bool CByteBuffer::Assign(const void* bytes, uint32_t n) {
    if (bytes && bytes == m_pData) return false;
    if (!bytes || n == 0) {
        Free();
        return true;
    }
    if (!Alloc(n)) return false;
    std::memcpy(m_pData, bytes, n);
    return true;
}

// Takes ownership of a block that must come from malloc, since free releases it later. With n = 0
// the block is freed at once; the buffer's own block is refused.
bool CByteBuffer::Attach(void* block, uint32_t n) {
    if (block && block == m_pData) return false;
    Free();
    if (!block || n == 0) {
        std::free(block);
        return true;
    }
    m_pData = static_cast<uint8_t*>(block);
    m_dwLen = m_dwCapacity = n;
    return true;
}

// The caller now owns the block and must release it with free.
uint8_t* CByteBuffer::Detach() {
    uint8_t* p = m_pData;
    m_pData = nullptr;
    m_dwLen = m_dwCapacity = 0;
    return p;
}

// Null is returned for n = 0 as well as for a failed allocation; the buffer is empty in both
// cases.
uint8_t* CByteBuffer::Resize(uint32_t n) {
    if (n == 0) {
        Free();
        return nullptr;
    }
    if (!Alloc(n)) return nullptr;
    return m_pData;
}

uint8_t* CByteBuffer::Append(const void* bytes, uint32_t n) {
    if (!bytes || n == 0) return nullptr;
    // The old length is saved because Alloc overwrites m_dwLen, and the new bytes go right behind
    // it.
    uint32_t old = m_dwLen;
    if (uint64_t(old) + n > 0xFFFFFFFFu) return nullptr;
    // The source may lie inside our own block.
    if (m_pData && bytes >= m_pData && bytes < m_pData + m_dwCapacity) {
        // Growing may free the block the source lies in, so the bytes are saved first. The second
        // call gets an outside address and does not come back here.
        CByteBuffer copy;
        if (!copy.Assign(bytes, n)) return nullptr;
        return Append(copy.GetData(), n);
    }
    // A failure here loses the old content too, unlike the earlier null returns for empty or
    // oversized input.
    if (!Alloc(old + n)) return nullptr;
    std::memcpy(m_pData + old, bytes, n);
    return m_pData;
}

// Common bytes decide first, then the shorter content sorts lower: "ab" against "abc" gives -1.
// Null gives -1 even when this buffer is empty.
int CByteBuffer::Compare(const void* bytes, uint32_t n) const {
    if (!bytes) return -1;
    if (n == m_dwLen) return n ? std::memcmp(m_pData, bytes, n) : 0;
    uint32_t m = n < m_dwLen ? n : m_dwLen;
    int r = m ? std::memcmp(m_pData, bytes, m) : 0;
    if (r) return r;
    return m_dwLen < n ? -1 : 1;
}

bool CByteBuffer::ToStBuf(tag_st_buf& out) const { return SetStBuf(out, m_pData, m_dwLen); }

// ---- CZRFileRead ----

bool CZRFileRead::Open(const char* utf8_path) {
    Close();
    m_fp = FOpenUTF8(utf8_path, "rb");
    return m_fp != nullptr;
}

bool CZRFileRead::Open(const char16_t* utf16_path) {
    str_utf8 path;
    tag_st_stru16 w(utf16_path, -1);
    path = w;
    return Open(path.GetBuf());
}

// Leaves the position at the start of the file, whatever it was before. Returns -1 when no file is
// open.
long CZRFileRead::GetSize() {
    if (!m_fp) return -1;
    std::fseek(m_fp, 0, SEEK_END);
    long n = std::ftell(m_fp);
    std::fseek(m_fp, 0, SEEK_SET);
    return n;
}

// dest must have room for GetSize() bytes. That call also rewinds, so reading starts at the
// beginning each time; the result is the number of bytes actually read, 0 without an open file.
long CZRFileRead::ReadAll(void* dest) {
    if (!m_fp) return 0;
    long n = GetSize();
    if (n <= 0) return 0;
    return long(std::fread(dest, 1, size_t(n), m_fp));
}

void CZRFileRead::Close() {
    if (m_fp) std::fclose(m_fp);
    // Clearing the pointer lets Close be called again, as Open does before each new file.
    m_fp = nullptr;
}
