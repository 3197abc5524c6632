// The direct UDP channel on loopback: punching in both orders, the commands
// and their answers once connected, what is dropped (other sessions,
// impossible tests, strangers after the connection, repeats) and the
// time-out of a peer that never answers. Passes run on the test thread,
// time on the manual clock.
#include "engine/peer/directchn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/engine/peer/peer_chn_util.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/testsupport.h"

using namespace peertest;

namespace {

uint8_t CmdOf(const std::vector<uint8_t>& b) { return b.size() > 8 ? b[8] : 0; }

class DirectChn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CMiniLongCnnMsgQueue::DisableThreadForTest();
        UseLoopbackAddress();
    }
    void SetUp() override {
        SetupConfig(cfgA, true);
        SetupConfig(cfgB, false);
        a = std::make_unique<CZRMiniLongCnnUDPDirectChn>();
        b = std::make_unique<CZRMiniLongCnnUDPDirectChn>();
        a->SetSink(&sinkA);
        b->SetSink(&sinkB);
    }
    void TearDown() override {
        a.reset();
        b.reset();
        Settle();
    }
    // Binds both sides; their local addresses come back.
    void Prepare() {
        tagMiniChnTarget t;
        t.dwChannelID = 1;
        ASSERT_TRUE(a->PreConnect(t, &cfgA, &ipA, &portA));
        t.dwChannelID = 2;
        ASSERT_TRUE(b->PreConnect(t, &cfgB, &ipB, &portB));
        EXPECT_EQ(ipA, kLoopback);
        EXPECT_NE(portA, 0);
    }
    bool ConnectTo(CZRMiniLongCnnUDPDirectChn& chn, CZRMiniLongCnnConfig& cfg, uint16_t port) {
        tagMiniChnTarget t;
        t.dwPeerIP = kLoopback;
        t.wPeerPort = port;
        return chn.Connect(t, &cfg);
    }
    void ConnectBoth() {
        Prepare();
        ASSERT_TRUE(ConnectTo(*a, cfgA, portB));
        ASSERT_TRUE(ConnectTo(*b, cfgB, portA));
        ASSERT_TRUE(PassUntil([&] { return !sinkA.finish.empty() && !sinkB.finish.empty(); }));
        ASSERT_EQ(sinkA.finish, std::vector<uint32_t>({0}));
        ASSERT_EQ(sinkB.finish, std::vector<uint32_t>({0}));
    }

    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    CZRMiniLongCnnConfig cfgA, cfgB;
    ChnSink sinkA, sinkB;
    std::unique_ptr<CZRMiniLongCnnUDPDirectChn> a, b;
    uint32_t ipA = 0, ipB = 0;
    uint16_t portA = 0, portB = 0;
};

TEST_F(DirectChn, PunchingConnectsBothSidesToEachOther) {
    ConnectBoth();
    EXPECT_EQ(a->GetState(), CZRMiniLongCnnDirectChn::kStateConnected);
    EXPECT_EQ(a->GetPeerAddr().wPort, portB);
    EXPECT_EQ(b->GetPeerAddr().wPort, portA);
    EXPECT_TRUE(log.Contains("MiniLongCnn:DirectConnectorUDP", "Received RETEST Cmd"));
    EXPECT_TRUE(log.Contains("MiniLongCnn:DirectConnectorUDP", "Received TEST Cmd"));
    EXPECT_TRUE(log.Contains("MiniLongCnn::UDPDirectChn", "OnConnectFinish Success"));
}

TEST_F(DirectChn, APretestBeforeTheOwnTargetWaitsForIt) {
    Prepare();
    // The answering side fires first; the calling side does not know its target yet.
    ASSERT_TRUE(ConnectTo(*b, cfgB, portA));
    ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn:DirectConnectorUDP", "Cahce Recv Pack[cmd=1]"); }));
    ASSERT_TRUE(ConnectTo(*a, cfgA, portB));
    ASSERT_TRUE(PassUntil([&] { return !sinkA.finish.empty() && !sinkB.finish.empty(); }));
    EXPECT_TRUE(log.Contains("MiniLongCnn:DirectConnectorUDP", "Process Cached Pack"));
    EXPECT_EQ(sinkA.finish, std::vector<uint32_t>({0}));
    EXPECT_EQ(sinkB.finish, std::vector<uint32_t>({0}));
}

TEST_F(DirectChn, CommandsAreAnsweredAndDataFlowsBothWays) {
    ConnectBoth();
    const std::string msg = "reliable message";
    ASSERT_TRUE(a->SendChannelCmd(MINI_CMD_MSGDATA, 0, reinterpret_cast<const uint8_t*>(msg.data()),
                                  uint32_t(msg.size()), true));
    ASSERT_TRUE(a->SendChannelCmd(MINI_CMD_LOCK, 0, nullptr, 0, true));
    tagMiniChnSendParam data;
    data.cChannelCmd = MINI_CMD_DATA;
    ASSERT_TRUE(b->Send(&data, reinterpret_cast<const uint8_t*>("media"), 5));
    ASSERT_TRUE(PassUntil(
        [&] { return sinkA.Count(MINI_CMD_MSGECHO) && sinkA.Count(MINI_CMD_RELOCK) && sinkA.Count(MINI_CMD_DATA); }));
    EXPECT_EQ(sinkB.Count(MINI_CMD_MSGDATA), 1u);
    EXPECT_EQ(sinkB.Count(MINI_CMD_LOCK), 1u);
    for (const auto& p : sinkA.recv) {
        if (p.cmd == MINI_CMD_MSGECHO) {
            EXPECT_EQ(p.data, msg);
        }
        if (p.cmd == MINI_CMD_DATA) {
            EXPECT_EQ(p.data, "media");
        }
    }
    // Both answers acknowledged: nothing is sent again.
    const size_t before = sinkB.recv.size();
    PassSeconds(*clock, 16);
    EXPECT_EQ(sinkB.recv.size(), before);
}

TEST_F(DirectChn, ARepeatIsAnsweredAgainButDeliveredOnce) {
    ConnectBoth();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(b->SendChannelCmd(MINI_CMD_MSGDATA, 0x4242, reinterpret_cast<const uint8_t*>("m"), 1, false));
    ASSERT_TRUE(
        PassUntil([&] { return log.Contains("MiniLongCnn::UDPDirectChn", "Chn Recv Reply Cmd[14] wSeqNO(16962)"); }));
    Settle();
    EXPECT_EQ(sinkA.Count(MINI_CMD_MSGDATA), 1u);
    EXPECT_EQ(sinkB.Count(MINI_CMD_MSGECHO), 1u);
    size_t replies = 0;
    for (const auto& l : log.Lines()) replies += l.text.find("Chn Recv Reply Cmd[14]") != std::string::npos;
    EXPECT_EQ(replies, 2u);
}

TEST_F(DirectChn, ConnectedChannelHearsOnlyThePeersAddress) {
    ConnectBoth();
    RawUdp stranger;
    // The right session id from another address: neither answered nor delivered.
    stranger.SendTo(DirectPackBytes(kSID, MINI_CMD_HELLO, 7, 1), portB);
    stranger.SendTo(DirectPackBytes(kSID, MINI_CMD_DATA, 0, 1, "evil"), portB);
    ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn::UDPDirectChn", "from Unknown Target"); }));
    Settle();
    EXPECT_TRUE(stranger.Drain().empty());
    EXPECT_TRUE(sinkB.recv.empty());
    // The peer itself still gets through.
    tagMiniChnSendParam data;
    data.cChannelCmd = MINI_CMD_DATA;
    ASSERT_TRUE(a->Send(&data, reinterpret_cast<const uint8_t*>("good"), 4));
    ASSERT_TRUE(PassUntil([&] { return sinkB.Count(MINI_CMD_DATA) == 1; }));
    EXPECT_EQ(sinkB.recv.back().data, "good");
}

TEST_F(DirectChn, PunchingDropsOtherSessionsAndImpossibleTests) {
    Prepare();
    RawUdp peer;
    ASSERT_TRUE(ConnectTo(*a, cfgA, peer.port));
    ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn:DirectBase", "TEST Success"); }));
    Settle();
    auto first = peer.Drain();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(CmdOf(first[0]), MINI_CMD_TEST);
    // A PRETEST claiming the calling side, and a pack of another session.
    peer.SendTo(DirectPackBytes(kSID, MINI_CMD_PRETEST, 11, 1), portA);
    peer.SendTo(DirectPackBytes(kSID + 1, MINI_CMD_PRETEST, 12, 2), portA);
    ASSERT_TRUE(PassUntil([&] {
        return log.Contains("MiniLongCnn:DirectConnectorUDP", "Impossible PRETEST") &&
               log.Contains("MiniLongCnn:DirectConnectorUDP", "Receive Bad Direct Pack[cmd=1]");
    }));
    Settle();
    EXPECT_TRUE(peer.Drain().empty());
    // A proper PRETEST is answered with a TEST of its sequence and side.
    peer.SendTo(DirectPackBytes(kSID, MINI_CMD_PRETEST, 13, 2), portA);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(PassUntil([&] {
        for (auto& d : peer.Drain()) got.push_back(d);
        return !got.empty();
    }));
    EXPECT_EQ(ToHex(got[0]), ToHex(DirectPackBytes(kSID, MINI_CMD_TEST, 13, 2)));
    EXPECT_TRUE(sinkA.finish.empty());
}

TEST_F(DirectChn, APeerThatNeverAnswersFailsAfterTheLastTry) {
    Prepare();
    RawUdp silent;
    ASSERT_TRUE(ConnectTo(*a, cfgA, silent.port));
    size_t sent = 0;
    for (int s = 1; s <= 40 && sinkA.finish.empty(); ++s) {
        clock->Advance(1000);
        Settle(3);
        sent += silent.Drain().size();
        if (s == 32) {
            EXPECT_TRUE(sinkA.finish.empty());
        }
    }
    EXPECT_EQ(sinkA.finish, std::vector<uint32_t>({2}));
    EXPECT_EQ(sent, 11u);  // the first send, then ten tries
    EXPECT_EQ(a->GetState(), CZRMiniLongCnnDirectChn::kStateClosed);
}

}  // namespace
