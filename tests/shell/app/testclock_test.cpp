// The driven clock of a program a soak test runs: the socket named by
// CAMVALE_TEST_CLOCK moves the program's clock and sets the network state its
// detector reads.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/baselib/network.h"
#include "platform/baselib/ownedthreads.h"
#include "platform/os/clock.h"
#include "shell/app/TestClockControl.h"
#include "tests/support/platform.h"

namespace {

// Sends one command line and returns the reply without its newline. Reading a byte at a time stops
// exactly at the newline, so nothing of a later reply is swallowed. A short write, or a close
// before any byte arrives, gives an empty string, which matches no expected reply.
std::string Ask(int fd, const std::string& line) {
    const std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != ssize_t(l.size())) return "";
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
}

TEST(TestClockControl, TheSocketMovesTheClockAndSetsTheNetworkState) {
    testsupport::TempDir dir;
    const std::string path = dir.File("clock");
    ::setenv("CAMVALE_TEST_CLOCK", path.c_str(), 1);
    ASSERT_TRUE(testclock::StartFromEnvironment());
    ASSERT_TRUE(os::GetClock().IsManual());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path has a fixed size; snprintf bounds the copy and ends it with a null.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    const uint32_t t0 = os::GetTickCount();
    const int64_t s0 = os::GetTime();
    EXPECT_EQ(Ask(fd, "now"), "ok " + std::to_string(t0));
    EXPECT_EQ(Ask(fd, "advance 2500"), "ok " + std::to_string(t0 + 2500));
    EXPECT_EQ(os::GetTickCount(), t0 + 2500);
    // Ticks gain all 2500 ms, but the seconds clock gains 2: the half second is not rounded up.
    EXPECT_EQ(os::GetTime(), s0 + 2);
    // The clock stands between moves.
    os::RealSleep(20);
    EXPECT_EQ(os::GetTickCount(), t0 + 2500);
    for (const char* bad : {"advance", "advance x", "advance 60001", "later"}) EXPECT_EQ(Ask(fd, bad), "err") << bad;

    EXPECT_EQ(Ask(fd, "network down"), "ok");
    int changed = -1;
    EXPECT_EQ(Network_IsNetConnectionOK(&changed), 0);
    EXPECT_EQ(Ask(fd, "network up"), "ok");
    // The query after "network down" already took in that state, so this one reports the change to
    // up and the next, with nothing new, reports 0.
    EXPECT_EQ(Network_IsNetConnectionOK(&changed), 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Network_IsNetConnectionOK(&changed), 1);
    EXPECT_EQ(changed, 0);
    ::close(fd);
    // Threads are joined before the process-wide network override and clock are reset, so later
    // tests inherit neither.
    Util::Threads::JoinAll();
    Network_ClearTestOverride();
    os::SetClock(nullptr);
}

}  // namespace
