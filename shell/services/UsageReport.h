#pragma once
// Usage reports: one fixed table of 50 counters (clicks, call set-ups,
// durations, online time) updated by the windows and the engine facade, and
// packed into one binary report for the service. The table is locked: the UI
// thread and the long-connection thread update it at the same time.
//
// The facade's use (IYloEngine DataReport / SumReport):
//   DataReport(key, value)  ->  CUsageReport::Instance().DataReport(key, value);
//   SumReport(type)         ->  payload = CUsageReport::Instance().SumReport(type);
//                               if (!payload.empty()) SendUsageReport(GetZRIMEngine(), payload, type);
// with type 10 after a call, 1 at logout, 0 when the engine's report timer
// fires (IIMNotify::OnTimerDataReport). The engine refuses a report above
// 710 bytes; a full report is at most 44 items, 440 bytes.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

class IZRIMEngine;

class CUsageReport {
public:
    enum : uint32_t { kTypeTimed = 0, kTypeLogout = 1, kTypeCall = 10 };
    static constexpr size_t kEntries = 50;
    static constexpr size_t kItemSize = 10;

    struct Entry {
        uint32_t key;
        uint32_t reportId;
        uint32_t flag;
        uint32_t value;
    };

    // The process's table.
    static CUsageReport& Instance();
    // A table at its start values (tests).
    CUsageReport();

    // Stores, adds or counts by the key's class (traced); false for an unknown key.
    bool DataReport(uint32_t key, uint32_t value);
    // The packed report of a type (10-byte items, big-endian); the entries
    // it takes are set to 0. Empty when there is nothing to send.
    std::vector<uint8_t> SumReport(uint32_t type);
    // The current value of a key; false for an unknown key.
    bool GetValue(uint32_t key, uint32_t& value) const;
    // The value the key had after its last DataReport, whether or not a
    // report has taken it since; false when the key was never reported.
    bool LastReported(uint32_t key, uint32_t& value) const;

    enum class KeyClass { kValue, kSum, kCount };
    static KeyClass ClassOf(uint32_t key);
    static bool IsCallEntry(uint32_t key);
    static bool IsLogoutOnly(uint32_t key);
    static const std::array<Entry, kEntries>& StartTable();

private:
    mutable std::mutex m_lock;
    std::array<Entry, kEntries> m_entries;
    std::array<uint32_t, kEntries> m_last{};
    std::array<bool, kEntries> m_reported{};
};

// The engine's report mode of a report type (type 10 goes as 0).
uint32_t UsageReportMode(uint32_t type);
// Hands a packed report to the engine (IZRIMEngine::OnTimeReport with the
// type's mode), which frames it with its CRC-32 and sends it to the service.
// False for an empty report or when the engine refused it.
bool SendUsageReport(IZRIMEngine* engine, const std::vector<uint8_t>& payload, uint32_t type);
