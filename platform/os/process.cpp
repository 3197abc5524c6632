/*
 * Starts child processes, waits for them and looks up running programs through /proc. StartProcess
 * prepares arguments and environment before it forks, and learns over a pipe whether the child
 * reached its new program; the pid it returns is then collected with WaitProcess. IsProcessRunning
 * compares paths or file names against the list that ListProcesses gathers.
 */
#include "platform/os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace os {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string BaseName(const std::string& p) {
    size_t cut = p.find_last_of('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool IsExecutable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

// Returns the first executable match, or an empty string. Empty entries are skipped: with PATH
// "/bin::/opt" the name x is tried as /bin/x and /opt/x.
std::string FindInPath(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string all = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = all.find(':', start);
        std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            std::string full = dir + "/" + name;
            if (IsExecutable(full)) return full;
        }
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

}  // namespace

pid_t StartProcess(const std::string& program, const std::vector<std::string>& argv, const StartOptions& options) {
    if (program.empty()) return -1;
    std::string file = program;
    if (options.searchPath && program.find('/') == std::string::npos) file = FindInPath(program);
    if (file.empty() || !IsExecutable(file)) return -1;

    // Everything the child needs is built before the fork.
    std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;
    // These pointers lead into the strings of args, which must not change or go away before
    // execve.
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        // An inherited variable is dropped when the options set the same key, so "LANG=C" in the
        // options replaces the parent's LANG instead of standing beside it.
        std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : options.environment) {
            if (extra.substr(0, extra.find('=')) == key) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    for (const auto& extra : options.environment) env.push_back(extra);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // Tells a failed start from a good one. A successful execve closes the write end and the
    // parent reads end of file; a failure before that sends errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    std::vector<int> keep = options.keepFds;
    keep.push_back(report[1]);
    // Sorted so that the child can close the gaps between kept descriptors in one upward walk.
    std::sort(keep.begin(), keep.end());
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        if (options.quiet) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                // Keeps descriptor 0, 1 or 2 open when open itself returned one of them.
                if (null > 2) ::close(null);
            }
        }
        // Close every inherited descriptor but the ones asked for and the
        // report pipe (whose write end closes by itself on exec).
        // close_range where the kernel has it, else one by one.
        auto closeRange = [](unsigned lo, unsigned hi) {
            if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
            for (unsigned fd = lo; fd <= hi && fd < 65536; ++fd) ::close(int(fd));
        };
        // With 5 kept and the report pipe on 9, this closes 3 to 4, 6 to 8 and everything from 10
        // up. Descriptors 0 to 2 are left alone.
        unsigned from = 3;
        for (int fd : keep) {
            if (fd < 3) continue;
            if (unsigned(fd) > from) closeRange(from, unsigned(fd) - 1);
            // Kept descriptors lose their close-on-exec flag. The report pipe must retain it, or
            // the parent's read would block for as long as the new program ran.
            if (fd != report[1]) ::fcntl(fd, F_SETFD, 0);
            from = unsigned(fd) + 1;
        }
        closeRange(from, ~0u);
        if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) {
            int err = errno;
            (void)!::write(report[1], &err, sizeof err);
            ::_exit(127);
        }
        ::sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(file.c_str(), cargv.data(), cenv.data());
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // The child reported an error and is about to exit; it is reaped here because the caller gets
    // no pid to wait for.
    if (n > 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

// Without a limit it blocks in waitpid; otherwise it polls, pausing 1, 2, 4, 8, 16 and then 20 ms.
// A limit of 0 checks once. Success reaps the child, so its pid must not be waited for again.
bool WaitProcess(pid_t pid, uint32_t ms, int* exitCode) {
    auto start = std::chrono::steady_clock::now();
    uint32_t pause = 1;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, ms == kWaitForever ? 0 : WNOHANG);
        if (r == pid) {
            // A child ended by a signal gives 128 plus its number, so signal 9 reads as 137.
            if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (ms == kWaitForever) continue;
        auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= std::chrono::milliseconds(ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause = std::min<uint32_t>(pause * 2, 20);
    }
}

std::string ExecutablePath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no terminator, so the length has to come from n.
    return std::string(buf, size_t(n));
}

std::string ExecutableDir() {
    std::string p = ExecutablePath();
    size_t cut = p.find_last_of('/');
    if (cut == std::string::npos) return ".";
    // "/opt/a/prog" gives "/opt/a", and a program directly in the root gives "/" rather than an
    // empty string.
    return cut == 0 ? "/" : p.substr(0, cut);
}

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        // Only directories named entirely in digits stand for processes.
        if (!*n || !std::all_of(n, n + std::strlen(n), [](char c) { return c >= '0' && c <= '9'; })) continue;
        ProcessEntry p;
        p.pid = pid_t(std::atol(n));
        std::string base = std::string("/proc/") + n;
        char buf[4096];
        // The link cannot be read for kernel threads or, without the rights, for other users'
        // processes. Such entries stay in the list with an empty exePath.
        ssize_t len = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
        if (len > 0) {
            p.exePath.assign(buf, size_t(len));
            // A replaced program file shows as "path (deleted)".
            const std::string deleted = " (deleted)";
            if (p.exePath.size() > deleted.size() &&
                p.exePath.compare(p.exePath.size() - deleted.size(), deleted.size(), deleted) == 0) {
                p.exePath.resize(p.exePath.size() - deleted.size());
            }
        }
        std::ifstream comm(base + "/comm");
        std::getline(comm, p.name);
        out.push_back(std::move(p));
    }
    ::closedir(d);
    return out;
}

bool IsProcessRunning(const std::string& path, bool compareNames, pid_t skipPid) {
    // ListProcesses reads at most 4095 bytes of a path, so a longer one could never match.
    if (path.empty() || path.size() >= 4096) return false;
    std::string want = Lower(compareNames ? BaseName(path) : path);
    for (const auto& p : ListProcesses()) {
        // An entry with an unreadable path is passed over, so such a process does not count as
        // running.
        if (p.pid == skipPid || p.exePath.empty()) continue;
        std::string have = Lower(compareNames ? BaseName(p.exePath) : p.exePath);
        if (have == want) return true;
    }
    return false;
}

}  // namespace os
