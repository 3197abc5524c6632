// The installed program crashes: the build is installed (cmake --install)
// into a fresh folder, the program is started from there on a private X
// display and sent a SIGSEGV, as a fault of its own would raise. Its crash
// hook starts the crash reporter installed beside it, which writes a report
// folder; the program ends with the crash code, leaving no core and no
// reporter behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/crashhook.h"
#include "tests/support/platform.h"
#include "tests/support/program_env.h"
#include "tests/support/xserver.h"
#include "x11_testing.h"

extern char** environ;

namespace {

using x11test::ReadFile;

std::vector<std::string> OurEnv() {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) e.push_back(*p);
    return e;
}

// "key=value" lines.
std::map<std::string, std::string> ReadKeys(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

// The name of a process (its zombie's too).
std::string ProcessName(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t l = stat.find('('), r = stat.rfind(')');
    return l == std::string::npos || r == std::string::npos ? "" : stat.substr(l + 1, r - l - 1);
}

// Our children that have not ended, but the one given.
std::vector<pid_t> LiveChildrenBut(pid_t keep) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadFile(e.path().string() + "/stat");
        const size_t r = stat.rfind(')');
        if (r == std::string::npos || r + 4 >= stat.size()) continue;
        char state = stat[r + 2];
        const pid_t ppid = pid_t(std::atol(stat.c_str() + r + 4));
        const pid_t pid = pid_t(std::atol(name.c_str()));
        if (ppid == ::getpid() && pid != keep && state != 'Z') out.push_back(pid);
    }
    return out;
}

TEST(InstalledProgram, ACrashStartsTheReporterBesideItWithTheReportFolderAndTheLog) {
    if (!x11test::HaveTools({"Xvfb"})) GTEST_SKIP() << "Xvfb missing";
    testsupport::TempDir dir;
    const std::string prefix = dir / "root", home = dir / "home";
    // Stripped: the test needs the program, not its debugging sections.
    int status = -1;
    x11test::RunTool({CAMVALE_CMAKE, "--install", CAMVALE_BUILD_DIR, "--prefix", prefix, "--strip"}, OurEnv(), &status,
                     150000);
    ASSERT_EQ(status, 0) << "cmake --install failed";
    const std::string exe = prefix + "/bin/camvale";
    ASSERT_EQ(::access(exe.c_str(), X_OK), 0);
    ASSERT_EQ(::access((prefix + "/bin/Pellor").c_str(), X_OK), 0);

    testsupport::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    // No core file whatever happens, and the program's orphans (the reporter
    // it starts) come to this process to be reaped.
    const rlimit noCore{0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    for (const char* d : {"", "/run", "/data", "/config", "/cache"}) ::mkdir((home + d).c_str(), 0700);
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=";
    for (const std::string& v : testsupport::ProgramUserEnv(home)) {
        if (v.rfind("ASAN_OPTIONS=", 0) == 0) asan = v + ":";
        else env.push_back(v);
    }
    // The address sanitizer's own SEGV handler stays out of the way of the
    // program's hook (a build without it ignores the setting).
    env.push_back(asan + "handle_segv=0");
    // A crashed program ends with its threads still running: that is no
    // leak for ThreadSanitizer to report (its report would replace the
    // crash's exit status).
    std::string tsan = "TSAN_OPTIONS=";
    for (const std::string& v : env)
        if (v.rfind("TSAN_OPTIONS=", 0) == 0) tsan = v + ":";
    std::erase_if(env, [](const std::string& v) { return v.rfind("TSAN_OPTIONS=", 0) == 0; });
    env.push_back(tsan + "report_thread_leaks=0");
    for (const char* v : {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "CAMVALE_UI_SCALE=1", "CAMVALE_VERBOSE=1",
                          "CAMVALE_VELMO_TEST=cameras=0"})
        env.push_back(v);
    env.push_back("DISPLAY=" + x.display());
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    const std::string log = dir / "camvale.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Ends the program (and every orphan) should the test stop early.
    struct Reaper {
        pid_t pid;
        pid_t keep;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            for (pid_t p : LiveChildrenBut(keep)) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
    } reaper{pid, x.pid()};

    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = ReadFile(log).find("camvale: ready") != std::string::npos;
        if (!ready) os::RealSleep(20);
    }
    ASSERT_TRUE(ready) << ReadFile(log);

    ASSERT_EQ(::kill(pid, SIGSEGV), 0);
    int st = 0;
    pid_t got = 0;
    for (int i = 0; i < 6000 && got == 0; ++i) {
        got = ::waitpid(pid, &st, WNOHANG);
        if (got == 0) os::RealSleep(10);
    }
    ASSERT_EQ(got, pid) << "the crashed program did not end";
    reaper.pid = -1;
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << "\n" << ReadFile(log);
    EXPECT_EQ(WEXITSTATUS(st), os::kCrashExitStatus) << ReadFile(log);

    // The reporter, the program's child, ended too: no process of it stays.
    std::map<std::string, int> ended;  // name -> exit status
    for (int i = 0; i < 3000 && !ended.count("Pellor"); ++i) {
        siginfo_t si{};
        if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid > 0) {
            const std::string name = ProcessName(si.si_pid);
            int s = 0;
            ::waitpid(si.si_pid, &s, 0);
            ended[name] = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
        } else {
            os::RealSleep(10);
        }
    }
    ASSERT_TRUE(ended.count("Pellor")) << "the reporter was not started or did not end";
    EXPECT_EQ(ended["Pellor"], 0);
    EXPECT_TRUE(LiveChildrenBut(x.pid()).empty());

    // One report folder: the reporter's folder, the program's exception
    // folder "userinfo", one folder for this crash named by its process.
    const std::vector<std::string> reports = x11test::FindFiles(home + "/data/Halvora/Pellor", "report.txt");
    ASSERT_EQ(reports.size(), 1u);
    const std::string folder = reports[0].substr(0, reports[0].rfind('/'));
    EXPECT_EQ(folder.substr(0, folder.rfind('/')), home + "/data/Halvora/Pellor/Camvale/userinfo");
    const std::string tail = "-" + std::to_string(pid);
    EXPECT_EQ(folder.compare(folder.size() - tail.size(), tail.size(), tail), 0) << folder;

    std::map<std::string, std::string> r = ReadKeys(ReadFile(reports[0]));
    EXPECT_EQ(r["product"], "Camvale");
    EXPECT_EQ(r["program"], exe);
    EXPECT_EQ(r["pid"], std::to_string(pid));
    EXPECT_EQ(r["signal"], std::to_string(SIGSEGV));
    EXPECT_EQ(r["language"], "2052");
    EXPECT_EQ(r["user_text"], "nobody@camvale.invalid");
    // The settings the program left for the reporter: its folder, and its
    // log as the extra file, copied into the report.
    EXPECT_EQ(r["install_dir"], prefix + "/bin");
    EXPECT_EQ(r["extra_file"], home + "/.local/state/Camvale/log.txt");
    EXPECT_EQ(r["extra_copy"], "extra-log.txt");
    const std::string copy = ReadFile(folder + "/extra-log.txt");
    EXPECT_FALSE(copy.empty());
    EXPECT_EQ(copy, ReadFile(home + "/.local/state/Camvale/log.txt"));
    // "/buginfo:<done>:<block>:<address>:<pid>"
    const std::string cmd = r["command"], end = ":" + std::to_string(pid);
    EXPECT_EQ(cmd.rfind("/buginfo:", 0), 0u) << cmd;
    EXPECT_TRUE(cmd.size() > end.size() && cmd.compare(cmd.size() - end.size(), end.size(), end) == 0) << cmd;
    // The crash block, whole: its size is its first word.
    const std::string block = ReadFile(folder + "/block.bin");
    ASSERT_GE(block.size(), 1528u);
    uint32_t size = 0;
    std::memcpy(&size, block.data(), 4);
    EXPECT_EQ(size, block.size());
}

}  // namespace
