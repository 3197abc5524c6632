#pragma once
// IReconnectMgr: the count-down to an automatic sign-in after the connection
// to the service was lost, shown in a bubble tip by the notification-area
// icon while the mouse rests on it, with "Reconnect" and "Cancel" links.
//
// The main window's use:
//   CComSinkPtr<CReconnectCallBack<CMainWnd>> m_reconnectSink{this};
//   m_reconnectSink->m_pfnOnReconnectMessage = &CMainWnd::OnReconnectMessage;  // (0, 0) sign in now, (0, 1) cancelled
//   CreateReconnectMgr(&m_pReconnect); m_pReconnect->SetSink(m_reconnectSink.Get());
//   network lost: m_pReconnect->Start(); network back: m_pReconnect->MarkReconnecting();
//   sign-in result of a re-login: Pause(0) after success, Pause(1) after a failure;
//   icon hover: ForwardToTip(&rc), tray GetPopupPlacement(w, h, &p), OnTrayHover(cx, cy, p) (0: the tip
//   takes over, switch the icon's own tip off), icon left: OnTrayLeave().
//   Desktops without hover reports: MirrorToTray(tray, idleTip) puts the count-down in the icon's tip.
#include <cstdint>

#include "shell/bindings/ComSinkPtr.h"
#include "shell/bindings/HVInterfaces.h"
#include "shell/services/ITaskTray.h"

// {5E8A1513-D324-4167-94D4-57F205BE0934}
inline constexpr zr::CLSID CLSID_CZRReconnectMgr{0x5E8A1513, 0xD324, 0x4167, {0x94, 0xD4, 0x57, 0xF2, 0x05, 0xBE, 0x09, 0x34}};

struct IReconnectCallBack : zr::IUnknown {
    static constexpr zr::IID kIID{0x1D0C6B3E, 0x4F27, 0x4A8E, {0x9B, 0x52, 0x3C, 0x7A, 0x10, 0xE4, 0x66, 0x21}};
    // a is 0; b 0: sign in again now, 1: the user cancelled.
    virtual HRESULT OnReconnectMessage(uint32_t a, uint32_t b) = 0;

protected:
    ~IReconnectCallBack() = default;
};

template <class T>
class CReconnectCallBack : public CComSink<IReconnectCallBack, T> {
public:
    using CComSink<IReconnectCallBack, T>::CComSink;
    HRESULT (T::*m_pfnOnReconnectMessage)(uint32_t, uint32_t) = nullptr;
    HRESULT OnReconnectMessage(uint32_t a, uint32_t b) override {
        COMSINK_CALL("OnReconnectMessage", "IReconnectMgr", 37, m_pfnOnReconnectMessage, a, b);
    }
    void ClearCallbacks() override { m_pfnOnReconnectMessage = nullptr; }
};

// UI thread (each operation asserts it). Results: 0, or 1 where the operation says so.
struct IReconnectMgr : IDispatch {
    static constexpr zr::IID kIID{0x7F2B5C10, 0x8E31, 0x4D6A, {0xB0, 0x47, 0x29, 0xC6, 0x3D, 0x81, 0x5E, 0x93}};
    virtual HRESULT SetSink(IReconnectCallBack* sink) = 0;
    // The tip window's screen rectangle; E_FAIL without a tip window.
    virtual HRESULT ForwardToTip(TrayRect* rect) = 0;
    // 1 when stopped or not enabled (nothing is shown).
    virtual HRESULT OnTrayHover(int32_t x, int32_t y, int32_t placement) = 0;
    virtual HRESULT OnTrayLeave() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Reserved() = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT MarkReconnecting() = 0;
    virtual HRESULT Pause(uint32_t flag) = 0;
    // While counting down, the tip text also goes to the tray's own tip and
    // the tray reports the pointer resting on its icon (SetHoverWatch);
    // idleTip is put back and the hover given up when the count-down ends.
    // Null stops mirroring.
    virtual HRESULT MirrorToTray(ITaskTray* tray, const char16_t* idleTip) = 0;

protected:
    ~IReconnectMgr() = default;
};

// A new reconnect manager with one reference.
HRESULT CreateReconnectMgr(IReconnectMgr** out);
