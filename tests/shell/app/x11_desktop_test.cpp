// The real program on a desktop: a private Xvfb with a window manager of
// either family (openbox, IceWM), the SDL2 x11 driver, xdotool typing and
// clicking, and the loopback service. Scaled windows (CAMVALE_UI_SCALE, the
// desktop's Xft.dpi) open centred and on the screen; a login window rebuilt
// after a failed sign-in stays where its user moved it, or where the user
// moved the signing-in panel meanwhile; the contact list moved by the arrows
// shows its focus mark; the keyboard goes
// back to the login window when the box to remove an account is left with
// Esc; the window manager's close (Alt+F4) on the main window does what its
// close button does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/services/UtilMisc.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"
#include "x11_testing.h"

namespace {

using testsupport::WmKind;
using x11test::ClientProcess;
using x11test::XDisplay;
using x11test::XWin;

const std::string kBinDir = CAMVALE_BIN_DIR;
// The screen: room for the main window at twice its size.
constexpr int kScreenW = 2560, kScreenH = 1440;
constexpr int kLoginW = 360, kLoginH = 480, kMainW = 658, kMainH = 531;

class Desktop : public ::testing::TestWithParam<WmKind> {
protected:
    void SetUp() override {
        if (!x11test::HaveTools({"Xvfb", "xdotool", "xwininfo", "xprop", "import", testsupport::WmName(GetParam())}))
            GTEST_SKIP() << "Xvfb, xdotool, xwininfo, xprop, import or " << testsupport::WmName(GetParam()) << " missing";
        display = std::make_unique<XDisplay>("2560x1440x24");
        ASSERT_TRUE(display->ok()) << "Xvfb did not start";
        wm = std::make_unique<testsupport::WindowManager>(display->name(), GetParam());
        ASSERT_TRUE(wm->ready()) << testsupport::WmName(GetParam()) << " did not start";
        dir.Write("accounts.txt", x11test::AccountsText({{"10001", u"alice-pass", "alice", "10002,10003"},
                                                         {"10002", u"bob-pass", "bob", "10001"},
                                                         {"10003", u"carol-pass", "carol", "10001"}}));
        ASSERT_TRUE(svc.Start());
    }
    void TearDown() override {
        client.Stop();
        wm.reset();
        display.reset();
    }

    // Starts the program for a user of its own (home under the test's folder).
    void Start(const std::string& home, std::vector<std::string> env = {}) {
        ::mkdir(dir.File(home).c_str(), 0700);
        env.push_back("CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()));
        // No camera: the preview stays dark, so the screenshots keep still.
        env.push_back("CAMVALE_VELMO_TEST=cameras=0");
        ASSERT_TRUE(client.Start(kBinDir + "/camvale", dir.File(home), display->name(), env));
        ASSERT_TRUE(client.WaitLog("camvale: ready")) << client.Log();
    }
    bool WaitLogin(XWin& out, float scale = 1) {
        return display->WaitWindow("Camvale", out, int(kLoginW * scale), int(kLoginH * scale), 30000, client.pid());
    }
    bool WaitMain(XWin& out, float scale = 1) {
        return display->WaitWindow("Camvale", out, int(kMainW * scale), int(kMainH * scale), 40000, client.pid());
    }
    // A shown window of the program with that title, of any size.
    bool WaitNamed(const std::string& name, XWin& out, int ms = 30000) {
        return testsupport::WaitUntilTrue(
            [&] {
                for (const XWin& w : display->Windows(client.pid()))
                    if (w.name == name) {
                        out = w;
                        return true;
                    }
                return false;
            },
            ms);
    }
    bool WaitGone(const std::string& name, int ms = 10000) {
        return testsupport::WaitUntilTrue(
            [&] {
                for (const XWin& w : display->Windows(client.pid()))
                    if (w.name == name) return false;
                return true;
            },
            ms);
    }
    // The window by its id, where it is now; false when it is not shown.
    bool Where(const std::string& id, XWin& now) {
        for (const XWin& v : display->Windows())
            if (v.id == id) {
                now = v;
                return true;
            }
        return false;
    }
    void Key(const std::string& key) {
        display->X({"xdotool", "key", key});
        x11test::Sleep(100);
    }
    void Type(const std::string& text) {
        display->X({"xdotool", "type", "--delay", "25", text});
        x11test::Sleep(100);
    }
    // Types an account and a password into the login window (its points at
    // that scale) and presses Enter.
    void SignIn(const XWin& login, const std::string& account, const std::string& password, float scale = 1,
                bool autoLogin = true) {
        auto at = [&](int x, int y) { display->ClickAt(login, int(x * scale), int(y * scale)); };
        at(180, 175);  // the account box
        Key("ctrl+a");
        Type(account);
        if (!autoLogin) at(225, 271);  // "Auto sign-in" off
        at(180, 227);  // the password box
        Type(password);
        Key("Return");
    }
    // Drags the window by (dx, dy) from its point (x, y); moved is where it then is.
    void DragBy(const XWin& w, int x, int y, int dx, int dy, XWin& moved) {
        display->Drag(w, x, y, dx, dy);
        testsupport::WaitUntilTrue([&] { return Where(w.id, moved) && moved.x == w.x + dx && moved.y == w.y + dy; }, 10000);
        ASSERT_EQ(moved.x, w.x + dx) << WindowsText();
        ASSERT_EQ(moved.y, w.y + dy) << WindowsText();
    }
    // Answers the "Wrong password" box with its OK; again is the login window rebuilt then.
    void LoginAfterWrongPassword(XWin& again) {
        XWin err;
        ASSERT_TRUE(WaitNamed("Wrong password", err)) << client.Log();
        ASSERT_TRUE(display->WaitKeyboard(err)) << WindowsText();
        Key("Return");  // its OK
        ASSERT_TRUE(WaitGone("Wrong password")) << WindowsText();
        ASSERT_TRUE(WaitLogin(again)) << WindowsText();
    }
    // Starts the program, signs alice in and gives her main window the keyboard.
    void SignedInMain(XWin& main) {
        Start("home");
        XWin login;
        ASSERT_TRUE(WaitLogin(login)) << WindowsText();
        SignIn(login, "10001", "alice-pass");
        ASSERT_TRUE(client.WaitLog("camvale: signed in as 10001")) << client.Log();
        ASSERT_TRUE(WaitMain(main)) << WindowsText();
        // The program gives it the keyboard as it shows it; activated again
        // after that, it keeps it.
        ASSERT_TRUE(display->WaitKeyboard(main)) << WindowsText();
        display->X({"xdotool", "windowactivate", "--sync", main.id});
        ASSERT_TRUE(display->WaitKeyboard(main)) << WindowsText();
    }
    static std::string Text(const XWin& w) {
        return "'" + w.name + "' " + std::to_string(w.w) + "x" + std::to_string(w.h) + "+" + std::to_string(w.x) + "+" +
               std::to_string(w.y);
    }
    std::string WindowsText() {
        std::string t;
        for (const XWin& w : display->Windows()) t += Text(w) + "\n";
        return t;
    }
    gfx::Bitmap ShotOnceItMatches(const XWin& w, const std::string& ref) {
        return x11test::ShotOnceItMatches([&] { return display->Shot(w, dir.File(ref + ".png")); }, ref);
    }

    testsupport::TempDir dir;
    std::unique_ptr<XDisplay> display;
    std::unique_ptr<testsupport::WindowManager> wm;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
    ClientProcess client;
};

INSTANTIATE_TEST_SUITE_P(WindowManagers, Desktop, ::testing::Values(WmKind::Openbox, WmKind::IceWM),
                         [](const auto& info) { return std::string(testsupport::WmName(info.param)); });

// Twice the size, by the program's setting or by the desktop's Xft.dpi of
// 192 (on a server whose screen size says 100 DPI): the login and the main
// window open centred on the screen, whole, and look as the references.
TEST_P(Desktop, ScaledWindowsOpenCentredAndOnTheScreen) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* resources;  // merged into the server's resources first
    };
    const Case cases[] = {
        {"CAMVALE_UI_SCALE=2", {"CAMVALE_UI_SCALE=2"}, nullptr},
        {"Xft.dpi: 192", {"CAMVALE_UI_SCALE="}, "Xft.dpi: 192"},
    };
    if (!x11test::HaveTools({"xrdb"})) GTEST_SKIP() << "xrdb missing";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.resources) display->X({"sh", "-c", std::string("echo '") + c.resources + "' | xrdb -merge"});
        Start("home" + std::to_string(++n), c.env);
        XWin login;
        ASSERT_TRUE(WaitLogin(login, 2)) << WindowsText() << client.Log();
        EXPECT_EQ(login.x, (kScreenW - 2 * kLoginW) / 2) << Text(login);
        EXPECT_EQ(login.y, (kScreenH - 2 * kLoginH) / 2) << Text(login);
        EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(login, "x11_login_200"), "x11_login_200"));
        SignIn(login, "10001", "alice-pass", 2);
        ASSERT_TRUE(client.WaitLog("camvale: signed in as 10001")) << client.Log();
        XWin main;
        ASSERT_TRUE(WaitMain(main, 2)) << WindowsText();
        EXPECT_EQ(main.x, (kScreenW - 2 * kMainW) / 2) << Text(main);
        EXPECT_EQ(main.y, (kScreenH - 2 * kMainH) / 2) << Text(main);
        EXPECT_TRUE(main.x >= 0 && main.y >= 0 && main.x + main.w <= kScreenW && main.y + main.h <= kScreenH) << Text(main);
        EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(main, "x11_main_200"), "x11_main_200")) << client.Log();
        client.Stop();
    }
}

// The user moves the login window by its title bar; a wrong password closes
// it for the sign-in, and the one rebuilt after the password-error box opens
// where it was.
TEST_P(Desktop, TheLoginWindowRebuiltAfterAWrongPasswordStaysWhereItWasMoved) {
    Start("home");
    XWin login;
    ASSERT_TRUE(WaitLogin(login)) << WindowsText();
    XWin moved;
    ASSERT_NO_FATAL_FAILURE(DragBy(login, 120, 20, 150, 90, moved));
    SignIn(moved, "10001", "wrong-pass");
    XWin again;
    ASSERT_NO_FATAL_FAILURE(LoginAfterWrongPassword(again));
    EXPECT_EQ(again.x, moved.x) << Text(again);
    EXPECT_EQ(again.y, moved.y) << Text(again);
}

// The sign-in waits for the server's answer; meanwhile the user moves the
// signing-in panel by dragging it. The answer is a wrong password, and the
// login window rebuilt after its box opens where the panel was moved to.
TEST_P(Desktop, TheLoginWindowComesBackWhereTheSigningInPanelWasMoved) {
    ASSERT_TRUE(svc.Ok("signin delay 2051 600000"));
    // The program's clock stands still: its sign-in time-out does not run out
    // while the panel is dragged, however long a loaded machine takes.
    Start("home", {"CAMVALE_TEST_CLOCK=" + dir.File("home.clock")});
    XWin login;
    ASSERT_TRUE(WaitLogin(login)) << WindowsText();
    SignIn(login, "10001", "wrong-pass");
    ASSERT_TRUE(client.WaitLog("camvale: signing in as 10001")) << client.Log();
    XWin panel;
    ASSERT_TRUE(display->WaitWindow("LoginingWnd", panel, 405, 304)) << WindowsText() << client.Log();
    // Off its buttons the whole panel is its caption.
    XWin moved;
    ASSERT_NO_FATAL_FAILURE(DragBy(panel, 200, 60, -160, 120, moved));
    ASSERT_EQ(svc.Command("signin release").rfind("ok ", 0), 0u);
    XWin again;
    ASSERT_NO_FATAL_FAILURE(LoginAfterWrongPassword(again));
    EXPECT_EQ(again.x, moved.x) << Text(again) << " panel " << Text(moved);
    EXPECT_EQ(again.y, moved.y) << Text(again) << " panel " << Text(moved);
}

// The contact list moved by the keyboard shows where it is: Down selects the
// first contact, and its row wears the focus mark the other controls wear.
TEST_P(Desktop, TheContactListShowsItsFocusMarkWhenMovedByTheKeyboard) {
    XWin main;
    ASSERT_NO_FATAL_FAILURE(SignedInMain(main));
    Key("Down");
    EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(main, "x11_main_list_focus"), "x11_main_list_focus"))
        << client.Log();
}

// Esc on the box that removes a saved account (opened from the account
// list's delete button) gives the keyboard back to the login window's
// account box: what is typed next goes there. Here another account typed
// and Enter: it signs in with no password, which the program refuses with a
// box; had the typing gone nowhere, Enter would sign in the saved account.
TEST_P(Desktop, TypingGoesToTheLoginWindowAfterEscOnRemoveAccount) {
    Start("home");
    XWin login;
    ASSERT_TRUE(WaitLogin(login)) << WindowsText();
    SignIn(login, "10001", "alice-pass", 1, false);
    ASSERT_TRUE(client.WaitLog("camvale: signed in as 10001")) << client.Log();
    XWin main;
    ASSERT_TRUE(WaitMain(main)) << WindowsText();
    client.Stop();
    Start("home");
    ASSERT_TRUE(WaitLogin(login)) << WindowsText();
    display->ClickAt(login, 312, 175);  // the drop-down arrow
    display->ClickAt(login, 281, 217);  // the first item's delete button
    XWin dlg;
    ASSERT_TRUE(WaitNamed("Remove account", dlg, 10000)) << WindowsText() << client.Log();
    ASSERT_TRUE(display->WaitKeyboard(dlg)) << WindowsText();
    Key("Escape");
    ASSERT_TRUE(WaitGone("Remove account")) << WindowsText();
    ASSERT_TRUE(display->WaitKeyboard(login)) << WindowsText();
    Key("ctrl+a");
    Type("10003");
    Key("Return");
    EXPECT_TRUE(client.WaitLog("camvale: message box:", 20000)) << client.Log();
    EXPECT_EQ(client.Log().find("camvale: signing in as 10001", client.Log().rfind("camvale: ready")), std::string::npos)
        << client.Log();
}

// Alt+F4 on the main window asks as its close button does (the box that
// offers to quit or to keep running in the tray), where it used to hide the
// window to the tray at once.
TEST_P(Desktop, AltF4OnTheMainWindowDoesWhatItsCloseButtonDoes) {
    XWin main;
    ASSERT_NO_FATAL_FAILURE(SignedInMain(main));
    Key("alt+F4");
    XWin box;
    EXPECT_TRUE(WaitNamed("Close Camvale", box, 10000)) << WindowsText() << client.Log();
    XWin still;
    EXPECT_TRUE(WaitMain(still)) << WindowsText();
}

}  // namespace
