/*
 * Exercises autostart entries as real files. The fixture points XDG_CONFIG_HOME at a temporary
 * folder, so an entry lands in the autostart subfolder there. Entries written by SetAutostart are
 * checked as raw text and by reading the arguments back with GetAutostart, while the quoting pair
 * is tested on strings alone.
 */
#include "platform/os/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/os/atomicfile.h"
#include "tests/support/platform.h"

namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }
    testsupport::TempDir dir;
};

TEST_F(AutostartTest, EntryIsWrittenWithBackgroundSwitchAndRemoved) {
    const std::vector<std::string> argv = {"/opt/Camvale Video/bin/camvale", "/background"};
    ASSERT_TRUE(os::SetAutostart("Camvale", argv));

    std::string text;
    ASSERT_TRUE(os::ReadWholeFile(dir / "autostart/Camvale.desktop", text));
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    // The program path holds a space, so it is quoted, while /background stays bare. GetAutostart
    // has to undo exactly this to return the two original arguments.
    EXPECT_NE(text.find("Exec=\"/opt/Camvale Video/bin/camvale\" /background\n"), std::string::npos) << text;

    std::vector<std::string> back;
    ASSERT_TRUE(os::GetAutostart("Camvale", back));
    EXPECT_EQ(back, argv);

    EXPECT_TRUE(os::RemoveAutostart("Camvale"));
    EXPECT_FALSE(os::GetAutostart("Camvale", back));
    EXPECT_TRUE(os::RemoveAutostart("Camvale"));  // already gone
}

TEST_F(AutostartTest, ExecLineQuotesWhatTheFormatReserves) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    // Every row is checked in both directions. Inside double quotes, $, backtick, quote and
    // backslash each get a backslash. A percent sign is doubled, since a single one starts a field
    // code in an Exec line: 50% is written as 50%% and read back as 50%. An empty argument has to
    // be written as a pair of quotes, or it would vanish from the line.
    const Case cases[] = {
        {{"/usr/bin/camvale", "/background"}, "/usr/bin/camvale /background"},
        {{"/a b/c", "x"}, "\"/a b/c\" x"},
        {{"/p/$HOME`x`", "50%"}, "\"/p/\\$HOME\\`x\\`\" 50%%"},
        {{"/p/q\"r\\s"}, "\"/p/q\\\"r\\\\s\""},
        {{"/bin/x", ""}, "/bin/x \"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::DesktopExecLine(c.argv), c.line);
        std::vector<std::string> back;
        ASSERT_TRUE(os::ParseDesktopExecLine(c.line, back)) << c.line;
        EXPECT_EQ(back, c.argv) << c.line;
    }
    std::vector<std::string> back;
    // An opening quote without a closing one is an error, not an argument that runs to the end of
    // the line.
    EXPECT_FALSE(os::ParseDesktopExecLine("\"/open/quote", back));
}

TEST_F(AutostartTest, NamesThatAreNotPlainFileNamesAreRefused) {
    // The name becomes the file name in front of .desktop, so a slash in it would move the entry
    // out of the autostart folder.
    for (const char* name : {"", "..", "../evil", "a/b"}) {
        EXPECT_FALSE(os::SetAutostart(name, {"/bin/true"})) << name;
    }
    EXPECT_FALSE(os::SetAutostart("Camvale", {}));
}

// The entry names the program's icon: the file installed with the program
// when there is one (so the entry of a program installed under any prefix
// shows it), else the icon theme's name.
TEST_F(AutostartTest, TheEntryNamesTheIconInstalledWithTheProgram) {
    dir.Write("prefix/share/icons/hicolor/256x256/apps/camvale.png", "png");
    dir.Write("prefix/bin/camvale", "");
    dir.Write("bare/bin/camvale", "");
    const std::string installed = dir / "prefix/share/icons/hicolor/256x256/apps/camvale.png";
    struct Case {
        std::string program, icon;
    } const cases[] = {
        {dir / "prefix/bin/camvale", installed},
        {dir / "bare/bin/camvale", "camvale"},
        {"camvale", "camvale"},
    };
    // The icon is looked for relative to the program's own path. The bare tree has no icon file
    // and the plain name "camvale" has no folder to start from, so both fall back to the theme
    // name.
    for (const Case& c : cases) EXPECT_EQ(os::InstalledIcon(c.program, "camvale"), c.icon) << c.program;

    ASSERT_TRUE(os::SetAutostart("Camvale", {dir / "prefix/bin/camvale", "/background"},
                                 os::InstalledIcon(dir / "prefix/bin/camvale", "camvale")));
    std::string text;
    ASSERT_TRUE(os::ReadWholeFile(dir / "autostart/Camvale.desktop", text));
    EXPECT_NE(text.find("\nIcon=" + installed + "\n"), std::string::npos) << text;
    // No icon given, no Icon line.
    ASSERT_TRUE(os::SetAutostart("Camvale", {"/usr/bin/camvale"}));
    // The second call replaces the whole entry, so the Icon line written by the first must be
    // gone.
    ASSERT_TRUE(os::ReadWholeFile(dir / "autostart/Camvale.desktop", text));
    EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
}

}  // namespace
