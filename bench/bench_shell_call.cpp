// A video call between two programs on the loopback service, each on its
// own private X server with the synthetic camera (480 x 360): from the
// callee's click on "Accept" to the first remote frame painted in its call
// view, one call per repetition (the median of 10 is the figure; goal under
// 500 ms), and the CPU of one client while a call runs (goal under one core).
// The times come from the callee's progress lines (monotonic milliseconds).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/services/UtilMisc.h"
#include "tests/shell/app/x11_testing.h"
#include "tests/support/localsvc_process.h"

namespace {

using x11test::ClientProcess;
using x11test::XDisplay;
using x11test::XWin;

constexpr int kRowX = 120, kRowY = 189;

// Every number that follows text in the log, in order.
std::vector<long long> Numbers(const std::string& log, const std::string& text) {
    std::vector<long long> out;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
        out.push_back(std::atoll(log.c_str() + p + text.size()));
    return out;
}

size_t Count(const std::string& log, const std::string& text) { return Numbers(log, text).size(); }

// The process's user and system CPU time in clock ticks.
long long CpuTicks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
    for (int i = 0; i < ms / 20; ++i) {
        if (cond()) return true;
        x11test::Sleep(20);
    }
    return cond();
}

struct Pair {
    std::string root;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    XDisplay da, db;
    ClientProcess a, b;
    XWin wa, wb;

    bool Start() {
        char tmpl[] = "/tmp/camvale-bench-call-XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        root = tmpl;
        std::ofstream(root + "/accounts.txt") << "secret 00112233445566778899aabbccddeeff\nhello 60\n"
                                              << "account 10001 " << HashPassword(u"alice-pass").ToUtf8()
                                              << " alice buddies=10002\n"
                                              << "account 10002 " << HashPassword(u"bob-pass").ToUtf8()
                                              << " bob buddies=10001\n";
        svc = std::make_unique<testsupport::LocalSvcProcess>(std::vector<std::string>{"--accounts=" + root + "/accounts.txt"});
        if (!da.ok() || !db.ok() || !svc->Start()) return false;
        auto env = [&](const char* account, const char* pw) {
            return std::vector<std::string>{"CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc->CsTcpPort()),
                                            std::string("CAMVALE_AUTOLOGIN_ACCOUNT=") + account,
                                            std::string("CAMVALE_AUTOLOGIN_PASSWORD=") + pw,
                                            "CAMVALE_VELMO_TEST=cameras=1"};
        };
        const std::string exe = std::string(CAMVALE_BIN_DIR) + "/camvale";
        if (!a.Start(exe, root + "/alice", da.name(), env("10001", "alice-pass"))) return false;
        if (!b.Start(exe, root + "/bob", db.name(), env("10002", "bob-pass"))) return false;
        if (!a.WaitLog("camvale: signed in as 10001", 60000) || !b.WaitLog("camvale: signed in as 10002", 60000))
            return false;
        if (!da.WaitWindow("Camvale", wa, 658, 531) || !db.WaitWindow("Camvale", wb, 658, 531)) return false;
        x11test::Sleep(1500);
        return true;
    }
    ~Pair() {
        a.Stop();
        b.Stop();
        if (svc) svc->Stop();
        if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
    }
    // One call up to the callee's first painted remote frame: its delay in ms, or -1.
    double Call() {
        const size_t n = Count(b.Log(), "camvale: video call offered by");
        const size_t placed = Count(b.Log(), "camvale: place Accept ");
        for (int i = 0; i < 3 && Count(b.Log(), "camvale: video call offered by") == n; ++i) {
            da.ClickAt(wa, kRowX, kRowY, 2);
            WaitFor([&] { return Count(b.Log(), "camvale: video call offered by") > n; }, 5000);
        }
        if (Count(b.Log(), "camvale: video call offered by") == n) return -1;
        // The offer is told before its panel is laid out: the button's place
        // of this call comes a moment later.
        if (!WaitFor([&] { return Count(b.Log(), "camvale: place Accept ") > placed; }, 5000)) return -1;
        int l = 0, t = 0, w = 0, h = 0;
        if (!b.Place("Accept", l, t, w, h)) return -1;
        const size_t accepted = Count(b.Log(), "camvale: video call accepted at ");
        const size_t painted = Count(b.Log(), "camvale: first remote frame painted at ");
        for (int i = 0; i < 3 && Count(b.Log(), "camvale: video call accepted at ") == accepted; ++i) {
            db.ClickAt(wb, l + w / 2, t + h / 2);
            WaitFor([&] { return Count(b.Log(), "camvale: video call accepted at ") > accepted; }, 5000);
        }
        if (!WaitFor([&] { return Count(b.Log(), "camvale: first remote frame painted at ") > painted; }, 20000))
            return -1;
        const auto acc = Numbers(b.Log(), "camvale: video call accepted at ");
        const auto pnt = Numbers(b.Log(), "camvale: first remote frame painted at ");
        if (acc.size() <= accepted || pnt.size() <= painted) return -1;
        return double(pnt[painted] - acc[accepted]);
    }
    bool HangUp() {
        const size_t records = Count(b.Log(), "camvale: call record 10001");
        if (!WaitFor([&] { return da.WaitWindow("Camvale", wa, 981, 410, 100); }, 10000)) return false;
        int l = 0, t = 0, w = 0, h = 0;
        if (!a.Place("Hangup", l, t, w, h)) return false;
        const size_t finished = Count(a.Log(), "camvale: video call finished with");
        for (int i = 0; i < 3 && Count(a.Log(), "camvale: video call finished with") == finished; ++i) {
            da.ClickAt(wa, l + w / 2, t + h / 2);
            WaitFor([&] { return Count(a.Log(), "camvale: video call finished with") > finished; }, 5000);
        }
        if (!WaitFor([&] { return Count(b.Log(), "camvale: call record 10001") > records; }, 10000)) return false;
        // Both back to the contact panel (the callee after its closed prompt).
        return da.WaitWindow("Camvale", wa, 658, 531, 10000) && db.WaitWindow("Camvale", wb, 658, 531, 10000);
    }
};

// Made when first wanted; the programs, servers and folders go at exit, or
// when a call went wrong (the pair is then left mid-call).
std::unique_ptr<Pair>& SharedSlot() {
    static std::unique_ptr<Pair> p;
    return p;
}
Pair* Shared() {
    std::unique_ptr<Pair>& p = SharedSlot();
    if (!p) {
        p = std::make_unique<Pair>();
        if (!p->Start()) p.reset();
    }
    return p.get();
}

// Set once a repetition was skipped: every later one is skipped too, since
// the benchmark library's aggregates break when a skipped first repetition
// is followed by ones that ran.
bool g_skipped = false;

// One measured call on the shared pair: its delay from Accept to the first
// remote frame in ms, with during run while the call is up. A call that
// went wrong (printed with both programs' logs, counted in failed) is tried
// once more on a new pair; when that goes wrong too, the repetition is
// skipped and -1 returned.
double MeasuredCall(benchmark::State& state, int& failed, const std::function<void(Pair&)>& during = {}) {
    if (g_skipped) {
        state.SkipWithError("an earlier repetition was skipped");
        return -1;
    }
    bool started = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Pair* p = Shared();
        if (!p) break;
        started = true;
        const double ms = p->Call();
        if (ms >= 0) {
            if (during) during(*p);
            if (p->HangUp()) return ms;
        }
        ++failed;
        std::fprintf(stderr, "=== %s\n=== caller log\n%s\n=== callee log\n%s\n",
                     ms < 0 ? "the call did not show the peer's picture" : "the call did not end", p->a.Log().c_str(),
                     p->b.Log().c_str());
        SharedSlot().reset();
    }
    g_skipped = true;
    state.SkipWithError(started ? "two calls running went wrong" : "the two programs did not start (Xvfb, xdotool, import needed)");
    return -1;
}

void BM_AcceptToFirstRemoteFramePainted(benchmark::State& state) {
    int failed = 0;
    for (auto _ : state) {
        const double ms = MeasuredCall(state, failed);
        if (ms < 0) return;
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["failed_calls"] = failed;
}
BENCHMARK(BM_AcceptToFirstRemoteFramePainted)->Iterations(1)->Repetitions(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The callee's CPU over 5 s of a running 480 x 360 call, in cores.
void BM_ClientCpuDuringCall(benchmark::State& state) {
    double cores = 0;
    int failed = 0;
    for (auto _ : state) {
        const double ms = MeasuredCall(state, failed, [&](Pair& p) {
            x11test::Sleep(1000);
            const long long t0 = CpuTicks(p.b.pid());
            const auto w0 = std::chrono::steady_clock::now();
            x11test::Sleep(5000);
            const long long t1 = CpuTicks(p.b.pid());
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            cores = double(t1 - t0) / double(::sysconf(_SC_CLK_TCK)) / wall;
        });
        if (ms < 0) return;
    }
    state.counters["cpu_cores"] = cores;
    state.counters["failed_calls"] = failed;
}
BENCHMARK(BM_ClientCpuDuringCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
