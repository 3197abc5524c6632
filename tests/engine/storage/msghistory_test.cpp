/*
 * Tests the message store, which files each packet in a recent list in memory for its contact and,
 * unless saving is off, as a row in the message table. SQL passed to the store uses names such as
 * @msgtable and @time, with values bound to the question marks in order. Queries hand back lists
 * of packets that the caller must release, which the fixture's helpers do after copying out the
 * text. A manual clock drives the tests, because message ids and date queries depend on the time.
 */
#include "engine/storage/msghistory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/base/utils.h"
#include "engine/core/identity.h"
#include "tests/engine/storage/agent_fixture.h"

namespace {

using storagetest::AgentTest;
using storagetest::kUin;
using ZRMSG::tagMsgPacket;

// These must differ from each other and from kUin, because a message between two people is filed
// under the side that is not the account.
constexpr uint64_t kA = 20001;
constexpr uint64_t kB = 20002;
constexpr uint64_t kGroup = 90001;
constexpr char kAll[] = "select * from @msgtable order by @msgid";
constexpr char kCountAll[] = "select count(*) from @msgtable";

// Joins packets with commas, while the text elements of one packet run together and other elements
// add nothing. Two packets "a2" and "b1" give "a2,b1".
std::string Texts(const MsgPacketList& list) {
    std::string out;
    for (const tagMsgPacket* p : list) {
        if (!out.empty()) out += ",";
        // The kind is checked before the cast, since the cast itself checks nothing. The temporary
        // string lives until the end of the statement, so its c_str() is valid while it is
        // appended.
        for (const tag_msg_elem* e : p->arElems)
            if (e->dwKind == MSG_ELEM_TEXT) out += tag_st_str(static_cast<const tag_msg_elem_text*>(e)->strText).c_str();
    }
    return out;
}

class MsgHistoryTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        OpenAccount();
    }
    void TearDown() override { store_.Free(); }

    // A new packet (the store's caller keeps and releases its own reference).
    tagMsgPacket* Msg(uint64_t from, uint64_t to, const char* text, uint32_t kind = 0) {
        tagMsgPacket* p = tagMsgPacket::CreateInstance();
        p->uSenderUin = from;
        p->uReceiverUin = to;
        p->dwKind = kind;
        auto* t = new tag_msg_elem_text();
        t->strText = text;
        p->AddElem(t);
        return p;
    }
    // The packet can be released right after the add because the store keeps its own reference for
    // the recent list. The group record only matters for kind 1.
    bool Add(uint64_t from, uint64_t to, const char* text, uint32_t kind = 0, const tag_group_info* g = nullptr) {
        tagMsgPacket* p = Msg(from, to, text, kind);
        bool ok = store_.AddMsg(p, agent_.get(), g);
        p->UnlockRelease();
        return ok;
    }
    std::string Query(const char* sql, const MsgQueryValues& values = {}) {
        MsgPacketList list;
        EXPECT_TRUE(store_.QueryHistoryMsg(sql, values, agent_.get(), list)) << sql;
        std::string t = Texts(list);
        ReleaseMsgPacketList(list);
        return t;
    }
    // Counts rows in the table, unlike RecentCount, which looks at the list in memory. Many tests
    // compare the two.
    uint32_t Count() {
        uint32_t n = 0;
        EXPECT_TRUE(store_.QueryHistoryMsgCount(kCountAll, {}, agent_.get(), n));
        return n;
    }
    std::string Recent(uint64_t contact) {
        MsgPacketList list;
        EXPECT_TRUE(store_.QueryRecentMsg(contact, list));
        std::string t = Texts(list);
        ReleaseMsgPacketList(list);
        return t;
    }

    // Time stands still until a test moves it. Time() is in seconds but Advance takes
    // milliseconds, so 3600 * 1000 is one hour.
    testsupport::ScopedManualClock clock_{1000, 1700000000};
    CInfoMsg store_;
};

TEST_F(MsgHistoryTest, MessagesAreFiledUnderTheirContact) {
    tag_group_info* keep = tag_group_info::CreateInstance();
    tag_group_info* noSave = tag_group_info::CreateInstance();
    // Zero turns off saving for the group; the other record keeps its initial value, which saves.
    noSave->cSAVEM = 0;
    struct Case {
        const char* name;
        uint64_t from, to;
        uint32_t kind;
        const tag_group_info* group;
        uint64_t contact;
        // Sent messages go under the receiver, received ones under the sender, and kind 1 under
        // the group, which is the receiver. Each group case has its own number so that its list
        // starts out empty.
        bool stored;
    } cases[] = {
        {"sent buddy message", kUin, kA, 0, nullptr, kA, true},
        {"received buddy message", kB, kUin, 0, nullptr, kB, true},
        {"group without a record", kA, kGroup, 1, nullptr, kGroup, true},
        {"group that saves", kA, kGroup + 1, 1, keep, kGroup + 1, true},
        {"group that does not save", kA, kGroup + 2, 1, noSave, kGroup + 2, false},
    };
    uint32_t rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Add(c.from, c.to, c.name, c.kind, c.group));
        EXPECT_EQ(Recent(c.contact), c.name);
        // Adds 1 or 0. A group that does not save still reports success and fills its recent list,
        // but the row count stays put.
        rows += c.stored;
        EXPECT_EQ(Count(), rows);
    }
    EXPECT_FALSE(Add(kA, kB, "odd kind", 2));
    // Just the first case's message: the group messages sent by kA went to the groups' lists, and
    // the refused one was not filed at all.
    EXPECT_EQ(store_.RecentCount(kA), 1u);
    keep->UnlockRelease();
    noSave->UnlockRelease();
}

// A list keeps the newest 10 (stored) or 50 (not stored) messages, handed
// out or not; the history keeps every stored one.
TEST_F(MsgHistoryTest, RecentListsKeepOnlyTheNewestMessages) {
    for (int i = 0; i < 25; ++i) Add(kA, kUin, std::to_string(i).c_str());
    EXPECT_EQ(store_.RecentCount(kA), 10u);
    EXPECT_EQ(Recent(kA), "15,16,17,18,19,20,21,22,23,24");
    EXPECT_EQ(Count(), 25u);
    // Handing them out changes nothing: the next add still drops one.
    Add(kA, kUin, "new");
    EXPECT_EQ(Recent(kA), "16,17,18,19,20,21,22,23,24,new");

    tag_group_info* noSave = tag_group_info::CreateInstance();
    noSave->cSAVEM = 0;
    for (int i = 0; i < 60; ++i) Add(kA, kGroup, "g", 1, noSave);
    EXPECT_EQ(store_.RecentCount(kGroup), 50u);
    // A stored message trims the same list to 10.
    Add(kA, kGroup, "saved", 1);
    EXPECT_EQ(store_.RecentCount(kGroup), 10u);
    // 25 numbered messages, "new" and "saved"; the 60 unsaved ones left no row.
    EXPECT_EQ(Count(), 27u);
    EXPECT_EQ(store_.RecentCount(kA), 10u);
    noSave->UnlockRelease();
}

TEST_F(MsgHistoryTest, QueriesByContactAndByDateBindTheirValues) {
    // With t0 as the start, a1 is at t0, a2 and b1 share t0 + 3600, and a3 is at t0 + 7200.
    const int64_t t0 = clock_->Time();
    Add(kUin, kA, "a1");
    clock_->Advance(3600 * 1000);
    Add(kA, kUin, "a2");
    Add(kB, kUin, "b1");
    clock_->Advance(3600 * 1000);
    Add(kUin, kA, "a3");

    // A conversation has two directions, so the pair is bound twice with the sides swapped.
    const char* byContact =
        "select * from @msgtable where (@senduin=? and @recvuin=?) or (@senduin=? and @recvuin=?) order by @msgid desc";
    const MsgQueryValues a = {tagMsgQueryValue::Int(int64_t(kUin)), tagMsgQueryValue::Int(int64_t(kA)),
                              tagMsgQueryValue::Int(int64_t(kA)), tagMsgQueryValue::Int(int64_t(kUin))};
    EXPECT_EQ(Query(byContact, a), "a3,a2,a1");

    tag_st_str from, to;
    // The window runs from t0 + 1800 up to but not including t0 + 5400, so only the two messages
    // at t0 + 3600 fall inside.
    TimeToStr(t0 + 1800, from);
    TimeToStr(t0 + 5400, to);
    // Sorted by text because a2 and b1 share a second.
    const char* byDate = "select * from @msgtable where @time >= ? and @time < ? order by @text";
    EXPECT_EQ(Query(byDate, {tagMsgQueryValue::Text(from.c_str()), tagMsgQueryValue::Text(to.c_str())}), "a2,b1");
    // The same SQL also takes times as plain seconds; this window is one second wide and holds a1
    // alone.
    EXPECT_EQ(Query(byDate, {tagMsgQueryValue::Int(t0), tagMsgQueryValue::Int(t0 + 1)}), "a1");
    // Date text of another length fails the query.
    MsgPacketList list;
    std::string shortText = std::string(from.c_str()).substr(0, 18);
    EXPECT_FALSE(store_.QueryHistoryMsg(byDate, {tagMsgQueryValue::Text(shortText), tagMsgQueryValue::Int(t0)},
                                        agent_.get(), list));
    EXPECT_TRUE(list.empty());
    // A text value is a value, never SQL; a date-time text not bound to TIME stays text.
    EXPECT_EQ(Query("select * from @msgtable where @text = ?", {tagMsgQueryValue::Text("x' or '1'='1")}), "");
    EXPECT_EQ(Query("select * from @msgtable where @text = ?", {tagMsgQueryValue::Text("b1")}), "b1");

    uint32_t n = 0;
    EXPECT_TRUE(store_.QueryHistoryMsgCount("select count(*) from @msgtable where @recvuin=?",
                                            {tagMsgQueryValue::Int(int64_t(kUin))}, agent_.get(), n));
    EXPECT_EQ(n, 2u);
    // No row has id 0, so there is no first row to read a count from, and that is a failure, not a
    // count of zero.
    EXPECT_FALSE(store_.QueryHistoryMsgCount("select @msgid from @msgtable where @msgid=0", {}, agent_.get(), n));
}

TEST_F(MsgHistoryTest, OnlyOneReadOnlySelectIsRun) {
    Add(kA, kUin, "keep");
    const std::string attached = dir_.File("stolen.db");
    // A message row has seven columns, as the select lists in the inserts below show. Statements
    // that yield fewer could be refused for that alone, so the later entries return full rows to
    // put the other checks to the test.
    const std::string bad[] = {
        "",
        "delete from @msgtable",
        "select * from @msgtable; delete from @msgtable",
        "select * from @msgtable;delete from @msgtable;",
        "select * from @msgtable; select * from @msgtable",
        "with x as (select 1) delete from @msgtable",
        "update @msgtable set @text='x'",
        "insert into @msgtable(@msgid) values(1)",
        "create table t(x)",
        "drop table @msgtable",
        "attach database '" + attached + "' as s",
        "pragma writable_schema=1",
        "begin",
        "select @msgid from @msgtable",  // too few columns to read a message
        "select * from nosuchtable",
        // Each of these gives whole message rows: only the read-only check refuses them...
        "with x as (select 1) delete from @msgtable returning *",
        "with x as (select 1) update @msgtable set @text='x' returning *",
        "with x as (select 1) insert into @msgtable select @msgid+1,@time,@senduin,@recvuin,@msgtype,@text,"
        "BUFMSG from @msgtable returning *",
        // ...and only the SELECT/WITH check these (read-only, enough columns).
        "values(1,2,3,4,5,6,7)",
        "explain select * from @msgtable",
        // Both checks.
        "delete from @msgtable returning *",
        "insert into @msgtable select @msgid+1,@time,@senduin,@recvuin,@msgtype,@text,BUFMSG from @msgtable "
        "returning *",
    };
    for (const std::string& sql : bad) {
        SCOPED_TRACE(sql);
        MsgPacketList list;
        EXPECT_FALSE(store_.QueryHistoryMsg(sql.c_str(), {}, agent_.get(), list));
        EXPECT_TRUE(list.empty());
        uint32_t n = 0;
        // Left out of the count check because it is a valid read-only select of one number, which
        // is all a count query needs.
        if (sql != "select @msgid from @msgtable") {
            EXPECT_FALSE(store_.QueryHistoryMsgCount(sql.c_str(), {}, agent_.get(), n));
        }
    }
    // Attaching would have created this file. Together with the unchanged row below, it shows that
    // the refused statements had no effect.
    EXPECT_FALSE(std::filesystem::exists(attached));
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(Query(kAll), "keep");
    // Spaces, a closing semicolon and a trailing comment do not count as a second statement. The
    // next query does the same for a leading comment and a capital WITH.
    EXPECT_EQ(Query("  select * from @msgtable ;  -- the newest\n"), "keep");
    EXPECT_EQ(Query("/* all */ WITH m AS (select * from @msgtable) select * from m"), "keep");
}

TEST_F(MsgHistoryTest, DeleteSelectors) {
    struct Case {
        const char* name;
        uint64_t contact;
        bool byId;  // delete B's message by its id
        std::string left;
        bool aRecent, bRecent;
    } cases[] = {
        {"one contact", kA, false, "b,g", false, true},
        {"one message", 0, true, "a-out,a-in,a-out2,g", true, true},
        {"everything", 0, false, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both arguments zero means everything, rows and recent lists alike, so each case starts
        // clean.
        ASSERT_TRUE(store_.DeleteHistoryMsg(0, 0, agent_.get()));
        // A second apart each, so that the ids keep the order of adding.
        Add(kUin, kA, "a-out");
        clock_->Advance(1 * 1000);
        Add(kA, kUin, "a-in");
        clock_->Advance(1 * 1000);
        // Built by hand instead of with Add, because the test needs the packet afterwards to ask
        // for the id it was stored under.
        tagMsgPacket* b = Msg(kB, kUin, "b");
        store_.AddMsg(b, agent_.get());
        clock_->Advance(1 * 1000);
        Add(kUin, kA, "a-out2");
        clock_->Advance(1 * 1000);
        Add(kA, kGroup, "g", 1);
        // A nonzero id removes that row but leaves the recent lists alone, which is why the second
        // case still expects B to have one.
        EXPECT_TRUE(store_.DeleteHistoryMsg(c.contact, c.byId ? b->GetMsgId() : 0, agent_.get()));
        b->UnlockRelease();
        EXPECT_EQ(Query(kAll), c.left);
        EXPECT_EQ(store_.RecentCount(kA) != 0, c.aRecent);
        EXPECT_EQ(store_.RecentCount(kB) != 0, c.bRecent);
    }
}

TEST_F(MsgHistoryTest, ManyMessagesWithinOneSecondAllKeepTheirRows) {
    tagTABLE_INFO* h = store_.GetTableHandle(agent_.get());
    ASSERT_TRUE(h);
    const uint32_t second = uint32_t(clock_->Time());
    std::vector<tagMsgPacket*> sent;
    // One transaction around all the adds saves a commit for each of the 2000 rows.
    ASSERT_TRUE(agent_->BeginTransaction(h));
    for (int i = 0; i < 2000; ++i) {
        tagMsgPacket* p = Msg(kUin, kA, std::to_string(i).c_str());
        ASSERT_TRUE(store_.AddMsg(p, agent_.get()));
        sent.push_back(p);
    }
    ASSERT_TRUE(agent_->CommitTransaction(h));
    // Rows are keyed by id, so a repeated id would replace an earlier row and lower this count.
    // Numbers drawn blindly from the 32768 possible would give about 61 clashing pairs among 2000
    // messages.
    EXPECT_EQ(Count(), 2000u);

    std::set<uint64_t> ids;
    for (tagMsgPacket* p : sent) {
        // Clashes must not be resolved by moving a message into another second.
        EXPECT_EQ(p->font.dwTime, second);
        EXPECT_LE(p->font.dwMsgNo, 0x7FFFu);  // still the time and 15 bits
        ids.insert(p->GetMsgId());
    }
    EXPECT_EQ(ids.size(), 2000u);
    // Every packet's id names its own row.
    for (int i : {0, 1, 999, 1999}) {
        MsgPacketList list;
        ASSERT_TRUE(store_.QueryHistoryMsg("select * from @msgtable where @msgid=?",
                                           {tagMsgQueryValue::Int(int64_t(sent[i]->GetMsgId()))}, agent_.get(), list));
        EXPECT_EQ(Texts(list), std::to_string(i));
        ReleaseMsgPacketList(list);
    }
    // The same message again replaces its row.
    EXPECT_TRUE(store_.AddMsg(sent[5], agent_.get()));
    EXPECT_EQ(Count(), 2000u);
    for (tagMsgPacket* p : sent) p->UnlockRelease();
}

TEST_F(MsgHistoryTest, HistorySurvivesARestartAndLoadEmptiesRecentLists) {
    tagMsgPacket* p = Msg(kA, kUin, "persisted");
    auto* face = new tag_msg_elem_sysface();
    face->dwFaceId = 42;
    p->AddElem(face);
    p->strSenderName = "alice";
    ASSERT_TRUE(store_.AddMsg(p, agent_.get()));
    // Read before the release, after which the packet must not be touched.
    const uint64_t id = p->GetMsgId();
    p->UnlockRelease();

    Reopen(true);
    // A new store has nothing in memory, so whatever it returns was read from the file.
    CInfoMsg fresh;
    ASSERT_TRUE(fresh.Load(agent_.get()));
    MsgPacketList list;
    ASSERT_TRUE(fresh.QueryHistoryMsg(kAll, {}, agent_.get(), list));
    ASSERT_EQ(list.size(), 1u);
    tagMsgPacket* back = list[0];
    EXPECT_EQ(back->GetMsgId(), id);
    EXPECT_EQ(back->uSenderUin, kA);
    EXPECT_EQ(back->uReceiverUin, kUin);
    EXPECT_EQ(tag_st_str(back->strSenderName).c_str(), std::string("alice"));
    ASSERT_EQ(back->arElems.size(), 2u);
    // The elements must come back in the order they were added, text first, or this cast would be
    // wrong.
    EXPECT_EQ(static_cast<const tag_msg_elem_sysface*>(back->arElems[1])->dwFaceId, 42u);
    ReleaseMsgPacketList(list);

    EXPECT_EQ(store_.RecentCount(kA), 1u);
    store_.Load(agent_.get());
    EXPECT_EQ(store_.RecentCount(kA), 0u);
    // The key matters: the file does not open with another one.
    agent_.reset();
    agent_ = std::make_unique<CDbAgent>();
    ASSERT_TRUE(agent_->OpenGlobalDb());
    // A wrong key may show up when opening, when querying or as an empty result; any of these
    // passes, and only getting messages back fails.
    EXPECT_FALSE(agent_->OpenUserDbs("FEDCBA9876543210", 16, kUin) &&
                 fresh.QueryHistoryMsg(kAll, {}, agent_.get(), list) && !list.empty());
    ReleaseMsgPacketList(list);
}

TEST_F(MsgHistoryTest, WithoutTheMessageDatabaseNothingIsStoredOrQueried) {
    // A global flag, so it has to be set back before the test ends or later tests would run
    // without a message table.
    g_bMsgDbEnabled = 0;
    // With the flag off the add still succeeds and fills the recent list; the count after
    // switching it on shows that no row was written.
    EXPECT_TRUE(Add(kA, kUin, "memory only"));
    EXPECT_EQ(Recent(kA), "memory only");
    g_bMsgDbEnabled = 1;
    EXPECT_EQ(Count(), 0u);
    // Leaves the agent without an account. Now the flag is on but there is no message database to
    // use, so querying and saving both report failure.
    agent_->OpenUserDbs(nullptr, 0, kNoAccountUin);
    MsgPacketList list;
    EXPECT_FALSE(store_.QueryHistoryMsg(kAll, {}, agent_.get(), list));
    tagMsgPacket* p = Msg(kA, kUin, "x");
    EXPECT_FALSE(store_.SaveMsgPacket(p, agent_.get()));
    p->UnlockRelease();
}

}  // namespace
