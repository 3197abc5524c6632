// Feeds arbitrary bytes to the two text stores the program reads back from
// disk: the updater's INI state file and the settings store. The first byte
// picks which. The rest holds a section (or key path), a key (or value name)
// and a value, each ended by a zero byte, then the file's text.
// INI: a value written must read back trimmed, a deleted key must read as
// missing, and the rest of the file must keep its other key.
// Settings: the parsed form must format and parse back to itself, and a
// value set through the store must read back unchanged.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os/inifile.h"
#include "platform/os/settings.h"
#include "platform/os/text.h"
#include "fuzz/fuzz_files.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

const std::string& Folder() { return fuzzfiles::Folder("inifile"); }

void WriteFile(const std::string& path, const std::string& text) { fuzzfiles::WriteFile(path, text.data(), text.size()); }

// Takes the text up to the next zero byte (or the end).
std::string Field(const uint8_t*& p, const uint8_t* end) {
    std::string s;
    while (p < end && *p) s.push_back(char(*p++));
    if (p < end) ++p;
    return s;
}

// A name as the program uses them: letters, digits and a few marks, trimmed.
std::string Name(const std::string& s) {
    std::string out;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' || c == '.')
            out.push_back(c);
    return os::TrimBlanks(out);
}

bool SameKeys(const std::vector<os::SettingsStore::Key>& a, const std::vector<os::SettingsStore::Key>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].values.size() != b[i].values.size()) return false;
        for (size_t j = 0; j < a[i].values.size(); ++j) {
            const auto &x = a[i].values[j], &y = b[i].values[j];
            if (x.name != y.name || x.isDword != y.isDword || (x.isDword ? x.dword != y.dword : x.text != y.text))
                return false;
        }
    }
    return true;
}

void Ini(const std::string& section, const std::string& key, const std::string& value, const std::string& text) {
    const std::string file = Folder() + "/state.ini";
    WriteFile(file, text);
    os::IniGetInt(file, section, key, -1);
    const std::string other = os::IniGetString(file, "Other", "Kept", "\x01");
    const std::string sec = Name(section), k = Name(key);
    std::string v;
    for (char c : value)
        if (c != '\r' && c != '\n') v.push_back(c);
    if (sec.empty() || k.empty()) return;
    if (!os::IniWriteString(file, sec, k, v)) return;
    Check(os::IniGetString(file, sec, k, "\x01") == os::TrimBlanks(v));
    std::string lower = sec;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "other") {
        const std::string after = os::IniGetString(file, "Other", "Kept", "\x01");
        Check(after == other);
    }
    Check(os::IniDeleteKey(file, sec, k));
    Check(os::IniGetString(file, sec, k, "\x01") == "\x01");
}

void Settings(const std::string& path, const std::string& name, const std::string& value, const std::string& text) {
    const std::vector<os::SettingsStore::Key> keys = os::ParseSettings(text);
    const std::string formatted = os::FormatSettings(keys);
    Check(SameKeys(os::ParseSettings(formatted), keys));

    const std::string file = Folder() + "/settings.reg";
    WriteFile(file, text);
    os::SettingsStore store(file);
    uint32_t d = 0;
    std::string s;
    store.GetDword(path, name, d);
    store.GetString(path, name, s);
    store.ValueNames(path);
    if (path.empty()) return;
    if (store.SetString(path, name, value, true)) {
        Check(store.KeyExists(path));
        Check(store.GetString(path, name, s) && s == value);
    }
    if (store.SetDword(path, name, 77, true)) Check(store.GetDword(path, name, d) && d == 77);
    Check(store.DeleteValue(path, name));
    Check(!store.GetString(path, name, s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    const std::string a = Field(p, end), b = Field(p, end), c = Field(p, end);
    const std::string text(reinterpret_cast<const char*>(p), size_t(end - p));
    if (data[0] & 1) Settings(a, b, c, text);
    else Ini(a, b, c, text);
    return 0;
}
