// The main window's start and sign-in as a person uses them, headless: the
// login window from the skin, the account and password typed and "Login"
// pressed, then the main window, the login window again, or a cancel from
// the logining panel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "engine/signin/login.h"
#include "platform/os/clock.h"
#include "platform/os/winmsg.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/widgets.h"
#include "shell/services/UtilMisc.h"
#include "shell/app/Application.h"
#include "shell/app/MainWnd.h"
#include "shell/app/YloEngine.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::RunOnCore;

class MainWndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
        {
            std::ofstream f(dir.File("accounts.txt"));
            f << "secret 0102030405060708090a0b0c0d0e0f10\n";
            f << "account 10001 " << ZRUtf16ToUtf8(HashPassword(u"secret1").Str()) << " alice\n";
        }
        ui::InitOptions o;
        o.useSdl = false;
        o.scale = 1.0f;
        ASSERT_TRUE(ui::Init(o));
        ui::UseSkinFolder(std::string(CAMVALE_SOURCE_DIR) + "/skin");
    }
    void TearDown() override {
        RunOnCore([] { GetLogin()->Stop(); });
        Pump([] { return false; }, 50);
        wnd.Uninit();
        ui::Shutdown();
    }
    void UseService() {
        ASSERT_TRUE(svc.Start());
        ASSERT_TRUE(ApplyServerSetting("127.0.0.1:" + std::to_string(svc.CsTcpPort())));
    }
    // Runs the UI thread's loop until cond holds (bounded, real time).
    bool Pump(const std::function<bool()>& cond, int ms = 30000) {
        for (int i = 0; i < ms; ++i) {
            os::WindowMessage m;
            while (os::PeekMessage(m)) {
                if (m.message == os::WM_QUIT) {
                    quit = true;
                    continue;
                }
                os::DispatchMessage(m);
            }
            ui::Pump();
            if (cond()) return true;
            os::RealSleep(1);
        }
        return cond();
    }
    template <class T = ui::Element>
    T* Find(ui::Element* root, const char* name) {
        return root ? dynamic_cast<T*>(root->FindChild(name)) : nullptr;
    }
    // Types into the login window's boxes and presses "Login".
    void TypeAndLogin(const std::u16string& account, const std::u16string& password) {
        ui::Window* w = wnd.GetLoginWindow();
        ASSERT_NE(w, nullptr);
        ui::Ref<ui::Edit> pwd(Find<ui::Edit>(w, "YloPassword"));
        ASSERT_NE(pwd.get(), nullptr);
        Find<ui::Edit>(w, "YloNumber")->SetText(account);
        pwd->SetText(password);
        ui::Element* login = Find(w, "Login");
        ASSERT_NE(login, nullptr);
        login->FireEvent(ui::EVT_CLICK);
        // The typed password is gone from the box once hashed.
        EXPECT_TRUE(pwd->text().empty());
    }
    CZRYloEngine* Facade() { return static_cast<CZRYloEngine*>(g_pYloEngine); }

    testsupport::TempDir dir;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
    CMainWnd wnd;
    bool quit = false;
};

TEST_F(MainWndTest, SignInFromTheLoginWindowShowsTheMainWindow) {
    UseService();
    wnd.Create();
    ASSERT_TRUE(wnd.IsInitialized());
    ASSERT_NE(g_hMessageWnd, 0u);
    EXPECT_EQ(os::FindWindow(kMessageWndClass, nullptr), g_hMessageWnd);
    ASSERT_NE(wnd.GetLoginWindow(), nullptr);
    EXPECT_TRUE(wnd.GetLoginWindow()->IsWindowShown());
    EXPECT_EQ(wnd.GetLoginState(), 0);

    TypeAndLogin(u" 10001 ", u"secret1");
    EXPECT_EQ(wnd.GetLoginState(), 1);
    EXPECT_EQ(wnd.GetLoginWindow(), nullptr);
    ASSERT_TRUE(Pump([&] { return wnd.GetLoginState() == 2; }));
    ui::Window* main = wnd.GetMainWindow();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->IsWindowShown());
    EXPECT_EQ(Find(main, "Account")->TextUtf8(), "10001");
    EXPECT_EQ(g_pYloEngine->GetSelfUin(), 10001u);
    // The session is timed from the sign-in on.
    EXPECT_NE(Facade()->GetLoginTime(), 0u);
}

TEST_F(MainWndTest, AFailedSignInShowsTheLoginWindowWithTheAccountKept) {
    UseService();
    wnd.Create();
    TypeAndLogin(u"10001", u"wrong");
    ASSERT_TRUE(Pump([&] { return wnd.GetLoginState() == 0 && wnd.GetLoginWindow(); }));
    ui::Window* w = wnd.GetLoginWindow();
    EXPECT_TRUE(w->IsWindowShown());
    EXPECT_EQ(Find<ui::Edit>(w, "YloNumber")->text(), u"10001");
    EXPECT_TRUE(Find<ui::Edit>(w, "YloPassword")->text().empty());
    EXPECT_EQ(wnd.GetMainWindow(), nullptr);
}

TEST_F(MainWndTest, InvalidAccountsAreRefusedBeforeAnythingIsSent) {
    ASSERT_TRUE(ApplyServerSetting("127.0.0.1:1"));
    wnd.Create();
    for (const char16_t* account : {u"", u"4294967296", u"bob@", u"12a"}) {
        ui::Window* w = wnd.GetLoginWindow();
        ASSERT_NE(w, nullptr);
        Find<ui::Edit>(w, "YloNumber")->SetText(account);
        Find<ui::Edit>(w, "YloPassword")->SetText(u"secret1");
        Find(w, "Login")->FireEvent(ui::EVT_CLICK);
        EXPECT_EQ(wnd.GetLoginState(), 0);
        EXPECT_EQ(wnd.GetLoginWindow(), w);
    }
    // An account of 2^31 and above is a valid number.
    ui::Window* w = wnd.GetLoginWindow();
    Find<ui::Edit>(w, "YloNumber")->SetText(u"2147483649");
    Find<ui::Edit>(w, "YloPassword")->SetText(u"secret1");
    Find(w, "Login")->FireEvent(ui::EVT_CLICK);
    EXPECT_EQ(wnd.GetLoginState(), 1);
}

TEST_F(MainWndTest, CancelFromTheLoginingPanelLogsOutOnce) {
    // Nobody answers: the sign-in is still under way when it is cancelled.
    ASSERT_TRUE(ApplyServerSetting("127.0.0.1:1"));
    wnd.Create();
    TypeAndLogin(u"10001", u"secret1");
    ASSERT_EQ(wnd.GetLoginState(), 1);
    // What the panel's thread does on its cancel button.
    g_bPanelCancel = true;
    ASSERT_TRUE(os::PostMessage(g_hMessageWnd, WM_PANEL_CANCEL_LOGIN, 0, 0));
    ASSERT_TRUE(Pump([&] { return wnd.GetLoginState() == 0 && wnd.GetLoginWindow(); }));
    EXPECT_TRUE(wnd.GetLoginWindow()->IsWindowShown());
    Pump([] { return false; }, 50);
    EXPECT_EQ(Facade()->GetLogoutCount(), 1u);
    EXPECT_FALSE(quit);
}

TEST_F(MainWndTest, SecondInstanceMessageBecomesAThreadMessage) {
    ASSERT_TRUE(ApplyServerSetting("127.0.0.1:1"));
    wnd.Create();
    ASSERT_TRUE(os::PostMessage(g_hMessageWnd, WM_ACTIVATE_INSTANCE, 0, 0));
    os::WindowMessage m;
    ASSERT_TRUE(os::PeekMessage(m));
    os::DispatchMessage(m);
    bool found = false;
    while (os::PeekMessage(m)) {
        if (m.hwnd == 0 && m.message == WM_SHOW_INSTANCE) found = true;
        else os::DispatchMessage(m);
    }
    EXPECT_TRUE(found);
}

TEST_F(MainWndTest, ClosingTheLoginWindowEndsTheProgram) {
    ASSERT_TRUE(ApplyServerSetting("127.0.0.1:1"));
    wnd.Create();
    wnd.OnClose();
    EXPECT_EQ(wnd.GetLoginWindow(), nullptr);
    Pump([&] { return quit; }, 2000);
    EXPECT_TRUE(quit);
}

}  // namespace
