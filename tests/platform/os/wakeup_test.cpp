#include "platform/os/wakeup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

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

// A waiter watching the descriptor edge-triggered takes each signal without
// a read: every signal after a Take wakes it again, though the pipe is not
// empty, and the bytes left behind are read before they could fill it.
TEST(WakeupFd, EdgeTriggeredWaitersTakeSignalsWithoutReading) {
    os::WakeupFd w;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, w.Fd(), &ev), 0);
    const int rounds = int(os::WakeupFd::kTakesPerRead) * 3 + 7;
    for (int i = 0; i < rounds; ++i) {
        w.Signal();
        w.Signal();  // coalesced with the first
        epoll_event out{};
        ASSERT_EQ(::epoll_wait(ep, &out, 1, 0), 1) << "round " << i;
        EXPECT_EQ(::epoll_wait(ep, &out, 1, 0), 0) << "one edge per signal, round " << i;
        w.Take();
    }
    EXPECT_EQ(w.Writes(), uint64_t(rounds));
    // What is left unread is under one read's worth.
    uint8_t buf[4096];
    const ssize_t left = ::read(w.Fd(), buf, sizeof buf);
    EXPECT_EQ(left, 7);
    // A waiter at its end leaves the pipe empty, however many it took.
    for (int i = 0; i < 20; ++i) {
        w.Signal();
        w.Take();
    }
    w.Drain();
    EXPECT_LT(::read(w.Fd(), buf, sizeof buf), 0);
    ::close(ep);
}

}  // namespace
