#pragma once
// The core thread, its socket table and the socket base bound to it.
#include <cstdint>
#include <functional>

#include "engine/core/msgqueue.h"
#include "engine/core/thread_model.h"
#include "platform/os/clock.h"
#include "platform/os/wakeup.h"

struct pollfd;

// Events passed to a registered socket's target: OnMsg(event, target, socket & 0xFFFF).
enum : uint32_t {
    IMCORE_EVT_WRITE = 4097,  // writable
    IMCORE_EVT_READ = 4098,   // readable with data waiting
    IMCORE_EVT_CLOSE = 4099,  // closed or in error; the entry has left the table
    IMCORE_EVT_IDLE = 4100,   // once per pass; once a second while waiting for both read and write
};

// Interest flags; each is cleared when its event fires.
enum : uint32_t {
    IMCORE_WANT_READ = 1,
    IMCORE_WANT_WRITE = 2,
    // Kept from registration on, untouched by cskt_setflags: the target reads
    // the socket itself until it has what waits and hears the peer's close
    // from its own read, so a readable socket is passed on without first
    // asking how many bytes wait.
    IMCORE_READS_OWN_END = 0x100,
};

constexpr int kCoreMaxSockets = 32;

// cskt_setidle: the socket's target needs no idle event until it asks again.
constexpr uint32_t IMCORE_IDLE_WHEN_ASKED = UINT32_MAX;

// Id of the core thread, 0 until cskt_init has started it.
uint32_t GetCoreThreadId();
// True on the core thread (never before cskt_init).
bool IsOnCoreThread();

// Starts the core thread once; its id, or 0 on failure and on every later call.
uint32_t cskt_init();
// Binary search; pos receives the entry's place, or where it would go.
// False also when refused (pos is then -1).
bool cskt_find(int nSocket, int* pPos);
// 0, or -1 when refused.
int cskt_add(int nSocket, int nProtocol, uint32_t dwFlags, CMsgProc* pTarget);
// Sets or clears the bits of mask as values says; 0, or -1 when refused.
int cskt_setflags(int nSocket, uint32_t dwMask, uint32_t dwValues);
void cskt_remove(int nSocket);
// When the socket's target next needs an idle event: within ms of the clock
// (0: in the next pass), or IMCORE_IDLE_WHEN_ASKED: not before it asks again.
// Each pass still brings every socket its idle event; this tells how long an
// idle core may sleep for the socket's sake. The pass that meets the time
// forgets it (the target asks again from its OnIdle, as it asks for events).
// A socket that never asked is given idle events at least as often as the
// back-off (200, 400, 800, 800 ... ms). 0, or -1 when refused.
int cskt_setidle(int nSocket, uint32_t dwMs);

// The core thread: socket events, then up to 128 messages and the due timers,
// then a poll of the table per pass (without waiting while messages are
// queued). An idle pass sleeps until the one deadline of the loop: the next
// timer due, the next idle event a socket asked for (cskt_setidle), and, while
// a socket that never asked is in the table, the back-off of 200, 400, 800,
// 800 ... ms; with none of these it sleeps until woken. A post, a new timer, a
// watched socket, a move of a manual clock and Stop end the sleep early. A
// pass whose queue ran nothing sleeps in its poll of the table, so an idle
// turn makes one poll; a pass that ran all that waited leaves its look to the
// next pass's poll.
class CIMCore : public CThreadModel {
public:
    ~CIMCore() override;

    static CIMCore& Instance();
    // Opens the core queue, then starts the thread (CThreadModel::Start).
    bool Start();
    // Ends the core thread's idle sleep; callable from any thread.
    static void Wake();

    // Test seam: when set, every idle sleep calls hook(ms) on the core thread
    // in place of its own wait (the hook may call IdleWait itself); ms is the
    // sleep in ms of the clock, os::kNoDeadline when it has no end.
    using WaitHook = std::function<void(uint32_t ms)>;
    void SetWaitHook(WaitHook hook);

    // Core thread only: waits up to ms of real time (os::kNoDeadline: with no
    // end) for the watched sockets or a Wake; true when woken before the time
    // ran out.
    bool IdleWait(uint32_t ms);

    // System calls that the core loop and the core sockets made so far on
    // the calling thread (waits, changes to the wait set, wake-up reads, receives and sends).
    static uint64_t SysCallCount();
    static void CountSysCall();
    // Polls with a time-out the core made so far (each may have slept): its
    // idle sleeps', whether taken in the select pass of a pass whose queue ran
    // nothing or (with a wait hook) in IdleWait.
    uint64_t TimedPollCount() const { return m_u64TimedPolls.load(); }
    // Writes to the wake-up descriptor so far: one per Wake that found the
    // core waiting with no earlier wake-up still unread.
    uint64_t WakeWrites() const { return m_wake.Writes(); }
    // Passes of the loop so far.
    uint64_t PassCount() const { return m_u64Passes.load(std::memory_order_relaxed); }
    // True while the core waits in an idle sleep.
    bool Sleeping() const { return m_bPolling.load(std::memory_order_seq_cst); }

protected:
    uint32_t Run() override;
    void OnThreadEnter() override;
    void OnThreadExit() override;
    void OnStopSignalled() override;

private:
    CIMCore();
    void PostIdleEvents();
    // One select pass; with sleepMs, it is also the pass's idle sleep: the
    // poll waits up to sleepMs and slept tells that it did (socket events it
    // finds are dispatched as a look's would be).
    bool Select(int sleepMs, bool& slept);
    // The idle sleep of this pass: realMs of real time (-1: until woken),
    // clockMs in the clock's ms for a wait hook.
    void PlanSleep(uint32_t backoff, int& realMs, uint32_t& clockMs);
    void IdleSleep(uint32_t clockMs, int realMs);
    // A poll of the wake-up descriptor and the table's sockets (fds[0] is the
    // wake-up). A Wake made while the core is awake writes nothing; one made
    // since the pass began (or the last poll) turns the wait into a look.
    // woken: such a Wake was taken. waited: the poll was given a time-out
    // (no Wake had come in before it).
    int Poll(pollfd* fds, int nfds, int ms, bool& woken, bool* waited = nullptr);
    // The wait itself, as poll() of fds (fds[0] the wake-up, the sockets
    // after it sorted by descriptor) reports it; a wake-up it takes needs no
    // read.
    int Wait(pollfd* fds, int nfds, int ms);

    os::WakeupFd m_wake;
    // Set while the core waits in poll; a Wake signals the descriptor only then.
    std::atomic<bool> m_bPolling{false};
    // Every Wake counts; the core notes the count at the start of each pass.
    std::atomic<uint64_t> m_u64Wakes{0};
    uint64_t m_u64WakesSeen = 0;
    std::atomic<uint64_t> m_u64TimedPolls{0};
    std::atomic<uint64_t> m_u64Passes{0};
    // The deadline of the sleep planned last, as a tick of the clock it was
    // read from: a clock moved by hand (tests) wakes the sleep only when it
    // reaches it, or when another clock is installed.
    std::atomic<bool> m_bSleepTimed{false};
    std::atomic<uint32_t> m_dwSleepUntil{0};
    std::atomic<os::Clock*> m_pPlanClock{nullptr};
    bool DeadlineReached() const;
    static void OnClockMoved(void*);
    std::atomic<uint64_t> m_u64Opening{0};  // the queue opening of the latest Start
    CMutex m_hookLock;
    WaitHook m_hook;
    std::atomic<bool> m_bHooked{false};  // a wait hook is set
};

// Socket base registered with the core socket table; its events arrive as
// OnRead, OnWrite, OnClose and OnIdle on the core thread.
class CSynSocket : public CMsgProcSafe {
public:
    explicit CSynSocket(int nProtocol);
    // Unregisters and closes a held handle.
    ~CSynSocket() override;

    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
    virtual void OnRead() = 0;
    virtual void OnWrite() = 0;
    virtual void OnClose() = 0;
    virtual void OnIdle() = 0;

    // Asks for events (core thread only): registers on first use, else
    // updates the interest bits of mask to values.
    bool SetEvents(uint32_t dwMask, uint32_t dwValues);
    // Tells the table when the next idle event is needed (cskt_setidle);
    // false, and nothing told, off the core thread or while not registered.
    bool SetIdleDue(uint32_t dwMs);
    // Unregisters and hands the handle over without closing it.
    int Detach();
    void Unregister();
    int GetSocket() const { return m_hSocket; }

protected:
    int m_hSocket = -1;
    int m_nProtocol;
    bool m_bAsync = true;
    // Kept bits (IMCORE_READS_OWN_END) given with the registration.
    uint32_t m_dwOwnFlags = 0;
};
