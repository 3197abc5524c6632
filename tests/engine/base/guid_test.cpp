/*
 * Checks the text forms of 16-byte ids: hex digits, 23-character base-48, and image file names
 * that carry either one. Small helpers convert between standard containers and the engine's string
 * and buffer types, so that cases can be written as literals and compared by value. Expected texts
 * are fixed constants, backed by round trips through both directions. Where a conversion must
 * fail, the output usually starts with a marker value, and the test also requires that marker to
 * survive.
 */
#include "engine/base/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Takes the length from dwLen, so embedded zero characters are kept; a null pStr reads as empty
// text.
std::string Str(const tag_st_str& s) { return s.pStr ? std::string(s.pStr, s.dwLen) : std::string(); }

std::u16string U16(const tag_st_stru16& s) { return s.pStr ? std::u16string(s.pStr, s.dwLen) : std::u16string(); }

// Widens char by char, which is right for ASCII only: where char is signed, a byte of 0x80 or more
// would be sign-extended into 0xFF80 to 0xFFFF. The explicit length lets a case carry an embedded
// NUL.
tag_st_stru16 W(const std::string& ascii) {
    std::u16string w(ascii.begin(), ascii.end());
    tag_st_stru16 s;
    SetStStrU16(s, w.data(), int(w.size()));
    return s;
}

tag_st_buf Buf(const std::vector<uint8_t>& v) {
    tag_st_buf b;
    SetStBuf(b, v.data(), uint32_t(v.size()));
    return b;
}

std::vector<uint8_t> Vec(const tag_st_buf& b) { return std::vector<uint8_t>(b.pData, b.pData + b.dwLen); }

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
// function that returns one. After a failure the caller still gets whatever text is in out.
std::string ToBase48(const std::vector<uint8_t>& bytes) {
    tag_st_str out;
    EXPECT_TRUE(GuidToBase48(Buf(bytes), out));
    return Str(out);
}

std::vector<uint8_t> Seq16() {
    std::vector<uint8_t> v(16);
    for (int i = 0; i < 16; ++i) v[size_t(i)] = uint8_t(i);
    return v;
}

// ---- hex ----

TEST(HexText, EncodeUpperCase) {
    // 0x0A and 0x00 show that leading zeros are kept, two digits to a byte; 0xF1 and 0x9C have the
    // top bit set.
    const uint8_t bytes[] = {0x0A, 0xF1, 0x00, 0x9C};
    tag_st_stru16 out;
    ASSERT_TRUE(HexEncodeW(bytes, 4, out));
    EXPECT_EQ(U16(out), u"0AF1009C");

    tag_st_stru16 keep = W("keep");
    EXPECT_TRUE(HexEncodeW(bytes, 0, keep));
    EXPECT_EQ(U16(keep), u"keep");  // n = 0 leaves the text as it was

    tag_st_stru16 fromBuf;
    ASSERT_TRUE(HexEncodeBufW(Buf({0xDE, 0xAD}), fromBuf));
    EXPECT_EQ(U16(fromBuf), u"DEAD");
}

TEST(HexText, DecodeCases) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"0aF1", true, {0x0A, 0xF1}},
        {"00ff7E", true, {0x00, 0xFF, 0x7E}},
        {"abc", false, {}},                 // odd length
        {"", false, {}},                    // empty
        {"0g", false, {}},                  // not a digit
        {"0:", false, {}},
        {std::string("\x10\x11", 2), false, {}},  // control characters that look like digits with bit 0x20 set
        {"G0", false, {}},
    };
    for (const Case& c : cases) {
        tag_st_str text;
        text.Assign(c.text.data(), int(c.text.size()));
        // The marker byte 0x99 shows whether a rejected text left the output alone.
        tag_st_buf out = Buf({0x99});
        EXPECT_EQ(HexDecode(text, out), c.ok) << c.text;
        EXPECT_EQ(Vec(out), c.ok ? c.bytes : std::vector<uint8_t>{0x99}) << c.text;
    }
}

// ---- base-48 ----

TEST(Base48, KnownTexts) {
    // Expected texts from Python's big integers:
    //   A = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ~@$%`(){}[]_"
    //   v = int.from_bytes(b, 'little'); ''.join(A[(v // 48**i) % 48] for i in range(23))
    EXPECT_EQ(ToBase48(std::vector<uint8_t>(16, 0)), std::string(23, '0'));
    // Byte 0 is the least significant and the first character is the lowest digit, so the value 1
    // gives '1' followed by 22 zeros.
    std::vector<uint8_t> one(16, 0);
    one[0] = 1;
    EXPECT_EQ(ToBase48(one), "1" + std::string(22, '0'));
    EXPECT_EQ(ToBase48(std::vector<uint8_t>(16, 0xFF)), "F5N9WVN]T51V`UH9QDDB$1Z");
    EXPECT_EQ(ToBase48(Seq16()), "0W3Q6LI`~FW$1O6%I$EH{22");
}

TEST(Base48, RejectsWrongInputLength) {
    tag_st_str out = "old";
    EXPECT_FALSE(GuidToBase48(Buf(std::vector<uint8_t>(15, 1)), out));
    EXPECT_FALSE(GuidToBase48(Buf(std::vector<uint8_t>(17, 1)), out));
    EXPECT_FALSE(GuidToBase48(tag_st_buf(), out));
    EXPECT_EQ(Str(out), "old");
}

// 23 digits are the fewest that hold any id: 48^22 is about 2^122.9, 48^23 about 2^128.5. The
// fixed seed makes a failing id come up again on the next run.
TEST(Base48, RoundTrips) {
    std::mt19937 rng(12345);
    std::vector<std::vector<uint8_t>> guids = {std::vector<uint8_t>(16, 0), std::vector<uint8_t>(16, 0xFF), Seq16()};
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> g(16);
        for (auto& b : g) b = uint8_t(rng());
        guids.push_back(g);
    }
    for (const auto& g : guids) {
        const std::string text = ToBase48(g);
        ASSERT_EQ(text.size(), 23u);
        tag_st_buf back;
        ASSERT_TRUE(Base48ToGuid(W(text), back)) << text;
        EXPECT_EQ(Vec(back), g) << text;
    }
}

TEST(Base48, DecodeCases) {
    const std::string valid = "0W3Q6LI`~FW$1O6%I$EH{22";
    // Only letters change; the punctuation digits have no second case.
    std::string lower = valid;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {valid, true},
        {lower, true},                 // lower case folds to upper case
        {valid.substr(0, 22), false},  // 22 characters
        {valid + "0", false},          // 24 characters
        {"0W3Q6LI`~FW$1O6%I$EH{2!", false},
        {"0W3Q6LI`~FW$1O6%I$EH{2^", false},
        {std::string("0W3Q6LI`~FW$1O6%I$EH{2\0", 23), false},
    };
    for (const Case& c : cases) {
        tag_st_buf out = Buf({0x77});
        EXPECT_EQ(Base48ToGuid(W(c.text), out), c.ok) << c.text;
        EXPECT_EQ(Vec(out), c.ok ? Seq16() : std::vector<uint8_t>{0x77}) << c.text;
    }
    // A non-ASCII character is no digit.
    std::u16string w(valid.begin(), valid.end());
    // The low byte of U+0141 is 0x41, 'A', which is a valid digit. A decoder that narrowed
    // characters to eight bits before the lookup would accept this text.
    w[5] = u'\u0141';
    tag_st_stru16 s;
    SetStStrU16(s, w.data(), int(w.size()));
    tag_st_buf out;
    EXPECT_FALSE(Base48ToGuid(s, out));
}

TEST(Base48, TextAboveTwoTo128KeepsLowSixteenBytes) {
    // "___..._" is 48^23 - 1, above 2^128: the value is kept modulo 2^128.
    tag_st_buf out;
    ASSERT_TRUE(Base48ToGuid(W(std::string(23, '_')), out));
    ASSERT_EQ(out.dwLen, 16u);
    // From Python: ((48**23 - 1) % 2**128).to_bytes(16, 'little').hex()
    EXPECT_EQ(Vec(out), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                              0xaf, 0x84, 0xee, 0xb5, 0x5e}));
}

// ---- file names ----

const char kGuidHex[] = "0123456789ABCDEF0123456789ABCDEF";
const char kGuidB48[] = "XQU3_YK2DBP0XGS95O@`I%W";  // base-48 of the bytes 01 23 ... EF 01 23 ... EF

TEST(GuidName, ToBase48NameCases) {
    struct Case {
        std::string name;
        std::string out;
    };
    const std::string b48 = kGuidB48;
    // The numbers beside the cases are name lengths. Length alone does not decide: the last name
    // has 41 characters, like the dashed .jpeg name that is converted, yet it is copied. Bytes
    // follow the digits as written, with no swapping inside the dashed groups, so all spellings of
    // the id share one base-48 text.
    const Case cases[] = {
        {"{01234567-89AB-CDEF-0123-456789ABCDEF}.jpg", b48 + ".jpg"},    // 42
        {"{01234567-89ab-cdef-0123-456789abcdef}.jpeg", b48 + ".jpeg"},  // 43, lower-case hex
        {"01234567-89AB-CDEF-0123-456789ABCDEF.gif", "01234567-89AB-CDEF-0123-456789ABCDEF.gif"},  // 40: copied
        {std::string(kGuidHex) + ".bmp", b48 + ".bmp"},                  // 36
        {std::string(kGuidHex) + ".jpeg", b48 + ".jpeg"},                // 37
        {"01234567-89AB-CDEF-0123-456789ABCDEF.jpeg", b48 + ".jpeg"},    // 41
        {"{01234567-89AB-CDEF-0123-456789ABCDEF}0.jpg", b48 + ".jpg"},   // a '0' after the 32 digits is dropped
        {"abc.jpg", "abc.jpg"},
        {"", ""},
        {"0123456789ABCDEF0123456789ABCDEZ.bmp", "0123456789ABCDEF0123456789ABCDEZ.bmp"},  // not hex
        {"{01234567-89AB-CDEF-0123-456789ABCDEF}.jp", "{01234567-89AB-CDEF-0123-456789ABCDEF}.jp"},
    };
    for (const Case& c : cases) {
        tag_st_str name;
        name.Assign(c.name.data(), int(c.name.size()));
        tag_st_str out;
        // True is expected for copied names too, so the result does not tell whether a conversion
        // took place.
        EXPECT_TRUE(GuidNameToBase48Name(name, out));
        EXPECT_EQ(Str(out), c.out) << c.name;
    }
}

TEST(GuidName, Base48NameToHexName) {
    tag_st_str out;
    ASSERT_TRUE(Base48NameToHexName(W(std::string(kGuidB48) + ".jpg"), out));
    EXPECT_EQ(Str(out), std::string(kGuidHex) + ".jpg");

    // Round trip through both conversions.
    tag_st_str name = "{01234567-89ab-cdef-0123-456789abcdef}.gif", b48;
    ASSERT_TRUE(GuidNameToBase48Name(name, b48));
    tag_st_stru16 wide(b48.pStr, int(b48.dwLen));
    // The round trip restores the id but not its spelling: braces and dashes are gone and the
    // digits come back in upper case.
    ASSERT_TRUE(Base48NameToHexName(wide, out));
    EXPECT_EQ(Str(out), std::string(kGuidHex) + ".gif");

    // In order: nothing before the dot, no extension, 24 characters before the dot, and a
    // character outside the base-48 alphabet.
    for (const std::string& bad : {std::string(".jpg"), std::string(kGuidB48), std::string(kGuidB48) + "x.jpg",
                                  std::string("!QU3_YK2DBP0XGS95O@`I%W.jpg")}) {
        tag_st_str keep = "keep";
        EXPECT_FALSE(Base48NameToHexName(W(bad), keep)) << bad;
        EXPECT_EQ(Str(keep), "keep");
    }
}

}  // namespace
