// The first sign-in of an account on this computer, in this process against
// the loopback service on 127.0.0.1: from the login request (Enter in the
// login window) to the buddy-list notification, through the engine's own
// sign-in, the message-database key exchange, the making of the account's
// info.db and msg.db and the buddy engine's first list. Every sign-in is of
// an account that never signed in here (a fresh account folder), on an
// engine whose global.db is open, as after the program started.
//
// Run quiet (0) and with the machine loaded (2): two busy processes per core,
// started here and ended by their pid once the sign-ins are over (each also
// ends by itself after two minutes). The goal is under 300 ms per sign-in.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/md5.h"
#include "engine/contacts/ascenter.h"
#include "engine/core/imnotify.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/storage/infocenter.h"
#include "tools/localsvc/accounts.h"
#include "tools/localsvc/buddy_server.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/signin_server.h"
#include "tools/localsvc/svcloop.h"
#include "tools/localsvc/svcpacket.h"
#include "tests/support/core_calls.h"
#include "tests/support/platform.h"
#include "tests/support/quiet_notify.h"

namespace {

using testsupport::RunOnCore;
using Clock = std::chrono::steady_clock;

constexpr int kSignIns = 30;
// Under load a sign-in may take seconds: fewer, so that the run stays well
// within the two minutes the busy processes live.
constexpr int kLoadedSignIns = 10;
// Enough accounts for every sign-in of every run to be an account's first.
constexpr int kAccounts = 4 * kSignIns;
constexpr uint64_t kFirstUin = 10001;

std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return localsvc::ToHex(d, sizeof d);
}

// kAccounts accounts of three buddies each.
std::string Book() {
    std::string s;
    for (int i = 0; i < kAccounts; ++i)
        s += "account " + std::to_string(kFirstUin + uint64_t(i)) + " " + Md5Hex("secret1") + " user" +
             std::to_string(i) + " buddies=20001,20002,20003\n";
    for (int b = 1; b <= 3; ++b)
        s += "profile 2000" + std::to_string(b) + " nick=buddy" + std::to_string(b) + " status=10\n";
    return s;
}

// The time of the login result and of the first buddy-list notification after it.
class Recorder : public testsupport::QuietNotify {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_code = code;
        ++m_logins;
        m_cv.notify_all();
        return true;
    }
    bool OnBuddyListChange() override {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_lists++ == 0) m_list = Clock::now();
        m_cv.notify_all();
        return true;
    }
    bool OnGetBuddyListFail() override {
        std::lock_guard<std::mutex> g(m_mu);
        m_listFailed = true;
        m_cv.notify_all();
        return true;
    }
    void Reset() {
        std::lock_guard<std::mutex> g(m_mu);
        m_lists = 0;
        m_listFailed = false;
    }
    // The login code (-1: none in time) and whether a buddy list came.
    long Wait(int logins, Clock::time_point& list) {
        std::unique_lock<std::mutex> g(m_mu);
        if (!m_cv.wait_for(g, std::chrono::seconds(30), [&] { return m_logins >= logins; })) return -1;
        if (m_code != 0) return long(m_code);
        if (!m_cv.wait_for(g, std::chrono::seconds(30), [&] { return m_lists > 0 || m_listFailed; }) || !m_lists)
            return -2;
        list = m_list;
        return 0;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_logins = 0;
    int m_lists = 0;
    bool m_listFailed = false;
    uint32_t m_code = 0;
    Clock::time_point m_list;
};

// Busy processes, two per core, each ending by itself after two minutes.
class Load {
public:
    explicit Load(int perCore) {
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < perCore * cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(120);
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    ~Load() {
        for (pid_t pid : m_pids) kill(pid, SIGKILL);
        for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> m_pids;
};

// The service and the engine, made once for the process (the engine's
// components live until it ends).
struct Env {
    Env() : cs(loop), signin(loop, cs, Config()), buddies(cs, signin, cfg) {}
    const localsvc::ServiceConfig& Config() {
        std::string err;
        ok = localsvc::ParseServiceConfig(Book(), cfg, err);
        return cfg;
    }
    bool Start() {
        if (!ok || !cs.Start(0, 0)) return false;
        cs.AddModule(&buddies);
        service = std::thread([this] { loop.Run(); });
        std::ofstream(dir.path() + "/IPConfig.cfg") << "127.0.0.1\n" << cs.TcpPort() << "\n6\n";
        SetFallbackServer("127.0.0.1", cs.TcpPort(), cs.TcpPort());
        testsupport::EnsureCoreThread();
        bool ready = false;
        RunOnCore([&] {
            ready = GetInfoCenter()->Initialize(dir.path().c_str());
            SetIMNotify(&recorder);
            GetLogin();
            InitContacts();
        });
        return ready;
    }
    bool ok = false;
    testsupport::TempDir dir;
    localsvc::ServiceConfig cfg;
    localsvc::SvcLoop loop;
    localsvc::CsServer cs;
    localsvc::SigninServer signin;
    localsvc::BuddyServer buddies;
    std::thread service;
    Recorder recorder;
    int next = 0;  // accounts signed in so far
    int logins = 0;
};

Env* TheEnv() {
    static Env* env = [] {
        auto* e = new Env();
        return e->Start() ? e : nullptr;
    }();
    return env;
}

void BM_FirstSignIn(benchmark::State& state) {
    Env* env = TheEnv();
    if (!env) {
        state.SkipWithError("the service or the info centre did not start");
        return;
    }
    std::vector<double> ms;
    long failed = 0;
    {
        Load load(int(state.range(0)));
        for (auto _ : state) {
            if (env->next >= kAccounts) {
                state.SkipWithError("no account left that never signed in");
                break;
            }
            const std::string t = std::to_string(kFirstUin + uint64_t(env->next++));
            const std::u16string uin(t.begin(), t.end());
            env->recorder.Reset();
            const auto t0 = Clock::now();
            RunOnCore([&] {
                GetLogin()->Login(tag_st_stru16(uin.c_str(), -1), tag_st_stru16(u"secret1", -1), PWD_TEXT, 10, 0);
            });
            Clock::time_point t1;
            if (env->recorder.Wait(++env->logins, t1) != 0) {
                ++failed;
                t1 = Clock::now();
            }
            const double s = std::chrono::duration<double>(t1 - t0).count();
            ms.push_back(s * 1000.0);
            state.SetIterationTime(s);
            // Each one as it comes: a loaded run cut short still tells.
            std::fprintf(stderr, "first sign-in of %s (busy per core %d): %.1f ms\n", t.c_str(), int(state.range(0)),
                         ms.back());
            // Signed out and the account closed again, outside the timing.
            RunOnCore([] {
                GetLogin()->Logout();
                GetLogin()->Stop();
                GetInfoCenter()->SetLoginUin(tag_st_buf(), 0);
            });
        }
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
        state.counters["failed"] = double(failed);
    }
}

BENCHMARK(BM_FirstSignIn)
    ->ArgName("busy_per_core")
    ->Arg(0)
    ->Iterations(kSignIns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSignIn)
    ->ArgName("busy_per_core")
    ->Arg(2)
    ->Iterations(kLoadedSignIns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
