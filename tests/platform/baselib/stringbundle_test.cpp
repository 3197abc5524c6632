/*
 * Checks how string bundles are parsed and looked up by "bundle:key" references, and how
 * CFmtString fills $NAME$ placeholders in the resulting texts. The bundle folder and the log sink
 * are set through static calls and outlast a test, so SetUp sets the folder anew and the test that
 * installs a sink removes it again. The last test parses the skin's file directly, without going
 * through the folder or a lookup.
 */
#include "platform/baselib/stringbundle.h"

#include <gtest/gtest.h>

#include "platform/baselib/fmtstring.h"
#include "platform/baselib/zrlog.h"
#include "platform/os/atomicfile.h"
#include "tests/platform/baselib/testutil.h"

namespace {

const std::string kFixtures = CAMVALE_FIXTURE_DIR;

class StringBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZRLog_SetFile(dir / "log.txt");
        ZRStringBundle::SetFolder(kFixtures);
    }
    basetest::TempDir dir;
};

TEST_F(StringBundleTest, TheFixtureReadsAsTheFormatSays) {
    struct Case {
        const char16_t* ref;
        const char16_t* want;
    };
    // A line splits at its first equals sign, so the value of Equation keeps the others: "a=b=c".
    // An unknown key, an unknown bundle and a bundle name containing a path give an empty text,
    // the same result as a key whose value is empty.
    const Case cases[] = {
        {u"test:PROD_NAME", u"Camvale"},
        // Spaces around the key go, the value is kept as written (first one wins).
        {u"test:REONLINE_DETAIL", u"  $PROD_NAME$ will sign in again in $DELAY_TIME$."},
        {u"test:MsgBox_Tip", u"提示"},
        {u"test:Multi", u"line one\nline two\ttabbed \\n not a break"},
        {u"test:Equation", u"a=b=c"},
        {u"test:Empty", u""},
        {u"test:NoEquals line is skipped", u""},
        {u"test:Unknown", u""},
        {u"nobundle:PROD_NAME", u""},
        {u"../fixtures/test:PROD_NAME", u""},
    };
    for (const auto& c : cases) {
        // Both sides are turned into UTF-8 so that a failure prints readable text.
        EXPECT_EQ(ZRUtf16ToUtf8(ZRStringBundle::LoadStringW(c.ref)), ZRUtf16ToUtf8(c.want)) << ZRUtf16ToUtf8(c.ref);
    }
}

TEST_F(StringBundleTest, RepeatedKeysAreReportedAndTextsStayValid) {
    std::vector<std::string> lines;
    // Installed before the lookup, because the repeated key is reported while LoadStringW reads
    // the bundle. The sink captures a local vector, so it must be removed before the test returns.
    ZRLog_SetSink([&](uint32_t, const std::string&, const std::string& line) { lines.push_back(line); });
    // The raw pointer is kept across the reload below to show that it still points to the old
    // text.
    const char16_t* first = ZRStringBundle::LoadStringW(u"test:PROD_NAME");
    ZRLog_SetSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("test.strings:10: key given again"), std::string::npos) << lines[0];
    // Reloading does not pull the text from under a caller.
    ASSERT_TRUE(ZRStringBundle::LoadBundleFile("test", kFixtures + "/test.strings"));
    EXPECT_EQ(std::u16string(first), u"Camvale");
    EXPECT_FALSE(ZRStringBundle::LoadBundleFile("test", kFixtures + "/missing.strings"));
}

TEST_F(StringBundleTest, AReferenceWithoutABundleNameMeansThePlatformBundle) {
    dir.Write("strings/platform.strings", "PROD_NAME=Camvale\n");
    // Replaces the fixtures folder from SetUp; both references below must then find the same
    // entry, with and without the bundle's name.
    ZRStringBundle::SetFolder(dir / "strings");
    EXPECT_EQ(std::u16string(ZRStringBundle::LoadStringW(u"PROD_NAME")), u"Camvale");
    EXPECT_EQ(std::u16string(ZRStringBundle::LoadStringW(u"platform:PROD_NAME")), u"Camvale");
}

TEST(CFmtString, NamedPlaceholdersAreReplacedOnce) {
    struct Case {
        const char16_t* pattern;
        const char16_t* want;
    };
    // Only a set name between two dollar signs is replaced. In "US$5 $ $$ $PROD_NAME" the text
    // between the first pair is "5 ", which is no property, and the last name has no closing sign,
    // so the whole pattern comes back unchanged.
    const Case cases[] = {
        {u"$PROD_NAME$ in $DELAY_TIME$", u"Camvale in 00:20"},
        {u"$PRODNAME$ v$VersionNo$", u"Camvale Video v1.2"},
        {u"$UNKNOWN$ stays", u"$UNKNOWN$ stays"},
        {u"uin=$UIN$&lang=$LANG$", u"uin=12345&lang=2052"},
        // Braces are plain text.
        {u"{PROD_NAME} {}", u"{PROD_NAME} {}"},
        {u"US$5 $ $$ $PROD_NAME", u"US$5 $ $$ $PROD_NAME"},
        // A value that looks like a placeholder is not expanded again.
        {u"$LINK$", u"<link>$PROD_NAME$</link>"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        // A new object for each pattern, given the same properties; those that the pattern does
        // not name have no effect on the result.
        CFmtString f(c.pattern);
        f.SetProperty(u"PROD_NAME", u"Camvale")
            .SetProperty(u"PRODNAME", u"Camvale Video")
            .SetProperty(u"DELAY_TIME", u"00:20")
            .SetProperty(u"VersionNo", u"1.2")
            .SetProperty(u"UIN", int64_t(12345))
            .SetProperty(u"LANG", int64_t(2052))
            .SetProperty(u"LINK", u"<link>$PROD_NAME$</link>");
        EXPECT_EQ(ZRUtf16ToUtf8(f.GetString()), ZRUtf16ToUtf8(c.want)) << ZRUtf16ToUtf8(c.pattern);
    }
}

TEST_F(StringBundleTest, ABundleTextFormatsWithItsPlaceholders) {
    // The text begins with two spaces, which the parser keeps as part of the value, so they must
    // still be there after formatting.
    CFmtString f(ZRStringBundle::LoadStringW(u"test:REONLINE_DETAIL"));
    f.SetProperty(u"PROD_NAME", ZRStringBundle::LoadStringW(u"test:PROD_NAME")).SetProperty(u"DELAY_TIME", u"00:20");
    EXPECT_EQ(f.GetString(), u"  Camvale will sign in again in 00:20.");
}

// The skin's own bundle reads without repeated keys.
TEST_F(StringBundleTest, TheSkinsPlatformBundleReadsCleanly) {
    std::string text;
    ASSERT_TRUE(os::ReadWholeFile(std::string(CAMVALE_SKIN_DIR) + "/strings/platform.strings", text));
    // Parse returns the repeated lines along with the entries, so this test needs no log sink to
    // find them.
    ZRStringBundle::Parsed p = ZRStringBundle::Parse(text);
    EXPECT_TRUE(p.duplicateLines.empty());
    EXPECT_EQ(p.entries.count(u"PROD_NAME"), 1u);
}

}  // namespace
