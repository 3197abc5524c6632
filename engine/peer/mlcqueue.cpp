#include "engine/peer/mlcqueue.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "engine/peer/socketmgr.h"

namespace {

constexpr const char* kModule = "MiniLongCnn:Message";
// The idle wait while a timer stands: the next one may be due within the
// shortest, and the calendar clock it counts is looked at again after the
// longest.
constexpr uint32_t kIdleWaitMinMs = 10;
constexpr uint32_t kIdleWaitMaxMs = 1000;
constexpr uint32_t kExitStopMs = 2000;

std::atomic<bool> g_threadDisabled{false};
std::atomic<MiniLongCnnIdleHook> g_idleHook{nullptr};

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
    if (!m_msgs.Push(dwMsg, data, wValue, pTarget, nullptr)) return false;
    Wake();
    return true;
}

bool CMiniLongCnnMsgQueue::PostOwned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue,
                                     CMsgProc* pTarget) {
    if (!m_msgs.PushOwned(dwMsg, std::move(payload), wValue, pTarget)) return false;
    Wake();
    return true;
}

bool CMiniLongCnnMsgQueue::SetTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot) {
    if (!m_timers.Set(dwInterval, pSink, dwTimerId, bOneShot)) return false;
    Wake();
    return true;
}

bool CMiniLongCnnMsgQueue::KillTimer(CTimerSink* pSink, uint32_t dwTimerId) {
    if (!pSink) return false;
    m_timers.Kill(pSink, dwTimerId);
    return true;
}

bool CMiniLongCnnMsgQueue::RunOnce(size_t maxMsgs) {
    IM_THREAD_ONLY(kLongCnn);
    bool worked = m_msgs.DispatchWaiting(maxMsgs);
    if (m_timers.RunDue()) worked = true;
    return worked;
}

// ---- thread ----

CZRLongCnnThread::CZRLongCnnThread() : CThreadModel("cv-longcnn") { m_bIdlePriority = false; }

CZRLongCnnThread::~CZRLongCnnThread() {
    if (HasThread()) Stop(kExitStopMs);
}

void CZRLongCnnThread::OnStopSignalled() { CMiniLongCnnMsgQueue::Instance()->Wake(); }

void CZRLongCnnThread::OnThreadEnter() {
    ImRegisterThreadKind(os::ThreadKind::kLongCnn);
    m_u64Opening = CMiniLongCnnMsgQueue::Instance()->Open();
}

void CZRLongCnnThread::OnThreadExit() {
    // Messages still waiting are dropped with their payloads, later posts
    // refused; whoever runs the long connection's work now is not checked.
    CMiniLongCnnMsgQueue::Instance()->Close(m_u64Opening);
    if (os::IsOnThreadKind(os::ThreadKind::kLongCnn)) os::SetThreadKindId(os::ThreadKind::kLongCnn, 0);
}

uint32_t CZRLongCnnThread::Run() {
    uint64_t turns = 0;
    while (!IsStopRequested()) {
        ++turns;
        if (MiniLongCnnRunPass()) continue;
        const uint32_t wait = MiniLongCnnIdleWaitMs();
        if (MiniLongCnnIdleHook hook = g_idleHook.load()) hook(wait, turns);
        MiniLongCnnIdleWait(wait);
    }
    return 0;
}

bool MiniLongCnnRunPass() {
    IM_THREAD_ONLY(kLongCnn);
    bool worked = CMiniLongCnnMsgQueue::Instance()->RunOnce();
    if (GetSocketMgr()->Select()) worked = true;
    return worked;
}

uint32_t MiniLongCnnIdleWaitMs() {
    const int64_t next = CMiniLongCnnMsgQueue::Instance()->MsToNextTimer();
    if (next == CMiniLongCnnMsgQueue::kNoTimer) return kMiniLongCnnWaitForever;
    if (os::GetClock().IsManual()) return kIdleWaitMinMs;
    return uint32_t(std::clamp<int64_t>(next, kIdleWaitMinMs, kIdleWaitMaxMs));
}

void MiniLongCnnSetIdleHookForTest(MiniLongCnnIdleHook hook) { g_idleHook.store(hook); }

bool MiniLongCnnIdleWait(uint32_t ms) {
    IM_THREAD_ONLY(kLongCnn);
    CMiniLongCnnMsgQueue* q = CMiniLongCnnMsgQueue::Instance();
    std::vector<pollfd> fds;
    fds.push_back({q->WakeFd(), POLLIN, 0});
    GetSocketMgr()->AddPollFds(fds);
    int r = ::poll(fds.data(), nfds_t(fds.size()), ms == kMiniLongCnnWaitForever ? -1 : int(std::min<uint32_t>(ms, INT32_MAX)));
    if (r <= 0) return false;
    if (fds[0].revents & POLLIN) q->ConsumeWake();
    return true;
}
