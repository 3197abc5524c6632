// The manager of the mini long connection: sessions by id, peers' requests
// through the server, the cancelled-request list, the send ring and the
// detaching of the application's sinks. The passes run on the test thread
// (no long-connection thread), time on the manual clock.
#include "engine/peer/mlcmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "engine/peer/mlcqueue.h"
#include "platform/os/clock.h"
#include "tests/engine/peer/fake_session.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/platform.h"
#include "tests/support/testsupport.h"

using peertest::FakeSession;

namespace {

constexpr uint64_t kMe = 5000;
// Tests use kPeer + 1 as the stranger: an account that differs from the expected peer in its value
// alone.
constexpr uint64_t kPeer = 7000;

// Plays both application sinks at once and records what they hear. The records are written under
// mu because SendData raises its queue-full event on the calling thread, which need not be the
// test thread.
struct AppSink : IZRMiniLongCnnSink, IZRMiniLongCnnBeRequestSink {
    struct Created {
        // Null when the creation failed; sid is reported in that case too.
        IZRMiniLongCnn* session;
        uint32_t sid;
    };
    struct Event {
        uint32_t event;
        uint32_t arg;
    };
    std::mutex mu;
    std::vector<Created> created;
    std::vector<Event> events;
    std::vector<uint32_t> beRequested;
    // Optional hook that lets a test act from inside a session event, for example block there or
    // destroy the session.
    std::function<void(IZRMiniLongCnn*, uint32_t)> onEvent;

    void OnCreateMiniLongCnn(IZRMiniLongCnn* s, uint32_t sid) override {
        std::lock_guard<std::mutex> g(mu);
        created.push_back({s, sid});
    }
    void OnRecvMsgData(IZRMiniLongCnn*, uint8_t, const uint8_t*, uint32_t) override {}
    void OnSessionEvent(IZRMiniLongCnn* s, uint32_t e, uint32_t a) override {
        {
            std::lock_guard<std::mutex> g(mu);
            events.push_back({e, a});
        }
        // Called only after mu is released: one test blocks in the hook and another calls back
        // into the manager from it, and neither may hold up a thread that wants to read or add
        // records.
        if (onEvent) onEvent(s, e);
    }
    void OnRecvData(IZRMiniLongCnn*, const uint8_t*, uint32_t) override {}
    void OnBeRequested(uint32_t sid, uint16_t, uint64_t peer) override {
        std::lock_guard<std::mutex> g(mu);
        beRequested.push_back(sid);
        lastPeer = peer;
    }
    size_t EventCount(uint32_t e) {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (auto& x : events) n += x.event == e;
        return n;
    }
    uint64_t lastPeer = 0;
};

// A handshake as it comes from the server; sender first.
CByteBuffer Handshake(uint8_t sub, uint64_t sender, uint32_t sid, bool goodContext = true) {
    // The receiver is fixed to kMe. With goodContext false the id can still be read but the
    // context cannot, which BadHandshakesAreDropped relies on.
    return peertest::EncodedHandshake(sub, sender, kMe, sid, goodContext);
}

class MlcMgr : public ::testing::Test {
protected:
    // Runs before the first test so that posted messages stay in the queue until a test pumps
    // them. Checks made between Post and Pump, such as a full ring or a session still alive,
    // depend on this.
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    void SetUp() override {
        // The factory is set anew before each test, so a test may replace it with a failing one
        // without putting it back.
        SetMiniLongCnnFactory(&peertest::MakeFakeSession);
        auto* rec = new tagMiniBeRequestSinkRecord;
        rec->pSink = &app;
        // The sink travels through the queue like any other message, and the pump after it makes
        // sure it is in place before the test body sends its first request.
        ASSERT_TRUE(M().Post(MLC_MSG_BEREQUEST_SINK, rec));
        Pump();
    }

    static CZRMiniLongCnnMgr& M() { return *GetMiniLongCnnMgr(); }
    static void Pump() {
        // Repeats until a pass returns false, so messages posted while others are handled are run
        // as well before the caller looks at the result.
        while (MiniLongCnnRunPass()) {
        }
    }
    // The system message comes from the sender unless from says otherwise.
    void Recv(uint8_t sub, uint64_t sender, uint32_t sid, uint16_t cmd = SYSMSG_MINI_HANDSHAKE, bool good = true,
              uint64_t from = ~0ull) {
        // Builds the bytes for the given subtype, posts them as a system message and runs the
        // passes. In the two server layouts neither sender nor good goes into the bytes, so there
        // the account is carried by ullSenderUin alone.
        auto* rec = new tagMiniRecvCmdRecord;
        rec->wCmd = cmd;
        rec->wSeq = 1;
        // All bits set means "same as sender". Zero could not serve as that mark, because a test
        // passes 0 as a real value to stand for a message without a sender.
        rec->ullSenderUin = from == ~0ull ? sender : from;
        if (sub == HS_SVR_ACCEPTED) {
            // The server's confirmation: 7 bytes, marks, blob, room key, byte, u16, type, id, u32, context.
            auto bytes = peertest::Hex("00 02 04 00 00 00 00 00 00 00 01 04 00 00");
            // Sized by kRoomKeyLen rather than written out, so the fields behind the key stay in
            // place if its length changes.
            bytes.resize(bytes.size() + kRoomKeyLen, 0x33);
            for (uint8_t b : peertest::Hex("00 02 00 00 02")) bytes.push_back(b);
            // The id goes out with the highest byte first: 900 is 0x384 and becomes 00 00 03 84.
            for (int i = 3; i >= 0; --i) bytes.push_back(uint8_t(sid >> (8 * i)));
            for (uint8_t b : peertest::Hex("00 00 00 00 00 00")) bytes.push_back(b);
            rec->data.Assign(bytes.data(), uint32_t(bytes.size()));
        } else if (sub == HS_SVR_NOTICE5 || sub == HS_SVR_NOTICE6) {
            // u64, u64, the session id, u64.
            std::vector<uint8_t> bytes = {0, 2, sub};
            bytes.resize(bytes.size() + 16, 0);
            for (int i = 3; i >= 0; --i) bytes.push_back(uint8_t(sid >> (8 * i)));
            bytes.resize(bytes.size() + 8, 0);
            rec->data.Assign(bytes.data(), uint32_t(bytes.size()));
        } else {
            rec->data = Handshake(sub, sender, sid, good);
        }
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and fails at its own checks.
        ASSERT_TRUE(M().Post(MLC_MSG_RECVCSCMD, rec));
        Pump();
    }
    // Creates through message 1 as the application does; the new session or null.
    FakeSession* Create(uint32_t sid) {
        // A sid of 0 asks for an outgoing session with a new id; any other sid answers a peer's
        // request that must still be pending.
        auto* rec = new tagMiniCreateRecord;
        rec->ullOwnUin = kMe;
        rec->dwSID = sid;
        rec->pSink = &app;
        EXPECT_TRUE(M().Post(MLC_MSG_CREATE, rec));
        // Can be read after Post because nothing handles the message before Pump.
        size_t before = app.created.size();
        Pump();
        // Exactly one callback is due for each creation, failed ones included.
        EXPECT_EQ(app.created.size(), before + 1);
        // A failed creation leaves a null session in the record, and the cast of null gives null,
        // so callers can test the result directly. The check for empty is needed because EXPECT
        // does not stop the helper.
        return app.created.empty() ? nullptr : dynamic_cast<FakeSession*>(app.created.back().session);
    }

    testsupport::ScopedManualClock clock{1000, 1700000000};
    testsupport::LogCapture log;
    AppSink app;
};

// ---- creation ----

TEST_F(MlcMgr, OutgoingSessionGetsANewIdAndItsSettings) {
    FakeSession* a = Create(0);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(app.created[0].sid, 0u);
    // The id told to the application and the id given to the session must be the same, since later
    // messages find the session by it.
    EXPECT_EQ(a->sid, app.created[0].sid);
    EXPECT_TRUE(a->active);
    uint64_t own = 0;
    EXPECT_TRUE(a->cfg.GetOwnUin(&own));
    EXPECT_EQ(own, kMe);
    FakeSession* b = Create(0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(app.created[1].sid, app.created[0].sid);
    EXPECT_EQ(M().SessionCount(), 2u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "CreateMiniLongCnn begin"));
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "OnCreateMiniLongCnn callback enter"));
}

// The ids of outgoing sessions are what a stranger would have to guess to
// speak into a call: drawn over the field's 32 bits, never 0, not one from
// the other.
TEST_F(MlcMgr, OutgoingSessionIdsAreDrawnOverTheWholeField) {
    // Large enough for the shares below to be steady: a fair bit is set in 200 of 400 ids on
    // average with a standard deviation of 10, so the range 120 to 280 lies eight deviations to
    // each side and chance will practically never break it.
    constexpr size_t kDraws = 400;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < kDraws; ++i) {
        FakeSession* s = Create(0);
        ASSERT_NE(s, nullptr);
        ids.push_back(s->sid);
    }
    ASSERT_EQ(ids.size(), kDraws);
    ASSERT_EQ(M().SessionCount(), kDraws);
    auto count = [&](const std::function<bool(uint32_t)>& pred) {
        return size_t(std::count_if(ids.begin(), ids.end(), pred));
    };
    // Counts neighbours in the order of drawing that differ by one, upwards or downwards, which is
    // how a plain counter would show itself.
    auto followers = [&] {
        size_t n = 0;
        for (size_t i = 1; i < ids.size(); ++i) n += ids[i] == ids[i - 1] + 1 || ids[i] + 1 == ids[i - 1];
        return n;
    };
    // Counts the different values left after masking. With 0xFFFF0000 only the upper half of each
    // id is compared, so ids that vary only in their low bits would collapse to a few values.
    auto distinct = [&](uint32_t mask) {
        std::set<uint32_t> seen;
        for (uint32_t id : ids) seen.insert(id & mask);
        return seen.size();
    };
    // The limits leave room for chance. 400 ids form 79800 pairs, so about 1.2 pairs share an
    // upper half-word among 65536 values, and 10 are allowed. An id of 16 bits or fewer comes up
    // once in 65536 draws, and 2 are allowed.
    struct {
        const char* name;
        size_t got;
        size_t low, high;  // the allowed range
    } cases[] = {
        {"no id is 0", count([](uint32_t v) { return v == 0; }), 0, 0},
        {"no two ids alike", distinct(0xFFFFFFFFu), kDraws, kDraws},
        {"no id follows the one before", followers(), 0, 0},
        {"ids above 16 bits", count([](uint32_t v) { return v > 0xFFFFu; }), kDraws - 2, kDraws},
        {"top bit set in about half", count([](uint32_t v) { return (v & 0x80000000u) != 0; }), 120, 280},
        {"upper half-words vary", distinct(0xFFFF0000u), kDraws - 10, kDraws},
        {"lowest bit set in about half", count([](uint32_t v) { return (v & 1u) != 0; }), 120, 280},
    };
    for (const auto& c : cases) {
        EXPECT_GE(c.got, c.low) << c.name;
        EXPECT_LE(c.got, c.high) << c.name;
    }
}

TEST_F(MlcMgr, FailedCreationsReportNoSession) {
    struct {
        const char* name;
        uint32_t sid;
        const char* text;
    } cases[] = {
        {"id never requested", 77, "SessionID not found: 77"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Create(c.sid), nullptr) << c.name;
        EXPECT_EQ(app.created.back().sid, c.sid);
        EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", c.text)) << c.name;
        // The id is written into this text, so a further row with another sid needs this line
        // changed as well.
        EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[77] CreateMiniLongCnn failed"));
    }
    // An id in use.
    FakeSession* a = Create(0);
    // The id now belongs to a live session, so asking for it again must fail as a conflict and not
    // as an unknown id.
    uint32_t used = a->sid;
    EXPECT_EQ(Create(used), nullptr);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SessionID conflict: " + std::to_string(used)));
    // No session can be made.
    SetMiniLongCnnFactory([]() -> CZRMiniLongCnnSessionBase* { return nullptr; });
    EXPECT_EQ(Create(0), nullptr);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "CZRMiniLongCnn construct failed"));
    // Only the first session is alive: none of the failed creations may leave one behind.
    EXPECT_EQ(FakeSession::live.load(), 1);
}

// ---- requests through the server ----

TEST_F(MlcMgr, PeersRequestWaitsForTheApplicationsAnswer) {
    Recv(HS_REQUEST, kPeer, 900);
    ASSERT_EQ(app.beRequested, std::vector<uint32_t>({900}));
    EXPECT_EQ(app.lastPeer, kPeer);
    EXPECT_EQ(M().PendingCount(), 1u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[900] New cmd received: cSubType=1, wSeq=1"));
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[900] OnBeRequested callback enter"));

    // The same id again while pending.
    Recv(HS_REQUEST, kPeer, 900);
    // The repeated request is dropped without a second call to the application, and the first one
    // stays pending.
    EXPECT_EQ(app.beRequested.size(), 1u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SessionID conflict: 900"));

    FakeSession* s = Create(900);
    ASSERT_NE(s, nullptr);
    // A session made to answer a peer is not active, unlike one created with sid 0.
    EXPECT_FALSE(s->active);
    EXPECT_TRUE(s->configured);
    uint64_t peer = 0;
    EXPECT_TRUE(s->cfg.GetPeerUin(&peer));
    // The create message names no peer, so the manager has to carry the account over from the
    // request it kept.
    EXPECT_EQ(peer, kPeer);
    EXPECT_EQ(M().PendingCount(), 0u);

    // A request for an id that has a session.
    Recv(HS_REQUEST, kPeer, 900);
    // Still the one call from the start: an id with a live session is refused just like a pending
    // one.
    EXPECT_EQ(app.beRequested.size(), 1u);
}

TEST_F(MlcMgr, BadHandshakesAreDropped) {
    // The handshake itself is well formed, so only the command number can be the reason for the
    // drop.
    Recv(HS_REQUEST, kPeer, 1, 436);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "Incorrect Cmd: 436"));
    Recv(HS_REQUEST, kPeer, 2, SYSMSG_MINI_HANDSHAKE, false);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[2] Decode context data failed"));
    auto* rec = new tagMiniRecvCmdRecord;
    rec->wCmd = SYSMSG_MINI_HANDSHAKE;
    // The length is given explicitly because the literal begins with a zero byte and would count
    // as empty if taken as a C string. Four bytes are too few for a handshake.
    rec->data.Assign("\x00\x02\x01\x01", 4);
    M().Post(MLC_MSG_RECVCSCMD, rec);
    Pump();
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "Decode handshake package failed"));
    EXPECT_TRUE(app.beRequested.empty());
    EXPECT_EQ(M().PendingCount(), 0u);
}

TEST_F(MlcMgr, UnansweredRequestIsPrunedAfterThePeersWait) {
    // Both requests arrive at the same moment, so one run of the clock tests both sides of the
    // limit: 41 is answered at 300 s and 42 at 301 s.
    Recv(HS_REQUEST, kPeer, 41);
    Recv(HS_REQUEST, kPeer, 42);
    // Advance counts milliseconds, while SetTime in the cancel tests takes seconds.
    clock->Advance(300 * 1000);
    EXPECT_NE(Create(41), nullptr);  // 300 s: still kept
    clock->Advance(1000);
    EXPECT_EQ(Create(42), nullptr);  // older than 300 s: gone
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SessionID not found: 42"));
    EXPECT_EQ(M().PendingCount(), 0u);
}

// A cancel that overtakes its request, as a table of arrivals.
struct Arrival {
    // Seconds since the start of the case, not since the row before.
    uint32_t atSecond;
    uint8_t sub;
    uint64_t peer;
    uint32_t sid;
    // Read only for HS_REQUEST rows; cancel rows set it to false without effect.
    bool offered;  // a request reaches the application
};
struct RaceCase {
    const char* name;
    std::vector<Arrival> arrivals;
};
// Makes gtest print the name of a failing case instead of the raw bytes of the struct.
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

// Inherits the whole fixture, so each case begins with the sink and factory set up as in the other
// tests.
class CancelRace : public MlcMgr, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(CancelRace, Arrivals) {
    const int64_t t0 = os::GetTime();
    for (const Arrival& a : GetParam().arrivals) {
        clock->SetTime(t0 + a.atSecond);
        size_t before = app.beRequested.size();
        Recv(a.sub, a.peer, a.sid);
        if (a.sub == HS_REQUEST) {
            // The difference is checked for each row, so a request offered too early or too late
            // is caught at its own second.
            EXPECT_EQ(app.beRequested.size() - before, a.offered ? 1u : 0u) << "at " << a.atSecond;
            if (!a.offered) {
                EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr",
                                         "SID[" + std::to_string(a.sid) + "] Request has canceled"));
            }
        }
    }
    // Matters for the case with 21 cancels; the other cases send one cancel each and cannot come
    // near the limit.
    EXPECT_LE(M().CancelledCount(), 20u);
}

std::vector<Arrival> TwentyOneCancelsThenTheFirstRequest() {
    std::vector<Arrival> v;
    // Ids 100 to 120, one more than the list holds. All come in the same second, so the entry for
    // 100 can only go for lack of room and not for its age.
    for (uint32_t i = 0; i < 21; ++i) v.push_back({0, HS_CANCEL, kPeer, 100 + i, false});
    v.push_back({1, HS_REQUEST, kPeer, 100, true});  // the oldest entry went
    // The next oldest entry must still be there, which shows that exactly one was pushed out.
    v.push_back({1, HS_REQUEST, kPeer, 101, false});
    return v;
}

// Each row changes one condition of the same race: age (30 s still blocks, 31 s does not), peer,
// id, order or number. EntryIsConsumedByTheRequest sends the request twice: the one at 1 s is
// refused and uses up the entry, so the one at 2 s is offered. The row names become test names, so
// they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    MlcMgr, CancelRace,
    ::testing::Values(
        RaceCase{"CancelThenRequestWithin30s",
                 {{0, HS_CANCEL, kPeer, 9, false}, {10, HS_REQUEST, kPeer, 9, false}, {11, HS_REQUEST, kPeer, 8, true}}},
        RaceCase{"EntryIsConsumedByTheRequest",
                 {{0, HS_CANCEL, kPeer, 9, false}, {1, HS_REQUEST, kPeer, 9, false}, {2, HS_REQUEST, kPeer, 9, true}}},
        RaceCase{"At30sStillCancelled", {{0, HS_CANCEL, kPeer, 9, false}, {30, HS_REQUEST, kPeer, 9, false}}},
        RaceCase{"After30sAccepted", {{0, HS_CANCEL, kPeer, 9, false}, {31, HS_REQUEST, kPeer, 9, true}}},
        RaceCase{"OtherPeerSameId", {{0, HS_CANCEL, kPeer, 9, false}, {1, HS_REQUEST, kPeer + 1, 9, true}}},
        RaceCase{"SamePeerOtherId", {{0, HS_CANCEL, kPeer, 9, false}, {1, HS_REQUEST, kPeer, 10, true}}},
        RaceCase{"RequestBeforeCancel", {{0, HS_REQUEST, kPeer, 9, true}, {1, HS_CANCEL, kPeer, 9, false}}},
        RaceCase{"AtMostTwentyKept", TwentyOneCancelsThenTheFirstRequest()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MlcMgr, OtherSubTypesGoToTheirSession) {
    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    // An outgoing session made by Create knows no peer yet. It is set by hand because the manager
    // compares the sender of a cancel with it.
    s->cfg.SetPeerUin(kPeer);
    Recv(HS_SVR_ACCEPTED, kPeer, sid);
    Recv(HS_CANCEL, kPeer + 1, sid);  // not the session's peer
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "UIN error"));
    Recv(HS_CANCEL, kPeer, sid);
    // Subtype 4 is the server's confirmation and 3 the cancel. The stranger's cancel came between
    // them and left no trace.
    EXPECT_EQ(s->calls, std::vector<std::string>({"handshake:4", "handshake:3"}));
    Recv(HS_SVR_ACCEPTED, kPeer, sid + 100);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[" + std::to_string(sid + 100) + "] Cmd subtype error"));
}

// A system message's sender must be the account the handshake names; the
// server's notices for a session come only on the path of the session's peer.
TEST_F(MlcMgr, HandshakesFromAnotherAccountAreDropped) {
    // The handshake names kPeer but the message around it comes from kPeer + 1; everything else is
    // valid.
    Recv(HS_REQUEST, kPeer, 600, SYSMSG_MINI_HANDSHAKE, true, kPeer + 1);
    EXPECT_TRUE(app.beRequested.empty());
    EXPECT_EQ(M().PendingCount(), 0u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[600] Sender error"));

    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    s->cfg.SetPeerUin(kPeer);
    Recv(HS_CANCEL, kPeer, sid, SYSMSG_MINI_HANDSHAKE, true, kPeer + 1);  // names the peer, sent by another
    for (uint8_t sub : {HS_SVR_ACCEPTED, HS_SVR_NOTICE5, HS_SVR_NOTICE6}) {
        Recv(sub, kPeer, sid, SYSMSG_MINI_HANDSHAKE, true, kPeer + 1);
        // A missing sender, given as 0, is no better than a wrong one.
        Recv(sub, kPeer, sid, SYSMSG_MINI_HANDSHAKE, true, 0);
    }
    EXPECT_TRUE(s->calls.empty());
    // The same notice on the right path gets through, so the drops above were due to the sender
    // alone.
    Recv(HS_SVR_NOTICE5, kPeer, sid);
    EXPECT_EQ(s->calls, std::vector<std::string>({"handshake:5"}));
}

// A cancel for a request the application has not answered yet withdraws it.
TEST_F(MlcMgr, CancelWithdrawsAPendingRequest) {
    Recv(HS_REQUEST, kPeer, 700);
    Recv(HS_REQUEST, kPeer, 701);
    ASSERT_EQ(M().PendingCount(), 2u);
    Recv(HS_CANCEL, kPeer + 1, 700);  // another peer's cancel withdraws nothing
    EXPECT_EQ(M().PendingCount(), 2u);
    Recv(HS_CANCEL, kPeer, 700);
    EXPECT_EQ(M().PendingCount(), 1u);
    // The application answers too late: the request was withdrawn, so the id counts as never
    // requested.
    EXPECT_EQ(Create(700), nullptr);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SessionID not found: 700"));
    EXPECT_NE(Create(701), nullptr);
}

TEST_F(MlcMgr, PostedRequestsFindTheirSessionById) {
    // Six messages are posted before a single pump, so the calls recorded by the session also show
    // that the queue keeps its order.
    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    auto* rq = new tagMiniRequestRecord;
    rq->dwSID = sid;
    rq->ullPeerUin = kPeer;
    rq->wSessionType = 2;
    rq->dwOwnIP = 0x0100007F;
    rq->capBlob.Assign("blob", 4);
    rq->strNickname = "me";
    M().Post(MLC_MSG_REQUEST, rq);
    auto* ac = new tagMiniAcceptRecord;
    ac->dwSID = sid;
    ac->dwOwnIP = 0x0100007F;
    ac->capBlob.Assign("blob", 4);
    M().Post(MLC_MSG_ACCEPT, ac);
    auto* cn = new tagMiniCancelRecord;
    cn->dwSID = sid;
    cn->info.dwReason = 3;
    M().Post(MLC_MSG_CANCEL, cn);
    auto* md = new tagMiniMsgDataRecord;
    md->dwSID = sid;
    md->cChannelCmd = 13;
    md->data.Assign("hi", 2);
    M().Post(MLC_MSG_MSGDATA, md);
    auto* rs = new tagMiniResultRecord;
    rs->dwSID = sid;
    rs->wCmd = 436;
    rs->dwTimeOut = 1;
    rs->body.Assign("xyz", 3);
    M().Post(MLC_MSG_CSRESULT, rs);
    // The same for an id without a session: ignored.
    auto* other = new tagMiniCancelRecord;
    // Only one session exists, so the next id belongs to nobody, and the message must not end up
    // at the existing session.
    other->dwSID = sid + 1;
    M().Post(MLC_MSG_CANCEL, other);
    Pump();
    // The message data is missing here because it reaches the session as a send and is checked
    // below. In the last entry, timeout comes from dwTimeOut and 3 is the length of the body.
    EXPECT_EQ(s->calls, std::vector<std::string>({"request", "accept", "cancel:3", "result:436:timeout:3"}));
    uint32_t ip = 0;
    EXPECT_TRUE(s->cfg.GetOwnIP(&ip));
    EXPECT_EQ(ip, 0x0100007Fu);
    CByteBuffer blob;
    EXPECT_TRUE(s->cfg.GetOwnCapBlob(&blob));
    ASSERT_EQ(s->sends.size(), 1u);
    EXPECT_EQ(s->sends[0].param.cChannelCmd, 13);
    // Data posted this way is sent reliably and queued when busy; packets from the send ring have
    // both flags at 0.
    EXPECT_EQ(s->sends[0].param.cReliable, 1);
    EXPECT_EQ(s->sends[0].param.cQueueWhenBusy, 1);
    EXPECT_EQ(s->sends[0].data, std::vector<uint8_t>({'h', 'i'}));
    uint16_t type = 0;
    // The type was given only in the request record, so finding it here shows that the manager
    // stored it with the session.
    EXPECT_TRUE(M().GetSessionType(s, &type));
    EXPECT_EQ(type, 2);
    uint64_t peer = 0;
    EXPECT_TRUE(M().GetSessionPeerUin(s, &peer));
    EXPECT_FALSE(M().GetSessionType(nullptr, &type));
    EXPECT_FALSE(M().GetChannelType(s, &ip));  // not connected
}

// ---- send ring ----

TEST_F(MlcMgr, SendRingHoldsFiftyPacketsOfAtMost2048Bytes) {
    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    // One byte over the limit. The refused packet must not take a slot, since fifty more have to
    // fit after it.
    std::vector<uint8_t> big(2049, 1);
    EXPECT_FALSE(M().SendData(s, 21, big.data(), 2049));
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr",
                             "SID[" + std::to_string(sid) + "] Data too Long to send: 2049 bytes"));
    for (int i = 0; i < 50; ++i) {
        // The first byte carries the packet's number, so the loop after the pump can check the
        // order.
        big[0] = uint8_t(i);
        // The first packet has the largest allowed size, 2048 bytes; the others are short.
        ASSERT_TRUE(M().SendData(s, 21, big.data(), i == 0 ? 2048 : 10)) << i;
    }
    EXPECT_EQ(M().RingUsed(), 50u);
    // The 51st: refused, event 15 on this thread before the call returns.
    EXPECT_FALSE(M().SendData(s, 21, big.data(), 10));
    EXPECT_EQ(app.EventCount(EVT_QUEUE_FULL), 1u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[" + std::to_string(sid) + "] Queue is full"));
    Pump();
    EXPECT_EQ(M().RingUsed(), 0u);
    ASSERT_EQ(s->sends.size(), 50u);
    EXPECT_EQ(s->sends[0].data.size(), 2048u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(s->sends[i].data[0], uint8_t(i));
        EXPECT_EQ(s->sends[i].param.cChannelCmd, 21);
        EXPECT_EQ(s->sends[i].param.cReliable, 0);
        EXPECT_EQ(s->sends[i].param.cQueueWhenBusy, 0);
    }
    // The slots emptied by the pump can be used again, so the ring goes on past its fiftieth
    // packet.
    EXPECT_TRUE(M().SendData(s, 21, big.data(), 10));
    Pump();
    EXPECT_FALSE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "Queue is broken"));
}

TEST_F(MlcMgr, SlotIsReleasedAlsoWhenItsSessionIsGone) {
    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    // The packet is still in its slot when the session is destroyed, so the pass has to free the
    // slot without having a session to send through.
    ASSERT_TRUE(M().SendData(sid, 21, reinterpret_cast<const uint8_t*>("ab"), 2));
    ASSERT_TRUE(M().DestroyMiniLongCnn(s));
    Pump();
    EXPECT_EQ(M().RingUsed(), 0u);
    EXPECT_EQ(FakeSession::live.load(), 0);
    // Unknown now.
    EXPECT_FALSE(M().SendData(s, 21, reinterpret_cast<const uint8_t*>("ab"), 2));
}

// Two writers with 25 packets each make exactly the 50 slots, so no call may be refused however
// the threads interleave.
TEST_F(MlcMgr, TwoThreadsFillingTheRingKeepEveryPacketWhole) {
    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    std::atomic<int> accepted{0};
    auto writer = [&](uint8_t tag) {
        // Each thread fills its packets with its own byte, so a slot written by both would show
        // mixed values.
        std::vector<uint8_t> buf(600, tag);
        for (int i = 0; i < 25; ++i) accepted += M().SendData(sid, 21, buf.data(), uint32_t(buf.size()));
    };
    std::thread t1(writer, 0xA1), t2(writer, 0xB2);
    t1.join();
    t2.join();
    EXPECT_EQ(accepted.load(), 50);
    // Run only after both threads are done, so no slot is freed while they write and the count of
    // 50 holds.
    Pump();
    ASSERT_EQ(s->sends.size(), 50u);
    int a = 0, b = 0;
    for (const auto& call : s->sends) {
        ASSERT_EQ(call.data.size(), 600u);
        for (uint8_t v : call.data) ASSERT_EQ(v, call.data[0]);
        (call.data[0] == 0xA1 ? a : b)++;
    }
    EXPECT_EQ(a, 25);
    EXPECT_EQ(b, 25);
    EXPECT_FALSE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "Queue is broken"));
}

// ---- destroying ----

TEST_F(MlcMgr, DestroyDetachesAtOnceAndDropsTheSessionOnItsThread) {
    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    ASSERT_TRUE(M().DestroyMiniLongCnn(s));
    // The session loses its way back to the manager during the call itself, before any pass has
    // run.
    EXPECT_TRUE(s->cookieCleared);
    EXPECT_EQ(FakeSession::live.load(), 1);  // until message 2 runs
    // No callback reaches the application any more.
    EXPECT_FALSE(M().FireSendCSData(sid, 436, nullptr, 0));
    M().FireSessionEvent(sid, EVT_CONNECTED, 0);
    EXPECT_EQ(app.EventCount(EVT_CONNECTED), 0u);
    EXPECT_FALSE(M().DestroyMiniLongCnn(s));  // a second time: unknown
    uint16_t type = 0;
    EXPECT_FALSE(M().GetSessionType(s, &type));
    Pump();
    EXPECT_EQ(FakeSession::live.load(), 0);
    EXPECT_EQ(M().SessionCount(), 0u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:MiniLongCnnMgr", "SID[" + std::to_string(sid) + "] Destroy MiniLongCnn"));
}

TEST_F(MlcMgr, DestroyWaitsForACallbackRunningOnAnotherThread) {
    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    std::mutex mu;
    std::condition_variable cv;
    // Both flags are guarded by mu: inside tells the test that the callback has begun, release
    // lets it end.
    bool inside = false, release = false;
    std::atomic<int> callsAfter{0};
    std::atomic<bool> destroyed{false};
    app.onEvent = [&](IZRMiniLongCnn*, uint32_t e) {
        // Counts any event that arrives after Destroy has returned; the test ends by requiring
        // none.
        if (destroyed) ++callsAfter;
        if (e != EVT_QUEUE_FULL) return;
        std::unique_lock<std::mutex> lk(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    };
    // Fills the ring from the test thread, so the sender's single packet is the 51st and its
    // queue-full event runs on the sender's thread.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(M().SendData(sid, 21, reinterpret_cast<const uint8_t*>("x"), 1));
    std::thread sender([&] { M().SendData(sid, 21, reinterpret_cast<const uint8_t*>("x"), 1); });
    {
        std::unique_lock<std::mutex> lk(mu);
        // Goes on only when the callback is certainly running; otherwise Destroy could come first
        // and have nothing to wait for. The 60 s keep a failure from hanging the run.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return inside; }));
    }
    std::atomic<bool> returned{false};
    std::atomic<long> destroyerTid{0};
    std::thread destroyer([&] {
        // Published before the call that blocks, so the test thread knows which thread to watch.
        destroyerTid = testsupport::ThisThreadId();
        M().DestroyMiniLongCnn(sid);
        returned = true;
        destroyed = true;
    });
    // Destroy waits for the callback that still runs.
    EXPECT_TRUE(testsupport::WaitBlocked(destroyerTid));
    EXPECT_FALSE(returned.load());
    {
        std::lock_guard<std::mutex> lk(mu);
        release = true;
        cv.notify_all();
    }
    // The destroyer can finish only after the callback has been released and has returned.
    destroyer.join();
    sender.join();
    EXPECT_TRUE(returned.load());
    // Nothing reaches the sink once Destroy has returned.
    M().SendData(sid, 21, reinterpret_cast<const uint8_t*>("x"), 1);
    M().FireSessionEvent(sid, EVT_CLOSED, 0);
    EXPECT_EQ(callsAfter.load(), 0);
    Pump();
    EXPECT_EQ(FakeSession::live.load(), 0);
}

TEST_F(MlcMgr, DestroyWithAFullQueueStillDropsTheSession) {
    FakeSession* s = Create(0);
    // A receiver that does nothing, used only to fill the queue. It has to outlive the Pump below,
    // because the queued messages point to it.
    class Null : public CMsgProc {
    public:
        void OnMsg(uint32_t, uintptr_t, uint16_t) override {}
    } null;
    // Posts until the queue refuses, so there is no room for the message that normally drops the
    // session.
    while (CMiniLongCnnMsgQueue::Instance()->PostMsg(0, 0, 0, &null)) {
    }
    // Destroy must succeed all the same, and the next passes must still drop the session without
    // that message.
    ASSERT_TRUE(M().DestroyMiniLongCnn(s));
    Pump();
    EXPECT_EQ(FakeSession::live.load(), 0);
    EXPECT_EQ(M().SessionCount(), 0u);
}

TEST_F(MlcMgr, SinkMayDestroyItsSessionFromItsOwnCallback) {
    FakeSession* s = Create(0);
    const uint32_t sid = s->sid;
    bool ok = false;
    // Here the running callback is on the thread that calls Destroy. Waiting for it, as for one on
    // another thread, would never end. The session itself is dropped only in the later pump, so
    // the pointer stays valid until the callback returns.
    app.onEvent = [&](IZRMiniLongCnn* session, uint32_t) { ok = M().DestroyMiniLongCnn(session); };
    M().FireSessionEvent(sid, EVT_CLOSED, 2);
    EXPECT_TRUE(ok);
    Pump();
    EXPECT_EQ(FakeSession::live.load(), 0);
}

TEST_F(MlcMgr, ClearedBeRequestSinkHearsNothing) {
    // Takes effect at once, without a message or a pump, unlike setting the sink.
    EXPECT_TRUE(M().ClearBeRequestSink());
    Recv(HS_REQUEST, kPeer, 5);
    EXPECT_TRUE(app.beRequested.empty());
    EXPECT_EQ(M().PendingCount(), 1u);  // still kept for an answer
}

}  // namespace
