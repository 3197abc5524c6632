#pragma once
// The logining panel: while a sign-in runs, a borderless 405 x 304 window
// titled "LoginingWnd" shows the product's artwork, the account being signed
// in, an animated picture and cancel, minimise and close buttons. It lives on
// a thread of its own (CLoginPanelThread) with its own message loop, so it
// keeps animating while the UI thread builds the main window. It is drawn
// with the graphics library alone and put on the screen through a window of
// its own on the X display (none when the program runs without one).
//
// The UI thread starts, shows, moves, updates and stops it; the panel talks
// back only by posting WM_PANEL_CANCEL_LOGIN and WM_PANEL_CLOSE to the
// hidden window and by setting g_bPanelCancel and g_bPanelClose.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gfx/text.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"

// Messages of the panel window.
enum : uint32_t {
    WM_PANEL_SET_STATUS = 2027,
    WM_PANEL_KEYDOWN = 0x0100,
    WM_PANEL_COMMAND = 0x0111,
    WM_PANEL_MOUSEMOVE = 0x0200,
    WM_PANEL_LBUTTONDOWN = 0x0201,
    WM_PANEL_LBUTTONUP = 0x0202,
};
// Button ids.
enum : uint32_t { IDC_PANEL_MINIMIZE = 1001, IDC_PANEL_CLOSE = 1002, IDC_PANEL_CANCEL = 1003, IDC_PANEL_TEXT = 1005 };
// Masks of WM_PANEL_SET_STATUS.
enum : uint32_t {
    PANEL_STATUS_FONT = 0x1,
    PANEL_STATUS_MAXIMIZE = 0x2,
    PANEL_STATUS_MINIMIZE = 0x4,
    PANEL_STATUS_CLOSE = 0x10,
    PANEL_STATUS_CANCEL = 0x1000,
    PANEL_STATUS_ACCOUNT = 0x2000,
    PANEL_STATUS_PICTURE = 0x4000,
    PANEL_STATUS_LINK = 0x8000,
};

constexpr int kLoginingPanelWidth = 405;
constexpr int kLoginingPanelHeight = 304;
constexpr uint32_t kLoginingPanelFrameMs = 100;

// The status block: a font and ten texts (0 title, 1 maximise tip, 2 minimise
// tip, 3 close tip, 4 picture file, 5 unused, 6 link, 7 account, 8 the
// signing-in text, 9 the cancel caption).
struct CLoginPanelStatus {
    gfx::FontSpec font;
    std::u16string text[10];
};

// Lets a pointer make a 32-bit lParam the way the panel reads it.
constexpr intptr_t PanelPoint(int x, int y) {
    return static_cast<intptr_t>((static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF));
}

class CLoginingPanelWnd;

class CLoginPanelThread {
public:
    CLoginPanelThread();
    ~CLoginPanelThread();
    CLoginPanelThread(const CLoginPanelThread&) = delete;
    CLoginPanelThread& operator=(const CLoginPanelThread&) = delete;

    // Set before Start (UI thread).
    CLoginPanelStatus& Status() { return m_status; }
    // Where the panel posts cancel and close.
    void SetNotifyWindow(os::WindowHandle h) { m_hNotify = h; }
    // The panel's usage reports (called on the panel's thread).
    void SetReportFn(std::function<void(uint32_t key)> fn) { m_report = std::move(fn); }
    // Put the panel on the X display when the program has one.
    void SetUseScreen(bool on) { m_bUseScreen = on; }
    void SetScale(float s) { m_fScale = s > 0 ? s : 1.0f; }

    // Starts the thread; false when it runs already or cannot start.
    bool Start();
    bool IsRunning() const { return m_thread.Started(); }
    // Waits (real time) until the window exists; false on time-out or when
    // its creation failed.
    bool WaitCreated(uint32_t ms);
    void ResetCreated();
    // Ends the thread: its window is closed and the thread joined. It waits
    // up to ms and then on until the thread ends: the panel never outlives
    // the caller. True when it ended within ms.
    bool Stop(uint32_t ms);

    os::WindowHandle GetWindow() const;
    void SetWindow(os::WindowHandle h);
    // Sends the account text to the panel (status text rebuilt).
    void SetAccount(const std::u16string& account);
    void EnableCancel(bool on);
    bool CancelEnabled() const { return m_bCancelEnabled.load(); }

    // Window state requests (posted to the panel's thread).
    void Show(bool show);
    void Restore();
    void MoveTo(int x, int y);
    bool IsShown() const { return m_bShown.load(); }
    // Where the panel was last seen on the screen (its top-left corner, screen
    // pixels), moved there by the program or by its user; false while it has
    // not been on the screen.
    bool ScreenPosition(int& x, int& y) const;
    bool IsMinimized() const { return m_bMinimized.load(); }
    // The animation frame shown and the frames painted so far.
    int FrameIndex() const { return m_nFrame.load(); }
    int FrameCount() const { return m_nFrames.load(); }
    uint32_t PaintCount() const { return m_nPaints.load(); }
    bool OnScreen() const { return m_bOnScreen.load(); }
    // The tip of a button the panel shows now ("" when none).
    std::u16string ShownTip() const;
    // Paints the panel and writes it as PNG (waits for the panel's thread).
    bool SaveScreenshot(const std::string& path);

private:
    friend class CLoginingPanelWnd;
    void Run();

    CLoginPanelStatus m_status;
    os::WindowHandle m_hNotify = 0;
    std::function<void(uint32_t)> m_report;
    bool m_bUseScreen = false;
    float m_fScale = 1.0f;
    std::u16string m_strAccount;

    os::Thread m_thread;
    mutable std::mutex m_lock;
    os::WindowHandle m_hWnd = 0;
    CLoginingPanelWnd* m_pWnd = nullptr;
    std::condition_variable m_cv;
    bool m_bCreated = false;
    bool m_bEnded = false;
    std::u16string m_strShownTip;

    std::atomic<bool> m_bCancelEnabled{true};
    std::atomic<bool> m_bShown{false};
    std::atomic<bool> m_bMinimized{false};
    std::atomic<bool> m_bOnScreen{false};
    // The screen position, x in the high half (m_bPlaced once one is known).
    std::atomic<int64_t> m_nScreenPos{0};
    std::atomic<bool> m_bPlaced{false};
    std::atomic<int> m_nFrame{0};
    std::atomic<int> m_nFrames{0};
    std::atomic<uint32_t> m_nPaints{0};
};
