// The bodies of command 103 (setting the long nickname) and command 209
// (service signatures), byte for byte, and the replies that must be taken as
// broken.
#include "engine/contacts/selfinfo_codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy of whatever the codec left in the buffer, so a refused encode shows up as an
// empty result. The flag is optional because some tests compare only the bytes.
Bytes Encode(IZRCmdCodec& codec, tag_pt_obj* rq, bool* ok = nullptr) {
    CByteBuffer out;
    bool r = codec.Encode(rq, out);
    if (ok) *ok = r;
    return Bytes(out.GetData(), out.GetData() + out.GetLength());
}

// The cast gives null when the codec made no object or one of another type, so callers check the
// pointer before using it. The caller owns the result and must call UnlockRelease on it.
template <class Rs>
Rs* Decode(IZRCmdCodec& codec, const Bytes& body, bool& ok) {
    tag_pt_obj* out = nullptr;
    ok = codec.Decode(body.data(), uint32_t(body.size()), &out, nullptr);
    return dynamic_cast<Rs*>(out);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parentheses matter: Bytes{n, v} would build a two-element list instead of n copies of v.
Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

// ---- 103 ----

TEST(SelfInfoCodec, LongNicknameGoesAsUtf8WithItsLength) {
    CSetLongNicknameCodec codec;
    auto* rq = tag_pt_setlongnickname_rq::CreateInstance();
    rq->strLongNickname = tag_st_stru16("h\xC3\xA9!", -1);  // "hé!"
    bool ok = false;
    // The third byte counts UTF-8 bytes, not characters: 1 for h, 2 for the accented letter and 1
    // for the exclamation mark make 4 for a text of three characters.
    EXPECT_EQ(Encode(codec, rq, &ok), (Bytes{129, 0, 4, 'h', 0xC3, 0xA9, '!'}));
    EXPECT_TRUE(ok);
    rq->strLongNickname.Clear();
    // An empty nickname is a valid request, not an error: it goes out as the same header with
    // length 0.
    EXPECT_EQ(Encode(codec, rq, &ok), (Bytes{129, 0, 0}));
    EXPECT_TRUE(ok);
    rq->UnlockRelease();
}

TEST(SelfInfoCodec, EncoderRefusesWhatTheOneByteLengthCannotCarry) {
    testsupport::LogCapture log;
    CSetLongNicknameCodec codec;
    auto* rq = tag_pt_setlongnickname_rq::CreateInstance();
    bool ok = true;
    rq->strLongNickname = tag_st_stru16(std::string(255, 'a').c_str(), -1);
    // 255 is the largest length one byte can hold; with the three header bytes the body is 258
    // long.
    EXPECT_EQ(Encode(codec, rq, &ok).size(), 258u);
    EXPECT_TRUE(ok);
    // 300 bytes, and 256 bytes made of two-byte characters.
    rq->strLongNickname = tag_st_stru16(std::string(300, 'a').c_str(), -1);
    EXPECT_TRUE(Encode(codec, rq, &ok).empty());
    EXPECT_FALSE(ok);
    // Separates a limit on bytes from one on characters: 128 characters would fit, but at two
    // bytes each they need 256, one more than the length byte can carry.
    std::string twoByte;
    for (int i = 0; i < 128; ++i) twoByte += "\xC3\xA9";
    rq->strLongNickname = tag_st_stru16(twoByte.c_str(), -1);  // 128 characters, 256 bytes
    EXPECT_TRUE(Encode(codec, rq, &ok).empty());
    EXPECT_FALSE(ok);
    // Another sub-command is not this codec's.
    rq->strLongNickname = tag_st_stru16("x", -1);
    // The text is short again, so the sub-command is the only possible reason for this refusal.
    rq->cSubCmd = 131;
    EXPECT_TRUE(Encode(codec, rq, &ok).empty());
    EXPECT_FALSE(ok);
    // The capture spans the whole test, so this shows that a refusal was logged, not which one.
    EXPECT_TRUE(log.Contains("CmdCodecBase", "===== -> BrokenCodec Fail! <- ====="));
    rq->UnlockRelease();
}

TEST(SelfInfoCodec, LongNicknameReplies) {
    // The result and value columns are compared only when ok is true. The value is big-endian: 0,
    // 0, 1, 2 gives 1 * 256 + 2 = 258. A result other than 0 ends the reply, so 129, 5 is complete
    // without a value.
    struct Case {
        Bytes body;
        bool ok;
        uint8_t result;
        uint32_t value;
    } cases[] = {
        {{129, 0, 0, 0, 1, 2}, true, 0, 258},
        {{129, 5}, true, 5, 0},
        {{129, 0, 0, 0, 1}, false, 0, 0},  // the value is cut short
        {{129, 0}, false, 0, 0},           // no value after a 0 result
        {{131, 0, 0, 0, 0, 1}, false, 0, 0},
        {{129}, false, 0, 0},
        {{}, false, 0, 0},
    };
    CSetLongNicknameCodec codec;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        bool ok = false;
        auto* rs = Decode<tag_pt_setlongnickname_rs>(codec, c.body, ok);
        // Even a broken body yields an object, so the release below is needed on both outcomes.
        ASSERT_NE(rs, nullptr);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(rs->cResult, c.result);
            EXPECT_EQ(rs->dwValue, c.value);
        }
        rs->UnlockRelease();
    }
}

// ---- 209 ----

TEST(SelfInfoCodec, SignatureRequestListsTheTypes) {
    CGetSignatureCodecEx codec;
    auto* rq = tag_pt_getsignature_rq::CreateInstance();
    rq->vTypes = {4, 17};
    // The body is a count followed by one byte per type: 2, then 4, then 17 as 0x11.
    EXPECT_EQ(Encode(codec, rq), (Bytes{0x02, 0x04, 0x11}));
    rq->UnlockRelease();
}

// Every byte differs (0xA0 to 0xBF), so a signature read from a shifted position cannot compare
// equal.
const Bytes kSig17 = [] {
    Bytes b;
    for (int i = 0; i < 32; ++i) b.push_back(uint8_t(0xA0 + i));
    return b;
}();
const Bytes kKey4 = Fill(16, 0x44);

Bytes Entry17() { return Cat({{17}, kSig17}); }
// Builds a type-4 entry: type byte, 16-byte key, 12 filler bytes, a length byte, the second
// buffer, 4 filler bytes. Three bytes in second make 37 in all. The filler value differs from the
// key's, so reading past the key shows. second must stay within 255 bytes.
Bytes Entry4(const Bytes& second) {
    return Cat({{4}, kKey4, Fill(12, 0xEE), {uint8_t(second.size())}, second, Fill(4, 0xEE)});
}

TEST(SelfInfoCodec, SignatureReplyKeepsTypes4And17AndSkipsTheRest) {
    // Skipped entries stand before the kept ones, so a wrong size for any of them would misplace
    // everything after it. Type 5 carries its own length byte; types 3, 15 and 34 are laid out
    // like type 4, with 28 bytes, a length-prefixed buffer and 4 more.
    struct Case {
        const char* name;
        Bytes skipped;  // entries before the kept ones
    } cases[] = {
        {"none", {}},
        {"type 5 of length 3", {5, 3, 9, 9, 9}},
        {"types without bytes", {0, 2, 18, 31, 35, 255}},
        {"type 1", Cat({{1}, Fill(56, 1)})},
        {"type 16", Cat({{16}, Fill(24, 1)})},
        {"types 3, 6-15, 32-34", Cat({{3}, Fill(28, 1), {2, 7, 7}, Fill(4, 1), {15}, Fill(28, 1), {0}, Fill(4, 1),
                                      {34}, Fill(28, 1), {1, 7}, Fill(4, 1)})},
    };
    CGetSignatureCodecEx codec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        auto* rs = Decode<tag_pt_getsignature_rs>(codec, Cat({{0, 0}, c.skipped, Entry4({1, 2, 3}), Entry17()}), ok);
        ASSERT_NE(rs, nullptr);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(rs->bHasSig17);
        EXPECT_TRUE(rs->bHasKey4);
        EXPECT_EQ(Bytes(rs->bufSig17.pData, rs->bufSig17.pData + rs->bufSig17.dwLen), kSig17);
        EXPECT_EQ(Bytes(rs->bufKey4.pData, rs->bufKey4.pData + rs->bufKey4.dwLen), kKey4);
        EXPECT_EQ(Bytes(rs->bufKey4Second.pData, rs->bufKey4Second.pData + rs->bufKey4Second.dwLen), (Bytes{1, 2, 3}));
        rs->UnlockRelease();
    }
}

TEST(SelfInfoCodec, SignatureReplyWithoutEntriesOrCutShort) {
    CGetSignatureCodecEx codec;
    bool ok = false;
    // A result other than 0 with no entries is a well-formed reply: decoding succeeds and both
    // flags stay false.
    auto* rs = Decode<tag_pt_getsignature_rs>(codec, {1, 0}, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rs->cResult, 1);
    EXPECT_FALSE(rs->bHasSig17);
    EXPECT_FALSE(rs->bHasKey4);
    rs->UnlockRelease();

    const Bytes full17 = Entry17();
    const Bytes full4 = Entry4({1, 2, 3});
    // Each body ends inside a different element. The 30-byte cut stops right after the length byte
    // (1 + 16 + 12 + 1) that promises three more. Types 1 and 16 are one byte short of their 56
    // and 24, and the last body promises 5 bytes but holds 1.
    const Bytes broken[] = {
        {},
        {0},
        Cat({{0, 0}, Bytes(full17.begin(), full17.end() - 1)}),
        Cat({{0, 0}, Bytes(full4.begin(), full4.end() - 1)}),
        Cat({{0, 0}, Bytes(full4.begin(), full4.begin() + 30)}),  // inside the length-prefixed buffer
        {0, 0, 5, 3, 9, 9},
        Cat({{0, 0, 1}, Fill(55, 1)}),
        Cat({{0, 0, 16}, Fill(23, 1)}),
        Cat({{0, 0, 3}, Fill(28, 1), {5, 1}}),
    };
    for (const Bytes& b : broken) {
        SCOPED_TRACE(testing::PrintToString(b));
        rs = Decode<tag_pt_getsignature_rs>(codec, b, ok);
        ASSERT_NE(rs, nullptr);
        EXPECT_FALSE(ok);
        rs->UnlockRelease();
    }
}

}  // namespace
