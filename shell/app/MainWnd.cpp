#include "shell/app/MainWnd.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/baselib/core.h"
#include "platform/baselib/zrtime.h"
#include "platform/os/thread.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "shell/services/UtilMisc.h"
#include "shell/app/VersionInfo.h"
#include "shell/app/YloEngine.h"

os::WindowHandle g_hMessageWnd = 0;
CMainWnd* g_pMainWnd = nullptr;
IYloEngine* g_pYloEngine = nullptr;
std::atomic<bool> g_bPanelCancel{false};
std::atomic<bool> g_bPanelClose{false};
bool g_bLoginHandled = false;

namespace {

std::u16string Str(const char* key) { return ui::LoadString(key); }

// Message keys of the failed sign-ins.
const char* LoginResultKey(uint64_t r) {
    switch (r) {
    case 1: return "ParaError";
    case 2: return "CnnFailed";
    case 3: return "Timeout";
    case 4: return "UnkownAccount";
    case 8: return "PwdError";
    case 9: return "WBlog";
    case 10: return "ReLogin";
    case 11: return "VersionStop";
    case 14: return "SafeReason";
    case 17: return "PingError";
    case 18: return "UnkownOther";
    default: return nullptr;
    }
}

bool Verbose() {
    const char* v = std::getenv("CAMVALE_VERBOSE");
    return v && *v && *v != '0';
}

void Say(const std::string& line) { ShellProgress(line); }

template <class T = ui::Element>
T* FindIn(ui::Element* root, const char* name) {
    return root ? dynamic_cast<T*>(root->FindChild(name)) : nullptr;
}

void OnClick(ui::Element* e, std::function<void()> fn) {
    if (e) e->AddEventListener(ui::EVT_CLICK, ui::MakeEventListener([fn](uint32_t, ui::Element*, ui::Data*) { fn(); }));
}

// Overwrites a text's characters and empties it.
void WipeString(std::u16string& s) {
    SecureWipe(s.data(), s.size() * sizeof(char16_t));
    s.clear();
}

// Wipes the text an edit box holds before it is emptied.
void WipeEdit(ui::Edit* e) {
    if (!e) return;
    auto& t = const_cast<std::u16string&>(e->text());
    if (!t.empty()) SecureWipe(t.data(), t.size() * sizeof(char16_t));
    e->SetText(u"");
}

}  // namespace

void ShellProgress(const std::string& line) {
    if (Verbose()) std::fprintf(stderr, "camvale: %s\n", line.c_str());
}

void ShellMessageBox(const std::u16string& text, const std::u16string& caption) {
    std::fprintf(stderr, "camvale: %s: %s\n", ZRUtf16ToUtf8(caption).c_str(), ZRUtf16ToUtf8(text).c_str());
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && std::string(driver) == "offscreen") return;
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if (!(x && *x) && !(wl && *wl)) return;
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, ZRUtf16ToUtf8(caption).c_str(), ZRUtf16ToUtf8(text).c_str(),
                             nullptr);
}

CMainWnd::CMainWnd() = default;

CMainWnd::~CMainWnd() {
    if (m_checkTimer) ui::KillTimer(m_checkTimer);
    WipeString(m_strTypedPassword);
    WipeString(m_options.strAutoPassword);
    if (g_pMainWnd == this) g_pMainWnd = nullptr;
}

void CMainWnd::Create() {
    if (m_bCreated) return;
    m_bCreated = true;
    // 1. The version file.
    if (!ReadVersionInfo()) {
        ShellMessageBox(u"Initialization failure: 0x00000001", Str("YloVideo_TitleText"));
        if (!m_options.strScreenshot.empty()) m_nCheckResult = 1;
        os::PostQuitMessage(0);
        return;
    }
    if (!m_options.strScreenshot.empty()) {
        m_checkTimer = ui::SetTimer(m_options.dwCheckTimeoutMs, [this] {
            m_checkTimer = 0;
            std::fprintf(stderr, "camvale: check: no main window in time\n");
            m_nCheckResult = 1;
            os::PostQuitMessage(0);
        }, false);
    }
    // 2-4. Crash reporter, updater and tray icon come with their services.
    // 5. The engine facade, once per process.
    if (!g_pYloEngine) g_pYloEngine = CZRYloEngine::CreateInstance();
    std::string data = Util::ProductConfig::GetProductDataDir();
    while (data.size() > 1 && data.back() == '/') data.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    CZRStringW folder = CZRStringW::FromUtf8(data);
    m_bInitialized = g_pYloEngine->Initialize(&folder, &m_yloSink) != 0;
    if (!m_bInitialized) Say("the engine facade did not initialise fully");
    // 6. The hidden window, 7. the login window.
    CreateMessageWnd();
    ShowLoginWnd(true);
}

bool CMainWnd::CreateMessageWnd() {
    os::WindowHandle h = os::CreateHiddenWindow(kMessageWndClass, "", &CMainWnd::MessageWndProc);
    if (!h) return false;
    g_hMessageWnd = h;
    g_pMainWnd = this;
    return true;
}

intptr_t CMainWnd::MessageWndProc(os::WindowHandle hWnd, uint32_t uMsg, uintptr_t wParam, intptr_t lParam) {
    switch (uMsg) {
    case WM_PANEL_CANCEL_LOGIN:
        if (g_pYloEngine) g_pYloEngine->CancelLogin(YLO_LOGIN_CANCELLED);
        return 0;
    case WM_PANEL_CLOSE:
        if (g_pYloEngine) g_pYloEngine->CancelLogin(YLO_LOGIN_CLOSED);
        return 0;
    case WM_ENGINE_NOTIFY: {
        auto* rec = reinterpret_cast<tagYloMessage*>(wParam);
        if (g_pMainWnd) g_pMainWnd->DispatchYloMessage(rec);
        else delete rec;
        return 0;
    }
    case WM_ACTIVATE_INSTANCE:
        os::PostThreadMessage(os::CurrentThreadId(), WM_SHOW_INSTANCE, 0, 0);
        return 0;
    case os::WM_CLOSE:
        os::DestroyWindow(hWnd);
        return 0;
    default:
        return os::DefWindowProc(hWnd, uMsg, wParam, lParam);
    }
}

HRESULT CMainWnd::OnYloMessage(uint64_t u64Own, uint32_t dwId, uint64_t u64Value, uint32_t dwParam,
                               uint32_t dwExtra) {
    auto* rec = new tagYloMessage{u64Own, dwId, u64Value, dwParam, dwExtra};
    if (dwId >= YLOMSG_FRAME_FORMAT_LOCAL && dwId <= YLOMSG_FRAME_REMOTE) {
        DispatchYloMessage(rec);
        return S_OK;
    }
    if (!g_hMessageWnd || !os::PostMessage(g_hMessageWnd, WM_ENGINE_NOTIFY, reinterpret_cast<uintptr_t>(rec), 0))
        delete rec;
    return S_OK;
}

void CMainWnd::DispatchYloMessage(tagYloMessage* pMsg) {
    if (!pMsg) return;
    const tagYloMessage m = *pMsg;
    delete pMsg;
    switch (m.dwId) {
    case YLOMSG_KICKOUT:
        ShellMessageBox(Str("KickOut"), Str("MsgBox_Tip"));
        CloseWindows();
        ShowLoginWnd(false);
        break;
    case YLOMSG_NETBROKEN:
        if (m_eLoginState == 2) {
            Say("network broken");
            m_bReLogining = true;
            g_bLoginHandled = false;
        }
        break;
    case YLOMSG_LOGINRESULT:
        OnLoginResult(m.u64Value, m.dwParam, m.dwExtra);
        break;
    case YLOMSG_LOADCOMPLETE:
        OnLoginResult(0, 0, 0);
        break;
    default:
        break;
    }
}

// ---- login window ----

void CMainWnd::ShowLoginWnd(bool bAllowAutoLogin) {
    if (!m_pLoginWnd) {
        ui::Ref<ui::Element> e = ui::CreateFromLayout("platformlyml:Camvale.xml|LoginWnd");
        m_pLoginWnd = ui::Ref<ui::Window>(dynamic_cast<ui::Window*>(e.get()));
        if (!m_pLoginWnd) {
            ShellMessageBox(u"Initialization failure: 0x00000003", Str("YloVideo_TitleText"));
            os::PostQuitMessage(0);
            return;
        }
        ui::Window* w = m_pLoginWnd.get();
        if (auto* acc = FindIn<ui::Edit>(w, "YloNumber")) acc->SetLimit(50);
        if (auto* pwd = FindIn<ui::Edit>(w, "YloPassword")) {
            pwd->SetLimit(16);
            pwd->SetPasswordMode(true);
            pwd->AddEventListener(ui::EVT_EDIT_KEY, ui::MakeEventListener([this](uint32_t, ui::Element*, ui::Data* d) {
                uint32_t key = 0;
                if (d && d->GetU32("nKey", key) && key == ui::KEY_RETURN) DoLogin(true);
            }));
        }
        OnClick(FindIn(w, "Login"), [this] { DoLogin(false); });
        OnClick(FindIn(w, "close"), [this] { OnClose(); });
        OnClick(FindIn(w, "minimize"), [w] { w->Minimize(); });
        w->AddEventListener(ui::EVT_CLOSE, ui::MakeEventListener([this](uint32_t, ui::Element*, ui::Data*) {
            // Closing the login window while not signed in ends the program.
            if (m_eLoginState == 0) os::PostQuitMessage(0);
        }));
        w->SetTitle(Str("YloVideo_TitleText"));
    }
    ui::Window* w = m_pLoginWnd.get();
    if (!m_strAccountText.empty())
        if (auto* acc = FindIn<ui::Edit>(w, "YloNumber")) acc->SetText(m_strAccountText);
    w->CenterOnScreen();
    w->ShowWindow(true);
    m_eLoginState = 0;
    g_bLoginHandled = false;

    if (bAllowAutoLogin && !m_options.strAutoAccount.empty()) {
        if (auto* acc = FindIn<ui::Edit>(w, "YloNumber")) acc->SetText(m_options.strAutoAccount);
        if (auto* pwd = FindIn<ui::Edit>(w, "YloPassword")) pwd->SetText(m_options.strAutoPassword);
        WipeString(m_options.strAutoPassword);
        m_options.strAutoAccount.clear();
        DoLogin(true);
    }
}

void CMainWnd::CloseLoginWnd() {
    if (!m_pLoginWnd) return;
    ui::Ref<ui::Window> w = m_pLoginWnd;
    m_pLoginWnd = nullptr;
    w->Close();
}

void CMainWnd::ShowError(const std::u16string& text, ui::Window* owner) { ShellMessageBox(text, Str("MsgBox_Tip")); }

void CMainWnd::DoLogin(bool bDefaultAction) {
    if (!m_pLoginWnd || !g_pYloEngine) return;
    g_pYloEngine->DataReport(0x1000002, 1);
    ui::Window* w = m_pLoginWnd.get();
    auto* acc = FindIn<ui::Edit>(w, "YloNumber");
    auto* pwd = FindIn<ui::Edit>(w, "YloPassword");
    std::u16string account = acc ? acc->text() : u"";
    size_t b = account.find_first_not_of(u" \t");
    size_t e = account.find_last_not_of(u" \t");
    account = b == std::u16string::npos ? u"" : account.substr(b, e - b + 1);
    if (account.empty()) {
        ShowError(Str("AccountEmpty"), w);
        if (acc) acc->SetFocus();
        return;
    }
    if (!IsValidAccount(account.c_str())) {
        ShowError(Str("AccountInvalid"), w);
        if (acc) acc->SetFocus();
        return;
    }
    m_strAccountText = account;
    WipeString(m_strTypedPassword);
    m_strTypedPassword = pwd ? pwd->text() : u"";
    if (m_strTypedPassword.empty()) {
        ShowError(Str("PwdEmpty"), w);
        if (pwd) pwd->SetFocus();
        return;
    }
    // The typed password lives only until it is hashed.
    CZRStringW hash(HashPassword(m_strTypedPassword.c_str()));
    WipeString(m_strTypedPassword);
    WipeEdit(pwd);
    CZRStringW accountText(account);
    g_pYloEngine->Login(&accountText, &hash, 1, 10, 1);
    std::u16string& h = const_cast<std::u16string&>(hash.Str());
    SecureWipe(h.data(), h.size() * sizeof(char16_t));
    g_bPanelCancel = false;
    g_bPanelClose = false;
    g_bLoginHandled = false;
    m_eLoginState = 1;
    Say("signing in as " + ZRUtf16ToUtf8(account));
    CloseLoginWnd();
}

void CMainWnd::OnLoginResult(uint64_t u64Result, uint32_t dwParam, uint32_t dwExtra) {
    if (u64Result > 101) return;
    const bool panelFlag = g_bPanelCancel || g_bPanelClose;
    if (u64Result == 0) {
        if (panelFlag || g_bLoginHandled) return;
        if (m_eLoginState != 1 && !m_bReLogining) return;  // a load of saved data before any sign-in
        g_bLoginHandled = true;
        m_u64OwnUin = g_pYloEngine ? g_pYloEngine->GetSelfUin() : 0;
        CreateMainWnd();
        if (m_bReLogining) {
            m_bReLogining = false;
            return;
        }
        if (m_pMainWnd) {
            m_pMainWnd->CenterOnScreen();
            m_pMainWnd->ShowWindow(true);
            m_pMainWnd->BringToFront();
        }
        m_eLoginState = 2;
        if (g_pYloEngine) {
            const int64_t now = Util::Time::GetRegulatedTime();
            g_pYloEngine->SetLoginTime(uint32_t(now));
            CZRTime t(now);
            g_pYloEngine->DataReport(0x91000005, uint32_t(t.GetMonth() * 100 + t.GetDay()));
            g_pYloEngine->DataReport(0x91000006, uint32_t(t.GetHour() * 100 + t.GetMinute()));
        }
        Say("signed in as " + std::to_string(m_u64OwnUin));
        if (!m_options.strScreenshot.empty()) RunScreenshotCheck();
        return;
    }
    if (u64Result == YLO_LOGIN_CANCELLED) {
        // The facade has logged out already (CancelLogin); once is enough.
        if (m_bReLogining) return;
        DestroyMainWnd();
        ShowLoginWnd(false);
        return;
    }
    if (u64Result == YLO_LOGIN_CLOSED) {
        DestroyMainWnd();
        os::PostQuitMessage(0);
        return;
    }
    const char* key = LoginResultKey(u64Result);
    if (!key) return;  // 15 (validate code) and unknown values wait for their windows
    if (panelFlag) return;
    Say("sign-in failed: " + std::to_string(u64Result));
    if (!m_bReLogining) ShowLoginWnd(false);
    ShowError(Str(key), m_pLoginWnd.get());
    if (m_options.strScreenshot.size()) {
        m_nCheckResult = 1;
        os::PostQuitMessage(0);
    }
}

// ---- main window ----

void CMainWnd::CreateMainWnd() {
    if (m_pMainWnd) return;
    ui::Ref<ui::Element> e = ui::CreateFromLayout("platformlyml:Camvale.xml|MainWnd");
    m_pMainWnd = ui::Ref<ui::Window>(dynamic_cast<ui::Window*>(e.get()));
    if (!m_pMainWnd) return;
    ui::Window* w = m_pMainWnd.get();
    w->SetTitle(Str("YloVideo_TitleText"));
    tagYloUserInfo me;
    if (g_pYloEngine) g_pYloEngine->GetUserInfo(m_u64OwnUin, &me);
    if (auto* nick = FindIn(w, "NickName"))
        nick->SetText(me.strNick.IsEmpty() ? std::u16string(CZRStringW::FromUtf8(std::to_string(m_u64OwnUin)).Str())
                                           : me.strNick.Str());
    if (auto* account = FindIn(w, "Account")) account->SetText(std::to_string(m_u64OwnUin));
    OnClick(FindIn(w, "Close"), [this] { OnClose(); });
    OnClick(FindIn(w, "Minimize"), [w] { w->Minimize(); });
    w->AddEventListener(ui::EVT_CLOSE, ui::MakeEventListener([this](uint32_t, ui::Element*, ui::Data*) {
        if (m_eLoginState == 2) os::PostQuitMessage(0);
    }));
}

void CMainWnd::DestroyMainWnd() {
    if (!m_pMainWnd) return;
    ui::Ref<ui::Window> w = m_pMainWnd;
    m_pMainWnd = nullptr;
    w->Close();
}

void CMainWnd::CloseWindows() {
    if (m_eLoginState == 0) {
        CloseLoginWnd();
    } else if (m_eLoginState == 2) {
        m_eLoginState = 3;
        if (g_pYloEngine) g_pYloEngine->Logout();
        Say("logged out");
        DestroyMainWnd();
    }
}

void CMainWnd::OnClose() {
    if (m_eLoginState == 0) {
        if (g_pYloEngine) g_pYloEngine->DataReport(0x1000001, 1);
        CloseLoginWnd();
        os::PostQuitMessage(0);
        return;
    }
    CloseWindows();
    os::PostQuitMessage(0);
}

void CMainWnd::ExitApp() {
    CloseWindows();
    os::PostQuitMessage(0);
}

void CMainWnd::BringToFront() {
    Say("brought to front");
    if (m_pMainWnd) {
        if (!m_pMainWnd->IsWindowShown()) m_pMainWnd->CenterOnScreen();
        m_pMainWnd->Restore();
        m_pMainWnd->BringToFront();
    } else if (m_pLoginWnd) {
        m_pLoginWnd->Restore();
        m_pLoginWnd->BringToFront();
    }
}

void CMainWnd::RunScreenshotCheck() {
    if (m_checkTimer) ui::KillTimer(m_checkTimer);
    // Lets the window paint and settle, then writes its canvas.
    m_checkTimer = ui::SetTimer(1000, [this] {
        m_checkTimer = 0;
        bool ok = m_pMainWnd && m_pMainWnd->SaveScreenshot(m_options.strScreenshot);
        std::fprintf(stderr, "camvale: check: main window %s\n", ok ? "shown, screenshot written" : "missing");
        m_nCheckResult = ok ? 0 : 1;
        os::PostQuitMessage(0);
    }, false);
}

void CMainWnd::Uninit() {
    if (g_hMessageWnd) os::PostMessage(g_hMessageWnd, os::WM_CLOSE, 0, 0);
    if (g_hMessageWnd && os::IsWindow(g_hMessageWnd)) os::DestroyWindow(g_hMessageWnd);
    g_hMessageWnd = 0;
    g_pMainWnd = nullptr;
    if (g_pYloEngine) {
        g_pYloEngine->Uninitialize();
        g_pYloEngine->Release();
        g_pYloEngine = nullptr;
    }
    DestroyMainWnd();
    CloseLoginWnd();
}
