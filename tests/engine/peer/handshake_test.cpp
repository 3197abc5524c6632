// Wire forms of the handshake, its context list and the context items.
#include "engine/peer/handshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "engine/peer/asyncsocket.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/testsupport.h"

using peertest::Bytes;
using peertest::Hex;
using peertest::SetBuf;
using peertest::ToHex;

namespace {

// The three values share no byte, so a swapped field or a reversed byte order shows up at once in
// the hex text.
constexpr uint64_t kOwn = 0x0102030405060708ull;
constexpr uint64_t kPeer = 0x1112131415161718ull;
constexpr uint32_t kSID = 0xA1B2C3D4u;

// Fills the fields of all the sub-types whatever sub is, so the expected bytes prove which ones
// the encoder picks. The caller holds the reference and must release it, directly or through
// Encode.
tagHandShakeCS* MakeCS(uint8_t sub) {
    auto* hs = tagHandShakeCS::CreateInstance();
    hs->cSubType = sub;
    hs->cMarkA = kHandShakeMarkA;
    hs->cMarkB = kHandShakeMarkB;
    hs->cEchoMarkA = 0x0A;
    hs->cEchoMarkB = 0x0B;
    SetBuf(hs->bufCapBlob, {0x41, 0x42});
    hs->ullFirstUin = kOwn;
    hs->ullSecondUin = kPeer;
    hs->wSessionType = 2;
    hs->dwSID = kSID;
    SetBuf(hs->bufContext, {0xC1, 0xC2, 0xC3});
    hs->cCancelReason = 15;
    SetBuf(hs->bufCancelText, {'n', 0, 'o', 0});
    return hs;
}

// Takes over the caller's reference: hs is released after encoding and must not be used again.
std::string Encode(tagHandShakeCS* hs) {
    CCSHandShakeCodec codec;
    CByteBuffer out;
    EXPECT_TRUE(codec.Encode(hs, out));
    hs->UnlockRelease();
    return ToHex(Bytes(out));
}

// kOwn followed by kPeer, both big-endian. As a plain pointer it can't be added to a literal,
// which is why its users wrap the first part in std::string.
const char* kUins = "01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 18";

struct SentCase {
    uint8_t sub;
    std::string bytes;
};

void PrintTo(const SentCase& c, std::ostream* os) { *os << "sub-type " << int(c.sub); }

class SentForms : public ::testing::TestWithParam<SentCase> {};

// The expected text goes through Hex and ToHex, so its bars and spacing don't matter and a
// mismatch prints as readable hex.
TEST_P(SentForms, BytesInProtocolOrder) {
    const SentCase& c = GetParam();
    EXPECT_EQ(Encode(MakeCS(c.sub)), ToHex(Hex(c.bytes)));
}

// Numbers are big-endian and buffers carry a two-byte length: 512 is 02 00, and the blob 41 42
// becomes 00 02 41 42. The cancel text has length 4 because it is counted in bytes, two for each
// of its characters. Sub-type 7 yields three bytes although MakeCS filled the other fields too.
INSTANTIATE_TEST_SUITE_P(
    Handshake, SentForms,
    ::testing::Values(
        // request: marks, capability blob, 0, 512, uins, type, id, 0, context
        SentCase{1, std::string("00 02 01 | 01 04 | 00 02 41 42 | 00 | 02 00 |") + kUins +
                        "| 00 02 | a1 b2 c3 d4 | 00 00 00 00 | 00 03 c1 c2 c3"},
        // accept: the echoed marks come before the own marks
        SentCase{2, std::string("00 02 02 | 0a 0b | 01 04 | 00 02 41 42 | 00 | 02 00 |") + kUins +
                        "| 00 02 | a1 b2 c3 d4 | 00 00 00 00 | 00 03 c1 c2 c3"},
        // cancel: reason, text, 0, 512, uins, id, 0 (no type, no context)
        SentCase{3, std::string("00 02 03 | 0f | 00 04 6e 00 6f 00 | 00 | 02 00 |") + kUins +
                        "| a1 b2 c3 d4 | 00 00 00 00"},
        // any other sub-type: the head alone
        SentCase{7, "00 02 07"}));

TEST(HandshakeEncode, CapabilityBlobTooLongForItsLengthIsRefused) {
    auto* hs = MakeCS(HS_REQUEST);
    // 0x10000 doesn't fit the two-byte length and would wrap to 0, making the following fields
    // unreadable. 0xFFFF is the largest length that fits and has to pass.
    std::vector<uint8_t> big(0x10000, 0x55);
    SetBuf(hs->bufCapBlob, big);
    CCSHandShakeCodec codec;
    CByteBuffer out;
    EXPECT_FALSE(codec.Encode(hs, out));
    hs->UnlockRelease();
    big.resize(0xFFFF);
    hs = MakeCS(HS_REQUEST);
    SetBuf(hs->bufCapBlob, big);
    // The codec and out are the ones from the refused call, so a failed Encode must also leave the
    // codec usable.
    EXPECT_TRUE(codec.Encode(hs, out));
    hs->UnlockRelease();
}

// check is a plain function pointer, so it takes a free function or a lambda without captures. It
// runs on the full-length decode and not on the shortened ones.
struct ReceivedCase {
    std::string name;
    std::string bytes;
    void (*check)(const tagHandShakeSC&);
};

void PrintTo(const ReceivedCase& c, std::ostream* os) { *os << c.name; }

class ReceivedForms : public ::testing::TestWithParam<ReceivedCase> {};

TEST_P(ReceivedForms, DecodeByItsSubType) {
    const ReceivedCase& c = GetParam();
    auto data = Hex(c.bytes);
    CCSHandShakeCodec codec;
    tagHandShakeSC* hs = tagHandShakeSC::CreateInstance();
    ASSERT_TRUE(codec.DecodeBufTo(data.data(), uint32_t(data.size()), hs));
    EXPECT_EQ(hs->wVersion, 2);
    c.check(*hs);
    hs->UnlockRelease();

    // Every proper prefix that cuts into the fields is refused.
    testsupport::LogCapture log;
    // Starts at 0, so empty input is covered too. This works only for a case whose last byte is
    // needed by the decoder: sample data with ignored bytes at its end would decode at some
    // shorter length and fail here.
    for (size_t n = 0; n < data.size(); ++n) {
        // A new destination for each length keeps fields filled by one partial decode out of the
        // next.
        tagHandShakeSC* cut = tagHandShakeSC::CreateInstance();
        EXPECT_FALSE(codec.DecodeBufTo(data.data(), uint32_t(n), cut)) << c.name << " cut at " << n;
        cut->UnlockRelease();
    }
}

void CheckRequest(const tagHandShakeSC& hs) {
    EXPECT_EQ(hs.cSubType, 1);
    EXPECT_EQ(hs.cMarkA, 1);
    EXPECT_EQ(hs.cMarkB, 4);
    EXPECT_EQ(ToHex(Bytes(hs.bufCapBlob)), "41 42");
    EXPECT_EQ(hs.wValue512, 512);
    // The first account number on the wire is the sender's.
    EXPECT_EQ(hs.ullSecondUin, kOwn);
    EXPECT_EQ(hs.ullFirstUin, kPeer);
    EXPECT_EQ(hs.wSessionType, 2);
    EXPECT_EQ(hs.dwSID, kSID);
    EXPECT_EQ(ToHex(Bytes(hs.bufContext)), "c1 c2 c3");
}

// The cancel form has no session type and no context, so neither is checked here.
void CheckCancel(const tagHandShakeSC& hs) {
    EXPECT_EQ(hs.cSubType, 3);
    EXPECT_EQ(hs.cCancelReason, 15);
    EXPECT_EQ(ToHex(Bytes(hs.bufCancelText)), "6e 00 6f 00");
    EXPECT_EQ(hs.ullSecondUin, kOwn);
    EXPECT_EQ(hs.ullFirstUin, kPeer);
    EXPECT_EQ(hs.dwSID, kSID);
}

// The server field is 7 bytes in this form, against 8 in the acknowledgements checked by CheckAck.
// The two marks follow it directly, so a wrong width would shift all later fields.
void CheckAccepted(const tagHandShakeSC& hs) {
    EXPECT_EQ(hs.cSubType, 4);
    EXPECT_EQ(ToHex(Bytes(hs.bufServerField)), "e1 e2 e3 e4 e5 e6 e7");
    EXPECT_EQ(hs.cMarkA, 1);
    EXPECT_EQ(hs.cMarkB, 4);
    EXPECT_EQ(ToHex(Bytes(hs.bufCapBlob)), "41");
    // Guards the fixed indexes below: the key bytes count up from 0x50, so index 19 holds 0x50 +
    // 19 = 0x63. A failed ASSERT leaves just this helper, and the calling test still releases the
    // record.
    ASSERT_EQ(hs.bufRoomKey.dwLen, kRoomKeyLen);
    EXPECT_EQ(hs.bufRoomKey.pData[0], 0x50);
    EXPECT_EQ(hs.bufRoomKey.pData[19], 0x63);
    EXPECT_EQ(hs.cReserved, 9);
    EXPECT_EQ(hs.wValue512, 512);
    EXPECT_EQ(hs.wSessionType, 2);
    EXPECT_EQ(hs.dwSID, kSID);
    EXPECT_EQ(hs.dwReserved, 0x01020304u);
    EXPECT_EQ(ToHex(Bytes(hs.bufContext)), "05 00 00");
}

// The session id travels between the second and third 64-bit values, so the array is not
// contiguous on the wire. Sub-types 5 and 6 share this layout.
void CheckNotice(const tagHandShakeSC& hs) {
    EXPECT_EQ(hs.ullValues[0], kOwn);
    EXPECT_EQ(hs.ullValues[1], kPeer);
    EXPECT_EQ(hs.dwSID, kSID);
    EXPECT_EQ(hs.ullValues[2], 0x2122232425262728ull);
}

void CheckAck(const tagHandShakeSC& hs) { EXPECT_EQ(ToHex(Bytes(hs.bufServerField)), "f1 f2 f3 f4 f5 f6 f7 f8"); }

// For forms whose body is not read, the fields must keep the values of a fresh record. Sub-type 2
// belongs here although it is sent with a full body: on receipt just its head is decoded.
void CheckHeadOnly(const tagHandShakeSC& hs) {
    EXPECT_TRUE(hs.bufCapBlob.IsEmpty());
    EXPECT_EQ(hs.dwSID, 0u);
}

// Twenty bytes, 0x50 to 0x63. Being a std::string, it can be joined to a literal with + directly.
const std::string kRoomKey = "50 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f 60 61 62 63";

// The names give the sub-type in decimal and the bytes give it in hex: ack17 is 0x11 and other21
// is 0x15, the first value past the acknowledgements 17 to 20. In the accepted form 09 is
// cReserved, 02 00 is 512, 00 02 is the session type, and 01 02 03 04 is dwReserved. The names
// also become test names, so they have to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Handshake, ReceivedForms,
    ::testing::Values(
        ReceivedCase{"request", std::string("00 02 01 01 04 00 02 41 42 00 02 00") + kUins +
                                    "00 02 a1 b2 c3 d4 00 00 00 00 00 03 c1 c2 c3",
                     CheckRequest},
        ReceivedCase{"cancel",
                     std::string("00 02 03 0f 00 04 6e 00 6f 00 00 02 00") + kUins + "a1 b2 c3 d4 00 00 00 00",
                     CheckCancel},
        ReceivedCase{"accepted", "00 02 04 e1 e2 e3 e4 e5 e6 e7 01 04 00 01 41 " + kRoomKey +
                                     " 09 02 00 00 02 a1 b2 c3 d4 01 02 03 04 00 03 05 00 00",
                     CheckAccepted},
        ReceivedCase{"notice5", std::string("00 02 05") + kUins + "a1 b2 c3 d4 21 22 23 24 25 26 27 28", CheckNotice},
        ReceivedCase{"notice6", std::string("00 02 06") + kUins + "a1 b2 c3 d4 21 22 23 24 25 26 27 28", CheckNotice},
        ReceivedCase{"ack17", "00 02 11 f1 f2 f3 f4 f5 f6 f7 f8", CheckAck},
        ReceivedCase{"ack18", "00 02 12 f1 f2 f3 f4 f5 f6 f7 f8", CheckAck},
        ReceivedCase{"ack19", "00 02 13 f1 f2 f3 f4 f5 f6 f7 f8", CheckAck},
        ReceivedCase{"ack20", "00 02 14 f1 f2 f3 f4 f5 f6 f7 f8", CheckAck},
        ReceivedCase{"accept2", "00 02 02", CheckHeadOnly},
        ReceivedCase{"other7", "00 02 07", CheckHeadOnly},
        ReceivedCase{"other21", "00 02 15", CheckHeadOnly}),
    [](const auto& info) { return info.param.name; });

TEST(HandshakeDecode, ShortReadLogsBrokenCodecElevenTimes) {
    testsupport::LogCapture log;
    // The head is complete, but sub-type 0x11 needs eight more bytes and finds two, so the failure
    // happens in the body.
    auto data = Hex("00 02 11 f1 f2");
    CCSHandShakeCodec codec;
    tagHandShakeSC* hs = tagHandShakeSC::CreateInstance();
    EXPECT_FALSE(codec.DecodeBufTo(data.data(), uint32_t(data.size()), hs));
    EXPECT_FALSE(codec.IsOK());
    hs->UnlockRelease();
    int n = 0;
    // Counts exact matches of module and text. One short read gives a fixed number of identical
    // lines, so changing how the codec base reports failures also changes this count.
    for (const auto& l : log.Lines())
        if (l.module == "CmdCodecBase" && l.text == "===== -> BrokenCodec Fail! <- =====") ++n;
    EXPECT_EQ(n, 11);
}

// The same three bytes decode successfully in the accept2 case, so the null destination is the
// sole reason for failure.
TEST(HandshakeDecode, NullDestinationFails) {
    auto data = Hex("00 02 02");
    CCSHandShakeCodec codec;
    EXPECT_FALSE(codec.DecodeBufTo(data.data(), uint32_t(data.size()), nullptr));
}

// ---- context data ----

TEST(ContextData, EncodesPresentTagsOneToTenInAscendingOrder) {
    tagContextData* ctx = tagContextData::CreateInstance();
    // Set in the order 5, 1, 10 to show that the output is sorted by tag and not by insertion.
    // Each item is a tag, a two-byte length and the value, so tag 5 becomes 05 00 02 01 02.
    ctx->Set(5, "\x01\x02", 2);
    ctx->Set(1, "A", 1);
    // A tag set with no value still counts as present and is written with length zero, as 0a 00
    // 00. Presence can't be judged from the value's length.
    ctx->Set(10, nullptr, 0);
    ctx->Set(11, "Z", 1);  // beyond the used tags: not written
    CContextDataCodec codec;
    CByteBuffer out;
    ASSERT_TRUE(codec.Encode(ctx, out));
    EXPECT_EQ(ToHex(Bytes(out)), "01 00 01 41 05 00 02 01 02 0a 00 00");
    ctx->UnlockRelease();
}

// present is compared only when ok is true; what a failed decode leaves in the record is not
// tested.
struct CtxCase {
    std::string name;
    std::string bytes;
    bool ok;
    std::vector<uint8_t> present;  // tags expected present on success
};

void PrintTo(const CtxCase& c, std::ostream* os) { *os << c.name; }

class ContextDecode : public ::testing::TestWithParam<CtxCase> {};

TEST_P(ContextDecode, Items) {
    const CtxCase& c = GetParam();
    auto data = Hex(c.bytes);
    tagContextData* ctx = tagContextData::CreateInstance();
    CContextDataCodec codec;
    EXPECT_EQ(codec.DecodeBufTo(data.data(), uint32_t(data.size()), ctx), c.ok);
    if (c.ok) {
        // Goes past the ten used tags up to 63, so the skipped items 0x0b and 0x3f are proved
        // absent as well.
        for (uint8_t tag = 1; tag <= 63; ++tag) {
            bool want = std::find(c.present.begin(), c.present.end(), tag) != c.present.end();
            EXPECT_EQ(ctx->IsPresent(tag), want) << int(tag);
        }
    }
    ctx->UnlockRelease();
}

// An empty list is valid, and a list must end exactly after an item. Tags above ten are stepped
// over by their length: 0b, 3f and ff take 2, 0 and 1 bytes, and tag 2 behind them is still found.
// In lengthRunsPastEnd, tag 2 claims five bytes with one left, which fails the whole decode even
// though tag 1 was good.
INSTANTIATE_TEST_SUITE_P(
    ContextData, ContextDecode,
    ::testing::Values(CtxCase{"empty", "", true, {}},
                      CtxCase{"endsExactlyAfterItem", "03 00 02 aa bb", true, {3}},
                      CtxCase{"allTenTags",
                              "01 00 00 02 00 00 03 00 00 04 00 00 05 00 00 06 00 00 07 00 00 08 00 00 09 00 00 0a "
                              "00 00",
                              true,
                              {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      CtxCase{"tags11AndAboveSkipped", "01 00 01 aa 0b 00 02 ff ff 3f 00 00 ff 00 01 00 02 00 01 bb",
                              true, {1, 2}},
                      CtxCase{"lengthRunsPastEnd", "01 00 01 aa 02 00 05 bb", false, {}},
                      CtxCase{"lengthCutInHalf", "01 00", false, {}},
                      CtxCase{"tagWithoutLength", "01", false, {}}),
    [](const auto& info) { return info.param.name; });

TEST(ContextData, KnownItemsSurviveSkippedOnesWithTheirValues) {
    auto data = Hex("01 00 01 aa 0c 00 03 01 02 03 02 00 02 bb cc");
    tagContextData* ctx = tagContextData::CreateInstance();
    CContextDataCodec codec;
    ASSERT_TRUE(codec.DecodeBufTo(data.data(), uint32_t(data.size()), ctx));
    EXPECT_EQ(ToHex(Bytes(ctx->bufValue[1])), "aa");
    EXPECT_EQ(ToHex(Bytes(ctx->bufValue[2])), "bb cc");
    // The presence mark holds the tag number itself and not a plain 1, so test it for non-zero.
    EXPECT_EQ(ctx->cPresent[1], 1);
    EXPECT_EQ(ctx->cPresent[2], 2);
    ctx->UnlockRelease();
}

// ---- context items ----

TEST(ContextItem, InformationItemBytes) {
    tagContextBufCS* item = tagContextBufCS::CreateInstance();
    item->cType = CTX_REQUESTER_INFO;
    item->dwIP = inet_addr("192.168.1.2");  // network order as supplied
    item->dwCapLow = 3;
    item->dwCapHigh = 0x80000000u;
    item->strNickname = "Ni";
    item->ullUin = kOwn;
    item->strClientTag = "Cv";
    CContextBufCodec codec;
    CByteBuffer out;
    ASSERT_TRUE(codec.Encode(item, out));
    // The length 00 19 is 25, the size of the three identities with their heads: (3 + 4) + (3 + 8)
    // + (3 + 4). Strings are sent as two bytes per character, low byte first, unlike the
    // big-endian numbers.
    EXPECT_EQ(ToHex(Bytes(out)), ToHex(Hex("03 | c0 a8 01 02 | 00 00 00 03 | 80 00 00 00 | 00 19 |"
                                           "01 00 04 4e 00 69 00 | 02 00 08 01 02 03 04 05 06 07 08 |"
                                           "03 00 04 43 00 76 00")));

    // Read back: the address as a big-endian integer, the identities by tag.
    tagContextBufSC* back = tagContextBufSC::CreateInstance();
    // The type isn't part of the bytes, so it must be set before decoding to choose the layout;
    // the leading 03 is cKind. Encoding as requester and decoding as accepter shows that both
    // types share one layout.
    back->cType = CTX_ACCEPTER_INFO;
    ASSERT_TRUE(codec.DecodeBufTo(out.GetData(), out.GetLength(), back));
    EXPECT_EQ(back->cKind, 3);
    EXPECT_EQ(back->dwIP, 0xC0A80102u);
    EXPECT_EQ(back->dwCapLow, 3u);
    EXPECT_EQ(back->dwCapHigh, 0x80000000u);
    EXPECT_EQ(back->ullUin, kOwn);
    EXPECT_TRUE(back->strNickname == tag_st_stru16("Ni", -1));
    EXPECT_TRUE(back->strClientTag == tag_st_stru16("Cv", -1));
    item->UnlockRelease();
    back->UnlockRelease();
}

TEST(ContextItem, InformationItemSkipsUnknownIdentityAndRejectsBrokenOne) {
    CContextBufCodec codec;
    // The identity block is 0x0f = 15 bytes: the unknown tag 7 takes 3 + 1 and tag 2 takes 3 + 8.
    // Tag 7 has to be skipped by its length for the account number 9 to be found.
    auto good = Hex("03 0a 00 00 01 00 00 00 00 00 00 00 00 | 00 0f | 07 00 01 ff | 02 00 08 00 00 00 00 00 00 00 09");
    tagContextBufSC* rs = tagContextBufSC::CreateInstance();
    rs->cType = 1;
    ASSERT_TRUE(codec.DecodeBufTo(good.data(), uint32_t(good.size()), rs));
    EXPECT_EQ(rs->ullUin, 9u);
    EXPECT_EQ(rs->dwIP, 0x0A000001u);
    rs->UnlockRelease();

    // The block length 4 is right, but the identity inside claims nine bytes with one left. The
    // inner length must be checked against the block, and an overrun fails the item.
    auto broken = Hex("03 0a 00 00 01 00 00 00 00 00 00 00 00 | 00 04 | 01 00 09 41");
    rs = tagContextBufSC::CreateInstance();
    rs->cType = 2;
    EXPECT_FALSE(codec.DecodeBufTo(broken.data(), uint32_t(broken.size()), rs));
    rs->UnlockRelease();
}

TEST(ContextItem, DirectAddressItemBytesAndRest) {
    tagContextBufCS* item = tagContextBufCS::CreateInstance();
    item->cType = CTX_DIRECT_ADDR;
    item->dwRequesterIP = inet_addr("10.1.2.3");
    item->wRequesterPort = 0x1234;
    item->wNextDelayTime = 5;
    CContextBufCodec codec;
    CByteBuffer out;
    ASSERT_TRUE(codec.Encode(item, out));
    // Both ends' addresses have a place here, and the accepter's, which was not set, goes out as
    // six zero bytes. The fixed part is 4 + 2 + 4 + 2 + 2 = 14 bytes, followed by zero padding.
    std::vector<uint8_t> want = Hex("0a 01 02 03 12 34 00 00 00 00 00 00 00 05");
    want.resize(want.size() + kDirectItemPadding, 0);
    EXPECT_EQ(Bytes(out), want);

    // Carries two bytes after the fixed 14 in place of the full padding: the decoder doesn't
    // insist on the padding and hands over what follows in bufRest.
    auto in = Hex("0a 01 02 03 12 34 c0 a8 00 07 56 78 00 03 ee ff");
    tagContextBufSC* rs = tagContextBufSC::CreateInstance();
    rs->cType = CTX_DIRECT_ADDR;
    ASSERT_TRUE(codec.DecodeBufTo(in.data(), uint32_t(in.size()), rs));
    // These addresses keep the wire's byte order in memory, as IPToText expects. dwIP of the
    // information item is a big-endian integer instead, so the two can't be handled alike.
    EXPECT_EQ(IPToText(rs->dwRequesterIP), "10.1.2.3");
    EXPECT_EQ(rs->wRequesterPort, 0x1234);
    EXPECT_EQ(IPToText(rs->dwAccepterIP), "192.168.0.7");
    EXPECT_EQ(rs->wAccepterPort, 0x5678);
    EXPECT_EQ(rs->wNextDelayTime, 3);
    EXPECT_EQ(ToHex(Bytes(rs->bufRest)), "ee ff");
    item->UnlockRelease();
    rs->UnlockRelease();
}

TEST(ContextItem, RelayListKeepsTheReversedAddressOrder) {
    // After the 16-byte field come the start step and then the entry count, both 2 here. An entry
    // takes seven bytes: address, port and kind, so 1f 90 is port 8080 and 01 bb is port 443.
    auto in = Hex("07 | 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f | 02 | 02 |"
                  "01 02 03 04 1f 90 01 | c0 a8 00 0a 01 bb 02");
    tagContextBufSC* rs = tagContextBufSC::CreateInstance();
    rs->cType = CTX_RELAY_LIST;
    CContextBufCodec codec;
    ASSERT_TRUE(codec.DecodeBufTo(in.data(), uint32_t(in.size()), rs));
    EXPECT_EQ(rs->cRelayField, 7);
    EXPECT_EQ(rs->bufRelayField16.dwLen, 16u);
    EXPECT_EQ(rs->cStartStep, 2);
    ASSERT_EQ(rs->vecRelayIP.size(), 2u);
    // Read big-endian and used as the socket address unchanged: the bytes travel reversed.
    EXPECT_EQ(IPToText(rs->vecRelayIP[0]), "4.3.2.1");
    EXPECT_EQ(IPToText(rs->vecRelayIP[1]), "10.0.168.192");
    EXPECT_EQ(rs->vecRelayPort[0], 8080);
    EXPECT_EQ(rs->vecRelayPort[1], 443);
    EXPECT_EQ(rs->vecRelayKind[0], 1);
    EXPECT_EQ(rs->vecRelayKind[1], 2);
    rs->UnlockRelease();
}

TEST(ContextItem, RelayListEdges) {
    CContextBufCodec codec;
    // A count of zero is a valid list. The second case announces two entries but has bytes for
    // one, and the third ends inside the 16-byte field; both must fail. count is ignored when ok
    // is false.
    struct {
        const char* bytes;
        bool ok;
        size_t count;
    } cases[] = {
        {"00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 01 | 00", true, 0},
        {"00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 01 | 02 | 01 02 03 04 00 50 01", false, 0},
        {"00 | 00 00 00 00", false, 0},
    };
    for (const auto& c : cases) {
        auto in = Hex(c.bytes);
        tagContextBufSC* rs = tagContextBufSC::CreateInstance();
        rs->cType = CTX_RELAY_LIST;
        EXPECT_EQ(codec.DecodeBufTo(in.data(), uint32_t(in.size()), rs), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(rs->vecRelayIP.size(), c.count);
        }
        rs->UnlockRelease();
    }
}

TEST(ContextItem, OtherTagsCarryNothingAndNullDestinationIsLogged) {
    testsupport::LogCapture log;
    CContextBufCodec codec;
    tagContextBufCS* item = tagContextBufCS::CreateInstance();
    // A type without a layout is no error: encoding succeeds with no bytes, and decoding type 9
    // below accepts its input.
    item->cType = 4;
    CByteBuffer out;
    EXPECT_TRUE(codec.Encode(item, out));
    EXPECT_EQ(out.GetLength(), 0u);
    item->UnlockRelease();
    auto in = Hex("01 02 03");
    tagContextBufSC* rs = tagContextBufSC::CreateInstance();
    rs->cType = 9;
    EXPECT_TRUE(codec.DecodeBufTo(in.data(), uint32_t(in.size()), rs));
    rs->UnlockRelease();
    EXPECT_FALSE(codec.DecodeBufTo(in.data(), uint32_t(in.size()), nullptr));
    EXPECT_TRUE(log.Contains("MiniLongCnn:CSHandShakeCodec", "ContextBufCodec SetDecodeStruct error"));
}

}  // namespace
