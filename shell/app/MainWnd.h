#pragma once
// CMainWnd: the shell's central object, one per run. It reads the version
// file, makes the notification-area icon and the engine facade, owns the
// hidden window "CamvaleMessageWnd" that carries every cross-thread message
// to the UI thread, and every top-level window: the login window, the
// logining panel, the main window with its contact and call-history lists,
// the password-error, validate-code, remark, About, exit and running-tip
// windows, the tray and row menus. The video calls, the camera preview and
// the ring sounds are its call controller's (CallController.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/winmsg.h"
#include "platform/ui/element.h"
#include "platform/ui/window.h"
#include "shell/app/AboutDlg.h"
#include "shell/app/CallController.h"
#include "shell/app/ContactList.h"
#include "shell/app/HeadCtrls.h"
#include "shell/app/Include/IYloEngine.h"
#include "shell/app/LoginingPanel.h"
#include "shell/app/PopupMenu.h"
#include "shell/app/ShellServices.h"
#include "shell/app/ShellUi.h"
#include "shell/bindings/HVSinks.h"
#include "shell/services/ShellDb.h"

class CSettingsWnd;
class CZRUpdateMgr;


// Messages of "CamvaleMessageWnd" and the UI thread.
enum : uint32_t {
    WM_PANEL_CANCEL_LOGIN = 2025,
    WM_PANEL_CLOSE = 2026,
    WM_ENGINE_NOTIFY = 0x2412,
    WM_ACTIVATE_INSTANCE = 0x2413,
    WM_SHOW_INSTANCE = 0x2414,
    // The system goes to sleep (wParam 1) or is back (wParam 0).
    WM_SYSTEM_SLEEP = 0x2415,
    // Thread message: the system asks the program to end (SIGTERM, SIGINT);
    // posted by os::RequestTermination, which also ends every modal loop.
    WM_APP_TERMINATE = os::WM_TERMINATE,
};

constexpr const char* kMessageWndClass = "CamvaleMessageWnd";
constexpr const char* kLoginingWndTitle = "LoginingWnd";

// The facade's UI sink bound to a host's OnYloMessage.
template <class T>
class CYloEngineCallBack final : public IYloEngineCallBack {
public:
    explicit CYloEngineCallBack(T* host) : m_pHost(host) {}
    HRESULT QueryInterface(const zr::IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == zr::IID_IUnknown || iid == IID_IYloEngineCallBack) {
            *out = static_cast<IYloEngineCallBack*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Held by value in its host: the count is kept for the COM contract only.
    uint32_t AddRef() override { return m_nRefs.fetch_add(1) + 1; }
    uint32_t Release() override { return m_nRefs.fetch_sub(1) - 1; }
    HRESULT OnYloMessage(uint64_t own, uint32_t id, uint64_t value, uint32_t param, uint32_t extra) override {
        return m_pHost ? m_pHost->OnYloMessage(own, id, value, param, extra) : S_OK;
    }

private:
    T* m_pHost;
    std::atomic<uint32_t> m_nRefs{1};
};

// Start-up choices that do not come from the saved accounts: an account to
// sign in with at once (from the environment), a screenshot check, the
// command line and the shell's services.
struct CMainWndOptions {
    std::u16string strAutoAccount;
    std::u16string strAutoPassword;  // wiped once hashed
    std::string strScreenshot;       // written once the main window shows, then the program quits
    uint32_t dwCheckTimeoutMs = 60000;
    std::u16string strCommandLine;   // its last 11 characters "/background": hidden start
    // The product's data folder as a real path (tests give their own); empty: the user's.
    std::string strProductDir;
    // How long a call rings or invites before it counts as not answered.
    uint32_t dwNoAnswerMs = 180000;
};

// Login results beyond the engine's success.
enum : uint64_t {
    LOGIN_RESULT_OK = 0,
    LOGIN_RESULT_WRONG_PASSWORD = 8,
    LOGIN_RESULT_VALIDATE = 15,
};

class CAudiotestWnd;

class CMainWnd {
public:
    // The window's own id on its timer sink; ids 1 to 6 and 8 to 14 are the
    // call controller's (CCallController::TIMER_*).
    enum : uint32_t {
        TIMER_UPDATE_CHECK = 7,
    };
    static constexpr const char16_t* kPasswordPlaceholder = u"\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF";
    // The key of the password box's hint in the string bundle.
    static constexpr const char* kPasswordHintKey = "PasswordHint";

    CMainWnd();
    ~CMainWnd();
    CMainWnd(const CMainWnd&) = delete;
    CMainWnd& operator=(const CMainWnd&) = delete;

    void SetOptions(CMainWndOptions opt) { m_options = std::move(opt); }
    void SetServices(CShellServices services) { m_services = std::move(services); }

    // ---- life cycle, hidden window, dispatch (the central object) ----
    void Create();
    void Uninit();
    HRESULT OnYloMessage(uint64_t u64Own, uint32_t dwId, uint64_t u64Value, uint32_t dwParam, uint32_t dwExtra);
    void DispatchYloMessage(tagYloMessage* pMsg);
    HRESULT OnTimer(uint32_t id);
    void OnClose();
    void OnExitApp();
    void OnSwitchUser();
    void ChangeUser();
    // Ends the program as the exit command does (signal, tray quit).
    void ExitApp();
    HRESULT OnNetConnectionBroken();
    void OnNetConnectionAvailable();
    // The system's suspend notices, from any thread: they reach OnSystemSleep
    // on the UI thread through the hidden window.
    static void PostSystemSleep(bool sleeping);
    // While signed in the network detector takes them (a suspend is a loss).
    void OnSystemSleep(bool sleeping);
    void OnReconnectMessage(int a, int b);
    void ShowRunningTipWnd();
    void OnOpenMainPanel();
    void BringToFront();
    void CloseWindows();
    void CreateMainWnd();
    void DestroyMainWnd();
    HRESULT CreatePage(const std::string& pageName, ui::Data* pageData, ui::Element* page);
    static intptr_t MessageWndProc(os::WindowHandle hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

    // ---- login window and sign-in ----
    void ShowLoginWnd(bool bAllowAutoLogin);
    void DoLogin(bool bDefaultAction);
    void OnLoginResult(uint64_t u64Result, uint32_t dwParam, uint32_t dwExtra);
    void ShowPwdErrWnd();
    void OnNeedValidateCode(const std::u16string& url);

    // ---- logining panel ----
    void InitLoginingPanel();
    void CreateLoginingPanel(int x, int y);
    void ShowLoginingPanel(bool show);
    void HideLoginingPanel();

    // ---- main panel ----
    void RefreshMyInfo();
    void RefreshBuddyList();
    void RefreshBuddyInfo(uint64_t u64Uin, uint32_t dwLastOfBatch);
    void LoadCallHistory();
    void OnTabChanged(ui::Data* event);
    void EditRemark(uint64_t u64Uin);

    // ---- tray icon, menus ----
    // The icon's mouse messages (the icon's sink calls this).
    HRESULT OnTrayMessage(uint32_t iconId, uint32_t mouseMsg);
    int ForwardTrayToReconnect(uint32_t iconId, uint32_t mouseMsg);
    void ShowMenu(bool tray);
    bool AddMenuItem(CShellMenu& menu, uint32_t command, const std::u16string& text, const std::string& icon,
                     bool disabled, bool bold, const std::u16string& secondText, uint32_t color);
    void OnMenuCommand(ui::Element* item);
    // A command of the tray menu the desktop showed (the icon calls this).
    HRESULT OnTrayMenuCommand(uint32_t command);
    // The tray menu's items in the current state.
    std::vector<MenuItemSpec> TrayMenuItems() const;
    void OnListEvent(ui::Data* event);

    // ---- video calls: the call controller, made with the facade (Create)
    // and gone before it (Uninit) ----
    CCallController& Call() { return *m_pCall; }
    const CCallController& Call() const { return *m_pCall; }
    bool InCall() const { return m_pCall && m_pCall->IsInCall(); }
    // The call steps the window's own code starts (menus, closing, network loss).
    void StartVideoCall(uint64_t peer) {
        if (m_pCall) m_pCall->StartVideoCall(peer);
    }
    void FinishCall(uint64_t peer) {
        if (m_pCall) m_pCall->FinishCall(peer);
    }
    void ShowNormalLayout() {
        if (m_pCall) m_pCall->ShowNormalLayout();
    }
    // Shows the main window (centred when it was hidden) and brings it up.
    void RaiseMainWindow();
    void ReportData(uint32_t key, uint32_t value = 1);
    // The "AudioDetect" button: runs the audio test and takes its devices
    // into the call options.
    void OnAudioDetect();

    void StartTrayAnimation();
    void SetTrayOnline(bool online);

    // ---- for tests and diagnostics ----
    int GetLoginState() const { return m_eLoginState; }
    bool IsReLogining() const { return m_bReLogining; }
    bool IsNetBroken() const { return m_bNetBroken; }
    bool IsBackgroundStart() const { return m_bBackgroundStart; }
    bool IsInitialized() const { return m_bInitialized; }
    bool HasPasswordPlaceholder() const { return m_bPwdPlaceholder; }
    ui::Window* GetLoginWindow() const { return m_pLoginWnd.get(); }
    ui::Window* GetMainWindow() const { return m_pMainWnd.get(); }
    // The audio test, once the "AudioDetect" button has made it.
    CAudiotestWnd* GetAudioTest() const { return m_pAudioTest.get(); }
    ui::Window* GetPwdErrWindow() const { return m_pPwdErrWnd.get(); }
    // The box of a failed sign-in while it is shown.
    ui::Window* GetLoginFailedBox() const { return m_pLoginFailedBox.get(); }
    ui::Window* GetRunningTipWindow() const { return m_pRunningTip.get(); }
    CZRListView* GetContactList() const { return m_pContactList.get(); }
    CZRListView* GetHistoryList() const { return m_pHistoryList.get(); }
    CLoginPanelThread& GetLoginPanel() { return m_loginPanel; }
    IZRRoundHead* GetLoginHead() const { return m_pLoginHead.Get(); }
    IZRRoundHead* GetSelfHead() const { return m_pSelfHead.Get(); }
    const SavedAccountList& GetSavedLogins() const { return m_savedLogins; }
    const tagSavedAccount& GetCurrentLogin() const { return m_currentLogin; }
    const CMainWndOptions& GetOptions() const { return m_options; }
    // The selected tab button of "TabCtrl".
    ui::Element* GetCurrentTab() const { return m_pCurrentTab; }
    uint64_t GetOwnUin() const { return m_u64OwnUin; }
    const std::string& ProductDir() const { return m_strProductDir; }
    // Exit status asked for by the screenshot check (0 unless it failed).
    int GetCheckResult() const { return m_nCheckResult; }

private:
    bool CreateMessageWnd();
    void InitTaskTray();
    void CloseLoginWnd();
    // Centres the login window, or puts it where the last one was.
    void PlaceLoginWnd();
    // The list of the page shown by the keyboard, while nothing else in the
    // window has it: Up and Down move its selection, Enter calls the selected
    // entry. True when the key was taken.
    bool OnListKey(uint32_t key);
    void ReleaseLoginWnd();
    void BindLoginWnd();
    void ShowLoginHead(const std::u16string& path);
    const tagSavedAccount* FindSaved(const std::u16string& account) const;
    void FillFromRecord(const tagSavedAccount* rec);
    void OnAccountSelChanged(ui::Data* d);
    void OnAccountTextChanged(ui::Data* d);
    void OnDeleteSavedAccount(ui::Data* d);
    void OnAccountCloseUp(ui::Data* d);
    void OnPasswordChanged();
    void OnShowPasswordChanged(ui::Data* d);
    void OnCheckChanged(const char* name, ui::Data* d);
    void LoginFailed(uint64_t result, const char* key);
    // Closes what a failed sign-in left shown (its box, the password error
    // window): a later attempt has succeeded or failed anew.
    void CloseLoginFailedWindows();
    void Minimize();
    void BringUpCurrentWindow();
    void ShowMainWindow();
    void HideMainToTray();
    // Framework message 929: the background start's camera, then the preview's.
    void OnWindowShown(bool shown);
    void UpdateListsStatus();
    void AddContactItem(const tagYloUserInfo& info);
    // Every row absent (the network is lost).
    void ShowEveryoneAbsent();
    void RunScreenshotCheck();
    void TraceHeadInfo(const tagYloUserInfo& info);
    IShellReconnect* Reconnect();
    void RunCommand(uint32_t command);
    void UpdateTrayMenu();
    std::u16string DisplayName(const tagYloUserInfo& info) const;
    std::u16string HeadImageOf(const tagYloUserInfo& info) const;
    static int32_t ShownStatus(const tagYloUserInfo& info);

    CYloEngineCallBack<CMainWnd> m_yloSink{this};
    CComSinkPtr<CZRTimerCallback<CMainWnd>> m_timerSink{this};
    CMainWndOptions m_options;
    CShellServices m_services;
    std::string m_strProductDir;

    // login window
    ui::Ref<ui::Window> m_pLoginWnd;
    ui::Ref<ui::Element> m_pAccountBox, m_pPasswordBox, m_pShowPwd, m_pRememberPwd, m_pAutoLogin;
    zr::ComPtr<IZRRoundHead> m_pLoginHead;
    shellui::Listeners m_loginEvents;
    ui::Ref<ui::MessageListener> m_loginKeys;
    bool m_bPwdPlaceholder = false;

    // main window
    ui::Ref<ui::Window> m_pMainWnd;
    shellui::Listeners m_mainEvents;
    zr::ComPtr<IZRRoundHead> m_pSelfHead, m_pAVSelfHead;
    ui::Element* m_pCurrentTab = nullptr;
    std::unique_ptr<CZRListView> m_pContactList, m_pHistoryList;
    uint64_t m_u64RowPeer = 0;  // the account of the row whose menu or call button was used last

    std::unique_ptr<IShellTray> m_pTray;
    bool m_bTrayAnimating = false;
    bool m_bTrayTried = false;
    std::unique_ptr<IShellReconnect> m_pReconnect;
    std::unique_ptr<IShellNetDetector> m_pNetDetector;
    std::unique_ptr<IShellSleepWatch> m_pSleepWatch;
    CZRUpdateMgr* m_pUpdateMgr = nullptr;  // one reference, let go in Uninit
    bool m_bNetBroken = false;
    bool m_bReLogining = false;

    std::u16string m_strTypedPassword;
    std::u16string m_strAccountText;
    uint64_t m_u64OwnUin = 0;
    std::u16string m_strSelfUin;
    tagYloUserInfo m_selfInfo;
    YloUserInfoList m_buddyList;
    tagSavedAccount m_currentLogin;
    SavedAccountList m_savedLogins;

    CLoginPanelThread m_loginPanel;
    int m_eLoginState = 0;  // 0 not signed in, 1 signing in, 2 signed in, 3 closing
    // Where the last login window was when it closed: the next one opens there.
    bool m_bLoginPlaced = false;
    int m_nLoginX = 0, m_nLoginY = 0;
    std::vector<ui::Ref<ui::Data>> m_callRecords;

    std::unique_ptr<CSettingsWnd> m_pSettingsWnd;
    std::unique_ptr<CAudiotestWnd> m_pAudioTest;
    ui::Ref<ui::Window> m_pPwdErrWnd;
    shellui::Listeners m_pwdErrEvents;
    ui::Ref<ui::Window> m_pLoginFailedBox;
    ui::Ref<ui::Window> m_pRunningTip;
    shellui::Listeners m_tipEvents;
    CAFAboutDlg m_aboutDlg;
    bool m_bBackgroundStart = false;

    bool m_bInitialized = false;
    bool m_bCreated = false;
    int m_nCheckResult = 0;
    uint32_t m_checkTimer = 0;

    // Last: the frames' path outlives the facade's frames (Uninit); the
    // controller is made after and gone before the members it uses (the
    // main window, the lists, the timer sink, the host and the frames).
    CCallFrames m_callFrames;
    std::unique_ptr<ICallHost> m_pCallHost;
    std::unique_ptr<CCallController> m_pCall;
    // The devices of the last controller, for the window's end after it went.
    int32_t m_lastDevices[2] = {-1, 0};
};

// Process-wide values of the main window.
extern os::WindowHandle g_hMessageWnd;
extern CMainWnd* g_pMainWnd;
extern std::atomic<bool> g_bPanelCancel;
extern std::atomic<bool> g_bPanelClose;
extern std::atomic<bool> g_bLoginHandled;
