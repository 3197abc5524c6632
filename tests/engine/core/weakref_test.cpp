// The one weak-handle mechanism: every face of an owner is cut at once, in
// the most-derived destructor before any of the owner's own destructors runs,
// and a call in progress on another thread is waited for.
#include "engine/core/weakref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/core/msgqueue.h"

namespace {

// A safe object of two faces whose handlers reach the most-derived class.
class TwoFaced : public CMsgProcSafe, public CTimerSinkSafe {
public:
    void OnMsg(uint32_t, uintptr_t, uint16_t) override { Hit(); }
    void OnTimer(uint32_t) override { Hit(); }
    virtual void Hit() = 0;
};

class Leaf : public TwoFaced {
public:
    explicit Leaf(std::atomic<int>* hits) : m_hits(hits) {}
    ~Leaf() override {
        // The object is half torn down from here on: nothing may reach it.
        if (m_pProcDuringDtor) m_pProcDuringDtor->OnMsg(1, 0, 0);
        if (m_pSinkDuringDtor) m_pSinkDuringDtor->OnTimer(1);
    }
    void Hit() override { m_hits->fetch_add(1); }

    CMsgProc* m_pProcDuringDtor = nullptr;
    CTimerSink* m_pSinkDuringDtor = nullptr;

private:
    std::atomic<int>* m_hits;
};

TEST(WeakRef, EveryFaceIsCutBeforeTheMostDerivedDestructorRuns) {
    std::atomic<int> hits{0};
    auto* leaf = new CWeakFinal<Leaf>(&hits);
    CMsgProc* proc = leaf->GetSafeProc();
    CTimerSink* sink = leaf->GetSafeSink();
    proc->AddRef();
    sink->AddRef();
    proc->OnMsg(1, 0, 0);
    sink->OnTimer(1);
    EXPECT_EQ(hits.load(), 2);

    leaf->m_pProcDuringDtor = proc;
    leaf->m_pSinkDuringDtor = sink;
    delete leaf;
    EXPECT_EQ(hits.load(), 2) << "a call reached the object while it was being destroyed";
    proc->OnMsg(1, 0, 0);
    sink->OnTimer(1);
    EXPECT_EQ(hits.load(), 2);
    proc->Release();  // the wraps go with their last holder (ASan: no leak)
    sink->Release();
}

// An owner destroyed on another thread waits for a call into it to return.
TEST(WeakRef, DestructionWaitsForACallInProgress) {
    std::atomic<bool> inside{false}, leave{false}, gone{false};
    struct Slow : CMsgProcSafe {
        std::atomic<bool>* inside;
        std::atomic<bool>* leave;
        void OnMsg(uint32_t, uintptr_t, uint16_t) override {
            inside->store(true);
            while (!leave->load()) std::this_thread::yield();
        }
    };
    auto* slow = new CWeakFinal<Slow>;
    slow->inside = &inside;
    slow->leave = &leave;
    CMsgProc* proc = slow->GetSafeProc();
    proc->AddRef();
    std::thread core([proc] { proc->OnMsg(1, 0, 0); });
    while (!inside.load()) std::this_thread::yield();
    std::thread destroyer([&] {
        delete slow;
        gone.store(true);
    });
    for (int i = 0; i < 2000 && !gone.load(); ++i) std::this_thread::yield();
    EXPECT_FALSE(gone.load()) << "destroyed while its handler was still running";
    leave.store(true);
    core.join();
    destroyer.join();
    EXPECT_TRUE(gone.load());
    proc->Release();
}

// An owner may destroy itself from inside its own callback.
TEST(WeakRef, AnOwnerMayDestroyItselfInItsCallback) {
    struct SelfDeleting : CMsgProcSafe {
        int* calls;
        void OnMsg(uint32_t, uintptr_t, uint16_t) override {
            ++*calls;
            delete this;
        }
    };
    int calls = 0;
    auto* owner = new CWeakFinal<SelfDeleting>;
    owner->calls = &calls;
    CMsgProc* proc = owner->GetSafeProc();
    proc->AddRef();
    proc->OnMsg(1, 0, 0);
    proc->OnMsg(1, 0, 0);
    EXPECT_EQ(calls, 1);
    proc->Release();
}

}  // namespace
