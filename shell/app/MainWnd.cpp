// CMainWnd: life cycle, the hidden message window, notification dispatch,
// timers, closing, exiting, changing user, network loss and re-login, the
// running tip and the main window itself. The login window and the sign-in
// are in MainWndLogin.cpp, the contact panel in MainPanel.cpp, the tray and
// row menus in MainWndTray.cpp; the calls are the call controller's
// (CallController.cpp).
#include "shell/app/MainWnd.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/baselib/core.h"
#include "platform/baselib/zrtime.h"
#include "platform/baselib/zrtimer.h"
#include "platform/os/thread.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "shell/app/MessageBoxEx.h"
#include "shell/app/PopupMenu.h"
#include "shell/app/VersionInfo.h"
#include "shell/app/YloEngine.h"
#include "shell/services/AudioTest.h"
#include "shell/services/CrashHook.h"
#include "shell/services/IUpdateMgr.h"
#include "shell/services/SettingsWnd.h"
#include "shell/services/ShellSettings.h"
#include "shell/services/TraceLog.h"
#include "shell/services/UtilMisc.h"

using shellui::Find;
using shellui::Str;

// Target of the engine's posted notifications. While it is 0, OnYloMessage deletes a record and
// posts nothing.
os::WindowHandle g_hMessageWnd = 0;
CMainWnd* g_pMainWnd = nullptr;
// Made in Create and set to null in Uninit while windows may still exist, which is why its users
// test it before a call.
IYloEngine* g_pYloEngine = nullptr;
std::atomic<bool> g_bPanelCancel{false};
std::atomic<bool> g_bPanelClose{false};
std::atomic<bool> g_bLoginHandled{false};

namespace {

// The shell's error box of the start: on stderr, and a box where a screen
// shows one. No other window of the program is there yet: the program's own
// box, which belongs to no window, is a dialog centred on the work area and
// listed in the task list as the program's only window. Without the
// toolkit's screen, the system's box.
void ShellErrorBox(const std::u16string& text, const std::u16string& caption) {
    // Written before the tests below, so the message is on stderr even when no box can be shown.
    std::fprintf(stderr, "camvale: %s: %s\n", ZRUtf16ToUtf8(caption).c_str(), ZRUtf16ToUtf8(text).c_str());
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && std::string(driver) == "offscreen") return;
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if (!(x && *x) && !(wl && *wl)) return;
    // SDL is asked for its driver just when the toolkit has started it; otherwise current stays
    // null and the simple box further down is used.
    const char* current = ui::SdlActive() ? SDL_GetCurrentVideoDriver() : nullptr;
    if (current && (std::strcmp(current, "x11") == 0 || std::strcmp(current, "wayland") == 0)) {
        ShowMessageBoxEx(nullptr, text, caption, MB_ICONERROR);
        return;
    }
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, ZRUtf16ToUtf8(caption).c_str(), ZRUtf16ToUtf8(text).c_str(),
                             nullptr);
}

}  // namespace

namespace {

// The main window as the call controller's host.
class CMainWndCallHost final : public ICallHost {
public:
    explicit CMainWndCallHost(CMainWnd& wnd) : m_wnd(wnd) {}
    ui::Window* CallWindow() override { return m_wnd.GetMainWindow(); }
    // CreateMainWnd returns at once when the window exists, so this may be called repeatedly; the
    // pointer afterwards tells whether there is a window.
    bool OpenCallWindow() override {
        m_wnd.CreateMainWnd();
        return m_wnd.GetMainWindow() != nullptr;
    }
    void RaiseCallWindow() override { m_wnd.RaiseMainWindow(); }
    CZRListView* Contacts() override { return m_wnd.GetContactList(); }
    CZRListView* History() override { return m_wnd.GetHistoryList(); }
    bool IsCurrentTab(ui::Element* tab) override { return m_wnd.GetCurrentTab() == tab; }
    uint32_t NoAnswerMs() override { return m_wnd.GetOptions().dwNoAnswerMs; }
    void Report(uint32_t key, uint32_t value) override { m_wnd.ReportData(key, value); }
    bool IsSignedIn() override { return m_wnd.GetLoginState() == 2; }
    bool IsReLogining() override { return m_wnd.IsReLogining(); }
    bool IsBackgroundStart() override { return m_wnd.IsBackgroundStart(); }
    // Adds what the call controller's record lacks: the product directory and the own account the
    // call belongs to.
    void WriteCallRecord(const tagCallRecord& r) override {
        ShellDb::WriteCallRecord(m_wnd.ProductDir(), m_wnd.GetOwnUin(), r.u64Peer, r.llStart, r.nStatus, r.llElapsed);
    }

private:
    CMainWnd& m_wnd;
};

}  // namespace

// The host receives *this while the window is still being constructed. That works because its
// constructor just stores the reference.
CMainWnd::CMainWnd() : m_pCallHost(std::make_unique<CMainWndCallHost>(*this)) {
    m_timerSink->m_pfnOnTimer = &CMainWnd::OnTimer;
    Shell::RegisterShellControls();
}

CMainWnd::~CMainWnd() {
    // The timer's callback captures this, so it must not fire after the object is gone.
    if (m_checkTimer) ui::KillTimer(m_checkTimer);
    // The panel's thread ends before the main window goes.
    HideLoginingPanel();
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
    // Overwrites the characters before the strings release their memory. The size is in bytes: 8
    // characters make 16.
    SecureWipe(m_strTypedPassword.data(), m_strTypedPassword.size() * sizeof(char16_t));
    SecureWipe(m_options.strAutoPassword.data(), m_options.strAutoPassword.size() * sizeof(char16_t));
    m_pSettingsWnd.reset();
    m_pAudioTest.reset();
    // Uninit sets this pointer to null after its own Release, so the object is not released twice.
    if (m_pUpdateMgr) m_pUpdateMgr->Release();
    shellui::ReleaseRetired();
    if (g_pMainWnd == this) g_pMainWnd = nullptr;
}

void CMainWnd::ReportData(uint32_t key, uint32_t value) {
    if (g_pYloEngine) g_pYloEngine->DataReport(key, value);
}

// ---- creation ----

void CMainWnd::Create() {
    // Runs its numbered steps once; later calls return here. A missing version file, or an update
    // handed over, posts the quit and returns, and then the tray icon, engine, call controller and
    // login window are not made by this call.
    if (m_bCreated) return;
    m_bCreated = true;
    m_strProductDir = m_options.strProductDir;
    if (m_strProductDir.empty()) m_strProductDir = GetProductDataRealDir().ToUtf8();
    // 1. The version file.
    if (!ReadVersionInfo()) {
        ShellErrorBox(u"Initialization failure: 0x00000001", Str("YloVideo_TitleText"));
        // A check run has to report failure through its result, because nobody is there to read
        // the box.
        if (!m_options.strScreenshot.empty()) m_nCheckResult = 1;
        os::PostQuitMessage(0);
        return;
    }
    if (!m_options.strScreenshot.empty()) {
        // A box waiting for an answer would hold up an unattended check.
        SetMessageBoxesInteractive(false);
        // Watchdog of the check: it ends the program with result 1 if the main window does not
        // come in time. RunScreenshotCheck stops it and uses the same member for its own timer.
        m_checkTimer = ui::SetTimer(m_options.dwCheckTimeoutMs, [this] {
            // The timer has fired and does not repeat, so its id is forgotten and the destructor
            // does not kill it again.
            m_checkTimer = 0;
            std::fprintf(stderr, "camvale: check: no main window in time\n");
            m_nCheckResult = 1;
            os::PostQuitMessage(0);
        }, false);
    }
    // 2, 3. The crash reporter and the updater; waiting update files are
    // handed to the updater, which restarts the program.
    if (m_services.bCrashAndUpdate) {
        if (!SetupCrashReport(VersionInfo_GetBuildNumber())) ShellProgress("the crash reporter is not set up");
        // The order of the conditions matters: Restore is called just when the manager exists and
        // an update file is waiting. If it fails, the normal start goes on.
        if (SUCCEEDED(CreateUpdateMgr(&m_pUpdateMgr)) && m_pUpdateMgr && IsUpdateFileReady() &&
            SUCCEEDED(m_pUpdateMgr->Restore(3))) {
            os::PostQuitMessage(0);
            return;
        }
    }
    // 4. The notification-area icon.
    InitTaskTray();
    // 5. The engine facade, once per process.
    if (!g_pYloEngine) g_pYloEngine = CZRYloEngine::CreateInstance();
    // The calls, on the facade, with the devices chosen when the window was last closed.
    m_pCall = std::make_unique<CCallController>(*m_pCallHost, *g_pYloEngine, m_callFrames, m_timerSink.Get());
    {
        ui::Ref<ui::Data> dev = ui::Data::Create();
        // Uses the device numbers that DestroyMainWnd stored, with a default for an entry that is
        // missing. If nothing can be read, -1 and 0 are set.
        if (ShellSettings::ReadDeviceConfig(m_strProductDir, *dev))
            m_pCall->SetDevices(dev->Int("MicDevId", ShellSettings::kDefaultMicDevId),
                                dev->Int("VideoDevId", ShellSettings::kDefaultVideoDevId));
        else
            m_pCall->SetDevices(-1, 0);
    }
    // Trailing slashes are cut: "/data/x//" becomes "/data/x", while a lone "/" stays because of
    // the size test.
    std::string data = Util::ProductConfig::GetProductDataDir();
    while (data.size() > 1 && data.back() == '/') data.pop_back();
    std::error_code ec;
    // The form with an error code does not throw, and a directory that is already there is no
    // error. The start goes on in either case.
    std::filesystem::create_directories(data, ec);
    CZRStringW folder = CZRStringW::FromUtf8(data);
    // A failure is remembered and reported but does not stop the start: the login window still
    // comes up.
    m_bInitialized = g_pYloEngine->Initialize(&folder, &m_yloSink) != 0;
    if (!m_bInitialized) ShellProgress("the engine facade did not initialise fully");
    // 6. The hidden window, 7. the login window.
    CreateMessageWnd();
    // The system's suspend notices go to the hidden window.
    if (!m_pSleepWatch && m_services.makeSleepWatch) m_pSleepWatch = m_services.makeSleepWatch();
    ShowLoginWnd(true);
}

void CMainWnd::InitTaskTray() {
    if (m_pTray || m_bTrayTried) return;
    // Set before the attempt, so a failed one is not repeated by a later call.
    m_bTrayTried = true;
    // A build without the icon's maker has no icon.
    if (!m_services.makeTray) return;
    m_pTray = m_services.makeTray(this);
    if (!m_pTray) {
        // Without the icon the program goes on unless the box is answered with OK. The quit is
        // merely queued, so Create still runs its remaining steps before the loop sees it.
        if (ShowMessageBoxEx(nullptr, u"Initialization failure: 0x00000002", Str("YloVideo_TitleText"),
                             MB_ICONERROR) == IDOK)
            os::PostQuitMessage(0);
        return;
    }
    m_pTray->SetIcon("theme:Ico\\16\\ylocam_offline.ico");
    m_pTray->SetTip(Str("YloVideo_TitleText"));
    UpdateTrayMenu();
}

// g_pMainWnd is set together with the window handle, because MessageWndProc is static and reaches
// the object through it.
bool CMainWnd::CreateMessageWnd() {
    os::WindowHandle h = os::CreateHiddenWindow(kMessageWndClass, "", &CMainWnd::MessageWndProc);
    if (!h) return false;
    g_hMessageWnd = h;
    g_pMainWnd = this;
    return true;
}

// Carries work from other threads to the thread that owns the hidden window: they post, and the
// handling happens here.
intptr_t CMainWnd::MessageWndProc(os::WindowHandle hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam) {
    switch (uMsg) {
    case WM_PANEL_CANCEL_LOGIN:
        // The panel's two ways out differ in the reason given to the engine: cancelled here,
        // closed below.
        if (g_pYloEngine) g_pYloEngine->CancelLogin(YLO_LOGIN_CANCELLED);
        return 0;
    case WM_PANEL_CLOSE:
        if (g_pYloEngine) g_pYloEngine->CancelLogin(YLO_LOGIN_CLOSED);
        return 0;
    case WM_ENGINE_NOTIFY: {
        // The record was allocated in OnYloMessage and its ownership came with the message.
        // DispatchYloMessage deletes it; without a main window it is deleted here.
        auto* rec = reinterpret_cast<tagYloMessage*>(wParam);
        if (g_pMainWnd) g_pMainWnd->DispatchYloMessage(rec);
        else delete rec;
        return 0;
    }
    case WM_ACTIVATE_INSTANCE:
        // Passed on as a message of the thread and not of a window, so the thread's message loop
        // has to pick it up.
        os::PostThreadMessage(os::CurrentThreadId(), WM_SHOW_INSTANCE, 0, 0);
        return 0;
    case WM_SYSTEM_SLEEP:
        if (g_pMainWnd) g_pMainWnd->OnSystemSleep(wParam != 0);
        return 0;
    case os::WM_CLOSE:
        os::DestroyWindow(hWnd);
        return 0;
    default:
        return os::DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

// ---- notifications ----

HRESULT CMainWnd::OnYloMessage(uint64_t u64Own, uint32_t dwId, uint64_t u64Value, uint32_t dwParam,
                               uint32_t dwExtra) {
    // The range test relies on the frame ids lying together, with the first and last named here.
    // Another id placed between them would be taken for a frame.
    if (dwId >= YLOMSG_FRAME_FORMAT_LOCAL && dwId <= YLOMSG_FRAME_REMOTE) {
        // A frame goes to the renderer at once on the media engine's thread (its
        // record is valid only during this call): nothing is allocated per frame.
        m_callFrames.OnFrame(dwId, u64Value, dwParam);
        return S_OK;
    }
    // Other notifications outlive this call, so their values are copied to the heap. The hidden
    // window's procedure takes the copy over if the post succeeds; otherwise it is deleted here.
    auto* rec = new tagYloMessage{u64Own, dwId, u64Value, dwParam, dwExtra};
    if (!g_hMessageWnd || !os::PostMessage(g_hMessageWnd, WM_ENGINE_NOTIFY, reinterpret_cast<uintptr_t>(rec), 0))
        delete rec;
    return S_OK;
}

// Acts on one notification on the window's thread. Several cases test for login state 2 (signed
// in), since a posted notification can arrive after the account has been left.
void CMainWnd::DispatchYloMessage(tagYloMessage* pMsg) {
    if (!pMsg) return;
    // Copied and deleted before the switch, so no case has to free it, not even one that stays in
    // a modal box for a while.
    const tagYloMessage m = *pMsg;
    delete pMsg;
    switch (m.dwId) {
    case YLOMSG_KICKOUT:
        // The call is ended and the normal layout restored before the box appears, so the call
        // does not run on behind it. The windows close after the answer.
        if (InCall()) {
            if (g_pYloEngine) g_pYloEngine->CancelVideoCall(0);
            ShowNormalLayout();
        }
        MessageBoxKey(m_pMainWnd.get(), "KickOut", "MsgBox_Tip", MB_ICONINFORMATION);
        SetTrayOnline(false);
        CloseWindows();
        ShowLoginWnd(false);
        break;
    case YLOMSG_NETBROKEN:
        // A repeated notice is ignored until OnNetConnectionAvailable clears the flag, so the
        // reconnect is started once for a break.
        if (m_eLoginState == 2 && !m_bNetBroken) OnNetConnectionBroken();
        break;
    case YLOMSG_LOGINRESULT:
        OnLoginResult(m.u64Value, m.dwParam, m.dwExtra);
        break;
    case YLOMSG_BUDDYLIST:
        if (m_eLoginState == 2) RefreshBuddyList();
        break;
    case YLOMSG_LOADCOMPLETE:
        // A completed load goes down the same path as a login result, with zeros for its values.
        OnLoginResult(0, 0, 0);
        break;
    case YLOMSG_USERINFO:
        if (m_eLoginState != 2) break;
        // For a contact, dwParam carries the mark of the last notification in a batch, which
        // decides whether the lists are sorted.
        if (m.u64Value == m_u64OwnUin) RefreshMyInfo();
        else RefreshBuddyInfo(m.u64Value, m.dwParam);
        break;
    default:
        // The call notifications.
        if (m_pCall) m_pCall->DispatchCallMessage(m);
        break;
    }
}

// ---- timers ----

HRESULT CMainWnd::OnTimer(uint32_t id) {
    // Ids outside 1 to 14 are ignored before they can reach the call controller.
    if (id < 1 || id > 14) return 0;
    switch (id) {
    case TIMER_UPDATE_CHECK:
        // Erased on its first tick, which makes the update check run once for each time the timer
        // is set.
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), id);
        // The automatic update check for the signed-in account; the updater
        // runs on by itself and leaves what it finds in its state file, which
        // the next start-up reads.
        if (m_eLoginState != 2 || !m_u64OwnUin) break;
        // Create makes the manager just when crash reporting and updating are enabled, so it may
        // have to be made here.
        if (!m_pUpdateMgr) CreateUpdateMgr(&m_pUpdateMgr);
        if (m_pUpdateMgr && FAILED(m_pUpdateMgr->AutoUpdate(m_u64OwnUin)))
            ShellProgress("the automatic update check did not start");
        break;
    default:
        // The call, camera and full-screen timers.
        if (m_pCall) m_pCall->OnTimer(id);
        break;
    }
    return 0;
}

// ---- closing, exiting, changing user ----

void CMainWnd::HideMainToTray() {
    if (ui::Element* f = Find(m_pMainWnd.get(), "LocalVideoFrame")) f->Hide();
    if (m_pMainWnd) m_pMainWnd->ShowWindow(false);
}

void CMainWnd::OnClose() {
    // The login state decides. In 0 the login window is closed, in 2 the user's close settings
    // apply, and in other states the request is ignored.
    if (m_eLoginState == 0) {
        ReportData(0x1000001, 1);
        // Closing the login window while not signed in ends the program.
        if (m_pLoginWnd) m_pLoginWnd->RequestClose();
        else os::PostQuitMessage(0);
        return;
    }
    if (m_eLoginState != 2) return;
    ReportData(0x3000002, 1);
    // During a call, Yes ends the call and nothing more: the window stays open, and a second close
    // is needed to leave.
    if (InCall()) {
        if (MessageBoxKey(m_pMainWnd.get(), "ExitApp_Videoing", "MsgBox_Tip", MB_YESNO | MB_ICONINFORMATION) == IDYES)
            m_pCall->CancelAndFinishCall();
        return;
    }
    ui::Ref<ui::Data> cfg = ui::Data::Create();
    int32_t isRemind = ShellSettings::kDefaultIsRemind, isExit = ShellSettings::kDefaultIsExit;
    if (ShellSettings::ReadCloseConfig(m_strProductDir, *cfg)) {
        isRemind = cfg->Int("IsRemind", isRemind);
        isExit = cfg->Int("IsExit", isExit);
    }
    bool exit = false;
    // IsRemind 0 means the stored choice applies without asking: with IsExit 1 the program ends,
    // with IsExit 0 the window goes to the tray. Otherwise the dialog opens with the stored choice
    // preset.
    if (isRemind == 0) {
        exit = isExit == 1;
    } else {
        ExitAppWnd wnd;
        wnd.SetExitPreset(isExit == 1);
        int choice = ExitAppWnd::kNone, noRemind = 0;
        // A dialog left without a choice changes nothing: the window stays and the settings are
        // not written.
        if (wnd.DoModal(m_pMainWnd.get(), &choice, &noRemind) != 0 || choice == ExitAppWnd::kNone) return;
        exit = choice == ExitAppWnd::kQuit;
        ui::Ref<ui::Data> out = ui::Data::Create();
        // The dialog's "no reminder" tick is stored inverted: ticked gives IsRemind 0.
        out->SetI32("IsRemind", noRemind ? 0 : 1);
        out->SetI32("IsExit", exit ? 1 : 0);
        ShellSettings::WriteCloseConfig(m_strProductDir, *out);
    }
    if (!exit) {
        HideMainToTray();
        return;
    }
    ExitApp();
}

// The settings window owns the question box, so it is closed after the answer. The call is
// cancelled before ExitApp takes the windows down.
void CMainWnd::OnExitApp() {
    ReportData(0x6000000, 1);
    ui::Window* owner = m_pSettingsWnd ? m_pSettingsWnd->window() : nullptr;
    if (MessageBoxKey(owner, "YloSetting_ExitApp", "YloSetting_MbxTitle", MB_OKCANCEL | MB_ICONWARNING) != IDOK) return;
    if (m_pSettingsWnd) m_pSettingsWnd->CloseSettingsWindow();
    if (InCall() && g_pYloEngine) g_pYloEngine->CancelVideoCall(0);
    ExitApp();
}

void CMainWnd::OnSwitchUser() {
    ReportData(0x6000001, 1);
    ui::Window* owner = m_pSettingsWnd ? m_pSettingsWnd->window() : nullptr;
    if (MessageBoxKey(owner, "YloSetting_ChangeUser", "YloSetting_MbxTitle", MB_OKCANCEL | MB_ICONWARNING) != IDOK)
        return;
    ChangeUser();
}

// Same teardown as an exit, but it ends with a new login window in place of the quit message.
void CMainWnd::ChangeUser() {
    if (m_pSettingsWnd) m_pSettingsWnd->CloseSettingsWindow();
    if (InCall() && g_pYloEngine) g_pYloEngine->CancelVideoCall(0);
    SetTrayOnline(false);
    CloseWindows();
    ShowLoginWnd(false);
}

void CMainWnd::ExitApp() {
    SetTrayOnline(false);
    CloseWindows();
    os::PostQuitMessage(0);
}

// Closes what belongs to the current login state: the login window in 0, the main window in 2, and
// the sign-in panel in the others.
void CMainWnd::CloseWindows() {
    if (m_eLoginState == 0) {
        if (m_pLoginWnd) m_pLoginWnd->ShowWindow(false);
        CloseLoginWnd();
    } else if (m_eLoginState == 2) {
        // Has to change before RequestClose. The main window's close handler hides the window and
        // cancels the close while the state is 2; with 3 it goes on to DestroyMainWnd.
        m_eLoginState = 3;
        if (m_pSettingsWnd) m_pSettingsWnd->CloseSettingsWindow();
        // The main window's destruction logs out (DestroyMainWnd).
        if (m_pMainWnd) m_pMainWnd->RequestClose();
        else DestroyMainWnd();
    } else {
        HideLoginingPanel();
    }
}

// ---- network loss and re-login ----

IShellReconnect* CMainWnd::Reconnect() {
    // Made on first use. The result may still be null when the program has no maker for it, so
    // callers test it.
    if (!m_pReconnect && m_services.makeReconnect) m_pReconnect = m_services.makeReconnect(this);
    return m_pReconnect.get();
}

// Takes the signed-in window into its offline look: the call ends, contacts and own head turn
// absent, and the reconnect starts. The account is not signed out and the window stays.
HRESULT CMainWnd::OnNetConnectionBroken() {
    if (InCall()) {
        if (g_pYloEngine) g_pYloEngine->CancelVideoCall(0);
        ShowNormalLayout();
    }
    ShowEveryoneAbsent();
    if (m_pSelfHead) m_pSelfHead->SetGray(TRUE);
    SetTrayOnline(false);
    if (IShellReconnect* r = Reconnect()) r->Start();
    // Two flags, because they end at different times: the first when the network is back, the
    // second when the account is signed in again.
    m_bNetBroken = true;
    m_bReLogining = true;
    g_bLoginHandled = false;
    UpdateTrayMenu();
    ShellProgress("network broken");
    return 0;
}

void CMainWnd::OnNetConnectionAvailable() {
    // Cleared before the early return below, so the next break is handled again in that case too.
    m_bNetBroken = false;
    // Signed in again already (the count-down's sign-in came first, as after
    // a resume): a second sign-in over the live session would break it.
    if (!m_bReLogining) return;
    if (IShellReconnect* r = Reconnect()) r->MarkReconnecting();
    if (g_pYloEngine) g_pYloEngine->Relogin();
    StartTrayAnimation();
}

void CMainWnd::PostSystemSleep(bool sleeping) {
    // Posted and not called directly, so that OnSystemSleep runs on the hidden window's thread
    // whichever thread reports the sleep.
    if (g_hMessageWnd) os::PostMessage(g_hMessageWnd, WM_SYSTEM_SLEEP, sleeping ? 1 : 0, 0);
}

void CMainWnd::OnSystemSleep(bool sleeping) {
    ShellProgress(sleeping ? "the system is going to sleep" : "the system is back from sleep");
    // The detector's argument runs the other way round: 0 for going to sleep, 1 for being back.
    if (m_pNetDetector) m_pNetDetector->OnSystemSuspend(sleeping ? 0 : 1);
}

// Messages with a first value other than 0 are ignored. Then 0 signs in again and 1 gives up,
// which cancels the login and puts the offline icon back.
void CMainWnd::OnReconnectMessage(int a, int b) {
    if (a != 0) return;
    if (b == 0) {
        if (g_pYloEngine) g_pYloEngine->Relogin();
        StartTrayAnimation();
    } else if (b == 1) {
        if (g_pYloEngine) g_pYloEngine->CancelLogin(YLO_LOGIN_CANCELLED);
        SetTrayOnline(false);
    }
}

// ---- tray icon states ----

void CMainWnd::StartTrayAnimation() {
    if (!m_pTray || m_bTrayAnimating) return;
    // The result is stored, so a start that failed can be tried again, while one that runs is not
    // started twice.
    m_bTrayAnimating = m_pTray->StartAnimation({"theme:Ico\\16\\ylocam.ico", "theme:Ico\\16\\ylocam2.ico"}, 500);
    UpdateTrayMenu();
}

void CMainWnd::SetTrayOnline(bool online) {
    if (!m_pTray) return;
    // The animation stops before the still icon is set, so that a later frame does not cover it.
    m_pTray->StopAnimation();
    m_bTrayAnimating = false;
    m_pTray->SetIcon(online ? "theme:Ico\\16\\ylocam.ico" : "theme:Ico\\16\\ylocam_offline.ico");
    UpdateTrayMenu();
}

// ---- bringing windows up ----

void CMainWnd::BringToFront() {
    ShellProgress("brought to front");
    // The main window goes first; the login window is raised when there is no main window.
    if (m_pMainWnd) {
        RaiseMainWindow();
    } else if (m_pLoginWnd) {
        m_pLoginWnd->Restore();
        m_pLoginWnd->BringToFront();
    }
}

void CMainWnd::RaiseMainWindow() {
    // The main window has to exist: BringToFront tests that before calling. A hidden window is
    // centred and shown, while a visible one is restored and keeps its place.
    if (!m_pMainWnd->IsWindowShown()) {
        m_pMainWnd->CenterOnScreen();
        m_pMainWnd->ShowWindow(true);
    } else {
        m_pMainWnd->Restore();
    }
    m_pMainWnd->BringToFront();
}

// ---- running tip after a background sign-in ----

void CMainWnd::ShowRunningTipWnd() {
    // A tip that is still open is reused and just moved and shown again.
    if (!m_pRunningTip) {
        m_pRunningTip = shellui::CreateLayoutWindow("platformlyml:Camvale.xml|RunningTipWnd");
        if (!m_pRunningTip) return;
        auto closeTip = [this] {
            m_tipEvents.RemoveAll();
            // The local reference keeps the window alive until Close has run, after the member has
            // been cleared.
            ui::Ref<ui::Window> w = m_pRunningTip;
            m_pRunningTip = nullptr;
            if (w) w->Close();
        };
        m_tipEvents.OnClick(m_pRunningTip.get(), "OpenMainpanel", [this, closeTip] {
            OnOpenMainPanel();
            closeTip();
        });
        m_tipEvents.OnClick(m_pRunningTip.get(), "close", closeTip);
    }
    // Stand as the work area if WorkArea leaves them unchanged.
    int l = 0, t = 0, r = 1920, b = 1080;
    ui::WorkArea(l, t, r, b);
    const float s = m_pRunningTip->scale();  // screen places count device pixels
    // The layout's distances are scaled and taken from the lower right corner. For a work area
    // ending at 1920 x 1080 without font fallback, scale 1 gives (1630, 915) and scale 1.5 gives
    // (1485, 833).
    m_pRunningTip->MoveTo(r - static_cast<int>(290 * s), b - static_cast<int>((NeedFontFallback() ? 172 : 165) * s));
    m_pRunningTip->ShowWindow(true);
}

void CMainWnd::OnOpenMainPanel() {
    if (!m_pMainWnd) return;
    m_pMainWnd->CenterOnScreen();
    m_pMainWnd->ShowWindow(true);
}

// ---- the main window ----

void CMainWnd::Minimize() {
    if (m_eLoginState != 2) {
        ReportData(0x1000000, 1);
        if (m_pLoginWnd) m_pLoginWnd->Minimize();
        return;
    }
    ReportData(0x3000001, 1);
    // Outside a call the local picture is hidden with the window; during a call it stays.
    if (!InCall())
        if (ui::Element* f = Find(m_pMainWnd.get(), "LocalVideoFrame")) f->Hide();
    if (m_pMainWnd) m_pMainWnd->Minimize();
}

void CMainWnd::CreateMainWnd() {
    // The window is built once and kept until DestroyMainWnd, so a repeated call does nothing.
    // Bringing it on the screen is left to ShowMainWindow and RaiseMainWindow.
    if (m_pMainWnd) return;
    m_pMainWnd = shellui::CreateLayoutWindow("platformlyml:Camvale.xml|MainWnd");
    if (!m_pMainWnd) return;
    ui::Window* w = m_pMainWnd.get();
    m_mainEvents.OnClick(w, "Setting", [this] {
        // The settings window is made at the first click and reused after that. Its actions
        // capture this, so it must go before the main object does.
        if (!m_pSettingsWnd) {
            CSettingsWnd::Actions a;
            a.setAutoLogin = [this](bool on) {
                ShellDb::SetAutoLogin(m_strProductDir, m_savedLogins, m_currentLogin, on);
            };
            a.switchUser = [this] { OnSwitchUser(); };
            a.exitApp = [this] { OnExitApp(); };
            a.about = [this] { m_aboutDlg.Show(m_pSettingsWnd ? m_pSettingsWnd->window() : nullptr); };
            a.version = CAFAboutDlg::VersionText();
            m_pSettingsWnd = std::make_unique<CSettingsWnd>(std::move(a));
        }
        m_pSettingsWnd->ShowSettingsWindow(m_pMainWnd.get(), m_currentLogin.autoLogin != 0);
    });
    m_mainEvents.OnClick(w, "AudioDetect", [this] { OnAudioDetect(); });
    m_mainEvents.OnClick(w, "Minimize", [this] { Minimize(); });
    m_mainEvents.OnClick(w, "Close", [this] { OnClose(); });
    m_mainEvents.On(w, ui::EVT_CLOSE, [this](ui::Data* d) {
        // Signed in, a close is turned into hiding. A real close happens after CloseWindows has
        // moved the state on to 3.
        if (m_eLoginState == 2) {
            if (InCall()) {
                if (MessageBoxKey(m_pMainWnd.get(), "ExitApp_Videoing", "MsgBox_Tip", MB_YESNO | MB_ICONINFORMATION) !=
                    IDYES) {
                    if (d) d->SetBool("bCancelClose", true);
                    return;
                }
                m_pCall->CancelAndFinishCall();
            }
            // Signed in, the window is only hidden.
            HideMainToTray();
            if (d) d->SetBool("bCancelClose", true);
            return;
        }
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
        DestroyMainWnd();
    });
    w->SetIcon("theme:Ico\\32\\ylocam.ico", true);
    w->SetIcon("theme:Ico\\16\\ylocam.ico", false);
    w->SetTitle(Str("YloVideo_TitleText"));
    if (auto* tabs = Find<ui::TabCtrl>(w, "TabCtrl")) {
        tabs->SetPageContainer(Find(w, "TabPageContainer"));
        tabs->SetPageFactory([this](ui::TabCtrl*, const std::string& name, ui::Element* page) {
            return SUCCEEDED(CreatePage(name, page ? page->GetData() : nullptr, page));
        });
        m_mainEvents.On(tabs, ui::EVT_TAB_CHANGED, [this](ui::Data* d) { OnTabChanged(d); });
        m_mainEvents.On(tabs, ui::EVT_TAB_CHANGING, [](ui::Data*) {});
    }
    // The lists have to exist before a tab is selected below, because CreatePage returns E_FAIL
    // for a page whose list is missing.
    if (!m_pContactList) {
        m_pContactList = std::make_unique<CZRListView>();
        m_pContactList->SetRowEventHandler([this](ui::Data* d) { OnListEvent(d); });
    }
    if (!m_pHistoryList) {
        m_pHistoryList = std::make_unique<CZRListView>();
        m_pHistoryList->SetMaxCount(30);
        m_pHistoryList->SetRowEventHandler([this](ui::Data* d) { OnListEvent(d); });
    }
    int32_t page = ShellSettings::kDefaultTabPage;
    // Set again after a failed read, so the page does not depend on what the call left in the
    // variable.
    if (!ShellSettings::ReadTabConfig(m_strProductDir, page)) page = ShellSettings::kDefaultTabPage;
    if (auto* tabs = Find<ui::TabCtrl>(w, "TabCtrl")) {
        // Just 1 selects the history; other stored values lead to the contacts.
        tabs->SelectTab(page == 1 ? "TB_History" : "TB_Contact", false);
        m_pCurrentTab = tabs->current();
    }
    if (!m_pNetDetector && m_services.makeNetDetector) {
        m_pNetDetector = m_services.makeNetDetector(this);
        if (m_pNetDetector) m_pNetDetector->Start();
    }
    if (m_pCall) m_pCall->BindCallPanel();
    w->AddMessageListener(ui::MakeMessageListener([this](ui::Element* e, ui::Message& m) -> intptr_t {
        // Keys are looked at for the elements of the window too, so this comes before the test for
        // the window itself. Full screen has the first say, then the list.
        if (m.id == ui::MSG_KEYDOWN && !m.extra && ((m_pCall && m_pCall->OnFullScreenKey(m.param)) || OnListKey(m.param))) return 1;
        if (e != m_pMainWnd.get()) return 0;
        if (m.id == ui::MSG_SHOW) OnWindowShown(m.param != 0);
        // The window manager's close (Alt+F4) does what the close button does.
        else if (m.id == ui::MSG_SYSCOMMAND && m.param == ui::SC_CLOSE) {
            OnClose();
            return 1;
        } else if (m.id == ui::MSG_SYSCOMMAND && m_pCall) m_pCall->OnSysCommand(m.param);
        return 0;
    }));
}

bool CMainWnd::OnListKey(uint32_t key) {
    // Returns true when the key was used up. Keys are left alone outside the signed-in state,
    // during a call and while the list is not visible.
    if (m_eLoginState != 2 || InCall() || !m_pMainWnd) return false;
    const bool history = m_pCurrentTab && m_pCurrentTab->name() == "TB_History";
    CZRListView* list = history ? m_pHistoryList.get() : m_pContactList.get();
    ui::ListView* view = list ? list->view() : nullptr;
    if (!view || !view->IsShown()) return false;
    // A control of the window that has the keyboard keeps its own keys.
    ui::Element* focus = m_pMainWnd->focused();
    // No focus at all counts as being in the list. Otherwise the parents are followed upwards:
    // from an element inside the list the walk meets the view, from an edit box elsewhere it ends
    // at null.
    bool inList = !focus;
    for (ui::Element* e = focus; e && !inList; e = e->parent()) inList = e == view;
    if (!inList) return false;
    if (key == ui::KEY_UP || key == ui::KEY_DOWN) {
        // The list has the keyboard now: its focus mark shows on the row.
        if (focus != view) m_pMainWnd->SetFocusElement(view);
        ui::Message m;
        m.id = ui::MSG_KEYDOWN;
        m.param = key;
        view->HandleMessage(m);
        return true;
    }
    if (key != ui::KEY_RETURN) return false;
    const int i = list->GetSelectedIndex();
    // A negative index means that no row is selected, and Enter is then left to others.
    const CallHistoryItem* item = i >= 0 ? list->GetItem(static_cast<size_t>(i)) : nullptr;
    if (!item) return false;
    // As a double click on the row.
    ui::Ref<ui::Data> d = ui::Data::Create();
    // Builds the event data a row would send, so Enter takes the same path through OnListEvent as
    // the mouse.
    d->SetU64("YloNum", item->uin);
    d->SetU32("dwSubEventId", 2);
    OnListEvent(d.get());
    return true;
}

void CMainWnd::OnAudioDetect() {
    // While the account is being signed in again the audio check is refused with a message.
    if (m_bReLogining) {
        MessageBoxKey(m_pMainWnd.get(), "NetworkBrokenDetail", "NetworkBrokenTip", MB_ICONERROR);
        return;
    }
    ReportData(0x3000005, 1);
    if (!m_pAudioTest) {
        CAudiotestWnd::Host host;
        host.dataReport = [this](uint32_t key, uint32_t value) { ReportData(key, value); };
        // Looks the engine up at each call and does not keep a pointer, because the test window is
        // kept and reused after this click.
        host.deviceName = [](int32_t kind, int32_t index) {
            velmo::VelmoName name{};
            if (!g_pYloEngine || FAILED(g_pYloEngine->GetDeviceName(kind, index, &name))) return std::u16string();
            // The scan is bounded by the array's size, so a name that fills it without a
            // terminator is still read correctly.
            size_t n = 0;
            while (n < velmo::kNameChars && name.text[n]) ++n;
            return std::u16string(name.text, n);
        };
        host.productDir = m_strProductDir;
        m_pAudioTest = std::make_unique<CAudiotestWnd>(m_pMainWnd.get(), std::move(host));
    }
    if (g_pYloEngine) {
        // The sound devices the audio check offers beside the default one,
        // and the sound system they are on.
        std::string line = "audio check devices:";
        for (int32_t kind : {velmo::kDeviceOutput, velmo::kDeviceInput}) {
            int32_t count = 0;
            g_pYloEngine->GetDeviceCount(kind, &count);
            line += kind == velmo::kDeviceOutput ? " output" : "; input";
            for (int32_t i = 0; i < count; ++i) {
                velmo::VelmoName name{};
                if (FAILED(g_pYloEngine->GetDeviceName(kind, i, &name))) continue;
                size_t n = 0;
                while (n < velmo::kNameChars && name.text[n]) ++n;
                // The first device follows a blank and later ones a bar, as in "output A | B;
                // input C". A device whose name cannot be read is left out.
                line += (i ? " | " : " ") + ZRUtf16ToUtf8(std::u16string(name.text, n));
            }
        }
        const char* driver = SDL_GetCurrentAudioDriver();
        ShellProgress(line + "; driver " + (driver ? driver : "none"));
    }
    // -2 (nothing chosen) leaves the device in use.
    int32_t mic = -2, speaker = -2;
    // A negative result, or a missing call controller, leaves the devices as they are.
    if (m_pAudioTest->DoModal(&mic, &speaker) < 0 || !m_pCall) return;
    // Values from -1 up are a choice, and -2 is replaced by the current index. With mic 1 and
    // speaker -2 the microphone changes and the speaker stays.
    m_pCall->SetAudioDevices(mic >= -1 ? mic : m_pCall->GetMicIndex(), speaker >= -1 ? speaker : m_pCall->GetSpeakerIndex());
    if (g_pYloEngine)
        g_pYloEngine->SetCallOptions(m_pCall->GetCameraIndex(), m_pCall->GetMicIndex(), m_pCall->GetSpeakerIndex());
}

void CMainWnd::OnWindowShown(bool shown) {
    // The first show message after a background start ends that mode and opens the local camera,
    // unless a call is already running.
    if (m_bBackgroundStart) {
        if (!InCall() && g_pYloEngine) g_pYloEngine->OpenLocalCamera();
        m_bBackgroundStart = false;
    }
    if (m_pCall) m_pCall->OnWindowShown(shown);
}

// Called by the tab control to fill a page: the tab's name picks the list to attach. An unknown
// name or a list not yet made gives E_FAIL.
HRESULT CMainWnd::CreatePage(const std::string& pageName, ui::Data* pageData, ui::Element* page) {
    if (!page) return E_FAIL;
    CZRListView* list = nullptr;
    int32_t type = 0;
    if (pageName == "TB_Contact") {
        list = m_pContactList.get();
    } else if (pageName == "TB_History") {
        list = m_pHistoryList.get();
        type = CZRListView::kHistoryListType;
        if (pageData) pageData->SetI32("nListType", type);
    }
    if (!list) return E_FAIL;
    list->Attach(page, type);
    page->Show();
    page->Enable();
    return 0;
}

// Ends the signed-in session together with its window. The steps follow an order: what still needs
// the window or the engine comes first, and a second call returns at once because the pointer is
// cleared.
void CMainWnd::DestroyMainWnd() {
    if (!m_pMainWnd) return;
    TraceLog(u".\\MainWnd", 0, u"CMainWnd::DestroyMainWnd", 2, u"YloEngine", u"Report On Logout");
    // 1. The network detector.
    if (m_pNetDetector) {
        m_pNetDetector->Stop();
        m_pNetDetector.reset();
    }
    // 3. The audio test goes with its owner (not while it runs over it).
    if (m_pAudioTest && !m_pAudioTest->window()) m_pAudioTest.reset();
    // 4. The device choice is kept.
    {
        ui::Ref<ui::Data> dev = ui::Data::Create();
        // During Uninit the call controller is already gone, so the indices it saved in
        // m_lastDevices are written.
        dev->SetI32("MicDevId", m_pCall ? m_pCall->GetMicIndex() : m_lastDevices[0]);
        dev->SetI32("VideoDevId", m_pCall ? m_pCall->GetCameraIndex() : m_lastDevices[1]);
        ShellSettings::WriteDeviceConfig(m_strProductDir, *dev);
    }
    // 5, 6. Logged out and saved.
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), CCallController::TIMER_CALL_OPTIONS);
    m_pMainWnd->ShowWindow(false);
    // Skipped when Uninit has released the engine before this call.
    if (g_pYloEngine) {
        g_pYloEngine->Logout();
        g_pYloEngine->CancelVideoCall(0);
        g_pYloEngine->FreeBuddyList(&m_buddyList);
    }
    ShellProgress("logged out");
    // 7. Heads, listeners, lists; the call panels' timers go with the panels.
    if (m_pCall) m_pCall->UnbindCallPanel();
    // Removed before the window closes, so that its close event does not come back into the
    // handler that calls this method.
    m_mainEvents.RemoveAll();
    m_pSelfHead = nullptr;
    m_pAVSelfHead = nullptr;
    // The factory goes before the lists, since CreatePage would reach for them.
    if (auto* tabs = Find<ui::TabCtrl>(m_pMainWnd.get(), "TabCtrl")) tabs->SetPageFactory(nullptr);
    m_pCurrentTab = nullptr;
    m_pContactList.reset();
    m_pHistoryList.reset();
    // Holds the window while the member is already null, so a nested call of this method finds
    // nothing to do.
    ui::Ref<ui::Window> w = m_pMainWnd;
    m_pMainWnd = nullptr;
    // When this runs inside the window's own close event, the window may no longer be alive and is
    // not closed a second time.
    if (w->IsAlive()) w->Close();
    // Called from the window's own close event, too: it goes once the loop runs again.
    shellui::ReleaseLater(ui::Ref<ui::Element>(w.get()));
}

void CMainWnd::ShowMainWindow() {
    if (!m_pMainWnd) return;
    m_pMainWnd->CenterOnScreen();
    // After a background start the window stays hidden and the tip offers to open it. The flag is
    // cleared in OnWindowShown and not here.
    if (m_bBackgroundStart) {
        ShowRunningTipWnd();
        return;
    }
    m_pMainWnd->ShowWindow(true);
    m_pMainWnd->BringToFront();
}

// ---- screenshot check and teardown ----

void CMainWnd::RunScreenshotCheck() {
    // Stops the watchdog set in Create, whose member the new timer takes over.
    if (m_checkTimer) ui::KillTimer(m_checkTimer);
    // Lets the window paint and settle, then writes its canvas.
    m_checkTimer = ui::SetTimer(1000, [this] {
        m_checkTimer = 0;
        // A missing window or a screenshot that could not be written both give result 1.
        bool ok = m_pMainWnd && m_pMainWnd->SaveScreenshot(m_options.strScreenshot);
        std::fprintf(stderr, "camvale: check: main window %s\n", ok ? "shown, screenshot written" : "missing");
        m_nCheckResult = ok ? 0 : 1;
        os::PostQuitMessage(0);
    }, false);
}

// Takes things down in the order of their use: first those that post, then the hidden window, the
// calls, the engine, and the windows at the end.
void CMainWnd::Uninit() {
    // The panel's thread and the suspend watch end first: they post to the hidden window.
    HideLoginingPanel();
    m_pSleepWatch.reset();
    if (g_hMessageWnd) os::PostMessage(g_hMessageWnd, os::WM_CLOSE, 0, 0);
    if (g_hMessageWnd && os::IsWindow(g_hMessageWnd)) os::DestroyWindow(g_hMessageWnd);
    // From here on OnYloMessage deletes late notifications and does not post them to a window that
    // is gone.
    g_hMessageWnd = 0;
    g_pMainWnd = nullptr;
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
    // The calls go before the facade they use; the device choice is kept for the window's end.
    if (m_pCall) {
        m_pCall->UnbindCallPanel();
        // Read out before the controller is destroyed, for DestroyMainWnd further down.
        m_lastDevices[0] = m_pCall->GetMicIndex();
        m_lastDevices[1] = m_pCall->GetCameraIndex();
        // The controller holds a reference to the engine and has to be gone before the Release
        // below.
        m_pCall.reset();
    }
    if (g_pYloEngine) {
        g_pYloEngine->Uninitialize();
        g_pYloEngine->Release();
        // Set to null so that the teardown of the windows below leaves out its engine calls.
        g_pYloEngine = nullptr;
    }
    if (m_pTray) {
        m_pTray->Remove();
        m_pTray.reset();
    }
    m_pReconnect.reset();
    if (m_pUpdateMgr) {
        m_pUpdateMgr->Release();
        m_pUpdateMgr = nullptr;
    }
    if (m_pRunningTip) {
        m_tipEvents.RemoveAll();
        m_pRunningTip->Close();
        m_pRunningTip = nullptr;
    }
    m_pSettingsWnd.reset();
    if (m_aboutDlg.window()) m_aboutDlg.Close();
    // Does nothing if the window was already destroyed on the way out.
    DestroyMainWnd();
    CloseLoginWnd();
    shellui::ReleaseRetired();
}
