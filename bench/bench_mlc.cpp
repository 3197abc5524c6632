// Accept to connected: two client processes signed in against the loopback
// service call each other; each iteration is one call, timed in the
// answering client from its accept to its connected event. The smallest,
// the median and the largest of the calls are reported. Three paths: direct
// (the relays start 5 s later), through the service's UDP relay (no direct
// block), and through its TCP relay (no direct block, the UDP relay
// refusing). On a relay the answering side connects on the first packet the
// caller sends into the room; when the caller entered first, the service's
// relay keeps that lock and hands it over as the answering side enters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

namespace {

using peertest::Md5Hex;
using testsupport::LocalSvcProcess;

bool Until(LocalSvcProcess& p, const std::string& cmd, const std::string& want) {
    for (int i = 0; i < 2000; ++i) {
        if (p.Command(cmd) == want) return true;
        os::RealSleep(1);
    }
    return false;
}

struct Setup {
    testsupport::TempDir dir;
    std::unique_ptr<LocalSvcProcess> svc, a, b;

    bool Start(const std::vector<std::string>& path) {
        dir.Write("accounts.txt",
                  "secret 0102030405060708090a0b0c0d0e0f10\nhello 600\n"
                  "account 20001 " +
                      Md5Hex("pw") +
                      " alice buddies=20002\n"
                      "account 20002 " +
                      Md5Hex("pw") + " bob buddies=20001\n");
        svc = std::make_unique<LocalSvcProcess>(std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        if (!svc->Start()) return false;
        for (const std::string& c : path)
            if (!svc->Ok(c)) return false;
        a = Client("a", "20001");
        b = Client("b", "20002");
        return a && b && a->Ok("login") && b->Ok("login");
    }
    std::unique_ptr<LocalSvcProcess> Client(const std::string& name, const std::string& uin) {
        dir.Write(name + "/.keep", "");
        auto p = std::make_unique<LocalSvcProcess>(
            MLC_CLIENT_PATH, std::vector<std::string>{"--cs-port=" + std::to_string(svc->CsTcpPort()), "--uin=" + uin,
                                                      "--password=pw", "--data=" + dir.File(name)});
        return p->Start() ? std::move(p) : nullptr;
    }
};

void AcceptToConnected(benchmark::State& state, const std::vector<std::string>& path, const std::string& channel) {
    Setup s;
    if (!s.Start(path)) {
        state.SkipWithError("the service or the clients did not start");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        if (!s.a->Ok("call 20002") || !Until(*s.b, "state", "ok ringing") || !s.b->Ok("accept") || !s.b->Ok("wait 9") ||
            !s.a->Ok("wait 9")) {
            state.SkipWithError("a call did not connect");
            break;
        }
        if (s.b->Command("channel") != "ok " + channel) {
            state.SkipWithError("the call took another path");
            break;
        }
        std::string t = s.b->Command("timing");
        double us = t.rfind("ok ", 0) == 0 ? std::stod(t.substr(3)) : 0;
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
        // Hang up and let both sides end before the next call.
        s.a->Ok("hangup");
        if (!Until(*s.a, "state", "ok ended") || !Until(*s.b, "state", "ok ended")) {
            state.SkipWithError("a call did not end");
            break;
        }
    }
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["min_ms"] = micros.front() / 1000.0;
        state.counters["median_ms"] = micros[micros.size() / 2] / 1000.0;
        state.counters["max_ms"] = micros.back() / 1000.0;
    }
}

void BM_AcceptToConnected(benchmark::State& state) { AcceptToConnected(state, {"handshake delay 5"}, "3"); }
void BM_AcceptToConnectedUdpRelay(benchmark::State& state) {
    AcceptToConnected(state, {"handshake direct off", "handshake step 5"}, "7");
}
void BM_AcceptToConnectedTcpRelay(benchmark::State& state) {
    AcceptToConnected(state, {"handshake direct off", "relay udp refuse on"}, "8");
}

BENCHMARK(BM_AcceptToConnected)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptToConnectedUdpRelay)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptToConnectedTcpRelay)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
