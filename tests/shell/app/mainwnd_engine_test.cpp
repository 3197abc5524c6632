// The main window on the real facade and engine, headless, against the
// loopback service: a typed sign-in shows the main window with the account's
// buddies, and a cancel from the logining panel while nobody answers logs
// out once and shows the login window again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_testing.h"
#include "engine/signin/login.h"
#include "shell/app/Application.h"
#include "shell/app/YloEngine.h"
#include "shell/services/UtilMisc.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"

namespace {

using testsupport::RunOnCore;

class MainWndEngineTest : public apptest::ShellTest {
protected:
    void SetUp() override {
        apptest::ShellTest::SetUp();
        // The engine's own threads wait on real time.
        os::SetClock(nullptr);
        dir.Write("accounts.txt", "secret 0102030405060708090a0b0c0d0e0f10\n"
                                  "account 10001 " + HashPassword(u"secret1").ToUtf8() + " alice buddies=10002,10003\n"
                                  "account 10002 " + HashPassword(u"b").ToUtf8() + " bob buddies=10001\n"
                                  "account 10003 " + HashPassword(u"c").ToUtf8() + " carol buddies=10001\n");
    }
    void TearDown() override {
        RunOnCore([] { GetLogin()->Stop(); });
        PumpFor(50);
        wnd.Uninit();
        apptest::ShellTest::TearDown();
    }
    void Start() {
        CMainWndOptions o;
        o.strProductDir = dir.File("product");
        ::mkdir(o.strProductDir.c_str(), 0700);
        wnd.SetOptions(o);
        wnd.Create();
        ASSERT_TRUE(wnd.IsInitialized());
    }
    void TypeAndEnter(const std::u16string& account, const std::u16string& password) {
        ui::Window* w = wnd.GetLoginWindow();
        ASSERT_NE(w, nullptr);
        Type(w, Find(w, "YloNumber"), account);
        Type(w, Find(w, "YloPassword"), password);
        Key(w, ui::KEY_RETURN);
    }
    CZRYloEngine* Facade() { return static_cast<CZRYloEngine*>(g_pYloEngine); }

    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
    CMainWnd wnd;
};

TEST_F(MainWndEngineTest, ATypedSignInShowsTheBuddies) {
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(ApplyServerSetting("127.0.0.1:" + std::to_string(svc.CsTcpPort())));
    Start();
    TypeAndEnter(u"10001", u"secret1");
    EXPECT_EQ(wnd.GetLoginState(), 1);
    ASSERT_TRUE(Pump([&] { return wnd.GetLoginState() == 2; }, 30000));
    ui::Window* main = wnd.GetMainWindow();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->IsWindowShown());
    EXPECT_EQ(Find(main, "Account")->TextUtf8(), "10001");
    EXPECT_EQ(g_pYloEngine->GetSelfUin(), 10001u);
    EXPECT_NE(Facade()->GetLoginTime(), 0u);
    // The buddies come with the engine's list; their names with their details.
    ASSERT_TRUE(Pump([&] {
        CZRListView* l = wnd.GetContactList();
        return l && l->GetCount() == 2 && l->FindItem(10002) && l->FindItem(10002)->nickName == u"bob";
    }, 30000));
    EXPECT_EQ(wnd.GetContactList()->FindItem(10003)->nickName, u"carol");
    EXPECT_EQ(wnd.GetLoginPanel().GetWindow(), 0u);
}

TEST_F(MainWndEngineTest, CancelFromThePanelLogsOutOnce) {
    // The service reads but never answers: the sign-in is still under way
    // when it is cancelled, and its late failure is dropped.
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(svc.Ok("cs fault silent"));
    ASSERT_TRUE(ApplyServerSetting("127.0.0.1:" + std::to_string(svc.CsTcpPort())));
    Start();
    TypeAndEnter(u"10001", u"secret1");
    ASSERT_EQ(wnd.GetLoginState(), 1);
    CLoginPanelThread& panel = wnd.GetLoginPanel();
    ASSERT_TRUE(Pump([&] { return panel.IsShown(); }));
    os::PostMessage(panel.GetWindow(), WM_PANEL_LBUTTONDOWN, 0, PanelPoint(205, 287));
    os::PostMessage(panel.GetWindow(), WM_PANEL_LBUTTONUP, 0, PanelPoint(205, 287));
    ASSERT_TRUE(Pump([&] { return wnd.GetLoginState() == 0 && wnd.GetLoginWindow(); }));
    PumpFor(50);
    EXPECT_TRUE(wnd.GetLoginWindow()->IsWindowShown());
    EXPECT_EQ(Facade()->GetLogoutCount(), 1u);
    EXPECT_FALSE(quit);
}

}  // namespace
