#pragma once
// Performance scopes over the base library's performance records.
#include <cstdint>

#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrstring.h"

// A transaction from construction to destruction: "<name>.Begin" and "<name>.End".
class CPerfTransScope {
public:
    CPerfTransScope(const char16_t* file, int line, int level, const char16_t* function, const CZRStringW& name,
                    uint32_t threshold);
    ~CPerfTransScope();
    CPerfTransScope(const CPerfTransScope&) = delete;
    CPerfTransScope& operator=(const CPerfTransScope&) = delete;

private:
    const char16_t* m_pszFile;
    int m_nLine;
    int m_nLevel;
    const char16_t* m_pszFunction;
    CZRStringW m_strName;
    uint32_t m_dwThreshold;
    uint64_t m_hTrans;
};

// Two marks: "<name>.Begin" on entry and "<name>.End" on exit. A scope of a
// name that recorded its marks less than kSummaryMs ago (by the engine's
// clock) is only counted: a scope run many times a second (a video paint)
// records its marks once per period, and the next recording scope first
// writes one summary line (module "Perf", the level of the marks) with the
// count of the scopes it left out and the period they fell in.
class CPerfRecordScope {
public:
    static constexpr uint32_t kSummaryMs = 5000;

    CPerfRecordScope(const char16_t* file, int line, int level, const char16_t* function, const CZRStringW& name);
    ~CPerfRecordScope();
    CPerfRecordScope(const CPerfRecordScope&) = delete;
    CPerfRecordScope& operator=(const CPerfRecordScope&) = delete;

private:
    const char16_t* m_pszFile;
    int m_nLine;
    int m_nLevel;
    const char16_t* m_pszFunction;
    CZRStringW m_strName;
    bool m_bRecorded;
};
