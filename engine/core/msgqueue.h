#pragma once
// The core thread's message queue and timers, the callback interfaces they
// deliver to, and the safe variants whose wraps outlive their owners.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <memory>
#include <vector>

#include "engine/core/thread_model.h"
#include "engine/core/weakref.h"
#include "platform/os/clock.h"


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
// receiver sees it as the message's data (PayloadOf) and must not keep it.
class CMsgPayload {
public:
    virtual ~CMsgPayload() = default;
};

// The payload a receiver's OnMsg got as data, as the type it was posted as.
template <class T>
T* PayloadOf(uintptr_t data) {
    return static_cast<T*>(reinterpret_cast<CMsgPayload*>(data));
}

// A bounded list of posted messages: any thread posts, one thread
// dispatches. A message holds a counted reference to its receiver's safe
// face and may own a payload; both go when it is dispatched or dropped.
class CPostedMsgList {
public:
    // Told, under the list's lock, how many wait when a post is refused as full.
    using FullHook = void (*)(size_t waiting);
    // Posted messages a thread's pass handles at most, so that its sockets and
    // timers still get their turn while a burst drains.
    static constexpr size_t kMsgsPerPass = 128;

    // More than maxWaiting messages waiting refuse further posts.
    explicit CPostedMsgList(size_t maxWaiting, FullHook onFull = nullptr)
        : m_maxWaiting(maxWaiting), m_onFull(onFull) {}

    // False, and nothing taken (the payload stays the caller's), when the
    // list is closed or full.
    bool Push(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget, CMsgPayload* pOwned);
    // A message that owns its payload (the receiver's data); false, the
    // payload destroyed, when the list refuses it.
    bool PushOwned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue, CMsgProc* pTarget);
    // The oldest message to its receiver; false when none waited or it had none.
    bool DispatchOne();
    // One pass's messages: only those waiting when it began, at most
    // maxMsgs, so that a message posted by a handler (or in answer to one)
    // waits for the next pass. True when any reached a receiver.
    bool DispatchWaiting(size_t maxMsgs);
    size_t Count();

    // Closed: every waiting message is dropped and posts are refused until
    // Open, which returns that opening's number; Close(number) does nothing
    // once a later Open has happened. A list starts open.
    uint64_t Open();
    void Close(uint64_t opening);
    void Close();
    bool IsOpen();
    // How often the list was closed: a message posted before a close it did
    // not outlive was dropped unrun.
    uint64_t CloseCount() const { return m_u64Closes.load(std::memory_order_acquire); }

private:
    struct Entry {
        uint32_t dwMsg;
        uintptr_t data;
        uint16_t wValue;
        CMsgProc* pTarget;
        CMsgPayload* pOwned;
    };
    static void Drop(Entry& e);
    // First in, first out, in one block that doubles when full and is kept:
    // a steady stream of posts allocates nothing.
    class Ring {
    public:
        bool empty() const { return m_count == 0; }
        size_t size() const { return m_count; }
        Entry& front() { return m_buf[m_head]; }
        void pop_front() {
            m_head = (m_head + 1) & (m_buf.size() - 1);
            --m_count;
        }
        void push_back(const Entry& e) {
            if (m_count == m_buf.size()) Grow();
            m_buf[(m_head + m_count) & (m_buf.size() - 1)] = e;
            ++m_count;
        }
        void swap(Ring& o) {
            m_buf.swap(o.m_buf);
            std::swap(m_head, o.m_head);
            std::swap(m_count, o.m_count);
        }

    private:
        void Grow() {
            std::vector<Entry> bigger(m_buf.empty() ? 64 : m_buf.size() * 2);
            for (size_t i = 0; i < m_count; ++i) bigger[i] = m_buf[(m_head + i) & (m_buf.size() - 1)];
            m_buf.swap(bigger);
            m_head = 0;
        }
        std::vector<Entry> m_buf;  // a power of two long
        size_t m_head = 0, m_count = 0;
    };

    const size_t m_maxWaiting;
    const FullHook m_onFull;
    CMutex m_lock;
    Ring m_msgs;
    bool m_bOpen = true;
    uint64_t m_u64Opening = 0;
    std::atomic<uint64_t> m_u64Closes{0};
};

// A list of timers by sink and id; any thread sets and kills them, one
// thread runs the due ones. Rules give what differs between the threads:
//   using Time = ...;            the clock's unit
//   static Time Now();
//   static bool Due(Time now, Time start, uint32_t dwInterval);
//   static constexpr bool kRenewOnRearm;
// Setting a timer again restarts it from now with the new kind; with
// kRenewOnRearm it also takes the new interval and a new serial number, and a
// collected timer still runs only while its serial is unchanged; without it
// the interval stays the one it was made with and a collected timer runs
// while its interval and start are unchanged.
template <class Rules>
class CTimerList {
public:
    using Time = typename Rules::Time;

    // False for no sink. The sink's safe face is held while the timer stands.
    bool Set(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot) {
        if (!pSink) return false;
        CTimerSink* sink = pSink->GetSafeSink();
        CAutoLock lock(&m_lock);
        Time now = Rules::Now();
        uint8_t state = bOneShot ? kOneShotWaiting : kPeriodic;
        for (Entry& e : m_timers) {
            if (e.pSink == sink && e.dwTimerId == dwTimerId) {
                e.start = now;
                e.cState = state;
                if constexpr (Rules::kRenewOnRearm) {
                    e.dwInterval = dwInterval;
                    e.ullSerial = ++m_ullSerial;
                }
                return true;
            }
        }
        sink->AddRef();
        m_timers.push_back({sink, dwTimerId, dwInterval, now, state, ++m_ullSerial});
        return true;
    }

    // The sink's timer of that id, or all of its timers for id 0.
    void Kill(CTimerSink* pSink, uint32_t dwTimerId) {
        if (!pSink) return;
        CTimerSink* sink = pSink->GetSafeSink();
        std::vector<CTimerSink*> released;
        {
            CAutoLock lock(&m_lock);
            for (size_t i = 0; i < m_timers.size();) {
                Entry& e = m_timers[i];
                if (e.pSink == sink && (dwTimerId == 0 || e.dwTimerId == dwTimerId)) {
                    released.push_back(e.pSink);
                    m_timers.erase(m_timers.begin() + ptrdiff_t(i));
                } else {
                    ++i;
                }
            }
        }
        for (CTimerSink* s : released) s->Release();
    }

    // Drops the one-shots fired on an earlier pass, then runs the due timers;
    // true when any ran.
    bool RunDue() {
        std::vector<Entry> due;
        CollectDue(due);
        if (due.empty()) return false;
        bool ran = false;
        for (const Entry& d : due) {
            if (StillArmed(d)) {
                d.pSink->OnTimer(d.dwTimerId);
                ran = true;
            }
        }
        for (const Entry& d : due) d.pSink->Release();
        return ran;
    }

    size_t Count() {
        CAutoLock lock(&m_lock);
        return m_timers.size();
    }

    // Milliseconds until the earliest timer still to fire is due (0 or less
    // when one is due now); kNoneDue when none stands. Needs
    //   static int64_t MsUntil(Time start, uint32_t dwInterval);
    // of the rules.
    static constexpr int64_t kNoneDue = INT64_MAX;
    int64_t MsToNextDue() {
        CAutoLock lock(&m_lock);
        int64_t next = kNoneDue;
        for (const Entry& e : m_timers)
            if (e.cState != kOneShotFired) next = std::min(next, Rules::MsUntil(e.start, e.dwInterval));
        return next;
    }

private:
    enum : uint8_t { kPeriodic = 0, kOneShotWaiting = 1, kOneShotFired = 2 };
    struct Entry {
        CTimerSink* pSink;
        uint32_t dwTimerId;
        uint32_t dwInterval;
        Time start;
        uint8_t cState;
        uint64_t ullSerial;  // tells a re-armed entry from the one collected
    };

    void CollectDue(std::vector<Entry>& due) {
        std::vector<CTimerSink*> dropped;
        {
            CAutoLock lock(&m_lock);
            Time now = Rules::Now();
            for (size_t i = 0; i < m_timers.size();) {
                Entry& e = m_timers[i];
                if (e.cState == kOneShotFired) {
                    dropped.push_back(e.pSink);
                    m_timers.erase(m_timers.begin() + ptrdiff_t(i));
                    continue;
                }
                if (Rules::Due(now, e.start, e.dwInterval)) {
                    if (e.cState == kOneShotWaiting)
                        e.cState = kOneShotFired;
                    else
                        e.start = now;
                    e.pSink->AddRef();
                    due.push_back(e);
                }
                ++i;
            }
        }
        for (CTimerSink* s : dropped) s->Release();
    }

    // An earlier callback of this pass may have killed or re-armed it.
    bool StillArmed(const Entry& d) {
        CAutoLock lock(&m_lock);
        for (const Entry& e : m_timers) {
            if (e.pSink != d.pSink || e.dwTimerId != d.dwTimerId) continue;
            if constexpr (Rules::kRenewOnRearm)
                return e.ullSerial == d.ullSerial;
            else
                return e.dwInterval == d.dwInterval && e.start == d.start;
        }
        return false;
    }

    CMutex m_lock;
    std::vector<Entry> m_timers;
    uint64_t m_ullSerial = 0;
};

// The core thread's timers: wrapping 32-bit ticks in ms; set again, a timer
// keeps the interval it was made with.
struct CCoreTimerRules {
    using Time = uint32_t;
    static Time Now() { return os::GetTickCount(); }
    // Elapsed time in wrapping 32-bit ticks: stays right across the wrap.
    static bool Due(Time now, Time start, uint32_t dwInterval) { return uint32_t(now - start) >= dwInterval; }
    static int64_t MsUntil(Time start, uint32_t dwInterval) {
        return int64_t(dwInterval) - int64_t(uint32_t(Now() - start));
    }
    static constexpr bool kRenewOnRearm = false;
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
    // The posted messages of one pass (DispatchWaiting, at most maxMsgs), then
    // the due timers; true when anything ran.
    bool RunOnce(size_t maxMsgs = 1);

    // Closed: every waiting message is dropped (payloads destroyed) and posts
    // are refused until Open. The core thread's start opens it (Open returns
    // that opening's number) and its end closes it: Close(number) does
    // nothing once a later Open has happened, so the end of an old core
    // thread never closes the queue of a new one.
    uint64_t Open() { return m_msgs.Open(); }
    void Close(uint64_t opening) { m_msgs.Close(opening); }
    void Close() { m_msgs.Close(); }
    bool IsOpen() { return m_msgs.IsOpen(); }
    uint64_t CloseCount() const { return m_msgs.CloseCount(); }

    size_t WaitingCount() { return m_msgs.Count(); }
    size_t TimerCount() { return m_timers.Count(); }
    // Milliseconds of the clock until the next timer is due (0 or less: one
    // is due now); kNoTimer when none stands.
    static constexpr int64_t kNoTimer = CTimerList<CCoreTimerRules>::kNoneDue;
    int64_t MsToNextTimer() { return m_timers.MsToNextDue(); }

private:
    CMsgTimerQueue();
    bool Push(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget, CMsgPayload* pOwned);

    CPostedMsgList m_msgs;
    CTimerList<CCoreTimerRules> m_timers;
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
