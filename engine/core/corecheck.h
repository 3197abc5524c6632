#pragma once
// The engine's spelling of the thread-kind checks (platform/os/threadkind.h).
// IM_CORE_THREAD_ONLY() is IM_THREAD_ONLY(kCore): the first statement of an
// entry point that must run on the core thread. Debug and sanitizer builds log
// and abort when another thread calls it while the core thread exists (before
// cskt_init the caller is the engine's only thread and passes); release builds
// check nothing. IM_THREAD_ONLY(kLongCnn) does the same for the long-connection
// thread.
#include <cstdint>

#include "platform/os/threadkind.h"

uint32_t GetCoreThreadId();
bool IsOnCoreThread();
// Registers the calling thread as the engine's thread of that kind; from then
// on a violation's text also goes to the engine's log.
void ImRegisterThreadKind(os::ThreadKind kind);

#ifdef IM_THREAD_CHECKS
#define IM_CORE_CHECKS 1
#endif

#define IM_CORE_THREAD_ONLY() IM_THREAD_ONLY(kCore)
