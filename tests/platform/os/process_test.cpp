/*
 * Starts real programs and checks what reaches them, how their end is reported and how running
 * ones are found. StartProcess gives a process id or -1, and WaitProcess then collects the exit
 * code through its last argument.
 */
#include "platform/os/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/platform.h"

namespace {

os::StartOptions OnPath() {
    os::StartOptions o;
    o.searchPath = true;
    return o;
}

bool Exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

TEST(ChildProcess, ArgumentsReachTheChildExactlyWithoutAShell) {
    testsupport::TempDir dir;
    // Each would do something else if a shell read it.
    const std::string names[] = {"a b", "x;touch pwned", "$(id)", "`id`", "q\"uote", "*"};
    // The first element is the program's own name by convention, so the file names follow it.
    // touch creates one file per argument, which makes the files themselves the proof of what
    // arrived.
    std::vector<std::string> argv = {"touch"};
    for (const auto& n : names) argv.push_back(dir / n);
    pid_t pid = os::StartProcess("touch", argv, OnPath());
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(os::WaitProcess(pid, 30000, &code));
    EXPECT_EQ(code, 0);
    for (const auto& n : names) EXPECT_TRUE(Exists(dir / n)) << n;
    EXPECT_FALSE(Exists(dir / "pwned"));
}

TEST(ChildProcess, WorkingFolderEnvironmentAndExitCode) {
    testsupport::TempDir dir;
    os::StartOptions opts;
    opts.directory = dir.path();
    opts.environment = {"CAMVALE_PROBE=42"};
    opts.searchPath = true;
    // The only shell here is the program under test, given a fixed script.
    pid_t pid = os::StartProcess("sh", {"sh", "-c", "test \"$CAMVALE_PROBE\" = 42 && touch here && exit 7"}, opts);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(os::WaitProcess(pid, 30000, &code));
    // The script reaches exit 7 only if the variable was set and touch worked, so the code
    // confirms both. The relative name "here" shows up in dir only because the child started
    // there.
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(Exists(dir / "here"));
}

TEST(ChildProcess, AProgramThatCannotRunIsReportedAtOnce) {
    EXPECT_EQ(os::StartProcess("/nonexistent/program", {}), -1);
    EXPECT_EQ(os::StartProcess("no-such-program-camvale", {}, OnPath()), -1);
    testsupport::TempDir dir;
    os::StartOptions opts;
    // The program exists, but its working folder does not; that too fails the start itself rather
    // than showing up later as an exit code.
    opts.directory = dir / "missing";
    opts.searchPath = true;
    EXPECT_EQ(os::StartProcess("true", {"true"}, opts), -1);
}

TEST(ChildProcess, RunningProgramsAreFoundByPathOrNameWithoutCase) {
    // A copy of sleep under a name no other process has.
    testsupport::TempDir dir;
    const std::string exe = dir / "CamvaleSleeper";
    pid_t cp = os::StartProcess("cp", {"cp", "/bin/sleep", exe}, OnPath());
    ASSERT_GT(cp, 0);
    int code = -1;
    // The copy has to be complete before it can be run, so cp is waited for first.
    ASSERT_TRUE(os::WaitProcess(cp, 30000, &code));
    ASSERT_EQ(code, 0);
    pid_t pid = os::StartProcess(exe, {exe, "30"});
    ASSERT_GT(pid, 0);

    std::string upper = exe;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // With false the whole path has to match; with true only the last part counts, so another
    // folder still matches. Case is ignored in both. The last argument is a process id to leave
    // out of the search.
    EXPECT_TRUE(os::IsProcessRunning(upper, false, ::getpid()));
    EXPECT_TRUE(os::IsProcessRunning("/elsewhere/camvalesleeper", true, ::getpid()));
    EXPECT_FALSE(os::IsProcessRunning("/elsewhere/CamvaleSleeper", false, ::getpid()));
    // The one process running it is skipped.
    EXPECT_FALSE(os::IsProcessRunning(exe, false, pid));
    EXPECT_FALSE(os::IsProcessRunning("", true, 0));
    bool listed = false;
    for (const auto& p : os::ListProcesses()) listed = listed || (p.pid == pid && p.exePath == exe);
    EXPECT_TRUE(listed);

    ::kill(pid, SIGKILL);
    ASSERT_TRUE(os::WaitProcess(pid, 30000, &code));
    // A child killed by a signal has no exit code of its own, so it is reported the way shells do
    // it: 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ(code, 128 + SIGKILL);
}

}  // namespace
