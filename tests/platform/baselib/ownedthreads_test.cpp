/*
 * Checks that threads owned by the base library end when Util::Threads::JoinAll is called, even
 * while blocked in a long wait. For each row of kOwners the parameterised test joins what is
 * already running, takes a thread count, lets the row start its thread, joins again and compares
 * the counts. The other tests cover a reaper that ends by itself, a timer worker started again
 * after a join, and a thread that joins itself. The rows share the fixture's download, listener,
 * child list and condition variable, so TearDown joins the threads before those members are
 * destroyed.
 */
#include "platform/baselib/ownedthreads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/baselib/core.h"
#include "platform/baselib/httpdownload.h"
#include "platform/baselib/zrtimer.h"
#include "platform/os/process.h"
#include "platform/os/thread.h"
#include "tests/platform/baselib/testutil.h"

namespace {


// Waits (real time) until the kernel lists at most n threads; the count.
size_t WaitForTasksAtMost(size_t n) {
    // The fixture's clock is manual and moves only when a test advances it, so this deadline uses
    // steady_clock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (testsupport::ThreadCount() > n && std::chrono::steady_clock::now() < deadline) os::RealSleep(1);
    // After a timeout this is still above n, so the caller's comparison fails instead of the test
    // hanging.
    return testsupport::ThreadCount();
}

// A loopback listener that never accepts: a request to it waits for an
// answer that does not come.
class SilentServer {
public:
    // The kernel completes connections from the listen backlog, so a client connects and sends its
    // request although accept is never called.
    SilentServer() {
        fd_ = basetest::ListenLoopback(port_);
    }
    ~SilentServer() { ::close(fd_); }
    std::u16string Url() const { return ZRUtf8ToUtf16("http://127.0.0.1:" + std::to_string(port_) + "/x"); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class OwnedThreads : public ::testing::Test {
public:
    void SetUp() override {
        // An HTTP client that honours these variables would send the request to a proxy instead of
        // to SilentServer.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        Util::Misc::SetMainAndLogicThreadId(os::CurrentThreadId(), 0);
    }
    void TearDown() override {
        // Joining comes first: thread bodies and wakers refer to members of this fixture, and the
        // reaper must be gone before waitpid below collects the same children.
        Util::Threads::JoinAll();
        ZRTimer::Reset();
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    basetest::ScopedManualClock clock;
    basetest::TempDir dir;
    // Declared before download, so it is destroyed after it and the socket stays open for as long
    // as the download object exists.
    SilentServer silent;
    CZRHttpDownload download;
    std::vector<pid_t> children;
    // For the row of a thread of its own.
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
};

// One row of the parameterised test. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits or underscores; the text in what is printed when a check
// fails.
struct Owner {
    const char* name;
    const char* what;
    // Starts the owner's thread, left blocked in its longest wait.
    std::function<void(OwnedThreads&)> start;
};

class OwnedThreadEnds : public OwnedThreads, public ::testing::WithParamInterface<Owner> {};

const Owner kOwners[] = {
    {"Download", "a download waiting for a server that does not answer",
     [](OwnedThreads& t) {
         // A failed ASSERT here leaves only the lambda; the test body then goes on to its own
         // checks.
         ASSERT_EQ(t.download.Download(t.silent.Url().c_str(), nullptr, nullptr, 0), S_OK);
     }},
    {"IdleTimerWorker", "the timer worker waiting for a first timer", [](OwnedThreads&) { ZRTimer::AttachToCurrentThread(); }},
    {"WaitingTimerWorker",
     "the timer worker waiting for a timer an hour off",
     [](OwnedThreads&) {
         // Static, because the timer still refers to the sink after this lambda has returned. The
         // reference counts are constants, so releasing it never deletes it.
         static struct : IZRTimerCallback {
             HRESULT QueryInterface(const zr::IID&, void** out) override {
                 *out = nullptr;
                 return E_NOINTERFACE;
             }
             uint32_t AddRef() override { return 2; }
             uint32_t Release() override { return 1; }
             HRESULT OnTimer(uint32_t) override { return S_OK; }
         } sink;
         // 3600000 ms is 60 * 60 * 1000, and as this row never advances the manual clock the timer
         // cannot come due.
         ASSERT_TRUE(ZRTimer::SetInterval(3600000, &sink, 1));
     }},
    {"ChildReaper", "the reaper waiting for a child that runs on",
     [](OwnedThreads& t) {
         os::StartOptions o;
         o.searchPath = true;
         o.quiet = true;
         pid_t pid = os::StartProcess("sleep", {"sleep", "600"}, o);
         ASSERT_GT(pid, 0);
         // Recorded so that TearDown kills it; otherwise the child would sleep on for ten minutes
         // after the test.
         t.children.push_back(pid);
         Util::Threads::ReapChild(pid);
     }},
    {"OwnThread", "a thread of its own waiting until woken",
     [](OwnedThreads& t) {
         Util::Threads::Start(
             "cv-test",
             [&t] {
                 std::unique_lock<std::mutex> lk(t.mu);
                 t.cv.wait(lk, [&t] { return t.stop; });
             },
             [&t] {
                 // The flag is set under the mutex. Without it, the change and the notify could
                 // fall between the waiter's test of stop and its going to sleep, and the wake-up
                 // would be lost.
                 std::lock_guard<std::mutex> g(t.mu);
                 t.stop = true;
                 t.cv.notify_all();
             });
     }},
};

TEST_P(OwnedThreadEnds, JoiningWakesTheBlockedThreadAndLeavesNoneRunning) {
    // The timer worker started with the UI thread's binding is ended first.
    Util::Threads::JoinAll();
    // Taken after the join, so a worker left from the set-up does not count towards the baseline.
    const size_t before = testsupport::ThreadCountBaseline();
    GetParam().start(*this);
    ASSERT_GE(Util::Threads::Count(), 1u) << GetParam().what;
    ASSERT_GT(testsupport::ThreadCount(), before) << GetParam().what;
    const auto t0 = std::chrono::steady_clock::now();
    Util::Threads::JoinAll();
    // Woken, not waited out: each wait above is far longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << GetParam().what;
    EXPECT_EQ(Util::Threads::Count(), 0u) << GetParam().what;
    // Compared at once, without polling: when JoinAll returns, the thread must already be gone for
    // the kernel too.
    EXPECT_EQ(testsupport::ThreadCount(), before) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Owners, OwnedThreadEnds, ::testing::ValuesIn(kOwners),
                         [](const ::testing::TestParamInfo<Owner>& i) { return std::string(i.param.name); });

TEST_F(OwnedThreads, AChildThatEndsIsCollectedAndTheReaperEndsByItself) {
    Util::Threads::JoinAll();
    const size_t before = testsupport::ThreadCountBaseline();
    os::StartOptions o;
    o.searchPath = true;
    o.quiet = true;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = os::StartProcess("true", {"true"}, o);
        ASSERT_GT(pid, 0);
        Util::Threads::ReapChild(pid);
    }
    // The child count can reach zero a little before the reaper's thread has ended, which is why
    // the thread count below is polled.
    ASSERT_TRUE(basetest::PumpUntil([] { return Util::Threads::ChildCount() == 0; }));
    EXPECT_EQ(Util::Threads::ChildCount(), 0u);
    // The reaper's thread ends once no child is left.
    EXPECT_EQ(WaitForTasksAtMost(before), before);
}

TEST_F(OwnedThreads, ATimerSetAfterTheThreadsWereJoinedStillFires) {
    struct Sink : IZRTimerCallback {
        HRESULT QueryInterface(const zr::IID&, void** out) override {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        uint32_t AddRef() override { return 2; }
        uint32_t Release() override { return 1; }
        HRESULT OnTimer(uint32_t) override {
            ++fired;
            return S_OK;
        }
        int fired = 0;
    } sink;
    ZRTimer::AttachToCurrentThread();
    // Ends the worker that attaching started, so SetTimeout has to start a new one.
    Util::Threads::JoinAll();
    ASSERT_EQ(Util::Threads::Count(), 0u);
    ASSERT_TRUE(ZRTimer::SetTimeout(100, &sink, 1));
    EXPECT_EQ(Util::Threads::Count(), 1u);  // the worker again
    // Moves the manual clock exactly to the due time: 100 ms set, 100 ms advanced.
    clock->Advance(100);
    ASSERT_TRUE(basetest::PumpUntil([&] { return sink.fired >= 1; }));
    EXPECT_EQ(sink.fired, 1);
}

TEST_F(OwnedThreads, JoiningAThreadFromItselfOnlyWakesIt) {
    bool woken = false;
    Util::Threads::Id id = 0;
    std::mutex m;
    std::condition_variable c;
    bool ready = false;
    // The body reads id, which is assigned only when Start returns. Waiting for ready, set under
    // the mutex after that assignment, keeps the thread from passing 0 to Join.
    id = Util::Threads::Start(
        "cv-test",
        [&] {
            std::unique_lock<std::mutex> lk(m);
            c.wait(lk, [&] { return ready; });
            lk.unlock();
            Util::Threads::Join(id);  // must not wait for itself
        },
        [&] { woken = true; });
    ASSERT_NE(id, 0u);
    {
        std::lock_guard<std::mutex> g(m);
        ready = true;
    }
    c.notify_all();
    Util::Threads::JoinAll();
    EXPECT_TRUE(woken);
    EXPECT_EQ(Util::Threads::Count(), 0u);
}

}  // namespace
