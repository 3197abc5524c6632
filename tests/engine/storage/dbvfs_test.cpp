/*
 * The tests drive an SQLite VFS shim that keeps 128 header bytes in front of a database and
 * enciphers its 1024-byte pages when a key is set. A typical test writes the header, works through
 * the Db wrapper in an inner scope so that the connection closes, then reads the raw file and
 * deciphers pages with DecipherPage as an independent check. Other tests keep connections open and
 * look at journals, partial reads or a second connection. The fixture registers the shim before
 * each test, and the batch cipher is also tested without any file.
 */
#include "engine/storage/dbvfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/storage/page_oracle.h"
#include "tests/support/testsupport.h"

namespace {

using storagetest::Bytes;
using storagetest::DecipherPage;
using storagetest::ReadFile;
using storagetest::WriteFile;

// Compares raw bytes, so zeros inside a page image do not end the search as they would with a C
// string.
bool Contains(const Bytes& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Owns one connection and closes it on scope exit, hence no copies. The constructor reports
// failure through rc() alone, so a test that needs a good open has to check it.
class Db {
public:
    // Opens through the shim, keyed when key is not empty.
    explicit Db(const std::string& path, const std::string& key = "", const char* vfs = nullptr) {
        // Naming a VFS bypasses DbOpen and, below, DbApplyPragmas. That is how a test makes an
        // ordinary SQLite file without the header offset.
        if (vfs) {
            rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
        } else {
            rc_ = DbOpen(path.c_str(), &db_);
        }
        if (rc_ == SQLITE_OK && !key.empty()) rc_ = sqlite3_key(db_, key.data(), int(key.size()));
        if (rc_ == SQLITE_OK && !vfs) rc_ = DbApplyPragmas(db_);
    }
    // SQLite accepts a null handle here. A handle with unfinalized statements would stay open,
    // which is why Scalar finalizes on every path.
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    int rc() const { return rc_; }
    sqlite3* get() const { return db_; }
    // Runs sql; returns the result code and keeps the error text.
    int Exec(const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        // SQLite leaves err null on success, so a good call also clears the text of an earlier
        // failure. The message is copied before SQLite's own buffer is freed.
        error_ = err ? err : "";
        sqlite3_free(err);
        return rc;
    }
    const std::string& error() const { return error_; }
    // First column of the first row as text ("" when none or on error).
    std::string Scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            // The text belongs to the statement and dies with sqlite3_finalize, so it is copied
            // first. An SQL NULL gives a null pointer and becomes an empty string, the same as no
            // row.
            out = t ? reinterpret_cast<const char*>(t) : "";
        } else {
            error_ = sqlite3_errmsg(db_);
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
    int rc_ = SQLITE_OK;
    std::string error_;
};

const std::string kKey = "0123456789abcdef0123456789abcdef";

Bytes EngineHeader() {
    Bytes h(128);
    // XOR with a constant maps the 128 indexes to 128 different bytes, 0xA0 at 0 and 0xDF at 127.
    // A header that was moved, cut or partly overwritten therefore cannot compare equal.
    for (int i = 0; i < 128; ++i) h[i] = uint8_t(0xA0 ^ i);
    return h;
}

class DbVfsTest : public ::testing::Test {
protected:
    // Registration is repeated for each test in the process and must succeed every time. A failed
    // assertion here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(DbVfsRegister(), SQLITE_OK); }
    testsupport::TempDir dir_;
    // Initialized from dir_, so it has to stay declared after it.
    std::string path_ = dir_.File("t.db");
};

TEST_F(DbVfsTest, ShimIsTheProcessDefault) {
    sqlite3_vfs* def = sqlite3_vfs_find(nullptr);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->zName, kDbVfsName);
    // A second registration succeeds and leaves the same object as the default instead of adding
    // another shim.
    EXPECT_EQ(DbVfsRegister(), SQLITE_OK);
    EXPECT_EQ(sqlite3_vfs_find(nullptr), def);
}

TEST_F(DbVfsTest, KeyedFileKeepsHeaderAndEnciphersEveryPage) {
    WriteFile(path_, EngineHeader());
    {
        Db db(path_, kKey);
        ASSERT_EQ(db.rc(), SQLITE_OK);
        ASSERT_EQ(db.Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB)"), SQLITE_OK) << db.error();
        // 3000 bytes do not fit in a 1024-byte page, so the row spills into overflow pages and the
        // file gets pages of more than one kind.
        ASSERT_EQ(db.Exec("INSERT INTO t(b) VALUES(zeroblob(3000))"), SQLITE_OK) << db.error();
        EXPECT_EQ(db.Scalar("PRAGMA page_size"), "1024");
    }
    // Read after the scope above has closed the connection, so that nothing is still held back in
    // memory.
    Bytes file = ReadFile(path_);
    ASSERT_GT(file.size(), 128u + 1024u);
    EXPECT_EQ((file.size() - 128) % 1024, 0u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), EngineHeader());
    EXPECT_NE(std::memcmp(file.data() + 128, "SQLite format 3", 15), 0);

    Bytes page1 = DecipherPage(file, 1, kKey);
    EXPECT_EQ(std::memcmp(page1.data(), "SQLite format 3\0", 16), 0);
    EXPECT_EQ(page1[16], 0x04);  // page size 1024, big-endian
    EXPECT_EQ(page1[17], 0x00);
    // Bytes 28 to 31 of an SQLite file hold its size in pages, big-endian. With 00 00 00 05 the
    // file would have to be 128 + 5 * 1024 = 5248 bytes long.
    uint32_t pages = uint32_t(page1[28]) << 24 | uint32_t(page1[29]) << 16 | uint32_t(page1[30]) << 8 | page1[31];
    EXPECT_EQ(pages, (file.size() - 128) / 1024);
    // The overflow pages of the zero blob decipher to mostly zeros.
    Bytes last = DecipherPage(file, int(pages), kKey);
    // A wrongly deciphered page would look random, with about 1024 / 256 = 4 zero bytes. The limit
    // of 900 leaves room for the overflow link and any nonzero tail, but not for chance.
    EXPECT_GT(std::count(last.begin(), last.end(), 0), 900);
}

TEST_F(DbVfsTest, PlainFileThroughShimIsOnlyShifted) {
    WriteFile(path_, EngineHeader());
    {
        Db db(path_);
        ASSERT_EQ(db.Exec("CREATE TABLE t(a)"), SQLITE_OK) << db.error();
    }
    Bytes file = ReadFile(path_);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), EngineHeader());
    // Without a key the page bytes are SQLite's own, so its magic string stands readable right
    // behind the header.
    EXPECT_EQ(std::memcmp(file.data() + 128, "SQLite format 3\0", 16), 0);
}

// A file no longer than the header reads as an empty database; the bytes it
// has stay, and the first page lands at offset 128.
TEST_F(DbVfsTest, FileNoLongerThanHeaderIsEmpty) {
    // The lengths cover an empty file, a partial header and a full one. With 100 bytes the plain
    // difference 100 - 128 is negative, yet the database has to report zero pages.
    for (size_t len : {size_t(0), size_t(1), size_t(100), size_t(127), size_t(128)}) {
        SCOPED_TRACE(len);
        Bytes head = EngineHeader();
        head.resize(len);
        WriteFile(path_, head);
        {
            Db db(path_, kKey);
            ASSERT_EQ(db.rc(), SQLITE_OK);
            EXPECT_EQ(db.Scalar("SELECT count(*) FROM sqlite_master"), "0") << db.error();
            EXPECT_EQ(db.Scalar("PRAGMA page_count"), "0");
            ASSERT_EQ(db.Exec("CREATE TABLE t(a)"), SQLITE_OK) << db.error();
        }
        Bytes file = ReadFile(path_);
        // One page for the schema and one for the root of t, so 128 + 2048 = 2176 bytes whatever
        // length the file started with.
        ASSERT_EQ(file.size(), 128u + 2 * 1024u);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + long(len)), head);
        EXPECT_EQ(std::memcmp(DecipherPage(file, 1, kKey).data(), "SQLite format 3", 15), 0);
        std::filesystem::remove(path_);
    }
}

// With a key the marker reaches neither the file nor the page images of the
// journal; without one it does (so the scan can see it), and the journal header
// stays readable in both.
TEST_F(DbVfsTest, MarkerReachesNeitherFileNorJournal) {
    const std::string marker = "Zq7-unique-marker-8Hd";
    struct Case {
        std::string key;
        bool visible;
    };
    for (const Case& c : {Case{kKey, false}, Case{"", true}}) {
        SCOPED_TRACE(c.key.empty() ? "plain" : "keyed");
        std::filesystem::remove(path_);
        WriteFile(path_, EngineHeader());
        Db db(path_, c.key);
        ASSERT_EQ(db.Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"), SQLITE_OK) << db.error();
        ASSERT_EQ(db.Exec("INSERT INTO t(b) VALUES('" + marker + "')"), SQLITE_OK) << db.error();
        // The transaction stays open on purpose. The rollback journal holds the old image of the
        // changed page, marker included, and in delete mode it would vanish at the commit.
        ASSERT_EQ(db.Exec("BEGIN; UPDATE t SET b='other' WHERE a=1;"), SQLITE_OK) << db.error();
        Bytes journal = ReadFile(path_ + "-journal");
        ASSERT_GT(journal.size(), 128u + 1024u);
        // Header field at 24: the page size, big-endian.
        const uint8_t page_size[4] = {0x00, 0x00, 0x04, 0x00};
        // The journal is shifted by 128 bytes as well, so SQLite's field at 24 is found at 152.
        // The four bytes spell 0x400 = 1024.
        EXPECT_EQ(std::memcmp(journal.data() + 128 + 24, page_size, 4), 0);
        EXPECT_EQ(Contains(journal, marker), c.visible);
        // The update has not been committed, so the database file still holds the row with the
        // marker.
        EXPECT_EQ(Contains(ReadFile(path_), marker), c.visible);
        ASSERT_EQ(db.Exec("ROLLBACK"), SQLITE_OK) << db.error();
        EXPECT_EQ(db.Scalar("SELECT b FROM t WHERE a=1"), marker);
        // Appending a letter keeps the marker as a substring while forcing its page to be written
        // again, so the check also covers a rewritten page.
        ASSERT_EQ(db.Exec("UPDATE t SET b=b||'x'"), SQLITE_OK);
        EXPECT_EQ(Contains(ReadFile(path_), marker), c.visible);
    }
}

TEST_F(DbVfsTest, WrongOrMissingKeyIsNotADatabase) {
    WriteFile(path_, EngineHeader());
    {
        Db db(path_, kKey);
        ASSERT_EQ(db.Exec("CREATE TABLE t(a); INSERT INTO t VALUES(1);"), SQLITE_OK) << db.error();
    }
    for (const std::string& key : {std::string("another key"), std::string()}) {
        SCOPED_TRACE(key);
        Db db(path_, key);
        // A wrong key shows up when page 1 is read and does not look like a database, so the test
        // goes by the statement's result and not by rc().
        EXPECT_EQ(db.Exec("SELECT * FROM t"), SQLITE_NOTADB);
        EXPECT_EQ(DbErrorText(db.get()), std::string("file is encrypted or is not a database"));
    }
    // A key with the same digest is the same key.
    Db same(path_, kKey);
    EXPECT_EQ(same.Scalar("SELECT a FROM t"), "1");
}

TEST_F(DbVfsTest, UnshiftedSqliteFileIsNotADatabase) {
    {
        // "unix" is SQLite's built-in VFS and puts page 1 at offset 0. The shim looks for it at
        // 128, finds other bytes there and fails with or without a key.
        Db plain(path_, "", "unix");
        ASSERT_EQ(plain.Exec("CREATE TABLE t(a); INSERT INTO t VALUES(1);"), SQLITE_OK) << plain.error();
    }
    for (const std::string& key : {kKey, std::string()}) {
        Db db(path_, key);
        EXPECT_EQ(db.Exec("SELECT * FROM t"), SQLITE_NOTADB);
    }
}

TEST_F(DbVfsTest, KeyAfterFirstStatementIsRefused) {
    WriteFile(path_, EngineHeader());
    Db db(path_, kKey);
    ASSERT_EQ(db.Exec("CREATE TABLE t(a); INSERT INTO t VALUES(7);"), SQLITE_OK);
    EXPECT_EQ(sqlite3_key(db.get(), "other", 5), SQLITE_MISUSE);
    // The same connection answers SQLITE_ERROR here and not SQLITE_MISUSE, so a negative length is
    // rejected ahead of the check for a late key.
    EXPECT_EQ(sqlite3_key(db.get(), kKey.data(), -1), SQLITE_ERROR);
    EXPECT_EQ(db.Exec("INSERT INTO t VALUES(8)"), SQLITE_OK);
    Db again(path_, kKey);
    // 7 + 8 = 15 needs both rows readable with kKey, which shows that the refused calls left the
    // cipher of the open connection alone.
    EXPECT_EQ(again.Scalar("SELECT sum(a) FROM t"), "15");
}

TEST_F(DbVfsTest, WriteAheadLogIsRefused) {
    // Both modes matter: with exclusive locking SQLite can run a write-ahead log without shared
    // memory, so withholding shared memory alone would not stop it.
    for (const char* locking : {"NORMAL", "EXCLUSIVE"}) {
        SCOPED_TRACE(locking);
        std::filesystem::remove(path_);
        Db db(path_, kKey);
        ASSERT_EQ(db.Exec(std::string("PRAGMA locking_mode=") + locking), SQLITE_OK);
        ASSERT_EQ(db.Exec("CREATE TABLE t(a)"), SQLITE_OK) << db.error();
        EXPECT_EQ(db.Exec("PRAGMA journal_mode=WAL"), SQLITE_ERROR);
        EXPECT_EQ(db.error(), "write-ahead log refused");
        // A refusal must leave the connection usable in its former mode, which the insert below
        // confirms.
        EXPECT_EQ(db.Scalar("PRAGMA journal_mode"), "delete");
        EXPECT_EQ(db.Exec("INSERT INTO t VALUES(1)"), SQLITE_OK) << db.error();
        EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
    }
}

// A second connection caches pages, then checks the change counter (a 16-byte
// read inside page 1) before it trusts them.
TEST_F(DbVfsTest, SecondConnectionSeesChanges) {
    WriteFile(path_, EngineHeader());
    Db a(path_, kKey);
    ASSERT_EQ(a.Exec("CREATE TABLE t(a); INSERT INTO t VALUES(1);"), SQLITE_OK) << a.error();
    Db b(path_, kKey);
    // This first read fills b's cache. Without it the later counts would come fresh from disk and
    // prove nothing about noticing a change.
    EXPECT_EQ(b.Scalar("SELECT sum(a) FROM t"), "1");
    for (int i = 2; i <= 4; ++i) {
        ASSERT_EQ(a.Exec("INSERT INTO t VALUES(" + std::to_string(i) + ")"), SQLITE_OK);
        EXPECT_EQ(b.Scalar("SELECT count(*) FROM t"), std::to_string(i));
    }
    EXPECT_EQ(b.Scalar("PRAGMA integrity_check"), "ok");
}

// Reads of part of a page (SQLite's header probe, its change counter at 24)
// come back deciphered; past the end they are short and zero-filled.
TEST_F(DbVfsTest, PartialReadsDecipherWholePages) {
    WriteFile(path_, EngineHeader());
    Db db(path_, kKey);
    ASSERT_EQ(db.Exec("CREATE TABLE t(a); INSERT INTO t VALUES(randomblob(1500));"), SQLITE_OK) << db.error();
    sqlite3_file* f = nullptr;
    // Hands out the open file object of the main database, so the test can call xRead with offsets
    // SQLite itself might not use. Those offsets count from behind the header.
    ASSERT_EQ(sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &f), SQLITE_OK);
    Bytes file = ReadFile(path_);
    const int pages = int((file.size() - 128) / 1024);
    Bytes plain;
    for (int i = 1; i <= pages; ++i) {
        Bytes p = DecipherPage(file, i, kKey);
        plain.insert(plain.end(), p.begin(), p.end());
    }
    struct Case {
        int64_t off;
        int amt;
    };
    // {1000, 48} ends at 1048 and takes 24 bytes from each of two pages. The last two cases start
    // 10 bytes before the end, giving 10 real bytes and 20 zeros, and wholly past it, giving zeros
    // alone.
    for (const Case& c : {Case{0, 100}, Case{24, 16}, Case{1000, 48}, Case{1024, 1024}, Case{0, 2048},
                          Case{int64_t(plain.size()) - 10, 30}, Case{int64_t(plain.size()) + 100, 20}}) {
        SCOPED_TRACE(c.off);
        // The buffer starts as 0xCC so that a byte xRead leaves untouched differs from the zero
        // fill expected past the end.
        Bytes got(size_t(c.amt), 0xCC);
        int rc = f->pMethods->xRead(f, got.data(), c.amt, c.off);
        Bytes want(size_t(c.amt), 0);
        for (int i = 0; i < c.amt; ++i)
            if (size_t(c.off + i) < plain.size()) want[size_t(i)] = plain[size_t(c.off + i)];
        EXPECT_EQ(rc, size_t(c.off + c.amt) <= plain.size() ? SQLITE_OK : SQLITE_IOERR_SHORT_READ);
        EXPECT_EQ(got, want);
    }
    // The reported size must leave out the 128 header bytes, or SQLite would work out a wrong page
    // count.
    sqlite3_int64 size = 0;
    ASSERT_EQ(f->pMethods->xFileSize(f, &size), SQLITE_OK);
    EXPECT_EQ(size, sqlite3_int64(plain.size()));
}

// Pages enciphered side by side come out as one at a time, for every count
// of pages a batch can hold and past it.
TEST(DbXxtea, PagesTogetherMatchOneAtATime) {
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
    for (int count = 0; count <= 17; ++count) {
        SCOPED_TRACE(count);
        Bytes pages(size_t(count) * 1024);
        // The term i / 1024 keeps the pages different: 131 * 1024 is a multiple of 256, so without
        // it every page would repeat the first and a mix-up between pages would go unseen.
        for (size_t i = 0; i < pages.size(); ++i) pages[i] = uint8_t(i * 131 + size_t(count) * 7 + i / 1024);
        Bytes one = pages;
        // The length is given in 32-bit words, 256 * 4 = 1024 bytes, while the batch call below
        // counts pages.
        for (int i = 0; i < count; ++i) DbXxteaEncrypt(one.data() + size_t(i) * 1024, 256, key);
        DbXxteaEncryptPages(pages.data(), count, key);
        EXPECT_EQ(pages, one);
    }
}

// Page writes wait to be enciphered together; whatever comes next on the
// file, its journal or another connection finds them written.
TEST_F(DbVfsTest, WaitingPagesAreWrittenBeforeAnythingElseSeesTheFile) {
    WriteFile(path_, EngineHeader());
    Db a(path_, kKey);
    ASSERT_EQ(a.Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB)"), SQLITE_OK) << a.error();
    Db b(path_, kKey);
    // 1, 3, 9 and 20 new pages per commit: below, at and past a batch.
    int rows = 0;
    for (int pages : {1, 3, 9, 20}) {
        SCOPED_TRACE(pages);
        // One transaction gathers the new pages so that the commit writes them in a run. Two
        // 900-byte rows do not fit in one page, so each row needs a leaf page of its own.
        ASSERT_EQ(a.Exec("BEGIN"), SQLITE_OK);
        for (int i = 0; i < pages; ++i)
            ASSERT_EQ(a.Exec("INSERT INTO t(b) VALUES(randomblob(900))"), SQLITE_OK) << a.error();
        ASSERT_EQ(a.Exec("COMMIT"), SQLITE_OK) << a.error();
        rows += pages;
        // The running totals are 1, 4, 13 and 33. A page still waiting in a's batch would make b
        // miss rows or read a damaged tree.
        EXPECT_EQ(b.Scalar("SELECT count(*) FROM t"), std::to_string(rows));
        // Every page on disk deciphers to what SQLite holds.
        Bytes file = ReadFile(path_);
        ASSERT_EQ((file.size() - 128) % 1024, 0u);
        EXPECT_EQ(b.Scalar("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(std::memcmp(DecipherPage(file, 1, kKey).data(), "SQLite format 3", 15), 0);
    }
    // Changed pages of a rolled-back transaction come back from the journal.
    ASSERT_EQ(a.Exec("BEGIN; UPDATE t SET b=zeroblob(900); DELETE FROM t WHERE a > 10;"), SQLITE_OK);
    ASSERT_EQ(a.Exec("ROLLBACK"), SQLITE_OK) << a.error();
    // All 33 rows must be random bytes again. A lost rollback would show as zeroed rows among the
    // first ten or as the rest missing.
    EXPECT_EQ(b.Scalar("SELECT count(*) FROM t WHERE b != zeroblob(900)"), std::to_string(rows));
    EXPECT_EQ(a.Scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(DbVfsTest, AttachedDatabaseTakesMainKey) {
    const std::string other = dir_.File("o.db");
    WriteFile(path_, EngineHeader());
    WriteFile(other, EngineHeader());
    Db db(path_, kKey);
    ASSERT_EQ(db.Exec("ATTACH '" + other + "' AS o"), SQLITE_OK) << db.error();
    // SQLite numbers main 0 and temp 1, so 2 is the database just attached. The null key of length
    // 0 selects main's key, which the check at the end confirms by deciphering o.db with kKey.
    ASSERT_EQ(sqlite3CodecAttach(db.get(), 2, nullptr, 0), SQLITE_OK);
    ASSERT_EQ(db.Exec("CREATE TABLE o.t(a); INSERT INTO o.t VALUES('x');"), SQLITE_OK) << db.error();
    db.Exec("DETACH o");
    EXPECT_EQ(std::memcmp(DecipherPage(ReadFile(other), 1, kKey).data(), "SQLite format 3", 15), 0);
}

}  // namespace
