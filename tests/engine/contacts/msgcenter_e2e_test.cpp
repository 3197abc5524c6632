// Clients in processes of their own (msgcenter_peer), signed in to the
// loopback service, exchange messages: a buddy message reaches the other
// client once and its sender hears exactly one send result; a push sent
// twice is acknowledged twice and shown once; a message waits for a client
// that is not signed in; the 800-byte limit; a group message to two
// members, also in code page 936; a shake; system messages for the shell
// and the engine; old system message 128, which is not acknowledged.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/md5.h"
#include "engine/contacts/msgcodec.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/platform.h"

namespace {

using testsupport::WaitUntil;

constexpr uint32_t kA = 20001;
constexpr uint32_t kB = 20002;
constexpr uint32_t kC = 20003;
constexpr uint32_t kGroup = 600001;
constexpr const char* kPassword = "pw-msg";

std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return msgtest::Hex(msgtest::Bytes(d, d + 16));
}

// One client process and the events it reported.
class Peer : public testsupport::PeerProcess {
public:
    Peer(const std::string& folder, uint16_t port) : PeerProcess(MSGCENTER_PEER_PATH, folder, port) {}
    // The message id of a send.
    std::string Send(const std::string& line) { return testsupport::PeerOkRest(Cmd(line)); }
};

class MsgEndToEnd : public testsupport::PeersTest<Peer> {
protected:
    void SetUp() override {
        StartService(Md5Hex(kPassword), {{kA, "ann buddies=20002 groups=600001"},
                                         {kB, "ben buddies=20001 groups=600001"},
                                         {kC, "cid groups=600001"}});
    }

    // Starts a client with its own data folder; it signs in when asked.
    Peer& Client(uint32_t uin, bool signIn = true) {
        Peer& p = StartClient(uin);
        if (signIn) SignIn(p, uin);
        return p;
    }
    void SignIn(Peer& p, uint32_t uin) { PeersTest::SignIn(p, uin, kPassword); }
};

TEST_F(MsgEndToEnd, ABuddyMessageReachesTheOtherClientOnceAndItsSenderHearsOneResult) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    ASSERT_EQ(a.Cmd("buddy 20002"), "ok");
    const std::string first = a.Send("send 20002 hello there");
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(b.WaitFor("came 20001 20002 0 1 hello_there"));
    EXPECT_TRUE(a.WaitFor("result " + first + " 1"));
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("msg stats acked") >= 1; }));
    EXPECT_EQ(svc->Count("msg stats acked"), 1);
    // The relay request as the service read it: the two uins, the default
    // header, then the CC message from the version bytes on.
    std::string relay = svc->Command("msg last relay");
    ASSERT_EQ(relay.substr(0, 3), "ok ");
    relay.erase(0, 3);
    EXPECT_EQ(relay.substr(0, 40), "00004e2100004e22000000080001000400000000");
    EXPECT_EQ(relay.substr(44, 16), "00004e2100004e22");
    EXPECT_EQ(relay.substr(60 + 32, 4), "000b");
    const unsigned seq1 = std::stoul(relay.substr(96, 4), nullptr, 16);

    const std::string second = a.Send("send 20002 and again");
    EXPECT_TRUE(b.WaitFor("came 20001 20002 0 1 and_again"));
    EXPECT_TRUE(a.WaitFor("result " + second + " 1"));
    relay = svc->Command("msg last relay").substr(3);
    EXPECT_EQ(std::stoul(relay.substr(96, 4), nullptr, 16), (seq1 + 1) & 0xFFFF);
    // Both outcomes are in: the first message has exactly one.
    EXPECT_EQ(a.Count("result " + first + " 1"), 1u);
    EXPECT_EQ(b.Count("came 20001 20002 0 1 hello_there"), 1u);
    // B's acknowledgement leaves after its notification.
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("cs acks 23") >= 2; }));
    EXPECT_EQ(svc->Count("cs acks 23"), 2);
}

TEST_F(MsgEndToEnd, APushSentTwiceIsAcknowledgedTwiceAndShownOnce) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    ASSERT_EQ(a.Cmd("buddy 20002"), "ok");
    ASSERT_TRUE(svc->Ok("msg twice on"));
    const std::string id = a.Send("send 20002 twice_sent");
    EXPECT_TRUE(b.WaitFor("came 20001 20002 0 1 twice_sent"));
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("cs acks 23") >= 2; }));
    EXPECT_TRUE(a.WaitFor("result " + id + " 1"));
    // A message after it shows that nothing else was on its way.
    ASSERT_TRUE(svc->Ok("msg twice off"));
    a.Send("send 20002 marker");
    EXPECT_TRUE(b.WaitFor("came 20001 20002 0 1 marker"));
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("cs acks 23") >= 3; }));
    EXPECT_EQ(svc->Count("cs acks 23"), 3);
    EXPECT_EQ(b.Count("came 20001 20002 0 1 twice_sent"), 1u);
}

TEST_F(MsgEndToEnd, AMessageWaitsForAClientThatIsNotSignedIn) {
    Peer& a = Client(kA);
    Peer& b = Client(kB, false);
    ASSERT_EQ(a.Cmd("buddy 20002"), "ok");
    const std::string id = a.Send("send 20002 while away");
    EXPECT_TRUE(a.WaitFor("result " + id + " 1"));
    EXPECT_EQ(svc->Count("msg stats offline"), 1);
    SignIn(b, kB);
    EXPECT_TRUE(b.WaitFor("came 20001 20002 0 1 while_away"));
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("msg stats acked") >= 1; }));
    EXPECT_EQ(svc->Count("msg stats acked"), 1);
    EXPECT_EQ(svc->Count("msg stats offline"), 0);
}

TEST_F(MsgEndToEnd, EightHundredBytesAreSentAndEightHundredAndOneAreNot) {
    size_t n = 0;
    while (msgtest::StructuredText(std::string(n, 'a')).size() < kMaxMsgBytes) ++n;
    ASSERT_EQ(msgtest::StructuredText(std::string(n, 'a')).size(), kMaxMsgBytes);
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    ASSERT_EQ(a.Cmd("buddy 20002"), "ok");
    const std::string fits = a.Send("sendn 20002 " + std::to_string(n));
    EXPECT_TRUE(b.WaitFor("came 20001 20002 0 1 " + std::string(n, 'a')));
    EXPECT_TRUE(a.WaitFor("result " + fits + " 1"));
    const int relayed = svc->Count("msg stats relayed");
    const std::string over = a.Send("sendn 20002 " + std::to_string(n + 1));
    EXPECT_TRUE(a.WaitFor("result " + over + " 0"));
    EXPECT_EQ(svc->Count("msg stats relayed"), relayed);
}

TEST_F(MsgEndToEnd, AGroupMessageReachesTheTwoOtherMembers) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    Peer& c = Client(kC);
    const std::string id = a.Send("group 600001 hi all");
    EXPECT_TRUE(a.WaitFor("result " + id + " 1"));
    EXPECT_TRUE(b.WaitFor("came 20001 600001 1 1 hi_all"));
    EXPECT_TRUE(c.WaitFor("came 20001 600001 1 1 hi_all"));
    // Every member acknowledged, the sender's own copy too, and it was not shown to it.
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("msg stats acked") >= 3; }));
    EXPECT_EQ(svc->Count("msg stats acked"), 3);
    for (const std::string& e : a.Events()) EXPECT_NE(e.rfind("came", 0), 0u) << e;
    // A group the service does not know is refused.
    const std::string lost = a.Send("group 600999 nobody");
    EXPECT_TRUE(a.WaitFor("result " + lost + " 0"));
}

// The service may push a group message with the legacy sub-commands, whose
// text is code page 936: the other member still shows the sender's text.
TEST_F(MsgEndToEnd, AGroupMessageInCodePage936IsShownWithItsText) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    for (const char* sub : {"43", "32"}) {
        SCOPED_TRACE(sub);
        ASSERT_TRUE(svc->Ok(std::string("msg groupsub ") + sub));
        const std::string text = std::string("\u4F60\u597D ") + sub + " grp";
        const std::string id = a.Send("group 600001 " + text);
        EXPECT_TRUE(a.WaitFor("result " + id + " 1"));
        EXPECT_TRUE(b.WaitFor("came 20001 600001 1 1 \u4F60\u597D_" + std::string(sub) + "_grp"));
    }
    for (const std::string& e : b.Events())
        EXPECT_EQ(e.find("MSG"), std::string::npos) << e;
}

TEST_F(MsgEndToEnd, AShakeReachesAnOnlineBuddy) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    ASSERT_EQ(a.Cmd("buddy 20002"), "ok");
    ASSERT_EQ(a.Cmd("online 20002"), "ok");
    const std::string id = a.Send("shake 20002");
    EXPECT_TRUE(b.WaitFor("came 20001 20002 0 1 -"));
    EXPECT_TRUE(a.WaitFor("result " + id + " 1"));
}

TEST_F(MsgEndToEnd, SystemMessagesReachTheShellBesideTheEngine) {
    Peer& b = Client(kB);
    ASSERT_EQ(b.Cmd("register sys 193"), "ok");
    ASSERT_EQ(b.Cmd("register sys 48"), "ok");
    ASSERT_EQ(b.Cmd("register old 1"), "ok");
    // The events are polled after the registrations have run on the core thread.
    EXPECT_EQ(b.Cmd("events"), "ok 0");
    EXPECT_EQ(svc->Command("msg oldsys 20002 1 20001 7 6869"), "ok 1");
    EXPECT_TRUE(b.WaitFor("old 1 20001 6869"));
    EXPECT_EQ(svc->Command("msg sysmsg 20002 193 0A0B from=20001"), "ok 1");
    EXPECT_TRUE(b.WaitFor("sys 193 0A0B"));
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("msg stats acked") >= 1; }));
    EXPECT_EQ(svc->Count("msg stats acked"), 1);
    // The old system message came first and was not acknowledged.
    EXPECT_EQ(svc->Count("cs acks 128"), 0);
    EXPECT_EQ(svc->Count("cs acks 23"), 1);
    // The kick-out stays with the sign-in; the shell's sink hears it too.
    ASSERT_TRUE(svc->Ok("signin kickout 20002 text=elsewhere"));
    EXPECT_TRUE(b.WaitFor("kickout"));
    EXPECT_TRUE(WaitUntil([&] {
        for (const std::string& e : b.Events())
            if (e.rfind("sys 48 ", 0) == 0) return true;
        return false;
    }));
}

}  // namespace
