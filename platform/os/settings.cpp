/*
 * Stores named values under key paths in a text file and keeps no copy in memory: a lookup or
 * change takes the file lock, parses the whole file and works on the resulting list. Readers share
 * the lock. Writers go through Change, which holds it exclusively from the read to the rewrite.
 * Paths from callers and from the file both pass through NormalKey before they are compared, and
 * Unescape undoes what Escape wrote, so names and texts come back unchanged.
 */
#include "platform/os/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os/atomicfile.h"
#include "platform/os/text.h"

namespace os {

namespace {

// Folds case byte by byte through the C library. The size test comes first because the loop
// indexes b by the length of a; the casts are needed because tolower is undefined for negative
// values other than EOF.
bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// "\" and "/" both separate key levels; doubled or edge separators are dropped.
std::string NormalKey(const std::string& key) {
    // A separator at the front finds out empty, a repeated one finds a backslash already there,
    // and the last loop trims the tail: "/Software//Halvora/" becomes "Software\Halvora". Line
    // breaks are dropped because FormatSettings writes the path unescaped on a single line.
    std::string out;
    for (char c : key) {
        if (c == '/' || c == '\\') {
            if (!out.empty() && out.back() != '\\') out.push_back('\\');
        } else if (c != '\n' && c != '\r') {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// Keeps a name or text on one line of the file. '=' is escaped only in names, because the parser
// splits at the first unescaped one: the name "a=b" is written as "a\=b", while the text "a=b"
// stays as it is.
std::string Escape(const std::string& s, bool name) {
    std::string out;
    // A name must not read as a comment or a key line.
    if (name && !s.empty() && (s[0] == '#' || s[0] == '[')) out.push_back('\\');
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '=':
                if (name) {
                    out += "\\=";
                    break;
                }
                [[fallthrough]];
            default: out.push_back(c);
        }
    }
    return out;
}

// A backslash before anything but n or r yields that character itself, which covers "\\", "\=" and
// the leading "\#" or "\[" of a name. A lone backslash at the end is kept.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The result points into keys and is valid only until a key is added or removed. Whole paths are
// compared, so "A" is not found when only "A\B" is stored.
SettingsStore::Key* FindKey(std::vector<SettingsStore::Key>& keys, const std::string& path) {
    for (auto& k : keys) {
        if (SameNoCase(k.path, path)) return &k;
    }
    return nullptr;
}

SettingsStore::Value* FindValue(SettingsStore::Key& key, const std::string& name) {
    for (auto& v : key.values) {
        if (SameNoCase(v.name, name)) return &v;
    }
    return nullptr;
}

// An advisory lock on a file beside the store, held for one read or change.
class FileLock {
public:
    // The lock is on a separate file, so replacing the store does not swap the locked file under a
    // waiting process. flock blocks until the lock is free and is repeated when a signal
    // interrupts it. O_CLOEXEC keeps a started program from inheriting the descriptor and with it
    // the lock.
    FileLock(const std::string& store, bool exclusive) {
        size_t cut = store.find_last_of('/');
        if (cut != std::string::npos) MakeDirs(store.substr(0, cut));
        fd_ = ::open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor releases the lock.
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

// A value line belongs to the nearest key line above it; value lines before the first key line are
// skipped.
std::vector<SettingsStore::Key> ParseSettings(const std::string& text) {
    std::vector<SettingsStore::Key> keys;
    SettingsStore::Key* current = nullptr;
    for (const std::string& line : SplitLines(text)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[' && line.back() == ']') {
            std::string path = NormalKey(line.substr(1, line.size() - 2));
            // A repeated key line continues the earlier key, so a path occurs once in the list.
            // The address is taken after push_back because growth may move the keys.
            current = FindKey(keys, path);
            if (!current) {
                keys.push_back({path, {}});
                current = &keys.back();
            }
            continue;
        }
        if (!current) continue;
        // name=type:data, where '=' inside the name is escaped.
        size_t eq = std::string::npos;
        // Stepping over the character after a backslash passes escaped '=' signs: "a\=b=dword:5"
        // splits at index 4, which gives the name "a=b".
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\') {
                ++i;
            } else if (line[i] == '=') {
                eq = i;
                break;
            }
        }
        if (eq == std::string::npos) continue;
        SettingsStore::Value v;
        v.name = Unescape(line.substr(0, eq));
        std::string data = line.substr(eq + 1);
        if (data.rfind("dword:", 0) == 0) {
            char* stop = nullptr;
            unsigned long n = std::strtoul(data.c_str() + 6, &stop, 10);
            // Drops the line when there are no digits, when something follows them ("12x") or when
            // the number exceeds 32 bits.
            if (stop == data.c_str() + 6 || *stop || n > 0xFFFFFFFFul) continue;
            v.isDword = true;
            v.dword = uint32_t(n);
        } else if (data.rfind("sz:", 0) == 0) {
            v.text = Unescape(data.substr(3));
        } else {
            continue;
        }
        // For a repeated name the later line wins but takes the earlier one's place in the order.
        if (SettingsStore::Value* old = FindValue(*current, v.name)) {
            *old = v;
        } else {
            current->values.push_back(v);
        }
    }
    return keys;
}

// Writes only what was parsed, so comments and skipped lines in the file do not survive the next
// change.
std::string FormatSettings(const std::vector<SettingsStore::Key>& keys) {
    std::string out = "# Camvale settings\n";
    for (const auto& k : keys) {
        out += "\n[" + k.path + "]\n";
        for (const auto& v : k.values) {
            out += Escape(v.name, true) + "=";
            out += v.isDword ? "dword:" + std::to_string(v.dword) : "sz:" + Escape(v.text, false);
            out += "\n";
        }
    }
    return out;
}

SettingsStore SettingsStore::User() { return SettingsStore(UserConfigDir() + "/Camvale/settings.reg"); }

// keys is cleared first and callers ignore the result, so a store without a file reads as empty.
bool SettingsStore::Load(std::vector<Key>& keys) const {
    std::string text;
    keys.clear();
    if (!ReadWholeFile(file_, text)) return false;
    keys = ParseSettings(text);
    return true;
}

// Loading, editing and writing happen under one exclusive lock; otherwise two processes could each
// load the old content and the later write would undo the earlier one. fn returns false to fail
// without writing, and leaves changed false to succeed without writing.
template <class Fn>
bool SettingsStore::Change(Fn&& fn) {
    FileLock lock(file_, true);
    std::vector<Key> keys;
    Load(keys);
    bool changed = false;
    if (!fn(keys, changed)) return false;
    if (!changed) return true;
    return WriteFileAtomic(file_, FormatSettings(keys));
}

bool SettingsStore::KeyExists(const std::string& key) const {
    FileLock lock(file_, false);
    std::vector<Key> keys;
    Load(keys);
    return FindKey(keys, NormalKey(key)) != nullptr;
}

// An existing key keeps its spelling and values, and the file is not rewritten. A path of
// separators only, such as "//", normalises to empty and is refused.
bool SettingsStore::CreateKey(const std::string& key) {
    std::string path = NormalKey(key);
    if (path.empty()) return false;
    return Change([&](std::vector<Key>& keys, bool& changed) {
        if (!FindKey(keys, path)) {
            keys.push_back({path, {}});
            changed = true;
        }
        return true;
    });
}

bool SettingsStore::DeleteKey(const std::string& key) {
    std::string path = NormalKey(key);
    return Change([&](std::vector<Key>& keys, bool& changed) {
        // Parsing merges equal paths, so one match is enough; the loop must stop there because
        // erase invalidates the iterator.
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (SameNoCase(it->path, path)) {
                keys.erase(it);
                changed = true;
                break;
            }
        }
        return true;
    });
}

// out is left untouched on failure, so a caller can preset it with a default.
bool SettingsStore::GetDword(const std::string& key, const std::string& name, uint32_t& out) const {
    FileLock lock(file_, false);
    std::vector<Key> keys;
    Load(keys);
    Key* k = FindKey(keys, NormalKey(key));
    Value* v = k ? FindValue(*k, name) : nullptr;
    if (!v || !v->isDword) return false;
    out = v->dword;
    return true;
}

bool SettingsStore::GetString(const std::string& key, const std::string& name, std::string& out) const {
    FileLock lock(file_, false);
    std::vector<Key> keys;
    Load(keys);
    Key* k = FindKey(keys, NormalKey(key));
    Value* v = k ? FindValue(*k, name) : nullptr;
    if (!v || v->isDword) return false;
    out = v->text;
    return true;
}

// Shared by both setters. An existing value keeps its place and its stored spelling but may change
// type. changed is set even when the new content equals the old, so the file is rewritten then
// too.
static bool SetValue(std::vector<SettingsStore::Key>& keys, const std::string& path, const SettingsStore::Value& value,
                     bool create, bool& changed) {
    SettingsStore::Key* k = FindKey(keys, path);
    if (!k) {
        if (!create || path.empty()) return false;
        keys.push_back({path, {}});
        k = &keys.back();
    }
    if (SettingsStore::Value* v = FindValue(*k, value.name)) {
        v->isDword = value.isDword;
        v->dword = value.dword;
        v->text = value.text;
    } else {
        k->values.push_back(value);
    }
    changed = true;
    return true;
}

bool SettingsStore::SetDword(const std::string& key, const std::string& name, uint32_t value, bool create) {
    std::string path = NormalKey(key);
    return Change([&](std::vector<Key>& keys, bool& changed) {
        return SetValue(keys, path, Value{name, true, value, {}}, create, changed);
    });
}

bool SettingsStore::SetString(const std::string& key, const std::string& name, const std::string& value, bool create) {
    std::string path = NormalKey(key);
    return Change([&](std::vector<Key>& keys, bool& changed) {
        return SetValue(keys, path, Value{name, false, 0, value}, create, changed);
    });
}

// A missing key or value leaves changed false, so the call succeeds without a write.
bool SettingsStore::DeleteValue(const std::string& key, const std::string& name) {
    std::string path = NormalKey(key);
    return Change([&](std::vector<Key>& keys, bool& changed) {
        Key* k = FindKey(keys, path);
        if (!k) return true;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (SameNoCase(it->name, name)) {
                k->values.erase(it);
                changed = true;
                break;
            }
        }
        return true;
    });
}

std::vector<std::string> SettingsStore::ValueNames(const std::string& key) const {
    FileLock lock(file_, false);
    std::vector<Key> keys;
    Load(keys);
    std::vector<std::string> out;
    if (const Key* k = FindKey(keys, NormalKey(key))) {
        for (const auto& v : k->values) out.push_back(v.name);
    }
    return out;
}

}  // namespace os
