/*
 * Holds the process-wide tables of cores, classes, libraries and hooks, and starts and ends the
 * platform on them. InitPlatform stores a description from which the Boot steps mount folders, set
 * the strings folder and build the platform core, so it has to run first or they use defaults.
 * Folders must be mounted before a configuration is opened, because the config service resolves
 * its files through them. Objects come from registered factories through a core, or from a
 * built-in module or shared library through CreateObjectFromDllFile. OnExitCoreCenter takes the
 * cores down and so saves their configurations.
 */
#include "platform/baselib/core.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "platform/baselib/config.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/stringbundle.h"
#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrtimer.h"
#include "platform/os/atomicfile.h"
#include "platform/os/process.h"
#include "platform/os/thread.h"
#include "platform/os/threadkind.h"
#include "platform/os/text.h"

namespace {

std::string Lower(std::string s) {
    // The cast matters because tolower is undefined for negative char values, which UTF-8 bytes
    // can be.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

BSTR ToBstr(const std::string& utf8) { return ZRSysAllocString(ZRUtf8ToUtf16(utf8).c_str()); }

// A named core with a root folder. Only a core built with platform set owns the two services; one
// from RegisterCore answers GetService with E_NOINTERFACE.
class CoreObject final : public zr::RefCounted<IZRCore> {
public:
    CoreObject(std::string name, std::string root, bool platform)
        : RefCounted(IID_IZRCore), name_(std::move(name)), root_(std::move(root)) {
        // The root is kept with a trailing slash, so "/opt/app" becomes "/opt/app/"; an empty root
        // stays empty.
        if (!root_.empty() && root_.back() != '/') root_ += "/";
        if (platform) {
            // The config service comes first because the file-system service takes a reference to
            // it.
            config_ = CreateConfigService();
            fs_ = CreateFileSystemService(config_);
        }
    }
    HRESULT GetComponentName(BSTR* out) override {
        if (!out) return E_POINTER;
        *out = ToBstr(name_);
        return S_OK;
    }
    HRESULT GetRootFolder(BSTR* out) override {
        if (!out) return E_POINTER;
        *out = ToBstr(root_);
        return S_OK;
    }
    HRESULT CreateObject(const zr::CLSID& clsid, const zr::IID& iid, void** out) override;
    HRESULT GetService(const zr::GUID& id, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // The lock is held through QueryInterface, so Shutdown cannot release the service before
        // the caller's reference is counted.
        std::lock_guard<std::mutex> g(mu_);
        if (down_) return E_FAIL;
        if (id == SID_ZRConfigService && config_) return config_->QueryInterface(IID_IZRConfigService, out);
        if (id == SID_ZRFileSystemService && fs_) return fs_->QueryInterface(IID_IZRFileSystemService, out);
        return E_NOINTERFACE;
    }
    // Works once; later calls return S_FALSE. That lets it be called directly while others still
    // hold the core, and again from the destructor.
    HRESULT Shutdown() override {
        IZRConfigService* config;
        IZRFileSystemService* fs;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (down_) return S_FALSE;
            down_ = true;
            // The pointers are taken out under the lock and used after it, so files are not
            // written while mu_ is held.
            config = config_;
            fs = fs_;
            config_ = nullptr;
            fs_ = nullptr;
        }
        if (config) {
            // Changed configurations are written here, before the references are dropped.
            config->EndConfigAccess();
            config->Release();
        }
        // The file-system service holds its own reference to the config service, which therefore
        // lives at least until this release.
        if (fs) fs->Release();
        return S_OK;
    }
    const std::string& Name() const { return name_; }

private:
    // Covers a core that was not shut down explicitly, such as the one PlatformCoreFactory makes
    // before the boot. The destructor is private, so a core ends through Release and not through a
    // direct delete.
    ~CoreObject() override { Shutdown(); }

    std::mutex mu_;
    std::string name_;
    std::string root_;
    bool down_ = false;
    IZRConfigService* config_ = nullptr;
    IZRFileSystemService* fs_ = nullptr;
};

struct CoreState {
    // Guards every other member except mainThread. It is not recursive, so hooks, factories and
    // library loading must run without it.
    std::mutex mu;
    PlatformDescription desc;
    bool haveDesc = false;
    std::map<std::string, CoreObject*> cores;  // lower-case name -> one reference
    // Holds a reference of its own, apart from the one in cores, though both usually point to the
    // same object.
    CoreObject* platform = nullptr;
    std::map<zr::CLSID, Util::Com::ClassFactoryFn> classes;
    std::map<std::string, zr::DllGetClassObjectFn> builtins;  // lower-case library name
    std::map<std::string, void*> libraries;                   // path -> dlopen handle
    std::function<HRESULT()> hvHook;
    std::function<void()> idleHook;
    // Atomic so that GetMainThreadId can read it without the lock; 0 until the id is set.
    std::atomic<uint32_t> mainThread{0};
};

CoreState& C() {
    // Made on first use because g_builtinArdel registers during static initialisation, and never
    // deleted so that code running at exit can still reach it.
    static CoreState* s = new CoreState;
    return *s;
}

HRESULT CoreObject::CreateObject(const zr::CLSID& clsid, const zr::IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Util::Com::ClassFactoryFn factory;
    {
        std::lock_guard<std::mutex> g(C().mu);
        auto it = C().classes.find(clsid);
        if (it == C().classes.end()) return CLASS_E_CLASSNOTAVAILABLE;
        // The factory is copied and called after the lock is released, since it may itself create
        // objects or register classes.
        factory = it->second;
    }
    return factory(nullptr, iid, out);
}

// Used when no description could be read. The platform folder is the parent of the executable's
// folder, and only OSRoot is mounted.
PlatformDescription DefaultDescription() {
    PlatformDescription d;
    d.folder = Util::FS::GetParentDir(Util::Sys::GetExeDir()).ToUtf8();
    while (d.folder.size() > 1 && d.folder.back() == '/') d.folder.pop_back();
    d.fileSystems = {{"OSRoot", "/"}};
    d.stringsFolder = d.folder + "/strings";
    return d;
}

// The platform core as a class of the built-in "Ardel" library.
class PlatformCoreFactory final : public zr::RefCounted<zr::IClassFactory> {
public:
    PlatformCoreFactory() : RefCounted(zr::IID_IClassFactory) {}
    HRESULT CreateInstance(zr::IUnknown* outer, const zr::IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Only these two ids are accepted because the result is handed out as a plain IZRCore
        // pointer, without a QueryInterface.
        if (iid != IID_IZRCore && iid != zr::IID_IUnknown) return E_NOINTERFACE;
        IZRCore* core = nullptr;
        // On success the reference that GetPlatformCore added passes to the caller. On failure
        // each call makes a separate core that is entered in no table, so only the caller keeps it
        // alive.
        HRESULT hr = Util::Core::GetPlatformCore(&core);
        if (FAILED(hr)) {
            // Before the boot: a core for the program's own root folder.
            auto* c = new CoreObject("platform", DefaultDescription().folder, true);
            *out = static_cast<IZRCore*>(c);
            return S_OK;
        }
        *out = core;
        return S_OK;
    }
    HRESULT LockServer(int32_t) override { return S_OK; }
};

HRESULT ArdelGetClassObject(const zr::CLSID* clsid, const zr::IID* iid, void** out) {
    if (!out || !clsid || !iid) return E_POINTER;
    *out = nullptr;
    if (*clsid != CLSID_ZRPlatformCore) return CLASS_E_CLASSNOTAVAILABLE;
    auto* f = new PlatformCoreFactory;
    HRESULT hr = f->QueryInterface(*iid, out);
    // Drops the creating reference. The caller's own came from QueryInterface, and if that failed
    // the factory is destroyed here.
    f->Release();
    return hr;
}

// Registers the module during static initialisation, so CreateObjectFromDllFile finds "Ardel"
// without looking for a library file.
struct BuiltinArdel {
    BuiltinArdel() { Util::Com::RegisterBuiltinModule("Ardel", ArdelGetClassObject); }
} g_builtinArdel;

}  // namespace

bool ParsePlatformDescription(const std::string& text, const std::string& baseFolder, const std::string& dataFolder,
                              PlatformDescription& out, std::string* error) {
    // Everything is gathered in d and moved to out at the end, so a failed parse leaves out
    // unchanged.
    PlatformDescription d;
    d.folder = baseFolder;
    while (d.folder.size() > 1 && d.folder.back() == '/') d.folder.pop_back();
    d.stringsFolder = d.folder + "/strings";
    // Turns a value into a folder. With base "/opt/app", "res" gives "/opt/app/res", while
    // "/srv/x" is kept. With data folder "/home/u/data/", "@data/Setting" gives
    // "/home/u/data/Setting", and a slash is added only if the data folder lacks one.
    auto place = [&](const std::string& v) -> std::string {
        if (v.empty() || v == ".") return d.folder;
        if (v[0] == '/') return v;
        if (v == "@data") return dataFolder;
        if (v.rfind("@data/", 0) == 0) return dataFolder + (dataFolder.empty() || dataFolder.back() == '/' ? "" : "/") + v.substr(6);
        return d.folder + "/" + v;
    };
    std::string section;
    size_t lineNo = 0;
    for (const std::string& raw : os::SplitLines(text)) {
        // Counted before blank and comment lines are skipped, so error messages give the line as
        // seen in the file.
        ++lineNo;
        const std::string line = os::TrimBlanks(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.back() != ']') {
                if (error) *error = "line " + std::to_string(lineNo) + ": unterminated section";
                return false;
            }
            // Section names ignore case and surrounding blanks, so "[ FileSystems ]" is read as
            // "filesystems".
            section = Lower(os::TrimBlanks(line.substr(1, line.size() - 2)));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            if (error) *error = "line " + std::to_string(lineNo) + ": no '='";
            return false;
        }
        // The split is at the first "=", so a value may contain further ones.
        std::string key = os::TrimBlanks(line.substr(0, eq)), value = os::TrimBlanks(line.substr(eq + 1));
        // Folders are given with "/"; a ".." part is not allowed.
        for (char& c : value) {
            if (c == '\\') c = '/';
        }
        if (section == "filesystems" || section == "strings") {
            // This looks for the text itself, not for a path part, so a folder named "a..b" is
            // refused too.
            if (value.find("..") != std::string::npos) {
                if (error) *error = "line " + std::to_string(lineNo) + ": '..' in a folder";
                return false;
            }
        }
        // Unknown sections and keys are passed over without an error.
        if (section == "platform") {
            if (Lower(key) == "component") d.component = value;
            else if (Lower(key) == "skin") d.skin = value;
        } else if (section == "filesystems") {
            // "Setting:" and "Setting" name the same file system.
            if (!key.empty() && key.back() == ':') key.pop_back();
            if (key.empty()) continue;
            size_t slash = key.find('/');
            if (slash != std::string::npos) {
                // A key with a slash is an alias for a part of a file system: "Skin/dark" gives
                // the name "Skin" and the part "dark".
                d.aliases.push_back({os::TrimBlanks(key.substr(0, slash)), os::TrimBlanks(key.substr(slash + 1)), place(value)});
                continue;
            }
            d.fileSystems.emplace_back(key, Lower(key) == "osroot" && value == "/" ? "/" : place(value));
        } else if (section == "strings") {
            if (Lower(key) == "folder") d.stringsFolder = place(value);
        }
    }
    out = std::move(d);
    return true;
}

namespace Util::ProductConfig {

const char16_t* GetHalvoraRootName() { return u"Halvora"; }

std::string GetProductDataDir() { return os::UserDataDir() + "/Halvora/Camvale/"; }

}  // namespace Util::ProductConfig

namespace Util::CoreCenter {

HRESULT InitPlatform(const char16_t* path) {
    std::string file = ZRUtf16ToUtf8(path);
    std::string text;
    // Relative folders in the description count from the file's own folder: "/opt/app/p.ini" gives
    // "/opt/app", and a bare "p.ini" gives an empty string, which is passed on as ".".
    std::string folder = file.substr(0, file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/'));
    PlatformDescription d;
    std::string error;
    bool ok = !file.empty() && os::ReadWholeFile(file, text) &&
              ParsePlatformDescription(text, folder.empty() ? "." : folder, Util::ProductConfig::GetProductDataDir(), d,
                                       &error);
    // A bad description is not fatal: it is logged and the defaults are stored, and E_FAIL tells
    // the caller so.
    if (!ok) {
        ZRLog_DoZRLogW(nullptr, u"CoreCenter", u"platform description %S not used: %S", file.c_str(),
                       error.empty() ? "cannot be read" : error.c_str());
    }
    std::lock_guard<std::mutex> g(C().mu);
    C().desc = ok ? d : DefaultDescription();
    C().desc.file = file;
    C().haveDesc = true;
    return ok ? S_OK : E_FAIL;
}

const PlatformDescription& GetDescription() {
    std::lock_guard<std::mutex> g(C().mu);
    // Without an earlier InitPlatform the defaults are worked out once and stay until InitPlatform
    // replaces them.
    if (!C().haveDesc) {
        C().desc = DefaultDescription();
        C().haveDesc = true;
    }
    return C().desc;
}

HRESULT GetCore(const char16_t* name, IZRCore** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> g(C().mu);
    auto it = C().cores.find(Lower(ZRUtf16ToUtf8(name)));
    if (it == C().cores.end()) return E_FAIL;
    // Counted under the lock, so a RegisterCore on another thread cannot free the core first.
    it->second->AddRef();
    *out = it->second;
    return S_OK;
}

HRESULT RegisterCore(const char16_t* name, const char16_t* rootFolder) {
    std::string n = ZRUtf16ToUtf8(name);
    if (n.empty()) return E_INVALIDARG;
    auto* core = new CoreObject(n, ZRUtf16ToUtf8(rootFolder), false);
    CoreObject* old = nullptr;
    {
        std::lock_guard<std::mutex> g(C().mu);
        // For a new name operator[] makes a null slot, so old stays null and nothing is released
        // below.
        CoreObject*& slot = C().cores[Lower(n)];
        old = slot;
        slot = core;
    }
    // Released outside the lock because the last reference runs the destructor, and with it
    // Shutdown.
    if (old) old->Release();
    return S_OK;
}

}  // namespace Util::CoreCenter

namespace Util::Boot {

HRESULT InitPlatformFileSystem() {
    PlatformDescription d = Util::CoreCenter::GetDescription();
    bool ok = true;
    // The mount stands before "&& ok", so every entry is tried even after one has failed.
    for (const auto& [name, folder] : d.fileSystems) ok = ::FS::Mount(name, folder) && ok;
    for (const auto& a : d.aliases) ok = ::FS::MountAlias(a.name, a.part, a.folder) && ok;
    // OSRoot is mounted even if the description leaves it out; this does not affect the result.
    if (::FS::MountedFolder("OSRoot").empty()) ::FS::Mount("OSRoot", "/");
    return ok ? S_OK : E_FAIL;
}

HRESULT InitPlatformI18NConfig() {
    ZRStringBundle::SetFolder(Util::CoreCenter::GetDescription().stringsFolder);
    return S_OK;
}

HRESULT InitPlatformCoreConfig() {
    PlatformDescription d = Util::CoreCenter::GetDescription();
    // Builds the services as well, so GetService works as soon as the core is in the platform
    // slot.
    auto* core = new CoreObject(d.component, d.folder, true);
    core->AddRef();  // one for the table, one for the platform slot
    CoreObject* oldPlatform;
    CoreObject* oldNamed;
    {
        std::lock_guard<std::mutex> g(C().mu);
        // Both slots are swapped under one lock. When the boot runs again with the same component
        // name, oldPlatform and oldNamed are the same core, and the two releases below match its
        // two references.
        oldPlatform = C().platform;
        C().platform = core;
        CoreObject*& slot = C().cores[Lower(d.component)];
        oldNamed = slot;
        slot = core;
    }
    if (oldPlatform) {
        // Called explicitly because others may still hold the old core, and its configurations
        // should be written now rather than at the last release.
        oldPlatform->Shutdown();
        oldPlatform->Release();
    }
    if (oldNamed) oldNamed->Release();
    return S_OK;
}

HRESULT InitPlatformHVConfig() {
    std::function<HRESULT()> hook;
    {
        std::lock_guard<std::mutex> g(C().mu);
        // A copy is run after the lock is gone, so the hook may call back into these functions.
        // Without a hook the step returns S_FALSE.
        hook = C().hvHook;
    }
    return hook ? hook() : S_FALSE;
}

void SetHVConfigHook(std::function<HRESULT()> hook) {
    std::lock_guard<std::mutex> g(C().mu);
    C().hvHook = std::move(hook);
}

}  // namespace Util::Boot

namespace Util::Core {

HRESULT GetPlatformCore(IZRCore** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> g(C().mu);
    // Fails before InitPlatformCoreConfig and again after OnExitCoreCenter.
    if (!C().platform) return E_FAIL;
    C().platform->AddRef();
    *out = C().platform;
    return S_OK;
}

CZRStringW GetPlatformCoreName() {
    std::lock_guard<std::mutex> g(C().mu);
    return C().platform ? CZRStringW::FromUtf8(C().platform->Name()) : CZRStringW();
}

HRESULT GetService(const zr::GUID& id, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The core is held only for the call; the service that comes back carries its own reference.
    zr::ComPtr<IZRCore> core;
    if (FAILED(GetPlatformCore(&core))) return E_FAIL;
    return core->GetService(id, out);
}

bool CreateObject(const zr::CLSID& clsid, const zr::IID& iid, void** out) {
    if (!out) return false;
    *out = nullptr;
    zr::ComPtr<IZRCore> core;
    if (FAILED(GetPlatformCore(&core))) return false;
    return SUCCEEDED(core->CreateObject(clsid, iid, out));
}

}  // namespace Util::Core

namespace Util::Com {

void RegisterClass(const zr::CLSID& clsid, ClassFactoryFn factory) {
    std::lock_guard<std::mutex> g(C().mu);
    // A second registration of the same class replaces the first.
    C().classes[clsid] = std::move(factory);
}

void UnregisterClass(const zr::CLSID& clsid) {
    std::lock_guard<std::mutex> g(C().mu);
    C().classes.erase(clsid);
}

void RegisterBuiltinModule(const std::string& name, zr::DllGetClassObjectFn getClassObject) {
    std::lock_guard<std::mutex> g(C().mu);
    C().builtins[Lower(name)] = getClassObject;
}

// Gives the path that also serves as the key in libraries, so loading, freeing and querying have
// to go through it alike. "Render.dll" becomes "Render.so" in the executable's folder, while
// "sub\Render.dll" becomes "sub/Render.so" and gets no folder added.
std::string LibraryPath(const std::string& library) {
    std::string name = library;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    std::string lower = Lower(name);
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0) name = name.substr(0, name.size() - 4) + ".so";
    if (name.find('/') != std::string::npos) return name;
    return os::ExecutableDir() + "/" + name;
}

// Looks for a built-in module first and loads a library only when there is none, then creates the
// object through the module's class factory.
HRESULT CreateObjectFromDllFile(const char16_t* library, const zr::CLSID& clsid, const zr::IID& iid, void** out,
                                zr::IUnknown* outer) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    std::string lib = ZRUtf16ToUtf8(library);
    if (lib.empty()) return E_INVALIDARG;
    // The module name: file name without folder and suffix.
    std::string base = lib.substr(lib.find_last_of("/\\") == std::string::npos ? 0 : lib.find_last_of("/\\") + 1);
    // "x\Ardel.dll" gives "ardel", the form in which RegisterBuiltinModule stores its names.
    std::string stem = Lower(base.substr(0, base.find('.')));
    zr::DllGetClassObjectFn get = nullptr;
    {
        std::lock_guard<std::mutex> g(C().mu);
        auto it = C().builtins.find(stem);
        if (it != C().builtins.end()) get = it->second;
    }
    if (!get) {
        std::string path = LibraryPath(lib);
        // Loaded once and kept until FreeLibraryIfUnused lets it go.
        void* handle = nullptr;
        {
            std::lock_guard<std::mutex> g(C().mu);
            auto it = C().libraries.find(path);
            if (it != C().libraries.end()) handle = it->second;
        }
        if (!handle) {
            // Loaded without the lock because the library's static initialisers run inside dlopen
            // and may register classes or modules, which takes the same lock.
            handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                ZRLog_DoZRLogW(nullptr, u"Com", u"cannot load %S: %S", path.c_str(), ::dlerror());
                return E_FAIL;
            }
            std::lock_guard<std::mutex> g(C().mu);
            // emplace keeps an existing entry. dlopen counts its opens, so closing the extra
            // handle leaves the first thread's library loaded.
            auto [it, fresh] = C().libraries.emplace(path, handle);
            if (!fresh) {
                ::dlclose(handle);  // another thread was first
                handle = it->second;
            }
        }
        get = reinterpret_cast<zr::DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
        if (!get) return E_FAIL;
    }
    zr::IClassFactory* factory = nullptr;
    HRESULT hr = get(&clsid, &zr::IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) return E_FAIL;
    hr = factory->CreateInstance(outer, iid, out);
    // The factory is needed only for the creation; the object in out has its own reference.
    factory->Release();
    return hr;
}

// Returns S_OK when the library is unloaded or was not loaded, S_FALSE when it reports that it is
// still in use, and E_FAIL when it cannot be asked.
HRESULT FreeLibraryIfUnused(const char16_t* library) {
    std::string path = LibraryPath(ZRUtf16ToUtf8(library));
    void* handle;
    {
        std::lock_guard<std::mutex> g(C().mu);
        auto it = C().libraries.find(path);
        if (it == C().libraries.end()) return S_OK;
        handle = it->second;
    }
    auto canUnload = reinterpret_cast<zr::DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    if (!canUnload) return E_FAIL;
    if (canUnload() != S_OK) return S_FALSE;
    {
        std::lock_guard<std::mutex> g(C().mu);
        // With the entry gone, a later CreateObjectFromDllFile loads the library afresh.
        C().libraries.erase(path);
    }
    ::dlclose(handle);
    return S_OK;
}

bool IsLibraryLoaded(const char16_t* library) {
    std::string path = LibraryPath(ZRUtf16ToUtf8(library));
    std::lock_guard<std::mutex> g(C().mu);
    // Counts only libraries loaded through CreateObjectFromDllFile; built-in modules are not in
    // this table.
    return C().libraries.count(path) > 0;
}

}  // namespace Util::Com

namespace Util::Misc {

void SetMainAndLogicThreadId(uint32_t mainThread, uint32_t) {
    C().mainThread.store(mainThread);
    // IM_THREAD_ONLY(kUi) checks against this thread from now on.
    os::SetThreadKindId(os::ThreadKind::kUi, mainThread);
    // The timer attaches to the calling thread, so this is done only when that is the main thread
    // itself.
    if (mainThread == os::CurrentThreadId()) ZRTimer::AttachToCurrentThread();
}

uint32_t GetMainThreadId() { return C().mainThread.load(); }

void OnExitCoreCenter() {
    std::map<std::string, CoreObject*> cores;
    CoreObject* platform;
    {
        std::lock_guard<std::mutex> g(C().mu);
        // The tables are emptied under the lock, so GetCore and GetPlatformCore fail from here on
        // while the cores are taken down outside it.
        cores.swap(C().cores);
        platform = C().platform;
        C().platform = nullptr;
    }
    if (platform) {
        // Saves the configurations even if someone still holds the platform core. Its reference in
        // the table is dropped by the loop below.
        platform->Shutdown();
        platform->Release();
    }
    for (auto& [n, c] : cores) c->Release();
}

void OnExitWinMain() {}

void OnUninitCom() {}

}  // namespace Util::Misc

namespace Util::Window {

void NotifyIdle() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(C().mu);
        // Running a copy lets the hook replace itself through SetIdleHook without a deadlock and
        // without being destroyed while it runs.
        hook = C().idleHook;
    }
    if (hook) hook();
}

void SetIdleHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(C().mu);
    C().idleHook = std::move(hook);
}

}  // namespace Util::Window
