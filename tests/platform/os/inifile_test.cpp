/*
 * Runs the INI helpers against real files in a temporary folder. Each call names the file again,
 * so every read after a write or delete shows what reached the disk. Together the tests fix the
 * matching rules, the scope of a key within its section, and what an edit must leave alone.
 */
#include "platform/os/inifile.h"

#include <gtest/gtest.h>

#include "platform/os/atomicfile.h"
#include "tests/support/platform.h"

namespace {

TEST(IniFile, TheUpdaterStateIsReadAndItsMarkersRemoved) {
    testsupport::TempDir dir;
    const std::string file = dir / "cfg.db";
    // The text is untidy on purpose: state_flag stands in two sections, one line has spaces around
    // its parts, and a comment contains an equals sign.
    ASSERT_TRUE(os::WriteFileAtomic(file,
                                    "[Other]\nstate_flag=1\n\n"
                                    "[ZRUpdate]\n"
                                    "  Update_Succeed = 1 \n"
                                    "; a comment=9\n"
                                    "newfile_ready=0\n"
                                    "state_flag=71\n"));
    // Section and key match without regard to case, and the spaces around the key and the value
    // are dropped.
    EXPECT_EQ(os::IniGetInt(file, "zrupdate", "update_succeed", -1), 1);
    EXPECT_EQ(os::IniGetInt(file, "ZRUpdate", "state_flag", -1), 71);
    EXPECT_EQ(os::IniGetInt(file, "ZRUpdate", "a comment", -1), -1);
    EXPECT_EQ(os::IniGetString(file, "ZRUpdate", "missing", "<absent>"), "<absent>");
    // A missing file gives the default, just as a missing key does.
    EXPECT_EQ(os::IniGetString(dir / "nofile", "ZRUpdate", "state_flag", "<absent>"), "<absent>");

    ASSERT_TRUE(os::IniDeleteKey(file, "ZRUpdate", "update_succeed"));
    ASSERT_TRUE(os::IniDeleteKey(file, "ZRUpdate", "state_flag"));
    // Deleting a key that is not there succeeds, since the wanted state already holds.
    ASSERT_TRUE(os::IniDeleteKey(file, "ZRUpdate", "never"));
    EXPECT_EQ(os::IniGetInt(file, "ZRUpdate", "state_flag", -1), -1);
    EXPECT_EQ(os::IniGetInt(file, "Other", "state_flag", -1), 1);  // another section's key stays
    EXPECT_EQ(os::IniGetInt(file, "ZRUpdate", "newfile_ready", -1), 0);

    ASSERT_TRUE(os::IniWriteString(file, "ZRUpdate", "newfile_ready", "1"));
    // The section does not exist yet, so the write has to create it along with the key.
    ASSERT_TRUE(os::IniWriteString(file, "New", "k", "v"));
    EXPECT_EQ(os::IniGetInt(file, "ZRUpdate", "newfile_ready", -1), 1);
    EXPECT_EQ(os::IniGetString(file, "new", "K", ""), "v");
    // A line break in a key or value is refused, because the rest would become a line of its own:
    // this key would open a section [x].
    EXPECT_FALSE(os::IniWriteString(file, "ZRUpdate", "evil\n[x]", "1"));
    EXPECT_FALSE(os::IniWriteString(file, "ZRUpdate", "k", "two\nlines"));
}

// A hand-edited file may give a key twice; reads take the first line, and a
// delete that reports the key gone leaves it gone.
TEST(IniFile, DeletingAKeyGivenTwiceRemovesEveryLineOfIt) {
    testsupport::TempDir dir;
    const std::string file = dir / "cfg.db";
    ASSERT_TRUE(os::WriteFileAtomic(file,
                                    "[Update]\nType=1\nLastCheck=5\ntype = 2\n"
                                    "[Other]\nType=3\n"));
    EXPECT_EQ(os::IniGetInt(file, "Update", "Type", -1), 1);
    // "Type=1" and "type = 2" are the same key. If only the first line went, the next read would
    // find 2 instead of the default.
    ASSERT_TRUE(os::IniDeleteKey(file, "Update", "Type"));
    EXPECT_EQ(os::IniGetInt(file, "Update", "Type", -1), -1);
    EXPECT_EQ(os::IniGetInt(file, "Update", "LastCheck", -1), 5);
    EXPECT_EQ(os::IniGetInt(file, "Other", "Type", -1), 3);  // another section's key stays
}

// A file saved by an editor that begins with a byte-order mark keeps it
// through a write, and one that begins with two reads back what was written.
TEST(IniFile, AWriteKeepsTheFilesByteOrderMark) {
    testsupport::TempDir dir;
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string text;
        long before;
    };
    // One leading mark is skipped, so the section is found and Type reads 1. With two, the second
    // stays in front of "[Update]", the header is not recognised and the default -1 comes back;
    // the write must still produce a section that later reads find.
    for (const Case& c : {Case{bom + "[Update]\nType=1\n", 1}, Case{bom + bom + "[Update]\nType=1\n", -1}}) {
        SCOPED_TRACE(c.text.size());
        const std::string file = dir / "state.ini";
        ASSERT_TRUE(os::WriteFileAtomic(file, c.text));
        EXPECT_EQ(os::IniGetInt(file, "Update", "Type", -1), c.before);
        ASSERT_TRUE(os::IniWriteString(file, "Update", "Type", "2"));
        EXPECT_EQ(os::IniGetInt(file, "Update", "Type", -1), 2);
        std::string text;
        ASSERT_TRUE(os::ReadWholeFile(file, text));
        EXPECT_EQ(text.compare(0, 3, bom), 0);
        ASSERT_TRUE(os::IniDeleteKey(file, "Update", "Type"));
        EXPECT_EQ(os::IniGetInt(file, "Update", "Type", -1), -1);
    }
}

}  // namespace
