#include "engine/base/rwlock.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "tests/support/platform.h"

namespace {

// Waits in real time until cond holds (for a thread to reach a blocking call).
template <class F>
bool Eventually(F cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        os::RealSleep(1);
    }
    return false;
}

TEST(RWLock, ReaderNeverOvertakesQueuedWriter) {
    CRWLock lock;
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](const char* s) {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(s);
    };
    ASSERT_TRUE(lock.RdLock());  // reader A
    std::atomic<long> wTid{0}, bTid{0};
    std::thread w([&] {
        wTid = testsupport::ThisThreadId();
        lock.WrLock();
        note("W");
        lock.UnLock();
    });
    ASSERT_TRUE(testsupport::WaitBlocked(wTid));  // W waits behind A
    std::thread b([&] {
        bTid = testsupport::ThisThreadId();
        lock.RdLock();
        note("B");
        lock.UnLock();
    });
    ASSERT_TRUE(testsupport::WaitBlocked(bTid));  // B waits behind W
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_TRUE(order.empty());  // B queued behind W, W behind A
    }
    note("A");
    lock.UnLock();
    w.join();
    b.join();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "A");
    EXPECT_EQ(order[1], "W");
    EXPECT_EQ(order[2], "B");
}

TEST(RWLock, WriterWaitsForBothReaders) {
    CRWLock lock;
    ASSERT_TRUE(lock.RdLock());
    ASSERT_TRUE(lock.RdLock());  // second reader joins at once
    std::atomic<bool> got{false};
    std::atomic<long> wTid{0};
    std::thread w([&] {
        wTid = testsupport::ThisThreadId();
        lock.WrLock();
        got = true;
        lock.UnLock();
    });
    ASSERT_TRUE(testsupport::WaitBlocked(wTid));
    lock.UnLock();
    // Still (or again) waiting for the second reader.
    ASSERT_TRUE(testsupport::WaitBlocked(wTid));
    EXPECT_FALSE(got.load());
    lock.UnLock();
    w.join();
    EXPECT_TRUE(got.load());
}

// Holds a thread inside a signal handler, so it stays in its lock wait after
// its node has been signalled.
sem_t g_inHandler, g_release;
void HoldHandler(int) {
    sem_post(&g_inHandler);
    while (sem_wait(&g_release) != 0) {
    }
}

// A reader woken by the writer's unlock may still be inside its wait when a
// second reader comes and goes: that reader's unlock removes the head node,
// which is the first reader's. The node must outlive the first reader's wait.
TEST(RWLock, WokenReaderStillWaitingKeepsItsNode) {
    ASSERT_EQ(sem_init(&g_inHandler, 0, 0), 0);
    ASSERT_EQ(sem_init(&g_release, 0, 0), 0);
    struct sigaction sa = {};
    sa.sa_handler = HoldHandler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

    CRWLock lock;
    ASSERT_TRUE(lock.WrLock());
    std::atomic<pid_t> tid{0};
    std::atomic<bool> got{false};
    std::thread a([&] {
        tid = pid_t(syscall(SYS_gettid));
        got = lock.RdLock();
        lock.UnLock();
    });
    ASSERT_TRUE(Eventually([&] { return tid.load() != 0 && testsupport::ThreadState(tid.load()) == 'S'; }));
    ASSERT_EQ(pthread_kill(a.native_handle(), SIGUSR1), 0);
    ASSERT_EQ(sem_wait(&g_inHandler), 0);  // the reader is held inside its wait

    ASSERT_TRUE(lock.UnLock());  // the writer leaves: the reader's node is signalled
    // A second reader joins at once, and its unlock removes the first reader's
    // node. Freeing that node now would wait for (or pull the memory from
    // under) the held reader, so the second reader must be done by itself.
    std::atomic<bool> secondDone{false};
    std::thread c([&] {
        bool ok = lock.RdLock();
        ok = lock.UnLock() && ok;
        secondDone = ok;
    });
    const bool doneWhileHeld = Eventually([&] { return secondDone.load(); });
    sem_post(&g_release);
    c.join();
    a.join();
    EXPECT_TRUE(doneWhileHeld);
    EXPECT_TRUE(got.load());
    signal(SIGUSR1, SIG_DFL);
}

}  // namespace
