#pragma once
// Test helpers that need only the os layer: a manual clock installed for one
// test, a temporary folder removed with its content afterwards, the host
// table that stands in for name lookups, the count of the process's
// threads, and a wait for a thread of the process to block.
#include <arpa/inet.h>
#include <dirent.h>
#include <ftw.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/atomicfile.h"
#include "platform/os/clock.h"
#include "platform/os/netaddr.h"

namespace testsupport {

// Installs a manual clock for the lifetime of the object. The clock itself
// lives for the process, so a thread still reading it after the scope ends
// reads valid memory.
class ScopedManualClock {
public:
    explicit ScopedManualClock(uint32_t tick = 1000, int64_t time = 1700000000) : clock_(Shared()) {
        clock_.SetTick(tick);
        clock_.SetTime(time);
        os::SetClock(&clock_);
    }
    ~ScopedManualClock() { os::SetClock(nullptr); }
    os::ManualClock& operator*() { return clock_; }
    os::ManualClock* operator->() { return &clock_; }

private:
    static os::ManualClock& Shared() {
        static os::ManualClock* c = new os::ManualClock;
        return *c;
    }
    os::ManualClock& clock_;
};

// A fresh folder under the temporary folder ($TMPDIR or /tmp), removed with
// its content.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/camvale-test-XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) {
            ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
                   FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }
    // Writes a file below the folder, making its folders.
    void Write(const std::string& name, const std::string& text) const {
        std::string full = File(name);
        os::MakeDirs(full.substr(0, full.find_last_of('/')));
        os::WriteFileAtomic(full, text);
    }

private:
    std::string path_;
};

// Name lookups of a test program go to a host table, never to the system's
// resolver (which would send a query off the machine): "localhost" is
// 127.0.0.1, and every name not listed fails at once. The test main installs
// this table; a test that needs more names adds them with ScopedHostTable.
inline std::shared_ptr<const os::HostTable> TestHostTable(
    std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
    auto table = std::make_shared<os::HostTable>();
    table->push_back({"localhost", {htonl(INADDR_LOOPBACK)}});
    for (const auto& [name, dotted] : extra) {
        in_addr a{};
        if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) std::abort();  // a mistyped test address
        auto it = table->begin();
        while (it != table->end() && it->name != name) ++it;
        if (it == table->end()) it = table->insert(table->end(), {name, {}});
        it->addrs.push_back(a.s_addr);
    }
    return table;
}

// Installs TestHostTable(extra) for the lifetime of the object ({name, dotted
// address} pairs; a name given twice has both addresses, in that order), then
// puts the table it replaced back.
class ScopedHostTable {
public:
    explicit ScopedHostTable(std::initializer_list<std::pair<std::string, std::string>> extra = {})
        : previous_(os::GetHostTableForTest()) {
        os::SetHostTableForTest(TestHostTable(extra));
    }
    ~ScopedHostTable() { os::SetHostTableForTest(previous_); }
    ScopedHostTable(const ScopedHostTable&) = delete;
    ScopedHostTable& operator=(const ScopedHostTable&) = delete;

private:
    std::shared_ptr<const os::HostTable> previous_;
};

// Threads of this process as the kernel lists them (/proc/self/task).
inline size_t ThreadCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// ThreadCount to compare later counts with: a first thread is made and
// joined before, so that a sanitizer's own helper thread (started with the
// process's first thread) is in it.
inline size_t ThreadCountBaseline() {
    std::thread([] {}).join();
    return ThreadCount();
}

// The kernel's state letter of a thread of this process ('S': asleep, as in
// a lock's or a condition's wait; 'R': running or runnable), 0 when it is gone.
inline char ThreadState(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// Waits, in real time up to a generous bound, until the thread whose id
// (gettid) tid will hold sleeps: it has reached the blocking call it makes
// next. False when it never did.
inline bool WaitBlocked(const std::atomic<long>& tid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        const long t = tid.load();
        if (t != 0 && ThreadState(t) == 'S') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// This thread's id for WaitBlocked.
inline long ThisThreadId() { return long(::syscall(SYS_gettid)); }

// Context switches of a thread of this process so far (voluntary and
// involuntary): each one is a wake-up (or a sleep) of it.
inline long ThreadSwitches(uint32_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long n = 0;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += std::atol(line.c_str() + line.find(':') + 1);
    return n;
}

// Sets the loopback interface of the calling thread's network up or down
// (a test's own network namespace).
inline bool SetLoopbackUp(bool up) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    if (ok) {
        r.ifr_flags = short(up ? (r.ifr_flags | IFF_UP) : (r.ifr_flags & ~IFF_UP));
        ok = ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    }
    ::close(fd);
    return ok;
}

// The number of the system call a thread of this process is blocked in; -1
// while it runs (or when it is gone).
inline long ThreadSyscall(uint32_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string word;
    f >> word;
    if (word.empty() || word == "running") return -1;
    char* end = nullptr;
    const long n = std::strtol(word.c_str(), &end, 10);
    return end && *end == 0 ? n : -1;
}

// A thread to watch and the system calls its rest is a wait in (the message
// loop's poll, a worker's futex).
struct RestingThread {
    uint32_t tid;
    std::initializer_list<long> waits;
};

// Waits (real time, up to a generous bound) until every one of the threads is
// blocked in one of its waits and none has switched for quietMs in a row, so
// that a count taken then starts at rest: a thread that only paused in
// another wait on its way (a lock, a sanitizer's own) is not taken for one at
// rest, however slow a loaded machine makes that way. Their switch counts
// then, in order; empty when they never came to rest.
inline std::vector<long> WaitAtRest(std::initializer_list<RestingThread> threads, int quietMs = 50) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<long> last;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        std::vector<long> now;
        bool waiting = true;
        for (const RestingThread& t : threads) {
            now.push_back(ThreadSwitches(t.tid));
            const long call = ThreadSyscall(t.tid);
            bool inWait = false;
            for (long w : t.waits) inWait = inWait || call == w;
            waiting = waiting && inWait;
        }
        const auto at = std::chrono::steady_clock::now();
        if (!waiting || now != last) quietSince = at;
        else if (at - quietSince >= std::chrono::milliseconds(quietMs)) return now;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

// The kernel id of this process's thread of that name; 0 when none.
inline uint32_t ThreadNamed(const std::string& name) {
    uint32_t id = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string comm;
            std::getline(f, comm);
            if (comm == name) id = uint32_t(std::strtoul(e->d_name, nullptr, 10));
        }
        ::closedir(d);
    }
    return id;
}

}  // namespace testsupport
