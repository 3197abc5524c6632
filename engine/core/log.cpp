// Placeholder until the log file writer lands: formats and hands messages to the hook.
#include "engine/core/log.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<IMLogHook> g_hook{nullptr};
}

void IMLogVA(int level, const char* module, const char* format, va_list args) {
    IMLogHook hook = g_hook.load();
    if (!hook) return;
    char text[520];
    std::vsnprintf(text, sizeof text, format, args);
    hook(level, module, text);
}

void IMLog(int level, const char* module, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    IMLogVA(level, module, format, ap);
    va_end(ap);
}

void IMLogSetPath(const char*) {}
bool IMLogFlush() { return false; }
bool IMLogFlushNow() { return false; }
void IMLogSetHook(IMLogHook hook) { g_hook.store(hook); }
