#pragma once
// Which of the program's long-lived threads is which. The core thread, the
// long-connection thread and the UI thread each register their kind when they
// start; IM_THREAD_ONLY(kind), the first statement of an entry point that
// must run on that thread, logs and aborts in debug and sanitizer builds when
// another thread calls it while a thread of that kind is registered (before
// then the caller passes: the program has not split its work yet). Release
// builds check nothing.
#include <cstdint>

namespace os {

enum class ThreadKind : uint8_t { kCore, kLongCnn, kUi };
constexpr int kThreadKindCount = 3;

// Records the calling thread as the thread of that kind (a later call replaces it).
void RegisterThreadKind(ThreadKind kind);
// Records a thread by its id; 0 forgets the kind.
void SetThreadKindId(ThreadKind kind, uint32_t tid);
// The registered thread's id, 0 while none is.
uint32_t ThreadKindId(ThreadKind kind);
// True on the registered thread of that kind.
bool IsOnThreadKind(ThreadKind kind);
// True when a thread of that kind is registered and the caller is another one.
bool IsOffThreadKind(ThreadKind kind);
// "core", "long-connection", "UI".
const char* ThreadKindName(ThreadKind kind);

// Given the violation's text before the abort (the engine writes it to its
// log); any thread.
using ThreadCheckLog = void (*)(const char* text);
void SetThreadCheckLog(ThreadCheckLog log);
// Writes "<func> called off the <kind> thread (<file>:<line>)" to the check
// log and to stderr, then aborts.
[[noreturn]] void ThreadKindViolation(ThreadKind kind, const char* func, const char* file, int line);

}  // namespace os

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IM_THREAD_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IM_THREAD_CHECKS 1
#endif
#endif

#ifdef IM_THREAD_CHECKS
#define IM_THREAD_ONLY(kind)                                                                 \
    do {                                                                                     \
        if (::os::IsOffThreadKind(::os::ThreadKind::kind))                                   \
            ::os::ThreadKindViolation(::os::ThreadKind::kind, __func__, __FILE__, __LINE__); \
    } while (0)
#else
#define IM_THREAD_ONLY(kind) \
    do {                     \
    } while (0)
#endif
