/*
 * Turns a test spec string into a TestSettings record and keeps one record for the whole process.
 * SetTestSettings stores a parsed spec; CurrentTestSettings hands out a copy and reads the
 * environment only if nothing has been stored before. Both go through g_mu, which guards g_set and
 * g_settings together.
 */
#include "platform/media/settings.h"

#include <cstdlib>
#include <mutex>

#include "platform/media/velmo.h"
#include "platform/os/text.h"

namespace velmo {
namespace {

std::mutex g_mu;
bool g_set = false;
TestSettings g_settings;

// Keeps empty pieces: "a,,b" gives three, and an empty string gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = s.find(sep, start);
        const size_t stop = end == std::string::npos ? s.size() : end;
        out.push_back(s.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

bool ParseInt(const std::string& text, long long& out) {
    const std::string t = os::TrimBlanks(text);
    if (t.empty()) return false;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8.
    const long long v = std::strtoll(t.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') return false;
    out = v;
    return true;
}

std::vector<std::string> Names(const std::string& value) {
    std::vector<std::string> names;
    if (os::TrimBlanks(value).empty()) return names;
    for (const std::string& n : Split(value, '|'))
        if (!os::TrimBlanks(n).empty()) names.push_back(os::TrimBlanks(n));
    return names;
}

}  // namespace

TestSettings ParseTestSettings(const char* spec) {
    TestSettings s;
    if (spec == nullptr) return s;
    for (const std::string& item : Split(spec, ';')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = os::TrimBlanks(item.substr(0, eq));
        const std::string value = item.substr(eq + 1);
        long long n = 0;
        if (key == "cameras" && ParseInt(value, n) && n >= 0 && n <= 16) {
            s.cameras = static_cast<int>(n);
        } else if (key == "open" && ParseInt(value, n)) {
            // Going through uint32_t lets a failure code be written in hex: 0x800705AA becomes the
            // negative int32_t -2147023446.
            s.open_result = static_cast<int32_t>(static_cast<uint32_t>(n));
        } else if (key == "mics") {
            // Set even for "mics=", so an empty list differs from a key that was not given.
            s.mics_given = true;
            s.mics = Names(value);
        } else if (key == "speakers") {
            s.speakers_given = true;
            s.speakers = Names(value);
        } else if (key == "levels") {
            for (const std::string& l : Split(value, ','))
                if (ParseInt(l, n)) s.levels.push_back(n < 0 ? 0 : (n > 100 ? 100 : static_cast<int>(n)));
        } else {
            continue;
        }
        s.active = true;
    }
    return s;
}

void SetTestSettings(const char* spec) {
    TestSettings s = ParseTestSettings(spec);
    std::lock_guard<std::mutex> lock(g_mu);
    g_settings = std::move(s);
    // Set for a null spec too, so clearing the settings does not bring the environment's back.
    g_set = true;
}

TestSettings CurrentTestSettings() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_set) {
        g_settings = ParseTestSettings(std::getenv(kTestSettingsEnv));
        g_set = true;
    }
    return g_settings;
}

}  // namespace velmo
