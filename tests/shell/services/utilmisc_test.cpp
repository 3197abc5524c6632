/*
 * Checks the shell's small shared helpers against fixed inputs: account rules, MD5 and CRC-32,
 * display names, face pictures, trace lines and folder paths. Many tests are tables run through
 * one loop that prints the failing case. The thread-task tests share one background thread; a gate
 * task holds it until the other tasks are queued, so their order does not depend on timing. Tasks
 * reach the current test's record through a global pointer, which has to be set before anything is
 * posted. Tests that need files or environment paths work in temporary folders.
 */
#include "shell/services/UtilMisc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/baselib/filesystem.h"
#include "platform/baselib/ownedthreads.h"
#include "platform/baselib/zrlog.h"
#include "platform/os/process.h"
#include "shell/services/TraceLog.h"
#include "tests/support/platform.h"

namespace {

// The number test keeps a reason code in the second field; the e-mail test keeps 1 for valid and 0
// for not.
struct AccountCase {
    const char16_t* text;
    int reason;
};

// 0 accepts, 1 is a character that is no digit, 2 a wrong length, 4 ten digits from 3000000000 up.
// Length is judged after trimming and dropping zeros: "0012345" becomes "12345" and passes with
// five digits, while "00001234" becomes "1234" and fails.
TEST(ShellSvcAccountRules, NumberReasons) {
    const AccountCase cases[] = {
        {u"0012345", 0},       // leading zeros go first
        {u"  12345  ", 0},     // trimmed
        {u"1234", 2},          // too short
        {u"00001234", 2},      // short once the zeros go
        {u"12345678901", 2},   // too long
        {u"12a45", 1},         // a letter among digits
        {u"-1234", 1},
        {u"2147483647", 0},
        {u"2147483648", 0},    // 2^31 and above are accounts too
        {u"2999999999", 0},
        {u"3000000000", 4},    // ten digits from 3 up
        {u"9999999999", 4},
        {u"", 2},
    };
    for (const AccountCase& c : cases)
        EXPECT_EQ(IsValidAccountNumber(c.text), c.reason) << ZRUtf16ToUtf8(c.text);
}

// Parsing is looser than the number rule: " 77 " is too short for an account but still parses. The
// upper end is 4294967295, and zero is refused.
TEST(ShellSvcAccountRules, ParseIsUnsigned32WithOverflowCheck) {
    struct Case {
        const char16_t* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {u"2147483648", true, 2147483648u}, {u"4294967295", true, 4294967295u}, {u"4294967296", false, 0},
        {u"99999999999", false, 0},         {u"000123", true, 123},               {u"0", false, 0},
        {u"12x", false, 0},                 {u" 77 ", true, 77},
    };
    for (const Case& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(ParseAccountNumber(c.text, v), c.ok) << ZRUtf16ToUtf8(c.text);
        // The value is checked only on success, so what a refused text leaves in v is not fixed by
        // this test.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(ShellSvcAccountRules, Email) {
    const AccountCase cases[] = {
        {u"john.doe-x_1@mail-host.com", 1},
        {u"  John@Example.COM ", 1},  // trimmed and lower-cased
        {u"john@examplecom", 0},      // no dot in the domain
        {u"john@.example.com", 0},    // dot right after the @
        {u"john@example.com.", 0},    // trailing dot
        {u"john@example..com", 0},    // two dots in a row
        {u"john@ex@ample.com", 0},    // two @
        {u"@example.com", 0},
        {u"john@", 0},
        {u"_john@example.com", 0},    // first character
        {u"jo hn@example.com", 0},
        {u"john@exa_mple.com", 0},    // "_" only before the @
        {u"123456", 0},               // an account number is never an e-mail
    };
    for (const AccountCase& c : cases) EXPECT_EQ(IsValidEmail(c.text), c.reason) << ZRUtf16ToUtf8(c.text);
    // Either form will do, a number or an e-mail, and both are trimmed. "a@b" fails as it has no
    // dot in the domain.
    EXPECT_TRUE(IsValidAccount(u" 123456 "));
    EXPECT_TRUE(IsValidAccount(u"a@b.cn"));
    EXPECT_FALSE(IsValidAccount(u"a@b"));
}

// The 80 digits do not fit one 64-byte MD5 block, so that case runs the step from block to block.
// The two escaped characters become six UTF-8 bytes before hashing.
TEST(ShellSvcPasswordHash, Md5OfUtf8Bytes) {
    struct Case {
        const char16_t* text;
        const char16_t* hex;
    } cases[] = {
        {u"", u"d41d8cd98f00b204e9800998ecf8427e"},
        {u"abc", u"900150983cd24fb0d6963f7d28e17f72"},
        {u"\u5bc6\u7801", u"a8105204604a0b11e916f3879aae3b0b"},  // UTF-8 whatever the locale
        {u"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         u"57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(HashPassword(c.text), c.hex);
}

TEST(ShellSvcPasswordHash, PiecewiseUpdatesMatchOneUpdate) {
    std::string data(1000, 'a');
    CShellMD5 whole;
    whole.Update(data.data(), data.size());
    CShellMD5 parts;
    // Pieces of 37 bytes do not line up with 64-byte blocks, so the buffering between calls is
    // tested. 27 pieces cover 999 bytes, and min cuts the last one to a single byte.
    for (size_t at = 0; at < data.size(); at += 37) parts.Update(data.data() + at, std::min<size_t>(37, data.size() - at));
    EXPECT_EQ(whole.HexDigest(), u"cabe45dcc9ae5b66ba86600cca6b8ba8");
    // The digest of whole is taken a second time here, so reading it must not change it.
    EXPECT_EQ(parts.HexDigest(), whole.HexDigest());
}

TEST(ShellSvcCrc32, PublishedValueAndEdges) {
    const char* s = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value for these nine digits.
    EXPECT_EQ(CRC32_Update(0, s, 9), 0xCBF43926u);
    // The result of one call is the seed of the next: four bytes and then five give the same value
    // as all nine at once.
    EXPECT_EQ(CRC32_Update(CRC32_Update(0, s, 4), s + 4, 5), 0xCBF43926u);
    // Null data or a zero length hands the seed back unchanged.
    EXPECT_EQ(CRC32_Update(1234, nullptr, 9), 1234u);
    EXPECT_EQ(CRC32_Update(1234, s, 0), 1234u);
}

// The remark wins, then the nickname, then the number. Empty and null both count as missing, and
// 4294967296 (2^32) shows that the number is not cut to 32 bits.
TEST(ShellSvcDisplayName, FirstSecondNumber) {
    EXPECT_EQ(GetDisplayName(5, u"remark", u"nick"), u"remark");
    EXPECT_EQ(GetDisplayName(5, u"", u"nick"), u"nick");
    EXPECT_EQ(GetDisplayName(4294967296ull, u"", nullptr), u"4294967296");
}

// Runs tasks on the background thread and records their order.
struct TaskLog {
    // Guards order, which the background thread fills and the test reads. The two atomics are
    // polled without it.
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
};
// Points at a log on the running test's stack, so the tasks that use it must finish before that
// test returns.
TaskLog* g_log = nullptr;

struct TaskArg {
    int id;
};

// The count goes up after the entry is stored, so a test that sees done reach 4 finds all four
// ids.
void Record(void* a) {
    std::lock_guard<std::mutex> g(g_log->mu);
    g_log->order.push_back(static_cast<TaskArg*>(a)->id);
    g_log->done++;
}

// Keeps the worker busy until release is set. It has no time limit of its own, so each test that
// posts it must open it.
void Gate(void*) {
    while (!g_log->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ShellSvcThreadTask, LowestKeyFirstThenPostingOrder) {
    TaskLog log;
    g_log = &log;
    TaskArg a{1}, b{2}, c{3}, d{4};
    // Key 0 is also the lowest, so the gate runs first even if the worker wakes only after the
    // others are queued.
    ASSERT_EQ(ThreadTask_Post(Gate, nullptr, 0), 1);  // holds the worker while the rest queue up
    ASSERT_EQ(ThreadTask_Post(Record, &a, 5), 1);
    ASSERT_EQ(ThreadTask_Post(Record, &b, 3), 1);
    ASSERT_EQ(ThreadTask_Post(Record, &c, 7), 1);
    ASSERT_EQ(ThreadTask_Post(Record, &d, 7), 1);
    log.release = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only Record counts in done, so 4 means a to d without the gate.
    while (log.done.load() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> g(log.mu);
    // Keys 3, 5, 7, 7 give b, a, then c before d, because equal keys keep their posting order.
    EXPECT_EQ(log.order, (std::vector<int>{2, 1, 3, 4}));
}

TEST(ShellSvcThreadTask, JoiningAtExitRunsWhatWasQueuedThenRefusesMore) {
    // Ends threads the owner still holds, so the baseline does not include them.
    Util::Threads::JoinAll();
    const size_t before = testsupport::ThreadCountBaseline();
    TaskLog log;
    g_log = &log;
    TaskArg a{1}, b{2}, late{3};
    ASSERT_EQ(ThreadTask_Post(Gate, nullptr, 0), 1);  // holds the worker while the rest queue up
    ASSERT_EQ(ThreadTask_Post(Record, &a, 5), 1);
    ASSERT_EQ(ThreadTask_Post(Record, &b, 3), 1);
    // Three tasks are posted but only one thread is added. This is checked before opener starts,
    // which would count as well.
    EXPECT_EQ(testsupport::ThreadCount(), before + 1);
    // The gate opens once the joining has begun (the owner has let go of
    // its threads), so the two tasks are still queued when the stop comes.
    std::thread opener([&] {
        while (Util::Threads::Count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        log.release = true;
    });
    // Blocks until the worker is done, and the worker sits in the gate. That is why another thread
    // has to open it.
    Util::Threads::JoinAll();
    opener.join();
    EXPECT_EQ(testsupport::ThreadCount(), before);
    {
        std::lock_guard<std::mutex> g(log.mu);
        // Queued tasks still run by key during the stop: 3 before 5.
        EXPECT_EQ(log.order, (std::vector<int>{2, 1}));
    }
    EXPECT_EQ(ThreadTask_Post(Record, &late, 1), 0);
}

TEST(ShellSvcModuleDll, MissingLibraryAndNullOut) {
    const zr::CLSID clsid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(CreateObjectFromModuleDll(u"NoSuchLibrary.dll", clsid, zr::IID_IUnknown, nullptr), E_INVALIDARG);
    // A non-null start value proves that the failed call clears the pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_TRUE(FAILED(CreateObjectFromModuleDll(u"NoSuchLibrary.dll", clsid, zr::IID_IUnknown, &out)));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(FreeModuleDll(u"NoSuchLibrary.dll"), 0);
}

class ShellSvcHeadImage : public ::testing::Test {
protected:
    void SetUp() override {
        // This picture is image 1, which the cases below fall back to when the wanted file is
        // absent.
        dir_.Write("Head/1_100.gif", "g");
        dir_.Write("Head/257.png", "p");      // face 1 -> image 2 -> skin 257, only as .png
        dir_.Write("Head/101_100.gif", "g");  // face 300 -> 300 / 3 + 1
        ASSERT_TRUE(FS::Mount("platformtheme", dir_.path()));
    }
    // Removes the mount before dir_ deletes the folder behind it.
    void TearDown() override { FS::RemoveFileSystem(u"platformtheme:"); }
    std::string Real(const char* name) { return dir_.path() + "/" + name; }
    testsupport::TempDir dir_;
};

TEST_F(ShellSvcHeadImage, Resolution) {
    dir_.Write("own.png", "x");
    std::string own = Real("own.png");
    // An existing file of the user's own wins, and face 7 is not looked at.
    EXPECT_EQ(ResolveHeadImage(ZRUtf8ToUtf16(own).c_str(), 7, false).ToUtf8(), own);
    struct Case {
        uint16_t face;
        bool custom;
        const char* file;
    } cases[] = {
        {0, false, "Head/1_100.gif"},     // no file: image 1
        {1, false, "Head/257.png"},       // mapped, the .gif missing
        {300, false, "Head/101_100.gif"}, // 264..9999: f / 3 + 1
        {300, true, "Head/1_100.gif"},    // custom: 301, absent: the default
        {30303, false, "Head/1_100.gif"}, // 10101, absent
    };
    // The given path does not exist, so the face number decides. Face 300 gives 300 / 3 + 1 = 101,
    // and as a custom face 301.
    for (const Case& c : cases)
        EXPECT_EQ(ResolveHeadImage(u"/no/such/file.png", c.face, c.custom).ToUtf8(), Real(c.file)) << c.face;
    EXPECT_EQ(MapFaceId(150), 222);
    EXPECT_EQ(MapFaceId(151), 151);
}

TEST(ShellSvcTraceLog, WritesModuleAndText) {
    std::mutex mu;
    std::vector<std::string> lines;
    ZRLog_SetSink([&](uint32_t level, const std::string& module, const std::string& line) {
        std::lock_guard<std::mutex> g(mu);
        // Level, module and text are joined in one string, so a single prefix check covers the
        // first two.
        lines.push_back(std::to_string(level) + "|" + module + "|" + line);
    });
    TraceLog(u".\\YloEngine", 238, u"CZRYloEngine::Logout", 2, u"YloEngine", u"%s", u"Report On Logout");
    TraceLogStr(u"f", 1, u"fn", 1, u"M", u"value %s %d", CZRStringW(u"abc"), 42);
    TRACE_LOG(2, u"Macro", u"n=%d", 7);
    // The sink refers to local variables, so it is taken out before they go and before lines is
    // read without the lock.
    ZRLog_SetSink(nullptr);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("2|YloEngine|", 0), 0u) << lines[0];
    // The text is searched for, not compared whole, so the line may carry more than the message.
    EXPECT_NE(lines[0].find("Report On Logout"), std::string::npos);
    EXPECT_NE(lines[1].find("value abc 42"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("1|M|", 0), 0u);
    EXPECT_NE(lines[2].find("n=7"), std::string::npos);
}

TEST(ShellSvcTraceLog, PathsAndTruncation) {
    testsupport::TempDir home;
    ::setenv("XDG_STATE_HOME", (home.path() + "/state").c_str(), 1);
    char16_t buf[300];
    EXPECT_EQ(GetShellLogFilePath(buf, 300), 1);
    std::string path = ZRUtf16ToUtf8(buf);
    // The log the trace calls write, in the user's state folder.
    EXPECT_EQ(path, home.path() + "/state/Camvale/log.txt");
    EXPECT_EQ(ZRLog_GetFile(), path);
    char16_t dir[300];
    GetExeDirBuffer(dir, 300);
    EXPECT_EQ(ZRUtf16ToUtf8(dir), os::ExecutableDir());
    char16_t small[5];
    EXPECT_EQ(GetShellLogFilePath(small, 5), 1);
    // Five units hold four characters and the terminator; a path that is too long is cut and the
    // call still returns 1.
    EXPECT_EQ(std::u16string(small).size(), 4u);
}

TEST(ShellSvcPaths, ProductFolderIsMadeUnderTheUserDataFolder) {
    testsupport::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    EXPECT_EQ(GetProductDataDir().ToUtf8(), home.path() + "/Halvora/Camvale/");
    // The temporary folder started out empty, so the product folder can only come from the
    // GetProductDataDir call above.
    EXPECT_TRUE(FileExistsUtf8(home.path() + "/Halvora/Camvale"));
    EXPECT_EQ(GetOSRootPrefix() + GetPlatformThemePrefix(), u"OSRoot:platformtheme:");
    EXPECT_EQ(GetPlatformMiscPath(), u"platform:Misc\\");
}

}  // namespace
