/*
 * Picks the folder that texts are read from and points both users of it there. A locale name is
 * cut to its language, the language gives a sub-folder, and that folder wins over the plain one
 * only when its bundle file exists.
 */
#include "shell/app/StringBundles.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/baselib/stringbundle.h"
#include "platform/baselib/zrstring.h"
#include "platform/ui/element.h"

namespace Shell {

std::string BundleLanguage(const std::string& locale) {
    // language[_territory][.codeset][@modifier]
    const std::string language = locale.substr(0, locale.find_first_of("_.@"));
    // "zh_TW.UTF-8" is cut at "_" to "zh" and so gets this folder too.
    return language == "zh" ? "zh_CN" : std::string();
}

std::string MessagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return std::string();
}

std::string BundleFolder(const std::string& strings, const std::string& locale) {
    const std::string language = BundleLanguage(locale);
    if (language.empty()) return strings;
    const std::string folder = strings + "/" + language;
    struct stat st {};
    // A missing file, or a directory of that name, falls back to strings.
    return ::stat((folder + "/platform.strings").c_str(), &st) == 0 && S_ISREG(st.st_mode) ? folder : strings;
}

void UseStringBundle(const std::string& folder) {
    ZRStringBundle::SetFolder(folder);
    ui::SetStringResolver([](const std::string& key) {
        return std::u16string(ZRStringBundle::LoadStringW(ZRUtf8ToUtf16(key).c_str()));
    });
}

}  // namespace Shell
