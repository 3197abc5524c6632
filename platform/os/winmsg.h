#pragma once
// A small window-messaging layer: one message queue per UI thread, hidden
// windows with a procedure and a name, post and send from any thread, find by
// name within the process, and the peek / dispatch / wait loop.
//
// Windows are ids looked up in a table, so a message for a destroyed window
// finds nothing. A window belongs to the thread that created it; its
// procedure runs on that thread only.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace os {

using WindowHandle = uint32_t;  // 0: none

enum : uint32_t {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012,
    WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113,
    WM_USER = 0x0400,
    WM_APP = 0x8000,
    // Thread message of a termination request (RequestTermination).
    WM_TERMINATE = 0xBFF0,
};

// wParam of WM_SYSCOMMAND.
enum : uint32_t {
    SC_MINIMIZE = 0xF020,
    SC_CLOSE = 0xF060,
    SC_RESTORE = 0xF120,
};

struct WindowMessage {
    WindowHandle hwnd = 0;  // 0 for a thread message
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

using WindowProc = std::function<intptr_t(WindowHandle, uint32_t, uintptr_t, intptr_t)>;

// Posted messages a queue holds before it refuses more.
constexpr size_t kMaxPostedMessages = 10000;

// Makes a hidden window of the calling thread (whose queue is made if needed)
// with its class and title names. WM_CREATE is sent to it before the call
// returns. 0 when the class name is empty or the procedure is missing.
WindowHandle CreateHiddenWindow(const char* className, const char* title, WindowProc proc);
// Sends WM_DESTROY (owner thread only) and removes the window; messages still
// queued for it are dropped. False for an unknown window or another thread's.
bool DestroyWindow(WindowHandle hwnd);
bool IsWindow(WindowHandle hwnd);
// A window of this process by class name and/or title (null or empty: any).
WindowHandle FindWindow(const char* className, const char* title);
// The kernel id of the thread that owns the window; 0 when there is none.
uint32_t GetWindowThreadId(WindowHandle hwnd);

// Queues a message for the window's thread; any thread. False when the window
// does not exist or its queue is full.
bool PostMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Frees the payload of a message that owns one when the message is dropped
// without being dispatched: its window is destroyed or its thread's queue
// ends first. Once dispatched, the window procedure owns the payload.
using PayloadDrop = void (*)(uintptr_t wParam, intptr_t lParam);
// The same for a message that owns its payload (False: the caller keeps it).
bool PostMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam, PayloadDrop drop);
// Queues a thread message (hwnd 0) for a thread that has a queue.
bool PostThreadMessage(uint32_t threadId, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Calls the procedure: directly on the owner thread; from another thread the
// call waits until the owner runs it inside its PeekMessage, GetMessage or
// WaitMessage (while waiting, messages sent to the caller's own windows are
// still run). 0 when the window does not exist or is destroyed first.
intptr_t SendMessage(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Asks the calling thread's loop to end: WM_QUIT comes after the posted
// messages already waiting.
void PostQuitMessage(int exitCode);

// Asks the program to end (SIGTERM, SIGINT), from any thread: from now on
// TerminationRequested() is true, so that every modal loop ends and no new
// one starts, and the thread message WM_TERMINATE is posted to threadId for
// its outer loop. False when that thread has no queue (yet).
bool RequestTermination(uint32_t threadId);
bool TerminationRequested();
// Tests: forgets a request made before.
void ResetTerminationForTests();

// Runs messages sent from other threads, then takes (or with remove false,
// looks at) the first posted message of the calling thread. False when none.
bool PeekMessage(WindowMessage& msg, bool remove = true);
// Waits for a posted message; false for WM_QUIT (its exit code in wParam).
bool GetMessage(WindowMessage& msg);
// Calls the window's procedure; 0 for thread messages and unknown windows.
intptr_t DispatchMessage(const WindowMessage& msg);
// Waits until the calling thread's queue has a posted message, or a watched
// descriptor is readable, or the wait hook returns; runs sent messages meanwhile.
void WaitMessage();
// The standard handling of messages a procedure does not handle itself.
intptr_t DefWindowProc(WindowHandle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// Peeks and dispatches until WM_QUIT, calling onIdle after each message and
// waiting with WaitMessage when the queue is empty. Returns the exit code.
int RunMessageLoop(const std::function<void()>& onIdle = nullptr);

// ---- hooks for a UI toolkit that drives the same loop ----

// A descriptor of the calling thread's queue that is readable while a message
// is waiting (posted or sent); -1 when it could not be made.
int GetQueueWakeFd();
// Descriptors that also end WaitMessage when readable (calling thread).
void WatchFd(int fd);
void UnwatchFd(int fd);
// Replaces WaitMessage's own wait on the calling thread: the hook gets the
// queue's descriptor and must return once it is readable (or for any reason
// of its own, e.g. a toolkit event). Null restores the built-in wait.
using WaitHook = std::function<void(int queueFd)>;
void SetWaitHook(WaitHook hook);
// Run by PeekMessage on the calling thread before it hands out a posted
// message, when intervalMs have passed since the last run: a queue that never
// empties does not starve what the toolkit only takes while waiting (input,
// its timers). Null removes it.
using PumpHook = std::function<void()>;
void SetPumpHook(PumpHook hook, uint32_t intervalMs);

// Number of posted messages waiting for the calling thread (tests).
size_t PostedMessageCount();

}  // namespace os
