#pragma once
// INetConnectionDetecter and CZRNetConnectionDetecter: watches the network
// while the user is signed in and tells the sink when it breaks and when it
// is back, polling the base library's Network_IsNetConnectionOK every 3 s on
// a UI-thread timer.
//
// A tick does something only when a break is reported, or when the detector
// is trusted and the network is down or changed. While none of that can come
// (no break reported, and untrusted or the network up and unchanged), the
// detector sleeps without a timer until the base library's watch tells of a
// change (or Start, Stop or a suspend notice); it then ticks again on the same
// 3-second grid, the process-wide tick counter raised by the ticks it slept
// through, so that every trace line and sink call falls on the tick where the
// plain 3-second timer puts it. Where the kernel's notices cannot be had the
// timer runs throughout.
//
// The main window's use:
//   CComSinkPtr<CNetConnectionCallBack<CMainWnd>> m_netSink{this};
//   m_netSink->m_pfnOnNetConnectionBroken = &CMainWnd::OnNetConnectionBroken;
//   m_netSink->m_pfnOnNetConnectionAvailable = &CMainWnd::OnNetConnectionAvailable;
//   CreateNetConnectionDetecter(&m_pNetDetect); m_pNetDetect->SetSink(m_netSink.Get()); m_pNetDetect->Start();
//   system suspend / resume: m_pNetDetect->OnSystemSuspend(0 / 1);
//   teardown: SetSink(nullptr), Stop(), Release().
//
// The trusted flag is the network's state at Start and changes only there: a
// detector started while the network was down never reports a loss from its
// poll (only a suspend does), and reports the return at the first tick after
// such a loss, whatever the network's state.
#include <cstdint>

#include "shell/bindings/ComSinkPtr.h"
#include "shell/bindings/HVInterfaces.h"
#include "shell/bindings/HVSinks.h"
#include "shell/services/DispatchObject.h"

// {4271BAD1-A5D2-4394-ADAA-D5B11DCBF91D}
inline constexpr zr::CLSID CLSID_CZRNetConnectionDetecter{
    0x4271BAD1, 0xA5D2, 0x4394, {0xAD, 0xAA, 0xD5, 0xB1, 0x1D, 0xCB, 0xF9, 0x1D}};

struct INetConnectionCallBack : zr::IUnknown {
    static constexpr zr::IID kIID{0x6B14E2A9, 0x03D7, 0x4F5C, {0x91, 0x8A, 0x2E, 0x4D, 0x70, 0xB3, 0xC5, 0x18}};
    virtual HRESULT OnNetConnectionBroken() = 0;
    virtual HRESULT OnNetConnectionAvailable() = 0;

protected:
    ~INetConnectionCallBack() = default;
};

template <class T>
class CNetConnectionCallBack : public CComSink<INetConnectionCallBack, T> {
public:
    using CComSink<INetConnectionCallBack, T>::CComSink;
    HRESULT (T::*m_pfnOnNetConnectionBroken)() = nullptr;
    HRESULT (T::*m_pfnOnNetConnectionAvailable)() = nullptr;
    HRESULT OnNetConnectionBroken() override {
        COMSINK_CALL("OnNetConnectionBroken", "NetConnectionDetecter", 40, m_pfnOnNetConnectionBroken);
    }
    HRESULT OnNetConnectionAvailable() override {
        COMSINK_CALL("OnNetConnectionAvailable", "NetConnectionDetecter", 41, m_pfnOnNetConnectionAvailable);
    }
    void ClearCallbacks() override {
        m_pfnOnNetConnectionBroken = nullptr;
        m_pfnOnNetConnectionAvailable = nullptr;
    }
};

struct INetConnectionDetecter : IDispatch {
    static constexpr zr::IID kIID{0x2C8F5D31, 0x7A64, 0x4B1E, {0x8D, 0x29, 0x5F, 0x03, 0xE7, 0x6A, 0x94, 0xB2}};
    // The sink is held with a reference until it is replaced.
    virtual HRESULT SetSink(INetConnectionCallBack* sink) = 0;
    // Non-zero when the network is up now.
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;

protected:
    ~INetConnectionDetecter() = default;
};

class CZRNetConnectionDetecter final : public CDispatchObject<INetConnectionDetecter> {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRNetConnectionDetecter Object";
    static constexpr const char16_t* kProgId = u"CZRNetConnectionDetecter.CZRNetConnec.1";
    static constexpr uint32_t kTimerDetect = 2;
    static constexpr uint32_t kPeriodMs = 3000;

    CZRNetConnectionDetecter();
    CZRNetConnectionDetecter(const CZRNetConnectionDetecter&) = delete;
    CZRNetConnectionDetecter& operator=(const CZRNetConnectionDetecter&) = delete;

    HRESULT SetSink(INetConnectionCallBack* sink) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    // 1: the system resumed; 0: it is suspending.
    HRESULT OnSystemSuspend(uint32_t flag);
    HRESULT OnNetDetectTimer(uint32_t id);

    bool IsRunning() const { return m_bRunning; }
    // No timer set until the network changes (tests).
    bool IsAsleep() const { return m_bAsleep; }
    bool IsTrusted() const { return m_bTrusted; }
    bool IsBrokenReported() const { return m_bBroken; }
    // The process-wide tick counter (tests).
    static uint32_t TickCounter();
    static void ResetTickCounterForTests();

private:
    ~CZRNetConnectionDetecter() override;
    void ReportBroken(uint32_t line, const char16_t* text);
    void Notify(bool broken);
    // Timer 2 every 3 s from the tick count firstDue on.
    void Arm(uint32_t firstDue);
    void Watch();
    void Unwatch();
    // At the end of Start and of a tick: sleeps when no tick can do anything
    // until the network changes.
    void MaybeSleep();
    // Ends the sleep; the ticks it skipped up to limit (limit included or not)
    // raise the counter.
    void Awake(uint32_t limit, bool inclusive);
    void OnNetworkChanged(uint32_t when);
    // The sleep's skipped ticks before (or through) limit.
    uint32_t Skipped(uint32_t limit, bool inclusive) const;
    // Settles the skipped ticks of every other sleeping detector before limit.
    static void SettleSleepers(uint32_t limit, const CZRNetConnectionDetecter* except);

    bool m_bRunning = false;
    bool m_bTrusted = false;
    bool m_bBroken = false;
    bool m_bAsleep = false;
    // The grid time of the next tick (ticks of os::GetTickCount).
    uint32_t m_nextDue = 0;
    uint64_t m_watch = 0;
    zr::ComPtr<INetConnectionCallBack> m_pSink;
    CComSinkPtr<CZRTimerCallback<CZRNetConnectionDetecter>> m_timerSink{this};
};

// A new detector with one reference.
HRESULT CreateNetConnectionDetecter(CZRNetConnectionDetecter** out);
