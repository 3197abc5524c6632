#include "tests/support/testsupport.h"

#include <cstdlib>
#include <filesystem>

#include "engine/base/log.h"

namespace testsupport {

namespace {
std::mutex g_mu;
std::vector<LogLine> g_lines;

void Hook(int level, const char* module, const char* text) {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.push_back({level, module ? module : "", text ? text : ""});
}
}  // namespace

LogCapture::LogCapture() {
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

}  // namespace testsupport
