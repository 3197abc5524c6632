/*
 * Turns the shell's trace calls into records of the base library's log, and copies two paths into
 * caller buffers. The variadic entry points only open an argument list; TraceLogV is where a
 * record is filled and written. The buffer getters build a string first and share CopyOut for the
 * bounds.
 */
#include "shell/services/TraceLog.h"

#include <algorithm>
#include <cstdarg>

#include "platform/os/process.h"

void TraceLogV(const char16_t* file, uint32_t line, const char16_t* function, uint32_t level, const char16_t* module,
               const char16_t* format, va_list args) {
    tagLogObj record;
    ZRLog_FillRecord(record, file, line, function, level);
    ZRLog_DoZRLogVW(&record, module, format ? format : u"", args);
}

void TraceLog(const char16_t* file, uint32_t line, const char16_t* function, uint32_t level, const char16_t* module,
              const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    TraceLogV(file, line, function, level, module, format, args);
    va_end(args);
}

void TraceLogAt(const char* file, uint32_t line, const char* function, uint32_t level, const char16_t* module,
                const char16_t* format, ...) {
    // Locals keep both converted texts alive until TraceLogV returns, since only their pointers
    // are passed on.
    std::u16string f = ZRUtf8ToUtf16(file ? file : "");
    std::u16string fn = ZRUtf8ToUtf16(function ? function : "");
    va_list args;
    va_start(args, format);
    TraceLogV(f.c_str(), line, fn.c_str(), level, module, format, args);
    va_end(args);
}

namespace {

int CopyOut(const std::u16string& text, char16_t* out, size_t size) {
    if (!out || size == 0) return 1;
    // One place is kept for the terminator: "abcdef" into a size of 4 gives "abc". The result is 1
    // even when the text was cut.
    size_t n = std::min(text.size(), size - 1);
    std::copy(text.begin(), text.begin() + n, out);
    out[n] = u'\0';
    return 1;
}

std::u16string ExeDir() {
    // The loop below stops at one character, so a root folder stays "/".
    std::string dir = os::ExecutableDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return ZRUtf8ToUtf16(dir);
}

}  // namespace

CZRStringW GetShellLogFilePath() { return CZRStringW(ZRUtf8ToUtf16(ZRLog_GetFile())); }

int GetShellLogFilePath(char16_t* out, size_t size) { return CopyOut(GetShellLogFilePath().Str(), out, size); }

int GetExeDirBuffer(char16_t* out, size_t size) { return CopyOut(ExeDir(), out, size); }
