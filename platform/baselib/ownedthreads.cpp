#include "platform/baselib/ownedthreads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/thread.h"

namespace Util::Threads {

namespace {

struct Entry {
    std::thread thread;
    std::function<void()> wake;
    bool done = false;  // fn has returned
};

struct Owner {
    std::mutex mu;
    std::map<Id, std::shared_ptr<Entry>> threads;
    Id next = 0;
    // The process whose threads these are: a forked child has none of them.
    const pid_t pid = ::getpid();
};

Owner& O() {
    // Lives for the process: threads ending during static destruction still
    // find it. Whatever way the process ends with exit, the threads are
    // joined first (main's way out joins them earlier, test programs here).
    static Owner* o = [] {
        auto* owner = new Owner;
        std::atexit(JoinAll);
        return owner;
    }();
    return *o;
}

// Under the lock: takes out the threads whose function has returned.
std::vector<std::thread> TakeEndedLocked(Owner& o) {
    std::vector<std::thread> ended;
    for (auto it = o.threads.begin(); it != o.threads.end();) {
        if (it->second->done && it->second->thread.joinable()) {
            ended.push_back(std::move(it->second->thread));
            it = o.threads.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void JoinOutside(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
        // A thread cannot wait for its own end: it is let go, ending by itself.
        t.detach();
        return;
    }
    t.join();
}

}  // namespace

Id Start(const std::string& name, std::function<void()> fn, std::function<void()> wake) {
    if (!fn) return 0;
    Owner& o = O();
    std::vector<std::thread> ended;
    Id id = 0;
    {
        std::lock_guard<std::mutex> g(o.mu);
        ended = TakeEndedLocked(o);
        auto e = std::make_shared<Entry>();
        e->wake = std::move(wake);
        id = ++o.next;
        try {
            // Made under the lock: the thread's ending takes it, so the entry
            // is whole before the thread marks it done.
            e->thread = std::thread([e, name, f = std::move(fn)] {
                os::SetCurrentThreadName(name);
                f();
                std::lock_guard<std::mutex> lg(O().mu);
                e->done = true;
            });
        } catch (const std::system_error&) {
            id = 0;
        }
        if (id) o.threads.emplace(id, std::move(e));
    }
    for (auto& t : ended) JoinOutside(t);
    return id;
}

void Join(Id id) {
    if (!id) return;
    Owner& o = O();
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> g(o.mu);
        auto it = o.threads.find(id);
        if (it == o.threads.end()) return;
        e = it->second;
        if (e->thread.get_id() != std::this_thread::get_id()) o.threads.erase(it);
    }
    if (e->wake) e->wake();
    if (e->thread.get_id() == std::this_thread::get_id()) return;
    JoinOutside(e->thread);
}

void JoinAll() {
    Owner& o = O();
    if (::getpid() != o.pid) return;
    for (;;) {
        std::map<Id, std::shared_ptr<Entry>> all;
        {
            std::lock_guard<std::mutex> g(o.mu);
            all.swap(o.threads);
        }
        if (all.empty()) return;
        // Every thread is woken before the first join, so their ends overlap.
        for (auto& [id, e] : all)
            if (e->wake) e->wake();
        for (auto& [id, e] : all) JoinOutside(e->thread);
    }
}

size_t Count() {
    std::lock_guard<std::mutex> g(O().mu);
    return O().threads.size();
}

// ---- the child reaper ----

namespace {

struct Reaper {
    std::mutex mu;
    std::vector<pid_t> children;
    Id thread = 0;      // the running reaper, 0 when none
    bool stop = false;  // asked to end
    int wakeFd = -1;    // an eventfd, made once
};

Reaper& R() {
    static Reaper* r = new Reaper;
    return *r;
}

int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Collects every child that has ended; under the lock.
void CollectLocked(Reaper& r) {
    for (auto it = r.children.begin(); it != r.children.end();) {
        int status = 0;
        pid_t got = ::waitpid(*it, &status, WNOHANG);
        if (got == *it || (got < 0 && errno == ECHILD)) it = r.children.erase(it);
        else ++it;
    }
}

void RunReaper() {
    Reaper& r = R();
    for (;;) {
        std::vector<pid_t> watch;
        {
            std::lock_guard<std::mutex> g(r.mu);
            CollectLocked(r);
            if (r.stop || r.children.empty()) {
                r.thread = 0;
                return;
            }
            watch = r.children;
        }
        // One descriptor per child that becomes readable when it ends; where
        // the kernel has none the wait is bounded and the children looked at
        // again.
        std::vector<pollfd> fds{{r.wakeFd, POLLIN, 0}};
        bool bounded = r.wakeFd < 0;
        for (pid_t pid : watch) {
            int fd = PidFd(pid);
            if (fd < 0) bounded = true;
            else fds.push_back({fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), bounded ? 100 : -1);
        for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
        uint64_t n;
        while (::read(r.wakeFd, &n, sizeof n) == ssize_t(sizeof n)) {
        }
    }
}

void WakeReaper() {
    Reaper& r = R();
    std::lock_guard<std::mutex> g(r.mu);
    r.stop = true;
    uint64_t one = 1;
    if (r.wakeFd >= 0 && ::write(r.wakeFd, &one, sizeof one) < 0) {
        // A full counter wakes the reaper as well.
    }
}

}  // namespace

void ReapChild(pid_t pid) {
    if (pid <= 0) return;
    Reaper& r = R();
    std::lock_guard<std::mutex> g(r.mu);
    if (r.wakeFd < 0) r.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r.children.push_back(pid);
    uint64_t one = 1;
    if (r.thread) {
        // The running reaper watches the new child from its next pass.
        if (::write(r.wakeFd, &one, sizeof one) < 0) {
        }
        return;
    }
    r.stop = false;
    // Started under the lock: the reaper's first pass waits for it, so it
    // sees its own id stored.
    r.thread = Start("cv-reaper", RunReaper, WakeReaper);
}

size_t ChildCount() {
    std::lock_guard<std::mutex> g(R().mu);
    return R().children.size();
}

}  // namespace Util::Threads
