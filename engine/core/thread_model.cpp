#include "engine/core/thread_model.h"

#include <utility>

#include "platform/os/thread.h"

CThreadModel::CThreadModel(std::string threadName) : m_strThreadName(std::move(threadName)) {}

CThreadModel::~CThreadModel() {
    // A subclass stops its thread in its own destructor, while Run's object
    // is still whole; whatever is left here is signalled and let go.
    if (HasThread()) {
        m_evStop.Set();
        CloseThreadHandle();
    }
}

bool CThreadModel::HasThread() {
    CAutoLock lock(&m_lock);
    return m_pThread != nullptr;
}

bool CThreadModel::Start() {
    CAutoLock lock(&m_lock);
    if (m_pThread) return false;
    m_evStop.Reset();
    m_evStarted.Reset();
    uint64_t generation = ++m_u64Generation;
    auto thread = std::make_unique<os::Thread>();
    // Set before the thread exists, so that a thread ending at once clears it
    // after us and not before us.
    m_bRunning.store(true);
    // The lock stays held: the new thread's ending takes it, so it cannot
    // release the handle before the handle is stored.
    if (!thread->Start(m_strThreadName, [this, generation] { ThreadProc(generation); })) {
        m_bRunning.store(false);
        return false;
    }
    m_dwThreadId.store(thread->Id());
    m_pThread = std::move(thread);
    return true;
}

void CThreadModel::ThreadProc(uint64_t generation) {
    if (m_bIdlePriority) os::SetCurrentThreadIdlePriority();
    m_evStarted.Set();
    OnThreadEnter();
    uint32_t code = Run();
    OnThreadExit();
    // Nothing touches the object after this lock is let go, so that whoever
    // takes it next (Stop, HasThread, the destructor) may free the object.
    CAutoLock lock(&m_lock);
    if (generation != m_u64Generation || generation == m_u64Abandoned) return;  // given up on
    m_dwExitCode.store(code);
    // A Stop waiting for us owns the handle now.
    if (!m_pThread) return;
    m_pThread->Detach();
    m_pThread.reset();
    m_bRunning.store(false);
}

bool CThreadModel::Stop(uint32_t ms) {
    std::unique_ptr<os::Thread> thread;
    uint64_t generation;
    {
        CAutoLock lock(&m_lock);
        if (!m_pThread) return false;
        generation = m_u64Generation;
        m_evStop.Set();
        OnStopSignalled();
        // Taken out so that the thread's own ending does not wait for us.
        thread = std::move(m_pThread);
    }
    // A thread stopping itself cannot wait for its own end.
    bool self = thread->Id() == os::CurrentThreadId();
    if (self || !thread->Join(ms)) {
        // A Linux thread cannot be terminated from outside: stopping is
        // cooperative. After the wait the thread is detached and left to
        // end by itself; only the handle is released here.
        thread->Detach();
        CAutoLock lock(&m_lock);
        m_u64Abandoned = generation;
        m_dwExitCode.store(1);
    }
    m_bRunning.store(false);
    return true;
}

bool CThreadModel::StopGaveUp() {
    CAutoLock lock(&m_lock);
    return m_u64Abandoned != 0 && m_u64Abandoned == m_u64Generation;
}

bool CThreadModel::IsStopRequested() {
    if (!m_evStop.IsSet()) return false;
    m_evStop.Reset();
    return true;
}

void CThreadModel::CloseThreadHandle() {
    CAutoLock lock(&m_lock);
    if (m_pThread) {
        m_pThread->Detach();
        m_pThread.reset();
    }
    m_bRunning.store(false);
}
