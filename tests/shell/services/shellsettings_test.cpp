/*
 * Checks that shell settings survive a write and a read through real files, and that a read with
 * nothing stored reports failure and leaves its output alone. The fixture puts the configuration
 * and product folders into a temporary directory, so no test sees the user's own settings. Values
 * travel in a ui::Data: a test fills one, writes it and reads into a fresh one, so nothing read
 * back can come from the input. The last tests cover the autostart entry and the addresses built
 * from the string bundle.
 */
#include "shell/services/ShellSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/baselib/core.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/stringbundle.h"
#include "platform/os/atomicfile.h"
#include "platform/os/autostart.h"
#include "tests/support/platform.h"

namespace {

class ShellSvcSettings : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME is where desktop programs look for per-user configuration, autostart entries
    // included, so it is redirected before the platform starts or a test writes anything.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        product_ = dir_ / "data/Halvora/Camvale";
        ASSERT_EQ(Util::Boot::InitPlatformCoreConfig(), S_OK);
    }
    void TearDown() override { FS::UnmountAll(); }

    testsupport::TempDir dir_;
    std::string product_;
};

TEST_F(ShellSvcSettings, FirstStartReadsNothing) {
    auto data = ui::Data::Create();
    // 42 is a marker: a failed read has to leave the caller's page as it was.
    int32_t page = 42;
    EXPECT_FALSE(ShellSettings::ReadDeviceConfig(product_, *data));
    EXPECT_FALSE(ShellSettings::ReadCloseConfig(product_, *data));
    EXPECT_FALSE(ShellSettings::ReadTabConfig(product_, page));
    EXPECT_EQ(data->Count(), 0u);
    EXPECT_EQ(page, 42);
}

TEST_F(ShellSvcSettings, WrittenValuesReadBack) {
    struct Case {
        const char* name;
        std::function<bool(ui::Data&)> write;
        std::function<bool(ui::Data&)> read;
        std::vector<std::pair<const char*, int32_t>> values;
    } cases[] = {
        {"devices", [&](ui::Data& d) { return ShellSettings::WriteDeviceConfig(product_, d); },
         [&](ui::Data& d) { return ShellSettings::ReadDeviceConfig(product_, d); },
         {{"MicDevId", 2}, {"VideoDevId", 1}}},
        {"devices at their defaults", [&](ui::Data& d) { return ShellSettings::WriteDeviceConfig(product_, d); },
         [&](ui::Data& d) { return ShellSettings::ReadDeviceConfig(product_, d); },
         {{"MicDevId", -1}, {"VideoDevId", 0}}},
        {"quit without asking", [&](ui::Data& d) { return ShellSettings::WriteCloseConfig(product_, d); },
         [&](ui::Data& d) { return ShellSettings::ReadCloseConfig(product_, d); },
         {{"IsRemind", 0}, {"IsExit", 1}}},
        {"history tab",
         [&](ui::Data& d) { return ShellSettings::WriteTabConfig(product_, d.Int("nPage")); },
         [&](ui::Data& d) {
             // A marker unlike the stored 1, so a read that returns true without setting the page
             // fails the comparison.
             int32_t page = -5;
             bool ok = ShellSettings::ReadTabConfig(product_, page);
             d.SetI32("nPage", page);
             return ok;
         },
         {{"nPage", 1}}},
    };
    // The cases share one product folder and run in order, so the second device case also shows
    // overwriting: MicDevId goes from 2 to -1.
    for (const Case& c : cases) {
        auto in = ui::Data::Create();
        for (auto& [k, v] : c.values) in->SetI32(k, v);
        ASSERT_TRUE(c.write(*in)) << c.name;
        auto out = ui::Data::Create();
        ASSERT_TRUE(c.read(*out)) << c.name;
        for (auto& [k, v] : c.values) EXPECT_EQ(out->Int(k, 12345), v) << c.name << " " << k;
    }
    std::string text;
    EXPECT_TRUE(os::ReadWholeFile(product_ + "/Config/SysCloseConfig.cfg", text));
}

TEST_F(ShellSvcSettings, MissingValueInASectionIsItsDefault) {
    auto in = ui::Data::Create();
    in->SetI32("IsExit", 1);  // IsRemind not written
    ASSERT_TRUE(ShellSettings::WriteCloseConfig(product_, *in));
    auto out = ui::Data::Create();
    ASSERT_TRUE(ShellSettings::ReadCloseConfig(product_, *out));
    // Int returns 99 for an absent key, so this shows that the reader itself fills in the default.
    EXPECT_EQ(out->Int("IsRemind", 99), ShellSettings::kDefaultIsRemind);
    EXPECT_EQ(out->Int("IsExit", 99), 1);
    // The device store is another configuration: still nothing there.
    EXPECT_FALSE(ShellSettings::ReadDeviceConfig(product_, *out));
}

TEST_F(ShellSvcSettings, UnwritableProductFolderWritesNothing) {
    // A regular file cannot have children, so creating blocked/Camvale fails even for root, whom
    // permission bits would not stop.
    dir_.Write("blocked", "a file where the folder would be");
    auto in = ui::Data::Create();
    in->SetI32("MicDevId", 3);
    in->SetI32("VideoDevId", 3);
    EXPECT_FALSE(ShellSettings::WriteDeviceConfig(dir_ / "blocked/Camvale", *in));
    EXPECT_FALSE(ShellSettings::WriteTabConfig(dir_ / "blocked/Camvale", 1));
}

TEST_F(ShellSvcSettings, AutoRunEntry) {
    // The space makes the quoting count: unquoted, the entry's command line would split into
    // /opt/Cam and vale/camvale.
    const std::string program = "/opt/Cam vale/camvale";
    // Switching on or off twice in a row must succeed with the same result, and the last step
    // shows that a removed entry can come back.
    struct Case {
        bool on;
        bool present;
    } cases[] = {{true, true}, {true, true}, {false, false}, {false, false}, {true, true}};
    for (const Case& c : cases) {
        EXPECT_TRUE(ShellSettings::SetAutoRun(c.on, program));
        EXPECT_EQ(ShellSettings::IsAutoRunOn(), c.present);
        std::vector<std::string> argv;
        EXPECT_EQ(os::GetAutostart("Camvale", argv), c.present);
        if (c.present) {
            EXPECT_EQ(argv, (std::vector<std::string>{program, "/background"}));
            std::string entry;
            ASSERT_TRUE(os::ReadWholeFile(os::AutostartDir() + "/Camvale.desktop", entry));
            EXPECT_NE(entry.find("\"/opt/Cam vale/camvale\" /background"), std::string::npos) << entry;
        }
    }
}

TEST_F(ShellSvcSettings, FeedbackUrlEscapesTheVersion) {
    dir_.Write("platform.strings",
               "YloSetting_FeedBkPlm=https://feedback.example/form?v=$VersionNo$\n"
               "YloSetting_UseHelp=https://help.example/\n");
    ASSERT_TRUE(ZRStringBundle::LoadBundleFile("platform", dir_ / "platform.strings"));
    EXPECT_EQ(ShellSettings::FeedbackUrl(u"1.0.2"), u"https://feedback.example/form?v=1.0.2");
    // Space becomes %20, & %26, = %3D and # %23. Left raw, & would start another query parameter
    // and # would cut off the rest as a fragment.
    EXPECT_EQ(ShellSettings::FeedbackUrl(u"1.0 &x=y#z"), u"https://feedback.example/form?v=1.0%20%26x%3Dy%23z");
    EXPECT_EQ(ShellSettings::HelpUrl(), u"https://help.example/");
}

}  // namespace
