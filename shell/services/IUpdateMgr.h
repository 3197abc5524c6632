#pragma once
// IUpdateMgr and CZRUpdateMgr: the program's side of the separate updater
// "zrupd" beside the program: the user's update preference ("nUpdateType"
// of the product's settings key), the updater's command lines, and the
// updater's state file "cfg.db" (section "ZRUpdate").
//
// The main window's use:
//   start-up, after the version file and the crash hook:
//     CreateUpdateMgr(&m_pUpdateMgr);
//     if (IsUpdateFileReady() && SUCCEEDED(m_pUpdateMgr->Restore(3))) post WM_QUIT;
//   sign-in success: m_pUpdateMgr->OnFinalLoginOK(VersionInfo_GetVersion());
//   timer 7 (30 s after sign-in): m_pUpdateMgr->AutoUpdate(uin), which
//     reads the preference (GetUpdateType) for its command line;
//   teardown: m_pUpdateMgr->Release().
// No window of the program starts a manual check or changes the preference:
// ManualUpdate and SetUpdateType serve the updater's other callers.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/baselib/zrcom.h"

// {988BAC0C-BF40-4877-B4EF-D51E6AA0A5FE}
inline constexpr zr::CLSID CLSID_CZRUpdateMgr{0x988BAC0C, 0xBF40, 0x4877, {0xB4, 0xEF, 0xD5, 0x1E, 0x6A, 0xA0, 0xA5, 0xFE}};

struct IUpdateMgr : zr::IUnknown {
    static constexpr zr::IID kIID{0x4D7E2B90, 0x1C35, 0x4F86, {0xA2, 0x6B, 0x0E, 0x93, 0x58, 0xD1, 0x47, 0x3C}};
    // 1 when the value is missing; E_INVALIDARG for a null out.
    virtual HRESULT GetUpdateType(uint32_t* type) = 0;
    // The product's key must exist; E_FAIL otherwise.
    virtual HRESULT SetUpdateType(uint32_t type) = 0;
    virtual HRESULT ManualUpdate(uint64_t uin) = 0;
    // E_FAIL without starting anything for a type other than 1 or 2.
    virtual HRESULT AutoUpdate(uint64_t uin) = 0;

protected:
    ~IUpdateMgr() = default;
};

class CZRUpdateMgr final : public zr::RefCounted<IUpdateMgr> {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRUpdateMgr Object";
    // The updater's file name beside the program.
    static constexpr const char* kUpdaterName = "zrupd";

    CZRUpdateMgr();

    HRESULT GetUpdateType(uint32_t* type) override;
    HRESULT SetUpdateType(uint32_t type) override;
    HRESULT ManualUpdate(uint64_t uin) override;
    HRESULT AutoUpdate(uint64_t uin) override;

    // Hands the waiting files to the updater ("/restore <mode>"). Mode 3 is
    // refused (E_FAIL) while another copy of the program runs.
    HRESULT Restore(int mode);
    // After a successful sign-in: the first-login and update-succeeded
    // checks (traced), then the success markers leave the state file.
    // version: the version record's third number.
    HRESULT OnFinalLoginOK(uint32_t version);

    // Tests: the program whose other copies Restore looks for (default: this one).
    void SetProgramPath(const std::string& path) { m_strProgram = path; }

    // The first-login check alone (it records the version).
    static bool IsFirstLogin(uint32_t version);

private:
    ~CZRUpdateMgr() override = default;
    HRESULT StartUpdater(const std::string& parameters);
    std::string m_strProgram;
};

HRESULT CreateUpdateMgr(CZRUpdateMgr** out);

// The updater's state folder for a program folder (no trailing "/"):
// UserDataDir() + "/Halvora/Camvale/AuTemp/<crc>/", <crc> the decimal CRC-32
// of the folder's path in lower case with a trailing "/", as UTF-16LE bytes.
// Empty when the data folder or the program folder is not known: the state
// is then read nowhere.
std::string GetUpdateStateFolder(const std::string& programDir);
// GetUpdateStateFolder(this program's folder) + "cfg.db" ("" when unknown).
std::string GetUpdateStateFile();
// The updater has new files waiting: "newfile_ready" 1, or "state_flag" 41 or 71.
bool IsUpdateFileReady();

// Another process runs the program at path (whole path, any letter case).
class CProcessUtil {
public:
    static bool IsProcessRunning(const std::string& path, bool compareNames, pid_t skipPid);
};
