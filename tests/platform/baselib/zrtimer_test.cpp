#include "platform/baselib/zrtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/baselib/core.h"
#include "platform/os/thread.h"
#include "tests/platform/baselib/testutil.h"
#include "tests/support/platform.h"

namespace {

using basetest::PumpFor;
using basetest::PumpUntil;

// A timer sink that records its calls and counts its references.
class Sink final : public IZRTimerCallback {
public:
    HRESULT QueryInterface(const zr::IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    HRESULT OnTimer(uint32_t id) override {
        fired.push_back(id);
        threads.push_back(os::CurrentThreadId());
        if (onTimer) onTimer(id);
        return S_OK;
    }
    std::atomic<uint32_t> refs{1};
    std::vector<uint32_t> fired;
    std::vector<uint32_t> threads;
    std::function<void(uint32_t)> onTimer;
};

class ZRTimerTest : public ::testing::Test {
protected:
    void SetUp() override { Util::Misc::SetMainAndLogicThreadId(os::CurrentThreadId(), 0); }
    void TearDown() override { ZRTimer::Reset(); }
    // Moves the clock and runs the loop until the sink has at least want calls.
    bool AdvanceAndWait(uint32_t ms, Sink& s, size_t want) {
        clock->Advance(ms);
        return PumpUntil([&] { return s.fired.size() >= want; });
    }
    basetest::ScopedManualClock clock;
};

TEST_F(ZRTimerTest, IntervalFiresEveryPeriodOnTheUiThread) {
    Sink s;
    ASSERT_TRUE(ZRTimer::SetInterval(1000, &s, 7));
    EXPECT_EQ(s.refs.load(), 2u);  // the timer holds one
    clock->Advance(999);
    PumpFor(30);
    EXPECT_TRUE(s.fired.empty());
    ASSERT_TRUE(AdvanceAndWait(1, s, 1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(AdvanceAndWait(1000, s, size_t(2 + i)));
    PumpFor(30);
    EXPECT_EQ(s.fired, (std::vector<uint32_t>{7, 7, 7, 7}));
    for (uint32_t t : s.threads) EXPECT_EQ(t, os::CurrentThreadId());
    EXPECT_TRUE(ZRTimer::EraseTimerCallback(&s, 7));
    EXPECT_EQ(s.refs.load(), 1u);
}

TEST_F(ZRTimerTest, ALateIntervalFiresOnceAndKeepsItsPhase) {
    Sink s;
    ASSERT_TRUE(ZRTimer::SetInterval(1000, &s, 1));
    ASSERT_TRUE(AdvanceAndWait(3500, s, 1));  // 3.5 periods at once
    PumpFor(30);
    EXPECT_EQ(s.fired.size(), 1u);
    // The next one is due at 4000, not at 4500.
    clock->Advance(499);
    PumpFor(30);
    EXPECT_EQ(s.fired.size(), 1u);
    ASSERT_TRUE(AdvanceAndWait(1, s, 2));
    ZRTimer::EraseTimerCallback(&s, 0);
}

// An interval put on a phase of its own: first at the given tick count,
// then every period from there; a first time already gone fires at once and
// keeps its phase, as a late interval does.
TEST_F(ZRTimerTest, AnIntervalSetForItsFirstTimeKeepsThatPhase) {
    Sink s;
    const uint32_t t0 = os::GetTickCount();
    ASSERT_TRUE(ZRTimer::SetIntervalAt(t0 + 2500, 1000, &s, 3));
    EXPECT_EQ(ZRTimer::NextDelay(), 2500u);
    ASSERT_TRUE(AdvanceAndWait(2500, s, 1));
    EXPECT_EQ(ZRTimer::NextDelay(), 1000u);
    // Now t0 + 2500; set for t0 + 1300, gone: it fires now, then at t0 + 3300.
    ASSERT_TRUE(ZRTimer::SetIntervalAt(t0 + 1300, 1000, &s, 3));
    EXPECT_EQ(ZRTimer::TimerCount(), 1u);
    EXPECT_EQ(ZRTimer::NextDelay(), 0u);
    ASSERT_TRUE(PumpUntil([&] { return s.fired.size() >= 2; }));
    EXPECT_EQ(ZRTimer::NextDelay(), 800u);
    ASSERT_TRUE(AdvanceAndWait(800, s, 3));
    EXPECT_EQ(s.fired, (std::vector<uint32_t>{3, 3, 3}));
    ZRTimer::EraseTimerCallback(&s, 0);
}

TEST_F(ZRTimerTest, OneShotFiresOnceAndDropsItsReference) {
    Sink s;
    ASSERT_TRUE(ZRTimer::SetTimeout(500, &s, 3));
    EXPECT_EQ(ZRTimer::TimerCount(), 1u);
    ASSERT_TRUE(AdvanceAndWait(500, s, 1));
    clock->Advance(5000);
    PumpFor(30);
    EXPECT_EQ(s.fired, std::vector<uint32_t>{3});
    EXPECT_EQ(ZRTimer::TimerCount(), 0u);
    EXPECT_EQ(s.refs.load(), 1u);
    EXPECT_FALSE(ZRTimer::EraseTimerCallback(&s, 3));
}

TEST_F(ZRTimerTest, ErasingFromInsideTheCallbackStopsThisAndLaterTimers) {
    Sink a, b;
    // a erases itself on its second call and b's timer on its first.
    a.onTimer = [&](uint32_t) {
        if (a.fired.size() == 1) ZRTimer::EraseTimerCallback(&b, 9);
        if (a.fired.size() == 2) ZRTimer::EraseTimerCallback(&a, 1);
    };
    ASSERT_TRUE(ZRTimer::SetInterval(100, &a, 1));
    ASSERT_TRUE(ZRTimer::SetInterval(100, &b, 9));  // due in the same round, after a
    ASSERT_TRUE(AdvanceAndWait(100, a, 1));
    ASSERT_TRUE(AdvanceAndWait(100, a, 2));
    clock->Advance(1000);
    PumpFor(30);
    EXPECT_EQ(a.fired.size(), 2u);
    EXPECT_TRUE(b.fired.empty());
    EXPECT_EQ(ZRTimer::TimerCount(), 0u);
    EXPECT_EQ(a.refs.load(), 1u);
    EXPECT_EQ(b.refs.load(), 1u);
}

TEST_F(ZRTimerTest, SettingAgainReplacesAndIdZeroErasesEveryTimerOfTheCallback) {
    Sink s;
    ASSERT_TRUE(ZRTimer::SetInterval(100, &s, 1));
    ASSERT_TRUE(ZRTimer::SetTimeout(300, &s, 1));  // same id: now a one-shot of 300
    ASSERT_TRUE(ZRTimer::SetInterval(200, &s, 2));
    EXPECT_EQ(ZRTimer::TimerCount(), 2u);
    EXPECT_EQ(s.refs.load(), 3u);
    ASSERT_TRUE(AdvanceAndWait(200, s, 1));
    EXPECT_EQ(s.fired, std::vector<uint32_t>{2});
    ASSERT_TRUE(AdvanceAndWait(100, s, 2));
    EXPECT_EQ(s.fired, (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(ZRTimer::EraseTimerCallback(&s, 0));
    EXPECT_EQ(ZRTimer::TimerCount(), 0u);
    EXPECT_EQ(s.refs.load(), 1u);
}

// The loop itself, blocked in its wait, is woken for a due timer.
TEST_F(ZRTimerTest, TimersWakeTheMessageLoopWhileItWaits) {
    Sink s;
    std::atomic<size_t> count{0};
    s.onTimer = [&](uint32_t) {
        if (count.fetch_add(1) + 1 == 3) os::PostQuitMessage(7);
    };
    ASSERT_TRUE(ZRTimer::SetInterval(100, &s, 5));
    std::atomic<bool> done{false};
    // Moves the clock one period at a time, each after the previous call came.
    std::thread mover([&] {
        size_t seen = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done.load() && seen < 3 && std::chrono::steady_clock::now() < deadline) {
            clock->Advance(100);
            while (count.load() == seen && !done.load() && std::chrono::steady_clock::now() < deadline) os::RealSleep(1);
            seen = count.load();
        }
    });
    int code = os::RunMessageLoop();
    done.store(true);
    mover.join();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(count.load(), 3u);
    ZRTimer::EraseTimerCallback(&s, 0);
}

// The loop's own wait and the worker at rest, a timer set and the manual
// clock standing still: neither thread wakes, however long it lasts (watched
// over several of the intervals a polling worker would look at the clock
// in). The move that makes the timer due wakes the worker, which wakes the loop.
TEST_F(ZRTimerTest, NeitherTheLoopNorTheWorkerWakesBeforeATimerIsDue) {
    constexpr uint32_t kRestMs = 3000;
    const uint32_t ui = os::CurrentThreadId();
    Sink s;
    s.onTimer = [](uint32_t) { os::PostQuitMessage(0); };
    ASSERT_TRUE(ZRTimer::SetTimeout(1000, &s, 4));
    // The worker names itself once it runs.
    uint32_t worker = 0;
    for (int i = 0; i < 30000 && !(worker = testsupport::ThreadNamed("cv-timer")); ++i) os::RealSleep(1);
    if (worker == 0) ZRTimer::EraseTimerCallback(&s, 0);
    ASSERT_NE(worker, 0u);
    std::atomic<long> uiWakes{-1}, workerWakes{-1};
    std::atomic<bool> ended{false};
    std::thread observer([&] {
        // Both are at rest: the UI thread in its loop's poll, the worker in
        // its condition's wait.
        const std::vector<long> rest =
            testsupport::WaitAtRest({{ui, {SYS_poll, SYS_ppoll}}, {worker, {SYS_futex}}});
        const long u0 = rest.size() == 2 ? rest[0] : -1, w0 = rest.size() == 2 ? rest[1] : -1;
        long u = u0, w = w0;
        for (uint32_t i = 0; i < kRestMs && u == u0 && w == w0; ++i) {
            os::RealSleep(1);
            u = testsupport::ThreadSwitches(ui);
            w = testsupport::ThreadSwitches(worker);
        }
        uiWakes = u - u0;
        workerWakes = w - w0;
        clock->Advance(1000);
        // A loop the move did not wake is ended here, in real time.
        for (int i = 0; i < 30000 && !ended.load(); ++i) os::RealSleep(1);
        if (!ended.load()) os::PostThreadMessage(ui, os::WM_QUIT, 0, 0);
    });
    os::RunMessageLoop();
    ended = true;
    observer.join();
    EXPECT_EQ(s.fired, std::vector<uint32_t>{4});
    EXPECT_EQ(uiWakes.load(), 0);
    EXPECT_EQ(workerWakes.load(), 0);
}

std::atomic<int> g_asyncCalls{0};
std::atomic<uint32_t> g_asyncThread{0};
void CountAsync(void* arg) {
    g_asyncThread.store(os::CurrentThreadId());
    g_asyncCalls.fetch_add(*static_cast<int*>(arg));
}

TEST_F(ZRTimerTest, AsynchronousCallbacksFromOtherThreadsRunOnTheUiThread) {
    Sink s;
    ASSERT_TRUE(ZRTimer::SetInterval(1000, &s, 1));  // binds this thread
    static int one = 1;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([] {
            for (int i = 0; i < 25; ++i) ZRTimer::SetAsyncCallback(CountAsync, &one);
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(PumpUntil([] { return g_asyncCalls.load() >= 100; }));
    PumpFor(20);
    EXPECT_EQ(g_asyncCalls.load(), 100);
    EXPECT_EQ(g_asyncThread.load(), os::CurrentThreadId());
    ZRTimer::EraseTimerCallback(&s, 0);
}

}  // namespace
