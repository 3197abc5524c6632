// CMainWnd: the tray icon's mouse messages, the tray menu and the row menu
// of the contact and call-history lists.
#include <SDL.h>

#include "platform/ui/app.h"
#include "shell/app/MainWnd.h"
#include "shell/app/MessageBoxEx.h"
#include "shell/app/PopupMenu.h"
#include "shell/services/TraceLog.h"

using shellui::Str;

namespace {

// Zero is left out on purpose: separators carry command 0, and OnTrayMenuCommand refuses it.
enum : uint32_t {
    CMD_OPEN = 100,
    CMD_SETTING = 101,
    CMD_QUIT = 102,
    CMD_VIDEOCALL = 103,
    CMD_REMARK = 104,
    CMD_RELOGIN = 105,
};

// The pointer's position on the screen (the menu opens there).
void CursorPos(int& x, int& y) {
    // Without a running SDL both stay 0, so the menu opens at the screen's origin unless ShowMenu
    // finds the tray icon's rectangle.
    x = 0;
    y = 0;
    if (ui::SdlActive()) SDL_GetGlobalMouseState(&x, &y);
}

}  // namespace

// Destroy is handled before anything else, because the later steps may use m_pTray, which it
// removes and then releases. Every path returns 0, so the sender can't tell a handled message from
// an ignored one.
HRESULT CMainWnd::OnTrayMessage(uint32_t iconId, uint32_t mouseMsg) {
    if (mouseMsg == TRAYMSG_DESTROY) {
        TraceLog(u".\\MainWnd", 0, u"CMainWnd::OnTrayMessage", 2, u"CMainWnd", u"CMainWnd.OnTrayMessage Destroy");
        if (m_pTray) {
            m_pTray->Remove();
            m_pTray.reset();
        }
        return 0;
    }
    // The reconnect object sees the message first; 0 means it has dealt with it. Clicks come back
    // as 1 and so still open the window or the menu during a re-login.
    if (ForwardTrayToReconnect(iconId, mouseMsg) == 0) return 0;
    if (mouseMsg == TRAYMSG_LBUTTONUP || mouseMsg == TRAYMSG_LBUTTONDBLCLK) BringUpCurrentWindow();
    else if (mouseMsg == TRAYMSG_RBUTTONUP) ShowMenu(true);
    return 0;
}

// Returns 0 when the message is used up and 1 when OnTrayMessage should go on. Only a mouse leave
// that OnTrayLeave answers with 0 ends here; a hover returns 1 even when it was accepted.
int CMainWnd::ForwardTrayToReconnect(uint32_t, uint32_t mouseMsg) {
    if (!m_bReLogining) return 1;
    IShellReconnect* r = Reconnect();
    if (!r || !m_pTray) return 1;
    if (mouseMsg == TRAYMSG_MOUSEMOVE) {
        gfx::Rect tip, icon;
        // The tip's size is needed first, since GetPopupPlacement works out the place from its
        // width and height.
        r->ForwardToTip(tip);
        m_pTray->GetIconRect(icon);
        gfx::Point place;
        m_pTray->GetPopupPlacement(tip.w(), tip.h(), place);
        // The hover point is the icon's centre: edges 100 and 124 give 112. Once the reconnect
        // object accepts the hover, the icon's own tip is turned off so that the two don't show
        // together.
        if (r->OnTrayHover((icon.l + icon.r) / 2, (icon.t + icon.b) / 2, place) == 0) m_pTray->EnableTip(false);
    } else if (mouseMsg == TRAYMSG_MOUSELEAVE) {
        if (r->OnTrayLeave() == 0) return 0;
    }
    return 1;
}

// Picks the window by login state: 0 the login window, 2 the main window, any other value the
// panel shown while logging in. In states 0 and 2 a window that does not exist yet means nothing
// happens.
void CMainWnd::BringUpCurrentWindow() {
    switch (m_eLoginState) {
    case 0:
        if (m_pLoginWnd) {
            m_pLoginWnd->ShowWindow(true);
            m_pLoginWnd->Restore();
            m_pLoginWnd->BringToFront();
        }
        break;
    case 2:
        if (m_pMainWnd) RaiseMainWindow();
        break;
    default:
        ShowLoginingPanel(true);
        break;
    }
}

bool CMainWnd::AddMenuItem(CShellMenu& menu, uint32_t command, const std::u16string& text, const std::string& icon,
                           bool disabled, bool bold, const std::u16string& secondText, uint32_t color) {
    MenuItemSpec s;
    s.command = command;
    s.text = text;
    s.icon = icon;
    s.disabled = disabled;
    s.bold = bold;
    s.secondText = secondText;
    s.color = color;
    // Both conditions must hold. An item with command 0 and another text is an ordinary entry and
    // gets a listener.
    s.separator = command == 0 && text == u"-";
    ui::Element* item = menu.AddItem(s);
    if (!item) return false;
    // The listener captures this, so the menu must not outlive the window object.
    if (!s.separator)
        item->AddEventListener(EVT_MENU_CHOSEN,
                               ui::MakeEventListener([this](uint32_t, ui::Element* e, ui::Data*) { OnMenuCommand(e); }));
    return true;
}

void CMainWnd::ShowMenu(bool tray) {
    if (tray && !m_pTray) return;
    int x = 0, y = 0;
    CursorPos(x, y);
    if (tray) {
        gfx::Rect r;
        // The icon's centre replaces the pointer's position; if the rectangle can't be had, the
        // pointer's position stays.
        if (m_pTray->GetIconRect(r)) {
            x = (r.l + r.r) / 2;
            y = (r.t + r.b) / 2;
        }
        if (!m_pTray->HasReceiver()) return;
    }
    // The menu is a local object, gone when this call returns, so nothing may keep a pointer to it
    // after Track.
    CShellMenu menu;
    if (!menu.IsValid()) return;
    const std::u16string none;
    if (tray) {
        for (const MenuItemSpec& it : TrayMenuItems())
            AddMenuItem(menu, it.command, it.text, it.icon, it.disabled, it.bold, it.secondText, it.color);
    } else {
        const uint32_t white = 0xFFFFFFFF;
        menu.SetBackground("theme:MainPanel\\menu_bg.hvt");
        // Both row commands are disabled during a re-login. The menu carries no account:
        // RunCommand takes it from m_u64RowPeer, which OnListEvent sets before it opens this menu.
        AddMenuItem(menu, CMD_VIDEOCALL, Str("Menu_VideoCall"), "theme:MainPanel\\menu_item_video_icon.png",
                    m_bReLogining, false, none, white);
        AddMenuItem(menu, CMD_REMARK, Str("Menu_Remark"), "theme:MainPanel\\menu_item_edit_icon.png", m_bReLogining,
                    false, none, white);
    }
    menu.Track(x, y);
}

// The one source of the tray's entries: ShowMenu draws them, UpdateTrayMenu hands them to the icon
// and OnTrayMenuCommand checks commands against them. A new entry also needs a case in RunCommand.
std::vector<MenuItemSpec> CMainWnd::TrayMenuItems() const {
    std::vector<MenuItemSpec> items;
    auto add = [&](uint32_t command, const char* key, bool bold) {
        MenuItemSpec s;
        s.command = command;
        s.text = key ? Str(key) : u"-";
        s.separator = command == 0;
        s.bold = bold;
        s.color = 0xFF000000;
        items.push_back(s);
    };
    // Must come before the plain test for state 2, which would match as well and offer the normal
    // menu during a re-login.
    if (m_eLoginState == 2 && m_bReLogining) {
        add(CMD_RELOGIN, "Menu_ReLogin", true);
        add(0, nullptr, false);
        add(CMD_QUIT, "Menu_Quit", false);
    } else if (m_eLoginState == 2) {
        add(CMD_OPEN, "Menu_OpenMainFrame", true);
        add(0, nullptr, false);
        add(CMD_SETTING, "Menu_Setting", false);
        add(0, nullptr, false);
        add(CMD_QUIT, "Menu_Quit", false);
    } else {
        add(CMD_OPEN, "Menu_OpenLoginPanel", true);
        add(0, nullptr, false);
        add(CMD_QUIT, "Menu_Quit", false);
    }
    return items;
}

// The list is built from the state at this moment, so call it again after m_eLoginState or
// m_bReLogining changes.
void CMainWnd::UpdateTrayMenu() {
    if (m_pTray) m_pTray->SetMenu(TrayMenuItems());
}

HRESULT CMainWnd::OnTrayMenuCommand(uint32_t command) {
    // Only what the tray menu offers in this state.
    for (const MenuItemSpec& it : TrayMenuItems())
        if (it.command == command && command != 0) {
            // A command chosen from an outdated menu is dropped: CMD_SETTING arriving after a
            // re-login began matches no entry.
            RunCommand(command);
            break;
        }
    return 0;
}

void CMainWnd::OnMenuCommand(ui::Element* item) {
    if (!item) return;
    const std::string& name = item->name();
    // The item's name is its command in decimal, so "103" becomes CMD_VIDEOCALL. Empty and
    // non-digit names are turned away first, because std::stoul throws when it finds no number.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return;
    RunCommand(static_cast<uint32_t>(std::stoul(name)));
}

void CMainWnd::RunCommand(uint32_t command) {
    switch (command) {
    case CMD_OPEN:
        BringUpCurrentWindow();
        break;
    case CMD_SETTING:
        if (m_pMainWnd)
            if (ui::Element* s = shellui::Find(m_pMainWnd.get(), "Setting")) s->FireEvent(ui::EVT_CLICK);
        break;
    case CMD_QUIT:
        // During a call only IDYES goes on; closing the box counts as no. The call is ended before
        // ExitApp.
        if (InCall()) {
            if (MessageBoxKey(m_pMainWnd.get(), "ExitApp_Videoing", "MsgBox_Tip", MB_YESNO | MB_ICONINFORMATION) != IDYES)
                return;
            m_pCall->CancelAndFinishCall();
        }
        ExitApp();
        break;
    case CMD_VIDEOCALL:
        StartVideoCall(m_u64RowPeer);
        break;
    case CMD_REMARK:
        EditRemark(m_u64RowPeer);
        break;
    case CMD_RELOGIN:
        // A reconnect in progress is stopped before the engine is told to log in again.
        if (IShellReconnect* r = Reconnect()) r->Stop();
        if (g_pYloEngine) g_pYloEngine->Relogin();
        StartTrayAnimation();
        break;
    default:
        break;
    }
}

void CMainWnd::OnListEvent(ui::Data* event) {
    if (!event) return;
    uint32_t sub = 0;
    uint64_t uin = 0;
    event->GetU32("dwSubEventId", sub);
    event->GetU64("YloNum", uin);
    // The row menu and a call from the row act on the row's account; a call
    // under way keeps its own peer, which its hang-up and end go to.
    m_u64RowPeer = uin;
    if (m_pCall && !InCall()) m_pCall->SetCallPeer(uin);
    if (sub == 1) {
        ShowMenu(false);
    } else if (sub == 2) {
        if (!m_bReLogining) {
            StartVideoCall(uin);
            return;
        }
        ui::Ref<ui::Data> data = ui::Data::Create();
        // With MB_USERBUTTONS a button without text is hidden, so this box shows one button, and
        // pressing it returns IDUSER1.
        data->SetText("buttonText_1", Str("Menu_ReLogin"));
        if (MessageBoxWithData(m_pMainWnd.get(), Str("NetworkBrokenDetail"), Str("NetworkBrokenTip"),
                               MB_USERBUTTONS | MB_ICONERROR, data.get()) == IDUSER1) {
            if (g_pYloEngine) g_pYloEngine->Relogin();
            StartTrayAnimation();
        }
    }
}
