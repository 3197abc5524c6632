// The buddy engine's profile refresh: when base information and VAS flags
// are asked for, what each reply stores, how the server-steered walks end,
// and the batches of long nicknames and head-picture requests.
#include <gtest/gtest.h>

#include "engine/contacts/buddyengine.h"
#include "engine/contacts/contactsiface.h"
#include "engine/core/identity.h"
#include "tests/engine/contacts/buddy_fixture.h"

namespace {

using buddy_test::kSelf;
using buddy_test::U8;
using Lines = std::vector<std::string>;

constexpr uint32_t kNow = 1700000000;

class ProfileTest : public buddy_test::EngineFixture {
protected:
    tag_user_info* Make(uint64_t uin) { return Users()->GetOrCreateUserInfo(uin); }
    void Buddies(uint32_t from, uint32_t to) {
        std::vector<uint64_t> uins;
        for (uint32_t u = from; u <= to; ++u) uins.push_back(u);
        SetBuddies(uins);
    }
};

struct DueCase {
    const char* name;
    int reason;
    int64_t lastAgo;  // seconds before now; -1: never
    bool due;
};

const DueCase kDueCases[] = {
    {"first sign-in, never refreshed", 1, -1, true},
    {"first sign-in, refreshed before", 1, 5, false},
    {"by time, exactly a day", 2, 86400, false},
    {"by time, a day and a second", 2, 86401, true},
    {"list changed, refreshed before this sign-in", 3, 100, true},
    {"list changed, refreshed in this sign-in", 3, 10, false},
};

TEST_F(ProfileTest, BaseInformationAndVasFlagsAreAskedForWhenDue) {
    SetLoginServerTime(kNow - 50);
    for (const DueCase& c : kDueCases) {
        SCOPED_TRACE(c.name);
        for (bool vas : {false, true}) {
            sender.DropAll();
            uint32_t& last = vas ? Users()->ListValues().dwLUT_VAS : Users()->ListValues().dwLUT_BBI;
            last = c.lastAgo < 0 ? 0 : uint32_t(kNow - c.lastAgo);
            ASSERT_TRUE(vas ? engine->UpdateVasFlag(c.reason) : engine->UpdateBaseInfo(c.reason));
            EXPECT_EQ(sender.Pending(vas ? CMD_BUDDY_VASFLAG : CMD_BUDDY_BASEINFO), c.due ? 1u : 0u);
            // Base information always asks for the own details.
            EXPECT_EQ(sender.Pending(CMD_BUDDY_DETAILINFO), vas ? 0u : 1u);
            if (c.reason == 3 && c.due) {
                EXPECT_EQ(last, 0u);
            }
        }
    }
}

TEST_F(ProfileTest, BaseInformationPagesAreStoredUntilTheLastPosition) {
    Buddies(1, 2);
    Make(1)->dwFLAG = 0x80;  // a status-list bit
    ASSERT_TRUE(engine->UpdateBaseInfo(kRefreshFirstLogin));
    EXPECT_EQ(sender.Body(CMD_BUDDY_BASEINFO), "010000000000000000020000" "0000");
    // The position asked for comes back: the next one is asked.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_BASEINFO,
                             "01 00 000000000000 0002 0000 0000 000f 0e 00000001 0003 14 00 01 41 00000010"));
    tag_user_info* one = User(1);
    EXPECT_EQ(one->cGD, 1);  // the server's 0, stored plus 1
    EXPECT_EQ(one->sFI, 3);
    EXPECT_EQ(one->cAGE, 0x14);
    EXPECT_EQ(one->dwFLAG, 0x90u);
    EXPECT_EQ(U8(one->strNK), "A");
    EXPECT_EQ(notify.Take(), Lines{"UserInfo1(1)"});
    EXPECT_EQ(sender.Body(CMD_BUDDY_BASEINFO).substr(16, 8), "00020001");
    EXPECT_EQ(Users()->ListValues().dwLUT_BBI, 0u);
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_BASEINFO,
                             "01 00 000000000000 0002 ffff 0000 000f 0e 00000001 0003 14 00 01 41 00000010"));
    // Nothing changed for user 1; the walk is complete.
    EXPECT_TRUE(notify.Take().empty());
    EXPECT_EQ(sender.Pending(CMD_BUDDY_BASEINFO), 0u);
    EXPECT_EQ(Users()->ListValues().dwLUT_BBI, kNow);
}

TEST_F(ProfileTest, ABaseInformationWalkThatGoesBackEnds) {
    Buddies(1, 2);
    ASSERT_TRUE(engine->UpdateBaseInfo(kRefreshFirstLogin));
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_BASEINFO, "01 00 000000000000 0002 0005 0000 0000"));
    ASSERT_EQ(sender.Pending(CMD_BUDDY_BASEINFO), 1u);
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_BASEINFO, "01 00 000000000000 0002 0003 0000 0000"));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_BASEINFO), 0u);
    EXPECT_EQ(Users()->ListValues().dwLUT_BBI, 0u);
}

TEST_F(ProfileTest, DetailFieldsAreStoredByTheirRules) {
    Make(5)->dwFLAG = 0x40042080;
    ASSERT_TRUE(engine->UpdateDetailInfo(5));
    EXPECT_TRUE(engine->UpdateDetailInfo(5));  // pending
    EXPECT_EQ(sender.sent[CMD_BUDDY_DETAILINFO], 1);
    const std::string body = sender.Body(CMD_BUDDY_DETAILINFO);
    EXPECT_EQ(body.substr(0, 16), "0001000000050000");
    EXPECT_EQ(body.substr(56, 12), "00154e224e40");  // 21 tags, 20002 then 20032
    const std::string fields =
        "000c"
        "4e22 0004 4e69636b"           // 20002 NK
        "4e29 0001 00"                 // 20009 GD: 0 stored as 1
        "4e2e 0002 3778"               // 20014 IALL: '7' gives 1
        "4e2f 0004 33303000"           // 20015 FI: "300" / 3
        "4e31 0001 09"                 // 20017 SYLL: 9 becomes 2
        "4e3f 0004 07d00506"           // 20031 birthday 2000-05-06
        "4e40 000c 000000010000000200000003"  // 20032 country, province, city
        "4e45 0001 21"                 // 20037 AGE
        "520b 0004 00000000"           // 21003 FLAG, kept bits stay
        "520c 0004 00000007"           // 21004 FLAGEX
        "4e26 0000"                    // 20006 empty: left as it was
        "7530 0001 01";                // unknown tag
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_DETAILINFO, "0001 00 00000005 0001 0000 " + fields));
    tag_user_info* u = User(5);
    EXPECT_EQ(U8(u->strNK), "Nick");
    EXPECT_EQ(u->cGD, 1);
    EXPECT_EQ(u->cIALL, 1);
    EXPECT_EQ(u->sFI, 100);
    EXPECT_EQ(u->cSYLL, 2);
    EXPECT_EQ(u->wBHY, 2000);
    EXPECT_EQ(u->cBHM, 5);
    EXPECT_EQ(u->cBHD, 6);
    EXPECT_EQ(u->dwCOUN, 1u);
    EXPECT_EQ(u->dwCITY, 3u);
    EXPECT_EQ(u->cAGE, 0x21);
    EXPECT_EQ(u->dwFLAG, 0x40042080u);
    EXPECT_EQ(u->dwFLAGEX, 7u);
    EXPECT_EQ(notify.Take(), Lines{"UserInfo2(5)"});
}

TEST_F(ProfileTest, DetailPackagesContinueOnlyWhileFewerTagsAreToCome) {
    ASSERT_TRUE(engine->UpdateDetailInfo(6));
    // Two tags to come: asked for in the next package.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_DETAILINFO, "0001 00 00000006 0003 0002 4e29 4e45 0001 4e22 0001 41"));
    EXPECT_EQ(U8(User(6)->strNK), "A");
    EXPECT_TRUE(notify.Take().empty());
    EXPECT_EQ(sender.Body(CMD_BUDDY_DETAILINFO),
              "0001" "00000006" "0003" "0000000000000000000000000000000000000000" "0002" "4e29" "4e45");
    // A package that leaves as many to come ends the walk with what came.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_DETAILINFO, "0001 00 00000006 0004 0002 4e29 4e45 0000"));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_DETAILINFO), 0u);
    EXPECT_EQ(notify.Take(), Lines{"UserInfo2(6)"});
    // A reply about someone else is dropped.
    ASSERT_TRUE(engine->UpdateDetailInfo(6));
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_DETAILINFO, "0001 00 00000007 0001 0000 0001 4e22 0001 42"));
    EXPECT_EQ(User(7), nullptr);
    EXPECT_EQ(U8(User(6)->strNK), "A");
    EXPECT_TRUE(notify.Take().empty());
}

TEST_F(ProfileTest, VasFlagsClearLongNicknamesAndHeadsAndStartTheirRefresh) {
    Buddies(1, 3);
    Make(1)->strLNK = "old";
    Make(2)->strHPATH = "/p/2.bmp";
    Make(2)->dwHTMSN = 9;
    ASSERT_TRUE(engine->UpdateVasFlag(kRefreshFirstLogin));
    EXPECT_EQ(sender.Body(CMD_BUDDY_VASFLAG), "010000");
    // While the flags are coming, long nicknames and head pictures wait.
    EXPECT_TRUE(engine->UpdateLongNickname());
    EXPECT_FALSE(engine->UpdateHeadInfoTimestamp({1}));
    EXPECT_EQ(sender.PendingTotal(), 1u);
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_VASFLAG, "01 0002 02 00000001 0000 00000002 4000"));
    EXPECT_TRUE(User(1)->strLNK.IsEmpty());
    EXPECT_TRUE(User(2)->strHPATH.IsEmpty());
    EXPECT_EQ(User(2)->dwHTMSN, 0u);
    EXPECT_EQ(notify.Take(), (Lines{"LongNick(1)", "Head(2)"}));
    EXPECT_EQ(sender.Body(CMD_BUDDY_VASFLAG), "010002");
    // User 3 has a single flag byte: bit 12 cannot be read, so it has a head picture.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_VASFLAG, "01 ffff 01 00000003 40"));
    EXPECT_EQ(Users()->ListValues().dwLUT_VAS, kNow);
    EXPECT_EQ(sender.Pending(CMD_BUDDY_VASFLAG), 0u);
    // The own long nickname and that of buddies 2 and 3; the own head and buddy 3's.
    std::vector<std::string> bodies;
    for (const std::string& line : sender.log)
        if (line.rfind("103:", 0) == 0 || line.rfind("293:", 0) == 0) bodies.push_back(line);
    EXPECT_EQ(bodies, (Lines{"103:830001" "00002711" "00000000", "103:830002" "00000002" "00000000" "00000003" "00000000",
                             "293:0007010000000001" "0001" "00002711", "293:0007010000000001" "0001" "00000003"}));
}

TEST_F(ProfileTest, AVasWalkThatDoesNotMoveOnEnds) {
    Buddies(1, 1);
    ASSERT_TRUE(engine->UpdateVasFlag(kRefreshFirstLogin));
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_VASFLAG, "01 0000 02 00000001 0000"));
    EXPECT_EQ(sender.PendingTotal(), 0u);
    EXPECT_EQ(Users()->ListValues().dwLUT_VAS, 0u);
    // A reply of another sub-command carries no position: the refresh ends too.
    ASSERT_TRUE(engine->UpdateVasFlag(kRefreshFirstLogin));
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_VASFLAG, "07"));
    EXPECT_EQ(sender.PendingTotal(), 0u);
}

TEST_F(ProfileTest, LongNicknamesGoInBatchesAndFollowTheServersContinuation) {
    Buddies(1, 101);
    ASSERT_TRUE(engine->UpdateLongNickname());
    EXPECT_EQ(sender.sent[CMD_BUDDY_LONGNICKNAME], 3);  // the own one, 100 and 1
    sender.TimeOut(CMD_BUDDY_LONGNICKNAME);              // the own one
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_LONGNICKNAME, "83 00 00000028 00000001 00000003 02 6869 0000fff0 00000001 01 78"));
    EXPECT_EQ(U8(User(1)->strLNK), "hi");
    EXPECT_EQ(User(1)->dwLNKS, 3u);
    EXPECT_EQ(User(0xfff0), nullptr);  // not asked for
    EXPECT_EQ(notify.Take(), Lines{"LongNick(1)"});
    // Uins above 40 are asked again: 41 to 100.
    const std::string again = sender.log.back();
    EXPECT_EQ(again.substr(0, 16), "103:83003c000000");
    // A continuation that leaves every uin ends the walk.
    sender.TimeOut(CMD_BUDDY_LONGNICKNAME);  // the batch of one
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_LONGNICKNAME, "83 00 00000001"));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_LONGNICKNAME), 0u);
}

TEST_F(ProfileTest, HeadPicturesAreAskedInBatchesAndPulledByPriority) {
    Buddies(1, 51);
    ASSERT_TRUE(engine->UpdateHeadInfo());
    EXPECT_EQ(sender.sent[CMD_BUDDY_HEADINFO], 3);  // the own one, 50 and 1
    sender.DropAll();
    Make(2)->dwHTMSN = 7;
    Make(3)->nStatus = kUserStatusOnline;
    ASSERT_TRUE(engine->UpdateHeadInfoTimestamp({1, 2}));
    // Only the time stamp that is new asks for addresses.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_HEADINFO,
                             "0007 00 00000000 00 00000000 00 0002 00000001 00000064 00000000 00000002 00000007 00000000 00000000"));
    EXPECT_EQ(User(1)->dwHTMSN, 100u);
    EXPECT_EQ(sender.Body(CMD_BUDDY_HEADINFO), "0002010000000001" "01" "00000001" "03");
    sender.DropAll();
    // Eleven uins: two address requests.
    std::vector<uint64_t> eleven;
    for (uint64_t u = 1; u <= 11; ++u) eleven.push_back(u);
    ASSERT_TRUE(engine->UpdateHeadInfoUrl(eleven, 3));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_HEADINFO), 2u);
    sender.DropAll();
    ASSERT_TRUE(engine->UpdateHeadInfoUrl({1, 3, 4, kSelf}, 3));
    // 1 and 3 and the own uin have a hash, 4 has none (asked again at 40 by 40),
    // 99 was not asked for.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_HEADINFO,
                             "0002 00 00000000 00 05"
                             " 00000001 0001 03 02 abcd 00000000 00"
                             " 00000003 0001 03 01 ef 00000000 00"
                             " 00002711 0001 03 01 01 00000000 00"
                             " 00000004 0001 03 00 00000000 00"
                             " 00000063 0001 03 01 02 00000000 00"
                             " 0002 0a0b 0100007f 0200007f 00000000"));
    tag_user_info* one = User(1);
    EXPECT_EQ(U8(one->strHURL1), "http://127.0.0.1/GetFile");
    EXPECT_EQ(U8(one->strHURL2), "http://127.0.0.2/GetFile");
    EXPECT_EQ(U8(one->strHSIGN), "0A0B");
    EXPECT_EQ(U8(one->strHHASH), "ABCD");
    EXPECT_EQ(one->cHITYE, 3);
    tag_st_stru16 base;
    ASSERT_TRUE(GetGlobalPath(base));
    EXPECT_EQ(U8(one->strHPATH), U8(base) + "/image/head/1.bmp");
    EXPECT_EQ(User(99), nullptr);
    // The own uin and online users first.
    EXPECT_EQ(hooks.Take(), (Lines{"Pull(3,1)", "Pull(10001,1)", "Pull(1,0)"}));
    EXPECT_EQ(sender.Body(CMD_BUDDY_HEADINFO), "0002010000000001" "01" "00000004" "01");
    // No hash at 40 by 40 either: given up.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_HEADINFO,
                             "0002 00 00000000 00 01 00000004 0001 01 00 00000000 00 0000 00000000 00000000 00000000"));
    EXPECT_EQ(sender.PendingTotal(), 0u);
    EXPECT_TRUE(hooks.Take().empty());
}

TEST_F(ProfileTest, AStoredHeadPictureIsReported) {
    Make(8);
    ASSERT_TRUE(engine->SetUserHeadInfo(8, tag_st_stru16(u"/h/8.bmp", -1), 77));
    EXPECT_EQ(U8(User(8)->strHPATH), "/h/8.bmp");
    EXPECT_EQ(User(8)->dwHTMS, 77u);
    EXPECT_EQ(notify.Take(), Lines{"Head(8)"});
    EXPECT_TRUE(engine->SetUserHeadInfo(9, tag_st_stru16(u"/h/9.bmp", -1), 1));
    EXPECT_EQ(User(9), nullptr);
    EXPECT_TRUE(notify.Take().empty());
}

}  // namespace
