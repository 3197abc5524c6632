/*
 * Checks process-wide settings and small helpers against fixed values: each getter is read, its
 * setter called where there is one, and the getter read again. The notify object, the login text
 * and the base path are process-wide state that nothing here puts back. Three tests begin by
 * expecting one of these unset, so they hold only in a process where nothing has called that
 * setter before. The trace test runs this same program again as a child and reads its output.
 */
#include "engine/core/components.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/utils.h"
#include "engine/core/imnotify.h"
#include "tests/support/testsupport.h"

namespace {

TEST(Components, ClientIdentity) {
    const tag_client_identity& id = GetClientIdentity();
    EXPECT_EQ(GetClientVersion(), 3881u);
    // The version splits by its decimal digits: 3881 / 100 is 38 and 3881 % 100 is 81.
    EXPECT_EQ(GetClientVerMajor(), 38);
    EXPECT_EQ(GetClientVerMinor(), 81);
    EXPECT_EQ(id.wVersion, GetClientVersion());
    EXPECT_EQ(id.cHeadPicType, 3);
    EXPECT_EQ(id.dwPubno, 26075u);
    EXPECT_EQ(id.dwClientType, 70922u);
    EXPECT_EQ(id.dwAppId, 715019605u);
    EXPECT_EQ(id.dwLoginConst, 0x10000010u);
    EXPECT_EQ(g_bMsgDbEnabled, 1);
}

TEST(Components, NotifyObjectIsNullUntilSet) {
    testsupport::LogCapture log;
    EXPECT_EQ(GetIMNotify(), nullptr);
    EXPECT_TRUE(log.Contains("core", "GetIMNotify,but IMNotify is NULL?????"));
    // Drops the complaint about the null object, so that the last check sees only what the set and
    // the second get log.
    log.Clear();
    auto* notify = reinterpret_cast<IIMNotify*>(0x1000);  // never called here
    SetIMNotify(notify);
    EXPECT_EQ(GetIMNotify(), notify);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(Components, LoginUinTextKeepsThePreviousOneForEmptyTexts) {
    EXPECT_EQ(GetLoginUinStr(), nullptr);
    SetLoginUinStr("10001");
    // The cast gives both list elements one type; a bare nullptr beside "" would not compile here.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        SetLoginUinStr(text);
        ASSERT_NE(GetLoginUinStr(), nullptr);
        EXPECT_STREQ(GetLoginUinStr(), "10001");
    }
    SetLoginUinStr("20002");
    EXPECT_STREQ(GetLoginUinStr(), "20002");
}

TEST(Components, ZeroBlock) {
    tag_st_buf buf;
    // Old content shows that the block replaces it: appending would leave 20 bytes, not 16.
    buf.Assign("junk", 4);
    GetZeroBlock16(buf);
    ASSERT_EQ(buf.dwLen, 16u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(buf.pData[i], 0);
    CByteBuffer bb;
    GetZeroBlock16(bb);
    EXPECT_EQ(bb.GetLength(), 16u);
    EXPECT_EQ(bb.Compare(buf.pData, 16), 0);
}

std::u16string U16(const tag_st_stru16& t) { return t.pStr ? std::u16string(t.pStr, t.dwLen) : std::u16string(); }

TEST(Components, HeadPicturePathNeedsTheBasePath) {
    tag_st_stru16 out;
    tag_st_stru16 name(u"abc.png", -1);
    EXPECT_FALSE(GetHeadPicPath(name, out));
    SetGlobalPathStr("/data/camvale");
    ASSERT_TRUE(GetHeadPicPath(name, out));
    EXPECT_EQ(U16(out), u"/data/camvale/image/head/abc.png");
    EXPECT_FALSE(GetHeadPicPath(tag_st_stru16(), out));
}

// A head-picture name comes from outside: it never leaves the folder.
TEST(Components, HeadPicturePathRefusesUnsafeNames) {
    SetGlobalPathStr("/data/camvale");
    // "a..b.png" has no separator, yet its two adjoining dots are enough for a refusal.
    for (const char16_t* bad : {u"../../etc/passwd", u"..", u"a/b.png", u"a\\b.png", u"a..b.png"}) {
        tag_st_stru16 out(u"untouched", -1);
        EXPECT_FALSE(GetHeadPicPath(tag_st_stru16(bad, -1), out));
        EXPECT_EQ(U16(out), u"untouched");
    }
}

TEST(Components, FileHashNameOfAUtf16Path) {
    testsupport::TempDir dir;
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, "ad"
    // would become part of \xA9.
    const std::string path = dir.File("h\xC3\xA9" "ad.bin");  // a non-ASCII name
    FILE* fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::fputs("content", fp);
    // Closing flushes the text out of the stdio buffer, so the hash reads the whole content.
    std::fclose(fp);
    tag_st_stru16 wide(path.c_str(), -1);
    tag_st_stru16 viaU16, viaU8;
    ASSERT_TRUE(GetFileHashNameU16(wide, viaU16));
    ASSERT_TRUE(GetFileHashName(path.c_str(), viaU8));
    EXPECT_EQ(viaU16.dwLen, 23u);
    EXPECT_EQ(U16(viaU16), U16(viaU8));
    EXPECT_FALSE(GetFileHashNameU16(tag_st_stru16(dir.File("missing").c_str(), -1), viaU16));
}

// The engine's objects say so on the standard output as the program starts
// and as it ends: the first and the last line of a program that only lists
// its tests.
TEST(Components, StartupTraceOpensAndClosesTheOutput) {
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Listing instead of running keeps the child from starting this test, and so another child,
    // again.
    FILE* child = ::popen(("'" + std::string(self) + "' --gtest_list_tests").c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::vector<std::string> lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, child)) lines.emplace_back(buf);
    ASSERT_EQ(::pclose(child), 0);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "global class \n");
    EXPECT_EQ(lines.back(), "exit global class\n");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "global class \n"), 1);
}

TEST(Components, RelaySequenceCounter) {
    const uint16_t first = GetNextRelaySeq();
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 0x8000);  // a 15-bit random start, then + 1
    EXPECT_EQ(GetNextRelaySeq(), uint16_t(first + 1));
    // The two calls above and these 65,534 make a full turn of 65,536. From a start of 1 the loop
    // ends on 0, so this counter does give out zero.
    for (uint32_t i = 0; i < 0x10000 - 2; ++i) GetNextRelaySeq();
    EXPECT_EQ(GetNextRelaySeq(), first);  // wraps at 16 bits
}

}  // namespace
