// CMainWnd: the login window, the sign-in and its result, the
// password-error and validate-code windows, and the logining panel glue.
#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrtime.h"
#include "platform/baselib/zrtimer.h"
#include "platform/ui/app.h"
#include "platform/ui/widgets.h"
#include "shell/app/DelAccountWnd.h"
#include "shell/app/MainWnd.h"
#include "shell/app/MessageBoxEx.h"
#include "shell/app/ValidateWnd.h"
#include "shell/app/VersionInfo.h"
#include "shell/services/IUpdateMgr.h"
#include "shell/services/ShellSettings.h"
#include "shell/services/TraceLog.h"
#include "shell/services/UtilMisc.h"

using shellui::Find;
using shellui::Str;

namespace {

// Message keys of the failed sign-ins.
const char* LoginResultKey(uint64_t r) {
    switch (r) {
    case 1: return "ParaError";
    case 2: return "CnnFailed";
    case 3: return "Timeout";
    case 4: return "UnkownAccount";
    case 9: return "WBlog";
    case 10: return "ReLogin";
    case 11: return "VersionStop";
    case 14: return "SafeReason";
    case 17: return "PingError";
    case 18: return "UnkownOther";
    default: return nullptr;
    }
}

void WipeString(std::u16string& s) {
    SecureWipe(s.data(), s.size() * sizeof(char16_t));
    s.clear();
}

// Wipes the text an edit box holds, then empties it.
void WipeEdit(ui::Element* e) {
    if (!e) return;
    auto& t = const_cast<std::u16string&>(e->text());
    if (!t.empty()) SecureWipe(t.data(), t.size() * sizeof(char16_t));
    e->SetText(u"");
}

std::u16string Trim(const std::u16string& s) {
    size_t b = s.find_first_not_of(u" \t");
    if (b == std::u16string::npos) return u"";
    size_t e = s.find_last_not_of(u" \t");
    return s.substr(b, e - b + 1);
}

// Full-width forms (U+FF01..U+FF5E) and the ideographic space to ASCII.
std::u16string SBCToDBC(const std::u16string& s) {
    std::u16string out = s;
    for (char16_t& c : out) {
        if (c == 0x3000) c = u' ';
        else if (c >= 0xFF01 && c <= 0xFF5E) c = static_cast<char16_t>(c - 0xFEE0);
    }
    return out;
}

void SetChecked(ui::Element* e, bool on) {
    if (auto* c = dynamic_cast<ui::CheckButton*>(e)) c->SetChecked(on);
}

bool IsChecked(ui::Element* e) {
    auto* c = dynamic_cast<ui::CheckButton*>(e);
    return c && c->checked();
}

void SetPasswordMode(ui::Element* e, bool on) {
    if (auto* edit = dynamic_cast<ui::Edit*>(e)) edit->SetPasswordMode(on);
}

bool ScreenIsX11() {
    if (!ui::SdlActive()) return false;
    const char* d = SDL_GetCurrentVideoDriver();
    return d && std::strcmp(d, "x11") == 0;
}

// The user's locale as a Windows locale id (the web pages expect one).
unsigned long LocaleId() {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string l;
    for (const char* n : names)
        if (const char* v = std::getenv(n); v && *v) {
            l = v;
            break;
        }
    struct {
        const char* prefix;
        unsigned long id;
    } const table[] = {{"zh_TW", 1028}, {"zh_HK", 3076}, {"zh", 2052}, {"ja", 1041}, {"ko", 1042},
                       {"de", 1031},    {"fr", 1036},    {"es", 3082}, {"ru", 1049}, {"en_GB", 2057}};
    for (auto& t : table)
        if (l.rfind(t.prefix, 0) == 0) return t.id;
    return 1033;
}

std::u16string LocaleText() { return ZRFormat(u"%lu", LocaleId()); }

const char* const kDefaultItemHead = "theme:Head\\1.png";
const char* const kItemHeadMask = "theme:MainPanel\\head_mask.hvt";
constexpr int kItemFontWeight = 300;
constexpr float kItemFontPoints = 10.0f;
const char* const kDefaultLoginHead = "theme:Head\\1_100.png";
const char16_t* const kLoginHeadMask = u"theme:LoginPanel\\video_round_corner_mask.hvt";

}  // namespace

// ---- the login window ----

const tagSavedAccount* CMainWnd::FindSaved(const std::u16string& account) const {
    for (const tagSavedAccount& r : m_savedLogins)
        if (r.account.Str() == account) return &r;
    return nullptr;
}

void CMainWnd::ShowLoginHead(const std::u16string& path) {
    if (!m_pLoginHead) return;
    std::string p = ZRUtf16ToUtf8(path);
    if (p.empty() || !shellui::ImageExists(p)) p = kDefaultLoginHead;
    m_pLoginHead->SetPictureFile(ZRUtf8ToUtf16(p).c_str());
    m_pLoginHead->SetMaskFile(kLoginHeadMask);
}

void CMainWnd::FillFromRecord(const tagSavedAccount* rec) {
    if (!rec) {
        // No saved record: the defaults of a new account.
        WipeEdit(m_pPasswordBox.get());
        m_bPwdPlaceholder = false;
        SetChecked(m_pShowPwd.get(), false);
        SetChecked(m_pRememberPwd.get(), true);
        SetChecked(m_pAutoLogin.get(), true);
        SetPasswordMode(m_pPasswordBox.get(), true);
        ShowLoginHead(u"");
        return;
    }
    if (!rec->password.IsEmpty()) {
        if (m_pPasswordBox) m_pPasswordBox->SetText(kPasswordPlaceholder);
        m_bPwdPlaceholder = true;
    } else {
        WipeEdit(m_pPasswordBox.get());
        m_bPwdPlaceholder = false;
    }
    SetChecked(m_pShowPwd.get(), rec->showPassword != 0);
    SetChecked(m_pRememberPwd.get(), rec->rememberPassword != 0);
    SetChecked(m_pAutoLogin.get(), rec->autoLogin != 0);
    SetPasswordMode(m_pPasswordBox.get(), rec->showPassword == 0);
    ShowLoginHead(rec->headImage.Str());
}

void CMainWnd::BindLoginWnd() {
    ui::Window* w = m_pLoginWnd.get();
    m_loginEvents.OnClick(w, "minimize", [this] { Minimize(); });
    m_loginEvents.OnClick(w, "close", [this] { OnClose(); });
    m_loginEvents.OnClick(w, "NewAccount", [] {
        shellui::OpenUrlKey("NEW_ACCOUNT_URL", {{u"LANG", LocaleText()}});
    });
    m_loginEvents.OnClick(w, "GetbackPwd", [this] {
        shellui::OpenUrlKey("FORGET_PASSWORD", {{u"LANG", LocaleText()},
                                                {u"LOGIN_UIN", m_pAccountBox ? m_pAccountBox->text() : u""}});
    });
    m_loginEvents.OnClick(w, "Login", [this] { DoLogin(false); });
    m_loginEvents.On(w, ui::EVT_CLOSE, [this](ui::Data*) {
        bool quit = m_eLoginState == 0;
        // The window is still closing: it goes once the loop runs again.
        shellui::ReleaseLater(ui::Ref<ui::Element>(m_pLoginWnd.get()));
        ReleaseLoginWnd();
        if (quit) os::PostQuitMessage(0);
    });
    ui::Element* acc = m_pAccountBox.get();
    m_loginEvents.On(acc, ui::EVT_COMBO_SELCHANGE, [this](ui::Data* d) { OnAccountSelChanged(d); });
    m_loginEvents.On(acc, ui::EVT_COMBO_TEXTCHANGE, [this](ui::Data* d) { OnAccountTextChanged(d); });
    m_loginEvents.On(acc, ui::EVT_COMBO_KEY, [this](ui::Data* d) {
        uint32_t key = 0;
        if (!d || !d->GetU32("nKey", key) || key != ui::KEY_RETURN) return;
        d->SetBool("handle", true);
        auto* combo = dynamic_cast<ui::Combo*>(m_pAccountBox.get());
        if (!combo || !combo->listOpen()) DoLogin(true);
    });
    m_loginEvents.On(acc, ui::EVT_COMBO_DELETEITEM, [this](ui::Data* d) { OnDeleteSavedAccount(d); });
    m_loginEvents.On(acc, ui::EVT_COMBO_CLOSEUP, [this](ui::Data* d) { OnAccountCloseUp(d); });
    ui::Element* pwd = m_pPasswordBox.get();
    m_loginEvents.On(pwd, ui::EVT_EDIT_CHANGE, [this](ui::Data*) { OnPasswordChanged(); });
    m_loginEvents.On(pwd, ui::EVT_EDIT_KEY, [this](ui::Data* d) {
        uint32_t key = 0;
        if (d && d->GetU32("nKey", key) && key == ui::KEY_RETURN) {
            d->SetBool("handle", true);
            DoLogin(true);
        }
    });
    m_loginEvents.On(m_pShowPwd.get(), ui::EVT_CHECK, [this](ui::Data* d) { OnShowPasswordChanged(d); });
    m_loginEvents.On(w, "RememberPwd", ui::EVT_CHECK, [this](ui::Data* d) { OnCheckChanged("RememberPwd", d); });
    m_loginEvents.On(w, "AutoLogin", ui::EVT_CHECK, [this](ui::Data* d) { OnCheckChanged("AutoLogin", d); });
    // Copy and paste out of the password box, and undo, are not offered.
    m_loginKeys = ui::MakeMessageListener([this](ui::Element* target, ui::Message& m) -> intptr_t {
        if (m.id != ui::MSG_KEYDOWN || !(m.extra & ui::KEYMOD_CTRL)) return 0;
        const uint32_t k = m.param;
        if (!dynamic_cast<ui::Edit*>(target)) return 0;
        if (k == 'Z' || k == 'z') return 1;
        if (target == m_pPasswordBox.get() && (k == 'C' || k == 'c' || k == 'V' || k == 'v')) return 1;
        return 0;
    });
    w->AddMessageListener(m_loginKeys);
}

void CMainWnd::ShowLoginWnd(bool bAllowAutoLogin) {
    if (!m_pLoginWnd) {
        m_pLoginWnd = shellui::CreateLayoutWindow("platformlyml:Camvale.xml|LoginWnd");
        if (!m_pLoginWnd) {
            std::fprintf(stderr, "camvale: %s: Initialization failure: 0x00000003\n",
                         ZRUtf16ToUtf8(Str("YloVideo_TitleText")).c_str());
            os::PostQuitMessage(0);
            return;
        }
        ui::Window* w = m_pLoginWnd.get();
        m_pAccountBox = Find<ui::Combo>(w, "YloNumber");
        m_pPasswordBox = Find<ui::Edit>(w, "YloPassword");
        m_pShowPwd = Find(w, "ShowPassword");
        m_pRememberPwd = Find(w, "RememberPwd");
        m_pAutoLogin = Find(w, "AutoLogin");
        if (auto* acc = dynamic_cast<ui::Edit*>(m_pAccountBox.get())) acc->SetLimit(50);
        if (auto* pwd = dynamic_cast<ui::Edit*>(m_pPasswordBox.get())) {
            pwd->SetLimit(16);
            pwd->SetHint(Str(kPasswordHintKey));
        }
        m_pLoginHead = Shell::CreateControl<IZRRoundHead>(Find(w, "headimage"), CZRRoundHead::kClassName, "RoundHead");
        if (m_pLoginHead) m_pLoginHead->SetSize(82, 82);
        BindLoginWnd();
        w->SetIcon("theme:Ico\\32\\ylocam.ico", true);
        w->SetIcon("theme:Ico\\16\\ylocam.ico", false);
        w->SetTitle(Str("YloVideo_TitleText"));

        // The drop-down's rows: a light face of 10 points (13.3 logical
        // pixels) and the heads cut by the round mask.
        auto* combo = dynamic_cast<ui::Combo*>(m_pAccountBox.get());
        if (combo) {
            gfx::FontSpec f = combo->font();
            f.weight = kItemFontWeight;
            f.size = kItemFontPoints * 96.0f / 72.0f;
            combo->SetItemFont(f);
            combo->SetItemMask(kItemHeadMask);
        }

        // The saved accounts, newest first.
        ShellDb::LoadSavedAccounts(m_strProductDir, m_savedLogins);
        int pos = -1;
        for (size_t i = 0; i < m_savedLogins.size(); ++i) {
            const tagSavedAccount& r = m_savedLogins[i];
            if (bAllowAutoLogin && r.autoLogin && pos < 0) {
                pos = static_cast<int>(i);
                m_currentLogin = r;
            }
            std::string head = r.headImage.ToUtf8();
            if (head.empty() || !shellui::ImageExists(head)) head = kDefaultItemHead;
            ui::Ref<ui::Data> item = ui::Data::Create();
            item->SetText("account", r.account.Str());
            if (combo) combo->AddItem(r.account.Str(), item, head, r.nickName.Str());
        }
        if (!m_savedLogins.empty()) {
            if (bAllowAutoLogin && pos < 0) {
                pos = 0;
                m_currentLogin = m_savedLogins[0];
            }
            if (pos < 0)
                for (size_t i = 0; i < m_savedLogins.size(); ++i)
                    if (m_savedLogins[i].account == m_currentLogin.account) pos = static_cast<int>(i);
            if (combo && pos >= 0) combo->Select(pos, false);
            if (m_pAccountBox) m_pAccountBox->SetText(m_currentLogin.account.Str());
            const tagSavedAccount* saved = FindSaved(m_currentLogin.account.Str());
            FillFromRecord(saved ? saved : &m_currentLogin);
            SetChecked(m_pShowPwd.get(), m_currentLogin.showPassword != 0);
            SetChecked(m_pRememberPwd.get(), m_currentLogin.rememberPassword != 0);
            SetChecked(m_pAutoLogin.get(), m_currentLogin.autoLogin != 0);
            SetPasswordMode(m_pPasswordBox.get(), m_currentLogin.showPassword == 0);
            if (m_currentLogin.password.IsEmpty() || !saved) {
                WipeEdit(m_pPasswordBox.get());
                m_bPwdPlaceholder = false;
            }
            if (bAllowAutoLogin && m_currentLogin.autoLogin && !m_currentLogin.password.IsEmpty()) {
                const std::u16string& cl = m_options.strCommandLine;
                m_bBackgroundStart = cl.size() >= 11 && cl.compare(cl.size() - 11, 11, u"/background") == 0;
                if (!m_bBackgroundStart) {
                    PlaceLoginWnd();
                    w->ShowWindow(true);
                }
                m_eLoginState = 0;
                g_bLoginHandled = false;
                DoLogin(true);
                return;
            }
            ui::Element* focus = m_pPasswordBox && m_pPasswordBox->text().empty() ? m_pPasswordBox.get()
                                                                                   : Find(w, "Login");
            if (focus) shellui::FocusOnShow(w, focus);
            ShowLoginHead(m_currentLogin.headImage.Str());
        } else {
            if (m_currentLogin.account.IsEmpty()) {
                if (m_pAccountBox) shellui::FocusOnShow(w, m_pAccountBox.get());
            } else {
                // A sign-in failed before: its account stays, its password does not.
                if (m_pAccountBox) m_pAccountBox->SetText(m_currentLogin.account.Str());
                SetChecked(m_pShowPwd.get(), m_currentLogin.showPassword != 0);
                SetChecked(m_pRememberPwd.get(), m_currentLogin.rememberPassword != 0);
                SetChecked(m_pAutoLogin.get(), m_currentLogin.autoLogin != 0);
                SetPasswordMode(m_pPasswordBox.get(), m_currentLogin.showPassword == 0);
                WipeEdit(m_pPasswordBox.get());
                if (m_pPasswordBox) shellui::FocusOnShow(w, m_pPasswordBox.get());
            }
            m_bPwdPlaceholder = false;
            ShowLoginHead(u"");
        }
    }
    ui::Window* w = m_pLoginWnd.get();
    PlaceLoginWnd();
    w->ShowWindow(true);
    m_eLoginState = 0;
    g_bLoginHandled = false;
    UpdateTrayMenu();

    // An account given by the environment signs in at once.
    if (bAllowAutoLogin && !m_options.strAutoAccount.empty()) {
        if (m_pAccountBox) m_pAccountBox->SetText(m_options.strAutoAccount);
        if (m_pPasswordBox) m_pPasswordBox->SetText(m_options.strAutoPassword);
        m_bPwdPlaceholder = false;
        WipeString(m_options.strAutoPassword);
        m_options.strAutoAccount.clear();
        DoLogin(true);
    }
}

void CMainWnd::ReleaseLoginWnd() {
    m_loginEvents.RemoveAll();
    if (m_pLoginWnd && m_loginKeys) m_pLoginWnd->RemoveMessageListener(m_loginKeys.get());
    m_loginKeys = nullptr;
    m_pAccountBox = m_pPasswordBox = m_pShowPwd = m_pRememberPwd = m_pAutoLogin = nullptr;
    m_pLoginHead = nullptr;
    m_pLoginWnd = nullptr;
}

void CMainWnd::PlaceLoginWnd() {
    // A login window rebuilt (after a failed sign-in) stays where its user left it.
    if (m_bLoginPlaced) m_pLoginWnd->MoveTo(m_nLoginX, m_nLoginY);
    else m_pLoginWnd->CenterOnScreen();
}

void CMainWnd::CloseLoginWnd() {
    if (!m_pLoginWnd) return;
    ui::Ref<ui::Window> w = m_pLoginWnd;
    m_bLoginPlaced = true;
    m_nLoginX = w->screenX();
    m_nLoginY = w->screenY();
    WipeEdit(m_pPasswordBox.get());
    // The close event releases the window; closed while signing in it does not quit.
    if (!w->RequestClose()) w->Close();
    if (m_pLoginWnd == w) ReleaseLoginWnd();
}

void CMainWnd::OnAccountSelChanged(ui::Data* d) {
    auto* combo = dynamic_cast<ui::Combo*>(m_pAccountBox.get());
    int32_t i = -1;
    if (!combo || !d || !d->GetI32("nIndex", i)) return;
    const ui::Combo::Item* item = combo->ItemAt(i);
    if (!item) return;
    const tagSavedAccount* rec = FindSaved(item->text);
    if (rec && !rec->password.IsEmpty()) {
        if (m_pPasswordBox) m_pPasswordBox->SetText(kPasswordPlaceholder);
        m_bPwdPlaceholder = true;
    } else {
        WipeEdit(m_pPasswordBox.get());
        m_bPwdPlaceholder = false;
    }
    ShowLoginHead(rec ? rec->headImage.Str() : u"");
}

void CMainWnd::OnAccountTextChanged(ui::Data*) {
    auto* edit = dynamic_cast<ui::Edit*>(m_pAccountBox.get());
    if (!edit) return;
    std::u16string text = edit->text();
    if (text.empty()) {
        FillFromRecord(nullptr);
        return;
    }
    std::u16string half = SBCToDBC(text);
    if (half != text) {
        int s = edit->selStart(), e = edit->selEnd();
        edit->SetText(half);
        edit->SetSelection(s, e);
        text = half;
    }
    FillFromRecord(FindSaved(text));
}

void CMainWnd::OnDeleteSavedAccount(ui::Data* d) {
    auto* combo = dynamic_cast<ui::Combo*>(m_pAccountBox.get());
    if (!combo || !d) return;
    std::u16string account;
    if (auto* item = dynamic_cast<ui::Data*>(d->GetObject("pItem"))) item->GetText("account", account);
    int32_t index = -1;
    d->GetI32("nIndex", index);
    CDelAccountWndLogic dlg;
    int answer = CDelAccountWndLogic::kCancelled;
    if (dlg.DoModal(m_pLoginWnd.get(), &answer) != 0) answer = CDelAccountWndLogic::kCancelled;
    if (answer == CDelAccountWndLogic::kDeleteLogin || answer == CDelAccountWndLogic::kDeleteAll) {
        ShellDb::DeleteSavedAccount(m_strProductDir, m_savedLogins, account.c_str(), answer);
        if (index >= 0 && index < combo->ItemCount() && combo->ItemAt(index)->text == account) combo->DeleteItem(index);
        if (combo->text() == account) combo->SetText(u"");
    } else {
        d->SetBool("bCancel", true);
    }
    OnAccountTextChanged(nullptr);
}

void CMainWnd::OnAccountCloseUp(ui::Data*) {
    // The typed password is never kept: a box that holds one selects the account.
    if (!m_pPasswordBox || m_pPasswordBox->text().empty()) return;
    if (auto* edit = dynamic_cast<ui::Edit*>(m_pAccountBox.get())) edit->SetSelection(0, -1);
}

void CMainWnd::OnPasswordChanged() {
    if (m_bPwdPlaceholder) {
        // The placeholder stands for a stored hash: an edit starts a new
        // password with what was typed, never with the placeholder's dots.
        std::u16string t = m_pPasswordBox ? m_pPasswordBox->text() : u"";
        t.erase(std::remove(t.begin(), t.end(), u'\u25CF'), t.end());
        if (m_pPasswordBox) m_pPasswordBox->SetText(t);
    }
    m_bPwdPlaceholder = false;
    SetPasswordMode(m_pPasswordBox.get(), !IsChecked(m_pShowPwd.get()));
}

void CMainWnd::OnShowPasswordChanged(ui::Data* d) {
    bool on = false;
    if (d) d->GetBool("bChecked", on);
    if (on && m_bPwdPlaceholder) {
        // The dots stay dots: the stored hash is never shown.
        if (auto* edit = dynamic_cast<ui::Edit*>(m_pPasswordBox.get())) edit->SetSelection(0, -1);
        return;
    }
    SetPasswordMode(m_pPasswordBox.get(), !on);
}

void CMainWnd::OnCheckChanged(const char* name, ui::Data* d) {
    bool on = false;
    if (d) d->GetBool("bChecked", on);
    if (std::strcmp(name, "RememberPwd") == 0 && !on) SetChecked(m_pAutoLogin.get(), false);
    if (std::strcmp(name, "AutoLogin") == 0 && on) SetChecked(m_pRememberPwd.get(), true);
}

// ---- signing in ----

void CMainWnd::DoLogin(bool) {
    if (!m_pLoginWnd || !g_pYloEngine) return;
    ReportData(0x1000002, 1);
    ui::Window* w = m_pLoginWnd.get();
    std::u16string raw = m_pAccountBox ? m_pAccountBox->text() : u"";
    if (raw.empty()) {
        MessageBoxKey(w, "AccountEmpty", "MsgBox_Tip", MB_ICONERROR);
        if (m_pLoginWnd && m_pAccountBox) m_pLoginWnd->SetFocusElement(m_pAccountBox.get());
        return;
    }
    std::u16string account = Trim(raw);
    if (!IsValidAccount(account.c_str())) {
        MessageBoxKey(w, "AccountInvalid", "MsgBox_Tip", MB_ICONERROR);
        if (m_pLoginWnd && m_pAccountBox) m_pLoginWnd->SetFocusElement(m_pAccountBox.get());
        return;
    }
    m_strAccountText = account;
    WipeString(m_strTypedPassword);
    m_strTypedPassword = m_pPasswordBox ? m_pPasswordBox->text() : u"";
    const tagSavedAccount* saved = m_bPwdPlaceholder ? FindSaved(account) : nullptr;
    if (m_strTypedPassword.empty() || (m_bPwdPlaceholder && (!saved || saved->password.IsEmpty()))) {
        WipeString(m_strTypedPassword);
        MessageBoxKey(w, "PwdEmpty", "MsgBox_Tip", MB_ICONERROR);
        if (m_pLoginWnd && m_pPasswordBox) m_pLoginWnd->SetFocusElement(m_pPasswordBox.get());
        return;
    }
    m_currentLogin.showPassword = IsChecked(m_pShowPwd.get()) ? 1 : 0;
    m_currentLogin.rememberPassword = IsChecked(m_pRememberPwd.get()) ? 1 : 0;
    m_currentLogin.autoLogin = IsChecked(m_pAutoLogin.get()) ? 1 : 0;
    ReportData(0x9000005, ShellSettings::IsAutoRunOn() ? 1 : 0);
    ReportData(0x9000002, static_cast<uint32_t>(m_currentLogin.showPassword));
    ReportData(0x9000003, static_cast<uint32_t>(m_currentLogin.autoLogin));
    ReportData(0x9000004, static_cast<uint32_t>(m_currentLogin.rememberPassword));
    m_currentLogin.account = account;
    if (m_bPwdPlaceholder) {
        // The stored hash signs in; the placeholder is never hashed.
        m_currentLogin.password = saved->password;
        m_currentLogin.passwordLength = saved->passwordLength;
    } else {
        m_currentLogin.password = HashPassword(m_strTypedPassword.c_str());
        m_currentLogin.passwordLength = static_cast<int32_t>(m_strTypedPassword.size());
    }
    // The typed password lives only until it is hashed.
    WipeString(m_strTypedPassword);
    WipeEdit(m_pPasswordBox.get());
    m_currentLogin.loginTime = CZRTime::GetCurrentTime().GetTime();
    CZRStringW head;
    if (m_pLoginHead) m_pLoginHead->GetPictureFile(&head);
    m_currentLogin.headImage = head;
    CZRStringW accountText(account);
    g_pYloEngine->Login(&accountText, &m_currentLogin.password, 1, 10, 1);
    g_bPanelCancel = false;
    g_bPanelClose = false;
    g_bLoginHandled = false;
    m_eLoginState = 1;
    ShellProgress("signing in as " + ZRUtf16ToUtf8(account));
    const int x = w->screenX(), y = w->screenY();
    w->ShowWindow(false);
    CloseLoginWnd();
    CreateLoginingPanel(x, y);
    StartTrayAnimation();
}

void CMainWnd::LoginFailed(uint64_t result, const char* key) {
    ShellProgress("sign-in failed: " + std::to_string(result));
    ui::Window* owner = nullptr;
    if (!m_bReLogining) {
        HideLoginingPanel();
        ShowLoginWnd(false);
        owner = m_pLoginWnd.get();
    } else {
        owner = m_pMainWnd.get();
        if (IShellReconnect* r = Reconnect()) r->Pause(1);
    }
    SetTrayOnline(false);
    if (!m_options.strScreenshot.empty()) {
        m_nCheckResult = 1;
        os::PostQuitMessage(0);
    }
    // One box at a time: an earlier failure's box says what this one says.
    CloseLoginFailedWindows();
    MessageBoxKeyHeld(owner, key, "MsgBox_Tip", MB_ICONERROR, m_pLoginFailedBox);
}

void CMainWnd::CloseLoginFailedWindows() {
    if (ui::Ref<ui::Window> box = m_pLoginFailedBox) {
        m_pLoginFailedBox = nullptr;
        if (box->IsAlive()) box->Close();
    }
    if (ui::Ref<ui::Window> w = m_pPwdErrWnd)
        if (w->IsAlive()) w->Close();
}

void CMainWnd::OnLoginResult(uint64_t u64Result, uint32_t, uint32_t) {
    if (u64Result > 101) return;
    const bool panelFlag = g_bPanelCancel || g_bPanelClose;
    if (u64Result == LOGIN_RESULT_OK) {
        if (panelFlag) {
            TraceLog(u".\\MainWnd", 0, u"CMainWnd::OnLoginResult", 4, u"CMainWnd", u"OnLoginResult：取消登录咯\n");
            return;
        }
        // A success without a sign-in under way (a load of saved data) is not one.
        if (m_eLoginState != 1 && !m_bReLogining) return;
        // An earlier attempt's failure is past.
        CloseLoginFailedWindows();
        if (!m_bReLogining) m_loginPanel.EnableCancel(false);
        if (g_bLoginHandled) return;
        g_bLoginHandled = true;
        m_u64OwnUin = g_pYloEngine ? g_pYloEngine->GetSelfUin() : 0;
        m_callRecords.clear();
        ShellDb::ReadCallRecords(m_strProductDir, m_u64OwnUin, m_callRecords);
        CreateMainWnd();
        RefreshMyInfo();
        RefreshBuddyList();
        LoadCallHistory();
        SetTrayOnline(true);
        if (m_bReLogining) {
            if (IShellReconnect* r = Reconnect()) r->Pause(0);
            m_bReLogining = false;
            // Signed in again: the loss is over, whoever asked for the sign-in
            // (the count-down, the menu or the detector), and the next one is
            // handled afresh.
            m_bNetBroken = false;
            // The tray's menu was set while the re-login was still under way.
            UpdateTrayMenu();
            ShellProgress("signed in again as " + std::to_string(m_u64OwnUin));
            return;
        }
        HideLoginingPanel();
        if (m_pCall) m_pCall->OnSignedInCamera();
        ShowMainWindow();
        m_eLoginState = 2;
        UpdateTrayMenu();
        if (m_pCall) m_pCall->OnSignedIn();
        ZRTimer::SetTimeout(30000, m_timerSink.Get(), TIMER_UPDATE_CHECK);
        if (m_pUpdateMgr) m_pUpdateMgr->OnFinalLoginOK(VersionInfo_GetVersion());
        if (g_pYloEngine) {
            const int64_t now = Util::Time::GetRegulatedTime();
            g_pYloEngine->SetLoginTime(static_cast<uint32_t>(now));
            CZRTime t(now);
            ReportData(0x91000005, static_cast<uint32_t>(t.GetMonth() * 100 + t.GetDay()));
            ReportData(0x91000006, static_cast<uint32_t>(t.GetHour() * 100 + t.GetMinute()));
        }
        m_bReLogining = false;
        ShellProgress("signed in as " + std::to_string(m_u64OwnUin));
        if (!m_options.strScreenshot.empty()) RunScreenshotCheck();
        return;
    }
    if (u64Result == YLO_LOGIN_CANCELLED) {
        if (m_bReLogining) {
            if (IShellReconnect* r = Reconnect()) r->Pause(1);
            SetTrayOnline(false);
            return;
        }
        // The facade has logged out already (CancelLogin): once is enough.
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
        DestroyMainWnd();
        HideLoginingPanel();
        ShowLoginWnd(false);
        SetTrayOnline(false);
        return;
    }
    if (u64Result == YLO_LOGIN_CLOSED) {
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
        DestroyMainWnd();
        HideLoginingPanel();
        SetTrayOnline(false);
        os::PostQuitMessage(0);
        return;
    }
    if (panelFlag) return;
    if (u64Result == LOGIN_RESULT_WRONG_PASSWORD) {
        if (!m_bReLogining) {
            HideLoginingPanel();
            ShowLoginWnd(false);
            WipeEdit(m_pPasswordBox.get());
        } else if (IShellReconnect* r = Reconnect()) {
            r->Pause(1);
        }
        SetTrayOnline(false);
        ShellProgress("sign-in failed: 8");
        if (!m_options.strScreenshot.empty()) {
            m_nCheckResult = 1;
            os::PostQuitMessage(0);
            return;
        }
        ShowPwdErrWnd();
        return;
    }
    if (u64Result == LOGIN_RESULT_VALIDATE) {
        const CZRStringW* url = g_pYloEngine ? g_pYloEngine->GetLoginResultText() : nullptr;
        OnNeedValidateCode(url ? url->Str() : u"");
        return;
    }
    // Every other refusal ends the sign-in as well: the panel never waits for
    // a result that will not come.
    const char* key = LoginResultKey(u64Result);
    LoginFailed(u64Result, key ? key : "UnkownOther");
}

void CMainWnd::ShowPwdErrWnd() {
    if (m_pPwdErrWnd) return;
    m_pPwdErrWnd = shellui::CreateLayoutWindow("platformlyml:Camvale.xml|PwdErrWnd");
    if (!m_pPwdErrWnd) return;
    ui::Window* w = m_pPwdErrWnd.get();
    auto close = [this] {
        m_pwdErrEvents.RemoveAll();
        if (m_pPwdErrWnd) m_pPwdErrWnd->EndModal(ui::IDOK);
    };
    m_pwdErrEvents.OnClick(w, "BtnSure", close);
    m_pwdErrEvents.OnClick(w, "PwdErrWndClose", close);
    m_pwdErrEvents.OnClick(w, "GetbackPwd", [this] { shellui::OpenUrlKey("Getback_PASSWORD", {{u"UIN", m_strAccountText}}); });
    m_pwdErrEvents.OnClick(w, "ClickHere", [] { shellui::OpenUrlKey("PwdErr_MoreReason"); });
    ui::Window* owner = m_bReLogining ? m_pMainWnd.get() : m_pLoginWnd.get();
    shellui::RunModal(m_pPwdErrWnd, owner, m_pwdErrEvents);
}

void CMainWnd::OnNeedValidateCode(const std::u16string& url) {
    ui::Window* owner = m_bReLogining ? m_pMainWnd.get() : nullptr;
    ui::Ref<ui::Data> bag = ui::Data::Create();
    {
        ValidateWnd wnd;
        wnd.DoModal(owner, 1, url, bag.get());
    }
    std::u16string session, code;
    bag->GetText("Session", session);
    bag->GetText("ValidateCode", code);
    int32_t type = 1;
    bag->GetI32("ResultType", type);
    if (type == 0 && g_pYloEngine) {
        CZRStringW s(session), c(code);
        g_pYloEngine->Login(&s, &c, 3, 10, 1);
        return;
    }
    if (!m_bReLogining) {
        HideLoginingPanel();
        ShowLoginWnd(false);
        SetTrayOnline(false);
    }
}

// ---- the logining panel ----

void CMainWnd::InitLoginingPanel() {
    CLoginPanelStatus& s = m_loginPanel.Status();
    s.font = gfx::FontSpec();
    s.font.family = NeedFontFallback() ? "Microsoft YaHei" : "Tahoma";
    s.font.size = 12.0f;
    s.text[0] = Str("YloVideo_TitleText");
    s.text[1] = Str("MaxisizeWindow");
    s.text[2] = Str("MinimizeWindow");
    s.text[3] = Str("CloseWindow");
    s.text[4] = ZRUtf8ToUtf16(ui::ResolvePath("platform:Misc\\LoginingPanel\\Logining.gif"));
    s.text[5].clear();
    s.text[6].clear();
    s.text[7] = m_strAccountText;
    s.text[8] = Str("LoginPanel_Logining");
    s.text[9] = Str("LoginPanel_Cancel");
    if (!m_loginPanel.GetWindow()) {
        m_loginPanel.SetNotifyWindow(g_hMessageWnd);
        IYloEngine* engine = g_pYloEngine;
        m_loginPanel.SetReportFn([engine](uint32_t key) {
            if (engine) engine->DataReport(key, 1);
        });
        m_loginPanel.SetUseScreen(ScreenIsX11());
        m_loginPanel.SetScale(ui::DefaultScale());
        // A panel that ended by itself is joined before the next one starts.
        m_loginPanel.Stop(1000);
        m_loginPanel.Start();
    } else {
        m_loginPanel.SetAccount(m_strAccountText);
        m_loginPanel.EnableCancel(true);
    }
}

void CMainWnd::CreateLoginingPanel(int x, int y) {
    if (!m_loginPanel.GetWindow()) {
        InitLoginingPanel();
        TraceLog(u".\\MainWnd", 0, u"CMainWnd::CreateLoginingPanel", 2, u"LoginPanel",
                 u"Before::WaitForSingleObject(%d, 5000);", 0);
        bool ok = m_loginPanel.WaitCreated(5000);
        TraceLog(u".\\MainWnd", 0, u"CMainWnd::CreateLoginingPanel", 2, u"LoginPanel",
                 u"After ::WaitForSingleObject(%d, 5000); dwWait = %d", 0, ok ? 0 : 258);
        TraceLog(u".\\MainWnd", 0, u"CMainWnd::CreateLoginingPanel", 2, u"LoginPanel", u"Hwnd = %d",
                 int(m_loginPanel.GetWindow()));
    }
    if (!m_loginPanel.GetWindow()) {
        TraceLog(u".\\MainWnd", 0, u"CMainWnd::CreateLoginingPanel", 2, u"LoginPanel",
                 u"m_LoginPanelThread.m_hWndLoginPanel = NULL!");
    } else if (m_bBackgroundStart) {
        m_loginPanel.Show(false);
    } else {
        if (x != -1) m_loginPanel.MoveTo(x, y);
        if (m_loginPanel.IsMinimized()) m_loginPanel.Restore();
        else m_loginPanel.Show(true);
    }
    Util::Perf::Record(u".\\MainWnd", 0, 2, u"CMainWnd::CreateLoginingPanel", u"*.ShowAndUpdate.End");
}

void CMainWnd::ShowLoginingPanel(bool show) {
    if (!show) {
        m_loginPanel.Show(false);
        return;
    }
    if (m_loginPanel.GetWindow()) {
        if (m_loginPanel.IsMinimized()) m_loginPanel.Restore();
        else m_loginPanel.Show(true);
    } else {
        CreateLoginingPanel(-1, -1);
    }
}

void CMainWnd::HideLoginingPanel() {
    if (os::WindowHandle h = m_loginPanel.GetWindow()) {
        // The login window comes back where the panel was, which its user
        // may have moved during the sign-in.
        int x = 0, y = 0;
        if (!m_pLoginWnd && m_loginPanel.ScreenPosition(x, y)) {
            m_bLoginPlaced = true;
            m_nLoginX = x;
            m_nLoginY = y;
        }
        m_loginPanel.Show(false);
        os::PostMessage(h, os::WM_CLOSE, 0, 0);
        m_loginPanel.SetWindow(0);
    }
    m_loginPanel.Stop(1000);
    m_loginPanel.ResetCreated();
}
