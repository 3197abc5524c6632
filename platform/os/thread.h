#pragma once
// Native threads: creation, names, ids and priority.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace os {

// The kernel's id of the calling thread (never 0).
uint32_t CurrentThreadId();

// The longest thread name the kernel keeps, in bytes.
constexpr size_t kThreadNameMax = 15;
// Names the calling thread: what top -H, ps -L and a debugger show. A name
// longer than kThreadNameMax is cut there (never inside a UTF-8 character).
void SetCurrentThreadName(const std::string& name);
// The calling thread's name.
std::string CurrentThreadName();

// A joinable native thread running one function.
class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts fn on a new thread that first names itself (SetCurrentThreadName);
    // false when the thread cannot be created.
    bool Start(const std::string& name, std::function<void()> fn);
    // Waits up to ms for the thread to end; true when it ended (and was joined).
    bool Join(uint32_t ms);
    // Lets a thread that did not end run on without us. It is joined once it
    // has ended (when a later thread is let go, and at the latest when the
    // process exits, after a bounded wait); this object can no longer join it.
    void Detach();
    bool Started() const { return state_ != nullptr; }
    // Kernel id of the started thread (0 until it has started running).
    uint32_t Id() const;

    struct State;

private:
    State* state_ = nullptr;
};

// Makes the calling thread a background one: it keeps the process's share of
// the processor but never pre-empts another thread when it wakes.
void SetCurrentThreadIdlePriority();
// Raises the calling thread one step above the process's priority (nice one
// lower). That needs the privilege to raise priorities: false, with the
// priority unchanged, when it was refused.
bool SetCurrentThreadAboveNormalPriority();

}  // namespace os
