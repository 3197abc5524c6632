// The real program on a real X server, driven as a person drives it: a
// private Xvfb per test, the SDL2 x11 driver, xdotool typing and clicking,
// and the loopback service with demo accounts that list each other as
// buddies. Screenshots of each step are written to the test artefacts and
// compared with small stored references.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_testing.h"
#include "x11_testing.h"
#include "platform/gfx/image.h"
#include "shell/services/UtilMisc.h"
#include "tests/support/localsvc_process.h"

extern char** environ;

namespace {

const std::string kBinDir = CAMVALE_BIN_DIR;
using x11test::ReadFile;
using x11test::RunTool;
using x11test::XServer;
using x11test::XWin;

// Rows of the contact list in the main window: row i's head centre and name.
constexpr int kRowX = 54, kRowNameX = 120, kFirstRowY = 189, kRowStep = 62;

class X11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "Xvfb, xdotool, xwininfo or import missing";
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        dir.Write("accounts.txt", x11test::AccountsText({{"10001", u"alice-pass", "alice", "10002,10003,2147483649"},
                                                         {"10002", u"bob-pass", "bob", "10001,10003"},
                                                         {"10003", u"carol-pass", "carol", "10001,10002"},
                                                         {"2147483649", u"dave-pass", "dave", "10001"}}));
        ASSERT_TRUE(svc.Start());
        for (const char* d : {"home", "home/run", "home/data", "home/config", "home/cache"}) ::mkdir(dir.File(d).c_str(), 0700);
        ::mkdir(dir.File("shots").c_str(), 0700);
    }
    void TearDown() override { StopProgram(); }

    static bool HaveTools() {
        for (const char* t : {"Xvfb", "xdotool", "xwininfo", "import"})
            if (RunTool({"sh", "-c", std::string("command -v ") + t}, Env()).empty()) return false;
        return true;
    }
    static std::vector<std::string> Env() {
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p) e.push_back(*p);
        return e;
    }
    std::vector<std::string> XEnv() const {
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p)
            if (std::string(*p).rfind("DISPLAY=", 0) != 0) e.push_back(*p);
        e.push_back("DISPLAY=" + x.display());
        return e;
    }
    // The program's environment: the user's folders, the display, the service.
    std::vector<std::string> ProgramEnv() const {
        std::vector<std::string> env;
        // The program's texts follow the locale: the references are drawn in
        // the one a test names (English unless it says otherwise).
        for (std::string& v : testsupport::ProgramUserEnv(dir.File("home")))
            if (v.rfind("LANG=", 0) != 0 && v.rfind("LC_ALL=", 0) != 0 && v.rfind("LC_MESSAGES=", 0) != 0)
                env.push_back(std::move(v));
        env.push_back("LANG=" + lang);
        env.push_back("DISPLAY=" + x.display());
        env.push_back("SDL_VIDEODRIVER=x11");
        env.push_back("SDL_AUDIODRIVER=dummy");
        // No camera: the preview stays dark, so the screenshots keep still.
        env.push_back("CAMVALE_VELMO_TEST=cameras=0");
        env.push_back("CAMVALE_UI_SCALE=1");
        env.push_back("CAMVALE_VERBOSE=1");
        env.push_back("CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()));
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return env;
    }
    void StartProgram() {
        std::vector<std::string> env = ProgramEnv();
        std::vector<char*> envp;
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = program;
        char* argv[] = {exe.data(), nullptr};
        log_ = dir.File("camvale.log");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_TRUE(WaitLog("camvale: ready")) << Log();
    }
    // Asks the program to end as the system does; its exit status.
    int StopProgram() {
        if (pid_ <= 0) return exit_;
        ::kill(pid_, SIGTERM);
        return WaitExit();
    }
    int WaitExit(int ms = 60000) {
        for (int i = 0; i < ms / 10 && pid_ > 0; ++i) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return exit_;
            }
            os::RealSleep(10);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return -1;
    }
    std::string Log() const { return ReadFile(log_); }
    bool WaitLog(const std::string& text, int ms = 60000) {
        return testsupport::WaitUntilTrue([&] { return Log().find(text) != std::string::npos; }, ms, 20);
    }
    size_t LogCount(const std::string& text) const {
        std::string l = Log();
        size_t n = 0;
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
        return n;
    }

    // ---- the X display ----
    std::string X(const std::vector<std::string>& argv) { return RunTool(argv, XEnv()); }
    std::vector<XWin> Windows() {
        return x11test::ListWindows([this](const std::vector<std::string>& a) { return X(a); });
    }
    // A shown window with that title and, when given, that size.
    bool WaitWindow(const std::string& name, XWin& out, int w = 0, int h = 0, int ms = 30000) {
        return testsupport::WaitUntilTrue(
            [&] {
                for (const XWin& win : Windows())
                    if (win.name == name && (!w || win.w == w) && (!h || win.h == h)) {
                        out = win;
                        return true;
                    }
                return false;
            },
            ms);
    }
    bool WaitGone(const std::string& name, int w = 0, int h = 0, int ms = 30000) {
        return testsupport::WaitUntilTrue(
            [&] {
                for (const XWin& win : Windows())
                    if (win.name == name && (!w || win.w == w) && (!h || win.h == h)) return false;
                return true;
            },
            ms);
    }
    std::string WindowsText() {
        std::string t;
        for (const XWin& w : Windows())
            t += w.id + " '" + w.name + "' " + std::to_string(w.w) + "x" + std::to_string(w.h) + "+" +
                 std::to_string(w.x) + "+" + std::to_string(w.y) + "\n";
        return t;
    }
    bool WaitLogin(XWin& out) { return WaitWindow("Camvale", out, 360, 480); }
    bool WaitMain(XWin& out, int ms = 40000) { return WaitWindow("Camvale", out, 658, 531, ms); }
    void Focus(const XWin& w) { X({"xdotool", "windowfocus", "--sync", w.id}); }
    // The window has the keyboard (within 30 s).
    bool WaitKeyboard(const XWin& w) {
        return x11test::WaitKeyboard([this](const std::vector<std::string>& a) { return X(a); }, w);
    }
    void ClickAt(const XWin& w, int x, int y, int button = 1) {
        // Onto the point from next to it: the window sees the pointer arrive.
        X({"xdotool", "mousemove", "--sync", std::to_string(w.x + x - 1), std::to_string(w.y + y)});
        X({"xdotool", "mousemove", "--sync", std::to_string(w.x + x), std::to_string(w.y + y)});
        X({"xdotool", "click", std::to_string(button)});
        os::RealSleep(100);
    }
    // Clicks what opens a window named name, again when a click was lost
    // (the window clicked is still there and nothing opened).
    bool ClickToOpen(const XWin& from, int x, int y, const std::string& name, XWin& out, int button = 1) {
        for (int i = 0; i < 3; ++i) {
            Focus(from);
            ClickAt(from, x, y, button);
            if (WaitWindow(name, out, 0, 0, 10000)) return true;
            bool still = false;
            for (const XWin& w : Windows()) still = still || w.id == from.id;
            // The click was taken (its window went): the new one is only slow.
            if (!still) return WaitWindow(name, out, 0, 0, 20000);
        }
        return false;
    }
    // Clicks a button that closes its window, again when a click was lost.
    bool ClickToClose(const XWin& w, int x, int y) {
        for (int i = 0; i < 3; ++i) {
            Focus(w);
            ClickAt(w, x, y);
            if (WaitGone(w.name, w.w, w.h, 10000)) return true;
        }
        return false;
    }
    void TypeText(const std::string& text) {
        X({"xdotool", "type", "--delay", "25", text});
        os::RealSleep(100);
    }
    void KeyName(const std::string& key) {
        X({"xdotool", "key", key});
        os::RealSleep(100);
    }
    // The window's pixels now.
    gfx::Bitmap Shot(const XWin& w, const std::string& name) {
        return x11test::ShotWindow([this](const std::vector<std::string>& a) { return X(a); }, w,
                                   dir.File("shots/" + name + ".png"));
    }
    gfx::Bitmap ShotOnceItMatches(const XWin& w, const std::string& name, const std::string& ref) {
        return x11test::ShotOnceItMatches([&] { return Shot(w, name); }, ref);
    }
    // Share of the pixels that are not black.
    static double LitShare(const gfx::Bitmap& b) {
        if (b.width() == 0 || b.height() == 0) return 0;
        size_t lit = 0;
        for (int y = 0; y < b.height(); ++y)
            for (int x = 0; x < b.width(); ++x) lit += (b.At(x, y) & 0xFFFFFF) != 0;
        return double(lit) / (double(b.width()) * b.height());
    }
    // Grey: the three channels within a few steps of each other.
    static bool GrayAt(const gfx::Bitmap& b, int x, int y) {
        uint32_t p = b.At(x, y);
        int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, bl = p & 0xFF;
        return std::abs(r - g) < 12 && std::abs(g - bl) < 12;
    }

    // Types an account and a password into the login window and presses Enter.
    void SignIn(const std::string& account, const std::string& password, bool autoLogin = true) {
        XWin login;
        ASSERT_TRUE(WaitLogin(login)) << WindowsText();
        Focus(login);
        ClickAt(login, 180, 175);  // the account box
        KeyName("ctrl+a");
        TypeText(account);
        if (!autoLogin) ClickAt(login, 225, 271);  // "Auto sign-in" off
        ClickAt(login, 180, 227);  // the password box
        TypeText(password);
        KeyName("Return");
    }
    // The main window with the buddies.
    void SignInAlice(XWin& main, bool autoLogin = true) {
        StartProgram();
        SignIn("10001", "alice-pass", autoLogin);
        ASSERT_TRUE(WaitLog("camvale: signed in as 10001")) << Log();
        ASSERT_TRUE(WaitMain(main));
        // Three buddies listed, their details fetched, and the own card named.
        for (const char* line : {"own card named alice", "buddy 10002 named bob", "buddy 10003 named carol",
                                 "buddy 2147483649 named dave"})
            ASSERT_TRUE(WaitLog(std::string("camvale: ") + line)) << line << "\n" << Log();
    }

    // The wrong-password box has the keyboard where the pointer is not over
    // it; when it closes, typing goes to the rebuilt login window's emptied
    // password box and signs in.
    void TypeAfterTheWrongPasswordBox() {
        StartProgram();
        SignIn("10001", "wrong-pass");
        X({"xdotool", "mousemove", "--sync", "2", "2"});  // off every window
        XWin err;
        ASSERT_TRUE(WaitWindow("Wrong password", err)) << Log();
        ASSERT_TRUE(WaitKeyboard(err)) << WindowsText();
        KeyName("Return");  // its OK
        ASSERT_TRUE(WaitGone("Wrong password", 0, 0, 10000)) << WindowsText();
        // The rebuilt login window has it back, in its emptied password box.
        XWin login;
        ASSERT_TRUE(WaitLogin(login)) << WindowsText();
        ASSERT_TRUE(WaitKeyboard(login)) << WindowsText();
        TypeText("alice-pass");
        KeyName("Return");
        EXPECT_TRUE(WaitLog("camvale: signed in as 10001")) << Log();
        XWin main;
        EXPECT_TRUE(WaitMain(main)) << WindowsText();
    }

    // Esc closes each dialog with a cancel or close button, with no click
    // into it first: the window shown has the keyboard.
    void EscOnEachDialog() {
        XWin main;
        SignInAlice(main);
        struct Dialog {
            const char* title;
            std::function<bool(XWin&)> open;
        };
        XWin settings;
        const Dialog dialogs[] = {
            {"Settings", [&](XWin& out) { return ClickToOpen(main, 572, 20, "Settings", out); }},
            {"About", [&](XWin& out) {
                 return ClickToOpen(main, 572, 20, "Settings", settings) && ClickToOpen(settings, 160, 144, "About", out);
             }},
            {"Settings", [&](XWin& out) { return WaitWindow("Settings", out, 0, 0, 5000); }},  // under the About box
            {"Close Camvale", [&](XWin& out) { return ClickToOpen(main, 634, 20, "Close Camvale", out); }},
            {"Remark", [&](XWin& out) {
                 XWin menu;
                 return ClickToOpen(main, kRowNameX, kFirstRowY, "Menu", menu, 3) &&
                        ClickToOpen(menu, 60, 4 + 30 + 15, "Remark", out);
             }},
        };
        for (const Dialog& d : dialogs) {
            SCOPED_TRACE(d.title);
            XWin w;
            ASSERT_TRUE(d.open(w)) << WindowsText() << Log();
            ASSERT_TRUE(WaitKeyboard(w)) << WindowsText();
            KeyName("Escape");
            EXPECT_TRUE(WaitGone(d.title, w.w, w.h, 10000)) << WindowsText();
        }
        XWin still;
        EXPECT_TRUE(WaitMain(still, 5000)) << "Esc reached the main window";
    }

    testsupport::TempDir dir;
    // Further NAME=VALUE items for the program's environment.
    std::vector<std::string> extraEnv;
    std::string lang = "C.UTF-8";  // LANG of the program
    std::string program = kBinDir + "/camvale";  // the program StartProgram runs
    XServer x;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
    pid_t pid_ = -1;
    int exit_ = -1;
    std::string log_;
};


TEST_F(X11Test, SignInShowsTheAnimatedPanelAndThenTheBuddies) {
    // The sign-in answer waits until the panel has been looked at.
    ASSERT_TRUE(svc.Ok("signin delay 2051 600000"));
    StartProgram();
    SignIn("10001", "alice-pass");
    XWin panel;
    ASSERT_TRUE(WaitWindow("LoginingWnd", panel, 405, 304)) << Log() << WindowsText();
    EXPECT_EQ(panel.name, "LoginingWnd");
    // Mapped, then painted: wait for its blue top.
    gfx::Bitmap a;
    for (int i = 0; i < 100; ++i) {
        a = Shot(panel, "panel_a");
        if (a.width() == 405 && (a.At(200, 20) & 0xFF) > 0xC0 && ((a.At(200, 20) >> 16) & 0xFF) < 0x80) break;
        os::RealSleep(50);
    }
    ASSERT_EQ(a.width(), 405);
    // The picture row animates: a later frame differs there, not elsewhere.
    // A frame that differs elsewhere was still being painted: it starts again.
    int diffPicture = 0, diffElsewhere = 0;
    for (int i = 0; i < 40 && (diffPicture <= 20 || diffElsewhere != 0); ++i) {
        os::RealSleep(150);
        gfx::Bitmap b = Shot(panel, "panel_b");
        ASSERT_EQ(b.width(), 405);
        diffPicture = diffElsewhere = 0;
        for (int y = 0; y < 304; ++y)
            for (int xx = 0; xx < 405; ++xx) {
                if (a.At(xx, y) == b.At(xx, y)) continue;
                if (y >= 178 && y <= 192) ++diffPicture;
                else ++diffElsewhere;
            }
        if (diffElsewhere != 0) a = b;
    }
    EXPECT_GT(diffPicture, 20);
    EXPECT_EQ(diffElsewhere, 0);
    // The animated row is checked above; the rest of the panel against the
    // reference, the row painted over in both with the panel's white.
    for (int y = 178; y <= 192; ++y)
        for (int xx = 0; xx < 405; ++xx) a.row(y)[xx] = 0xFFFFFFFF;
    EXPECT_TRUE(apptest::MatchesReference(a, "x11_panel"));
    // Held answers: one, or two when the program sent its request again.
    std::string held = svc.Command("signin release");
    EXPECT_TRUE(held == "ok 1" || held == "ok 2") << held;
    XWin main;
    ASSERT_TRUE(WaitMain(main)) << Log();
    EXPECT_TRUE(WaitGone("LoginingWnd"));
    // The buddies and their details come in after the window shows.
    gfx::Bitmap m = ShotOnceItMatches(main, "main", "x11_main");
    EXPECT_TRUE(apptest::MatchesReference(m, "x11_main")) << Log();
    // bob, carol and dave, all offline: grey heads.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(GrayAt(m, kRowX - 12, kFirstRowY + i * kRowStep)) << i;
    EXPECT_EQ(StopProgram(), 0) << Log();
    EXPECT_NE(Log().find("camvale: logged out"), std::string::npos);
}

TEST_F(X11Test, AStatusPushFromABuddyChangesItsRow) {
    XWin main;
    SignInAlice(main);
    gfx::Bitmap before = Shot(main, "status_before");
    ASSERT_TRUE(GrayAt(before, kRowX - 12, kFirstRowY));
    ASSERT_TRUE(svc.Ok("buddy status 10002 10"));
    bool colored = false;
    gfx::Bitmap after;
    for (int i = 0; i < 100 && !colored; ++i) {
        os::RealSleep(100);
        after = Shot(main, "status_after");
        colored = !GrayAt(after, kRowX - 12, kFirstRowY);
    }
    EXPECT_TRUE(colored) << "bob's head stayed grey";
    EXPECT_TRUE(apptest::MatchesReference(after, "x11_status"));
}

TEST_F(X11Test, TheRemarkWindowRenamesAContact) {
    XWin main;
    SignInAlice(main);
    XWin menu;
    ASSERT_TRUE(ClickToOpen(main, kRowNameX, kFirstRowY, "Menu", menu, 3)) << "no row menu";  // bob's row
    XWin remark;
    ASSERT_TRUE(ClickToOpen(menu, 60, 4 + 30 + 15, "Remark", remark)) << Log();  // "Edit remark"
    Focus(remark);
    EXPECT_TRUE(apptest::MatchesReference(Shot(remark, "remark"), "x11_remark"));
    ClickAt(remark, 170, 166);
    TypeText("Robert");
    KeyName("Return");
    ASSERT_TRUE(WaitGone("Remark"));
    std::string answer;
    for (int i = 0; i < 100 && answer.find("Robert") == std::string::npos; ++i) {
        os::RealSleep(100);
        answer = svc.Command("buddy remark 10001 10002");
    }
    EXPECT_EQ(answer, "ok Robert");
    EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(main, "renamed", "x11_renamed"), "x11_renamed")) << Log();
}

// The own card shows the own nickname whichever comes last: the own detail
// information (which brings it) or the buddies' base information. Under load
// either answer may come after the other; the service keeps one kind back
// until the window has what the others brought.
class X11AnswerOrderTest : public X11Test, public ::testing::WithParamInterface<int> {};

TEST_P(X11AnswerOrderTest, TheOwnCardShowsTheNicknameWhicheverInformationComesLast) {
    const int held = GetParam();
    const std::string cmd = std::to_string(held);
    ASSERT_TRUE(svc.Ok("buddy hold " + cmd + " on"));
    StartProgram();
    SignIn("10001", "alice-pass");
    ASSERT_TRUE(WaitLog("camvale: signed in as 10001")) << Log();
    XWin main;
    ASSERT_TRUE(WaitMain(main));
    for (int i = 0; i < 300 && svc.Count("buddy held " + cmd) < 1; ++i) os::RealSleep(100);
    ASSERT_GE(svc.Count("buddy held " + cmd), 1);
    if (held == 60) {
        // No detail information yet: the buddies named by their base
        // information, the own card by the number alone.
        EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(main, "nodetail", "x11_main_nodetail"),
                                              "x11_main_nodetail")) << Log();
    }
    EXPECT_GE(svc.Count("buddy hold " + cmd + " off"), 1);
    EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(main, "main", "x11_main"), "x11_main")) << Log();
}

// 60: the detail information comes last; 294: the base information does.
INSTANTIATE_TEST_SUITE_P(HeldAnswers, X11AnswerOrderTest, ::testing::Values(60, 294),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param == 60 ? std::string("DetailLast") : std::string("BaseLast");
                         });

TEST_F(X11Test, AWrongPasswordShowsThePasswordErrorWindow) {
    StartProgram();
    SignIn("10001", "wrong-pass");
    XWin err;
    ASSERT_TRUE(WaitWindow("Wrong password", err)) << Log();
    EXPECT_TRUE(apptest::MatchesReference(Shot(err, "pwderr"), "x11_pwderr"));
    ASSERT_TRUE(ClickToClose(err, 310, 192));  // OK
    XWin login;
    ASSERT_TRUE(WaitLogin(login));
    EXPECT_TRUE(apptest::MatchesReference(Shot(login, "login_after"), "x11_login_after"));
}

TEST_F(X11Test, AValidateCodeOpensThePictureAndSignsInWithTheTypedCode) {
    ASSERT_TRUE(svc.Ok("validate text 4711"));
    std::string url = svc.Command("validate url");
    ASSERT_EQ(url.rfind("ok ", 0), 0u);
    ASSERT_TRUE(svc.Ok("signin login validate 4711 " + url.substr(3)));
    StartProgram();
    SignIn("10001", "alice-pass");
    XWin v;
    ASSERT_TRUE(WaitWindow("Verification", v)) << Log();
    for (int i = 0; i < 100 && svc.Count("validate count") < 1; ++i) os::RealSleep(50);
    EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(v, "validate", "x11_validate"), "x11_validate"));
    Focus(v);
    ClickAt(v, 180, 166);
    TypeText("4711");
    KeyName("Return");
    ASSERT_TRUE(WaitLog("camvale: signed in as 10001")) << Log();
    XWin main;
    EXPECT_TRUE(WaitMain(main));
}

TEST_F(X11Test, TheDeleteAccountDialogRemovesASavedAccount) {
    {
        XWin main;
        SignInAlice(main, false);
        EXPECT_EQ(StopProgram(), 0) << Log();
    }
    StartProgram();
    XWin login;
    ASSERT_TRUE(WaitLogin(login));
    gfx::Bitmap saved = ShotOnceItMatches(login, "saved", "x11_saved_login");
    EXPECT_TRUE(apptest::MatchesReference(saved, "x11_saved_login"));
    Focus(login);
    ClickAt(login, 312, 175);  // the drop-down arrow
    XWin dlg;
    ASSERT_TRUE(ClickToOpen(login, 281, 217, "Remove account", dlg)) << Log();  // the first item's delete button
    EXPECT_TRUE(apptest::MatchesReference(Shot(dlg, "delete"), "x11_delete"));
    ASSERT_TRUE(ClickToClose(dlg, 222, 202));  // OK
    EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(login, "deleted", "x11_deleted"), "x11_deleted"));
    EXPECT_EQ(StopProgram(), 0) << Log();
    // The next start has no saved account, and nothing checked.
    StartProgram();
    ASSERT_TRUE(WaitLogin(login));
    EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(login, "fresh", "x11_fresh"), "x11_fresh"));
}

TEST_F(X11Test, TheLoginWindowSpeaksTheLanguageOfTheLocale) {
    lang = "zh_CN.UTF-8";
    StartProgram();
    XWin login;
    ASSERT_TRUE(WaitLogin(login));
    EXPECT_TRUE(
        apptest::MatchesReference(ShotOnceItMatches(login, "fresh_zh_CN", "x11_fresh_zh_CN"), "x11_fresh_zh_CN"));
}

// Installed as a desktop program: "cmake --install" into a prefix lays down
// the menu entry (running the installed program), the icon in the hicolor
// theme at every size and the AppStream description, each valid for the
// desktop's own checkers; and the autostart entry the installed program
// writes when a person ticks "Start Camvale with the system" names it and its
// installed icon.
TEST_F(X11Test, TheInstalledProgramHasItsDesktopEntriesAndItsAutostartEntryNamesIt) {
    const std::string prefix = dir.File("prefix");
    auto status = [](const std::string& command) {
        // An install of the sanitizer build takes a while on a loaded machine.
        std::string out = RunTool({"sh", "-c", command + " 2>&1; echo \"exit=$?\""}, Env(), nullptr, 150000);
        return out;
    };
    auto passes = [](const std::string& out) { return out.size() >= 7 && out.compare(out.size() - 7, 7, "exit=0\n") == 0; };
    std::string out = status("cmake --install '" + std::string(CAMVALE_BUILD_DIR) + "' --prefix '" + prefix + "'");
    ASSERT_TRUE(passes(out)) << out;

    const std::string entry = prefix + "/share/applications/example.camvale.Camvale.desktop";
    out = status("desktop-file-validate '" + entry + "'");
    EXPECT_TRUE(passes(out)) << out;
    EXPECT_NE(ReadFile(entry).find("\nExec=\"" + prefix + "/bin/camvale\"\n"), std::string::npos) << ReadFile(entry);
    EXPECT_NE(ReadFile(entry).find("\nIcon=camvale\n"), std::string::npos) << ReadFile(entry);
    out = status("appstreamcli validate --no-net '" + prefix + "/share/metainfo/example.camvale.Camvale.metainfo.xml'");
    EXPECT_TRUE(passes(out)) << out;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string n = std::to_string(size);
        gfx::Image icon;
        ASSERT_TRUE(gfx::LoadImageFile(prefix + "/share/icons/hicolor/" + n + "x" + n + "/apps/camvale.png", icon)) << n;
        EXPECT_EQ(icon.first().width(), size);
        EXPECT_EQ(icon.first().height(), size);
    }

    program = prefix + "/bin/camvale";
    XWin main;
    SignInAlice(main);
    XWin settings;
    ASSERT_TRUE(ClickToOpen(main, 572, 20, "Settings", settings)) << Log();
    Focus(settings);
    ClickAt(settings, 40, 68);  // "Start Camvale with the system"
    Shot(settings, "settings_autostart");
    ASSERT_TRUE(ClickToClose(settings, 285, 302)) << WindowsText() << Log();  // OK
    const std::string autostart = dir.File("home/config/autostart/Camvale.desktop");
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i, os::RealSleep(20)) text = ReadFile(autostart);
    EXPECT_NE(text.find("\nExec=" + prefix + "/bin/camvale /background\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=" + prefix + "/share/icons/hicolor/256x256/apps/camvale.png\n"), std::string::npos)
        << text;
    out = status("desktop-file-validate '" + autostart + "'");
    EXPECT_TRUE(passes(out)) << out;
}

// Two accounts signed in on this computer, the list opened by its arrow: a
// row each, newest first, with its head cut round by the mask and its
// account over its nick name in the list's light face.
TEST_F(X11Test, TheSavedAccountsListShowsEachHeadWithItsAccountAndName) {
    struct Account {
        const char *account, *password, *mainRef;
    };
    for (const Account& a : {Account{"10001", "alice-pass", "x11_main"}, Account{"10002", "bob-pass", "x11_main_bob"}}) {
        StartProgram();
        SignIn(a.account, a.password, false);
        ASSERT_TRUE(WaitLog(std::string("camvale: signed in as ") + a.account)) << Log();
        XWin main;
        ASSERT_TRUE(WaitMain(main));
        // The account's own details shown (its nick name, which the saved
        // record takes), and its buddies'.
        EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(main, a.mainRef, a.mainRef), a.mainRef)) << Log();
        EXPECT_EQ(StopProgram(), 0) << Log();
    }
    StartProgram();
    XWin login;
    ASSERT_TRUE(WaitLogin(login));
    Focus(login);
    ClickAt(login, 312, 175);  // the drop-down arrow
    EXPECT_TRUE(apptest::MatchesReference(ShotOnceItMatches(login, "account_list", "x11_account_list"),
                                          "x11_account_list"));
}

TEST_F(X11Test, TheAboutBoxAndTheExitWindow) {
    XWin main;
    SignInAlice(main);
    XWin settings;
    ASSERT_TRUE(ClickToOpen(main, 572, 20, "Settings", settings)) << Log();
    XWin about;
    ASSERT_TRUE(ClickToOpen(settings, 160, 144, "About", about)) << Log();
    EXPECT_TRUE(apptest::MatchesReference(Shot(about, "about"), "x11_about"));
    ASSERT_TRUE(ClickToClose(about, 270, 211));        // OK
    ASSERT_TRUE(ClickToClose(settings, 338, 20)) << WindowsText() << Log();      // the settings window's close button
    XWin exitWnd;
    ASSERT_TRUE(ClickToOpen(main, 634, 20, "Close Camvale", exitWnd)) << Log();  // the main window's close button
    EXPECT_TRUE(apptest::MatchesReference(Shot(exitWnd, "exit"), "x11_exit"));
    Focus(exitWnd);
    ClickAt(exitWnd, 100, 103);  // "Quit Camvale"
    ClickAt(exitWnd, 214, 222);  // OK
    EXPECT_EQ(WaitExit(), 0) << Log();
    EXPECT_NE(Log().find("camvale: logged out"), std::string::npos);
}

// The system's termination request ends the program while a message box
// runs its modal loop, within 2 s and with a normal exit; the box was
// painted on the first frame it was seen.
TEST_F(X11Test, SigtermWhileAMessageBoxIsOpenEndsTheProgram) {
    StartProgram();
    XWin login;
    ASSERT_TRUE(WaitLogin(login)) << WindowsText();
    Focus(login);
    ClickAt(login, 180, 175);  // the account box, left empty
    KeyName("ctrl+a");
    KeyName("BackSpace");
    KeyName("Return");
    XWin box;
    ASSERT_TRUE(WaitWindow("Camvale", box, 355, 176, 10000)) << Log() << WindowsText();
    const gfx::Bitmap first = Shot(box, "box_first");
    EXPECT_GT(LitShare(first), 0.5) << "the box showed unpainted";
    ::kill(pid_, SIGTERM);
    // The request reaches the program's loop within 2 s; the exit after it
    // (the engine's shutdown, sanitizer builds on a loaded machine) is given
    // longer.
    EXPECT_TRUE(WaitLog("camvale: ending on request", 2000)) << Log();
    EXPECT_EQ(WaitExit(30000), 0) << Log();
}

// The engine's lines of a logout reach its log file when the program ends,
// those logged after the logout's own flush too.
TEST_F(X11Test, SignInLogoutExitKeepsTheEngineLog) {
    XWin main;
    SignInAlice(main);
    EXPECT_EQ(StopProgram(), 0) << Log();
    EXPECT_NE(Log().find("camvale: logged out"), std::string::npos) << Log();
    std::vector<std::string> found = x11test::FindFiles(dir.File("home"), "log.wlx");
    ASSERT_EQ(found.size(), 1u);
    const std::vector<std::string> lines = x11test::EngineLogTexts(found[0]);
    ASSERT_FALSE(lines.empty()) << found[0] << " is empty";
    // The status change that writes the log out, and after it the store's
    // save that the logout waits for.
    auto offline = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("to offline") != std::string::npos; });
    ASSERT_NE(offline, lines.end()) << lines.size() << " lines";
    EXPECT_TRUE(std::any_of(offline, lines.end(), [](const std::string& l) { return l.find("Save....") == 0; }))
        << "nothing after the logout's flush; the last: " << lines.back();
}

// The program's sign-out sends the session's usage report to the service:
// the sign-in's login date and time and the logout's date and time are
// among its items, and only report ids of the usage table are in it.
TEST_F(X11Test, SignOutSendsTheSessionsUsageReport) {
    XWin main;
    SignInAlice(main);
    ASSERT_EQ(svc.Command("selfinfo reports"), "ok 0");
    EXPECT_EQ(StopProgram(), 0) << Log();
    ASSERT_GE(svc.Count("selfinfo reports"), 1) << Log();
    const std::string all = svc.Command("selfinfo reports");
    EXPECT_EQ(all.rfind("ok 1 18:0:", 0), 0u) << all;
    EXPECT_EQ(all.substr(all.size() - 3), ":ok") << all;
    const std::string last = svc.Command("selfinfo report last");
    ASSERT_EQ(last.rfind("ok ", 0), 0u) << last;
    const std::string hex = last.substr(3);
    ASSERT_EQ(hex.size() % 20, 0u) << hex;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i + 20 <= hex.size(); i += 20) {
        ids.push_back(uint32_t(std::stoul(hex.substr(i, 8), nullptr, 16)));
        EXPECT_EQ(hex.substr(i + 8, 8), "00040102") << hex;
    }
    for (uint32_t id : {0x08002691u, 0x08002692u, 0x08002693u, 0x08002694u})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << std::hex << id << " in " << hex;
    for (uint32_t id : ids) EXPECT_TRUE(id >= 0x0800247F && id <= 0x0800294C) << std::hex << id;
}

// The service goes away and, once the program has seen the network broken,
// is back on the same ports: the first automatic sign-in after that (the
// count-down is cut to 5 s) succeeds, and no box of a failed attempt is shown.
TEST_F(X11Test, TheFirstSignInAfterTheServiceIsBackSucceeds) {
    extraEnv.push_back("CAMVALE_RECONNECT_WAIT_S=5");
    XWin main;
    SignInAlice(main);
    const std::string tcp = std::to_string(svc.CsTcpPort()), udp = std::to_string(svc.CsUdpPort());
    svc.Stop();
    ASSERT_TRUE(WaitLog("camvale: network broken", 20000)) << Log();
    testsupport::LocalSvcProcess back{{"--accounts=" + dir.File("accounts.txt"), "--cs-tcp=" + tcp, "--cs-udp=" + udp}};
    ASSERT_TRUE(back.Start());
    ASSERT_EQ(std::to_string(back.CsTcpPort()), tcp);
    auto outcome = [&] { return LogCount("camvale: signed in again as 10001") + LogCount("camvale: sign-in failed"); };
    for (int i = 0; i < 3000 && outcome() < 1; ++i) os::RealSleep(20);
    EXPECT_EQ(LogCount("camvale: sign-in failed"), 0u) << Log();
    EXPECT_EQ(LogCount("camvale: signed in again as 10001"), 1u) << Log();
    EXPECT_EQ(LogCount("camvale: message box:"), 0u) << Log();
    XWin after;
    EXPECT_TRUE(WaitMain(after, 5000)) << WindowsText();
    EXPECT_EQ(StopProgram(), 0) << Log();
}

// Every outage of one run is noticed and ends signed in again once the
// service answers: the service goes away and comes back on the same ports
// three times; each time the program says the network broke, counts down
// (cut to 5 s) and signs in again, and the service has its session again.
TEST_F(X11Test, EveryOutageOfOneRunEndsSignedInAgain) {
    extraEnv.push_back("CAMVALE_RECONNECT_WAIT_S=5");
    XWin main;
    SignInAlice(main);
    const std::string tcp = std::to_string(svc.CsTcpPort()), udp = std::to_string(svc.CsUdpPort());
    std::unique_ptr<testsupport::LocalSvcProcess> back;
    constexpr size_t kOutages = 3;
    for (size_t n = 1; n <= kOutages; ++n) {
        SCOPED_TRACE("outage " + std::to_string(n));
        if (back) back->Stop();
        else svc.Stop();
        auto broken = [&] { return LogCount("camvale: network broken") >= n; };
        for (int i = 0; i < 1500 && !broken(); ++i) os::RealSleep(20);
        ASSERT_EQ(LogCount("camvale: network broken"), n) << Log();
        back = std::make_unique<testsupport::LocalSvcProcess>(std::vector<std::string>{
            "--accounts=" + dir.File("accounts.txt"), "--cs-tcp=" + tcp, "--cs-udp=" + udp});
        ASSERT_TRUE(back->Start());
        ASSERT_EQ(std::to_string(back->CsTcpPort()), tcp);
        auto again = [&] { return LogCount("camvale: signed in again as 10001") >= n; };
        for (int i = 0; i < 3000 && !again(); ++i) os::RealSleep(20);
        ASSERT_EQ(LogCount("camvale: signed in again as 10001"), n) << Log();
        EXPECT_EQ(LogCount("camvale: sign-in failed"), 0u) << Log();
        // The service has the session of the signed-in program.
        int sessions = 0;
        for (int i = 0; i < 500 && (sessions = back->Count("signin online 10001")) < 1; ++i) os::RealSleep(20);
        EXPECT_EQ(sessions, 1);
    }
    XWin after;
    EXPECT_TRUE(WaitMain(after, 5000)) << WindowsText();
    EXPECT_EQ(StopProgram(), 0) << Log();
}

// The system's suspend notices (logind's PrepareForSleep on the system bus,
// here a stand-in on a private bus): going to sleep takes the program
// offline, as a loss of the network does; back from sleep it signs in again
// at the detector's next look, long before the count-down would. Twice in
// one run.
TEST_F(X11Test, ASuspendGoesOfflineAndTheResumeSignsInAgain) {
    testsupport::LocalSvcProcess logind("/usr/bin/dbus-run-session", {"--", CAMVALE_STANDINLOGIND});
    ASSERT_TRUE(logind.Start());
    const std::string address = logind.Command("address");
    ASSERT_EQ(address.rfind("ok ", 0), 0u) << address;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.substr(3).c_str(), 1);
    extraEnv.push_back("CAMVALE_RECONNECT_WAIT_S=3600");
    XWin main;
    SignInAlice(main);
    ASSERT_TRUE(WaitLog("camvale: Suspend notices come from logind on the system bus.", 20000)) << Log();
    for (size_t n = 1; n <= 2; ++n) {
        SCOPED_TRACE("suspend " + std::to_string(n));
        ASSERT_EQ(logind.Command("sleep"), "ok");
        auto broken = [&] { return LogCount("camvale: network broken") >= n; };
        for (int i = 0; i < 1500 && !broken(); ++i) os::RealSleep(20);
        ASSERT_EQ(LogCount("camvale: network broken"), n) << Log();
        ASSERT_EQ(logind.Command("resume"), "ok");
        auto again = [&] { return LogCount("camvale: signed in again as 10001") >= n; };
        for (int i = 0; i < 3000 && !again(); ++i) os::RealSleep(20);
        ASSERT_EQ(LogCount("camvale: signed in again as 10001"), n) << Log();
        EXPECT_EQ(LogCount("camvale: sign-in failed"), 0u) << Log();
    }
    EXPECT_EQ(LogCount("camvale: the system is going to sleep"), 2u) << Log();
    EXPECT_EQ(LogCount("camvale: the system is back from sleep"), 2u) << Log();
    EXPECT_EQ(LogCount("Suspend notices come from logind"), 1u) << Log();
    XWin after;
    EXPECT_TRUE(WaitMain(after, 5000)) << WindowsText();
    EXPECT_EQ(StopProgram(), 0) << Log();
}

// The desktop's screensaver is left alone. Every call made to it came from
// the display library's own session-bus connection, which nothing reads: an
// Inhibit at the start and, on a desktop that does not take it, two calls
// every 30 s for the whole run, whose answers all stayed queued there.
TEST_F(X11Test, TheProgramMakesNoScreensaverCallsOnTheSessionBus) {
    testsupport::LocalSvcProcess desktop("/usr/bin/dbus-run-session", {"--", CAMVALE_SNIWATCHER, "--screensaver"});
    ASSERT_TRUE(desktop.Start());
    const std::string address = desktop.Command("address");
    ASSERT_EQ(address.rfind("ok ", 0), 0u) << address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.substr(3).c_str(), 1);
    XWin main;
    SignInAlice(main);
    // The icon is on the desktop: the program's connections are all up.
    int items = 0;
    for (int i = 0; i < 1500 && (items = desktop.Count("items")) < 1; ++i) os::RealSleep(20);
    ASSERT_EQ(items, 1) << Log();
    EXPECT_EQ(desktop.Command("screensaver"), "ok 0");
    EXPECT_EQ(StopProgram(), 0) << Log();
}

// ---- under a window manager ----

// The same program on a display where openbox runs, as on a desktop: the
// window manager moves windows by their captions, minimises and restores
// them and gives the keyboard to the window it activates.
class X11WmTest : public X11Test {
protected:
    void SetUp() override {
        X11Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!x11test::HaveTools({"openbox", "xprop"})) GTEST_SKIP() << "openbox or xprop missing";
        wm = std::make_unique<x11test::WindowManager>(x.display());
        ASSERT_TRUE(wm->ready()) << "openbox did not start";
    }
    void TearDown() override {
        X11Test::TearDown();
        wm.reset();
    }
    // The window's place now (by id); false when it is not shown.
    bool Where(const XWin& w, XWin& now) {
        for (const XWin& v : Windows())
            if (v.id == w.id) {
                now = v;
                return true;
            }
        return false;
    }
    // Presses at (x, y) of the window, moves the pointer by (dx, dy) in steps and lets go.
    void Drag(const XWin& w, int x, int y, int dx, int dy) {
        x11test::DragWindow([this](const std::vector<std::string>& a) { return X(a); }, w, x, y, dx, dy);
    }
    // The window, moved by its caption to (x + dx, y + dy).
    bool WaitMovedBy(const XWin& w, int dx, int dy, XWin& now) {
        for (int i = 0; i < 100; ++i) {
            if (Where(w, now) && now.x == w.x + dx && now.y == w.y + dy) return true;
            os::RealSleep(50);
        }
        return false;
    }
    bool WaitHidden(const XWin& w) {
        XWin now;
        for (int i = 0; i < 200; ++i) {
            if (!Where(w, now)) return true;
            os::RealSleep(50);
        }
        return false;
    }
    // The id of the window the pointer is over (the X client under it).
    std::string WindowUnderPointer() {
        std::string out = X({"xdotool", "getmouselocation", "--shell"});
        size_t p = out.find("WINDOW=");
        return p == std::string::npos ? "" : out.substr(p + 7, out.find('\n', p) - p - 7);
    }
    std::unique_ptr<x11test::WindowManager> wm;
};

TEST_F(X11WmTest, TheLoginWindowMovesByItsTitleBar) {
    StartProgram();
    XWin login;
    ASSERT_TRUE(WaitLogin(login)) << WindowsText();
    // The title bar's text moves the window; its buttons do not.
    Drag(login, 120, 20, 150, 90);
    XWin moved;
    ASSERT_TRUE(WaitMovedBy(login, 150, 90, moved)) << WindowsText();
    Drag(moved, 180, 175, 60, 60);  // the account box
    XWin still;
    ASSERT_TRUE(Where(moved, still));
    EXPECT_EQ(still.x, moved.x);
    EXPECT_EQ(still.y, moved.y);
}

TEST_F(X11WmTest, TheLoginWindowMinimisesAndComesBackFromTheTaskbarAndASecondStart) {
    StartProgram();
    XWin login;
    ASSERT_TRUE(WaitLogin(login)) << WindowsText();
    // The title bar's minimise button: the window manager holds it minimised.
    ClickAt(login, 306, 20);
    ASSERT_TRUE(WaitHidden(login)) << WindowsText();
    // The taskbar activates it again.
    X({"xdotool", "windowactivate", "--sync", login.id});
    XWin back;
    ASSERT_TRUE(WaitWindow("Camvale", back, 360, 480, 10000)) << WindowsText();
    ASSERT_TRUE(WaitKeyboard(back)) << WindowsText();
    // Minimised again, a second start of the program brings it up.
    ClickAt(back, 306, 20);
    ASSERT_TRUE(WaitHidden(back)) << WindowsText() << Log();
    int status = -1;
    RunTool({kBinDir + "/camvale"}, ProgramEnv(), &status);
    EXPECT_EQ(status, 0);
    XWin again;
    EXPECT_TRUE(WaitWindow("Camvale", again, 360, 480, 10000)) << WindowsText() << Log();
    EXPECT_EQ(again.x, login.x);
    EXPECT_EQ(again.y, login.y);
}

// The keyboard on a bare server (no window manager): the program gives it
// to the windows it shows and back to the owner of a closed box.
TEST_F(X11Test, TypingGoesToTheLoginWindowAfterTheWrongPasswordBoxCloses) { TypeAfterTheWrongPasswordBox(); }
TEST_F(X11Test, EscClosesEveryDialog) { EscOnEachDialog(); }
TEST_F(X11WmTest, TypingGoesToTheLoginWindowAfterTheWrongPasswordBoxCloses) { TypeAfterTheWrongPasswordBox(); }
TEST_F(X11WmTest, EscClosesEveryDialog) { EscOnEachDialog(); }

// The logining panel takes the keyboard when it shows, wherever the pointer
// is: Enter cancels the sign-in and the login window comes back.
TEST_F(X11Test, EnterOnTheLoginingPanelCancelsTheSignIn) {
    ASSERT_TRUE(svc.Ok("signin delay 2051 600000"));
    StartProgram();
    SignIn("10001", "alice-pass");
    X({"xdotool", "mousemove", "--sync", "2", "2"});  // off every window
    XWin panel;
    ASSERT_TRUE(WaitWindow("LoginingWnd", panel, 405, 304)) << Log() << WindowsText();
    ASSERT_TRUE(WaitKeyboard(panel)) << WindowsText();
    KeyName("Return");
    EXPECT_TRUE(WaitGone("LoginingWnd", 0, 0, 10000)) << WindowsText();
    XWin login;
    EXPECT_TRUE(WaitLogin(login)) << WindowsText() << Log();
    svc.Command("signin release");
}

// The logining panel is its own caption: a press anywhere off its buttons
// moves it. Its window has the shape of its mask: the rounded corners show
// what is beneath and take no pointer.
TEST_F(X11WmTest, TheLoginingPanelMovesByItsSurfaceAndHasTheShapeOfItsMask) {
    ASSERT_TRUE(svc.Ok("signin delay 2051 600000"));
    StartProgram();
    SignIn("10001", "alice-pass");
    XWin panel;
    ASSERT_TRUE(WaitWindow("LoginingWnd", panel, 405, 304)) << Log() << WindowsText();
    // Set up and taking input: it has the keyboard.
    ASSERT_TRUE(WaitKeyboard(panel)) << WindowsText();
    Drag(panel, 60, 130, 120, -70);
    XWin moved;
    ASSERT_TRUE(WaitMovedBy(panel, 120, -70, moved)) << WindowsText();
    // The corner is outside the shape: the pointer there is over what is
    // beneath, as next to the panel; in the middle it is over the panel.
    auto under = [&](int px, int py) {
        X({"xdotool", "mousemove", "--sync", std::to_string(moved.x + px), std::to_string(moved.y + py)});
        return WindowUnderPointer();
    };
    const std::string beside = under(-5, 150), corner = under(1, 1), middle = under(200, 150);
    EXPECT_FALSE(beside.empty());
    EXPECT_EQ(corner, beside);
    EXPECT_NE(middle, beside);
    svc.Command("signin release");
}

}  // namespace
