// The automatic update check: 30 s of the clock after sign-in the main window
// starts the updater stand-in (bin/zrupd, beside this test) with the signed-in
// account. Whatever the updater answers, the running program shows nothing;
// new files it found wait in its state file for the next start-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "platform/os/atomicfile.h"
#include "platform/os/inifile.h"
#include "platform/os/process.h"
#include "platform/os/settings.h"
#include "shell/services/IUpdateMgr.h"
#include "tests/shell/app/app_testing.h"

namespace apptest {
namespace {

struct UpdateCase {
    const char* name;
    const char* answer;     // CAMVALE_UPDATER_ANSWER for the updater, or null
    uint32_t updateType;    // "nUpdateType" stored before the start; 0: none
    const char* line;       // the updater's command line
    bool filesWaiting;      // new files wait for the next start-up
};

class UpdateCheckTest : public MainWndTest, public ::testing::WithParamInterface<UpdateCase> {
protected:
    void SetUp() override {
        MainWndTest::SetUp();
        const UpdateCase& c = GetParam();
        if (c.answer) ::setenv("CAMVALE_UPDATER_ANSWER", c.answer, 1);
        else ::unsetenv("CAMVALE_UPDATER_ANSWER");
        if (c.updateType) {
            os::SettingsStore store = os::SettingsStore::User();
            ASSERT_TRUE(store.CreateKey(os::settings_keys::kProduct));
            ASSERT_TRUE(store.SetDword(os::settings_keys::kProduct, os::settings_keys::kUpdateType, c.updateType,
                                       false));
        }
        m_folder = GetUpdateStateFolder(os::ExecutableDir());
        ASSERT_FALSE(m_folder.empty());
    }
    void TearDown() override {
        ::unsetenv("CAMVALE_UPDATER_ANSWER");
        MainWndTest::TearDown();
    }
    std::string Log() {
        std::string text;
        os::ReadWholeFile(m_folder + "zrupd.log", text);
        return text;
    }
    size_t Runs() {
        const std::string text = Log();
        return size_t(std::count(text.begin(), text.end(), '\n'));
    }
    std::string State(const char* key) { return os::IniGetString(m_folder + "cfg.db", "ZRUpdate", key, "absent"); }

    std::string m_folder;
};

TEST_P(UpdateCheckTest, ThirtySecondsAfterSignInTheUpdaterChecksForTheAccount) {
    const UpdateCase& c = GetParam();
    Start();
    SignInOk(10001);
    ui::Window* main = wnd->GetMainWindow();
    ASSERT_NE(main, nullptr);

    Advance(29900);
    PumpFor(20);
    EXPECT_EQ(Runs(), 0u) << "no check before 30 s: " << Log();

    Advance(200);
    ASSERT_TRUE(Pump([&] { return Runs() >= 1; })) << "the updater was not started by the timer";
    PumpFor(20);
    EXPECT_EQ(Log(), std::string(c.line) + "\n");

    // The program itself shows nothing and stays signed in either way.
    EXPECT_TRUE(SeenModals().empty());
    EXPECT_FALSE(quit);
    EXPECT_EQ(wnd->GetLoginState(), 2);
    EXPECT_TRUE(main->IsShown());
    // What the updater found decides the next start-up: waiting files are
    // handed over to it there.
    EXPECT_EQ(IsUpdateFileReady(), c.filesWaiting);
    EXPECT_EQ(State("newfile_ready"), c.filesWaiting ? "1" : "absent");

    // Once only.
    Advance(60000);
    PumpFor(20);
    EXPECT_EQ(Runs(), 1u);
}

const UpdateCase kUpdateCases[] = {
    {"NothingNew", nullptr, 0, "/auto 1 0 /uin 10001", false},
    {"NewFiles", "new", 0, "/auto 1 0 /uin 10001", true},
    {"NewFilesSecondType", "new", 2, "/auto 0 0 /uin 10001", true},
};

INSTANTIATE_TEST_SUITE_P(Answers, UpdateCheckTest, ::testing::ValuesIn(kUpdateCases),
                         [](const ::testing::TestParamInfo<UpdateCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace apptest
