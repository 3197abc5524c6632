#pragma once
// The crash hook: a crash-information block kept in the program's memory,
// fatal-signal handlers (platform/os/crashhook.h) that hand the block to the
// crash reporter "Pellor" beside the program, and the reporter's settings.
// The process then ends with the crash exit code 4660 (a parent sees its low
// 8 bits, 52).
//
// The main window's use, right after reading the version file:
//   SetupCrashReport(VersionInfo_GetBuildNumber());
//
// The block (little-endian, offsets in bytes):
//   0 total size (1528 + strings)   4 0   8, 12 the low 32 bits of the crashing
//   thread's stack top and bottom on a stack overflow, else 0   16 process id
//   20 id of the thread that built the block   24 crashing thread (0 until a
//   crash)   28 user value   32 0   36 value given   40 0   44 language id
//   48 (80 bytes) the signal: u32 signal, u32 si_code, u64 fault address,
//      u64 pc, u64 sp, u64 stack top, u64 stack bottom, u32 stack overflow
//   128 (716 bytes) the start of the signal's machine context
//   844 0   848 (520) UTF-16 module of the code address given   1368 its offset
//   (1 for "none", -1)   1372 (120) user text, at most 59 characters
//   1492..1508 offsets of the five strings (product, display name, program
//   path given, further text, this program's path)   1512, 1514 16-bit values
//   1516 32-bit value (the build number)   1520, 1521 the two flags
//   1522 0   1524 0   1528 the five UTF-16 strings with terminators.
//
// Reporter settings (the settings store, platform/os/settings.h):
//   "SOFTWARE\Halvora\Pellor\Camvale": "InstallDir", "ExcDir" = "userinfo";
//   "SOFTWARE\Halvora\Pellor\PellorTest": "ExtRptFile" = the shell's log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kCrashBlockFixedSize = 1528;

// Builds the block (once; later calls change nothing and return false),
// installs the handlers and locks them. codeAddress: (uintptr_t)-1 for none,
// 0 leaves the module fields empty.
bool CrashReport_Init(const char16_t* product, const char16_t* displayName, const char16_t* programPath,
                      const char16_t* furtherText, uint16_t value1, uint16_t value2, uint32_t value32, bool flag1,
                      bool flag2, uint16_t languageId, uint32_t value36, uintptr_t codeAddress);
// Re-locks the handlers; stores the value and (when not empty) the text cut
// to 59 characters.
void CrashReport_SetUserInfo(uint32_t value, const char16_t* text);
// Puts the hook's handler back on every fatal signal whose handling was
// reset to the default (or to ignore) since. A handler a library installed
// after the set-up stays: such handlers hand on to the previous one, ours.
bool CrashReport_LockExceptionFilter();
bool CrashReport_SetExtRptFile(const char16_t* subKey, const char16_t* file);
// An empty exception folder deletes "ExcDir".
bool CrashReport_SetInstallDir(const char16_t* subKey, const char16_t* folder, const char16_t* excDir);
// Called on the crashing thread before the reporter starts; it must be
// async-signal-safe.
using CrashReportHook = void (*)();
void CrashReport_SetBeforeReportHook(CrashReportHook hook);

// The start-up set-up: the block for "Camvale" with the build number, a
// placeholder user, the install folder and the shell's log as the extra
// report file, then the lock. False when the handlers could not be set.
bool SetupCrashReport(uint32_t buildNumber);

// Placeholder user of the set-up.
constexpr uint32_t kCrashPlaceholderUin = 10000;
constexpr const char16_t* kCrashPlaceholderUser = u"nobody@camvale.invalid";

// Tests: a copy of the block as it stands, and the reporter that will be started.
std::vector<uint8_t> CrashReport_BlockCopy();
std::string CrashReport_ReporterPath();
