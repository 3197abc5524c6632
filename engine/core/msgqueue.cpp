#include "engine/core/msgqueue.h"

#include "engine/base/log.h"
#include "engine/core/imcore.h"
#include "platform/os/clock.h"

namespace {

// Counts under the wrap's own lock; true when the count reached 0.
bool DropRef(long& count, CMutex& lock) {
    CAutoLock guard(&lock);
    return --count == 0;
}

}  // namespace

// ---- wraps ----

void CMsgProcSafe::CMsgProcWrap::AddRef() {
    CAutoLock guard(&m_lock);
    ++m_nRef;
}

void CMsgProcSafe::CMsgProcWrap::Release() {
    if (DropRef(m_nRef, m_lock)) delete this;
}

void CMsgProcSafe::CMsgProcWrap::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) {
    if (CMsgProcSafe* owner = m_pOwner.load()) owner->OnMsg(dwMsg, data, wValue);
}

CMsgProcSafe::~CMsgProcSafe() {
    m_pWrap->Detach();
    m_pWrap->Release();
    m_pWrap = nullptr;
}

void CTimerSinkSafe::CTimerSinkWrap::AddRef() {
    CAutoLock guard(&m_lock);
    ++m_nRef;
}

void CTimerSinkSafe::CTimerSinkWrap::Release() {
    if (DropRef(m_nRef, m_lock)) delete this;
}

void CTimerSinkSafe::CTimerSinkWrap::OnTimer(uint32_t dwTimerId) {
    if (CTimerSinkSafe* owner = m_pOwner.load()) owner->OnTimer(dwTimerId);
}

CTimerSinkSafe::~CTimerSinkSafe() {
    m_pWrap->Detach();
    m_pWrap->Release();
    m_pWrap = nullptr;
}

// ---- queue ----

CMsgTimerQueue* CMsgTimerQueue::Instance() {
    // Made once even when threads race for it, and never destroyed: posts and
    // timers may still come in while the process is ending.
    static CMsgTimerQueue* instance = new CMsgTimerQueue;
    return instance;
}

bool CMsgTimerQueue::PostMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget) {
    CMsgProc* target = pTarget ? pTarget->GetSafeProc() : nullptr;
    {
        CAutoLock lock(&m_msgLock);
        if (m_msgs.size() > kMaxWaiting) {
            IMLog(1, "msg", "ERROR: %%%%%%%% Msg Size[%d] > 1000", int(m_msgs.size()));
            return false;
        }
        if (target) target->AddRef();
        m_msgs.push_back({dwMsg, data, wValue, target});
    }
    CIMCore::Wake();
    return true;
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
    if (!entry.pTarget) return false;
    entry.pTarget->OnMsg(entry.dwMsg, entry.data, entry.wValue);
    entry.pTarget->Release();
    return true;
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

bool CMsgTimerQueue::RunOnce() {
    bool worked = DispatchOneMsg();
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

bool ctimer_set(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot) {
    return CMsgTimerQueue::Instance()->SetTimer(dwInterval, pSink, dwTimerId, bOneShot);
}

bool ctimer_kill(CTimerSink* pSink, uint32_t dwTimerId) {
    return CMsgTimerQueue::Instance()->KillTimer(pSink, dwTimerId);
}
