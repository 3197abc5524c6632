// The signed-in program at rest: bin/camvale signed in against the loopback
// service with 200 buddies, then left alone for a minute, once with the media
// engine's synthetic camera (as ./scripts/run.sh starts it: the main window
// shows the camera's preview) and once with no camera. Reported, measured
// from outside over that minute: the CPU time it used as a share of one core,
// its context switches a second (voluntary ones: each is a sleep the program
// woke from; summed over its threads), and its resident memory at the end.
// Goals: with no camera under 0.5 % of one core and 5 wake-ups a second; with
// the preview under 3 % at the camera's frame rate; under 80 MB resident.
//
// The program runs headless (SDL's offscreen driver) as its own user
// (private HOME and XDG folders). CAMVALE_IDLE_SECONDS shortens the minute.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "shell/services/UtilMisc.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/program_env.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// utime + stime of a process in clock ticks; -1 when it is gone.
long CpuTicks(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

struct Switches {
    long voluntary = 0, involuntary = 0;
};

// Context switches of every thread of the process (threads gone by then are
// not counted).
Switches ContextSwitches(pid_t pid) {
    Switches sum;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string status = ReadFile(task.path().string() + "/status");
        auto field = [&](const char* name) {
            size_t p = status.find(name);
            return p == std::string::npos ? 0L : std::atol(status.c_str() + p + std::strlen(name));
        };
        sum.voluntary += field("voluntary_ctxt_switches:");
        sum.involuntary += field("nonvoluntary_ctxt_switches:");
    }
    return sum;
}

long RssKb(pid_t pid) {
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("VmRSS:");
    return p == std::string::npos ? -1 : std::atol(status.c_str() + p + 6);
}

// state.range(0): the synthetic camera's count (1: preview on, 0: no camera).
void BM_IdleSignedInWith200Buddies(benchmark::State& state) {
    const int cameras = static_cast<int>(state.range(0));
    const char* secs = std::getenv("CAMVALE_IDLE_SECONDS");
    const int seconds = secs && std::atoi(secs) > 0 ? std::atoi(secs) : 60;
    char tmpl[] = "/tmp/camvale-bench-idle-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = tmpl;
    {
        std::ofstream f(dir + "/accounts.txt");
        f << "secret 00112233445566778899aabbccddeeff\nhello 60\n";
        f << "account 10001 " << HashPassword(u"alice-pass").ToUtf8() << " alice buddies=";
        for (int i = 0; i < 200; ++i) f << (i ? "," : "") << 20000 + i;
        f << "\n";
        for (int i = 0; i < 200; ++i)
            f << "account " << 20000 + i << " " << HashPassword(u"x").ToUtf8() << " buddy" << i << " buddies=10001\n";
    }
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir + "/accounts.txt"}};
    if (!svc.Start()) {
        state.SkipWithError("localsvc did not start");
        return;
    }
    for (const char* d : {"/run", "/data", "/config", "/cache"}) std::filesystem::create_directories(dir + d);
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
    std::vector<std::string> env = testsupport::ProgramUserEnv(dir);
    env.push_back("SDL_VIDEODRIVER=offscreen");
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("CAMVALE_VERBOSE=1");
    env.push_back("CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()));
    env.push_back("CAMVALE_AUTOLOGIN_ACCOUNT=10001");
    env.push_back("CAMVALE_AUTOLOGIN_PASSWORD=alice-pass");
    env.push_back("CAMVALE_VELMO_TEST=cameras=" + std::to_string(cameras));
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = std::string(CAMVALE_BIN_DIR) + "/camvale";
    char* argv[] = {exe.data(), nullptr};
    const std::string log = dir + "/camvale.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    bool signedIn = false;
    for (int i = 0; i < 3000 && pid > 0 && !signedIn; ++i) {
        signedIn = ReadFile(log).find("camvale: signed in as 10001") != std::string::npos;
        os::RealSleep(20);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    for (auto _ : state) {
        if (!signedIn) {
            state.SkipWithError("the program did not sign in");
            break;
        }
        // The buddies' details settle first.
        os::RealSleep(5000);
        const long t0 = CpuTicks(pid);
        const Switches s0 = ContextSwitches(pid);
        const uint32_t start = os::SystemClock().TickCount();
        os::RealSleep(uint32_t(seconds) * 1000);
        const long t1 = CpuTicks(pid);
        const Switches s1 = ContextSwitches(pid);
        const double wall = (os::SystemClock().TickCount() - start) / 1000.0;
        if (t0 < 0 || t1 < 0) {
            state.SkipWithError("the program ended");
            break;
        }
        state.counters["cpu_percent_of_one_core"] = 100.0 * double(t1 - t0) / double(hz) / wall;
        state.counters["voluntary_switches_per_second"] = double(s1.voluntary - s0.voluntary) / wall;
        state.counters["switches_per_second"] =
            double(s1.voluntary + s1.involuntary - s0.voluntary - s0.involuntary) / wall;
        state.counters["rss_mb"] = double(RssKb(pid)) / 1024.0;
        state.counters["seconds"] = wall;
    }
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            os::RealSleep(20);
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_IdleSignedInWith200Buddies)
    ->ArgName("cameras")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
