#include "shell/bindings/UtilPerf.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/os/clock.h"

namespace {

// Per scope name: when its marks were last recorded and how many scopes of
// it were only counted since.
struct RecordWindow {
    uint32_t start = 0;
    uint32_t skipped = 0;
};

struct RecordWindows {
    std::mutex mu;
    std::unordered_map<std::u16string, RecordWindow> byName;
};

RecordWindows& Windows() {
    static RecordWindows w;
    return w;
}

// Bounds the table: names whose period is over and that left nothing out
// are forgotten (they record at once when they come again, as they would).
constexpr size_t kMaxNames = 512;

// True when this scope records its marks; writes the summary of the scopes
// left out since the last recording first.
bool AdmitRecord(const char16_t* file, int line, const char16_t* function, const CZRStringW& name) {
    const uint32_t now = os::GetTickCount();
    uint32_t skipped = 0, span = 0;
    {
        RecordWindows& w = Windows();
        std::lock_guard<std::mutex> g(w.mu);
        auto it = w.byName.find(name.Str());
        if (it != w.byName.end() && now - it->second.start < CPerfRecordScope::kSummaryMs) {
            ++it->second.skipped;
            return false;
        }
        if (it == w.byName.end()) {
            if (w.byName.size() >= kMaxNames) {
                for (auto e = w.byName.begin(); e != w.byName.end();) {
                    if (e->second.skipped == 0 && now - e->second.start >= CPerfRecordScope::kSummaryMs)
                        e = w.byName.erase(e);
                    else
                        ++e;
                }
            }
            it = w.byName.emplace(name.Str(), RecordWindow{}).first;
        }
        skipped = it->second.skipped;
        span = now - it->second.start;
        it->second = {now, 0};
    }
    if (skipped) {
        tagLogObj r;
        ZRLog_FillRecord(r, file, uint32_t(line), function, 4);
        ZRLog_DoZRLogW(&r, u"Perf", u"%s: %u more in %u ms", name.c_str(), skipped, span);
    }
    return true;
}

}  // namespace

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
    : m_pszFile(file), m_nLine(line), m_nLevel(level), m_pszFunction(function),
      m_bRecorded(AdmitRecord(file, line, function, name)) {
    if (!m_bRecorded) return;
    m_strName = name;
    Util::Perf::Record(file, line, level, function, (m_strName + u".Begin").c_str());
}

CPerfRecordScope::~CPerfRecordScope() {
    if (m_bRecorded)
        Util::Perf::Record(m_pszFile, m_nLine, m_nLevel, m_pszFunction, (m_strName + u".End").c_str());
}
