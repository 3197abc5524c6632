// The smart channel with stand-in channels: when each channel starts, which
// one is locked on each side, what the others become, the hellos and the
// watchdog, and the close reasons. Timers on the manual clock; passes on the
// test thread.
#include "engine/peer/smartchn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/peer/peer_chn_util.h"
#include "tests/support/testsupport.h"

using namespace peertest;

namespace {

// What a stand-in channel went through; outlives the channel.
struct ChannelLog {
    uint32_t type = 0;
    uint32_t id = 0;
    // Stays -1 until Connect runs, so a channel that only went through PreConnect has an id but no
    // start time.
    int64_t startedAt = -1;
    tagMiniChnTarget target;
    std::vector<std::pair<uint8_t, bool>> cmds;  // command, reliable
    int closes = 0;
    bool deleted = false;
    IZRMiniLongCnnChnSink* sink = nullptr;
};

// Does no networking. It writes what it is told into the shared log, and the test plays the
// network by calling the recorded sink. The log is held by shared_ptr, so it can still be read
// after the smart channel has deleted the channel.
class FakeChannel : public IZRMiniLongCnnChn {
public:
    FakeChannel(std::shared_ptr<ChannelLog> log, bool connectOk) : m_log(std::move(log)), m_connectOk(connectOk) {}
    ~FakeChannel() override { m_log->deleted = true; }
    bool SetSink(IZRMiniLongCnnChnSink* s) override {
        m_log->sink = s;
        return true;
    }
    void ClearSink() override { m_log->sink = nullptr; }
    // The return value says only whether the attempt could start. Success or failure of the
    // connection comes later, when a test calls Finish.
    bool Connect(const tagMiniChnTarget& t, CZRMiniLongCnnConfig*) override {
        m_log->target = t;
        m_log->id = t.dwChannelID;
        m_log->startedAt = os::GetTime();
        return m_connectOk;
    }
    bool Send(const tagMiniChnSendParam* p, const uint8_t*, uint32_t) override {
        m_log->cmds.push_back({p->cChannelCmd, p->cReliable != 0});
        return true;
    }
    bool SendChannelCmd(uint8_t cmd, uint16_t, const uint8_t*, uint32_t, bool reliable) override {
        m_log->cmds.push_back({cmd, reliable});
        return true;
    }
    // Counts the call and leaves the sink alone, so closing from above does not come back as an
    // OnClose event.
    bool Close() override {
        ++m_log->closes;
        return true;
    }
    bool OnRecvPacket(uint32_t, const uint8_t*, uint32_t, uint16_t) override { return false; }
    bool PreConnect(const tagMiniChnTarget& t, CZRMiniLongCnnConfig*, uint32_t* ip, uint16_t* port) override {
        m_log->id = t.dwChannelID;
        *ip = kLoopback;
        *port = 4000;
        return true;
    }

private:
    std::shared_ptr<ChannelLog> m_log;
    bool m_connectOk;
};

// Replaces only the factory, so the timers, locking and hellos under test are those of the base
// class.
class TestSmartChn : public CZRMiniSmartChn {
public:
    std::vector<std::shared_ptr<ChannelLog>> made;
    std::vector<bool> connectOk;  // by creation order; true beyond

protected:
    IZRMiniLongCnnChn* CreateChannel(uint32_t type) override {
        auto log = std::make_shared<ChannelLog>();
        log->type = type;
        // made.size() is read before the push and so is the index of the channel being created.
        // With connectOk = {false}, the first channel refuses to start and the second starts.
        bool ok = made.size() < connectOk.size() ? connectOk[made.size()] : true;
        made.push_back(log);
        return new FakeChannel(log, ok);
    }
};

struct SessionSink : IZRMiniSmartChnSink {
    std::vector<tagMiniChnInfo> connected;
    std::vector<uint32_t> closes;
    std::vector<std::pair<uint8_t, std::string>> recv;
    void OnRecv(uint8_t cmd, const uint8_t* d, uint32_t n) override {
        recv.push_back({cmd, std::string(reinterpret_cast<const char*>(d), d ? n : 0)});
    }
    void OnConnected(IZRMiniSmartChn*, const tagMiniChnInfo& info) override { connected.push_back(info); }
    void OnClose(IZRMiniSmartChn*, uint32_t reason) override { closes.push_back(reason); }
};

class SmartChn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    void SetUp() override { chn->SetSink(&session); }
    // The smart channel goes first, while session and cfg still exist, and the passes give its
    // deferred work a chance to finish before the next test.
    void TearDown() override {
        chn.reset();
        Settle(2);
    }
    // The configuration of one side: relays by kind, the direct block when given.
    void Configure(bool calling, std::vector<uint8_t> kinds, bool direct, uint16_t delay = 0, uint8_t step = 0) {
        SetupConfig(cfg, calling);
        std::vector<uint32_t> ips(kinds.size(), kLoopback);
        std::vector<uint16_t> ports;
        // Relay i gets port 9000 + i, so the port in a target tells which table row it came from:
        // three kinds give 9000, 9001 and 9002.
        for (size_t i = 0; i < kinds.size(); ++i) ports.push_back(uint16_t(9000 + i));
        cfg.SetRelayTable(uint8_t(kinds.size()), ips.data(), ports.data(), kinds.data());
        tag_st_buf none;
        cfg.SetRelayFields(0, none, step);
        tagMiniDirectBlock d;
        d.dwRequesterIP = kLoopback;
        // The two ends have different ports, so target.wPeerPort shows which end a side dialled.
        d.wRequesterPort = 4001;
        d.dwAccepterIP = kLoopback;
        d.wAccepterPort = 4002;
        // The delay of the relays travels in the direct block, so the block is set even when
        // cDirect is 0.
        d.wNextDelayTime = delay;
        d.cDirect = direct ? 1 : 0;
        cfg.SetDirectBlock(d);
        ASSERT_TRUE(chn->SetConfig(&cfg));
        // Preparing creates the direct channel before Connect, which is why it is made[0] in the
        // tests that use it.
        if (direct) {
            uint32_t ip = 0;
            uint16_t port = 0;
            ASSERT_TRUE(chn->PrepareDirect(&ip, &port));
        }
    }
    void Seconds(int n) { PassSeconds(*clock, n, 1); }
    IZRMiniLongCnnChnSink* SinkOf(size_t i) { return chn->made.at(i)->sink; }
    void Finish(size_t i, uint32_t err) {
        ASSERT_NE(SinkOf(i), nullptr);
        SinkOf(i)->OnConnectFinish(err, chn->made[i]->id);
    }
    IZRMiniLongCnnChn* Channel(size_t i) {
        // The entry is looked up on each call, as it is gone once the smart channel has dropped
        // the channel; the result is then null.
        const tagMiniChnEntry* e = chn->FindEntry(chn->made.at(i)->id);
        return e ? e->pChannel : nullptr;
    }
    void Packet(size_t i, uint8_t cmd, const std::string& data = "") {
        ASSERT_NE(SinkOf(i), nullptr);
        SinkOf(i)->OnRecv(cmd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), chn->made[i]->id,
                          Channel(i));
    }
    size_t Cmds(size_t i, uint8_t cmd) {
        size_t n = 0;
        for (auto& c : chn->made.at(i)->cmds) n += c.first == cmd;
        return n;
    }

    // Members are built in order and destroyed in reverse, so the manual clock is in place before
    // chn exists and is still there when the rest goes.
    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    CZRMiniLongCnnConfig cfg;
    SessionSink session;
    std::unique_ptr<CWeakFinal<TestSmartChn>> chn = std::make_unique<CWeakFinal<TestSmartChn>>();
};

TEST_F(SmartChn, RelaysStartAtTheDelayPlusTheirStep) {
    // Delay 2 and step 3 start relay i at 2 + 3 * i seconds: 2, 5 and 8.
    Configure(true, {RELAY_KIND_UDP, RELAY_KIND_TCP, RELAY_KIND_UDP}, false, 2, 3);
    const int64_t t0 = os::GetTime();
    ASSERT_TRUE(chn->Connect());
    EXPECT_TRUE(chn->made.empty());
    Seconds(10);
    ASSERT_EQ(chn->made.size(), 3u);
    const uint32_t types[] = {MINI_CHN_RELAY_UDP, MINI_CHN_RELAY_TCP, MINI_CHN_RELAY_UDP};
    const int64_t at[] = {2, 5, 8};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(chn->made[i]->type, types[i]);
        EXPECT_EQ(chn->made[i]->startedAt - t0, at[i]) << i;
        EXPECT_EQ(chn->made[i]->target.wRelayPort, 9000 + i);
    }
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniSmartChn", "Init Relay Channel ChannelID=(2), DelayTime=5000ms!"));
}

TEST_F(SmartChn, CallingSideLocksTheFirstAndDropsTheRest) {
    Configure(true, {RELAY_KIND_UDP, RELAY_KIND_TCP}, true, 0, 5);
    ASSERT_TRUE(chn->Connect());
    // The prepared direct channel and the first relay start at once, the second relay after 5 s.
    ASSERT_EQ(chn->made.size(), 2u);
    EXPECT_EQ(chn->made[0]->type, MINI_CHN_DIRECT_UDP);
    EXPECT_EQ(chn->made[0]->target.wPeerPort, 4002);  // the accepter's address
    // One success does all of this within the call: the lock command goes out, the session hears
    // of the connection and the other channel is closed.
    Finish(0, 0);
    EXPECT_EQ(chn->made[0]->cmds, (std::vector<std::pair<uint8_t, bool>>{{MINI_CMD_LOCK, true}}));
    ASSERT_EQ(session.connected.size(), 1u);
    EXPECT_EQ(session.connected[0].dwType, MINI_CHN_DIRECT_UDP);
    EXPECT_EQ(chn->LockedID(), chn->made[0]->id);
    EXPECT_EQ(chn->made[1]->closes, 1);
    Settle(2);
    // The close is checked at once, the deletion only after the passes, as it may be deferred.
    EXPECT_TRUE(chn->made[1]->deleted);
    Seconds(10);
    EXPECT_EQ(chn->made.size(), 2u);  // the second relay never starts
    EXPECT_EQ(chn->PendingCount(), 0u);
    // Data to and from the locked channel only.
    Packet(0, MINI_CMD_DATA, "frame");
    ASSERT_EQ(session.recv.size(), 1u);
    EXPECT_EQ(session.recv[0].second, "frame");
    tagMiniChnSendParam p;
    p.cChannelCmd = MINI_CMD_DATA;
    EXPECT_TRUE(chn->Send(&p, reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(Cmds(0, MINI_CMD_DATA), 1u);
}

TEST_F(SmartChn, AnsweringSideLocksWhereTheFirstPacketCame) {
    Configure(false, {RELAY_KIND_UDP}, true);
    ASSERT_TRUE(chn->Connect());
    ASSERT_EQ(chn->made.size(), 2u);
    EXPECT_EQ(chn->made[0]->target.wPeerPort, 4001);  // the requester's address
    Finish(0, 0);
    Finish(1, 0);
    // Both channels are connected, yet nothing is reported: this side leaves the choice to the
    // caller's first packet.
    EXPECT_TRUE(session.connected.empty());
    EXPECT_TRUE(chn->made[0]->cmds.empty());  // the answering side sends no lock
    // The relay gets the lock although the direct channel finished first.
    Packet(1, MINI_CMD_LOCK);
    ASSERT_EQ(session.connected.size(), 1u);
    EXPECT_EQ(session.connected[0].dwType, MINI_CHN_RELAY_UDP);
    EXPECT_EQ(chn->made[0]->closes, 1);
    EXPECT_TRUE(session.recv.empty());  // the lock itself is not data
    Packet(1, MINI_CMD_MSGDATA, "m");
    EXPECT_EQ(session.recv.size(), 1u);
}

TEST_F(SmartChn, ACallWithNothingToTryFailsAtOnce) {
    Configure(true, {}, false);
    // Connect still returns true; the failure comes through OnClose before it returns.
    ASSERT_TRUE(chn->Connect());
    EXPECT_EQ(session.closes, std::vector<uint32_t>({MINI_CLOSE_ALL_FAILED}));
}

TEST_F(SmartChn, AChannelThatCannotStartCountsAsFailed) {
    Configure(true, {RELAY_KIND_UDP, RELAY_KIND_TCP}, false, 0, 2);
    chn->connectOk = {false, false};
    ASSERT_TRUE(chn->Connect());
    EXPECT_TRUE(session.closes.empty());  // the second relay is still to come
    // At 2 s the second relay is created and refused too, which leaves nothing connecting and
    // nothing pending.
    Seconds(2);
    EXPECT_EQ(session.closes, std::vector<uint32_t>({MINI_CLOSE_ALL_FAILED}));
    EXPECT_EQ(chn->ChannelCount(), 0u);
}

TEST_F(SmartChn, EveryChannelFailingIsReasonOneOnce) {
    Configure(true, {RELAY_KIND_UDP}, true);
    ASSERT_TRUE(chn->Connect());
    Finish(0, 2);
    EXPECT_TRUE(session.closes.empty());
    Finish(1, 3);
    EXPECT_EQ(session.closes, std::vector<uint32_t>({MINI_CLOSE_ALL_FAILED}));
}

TEST_F(SmartChn, HellosKeepTheWatchdogFedAndSilenceIsReasonTwoOnce) {
    Configure(true, {}, true);
    ASSERT_TRUE(chn->Connect());
    Finish(0, 0);
    // Answers come at 15, 45 and 75 s, so the longest silence in the loop is 30 s. Over its 90 s,
    // a hello every 5 s makes 18.
    for (int period = 0; period < 3; ++period) {
        Seconds(15);
        Packet(0, MINI_CMD_REHELLO);  // one answer in each period
        Seconds(15);
    }
    EXPECT_TRUE(session.closes.empty());
    EXPECT_EQ(Cmds(0, MINI_CMD_HELLO), 18u);  // every 5 s
    // Nothing has come since 75 s, so the watchdog closes the session by 120 s.
    Seconds(30);
    EXPECT_EQ(session.closes, std::vector<uint32_t>({MINI_CLOSE_NO_DATA}));
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniSmartChn", "Wait data timeout"));
    Seconds(65);
    EXPECT_EQ(session.closes.size(), 1u);
}

TEST_F(SmartChn, TheLockedChannelClosingIsReasonThree) {
    Configure(true, {}, true);
    ASSERT_TRUE(chn->Connect());
    Finish(0, 0);
    SinkOf(0)->OnClose(0, chn->made[0]->id, Channel(0));
    EXPECT_EQ(session.closes, std::vector<uint32_t>({MINI_CLOSE_LOCKED_CLOSED}));
    // Taken after the close. Forty more seconds would add eight hellos if the 5 s timer still ran.
    const size_t hellos = Cmds(0, MINI_CMD_HELLO);
    Seconds(40);
    EXPECT_EQ(Cmds(0, MINI_CMD_HELLO), hellos);  // timers gone
}

TEST_F(SmartChn, CloseStopsWhatIsStillConnecting) {
    // The direct channel and the first relay start at once; the second relay is due at 3 s, which
    // the 5 s below go past.
    Configure(true, {RELAY_KIND_UDP, RELAY_KIND_TCP}, true, 0, 3);
    ASSERT_TRUE(chn->Connect());
    ASSERT_EQ(chn->made.size(), 2u);
    ASSERT_TRUE(chn->Close());
    EXPECT_EQ(chn->made[0]->closes, 1);
    EXPECT_EQ(chn->made[1]->closes, 1);
    EXPECT_EQ(SinkOf(0), nullptr);  // nothing they say reaches it any more
    Seconds(5);
    EXPECT_EQ(chn->made.size(), 2u);
    EXPECT_TRUE(session.connected.empty());
    // A close asked for by the owner is not reported back to it.
    EXPECT_TRUE(session.closes.empty());
}

TEST_F(SmartChn, ChannelIdsWrapAfter9999AndUnknownKindsAreSkipped) {
    // Kind 7 yields no channel and uses up no id: the TCP relay after it gets the id that follows
    // 9999, which is 1, not 0 or 10000.
    Configure(true, {RELAY_KIND_UDP, 7, RELAY_KIND_TCP}, false);
    chn->SetNextChannelID(9999);
    ASSERT_TRUE(chn->Connect());
    ASSERT_EQ(chn->made.size(), 2u);
    EXPECT_EQ(chn->made[0]->id, 9999u);
    EXPECT_EQ(chn->made[1]->id, 1u);
    EXPECT_EQ(chn->made[1]->type, MINI_CHN_RELAY_TCP);
}

}  // namespace
