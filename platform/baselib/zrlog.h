#pragma once
// The trace log the shell writes (one text line per call, appended to
// "Camvale/log.txt" in the user's state folder unless set otherwise),
// assertions reported through it, and performance records.
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/baselib/zrstring.h"

// The record a trace call fills on its own stack.
struct tagLogObj {
    uint32_t dwReserved0 = 0;
    uint32_t dwLevel = 2;  // 1 error, 2 information, 3 debug, 4 verbose
    uint32_t dwLine = 0;
    uint32_t dwReserved1 = 0;
    uint32_t dwThreadId = 0;
    uint32_t dwTick = 0;
    uint32_t dwReserved2 = 0;
    int64_t llTime = 0;
    int64_t llPerfCounter = 0;  // only for level 4 and above
    uint32_t dwReserved3 = 0;
    const char16_t* pszFile = nullptr;
    const char16_t* pszFunction = nullptr;
    uint32_t dwReserved4 = 0;
};

// Writes one line: "<local time> <tick> <thread> L<level> [<module>] <function> (<file>:<line>) <text>".
// Line breaks inside the text are written as "\n" so one call stays one line.
void ZRLog_DoZRLogVW(const tagLogObj* record, const char16_t* module, const char16_t* format, va_list args);
void ZRLog_DoZRLogW(const tagLogObj* record, const char16_t* module, const char16_t* format, ...);
// Fills a record for the calling thread now (thread id, tick, time, counter).
void ZRLog_FillRecord(tagLogObj& record, const char16_t* file, uint32_t line, const char16_t* function, uint32_t level);

// The log file (UTF-8 path); empty means os::UserStateDir() + "/Camvale/log.txt"
// ($XDG_STATE_HOME, taken once, at the first line or GetFile). Its folder is
// made 0700 and the file 0600.
void ZRLog_SetFile(const std::string& path);
std::string ZRLog_GetFile();
// Records above this level are dropped (default 4: all).
void ZRLog_SetMaxLevel(uint32_t level);
// A line that would take the file beyond this many bytes (default 5 MB) first
// moves it to "<file>.1" (replacing the older one) and starts a new file.
void ZRLog_SetMaxFileSize(uint64_t bytes);
// Tests: every line also goes to sink (null removes it). Returns once no
// other thread is still inside the sink it replaced.
using ZRLogSink = std::function<void(uint32_t level, const std::string& module, const std::string& line)>;
void ZRLog_SetSink(ZRLogSink sink);

// Reports a failed check through the log (level 1, module "ZRAssert") and returns.
void ZRAssert(const char* expression, const char* file, int line);
void ZRAssert(const char16_t* expression, const char16_t* file, int line);
// Reports so far in this process (tests).
uint32_t ZRAssert_Count();

namespace Util::Perf {

// A transaction: begin returns a handle that end takes. End writes a log line
// (at the given level, module "Perf") when the time between them, by the
// engine's clock, reached the threshold in milliseconds.
uint64_t RecordTransBegin(const char16_t* file, int line, int level, const char16_t* function, const char16_t* name);
void RecordTransEnd(uint64_t handle, const char16_t* file, int line, int level, const char16_t* function,
                    const char16_t* name, uint32_t threshold);
// A single mark, logged at level 4.
void Record(const char16_t* file, int line, int level, const char16_t* function, const char16_t* name);
// "<" + text + ">".
CZRStringW MakeAddrTag(const char16_t* text);

struct PerfEvent {
    enum Kind { Begin, End, Mark } kind = Mark;
    std::string name;
    uint32_t elapsed = 0;  // End only
    bool slow = false;     // End only: elapsed reached the threshold
};
// Tests: every record also goes to sink (null removes it); returns once no
// other thread is still inside the sink it replaced.
void SetPerfSink(std::function<void(const PerfEvent&)> sink);
// Transactions begun and not ended yet.
size_t OpenTransactions();

}  // namespace Util::Perf
