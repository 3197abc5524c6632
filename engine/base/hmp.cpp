/*
 * Stores typed values in two reference-counted containers, one looked up by key and one by index,
 * and turns them into a little-endian binary block and back. Both keep items that hold either
 * bytes or a counted reference to another object, and share the helpers that build, read, write
 * and parse items. Saving runs the same writer twice, first on a serializer that merely counts,
 * then on a block of exactly that size. Loading walks a borrowed block and checks sizes against
 * the bytes left. An object obtained from a getter or create call carries a reference that the
 * caller must release.
 */
#include "engine/base/hmp.h"

#include <cstring>
#include <limits>

namespace {

// Payload width that the typed getters demand; 0 = any.
uint32_t FixedWidth(uint32_t type) {
    switch (type) {
        case HMP_OBJECT: return 4;
        case HMP_BOOL:
        case HMP_CHAR:
        case HMP_UCHAR: return 1;
        case HMP_SHORT:
        case HMP_USHORT: return 2;
        case HMP_INT:
        case HMP_UINT: return 4;
        case HMP_INT64:
        case HMP_UINT64: return 8;
        default: return 0;
    }
}

bool IsNested(uint32_t type) { return type == HMP_BUNDLER || type == HMP_ARRAY; }

bool MakeKey(const char* key, char out[kHmpKeyLen]) {
    if (!key) return false;
    // Looks one byte past the limit to tell a full key from one that is too long. A key of exactly
    // kHmpKeyLen bytes is accepted and has no terminator.
    size_t n = strnlen(key, kHmpKeyLen + 1);
    if (n > size_t(kHmpKeyLen)) return false;
    std::memset(out, 0, kHmpKeyLen);
    std::memcpy(out, key, n);
    return true;
}

hmp_item Scalar(uint32_t type, uint64_t v) {
    hmp_item it;
    it.type = type;
    it.len = FixedWidth(type);
    // One zero byte follows the payload and is not counted in len. An HMP_INT of -2 is stored as
    // FE FF FF FF 00 with len 4.
    it.data.resize(it.len + 1, 0);
    for (uint32_t i = 0; i < it.len; ++i) it.data[i] = uint8_t(v >> (8 * i));
    return it;
}

// Copies the bytes and adds a zero that len leaves out, so a string handed out by pointer is also
// terminated.
hmp_item Bytes(uint32_t type, const void* bytes, uint32_t n) {
    hmp_item it;
    it.type = type;
    it.len = n;
    it.data.resize(size_t(n) + 1, 0);
    if (n) std::memcpy(it.data.data(), bytes, n);
    return it;
}

// The item takes its own reference, released by its destructor, so the caller keeps the one it had
// even when storing fails. len is 4 so that Insert, which refuses empty items, accepts it.
hmp_item Ref(uint32_t type, hmp_object* obj) {
    hmp_item it;
    it.type = type;
    it.len = 4;
    it.ref = obj;
    obj->AddRef();
    return it;
}

uint64_t LoadLE(const hmp_item& it) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < it.len; ++i) v |= uint64_t(it.data[i]) << (8 * i);
    return v;
}

template <class T>
bool GetScalar(const hmp_item* it, T& out) {
    // Items parsed from a block carry whatever length was written there, so it is compared with
    // the width of the type before any byte is loaded.
    if (!it || it->len != FixedWidth(it->type) || it->data.size() < it->len) return false;
    // The narrowing cast brings the sign back: an HMP_CHAR byte of FF loads as 255 and becomes -1
    // in an int8_t.
    out = static_cast<T>(LoadLE(*it));
    return true;
}

bool GetBool(const hmp_item* it, bool& out) {
    uint8_t v;
    if (!GetScalar(it, v)) return false;
    out = v != 0;
    return true;
}

// Returns a new reference for the caller. The cast down relies on Find or At having matched the
// item's type first. An HMP_OBJECT item parsed from a block has no ref and gives false.
template <class T>
bool GetRef(const hmp_item* it, T*& out) {
    if (!it || !it->ref) return false;
    it->ref->AddRef();
    out = static_cast<T*>(it->ref);
    return true;
}

bool GetWString(const hmp_item* it, tag_st_buf& out) {
    if (!it) return false;
    // An empty value succeeds with out left as it was.
    if (it->len == 0) return true;
    return out.Assign(it->data.data(), int(it->len));
}

// Writes the items of a bundle (with keys) or an array. Object items are
// never written, so they are not counted either.
bool WriteItems(hmp_serialize& s, uint32_t magic, bool withKeys, const std::vector<hmp_item>& items, int depth) {
    // Bounds the recursion, and so also ends it for containers that hold each other in a cycle;
    // the write then fails.
    if (depth > kHmpMaxDepth) return false;
    uint32_t count = 0;
    for (const hmp_item& it : items)
        if (it.type != HMP_OBJECT) ++count;
    s.write_uint(magic);
    s.write_uint(count);
    for (const hmp_item& it : items) {
        if (it.type == HMP_OBJECT) continue;
        if (withKeys) s.write(it.key, kHmpKeyLen);
        s.write_uint(it.type);
        if (!IsNested(it.type)) {
            s.write_uint(it.len);
            s.write(it.data.data(), it.len);
            continue;
        }
        // The nested size is unknown until the content is written, so the length goes in as a
        // placeholder and its position is kept.
        const uint64_t lenPos = s.tell();
        s.write_uint(it.len);
        const auto* b = dynamic_cast<const hmp_bundler_impl*>(it.ref);
        const auto* a = dynamic_cast<const hmp_array_impl*>(it.ref);
        // Nested content can be written for the two implementation classes here; an object of
        // another class, or none, fails the whole write.
        const bool ok = it.type == HMP_BUNDLER ? b && b->Write(s, depth + 1) : a && a->Write(s, depth + 1);
        if (!ok) return false;
        const uint64_t end = s.tell();
        // The 4 bytes of the length field itself are not counted. An empty nested bundle is a
        // magic and a count: with lenPos 100, end is 112 and nested is 8.
        const uint64_t nested = end - lenPos - 4;
        if (nested > std::numeric_limits<uint32_t>::max()) return false;
        s.seek(0, int64_t(lenPos));
        s.write_uint(uint32_t(nested));
        s.seek(0, int64_t(end));
    }
    return true;
}

bool ReadItems(hmp_serialize& s, uint32_t magic, bool withKeys, std::vector<hmp_item>& items, int depth) {
    // Old items go before anything is checked, so a failed read leaves the container with just the
    // items parsed before the failure.
    items.clear();
    if (depth > kHmpMaxDepth || !s.expect_uint(magic, true)) return false;
    uint32_t count;
    if (!s.read_uint(count)) return false;
    // Smallest item: key (bundles), type and length with no payload.
    const uint64_t minItem = withKeys ? kHmpKeyLen + 8 : 8;
    // Rejects a count the remaining bytes cannot hold before reserve allocates for it. With 80
    // bytes left in an array, at most 10 items are allowed.
    if (count > s.left() / minItem) return false;
    items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        hmp_item it;
        if (withKeys && !s.read(it.key, kHmpKeyLen)) return false;
        if (!s.read_uint(it.type) || !s.read_uint(it.len)) return false;
        if (it.type == HMP_OBJECT) {
            it.len = 4;  // a reference that was never written
        } else if (it.type == HMP_BUNDLER) {
            hmp_bundler* b = nullptr;
            hmp_bundler_impl::CreateInstance(&b);
            // The creation reference passes to the item without an AddRef, and storing it before
            // Read lets the item's destructor release it when Read fails.
            it.ref = b;
            if (!static_cast<hmp_bundler_impl*>(b)->Read(s, depth + 1)) return false;
        } else if (it.type == HMP_ARRAY) {
            hmp_array* a = nullptr;
            hmp_array_impl::CreateInstance(&a);
            it.ref = a;
            if (!static_cast<hmp_array_impl*>(a)->Read(s, depth + 1)) return false;
        } else {
            // Tested before resize, so a huge length in a short block allocates nothing.
            if (it.len > s.left()) return false;
            it.data.resize(size_t(it.len) + 1, 0);
            if (!s.read(it.data.data(), it.len)) return false;
        }
        items.push_back(std::move(it));
    }
    return true;
}

template <class Impl>
bool SerializeTo(const Impl& obj, uint8_t*& block, uint32_t& size) {
    hmp_serialize_impl counter;
    // The counting pass also performs the seeks for nested lengths, so both passes take the same
    // path and end at the same position.
    if (!obj.Write(counter, 0) || counter.tell() > std::numeric_limits<uint32_t>::max()) return false;
    hmp_serialize_impl out(uint32_t(counter.tell()));
    if (!out.ok() || !obj.Write(out, 0)) return false;
    // Ownership of the block goes to the caller, to be released with free since it came from
    // calloc.
    return out.detach(block, size, true);
}

}  // namespace

// ---- hmp_item ----

hmp_item::hmp_item(hmp_item&& o) noexcept : type(o.type), len(o.len), data(std::move(o.data)), ref(o.ref) {
    std::memcpy(key, o.key, kHmpKeyLen);
    // Without this both items would release the same reference.
    o.ref = nullptr;
}

hmp_item& hmp_item::operator=(hmp_item&& o) noexcept {
    if (this != &o) {
        if (ref) ref->Release();
        std::memcpy(key, o.key, kHmpKeyLen);
        type = o.type;
        len = o.len;
        data = std::move(o.data);
        ref = o.ref;
        o.ref = nullptr;
    }
    return *this;
}

hmp_item::~hmp_item() {
    if (ref) ref->Release();
}

// ---- hmp_serialize_impl ----

hmp_serialize_impl::hmp_serialize_impl(uint32_t size) : m_bCounting(false) {
    if (size) {
        m_owned = static_cast<uint8_t*>(std::calloc(size, 1));
        if (!m_owned) {
            m_bOk = false;
            return;
        }
    }
    m_data = m_owned;
    m_end = size;
}

// Borrows the bytes without copying, so they must outlive this object. Null bytes count as an
// empty block whatever the size.
hmp_serialize_impl::hmp_serialize_impl(const void* bytes, uint32_t size)
    : m_data(static_cast<const uint8_t*>(bytes)), m_end(bytes ? size : 0), m_bCounting(false) {}

hmp_serialize_impl::~hmp_serialize_impl() { std::free(m_owned); }

bool hmp_serialize_impl::write(const void* bytes, uint32_t n) {
    // Copies what fits and drops the rest, while m_pos advances by the full n. With 3 bytes of
    // room and n = 5, 3 are stored and the position moves by 5.
    if (m_owned && m_pos < m_end && n) {
        uint64_t room = m_end - m_pos;
        std::memcpy(m_owned + m_pos, bytes, size_t(n < room ? n : room));
    }
    m_pos += n;
    // While counting, the end grows with the writes, which lets seek go back to a length field and
    // return.
    if (m_bCounting && m_pos > m_end) m_end = m_pos;
    return true;
}

bool hmp_serialize_impl::read(void* out, uint32_t n) {
    if (left() < n) return false;
    if (n) std::memcpy(out, m_data + m_pos, n);
    m_pos += n;
    return true;
}

bool hmp_serialize_impl::write_uint(uint32_t v) {
    const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return write(le, 4);
}

bool hmp_serialize_impl::read_uint(uint32_t& v) {
    uint8_t le[4];
    if (!read(le, 4)) return false;
    v = uint32_t(le[0]) | uint32_t(le[1]) << 8 | uint32_t(le[2]) << 16 | uint32_t(le[3]) << 24;
    return true;
}

// With keep, a match is consumed; without it the call is a peek. A mismatch puts the position back
// in both cases.
bool hmp_serialize_impl::expect_uint(uint32_t v, bool keep) {
    const uint64_t at = m_pos;
    uint32_t got;
    if (!read_uint(got)) return false;
    const bool match = got == v;
    if (!match || !keep) m_pos = at;
    return match;
}

bool hmp_serialize_impl::write_blob(const void* bytes, uint32_t n) {
    write_uint(n);
    return write(bytes, n);
}

// Hands out a pointer into the block, valid as long as the block is. When the payload is cut
// short, the position returns to the length field.
bool hmp_serialize_impl::read_blob_ptr(const uint8_t*& p, uint32_t& n) {
    const uint64_t at = m_pos;
    uint32_t len;
    if (!read_uint(len)) return false;
    if (left() < len) {
        m_pos = at;
        return false;
    }
    p = m_data + m_pos;
    n = len;
    m_pos += len;
    return true;
}

bool hmp_serialize_impl::detach(uint8_t*& block, uint32_t& size, bool reset) {
    if (!m_owned) return false;
    block = m_owned;
    // The size follows the current position, not the capacity, so writing must finish at the end
    // of the data. It is capped for writes that ran past the end.
    size = uint32_t(m_pos < m_end ? m_pos : m_end);
    m_owned = nullptr;
    m_data = nullptr;
    if (reset) m_pos = m_end = 0;
    return true;
}

bool hmp_serialize_impl::seek(int origin, int64_t offset) {
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = int64_t(m_pos); break;
        case 2: base = int64_t(m_end); break;
        default: return false;
    }
    const int64_t to = base + offset;
    // The end itself is a valid target, but nothing beyond it. Origin 2 with offset -4 and an end
    // of 20 moves to 16; a refused seek leaves the position alone.
    if (to < 0 || uint64_t(to) > m_end) return false;
    m_pos = uint64_t(to);
    return true;
}

// ---- hmp_bundler_impl ----

bool hmp_bundler_impl::CreateInstance(hmp_bundler** out) {
    if (!out) return false;
    *out = new hmp_bundler_impl();
    return true;
}

bool hmp_bundler_impl::is_kind_of(const char* name) const {
    if (!name) return false;
    return !std::strcmp(name, "hmp_object") || !std::strcmp(name, "hmp_bundler_read") ||
           !std::strcmp(name, "hmp_bundler") || !std::strcmp(name, "hmp_bundler_impl");
}

uint32_t hmp_bundler_impl::AddRef() { return ++m_nRef; }

uint32_t hmp_bundler_impl::Release() {
    // Kept in a local because the members are gone after delete.
    const uint32_t n = --m_nRef;
    if (n == 0) delete this;
    return n;
}

// The first item with the key decides, and a different type gives null instead of a further
// search. In a parsed block that repeats a key, the first one wins. The pointer lasts until
// m_items changes.
const hmp_item* hmp_bundler_impl::Find(const char* key, uint32_t type) const {
    char k[kHmpKeyLen];
    if (!MakeKey(key, k)) return nullptr;
    for (const hmp_item& it : m_items)
        if (!std::memcmp(it.key, k, kHmpKeyLen)) return it.type == type ? &it : nullptr;
    return nullptr;
}

// A key keeps the type it was first stored with: after set_int, set_uint on the same key returns
// false and the old value stays. Removing the key first allows a new type.
bool hmp_bundler_impl::Set(const char* key, hmp_item&& item) {
    if (!MakeKey(key, item.key)) return false;
    for (hmp_item& it : m_items) {
        if (std::memcmp(it.key, item.key, kHmpKeyLen)) continue;
        if (it.type != item.type) return false;
        // The new item already holds its reference, so storing the same object again does not drop
        // its count to zero in between. The item keeps its place, and with it its index in
        // get_item.
        it = std::move(item);
        return true;
    }
    m_items.push_back(std::move(item));
    return true;
}

bool hmp_bundler_impl::Remove(const char* key, uint32_t type) {
    const hmp_item* it = Find(key, type);
    if (!it) return false;
    m_items.erase(m_items.begin() + (it - m_items.data()));
    return true;
}

bool hmp_bundler_impl::Write(hmp_serialize& s, int depth) const {
    return WriteItems(s, kHmpBundlerMagic, true, m_items, depth);
}

bool hmp_bundler_impl::Read(hmp_serialize& s, int depth) {
    return ReadItems(s, kHmpBundlerMagic, true, m_items, depth);
}

bool hmp_bundler_impl::serialize(uint8_t*& block, uint32_t& size) const { return SerializeTo(*this, block, size); }

bool hmp_bundler_impl::deserialize(const void* bytes, uint32_t size) {
    // The serializer borrows the bytes for this call and ReadItems copies the payloads, so the
    // caller may free them afterwards.
    hmp_serialize_impl s(bytes, size);
    return Read(s, 0);
}

bool hmp_bundler_impl::get_object(const char* key, hmp_object*& out) const { return GetRef(Find(key, HMP_OBJECT), out); }
bool hmp_bundler_impl::get_bool(const char* key, bool& out) const { return GetBool(Find(key, HMP_BOOL), out); }
bool hmp_bundler_impl::get_char(const char* key, int8_t& out) const { return GetScalar(Find(key, HMP_CHAR), out); }
bool hmp_bundler_impl::get_uchar(const char* key, uint8_t& out) const { return GetScalar(Find(key, HMP_UCHAR), out); }
bool hmp_bundler_impl::get_short(const char* key, int16_t& out) const { return GetScalar(Find(key, HMP_SHORT), out); }
bool hmp_bundler_impl::get_ushort(const char* key, uint16_t& out) const {
    return GetScalar(Find(key, HMP_USHORT), out);
}
bool hmp_bundler_impl::get_int(const char* key, int32_t& out) const { return GetScalar(Find(key, HMP_INT), out); }
bool hmp_bundler_impl::get_uint(const char* key, uint32_t& out) const { return GetScalar(Find(key, HMP_UINT), out); }
bool hmp_bundler_impl::get_int64(const char* key, int64_t& out) const { return GetScalar(Find(key, HMP_INT64), out); }
bool hmp_bundler_impl::get_uint64(const char* key, uint64_t& out) const {
    return GetScalar(Find(key, HMP_UINT64), out);
}

// p points into the stored item and lasts until that item is replaced or removed or the bundle is
// destroyed. n leaves out the terminating zero.
bool hmp_bundler_impl::get_string(const char* key, const char*& p, uint32_t& n) const {
    const hmp_item* it = Find(key, HMP_STRING);
    if (!it) return false;
    p = reinterpret_cast<const char*>(it->data.data());
    n = it->len;
    return true;
}

bool hmp_bundler_impl::get_buffer(const char* key, const uint8_t*& p, uint32_t& n) const {
    const hmp_item* it = Find(key, HMP_BUFFER);
    if (!it) return false;
    p = it->data.data();
    n = it->len;
    return true;
}

// Accepts any type, unlike Find, so it tells a missing key from one stored with another type.
bool hmp_bundler_impl::get_type(const char* key, uint32_t& type) const {
    char k[kHmpKeyLen];
    if (!MakeKey(key, k)) return false;
    for (const hmp_item& it : m_items) {
        if (!std::memcmp(it.key, k, kHmpKeyLen)) {
            type = it.type;
            return true;
        }
    }
    return false;
}

bool hmp_bundler_impl::get_wstring(const char* key, tag_st_buf& out) const {
    return GetWString(Find(key, HMP_BUFFER), out);
}

bool hmp_bundler_impl::get_item(int index, char key[kHmpKeyLen], uint32_t& type, uint32_t& len) const {
    if (index < 0 || size_t(index) >= m_items.size()) return false;
    const hmp_item& it = m_items[size_t(index)];
    // Copies the full padded field; a key that fills it has no terminator, so the caller must
    // bound its length by kHmpKeyLen.
    std::memcpy(key, it.key, kHmpKeyLen);
    type = it.type;
    len = it.len;
    return true;
}

bool hmp_bundler_impl::get_bundler_read(const char* key, hmp_bundler_read*& out) const {
    return GetRef(Find(key, HMP_BUNDLER), out);
}
bool hmp_bundler_impl::get_array_read(const char* key, hmp_array_read*& out) const {
    return GetRef(Find(key, HMP_ARRAY), out);
}
bool hmp_bundler_impl::get_bundler(const char* key, hmp_bundler*& out) const {
    return GetRef(Find(key, HMP_BUNDLER), out);
}
bool hmp_bundler_impl::get_array(const char* key, hmp_array*& out) const { return GetRef(Find(key, HMP_ARRAY), out); }

bool hmp_bundler_impl::set_object(const char* key, hmp_object* obj) {
    // Holding itself would keep the count above zero for good.
    if (!obj || obj == this) return false;
    return Set(key, Ref(HMP_OBJECT, obj));
}
bool hmp_bundler_impl::set_bool(const char* key, bool v) { return Set(key, Scalar(HMP_BOOL, v ? 1 : 0)); }
bool hmp_bundler_impl::set_char(const char* key, int8_t v) { return Set(key, Scalar(HMP_CHAR, uint8_t(v))); }
bool hmp_bundler_impl::set_uchar(const char* key, uint8_t v) { return Set(key, Scalar(HMP_UCHAR, v)); }
bool hmp_bundler_impl::set_short(const char* key, int16_t v) { return Set(key, Scalar(HMP_SHORT, uint16_t(v))); }
bool hmp_bundler_impl::set_ushort(const char* key, uint16_t v) { return Set(key, Scalar(HMP_USHORT, v)); }
bool hmp_bundler_impl::set_int(const char* key, int32_t v) { return Set(key, Scalar(HMP_INT, uint32_t(v))); }
bool hmp_bundler_impl::set_uint(const char* key, uint32_t v) { return Set(key, Scalar(HMP_UINT, v)); }
bool hmp_bundler_impl::set_int64(const char* key, int64_t v) { return Set(key, Scalar(HMP_INT64, uint64_t(v))); }
bool hmp_bundler_impl::set_uint64(const char* key, uint64_t v) { return Set(key, Scalar(HMP_UINT64, v)); }

bool hmp_bundler_impl::set_string(const char* key, const char* bytes, uint32_t n) {
    if (!bytes) return false;
    return Set(key, Bytes(HMP_STRING, bytes, n));
}

bool hmp_bundler_impl::set_buffer(const char* key, const void* bytes, uint32_t n) {
    if (!bytes && n) return false;
    return Set(key, Bytes(HMP_BUFFER, bytes, n));
}

bool hmp_bundler_impl::set_buf(const char* key, const tag_st_buf& buf) {
    // The length of a null buffer is ignored, so it is stored as an empty value instead of being
    // refused.
    return set_buffer(key, buf.pData, buf.pData ? buf.dwLen : 0);
}

bool hmp_bundler_impl::set_bundler(const char* key, hmp_bundler* b) {
    if (!b || b == this) return false;
    return Set(key, Ref(HMP_BUNDLER, b));
}

bool hmp_bundler_impl::set_array(const char* key, hmp_array* a) {
    if (!a) return false;
    return Set(key, Ref(HMP_ARRAY, a));
}

bool hmp_bundler_impl::create_array(const char* key, hmp_array*& out) {
    hmp_array* a = nullptr;
    hmp_array_impl::CreateInstance(&a);
    // Fails for a key that is null, too long or in use with another type. Dropping the creation
    // reference then destroys the array.
    if (!set_array(key, a)) {
        a->Release();
        return false;
    }
    out = a;
    return true;
}

bool hmp_bundler_impl::create_bundler(const char* key, hmp_bundler*& out) {
    hmp_bundler* b = nullptr;
    CreateInstance(&b);
    if (!set_bundler(key, b)) {
        b->Release();
        return false;
    }
    out = b;
    return true;
}

// ---- hmp_array_impl ----

bool hmp_array_impl::CreateInstance(hmp_array** out) {
    if (!out) return false;
    *out = new hmp_array_impl();
    return true;
}

bool hmp_array_impl::is_kind_of(const char* name) const {
    if (!name) return false;
    return !std::strcmp(name, "hmp_object") || !std::strcmp(name, "hmp_array_read") ||
           !std::strcmp(name, "hmp_array") || !std::strcmp(name, "hmp_array_impl");
}

uint32_t hmp_array_impl::AddRef() { return ++m_nRef; }

uint32_t hmp_array_impl::Release() {
    const uint32_t n = --m_nRef;
    if (n == 0) delete this;
    return n;
}

const hmp_item* hmp_array_impl::At(int index, uint32_t type) const {
    if (index < 0 || size_t(index) >= m_items.size()) return nullptr;
    const hmp_item& it = m_items[size_t(index)];
    return it.type == type ? &it : nullptr;
}

// Inserts before index, or appends when index is outside the array. With 3 items, index 1 moves
// two of them up, while -1 and 3 both append.
bool hmp_array_impl::Insert(int index, hmp_item&& item) {
    if (item.len == 0) return false;
    if (index < 0 || size_t(index) >= m_items.size())
        m_items.push_back(std::move(item));
    else
        m_items.insert(m_items.begin() + index, std::move(item));
    return true;
}

bool hmp_array_impl::Remove(int index, uint32_t type) {
    if (!At(index, type)) return false;
    m_items.erase(m_items.begin() + index);
    return true;
}

bool hmp_array_impl::Write(hmp_serialize& s, int depth) const {
    return WriteItems(s, kHmpArrayMagic, false, m_items, depth);
}

bool hmp_array_impl::Read(hmp_serialize& s, int depth) { return ReadItems(s, kHmpArrayMagic, false, m_items, depth); }

bool hmp_array_impl::serialize(uint8_t*& block, uint32_t& size) const { return SerializeTo(*this, block, size); }

bool hmp_array_impl::deserialize(const void* bytes, uint32_t size) {
    hmp_serialize_impl s(bytes, size);
    return Read(s, 0);
}

bool hmp_array_impl::get_type(int index, uint32_t& type) const {
    if (index < 0 || size_t(index) >= m_items.size()) return false;
    type = m_items[size_t(index)].type;
    return true;
}

bool hmp_array_impl::get_object(int index, hmp_object*& out) const { return GetRef(At(index, HMP_OBJECT), out); }
bool hmp_array_impl::get_bool(int index, bool& out) const { return GetBool(At(index, HMP_BOOL), out); }
bool hmp_array_impl::get_char(int index, int8_t& out) const { return GetScalar(At(index, HMP_CHAR), out); }
bool hmp_array_impl::get_uchar(int index, uint8_t& out) const { return GetScalar(At(index, HMP_UCHAR), out); }
bool hmp_array_impl::get_short(int index, int16_t& out) const { return GetScalar(At(index, HMP_SHORT), out); }
bool hmp_array_impl::get_ushort(int index, uint16_t& out) const { return GetScalar(At(index, HMP_USHORT), out); }
bool hmp_array_impl::get_int(int index, int32_t& out) const { return GetScalar(At(index, HMP_INT), out); }
bool hmp_array_impl::get_uint(int index, uint32_t& out) const { return GetScalar(At(index, HMP_UINT), out); }
bool hmp_array_impl::get_int64(int index, int64_t& out) const { return GetScalar(At(index, HMP_INT64), out); }
bool hmp_array_impl::get_uint64(int index, uint64_t& out) const { return GetScalar(At(index, HMP_UINT64), out); }

bool hmp_array_impl::get_string(int index, const char*& p, uint32_t& n) const {
    const hmp_item* it = At(index, HMP_STRING);
    if (!it) return false;
    // Valid until the item is removed or the array is destroyed or read again. Inserting other
    // items may move this item, but not the bytes it owns.
    p = reinterpret_cast<const char*>(it->data.data());
    n = it->len;
    return true;
}

bool hmp_array_impl::get_buffer(int index, const uint8_t*& p, uint32_t& n) const {
    const hmp_item* it = At(index, HMP_BUFFER);
    if (!it) return false;
    p = it->data.data();
    n = it->len;
    return true;
}

// Wide text is looked up as HMP_BUFFER, so a value stored with insert_string is not found here.
bool hmp_array_impl::get_wstring(int index, tag_st_buf& out) const { return GetWString(At(index, HMP_BUFFER), out); }

bool hmp_array_impl::get_bundler_read(int index, hmp_bundler_read*& out) const {
    return GetRef(At(index, HMP_BUNDLER), out);
}
bool hmp_array_impl::get_array_read(int index, hmp_array_read*& out) const {
    return GetRef(At(index, HMP_ARRAY), out);
}
bool hmp_array_impl::get_bundler(int index, hmp_bundler*& out) const { return GetRef(At(index, HMP_BUNDLER), out); }
bool hmp_array_impl::get_array(int index, hmp_array*& out) const { return GetRef(At(index, HMP_ARRAY), out); }

bool hmp_array_impl::insert_object(int index, hmp_object* obj) {
    if (!obj || obj == this) return false;
    return Insert(index, Ref(HMP_OBJECT, obj));
}
bool hmp_array_impl::insert_bool(int index, bool v) { return Insert(index, Scalar(HMP_BOOL, v ? 1 : 0)); }
bool hmp_array_impl::insert_char(int index, int8_t v) { return Insert(index, Scalar(HMP_CHAR, uint8_t(v))); }
bool hmp_array_impl::insert_uchar(int index, uint8_t v) { return Insert(index, Scalar(HMP_UCHAR, v)); }
bool hmp_array_impl::insert_short(int index, int16_t v) { return Insert(index, Scalar(HMP_SHORT, uint16_t(v))); }
bool hmp_array_impl::insert_ushort(int index, uint16_t v) { return Insert(index, Scalar(HMP_USHORT, v)); }
bool hmp_array_impl::insert_int(int index, int32_t v) { return Insert(index, Scalar(HMP_INT, uint32_t(v))); }
bool hmp_array_impl::insert_uint(int index, uint32_t v) { return Insert(index, Scalar(HMP_UINT, v)); }
bool hmp_array_impl::insert_int64(int index, int64_t v) { return Insert(index, Scalar(HMP_INT64, uint64_t(v))); }
bool hmp_array_impl::insert_uint64(int index, uint64_t v) { return Insert(index, Scalar(HMP_UINT64, v)); }

bool hmp_array_impl::insert_string(int index, const char* bytes, uint32_t n) {
    if (!bytes || n == 0) return false;
    return Insert(index, Bytes(HMP_STRING, bytes, n));
}

bool hmp_array_impl::insert_buffer(int index, const void* bytes, uint32_t n) {
    if (!bytes || n == 0) return false;
    return Insert(index, Bytes(HMP_BUFFER, bytes, n));
}

bool hmp_array_impl::insert_bundler(int index, hmp_bundler* b) {
    if (!b) return false;
    return Insert(index, Ref(HMP_BUNDLER, b));
}

bool hmp_array_impl::insert_array(int index, hmp_array* a) {
    // The self test is needed here and not in insert_bundler, whose argument is of another class.
    if (!a || a == this) return false;
    return Insert(index, Ref(HMP_ARRAY, a));
}

bool hmp_array_impl::create_bundler(int index, hmp_bundler*& out) {
    hmp_bundler* b = nullptr;
    hmp_bundler_impl::CreateInstance(&b);
    if (!insert_bundler(index, b)) {
        b->Release();
        return false;
    }
    out = b;
    return true;
}

bool hmp_array_impl::create_array(int index, hmp_array*& out) {
    hmp_array* a = nullptr;
    CreateInstance(&a);
    // The item adds its own reference, so on success two exist: the parent's and the caller's,
    // returned through out. After the caller releases out, the nested array lives on in its
    // parent.
    if (!insert_array(index, a)) {
        a->Release();
        return false;
    }
    out = a;
    return true;
}
