// The queue and timers are driven here by calling RunOnce on the test thread
// (the core thread is not started), with the manual clock.
#include "engine/core/msgqueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/action.h"
#include "tests/support/testsupport.h"

namespace {

// Checks the contract of the shared message and timer queue: its size limit, its order, who frees
// a payload, and when timers fire or vanish. Tests post through the cmsg_, ac_ and ctimer_
// functions, then step the queue by hand and read what the recording receivers collected. The
// queue outlives a single test, so a case has to leave it open, drained and without timers, or the
// counts in the next one shift. Receivers are wrapped in CWeakFinal, which lets a test delete one
// while a message or timer still refers to it.
CMsgTimerQueue& Q() { return *CMsgTimerQueue::Instance(); }

struct Msg {
    uint32_t id;
    uintptr_t data;
    uint16_t value;
};

// Stores a message before calling the hook, so the hook already finds it in the list.
class Recorder : public CMsgProcSafe {
public:
    std::vector<Msg> got;
    std::function<void(const Msg&)> on_msg;
    void OnMsg(uint32_t id, uintptr_t data, uint16_t value) override {
        got.push_back({id, data, value});
        // An empty std::function throws when called, hence the check. The hook gets a reference
        // into the vector, so it must not cause another OnMsg on this recorder: the push_back
        // could move the elements under it.
        if (on_msg) on_msg(got.back());
    }
};

class TimerRecorder : public CTimerSinkSafe {
public:
    std::vector<uint32_t> fired;
    std::function<void(uint32_t)> on_timer;
    void OnTimer(uint32_t id) override {
        fired.push_back(id);
        if (on_timer) on_timer(id);
    }
};

// ---- messages ----

TEST(MsgQueue, ThousandWaitingStillAcceptsThenRefusesWithLog) {
    testsupport::LogCapture log;
    CWeakFinal<Recorder> r;
    // The loop posts 1001 messages, ids 0 to 1000. A post is refused only when more than 1000 are
    // already waiting, so the one that finds exactly 1000 still gets in.
    for (uint32_t i = 0; i <= 1000; ++i) ASSERT_TRUE(cmsg_post(i, 0, 0, &r)) << i;
    EXPECT_EQ(Q().WaitingCount(), 1001u);
    EXPECT_FALSE(cmsg_post(5000, 0, 0, &r));
    EXPECT_EQ(Q().WaitingCount(), 1001u);
    auto lines = log.Lines();
    // A single line shows that the 1001 accepted posts logged nothing and the refused one logged
    // once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].module, "msg");
    EXPECT_EQ(lines[0].text, "ERROR: %%%% Msg Size[1001] > 1000");

    // One dispatched leaves 1000 waiting: accepted again.
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_TRUE(cmsg_post(6000, 0, 0, &r));
    EXPECT_FALSE(cmsg_post(7000, 0, 0, &r));

    while (Q().RunOnce()) {
    }
    // 1001 from the loop plus id 6000; the refused 5000 and 7000 never arrive.
    ASSERT_EQ(r.got.size(), 1002u);
    for (uint32_t i = 0; i <= 1000; ++i) EXPECT_EQ(r.got[i].id, i);  // first in, first out
    EXPECT_EQ(r.got[1001].id, 6000u);
}

// Posts and dispatches taking turns move the oldest waiting message around the
// list's storage; a burst that outgrows it then keeps first in, first out.
TEST(MsgQueue, OrderHoldsWhenTheListGrowsWhileWrappedAround) {
    CWeakFinal<Recorder> r;
    uint32_t next = 0;
    // Each round leaves 10 messages behind, so 50 wait after five rounds, with 200 already
    // dispatched. The burst of 300 raises that to 350, well below the size limit, and 550 messages
    // are received in total.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(cmsg_post(next++, 0, 0, &r));
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(Q().RunOnce());
    }
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(cmsg_post(next++, 0, 0, &r));
    while (Q().RunOnce()) {
    }
    ASSERT_EQ(r.got.size(), size_t(next));
    for (uint32_t i = 0; i < next; ++i) ASSERT_EQ(r.got[i].id, i);
}

TEST(MsgQueue, OneMessagePerPassPassedThroughUntouched) {
    CWeakFinal<Recorder> r;
    const uintptr_t big = uintptr_t(0xFEDCBA9876543210ull);
    // The post made while message 1 is being handled goes behind message 2, which was already
    // waiting, so the ids arrive as 1, 2, 3.
    r.on_msg = [&](const Msg& m) {
        if (m.id == 1) { EXPECT_TRUE(cmsg_post(3, 0, 0, &r)); }  // a handler may post again
    };
    ASSERT_TRUE(cmsg_post(1, big, 0xBEEF, &r));
    ASSERT_TRUE(cmsg_post(2, 0, 0, &r));
    EXPECT_TRUE(Q().RunOnce());
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].data, big);
    EXPECT_EQ(r.got[0].value, 0xBEEF);
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_FALSE(Q().RunOnce());
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[1].id, 2u);
    EXPECT_EQ(r.got[2].id, 3u);
}

TEST(MsgQueue, NullTargetIsConsumedWithoutWork) {
    ASSERT_TRUE(cmsg_post(1, 0, 0, nullptr));
    // False here does not mean that nothing was taken: the message is gone, but with no receiver
    // the pass counts as idle.
    EXPECT_FALSE(Q().RunOnce());
    EXPECT_EQ(Q().WaitingCount(), 0u);
}

// The wrap outlives its owner while the message holds it; the call is dropped
// and the wrap is freed with the message (ASan reports a use after free or a leak otherwise).
TEST(MsgQueue, MessageForDestroyedSafeProcIsDropped) {
    auto* r = new CWeakFinal<Recorder>;
    bool called = false;
    r->on_msg = [&](const Msg&) { called = true; };
    ASSERT_TRUE(cmsg_post(1, 0, 0, r));
    delete r;
    Q().RunOnce();
    EXPECT_FALSE(called);
    EXPECT_EQ(Q().WaitingCount(), 0u);
}

// ---- owned payloads ----

// Counts its destructions; the receiver sees it as the message's data.
struct CountedPayload : CMsgPayload {
    explicit CountedPayload(int* destroyed) : destroyed_(destroyed) {}
    ~CountedPayload() override { ++*destroyed_; }
    // Points at a counter local to the test, so the payload must be destroyed before that test
    // returns.
    int* destroyed_;
};

// The ways a message can end: handled, dropped at dispatch, refused when posted, or discarded by
// closing the queue.
enum class Drop { kDelivered, kReceiverGone, kNoReceiver, kQueueFull, kQueueClosed, kClosedWhileWaiting };

struct DropCase {
    // Becomes part of the generated test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    Drop how;
    bool posted;     // what cmsg_post_owned returns
    bool delivered;  // the receiver's OnMsg ran
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class OwnedPayload : public ::testing::TestWithParam<DropCase> {
protected:
    // Also runs after a failed assertion, so a queue left closed or half full does not spoil later
    // tests.
    void TearDown() override {
        Q().Open();
        while (Q().RunOnce()) {
        }
    }
};

// However a message ends, its payload is destroyed exactly once, after the
// receiver (if any) has seen it.
TEST_P(OwnedPayload, IsDestroyedExactlyOnceHoweverTheMessageEnds) {
    const DropCase& c = GetParam();
    int destroyed = 0;
    // On the heap because one case deletes it between the post and the dispatch.
    auto* receiver = new CWeakFinal<Recorder>;
    receiver->on_msg = [&](const Msg& m) {
        EXPECT_EQ(destroyed, 0) << "destroyed before the receiver saw it";
        EXPECT_NE(m.data, 0u);
    };
    // Takes the messages that fill the queue, so that the receiver's own list holds nothing but
    // the message under test.
    CWeakFinal<Recorder> filler;
    if (c.how == Drop::kQueueFull)
        while (cmsg_post(1, 0, 0, &filler)) {
        }
    if (c.how == Drop::kQueueClosed) Q().Close();

    auto payload = std::make_unique<CountedPayload>(&destroyed);
    CMsgProc* target = c.how == Drop::kNoReceiver ? nullptr : receiver;
    EXPECT_EQ(cmsg_post_owned(7, std::move(payload), 0, target), c.posted);
    if (!c.posted) {
        EXPECT_EQ(destroyed, 1) << "a refused post destroys the payload at once";
    }

    if (c.how == Drop::kReceiverGone) {
        delete receiver;
        receiver = nullptr;
    }
    // Close itself must discard what is waiting. The checks come before the queue is reopened, so
    // the later drain cannot be what destroyed the payload.
    if (c.how == Drop::kClosedWhileWaiting) {
        Q().Close();
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(Q().WaitingCount(), 0u);
    }
    Q().Open();
    while (Q().RunOnce()) {
    }
    EXPECT_EQ(destroyed, 1);
    if (receiver) {
        size_t seen = 0;
        // Only the id is read: the payloads behind the data values are already destroyed here.
        for (const Msg& m : receiver->got) seen += m.id == 7;
        EXPECT_EQ(seen, c.delivered ? 1u : 0u);
        delete receiver;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OwnedPayload,
    ::testing::Values(DropCase{"Delivered", Drop::kDelivered, true, true},
                      DropCase{"ReceiverGoneBeforeDispatch", Drop::kReceiverGone, true, false},
                      DropCase{"NoReceiver", Drop::kNoReceiver, true, false},
                      DropCase{"QueueFull", Drop::kQueueFull, false, false},
                      DropCase{"QueueClosed", Drop::kQueueClosed, false, false},
                      DropCase{"ClosedWhileWaiting", Drop::kClosedWhileWaiting, true, false}),
    [](const ::testing::TestParamInfo<DropCase>& i) { return std::string(i.param.name); });

// An action record posted for a receiver that is gone is destroyed, with
// what it holds (ASan's leak check fails the program otherwise).
TEST(OwnedPayloadRecords, ARecordForAGoneReceiverIsDestroyed) {
    struct Rec : tag_ac_base {
        explicit Rec(int* d) : tag_ac_base("Rec", nullptr, nullptr), destroyed(d) {}
        ~Rec() override { ++*destroyed; }
        int* destroyed;
    };
    struct Runner : CMsgProcSafe {
        // Would run the record if the message arrived; deleting the runner before the drain means
        // the queue has to dispose of the record instead.
        void OnMsg(uint32_t m, uintptr_t d, uint16_t) override { ac_run_posted(m, d); }
    };
    int destroyed = 0;
    auto* runner = new CWeakFinal<Runner>;
    ASSERT_TRUE(ac_post_core(new Rec(&destroyed), runner));
    delete runner;
    while (Q().RunOnce()) {
    }
    EXPECT_EQ(destroyed, 1);
}

// ---- timers ----

class Timers : public ::testing::Test {
protected:
    // Declared before the sinks, so it is destroyed after them.
    testsupport::ScopedManualClock clock{100000};
    void Advance(uint32_t ms) { clock->Advance(ms); }
    void TearDown() override {
        // Id 0 removes all timers of that sink, including periodic ones that would otherwise stay
        // in the shared queue.
        ctimer_kill(&a, 0);
        ctimer_kill(&b, 0);
        while (Q().RunOnce()) {
        }
    }
    CWeakFinal<TimerRecorder> a, b;
};

// Set at tick 100000 and found due at 101200, the timer next fires at 102200, not at 102000:
// lateness moves the schedule and is not caught up.
TEST_F(Timers, PeriodicMeasuresFromWhenFoundDue) {
    ASSERT_TRUE(ctimer_set(1000, &a, 1, false));
    Advance(999);
    EXPECT_FALSE(Q().RunOnce());
    Advance(201);  // found due 200 ms late
    EXPECT_TRUE(Q().RunOnce());
    Advance(999);
    EXPECT_FALSE(Q().RunOnce());
    Advance(1);
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_EQ(a.fired, (std::vector<uint32_t>{1, 1}));
}

// Setting an existing id restarts its countdown but keeps the old interval. The second call comes
// at 500 ms, so the timer fires 1500 ms after the first one.
TEST_F(Timers, SetAgainRestartsWithTheFirstInterval) {
    ASSERT_TRUE(ctimer_set(1000, &a, 1, false));
    Advance(500);
    ASSERT_TRUE(ctimer_set(100, &a, 1, false));
    EXPECT_EQ(Q().TimerCount(), 1u);
    Advance(100);
    EXPECT_FALSE(Q().RunOnce());  // not the new 100 ms
    Advance(899);
    EXPECT_FALSE(Q().RunOnce());  // 999 since the restart
    Advance(1);
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_EQ(a.fired.size(), 1u);
}

TEST_F(Timers, OneShotFiresOnceAndIsGoneNextPass) {
    ASSERT_TRUE(ctimer_set(100, &a, 7, true));
    Advance(100);
    EXPECT_TRUE(Q().RunOnce());
    // A fired one-shot stays in the list until the next pass, which removes it without calling the
    // sink and reports no work.
    EXPECT_EQ(Q().TimerCount(), 1u);
    Advance(1000);
    EXPECT_FALSE(Q().RunOnce());
    EXPECT_EQ(Q().TimerCount(), 0u);
    EXPECT_EQ(a.fired, (std::vector<uint32_t>{7}));
}

// Setting the fired timer again at 100 ms, before the pass that would remove it, makes it live
// once more. It fires at 200 ms and is dropped by the pass at 300 ms.
TEST_F(Timers, OneShotSetAgainBeforeTheDropPassIsRevived) {
    ASSERT_TRUE(ctimer_set(100, &a, 7, true));
    Advance(100);
    EXPECT_TRUE(Q().RunOnce());
    ASSERT_TRUE(ctimer_set(100, &a, 7, true));
    Advance(50);
    EXPECT_FALSE(Q().RunOnce());
    EXPECT_EQ(Q().TimerCount(), 1u);  // not dropped
    Advance(50);
    EXPECT_TRUE(Q().RunOnce());
    Advance(100);
    EXPECT_FALSE(Q().RunOnce());
    EXPECT_EQ(Q().TimerCount(), 0u);
    EXPECT_EQ(a.fired, (std::vector<uint32_t>{7, 7}));
}

TEST_F(Timers, KillWithIdZeroRemovesAllOfTheSinksTimers) {
    for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(ctimer_set(10, &a, id, false));
    // Same id as one of a's timers: ids are separate per sink, so clearing a must leave this one
    // alone.
    ASSERT_TRUE(ctimer_set(10, &b, 1, false));
    ASSERT_TRUE(ctimer_kill(&a, 0));
    EXPECT_EQ(Q().TimerCount(), 1u);
    Advance(10);
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_TRUE(a.fired.empty());
    EXPECT_EQ(b.fired, (std::vector<uint32_t>{1}));

    ASSERT_TRUE(ctimer_set(10, &a, 1, false));
    ASSERT_TRUE(ctimer_set(10, &a, 2, false));
    ASSERT_TRUE(ctimer_kill(&a, 2));  // only that id
    Advance(10);
    // The periodic timer of b is due as well, so the return value alone proves little; the list of
    // a is the real check.
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_EQ(a.fired, (std::vector<uint32_t>{1}));
}

// Both timers are due in the same pass and a is called first. The pass must notice the removal
// before it reaches b; a's own periodic timer is the one left.
TEST_F(Timers, TimerKilledByAnEarlierCallbackOfThePassDoesNotRun) {
    ASSERT_TRUE(ctimer_set(10, &a, 1, false));
    ASSERT_TRUE(ctimer_set(10, &b, 2, false));
    a.on_timer = [&](uint32_t) { ctimer_kill(&b, 2); };
    Advance(10);
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_EQ(a.fired.size(), 1u);
    EXPECT_TRUE(b.fired.empty());
    EXPECT_EQ(Q().TimerCount(), 1u);
}

TEST_F(Timers, CallbackMaySetAndKillItsOwnTimers) {
    ASSERT_TRUE(ctimer_set(10, &a, 1, false));
    // Changes the timer list while the pass is still working through it. The one-shot set at 10 ms
    // fires at 30 ms, and the id check keeps that second call from setting yet another.
    a.on_timer = [&](uint32_t id) {
        if (id == 1) {
            ctimer_kill(&a, 1);
            ctimer_set(20, &a, 2, true);
        }
    };
    Advance(10);
    EXPECT_TRUE(Q().RunOnce());
    Advance(20);
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_EQ(a.fired, (std::vector<uint32_t>{1, 2}));
}

TEST_F(Timers, TimerOfDestroyedSafeSinkReachesNothing) {
    auto* gone = new CWeakFinal<TimerRecorder>;
    bool called = false;
    gone->on_timer = [&](uint32_t) { called = true; };
    ASSERT_TRUE(ctimer_set(10, gone, 1, true));
    delete gone;
    Advance(10);
    Q().RunOnce();
    Advance(10);
    Q().RunOnce();  // drops the fired one-shot and with it the last reference to the wrap
    EXPECT_FALSE(called);
    EXPECT_EQ(Q().TimerCount(), 0u);
}

// Elapsed time is taken in wrapping 32-bit ticks: a timer set shortly before
// the tick count wraps neither fires at once nor stalls.
class TimerWrap : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TimerWrap, DueExactlyAfterItsInterval) {
    testsupport::ScopedManualClock clock(GetParam());
    CWeakFinal<TimerRecorder> t;
    ASSERT_TRUE(ctimer_set(1000, &t, 1, false));
    EXPECT_FALSE(Q().RunOnce());
    clock->Advance(999);
    EXPECT_FALSE(Q().RunOnce());
    clock->Advance(1);
    EXPECT_TRUE(Q().RunOnce());
    clock->Advance(999);
    EXPECT_FALSE(Q().RunOnce());
    clock->Advance(1);
    EXPECT_TRUE(Q().RunOnce());
    EXPECT_EQ(t.fired.size(), 2u);
    // The timer is periodic and would stay in the shared queue after the test.
    ctimer_kill(&t, 0);
}

// The start ticks put the wrap in different places. 0xFFFFFC18 - 500 is 1500 ticks before it, so
// the first interval ends in time and the second crosses zero; from 0xFFFFFF00, 256 ticks before,
// the first one crosses. 0x7FFFFFFF steps over the signed limit, which would expose a signed
// comparison.
INSTANTIATE_TEST_SUITE_P(StartTick, TimerWrap,
                         ::testing::Values(0u, 0x7FFFFFFFu, 0xFFFFFC18u - 500u, 0xFFFFFF00u, 0xFFFFFFFFu),
                         [](const auto& info) { return "Tick" + std::to_string(info.param); });

TEST(SafeSinks, PlainInterfacesAreTheirOwnSafeTarget) {
    struct P : CMsgProc {
        void OnMsg(uint32_t, uintptr_t, uint16_t) override {}
    } p;
    struct T : CTimerSink {
    } t;
    EXPECT_EQ(p.GetSafeProc(), &p);
    EXPECT_EQ(t.GetSafeSink(), &t);
    CWeakFinal<Recorder> safe;
    // A weak receiver hands out a separate wrap, which can outlive it. The wrap returns itself
    // when asked again, so resolving a target twice gives the same pointer.
    EXPECT_NE(safe.GetSafeProc(), static_cast<CMsgProc*>(&safe));
    EXPECT_EQ(safe.GetSafeProc()->GetSafeProc(), safe.GetSafeProc());
}

}  // namespace
