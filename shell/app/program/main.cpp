// camvale: the desktop program.
//   camvale [--server=HOST:PORT] [--check-screenshot=FILE] [--screen-half=left|right] [/background]
// --screen-half keeps the windows to that half of the screen (they are
// centred there instead of on the whole screen): two programs run side by
// side open beside each other, not on top of each other.
// Environment: CAMVALE_SERVER (as --server), CAMVALE_AUTOLOGIN_ACCOUNT and
// CAMVALE_AUTOLOGIN_PASSWORD (sign in at once; both are removed from the
// environment when read), CAMVALE_VERBOSE=1 (progress lines on stderr),
// CAMVALE_CALL_NO_ANSWER_MS (the calls' answer time-out, tests),
// CAMVALE_RECONNECT_WAIT_S (the reconnect count-down's first wait, tests),
// CAMVALE_TEST_CLOCK (a clock the test moves, TestClockControl.h), and the
// transfers' servers as HOST:PORT: CAMVALE_TCPRELAY (long connections' TCP
// relay), CAMVALE_GROUPFILE (group pictures), CAMVALE_HTTP (head pictures
// and custom-head uploads), CAMVALE_WEBLOGIN (the web-login pages).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/baselib/ownedthreads.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "platform/ui/app.h"
#include "shell/services/ReconnectMgr.h"
#include "shell/services/UtilMisc.h"
#include "shell/app/Application.h"
#include "shell/app/MainWnd.h"
#include "shell/app/TestClockControl.h"

namespace {

std::u16string TakeEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return {};
    std::u16string s = ZRUtf8ToUtf16(v);
    // The environment copy is overwritten before it goes.
    std::memset(const_cast<char*>(v), 0, std::strlen(v));
    ::unsetenv(name);
    return s;
}

bool Value(const char* arg, const char* name, std::string& out) {
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    out = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // SIGTERM and SIGINT end the loop as a closed window would; they are
    // taken by one thread of their own, which the exit path wakes (sigFds[1])
    // and joins with the program's other threads.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const uint32_t uiThread = os::CurrentThreadId();
    const int sigFds[2] = {::signalfd(-1, &set, SFD_CLOEXEC), ::eventfd(0, EFD_CLOEXEC)};
    Util::Threads::Start(
        "cv-signals",
        [sigFds, uiThread] {
            // The next signal; false once the exit path asks the thread to end.
            auto next = [&sigFds](int& sig) {
                pollfd p[2] = {{sigFds[0], POLLIN, 0}, {sigFds[1], POLLIN, 0}};
                for (;;) {
                    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
                    if (p[1].revents) return false;
                    signalfd_siginfo si;
                    if ((p[0].revents & POLLIN) && ::read(sigFds[0], &si, sizeof si) == ssize_t(sizeof si)) {
                        sig = int(si.ssi_signo);
                        return true;
                    }
                }
            };
            int sig = 0;
            if (!next(sig)) return;
            // The UI thread's queue may not exist yet early in the start.
            for (int i = 0; !os::RequestTermination(uiThread); ++i) {
                if (i == 500) _exit(128 + sig);
                os::RealSleep(10);
            }
            // A second request does not wait for the first.
            if (next(sig)) _exit(128 + sig);
        },
        [fd = sigFds[1]] {
            const uint64_t one = 1;
            if (::write(fd, &one, sizeof one) < 0) {
                // The counter is full: the thread is being woken already.
            }
        });
    // Before anything reads the time.
    testclock::StartFromEnvironment();
    // On every way out of main, after the application is gone: nothing the
    // program started runs on after it.
    struct JoinThreads {
        ~JoinThreads() { Util::Threads::JoinAll(); }
    } joinThreads;

    std::string server, v;
    const char* envServer = std::getenv("CAMVALE_SERVER");
    if (envServer) server = envServer;
    CMainWndOptions opt;
    // The command line as one text: a last word "/background" starts hidden.
    for (int i = 0; i < argc; ++i) {
        if (i) opt.strCommandLine += u' ';
        opt.strCommandLine += ZRUtf8ToUtf16(argv[i]);
    }
    for (int i = 1; i < argc; ++i) {
        if (Value(argv[i], "--server", v)) {
            server = v;
        } else if (Value(argv[i], "--check-screenshot", v)) {
            opt.strScreenshot = v;
        } else if (Value(argv[i], "--screen-half", v) && (v == "left" || v == "right")) {
            ui::SetScreenHalf(v == "left" ? ui::ScreenHalf::kLeft : ui::ScreenHalf::kRight);
        } else if (std::strcmp(argv[i], "/background") != 0) {
            std::fprintf(stderr, "camvale: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    // The engine's settings, one record handed over before the engine starts.
    tagEngineConfig engineCfg;
    if (!server.empty() && !ReadServerSetting(server, engineCfg)) {
        std::fprintf(stderr, "camvale: bad server %s (HOST:PORT)\n", server.c_str());
        return 2;
    }
    auto env = [](const char* name) {
        const char* e = std::getenv(name);
        return std::string(e ? e : "");
    };
    if (!ReadTransferServers(env("CAMVALE_TCPRELAY"), env("CAMVALE_GROUPFILE"), env("CAMVALE_HTTP"), engineCfg) ||
        !ReadWebLoginServer(env("CAMVALE_WEBLOGIN"), engineCfg) || !ConfigureEngine(engineCfg)) {
        std::fprintf(stderr, "camvale: bad transfer or web-login server (HOST:PORT)\n");
        return 2;
    }
    opt.strAutoAccount = TakeEnv("CAMVALE_AUTOLOGIN_ACCOUNT");
    opt.strAutoPassword = TakeEnv("CAMVALE_AUTOLOGIN_PASSWORD");
    if (const char* s = std::getenv("CAMVALE_RECONNECT_WAIT_S"))
        CZRReconnectMgr::SetFirstWait(static_cast<uint32_t>(std::strtoul(s, nullptr, 10)));
    if (const char* ms = std::getenv("CAMVALE_CALL_NO_ANSWER_MS")) {
        const long n = std::strtol(ms, nullptr, 10);
        if (n > 0 && n <= 180000) opt.dwNoAnswerMs = static_cast<uint32_t>(n);
    }
    const bool check = !opt.strScreenshot.empty();

    int rc;
    int checkResult;
    {
        CApplication app;
        app.SetMainWndOptions(std::move(opt));
        rc = app.Run();
        checkResult = app.GetCheckResult();
    }
    if (check && rc == 0) return checkResult;
    return rc;
}
