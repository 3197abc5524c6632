// Remarks: setting one, the walk over every remark once per sign-in, and a
// single read, with a recording sender.
#include "engine/contacts/remark.h"

#include <gtest/gtest.h>

#include "tests/engine/contacts/buddy_fixture.h"

namespace {

using buddy_test::FakeSender;
using buddy_test::U8;
using Lines = std::vector<std::string>;

constexpr uint32_t kNow = 1700000000;

class RemarkTest : public buddy_test::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        remark = new CWeakFinal<CRemark>();
        remark->SetSender(&sender);
        SetLoginServerTime(kNow - 100);
    }
    void TearDown() override {
        sender.DropAll();
        delete remark;
        StoreFixture::TearDown();
    }
    std::string RN(uint64_t uin) { return User(uin) ? U8(User(uin)->strRN) : "(none)"; }
    void Name(uint64_t uin, const char* text) { Users()->GetOrCreateUserInfo(uin)->strRN = text; }
    uint32_t& UpdateTime() { return Users()->ListValues().dwLUT_BRK; }

    FakeSender sender;
    CRemark* remark = nullptr;
};

TEST_F(RemarkTest, SettingARemarkStoresItOnSuccess) {
    Name(5, "old");
    ASSERT_TRUE(remark->SetRemark(5, tag_st_stru16(u"new", -1)));
    EXPECT_EQ(sender.Body(CMD_BUDDY_REMARK), "690000000503" "6e6577");
    // The same uin is pending; another one goes.
    EXPECT_FALSE(remark->SetRemark(5, tag_st_stru16(u"again", -1)));
    EXPECT_TRUE(remark->SetRemark(6, tag_st_stru16(u"x", -1)));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_REMARK), 2u);
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, "69 00"));
    EXPECT_EQ(RN(5), "new");
    EXPECT_EQ(notify.Take(), (Lines{"SetRemark(1,5)", "Remark(5)"}));
    // A uin the stores do not hold is not stored, yet reported.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, "69 00"));
    EXPECT_EQ(User(6), nullptr);
    EXPECT_EQ(notify.Take(), (Lines{"SetRemark(1,6)", "Remark(6)"}));
    // A refusal and a time-out report failure only.
    ASSERT_TRUE(remark->SetRemark(5, tag_st_stru16(u"z", -1)));
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, "69 01"));
    ASSERT_TRUE(remark->SetRemark(5, tag_st_stru16(u"z", -1)));
    ASSERT_TRUE(sender.TimeOut(CMD_BUDDY_REMARK));
    EXPECT_EQ(RN(5), "new");
    EXPECT_EQ(notify.Take(), (Lines{"SetRemark(0,5)", "SetRemark(0,5)"}));
}

TEST_F(RemarkTest, AGroupRemarkLivesInTheGroupStore) {
    GetInfoCenter()->GetGroupStore()->GetOrCreateGroupInfo(500001);
    ASSERT_TRUE(remark->SetRemark(500001, tag_st_stru16(u"club", -1)));
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, "69 00"));
    EXPECT_EQ(U8(GetInfoCenter()->GetGroupStore()->FindGroupInfo(500001)->strRNAM), "club");
}

TEST_F(RemarkTest, TheWalkRunsOncePerSignInAndClearsWhatItDoesNotName) {
    SetBuddies({40, 41, 42, 43});
    Name(40, "ab");
    Name(41, "same");
    Name(42, "gone");
    UpdateTime() = kNow - 1000;  // before this sign-in
    ASSERT_TRUE(remark->UpdateAllUserRemark(3));
    EXPECT_EQ(UpdateTime(), 0u);
    EXPECT_EQ(sender.Body(CMD_BUDDY_REMARK), "6800");
    EXPECT_TRUE(remark->UpdateAllUserRemark(3));  // pending
    EXPECT_EQ(sender.sent[CMD_BUDDY_REMARK], 1);
    // Page 0: the same length with other letters is replaced; identical is not reported.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, "68 00 00000028 02 6364 00000029 04 73616d65"));
    EXPECT_EQ(RN(40), "cd");
    EXPECT_EQ(notify.Take(), Lines{"Remark(40)"});
    EXPECT_EQ(sender.Body(CMD_BUDDY_REMARK), "6801");
    // The last page leaves 42 unnamed: its remark goes.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, "68 01 0000002b 01 7a"));
    EXPECT_EQ(RN(42), "");
    EXPECT_EQ(RN(43), "z");
    EXPECT_EQ(notify.Take(), Lines{"Remark(43,42)"});
    EXPECT_EQ(UpdateTime(), kNow);
    // Once complete in this sign-in, a changed list does not walk again.
    testsupport::LogCapture logs;
    ASSERT_TRUE(remark->UpdateAllUserRemark(3));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_REMARK), 0u);
    EXPECT_TRUE(logs.Contains("Remark", "UpdateAllUserRemark buddy list change ,but this login already update !!"));
}

TEST_F(RemarkTest, TheWalkByTimeWaitsADay) {
    SetBuddies({40});
    for (auto [ago, walks] : std::vector<std::pair<uint32_t, bool>>{{86400, false}, {86401, true}}) {
        SCOPED_TRACE(ago);
        sender.DropAll();
        UpdateTime() = kNow - ago;
        ASSERT_TRUE(remark->UpdateAllUserRemark(2));
        EXPECT_EQ(sender.Pending(CMD_BUDDY_REMARK), walks ? 1u : 0u);
    }
    sender.DropAll();
    ASSERT_TRUE(remark->UpdateAllUserRemark(7));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_REMARK), 0u);
}

TEST_F(RemarkTest, AWalkThatNamesNothingAskedForEnds) {
    SetBuddies({40, 41});
    ASSERT_TRUE(remark->UpdateAllUserRemark(3));
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, "68 00 00000028 01 61"));
    ASSERT_EQ(sender.Pending(CMD_BUDDY_REMARK), 1u);
    // Page 1 names only uins already read (or never asked for): the walk stops unfinished.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, "68 00 00000028 01 61 00000099 01 62"));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_REMARK), 0u);
    EXPECT_EQ(UpdateTime(), 0u);
}

TEST_F(RemarkTest, ASingleReadNeverMarksTheRemarksAsRead) {
    Name(7, "old");
    for (const char* reply : {"6f 01", "6f 00", "6f 00 00000007 03 6e6577"}) {
        SCOPED_TRACE(reply);
        ASSERT_TRUE(remark->UpdateOneRemark(7));
        EXPECT_FALSE(remark->UpdateOneRemark(7));  // pending
        ASSERT_TRUE(sender.Reply(CMD_BUDDY_REMARK, reply));
        EXPECT_EQ(sender.Pending(CMD_BUDDY_REMARK), 0u);
        EXPECT_EQ(UpdateTime(), 0u);
    }
    EXPECT_EQ(RN(7), "new");
    EXPECT_EQ(notify.Take(), Lines{"Remark(7)"});
    // So the walk of this sign-in still runs.
    ASSERT_TRUE(remark->UpdateAllUserRemark(3));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_REMARK), 1u);
}

}  // namespace
