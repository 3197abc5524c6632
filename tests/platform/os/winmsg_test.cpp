/*
 * Tests the window messages built on per-thread queues: finding windows, posting, sending,
 * quitting, waiting, the loop's hooks and the ownership of payloads. A window belongs to the
 * thread that made it, and its procedure runs there only. Tests on a single thread therefore take
 * messages from their own queue, while the others start an owner thread, get its window handle
 * through a promise and end its loop with kMsgQuit. Timing of the pump hook is checked on a manual
 * clock, so those results do not depend on the machine's speed.
 */
#include "platform/os/winmsg.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/thread.h"

namespace {

using namespace os;

// Numbers above WM_USER are left to programs, so these do not collide with system messages such as
// WM_CREATE.
constexpr uint32_t kMsgNumber = WM_USER + 1;
constexpr uint32_t kMsgQuit = WM_USER + 2;
constexpr uint32_t kMsgAdd = WM_USER + 3;

// The zero timeout makes this a look at the present state, never a wait.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A UI thread: makes a window and runs the loop until told to quit.
class UiThread {
public:
    // Returns only when the window exists, so a test can post or send at once. The window has to
    // be made inside the new thread, because that thread's queue will serve it.
    explicit UiThread(const char* name = "ui") {
        std::promise<WindowHandle> made;
        auto f = made.get_future();
        th_ = std::thread([this, name, &made] {
            // Set before the window is made: creation already calls Proc with WM_CREATE, which
            // compares against this id.
            threadId_ = CurrentThreadId();
            WindowHandle h = CreateHiddenWindow("uiclass", name, [this](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
                return Proc(w, m, wp, lp);
            });
            made.set_value(h);
            exitCode_ = RunMessageLoop();
        });
        hwnd_ = f.get();
    }
    ~UiThread() {
        // A test that called Join has already ended the thread, and joining twice would throw.
        if (th_.joinable()) {
            PostMessage(hwnd_, kMsgQuit, 0, 0);
            th_.join();
        }
    }
    void Join() { th_.join(); }

    WindowHandle hwnd() const { return hwnd_; }
    uint32_t threadId() const { return threadId_; }
    // Meaningful after Join only; the UI thread writes it when its loop ends.
    int exitCode() const { return exitCode_; }
    std::vector<std::pair<uintptr_t, intptr_t>> Received() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }
    // Atomic because Proc sets it on whichever thread runs it while the test reads it from
    // another.
    std::atomic<bool> wrongThread{false};

private:
    intptr_t Proc(WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        if (CurrentThreadId() != threadId_) wrongThread = true;
        switch (m) {
            case kMsgNumber: {
                std::lock_guard<std::mutex> g(mu_);
                got_.emplace_back(wp, lp);
                return 0;
            }
            case kMsgAdd:
                return intptr_t(wp) + lp;
            case kMsgQuit:
                // The wParam becomes the loop's return value, so posting kMsgQuit with 7 gives
                // exit code 7.
                PostQuitMessage(int(wp));
                return 0;
            default:
                return DefWindowProc(w, m, wp, lp);
        }
    }

    // Assigned in the constructor's body, when the members declared below it already have their
    // initial values; a thread started in the initializer list could have its writes overwritten.
    std::thread th_;
    WindowHandle hwnd_ = 0;
    uint32_t threadId_ = 0;
    int exitCode_ = -1;
    std::mutex mu_;
    std::vector<std::pair<uintptr_t, intptr_t>> got_;
};

TEST(WinMsg, WindowsAreFoundByNameAndGoneAfterDestroy) {
    std::vector<uint32_t> seen;
    auto proc = [&seen](WindowHandle, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
        seen.push_back(m);
        return 0;
    };
    WindowHandle a = CreateHiddenWindow("zrimntfier", "zrimntfier", proc);
    WindowHandle b = CreateHiddenWindow("other", "CamvaleMessageWnd", proc);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    // Each creation runs the procedure with WM_CREATE before it returns, without any pumping.
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_CREATE}));
    EXPECT_EQ(FindWindow("zrimntfier", nullptr), a);
    EXPECT_EQ(FindWindow(nullptr, "CamvaleMessageWnd"), b);
    // When both names are given, one window must match both: here the class is b's and the title
    // is a's.
    EXPECT_EQ(FindWindow("other", "zrimntfier"), 0u);
    EXPECT_EQ(GetWindowThreadId(a), CurrentThreadId());
    EXPECT_EQ(CreateHiddenWindow("", "x", proc), 0u);
    EXPECT_EQ(CreateHiddenWindow("c", "x", nullptr), 0u);

    ASSERT_TRUE(PostMessage(a, kMsgNumber, 1, 0));
    ASSERT_TRUE(DestroyWindow(a));
    // WM_DESTROY is delivered inside DestroyWindow, so it is already the last entry here.
    EXPECT_EQ(seen.back(), uint32_t(WM_DESTROY));
    EXPECT_FALSE(IsWindow(a));
    EXPECT_EQ(FindWindow("zrimntfier", nullptr), 0u);
    EXPECT_FALSE(PostMessage(a, kMsgNumber, 2, 0));
    EXPECT_EQ(SendMessage(a, kMsgNumber, 3, 0), 0);
    EXPECT_FALSE(DestroyWindow(a));
    // The message queued before the destroy went with the window.
    WindowMessage m;
    EXPECT_FALSE(PeekMessage(m));
    // A new window never takes the old one's id.
    WindowHandle c = CreateHiddenWindow("zrimntfier", "zrimntfier", proc);
    // With a reused id, a handle kept from the destroyed window would reach the new one.
    EXPECT_NE(c, a);
}

TEST(WinMsg, PostsFromManyThreadsArriveInOrderOnTheOwnerThread) {
    UiThread ui;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&ui, t] {
            // The wParam names the poster and the lParam is its running number, which the order
            // check below relies on.
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessage(ui.hwnd(), kMsgNumber, uintptr_t(t), i));
        });
    }
    for (auto& p : posters) p.join();
    // Posted after all posters were joined, so the 2000 numbers are in the queue ahead of it.
    PostMessage(ui.hwnd(), kMsgQuit, 7, 0);
    ui.Join();
    EXPECT_EQ(ui.exitCode(), 7);
    EXPECT_FALSE(ui.wrongThread);
    auto got = ui.Received();
    ASSERT_EQ(got.size(), size_t(kThreads * kEach));
    std::vector<intptr_t> next(kThreads, 0);
    // Order is promised per poster only: (0,0), (2,0), (0,1) passes, while (0,1) before (0,0)
    // fails.
    for (auto [t, i] : got) EXPECT_EQ(i, next[t]++);
}

TEST(WinMsg, QuitComesAfterThePostedMessages) {
    WindowHandle w = CreateHiddenWindow("c", "t", [](WindowHandle, uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    PostMessage(w, kMsgNumber, 1, 0);
    // The quit is held back until no posted message is left, so even the message posted after it
    // comes out first.
    PostQuitMessage(3);
    PostMessage(w, kMsgNumber, 2, 0);
    WindowMessage m;
    ASSERT_TRUE(PeekMessage(m, false));  // looking does not take it
    EXPECT_EQ(m.wParam, 1u);
    ASSERT_TRUE(GetMessage(m));
    EXPECT_EQ(m.wParam, 1u);
    ASSERT_TRUE(GetMessage(m));
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_FALSE(GetMessage(m));
    EXPECT_EQ(m.message, uint32_t(WM_QUIT));
    EXPECT_EQ(m.wParam, 3u);
    // The quit is reported once; taking it leaves the queue empty.
    EXPECT_FALSE(PeekMessage(m));
}

TEST(WinMsg, SendRunsOnTheOwnerThreadAndReturnsItsResult) {
    UiThread ui;
    EXPECT_EQ(SendMessage(ui.hwnd(), kMsgAdd, 40, 2), 42);
    // From several threads at once.
    std::vector<std::future<intptr_t>> results;
    for (int i = 0; i < 8; ++i)
        results.push_back(std::async(std::launch::async, [&ui, i] { return SendMessage(ui.hwnd(), kMsgAdd, uintptr_t(i), 100); }));
    // Each sender must get its own answer, for example 103 for i = 3, although all eight wait at
    // the same time.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].get(), 100 + i);
    EXPECT_FALSE(ui.wrongThread);

    // On the owner's own thread the procedure is called directly.
    intptr_t direct = 0;
    WindowHandle mine = CreateHiddenWindow("c", "mine", [](WindowHandle, uint32_t m, uintptr_t wp, intptr_t) {
        return m == kMsgAdd ? intptr_t(wp) * 2 : 0;
    });
    // No loop runs on this thread, so a send that was queued instead of called directly would
    // never return.
    direct = SendMessage(mine, kMsgAdd, 21, 0);
    EXPECT_EQ(direct, 42);
}

TEST(WinMsg, SendsBetweenTwoThreadsDoNotDeadlock) {
    // The UI window's procedure sends back to a window of the sending thread
    // while that thread waits in its own SendMessage.
    WindowHandle mine = CreateHiddenWindow("c", "back", [](WindowHandle, uint32_t m, uintptr_t wp, intptr_t) {
        return m == kMsgAdd ? intptr_t(wp) + 1 : 0;
    });
    std::promise<WindowHandle> made;
    std::thread other([&made, mine] {
        WindowHandle h = CreateHiddenWindow("c", "fwd", [mine](WindowHandle, uint32_t m, uintptr_t wp, intptr_t) -> intptr_t {
            if (m == kMsgQuit) {
                PostQuitMessage(0);
                return 0;
            }
            return m == kMsgAdd ? SendMessage(mine, kMsgAdd, wp * 10, 0) : 0;
        });
        made.set_value(h);
        RunMessageLoop();
    });
    WindowHandle fwd = made.get_future().get();
    // The value goes 4, then 40 to the window here, which returns 41. This thread has to serve
    // that inner send while it waits for the outer one, or both threads would wait forever.
    EXPECT_EQ(SendMessage(fwd, kMsgAdd, 4, 0), 41);
    PostMessage(fwd, kMsgQuit, 0, 0);
    other.join();
}

TEST(WinMsg, SendToAWindowWhoseThreadEndsReturnsZero) {
    std::promise<WindowHandle> made;
    std::promise<void> release;
    std::thread owner([&] {
        // Returns 5 so that the expected 0 can only mean that the procedure did not answer the
        // send.
        WindowHandle h = CreateHiddenWindow("c", "short", [](WindowHandle, uint32_t, uintptr_t, intptr_t) { return intptr_t(5); });
        made.set_value(h);
        release.get_future().wait();  // never pumps; ends with the send pending
    });
    WindowHandle h = made.get_future().get();
    auto pending = std::async(std::launch::async, [h] { return SendMessage(h, kMsgAdd, 1, 1); });
    // Let the send get queued, then end the owner without pumping.
    RealSleep(20);
    release.set_value();
    owner.join();
    // Holds even if the send starts late, since sending to a window that is gone gives 0 as well.
    EXPECT_EQ(pending.get(), 0);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, kMsgNumber, 0, 0));
}

TEST(WinMsg, AFullQueueRefusesPosts) {
    WindowHandle w = CreateHiddenWindow("c", "full", [](WindowHandle, uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    for (size_t i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(PostMessage(w, kMsgNumber, i, 0));
    EXPECT_FALSE(PostMessage(w, kMsgNumber, 0, 0));
    // The limit belongs to the thread's queue, so messages posted to the thread count against it
    // like those for its windows.
    EXPECT_FALSE(PostThreadMessage(CurrentThreadId(), kMsgNumber, 0, 0));
    WindowMessage m;
    ASSERT_TRUE(PeekMessage(m));
    // The oldest message is still first: a refused post pushes nothing out.
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_TRUE(PostMessage(w, kMsgNumber, 0, 0));
    EXPECT_EQ(PostedMessageCount(), kMaxPostedMessages);
}

TEST(WinMsg, ThreadMessagesAndDispatch) {
    int calls = 0;
    WindowHandle w = CreateHiddenWindow("c", "d", [&calls](WindowHandle, uint32_t, uintptr_t, intptr_t) {
        ++calls;
        return intptr_t(9);
    });
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), kMsgNumber, 5, 6));
    EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0u, kMsgNumber, 5, 6));  // no such thread
    WindowMessage m;
    ASSERT_TRUE(PeekMessage(m));
    // A message posted to the thread has no window, so dispatching it finds no procedure to call
    // and yields 0.
    EXPECT_EQ(m.hwnd, 0u);
    EXPECT_EQ(DispatchMessage(m), 0);
    EXPECT_EQ(calls, 1);  // WM_CREATE only

    // Another thread cannot run this thread's window procedure.
    std::thread([w] { EXPECT_EQ(DispatchMessage(WindowMessage{w, kMsgNumber, 0, 0}), 0); }).join();
    EXPECT_EQ(calls, 1);
    // Dispatch works on the message it is given, which need not have come from the queue.
    EXPECT_EQ(DispatchMessage(WindowMessage{w, kMsgNumber, 0, 0}), 9);
}

TEST(WinMsg, TheQueueDescriptorShowsWaitingMessages) {
    WindowHandle w = CreateHiddenWindow("c", "fd", [](WindowHandle, uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    const int fd = GetQueueWakeFd();
    ASSERT_GE(fd, 0);
    WindowMessage m;
    EXPECT_FALSE(PeekMessage(m));
    EXPECT_FALSE(Readable(fd));
    std::thread([w] { PostMessage(w, kMsgNumber, 1, 0); }).join();
    EXPECT_TRUE(Readable(fd));
    PostMessage(w, kMsgNumber, 2, 0);
    ASSERT_TRUE(PeekMessage(m));
    ASSERT_TRUE(PeekMessage(m));
    // The empty look comes before the check of the descriptor, which must then be quiet although
    // two posts had signalled it.
    EXPECT_FALSE(PeekMessage(m));
    EXPECT_FALSE(Readable(fd));  // drained: no busy wake for a toolkit polling it
}

TEST(WinMsg, WaitEndsForAWatchedDescriptorOrTheHook) {
    // A watched descriptor ends the wait with no message queued.
    int efd = ::eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    WatchFd(efd);
    std::thread([efd] {
        uint64_t one = 1;
        ASSERT_EQ(::write(efd, &one, sizeof one), ssize_t(sizeof one));
    }).join();
    // The write is already done, and an eventfd stays readable until it is read, so this wait ends
    // at once.
    WaitMessage();
    EXPECT_EQ(PostedMessageCount(), 0u);
    // Unwatched before it is closed, because the system may give the same number to another
    // descriptor.
    UnwatchFd(efd);
    ::close(efd);

    // A hook replaces the wait; it is given the queue's descriptor.
    int hookFd = -2, hookCalls = 0;
    SetWaitHook([&](int fd) {
        hookFd = fd;
        ++hookCalls;
    });
    WaitMessage();
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(hookFd, GetQueueWakeFd());
    // Nothing to wait for when a message is queued.
    WindowHandle w = CreateHiddenWindow("c", "h", [](WindowHandle, uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    PostMessage(w, kMsgNumber, 0, 0);
    WaitMessage();
    EXPECT_EQ(hookCalls, 1);
    // The hook refers to locals of this test and must be gone before they are.
    SetWaitHook(nullptr);
}

// A queue that never empties: each of 40 messages takes 5 ms of the manual
// clock and posts the next, so the wait hook never runs.
class BusyQueue : public ::testing::Test {
protected:
    void SetUp() override {
        SetClock(&clock);
        w = CreateHiddenWindow("c", "busy", [this](WindowHandle self, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
            if (m != kMsgNumber) return 0;
            clock.Advance(5);
            // The 40th message posts no successor, so the queue runs empty and the quit can come
            // out.
            if (++handled == 40) PostQuitMessage(0);
            else PostMessage(self, kMsgNumber, 0, 0);
            return 0;
        });
        SetWaitHook([this](int) { ++waits; });
    }
    void TearDown() override {
        // The hooks refer to the fixture or to a test's locals, and the clock is a member, so all
        // three are taken back before those objects end.
        SetPumpHook(nullptr, 0);
        SetWaitHook(nullptr);
        SetClock(nullptr);
    }
    void Run() {
        PostMessage(w, kMsgNumber, 0, 0);
        EXPECT_EQ(RunMessageLoop(), 0);
        EXPECT_EQ(handled, 40);
        EXPECT_EQ(waits, 0);
    }
    ManualClock clock{1000};
    WindowHandle w{};
    int handled = 0;
    int waits = 0;
};

TEST_F(BusyQueue, StillRunsThePumpHook) {
    std::vector<uint32_t> pumps;
    SetPumpHook([&] { pumps.push_back(clock.TickCount()); }, 20);
    Run();
    // 200 ms of work: the hook ran every 20 ms of it, not once per message, and
    // not after the last (nothing posted waits then).
    ASSERT_EQ(pumps.size(), 9u);
    for (size_t i = 0; i < pumps.size(); ++i) EXPECT_EQ(pumps[i], 1020u + 20u * i);
}

// A pump that takes longer than its interval (painting on a slow machine)
// still leaves the messages their interval between two pumps, instead of
// one message per pump.
TEST_F(BusyQueue, StillGetsItsIntervalAfterASlowPump) {
    std::vector<int> handledAtPump;
    SetPumpHook([&] {
        handledAtPump.push_back(handled);
        // Longer than the 20 ms interval: were the interval counted from the start of a pump, the
        // next one would be due after a single message.
        clock.Advance(50);
    }, 20);
    Run();
    // Four messages of 5 ms before each pump, none after the last.
    ASSERT_EQ(handledAtPump.size(), 9u);
    // Gives 4, 8 and so on up to 36.
    for (size_t i = 0; i < handledAtPump.size(); ++i) EXPECT_EQ(handledAtPump[i], 4 * int(i + 1));
}

TEST(WinMsg, LoopCallsIdleAfterEachMessage) {
    WindowHandle w = CreateHiddenWindow("c", "idle", [](WindowHandle, uint32_t m, uintptr_t wp, intptr_t) -> intptr_t {
        if (m == kMsgQuit) PostQuitMessage(int(wp));
        return 0;
    });
    for (int i = 0; i < 3; ++i) PostMessage(w, kMsgNumber, 0, 0);
    PostMessage(w, kMsgQuit, 11, 0);
    int idle = 0;
    EXPECT_EQ(RunMessageLoop([&idle] { ++idle; }), 11);
    // Three numbers and the quit message: idle also runs after the message whose procedure asked
    // to quit.
    EXPECT_EQ(idle, 4);
}

// A message that owns its payload frees it exactly once, whichever way it
// ends: dispatched (the procedure frees it), its window destroyed first, its
// thread's queue ended first; a refused post leaves it with the caller.
struct CountedPayload {
    // Counts payloads not yet freed. Atomic because they are made and freed on the case's thread
    // and also checked from the test's.
    static std::atomic<int> live;
    CountedPayload() { ++live; }
    ~CountedPayload() { --live; }
};
std::atomic<int> CountedPayload::live{0};

// Passed along with a post, for the queue to call when the message is dropped undelivered; once
// dispatched, the payload is FreeingProc's to free.
void DropPayload(uintptr_t, intptr_t lParam) { delete reinterpret_cast<CountedPayload*>(lParam); }

intptr_t FreeingProc(WindowHandle, uint32_t msg, uintptr_t, intptr_t lParam) {
    if (msg == kMsgNumber) delete reinterpret_cast<CountedPayload*>(lParam);
    return 0;
}

TEST(WinMsg, AnOwnedPayloadIsFreedOnceHoweverItsMessageEnds) {
    enum class End { Dispatched, WindowDestroyed, ThreadEnded, Refused };
    const struct {
        const char* name;
        End end;
    } cases[] = {{"dispatched", End::Dispatched},
                 {"window destroyed", End::WindowDestroyed},
                 {"thread ended", End::ThreadEnded},
                 {"refused", End::Refused}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(CountedPayload::live.load(), 0);
        // Each case has its own thread, so that its end discards whatever is still queued.
        std::thread([&c] {
            WindowHandle w = CreateHiddenWindow("owned", "owned", FreeingProc);
            if (c.end == End::Refused) {
                // The fillers carry no payload, so the count below is about the refused one alone.
                for (size_t i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(PostMessage(w, kMsgAdd, 0, 0));
                auto* p = new CountedPayload;
                EXPECT_FALSE(PostMessage(w, kMsgNumber, 0, reinterpret_cast<intptr_t>(p), DropPayload));
                EXPECT_EQ(CountedPayload::live.load(), 1);  // still the caller's
                delete p;
                return;
            }
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(PostMessage(w, kMsgNumber, 0, reinterpret_cast<intptr_t>(new CountedPayload), DropPayload));
            EXPECT_EQ(CountedPayload::live.load(), 3);
            // The thread-ended case takes neither branch and returns with three messages still
            // queued.
            if (c.end == End::Dispatched) {
                WindowMessage m;
                while (PeekMessage(m)) DispatchMessage(m);
            } else if (c.end == End::WindowDestroyed) {
                EXPECT_TRUE(DestroyWindow(w));
            }
        }).join();
        // Checked after the join, when the thread's cleanup is over. A payload left behind would
        // make this positive, one freed twice negative.
        EXPECT_EQ(CountedPayload::live.load(), 0);
    }
}

TEST(WinMsg, AThreadsWindowsEndWithIt) {
    WindowHandle h = 0;
    // The join ends the owner before h is read, so the checks below see a window whose thread is
    // gone without DestroyWindow having been called.
    std::thread([&h] { h = CreateHiddenWindow("gone", "gone", [](WindowHandle, uint32_t, uintptr_t, intptr_t) { return intptr_t(0); }); })
        .join();
    ASSERT_NE(h, 0u);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(FindWindow("gone", nullptr), 0u);
    EXPECT_FALSE(PostMessage(h, kMsgNumber, 0, 0));
}

}  // namespace
