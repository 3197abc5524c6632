/*
 * Checks an address by its scheme and characters, starts the desktop's opener with it and leaves
 * the child process to the reaper thread. Escaping is a separate step that callers apply to single
 * values before building the address.
 */
#include "platform/baselib/url.h"

#include "platform/baselib/ownedthreads.h"
#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrstring.h"
#include "platform/os/process.h"

namespace Util::UrlBase {

bool IsOpenableUrl(const std::string& url) {
    std::string lower;
    for (char c : url) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
        lower.push_back(char(std::tolower(u)));
    }
    auto starts = [&](const char* p) { return lower.rfind(p, 0) == 0; };
    if (starts("http://") || starts("https://")) return lower.size() > (starts("http://") ? 7u : 8u);
    if (starts("mailto:")) return lower.size() > 7;
    return false;
}

std::u16string EscapeUrlComponent(const char16_t* text) {
    std::u16string out;
    // Works on UTF-8 bytes, so one character can give several escapes: "é" becomes "%C3%A9".
    for (unsigned char c : ZRUtf16ToUtf8(text)) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(char16_t(c));
        } else {
            const char* hex = "0123456789ABCDEF";
            out.push_back(u'%');
            out.push_back(char16_t(hex[c >> 4]));
            out.push_back(char16_t(hex[c & 15]));
        }
    }
    return out;
}

bool OpenUrlWithDefBrowser(const char16_t* url) {
    std::string u = ZRUtf16ToUtf8(url);
    if (!IsOpenableUrl(u)) {
        ZRLog_DoZRLogW(nullptr, u"UrlBase", u"address refused: %S", u.c_str());
        return false;
    }
    os::StartOptions opts;
    opts.searchPath = true;
    opts.quiet = true;
    pid_t pid = os::StartProcess("xdg-open", {"xdg-open", u}, opts);
    if (pid < 0) return false;
    // Collected by the process's child reaper so no zombie is left.
    Util::Threads::ReapChild(pid);
    return true;
}

}  // namespace Util::UrlBase
