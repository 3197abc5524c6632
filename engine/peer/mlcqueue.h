#pragma once
// The long-connection thread and its message queue and timers. Everything of
// the mini long connection runs on this thread: one posted message, the due
// timers and one pass of the peer socket manager per turn, and an idle wait
// of 10 ms when none did work, ended early by a post, a new timer or a
// watched socket becoming ready. Timers count whole seconds of the engine's
// clock (one-second resolution).
#include <cstddef>
#include <cstdint>

#include "engine/core/msgqueue.h"
#include "engine/core/thread_model.h"
#include "platform/os/clock.h"
#include "platform/os/wakeup.h"

// The long connection's timers: whole seconds of the engine's clock, the
// interval (ms) counted in whole seconds; set again, a timer takes the new
// interval.
struct CMiniLongCnnTimerRules {
    using Time = int64_t;
    static Time Now() { return os::GetTime(); }
    static bool Due(Time now, Time start, uint32_t dwInterval) { return start + int64_t(dwInterval / 1000) <= now; }
    static constexpr bool kRenewOnRearm = true;
};

class CMiniLongCnnMsgQueue {
public:
    // Messages waiting beyond this many refuse further posts.
    static constexpr size_t kMaxWaiting = 1000;

    // Creates the queue and the thread on first use and starts the thread
    // (unless a test turned the thread off first).
    static CMiniLongCnnMsgQueue* Instance();
    // Test seam, before the first Instance: no thread is started, the test
    // runs the passes itself (MiniLongCnnRunPass).
    static void DisableThreadForTest();

    // Any thread. False when more than 1000 messages are waiting.
    bool PostMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget);
    // An entry of the same sink and id is restarted from now with the new kind and interval.
    bool SetTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId, bool bOneShot);
    bool SetOneShotTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId) {
        return SetTimer(dwInterval, pSink, dwTimerId, true);
    }
    bool SetRepeatTimer(uint32_t dwInterval, CTimerSink* pSink, uint32_t dwTimerId) {
        return SetTimer(dwInterval, pSink, dwTimerId, false);
    }
    // Runs OnTimer(id) on the next pass, once.
    bool PostAsyncCall(CTimerSink* pSink, uint32_t dwTimerId) { return SetTimer(0, pSink, dwTimerId, true); }
    // Id 0 removes all of the sink's timers.
    bool KillTimer(CTimerSink* pSink, uint32_t dwTimerId);
    // At most one message, then the due timers; true when either did something.
    bool RunOnce();

    // Ends the thread's idle wait; any thread.
    void Wake() { m_wake.Signal(); }
    int WakeFd() const { return m_wake.Fd(); }
    void ConsumeWake() { m_wake.Consume(); }

    size_t WaitingCount() { return m_msgs.Count(); }
    size_t TimerCount() { return m_timers.Count(); }

private:
    CMiniLongCnnMsgQueue() : m_msgs(kMaxWaiting) {}

    CPostedMsgList m_msgs;
    CTimerList<CMiniLongCnnTimerRules> m_timers;
    os::WakeupFd m_wake;
};

// The long-connection thread (normal priority).
class CZRLongCnnThread : public CThreadModel {
public:
    CZRLongCnnThread();
    ~CZRLongCnnThread() override;

protected:
    uint32_t Run() override;
    void OnStopSignalled() override;
};

// One turn of the thread: a queue pass and a socket-manager pass; true when
// either did work. Tests call it in place of the thread.
bool MiniLongCnnRunPass();
// Waits up to ms (real time) for a post, a new timer or a watched socket.
bool MiniLongCnnIdleWait(uint32_t ms);
