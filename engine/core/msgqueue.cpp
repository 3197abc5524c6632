#include "engine/core/msgqueue.h"

#include "engine/base/log.h"
#include "engine/core/imcore.h"
#include "platform/os/clock.h"

// ---- safe faces ----

class CMsgProcSafe::CMsgProcWrap final : public CWeakWrap<CMsgProc, CMsgProcSafe> {
public:
    using CWeakWrap::CWeakWrap;
    CMsgProc* GetSafeProc() override { return this; }
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override {
        Forward([&](CMsgProcSafe& o) { o.OnMsg(dwMsg, data, wValue); });
    }
};

CMsgProcSafe::CMsgProcSafe() : m_pWrap(new CMsgProcWrap(this, WeakCell())) {}

CMsgProcSafe::~CMsgProcSafe() { m_pWrap->Release(); }

CMsgProc* CMsgProcSafe::GetSafeProc() { return m_pWrap; }

class CTimerSinkSafe::CTimerSinkWrap final : public CWeakWrap<CTimerSink, CTimerSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    CTimerSink* GetSafeSink() override { return this; }
    void OnTimer(uint32_t dwTimerId) override {
        Forward([&](CTimerSinkSafe& o) { o.OnTimer(dwTimerId); });
    }
};

CTimerSinkSafe::CTimerSinkSafe() : m_pWrap(new CTimerSinkWrap(this, WeakCell())) {}

CTimerSinkSafe::~CTimerSinkSafe() { m_pWrap->Release(); }

CTimerSink* CTimerSinkSafe::GetSafeSink() { return m_pWrap; }

// ---- queue ----

CMsgTimerQueue* CMsgTimerQueue::Instance() {
    // Made once even when threads race for it, and never destroyed: posts and
    // timers may still come in while the process is ending.
    static CMsgTimerQueue* instance = new CMsgTimerQueue;
    return instance;
}

bool CMsgTimerQueue::Push(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget,
                          CMsgPayload* pOwned) {
    CMsgProc* target = pTarget ? pTarget->GetSafeProc() : nullptr;
    {
        CAutoLock lock(&m_msgLock);
        if (!m_bOpen) return false;
        if (m_msgs.size() > kMaxWaiting) {
            IMLog(1, "msg", "ERROR: %%%%%%%% Msg Size[%d] > 1000", int(m_msgs.size()));
            return false;
        }
        if (target) target->AddRef();
        m_msgs.push_back({dwMsg, data, wValue, target, pOwned});
    }
    CIMCore::Wake();
    return true;
}

bool CMsgTimerQueue::PostMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget) {
    return Push(dwMsg, data, wValue, pTarget, nullptr);
}

bool CMsgTimerQueue::PostOwned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue,
                               CMsgProc* pTarget) {
    CMsgPayload* p = payload.get();
    if (!Push(dwMsg, reinterpret_cast<uintptr_t>(p), wValue, pTarget, p)) return false;
    payload.release();  // the queue's now
    return true;
}

void CMsgTimerQueue::Drop(MsgEntry& e) {
    if (e.pTarget) e.pTarget->Release();
    delete e.pOwned;
    e.pTarget = nullptr;
    e.pOwned = nullptr;
}

void CMsgTimerQueue::Close(uint64_t opening) {
    std::deque<MsgEntry> dropped;
    {
        CAutoLock lock(&m_msgLock);
        if (opening != m_u64Opening) return;
        m_bOpen = false;
        dropped.swap(m_msgs);
    }
    // Outside the lock: a payload's destructor may post (and be refused).
    for (MsgEntry& e : dropped) Drop(e);
}

void CMsgTimerQueue::Close() {
    uint64_t opening;
    {
        CAutoLock lock(&m_msgLock);
        opening = m_u64Opening;
    }
    Close(opening);
}

uint64_t CMsgTimerQueue::Open() {
    CAutoLock lock(&m_msgLock);
    m_bOpen = true;
    return ++m_u64Opening;
}

bool CMsgTimerQueue::IsOpen() {
    CAutoLock lock(&m_msgLock);
    return m_bOpen;
}

bool CMsgTimerQueue::SetTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot) {
    if (!pSink) return false;
    CTimerSink* sink = pSink->GetSafeSink();
    {
        CAutoLock lock(&m_timerLock);
        uint32_t now = os::GetTickCount();
        uint8_t state = bOneShot ? kOneShotWaiting : kPeriodic;
        bool found = false;
        for (TimerEntry& e : m_timers) {
            if (e.pSink == sink && e.dwTimerId == dwTimerId) {
                // Re-armed from now; the interval stays the one it was made with.
                e.dwLast = now;
                e.cState = state;
                found = true;
                break;
            }
        }
        if (!found) {
            sink->AddRef();
            m_timers.push_back({sink, dwTimerId, dwInterval, now, state});
        }
    }
    // A short new timer must not wait out a long idle sleep.
    CIMCore::Wake();
    return true;
}

bool CMsgTimerQueue::KillTimer(CTimerSink* pSink, uint32_t dwTimerId) {
    if (!pSink) return true;
    CTimerSink* sink = pSink->GetSafeSink();
    std::vector<CTimerSink*> released;
    {
        CAutoLock lock(&m_timerLock);
        for (size_t i = 0; i < m_timers.size();) {
            TimerEntry& e = m_timers[i];
            if (e.pSink == sink && (dwTimerId == 0 || e.dwTimerId == dwTimerId)) {
                released.push_back(e.pSink);
                m_timers.erase(m_timers.begin() + ptrdiff_t(i));
            } else {
                ++i;
            }
        }
    }
    for (CTimerSink* s : released) s->Release();
    return true;
}

bool CMsgTimerQueue::DispatchOneMsg() {
    MsgEntry entry;
    {
        CAutoLock lock(&m_msgLock);
        if (m_msgs.empty()) return false;
        entry = m_msgs.front();
        m_msgs.pop_front();
    }
    bool worked = entry.pTarget != nullptr;
    // A wrap whose owner is gone calls nothing; the payload goes either way.
    if (entry.pTarget) entry.pTarget->OnMsg(entry.dwMsg, entry.data, entry.wValue);
    Drop(entry);
    return worked;
}

void CMsgTimerQueue::CollectDueTimers(std::vector<TimerEntry>& due) {
    std::vector<CTimerSink*> dropped;
    {
        CAutoLock lock(&m_timerLock);
        uint32_t now = os::GetTickCount();
        for (size_t i = 0; i < m_timers.size();) {
            TimerEntry& e = m_timers[i];
            if (e.cState == kOneShotFired) {
                dropped.push_back(e.pSink);
                m_timers.erase(m_timers.begin() + ptrdiff_t(i));
                continue;
            }
            // Elapsed time in wrapping 32-bit ticks: stays right across the wrap.
            if (uint32_t(now - e.dwLast) >= e.dwInterval) {
                if (e.cState == kOneShotWaiting)
                    e.cState = kOneShotFired;
                else
                    e.dwLast = now;
                e.pSink->AddRef();
                due.push_back(e);
            }
            ++i;
        }
    }
    for (CTimerSink* s : dropped) s->Release();
}

bool CMsgTimerQueue::RunDueTimers(std::vector<TimerEntry>& due) {
    bool ran = false;
    for (const TimerEntry& d : due) {
        bool alive = false;
        {
            // An earlier callback of this pass may have killed or re-armed it.
            CAutoLock lock(&m_timerLock);
            for (const TimerEntry& e : m_timers) {
                if (e.pSink == d.pSink && e.dwTimerId == d.dwTimerId && e.dwInterval == d.dwInterval &&
                    e.dwLast == d.dwLast) {
                    alive = true;
                    break;
                }
            }
        }
        if (alive) {
            d.pSink->OnTimer(d.dwTimerId);
            ran = true;
        }
    }
    for (const TimerEntry& d : due) d.pSink->Release();
    return ran;
}

bool CMsgTimerQueue::RunOnce(size_t maxMsgs) {
    bool worked = false;
    // Only what was waiting when the pass began: a message posted by a handler
    // (or in answer to one) waits for the next pass, after the sockets.
    size_t n = WaitingCount();
    if (n > maxMsgs) n = maxMsgs;
    for (size_t i = 0; i < n; ++i)
        if (DispatchOneMsg()) worked = true;
    std::vector<TimerEntry> due;
    CollectDueTimers(due);
    if (!due.empty() && RunDueTimers(due)) worked = true;
    return worked;
}

size_t CMsgTimerQueue::WaitingCount() {
    CAutoLock lock(&m_msgLock);
    return m_msgs.size();
}

size_t CMsgTimerQueue::TimerCount() {
    CAutoLock lock(&m_timerLock);
    return m_timers.size();
}

bool cmsg_post(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget) {
    return CMsgTimerQueue::Instance()->PostMsg(dwMsg, data, wValue, pTarget);
}

bool cmsg_post_owned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue, CMsgProc* pTarget) {
    return CMsgTimerQueue::Instance()->PostOwned(dwMsg, std::move(payload), wValue, pTarget);
}

bool ctimer_set(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot) {
    return CMsgTimerQueue::Instance()->SetTimer(dwInterval, pSink, dwTimerId, bOneShot);
}

bool ctimer_kill(CTimerSink* pSink, uint32_t dwTimerId) {
    return CMsgTimerQueue::Instance()->KillTimer(pSink, dwTimerId);
}
