/*
 * Keeps one kernel thread id per kind in an atomic slot, zero meaning none registered, which any
 * thread can compare with its own id; a mismatch found by IsOffThreadKind leads, through
 * IM_THREAD_ONLY, to ThreadKindViolation and the abort.
 */
#include "platform/os/threadkind.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/os/thread.h"

namespace os {

namespace {

std::atomic<uint32_t> g_ids[kThreadKindCount];
std::atomic<ThreadCheckLog> g_log{nullptr};

std::atomic<uint32_t>& Slot(ThreadKind kind) { return g_ids[int(kind)]; }

}  // namespace

void RegisterThreadKind(ThreadKind kind) { Slot(kind).store(CurrentThreadId()); }

void SetThreadKindId(ThreadKind kind, uint32_t tid) { Slot(kind).store(tid); }

uint32_t ThreadKindId(ThreadKind kind) { return Slot(kind).load(); }

bool IsOnThreadKind(ThreadKind kind) { return Slot(kind).load() == CurrentThreadId(); }

bool IsOffThreadKind(ThreadKind kind) {
    // One load serves both tests, so a registration that changes in between cannot mix two ids.
    uint32_t id = Slot(kind).load();
    return id != 0 && id != CurrentThreadId();
}

const char* ThreadKindName(ThreadKind kind) {
    switch (kind) {
        case ThreadKind::kCore: return "core";
        case ThreadKind::kLongCnn: return "long-connection";
        case ThreadKind::kUi: return "UI";
    }
    return "?";
}

void SetThreadCheckLog(ThreadCheckLog log) { g_log.store(log); }

void ThreadKindViolation(ThreadKind kind, const char* func, const char* file, int line) {
    char text[512];
    // snprintf keeps at most 511 bytes and the terminator, so a long path shortens the message.
    std::snprintf(text, sizeof text, "%s called off the %s thread (%s:%d)", func, ThreadKindName(kind), file, line);
    if (ThreadCheckLog log = g_log.load()) log(text);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace os
