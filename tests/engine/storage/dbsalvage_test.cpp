// A damaged database goes aside, and every row that still reads in it is
// carried into the new file made in its place.
#include "engine/storage/dbsalvage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/base/md5.h"
#include "engine/storage/dbtables.h"
#include "engine/storage/msghistory.h"
#include "tests/engine/storage/agent_fixture.h"
#include "tests/engine/storage/page_oracle.h"

namespace {

using storagetest::AgentTest;
using storagetest::Bytes;
using storagetest::kMsgKey;
using storagetest::kUin;
using ZRMSG::tagMsgPacket;

constexpr uint64_t kA = 20001;
constexpr char kAll[] = "select * from @msgtable order by @msgid";

int BrokenCount(const std::string& path) {
    const std::filesystem::path p(path);
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path()))
        if (e.path().filename().string().rfind(p.filename().string() + ".broken-", 0) == 0) ++n;
    return n;
}

std::string BrokenPath(const std::string& path) {
    const std::filesystem::path p(path);
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(p.filename().string() + ".broken-", 0) == 0 && name.find("-journal") == std::string::npos)
            return e.path().string();
    }
    return "";
}

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint64_t Varint(const uint8_t*& p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i, ++p) {
        v = (v << 7) | (*p & 0x7F);
        if (!(*p & 0x80)) {
            ++p;
            return v;
        }
    }
    v = (v << 8) | *p++;
    return v;
}

// A leaf page of a table whose root is an interior page (the first child of
// the root), read with the page oracle, and the rowids of the rows on it.
struct Leaf {
    int pgno = 0;
    std::set<int64_t> rowids;
};

Leaf FirstLeaf(const Bytes& file, int root, const std::string& key) {
    Leaf leaf;
    const Bytes top = storagetest::DecipherPage(file, root, key);
    if (top[0] != 0x05 || Be16(&top[3]) < 1) return leaf;
    leaf.pgno = int(Be32(&top[Be16(&top[12])]));
    const Bytes page = storagetest::DecipherPage(file, leaf.pgno, key);
    if (page[0] != 0x0D) return Leaf{};
    for (uint32_t k = 0; k < Be16(&page[3]); ++k) {
        const uint8_t* p = &page[Be16(&page[8 + 2 * k])];
        Varint(p);
        leaf.rowids.insert(int64_t(Varint(p)));
    }
    return leaf;
}

void FlipBit(const std::string& path, size_t offset) {
    Bytes b = storagetest::ReadFile(path);
    ASSERT_LT(offset, b.size());
    b[offset] ^= 0x10;
    storagetest::WriteFile(path, b);
}

class SalvageTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        OpenAccount();
    }
    void TearDown() override { store_.Free(); }

    std::string MsgPath() const { return dir_.File("10001/msg.db"); }

    // The ids of every message the history holds; false when the query failed.
    bool History(std::set<int64_t>& ids) {
        ids.clear();
        MsgPacketList list;
        const bool ok = store_.QueryHistoryMsg(kAll, {}, agent_.get(), list);
        for (const tagMsgPacket* p : list) ids.insert(int64_t(p->GetMsgId()));
        ReleaseMsgPacketList(list);
        return ok;
    }

    testsupport::ScopedManualClock clock_{1000, 1700000000};
    CInfoMsg store_;
};

// A history of 20 messages, one bit flipped in one leaf page of table "msg".
// The engine finds the damage when a query reads that page, or at open when
// the last run did not close the file; either way the file goes aside as it
// is, and the new msg.db holds every message of the other pages, from then on
// and after a restart. The log names the page that could not be read.
TEST_F(SalvageTest, EveryMessageOfAnIntactPageIsCarriedIntoTheNewMsgDb) {
    enum Found { kByAQuery, kAtOpen };
    for (Found found : {kByAQuery, kAtOpen}) {
        SCOPED_TRACE(found == kByAQuery ? "found by a query" : "found at open");
        agent_.reset();
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileGlobal));
        agent_ = std::make_unique<CDbAgent>();
        ASSERT_TRUE(agent_->OpenGlobalDb());
        ASSERT_NO_FATAL_FAILURE(OpenAccount());

        std::set<int64_t> all;
        for (int i = 0; i < 20; ++i) {
            tagMsgPacket* p = tagMsgPacket::CreateInstance();
            p->uSenderUin = kA;
            p->uReceiverUin = kUin;
            auto* t = new tag_msg_elem_text();
            t->strText = ("message " + std::to_string(i) + " " + std::string(120, char('a' + i))).c_str();
            p->AddElem(t);
            ASSERT_TRUE(store_.AddMsg(p, agent_.get()));
            all.insert(int64_t(p->GetMsgId()));
            p->UnlockRelease();
        }
        ASSERT_EQ(all.size(), 20u);
        std::set<int64_t> ids;
        ASSERT_TRUE(History(ids));
        ASSERT_EQ(ids, all);
        const int root = std::stoi(AgentTest::Scalar(kDbFileMsg, "select rootpage from sqlite_master where name='msg'"));
        agent_.reset();

        const Bytes file = storagetest::ReadFile(MsgPath());
        const Leaf leaf = FirstLeaf(file, root, kMsgKey);
        ASSERT_GT(leaf.pgno, 0) << "table msg spans one page only";
        ASSERT_GE(leaf.rowids.size(), 1u);
        ASSERT_LT(leaf.rowids.size(), 20u);
        for (int64_t id : leaf.rowids) ASSERT_EQ(all.count(id), 1u);
        FlipBit(MsgPath(), size_t(128 + (leaf.pgno - 1) * 1024 + 600));
        if (found == kAtOpen) std::ofstream(MsgPath() + "-inuse").put('x');
        const Bytes damaged = storagetest::ReadFile(MsgPath());

        testsupport::LogCapture log;
        ASSERT_NO_FATAL_FAILURE(Reopen(true));
        std::set<int64_t> expected;
        for (int64_t id : all)
            if (!leaf.rowids.count(id)) expected.insert(id);
        if (found == kByAQuery) {
            EXPECT_EQ(BrokenCount(MsgPath()), 0);
            EXPECT_FALSE(History(ids) && ids == all);  // the query that hit the damage
        }
        EXPECT_EQ(BrokenCount(MsgPath()), 1);
        EXPECT_EQ(storagetest::ReadFile(BrokenPath(MsgPath())), damaged);
        ASSERT_TRUE(History(ids));
        EXPECT_EQ(ids, expected);
        EXPECT_GE(ids.size(), 20 - leaf.rowids.size());
        EXPECT_TRUE(log.Contains("CDbAgent", "db[2]: " + std::to_string(expected.size()) + " rows carried from [" +
                                                 BrokenPath(MsgPath()) + "] into the new file; could not be read: page " +
                                                 std::to_string(leaf.pgno) + " ("))
            << "page " << leaf.pgno;
        EXPECT_TRUE(log.Contains("CDbAgent", ") of `msg`"));

        // The new file is whole: it reads after a restart, without a second move.
        ASSERT_NO_FATAL_FAILURE(Reopen(true));
        ASSERT_TRUE(History(ids));
        EXPECT_EQ(ids, expected);
        EXPECT_EQ(AgentTest::Scalar(kDbFileMsg, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(AgentTest::Scalar(kDbFileMsg, "select count(*) from sqlite_master where name='msg_suin_ruin'"), "1");
        EXPECT_EQ(BrokenCount(MsgPath()), 1);
        store_.Free();
    }
}

// global.db and info.db go through the same replacement: a damaged leaf page
// of global.db's "gappdata" loses only its own rows.
TEST_F(SalvageTest, GlobalDbKeepsTheRowsOfItsIntactPages) {
    tagTABLE_INFO* h = agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr);
    ASSERT_NE(h, nullptr);
    std::set<int64_t> all;
    ASSERT_TRUE(agent_->BeginTransaction(h));
    for (uint32_t id = 1; id <= 20; ++id) {
        tag_db_id_data r;
        r.dwID = id;
        const std::string data(300, char('a' + id));
        SetStBuf(r.bufData, data.data(), uint32_t(data.size()));
        ASSERT_TRUE(agent_->InsertOrReplace(h, &r));
        all.insert(id);
    }
    ASSERT_TRUE(agent_->CommitTransaction(h));
    const int root = std::stoi(Scalar(kDbFileGlobal, "select rootpage from sqlite_master where name='gappdata'"));
    tag_st_buf material;
    ASSERT_TRUE(DBVerHelper::ReadDbFileKey(kDbFileGlobal, material));
    uint8_t key[kDbKeyLen];
    ASSERT_TRUE(DBVerHelper::MakeDbKey(material, key));
    agent_.reset();

    const Bytes file = storagetest::ReadFile(GlobalPath());
    const Leaf leaf = FirstLeaf(file, root, std::string(reinterpret_cast<char*>(key), kDbKeyLen));
    ASSERT_GT(leaf.pgno, 0);
    ASSERT_LT(leaf.rowids.size(), 20u);
    FlipBit(GlobalPath(), size_t(128 + (leaf.pgno - 1) * 1024 + 300));

    testsupport::LogCapture log;
    agent_ = std::make_unique<CDbAgent>();
    ASSERT_TRUE(agent_->OpenGlobalDb());
    h = agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr);
    auto read = [&] {
        std::set<int64_t> ids;
        if (!agent_->Query(h)) return ids;
        tag_db_id_data r;
        while (agent_->FetchRow(h, &r)) {
            ids.insert(r.dwID);
            EXPECT_EQ(r.bufData.dwLen, 300u);
            r = tag_db_id_data{};
        }
        return ids;
    };
    EXPECT_NE(read(), all);  // the load that hit the damage
    EXPECT_EQ(BrokenCount(GlobalPath()), 1);
    std::set<int64_t> expected;
    for (int64_t id : all)
        if (!leaf.rowids.count(id)) expected.insert(id);
    EXPECT_EQ(read(), expected);
    EXPECT_TRUE(log.Contains("CDbAgent", "db[0]: " + std::to_string(expected.size()) + " rows carried from ["));
    EXPECT_TRUE(log.Contains("CDbAgent", "could not be read: page " + std::to_string(leaf.pgno) + " ("));
}

// Every page of a file damaged in turn, read by the salvage alone: the rows of
// the other pages come out whole and nothing damaged comes out. The file
// holds twenty rows on leaves under an interior root and one row long
// enough for an overflow chain.
TEST_F(SalvageTest, EachDamagedPageLosesOnlyWhatDependsOnIt) {
    tagTABLE_INFO* h = agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr);
    ASSERT_NE(h, nullptr);
    std::map<int64_t, std::string> all;
    ASSERT_TRUE(agent_->BeginTransaction(h));
    for (uint32_t id = 1; id <= 21; ++id) {
        tag_db_id_data r;
        r.dwID = id;
        const std::string data = std::to_string(id) + std::string(id == 21 ? 3000 : 300, char('a' + id));
        SetStBuf(r.bufData, data.data(), uint32_t(data.size()));
        ASSERT_TRUE(agent_->InsertOrReplace(h, &r));
        all[id] = data;
    }
    ASSERT_TRUE(agent_->CommitTransaction(h));
    const int root = std::stoi(Scalar(kDbFileGlobal, "select rootpage from sqlite_master where name='gappdata'"));
    tag_st_buf material;
    ASSERT_TRUE(DBVerHelper::ReadDbFileKey(kDbFileGlobal, material));
    uint8_t key[kDbKeyLen];
    ASSERT_TRUE(DBVerHelper::MakeDbKey(material, key));
    const std::string keyText(reinterpret_cast<char*>(key), kDbKeyLen);
    uint8_t digest[16];
    MD5Digest(digest, key, kDbKeyLen);
    agent_.reset();

    const Bytes file = storagetest::ReadFile(GlobalPath());
    const int pages = int((file.size() - 128) / 1024);
    ASSERT_GT(pages, 8);
    const std::string damagedPath = dir_.File("damaged.db");
    int leaves = 0, overflows = 0;
    for (int pgno = 1; pgno <= pages; ++pgno) {
        SCOPED_TRACE("page " + std::to_string(pgno));
        const Bytes plain = storagetest::DecipherPage(file, pgno, keyText);
        std::set<int64_t> lost;
        bool nothing = pgno == 1 || pgno == root;
        if (!nothing && plain[0] == 0x0D) {
            ++leaves;
            for (uint32_t k = 0; k < Be16(&plain[3]); ++k) {
                const uint8_t* p = &plain[Be16(&plain[8 + 2 * k])];
                Varint(p);
                lost.insert(int64_t(Varint(p)));
            }
        } else if (!nothing) {
            ++overflows;  // a fresh file has no free pages: the long row's chain
            lost.insert(21);
        }
        Bytes damaged = file;
        damaged[size_t(128 + (pgno - 1) * 1024 + 77)] ^= 0x10;
        storagetest::WriteFile(damagedPath, damaged);
        sqlite3* into = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &into), SQLITE_OK);
        DbSalvageReport report;
        const bool ok = DbSalvageFile(damagedPath, digest, into, report);
        std::map<int64_t, std::string> carried;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(into, "select ID, DATA from gappdata", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                carried[sqlite3_column_int64(st, 0)] =
                    std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)), size_t(sqlite3_column_bytes(st, 1)));
        }
        sqlite3_finalize(st);
        sqlite3_close(into);
        EXPECT_FALSE(report.unread.empty());
        if (pgno == 1) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(carried.empty());
            continue;
        }
        EXPECT_TRUE(ok);
        std::map<int64_t, std::string> expected;
        if (pgno != root)
            for (const auto& [id, data] : all)
                if (!lost.count(id)) expected[id] = data;
        EXPECT_EQ(carried, expected);
        EXPECT_EQ(int64_t(carried.size()), report.rows);
    }
    EXPECT_GE(leaves, 5);
    EXPECT_GE(overflows, 2);
}

}  // namespace
