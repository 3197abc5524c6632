#pragma once
// Test helpers that need only the os layer: a manual clock installed for one
// test and a temporary folder removed with its content afterwards.
#include <ftw.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/os/atomicfile.h"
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

// A fresh folder under the temporary folder ($TMPDIR or /tmp), removed with
// its content.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/camvale-test-XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) {
            ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
                   FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }
    // Writes a file below the folder, making its folders.
    void Write(const std::string& name, const std::string& text) const {
        std::string full = File(name);
        os::MakeDirs(full.substr(0, full.find_last_of('/')));
        os::WriteFileAtomic(full, text);
    }

private:
    std::string path_;
};

}  // namespace testsupport
