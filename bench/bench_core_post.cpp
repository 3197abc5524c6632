// Latency from cmsg_post on another thread to the message's run on the core
// thread, with the engine otherwise idle: the poster pauses between posts so
// that the core thread has gone back to its idle sleep each time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "engine/core/imcore.h"
#include "platform/os/clock.h"
#include "platform/os/sync.h"

namespace {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Notes when it ran; the data of the message is the time it was posted.
class Probe : public CMsgProc {
public:
    void OnMsg(uint32_t, uintptr_t data, uint16_t) override {
        latency_ns.store(NowNs() - int64_t(data));
        done.Set();
    }
    std::atomic<int64_t> latency_ns{0};
    os::Event done{false, false};
};

uint32_t CoreThread() {
    static uint32_t id = cskt_init();
    return id;
}

void BM_CorePostToRun(benchmark::State& state) {
    if (!CoreThread()) {
        state.SkipWithError("core thread did not start");
        return;
    }
    const auto gap_ms = uint32_t(state.range(0));
    static Probe probe;  // lives for the process: the core thread may still hold it at the end
    std::vector<double> us;
    us.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        os::RealSleep(gap_ms);
        if (!cmsg_post(1, uintptr_t(NowNs()), 0, &probe)) {
            state.SkipWithError("post refused");
            break;
        }
        probe.done.Wait();
        double ns = double(probe.latency_ns.load());
        state.SetIterationTime(ns * 1e-9);
        us.push_back(ns / 1000.0);
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us.back();
    state.counters["gap_ms"] = gap_ms;
}

BENCHMARK(BM_CorePostToRun)->Arg(2)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorePostToRun)->Arg(20)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
