#pragma once
// The long-connection thread and its message queue and timers. Everything of
// the mini long connection runs on this thread: per turn the posted messages
// that were waiting when the turn began, at most kMsgsPerPass (one: each
// message's sends reach the sockets before the next is handled), the due
// timers and one pass of the peer socket manager. When none did work the
// thread waits until the next timer is due (at least 10 ms, at most a
// second, so that a step of the calendar clock is seen), and with no timer
// standing until it is woken: a post, a new timer or a watched socket
// becoming ready end the wait at once. The drain is the core queue's
// (CPostedMsgList::DispatchWaiting). Timers count whole seconds of the
// engine's clock (one-second resolution).
//
// A posted message may own its payload (PostOwned): the queue destroys it
// exactly once, after the receiver's OnMsg has returned, when the receiver's
// safe face is cut, when the post is refused (queue full) or when the thread
// ends with the message still waiting (the queue is closed then).
#include <cstddef>
#include <cstdint>
#include <memory>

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
    // From now (the clock's milliseconds) to the start of the second it is due in.
    static int64_t MsUntil(Time start, uint32_t dwInterval) {
        return (start + int64_t(dwInterval / 1000)) * 1000 - os::GetTimeMs();
    }
    static constexpr bool kRenewOnRearm = true;
};

class CMiniLongCnnMsgQueue {
public:
    // Messages waiting beyond this many refuse further posts.
    static constexpr size_t kMaxWaiting = 1000;
    // Posted messages one turn handles at most.
    static constexpr size_t kMsgsPerPass = 1;

    // Creates the queue and the thread on first use and starts the thread
    // (unless a test turned the thread off first).
    static CMiniLongCnnMsgQueue* Instance();
    // Test seam, before the first Instance: no thread is started, the test
    // runs the passes itself (MiniLongCnnRunPass).
    static void DisableThreadForTest();

    // Any thread. False when more than 1000 messages are waiting or the
    // thread has ended. data is a plain value passed through untouched.
    bool PostMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue, CMsgProc* pTarget);
    // Any thread. A message that owns its payload (the receiver's data);
    // false, the payload destroyed, when the queue refuses it.
    bool PostOwned(uint32_t dwMsg, std::unique_ptr<CMsgPayload> payload, uint16_t wValue, CMsgProc* pTarget);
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
    // The messages waiting when the pass began (at most maxMsgs), then the
    // due timers; true when either did something.
    bool RunOnce(size_t maxMsgs = kMsgsPerPass);

    // Closed: every waiting message is dropped (payloads destroyed) and posts
    // are refused until Open. The thread opens the queue when it starts and
    // closes it when it ends; Close(number) does nothing once a later Open
    // has happened.
    uint64_t Open() { return m_msgs.Open(); }
    void Close(uint64_t opening) { m_msgs.Close(opening); }
    bool IsOpen() { return m_msgs.IsOpen(); }

    // Ends the thread's idle wait; any thread.
    void Wake() { m_wake.Signal(); }
    int WakeFd() const { return m_wake.Fd(); }
    void ConsumeWake() { m_wake.Consume(); }

    size_t WaitingCount() { return m_msgs.Count(); }
    size_t TimerCount() { return m_timers.Count(); }
    // Milliseconds of the clock until the earliest timer still to fire is
    // due (0 or less: due now); kNoTimer when none stands.
    static constexpr int64_t kNoTimer = CTimerList<CMiniLongCnnTimerRules>::kNoneDue;
    int64_t MsToNextTimer() { return m_timers.MsToNextDue(); }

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
    void OnThreadEnter() override;
    void OnThreadExit() override;
    uint32_t Run() override;
    void OnStopSignalled() override;

private:
    uint64_t m_u64Opening = 0;  // the queue opening this thread made
};

// One turn of the thread: a queue pass and a socket-manager pass; true when
// either did work. Tests call it in place of the thread.
bool MiniLongCnnRunPass();
// The idle wait's length: kMiniLongCnnWaitForever (until woken) when no
// timer stands, else the time until the next one is due, within 10 ms and a
// second. With a manual clock at most 10 ms while a timer stands: that clock
// moves only when a test moves it, and nothing wakes the wait then.
constexpr uint32_t kMiniLongCnnWaitForever = UINT32_MAX;
uint32_t MiniLongCnnIdleWaitMs();
// Waits up to ms (real time; kMiniLongCnnWaitForever: no limit) for a post,
// a new timer or a watched socket.
bool MiniLongCnnIdleWait(uint32_t ms);
// Test seam: told on the thread, before each of its idle waits, the wait it
// makes and the turns it has made so far (null: nothing is told).
using MiniLongCnnIdleHook = void (*)(uint32_t waitMs, uint64_t turns);
void MiniLongCnnSetIdleHookForTest(MiniLongCnnIdleHook hook);
