/*
 * Starts the updater program that lies beside this one and reads the state it leaves in an ini
 * file. The update calls build a command line and pass it to StartUpdater, which returns as soon
 * as the process runs. The state file sits in a folder of the user's data whose name comes from
 * the program's own folder, so copies in different folders keep separate states. After a login,
 * OnFinalLoginOK notes the version in the configuration and clears the success marks.
 */
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/baselib/config.h"
#include "platform/baselib/core.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/ownedthreads.h"
#include "platform/os/atomicfile.h"
#include "platform/os/inifile.h"
#include "platform/os/process.h"
#include "platform/os/settings.h"
#include "shell/services/IUpdateMgr.h"
#include "shell/services/TraceLog.h"
#include "shell/services/UtilMisc.h"

namespace {

constexpr const char* kSection = "ZRUpdate";
// The default of the state-file reads: a text no value of the updater takes.
constexpr const char* kAbsent = "#ZR-ABSENT#?";
static_assert(sizeof("#ZR-ABSENT#?") == 13, "a 12-character marker");

// The value of a key as a number; false when the key is absent or not a number.
bool ReadState(const std::string& file, const char* key, long& out) {
    if (file.empty()) return false;
    std::string text = os::IniGetString(file, kSection, key, kAbsent);
    if (text == kAbsent || text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end) return false;
    out = v;
    return true;
}

bool StateIs(const std::string& file, const char* key, long value) {
    long v = 0;
    return ReadState(file, key, v) && v == value;
}

void Trace(uint32_t line, const char16_t* function, uint32_t level, const CZRStringW& text) {
    // The text goes in as an argument, not as the format, so a percent sign in it does no harm.
    TraceLog(u"ZRUpdateMgr", line, function, level, u"ZRUPD", u"%s", text.c_str());
}

}  // namespace

// The folder name is a CRC of the program folder in lower case with a closing slash: "/Opt/App"
// and "/opt/app/" are both hashed as "/opt/app/" and share one state. The result ends in a slash;
// it is empty when either folder is unknown.
std::string GetUpdateStateFolder(const std::string& programDir) {
    std::string data = os::UserDataDir();
    if (data.empty() || programDir.empty()) return std::string();
    while (data.size() > 1 && data.back() == '/') data.pop_back();
    std::string dir = programDir;
    if (dir.back() != '/') dir += '/';
    CZRStringW lower = CZRStringW::FromUtf8(dir);
    lower.MakeLower();
    std::vector<uint8_t> bytes;
    for (char16_t c : lower.Str()) {
        // The low byte goes first whatever the machine's byte order, so 'a' adds 61 00 (hex).
        // Changing this order would change the folder name and lose sight of the existing state.
        bytes.push_back(uint8_t(c & 0xFF));
        bytes.push_back(uint8_t(c >> 8));
    }
    const uint32_t crc = CRC32_Update(0, bytes.data(), long(bytes.size()));
    return data + "/" + ZRUtf16ToUtf8(Util::ProductConfig::GetHalvoraRootName()) + "/Camvale/AuTemp/" +
           std::to_string(crc) + "/";
}

std::string GetUpdateStateFile() {
    std::string folder = GetUpdateStateFolder(os::ExecutableDir());
    return folder.empty() ? std::string() : folder + "cfg.db";
}

bool IsUpdateFileReady() {
    const std::string file = GetUpdateStateFile();
    if (file.empty()) return false;
    if (StateIs(file, "newfile_ready", 1)) return true;
    long flag = 0;
    // The second sign of waiting files, asked when newfile_ready is not 1. A missing or unreadable
    // flag counts as not ready.
    return ReadState(file, "state_flag", flag) && (flag == 41 || flag == 71);
}

bool CProcessUtil::IsProcessRunning(const std::string& path, bool compareNames, pid_t skipPid) {
    return os::IsProcessRunning(path, compareNames, skipPid);
}

HRESULT CreateUpdateMgr(CZRUpdateMgr** out) {
    if (!out) return E_POINTER;
    *out = new CZRUpdateMgr();
    return S_OK;
}

CZRUpdateMgr::CZRUpdateMgr() : zr::RefCounted<IUpdateMgr>(IUpdateMgr::kIID), m_strProgram(os::ExecutablePath()) {}

HRESULT CZRUpdateMgr::GetUpdateType(uint32_t* type) {
    if (!type) return E_INVALIDARG;
    uint32_t v = 0;
    *type = os::SettingsStore::User().GetDword(os::settings_keys::kProduct, os::settings_keys::kUpdateType, v) ? v : 1;
    return S_OK;
}

HRESULT CZRUpdateMgr::SetUpdateType(uint32_t type) {
    return os::SettingsStore::User().SetDword(os::settings_keys::kProduct, os::settings_keys::kUpdateType, type, false)
               ? S_OK
               : E_FAIL;
}

HRESULT CZRUpdateMgr::StartUpdater(const std::string& parameters) {
    if (parameters.empty()) return E_INVALIDARG;
    // Only the updater beside the program is ever started, never one found
    // on the search path or in the working folder.
    const std::string dir = os::ExecutableDir();
    if (dir.empty()) return E_FAIL;
    std::vector<std::string> argv = {kUpdaterName};
    // Splits at spaces and skips empty pieces: "/auto 1 0 /uin 7" adds five arguments after the
    // program name. There is no quoting, so a single argument cannot contain a space.
    for (size_t i = 0; i < parameters.size();) {
        size_t j = parameters.find(' ', i);
        if (j == std::string::npos) j = parameters.size();
        if (j > i) argv.push_back(parameters.substr(i, j - i));
        i = j + 1;
    }
    os::StartOptions opt;
    opt.directory = dir;
    opt.quiet = true;
    const pid_t pid = os::StartProcess(dir + "/" + kUpdaterName, argv, opt);
    if (pid < 0) return E_FAIL;
    // The updater runs on by itself; the process's child reaper collects its
    // end so it leaves no zombie.
    Util::Threads::ReapChild(pid);
    return S_OK;
}

HRESULT CZRUpdateMgr::ManualUpdate(uint64_t uin) {
    return StartUpdater(ZRUtf16ToUtf8(ZRFormat(u"%s /uin %I64u", u"/manual", (unsigned long long)uin)));
}

HRESULT CZRUpdateMgr::AutoUpdate(uint64_t uin) {
    uint32_t type = 1;
    // Type 1 sends "1 0" and type 2 sends "0 0" after /auto; with another type no updater is
    // started and the caller gets E_FAIL.
    GetUpdateType(&type);
    const char16_t* format;
    if (type == 1)
        format = u"%s 1 0 /uin %I64u";
    else if (type == 2)
        format = u"%s 0 0 /uin %I64u";
    else
        return E_FAIL;
    return StartUpdater(ZRUtf16ToUtf8(ZRFormat(format, u"/auto", (unsigned long long)uin)));
}

HRESULT CZRUpdateMgr::Restore(int mode) {
    // Mode 3 alone is held back while another copy of this program runs. The own process id is
    // left out, or the check would find this very process.
    if (mode == 3 && CProcessUtil::IsProcessRunning(m_strProgram, false, ::getpid())) {
        Trace(106, u"CZRUpdateMgr::Restore", 2, u"there is another ylo running, restore skip");
        return E_FAIL;
    }
    CZRStringW cmd(ZRFormat(u"%s %d", u"/restore", mode));
    Trace(114, u"CZRUpdateMgr::Restore", 3, CZRStringW(ZRFormat(u"restore cmd: %s", cmd.c_str())));
    return StartUpdater(cmd.ToUtf8());
}

// Asks and records in one step: with 120 stored, version 121 gives true and is saved, and the next
// call with 121 gives false. A missing or zero entry counts as a first login; a configuration that
// cannot be opened gives false.
bool CZRUpdateMgr::IsFirstLogin(uint32_t version) {
    zr::ComPtr<IZRConfigService> cs;
    if (FAILED(Util::Core::GetService(SID_ZRConfigService, reinterpret_cast<void**>(&cs))) || !cs) return false;
    // The configuration lives in "Setting:", whatever store was selected before.
    zr::ComPtr<IZRFileSystemService> fss;
    if (FS::IsFileSystemExist(u"Setting:") &&
        SUCCEEDED(Util::Core::GetService(SID_ZRFileSystemService, reinterpret_cast<void**>(&fss))) && fss)
        fss->SelectFileSystem(u"Setting:", u"Setting:");
    zr::ComPtr<IZRConfig> cfg;
    if (FAILED(cs->OpenConfig(u"Update_Config", 0, 1, &cfg)) || !cfg) return false;
    int32_t last = 0;
    const bool known = SUCCEEDED(cfg->GetInt(u"LastLoginPubno", &last));
    // Compared as unsigned, so a version above the int32 range still matches after being stored as
    // a negative number.
    const bool first = !(known && last != 0 && uint32_t(last) == version);
    if (first) {
        cfg->SetInt(u"LastLoginPubno", int32_t(version));
        cfg->Save();
    }
    // The configuration is let go before its access is ended.
    cfg.Reset();
    cs->EndConfigAccess();
    return first;
}

HRESULT CZRUpdateMgr::OnFinalLoginOK(uint32_t version) {
    const bool first = IsFirstLogin(version);
    const std::string file = GetUpdateStateFile();
    // Read before the deletions below, which would wipe out the answer. Either mark is enough to
    // count as success.
    const bool succeeded = StateIs(file, "update_succeed", 1) || StateIs(file, "state_flag", 99);
    Trace(127, u"CZRUpdateMgr::OnFinalLoginOK", 3,
          CZRStringW(ZRFormat(u"startup check: is first login: %s, is update succeed: %s", first ? u"yes" : u"no",
                              succeeded ? u"yes" : u"no")));
    if (!file.empty()) {
        // Removed whatever its value, so one success is reported at one login and not again at the
        // next.
        os::IniDeleteKey(file, kSection, "update_succeed");
        // Only the success value leaves: a state of new files waiting (41,
        // 71) stays for the next start-up.
        if (StateIs(file, "state_flag", 99)) os::IniDeleteKey(file, kSection, "state_flag");
    }
    return S_OK;
}
