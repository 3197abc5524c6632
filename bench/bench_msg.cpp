// Buddy messages from client A to client B through the loopback service on
// 127.0.0.1. The service and A run in this process (A is the engine object
// of this process); B is this program again in a process of its own
// ("--msg-peer"), as two clients are two processes. Every message is
// relayed, pushed, acknowledged by B, answered to A, and stored in both
// accounts' encrypted msg.db files.
// - latency: one message at a time, from the send request (posted to A's
//   core thread) to B's message-came notification (both on the system's
//   monotonic clock); median and 99th percentile.
// - throughput: 5,000 messages with at most 200 unanswered, from the first
//   send to the last result at A and the last notification at B; then both
//   histories must hold every message once, in order.
// The engine's fan-out stores each message in a transaction of its own, so
// the figures follow the disk's sync time; TMPDIR=/dev/shm shows them
// without it, and CAMVALE_BENCH_MSG_NOSTORE=1 the message path alone.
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
constexpr int kThroughputMessages = 5000;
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

// Client B: "ready", then "wait N" (answered with the arrival time of mN
// once it has come), "history UIN" and "quit".
int RunPeer(const std::string& folder, uint16_t port) {
    if (!StartClient(folder, port, kB)) return 1;
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream ss(line);
        std::string op;
        long n = 0;
        ss >> op >> n;
        if (op == "quit") {
            std::cout << "ok" << std::endl;
            break;
        }
        if (op == "wait") {
            bool ok = g_client.Wait([&] { return long(g_client.arrived.size()) > n && g_client.arrived[size_t(n)]; });
            std::lock_guard<std::mutex> g(g_client.mu);
            std::cout << (ok ? "ok " + std::to_string(g_client.arrived[size_t(n)]) + " " + std::to_string(g_client.came)
                             : std::string("err"))
                      << std::endl;
        } else if (op == "history") {
            std::cout << g_client.History(uint64_t(n)) << std::endl;
        } else {
            std::cout << "err" << std::endl;
        }
    }
    GetIMEngine()->ChangeStatus(ESTATUS_OFFLINE);
    std::fflush(stdout);
    std::_Exit(0);
}

struct Folder {
    Folder() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/camvale-bench-XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

std::string g_self;

bool SendText(long n) {
    std::string text = "m";
    text += std::to_string(n);
    ZRMSG::tagMsgPacket* p = msgtest::TextPacket(text, kB);
    bool ok = GetIMEngine()->SendMsg(p);
    p->UnlockRelease();
    return ok;
}

void BM_BuddyMessages(benchmark::State& state) {
    Folder dir;
    localsvc::ServiceConfig cfg;
    std::string err;
    const std::string hash = Md5Hex(kPassword);
    const std::string accounts = "secret 0102030405060708090a0b0c0d0e0f10\nhello 60\naccount 30001 " + hash +
                                 " ann buddies=30002\naccount 30002 " + hash + " ben buddies=30001\n";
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
    localsvc::MsgServer msg(loop, cs, signin, cfg);
    cs.AddModule(&msg);
    std::thread service([&] { loop.Run(); });
    const uint16_t port = cs.TcpPort();
    for (const char* who : {"a", "b"}) {
        std::filesystem::create_directories(dir.path + "/" + who);
        std::ofstream(dir.path + "/" + who + "/IPConfig.cfg") << "127.0.0.1\n" << port << "\n6\n";
    }

    testsupport::LocalSvcProcess peer(g_self, {"--msg-peer", dir.path + "/b", std::to_string(port)});
    bool ready = peer.Start() && StartClient(dir.path + "/a", port, kA);
    if (ready) GetInfoCenter()->GetUserStore()->AddToList(kUserListBuddy, kB);

    std::vector<double> latencies, resultLatencies;
    double rate = 0;
    long lost = -1;
    std::string historyB, historyA;
    for (auto _ : state) {
        if (!ready) {
            state.SkipWithError("the clients did not sign in");
            break;
        }
        // Latency: one at a time.
        for (long n = 0; n < kLatencyMessages; ++n) {
            const int64_t t0 = NowNs();
            SendText(n);
            std::string a = peer.Command("wait " + std::to_string(n));
            if (a.rfind("ok ", 0) != 0) break;
            latencies.push_back(double(std::atoll(a.c_str() + 3) - t0) / 1e6);
            g_client.Wait([&] { return g_client.results >= n + 1; });
            resultLatencies.push_back(double(g_client.lastResultNs - t0) / 1e6);
        }
        // Throughput: a window of unanswered messages.
        const long first = kLatencyMessages, last = kLatencyMessages + kThroughputMessages - 1;
        const auto t0 = std::chrono::steady_clock::now();
        for (long n = first; n <= last; ++n) {
            g_client.Wait([&] { return n - g_client.results < kWindow; });
            SendText(n);
        }
        bool allAnswered = g_client.Wait([&] { return g_client.results >= last + 1; });
        std::string a = peer.Command("wait " + std::to_string(last));
        const auto t1 = std::chrono::steady_clock::now();
        const double secs = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(secs);
        if (allAnswered && a.rfind("ok ", 0) == 0) {
            rate = kThroughputMessages / secs;
            std::istringstream ss(a.substr(3));
            long long at = 0, came = 0;
            ss >> at >> came;
            lost = long(last + 1) - long(came);
        }
        historyB = peer.Command("history " + std::to_string(kA));
        historyA = g_client.History(kB);
    }
    peer.Stop();
    GetIMEngine()->ChangeStatus(ESTATUS_OFFLINE);
    loop.Quit();
    service.join();
    cs.Stop();

    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_ms"] = latencies[latencies.size() / 2];
        state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
        std::sort(resultLatencies.begin(), resultLatencies.end());
        state.counters["result_median_ms"] = resultLatencies[resultLatencies.size() / 2];
    }
    state.counters["msgs_per_s"] = rate;
    state.counters["lost"] = double(lost);
    state.counters["failed"] = double(g_client.failed);
    const std::string whole = "ok " + std::to_string(kLatencyMessages + kThroughputMessages) + " 1";
    state.counters["history_b_ok"] = historyB == whole ? 1 : 0;
    state.counters["history_a_ok"] = historyA == whole ? 1 : 0;
    if (historyB != whole) std::fprintf(stderr, "B's history: %s\n", historyB.c_str());
    if (historyA != whole) std::fprintf(stderr, "A's history: %s\n", historyA.c_str());
}

}  // namespace

BENCHMARK(BM_BuddyMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--msg-peer") == 0) return RunPeer(argv[2], uint16_t(std::atoi(argv[3])));
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    g_self.assign(self, size_t(n));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
