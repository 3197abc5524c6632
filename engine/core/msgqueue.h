#pragma once
// The core thread's message queue and timers, the callback interfaces they
// deliver to, and the safe variants whose wraps outlive their owners.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/core/thread_model.h"


// Receiver of posted messages and of the core socket events.
class CMsgProc {
public:
    virtual ~CMsgProc() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual CMsgProc* GetSafeProc() { return this; }
    virtual void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) = 0;
};

// Receiver of core-thread timers.
class CTimerSink {
public:
    virtual ~CTimerSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual CTimerSink* GetSafeSink() { return this; }
    virtual void OnTimer(uint32_t dwTimerId) {}
};

// The wraps below start with one reference (the owner's) and delete
// themselves when the last holder releases them. The owner pointer is
// cleared by the owner's destructor; calls after that reach nothing.

class CMsgProcSafe : public CMsgProc {
public:
    class CMsgProcWrap : public CMsgProc {
    public:
        explicit CMsgProcWrap(CMsgProcSafe* owner) : m_pOwner(owner) {}
        void AddRef() override;
        void Release() override;
        CMsgProc* GetSafeProc() override { return this; }
        void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
        void Detach() { m_pOwner.store(nullptr); }

    private:
        std::atomic<CMsgProcSafe*> m_pOwner;
        long m_nRef = 1;
        CMutex m_lock;
    };

    CMsgProcSafe() : m_pWrap(new CMsgProcWrap(this)) {}
    ~CMsgProcSafe() override;
    CMsgProcSafe(const CMsgProcSafe&) = delete;
    CMsgProcSafe& operator=(const CMsgProcSafe&) = delete;
    CMsgProc* GetSafeProc() override { return m_pWrap; }

private:
    CMsgProcWrap* m_pWrap;
};

class CTimerSinkSafe : public CTimerSink {
public:
    class CTimerSinkWrap : public CTimerSink {
    public:
        explicit CTimerSinkWrap(CTimerSinkSafe* owner) : m_pOwner(owner) {}
        void AddRef() override;
        void Release() override;
        CTimerSink* GetSafeSink() override { return this; }
        void OnTimer(uint32_t dwTimerId) override;
        void Detach() { m_pOwner.store(nullptr); }

    private:
        std::atomic<CTimerSinkSafe*> m_pOwner;
        long m_nRef = 1;
        CMutex m_lock;
    };

    CTimerSinkSafe() : m_pWrap(new CTimerSinkWrap(this)) {}
    ~CTimerSinkSafe() override;
    CTimerSinkSafe(const CTimerSinkSafe&) = delete;
    CTimerSinkSafe& operator=(const CTimerSinkSafe&) = delete;
    CTimerSink* GetSafeSink() override { return m_pWrap; }

private:
    CTimerSinkWrap* m_pWrap;
};

// The core thread's queue of posted messages and its timer list.
class CMsgTimerQueue {
public:
    // Messages waiting beyond this many refuse further posts.
    static constexpr size_t kMaxWaiting = 1000;

    static CMsgTimerQueue* Instance();

    bool PostMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget);
    bool SetTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot);
    bool KillTimer(CTimerSink* pSink, uint32_t dwTimerId);
    // At most one posted message, then the due timers; true when anything ran.
    bool RunOnce();

    size_t WaitingCount();
    size_t TimerCount();

private:
    struct MsgEntry {
        uint32_t dwMsg;
        uintptr_t data;
        uint16_t wValue;
        CMsgProc* pTarget;
    };
    enum : uint8_t { kPeriodic = 0, kOneShotWaiting = 1, kOneShotFired = 2 };
    struct TimerEntry {
        CTimerSink* pSink;
        uint32_t dwTimerId;
        uint32_t dwInterval;
        uint32_t dwLast;
        uint8_t cState;
    };

    CMsgTimerQueue() = default;
    bool DispatchOneMsg();
    void CollectDueTimers(std::vector<TimerEntry>& due);
    bool RunDueTimers(std::vector<TimerEntry>& due);

    CMutex m_msgLock;
    std::deque<MsgEntry> m_msgs;
    CMutex m_timerLock;
    std::vector<TimerEntry> m_timers;
};

// Posts to the core thread; callable from any thread. False when the queue is full.
bool cmsg_post(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget);
// Sets (or re-arms, keeping its first interval) a core-thread timer.
bool ctimer_set(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot);
// Kills the sink's timer of that id, or all of its timers for id 0.
bool ctimer_kill(CTimerSink* pSink, uint32_t dwTimerId);
