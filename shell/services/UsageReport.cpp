/*
 * Keeps a fixed table of usage counters and packs them into binary reports. DataReport changes an
 * entry by the rule of its key's class, and SumReport packs the entries its report type selects
 * and sets them back to 0. The last reported values live in arrays parallel to the table, so they
 * outlast that reset. One mutex guards the entries and both arrays, and the key rules are pure
 * functions that need no lock.
 */
#include "shell/services/UsageReport.h"

#include "platform/baselib/commpack.h"
#include "shell/services/TraceLog.h"

namespace {

// Each row is key, report id, flag and start value. Lookups go by key, so row order matters only
// for the order of items in a report. The row count must match kEntries, as missing rows would
// become entries with key 0.
constexpr std::array<CUsageReport::Entry, CUsageReport::kEntries> kTable = {{
    {0x01000000, 0x0800247F, 1, 0}, {0x01000001, 0x08002480, 1, 0}, {0x01000002, 0x08002481, 1, 0},
    {0x02000000, 0x08002482, 1, 0}, {0x02000001, 0x08002483, 1, 0}, {0x02000002, 0x08002484, 1, 0},
    {0x03000000, 0x08002485, 1, 0}, {0x03000001, 0x08002486, 1, 0}, {0x03000002, 0x08002487, 1, 0},
    {0x03000003, 0x08002488, 1, 0}, {0x03000005, 0x0800248A, 1, 0}, {0x03000006, 0x0800248B, 1, 0},
    {0x04000000, 0x0800248C, 1, 0}, {0x04000001, 0x0800248D, 1, 0}, {0x04000002, 0x0800248E, 1, 0},
    {0x04000003, 0x0800248F, 1, 0}, {0x05000000, 0x08002490, 1, 0}, {0x05000001, 0x08002491, 1, 0},
    {0x05000002, 0x08002492, 1, 0}, {0x05000003, 0x08002493, 1, 0}, {0x05000004, 0x08002494, 1, 0},
    {0x06000000, 0x08002497, 1, 0}, {0x06000001, 0x08002498, 1, 0}, {0x09000000, 0x08002499, 1, 0},
    {0x09000001, 0x0800249A, 1, 0}, {0x09000010, 0x0800259D, 1, 0}, {0x09000006, 0x080024DE, 1, 0},
    {0x09000007, 0x080024DF, 1, 0}, {0x09000008, 0x080024E0, 1, 0}, {0x09000009, 0x080024E1, 1, 0},
    {0x09000002, 0x080024E2, 1, 0}, {0x09000003, 0x080024E3, 1, 0}, {0x09000004, 0x080024E4, 1, 0},
    {0x09000005, 0x080024E5, 1, 0}, {0x0900000D, 0x0800258A, 1, 0}, {0x0900000E, 0x0800258B, 1, 0},
    {0x0900000F, 0x0800258C, 1, 0}, {0x09000020, 0x080025C2, 1, 0}, {0x09000021, 0x080025C3, 1, 0},
    {0x91000001, 0x0800268D, 1, 0}, {0x91000002, 0x0800268E, 1, 0}, {0x91000003, 0x0800268F, 1, 0},
    {0x91000004, 0x08002690, 1, 0}, {0x91000005, 0x08002691, 1, 0}, {0x91000006, 0x08002692, 1, 0},
    {0x91000007, 0x08002693, 1, 0}, {0x91000008, 0x08002694, 1, 0}, {0x92000001, 0x0800294A, 1, 0},
    {0x92000002, 0x0800294B, 1, 0}, {0x92000003, 0x0800294C, 1, 0},
}};

// The value is cast because %lu reads an unsigned long, which can be wider than uint32_t.
void Trace(const char16_t* function, const char16_t* format, const CUsageReport::Entry& e) {
    TraceLog(u"YloEngine", 0, function, 2, u"YloEngine", format, e.key, e.reportId, (unsigned long)e.value);
}

}  // namespace

CUsageReport& CUsageReport::Instance() {
    static CUsageReport* table = new CUsageReport;
    return *table;
}

CUsageReport::CUsageReport() : m_entries(kTable) {}

const std::array<CUsageReport::Entry, CUsageReport::kEntries>& CUsageReport::StartTable() { return kTable; }

// Keys not named here are counted, and the value passed for them is ignored:
// DataReport(0x01000000, 7) raises the entry by 1. For 0x91000003, reports of 5 and 7 make 12,
// while 0x91000001 would keep just the 7.
CUsageReport::KeyClass CUsageReport::ClassOf(uint32_t key) {
    if ((key >= 0x09000002 && key <= 0x09000009) || key == 0x09000020 || key == 0x09000021 || key == 0x91000001 ||
        (key >= 0x91000004 && key <= 0x91000008))
        return KeyClass::kValue;
    if (key == 0x91000003) return KeyClass::kSum;
    return KeyClass::kCount;
}

bool CUsageReport::IsCallEntry(uint32_t key) {
    return (key >= 0x09000006 && key <= 0x09000009) || key == 0x09000020 || key == 0x09000021;
}

// 0x91000008 lies outside this range, so it also goes into timed reports.
bool CUsageReport::IsLogoutOnly(uint32_t key) { return key == 0x05000004 || (key >= 0x91000001 && key <= 0x91000007); }

bool CUsageReport::DataReport(uint32_t key, uint32_t value) {
    std::lock_guard<std::mutex> g(m_lock);
    for (size_t i = 0; i < kEntries; ++i) {
        Entry& e = m_entries[i];
        if (e.key != key) continue;
        switch (ClassOf(key)) {
            case KeyClass::kValue: e.value = value; break;
            case KeyClass::kSum: e.value += value; break;
            case KeyClass::kCount: e.value += 1; break;
        }
        // Holds the value after the update, so for a counted key it is the count since the last
        // report that took it.
        m_last[i] = e.value;
        m_reported[i] = true;
        Trace(u"CZRYloEngine::DataReport", u"Clicked!! ID:{%x} BigT: {%x} Value:{%lu};", e);
        return true;
    }
    return false;
}

bool CUsageReport::GetValue(uint32_t key, uint32_t& value) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (const Entry& e : m_entries) {
        if (e.key != key) continue;
        value = e.value;
        return true;
    }
    return false;
}

bool CUsageReport::LastReported(uint32_t key, uint32_t& value) const {
    std::lock_guard<std::mutex> g(m_lock);
    for (size_t i = 0; i < kEntries; ++i) {
        if (m_entries[i].key != key) continue;
        // The flag tells a key never reported from one whose last value was 0; value is left
        // untouched.
        if (!m_reported[i]) return false;
        value = m_last[i];
        return true;
    }
    return false;
}

std::vector<uint8_t> CUsageReport::SumReport(uint32_t type) {
    CZRCommPack pack(true);
    // An item takes 4 + 2 + 1 + 1 + 2 = 10 bytes, which is kItemSize. The value field carries the
    // low 16 bits.
    auto add = [&pack](const Entry& e) {
        pack.AddDWord(e.reportId);
        pack.AddWord(4);
        pack.AddByte(1);
        pack.AddByte(2);
        pack.AddWord(uint16_t(e.value & 0xFFFF));
    };
    // Held over the whole pass, so a DataReport from another thread lands before or after it and
    // no update is lost between packing a value and clearing it.
    std::lock_guard<std::mutex> g(m_lock);
    for (Entry& e : m_entries) {
        // Call entries are packed even when 0, so with the table's six of them a call report is 60
        // bytes long.
        if (type == kTypeCall) {
            if (!IsCallEntry(e.key)) continue;
            add(e);
            Trace(u"CZRYloEngine::SumReport", u"ID:{%x} BigT: {%x} Value:{%lu};", e);
            e.value = 0;
            continue;
        }
        if (IsCallEntry(e.key)) continue;
        // Skipped before the reset below, so these entries keep their values through timed reports
        // until logout.
        if (IsLogoutOnly(e.key) && type != kTypeLogout) continue;
        // Zero entries are left out, so a quiet period adds no items.
        if (e.value != 0) {
            add(e);
            Trace(u"CZRYloEngine::SumReport", u"ID:{%x} BigT: {%x} Value:{%lu};", e);
        }
        e.value = 0;
    }
    return pack.Bytes();
}

// A call report and a timed one share mode 0, so the mode alone does not tell them apart; other
// types pass unchanged.
uint32_t UsageReportMode(uint32_t type) { return type == CUsageReport::kTypeCall ? 0 : type; }
