#pragma once
// Reference-counted engine records, owned byte and text records, the owning
// record array, the growable byte buffer and the whole-file reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

class CRWLock;
class CByteBuffer;

// Base of every engine record: a reference count starting at 1 and an
// optional reader-writer lock shared with the store that keeps the record.
// A reference is only a reference: holding a record never holds its lock.
// Code that reads a stored record while the core thread may change it takes
// the lock for a scope (CRWLockGuard(rec->GetLock(), true)); the core
// thread's writers take it for writing the same way.
struct tag_st_obj {
    tag_st_obj() = default;
    tag_st_obj(const tag_st_obj&) : m_nRef(1), m_pLock(nullptr) {}
    tag_st_obj& operator=(const tag_st_obj&) { return *this; }
    virtual ~tag_st_obj() = default;

    // Adds a reference; the new count.
    virtual int32_t AddRefRdLock();
    // Drops a reference, deleting the record at 0; the new count.
    virtual int32_t UnlockRelease();

    void SetLock(CRWLock* lock) { m_pLock = lock; }
    CRWLock* GetLock() const { return m_pLock; }
    int32_t RefCount() const;

    int32_t m_nRef = 1;
    CRWLock* m_pLock = nullptr;
};

// Base of every protocol record: one owned attachment and a caller value.
struct tag_pt_obj : tag_st_obj {
    ~tag_pt_obj() override;
    // Replaces the attachment, taking over the caller's reference.
    void SetAttach(tag_st_obj* obj);

    tag_st_obj* m_pAttach = nullptr;
    uint64_t m_u64UserValue = 0;
};

// Base of every client/server reply; command and sequence come from the packet header.
struct tag_pt_cs_rs : tag_pt_obj {
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
};

struct tag_st_stru16;

// Owned bytes; data is null exactly when the buffer is empty.
struct tag_st_buf {
    tag_st_buf() = default;
    tag_st_buf(const tag_st_buf& other);
    tag_st_buf& operator=(const tag_st_buf& other);
    virtual ~tag_st_buf() { Clear(); }

    bool Assign(const void* bytes, int n);
    void Clear();
    bool IsEmpty() const { return pData == nullptr; }
    bool operator==(const tag_st_buf& other) const;

    uint32_t dwLen = 0;
    uint8_t* pData = nullptr;
};

// Owned 8-bit text (UTF-8 unless a caller says code page 936), zero-terminated.
struct tag_st_str {
    tag_st_str() = default;
    explicit tag_st_str(const tag_st_stru16& text);
    tag_st_str(const char* text);  // NOLINT: implicit like the C string it holds
    tag_st_str(const tag_st_str& other);
    tag_st_str& operator=(const tag_st_str& other);
    tag_st_str& operator=(const tag_st_stru16& text);
    tag_st_str& operator=(const char* text);
    virtual ~tag_st_str() { Clear(); }

    bool Assign(const char* bytes, int n);
    char* GetBuf() const { return pStr; }
    const char* c_str() const { return pStr ? pStr : ""; }
    void Clear();
    bool IsEmpty() const { return pStr == nullptr || dwLen == 0; }

    uint32_t dwLen = 0;
    char* pStr = nullptr;
};

// Owned UTF-16 text, length in code units, zero-terminated.
struct tag_st_stru16 {
    tag_st_stru16() = default;
    // UTF-8 bytes, n = -1 up to the terminator.
    tag_st_stru16(const char* utf8, int n);
    // UTF-16 units, count = -1 up to the terminator.
    tag_st_stru16(const char16_t* text, int count);
    tag_st_stru16(const tag_st_stru16& other);
    tag_st_stru16& operator=(const tag_st_stru16& other);
    tag_st_stru16& operator=(const char* utf8);
    virtual ~tag_st_stru16() { Clear(); }

    bool operator==(const tag_st_stru16& other) const;
    char16_t* GetBuf() const { return pStr; }
    void Clear();
    bool IsEmpty() const { return pStr == nullptr || dwLen == 0; }

    uint32_t dwLen = 0;
    char16_t* pStr = nullptr;
};

// Conversion holders for interface arguments and the log.
struct str_utf16 : tag_st_stru16 {
    str_utf16() = default;
    explicit str_utf16(const char* utf8);
    str_utf16(const char16_t* text, int count);
    int SetUTF8(const char* bytes, int n);
    int SetUTF16(const char16_t* text, int count);
    int SetUTF16(const char16_t* text);
};

struct str_utf8 : tag_st_str {
    str_utf8() = default;
    explicit str_utf8(const char* text) : tag_st_str(text) {}
    explicit str_utf8(const tag_st_stru16& text) : tag_st_str(text) {}
    str_utf8& operator=(const char* text) {
        tag_st_str::operator=(text);
        return *this;
    }
    str_utf8& operator=(const tag_st_stru16& text) {
        tag_st_str::operator=(text);
        return *this;
    }
};

// Owning array of records, deleted through their virtual destructors.
template <class T>
struct pt_ar {
    pt_ar() = default;
    pt_ar(const pt_ar&) = delete;
    pt_ar& operator=(const pt_ar&) = delete;
    virtual ~pt_ar() { clear(); }

    void push_back(T* p) {
        if (p) v.push_back(p);
    }
    void clear() {
        for (T* p : v) delete p;
        v.clear();
    }
    // For arrays of plain structures allocated with malloc.
    void RemoveAll() {
        for (T* p : v) std::free(p);
        v.clear();
    }
    size_t size() const { return v.size(); }
    bool empty() const { return v.empty(); }
    T* operator[](size_t i) const { return v[i]; }
    typename std::vector<T*>::const_iterator begin() const { return v.begin(); }
    typename std::vector<T*>::const_iterator end() const { return v.end(); }

    std::vector<T*> v;
};

uint32_t WStrLen(const char16_t* text);
bool SetStBuf(tag_st_buf& buf, const void* bytes, uint32_t n);
bool StBufFromByteBuffer(tag_st_buf& buf, const CByteBuffer& bb);
bool CopyStBuf(tag_st_buf& dst, const tag_st_buf& src);
bool SetStStr(tag_st_str& str, const char* text, int n);
bool SetStStrU16(tag_st_stru16& str, const char16_t* text, int count);
bool SetStStrU16FromUTF8(tag_st_stru16& str, const char* text, int n);
bool CopyStStrU16(tag_st_stru16& dst, const tag_st_stru16& src);
bool ByteBufferFromStBuf(CByteBuffer& bb, const tag_st_buf& buf);
// Moves the source's bytes into the target (freeing the target's), leaving the source empty.
void MoveStBuf(tag_st_buf& dst, tag_st_buf& src);
void MoveStBuf(tag_st_str& dst, tag_st_str& src);
void MoveStBuf(tag_st_stru16& dst, tag_st_stru16& src);
int CompareStBuf(const tag_st_buf& a, const tag_st_buf& b);
int CompareStStrU16(const tag_st_stru16& a, const tag_st_stru16& b);
bool ConcatStStr(const tag_st_str& a, const tag_st_str& b, tag_st_str& out);
bool ConcatStStrU16(const tag_st_stru16& a, const tag_st_stru16& b, tag_st_stru16& out);
bool JoinPath(const tag_st_str& dir, const tag_st_str& name, tag_st_str& out);
bool JoinPathU16(const tag_st_stru16& dir, const tag_st_stru16& name, tag_st_stru16& out);
void ToForwardSlashes(tag_st_str& str);

// Growable byte buffer: the packet and body buffer of every codec and socket.
class CByteBuffer {
public:
    CByteBuffer() = default;
    CByteBuffer(const CByteBuffer& other);
    CByteBuffer& operator=(const CByteBuffer& other);
    CByteBuffer& operator=(const tag_st_buf& buf);
    ~CByteBuffer() { Free(); }

    // Sets the length to n, growing the block (rounded up to the granularity)
    // when it is too small; the content up to the old length is kept. False,
    // with an empty buffer, when the allocation fails.
    bool Alloc(uint32_t n);
    void Free();
    bool IsEmpty() const { return m_pData == nullptr; }
    uint8_t* GetData() const { return m_pData; }
    uint32_t GetLength() const { return m_dwLen; }
    uint32_t GetCapacity() const { return m_dwCapacity; }
    void SetGranularity(uint32_t g) { m_dwGranularity = g ? g : 1; }

    bool Assign(const void* bytes, uint32_t n);
    bool Attach(void* block, uint32_t n);
    uint8_t* Detach();
    uint8_t* Resize(uint32_t n);
    uint8_t* Append(const void* bytes, uint32_t n);
    int Compare(const void* bytes, uint32_t n) const;
    bool ToStBuf(tag_st_buf& out) const;

private:
    uint8_t* m_pData = nullptr;
    uint32_t m_dwLen = 0;
    uint32_t m_dwGranularity = 1;
    uint32_t m_dwCapacity = 0;
};

// Reads a whole file.
class CZRFileRead {
public:
    CZRFileRead() = default;
    CZRFileRead(const CZRFileRead&) = delete;
    CZRFileRead& operator=(const CZRFileRead&) = delete;
    virtual ~CZRFileRead() { Close(); }

    bool Open(const char* utf8_path);
    bool Open(const char16_t* utf16_path);
    long GetSize();
    long ReadAll(void* dest);
    void Close();

private:
    FILE* m_fp = nullptr;
};
