#include "engine/peer/mlcqueue.h"

#include <poll.h>

#include <atomic>

#include "engine/base/log.h"
#include "engine/peer/socketmgr.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kModule = "MiniLongCnn:Message";
constexpr uint32_t kIdleSleepMs = 10;
constexpr uint32_t kExitStopMs = 2000;

std::atomic<bool> g_threadDisabled{false};

CZRLongCnnThread& Thread() {
    // Stopped when the process ends, before the statics it uses go.
    static CZRLongCnnThread thread;
    return thread;
}

}  // namespace

CMiniLongCnnMsgQueue* CMiniLongCnnMsgQueue::Instance() {
    // Never destroyed: other threads may still post while the process ends.
    static CMiniLongCnnMsgQueue* queue = new CMiniLongCnnMsgQueue;
    // The thread's passes use the queue, so it starts once the queue stands.
    static const bool started = [] {
        if (g_threadDisabled.load()) return false;
        if (!Thread().Start()) IMLog(1, kModule, "Start MiniLongCnn thread error");
        IMLog(2, kModule, "Start MiniLongCnn thread");
        return true;
    }();
    (void)started;
    return queue;
}

void CMiniLongCnnMsgQueue::DisableThreadForTest() { g_threadDisabled.store(true); }

bool CMiniLongCnnMsgQueue::PostMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget) {
    CMsgProc* target = pTarget ? pTarget->GetSafeProc() : nullptr;
    {
        CAutoLock lock(&m_msgLock);
        if (m_msgs.size() > kMaxWaiting) return false;
        if (target) target->AddRef();
        m_msgs.push_back({dwMsg, data, wValue, target});
    }
    Wake();
    return true;
}

bool CMiniLongCnnMsgQueue::SetTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot) {
    if (!pSink) return false;
    CTimerSink* sink = pSink->GetSafeSink();
    {
        CAutoLock lock(&m_timerLock);
        int64_t now = os::GetTime();
        uint8_t kind = bOneShot ? kOneShot : kRepeat;
        bool found = false;
        for (TimerEntry& e : m_timers) {
            if (e.pSink == sink && e.dwTimerId == dwTimerId) {
                e.llStart = now;
                e.cKind = kind;
                e.dwInterval = dwInterval;
                e.ullSerial = ++m_ullSerial;
                found = true;
                break;
            }
        }
        if (!found) {
            sink->AddRef();
            m_timers.push_back({sink, dwTimerId, dwInterval, now, kind, ++m_ullSerial});
        }
    }
    Wake();
    return true;
}

bool CMiniLongCnnMsgQueue::KillTimer(CTimerSink* pSink, uint32_t dwTimerId) {
    if (!pSink) return false;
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

bool CMiniLongCnnMsgQueue::DispatchOneMsg() {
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

bool CMiniLongCnnMsgQueue::RunDueTimers() {
    std::vector<TimerEntry> due;
    std::vector<CTimerSink*> dropped;
    {
        CAutoLock lock(&m_timerLock);
        int64_t now = os::GetTime();
        for (size_t i = 0; i < m_timers.size();) {
            TimerEntry& e = m_timers[i];
            if (e.cKind == kOneShotFired) {
                dropped.push_back(e.pSink);
                m_timers.erase(m_timers.begin() + ptrdiff_t(i));
                continue;
            }
            if (e.llStart + int64_t(e.dwInterval / 1000) <= now) {
                if (e.cKind == kOneShot)
                    e.cKind = kOneShotFired;
                else
                    e.llStart = now;
                e.pSink->AddRef();
                due.push_back(e);
            }
            ++i;
        }
    }
    for (CTimerSink* s : dropped) s->Release();
    bool ran = false;
    for (size_t i = 0; i < due.size(); ++i) {
        const TimerEntry& d = due[i];
        bool alive = i == 0;
        if (!alive) {
            // An earlier callback of this pass may have killed or restarted it.
            CAutoLock lock(&m_timerLock);
            for (const TimerEntry& e : m_timers) {
                if (e.pSink == d.pSink && e.dwTimerId == d.dwTimerId && e.ullSerial == d.ullSerial) {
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

bool CMiniLongCnnMsgQueue::RunOnce() {
    bool worked = DispatchOneMsg();
    if (RunDueTimers()) worked = true;
    return worked;
}

size_t CMiniLongCnnMsgQueue::WaitingCount() {
    CAutoLock lock(&m_msgLock);
    return m_msgs.size();
}

size_t CMiniLongCnnMsgQueue::TimerCount() {
    CAutoLock lock(&m_timerLock);
    return m_timers.size();
}

// ---- thread ----

CZRLongCnnThread::CZRLongCnnThread() { m_bIdlePriority = false; }

CZRLongCnnThread::~CZRLongCnnThread() {
    if (HasThread()) Stop(kExitStopMs);
}

void CZRLongCnnThread::OnStopSignalled() { CMiniLongCnnMsgQueue::Instance()->Wake(); }

uint32_t CZRLongCnnThread::Run() {
    while (!IsStopRequested()) {
        if (!MiniLongCnnRunPass()) MiniLongCnnIdleWait(kIdleSleepMs);
    }
    return 0;
}

bool MiniLongCnnRunPass() {
    bool worked = CMiniLongCnnMsgQueue::Instance()->RunOnce();
    if (GetSocketMgr()->Select()) worked = true;
    return worked;
}

bool MiniLongCnnIdleWait(uint32_t ms) {
    CMiniLongCnnMsgQueue* q = CMiniLongCnnMsgQueue::Instance();
    std::vector<pollfd> fds;
    fds.push_back({q->WakeFd(), POLLIN, 0});
    GetSocketMgr()->AddPollFds(fds);
    int r = ::poll(fds.data(), nfds_t(fds.size()), int(ms));
    if (r <= 0) return false;
    if (fds[0].revents & POLLIN) q->ConsumeWake();
    return true;
}
