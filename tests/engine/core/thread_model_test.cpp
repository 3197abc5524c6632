#include "engine/core/thread_model.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"
#include "tests/support/platform.h"

namespace {

// Real-time bound for waiting on another thread; never a time-out under test.
constexpr uint32_t kPatienceMs = 30000;

template <class F>
bool Eventually(F cond) {
    for (int i = 0; i < 30000; ++i) {
        if (cond()) return true;
        os::RealSleep(1);
    }
    return false;
}

// A thread whose body is given by the test.
class TestThread : public CThreadModel {
public:
    explicit TestThread(std::function<uint32_t(TestThread&)> body, bool idle = true, const char* name = "cv-test")
        : CThreadModel(name), body_(std::move(body)) {
        m_bIdlePriority = idle;
    }
    ~TestThread() override { Stop(kPatienceMs); }
    using CThreadModel::IsStopRequested;

    std::atomic<int> enters{0}, exits{0};

protected:
    void OnThreadEnter() override { ++enters; }
    void OnThreadExit() override { ++exits; }
    uint32_t Run() override { return body_(*this); }

private:
    std::function<uint32_t(TestThread&)> body_;
};

TEST(ThreadModel, StopIsSeenOncePerRequest) {
    std::atomic<bool> second_check{true};
    TestThread t([&](TestThread& self) {
        while (!self.IsStopRequested()) os::RealSleep(1);
        second_check = self.IsStopRequested();
        return 7u;
    });
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.IsRunning());
    EXPECT_NE(t.GetThreadId(), 0u);
    EXPECT_TRUE(t.Stop(kPatienceMs));
    EXPECT_FALSE(second_check.load());
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.GetExitCode(), 7u);
    EXPECT_EQ(t.enters.load(), 1);
    EXPECT_EQ(t.exits.load(), 1);
}

TEST(ThreadModel, StopWithoutThreadAndStartWhileHeldAreRefused) {
    // The thread runs until stopped, so it still holds its handle when Stop comes.
    TestThread t([&](TestThread& self) {
        while (!self.IsStopRequested()) os::RealSleep(1);
        return 0u;
    });
    EXPECT_FALSE(t.Stop(0));
    ASSERT_TRUE(t.Start());
    EXPECT_FALSE(t.Start());
    EXPECT_TRUE(t.Stop(kPatienceMs));
    EXPECT_FALSE(t.Stop(0));
}

TEST(ThreadModel, EndedThreadReleasesItsHandleSoStartWorksAgain) {
    std::atomic<int> runs{0};
    TestThread t([&](TestThread&) {
        ++runs;
        return 0u;
    });
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(t.Start());
        ASSERT_TRUE(Eventually([&] { return !t.IsRunning() && !t.HasThread(); }));
        EXPECT_EQ(runs.load(), round);
    }
    EXPECT_FALSE(t.Stop(0));
}

// A thread that ignores the stop event: Stop gives up after its wait, lets
// the thread go and reports the time-out's exit code; the late end of the
// abandoned thread must not release the handle of a thread started after it.
TEST(ThreadModel, StopOnThreadIgnoringStopReturnsAfterTimeOut) {
    os::Event gate(true, false), first_done(true, false);
    std::atomic<int> run_count{0};
    TestThread t([&](TestThread& self) {
        int n = ++run_count;
        if (n == 1) {
            gate.Wait();
            first_done.Set();
            return 5u;
        }
        while (!self.IsStopRequested()) os::RealSleep(1);
        return 0u;
    });
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(Eventually([&] { return run_count.load() == 1; }));
    EXPECT_TRUE(t.Stop(20));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_FALSE(t.HasThread());
    EXPECT_EQ(t.GetExitCode(), 1u);

    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(Eventually([&] { return run_count.load() == 2; }));
    gate.Set();
    ASSERT_TRUE(first_done.Wait(kPatienceMs));
    ASSERT_TRUE(Eventually([&] { return t.exits.load() == 1; }));
    os::RealSleep(20);  // let the abandoned thread finish its procedure
    EXPECT_TRUE(t.IsRunning());
    EXPECT_TRUE(t.HasThread());
    EXPECT_EQ(t.GetExitCode(), 1u);  // not overwritten by the abandoned thread's late result
    EXPECT_TRUE(t.Stop(kPatienceMs));
    EXPECT_EQ(t.exits.load(), 2);
    EXPECT_EQ(t.GetExitCode(), 0u);
}

TEST(ThreadModel, StopFromItsOwnThreadDoesNotWaitForItself) {
    std::atomic<int> stopped{-1};
    TestThread t([&](TestThread& self) {
        stopped = self.Stop(os::kInfinite) ? 1 : 0;
        return 0u;
    });
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(Eventually([&] { return stopped.load() != -1; }));
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_FALSE(t.HasThread());
    ASSERT_TRUE(Eventually([&] { return t.exits.load() == 1; }));
    os::RealSleep(20);  // the detached thread still finishes its procedure on t
}

// The body runs under the name its thread was given.
TEST(ThreadModel, TheThreadRunsUnderItsName) {
    std::string seen;
    os::Event done(true, false);
    TestThread t(
        [&](TestThread&) {
            seen = os::CurrentThreadName();
            done.Set();
            return 0u;
        },
        true, "cv-named");
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(done.Wait(kPatienceMs));
    EXPECT_EQ(seen, "cv-named");
}

struct PriorityCase {
    bool idle;
    int expected_policy;
};

void PrintTo(const PriorityCase& c, std::ostream* os) { *os << (c.idle ? "idle" : "normal"); }

class ThreadPriority : public ::testing::TestWithParam<PriorityCase> {};

// An idle thread is a background one (the batch policy: it never pre-empts
// another on waking) at the process's weight; a cleared flag leaves the
// thread as it was made.
TEST_P(ThreadPriority, IdleUnlessCleared) {
    const int base = getpriority(PRIO_PROCESS, id_t(os::CurrentThreadId()));
    std::atomic<int> policy{-100}, nice{-100};
    TestThread t(
        [&](TestThread&) {
            nice = getpriority(PRIO_PROCESS, id_t(os::CurrentThreadId()));
            policy = sched_getscheduler(0);
            return 0u;
        },
        GetParam().idle);
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(Eventually([&] { return policy.load() != -100; }));
    EXPECT_EQ(policy.load(), GetParam().expected_policy);
    EXPECT_EQ(nice.load(), base);
}

INSTANTIATE_TEST_SUITE_P(Flag, ThreadPriority,
                         ::testing::Values(PriorityCase{true, SCHED_BATCH}, PriorityCase{false, SCHED_OTHER}),
                         [](const auto& info) { return std::string(info.param.idle ? "Idle" : "Normal"); });

TEST(Mutex, RecursiveForItsHolder) {
    CMutex m;
    CAutoLock none(nullptr);  // a null guard does nothing
    ASSERT_TRUE(m.Lock());
    ASSERT_TRUE(m.Lock());  // the same thread again: no deadlock
    std::atomic<bool> other_got_it{false};
    std::atomic<long> other_tid{0};
    os::Thread other;
    ASSERT_TRUE(other.Start("cv-test", [&] {
        other_tid = testsupport::ThisThreadId();
        CAutoLock c(&m);
        other_got_it = true;
    }));
    EXPECT_TRUE(testsupport::WaitBlocked(other_tid));  // waiting for the mutex
    EXPECT_TRUE(m.Unlock());
    EXPECT_TRUE(testsupport::WaitBlocked(other_tid));
    EXPECT_FALSE(other_got_it.load());  // still held once
    EXPECT_TRUE(m.Unlock());
    ASSERT_TRUE(other.Join(kPatienceMs));
    EXPECT_TRUE(other_got_it.load());
}

}  // namespace
