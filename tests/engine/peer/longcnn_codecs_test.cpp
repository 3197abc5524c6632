// Wire forms of the long-connection CC bodies and of the relay-server frame.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/peer/longcnn_codecs.h"
#include "engine/peer/tcprelay_codec.h"

namespace {

using B = std::vector<uint8_t>;

// Assign is skipped for an empty vector, whose data pointer may be null, and the buffer stays as
// constructed.
tag_st_buf Buf(const B& b) {
    tag_st_buf out;
    if (!b.empty()) out.Assign(b.data(), int(b.size()));
    return out;
}
B Vec(const tag_st_buf& b) { return b.IsEmpty() ? B() : B(b.pData, b.pData + b.dwLen); }
B Vec(const CByteBuffer& b) { return b.IsEmpty() ? B() : B(b.GetData(), b.GetData() + b.GetLength()); }
// Sixteen bytes, A0 to AF, the key that the bodies below start with. Their other fields therefore
// begin at offset 16.
B Key() {
    B k(16);
    for (int i = 0; i < 16; ++i) k[size_t(i)] = uint8_t(0xA0 + i);
    return k;
}

// Only the codec has to be named; the record type is deduced. The record is released here, so the
// caller must not touch it afterwards.
template <class Codec, class Rec>
B Encode(Rec* rec) {
    Codec codec;
    CByteBuffer out;
    EXPECT_TRUE(codec.Encode(rec, out));
    rec->UnlockRelease();
    return Vec(out);
}

// The codec creates the record and the caller must release it, also after a failed decode, as
// ShortBodiesFail does. The cast is unchecked, so Rec has to be the type this codec creates.
template <class Codec, class Rec>
Rec* Decode(const B& body, bool expectOk = true) {
    Codec codec;
    tag_pt_obj* out = nullptr;
    EXPECT_EQ(codec.Decode(body.data(), uint32_t(body.size()), &out, nullptr), expectOk);
    return static_cast<Rec*>(out);
}

TEST(LongCnnCodecs, RequestHeadIs51BytesThenTlv) {
    auto* rec = tag_pt_pc_longcnn::CreateInstance();
    rec->bufKey = Buf(Key());
    rec->wVersion = 200;
    rec->w20 = 0;
    rec->w22 = 1;
    rec->dwSessionId = 0x1234;
    rec->dwAddr = 0x0100007F;  // 127.0.0.1 in memory
    rec->dwServiceNo = 0x00010FA2;  // kept whole: u32 on the wire
    ASSERT_TRUE(BuildLongCnnRequestTlv(Buf({9, 8, 7}), tag_st_buf(), rec->bufTlv));
    B body = Encode<CCcLongCnnRequestYloGen2Codec>(rec);
    // head 51 + tag1 (3+3) + tag2 (3+28)
    ASSERT_EQ(body.size(), 51u + 6 + 31);
    EXPECT_EQ(B(body.begin(), body.begin() + 16), Key());
    // Offsets 16 to 38. 00 C8 is version 200, w22 gives 0, 1 at offset 22, and the address keeps
    // its memory order, 127, 0, 0, 1. The last four bytes are the service number, high byte first.
    // The 0, 0, 2 before it was not set above and comes from defaults.
    const B head = {0x00, 0xC8, 0, 0, 0, 0, 0, 1, 0, 0, 0x12, 0x34, 127, 0, 0, 1, 0, 0, 2, 0, 1, 0x0F, 0xA2};
    EXPECT_EQ(B(body.begin() + 16, body.begin() + 39), head);
    EXPECT_EQ(body[49], 0);
    // The block length at offsets 49 and 50 counts both items with their heads: 6 + 31 = 37.
    EXPECT_EQ(body[50], 37);
    EXPECT_EQ(B(body.begin() + 51, body.begin() + 57), (B{1, 0, 3, 9, 8, 7}));
    EXPECT_EQ(B(body.begin() + 57, body.begin() + 60), (B{2, 0, 28}));
    // The value of tag 2 starts at 51 + 6 + 3 = 60, so these are its bytes 10 and 11.
    EXPECT_EQ(body[60 + 10], 0x08);
    EXPECT_EQ(body[60 + 11], 0x04);

    auto* back = Decode<CCcLongCnnRequestYloGen2Codec, tag_pt_pc_longcnn>(body);
    EXPECT_EQ(back->dwSessionId, 0x1234u);
    EXPECT_EQ(back->dwAddr, 0x0100007Fu);
    EXPECT_EQ(back->dwServiceNo, 0x00010FA2u);
    // Decoding a request also splits the block: tag 1 lands in bufData and tag 2 in bufCnnInfo.
    EXPECT_EQ(Vec(back->bufData), (B{9, 8, 7}));
    EXPECT_EQ(back->bufCnnInfo.dwLen, 28u);
    back->UnlockRelease();
}

struct TlvCase {
    const char* name;
    B tlv;
    B data;       // tag 1 after the split
    B extra;      // tag 12 after the split
    bool hasTag3;
};

class LongCnnTlv : public ::testing::TestWithParam<TlvCase> {};

TEST_P(LongCnnTlv, Splits) {
    const TlvCase& c = GetParam();
    auto* rec = tag_pt_pc_longcnn::CreateInstance();
    rec->bufKey = Buf(Key());
    rec->bufTlv = Buf(c.tlv);
    B body = Encode<CCcLongCnnRequestYloGen2Codec>(rec);
    // An empty block still sends its two length bytes, so the body is exactly the 51-byte head.
    if (c.tlv.empty()) {
        ASSERT_EQ(body.size(), 51u);
    }
    auto* back = Decode<CCcLongCnnRequestYloGen2Codec, tag_pt_pc_longcnn>(body);
    EXPECT_EQ(Vec(back->bufData), c.data) << c.name;
    EXPECT_EQ(Vec(back->bufExtra), c.extra) << c.name;
    EXPECT_EQ(!back->bufTag3.IsEmpty(), c.hasTag3) << c.name;
    back->UnlockRelease();
}

// The length is written high byte first: 1024 becomes 4, 0 and 1023 becomes 3, 255.
B LongItem(uint8_t tag, size_t n) {
    B b = {tag, uint8_t(n >> 8), uint8_t(n)};
    b.insert(b.end(), n, 0x55);
    return b;
}

B Cat(std::initializer_list<B> parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Unlike the handshake's context list, a broken item doesn't fail the decode: splitting stops
// there and earlier items stay. With 1024 bytes in tag 3, tag 1 keeps its 5 while tag 12 behind it
// is not reached; 1023 bytes are still read. Tag 12 claiming nine bytes with one left stops it in
// the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongCnnTlv,
    ::testing::Values(TlvCase{"empty block", {}, {}, {}, false},
                      TlvCase{"later item replaces", {1, 0, 1, 5, 1, 0, 1, 6}, {6}, {}, false},
                      TlvCase{"unknown tag skipped", {7, 0, 2, 1, 1, 12, 0, 1, 4}, {}, {4}, false},
                      TlvCase{"1024 stops, earlier kept", Cat({{1, 0, 1, 5}, LongItem(3, 1024), {12, 0, 1, 4}}),
                              {5}, {}, false},
                      TlvCase{"1023 is read", Cat({LongItem(3, 1023), {1, 0, 1, 5}}), {5}, {}, true},
                      TlvCase{"item past the block stops", {1, 0, 1, 5, 12, 0, 9, 1}, {5}, {}, false},
                      TlvCase{"short item head stops", {1, 0, 1, 5, 12, 0}, {5}, {}, false}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so the spaces and comma are
        // replaced. Case names must still differ afterwards. The cast is needed because isalnum is
        // undefined for negative char values.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(LongCnnCodecs, AcceptKeepsBlockUnsplit) {
    auto* rec = tag_pt_pc_longcnn::CreateInstance();
    rec->bufKey = Buf(Key());
    // A request decoder would split these bytes into tag 1 with the value 5. The accept decoder
    // leaves them in bufTlv, and bufData stays empty.
    rec->bufTlv = Buf({1, 0, 1, 5});
    B body = Encode<CCcLongCnnAcceptYloGen2Codec>(rec);
    auto* back = Decode<CCcLongCnnAcceptYloGen2Codec, tag_pt_pc_longcnn>(body);
    EXPECT_EQ(Vec(back->bufTlv), (B{1, 0, 1, 5}));
    EXPECT_TRUE(back->bufData.IsEmpty());
    back->UnlockRelease();
}

TEST(LongCnnCodecs, ShortBodiesFail) {
    B body(50, 0);  // one byte short of the head
    auto* rec = Decode<CCcLongCnnRequestYloGen2Codec, tag_pt_pc_longcnn>(body, false);
    rec->UnlockRelease();
    // The 49 zero bytes put 0, 5 where the block length stands, with one byte behind it instead of
    // five. An overrun of the whole block fails, while one inside it just stops the split.
    B runs = Cat({B(49, 0), {0, 5, 1}});  // TLV length past the end
    rec = Decode<CCcLongCnnRequestYloGen2Codec, tag_pt_pc_longcnn>(runs, false);
    rec->UnlockRelease();
}

TEST(LongCnnCodecs, CancelAndNotifyForms) {
    auto* c = tag_pt_pc_longcnn_cancel::CreateInstance();
    c->bufKey = Buf(Key());
    c->dwSessionId = 77;
    c->wPassive = 1;
    c->wReason = 2;
    B body = Encode<CCcLongCnnCancelConnYloGen2Codec>(c);
    // The session id 77 is followed by wPassive and then wReason, two bytes each. The 200 and the
    // first 2 were not set above and come from defaults.
    EXPECT_EQ(B(body.begin() + 16, body.end()), (B{0, 200, 0, 0, 0, 2, 0, 0, 0, 77, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0}));
    auto* cb = Decode<CCcLongCnnCancelConnYloGen2Codec, tag_pt_pc_longcnn_cancel>(body);
    EXPECT_EQ(cb->wReason, 2);
    EXPECT_EQ(cb->wPassive, 1);
    cb->UnlockRelease();

    auto* n = tag_pt_pc_longcnn_notify::CreateInstance();
    n->bufKey = Buf(Key());
    n->dwSessionId = 5;
    n->wKind = 1;
    n->bufAddrs = Buf(B(36, 0));
    body = Encode<CCcLongCnnNotifyCodec>(n);
    ASSERT_EQ(body.size(), 16u + 6 + 4 + 2 + 2 + 36);
    auto* nb = Decode<CCcLongCnnNotifyCodec, tag_pt_pc_longcnn_notify>(body);
    EXPECT_EQ(nb->wKind, 1);
    EXPECT_EQ(nb->bufAddrs.dwLen, 36u);
    nb->UnlockRelease();
}

TEST(LongCnnCodecs, OldForms) {
    // Request: key, 13 zero bytes, data; exactly 29 bytes decodes with empty data.
    auto* r = tag_pt_mobile_longcnn::CreateInstance();
    r->bufKey = Buf(Key());
    B body = Encode<CCCMobileLongCnnRequestCodec>(r);
    ASSERT_EQ(body.size(), 29u);
    auto* rb = Decode<CCCMobileLongCnnRequestCodec, tag_pt_mobile_longcnn>(body);
    EXPECT_TRUE(rb->bufData.IsEmpty());
    rb->UnlockRelease();
    body.push_back(0x42);
    rb = Decode<CCCMobileLongCnnRequestCodec, tag_pt_mobile_longcnn>(body);
    EXPECT_EQ(Vec(rb->bufData), (B{0x42}));
    rb->UnlockRelease();
    // One byte short of the key and the zero bytes, 16 + 13 = 29.
    B shortBody(28, 0);
    rb = Decode<CCCMobileLongCnnRequestCodec, tag_pt_mobile_longcnn>(shortBody, false);
    rb->UnlockRelease();

    // Refusal / cancel: key then data.
    auto* f = tag_pt_mobile_longcnn::CreateInstance();
    f->bufKey = Buf(Key());
    // Without data this form is the bare 16-byte key: the 13 zero bytes belong to the request
    // alone.
    EXPECT_EQ(Encode<CCCMobileLongCnnRefuseCodec>(f), Key());
}

TEST(LongCnnCodecs, RelayNoticeIs56Bytes) {
    auto* n = tag_pt_serverrelay_notify::CreateInstance();
    n->bufKey = Buf(Key());
    n->cRelayType = 2;
    n->dwRoomIP = 0x0100007F;
    n->wRoomPort = 0x1F90;
    n->dwRoomNo = 1001;
    n->bufRoomKey = Buf(B(16, 0x11));
    n->cRoomGiven = 1;
    B body = Encode<CCCServerRelayNotifyCodec>(n);
    ASSERT_EQ(body.size(), kServerRelayNotifyLen);
    EXPECT_EQ(body[16], 2);
    // The address goes out in memory order, but port and room number are big-endian: 1001 is
    // 0x03E9. The room key then fills offsets 39 to 54, which puts cRoomGiven at 55.
    EXPECT_EQ(B(body.begin() + 29, body.begin() + 39), (B{127, 0, 0, 1, 0x1F, 0x90, 0, 0, 0x03, 0xE9}));
    EXPECT_EQ(body[39], 0x11);
    EXPECT_EQ(body[55], 1);
    auto* back = Decode<CCCServerRelayNotifyCodec, tag_pt_serverrelay_notify>(body);
    EXPECT_EQ(back->dwRoomIP, 0x0100007Fu);
    EXPECT_EQ(back->wRoomPort, 0x1F90);
    EXPECT_EQ(back->dwRoomNo, 1001u);
    back->UnlockRelease();
    // The length is fixed, so a body lacking just its last byte is refused.
    body.pop_back();
    back = Decode<CCCServerRelayNotifyCodec, tag_pt_serverrelay_notify>(body, false);
    back->UnlockRelease();
}

// ---- relay-server frame, direct packets ----

TEST(TcpRelayCodec, FrameRoundTripAndChecks) {
    B body = {1, 2, 3};
    B pk;
    // The frame adds 22 bytes to the 3-byte body. Its total, 25, stands at offsets 3 and 4, and
    // 10001 appears as 0x2711.
    ASSERT_TRUE(EncodeRelayServerPacket(3, 0x0102, 10001, 38, 81, body.data(), 3, pk));
    ASSERT_EQ(pk.size(), 25u);
    EXPECT_EQ(B(pk.begin(), pk.begin() + 13), (B{4, 38, 81, 0, 25, 0, 3, 1, 2, 0, 0, 0x27, 0x11}));
    EXPECT_EQ(pk.back(), 3);
    tagRelaySvrPacket d;
    ASSERT_TRUE(DecodeRelayServerPacket(pk.data(), uint32_t(pk.size()), d));
    EXPECT_EQ(d.wCmd, 3);
    EXPECT_EQ(d.body, body);
    struct Bad {
        size_t at;
        uint8_t v;
    };
    // Each round damages one byte of a new copy, so a refusal has a single cause: the opening 4,
    // the closing 3, or a length of 26 for 25 bytes.
    for (Bad b : {Bad{0, 5}, Bad{24, 2}, Bad{4, 26}}) {
        B m = pk;
        m[b.at] = b.v;
        EXPECT_FALSE(DecodeRelayServerPacket(m.data(), uint32_t(m.size()), d)) << b.at;
    }
    B empty;
    EXPECT_FALSE(EncodeRelayServerPacket(3, 0, 0, 0, 0, empty.data(), 0, pk));
}

TEST(TcpRelayCodec, ApplyReplyOfExactly18Bytes) {
    tag_st_buf key = Buf(Key());
    // The address is read here as a big-endian integer, so 01 00 00 7F gives 0x0100007F. The relay
    // notice yields the same value from 127, 0, 0, 1, so the two forms carry it in opposite byte
    // orders.
    B plain = {0, 0, 0x01, 0, 0, 0x7F, 0x1F, 0x90, 0, 0, 0x03, 0xE9, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(plain.size(), 18u);
    B sealed;
    ASSERT_TRUE(RelayEncipher(key, plain, sealed));
    tagApplyRoomReply rs;
    ASSERT_TRUE(DecodeApplyRoomReply(key, sealed.data(), uint32_t(sealed.size()), rs));
    EXPECT_EQ(rs.dwRoomIP, 0x0100007Fu);
    EXPECT_EQ(rs.wRoomPort, 0x1F90);
    EXPECT_EQ(rs.dwRoomNo, 1001u);
    // The 17 bytes are sealed again with the right key, so the refusal is due to the length and
    // not to the cipher.
    plain.pop_back();
    ASSERT_TRUE(RelayEncipher(key, plain, sealed));
    EXPECT_FALSE(DecodeApplyRoomReply(key, sealed.data(), uint32_t(sealed.size()), rs));
}

TEST(TcpRelayCodec, FlowIntervalCapped) {
    tag_st_buf key = Buf(Key());
    // 0x1000 is the current limit and 0x03E8 asks for an interval of 1000, which the decoder cuts
    // to 900.
    B plain = {0, 0, 0, 0, 0x10, 0, 0x03, 0xE8, 0, 0};
    B sealed;
    ASSERT_TRUE(RelayEncipher(key, plain, sealed));
    // The room number travels in the clear ahead of the sealed part.
    B body = {0, 0, 0, 1};
    body.insert(body.end(), sealed.begin(), sealed.end());
    uint32_t room = 0;
    tagFlowControl fc;
    ASSERT_TRUE(DecodeFlowControl(key, body.data(), uint32_t(body.size()), room, fc));
    EXPECT_EQ(fc.wNextInterval, 900);
    EXPECT_EQ(fc.dwCurrentLimit, 0x1000u);
}

struct DirCase {
    uint16_t cmd;
    B data;
    size_t total;  // 0: refused
};

TEST(TcpRelayCodec, DirectPacketHeaders) {
    // Command 45 has a 9-byte head, 9 + 2 = 11, and command 15 an 11-byte one, 11 + 1 = 12.
    // Command 1 may come without data: one byte is sent in its place, giving 12 again, and the
    // decoder reports length 1. Command 43 without data is refused.
    const DirCase cases[] = {{45, {1, 2}, 11}, {43, {}, 0}, {1, {}, 12}, {15, {7}, 12}};
    for (const DirCase& c : cases) {
        tagLongCnnSendParam p;
        p.wCmd = c.cmd;
        p.wSeq = 9;
        p.cSubCmd = 3;
        p.cReliable = 1;
        B out;
        const bool ok = EncodeDirPacket(p, c.data.empty() ? nullptr : c.data.data(), uint32_t(c.data.size()), out);
        EXPECT_EQ(ok, c.total != 0) << c.cmd;
        if (!ok) continue;
        ASSERT_EQ(out.size(), c.total) << c.cmd;
        EXPECT_EQ(out[0], c.total);
        EXPECT_EQ(B(out.begin() + 4, out.begin() + 9), (B{0, uint8_t(c.cmd), 0, 9, 3}));
        tagDirPacket d;
        ASSERT_TRUE(DecodeDirPacket(out.data(), uint32_t(out.size()), false, d));
        EXPECT_EQ(d.wCmd, c.cmd);
        EXPECT_EQ(d.wSeq, 9);
        EXPECT_EQ(d.dwLen, c.data.empty() ? 1u : c.data.size());
    }
    // Without a given sequence the counter's value is written back.
    tagLongCnnSendParam p;
    p.wCmd = 1;
    B a, b;
    ASSERT_TRUE(EncodeDirPacket(p, nullptr, 0, a));
    const uint16_t first = p.wSeq;
    // A sequence of 0 asks for the counter's next value. Without this reset, the second call would
    // reuse the number written back by the first.
    p.wSeq = 0;
    ASSERT_TRUE(EncodeDirPacket(p, nullptr, 0, b));
    // The cast keeps the sum in 16 bits; as an int, 65535 + 1 would be 65536 and equal no wSeq.
    EXPECT_EQ(uint16_t(first + 1), p.wSeq);
}

TEST(TcpRelayCodec, ReplyCommands) {
    // A reply is the request's number plus one, and 0 means that there is none: 45 expects no
    // answer, and 2 is itself a reply.
    const std::pair<uint16_t, uint16_t> replies[] = {{1, 2}, {3, 4}, {15, 16}, {18, 19}, {33, 34},
                                                     {35, 36}, {39, 40}, {43, 44}, {45, 0}, {2, 0}};
    for (auto [cmd, reply] : replies) EXPECT_EQ(GetReplyCmd(cmd), reply) << cmd;
    // 21 counts as a reply although no request in the table above leads to it, so this check can't
    // be derived from those pairs.
    for (uint16_t r : {2, 4, 16, 19, 21, 34, 36, 40, 44}) EXPECT_TRUE(IsReplyCmd(r)) << r;
    for (uint16_t r : {1, 3, 17, 38, 45}) EXPECT_FALSE(IsReplyCmd(r)) << r;
}

}  // namespace
