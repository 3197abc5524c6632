// The program's texts in the user's language: the locale (LC_ALL, then
// LC_MESSAGES, then LANG) picks the Simplified Chinese bundle or the English
// one; both hold the same keys, the English one no Chinese text; and the
// login window shows the password hint of its language, drawn as stored.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "app_testing.h"
#include "platform/baselib/stringbundle.h"
#include "platform/os/atomicfile.h"
#include "platform/os/text.h"
#include "shell/app/StringBundles.h"

namespace {

using apptest::MainWndTest;

const std::string kStrings = apptest::kSkin + "/strings";

TEST(StringBundles, TheMessagesLocaleChoosesTheBundle) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* folder;  // below the skin's strings folder
    } const cases[] = {
        {nullptr, nullptr, nullptr, ""},
        {nullptr, nullptr, "zh_CN.UTF-8", "/zh_CN"},
        {nullptr, nullptr, "zh_SG", "/zh_CN"},
        {nullptr, nullptr, "zh", "/zh_CN"},
        {nullptr, nullptr, "en_US.UTF-8", ""},
        {nullptr, nullptr, "de_DE.UTF-8", ""},
        {nullptr, nullptr, "C", ""},
        {nullptr, nullptr, "", ""},
        {nullptr, "zh_CN.UTF-8", "en_GB.UTF-8", "/zh_CN"},  // messages before the rest
        {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", ""},
        {nullptr, "", "zh_CN.UTF-8", "/zh_CN"},  // an empty one counts as unset
        {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", ""},  // LC_ALL overrides both
        {"zh_CN.GB18030", nullptr, "en_US.UTF-8", "/zh_CN"},
        {nullptr, nullptr, "zh_CN@pinyin", "/zh_CN"},
        {nullptr, nullptr, "zhx_CN", ""},
    };
    for (const Case& c : cases) {
        auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        EXPECT_EQ(Shell::BundleFolder(kStrings, Shell::MessagesLocale()), kStrings + c.folder)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
    }
    // A language the skin has no bundle for reads the English one.
    testsupport::TempDir dir;
    dir.Write("platform.strings", "PROD_NAME=Camvale\n");
    EXPECT_EQ(Shell::BundleFolder(dir.path(), "zh_CN.UTF-8"), dir.path());
}

ZRStringBundle::Parsed Bundle(const std::string& path) {
    std::string text;
    EXPECT_TRUE(os::ReadWholeFile(path, text)) << path;
    ZRStringBundle::Parsed p = ZRStringBundle::Parse(text);
    EXPECT_TRUE(p.duplicateLines.empty()) << path;
    return p;
}

bool HasChinese(const std::u16string& s) {
    for (char16_t c : s)
        if ((c >= 0x3000 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
    return false;
}

TEST(StringBundles, BothBundlesHoldTheSameKeysAndTheEnglishOneNoChinese) {
    const ZRStringBundle::Parsed en = Bundle(kStrings + "/platform.strings"),
                                 zh = Bundle(kStrings + "/zh_CN/platform.strings");
    std::set<std::u16string> enKeys, zhKeys;
    for (const auto& [k, v] : en.entries) enKeys.insert(k);
    for (const auto& [k, v] : zh.entries) zhKeys.insert(k);
    EXPECT_EQ(enKeys, zhKeys);
    ASSERT_GT(enKeys.size(), 100u);
    for (const auto& [k, v] : en.entries) {
        // A font's family name is the font's own.
        if (k == u"Font_SongTi") continue;
        EXPECT_FALSE(HasChinese(v)) << ZRUtf16ToUtf8(k) << "=" << ZRUtf16ToUtf8(v);
    }
    // The texts the system shows in Chinese, as they stand, in the Chinese bundle.
    struct Text {
        const char16_t* key;
        const char16_t* zh;
        const char16_t* en;
    } const texts[] = {
        {u"PasswordHint", u"请输入密码", u"Password"},
        {u"AudioDevice_Default", u"Windows默认设备", u"System default device"},
        {u"AudioDevice_Disabled", u"禁用", u"Disabled"},
        {u"AudioDevice_None", u"没有设备可用", u"No device available"},
        {u"CallTime_Today", u"今天%H:%M", u"Today %H:%M"},
        {u"CallTime_Yesterday", u"昨天%H:%M", u"Yesterday %H:%M"},
    };
    for (const Text& t : texts) {
        EXPECT_EQ(zh.entries.at(t.key), t.zh) << ZRUtf16ToUtf8(t.key);
        EXPECT_EQ(en.entries.at(t.key), t.en) << ZRUtf16ToUtf8(t.key);
    }
}

// The login window as the program opens it, in the user's language: the
// password box's hint (seen only in the picture: it is drawn in the empty box)
// and every layout text come from that language's bundle.
void ExpectLoginWindow(ui::Window* login, const char* ref, const std::u16string& signIn) {
    ASSERT_NE(login, nullptr);
    ASSERT_NE(login->FindChild("Login"), nullptr);
    EXPECT_EQ(login->FindChild("Login")->text(), signIn);
    login->PaintNow();
    EXPECT_TRUE(apptest::MatchesReference(login->canvas().bitmap(), ref));
}

TEST_F(MainWndTest, TheLoginWindowIsEnglishByDefault) {
    Start();
    ExpectLoginWindow(wnd->GetLoginWindow(), "login_window", u"Sign in");
}

TEST_F(MainWndTest, TheLoginWindowIsChineseInAChineseLocale) {
    UseLanguage("zh_CN.UTF-8");
    Start();
    ExpectLoginWindow(wnd->GetLoginWindow(), "login_window_zh_CN", u"登录");
}

}  // namespace
