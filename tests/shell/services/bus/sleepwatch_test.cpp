// The suspend watch on a private bus taken for the system bus:
// dbus-run-session runs our stand-in logind (standinlogind.cpp), which sends
// PrepareForSleep when told.
#include "shell/services/SleepWatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/shell/services/svc_testing.h"
#include "tests/support/localsvc_process.h"

namespace {

class ShellSvcSleepWatch : public ::testing::Test {
protected:
    void TearDown() override {
        m_watch.reset();
        if (m_bus) m_bus->Stop();
        EndDaemon();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // A private bus with the stand-in on it; the watch takes it for the system bus.
    void StartBus(bool withName = true) {
        std::vector<std::string> args = {"--", CAMVALE_STANDINLOGIND};
        if (!withName) args.push_back("--no-name");
        m_mark = std::to_string(::getpid()) + "-" + std::to_string(++s_runs);
        ::setenv("CAMVALE_SLEEPBUS_RUN", m_mark.c_str(), 1);
        m_bus = std::make_unique<testsupport::LocalSvcProcess>("/usr/bin/dbus-run-session", args);
        ASSERT_TRUE(m_bus->Start());
        const std::string address = m_bus->Command("address");
        ASSERT_EQ(address.rfind("ok ", 0), 0u) << address;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.substr(3).c_str(), 1);
        const std::string daemon = m_bus->Command("daemon");
        ASSERT_EQ(daemon.rfind("ok ", 0), 0u) << daemon;
        m_daemon = std::atoi(daemon.c_str() + 3);
    }
    // The daemon of this run, should it outlive its session (as the tray's tests do).
    void EndDaemon() {
        if (m_daemon <= 0) return;
        std::ifstream env("/proc/" + std::to_string(m_daemon) + "/environ");
        const std::string vars((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        if (vars.find(std::string("CAMVALE_SLEEPBUS_RUN=") + m_mark + '\0') != std::string::npos)
            ::kill(m_daemon, SIGTERM);
        m_daemon = 0;
    }
    void MakeWatch() {
        m_watch = std::make_unique<CSystemSleepWatch>(
            [this](bool sleeping) {
                std::lock_guard<std::mutex> g(m_lock);
                m_notices.push_back(sleeping);
            },
            [this](const std::string& line) {
                std::lock_guard<std::mutex> g(m_lock);
                m_status.push_back(line);
            });
        m_watch->Start();
    }
    std::vector<bool> Notices() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_notices;
    }
    std::vector<std::string> Status() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_status;
    }
    bool WaitStatus(size_t n) {
        return svctest::RunUntil([&] { return Status().size() >= n; });
    }
    static bool Starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

    std::unique_ptr<testsupport::LocalSvcProcess> m_bus;
    static inline int s_runs = 0;
    std::string m_mark;
    pid_t m_daemon = 0;
    std::unique_ptr<CSystemSleepWatch> m_watch;
    std::mutex m_lock;
    std::vector<bool> m_notices;
    std::vector<std::string> m_status;
};

TEST_F(ShellSvcSleepWatch, EachNoticeOfLogindArrivesInItsOrder) {
    StartBus();
    MakeWatch();
    ASSERT_TRUE(WaitStatus(1));
    EXPECT_EQ(Status(), std::vector<std::string>{"Suspend notices come from logind on the system bus."});
    ASSERT_TRUE(svctest::RunUntil([&] { return m_watch->Listening(); }));
    const std::vector<bool> sent = {true, false, true, false, true, false};
    for (bool sleeping : sent) ASSERT_EQ(m_bus->Command(sleeping ? "sleep" : "resume"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return Notices().size() >= sent.size(); }));
    EXPECT_EQ(Notices(), sent);
    EXPECT_EQ(m_watch->Notices(), int(sent.size()));
    // Stopping ends the connection: the bus has no listener left.
    m_watch->Stop();
    EXPECT_FALSE(m_watch->Listening());
    EXPECT_TRUE(svctest::RunUntil([&] { return m_bus->Count("listeners") == 0; }));
}

// Without logind the watch says so once and still hears it once it starts.
TEST_F(ShellSvcSleepWatch, ALogindThatStartsLaterIsHeard) {
    StartBus(false);
    MakeWatch();
    ASSERT_TRUE(WaitStatus(1));
    ASSERT_TRUE(svctest::RunUntil([&] { return m_watch->Listening(); }));
    EXPECT_EQ(Status(), std::vector<std::string>{"No logind on the system bus: no suspend notices until it starts."});
    ASSERT_EQ(m_bus->Command("claim"), "ok");
    ASSERT_EQ(m_bus->Command("sleep"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return Notices().size() >= 1; }));
    EXPECT_EQ(Notices(), std::vector<bool>{true});
    EXPECT_EQ(Status().size(), 1u);
}

// Only logind is heard: the same signal from another sender is not a notice.
TEST_F(ShellSvcSleepWatch, TheSignalFromAnotherSenderIsNoNotice) {
    StartBus(false);
    MakeWatch();
    ASSERT_TRUE(svctest::RunUntil([&] { return m_watch->Listening(); }));
    ASSERT_EQ(m_bus->Command("sleep"), "ok");
    ASSERT_EQ(m_bus->Command("claim"), "ok");
    ASSERT_EQ(m_bus->Command("resume"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return Notices().size() >= 1; }));
    EXPECT_EQ(Notices(), std::vector<bool>{false});
}

// A signal sent to the program's connection by name, as any process on the
// bus may send one, is no notice: logind broadcasts its own.
TEST_F(ShellSvcSleepWatch, ASignalSentToTheProgramByNameIsNoNotice) {
    StartBus(false);
    MakeWatch();
    ASSERT_TRUE(svctest::RunUntil([&] { return m_watch->Listening(); }));
    ASSERT_NE(m_bus->Command("sleep-to-each"), "ok 0");
    ASSERT_EQ(m_bus->Command("claim"), "ok");
    ASSERT_EQ(m_bus->Command("resume"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return Notices().size() >= 1; }));
    EXPECT_EQ(Notices(), std::vector<bool>{false});
}

// No system bus, or one that goes away: said once, and the program goes on.
TEST_F(ShellSvcSleepWatch, NoSystemBusIsSaidOnce) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/camvale-no-system-bus", 1);
    MakeWatch();
    ASSERT_TRUE(WaitStatus(1));
    m_watch->Stop();
    ASSERT_EQ(Status().size(), 1u);
    EXPECT_TRUE(Starts(Status()[0], "No suspend notices (no system bus: ")) << Status()[0];
    EXPECT_NE(Status()[0].find("): the program goes on without them."), std::string::npos) << Status()[0];
    EXPECT_FALSE(m_watch->Listening());
    EXPECT_TRUE(Notices().empty());
}

TEST_F(ShellSvcSleepWatch, ASystemBusThatGoesAwayIsSaidOnce) {
    StartBus();
    MakeWatch();
    ASSERT_TRUE(svctest::RunUntil([&] { return m_watch->Listening(); }));
    m_bus->Stop();
    EndDaemon();
    ASSERT_TRUE(svctest::RunUntil([&] { return !m_watch->Listening(); }));
    ASSERT_TRUE(WaitStatus(2));
    EXPECT_EQ(Status()[1], "The system bus went away: no more suspend notices.");
    m_watch->Stop();
    EXPECT_EQ(Status().size(), 2u);
}

}  // namespace
