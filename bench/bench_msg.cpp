// Buddy messages from client A to client B through the loopback service on
// 127.0.0.1. The service runs in this process; A and B are this program again
// in processes of their own ("--msg-peer"), as two clients are two
// processes. Every message is relayed, pushed, acknowledged by B, answered to
// A, and stored in both accounts' encrypted msg.db files.
// - latency: one message at a time, from the send request at A (posted to its
//   core thread) to B's message-came notification (both on the system's
//   monotonic clock); median and 99th percentile.
// - throughput: 3,000 messages with at most 200 unanswered, from the first
//   send to the last result at A and the last notification at B; then both
//   histories must hold every message once, in order.
// Each case makes three runs, each with a new service, new clients and new
// files, and gives the smallest, the middle and the largest figure of the
// three. "disk": the files in a folder beside this program in the build tree
// (a disk, so the figures include its syncs); "tmpfs": in /dev/shm, the same
// path without them. CAMVALE_BENCH_MSG_NOSTORE=1 leaves the store out.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/base/md5.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/storage/infocenter.h"
#include "engine/storage/msghistory.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/support/localsvc_process.h"
#include "tools/localsvc/accounts.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/msg_server.h"
#include "tools/localsvc/signin_server.h"
#include "tools/localsvc/svcloop.h"

namespace {

constexpr uint32_t kA = 30001;
constexpr uint32_t kB = 30002;
constexpr const char* kPassword = "bench-pw";
constexpr int kLatencyMessages = 300;
constexpr int kThroughputMessages = 3000;
constexpr int kRuns = 3;
constexpr int kBurstPiece = 500;  // divides kThroughputMessages
constexpr int kWindow = 200;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return msgtest::Hex(msgtest::Bytes(d, d + 16));
}

// Texts "m0", "m1", ...; -1 for another text.
long Number(const std::string& text) { return text.size() > 1 && text[0] == 'm' ? std::atol(text.c_str() + 1) : -1; }

// What a client waits for: its sign-in, message results and arrivals, history answers.
class Client : public msgtest::MsgNotify {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override {
        std::lock_guard<std::mutex> g(mu);
        login = int(code);
        cv.notify_all();
        return true;
    }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket*, uint8_t r) override {
        std::lock_guard<std::mutex> g(mu);
        ++results;
        lastResultNs = NowNs();
        if (r != 1) ++failed;
        cv.notify_all();
        return true;
    }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        const int64_t t = NowNs();
        std::lock_guard<std::mutex> g(mu);
        long n = Number(msgtest::TextOf(p));
        if (n >= 0) {
            if (size_t(n) >= arrived.size()) arrived.resize(size_t(n) + 1, 0);
            if (!arrived[size_t(n)]) arrived[size_t(n)] = t;
            ++came;
        }
        cv.notify_all();
        return true;
    }
    bool OnQueryHistoryMsg(uint8_t ok, const tag_st_str&, const MsgPacketPtrList& list) override {
        std::lock_guard<std::mutex> g(mu);
        history.clear();
        if (ok)
            for (ZRMSG::tagMsgPacket* p : list) history.push_back({Number(msgtest::TextOf(p)), p->font.dwTime});
        historyDone = true;
        cv.notify_all();
        return true;
    }
    template <class P>
    bool Wait(P pred) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(20), pred);
    }
    // "ok COUNT GOOD": the messages stored with the peer, and whether they
    // are m0, m1, ... each once with times that never go back.
    std::string History(uint64_t peer) {
        {
            std::lock_guard<std::mutex> g(mu);
            historyDone = false;
        }
        MsgPacketPtrList list;
        GetIMEngine()->QueryHistoryMsg("select * from @msgtable where @senduin=? or @recvuin=? order by @time",
                                       {tagMsgQueryValue::Int(int64_t(peer)), tagMsgQueryValue::Int(int64_t(peer))},
                                       list);
        if (!Wait([&] { return historyDone; })) return "err no answer";
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::pair<long, uint32_t>> rows = history;
        std::sort(rows.begin(), rows.end());
        bool good = true;
        for (size_t i = 0; i < rows.size(); ++i)
            good = good && rows[i].first == long(i) && (i == 0 || rows[i].second >= rows[i - 1].second);
        return "ok " + std::to_string(rows.size()) + " " + (good ? "1" : "0");
    }

    std::mutex mu;
    std::condition_variable cv;
    int login = -1;
    long results = 0, failed = 0, came = 0;
    int64_t lastResultNs = 0;
    std::vector<int64_t> arrived;
    std::vector<std::pair<long, uint32_t>> history;  // number, time
    bool historyDone = false;
};

// Sends and shows without storing.
struct PassEvents : IMsgCenterEvents {
    bool asSendMsg(ZRMSG::tagMsgPacket*, bool&) override { return true; }
    void asBuddyMsgCome(ZRMSG::tagMsgPacket*, bool, uint32_t, uint16_t, const tag_st_buf&, bool&, bool) override {}
    void asGroupMsgCome(ZRMSG::tagMsgPacket*, uint32_t, uint8_t, uint32_t, bool&) override {}
    void asGroupMsgSendFail(uint64_t, bool) override {}
};
Client g_client;

bool StartClient(const std::string& folder, uint16_t port, uint32_t uin) {
    SetFallbackServer("127.0.0.1", port, port);
    if (!GetIMEngine()->Initialize(tag_st_stru16(folder.c_str(), -1), &g_client)) return false;
    // The engine's fan-out stores every message; this leaves it out to show the message path alone.
    static PassEvents pass;
    if (std::getenv("CAMVALE_BENCH_MSG_NOSTORE")) SetMsgCenterEvents(&pass);
    GetIMEngine()->Login(tag_st_stru16(std::to_string(uin).c_str(), -1), tag_st_stru16(kPassword, -1), PWD_TEXT,
                         ESTATUS_ONLINE, 0);
    return g_client.Wait([] { return g_client.login >= 0; }) && g_client.login == 0;
}

bool SendText(long n, uint32_t to) {
    std::string text = "m";
    text += std::to_string(n);
    ZRMSG::tagMsgPacket* p = msgtest::TextPacket(text, to);
    bool ok = GetIMEngine()->SendMsg(p);
    p->UnlockRelease();
    return ok;
}

// A client: "ready", then
//   "one N": sends mN and answers "ok T0 TRESULT" once its result has come;
//   "burst FIRST COUNT": sends mFIRST... with at most kWindow unanswered and
//     answers "ok T0 T1" once every result has come (T1: the last);
//   "wait N": answers "ok TARRIVAL CAME" once mN has come;
//   "history UIN", "failed" and "quit".
int RunPeer(const std::string& folder, uint16_t port, uint32_t self, uint32_t peer) {
    if (!StartClient(folder, port, self)) return 1;
    GetInfoCenter()->GetUserStore()->AddToList(kUserListBuddy, peer);
    std::cout << "ready" << std::endl;
    long sent = 0;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream ss(line);
        std::string op;
        long n = 0, count = 0;
        ss >> op >> n >> count;
        if (op == "quit") {
            std::cout << "ok" << std::endl;
            break;
        }
        if (op == "one") {
            const int64_t t0 = NowNs();
            SendText(n, peer);
            ++sent;
            bool ok = g_client.Wait([&] { return g_client.results >= sent; });
            std::lock_guard<std::mutex> g(g_client.mu);
            std::cout << (ok ? "ok " + std::to_string(t0) + " " + std::to_string(g_client.lastResultNs) : "err")
                      << std::endl;
        } else if (op == "burst") {
            const int64_t t0 = NowNs();
            bool ok = true;
            for (long k = n; ok && k < n + count; ++k) {
                ok = g_client.Wait([&] { return sent - g_client.results < kWindow; });
                SendText(k, peer);
                ++sent;
            }
            ok = ok && g_client.Wait([&] { return g_client.results >= sent; });
            std::lock_guard<std::mutex> g(g_client.mu);
            std::cout << (ok ? "ok " + std::to_string(t0) + " " + std::to_string(g_client.lastResultNs) : "err")
                      << std::endl;
        } else if (op == "wait") {
            bool ok = g_client.Wait([&] { return long(g_client.arrived.size()) > n && g_client.arrived[size_t(n)]; });
            std::lock_guard<std::mutex> g(g_client.mu);
            std::cout << (ok ? "ok " + std::to_string(g_client.arrived[size_t(n)]) + " " + std::to_string(g_client.came)
                             : std::string("err"))
                      << std::endl;
        } else if (op == "history") {
            std::cout << g_client.History(uint64_t(n)) << std::endl;
        } else if (op == "failed") {
            std::lock_guard<std::mutex> g(g_client.mu);
            std::cout << "ok " << g_client.failed << std::endl;
        } else {
            std::cout << "err" << std::endl;
        }
    }
    GetIMEngine()->ChangeStatus(ESTATUS_OFFLINE);
    std::fflush(stdout);
    std::_Exit(0);
}

std::string g_self;

// A new folder under base, removed with the object.
struct Folder {
    explicit Folder(const std::string& base) {
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        std::string tmpl = base + "/camvale-bench-XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// The files' folder of a case: beside this program in the build tree, or /dev/shm.
std::string BaseFolder(int where) {
    if (where == 1) return "/dev/shm";
    return std::filesystem::path(g_self).parent_path().string() + "/bench-data";
}

struct RunFigures {
    double rate = 0;       // messages a second
    double median = 0;     // ms, send to arrival, one at a time
    double p99 = 0;
    long lost = -1;
    long failed = -1;
    bool historyOk = false;
    std::string error;
};

long long Field(const std::string& answer, int index) {
    std::istringstream ss(answer);
    std::string w;
    for (int i = 0; i <= index && ss >> w; ++i)
        if (i == index) return std::atoll(w.c_str());
    return -1;
}

RunFigures OneRun(const std::string& base) {
    RunFigures f;
    Folder dir(base);
    if (dir.path.empty()) {
        f.error = "no folder under " + base;
        return f;
    }
    localsvc::ServiceConfig cfg;
    const std::string hash = Md5Hex(kPassword);
    const std::string accounts = "secret 0102030405060708090a0b0c0d0e0f10\nhello 60\naccount 30001 " + hash +
                                 " ann buddies=30002\naccount 30002 " + hash + " ben buddies=30001\n";
    if (!localsvc::ParseServiceConfig(accounts, cfg, f.error)) return f;
    localsvc::SvcLoop loop;
    localsvc::CsServer cs(loop);
    if (!cs.Start(0, 0)) {
        f.error = "no ports for the service";
        return f;
    }
    localsvc::SigninServer signin(loop, cs, cfg);
    localsvc::MsgServer msg(loop, cs, signin, cfg);
    cs.AddModule(&msg);
    std::thread service([&] { loop.Run(); });
    const std::string port = std::to_string(cs.TcpPort());
    for (const char* who : {"a", "b"}) {
        std::filesystem::create_directories(dir.path + "/" + who);
        std::ofstream(dir.path + "/" + who + "/IPConfig.cfg") << "127.0.0.1\n" << port << "\n6\n";
    }
    {
        testsupport::LocalSvcProcess b(g_self, {"--msg-peer", dir.path + "/b", port, std::to_string(kB),
                                                std::to_string(kA)});
        testsupport::LocalSvcProcess a(g_self, {"--msg-peer", dir.path + "/a", port, std::to_string(kA),
                                                std::to_string(kB)});
        if (!b.Start() || !a.Start()) {
            f.error = "the clients did not sign in";
        } else {
            std::vector<double> latencies;
            for (long n = 0; n < kLatencyMessages; ++n) {
                std::string sent = a.Command("one " + std::to_string(n));
                std::string came = b.Command("wait " + std::to_string(n));
                if (sent.rfind("ok ", 0) != 0 || came.rfind("ok ", 0) != 0) break;
                latencies.push_back(double(Field(came, 1) - Field(sent, 1)) / 1e6);
            }
            const long last = kLatencyMessages + kThroughputMessages - 1;
            // In pieces, so that a slow disk answers each within the control line's time.
            long long t0 = 0, t1 = 0;
            bool ended = true;
            for (long k = kLatencyMessages; ended && k <= last; k += kBurstPiece) {
                std::string burst = a.Command("burst " + std::to_string(k) + " " + std::to_string(kBurstPiece));
                ended = burst.rfind("ok ", 0) == 0;
                if (k == kLatencyMessages) t0 = Field(burst, 1);
                t1 = Field(burst, 2);
            }
            std::string came = b.Command("wait " + std::to_string(last));
            if (ended && came.rfind("ok ", 0) == 0) {
                t1 = std::max(t1, Field(came, 1));
                f.rate = kThroughputMessages / (double(t1 - t0) / 1e9);
                f.lost = long(last + 1) - long(Field(came, 2));
            } else {
                f.error = "the burst did not end";
            }
            if (!latencies.empty()) {
                std::sort(latencies.begin(), latencies.end());
                f.median = latencies[latencies.size() / 2];
                f.p99 = latencies[latencies.size() * 99 / 100];
            }
            f.failed = long(Field(a.Command("failed"), 1));
            const std::string whole = "ok " + std::to_string(last + 1) + " 1";
            const std::string hb = b.Command("history " + std::to_string(kA));
            const std::string ha = a.Command("history " + std::to_string(kB));
            f.historyOk = ha == whole && hb == whole;
            if (!f.historyOk) std::fprintf(stderr, "A's history: %s, B's: %s\n", ha.c_str(), hb.c_str());
        }
        a.Stop();
        b.Stop();
    }
    loop.Quit();
    service.join();
    cs.Stop();
    return f;
}

void Spread(benchmark::State& state, const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_min"] = v.front();
    state.counters[std::string(name) + "_med"] = v[v.size() / 2];
    state.counters[std::string(name) + "_max"] = v.back();
}

// Argument: 0 the files on disk, 1 on tmpfs.
void BM_BuddyMessages(benchmark::State& state) {
    const std::string base = BaseFolder(int(state.range(0)));
    std::vector<RunFigures> runs;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < kRuns; ++r) {
            runs.push_back(OneRun(base));
            if (!runs.back().error.empty()) break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    for (const RunFigures& f : runs)
        if (!f.error.empty()) {
            state.SkipWithError(f.error.c_str());
            return;
        }
    std::vector<double> rate, median, p99;
    long lost = 0, failed = 0;
    bool history = true;
    for (const RunFigures& f : runs) {
        rate.push_back(f.rate);
        median.push_back(f.median);
        p99.push_back(f.p99);
        lost += f.lost;
        failed += f.failed;
        history = history && f.historyOk;
    }
    Spread(state, "msgs_per_s", rate);
    Spread(state, "median_ms", median);
    Spread(state, "p99_ms", p99);
    state.counters["lost"] = double(lost);
    state.counters["failed"] = double(failed);
    state.counters["history_ok"] = history ? 1 : 0;
    state.SetLabel(base);
}

}  // namespace

BENCHMARK(BM_BuddyMessages)
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--msg-peer") == 0)
        return RunPeer(argv[2], uint16_t(std::atoi(argv[3])), uint32_t(std::atol(argv[4])),
                       uint32_t(std::atol(argv[5])));
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    g_self.assign(self, size_t(n));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
