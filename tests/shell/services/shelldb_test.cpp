/*
 * Checks saved accounts, call records and account folders against real SQLite files in a temporary
 * folder. Tests write through ShellDb and compare what it loads back, often also with what a
 * separate SQLite connection sees in the file, so that a mistake shared by saving and loading
 * still shows. Failures are provoked on purpose: triggers that abort a statement, damaged database
 * files, an unlink that refuses, symbolic links. Loops that reuse one folder put its tables,
 * triggers or files back to a known state for each round.
 */
#include "shell/services/ShellDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/baselib/zrlog.h"
#include "platform/os/atomicfile.h"
#include "shell/services/UtilMisc.h"
#include "tests/support/platform.h"

namespace {

// Makes a complete record whose fields agree with each other: passwordLength 6 is the length of
// "secret". Auto-login is off unless asked for, unlike in a new tagSavedAccount, where it is 1.
// Fields not set here keep the defaults of the struct.
tagSavedAccount Account(uint64_t uin, const char16_t* account, int64_t time, int autoLogin = 0) {
    tagSavedAccount r;
    r.uin = uin;
    r.account = account;
    r.nickName = u"nick";
    r.headImage = u"/heads/1.png";
    r.password = HashPassword(u"secret");
    r.passwordLength = 6;
    r.autoLogin = autoLogin;
    r.loginTime = time;
    return r;
}

// Keeps the order of the list, so a comparison checks sorting as well as content.
std::vector<uint64_t> Uins(const SavedAccountList& list) {
    std::vector<uint64_t> out;
    for (const auto& r : list) out.push_back(r.uin);
    return out;
}

// Each test gets its own product folder and its own configuration folder, so neither accounts nor
// the credential key carry over from one test to the next.
class ShellSvcDb : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        product_ = dir_.path() + "/Camvale";
        ASSERT_EQ(::mkdir(product_.c_str(), 0700), 0);
    }
    // Runs SQL on a database directly (triggers, raw reads).
    std::string Raw(const std::string& file, const std::string& sql) {
        // A connection of its own, closed before returning, so that the result does not depend on
        // ShellDb's reading code. Opening also creates a missing file, which the damage tests use
        // to build databases from nothing.
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        std::string out;
        char* err = nullptr;
        sqlite3_exec(
            db, sql.c_str(),
            [](void* o, int n, char** v, char**) {
                // Columns are joined by "|" and a row ends in ";", so the rows (10001, 0) and
                // (10002, 1) give "10001|0;10002|1;". A null value is written as NULL. Returning 0
                // lets SQLite go on to the next row.
                auto* s = static_cast<std::string*>(o);
                for (int i = 0; i < n; ++i) *s += std::string(v[i] ? v[i] : "NULL") + (i + 1 < n ? "|" : ";");
                return 0;
            },
            &out, &err);
        EXPECT_EQ(err, nullptr) << (err ? err : "");
        // The message was allocated by SQLite and has to be released by it; a null pointer is fine
        // here.
        sqlite3_free(err);
        sqlite3_close(db);
        return out;
    }
    std::string Misc() { return ShellDb::MiscDbPath(product_); }
    SavedAccountList Load() {
        SavedAccountList list;
        EXPECT_TRUE(ShellDb::LoadSavedAccounts(product_, list));
        return list;
    }

    testsupport::TempDir dir_, config_;
    std::string product_;
};

TEST_F(ShellSvcDb, RecordsRoundTrip) {
    tagSavedAccount quote = Account(2147483648ull, u"o'neil@example.com", 4102444800LL, 1);  // 2^31, year 2100
    // The quotes in name and picture path would end a string literal if the values were pasted
    // into the SQL unescaped.
    quote.nickName = u"O'Neil \u674e";
    quote.headImage = u"/it's/head.png";
    // The largest unsigned 32-bit number, with the optional fields set away from their defaults so
    // that a column that is not stored shows up.
    tagSavedAccount plain = Account(4294967295ull, u"4294967295", 5);
    plain.password = u"";
    plain.passwordLength = 0;
    plain.rememberPassword = 0;
    plain.showPassword = 1;
    for (const tagSavedAccount& r : {quote, plain}) ASSERT_TRUE(ShellDb::SaveLoginInfo(product_, r));
    SavedAccountList list = Load();
    ASSERT_EQ(list.size(), 2u);
    // quote comes first because its login time is the later one, not because it was saved first.
    EXPECT_EQ(list[0], quote);
    EXPECT_EQ(list[1], plain);
    EXPECT_EQ(Raw(Misc(), "select name from sqlite_master where type='table'"), "HistoryLogin;");
}

TEST_F(ShellSvcDb, NewRecordDefaults) {
    tagSavedAccount r;
    EXPECT_EQ(r.uin, 0u);
    EXPECT_EQ(r.rememberPassword, 1);
    EXPECT_EQ(r.autoLogin, 1);
    EXPECT_EQ(r.passwordLength, 0);
    EXPECT_TRUE(r.password.IsEmpty());
}

TEST_F(ShellSvcDb, AutoLoginIsClearedOnlyBySavingWithIt) {
    struct Case {
        const char* name;
        int second;              // auto-login of the second save
        const char* rowsAfter;   // uin|auto_login by uin
    } cases[] = {
        {"second with auto-login clears the first", 1, "10001|0;10002|1;"},
        {"second without leaves the first", 0, "10001|1;10002|0;"},
    };
    for (const Case& c : cases) {
        // The rounds share one database; without this the rows of the first would show in the
        // second.
        ASSERT_TRUE(ShellDb::DeleteAllSavedAccounts(product_));
        ASSERT_TRUE(ShellDb::SaveLoginInfo(product_, Account(10001, u"10001", 1, 1)));
        ASSERT_TRUE(ShellDb::SaveLoginInfo(product_, Account(10002, u"10002", 2, c.second)));
        EXPECT_EQ(Raw(Misc(), "select uin, auto_login from HistoryLogin order by uin"), c.rowsAfter) << c.name;
    }
}

TEST_F(ShellSvcDb, NewestFirstAndEqualTimesReversed) {
    // Times 100, 300 and 200 are given unsorted, so 10002, 10003, 10001 can only come from sorting
    // by time, newest first.
    ASSERT_TRUE(ShellDb::SaveAllAccounts(
        product_, {Account(10001, u"a", 100), Account(10002, u"b", 300), Account(10003, u"c", 200)}));
    EXPECT_EQ(Uins(Load()), (std::vector<uint64_t>{10002, 10003, 10001}));

    // Equal times come out in the reverse of the order the query returned them.
    ASSERT_TRUE(ShellDb::SaveAllAccounts(
        product_, {Account(10001, u"a", 100), Account(10002, u"b", 100), Account(10003, u"c", 100)}));
    std::string order = Raw(Misc(), "select uin from HistoryLogin");
    // Pins down the order of the rows in the table first; the reversed list below means something
    // only relative to it.
    ASSERT_EQ(order, "10001;10002;10003;");
    EXPECT_EQ(Uins(Load()), (std::vector<uint64_t>{10003, 10002, 10001}));

    // Time 9 goes first and -1 last, while 1 and 2 share time 5 and swap places: 4, 2, 1, 3.
    SavedAccountList list = {Account(1, u"a", 5), Account(2, u"b", 5), Account(3, u"c", -1), Account(4, u"d", 9)};
    ShellDb::SortSavedAccounts(list);
    EXPECT_EQ(Uins(list), (std::vector<uint64_t>{4, 2, 1, 3}));
}

// A statement failing in the middle of a save leaves the saved accounts as
// they were: the delete of the old row is undone with the rest.
TEST_F(ShellSvcDb, SaveInterruptedByAFailingStatementKeepsTheAccount) {
    struct Case {
        const char* name;
        const char* trigger;
    } cases[] = {
        {"insert fails",
         "create trigger fail before insert on HistoryLogin begin select raise(abort, 'disk says no'); end"},
        {"update fails",
         "create trigger fail before update on HistoryLogin begin select raise(abort, 'disk says no'); end"},
        {"delete fails",
         "create trigger fail before delete on HistoryLogin begin select raise(abort, 'disk says no'); end"},
    };
    for (const Case& c : cases) {
        // Account 10001 holds the auto-login flag and the record saved below asks for it too. The
        // save therefore has to update the row of 10001 besides deleting and inserting that of
        // 10002, which gives each of the three triggers a statement to stop.
        ASSERT_TRUE(ShellDb::SaveAllAccounts(product_, {Account(10001, u"10001", 1, 1), Account(10002, u"me", 2)}));
        // The whole table is kept as text, so a change in any column of either row would be
        // noticed.
        std::string before = Raw(Misc(), "select * from HistoryLogin order by uin");
        Raw(Misc(), c.trigger);
        tagSavedAccount changed = Account(10002, u"me", 50, 1);
        changed.nickName = u"new nick";
        EXPECT_FALSE(ShellDb::SaveLoginInfo(product_, changed)) << c.name;
        EXPECT_EQ(Raw(Misc(), "select * from HistoryLogin order by uin"), before) << c.name;
        SavedAccountList list = Load();
        ASSERT_EQ(list.size(), 2u) << c.name;
        EXPECT_EQ(list[1].nickName, u"nick");

        // A whole rewrite that fails leaves the table as it was as well.
        EXPECT_FALSE(ShellDb::SaveAllAccounts(product_, {changed, Account(10003, u"x", 3, 1)})) << c.name;
        // Both records of the rewrite ask for auto-login, so storing the second has to clear the
        // first; that is what sets off the update trigger here.
        EXPECT_EQ(Raw(Misc(), "select * from HistoryLogin order by uin"), before) << c.name;
        // Left in place, the trigger would also stop the SaveAllAccounts that prepares the next
        // round.
        Raw(Misc(), "drop trigger fail");
    }
}

TEST_F(ShellSvcDb, PasswordIsStoredProtected) {
    tagSavedAccount r = Account(10001, u"10001", 1);
    ASSERT_TRUE(ShellDb::SaveLoginInfo(product_, r));
    std::string stored = Raw(Misc(), "select password from HistoryLogin");
    // The password field is already a hash, yet even that must not be readable in the table.
    EXPECT_EQ(stored.find(r.password.ToUtf8()), std::string::npos) << stored;
    // rfind with position 0 can match at the very start alone, so this asks whether the text
    // begins with "v1:".
    EXPECT_EQ(stored.rfind("v1:", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(ShellDb::CredentialKeyPath().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Load()[0].password, r.password);

    // A row holding the plain hash is accepted as it stands; a value that
    // does not open gives no password.
    Raw(Misc(), "update HistoryLogin set password='0123456789abcdef0123456789ABCDEF'");
    // The mixed letter case shows that the hash comes back unchanged rather than being normalised.
    EXPECT_EQ(Load()[0].password, u"0123456789abcdef0123456789ABCDEF");
    Raw(Misc(), "update HistoryLogin set password='v1:00ff'");
    EXPECT_TRUE(Load()[0].password.IsEmpty());
}

TEST_F(ShellSvcDb, SetAutoLoginMovesTheFlag) {
    SavedAccountList list = {Account(10001, u"10001", 10, 1), Account(10002, u"10002", 20)};
    ASSERT_TRUE(ShellDb::SaveAllAccounts(product_, list));
    tagSavedAccount current = Account(10002, u"10002", 30);
    // Both the table and the caller's list are brought up to date. current carries time 30, which
    // replaces the stored 20, and 10002 moves to the front.
    ASSERT_TRUE(ShellDb::SetAutoLogin(product_, list, current, true));
    EXPECT_EQ(Uins(list), (std::vector<uint64_t>{10002, 10001}));
    EXPECT_EQ(list[0].autoLogin, 1);
    EXPECT_EQ(list[1].autoLogin, 0);
    EXPECT_EQ(Raw(Misc(), "select uin, auto_login, login_time from HistoryLogin order by uin"),
              "10001|0|10;10002|1|30;");
    // Turning the flag off clears it without handing it back to 10001, which had it at the start.
    ASSERT_TRUE(ShellDb::SetAutoLogin(product_, list, current, false));
    EXPECT_EQ(Raw(Misc(), "select uin, auto_login from HistoryLogin order by uin"), "10001|0;10002|0;");
}

TEST_F(ShellSvcDb, CallRecordsOnePerPeer) {
    // Above 2^31, so a signed 32-bit conversion anywhere on the way would give a wrong folder
    // name; the check for /3000000001/ below relies on this.
    const uint64_t me = 3000000001ull;
    ASSERT_TRUE(ShellDb::WriteCallRecord(product_, me, 10001, 100, 1, 0));
    ASSERT_TRUE(ShellDb::WriteCallRecord(product_, me, 4294967295ull, 4102444800LL, 4, 65));
    ASSERT_TRUE(ShellDb::WriteCallRecord(product_, me, 10001, 200, 3, 12));  // replaces the first
    std::vector<ui::Ref<ui::Data>> rows;
    ASSERT_TRUE(ShellDb::ReadCallRecords(product_, me, rows));
    ASSERT_EQ(rows.size(), 2u);
    // Keyed by peer, because this test makes no claim about the order in which the rows arrive.
    std::map<uint64_t, std::vector<int64_t>> got;
    for (auto& row : rows) {
        uint64_t peer = 0;
        int64_t start = 0, elapse = 0;
        int32_t status = 0;
        ASSERT_TRUE(row->GetU64("YloNum", peer));
        ASSERT_TRUE(row->GetI64("Start", start));
        ASSERT_TRUE(row->GetI32("Status", status));
        ASSERT_TRUE(row->GetI64("Elapse", elapse));
        // The types are part of what readers of the rows get: the peer number needs an unsigned
        // 64-bit field, while the status is a signed 32-bit one.
        EXPECT_EQ(row->TypeOf("YloNum"), ui::VT::U64);
        EXPECT_EQ(row->TypeOf("Status"), ui::VT::I32);
        got[peer] = {start, status, elapse};
    }
    EXPECT_EQ(got[10001], (std::vector<int64_t>{200, 3, 12}));
    EXPECT_EQ(got[4294967295ull], (std::vector<int64_t>{4102444800LL, 4, 65}));
    EXPECT_TRUE(FileExistsUtf8(product_ + "/3000000001/video.db"));

    std::vector<ui::Ref<ui::Data>> none;
    ASSERT_TRUE(ShellDb::ReadCallRecords(product_, 10009, none));  // folder and table made on the way
    EXPECT_TRUE(none.empty());
}

// ---- damaged files ----

std::string FileBytes(const std::string& path) {
    std::string out;
    os::ReadWholeFile(path, out);
    return out;
}

// Replaces the whole file. It returns void because ASSERT_NE needs that, and a failed open ends
// this helper without stopping the test.
void PutBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Lists the files that were moved aside for a database. For /p/Misc.db it looks in /p for names
// beginning with "Misc.db.broken-", so path must contain a slash. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> BrokenBeside(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".broken-";
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return out;
}

// The shell's two databases: made owner-only whatever the umask, an existing
// readable one narrowed to that.
TEST_F(ShellSvcDb, FilesAreOwnerOnly) {
    // With this mask a file created in the usual way would be 0644, readable by everybody, so 0600
    // must come from ShellDb. The mask belongs to the whole process, hence the old one is put back
    // afterwards.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(ShellDb::SaveLoginInfo(product_, Account(1, u"1", 10)));
    ASSERT_TRUE(ShellDb::WriteCallRecord(product_, 42, 10001, 1, 1, 1));
    const std::string video = ShellDb::VideoDbPath(product_, 42);
    // Widens the existing file on purpose; the read that follows has to narrow it again.
    ASSERT_EQ(::chmod(video.c_str(), 0644), 0);
    std::vector<ui::Ref<ui::Data>> rows;
    ASSERT_TRUE(ShellDb::ReadCallRecords(product_, 42, rows));
    ::umask(old);
    for (const std::string& path : {Misc(), video}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

// A file that is not a readable database with its table is moved aside and
// logged, and the operations work on a new file.
TEST_F(ShellSvcDb, UnreadableFilesAreMovedAsideAndMadeAnew) {
    std::string sqliteFile;
    {
        const std::string tmp = dir_.path() + "/model.db";
        Raw(tmp, "create table t(a); insert into t values(randomblob(3000));");
        sqliteFile = FileBytes(tmp);
        // The model must be larger than the header, so that cutting it or overwriting its body
        // really destroys something.
        ASSERT_GE(sqliteFile.size(), 4096u);
    }
    std::string random;
    // A fixed seed makes the bytes the same in each run, so a failure can be repeated. It must not
    // be 0, since shifting and xoring zero gives zero for ever.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < sqliteFile.size(); ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        random += char(x);
    }
    // The header of a SQLite file is 100 bytes long. Keeping it makes the file look like a
    // database at first, and the trouble appears once the pages behind it are read.
    const std::string garbage = sqliteFile.substr(0, 100) + random.substr(100);
    struct Damage {
        const char* name;
        std::string bytes;  // empty: made by SQL
        const char* sql;
    };
    // The first three spoil the bytes of the file. The last two are sound SQLite databases in
    // which the expected table is missing or has the wrong columns; %s stands for the table name
    // of the database under test.
    const Damage damages[] = {
        {"random bytes", random, nullptr},
        {"SQLite header then garbage", garbage, nullptr},
        {"cut to 100 bytes", sqliteFile.substr(0, 100), nullptr},
        {"table name taken by a view", "", "create view %s as select 1 as a"},
        {"table lacks columns", "", "create table %s(a)"},
    };
    const uint64_t me = 42;
    // Pairs each database with one way to write and one to read back, so both go through the same
    // damages. readBack expects exactly one entry although the write runs twice, since the second
    // write replaces the first.
    struct Db {
        const char* name;
        std::string path;
        const char* table;
        std::function<bool()> write;
        std::function<bool()> readBack;
    };
    const Db dbs[] = {
        {"Misc.db", Misc(), "HistoryLogin",
         [&] { return ShellDb::SaveLoginInfo(product_, Account(7, u"7", 70)); },
         [&] {
             SavedAccountList list;
             return ShellDb::LoadSavedAccounts(product_, list) && Uins(list) == std::vector<uint64_t>{7};
         }},
        {"video.db", ShellDb::VideoDbPath(product_, me), "VideoCall",
         [&] { return ShellDb::WriteCallRecord(product_, me, 10001, 5, 1, 2); },
         [&] {
             std::vector<ui::Ref<ui::Data>> rows;
             return ShellDb::ReadCallRecords(product_, me, rows) && rows.size() == 1;
         }},
    };
    // The damaged video.db is put in place by the test itself, before ShellDb has had a reason to
    // make the account's folder.
    ASSERT_TRUE(os::MakeDirs(ShellDb::AccountDir(product_, me)));
    for (const Db& db : dbs) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(db.name) + ": " + d.name);
            // Files set aside in earlier rounds are removed, otherwise the count of exactly one
            // below would not hold.
            for (const std::string& f : BrokenBeside(db.path)) ::unlink(f.c_str());
            ::unlink(db.path.c_str());
            if (d.sql) {
                char sql[128];
                std::snprintf(sql, sizeof sql, d.sql, db.table);
                Raw(db.path, sql);
            } else {
                PutBytes(db.path, d.bytes);
            }
            // Read back from disk because the SQL variants have no byte string to compare with.
            const std::string damaged = FileBytes(db.path);

            std::mutex mu;
            std::vector<std::string> lines;
            // The sink refers to mu and lines, which live for one round, so it is taken out again
            // before they go. The lock covers log lines coming from other threads.
            ZRLog_SetSink([&](uint32_t, const std::string&, const std::string& line) {
                std::lock_guard<std::mutex> g(mu);
                lines.push_back(line);
            });
            // The first write may fail; the ones after it work.
            db.write();
            const bool second = db.write();
            ZRLog_SetSink(nullptr);
            EXPECT_TRUE(second);
            EXPECT_TRUE(db.readBack());
            const std::vector<std::string> aside = BrokenBeside(db.path);
            // Exactly one: the damaged file was moved, and the second write found the new file
            // good and left it in place.
            ASSERT_EQ(aside.size(), 1u);
            // The damaged bytes survive unchanged under the new name, so nothing that might be
            // recovered is lost.
            EXPECT_EQ(FileBytes(aside[0]), damaged);
            bool logged = false;
            for (const std::string& line : lines)
                logged = logged || (line.find(db.path + " cannot be read") != std::string::npos &&
                                    line.find("moved aside as " + db.path + ".broken-") != std::string::npos);
            EXPECT_TRUE(logged);
            struct stat st {};
            ASSERT_EQ(::stat(db.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

// Stands in for unlink and reports failure without touching the file.
int FailingUnlink(const char*) { return -1; }

// Answer 0 cancels, 1 removes the row, and 2 removes the row and the account's folder. When the
// folder cannot be removed the call reports false, but the row is gone all the same.
TEST_F(ShellSvcDb, DeleteAccountAnswers) {
    struct Case {
        const char* name;
        const char16_t* item;
        int answer;
        bool unlinkFails;
        bool result;
        std::vector<uint64_t> left;
        bool folderLeft;
    } cases[] = {
        {"cancel", u"10002", 0, false, false, {10001, 10002}, true},
        {"row only", u"10002", 1, false, true, {10001}, true},
        {"row and folder", u"10002", 2, false, true, {10001}, false},
        {"e-mail account: its numbered folder", u"me@example.com", 2, false, true, {10002}, false},
        {"a file that will not go", u"10002", 2, true, false, {10001}, true},
        {"unknown item", u"nobody", 2, false, false, {10001, 10002}, true},
    };
    for (const Case& c : cases) {
        SavedAccountList list = {Account(10002, u"10002", 2), Account(10001, u"me@example.com", 1)};
        ASSERT_TRUE(ShellDb::SaveAllAccounts(product_, list));
        // Folders are named by number, so the e-mail account's folder is the one for 10001.
        uint64_t target = std::u16string(c.item) == u"me@example.com" ? 10001 : 10002;
        std::string folder = ShellDb::AccountDir(product_, target);
        ::mkdir(folder.c_str(), 0700);
        ::mkdir((folder + "/sub").c_str(), 0700);
        // A file one level down means that removing the folder takes a recursive delete.
        FILE* f = std::fopen((folder + "/sub/info.db").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ShellDb::SetUnlinkForTest(c.unlinkFails ? FailingUnlink : nullptr);
        EXPECT_EQ(ShellDb::DeleteSavedAccount(product_, list, c.item, c.answer), c.result) << c.name;
        // The real unlink has to be back before the clean-up at the end of the round, which
        // deletes the folder that the failing case left behind.
        ShellDb::SetUnlinkForTest(nullptr);
        std::vector<uint64_t> left = Uins(Load());
        // Load puts the newest first, here 10002 before 10001, while the expected lists are in
        // ascending order.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << c.name;
        EXPECT_EQ(FileExistsUtf8(folder), c.folderLeft) << c.name;
        ShellDb::DeleteFolderTree(folder);
    }
}

TEST_F(ShellSvcDb, AccountFolderMustLieStrictlyInside) {
    testsupport::TempDir outside;
    outside.Write("keep.txt", "x");
    ASSERT_EQ(::symlink(outside.path().c_str(), (product_ + "/10005").c_str()), 0);
    ::mkdir((product_ + "/10006").c_str(), 0700);
    ASSERT_EQ(::symlink(outside.path().c_str(), (product_ + "/10006/link").c_str()), 0);
    // The empty name and "." mean the product folder itself, ".." its parent, and "../Camvale"
    // leads back to it by a detour. "a/b" is more than one name, "10005" is a link leading
    // outside, and "nosuch" does not exist.
    const char* refused[] = {"", ".", "..", "../Camvale", "a/b", "10005", "nosuch"};
    for (const char* name : refused) EXPECT_FALSE(ShellDb::DeleteAccountFolder(product_, name)) << name;
    EXPECT_TRUE(FileExistsUtf8(product_));
    EXPECT_TRUE(FileExistsUtf8(outside.path() + "/keep.txt"));

    // A link inside the folder is removed, not followed.
    EXPECT_TRUE(ShellDb::DeleteAccountFolder(product_, "10006"));
    EXPECT_FALSE(FileExistsUtf8(product_ + "/10006"));
    EXPECT_TRUE(FileExistsUtf8(outside.path() + "/keep.txt"));
    EXPECT_FALSE(ShellDb::DeleteFolderTree("/ab"));  // shorter than 4
    // Asked for a link directly, the tree behind it stays.
    ASSERT_EQ(::symlink(outside.path().c_str(), (product_ + "/10007").c_str()), 0);
    EXPECT_FALSE(ShellDb::DeleteFolderTree(product_ + "/10007"));
    EXPECT_TRUE(FileExistsUtf8(outside.path() + "/keep.txt"));
}

TEST_F(ShellSvcDb, ProductFolderThatCannotBeOpened) {
    // Starts with an entry so that the check below proves a failed load empties the list; a caller
    // cannot mistake old accounts for loaded ones.
    SavedAccountList list = {Account(1, u"x", 1)};
    // Two levels are missing here. An account's folder is created on demand, but the product
    // folder has to exist already.
    std::string missing = dir_.path() + "/no/such";
    EXPECT_FALSE(ShellDb::LoadSavedAccounts(missing, list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(ShellDb::SaveLoginInfo(missing, Account(1, u"x", 1)));
}

}  // namespace
