#include "platform/baselib/network.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/baselib/core.h"
#include "platform/baselib/ownedthreads.h"
#include "platform/baselib/zrtimer.h"
#include "platform/os/thread.h"
#include "tests/platform/baselib/testutil.h"
#include "tests/support/platform.h"

namespace {

using zr::net::Interface;

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Loopback counts only for a program whose servers run on this machine.
TEST(NetworkStatus, OnlyRunningAddressesCountAndLoopbackOnlyWhenAsked) {
    struct Case {
        const char* name;
        std::vector<Interface> list;
        bool up;
        bool upCountingLoopback;
    };
    const Case cases[] = {
        {"nothing", {}, false, false},
        {"loopback only", {{"lo", kUp | IFF_LOOPBACK, AF_INET, "127.0.0.1", false}}, false, true},
        {"loopback down", {{"lo", IFF_LOOPBACK, AF_INET, "127.0.0.1", false}}, false, false},
        {"cable unplugged", {{"eth0", IFF_UP, AF_INET, "192.168.1.5", false}}, false, false},
        {"down", {{"eth0", IFF_RUNNING, AF_INET, "192.168.1.5", false}}, false, false},
        {"link-local only", {{"eth0", kUp, AF_INET6, "fe80::1", true}}, false, false},
        {"ipv4", {{"eth0", kUp, AF_INET, "192.168.1.5", false}}, true, true},
        {"ipv6", {{"wlan0", kUp, AF_INET6, "2001:db8::5", false}}, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zr::net::Evaluate(c.list, nullptr), c.up) << c.name;
        EXPECT_EQ(zr::net::Evaluate(c.list, nullptr, true), c.upCountingLoopback) << c.name;
    }
}

TEST(NetworkStatus, ASwitchOfAddressChangesTheSignature) {
    std::string a, b, c;
    zr::net::Evaluate({{"eth0", kUp, AF_INET, "10.0.0.2", false}, {"lo", kUp | IFF_LOOPBACK, AF_INET, "127.0.0.1", false}}, &a);
    zr::net::Evaluate({{"eth0", kUp, AF_INET, "10.0.0.2", false}}, &b);
    zr::net::Evaluate({{"wlan0", kUp, AF_INET, "10.0.0.9", false}}, &c);
    EXPECT_EQ(a, b);  // loopback does not matter
    EXPECT_NE(b, c);
}

TEST(NetworkStatus, TheTestOverrideAnswersAndReportsAChangeOnce) {
    Network_SetTestOverride(true, true);
    int changed = -1;
    EXPECT_EQ(Network_IsNetConnectionOK(&changed), 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Network_IsNetConnectionOK(&changed), 1);
    EXPECT_EQ(changed, 0);
    Network_SetTestOverride(false, false);
    EXPECT_EQ(Network_IsNetConnectionOK(nullptr), 0);
    Network_ClearTestOverride();
    // The machine itself: the first look never reports a change, nor does an
    // immediate second one on a quiet machine.
    Network_IsNetConnectionOK(&changed);
    EXPECT_EQ(changed, 0);
}

// The status between changes comes from the interfaces listed last; a change
// of the machine's network (here its loopback, in a network of the test's
// own, going up and down) is seen at the next look, each time.
TEST(NetworkStatus, EveryChangeOfTheNetworkIsSeenAtTheNextLook) {
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace of the test's own: " << std::strerror(errno);
    Network_SetLoopbackCounts(true);
    int changed = -1;
    EXPECT_EQ(Network_IsNetConnectionOK(&changed), 0) << "a new network's loopback is down";
    EXPECT_EQ(changed, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(testsupport::SetLoopbackUp(true));
        EXPECT_EQ(Network_IsNetConnectionOK(&changed), 1);
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(Network_IsNetConnectionOK(&changed), 1);
        EXPECT_EQ(changed, 0);
        ASSERT_TRUE(testsupport::SetLoopbackUp(false));
        EXPECT_EQ(Network_IsNetConnectionOK(&changed), 0);
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(Network_IsNetConnectionOK(&changed), 0);
        EXPECT_EQ(changed, 0);
    }
    Network_SetLoopbackCounts(false);
}

// A watch is told on the UI thread of each change the kernel reports (here
// the loopback of a network of the test's own going up and down), with the
// moment it was read, and the look after it sees the change; a test override
// is told the same way. Its thread ends with the last watcher.
TEST(NetworkStatus, AWatchIsToldOfEachChangeOnTheUiThread) {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of the test's own: " << std::strerror(errno);
    Util::Misc::SetMainAndLogicThreadId(os::CurrentThreadId(), 0);
    ZRTimer::AttachToCurrentThread();
    Network_SetLoopbackCounts(true);
    EXPECT_EQ(Network_IsNetConnectionOK(nullptr), 0);
    const size_t threads = Util::Threads::Count();
    std::vector<uint32_t> on;
    const uint64_t id = Network_WatchChanges([&on](uint32_t) { on.push_back(os::CurrentThreadId()); });
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(Network_ChangesWatched());
    EXPECT_EQ(Util::Threads::Count(), threads + 1);
    for (bool up : {true, false, true}) {
        SCOPED_TRACE(up);
        const size_t before = on.size();
        ASSERT_TRUE(testsupport::SetLoopbackUp(up));
        ASSERT_TRUE(basetest::PumpUntil([&] { return on.size() > before; }));
        int changed = -1;
        EXPECT_EQ(Network_IsNetConnectionOK(&changed), up ? 1 : 0);
        EXPECT_EQ(changed, 1);
    }
    for (uint32_t t : on) EXPECT_EQ(t, os::CurrentThreadId());
    const size_t before = on.size();
    Network_SetTestOverride(false, false);
    ASSERT_TRUE(basetest::PumpUntil([&] { return on.size() > before; }));
    Network_ClearTestOverride();
    Network_UnwatchChanges(id);
    EXPECT_EQ(Util::Threads::Count(), threads);
    // Where the kernel's notices cannot be had there is no watch.
    Network_SetNoticesUnavailableForTests(true);
    EXPECT_EQ(Network_WatchChanges([](uint32_t) {}), 0u);
    Network_SetNoticesUnavailableForTests(false);
    Network_SetLoopbackCounts(false);
    ZRTimer::Reset();
}

}  // namespace
