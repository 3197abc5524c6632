#include "shell/bindings/UtilPerf.h"

CPerfTransScope::CPerfTransScope(const char16_t* file, int line, int level, const char16_t* function,
                                 const CZRStringW& name, uint32_t threshold)
    : m_pszFile(file), m_nLine(line), m_nLevel(level), m_pszFunction(function), m_strName(name),
      m_dwThreshold(threshold) {
    m_hTrans = Util::Perf::RecordTransBegin(file, line, level, function, (m_strName + u".Begin").c_str());
}

CPerfTransScope::~CPerfTransScope() {
    Util::Perf::RecordTransEnd(m_hTrans, m_pszFile, m_nLine, m_nLevel, m_pszFunction, (m_strName + u".End").c_str(),
                               m_dwThreshold);
}

CPerfRecordScope::CPerfRecordScope(const char16_t* file, int line, int level, const char16_t* function,
                                   const CZRStringW& name)
    : m_pszFile(file), m_nLine(line), m_nLevel(level), m_pszFunction(function), m_strName(name) {
    Util::Perf::Record(file, line, level, function, (m_strName + u".Begin").c_str());
}

CPerfRecordScope::~CPerfRecordScope() {
    Util::Perf::Record(m_pszFile, m_nLine, m_nLevel, m_pszFunction, (m_strName + u".End").c_str());
}
