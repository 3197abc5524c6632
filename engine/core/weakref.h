#pragma once
// The engine's one weak-handle mechanism. Whatever the core thread calls back
// later (queued messages, timers, socket events, replies) is kept as a
// counted wrap, and a wrap reaches its owner only while the owner lives.
//
// An owner derives from CWeakTarget (virtually, through its safe faces such as
// CMsgProcSafe, CTimerSinkSafe or IZRNetSendSinkSafe: all faces of one object
// share one cell). CWeakTarget stays abstract until CWeakFinal closes it, so an
// owner can only be made as CWeakFinal<T>, and CWeakFinal's destructor cuts the
// cell before T's own destructor begins: no call reaches a half-destroyed
// object, and no class of the chain has to remember anything.
//
// A call through a wrap runs under the cell's call lock, checked and made on
// the calling (core) thread. Cutting takes the same lock, so an owner
// destroyed on another thread waits for a call into it to return; an owner
// destroyed inside its own callback is fine (the lock is recursive). Whoever
// destroys an owner off the core thread must not hold a lock that the owner's
// callbacks take.
#include <atomic>
#include <cstdint>
#include <mutex>

// The shared part of an owner and its wraps: counted, outlives the owner
// while any wrap is held.
class CWeakCell {
public:
    CWeakCell() = default;
    CWeakCell(const CWeakCell&) = delete;
    CWeakCell& operator=(const CWeakCell&) = delete;

    void AddRef() { m_nRef.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_nRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    bool IsAlive() const { return m_bAlive.load(std::memory_order_acquire); }

    // Runs f while the owner lives, holding the call lock; false when cut.
    template <class F>
    bool Run(F&& f) {
        std::lock_guard<std::recursive_mutex> g(m_call);
        if (!m_bAlive.load(std::memory_order_relaxed)) return false;
        f();
        return true;
    }
    // Waits for a call running on another thread, then lets no call through.
    void Cut() {
        std::lock_guard<std::recursive_mutex> g(m_call);
        m_bAlive.store(false, std::memory_order_release);
    }

private:
    ~CWeakCell() = default;

    std::atomic<int32_t> m_nRef{1};  // the owner's, plus one per wrap
    std::atomic<bool> m_bAlive{true};
    std::recursive_mutex m_call;
};

template <class T>
class CWeakFinal;

// Base of every object that hands out weak wraps of itself.
class CWeakTarget {
public:
    CWeakTarget(const CWeakTarget&) = delete;
    CWeakTarget& operator=(const CWeakTarget&) = delete;

    CWeakCell* WeakCell() const { return m_pCell; }

protected:
    CWeakTarget() : m_pCell(new CWeakCell) {}
    virtual ~CWeakTarget() { m_pCell->Release(); }

private:
    template <class T>
    friend class CWeakFinal;
    struct FinalKey {
        explicit FinalKey() = default;
    };
    // Only CWeakFinal can override this (nobody else can name the key).
    virtual void WeakFinalOnly(FinalKey) = 0;
    void CutWeak() { m_pCell->Cut(); }

    CWeakCell* m_pCell;
};

// The most-derived form of an owner: make owners as CWeakFinal<T>(args...).
template <class T>
class CWeakFinal final : public T {
public:
    using T::T;
    ~CWeakFinal() override { this->CWeakTarget::CutWeak(); }

private:
    void WeakFinalOnly(CWeakTarget::FinalKey) override {}
};

// A counted face of interface I for the owner O: the holders' object. The
// owner keeps one reference and drops it when it goes; the wrap is freed
// when the last holder releases it.
template <class I, class O>
class CWeakWrap : public I {
public:
    CWeakWrap(O* owner, CWeakCell* cell) : m_pOwner(owner), m_pCell(cell) { m_pCell->AddRef(); }
    CWeakWrap(const CWeakWrap&) = delete;
    CWeakWrap& operator=(const CWeakWrap&) = delete;

    void AddRef() override { m_nRef.fetch_add(1, std::memory_order_relaxed); }
    void Release() override {
        if (m_nRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    ~CWeakWrap() override { m_pCell->Release(); }

    bool OwnerAlive() const { return m_pCell->IsAlive(); }
    // f(owner) while the owner lives; nothing (false) once it is gone.
    template <class F>
    bool Forward(F&& f) {
        return m_pCell->Run([&] { f(*m_pOwner); });
    }

private:
    std::atomic<int32_t> m_nRef{1};
    O* m_pOwner;
    CWeakCell* m_pCell;
};
