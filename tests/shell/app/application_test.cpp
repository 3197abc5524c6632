// The program as a user starts it: one instance per user (a second one hands
// over to the first and exits), and a missing or corrupt version file that
// stops the start with "Initialization failure: 0x00000001" and code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "shell/services/UtilMisc.h"
#include "shell/app/VersionInfo.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

extern char** environ;

namespace {

const std::string kBinDir = CAMVALE_BIN_DIR;
const std::string kBuildDir = CAMVALE_BUILD_DIR;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The loopback service's argument for one account of password "pw", its
// accounts file written in home.
std::string OneAccount(const testsupport::TempDir& home, const char* uin, const char* nick) {
    std::ofstream f(home.File("accounts.txt"));
    f << "secret 0102030405060708090a0b0c0d0e0f10\n";
    f << "account " << uin << " " << ZRUtf16ToUtf8(HashPassword(u"pw").Str()) << " " << nick << "\n";
    return "--accounts=" + home.File("accounts.txt");
}

// One run of the program with a private user (its own runtime, data and
// config folders), headless, its stderr kept in a file.
class Program {
public:
    Program(const std::string& exe, const std::string& home, const std::string& log,
            const std::vector<std::string>& extraEnv = {})
        : log_(log) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("XDG_", 0) == 0 ||
                v.rfind("HOME=", 0) == 0 || v.rfind("CAMVALE_", 0) == 0 || v.rfind("SDL_VIDEODRIVER=", 0) == 0)
                continue;
            env.push_back(v);
        }
        for (const char* d : {"/run", "/data", "/config"}) ::mkdir((home + d).c_str(), 0700);
        env.push_back("HOME=" + home);
        env.push_back("XDG_RUNTIME_DIR=" + home + "/run");
        env.push_back("XDG_DATA_HOME=" + home + "/data");
        env.push_back("XDG_CONFIG_HOME=" + home + "/config");
        env.push_back("SDL_VIDEODRIVER=offscreen");
        env.push_back("SDL_AUDIODRIVER=dummy");
        env.push_back("CAMVALE_VERBOSE=1");
        // No server answers: the login window simply waits.
        // The first of two entries of a name is the one read.
        env.insert(env.begin(), extraEnv.begin(), extraEnv.end());
        env.push_back("CAMVALE_SERVER=127.0.0.1:1");
        std::vector<char*> envp;
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string argv0 = exe;
        char* argv[] = {argv0.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    std::string Log() const { return ReadFile(log_); }
    // Waits (real time, bounded) for a line in its stderr.
    bool WaitFor(const std::string& text, int ms = 60000) {
        for (int i = 0; i < ms / 10; ++i) {
            if (Log().find(text) != std::string::npos) return true;
            int st;
            if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return Log().find(text) != std::string::npos;
            }
            os::RealSleep(10);
        }
        return false;
    }
    // Waits for the end; the exit status, or -1 when it did not end in time.
    int Wait(int ms = 60000) {
        if (pid_ <= 0) return exit_;
        for (int i = 0; i < ms / 10; ++i) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return exit_;
            }
            os::RealSleep(10);
        }
        return -1;
    }
    void Terminate() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int exit_ = -1;
};

TEST(Application, SecondInstanceHandsOverToTheFirstAndExits) {
    testsupport::TempDir home;
    Program first(kBinDir + "/camvale", home.path(), home.File("first.log"));
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitFor("camvale: ready")) << first.Log();

    Program second(kBinDir + "/camvale", home.path(), home.File("second.log"));
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Wait(), 0) << second.Log();
    // The second instance made no window of its own.
    EXPECT_EQ(second.Log().find("camvale: ready"), std::string::npos) << second.Log();
    EXPECT_TRUE(first.WaitFor("camvale: brought to front")) << first.Log();

    // The first one still runs and ends cleanly when asked.
    first.Terminate();
    EXPECT_EQ(first.Wait(), 0) << first.Log();
}

TEST(Application, AnotherUserStartsItsOwnInstance) {
    testsupport::TempDir a, b;
    Program first(kBinDir + "/camvale", a.path(), a.File("log"));
    Program other(kBinDir + "/camvale", b.path(), b.File("log"));
    ASSERT_TRUE(first.WaitFor("camvale: ready")) << first.Log();
    ASSERT_TRUE(other.WaitFor("camvale: ready")) << other.Log();
    first.Terminate();
    other.Terminate();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(other.Wait(), 0);
}

// Asked to end by the system while signed in, the program logs out first.
TEST(Application, TerminatedWhileSignedInLogsOutAndExits) {
    testsupport::TempDir home;
    testsupport::LocalSvcProcess svc({OneAccount(home, "2147483649", "dave")});
    ASSERT_TRUE(svc.Start());
    // An account of 2^31 and above signs in like any other.
    Program p(kBinDir + "/camvale", home.path(), home.File("log"),
              {"CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()),
               "CAMVALE_AUTOLOGIN_ACCOUNT=2147483649", "CAMVALE_AUTOLOGIN_PASSWORD=pw"});
    ASSERT_TRUE(p.WaitFor("camvale: signed in as 2147483649")) << p.Log();
    p.Terminate();
    EXPECT_EQ(p.Wait(), 0) << p.Log();
    EXPECT_NE(p.Log().find("camvale: logged out"), std::string::npos) << p.Log();
}

// The names of a process's threads (what top -H shows), the main thread's first.
std::vector<std::string> ThreadNames(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string name = ReadFile(tasks + "/" + e->d_name + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (std::to_string(pid) == e->d_name) names.insert(names.begin(), name);
        else names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Signed in, the program's long-lived threads each carry their own name, so
// that top -H or a debugger tells them apart; the main thread keeps the
// program's.
TEST(Application, ASignedInProgramsThreadsCarryTheirNames) {
    testsupport::TempDir home;
    testsupport::LocalSvcProcess svc({OneAccount(home, "10001", "erin")});
    ASSERT_TRUE(svc.Start());
    Program p(kBinDir + "/camvale", home.path(), home.File("log"),
              {"CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()), "CAMVALE_AUTOLOGIN_ACCOUNT=10001",
               "CAMVALE_AUTOLOGIN_PASSWORD=pw"});
    ASSERT_TRUE(p.WaitFor("camvale: signed in as 10001")) << p.Log();
    // The core loop, the long connection, the media engine, the signal
    // thread, the single-instance listener and the timer worker.
    const std::set<std::string> expected = {"imcore", "cv-longcnn", "cv-media", "cv-signals", "cv-instance", "cv-timer"};
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        names = ThreadNames(p.Pid());
        if (std::all_of(expected.begin(), expected.end(),
                        [&](const std::string& n) { return std::count(names.begin(), names.end(), n) > 0; }))
            break;
        os::RealSleep(10);
    }
    std::string all;
    for (const std::string& n : names) all += n + " ";
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "camvale") << all;
    for (const std::string& n : expected) EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n << " in: " << all;
    p.Terminate();
    EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// The trace log goes to the user's state folder, for the user alone, and
// nothing is written beside the program.
TEST(Application, TheTraceLogIsInTheUsersStateFolder) {
    testsupport::TempDir home;
    testsupport::LocalSvcProcess svc({OneAccount(home, "10001", "erin")});
    ASSERT_TRUE(svc.Start());
    const std::string beside = kBinDir + "/log/log.txt";
    const std::string before = ReadFile(beside);
    Program p(kBinDir + "/camvale", home.path(), home.File("log"),
              {"XDG_STATE_HOME=" + home.File("state"), "CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()),
               "CAMVALE_AUTOLOGIN_ACCOUNT=10001", "CAMVALE_AUTOLOGIN_PASSWORD=pw"});
    ASSERT_TRUE(p.WaitFor("camvale: signed in as 10001")) << p.Log();
    p.Terminate();
    EXPECT_EQ(p.Wait(), 0) << p.Log();
    const std::string log = ReadFile(home.File("state/Camvale/log.txt"));
    EXPECT_NE(log.find("[LoginPanel]"), std::string::npos) << log;
    EXPECT_NE(log.find("Report On Logout"), std::string::npos) << log;
    struct stat st{};
    ASSERT_EQ(::stat(home.File("state/Camvale").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(home.File("state/Camvale/log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(beside), before) << "nothing is written beside the program";
}

// A root of its own: the program linked into bin/, the build's description
// (which names the skin) beside bin/, and the version file under test.
struct VersionCase {
    const char* name;
    bool write;
    std::vector<uint8_t> bytes;
};

TEST(Application, MissingOrCorruptVersionFileStopsTheStart) {
    std::vector<uint8_t> good = BuildVersionInfoFile(tagVersionInfo(), 2, GetDefaultVersionInfoKey(), false);
    std::vector<uint8_t> badWord = good;
    badWord[0] = 1;
    std::vector<uint8_t> badCipher = good;
    badCipher.back() ^= 0x5A;
    std::vector<uint8_t> cut(good.begin(), good.begin() + 6);
    const VersionCase cases[] = {
        {"missing", false, {}},
        {"format word", true, badWord},
        {"cipher", true, badCipher},
        {"short", true, cut},
        {"empty", true, {}},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir root;
        ASSERT_EQ(::mkdir(root.File("bin").c_str(), 0700), 0);
        // The program beside its own files: linked, or copied where the
        // temporary folder is on another file system than the build.
        if (::link((kBinDir + "/camvale").c_str(), root.File("bin/camvale").c_str()) != 0) {
            ASSERT_TRUE(std::filesystem::copy_file(kBinDir + "/camvale", root.File("bin/camvale")));
        }
        {
            std::ofstream f(root.File("Camvale.tpc"));
            f << ReadFile(kBuildDir + "/Camvale.tpc");
        }
        if (c.write) {
            std::ofstream f(root.File("bin/vi.dat"), std::ios::binary);
            f.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        }
        testsupport::TempDir home;
        Program p(root.File("bin/camvale"), home.path(), home.File("log"));
        ASSERT_TRUE(p.Started());
        EXPECT_EQ(p.Wait(), 0) << p.Log();
        EXPECT_NE(p.Log().find("Initialization failure: 0x00000001"), std::string::npos) << p.Log();
        EXPECT_EQ(p.Log().find("camvale: ready"), std::string::npos) << p.Log();
    }
}

}  // namespace
