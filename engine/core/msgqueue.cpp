/*
 * Carries messages and timers from posting threads to the thread that calls RunOnce. A post takes
 * the target's safe face, queues it under the lock with a reference, then wakes the core; dispatch
 * takes entries out under the lock and calls the handlers after letting it go. Since the queue
 * holds the wrap and not its owner, an owner may be destroyed while messages for it still wait.
 * The list accepts posts only while open, and closing it drops what waits. The free functions at
 * the end forward to the single queue instance.
 */
#include "engine/core/msgqueue.h"

#include <cstdint>

#include "engine/base/log.h"
#include "engine/core/imcore.h"

// ---- safe faces ----

class CMsgProcSafe::CMsgProcWrap final : public CWeakWrap<CMsgProc, CMsgProcSafe> {
public:
    using CWeakWrap::CWeakWrap;
    // A wrap is its own safe face, so posting to one queues that same object.
    CMsgProc* GetSafeProc() override { return this; }
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override {
        Forward([&](CMsgProcSafe& o) { o.OnMsg(dwMsg, data, wValue); });
    }
};

CMsgProcSafe::CMsgProcSafe() : m_pWrap(new CMsgProcWrap(this, WeakCell())) {}

// Released rather than deleted, because queued entries may still hold references to the wrap.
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

// ---- posted-message list ----

bool CPostedMsgList::Push(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget,
                          CMsgPayload* pOwned) {
    // Asked of the target itself, so the target must be alive during the post; afterwards only its
    // safe face is used.
    CMsgProc* target = pTarget ? pTarget->GetSafeProc() : nullptr;
    CAutoLock lock(&m_lock);
    if (!m_bOpen) return false;
    // Tested before adding: with a limit of 1000, a post that finds 1000 waiting is taken as
    // number 1001 and the next is refused. The full callback runs with the lock held.
    if (m_msgs.size() > m_maxWaiting) {
        if (m_onFull) m_onFull(m_msgs.size());
        return false;
    }
    if (target) target->AddRef();
    m_msgs.push_back({dwMsg, data, wValue, target, pOwned});
    return true;
}

void CPostedMsgList::Drop(Entry& e) {
    if (e.pTarget) e.pTarget->Release();
    delete e.pOwned;
    e.pTarget = nullptr;
    e.pOwned = nullptr;
}

// False means that no handler was called: the list was empty, or the message taken had no target.
bool CPostedMsgList::DispatchOne() {
    Entry entry;
    {
        CAutoLock lock(&m_lock);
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

bool CPostedMsgList::PushOwned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue,
                               CMsgProc* pTarget) {
    CMsgPayload* p = payload.get();
    // The handler receives the payload's address as data, as a CMsgPayload pointer, valid only
    // until OnMsg returns. On refusal the unique_ptr still owns the payload and frees it.
    if (!Push(dwMsg, reinterpret_cast<uintptr_t>(p), wValue, pTarget, p)) return false;
    // The dispatching thread may already have deleted the payload here, so the pointer is given up
    // without being touched.
    payload.release();  // the list's now
    return true;
}

bool CPostedMsgList::DispatchWaiting(size_t maxMsgs) {
    // Taken a batch per lock, so that posters and the dispatching thread meet
    // on the lock once per batch rather than once per message.
    constexpr size_t kBatch = 32;
    Entry batch[kBatch];
    // SIZE_MAX marks the count as not yet taken. The first lock fixes it, so messages that
    // handlers post wait for the next call instead of prolonging this one. With 100 waiting and
    // maxMsgs 128, the batches are 32, 32, 32 and 4.
    size_t left = SIZE_MAX;
    bool worked = false;
    while (left > 0) {
        size_t n = 0;
        {
            CAutoLock lock(&m_lock);
            if (left == SIZE_MAX) left = m_msgs.size() < maxMsgs ? m_msgs.size() : maxMsgs;
            while (n < kBatch && n < left && !m_msgs.empty()) {
                batch[n++] = m_msgs.front();
                m_msgs.pop_front();
            }
        }
        if (n == 0) break;
        left -= n;
        const uint64_t closes = m_u64Closes.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) {
            Entry& e = batch[i];
            // A close from a handler drops the rest of the batch with what waits.
            if (m_u64Closes.load(std::memory_order_acquire) != closes) {
                Drop(e);
                // Ends the outer loop too, so messages posted after a reopening are left for a
                // later call.
                left = 0;
                continue;
            }
            // A wrap whose owner is gone calls nothing; the payload goes either way.
            if (e.pTarget) {
                e.pTarget->OnMsg(e.dwMsg, e.data, e.wValue);
                worked = true;
            }
            Drop(e);
        }
    }
    return worked;
}

size_t CPostedMsgList::Count() {
    CAutoLock lock(&m_lock);
    return m_msgs.size();
}

void CPostedMsgList::Close(uint64_t opening) {
    Ring dropped;
    {
        CAutoLock lock(&m_lock);
        // Only the latest opening can be closed: once a second Open has returned 2, a late
        // Close(1) leaves the list and its messages alone.
        if (opening != m_u64Opening) return;
        m_bOpen = false;
        m_u64Closes.fetch_add(1, std::memory_order_acq_rel);
        dropped.swap(m_msgs);
    }
    // Outside the lock: a payload's destructor may post (and be refused).
    for (; !dropped.empty(); dropped.pop_front()) Drop(dropped.front());
}

void CPostedMsgList::Close() {
    uint64_t opening;
    {
        CAutoLock lock(&m_lock);
        opening = m_u64Opening;
    }
    Close(opening);
}

// Opening an already open list keeps its messages but gives a new number, which makes closes with
// the earlier one do nothing.
uint64_t CPostedMsgList::Open() {
    CAutoLock lock(&m_lock);
    m_bOpen = true;
    return ++m_u64Opening;
}

bool CPostedMsgList::IsOpen() {
    CAutoLock lock(&m_lock);
    return m_bOpen;
}

// ---- queue ----

namespace {

// Each %% prints one percent sign, so the line shows four.
void LogFull(size_t waiting) { IMLog(1, "msg", "ERROR: %%%%%%%% Msg Size[%d] > 1000", int(waiting)); }

}  // namespace

CMsgTimerQueue::CMsgTimerQueue() : m_msgs(kMaxWaiting, LogFull) {}

CMsgTimerQueue* CMsgTimerQueue::Instance() {
    // Made once even when threads race for it, and never destroyed: posts and
    // timers may still come in while the process is ending.
    static CMsgTimerQueue* instance = new CMsgTimerQueue;
    return instance;
}

bool CMsgTimerQueue::Push(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget,
                          CMsgPayload* pOwned) {
    if (!m_msgs.Push(dwMsg, data, wValue, pTarget, pOwned)) return false;
    // Woken after the push, so the core finds the message already queued; a refused post wakes
    // nobody.
    CIMCore::Wake();
    return true;
}

bool CMsgTimerQueue::PostMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget) {
    return Push(dwMsg, data, wValue, pTarget, nullptr);
}

bool CMsgTimerQueue::PostOwned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue,
                               CMsgProc* pTarget) {
    if (!m_msgs.PushOwned(dwMsg, std::move(payload), wValue, pTarget)) return false;
    CIMCore::Wake();
    return true;
}

bool CMsgTimerQueue::SetTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot) {
    if (!m_timers.Set(dwInterval, pSink, dwTimerId, bOneShot)) return false;
    // A short new timer must not wait out a long idle sleep.
    CIMCore::Wake();
    return true;
}

// True whether or not such a timer existed. No wake is needed, since a removed timer can at most
// end a sleep too early.
bool CMsgTimerQueue::KillTimer(CTimerSink* pSink, uint32_t dwTimerId) {
    m_timers.Kill(pSink, dwTimerId);
    return true;
}

// Messages go first, so a timer that a handler kills does not fire in the same pass. maxMsgs
// limits the messages only, and the result tells whether a handler or timer ran.
bool CMsgTimerQueue::RunOnce(size_t maxMsgs) {
    bool worked = m_msgs.DispatchWaiting(maxMsgs);
    if (m_timers.RunDue()) worked = true;
    return worked;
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
