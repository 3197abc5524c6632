#pragma once
// Running test code on the engine's core thread and waiting for it there.
#include <functional>

namespace testsupport {

// Starts the core thread when it is not running yet.
void EnsureCoreThread();
// Runs fn on the core thread and returns once it has run.
void RunOnCore(const std::function<void()>& fn);
// Returns after the core thread has gone through two more whole passes, so
// that every readiness present now has been looked at.
void LetCorePass();
// Checks cond (on the calling thread) until it holds, in real time up to a
// generous bound; false when it never did.
bool WaitUntil(const std::function<bool()>& cond);

}  // namespace testsupport
