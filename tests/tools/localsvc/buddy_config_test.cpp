// The buddy lines of the loopback service's accounts file.
#include "tools/localsvc/buddy_config.h"

#include <gtest/gtest.h>

#include "tools/localsvc/accounts.h"

namespace {

using localsvc::ParseServiceConfig;
using localsvc::ServiceConfig;

// Parses whole accounts texts with ParseServiceConfig and checks what lands in cfg.buddy: the book
// of an account, the profile of a buddy and the page settings. Books and profiles are maps keyed
// by account number, read with at(), so an entry the parser did not create throws and fails the
// test. The second test feeds one bad line at a time and checks that the error gives its position.
TEST(BuddyConfig, ProfilesTeamsRemarksAndListsAreRead) {
    ServiceConfig cfg;
    std::string err;
    ASSERT_TRUE(ParseServiceConfig("account 10001 00112233445566778899aabbccddeeff alice buddies=20001,20002\n"
                                   "team 10001 3 Old_friends\n"
                                   "teammates 10001 3 20001\n"
                                   "remark 10001 20001 Pal\n"
                                   "black 10001 30001,30002\n"
                                   "reverse 10001 40001\n"
                                   "profile 20001 nick=Erin status=10 lnick=Hi_all head=77 city=5 birth=2001-02-03\n"
                                   "buddypages status=7 detail=3\n",
                                   cfg, err))
        << err;
    const localsvc::BuddyBook& book = cfg.buddy.books.at(10001);
    ASSERT_EQ(book.teams.size(), 1u);
    EXPECT_EQ(book.teams[0].no, 3);
    EXPECT_EQ(book.teams[0].name, "Old friends");
    // The team number sits above the two low bits: team 3 gives 3 * 4 = 12. A buddy in no
    // teammates line gets 0.
    EXPECT_EQ(localsvc::BuddyTeamByte(cfg.buddy, 10001, 20001), 12);
    EXPECT_EQ(localsvc::BuddyTeamByte(cfg.buddy, 10001, 20002), 0);
    EXPECT_EQ(book.remarks.at(20001), "Pal");
    EXPECT_EQ(book.blacks, (std::vector<uint32_t>{30001, 30002}));
    EXPECT_EQ(book.reverse, std::vector<uint32_t>{40001});
    const localsvc::BuddyProfile& p = cfg.buddy.profiles.at(20001);
    EXPECT_EQ(p.nick, "Erin");
    EXPECT_EQ(p.status, 10);
    EXPECT_EQ(p.longNick, "Hi all");
    EXPECT_EQ(p.headTime, 77u);
    EXPECT_EQ(p.details.at(20032), (localsvc::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
    // The year is stored high byte first, 2001 being 0x07D1, followed by one byte each for month
    // and day.
    EXPECT_EQ(p.details.at(20031), (localsvc::Bytes{0x07, 0xD1, 2, 3}));
    EXPECT_EQ(cfg.buddy.pages.status, 7);
    EXPECT_EQ(cfg.buddy.pages.detail, 3);
    // The buddypages line does not mention base, so this is its default.
    EXPECT_EQ(cfg.buddy.pages.base, 100);
}

TEST(BuddyConfig, ABadLineNamesItself) {
    for (const char* line : {"team 10001 300 x", "teammates 10001 1 20001,x", "remark 10001 0 x",
                             "profile 20001 age=300", "profile 20001 colour=red", "buddypages status=0",
                             "black 10001", "profile x"}) {
        SCOPED_TRACE(line);
        ServiceConfig cfg;
        std::string err;
        // The leading newline puts the bad line second, which shows that blank lines are counted
        // too.
        EXPECT_FALSE(ParseServiceConfig(std::string("\n") + line + "\n", cfg, err));
        EXPECT_EQ(err.substr(0, 7), "line 2:");
    }
}

}  // namespace
