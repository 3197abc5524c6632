// Sign-in against the loopback service on 127.0.0.1, run in this process on
// a thread of its own: the time from the login request (posted to the core
// thread) to the login-result notification, over 50 sign-ins. Each one pings,
// logs in, has the message-database key unsealed and opens the account's
// encrypted databases (closed again between sign-ins, outside the timing).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/md5.h"
#include "engine/core/components.h"
#include "engine/core/imcore.h"
#include "engine/core/imnotify.h"
#include "engine/core/msgqueue.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/storage/infocenter.h"
#include "tools/localsvc/accounts.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/signin_server.h"
#include "tools/localsvc/svcloop.h"
#include "tests/support/quiet_notify.h"

namespace {

// Drives the engine's sign-in from the benchmark thread through the core thread's message queue,
// while a second thread runs the service loop. CoreCall wraps a closure as a queue message; OnCore
// blocks until it has run, whereas the timed login is posted without waiting. The answer comes
// back through ResultWaiter, whose locked counter is read before the post and waited on after it.
// The service is set up and the notifier installed before the first login, and the notifier is
// removed before the service ends.
constexpr int kSignIns = 50;

// Two lowercase digits per byte, high nibble first, so a byte 0x0a becomes "0a" and the result
// always has 32 characters.
std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : d) {
        s.push_back(hex[c >> 4]);
        s.push_back(hex[c & 15]);
    }
    return s;
}

struct Folder {
    Folder() {
        char tmpl[] = "/tmp/camvale-bench-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~Folder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// Counts results instead of setting a flag, so one that arrives before Wait is called is still
// seen.
class ResultWaiter : public testsupport::QuietNotify {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_code = code;
        ++m_count;
        m_cv.notify_all();
        return true;
    }

    int Count() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_count;
    }
    // The code of result number n, or -1 when it did not come in time.
    long Wait(int n) {
        std::unique_lock<std::mutex> g(m_mu);
        if (!m_cv.wait_for(g, std::chrono::seconds(10), [&] { return m_count >= n; })) return -1;
        // m_code holds the latest result only, so it belongs to number n as long as one sign-in
        // runs at a time.
        return long(m_code);
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_count = 0;
    uint32_t m_code = 0;
};

// A call run on the core thread; deleted by whichever of poster and queue lets go last.
class CoreCall : public CMsgProc {
public:
    explicit CoreCall(std::function<void()> fn) : m_fn(std::move(fn)) {}
    void AddRef() override { ++m_refs; }
    void Release() override {
        if (--m_refs == 0) delete this;
    }
    void OnMsg(uint32_t, uintptr_t, uint16_t) override {
        // Runs without m_mu held; m_done is set only afterwards, so Wait returning means the
        // closure has finished.
        m_fn();
        std::lock_guard<std::mutex> g(m_mu);
        m_done = true;
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait(g, [&] { return m_done; });
    }

private:
    ~CoreCall() override = default;
    std::function<void()> m_fn;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false;
    // The initial 1 is the poster's own reference, which Post gives up with its final Release.
    std::atomic<int> m_refs{1};
};

void Post(std::function<void()> fn, bool wait) {
    auto* call = new CoreCall(std::move(fn));
    // A refused post skips the wait, since OnMsg would not run to set m_done and Wait has no
    // timeout.
    if (cmsg_post(1, 0, 0, call) && wait) call->Wait();
    call->Release();
}

void OnCore(std::function<void()> fn) { Post(std::move(fn), true); }

void BM_SignIn(benchmark::State& state) {
    Folder dir;
    localsvc::ServiceConfig cfg;
    std::string err;
    const std::string accounts = "secret 0102030405060708090a0b0c0d0e0f10\nhello 60\naccount 10001 " +
                                 Md5Hex("secret1") + " alice buddies=10002,10003 groups=500001\n";
    if (!localsvc::ParseServiceConfig(accounts, cfg, err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    localsvc::SvcLoop loop;
    localsvc::CsServer cs(loop);
    if (!cs.Start(0, 0)) {
        state.SkipWithError("no ports for the service");
        return;
    }
    localsvc::SigninServer signin(loop, cs, cfg);
    // Started after the early returns above, so none of them leaves a joinable thread behind.
    std::thread service([&] { loop.Run(); });

    // The temporary stream closes at the end of this statement, so the file is complete before
    // Initialize is given the folder.
    std::ofstream(dir.path + "/IPConfig.cfg") << "127.0.0.1\n" << cs.TcpPort() << "\n6\n";
    SetFallbackServer("127.0.0.1", cs.TcpPort(), cs.TcpPort());
    cskt_init();
    ResultWaiter waiter;
    bool ready = false;
    // Capturing locals by reference works because OnCore waits for the closure. If the post is
    // refused, ready stays false and the loop is skipped.
    OnCore([&] {
        ready = GetInfoCenter()->Initialize(dir.path.c_str());
        SetIMNotify(&waiter);
        GetLogin();
    });

    std::vector<double> samples;
    long failed = 0;
    if (ready) {
        for (auto _ : state) {
            // Taken before the post, so even an immediate answer counts: after 3 results n is 4,
            // and Wait(4) returns once the count reaches 4.
            const int n = waiter.Count() + 1;
            const auto t0 = std::chrono::steady_clock::now();
            Post([] { GetLogin()->Login(tag_st_stru16(u"10001", -1), tag_st_stru16(u"secret1", -1), PWD_TEXT, 10, 0); },
                 false);
            const long code = waiter.Wait(n);
            const auto t1 = std::chrono::steady_clock::now();
            // A timeout (-1) counts as failed too, and its wait of about 10 s still goes into the
            // samples.
            if (code != 0) ++failed;
            const double s = std::chrono::duration<double>(t1 - t0).count();
            samples.push_back(s * 1000.0);
            state.SetIterationTime(s);
            // Signed out and the account closed again, outside the timing.
            OnCore([] {
                GetLogin()->Logout();
                GetInfoCenter()->SetLoginUin(tag_st_buf(), 0);
            });
        }
    } else {
        state.SkipWithError("the info centre did not start");
    }
    // Detaches the waiter on the core thread before it goes out of scope here; this runs even when
    // the info centre did not start.
    OnCore([] {
        GetLogin()->Stop();
        SetIMNotify(nullptr);
    });
    loop.Quit();
    service.join();
    cs.Stop();

    if (!samples.empty()) {
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const size_t m = sorted.size();
        // With 50 samples this averages sorted[24] and sorted[25]; with 5 it takes sorted[2].
        const double median = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
        state.counters["median_ms"] = median;
        state.counters["max_ms"] = sorted.back();
        state.counters["failed"] = double(failed);
    }
}

BENCHMARK(BM_SignIn)->Iterations(kSignIns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
