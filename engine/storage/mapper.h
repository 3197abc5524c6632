#pragma once
// The record mapper: moves record fields to statement parameters and result
// columns to record fields, driven by a column table. Vectors, nested bundles
// and the "properties" column travel as hmp arrays and bundles in blobs.
#include <sqlite3.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/base/hmp.h"
#include "engine/base/records.h"

// Type codes of column and property entries.
enum : int32_t {
    kMapProperties = 0,  // the "properties" column (no field of its own)
    kMapU8 = 1,
    kMapU16 = 2,
    kMapU32 = 4,
    kMapU64 = 8,
    kMapStr = 9,      // tag_st_str
    kMapStrU16 = 10,  // tag_st_stru16
    kMapBuf = 11,     // tag_st_buf
    kMapVecU8 = 17,
    kMapVecU16 = 18,
    kMapVecU32 = 20,
    kMapVecU64 = 24,
    kMapVecStr = 25,
    kMapVecStrU16 = 26,
    kMapObject = 128,  // CXObjectHolder
    kMapEnd = 255,
};

// Holder of one hmp bundle (a type-128 field).
class CXObject {
public:
    CXObject();
    // A bundle read from the bytes; bytes that do not read leave it empty.
    CXObject(const void* bytes, uint32_t n);
    CXObject(const CXObject& other);
    CXObject& operator=(const CXObject& other);
    virtual ~CXObject();

    hmp_bundler* Get() const { return m_pBundle; }
    // Takes over the caller's reference; null puts an empty bundle in place.
    void Replace(hmp_bundler* bundle);
    // A malloc'd block that the caller frees.
    bool Serialize(uint8_t*& block, uint32_t& n) const;

private:
    hmp_bundler* m_pBundle = nullptr;
};
using CXObjectHolder = CXObject;

// Holder of one hmp array (a vector field on its way to or from a blob).
class CXVector {
public:
    CXVector();
    CXVector(const void* bytes, uint32_t n);
    explicit CXVector(const std::vector<uint8_t>& v);
    explicit CXVector(const std::vector<uint16_t>& v);
    explicit CXVector(const std::vector<uint32_t>& v);
    explicit CXVector(const std::vector<uint64_t>& v);
    explicit CXVector(const std::vector<tag_st_str>& v);
    explicit CXVector(const std::vector<tag_st_stru16>& v);
    CXVector(const CXVector&) = delete;
    CXVector& operator=(const CXVector&) = delete;
    virtual ~CXVector();

    hmp_array* Get() const { return m_pArray; }
    bool Serialize(uint8_t*& block, uint32_t& n) const;

private:
    hmp_array* m_pArray = nullptr;
};

// Clear the vector, then append the elements of the array in order.
void VectorFromCXVector(std::vector<uint8_t>& v, const CXVector& a);
void VectorFromCXVector(std::vector<uint16_t>& v, const CXVector& a);
void VectorFromCXVector(std::vector<uint32_t>& v, const CXVector& a);
void VectorFromCXVector(std::vector<uint64_t>& v, const CXVector& a);
void VectorFromCXVector(std::vector<tag_st_str>& v, const CXVector& a);
void VectorFromCXVector(std::vector<tag_st_stru16>& v, const CXVector& a);

// A block made for binding; it must live until the statement has been stepped.
struct MapperBlock {
    int32_t type;
    uint32_t dwLen;
    void* pData;
    bool bOwned;  // malloc'd, freed by MapperFreeBlocks
};
using MapperBlockList = std::vector<MapperBlock>;

// Place of a field in its record.
using DbFieldFn = void* (*)(void* record);

// Custom conversion of one column. Reading (dir 0): data and len hold the
// column's blob. Writing (dir 1): sets data, len, the type code to bind by
// (1, 2, 4, 8 point at an integer of that width; 9, 10, 11 at bytes) and
// whether the block is malloc'd for the call.
using DbConverterFn = bool (*)(int dir, void* record, const void** data, uint32_t* len, int32_t* type,
                               bool* owned);

// One entry of a column table (or of a property table, where name is the key).
struct tagCOLUMN_INFO {
    const char* name;
    int32_t type;
    DbFieldFn field;
    DbConverterFn converter;
};

template <class F, int32_t Code>
constexpr bool DbFieldFits() {
    switch (Code) {
        case kMapU8: return std::is_integral_v<F> && sizeof(F) == 1;
        case kMapU16: return std::is_integral_v<F> && sizeof(F) == 2;
        case kMapU32: return std::is_integral_v<F> && sizeof(F) == 4;
        case kMapU64: return std::is_integral_v<F> && sizeof(F) == 8;
        case kMapStr: return std::is_same_v<F, tag_st_str>;
        case kMapStrU16: return std::is_same_v<F, tag_st_stru16>;
        case kMapBuf: return std::is_same_v<F, tag_st_buf>;
        case kMapVecU8: return std::is_same_v<F, std::vector<uint8_t>>;
        case kMapVecU16: return std::is_same_v<F, std::vector<uint16_t>>;
        case kMapVecU32: return std::is_same_v<F, std::vector<uint32_t>>;
        case kMapVecU64: return std::is_same_v<F, std::vector<uint64_t>>;
        case kMapVecStr: return std::is_same_v<F, std::vector<tag_st_str>>;
        case kMapVecStrU16: return std::is_same_v<F, std::vector<tag_st_stru16>>;
        case kMapObject: return std::is_same_v<F, CXObjectHolder>;
        default: return false;
    }
}

template <class M>
struct DbMemberTraits;
template <class F, class B>
struct DbMemberTraits<F B::*> {
    using Field = F;
};

template <class R, auto Member, int32_t Code>
void* DbFieldOf(void* record) {
    static_assert(DbFieldFits<typename DbMemberTraits<decltype(Member)>::Field, Code>(),
                  "field type does not match its type code");
    return &(static_cast<R*>(record)->*Member);
}

// Column table entries: DB_COLUMN("ID", 4, Record, member), the properties
// column, and the end entry.
#define DB_COLUMN(name, code, Record, member) \
    tagCOLUMN_INFO { name, code, &DbFieldOf<Record, &Record::member, code>, nullptr }
#define DB_PROPERTIES_COLUMN() \
    tagCOLUMN_INFO { "properties", kMapProperties, nullptr, nullptr }
#define DB_COLUMN_END() \
    tagCOLUMN_INFO { nullptr, kMapEnd, nullptr, nullptr }

// Binds entry k (from 1) to parameter k. The record must be of the type the
// table describes; its fields must not change until the statement is stepped.
bool MapperSt2Rc(const tagCOLUMN_INFO* cols, const tagCOLUMN_INFO* props, sqlite3_stmt* st, void* record,
                 MapperBlockList& blocks);
// Reads result column k (from 0) into entry k.
bool MapperRc2St(const tagCOLUMN_INFO* cols, const tagCOLUMN_INFO* props, sqlite3_stmt* st, void* record);
bool MapperSt2RcEx(const tagCOLUMN_INFO* props, sqlite3_stmt* st, int param, void* record, MapperBlockList& blocks);
bool MapperRc2StEx(const tagCOLUMN_INFO* props, sqlite3_stmt* st, int col, void* record);
void MapperFreeBlocks(MapperBlockList& blocks);
