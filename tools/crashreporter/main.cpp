// Pellor stand-in. Command line: Pellor /buginfo:<done fd>:<block fd>:<address>:<pid>.
// Reads the crash block from <block fd> to its end and writes a report folder
//   UserDataDir()/Halvora/Pellor/<product>/<ExcDir>/<yyyymmdd-hhmmss>-<pid>/
// with "block.bin", "report.txt" (what the block says, the exit code the
// program ends with, the extra report file named by the settings) and a copy
// of that file when it is a regular file ("extra-<name>"). The folder names
// come from the settings store (platform/os/settings.h): "ExcDir" of
// "SOFTWARE\Halvora\Pellor\<product>" (default "reports") and "ExtRptFile" of
// "SOFTWARE\Halvora\Pellor\PellorTest". Then it writes one byte to
// <done fd>.
//
// For the os layer's tests: with CAMVALE_CRASHREPORT_OUT set the block also
// goes to that file (and the command line to that name + ".args"); with
// CAMVALE_CRASHREPORT_SILENT set it never writes the byte, as a reporter that
// does not signal would.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/os/atomicfile.h"
#include "platform/os/crashhook.h"
#include "platform/os/settings.h"

namespace {

constexpr size_t kFixed = 1528;
constexpr off_t kMaxExtraFile = 8 << 20;

bool ParseFd(const std::string& s, int& fd) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    fd = std::atoi(s.c_str());
    return true;
}

uint32_t Get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint64_t Get64(const std::string& b, size_t at) {
    uint64_t v = 0;
    if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
    return v;
}

// A UTF-16 string of the block as UTF-8 (ASCII kept, others as '?').
std::string Text16(const std::string& b, size_t at, size_t maxUnits) {
    std::string out;
    for (size_t i = 0; i < maxUnits && at + 2 * i + 2 <= b.size(); ++i) {
        uint16_t c = uint16_t(uint8_t(b[at + 2 * i]) | uint8_t(b[at + 2 * i + 1]) << 8);
        if (c == 0) break;
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

std::string BlockString(const std::string& b, int index) {
    const uint32_t at = Get32(b, 1492 + 4 * size_t(index));
    return at >= kFixed && at < b.size() ? Text16(b, at, (b.size() - at) / 2) : std::string();
}

// A name used as one folder: letters, digits, ".", "-" and "_" only.
std::string FolderName(const std::string& s, const char* fallback) {
    if (s.empty() || s == "." || s == ".." || s.size() > 64) return fallback;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return fallback;
    return s;
}

std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

void WriteReport(const std::string& block, const std::string& arg) {
    if (block.size() < kFixed) return;
    const std::string product = FolderName(BlockString(block, 0), "unknown");
    os::SettingsStore store = os::SettingsStore::User();
    std::string excDir, installDir, extra;
    store.GetString(std::string(os::settings_keys::kReporter) + product, os::settings_keys::kExceptionDir, excDir);
    store.GetString(std::string(os::settings_keys::kReporter) + product, os::settings_keys::kInstallDir, installDir);
    store.GetString(std::string(os::settings_keys::kReporter) + "PellorTest", os::settings_keys::kExtraReportFile,
                    extra);
    const uint32_t pid = Get32(block, 16);
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string folder = os::UserDataDir() + "/Halvora/Pellor/" + product + "/" +
                               FolderName(excDir, "reports") + "/" + stamp + "-" + std::to_string(pid);
    if (!os::MakeDirs(folder)) return;
    os::WriteFileAtomic(folder + "/block.bin", block);

    bool copied = false;
    std::string copyName;
    struct stat st{};
    if (!extra.empty() && ::stat(extra.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxExtraFile) {
        std::string data;
        copyName = "extra-" + FolderName(extra.substr(extra.find_last_of('/') + 1), "file");
        copied = os::ReadWholeFile(extra, data) && os::WriteFileAtomic(folder + "/" + copyName, data);
    }
    std::string r;
    r += "product=" + BlockString(block, 0) + "\n";
    r += "program=" + BlockString(block, 4) + "\n";
    r += "pid=" + std::to_string(pid) + "\n";
    r += "thread=" + std::to_string(Get32(block, 24)) + "\n";
    r += "signal=" + std::to_string(Get32(block, 48)) + "\n";
    r += "code=" + std::to_string(int32_t(Get32(block, 52))) + "\n";
    r += "address=" + Hex(Get64(block, 56)) + "\n";
    r += "pc=" + Hex(Get64(block, 64)) + "\n";
    r += "stack_overflow=" + std::to_string(Get32(block, 96)) + "\n";
    r += "exit_code=" + std::to_string(os::kCrashExitCode) + "\n";
    r += "build=" + std::to_string(Get32(block, 1516)) + "\n";
    r += "language=" + std::to_string(Get32(block, 44)) + "\n";
    r += "user_value=" + std::to_string(Get32(block, 28)) + "\n";
    r += "user_text=" + Text16(block, 1372, 60) + "\n";
    r += "install_dir=" + installDir + "\n";
    r += "extra_file=" + extra + "\n";
    r += "extra_copy=" + (copied ? copyName : std::string()) + "\n";
    r += "command=" + arg + "\n";
    os::WriteFileAtomic(folder + "/report.txt", r);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string arg = argv[1];
    const std::string prefix = "/buginfo:";
    if (arg.compare(0, prefix.size(), prefix) != 0) return 2;
    std::string rest = arg.substr(prefix.size());
    std::string parts[4];
    for (int i = 0; i < 3; ++i) {
        size_t colon = rest.find(':');
        if (colon == std::string::npos) return 2;
        parts[i] = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    parts[3] = rest;
    int doneFd = -1, blockFd = -1;
    if (!ParseFd(parts[0], doneFd) || !ParseFd(parts[1], blockFd)) return 2;

    std::string block;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(blockFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        block.append(buf, size_t(n));
        if (block.size() > (1u << 20)) break;  // no block is that large
    }
    const char* out = std::getenv("CAMVALE_CRASHREPORT_OUT");
    if (out && *out) {
        os::WriteFileAtomic(std::string(out) + ".args", std::string(argv[0]) + "\n" + arg + "\n");
        os::WriteFileAtomic(out, block);
    } else {
        WriteReport(block, arg);
    }
    if (!std::getenv("CAMVALE_CRASHREPORT_SILENT")) {
        char one = 1;
        (void)!::write(doneFd, &one, 1);
    }
    return 0;
}
