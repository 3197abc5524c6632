#include "engine/core/imcore.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"

namespace {

constexpr const char* kModule = "imcore";
constexpr const char* kOffThread = "It's not safe calling cskt_xxx in custom thread context!";
// How long the process end waits for the core thread to finish its pass. The
// core thread runs at idle priority: on a busy machine a pass can take a
// while, and a thread still running at the end of the wait ends the process
// there.
constexpr uint32_t kExitStopMs = 10000;
// The process's status when it ends there because the core thread did not stop.
constexpr int kCoreHungExitStatus = 1;
// A socket waiting to write (and read) hears the idle round this often, so
// that its owner's time-outs still run while the peer takes nothing.
constexpr uint32_t kStuckIdleMs = 1000;

// What an entry's target said of its next idle event (cskt_setidle).
enum : uint8_t {
    kIdleNotTold = 0,  // never said: the back-off's cadence
    kIdleAt = 1,       // by idleDue
    kIdleWhenAsked = 2,
};

struct SocketEntry {
    int socket;
    int protocol;
    uint32_t flags;
    CMsgProc* target;
    uint32_t idleTick;  // when it last had an idle event
    uint8_t idleMode;
    uint32_t idleDue;  // tick of the idle event asked for (kIdleAt)
};

// Waiting for both read and write: its idle event comes only every kStuckIdleMs.
bool Stuck(const SocketEntry& e) {
    return (e.flags & (IMCORE_WANT_READ | IMCORE_WANT_WRITE)) == (IMCORE_WANT_READ | IMCORE_WANT_WRITE);
}

struct CoreEvent {
    uint32_t event;
    CMsgProc* target;
    int socket;
};

// Owned by the core thread; no lock.
SocketEntry g_table[kCoreMaxSockets];
int g_count = 0;
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_initCalled{false};
std::atomic<CIMCore*> g_core{nullptr};
// The queue opening that the running core thread was started with.
thread_local uint64_t t_u64Opening = 0;
thread_local uint64_t t_u64SysCalls = 0;

void ClearEntry(SocketEntry& e) { e = {-1, 0, 0, nullptr, 0, kIdleNotTold, 0}; }

// The core thread's wait. The table's sockets are watched level-triggered
// (reported as poll reports them); the wake-up descriptor edge-triggered, so
// that a wake-up ends one wait and needs no read before the next. What the
// epoll set holds for the table is mirrored here, sorted by descriptor, and
// brought up to date before each wait with a call only for what changed.
// Each core thread has its own (a core thread left to end by itself after a
// Stop keeps its set); -1 where epoll could not be had, and the wait is then
// a plain poll of the wake-up and the sockets.
struct Watch {
    int fd;
    uint32_t events;
};
constexpr uint32_t kWatchStale = ~0u;  // set again before the next wait
thread_local int g_epoll = -1;
thread_local Watch g_watch[kCoreMaxSockets];
thread_local int g_watchCount = 0;

int FindWatch(int fd) {
    const Watch* w = std::lower_bound(g_watch, g_watch + g_watchCount, fd,
                                      [](const Watch& a, int f) { return a.fd < f; });
    return w != g_watch + g_watchCount && w->fd == fd ? int(w - g_watch) : -1;
}

uint32_t EpollEvents(short pollEvents) {
    uint32_t ev = 0;
    if (pollEvents & POLLIN) ev |= EPOLLIN;
    if (pollEvents & POLLOUT) ev |= EPOLLOUT;
    return ev;
}

int WatchCtl(int op, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    CIMCore::CountSysCall();
    return ::epoll_ctl(g_epoll, op, fd, &ev);
}

// A descriptor leaving the table: dropped from the epoll set at once, while
// it is still open (its owner closes it or hands it on next).
void Unwatch(int fd) {
    const int at = g_epoll >= 0 ? FindWatch(fd) : -1;
    if (at < 0) return;
    WatchCtl(EPOLL_CTL_DEL, fd, 0);
    std::copy(g_watch + at + 1, g_watch + g_watchCount, g_watch + at);
    --g_watchCount;
}

// Logs and returns false when the table may not be used from this thread.
bool TableUsable() {
    if (!g_initialised.load()) {
        IMLog(3, kModule, "please call cskt_init first!");
        return false;
    }
    if (!IsOnCoreThread()) {
        IMLog(1, kModule, "%s", kOffThread);
        return false;
    }
    return true;
}

int LowerBound(int socket) {
    int lo = 0, hi = g_count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (g_table[mid].socket < socket)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void RemoveAt(int pos) {
    CMsgProc* target = g_table[pos].target;
    const int fd = g_table[pos].socket;
    for (int i = pos; i + 1 < g_count; ++i) g_table[i] = g_table[i + 1];
    --g_count;
    ClearEntry(g_table[g_count]);
    // A twin entry sits next to it (the table is sorted).
    const bool twin = (pos < g_count && g_table[pos].socket == fd) || (pos > 0 && g_table[pos - 1].socket == fd);
    if (!twin) Unwatch(fd);
    if (target) target->Release();
}

short PollEvents(uint32_t flags) {
    short ev = 0;
    if (flags & IMCORE_WANT_READ) ev |= POLLIN;
    if (flags & IMCORE_WANT_WRITE) ev |= POLLOUT;
    return ev;
}

// Fills fds (from index first) with one slot per distinct socket of the table;
// slot[i] receives the slot of entry i. Returns the slot count.
int BuildPollSet(pollfd* fds, int first, int* slot) {
    int n = first;
    for (int i = 0; i < g_count; ++i) {
        const SocketEntry& e = g_table[i];
        if (i > 0 && e.socket == g_table[i - 1].socket) {
            // The table is sorted, so a duplicate sits next to its twin.
            fds[n - 1].events |= PollEvents(e.flags);
        } else {
            fds[n] = {e.socket, PollEvents(e.flags), 0};
            ++n;
        }
        if (slot) slot[i] = n - 1;
    }
    return n;
}

void Collect(CoreEvent* events, int& count, uint32_t event, const SocketEntry& e) {
    if (!e.target) return;
    e.target->AddRef();
    events[count++] = {event, e.target, e.socket};
}

void Dispatch(CoreEvent* events, int count) {
    for (int i = 0; i < count; ++i) {
        CoreEvent& ev = events[i];
        ev.target->OnMsg(ev.event, uintptr_t(ev.target), uint16_t(ev.socket));
        ev.target->Release();
    }
}

}  // namespace

uint32_t GetCoreThreadId() { return os::ThreadKindId(os::ThreadKind::kCore); }

bool IsOnCoreThread() { return os::IsOnThreadKind(os::ThreadKind::kCore); }

// ---- socket table ----

uint32_t cskt_init() {
    if (g_initCalled.exchange(true)) return 0;
    for (SocketEntry& e : g_table) ClearEntry(e);
    g_count = 0;
    g_initialised.store(true);
    CIMCore& core = CIMCore::Instance();
    if (!core.Start()) {
        IMLog(1, kModule, "failed start core thread!");
        return 0;
    }
    os::SetThreadKindId(os::ThreadKind::kCore, core.GetThreadId());
    return core.GetThreadId();
}

bool cskt_find(int nSocket, int* pPos) {
    if (!TableUsable()) {
        if (pPos) *pPos = -1;
        return false;
    }
    int pos = LowerBound(nSocket);
    if (pPos) *pPos = pos;
    return pos < g_count && g_table[pos].socket == nSocket;
}

int cskt_add(int nSocket, int nProtocol, uint32_t dwFlags, CMsgProc* pTarget) {
    if (!TableUsable()) return -1;
    if (nProtocol != 6 && nProtocol != 17) {
        IMLog(3, kModule, "protocol[%d] unsupported!", nProtocol);
        return -1;
    }
    if (g_count >= kCoreMaxSockets) {
        IMLog(3, kModule, "not enough socket space!");
        return -1;
    }
    int pos = LowerBound(nSocket);
    for (int i = g_count; i > pos; --i) g_table[i] = g_table[i - 1];
    if (pTarget) pTarget->AddRef();
    // The number may be watched for a descriptor closed behind the table's
    // back (closing it left the epoll set); it is set again before the wait.
    if (g_epoll >= 0) {
        const int at = FindWatch(nSocket);
        if (at >= 0) g_watch[at].events = kWatchStale;
    }
    g_table[pos] = {nSocket, nProtocol, dwFlags, pTarget, os::GetTickCount(), kIdleNotTold, 0};
    ++g_count;
    return 0;
}

int cskt_setflags(int nSocket, uint32_t dwMask, uint32_t dwValues) {
    if (!TableUsable()) return -1;
    int pos = LowerBound(nSocket);
    if (pos >= g_count || g_table[pos].socket != nSocket) {
        IMLog(3, kModule, "socket not found!");
        return -1;
    }
    uint32_t& flags = g_table[pos].flags;
    for (uint32_t bit : {IMCORE_WANT_WRITE, IMCORE_WANT_READ}) {
        if (!(dwMask & bit)) continue;
        if (dwValues & bit)
            flags |= bit;
        else
            flags &= ~bit;
    }
    return 0;
}

int cskt_setidle(int nSocket, uint32_t dwMs) {
    if (!TableUsable()) return -1;
    int pos = LowerBound(nSocket);
    if (pos >= g_count || g_table[pos].socket != nSocket) {
        IMLog(3, kModule, "socket not found!");
        return -1;
    }
    const uint32_t now = os::GetTickCount();
    // Twins share the descriptor, and so its wish.
    for (; pos < g_count && g_table[pos].socket == nSocket; ++pos) {
        SocketEntry& e = g_table[pos];
        if (dwMs == IMCORE_IDLE_WHEN_ASKED) {
            e.idleMode = kIdleWhenAsked;
        } else {
            e.idleMode = kIdleAt;
            e.idleDue = now + std::min<uint32_t>(dwMs, INT32_MAX);
        }
    }
    return 0;
}

void cskt_remove(int nSocket) {
    if (!TableUsable()) return;
    int pos = LowerBound(nSocket);
    if (pos >= g_count || g_table[pos].socket != nSocket) {
        IMLog(3, kModule, "socket not found!");
        return;
    }
    RemoveAt(pos);
}

// ---- core thread ----

CIMCore::CIMCore() : CThreadModel("imcore") {
    g_core.store(this);
    os::WatchClock(&CIMCore::OnClockMoved, nullptr);
}

bool CIMCore::DeadlineReached() const {
    os::Clock& clock = os::GetClock();
    if (&clock != m_pPlanClock.load(std::memory_order_seq_cst)) return true;
    return m_bSleepTimed.load(std::memory_order_seq_cst) &&
           int32_t(clock.TickCount() - m_dwSleepUntil.load(std::memory_order_seq_cst)) >= 0;
}

void CIMCore::OnClockMoved(void*) {
    // A clock moved by hand (tests) wakes an idle sleep that it brought to its
    // deadline. On the core thread itself it needs no wake: the pass plans its
    // sleep after its handlers (and a wait hook) have run.
    CIMCore* core = g_core.load();
    if (!core || IsOnCoreThread()) return;
    // Paired with Poll: either the core reads the moved clock after it began
    // to wait, or this sees it waiting.
    if (core->m_bPolling.load(std::memory_order_seq_cst) && core->DeadlineReached()) Wake();
}

CIMCore::~CIMCore() {
    if (HasThread()) {
        if (os::CurrentThreadId() == GetThreadId()) {
            CloseThreadHandle();
        } else if (Stop(kExitStopMs) && StopGaveUp()) {
            // The core thread is still in a handler: whatever the process
            // would destroy from here on (this object, the objects built
            // before it) it may still use. The process ends here, its log
            // written out, without running the rest of its clean-up.
            IMLog(1, kModule, "core thread did not stop within %u ms: the process ends now", kExitStopMs);
            IMLogFlushNow();
            static const char kLine[] = "imcore: the core thread did not stop at exit; the process ends now\n";
            (void)!::write(2, kLine, sizeof kLine - 1);
            ::_exit(kCoreHungExitStatus);
        }
    }
    g_core.store(nullptr);
}

CIMCore& CIMCore::Instance() {
    static CIMCore core;
    return core;
}

void CIMCore::Wake() {
    CIMCore* core = g_core.load();
    if (!core) return;
    // Paired with Poll: either the core sees the count move before it waits,
    // or this sees it waiting and signals.
    core->m_u64Wakes.fetch_add(1, std::memory_order_seq_cst);
    if (core->m_bPolling.load(std::memory_order_seq_cst)) core->m_wake.Signal();
}

uint64_t CIMCore::SysCallCount() { return t_u64SysCalls; }

void CIMCore::CountSysCall() { ++t_u64SysCalls; }

namespace {

// Brings the epoll set to the sockets of fds (sorted, one slot each); a
// descriptor that cannot be added is reported as poll reports a closed one.
void SyncWatch(pollfd* fds, int nfds) {
    Watch next[kCoreMaxSockets];
    int n = 0, w = 0;
    for (int i = 0; i < nfds; ++i) {
        const int fd = fds[i].fd;
        const uint32_t want = EpollEvents(fds[i].events);
        for (; w < g_watchCount && g_watch[w].fd < fd; ++w) WatchCtl(EPOLL_CTL_DEL, g_watch[w].fd, 0);
        int rc = 0;
        if (w < g_watchCount && g_watch[w].fd == fd) {
            if (g_watch[w].events != want) {
                rc = WatchCtl(EPOLL_CTL_MOD, fd, want);
                if (rc != 0 && errno == ENOENT) rc = WatchCtl(EPOLL_CTL_ADD, fd, want);
            }
            ++w;
        } else {
            rc = WatchCtl(EPOLL_CTL_ADD, fd, want);
            if (rc != 0 && errno == EEXIST) rc = WatchCtl(EPOLL_CTL_MOD, fd, want);
        }
        if (rc == 0)
            next[n++] = {fd, want};
        else
            fds[i].revents = POLLNVAL;
    }
    for (; w < g_watchCount; ++w) WatchCtl(EPOLL_CTL_DEL, g_watch[w].fd, 0);
    std::copy(next, next + n, g_watch);
    g_watchCount = n;
}

short PollRevents(uint32_t ev) {
    short r = 0;
    if (ev & EPOLLIN) r |= POLLIN;
    if (ev & EPOLLOUT) r |= POLLOUT;
    if (ev & EPOLLERR) r |= POLLERR;
    if (ev & EPOLLHUP) r |= POLLHUP;
    return r;
}

}  // namespace

int CIMCore::Wait(pollfd* fds, int nfds, int ms) {
    if (g_epoll < 0) {
        CountSysCall();
        const int r = ::poll(fds, nfds_t(nfds), ms);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            CountSysCall();
            m_wake.Consume();
        }
        return r;
    }
    for (int i = 0; i < nfds; ++i) fds[i].revents = 0;
    SyncWatch(fds + 1, nfds - 1);
    int ready = 0;
    for (int i = 1; i < nfds; ++i) ready += fds[i].revents != 0;
    if (ready) ms = 0;  // a descriptor that could not be watched is reported now
    epoll_event evs[kCoreMaxSockets + 1];
    CountSysCall();
    const int r = ::epoll_wait(g_epoll, evs, nfds, ms);
    if (r < 0) return ready ? ready : r;
    for (int k = 0; k < r; ++k) {
        const int fd = evs[k].data.fd;
        if (fd == m_wake.Fd()) {
            m_wake.Take();
            fds[0].revents = POLLIN;
            ++ready;
            continue;
        }
        const pollfd* at = std::lower_bound(fds + 1, fds + nfds, fd, [](const pollfd& p, int f) { return p.fd < f; });
        if (at == fds + nfds || at->fd != fd) continue;
        pollfd& slot = fds[at - fds];
        if (slot.revents == 0) ++ready;
        slot.revents |= PollRevents(evs[k].events);
    }
    // A sleep that ran out looks once at the sockets as poll sees them: a
    // descriptor closed behind the table's back leaves the epoll set without
    // a word, and only poll reports it.
    if (ready == 0 && ms != 0 && nfds > 1) {
        CountSysCall();
        const int p = ::poll(fds + 1, nfds_t(nfds - 1), 0);
        if (p > 0) ready = p;
    }
    return ready;
}

int CIMCore::Poll(pollfd* fds, int nfds, int ms, bool& woken, bool* waited) {
    if (ms != 0) m_bPolling.store(true, std::memory_order_seq_cst);
    // A Wake made since the pass began (or since the last look) is taken here.
    const uint64_t wakes = m_u64Wakes.load(std::memory_order_seq_cst);
    woken = wakes != m_u64WakesSeen;
    m_u64WakesSeen = wakes;
    // A manual clock moved to the deadline since it was planned: its watcher
    // may have found the core not yet waiting.
    if (!woken && ms < 0 && DeadlineReached()) woken = true;
    if (woken) ms = 0;
    if (ms != 0) m_u64TimedPolls.fetch_add(1, std::memory_order_relaxed);
    if (waited) *waited = ms != 0;
    int r = Wait(fds, nfds, ms);
    int err = errno;
    m_bPolling.store(false, std::memory_order_relaxed);
    if (r > 0 && (fds[0].revents & POLLIN)) woken = true;
    errno = err;
    return r;
}

void CIMCore::SetWaitHook(WaitHook hook) {
    CAutoLock lock(&m_hookLock);
    m_bHooked.store(bool(hook), std::memory_order_relaxed);
    m_hook = std::move(hook);
}

void CIMCore::OnThreadEnter() {
    // Known before the first pass, so that work queued before cskt_init
    // returned already counts as running on the core thread.
    ImRegisterThreadKind(os::ThreadKind::kCore);
    t_u64Opening = m_u64Opening.load();
    g_watchCount = 0;
    g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (g_epoll >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = m_wake.Fd();
        if (::epoll_ctl(g_epoll, EPOLL_CTL_ADD, m_wake.Fd(), &ev) != 0) {
            ::close(g_epoll);
            g_epoll = -1;
        }
    }
    if (g_epoll < 0) IMLog(2, kModule, "no epoll set [%d]: the core thread polls", errno);
}

bool CIMCore::Start() {
    // Open before the thread runs, so that a caller may post as soon as
    // Start returns (also after an earlier core thread closed the queue).
    if (!HasThread()) m_u64Opening.store(CMsgTimerQueue::Instance()->Open());
    return CThreadModel::Start();
}

void CIMCore::OnThreadExit() {
    // Nothing would run what is still waiting: drop it (payloads destroyed,
    // synchronous callers answered) and refuse further posts.
    CMsgTimerQueue::Instance()->Close(t_u64Opening);
    // The wake-ups taken without a read are read now: a later core thread
    // starts with an empty pipe, and each write made so far is known to have
    // happened before the thread ended (and so before the pipe is closed).
    if (g_epoll >= 0) {
        m_wake.Drain();
        ::close(g_epoll);
    }
    g_epoll = -1;
    g_watchCount = 0;
}

void CIMCore::OnStopSignalled() {
    // Counted as a Wake is: the core looks at the count before each wait.
    m_u64Wakes.fetch_add(1, std::memory_order_seq_cst);
    m_wake.Signal();
}

uint32_t CIMCore::Run() {
    IMLog(4, kModule, "imcore starting.....");
    // The back-off, kept for sockets that never said when they need their
    // idle event: 200, 400, 800, 800 ... ms while nothing happens, 100 after work.
    uint32_t wait = 100;
    while (!IsStopRequested()) {
        m_u64Passes.fetch_add(1, std::memory_order_relaxed);
        m_u64WakesSeen = m_u64Wakes.load(std::memory_order_seq_cst);
        PostIdleEvents();
        bool worked = CMsgTimerQueue::Instance()->RunOnce(CPostedMsgList::kMsgsPerPass);
        const uint32_t backoff = wait <= 400 ? wait * 2 : wait;
        bool slept = false;
        // A pass that ran the whole queue leaves its look to the next pass,
        // whose poll is its sleep as well: a request and its reply then cost
        // one poll each way.
        if (worked && CMsgTimerQueue::Instance()->WaitingCount() == 0) {
            wait = 50;
            continue;
        }
        // The sleep this pass takes when it finds nothing to do. A pass whose
        // queue ran nothing waits in its select pass: one poll of the sockets
        // and the wake-up serves both the look and the sleep.
        int realMs = 0;
        uint32_t clockMs = 0;
        if (!worked) PlanSleep(backoff, realMs, clockMs);
        if (Select(realMs, slept)) worked = true;
        if (worked) {
            wait = 50;
            continue;
        }
        wait = backoff;
        if (!slept) IdleSleep(clockMs, realMs);
    }
    IMLog(4, kModule, "imcore terminated.....");
    return 0;
}

void CIMCore::PostIdleEvents() {
    // The count is read again each step: handlers may add or remove entries.
    const uint32_t now = os::GetTickCount();
    for (int i = 0; i < g_count; ++i) {
        SocketEntry& e = g_table[i];
        if (Stuck(e) && uint32_t(now - e.idleTick) < kStuckIdleMs) continue;
        e.idleTick = now;
        // The event asked for is this one: the target asks again if it must.
        if (e.idleMode == kIdleAt && int32_t(now - e.idleDue) >= 0) e.idleMode = kIdleWhenAsked;
        CMsgProc* target = e.target;
        if (!target) continue;
        target->AddRef();
        target->OnMsg(IMCORE_EVT_IDLE, uintptr_t(target), uint16_t(e.socket));
        target->Release();
    }
}

void CIMCore::PlanSleep(uint32_t backoff, int& realMs, uint32_t& clockMs) {
    const uint32_t now = os::GetTickCount();
    uint32_t due = os::kNoDeadline;  // ms of the clock
    bool cadence = false;
    for (int i = 0; i < g_count; ++i) {
        const SocketEntry& e = g_table[i];
        if (Stuck(e)) {
            const uint32_t since = now - e.idleTick;
            due = std::min(due, since >= kStuckIdleMs ? 0 : kStuckIdleMs - since);
        } else if (e.idleMode == kIdleNotTold) {
            cadence = true;
        } else if (e.idleMode == kIdleAt) {
            const int32_t left = int32_t(e.idleDue - now);
            due = std::min(due, left > 0 ? uint32_t(left) : 0u);
        }
    }
    const int64_t timer = CMsgTimerQueue::Instance()->MsToNextTimer();
    if (timer != CMsgTimerQueue::kNoTimer) due = uint32_t(std::clamp<int64_t>(timer, 0, std::min<int64_t>(due, INT32_MAX)));
    clockMs = cadence ? std::min(due, backoff) : due;
    m_pPlanClock.store(&os::GetClock(), std::memory_order_seq_cst);
    m_dwSleepUntil.store(now + due, std::memory_order_seq_cst);
    m_bSleepTimed.store(due != os::kNoDeadline, std::memory_order_seq_cst);
    realMs = os::RealWaitMs(due);
    // The back-off is real time, as a polling loop's pause.
    if (cadence && (realMs < 0 || uint32_t(realMs) > backoff)) realMs = int(backoff);
}

bool CIMCore::Select(int sleepMs, bool& slept) {
    slept = false;
    if (g_count == 0) return false;
    // A wait hook stands in for every sleep: the pass then only looks.
    if (m_bHooked.load(std::memory_order_relaxed)) sleepMs = 0;
    // Slot 0 is the wake-up descriptor: a wake-up still signalled is taken
    // with the look.
    pollfd fds[kCoreMaxSockets + 1];
    int slot[kCoreMaxSockets];
    fds[0] = {m_wake.Fd(), POLLIN, 0};
    int nfds = BuildPollSet(fds, 1, slot);
    // Up to three events per entry: read, write and close.
    CoreEvent events[kCoreMaxSockets * 3];
    int nevents = 0;
    bool closed[kCoreMaxSockets] = {};

    // A wake taken before the poll is work, as a look would find it; one that
    // ends the sleep only ends the sleep, and the next pass takes its work.
    bool woken = false;
    bool waited = false;
    int r = Poll(fds, nfds, sleepMs, woken, &waited);
    slept = waited;
    if (r == 0) return woken && !waited;
    if (r > 0 && (fds[0].revents & POLLIN)) {
        // A message waits: no idle sleep before the next pass.
        if (--r == 0) return !waited;
    }
    if (r < 0 && errno == EINTR && waited) return false;  // the sleep ended early
    if (r < 0) {
        int err = errno;
        if (err != EBADF && err != ERANGE) {
            IMLog(1, kModule, "something wrong with select![%d]", err);
            os::RealSleep(10);
            return false;
        }
        IMLog(1, kModule, "errno [%d]", err);
        for (int i = 0; i < g_count; ++i) {
            int optval = 0;
            socklen_t len = sizeof optval;
            int rr = ::getsockopt(g_table[i].socket, SOL_SOCKET, SO_ERROR, &optval, &len);
            IMLog(1, kModule, "r =  [%d]  optval = [%lu]", rr, (unsigned long)(unsigned)optval);
            if (rr != 0 || optval != 0) {
                IMLog(1, kModule, "EVT_PUT colse socket:%d", g_table[i].socket);
                Collect(events, nevents, IMCORE_EVT_CLOSE, g_table[i]);
                closed[i] = true;
            }
        }
    } else {
        for (int i = 0; i < g_count; ++i) {
            SocketEntry& e = g_table[i];
            short rev = fds[slot[i]].revents;
            bool ownRead = false;
            if ((e.flags & IMCORE_WANT_READ) && (rev & POLLIN)) {
                e.flags &= ~IMCORE_WANT_READ;
                int pending = 1;
                if (e.flags & IMCORE_READS_OWN_END) {
                    ownRead = true;
                } else {
                    CountSysCall();
                    if (::ioctl(e.socket, FIONREAD, &pending) != 0) pending = 0;
                }
                if (pending > 0)
                    Collect(events, nevents, IMCORE_EVT_READ, e);
                else
                    closed[i] = true;  // readable with nothing to read: the peer closed
            }
            if ((e.flags & IMCORE_WANT_WRITE) && (rev & POLLOUT)) {
                e.flags &= ~IMCORE_WANT_WRITE;
                Collect(events, nevents, IMCORE_EVT_WRITE, e);
            }
            // A hang-up read by the target itself is reported by its own read.
            const short broken = ownRead ? short(POLLERR | POLLNVAL) : short(POLLERR | POLLHUP | POLLNVAL);
            if (rev & broken) closed[i] = true;
            if (closed[i]) Collect(events, nevents, IMCORE_EVT_CLOSE, e);
        }
    }
    // Back to front, so the places of the entries still to remove hold.
    for (int i = g_count - 1; i >= 0; --i)
        if (closed[i]) RemoveAt(i);
    Dispatch(events, nevents);
    return true;
}

void CIMCore::IdleSleep(uint32_t clockMs, int realMs) {
    WaitHook hook;
    {
        CAutoLock lock(&m_hookLock);
        hook = m_hook;
    }
    if (hook)
        hook(clockMs);
    else
        IdleWait(realMs < 0 ? os::kNoDeadline : uint32_t(realMs));
}

bool CIMCore::IdleWait(uint32_t ms) {
    pollfd fds[kCoreMaxSockets + 1];
    fds[0] = {m_wake.Fd(), POLLIN, 0};
    int nfds = 1;
    if (IsOnCoreThread()) nfds = BuildPollSet(fds, 1, nullptr);
    bool woken = false;
    const int real = ms == os::kNoDeadline ? -1 : int(std::min<uint32_t>(ms, INT32_MAX));
    return Poll(fds, nfds, real, woken) > 0 || woken;
}

// ---- socket base ----

CSynSocket::CSynSocket(int nProtocol) : m_nProtocol(nProtocol) {}

CSynSocket::~CSynSocket() {
    if (m_hSocket >= 0) {
        if (m_bAsync) cskt_remove(m_hSocket);
        ::close(m_hSocket);
        m_hSocket = -1;
    }
}

void CSynSocket::OnMsg(uint32_t dwMsg, uintptr_t, uint16_t) {
    switch (dwMsg) {
        case IMCORE_EVT_WRITE: OnWrite(); break;
        case IMCORE_EVT_READ: OnRead(); break;
        case IMCORE_EVT_CLOSE: OnClose(); break;
        case IMCORE_EVT_IDLE: OnIdle(); break;
        default: break;
    }
}

bool CSynSocket::SetEvents(uint32_t dwMask, uint32_t dwValues) {
    if (!m_bAsync) return false;
    if (!IsOnCoreThread()) {
        IMLog(1, kModule, "%s", kOffThread);
        return false;
    }
    if (m_hSocket < 0) {
        IMLog(3, kModule, "illegal socket value [%d]!", m_hSocket);
        return false;
    }
    int pos = 0;
    if (cskt_find(m_hSocket, &pos)) return cskt_setflags(m_hSocket, dwMask, dwValues) == 0;
    return cskt_add(m_hSocket, m_nProtocol, (dwMask & dwValues) | m_dwOwnFlags, GetSafeProc()) == 0;
}

bool CSynSocket::SetIdleDue(uint32_t dwMs) {
    if (!m_bAsync || m_hSocket < 0 || !IsOnCoreThread()) return false;
    int pos = 0;
    if (!cskt_find(m_hSocket, &pos)) return false;
    return cskt_setidle(m_hSocket, dwMs) == 0;
}

int CSynSocket::Detach() {
    if (m_bAsync && m_hSocket >= 0) cskt_remove(m_hSocket);
    int h = m_hSocket;
    m_hSocket = -1;
    return h;
}

void CSynSocket::Unregister() {
    if (m_bAsync && m_hSocket >= 0) cskt_remove(m_hSocket);
}
