// Two clients that are no buddies of each other talk through a temporary
// session against the loopback service: the first message fetches the C2C
// signature (outside signature or group) and the digit signature (validate
// code type 10), the stranger learns the session from the message, asks for
// its own digit signature and answers; each side hears exactly one result
// per message. A stale signature is fetched again and the message goes
// through once.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/contacts/addbuddy_peers.h"

namespace {

using abpeers::Peer;

constexpr uint32_t kA = 21001;
constexpr uint32_t kB = 21002;
constexpr uint32_t kGroup = 610001;

class TmpSessionEndToEnd : public abpeers::Peers {
protected:
    void SetUp() override {
        StartService({{kA, "ann groups=610001"}, {kB, "ben groups=610001"}}, "");
    }
    // B's outside signature, as a web page would give it.
    std::string Zrs(uint32_t uin) {
        const std::string a = Svc("addbuddy zrs " + std::to_string(uin));
        return a.rfind("ok ", 0) == 0 ? a.substr(3) : "";
    }
};

TEST_F(TmpSessionEndToEnd, AStrangerIsReachedAndAnswersWithOneResultOnEachSide) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string first = a.Send("tmp 21002 hello_stranger zrs=" + Zrs(kB));
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(b.WaitFor("came 21001 hello_stranger"));
    ASSERT_TRUE(a.WaitFor("result " + first));
    EXPECT_EQ(a.With("result "), std::vector<std::string>{"result " + first + " 1"});
    // The stranger answers through the session it learned; its digit signature is asked first.
    const std::string answer = b.Send("tmp 21001 hi_back");
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(a.WaitFor("came 21002 hi_back"));
    ASSERT_TRUE(b.WaitFor("result " + answer));
    EXPECT_EQ(b.With("result "), std::vector<std::string>{"result " + answer + " 1"});
    EXPECT_EQ(Svc("addbuddy count 174"), "ok 2");
    EXPECT_EQ(Svc("addbuddy count 224"), "ok 1");
    EXPECT_EQ(Svc("addbuddy count 226"), "ok 2");
    EXPECT_EQ(a.Cmd("session 21002"), "ok 1");
    EXPECT_EQ(b.Cmd("session 21001"), "ok 1");
    // Later messages need no signature request.
    const std::string more = a.Send("tmp 21002 more");
    ASSERT_TRUE(b.WaitFor("came 21001 more"));
    ASSERT_TRUE(a.WaitFor("result " + more));
    EXPECT_EQ(Svc("addbuddy count 174"), "ok 2");
    EXPECT_EQ(a.With("result ").size(), 2u);
    EXPECT_EQ(b.With("came ").size(), 2u);
}

TEST_F(TmpSessionEndToEnd, ThroughACommonGroupAndAgainAfterTheSignatureTurnedStale) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string first = a.Send("tmp 21002 via_group group=" + std::to_string(kGroup));
    ASSERT_TRUE(b.WaitFor("came 21001 via_group"));
    ASSERT_TRUE(a.WaitFor("result " + first));
    EXPECT_EQ(a.With("result ").back(), "result " + first + " 1");
    EXPECT_EQ(Svc("addbuddy count 2"), "ok 1");
    EXPECT_EQ(b.Cmd("session 21001"), "ok 2");

    ASSERT_EQ(Svc("addbuddy stale"), "ok");
    const std::string again = a.Send("tmp 21002 after_stale");
    ASSERT_TRUE(b.WaitFor("came 21001 after_stale"));
    ASSERT_TRUE(a.WaitFor("result " + again));
    EXPECT_EQ(a.With("result " + again), std::vector<std::string>{"result " + again + " 1"});
    // Sent, refused as stale, signature fetched again through the group, sent once more.
    EXPECT_EQ(Svc("addbuddy count 226"), "ok 3");
    EXPECT_EQ(Svc("addbuddy count 2"), "ok 2");
    EXPECT_EQ(b.With("came 21001 after_stale").size(), 1u);
}

}  // namespace
