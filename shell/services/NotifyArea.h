#pragma once
// The desktop's notification area as the tray calls it: add, modify and
// delete an icon of a receiver window, in the form Linux desktops show, a
// StatusNotifierItem with its menu on the session D-Bus.
//
// Each (window, id) icon has its own bus connection and bus thread. An add
// claims the name "org.kde.StatusNotifierItem-<pid>-<n>", exports the item
// ("/StatusNotifierItem") and its menu ("/MenuBar", com.canonical.dbusmenu)
// and registers with the StatusNotifierWatcher; it fails without a session
// bus or without a watcher. What the desktop does with the icon comes back as
// messages posted to the receiver window (the item offers its menu only
// when one was set before it was added; without one the desktop sends
// ContextMenu for a right click):
//   uCallbackMessage (wParam id, lParam mouse message): Activate as
//     WM_LBUTTONDOWN + WM_LBUTTONUP (WM_LBUTTONDBLCLK + WM_LBUTTONUP for a
//     second one within kTrayDoubleClickMs), ContextMenu and the menu's
//     AboutToShow as WM_RBUTTONDOWN + WM_RBUTTONUP, SecondaryActivate as
//     WM_MBUTTONDOWN + WM_MBUTTONUP;
//   WM_TRAY_MENUCOMMAND (wParam command, lParam id): a menu item was chosen;
//   WM_TASKBARCREATED: a watcher (re)appeared on the bus; the icon must be
//     added again (an add that failed for want of a watcher keeps watching).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/winmsg.h"
#include "shell/services/TrayIcons.h"

// Messages of the receiver window.
enum : uint32_t {
    WM_MOUSEMOVE = 0x0200,
    WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202,
    WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205,
    WM_MBUTTONDOWN = 0x0207,
    WM_MBUTTONUP = 0x0208,
    WM_MOUSELEAVE = 0x02A3,
    WM_ENDSESSION = 0x0016,
    WM_TRAY_NOTIFY = 1149,
    WM_TRAY_MENUCOMMAND = 1150,
    // Stands for the registered message "TaskbarCreated".
    WM_TASKBARCREATED = 0xC0A1,
};

// Two activations closer than this are a double click.
constexpr uint32_t kTrayDoubleClickMs = 500;

enum : uint32_t { NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2 };
enum : uint32_t { NIF_MESSAGE = 1, NIF_ICON = 2, NIF_TIP = 4 };

struct NOTIFYICONDATAW {
    uint32_t cbSize = sizeof(NOTIFYICONDATAW);
    os::WindowHandle hWnd = 0;
    uint32_t uID = 0;
    uint32_t uFlags = 0;
    uint32_t uCallbackMessage = 0;
    HICON hIcon = 0;
    char16_t szTip[128] = {};
};

// One entry of the icon's menu. A separator has command 0.
struct TrayMenuItem {
    uint32_t command = 0;
    std::u16string text;
    bool disabled = false;
    bool bold = false;  // the desktop's menu has no weight; kept for the caller
    bool separator = false;
};

// True when the desktop took the call. NIM_ADD of an icon already shown and
// NIM_MODIFY of an icon not shown fail (a modify is still kept for the next add).
bool Shell_NotifyIconW(uint32_t message, const NOTIFYICONDATAW* data);
// The menu the desktop shows for the icon (kept across adds of the same icon).
bool Shell_SetNotifyIconMenu(os::WindowHandle hWnd, uint32_t uID, const std::vector<TrayMenuItem>& items);
// The point of the desktop's last activation of the icon (screen pixels);
// false before the first one, or when the desktop gave none.
bool Shell_NotifyIconLastPoint(os::WindowHandle hWnd, uint32_t uID, int& x, int& y);
// The icon's bus name while it is registered, else empty (tests, logs).
std::string Shell_NotifyIconServiceName(os::WindowHandle hWnd, uint32_t uID);
// The reason of the last failed add ("no session bus", "no
// StatusNotifierWatcher on the session bus", ...).
std::string Shell_NotifyIconLastError();
