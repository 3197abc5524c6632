#pragma once
// The shell's one entry point to the base library's trace log, and the paths
// the crash reporter is given.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrstring.h"

// Fills a record for the calling thread and writes one trace line.
// level: 1 error, 2 information (nearly every call), 4 verbose.
void TraceLog(const char16_t* file, uint32_t line, const char16_t* function, uint32_t level, const char16_t* module,
              const char16_t* format, ...);
void TraceLogV(const char16_t* file, uint32_t line, const char16_t* function, uint32_t level, const char16_t* module,
               const char16_t* format, va_list args);

// The same, for a format whose first argument is a string object (a
// temporary the caller built); the object is released after the call.
template <class... A>
void TraceLogStr(const char16_t* file, uint32_t line, const char16_t* function, uint32_t level, const char16_t* module,
                 const char16_t* format, CZRStringW text, A... rest) {
    TraceLog(file, line, function, level, module, format, text.c_str(), rest...);
}

// The file the trace log writes (ZRLog_GetFile: the user's state folder +
// "/Camvale/log.txt"), as the crash reporter is told it. Copies at most
// size - 1 characters and a terminator; returns 1.
int GetShellLogFilePath(char16_t* out, size_t size);
// The program's folder without a trailing "/"; returns 1.
int GetExeDirBuffer(char16_t* out, size_t size);
CZRStringW GetShellLogFilePath();

// The same with the file and function as 8-bit texts (for the macro below).
void TraceLogAt(const char* file, uint32_t line, const char* function, uint32_t level, const char16_t* module,
                const char16_t* format, ...);
// TRACE_LOG(level, module, format, ...) with this file, line and function.
#define TRACE_LOG(level, module, ...) TraceLogAt(__FILE__, __LINE__, __func__, (level), (module), __VA_ARGS__)
