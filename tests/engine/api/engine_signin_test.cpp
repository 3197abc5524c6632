// A UI thread signs in through the front object against the loopback
// service and receives every outcome through its own message loop: a refused
// sign-in (one result), a sign-in, a kick-out, a second sign-in and the loss
// of the connection, in that order, each on the UI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/frontobj.h"
#include "engine/net/csprocessor.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "tests/engine/signin/signin_fixture.h"
#include "tests/support/quiet_notify.h"

namespace {

using testsupport::LetCorePass;
using testsupport::RunOnCore;

struct Seen {
    std::string text;
    uint32_t thread;
};

// The shell's notify object: records, and ends the UI loop when the awaited
// number of notifications has come.
class Shell : public testsupport::QuietNotify {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16& text) override {
        return Add("login " + std::to_string(code) + " " + signin_test::U8(text));
    }
    bool OnServerKickout(const tag_st_stru16& text) override { return Add("kickout " + signin_test::U8(text)); }
    bool OnNetworkBorken() override { return Add("broken"); }
    bool OnLoadComplete() override {
        ++loads;
        return true;
    }

    // Runs the UI loop until n notifications in all have come.
    void RunUntil(size_t n) {
        {
            std::lock_guard<std::mutex> g(mu);
            awaited = n;
            if (seen.size() >= n) return;
        }
        // Should the engine stay silent, a watchdog ends the loop (real time).
        std::atomic<bool> done{false};
        const uint32_t ui = os::CurrentThreadId();
        std::thread watchdog([&] {
            for (int i = 0; i < 30000 && !done; ++i) os::RealSleep(1);
            if (!done) os::PostThreadMessage(ui, os::WM_QUIT, 0, 0);
        });
        os::RunMessageLoop();
        done = true;
        watchdog.join();
    }
    std::vector<Seen> Seen_() {
        std::lock_guard<std::mutex> g(mu);
        return seen;
    }

private:
    bool Add(std::string text) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({std::move(text), os::CurrentThreadId()});
        if (seen.size() == awaited) os::PostQuitMessage(0);
        return true;
    }
    std::mutex mu;
    std::vector<Seen> seen;
    size_t awaited = 0;

public:
    std::atomic<int> loads{0};
};

class EngineSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::ofstream f(dir.File("accounts.txt"));
            f << signin_test::AccountsFile();
        }
        ASSERT_TRUE(svc.Start());
        {
            std::ofstream f(dir.File("IPConfig.cfg"));
            f << "127.0.0.1\n" << svc.CsTcpPort() << "\n6\n";
        }
        SetFallbackServer("127.0.0.1", svc.CsTcpPort(), svc.CsTcpPort());
        ASSERT_TRUE(GetZRIMEngine()->Initialize(tag_st_stru16(dir.path().c_str(), -1), &shell));
        // Stands in for the message centre, which hands the kick-out on.
        RunOnCore([&] { GetCSProcessor()->SetPushHandler(&pushes); });
    }
    void TearDown() override {
        RunOnCore([] {
            GetLogin()->Stop();
            GetCSProcessor()->SetPushHandler(nullptr);
        });
    }

    bool Login(const char* password) {
        return GetZRIMEngine()->Login(tag_st_stru16(std::to_string(signin_test::kUin).c_str(), -1),
                                      tag_st_stru16(password, -1), PWD_TEXT, ESTATUS_ONLINE, 0);
    }

    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
    signin_test::SysMsgDispatcher pushes;
    Shell shell;
};

TEST_F(EngineSignIn, OutcomesReachTheUiThreadInOrder) {
    const uint32_t ui = os::CurrentThreadId();
    EXPECT_TRUE(Login(""));
    shell.RunUntil(1);
    EXPECT_TRUE(Login(signin_test::kPassword));
    shell.RunUntil(2);
    ASSERT_TRUE(svc.Ok("signin kickout " + std::to_string(signin_test::kUin) + " text=elsewhere"));
    shell.RunUntil(3);
    EXPECT_TRUE(Login(signin_test::kPassword));
    shell.RunUntil(4);
    ASSERT_TRUE(svc.Ok("cs drop"));
    shell.RunUntil(5);

    // Nothing more is on its way.
    LetCorePass();
    os::WindowMessage m;
    while (os::PeekMessage(m)) os::DispatchMessage(m);

    auto seen = shell.Seen_();
    std::vector<std::string> texts;
    for (const Seen& s : seen) texts.push_back(s.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"login 1 参数错误！", "login 0 ", "kickout elsewhere", "login 0 ",
                                               "broken"}));
    for (const Seen& s : seen) EXPECT_EQ(s.thread, ui) << s.text;
    EXPECT_NE(ui, GetCoreThreadId());
    // The info centre's load of the signed-in account reaches the shell too.
    EXPECT_GE(shell.loads.load(), 1);
}

}  // namespace
