#pragma once
// What the main window needs of the shell's services, and how it gets them:
// the notification-area icon, the reconnect manager, the network detector
// and the watch of the system's suspend notices are made by the makers given
// to CMainWnd::SetServices (a build without a maker has no such service). The
// icon reports its mouse messages to CMainWnd::OnTrayMessage (icon id,
// message); the reconnect manager to CMainWnd::OnReconnectMessage; the
// detector to OnNetConnectionBroken and OnNetConnectionAvailable; the suspend
// watch to CMainWnd::PostSystemSleep, which hands the notice to the detector.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/canvas.h"
#include "shell/app/PopupMenu.h"

// Mouse messages of the icon.
enum : uint32_t {
    TRAYMSG_DESTROY = 0x0002,  // the icon's receiver window is going away
    TRAYMSG_MOUSEMOVE = 0x0200,
    TRAYMSG_LBUTTONUP = 0x0202,
    TRAYMSG_LBUTTONDBLCLK = 0x0203,
    TRAYMSG_RBUTTONUP = 0x0205,
    TRAYMSG_MOUSELEAVE = 0x02A3,
};

// The notification-area icon as the main window drives it.
class IShellTray {
public:
    virtual ~IShellTray() = default;
    // A still icon (theme path, 16 x 16) and the tip.
    virtual bool SetIcon(const std::string& themePath) = 0;
    virtual void SetTip(const std::u16string& tip) = 0;
    // An animation of icons with intervalMs between frames; StopAnimation
    // removes the running one.
    virtual bool StartAnimation(const std::vector<std::string>& themePaths, uint32_t intervalMs) = 0;
    virtual void StopAnimation() = 0;
    // The icon's rectangle on the screen; false when it cannot be read.
    virtual bool GetIconRect(gfx::Rect& out) = 0;
    // Where a popup of w x h goes beside the icon.
    virtual bool GetPopupPlacement(int w, int h, gfx::Point& out) = 0;
    virtual void EnableTip(bool on) = 0;
    // The icon's receiver is up (menus are only shown then).
    virtual bool HasReceiver() = 0;
    // Removes the icon (teardown).
    virtual void Remove() = 0;
    // The menu the desktop shows for the icon, when it shows one of its own
    // (command numbers; separators have command 0). A chosen item comes back
    // as CMainWnd::OnTrayMenuCommand.
    virtual void SetMenu(const std::vector<MenuItemSpec>& items) { (void)items; }
};

// The reconnect manager's count-down after a network loss.
class IShellReconnect {
public:
    virtual ~IShellReconnect() = default;
    virtual void Start() = 0;
    // 0 stops the count-down for good (signed in again), 1 lets it go on.
    virtual void Pause(int resume) = 0;
    virtual void Stop() = 0;
    virtual void MarkReconnecting() = 0;
    // The tip's rectangle (its width and height are used).
    virtual bool ForwardToTip(gfx::Rect& tip) = 0;
    // 0 when the tip took the hover (the icon's own tip is then switched off).
    virtual int OnTrayHover(int x, int y, const gfx::Point& placement) = 0;
    // 0 when the leave was used up by the tip.
    virtual int OnTrayLeave() = 0;
};

class IShellNetDetector {
public:
    virtual ~IShellNetDetector() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // The system's notices: 0 it is going to sleep, 1 it is back.
    virtual void OnSystemSuspend(uint32_t flag) = 0;
};

// Listens for the system's suspend and resume notices for the whole run and
// hands each to CMainWnd::PostSystemSleep (from its own thread).
class IShellSleepWatch {
public:
    virtual ~IShellSleepWatch() = default;
};

class CMainWnd;

struct CShellServices {
    std::function<std::unique_ptr<IShellTray>(CMainWnd*)> makeTray;
    std::function<std::unique_ptr<IShellReconnect>(CMainWnd*)> makeReconnect;
    std::function<std::unique_ptr<IShellNetDetector>(CMainWnd*)> makeNetDetector;
    std::function<std::unique_ptr<IShellSleepWatch>()> makeSleepWatch;
    // The crash reporter and the updater at start-up (the program; tests leave them off).
    bool bCrashAndUpdate = false;
};
