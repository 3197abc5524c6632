/*
 * Runs the report schedule and sends the report bodies. Init asks for the strategy, and its reply
 * or time-out comes back through OnReply or OnTimeOut, which arm the timer. Each tick only
 * notifies the shell; the bodies arrive separately through OnTimeReport and RealtimeReport, and
 * both end in Send. The flags from the strategy decide which real-time types pass, while timed
 * reports do not depend on them.
 */
#include "engine/contacts/datareport.h"

#include <limits>

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"

namespace {

constexpr const char* kModule = "DataReport";
constexpr uint32_t kMinuteMs = 60000;

}  // namespace

void CDataReport::Init() {
    IM_CORE_THREAD_ONLY();
    auto* rq = tag_pt_dr_strategy_rq::CreateInstance();
    rq->wCmd = CMD_CS_DR_STRATEGY;
    bool sent = GetCSSender()->SendData(rq, &m_strategyCodec, this);
    rq->UnlockRelease();
    IMLog(2, kModule, "Init to get Strategy bRet[%d]", sent ? 1 : 0);
}

void CDataReport::Stop() {
    IM_CORE_THREAD_ONLY();
    ctimer_kill(this, kTimerReport);
    // Makes GetIntervalMs answer 0 again, its value for no running timer.
    m_dwIntervalMs = 0;
}

void CDataReport::ArmTimer(uint32_t dwMinutes) {
    // A zero interval would fire on every pass of the core thread.
    if (dwMinutes == 0) dwMinutes = kDefaultIntervalMinutes;
    // Integer division gives 71582 minutes. One more, 71583 * 60000, would wrap in 32 bits to
    // 12704 ms, a timer of about 13 seconds.
    constexpr uint32_t kMaxMinutes = std::numeric_limits<uint32_t>::max() / kMinuteMs;
    if (dwMinutes > kMaxMinutes) dwMinutes = kMaxMinutes;
    m_dwIntervalMs = dwMinutes * kMinuteMs;
    // Setting a standing timer again would keep its first interval.
    ctimer_kill(this, kTimerReport);
    ctimer_set(m_dwIntervalMs, this, kTimerReport, false);
}

void CDataReport::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId != kTimerReport) return;
    IMLog(2, kModule, "OnTimer to notify app data report");
    if (IIMNotify* n = GetIMNotify()) n->OnTimerDataReport();
}

// Takes over the caller's reference to the request and releases it whether or not the send worked,
// so callers must not touch rq afterwards.
bool CDataReport::Send(tag_pt_datareport_rq* rq) {
    rq->wCmd = CMD_CS_DATAREPORT;
    rq->cTryTimes = 6;
    bool sent = GetCSSender()->SendData(rq, &m_reportCodec, this);
    rq->UnlockRelease();
    return sent;
}

bool CDataReport::OnTimeReport(const tag_st_buf& payload, uint32_t dwMode) {
    IM_CORE_THREAD_ONLY();
    IMLog(2, kModule, "OnTime Report bLogout[%d]", dwMode == kModeLogout ? 1 : 0);
    if (payload.dwLen == 0 || payload.dwLen > kMaxTimedPayload) {
        IMLog(1, kModule, "TLV len too long，length:%d", int(payload.dwLen));
        return false;
    }
    auto* rq = tag_pt_datareport_rq::CreateInstance();
    rq->cSubCmd = DR_SUB_TIMED;
    // Only kModeKind1 gives kind 1; a logout report goes out as kind 0, like a plain timed one.
    rq->wKind = dwMode == kModeKind1 ? 1 : 0;
    rq->bufPayload = payload;
    if (dwMode == kModeLogout) {
        // Sent while logging out: quick tries before the connection goes.
        rq->dwInterval = 500;
        rq->cReserved = 3;
    }
    bool sent = Send(rq);
    IMLog(2, kModule, "OnTimeReport %u,bRet:%d", payload.dwLen, sent ? 1 : 0);
    return sent;
}

bool CDataReport::RealtimeReport(uint32_t dwType, const tag_st_buf& payload) {
    IM_CORE_THREAD_ONLY();
    if (payload.IsEmpty()) return false;
    // Before a strategy reply has filled the flags they are empty, so every type is refused here.
    if (!IsNeedReportForCSRT(m_bufRealtimeFlags, dwType)) {
        IMLog(2, kModule, "?_\\ RealtimeReport fail, IsNeedReportForCSRT fail");
        return false;
    }
    auto* rq = tag_pt_datareport_rq::CreateInstance();
    rq->cSubCmd = DR_SUB_REALTIME;
    // The cast loses nothing, as the check above refuses types over 255.
    rq->cRTType = uint8_t(dwType);
    rq->bufPayload = payload;
    bool sent = Send(rq);
    IMLog(2, kModule, "RealtimeReport cDRType[%d] ulen[%u],bRet[%d]", int(dwType), payload.dwLen, sent ? 1 : 0);
    return sent;
}

// Both codecs report to this one sink, so the type of the reply record tells which request was
// answered. A strategy reply replaces the flags and re-arms the timer: 30 minutes become 1800000
// ms. A report reply is only logged.
int CDataReport::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    if (auto* rs = dynamic_cast<tag_pt_dr_strategy_rs*>(pRs)) {
        m_bufRealtimeFlags = rs->bufRealtimeFlags;
        ArmTimer(rs->dwIntervalMinutes);
        IMLog(2, kModule, "get the strategy，ontime report：%u minute”", rs->dwIntervalMinutes);
    } else if (auto* rs = dynamic_cast<tag_pt_datareport_rs*>(pRs)) {
        IMLog(rs->cResult == 0 ? 2 : 1, kModule, "OnReply subcmd[%d] cResult[%d]", int(rs->cSubCmd),
              int(rs->cResult));
    }
    (void)pRq;
    return true;
}

int CDataReport::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (dynamic_cast<tag_pt_dr_strategy_rq*>(pRq)) {
        IMLog(1, kModule, "OnTimeOut CS GetDataReport Strategy set default time interval [60 minute]");
        // Without an answer the timed reports still run, every 3600000 ms; the real-time flags
        // keep their earlier content.
        ArmTimer(kDefaultIntervalMinutes);
        IMLog(2, kModule, "set time report：60 miniute");
    } else if (auto* rq = dynamic_cast<tag_pt_datareport_rq*>(pRq)) {
        IMLog(1, kModule, "OnTimeOut CS DataReport subcmd[%d]  ????", int(rq->cSubCmd));
    }
    return true;
}

CDataReport* GetDataReport() {
    static CDataReport* report = new CWeakFinal<CDataReport>;
    return report;
}
