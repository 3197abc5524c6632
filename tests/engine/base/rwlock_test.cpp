#include "engine/base/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/clock.h"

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
    std::atomic<bool> w_waiting{false}, b_waiting{false};
    std::thread w([&] {
        w_waiting = true;
        lock.WrLock();
        note("W");
        lock.UnLock();
    });
    ASSERT_TRUE(Eventually([&] { return w_waiting.load(); }));
    os::RealSleep(20);
    std::thread b([&] {
        b_waiting = true;
        lock.RdLock();
        note("B");
        lock.UnLock();
    });
    ASSERT_TRUE(Eventually([&] { return b_waiting.load(); }));
    os::RealSleep(20);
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
    std::thread w([&] {
        lock.WrLock();
        got = true;
        lock.UnLock();
    });
    os::RealSleep(20);
    lock.UnLock();
    os::RealSleep(20);
    EXPECT_FALSE(got.load());
    lock.UnLock();
    w.join();
    EXPECT_TRUE(got.load());
}

}  // namespace
