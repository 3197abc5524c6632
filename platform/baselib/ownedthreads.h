#pragma once
// The owner of the program's helper threads: the threads no single object
// joins (download workers, the timer worker, the background task thread, the
// signal thread, waiters for child processes) are started here and joined
// here. The program's exit path and test teardown call JoinAll, which wakes
// every owned thread and waits for each to end, so that nothing the program
// started runs on after it; exit() calls it as well, for any other way out.
//
// A thread is started with a wake function that ends any long wait the
// thread may be blocked in (set a stop flag and signal its condition, cancel
// its transfer, write its wake descriptor); wake may be called more than once
// and from any thread. A thread that ends by itself is joined by the next
// Start or JoinAll.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Util::Threads {

using Id = uint64_t;  // 0: none

// Starts fn on a thread the process owns, which first names itself
// (os::SetCurrentThreadName). 0 when the thread cannot be made.
Id Start(const std::string& name, std::function<void()> fn, std::function<void()> wake = nullptr);
// Wakes the thread and waits for it to end. Nothing for 0, an unknown id or
// one already joined; from the thread itself it only wakes.
void Join(Id id);
// Wakes every owned thread and joins each, also those started meanwhile.
// Not from an owned thread.
void JoinAll();
// Owned threads not joined yet.
size_t Count();

// Collects the end of a child process on the owned reaper thread, so that it
// leaves no zombie; the caller does not wait. The reaper ends by itself when
// no child is left; JoinAll ends it at once, and children still running then
// are left to the system, which collects them when the program has ended.
void ReapChild(pid_t pid);
// Children handed to ReapChild whose end has not been collected (tests).
size_t ChildCount();

}  // namespace Util::Threads
