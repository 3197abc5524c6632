#pragma once
// The string bundle of the user's language. The skin's strings folder holds
// the English bundle; a sub-folder per language holds a translation with the
// same keys ("zh_CN/platform.strings", Simplified Chinese). The language is the
// first set one of LC_ALL, LC_MESSAGES and LANG, as for every program's
// messages; English when none names a language the skin has.
#include <string>

namespace Shell {

// The sub-folder of the bundle for a locale name ("zh_CN.UTF-8", "en_GB",
// "C"): "zh_CN" for Chinese, empty (the English bundle) otherwise.
std::string BundleLanguage(const std::string& locale);

// The locale the user's messages are in: LC_ALL, else LC_MESSAGES, else LANG
// (each only when set and not empty); empty when none is.
std::string MessagesLocale();

// The folder of the bundle to read for this locale: the language's sub-folder
// of strings when it holds a "platform" bundle, else strings itself.
std::string BundleFolder(const std::string& strings, const std::string& locale);

// Reads the string bundle from folder: the base library's bundles and the
// layouts' "@Key" texts both take their texts from there.
void UseStringBundle(const std::string& folder);

}  // namespace Shell
