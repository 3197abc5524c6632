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
#include "x11_testing.h"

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

// The desktop's IconPixmap as "WxH:hash" per pixmap, empty until it has one.
std::vector<std::string> Pixmaps(const std::string& prop) {
    std::vector<std::string> out;
    if (prop.rfind("ok ", 0) != 0 || prop == "ok none") return out;
    for (size_t at = 3; at < prop.size();) {
        const size_t end = std::min(prop.find(' ', at), prop.size());
        out.push_back(prop.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Every icon the program shows (signed out, the signing-in animation, signed
// in) reaches the desktop at the four sizes of the skin's icons, each
// picture whole: a panel of any size draws it unscaled.
TEST_F(MainWndServicesTest, EveryIconReachesTheDesktopAtEverySize) {
    StartBus();
    StartReal();
    std::vector<std::string> shown;
    auto wait = [&](const std::vector<std::string>& other) {
        return Pump([&] {
            shown = Pixmaps(m_bus->Command("prop IconPixmap"));
            return !shown.empty() && shown != other;
        });
    };
    auto sizes = [](const std::vector<std::string>& pixmaps) {
        std::string out;
        for (const std::string& p : pixmaps) {
            if (!out.empty()) out += ' ';
            const size_t colon = p.find(':');
            out += p.substr(0, colon);
            // A pixmap whose bytes do not make W x H pixels says so.
            if (p.compare(colon + 1, 3, "bad") == 0) out += "(bad)";
        }
        return out;
    };
    const std::string kSizes = "16x16 22x22 32x32 48x48";

    ASSERT_TRUE(wait({})) << m_bus->Command("prop IconPixmap");
    const std::vector<std::string> offline = shown;
    EXPECT_EQ(sizes(offline), kSizes);

    // Signing in: two pictures in turn, 500 ms apart.
    SignIn(u"10001", u"secret1");
    ASSERT_EQ(wnd->GetLoginState(), 1);
    ASSERT_TRUE(wait(offline)) << m_bus->Command("prop IconPixmap");
    const std::vector<std::string> first = shown;
    EXPECT_EQ(sizes(first), kSizes);
    Advance(500);
    ASSERT_TRUE(wait(first)) << m_bus->Command("prop IconPixmap");
    const std::vector<std::string> second = shown;
    EXPECT_EQ(sizes(second), kSizes);
    EXPECT_NE(second, offline);

    // Signed in: the online picture, the animation's first.
    Notify(YLOMSG_LOGINRESULT, 0);
    ASSERT_TRUE(Pump([&] { return wnd->GetLoginState() == 2; }));
    ASSERT_TRUE(Pump([&] { return Pixmaps(m_bus->Command("prop IconPixmap")) == first; }))
        << m_bus->Command("prop IconPixmap");
    EXPECT_EQ(sizes(first), kSizes);
}

// The icon on a desktop with a pointer (a private X display driven by
// xdotool): while a re-login counts down, the pointer resting on the icon
// opens the reconnect tip beside it, with its count-down and its links.
class MainWndTrayHoverTest : public MainWndServicesTest {
protected:
    static constexpr int kIconX = 1240, kIconY = 780;  // bottom right of 1280 x 800

    void SetUp() override {
        MainWndServicesTest::SetUp();
        if (!x11test::HaveTools({"Xvfb", "xdotool"})) GTEST_SKIP() << "Xvfb or xdotool missing";
        ASSERT_TRUE(x11test::UseSdlOn(m_display));
        StartBus();
        StartReal();
        SignInOk();
        ASSERT_TRUE(WaitMenuItems(5)) << m_bus->Command("menu");
        // The connection drops: the real reconnect manager counts down.
        wnd->OnNetConnectionBroken();
        ASSERT_TRUE(wnd->IsReLogining());
    }
    void MovePointer(int x, int y) {
        m_display.X({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    }
    void ClickPointer() { m_display.X({"xdotool", "click", "1"}); }
    // The program's clock moves on by ms, in steps of the pointer poll, with
    // the loop run after each.
    void Step(uint32_t ms) {
        for (uint32_t done = 0; done < ms;) {
            const uint32_t d = std::min<uint32_t>(100, ms - done);
            clock.Advance(d);
            done += d;
            PumpFor(3);
        }
    }
    // The desktop's tip of the icon (its title).
    std::string DesktopTip() { return m_bus->Command("prop ToolTip"); }
    ui::Window* Tip() {
        for (ui::Window* w : ui::Window::AllWindows())
            if (w->IsAlive() && w->FindChild("OutFrame") && w->FindChild("Detail") && w->FindChild("Reconnect")) return w;
        return nullptr;
    }
    bool TipShown() {
        ui::Window* t = Tip();
        return t && t->IsWindowShown();
    }
    // Rests the pointer on the icon until the program takes the hover (the
    // icon's own tip goes); the tip then opens after its delay.
    void HoverIcon() {
        MovePointer(kIconX, kIconY);
        // Before any click the desktop has not said where the icon is: the
        // count-down shows in the icon's own tip.
        Step(1000);
        EXPECT_FALSE(TipShown());
        EXPECT_TRUE(Pump([&] { return DesktopTip().find("00:19") != std::string::npos; }, 2000)) << DesktopTip();
        ASSERT_EQ(m_bus->Command("activate " + std::to_string(kIconX) + " " + std::to_string(kIconY)), "ok");
        // The click reaches the program, which watches the pointer from now on.
        bool taken = false;
        for (int i = 0; i < 20 && !taken; ++i) {
            Step(100);
            taken = Pump([&] { return DesktopTip() == "ok "; }, 50);
        }
        ASSERT_TRUE(taken) << DesktopTip();
        // The hover came at the last step: the tip waits for its delay.
        EXPECT_FALSE(TipShown());
        Step(400);
        EXPECT_FALSE(TipShown());
        Step(100);
        ASSERT_TRUE(TipShown());
    }
    // Clicks an element of the tip where the screen shows it.
    void ClickInTip(const char* name) {
        ui::Window* t = Tip();
        ASSERT_NE(t, nullptr);
        ui::Element* e = t->FindChild(name);
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(e->IsShown());
        t->PaintNow();
        gfx::Rect r = e->rect();
        MovePointer(t->screenX() + (r.l + r.r) / 2 - 1, t->screenY() + (r.t + r.b) / 2);
        MovePointer(t->screenX() + (r.l + r.r) / 2, t->screenY() + (r.t + r.b) / 2);
        PumpFor(50);
        ClickPointer();
    }

    x11test::XDisplay m_display;
};

TEST_F(MainWndTrayHoverTest, TheReconnectTipOpensBesideTheIconAndReconnectSignsInNow) {
    HoverIcon();
    ui::Window* tip = Tip();
    // Above and left of the icon, its corner pointing at it.
    EXPECT_EQ(tip->screenX(), kIconX - tip->width() + 24);
    EXPECT_EQ(tip->screenY(), kIconY - tip->height() - 4);
    ui::Element* detail = tip->FindChild("Detail");
    EXPECT_NE(detail->TextUtf8().find("00:1"), std::string::npos) << detail->TextUtf8();
    EXPECT_NE(detail->TextUtf8().find(gfx::Utf16ToUtf8(shellui::Str("PROD_NAME"))), std::string::npos);

    // Onto the tip: it stays while the pointer is on it, however long.
    const int before = engine.relogins.load();
    ClickInTip("Reconnect");
    ASSERT_TRUE(Pump([&] { return engine.relogins.load() > before; }, 5000));
    EXPECT_EQ(engine.relogins.load(), before + 1);
    EXPECT_EQ(detail->text(), shellui::Str("RECONNCETING_TEXT"));
    EXPECT_FALSE(tip->FindChild("Reconnect")->visible());
    // The count-down asks for no second sign-in meanwhile.
    Step(30000);
    EXPECT_EQ(engine.relogins.load(), before + 1);
    EXPECT_EQ(engine.cancels.load(), 0);
}

TEST_F(MainWndTrayHoverTest, CancelEndsTheCountDownAndLeavingClosesTheTip) {
    HoverIcon();
    // Leaving the icon for nowhere closes the tip within a few seconds.
    MovePointer(300, 300);
    Step(500);
    EXPECT_TRUE(TipShown());
    Step(3000);
    EXPECT_FALSE(TipShown());

    // Back on the icon: the tip opens again after its delay.
    MovePointer(kIconX, kIconY);
    Step(100);
    EXPECT_FALSE(TipShown());
    Step(500);
    ASSERT_TRUE(TipShown());
    const int relogins = engine.relogins.load();
    ClickInTip("Cancel");
    ASSERT_TRUE(Pump([&] { return engine.cancels.load() > 0; }, 5000));
    EXPECT_EQ(engine.cancels.load(), 1);
    EXPECT_FALSE(TipShown());
    // The count-down is over: no sign-in comes, hovering opens nothing.
    Step(120000);
    EXPECT_EQ(engine.relogins.load(), relogins);
    MovePointer(kIconX - 1, kIconY);
    Step(1000);
    EXPECT_FALSE(TipShown());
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
