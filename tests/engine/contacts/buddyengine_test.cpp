// The buddy engine's teams, statuses and lists: what it asks the server,
// what it stores and which notifications it raises, with a recording sender
// and the manual clock.
#include "engine/contacts/buddyengine.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/contacts/contactsiface.h"
#include "tests/engine/contacts/buddy_fixture.h"

namespace {

using buddy_test::kSelf;
using Lines = std::vector<std::string>;

std::string U32Hex(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// A status entry: uin, status, the bytes at offsets 20 and 21, flags.
std::string Entry(uint32_t uin, uint16_t status, const char* b20b21 = "0000", uint32_t flags = 0) {
    char s[8];
    std::snprintf(s, sizeof s, "%04x", status);
    return U32Hex(uin) + "00 7f000001 0000 " + s + " 0f29 00 00000005 " + b20b21 + " 000000000000000000 " +
           U32Hex(flags) + " 0000 00 0000 0000";
}

std::string Push(uint32_t uin, uint16_t status, uint32_t flags = 0) {
    char s[8];
    std::snprintf(s, sizeof s, "%04x", status);
    return U32Hex(uin) + "00 7f000001 0000 " + s + " 0f29 " + std::string(32, '0') + U32Hex(flags) +
           " 00000000 0000 00";
}

class BuddyEngineTest : public buddy_test::EngineFixture {
protected:
    int32_t Status(uint64_t uin) { return User(uin) ? User(uin)->nStatus : -1; }
    void SetStatus(uint64_t uin, int32_t status) { Users()->GetOrCreateUserInfo(uin)->nStatus = status; }
    void PushBody(const std::string& hex) {
        tag_pt_cs_svrpush* p = tag_pt_cs_svrpush::CreateInstance();
        buddy_test::Bytes b = buddy_test::Unhex(hex.c_str());
        p->bufBody.Assign(b.data(), int(b.size()));
        tag_pt_cs_rq* reply = nullptr;
        IZRCmdCodec* codec = nullptr;
        engine->OnServerPushMsg(CMD_BUDDY_STATUSPUSH, p, &reply, &codec);
        EXPECT_EQ(reply, nullptr);
        p->UnlockRelease();
    }
};

// ---- teams ----

TEST_F(BuddyEngineTest, TeamsAreStoredInOrderAndTheLaterOfTwoEqualOrdersWins) {
    Users()->ListValues().dwBTSEQ = 4;
    ASSERT_TRUE(engine->UpdateTeam());
    EXPECT_EQ(sender.Body(CMD_BUDDY_UPDATETEAM), "1f0100000004");
    // Pending: not asked again.
    EXPECT_TRUE(engine->UpdateTeam());
    EXPECT_EQ(sender.sent[CMD_BUDDY_UPDATETEAM], 1);
    // Teams 7 (order 2), 3 (order 0), 5 and then 6 (both order 1).
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_UPDATETEAM,
                             "1f 00 00000009 0000 07 02 01 63 03 00 01 61 05 01 01 78 06 01 01 62"));
    tag_listuserteam* teams = nullptr;
    ASSERT_TRUE(Users()->GetTeamList(&teams));
    std::vector<std::string> got;
    for (tag_user_team_info* t : teams->vTeams) got.push_back(std::to_string(t->dwTeamId) + buddy_test::U8(t->strName));
    teams->UnlockRelease();
    EXPECT_EQ(got, (Lines{"3a", "6b", "7c"}));
    EXPECT_EQ(Users()->ListValues().dwBTSEQ, 9u);
    EXPECT_EQ(notify.Take(), Lines{"Teams"});

    // No change: nothing is touched.
    ASSERT_TRUE(engine->UpdateTeam());
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_UPDATETEAM, "1f 01"));
    EXPECT_TRUE(notify.Take().empty());
    EXPECT_EQ(Users()->ListValues().dwBTSEQ, 9u);
}

// ---- status list ----

TEST_F(BuddyEngineTest, AStatusPassWalksPagesAndTakesUnreportedBuddiesOffline) {
    SetBuddies({1, 2, 3, 4, kSelf});
    SetStatus(3, kUserStatusOnline);
    SetStatus(4, kUserStatusOnline);
    hooks.sessions.insert(4);
    engine->SetTmpOnline(4);  // known and online: its session marks it
    ASSERT_TRUE(engine->UpdateStatus());
    EXPECT_EQ(sender.Body(CMD_BUDDY_QUERYSTATUS), "0200000000");
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_QUERYSTATUS, "00 " + Entry(1, 10, "0000", 0x80)));
    // The next page starts past the largest uin of this one.
    EXPECT_EQ(sender.Body(CMD_BUDDY_QUERYSTATUS), "0200000002");
    EXPECT_TRUE(notify.Take().empty());
    // Buddy 2 keeps its status but the bytes 0 and 2 report it; the own uin is skipped.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_QUERYSTATUS,
                             "01 " + Entry(2, 20, "0002") + Entry(uint32_t(kSelf), 10)));
    EXPECT_EQ(Status(1), 10);
    EXPECT_EQ(Status(2), 20);
    EXPECT_EQ(Status(3), 20);  // in no page: offline
    EXPECT_EQ(Status(4), 10);  // in no page but not from the status list: stays
    EXPECT_EQ(User(1)->dwStatusWord, 5u);
    EXPECT_EQ(User(1)->sClientVer, 3881);
    EXPECT_EQ(User(1)->dwFLAG & 0x40000080u, 0x80u);
    EXPECT_EQ(notify.Take(), (Lines{"Status(1,2,3)", "UserInfo1(1)"}));
    // The buddies reported while stored offline have their head picture time stamps asked for.
    EXPECT_EQ(sender.Body(CMD_BUDDY_HEADINFO), "000701000000000100020000000100000002");
}

TEST_F(BuddyEngineTest, AStatusPassThatStopsChangesNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        int requests;  // status requests sent in all
    };
    const std::vector<Case> cases = {
        {"no entries and more to come", {"00"}, 1},
        {"a page of uins before the start", {"00 " + Entry(5, 10), "00 " + Entry(4, 10)}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender.DropAll();
        sender.sent.clear();
        SetBuddies({4, 5});
        SetStatus(4, kUserStatusOnline);
        SetStatus(5, kUserStatusOffline);
        ASSERT_TRUE(engine->UpdateStatus());
        for (const std::string& page : c.pages) ASSERT_TRUE(sender.Reply(CMD_BUDDY_QUERYSTATUS, page));
        EXPECT_EQ(sender.Pending(CMD_BUDDY_QUERYSTATUS), 0u);
        EXPECT_EQ(sender.sent[CMD_BUDDY_QUERYSTATUS], c.requests);
        EXPECT_EQ(Status(4), 10);
        EXPECT_EQ(Status(5), 20);
        EXPECT_TRUE(notify.Take().empty());
    }
}

TEST_F(BuddyEngineTest, APageEndingAtTheLastUinEndsThePass) {
    SetBuddies({0xFFFFFFFFull});
    ASSERT_TRUE(engine->UpdateStatus());
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_QUERYSTATUS, "00 " + Entry(0xFFFFFFFFu, 10)));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_QUERYSTATUS), 0u);
    EXPECT_EQ(Status(0xFFFFFFFFull), 10);
    EXPECT_EQ(notify.Take(), Lines{"Status(4294967295)"});
}

// ---- status push ----

TEST_F(BuddyEngineTest, AStatusPushChangesAListedUserOnly) {
    SetBuddies({7});
    Users()->AddToList(kUserListStranger, 8);
    Users()->GetOrCreateUserInfo(8);
    Users()->GetOrCreateUserInfo(9);  // known, on no list
    PushBody(Push(7, 10, 0x40000000));
    EXPECT_EQ(Status(7), 10);
    EXPECT_EQ(User(7)->dwFLAG, 0x40000000u);
    EXPECT_EQ(notify.Take(), (Lines{"Status(7)", "UserInfo1(7)"}));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_HEADINFO), 1u);
    PushBody(Push(8, 30));
    EXPECT_EQ(Status(8), 30);
    EXPECT_EQ(notify.Take(), Lines{"Status(8)"});
    // Someone on no list of ours, the own uin, a short body: nothing.
    PushBody(Push(9, 10));
    PushBody(Push(uint32_t(kSelf), 10));
    PushBody(Push(7, 20).substr(0, 40));
    EXPECT_EQ(Status(9), 20);
    EXPECT_EQ(Status(7), 10);
    EXPECT_TRUE(notify.Take().empty());
}

// ---- temporary online ----

TEST_F(BuddyEngineTest, ATemporaryOnlineMarkEndsWithTheManualClock) {
    engine->Start(300);
    Users()->GetOrCreateUserInfo(20);
    engine->SetTmpOnline(20);
    EXPECT_EQ(Status(20), 10);
    EXPECT_TRUE(engine->IsTmpOnline(20));
    EXPECT_EQ(notify.Take(), Lines{"Status(20)"});
    // Still online after 110 s; the mark ends by the check after 120 s.
    Advance(110000);
    EXPECT_EQ(Status(20), 10);
    EXPECT_TRUE(notify.Take().empty());
    Advance(10000);
    EXPECT_EQ(Status(20), 20);
    EXPECT_FALSE(engine->IsTmpOnline(20));
    EXPECT_EQ(notify.Take(), Lines{"Status(20)"});
}

// The buddy engine's log lines about temporary marks, as they are written.
std::vector<std::string>& TmpLines() {
    static auto* v = new std::vector<std::string>;
    return *v;
}

// The check of temporary marks keeps the 10-second grid from Start, but its
// timer stands only while someone is marked, set for the tick at which the
// earliest mark ends: each mark ends at the tick where a check every 10 s
// ends it, with the same lines, and in between nothing is due.
TEST_F(BuddyEngineTest, TheTemporaryMarksCheckHasATimerOnlyWhileSomeoneIsMarked) {
    IMLogSetHook([](int, const char* module, const char* text) {
        if (module && std::string(module) == "BuddyEngine" && std::strstr(text, "Tmp Online")) TmpLines().push_back(text);
    });
    CMsgTimerQueue* q = CMsgTimerQueue::Instance();
    engine->Start(300);  // t = 0
    const size_t started = q->TimerCount();
    EXPECT_EQ(q->MsToNextTimer(), 300000) << "only the status timer: nobody is marked";
    Users()->GetOrCreateUserInfo(20);
    Users()->GetOrCreateUserInfo(21);

    Advance(35500);
    engine->SetTmpOnline(20);  // ends at 155 s: the tick of 160 s ends it
    EXPECT_EQ(q->TimerCount(), started + 1);
    EXPECT_EQ(q->MsToNextTimer(), 160000 - 35500);
    Advance(50000);
    engine->SetTmpOnline(21);  // at 85.5 s: ends at 205 s, by the tick of 210 s
    EXPECT_EQ(q->MsToNextTimer(), 160000 - 85500);
    Advance(160000 - 85500 - 1);
    EXPECT_TRUE(engine->IsTmpOnline(20));
    EXPECT_TRUE(TmpLines().empty());
    notify.Take();
    Advance(1);
    EXPECT_EQ(Status(20), 20);
    EXPECT_EQ(Status(21), 10);
    EXPECT_EQ(notify.Take(), Lines{"Status(20)"});
    EXPECT_EQ(TmpLines(), (Lines{"OnTimer Change Tmp Online to offline,[20]",
                                 "OnTimer Change Tmp Online to offline,notify UI OnStatusChange"}));
    TmpLines().clear();
    EXPECT_EQ(q->MsToNextTimer(), 50000) << "set again for the next mark's end";
    Advance(49999);
    EXPECT_EQ(Status(21), 10);
    Advance(1);
    EXPECT_EQ(Status(21), 20);
    EXPECT_EQ(TmpLines(), (Lines{"OnTimer Change Tmp Online to offline,[21]",
                                 "OnTimer Change Tmp Online to offline,notify UI OnStatusChange"}));
    TmpLines().clear();
    // Nobody marked: only the status timer is left.
    EXPECT_EQ(q->TimerCount(), started);
    EXPECT_EQ(q->MsToNextTimer(), 300000 - 210000);

    // A mark long after, on the same grid: made at 305 s, it ends at 425 s and
    // the tick of 430 s ends it.
    Advance(95000);
    engine->SetTmpOnline(20);
    EXPECT_EQ(q->TimerCount(), started + 1);
    Advance(124999);
    EXPECT_EQ(Status(20), 10);
    Advance(1);
    EXPECT_EQ(Status(20), 20);
    EXPECT_EQ(TmpLines().size(), 2u);
    EXPECT_EQ(q->TimerCount(), started);
    IMLogSetHook(nullptr);
}

TEST_F(BuddyEngineTest, ATemporarySessionDecidesForUsersNotOffline) {
    // A user without information is taken only with a session, and then fetched.
    engine->SetTmpOnline(30);
    EXPECT_EQ(User(30), nullptr);
    hooks.sessions.insert(30);
    engine->SetTmpOnline(30);
    ASSERT_NE(User(30), nullptr);
    EXPECT_EQ(Status(30), 10);
    EXPECT_EQ(notify.Take(), Lines{"Status(30)"});
    EXPECT_EQ(sender.Pending(CMD_BUDDY_DETAILINFO), 1u);
    // A second mark within 120 s only moves its end, with a session; without one nothing.
    Advance(60000);
    engine->SetTmpOnline(30);
    EXPECT_TRUE(notify.Take().empty());
    hooks.sessions.clear();
    Advance(61000);
    engine->CheckTmpOnline();
    EXPECT_EQ(Status(30), 10);  // moved to 180 s
    Advance(60000);
    engine->SetTmpOnline(30);   // no session: the mark stays where it was
    engine->CheckTmpOnline();
    EXPECT_EQ(Status(30), 20);
}

// ---- own status ----

TEST_F(BuddyEngineTest, GoingOfflineTakesEveryoneOfflineAndStopsTheTimers) {
    engine->Start(300);
    engine->SetSelfStatus(10);
    SetStatus(40, kUserStatusOnline);
    SetStatus(41, 30);
    Users()->GetOrCreateUserInfo(42);
    engine->SetTmpOnline(42);
    notify.Take();
    const size_t timers = CMsgTimerQueue::Instance()->TimerCount();
    engine->SetSelfStatus(20);
    EXPECT_EQ(Status(40), 20);
    EXPECT_EQ(Status(41), 20);
    EXPECT_EQ(Status(kSelf), 20);
    EXPECT_EQ(engine->TmpOnlineCount(), 0u);
    EXPECT_EQ(CMsgTimerQueue::Instance()->TimerCount(), timers - 2);
    EXPECT_EQ(notify.Take(), Lines{"Status(10001)"});
    // Offline already: no timer stops and nobody else changes. (Started
    // again, only the status timer stands: the temporary marks' check has a
    // timer only while someone is marked.)
    engine->Start(300);
    SetStatus(40, kUserStatusOnline);
    engine->SetSelfStatus(20);
    EXPECT_EQ(Status(40), 10);
    EXPECT_EQ(CMsgTimerQueue::Instance()->TimerCount(), timers - 1);
}

TEST_F(BuddyEngineTest, TheStatusTimerRunsAtTheCorrectedInterval) {
    struct Case {
        int elapse;
        uint32_t seconds;
    };
    for (Case c : {Case{179, 300}, Case{180, 180}, Case{1200, 1200}, Case{1201, 300}}) {
        SCOPED_TRACE(c.elapse);
        sender.DropAll();
        sender.sent.clear();
        engine->Start(c.elapse);
        Advance(c.seconds * 1000 - 1000);
        EXPECT_EQ(sender.sent[CMD_BUDDY_QUERYSTATUS], 0);
        Advance(1000);
        EXPECT_EQ(sender.sent[CMD_BUDDY_QUERYSTATUS], 1);
    }
}

// ---- buddy list ----

TEST_F(BuddyEngineTest, TheBuddyListReplacesTheSetAndReportsChanges) {
    Users()->AddToList(kUserListStranger, 2);
    Users()->AddToList(kUserListBlack, 3);
    bool changed = false;
    ASSERT_TRUE(engine->ResetUinList({{1, 1, 4}, {2, 1, 0}, {3, 10, 8}}, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(User(1)->cCF, 4);
    EXPECT_EQ(User(3)->cUT, 10);
    EXPECT_FALSE(Users()->IsStranger(2));
    EXPECT_FALSE(Users()->IsInBlackList(3));
    EXPECT_EQ(notify.Take(), Lines{"BuddyList"});
    // The same list: no change.
    ASSERT_TRUE(engine->ResetUinList({{1, 1, 4}, {2, 1, 0}, {3, 10, 8}}, changed));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(notify.Take().empty());
    // A buddy moved to another team, or one gone: a change.
    ASSERT_TRUE(engine->ResetUinList({{1, 1, 8}, {2, 1, 0}, {3, 10, 8}}, changed));
    EXPECT_TRUE(changed);
    ASSERT_TRUE(engine->ResetUinList({{1, 1, 8}, {2, 1, 0}}, changed));
    EXPECT_TRUE(changed);
    std::vector<uint64_t> buddies;
    Users()->GetBuddyList(buddies);
    EXPECT_EQ(buddies, (std::vector<uint64_t>{1, 2}));
}

TEST_F(BuddyEngineTest, AddingABuddyOrAStranger) {
    hooks.sessions.insert(50);
    Users()->AddToList(kUserListStranger, 50);
    ASSERT_TRUE(engine->AddBuddy(50, 3, tag_st_stru16(u"pal", -1)));
    EXPECT_TRUE(Users()->IsBuddy(50));
    EXPECT_FALSE(Users()->IsStranger(50));
    EXPECT_EQ(User(50)->cCF, 12);
    EXPECT_EQ(buddy_test::U8(User(50)->strRN), "pal");
    EXPECT_EQ(hooks.Take(), (Lines{"Temp.Delete(50)", "Recent(50,1,0)"}));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_DETAILINFO), 1u);
    EXPECT_EQ(sender.Pending(CMD_BUDDY_LONGNICKNAME), 1u);
    EXPECT_EQ(sender.Pending(CMD_BUDDY_HEADINFO), 1u);
    tag_st_buf block;
    block.Assign("0123456789abcdef", 16);
    ASSERT_TRUE(engine->AddStranger(51, 1265, 7, block));
    EXPECT_TRUE(Users()->IsStranger(51));
    EXPECT_EQ(User(51)->sClientVer, 1265);
    EXPECT_EQ(User(51)->sFI, 7);
    EXPECT_EQ(buddy_test::Str(User(51)->bufTempSession), "0123456789abcdef");
    EXPECT_TRUE(engine->UpdateStrangerInfo(51, 1300, 8, tag_st_buf()));
    EXPECT_EQ(User(51)->sClientVer, 1300);
    EXPECT_FALSE(engine->UpdateStrangerInfo(52, 1, 1, tag_st_buf()));
}

// ---- black list and reverse list ----

TEST_F(BuddyEngineTest, TheBlackListWalksItsPagesAndDropsWhatTheServerNoLongerLists) {
    ASSERT_TRUE(engine->UpdateBlackList(1));
    EXPECT_TRUE(engine->UpdateBlackList(1));  // pending
    EXPECT_EQ(sender.sent[CMD_BUDDY_BLACKLIST], 1);
    EXPECT_EQ(sender.Body(CMD_BUDDY_BLACKLIST), "0100000000" "01" "000c" "000000000000000000000000");
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_BLACKLIST, "00 00 00 00000005 02 01 02 00000061 00000062"));
    EXPECT_EQ(sender.Body(CMD_BUDDY_BLACKLIST).substr(10, 2), "02");
    // The page index equal to the count ends the walk.
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_BLACKLIST, "00 00 00 00000005 02 02 01 00000063"));
    EXPECT_EQ(sender.Pending(CMD_BUDDY_BLACKLIST), 0u);
    std::vector<uint64_t> blacks;
    Users()->GetBlackList(blacks);
    EXPECT_EQ(blacks, (std::vector<uint64_t>{0x61, 0x62, 0x63}));
    EXPECT_EQ(notify.Take(), Lines{"BlackList"});
    // The next walk carries the sequence; an entry gone from the server goes here too.
    ASSERT_TRUE(engine->UpdateBlackList(1));
    EXPECT_EQ(sender.Body(CMD_BUDDY_BLACKLIST).substr(2, 8), "00000005");
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_BLACKLIST, "00 00 00 00000006 01 01 01 00000062"));
    Users()->GetBlackList(blacks);
    EXPECT_EQ(blacks, std::vector<uint64_t>{0x62});
    EXPECT_EQ(notify.Take(), Lines{"BlackList"});
}

TEST_F(BuddyEngineTest, TheReverseListAddsStrangersAndRemovesThoseItNoLongerLists) {
    Users()->AddToList(kUserListStranger, 90);  // a stranger of a message: not the list's
    ASSERT_TRUE(engine->UpdateReverseBuddyList(1));
    EXPECT_EQ(sender.Body(CMD_BUDDY_REVERSELIST), "0100000000" "01" "0008" "0000000000000000");
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REVERSELIST, "00 00 01 00000002 01 01 02 00000071 00000072"));
    EXPECT_EQ(notify.Take(), (Lines{"Stranger(113,0)", "Stranger(114,0)"}));
    ASSERT_TRUE(engine->UpdateReverseBuddyList(1));
    ASSERT_TRUE(sender.Reply(CMD_BUDDY_REVERSELIST, "00 00 01 00000003 01 01 01 00000072"));
    EXPECT_EQ(notify.Take(), (Lines{"Stranger(114,0)", "Stranger(0,113)"}));
    std::vector<uint64_t> strangers;
    Users()->GetStrangerList(strangers);
    EXPECT_EQ(strangers, (std::vector<uint64_t>{90, 0x72}));
}

TEST_F(BuddyEngineTest, TimeOutsAreLoggedOnly) {
    testsupport::LogCapture logs;
    ASSERT_TRUE(engine->UpdateStatus());
    ASSERT_TRUE(sender.TimeOut(CMD_BUDDY_QUERYSTATUS));
    EXPECT_TRUE(logs.Contains("BuddyEngine", "OnTimeOut UpdateStatus timeout!"));
    EXPECT_EQ(sender.PendingTotal(), 0u);
}

}  // namespace
