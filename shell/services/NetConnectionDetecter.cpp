#include "shell/services/NetConnectionDetecter.h"

#include "platform/baselib/network.h"
#include "platform/os/threadkind.h"
#include "shell/services/TraceLog.h"

namespace {

constexpr const char16_t* kFile = u"NetConnectionDetecter";
constexpr const char16_t* kTimerFn = u"CZRNetConnectionDetecter::OnNetDetectTimer";

// Shared by every detector of the process (all on the UI thread); never reset.
std::atomic<uint32_t> g_tick{0};

}  // namespace

HRESULT CreateNetConnectionDetecter(CZRNetConnectionDetecter** out) {
    if (!out) return E_POINTER;
    *out = new CZRNetConnectionDetecter();
    return S_OK;
}

uint32_t CZRNetConnectionDetecter::TickCounter() { return g_tick.load(); }
void CZRNetConnectionDetecter::ResetTickCounterForTests() { g_tick.store(0); }

CZRNetConnectionDetecter::CZRNetConnectionDetecter() {
    m_timerSink->m_pfnOnTimer = &CZRNetConnectionDetecter::OnNetDetectTimer;
}

CZRNetConnectionDetecter::~CZRNetConnectionDetecter() {
    if (m_bRunning) ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerDetect);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
}

HRESULT CZRNetConnectionDetecter::SetSink(INetConnectionCallBack* sink) {
    IM_THREAD_ONLY(kUi);
    m_pSink = sink;
    return S_OK;
}

HRESULT CZRNetConnectionDetecter::Start() {
    IM_THREAD_ONLY(kUi);
    m_bBroken = false;
    Stop();
    m_bRunning = true;
    ZRTimer::SetInterval(kPeriodMs, m_timerSink.Get(), kTimerDetect);
    const int up = Network_IsNetConnectionOK(nullptr);
    m_bTrusted = up != 0;
    return up;
}

HRESULT CZRNetConnectionDetecter::Stop() {
    IM_THREAD_ONLY(kUi);
    if (m_bRunning) {
        m_bRunning = false;
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerDetect);
    }
    return S_OK;
}

void CZRNetConnectionDetecter::Notify(bool broken) {
    zr::ComPtr<INetConnectionDetecter> keep(this);
    zr::ComPtr<INetConnectionCallBack> sink = m_pSink;
    if (!sink) return;
    if (broken)
        sink->OnNetConnectionBroken();
    else
        sink->OnNetConnectionAvailable();
}

void CZRNetConnectionDetecter::ReportBroken(uint32_t line, const char16_t* text) {
    TraceLog(kFile, line, kTimerFn, 2, u"Login", u"%s", text);
    m_bBroken = true;
    Notify(true);
}

HRESULT CZRNetConnectionDetecter::OnSystemSuspend(uint32_t flag) {
    IM_THREAD_ONLY(kUi);
    if (flag == 1) {
        ZRTimer::SetInterval(kPeriodMs, m_timerSink.Get(), kTimerDetect);
        m_bRunning = true;
        return S_OK;
    }
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerDetect);
    m_bRunning = false;
    if (!m_bBroken) {
        TraceLog(kFile, 74, u"CZRNetConnectionDetecter::OnSystemSuspend", 2, u"Login", u"%s",
                 u"检测到网络断线, 自动离线(假的), 收到系统休眠消息");
        m_bBroken = true;
        Notify(true);
    }
    return S_OK;
}

HRESULT CZRNetConnectionDetecter::OnNetDetectTimer(uint32_t id) {
    IM_THREAD_ONLY(kUi);
    if (id != kTimerDetect) return S_OK;
    if (m_bBroken) {
        // A trusted detector waits for the network; an untrusted one cannot
        // tell, and reports the return at once.
        if (m_bTrusted && !Network_IsNetConnectionOK(nullptr)) return S_OK;
        TraceLog(kFile, 128, kTimerFn, 2, u"Login", u"%s", u"检测到网络重新连线");
        m_bBroken = false;
        Notify(false);
        return S_OK;
    }
    const uint32_t tick = g_tick.fetch_add(1);
    // Started while the network was down: the poll never reports a loss.
    if (!m_bTrusted) return S_OK;
    if (tick % 4 != 0) {
        if (!Network_IsNetConnectionOK(nullptr)) ReportBroken(118, u"检测到网络断线, 自动离线 2");
        return S_OK;
    }
    int changed = 0;
    if (!Network_IsNetConnectionOK(&changed))
        ReportBroken(103, u"检测到网络断线, 自动离线 1");
    else if (changed)
        ReportBroken(109, u"检测到网络切换, 先自动离线, 下次检测会重新连线");
    return S_OK;
}
