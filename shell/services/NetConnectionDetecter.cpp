#include "shell/services/NetConnectionDetecter.h"

#include <algorithm>
#include <vector>

#include "platform/baselib/network.h"
#include "platform/os/clock.h"
#include "platform/os/threadkind.h"
#include "shell/services/TraceLog.h"

namespace {

constexpr const char16_t* kFile = u"NetConnectionDetecter";
constexpr const char16_t* kTimerFn = u"CZRNetConnectionDetecter::OnNetDetectTimer";

// Shared by every detector of the process (all on the UI thread); never reset.
std::atomic<uint32_t> g_tick{0};

// The detectors asleep now (UI thread).
std::vector<CZRNetConnectionDetecter*>& Sleepers() {
    static auto* v = new std::vector<CZRNetConnectionDetecter*>;
    return *v;
}

bool Before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace

HRESULT CreateNetConnectionDetecter(CZRNetConnectionDetecter** out) {
    if (!out) return E_POINTER;
    *out = new CZRNetConnectionDetecter();
    return S_OK;
}

uint32_t CZRNetConnectionDetecter::TickCounter() {
    // With the ticks that sleeping detectors let pass up to now.
    uint32_t n = g_tick.load();
    const uint32_t now = os::GetTickCount();
    for (const CZRNetConnectionDetecter* d : Sleepers()) n += d->Skipped(now, true);
    return n;
}
void CZRNetConnectionDetecter::ResetTickCounterForTests() { g_tick.store(0); }

CZRNetConnectionDetecter::CZRNetConnectionDetecter() {
    m_timerSink->m_pfnOnTimer = &CZRNetConnectionDetecter::OnNetDetectTimer;
}

CZRNetConnectionDetecter::~CZRNetConnectionDetecter() {
    auto& sleepers = Sleepers();
    sleepers.erase(std::remove(sleepers.begin(), sleepers.end(), this), sleepers.end());
    Unwatch();
    if (m_bRunning) ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerDetect);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
}

HRESULT CZRNetConnectionDetecter::SetSink(INetConnectionCallBack* sink) {
    IM_THREAD_ONLY(kUi);
    m_pSink = sink;
    return S_OK;
}

void CZRNetConnectionDetecter::Arm(uint32_t firstDue) {
    m_nextDue = firstDue;
    ZRTimer::SetIntervalAt(firstDue, kPeriodMs, m_timerSink.Get(), kTimerDetect);
}

void CZRNetConnectionDetecter::Watch() {
    if (m_watch) return;
    m_watch = Network_WatchChanges([this](uint32_t when) { OnNetworkChanged(when); });
}

void CZRNetConnectionDetecter::Unwatch() {
    if (!m_watch) return;
    const uint64_t id = m_watch;
    m_watch = 0;
    Network_UnwatchChanges(id);
}

HRESULT CZRNetConnectionDetecter::Start() {
    IM_THREAD_ONLY(kUi);
    m_bBroken = false;
    Stop();
    m_bRunning = true;
    // Watched before the look below, so that no change after it goes unheard.
    Watch();
    Arm(os::GetTickCount() + kPeriodMs);
    const int up = Network_IsNetConnectionOK(nullptr);
    m_bTrusted = up != 0;
    MaybeSleep();
    return up;
}

HRESULT CZRNetConnectionDetecter::Stop() {
    IM_THREAD_ONLY(kUi);
    if (m_bRunning) {
        if (m_bAsleep) Awake(os::GetTickCount(), true);
        m_bRunning = false;
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerDetect);
    }
    Unwatch();
    return S_OK;
}

uint32_t CZRNetConnectionDetecter::Skipped(uint32_t limit, bool inclusive) const {
    if (!m_bAsleep) return 0;
    if (Before(limit, m_nextDue) || (!inclusive && limit == m_nextDue)) return 0;
    const uint32_t span = limit - m_nextDue - (inclusive ? 0 : 1);
    return span / kPeriodMs + 1;
}

void CZRNetConnectionDetecter::Awake(uint32_t limit, bool inclusive) {
    if (!m_bAsleep) return;
    const uint32_t skipped = Skipped(limit, inclusive);
    g_tick.fetch_add(skipped);
    m_nextDue += skipped * kPeriodMs;
    m_bAsleep = false;
    auto& sleepers = Sleepers();
    sleepers.erase(std::remove(sleepers.begin(), sleepers.end(), this), sleepers.end());
}

void CZRNetConnectionDetecter::SettleSleepers(uint32_t limit, const CZRNetConnectionDetecter* except) {
    for (CZRNetConnectionDetecter* d : Sleepers()) {
        if (d == except) continue;
        const uint32_t skipped = d->Skipped(limit, false);
        g_tick.fetch_add(skipped);
        d->m_nextDue += skipped * kPeriodMs;
    }
}

void CZRNetConnectionDetecter::MaybeSleep() {
    // A reported break is watched by the poll; so is a network that cannot be
    // watched. Otherwise the ticks until the next change would each find what
    // the last look found (up and unchanged, or untrusted): they only count.
    if (!m_bRunning || m_bAsleep || m_bBroken || !m_watch || !Network_ChangesWatched()) return;
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerDetect);
    m_bAsleep = true;
    Sleepers().push_back(this);
}

void CZRNetConnectionDetecter::OnNetworkChanged(uint32_t when) {
    IM_THREAD_ONLY(kUi);
    // An untrusted detector's ticks do nothing whatever the network does,
    // until a suspend reports a break.
    if (!m_bAsleep || !m_bTrusted) return;
    // The ticks up to the change (one due at its very moment ran before it)
    // found the network as it was; from the first one after it on, they tick
    // again (one already passed fires now, late, as the timer does).
    Awake(when, true);
    Arm(m_nextDue);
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
    Awake(os::GetTickCount(), true);
    if (flag == 1) {
        Arm(os::GetTickCount() + kPeriodMs);
        m_bRunning = true;
        Watch();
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
    zr::ComPtr<INetConnectionDetecter> keep(this);
    // The grid moves on as the timer's does: a late tick stands for every
    // grid time it passed and keeps the phase.
    const uint32_t now = os::GetTickCount();
    if (!Before(now, m_nextDue)) m_nextDue += kPeriodMs * ((now - m_nextDue) / kPeriodMs + 1);
    if (m_bBroken) {
        // A trusted detector waits for the network; an untrusted one cannot
        // tell, and reports the return at once.
        if (m_bTrusted && !Network_IsNetConnectionOK(nullptr)) return S_OK;
        TraceLog(kFile, 128, kTimerFn, 2, u"Login", u"%s", u"检测到网络重新连线");
        m_bBroken = false;
        Notify(false);
        MaybeSleep();
        return S_OK;
    }
    SettleSleepers(now, this);
    const uint32_t tick = g_tick.fetch_add(1);
    // Started while the network was down: the poll never reports a loss.
    if (!m_bTrusted) {
        MaybeSleep();
        return S_OK;
    }
    if (tick % 4 != 0) {
        if (!Network_IsNetConnectionOK(nullptr)) ReportBroken(118, u"检测到网络断线, 自动离线 2");
        MaybeSleep();
        return S_OK;
    }
    int changed = 0;
    if (!Network_IsNetConnectionOK(&changed))
        ReportBroken(103, u"检测到网络断线, 自动离线 1");
    else if (changed)
        ReportBroken(109, u"检测到网络切换, 先自动离线, 下次检测会重新连线");
    MaybeSleep();
    return S_OK;
}
