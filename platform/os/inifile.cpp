/*
 * Reads and edits INI files by loading the whole text, splitting it into lines and locating the
 * key with FindKey. Reads return the trimmed text after the "=". Writes and deletions both go
 * through Change, which alters only the lines concerned, keeps comments and order, and replaces
 * the file in one atomic write.
 */
#include "platform/os/inifile.h"

#include <cstdlib>
#include <vector>

#include "platform/os/atomicfile.h"
#include "platform/os/text.h"

namespace os {

namespace {

// The casts matter: tolower is undefined for negative char values, which UTF-8 bytes are where
// char is signed.
bool Same(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool IsSection(const std::string& line, std::string* name) {
    std::string t = TrimBlanks(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    if (name) *name = TrimBlanks(t.substr(1, t.size() - 2));
    return true;
}

// The line of key in section, or -1; *sectionEnd: where the section ends (or -1 if absent).
long FindKey(const std::vector<std::string>& lines, const std::string& section, const std::string& key, long* sectionEnd) {
    // Only the first section with the name is searched, and the first line with the key wins. The
    // scan goes on after a match just to learn where the section ends. For the lines "[A]", "x=1",
    // "", "[B]", key x in section A gives 1 with *sectionEnd 3.
    bool in = false;
    long found = -1;
    *sectionEnd = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (IsSection(lines[i], &name)) {
            if (in) {
                *sectionEnd = long(i);
                return found;
            }
            in = Same(name, section);
            if (in) *sectionEnd = long(lines.size());
            continue;
        }
        if (!in || found >= 0) continue;
        std::string t = TrimBlanks(lines[i]);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq != std::string::npos && Same(TrimBlanks(t.substr(0, eq)), key)) found = long(i);
    }
    return found;
}

// A line break or bracket in a name could turn into another line or a section header when the file
// is read back.
bool Plain(const std::string& s) { return !s.empty() && s.find_first_of("\r\n[]=") == std::string::npos; }

// A null value means delete.
bool Change(const std::string& file, const std::string& section, const std::string& key, const std::string* value) {
    if (!Plain(section) || !Plain(key)) return false;
    if (value && value->find_first_of("\r\n") != std::string::npos) return false;
    std::string text;
    ReadWholeFile(file, text);
    std::vector<std::string> lines = SplitLines(text);
    long end = -1;
    long at = FindKey(lines, section, key, &end);
    if (!value) {
        // Nothing to remove, so the file is not rewritten.
        if (at < 0) return true;
        // A key given twice in its section goes with every line of it.
        for (; at >= 0; at = FindKey(lines, section, key, &end)) lines.erase(lines.begin() + at);
    } else if (at >= 0) {
        lines[size_t(at)] = key + "=" + *value;
    } else if (end >= 0) {
        // After the section's last non-blank line.
        long pos = end;
        while (pos > 0 && TrimBlanks(lines[size_t(pos - 1)]).empty()) --pos;
        // In the example at FindKey the end is 3 and pos steps back to 2, so the new key lands
        // right under "x=1" and the blank line still separates the sections.
        lines.insert(lines.begin() + pos, key + "=" + *value);
    } else {
        lines.push_back("[" + section + "]");
        lines.push_back(key + "=" + *value);
    }
    // The byte-order mark the lines were read past is written back: without
    // it, a file that begins with a second one would read differently.
    std::string out = BeginsWithBom(text) ? kUtf8Bom : "";
    for (const auto& l : lines) out += l + "\n";
    return WriteFileAtomic(file, out);
}

}  // namespace

std::string IniGetString(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& fallback) {
    std::string text;
    if (!ReadWholeFile(file, text)) return fallback;
    std::vector<std::string> lines = SplitLines(text);
    long end = -1;
    long at = FindKey(lines, section, key, &end);
    if (at < 0) return fallback;
    std::string t = TrimBlanks(lines[size_t(at)]);
    // Cuts at the first "=", so a value such as "a=b" comes back whole. FindKey only returns lines
    // that hold one.
    return TrimBlanks(t.substr(t.find('=') + 1));
}

long IniGetInt(const std::string& file, const std::string& section, const std::string& key, long fallback) {
    std::string v = IniGetString(file, section, key, "");
    if (v.empty()) return fallback;
    char* stop = nullptr;
    long n = std::strtol(v.c_str(), &stop, 10);
    // Text left after the digits rejects the value: "12abc" gives fallback, not 12.
    return *stop ? fallback : n;
}

bool IniWriteString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
    return Change(file, section, key, &value);
}

bool IniDeleteKey(const std::string& file, const std::string& section, const std::string& key) {
    return Change(file, section, key, nullptr);
}

}  // namespace os
