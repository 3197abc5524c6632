// Accept to connected: two client processes signed in against the loopback
// service call each other on the direct path (the relays start 5 s later);
// each iteration is one call, timed in the answering client from its accept
// to its connected event. The median of the calls is reported.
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

    bool Start() {
        dir.Write("accounts.txt",
                  "secret 0102030405060708090a0b0c0d0e0f10\nhello 600\n"
                  "account 20001 " +
                      Md5Hex("pw") +
                      " alice buddies=20002\n"
                      "account 20002 " +
                      Md5Hex("pw") + " bob buddies=20001\n");
        svc = std::make_unique<LocalSvcProcess>(std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        if (!svc->Start() || !svc->Ok("handshake delay 5")) return false;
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

void BM_AcceptToConnected(benchmark::State& state) {
    Setup s;
    if (!s.Start()) {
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
        state.counters["median_ms"] = micros[micros.size() / 2] / 1000.0;
        state.counters["max_ms"] = micros.back() / 1000.0;
    }
}

BENCHMARK(BM_AcceptToConnected)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
