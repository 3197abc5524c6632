/*
 * Checks conversion between code page 936 and UTF-16 in both directions. A conversion gives the
 * whole text or fails with an empty result; outputs start as "stale" to show that old content is
 * cleared.
 */
#include "platform/os/iconv.h"

#include <gtest/gtest.h>

namespace {

TEST(Iconv936, ConvertsWholeOrFails) {
    struct Case {
        std::string gbk;
        bool ok;
        std::u16string text;
    } cases[] = {
        {"", true, u""},
        {"ab", true, u"ab"},
        {"\xB0\xA1\xD6\xD0", true, u"\u554A\u4E2D"},
        {"\x80", true, u"\u20AC"},
        {"a\xFF\xFF", false, u""},  // no such character
        {"a\xB0", false, u""},      // lead byte cut off
    };
    for (const auto& c : cases) {
        std::u16string out = u"stale";
        EXPECT_EQ(os::CP936ToUTF16(c.gbk.data(), c.gbk.size(), out), c.ok) << c.gbk;
        EXPECT_EQ(out, c.text) << c.gbk;
        if (!c.ok || c.gbk.empty()) continue;
        std::string back = "stale";
        ASSERT_TRUE(os::UTF16ToCP936(out.data(), out.size(), back));
        EXPECT_EQ(back, c.gbk);
    }
}

TEST(Iconv936, CharactersWithoutAFormFail) {
    // In turn: a Thai letter the code page lacks, half of a surrogate pair, and a character beyond
    // the 16-bit range. The valid letters in front must not remain in the output.
    for (std::u16string text : {std::u16string(u"a\u0E01"), std::u16string(u"\xD800"), std::u16string(u"x\U0001F600")}) {
        std::string out = "stale";
        EXPECT_FALSE(os::UTF16ToCP936(text.data(), text.size(), out));
        EXPECT_TRUE(out.empty());
    }
    std::string out = "stale";
    EXPECT_TRUE(os::UTF16ToCP936(nullptr, 0, out));
    EXPECT_TRUE(out.empty());
}

TEST(Iconv936, LongTextGrowsTheOutput) {
    // Two bytes in, one unit (two bytes) out; ASCII one byte in, two out.
    std::string gbk(100000, 'x');
    for (int i = 0; i < 1000; ++i) gbk += "\xB0\xA1";
    std::u16string out;
    ASSERT_TRUE(os::CP936ToUTF16(gbk.data(), gbk.size(), out));
    // 100000 letters and 1000 two-byte characters make 102000 bytes in, but 101000 units or 202000
    // bytes out, so a buffer of the input's size is too small.
    EXPECT_EQ(out.size(), 101000u);
    EXPECT_EQ(out.back(), u'\u554A');
}

}  // namespace
