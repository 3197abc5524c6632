// The verify lines of the loopback service's accounts file, and the notice
// bodies its add-buddy module builds for each kind.
#include "tools/localsvc/addbuddy_config.h"

#include <gtest/gtest.h>

#include "tools/localsvc/accounts.h"
#include "tools/localsvc/addbuddy_server.h"

namespace {

using localsvc::ParseServiceConfig;
using localsvc::ServiceConfig;

// Parses accounts text with ParseServiceConfig and reads the rules back through RuleOf, then
// compares the notice bodies NoticeBody builds, as hex text, with expected ones. Both functions
// return false on failure and hand their results back through reference parameters, so a result is
// looked at only after the return value has been checked. The two tests share no state.
TEST(AddBuddyConfig, VerifyLinesAndTheirErrors) {
    ServiceConfig cfg;
    std::string err;
    // The first colon word splits into question and answer, and underscores stand for spaces
    // because spaces separate the words of a line.
    ASSERT_TRUE(ParseServiceConfig("verify 10001 3 q=your_pet?:Cat\n"
                                   "verify 10002 4 q=one?:1 q=two?:2\n"
                                   "verify 10003 0\n",
                                   cfg, err))
        << err;
    const localsvc::AddBuddyRule& q = cfg.addbuddy.RuleOf(10001);
    EXPECT_EQ(q.type, 3);
    ASSERT_EQ(q.questions.size(), 1u);
    EXPECT_EQ(q.questions[0].first, "your pet?");
    EXPECT_EQ(q.questions[0].second, "Cat");
    EXPECT_EQ(cfg.addbuddy.RuleOf(10002).questions.size(), 2u);
    EXPECT_EQ(cfg.addbuddy.RuleOf(10003).type, 0);
    // Without a line a request message is asked for.
    EXPECT_EQ(cfg.addbuddy.RuleOf(10009).type, 1);

    // In order: no type, type 5, account 0, type 3 without a question, a question without an
    // answer, and an option word that is not q=.
    for (const char* bad : {"verify 10001\n", "verify 10001 5\n", "verify 0 1\n", "verify 10001 3\n",
                            "verify 10001 4 q=no_answer\n", "verify 10001 1 question=x:y\n"}) {
        ServiceConfig c;
        std::string why;
        EXPECT_FALSE(ParseServiceConfig(bad, c, why)) << bad;
        EXPECT_EQ(why.rfind("line 1: ", 0), 0u) << bad << why;
    }
}

TEST(AddBuddyConfig, NoticeBodiesByKind) {
    struct Case {
        const char* kind;
        bool old;
        uint16_t sub;
        std::string hex;
    } cases[] = {
        {"old1", true, 1, ""},
        {"old3", true, 3, "351f0000"},
        {"old43", true, 43, "070000"},
        {"old44", true, 44, "0135070000"},
        {"188", false, 188, "00070000"},
        {"190", false, 190, "0001350000"},
    };
    // The text "5" is byte 35: old3 ends it with 1f, old44 and 190 put its length 01 before it.
    // The number 7 shows up as byte 07.
    for (const Case& c : cases) {
        bool old = false;
        uint16_t sub = 0;
        localsvc::Bytes body;
        ASSERT_TRUE(localsvc::AddBuddyServer::NoticeBody(c.kind, "5", 7, old, sub, body)) << c.kind;
        EXPECT_EQ(old, c.old) << c.kind;
        EXPECT_EQ(sub, c.sub) << c.kind;
        EXPECT_EQ(localsvc::ToHex(body), c.hex) << c.kind;
    }
    bool old = false;
    uint16_t sub = 0;
    localsvc::Bytes body;
    EXPECT_FALSE(localsvc::AddBuddyServer::NoticeBody("old9", "", 0, old, sub, body));
    EXPECT_FALSE(localsvc::AddBuddyServer::NoticeBody("185", "", 0, old, sub, body));
}

}  // namespace
