/*
 * Carries messages between threads through one queue per thread and a process-wide table of
 * windows. A post looks the window up, appends to its owner's queue and signals the queue's
 * descriptor; the owner takes it in PeekMessage and calls the procedure through DispatchMessage. A
 * send goes on a separate list, which the owner runs when it peeks or waits, while the sender
 * waits until Complete has stored the result. The table and the queues have their own mutexes,
 * which are not held together, and procedures, hooks and payload drops are called with none held.
 */
#include "platform/os/winmsg.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "platform/os/wakeup.h"

namespace os {

namespace {

struct Queue;

// A message sent from another thread, answered by the owner's pump.
struct SentMessage {
    WindowMessage msg;
    // Keeps the sender's queue, and so its descriptor, alive until the answer has been signalled.
    std::shared_ptr<Queue> replyTo;
    intptr_t result = 0;
    std::atomic<bool> done{false};
};

// A posted message and what frees its payload when it is dropped unrun.
struct Posted {
    WindowMessage msg;
    PayloadDrop drop = nullptr;
};

void DropAll(std::deque<Posted>& dropped) {
    for (Posted& p : dropped)
        if (p.drop) p.drop(p.msg.wParam, p.msg.lParam);
    dropped.clear();
}

struct Queue {
    explicit Queue(uint32_t tid) : threadId(tid) {}

    const uint32_t threadId;
    std::mutex mu;
    std::deque<Posted> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quit = false;
    int quitCode = 0;
    // Cleared under mu when the owner thread ends. Enqueue and SendMessage test it under the same
    // lock, so nothing is added after DropQueue's final sweep.
    bool alive = true;
    WakeupFd wake;
    // Touched by the owner thread only.
    std::vector<int> watched;
    WaitHook hook;
    PumpHook pump;
    uint32_t pumpInterval = 0;
    uint32_t lastPump = 0;
};

struct Window {
    std::string className;
    std::string title;
    WindowProc proc;
    std::shared_ptr<Queue> owner;
};

struct Registry {
    std::mutex mu;
    std::map<WindowHandle, Window> windows;
    std::unordered_map<uint32_t, std::weak_ptr<Queue>> queues;
    WindowHandle next = 0;
};

// Never destroyed: threads may post while the process ends.
Registry& Reg() {
    static Registry* reg = new Registry;
    return *reg;
}

void Complete(const std::shared_ptr<SentMessage>& s, intptr_t result) {
    s->result = result;
    // The result is written before this release store; SendMessage reads it only after its acquire
    // load has seen done.
    s->done.store(true, std::memory_order_release);
    if (s->replyTo) s->replyTo->wake.Signal();
}

void DropQueue(const std::shared_ptr<Queue>& q);

// Owns the calling thread's queue; its end takes the thread's windows with it.
struct QueueHolder {
    std::shared_ptr<Queue> q;
    ~QueueHolder() {
        if (q) DropQueue(q);
    }
};

thread_local QueueHolder t_holder;

// Makes the queue on the thread's first use and enters it under the thread's id; from then on
// PostThreadMessage can reach the thread.
std::shared_ptr<Queue> CurrentQueue() {
    if (!t_holder.q) {
        auto q = std::make_shared<Queue>(CurrentThreadId());
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.mu);
        r.queues[q->threadId] = q;
        t_holder.q = q;
    }
    return t_holder.q;
}

// Runs at thread end. The windows go first, so new lookups fail; then the queue is closed and
// emptied in one locked step. Senders still waiting are answered with 0, as they would otherwise
// wait forever.
void DropQueue(const std::shared_ptr<Queue>& q) {
    Registry& r = Reg();
    {
        std::lock_guard<std::mutex> g(r.mu);
        for (auto it = r.windows.begin(); it != r.windows.end();) {
            if (it->second.owner == q) {
                it = r.windows.erase(it);
            } else {
                ++it;
            }
        }
        r.queues.erase(q->threadId);
    }
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<Posted> dropped;
    {
        std::lock_guard<std::mutex> g(q->mu);
        q->alive = false;
        dropped.swap(q->posted);
        sent.swap(q->sent);
    }
    for (auto& s : sent) Complete(s, 0);
    DropAll(dropped);
}

// Copies the procedure and the owner out under the lock, so the caller can use them after the
// window has left the table. Either output may be null when it is not wanted.
bool LookUp(WindowHandle hwnd, WindowProc* proc, std::shared_ptr<Queue>* owner) {
    if (hwnd == 0) return false;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.windows.find(hwnd);
    if (it == r.windows.end()) return false;
    if (proc) *proc = it->second.proc;
    if (owner) *owner = it->second.owner;
    return true;
}

bool Enqueue(const std::shared_ptr<Queue>& q, const WindowMessage& m, PayloadDrop drop = nullptr) {
    {
        std::lock_guard<std::mutex> g(q->mu);
        // With 9999 messages waiting one more is taken; at 10000 the post is refused and the drop
        // function is not called.
        if (!q->alive || q->posted.size() >= kMaxPostedMessages) return false;
        q->posted.push_back(Posted{m, drop});
    }
    q->wake.Signal();
    return true;
}

// Runs the messages other threads sent to the calling thread's windows.
void RunSent(const std::shared_ptr<Queue>& q) {
    for (;;) {
        std::shared_ptr<SentMessage> s;
        {
            std::lock_guard<std::mutex> g(q->mu);
            if (q->sent.empty()) return;
            // One message is taken per lock, so a procedure that itself peeks or sends can run the
            // remaining ones from inside its call.
            s = q->sent.front();
            q->sent.pop_front();
        }
        WindowProc proc;
        intptr_t result = 0;
        // A window destroyed since the send gives 0, and the message is still completed so that
        // its sender wakes.
        if (LookUp(s->msg.hwnd, &proc, nullptr)) result = proc(s->msg.hwnd, s->msg.message, s->msg.wParam, s->msg.lParam);
        Complete(s, result);
    }
}

// Sent messages are left out: WaitMessage runs those itself and goes on waiting.
bool HasPostedOrQuit(const std::shared_ptr<Queue>& q) {
    std::lock_guard<std::mutex> g(q->mu);
    return !q->posted.empty() || q->quit;
}

bool HasAnything(const std::shared_ptr<Queue>& q) {
    std::lock_guard<std::mutex> g(q->mu);
    return !q->posted.empty() || !q->sent.empty() || q->quit;
}

// Waits until the queue's descriptor or a watched one is readable; true when a
// watched one was.
bool PollQueue(const std::shared_ptr<Queue>& q) {
    std::vector<pollfd> fds;
    fds.push_back({q->wake.Fd(), POLLIN, 0});
    for (int fd : q->watched) fds.push_back({fd, POLLIN, 0});
    int rc;
    do {
        rc = ::poll(fds.data(), nfds_t(fds.size()), -1);
    } while (rc < 0 && errno == EINTR);
    if (fds[0].revents) q->wake.Consume();
    for (size_t i = 1; i < fds.size(); ++i) {
        // Any event counts, not just POLLIN: a hang-up or an error on a watched descriptor ends
        // the wait too.
        if (fds[i].revents) return true;
    }
    return false;
}

}  // namespace

WindowHandle CreateHiddenWindow(const char* className, const char* title, WindowProc proc) {
    if (!className || !*className || !proc) return 0;
    std::shared_ptr<Queue> q = CurrentQueue();
    WindowHandle id;
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.mu);
        do {
            // Ids start at 1. After the 32-bit counter wraps, 0 and ids still in use are skipped.
            id = ++r.next;
        } while (id == 0 || r.windows.count(id));
        r.windows[id] = Window{className, title ? title : "", proc, q};
    }
    // Called after the lock is released and with the window already in the table, so the procedure
    // can post to its own handle or create further windows.
    proc(id, WM_CREATE, 0, 0);
    return id;
}

bool DestroyWindow(WindowHandle hwnd) {
    WindowProc proc;
    std::shared_ptr<Queue> owner;
    if (!LookUp(hwnd, &proc, &owner) || owner->threadId != CurrentThreadId()) return false;
    // The window is still in the table here, so its procedure can use the handle during
    // WM_DESTROY.
    proc(hwnd, WM_DESTROY, 0, 0);
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.mu);
        // Removed before the queue is swept: a post that looks the window up from here on gets
        // false.
        r.windows.erase(hwnd);
    }
    std::deque<Posted> dropped;
    {
        std::lock_guard<std::mutex> g(owner->mu);
        for (auto it = owner->posted.begin(); it != owner->posted.end();) {
            if (it->msg.hwnd == hwnd) {
                dropped.push_back(*it);
                it = owner->posted.erase(it);
            } else {
                ++it;
            }
        }
    }
    DropAll(dropped);
    return true;
}

bool IsWindow(WindowHandle hwnd) { return LookUp(hwnd, nullptr, nullptr); }

WindowHandle FindWindow(const char* className, const char* title) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    // The map is ordered by id, so of several matches the lowest id is returned.
    for (const auto& [id, w] : r.windows) {
        if (className && *className && w.className != className) continue;
        if (title && *title && w.title != title) continue;
        return id;
    }
    return 0;
}

uint32_t GetWindowThreadId(WindowHandle hwnd) {
    std::shared_ptr<Queue> owner;
    return LookUp(hwnd, nullptr, &owner) ? owner->threadId : 0;
}

bool PostMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    return PostMessage(hwnd, msg, wParam, lParam, nullptr);
}

bool PostMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam, PayloadDrop drop) {
    std::shared_ptr<Queue> owner;
    if (!LookUp(hwnd, nullptr, &owner)) return false;
    return Enqueue(owner, WindowMessage{hwnd, msg, wParam, lParam}, drop);
}

bool PostThreadMessage(uint32_t threadId, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    std::shared_ptr<Queue> q;
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.queues.find(threadId);
        // Null when the queue is already gone, which makes the post return false.
        if (it != r.queues.end()) q = it->second.lock();
    }
    return q && Enqueue(q, WindowMessage{0, msg, wParam, lParam});
}

intptr_t SendMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    WindowProc proc;
    std::shared_ptr<Queue> owner;
    if (!LookUp(hwnd, &proc, &owner)) return 0;
    if (owner->threadId == CurrentThreadId()) return proc(hwnd, msg, wParam, lParam);

    // A sender without a queue gets one here, since the answer arrives through its descriptor.
    std::shared_ptr<Queue> self = CurrentQueue();
    auto s = std::make_shared<SentMessage>();
    s->msg = WindowMessage{hwnd, msg, wParam, lParam};
    s->replyTo = self;
    {
        std::lock_guard<std::mutex> g(owner->mu);
        if (!owner->alive) return 0;
        owner->sent.push_back(s);
    }
    owner->wake.Signal();
    for (;;) {
        // Two threads sending to each other do not block: each runs the other's message here while
        // it waits for its own answer.
        RunSent(self);
        if (s->done.load(std::memory_order_acquire)) break;
        std::vector<pollfd> fds{{self->wake.Fd(), POLLIN, 0}};
        int rc;
        do {
            rc = ::poll(fds.data(), 1, -1);
        } while (rc < 0 && errno == EINTR);
        self->wake.Consume();
    }
    // The wake may also have been for posted messages of our own.
    if (HasAnything(self)) self->wake.Signal();
    return s->result;
}

namespace {
std::atomic<bool> g_terminating{false};
}  // namespace

bool RequestTermination(uint32_t threadId) {
    // The flag first: a loop that takes the message finds it set.
    g_terminating.store(true);
    return PostThreadMessage(threadId, WM_TERMINATE, 0, 0);
}

bool TerminationRequested() { return g_terminating.load(); }

void ResetTerminationForTests() { g_terminating.store(false); }

void PostQuitMessage(int exitCode) {
    std::shared_ptr<Queue> q = CurrentQueue();
    {
        std::lock_guard<std::mutex> g(q->mu);
        // A flag rather than a queued message, so a second call before WM_QUIT is taken only
        // replaces the exit code.
        q->quit = true;
        q->quitCode = exitCode;
    }
    q->wake.Signal();
}

// The pump hook when it is due and posted messages are waiting.
void PumpIfDue(const std::shared_ptr<Queue>& q) {
    if (!q->pump) return;
    const uint32_t now = GetTickCount();
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
    if (now - q->lastPump < q->pumpInterval) return;
    {
        std::lock_guard<std::mutex> g(q->mu);
        if (q->posted.empty()) return;
    }
    // Called through a copy, so the hook may replace or remove itself while it runs.
    PumpHook pump = q->pump;
    pump();
    // The interval runs from the pump's end: a pump that takes longer than
    // the interval (painting on a slow machine) still leaves the messages
    // their turn between two pumps instead of one message per pump.
    q->lastPump = GetTickCount();
}

bool PeekMessage(WindowMessage& msg, bool remove) {
    std::shared_ptr<Queue> q = CurrentQueue();
    RunSent(q);
    PumpIfDue(q);
    {
        std::lock_guard<std::mutex> g(q->mu);
        if (!q->posted.empty()) {
            msg = q->posted.front().msg;
            if (remove) q->posted.pop_front();
            return true;
        }
        // Looked at only once no posted message is left, so messages posted after PostQuitMessage
        // still come before WM_QUIT.
        if (q->quit) {
            msg = WindowMessage{0, WM_QUIT, uintptr_t(q->quitCode), 0};
            if (remove) q->quit = false;
            return true;
        }
    }
    // Nothing waits: the descriptor goes quiet until the next message.
    q->wake.Consume();
    // A message queued between the check above and Consume may have lost its signal, so it is
    // given again; otherwise the next wait could sleep with work waiting.
    if (HasAnything(q)) q->wake.Signal();
    return false;
}

bool GetMessage(WindowMessage& msg) {
    for (;;) {
        // WaitMessage may return without a message, for a watched descriptor or the hook, hence
        // the loop.
        if (PeekMessage(msg, true)) return msg.message != WM_QUIT;
        WaitMessage();
    }
}

intptr_t DispatchMessage(const WindowMessage& msg) {
    WindowProc proc;
    std::shared_ptr<Queue> owner;
    if (!LookUp(msg.hwnd, &proc, &owner) || owner->threadId != CurrentThreadId()) return 0;
    return proc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

void WaitMessage() {
    std::shared_ptr<Queue> q = CurrentQueue();
    for (;;) {
        RunSent(q);
        if (HasPostedOrQuit(q)) return;
        if (q->hook) {
            WaitHook hook = q->hook;
            // The hook is called once and WaitMessage then returns whatever woke it, so callers
            // must peek again.
            hook(q->wake.Fd());
            RunSent(q);
            return;
        }
        if (PollQueue(q)) return;
    }
}

intptr_t DefWindowProc(WindowHandle hwnd, uint32_t msg, uintptr_t, intptr_t) {
    if (msg == WM_CLOSE) DestroyWindow(hwnd);
    return 0;
}

int RunMessageLoop(const std::function<void()>& onIdle) {
    WindowMessage m;
    for (;;) {
        while (PeekMessage(m, true)) {
            // A negative exit code survives the trip through wParam: -1 is widened to all ones and
            // narrows back to -1.
            if (m.message == WM_QUIT) return int(m.wParam);
            DispatchMessage(m);
            if (onIdle) onIdle();
        }
        WaitMessage();
    }
}

int GetQueueWakeFd() { return CurrentQueue()->wake.Fd(); }

void WatchFd(int fd) {
    if (fd < 0) return;
    std::shared_ptr<Queue> q = CurrentQueue();
    for (int f : q->watched) {
        // A descriptor is held once however often it is added, so a single UnwatchFd removes it.
        if (f == fd) return;
    }
    q->watched.push_back(fd);
}

void UnwatchFd(int fd) {
    std::shared_ptr<Queue> q = CurrentQueue();
    for (auto it = q->watched.begin(); it != q->watched.end(); ++it) {
        if (*it == fd) {
            q->watched.erase(it);
            return;
        }
    }
}

void SetWaitHook(WaitHook hook) { CurrentQueue()->hook = std::move(hook); }

void SetPumpHook(PumpHook hook, uint32_t intervalMs) {
    std::shared_ptr<Queue> q = CurrentQueue();
    q->pump = std::move(hook);
    q->pumpInterval = intervalMs;
    // Starts the interval now, so the first run comes no sooner than intervalMs from here.
    q->lastPump = GetTickCount();
}

size_t PostedMessageCount() {
    std::shared_ptr<Queue> q = CurrentQueue();
    std::lock_guard<std::mutex> g(q->mu);
    return q->posted.size();
}

}  // namespace os
