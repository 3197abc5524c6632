#include "platform/baselib/zrtimer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/baselib/ownedthreads.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"

namespace {

constexpr uint32_t kMsgCheck = os::WM_USER + 0x101;
constexpr uint32_t kMsgAsync = os::WM_USER + 0x102;

struct Timer {
    IZRTimerCallback* cb;
    uint32_t id;
    uint32_t period;
    uint32_t due;
    bool repeat;
    uint64_t serial;
};

bool Reached(uint32_t now, uint32_t due) { return int32_t(now - due) >= 0; }

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Timer> timers;
    // Posted work, in order; it waits here also while the UI thread is not
    // known yet.
    std::deque<std::function<void()>> tasks;
    bool tasksPosted = false;  // a kMsgAsync is on its way to the UI thread
    os::WindowHandle hwnd = 0;
    uint32_t uiThread = 0;
    uint64_t serial = 0;
    bool checkPosted = false;
    Util::Threads::Id worker = 0;  // 0: not running
    bool stopWorker = false;
    uint64_t generation = 0;  // bumped on every change the worker must see
    // The UI thread's wait ends by itself for the next due timer and runs it
    // (SetLoopRunsTimers): the worker leaves the timers alone.
    bool loopRunsTimers = false;
    os::Clock* clock = nullptr;  // the clock in force at the last clock move
};

void ClockMoved(void*);

State& S() {
    static State* s = [] {
        auto* st = new State;
        // Watched for the process, as the state lives for it.
        os::WatchClock(ClockMoved, nullptr);
        return st;
    }();
    return *s;
}

void RunDue();
void RunTasks();
void PostTasksLocked();
void Changed(bool forWorker = false);
// Under the lock: ms until the next timer is due (UINT32_MAX: none); with
// posted work waiting, NextDelayLocked is 0.
uint32_t TimerDelayLocked();
uint32_t NextDelayLocked();

// Under the lock: the UI thread plans its wait again (its loop dispatches
// kMsgCheck, which runs what is due). Once until it has.
void WakeLoopLocked() {
    State& s = S();
    if (s.checkPosted || !s.hwnd) return;
    if (os::PostMessage(s.hwnd, kMsgCheck, 0, 0)) s.checkPosted = true;
}

// A clock moved by hand, or another one installed: whoever waits for the
// timers (the worker, or the loop that runs them itself) is woken when one is
// now due, and the worker also when its clock was replaced.
void ClockMoved(void*) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    os::Clock* now = &os::GetClock();
    const bool replaced = now != s.clock;
    s.clock = now;
    if (s.timers.empty()) return;
    const bool due = TimerDelayLocked() == 0;
    if (!due && !replaced) return;
    Changed();
    if (due && s.loopRunsTimers) WakeLoopLocked();
}

intptr_t Proc(os::WindowHandle w, uint32_t msg, uintptr_t wp, intptr_t lp) {
    if (msg == kMsgCheck) {
        {
            std::lock_guard<std::mutex> g(S().mu);
            S().checkPosted = false;
            // The worker, waiting for this, plans its next wake-up.
            Changed();
        }
        RunDue();
        return 0;
    }
    if (msg == kMsgAsync) {
        RunTasks();
        return 0;
    }
    return os::DefWindowProc(w, msg, wp, lp);
}

// Sleeps until the next timer is due and asks the UI thread to run it, then
// waits until the UI thread has taken that request. A manual clock moves only
// when a test moves it, and moving it wakes the worker. While the UI thread's
// loop runs the timers itself the worker only retries posted work.
void Worker() {
    State& s = S();
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        if (s.stopWorker) {
            s.stopWorker = false;
            s.worker = 0;
            return;
        }
        if (!s.tasks.empty() && !s.tasksPosted && s.hwnd) {
            // The UI thread's queue was full when the work was posted: its
            // wake-up is tried again until it is taken.
            PostTasksLocked();
            if (!s.tasksPosted) {
                uint64_t gen = s.generation;
                s.cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return s.generation != gen; });
                continue;
            }
        }
        if (s.hwnd == 0 || s.timers.empty() || s.loopRunsTimers) {
            uint64_t gen = s.generation;
            s.cv.wait(lk, [&] { return s.generation != gen || s.stopWorker; });
            continue;
        }
        const uint32_t wait = TimerDelayLocked();
        uint64_t gen = s.generation;
        if (wait == 0) {
            WakeLoopLocked();
            if (!s.checkPosted) {
                // The UI thread's queue is full: tried again shortly.
                s.cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return s.generation != gen; });
                continue;
            }
            // Until the UI thread has taken it (or something changed).
            s.cv.wait(lk, [&] { return s.generation != gen || s.stopWorker; });
            continue;
        }
        const int real = os::RealWaitMs(wait);
        if (real < 0)
            s.cv.wait(lk, [&] { return s.generation != gen || s.stopWorker; });
        else
            s.cv.wait_for(lk, std::chrono::milliseconds(real), [&] { return s.generation != gen || s.stopWorker; });
    }
}

// Under the lock. The worker is woken only when it has timers to watch, or
// when forWorker says it has something else to do.
void Changed(bool forWorker) {
    State& s = S();
    s.generation++;
    if (forWorker || !s.loopRunsTimers) s.cv.notify_all();
}

uint32_t NextDelayLocked() { return S().tasks.empty() ? TimerDelayLocked() : 0; }

uint32_t TimerDelayLocked() {
    State& s = S();
    const uint32_t now = os::GetTickCount();
    uint32_t best = UINT32_MAX;
    for (const auto& t : s.timers) best = std::min<uint32_t>(best, uint32_t(std::max<int32_t>(0, int32_t(t.due - now))));
    return best;
}

// Under the lock: asks the UI thread to run the posted work, once per batch.
void PostTasksLocked() {
    State& s = S();
    if (s.tasksPosted || !s.hwnd || s.tasks.empty()) return;
    // When the queue is full the next post (or the toolkit's pump) tries again.
    s.tasksPosted = os::PostMessage(s.hwnd, kMsgAsync, 0, 0);
}

// Under the lock: the worker runs while a UI thread is bound.
void StartWorkerLocked() {
    State& s = S();
    if (s.worker || !s.hwnd) return;
    s.stopWorker = false;
    s.worker = Util::Threads::Start("cv-timer", Worker, [] {
        std::lock_guard<std::mutex> g(S().mu);
        if (S().worker) S().stopWorker = true;
        Changed(true);
    });
}

// Under the lock: binds the calling thread as the UI thread when none is.
void BindLocked() {
    State& s = S();
    if (s.hwnd) return;
    s.uiThread = os::CurrentThreadId();
    // The window's procedure takes the lock itself; making it here is safe
    // because WM_CREATE goes to DefWindowProc.
    s.hwnd = os::CreateHiddenWindow("ZRTimerWnd", "", Proc);
    s.tasksPosted = false;
    PostTasksLocked();
    StartWorkerLocked();
    Changed();
}

// firstDue: when given, the tick count of the first firing instead of now + ms.
bool Set(uint32_t ms, IZRTimerCallback* cb, uint32_t id, bool repeat, const uint32_t* firstDue = nullptr) {
    if (!cb) return false;
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.hwnd) BindLocked();
    if (!s.hwnd) return false;
    // Started again after a JoinAll of the owned threads.
    StartWorkerLocked();
    if (repeat && ms == 0) ms = 1;
    const uint32_t now = os::GetTickCount();
    uint32_t due = firstDue ? *firstDue : now + ms;
    // Set from another thread, the UI thread's own wait must learn of it; a
    // timer due at once is run by the next dispatch, also where the thread
    // pumps its queue without the loop's wait (a modal pump, a test's).
    const bool wake = s.loopRunsTimers && (os::CurrentThreadId() != s.uiThread || Reached(now, due));
    for (auto& t : s.timers) {
        if (t.cb == cb && t.id == id) {
            t.period = ms;
            t.due = due;
            t.repeat = repeat;
            t.serial = ++s.serial;
            Changed();
            if (wake) WakeLoopLocked();
            return true;
        }
    }
    cb->AddRef();
    s.timers.push_back({cb, id, ms, due, repeat, ++s.serial});
    Changed();
    if (wake) WakeLoopLocked();
    return true;
}

void RunDue() {
    State& s = S();
    std::vector<uint64_t> due;
    {
        std::lock_guard<std::mutex> g(s.mu);
        uint32_t now = os::GetTickCount();
        std::vector<const Timer*> ready;
        for (const auto& t : s.timers) {
            if (Reached(now, t.due)) ready.push_back(&t);
        }
        // Earliest first; equal times in the order they were set.
        std::sort(ready.begin(), ready.end(), [now](const Timer* a, const Timer* b) {
            int32_t da = int32_t(now - a->due), db = int32_t(now - b->due);
            return da != db ? da > db : a->serial < b->serial;
        });
        for (const Timer* t : ready) due.push_back(t->serial);
    }
    for (uint64_t serial : due) {
        IZRTimerCallback* cb = nullptr;
        uint32_t id = 0;
        {
            std::lock_guard<std::mutex> g(s.mu);
            auto it = std::find_if(s.timers.begin(), s.timers.end(), [serial](const Timer& t) { return t.serial == serial; });
            // Erased or replaced by an earlier callback of this round.
            if (it == s.timers.end()) continue;
            cb = it->cb;
            id = it->id;
            if (it->repeat) {
                uint32_t now = os::GetTickCount();
                uint32_t late = now - it->due;
                it->due += it->period * (late / it->period + 1);
                cb->AddRef();
            } else {
                // The timer's own reference now belongs to this call.
                s.timers.erase(it);
            }
            Changed();
        }
        cb->OnTimer(id);
        cb->Release();
    }
}

// The work posted until now, in order; work it posts runs in the next batch.
void RunTasks() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> g(S().mu);
        batch.swap(S().tasks);
        S().tasksPosted = false;
    }
    while (!batch.empty()) {
        std::function<void()> fn = std::move(batch.front());
        batch.pop_front();
        fn();
    }
}

}  // namespace

bool ZRTimer::SetTimeout(uint32_t ms, IZRTimerCallback* callback, uint32_t id) { return Set(ms, callback, id, false); }

bool ZRTimer::SetInterval(uint32_t ms, IZRTimerCallback* callback, uint32_t id) { return Set(ms, callback, id, true); }

bool ZRTimer::SetIntervalAt(uint32_t firstDue, uint32_t ms, IZRTimerCallback* callback, uint32_t id) {
    return Set(ms, callback, id, true, &firstDue);
}

bool ZRTimer::EraseTimerCallback(IZRTimerCallback* callback, uint32_t id) {
    std::vector<IZRTimerCallback*> drop;
    {
        std::lock_guard<std::mutex> g(S().mu);
        auto& v = S().timers;
        for (auto it = v.begin(); it != v.end();) {
            if (it->cb == callback && (id == 0 || it->id == id)) {
                drop.push_back(it->cb);
                it = v.erase(it);
            } else {
                ++it;
            }
        }
        if (!drop.empty()) Changed();
    }
    for (auto* cb : drop) cb->Release();
    return !drop.empty();
}

bool ZRTimer::PostTask(std::function<void()> fn) {
    if (!fn) return false;
    std::lock_guard<std::mutex> g(S().mu);
    S().tasks.push_back(std::move(fn));
    PostTasksLocked();
    // Not taken: the worker tries again.
    if (!S().tasksPosted && S().hwnd) Changed(true);
    return true;
}

bool ZRTimer::SetAsyncCallback(AsyncFn fn, void* arg) {
    if (!fn) return false;
    return PostTask([fn, arg] { fn(arg); });
}

void ZRTimer::RunPending() {
    {
        std::lock_guard<std::mutex> g(S().mu);
        if (!S().hwnd || S().uiThread != os::CurrentThreadId()) return;
    }
    RunTasks();
    RunDue();
}

uint32_t ZRTimer::NextDelay() {
    std::lock_guard<std::mutex> g(S().mu);
    return NextDelayLocked();
}

void ZRTimer::SetLoopRunsTimers(bool on) {
    std::lock_guard<std::mutex> g(S().mu);
    S().loopRunsTimers = on;
    // Either way the worker looks again: it hands the timers over or takes them back.
    Changed(true);
}

size_t ZRTimer::PendingTaskCount() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().tasks.size();
}

void ZRTimer::AttachToCurrentThread() {
    std::lock_guard<std::mutex> g(S().mu);
    if (S().hwnd && S().uiThread != os::CurrentThreadId()) return;
    BindLocked();
    // Started again after a JoinAll of the owned threads.
    StartWorkerLocked();
}

size_t ZRTimer::TimerCount() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().timers.size();
}

size_t ZRTimer::DueCount() {
    std::lock_guard<std::mutex> g(S().mu);
    const uint32_t now = os::GetTickCount();
    return size_t(std::count_if(S().timers.begin(), S().timers.end(),
                                [now](const Timer& t) { return Reached(now, t.due); }));
}

void ZRTimer::Reset() {
    std::vector<Timer> drop;
    std::deque<std::function<void()>> work;
    os::WindowHandle hwnd;
    Util::Threads::Id worker;
    {
        std::lock_guard<std::mutex> g(S().mu);
        drop.swap(S().timers);
        work.swap(S().tasks);
        hwnd = S().hwnd;
        S().hwnd = 0;
        S().uiThread = 0;
        S().checkPosted = false;
        S().tasksPosted = false;
        worker = S().worker;
        Changed(true);
    }
    Util::Threads::Join(worker);
    if (hwnd) os::DestroyWindow(hwnd);
    for (auto& t : drop) t.cb->Release();
    // The work is destroyed here, on the UI thread, without running.
    work.clear();
}
