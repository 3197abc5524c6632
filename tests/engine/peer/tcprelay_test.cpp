// The TCP relay channel: its handlers driven with relay packets (no
// socket), and two long-connection ends carried through the loopback
// service's TCP relay.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/identity.h"
#include "engine/peer/tcprelaychn.h"
#include "tests/engine/peer/longcnn_test_util.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"

namespace {

using namespace longcnntest;
using testsupport::RunOnCore;

// ---- handlers without a socket ----

struct ChnRecorder : CLongCnnChnSink {
    void OnConnect(uint64_t, uint32_t, CLongCnnChn*, bool ok) override { ++(ok ? connected : failed); }
    void OnClose(uint64_t, uint32_t, CLongCnnChn*) override { ++closed; }
    void OnChannelEvent(uint64_t, uint32_t, CLongCnnChn*) override {}
    void OnRecv(uint64_t, uint32_t, CLongCnnChn*, const tagLongCnnRecvInfo& info, const uint8_t* p,
                uint32_t n) override {
        // infos and data grow together, so the same index in both means the same packet. The bytes
        // are copied because p belongs to the caller.
        infos.push_back(info);
        data.emplace_back(p, p + n);
    }
    void OnRoomApplied(uint64_t, uint32_t, CLongCnnChn*, uint32_t ip, uint16_t port, uint32_t room) override {
        ++rooms;
        roomIP = ip;
        roomPort = port;
        roomNo = room;
    }
    int connected = 0, failed = 0, closed = 0, rooms = 0;
    uint32_t roomIP = 0, roomNo = 0;
    uint16_t roomPort = 0;
    std::vector<tagLongCnnRecvInfo> infos;
    std::vector<Bytes> data;
};

// The room key given to the channel and used by the helpers to build what the server and the peer
// send it.
const Bytes kKey(16, 0x3C);

// Runs one channel with no socket. Feed plays the server: it frames a body and hands it to the
// channel; whatever the channel sends lands in wire. The TestSet calls put the channel into the
// state that a real exchange would have reached.
class RelayChn : public ::testing::Test {
protected:
    // May be called more than once in a test: the old channel is replaced, while rec and wire keep
    // what they hold. With apply the channel asks for a room; without it, it joins the room 1001
    // given here.
    void Make(bool apply, uint16_t peerLongCnnVer = 200, uint32_t service = 4002) {
        tagLongCnnChnParam p;
        p.cApply = p.cActive = apply ? 1 : 0;
        p.bufRoomKey = Buf(kKey);
        p.dwRoomNo = 1001;
        p.dwSessionId = 33;
        p.uPeerUin = 10002;
        p.wPeerClientVer = 3881;
        p.wPeerLongCnnVer = peerLongCnnVer;
        p.dwServiceNo = service;
        chn = std::make_unique<CTCPRelayChannel>();
        chn->Init(p);
        chn->SetSink(&rec);
        chn->TestSetWire(&RelayChn::Wire, this);
    }
    static void Wire(void* ctx, const uint8_t* p, uint32_t n) {
        static_cast<RelayChn*>(ctx)->wire.emplace_back(p, p + n);
    }
    // A server packet of the command with the body.
    void Feed(uint16_t cmd, const Bytes& body) {
        Bytes pk;
        ASSERT_TRUE(EncodeRelayServerPacket(cmd, 1, 0, 0, 0, body.data(), uint32_t(body.size()), pk));
        chn->TestRecvPacket(pk.data(), uint32_t(pk.size()));
    }
    Bytes Sealed(const Bytes& plain) {
        Bytes out;
        EXPECT_TRUE(RelayEncipher(Buf(kKey), plain, out));
        return out;
    }
    Bytes RoomBody(const Bytes& plain) {
        // The room number goes in clear, high byte first (0x03E9 is 1001); the rest is sealed with
        // the room key.
        Bytes b = {0, 0, 0x03, 0xE9};
        Bytes s = Sealed(plain);
        b.insert(b.end(), s.begin(), s.end());
        return b;
    }
    void FeedApplyReply(uint16_t code) {
        Bytes plain = {uint8_t(code >> 8), uint8_t(code), 0x01, 0, 0, 0x7F, 0x1F, 0x90, 0, 0, 0x03, 0xE9,
                       0x01, 0, 0, 0x7F, 0x1F, 0x41};
        Feed(1, Sealed(plain));
    }
    // Data as the peer's channel frames it.
    Bytes DirPacket(uint16_t cmd, uint8_t sub, const Bytes& data, uint16_t seq = 5) {
        tagLongCnnSendParam p;
        p.wCmd = cmd;
        p.cSubCmd = sub;
        p.wSeq = seq;
        Bytes out;
        EXPECT_TRUE(EncodeDirPacket(p, data.data(), uint32_t(data.size()), out));
        return out;
    }
    void FeedData(const Bytes& payload) {
        Bytes body;
        ASSERT_TRUE(EncodeRelayData(1001, Buf(kKey), payload.data(), uint32_t(payload.size()), body));
        Feed(3, body);
    }
    // The direct packets the channel sent.
    std::vector<tagDirPacket> SentDir(std::vector<Bytes>& keep) {
        std::vector<tagDirPacket> out;
        for (const Bytes& w : wire) {
            tagRelaySvrPacket pk;
            if (!DecodeRelayServerPacket(w.data(), uint32_t(w.size()), pk) || pk.wCmd != 3) continue;
            // In the relay data body, ten bytes come before the direct packet.
            keep.emplace_back(pk.body.begin() + 10, pk.body.end());
        }
        // The packets are decoded from the copies in keep, which the caller owns so that pData
        // stays usable after the return. keep is appended to and not cleared, so it should be
        // empty on entry.
        for (const Bytes& k : keep) {
            tagDirPacket d;
            if (DecodeDirPacket(k.data(), uint32_t(k.size()), false, d)) out.push_back(d);
        }
        return out;
    }

    ChnRecorder rec;
    std::unique_ptr<CTCPRelayChannel> chn;
    std::vector<Bytes> wire;
};

TEST_F(RelayChn, ApplyRoomThenPushOpens) {
    Make(true);
    // Puts the channel where it would be after sending the apply request: waiting for command 1.
    chn->TestSetWaitfor(1);
    FeedApplyReply(0);
    EXPECT_EQ(rec.rooms, 1);
    EXPECT_EQ(rec.roomIP, 0x0100007Fu);
    EXPECT_EQ(rec.roomPort, 0x1F90);
    EXPECT_EQ(rec.roomNo, 1001u);
    // The room is known but not yet open: the channel now waits for the server's push, command 5.
    EXPECT_EQ(chn->WaitforCmd(), 5);
    Feed(5, RoomBody({0, 0}));
    EXPECT_TRUE(chn->IsRoomOpen());
    EXPECT_EQ(rec.connected, 1);
    // The acknowledgement and the hire went out.
    std::vector<Bytes> keep;
    auto sent = SentDir(keep);
    // SentDir leaves out the acknowledgement, so the one packet here is the hire, command 39 with
    // subcommand 3.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wCmd, 39);
    EXPECT_EQ(sent[0].cSubCmd, 3);
}

TEST_F(RelayChn, RefusedApplyWithoutFallbackFails) {
    Make(true);
    chn->TestSetWaitfor(1);
    FeedApplyReply(2);  // the other default host is tried
    EXPECT_EQ(rec.failed, 0);
    chn->TestSetWaitfor(1);
    FeedApplyReply(2);
    EXPECT_EQ(rec.failed, 1);
    FeedApplyReply(2);
    EXPECT_EQ(rec.failed, 1);
}

TEST_F(RelayChn, RedirectsAreBounded) {
    Make(true);
    // Code 1 redirects. kMaxRedirects of them in a row are followed without a failure; the next
    // one ends the attempt, so servers pointing at each other cannot keep the channel busy for
    // ever.
    for (uint32_t i = 0; i < CTCPRelayChannel::kMaxRedirects; ++i) {
        chn->TestSetWaitfor(1);
        FeedApplyReply(1);
        EXPECT_EQ(rec.failed, 0);
    }
    chn->TestSetWaitfor(1);
    FeedApplyReply(1);
    EXPECT_EQ(rec.failed, 1);
}

TEST_F(RelayChn, OpenReplyWhileAwaitingApplyIsIgnored) {
    Make(false);
    chn->TestSetWaitfor(1);
    Feed(2, RoomBody({0, 0}));
    EXPECT_FALSE(chn->IsRoomOpen());
    chn->TestSetWaitfor(2);
    Feed(2, RoomBody({0, 0}));
    EXPECT_TRUE(chn->IsRoomOpen());
    EXPECT_EQ(rec.connected, 1);
}

TEST_F(RelayChn, DataBeforeOpenIsDroppedThenSplitPacketDeliveredOnce) {
    Make(false);
    // The room is not open yet, so this packet is dropped, not kept: after the opening it does not
    // turn up among the deliveries.
    FeedData(DirPacket(45, 1, {1, 2, 3}));
    EXPECT_TRUE(rec.data.empty());
    chn->TestSetRoom(1001, true);
    Bytes pk = DirPacket(45, 1, Bytes(100, 0x77));
    // The direct packet is 109 bytes, a 9-byte head and 100 of data. The first 40 come in one
    // relay packet and the other 69 in the next; delivery waits for the last byte.
    FeedData(Bytes(pk.begin(), pk.begin() + 40));
    EXPECT_TRUE(rec.data.empty());
    FeedData(Bytes(pk.begin() + 40, pk.end()));
    ASSERT_EQ(rec.data.size(), 1u);
    EXPECT_EQ(rec.data[0], Bytes(100, 0x77));
    EXPECT_EQ(rec.infos[0].wCmd, 45);
    EXPECT_EQ(rec.infos[0].wSeq, 5);
}

TEST_F(RelayChn, OverlongOrOverrunDirectPacketsAreDropped) {
    Make(false);
    chn->TestSetRoom(1001, true);
    // Announced beyond the bound: nothing is collected.
    Bytes huge = {0xFF, 0xFF, 0xFF, 0x7F, 0, 45, 0, 1, 0, 9};
    FeedData(huge);
    Bytes pk = DirPacket(45, 1, Bytes(50, 1));
    // Pieces passing the announced length lose the collection.
    FeedData(Bytes(pk.begin(), pk.begin() + 30));
    // The packet announces 59 bytes, 9 of head and 50 of data, but 30 + 40 makes 70. The
    // collection is discarded, and the whole packet fed next is delivered as a fresh one.
    FeedData(Bytes(40, 2));
    FeedData(pk);
    ASSERT_EQ(rec.data.size(), 1u);
    EXPECT_EQ(rec.data[0], Bytes(50, 1));
}

TEST_F(RelayChn, ChannelCommandsByPeerVersion) {
    struct Case {
        uint16_t ver;
        uint16_t cmd;
        uint8_t sub;
        bool closes;
    };
    // Command 39 closes with subcommand 9 but not with 5. Command 3 closes the channel of a
    // version 199 peer but not that of a version 200 one.
    const Case cases[] = {{200, 39, 9, true}, {200, 3, 0, false}, {199, 3, 0, true}, {200, 39, 5, false}};
    for (const Case& c : cases) {
        rec = ChnRecorder();
        Make(false, c.ver);
        // Opened as the server answers, so that a close counts as one.
        chn->TestSetWaitfor(2);
        Feed(2, RoomBody({0, 0}));
        FeedData(DirPacket(c.cmd, c.sub, {1}));
        EXPECT_EQ(rec.closed, c.closes ? 1 : 0) << c.ver << " " << c.cmd;
    }
}

TEST_F(RelayChn, RequestCommandIsAnsweredWithItsReply) {
    Make(false);
    chn->TestSetRoom(1001, true);
    // The answer to 15 is 16, with the request's sequence and subcommand and a single zero byte,
    // so the peer can match it to its request.
    FeedData(DirPacket(15, 2, {4, 4}, 0x0777));
    std::vector<Bytes> keep;
    auto sent = SentDir(keep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wCmd, 16);
    EXPECT_EQ(sent[0].wSeq, 0x0777);
    EXPECT_EQ(sent[0].cSubCmd, 2);
    ASSERT_EQ(sent[0].dwLen, 1u);
    EXPECT_EQ(sent[0].pData[0], 0);
    // The request itself is data; a reply command never is.
    ASSERT_EQ(rec.data.size(), 1u);
    FeedData(DirPacket(16, 2, {4}));
    EXPECT_EQ(rec.data.size(), 1u);
}

TEST_F(RelayChn, FlowControlAndServerPushClose) {
    Make(true);
    chn->TestSetRoom(1001, true);
    chn->TestSetWaitfor(2);
    // Replaces the channel above; the pushes below go to this one, opened by the reply to command
    // 2.
    Make(false);
    chn->TestSetWaitfor(2);
    Feed(2, RoomBody({0, 0}));
    // The last two bytes are the code that decides. Of the three values fed here, 2 closes the
    // channel, and 0 and 4 leave it open.
    Feed(6, RoomBody({0, 0, 0, 0, 0x10, 0, 0x03, 0xE8, 0, 0}));  // code 0: logged only
    EXPECT_EQ(rec.closed, 0);
    Feed(6, RoomBody({0, 0, 0, 0, 0x10, 0, 0, 1, 0, 4}));  // code 4: ignored
    EXPECT_EQ(rec.closed, 0);
    Feed(6, RoomBody({0, 0, 0, 0, 0x10, 0, 0, 1, 0, 2}));
    EXPECT_EQ(rec.closed, 1);
}

TEST_F(RelayChn, WithoutDirectHeaderForService4000) {
    Make(false, 200, 4000);
    EXPECT_TRUE(chn->IsWithoutDirHead());
    chn->TestSetRoom(1001, true);
    // No direct head is expected, so the payload is handed on as it is and wCmd stays 0.
    FeedData({9, 8, 7});
    ASSERT_EQ(rec.data.size(), 1u);
    EXPECT_EQ(rec.data[0], (Bytes{9, 8, 7}));
    EXPECT_EQ(rec.infos[0].wCmd, 0);
    tagLongCnnSendParam p;
    Bytes big(2049, 1);
    EXPECT_FALSE(chn->Send(p, big.data(), uint32_t(big.size())));
    EXPECT_TRUE(chn->Send(p, big.data(), 2048));
}

// The channel builds each packet in place; what it sends must be, byte for
// byte, what the separate encoders make of the same parameters and data: the
// direct packet (EncodeDirPacket), its data body (EncodeRelayData) and the
// relay frame (EncodeRelayServerPacket), with the sequences the channel took.
TEST_F(RelayChn, PacketsBuiltInPlaceMatchTheEncoders) {
    struct Case {
        const char* name;
        uint32_t service;
        uint16_t cmd;
        uint16_t seq;  // 0: the channel takes the next one
        uint8_t sub, reliable;
        uint32_t len;
        bool ok;
    };
    // The limit covers the direct head as well. Commands 43 and 45 have a short head of 9 bytes,
    // leaving kRelayMaxData - 9 for data; the long head takes 11, and service 4000 has none. A
    // short head needs data behind it, a long one may go alone.
    const Case cases[] = {
        {"file block", 4002, 45, 0, 'T', 0, 1009, true},
        {"acknowledgement", 4002, 45, 0, 'U', 0, 17, true},
        {"reliable short head", 4002, 43, 0, 'R', 1, 600, true},
        {"short head at the limit", 4002, 45, 0, 'T', 0, kRelayMaxData - 9, true},
        {"short head past the limit", 4002, 45, 0, 'T', 0, kRelayMaxData - 8, false},
        {"short head without data", 4002, 43, 0, 'R', 1, 0, false},
        {"long head", 4002, 1, 0, 1, 1, 100, true},
        {"long head without data", 4002, 15, 0, 2, 0, 0, true},
        {"long head at the limit", 4002, 17, 0, 'T', 0, kRelayMaxData - 11, true},
        {"long head past the limit", 4002, 17, 0, 'T', 0, kRelayMaxData - 10, false},
        {"given sequence", 4002, 39, 0x1234, 3, 1, 5, true},
        {"no direct header", 4000, 0, 0, 0, 0, 1, true},
        {"no direct header at the limit", 4000, 0, 0, 0, 0, kRelayMaxData, true},
        {"no direct header past the limit", 4000, 0, 0, 0, 0, kRelayMaxData + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(false, 200, c.service);
        chn->TestSetRoom(0x01020304, true);
        wire.clear();
        Bytes data(c.len);
        for (uint32_t i = 0; i < c.len; ++i) data[i] = uint8_t(i * 7 + c.len);
        tagLongCnnSendParam p;
        p.wCmd = c.cmd;
        p.wSeq = c.seq;
        p.cSeqGiven = c.seq ? 1 : 0;
        p.cSubCmd = c.sub;
        p.cReliable = c.reliable;
        const uint8_t* at = c.len ? data.data() : nullptr;
        ASSERT_EQ(chn->Send(p, at, c.len), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(wire.empty());
            continue;
        }
        ASSERT_EQ(wire.size(), 1u);
        const Bytes& got = wire[0];
        ASSERT_GE(got.size(), kRelaySvrOverhead);
        // The sequences the channel took: the direct one written back, the relay one in the frame.
        const uint16_t relaySeq = uint16_t(got[7] << 8 | got[8]);
        Bytes dir = data;
        if (c.service != 4000) {
            // p now holds the sequence the channel took. Marking it as given makes the encoder use
            // that one and not take another.
            tagLongCnnSendParam q = p;
            q.cSeqGiven = 1;
            ASSERT_TRUE(EncodeDirPacket(q, at, c.len, dir));
            if (c.seq) {
                EXPECT_EQ(p.wSeq, c.seq);
            }
        }
        Bytes body, frame;
        ASSERT_TRUE(EncodeRelayData(0x01020304, Buf(kKey), dir.data(), uint32_t(dir.size()), body));
        ASSERT_TRUE(EncodeRelayServerPacket(RELAYSVR_CMD_DATA, relaySeq, 0, GetClientVerMajor(), GetClientVerMinor(),
                                            body.data(), uint32_t(body.size()), frame));
        EXPECT_EQ(got, frame);
    }
}

// Packets gathered for one write leave their check values to be written
// together; each packet then equals one whose check value was written at
// once, whatever its length.
TEST(RelayCodec, CheckValuesWrittenTogetherMatchOnesWrittenAtOnce) {
    tag_st_buf key;
    const uint8_t k[16] = {9, 8, 7, 6, 0x85, 4, 3, 2, 1, 0, 0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6};
    key.Assign(k, 16);
    Bytes gathered, alone;
    std::vector<tagRelayCheckLater> later;
    std::vector<size_t> at;
    for (uint32_t i = 0; i < 70; ++i) {
        // The remainder is taken before the 1 is added: lengths run 1, 30, 59 and so on up to
        // 2002, 70 different ones and none empty.
        Bytes data(1 + i * 29 % kRelayMaxData);
        for (size_t j = 0; j < data.size(); ++j) data[j] = uint8_t(i * 13 + j * 7);
        const uint8_t head[3] = {uint8_t(i), 2, 3};
        const uint32_t total = RelayDataPacketLen(3 + uint32_t(data.size()));
        at.push_back(gathered.size());
        gathered.resize(gathered.size() + total);
        alone.resize(alone.size() + total);
        tagRelayCheckLater item;
        // An offset and not a pointer, because gathered can move in memory as it grows.
        item.packetAt = at.back();
        // With the last argument the check value is left out and item.crc takes what is needed to
        // write it later; the twin call below has it written at once. item is stored only after
        // this call has filled it.
        ASSERT_TRUE(BuildRelayDataPacket(uint16_t(i), 10001, 1, 2, 0x0A0B0C0D, key, head, 3, data.data(),
                                         uint32_t(data.size()), gathered.data() + at.back(), &item.crc));
        ASSERT_TRUE(BuildRelayDataPacket(uint16_t(i), 10001, 1, 2, 0x0A0B0C0D, key, head, 3, data.data(),
                                         uint32_t(data.size()), alone.data() + at.back()));
        later.push_back(item);
    }
    RelayCheckValuesAt(gathered.data(), later.data(), later.size(), k);
    for (size_t i = 0; i < at.size(); ++i) {
        const size_t end = i + 1 < at.size() ? at[i + 1] : gathered.size();
        EXPECT_EQ(Bytes(gathered.begin() + ptrdiff_t(at[i]), gathered.begin() + ptrdiff_t(end)),
                  Bytes(alone.begin() + ptrdiff_t(at[i]), alone.begin() + ptrdiff_t(end)))
            << "packet " << i;
    }
}

// A packet refused for its length takes a direct sequence (as the encoder
// does) but no relay sequence: the next relay frame follows the last one sent.
TEST_F(RelayChn, RefusedPacketTakesNoRelaySequence) {
    Make(false);
    chn->TestSetRoom(1001, true);
    Bytes data(kRelayMaxData, 5);
    tagLongCnnSendParam a;
    a.wCmd = 45;
    ASSERT_TRUE(chn->Send(a, data.data(), 10));
    tagLongCnnSendParam b;
    b.wCmd = 45;
    // The data alone is at the limit, so with its 9-byte head the packet is too long.
    EXPECT_FALSE(chn->Send(b, data.data(), kRelayMaxData));
    EXPECT_EQ(b.wSeq, uint16_t(a.wSeq + 1));
    tagLongCnnSendParam c;
    c.wCmd = 45;
    ASSERT_TRUE(chn->Send(c, data.data(), 10));
    ASSERT_EQ(wire.size(), 2u);
    // Bytes 7 and 8 of a relay frame hold its sequence, high byte first: 0x12, 0x34 is 0x1234.
    const uint16_t first = uint16_t(wire[0][7] << 8 | wire[0][8]);
    const uint16_t second = uint16_t(wire[1][7] << 8 | wire[1][8]);
    EXPECT_EQ(second, uint16_t(first + 1));
}

// ---- through the loopback service ----

constexpr uint64_t kA = 10001;
constexpr uint64_t kB = 10002;

// Two ends, A and B, live in this process. Their CC messages are carried by CcWire when the test
// pumps it; their data goes over real TCP connections through the relay of the service process.
class RelayEnds : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::EnsureCoreThread();
        svc = std::make_unique<testsupport::LocalSvcProcess>();
        ASSERT_TRUE(svc->Start());
        port = svc->Port("tcprelay.tcp");
        ASSERT_NE(port, 0);
        tagTcpRelayConfig cfg;
        cfg.strHost1 = cfg.strHost2 = "127.0.0.1";
        cfg.wPort = port;
        SetTcpRelayConfig(cfg);
        RunOnCore([this] {
            wire = std::make_unique<CcWire>(kA, kB);
            wire->envA.realChannels = wire->envB.realChannels = true;
            wire->envB.signature = Bytes(12, 0x6B);
            wire->envB.key = Bytes(16, 0x4D);
            listener = std::make_unique<AcceptingListener>(wire->b, &sinkB);
            wire->b->RegisterBeRequestSink(Buf(FeatureKey()), listener.get());
        });
        ASSERT_TRUE(svc->Ok("tcprelay issue 10001 " + Hex(wire->envA.key) + " " + Hex(wire->envA.signature)));
        ASSERT_TRUE(svc->Ok("tcprelay issue 10002 " + Hex(wire->envB.key) + " " + Hex(wire->envB.signature)));
    }
    void TearDown() override {
        RunOnCore([this] {
            // The listener was built on wire->b and goes before it, on the core thread where both
            // were made. After a SetUp that stopped early both are null and the resets do nothing.
            listener.reset();
            wire.reset();
        });
        // The setting is global, so the default is put back for the tests that follow.
        SetTcpRelayConfig(tagTcpRelayConfig());
        if (svc) svc->Stop();
    }
    static std::string Hex(const Bytes& b) {
        static const char* d = "0123456789abcdef";
        std::string s;
        for (uint8_t v : b) {
            s += d[v >> 4];
            s += d[v & 15];
        }
        return s;
    }
    // A opens a session to B and asks for the handshake. peerVersion is what A believes B's
    // version to be. The session's fields and sink are set before the request, in one turn of the
    // core thread, so no event can come before the sink is there.
    uint32_t Request(uint16_t peerVersion) {
        uint32_t sid = 0;
        RunOnCore([&] {
            wire->envA.peerVersions[kB] = peerVersion;
            wire->a->NewSession(kB, sid);
            tagLongCnnSession* s = nullptr;
            wire->a->FindSession(kB, sid, &s);
            s->bufFeatureKey = Buf(FeatureKey());
            s->dwServiceNo = 4002;
            wire->a->SetSessionSink(kB, sid, &sinkA);
            wire->a->RequestHandShake(kB, sid, Buf({1}));
        });
        return sid;
    }
    // Pumps the CC queue on the core thread until cond holds.
    bool PumpUntil(const std::function<bool()>& cond) {
        return testsupport::WaitUntil([&] {
            // Pumping runs on the core thread, but cond runs on the calling thread, so it may read
            // only what is made for that, such as the sinks' counters.
            RunOnCore([this] { wire->Pump(); });
            return cond();
        });
    }

    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    uint16_t port = 0;
    std::unique_ptr<CcWire> wire;
    std::unique_ptr<AcceptingListener> listener;
    RecordingLongCnnSink sinkA, sinkB;
};

TEST_F(RelayEnds, DataBothWaysThenDropReachesBothSinksOnce) {
    const uint32_t sid = Request(3881);
    ASSERT_TRUE(PumpUntil([&] { return sinkA.Event(LONGCNN_EVENT_CONNECTED) >= 1 && sinkB.Event(LONGCNN_EVENT_CONNECTED) >= 1; }));
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_CONNECTED), 1);
    EXPECT_EQ(sinkB.Event(LONGCNN_EVENT_CONNECTED), 1);

    Bytes big(2000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    RunOnCore([&] {
        tagLongCnnSendParam p;
        p.wCmd = 45;
        EXPECT_TRUE(wire->a->SendData(kB, sid, p, big.data(), uint32_t(big.size())));
        tagLongCnnSendParam q;
        q.wCmd = 1;
        q.cSubCmd = 7;
        const uint8_t back[3] = {3, 2, 1};
        EXPECT_TRUE(wire->b->SendData(kA, sid, q, back, 3));
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.received.load() >= 1 && sinkA.received.load() >= 1; }));
    auto atB = sinkB.Packets();
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atB[0].data, big);
    EXPECT_EQ(atB[0].info.wCmd, 45);
    auto atA = sinkA.Packets();
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_EQ(atA[0].data, (Bytes{3, 2, 1}));
    EXPECT_EQ(atA[0].info.cSubCmd, 7);

    ASSERT_TRUE(svc->Ok("tcprelay drop"));
    ASSERT_TRUE(PumpUntil([&] { return sinkA.Event(LONGCNN_EVENT_FAILED) >= 1 && sinkB.Event(LONGCNN_EVENT_FAILED) >= 1; }));
    // Gives a second, unwanted event time to arrive before the exact counts are checked.
    testsupport::LetCorePass();
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_FAILED), 1);
    EXPECT_EQ(sinkB.Event(LONGCNN_EVENT_FAILED), 1);
    RunOnCore([&] { EXPECT_EQ(wire->a->SessionCount() + wire->b->SessionCount(), 0u); });
}

// Megabytes through the relay: packets gathered into large writes on both
// ends and by the server come out whole, once each and in order.
TEST_F(RelayEnds, ManyPacketsCrossInOrder) {
    const uint32_t sid = Request(3881);
    ASSERT_TRUE(PumpUntil([&] { return sinkA.Event(LONGCNN_EVENT_CONNECTED) >= 1 && sinkB.Event(LONGCNN_EVENT_CONNECTED) >= 1; }));
    constexpr uint32_t kCount = 1500;
    auto packet = [](uint32_t i) {
        Bytes b(2000);
        for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * 31 + k);
        // The fill pattern repeats every 256 packets, since i * 31 is cut to a byte. The index in
        // the first two bytes keeps them apart: packet 300 starts with 1, 44.
        b[0] = uint8_t(i >> 8);
        b[1] = uint8_t(i);
        return b;
    };
    uint32_t sent = 0;
    // A refused send (64 KiB pending) is tried again on a later turn.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        // sent lives outside the turn. A refused packet breaks out before the increment, so the
        // next turn starts with that same packet, and none is skipped or sent twice. Leaving the
        // core thread between turns lets the pending bytes drain.
        RunOnCore([&] {
            for (; sent < kCount; ++sent) {
                tagLongCnnSendParam p;
                p.wCmd = 45;
                const Bytes b = packet(sent);
                if (!wire->a->SendData(kB, sid, p, b.data(), uint32_t(b.size()))) break;
            }
        });
        return sent == kCount;
    }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sinkB.received.load() >= int(kCount); }));
    testsupport::LetCorePass();
    auto atB = sinkB.Packets();
    // The count catches repeats and the loop below catches a change of order, as the packets
    // differ.
    ASSERT_EQ(atB.size(), size_t(kCount));
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(atB[i].data, packet(i)) << "packet " << i;
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_FAILED) + sinkB.Event(LONGCNN_EVENT_FAILED), 0);
    // The sessions end before the wire goes.
    ASSERT_TRUE(svc->Ok("tcprelay drop"));
    ASSERT_TRUE(PumpUntil([&] { return sinkA.Event(LONGCNN_EVENT_FAILED) >= 1 && sinkB.Event(LONGCNN_EVENT_FAILED) >= 1; }));
    testsupport::LetCorePass();
}

TEST_F(RelayEnds, ConnectFailureReachesTheSinkOnce) {
    tagTcpRelayConfig cfg;
    cfg.strHost1 = cfg.strHost2 = "127.0.0.1";
    cfg.wPort = 1;  // nothing listens
    SetTcpRelayConfig(cfg);
    Request(3881);
    ASSERT_TRUE(PumpUntil([&] { return sinkA.Event(LONGCNN_EVENT_FAILED) >= 1; }));
    testsupport::LetCorePass();
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_FAILED), 1);
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_CONNECTED), 0);
}

TEST_F(RelayEnds, RoomOffTheConfiguredRelaysIsNotJoined) {
    RunOnCore([&] { wire->envA.ownVersion = 1200; });  // B takes A for an old client
    const uint32_t sid = Request(1264);  // A waits for B's room notice
    // B must have seen the request first; the notice then answers a session that is waiting for
    // it.
    ASSERT_TRUE(PumpUntil([&] { return listener->requests.load() >= 1; }));
    // A peer names a room on an address no relay setting gives.
    RunOnCore([&] {
        auto* n = tag_pt_serverrelay_notify::CreateInstance();
        n->bufKey = Buf(FeatureKey());
        n->dwRoomIP = 0x0200007F;  // 127.0.0.2
        // The port is the real one, so the address alone is what makes the room unacceptable.
        n->wRoomPort = port;
        n->dwRoomNo = 1001;
        n->bufRoomKey = Buf(Bytes(16, 1));
        n->cRoomGiven = 1;
        CCCServerRelayNotifyCodec codec;
        CByteBuffer body;
        codec.Encode(n, body);
        n->UnlockRelease();
        wire->Deliver({kA, kB, 75, uint16_t(sid), 3881, Bytes(body.GetData(), body.GetData() + body.GetLength())});
    });
    ASSERT_TRUE(PumpUntil([&] { return sinkA.Event(LONGCNN_EVENT_FAILED) >= 1; }));
    // A takes the notice as an acceptance, then fails without connecting; the service's count
    // shows that no room was opened there either.
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_ACCEPTED), 1);
    EXPECT_EQ(sinkA.Event(LONGCNN_EVENT_CONNECTED), 0);
    EXPECT_NE(svc->Command("tcprelay stats").find("opened=0"), std::string::npos);
}

}  // namespace
