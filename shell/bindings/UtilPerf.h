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

// Two marks: "<name>.Begin" on entry and "<name>.End" on exit.
class CPerfRecordScope {
public:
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
};
