#pragma once
// Opening a web address in the user's browser.
#include <string>
#include <vector>

namespace Util::UrlBase {

// Hands the address to "xdg-open" (found on PATH) as its one argument; the
// call does not wait. Only http, https and mailto addresses are opened; an
// address with control characters or white space is refused. False when
// refused or the opener cannot be started.
bool OpenUrlWithDefBrowser(const char16_t* url);
bool IsOpenableUrl(const std::string& url);
// Percent-encodes a text (as UTF-8) for use inside an address: everything but
// letters, digits and "-._~". For values a user typed before they go into an
// address template.
std::u16string EscapeUrlComponent(const char16_t* text);

}  // namespace Util::UrlBase
