// Adding buddies between clients against the loopback service, on every
// verification path: anybody may add (0), a request message (1) accepted
// with add-back, refused, or answered the old way, nobody may (2), one
// question (3) answered right and wrong, several questions (4) answered in
// the message and accepted; the validate code is shown as a picture and
// checked before the add goes out; a wrong code is reported.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/contacts/addbuddy_peers.h"

namespace {

using abpeers::Peer;

constexpr uint32_t kA = 22001;
constexpr uint32_t kAnybody = 22002;
constexpr uint32_t kMessage = 22003;
constexpr uint32_t kNobody = 22004;
constexpr uint32_t kQuestion = 22005;
constexpr uint32_t kQuestions = 22006;
constexpr uint32_t kRefuser = 22007;
constexpr uint32_t kOldStyle = 22008;

std::string U(uint32_t uin) { return std::to_string(uin); }

class AddBuddyEndToEnd : public abpeers::Peers {
protected:
    void SetUp() override {
        StartService({{kA, "ann"},
                      {kAnybody, "ben"},
                      {kMessage, "cid"},
                      {kNobody, "dan"},
                      {kQuestion, "eve"},
                      {kQuestions, "fay"},
                      {kRefuser, "gus"},
                      {kOldStyle, "hal"}},
                     "verify 22002 0\n"
                     "verify 22003 1\n"
                     "verify 22004 2\n"
                     "verify 22005 3 q=your_pet?:Cat\n"
                     "verify 22006 4 q=one?:1 q=two?:2\n"
                     "verify 22007 1\n"
                     "verify 22008 1\n");
        ASSERT_EQ(Svc("addbuddy code K7Q2"), "ok");
    }

    // Prepares the add and returns the preparation event ("prepare R TYPE KEYLEN MSG").
    std::string Prepare(Peer& p, uint32_t uin, size_t nth = 1) {
        EXPECT_EQ(p.Cmd("prepare " + U(uin)), "ok");
        EXPECT_TRUE(p.WaitFor("prepare ", nth));
        auto all = p.With("prepare ");
        return all.size() >= nth ? all[nth - 1] : "";
    }
    // The shell after showing the picture: the code read, the key of the code, the picture dropped.
    void RequestWithCode(Peer& p, uint32_t uin, const std::string& more = "", const std::string& code = "k7q2") {
        EXPECT_EQ(p.Cmd("request " + U(uin) + " clearkey code=" + code + " key=shown " + more), "ok");
    }
};

TEST_F(AddBuddyEndToEnd, AnybodyNobodyAndOneQuestion) {
    Peer& a = Client(kA);
    Peer& ben = Client(kAnybody);

    // 0: the picture, the code checked, added at once; the other side hears it.
    std::string prepared = Prepare(a, kAnybody);
    EXPECT_EQ(prepared.substr(0, 12), "prepare 1 0 ");
    EXPECT_NE(prepared.substr(12, 2), "0 ");  // the picture's bytes
    RequestWithCode(a, kAnybody);
    ASSERT_TRUE(a.WaitFor("request "));
    EXPECT_EQ(a.With("request "), std::vector<std::string>{"request 0 0 -"});
    EXPECT_TRUE(a.HasBuddy(kAnybody));
    ASSERT_TRUE(ben.WaitFor("notice "));
    EXPECT_EQ(ben.With("notice "), std::vector<std::string>{"notice 22001 2 0 -"});

    // 2: nobody may add; no validate code is asked.
    const std::string codes = Svc("addbuddy count 174");
    EXPECT_EQ(Prepare(a, kNobody, 2), "prepare 1 2 0 -");
    EXPECT_EQ(Svc("addbuddy count 174"), codes);

    // 3: the picture and the question; the check fetches the question with the key; then the answer.
    Client(kQuestion);
    EXPECT_EQ(Prepare(a, kQuestion, 3).substr(0, 12), "prepare 1 3 ");
    EXPECT_EQ(a.With("prepare ")[2].substr(a.With("prepare ")[2].size() - 9), "your_pet?");
    RequestWithCode(a, kQuestion);
    ASSERT_TRUE(a.WaitFor("prepare ", 4));
    EXPECT_EQ(a.With("prepare ")[3], "prepare 1 3 8 your_pet?");
    EXPECT_EQ(a.Cmd("request 22005 answer=dog"), "ok");
    ASSERT_TRUE(a.WaitFor("request ", 2));
    EXPECT_EQ(a.With("request ")[1], "request 7 3 your_pet?");
    EXPECT_FALSE(a.HasBuddy(kQuestion));
    EXPECT_EQ(a.Cmd("request 22005 answer=cat team=0 remark=Eve"), "ok");
    ASSERT_TRUE(a.WaitFor("request ", 3));
    EXPECT_EQ(a.With("request ")[2], "request 0 3 your_pet?");
    EXPECT_TRUE(a.HasBuddy(kQuestion));

    // A wrong code.
    Client(kMessage);
    Prepare(a, kMessage, 5);
    RequestWithCode(a, kMessage, "msg=hi", "nope");
    ASSERT_TRUE(a.WaitFor("request ", 4));
    EXPECT_EQ(a.With("request ")[3], "request 2 1 hi");
}

TEST_F(AddBuddyEndToEnd, RequestsWithAMessageAcceptedRefusedAndTheOldWay) {
    Peer& a = Client(kA);
    Peer& cid = Client(kMessage);
    Peer& fay = Client(kQuestions);
    Peer& gus = Client(kRefuser);
    Peer& hal = Client(kOldStyle);

    // 1, accepted with add-back: both sides have the other as a buddy.
    EXPECT_EQ(Prepare(a, kMessage).substr(0, 12), "prepare 1 1 ");
    RequestWithCode(a, kMessage, "msg=hello_cid team=0");
    ASSERT_TRUE(a.WaitFor("request "));
    EXPECT_EQ(a.With("request ").back(), "request 0 1 hello_cid");
    EXPECT_FALSE(a.HasBuddy(kMessage));
    ASSERT_TRUE(cid.WaitFor("notice "));
    EXPECT_EQ(cid.With("notice "), std::vector<std::string>{"notice 22001 4 0 hello_cid"});
    EXPECT_EQ(cid.Cmd("accept 22001 back team=0 remark=Ann"), "ok");
    ASSERT_TRUE(cid.WaitFor("accept "));
    EXPECT_EQ(cid.With("accept "), std::vector<std::string>{"accept 0 22001"});
    EXPECT_TRUE(cid.HasBuddy(kA));
    ASSERT_TRUE(a.WaitFor("notice 22003"));
    EXPECT_EQ(a.With("notice 22003"), std::vector<std::string>{"notice 22003 6 0 -"});
    EXPECT_TRUE(a.HasBuddy(kMessage));

    // 4: several questions, the answers as the message; accepted without add-back.
    EXPECT_EQ(Prepare(a, kQuestions, 2).substr(0, 12), "prepare 1 4 ");
    RequestWithCode(a, kQuestions);
    ASSERT_TRUE(a.WaitFor("prepare ", 3));
    EXPECT_EQ(a.With("prepare ")[2], "prepare 1 4 8 one?_two?_");
    EXPECT_EQ(a.Cmd("request 22006 msg=1_2"), "ok");
    ASSERT_TRUE(fay.WaitFor("notice "));
    EXPECT_EQ(fay.With("notice "), std::vector<std::string>{"notice 22001 4 0 1_2"});
    EXPECT_EQ(fay.Cmd("accept 22001"), "ok");
    ASSERT_TRUE(fay.WaitFor("accept "));
    EXPECT_EQ(fay.With("accept "), std::vector<std::string>{"accept 0 22001"});
    EXPECT_FALSE(fay.HasBuddy(kA));
    ASSERT_TRUE(a.WaitFor("notice 22006"));
    EXPECT_EQ(a.With("notice 22006"), std::vector<std::string>{"notice 22006 1 0 -"});
    EXPECT_TRUE(a.HasBuddy(kQuestions));

    // Refused with a reason: no buddy.
    Prepare(a, kRefuser, 4);
    RequestWithCode(a, kRefuser, "msg=me?");
    ASSERT_TRUE(gus.WaitFor("notice "));
    EXPECT_EQ(gus.Cmd("refuse 22001 reason=not_now"), "ok");
    ASSERT_TRUE(a.WaitFor("notice 22007"));
    EXPECT_EQ(a.With("notice 22007"), std::vector<std::string>{"notice 22007 3 0 not_now"});
    EXPECT_FALSE(a.HasBuddy(kRefuser));

    // The old way: the request arrives as old system message 2, the answer goes as command 11.
    ASSERT_EQ(Svc("addbuddy style old"), "ok");
    Prepare(a, kOldStyle, 5);
    RequestWithCode(a, kOldStyle, "msg=old_hello team=0");
    ASSERT_TRUE(hal.WaitFor("notice "));
    EXPECT_EQ(hal.With("notice "), std::vector<std::string>{"notice 22001 4 1 old_hello"});
    EXPECT_EQ(hal.Cmd("accept 22001"), "ok");
    ASSERT_TRUE(hal.WaitFor("accept "));
    EXPECT_EQ(hal.With("accept "), std::vector<std::string>{"accept 0 22001"});
    ASSERT_TRUE(a.WaitFor("notice 22008"));
    EXPECT_EQ(a.With("notice 22008"), std::vector<std::string>{"notice 22008 1 1 -"});
    EXPECT_TRUE(a.HasBuddy(kOldStyle));
    EXPECT_EQ(Svc("addbuddy pending"), "ok 0");
}

TEST_F(AddBuddyEndToEnd, FindingAUser) {
    Peer& a = Client(kA);
    EXPECT_EQ(a.Cmd("find 22003"), "ok");
    EXPECT_EQ(a.Cmd("find 22999"), "ok");
    ASSERT_TRUE(a.WaitFor("find ", 2));
    EXPECT_EQ(a.With("find "), (std::vector<std::string>{"find 1 22003 cid", "find 0 22999 -"}));
}

}  // namespace
