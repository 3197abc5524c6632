#include "platform/os/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/os/sync.h"

namespace os {

uint32_t CurrentThreadId() {
    thread_local uint32_t id = uint32_t(::syscall(SYS_gettid));
    return id;
}

// Shared between the owner and the running thread, so that a detached thread
// can finish after its owner is gone.
struct Thread::State {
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

bool Thread::Start(std::function<void()> fn) {
    if (state_) return false;
    auto* s = new State;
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

void Thread::Detach() {
    if (!state_) return;
    pthread_detach(state_->handle);
    state_->Release();
    state_ = nullptr;
}

uint32_t Thread::Id() const { return state_ ? state_->tid.load() : 0; }

void SetCurrentThreadIdlePriority() {
    // Per-thread on Linux: the tid names one thread.
    setpriority(PRIO_PROCESS, id_t(CurrentThreadId()), 19);
}

}  // namespace os
