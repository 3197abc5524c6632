#pragma once
// String bundles: UTF-8 text files of "key=value" lines in the skin's
// strings folder ("<folder>/<NAME>.strings"), asked for as "NAME:KEY".
// Lines starting with "#" and blank lines are skipped; spaces around the key
// are trimmed; the value is everything after the first "=", with "\n", "\t"
// and "\\" turned into a line break, a tab and a backslash. A key given twice
// keeps its first value (the second is reported in the log).
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/baselib/zrstring.h"

class ZRStringBundle {
public:
    // The text of "bundle:key" (a reference without ":" names a key of the
    // "platform" bundle). The text is owned by the bundle and stays valid for
    // the process; an unknown bundle or key gives an empty text.
    static const char16_t* LoadStringW(const char16_t* reference);
    static const char16_t* LoadStringW(const char16_t* bundle, const char16_t* key);

    // The folder bundles are read from on first use (UTF-8 path).
    static void SetFolder(const std::string& folder);
    static std::string GetFolder();
    // Reads a bundle from a file now, replacing one of the same name.
    // False when the file cannot be read.
    static bool LoadBundleFile(const std::string& name, const std::string& path);
    // Forgets every bundle read so far (texts handed out stay valid).
    static void Clear();

    struct Parsed {
        std::map<std::u16string, std::u16string> entries;
        std::vector<size_t> duplicateLines;  // 1-based lines whose key was seen before
    };
    static Parsed Parse(const std::string& utf8);
};
