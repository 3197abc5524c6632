/*
 * Checks the user store: its recent-contact lists, its record queries under a lock, and its
 * loading and saving through two tables, one row per user in `user` and the lists and computer id
 * in `ulist`. The first tests work on a store in memory alone; the database tests fill one, save
 * it and load another. Records from QueryUserInfo and lists from GetTeamList must be released by
 * the test, while pointers from Find and GetOrCreate calls are borrowed.
 */
#include "engine/storage/userstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/storage/dbagent.h"
#include "engine/storage/dbtables.h"
#include "platform/os/clock.h"
#include "platform/os/sync.h"
#include "tests/engine/storage/agent_fixture.h"
#include "tests/support/platform.h"
#include "tests/support/testsupport.h"

namespace {

using storagetest::AgentTest;
using storagetest::kUin;

// Waits for an event another thread must set; a deadlock fails the program
// instead of hanging it.
void WaitOrDie(os::Event& e, const char* what) {
    if (e.Wait(20000)) return;
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::fflush(stderr);
    // Ends the process without running destructors, since a stuck thread could be neither joined
    // nor destroyed while joinable; stderr is flushed first because _Exit need not do it.
    std::_Exit(2);
}

// A string must not be built from a null pointer, so an unset value reads as an empty string.
std::u16string U16(const tag_st_stru16& s) { return s.pStr ? std::u16string(s.pStr, s.dwLen) : std::u16string(); }

// ---- recent contacts ----

struct RecentEntrySpec {
    // type is the number of the list, 1 to 3, and a uin is looked up within its list only.
    int type;
    uint32_t uin;
    uint32_t time;
};

struct RecentCase {
    const char* name;
    std::vector<RecentEntrySpec> special;  // the rest of the 200 are newer
    RecentEntrySpec add;
    RecentEntrySpec gone;  // type 0: nothing goes
};

// Makes a failing case show its name instead of the bytes of the struct.
void PrintTo(const RecentCase& c, std::ostream* os) { *os << c.name; }

class RecentCapTest : public ::testing::TestWithParam<RecentCase> {};

TEST_P(RecentCapTest, The201stEntryEvictsTheOldestOfAllThreeLists) {
    const RecentCase& c = GetParam();
    CInfoUser store;
    for (const RecentEntrySpec& e : c.special) ASSERT_TRUE(store.AddRecentContact(e.uin, e.type, e.time));
    // The loop stops on the store's count, not on i. With three special entries it adds 197
    // fillers, spread over the lists in turn and stamped from 50000 up, so they are newer than the
    // special entries and the one added later. In the replacing case, i = 3 gives uin 100003 in
    // list 1 again, which adds nothing to the count and costs one more round.
    for (uint32_t i = 0; store.GetRecentContactCount() < kMaxRecentContacts; ++i)
        ASSERT_TRUE(store.AddRecentContact(100000 + i, int(i % 3) + 1, 50000 + i));

    // The call succeeds even when the new entry is itself the oldest and is evicted at once.
    ASSERT_TRUE(store.AddRecentContact(c.add.uin, c.add.type, c.add.time));
    EXPECT_EQ(store.GetRecentContactCount(), kMaxRecentContacts);

    std::vector<RecentEntrySpec> expectedPresent = c.special;
    expectedPresent.push_back(c.add);
    // Only the special entries and the added one are looked up; the fillers are covered by the
    // count above.
    for (const RecentEntrySpec& e : expectedPresent) {
        std::vector<tag_recent_contact> list;
        ASSERT_TRUE(store.GetRecentContacts(e.type, list));
        bool present = false;
        for (const tag_recent_contact& r : list) present |= r.dwUin == e.uin;
        // A gone entry of type 0 matches no list, so every entry looked up is then expected to be
        // present.
        const bool shouldGo = c.gone.type == e.type && c.gone.uin == e.uin;
        EXPECT_EQ(present, !shouldGo) << "list " << e.type << " uin " << e.uin;
    }
}

// Eviction goes by time, then by list number, then by uin. With three entries at time 40, uin 30
// in list 1 goes before uin 2 in list 2 and uin 1 in list 3, though its uin is the largest. Within
// list 2, uin 20 goes before uin 900. A new entry stamped 1 is older than the 60 already stored,
// so it is the one to go.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecentCapTest,
    ::testing::Values(
        RecentCase{"OldestInListThree", {{3, 7, 50}, {1, 8, 60}, {2, 9, 70}}, {1, 5, 40000}, {3, 7, 0}},
        RecentCase{"TieListOneFirst", {{3, 1, 40}, {2, 2, 40}, {1, 30, 40}}, {1, 5, 40000}, {1, 30, 0}},
        RecentCase{"TieListTwoBeforeThree", {{3, 1, 40}, {2, 900, 40}}, {1, 5, 40000}, {2, 900, 0}},
        RecentCase{"TieLowerUinFirst", {{2, 900, 40}, {2, 20, 40}}, {1, 5, 40000}, {2, 20, 0}},
        RecentCase{"NewEntryOldestGoesItself", {{3, 4, 60}}, {2, 77, 1}, {2, 77, 0}},
        RecentCase{"ReplacingAnEntryEvictsNothing", {{1, 100003, 70}}, {1, 100003, 90}, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<RecentCase>& i) { return std::string(i.param.name); });

TEST(RecentContacts, UinZeroAndUnknownTypesChangeNothing) {
    CInfoUser store;
    ASSERT_TRUE(store.AddRecentContact(5, kRecentGroup, 10));
    EXPECT_FALSE(store.AddRecentContact(0, kRecentBuddy, 20));
    EXPECT_FALSE(store.AddRecentContact(6, 4, 20));
    EXPECT_FALSE(store.RemoveRecentContact(0, 5));
    EXPECT_EQ(store.GetRecentContactCount(), 1u);

    // Starts at a value that no entry has, so the 10 and the 0 below must have been written by the
    // calls.
    uint32_t time = 99;
    EXPECT_TRUE(store.GetRecentContactTime(kRecentGroup, 5, time));
    EXPECT_EQ(time, 10u);
    // A valid list without the uin is not a failure: the call returns true and sets the time to 0.
    // Only an unknown list returns false.
    EXPECT_TRUE(store.GetRecentContactTime(kRecentBuddy, 5, time));
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(store.GetRecentContactCount(), 1u) << "a look-up adds no entry";
    EXPECT_FALSE(store.GetRecentContactTime(0, 5, time));
}

// ---- record queries and the store's lock ----

// Queues a writer while QueryUserInfo holds the store's read lock.
class QueuedWriterStore : public CInfoUser {
public:
    std::thread writer;
    os::Event writerDone{true, false};

protected:
    // QueryUserInfo calls this with its read lock held, so the writer started here is sure to find
    // the lock taken.
    void OnQueryLocked(uint64_t) override {
        // Only the first query starts a writer; assigning to a thread that is still joinable would
        // end the program.
        if (writer.joinable()) return;
        // Two threads use the id, hence the atomic. The writer stores it before it asks for the
        // lock, so WaitBlocked can tell which thread to watch.
        std::atomic<long> tid{0};
        writer = std::thread([this, &tid] {
            tid = testsupport::ThisThreadId();
            // Creating a record needs the write lock, which makes this thread the queued writer.
            GetOrCreateUserInfo(999);
            writerDone.Set();
        });
        // The writer waits for the write lock.
        EXPECT_TRUE(testsupport::WaitBlocked(tid));
    }
};

TEST(QueryUserInfo, AWriterQueuedDuringTheQueryNeitherDeadlocksNorOvertakesTheReader) {
    QueuedWriterStore store;
    store.GetOrCreateUserInfo(42)->strNK = "nick";

    tag_user_info* got = nullptr;
    bool ok = false;
    os::Event queried{true, false};
    // The query runs on its own thread so that this one can put a limit on the wait. ok and got
    // are plain variables, read only after the join.
    std::thread reader([&] {
        ok = store.QueryUserInfo(42, &got);
        queried.Set();
    });
    WaitOrDie(queried, "QueryUserInfo with a queued writer");
    reader.join();
    ASSERT_TRUE(ok);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(U16(got->strNK), u"nick");

    // Holding the record holds no lock: the writer gets through meanwhile.
    WaitOrDie(store.writerDone, "writer while the reader holds the record");
    // The writer uses the store and its thread is a member of it, so it has to be joined before
    // the store is destroyed.
    store.writer.join();
    EXPECT_NE(store.FindUserInfo(999), nullptr);
    got->UnlockRelease();
}

TEST(QueryUserInfo, RefusesUinZeroNullOutAndAbsentUins) {
    CInfoUser store;
    store.GetOrCreateUserInfo(7);
    tag_user_info* got = nullptr;
    EXPECT_FALSE(store.QueryUserInfo(0, &got));
    EXPECT_FALSE(store.QueryUserInfo(7, nullptr));
    EXPECT_FALSE(store.QueryUserInfo(8, &got));
    // A refused query must leave the caller's pointer alone, so that nobody releases a record that
    // was never handed out.
    EXPECT_EQ(got, nullptr);
    // None of them kept the lock: a writer gets through.
    EXPECT_NE(store.GetOrCreateUserInfo(9), nullptr);
}

TEST(UserStore, EraseUsersIfKeepsWhatThePredicateKeepsAndReleasesTheRest) {
    CInfoUser store;
    for (uint64_t uin : {1, 2, 3, 4}) store.GetOrCreateUserInfo(uin);
    // The predicate says which users to keep, not which to erase: 2 and 4 return true and stay,
    // while 1 and 3 go and are returned.
    std::vector<uint64_t> erased = store.EraseUsersIf([](uint64_t uin) { return uin % 2 == 0; });
    EXPECT_EQ(erased, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(store.GetUserCount(), 2u);
    EXPECT_EQ(store.FindUserInfo(1), nullptr);
    EXPECT_NE(store.FindUserInfo(2), nullptr);
}

TEST(UserStore, TeamListsAreCopiesTheCallerOwns) {
    CInfoUser store;
    tag_user_team_info* team = tag_user_team_info::CreateInstance();
    team->dwTeamId = 3;
    team->strName = "Friends";
    store.SetTeamList({team});
    // The test gives up its own reference; from here on the store alone has to keep what it needs
    // of the team.
    team->UnlockRelease();

    tag_listuserteam* list = nullptr;
    ASSERT_TRUE(store.GetTeamList(&list));
    ASSERT_EQ(list->vTeams.size(), 1u);
    list->vTeams[0]->strName = "changed";
    // Changing the copy and then freeing the store shows both that the caller may edit the list
    // and that it does not depend on the store's teams.
    store.Free();
    EXPECT_EQ(U16(list->vTeams[0]->strName), u"changed") << "the caller's copy outlives the store's team";
    list->UnlockRelease();
    EXPECT_FALSE(store.GetTeamList(nullptr));
}

// ---- load and save through info.db ----

class UserStoreDbTest : public AgentTest {
protected:
    // The base class sets up the agent first; the account is then opened on it, which these tables
    // in kDbFileInfo need.
    void SetUp() override {
        AgentTest::SetUp();
        OpenAccount();
    }

    // Fills a store with something of every kind.
    static void Fill(CInfoUser& s) {
        tag_user_info* me = s.GetOrCreateUserInfo(kUin);
        me->strNK = "me";
        tag_user_info* bud = s.GetOrCreateUserInfo(20002);
        bud->strNK = "buddy";
        bud->dwFLAG = 0xFFFFFFFF;
        bud->cGD = 2;
        bud->strHURL1 = "http://h/1";
        SetStBuf(bud->bufVASFLG, "\x01\x02", 2);
        // The lists hold bare uins: 20001, 30003 and 40004 have no user record, so a store filled
        // here has two users but four list entries. 20002 goes in before 20001 to show that lists
        // come back in ascending order.
        s.AddToList(kUserListBuddy, 20002);
        s.AddToList(kUserListBuddy, 20001);
        s.AddToList(kUserListStranger, 30003);
        s.AddToList(kUserListBlack, 40004);
        // The last two arguments are the entry's cMType and cSType, which the round-trip test
        // expects back as 4 and 5.
        s.AddRecentContact(20002, kRecentBuddy, 111, 4, 5);
        s.AddRecentContact(70007, kRecentGroup, 222);
        s.AddRecentContact(80008, kRecentOther, 333);
        s.SetRecentListSeq(17);
        s.SetRecentRoamFlag(true);
        s.ListValues().dwBTSEQ = 1;
        s.ListValues().dwULSEQ = 2;
        s.ListValues().dwULTIME = 3;
        s.ListValues().dwLUT_VLS = 7;
        tag_user_team_info* t1 = tag_user_team_info::CreateInstance();
        // Id 0 is a real team, not a missing one, and the second team has no name; both have to
        // survive a save.
        t1->dwTeamId = 0;
        t1->strName = "My friends";
        tag_user_team_info* t2 = tag_user_team_info::CreateInstance();
        t2->dwTeamId = 9;
        s.SetTeamList({t1, t2});
        t1->UnlockRelease();
        t2->UnlockRelease();
    }

    // Hex text lets whole blobs be compared as strings, and sorting in the inner select makes the
    // result independent of row order.
    std::string UserRows() {
        return Scalar(kDbFileInfo,
                      "select group_concat(uUin || ':' || hex(properties), ',') from (select * from `user` order by uUin)");
    }
    std::string ListRows() {
        return Scalar(kDbFileInfo, "select group_concat(ID || ':' || hex(MISC), ',') from (select * from `ulist` order by ID)");
    }
};

TEST_F(UserStoreDbTest, SaveAndLoadGiveBackEveryRecordListAndValue) {
    tag_st_buf guid;
    SetStBuf(guid, "0123456789abcdef0123456789abcdef", 32);
    {
        CInfoUser s;
        Fill(s);
        // The id is filed under the signed-in uin; on saving it reaches both that user's own
        // record and row 2 of `ulist`, and both are checked below.
        s.SetComputerId(kUin, guid);
        ASSERT_TRUE(s.Save(agent_.get()));
    }
    // Reopening between save and load makes the new store read what was stored, not what the agent
    // still had open.
    Reopen(true);
    CInfoUser s;
    ASSERT_TRUE(s.Load(agent_.get()));

    EXPECT_EQ(s.GetUserCount(), 2u);
    tag_user_info* bud = nullptr;
    ASSERT_TRUE(s.QueryUserInfo(20002, &bud));
    EXPECT_EQ(U16(bud->strNK), u"buddy");
    EXPECT_EQ(bud->dwFLAG, 0xFFFFFFFFu);
    EXPECT_EQ(bud->cGD, 2);
    EXPECT_EQ(U16(bud->strHURL1), u"http://h/1");
    EXPECT_EQ(bud->bufVASFLG.dwLen, 2u);
    bud->UnlockRelease();
    ASSERT_NE(s.FindUserInfo(kUin), nullptr);
    EXPECT_TRUE(s.FindUserInfo(kUin)->bufBGUID == guid) << "own record carries the computer id";

    std::vector<uint64_t> list;
    // The same vector is used for the three lists, so each call has to replace its contents and
    // not append to them.
    s.GetBuddyList(list);
    EXPECT_EQ(list, (std::vector<uint64_t>{20001, 20002}));
    s.GetStrangerList(list);
    EXPECT_EQ(list, (std::vector<uint64_t>{30003}));
    s.GetBlackList(list);
    EXPECT_EQ(list, (std::vector<uint64_t>{40004}));

    std::vector<tag_recent_contact> recent;
    ASSERT_TRUE(s.GetRecentContacts(kRecentBuddy, recent));
    ASSERT_EQ(recent.size(), 1u);
    // This entry was added with every argument given, so it also checks the two type bytes and not
    // just uin and time.
    EXPECT_EQ(std::make_tuple(recent[0].dwUin, recent[0].dwTime, recent[0].cMType, recent[0].cSType),
              std::make_tuple(20002u, 111u, uint8_t(4), uint8_t(5)));
    ASSERT_TRUE(s.GetRecentContacts(kRecentGroup, recent));
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].dwTime, 222u);
    ASSERT_TRUE(s.GetRecentContacts(kRecentOther, recent));
    ASSERT_EQ(recent.size(), 1u) << "list 3 travels in DARR inside DLIST";
    EXPECT_EQ(recent[0].dwUin, 80008u);
    EXPECT_EQ(s.GetRecentListSeq(), 17u);
    EXPECT_TRUE(s.GetRecentRoamFlag());
    EXPECT_EQ(s.ListValues().dwULTIME, 3u);
    EXPECT_EQ(s.ListValues().dwLUT_VLS, 7u);

    tag_listuserteam* teams = nullptr;
    ASSERT_TRUE(s.GetTeamList(&teams));
    ASSERT_EQ(teams->vTeams.size(), 2u);
    EXPECT_EQ(teams->vTeams[0]->dwTeamId, 0u);
    EXPECT_EQ(U16(teams->vTeams[0]->strName), u"My friends");
    EXPECT_EQ(teams->vTeams[1]->dwTeamId, 9u);
    EXPECT_TRUE(teams->vTeams[1]->strName.IsEmpty());
    teams->UnlockRelease();

    tag_st_buf stored;
    ASSERT_TRUE(agent_->LoadGuid(stored));
    EXPECT_TRUE(stored == guid) << "row 2 of ulist holds the computer id";
}

TEST_F(UserStoreDbTest, LoadAnnouncesEveryStrangerToTheShell) {
    struct Notify : IInfoNotify {
        void OnLoadComplete() override {}
        // Each call is recorded as a pair in the order it came; 0 on the removed side means that
        // nobody left the list.
        void OnStrangerListChange(uint64_t added, uint64_t removed) override { seen.push_back({added, removed}); }
        std::vector<std::pair<uint64_t, uint64_t>> seen;
    } notify;
    {
        CInfoUser s;
        s.AddToList(kUserListStranger, 5);
        s.AddToList(kUserListStranger, 6);
        ASSERT_TRUE(s.Save(agent_.get()));
    }
    CInfoUser s;
    // The notify is a plain pointer set before Load, because the calls come during the load. It is
    // declared before the store and so outlives it.
    s.SetNotify(&notify);
    ASSERT_TRUE(s.Load(agent_.get()));
    // Told during the load itself: nothing is left to come later.
    EXPECT_EQ(notify.seen, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 0}, {6, 0}}));
    // A notify taken back is not called again.
    s.SetNotify(nullptr);
    // Loading the same strangers again would add two more pairs if the store still kept the old
    // pointer.
    ASSERT_TRUE(s.Load(agent_.get()));
    EXPECT_EQ(notify.seen.size(), 2u);
}

TEST_F(UserStoreDbTest, SavingTwiceRewritesTheSameTablesAndKeepsAStoredComputerId) {
    tag_st_buf guid;
    SetStBuf(guid, "GUID-OF-THE-FIRST-SIGN-IN", 25);
    CInfoUser s;
    Fill(s);
    s.SetComputerId(kUin, guid);
    ASSERT_TRUE(s.Save(agent_.get()));
    const std::string users = UserRows();
    const std::string lists = ListRows();
    // Without this check, two empty results would count as equal and the comparison below would
    // prove nothing.
    ASSERT_FALSE(users.empty());
    ASSERT_TRUE(s.Save(agent_.get()));
    EXPECT_EQ(UserRows(), users);
    EXPECT_EQ(ListRows(), lists);

    // A store that was not handed this sign-in's computer id keeps the stored one.
    CInfoUser other;
    ASSERT_TRUE(other.Load(agent_.get()));
    // The id is filed under another uin, so it does not belong to the account being saved. Save
    // must then leave row 2 as it is, neither clearing nor rewriting it.
    other.SetComputerId(kUin + 1, guid);
    ASSERT_TRUE(other.Save(agent_.get()));
    tag_st_buf stored;
    ASSERT_TRUE(agent_->LoadGuid(stored));
    EXPECT_TRUE(stored == guid);
}

TEST_F(UserStoreDbTest, UsersLoadWithoutABuddyListDocument) {
    testsupport::LogCapture log;
    {
        CInfoUser s;
        s.GetOrCreateUserInfo(555)->strNK = "alone";
        ASSERT_TRUE(s.Save(agent_.get()));
    }
    // Row 1 of `ulist` holds the lists document, while the users have a table of their own. A
    // missing document is a normal state: the load still returns true and only logs that there was
    // none.
    ASSERT_TRUE(agent_->ExecOnTable(CInfoUser::GetUserListTableHandle(agent_.get()), "DELETE FROM `ulist` WHERE ID=1"));
    CInfoUser s;
    EXPECT_TRUE(s.Load(agent_.get()));
    EXPECT_TRUE(log.Contains("InfoUser", "Load Complete(none)"));
    EXPECT_NE(s.FindUserInfo(555), nullptr);
}

TEST_F(UserStoreDbTest, ABrokenDocumentFailsTheLoadButKeepsTheUsersRead) {
    {
        CInfoUser s;
        s.GetOrCreateUserInfo(555);
        ASSERT_TRUE(s.Save(agent_.get()));
    }
    tag_db_id_data row;
    row.dwID = 1;
    // Twelve bytes that do not parse as a bundle replace the document; the log line below reports
    // that same length.
    SetStBuf(row.bufData, "not a bundle", 12);
    ASSERT_TRUE(agent_->InsertOrReplace(CInfoUser::GetUserListTableHandle(agent_.get()), &row));
    testsupport::LogCapture log;
    CInfoUser s;
    // Unlike a missing document, an unreadable one makes Load return false. The users already read
    // stay in the store, so a caller must not take false to mean an empty store.
    EXPECT_FALSE(s.Load(agent_.get()));
    EXPECT_TRUE(log.Contains("InfoUser", "Load,GetUserlist set_doc fail,ulen[12]"));
    EXPECT_NE(s.FindUserInfo(555), nullptr);
}

}  // namespace
