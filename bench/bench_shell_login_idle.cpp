// The signed-in program at rest: bin/camvale signed in against the loopback
// service with 200 buddies, left alone until its one-off work after the sign-in
// is over (40 s), then measured for a minute, once with the media
// engine's synthetic camera (as ./scripts/run.sh starts it: the main window
// shows the camera's preview) and once with no camera. Reported, measured
// from outside over that minute: the CPU time it used as a share of one core,
// its context switches a second (voluntary ones: each is a sleep the program
// woke from; summed over its threads), and its resident memory at the end.
// Goals: with no camera at most 0.02 % of one core and 0.5 wake-ups a second;
// with the preview under 3 % at the camera's frame rate; under 80 MB
// resident. A second benchmark tells the wake-ups at rest per thread.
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
#include <map>
#include <memory>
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
// The processor time the program's threads have had, in nanoseconds (the
// scheduler's own count, far finer than the clock ticks of /proc/PID/stat);
// -1 when the program is gone.
long long CpuNs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    long long sum = 0;
    bool any = false;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        const std::string stat = ReadFile(t.path().string() + "/schedstat");
        if (stat.empty()) continue;
        sum += std::atoll(stat.c_str());
        any = true;
    }
    return any ? sum : -1;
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

// Context switches of each thread of the process by its name (threads of
// one name summed); each one is a wake-up of that thread.
std::map<std::string, long> SwitchesByThread(pid_t pid) {
    std::map<std::string, long> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = ReadFile(task.path().string() + "/comm");
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        const std::string status = ReadFile(task.path().string() + "/status");
        auto field = [&](const char* key) {
            size_t p = status.find(key);
            return p == std::string::npos ? 0L : std::atol(status.c_str() + p + std::strlen(key));
        };
        out[name] += field("voluntary_ctxt_switches:") + field("nonvoluntary_ctxt_switches:");
    }
    return out;
}

// bin/camvale signed in as 10001 with 200 buddies against its own loopback
// service, headless, as its own user; stopped with the object.
class SignedInProgram {
public:
    explicit SignedInProgram(int cameras) {
        char tmpl[] = "/tmp/camvale-bench-idle-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error_ = "no temporary folder";
            return;
        }
        dir_ = tmpl;
        {
            std::ofstream f(dir_ + "/accounts.txt");
            f << "secret 00112233445566778899aabbccddeeff\nhello 60\n";
            f << "account 10001 " << HashPassword(u"alice-pass").ToUtf8() << " alice buddies=";
            for (int i = 0; i < 200; ++i) f << (i ? "," : "") << 20000 + i;
            f << "\n";
            for (int i = 0; i < 200; ++i)
                f << "account " << 20000 + i << " " << HashPassword(u"x").ToUtf8() << " buddy" << i
                  << " buddies=10001\n";
        }
        svc_ = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + dir_ + "/accounts.txt"});
        if (!svc_->Start()) {
            error_ = "localsvc did not start";
            return;
        }
        for (const char* d : {"/run", "/data", "/config", "/cache"}) std::filesystem::create_directories(dir_ + d);
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
        std::vector<std::string> env = testsupport::ProgramUserEnv(dir_);
        env.push_back("SDL_VIDEODRIVER=offscreen");
        env.push_back("SDL_AUDIODRIVER=dummy");
        env.push_back("CAMVALE_VERBOSE=1");
        env.push_back("CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc_->CsTcpPort()));
        env.push_back("CAMVALE_AUTOLOGIN_ACCOUNT=10001");
        env.push_back("CAMVALE_AUTOLOGIN_PASSWORD=alice-pass");
        env.push_back("CAMVALE_VELMO_TEST=cameras=" + std::to_string(cameras));
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = std::string(CAMVALE_BIN_DIR) + "/camvale";
        char* argv[] = {exe.data(), nullptr};
        const std::string log = dir_ + "/camvale.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        bool signedIn = false;
        for (int i = 0; i < 3000 && pid_ > 0 && !signedIn; ++i) {
            signedIn = ReadFile(log).find("camvale: signed in as 10001") != std::string::npos;
            os::RealSleep(20);
        }
        if (!signedIn) error_ = "the program did not sign in";
    }
    ~SignedInProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 500; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                os::RealSleep(20);
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        svc_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // Empty when it runs signed in.
    const std::string& Error() const { return error_; }
    pid_t Pid() const { return pid_; }

private:
    std::string dir_, error_;
    std::unique_ptr<testsupport::LocalSvcProcess> svc_;
    pid_t pid_ = -1;
};

// The program's one-off work after a sign-in (the buddies' details, the
// update check half a minute on) is over before the rest is measured.
constexpr uint32_t kSettleMs = 40000;

int IdleSeconds() {
    const char* secs = std::getenv("CAMVALE_IDLE_SECONDS");
    return secs && std::atoi(secs) > 0 ? std::atoi(secs) : 60;
}

// state.range(0): the synthetic camera's count (1: preview on, 0: no camera).
void BM_IdleSignedInWith200Buddies(benchmark::State& state) {
    const int cameras = static_cast<int>(state.range(0));
    const int seconds = IdleSeconds();
    SignedInProgram program(cameras);
    const pid_t pid = program.Pid();
    for (auto _ : state) {
        if (!program.Error().empty()) {
            state.SkipWithError(program.Error().c_str());
            break;
        }
        os::RealSleep(kSettleMs);
        const long long t0 = CpuNs(pid);
        const Switches s0 = ContextSwitches(pid);
        const uint32_t start = os::SystemClock().TickCount();
        os::RealSleep(uint32_t(seconds) * 1000);
        const long long t1 = CpuNs(pid);
        const Switches s1 = ContextSwitches(pid);
        const double wall = (os::SystemClock().TickCount() - start) / 1000.0;
        if (t0 < 0 || t1 < 0) {
            state.SkipWithError("the program ended");
            break;
        }
        state.counters["cpu_percent_of_one_core"] = 100.0 * double(t1 - t0) / 1e9 / wall;
        state.counters["voluntary_switches_per_second"] = double(s1.voluntary - s0.voluntary) / wall;
        state.counters["switches_per_second"] =
            double(s1.voluntary + s1.involuntary - s0.voluntary - s0.involuntary) / wall;
        state.counters["rss_mb"] = double(RssKb(pid)) / 1024.0;
        state.counters["seconds"] = wall;
    }
}

// The same program at rest with no camera, its wake-ups a second told per
// thread ("wakeups_per_second.imcore", the UI thread as
// "wakeups_per_second.camvale", ...; voluntary and involuntary context
// switches over the minute), their sum and the CPU share of one core.
// Goals: at most 0.5 wake-ups a second in all and 0.02 % of a core.
void BM_IdleWakeUpsPerThread(benchmark::State& state) {
    const int seconds = IdleSeconds();
    SignedInProgram program(0);
    const pid_t pid = program.Pid();
    for (auto _ : state) {
        if (!program.Error().empty()) {
            state.SkipWithError(program.Error().c_str());
            break;
        }
        os::RealSleep(kSettleMs);
        const long long t0 = CpuNs(pid);
        const std::map<std::string, long> s0 = SwitchesByThread(pid);
        const uint32_t start = os::SystemClock().TickCount();
        os::RealSleep(uint32_t(seconds) * 1000);
        const long long t1 = CpuNs(pid);
        const std::map<std::string, long> s1 = SwitchesByThread(pid);
        const double wall = (os::SystemClock().TickCount() - start) / 1000.0;
        if (t0 < 0 || t1 < 0) {
            state.SkipWithError("the program ended");
            break;
        }
        double total = 0;
        for (const auto& [name, n] : s1) {
            auto before = s0.find(name);
            const double rate = double(n - (before == s0.end() ? 0 : before->second)) / wall;
            state.counters["wakeups_per_second." + name] = rate;
            total += rate;
        }
        state.counters["wakeups_per_second"] = total;
        state.counters["cpu_percent_of_one_core"] = 100.0 * double(t1 - t0) / 1e9 / wall;
        state.counters["seconds"] = wall;
    }
}
BENCHMARK(BM_IdleSignedInWith200Buddies)
    ->ArgName("cameras")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_IdleWakeUpsPerThread)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
