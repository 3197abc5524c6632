/*
 * Prepares everything a crash report needs while the process is healthy, so that the signal
 * handler has little left to do. CrashReport_Init fills one zeroed block, stores its size and the
 * reporter path, publishes the pointer and then installs Filter. On a fatal signal Filter adds the
 * crash fields to that block, calls the optional hook and starts the reporter. Set-up calls share
 * g_lock, which Filter does not take because the crashed thread may already hold it.
 * SetupCrashReport runs the whole sequence in order.
 */
#include "shell/services/CrashHook.h"

#include <dlfcn.h>
#include <ucontext.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/baselib/zrstring.h"
#include "platform/os/crashhook.h"
#include "platform/os/process.h"
#include "platform/os/settings.h"
#include "shell/services/TraceLog.h"

namespace {

// The signals the os layer's handlers take.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

std::mutex g_lock;  // set-up calls (UI thread)
// Built once and never freed: the crashing thread reads it at any time.
std::atomic<uint8_t*> g_block{nullptr};
// Stored before g_block, so a handler that sees the block also sees its size.
std::atomic<size_t> g_size{0};
char g_reporter[4096];
std::atomic<CrashReportHook> g_hook{nullptr};
bool g_installed = false;
// Indexed by signal number: the handling read back right after installation, which LockLocked
// later puts back.
struct sigaction g_ours[NSIG];

void Put16(uint8_t* b, size_t at, uint16_t v) { std::memcpy(b + at, &v, 2); }
void Put32(uint8_t* b, size_t at, uint32_t v) { std::memcpy(b + at, &v, 4); }
void Put64(uint8_t* b, size_t at, uint64_t v) { std::memcpy(b + at, &v, 8); }

// maxUnits leaves out the terminator, so the field must hold maxUnits + 1 units: 259 for the 520
// bytes at 848. Units beyond a shorter text keep their old content.
void PutText(uint8_t* b, size_t at, const std::u16string& s, size_t maxUnits) {
    const size_t n = std::min(s.size(), maxUnits);
    for (size_t i = 0; i < n; ++i) Put16(b, at + 2 * i, uint16_t(s[i]));
    Put16(b, at + 2 * n, 0);
}

// On the crashing thread, inside the signal handler: plain stores only.
void Filter(const os::CrashSignal& c, void*) {
    // Null when the handlers were installed without a block, which CrashReport_LockExceptionFilter
    // can do. The hook then still runs, but no reporter is started.
    uint8_t* b = g_block.load();
    if (b) {
        if (c.stackOverflow) {
            Put32(b, 8, uint32_t(c.stackBase));
            Put32(b, 12, uint32_t(c.stackLimit));
        }
        Put32(b, 24, c.threadId);
        Put32(b, 48, uint32_t(c.signo));
        Put32(b, 52, uint32_t(c.code));
        Put64(b, 56, c.faultAddress);
        Put64(b, 64, c.pc);
        Put64(b, 72, c.sp);
        Put64(b, 80, c.stackBase);
        Put64(b, 88, c.stackLimit);
        Put32(b, 96, c.stackOverflow ? 1 : 0);
        if (c.context) {
            const auto* uc = static_cast<const ucontext_t*>(c.context);
            // The cap ends the copy at 128 + 716 = 844, where the next field begins. A smaller
            // context leaves the rest zero.
            const size_t n = sizeof(uc->uc_mcontext) < 716 ? sizeof(uc->uc_mcontext) : 716;
            std::memcpy(b + 128, &uc->uc_mcontext, n);
        }
        Put32(b, 1524, 0);
    }
    if (CrashReportHook hook = g_hook.load()) hook();
    if (b) os::RunCrashReporter(g_reporter, b, g_size.load(), 2000);
}

// The caller holds g_lock. The first call installs the handlers and records them; later calls only
// put back those that were reset.
bool LockLocked() {
    if (!g_installed) {
        const bool ok = os::InstallCrashHandlers(&Filter, nullptr);
        for (int s : kSignals) sigaction(s, nullptr, &g_ours[s]);
        g_installed = true;
        return ok;
    }
    bool ok = true;
    for (int s : kSignals) {
        struct sigaction cur{};
        if (sigaction(s, nullptr, &cur) != 0) continue;
        // sa_handler is meaningful only without SA_SIGINFO, so the flag is tested first.
        const bool reset = !(cur.sa_flags & SA_SIGINFO) && (cur.sa_handler == SIG_DFL || cur.sa_handler == SIG_IGN);
        // ok stands last so that a failure on one signal does not stop the others from being
        // restored.
        if (reset) ok = sigaction(s, &g_ours[s], nullptr) == 0 && ok;
    }
    return ok;
}

std::string KeyOf(const char16_t* subKey) {
    return std::string(os::settings_keys::kReporter) + ZRUtf16ToUtf8(subKey);
}

}  // namespace

bool CrashReport_Init(const char16_t* product, const char16_t* displayName, const char16_t* programPath,
                      const char16_t* furtherText, uint16_t value1, uint16_t value2, uint32_t value32, bool flag1,
                      bool flag2, uint16_t languageId, uint32_t value36, uintptr_t codeAddress) {
    std::lock_guard<std::mutex> g(g_lock);
    // A published block is never replaced, because a crashing thread may be reading it.
    if (g_block.load()) return false;
    const std::u16string strings[5] = {product ? product : u"", displayName ? displayName : u"",
                                       programPath ? programPath : u"", furtherText ? furtherText : u"",
                                       ZRUtf8ToUtf16(os::ExecutablePath())};
    // Each string takes its units plus a terminator, two bytes each: "Camvale" needs (7 + 1) * 2 =
    // 16, an empty string 2.
    size_t total = kCrashBlockFixedSize;
    for (const auto& s : strings) total += (s.size() + 1) * 2;
    auto* b = static_cast<uint8_t*>(std::calloc(1, total));
    if (!b) return false;
    Put32(b, 0, uint32_t(total));
    Put32(b, 16, uint32_t(::getpid()));
    Put32(b, 20, uint32_t(::syscall(SYS_gettid)));
    Put32(b, 36, value36);
    Put32(b, 44, languageId);
    if (codeAddress == uintptr_t(-1)) {
        Put32(b, 1368, 1);
    } else if (codeAddress != 0) {
        Dl_info mine{}, info{};
        dladdr(reinterpret_cast<void*>(&CrashReport_Init), &mine);
        // Code in the same module as this function records nothing. For another module the offset
        // from its load base is kept, which does not depend on where it was loaded.
        if (dladdr(reinterpret_cast<void*>(codeAddress), &info) && info.dli_fbase != mine.dli_fbase) {
            PutText(b, 848, ZRUtf8ToUtf16(info.dli_fname ? info.dli_fname : ""), 259);
            Put32(b, 1368, uint32_t(codeAddress - uintptr_t(info.dli_fbase)));
        }
    }
    // With "Camvale" as the first two strings, the offsets run 1528, 1544, 1560.
    size_t at = kCrashBlockFixedSize;
    for (int i = 0; i < 5; ++i) {
        Put32(b, 1492 + 4 * size_t(i), uint32_t(at));
        PutText(b, at, strings[i], strings[i].size());
        at += (strings[i].size() + 1) * 2;
    }
    Put16(b, 1512, value1);
    Put16(b, 1514, value2);
    Put32(b, 1516, value32);
    b[1520] = flag1 ? 1 : 0;
    b[1521] = flag2 ? 1 : 0;
    // The reporter is looked for beside the program only.
    const std::string reporter = os::ProgramBesideUs("Pellor");
    // The strict comparison leaves room for the terminator; a longer path leaves g_reporter empty.
    if (reporter.size() < sizeof g_reporter) std::memcpy(g_reporter, reporter.c_str(), reporter.size() + 1);
    g_size.store(total);
    g_block.store(b);
    return LockLocked();
}

void CrashReport_SetUserInfo(uint32_t value, const char16_t* text) {
    std::lock_guard<std::mutex> g(g_lock);
    LockLocked();
    uint8_t* b = g_block.load();
    if (!b) return;
    Put32(b, 28, value);
    // 59 units and the terminator fill 120 bytes, ending at 1492 where the string offsets start.
    // Null or empty text keeps the earlier one.
    if (text && *text) PutText(b, 1372, text, 59);
}

bool CrashReport_LockExceptionFilter() {
    std::lock_guard<std::mutex> g(g_lock);
    return LockLocked();
}

bool CrashReport_SetExtRptFile(const char16_t* subKey, const char16_t* file) {
    if (!subKey || !file) return false;
    return os::SettingsStore::User().SetString(KeyOf(subKey), os::settings_keys::kExtraReportFile,
                                               ZRUtf16ToUtf8(file), true);
}

bool CrashReport_SetInstallDir(const char16_t* subKey, const char16_t* folder, const char16_t* excDir) {
    if (!subKey || !folder) return false;
    // Trailing slashes are dropped, but a lone "/" stays: "/opt/app//" becomes "/opt/app".
    std::string dir = ZRUtf16ToUtf8(folder);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    os::SettingsStore store = os::SettingsStore::User();
    const std::string key = KeyOf(subKey);
    if (!store.SetString(key, os::settings_keys::kInstallDir, dir, true)) return false;
    if (!excDir || !*excDir) return store.DeleteValue(key, os::settings_keys::kExceptionDir);
    return store.SetString(key, os::settings_keys::kExceptionDir, ZRUtf16ToUtf8(excDir), true);
}

void CrashReport_SetBeforeReportHook(CrashReportHook hook) { g_hook.store(hook); }

bool SetupCrashReport(uint32_t buildNumber) {
    const std::u16string exe = ZRUtf8ToUtf16(os::ExecutablePath());
    // The result is not used: on a repeated call Init returns false, and the lock at the end
    // decides what is returned.
    CrashReport_Init(u"Camvale", u"Camvale", exe.c_str(), u"", 1, 0, buildNumber, true, true, 2052, 0,
                     uintptr_t(-1));
    CrashReport_SetUserInfo(kCrashPlaceholderUin, kCrashPlaceholderUser);
    CrashReport_SetInstallDir(u"Camvale", ZRUtf8ToUtf16(os::ExecutableDir()).c_str(), u"userinfo");
    // Written now, not from the crashing thread: a settings write takes
    // locks and memory, which a crashed process may no longer give.
    CrashReport_SetExtRptFile(u"PellorTest", GetShellLogFilePath().c_str());
    return CrashReport_LockExceptionFilter();
}

std::vector<uint8_t> CrashReport_BlockCopy() {
    uint8_t* b = g_block.load();
    if (!b) return {};
    return std::vector<uint8_t>(b, b + g_size.load());
}

std::string CrashReport_ReporterPath() { return g_reporter; }
