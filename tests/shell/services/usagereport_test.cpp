#include "shell/services/UsageReport.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace {

// Items of a packed report: report id -> value; every item's fixed fields checked.
std::map<uint32_t, uint16_t> Items(const std::vector<uint8_t>& b) {
    std::map<uint32_t, uint16_t> out;
    EXPECT_EQ(b.size() % CUsageReport::kItemSize, 0u);
    for (size_t at = 0; at + CUsageReport::kItemSize <= b.size(); at += CUsageReport::kItemSize) {
        const uint8_t* p = b.data() + at;
        uint32_t id = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        EXPECT_EQ(p[4], 0);
        EXPECT_EQ(p[5], 4);
        EXPECT_EQ(p[6], 1);
        EXPECT_EQ(p[7], 2);
        EXPECT_TRUE(out.emplace(id, uint16_t(p[8] << 8 | p[9])).second) << "one item per entry";
    }
    return out;
}

uint32_t ReportIdOf(uint32_t key) {
    for (const auto& e : CUsageReport::StartTable())
        if (e.key == key) return e.reportId;
    ADD_FAILURE() << std::hex << key;
    return 0;
}

TEST(ShellSvcUsageReport, KeysUpdateByTheirClass) {
    struct Case {
        uint32_t key;
        uint32_t first, second;
        uint32_t expect;
    } cases[] = {
        {0x91000003, 30, 30, 60},  // the sum key adds
        {0x01000000, 7, 7, 2},     // a count key counts and ignores the value
        {0x09000008, 40, 90, 90},  // a value key stores
        {0x91000008, 1200, 1305, 1305},
    };
    for (const Case& c : cases) {
        CUsageReport t;
        EXPECT_TRUE(t.DataReport(c.key, c.first));
        EXPECT_TRUE(t.DataReport(c.key, c.second));
        uint32_t v = 0;
        ASSERT_TRUE(t.GetValue(c.key, v));
        EXPECT_EQ(v, c.expect) << std::hex << c.key;
        // A packed report clears the entry; its last reported value stays readable.
        t.SumReport(CUsageReport::kTypeLogout);
        t.SumReport(CUsageReport::kTypeCall);
        ASSERT_TRUE(t.GetValue(c.key, v));
        EXPECT_EQ(v, 0u) << std::hex << c.key;
        ASSERT_TRUE(t.LastReported(c.key, v));
        EXPECT_EQ(v, c.expect) << std::hex << c.key;
    }
    CUsageReport t;
    uint32_t v = 0;
    EXPECT_FALSE(t.LastReported(0x01000000, v)) << "a key never reported";
    EXPECT_FALSE(t.DataReport(0x12345678, 1));
    EXPECT_FALSE(t.LastReported(0x12345678, v));
    EXPECT_EQ(t.SumReport(CUsageReport::kTypeLogout).size(), 0u) << "an unknown key changes nothing";
}

TEST(ShellSvcUsageReport, ReportTypesTakeTheirEntries) {
    CUsageReport t;
    t.DataReport(0x03000003, 0);       // count key
    t.DataReport(0x09000008, 70000);   // call entry: last call's duration, above 16 bits
    t.DataReport(0x91000008, 1530);    // logout time: every timed and logout report
    t.DataReport(0x91000001, 3600);    // online seconds: logout only
    t.DataReport(0x05000004, 0);       // audio-test finish: logout only

    // A timed report sends the count keys and 0x91000008, no call entry, no logout-only entry.
    auto timed = Items(t.SumReport(CUsageReport::kTypeTimed));
    EXPECT_EQ(timed, (std::map<uint32_t, uint16_t>{{ReportIdOf(0x03000003), 1}, {ReportIdOf(0x91000008), 1530}}));
    // What it took is cleared; what it left stays.
    uint32_t v = 0;
    t.GetValue(0x03000003, v);
    EXPECT_EQ(v, 0u);
    t.GetValue(0x91000001, v);
    EXPECT_EQ(v, 3600u);

    t.DataReport(0x91000008, 1745);
    auto logout = Items(t.SumReport(CUsageReport::kTypeLogout));
    EXPECT_EQ(logout, (std::map<uint32_t, uint16_t>{{ReportIdOf(0x91000008), 1745},
                                                    {ReportIdOf(0x91000001), 3600},
                                                    {ReportIdOf(0x05000004), 1}}));

    // The call report: the six call entries in table order, zeros included, values cut to 16 bits.
    const std::vector<uint8_t> call = t.SumReport(CUsageReport::kTypeCall);
    ASSERT_EQ(call.size(), 6 * CUsageReport::kItemSize);
    auto items = Items(call);
    EXPECT_EQ(items[ReportIdOf(0x09000008)], uint16_t(70000 & 0xFFFF));
    const uint32_t order[6] = {0x080024DE, 0x080024DF, 0x080024E0, 0x080024E1, 0x080025C2, 0x080025C3};
    for (size_t i = 0; i < 6; ++i) {
        const uint8_t* p = call.data() + i * CUsageReport::kItemSize;
        EXPECT_EQ(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3], order[i]);
    }
    EXPECT_EQ(Items(t.SumReport(CUsageReport::kTypeCall))[ReportIdOf(0x09000008)], 0) << "cleared by the call report";
    EXPECT_TRUE(t.SumReport(CUsageReport::kTypeTimed).empty());
}

TEST(ShellSvcUsageReport, AFullReportStaysWithinWhatTheServiceTakes) {
    CUsageReport t;
    for (const auto& e : CUsageReport::StartTable()) t.DataReport(e.key, 5);
    EXPECT_EQ(t.SumReport(CUsageReport::kTypeLogout).size(), 44 * CUsageReport::kItemSize);
    EXPECT_EQ(UsageReportMode(CUsageReport::kTypeCall), 0u);
    EXPECT_EQ(UsageReportMode(CUsageReport::kTypeLogout), 1u);
}

TEST(ShellSvcUsageReport, TwoThreadsCountEveryClick) {
    CUsageReport t;
    constexpr int kClicks = 5000;
    uint32_t summed = 0;
    std::thread other([&] {
        for (int i = 0; i < kClicks; ++i) t.DataReport(0x04000001, 0);
    });
    for (int i = 0; i < kClicks; ++i) {
        t.DataReport(0x04000001, 0);
        t.DataReport(0x91000003, 1);
        if (i % 1000 == 0) summed += Items(t.SumReport(CUsageReport::kTypeTimed))[ReportIdOf(0x04000001)];
    }
    other.join();
    summed += Items(t.SumReport(CUsageReport::kTypeTimed))[ReportIdOf(0x04000001)];
    EXPECT_EQ(summed, uint32_t(2 * kClicks)) << "no click lost between the threads";
    uint32_t total = 0;
    t.GetValue(0x91000003, total);
    EXPECT_EQ(total, uint32_t(kClicks));
}

}  // namespace
