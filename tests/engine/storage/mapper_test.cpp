/*
 * Sends records through an SQLite table and back, and checks which fields survive, what SQL sees
 * in the row and what happens when a stored value does not fit. Column arrays tie SQL names to
 * record members, and CreateTableHandle turns them into the handle that insert, query and fetch
 * share. Reading takes two steps: Query starts it, then FetchRow fills a record and returns false
 * once no row is left. Fill and ExpectSame are the two ends of the round trip, so a new field
 * belongs in both. Later tests write rows by hand or replace the type rules with a converter.
 */
#include "engine/storage/mapper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/dbtables.h"
#include "tests/engine/storage/agent_fixture.h"

namespace {

using storagetest::AgentTest;

// A record with a field of every type code; it has virtual functions, like
// every engine record.
struct AllTypes : tag_st_obj {
    uint64_t uId = 0;
    uint8_t c = 0;
    uint16_t w = 0;
    uint32_t dw = 0;
    uint64_t qw = 0;
    tag_st_str str;
    tag_st_stru16 wstr;
    tag_st_buf buf;
    std::vector<uint8_t> v8;
    std::vector<uint16_t> v16;
    std::vector<uint32_t> v32;
    std::vector<uint64_t> v64;
    std::vector<tag_st_str> vstr;
    std::vector<tag_st_stru16> vwstr;
    CXObjectHolder obj;
    // Stored as properties.
    uint8_t pc = 0;
    uint16_t pw = 0;
    uint32_t pdw = 0;
    uint64_t pqw = 0;
    tag_st_str pstr;
    tag_st_stru16 pwstr;
    tag_st_buf pbuf;
    std::vector<uint32_t> pv32;
};

// The order here is the column order in the CREATE TABLE text that StoredFormOfColumns compares,
// and the first entry becomes the primary key. DB_PROPERTIES_COLUMN adds one blob column that
// holds all the fields of the second array.
const tagCOLUMN_INFO kAllColumns[] = {
    DB_COLUMN("ID", kMapU64, AllTypes, uId),
    DB_COLUMN("C", kMapU8, AllTypes, c),
    DB_COLUMN("W", kMapU16, AllTypes, w),
    DB_COLUMN("DW", kMapU32, AllTypes, dw),
    DB_COLUMN("QW", kMapU64, AllTypes, qw),
    DB_COLUMN("STR", kMapStr, AllTypes, str),
    DB_COLUMN("WSTR", kMapStrU16, AllTypes, wstr),
    DB_COLUMN("BUF", kMapBuf, AllTypes, buf),
    DB_COLUMN("V8", kMapVecU8, AllTypes, v8),
    DB_COLUMN("V16", kMapVecU16, AllTypes, v16),
    DB_COLUMN("V32", kMapVecU32, AllTypes, v32),
    DB_COLUMN("V64", kMapVecU64, AllTypes, v64),
    DB_COLUMN("VSTR", kMapVecStr, AllTypes, vstr),
    DB_COLUMN("VWSTR", kMapVecStrU16, AllTypes, vwstr),
    DB_COLUMN("OBJ", kMapObject, AllTypes, obj),
    DB_PROPERTIES_COLUMN(),
    DB_COLUMN_END(),
};

// These names become keys inside the properties blob, not SQL columns. PropertyBlobTest relies on
// that when it sets "PC" or "PDW" directly on a bundle.
const tagCOLUMN_INFO kAllProperties[] = {
    DB_COLUMN("PC", kMapU8, AllTypes, pc),
    DB_COLUMN("PW", kMapU16, AllTypes, pw),
    DB_COLUMN("PDW", kMapU32, AllTypes, pdw),
    DB_COLUMN("PQW", kMapU64, AllTypes, pqw),
    DB_COLUMN("PSTR", kMapStr, AllTypes, pstr),
    DB_COLUMN("PWSTR", kMapStrU16, AllTypes, pwstr),
    DB_COLUMN("PBUF", kMapBuf, AllTypes, pbuf),
    DB_COLUMN("PV32", kMapVecU32, AllTypes, pv32),
    DB_COLUMN_END(),
};

// Serialize hands over a block that the caller must free. The length is passed on explicitly
// because the bytes may contain zeros.
std::string Serialized(const CXObjectHolder& o) {
    uint8_t* block = nullptr;
    uint32_t n = 0;
    // EXPECT, not ASSERT: a fatal assertion needs a function that returns void.
    EXPECT_TRUE(o.Serialize(block, n));
    std::string s(reinterpret_cast<char*>(block), n);
    std::free(block);
    return s;
}

// A null pointer reads as an empty string, so ExpectSame treats an unset string and an empty one
// as equal. S8 and B do the same.
std::u16string U16(const tag_st_stru16& s) { return s.pStr ? std::u16string(s.pStr, s.dwLen) : std::u16string(); }
std::string S8(const tag_st_str& s) { return s.pStr ? std::string(s.pStr, s.dwLen) : std::string(); }
std::string B(const tag_st_buf& b) { return b.pData ? std::string(reinterpret_cast<char*>(b.pData), b.dwLen) : ""; }

void Fill(AllTypes& r) {
    r.uId = 7;
    r.c = 0xFF;
    r.w = 0xFFFF;
    r.dw = 0xFFFFFFFFu;
    // Above the signed 64-bit maximum, so it has to pass through a negative SQLite integer and
    // come back unchanged.
    r.qw = 0xFEDCBA9876543210ull;
    r.str = "caf\xC3\xA9 text";
    // Four characters but five UTF-16 units, since the last one needs a surrogate pair.
    r.wstr = tag_st_stru16(u"\u4F60\u597D \U0001F600", -1);
    // Zeros at the start and in the middle would cut the data short if anything treated it as a C
    // string. The properties buffer takes the first three bytes: 0, 1, 0.
    const uint8_t bytes[] = {0, 1, 0, 0xFF, 0x80};
    SetStBuf(r.buf, bytes, sizeof bytes);
    r.v8 = {0, 9, 255};
    r.v16 = {1, 0xFFFF};
    r.v32 = {0xFFFFFFFFu, 2, 3};
    r.v64 = {~0ull};
    r.vstr = {tag_st_str("a"), tag_st_str("bc")};
    r.vwstr = {tag_st_stru16(u"x", -1), tag_st_stru16(u"\u00E9\u00E8", -1)};
    r.obj.Get()->set_uint("k", 42);
    r.obj.Get()->set_string("s", "v", 1);
    r.pc = 200;
    r.pw = 60000;
    r.pdw = 0x80000001u;
    r.pqw = 1ull << 63;
    r.pstr = "prop";
    r.pwstr = tag_st_stru16(u"\u00FCber", -1);
    SetStBuf(r.pbuf, bytes, 3);
    r.pv32 = {5, 6};
}

// A failed ASSERT leaves only this function; the calling test goes on.
void ExpectSame(const AllTypes& a, const AllTypes& b) {
    EXPECT_EQ(a.uId, b.uId);
    EXPECT_EQ(a.c, b.c);
    EXPECT_EQ(a.w, b.w);
    EXPECT_EQ(a.dw, b.dw);
    EXPECT_EQ(a.qw, b.qw);
    EXPECT_EQ(S8(a.str), S8(b.str));
    EXPECT_EQ(U16(a.wstr), U16(b.wstr));
    EXPECT_EQ(B(a.buf), B(b.buf));
    EXPECT_EQ(a.v8, b.v8);
    EXPECT_EQ(a.v16, b.v16);
    EXPECT_EQ(a.v32, b.v32);
    EXPECT_EQ(a.v64, b.v64);
    // Fatal, because the loop below indexes both vectors by the size of the first.
    ASSERT_EQ(a.vstr.size(), b.vstr.size());
    for (size_t i = 0; i < a.vstr.size(); ++i) EXPECT_EQ(S8(a.vstr[i]), S8(b.vstr[i]));
    ASSERT_EQ(a.vwstr.size(), b.vwstr.size());
    for (size_t i = 0; i < a.vwstr.size(); ++i) EXPECT_EQ(U16(a.vwstr[i]), U16(b.vwstr[i]));
    EXPECT_EQ(Serialized(a.obj), Serialized(b.obj));
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.pw, b.pw);
    EXPECT_EQ(a.pdw, b.pdw);
    EXPECT_EQ(a.pqw, b.pqw);
    EXPECT_EQ(S8(a.pstr), S8(b.pstr));
    EXPECT_EQ(U16(a.pwstr), U16(b.pwstr));
    EXPECT_EQ(B(a.pbuf), B(b.pbuf));
    EXPECT_EQ(a.pv32, b.pv32);
}

class MapperTest : public AgentTest {
protected:
    // A fatal failure here keeps the test body from running, so the tests use h_ without checking
    // it.
    void SetUp() override {
        AgentTest::SetUp();
        h_ = agent_->CreateTableHandle(kAllColumns, "alltypes", kDbFileGlobal, 0, kAllProperties);
        ASSERT_NE(h_, nullptr);
    }
    tagTABLE_INFO* h_ = nullptr;
};

TEST_F(MapperTest, EveryTypeCodeRoundTrips) {
    AllTypes full;
    Fill(full);
    AllTypes empty;
    // Differs from the full record's 7, so the second insert does not replace the first row and
    // each select finds exactly one.
    empty.uId = 8;
    empty.pstr.Assign("", 0);  // an 8-bit property needs a block, even an empty one
    for (AllTypes* in : {&full, &empty}) {
        SCOPED_TRACE(in->uId);
        ASSERT_TRUE(agent_->InsertOrReplace(h_, in));
        const DbBindValue id = DbBindValue::Int(int64_t(in->uId));
        ASSERT_TRUE(agent_->Query(h_, "select * from `alltypes` where ID=?", &id, 1));
        AllTypes out;
        // Leftovers in the target: for the empty record, a fetch that skipped empty values would
        // leave these behind and ExpectSame would fail.
        out.c = 1;
        out.v8 = {1, 2, 3};
        out.str = "stale";
        ASSERT_TRUE(agent_->FetchRow(h_, &out));
        ExpectSame(*in, out);
        EXPECT_FALSE(agent_->FetchRow(h_, &out));
    }
}

// Pins the form that SQL sees. A round trip alone would still pass if writing and reading changed
// together.
TEST_F(MapperTest, StoredFormOfColumns) {
    AllTypes r;
    Fill(r);
    ASSERT_TRUE(agent_->InsertOrReplace(h_, &r));
    // A 32-bit value is stored as signed, so 0xFFFFFFFF becomes -1, while the 8-bit and 16-bit
    // columns below keep their unsigned values.
    EXPECT_EQ(Scalar(0, "select DW from alltypes"), "-1");
    EXPECT_EQ(Scalar(0, "select C||','||W from alltypes"), "255,65535");
    EXPECT_EQ(Scalar(0, "select typeof(BUF)||typeof(V8)||typeof(OBJ)||typeof(properties) from alltypes"),
              "blobblobblobblob");
    EXPECT_EQ(Scalar(0, "select typeof(STR)||typeof(WSTR) from alltypes"), "texttext");
    // Compared letter for letter, type names included. SQLite accepts any type name, and the BLOD
    // columns checked above do hold blobs.
    EXPECT_EQ(Scalar(0, "select sql from sqlite_master where name='alltypes'"),
              "CREATE TABLE `alltypes`(`ID` INTEGER PRIMARY KEY,`C` INTEGER,`W` INTEGER,`DW` INTEGER,"
              "`QW` INTEGER,`STR` CHAR,`WSTR` CHAR,`BUF` BLOD,`V8` BLOD,`V16` BLOD,`V32` BLOD,`V64` BLOD,"
              "`VSTR` BLOD,`VWSTR` BLOD,`OBJ` BLOD,`properties` BLOD)");
    // An empty vector is an array of count 0: magic and a zero count.
    AllTypes e;
    e.uId = 9;
    e.pstr.Assign("", 0);
    ASSERT_TRUE(agent_->InsertOrReplace(h_, &e));
    // 01004148 is the magic and 00000000 the count, so an empty vector still takes eight bytes
    // instead of being stored as NULL.
    EXPECT_EQ(Scalar(0, "select hex(V32) from alltypes where ID=9"), "0100414800000000");
}

// Writes a properties blob by hand and reads it with the table.
class PropertyBlobTest : public MapperTest {
protected:
    // Takes over the caller's reference to the bundle and releases it once serialized. The block
    // has to outlive ExecOnTable, which binds it.
    void ReadBlob(hmp_bundler* b, AllTypes& out) {
        uint8_t* block = nullptr;
        uint32_t n = 0;
        ASSERT_TRUE(b->serialize(block, n));
        b->Release();
        // The insert names just these two columns, so the others are NULL and the fetch must cope
        // with that too.
        const DbBindValue v[] = {DbBindValue::Int(1), DbBindValue::Blob(block, int(n))};
        ASSERT_TRUE(agent_->ExecOnTable(h_, "insert into alltypes(ID, properties) values(?, ?)", v, 2));
        std::free(block);
        ASSERT_TRUE(agent_->Query(h_));
        ASSERT_TRUE(agent_->FetchRow(h_, &out));
    }
};

TEST_F(PropertyBlobTest, MissingOrMistypedKeysLeaveFields) {
    hmp_bundler* b = nullptr;
    ASSERT_TRUE(hmp_bundler_impl::CreateInstance(&b));
    b->set_ushort("PDW", 5);    // a 16-bit item for a 32-bit field
    b->set_uint("PW", 6);       // a 32-bit item for a 16-bit field
    b->set_uchar("PC", 9);      // the one that fits
    b->set_string("PBUF", "x", 1);
    AllTypes out;
    // Each field starts with a value of its own, and its survival proves that nothing was written.
    // PQW and PWSTR are absent from the bundle; PDW, PW and PBUF are there with the wrong item
    // type. The 6 under PW would fit in 16 bits, so it is the type that decides, not the value.
    out.pdw = 111;
    out.pw = 222;
    out.pqw = 333;
    SetStBuf(out.pbuf, "keep", 4);
    out.pwstr = tag_st_stru16(u"keep", -1);
    ReadBlob(b, out);
    EXPECT_EQ(out.pc, 9);
    EXPECT_EQ(out.pdw, 111u);
    EXPECT_EQ(out.pw, 222);
    EXPECT_EQ(out.pqw, 333u);
    EXPECT_EQ(B(out.pbuf), "keep");
    EXPECT_EQ(U16(out.pwstr), u"keep");
}

TEST_F(PropertyBlobTest, BadBlobReadsAsEmptyBundle) {
    const uint8_t junk[] = {1, 0, 0x42, 0x48, 9, 0, 0, 0};  // count 9, no items
    const DbBindValue v[] = {DbBindValue::Int(1), DbBindValue::Blob(junk, sizeof junk)};
    ASSERT_TRUE(agent_->ExecOnTable(h_, "insert into alltypes(ID, properties) values(?, ?)", v, 2));
    ASSERT_TRUE(agent_->Query(h_));
    AllTypes out;
    out.pdw = 5;
    // An unreadable blob does not fail the row: the fetch succeeds and the field keeps its value,
    // as if its key were missing.
    ASSERT_TRUE(agent_->FetchRow(h_, &out));
    EXPECT_EQ(out.pdw, 5u);
}

TEST_F(MapperTest, EmptyEightBitPropertyFailsTheRow) {
    testsupport::LogCapture log;
    AllTypes r;  // pstr holds no bytes at all
    // The round trip test gives pstr a zero-length block and passes; without a block the bundle
    // cannot be built, and the whole insert fails without leaving a row.
    EXPECT_FALSE(agent_->InsertOrReplace(h_, &r));
    EXPECT_TRUE(log.Contains("mapper", "bundler crash!"));
    EXPECT_EQ(Scalar(0, "select count(*) from alltypes"), "0");
}

// A converter stands in for a column's type rules: here a text column kept
// in the record as a number.
struct Converted {
    uint32_t id = 0;
    uint32_t number = 0;
};

// With dir 1 it turns the record into column data and sets all four outputs; otherwise it reads
// the column data into the record. Setting owned passes the malloc'd text on to the caller.
// Returning false rejects the value.
bool NumberAsText(int dir, void* record, const void** data, uint32_t* len, int32_t* type, bool* owned) {
    auto* r = static_cast<Converted*>(record);
    if (dir == 1) {
        // Enough for any value: the letter, at most ten digits and the terminator make 12 bytes.
        char* text = static_cast<char*>(std::malloc(16));
        *len = uint32_t(std::snprintf(text, 16, "n%u", r->number));
        *data = text;
        *type = kMapStr;
        *owned = true;
        return true;
    }
    const auto* t = static_cast<const char*>(*data);
    if (!t || *len < 2 || t[0] != 'n') return false;
    // Copied into a string first because strtoul needs a terminator and the data comes with a
    // length. For "n4096" the length is 5, so the four digits are copied.
    r->number = uint32_t(std::strtoul(std::string(t + 1, *len - 1).c_str(), nullptr, 10));
    return true;
}

// NUM names no member: its converter gets the whole record and picks the field itself.
const tagCOLUMN_INFO kConvertedColumns[] = {
    DB_COLUMN("ID", kMapU32, Converted, id),
    tagCOLUMN_INFO{"NUM", kMapStr, nullptr, &NumberAsText},
    DB_COLUMN_END(),
};

TEST_F(AgentTest, ConverterReplacesTheTypeRules) {
    tagTABLE_INFO* h = agent_->CreateTableHandle(kConvertedColumns, "conv", kDbFileGlobal, 0, nullptr);
    ASSERT_NE(h, nullptr);
    Converted in{3, 4096};
    ASSERT_TRUE(agent_->InsertOrReplace(h, &in));
    EXPECT_EQ(Scalar(0, "select NUM from conv"), "n4096");
    ASSERT_TRUE(agent_->Query(h));
    Converted out;
    ASSERT_TRUE(agent_->FetchRow(h, &out));
    EXPECT_EQ(out.id, 3u);
    EXPECT_EQ(out.number, 4096u);
    // Plants text without the leading n, which the converter refuses. FetchRow also returns false
    // at the end of the rows, so the log line below is what tells the two apart.
    ASSERT_TRUE(agent_->ExecOnTable(h, "update conv set NUM='bad'"));
    testsupport::LogCapture log;
    ASSERT_TRUE(agent_->Query(h));
    EXPECT_FALSE(agent_->FetchRow(h, &out));
    EXPECT_TRUE(log.Contains("mapper", "error on DDE"));
}

TEST_F(AgentTest, UserRecordsKeepEveryProperty) {
    OpenAccount();
    tagTABLE_INFO* h = agent_->CreateTableHandle(kUserColumns, kTableUser, kDbFileInfo, 0, kUserProperties);
    ASSERT_NE(h, nullptr);
    tag_user_info* in = tag_user_info::CreateInstance();
    // Too large for 32 bits, so a narrowed column would show.
    in->uUin = 123456789012ull;
    in->strNK = tag_st_stru16(u"nick", -1);
    in->sFI = -3;
    in->dwFLAG = 0x40042080;
    in->strHHASH = tag_st_stru16(u"ABCDEF", -1);
    in->wBHY = 1999;
    in->cSYLL = 0;
    SetStBuf(in->bufBGUID, "0123456789abcdef", 16);
    in->nStatus = kUserStatusOnline;  // not stored
    ASSERT_TRUE(agent_->InsertOrReplace(h, in));
    ASSERT_TRUE(agent_->Query(h));
    tag_user_info* out = tag_user_info::CreateInstance();
    ASSERT_TRUE(agent_->FetchRow(h, out));
    EXPECT_EQ(out->uUin, in->uUin);
    EXPECT_EQ(U16(out->strNK), u"nick");
    EXPECT_EQ(out->sFI, -3);
    // Neither this field nor cIALL was set above; both must come back with the value a fresh
    // record has.
    EXPECT_EQ(out->cGD, 255);
    EXPECT_EQ(out->dwFLAG, 0x40042080u);
    EXPECT_EQ(U16(out->strHHASH), u"ABCDEF");
    EXPECT_EQ(out->wBHY, 1999);
    EXPECT_EQ(out->cSYLL, 0);
    EXPECT_EQ(out->cIALL, 2);
    EXPECT_EQ(B(out->bufBGUID), "0123456789abcdef");
    // The inserted record was online, but the field has no column, so the fetched one keeps its
    // initial value.
    EXPECT_EQ(out->nStatus, kUserStatusOffline);
    in->UnlockRelease();
    out->UnlockRelease();
}

}  // namespace
