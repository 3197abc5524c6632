// The UI thread's one queue and one timer list: ui::PostTask and
// ZRTimer::SetAsyncCallback post into ZRTimer's queue, ui::SetTimer sets
// ZRTimer timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/baselib/ownedthreads.h"
#include "platform/baselib/zrtimer.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "tests/platform/ui/ui_testing.h"
#include "tests/support/platform.h"

namespace {

using testsupport::ThreadNamed;
using testsupport::ThreadSwitches;

class PostTask : public uitest::UiTest {
protected:
    void TearDown() override {
        uitest::UiTest::TearDown();
        ZRTimer::Reset();
        Util::Threads::JoinAll();
    }
    // Runs the loop's messages until done() holds (real time, bounded).
    bool PumpUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            os::WindowMessage m;
            while (os::PeekMessage(m)) os::DispatchMessage(m);
            if (!done()) os::RealSleep(1);
        }
        return true;
    }
};

TEST_F(PostTask, TasksFromOtherThreadsRunInTheirOrderOnTheUiThread) {
    constexpr int kThreads = 4, kEach = 500;
    const uint32_t ui = os::CurrentThreadId();
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offThread{0};
    int ran = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ui::PostTask([&, t, i] {
                    if (os::CurrentThreadId() != ui) ++offThread;
                    seen[size_t(t)].push_back(i);
                    ++ran;
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(PumpUntil([&] { return ran >= kThreads * kEach; }));
    EXPECT_EQ(ran, kThreads * kEach);
    EXPECT_EQ(offThread.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[size_t(t)].size(), size_t(kEach)) << "poster " << t;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[size_t(t)][size_t(i)], i) << "poster " << t;
    }
    EXPECT_EQ(ZRTimer::PendingTaskCount(), 0u);
}

void AppendTwo(void* arg) { static_cast<std::vector<int>*>(arg)->push_back(2); }

TEST_F(PostTask, TheAsynchronousCallbackSharesTheQueueAndItsOrder) {
    std::vector<int> order;
    ui::PostTask([&] { order.push_back(1); });
    ASSERT_TRUE(ZRTimer::SetAsyncCallback(&AppendTwo, &order));
    ui::PostTask([&] { order.push_back(3); });
    EXPECT_EQ(ZRTimer::PendingTaskCount(), 3u);
    ASSERT_TRUE(PumpUntil([&] { return order.size() >= 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(PostTask, ATaskPostedByATaskRunsAfterTheOnesBefore) {
    std::vector<int> order;
    ui::PostTask([&] {
        order.push_back(1);
        ui::PostTask([&] { order.push_back(3); });
    });
    ui::PostTask([&] { order.push_back(2); });
    ASSERT_TRUE(PumpUntil([&] { return order.size() >= 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(PostTask, QueuedTasksAreDestroyedUnrunAtShutdownAndLaterOnesDoNotRun) {
    auto payload = std::make_shared<int>(0);
    int ran = 0;
    for (int i = 0; i < 3; ++i) ui::PostTask([&ran, payload] { ++ran; });
    EXPECT_EQ(payload.use_count(), 4);
    ui::Shutdown();
    ZRTimer::Reset();
    // The queue owned the payloads and let them go without running them.
    EXPECT_EQ(payload.use_count(), 1);
    ui::PostTask([&ran, payload] { ++ran; });
    ui::Pump();
    os::WindowMessage m;
    while (os::PeekMessage(m)) os::DispatchMessage(m);
    EXPECT_EQ(ran, 0);
    // Held until a UI thread takes the queue again.
    EXPECT_EQ(ZRTimer::PendingTaskCount(), 1u);
    ZRTimer::Reset();
    EXPECT_EQ(payload.use_count(), 1);
}

TEST_F(PostTask, ToolkitTimersAreZRTimerTimers) {
    const size_t before = ZRTimer::TimerCount();
    int once = 0, every = 0;
    ui::TimerId a = ui::SetTimer(100, [&] { ++once; }, false);
    ui::TimerId b = ui::SetTimer(50, [&] { ++every; }, true);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(ZRTimer::TimerCount(), before + 2);
    EXPECT_EQ(ui::NextTimerDelay(), 50u);
    clock_.Advance(100);
    ASSERT_TRUE(PumpUntil([&] { return once >= 1 && every >= 1; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(every, 1);  // late: fires once and keeps its phase
    EXPECT_EQ(ZRTimer::TimerCount(), before + 1);
    ui::KillTimer(b);
    EXPECT_EQ(ZRTimer::TimerCount(), before);
    EXPECT_EQ(ui::NextTimerDelay(), UINT32_MAX);
}

// The loop at rest with a timer set and the manual clock standing still:
// neither the UI thread nor the timer worker wakes, however long it lasts
// (watched over several of the one-second bounds a polling wait would take).
// The move of the clock that makes the timer due wakes the loop, which runs it.
TEST_F(PostTask, AnIdleLoopSleepsUntilItsTimerIsDue) {
    constexpr uint32_t kRestMs = 3000;
    const uint32_t ui = os::CurrentThreadId();
    std::atomic<bool> fired{false};
    ASSERT_NE(ui::SetTimer(1000, [&] { fired = true; os::PostQuitMessage(0); }, false), 0u);
    // The worker names itself once it runs.
    uint32_t worker = 0;
    for (int i = 0; i < 30000 && !(worker = ThreadNamed("cv-timer")); ++i) os::RealSleep(1);
    ASSERT_NE(worker, 0u);
    std::atomic<long> uiWakes{-1}, workerWakes{-1};
    std::thread observer([&] {
        // Both are at rest: the UI thread in its loop's poll, the worker in
        // its condition's wait.
        const std::vector<long> rest =
            testsupport::WaitAtRest({{ui, {SYS_poll, SYS_ppoll}}, {worker, {SYS_futex}}});
        if (rest.size() != 2) {  // never at rest: the counts stay -1
            os::PostThreadMessage(ui, os::WM_QUIT, 0, 0);
            return;
        }
        const long before = rest[0], w0 = rest[1];
        long u = before;
        for (uint32_t i = 0; i < kRestMs && u == before; ++i) {
            os::RealSleep(1);
            u = ThreadSwitches(ui);
        }
        uiWakes = u - before;
        workerWakes = ThreadSwitches(worker) - w0;
        clock_.Advance(1000);
        // A loop the move did not wake is ended here, in real time.
        for (int i = 0; i < 30000 && !fired.load(); ++i) os::RealSleep(1);
        if (!fired.load()) os::PostThreadMessage(ui, os::WM_QUIT, 0, 0);
    });
    os::RunMessageLoop();
    observer.join();
    EXPECT_TRUE(fired.load());
    EXPECT_EQ(uiWakes.load(), 0);
    EXPECT_EQ(workerWakes.load(), 0);
}

}  // namespace
