// The real program on a desktop: a private Xvfb with a window manager of one
// family or the other (openbox, IceWM), the loopback service, xdotool for the
// person and xprop for what the window manager reads. One click on a window
// of the program while another program is active acts; a box belongs to its
// window, stays above it and keeps the keyboard when the window is clicked;
// each window tells the window manager what it is, which class it is of and
// which icon it shows, the box of a failed start too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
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
constexpr int kLoginW = 360, kLoginH = 480, kMainW = 658, kMainH = 531;

// A file of the test artefacts (CAMVALE_TEST_ARTIFACTS, else the build's test_artifacts).
std::string Artifact(const std::string& name) {
    const char* env = std::getenv("CAMVALE_TEST_ARTIFACTS");
    const std::string folder = env && *env ? env : std::string(CAMVALE_BUILD_DIR) + "/test_artifacts";
    ::mkdir(folder.c_str(), 0700);
    return folder + "/" + name;
}

// Waits (bounded, real time) until cond holds.
bool WaitFor(const std::function<bool()>& cond, int ms = 20000) { return testsupport::WaitUntilTrue(cond, ms); }

// The window ids ("window id # 0x..., 0x...") of an xprop line, in order.
std::vector<unsigned long> WindowIds(const std::string& prop) {
    std::vector<unsigned long> ids;
    for (size_t p = prop.find("0x"); p != std::string::npos; p = prop.find("0x", p + 2))
        ids.push_back(std::stoul(prop.substr(p), nullptr, 16));
    return ids;
}

class DesktopTest : public ::testing::TestWithParam<WmKind> {
protected:
    void SetUp() override {
        if (!x11test::HaveTools({"Xvfb", "xdotool", "xwininfo", "xprop", "xmessage", testsupport::WmName(GetParam())}))
            GTEST_SKIP() << "Xvfb, xdotool, xwininfo, xprop, xmessage or " << testsupport::WmName(GetParam()) << " missing";
        ASSERT_TRUE(x.ok()) << "Xvfb did not start";
        wm = std::make_unique<testsupport::WindowManager>(x.name(), GetParam());
        ASSERT_TRUE(wm->ready()) << testsupport::WmName(GetParam()) << " did not start";
        dir.Write("accounts.txt", x11test::AliceAndBobAccounts());
        ASSERT_TRUE(svc.Start());
    }
    void TearDown() override {
        program.Stop();
        if (other > 0) {
            ::kill(other, SIGTERM);
            ::waitpid(other, nullptr, 0);
        }
        if (HasFailure()) std::fprintf(stderr, "---- the program ----\n%s\n", program.Log().c_str());
        wm.reset();
    }

    // The program, signed in by itself when an account is given.
    void Start(const std::string& account = "", const std::string& password = "") {
        std::vector<std::string> env = {"CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()),
                                        "CAMVALE_VELMO_TEST=cameras=0"};
        if (!account.empty()) {
            env.push_back("CAMVALE_AUTOLOGIN_ACCOUNT=" + account);
            env.push_back("CAMVALE_AUTOLOGIN_PASSWORD=" + password);
        }
        ASSERT_TRUE(program.Start(kBinDir + "/camvale", dir.File("home"), x.name(), env));
        ASSERT_TRUE(program.WaitLog("camvale: ready")) << program.Log();
    }
    bool WaitWindow(const std::string& title, XWin& out, int w, int h) {
        return x.WaitWindow(title, out, w, h, 30000, program.pid());
    }
    // A shown window of the program with that title, whatever its size.
    bool WaitTitled(const std::string& title, XWin& out) {
        return WaitFor([&] {
            for (const XWin& w : x.Windows(program.pid()))
                if (w.name == title) {
                    out = w;
                    return true;
                }
            return false;
        });
    }
    bool Shown(const XWin& w) {
        for (const XWin& v : x.Windows())
            if (v.id == w.id) return true;
        return false;
    }
    std::string Prop(const XWin& w, const char* name) { return x.X({"xprop", "-id", w.id, name}); }
    unsigned long Id(const XWin& w) { return std::stoul(w.id); }
    // The window that has the keyboard, and the one the window manager calls active.
    unsigned long Focused() {
        const std::string out = x.X({"xdotool", "getwindowfocus"});
        return out.empty() ? 0 : std::stoul(out);
    }
    unsigned long Active() {
        const std::string out = x.X({"xdotool", "getactivewindow"});
        return out.empty() ? 0 : std::stoul(out);
    }
    // The managed windows from the bottom of the stack to its top.
    std::vector<unsigned long> Stacking() { return WindowIds(x.X({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"})); }
    bool Above(const XWin& upper, const XWin& lower) {
        const std::vector<unsigned long> s = Stacking();
        auto u = std::find(s.begin(), s.end(), Id(upper)), l = std::find(s.begin(), s.end(), Id(lower));
        return u != s.end() && l != s.end() && u > l;
    }
    // Another program's window, made the active one.
    void ActivateAnotherProgram() {
        std::vector<std::string> env = x11test::Environment();
        std::erase_if(env, [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; });
        env.push_back("DISPLAY=" + x.name());
        std::vector<std::string> args = {"xmessage", "-geometry", "300x100+900+650", "another program"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&other, "xmessage", nullptr, nullptr, argv.data(), envp.data()), 0);
        XWin msg;
        ASSERT_TRUE(WaitFor([&] {
            for (const XWin& w : x.Windows())
                if (w.name == "xmessage") {
                    msg = w;
                    return true;
                }
            return false;
        })) << "xmessage did not show";
        ASSERT_TRUE(WaitFor([&] {
            x.X({"xdotool", "windowactivate", "--sync", msg.id});
            return Active() == Id(msg);
        })) << "the other program's window did not become active";
    }
    // One press and release at (px, py) of the window, the pointer brought there first.
    void ClickOnce(const XWin& w, int px, int py, int button = 1) {
        x.X({"xdotool", "mousemove", "--sync", std::to_string(w.x + px - 1), std::to_string(w.y + py)});
        x.X({"xdotool", "mousemove", "--sync", std::to_string(w.x + px), std::to_string(w.y + py)});
        x.X({"xdotool", "click", std::to_string(button)});
    }
    // Types the account and the password into the login window, and Enter.
    void SignInByHand(const XWin& login, const std::string& account, const std::string& password) {
        ClickOnce(login, 180, 175);  // the account box
        x.X({"xdotool", "key", "ctrl+a"});
        x.X({"xdotool", "type", "--delay", "25", account});
        ClickOnce(login, 180, 227);  // the password box
        x.X({"xdotool", "type", "--delay", "25", password});
        x.X({"xdotool", "key", "Return"});
    }
    // A window of the program with that title, opened by a click (again
    // while nothing opened: a loaded machine may lose a click).
    bool ClickToOpen(const XWin& from, int px, int py, const std::string& title, XWin& out, int button = 1) {
        for (int i = 0; i < 5; ++i) {
            ClickOnce(from, px, py, button);
            const bool open = WaitFor([&] {
                for (const XWin& w : x.Windows(program.pid()))
                    if (w.name == title) {
                        out = w;
                        return true;
                    }
                return false;
            }, 5000);
            if (open) return true;
        }
        return false;
    }

    testsupport::TempDir dir;
    XDisplay x;
    std::unique_ptr<testsupport::WindowManager> wm;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
    ClientProcess program;
    pid_t other = -1;
};

INSTANTIATE_TEST_SUITE_P(WindowManagers, DesktopTest, ::testing::Values(WmKind::Openbox, WmKind::IceWM),
                         [](const auto& info) { return std::string(testsupport::WmName(info.param)); });

// Another program is active; one click on the program's window acts: the
// login window's minimise button minimises it, a tab of the main window
// turns to its page.
TEST_P(DesktopTest, OneClickOnAnInactiveWindowActs) {
    Start();
    XWin login;
    ASSERT_TRUE(WaitWindow("Camvale", login, kLoginW, kLoginH)) << program.Log();
    ActivateAnotherProgram();
    if (HasFatalFailure()) return;
    ASSERT_NE(Focused(), Id(login));
    ClickOnce(login, 306, 20);  // the title bar's minimise button
    EXPECT_TRUE(WaitFor([&] { return !Shown(login); })) << "the first click was lost";
}

// "Wrong password" belongs to the login window: a dialog, transient for it,
// modal. A click on the login window leaves the box above it with the
// keyboard: Enter answers the box.
TEST_P(DesktopTest, ABoxStaysAboveItsOwnerAndKeepsTheKeyboard) {
    Start("10001", "wrong-pass");
    XWin box, login;
    ASSERT_TRUE(WaitTitled("Wrong password", box)) << program.Log();
    ASSERT_TRUE(WaitWindow("Camvale", login, kLoginW, kLoginH)) << program.Log();
    EXPECT_EQ(WindowIds(Prop(box, "WM_TRANSIENT_FOR")), std::vector<unsigned long>{Id(login)});
    EXPECT_NE(Prop(box, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos);
    EXPECT_NE(Prop(box, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return Focused() == Id(box); })) << "the box did not take the keyboard";
    // Below the box, on the login window.
    ClickOnce(login, 30, kLoginH - 20);
    EXPECT_TRUE(WaitFor([&] { return Focused() == Id(box) && Above(box, login); }))
        << "focus " << Focused() << ", box " << Id(box) << ", login " << Id(login);
    x.X({"xdotool", "key", "Return"});
    EXPECT_TRUE(WaitFor([&] { return !Shown(box); })) << "Enter did not reach the box";
}

// What the window manager reads of each kind of window: the login and main
// windows are normal, of the program's class, with its icon at 16 and 32
// pixels; a menu is a popup menu out of the task list; the About box is a
// dialog transient for the window it was opened from.
TEST_P(DesktopTest, EachWindowTellsItsKindClassAndIcon) {
    const std::string cls = "\"camvale\", \"Camvale\"";
    Start("10001", "alice-pass");
    XWin main;
    ASSERT_TRUE(WaitWindow("Camvale", main, kMainW, kMainH)) << program.Log();
    EXPECT_NE(Prop(main, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos);
    EXPECT_NE(Prop(main, "WM_CLASS").find(cls), std::string::npos) << Prop(main, "WM_CLASS");
    const std::string icon = Prop(main, "_NET_WM_ICON");
    EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon.substr(0, 200);
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);

    // The buddy's row: its menu.
    XWin menu;
    ASSERT_TRUE(ClickToOpen(main, 120, 189, "Menu", menu, 3)) << program.Log();
    EXPECT_NE(Prop(menu, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_POPUP_MENU"), std::string::npos);
    EXPECT_NE(Prop(menu, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
    x.X({"xdotool", "key", "Escape"});
    ASSERT_TRUE(WaitFor([&] { return !Shown(menu); }));

    XWin settings, about;
    ASSERT_TRUE(ClickToOpen(main, 572, 20, "Settings", settings)) << program.Log();
    EXPECT_NE(Prop(settings, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos);
    EXPECT_EQ(WindowIds(Prop(settings, "WM_TRANSIENT_FOR")), std::vector<unsigned long>{Id(main)});
    ASSERT_TRUE(ClickToOpen(settings, 160, 144, "About", about)) << program.Log();
    EXPECT_NE(Prop(about, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos);
    EXPECT_EQ(WindowIds(Prop(about, "WM_TRANSIENT_FOR")), std::vector<unsigned long>{Id(settings)});
    EXPECT_NE(Prop(about, "WM_CLASS").find(cls), std::string::npos);
}

// The logining panel is one of the program's windows to the task list (its
// class) but not one listed there: the sign-in under way.
TEST_P(DesktopTest, TheLoginingPanelIsOfTheProgramsClassAndOutOfTheTaskList) {
    ASSERT_TRUE(svc.Ok("signin delay 2051 600000"));
    Start();
    XWin login, panel;
    ASSERT_TRUE(WaitWindow("Camvale", login, kLoginW, kLoginH)) << program.Log();
    SignInByHand(login, "10001", "alice-pass");
    // Put on the display by Xlib, it names no process.
    ASSERT_TRUE(x.WaitWindow("LoginingWnd", panel, 405, 304)) << program.Log();
    EXPECT_NE(Prop(panel, "WM_CLASS").find("\"camvale\", \"Camvale\""), std::string::npos) << Prop(panel, "WM_CLASS");
    EXPECT_NE(Prop(panel, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
    svc.Command("signin release");
}

// The box of a start that fails (no version file beside the program) comes
// before any other window: the program's own box, a dialog of its class that
// belongs to no window, kept in the task list (it is the program's only
// window there) and centred on the work area. Enter answers it and the
// program ends.
TEST_P(DesktopTest, TheStartUpErrorBoxIsAListedDialogCentredOnTheWorkArea) {
    // The program beside the build's description, without its version file.
    for (const char* d : {"root", "root/bin"}) ASSERT_EQ(::mkdir(dir.File(d).c_str(), 0700), 0);
    const std::string exe = dir.File("root/bin/camvale");
    if (::link((kBinDir + "/camvale").c_str(), exe.c_str()) != 0) {
        ASSERT_TRUE(std::filesystem::copy_file(kBinDir + "/camvale", exe));
    }
    dir.Write("root/Camvale.tpc", x11test::ReadFile(std::string(CAMVALE_BUILD_DIR) + "/Camvale.tpc"));
    ASSERT_TRUE(program.Start(exe, dir.File("home"), x.name(), {}));
    // Any window of that title: a box of another process (the system's) counts.
    XWin box;
    ASSERT_TRUE(WaitFor([&] {
        for (const XWin& w : x.Windows())
            if (w.name == "Camvale") {
                box = w;
                return true;
            }
        return false;
    })) << program.Log();
    EXPECT_NE(program.Log().find("Initialization failure: 0x00000001"), std::string::npos) << program.Log();
    EXPECT_NE(Prop(box, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos)
        << Prop(box, "_NET_WM_WINDOW_TYPE");
    EXPECT_TRUE(WindowIds(Prop(box, "WM_TRANSIENT_FOR")).empty()) << Prop(box, "WM_TRANSIENT_FOR");
    EXPECT_EQ(Prop(box, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos)
        << Prop(box, "_NET_WM_STATE");
    EXPECT_NE(Prop(box, "WM_CLASS").find("\"camvale\", \"Camvale\""), std::string::npos) << Prop(box, "WM_CLASS");
    const std::vector<unsigned long> listed = WindowIds(x.X({"xprop", "-root", "_NET_CLIENT_LIST"}));
    EXPECT_NE(std::find(listed.begin(), listed.end(), Id(box)), listed.end()) << "not in the window manager's list";
    // The work area: left, top, width and height (of the first desktop).
    int area[4] = {0, 0, 0, 0};
    const std::string wa = x.X({"xprop", "-root", "_NET_WORKAREA"});
    ASSERT_EQ(std::sscanf(wa.c_str() + std::min(wa.size(), wa.find('=') + 1), " %d, %d, %d, %d", &area[0], &area[1],
                          &area[2], &area[3]),
              4)
        << wa;
    EXPECT_LE(std::abs(box.x - (area[0] + (area[2] - box.w) / 2)), 1) << wa << " box " << box.w << "x" << box.h << "+"
                                                                       << box.x << "+" << box.y;
    EXPECT_LE(std::abs(box.y - (area[1] + (area[3] - box.h) / 2)), 1) << wa << " box " << box.w << "x" << box.h << "+"
                                                                       << box.x << "+" << box.y;
    ASSERT_TRUE(WaitFor([&] { return Focused() == Id(box); })) << "the box did not take the keyboard";
    x.X({"xdotool", "key", "Return"});
    EXPECT_EQ(program.Wait(), 0) << program.Log();
}

// ---- the desktop's sound server ----

// A sound server of the test's own, as a desktop runs one for its user:
// PulseAudio with a null sink and a null source, its socket in the user's runtime folder.
class SoundServer {
public:
    explicit SoundServer(const std::string& root) : run_(root + "/desktop-run"), home_(root + "/desktop-home") {
        for (const std::string& d : {run_, run_ + "/pulse", home_}) ::mkdir(d.c_str(), 0700);
        std::vector<std::string> env = Env();
        env.push_back("HOME=" + home_);
        env.push_back("XDG_RUNTIME_DIR=" + run_);
        env.push_back("PULSE_RUNTIME_PATH=" + run_ + "/pulse");
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm",
                                         "--log-target=stderr", "-L", "module-null-sink", "-L", "module-null-source",
                                         "-L", "module-native-protocol-unix socket=" + socket()};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = root + "/pulseaudio.log";
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ready_ = pid_ > 0 && WaitFor([&] { return Pactl({"info"}).find("Server Name") != std::string::npos; });
    }
    ~SoundServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    const std::string& runtimeFolder() const { return run_; }
    const std::string& home() const { return home_; }
    std::string socket() const { return run_ + "/pulse/native"; }
    std::string Pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = Env();
        env.push_back("PULSE_SERVER=unix:" + socket());
        env.push_back("HOME=" + home_);
        return testsupport::RunTool(argv, env);
    }
    // The inherited environment without the sound server's and the user's folders.
    static std::vector<std::string> Env() {
        std::vector<std::string> env = x11test::Environment();
        std::erase_if(env, [](const std::string& e) {
            for (const char* n : {"HOME=", "XDG_RUNTIME_DIR=", "PULSE_", "PIPEWIRE_"})
                if (e.rfind(n, 0) == 0) return true;
            return false;
        });
        return env;
    }

private:
    std::string run_, home_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x11test::HaveTools({"Xvfb", "xdotool", "xwininfo", "pulseaudio", "pactl", "bash"}))
            GTEST_SKIP() << "Xvfb, xdotool, xwininfo, pulseaudio, pactl or bash missing";
        ASSERT_TRUE(x.ok()) << "Xvfb did not start";
        sound = std::make_unique<SoundServer>(dir.path());
        ASSERT_TRUE(sound->ready()) << x11test::ReadFile(dir.File("pulseaudio.log"));
        dir.Write("accounts.txt", x11test::AliceAndBobAccounts());
        ASSERT_TRUE(svc.Start());
    }
    void TearDown() override {
        alice.Stop();
        bob.Stop();
        if (HasFailure()) std::fprintf(stderr, "---- alice ----\n%s\n---- bob ----\n%s\n", alice.Log().c_str(), bob.Log().c_str());
    }
    // Each on its half of the one screen.
    bool StartSide(ClientProcess& p, const char* name, const char* account, const char* password,
                   const std::vector<std::string>& extra, const char* half) {
        std::vector<std::string> env = extra;
        env.push_back("CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()));
        env.push_back(std::string("CAMVALE_AUTOLOGIN_ACCOUNT=") + account);
        env.push_back(std::string("CAMVALE_AUTOLOGIN_PASSWORD=") + password);
        env.push_back("CAMVALE_VELMO_TEST=cameras=0");
        return p.Start(kBinDir + "/camvale", dir.File(name), x.name(), env, {std::string("--screen-half=") + half});
    }
    // The streams the sound server plays now (pactl's lines).
    std::string SinkInputs() { return sound->Pactl({"list", "sink-inputs"}); }

    testsupport::TempDir dir;
    XDisplay x;
    std::unique_ptr<SoundServer> sound;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
    ClientProcess alice, bob;
};

// The program of ./scripts/run.sh has a runtime folder of its own; the sound
// server's address the script hands it leads to the desktop's server: the
// audio check lists the server's devices, and the ring of a call plays there.
TEST_F(SoundServerTest, TheAudioCheckAndTheRingUseTheDesktopsSoundServer) {
    std::vector<std::string> env = SoundServer::Env();
    env.push_back("HOME=" + sound->home());
    env.push_back("XDG_RUNTIME_DIR=" + sound->runtimeFolder());
    int status = -1;
    const std::string lines =
        testsupport::RunTool({"bash", std::string(CAMVALE_SOURCE_DIR) + "/scripts/run.sh", "--sound-env"}, env, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> soundEnv;
    std::istringstream in(lines);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) soundEnv.push_back(l);
    ASSERT_NE(std::find(soundEnv.begin(), soundEnv.end(), "PULSE_SERVER=unix:" + sound->socket()), soundEnv.end())
        << "run.sh gives: " << lines;
    // SDL picks its sound system itself.
    soundEnv.push_back("SDL_AUDIODRIVER=");

    ASSERT_TRUE(StartSide(alice, "alice", "10001", "alice-pass", soundEnv, "left"));
    ASSERT_TRUE(StartSide(bob, "bob", "10002", "bob-pass", {}, "right"));
    // A click with the pointer brought there first.
    auto click = [&](const XWin& w, int px, int py, int times = 1) {
        x.X({"xdotool", "mousemove", "--sync", std::to_string(w.x + px - 1), std::to_string(w.y + py)});
        x.X({"xdotool", "mousemove", "--sync", std::to_string(w.x + px), std::to_string(w.y + py)});
        x.X({"xdotool", "click", "--repeat", std::to_string(times), "--delay", "80", "1"});
    };
    XWin main;
    for (ClientProcess* p : {&alice, &bob})
        ASSERT_TRUE(p->WaitLog("camvale: signed in as ", 60000)) << p->Log();
    ASSERT_TRUE(x.WaitWindow("Camvale", main, kMainW, kMainH, 30000, alice.pid())) << alice.Log();

    // The audio check: the null sink and the null source beside the default device.
    bool opened = false;
    for (int i = 0; i < 5 && !opened; ++i) {
        click(main, 74, 484);  // "Audio check"
        opened = alice.WaitLog("camvale: audio check devices:", 5000);
    }
    if (!opened) x.Shot(main, Artifact("sound_main.png"));
    ASSERT_TRUE(opened) << alice.Log();
    const std::string log = alice.Log();
    const size_t at = log.find("camvale: audio check devices:");
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("output Null Output"), std::string::npos) << line;
    EXPECT_NE(line.find("input Null Input"), std::string::npos) << line;
    EXPECT_NE(line.find("driver pulseaudio"), std::string::npos) << line;
    XWin check;
    ASSERT_TRUE(x.WaitWindow("Microphone check", check, 400, 320, 30000, alice.pid()));
    click(check, 100, 20);  // its title
    x.X({"xdotool", "key", "Escape"});
    ASSERT_TRUE(WaitFor([&] {
        for (const XWin& w : x.Windows(alice.pid()))
            if (w.name == "Microphone check") return false;
        return true;
    })) << "the audio check did not close";

    // A call to bob: its ring is a stream of alice's program on the server.
    bool requested = false;
    for (int i = 0; i < 5 && !requested; ++i) {
        click(main, 120, 189, 2);
        requested = alice.WaitLog("camvale: video call requested with 10002", 5000);
    }
    ASSERT_TRUE(requested) << alice.Log();
    ASSERT_TRUE(alice.WaitLog("camvale: ring GAudio_Call.wav"));
    const std::string pid = "application.process.id = \"" + std::to_string(alice.pid()) + "\"";
    EXPECT_TRUE(WaitFor([&] { return SinkInputs().find(pid) != std::string::npos; })) << SinkInputs();
}

}  // namespace
