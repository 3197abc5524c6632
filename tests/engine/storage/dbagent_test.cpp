#include "engine/storage/dbagent.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>
#include <map>
#include <string>

#include "engine/base/md5.h"
#include "engine/storage/dbtables.h"
#include "engine/storage/dbvfs.h"
#include "tests/engine/storage/agent_fixture.h"
#include "tests/engine/storage/page_oracle.h"

namespace {

using storagetest::AgentTest;
using storagetest::Bytes;
using storagetest::kMsgKey;
using storagetest::kUin;

using Rows = std::map<uint32_t, std::string>;

// Reads every row of an ID/bytes table.
Rows ReadRows(CDbAgent& agent, tagTABLE_INFO* h) {
    Rows rows;
    if (!agent.Query(h)) return {{0, "query failed"}};
    tag_db_id_data r;
    while (agent.FetchRow(h, &r)) {
        rows[r.dwID] = r.bufData.pData ? std::string(reinterpret_cast<char*>(r.bufData.pData), r.bufData.dwLen) : "";
        r = tag_db_id_data{};
    }
    return rows;
}

bool InsertRow(CDbAgent& agent, tagTABLE_INFO* h, uint32_t id, const std::string& data, const char* sql = nullptr) {
    tag_db_id_data r;
    r.dwID = id;
    SetStBuf(r.bufData, data.data(), uint32_t(data.size()));
    return agent.InsertOrReplace(h, &r, nullptr, sql);
}

// How the stores save: re-create the table inside a transaction, write every
// row whatever becomes of the one before, commit.
bool SaveRows(CDbAgent& agent, tagTABLE_INFO* h, const Rows& rows) {
    if (!agent.BeginTransaction(h)) return false;
    agent.ReCreateTable(h);
    for (const auto& [id, data] : rows) InsertRow(agent, h, id, data);
    return agent.CommitTransaction(h);
}

Rows MakeRows(int n, const std::string& tag, size_t size = 300) {
    Rows rows;
    for (int i = 1; i <= n; ++i) rows[uint32_t(i)] = tag + std::to_string(i) + std::string(size, char('a' + i % 26));
    return rows;
}

class AgentTableTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        h_ = agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr);
        ASSERT_NE(h_, nullptr);
    }
    void Reopen(bool account = false) {
        AgentTest::Reopen(account);
        h_ = agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr);
        ASSERT_NE(h_, nullptr);
    }
    tagTABLE_INFO* h_ = nullptr;
};

// ---- registry ----

const tagCOLUMN_INFO kTextKeyColumns[] = {
    DB_COLUMN("NAME", kMapStrU16, tag_user_info, strNK),
    DB_COLUMN("UIN", kMapU64, tag_user_info, uUin),
    DB_COLUMN_END(),
};

const tagCOLUMN_INFO kBlobKeyColumns[] = {
    DB_COLUMN("BLOB", kMapBuf, tag_user_info, bufBGUID),
    DB_COLUMN("UIN", kMapU64, tag_user_info, uUin),
    DB_COLUMN_END(),
};

TEST_F(AgentTableTest, RegistryKeysHandlesByDatabaseAndName) {
    testsupport::LogCapture log;
    EXPECT_EQ(agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("CDbAgent", "Table 'gappdata' is existed"));

    tagTABLE_INFO* info = agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileInfo, 0, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info, h_);
    EXPECT_EQ(agent_->GetTableHandle(kDbFileGlobal, kTableGAppData), h_);
    EXPECT_EQ(agent_->GetTableHandle(kDbFileInfo, kTableGAppData), info);
    EXPECT_EQ(agent_->GetTableHandle(kDbFileMsg, kTableGAppData), nullptr);
    EXPECT_EQ(agent_->GetTableHandle(kDbFileGlobal, nullptr), nullptr);
    EXPECT_EQ(Scalar(0, "select count(*) from sqlite_master where name='gappdata'"), "1");
}

TEST_F(AgentTableTest, PrimaryKeyMustBeTextOrInteger) {
    testsupport::LogCapture log;
    ASSERT_NE(agent_->CreateTableHandle(kTextKeyColumns, "textkey", kDbFileGlobal, 0, nullptr), nullptr);
    EXPECT_EQ(Scalar(0, "select sql from sqlite_master where name='textkey'"),
              "CREATE TABLE `textkey`(`NAME` CHAR PRIMARY KEY,`UIN` INTEGER)");
    EXPECT_EQ(agent_->CreateTableHandle(kBlobKeyColumns, "blobkey", kDbFileGlobal, 0, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("CDbAgent", "use string or intx to define your prikey.[blobkey]"));
    EXPECT_TRUE(log.Contains("CDbAgent", "something wrong with table define [blobkey]"));
    EXPECT_EQ(agent_->GetTableHandle(kDbFileGlobal, "blobkey"), nullptr);
    EXPECT_EQ(Scalar(0, "select count(*) from sqlite_master where name='blobkey'"), "0");
    // The same column table may key on its second column or on none.
    EXPECT_NE(agent_->CreateTableHandle(kBlobKeyColumns, "uinkey", kDbFileGlobal, 1, nullptr), nullptr);
    EXPECT_NE(agent_->CreateTableHandle(kBlobKeyColumns, "nokey", kDbFileGlobal, -1, nullptr), nullptr);
}

TEST_F(AgentTableTest, BadArgumentsAreRefused) {
    testsupport::LogCapture log;
    tag_db_id_data r;
    EXPECT_EQ(agent_->CreateTableHandle(nullptr, "x", 0, 0, nullptr), nullptr);
    EXPECT_EQ(agent_->CreateTableHandle(kGAppDataColumns, "", 0, 0, nullptr), nullptr);
    EXPECT_EQ(agent_->CreateTableHandle(kGAppDataColumns, "x", 3, 0, nullptr), nullptr);
    EXPECT_FALSE(agent_->Query(nullptr));
    EXPECT_FALSE(agent_->FetchRow(nullptr, &r));
    EXPECT_FALSE(agent_->FetchRow(h_, nullptr));
    EXPECT_FALSE(agent_->InsertOrReplace(nullptr, &r));
    EXPECT_FALSE(agent_->BeginTransaction(nullptr));
    EXPECT_FALSE(agent_->ReCreateTable(nullptr));
    EXPECT_TRUE(log.Contains("CDbAgent", "ReCreateTable invalid_argument"));
    EXPECT_TRUE(log.Contains("CDbAgent", "invalid_argument"));
}

// ---- opening ----

TEST_F(AgentTableTest, OpeningRules) {
    testsupport::LogCapture log;
    EXPECT_FALSE(agent_->OpenGlobalDb());
    EXPECT_TRUE(log.Contains("CDbAgent", "aready opened;"));

    tagTABLE_INFO* ulist = agent_->CreateTableHandle(kUListColumns, kTableUList, kDbFileInfo, 0, nullptr);
    ASSERT_NE(ulist, nullptr);
    EXPECT_FALSE(agent_->OpenUserDbs(kMsgKey, 16, kUin));
    EXPECT_TRUE(log.Contains("CDbAgent", "info.db is not exist,may be path is exist, create first!"));
    EXPECT_EQ(agent_->GetCurrentUin(), kNoAccountUin);

    OpenAccount();
    EXPECT_EQ(agent_->GetCurrentUin(), kUin);
    EXPECT_EQ(Scalar(kDbFileInfo, "select count(*) from sqlite_master where name='ulist'"), "1");
    EXPECT_TRUE(InsertRow(*agent_, ulist, 1, "doc"));

    EXPECT_TRUE(agent_->OpenUserDbs(nullptr, 0, kNoAccountUin));
    EXPECT_EQ(agent_->GetConnection(kDbFileInfo), nullptr);
    EXPECT_EQ(agent_->GetConnection(kDbFileMsg), nullptr);
    EXPECT_EQ(agent_->GetCurrentUin(), kNoAccountUin);
    log.Clear();
    EXPECT_FALSE(InsertRow(*agent_, ulist, 1, "doc"));
    EXPECT_TRUE(log.Contains("CDbAgent", "database has not been opened yet"));
    tag_db_id_data r;
    EXPECT_FALSE(agent_->FetchRow(ulist, &r));
    EXPECT_TRUE(log.Contains("CDbAgent", "database has not been opened yet [ulist]"));

    // The message database is never opened without its key.
    EXPECT_FALSE(agent_->OpenUserDbs(nullptr, 0, kUin));
    EXPECT_TRUE(log.Contains("CDbAgent", "msg.db key is empty"));

    CDbAgent fresh;
    EXPECT_FALSE(fresh.OpenUserDbs(kMsgKey, 16, kUin));
    EXPECT_TRUE(log.Contains("CDbAgent", "call open first!"));
}

TEST_F(AgentTableTest, TablesRegisteredBeforeOpeningAreMade) {
    agent_.reset();
    std::filesystem::remove(GlobalPath());
    ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileGlobal));
    CDbAgent agent;
    ASSERT_NE(agent.CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr), nullptr);
    ASSERT_TRUE(agent.OpenGlobalDb());
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(agent.GetConnection(0), "select count(*) from gappdata", -1, &st, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    sqlite3_finalize(st);
}

// ---- databases that do not read at start ----

// "<name>.broken-YYYYMMDD-HHMMSS" of the manual clock's time.
std::string BrokenPath(const std::string& path, int64_t now) {
    std::time_t t = std::time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return path + ".broken-" + stamp;
}

// Files moved aside from path.
int BrokenCount(const std::string& path) {
    const std::filesystem::path p(path);
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path()))
        if (e.path().filename().string().rfind(p.filename().string() + ".broken-", 0) == 0) ++n;
    return n;
}

Bytes BareHeader(uint8_t len) {
    Bytes h(128, 0x5A);
    std::memcpy(h.data(), "Tivrel ver1.1.1 ", 16);
    h[16] = len;
    return h;
}

class UnreadableDbTest : public AgentTableTest {
protected:
    void SetUp() override {
        AgentTableTest::SetUp();
        ASSERT_TRUE(InsertRow(*agent_, h_, 1, "old"));
        agent_.reset();
    }
    // Starts on the file as it is: it must open, hold no old row, and open
    // again afterwards without a second move.
    void ExpectFreshStart(bool movedAside, const Bytes& broken) {
        testsupport::LogCapture log;
        Reopen();
        EXPECT_EQ(ReadRows(*agent_, h_), Rows{});
        EXPECT_TRUE(InsertRow(*agent_, h_, 2, "new"));
        EXPECT_EQ(BrokenCount(GlobalPath()), movedAside ? 1 : 0);
        if (movedAside) {
            EXPECT_EQ(storagetest::ReadFile(BrokenPath(GlobalPath(), clock_->Time())), broken);
            EXPECT_TRUE(log.Contains("DBVerHelper", "db[0] [" + GlobalPath() +
                                                       "] cannot be read (bad header, key or first page): moved aside "
                                                       "as [" + BrokenPath(GlobalPath(), clock_->Time()) +
                                                       "], a new one is made"));
        }
        Reopen();
        EXPECT_EQ(ReadRows(*agent_, h_), (Rows{{2, "new"}}));
        EXPECT_EQ(BrokenCount(GlobalPath()), movedAside ? 1 : 0);
    }
    // Opens the account with a sealed key written into msg.db's header.
    void OpenAccountWithSealedKey() {
        Reopen();
        OpenAccount();
        SetStBuf(sealed_, "\x01sealed-key-bytes", 17);
        ASSERT_TRUE(DBVerHelper::WriteDbFileKey(kDbFileMsg, sealed_));
    }
    tag_st_buf sealed_;
    testsupport::ScopedManualClock clock_{1000, 1700000000};
};

TEST_F(UnreadableDbTest, BrokenFilesAreMovedAsideAndMadeAnew) {
    const Bytes good = storagetest::ReadFile(GlobalPath());
    struct Case {
        const char* name;
        Bytes bytes;
        bool moved = true;
    };
    std::vector<Case> cases;
    Bytes otherKey = good;
    std::memcpy(otherKey.data() + 17, "another key 16b!", 16);
    cases.push_back({"other key material", otherKey});
    Bytes page1 = good;
    std::fill(page1.begin() + 128, page1.begin() + 228, 'x');
    cases.push_back({"first page overwritten", page1});
    Bytes pastEnd = good;
    pastEnd.resize(128 + 40);
    pastEnd[16] = 200;  // the material runs past the end of the file
    cases.push_back({"key material past the end", pastEnd});
    // Cut within the key: moved; after it, an empty database that starts as it is.
    for (size_t n : {15, 16, 17, 24, 32, 33, 127})
        cases.push_back({"cut", Bytes(good.begin(), good.begin() + n), n < 33});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bytes.size()));
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
        storagetest::WriteFile(GlobalPath(), c.bytes);
        ExpectFreshStart(c.moved, c.bytes);
    }
}

// A header that was written without its key (as a crash between the two
// writes left it): every value of the length byte starts.
TEST_F(UnreadableDbTest, EveryLengthByteOfABareHeaderStarts) {
    for (int len = 0; len < 256; ++len) {
        SCOPED_TRACE(len);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
        storagetest::WriteFile(GlobalPath(), BareHeader(uint8_t(len)));
        // Sixteen to 111 bytes of filler read as key material of an empty database.
        ExpectFreshStart(len < 16 || len > 111, BareHeader(uint8_t(len)));
    }
}

// A database another connection holds is not unreadable: it stays.
TEST_F(UnreadableDbTest, ALockedDatabaseIsLeftAlone) {
    Reopen();
    ASSERT_EQ(agent_->Exec(agent_->GetConnection(kDbFileGlobal), "BEGIN EXCLUSIVE"), SQLITE_OK);
    CDbAgent other;
    EXPECT_FALSE(other.OpenGlobalDb());
    EXPECT_EQ(BrokenCount(GlobalPath()), 0);
    ASSERT_EQ(agent_->Exec(agent_->GetConnection(kDbFileGlobal), "COMMIT"), SQLITE_OK);
    Reopen();
    EXPECT_EQ(ReadRows(*agent_, h_), (Rows{{1, "old"}}));
}

// msg.db's key comes from the server: with a key that does not read it, the
// file is moved aside and made anew with the header's sealed key kept, so the
// next sign-in unseals the same key for the new file.
TEST_F(UnreadableDbTest, MessageDbThatTheKeyDoesNotReadIsMadeAnewWithItsSealedKey) {
    ASSERT_NO_FATAL_FAILURE(OpenAccountWithSealedKey());
    sqlite3* msg = agent_->GetConnection(kDbFileMsg);
    ASSERT_TRUE(agent_->ExecSql(msg, "CREATE TABLE t(a)"));
    ASSERT_TRUE(agent_->ExecSql(msg, "INSERT INTO t VALUES('old message')"));
    const std::string path = dir_.File("10001/msg.db");
    const Bytes before = storagetest::ReadFile(path);

    agent_.reset();
    agent_ = std::make_unique<CDbAgent>();
    ASSERT_TRUE(agent_->OpenGlobalDb());
    ASSERT_TRUE(agent_->OpenUserDbs("FEDCBA9876543210", 16, kUin));
    EXPECT_EQ(Scalar(kDbFileMsg, "select count(*) from sqlite_master"), "0");
    EXPECT_EQ(storagetest::ReadFile(BrokenPath(path, clock_->Time())), before);
    tag_st_buf kept;
    ASSERT_TRUE(DBVerHelper::ReadDbFileKey(kDbFileMsg, kept));
    EXPECT_EQ(CompareStBuf(kept, sealed_), 0);
    ASSERT_TRUE(agent_->ExecSql(agent_->GetConnection(kDbFileMsg), "CREATE TABLE t(a)"));
    // The same key opens it from now on.
    agent_.reset();
    agent_ = std::make_unique<CDbAgent>();
    ASSERT_TRUE(agent_->OpenGlobalDb());
    ASSERT_TRUE(agent_->OpenUserDbs("FEDCBA9876543210", 16, kUin));
    EXPECT_EQ(Scalar(kDbFileMsg, "select count(*) from sqlite_master"), "1");
    EXPECT_EQ(BrokenCount(path), 1);
}

// ---- databases found corrupt after they opened ----

// One bit of the file flipped.
void FlipBit(const std::string& path, size_t offset) {
    Bytes b = storagetest::ReadFile(path);
    ASSERT_LT(offset, b.size());
    b[offset] ^= 0x10;
    storagetest::WriteFile(path, b);
}

// Ends a run without closing its databases, as a crash does.
void RunWithoutClosing() {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CDbAgent agent;
        _exit(agent.OpenGlobalDb() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

// global.db holds one 3000-byte record (pages 2 to 4: the table's leaf and its
// overflow chain). A damaged page that a statement reads makes that load or
// save fail once: the file goes aside with its journal, a new one is made and
// logged, and the next load and save work, also after a restart. Damage in
// the last overflow page reads as data unless the pages are checked: they
// are after a run that did not close the file, with a journal left behind,
// and when the file is longer than its pages.
TEST_F(UnreadableDbTest, DamagedPagesAreMovedAsideAndTheNextOperationWorks) {
    enum Op { kLoad, kSave };
    enum Sign { kCleanClose, kCrash, kJournalLeft, kLonger };
    struct Case {
        const char* name;
        long offset;  // from the start; negative: from the end
        Op first;
        Sign sign;    // what the previous run left
        bool atOpen;  // found when the file is opened
    };
    const Case cases[] = {
        {"leaf page, load", 1160, kLoad, kCleanClose, false},
        {"leaf page, save", 1160, kSave, kCleanClose, false},
        {"first overflow page, load", 2676, kLoad, kCleanClose, false},
        {"first overflow page, save", 2676, kSave, kCleanClose, false},
        {"last page after a crash", -500, kLoad, kCrash, true},
        {"last page with a journal left", -500, kLoad, kJournalLeft, true},
        {"last page, file longer than its pages", -500, kLoad, kLonger, true},
    };
    const Rows record{{7, std::string(3000, 'r')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileGlobal));
        Reopen();
        ASSERT_TRUE(SaveRows(*agent_, h_, record));
        ASSERT_EQ(ReadRows(*agent_, h_), record);
        agent_.reset();
        if (c.sign == kCrash) RunWithoutClosing();
        Bytes file = storagetest::ReadFile(GlobalPath());
        ASSERT_EQ(file.size(), size_t(128 + 4 * 1024));
        FlipBit(GlobalPath(), c.offset >= 0 ? size_t(c.offset) : size_t(long(file.size()) + c.offset));
        if (c.sign == kJournalLeft) storagetest::WriteFile(GlobalPath() + "-journal", Bytes(512, 0x77));
        if (c.sign == kLonger) {
            Bytes longer = storagetest::ReadFile(GlobalPath());
            longer.resize(longer.size() + 1024, 0);
            storagetest::WriteFile(GlobalPath(), longer);
        }
        const Bytes damaged = storagetest::ReadFile(GlobalPath());

        testsupport::LogCapture log;
        Reopen();
        if (!c.atOpen) {
            EXPECT_EQ(BrokenCount(GlobalPath()), 0);
            if (c.first == kLoad) {
                EXPECT_NE(ReadRows(*agent_, h_), record);
            } else {
                EXPECT_FALSE(SaveRows(*agent_, h_, {{8, std::string(3000, 's')}}));
            }
        }
        EXPECT_EQ(BrokenCount(GlobalPath()), 1);
        EXPECT_EQ(storagetest::ReadFile(BrokenPath(GlobalPath(), clock_->Time())), damaged);
        const char* const why[] = {"", "the last run did not close it", "a journal was left behind",
                                   "its size is not its page count"};
        if (c.atOpen) {
            EXPECT_TRUE(log.Contains("CDbAgent", "fails its check (" + std::string(why[c.sign]) + ")"));
        }
        EXPECT_TRUE(log.Contains("DBVerHelper", "db[0] [" + GlobalPath() + "] cannot be read (") &&
                    log.Contains("DBVerHelper", "): moved aside as [" + BrokenPath(GlobalPath(), clock_->Time()) +
                                                    "], a new one is made"));
        // The next operations run on the new file.
        EXPECT_EQ(ReadRows(*agent_, h_), Rows{});
        const Rows next{{9, std::string(3000, 'n')}};
        EXPECT_TRUE(SaveRows(*agent_, h_, next));
        EXPECT_EQ(ReadRows(*agent_, h_), next);
        Reopen();
        EXPECT_EQ(ReadRows(*agent_, h_), next);
        EXPECT_EQ(BrokenCount(GlobalPath()), 1);
    }
}

// A corrupt msg.db is made anew with its sealed key kept and opened again with
// the account's key.
TEST_F(UnreadableDbTest, CorruptMessageDbIsMadeAnewWithItsSealedKey) {
    ASSERT_NO_FATAL_FAILURE(OpenAccountWithSealedKey());
    tagTABLE_INFO* h = agent_->CreateTableHandle(kGAppDataColumns, "m", kDbFileMsg, 0, nullptr);
    ASSERT_NE(h, nullptr);
    const Rows record{{7, std::string(3000, 'm')}};
    ASSERT_TRUE(SaveRows(*agent_, h, record));
    agent_.reset();
    const std::string path = dir_.File("10001/msg.db");
    FlipBit(path, 2676);

    agent_ = std::make_unique<CDbAgent>();
    ASSERT_TRUE(agent_->OpenGlobalDb());
    h = agent_->CreateTableHandle(kGAppDataColumns, "m", kDbFileMsg, 0, nullptr);
    ASSERT_TRUE(agent_->OpenUserDbs(kMsgKey, 16, kUin));
    EXPECT_NE(ReadRows(*agent_, h), record);
    EXPECT_EQ(BrokenCount(path), 1);
    EXPECT_EQ(ReadRows(*agent_, h), Rows{});
    EXPECT_TRUE(SaveRows(*agent_, h, record));
    tag_st_buf kept;
    ASSERT_TRUE(DBVerHelper::ReadDbFileKey(kDbFileMsg, kept));
    EXPECT_EQ(CompareStBuf(kept, sealed_), 0);

    agent_.reset();
    agent_ = std::make_unique<CDbAgent>();
    ASSERT_TRUE(agent_->OpenGlobalDb());
    h = agent_->CreateTableHandle(kGAppDataColumns, "m", kDbFileMsg, 0, nullptr);
    ASSERT_TRUE(agent_->OpenUserDbs(kMsgKey, 16, kUin));
    EXPECT_EQ(ReadRows(*agent_, h), record);
}

// The version text at the start of the header is all that is damaged: the
// pages still read under the key, which comes from this version's text, so
// the file is checked, kept with its data and its text written anew. A text
// of an older version is outdated; a file of one that holds pages is kept
// aside, not deleted. Either way the program starts on a working database.
TEST_F(UnreadableDbTest, DamagedVersionTextLosesNothing) {
    struct Case {
        const char* name;
        Bytes text;
        bool kept;  // in place with its data (else moved aside, a new one made)
    };
    auto text = [](const std::string& t) {
        Bytes b(16, 0);
        std::memcpy(b.data(), t.data(), std::min<size_t>(16, t.size()));
        return b;
    };
    const Case cases[] = {
        {"RANDOM", text("RANDOM"), true},
        {"sixteen X", text(std::string(16, 'X')), true},
        {"letters for digits", text("Tivrel verA.B.C "), true},
        {"one bit in a digit", text("Tivrel ver1.0.1 "), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
        ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileGlobal));
        Reopen();
        ASSERT_TRUE(InsertRow(*agent_, h_, 1, "old"));
        agent_.reset();
        Bytes file = storagetest::ReadFile(GlobalPath());
        std::copy(c.text.begin(), c.text.end(), file.begin());
        storagetest::WriteFile(GlobalPath(), file);

        // The engine's start: an outdated file is replaced, then the file opened.
        testsupport::LogCapture log;
        uint32_t version = 0;
        if (DBVerHelper::GetDbFileVersion(kDbFileGlobal, version) &&
            DBVerHelper::DeleteOutdatedDbFile(kDbFileGlobal, kDbOutdatedVersion)) {
            ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileGlobal));
        }
        Reopen();
        EXPECT_EQ(ReadRows(*agent_, h_), c.kept ? (Rows{{1, "old"}}) : Rows{});
        EXPECT_TRUE(InsertRow(*agent_, h_, 2, "new"));
        EXPECT_EQ(BrokenCount(GlobalPath()), c.kept ? 0 : 1);
        if (c.kept) {
            EXPECT_TRUE(log.Contains("CDbAgent", "db[0] version text did not read: written anew"));
            const Bytes now = storagetest::ReadFile(GlobalPath());
            EXPECT_EQ(std::string(now.begin(), now.begin() + 16), "Tivrel ver1.1.1 ");
        } else {
            EXPECT_EQ(storagetest::ReadFile(BrokenPath(GlobalPath(), clock_->Time())), file);
            EXPECT_TRUE(log.Contains("DBVerHelper", "(outdated version 101): moved aside as ["));
        }
        Reopen();
        EXPECT_EQ(ReadRows(*agent_, h_), c.kept ? (Rows{{1, "old"}, {2, "new"}}) : (Rows{{2, "new"}}));
    }
}

// ---- the file on disk ----

TEST_F(AgentTableTest, GlobalFileHasHeaderAndPagesUnderDerivedKey) {
    ASSERT_TRUE(InsertRow(*agent_, h_, 1, "payload"));
    agent_.reset();
    Bytes file = storagetest::ReadFile(GlobalPath());
    ASSERT_EQ((file.size() - 128) % 1024, 0u);
    ASSERT_GE(file.size(), 128u + 2048u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 16), "Tivrel ver1.1.1 ");
    ASSERT_EQ(file[16], 16);
    // key = D1 D2, D1 = MD5(material, version text), D2 = MD5(version text, D1)
    uint8_t block[32], key[32];
    std::memcpy(block, file.data() + 17, 16);
    std::memcpy(block + 16, "Tivrel ver1.1.1 ", 16);
    MD5Digest(key, block, 32);
    std::memcpy(block, "Tivrel ver1.1.1 ", 16);
    std::memcpy(block + 16, key, 16);
    MD5Digest(key + 16, block, 32);
    Bytes page1 = storagetest::DecipherPage(file, 1, key, 32);
    EXPECT_EQ(std::memcmp(page1.data(), "SQLite format 3\0", 16), 0);
    EXPECT_EQ(page1[16], 0x04);
    EXPECT_EQ(page1[17], 0x00);
    EXPECT_NE(std::memcmp(file.data() + 128, "SQLite format 3", 15), 0);
}

// ---- pending statements ----

TEST_F(AgentTableTest, PendingStatementRules) {
    tag_db_id_data r;
    ASSERT_TRUE(agent_->Query(h_));
    EXPECT_FALSE(agent_->HasPendingQuery(0));
    EXPECT_FALSE(agent_->FetchRow(h_, &r));

    for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(InsertRow(*agent_, h_, i, std::to_string(i)));
    testsupport::LogCapture log;
    ASSERT_TRUE(agent_->Query(h_));
    ASSERT_TRUE(agent_->FetchRow(h_, &r));
    EXPECT_EQ(r.dwID, 1u);
    ASSERT_TRUE(agent_->FetchRow(h_, &r));
    EXPECT_EQ(r.dwID, 2u);
    // A new query drops the rows left of the first.
    ASSERT_TRUE(agent_->Query(h_));
    EXPECT_TRUE(log.Contains("CDbAgent", "last query is pending, force close"));
    ASSERT_TRUE(agent_->FetchRow(h_, &r));
    EXPECT_EQ(r.dwID, 1u);

    // Another database keeps its own pending statement.
    OpenAccount();
    tagTABLE_INFO* info = agent_->CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileInfo, 0, nullptr);
    ASSERT_TRUE(InsertRow(*agent_, info, 9, "nine"));
    ASSERT_TRUE(agent_->Query(info));
    ASSERT_TRUE(agent_->FetchRow(h_, &r));
    EXPECT_EQ(r.dwID, 2u);

    // Re-creating the table ends its database's pending statement.
    ASSERT_TRUE(agent_->ReCreateTable(h_));
    EXPECT_FALSE(agent_->HasPendingQuery(0));
    EXPECT_TRUE(agent_->HasPendingQuery(1));
    EXPECT_FALSE(agent_->FetchRow(h_, &r));
    EXPECT_EQ(ReadRows(*agent_, h_), Rows{});
    ASSERT_TRUE(agent_->FetchRow(info, &r));
    EXPECT_EQ(r.dwID, 9u);
}

TEST_F(AgentTableTest, QueryValuesAreBound) {
    ASSERT_TRUE(InsertRow(*agent_, h_, 1, "one"));
    ASSERT_TRUE(InsertRow(*agent_, h_, 2, "two"));
    const std::string hostile = "1 or 1=1";
    DbBindValue v = DbBindValue::Text(hostile.c_str());
    ASSERT_TRUE(agent_->Query(h_, "select * from `gappdata` where ID=?", &v, 1));
    tag_db_id_data r;
    EXPECT_FALSE(agent_->FetchRow(h_, &r));
    v = DbBindValue::Int(2);
    ASSERT_TRUE(agent_->Query(h_, "select * from `gappdata` where ID=?", &v, 1));
    ASSERT_TRUE(agent_->FetchRow(h_, &r));
    EXPECT_EQ(r.dwID, 2u);
    testsupport::LogCapture log;
    EXPECT_FALSE(agent_->Query(h_, "select * from nowhere"));
    EXPECT_TRUE(log.Contains("CDbAgent", "illegal query string!, error info[no such table: nowhere]"));
    EXPECT_TRUE(log.Contains("CDbAgent", "query failed"));
}

TEST_F(AgentTableTest, LoadGuidReadsRowTwoOverItsOwnConnection) {
    tag_st_buf guid;
    testsupport::LogCapture log;
    EXPECT_FALSE(agent_->LoadGuid(guid));
    EXPECT_TRUE(log.Contains("CDbAgent", "info.db is not exist,may be path is exist, create first!"));
    OpenAccount();
    tagTABLE_INFO* ulist = agent_->CreateTableHandle(kUListColumns, kTableUList, kDbFileInfo, 0, nullptr);
    ASSERT_TRUE(agent_->LoadGuid(guid));
    EXPECT_TRUE(guid.IsEmpty());
    ASSERT_TRUE(InsertRow(*agent_, ulist, 1, "buddy list"));
    ASSERT_TRUE(InsertRow(*agent_, ulist, 2, "computer-id-16b!"));
    ASSERT_TRUE(agent_->Query(ulist));  // pending on the agent's own connection
    ASSERT_TRUE(agent_->LoadGuid(guid));
    ASSERT_EQ(guid.dwLen, 16u);
    EXPECT_EQ(std::memcmp(guid.pData, "computer-id-16b!", 16), 0);
}

// The guid is read over a connection of its own: a corrupt info.db found
// there is replaced too, whether the account's databases are open or not.
TEST_F(AgentTableTest, CorruptInfoDbFoundReadingTheGuidIsReplaced) {
    const std::string path = dir_.File("10001/info.db");
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "account open" : "account closed");
        OpenAccount();
        tagTABLE_INFO* ulist = agent_->GetTableHandle(kDbFileInfo, kTableUList);
        if (!ulist) ulist = agent_->CreateTableHandle(kUListColumns, kTableUList, kDbFileInfo, 0, nullptr);
        ASSERT_NE(ulist, nullptr);
        ASSERT_TRUE(InsertRow(*agent_, ulist, 2, std::string(3000, 'g')));
        if (!open) {
            ASSERT_TRUE(agent_->OpenUserDbs(nullptr, 0, kNoAccountUin));
        }
        FlipBit(path, 1160);
        const Bytes damaged = storagetest::ReadFile(path);

        tag_st_buf guid;
        EXPECT_FALSE(agent_->LoadGuid(guid));
        int aside = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_.File("10001")))
            if (e.path().filename().string().rfind("info.db.broken-", 0) == 0 &&
                storagetest::ReadFile(e.path().string()) == damaged)
                ++aside;
        EXPECT_EQ(aside, 1);
        // Closed, the new file gets its tables when the account opens.
        if (!open) {
            ASSERT_TRUE(agent_->OpenUserDbs(kMsgKey, 16, kUin));
        }
        EXPECT_TRUE(agent_->LoadGuid(guid));
        EXPECT_TRUE(guid.IsEmpty());
        if (open) {
            EXPECT_TRUE(InsertRow(*agent_, ulist, 2, "computer-id-16b!"));
            ASSERT_TRUE(agent_->LoadGuid(guid));
            EXPECT_EQ(guid.dwLen, 16u);
        }
        ASSERT_TRUE(agent_->OpenUserDbs(nullptr, 0, kNoAccountUin));
    }
}

// ---- transactions: a save lands whole or leaves the previous data whole ----

struct WriteFault {
    DbFileKind kind;
    int skip;  // writes of that kind let through first
    int rc;
    int seen = 0;
    bool fired = false;
};

int FaultHook(const DbVfsWrite& w, void* ctx) {
    auto* f = static_cast<WriteFault*>(ctx);
    if (f->fired || w.kind != f->kind) return SQLITE_OK;
    if (f->seen++ < f->skip) return SQLITE_OK;
    f->fired = true;  // fails once; later writes would go through
    return f->rc;
}

class ScopedFault {
public:
    explicit ScopedFault(WriteFault* f) { DbVfsSetWriteHook(&FaultHook, f); }
    ~ScopedFault() { DbVfsSetWriteHook(nullptr, nullptr); }
};

TEST_F(AgentTableTest, FailedSaveLeavesPreviousDataWhole) {
    struct Case {
        const char* name;
        DbFileKind kind;
        int skip;
        int rc;
        bool bad_row;  // the second row is refused by SQLite instead
    };
    const Case cases[] = {
        {"row refused", DbFileKind::Other, 0, SQLITE_OK, true},
        {"journal write fails", DbFileKind::MainJournal, 3, SQLITE_IOERR_WRITE, false},
        {"database write fails at commit", DbFileKind::MainDb, 0, SQLITE_IOERR_WRITE, false},
        {"disk full at commit", DbFileKind::MainDb, 2, SQLITE_FULL, false},
    };
    const Rows previous = MakeRows(12, "old");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SaveRows(*agent_, h_, previous));
        Rows next = MakeRows(20, "new");
        WriteFault fault{c.kind, c.skip, c.rc};
        bool saved;
        {
            ScopedFault scoped(&fault);
            if (c.bad_row) {
                ASSERT_TRUE(agent_->BeginTransaction(h_));
                ASSERT_TRUE(agent_->ReCreateTable(h_));
                EXPECT_TRUE(InsertRow(*agent_, h_, 1, "first"));
                EXPECT_FALSE(InsertRow(*agent_, h_, 1, "dup", "INSERT INTO `gappdata`(`ID`,`DATA`) VALUES(?,?);"));
                EXPECT_FALSE(InsertRow(*agent_, h_, 3, "third"));
                saved = agent_->CommitTransaction(h_);
            } else {
                saved = SaveRows(*agent_, h_, next);
                EXPECT_TRUE(fault.fired);
            }
        }
        EXPECT_FALSE(saved);
        EXPECT_FALSE(agent_->InTransaction(0));
        EXPECT_EQ(ReadRows(*agent_, h_), previous);
        // The next save is not hindered.
        ASSERT_TRUE(SaveRows(*agent_, h_, next));
        EXPECT_EQ(ReadRows(*agent_, h_), next);
        Reopen();
        EXPECT_EQ(ReadRows(*agent_, h_), next);
        EXPECT_EQ(Scalar(0, "PRAGMA integrity_check"), "ok");
    }
}

TEST_F(AgentTableTest, UncommittedTransactionDoesNotLand) {
    const Rows previous = MakeRows(3, "old");
    ASSERT_TRUE(SaveRows(*agent_, h_, previous));
    ASSERT_TRUE(agent_->BeginTransaction(h_));
    ASSERT_TRUE(agent_->ReCreateTable(h_));
    ASSERT_TRUE(InsertRow(*agent_, h_, 7, "abandoned"));
    // The caller gave up without committing; the next save begins afresh.
    const Rows next = MakeRows(2, "new");
    ASSERT_TRUE(SaveRows(*agent_, h_, next));
    EXPECT_EQ(ReadRows(*agent_, h_), next);
    // An abandoned one is rolled back when the agent goes.
    ASSERT_TRUE(agent_->BeginTransaction(h_));
    ASSERT_TRUE(agent_->ReCreateTable(h_));
    Reopen();
    EXPECT_EQ(ReadRows(*agent_, h_), next);
}

TEST_F(AgentTableTest, CommitWithoutTransactionFails) {
    testsupport::LogCapture log;
    EXPECT_FALSE(agent_->CommitTransaction(h_));
    EXPECT_TRUE(log.Contains("CDbAgent", "can't close TRANSACTION!"));
    EXPECT_TRUE(agent_->BeginTransaction(h_));
    EXPECT_TRUE(agent_->CommitTransaction(h_));
}

// ---- crash in the middle of a commit ----

struct CrashPoint {
    DbFileKind kind;
    int at;  // 0-based write of that kind at which the process dies
};

int CrashHook(const DbVfsWrite& w, void* ctx) {
    auto* c = static_cast<CrashPoint*>(ctx);
    if (w.kind == c->kind && c->at-- == 0) _exit(42);
    return SQLITE_OK;
}

TEST_F(AgentTableTest, CrashMidCommitRollsBackOnReopen) {
    struct Case {
        const char* name;
        CrashPoint point;
        bool hot_journal;
    };
    const Case cases[] = {
        {"first journal write", {DbFileKind::MainJournal, 0}, false},
        {"first database write", {DbFileKind::MainDb, 0}, true},
        {"third database write", {DbFileKind::MainDb, 2}, true},
        {"tenth database write", {DbFileKind::MainDb, 9}, true},
    };
    const Rows previous = MakeRows(40, "old");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SaveRows(*agent_, h_, previous));
        agent_.reset();  // no connection crosses the fork
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CDbAgent agent;
            agent.OpenGlobalDb();
            tagTABLE_INFO* h = agent.CreateTableHandle(kGAppDataColumns, kTableGAppData, kDbFileGlobal, 0, nullptr);
            CrashPoint point = c.point;
            DbVfsSetWriteHook(&CrashHook, &point);
            SaveRows(agent, h, MakeRows(60, "new", 500));
            _exit(1);  // the crash point was never reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);
        EXPECT_TRUE(std::filesystem::exists(GlobalPath() + "-journal"));
        Reopen();
        EXPECT_EQ(ReadRows(*agent_, h_), previous);
        EXPECT_EQ(Scalar(0, "PRAGMA integrity_check"), "ok");
        // A hot journal was played back and removed.
        if (c.hot_journal) {
            EXPECT_FALSE(std::filesystem::exists(GlobalPath() + "-journal"));
        }
    }
}

}  // namespace
