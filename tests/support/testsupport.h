#pragma once
// Small helpers shared by the engine's tests: a captured engine log, the
// texts of an engine log file, and the manual clock and temporary folder of
// the platform helpers.
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "tests/support/platform.h"

namespace testsupport {

struct LogLine {
    int level;
    std::string module;
    std::string text;
};

// Runs the calling thread's message loop until it is quit; should nothing
// quit it within ms of real time (an engine that stays silent), a watchdog
// posts the quit itself. Callers check afterwards what came.
void RunMessageLoopWatched(int ms = 30000);

// Collects every engine log message while alive (one at a time per process).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> Lines();
    // True when some message of the module contains the text.
    bool Contains(const std::string& module, const std::string& text);
    void Clear();
};

// The texts of an engine log file's records (ASCII texts only); none when
// the file cannot be read, the whole records before a broken one.
std::vector<std::string> EngineLogTexts(const std::string& path);

}  // namespace testsupport
