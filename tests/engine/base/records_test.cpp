/*
 * Exercises reference-counted records, byte and text buffers, path joining, an owning pointer
 * array and a file reader through their public calls. Destruction is observed through a counter in
 * the test's own frame, which a small record type bumps in its destructor, so ownership is proved
 * by a count. The buffer tests mostly fill a buffer, feed it an empty or refused source, and then
 * check whether the old bytes stayed, because that rule differs from call to call.
 */
#include "engine/base/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/base/rwlock.h"
#include "tests/support/testsupport.h"

namespace {

std::string Str(const tag_st_str& s) { return s.pStr ? std::string(s.pStr, s.dwLen) : std::string(); }

// The counter is borrowed and must outlive the object, so the tests declare it before whatever
// holds a Counted.
struct Counted : tag_st_obj {
    explicit Counted(int* deleted) : deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }
    int* deleted_;
};

// A reference is only a reference: holding records of a store never holds
// the store's lock, so a writer gets it while readers hold records.
TEST(StObj, HoldingARecordHoldsNoLock) {
    int deleted = 0;
    CRWLock lock;
    auto* r = new Counted(&deleted);
    r->SetLock(&lock);
    // A new record starts with one reference of its own, so the first added one returns 2; both
    // calls return the count after the change.
    EXPECT_EQ(r->AddRefRdLock(), 2);
    EXPECT_EQ(r->AddRefRdLock(), 3);
    EXPECT_TRUE(lock.WrLock());  // would wait for ever if a reference held the lock
    EXPECT_TRUE(lock.UnLock());
    EXPECT_EQ(r->UnlockRelease(), 2);
    EXPECT_EQ(r->UnlockRelease(), 1);
    {
        CRWLockGuard read(r->GetLock(), true);  // readers take it for a scope
        EXPECT_EQ(r->RefCount(), 1);
    }
    EXPECT_EQ(r->UnlockRelease(), 0);
    EXPECT_EQ(deleted, 1);
}

TEST(StObj, AttachmentReleasedWithOwner) {
    int deleted = 0;
    auto* owner = new tag_pt_obj;
    owner->SetAttach(new Counted(&deleted));
    // This drops the owner's only reference. The attachment goes with it because SetAttach took
    // over the single reference it was created with.
    owner->UnlockRelease();
    EXPECT_EQ(deleted, 1);
}

TEST(StBuf, EmptySourcesFollowTheirRules) {
    tag_st_buf b;
    ASSERT_TRUE(SetStBuf(b, "abc", 3));
    tag_st_buf empty;
    // CopyStBuf with an empty source keeps the old bytes.
    EXPECT_TRUE(CopyStBuf(b, empty));
    EXPECT_EQ(b.dwLen, 3u);
    // SetStBuf and StBufFromByteBuffer with an empty source leave it empty.
    EXPECT_TRUE(StBufFromByteBuffer(b, CByteBuffer()));
    EXPECT_EQ(b.pData, nullptr);
    EXPECT_EQ(b.dwLen, 0u);
    ASSERT_TRUE(b.Assign("xy", 2));
    EXPECT_TRUE(b.Assign("xy", 0));
    EXPECT_TRUE(b.IsEmpty());
    // A negative length counts as empty and still reports success; it does not mean "measure the
    // text", as -1 does for tag_st_stru16.
    EXPECT_TRUE(b.Assign("xy", -4));
    EXPECT_TRUE(b.IsEmpty());
}

TEST(StStrU16, CompareLengthFirstThenCodes) {
    // Length decides before content: "zz" has 2 units and "aaa" has 3, so "zz" sorts first
    // although z is greater than a.
    tag_st_stru16 two(u"zz", -1), three(u"aaa", -1), a(u"a", -1), b(u"b", -1);
    EXPECT_LT(CompareStStrU16(two, three), 0);
    EXPECT_LT(CompareStStrU16(a, b), 0);
    EXPECT_GT(CompareStStrU16(b, a), 0);
    EXPECT_EQ(CompareStStrU16(a, tag_st_stru16(u"a", 1)), 0);
}

TEST(StStr, ConcatAndMove) {
    tag_st_str a("ab"), b("cd"), out("old");
    ASSERT_TRUE(ConcatStStr(a, b, out));
    EXPECT_EQ(Str(out), "abcd");
    EXPECT_EQ(out.pStr[4], 0);
    tag_st_str moved;
    MoveStBuf(moved, out);
    EXPECT_EQ(Str(moved), "abcd");
    EXPECT_EQ(out.pStr, nullptr);
    // Unlike Assign on tag_st_buf, a null or zero-length source is an error here, and the target
    // keeps its text.
    EXPECT_FALSE(SetStStr(moved, nullptr, 3));
    EXPECT_FALSE(SetStStr(moved, "x", 0));
    EXPECT_EQ(Str(moved), "abcd");
}

struct JoinCase {
    const char* dir;
    const char* name;
    const char* want;
};

TEST(JoinPath, OneSlashBetween) {
    const JoinCase cases[] = {
        {"/data/", "/log.wlx", "/data/log.wlx"},
        {"/data", "log.wlx", "/data/log.wlx"},
        {"/data/", "log.wlx", "/data/log.wlx"},
        {"/data", "/log.wlx", "/data/log.wlx"},
        {"", "log.wlx", "/log.wlx"},
        {"c:\\x", "y", "c:\\x/y"},
    };
    // One slash is dropped for "/data/" with "/log.wlx" and one is added for "/data" with
    // "log.wlx". An empty folder still gets the slash, so the result is then an absolute path.
    for (const auto& c : cases) {
        tag_st_str out;
        ASSERT_TRUE(JoinPath(tag_st_str(c.dir), tag_st_str(c.name), out)) << c.dir;
        EXPECT_EQ(Str(out), c.want) << c.dir << " + " << c.name;
        tag_st_stru16 out16;
        ASSERT_TRUE(JoinPathU16(tag_st_stru16(c.dir, -1), tag_st_stru16(c.name, -1), out16));
        EXPECT_EQ(Str(tag_st_str(out16)), c.want);
    }
    tag_st_str s("a\\b\\c");
    ToForwardSlashes(s);
    EXPECT_EQ(Str(s), "a/b/c");
}

TEST(ByteBuffer, CompareTable) {
    CByteBuffer b;
    ASSERT_TRUE(b.Assign("abc", 3));
    EXPECT_EQ(b.Compare("ab", 2), 1);
    EXPECT_EQ(b.Compare("abcd", 4), -1);
    // A null source gives -1 even though the buffer is the longer side.
    EXPECT_EQ(b.Compare(nullptr, 0), -1);
    EXPECT_EQ(b.Compare("abc", 3), 0);
    EXPECT_EQ(CByteBuffer().Compare("", 0), 0);
}

TEST(ByteBuffer, AssignOwnDataRefused) {
    CByteBuffer b;
    ASSERT_TRUE(b.Assign("abc", 3));
    // A source inside the buffer's own block is refused by Assign and Attach alike, and the
    // content stays; Append does accept one.
    EXPECT_FALSE(b.Assign(b.GetData(), 2));
    EXPECT_EQ(b.GetLength(), 3u);
    EXPECT_FALSE(b.Attach(b.GetData(), 1));
    EXPECT_EQ(b.GetLength(), 3u);
}

TEST(ByteBuffer, GrowthKeepsContentAndRoundsToGranularity) {
    // Under AddressSanitizer a leaked old block fails the test at exit.
    CByteBuffer b;
    b.SetGranularity(16);
    std::string want;
    for (int i = 0; i < 100; ++i) {
        char c = char('a' + i % 26);
        ASSERT_NE(b.Append(&c, 1), nullptr);
        want += c;
        EXPECT_EQ(b.GetCapacity() % 16, 0u);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetData()), b.GetLength()), want);
    EXPECT_EQ(b.Append(nullptr, 3), nullptr);
    // Appending a slice of itself.
    ASSERT_NE(b.Append(b.GetData(), 3), nullptr);
    EXPECT_EQ(std::memcmp(b.GetData() + 100, "abc", 3), 0);
    ASSERT_NE(b.Resize(2), nullptr);
    EXPECT_EQ(b.GetLength(), 2u);
    // Null here means "no block left", not a failure, so callers have to tell the two apart by the
    // size they asked for.
    EXPECT_EQ(b.Resize(0), nullptr);
    EXPECT_TRUE(b.IsEmpty());
    uint8_t* block = static_cast<uint8_t*>(std::malloc(4));
    ASSERT_TRUE(b.Attach(block, 4));
    uint8_t* d = b.Detach();
    EXPECT_EQ(d, block);
    EXPECT_TRUE(b.IsEmpty());
    std::free(d);
}

TEST(PtAr, OwnsElementsAndSkipsNull) {
    int deleted = 0;
    {
        pt_ar<Counted> ar;
        ar.push_back(new Counted(&deleted));
        ar.push_back(nullptr);
        ar.push_back(new Counted(&deleted));
        EXPECT_EQ(ar.size(), 2u);
    }
    EXPECT_EQ(deleted, 2);
}

TEST(FileRead, ReadsWholeFile) {
    testsupport::TempDir dir;
    std::string path = dir.File("f.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite("hello", 1, 5, f);
    std::fclose(f);
    CZRFileRead r;
    EXPECT_EQ(r.GetSize(), -1);
    ASSERT_TRUE(r.Open(path.c_str()));
    EXPECT_EQ(r.GetSize(), 5);
    char buf[8] = {};
    EXPECT_EQ(r.ReadAll(buf), 5);
    EXPECT_STREQ(buf, "hello");
    // Widening byte by byte gives the right UTF-16 path only while the path is ASCII.
    std::u16string p16(path.begin(), path.end());
    CZRFileRead r16;
    EXPECT_TRUE(r16.Open(p16.c_str()));
    EXPECT_FALSE(r16.Open(dir.File("missing").c_str()));
}

}  // namespace
