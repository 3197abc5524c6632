/*
 * Checks which addresses are handed to the desktop's opener and how typed text is escaped into an
 * address. A shell script named xdg-open stands first on PATH and saves the arguments it gets to a
 * file beside itself. The opener runs apart from the test, so the test polls for that file and
 * then compares its text.
 */
#include "platform/baselib/url.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrstring.h"
#include "platform/os/atomicfile.h"
#include "platform/os/clock.h"
#include "tests/platform/baselib/testutil.h"

namespace {

// A stand-in opener first on PATH that records its arguments, one a line.
class OpenUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZRLog_SetFile(dir / "log.txt");
        // The script writes under a temporary name and then renames, so WaitArgs finds either no
        // file or the whole of it, never half the arguments.
        dir.Write("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                                   "mv \"$0.args.tmp\" \"$0.args\"\n");
        ASSERT_EQ(::chmod((dir / "bin/xdg-open").c_str(), 0755), 0);
        const char* path = ::getenv("PATH");
        ::setenv("PATH", (dir / "bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    std::string WaitArgs() {
        std::string t;
        // Gives up after 20000 tries of about 1 ms, so a missing opener fails the comparison and
        // does not hang the run.
        for (int i = 0; i < 20000 && !os::ReadWholeFile(dir / "bin/xdg-open.args", t); ++i) os::RealSleep(1);
        return t;
    }
    basetest::TempDir dir;
};

TEST_F(OpenUrlTest, TheAddressReachesTheOpenerAsOneArgument) {
    const char16_t* url = u"https://example.com/help?v=1.2&uin=1 2;$(id)`id`";
    // A space is refused; the same without it goes through untouched.
    EXPECT_FALSE(Util::UrlBase::OpenUrlWithDefBrowser(url));
    ASSERT_TRUE(Util::UrlBase::OpenUrlWithDefBrowser(u"https://example.com/help?v=1.2&uin=12;$(id)`id`"));
    // The script ends each argument with a line break, so one break at the end means one argument;
    // a shell on the way would have split at & and ; and run the id command.
    EXPECT_EQ(WaitArgs(), "https://example.com/help?v=1.2&uin=12;$(id)`id`\n");
}

TEST_F(OpenUrlTest, OnlyWebAndMailAddressesAreOpened) {
    struct Case {
        const char* url;
        bool ok;
    };
    // The scheme is matched without regard to case, needs something after it, and a control
    // character inside refuses the whole address. "--help" would otherwise reach the opener as an
    // option.
    const Case cases[] = {
        {"http://example.com/", true},    {"HTTPS://Example.com/x", true}, {"mailto:help@example.com", true},
        {"https://", false},              {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
        {"--help", false},                {"/usr/bin/xterm", false},       {"http://a\nb", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::UrlBase::IsOpenableUrl(c.url), c.ok) << c.url;
    EXPECT_FALSE(Util::UrlBase::OpenUrlWithDefBrowser(u"file:///etc/passwd"));
    EXPECT_FALSE(Util::UrlBase::OpenUrlWithDefBrowser(nullptr));
}

TEST(EscapeUrlComponent, TypedValuesCannotChangeTheAddress) {
    EXPECT_EQ(Util::UrlBase::EscapeUrlComponent(u"12345"), u"12345");
    EXPECT_EQ(Util::UrlBase::EscapeUrlComponent(u"a b&c=d#e/f?"), u"a%20b%26c%3Dd%23e%2Ff%3F");
    // Each UTF-8 byte is escaped by itself: two characters of three bytes give six escapes.
    EXPECT_EQ(Util::UrlBase::EscapeUrlComponent(u"用户"), u"%E7%94%A8%E6%88%B7");
    EXPECT_EQ(Util::UrlBase::EscapeUrlComponent(nullptr), u"");
}

}  // namespace
