/*
 * Exercises the 128-byte header that stands in front of each database file: where the file lives,
 * how its version text and key material are stored, and when it is kept, deleted, moved aside or
 * made anew. Tests put raw bytes on disk, call DBVerHelper and compare the raw bytes again, and
 * two of them go on to open the result through CDbAgent. The base folder and login uin are
 * process-wide settings that DBVerHelper builds its paths from, so they have to be set before any
 * call. The crash test forks a child that kills itself at a chosen step of file creation.
 */
#include "engine/storage/dbfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/identity.h"
#include "engine/storage/dbagent.h"
#include "engine/storage/dbvfs.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, so callers notice it only
// through a size or content check.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Copies exactly six bytes, so the text must be at least that long. From byte 16 on the filler
// stays 0x55, which as a key length means 85 bytes.
Bytes HeaderWithVersion(const char six[6]) {
    Bytes h(128, 0x55);
    std::memcpy(h.data(), "Tivrel ver", 10);
    std::memcpy(h.data() + 10, six, 6);
    return h;
}

class DbFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both settings outlive the test, while gtest builds a new fixture, and so a new folder,
        // for each one. They must be set again each time.
        SetGlobalPathStr(dir_.path().c_str());
        SetLoginUinStr("10001");
    }
    std::string Path(const char* name) const { return dir_.File(name); }
    std::string AccountPath(const char* name) const { return dir_.File(std::string("10001/") + name); }

    testsupport::TempDir dir_;
};

TEST_F(DbFileTest, PathsJoinBaseFolderAndUin) {
    tag_st_stru16 path;
    ASSERT_TRUE(DBVerHelper::GetDbFilePath(kDbFileGlobal, path));
    EXPECT_EQ(std::string(tag_st_str(path).c_str()), Path("global.db"));
    ASSERT_TRUE(DBVerHelper::GetDbFilePath(kDbFileMsg, path));
    EXPECT_EQ(std::string(tag_st_str(path).c_str()), AccountPath("msg.db"));
    // The account folder has to exist as soon as an account path has been asked for, before any
    // file is created in it.
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("10001")));
    ASSERT_TRUE(DBVerHelper::GetDbFilePath(kDbFileInfo, path));
    EXPECT_EQ(std::string(tag_st_str(path).c_str()), AccountPath("info.db"));
    // Type 3 is none of the three files and must be refused rather than mapped to some path.
    EXPECT_FALSE(DBVerHelper::GetDbFilePath(3, path));
}

TEST(DbFileNoLogin, AccountPathsNeedTheUin) {
    // Uses no fixture, because DbFileTest::SetUp would supply the uin that this case needs to be
    // absent.
    testsupport::TempDir dir;
    SetGlobalPathStr(dir.path().c_str());
    testsupport::LogCapture log;
    tag_st_stru16 path;
    EXPECT_TRUE(DBVerHelper::GetDbFilePath(kDbFileGlobal, path));
    for (int type : {kDbFileInfo, kDbFileMsg}) {
        EXPECT_FALSE(DBVerHelper::GetDbFilePath(type, path));
        EXPECT_FALSE(DBVerHelper::CreateDbFile(type));
    }
    EXPECT_TRUE(log.Contains("DBVerHelper", "Dont Get uin,may be is not Login!"));
}

TEST_F(DbFileTest, VersionTextIsSixteenCharacters) {
    tag_st_stru16 text;
    DBVerHelper::GetDbVerString(text);
    // Ten marker characters plus the six of "1.1.1 ". The closing blank is part of the text and
    // fills the sixteenth place.
    EXPECT_EQ(std::string(tag_st_str(text).c_str()), "Tivrel ver1.1.1 ");
}

TEST_F(DbFileTest, NewFileHeaderLayout) {
    struct Case {
        int type;
        const char* file;
        // True when creation itself stores 16 bytes of key material. Otherwise the bytes after the
        // version text are random.
        bool keyed;
    };
    for (const Case& c : {Case{kDbFileGlobal, "global.db", true}, Case{kDbFileInfo, "10001/info.db", true},
                          Case{kDbFileMsg, "10001/msg.db", false}}) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(DBVerHelper::CreateDbFile(c.type));
        Bytes h = ReadFile(dir_.File(c.file));
        ASSERT_EQ(h.size(), 128u);
        EXPECT_EQ(std::string(h.begin(), h.begin() + 16), "Tivrel ver1.1.1 ");
        tag_st_buf material;
        if (c.keyed) {
            ASSERT_TRUE(DBVerHelper::ReadDbFileKey(c.type, material));
            // Byte 16 holds the length of the material, which starts at byte 17. Here it ends at
            // byte 32 and filler follows.
            EXPECT_EQ(h[16], 16);
            ASSERT_EQ(material.dwLen, 16u);
            EXPECT_EQ(std::memcmp(material.pData, h.data() + 17, 16), 0);
        } else if (h[16] <= 111) {
            // The random filler reads as material while it fits in the header.
            ASSERT_TRUE(DBVerHelper::ReadDbFileKey(c.type, material));
            EXPECT_EQ(material.dwLen, h[16]);
        } else {
            // At most 128 - 17 = 111 bytes fit. A random length byte of 200 would run to byte 216,
            // so the read has to fail.
            EXPECT_FALSE(DBVerHelper::ReadDbFileKey(c.type, material));
        }
        uint32_t version = 0;
        ASSERT_TRUE(DBVerHelper::GetDbFileVersion(c.type, version));
        // The three digits are read as one decimal number, so "1.1.1" gives 111.
        EXPECT_EQ(version, 111u);
    }
    // Fresh random bytes every time.
    Bytes first = ReadFile(Path("global.db"));
    // Creating over an existing file replaces it. The comparison starts at byte 16 because the
    // version text is the same both times.
    ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileGlobal));
    Bytes second = ReadFile(Path("global.db"));
    EXPECT_NE(Bytes(first.begin() + 16, first.end()), Bytes(second.begin() + 16, second.end()));
}

TEST_F(DbFileTest, KeyMaterialRoundTrip) {
    ASSERT_TRUE(DBVerHelper::CreateDbFile(kDbFileMsg));
    // Covers no material, one byte, one more than the usual 16, and the most that fits.
    for (uint32_t len : {0u, 1u, 17u, 111u}) {
        SCOPED_TRACE(len);
        Bytes before = ReadFile(AccountPath("msg.db"));
        tag_st_buf material;
        Bytes bytes(len);
        // Since 7 is odd, the values do not repeat within 256 steps, so a shifted or cut copy
        // cannot match.
        for (uint32_t i = 0; i < len; ++i) bytes[i] = uint8_t(i * 7 + 1);
        SetStBuf(material, bytes.data(), len);
        ASSERT_TRUE(DBVerHelper::WriteDbFileKey(kDbFileMsg, material));
        tag_st_buf back;
        ASSERT_TRUE(DBVerHelper::ReadDbFileKey(kDbFileMsg, back));
        ASSERT_EQ(back.dwLen, len);
        // An empty vector may hand out a null pointer, which memcmp must not get even for zero
        // bytes.
        if (len) {
            EXPECT_EQ(std::memcmp(back.pData, bytes.data(), len), 0);
        }
        Bytes after = ReadFile(AccountPath("msg.db"));
        ASSERT_EQ(after.size(), 128u);
        // Only the length byte and the material change.
        EXPECT_EQ(Bytes(after.begin(), after.begin() + 16), Bytes(before.begin(), before.begin() + 16));
        // For 17 bytes the untouched tail starts at byte 34. For 111 it starts at 128, so both
        // ranges are empty.
        EXPECT_EQ(Bytes(after.begin() + 17 + len, after.end()), Bytes(before.begin() + 17 + len, before.end()));
    }
    // One byte too many: 17 + 112 = 129. The write has to be refused without making the file
    // longer.
    Bytes too_long(112, 1);
    tag_st_buf material;
    SetStBuf(material, too_long.data(), 112);
    EXPECT_FALSE(DBVerHelper::WriteDbFileKey(kDbFileMsg, material));
    EXPECT_EQ(ReadFile(AccountPath("msg.db")).size(), 128u);
}

TEST_F(DbFileTest, KeyOfMissingFileFails) {
    testsupport::LogCapture log;
    tag_st_buf material;
    EXPECT_FALSE(DBVerHelper::ReadDbFileKey(kDbFileInfo, material));
    // Writing a key does not create the file; it needs a header that is already there.
    EXPECT_FALSE(DBVerHelper::WriteDbFileKey(kDbFileInfo, material));
    EXPECT_TRUE(log.Contains("DBVerHelper", "db is exist! may not use!"));
}

TEST_F(DbFileTest, CutHeaderKeyReadFails) {
    Bytes h = HeaderWithVersion("1.1.1 ");
    // The length byte promises bytes 17 to 56, but the file ends after byte 29. Only 13 of the 40
    // are there, and the read must fail rather than return those.
    h[16] = 40;
    h.resize(30);
    WriteFile(Path("global.db"), h);
    testsupport::LogCapture log;
    tag_st_buf material;
    EXPECT_FALSE(DBVerHelper::ReadDbFileKey(kDbFileGlobal, material));
    EXPECT_TRUE(log.Contains("DBVerHelper", "read file len error!"));
}

// Only the text this program writes reads as a version: the marker, three
// digits with dots between them and a blank. An outdated bare header is
// deleted; an outdated file that holds pages is moved aside (one flipped bit
// turns "1.1.1" into "1.0.1"); a text that does not read leaves the file.
TEST_F(DbFileTest, VersionAndOutdatedFiles) {
    enum Outcome { kStays, kDeleted, kMovedAside };
    struct Case {
        const char* six;
        // 128 is a bare header with nothing to lose. Anything beyond it counts as pages and
        // decides between deleting and moving aside.
        size_t size;
        bool reads;
        // The value expected in the output argument, with dots dropped: "0.1.1" reads as 11. It is
        // 0 when the text does not read.
        uint32_t version;
        Outcome outcome;
    };
    const Case cases[] = {
        {"1.1.0 ", 128, true, 110, kDeleted},     {"1.1.1 ", 128, true, 111, kStays},
        {"1.0.9 ", 128, true, 109, kDeleted},     {"1.0.1 ", 128 + 1024, true, 101, kMovedAside},
        {"0.1.1 ", 128 + 2048, true, 11, kMovedAside}, {"11 1  ", 128, false, 0, kStays},
        {"1.1.2 ", 128, false, 0, kStays},        {"abcdef", 128 + 1024, false, 0, kStays},
        {"A.B.C ", 128, false, 0, kStays},        {"1.1.1X", 128, false, 0, kStays},
        {"9.9.9 ", 128, false, 0, kStays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.six);
        // Also removes copies moved aside by the previous case, so the count below starts from
        // zero.
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
        Bytes file = HeaderWithVersion(c.six);
        file.resize(c.size, 0x42);
        WriteFile(Path("global.db"), file);
        // 77 is not an expected result in the table, so a failed read passes only if the call
        // itself sets the output to 0.
        uint32_t version = 77;
        EXPECT_EQ(DBVerHelper::GetDbFileVersion(kDbFileGlobal, version), c.reads);
        EXPECT_EQ(version, c.version);
        testsupport::LogCapture log;
        // True means the outdated file is gone from its name, by either route. An up-to-date or
        // unreadable version gives false.
        EXPECT_EQ(DBVerHelper::DeleteOutdatedDbFile(kDbFileGlobal, kDbOutdatedVersion), c.outcome != kStays);
        EXPECT_EQ(std::filesystem::exists(Path("global.db")), c.outcome == kStays);
        int aside = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            // rfind with position 0 matches at the start only, which makes it a prefix test. The
            // rest of the name varies.
            if (e.path().filename().string().rfind("global.db.broken-", 0) != 0) continue;
            ++aside;
            // The copy must be identical to the last byte, header included, so its content can
            // still be recovered.
            EXPECT_EQ(ReadFile(e.path().string()), file);
        }
        EXPECT_EQ(aside, c.outcome == kMovedAside ? 1 : 0);
        if (c.outcome == kMovedAside) {
            EXPECT_TRUE(log.Contains("DBVerHelper", "(outdated version " + std::to_string(c.version) +
                                                        "): moved aside as ["));
        }
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
    // A missing file also gives true, unlike a file that stays.
    EXPECT_TRUE(DBVerHelper::DeleteOutdatedDbFile(kDbFileGlobal, kDbOutdatedVersion));
}

TEST_F(DbFileTest, ShortHeaderGivesOnlyItsBytes) {
    // Thirteen bytes: the whole marker and "1.1", three short of a full version text.
    WriteFile(Path("global.db"), Bytes{'T', 'i', 'v', 'r', 'e', 'l', ' ', 'v', 'e', 'r', '1', '.', '1'});
    tag_st_buf head;
    // Reading the head accepts a short file and reports the real length. Rejecting it is left to
    // the version check, which fails below.
    ASSERT_TRUE(DBVerHelper::ReadDbFileHead(kDbFileGlobal, head));
    EXPECT_EQ(head.dwLen, 13u);
    uint32_t version = 0;
    EXPECT_FALSE(DBVerHelper::GetDbFileVersion(kDbFileGlobal, version));
}

// What the callers do at start: a missing or outdated file is made anew, a
// current one and one whose version does not read are left as they are (the
// agent opens or moves them aside). A plain SQLite file does not read as a
// version: it stays, and the agent, whose key does not read it, moves it
// aside (SQLite has dropped the journal, whose header does not read either).
TEST_F(DbFileTest, MakeReadyReplacesOnlyOutdatedFiles) {
    const std::string path = Path("global.db");
    {
        sqlite3* db = nullptr;
        // Names SQLite's own VFS, so the file begins directly with SQLite's header and has none of
        // the 128 bytes in front.
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const Bytes plain = ReadFile(path);
    WriteFile(path + "-journal", Bytes(600, 0xEE));
    uint32_t version = 0;
    EXPECT_FALSE(DBVerHelper::GetDbFileVersion(kDbFileGlobal, version));
    // Success here means the agent may go on to open the name, not that the file is known to be
    // readable.
    ASSERT_TRUE(DBVerHelper::MakeReadyDbFile(kDbFileGlobal));
    EXPECT_EQ(ReadFile(path), plain);
    {
        // The inner scope closes the agent before the folder is examined. Its open succeeds on a
        // new file, with the plain one moved aside.
        CDbAgent agent;
        ASSERT_TRUE(agent.OpenGlobalDb());
    }
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        if (e.path().filename().string().rfind("global.db.broken-", 0) != 0) continue;
        ++aside;
        EXPECT_EQ(ReadFile(e.path().string()), plain);
    }
    EXPECT_EQ(aside, 1);
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());

    WriteFile(path, HeaderWithVersion("1.1.0 "));
    // SQLite finds a rollback journal by name alone, so one left from the old file would be paired
    // with the new one. It has to go along with it.
    WriteFile(path + "-journal", Bytes(600, 0xEE));
    ASSERT_TRUE(DBVerHelper::MakeReadyDbFile(kDbFileGlobal));
    Bytes made = ReadFile(path);
    ASSERT_EQ(made.size(), 128u);
    EXPECT_EQ(std::string(made.begin(), made.begin() + 16), "Tivrel ver1.1.1 ");
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));

    ASSERT_TRUE(DBVerHelper::MakeReadyDbFile(kDbFileGlobal));
    // Creation draws new random bytes, so equal content proves the second call did not make the
    // file again.
    EXPECT_EQ(ReadFile(path), made);

    Bytes foreign = HeaderWithVersion("1.1.2 ");
    WriteFile(path, foreign);
    ASSERT_TRUE(DBVerHelper::MakeReadyDbFile(kDbFileGlobal));
    // "1.1.2" does not read as a version, so it does not count as outdated and not a byte changes.
    EXPECT_EQ(ReadFile(path), foreign);

    std::filesystem::remove(path);
    ASSERT_TRUE(DBVerHelper::MakeReadyDbFile(kDbFileGlobal));
    EXPECT_EQ(ReadFile(path).size(), 128u);
}

// ---- a crash while a file is made ----

std::atomic<int> g_dieAt{-1};

// SIGKILL cannot be caught, so no destructor or cleanup runs and the folder stays as it was at
// that moment. This stands for a dying process, not a power cut: data already handed to the kernel
// survives.
void DieAt(DBVerHelper::CreateStep step) {
    if (int(step) == g_dieAt.load()) std::raise(SIGKILL);
}

// Killed before each step, the making leaves the old file (or none) or the
// whole new one under the name, never a part, and the next start goes on.
TEST_F(DbFileTest, CreationKilledAtEachStepLeavesTheOldFileOrTheWholeNewOne) {
    using DBVerHelper::CreateStep;
    const std::string path = Path("global.db");
    Bytes old = HeaderWithVersion("1.1.0 ");
    old.resize(128 + 2048, 0x33);
    for (bool existing : {false, true}) {
        // Walks the enum as integers, so the steps from kOpen to kDone must have consecutive
        // values in the order they run.
        for (int step = int(CreateStep::kOpen); step <= int(CreateStep::kDone); ++step) {
            SCOPED_TRACE(std::string(existing ? "over an outdated file, " : "no file, ") + "step " +
                         std::to_string(step));
            for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e.path());
            if (existing) {
                WriteFile(path, old);
                WriteFile(path + "-journal", Bytes(512, 0xEE));
            }
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Set after the fork, so only the child's copy changes. The parent has neither
                // step nor hook set and can make files normally below.
                g_dieAt.store(step);
                DBVerHelper::SetCreateStepHook(&DieAt);
                DBVerHelper::CreateDbFile(kDbFileGlobal);
                // Reached only if the kill never happened, and then the signal check in the parent
                // fails. _exit skips destructors and exit handlers, so the child does not run the
                // fixture's cleanup on the shared folder.
                _exit(1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            // The hook fires before its step. A kill at kRename therefore still finds the old
            // state, and only later steps find the new file.
            const bool replaced = step > int(CreateStep::kRename);
            if (!replaced) {
                if (existing) {
                    EXPECT_EQ(ReadFile(path), old);
                } else {
                    EXPECT_FALSE(std::filesystem::exists(path));
                }
            } else {
                Bytes made = ReadFile(path);
                ASSERT_EQ(made.size(), 128u);
                EXPECT_EQ(std::string(made.begin(), made.begin() + 16), "Tivrel ver1.1.1 ");
                EXPECT_EQ(made[16], 16);
                struct stat st {};
                ASSERT_EQ(::stat(path.c_str(), &st), 0);
                // Only the owner may read or write the new file, and this must already hold when
                // it takes the name.
                EXPECT_EQ(st.st_mode & 0777, 0600u);
            }
            // The old file's journal goes before the new file takes the name.
            if (existing) {
                // A kill at kDropJournal comes before the removal, so the journal is still there;
                // from the next step on it is gone.
                EXPECT_EQ(std::filesystem::exists(path + "-journal"), step <= int(CreateStep::kDropJournal));
            }

            // The next start: made ready and opened.
            ASSERT_TRUE(DBVerHelper::MakeReadyDbFile(kDbFileGlobal));
            CDbAgent agent;
            EXPECT_TRUE(agent.OpenGlobalDb());
            // Whatever an interrupted run left under the "-new" name must not outlast the next
            // start, whichever step was hit.
            EXPECT_FALSE(std::filesystem::exists(path + "-new"));
        }
    }
}

TEST_F(DbFileTest, MessageFileOffMakesNothing) {
    g_bMsgDbEnabled = 0;
    // Switched off counts as success, so callers need no special case, but no file may appear.
    EXPECT_TRUE(DBVerHelper::CreateDbFile(kDbFileMsg));
    EXPECT_FALSE(std::filesystem::exists(AccountPath("msg.db")));
    // The switch is global, so it is put back for later tests. The checks above are EXPECT, not
    // ASSERT, so this line runs even if they fail.
    g_bMsgDbEnabled = 1;
}

TEST_F(DbFileTest, KeyNeedsSixteenBytesAndDependsOnThem) {
    uint8_t a[kDbKeyLen], b[kDbKeyLen];
    tag_st_buf material;
    Bytes k(16, 0x11);
    // Fifteen bytes are refused and sixteen accepted; short material is not padded.
    SetStBuf(material, k.data(), 15);
    EXPECT_FALSE(DBVerHelper::MakeDbKey(material, a));
    SetStBuf(material, k.data(), 16);
    ASSERT_TRUE(DBVerHelper::MakeDbKey(material, a));
    // Flips one bit in the last byte, 0x11 to 0x10. Both 16-byte halves of the key must change, so
    // each depends on the material to its end.
    k[15] ^= 1;
    SetStBuf(material, k.data(), 16);
    ASSERT_TRUE(DBVerHelper::MakeDbKey(material, b));
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    EXPECT_NE(std::memcmp(a + 16, b + 16, 16), 0);
    // The second half must not simply repeat the first.
    EXPECT_NE(std::memcmp(a, a + 16, 16), 0);
}

}  // namespace
