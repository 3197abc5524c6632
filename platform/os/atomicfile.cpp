/*
 * Reads and replaces whole files through raw descriptors and works out the user's standard
 * folders. WriteFileAtomic ties the helpers together: it makes the target's folder, fills and
 * flushes a temporary file, renames it over the target and then syncs the folder. The folder
 * functions prefer an absolute path from the environment and otherwise build one from the home
 * folder, or under /tmp for the runtime folder.
 */
#include "platform/os/atomicfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace os {

namespace {

std::atomic<BeforeRenameHook> g_beforeRename{nullptr};

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string DirOf(const std::string& path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

std::string Home() {
    const char* h = ::getenv("HOME");
    if (h && *h) return h;
    passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/tmp";
}

// Trailing slashes are cut, so "/x//" becomes "/x", but a lone "/" stays.
std::string EnvDir(const char* name, const std::string& fallback) {
    const char* v = ::getenv(name);
    // The rules ask for absolute paths; a relative one is ignored.
    if (v && v[0] == '/') {
        std::string s = v;
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }
    return fallback;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        // A signal before any byte was written is no failure; the same range is tried again.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool SyncFolderOf(const std::string& path) {
    int fd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return true;
}

bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string parent = DirOf(dir);
    // DirOf returns "/" and "." unchanged, which is where the recursion stops.
    if (parent != dir && !MakeDirs(parent)) return false;
    // EEXIST counts as success because another process may create the folder between the stat and
    // this call.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    return false;
}

bool WriteFileAtomic(const std::string& path, const std::string& data) {
    std::string dir = DirOf(path);
    if (!MakeDirs(dir)) return false;
    // Being in the target's own folder keeps the temporary file on the same file system, which
    // rename needs.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The fsync must come before the rename, or a crash could leave the new name on incomplete
    // data.
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        if (BeforeRenameHook hook = g_beforeRename.load()) hook(tmp);
        ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    SyncFolderOf(path);
    return true;
}

void SetBeforeRenameHookForTest(BeforeRenameHook hook) { g_beforeRename.store(hook); }

std::string UserConfigDir() { return EnvDir("XDG_CONFIG_HOME", Home() + "/.config"); }

std::string UserDataDir() { return EnvDir("XDG_DATA_HOME", Home() + "/.local/share"); }

std::string UserStateDir() { return EnvDir("XDG_STATE_HOME", Home() + "/.local/state"); }

// Returns an empty string when no usable folder can be had, so callers must check for that.
std::string UserRuntimeDir() {
    std::string dir = EnvDir("XDG_RUNTIME_DIR", "");
    if (!dir.empty()) return dir;
    dir = "/tmp/camvale-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // Someone else's or a loose folder is not ours to use.
    struct stat st{};
    // lstat does not follow a symbolic link, so a link planted under this name fails the folder
    // test.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
    ::chmod(dir.c_str(), 0700);
    return dir;
}

}  // namespace os
