#pragma once
// The engine's thread base, its lock and the lock's scoped guard.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/sync.h"

namespace os {
class Thread;
}

// A plain critical section, recursive for the thread that holds it.
class CMutex {
public:
    bool Lock() {
        m_cs.Enter();
        return true;
    }
    bool Unlock() {
        m_cs.Leave();
        return true;
    }

private:
    os::CriticalSection m_cs;
};

// Holds a mutex for its scope; a null mutex makes it do nothing.
class CAutoLock {
public:
    explicit CAutoLock(CMutex* mutex) : m_pMutex(mutex) {
        if (m_pMutex) m_pMutex->Lock();
    }
    ~CAutoLock() {
        if (m_pMutex) m_pMutex->Unlock();
    }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CMutex* m_pMutex;
};

// Base of every engine thread: Start runs Run on a new thread; Stop asks it to
// end (Run polls IsStopRequested) and waits a bounded time. Each thread
// carries the name it is given here (os::SetCurrentThreadName).
class CThreadModel {
public:
    explicit CThreadModel(std::string threadName);
    virtual ~CThreadModel();
    CThreadModel(const CThreadModel&) = delete;
    CThreadModel& operator=(const CThreadModel&) = delete;

    // False while a thread is held or when it cannot be created.
    bool Start();
    // False at once when no thread is held; otherwise true once the thread
    // has ended or the wait of ms has run out.
    bool Stop(uint32_t ms);
    // True when a stop was requested since the last call (each request is seen once).
    bool IsStopRequested();
    // Forgets the thread without waiting for it.
    void CloseThreadHandle();
    // True when the last Stop gave up waiting for the thread it stopped (the
    // thread may still run, using the object).
    bool StopGaveUp();

    bool IsRunning() const { return m_bRunning.load(); }
    bool HasThread();
    uint32_t GetThreadId() const { return m_dwThreadId.load(); }
    // Run's result, or 1 when Stop gave up waiting.
    uint32_t GetExitCode() const { return m_dwExitCode.load(); }
    // Waits (real time) until the thread has begun its procedure.
    bool WaitStarted(uint32_t ms) { return m_evStarted.Wait(ms); }

protected:
    virtual void OnThreadEnter() {}
    virtual void OnThreadExit() {}
    // The thread's body; its result is the thread's exit code.
    virtual uint32_t Run() = 0;
    // Called by Stop right after the stop event is set, on the stopping
    // thread, so that a thread blocked in its own wait can be woken.
    virtual void OnStopSignalled() {}

    // Cleared by a subclass's constructor to keep normal priority.
    bool m_bIdlePriority = true;
    os::Event m_evStop{true, false};
    os::Event m_evStarted{true, false};

private:
    void ThreadProc(uint64_t generation);

    const std::string m_strThreadName;
    CMutex m_lock;  // guards the handle, the generations and the exit code
    std::unique_ptr<os::Thread> m_pThread;
    uint64_t m_u64Generation = 0;
    uint64_t m_u64Abandoned = 0;  // generation of a thread that Stop gave up waiting for
    std::atomic<uint32_t> m_dwThreadId{0};
    std::atomic<bool> m_bRunning{false};
    std::atomic<uint32_t> m_dwExitCode{0};
};
