/*
 * Starts the platform, runs the main window's message loop, and turns server settings into engine
 * configuration. The constructor boots the services in a fixed order and leaves UI start-up to a
 * hook; the destructor takes them down, with the UI last. Run either hands over to the instance
 * already running or owns the main window until WM_QUIT. The free functions at the end parse
 * endpoints into a tagEngineConfig first, and ConfigureEngine then passes it to the engine.
 */
#include "shell/app/Application.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "engine/api/frontobj.h"
#include "platform/baselib/filesystem.h"
#include "platform/baselib/network.h"
#include "platform/baselib/zrlog.h"
#include "platform/os/clock.h"
#include "platform/os/netaddr.h"
#include "platform/os/process.h"
#include "platform/os/winmsg.h"
#include "platform/os/singleinstance.h"
#include "platform/os/thread.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/window.h"
#include "shell/app/ShellServicesImpl.h"
#include "shell/app/StringBundles.h"
#include "shell/services/WavPlayer.h"
#include "shell/bindings/UtilHV.h"

CApplication::CApplication(bool useSdl) {
    Util::Misc::SetMainAndLogicThreadId(os::CurrentThreadId(), 0);
    // The program's folder goes in front of the search path.
    const std::string exeDir = os::ExecutableDir();
    const char* path = std::getenv("PATH");
    std::string newPath = exeDir;
    // With "/opt/app/bin" as the program's folder and "/usr/bin" as PATH the result is
    // "/opt/app/bin:/usr/bin". An unset or empty PATH adds no colon, since an empty entry would
    // mean the current directory.
    if (path && *path) {
        newPath += ':';
        newPath += path;
    }
    ::setenv("PATH", newPath.c_str(), 1);

    void* core = nullptr;
    if (FAILED(Util::Com::CreateObjectFromDllFile(u"Ardel.dll", CLSID_ZRPlatformCore, IID_IZRCore, &core)))
        ZRAssert(u"false", u".\\Application", 186);
    // A failed creation is asserted but does not end the constructor, so m_pCore may be null from
    // here on; the destructor tests for that.
    m_pCore = static_cast<IZRCore*>(core);

    // The description lies in the folder above the program's (the install root).
    std::string root = exeDir;
    // "/opt/app/bin" gives "/opt/app" as the root; a path without a slash gives ".".
    size_t slash = root.find_last_of('/');
    root = slash == std::string::npos ? std::string(".") : root.substr(0, slash);
    CZRStringW tpc = CZRStringW::FromUtf8(root + "/Camvale.tpc");
    m_bBootOk = SUCCEEDED(Util::CoreCenter::InitPlatform(tpc.c_str()));
    Util::Boot::InitPlatformFileSystem();
    Util::Boot::InitPlatformI18NConfig();
    // The texts are the user's language's, English unless the locale names another.
    const std::string strings = Shell::BundleFolder(Util::CoreCenter::GetDescription().stringsFolder, Shell::MessagesLocale());
    Shell::UseStringBundle(strings);
    Util::Boot::InitPlatformCoreConfig();
    // Custom objects named by layouts are made by the platform core.
    Util::HV::SetCustomObjectFactory(
        [](const zr::CLSID& clsid, const zr::IID& iid, void** out) { return Util::Core::CreateObject(clsid, iid, out); });
    // The hook is registered before InitPlatformHVConfig so that it is in place for that step. It
    // holds this, which is why the destructor clears it, and its own copy of strings, which
    // outlasts the constructor's local.
    Util::Boot::SetHVConfigHook([this, useSdl, strings]() -> HRESULT {
        ui::InitOptions o;
        o.useSdl = useSdl;
        m_bUiInit = ui::Init(o);
        // The skin's root holds the layouts, images, sounds and strings folders.
        std::string layouts = FS::MountedFolder("platformlyml");
        std::string skin = Util::CoreCenter::GetDescription().folder;
        // A mounted "/opt/app/skin/layouts/" loses its trailing slash and then its last part,
        // giving "/opt/app/skin". Without a mount the description's folder stays. The loop leaves
        // at least one character, so "/" is never emptied.
        if (!layouts.empty()) {
            while (layouts.size() > 1 && layouts.back() == '/') layouts.pop_back();
            size_t cut = layouts.find_last_of('/');
            if (cut != std::string::npos) skin = layouts.substr(0, cut);
        }
        ui::UseSkinFolder(skin.empty() ? std::string(".") : skin);
        // The layouts' texts come from the bundle of the user's language too.
        Shell::UseStringBundle(strings);
        return m_bUiInit ? S_OK : E_FAIL;
    });
    Util::Boot::InitPlatformHVConfig();
}

CApplication::~CApplication() {
    // The instance goes first and the UI last. The core is shut down before its reference is
    // released, and ui::Shutdown runs only if the hook's ui::Init succeeded.
    m_pInstance.reset();
    Util::Misc::OnExitCoreCenter();
    Util::Misc::OnExitWinMain();
    Util::Misc::OnUninitCom();
    if (m_pCore) {
        m_pCore->Shutdown();
        m_pCore->Release();
        m_pCore = nullptr;
    }
    Util::Boot::SetHVConfigHook(nullptr);
    if (m_bUiInit) ui::Shutdown();
}

int CApplication::Run(int) {
    m_pInstance = std::make_unique<os::SingleInstance>(kInstanceName);
    if (!m_pInstance->IsFirst()) {
        // A later instance sends two messages, one to a window found by title and one to a window
        // found by class, then returns without creating a window of its own.
        std::vector<os::HandOverMessage> msgs(2);
        msgs[0].find = os::HandOverMessage::Find::ByTitle;
        msgs[0].name = kLoginingWndTitle;
        msgs[0].message = os::WM_SYSCOMMAND;
        msgs[0].wParam = os::SC_RESTORE;
        msgs[1].find = os::HandOverMessage::Find::ByClass;
        msgs[1].name = kMessageWndClass;
        msgs[1].message = WM_ACTIVATE_INSTANCE;
        m_pInstance->HandOver(msgs);
        return 0;
    }

    {
        // The inner block destroys the window before Run returns, and so before the destructor can
        // shut the UI down.
        CMainWnd wnd;
        wnd.SetOptions(std::move(m_options));
        wnd.SetServices(MakeShellServices());
        wnd.Create();
        // Hand-overs are taken once the hidden window can receive them.
        if (g_hMessageWnd) {
            m_pInstance->Listen();
            ShellProgress("ready");
        }
        os::WindowMessage m;
        for (;;) {
            // PeekMessage does not wait: an empty queue leads to WaitMessage and another look, so
            // NotifyIdle runs after each dispatched message, not after each wake-up.
            if (!os::PeekMessage(m)) {
                os::WaitMessage();
                continue;
            }
            if (m.message == os::WM_QUIT) break;
            // Messages with no window handle are acted on here, as there is no window to receive
            // them. ExitApp does not leave the loop by itself; only WM_QUIT does.
            if (m.hwnd == 0 && m.message == WM_SHOW_INSTANCE) wnd.BringToFront();
            if (m.hwnd == 0 && m.message == WM_APP_TERMINATE) {
                ShellProgress("ending on request");
                wnd.ExitApp();
            }
            os::DispatchMessage(m);
            Util::Window::NotifyIdle();
        }
        wnd.Uninit();
        // Sound threads end before the process does.
        ShutdownSounds();
        // The result is read while wnd still exists, after Uninit.
        m_nCheckResult = wnd.GetCheckResult();
    }
    return 0;
}

namespace {

// True when every address of the host is on this machine (127.0.0.0/8).
bool IsLoopbackHost(const std::string& host) {
    std::vector<uint32_t> addrs;
    if (!os::ResolveHostIPv4(host.c_str(), addrs)) return false;
    return std::all_of(addrs.begin(), addrs.end(), [](uint32_t a) { return (ntohl(a) >> 24) == 127; });
}

}  // namespace

bool ReadServerSetting(const std::string& hostPort, tagEngineConfig& cfg) {
    // Parsing goes into a local, so a refused setting leaves cfg as it was. An empty string is
    // refused here, and a host of exactly kMaxCsHost characters is still accepted.
    tagEngineEndpoint e;
    if (hostPort.empty() || !ParseEngineEndpoint(hostPort, e) || e.strHost.size() > tagEngineConfig::kMaxCsHost)
        return false;
    cfg.csServer = e;
    return true;
}

bool ReadTransferServers(const std::string& tcpRelay, const std::string& groupFile, const std::string& http,
                         tagEngineConfig& cfg) {
    // All three are parsed before any is stored, so one bad endpoint leaves cfg unchanged. One
    // that parses but is not set keeps the value cfg already had.
    tagEngineEndpoint relay, group, web;
    if (!ParseEngineEndpoint(tcpRelay, relay) || !ParseEngineEndpoint(groupFile, group) ||
        !ParseEngineEndpoint(http, web))
        return false;
    if (relay.IsSet()) cfg.tcpRelay = relay;
    if (group.IsSet()) cfg.groupFile = group;
    if (web.IsSet()) cfg.http = web;
    return true;
}

bool ReadWebLoginServer(const std::string& hostPort, tagEngineConfig& cfg) {
    // The endpoint is checked in a fresh configuration, so values already in cfg cannot affect the
    // verdict.
    tagEngineConfig probe;
    if (!ParseEngineEndpoint(hostPort, probe.webLogin) || !probe.IsValid()) return false;
    if (probe.webLogin.IsSet()) cfg.webLogin = probe.webLogin;
    return true;
}

bool ConfigureEngine(const tagEngineConfig& cfg) {
    // A refused configuration returns before the loopback setting is touched. A configuration
    // without a csServer, as ApplyTransferServers makes, also leaves that setting as it was.
    if (!GetZRIMEngineObject()->Configure(cfg)) return false;
    // A server on this machine is reached without any other network, so the
    // network watch that starts the reconnect counts the loopback interface.
    if (cfg.csServer.IsSet()) Network_SetLoopbackCounts(IsLoopbackHost(cfg.csServer.strHost));
    return true;
}

bool ApplyServerSetting(const std::string& hostPort) {
    // Starts from a default configuration, so only csServer is filled in; the engine is not called
    // when parsing fails.
    tagEngineConfig cfg;
    return ReadServerSetting(hostPort, cfg) && ConfigureEngine(cfg);
}

bool ApplyTransferServers(const std::string& tcpRelay, const std::string& groupFile, const std::string& http) {
    tagEngineConfig cfg;
    return ReadTransferServers(tcpRelay, groupFile, http, cfg) && ConfigureEngine(cfg);
}
