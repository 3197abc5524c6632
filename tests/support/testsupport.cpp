/*
 * Captures engine log messages in memory, bounds a message loop in time, and decodes engine log
 * files. The hook appends to one process-wide list under a mutex, and the capture object's methods
 * read or clear that same list, so captures must not overlap. The file decoder uses none of this
 * state.
 */
#include "tests/support/testsupport.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/base/log.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"

namespace testsupport {

namespace {
std::mutex g_mu;
std::vector<LogLine> g_lines;

void Hook(int level, const char* module, const char* text) {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.push_back({level, module ? module : "", text ? text : ""});
}
}  // namespace

void RunMessageLoopWatched(int ms) {
    std::atomic<bool> done{false};
    // Taken here because inside the lambda it would be the watchdog's own id.
    const uint32_t ui = os::CurrentThreadId();
    std::thread watchdog([&] {
        for (int i = 0; i < ms && !done; ++i) os::RealSleep(1);
        if (!done) os::PostThreadMessage(ui, os::WM_QUIT, 0, 0);
    });
    os::RunMessageLoop();
    done = true;
    watchdog.join();
}

LogCapture::LogCapture() {
    // Cleared before hooking, since lines of an earlier capture outlive its object.
    Clear();
    IMLogSetHook(&Hook);
}

LogCapture::~LogCapture() { IMLogSetHook(nullptr); }

std::vector<LogLine> LogCapture::Lines() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_lines;
}

bool LogCapture::Contains(const std::string& module, const std::string& text) {
    std::lock_guard<std::mutex> g(g_mu);
    for (const auto& l : g_lines)
        if (l.module == module && l.text.find(text) != std::string::npos) return true;
    return false;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.clear();
}

std::vector<std::string> EngineLogTexts(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string all = s.str();
    auto get16 = [&](size_t at) { return uint16_t(uint8_t(all[at]) | uint8_t(all[at + 1]) << 8); };
    const uint16_t* table = IMLogScrambleTable();
    std::vector<std::string> out;
    for (size_t pos = 0; pos + kIMLogHeaderSize <= all.size();) {
        const uint32_t size = uint32_t(get16(pos)) | uint32_t(get16(pos + 2)) << 16;
        // Stops at a truncated record; a size of zero would otherwise loop forever.
        if (size < kIMLogHeaderSize || pos + size > all.size()) break;
        const size_t text = pos + get16(pos + 60), end = pos + get16(pos + 62);
        std::string t;
        // The last 16-bit unit before end is left out: offsets 64 to 70 yield the units at 64 and
        // 66. The table index restarts with each record.
        for (size_t at = text, i = 0; at + 2 < end && at + 2 <= all.size(); at += 2, ++i)
            t.push_back(char(get16(at) ^ table[i % 64]));
        out.push_back(t);
        pos += size;
    }
    return out;
}

}  // namespace testsupport
