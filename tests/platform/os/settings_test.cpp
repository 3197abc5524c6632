/*
 * Checks the settings store through its file: typed values under keys, looked up without regard to
 * case. A write prepares a temporary file and renames it over the store, so the tests kill a
 * writer between those steps and let two processes write at once. Further tests cover the rules
 * for creating and deleting keys, and a parser that drops bad lines.
 */
#include "platform/os/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/os/atomicfile.h"
#include "tests/support/platform.h"

namespace {

using os::SettingsStore;

constexpr const char* kKey = os::settings_keys::kProduct;

class SettingsStoreTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Declared after dir because its path is built from it. The fixture does not create the
    // Camvale subfolder, so the first write has to.
    SettingsStore store{dir / "Camvale/settings.reg"};
};

TEST_F(SettingsStoreTest, ValuesRoundTripWithTheirTypesAndAnyCase) {
    ASSERT_TRUE(store.CreateKey(kKey));
    struct Case {
        std::string name;
        std::string text;
    };
    // Texts that would break a naive line format.
    const Case texts[] = {{"InstallDir", "/opt/camvale root/bin"},
                          {"=odd=name", "a=b"},
                          {"#hash", "line1\nline2\\end"},
                          {"[bracket", ""}};
    // Names that begin with =, # or [ would read as a separator, a comment or a section header,
    // and the line break and backslash in the text need escaping to stay on one line.
    for (const auto& c : texts) ASSERT_TRUE(store.SetString(kKey, c.name, c.text)) << c.name;
    ASSERT_TRUE(store.SetDword(kKey, os::settings_keys::kUpdateType, 2));

    // A second store on the same file shows that the values come from disk and not from the first
    // object's memory.
    SettingsStore again(store.File());
    for (const auto& c : texts) {
        std::string got;
        ASSERT_TRUE(again.GetString(kKey, c.name, got)) << c.name;
        EXPECT_EQ(got, c.text) << c.name;
    }
    uint32_t v = 0;
    EXPECT_TRUE(again.GetDword("software/HALVORA/camvale", "NUPDATETYPE", v));
    EXPECT_EQ(v, 2u);
    // The other type does not answer.
    std::string text;
    EXPECT_FALSE(again.GetString(kKey, "nUpdateType", text));
    EXPECT_FALSE(again.GetDword(kKey, "InstallDir", v));
}

TEST_F(SettingsStoreTest, WritesNeedAnExistingKeyUnlessAskedToCreateIt) {
    EXPECT_FALSE(store.SetDword(kKey, "nUpdateType", 1));
    // A refused write must not create the key as a side effect.
    EXPECT_FALSE(store.KeyExists(kKey));
    EXPECT_TRUE(store.SetDword(kKey, "nUpdateType", 1, true));
    EXPECT_TRUE(store.KeyExists(kKey));
    EXPECT_TRUE(store.SetDword(kKey, "nUpdateType", 2));

    EXPECT_TRUE(store.DeleteValue(kKey, "NUPDATETYPE"));
    uint32_t v;
    EXPECT_FALSE(store.GetDword(kKey, "nUpdateType", v));
    EXPECT_TRUE(store.DeleteValue(kKey, "never-there"));
    EXPECT_TRUE(store.DeleteKey(kKey));
    EXPECT_FALSE(store.KeyExists(kKey));
}

// Sends the temporary file's name to the parent, then dies before the rename.
int g_reportFd = -1;
// SIGKILL cannot be caught, so no cleanup code runs after it, just as in a sudden death of the
// program.
void DieBeforeRename(const std::string& temp) {
    (void)!::write(g_reportFd, temp.data(), temp.size());
    ::kill(::getpid(), SIGKILL);
}

TEST_F(SettingsStoreTest, AWriterKilledBetweenWriteAndRenameLeavesTheOldContent) {
    ASSERT_TRUE(store.SetDword(kKey, "nUpdateType", 1, true));
    ASSERT_TRUE(store.SetString(kKey, "InstallDir", "/opt/camvale"));
    std::string before;
    ASSERT_TRUE(os::ReadWholeFile(store.File(), before));

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // The hook is given only the temporary file's name, so the descriptor reaches it through
        // this global. It is set after the fork and stays -1 in the parent.
        g_reportFd = pipeFds[1];
        os::SetBeforeRenameHookForTest(DieBeforeRename);
        store.SetDword(kKey, "nUpdateType", 2);
        ::_exit(3);  // not reached
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end by now; while that stayed open, the read loop would
    // never see the end of the data and would hang after the child's death.
    std::string temp;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) temp.append(buf, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the child died in the hook and did not get as far as exit status 3.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The new content was complete on disk, but never replaced the store.
    std::string written;
    ASSERT_FALSE(temp.empty());
    ASSERT_TRUE(os::ReadWholeFile(temp, written));
    EXPECT_NE(written.find("nUpdateType=dword:2"), std::string::npos);
    std::string after;
    ASSERT_TRUE(os::ReadWholeFile(store.File(), after));
    EXPECT_EQ(after, before);
    uint32_t v = 0;
    EXPECT_TRUE(store.GetDword(kKey, "nUpdateType", v));
    EXPECT_EQ(v, 1u);

    // The left-over temporary file does not get in the way of the next write.
    EXPECT_TRUE(store.SetDword(kKey, "nUpdateType", 3));
    EXPECT_TRUE(store.GetDword(kKey, "nUpdateType", v));
    EXPECT_EQ(v, 3u);
    std::string dirText;
    EXPECT_TRUE(store.GetString(kKey, "InstallDir", dirText));
    EXPECT_EQ(dirText, "/opt/camvale");
}

// A write replaces the whole file, so two writers starting from the same old content could each
// drop the other's value. The names v0_0 to v1_24 are all different, so a lost write shows as a
// count below 50.
TEST_F(SettingsStoreTest, TwoProcessesWritingAtOnceLoseNoValue) {
    ASSERT_TRUE(store.CreateKey(kKey));
    constexpr int kPerChild = 25;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            SettingsStore mine(store.File());
            for (int i = 0; i < kPerChild; ++i) {
                // _exit ends the child on the spot, so it does not go on to run the rest of the
                // test as a second copy of the parent.
                if (!mine.SetDword(kKey, "v" + std::to_string(k) + "_" + std::to_string(i), uint32_t(i))) ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(store.ValueNames(kKey).size(), size_t(2 * kPerChild));
}

TEST(SettingsParse, LinesThatDoNotParseAreSkipped) {
    auto keys = os::ParseSettings(
        "# comment\n"
        "loose=dword:1\n"
        "[Software\\A]\n"
        "good=dword:7\n"
        "bad=dword:x\n"
        "big=dword:99999999999\n"
        "odd=qword:1\n"
        "nothing\n"
        "text=sz:hi\n");
    ASSERT_EQ(keys.size(), 1u);
    // Only good and text survive. The first assignment stands before any section, x is not a
    // number, 99999999999 is above the 32-bit maximum of 4294967295, qword is not a known type,
    // and "nothing" has no equals sign. The values kept stay in file order.
    ASSERT_EQ(keys[0].values.size(), 2u);
    EXPECT_EQ(keys[0].values[0].name, "good");
    EXPECT_EQ(keys[0].values[0].dword, 7u);
    EXPECT_EQ(keys[0].values[1].text, "hi");
}

}  // namespace
