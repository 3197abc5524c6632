#pragma once
// The core/service registry and the platform boot. The platform is described
// by "Camvale.tpc" (see skin/Camvale.tpc): a small UTF-8 text of sections with
// "name=value" lines. [platform] gives the component name; [filesystems] maps
// file-system names onto folders (relative to the description's folder,
// absolute, or under "@data", the product's data folder); [strings] names the
// folder of the string bundles. A core is a named component with a root
// folder; the platform core also creates objects of registered classes and
// hands out the services (file systems, configuration).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrstring.h"

// {65A51D9F-1A1F-40D4-932A-43BE5FF86E39}
inline constexpr zr::IID IID_IZRCore{0x65A51D9F, 0x1A1F, 0x40D4, {0x93, 0x2A, 0x43, 0xBE, 0x5F, 0xF8, 0x6E, 0x39}};
// {2289D8B7-C29A-47AE-9A7E-7B784E502B30}
inline constexpr zr::CLSID CLSID_ZRPlatformCore{0x2289D8B7, 0xC29A, 0x47AE, {0x9A, 0x7E, 0x7B, 0x78, 0x4E, 0x50, 0x2B, 0x30}};

struct IZRCore : zr::IUnknown {
    // The component name ("platform").
    virtual HRESULT GetComponentName(BSTR* out) = 0;
    // The component's root folder with a trailing "/".
    virtual HRESULT GetRootFolder(BSTR* out) = 0;
    // An object of a class registered with Util::Com::RegisterClass.
    virtual HRESULT CreateObject(const zr::CLSID& clsid, const zr::IID& iid, void** out) = 0;
    // A service by id, with a reference added.
    virtual HRESULT GetService(const zr::GUID& id, void** out) = 0;
    // Drops the services; the core answers no more calls afterwards.
    virtual HRESULT Shutdown() = 0;
};

// The parsed platform description.
struct PlatformDescription {
    std::string file;     // the .tpc file
    std::string folder;   // its folder (the install root), no trailing "/"
    std::string component = "platform";
    std::string skin;
    std::vector<std::pair<std::string, std::string>> fileSystems;  // name -> folder, resolved
    struct Alias {
        std::string name, part, folder;
        bool operator==(const Alias&) const = default;
    };
    std::vector<Alias> aliases;  // "name/part=folder" lines
    std::string stringsFolder;
};
// Parses a description; relative folders are taken from baseFolder and
// "@data" is dataFolder. False (error set) for a line that does not parse.
bool ParsePlatformDescription(const std::string& text, const std::string& baseFolder, const std::string& dataFolder,
                              PlatformDescription& out, std::string* error = nullptr);

namespace Util::ProductConfig {
// The maker's folder name under the user's data folder.
const char16_t* GetHalvoraRootName();
// The product's data folder: UserDataDir()/Halvora/Camvale/ (trailing "/").
std::string GetProductDataDir();
}  // namespace Util::ProductConfig

namespace Util::CoreCenter {
// Reads the platform description at path; S_OK, or E_FAIL when it cannot be
// read or parsed (the boot then goes on with the defaults).
HRESULT InitPlatform(const char16_t* path);
const PlatformDescription& GetDescription();
// A registered core by component name, with a reference added.
HRESULT GetCore(const char16_t* name, IZRCore** out);
// Registers a further core (name, root folder).
HRESULT RegisterCore(const char16_t* name, const char16_t* rootFolder);
}  // namespace Util::CoreCenter

namespace Util::Boot {
// Mounts the description's file systems.
HRESULT InitPlatformFileSystem();
// Points the string bundles at the description's strings folder.
HRESULT InitPlatformI18NConfig();
// Registers the platform core (component name, root folder) and its services.
HRESULT InitPlatformCoreConfig();
// Runs the hook the UI toolkit set (S_FALSE when none is set).
HRESULT InitPlatformHVConfig();
void SetHVConfigHook(std::function<HRESULT()> hook);
}  // namespace Util::Boot

namespace Util::Core {
// The platform core with a reference added; E_FAIL before InitPlatformCoreConfig.
HRESULT GetPlatformCore(IZRCore** out);
CZRStringW GetPlatformCoreName();
// Asks the platform core for a service.
HRESULT GetService(const zr::GUID& id, void** out);
// Asks the platform core to create an object; false without a core or when
// creation fails.
bool CreateObject(const zr::CLSID& clsid, const zr::IID& iid, void** out);
}  // namespace Util::Core

namespace Util::Com {
// A class the platform core can create: factory(outer, iid, out).
using ClassFactoryFn = std::function<HRESULT(zr::IUnknown* outer, const zr::IID& iid, void** out)>;
void RegisterClass(const zr::CLSID& clsid, ClassFactoryFn factory);
void UnregisterClass(const zr::CLSID& clsid);
// A library of COM classes built into the program under a library name
// (without suffix, e.g. "Ardel"); consulted before any file is loaded.
void RegisterBuiltinModule(const std::string& name, zr::DllGetClassObjectFn getClassObject);
// Creates an object from the library file beside the program: a ".dll" name
// becomes ".so"; a built-in module of that name is used when there is one;
// otherwise the library is loaded with dlopen and its "DllGetClassObject"
// gives the class factory. A path with "/" is taken as given.
HRESULT CreateObjectFromDllFile(const char16_t* library, const zr::CLSID& clsid, const zr::IID& iid, void** out,
                                zr::IUnknown* outer = nullptr);
// The path the library name stands for.
std::string LibraryPath(const std::string& library);
// Unloads a library loaded by CreateObjectFromDllFile when its
// "DllCanUnloadNow" answers S_OK: S_OK when it is not loaded (or was
// unloaded), S_FALSE when it stays, E_FAIL when it has no such entry.
HRESULT FreeLibraryIfUnused(const char16_t* library);
bool IsLibraryLoaded(const char16_t* library);
}  // namespace Util::Com

namespace Util::Misc {
// Records the main (UI) thread; timers are delivered there.
void SetMainAndLogicThreadId(uint32_t mainThread, uint32_t logicThread);
uint32_t GetMainThreadId();
// Exit steps: the cores are shut down and dropped; the other two close nothing here.
void OnExitCoreCenter();
void OnExitWinMain();
void OnUninitCom();
}  // namespace Util::Misc

namespace Util::Window {
// Tells the UI toolkit the loop is idle (after each dispatched message).
void NotifyIdle();
void SetIdleHook(std::function<void()> hook);
}  // namespace Util::Window
