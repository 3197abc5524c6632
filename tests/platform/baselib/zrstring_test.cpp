/*
 * Checks the printf-like formatter, the UTF-8 and UTF-16 conversions, the string class, the holder
 * of length-prefixed texts and the byte packer. The tests share no state: each builds its own
 * values and compares them with literals. The packer is tested from both ends, first the exact
 * bytes written, then a reader run over a writer's buffer.
 */
#include "platform/baselib/zrstring.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/baselib/commpack.h"

namespace {

TEST(ZRFormat, WideFormatsFollowTheWideConventions) {
    struct Case {
        std::u16string got;
        std::u16string want;
    };
    // In these formats %s takes UTF-16 text and %S UTF-8. A star takes the width from the
    // arguments, so 4 and 7 give three spaces and a 7. The value 2.25 is exact in binary, and its
    // tie goes to the even digit, 2.2. A lone percent sign or an unknown conversion stays as
    // written.
    const Case cases[] = {
        {ZRFormat(u"%d|%5d|%-5d|%05d", -12, 34, 56, 78), u"-12|   34|56   |00078"},
        {ZRFormat(u"%u %x %X %#x %o", 4000000000u, 255u, 255u, 255u, 8u), u"4000000000 ff FF 0xff 10"},
        {ZRFormat(u"%I64u %llu %lu", uint64_t(12345678901234ull), 1ull, 2ul), u"12345678901234 1 2"},
        {ZRFormat(u"%02d:%02d", 0, 20), u"00:20"},
        {ZRFormat(u"[%s] [%S] [%c]", u"宽字符", "utf8 文字", u'Z'), u"[宽字符] [utf8 文字] [Z]"},
        {ZRFormat(u"[%6s] [%-4s] [%.2s]", u"ab", u"cd", u"xyz"), u"[    ab] [cd  ] [xy]"},
        {ZRFormat(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {ZRFormat(u"100%% %.1f", 2.25), u"100% 2.2"},
        {ZRFormat(u"%*d|%-*d|", 4, 7, 3, 8), u"   7|8  |"},
        {ZRFormat(u"tail %"), u"tail %"},
        {ZRFormat(u"%q stays"), u"%q stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(ZRUtf16ToUtf8(c.got), ZRUtf16ToUtf8(c.want));
}

TEST(ZRUtf, ConversionsRoundTripAndReplaceWhatIsBroken) {
    // The length 6 is given because the text holds a zero; without it the string would end after
    // "nul".
    const std::string texts[] = {"plain", "中文 text", "emoji \xF0\x9F\x98\x80 end", std::string("nul\0in", 6)};
    for (const auto& t : texts) EXPECT_EQ(ZRUtf16ToUtf8(ZRUtf8ToUtf16(t)), t);
    EXPECT_EQ(ZRUtf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
    // Truncated, overlong, surrogate and stray bytes become U+FFFD each.
    EXPECT_EQ(ZRUtf8ToUtf16("a\xE4\xB8"), u"a\uFFFD\uFFFD");
    EXPECT_EQ(ZRUtf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
    EXPECT_EQ(ZRUtf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
    // Half a surrogate pair has no UTF-8 form, so it becomes the three bytes of U+FFFD.
    EXPECT_EQ(ZRUtf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(CZRStringW, EditingOperations) {
    // The trailing U+3000 is the ideographic space, which Trim has to remove like the ASCII
    // blanks.
    CZRStringW s(u"  \t Hello World \u3000");
    s.Trim();
    EXPECT_EQ(s, u"Hello World");
    EXPECT_EQ(s.Find(u'o'), 4);
    EXPECT_EQ(s.Find(u"World"), 6);
    EXPECT_EQ(s.Find(u'q'), -1);
    EXPECT_EQ(s.ReverseFind(u'o'), 7);
    EXPECT_EQ(s.Left(5), u"Hello");
    EXPECT_EQ(s.Right(5), u"World");
    EXPECT_EQ(s.Mid(6, 3), u"Wor");
    // A start beyond the end gives an empty text, not a failure.
    EXPECT_EQ(s.Mid(99), u"");
    EXPECT_EQ(s.CompareNoCase(u"HELLO world"), 0);
    EXPECT_NE(s.Compare(u"HELLO world"), 0);
    CZRStringW path(u"Mainpanel\\bg.png");
    // Replace edits in place and returns the number of replacements.
    EXPECT_EQ(path.Replace(u'\\', u'/'), 1);
    EXPECT_EQ(path.MakeLower(), u"mainpanel/bg.png");
    CZRStringW zeros(u"0012345");
    EXPECT_EQ(zeros.TrimLeft(u'0'), u"12345");
    // The inserted text contains the pattern again but is not searched, so the count is 2.
    EXPECT_EQ(CZRStringW(u"a-b-c").Replace(u"-", u"--"), 2);
    EXPECT_EQ(CZRStringW(int32_t(-2147024809)), u"-2147024809");
    CZRStringW f;
    f.Format(u"%s:%d", u"x", 5);
    f.AppendFormat(u"/%s", u"y");
    EXPECT_EQ(f, u"x:5/y");
    EXPECT_EQ(CZRStringW::FromUtf8("提示").ToUtf8(), "提示");
}

TEST(CZRBSTR, HoldsLengthPrefixedTextsWithEmbeddedZeros) {
    const char16_t raw[] = {u'a', 0, u'b'};
    // The length is passed because the second unit is zero; counting up to a terminator would give
    // 1, not 3.
    BSTR b = ZRSysAllocStringLen(raw, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ZRSysStringLen(b), 3u);
    EXPECT_EQ(b[3], 0);
    CZRBSTR held;
    held.Attach(b);
    CZRBSTR copy = held;
    EXPECT_EQ(copy.Length(), 3u);
    EXPECT_EQ(copy.ToString().Str(), std::u16string(raw, 3));
    // The plain assignment through slot cannot release what the holder had, so taking the address
    // has to do it.
    BSTR* slot = &copy;  // out parameter: emptied first
    EXPECT_EQ(*slot, nullptr);
    *slot = ZRSysAllocString(u"new");
    EXPECT_EQ(copy.ToString(), u"new");
    EXPECT_EQ(ZRSysAllocString(nullptr), nullptr);
    EXPECT_EQ(ZRSysStringLen(nullptr), 0u);
}

TEST(CZRCommPack, WritesInTheChosenByteOrder) {
    CZRCommPack net(true), little(false);
    for (CZRCommPack* p : {&net, &little}) {
        p->AddByte(0x01);
        p->AddWord(0x0203);
        p->AddDWord(0x04050607);
        p->AddQWord(0x08090A0B0C0D0E0Full);
        p->AddWordLenBuf("xy", 2);
    }
    // Numbers and the length before the buffer follow the chosen order: 0x0203 is 2, 3 here and 3,
    // 2 below, and the length 2 is 0, 2 against 2, 0. The bytes of the buffer keep their order.
    const std::vector<uint8_t> wantNet = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 2, 'x', 'y'};
    const std::vector<uint8_t> wantLittle = {1, 3, 2, 7, 6, 5, 4, 15, 14, 13, 12, 11, 10, 9, 8, 2, 0, 'x', 'y'};
    EXPECT_EQ(net.Bytes(), wantNet);
    EXPECT_EQ(little.Bytes(), wantLittle);
    // A length of one byte reaches 255, so 256 bytes are refused.
    EXPECT_FALSE(net.AddByteLenBuf(std::string(256, 'a').data(), 256));
}

TEST(CZRCommPack, ReadsAreBoundsCheckedAndABrokenReaderStaysBroken) {
    CZRCommPack w(true);
    w.AddByte(1);
    w.AddWordLenBuf("abc", 3);
    w.AddStringW(u"文");
    w.AddWord(0x0A0B);
    CZRCommPack r(true);
    ASSERT_TRUE(r.SetBufferIn(w.GetBufferOut(), w.GetBufferOutLen()));
    uint8_t type = 0;
    const uint8_t* p = nullptr;
    size_t len = 0;
    std::u16string text;
    ASSERT_TRUE(r.GetByte(type));
    ASSERT_TRUE(r.GetWordLenBufPtr(p, len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), "abc");
    ASSERT_TRUE(r.GetStringW(text));
    EXPECT_EQ(text, u"文");
    EXPECT_EQ(r.GetBufferByteLeft(), 2u);
    uint32_t big = 0;
    EXPECT_FALSE(r.GetDWord(big));  // only 2 bytes left
    EXPECT_FALSE(r.IsOK());
    uint16_t small = 0;
    // The two bytes left would be enough for a word, but the failed read before it makes each
    // later one fail.
    EXPECT_FALSE(r.GetWord(small));  // broken stays broken
    // A length that runs past the end.
    const uint8_t lying[] = {0x00, 0x09, 'a'};
    CZRCommPack r2(true);
    r2.SetBufferIn(lying, sizeof lying);
    // The length reads as 9 in network order while a single byte follows it.
    EXPECT_FALSE(r2.GetWordLenBufPtr(p, len));
    // A writer cannot turn into a reader.
    EXPECT_FALSE(w.SetBufferIn(lying, 1));
}

}  // namespace
