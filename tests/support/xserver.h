#pragma once
// A private X server for a window test (Xvfb), optionally with a
// window manager on it, and running X tools to their end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// The exit status of a test program whose X display went away under it
// (testmain.cpp): the case could not finish, which is no fault of the program.
constexpr int kLostDisplayStatus = 3;

// True when a program's log holds Xlib's line for a lost display (its
// default handler's, as the program installs none of its own).
inline bool LostDisplayInLog(const std::string& log) {
    return log.find("XIO:  fatal IO error") != std::string::npos ||
           log.find("XIO: fatal IO error") != std::string::npos ||
           (log.find("X connection to ") != std::string::npos && log.find(" broken ") != std::string::npos);
}

// Runs a program to its end; its stdout, or "" when it failed. A tool that
// has not ended after boundMs (an xdotool --sync waiting for a change that
// never comes, say) is ended, and a line on stderr names it, so that a case
// fails on what it waited for rather than hanging silently until its time
// limit.
inline std::string RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* status = nullptr,
                           int boundMs = 30000) {
    int out[2];
    if (::pipe(out) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        bool overdue = false;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                overdue = true;
                break;
            }
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) break;
            if (p.revents == 0) continue;
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        if (overdue) {
            ::kill(pid, SIGKILL);
            std::string line;
            for (const std::string& w : argv) line += (line.empty() ? "" : " ") + w;
            std::fprintf(stderr, "[ tool     ] '%s' had not ended after %d ms: ended it\n", line.c_str(), boundMs);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        if (status) *status = overdue ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ::close(out[0]);
    return text;
}

// Checks pred every pollMs until it holds, for at most ms of real time
// however long each check takes (a listing of the windows runs a few tools,
// which a loaded machine makes slow); true when it held.
template <class Pred>
bool WaitUntilTrue(const Pred& pred, int ms, int pollMs = 50) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

// A private X server for one test. Its display number is one whose socket
// file no server holds: tests run in a network namespace of their own, where
// the abstract sockets of the servers outside it (the suite's display, a
// person's desktop) are not seen, so a server left to pick the first free
// number itself would take one of theirs and remove its socket file on exit.
class XServer {
public:
    explicit XServer(const char* screen = "1280x800x24") {
        const int base = 100 + int(::getpid() % 800);
        for (int i = 0; i < 64 && display_.empty(); ++i) {
            const int n = 100 + (base - 100 + i * 7) % 800;
            const std::string num = std::to_string(n);
            if (::access(("/tmp/.X11-unix/X" + num).c_str(), F_OK) == 0 || ::access(("/tmp/.X" + num + "-lock").c_str(), F_OK) == 0)
                continue;
            if (Start(":" + num, screen)) display_ = ":" + num;
        }
    }
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    // Starts Xvfb on that display; true once it is ready (it writes the
    // number when it listens), false when it ended instead.
    bool Start(const std::string& disp, const char* screen) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 9);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> a = {"Xvfb", disp, "-displayfd", "9", "-screen", "0", screen, "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& x : a) argv.push_back(x.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        std::string num;
        bool ended = pid <= 0;
        char c;
        for (int i = 0; i < 20000 && !ended; ++i) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 1) <= 0) continue;
            if (::read(fds[0], &c, 1) != 1) ended = true;  // it exited before it listened
            else if (c == '\n') break;
            else num += c;
        }
        ::close(fds[0]);
        if (num.empty() || ended) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
            return false;
        }
        pid_ = pid;
        return true;
    }

    pid_t pid_ = -1;
    std::string display_;
};

// The window managers the desktop tests run under: two families, which
// differ in how they place, focus and decorate windows.
enum class WmKind { Openbox, IceWM };
inline const char* WmName(WmKind kind) { return kind == WmKind::IceWM ? "icewm" : "openbox"; }
inline void PrintTo(WmKind kind, std::ostream* out) { *out << WmName(kind); }

// A window manager (openbox or IceWM) on a display, the way a desktop runs the
// program: it frames, moves, minimises and focuses the windows. Ready once it
// has named itself on the root window.
class WindowManager {
public:
    explicit WindowManager(const std::string& display, WmKind kind = WmKind::Openbox) {
        if (display.empty()) return;
        std::vector<std::string> env;
        for (char** p = environ; *p; ++p)
            if (std::string(*p).rfind("DISPLAY=", 0) != 0) env.push_back(*p);
        env.push_back("DISPLAY=" + display);
        std::vector<char*> ev;
        for (auto& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args;
        if (kind == WmKind::IceWM) {
            // IceWM reads its preferences from a folder of its own under the
            // home it is given; the test's temporary folder keeps the user's out.
            const char* tmp = std::getenv("TMPDIR");
            home_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/icewm-home." + std::to_string(::getpid());
            ::mkdir(home_.c_str(), 0700);
            std::erase_if(env, [](const std::string& e) { return e.rfind("HOME=", 0) == 0; });
            env.push_back("HOME=" + home_);
            args = {"icewm", "--replace"};
        } else {
            args = {"openbox", "--sm-disable"};
        }
        ev.clear();
        for (auto& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), ev.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 200 && pid_ > 0 && !ready_; ++i) {
            ready_ = RunTool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env).find("window id") != std::string::npos;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~WindowManager() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string home_;
};

}  // namespace testsupport
