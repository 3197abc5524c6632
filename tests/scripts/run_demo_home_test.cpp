// scripts/run.sh's demo home, on a copy of the script whose build, install,
// service and program are stand-ins (a cmake on the PATH that installs a
// program which reports its environment, a service that only says it is
// ready): each demo user's HOME and XDG folders, state included, lie in a
// demo home that lasts from one run to the next (so what the program saved
// is there again, and it runs from an install root that stays), under
// ${XDG_CACHE_HOME:-~/.cache}/camvale-demo; --fresh starts a new one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable) ::chmod(p.c_str(), 0755);
}

class RunDemoHome : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/camvale-rundemo-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
        const fs::path tree = m_root / "tree";
        fs::create_directories(tree / "scripts");
        fs::copy_file(fs::path(CAMVALE_SOURCE_DIR) / "scripts/run.sh", tree / "scripts/run.sh");
        WriteFile(tree / "scripts/deps.sh", "#!/bin/sh\nexit 0\n", true);
        // The service: its ready line, then it waits for its input to close.
        WriteFile(tree / "build/release/tools/localsvc/localsvc",
                  "#!/bin/sh\necho 'ready cs.tcp=1 tcprelay.tcp=2 groupfile.tcp=3 http.tcp=4'\nexec cat >/dev/null\n",
                  true);
        // The program: writes its path and folders to the report file of its
        // user, and whether the file it saved on an earlier run is still there.
        WriteFile(m_root / "program",
                  "#!/bin/sh\n"
                  "r=$REPORT_DIR/$(basename \"$HOME\")\n"
                  "{ echo \"program=$0\"; echo \"home=$HOME\"; echo \"state=${XDG_STATE_HOME:-}\";\n"
                  "  echo \"config=$XDG_CONFIG_HOME\";\n"
                  "  [ -f \"$XDG_CONFIG_HOME/saved\" ] && echo saved=yes || echo saved=no; } >\"$r\"\n"
                  "mkdir -p \"$XDG_CONFIG_HOME\" && touch \"$XDG_CONFIG_HOME/saved\"\n",
                  true);
        // cmake: only --install does something, laying the program down.
        WriteFile(m_root / "bin/cmake",
                  "#!/bin/sh\n"
                  "[ \"$1\" = --install ] || exit 0\n"
                  "while [ $# -gt 0 ]; do [ \"$1\" = --prefix ] && p=$2; shift; done\n"
                  "mkdir -p \"$p/bin\" && cp '" + (m_root / "program").string() + "' \"$p/bin/camvale\"\n",
                  true);
        fs::create_directories(m_root / "home");
        fs::create_directories(m_root / "reports");
        fs::create_directories(m_root / "tmp");
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_root.empty()) fs::remove_all(m_root, ec);
    }

    // Runs the script with args as a user whose HOME is home/ (and whose
    // XDG_CACHE_HOME is cache when given); its exit status.
    int Run(const std::string& args, const std::string& cache, std::string& out) {
        out.clear();
        fs::remove_all(m_root / "reports");
        fs::create_directories(m_root / "reports");
        std::string cmd = "env -u XDG_STATE_HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME"
                          " -u XDG_RUNTIME_DIR PATH='" + (m_root / "bin").string() + "':\"$PATH\" HOME='" +
                          (m_root / "home").string() + "' TMPDIR='" + (m_root / "tmp").string() + "' REPORT_DIR='" +
                          (m_root / "reports").string() + "'";
        if (!cache.empty()) cmd += " XDG_CACHE_HOME='" + cache + "'";
        cmd += " bash '" + (m_root / "tree/scripts/run.sh").string() + "' " + args + " </dev/null 2>&1";
        FILE* f = ::popen(cmd.c_str(), "r");
        if (!f) return -1;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        const int st = ::pclose(f);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // The report of a demo user's program: key -> value.
    std::map<std::string, std::string> Report(const std::string& user) {
        std::map<std::string, std::string> r;
        std::istringstream in(ReadFile(m_root / "reports" / user));
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return r;
    }

    fs::path m_root;
};

TEST_F(RunDemoHome, TheDemoHomeLastsAcrossRunsUntilFresh) {
    struct Case {
        const char* args;
        const char* user;
        bool cacheSet;  // XDG_CACHE_HOME given, else ~/.cache
        bool saved;     // the program finds what it saved before
    } const cases[] = {
        {"", "user1", true, false},
        {"", "user1", true, true},  // the second run has the first run's files
        {"--fresh", "user1", true, false},
        {"", "user1", true, true},
        {"--pair", "alice", true, false},
        {"--pair", "alice", true, true},
        {"", "user1", false, false},  // another cache folder: another demo home
        {"", "user1", false, true},
    };
    const std::string cache = (m_root / "cache").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.user + (c.cacheSet ? " XDG_CACHE_HOME" : " ~/.cache"));
        std::string out;
        ASSERT_EQ(Run(c.args, c.cacheSet ? cache : std::string(), out), 0) << out;
        const std::map<std::string, std::string> r = Report(c.user);
        ASSERT_FALSE(r.empty()) << out;
        const std::string demo =
            c.cacheSet ? cache + "/camvale-demo" : (m_root / "home/.cache/camvale-demo").string();
        const std::string home = demo + "/" + c.user;
        EXPECT_EQ(r.at("home"), home);
        // The program's log and state go to its own demo user's folders, never the user's.
        EXPECT_EQ(r.at("state"), home + "/state");
        EXPECT_EQ(r.at("config"), home + "/config");
        EXPECT_EQ(r.at("saved"), c.saved ? "yes" : "no");
        // It runs from an install root that outlives the run (an autostart
        // entry it writes names a program that is still there).
        EXPECT_EQ(r.at("program"), demo + "/root/bin/camvale");
        EXPECT_TRUE(fs::exists(r.at("program")));
        EXPECT_FALSE(fs::exists(m_root / "home/.local/state"));
    }
    // Nothing is left in the temporary folder.
    EXPECT_TRUE(fs::is_empty(m_root / "tmp"));
}

TEST_F(RunDemoHome, AnUnknownArgumentIsRefused) {
    std::string out;
    EXPECT_EQ(Run("--frsh", (m_root / "cache").string(), out), 2) << out;
    EXPECT_NE(out.find("usage:"), std::string::npos) << out;
    EXPECT_NE(out.find("--fresh"), std::string::npos) << out;
}

}  // namespace
