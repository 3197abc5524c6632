// The manager of the mini long connection built alone: its events go to a
// stand-in of IMiniLongCnnEvents, its handshakes to a stand-in of the
// server's link (IMiniCSLink) and its sessions come from a stand-in factory.
// Nothing of the engine is set up first (no proxy, no bridge, no installed
// factory, no GetMiniLongCnnMgr): what the manager does must reach the
// stand-ins it was given, and two managers side by side must not see each
// other's sessions. The passes run on the test thread, time on the manual
// clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/peer/mlcmgr.h"
#include "engine/peer/mlcqueue.h"
#include "tests/engine/peer/fake_session.h"
#include "tests/support/testsupport.h"

using peertest::FakeSession;

namespace {

constexpr uint64_t kMe = 5000;
constexpr uint64_t kPeer = 7000;

// Records every event and handshake the manager hands on, as text, and
// passes an event to the sink it names as the proxy would.
struct EventsStandIn : IMiniLongCnnEvents, IMiniCSLink {
    std::vector<std::string> seen;

    bool FireCreateMiniLongCnn(IZRMiniLongCnn* s, IZRMiniLongCnnSink* sink, uint32_t sid) override {
        seen.push_back("create:" + std::to_string(sid) + (s ? "" : ":none"));
        if (sink) sink->OnCreateMiniLongCnn(s, sid);
        return true;
    }
    bool FireBeRequested(uint32_t sid, uint16_t type, uint64_t peer, IZRMiniLongCnnBeRequestSink* sink) override {
        seen.push_back("requested:" + std::to_string(sid) + ":" + std::to_string(type) + ":" + std::to_string(peer));
        if (sink) sink->OnBeRequested(sid, type, peer);
        return true;
    }
    bool SendHandShake(uint16_t cmd, uint32_t sid, const uint8_t*, uint32_t n) override {
        seen.push_back("send:" + std::to_string(cmd) + ":" + std::to_string(sid) + ":" + std::to_string(n));
        return true;
    }
    bool FireRecvMsgData(IZRMiniLongCnn*, uint8_t cmd, const uint8_t*, uint32_t n, IZRMiniLongCnnSink*) override {
        seen.push_back("msgdata:" + std::to_string(cmd) + ":" + std::to_string(n));
        return true;
    }
    bool FireRecvData(IZRMiniLongCnn*, uint8_t cmd, const uint8_t*, uint32_t n, IZRMiniLongCnnSink*) override {
        seen.push_back("data:" + std::to_string(cmd) + ":" + std::to_string(n));
        return true;
    }
    bool FireSessionEvent(IZRMiniLongCnn*, uint32_t e, uint32_t a, IZRMiniLongCnnSink*) override {
        seen.push_back("event:" + std::to_string(e) + ":" + std::to_string(a));
        return true;
    }
};

// The application's sinks; the stand-in events call them.
struct Sinks : IZRMiniLongCnnSink, IZRMiniLongCnnBeRequestSink {
    std::vector<IZRMiniLongCnn*> created;
    std::vector<uint32_t> requested;
    void OnCreateMiniLongCnn(IZRMiniLongCnn* s, uint32_t) override { created.push_back(s); }
    void OnRecvMsgData(IZRMiniLongCnn*, uint8_t, const uint8_t*, uint32_t) override {}
    void OnSessionEvent(IZRMiniLongCnn*, uint32_t, uint32_t) override {}
    void OnRecvData(IZRMiniLongCnn*, const uint8_t*, uint32_t) override {}
    void OnBeRequested(uint32_t sid, uint16_t, uint64_t) override { requested.push_back(sid); }
};

// Counts the sessions each stand-in factory made.
int g_madeA = 0;
int g_madeB = 0;
CZRMiniLongCnnSessionBase* MakeA() {
    ++g_madeA;
    return new FakeSession;
}
CZRMiniLongCnnSessionBase* MakeB() {
    ++g_madeB;
    return new FakeSession;
}

class MlcMgrAlone : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    void SetUp() override { g_madeA = g_madeB = 0; }

    static void Pump() {
        while (MiniLongCnnRunPass()) {
        }
    }
    static void SetBeRequestSink(CZRMiniLongCnnMgr& m, IZRMiniLongCnnBeRequestSink* sink) {
        auto* rec = new tagMiniBeRequestSinkRecord;
        rec->pSink = sink;
        ASSERT_TRUE(m.Post(MLC_MSG_BEREQUEST_SINK, rec));
        Pump();
    }
    static void RecvRequest(CZRMiniLongCnnMgr& m, uint64_t sender, uint32_t sid) {
        auto* rec = new tagMiniRecvCmdRecord;
        rec->wCmd = SYSMSG_MINI_HANDSHAKE;
        rec->wSeq = 1;
        rec->ullSenderUin = sender;
        rec->data = peertest::EncodedHandshake(HS_REQUEST, sender, kMe, sid);
        ASSERT_TRUE(m.Post(MLC_MSG_RECVCSCMD, rec));
        Pump();
    }
    static void Create(CZRMiniLongCnnMgr& m, uint32_t sid, IZRMiniLongCnnSink* sink) {
        auto* rec = new tagMiniCreateRecord;
        rec->ullOwnUin = kMe;
        rec->dwSID = sid;
        rec->pSink = sink;
        ASSERT_TRUE(m.Post(MLC_MSG_CREATE, rec));
        Pump();
    }

    testsupport::ScopedManualClock clock{1000, 1700000000};
    testsupport::LogCapture log;
};

// A peer's call from its handshake to the session the application answers
// with, and the session's events, all through the stand-ins.
TEST_F(MlcMgrAlone, APeersCallReachesTheStandInsItWasGiven) {
    EventsStandIn events;
    Sinks app;
    CZRMiniLongCnnMgr mgr(events, events, &MakeA);
    SetBeRequestSink(mgr, &app);

    RecvRequest(mgr, kPeer, 900);
    ASSERT_EQ(events.seen, std::vector<std::string>{"requested:900:2:7000"});
    EXPECT_EQ(app.requested, std::vector<uint32_t>{900});
    EXPECT_EQ(mgr.PendingCount(), 1u);

    Create(mgr, 900, &app);
    EXPECT_EQ(g_madeA, 1);
    ASSERT_EQ(app.created.size(), 1u);
    ASSERT_NE(app.created[0], nullptr);
    auto* s = dynamic_cast<FakeSession*>(app.created[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->configured);
    EXPECT_EQ(s->sid, 900u);
    EXPECT_EQ(mgr.PendingCount(), 0u);

    // What the session raises goes to the same stand-in, by its id.
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_TRUE(mgr.FireSendCSData(900, 436, bytes, 3));
    mgr.FireSessionEvent(900, EVT_CONNECTED, 0);
    mgr.FireRecvMsgData(900, 7, bytes, 2);
    mgr.FireRecvData(900, bytes, 1);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"requested:900:2:7000", "create:900", "send:436:900:3",
                                                     "event:9:0", "msgdata:7:2", "data:21:1"}));

    // Once destroyed, nothing more reaches the stand-in.
    ASSERT_TRUE(mgr.DestroyMiniLongCnn(900u));
    EXPECT_FALSE(mgr.FireSendCSData(900, 436, bytes, 3));
    Pump();
    EXPECT_EQ(mgr.SessionCount(), 0u);
    EXPECT_EQ(events.seen.size(), 6u);
}

// A factory that makes nothing: the creation is reported without a session.
TEST_F(MlcMgrAlone, AFailedCreationIsReportedToTheStandIn) {
    EventsStandIn events;
    Sinks app;
    CZRMiniLongCnnMgr mgr(events, events, []() -> CZRMiniLongCnnSessionBase* { return nullptr; });
    SetBeRequestSink(mgr, &app);
    RecvRequest(mgr, kPeer, 900);
    Create(mgr, 900, &app);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"requested:900:2:7000", "create:900:none"}));
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[900] CZRMiniLongCnn construct failed"));
    ASSERT_EQ(app.created.size(), 1u);
    EXPECT_EQ(app.created[0], nullptr);
    EXPECT_EQ(mgr.SessionCount(), 0u);
}

// Two managers share nothing but the thread: each hears only its own
// requests and makes its sessions with its own factory.
TEST_F(MlcMgrAlone, TwoManagersKeepTheirOwnSessionsAndEvents) {
    EventsStandIn eventsA;
    EventsStandIn eventsB;
    Sinks appA;
    Sinks appB;
    CZRMiniLongCnnMgr a(eventsA, eventsA, &MakeA);
    CZRMiniLongCnnMgr b(eventsB, eventsB, &MakeB);
    SetBeRequestSink(a, &appA);
    SetBeRequestSink(b, &appB);

    RecvRequest(a, kPeer, 11);
    RecvRequest(b, kPeer + 1, 22);
    EXPECT_EQ(eventsA.seen, std::vector<std::string>{"requested:11:2:7000"});
    EXPECT_EQ(eventsB.seen, std::vector<std::string>{"requested:22:2:7001"});

    // b has no request 11 waiting: its creation fails, a's does not.
    Create(b, 11, &appB);
    Create(a, 11, &appA);
    EXPECT_EQ(g_madeA, 1);
    EXPECT_EQ(g_madeB, 1);  // made, then dropped for want of the request
    EXPECT_EQ(a.SessionCount(), 1u);
    EXPECT_EQ(b.SessionCount(), 0u);
    EXPECT_EQ(b.PendingCount(), 1u);
    EXPECT_EQ(eventsA.seen.back(), "create:11");
    EXPECT_EQ(eventsB.seen.back(), "create:11:none");
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SessionID not found: 11"));
    ASSERT_TRUE(a.DestroyMiniLongCnn(11u));
    Pump();
}

}  // namespace
