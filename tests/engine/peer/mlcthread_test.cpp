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

}  // namespace
