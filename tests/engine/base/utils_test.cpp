/*
 * Checks the engine's general helpers: number, time and hex text, random keys, code page 936,
 * searching, HTTP heads, addresses, files, digests and file names. Many tests walk a table of
 * inputs with the expected return value and output. Outputs are often preset to a recognisable
 * value, which shows whether a failing call resets its output or leaves it alone. The time zone,
 * clock and address settings are shared by the whole process, so fixtures or scoped objects undo
 * them. The digest tests share a fixture that remembers the bytes it last wrote, so a file's
 * digest can be compared with one taken from memory.
 */
#include "engine/base/utils.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/fileutil.h"
#include "engine/base/guid.h"
#include "engine/base/md5.h"
#include "engine/base/textconv.h"
#include "platform/os/netaddr.h"
#include "tests/support/testsupport.h"

namespace {

// A record that was never filled has a null pointer; reading it as empty lets it compare equal to
// "".
std::string Str(const tag_st_str& s) { return s.pStr ? std::string(s.pStr, s.dwLen) : std::string(); }
std::u16string Str16(const tag_st_stru16& s) { return s.pStr ? std::u16string(s.pStr, s.dwLen) : std::u16string(); }
// The high half of each byte comes first: 0x1F gives '1' (31 >> 4) and then 'f' (31 & 15). With n
// of 0 the pointer is not touched, so an empty buffer may be passed.
std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
// The result is in network byte order, as inet_pton stores it. The structure is zeroed first, so
// text that does not parse gives 0.
uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// ---- numbers ----

TEST(NumberText, StrToIntAndStrToUInt) {
    // The value columns also apply to failures, where the output must become 0. The signed form
    // takes magnitudes up to 2147483647, with either sign, so "-2147483648" is refused. Blanks
    // alone or a bare "+" read as 0 in both forms, while a bare "-" does so only in the signed
    // one.
    struct Case {
        const char* text;
        bool int_ok;
        int32_t int_value;
        bool uint_ok;
        uint32_t uint_value;
    } cases[] = {
        {" -12 ", true, -12, false, 0},
        {"0x1F", true, 31, true, 31},
        {"0X1f", true, 31, true, 31},
        {"+7", true, 7, true, 7},
        {"2147483647", true, 2147483647, true, 2147483647u},
        {"2147483648", false, 0, true, 2147483648u},
        {"-2147483648", false, 0, false, 0},
        {"0x7FFFFFFF", true, 0x7FFFFFFF, true, 0x7FFFFFFFu},
        {"0x80000000", false, 0, true, 0x80000000u},
        {"4294967295", false, 0, true, 4294967295u},
        {"4294967296", false, 0, false, 0},
        {"0xFFFFFFFF", false, 0, true, 0xFFFFFFFFu},
        {"0x100000000", false, 0, false, 0},
        {"12a", false, 0, false, 0},
        {"1 2", false, 0, false, 0},
        {"\t5", false, 0, false, 0},  // only ' ' counts as a blank
        {"", false, 0, false, 0},
        {"   ", true, 0, true, 0},
        {"-", true, 0, false, 0},
        {"+", true, 0, true, 0},
        {"-0x10", true, -16, false, 0},
    };
    for (const auto& c : cases) {
        // Set anew for each row: a 99 left over would show that a failing call did not write its
        // output.
        int32_t i = 99;
        uint32_t u = 99;
        EXPECT_EQ(StrToInt(c.text, i), c.int_ok) << '"' << c.text << '"';
        EXPECT_EQ(i, c.int_value) << '"' << c.text << '"';
        EXPECT_EQ(StrToUInt(c.text, u), c.uint_ok) << '"' << c.text << '"';
        EXPECT_EQ(u, c.uint_value) << '"' << c.text << '"';
    }
    int32_t i = 5;
    uint32_t u = 5;
    EXPECT_FALSE(StrToInt(nullptr, i));
    EXPECT_FALSE(StrToUInt(nullptr, u));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(u, 0u);
}

TEST(NumberText, IntegersToText) {
    tag_st_str s("old");
    // Written as a subtraction because 2147483648 does not fit an int before the minus sign is
    // applied.
    IntToStr(-2147483647 - 1, s);
    EXPECT_EQ(Str(s), "-2147483648");
    UIntToStr(4294967295u, s);
    EXPECT_EQ(Str(s), "4294967295");
    // This is the largest 64-bit value; a detour through a signed type would print -1.
    UinToStr(18446744073709551615ull, s);
    EXPECT_EQ(Str(s), "18446744073709551615");
    // Zero has to give one digit; a loop that merely runs until the value is used up would give
    // empty text.
    UInt64ToStr(0, s);
    EXPECT_EQ(Str(s), "0");
}

// ---- time ----

class LocalTime : public ::testing::Test {
protected:
    // Changing TZ is not enough: tzset makes the C library read it again, which localtime_r need
    // not do by itself.
    void SetZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(LocalTime, TimeTextRoundTripsInTheLocalZone) {
    // In a POSIX zone string the sign is reversed, so "CST-8" lies eight hours ahead of UTC:
    // 22:13:20 becomes 06:13:20 on the next day.
    struct Case {
        const char* zone;
        int64_t time;
        const char* text;
    } cases[] = {
        {"UTC0", 0, "1970-01-01 00:00:00"},
        {"UTC0", 1700000000, "2023-11-14 22:13:20"},
        {"CST-8", 1700000000, "2023-11-15 06:13:20"},
        {"CST-8", 4102444799, "2100-01-01 07:59:59"},  // past 2038
    };
    for (const auto& c : cases) {
        SetZone(c.zone);
        tag_st_str s;
        TimeToStr(c.time, s);
        EXPECT_EQ(Str(s), c.text) << c.zone;
        int64_t back = -1;
        ASSERT_TRUE(StrToTime(c.text, back)) << c.text;
        EXPECT_EQ(back, c.time) << c.text;
    }
}

TEST_F(LocalTime, MalformedTimeTextFails) {
    SetZone("UTC0");
    // The rows cover a missing time of day, other separators, month 13, hour 24, minute 61 and a
    // stray character in front. A "T" between date and time is refused as well.
    const char* bad[] = {nullptr, "", "2023-11-15", "2023/11/15 06:13:20", "2023-13-01 00:00:00",
                         "2023-11-15 24:00:00", "2023-11-15 06:61:00", "x2023-11-15 06:13:20",
                         "2023-11-15T06:13:20"};
    for (const char* text : bad) {
        int64_t out = 7;
        EXPECT_FALSE(StrToTime(text, out)) << (text ? text : "(null)");
        // A failed parse clears the output, so the preset 7 must be gone.
        EXPECT_EQ(out, 0);
    }
}

TEST(CurrentTime, ReadsTheEngineClock) {
    // The second argument is the time GetCurTime returns; the first is a separate counter, which
    // the random test below adds into the expected seed.
    testsupport::ScopedManualClock clock(5, 1234567890);
    EXPECT_EQ(GetCurTime(), 1234567890);
}

// ---- random ----

TEST(Random, GetRandomIsTheRuntimeGeneratorSeededFromTheEngineClock) {
    testsupport::ScopedManualClock clock(777, 1700000000);
    // The casts come before the multiplication so that the product wraps at 32 bits, which is part
    // of the expected seed.
    uint32_t x = uint32_t(1700000000) * uint32_t(getpid()) + 777u;
    for (int i = 0; i < 5; ++i) {
        x = x * 214013u + 2531011u;
        // Bits 16 to 30 of the state are returned, so results lie between 0 and 32767.
        EXPECT_EQ(GetRandom(), (x >> 16) & 0x7FFFu);
    }
}

TEST(Random, KeysUseAllBitsAndDiffer) {
    // Keys built from 15-bit generator values would leave the upper half of
    // every 32-bit word zero.
    std::vector<std::string> keys;
    int high_bytes_set = 0;
    for (int k = 0; k < 8; ++k) {
        // The key is a block the caller owns and must give back with std::free.
        uint8_t* key = NewRandomKey16();
        ASSERT_NE(key, nullptr);
        // Counts the words with a bit set in byte 2 or 3. A 15-bit value stored low byte first
        // would leave both zero and add nothing.
        for (int w = 0; w < 4; ++w) high_bytes_set += (key[4 * w + 2] | key[4 * w + 3]) != 0;
        keys.push_back(Hex(key, 16));
        std::free(key);
    }
    // Eight keys of four words give 32 chances. A random word misses about once in 65536, so more
    // than 16 leaves a wide margin against chance failures.
    EXPECT_GT(high_bytes_set, 16);
    for (size_t a = 0; a < keys.size(); ++a)
        for (size_t b = a + 1; b < keys.size(); ++b) EXPECT_NE(keys[a], keys[b]);
}

// ---- hex ----

TEST(Hex, Decode16) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;  // hex of the result; the old content when it fails
    } cases[] = {
        {"", true, ""},
        {"00ff", true, "00ff"},
        {"A1b2C3", true, "a1b2c3"},
        {"abc", false, "010203"},
        {"zz", false, "010203"},
        {"0g", false, "010203"},
        {"\x10\x11", false, "010203"},  // control characters are not digits
        {"4G", false, "010203"},
        {nullptr, false, "010203"},
    };
    for (const auto& c : cases) {
        CByteBuffer buf;
        // These bytes must survive a failed decode, even for "0g" and "4G", whose first digit is
        // valid. Empty text is a success and clears them.
        const uint8_t old[] = {1, 2, 3};
        buf.Assign(old, 3);
        EXPECT_EQ(Decode16(c.text, buf), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(Hex(buf.GetData(), buf.GetLength()), c.bytes) << (c.text ? c.text : "(null)");
    }
}

// ---- code page 936 ----

TEST(CodePage936, ToUtf16WithFallback) {
    // Despite its name the function produces UTF-16. In the last row the three bytes form one pair
    // and one single byte, hence two marks. The literal before "cd" is split because a hex escape
    // would otherwise swallow c and d as further digits.
    struct Case {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"abc", u"abc"},
        {"ab\xB0\xA1", u"ab\u554A"},
        {"\xD6\xD0\xCE\xC4!", u"\u4E2D\u6587!"},
        {"x\x80", u"x\u20AC"},
        // The rest after the ASCII prefix does not convert: '?' per byte pair,
        // ASCII bytes kept.
        {"ab\xFF\xFF" "cd", u"ab?cd"},
        {"ab\xB0", u"ab?"},                  // cut-off lead byte
        {"ab\xB0\xA1\xFF", u"ab??"},         // the valid pair is lost with the rest
        {"\xFF\xFE\xFD", u"??"},
    };
    for (const auto& c : cases) {
        tag_st_stru16 out;
        EXPECT_TRUE(StringGBK2UTF8(c.in.data(), int(c.in.size()), out)) << c.in;
        EXPECT_EQ(Str16(out), c.want) << c.in;
        ASSERT_NE(out.pStr, nullptr);
        // The terminator sits behind the counted units and must be there on the fallback path too.
        EXPECT_EQ(out.pStr[out.dwLen], 0);
    }
    tag_st_stru16 keep(u"keep", 4);
    // A zero length or a null source is refused before the target is touched.
    EXPECT_FALSE(StringGBK2UTF8("abc", 0, keep));
    EXPECT_FALSE(StringGBK2UTF8(nullptr, 3, keep));
    EXPECT_EQ(Str16(keep), u"keep");
}

TEST(CodePage936, FromUtf16WithFallback) {
    struct Case {
        std::u16string in;
        std::string want;
    } cases[] = {
        {u"abc", "abc"},
        {u"ab\u554A", "ab\xB0\xA1"},
        {u"\u4E2D\u6587!", "\xD6\xD0\xCE\xC4!"},
        // A character without a code page 936 form: the rest is copied, ASCII
        // as itself, every other unit as '?'.
        {u"x\u0E01y", "x?y"},
        {u"a\u554A\u0E01", "a??"},
        {u"a\xD800", "a?"},                  // lone surrogate
        {u"a\U0001F600b", "a??b"},           // two units, two marks
    };
    for (const auto& c : cases) {
        tag_st_str out;
        EXPECT_TRUE(StringUTF162GBK(c.in.data(), int(c.in.size()), out));
        EXPECT_EQ(Str(out), c.want);
        ASSERT_NE(out.pStr, nullptr);
        EXPECT_EQ(out.pStr[out.dwLen], 0);
    }
    tag_st_str keep("keep");
    EXPECT_FALSE(StringUTF162GBK(u"abc", 0, keep));
    EXPECT_EQ(Str(keep), "keep");
}

// ---- search and HTTP ----

TEST(Search, FindAndFindFrom) {
    EXPECT_EQ(StrFind("abcabc", "ca"), 2);
    EXPECT_EQ(StrFind("abc", "x"), -1);
    EXPECT_EQ(StrFind(nullptr, "a"), -1);
    EXPECT_EQ(StrFind("a", nullptr), -1);
    // The result counts from the beginning of the text, not from the start position: searching
    // "abc" from 1 gives 3. A start at the end of the text or a negative one finds nothing.
    struct Case {
        const char* text;
        const char* pattern;
        int start;
        int want;
    } cases[] = {
        {"abcabc", "abc", 0, 0}, {"abcabc", "abc", 1, 3}, {"abcabc", "abc", 4, -1},
        {"abcabc", "c", 5, 5},   {"abcabc", "c", 6, -1},  {"abcabc", "c", -1, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(StrFindFromPos(c.text, c.pattern, c.start), c.want) << c.start;
    tag_st_str text("key=value; key=other"), pat("key=");
    EXPECT_EQ(StrFindInStr(text, "value"), 4);
    EXPECT_EQ(StrFindStrInStr(text, pat), 0);
    // Starting at 1 skips the match at 0; the second "key=" follows "key=value; ", which is 11
    // characters long.
    EXPECT_EQ(StrFindStrFrom(text, pat, 1), 11);
    EXPECT_EQ(StrFindFrom(text, "zzz", 0), -1);
    tag_st_str empty;
    EXPECT_EQ(StrFindStrInStr(empty, pat), -1);
}

TEST(Http, HeadIsCutAtTheBlankLine) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    // The head must begin with "HTTP" and includes the blank line itself. For the full reply that
    // is 17 + 19 + 2 = 38 bytes, so the returned length is also the offset of the body.
    struct Case {
        std::string data;
        bool ok;
        std::string head;
    } cases[] = {
        {reply, true, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", false, ""},
        {"XHTTP/1.1 200 OK\r\n\r\n", false, ""},
        {"HTTP\r\n\r\n", true, "HTTP\r\n\r\n"},
        {"HTT", false, ""},
    };
    for (const auto& c : cases) {
        tag_st_buf buf;
        buf.Assign(c.data.data(), int(c.data.size()));  // not zero-terminated
        tag_st_str head;
        uint32_t len = 0;
        EXPECT_EQ(GetHttpHead(buf, head, &len), c.ok) << c.data;
        if (c.ok) {
            EXPECT_EQ(Str(head), c.head);
            EXPECT_EQ(len, c.head.size());
        }
    }
}

TEST(Http, HeaderFields) {
    const char* head = "HTTP/1.1 206 Partial\r\nContent-Length: 1234\r\nX-Neg: -5\r\nX-Bad: 12a\r\nLast: tail";
    // The name is given with its colon and blank because the value starts right behind the matched
    // text. It must follow a line break, and the value runs to the next one or to the end.
    struct Case {
        const char* head;
        const char* name;
        bool ok;
        std::string value;
    } cases[] = {
        {head, "Content-Length: ", true, "1234"},
        {head, "Last: ", true, "tail"},  // value up to the end
        {head, "Missing: ", false, ""},
        // A name at the very start of the head is not a field.
        {"Content-Length: 9\r\n", "Content-Length: ", false, ""},
        {"X\r\nContent-Length: 9\r\n", "Content-Length: ", true, "9"},
    };
    for (const auto& c : cases) {
        tag_st_str v;
        EXPECT_EQ(GetHttpHeaderField(c.head, c.name, v), c.ok) << c.name;
        EXPECT_EQ(Str(v), c.value) << c.name;
    }
    int32_t i = 1;
    uint32_t u = 1;
    EXPECT_TRUE(GetHttpHeaderInt(head, "X-Neg: ", i));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(GetHttpHeaderUInt(head, "Content-Length: ", u));
    EXPECT_EQ(u, 1234u);
    // "-5" is a valid field for the signed reader only; the unsigned one fails and clears its
    // output.
    EXPECT_FALSE(GetHttpHeaderUInt(head, "X-Neg: ", u));
    EXPECT_EQ(u, 0u);
    // Reset before each failing call, so the 0 afterwards proves that the call wrote it, for
    // malformed and missing fields alike.
    i = 1;
    EXPECT_FALSE(GetHttpHeaderInt(head, "X-Bad: ", i));
    EXPECT_EQ(i, 0);
    i = 1;
    EXPECT_FALSE(GetHttpHeaderInt(head, "Missing: ", i));
    EXPECT_EQ(i, 0);
}

// ---- network ----

class LocalAddress : public ::testing::Test {
protected:
    // Clears the three places an address can be taken from. They belong to the process, so
    // anything left behind would change the answer in later tests.
    void TearDown() override {
        os::SetIPv4AddressesForTest(nullptr);
        SetLocalIPv4Override(0);
        unsetenv("CAMVALE_LOCAL_IPV4");
    }
};

TEST_F(LocalAddress, ChoiceRule) {
    struct Case {
        std::vector<const char*> addrs;
        bool ok;
        const char* want;
    } cases[] = {
        {{"127.0.0.1", "192.168.1.5"}, true, "192.168.1.5"},
        {{"127.0.1.1", "10.0.0.2"}, true, "10.0.0.2"},  // all of 127/8 is loopback
        {{"0.0.0.0", "169.254.1.1", "172.16.0.1", "10.1.1.1"}, true, "172.16.0.1"},
        {{"127.0.0.1"}, true, "127.0.0.1"},  // a single address is taken as it is
        {{"127.0.0.1", "169.254.0.1"}, false, "0.0.0.0"},
        {{}, false, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> list;
        for (const char* a : c.addrs) list.push_back(Ip(a));
        os::SetIPv4AddressesForTest(&list);
        uint32_t out = 1;
        EXPECT_EQ(GetLocalIPv4(out), c.ok) << c.want;
        EXPECT_EQ(out, Ip(c.want)) << c.want;
    }
}

TEST_F(LocalAddress, OverridesWin) {
    std::vector<uint32_t> list{Ip("127.0.0.1"), Ip("192.168.1.5")};
    os::SetIPv4AddressesForTest(&list);
    setenv("CAMVALE_LOCAL_IPV4", "10.9.8.7", 1);
    uint32_t out = 0;
    ASSERT_TRUE(GetLocalIPv4(out));
    EXPECT_EQ(out, Ip("10.9.8.7"));
    // The value set in code beats the environment variable, which in turn beats the address list.
    SetLocalIPv4Override(Ip("10.0.0.1"));
    ASSERT_TRUE(GetLocalIPv4(out));
    EXPECT_EQ(out, Ip("10.0.0.1"));
    // Zero removes the override, so the variable is consulted again; its text does not parse, and
    // the choice falls back to the list.
    SetLocalIPv4Override(0);
    setenv("CAMVALE_LOCAL_IPV4", "not an address", 1);
    ASSERT_TRUE(GetLocalIPv4(out));
    EXPECT_EQ(out, Ip("192.168.1.5"));
}

TEST(ByteOrder, ByteSwap64) {
    EXPECT_EQ(ByteSwap64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(ByteSwap64(ByteSwap64(0xDEADBEEF00C0FFEEull)), 0xDEADBEEF00C0FFEEull);
}

// ---- files ----

TEST(Files, CreateDeleteMoveAndExist) {
    testsupport::TempDir dir;
    const std::string sub = dir.File("sub");
    EXPECT_EQ(CreateDirUTF8(sub.c_str()), 0);
    EXPECT_EQ(CreateDirUTF8(sub.c_str()), 1);  // exists already
    // Only one level is created. A missing parent, a null path and an existing folder all return
    // 1, so the code does not tell them apart.
    EXPECT_EQ(CreateDirUTF8(dir.File("missing/child").c_str()), 1);
    EXPECT_EQ(CreateDirUTF8(nullptr), 1);
    EXPECT_FALSE(IsFileExist(sub.c_str()));  // a folder is not a file

    const std::string a = dir.File("a.txt"), b = dir.File("sub/b.txt");
    FILE* f = FOpenUTF8(a.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    f = FOpenUTF8(b.c_str(), "wb");
    // Longer than the "new" that will replace it, so a move that left any old bytes behind would
    // show in the size read later.
    std::fputs("old content", f);
    std::fclose(f);

    EXPECT_TRUE(IsFileExist(a.c_str()));
    EXPECT_EQ(MoveFileUTF8(a.c_str(), b.c_str()), 0);  // replaces the target
    EXPECT_FALSE(IsFileExist(a.c_str()));
    CZRFileRead r;
    ASSERT_TRUE(r.Open(b.c_str()));
    char got[16] = {};
    EXPECT_EQ(r.ReadAll(got), 3);
    EXPECT_STREQ(got, "new");
    r.Close();
    // The source is gone after the first move, so this must fail. Move and delete report failure
    // as -1, unlike the 1 of CreateDirUTF8.
    EXPECT_EQ(MoveFileUTF8(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(MoveFileUTF8(nullptr, b.c_str()), -1);

    EXPECT_EQ(DeleteFileUTF8(b.c_str()), 0);
    EXPECT_EQ(DeleteFileUTF8(b.c_str()), -1);
    EXPECT_EQ(DeleteFileUTF8(nullptr), -1);
    EXPECT_FALSE(IsFileExist(b.c_str()));
    EXPECT_FALSE(IsFileExist(nullptr));
}

TEST(Files, SizeKeepsPositionAndTruncate) {
    testsupport::TempDir dir;
    FILE* f = FOpenUTF8(dir.File("t.bin").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    std::fwrite("0123456789", 1, 10, f);  // still in the stream's buffer
    std::fseek(f, 3, SEEK_SET);
    // Measuring must not disturb a caller in the middle of reading, so the position set to 3 has
    // to be 3 again afterwards.
    EXPECT_EQ(GetFileSize(f), 10);
    EXPECT_EQ(std::ftell(f), 3);
    EXPECT_TRUE(TruncateFile(f, 4));
    EXPECT_EQ(GetFileSize(f), 4);
    struct stat st {};
    // Asks the file system directly, so the new length is confirmed without relying on the stream
    // or on GetFileSize.
    ASSERT_EQ(stat(dir.File("t.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    std::fclose(f);
    // Null gives 0, the same answer as an empty file.
    EXPECT_EQ(GetFileSize(nullptr), 0);
    EXPECT_FALSE(TruncateFile(nullptr, 0));
}

TEST(Files, FileNameFromPath) {
    // Whichever slash comes last ends the folder part, even in mixed paths. A path ending in a
    // slash succeeds with an empty name, while an empty path fails and leaves the output alone.
    struct Case {
        const char* path;
        bool ok;
        const char* name;
    } cases[] = {
        {"/a/b/c.txt", true, "c.txt"},
        {"C:\\dir\\file.jpg", true, "file.jpg"},
        {"dir\\sub/x", true, "x"},
        {"dir/sub\\x", true, "x"},
        {"plain", true, "plain"},
        {"/a/b/", true, ""},
        {"", false, "keep"},
    };
    for (const auto& c : cases) {
        tag_st_str path(c.path), out("keep");
        EXPECT_EQ(GetFileNameFromPath(path, out), c.ok) << c.path;
        EXPECT_EQ(Str(out), c.name) << c.path;

        tag_st_stru16 wpath(c.path, -1), wout(u"keep", 4);
        EXPECT_EQ(GetFileNameFromPathW(wpath, wout), c.ok) << c.path;
        tag_st_stru16 wname(c.name, -1);
        EXPECT_EQ(Str16(wout), Str16(wname)) << c.path;
    }
}

// ---- digests ----

TEST(Digest, MD5StringWHashesTheUtf16Bytes) {
    tag_st_stru16 text(u"abc", 3);
    CByteBuffer out;
    // Three units are hashed as the six bytes 61 00 62 00 63 00, without a terminator.
    MD5StringW(text, out);
    ASSERT_EQ(out.GetLength(), 16u);
    // hashlib.md5("abc".encode("utf-16-le"))
    EXPECT_EQ(Hex(out.GetData(), 16), "ce1473cf80c6b3fda8e3dfc006adc315");
    tag_st_stru16 empty;
    // Empty text is not an error: the result is the MD5 of zero bytes.
    MD5StringW(empty, out);
    EXPECT_EQ(Hex(out.GetData(), 16), "d41d8cd98f00b204e9800998ecf8427e");
}

class FileDigest : public ::testing::Test {
protected:
    // Replaces data_ with the bytes written, so DigestOfPrefix speaks of the latest file only.
    std::string Write(const std::string& name, size_t n) {
        std::string path = dir_.File(name);
        FILE* f = FOpenUTF8(path.c_str(), "wb");
        data_.resize(n);
        // The i / 65536 term shifts the pattern with every 64 KiB, so that swapped or repeated
        // blocks change the digest: byte 65536 is 176, where i * 7 alone would give 175.
        for (size_t i = 0; i < n; ++i) data_[i] = uint8_t((i * 7 + i / 65536) % 251);
        if (n) std::fwrite(data_.data(), 1, n, f);
        std::fclose(f);
        return path;
    }
    // n must not exceed the size last written, because the bytes are read straight from data_.
    std::string DigestOfPrefix(size_t n) {
        uint8_t d[16];
        MD5Digest(d, data_.data(), uint32_t(n));
        return Hex(d, 16);
    }
    testsupport::TempDir dir_;
    std::vector<uint8_t> data_;
};

TEST_F(FileDigest, OnlyTheFirst10002432BytesOfALargeFileCount) {
    std::string path = Write("big.bin", 20000000);
    FILE* f = FOpenUTF8(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 12345, SEEK_SET);  // digest starts at the beginning anyway
    uint8_t out[16];
    EXPECT_TRUE(GetFileMD5(f, out));
    std::fclose(f);
    EXPECT_EQ(Hex(out, 16), DigestOfPrefix(10002432));
    // These two round lengths on either side of the limit must give other digests, which shows
    // that the cut is not merely near the right place.
    EXPECT_NE(Hex(out, 16), DigestOfPrefix(10000000));
    EXPECT_NE(Hex(out, 16), DigestOfPrefix(10240000));
}

TEST_F(FileDigest, SmallFilesWhole) {
    // The sizes step across 512000 one byte at a time and end one byte below the 10002432 limit,
    // where the whole file still counts.
    for (size_t n : {size_t(1), size_t(511999), size_t(512000), size_t(512001), size_t(10002431)}) {
        std::string path = Write("f.bin", n);
        FILE* f = FOpenUTF8(path.c_str(), "rb");
        uint8_t out[16];
        EXPECT_TRUE(GetFileMD5(f, out)) << n;
        std::fclose(f);
        EXPECT_EQ(Hex(out, 16), DigestOfPrefix(n)) << n;
    }
}

TEST_F(FileDigest, EmptyFileAndNullFail) {
    std::string path = Write("empty.bin", 0);
    FILE* f = FOpenUTF8(path.c_str(), "rb");
    uint8_t out[16];
    // Filled with a value other than zero, so bytes the call leaves alone cannot pass for cleared
    // ones.
    std::memset(out, 0xAA, 16);
    EXPECT_FALSE(GetFileMD5(f, out));
    std::fclose(f);
    std::memset(out, 0xAA, 16);
    EXPECT_FALSE(GetFileMD5(nullptr, out));
    // A null stream still clears all 16 bytes, which print as 32 zero digits.
    EXPECT_EQ(Hex(out, 16), std::string(32, '0'));

    tag_st_stru16 name(u"keep", 4);
    // The empty file, the empty path, the null path and the missing file all fail and leave the
    // old name in place.
    EXPECT_FALSE(GetFileHashName(path.c_str(), name));
    EXPECT_FALSE(GetFileHashName("", name));
    EXPECT_FALSE(GetFileHashName(nullptr, name));
    EXPECT_FALSE(GetFileHashName(dir_.File("missing").c_str(), name));
    EXPECT_EQ(Str16(name), u"keep");
}

TEST_F(FileDigest, HashNameIsTheBase48TextOfTheDigest) {
    std::string path = Write("pic.jpg", 3000);
    tag_st_stru16 name;
    ASSERT_TRUE(GetFileHashName(path.c_str(), name));
    // A digest has 128 bits and a base-48 digit carries about 5.58, so 22 digits are too few and
    // 23 are enough.
    EXPECT_EQ(name.dwLen, 23u);
    uint8_t d[16];
    MD5Digest(d, data_.data(), 3000);
    tag_st_buf guid;
    guid.Assign(d, 16);
    tag_st_str want;
    ASSERT_TRUE(GuidToBase48(guid, want));
    tag_st_stru16 want16(want.pStr, int(want.dwLen));
    EXPECT_EQ(Str16(name), Str16(want16));
}

// A file hashed again while it stays as it was gives the same digest and the
// same stream position; a change to it is seen, even one made within the
// file system's timestamp granularity of the first hash.
TEST_F(FileDigest, ARepeatedDigestFollowsTheFile) {
    const std::string path = Write("face.gif", 3000);
    const std::string first = DigestOfPrefix(3000);
    // Results go out through references because ASSERT_NE needs a function returning void. It
    // leaves only this lambda on failure, not the test.
    auto digest = [&](std::string& hex, long& pos) {
        FILE* f = FOpenUTF8(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t out[16];
        EXPECT_TRUE(GetFileMD5(f, out));
        pos = long(std::ftell(f));
        std::fclose(f);
        hex = Hex(out, 16);
    };
    // Writes in place with "r+b", so the size stays 3000 and cannot give the change away. data_
    // changes along with the file, which keeps DigestOfPrefix in step.
    auto rewrite = [&](uint8_t add) {
        for (uint8_t& b : data_) b = uint8_t(b + add);
        FILE* f = FOpenUTF8(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite(data_.data(), 1, data_.size(), f);
        std::fclose(f);
    };
    std::string hex;
    long pos = 0;
    // Written just now: a rewrite of the same size may keep every time stamp.
    digest(hex, pos);
    EXPECT_EQ(hex, first);
    rewrite(1);
    digest(hex, pos);
    EXPECT_EQ(hex, DigestOfPrefix(3000));
    EXPECT_EQ(pos, 3000);
    {
        // Long settled: hashed, then asked again; then changed (its time
        // stamp set apart) and asked again.
        testsupport::ScopedManualClock clock(1, int64_t(std::time(nullptr)) + 100);
        // Taken after the first rewrite, so it describes the file as it stands now and differs
        // from the digest at the top.
        const std::string second = DigestOfPrefix(3000);
        for (int i = 0; i < 2; ++i) {
            digest(hex, pos);
            EXPECT_EQ(hex, second) << i;
            // The second pass must leave the stream at the end as well, even if the digest did not
            // have to be computed again.
            EXPECT_EQ(pos, 3000) << i;
        }
        rewrite(1);
        // The first entry is the access time, left alone by UTIME_OMIT. The second sets the
        // modification time 50 seconds back, so it differs from the stamp of the earlier write.
        const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 50, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        digest(hex, pos);
        EXPECT_EQ(hex, DigestOfPrefix(3000));
        EXPECT_NE(hex, second);
    }
}

// ---- names from outside ----

struct NameCase {
    // Also used as the test's name suffix, so it must be unique and consist of letters and digits.
    const char* label;
    std::string utf8;
    bool safe;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the structure.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class SafeFileName : public ::testing::TestWithParam<NameCase> {};

// The one rule, in both forms: the UTF-16 form of a UTF-8 name gets the same answer.
TEST_P(SafeFileName, OneRuleForEveryOutsideName) {
    const NameCase& c = GetParam();
    EXPECT_EQ(IsSafeFileName(c.utf8.data(), uint32_t(c.utf8.size())), c.safe);
    tag_st_stru16 u16;
    // The empty name is checked as UTF-8 only, because the converter refuses a length of zero.
    if (!c.utf8.empty() && StringUTF82UTF16(c.utf8.data(), int(c.utf8.size()), u16)) {
        EXPECT_EQ(IsSafeFileNameU16(u16.pStr, u16.dwLen), c.safe);
    }
}

// The length limit lies between 255 and 256, and two dots in a row are refused anywhere in the
// name. The "Nul" row passes its length because the literal would otherwise end at the zero. C0 80
// contains no zero byte but decodes to a zero unit, so the byte form has to refuse it too.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeFileName,
    ::testing::Values(NameCase{"Plain", "abc.jpg", true}, NameCase{"Unicode", "h\xC3\xA9" "ad.png", true},
                      NameCase{"LongestAllowed", std::string(255, 'a'), true},
                      NameCase{"OneTooLong", std::string(256, 'a'), false}, NameCase{"Empty", "", false},
                      NameCase{"Dot", ".", false}, NameCase{"DotDot", "..", false},
                      NameCase{"DotsInside", "a..b", false}, NameCase{"Up", "../x", false},
                      NameCase{"Slash", "a/b", false}, NameCase{"Backslash", "a\\b", false},
                      NameCase{"Nul", std::string("a\0b", 3), false}, NameCase{"Control", "a\x01" "b", false},
                      NameCase{"Del", "a\x7f" "b", false},
                      NameCase{"NulOnceUtf16", std::string("a\xC0\x80" "b"), false}),
    [](const ::testing::TestParamInfo<NameCase>& i) { return std::string(i.param.label); });

TEST(SafeFileName, NullIsRefused) {
    // The length is not zero here, so the pointer itself must be checked before anything is read.
    EXPECT_FALSE(IsSafeFileName(nullptr, 3));
    EXPECT_FALSE(IsSafeFileNameU16(nullptr, 3));
}

}  // namespace
