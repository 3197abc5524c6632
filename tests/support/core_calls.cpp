/*
 * Runs test code on the core thread from other threads and waits there for the result. RunOnCore
 * wraps the function in a counted PostedCall, posts it and blocks until OnMsg has run it;
 * LetCorePass is two such round trips. WaitUntil instead polls a condition on the calling thread.
 */
#include "tests/support/core_calls.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/core/imcore.h"
#include "engine/core/msgqueue.h"
#include "platform/os/clock.h"
#include "platform/os/sync.h"

namespace testsupport {

namespace {

// Real-time bound on waiting for the core thread; never a time-out under test.
constexpr uint32_t kPatienceMs = 30000;

// Deleted by whichever of poster and core thread lets go last.
class PostedCall : public CMsgProc {
public:
    explicit PostedCall(const std::function<void()>& fn) : m_fn(fn) {}
    void AddRef() override { ++m_refs; }
    void Release() override {
        if (--m_refs == 0) delete this;
    }
    void OnMsg(uint32_t, uintptr_t, uint16_t) override {
        m_fn();
        m_done.Set();
    }
    bool Wait() { return m_done.Wait(kPatienceMs); }

private:
    ~PostedCall() override = default;
    std::function<void()> m_fn;
    os::Event m_done{true, false};
    std::atomic<int> m_refs{1};
};

}  // namespace

void EnsureCoreThread() {
    if (GetCoreThreadId() == 0) cskt_init();
}

void RunOnCore(const std::function<void()>& fn) {
    EnsureCoreThread();
    // Posting from the core thread would block the very thread that has to run the call.
    if (IsOnCoreThread()) {
        fn();
        return;
    }
    auto* call = new PostedCall(fn);
    bool posted = cmsg_post(1, 0, 0, call);
    // Abort, not return: fn may hold references to the caller's locals, and a late run would use
    // them after they are gone.
    if (!posted || !call->Wait()) {
        std::fprintf(stderr, "core thread did not run the posted call\n");
        std::abort();
    }
    call->Release();
}

void LetCorePass() {
    RunOnCore([] {});
    RunOnCore([] {});
}

bool WaitUntil(const std::function<bool()>& cond) {
    for (uint32_t i = 0; i < kPatienceMs; ++i) {
        if (cond()) return true;
        CIMCore::Wake();
        os::RealSleep(1);
    }
    return cond();
}

}  // namespace testsupport
