// The long-connection thread's queue and timers. Most cases run the passes on
// the test thread (no thread started) with the manual clock.
#include "engine/peer/mlcqueue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <functional>
#include <vector>

#include "engine/peer/asyncsocket.h"
#include "engine/peer/socketmgr.h"
#include "platform/os/clock.h"
#include "platform/os/sync.h"
#include "tests/support/testsupport.h"

namespace {

CMiniLongCnnMsgQueue& Q() { return *CMiniLongCnnMsgQueue::Instance(); }

class Target : public CMsgProc {
public:
    std::vector<uint32_t> got;
    void OnMsg(uint32_t id, uintptr_t, uint16_t) override { got.push_back(id); }
};

class Timer : public CTimerSink {
public:
    std::vector<uint32_t> fired;
    std::function<void(uint32_t)> on_timer;
    void OnTimer(uint32_t id) override {
        fired.push_back(id);
        if (on_timer) on_timer(id);
    }
};

class MlcQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    void TearDown() override {
        while (Q().RunOnce()) {
        }
        Q().KillTimer(&a, 0);
        Q().KillTimer(&b, 0);
    }
    void Pass() { Q().RunOnce(); }
    void Advance(uint32_t ms) { clock->Advance(ms); }

    testsupport::ScopedManualClock clock{1000, 1700000000};
    Timer a, b;
};

TEST_F(MlcQueue, ThousandWaitingStillAcceptedThousandAndOneRefused) {
    Target t;
    for (uint32_t i = 0; i < 1001; ++i) ASSERT_TRUE(Q().PostMsg(i, 0, 0, &t)) << i;
    EXPECT_EQ(Q().WaitingCount(), 1001u);
    EXPECT_FALSE(Q().PostMsg(9999, 0, 0, &t));
    EXPECT_TRUE(Q().RunOnce());
    ASSERT_EQ(t.got.size(), CMiniLongCnnMsgQueue::kMsgsPerPass);  // one message per pass
    EXPECT_EQ(t.got.back(), uint32_t(CMiniLongCnnMsgQueue::kMsgsPerPass - 1));
    EXPECT_TRUE(Q().PostMsg(5000, 0, 0, &t));
    while (Q().RunOnce()) {
    }
    ASSERT_EQ(t.got.size(), 1002u);
    EXPECT_EQ(t.got.back(), 5000u);
}

TEST_F(MlcQueue, APassHandlesWhatWaitedWhenItBeganAndAHandlersPostWaitsForTheNext) {
    class Chain : public CMsgProc {
    public:
        std::vector<uint32_t> got;
        void OnMsg(uint32_t id, uintptr_t, uint16_t) override {
            got.push_back(id);
            if (id < 10) Q().PostMsg(id + 10, 0, 0, this);
        }
    } t;
    // Two per pass here, to show the handler's posts wait behind the pass.
    Q().PostMsg(1, 0, 0, &t);
    Q().PostMsg(2, 0, 0, &t);
    EXPECT_TRUE(Q().RunOnce(2));
    EXPECT_EQ(t.got, std::vector<uint32_t>({1, 2}));
    EXPECT_EQ(Q().WaitingCount(), 2u);
    EXPECT_TRUE(Q().RunOnce(8));
    EXPECT_EQ(t.got, std::vector<uint32_t>({1, 2, 11, 12}));
    EXPECT_FALSE(Q().RunOnce(8));
}

// Every owned payload is destroyed exactly once, whichever way its message goes.
enum class PayloadEnd { kDelivered, kReceiverGone, kQueueFull, kThreadStopped };

struct PayloadRow {
    const char* name;
    PayloadEnd end;
};

// Counts its destructions, and whether the receiver saw it alive.
class CountedPayload : public CMsgPayload {
public:
    explicit CountedPayload(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
    ~CountedPayload() override { m_destroyed->fetch_add(1); }
    int Alive() const { return m_destroyed->load() == 0 ? 1 : 0; }

private:
    std::atomic<int>* m_destroyed;
};

class PayloadReceiver : public CMsgProcSafe {
public:
    std::atomic<int> handled{0};
    std::atomic<int> sawAlive{0};
    std::function<void(uint32_t)> onMsg;
    void OnMsg(uint32_t id, uintptr_t data, uint16_t) override {
        handled.fetch_add(1);
        if (id == 1) sawAlive.fetch_add(PayloadOf<CountedPayload>(data)->Alive());
        if (onMsg) onMsg(id);
    }
};

// A long-connection thread the test starts and stops itself; the stop opens
// the gate a running handler waits at, so that the stop is seen right after
// that handler's pass.
class GatedThread : public CZRLongCnnThread {
public:
    os::Event gate{true, false};

protected:
    void OnStopSignalled() override {
        gate.Set();
        CZRLongCnnThread::OnStopSignalled();
    }
};

class MlcQueuePayload : public MlcQueue, public ::testing::WithParamInterface<PayloadRow> {};

TEST_P(MlcQueuePayload, DestroyedExactlyOncePerPost) {
    std::atomic<int> destroyed{0};
    auto* receiver = new CWeakFinal<PayloadReceiver>;
    auto post = [&](uint32_t id) {
        return Q().PostOwned(id, std::make_unique<CountedPayload>(&destroyed), 0, receiver);
    };
    switch (GetParam().end) {
        case PayloadEnd::kDelivered:
            ASSERT_TRUE(post(1));
            EXPECT_EQ(destroyed.load(), 0);
            EXPECT_TRUE(Q().RunOnce());
            EXPECT_EQ(receiver->handled.load(), 1);
            EXPECT_EQ(receiver->sawAlive.load(), 1) << "destroyed only after the handler returned";
            break;
        case PayloadEnd::kReceiverGone:
            ASSERT_TRUE(post(1));
            delete receiver;
            receiver = nullptr;
            EXPECT_EQ(destroyed.load(), 0);
            Q().RunOnce();
            break;
        case PayloadEnd::kQueueFull: {
            Target filler;
            while (Q().PostMsg(0, 0, 0, &filler)) {
            }
            EXPECT_FALSE(post(1));
            EXPECT_EQ(destroyed.load(), 1) << "a refused post destroys its payload at once";
            while (Q().RunOnce()) {
            }
            EXPECT_EQ(receiver->handled.load(), 0);
            break;
        }
        case PayloadEnd::kThreadStopped: {
            GatedThread thread;
            os::Event entered{true, false};
            receiver->onMsg = [&](uint32_t id) {
                if (id != 1) return;
                entered.Set();
                thread.gate.Wait(60000);
            };
            ASSERT_TRUE(post(1));
            ASSERT_TRUE(thread.Start());
            ASSERT_TRUE(entered.Wait(60000));
            ASSERT_TRUE(post(2));  // waits behind the running pass
            ASSERT_TRUE(thread.Stop(60000));
            EXPECT_EQ(Q().WaitingCount(), 0u);
            EXPECT_EQ(receiver->handled.load(), 1) << "the second message was dropped, not handled";
            EXPECT_EQ(destroyed.load(), 2) << "the handled one and the dropped one";
            EXPECT_FALSE(post(3)) << "the ended thread's queue refuses posts";
            EXPECT_EQ(destroyed.load(), 3);
            delete receiver;
            return;
        }
    }
    delete receiver;
    EXPECT_EQ(destroyed.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, MlcQueuePayload,
                         ::testing::Values(PayloadRow{"Delivered", PayloadEnd::kDelivered},
                                           PayloadRow{"ReceiverGone", PayloadEnd::kReceiverGone},
                                           PayloadRow{"QueueFull", PayloadEnd::kQueueFull},
                                           PayloadRow{"ThreadStopped", PayloadEnd::kThreadStopped}),
                         [](const ::testing::TestParamInfo<PayloadRow>& info) { return info.param.name; });

TEST_F(MlcQueue, RepeatingTimerFiresEveryFiveSecondsOfTheClock) {
    Q().SetRepeatTimer(5000, &a, 7);
    Pass();
    Advance(4999);
    Pass();
    EXPECT_TRUE(a.fired.empty());
    Advance(1);  // five whole seconds
    Pass();
    ASSERT_EQ(a.fired.size(), 1u);
    Pass();
    EXPECT_EQ(a.fired.size(), 1u);
    Advance(5000);
    Pass();
    Advance(5000);
    Pass();
    EXPECT_EQ(a.fired.size(), 3u);
    EXPECT_EQ(a.fired[0], 7u);
}

TEST_F(MlcQueue, WholeSecondsOnly) {
    // Due when the start second plus interval/1000 is reached: 1999 ms counts as one second.
    clock->SetTime(1700000100);
    Q().SetOneShotTimer(1999, &a, 1);
    Pass();
    EXPECT_TRUE(a.fired.empty());
    clock->SetTime(1700000101);
    Pass();
    EXPECT_EQ(a.fired.size(), 1u);
}

TEST_F(MlcQueue, ZeroOneShotFiresOnTheNextPassOnce) {
    Q().PostAsyncCall(&a, 3);
    EXPECT_EQ(Q().TimerCount(), 1u);
    EXPECT_TRUE(Q().RunOnce());
    ASSERT_EQ(a.fired.size(), 1u);
    EXPECT_FALSE(Q().RunOnce());  // the fired entry goes on this pass
    EXPECT_EQ(Q().TimerCount(), 0u);
    Advance(60000);
    Pass();
    EXPECT_EQ(a.fired.size(), 1u);
}

TEST_F(MlcQueue, SettingAgainRestartsFromNowWithTheNewKind) {
    Q().SetRepeatTimer(3000, &a, 1);
    Advance(2000);
    Q().SetOneShotTimer(3000, &a, 1);  // restarted: due 3 s from now, once
    EXPECT_EQ(Q().TimerCount(), 1u);
    Advance(2000);
    Pass();
    EXPECT_TRUE(a.fired.empty());
    Advance(1000);
    Pass();
    Advance(3000);
    Pass();
    EXPECT_EQ(a.fired.size(), 1u);
}

TEST_F(MlcQueue, KillByIdAndAll) {
    Q().SetRepeatTimer(1000, &a, 1);
    Q().SetRepeatTimer(1000, &a, 2);
    Q().SetRepeatTimer(1000, &b, 1);
    Q().KillTimer(&a, 2);
    Advance(1000);
    Pass();
    EXPECT_EQ(a.fired, std::vector<uint32_t>({1}));
    EXPECT_EQ(b.fired.size(), 1u);
    Q().KillTimer(&a, 0);
    Advance(1000);
    Pass();
    EXPECT_EQ(a.fired.size(), 1u);
    EXPECT_EQ(b.fired.size(), 2u);
}

TEST_F(MlcQueue, TimerKilledByAnEarlierCallbackOfThePassDoesNotFire) {
    Q().SetOneShotTimer(1000, &a, 1);
    Q().SetOneShotTimer(1000, &b, 1);
    a.on_timer = [&](uint32_t) { Q().KillTimer(&b, 1); };
    Advance(1000);
    Pass();
    EXPECT_EQ(a.fired.size(), 1u);
    EXPECT_TRUE(b.fired.empty());
}

TEST_F(MlcQueue, TimerRestartedByAnEarlierCallbackWaitsItsNewTime) {
    Q().SetOneShotTimer(1000, &a, 1);
    Q().SetOneShotTimer(1000, &b, 1);
    a.on_timer = [&](uint32_t) { Q().SetOneShotTimer(2000, &b, 1); };
    Advance(1000);
    Pass();
    EXPECT_TRUE(b.fired.empty());
    Advance(2000);
    Pass();
    EXPECT_EQ(b.fired.size(), 1u);
}

// Idle, the thread waits until its next timer is due: the start of the
// second the timer is due in (timers count whole seconds of the clock).
TEST_F(MlcQueue, TheIdleWaitLastsUntilTheNextTimerIsDue) {
    EXPECT_EQ(Q().MsToNextTimer(), CMiniLongCnnMsgQueue::kNoTimer);
    EXPECT_EQ(MiniLongCnnIdleWaitMs(), kMiniLongCnnWaitForever) << "no timer: the wait lasts until a post";
    Advance(1000 - uint32_t(clock->TimeMs() % 1000) + 250);  // 250 ms into a second
    Q().SetOneShotTimer(3000, &a, 1);
    Q().SetRepeatTimer(1999, &b, 2);  // due one whole second on
    EXPECT_EQ(Q().MsToNextTimer(), 750);
    Advance(700);
    EXPECT_EQ(Q().MsToNextTimer(), 50);
    Advance(50);
    EXPECT_EQ(Q().MsToNextTimer(), 0);
    Pass();
    ASSERT_EQ(b.fired.size(), 1u);
    EXPECT_EQ(Q().MsToNextTimer(), 1000) << "the repeating one runs again a second on";
    Q().KillTimer(&b, 0);
    EXPECT_EQ(Q().MsToNextTimer(), 2000);
    Advance(2000);
    Pass();
    ASSERT_EQ(a.fired.size(), 1u);
    EXPECT_EQ(Q().MsToNextTimer(), CMiniLongCnnMsgQueue::kNoTimer) << "a fired one-shot is not waited for";
    EXPECT_EQ(MiniLongCnnIdleWaitMs(), kMiniLongCnnWaitForever);
    // The manual clock moves only when the test moves it: while a timer
    // stands the wait looks again every 10 ms of real time.
    Q().SetOneShotTimer(60000, &a, 3);
    EXPECT_EQ(MiniLongCnnIdleWaitMs(), 10u);
}

// By the system clock the wait is the time to the next timer, at least 10 ms
// (a pass found nothing) and at most a second (a step of the calendar clock
// is seen within it).
TEST_F(MlcQueue, TheIdleWaitByTheSystemClockStaysWithinTenMsAndASecond) {
    os::SetClock(nullptr);
    Q().SetOneShotTimer(5000, &a, 1);
    EXPECT_EQ(MiniLongCnnIdleWaitMs(), 1000u);
    Q().SetOneShotTimer(1000, &b, 1);
    const uint32_t wait = MiniLongCnnIdleWaitMs();
    EXPECT_GE(wait, 10u);
    EXPECT_LE(wait, 1000u);
    Q().PostAsyncCall(&b, 2);
    EXPECT_EQ(MiniLongCnnIdleWaitMs(), 10u);
    Q().KillTimer(&a, 0);
    Q().KillTimer(&b, 0);
    EXPECT_EQ(MiniLongCnnIdleWaitMs(), kMiniLongCnnWaitForever);
    os::SetClock(&*clock);
}

// The idle wait ends at once for work that came in: a post or a ready socket.
TEST_F(MlcQueue, IdleWaitEndsEarlyForAPost) {
    Target t;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        Q().PostMsg(1, 0, 0, &t);
        posted = true;
    });
    poster.join();
    EXPECT_TRUE(MiniLongCnnIdleWait(60000));
    EXPECT_FALSE(MiniLongCnnIdleWait(5));  // consumed: nothing more to wake for
    Pass();
    EXPECT_EQ(t.got.size(), 1u);
}

TEST_F(MlcQueue, IdleWaitEndsEarlyForAReadySocketAndTimersWake) {
    class Sink : public IZRUDPSink {
    public:
        uint16_t port = 0;
        int got = 0;
        void OnCreate(int, uint32_t, uint16_t p) override { port = p; }
        void OnRecv(int, uint32_t, uint16_t, uint32_t, const uint8_t*) override { ++got; }
        void OnClose() override {}
    } rx, tx;
    CUDPSocket r, s;
    r.SetSink(&rx);
    s.SetSink(&tx);
    ASSERT_TRUE(r.Create());
    ASSERT_TRUE(s.Create());
    while (Q().RunOnce()) {
    }
    EXPECT_FALSE(MiniLongCnnIdleWait(5));
    uint32_t sent = 0;
    ASSERT_TRUE(s.SendTo(htonl(INADDR_LOOPBACK), rx.port, 3, reinterpret_cast<const uint8_t*>("abc"), &sent));
    EXPECT_TRUE(MiniLongCnnIdleWait(60000));
    EXPECT_TRUE(MiniLongCnnRunPass());
    EXPECT_EQ(rx.got, 1);
    // A new timer wakes the wait too, so that it is not slept over.
    Q().SetOneShotTimer(0, &a, 1);
    EXPECT_TRUE(MiniLongCnnIdleWait(60000));
}

}  // namespace
