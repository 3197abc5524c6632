#pragma once
// The engine log: every component logs through IMLog(level, module, format, ...).
// Levels: 1 error, 2 information, 3 debug, 4 verbose.
#include <cstdarg>

void IMLog(int level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));
void IMLogVA(int level, const char* module, const char* format, va_list args);

// Sets the log file path (UTF-8); until then every message is dropped.
void IMLogSetPath(const char* utf8_path);
bool IMLogFlush();
bool IMLogFlushNow();

// Test hook: called with every formatted message (after the cut to 512 bytes),
// on the logging thread. Null removes it.
using IMLogHook = void (*)(int level, const char* module, const char* text);
void IMLogSetHook(IMLogHook hook);
