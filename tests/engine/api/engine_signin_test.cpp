// A UI thread signs in through the front object against the loopback
// service and receives every outcome through its own message loop: a refused
// sign-in (one result), a sign-in, a kick-out, a second sign-in and the loss
// of the connection, in that order, each on the UI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/net/csprocessor.h"
#include "tests/engine/api/front_fixture.h"

namespace {

using testsupport::LetCorePass;
using testsupport::RunOnCore;

using Seen = fronttest::ShellRecorder::Seen;

// The shell's notify object: the sign-in outcomes and the loads.
class Shell : public fronttest::ShellRecorder {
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

    std::atomic<int> loads{0};
};

class EngineSignIn : public fronttest::FrontEngineTest {
protected:
    void SetUp() override {
        StartEngine(&shell);
        if (HasFatalFailure()) return;
        // Stands in for the message centre, which hands the kick-out on.
        RunOnCore([&] { GetCSProcessor()->SetPushHandler(&pushes); });
    }
    void TearDown() override {
        RunOnCore([] {
            GetLogin()->Stop();
            GetCSProcessor()->SetPushHandler(nullptr);
        });
    }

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

    auto seen = shell.All();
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
