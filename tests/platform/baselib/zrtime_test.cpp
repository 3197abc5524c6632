/*
 * Checks calendar fields, formats, time spans and the time corrected by a server's. The zone is
 * fixed to UTC and the clock moved by hand, so the expected values hold on any machine.
 */
#include "platform/baselib/zrtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "tests/platform/baselib/testutil.h"

namespace {

class ZRTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(ZRTimeTest, CalendarFieldsAndFormats) {
    CZRTime t(2026, 3, 5, 9, 7, 30);
    EXPECT_EQ(t.GetYear(), 2026);
    EXPECT_EQ(t.GetMonth(), 3);
    EXPECT_EQ(t.GetDay(), 5);
    EXPECT_EQ(t.GetHour(), 9);
    EXPECT_EQ(t.GetMinute(), 7);
    // Sunday counts as 1.
    EXPECT_EQ(t.GetDayOfWeek(), 5);  // a Thursday
    EXPECT_EQ(t.Format(u"%H:%M"), u"09:07");
    // The # drops the leading zero.
    EXPECT_EQ(t.Format(u"%#m月%#d日"), u"3月5日");
    EXPECT_EQ(t.Format(u"%Y年%#m月%#d日"), u"2026年3月5日");
    CZRTime later = t + CZRTimeSpan(1, 2, 3, 4);
    CZRTimeSpan d = later - t;
    EXPECT_EQ(d.GetDays(), 1);
    EXPECT_EQ(d.GetHours(), 2);
    EXPECT_EQ(d.GetMinutes(), 3);
    EXPECT_EQ(d.GetSeconds(), 4);
    // The whole span: 86400 + 7200 + 180 + 4; the getters above give its parts.
    EXPECT_EQ(d.GetTotalSeconds(), 93784);
}

TEST_F(ZRTimeTest, RegulatedTimeFollowsTheEngineClockAndTheServer) {
    basetest::ScopedManualClock clock;
    clock->SetTime(1700000000);
    EXPECT_EQ(CZRTime::GetCurrentTime().GetTime(), 1700000000);
    Util::Time::SetServerTime(1700000100);
    EXPECT_EQ(Util::Time::GetRegulatedTime(), 1700000100);
    clock->Advance(5000);
    EXPECT_EQ(Util::Time::GetRegulatedTime(), 1700000105);
    EXPECT_EQ(Util::Time::GetServerOffset(), 100);
    // The clock now stands at 1700000005. The new offset of -30 replaces the 100 and is not added
    // to it.
    Util::Time::SetServerTime(1700000005 - 30);
    EXPECT_EQ(Util::Time::GetServerOffset(), -30);
}

}  // namespace
