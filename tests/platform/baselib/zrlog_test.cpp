/*
 * Checks the log's line format, level filter, size bound, default place, assertion reports, slow
 * transactions and sink replacement. Most tests point the log at a file in a temporary folder,
 * write through the log calls and read the file back. File, level, size bound and sinks are set
 * through free functions, not on an object of the test. A sink that captures a test's locals
 * therefore has to be removed before they go out of scope.
 */
#include "platform/baselib/zrlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/atomicfile.h"
#include "platform/os/process.h"
#include "tests/platform/baselib/testutil.h"

namespace {

// GoogleTest builds a new fixture for each test, so each starts with a folder of its own and reads
// back no line of another test.
class ZRLogTest : public ::testing::Test {
protected:
    void SetUp() override { ZRLog_SetFile(dir / "log/log.txt"); }
    // The result of the read is ignored: a log file that was not yet made counts as an empty text,
    // which the test of dropped levels relies on.
    std::string Text() {
        std::string t;
        os::ReadWholeFile(dir / "log/log.txt", t);
        return t;
    }
    basetest::TempDir dir;
};

TEST_F(ZRLogTest, ATraceCallIsOneLineWithItsRecord) {
    tagLogObj r;
    ZRLog_FillRecord(r, u".\\YloEngine", 238, u"CZRYloEngine::Logout", 2);
    ZRLog_DoZRLogW(&r, u"YloEngine", u"%s", u"Report On Logout");
    // The line break inside the argument has to come out as a backslash and an n. Written raw, it
    // would split the record, and the count below would find three lines where two calls were
    // made.
    ZRLog_DoZRLogW(&r, u"YloEngine", u"uin %I64u says %s", uint64_t(12345), u"two\nlines");
    std::string t = Text();
    EXPECT_NE(t.find(" L2 [YloEngine] CZRYloEngine::Logout (.\\YloEngine:238) Report On Logout\n"), std::string::npos)
        << t;
    EXPECT_NE(t.find("uin 12345 says two\\nlines\n"), std::string::npos) << t;
    size_t lines = 0;
    for (char c : t) lines += c == '\n';
    EXPECT_EQ(lines, 2u);
}

TEST_F(ZRLogTest, LevelsAboveTheMaximumAreDropped) {
    ZRLog_SetMaxLevel(2);
    tagLogObj r;
    // Level 4 is above the maximum of 2 and is dropped. With the maximum at 4 the same record is
    // written, so the bound itself is included. The null file and function names must be accepted
    // too.
    ZRLog_FillRecord(r, nullptr, 1, nullptr, 4);
    ZRLog_DoZRLogW(&r, u"M", u"verbose");
    EXPECT_EQ(Text(), "");
    ZRLog_SetMaxLevel(4);
    ZRLog_DoZRLogW(&r, u"M", u"verbose");
    EXPECT_NE(Text().find("verbose"), std::string::npos);
}

// A line that would take the file beyond the bound moves it to log.txt.1
// (the one older file kept) and starts log.txt again: no line is lost or cut
// between the two, and neither file grows beyond the bound.
TEST_F(ZRLogTest, AFileAtItsBoundMovesToTheOneOlderFile) {
    const std::string older = dir / "log/log.txt.1";
    // A log of an earlier run is continued, and counted against the bound.
    os::MakeDirs(dir / "log");
    ASSERT_TRUE(os::WriteFileAtomic(dir / "log/log.txt", "earlier run\n"));
    // The 30 lines take at least 920 bytes even without their prefixes, while two files of 300
    // hold 600 at most. The log therefore has to move more than once, and the text of the earlier
    // run has to drop out.
    ZRLog_SetMaxFileSize(300);
    std::vector<std::string> lines;
    // The sink gets a line without its line break. Adding it here makes the collected lines
    // comparable byte for byte with the files.
    ZRLog_SetSink([&](uint32_t, const std::string&, const std::string& line) { lines.push_back(line + "\n"); });
    for (int i = 0; i < 30; ++i) {
        ZRLog_DoZRLogW(nullptr, u"M", u"line %d with some padding text", i);
        std::string now, old;
        os::ReadWholeFile(dir / "log/log.txt", now);
        os::ReadWholeFile(older, old);
        ASSERT_LE(now.size(), 300u) << i;
        ASSERT_LE(old.size(), 300u) << i;
        // The newest lines, in order: the end of log.txt.1, then all of log.txt.
        std::string recent = "earlier run\n";
        for (const std::string& l : lines) recent += l;
        const std::string both = old + now;
        // Checked before the subtraction below, which is unsigned and would wrap if the files held
        // more than was logged.
        ASSERT_GE(recent.size(), both.size());
        ASSERT_EQ(recent.substr(recent.size() - both.size()), both) << i;
        if (i == 0) {
            ASSERT_EQ(now, "earlier run\n" + lines[0]) << "appended to the earlier run's file";
        }
    }
    // The sink refers to the local vector, so it is removed while that still exists.
    ZRLog_SetSink(nullptr);
    std::string now, old;
    os::ReadWholeFile(dir / "log/log.txt", now);
    ASSERT_TRUE(os::ReadWholeFile(older, old)) << "the file moved at its bound";
    EXPECT_EQ(old.find("earlier run"), std::string::npos) << "only one older file is kept";
    EXPECT_NE(now.find("line 29 with some padding text\n"), std::string::npos);
    EXPECT_FALSE(os::ReadWholeFile(older + ".1", old));
    for (const std::string& f : {dir / "log/log.txt", older}) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

// Without a file set, the log goes to Camvale/log.txt in the user's state
// folder ($XDG_STATE_HOME), made for the user alone, and to nothing beside
// the program; the path is taken once.
TEST(ZRLogDefault, TheLogIsInTheUsersStateFolder) {
    basetest::TempDir home;
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    const std::string beside = os::ExecutableDir() + "/log/log.txt";
    std::string before;
    // A log may already lie beside the program, so its presence and content are compared before
    // and after; its absence is not demanded.
    const bool hadBeside = os::ReadWholeFile(beside, before);
    // The empty name drops the file an earlier test set and brings back the default.
    // XDG_STATE_HOME is set before this because the path, once taken, ignores the later change of
    // the variable.
    ZRLog_SetFile("");
    EXPECT_EQ(ZRLog_GetFile(), home / "state/Camvale/log.txt");
    ZRLog_DoZRLogW(nullptr, u"M", u"into the state folder %d", int(::getpid()));
    ::setenv("XDG_STATE_HOME", (home / "other").c_str(), 1);
    ZRLog_DoZRLogW(nullptr, u"M", u"still there");
    EXPECT_EQ(ZRLog_GetFile(), home / "state/Camvale/log.txt");
    std::string text;
    ASSERT_TRUE(os::ReadWholeFile(home / "state/Camvale/log.txt", text));
    EXPECT_NE(text.find("into the state folder " + std::to_string(::getpid())), std::string::npos) << text;
    EXPECT_NE(text.find("still there"), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(::stat((home / "state/Camvale").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home / "state/Camvale/log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string after;
    EXPECT_EQ(os::ReadWholeFile(beside, after), hadBeside);
    EXPECT_EQ(after, before) << "nothing is written beside the program";
}

TEST_F(ZRLogTest, AssertionsAreReportedAndExecutionGoesOn) {
    // The count runs on through the whole process, so only the difference is checked.
    uint32_t before = ZRAssert_Count();
    ZRAssert("CComPtr<CComSink>::p->GetHost() != NULL", "ComSinkPtr", 60);
    ZRAssert(u"!\"监听事件失败\"", u"UtilMsgEvt", 292);
    EXPECT_EQ(ZRAssert_Count(), before + 2);
    std::string t = Text();
    EXPECT_NE(t.find("L1 [ZRAssert]"), std::string::npos);
    EXPECT_NE(t.find("Assertion failed: CComPtr<CComSink>::p->GetHost() != NULL (ComSinkPtr:60)"), std::string::npos);
    EXPECT_NE(t.find("Assertion failed: !\"监听事件失败\" (UtilMsgEvt:292)"), std::string::npos);
}

TEST_F(ZRLogTest, ATransactionIsLoggedWhenItReachesItsThreshold) {
    // With the clock moved by hand, the elapsed time is exactly what Advance was given, which
    // makes the 49 and 50 ms cases reliable.
    basetest::ScopedManualClock clock;
    std::vector<Util::Perf::PerfEvent> events;
    Util::Perf::SetPerfSink([&](const Util::Perf::PerfEvent& e) { events.push_back(e); });
    CZRStringW name = CZRStringW(u"*.COMSINK-OnTimer") + Util::Perf::MakeAddrTag(u"Addr-0x1f");
    EXPECT_EQ(name, u"*.COMSINK-OnTimer<Addr-0x1f>");
    struct Case {
        uint32_t elapsed;
        bool slow;
    };
    // The threshold passed to RecordTransEnd is 50 and is itself slow: 49 ms is reported to the
    // sink but not logged, 50 ms is both.
    for (const Case c : {Case{49, false}, Case{50, true}, Case{400, true}}) {
        uint64_t h = Util::Perf::RecordTransBegin(u"ITimer", 52, 2, u"f", (name + u".Begin").c_str());
        clock->Advance(c.elapsed);
        Util::Perf::RecordTransEnd(h, u"ITimer", 52, 2, u"f", (name + u".End").c_str(), 50);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, Util::Perf::PerfEvent::End);
        EXPECT_EQ(events.back().elapsed, c.elapsed);
        EXPECT_EQ(events.back().slow, c.slow);
    }
    EXPECT_EQ(Util::Perf::OpenTransactions(), 0u);
    Util::Perf::SetPerfSink(nullptr);
    std::string t = Text();
    EXPECT_EQ(t.find("took 49 ms"), std::string::npos);
    EXPECT_NE(t.find("*.COMSINK-OnTimer<Addr-0x1f>.End took 50 ms (threshold 50 ms)"), std::string::npos) << t;
}

// A sink that captured a test's state is not called once it has been
// replaced, nor still running on another thread; a sink may log itself.
TEST_F(ZRLogTest, ReplacingTheSinkWaitsForTheCallsStillInIt) {
    std::atomic<bool> inside{false}, release{false}, finished{false};
    ZRLog_SetSink([&](uint32_t, const std::string& module, const std::string&) {
        // Other modules return at once. Should the nested line below come back to this sink, this
        // ends it there and keeps it from logging itself without end.
        if (module != "Worker") return;
        ZRLog_DoZRLogW(nullptr, u"Nested", u"from the sink");
        inside = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
    std::thread worker([] { ZRLog_DoZRLogW(nullptr, u"Worker", u"slow line"); });
    while (!inside) std::this_thread::yield();
    // The release has to come from a third thread, since this one is about to block in
    // ZRLog_SetSink. The 50 ms give that call time to start while the worker is still held in the
    // sink.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    // Must not return before the worker's call has left the sink. An early return would find
    // finished still false, and the sink could go on using locals of a test that had ended.
    ZRLog_SetSink(nullptr);
    EXPECT_TRUE(finished);
    releaser.join();
    worker.join();
    int after = 0;
    ZRLog_SetSink([&](uint32_t, const std::string&, const std::string&) {
        ++after;
        ZRLog_SetSink(nullptr);  // from inside itself: no wait on its own call
    });
    // This line reaches the sink, which counts it and removes itself; the next line finds no sink,
    // so the count stays at 1.
    ZRLog_DoZRLogW(nullptr, u"Worker", u"once");
    ZRLog_DoZRLogW(nullptr, u"Worker", u"not seen");
    EXPECT_EQ(after, 1);
    EXPECT_NE(Text().find("[Nested] from the sink"), std::string::npos);
}

}  // namespace
