/*
 * Converts between seconds and local calendar fields, formats times through strftime, and keeps
 * the clock correction learned from the server. The calendar getters each convert the stored
 * seconds afresh. The correction is one process-wide atomic, zero until SetServerTime runs, and it
 * does not affect CZRTime::GetCurrentTime.
 */
#include "platform/baselib/zrtime.h"

#include <atomic>
#include <ctime>

#include "platform/os/clock.h"

namespace {

std::atomic<int64_t> g_offset{0};

tm Local(int64_t t) {
    time_t tt = time_t(t);
    tm lt{};
    localtime_r(&tt, &lt);
    return lt;
}

}  // namespace

CZRTime::CZRTime(int year, int month, int day, int hour, int minute, int second) {
    tm lt{};
    lt.tm_year = year - 1900;
    lt.tm_mon = month - 1;
    lt.tm_mday = day;
    lt.tm_hour = hour;
    lt.tm_min = minute;
    lt.tm_sec = second;
    // Lets mktime decide whether daylight saving applies. It also normalizes fields out of range,
    // so 30 February 2024 becomes 1 March.
    lt.tm_isdst = -1;
    t_ = int64_t(mktime(&lt));
}

CZRTime CZRTime::GetCurrentTime() { return CZRTime(os::GetTime()); }

int CZRTime::GetYear() const { return Local(t_).tm_year + 1900; }
int CZRTime::GetMonth() const { return Local(t_).tm_mon + 1; }
int CZRTime::GetDay() const { return Local(t_).tm_mday; }
int CZRTime::GetHour() const { return Local(t_).tm_hour; }
int CZRTime::GetMinute() const { return Local(t_).tm_min; }
int CZRTime::GetSecond() const { return Local(t_).tm_sec; }
int CZRTime::GetDayOfWeek() const { return Local(t_).tm_wday + 1; }

CZRStringW CZRTime::Format(const char16_t* format) const {
    tm lt = Local(t_);
    std::u16string out;
    for (const char16_t* p = format ? format : u""; *p; ++p) {
        if (*p != u'%' || !p[1]) {
            out.push_back(*p);
            continue;
        }
        bool noZero = false;
        ++p;
        if (*p == u'#' && p[1]) {
            noZero = true;
            ++p;
        }
        if (*p > 0x7F) {
            out.push_back(u'%');
            out.push_back(*p);
            continue;
        }
        char spec[3] = {'%', char(*p), 0};
        char buf[64];
        size_t n = strftime(buf, sizeof buf, spec, &lt);
        std::string s(buf, n);
        // Keeps the last digit: "03" becomes "3", but "00" becomes "0".
        if (noZero) {
            while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
        }
        out += ZRUtf8ToUtf16(s);
    }
    return CZRStringW(out);
}

namespace Util::Time {

int64_t GetRegulatedTime() { return os::GetTime() + g_offset.load(); }

// Stores the difference, not the time: server 1000 at local 990 gives 10, which GetRegulatedTime
// adds to later readings.
void SetServerTime(int64_t serverNow) { g_offset.store(serverNow - os::GetTime()); }

int64_t GetServerOffset() { return g_offset.load(); }

}  // namespace Util::Time
