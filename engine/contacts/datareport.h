#pragma once
// CDataReport: the usage reports. At sign-in it asks the server for the
// report strategy (how often the timed report is wanted, which real-time
// reports are wanted), tells the shell on that schedule to collect its
// counters (OnTimerDataReport), and sends the shell's report bodies, checked
// for size and framed with a CRC-32. Core thread only; a single instance made
// by GetDataReport.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/contacts/datareport_codecs.h"
#include "engine/core/msgqueue.h"
#include "engine/net/netsendsink.h"

class CDataReport : public IZRNetSendSinkSafe, public CTimerSinkSafe {
public:
    static constexpr uint32_t kTimerReport = 1;
    // Longest timed-report payload.
    static constexpr uint32_t kMaxTimedPayload = 710;
    static constexpr uint32_t kDefaultIntervalMinutes = 60;
    // Report modes of OnTimeReport.
    enum : uint32_t { kModeTimed = 0, kModeLogout = 1, kModeKind1 = 2 };

    CDataReport() = default;
    CDataReport(const CDataReport&) = delete;
    CDataReport& operator=(const CDataReport&) = delete;

    // Asks for the strategy (the sign-in succeeded).
    void Init();
    // Stops the report timer (the session ended); the real-time flags stay.
    void Stop();

    // False for an empty payload or one longer than 710 bytes, else the send result.
    bool OnTimeReport(const tag_st_buf& payload, uint32_t dwMode);
    // False for an empty payload or a type the strategy does not want, else the send result.
    bool RealtimeReport(uint32_t dwType, const tag_st_buf& payload);

    // The report interval in force, 0 while no strategy has set the timer.
    uint32_t GetIntervalMs() const { return m_dwIntervalMs; }
    const tag_st_buf& GetRealtimeFlags() const { return m_bufRealtimeFlags; }

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    // CTimerSink
    void OnTimer(uint32_t dwTimerId) override;

private:
    // Runs the report timer with a new interval (re-armed, not kept).
    void ArmTimer(uint32_t dwMinutes);
    bool Send(tag_pt_datareport_rq* pRq);

    CCsDataReportCodec m_reportCodec;
    CDRStrategyCodec m_strategyCodec;
    tag_st_buf m_bufRealtimeFlags;
    uint32_t m_dwIntervalMs = 0;
};

CDataReport* GetDataReport();
