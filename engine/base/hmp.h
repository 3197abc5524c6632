/*
 * Declares a container of tagged values and the byte stream it is saved through. Both concrete
 * containers keep their contents as a vector of hmp_item, so the typed calls are thin layers over
 * one tagged record, found by key in a bundle and by index in an array. Read-only interfaces sit
 * beneath the writable ones, so a holder of the read type sees getters and serialize but nothing
 * that changes the contents. Nested containers are shared through reference counts, and Write and
 * Read carry one stream and a depth down the tree. Calls report success as a bool and pass values
 * back through out parameters.
 */
#pragma once
// hmp: a self-describing container of typed values. A bundle maps keys of up
// to 8 characters to values, an array holds values by index; both nest and
// serialise to a little-endian byte format that starts with a magic number.
#include <cstdint>
#include <vector>

#include "engine/base/records.h"

// These tags are what hmp_item::type holds and what get_type and get_item hand out as a plain
// uint32_t, so renumbering one changes what callers see. Numbering starts at 1, which leaves the 0
// of a default-built hmp_item matching no type.
enum hmp_type : uint32_t {
    HMP_OBJECT = 1,   // another hmp object, in memory only
    HMP_BOOL = 2,
    HMP_CHAR = 3,
    HMP_UCHAR = 4,
    HMP_SHORT = 5,
    HMP_USHORT = 6,
    HMP_INT = 7,
    HMP_UINT = 8,
    HMP_INT64 = 9,
    HMP_UINT64 = 10,
    HMP_STRING = 11,  // 8-bit text, no terminator on the wire
    HMP_BUFFER = 12,  // bytes (also UTF-16 text)
    HMP_BUNDLER = 13,
    HMP_ARRAY = 14,
};

// The two numbers differ, so comparing the first u32 tells a bundle from an array before anything
// else is parsed. In little-endian order 0x48420001 lies in the stream as the bytes 01 00 42 48.
constexpr uint32_t kHmpBundlerMagic = 0x48420001;
constexpr uint32_t kHmpArrayMagic = 0x48410001;
// A key of the full 8 characters fills its array and leaves no room for a 0 byte, so code that
// reads a stored key must stop at this length and not rely on strlen.
constexpr int kHmpKeyLen = 8;
// Deepest nesting that is written or read.
constexpr int kHmpMaxDepth = 64;

// Bundles hand out arrays and arrays hand out bundles, so each interface names types that are
// defined further down.
class hmp_bundler_read;
class hmp_bundler;
class hmp_array_read;
class hmp_array;

// Root of the counted types. It declares the count operations but stores no count; each concrete
// container has its own m_nRef. Another class can be kept in a container as HMP_OBJECT once it
// implements these methods.
class hmp_object {
public:
    virtual ~hmp_object() = default;
    virtual bool is_kind_of(const char* name) const = 0;
    // Neither concrete container overrides this, so both answer false however many references they
    // have. It can't serve as a test for a count above 1.
    virtual bool is_shared() const { return false; }
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

// Byte stream over a memory block. With no block, writes only count (a size pass).
class hmp_serialize {
public:
    virtual ~hmp_serialize() = default;
    virtual bool write(const void* bytes, uint32_t n) = 0;
    virtual bool read(void* out, uint32_t n) = 0;
    virtual bool write_uint(uint32_t v) = 0;
    // Reads a u32 and compares it; the position is restored when it differs or keep is false.
    virtual bool expect_uint(uint32_t v, bool keep) = 0;
    // Pairs with read_blob_ptr, which is given no length and reports one, so the byte count has to
    // travel in the stream with the bytes. Plain write and read leave it to both sides to agree on
    // n.
    virtual bool write_blob(const void* bytes, uint32_t n) = 0;
    // Hands back a pointer instead of filling a buffer, so a caller must copy what it wants to
    // keep before the underlying block goes away.
    virtual bool read_blob_ptr(const uint8_t*& p, uint32_t& n) = 0;
    virtual bool detach(uint8_t*& block, uint32_t& size, bool reset) = 0;
    virtual uint64_t tell() const = 0;
    // origin 0 start, 1 current, 2 end.
    virtual bool seek(int origin, int64_t offset) = 0;
    virtual bool read_uint(uint32_t& v) = 0;
    virtual uint64_t left() const = 0;
};

// One class serves three uses, chosen by the constructor: counting, writing and reading. The same
// writing code can thus run twice, first on a counting stream to learn the size, then over a block
// of that size. The contents must not change between the two passes, or the size no longer fits.
class hmp_serialize_impl final : public hmp_serialize {
public:
    // Counting stream.
    hmp_serialize_impl() = default;
    // Writing stream over a new zero-filled block of size bytes (owned).
    explicit hmp_serialize_impl(uint32_t size);
    // Reading stream over the caller's bytes (not kept after the caller's call).
    hmp_serialize_impl(const void* bytes, uint32_t size);
    // m_owned is a raw pointer to a block this stream owns, so a copy would leave two streams
    // claiming one block. With the copies deleted there is no implicit move either, so a stream is
    // passed by reference.
    hmp_serialize_impl(const hmp_serialize_impl&) = delete;
    hmp_serialize_impl& operator=(const hmp_serialize_impl&) = delete;
    ~hmp_serialize_impl() override;

    // A constructor can't return a bool, so this is where a caller learns whether the stream is
    // usable. The defaulted counting constructor leaves it true.
    bool ok() const { return m_bOk; }
    bool write(const void* bytes, uint32_t n) override;
    bool read(void* out, uint32_t n) override;
    bool write_uint(uint32_t v) override;
    bool expect_uint(uint32_t v, bool keep) override;
    bool write_blob(const void* bytes, uint32_t n) override;
    bool read_blob_ptr(const uint8_t*& p, uint32_t& n) override;
    bool detach(uint8_t*& block, uint32_t& size, bool reset) override;
    uint64_t tell() const override { return m_pos; }
    bool seek(int origin, int64_t offset) override;
    bool read_uint(uint32_t& v) override;
    // The comparison comes first because both values are unsigned: position 12 with end 10 gives
    // 0, where a bare subtraction would wrap to a huge number. Position 4 with end 10 gives 6.
    uint64_t left() const override { return m_pos < m_end ? m_end - m_pos : 0; }

private:
    // Kept apart from m_data because a reading stream looks at bytes that belong to the caller;
    // only a block held here is the stream's own to free or hand over.
    uint8_t* m_owned = nullptr;
    const uint8_t* m_data = nullptr;
    // 64 bits wide while lengths are 32, so adding a length can't wrap in practice: 0xFFFFFFF0 +
    // 0x20 is 0x100000010 here but would become 0x10 in 32 bits and pass a bounds check.
    uint64_t m_pos = 0;
    uint64_t m_end = 0;   // block size, or the farthest write of a counting stream
    // The initial values of these members together describe a counting stream, which is why that
    // constructor has nothing left to do.
    bool m_bCounting = true;
    bool m_bOk = true;
};

// Read view of a bundle. Getters return the value apart from the success flag, so a stored 0 or
// false can be told from a missing key.
class hmp_bundler_read : public hmp_object {
public:
    // Writes the bundle into a new malloc'd block that the caller frees.
    virtual bool serialize(uint8_t*& block, uint32_t& size) const = 0;
    virtual bool get_object(const char* key, hmp_object*& out) const = 0;
    virtual bool get_bool(const char* key, bool& out) const = 0;
    virtual bool get_char(const char* key, int8_t& out) const = 0;
    virtual bool get_uchar(const char* key, uint8_t& out) const = 0;
    virtual bool get_short(const char* key, int16_t& out) const = 0;
    virtual bool get_ushort(const char* key, uint16_t& out) const = 0;
    virtual bool get_int(const char* key, int32_t& out) const = 0;
    virtual bool get_uint(const char* key, uint32_t& out) const = 0;
    virtual bool get_int64(const char* key, int64_t& out) const = 0;
    virtual bool get_uint64(const char* key, uint64_t& out) const = 0;
    // Pointer into the item (a 0 byte follows a string) and its length.
    virtual bool get_string(const char* key, const char*& p, uint32_t& n) const = 0;
    // The pointer refers to memory the bundle owns, so replacing or removing the key, or dropping
    // the last reference to the bundle, can leave it dangling.
    virtual bool get_buffer(const char* key, const uint8_t*& p, uint32_t& n) const = 0;
    virtual bool get_type(const char* key, uint32_t& type) const = 0;
    // Copies a buffer item into the record; an empty item leaves it untouched.
    virtual bool get_wstring(const char* key, tag_st_buf& out) const = 0;
    // Lets a caller walk a bundle whose keys it doesn't know, with indexes from 0 to get_count() -
    // 1. The key parameter is really a pointer, so the compiler won't check that the caller's
    // array has 8 bytes, and a full-length key arrives without a terminator.
    virtual bool get_item(int index, char key[kHmpKeyLen], uint32_t& type, uint32_t& len) const = 0;
    // Nested objects are handed out with one more reference for the caller.
    virtual bool get_bundler_read(const char* key, hmp_bundler_read*& out) const = 0;
    virtual bool get_array_read(const char* key, hmp_array_read*& out) const = 0;
    virtual uint32_t get_count() const = 0;
};

// Adds the writing half. A pointer to this converts to hmp_bundler_read by itself but not back, so
// handing out the read type is enough to keep a receiver from calling setters.
class hmp_bundler : public hmp_bundler_read {
public:
    // Clears the bundle and reads it from the bytes.
    virtual bool deserialize(const void* bytes, uint32_t size) = 0;
    virtual bool get_bundler(const char* key, hmp_bundler*& out) const = 0;
    virtual bool get_array(const char* key, hmp_array*& out) const = 0;
    // A key held with another type fails; the same type is replaced in place.
    virtual bool set_object(const char* key, hmp_object* obj) = 0;
    virtual bool set_bool(const char* key, bool v) = 0;
    virtual bool set_char(const char* key, int8_t v) = 0;
    virtual bool set_uchar(const char* key, uint8_t v) = 0;
    virtual bool set_short(const char* key, int16_t v) = 0;
    virtual bool set_ushort(const char* key, uint16_t v) = 0;
    virtual bool set_int(const char* key, int32_t v) = 0;
    virtual bool set_uint(const char* key, uint32_t v) = 0;
    virtual bool set_int64(const char* key, int64_t v) = 0;
    virtual bool set_uint64(const char* key, uint64_t v) = 0;
    // The length is explicit, so the text needs no terminator and n must not count one.
    virtual bool set_string(const char* key, const char* bytes, uint32_t n) = 0;
    virtual bool set_buffer(const char* key, const void* bytes, uint32_t n) = 0;
    // Counterpart of get_wstring, which reads a buffer item back into the same record type. No tag
    // exists for the record itself.
    virtual bool set_buf(const char* key, const tag_st_buf& buf) = 0;
    // The item holds a reference and not a copy, so later changes made through b show up in this
    // bundle too. Placing a bundle somewhere inside itself would form a ring of references that
    // Release can't unwind.
    virtual bool set_bundler(const char* key, hmp_bundler* b) = 0;
    virtual bool set_array(const char* key, hmp_array* a) = 0;
    virtual bool create_array(const char* key, hmp_array*& out) = 0;
    virtual bool create_bundler(const char* key, hmp_bundler*& out) = 0;
    virtual bool remove_object(const char* key) = 0;
    virtual bool remove_bool(const char* key) = 0;
    virtual bool remove_char(const char* key) = 0;
    virtual bool remove_uchar(const char* key) = 0;
    virtual bool remove_short(const char* key) = 0;
    virtual bool remove_ushort(const char* key) = 0;
    virtual bool remove_int(const char* key) = 0;
    virtual bool remove_uint(const char* key) = 0;
    virtual bool remove_int64(const char* key) = 0;
    virtual bool remove_uint64(const char* key) = 0;
    virtual bool remove_string(const char* key) = 0;
    virtual bool remove_buffer(const char* key) = 0;
    virtual bool remove_bundler(const char* key) = 0;
    virtual bool remove_array(const char* key) = 0;
};

// Indexes are signed but get_count is unsigned, so a direct comparison converts the index: -1
// becomes 4294967295 and compares as larger than the count.
class hmp_array_read : public hmp_object {
public:
    virtual uint32_t get_count() const = 0;
    virtual bool get_type(int index, uint32_t& type) const = 0;
    virtual bool get_object(int index, hmp_object*& out) const = 0;
    virtual bool get_bool(int index, bool& out) const = 0;
    virtual bool get_char(int index, int8_t& out) const = 0;
    virtual bool get_uchar(int index, uint8_t& out) const = 0;
    virtual bool get_short(int index, int16_t& out) const = 0;
    virtual bool get_ushort(int index, uint16_t& out) const = 0;
    virtual bool get_int(int index, int32_t& out) const = 0;
    virtual bool get_uint(int index, uint32_t& out) const = 0;
    virtual bool get_int64(int index, int64_t& out) const = 0;
    virtual bool get_uint64(int index, uint64_t& out) const = 0;
    virtual bool get_string(int index, const char*& p, uint32_t& n) const = 0;
    virtual bool get_buffer(int index, const uint8_t*& p, uint32_t& n) const = 0;
    virtual bool get_wstring(int index, tag_st_buf& out) const = 0;
    virtual bool serialize(uint8_t*& block, uint32_t& size) const = 0;
    virtual bool get_bundler_read(int index, hmp_bundler_read*& out) const = 0;
    virtual bool get_array_read(int index, hmp_array_read*& out) const = 0;
};

// There is no setter, so changing an element takes a remove with its type and an insert at the
// same index. This also works for the last one: with 3 elements, removing index 2 leaves 2, and
// inserting at 2 is then past the end and appends.
class hmp_array : public hmp_array_read {
public:
    virtual bool deserialize(const void* bytes, uint32_t size) = 0;
    virtual bool get_bundler(int index, hmp_bundler*& out) const = 0;
    virtual bool get_array(int index, hmp_array*& out) const = 0;
    // Index -1 (or past the end) appends; a zero-length value fails.
    virtual bool insert_object(int index, hmp_object* obj) = 0;
    virtual bool insert_bool(int index, bool v) = 0;
    virtual bool insert_char(int index, int8_t v) = 0;
    virtual bool insert_uchar(int index, uint8_t v) = 0;
    virtual bool insert_short(int index, int16_t v) = 0;
    virtual bool insert_ushort(int index, uint16_t v) = 0;
    virtual bool insert_int(int index, int32_t v) = 0;
    virtual bool insert_uint(int index, uint32_t v) = 0;
    virtual bool insert_int64(int index, int64_t v) = 0;
    virtual bool insert_uint64(int index, uint64_t v) = 0;
    // An empty text can't hold a place in the array. A writer that relies on fixed positions must
    // check the result: if the value meant for index 1 is empty, the next one appended lands at 1
    // instead.
    virtual bool insert_string(int index, const char* bytes, uint32_t n) = 0;
    virtual bool insert_buffer(int index, const void* bytes, uint32_t n) = 0;
    virtual bool insert_bundler(int index, hmp_bundler* b) = 0;
    virtual bool insert_array(int index, hmp_array* a) = 0;
    virtual bool create_bundler(int index, hmp_bundler*& out) = 0;
    virtual bool create_array(int index, hmp_array*& out) = 0;
    virtual bool remove_object(int index) = 0;
    virtual bool remove_bool(int index) = 0;
    virtual bool remove_char(int index) = 0;
    virtual bool remove_uchar(int index) = 0;
    virtual bool remove_short(int index) = 0;
    virtual bool remove_ushort(int index) = 0;
    virtual bool remove_int(int index) = 0;
    virtual bool remove_uint(int index) = 0;
    virtual bool remove_int64(int index) = 0;
    virtual bool remove_uint64(int index) = 0;
    virtual bool remove_string(int index) = 0;
    virtual bool remove_buffer(int index) = 0;
    virtual bool remove_bundler(int index) = 0;
    virtual bool remove_array(int index) = 0;
};

// One value of a bundle or an array. The payload is kept as it lies on the
// wire (little-endian) with a 0 byte after it; types 1, 13 and 14 hold a reference.
struct hmp_item {
    hmp_item() = default;
    // ref is a counted raw pointer, and a member-wise copy would duplicate it without raising the
    // count.
    hmp_item(const hmp_item&) = delete;
    hmp_item& operator=(const hmp_item&) = delete;
    // With copying deleted, std::vector has to move items when it grows or closes a gap, and
    // noexcept means this can't fail halfway. The source must end with a null ref, or one
    // reference would be dropped twice.
    hmp_item(hmp_item&& o) noexcept;
    hmp_item& operator=(hmp_item&& o) noexcept;
    ~hmp_item();

    // Starts zero-filled, so a shorter key has a zero tail: "ID" is two letters and six 0 bytes.
    // Array items have no key to put here.
    char key[kHmpKeyLen] = {};
    uint32_t type = 0;
    // Payload length without the extra 0 byte: the text "abc" has len 3, while data holds 4 bytes.
    uint32_t len = 0;
    std::vector<uint8_t> data;
    // Stays null for plain values. It has the root type because HMP_OBJECT items may be of a class
    // unknown here, so type decides what it may be cast to.
    hmp_object* ref = nullptr;
};

// The constructor and destructor are private, so an instance can't live on the stack. It starts in
// CreateInstance and must end through Release, since a delete through an interface pointer would
// compile but bypass the count.
class hmp_bundler_impl final : public hmp_bundler {
public:
    // A new empty bundle with one reference; false for a null out pointer.
    static bool CreateInstance(hmp_bundler** out);

    bool is_kind_of(const char* name) const override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    bool serialize(uint8_t*& block, uint32_t& size) const override;
    bool get_object(const char* key, hmp_object*& out) const override;
    bool get_bool(const char* key, bool& out) const override;
    bool get_char(const char* key, int8_t& out) const override;
    bool get_uchar(const char* key, uint8_t& out) const override;
    bool get_short(const char* key, int16_t& out) const override;
    bool get_ushort(const char* key, uint16_t& out) const override;
    bool get_int(const char* key, int32_t& out) const override;
    bool get_uint(const char* key, uint32_t& out) const override;
    bool get_int64(const char* key, int64_t& out) const override;
    bool get_uint64(const char* key, uint64_t& out) const override;
    bool get_string(const char* key, const char*& p, uint32_t& n) const override;
    bool get_buffer(const char* key, const uint8_t*& p, uint32_t& n) const override;
    bool get_type(const char* key, uint32_t& type) const override;
    bool get_wstring(const char* key, tag_st_buf& out) const override;
    bool get_item(int index, char key[kHmpKeyLen], uint32_t& type, uint32_t& len) const override;
    bool get_bundler_read(const char* key, hmp_bundler_read*& out) const override;
    bool get_array_read(const char* key, hmp_array_read*& out) const override;
    uint32_t get_count() const override { return uint32_t(m_items.size()); }

    bool deserialize(const void* bytes, uint32_t size) override;
    bool get_bundler(const char* key, hmp_bundler*& out) const override;
    bool get_array(const char* key, hmp_array*& out) const override;
    bool set_object(const char* key, hmp_object* obj) override;
    bool set_bool(const char* key, bool v) override;
    bool set_char(const char* key, int8_t v) override;
    bool set_uchar(const char* key, uint8_t v) override;
    bool set_short(const char* key, int16_t v) override;
    bool set_ushort(const char* key, uint16_t v) override;
    bool set_int(const char* key, int32_t v) override;
    bool set_uint(const char* key, uint32_t v) override;
    bool set_int64(const char* key, int64_t v) override;
    bool set_uint64(const char* key, uint64_t v) override;
    bool set_string(const char* key, const char* bytes, uint32_t n) override;
    bool set_buffer(const char* key, const void* bytes, uint32_t n) override;
    bool set_buf(const char* key, const tag_st_buf& buf) override;
    bool set_bundler(const char* key, hmp_bundler* b) override;
    bool set_array(const char* key, hmp_array* a) override;
    bool create_array(const char* key, hmp_array*& out) override;
    bool create_bundler(const char* key, hmp_bundler*& out) override;
    // The method name supplies the tag and Remove does the work for key and tag together, so these
    // wrappers differ in nothing but the constant they pass.
    bool remove_object(const char* key) override { return Remove(key, HMP_OBJECT); }
    bool remove_bool(const char* key) override { return Remove(key, HMP_BOOL); }
    bool remove_char(const char* key) override { return Remove(key, HMP_CHAR); }
    bool remove_uchar(const char* key) override { return Remove(key, HMP_UCHAR); }
    bool remove_short(const char* key) override { return Remove(key, HMP_SHORT); }
    bool remove_ushort(const char* key) override { return Remove(key, HMP_USHORT); }
    bool remove_int(const char* key) override { return Remove(key, HMP_INT); }
    bool remove_uint(const char* key) override { return Remove(key, HMP_UINT); }
    bool remove_int64(const char* key) override { return Remove(key, HMP_INT64); }
    bool remove_uint64(const char* key) override { return Remove(key, HMP_UINT64); }
    bool remove_string(const char* key) override { return Remove(key, HMP_STRING); }
    bool remove_buffer(const char* key) override { return Remove(key, HMP_BUFFER); }
    bool remove_bundler(const char* key) override { return Remove(key, HMP_BUNDLER); }
    bool remove_array(const char* key) override { return Remove(key, HMP_ARRAY); }

    // Stream forms used for nesting.
    bool Write(hmp_serialize& s, int depth) const;
    // depth is the nesting level that lets recursion stop at kHmpMaxDepth, so a container must
    // give its children a larger value than it received. Taking the abstract stream lets one Write
    // serve the counting pass and the real one.
    bool Read(hmp_serialize& s, int depth);

private:
    hmp_bundler_impl() = default;
    ~hmp_bundler_impl() override = default;
    // The result points into m_items, so it must not be kept across a Set or Remove, which may
    // move or destroy the item.
    const hmp_item* Find(const char* key, uint32_t type) const;
    // Takes the item as an rvalue because hmp_item can't be copied; payload and reference move
    // into the list.
    bool Set(const char* key, hmp_item&& item);
    bool Remove(const char* key, uint32_t type);

    // Destroying this vector runs the destructor of its items, which is why the class destructor
    // can be defaulted even though items may hold references.
    std::vector<hmp_item> m_items;
    // Starts at 1 for the creator, so a new instance needs no AddRef before its first use.
    uint32_t m_nRef = 1;
};

// Array counterpart of hmp_bundler_impl with the same life cycle: private constructor and
// destructor, creation through CreateInstance, end through Release.
class hmp_array_impl final : public hmp_array {
public:
    static bool CreateInstance(hmp_array** out);

    bool is_kind_of(const char* name) const override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    uint32_t get_count() const override { return uint32_t(m_items.size()); }
    bool get_type(int index, uint32_t& type) const override;
    bool get_object(int index, hmp_object*& out) const override;
    bool get_bool(int index, bool& out) const override;
    bool get_char(int index, int8_t& out) const override;
    bool get_uchar(int index, uint8_t& out) const override;
    bool get_short(int index, int16_t& out) const override;
    bool get_ushort(int index, uint16_t& out) const override;
    bool get_int(int index, int32_t& out) const override;
    bool get_uint(int index, uint32_t& out) const override;
    bool get_int64(int index, int64_t& out) const override;
    bool get_uint64(int index, uint64_t& out) const override;
    bool get_string(int index, const char*& p, uint32_t& n) const override;
    bool get_buffer(int index, const uint8_t*& p, uint32_t& n) const override;
    bool get_wstring(int index, tag_st_buf& out) const override;
    bool serialize(uint8_t*& block, uint32_t& size) const override;
    bool get_bundler_read(int index, hmp_bundler_read*& out) const override;
    bool get_array_read(int index, hmp_array_read*& out) const override;

    bool deserialize(const void* bytes, uint32_t size) override;
    bool get_bundler(int index, hmp_bundler*& out) const override;
    bool get_array(int index, hmp_array*& out) const override;
    bool insert_object(int index, hmp_object* obj) override;
    bool insert_bool(int index, bool v) override;
    bool insert_char(int index, int8_t v) override;
    bool insert_uchar(int index, uint8_t v) override;
    bool insert_short(int index, int16_t v) override;
    bool insert_ushort(int index, uint16_t v) override;
    bool insert_int(int index, int32_t v) override;
    bool insert_uint(int index, uint32_t v) override;
    bool insert_int64(int index, int64_t v) override;
    bool insert_uint64(int index, uint64_t v) override;
    bool insert_string(int index, const char* bytes, uint32_t n) override;
    bool insert_buffer(int index, const void* bytes, uint32_t n) override;
    bool insert_bundler(int index, hmp_bundler* b) override;
    bool insert_array(int index, hmp_array* a) override;
    bool create_bundler(int index, hmp_bundler*& out) override;
    bool create_array(int index, hmp_array*& out) override;
    // As in the bundle, the name fixes the tag. An index alone isn't enough: the caller also
    // states which type it expects there.
    bool remove_object(int index) override { return Remove(index, HMP_OBJECT); }
    bool remove_bool(int index) override { return Remove(index, HMP_BOOL); }
    bool remove_char(int index) override { return Remove(index, HMP_CHAR); }
    bool remove_uchar(int index) override { return Remove(index, HMP_UCHAR); }
    bool remove_short(int index) override { return Remove(index, HMP_SHORT); }
    bool remove_ushort(int index) override { return Remove(index, HMP_USHORT); }
    bool remove_int(int index) override { return Remove(index, HMP_INT); }
    bool remove_uint(int index) override { return Remove(index, HMP_UINT); }
    bool remove_int64(int index) override { return Remove(index, HMP_INT64); }
    bool remove_uint64(int index) override { return Remove(index, HMP_UINT64); }
    bool remove_string(int index) override { return Remove(index, HMP_STRING); }
    bool remove_buffer(int index) override { return Remove(index, HMP_BUFFER); }
    bool remove_bundler(int index) override { return Remove(index, HMP_BUNDLER); }
    bool remove_array(int index) override { return Remove(index, HMP_ARRAY); }

    bool Write(hmp_serialize& s, int depth) const;
    // Shares the depth count with the bundle's Read, so bundles and arrays nested in turn use up
    // one common limit.
    bool Read(hmp_serialize& s, int depth);

private:
    hmp_array_impl() = default;
    ~hmp_array_impl() override = default;
    // Const lookup into m_items by index and expected type; an Insert or Remove may invalidate the
    // pointer it returned.
    const hmp_item* At(int index, uint32_t type) const;
    // Inserting before the end moves later elements up by one, so indexes a caller remembered from
    // before no longer match.
    bool Insert(int index, hmp_item&& item);
    bool Remove(int index, uint32_t type);

    std::vector<hmp_item> m_items;
    uint32_t m_nRef = 1;
};
