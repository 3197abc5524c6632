#pragma once
// Small helpers shared by the tests: a manual clock installed for one test,
// a captured engine log, and a temporary folder removed afterwards.
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/clock.h"

namespace testsupport {

// Installs a manual clock for the lifetime of the object. The clock itself
// lives for the process, so a thread still reading it after the scope ends
// reads valid memory.
class ScopedManualClock {
public:
    explicit ScopedManualClock(uint32_t tick = 1000, int64_t time = 1700000000) : clock_(Shared()) {
        clock_.SetTick(tick);
        clock_.SetTime(time);
        os::SetClock(&clock_);
    }
    ~ScopedManualClock() { os::SetClock(nullptr); }
    os::ManualClock& operator*() { return clock_; }
    os::ManualClock* operator->() { return &clock_; }

private:
    static os::ManualClock& Shared() {
        static os::ManualClock* c = new os::ManualClock;
        return *c;
    }
    os::ManualClock& clock_;
};

struct LogLine {
    int level;
    std::string module;
    std::string text;
};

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

// A fresh folder under the system temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport
