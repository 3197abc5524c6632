/*
 * Moves records between memory and SQLite rows by walking column tables that end at kMapEnd. On
 * the way out MapperSt2Rc binds fields to statement parameters, and a properties column packs many
 * named fields into one blob through MapperSt2RcEx; on the way in MapperRc2St and MapperRc2StEx
 * walk such tables again to fill the record. CXObject and CXVector wrap the reference-counted
 * bundle and array that give objects and vectors their byte form. SQLite is told not to copy bound
 * memory, so the statement must run before MapperFreeBlocks is called, which is needed after a
 * failed bind too.
 */
#include "engine/storage/mapper.h"

#include <cstdlib>
#include <cstring>

#include "engine/base/log.h"

namespace {

constexpr const char* kLog = "mapper";
constexpr const char* kLogHolder = "CXObject";

// The caller owns the one reference and must Release it. The result of CreateInstance is not
// looked at: a failure shows as the null that b started with, which is why the callers test the
// pointer.
hmp_bundler* NewBundle() {
    hmp_bundler* b = nullptr;
    hmp_bundler_impl::CreateInstance(&b);
    return b;
}

hmp_array* NewArray() {
    hmp_array* a = nullptr;
    hmp_array_impl::CreateInstance(&a);
    return a;
}

// UTF-16 units from bytes that need not be aligned.
bool SetU16FromBytes(tag_st_stru16& out, const void* bytes, uint32_t n) {
    // An odd last byte is dropped: 7 bytes give 3 units, and a single byte gives none and clears
    // the string.
    uint32_t units = n / 2;
    if (!bytes || units == 0) {
        out.Clear();
        return true;
    }
    // The bytes come from a column or a bundle item and may start at an odd address, so they are
    // copied into aligned units before being read as char16_t.
    std::vector<char16_t> tmp(units);
    std::memcpy(tmp.data(), bytes, size_t(units) * 2);
    return SetStStrU16(out, tmp.data(), int(units));
}

// Must list the same codes as VectorBlock and VectorFromBytes. A code added here alone would fail
// to bind as SQLITE_NOMEM and would be passed over silently when read.
bool IsVectorCode(int32_t type) {
    switch (type) {
        case kMapVecU8:
        case kMapVecU16:
        case kMapVecU32:
        case kMapVecU64:
        case kMapVecStr:
        case kMapVecStrU16: return true;
        default: return false;
    }
}

// Serialises a vector field into a new array block.
bool VectorBlock(int32_t type, void* field, uint8_t*& block, uint32_t& n) {
    // The code alone decides the cast, so the table's type must match the field's real element
    // type exactly; nothing checks it. The block outlives the temporary CXVector and is the
    // caller's to free with std::free.
    switch (type) {
        case kMapVecU8: return CXVector(*static_cast<std::vector<uint8_t>*>(field)).Serialize(block, n);
        case kMapVecU16: return CXVector(*static_cast<std::vector<uint16_t>*>(field)).Serialize(block, n);
        case kMapVecU32: return CXVector(*static_cast<std::vector<uint32_t>*>(field)).Serialize(block, n);
        case kMapVecU64: return CXVector(*static_cast<std::vector<uint64_t>*>(field)).Serialize(block, n);
        case kMapVecStr: return CXVector(*static_cast<std::vector<tag_st_str>*>(field)).Serialize(block, n);
        case kMapVecStrU16: return CXVector(*static_cast<std::vector<tag_st_stru16>*>(field)).Serialize(block, n);
        default: return false;
    }
}

void VectorFromBytes(int32_t type, void* field, const void* bytes, uint32_t n) {
    // Null, empty or undecodable bytes make an empty array, so the field is emptied in those cases
    // and does not keep its old elements.
    CXVector a(bytes, n);
    switch (type) {
        case kMapVecU8: VectorFromCXVector(*static_cast<std::vector<uint8_t>*>(field), a); break;
        case kMapVecU16: VectorFromCXVector(*static_cast<std::vector<uint16_t>*>(field), a); break;
        case kMapVecU32: VectorFromCXVector(*static_cast<std::vector<uint32_t>*>(field), a); break;
        case kMapVecU64: VectorFromCXVector(*static_cast<std::vector<uint64_t>*>(field), a); break;
        case kMapVecStr: VectorFromCXVector(*static_cast<std::vector<tag_st_str>*>(field), a); break;
        case kMapVecStrU16: VectorFromCXVector(*static_cast<std::vector<tag_st_stru16>*>(field), a); break;
        default: break;
    }
}

// Binds a value a converter handed back.
int BindConverted(sqlite3_stmt* st, int k, int32_t type, const void* data, uint32_t len) {
    // Takes plain values only: a converter that wants to store an object or a vector has to hand
    // back its bytes as kMapBuf. The number cases read through data, so it must not be null for
    // them.
    switch (type) {
        case kMapU8: return sqlite3_bind_int(st, k, *static_cast<const uint8_t*>(data));
        case kMapU16: return sqlite3_bind_int(st, k, *static_cast<const uint16_t*>(data));
        // SQLite's int is signed, so values above 2147483647 are stored negative: 4000000000
        // becomes -294967296. The cast back to uint32_t on reading restores the number, but SQL
        // comparisons and ORDER BY see the negative one.
        case kMapU32: return sqlite3_bind_int(st, k, int(*static_cast<const uint32_t*>(data)));
        case kMapU64: return sqlite3_bind_int64(st, k, sqlite3_int64(*static_cast<const uint64_t*>(data)));
        case kMapStr: return sqlite3_bind_text(st, k, static_cast<const char*>(data), int(len), SQLITE_STATIC);
        // The length counts bytes here, so a converter returning 5 UTF-16 units must report 10.
        case kMapStrU16: return sqlite3_bind_text16(st, k, data, int(len), SQLITE_STATIC);
        case kMapBuf: return sqlite3_bind_blob(st, k, data, int(len), SQLITE_STATIC);
        default: return SQLITE_MISMATCH;
    }
}

// Binds a block made for this call; the block joins the list first, so that it
// is freed whatever the bind does.
int BindBlock(sqlite3_stmt* st, int k, int32_t type, uint8_t* block, uint32_t n, MapperBlockList& blocks) {
    // SQLITE_STATIC leaves the memory with us, so the block has to stay alive until the statement
    // has run or is bound anew. The list keeps it until MapperFreeBlocks.
    blocks.push_back(MapperBlock{type, n, block, true});
    return sqlite3_bind_blob(st, k, block, int(n), SQLITE_STATIC);
}

}  // namespace

// ---- CXObject ----

CXObject::CXObject() : m_pBundle(NewBundle()) {}

CXObject::CXObject(const void* bytes, uint32_t n) : m_pBundle(NewBundle()) {
    if (!m_pBundle || !bytes || n == 0) return;
    // Bytes that do not decode leave an empty bundle in place of a half-read one, so the object
    // looks the same as one made from no bytes.
    if (!m_pBundle->deserialize(bytes, n)) Replace(nullptr);
}

CXObject::CXObject(const CXObject& other) : m_pBundle(NewBundle()) { *this = other; }

// Makes a deep copy by serialising the other bundle and decoding the bytes into a new one, so
// later changes to either object do not show in the other. If the other cannot be serialised, this
// object keeps its present bundle; if the bytes do not decode, it ends up with an empty one.
CXObject& CXObject::operator=(const CXObject& other) {
    if (this == &other) return *this;
    uint8_t* block = nullptr;
    uint32_t n = 0;
    if (other.Serialize(block, n)) {
        hmp_bundler* b = NewBundle();
        if (b && !b->deserialize(block, n)) {
            b->Release();
            b = nullptr;
        }
        Replace(b);
    }
    // Reached on success and failure alike. Serialize sets the block to null before anything else,
    // so there is either a block to free or a null that free ignores.
    std::free(block);
    return *this;
}

CXObject::~CXObject() {
    if (m_pBundle) m_pBundle->Release();
}

// Takes over the caller's reference without adding one, so a caller that also keeps the bundle
// must AddRef first. Null means a fresh empty bundle.
void CXObject::Replace(hmp_bundler* bundle) {
    if (m_pBundle) m_pBundle->Release();
    m_pBundle = bundle ? bundle : NewBundle();
}

bool CXObject::Serialize(uint8_t*& block, uint32_t& n) const {
    // The outputs are reset before any test, so callers may free the block whatever the result. On
    // success the block belongs to the caller.
    block = nullptr;
    n = 0;
    return m_pBundle && m_pBundle->serialize(block, n);
}

// ---- CXVector ----

CXVector::CXVector() : m_pArray(NewArray()) {}

CXVector::CXVector(const void* bytes, uint32_t n) : m_pArray(NewArray()) {
    if (!m_pArray || !bytes || n == 0) return;
    // The array may be partly filled when decoding fails, so it is thrown away for a new empty
    // one.
    if (!m_pArray->deserialize(bytes, n)) {
        m_pArray->Release();
        m_pArray = NewArray();
    }
}

// Each element goes in at its own index through the insert call for its type, here and in the
// overloads below. The first refused insert ends the loop, leaving the array with the elements
// before it.
CXVector::CXVector(const std::vector<uint8_t>& v) : m_pArray(NewArray()) {
    for (size_t i = 0; m_pArray && i < v.size(); ++i) {
        if (!m_pArray->insert_uchar(int(i), v[i])) {
            IMLog(0, kLogHolder, "overflow_error : array->insert_uchar");
            break;
        }
    }
}

CXVector::CXVector(const std::vector<uint16_t>& v) : m_pArray(NewArray()) {
    for (size_t i = 0; m_pArray && i < v.size(); ++i) {
        if (!m_pArray->insert_ushort(int(i), v[i])) {
            IMLog(0, kLogHolder, "overflow_error : array->insert_ushort");
            break;
        }
    }
}

CXVector::CXVector(const std::vector<uint32_t>& v) : m_pArray(NewArray()) {
    for (size_t i = 0; m_pArray && i < v.size(); ++i) {
        if (!m_pArray->insert_uint(int(i), v[i])) {
            IMLog(0, kLogHolder, "overflow_error : array->insert_uint");
            break;
        }
    }
}

CXVector::CXVector(const std::vector<uint64_t>& v) : m_pArray(NewArray()) {
    for (size_t i = 0; m_pArray && i < v.size(); ++i) {
        if (!m_pArray->insert_uint64(int(i), v[i])) {
            IMLog(0, kLogHolder, "overflow_error : array->insert_uint64");
            break;
        }
    }
}

CXVector::CXVector(const std::vector<tag_st_str>& v) : m_pArray(NewArray()) {
    for (size_t i = 0; m_pArray && i < v.size(); ++i) {
        if (!m_pArray->insert_string(int(i), v[i].pStr, v[i].dwLen)) {
            IMLog(0, kLogHolder, "overflow_error : array->insert_string");
            break;
        }
    }
}

CXVector::CXVector(const std::vector<tag_st_stru16>& v) : m_pArray(NewArray()) {
    for (size_t i = 0; m_pArray && i < v.size(); ++i) {
        // UTF-16 text travels as a raw buffer, and dwLen counts units, so 5 units are written as
        // 10 bytes. VectorFromCXVector halves the size again through SetU16FromBytes.
        if (!m_pArray->insert_buffer(int(i), v[i].pStr, v[i].dwLen * 2)) {
            IMLog(0, kLogHolder, "overflow_error : array->insert_string");
            break;
        }
    }
}

CXVector::~CXVector() {
    if (m_pArray) m_pArray->Release();
}

bool CXVector::Serialize(uint8_t*& block, uint32_t& n) const {
    block = nullptr;
    n = 0;
    return m_pArray && m_pArray->serialize(block, n);
}

namespace {

// Shared loop of the VectorFromCXVector overloads, which supply only the getter for their type.
// The old contents go first, so a null array leaves the vector empty.
template <class T, class Get>
void FillVector(std::vector<T>& v, const CXVector& a, Get get) {
    v.clear();
    hmp_array* arr = a.Get();
    if (!arr) return;
    uint32_t n = arr->get_count();
    v.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Made anew for each element: a string the getter cannot fetch is added as the initial
        // value, which keeps the count and the positions of the elements after it.
        T x{};
        get(arr, int(i), x);
        v.push_back(x);
    }
}

}  // namespace

void VectorFromCXVector(std::vector<uint8_t>& v, const CXVector& a) {
    FillVector(v, a, [](hmp_array* arr, int i, uint8_t& x) { arr->get_uchar(i, x); });
}

void VectorFromCXVector(std::vector<uint16_t>& v, const CXVector& a) {
    FillVector(v, a, [](hmp_array* arr, int i, uint16_t& x) { arr->get_ushort(i, x); });
}

void VectorFromCXVector(std::vector<uint32_t>& v, const CXVector& a) {
    FillVector(v, a, [](hmp_array* arr, int i, uint32_t& x) { arr->get_uint(i, x); });
}

void VectorFromCXVector(std::vector<uint64_t>& v, const CXVector& a) {
    FillVector(v, a, [](hmp_array* arr, int i, uint64_t& x) { arr->get_uint64(i, x); });
}

void VectorFromCXVector(std::vector<tag_st_str>& v, const CXVector& a) {
    FillVector(v, a, [](hmp_array* arr, int i, tag_st_str& x) {
        const char* p = nullptr;
        uint32_t n = 0;
        if (arr->get_string(i, p, n)) x.Assign(p, int(n));
    });
}

void VectorFromCXVector(std::vector<tag_st_stru16>& v, const CXVector& a) {
    FillVector(v, a, [](hmp_array* arr, int i, tag_st_stru16& x) {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (arr->get_buffer(i, p, n)) SetU16FromBytes(x, p, n);
    });
}

// ---- rows ----

bool MapperSt2Rc(const tagCOLUMN_INFO* cols, const tagCOLUMN_INFO* props, sqlite3_stmt* st, void* record,
                 MapperBlockList& blocks) {
    if (!cols || !st || !record) return false;
    // SQLite numbers parameters from 1 while the table starts at 0, so cols[0] goes to parameter 1
    // and cols[4] to parameter 5. The SQL text must therefore name its parameters in table order.
    for (int k = 1; cols[k - 1].type != kMapEnd; ++k) {
        const tagCOLUMN_INFO& c = cols[k - 1];
        int rc;
        // A converter takes precedence over the column's declared type. The first argument 1 asks
        // it to turn the record into a value, and the type it hands back, not c.type, picks the
        // bind call.
        if (c.converter) {
            const void* data = nullptr;
            uint32_t len = 0;
            int32_t type = 0;
            bool owned = false;
            if (!c.converter(1, record, &data, &len, &type, &owned)) {
                IMLog(1, kLog, "error on DDE");
                return false;
            }
            // Memory the converter gives away joins the list before the bind, so it is freed even
            // if the bind fails. Memory it keeps must stay valid until the statement has run.
            if (owned) blocks.push_back(MapperBlock{type, len, const_cast<void*>(data), true});
            rc = BindConverted(st, k, type, data, len);
        } else if (c.type == kMapProperties && props) {
            if (!MapperSt2RcEx(props, st, k, record, blocks)) {
                IMLog(1, kLog, "error on MapperRc2StEx");
                return false;
            }
            continue;
        } else {
            void* f = c.field ? c.field(record) : nullptr;
            if (!f) {
                IMLog(1, kLog, "unsupported type");
                return false;
            }
            switch (c.type) {
                case kMapU8: rc = sqlite3_bind_int(st, k, *static_cast<uint8_t*>(f)); break;
                case kMapU16: rc = sqlite3_bind_int(st, k, *static_cast<uint16_t*>(f)); break;
                case kMapU32: rc = sqlite3_bind_int(st, k, int(*static_cast<uint32_t*>(f))); break;
                case kMapU64: rc = sqlite3_bind_int64(st, k, sqlite3_int64(*static_cast<uint64_t*>(f))); break;
                case kMapStr: {
                    auto* s = static_cast<tag_st_str*>(f);
                    // The record's own buffer is bound without a copy, as in the UTF-16 and buffer
                    // cases below, so the record must not be changed or freed before the statement
                    // has run. A null pStr binds SQL NULL.
                    rc = sqlite3_bind_text(st, k, s->pStr, int(s->dwLen), SQLITE_STATIC);
                    break;
                }
                case kMapStrU16: {
                    auto* s = static_cast<tag_st_stru16*>(f);
                    rc = sqlite3_bind_text16(st, k, s->pStr, int(s->dwLen * 2), SQLITE_STATIC);
                    break;
                }
                case kMapBuf: {
                    auto* b = static_cast<tag_st_buf*>(f);
                    rc = sqlite3_bind_blob(st, k, b->pData, int(b->dwLen), SQLITE_STATIC);
                    break;
                }
                case kMapObject: {
                    uint8_t* block = nullptr;
                    uint32_t n = 0;
                    if (!static_cast<CXObjectHolder*>(f)->Serialize(block, n)) {
                        std::free(block);
                        // A failed serialisation has no SQLite code of its own; this one sends it
                        // through the shared error exit below the switch.
                        rc = SQLITE_NOMEM;
                        break;
                    }
                    rc = BindBlock(st, k, c.type, block, n, blocks);
                    break;
                }
                default: {
                    if (!IsVectorCode(c.type)) {
                        IMLog(1, kLog, "unsupported type");
                        return false;
                    }
                    uint8_t* block = nullptr;
                    uint32_t n = 0;
                    if (!VectorBlock(c.type, f, block, n)) {
                        std::free(block);
                        rc = SQLITE_NOMEM;
                        break;
                    }
                    rc = BindBlock(st, k, c.type, block, n, blocks);
                    break;
                }
            }
        }
        if (rc != SQLITE_OK && rc != SQLITE_DONE) {
            IMLog(3, kLog, "can't Execute operation 'bind'!");
            // Blocks made for earlier columns are still in the list at this point, and parameters
            // of the statement still point at them, so the caller frees them only when it is done
            // with the statement.
            return false;
        }
    }
    return true;
}

// Reads the current row into the record, the reverse of MapperSt2Rc, so the statement must be
// standing on a row. Columns are matched by position, not name: the SELECT must list them in table
// order. A failure part of the way leaves the earlier fields already overwritten.
bool MapperRc2St(const tagCOLUMN_INFO* cols, const tagCOLUMN_INFO* props, sqlite3_stmt* st, void* record) {
    if (!cols || !st || !record) return false;
    const int ncols = sqlite3_column_count(st);
    for (int k = 0; cols[k].type != kMapEnd; ++k) {
        const tagCOLUMN_INFO& c = cols[k];
        // Result columns count from 0, unlike parameters. A SELECT with fewer columns than the
        // table is refused here; extra columns at its end are ignored.
        if (k >= ncols) {
            IMLog(1, kLog, "row has no column %d", k);
            return false;
        }
        if (c.converter) {
            // The first argument 0 in the call below asks the converter to store the value in the
            // record. The bytes belong to SQLite and last only until the statement moves on, so
            // the converter must copy what it keeps. An SQL NULL arrives as a null pointer with
            // length 0.
            const void* data = sqlite3_column_blob(st, k);
            uint32_t len = uint32_t(sqlite3_column_bytes(st, k));
            int32_t type = c.type;
            bool owned = false;
            if (!c.converter(0, record, &data, &len, &type, &owned)) {
                IMLog(1, kLog, "error on DDE");
                return false;
            }
            continue;
        }
        if (c.type == kMapProperties && props) {
            if (!MapperRc2StEx(props, st, k, record)) {
                IMLog(1, kLog, "error on MapperRc2StEx");
                return false;
            }
            continue;
        }
        void* f = c.field ? c.field(record) : nullptr;
        if (!f) {
            IMLog(1, kLog, "unsupported type");
            return false;
        }
        switch (c.type) {
            // Only the low bits are kept, so a stored 300 would read back as 44 in an 8-bit field.
            // SQL NULL reads as 0.
            case kMapU8: *static_cast<uint8_t*>(f) = uint8_t(sqlite3_column_int(st, k)); break;
            case kMapU16: *static_cast<uint16_t*>(f) = uint16_t(sqlite3_column_int(st, k)); break;
            case kMapU32: *static_cast<uint32_t*>(f) = uint32_t(sqlite3_column_int(st, k)); break;
            case kMapU64: *static_cast<uint64_t*>(f) = uint64_t(sqlite3_column_int64(st, k)); break;
            case kMapStr: {
                auto* s = static_cast<tag_st_str*>(f);
                // The text is fetched before its size, because fetching may convert the value and
                // so change the byte count. The other cases keep the same order.
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, k));
                int n = sqlite3_column_bytes(st, k);
                if (!t) {
                    s->Clear();
                } else if (!s->Assign(t, n)) {
                    IMLog(1, kLog, "error on st_put_str");
                    return false;
                }
                break;
            }
            case kMapStrU16: {
                const void* t = sqlite3_column_text16(st, k);
                // Counts bytes, not units, which is what SetU16FromBytes expects.
                int n = sqlite3_column_bytes16(st, k);
                if (!SetU16FromBytes(*static_cast<tag_st_stru16*>(f), t, uint32_t(n))) {
                    IMLog(1, kLog, "error on st_put_str");
                    return false;
                }
                break;
            }
            case kMapBuf: {
                const void* b = sqlite3_column_blob(st, k);
                int n = sqlite3_column_bytes(st, k);
                if (!SetStBuf(*static_cast<tag_st_buf*>(f), b, uint32_t(n))) {
                    IMLog(1, kLog, "error on st_put_str");
                    return false;
                }
                break;
            }
            case kMapObject: {
                const void* b = sqlite3_column_blob(st, k);
                int n = sqlite3_column_bytes(st, k);
                CXObject read(b, uint32_t(n));
                hmp_bundler* bundle = read.Get();
                // The local object releases its reference at the end of this block, so the field
                // needs one of its own for Replace to take over.
                bundle->AddRef();
                static_cast<CXObjectHolder*>(f)->Replace(bundle);
                break;
            }
            default: {
                if (!IsVectorCode(c.type)) {
                    IMLog(1, kLog, "unsupported type");
                    return false;
                }
                const void* b = sqlite3_column_blob(st, k);
                int n = sqlite3_column_bytes(st, k);
                VectorFromBytes(c.type, f, b, uint32_t(n));
                break;
            }
        }
    }
    return true;
}

// Gathers the property fields into one bundle under their names and binds its bytes as a single
// blob, so a new property needs no new database column. Entries without a field accessor are
// skipped.
bool MapperSt2RcEx(const tagCOLUMN_INFO* props, sqlite3_stmt* st, int param, void* record, MapperBlockList& blocks) {
    if (!props || !st || !record) return false;
    hmp_bundler* b = NewBundle();
    if (!b) return false;
    bool ok = true;
    for (const tagCOLUMN_INFO* e = props; ok && e->type != kMapEnd; ++e) {
        void* f = e->field ? e->field(record) : nullptr;
        if (!f) continue;
        switch (e->type) {
            case kMapU8:
            case kMapU16:
            case kMapU32:
            case kMapU64: {
                bool set = e->type == kMapU8    ? b->set_uchar(e->name, *static_cast<uint8_t*>(f))
                           : e->type == kMapU16 ? b->set_ushort(e->name, *static_cast<uint16_t*>(f))
                           : e->type == kMapU32 ? b->set_uint(e->name, *static_cast<uint32_t*>(f))
                                                : b->set_uint64(e->name, *static_cast<uint64_t*>(f));
                if (!set) {
                    IMLog(3, kLog, "can't Execute operation 'bind'!");
                    ok = false;
                }
                break;
            }
            case kMapStr:
            case kMapStrU16:
            case kMapBuf: {
                bool set;
                if (e->type == kMapStr) {
                    auto* s = static_cast<tag_st_str*>(f);
                    set = b->set_string(e->name, s->pStr, s->dwLen);
                } else if (e->type == kMapStrU16) {
                    auto* s = static_cast<tag_st_stru16*>(f);
                    set = b->set_buffer(e->name, s->pStr, s->dwLen * 2);
                } else {
                    set = b->set_buf(e->name, *static_cast<tag_st_buf*>(f));
                }
                if (!set) {
                    IMLog(1, kLog, "bundler crash!");
                    ok = false;
                }
                break;
            }
            default: {
                // Property tables should hold only numbers, strings, buffers and vectors: other
                // codes are left out of the bundle here, while MapperRc2StEx returns false on
                // meeting them.
                if (!IsVectorCode(e->type)) break;
                // A vector property is a buffer item holding the array's wire form.
                uint8_t* block = nullptr;
                uint32_t n = 0;
                bool set = VectorBlock(e->type, f, block, n) && b->set_buffer(e->name, block, n);
                // Freed at once, on failure too, so the bundle must hold its own copy of the bytes
                // by now.
                std::free(block);
                if (!set) {
                    IMLog(1, kLog, "bundler crash!");
                    ok = false;
                }
                break;
            }
        }
    }
    uint8_t* block = nullptr;
    uint32_t n = 0;
    if (ok && !b->serialize(block, n)) ok = false;
    // The serialised block does not depend on the bundle, so the bundle is released once here for
    // both outcomes.
    b->Release();
    if (!ok) {
        // The block has not joined the list yet, so it must be freed here. After BindBlock below
        // the list owns it, and freeing it on a failed bind would free it twice.
        std::free(block);
        return false;
    }
    if (BindBlock(st, param, kMapProperties, block, n, blocks) != SQLITE_OK) {
        IMLog(3, kLog, "can't Execute operation 'bind'!");
        return false;
    }
    return true;
}

// Fills the property fields by name, so the order of the entries does not matter. A NULL or
// undecodable blob gives an empty bundle: no name is found, the record stays as it was and the
// result is still true. Defaults must therefore be set in the record before the call.
bool MapperRc2StEx(const tagCOLUMN_INFO* props, sqlite3_stmt* st, int col, void* record) {
    if (!props || !st || !record) return false;
    const void* blob = sqlite3_column_blob(st, col);
    int len = sqlite3_column_bytes(st, col);
    CXObject holder(blob, uint32_t(len));
    hmp_bundler* b = holder.Get();
    if (!b) return false;
    for (const tagCOLUMN_INFO* e = props; e->type != kMapEnd; ++e) {
        void* f = e->field ? e->field(record) : nullptr;
        if (!f) continue;
        switch (e->type) {
            // A missing key, or one of another type, leaves the field as it was.
            case kMapU8: {
                uint8_t v;
                if (b->get_uchar(e->name, v)) *static_cast<uint8_t*>(f) = v;
                break;
            }
            case kMapU16: {
                uint16_t v;
                if (b->get_ushort(e->name, v)) *static_cast<uint16_t*>(f) = v;
                break;
            }
            case kMapU32: {
                uint32_t v;
                if (b->get_uint(e->name, v)) *static_cast<uint32_t*>(f) = v;
                break;
            }
            case kMapU64: {
                uint64_t v;
                if (b->get_uint64(e->name, v)) *static_cast<uint64_t*>(f) = v;
                break;
            }
            case kMapStr: {
                const char* p = nullptr;
                uint32_t n = 0;
                if (b->get_string(e->name, p, n) && !static_cast<tag_st_str*>(f)->Assign(p, int(n))) {
                    IMLog(1, kLog, "error on st_put_buf");
                    return false;
                }
                break;
            }
            case kMapStrU16:
            case kMapBuf: {
                const uint8_t* p = nullptr;
                uint32_t n = 0;
                if (!b->get_buffer(e->name, p, n)) break;
                // Both kinds are stored as buffer items, so the bytes alone do not tell them
                // apart; the table entry decides whether they become UTF-16 units or raw data.
                bool set = e->type == kMapStrU16 ? SetU16FromBytes(*static_cast<tag_st_stru16*>(f), p, n)
                                                 : SetStBuf(*static_cast<tag_st_buf*>(f), p, n);
                if (!set) {
                    IMLog(1, kLog, "error on st_put_buf");
                    return false;
                }
                break;
            }
            default: {
                if (!IsVectorCode(e->type)) {
                    IMLog(1, kLog, "unsupported type");
                    return false;
                }
                const uint8_t* p = nullptr;
                uint32_t n = 0;
                // Unlike a vector column, which is emptied by SQL NULL, a vector property with no
                // item keeps its present elements.
                if (b->get_buffer(e->name, p, n)) VectorFromBytes(e->type, f, p, n);
                break;
            }
        }
    }
    return true;
}

// Call this once the statement no longer needs its parameters; they must be bound again or cleared
// before it runs another time. Clearing the list makes a second call do nothing.
void MapperFreeBlocks(MapperBlockList& blocks) {
    for (MapperBlock& b : blocks) {
        switch (b.type) {
            case kMapProperties:
            case kMapU8:
            case kMapU16:
            case kMapU32:
            case kMapU64:
            case kMapStr:
            case kMapStrU16:
            case kMapBuf:
            case kMapObject: break;
            default:
                if (!IsVectorCode(b.type)) IMLog(1, kLog, "unsupported type");
                break;
        }
        // The type only decides whether a log line is written. Ownership alone decides the free,
        // so a block of an unknown type is released as well.
        if (b.bOwned) std::free(b.pData);
    }
    blocks.clear();
}
