#pragma once
// CMainWnd: the shell's central object, one per run. It reads the version
// file, makes and initialises the engine facade, owns the hidden window
// "CamvaleMessageWnd" that carries every cross-thread message to the UI
// thread, shows the login window, signs in through the facade and on
// success shows the main window.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/os/winmsg.h"
#include "platform/ui/element.h"
#include "platform/ui/window.h"
#include "shell/app/Include/IYloEngine.h"

// Messages of "CamvaleMessageWnd" and the UI thread.
enum : uint32_t {
    WM_PANEL_CANCEL_LOGIN = 2025,
    WM_PANEL_CLOSE = 2026,
    WM_ENGINE_NOTIFY = 0x2412,
    WM_ACTIVATE_INSTANCE = 0x2413,
    WM_SHOW_INSTANCE = 0x2414,
    // Thread message: the system asks the program to end (SIGTERM, SIGINT).
    WM_APP_TERMINATE = 0x8001,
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
// sign in with at once (from the environment) and a screenshot check.
struct CMainWndOptions {
    std::u16string strAutoAccount;
    std::u16string strAutoPassword;  // wiped once hashed
    std::string strScreenshot;       // written once the main window shows, then the program quits
    uint32_t dwCheckTimeoutMs = 60000;
};

class CMainWnd {
public:
    CMainWnd();
    ~CMainWnd();
    CMainWnd(const CMainWnd&) = delete;
    CMainWnd& operator=(const CMainWnd&) = delete;

    void SetOptions(CMainWndOptions opt) { m_options = std::move(opt); }
    void Create();
    void Uninit();
    HRESULT OnYloMessage(uint64_t u64Own, uint32_t dwId, uint64_t u64Value, uint32_t dwParam, uint32_t dwExtra);
    void DispatchYloMessage(tagYloMessage* pMsg);
    void BringToFront();
    void OnClose();
    // Ends the program as the exit command does: signed-in windows closed
    // (with the logout), then WM_QUIT.
    void ExitApp();

    void ShowLoginWnd(bool bAllowAutoLogin);
    void DoLogin(bool bDefaultAction);
    void OnLoginResult(uint64_t u64Result, uint32_t dwParam, uint32_t dwExtra);
    void CreateMainWnd();
    void DestroyMainWnd();
    void CloseWindows();

    static intptr_t MessageWndProc(os::WindowHandle hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam);

    int GetLoginState() const { return m_eLoginState; }
    ui::Window* GetLoginWindow() const { return m_pLoginWnd.get(); }
    ui::Window* GetMainWindow() const { return m_pMainWnd.get(); }
    // Exit status asked for by the screenshot check (0 unless it failed).
    int GetCheckResult() const { return m_nCheckResult; }
    bool IsInitialized() const { return m_bInitialized; }

private:
    bool CreateMessageWnd();
    void CloseLoginWnd();
    void ShowError(const std::u16string& textKey, ui::Window* owner);
    void RunScreenshotCheck();

    CYloEngineCallBack<CMainWnd> m_yloSink{this};
    CMainWndOptions m_options;
    ui::Ref<ui::Window> m_pLoginWnd;
    ui::Ref<ui::Window> m_pMainWnd;
    std::u16string m_strAccountText;
    std::u16string m_strTypedPassword;
    uint64_t m_u64OwnUin = 0;
    int m_eLoginState = 0;  // 0 not signed in, 1 signing in, 2 signed in, 3 closing
    bool m_bReLogining = false;
    bool m_bInitialized = false;
    bool m_bCreated = false;
    int m_nCheckResult = 0;
    uint32_t m_checkTimer = 0;
};

// Process-wide values of the main window.
extern os::WindowHandle g_hMessageWnd;
extern CMainWnd* g_pMainWnd;
extern IYloEngine* g_pYloEngine;
extern std::atomic<bool> g_bPanelCancel;
extern std::atomic<bool> g_bPanelClose;
extern bool g_bLoginHandled;

// The program's message box: the text on stderr, and a system box where a
// screen shows one.
void ShellMessageBox(const std::u16string& text, const std::u16string& caption);
// A progress line on stderr when CAMVALE_VERBOSE is set.
void ShellProgress(const std::string& line);
