// The crash hook as the program sets it up, with the reporter stand-in
// "Pellor" beside this program (both in bin/). Crashes happen in forked
// children; the report folders go under a temporary data folder.
#include "shell/services/CrashHook.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/atomicfile.h"
#include "platform/os/crashhook.h"
#include "platform/os/process.h"
#include "platform/os/settings.h"
#include "platform/os/thread.h"
#include "shell/services/TraceLog.h"
#include "tests/support/platform.h"

namespace {

// Copies the bytes because the offset need not be aligned for a uint32_t. Nothing checks the
// range, so the caller makes sure that at + 4 lies within the block.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Joins two bytes at a time, low byte first, up to a zero character or the end of the block. A
// single byte left at the end is ignored.
std::u16string Text16(const std::vector<uint8_t>& b, size_t at) {
    std::u16string s;
    for (; at + 1 < b.size(); at += 2) {
        char16_t c = char16_t(b[at] | b[at + 1] << 8);
        if (!c) break;
        s += c;
    }
    return s;
}

// Names starting with a dot are skipped, which covers "." and "..". A folder that can't be opened
// gives an empty list.
std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

std::map<std::string, std::string> Fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
        // Splits at the first '=' only, so a value may contain more of them: "a=b=c" gives "b=c"
        // for "a". Lines without one are dropped, and a repeated key keeps its last value.
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Volatile, so the compiler can't take the value as known and has to treat the recursion as one
// that may end.
volatile bool g_deeper = true;
__attribute__((noinline)) int Recurse(int depth) {
    // The volatile array keeps at least 512 bytes in each frame. Reading it after the inner call
    // stops that call from becoming a jump that reuses the frame.
    volatile char pad[512];
    pad[0] = char(depth);
    return (g_deeper ? Recurse(depth + 1) : 0) + pad[0];
}

enum class Crash { Segv, Abort, StackOverflow, OtherThread };

class ShellSvcCrashHook : public ::testing::Test {
protected:
    // Moves the user's data, settings and state folders into the temporary folder before the hook
    // is set up. Forked children inherit these variables.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
    }
    // The shell's trace log: in the user's state folder.
    std::string LogFile() const { return m_dir / "state/Camvale/log.txt"; }
    std::string ReportRoot() const { return m_dir / "data/Halvora/Pellor/Camvale/userinfo"; }

    // A child that sets the hook up as the program does, logs a marker and crashes.
    int RunCrashingChild(Crash how, const std::string& marker) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // 98 means the setup failed and 99, below, that the crash did not end the child.
            // Neither equals the expected crash status.
            if (!SetupCrashReport(4321)) ::_exit(98);
            TRACE_LOG(2, u"CrashTest", u"%S", marker.c_str());
            switch (how) {
                case Crash::Segv: {
                    // A page mapped without any access rights makes the write below fault with
                    // SIGSEGV at an address that is really mapped.
                    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    *static_cast<volatile int*>(page) = 1;
                    break;
                }
                case Crash::Abort:
                    ::abort();
                case Crash::StackOverflow:
                    Recurse(0);
                    break;
                case Crash::OtherThread: {
                    os::Thread t;
                    t.Start("cv-test", [] {
                        // Runs on the new thread itself, before the signal. raise then delivers
                        // SIGFPE to this same thread, so the report should name it and not the
                        // main one.
                        os::PrepareCrashStack();
                        ::raise(SIGFPE);
                    });
                    // Keeps the main thread alive, so that only the crash on the other thread can
                    // end the child. The loop is there because pause returns after a handled
                    // signal.
                    for (;;) ::pause();
                }
            }
            ::_exit(99);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Kept for the caller, which finds the report folder and checks the pid field by it.
        m_pid = pid;
        return status;
    }

    testsupport::TempDir m_dir;
    pid_t m_pid = 0;
};

TEST_F(ShellSvcCrashHook, TheSetUpBuildsTheBlockAndWritesTheReportersSettings) {
    ASSERT_TRUE(SetupCrashReport(4321));
    std::vector<uint8_t> b = CrashReport_BlockCopy();
    // Guards the reads below, which use fixed offsets without a range check.
    ASSERT_GT(b.size(), kCrashBlockFixedSize);
    EXPECT_EQ(Get32(b, 0), b.size());
    EXPECT_EQ(Get32(b, 16), uint32_t(::getpid()));
    EXPECT_EQ(Get32(b, 24), 0u) << "no crash yet";
    EXPECT_EQ(Get32(b, 28), kCrashPlaceholderUin);
    EXPECT_EQ(Text16(b, 1372), kCrashPlaceholderUser);
    EXPECT_EQ(Get32(b, 44), 2052u);
    EXPECT_EQ(Get32(b, 1368), 1u) << "no code address given";
    EXPECT_EQ(Get32(b, 1516), 4321u);
    EXPECT_EQ(b[1520], 1);
    EXPECT_EQ(b[1521], 1);
    const std::u16string exe = ZRUtf8ToUtf16(os::ExecutablePath());
    // The five texts follow the fixed part in this order. The fourth is empty but still has its
    // own offset and its terminator.
    const std::u16string want[5] = {u"Camvale", u"Camvale", exe, u"", exe};
    // The offsets stand in a table at 1492, four bytes each. Every text takes its length plus a
    // terminator, in two-byte units: "Camvale" needs (7 + 1) * 2 = 16 bytes, so the second text
    // starts 16 bytes after the first.
    size_t next = kCrashBlockFixedSize;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Get32(b, 1492 + 4 * size_t(i)), next) << i;
        EXPECT_EQ(Text16(b, next), want[i]) << i;
        next += (want[i].size() + 1) * 2;
    }
    // After the last text the running offset must meet the block's end, so there are no gaps and
    // no bytes left over.
    EXPECT_EQ(next, b.size());
    EXPECT_EQ(CrashReport_ReporterPath(), os::ExecutableDir() + "/Pellor");

    os::SettingsStore store = os::SettingsStore::User();
    std::string v;
    ASSERT_TRUE(store.GetString("SOFTWARE\\Halvora\\Pellor\\Camvale", "InstallDir", v));
    EXPECT_EQ(v, os::ExecutableDir());
    ASSERT_TRUE(store.GetString("SOFTWARE\\Halvora\\Pellor\\Camvale", "ExcDir", v));
    EXPECT_EQ(v, "userinfo");
    // The extra file is stored under "PellorTest", a different key from the install folder's
    // "Camvale".
    ASSERT_TRUE(store.GetString("SOFTWARE\\Halvora\\Pellor\\PellorTest", "ExtRptFile", v));
    EXPECT_EQ(v, LogFile());
    EXPECT_TRUE(CrashReport_SetInstallDir(u"Camvale", u"/opt/camvale/bin/", u""));
    EXPECT_FALSE(store.GetString("SOFTWARE\\Halvora\\Pellor\\Camvale", "ExcDir", v)) << "an empty folder deletes it";
    EXPECT_FALSE(CrashReport_SetExtRptFile(u"PellorTest", nullptr));

    // A user text of 80 characters keeps its first 59.
    CrashReport_SetUserInfo(99, std::u16string(80, u'x').c_str());
    // The first copy does not follow later changes, so a new one is taken after the user is set.
    b = CrashReport_BlockCopy();
    EXPECT_EQ(Get32(b, 28), 99u);
    // 59 characters and a terminator take 120 bytes, and 1372 + 120 = 1492 is just where the table
    // of text offsets begins. A longer text would run into it.
    EXPECT_EQ(Text16(b, 1372), std::u16string(59, u'x'));
    EXPECT_FALSE(CrashReport_Init(u"x", u"x", u"x", u"", 0, 0, 0, false, false, 0, 0, 0)) << "built once";
}

// Does nothing when called; the test only compares its address.
void LibraryHandler(int) {}

TEST_F(ShellSvcCrashHook, TheLockPutsTheHandlerBackButLeavesALibrarysOwn) {
    ASSERT_TRUE(SetupCrashReport(1));
    struct sigaction ours{};
    // SIGILL is not touched later in this test, so its entry serves as the sample of the hook's
    // own handler. SA_SIGINFO says that sa_sigaction is the member to compare.
    sigaction(SIGILL, nullptr, &ours);
    ASSERT_TRUE(ours.sa_flags & SA_SIGINFO);
    // A library takes SIGSEGV for itself; something resets SIGBUS and SIGFPE.
    struct sigaction lib{};
    lib.sa_handler = LibraryHandler;
    sigemptyset(&lib.sa_mask);
    sigaction(SIGSEGV, &lib, nullptr);
    ::signal(SIGBUS, SIG_DFL);
    ::signal(SIGFPE, SIG_IGN);
    ASSERT_TRUE(CrashReport_LockExceptionFilter());
    struct sigaction now{};
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &LibraryHandler) << "a handler installed later stays";
    // Both the default action and an ignored signal count as a lost handler, and the lock replaces
    // either one.
    for (int s : {SIGBUS, SIGFPE}) {
        sigaction(s, nullptr, &now);
        EXPECT_EQ(reinterpret_cast<void*>(now.sa_sigaction), reinterpret_cast<void*>(ours.sa_sigaction)) << s;
    }
    // Setting the user re-locks too.
    ::signal(SIGABRT, SIG_DFL);
    // There is no call to the lock here, so SIGABRT can only get its handler back through
    // SetUserInfo.
    CrashReport_SetUserInfo(1, u"");
    sigaction(SIGABRT, nullptr, &now);
    EXPECT_EQ(reinterpret_cast<void*>(now.sa_sigaction), reinterpret_cast<void*>(ours.sa_sigaction));
}

TEST_F(ShellSvcCrashHook, ACrashEndsWithTheCrashCodeAndLeavesAReportFolder) {
    // A reporter on the search path is never the one started.
    const std::string decoy = m_dir / "decoy";
    os::MakeDirs(decoy);
    // The script leaves a file behind if it is ever run, and the end of the test checks that this
    // file is missing.
    ASSERT_TRUE(os::WriteFileAtomic(decoy + "/Pellor", "#!/bin/sh\ntouch " + (m_dir / "decoy-ran") + "\n"));
    ::chmod((decoy + "/Pellor").c_str(), 0755);
    // The decoy folder comes first, so a search by name would find this Pellor before any other.
    const std::string path = decoy + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);

    // A stack overflow arrives as SIGSEGV too, so the overflow flag is what tells it from the
    // plain bad access.
    struct Case {
        const char* name;
        Crash how;
        int signo;
        bool overflow;
    } cases[] = {
        {"segv", Crash::Segv, SIGSEGV, false},
        {"abort", Crash::Abort, SIGABRT, false},
        {"stack overflow", Crash::StackOverflow, SIGSEGV, true},
        {"other thread", Crash::OtherThread, SIGFPE, false},
    };
    // All cases write below the same root and the folders stay, so each crash must add exactly
    // one.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name and this process's id keep the marker apart from other cases and from text
        // left in a log by earlier runs.
        const std::string marker = std::string("crash test ") + c.name + " " + std::to_string(::getpid());
        const int status = RunCrashingChild(c.how, marker);
        // The child must end by exiting. A child killed by its signal would mean that the hook did
        // not finish the job.
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        // An exit status keeps only the low eight bits: 4660 is 0x1234, so 0x34 = 52 arrives here.
        // The report below still holds the full number.
        EXPECT_EQ(WEXITSTATUS(status), os::kCrashExitStatus) << "4660 as this system keeps it";
        std::vector<std::string> folders = List(ReportRoot());
        ASSERT_EQ(folders.size(), seen + 1);
        ++seen;
        // "<yyyymmdd-hhmmss>-<pid>"
        std::string folder;
        // The dash belongs to the match: for pid 812 the tail "-812" does not fit a folder ending
        // in "-1812".
        const std::string tail = "-" + std::to_string(m_pid);
        for (const auto& name : folders)
            if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
                folder = ReportRoot() + "/" + name;
        ASSERT_FALSE(folder.empty());
        std::string text;
        ASSERT_TRUE(os::ReadWholeFile(folder + "/report.txt", text));
        // Looking up a missing field gives an empty string, so a field left out of the report
        // fails its comparison.
        auto f = Fields(text);
        EXPECT_EQ(f["product"], "Camvale");
        EXPECT_EQ(f["pid"], std::to_string(m_pid));
        EXPECT_EQ(f["signal"], std::to_string(c.signo));
        EXPECT_EQ(f["stack_overflow"], c.overflow ? "1" : "0");
        EXPECT_EQ(f["exit_code"], "4660");
        EXPECT_EQ(f["build"], "4321");
        EXPECT_EQ(f["extra_file"], LogFile()) << "the log is named";
        if (c.how == Crash::OtherThread) {
            // On Linux the main thread's id equals the process id, so a crash on another thread
            // must show a different number.
            EXPECT_NE(f["thread"], std::to_string(m_pid));
        } else {
            EXPECT_EQ(f["thread"], std::to_string(m_pid));
        }
        std::string block, log;
        ASSERT_TRUE(os::ReadWholeFile(folder + "/block.bin", block));
        EXPECT_GT(block.size(), kCrashBlockFixedSize);
        // The report names the copied log by a file name inside its own folder, so the marker is
        // looked for in that copy.
        ASSERT_TRUE(os::ReadWholeFile(folder + "/" + f["extra_copy"], log)) << f["extra_copy"];
        EXPECT_NE(log.find(marker), std::string::npos) << "the log goes with the report";
        std::string beside;
        // The result is ignored because this log need not exist; the text then stays empty and the
        // marker is not found.
        os::ReadWholeFile(os::ExecutableDir() + "/log/log.txt", beside);
        EXPECT_EQ(beside.find(marker), std::string::npos) << "nothing is logged beside the program";
    }
    struct stat st{};
    // stat fails when the file is missing, which shows that the decoy did not run in any of the
    // cases.
    EXPECT_NE(::stat((m_dir / "decoy-ran").c_str(), &st), 0);
}

}  // namespace
