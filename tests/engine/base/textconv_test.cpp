/*
 * Pins the converters between UTF-16 and UTF-8. The encoder is checked byte by byte first; its
 * output is then fed to the decoder, which must also replace malformed bytes instead of failing.
 */
#include "engine/base/textconv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Bytes(const tag_st_str& s) { return std::string(s.pStr, s.dwLen); }

TEST(Utf8Encoder, NulBecomesC080AndSurrogates) {
    const char16_t in[] = {0x41, 0x0000, 0x20AC};
    tag_st_str out;
    ASSERT_TRUE(StringUTF162UTF8(in, 3, out));
    EXPECT_EQ(out.dwLen, 6u);
    // The zero unit takes two bytes, so the text holds no zero byte before its terminator: 1 + 2 +
    // 3 = 6.
    EXPECT_EQ(Bytes(out), std::string("\x41\xC0\x80\xE2\x82\xAC", 6));
    EXPECT_EQ(out.pStr[6], 0);

    const char16_t lone[] = {0xD800};
    ASSERT_TRUE(StringUTF162UTF8(lone, 1, out));
    EXPECT_EQ(out.dwLen, 3u);

    const char16_t pair[] = {0xD83D, 0xDE00};  // U+1F600
    ASSERT_TRUE(StringUTF162UTF8(pair, 2, out));
    EXPECT_EQ(Bytes(out), "\xF0\x9F\x98\x80");

    tag_st_str keep("keep");
    EXPECT_FALSE(StringUTF162UTF8(in, 0, keep));
    EXPECT_EQ(Bytes(keep), "keep");
}

TEST(Utf8Decoder, RoundTripsEncoderOutputAndReplacesInvalid) {
    // The lone 0xD800 is followed by 0x7FF, which cannot complete a pair, so it must survive the
    // round trip as it is.
    const char16_t in[] = {0x41, 0x0000, 0x20AC, 0xD83D, 0xDE00, 0xD800, 0x7FF};
    tag_st_str mid;
    ASSERT_TRUE(StringUTF162UTF8(in, 7, mid));
    tag_st_stru16 back;
    ASSERT_TRUE(StringUTF82UTF16(mid.pStr, int(mid.dwLen), back));
    ASSERT_EQ(back.dwLen, 7u);
    EXPECT_EQ(std::u16string(back.pStr, back.dwLen), std::u16string(in, 7));

    struct Case {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"\xC3", u"\uFFFD"},              // truncated
        {"\x80x", u"\uFFFDx"},            // stray continuation
        {"\xE2\x82", u"\uFFFD\uFFFD"},    // truncated three-byte
        {"\xC1\xBF", u"\uFFFD\uFFFD"},    // overlong
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"a\xFF" "b", u"a\uFFFDb"},
    };
    // Each rejected byte gets its own U+FFFD, so the four bytes F4 90 80 80 give four marks, not
    // one.
    for (const auto& c : cases) {
        tag_st_stru16 out;
        ASSERT_TRUE(StringUTF82UTF16(c.in.data(), int(c.in.size()), out));
        EXPECT_EQ(std::u16string(out.pStr, out.dwLen), c.want) << c.in;
    }
    tag_st_stru16 keep(u"k", 1);
    EXPECT_FALSE(StringUTF82UTF16("abc", 0, keep));
    EXPECT_EQ(keep.dwLen, 1u);
}

}  // namespace
