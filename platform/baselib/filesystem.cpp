/*
 * Turns "NAME:rest" paths into real paths with two process-wide tables: mounted names, and folders
 * that stand in for a name's first path part. Resolve splits off the name, tries the second table,
 * and then either takes the rest as written ("osroot") or walks it part by part inside the mounted
 * folder. Both tables use lower-case keys and share one mutex, which is released before the disk
 * is touched. A name has to be mounted before paths using it are resolved, because an unknown
 * prefix leaves the path unchanged.
 */
#include "platform/baselib/filesystem.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/os/process.h"

namespace {

// Mount("Setting:", "/a") is stored as "setting" -> ("Setting", "/a"), and an alias for
// ("platform", "Misc") under "platform/misc". Names cannot contain "/", so an alias key splits in
// one way only.
struct Mounts {
    std::mutex mu;
    // Lower-case name -> (name as given, folder)
    std::map<std::string, std::pair<std::string, std::string>> table;
    // Lower-case "name/first part" -> folder that part stands for
    std::map<std::string, std::string> aliases;
};

Mounts& M() {
    // Allocated once and not freed, so code running during static destruction still finds a live
    // mutex and tables.
    static Mounts* m = new Mounts;
    return *m;
}

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// "Setting:" or "Setting" -> "Setting"; empty when malformed.
std::string CleanName(std::string n) {
    // One colon is dropped; a second one, as in "a::", fails the character test below and makes
    // the name malformed.
    if (!n.empty() && n.back() == ':') n.pop_back();
    if (n.empty()) return {};
    for (char c : n) {
        if (!IsNameChar(c)) return {};
    }
    return n;
}

bool Exists(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return {};
    return buf;
}

bool Within(const std::string& root, const std::string& p) {
    if (root == "/") return true;
    // Both paths must already be canonical. The character after the root has to be "/", so
    // "/data/app2" does not count as inside "/data/app".
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// The entry of dir whose name equals part without regard to case; the exact
// name wins when present.
std::string MatchEntry(const std::string& dir, const std::string& part) {
    // When nothing matches, the part is returned as asked, so a file yet to be created keeps the
    // caller's spelling. If several entries differ just in case, the first one readdir gives is
    // used.
    if (Exists(dir + "/" + part)) return part;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return part;
    std::string want = Lower(part), found;
    while (dirent* e = ::readdir(d)) {
        if (Lower(e->d_name) == want) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found.empty() ? part : found;
}

}  // namespace

namespace FS {

bool ResolveInside(const std::string& root, const std::string& rest, std::string& out) {
    out.clear();
    // A NUL is refused because the C file calls would cut the path there and act on a different
    // name than the one checked.
    if (root.empty() || rest.find('\0') != std::string::npos) return false;
    std::vector<std::string> parts;
    std::string cur;
    bool trailing = false;
    // Closes the current part. ".." is settled on the text alone, before any disk lookup: "a/../b"
    // leaves just "b", while "a/../../b" fails at the second ".." because no part is left to
    // remove. Empty parts vanish, so a leading or doubled separator has no effect.
    auto flush = [&]() -> bool {
        if (cur.empty() || cur == ".") {
        } else if (cur == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(cur);
        }
        cur.clear();
        return true;
    };
    for (char c : rest) {
        if (c == '/' || c == '\\') {
            if (!flush()) return false;
            trailing = true;
        } else {
            cur.push_back(c);
            trailing = false;
        }
    }
    if (!flush()) return false;
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string path = base;
    // Order matters: each part is looked up in the folder that the earlier parts settled on, so
    // "MISC/A.WAV" first becomes "Misc" and then "a.wav" is searched for in there.
    for (const auto& part : parts) {
        std::string name = MatchEntry(path, part);
        path = (path == "/" ? "" : path) + "/" + name;
    }
    // A link on the way may point elsewhere: what exists must stay inside.
    std::string realRoot = RealPath(base);
    if (!realRoot.empty()) {
        // The whole path may name a file that does not exist yet, for which realpath would fail.
        // With only "/d" present, "/d/new/x.txt" is cut to "/d/new" and then to "/d", whose real
        // path is compared with the root's.
        std::string probe = path;
        // The deepest part that exists decides.
        while (!probe.empty() && !Exists(probe)) {
            size_t cut = probe.find_last_of('/');
            if (cut == std::string::npos || cut == 0) break;
            probe.resize(cut);
        }
        std::string realProbe = RealPath(probe);
        if (!realProbe.empty() && !Within(realRoot, realProbe)) return false;
    }
    // A closing separator survives as "/", so "Misc\" gives ".../Misc/". The next line does the
    // same when the parts cancel out, as in "a/../".
    if (trailing && !parts.empty()) path += "/";
    if (parts.empty() && !rest.empty() && (rest.back() == '/' || rest.back() == '\\')) path += "/";
    out = path;
    return true;
}

bool Mount(const std::string& name, const std::string& folder) {
    std::string n = CleanName(name);
    if (n.empty() || folder.empty()) return false;
    std::lock_guard<std::mutex> g(M().mu);
    // A repeated name replaces the folder but leaves the name's aliases in place.
    M().table[Lower(n)] = {n, folder};
    return true;
}

bool MountAlias(const std::string& name, const std::string& part, const std::string& folder) {
    std::string n = CleanName(name);
    // Resolve looks up just the text before the first separator, so a part containing a separator
    // could not match.
    if (n.empty() || part.empty() || folder.empty() || part.find_first_of("/\\") != std::string::npos ||
        part == "." || part == "..") {
        return false;
    }
    std::lock_guard<std::mutex> g(M().mu);
    M().aliases[Lower(n) + "/" + Lower(part)] = folder;
    return true;
}

std::string MountedFolder(const std::string& name) {
    // A malformed name becomes empty, which Mount refuses as a key, so the lookup finds nothing.
    // This method takes the mutex itself; a caller already holding it would deadlock.
    std::string n = CleanName(name);
    std::lock_guard<std::mutex> g(M().mu);
    auto it = M().table.find(Lower(n));
    return it == M().table.end() ? std::string() : it->second.second;
}

std::vector<std::string> MountedNames() {
    std::lock_guard<std::mutex> g(M().mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : M().table) out.push_back(v.first);
    return out;
}

void UnmountAll() {
    std::lock_guard<std::mutex> g(M().mu);
    M().table.clear();
    M().aliases.clear();
}

bool Resolve(const std::string& path, std::string& out) {
    size_t colon = path.find(':');
    std::string folder;
    // The folder stays empty for a path without a colon, for ":x" and for an unmounted prefix;
    // these come back unchanged with true. False means that a path under a mounted name was
    // refused.
    if (colon != std::string::npos && colon > 0) folder = MountedFolder(path.substr(0, colon));
    if (folder.empty()) {
        out = path;
        return true;
    }
    std::string rest = path.substr(colon + 1);
    std::string name = Lower(path.substr(0, colon));
    // A first part with a folder of its own: the rest resolves inside that one.
    size_t start = rest.find_first_not_of("/\\");
    // For "platform:\Misc\x.wav" the leading separator is skipped, the first part is "misc" and
    // "\x.wav" is resolved in the alias folder. That folder is then the root, so "Misc/../x" is
    // refused rather than climbing back to the mounted folder.
    if (start != std::string::npos) {
        size_t end = rest.find_first_of("/\\", start);
        std::string first = Lower(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        std::string aliasFolder;
        {
            std::lock_guard<std::mutex> g(M().mu);
            auto it = M().aliases.find(name + "/" + first);
            if (it != M().aliases.end()) aliasFolder = it->second;
        }
        if (!aliasFolder.empty()) {
            std::string inner = end == std::string::npos ? std::string() : rest.substr(end);
            return ResolveInside(aliasFolder, inner, out);
        }
    }
    if (name == "osroot") {
        // The whole system: separators turned, letters as written.
        std::string p;
        for (char c : rest) p.push_back(c == '\\' ? '/' : c);
        if (p.find('\0') != std::string::npos) return false;
        // Mounted on "/", "OSRoot:etc\x" gives "/etc/x"; mounted on "/mnt/" it gives "/mnt/etc/x".
        // Exactly one "/" is placed at the join when the rest does not bring its own.
        if (folder != "/") {
            std::string base = folder;
            while (base.size() > 1 && base.back() == '/') base.pop_back();
            p = base + (p.empty() || p[0] == '/' ? "" : "/") + p;
        } else if (p.empty() || p[0] != '/') {
            p = "/" + p;
        }
        out = p;
        return true;
    }
    return ResolveInside(folder, rest, out);
}

bool AddFileSystem(int type, const char16_t* folder, const char16_t* name, int, int, int) {
    if (type != 1 || !folder || !name) return false;
    return Mount(ZRUtf16ToUtf8(name), ZRUtf16ToUtf8(folder));
}

bool IsFileSystemExist(const char16_t* name) { return name && !MountedFolder(ZRUtf16ToUtf8(name)).empty(); }

bool RemoveFileSystem(const char16_t* name) {
    if (!name) return false;
    std::string n = CleanName(ZRUtf16ToUtf8(name));
    std::lock_guard<std::mutex> g(M().mu);
    // Aliases of the name stay in their table and apply again if the name is mounted later.
    return M().table.erase(Lower(n)) > 0;
}

CZRStringW ConvertToPureFile(const char16_t* path) {
    if (!path) return {};
    std::string out;
    if (!Resolve(ZRUtf16ToUtf8(path), out)) return {};
    return CZRStringW::FromUtf8(out);
}

}  // namespace FS

namespace Util::Sys {

CZRStringW GetExeDir() {
    std::string d = os::ExecutableDir();
    if (d.empty() || d.back() != '/') d += "/";
    return CZRStringW::FromUtf8(d);
}

void MinimzeMemory() { ::malloc_trim(0); }

}  // namespace Util::Sys

namespace Util::FS {

CZRStringW GetParentDir(const char16_t* path) {
    if (!path) return {};
    std::u16string p = path;
    for (auto& c : p) {
        if (c == u'\\') c = u'/';
    }
    // "a\b\c\" is turned to "a/b/c/", loses its last "/" and is cut after "a/b/". The size test
    // keeps "/" whole, so the parent of "/" is "/".
    if (p.size() > 1 && p.back() == u'/') p.pop_back();
    size_t cut = p.find_last_of(u'/');
    if (cut == std::u16string::npos) return {};
    return CZRStringW(p.substr(0, cut + 1));
}

}  // namespace Util::FS
