#include "platform/os/wakeup.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

bool Readable(const os::WakeupFd& w, int timeout_ms = 0) {
    pollfd p{w.Fd(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(WakeupFd, SignalsCoalesceUntilConsumed) {
    os::WakeupFd w;
    ASSERT_GE(w.Fd(), 0);
    EXPECT_FALSE(Readable(w));
    w.Signal();
    w.Signal();
    w.Signal();
    EXPECT_TRUE(Readable(w));
    EXPECT_EQ(w.Writes(), 1u);  // one system call for the three
    w.Consume();
    EXPECT_FALSE(Readable(w));
    // A signal after the consume is not lost to the coalescing.
    w.Signal();
    EXPECT_TRUE(Readable(w));
    EXPECT_EQ(w.Writes(), 2u);
    w.Consume();
    EXPECT_FALSE(Readable(w));
}

TEST(WakeupFd, ConsumeWithoutSignalDoesNotBlock) {
    os::WakeupFd w;
    w.Consume();
    w.Signal();
    EXPECT_TRUE(Readable(w));
}

TEST(WakeupFd, SignalFromAnotherThreadEndsAWait) {
    os::WakeupFd w;
    std::thread t([&] { w.Signal(); });
    // Ends as soon as the other thread signals; the bound only keeps a broken build from hanging.
    EXPECT_TRUE(Readable(w, 30000));
    t.join();
}

}  // namespace
