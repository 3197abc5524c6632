// Draining a burst of queued messages on the core thread, with sockets
// registered as a signed-in engine has them (each asking to read, each idle
// once per pass). The core thread is held by a gate message while the burst
// is posted; the time runs from opening the gate to the last message's run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "engine/core/imcore.h"
#include "engine/core/weakref.h"
#include "platform/os/sync.h"

namespace {

constexpr int kBurst = 1000;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One end of a socket pair, watched for reading; nothing ever arrives.
class QuietSocket : public CSynSocket {
public:
    QuietSocket() : CSynSocket(6) {}
    bool Watch(int fd) {
        m_hSocket = fd;
        return SetEvents(255, IMCORE_WANT_READ);
    }
    void OnRead() override {}
    void OnWrite() override {}
    void OnClose() override {}
    void OnIdle() override { SetEvents(255, IMCORE_WANT_READ); }
};

// Runs a function on the core thread.
class Call : public CMsgProc {
public:
    std::function<void()> fn;
    void OnMsg(uint32_t, uintptr_t, uint16_t) override { fn(); }
};

// Counts the burst; the last one notes the time.
class Counter : public CMsgProc {
public:
    void OnMsg(uint32_t, uintptr_t, uint16_t) override {
        if (++seen == kBurst) {
            done_ns.store(NowNs());
            done.Set();
        }
    }
    int seen = 0;  // core thread only
    std::atomic<int64_t> done_ns{0};
    os::Event done{false, false};
};

void RunOnCore(std::function<void()> fn) {
    static Call call;  // lives for the process
    os::Event ran(false, false);
    call.fn = [&] {
        fn();
        ran.Set();
    };
    cmsg_post(1, 0, 0, &call);
    ran.Wait();
}

void BM_CoreDrainBurst(benchmark::State& state) {
    if (!GetCoreThreadId() && !cskt_init()) {
        state.SkipWithError("core thread did not start");
        return;
    }
    const int sockets = int(state.range(0));
    std::vector<QuietSocket*> watched;
    std::vector<int> peers;
    RunOnCore([&] {
        for (int i = 0; i < sockets; ++i) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
            auto* s = new CWeakFinal<QuietSocket>();
            if (!s->Watch(sv[0])) {
                delete s;
                ::close(sv[1]);
                break;
            }
            watched.push_back(s);
            peers.push_back(sv[1]);
        }
    });
    if (int(watched.size()) != sockets) {
        state.SkipWithError("sockets not registered");
        return;
    }
    static Counter counter;  // lives for the process
    static Call gate;
    os::Event open(false, false), held(false, false);
    gate.fn = [&] {
        held.Set();
        open.Wait();
    };
    std::vector<double> ms;
    for (auto _ : state) {
        RunOnCore([&] { counter.seen = 0; });
        cmsg_post(1, 0, 0, &gate);
        held.Wait();
        bool posted = true;
        for (int i = 0; i < kBurst && posted; ++i) posted = cmsg_post(2, uintptr_t(i), 0, &counter);
        if (!posted) {
            open.Set();
            state.SkipWithError("post refused");
            break;
        }
        const int64_t t0 = NowNs();
        open.Set();
        counter.done.Wait();
        const double ns = double(counter.done_ns.load() - t0);
        state.SetIterationTime(ns * 1e-9);
        ms.push_back(ns / 1e6);
    }
    RunOnCore([&] {
        for (QuietSocket* s : watched) delete s;
    });
    for (int fd : peers) ::close(fd);
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["sockets"] = sockets;
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["goal_ms"] = 10;
}

BENCHMARK(BM_CoreDrainBurst)->Arg(0)->Arg(1)->Arg(8)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
