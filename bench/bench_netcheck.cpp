// The network detector's tick on a machine whose network does not change:
// one Network_IsNetConnectionOK, as the signed-in program makes every 3 s on
// its UI thread. Reported per call, in processor time; the listing of the
// interfaces itself (getifaddrs, two netlink dumps) beside it for scale.
#include <benchmark/benchmark.h>

#include "platform/baselib/network.h"

namespace {

void BM_NetCheckOnAQuietMachine(benchmark::State& state) {
    Network_SetLoopbackCounts(true);
    Network_IsNetConnectionOK(nullptr);  // the first look lists
    int changed = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Network_IsNetConnectionOK(&changed));
}
BENCHMARK(BM_NetCheckOnAQuietMachine)->Unit(benchmark::kMicrosecond);

void BM_ListInterfaces(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zr::net::ListInterfaces());
}
BENCHMARK(BM_ListInterfaces)->Unit(benchmark::kMicrosecond);

}  // namespace
