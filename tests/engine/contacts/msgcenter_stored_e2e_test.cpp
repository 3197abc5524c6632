// Messages that reach a client before its msg.db is open, and messages that
// stream in while the receiving client is killed, between two clients in
// processes of their own (msgcenter_peer) through the loopback service.
// The receiver acknowledges a message only once it is stored: its history
// holds every message the service counted acknowledged, once each and in
// sending order, and a message is shown once however often it arrives.
// The service holds back the answer that unseals msg.db's key ("signin delay
// 300"), so that the waiting messages are pushed to the receiver before its
// msg.db can take them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/md5.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/peer_process.h"

namespace {

using testsupport::WaitUntil;

constexpr uint32_t kA = 20001;
constexpr uint32_t kB = 20002;
constexpr const char* kPassword = "pw-msg";
// A system message for the shell that follows the pushed messages: once the
// receiver has shown it, it has handled every push before it.
constexpr const char* kMarker = "sys 193 0A0B";

std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return msgtest::Hex(msgtest::Bytes(d, d + 16));
}

// The text of the i-th message (from 1).
std::string Text(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "m%03d", i);
    return buf;
}

std::vector<std::string> Texts(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back(Text(i));
    return v;
}

const std::string kCamePrefix = "came 20001 20002 0 1 ";

class Peer : public testsupport::PeerProcess {
public:
    Peer(const std::string& folder, uint16_t port) : PeerProcess(MSGCENTER_PEER_PATH, folder, port) {}
    // The texts of the messages shown so far, oldest first.
    std::vector<std::string> Shown() {
        std::vector<std::string> v;
        for (const std::string& e : With(kCamePrefix)) v.push_back(e.substr(kCamePrefix.size()));
        return v;
    }
    // The history with A, oldest row first.
    std::vector<std::string> History() {
        return testsupport::PeerList(Cmd("history " + std::to_string(kA)), ',');
    }
};

class StoredMsgEndToEnd : public testsupport::PeersTest<Peer> {
protected:
    void SetUp() override {
        StartService(Md5Hex(kPassword), {{kA, "ann buddies=20002"}, {kB, "ben buddies=20001"}});
        // Nothing is sent again while a session lasts: what a client left
        // unacknowledged goes to its next sign-in, so every message is
        // acknowledged exactly once.
        ASSERT_TRUE(svc->Ok("msg resend 0"));
    }

    Peer& Client(uint32_t uin, bool signIn = true) {
        Peer& p = StartClient(uin);
        if (signIn) PeersTest::SignIn(p, uin, kPassword);
        return p;
    }
    // Another program on the data folder of an earlier one.
    Peer& Restart(uint32_t uin) {
        peers.push_back(std::make_unique<Peer>(dir.File("c" + std::to_string(uin)), svc->CsTcpPort()));
        EXPECT_TRUE(peers.back()->Start());
        return *peers.back();
    }
    // A sends messages from..to; each is relayed.
    void SendFromA(Peer& a, int from, int to) {
        for (int i = from; i <= to; ++i) ASSERT_FALSE(testsupport::PeerOkRest(a.Cmd("send 20002 " + Text(i))).empty());
    }
    int Stat(const std::string& name) { return svc->Count("msg stats " + name); }

    // B signs in with the answer that opens its msg.db held back until every
    // message waiting for it has been pushed and handled; then lets it go.
    void SignInWithMsgDbHeldBack(Peer& b) {
        ASSERT_EQ(b.Cmd("register sys 193"), "ok");
        ASSERT_TRUE(svc->Ok("signin delay 300 600000"));
        ASSERT_EQ(b.Cmd("login 20002 " + std::string(kPassword)), "ok");
        ASSERT_TRUE(WaitUntil([&] { return svc->Count("signin online 20002") >= 1 && Stat("offline") == 0; }));
        ASSERT_EQ(svc->Command("msg sysmsg 20002 193 0A0B from=20001"), "ok 1");
        ASSERT_TRUE(b.WaitFor(kMarker));
        // Nothing was shown while msg.db could not take it.
        EXPECT_TRUE(b.Shown().empty());
        EXPECT_EQ(b.Count("login 0"), 0u);
        ASSERT_TRUE(svc->Ok("signin delay 300 0"));
        ASSERT_TRUE(svc->Ok("signin release"));
        ASSERT_TRUE(b.WaitFor("login 0"));
    }
    // Waits for the service to count n acknowledgements in all, then checks there are no more.
    void ExpectAcked(int n) {
        EXPECT_TRUE(WaitUntil([&] { return Stat("acked") >= n; }));
        EXPECT_EQ(Stat("acked"), n);
        EXPECT_EQ(Stat("waiting"), 0);
        EXPECT_EQ(Stat("offline"), 0);
    }
};

// Messages waiting for a receiver that signs in for the first time.
class OfflineAtFirstSignIn : public StoredMsgEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(OfflineAtFirstSignIn, AreStoredInSendingOrderBeforeTheyAreAcknowledged) {
    const int n = GetParam();
    Peer& a = Client(kA);
    Peer& b = Client(kB, false);
    ASSERT_EQ(a.Cmd("buddy 20002"), "ok");
    SendFromA(a, 1, n);
    ASSERT_TRUE(WaitUntil([&] { return Stat("offline") >= n; }));
    SignInWithMsgDbHeldBack(b);
    // The n messages and the marker.
    ExpectAcked(n + 1);
    EXPECT_EQ(b.History(), Texts(1, n));
    EXPECT_TRUE(WaitUntil([&] { return b.Shown().size() >= size_t(n); }));
    EXPECT_EQ(b.Shown(), Texts(1, n));
}

INSTANTIATE_TEST_SUITE_P(Waiting, OfflineAtFirstSignIn, ::testing::Values(1, 10, 100));

// The receiver is killed once it has shown the first k of 300 messages that
// stream in, and started again; the rest reach it at its next sign-in.
class KilledWhileMessagesStreamIn : public StoredMsgEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(KilledWhileMessagesStreamIn, EveryMessageIsStoredOnceInSendingOrderAndShownOnce) {
    constexpr int kTotal = 300;
    // Messages that are still on their way when the receiver dies.
    constexpr int kInFlight = 20;
    const int k = GetParam();
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    ASSERT_EQ(a.Cmd("buddy 20002"), "ok");
    const int first = std::min(kTotal, k + kInFlight);
    SendFromA(a, 1, first);
    ASSERT_TRUE(WaitUntil([&] { return b.Shown().size() >= size_t(k); }));
    const std::vector<std::string> shownBefore = b.Shown();
    b.Kill();
    // The service has seen the session end; what it had not acknowledged waits for the next sign-in.
    ASSERT_TRUE(WaitUntil([&] { return svc->Count("signin online 20002") == 0 && Stat("waiting") == 0; }));
    const int ackedBefore = Stat("acked");
    SendFromA(a, first + 1, kTotal);
    ASSERT_TRUE(WaitUntil([&] { return Stat("relayed") >= kTotal && Stat("offline") >= kTotal - ackedBefore; }));
    EXPECT_EQ(Stat("offline"), kTotal - ackedBefore);

    Peer& again = Restart(kB);
    SignInWithMsgDbHeldBack(again);
    // The 300 messages and the marker, each once.
    ExpectAcked(kTotal + 1);
    EXPECT_EQ(again.History(), Texts(1, kTotal));
    // What never reached the first program is shown by the second.
    auto showsTheRest = [&] {
        const std::vector<std::string> shown = again.Shown();
        const std::set<std::string> seen(shown.begin(), shown.end());
        for (int i = first + 1; i <= kTotal; ++i)
            if (!seen.count(Text(i))) return false;
        return true;
    };
    EXPECT_TRUE(WaitUntil(showsTheRest));
    // Shown once: nothing shown before the kill is shown again, and nothing twice after it.
    const std::vector<std::string> shownAfter = again.Shown();
    const std::set<std::string> before(shownBefore.begin(), shownBefore.end());
    const std::set<std::string> after(shownAfter.begin(), shownAfter.end());
    EXPECT_EQ(after.size(), shownAfter.size()) << "a message was shown twice after the restart";
    for (const std::string& t : shownAfter) EXPECT_EQ(before.count(t), 0u) << t << " was shown again";
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledWhileMessagesStreamIn, ::testing::Values(1, 10, 40, 100, 200, 250));

}  // namespace
