/*
 * Keeps small groups of integers in named sections of configurations under the product folder, and
 * handles the autostart entry and the two web pages. Each public reader or writer picks a Store
 * and its value table; ReadInto and WriteFrom move values between a data object and the section,
 * while ReadValues and WriteValues do the configuration access. Both get the service from
 * OpenService, which has to mount and select the store's file system before a configuration can be
 * opened. Once a configuration has been asked for, EndConfigAccess is called on success and
 * failure alike.
 */
#include "shell/services/ShellSettings.h"

#include <utility>
#include <vector>

#include "platform/baselib/config.h"
#include "platform/baselib/core.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/fmtstring.h"
#include "platform/baselib/url.h"
#include "platform/os/atomicfile.h"
#include "platform/os/autostart.h"
#include "platform/os/process.h"
#include "platform/os/settings.h"
#include "shell/services/UtilMisc.h"

namespace ShellSettings {

namespace {

// Ties an entry of a section (name) to the data object's field (key). def matters to reading
// alone; writers leave out a missing value and do not fill it in.
struct ValueSpec {
    const char16_t* name;
    const char* key;
    int32_t def;
};

struct Store {
    const char16_t* fileSystem;  // without ":"
    const char16_t* config;
    const char16_t* section;
};

constexpr Store kDevices{u"MicAndVideoDev", u"MicAndVideoDev", u"MicAndVideoDev"};
constexpr Store kClose{u"Setting", u"SysCloseConfig", u"CloseType"};
// Shares the "Setting" file system with kClose but has its own configuration and section.
constexpr Store kTab{u"Setting", u"TabConfig", u"TabPage"};

const std::vector<ValueSpec> kDeviceValues = {{u"MicDevId", "MicDevId", kDefaultMicDevId},
                                              {u"VideoDevId", "VideoDevId", kDefaultVideoDevId}};
const std::vector<ValueSpec> kCloseValues = {{u"IsRemind", "IsRemind", kDefaultIsRemind},
                                             {u"IsExit", "IsExit", kDefaultIsExit}};

// Mounts the store's file system on the configuration folder and selects it
// for the configuration service; the service, or null.
zr::ComPtr<IZRConfigService> OpenService(const std::string& productDir, const Store& store, bool writing) {
    std::string folder = ConfigDir(productDir);
    CZRStringW fsName = CZRStringW(store.fileSystem) + u":";
    // The mount is skipped when the name is already there, as it can be for kTab after kClose has
    // been used.
    if (!FS::IsFileSystemExist(fsName.c_str()) &&
        !FS::AddFileSystem(1, ZRUtf8ToUtf16(folder).c_str(), fsName.c_str(), 0, writing ? 0 : 1, 1))
        return {};
    zr::ComPtr<IZRFileSystemService> fss;
    if (FAILED(Util::Core::GetService(SID_ZRFileSystemService, reinterpret_cast<void**>(&fss))) || !fss) return {};
    if (FAILED(fss->SelectFileSystem(fsName.c_str(), fsName.c_str()))) return {};
    zr::ComPtr<IZRConfigService> cs;
    if (FAILED(Util::Core::GetService(SID_ZRConfigService, reinterpret_cast<void**>(&cs))) || !cs) return {};
    return cs;
}

// The integer values of a section, each at its default when missing.
bool ReadValues(const std::string& productDir, const Store& store, const std::vector<ValueSpec>& specs,
                std::vector<int32_t>& values) {
    zr::ComPtr<IZRConfigService> cs = OpenService(productDir, store, false);
    if (!cs) return false;
    zr::ComPtr<IZRConfig> cfg;
    HRESULT hr = cs->OpenConfig(store.config, 0, 1, &cfg);
    bool ok = false;
    if (SUCCEEDED(hr) && cfg) {
        zr::ComPtr<IZRConfigSection> sec;
        if (SUCCEEDED(cfg->OpenSection(store.section, &sec)) && sec) {
            // Cleared once the section is open, so a failed call leaves values as it was. On
            // success there is one value per spec in the same order, which ReadInto needs for its
            // shared index.
            values.clear();
            for (const ValueSpec& v : specs) {
                int32_t x = v.def;
                // The default is set again after a failed read, so nothing GetInt may have left in
                // x is used.
                if (FAILED(sec->GetInt(v.name, &x))) x = v.def;
                values.push_back(x);
            }
            ok = true;
        }
    }
    // The configuration is released before the access ends, here and in WriteValues.
    cfg.Reset();
    cs->EndConfigAccess();
    return ok;
}

bool WriteValues(const std::string& productDir, const Store& store,
                 const std::vector<std::pair<const char16_t*, int32_t>>& values) {
    // The product folder comes first, then "Config" inside it; without them nothing is mounted for
    // writing.
    if (!os::MakeDirs(productDir) || !os::MakeDirs(ConfigDir(productDir))) return false;
    zr::ComPtr<IZRConfigService> cs = OpenService(productDir, store, true);
    if (!cs) return false;
    zr::ComPtr<IZRConfig> cfg;
    bool ok = false;
    if (SUCCEEDED(cs->OpenConfig(store.config, 0, 1, &cfg)) && cfg) {
        zr::ComPtr<IZRConfigSection> sec;
        // Creates the section where the reader just opens it, so the first write works on a
        // configuration that has none.
        if (SUCCEEDED(cfg->CreateSection(store.section, &sec)) && sec) {
            ok = true;
            // A failed value does not stop the others: the result is false, yet some values may
            // have been set.
            for (auto& [name, value] : values)
                if (FAILED(sec->SetInt(name, value))) ok = false;
        }
    }
    cfg.Reset();
    // The result counts here, unlike in ReadValues: a write whose access does not end well is
    // reported as failed.
    if (FAILED(cs->EndConfigAccess())) ok = false;
    return ok;
}

bool ReadInto(const std::string& productDir, const Store& store, const std::vector<ValueSpec>& specs, ui::Data& data) {
    std::vector<int32_t> values;
    // All values are read before the first one goes into data, so a failure leaves data untouched.
    if (!ReadValues(productDir, store, specs, values)) return false;
    for (size_t i = 0; i < specs.size(); ++i) data.SetI32(specs[i].key, values[i]);
    return true;
}

bool WriteFrom(const std::string& productDir, const Store& store, const std::vector<ValueSpec>& specs,
               const ui::Data& data) {
    std::vector<std::pair<const char16_t*, int32_t>> values;
    // Collects just the values data holds: with "IsExit" = 1 and no "IsRemind", one pair {IsExit,
    // 1} is written and IsRemind is not passed on.
    for (const ValueSpec& v : specs) {
        int32_t x;
        if (data.GetI32(v.key, x)) values.emplace_back(v.name, x);
    }
    // Returns before WriteValues, so data without a known key creates no folder.
    if (values.empty()) return false;
    return WriteValues(productDir, store, values);
}

}  // namespace

std::string ConfigDir(const std::string& productDir) {
    // "/data/app//" gives "/data/app/Config". A lone "/" is kept by the size test.
    std::string d = productDir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d + "/Config";
}

bool ReadDeviceConfig(const std::string& productDir, ui::Data& data) {
    return ReadInto(productDir, kDevices, kDeviceValues, data);
}
bool ReadCloseConfig(const std::string& productDir, ui::Data& data) {
    return ReadInto(productDir, kClose, kCloseValues, data);
}
bool ReadTabConfig(const std::string& productDir, int32_t& page) {
    std::vector<int32_t> values;
    // One spec means exactly one value on success, so values[0] exists; page is not changed on
    // failure.
    if (!ReadValues(productDir, kTab, {{u"nPage", "nPage", kDefaultTabPage}}, values)) return false;
    page = values[0];
    return true;
}

bool WriteDeviceConfig(const std::string& productDir, const ui::Data& data) {
    return WriteFrom(productDir, kDevices, kDeviceValues, data);
}
bool WriteCloseConfig(const std::string& productDir, const ui::Data& data) {
    return WriteFrom(productDir, kClose, kCloseValues, data);
}
bool WriteTabConfig(const std::string& productDir, int32_t page) {
    return WriteValues(productDir, kTab, {{u"nPage", page}});
}

bool SetAutoRun(bool on, const std::string& program) {
    // Removal goes by the entry's name, so it needs no program path.
    if (!on) return os::RemoveAutostart(os::settings_keys::kAutostartName);
    std::string path = program.empty() ? os::ExecutablePath() : program;
    // Without a path no entry is written, and an existing one stays as it is.
    if (path.empty()) return false;
    // The entry names the program's icon as installed beside it (the theme's name otherwise).
    return os::SetAutostart(os::settings_keys::kAutostartName, {path, "/background"}, os::InstalledIcon(path, "camvale"));
}

bool IsAutoRunOn() {
    std::vector<std::string> argv;
    // Looks at the entry's first argument without comparing it to this program, so an entry that
    // runs another path counts as on too.
    return os::GetAutostart(os::settings_keys::kAutostartName, argv) && !argv.empty() && !argv[0].empty();
}

CZRStringW FeedbackUrl(const char16_t* versionText) {
    // Escaped before it goes into the address, so a space or "&" in the version cannot split the
    // query. Null counts as empty text.
    std::u16string version = Util::UrlBase::EscapeUrlComponent(versionText ? versionText : u"");
    CFmtString fmt(LoadPlatformString(u"YloSetting_FeedBkPlm"));
    fmt.SetProperty(u"VersionNo", version.c_str());
    return fmt.GetString();
}

CZRStringW HelpUrl() { return LoadPlatformString(u"YloSetting_UseHelp"); }

bool OpenFeedbackPage(const char16_t* versionText) {
    CZRStringW url = FeedbackUrl(versionText);
    // An empty address ends here with false and no browser is started.
    return !url.IsEmpty() && Util::UrlBase::OpenUrlWithDefBrowser(url.c_str());
}

bool OpenHelpPage() {
    CZRStringW url = HelpUrl();
    return !url.IsEmpty() && Util::UrlBase::OpenUrlWithDefBrowser(url.c_str());
}

}  // namespace ShellSettings
