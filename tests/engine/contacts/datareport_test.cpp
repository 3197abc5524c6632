// Usage reports against the loopback service: the strategy sets the report
// timer and the wanted real-time types; a later strategy's interval applies;
// timed reports up to 710 bytes go out with a CRC-32 that the service checks;
// the logout report tries quickly and often.
#include "engine/contacts/datareport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/signin/extcmd.h"
#include "tests/engine/contacts/selfinfo_fixture.h"

namespace {

using selfinfo_test::RunOnCore;
using selfinfo_test::WaitUntil;
using Strings = std::vector<std::string>;

constexpr uint32_t kMinute = 60000;

tag_st_buf Payload(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char('a' + i % 26));
    tag_st_buf b;
    b.Assign(s.data(), int(s.size()));
    return b;
}

class DataReport : public selfinfo_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        if (HasFatalFailure()) return;
        SignInAccount();
    }
    uint32_t Interval() {
        return OnCore([] { return GetDataReport()->GetIntervalMs(); });
    }
    // Asks for the strategy and waits until it is in force.
    void Strategy(const std::string& minutesAndFlags, uint32_t wantMs) {
        ASSERT_TRUE(SvcOk("selfinfo strategy " + minutesAndFlags));
        const int before = Requests(CMD_CS_DR_STRATEGY);
        RunOnCore([] { GetDataReport()->Init(); });
        ASSERT_TRUE(WaitUntil([&] { return Requests(CMD_CS_DR_STRATEGY) > before; }));
        ASSERT_TRUE(WaitUntil([&] { return Interval() == wantMs; })) << Interval();
    }
    template <class F>
    bool Core(F f) {
        return OnCore(f);
    }
    // The reports the service took, once it has n of them.
    std::string Reports(int n) {
        WaitUntil([&] { return svc->Count("selfinfo reports") >= n; });
        return Svc("selfinfo reports");
    }
};

TEST_F(DataReport, StrategySetsTheScheduleAndTheWantedTypes) {
    // Before any strategy nothing real-time is wanted.
    EXPECT_FALSE(Core([] { return GetDataReport()->RealtimeReport(2, Payload(3)); }));
    Strategy("15 0001", 15 * kMinute);
    for (uint32_t type : {0u, 1u, 3u, 258u})
        EXPECT_FALSE(Core([type] { return GetDataReport()->RealtimeReport(type, Payload(3)); })) << type;
    EXPECT_FALSE(Core([] { return GetDataReport()->RealtimeReport(2, tag_st_buf()); }));
    EXPECT_TRUE(Core([] { return GetDataReport()->RealtimeReport(2, Payload(3)); }));
    EXPECT_EQ(Reports(1), "ok 1 19:2:3:ok");

    Step(15 * kMinute - 5000);
    EXPECT_EQ(rec.Take(), Strings{});
    Step(5000);
    EXPECT_EQ(Events(1), Strings{"timer"});
    Step(15 * kMinute);
    EXPECT_EQ(Events(1), Strings{"timer"});

    // Stopped: no more, and the wanted types stay.
    RunOnCore([] { GetDataReport()->Stop(); });
    Step(15 * kMinute);
    EXPECT_EQ(rec.Take(), Strings{});
    EXPECT_TRUE(Core([] { return GetDataReport()->RealtimeReport(2, Payload(1)); }));
}

TEST_F(DataReport, ALaterStrategysIntervalApplies) {
    testsupport::LogCapture log;
    ASSERT_TRUE(SvcOk("cs fault silent 184"));
    RunOnCore([] { GetDataReport()->Init(); });
    Step(30000);
    ASSERT_TRUE(WaitUntil([&] { return Interval() == 60 * kMinute; }));
    EXPECT_TRUE(log.Contains("DataReport", "OnTimeOut CS GetDataReport Strategy set default time interval [60 minute]"));
    ASSERT_TRUE(SvcOk("cs fault none"));

    Strategy("15 -", 15 * kMinute);
    Step(15 * kMinute);
    EXPECT_EQ(Events(1), Strings{"timer"});
    // A strategy without an interval keeps the default instead of firing on every pass.
    Strategy("0 -", 60 * kMinute);
    Step(15 * kMinute);
    EXPECT_EQ(rec.Take(), Strings{});
}

TEST_F(DataReport, TimedReportsUpTo710BytesWithTheirCrcChecked) {
    testsupport::LogCapture log;
    EXPECT_TRUE(Core([] { return GetDataReport()->OnTimeReport(Payload(710), CDataReport::kModeTimed); }));
    EXPECT_FALSE(Core([] { return GetDataReport()->OnTimeReport(Payload(711), CDataReport::kModeTimed); }));
    EXPECT_TRUE(log.Contains("DataReport", "TLV len too long，length:711"));
    EXPECT_FALSE(Core([] { return GetDataReport()->OnTimeReport(tag_st_buf(), CDataReport::kModeTimed); }));
    EXPECT_TRUE(Core([] { return GetDataReport()->OnTimeReport(Payload(5), CDataReport::kModeKind1); }));
    EXPECT_EQ(Reports(2), "ok 2 18:0:710:ok 18:1:5:ok");
    EXPECT_EQ(Requests(CMD_CS_DATAREPORT), 2);
    // The service tells who sent each report.
    EXPECT_EQ(Svc("selfinfo report 1"), "ok " + std::to_string(signin_test::kUin) + " 6162636465");
    EXPECT_EQ(Svc("selfinfo report 2"), "err none");

    // The service checks: a body with a wrong CRC is answered with result 1.
    tag_st_buf bad;
    bad.Assign("\x13\x02" "abc" "\x00\x00\x00\x00", 9);
    RunOnCore([&] { GetExtCmdHelper()->SendCSCmd(CMD_CS_DATAREPORT, 1, bad, 0); });
    EXPECT_EQ(Events(1), Strings{"cscmd 185 0 19 1"});
    EXPECT_EQ(Reports(3), "ok 3 18:0:710:ok 18:1:5:ok 19:2:3:bad");
}

TEST_F(DataReport, LogoutReportTriesQuicklyAndOften) {
    ASSERT_TRUE(SvcOk("cs fault silent 185"));
    // Read while the requests wait: on the core thread, before it sends again.
    Strings seen;
    RunOnCore([&] {
        EXPECT_TRUE(GetDataReport()->OnTimeReport(Payload(4), CDataReport::kModeLogout));
        EXPECT_TRUE(GetDataReport()->OnTimeReport(Payload(4), CDataReport::kModeTimed));
        std::vector<tag_pt_cs_rq*> pending;
        GetCSSender()->GetPendingRequests(CMD_CS_DATAREPORT, pending);
        for (tag_pt_cs_rq* rq : pending) {
            seen.push_back(std::to_string(rq->dwInterval) + "/" + std::to_string(rq->cTryTimes) + "/" +
                           std::to_string(rq->cReserved));
            rq->UnlockRelease();
        }
    });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (Strings{"500/6/3", "8000/6/1"}));
}

}  // namespace
