// The direct UDP channel on loopback: punching in both orders, the commands
// and their answers once connected, what is dropped (other sessions,
// impossible tests, guessed session ids while punching, strangers after the
// connection, repeats), a peer behind a translator that changes its port (a
// peer-reflexive source) and the time-out of a peer that never answers.
// Passes run on the test thread, time on the manual clock.
#include "engine/peer/directchn.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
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
        a = std::make_unique<CWeakFinal<CZRMiniLongCnnUDPDirectChn>>();
        b = std::make_unique<CWeakFinal<CZRMiniLongCnnUDPDirectChn>>();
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

size_t LinesWith(testsupport::LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& l : log.Lines()) n += l.text.find(text) != std::string::npos;
    return n;
}

std::string Reflexive(uint16_t port) { return "peer-reflexive source 127.0.0.1:" + std::to_string(port); }

// A third party sends a punching command from an address the handshake did
// not name. With a guessed session id it is neither answered nor taken, even
// after the grace. With the session's id it is a peer-reflexive source: it
// gets the usual answer, but the named peer answering within the grace is the
// one connected.
struct ForgedCase {
    const char* name;
    bool calling;  // which side the forger speaks to
    uint8_t forgedCmd;
    uint16_t forgedCId;
    bool sessionsId;        // the forger has the session id (else a guessed one)
    uint8_t forgedAnswer;   // what the forger hears back (0: nothing)
    uint8_t realCmd;        // what the real peer then answers with
    bool fromOuterAddress;  // the real peer speaks from its address as the server saw it
};

void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.name; }

class DirectChnForged : public DirectChn, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(DirectChnForged, TheNamedPeerCompletesThePunching) {
    const ForgedCase& c = GetParam();
    const uint32_t kOuter = htonl(0x7F000002);  // 127.0.0.2
    const uint32_t kGuessedSID = kSID ^ 0x00A50001;
    Prepare();
    RawUdp peer;
    std::unique_ptr<RawUdp> outer;
    CZRMiniLongCnnUDPDirectChn& chn = c.calling ? *a : *b;
    CZRMiniLongCnnConfig& cfg = c.calling ? cfgA : cfgB;
    ChnSink& sink = c.calling ? sinkA : sinkB;
    const uint16_t chnPort = c.calling ? portA : portB;
    if (c.fromOuterAddress) {
        outer = std::make_unique<RawUdp>(kOuter, peer.port);
        ASSERT_EQ(outer->port, peer.port);
        cfg.SetPeerIP(kOuter);
    }
    ASSERT_TRUE(ConnectTo(chn, cfg, peer.port));
    std::vector<std::vector<uint8_t>> first;
    ASSERT_TRUE(PassUntil([&] {
        for (auto& d : peer.Drain()) first.push_back(d);
        return !first.empty();
    }));
    ASSERT_EQ(CmdOf(first[0]), c.calling ? MINI_CMD_TEST : MINI_CMD_PRETEST);
    const uint16_t seq = uint16_t(first[0][9] << 8 | first[0][10]);
    RawUdp forger;
    forger.SendTo(DirectPackBytes(c.sessionsId ? kSID : kGuessedSID, c.forgedCmd, seq, c.forgedCId), chnPort);
    if (c.sessionsId) {
        ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn:DirectConnectorUDP", Reflexive(forger.port)); }));
    } else {
        ASSERT_TRUE(
            PassUntil([&] { return log.Contains("MiniLongCnn:DirectConnectorUDP", "Receive Bad Direct Pack"); }));
    }
    Settle();
    const auto answers = forger.Drain();
    if (c.forgedAnswer) {
        ASSERT_FALSE(answers.empty());
        for (const auto& d : answers)
            EXPECT_EQ(ToHex(d), ToHex(DirectPackBytes(kSID, c.forgedAnswer, seq, c.forgedCId)));
    } else {
        EXPECT_TRUE(answers.empty());
    }
    // A guessed id is never taken; the session's id waits for the named peer.
    if (c.sessionsId) {
        clock->Advance(CZRDirectConnectorUDP::kReflexiveGraceMs - 1);
        Settle();
    } else {
        PassSeconds(*clock, 1);
    }
    EXPECT_TRUE(sink.finish.empty());
    EXPECT_EQ(chn.GetState(), CZRMiniLongCnnDirectChn::kStateConnecting);
    // The named peer answers.
    const std::vector<uint8_t> real = DirectPackBytes(kSID, c.realCmd, seq, c.calling ? 1 : 2);
    if (outer)
        outer->SendTo(real, chnPort);
    else
        peer.SendTo(real, chnPort);
    ASSERT_TRUE(PassUntil([&] { return !sink.finish.empty(); }));
    PassSeconds(*clock, 1);
    EXPECT_EQ(sink.finish, std::vector<uint32_t>({0}));
    EXPECT_EQ(chn.GetPeerAddr().dwIP, c.fromOuterAddress ? kOuter : kLoopback);
    EXPECT_EQ(chn.GetPeerAddr().wPort, peer.port);
    EXPECT_TRUE(forger.Drain().empty());
}

INSTANTIATE_TEST_SUITE_P(
    DirectChn, DirectChnForged,
    ::testing::Values(
        ForgedCase{"GuessedRetestToTheCallingSide", true, MINI_CMD_RETEST, 1, false, 0, MINI_CMD_RETEST, false},
        ForgedCase{"GuessedPretestToTheCallingSide", true, MINI_CMD_PRETEST, 2, false, 0, MINI_CMD_RETEST, false},
        ForgedCase{"GuessedTestToTheAnsweringSide", false, MINI_CMD_TEST, 2, false, 0, MINI_CMD_TEST, false},
        ForgedCase{"RetestToTheCallingSide", true, MINI_CMD_RETEST, 1, true, 0, MINI_CMD_RETEST, false},
        ForgedCase{"PretestToTheCallingSide", true, MINI_CMD_PRETEST, 2, true, MINI_CMD_TEST, MINI_CMD_RETEST, false},
        ForgedCase{"TestToTheAnsweringSide", false, MINI_CMD_TEST, 2, true, MINI_CMD_RETEST, MINI_CMD_TEST, false},
        ForgedCase{"CallersTestToTheAnsweringSide", false, MINI_CMD_TEST, 1, true, MINI_CMD_RETEST, MINI_CMD_TEST,
                   false},
        ForgedCase{"PeerBehindANatThatKeepsPorts", true, MINI_CMD_RETEST, 1, true, 0, MINI_CMD_RETEST, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The peer sits behind a translator that gives its socket another port:
// it speaks from an address the handshake could not name, and nothing comes
// from the named one. The calling side answers its PRETEST there and, no
// named address answering within the grace, connects to it on its RETEST.
TEST_F(DirectChn, ACallingSideConnectsToAPeerReflexiveSourceAfterTheGrace) {
    Prepare();
    RawUdp named, outside;
    ASSERT_TRUE(ConnectTo(*a, cfgA, named.port));
    std::vector<std::vector<uint8_t>> first;
    ASSERT_TRUE(PassUntil([&] {
        for (auto& d : named.Drain()) first.push_back(d);
        return !first.empty();
    }));
    ASSERT_EQ(CmdOf(first[0]), MINI_CMD_TEST);
    const uint16_t seq = uint16_t(first[0][9] << 8 | first[0][10]);
    outside.SendTo(DirectPackBytes(kSID, MINI_CMD_PRETEST, 21, 2), portA);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(PassUntil([&] {
        for (auto& d : outside.Drain()) got.push_back(d);
        return !got.empty();
    }));
    EXPECT_EQ(ToHex(got[0]), ToHex(DirectPackBytes(kSID, MINI_CMD_TEST, 21, 2)));
    outside.SendTo(DirectPackBytes(kSID, MINI_CMD_RETEST, seq, 1), portA);
    ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn:DirectConnectorUDP", "Received RETEST Cmd"); }));
    clock->Advance(CZRDirectConnectorUDP::kReflexiveGraceMs - 1);
    Settle();
    EXPECT_TRUE(sinkA.finish.empty());
    clock->Advance(1);
    ASSERT_TRUE(PassUntil([&] { return !sinkA.finish.empty(); }));
    EXPECT_EQ(sinkA.finish, std::vector<uint32_t>({0}));
    EXPECT_EQ(a->GetPeerAddr().wPort, outside.port);
    EXPECT_EQ(LinesWith(log, "peer-reflexive source"), 1u);
    EXPECT_EQ(LinesWith(log, Reflexive(outside.port)), 1u);
    // The channel speaks to where the peer is.
    tagMiniChnSendParam data;
    data.cChannelCmd = MINI_CMD_DATA;
    ASSERT_TRUE(a->Send(&data, reinterpret_cast<const uint8_t*>("media"), 5));
    ASSERT_TRUE(PassUntil([&] {
        for (auto& d : outside.Drain()) got.push_back(d);
        return CmdOf(got.back()) == MINI_CMD_DATA;
    }));
}

// The caller sits behind such a translator. The answering side answers its
// TEST with a RETEST to the source; the caller, connected on it, locks the
// channel from there, and the lock connects the answering side at once and
// reaches the channel's sink.
TEST_F(DirectChn, AnAnsweringSideConnectsOnTheLockOfAPeerReflexiveSource) {
    Prepare();
    RawUdp named, outside;
    ASSERT_TRUE(ConnectTo(*b, cfgB, named.port));
    size_t pretests = 0;
    ASSERT_TRUE(PassUntil([&] {
        pretests += named.Drain().size();
        return pretests > 0;
    }));
    outside.SendTo(DirectPackBytes(kSID, MINI_CMD_TEST, 31, 1), portB);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(PassUntil([&] {
        for (auto& d : outside.Drain()) got.push_back(d);
        return !got.empty();
    }));
    EXPECT_EQ(ToHex(got[0]), ToHex(DirectPackBytes(kSID, MINI_CMD_RETEST, 31, 1)));
    Settle();
    EXPECT_TRUE(sinkB.finish.empty());
    got.clear();
    outside.SendTo(DirectPackBytes(kSID, MINI_CMD_LOCK, 5, 1), portB);
    ASSERT_TRUE(PassUntil([&] { return !sinkB.finish.empty() && sinkB.Count(MINI_CMD_LOCK) > 0; }));
    EXPECT_EQ(sinkB.finish, std::vector<uint32_t>({0}));
    EXPECT_EQ(sinkB.Count(MINI_CMD_LOCK), 1u);
    EXPECT_EQ(b->GetPeerAddr().wPort, outside.port);
    ASSERT_TRUE(PassUntil([&] {
        for (auto& d : outside.Drain()) got.push_back(d);
        return !got.empty() && CmdOf(got.back()) == MINI_CMD_RELOCK;
    }));
    PassSeconds(*clock, 1);
    EXPECT_EQ(sinkB.finish, std::vector<uint32_t>({0}));
    EXPECT_EQ(LinesWith(log, "peer-reflexive source"), 1u);
}

}  // namespace
