#pragma once
// Child processes started from an argument vector (never through a shell) and
// the processes of the machine read from /proc.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace os {

struct StartOptions {
    // Working folder of the child; empty keeps ours.
    std::string directory;
    // Extra environment entries "NAME=value" added to (or replacing) ours.
    std::vector<std::string> environment;
    // Search PATH for a program name without a slash.
    bool searchPath = false;
    // Descriptors the child keeps open under the same numbers; every other
    // descriptor above 2 is closed in the child.
    std::vector<int> keepFds;
    // Child's stdin, stdout and stderr go to /dev/null.
    bool quiet = false;
};

// Starts program with argv (argv[0] included; empty argv uses program).
// Returns the child's pid, or -1 when it could not be started (program
// missing or not executable).
pid_t StartProcess(const std::string& program, const std::vector<std::string>& argv,
                   const StartOptions& options = {});

// Waits up to ms (real time; kWaitForever for ever) for the child to end.
// True when it ended; *exitCode then holds its exit status, or 128 + signal
// for a child killed by a signal.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
bool WaitProcess(pid_t pid, uint32_t ms, int* exitCode);

// The program file of this process (from /proc/self/exe).
std::string ExecutablePath();
// The folder holding the program file, without a trailing slash.
std::string ExecutableDir();

struct ProcessEntry {
    pid_t pid = 0;
    std::string exePath;  // empty when it cannot be read (other users' processes)
    std::string name;     // the kernel's short command name
};
// The processes listed in /proc at the moment of the call.
std::vector<ProcessEntry> ListProcesses();

// True when a process other than skipPid runs the program at path: by whole
// path, or with compareNames by file name only; both without regard to case.
// False for an empty path or one of 4096 characters or more.
bool IsProcessRunning(const std::string& path, bool compareNames, pid_t skipPid);

}  // namespace os
