// Byte tables of the direct packs and the relay packets, and how their
// decoders treat lengths that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/peer/directchn.h"
#include "engine/peer/relaychn.h"
#include "tests/engine/peer/peer_chn_util.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/testsupport.h"

using peertest::DirectPackBytes;
using peertest::Hex;
using peertest::ToHex;

namespace {

// One pack to encode and the whole datagram expected for it, in hex with spaces between the
// fields.
struct DirectCase {
    const char* name;
    uint8_t cmd;
    uint16_t seq;
    uint16_t cid;
    std::string body;
    const char* hex;
};

// The length field counts the whole pack with both marker bytes: for "hi" that is 1 + 2 + 1 + 4 +
// 1 + 2 + 2 + 1 = 14, or 000e. What follows the command depends on it: 1, 3 and 4 carry sequence
// and channel id, 11 and 14 sequence and body, 21 the body alone, and 7 nothing, even when a body
// is given.
TEST(DirectPack, EncodesEachCommandFamily) {
    const DirectCase cases[] = {
        {"PRETEST", 1, 0x0A0B, 2, "", "05 000e 00 01020304 01 0a0b 0002 03"},
        {"RETEST", 3, 0x0001, 1, "", "05 000e 00 01020304 03 0001 0001 03"},
        {"lock", 4, 0x1234, 1, "", "05 000e 00 01020304 04 1234 0001 03"},
        {"hello", 11, 0x0A0B, 1, "hi", "05 000e 00 01020304 0b 0a0b 6869 03"},
        {"echo", 14, 0x0102, 1, "", "05 000c 00 01020304 0e 0102 03"},
        {"data", 21, 0, 1, "abc", "05 000d 00 01020304 15 616263 03"},
        {"other", 7, 9, 1, "ignored", "05 000a 00 01020304 07 03"},
    };
    // The expected text goes through Hex and back, so its spacing does not matter and a mismatch
    // prints as readable hex.
    for (const DirectCase& c : cases)
        EXPECT_EQ(ToHex(DirectPackBytes(0x01020304, c.cmd, c.seq, c.cid, c.body)), ToHex(Hex(c.hex))) << c.name;
}

TEST(DirectPack, DecodesWhatItEncodesAndNeedsTheEndByte) {
    testsupport::LogCapture log;
    CDirectPackCodec codec;
    tagDirectPack* p = tagDirectPack::CreateInstance();
    auto hello = Hex("05 000e 00 01020304 0b 0a0b 6869 03");
    ASSERT_TRUE(codec.DecodeBufTo(hello.data(), uint32_t(hello.size()), p));
    EXPECT_EQ(p->dwSID, 0x01020304u);
    EXPECT_EQ(p->cCmd, 11);
    EXPECT_EQ(p->wSeq, 0x0A0B);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->pBody), p->dwBodyLen), "hi");
    // The markers are not checked.
    auto marks = Hex("ff 000e 07 01020304 01 0001 0002 ff");
    EXPECT_TRUE(codec.DecodeBufTo(marks.data(), uint32_t(marks.size()), p));
    EXPECT_EQ(p->wCId, 2);
    // In "no end byte" the length says 14 but 13 bytes are there; in "length past the datagram" it
    // says 0x20 = 32 for 13.
    const struct {
        const char* name;
        const char* hex;
    } broken[] = {
        {"cut before the command", "05 000e 00 0102"},
        {"no end byte", "05 000e 00 01020304 01 0001 0002"},
        {"length past the datagram", "05 0020 00 01020304 15 616263 03"},
        // A length too small for the head takes the rest as the body: no end byte is left.
        {"length below the head", "05 0005 00 01020304 15 616263 03"},
    };
    for (const auto& b : broken) {
        auto bytes = Hex(b.hex);
        EXPECT_FALSE(codec.DecodeBufTo(bytes.data(), uint32_t(bytes.size()), p)) << b.name;
    }
    size_t broke = 0;
    for (const auto& line : log.Lines())
        broke += line.module == "CmdCodecBase" && line.text.find("BrokenCodec") != std::string::npos;
    // 44 lines in all, counted as 11 for each of the four broken packs, so the two good decodes
    // above must log none. Another broken case has to raise the factor.
    EXPECT_EQ(broke, 11u * 4);
    p->UnlockRelease();
}

// ---- relay packets ----

std::vector<uint8_t> EncodeRelay(uint16_t cmd, uint16_t seq, tagRelayBody& body) {
    CRelayPacketCoder coder;
    CByteBuffer out;
    // EXPECT, because gtest's ASSERT macros work only in functions that return void.
    EXPECT_EQ(coder.Encode(cmd, seq, 5000, body, out), CRelayPacketCoder::kOk);
    return peertest::Bytes(out);
}

// Each packet has a 17-byte head (marker, length, 0001, command, sequence, 8-byte sender) and one
// end byte, so its length is 18 plus the body. Sender 5000 shows as 1388 and peer 7000 as 1b58.
TEST(RelayPack, EncodesTheClientsBodies) {
    const std::vector<uint8_t> key(20, 0x11);
    tagRelayBody* enter = tagRelayBody::CreateInstance();
    // Set as a bare pointer with its length beside it, so the vector has to outlive the encode.
    // The body is 20 + 8 + 4 + 2 = 34 bytes, which makes the length 52, or 0034.
    enter->pRoomKey = key.data();
    enter->dwRoomKeyLen = 20;
    enter->ullPeerUin = 7000;
    enter->dwSID = 0x01020304;
    enter->wSessionType = 2;
    EXPECT_EQ(ToHex(EncodeRelay(4, 0x0102, *enter)),
              ToHex(Hex("02 0034 0001 0004 0102 0000000000001388" + std::string(40, '1') +
                        " 0000000000001b58 01020304 0002 03")));
    enter->UnlockRelease();

    // The payload has no length of its own on the wire: 8 + 4 + 1 bytes come before it, and with
    // one payload byte the packet is 32 long, or 0020.
    tagRelayBody* data = tagRelayBody::CreateInstance();
    data->ullPeerUin = 7000;
    data->dwConnID = 0x1001;
    data->cChannelCmd = 13;
    data->pPayload = reinterpret_cast<const uint8_t*>("x");
    data->dwPayloadLen = 1;
    EXPECT_EQ(ToHex(EncodeRelay(5, 7, *data)),
              ToHex(Hex("02 0020 0001 0005 0007 0000000000001388 0000000000001b58 00001001 0d 78 03")));
    data->UnlockRelease();

    // Here the connection id comes before the peer, the reverse of the data packet above.
    tagRelayBody* closed = tagRelayBody::CreateInstance();
    closed->dwConnID = 0x1001;
    closed->ullPeerUin = 7000;
    EXPECT_EQ(ToHex(EncodeRelay(6, 8, *closed)),
              ToHex(Hex("02 001f 0001 0006 0008 0000000000001388 00001001 0000000000001b58 00 03")));
    closed->UnlockRelease();
}

// The relay's answer to command 4 is laid out differently from the client's body for the same
// command, so bytes written by hand are decoded here rather than the encoder's output.
TEST(RelayPack, DecodesTheRelaysAnswerAndData) {
    CRelayPacketCoder coder;
    tagRelayPack* pack = tagRelayPack::CreateInstance();
    tagRelayBody* body = tagRelayBody::CreateInstance();
    auto answer = Hex("02 0023 0001 0004 0102 0000000000000000 00001001 0000000000001388 01020304 03 03");
    ASSERT_EQ(coder.Decode(answer.data(), uint32_t(answer.size()), *pack, *body), CRelayPacketCoder::kOk);
    EXPECT_EQ(pack->wCmd, 4);
    EXPECT_EQ(pack->wSeq, 0x0102);
    EXPECT_EQ(body->dwConnID, 0x1001u);
    // Read from the body; the sender in this packet's head is 0.
    EXPECT_EQ(body->ullUin, 5000u);
    EXPECT_EQ(body->dwSID, 0x01020304u);
    EXPECT_EQ(body->cResult, 3);

    auto data = Hex("02 0021 0001 0005 0007 0000000000001b58 0000000000001388 00002002 15 7879 03");
    ASSERT_EQ(coder.Decode(data.data(), uint32_t(data.size()), *pack, *body), CRelayPacketCoder::kOk);
    EXPECT_EQ(pack->ullSender, 7000u);
    EXPECT_EQ(body->cChannelCmd, 21);
    // The payload length is what remains: 33 in all, less 17 for the head, 13 for the fields
    // before the payload and 1 for the end byte, leaves 2.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->pPayload), body->dwPayloadLen), "xy");

    // A length of 17 or less leaves the rest as the body and no end byte.
    auto small = Hex("02 0011 0001 0005 0007 0000000000001b58 00 03");
    EXPECT_EQ(coder.Decode(small.data(), uint32_t(small.size()), *pack, *body), CRelayPacketCoder::kHeadFailed);
    // A body too short for its type.
    auto cut = Hex("02 0016 0001 0006 0008 0000000000001388 00001001 03");
    // The length 0x16 = 22 matches the bytes and the end byte is in place, so the head passes. The
    // body has 4 bytes where the encoder writes 13 for command 6, which gives the other error
    // code.
    EXPECT_EQ(coder.Decode(cut.data(), uint32_t(cut.size()), *pack, *body), CRelayPacketCoder::kBodyFailed);
    body->UnlockRelease();
    pack->UnlockRelease();
}

}  // namespace
