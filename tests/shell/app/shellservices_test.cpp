// The program's own services under the main window: the makers of
// MakeShellServices build the real icon, reconnect manager and network
// detector, and the icon's menu, opened by a desktop on a private session
// bus (the watcher of tests/shell/services/bus), reaches the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_testing.h"
#include "platform/baselib/filesystem.h"
#include "shell/app/ShellServicesImpl.h"
#include "tests/support/localsvc_process.h"

namespace {

class MainWndServicesTest : public apptest::MainWndTest {
protected:
    void SetUp() override {
        MainWndTest::SetUp();
        ASSERT_TRUE(FS::Mount("theme", apptest::kSkin + "/images"));
    }
    void TearDown() override {
        MainWndTest::TearDown();
        if (m_bus) m_bus->Stop();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void StartBus() {
        m_bus = std::make_unique<testsupport::LocalSvcProcess>("/usr/bin/dbus-run-session",
                                                               std::vector<std::string>{"--", CAMVALE_SNIWATCHER});
        ASSERT_TRUE(m_bus->Start());
        std::string address = m_bus->Command("address");
        ASSERT_EQ(address.rfind("ok ", 0), 0u) << address;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.substr(3).c_str(), 1);
    }
    void StartReal() {
        wnd = std::make_unique<CMainWnd>();
        wnd->SetOptions(Options());
        CShellServices s = MakeShellServices();
        s.bCrashAndUpdate = false;  // no signal handlers or updater in a test process
        wnd->SetServices(std::move(s));
        wnd->Create();
        ASSERT_TRUE(wnd->IsInitialized());
    }
    // The desktop's menu as "ok 1:text:enabled|2:-|..." once it has n items.
    bool WaitMenuItems(size_t n) {
        return Pump([&] {
            std::string m = m_bus->Command("menu");
            return m.rfind("ok 1:", 0) == 0 && size_t(std::count(m.begin(), m.end(), '|')) + 1 == n;
        });
    }

    std::unique_ptr<testsupport::LocalSvcProcess> m_bus;
};

TEST_F(MainWndServicesTest, TheRealTrayMenuDrivesTheWindow) {
    StartBus();
    StartReal();
    // Signed out: open the login window, -, quit.
    ASSERT_TRUE(WaitMenuItems(3)) << m_bus->Command("menu");
    ui::Window* login = wnd->GetLoginWindow();
    ASSERT_NE(login, nullptr);
    login->ShowWindow(false);
    ASSERT_EQ(m_bus->Command("click 1"), "ok");
    EXPECT_TRUE(Pump([&] { return login->IsWindowShown(); }));

    // Signed in, then the network goes: the real reconnect manager takes
    // over and the menu offers to sign in again.
    SignInOk();
    ASSERT_TRUE(WaitMenuItems(5)) << m_bus->Command("menu");
    wnd->OnNetConnectionBroken();
    ASSERT_TRUE(wnd->IsReLogining());
    ASSERT_TRUE(WaitMenuItems(3)) << m_bus->Command("menu");
    const int before = engine.relogins.load();
    ASSERT_EQ(m_bus->Command("click 1"), "ok");
    EXPECT_TRUE(Pump([&] { return engine.relogins.load() >= before + 1; }));
    EXPECT_EQ(engine.relogins.load(), before + 1);
    EXPECT_FALSE(quit);
}

// No session bus: the icon only logs, the window works on.
TEST_F(MainWndServicesTest, WithoutABusTheWindowWorksOn) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/camvale-bus", 1);
    StartReal();
    SignInOk();
    wnd->OnNetConnectionBroken();
    EXPECT_TRUE(wnd->IsReLogining());
    wnd->OnNetConnectionAvailable();
    EXPECT_GE(engine.relogins.load(), 1);
    EXPECT_FALSE(quit);
}

}  // namespace
