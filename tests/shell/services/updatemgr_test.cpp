// The updater manager with the updater stand-in beside this program (both
// in bin/): the command lines it is started with, the state file it shares
// with the updater, the user's preference and the first-login check.
#include "shell/services/IUpdateMgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/baselib/core.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/zrlog.h"
#include "platform/os/atomicfile.h"
#include "platform/os/inifile.h"
#include "platform/os/process.h"
#include "platform/os/settings.h"
#include "tests/support/platform.h"

namespace {

// Each test gets its own temporary data, config and settings folders. The environment must be set
// before GetUpdateStateFile is asked, because the state path lies below XDG_DATA_HOME.
class ShellSvcUpdateMgr : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        os::MakeDirs(m_dir / "settings");
        ASSERT_TRUE(FS::Mount("Setting", m_dir / "settings"));
        ASSERT_EQ(Util::Boot::InitPlatformCoreConfig(), S_OK);
        // The sink keeps a pointer to this fixture and collects only the ZRUPD module's lines,
        // which Traced searches later.
        ZRLog_SetSink([this](uint32_t, const std::string& module, const std::string& line) {
            if (module == "ZRUPD") m_trace.push_back(line);
        });
        ASSERT_EQ(CreateUpdateMgr(&m_mgr), S_OK);
        // No other copy of this test program counts: tests run side by side.
        m_mgr->SetProgramPath(m_dir / "not-running");
        m_state = GetUpdateStateFile();
        ASSERT_FALSE(m_state.empty());
        // The folder is made up front, so a test can write marks into the state file before the
        // updater has ever run.
        os::MakeDirs(m_state.substr(0, m_state.find_last_of('/')));
    }
    void TearDown() override {
        m_mgr->Release();
        // The sink goes before the fixture does, since its lambda would otherwise push into a
        // destroyed m_trace.
        ZRLog_SetSink(nullptr);
        FS::UnmountAll();
    }
    std::string Log() {
        std::string text;
        // The result of the read is ignored: until the first run there may be no log, and the
        // polling in WaitForRuns simply tries again.
        os::ReadWholeFile(m_state.substr(0, m_state.find_last_of('/')) + "/zrupd.log", text);
        return text;
    }
    // Waits (real time, bounded) for the updater's n-th run to be logged.
    std::string WaitForRuns(size_t n) {
        // On timeout the text read so far is returned, so the caller's comparison fails and shows
        // what was logged instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::string text = Log();
            // Each run writes one line, so newlines count runs. The whole log is returned, which
            // lets a caller also see the order of the runs.
            if (size_t(std::count(text.begin(), text.end(), '\n')) >= n) return text;
            if (std::chrono::steady_clock::now() > deadline) return text;
            os::RealSleep(2);
        }
    }
    // A failed ASSERT in this helper leaves only the helper; the test goes on with its next line.
    void SetState(const char* key, const char* value) { ASSERT_TRUE(os::IniWriteString(m_state, "ZRUpdate", key, value)); }
    // The default "absent" tells a missing key apart from one that is present but empty or "0".
    std::string State(const char* key) { return os::IniGetString(m_state, "ZRUpdate", key, "absent"); }
    bool Traced(const std::string& text) {
        for (const auto& l : m_trace)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    testsupport::TempDir m_dir;
    CZRUpdateMgr* m_mgr = nullptr;
    std::string m_state;
    std::vector<std::string> m_trace;
};

TEST_F(ShellSvcUpdateMgr, TheStateFolderIsNamedByTheProgramFolder) {
    std::u16string lower = u"/opt/camvale/bin/";
    std::vector<uint8_t> bytes;
    // The checksum runs over UTF-16 units, low byte first: "/" gives 2F 00, and the 17 characters
    // give 34 bytes.
    for (char16_t c : lower) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    const uLong crc = ::crc32(0, bytes.data(), uInt(bytes.size()));
    const std::string want = m_dir / ("data/Halvora/Camvale/AuTemp/" + std::to_string(crc) + "/");
    // The argument has no final slash but must give the same folder as the hashed text, which has
    // one.
    EXPECT_EQ(GetUpdateStateFolder("/opt/camvale/bin"), want);
    EXPECT_EQ(GetUpdateStateFolder("/OPT/Camvale/Bin/"), want) << "letter case does not matter";
    EXPECT_NE(GetUpdateStateFolder("/opt/camvale/bin2"), want);
    EXPECT_EQ(m_state, GetUpdateStateFolder(os::ExecutableDir()) + "cfg.db");
    // Without a program folder there is no state file at all (never one in the working folder).
    EXPECT_EQ(GetUpdateStateFolder(""), "");
}

// Either mark is enough: newfile_ready set, or state_flag at 41 or 71. "01" counts as set too, so
// the value is not compared with the text "1", and an "x" there does not hide a flag of 71.
TEST_F(ShellSvcUpdateMgr, NewFilesWaitByEitherMark) {
    struct Case {
        const char* ready;
        const char* flag;
        bool waiting;
    } cases[] = {
        {nullptr, nullptr, false}, {"1", nullptr, true},  {nullptr, "41", true}, {nullptr, "71", true},
        {nullptr, "99", false},    {"0", "12", false},     {"x", "71", true},     {"01", nullptr, true},
    };
    for (const Case& c : cases) {
        // The state file lasts through the loop, so both keys are removed first. A null in the
        // table then really means an absent key.
        os::IniDeleteKey(m_state, "ZRUpdate", "newfile_ready");
        os::IniDeleteKey(m_state, "ZRUpdate", "state_flag");
        if (c.ready) SetState("newfile_ready", c.ready);
        if (c.flag) SetState("state_flag", c.flag);
        EXPECT_EQ(IsUpdateFileReady(), c.waiting) << (c.ready ? c.ready : "-") << " " << (c.flag ? c.flag : "-");
    }
}

TEST_F(ShellSvcUpdateMgr, TheUpdaterBesideTheProgramGetsItsCommandLines) {
    os::SettingsStore store = os::SettingsStore::User();
    // Starting from 0 proves that the 1 below was written by the call.
    uint32_t type = 0;
    ASSERT_EQ(m_mgr->GetUpdateType(&type), S_OK);
    EXPECT_EQ(type, 1u) << "no value: 1";
    EXPECT_EQ(m_mgr->GetUpdateType(nullptr), E_INVALIDARG);
    EXPECT_EQ(m_mgr->SetUpdateType(2), E_FAIL) << "the product's key is never made here";
    // With the product's key in place, the later SetUpdateType calls succeed.
    ASSERT_TRUE(store.CreateKey(os::settings_keys::kProduct));

    ASSERT_EQ(m_mgr->ManualUpdate(12345), S_OK);
    // Each start is a separate process. Waiting for its line before starting the next keeps the
    // order of the log fixed.
    EXPECT_EQ(WaitForRuns(1), "/manual /uin 12345\n");
    ASSERT_EQ(m_mgr->AutoUpdate(7), S_OK);
    EXPECT_EQ(WaitForRuns(2), "/manual /uin 12345\n/auto 1 0 /uin 7\n");
    // The preference shows in the first number after /auto: type 1 gave "1 0" above, type 2 gives
    // "0 0".
    ASSERT_EQ(m_mgr->SetUpdateType(2), S_OK);
    // This is 2^64 - 1, so a signed or 32-bit conversion of the number would show in the command
    // line.
    ASSERT_EQ(m_mgr->AutoUpdate(18446744073709551615ull), S_OK);
    EXPECT_EQ(WaitForRuns(3), "/manual /uin 12345\n/auto 1 0 /uin 7\n/auto 0 0 /uin 18446744073709551615\n");
    // By default the stand-in finds nothing new.
    EXPECT_EQ(State("newfile_ready"), "absent");
    EXPECT_EQ(State("state_flag"), "absent");
    EXPECT_FALSE(IsUpdateFileReady());

    // A preference of 3 starts nothing.
    ASSERT_EQ(m_mgr->SetUpdateType(3), S_OK);
    EXPECT_EQ(m_mgr->AutoUpdate(7), E_FAIL);
    // The preference holds back AutoUpdate only; a manual update still starts.
    ASSERT_EQ(m_mgr->ManualUpdate(1), S_OK);
    // The log still holds the earlier runs, so only the part from the last "/manual" on is
    // compared.
    EXPECT_EQ(WaitForRuns(4).substr(WaitForRuns(4).rfind("/manual")), "/manual /uin 1\n") << "3 was skipped";

    // Asked to, it finds new files: they wait for the next start-up.
    ::setenv("CAMVALE_UPDATER_ANSWER", "new", 1);
    // Back to 1, because with 3 AutoUpdate would start nothing.
    ASSERT_EQ(m_mgr->SetUpdateType(1), S_OK);
    ASSERT_EQ(m_mgr->AutoUpdate(7), S_OK);
    ::unsetenv("CAMVALE_UPDATER_ANSWER");
    EXPECT_EQ(WaitForRuns(5).substr(WaitForRuns(5).rfind("/auto")), "/auto 1 0 /uin 7\n");
    EXPECT_EQ(State("newfile_ready"), "1");
    EXPECT_EQ(State("state_flag"), "71");
    EXPECT_TRUE(IsUpdateFileReady());
}

TEST_F(ShellSvcUpdateMgr, WaitingFilesAreHandedOverUnlessAnotherCopyRuns) {
    SetState("state_flag", "71");
    ASSERT_TRUE(IsUpdateFileReady());

    // Another copy of the program: a program file of that path running now.
    const std::string copy = m_dir / "camvale";
    std::string sleeper;
    // Copying a real program gives a process whose program file is at the path the manager will
    // look for.
    ASSERT_TRUE(os::ReadWholeFile("/bin/sleep", sleeper));
    ASSERT_TRUE(os::WriteFileAtomic(copy, sleeper));
    ::chmod(copy.c_str(), 0755);
    const pid_t other = os::StartProcess(copy, {"camvale", "60"}, {});
    ASSERT_GT(other, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The new process may take a moment to show up under its own path. Without this wait Restore
    // could look too early and find no other copy.
    while (!os::IsProcessRunning(copy, false, ::getpid()) && std::chrono::steady_clock::now() < deadline)
        os::RealSleep(2);
    m_mgr->SetProgramPath(copy);
    EXPECT_EQ(m_mgr->Restore(3), E_FAIL);
    EXPECT_TRUE(Traced("there is another ylo running, restore skip"));
    ::kill(other, SIGKILL);
    // The killed process is waited for, so it is gone before Restore is tried again.
    os::WaitProcess(other, 10000, nullptr);

    m_mgr->SetProgramPath(m_dir / "not-running");
    ASSERT_EQ(m_mgr->Restore(3), S_OK);
    EXPECT_TRUE(Traced("restore cmd: /restore 3"));
    // The logged line proves only the start. The install result is polled from the state file
    // afterwards.
    EXPECT_EQ(WaitForRuns(1), "/restore 3\n");
    // The stand-in installed: the files are no longer waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (State("state_flag") != "99" && std::chrono::steady_clock::now() < until) os::RealSleep(2);
    EXPECT_EQ(State("update_succeed"), "1");
    // The flag is now 99, which is not a waiting mark.
    EXPECT_FALSE(IsUpdateFileReady());
}

TEST_F(ShellSvcUpdateMgr, SignInClearsOnlyTheSuccessMarks) {
    SetState("update_succeed", "1");
    SetState("newfile_ready", "1");
    // Version 74 has not signed in before, and update_succeed is "1", so both answers are yes.
    ASSERT_EQ(m_mgr->OnFinalLoginOK(74), S_OK);
    EXPECT_TRUE(Traced("startup check: is first login: yes, is update succeed: yes"));
    EXPECT_EQ(State("update_succeed"), "absent");
    EXPECT_EQ(State("newfile_ready"), "1") << "the updater's files stay ready";

    // New files noted only in the state flag are not lost by a sign-in either.
    os::IniDeleteKey(m_state, "ZRUpdate", "newfile_ready");
    SetState("state_flag", "71");
    // Cleared so that a line from the previous sign-in cannot satisfy the next search.
    m_trace.clear();
    ASSERT_EQ(m_mgr->OnFinalLoginOK(74), S_OK);
    // 74 was recorded by the first sign-in, update_succeed was removed by it, and a flag of 71
    // does not mean success.
    EXPECT_TRUE(Traced("startup check: is first login: no, is update succeed: no"));
    EXPECT_EQ(State("state_flag"), "71");
    EXPECT_TRUE(IsUpdateFileReady());

    // A finished update's flag goes; the next version is a first login again.
    SetState("state_flag", "99");
    m_trace.clear();
    ASSERT_EQ(m_mgr->OnFinalLoginOK(75), S_OK);
    // A flag of 99 alone counts as success here; update_succeed is still absent.
    EXPECT_TRUE(Traced("startup check: is first login: yes, is update succeed: yes"));
    EXPECT_EQ(State("state_flag"), "absent");
    // The sign-in just above recorded 75, so asking again says no.
    EXPECT_FALSE(CZRUpdateMgr::IsFirstLogin(75));
}

}  // namespace
