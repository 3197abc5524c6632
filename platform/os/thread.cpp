#include <sched.h>
#include "platform/os/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/sync.h"

namespace os {

uint32_t CurrentThreadId() {
    thread_local uint32_t id = uint32_t(::syscall(SYS_gettid));
    return id;
}

void SetCurrentThreadName(const std::string& name) {
    size_t n = std::min(name.size(), kThreadNameMax);
    // Back to the start of a character the cut would split.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    pthread_setname_np(pthread_self(), name.substr(0, n).c_str());
}

std::string CurrentThreadName() {
    char buf[kThreadNameMax + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

// Shared between the owner and the running thread, so that a detached thread
// can finish after its owner is gone.
struct Thread::State {
    std::string name;
    std::function<void()> fn;
    pthread_t handle{};
    std::atomic<uint32_t> tid{0};
    Event started{true, false};
    Event done{true, false};
    std::atomic<int> refs{2};
    void Release() {
        if (refs.fetch_sub(1) == 1) delete this;
    }
};

static void* ThreadMain(void* arg) {
    auto* s = static_cast<Thread::State*>(arg);
    SetCurrentThreadName(s->name);
    s->tid.store(CurrentThreadId());
    s->started.Set();
    s->fn();
    s->done.Set();
    s->Release();
    return nullptr;
}

Thread::~Thread() {
    if (state_) Detach();
}

bool Thread::Start(const std::string& name, std::function<void()> fn) {
    if (state_) return false;
    auto* s = new State;
    s->name = name;
    s->fn = std::move(fn);
    if (pthread_create(&s->handle, nullptr, &ThreadMain, s) != 0) {
        delete s;
        return false;
    }
    s->started.Wait();
    state_ = s;
    return true;
}

bool Thread::Join(uint32_t ms) {
    if (!state_) return true;
    if (!state_->done.Wait(ms)) return false;
    pthread_join(state_->handle, nullptr);
    state_->Release();
    state_ = nullptr;
    return true;
}

namespace {

// Threads let go by their owners: joined as soon as they have ended (at the
// next hand-over) and, at the latest, when the process exits, where each gets
// a bounded wait; one that is still running then is left to the system.
struct Orphans {
    std::mutex mu;
    std::vector<Thread::State*> list;
    bool atExit = false;
};

Orphans& TheOrphans() {
    static Orphans* o = new Orphans;  // threads may hand over while the process ends
    return *o;
}

void JoinEnded(std::vector<Thread::State*>& list, uint32_t waitMs) {
    const pthread_t self = pthread_self();
    for (auto it = list.begin(); it != list.end();) {
        Thread::State* s = *it;
        if (!pthread_equal(s->handle, self) && s->done.Wait(waitMs)) {
            pthread_join(s->handle, nullptr);
            s->Release();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

void JoinOrphansAtExit() {
    std::vector<Thread::State*> list;
    {
        std::lock_guard<std::mutex> g(TheOrphans().mu);
        list.swap(TheOrphans().list);
    }
    const uint32_t kExitWaitMs = 500;
    const uint32_t start = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    for (Thread::State* s : list) {
        const uint32_t now = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
        const uint32_t spent = now - start;
        std::vector<Thread::State*> one{s};
        JoinEnded(one, spent < kExitWaitMs ? kExitWaitMs - spent : 0);
        if (!one.empty()) pthread_detach(s->handle);  // still running: the system ends it with the process
    }
}

}  // namespace

void Thread::Detach() {
    if (!state_) return;
    State* s = state_;
    state_ = nullptr;
    Orphans& o = TheOrphans();
    std::vector<State*> ended;
    {
        std::lock_guard<std::mutex> g(o.mu);
        if (!o.atExit) {
            o.atExit = true;
            std::atexit(JoinOrphansAtExit);
        }
        // Take the ones that have ended already; join them outside the lock.
        for (auto it = o.list.begin(); it != o.list.end();) {
            if ((*it)->done.IsSet()) {
                ended.push_back(*it);
                it = o.list.erase(it);
            } else {
                ++it;
            }
        }
        o.list.push_back(s);
    }
    JoinEnded(ended, 0);
    if (!ended.empty()) {  // the caller's own thread, if it was among them
        std::lock_guard<std::mutex> g(o.mu);
        o.list.insert(o.list.end(), ended.begin(), ended.end());
    }
}

uint32_t Thread::Id() const { return state_ ? state_->tid.load() : 0; }

void SetCurrentThreadIdlePriority() {
    // A background thread here is one that never pre-empts another on waking
    // (the batch policy), at the process's own weight. The lowest weight
    // (nice 19) gave it about 1.5% of a core beside busy processes, and the
    // user waits on this thread: a first sign-in took 1.4 s on a busy machine
    // where it takes about 0.25 s now. sched_setscheduler(0) is this thread.
    sched_param sp{};
    sched_setscheduler(0, SCHED_BATCH, &sp);
}

bool SetCurrentThreadAboveNormalPriority() {
    errno = 0;
    const int process = getpriority(PRIO_PROCESS, 0);
    if (process == -1 && errno != 0) return false;
    return setpriority(PRIO_PROCESS, id_t(CurrentThreadId()), process - 1) == 0;
}

}  // namespace os
