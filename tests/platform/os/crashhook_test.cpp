/*
 * Crashes forked children on purpose and checks from the parent how they ended and what the
 * reporter program received. RunCrashingChild fills the block in the child, installs Filter and
 * calls CrashNow; Filter adds the crash details and runs the reporter, whose output files the
 * parent reads once the child has ended. The block is filled after the fork, so the parent's copy
 * stays untouched.
 */
#include "platform/os/crashhook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/os/atomicfile.h"
#include "platform/os/thread.h"
#include "tests/support/platform.h"

namespace {

// A block laid out like the program's crash block: size at 0, process id at
// 16, crashing thread at 24, language id at 44, the signal at 48.
constexpr size_t kBlockSize = 1528 + 64;
uint8_t g_block[kBlockSize];
const char* g_reporter = CAMVALE_CRASHREPORTER;

void Put32(size_t at, uint32_t v) { std::memcpy(g_block + at, &v, 4); }
// Does no bounds check: b must hold at least at + 4 bytes, which is why the tests assert the
// block's size before reading fields.
uint32_t Get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Runs inside the crashed process, so it only stores into static memory, without allocating,
// before it hands the block to the reporter.
void Filter(const os::CrashSignal& crash, void*) {
    Put32(24, crash.threadId);
    Put32(48, uint32_t(crash.signo));
    Put32(52, crash.stackOverflow ? 1 : 0);
    os::RunCrashReporter(g_reporter, g_block, kBlockSize, 200);
}

enum class Crash { Segv, Abort, StackOverflow, OnOtherThread };

// Deep enough to run out of any stack; the flag keeps the compiler from
// seeing a recursion without end.
volatile bool g_deeper = true;
// Each call takes at least 512 bytes of stack, and volatile keeps the array from being optimised
// away. Adding pad[0] after the inner call returns keeps this from being a tail call, which could
// be turned into a loop that uses no further stack.
__attribute__((noinline)) int Recurse(int depth) {
    volatile char pad[512];
    pad[0] = char(depth);
    return (g_deeper ? Recurse(depth + 1) : 0) + pad[0];
}

// Exit status 99 means the crash did not end the process, as opposed to 98 from RunCrashingChild,
// which means the handlers could not be installed.
[[noreturn]] void CrashNow(Crash how) {
    switch (how) {
        case Crash::Segv: {
            // The page is mapped without any access rights, so the write to it faults reliably
            // with SIGSEGV.
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
            break;
        }
        case Crash::Abort:
            ::abort();
        case Crash::StackOverflow:
            Recurse(0);
            break;
        case Crash::OnOtherThread: {
            os::Thread t;
            t.Start("cv-test", [] {
                // An alternate signal stack belongs to a single thread, so a new thread has to
                // prepare its own. raise then signals the calling thread, which is how the block
                // comes to hold a thread id other than the process id.
                os::PrepareCrashStack();
                ::raise(SIGBUS);
            });
            // The main thread has to stay here until the handler ends the process; leaving the
            // loop would reach the exit with 99.
            for (;;) ::pause();
        }
    }
    ::_exit(99);
}

struct Result {
    int status = -1;
    pid_t pid = 0;
    std::string block;
    std::string args;
};

Result RunCrashingChild(Crash how, const std::string& out) {
    Result r;
    r.pid = ::fork();
    if (r.pid == 0) {
        ::setenv("CAMVALE_CRASHREPORT_OUT", out.c_str(), 1);
        std::memset(g_block, 0, sizeof g_block);
        Put32(0, kBlockSize);
        // Has to be set after the fork, so that the block carries the child's id, which the parent
        // compares with r.pid.
        Put32(16, uint32_t(::getpid()));
        Put32(44, 2052);
        if (!os::InstallCrashHandlers(Filter, nullptr)) ::_exit(98);
        CrashNow(how);
    }
    ::waitpid(r.pid, &r.status, 0);
    // The results of both reads are ignored on purpose: when no reporter ran, the files are absent
    // and the strings stay empty, which one test expects.
    os::ReadWholeFile(out, r.block);
    os::ReadWholeFile(out + ".args", r.args);
    return r;
}

TEST(CrashHook, ACrashingChildEndsWithTheCrashCodeAndTheReporterGetsTheBlock) {
    struct Case {
        const char* name;
        Crash how;
        int signo;
    };
    const Case cases[] = {
        {"segv", Crash::Segv, SIGSEGV},
        {"abort", Crash::Abort, SIGABRT},
        {"other thread", Crash::OnOtherThread, SIGBUS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a report left by the previous crash from passing for
        // this one.
        testsupport::TempDir dir;
        Result r = RunCrashingChild(c.how, dir / "report.bin");
        ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), os::kCrashExitStatus);
        ASSERT_EQ(r.block.size(), kBlockSize);
        EXPECT_EQ(Get32(r.block, 0), kBlockSize);
        EXPECT_EQ(Get32(r.block, 16), uint32_t(r.pid));
        EXPECT_EQ(Get32(r.block, 44), 2052u);
        EXPECT_EQ(Get32(r.block, 48), uint32_t(c.signo));
        if (c.how == Crash::OnOtherThread) {
            EXPECT_NE(Get32(r.block, 24), uint32_t(r.pid));
        } else {
            EXPECT_EQ(Get32(r.block, 24), uint32_t(r.pid));  // the main thread's id is the pid
        }
        // "Pellor /buginfo:<done>:<block>:<address>:<pid>"
        std::string want = "Pellor\n/buginfo:";
        EXPECT_EQ(r.args.compare(0, want.size(), want), 0) << r.args;
        std::string tail = ":" + std::to_string(r.pid) + "\n";
        // Only the start and the end of the arguments are fixed; the fields between them differ
        // from run to run. For a child with id 4321 the text must end in ":4321" and a line break.
        EXPECT_EQ(r.args.compare(r.args.size() - tail.size(), tail.size(), tail), 0) << r.args;
    }
}

TEST(CrashHook, AStackOverflowIsReportedFromTheSpareStack) {
    testsupport::TempDir dir;
    Result r = RunCrashingChild(Crash::StackOverflow, dir / "report.bin");
    ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), os::kCrashExitStatus);
    ASSERT_EQ(r.block.size(), kBlockSize);
    // With the normal stack used up, a handler can only run on a separate one. The signal is the
    // same SIGSEGV as for a bad write, so the flag at 52 is what tells the two apart.
    EXPECT_EQ(Get32(r.block, 48), uint32_t(SIGSEGV));
    EXPECT_EQ(Get32(r.block, 52), 1u);
}

TEST(CrashHook, WithoutAReporterTheProcessStillEndsWithTheCrashCode) {
    testsupport::TempDir dir;
    // Set before the fork so that the child inherits it, and put back straight after the run,
    // before any assertion can leave the test early.
    g_reporter = "/nonexistent/Pellor";
    Result r = RunCrashingChild(Crash::Segv, dir / "report.bin");
    g_reporter = CAMVALE_CRASHREPORTER;
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), os::kCrashExitStatus);
    EXPECT_TRUE(r.block.empty());
}

TEST(CrashHook, AReporterThatExitsWithoutSignallingEndsTheWait) {
    testsupport::TempDir dir;
    ::setenv("CAMVALE_CRASHREPORT_SILENT", "1", 1);
    Result r = RunCrashingChild(Crash::Segv, dir / "report.bin");
    ::unsetenv("CAMVALE_CRASHREPORT_SILENT");
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), os::kCrashExitStatus);
    // The block still arrives in full; what is left out is the reporter's signal, so the crashed
    // process must take the reporter's exit as the end of its wait.
    EXPECT_EQ(r.block.size(), kBlockSize);
}

}  // namespace
