#pragma once
// Timers and posted work of the UI thread: the program's one timer list and
// one queue of work for the UI thread (the toolkit's ui::SetTimer and
// ui::PostTask are faces of these). Each timer is a (callback, id) pair,
// one-shot or repeating, timed by the engine's clock (os::GetClock) and
// delivered through the UI thread's message loop (platform/os/winmsg.h) to the
// callback's OnTimer. The UI thread is the one recorded with
// Util::Misc::SetMainAndLogicThreadId, else the first thread that sets a timer
// (or the toolkit's ui::Init). A worker thread, owned by
// Util::Threads (ownedthreads.h), wakes the loop when a timer is due, unless
// the loop's own wait does so (SetLoopRunsTimers). Nothing wakes while no
// timer is due: a manual clock wakes the waits when a test moves it.
//
// A registered timer holds a reference on its callback, dropped when the
// timer is erased or a one-shot timer has fired. Setting a (callback, id)
// again replaces its period and kind. A timer that fell behind (a busy loop,
// or a manual clock moved far at once) fires once and keeps its phase.
#include <cstdint>
#include <functional>

#include "platform/baselib/zrcom.h"

// {8B4E0C1A-5C3B-4B8E-9E51-3D3C5B9A7F10}
inline constexpr zr::IID IID_IZRTimerCallback{0x8B4E0C1A, 0x5C3B, 0x4B8E, {0x9E, 0x51, 0x3D, 0x3C, 0x5B, 0x9A, 0x7F, 0x10}};

struct IZRTimerCallback : zr::IUnknown {
    virtual HRESULT OnTimer(uint32_t id) = 0;
};

class ZRTimer {
public:
    // Fires once after ms.
    static bool SetTimeout(uint32_t ms, IZRTimerCallback* callback, uint32_t id);
    // Fires every ms (0 counts as 1).
    static bool SetInterval(uint32_t ms, IZRTimerCallback* callback, uint32_t id);
    // Fires every ms (0 counts as 1), first when the clock's tick count
    // (os::GetTickCount) reaches firstDue: a repeating timer put back on the
    // phase it had. A firstDue already passed fires at once, late, and keeps
    // that phase.
    static bool SetIntervalAt(uint32_t firstDue, uint32_t ms, IZRTimerCallback* callback, uint32_t id);
    // Stops the callback's timer id; id 0 stops every timer of the callback.
    // Safe from inside OnTimer. False when nothing was stopped.
    static bool EraseTimerCallback(IZRTimerCallback* callback, uint32_t id);

    // Runs fn on the UI thread soon, after the work posted before it; callable
    // from any thread. The queue owns fn until it has run: work still queued
    // when the timers are Reset is destroyed without running. Work posted
    // before the UI thread is known waits until it is.
    static bool PostTask(std::function<void()> fn);
    // PostTask of fn(arg).
    using AsyncFn = void (*)(void* arg);
    static bool SetAsyncCallback(AsyncFn fn, void* arg);
    // Runs the posted work and the due timers now; UI thread only (the
    // toolkit's pump; the message loop does this by itself).
    static void RunPending();
    // Milliseconds until the next timer is due (UINT32_MAX: none; 0 when
    // posted work waits).
    static uint32_t NextDelay();
    // On: the UI thread's wait ends by itself when NextDelay has passed and
    // then runs the due timers (RunPending), as the toolkit's wait does; the
    // worker then leaves the timers to it, and the loop is woken (its
    // kMsgCheck message) only for a timer set from another thread or one that
    // a moved manual clock made due. Off (the start): the worker wakes the
    // loop for every due timer.
    static void SetLoopRunsTimers(bool on);

    // Makes the calling thread the UI thread (done by SetMainAndLogicThreadId).
    static void AttachToCurrentThread();
    // Timers registered now (tests).
    static size_t TimerCount();
    // Timers whose time has come but which have not run yet (tests).
    static size_t DueCount();
    // Posted work not run yet (tests).
    static size_t PendingTaskCount();
    // Drops every timer (releasing the callbacks) and the posted work, ends
    // the worker thread and forgets the UI thread; UI thread only, for a
    // clean shutdown and for tests.
    static void Reset();
};
