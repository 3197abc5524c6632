/*
 * Checks how names such as theme:Head\1_100.gif become plain paths, and that no name reaches
 * outside the folder it is mounted on. The fixture builds a small skin with two symbolic links
 * that lead out of it, mounts two of its folders and the system root, and unmounts everything
 * after each test because the mounts are global. A resolved name gives a path, a refused one gives
 * an empty string, and text with no mounted name in front comes back unchanged.
 */
#include "platform/baselib/filesystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/baselib/core.h"
#include "platform/os/atomicfile.h"
#include "tests/platform/baselib/testutil.h"

namespace {

class NamedFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write("skin/images/MainPanel/bg.png", "png");
        dir.Write("skin/images/Head/1_100.gif", "gif");
        dir.Write("skin/layouts/Camvale.xml", "<xml/>");
        dir.Write("secret.txt", "outside");
        // Both links lie inside the mounted folder but lead out of it, one to a file and one to
        // the parent folder, so checking the text of a name alone would let them through.
        ASSERT_EQ(::symlink((dir / "secret.txt").c_str(), (dir / "skin/images/escape.png").c_str()), 0);
        ASSERT_EQ(::symlink("..", (dir / "skin/images/up").c_str()), 0);
        // The name may be given with or without its colon; lookups treat both forms alike.
        ASSERT_TRUE(FS::AddFileSystem(1, CZRStringW::FromUtf8(dir / "skin/images"), u"theme:", 0, 1, 1));
        ASSERT_TRUE(FS::AddFileSystem(1, CZRStringW::FromUtf8(dir / "skin/layouts"), u"platformlyml", 0, 0, 1));
        ASSERT_TRUE(FS::Mount("OSRoot", "/"));
    }
    void TearDown() override { FS::UnmountAll(); }
    std::string Resolve(const char16_t* path) { return FS::ConvertToPureFile(path).ToUtf8(); }
    basetest::TempDir dir;
};

// Each part is matched against the folder in any case and takes the spelling on disk. In
// MAINPANEL\New\File.png the first part becomes MainPanel, and the other two, which don't exist,
// stay as written.
TEST_F(NamedFileSystemTest, NamesResolveInsideTheirFolderInAnyCaseAndWithBackslashes) {
    struct Case {
        const char16_t* path;
        std::string want;
    };
    const Case cases[] = {
        {u"theme:Mainpanel\\bg.png", dir / "skin/images/MainPanel/bg.png"},
        {u"THEME:mainpanel/BG.PNG", dir / "skin/images/MainPanel/bg.png"},
        {u"theme:Head\\1_100.gif", dir / "skin/images/Head/1_100.gif"},
        {u"theme:.\\Head\\.\\..\\Head\\1_100.gif", dir / "skin/images/Head/1_100.gif"},
        {u"platformlyml:camvale.XML", dir / "skin/layouts/Camvale.xml"},
        // Missing parts keep the case they were written in.
        {u"theme:MAINPANEL\\New\\File.png", dir / "skin/images/MainPanel/New/File.png"},
        {u"theme:Head\\", dir / "skin/images/Head/"},
        {u"OSRoot:/usr/lib", "/usr/lib"},
        {u"OSRoot:\\tmp\\Camvale\\", "/tmp/Camvale/"},
        // Not a file system: unchanged.
        {u"/already/a/path.png", "/already/a/path.png"},
        {u"nosuchfs:a\\b", "nosuchfs:a\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(Resolve(c.path), c.want) << ZRUtf16ToUtf8(c.path);
    EXPECT_TRUE(FS::IsFileSystemExist(u"Theme"));
    EXPECT_TRUE(FS::IsFileSystemExist(u"theme:"));
    EXPECT_FALSE(FS::IsFileSystemExist(u"Setting:"));
}

// A step above the folder is refused even if later steps return to it. The name UP shows that the
// links are also checked when matched in another case.
TEST_F(NamedFileSystemTest, ANameThatTriesToLeaveItsFolderIsRefused) {
    const char16_t* refused[] = {
        u"theme:..\\secret.txt",
        u"theme:..\\..\\skin\\images\\Head\\1_100.gif",  // out and back in is still out
        u"theme:Head\\..\\..\\secret.txt",
        u"theme:escape.png",    // a link pointing out
        u"theme:up\\secret.txt",  // a link to the parent
        u"theme:UP\\secret.txt",
    };
    for (const char16_t* p : refused) EXPECT_EQ(Resolve(p), "") << ZRUtf16ToUtf8(p);
    std::string out;
    // The length is passed because the text holds a zero byte; without it the string would end
    // after the a.
    EXPECT_FALSE(FS::ResolveInside(dir / "skin/images", std::string("a\0b", 3), out));
}

TEST_F(NamedFileSystemTest, MountingRules) {
    // Refused in turn: a first argument other than 1, an empty folder, a name with a slash and a
    // name that is nothing but its colon.
    EXPECT_FALSE(FS::AddFileSystem(2, u"/tmp", u"Other"));
    EXPECT_FALSE(FS::AddFileSystem(1, u"", u"Other"));
    EXPECT_FALSE(FS::AddFileSystem(1, u"/tmp", u"bad/name"));
    EXPECT_FALSE(FS::AddFileSystem(1, u"/tmp", u":"));
    // Mounting again moves the name.
    ASSERT_TRUE(FS::AddFileSystem(1, CZRStringW::FromUtf8(dir / "skin/layouts"), u"theme"));
    EXPECT_EQ(Resolve(u"theme:camvale.xml"), dir / "skin/layouts/Camvale.xml");
    EXPECT_TRUE(FS::RemoveFileSystem(u"theme:"));
    // After removal the name is no longer a file system, so the text comes back as it was and not
    // empty as for a refusal.
    EXPECT_EQ(Resolve(u"theme:camvale.xml"), "theme:camvale.xml");
}

// A final separator is dropped before the last part is cut, so bin/ and bin have the same parent.
// Backslashes come back as slashes, and a bare name has no parent.
TEST(UtilPaths, ParentFoldersEndWithASeparator) {
    EXPECT_EQ(Util::FS::GetParentDir(u"/opt/camvale/bin/"), u"/opt/camvale/");
    EXPECT_EQ(Util::FS::GetParentDir(u"/opt/camvale/bin"), u"/opt/camvale/");
    EXPECT_EQ(Util::FS::GetParentDir(u"/opt/camvale/bin/camvale"), u"/opt/camvale/bin/");
    EXPECT_EQ(Util::FS::GetParentDir(u"C:\\Program Files\\Camvale\\bin\\"), u"C:/Program Files/Camvale/");
    EXPECT_EQ(Util::FS::GetParentDir(u"nofolder"), u"");
    CZRStringW exe = Util::Sys::GetExeDir();
    EXPECT_EQ(exe.GetAt(exe.GetLength() - 1), u'/');
}

}  // namespace
