// The settings window as a person uses it: headless windows built from the
// skin's layout, clicked with injected mouse input.
#include "shell/services/SettingsWnd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/baselib/stringbundle.h"
#include "platform/os/autostart.h"
#include "platform/os/clock.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "shell/services/ShellSettings.h"
#include "tests/support/platform.h"

namespace {

// Runs the settings window against a temporary configuration folder and a clock that the test
// controls. What the window asks of its owner ends up in calls_ as short strings, so one
// comparison checks both which actions ran and in what order.
class ShellSvcSettingsWnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        // The clock is a member of the fixture, so TearDown must uninstall it before the fixture
        // goes away, and does so after the UI has shut down.
        os::SetClock(&clock_);
        ui::InitOptions o;
        o.useSdl = false;
        o.scale = 1.0f;
        ASSERT_TRUE(ui::Init(o));
        ui::UseSkinFolder(CAMVALE_SKIN_DIR);
        ZRStringBundle::SetFolder(std::string(CAMVALE_SKIN_DIR) + "/strings");
    }
    void TearDown() override {
        ui::Shutdown();
        os::SetClock(nullptr);
    }
    // The lambdas capture the fixture, so a window given these actions must not outlive it; the
    // tests keep theirs local to the test body.
    CSettingsWnd::Actions Recording() {
        CSettingsWnd::Actions a;
        a.setAutoLogin = [this](bool on) { calls_.push_back(on ? "autologin:1" : "autologin:0"); };
        a.switchUser = [this] { calls_.push_back("switch"); };
        a.exitApp = [this] { calls_.push_back("exit"); };
        a.about = [this] { calls_.push_back("about"); };
        a.feedback = [this] { calls_.push_back("feedback"); };
        a.help = [this] { calls_.push_back("help"); };
        a.closed = [this] { calls_.push_back("closed"); };
        return a;
    }
    // Gives null both for an unknown name and for an element that is no check button. The window
    // must be open.
    ui::CheckButton* Check(CSettingsWnd& s, const char* name) {
        return dynamic_cast<ui::CheckButton*>(s.window()->FindChild(name));
    }
    // Presses the middle of the named element through the window's own mouse input, so hit testing
    // is covered too. A failed ASSERT leaves this helper but not the calling test.
    void Click(CSettingsWnd& s, const char* name) {
        ui::Window* w = s.window();
        ASSERT_NE(w, nullptr);
        // The click may close the window, as SettingSure and SetwndClose do; this reference keeps
        // the object alive until the last injected event has returned.
        ui::Ref<ui::Window> keep(w);
        w->PaintNow();
        ui::Element* e = w->FindChild(name);
        ASSERT_NE(e, nullptr) << name;
        gfx::Rect r = e->rect();
        int x = (r.l + r.r) / 2, y = (r.t + r.b) / 2;
        w->InjectMouseMove(x, y);
        w->InjectMouseButton(1, true, x, y);
        w->InjectMouseButton(1, false, x, y);
    }

    testsupport::TempDir config_;
    os::ManualClock clock_{1000, 1700000000};
    std::vector<std::string> calls_;
};

TEST_F(ShellSvcSettingsWnd, ShowsTheEntryAndTheFlag) {
    // The two mixed cases matter most: they would catch the two check boxes being swapped, which
    // equal values cannot.
    struct Case {
        bool autoRun;
        bool autoLogin;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(ShellSettings::SetAutoRun(c.autoRun, "/opt/camvale/camvale"));
        CSettingsWnd s(Recording());
        ASSERT_TRUE(s.ShowSettingsWindow(nullptr, c.autoLogin));
        ASSERT_NE(Check(s, "AutoStart"), nullptr);
        EXPECT_EQ(Check(s, "AutoStart")->checked(), c.autoRun);
        EXPECT_EQ(Check(s, "AutoLogin")->checked(), c.autoLogin);
        EXPECT_TRUE(s.window()->IsWindowShown());
        EXPECT_EQ(s.window()->title(), ZRStringBundle::LoadStringW(u"platform:YloVideo_BsSettingTitle"));
        // Two empty strings would pass the comparison above, so a missing title text is caught
        // here.
        EXPECT_FALSE(s.window()->title().empty());
    }
}

TEST_F(ShellSvcSettingsWnd, OkAppliesBothChoices) {
    // Starting from a known "off" makes the click below turn the entry on.
    ASSERT_TRUE(ShellSettings::SetAutoRun(false));
    CSettingsWnd s(Recording());
    ASSERT_TRUE(s.ShowSettingsWindow(nullptr, true));
    Click(s, "AutoStart");  // on
    Click(s, "AutoLogin");  // off
    // Ticking the boxes must do nothing by itself; the choices wait for SettingSure.
    EXPECT_TRUE(calls_.empty());
    Click(s, "SettingSure");
    EXPECT_FALSE(s.IsOpen());
    // The order counts: the choice is handed over before the owner hears that the window has
    // closed.
    EXPECT_EQ(calls_, (std::vector<std::string>{"autologin:0", "closed"}));
    std::vector<std::string> argv;
    ASSERT_TRUE(os::GetAutostart("Camvale", argv));
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[1], "/background");

    // Shown again: a fresh window showing the entry as it now is.
    ASSERT_TRUE(s.ShowSettingsWindow(nullptr, false));
    EXPECT_TRUE(Check(s, "AutoStart")->checked());
}

TEST_F(ShellSvcSettingsWnd, ClosingAppliesNothing) {
    struct Case {
        const char* how;
    } cases[] = {{"SetwndClose"}, {"close event"}};
    for (const Case& c : cases) {
        // Both rounds record into the same list, so it is emptied for each.
        calls_.clear();
        ASSERT_TRUE(ShellSettings::SetAutoRun(false));
        CSettingsWnd s(Recording());
        ASSERT_TRUE(s.ShowSettingsWindow(nullptr, false));
        Click(s, "AutoStart");
        Click(s, "AutoLogin");
        if (std::string(c.how) == "SetwndClose") {
            Click(s, "SetwndClose");
        } else {
            // Held so that IsAlive can still be asked once the owner has let the window go.
            ui::Ref<ui::Window> w(s.window());
            EXPECT_FALSE(w->RequestClose());  // the window closes through its owner
            EXPECT_FALSE(w->IsAlive());
        }
        EXPECT_FALSE(s.IsOpen()) << c.how;
        // No "autologin:1" may appear, although the box was ticked before closing.
        EXPECT_EQ(calls_, (std::vector<std::string>{"closed"})) << c.how;
        EXPECT_FALSE(ShellSettings::IsAutoRunOn()) << c.how;
    }
}

TEST_F(ShellSvcSettingsWnd, ButtonsReachTheirActions) {
    CSettingsWnd s(Recording());
    ASSERT_TRUE(s.ShowSettingsWindow(nullptr, false));
    // None of these buttons closes the window, so one window serves all five clicks.
    for (const char* b : {"FeedBkPlm", "UseHelp", "About", "SwhUser", "ExitApp"}) Click(s, b);
    EXPECT_EQ(calls_, (std::vector<std::string>{"feedback", "help", "about", "switch", "exit"}));
    EXPECT_TRUE(s.IsOpen());
}

}  // namespace
