// Two clients in processes of their own (longcnn_peer), signed in to the
// loopback service, negotiate long connections over CC messages the
// service relays (new form, old form, both for a peer of version 0) and
// carry data both ways through its TCP relay; cancel, refusal, connect
// failure and close each reach the sink once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "engine/base/md5.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

namespace {

using testsupport::WaitUntil;

// The account lines in SetUp spell these two uins out as literals, so a change here has to be made
// there as well.
constexpr const char* kA = "20101";
constexpr const char* kB = "20102";
constexpr const char* kPassword = "pw-lcnn";

// Gives 32 lowercase digits, high nibble first: the byte 0x4f becomes "4f". The accounts file
// holds this hash, while the clients are handed the plain password at login.
std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (uint8_t v : d) {
        s += hex[v >> 4];
        s += hex[v & 15];
    }
    return s;
}

// Drives one longcnn_peer process by text: a control line goes out and its reply line comes back,
// so what a test knows of an end it has asked for.
class Client {
public:
    Client(const std::string& folder, uint16_t port)
        : m_proc(LONGCNN_PEER_PATH, {"--data=" + folder, "--port=" + std::to_string(port)}) {}
    bool Start() { return m_proc.Start(); }
    std::string Cmd(const std::string& line) { return m_proc.Command(line); }
    // Takes a fresh snapshot with each call, so values read from two calls may differ. Tests that
    // compare several counters keep one returned map.
    std::map<std::string, int> Events() {
        std::istringstream ss(Cmd("events"));
        std::map<std::string, int> out;
        std::string w;
        // Drops the leading "ok" of the reply, which is not a counter.
        ss >> w;
        while (ss >> w) {
            // For "connected=1" eq is 9: the name is the first nine characters and atoi reads from
            // index 10.
            size_t eq = w.find('=');
            if (eq != std::string::npos) out[w.substr(0, eq)] = std::atoi(w.c_str() + eq + 1);
        }
        return out;
    }
    // A name missing from the reply reads as 0, so a misspelled counter looks like an event that
    // has not happened.
    int Event(const std::string& name) { return Events()[name]; }
    // Polls until the count is n or more. It can't show that an event came exactly once, so the
    // tests follow it with an equality check on the counter.
    bool WaitFor(const std::string& name, int n = 1) {
        return WaitUntil([&] { return Event(name) >= n; });
    }

private:
    testsupport::LocalSvcProcess m_proc;
};

class LongCnnEndToEnd : public ::testing::Test {
protected:
    // The order matters: the accounts file must exist before the service starts, and the service
    // must run before its ports can be asked for and handed to the clients.
    void SetUp() override {
        const std::string hash = Md5Hex(kPassword);
        dir.Write("accounts.txt", "secret 0102030405060708090a0b0c0d0e0f10\nhello 600\n"
                                  "account 20101 " + hash + " amy buddies=20102\n"
                                  "account 20102 " + hash + " bo buddies=20101\n");
        svc = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        ASSERT_TRUE(svc->Start());
        relayPort = svc->Port("tcprelay.tcp");
        ASSERT_NE(relayPort, 0);
        a = Make(kA, kB);
        b = Make(kB, kA);
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed step is
    // recorded and the remaining steps still run.
    std::unique_ptr<Client> Make(const std::string& uin, const std::string& peer) {
        const std::string folder = "c" + uin;
        // Written before the client process starts, with the port the running service reports.
        dir.Write(folder + "/IPConfig.cfg", "127.0.0.1\n" + std::to_string(svc->CsTcpPort()) + "\n6\n");
        auto c = std::make_unique<Client>(dir.File(folder), svc->CsTcpPort());
        EXPECT_TRUE(c->Start());
        EXPECT_EQ(c->Cmd("login " + uin + " " + kPassword), "ok");
        EXPECT_EQ(c->Cmd("waitlogin"), "ok 0");
        EXPECT_EQ(c->Cmd("buddy " + peer), "ok");
        EXPECT_EQ(c->Cmd("relay " + std::to_string(relayPort)), "ok");
        return c;
    }
    std::string Request(const std::string& version) {
        std::string r = a->Cmd(std::string("request ") + kB + " " + version);
        // rfind from position 0 is a prefix test: "ok 5" passes and yields "5", while "err not
        // sent" fails and is printed.
        EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
        return r.size() > 3 ? r.substr(3) : "";
    }
    // Both connected, then a packet each way.
    // cmd: of the packet from A (an old-form session reads every packet with the long header).
    void ConnectAndCarry(const std::string& sid, const std::string& cmd = "45") {
        // A failed ASSERT leaves this helper but not the test that called it, whose later lines
        // still run.
        ASSERT_TRUE(a->WaitFor("connected"));
        ASSERT_TRUE(b->WaitFor("connected"));
        EXPECT_EQ(a->Cmd(std::string("send ") + kB + " " + sid + " " + cmd + " a1a2a3"), "ok");
        EXPECT_EQ(b->Cmd(std::string("send ") + kA + " " + sid + " 1 b1b2"), "ok");
        ASSERT_TRUE(b->WaitFor("recv"));
        ASSERT_TRUE(a->WaitFor("recv"));
        // A peer below long-connection version 200 takes the applier's hire
        // (command 39) as data too, before or with A's packet.
        const std::string want = "ok " + cmd + " a1a2a3";
        // The recv count can already be met by the hire packet, so this polls until the last
        // packet is A's. The result is dropped because the next line checks the same text and
        // prints both sides when they differ.
        WaitUntil([&] { return b->Cmd("last") == want; });
        EXPECT_EQ(b->Cmd("last"), want);
        EXPECT_EQ(a->Cmd("last"), "ok 1 b1b2");
    }

    // Members are destroyed in reverse order: the clients go first, then the service, and the
    // folder with their files last.
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    uint16_t relayPort = 0;
    std::unique_ptr<Client> a, b;
};

TEST_F(LongCnnEndToEnd, NewFormCarriesDataAndCloseReachesBothOnce) {
    ASSERT_EQ(b->Cmd("listen accept"), "ok");
    const std::string sid = Request("3881");
    ConnectAndCarry(sid);
    EXPECT_EQ(a->Event("accepted"), 1);
    EXPECT_EQ(b->Event("requests"), 1);
    // The service cuts the relay connections while both ends are connected. A close after
    // connecting is counted under "failed", next to the earlier "connected".
    ASSERT_TRUE(svc->Ok("tcprelay drop"));
    ASSERT_TRUE(a->WaitFor("failed"));
    ASSERT_TRUE(b->WaitFor("failed"));
    auto ea = a->Events(), eb = b->Events();
    EXPECT_EQ(ea["failed"], 1);
    EXPECT_EQ(eb["failed"], 1);
    EXPECT_EQ(ea["connected"], 1);
    EXPECT_EQ(ea["sessions"], 0);
    EXPECT_EQ(eb["sessions"], 0);
}

TEST_F(LongCnnEndToEnd, OldFormRequestConnects) {
    ASSERT_EQ(b->Cmd("listen accept"), "ok");
    const std::string sid = Request("1264");
    // The session is in the old form here, so A's packet goes out with command 17 in place of the
    // default 45.
    ConnectAndCarry(sid, "17");
    EXPECT_EQ(b->Event("requests"), 1);
}

TEST_F(LongCnnEndToEnd, VersionZeroSendsBothFormsAndConnectsOnce) {
    ASSERT_EQ(b->Cmd("listen accept"), "ok");
    const std::string sid = Request("0");
    ConnectAndCarry(sid);
    // B's listener hears both forms as separate requests, yet A must report a single accept and a
    // single connection.
    EXPECT_EQ(b->Event("requests"), 2);
    auto ea = a->Events();
    EXPECT_EQ(ea["accepted"], 1);
    EXPECT_EQ(ea["connected"], 1);
    // Asks the relay as well, since two requests must not lead to a second room that the sink
    // counters would not show.
    EXPECT_NE(svc->Command("tcprelay stats").find("applied=1 opened=1"), std::string::npos);
}

TEST_F(LongCnnEndToEnd, CancelReachesThePeerOnce) {
    ASSERT_EQ(b->Cmd("listen hold"), "ok");
    const std::string sid = Request("3881");
    // B must have heard the request before A cancels, so that the cancel meets a session B already
    // holds. In hold mode B has given no answer by then.
    ASSERT_TRUE(WaitUntil([&] { return b->Event("requests") >= 1; }));
    EXPECT_EQ(a->Cmd(std::string("cancel ") + kB + " " + sid), "ok");
    ASSERT_TRUE(b->WaitFor("cancelled"));
    auto ea = a->Events(), eb = b->Events();
    EXPECT_EQ(eb["cancelled"], 1);
    EXPECT_EQ(eb["sessions"], 0);
    EXPECT_EQ(ea["sessions"], 0);
    // The end that cancels gets no event for its own call: the five counters of A must add up to
    // 0.
    int total = 0;
    for (const char* e : {"accepted", "refused", "cancelled", "connected", "failed"}) total += ea[e];
    EXPECT_EQ(total, 0);
}

TEST_F(LongCnnEndToEnd, RefusalReachesTheRequesterOnce) {
    ASSERT_EQ(b->Cmd("listen refuse"), "ok");
    Request("3881");
    ASSERT_TRUE(a->WaitFor("cancelled"));
    auto ea = a->Events();
    // This program refuses with the cancel kind: the requester hears a cancel.
    EXPECT_EQ(ea["cancelled"], 1);
    EXPECT_EQ(ea["connected"], 0);
    EXPECT_EQ(ea["sessions"], 0);
}

TEST_F(LongCnnEndToEnd, ConnectFailureReachesTheSinkOnce) {
    ASSERT_EQ(b->Cmd("listen accept"), "ok");
    // Changes the relay port for A alone, and before the request, since A starts its channel once
    // B accepts.
    ASSERT_EQ(a->Cmd("relay 1"), "ok");  // nothing listens there
    Request("3881");
    ASSERT_TRUE(a->WaitFor("failed"));
    auto ea = a->Events();
    EXPECT_EQ(ea["failed"], 1);
    // The handshake travels through the service and not the relay, so the accept still arrives and
    // the failure follows it.
    EXPECT_EQ(ea["accepted"], 1);
    EXPECT_EQ(ea["connected"], 0);
    EXPECT_EQ(ea["sessions"], 0);
}

}  // namespace
