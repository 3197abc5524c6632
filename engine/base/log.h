#pragma once
// The engine log: every component logs through IMLog(level, module, format, ...).
// Levels: 1 error, 2 information, 3 debug, 4 verbose.
//
// Messages are cut to 512 bytes, packed into binary records (module name and
// text in UTF-16, scrambled with a fixed table), collected in a 204,800-byte
// buffer and appended to the log file when the buffer is full or on a flush.
// A file that has grown past 5,242,880 bytes is emptied before writing.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

void IMLog(int level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));
void IMLogVA(int level, const char* module, const char* format, va_list args);
// As IMLogVA with the record's user text given (IMLog uses "Null").
void IMLogV(const char16_t* user, int level, const char* module, const char* format, va_list args);

// Sets the log file path (UTF-8) once; later calls are ignored. Until it is
// set every message is dropped. The buffer is written out at process exit.
void IMLogSetPath(const char* utf8_path);
// Opens the log file if needed (emptying one past 5,242,880 bytes) and returns it.
FILE* IMLogOpenFile();
// Adds one whole record (its size in its first 4 bytes, little-endian) to the
// buffer, writing the buffer out first when the record does not fit. False
// when no file can be opened; the record is then dropped.
bool IMLogAppend(const uint8_t* record);
// Writes the buffer to the file.
bool IMLogFlush();
bool IMLogFlushNow();

// Test hook: called with every formatted message after the cut to 512 bytes
// (and its "..." mark), without the line end, on the logging thread, whether
// or not a file is open. Null removes it.
using IMLogHook = void (*)(int level, const char* module, const char* text);
void IMLogSetHook(IMLogHook hook);

// Layout of a record.
constexpr uint32_t kIMLogHeaderSize = 168;
constexpr uint32_t kIMLogBufferSize = 204800;
constexpr int64_t kIMLogMaxFileSize = 5242880;
// The 64 values that module names and texts are XORed with, unit i with entry i mod 64.
const uint16_t* IMLogScrambleTable();

// Closes the file, drops the buffer and forgets the path (for tests).
void IMLogResetForTest();
