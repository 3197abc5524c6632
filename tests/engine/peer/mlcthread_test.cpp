// The long-connection thread itself: it starts on first use and runs what is
// posted to it and the timers it is given.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "engine/peer/mlcqueue.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "tests/support/testsupport.h"

namespace {

bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        os::RealSleep(5);
    }
    return cond();
}

class Target : public CMsgProc {
public:
    std::atomic<int> count{0};
    std::atomic<uint32_t> thread{0};
    void OnMsg(uint32_t, uintptr_t, uint16_t) override {
        thread = os::CurrentThreadId();
        ++count;
    }
};

class Timer : public CTimerSink {
public:
    std::atomic<int> fired{0};
    void OnTimer(uint32_t) override { ++fired; }
};

TEST(MlcThread, RunsPostsAndTimersOnItsOwnThread) {
    testsupport::LogCapture log;
    testsupport::ScopedManualClock clock(1000, 1700000000);
    Target t;
    Timer timer;
    CMiniLongCnnMsgQueue* q = CMiniLongCnnMsgQueue::Instance();
    EXPECT_TRUE(log.Contains("MiniLongCnn:Message", "Start MiniLongCnn thread"));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(q->PostMsg(1, 0, 0, &t));
    ASSERT_TRUE(WaitFor([&] { return t.count.load() >= 20; }));
    EXPECT_EQ(t.count.load(), 20);
    EXPECT_NE(t.thread.load(), os::CurrentThreadId());

    q->SetRepeatTimer(30000, &timer, 1);
    os::RealSleep(30);
    EXPECT_EQ(timer.fired.load(), 0);
    clock->Advance(30000);
    ASSERT_TRUE(WaitFor([&] { return timer.fired.load() >= 1; }));
    EXPECT_EQ(timer.fired.load(), 1);
    q->KillTimer(&timer, 0);
}

// The thread's idle waits, told through the test seam.
std::atomic<uint64_t> g_turns{0};
std::atomic<int> g_waitsUntilWoken{0};
std::atomic<int> g_timedWaits{0};

void CountIdleWait(uint32_t waitMs, uint64_t turns) {
    g_turns = turns;
    if (waitMs == kMiniLongCnnWaitForever)
        ++g_waitsUntilWoken;
    else
        ++g_timedWaits;
}

// Idle with no timer the thread makes no turns until something comes: a post
// ends its wait at once and takes one turn, the next turn finds nothing.
TEST(MlcThread, IdleWithNoTimerItWaitsUntilAPostAndRunsItAtOnce) {
    testsupport::ScopedManualClock clock(1000, 1700000000);
    MiniLongCnnSetIdleHookForTest(CountIdleWait);
    Target t;
    CMiniLongCnnMsgQueue* q = CMiniLongCnnMsgQueue::Instance();
    ASSERT_TRUE(WaitFor([&] { return g_waitsUntilWoken.load() >= 1; }));
    EXPECT_EQ(g_waitsUntilWoken.load(), 1);
    const uint64_t turns = g_turns.load();
    ASSERT_TRUE(q->PostMsg(1, 0, 0, &t));
    ASSERT_TRUE(WaitFor([&] { return g_waitsUntilWoken.load() >= 2; }));
    EXPECT_EQ(g_waitsUntilWoken.load(), 2);
    EXPECT_EQ(t.count.load(), 1);
    EXPECT_EQ(g_turns.load() - turns, 2u) << "the post's turn and one that found nothing";
    EXPECT_EQ(g_timedWaits.load(), 0);
    MiniLongCnnSetIdleHookForTest(nullptr);
}

// A standing timer fires when the clock reaches it, not before; once no
// timer stands the thread waits until woken again.
TEST(MlcThread, ATimerFiresWhenTheClockReachesItAndThenTheThreadRests) {
    testsupport::ScopedManualClock clock(1000, 1700000000);
    MiniLongCnnSetIdleHookForTest(CountIdleWait);
    Timer timer;
    CMiniLongCnnMsgQueue* q = CMiniLongCnnMsgQueue::Instance();
    ASSERT_TRUE(WaitFor([&] { return g_waitsUntilWoken.load() >= 1; }));
    ASSERT_TRUE(q->SetOneShotTimer(5000, &timer, 1));
    // Under the manual clock the thread looks again every 10 ms of real time.
    int looked = g_timedWaits.load();
    ASSERT_TRUE(WaitFor([&] { return g_timedWaits.load() >= looked + 2; }));
    clock->Advance(4999);
    looked = g_timedWaits.load();
    ASSERT_TRUE(WaitFor([&] { return g_timedWaits.load() >= looked + 2; }));
    EXPECT_EQ(timer.fired.load(), 0);
    const int rested = g_waitsUntilWoken.load();
    clock->Advance(1);
    ASSERT_TRUE(WaitFor([&] { return timer.fired.load() >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return g_waitsUntilWoken.load() >= rested + 1; }));
    EXPECT_EQ(timer.fired.load(), 1);
    EXPECT_EQ(q->TimerCount(), 0u);
    MiniLongCnnSetIdleHookForTest(nullptr);
}

}  // namespace
