#pragma once
// The system side of crash reporting: fatal-signal handlers running on an
// alternate stack, one report at a time, a reporter program started with the
// crash block, and the end of the process with the crash exit code.
//
// The reporter gets the command line "<name> /buginfo:<done>:<block>:<addr>:<pid>":
// <done> a descriptor it writes one byte to (or closes by exiting) when it is
// done, <block> a descriptor from which it reads the block up to end of file,
// <addr> the block's address in the crashed process (hex) and <pid> ours.
#include <cstddef>
#include <cstdint>
#include <string>

namespace os {

// Passed to _exit after a report. A parent sees only the low 8 bits of an
// exit status on this system, i.e. kCrashExitCode & 0xFF (52).
constexpr int kCrashExitCode = 4660;
constexpr int kCrashExitStatus = kCrashExitCode & 0xFF;

struct CrashSignal {
    int signo = 0;
    int code = 0;               // si_code
    uintptr_t faultAddress = 0; // si_addr
    uintptr_t pc = 0;
    uintptr_t sp = 0;
    uint32_t threadId = 0;
    bool stackOverflow = false; // a fault in the guard area below the thread's stack
    uintptr_t stackBase = 0;    // the crashing thread's stack (0 when unknown)
    uintptr_t stackLimit = 0;
    const void* context = nullptr;  // the ucontext_t of the signal
};

// Runs on the crashing thread, on its alternate stack, inside the signal
// handler: only async-signal-safe work. The process ends when it returns.
using CrashFilter = void (*)(const CrashSignal& crash, void* user);

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and
// SIGSYS and gives the calling thread its alternate stack. A later call
// replaces the filter.
bool InstallCrashHandlers(CrashFilter filter, void* user);
// Gives the calling thread an alternate stack (threads other than the one that
// installed the handlers call it so that a stack overflow there is reported).
bool PrepareCrashStack();

// Starts the reporter at path and hands it size bytes at block; waits until it
// says it is done or exits, polling every pollMs. Async-signal-safe. False when
// it could not be started.
bool RunCrashReporter(const char* path, const void* block, size_t size, uint32_t pollMs = 2000);
// Ends the process with kCrashExitCode at once.
[[noreturn]] void EndCrashedProcess();

// The reporter's path beside the program (ExecutableDir() + "/" + name).
std::string ProgramBesideUs(const std::string& name);

}  // namespace os
