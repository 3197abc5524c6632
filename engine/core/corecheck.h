#pragma once
// IM_CORE_THREAD_ONLY(): the first statement of an entry point that must run
// on the core thread. Debug and sanitizer builds log and abort when another
// thread calls it while the core thread exists (before cskt_init the caller
// is the engine's only thread and passes); release builds check nothing.
#include <cstdint>

uint32_t GetCoreThreadId();
bool IsOnCoreThread();
[[noreturn]] void ImCoreThreadViolation(const char* func, const char* file, int line);

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IM_CORE_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IM_CORE_CHECKS 1
#endif
#endif

#ifdef IM_CORE_CHECKS
#define IM_CORE_THREAD_ONLY()                                                                     \
    do {                                                                                          \
        if (GetCoreThreadId() != 0 && !IsOnCoreThread()) ImCoreThreadViolation(__func__, __FILE__, __LINE__); \
    } while (0)
#else
#define IM_CORE_THREAD_ONLY() \
    do {                      \
    } while (0)
#endif
