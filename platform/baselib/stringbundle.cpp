/*
 * Turns "key=value" text into one map per bundle name, hands out pointers into those maps, and
 * fills "$name$" placeholders in patterns. A lookup splits the reference, finds or reads the
 * bundle, then finds the key; a failed read is cached like a successful one. The bundle functions
 * share one state behind one mutex, while a CFmtString keeps its own pattern and properties.
 * SetFolder has to come before lookups that should read files, since without a folder only bundles
 * given to LoadBundleFile are found.
 */
#include "platform/baselib/stringbundle.h"

#include <deque>
#include <memory>
#include <mutex>

#include "platform/baselib/fmtstring.h"
#include "platform/baselib/zrlog.h"
#include "platform/os/atomicfile.h"
#include "platform/os/text.h"

namespace {

struct Bundle {
    std::map<std::u16string, std::u16string> entries;
};

struct BundleState {
    std::mutex mu;
    std::string folder;
    std::map<std::u16string, std::shared_ptr<Bundle>> bundles;
    // Every bundle ever loaded stays alive: texts handed out point into them.
    std::deque<std::shared_ptr<Bundle>> kept;
};

// Allocated once and never deleted, so returned texts and late calls from static destructors still
// find it at exit.
BundleState& B() {
    static BundleState* s = new BundleState;
    return *s;
}

// One pass from left to right, so an escaped backslash uses up both characters: the input \\n
// gives a backslash and an "n", not a line break. An unknown pair such as \q and a lone backslash
// at the end stay as they are.
std::string Unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[i + 1];
            if (n == 'n' || n == 't' || n == '\\') {
                out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : '\\');
                ++i;
                continue;
            }
        }
        out.push_back(v[i]);
    }
    return out;
}

// Needs B().mu held. A failed read returns before the map is touched, so an earlier bundle of that
// name stays in use.
std::shared_ptr<Bundle> LoadLocked(const std::u16string& name, const std::string& path) {
    std::string text;
    if (!os::ReadWholeFile(path, text)) return nullptr;
    ZRStringBundle::Parsed parsed = ZRStringBundle::Parse(text);
    for (size_t line : parsed.duplicateLines) {
        ZRLog_DoZRLogW(nullptr, u"StringBundle", u"%S:%u: key given again, first value kept", path.c_str(),
                       unsigned(line));
    }
    auto b = std::make_shared<Bundle>();
    b->entries = std::move(parsed.entries);
    B().bundles[name] = b;
    B().kept.push_back(b);
    return b;
}

// A bundle name is one plain file name.
bool ValidName(const std::u16string& n) {
    if (n.empty() || n == u"." || n == u"..") return false;
    for (char16_t c : n) {
        // The name is placed between the folder and ".strings": a slash would lead into another
        // folder, and a zero would cut the C path short.
        if (c == u'/' || c == u'\\' || c == 0) return false;
    }
    return true;
}

}  // namespace

ZRStringBundle::Parsed ZRStringBundle::Parse(const std::string& utf8) {
    Parsed p;
    size_t lineNo = 0;
    // A leading byte-order mark is not part of the first key.
    for (const std::string& line : os::SplitLines(utf8)) {
        // Counted before anything is skipped, so reported numbers match the lines of the file.
        ++lineNo;
        std::string t = os::TrimBlanks(line);
        if (t.empty() || t[0] == '#') continue;
        // Searched in the untrimmed line, so the value keeps its outer blanks: "Title = a=b" gives
        // the key "Title" and the value " a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = os::TrimBlanks(line.substr(0, eq));
        if (key.empty()) continue;
        std::u16string k = ZRUtf8ToUtf16(key);
        if (p.entries.count(k)) {
            p.duplicateLines.push_back(lineNo);
            continue;
        }
        p.entries[k] = ZRUtf8ToUtf16(Unescape(line.substr(eq + 1)));
    }
    return p;
}

// Never returns null: null arguments, a refused name and an unknown bundle or key all give the
// same static empty text.
const char16_t* ZRStringBundle::LoadStringW(const char16_t* bundle, const char16_t* key) {
    static const char16_t kEmpty[] = u"";
    if (!bundle || !key) return kEmpty;
    std::u16string name = bundle;
    if (!ValidName(name)) return kEmpty;
    std::lock_guard<std::mutex> g(B().mu);
    std::shared_ptr<Bundle> b;
    auto it = B().bundles.find(name);
    if (it != B().bundles.end()) {
        b = it->second;
    } else if (!B().folder.empty()) {
        b = LoadLocked(name, B().folder + "/" + ZRUtf16ToUtf8(name) + ".strings");
        // A missing bundle is remembered as empty, so it is not read again.
        if (!b) {
            b = std::make_shared<Bundle>();
            B().bundles[name] = b;
            B().kept.push_back(b);
        }
    }
    if (!b) return kEmpty;
    auto e = b->entries.find(key);
    // The pointer outlives the lock because a bundle's entries do not change once it is in the
    // map.
    return e == b->entries.end() ? kEmpty : e->second.c_str();
}

// Splits at the first colon, so "a:b:c" asks bundle "a" for the key "b:c". Null asks for an empty
// key, which Parse never stores.
const char16_t* ZRStringBundle::LoadStringW(const char16_t* reference) {
    if (!reference) return LoadStringW(u"platform", u"");
    std::u16string r = reference;
    size_t colon = r.find(u':');
    if (colon == std::u16string::npos) return LoadStringW(u"platform", reference);
    std::u16string bundle = r.substr(0, colon);
    std::u16string key = r.substr(colon + 1);
    // The key text lives in a temporary; the returned text does not.
    return LoadStringW(bundle.c_str(), key.c_str());
}

void ZRStringBundle::SetFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(B().mu);
    B().folder = folder;
    while (!B().folder.empty() && B().folder.size() > 1 && B().folder.back() == '/') B().folder.pop_back();
    // This also drops bundles read by LoadBundleFile; their names are then looked for in the new
    // folder.
    B().bundles.clear();
}

std::string ZRStringBundle::GetFolder() {
    std::lock_guard<std::mutex> g(B().mu);
    return B().folder;
}

bool ZRStringBundle::LoadBundleFile(const std::string& name, const std::string& path) {
    std::u16string n = ZRUtf8ToUtf16(name);
    if (!ValidName(n)) return false;
    std::lock_guard<std::mutex> g(B().mu);
    return LoadLocked(n, path) != nullptr;
}

void ZRStringBundle::Clear() {
    std::lock_guard<std::mutex> g(B().mu);
    B().bundles.clear();
}

CFmtString& CFmtString::SetProperty(const char16_t* name, const char16_t* value) {
    if (name) props_[name] = value ? value : u"";
    return *this;
}

// Digits and a minus sign are ASCII, so widening each char gives correct UTF-16.
CFmtString& CFmtString::SetProperty(const char16_t* name, int64_t value) {
    std::string n = std::to_string(value);
    return SetProperty(name, std::u16string(n.begin(), n.end()).c_str());
}

// Replaces known "$name$" parts and copies all else. Inserted values are not scanned again, so a
// "$" inside one stays plain text.
CZRStringW CFmtString::GetString() const {
    auto isName = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
    };
    std::u16string out;
    const std::u16string& p = pattern_;
    size_t i = 0;
    while (i < p.size()) {
        if (p[i] == u'$') {
            size_t j = i + 1;
            while (j < p.size() && isName(p[j])) ++j;
            if (j < p.size() && p[j] == u'$' && j > i + 1) {
                auto it = props_.find(p.substr(i + 1, j - i - 1));
                if (it != props_.end()) {
                    out += it->second;
                    i = j + 1;
                    continue;
                }
            }
        }
        // Only one character is copied, so the "$" that closes an unknown name can open the next:
        // with only y set to 5, "$x$y$" becomes "$x5".
        out.push_back(p[i++]);
    }
    return CZRStringW(out);
}
