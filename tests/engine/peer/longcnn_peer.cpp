// longcnn_peer: one client of the long-connection tests in a process of its
// own, signed in against localsvc. One line per control line:
//
//   login UIN PASSWORD       sign in ("ok"; "waitlogin" waits for the result)
//   waitlogin                "ok CODE" once the login result came
//   buddy UIN                put a uin in the buddy list
//   relay PORT               the TCP relay servers are 127.0.0.1:PORT
//   listen accept|refuse|ignore|hold   how requests of the test feature are taken
//   request UIN VERSION      a session to UIN taking the peer's client version as VERSION: "ok SID"
//   send UIN SID CMD HEX     one packet on the session
//   cancel UIN SID
//   events                   "ok accepted=N refused=N cancelled=N connected=N failed=N recv=N requests=N sessions=N"
//   last                     "ok CMD HEX": the last packet received ("err none")
//   quit
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/peer/longcnn.h"
#include "engine/peer/tcprelaychn.h"
#include "engine/signin/login.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/engine/peer/longcnn_test_util.h"
#include "tests/support/core_calls.h"
#include "tests/support/engine_peer.h"

namespace {

using namespace longcnntest;

msgtest::MsgNotify g_notify;
RecordingLongCnnSink g_sink;
std::unique_ptr<AcceptingListener> g_listener;

uint64_t Number(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

Bytes FromHex(const std::string& s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return b;
}

std::string Hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s.empty() ? "-" : s;
}

std::string Command(const std::vector<std::string>& w, const std::string&) {
    const std::string& op = w[0];
    if (op == "login" && w.size() == 3) {
        GetIMEngine()->Login(tag_st_stru16(w[1].c_str(), -1), tag_st_stru16(w[2].c_str(), -1), PWD_TEXT,
                             ESTATUS_ONLINE, 0);
        return "ok";
    }
    if (op == "waitlogin") {
        bool got = testsupport::WaitUntil([] { return !g_notify.Logins().empty(); });
        if (!got) return "err none";
        return "ok " + std::to_string(g_notify.Logins().back());
    }
    if (op == "buddy" && w.size() == 2) {
        uint64_t uin = Number(w[1]);
        testsupport::RunOnCore([&] { GetInfoCenter()->GetUserStore()->AddToList(kUserListBuddy, uin); });
        return "ok";
    }
    if (op == "relay" && w.size() == 2) {
        tagTcpRelayConfig cfg;
        cfg.strHost1 = cfg.strHost2 = "127.0.0.1";
        cfg.wPort = uint16_t(Number(w[1]));
        SetTcpRelayConfig(cfg);
        return "ok";
    }
    if (op == "listen" && w.size() == 2) {
        AcceptingListener::Mode mode = w[1] == "refuse"   ? AcceptingListener::kCancel
                                       : w[1] == "ignore" ? AcceptingListener::kIgnore
                                       : w[1] == "hold"   ? AcceptingListener::kHold
                                                          : AcceptingListener::kAccept;
        testsupport::RunOnCore([&] {
            if (g_listener) GetLongConnection()->UnregisterBeRequestSink(g_listener.get());
            g_listener = std::make_unique<AcceptingListener>(GetLongConnection(), &g_sink, mode);
            GetLongConnection()->RegisterBeRequestSink(Buf(FeatureKey()), g_listener.get());
        });
        return "ok";
    }
    if (op == "request" && w.size() == 3) {
        const uint64_t peer = Number(w[1]);
        const uint16_t version = uint16_t(Number(w[2]));
        uint32_t sid = 0;
        bool ok = false;
        testsupport::RunOnCore([&] {
            CLongConnection* lc = GetLongConnection();
            lc->NewSession(peer, sid);
            tagLongCnnSession* s = nullptr;
            lc->FindSession(peer, sid, &s);
            s->wPeerClientVer = version;
            s->bufFeatureKey = Buf(FeatureKey());
            s->dwServiceNo = 4002;
            lc->SetSessionSink(peer, sid, &g_sink);
            ok = lc->RequestHandShake(peer, sid, Buf({0x11, 0x22}));
        });
        return ok ? "ok " + std::to_string(sid) : "err not sent";
    }
    if (op == "send" && w.size() == 5) {
        const uint64_t peer = Number(w[1]);
        const uint32_t sid = uint32_t(Number(w[2]));
        Bytes data = FromHex(w[4]);
        bool ok = false;
        testsupport::RunOnCore([&] {
            tagLongCnnSendParam p;
            p.wCmd = uint16_t(Number(w[3]));
            ok = GetLongConnection()->SendData(peer, sid, p, data.data(), uint32_t(data.size()));
        });
        return ok ? "ok" : "err not sent";
    }
    if (op == "cancel" && w.size() == 3) {
        bool ok = false;
        testsupport::RunOnCore(
            [&] { ok = GetLongConnection()->CancelHandShake(Number(w[1]), uint32_t(Number(w[2]))); });
        return ok ? "ok" : "err not sent";
    }
    if (op == "events") {
        size_t sessions = 0;
        testsupport::RunOnCore([&] { sessions = GetLongConnection()->SessionCount(); });
        int requests = 0;
        testsupport::RunOnCore([&] { requests = g_listener ? g_listener->requests.load() : 0; });
        return "ok accepted=" + std::to_string(g_sink.Event(0)) + " refused=" + std::to_string(g_sink.Event(1)) +
               " cancelled=" + std::to_string(g_sink.Event(2)) + " connected=" + std::to_string(g_sink.Event(3)) +
               " failed=" + std::to_string(g_sink.Event(4)) + " recv=" + std::to_string(g_sink.received.load()) +
               " requests=" + std::to_string(requests) + " sessions=" + std::to_string(sessions);
    }
    if (op == "last") {
        auto packets = g_sink.Packets();
        if (packets.empty()) return "err none";
        return "ok " + std::to_string(packets.back().info.wCmd) + " " + Hex(packets.back().data);
    }
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    return testsupport::RunEnginePeer("longcnn_peer", argc, argv, &g_notify, Command);
}
