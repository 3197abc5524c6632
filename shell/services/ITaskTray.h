#pragma once
// ITaskTray: the program's one icon in the notification area (NotifyArea.h),
// with a static icon, numbered animated icon sets, a tip, a menu and the
// mouse messages of the icon reported to a sink on the UI thread.
//
// The main window's use:
//   CComSinkPtr<CTaskTrayCallBack<CMainWnd>> m_traySink{this};
//   m_traySink->m_pfnOnTrayMessage = &CMainWnd::OnTrayMessage;        // (icon id, mouse message)
//   m_traySink->m_pfnOnTrayMenuCommand = &CMainWnd::OnTrayMenuCommand; // (command of a TrayMenuItem)
//   CreateTaskTray(&m_pTray); m_pTray->SetSink(m_traySink.Get());
//   m_pTray->SetIcon(LoadTrayIcon(u"theme:Ico\\16\\ylocam_offline.ico", 16), true);
//   m_pTray->SetTip(LoadPlatformString(u"YloVideo_TitleText"));
//   m_pTray->SetMenu(items, n);   // what the desktop shows on a right click
//   ... at teardown: m_pTray->SetSink(nullptr); m_pTray->RemoveIcon(); m_pTray->Release();
// A click reaches the sink as WM_LBUTTONUP one double-click time later, a
// double click as WM_LBUTTONDBLCLK, a right click (or the desktop opening
// the menu) as WM_RBUTTONDOWN and WM_RBUTTONUP, a chosen menu item as
// OnTrayMenuCommand. Once a click told where the icon is, and while
// SetHoverWatch is on, the pointer resting on it comes as WM_MOUSEMOVE and its
// leaving as WM_MOUSELEAVE (X displays).
#include <cstdint>

#include "platform/baselib/zrcom.h"
#include "platform/os/winmsg.h"
#include "shell/bindings/ComSinkPtr.h"
#include "shell/services/NotifyArea.h"
#include "shell/services/TrayIcons.h"

// {C5BC959B-3412-481C-9F96-D4FE4578B66F}
inline constexpr zr::CLSID CLSID_CTaskTray{0xC5BC959B, 0x3412, 0x481C, {0x9F, 0x96, 0xD4, 0xFE, 0x45, 0x78, 0xB6, 0x6F}};

struct TrayRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Where a popup may open next to the icon (GetPopupPlacement).
enum : int32_t {
    TRAY_POPUP_BR = 0,  // the popup's bottom-right corner at the icon ("bubbletipBR")
    TRAY_POPUP_BL = 1,  // bottom-left ("bubbletipBL")
    TRAY_POPUP_TL = 2,  // top-left ("bubbletipTL")
    TRAY_POPUP_TR = 3,  // top-right ("bubbletipTR")
};

struct ITaskTrayCallBack : zr::IUnknown {
    static constexpr zr::IID kIID{0x5A3C1E70, 0x2B9D, 0x4C61, {0x8E, 0x14, 0x6F, 0x20, 0x9B, 0x3A, 0x71, 0xC2}};
    // (icon id, mouse message); (0, 2) when the receiver window went away.
    virtual HRESULT OnTrayMessage(uint32_t iconId, uint32_t message) = 0;
    // A menu item of SetMenu was chosen.
    virtual HRESULT OnTrayMenuCommand(uint32_t command) = 0;

protected:
    ~ITaskTrayCallBack() = default;
};

template <class T>
class CTaskTrayCallBack : public CComSink<ITaskTrayCallBack, T> {
public:
    using CComSink<ITaskTrayCallBack, T>::CComSink;
    HRESULT (T::*m_pfnOnTrayMessage)(uint32_t, uint32_t) = nullptr;
    HRESULT (T::*m_pfnOnTrayMenuCommand)(uint32_t) = nullptr;
    HRESULT OnTrayMessage(uint32_t iconId, uint32_t message) override {
        COMSINK_CALL("OnTrayMessage", "ITaskTray", 44, m_pfnOnTrayMessage, iconId, message);
    }
    HRESULT OnTrayMenuCommand(uint32_t command) override {
        COMSINK_CALL("OnTrayMenuCommand", "ITaskTray", 46, m_pfnOnTrayMenuCommand, command);
    }
    void ClearCallbacks() override {
        m_pfnOnTrayMessage = nullptr;
        m_pfnOnTrayMenuCommand = nullptr;
    }
};

// Every operation runs on the UI thread (asserted); 0 is success.
struct ITaskTray : zr::IUnknown {
    static constexpr zr::IID kIID{0x3E1F7A24, 0x6C0B, 0x4D95, {0xA7, 0x32, 0x1B, 0x8E, 0x55, 0x40, 0xC9, 0x0D}};
    // Makes the receiver window when needed and stores the sink (null detaches it).
    virtual HRESULT SetSink(ITaskTrayCallBack* sink) = 0;
    // Replaces the static icon (destroying the old one when it was owned).
    virtual HRESULT SetIcon(HICON icon, bool owned) = 0;
    // The tip (at most 127 characters reach the desktop).
    virtual HRESULT SetTip(const char16_t* text) = 0;
    // 1 (S_FALSE) when unchanged.
    virtual HRESULT EnableTip(bool on) = 0;
    // A copy of the icons becomes set *id; the set owns the icons when owned is set.
    virtual HRESULT AddIconSet(const HICON* icons, uint16_t count, bool owned, uint32_t intervalMs, uint32_t* id) = 0;
    virtual HRESULT ShowIconSet(uint32_t id) = 0;
    virtual HRESULT ShowFirstIcon(uint32_t id) = 0;
    virtual HRESULT RemoveIconSet(uint32_t id) = 0;
    // The icon's screen rectangle, as far as the desktop told it (E_FAIL before that).
    virtual HRESULT GetIconRect(TrayRect* rect) = 0;
    // Takes the icon off the desktop for good and frees every icon.
    virtual HRESULT RemoveIcon() = 0;
    // The receiver window (E_NOINTERFACE when there is none).
    virtual HRESULT GetReceiver(os::WindowHandle* window) = 0;
    // TRAY_POPUP_* for a popup of that size, E_FAIL when none fits the screen.
    virtual HRESULT GetPopupPlacement(int32_t width, int32_t height, int32_t* placement) = 0;
    virtual HRESULT ShowIcon(bool show) = 0;
    virtual HRESULT GetState(bool* shown) = 0;
    // The menu the desktop shows for the icon; chosen items come to the sink.
    // Without one (count 0) a right click comes as WM_RBUTTONDOWN and
    // WM_RBUTTONUP and the owner shows a menu of its own.
    virtual HRESULT SetMenu(const TrayMenuItem* items, size_t count) = 0;
    // On: the pointer resting on the icon is to come as WM_MOUSEMOVE and its
    // leaving as WM_MOUSELEAVE (the owner shows a tip on the hover). Off (the
    // start): the pointer is not watched once it is off the icon.
    virtual HRESULT SetHoverWatch(bool on) = 0;

protected:
    ~ITaskTray() = default;
};

// A new tray object with one reference.
HRESULT CreateTaskTray(ITaskTray** out);
