// Video calls between two client processes (tests/engine/peer/mlc_client)
// signed in against the loopback service, which relays the handshakes as
// system messages of sub-type 193 and runs the relays: the direct path, the
// UDP relay, the TCP relay, the staged race, hellos and silence, cancelling
// in every state and across the confirmation, a busy callee, a lost
// handshake, lossy paths, a caller behind a translator that changes its
// port, and a third party punching with guessed session ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/peer/peer_chn_util.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

namespace {

using peertest::Md5Hex;
using testsupport::LocalSvcProcess;

constexpr const char* kA = "20001";
constexpr const char* kB = "20002";
constexpr const char* kPassword = "callpw";

class MlcCall : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write("accounts.txt",
                  "secret 0102030405060708090a0b0c0d0e0f10\nhello 600\n"
                  "account 20001 " +
                      Md5Hex(kPassword) +
                      " alice buddies=20002\n"
                      "account 20002 " +
                      Md5Hex(kPassword) + " bob buddies=20001\n");
        svc = std::make_unique<LocalSvcProcess>(std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        ASSERT_TRUE(svc->Start());
        ASSERT_NE(svc->Port("relay.udp"), 0);
        a = Client("a", kA);
        b = Client("b", kB);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->Command("login"), "ok");
        ASSERT_EQ(b->Command("login"), "ok");
    }
    void TearDown() override {
        if (a) a->Stop();
        if (b) b->Stop();
        if (svc) svc->Stop();
    }
    std::unique_ptr<LocalSvcProcess> Client(const std::string& name, const std::string& uin) {
        dir.Write(name + "/.keep", "");
        auto p = std::make_unique<LocalSvcProcess>(
            MLC_CLIENT_PATH,
            std::vector<std::string>{"--cs-port=" + std::to_string(svc->CsTcpPort()), "--uin=" + uin,
                                     "--password=" + std::string(kPassword), "--data=" + dir.File(name)});
        if (!p->Start()) return nullptr;
        return p;
    }
    // Polls a client's answer until it is the expected one (bounded, real time).
    static bool Until(LocalSvcProcess& p, const std::string& cmd, const std::string& want) {
        for (int i = 0; i < 1500; ++i) {
            if (p.Command(cmd) == want) return true;
            os::RealSleep(10);
        }
        return false;
    }
    // Both clients' engines move ahead by ms, a second at a time.
    void Advance(int ms) {
        for (int t = 0; t < ms; t += 1000) {
            int step = std::min(1000, ms - t);
            a->Command("clock advance " + std::to_string(step));
            b->Command("clock advance " + std::to_string(step));
            os::RealSleep(30);
        }
    }
    void Ring() {
        ASSERT_TRUE(a->Ok("call " + std::string(kB)));
        ASSERT_TRUE(Until(*b, "state", "ok ringing"));
        ASSERT_TRUE(a->Ok("wait 1"));  // the server took the request
    }
    // A call up to the connected event on both sides; the channel type comes back.
    void Connect(const std::string& type) {
        ASSERT_NO_FATAL_FAILURE(Ring());
        ASSERT_TRUE(b->Ok("accept"));
        ASSERT_TRUE(a->Ok("wait 9"));
        ASSERT_TRUE(b->Ok("wait 9"));
        EXPECT_EQ(a->Command("channel"), "ok " + type);
        EXPECT_EQ(b->Command("channel"), "ok " + type);
    }
    // Media both ways and reliable notes; exact when the path does not lose.
    void Exchange(uint32_t count) {
        const std::string n = std::to_string(count);
        ASSERT_TRUE(a->Ok("media " + n + " 1000"));
        ASSERT_TRUE(b->Ok("media " + n + " 700"));
        ASSERT_TRUE(b->Ok("waitmedia " + n));
        ASSERT_TRUE(a->Ok("waitmedia " + n));
        const std::string clean = "ok count=" + n + " lost=0 repeated=0 last=" + n;
        EXPECT_EQ(b->Command("stats"), clean);
        EXPECT_EQ(a->Command("stats"), clean);
        ASSERT_TRUE(a->Ok("note hello"));
        ASSERT_TRUE(b->Ok("waitnotes 13 1"));
        ASSERT_TRUE(a->Ok("waitnotes 14 1"));
        EXPECT_EQ(b->Command("notes 13"), "ok 1 hello");
        EXPECT_EQ(a->Command("notes 14"), "ok 1 hello");
    }

    // Over the TCP relay the media frames go unqueued: a frame the socket
    // cannot take at once (its buffer full, as when the relay or the peer
    // falls behind) is dropped, since a late frame is worth nothing to a call,
    // while the messages are queued and all arrive. What arrives comes in
    // order and once: every number up to the last arrived or was skipped.
    void ExchangeOverStream(uint32_t count) {
        const std::string n = std::to_string(count);
        ASSERT_TRUE(a->Ok("media " + n + " 1000"));
        ASSERT_TRUE(b->Ok("media " + n + " 700"));
        ASSERT_TRUE(a->Ok("note hello"));
        ASSERT_TRUE(b->Ok("waitnotes 13 1"));
        ASSERT_TRUE(a->Ok("waitnotes 14 1"));
        EXPECT_EQ(b->Command("notes 13"), "ok 1 hello");
        EXPECT_EQ(a->Command("notes 14"), "ok 1 hello");
        for (LocalSvcProcess* side : {a.get(), b.get()}) {
            ASSERT_TRUE(side->Ok("waitmedia 1"));
            unsigned got = 0, lost = 0, repeated = 0, last = 0;
            const std::string stats = side->Command("stats");
            ASSERT_EQ(std::sscanf(stats.c_str(), "ok count=%u lost=%u repeated=%u last=%u", &got, &lost, &repeated, &last), 4)
                << stats;
            EXPECT_EQ(repeated, 0u) << stats;
            EXPECT_EQ(got + lost, last) << stats;
            EXPECT_LE(last, count) << stats;
        }
    }

    testsupport::TempDir dir;
    std::unique_ptr<LocalSvcProcess> svc, a, b;
};

TEST_F(MlcCall, DirectPathCarriesEverythingAndHellosKeepItUp) {
    // The relays would start 5 s after the direct channel.
    ASSERT_TRUE(svc->Ok("handshake delay 5"));
    ASSERT_NO_FATAL_FAILURE(Connect("3"));
    EXPECT_EQ(a->Command("events"), "ok 1:0 5:0 9:0");
    EXPECT_EQ(b->Command("events"), "ok 3:0 9:0");
    ASSERT_NO_FATAL_FAILURE(Exchange(500));
    // The relays were never needed.
    EXPECT_EQ(svc->Command("relay entries udp"), "ok 0");
    EXPECT_EQ(svc->Command("relay entries tcp"), "ok 0");
    // A minute in steps of five seconds: the hellos keep both watchdogs fed.
    for (int i = 0; i < 12; ++i) {
        Advance(5000);
        os::RealSleep(50);
    }
    EXPECT_EQ(a->Command("state"), "ok connected");
    EXPECT_EQ(b->Command("state"), "ok connected");
}

TEST_F(MlcCall, WithoutTheDirectBlockTheUdpRelayCarriesTheCall) {
    ASSERT_TRUE(svc->Ok("handshake direct off"));
    ASSERT_TRUE(svc->Ok("handshake step 5"));  // the TCP relay would come 5 s later
    ASSERT_NO_FATAL_FAILURE(Connect("7"));
    ASSERT_NO_FATAL_FAILURE(Exchange(200));
    EXPECT_EQ(svc->Command("relay entries tcp"), "ok 0");
}

TEST_F(MlcCall, WithUdpRefusedTheTcpRelayCarriesTheCall) {
    ASSERT_TRUE(svc->Ok("handshake direct off"));
    ASSERT_TRUE(svc->Ok("relay udp refuse on"));
    ASSERT_NO_FATAL_FAILURE(Connect("8"));
    ASSERT_NO_FATAL_FAILURE(ExchangeOverStream(200));
}

// The direct path goes through the service's shim and stays silent; the
// relay starts after NextDelayTime and wins.
TEST_F(MlcCall, TheRelayStartsAfterTheDelayWhenTheDirectPathIsSilent) {
    ASSERT_TRUE(svc->Ok("handshake shim on"));
    ASSERT_TRUE(svc->Ok("handshake shim stall on"));
    ASSERT_TRUE(svc->Ok("handshake delay 4"));
    ASSERT_TRUE(svc->Ok("handshake relays udp"));
    ASSERT_NO_FATAL_FAILURE(Ring());
    ASSERT_TRUE(b->Ok("accept"));
    ASSERT_TRUE(a->Ok("wait 5"));
    os::RealSleep(200);
    EXPECT_EQ(svc->Command("relay entries udp"), "ok 0");
    Advance(4000);
    ASSERT_TRUE(a->Ok("wait 9"));
    ASSERT_TRUE(b->Ok("wait 9"));
    EXPECT_EQ(a->Command("channel"), "ok 7");
}

TEST_F(MlcCall, ThirtySecondsOfSilenceEndTheCallWithReasonTwo) {
    ASSERT_TRUE(svc->Ok("handshake shim on"));
    ASSERT_TRUE(svc->Ok("handshake relays none"));
    ASSERT_NO_FATAL_FAILURE(Connect("3"));
    ASSERT_TRUE(svc->Ok("handshake shim stall on"));
    Advance(31000);
    Advance(31000);
    ASSERT_TRUE(a->Ok("wait 11"));
    ASSERT_TRUE(b->Ok("wait 11"));
    EXPECT_EQ(a->Command("events"), "ok 1:0 5:0 9:0 11:2");
    EXPECT_EQ(b->Command("events"), "ok 3:0 9:0 11:2");
}

struct CancelCase {
    const char* name;
    bool callerHangsUp;
    int stage;  // 0 ringing, 1 accepted and connecting, 2 connected
    const char* callerEvents;
    const char* calleeEvents;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class MlcCallCancel : public MlcCall, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(MlcCallCancel, EndsOnBothSides) {
    const CancelCase& c = GetParam();
    // The direct channel is the one locked: closing it says nothing on the path.
    ASSERT_TRUE(svc->Ok("handshake delay 5"));
    if (c.stage == 1) {
        // The direct path leads nowhere, so the call stays connecting.
        ASSERT_TRUE(svc->Ok("handshake shim on"));
        ASSERT_TRUE(svc->Ok("handshake shim stall on"));
        ASSERT_TRUE(svc->Ok("handshake relays none"));
    }
    ASSERT_NO_FATAL_FAILURE(Ring());
    if (c.stage >= 1) {
        ASSERT_TRUE(b->Ok("accept"));
        ASSERT_TRUE(a->Ok("wait 5"));
        ASSERT_TRUE(b->Ok("wait 3"));
    }
    if (c.stage == 2) {
        ASSERT_TRUE(a->Ok("wait 9"));
        ASSERT_TRUE(b->Ok("wait 9"));
    }
    LocalSvcProcess& hanging = c.callerHangsUp ? *a : *b;
    LocalSvcProcess& other = c.callerHangsUp ? *b : *a;
    ASSERT_TRUE(hanging.Ok("hangup"));
    ASSERT_TRUE(hanging.Ok("wait 6"));
    ASSERT_TRUE(Until(other, "state", "ok ended")) << a->Command("events") << " / " << b->Command("events");
    EXPECT_EQ(a->Command("events"), std::string("ok ") + c.callerEvents);
    EXPECT_EQ(b->Command("events"), std::string("ok ") + c.calleeEvents);
}

INSTANTIATE_TEST_SUITE_P(
    MlcCall, MlcCallCancel,
    ::testing::Values(CancelCase{"CallerWhileRinging", true, 0, "1:0 6:0", "8:3"},
                      CancelCase{"CalleeRefusesWhileRinging", false, 0, "1:0 8:0", "6:0"},
                      CancelCase{"CallerWhileConnecting", true, 1, "1:0 5:0 6:0", "3:0 8:15"},
                      CancelCase{"CalleeWhileConnecting", false, 1, "1:0 5:0 8:15", "3:0 6:0"},
                      CancelCase{"CallerWhenConnected", true, 2, "1:0 5:0 9:0 6:0", "3:0 9:0 11:15"},
                      CancelCase{"CalleeWhenConnected", false, 2, "1:0 5:0 9:0 11:15", "3:0 9:0 6:0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller hangs up before the server's confirmation reaches it, while
// the callee already has its own: the caller's cancel carries the lower
// reason of a call not yet accepted, and the callee ends on it at once
// instead of connecting on until its channels give up.
TEST_F(MlcCall, ACallerHangUpCrossingTheConfirmationEndsTheCalleeAtOnce) {
    ASSERT_TRUE(svc->Ok("handshake relays none"));
    ASSERT_NO_FATAL_FAILURE(Ring());
    ASSERT_TRUE(svc->Ok("handshake hold caller on"));
    ASSERT_TRUE(b->Ok("accept"));
    // The accept's acknowledgement comes after the server confirmed the call.
    ASSERT_TRUE(b->Ok("wait 3"));
    ASSERT_EQ(a->Command("events"), "ok 1:0");
    ASSERT_TRUE(a->Ok("hangup"));
    ASSERT_TRUE(a->Ok("wait 6"));
    // No time passes on the clients' clocks: only the cancel can end it.
    ASSERT_TRUE(Until(*b, "state", "ok ended")) << b->Command("events");
    EXPECT_EQ(b->Command("events"), "ok 3:0 8:3");
    // The caller's late confirmation changes nothing.
    ASSERT_TRUE(svc->Ok("handshake hold caller off"));
    ASSERT_TRUE(Until(*svc, "handshake relayed", "ok 4"));
    os::RealSleep(100);
    EXPECT_EQ(a->Command("events"), "ok 1:0 6:0");
    EXPECT_EQ(b->Command("state"), "ok ended");
}

// The caller's address and the session id as the callee's accept gave them
// to the service.
struct AcceptSeen {
    uint32_t sid = 0;
    uint16_t callerPort = 0;
};

bool ReadAccept(const std::vector<uint8_t>& b, AcceptSeen& out) {
    size_t at = 7;  // version, sub-type, four marks
    auto need = [&](size_t n) { return at + n <= b.size(); };
    auto u16 = [&](size_t i) { return uint16_t(b[i] << 8 | b[i + 1]); };
    if (b.size() < 3 || b[2] != 2 || !need(2)) return false;
    at += 2 + u16(at);               // capability blob
    at += 1 + 2 + 8 + 8 + 2;         // reserved, 512, accounts, session type
    if (!need(4 + 4 + 2)) return false;
    out.sid = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    at += 8;
    const size_t end = at + 2 + u16(at);
    at += 2;
    if (end > b.size()) return false;
    while (at + 3 <= end) {
        const uint8_t tag = b[at];
        const size_t n = u16(at + 1);
        at += 3;
        if (at + n > end) return false;
        if (tag == 3 && n >= 6) {
            out.callerPort = u16(at + 4);  // the requester's half comes first
            return true;
        }
        at += n;
    }
    return false;
}

// A third socket knows the caller's address and answers the caller's
// punching with RETESTs before the callee can, guessing the session id (the
// ids it tries are all wrong): the call still connects to the callee,
// directly, and the third socket hears nothing.
TEST_F(MlcCall, AForgedRetestDoesNotTakeTheDirectPath) {
    ASSERT_TRUE(svc->Ok("handshake delay 5"));
    ASSERT_TRUE(svc->Ok("handshake shim on"));
    ASSERT_TRUE(svc->Ok("handshake shim stall on"));
    ASSERT_TRUE(svc->Ok("handshake relays none"));
    ASSERT_NO_FATAL_FAILURE(Ring());
    ASSERT_TRUE(b->Ok("accept"));
    ASSERT_TRUE(a->Ok("wait 5"));
    ASSERT_TRUE(b->Ok("wait 3"));
    AcceptSeen seen;
    ASSERT_TRUE(ReadAccept(peertest::Hex(svc->Command("handshake last")), seen));
    ASSERT_NE(seen.sid, 0u);
    ASSERT_NE(seen.callerPort, 0);
    // Spread out a little: the caller's punching starts just after its event 5.
    peertest::RawUdp forger;
    const uint32_t guesses[] = {seen.sid + 1, seen.sid - 1, seen.sid ^ 0x80000000u, seen.sid ^ 0x00010000u, ~seen.sid};
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        forger.SendTo(peertest::DirectPackBytes(guesses[seq - 1], MINI_CMD_RETEST, seq, 1), seen.callerPort);
        os::RealSleep(20);
    }
    // The real path opens; the punching is tried again as time goes on.
    ASSERT_TRUE(svc->Ok("handshake shim stall off"));
    for (int i = 0; i < 4 && !a->Ok("wait 9 100"); ++i) Advance(3000);
    ASSERT_TRUE(a->Ok("wait 9"));
    ASSERT_TRUE(b->Ok("wait 9"));
    EXPECT_EQ(a->Command("channel"), "ok 3");
    EXPECT_EQ(b->Command("channel"), "ok 3");
    ASSERT_NO_FATAL_FAILURE(Exchange(50));
    EXPECT_TRUE(forger.Drain().empty());
}

// The caller sits behind a translator that gives its socket another port:
// the callee hears it from an address the handshake did not name, and what
// it sends to the named one is lost. With no relay offered, the call still
// connects directly, without any time passing on the clients' clocks.
TEST_F(MlcCall, ACallerBehindAPortRewritingTranslatorConnectsDirectly) {
    ASSERT_TRUE(svc->Ok("handshake shim on"));
    ASSERT_TRUE(svc->Ok("handshake shim rewrite on"));
    ASSERT_TRUE(svc->Ok("handshake relays none"));
    ASSERT_NO_FATAL_FAILURE(Connect("3"));
    EXPECT_EQ(a->Command("events"), "ok 1:0 5:0 9:0");
    EXPECT_EQ(b->Command("events"), "ok 3:0 9:0");
    ASSERT_NO_FATAL_FAILURE(Exchange(100));
    // The callee's answers went to the translated port.
    EXPECT_GT(svc->Count("handshake shim rewritten"), 100);
}

TEST_F(MlcCall, ABusyCalleeRefusesWithReasonZero) {
    ASSERT_TRUE(b->Ok("busy on"));
    ASSERT_TRUE(a->Ok("call " + std::string(kB)));
    ASSERT_TRUE(a->Ok("wait 8"));
    EXPECT_EQ(a->Command("events"), "ok 1:0 8:0");
    EXPECT_EQ(b->Command("refused"), "ok 1");
    EXPECT_EQ(b->Command("state"), "ok idle");
}

TEST_F(MlcCall, ALostRequestIsReportedAsItsTimeOut) {
    ASSERT_TRUE(svc->Ok("handshake silent on"));
    ASSERT_TRUE(a->Ok("call " + std::string(kB)));
    ASSERT_TRUE(Until(*svc, "handshake count", "ok 1"));
    // The engine gives command 436 up after its tries, long before the 300 s of the handshake.
    for (int i = 0; i < 4 && !a->Ok("wait 2 100"); ++i) Advance(9000);
    EXPECT_EQ(a->Command("events"), "ok 2:0");
    EXPECT_EQ(a->Command("state"), "ok ended");
}

struct LossCase {
    const char* name;
    std::vector<std::string> controls;
    const char* type;
    const char* dropped;  // the control line that counts the datagrams lost
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class MlcCallLoss : public MlcCall, public ::testing::WithParamInterface<LossCase> {};

// 5% loss and reordering: the call still connects and every reliable note
// arrives, each once.
TEST_P(MlcCallLoss, ReliableNotesArriveOnce) {
    for (const std::string& c : GetParam().controls) ASSERT_TRUE(svc->Ok(c)) << c;
    ASSERT_NO_FATAL_FAILURE(Connect(GetParam().type));
    constexpr int kNotes = 40;
    for (int i = 0; i < kNotes; ++i) ASSERT_TRUE(a->Ok("note n" + std::to_string(i)));
    ASSERT_TRUE(b->Ok("waitnotes 13 " + std::to_string(kNotes)));
    os::RealSleep(200);
    // Reordering may change the order of arrival, never the count.
    std::string got = b->Command("notes 13");
    ASSERT_EQ(got.substr(0, 6), "ok " + std::to_string(kNotes) + " ");
    std::vector<std::string> notes;
    for (size_t at = 6; at < got.size();) {
        size_t comma = got.find(',', at);
        notes.push_back(got.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        at = comma == std::string::npos ? got.size() : comma + 1;
    }
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(std::unique(notes.begin(), notes.end()), notes.end());
    EXPECT_EQ(notes.size(), size_t(kNotes));
    // Media is not repeated when lost; most of it arrives.
    ASSERT_TRUE(a->Ok("media 200 500"));
    ASSERT_TRUE(b->Ok("waitmedia 150"));
    EXPECT_GT(svc->Count(GetParam().dropped), 0);
}

INSTANTIATE_TEST_SUITE_P(
    MlcCall, MlcCallLoss,
    ::testing::Values(LossCase{"DirectThroughALossyShim",
                               {"handshake shim on", "handshake shim loss 5 reorder 5", "handshake relays none"},
                               "3",
                               "handshake shim dropped"},
                      LossCase{
                          "LossyUdpRelay", {"handshake direct off", "relay loss 5 reorder 5"}, "7", "relay dropped"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
