#pragma once
// The core thread's message queue and timers, the callback interfaces they
// deliver to, and the safe variants whose wraps outlive their owners.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine/core/thread_model.h"
#include "engine/core/weakref.h"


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

// Safe faces: holders get a counted wrap (weakref.h) that forwards to the
// owner while it lives. Owners are made as CWeakFinal<T>.

class CMsgProcSafe : public CMsgProc, public virtual CWeakTarget {
public:
    CMsgProc* GetSafeProc() override;

protected:
    CMsgProcSafe();
    ~CMsgProcSafe() override;

private:
    class CMsgProcWrap;
    CMsgProcWrap* m_pWrap;
};

class CTimerSinkSafe : public CTimerSink, public virtual CWeakTarget {
public:
    CTimerSink* GetSafeSink() override;

protected:
    CTimerSinkSafe();
    ~CTimerSinkSafe() override;

private:
    class CTimerSinkWrap;
    CTimerSinkWrap* m_pWrap;
};

// What a posted message owns: the queue destroys it after the receiver's
// OnMsg has returned, and also when the message is dropped (receiver gone,
// queue full or closed), so nothing posted is ever lost or leaked. The
// receiver sees it as the message's data and must not keep it.
class CMsgPayload {
public:
    virtual ~CMsgPayload() = default;
};

// The core thread's queue of posted messages and its timer list.
class CMsgTimerQueue {
public:
    // Messages waiting beyond this many refuse further posts.
    static constexpr size_t kMaxWaiting = 1000;

    static CMsgTimerQueue* Instance();

    bool PostMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget);
    // The payload is destroyed here when the post is refused.
    bool PostOwned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue, CMsgProc* pTarget);
    bool SetTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot);
    bool KillTimer(CTimerSink* pSink, uint32_t dwTimerId);
    // Up to maxMsgs posted messages, then the due timers; true when anything ran.
    bool RunOnce(size_t maxMsgs = 1);

    // Closed: every waiting message is dropped (payloads destroyed) and posts
    // are refused until Open. The core thread's start opens it (Open returns
    // that opening's number) and its end closes it: Close(number) does
    // nothing once a later Open has happened, so the end of an old core
    // thread never closes the queue of a new one.
    uint64_t Open();
    void Close(uint64_t opening);
    void Close();
    bool IsOpen();

    size_t WaitingCount();
    size_t TimerCount();

private:
    struct MsgEntry {
        uint32_t dwMsg;
        uintptr_t data;
        uint16_t wValue;
        CMsgProc* pTarget;
        CMsgPayload* pOwned;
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
    bool Push(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget, CMsgPayload* pOwned);
    static void Drop(MsgEntry& e);
    bool DispatchOneMsg();
    void CollectDueTimers(std::vector<TimerEntry>& due);
    bool RunDueTimers(std::vector<TimerEntry>& due);

    CMutex m_msgLock;
    std::deque<MsgEntry> m_msgs;
    bool m_bOpen = true;
    uint64_t m_u64Opening = 0;
    CMutex m_timerLock;
    std::vector<TimerEntry> m_timers;
};

// Posts to the core thread; callable from any thread. False when the queue is
// full or closed. data is a plain value passed through untouched.
bool cmsg_post(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget);
// Posts a message that owns its payload (seen by the receiver as data).
// False, the payload destroyed, when the queue refuses it.
bool cmsg_post_owned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue, CMsgProc* pTarget);
// Sets (or re-arms, keeping its first interval) a core-thread timer.
bool ctimer_set(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot);
// Kills the sink's timer of that id, or all of its timers for id 0.
bool ctimer_kill(CTimerSink* pSink, uint32_t dwTimerId);
