#pragma once
// The real program's test helpers: a private X server (Xvfb -displayfd),
// running tools to their end, and the windows an X display shows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gfx/image.h"
#include "platform/ui/app.h"
#include "shell/services/UtilMisc.h"
#include "tests/shell/app/app_testing.h"
#include "tests/support/program_env.h"
#include "tests/support/xserver.h"
#include "tests/support/testsupport.h"

extern char** environ;

namespace x11test {

// The service's accounts file for the window tests: its key, its hello
// interval, and an account line each.
struct TestAccount {
    const char* uin;
    const char16_t* password;
    const char* nick;
    const char* buddies;
};
inline std::string AccountsText(std::initializer_list<TestAccount> accounts) {
    std::string text = "secret 00112233445566778899aabbccddeeff\nhello 60\n";
    for (const TestAccount& a : accounts)
        text += std::string("account ") + a.uin + " " + HashPassword(a.password).ToUtf8() + " " + a.nick + " buddies=" +
                a.buddies + "\n";
    return text;
}
// Alice (10001) and Bob (10002), each the other's only buddy.
inline std::string AliceAndBobAccounts() {
    return AccountsText({{"10001", u"alice-pass", "alice", "10002"}, {"10002", u"bob-pass", "bob", "10001"}});
}


inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Files of that name anywhere under root.
inline std::vector<std::string> FindFiles(const std::string& root, const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().filename() == name) out.push_back(it->path().string());
    return out;
}

using testsupport::EngineLogTexts;
using testsupport::RunTool;
using testsupport::WindowManager;
using testsupport::XServer;

struct XWin {
    std::string id, name;
    int x = 0, y = 0, w = 0, h = 0;
};

inline void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::vector<std::string> Environment() {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) e.push_back(*p);
    return e;
}

inline bool HaveTools(const std::vector<const char*>& tools) {
    for (const char* t : tools)
        if (RunTool({"sh", "-c", std::string("command -v ") + t}, Environment()).empty()) return false;
    return true;
}

// The shown windows of a display (those of one process when pid is given);
// run runs an X tool on it.
template <class Run>
std::vector<XWin> ListWindows(const Run& X, pid_t pid = 0) {
    std::vector<XWin> out;
    std::vector<std::string> search = {"xdotool", "search", "--all", "--onlyvisible"};
    if (pid > 0) search.insert(search.end(), {"--pid", std::to_string(pid)});
    search.insert(search.end(), {"--name", "."});  // the pattern last
    std::istringstream ids(X(search));
    for (std::string id; ids >> id;) {
        XWin w;
        w.id = id;
        w.name = X({"xdotool", "getwindowname", id});
        while (!w.name.empty() && (w.name.back() == '\n' || w.name.back() == '\r')) w.name.pop_back();
        std::string geo = X({"xwininfo", "-id", id});
        auto num = [&](const char* key) {
            size_t p = geo.find(key);
            return p == std::string::npos ? 0 : std::atoi(geo.c_str() + p + std::strlen(key));
        };
        w.x = num("Absolute upper-left X:");
        w.y = num("Absolute upper-left Y:");
        w.w = num("Width:");
        w.h = num("Height:");
        if (w.w > 1 && w.h > 1) out.push_back(w);
    }
    return out;
}

// Presses at (x, y) of the window, moves the pointer by (dx, dy) in steps and
// lets go (a window manager moves a window so by its caption); run runs an X
// tool on its display.
template <class Run>
void DragWindow(const Run& X, const XWin& w, int x, int y, int dx, int dy) {
    X({"xdotool", "mousemove", "--sync", std::to_string(w.x + x), std::to_string(w.y + y)});
    X({"xdotool", "mousedown", "1"});
    Sleep(100);
    for (int i = 1; i <= 5; ++i) {
        X({"xdotool", "mousemove", "--sync", std::to_string(w.x + x + dx * i / 5), std::to_string(w.y + y + dy * i / 5)});
        Sleep(50);
    }
    X({"xdotool", "mouseup", "1"});
    Sleep(200);
}

// True once the keyboard goes to the window (the X server's input focus,
// which the program or the window manager gives it), within ms; run runs an
// X tool on its display. Keys sent before then go elsewhere.
template <class Run>
bool WaitKeyboard(const Run& X, const XWin& w, int ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::string id = X({"xdotool", "getwindowfocus", "-f"});
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        if (id == w.id) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        Sleep(20);
    }
}

// A window's pixels now (also written to file); run runs an X tool on its display.
template <class Run>
gfx::Bitmap ShotWindow(const Run& X, const XWin& w, const std::string& file) {
    X({"import", "-window", "root", "-crop",
       std::to_string(w.w) + "x" + std::to_string(w.h) + "+" + std::to_string(w.x) + "+" + std::to_string(w.y),
       "+repage", file});
    gfx::Image img;
    gfx::LoadImageFile(file, img);
    return img.empty() ? gfx::Bitmap() : img.first();
}

// A window's pixels once they match the reference, or the last shot after
// about thirty seconds: a window uncovered or filled in is painted when the
// program gets to it, which takes a while on a loaded machine.
template <class ShotFn>
gfx::Bitmap ShotOnceItMatches(const ShotFn& shot, const std::string& ref) {
    gfx::Bitmap b;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        b = shot();
        if (apptest::MatchesReferenceQuietly(b, ref) || std::chrono::steady_clock::now() > until) break;
        Sleep(200);
    }
    return b;
}

// One private X display with the tools that look at it and drive it.
class XDisplay {
public:
    explicit XDisplay(const char* screen = "1280x800x24") : server_(screen) {}
    const std::string& name() const { return server_.display(); }
    bool ok() const { return !server_.display().empty(); }
    std::string X(const std::vector<std::string>& argv) const {
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p)
            if (std::string(*p).rfind("DISPLAY=", 0) != 0) e.push_back(*p);
        e.push_back("DISPLAY=" + name());
        return RunTool(argv, e);
    }
    // The shown windows (those of one process when pid is given).
    std::vector<XWin> Windows(pid_t pid = 0) const {
        return ListWindows([this](const std::vector<std::string>& a) { return X(a); }, pid);
    }
    // A shown window of that title and size (of that process when pid is given).
    bool WaitWindow(const std::string& title, XWin& out, int w, int h, int ms = 30000, pid_t pid = 0) const {
        return testsupport::WaitUntilTrue(
            [&] {
                for (const XWin& win : Windows(pid))
                    if (win.name == title && win.w == w && win.h == h) {
                        out = win;
                        return true;
                    }
                return false;
            },
            ms, 100);
    }
    void ClickAt(const XWin& w, int x, int y, int clicks = 1) const {
        X({"xdotool", "windowfocus", "--sync", w.id});
        // Onto the point from next to it: the window sees the pointer arrive.
        X({"xdotool", "mousemove", "--sync", std::to_string(w.x + x - 1), std::to_string(w.y + y)});
        X({"xdotool", "mousemove", "--sync", std::to_string(w.x + x), std::to_string(w.y + y)});
        X({"xdotool", "click", "--repeat", std::to_string(clicks), "--delay", "80", "1"});
        Sleep(100);
    }
    bool WaitKeyboard(const XWin& w, int ms = 30000) const {
        return x11test::WaitKeyboard([this](const std::vector<std::string>& a) { return X(a); }, w, ms);
    }
    void Drag(const XWin& w, int x, int y, int dx, int dy) const {
        DragWindow([this](const std::vector<std::string>& a) { return X(a); }, w, x, y, dx, dy);
    }
    // The window's pixels now (also written to file).
    gfx::Bitmap Shot(const XWin& w, const std::string& file) const {
        return ShotWindow([this](const std::vector<std::string>& a) { return X(a); }, w, file);
    }

private:
    XServer server_;
};

// The toolkit (headless until now) on the display through SDL's x11 driver.
inline bool UseSdlOn(const XDisplay& d) {
    if (!d.ok()) return false;
    ::setenv("DISPLAY", d.name().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ui::Shutdown();
    ui::InitOptions o;
    o.useSdl = true;
    o.scale = 1.0f;
    return ui::Init(o) && ui::SdlActive();
}

// The program as one user on one display, its stderr in a log file.
class ClientProcess {
public:
    ~ClientProcess() { Stop(); }
    // env: NAME=VALUE items added to the program's own (HOME and the XDG
    // folders under home); args: its command line after the program.
    bool Start(const std::string& exe, const std::string& home, const std::string& display,
               const std::vector<std::string>& extra, const std::vector<std::string>& args = {}) {
        for (const char* d : {"", "/run", "/data", "/config", "/cache"}) ::mkdir((home + d).c_str(), 0700);
        std::vector<std::string> env = testsupport::ProgramUserEnv(home);
        env.push_back("DISPLAY=" + display);
        env.push_back("SDL_VIDEODRIVER=x11");
        env.push_back("SDL_AUDIODRIVER=dummy");
        env.push_back("CAMVALE_UI_SCALE=1");
        env.push_back("CAMVALE_VERBOSE=1");
        // An item of extra stands in for the one of the same name.
        for (const std::string& x : extra) {
            const std::string key = x.substr(0, x.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
            env.push_back(x);
        }
        std::vector<char*> envp;
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> words = {exe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        log_ = home + "/camvale.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const bool ok = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&fa);
        if (!ok) pid_ = -1;
        return ok;
    }
    // Asks the program to end (SIGTERM), then kills it after a bounded wait.
    // A program that lost its display fails the test in one line naming that.
    void Stop() {
        if (pid_ <= 0) return;
        if (testsupport::LostDisplayInLog(Log()))
            ADD_FAILURE() << "the program lost the X display (its server ended or closed the connection); see " << log_;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 3000; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            Sleep(10);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Waits (bounded) for the program to end by itself: its exit status, or
    // -1 when it did not end in time (it runs on).
    int Wait(int ms = 30000) {
        int status = -1;
        testsupport::WaitUntilTrue(
            [&] {
                int st = 0;
                if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return pid_ <= 0;
                pid_ = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            ms, 20);
        return status;
    }
    pid_t pid() const { return pid_; }
    // The program's log since the last MarkLog (all of it before one).
    std::string Log() const { return FullLog().substr(std::min(mark_, FullLog().size())); }
    std::string FullLog() const { return ReadFile(log_); }
    // Later WaitLog and Log calls look only at what the program logs from now on.
    void MarkLog() { mark_ = FullLog().size(); }
    // How many lines of the whole log have text.
    size_t LogCount(const std::string& text) const {
        const std::string l = FullLog();
        size_t n = 0;
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
        return n;
    }
    // Waits until the whole log has text at least n times; true when it has
    // it exactly n times then.
    bool WaitCount(const std::string& text, size_t n, int ms = 30000) const {
        testsupport::WaitUntilTrue([&] { return LogCount(text) >= n; }, ms, 20);
        return LogCount(text) == n;
    }
    bool WaitLog(const std::string& text, int ms = 30000) const {
        return testsupport::WaitUntilTrue([&] { return Log().find(text) != std::string::npos; }, ms, 20);
    }
    // The number after "text" in the first line that has it; -1 when none.
    long long LogNumber(const std::string& text) const {
        const std::string l = Log();
        const size_t p = l.find(text);
        return p == std::string::npos ? -1 : std::atoll(l.c_str() + p + text.size());
    }
    // "place NAME l,t,w,h" of the progress lines (the last one).
    bool Place(const std::string& element, int& l, int& t, int& w, int& h) const {
        const std::string l0 = FullLog(), key = "camvale: place " + element + " ";
        const size_t p = l0.rfind(key);
        return p != std::string::npos && std::sscanf(l0.c_str() + p + key.size(), "%d,%d,%d,%d", &l, &t, &w, &h) == 4;
    }

private:
    pid_t pid_ = -1;
    std::string log_;
    size_t mark_ = 0;
};

}  // namespace x11test
