#pragma once
// Calendar time in seconds (local calendar for the parts), time spans, and the
// regulated time: the engine's clock corrected by the server's time.
#include <cstdint>

#include "platform/baselib/zrstring.h"

class CZRTimeSpan {
public:
    CZRTimeSpan() = default;
    explicit CZRTimeSpan(int64_t seconds) : s_(seconds) {}
    CZRTimeSpan(int64_t days, int hours, int minutes, int seconds)
        : s_(((days * 24 + hours) * 60 + minutes) * 60 + seconds) {}
    int64_t GetTimeSpan() const { return s_; }
    int64_t GetDays() const { return s_ / 86400; }
    int64_t GetTotalHours() const { return s_ / 3600; }
    int64_t GetTotalMinutes() const { return s_ / 60; }
    int64_t GetTotalSeconds() const { return s_; }
    int GetHours() const { return int(s_ / 3600 % 24); }
    int GetMinutes() const { return int(s_ / 60 % 60); }
    int GetSeconds() const { return int(s_ % 60); }
    bool operator==(const CZRTimeSpan& o) const { return s_ == o.s_; }
    bool operator<(const CZRTimeSpan& o) const { return s_ < o.s_; }

private:
    int64_t s_ = 0;
};

class CZRTime {
public:
    CZRTime() = default;
    explicit CZRTime(int64_t seconds) : t_(seconds) {}
    // Local calendar fields.
    CZRTime(int year, int month, int day, int hour, int minute, int second);
    // Now, by the engine's clock (os::GetClock).
    static CZRTime GetCurrentTime();

    int64_t GetTime() const { return t_; }
    int GetYear() const;
    int GetMonth() const;      // 1..12
    int GetDay() const;        // 1..31
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;  // 1 = Sunday .. 7
    // strftime-style; "%#" before a field drops its leading zero ("%#m").
    CZRStringW Format(const char16_t* format) const;

    CZRTimeSpan operator-(const CZRTime& o) const { return CZRTimeSpan(t_ - o.t_); }
    CZRTime operator+(const CZRTimeSpan& d) const { return CZRTime(t_ + d.GetTimeSpan()); }
    CZRTime operator-(const CZRTimeSpan& d) const { return CZRTime(t_ - d.GetTimeSpan()); }
    bool operator==(const CZRTime& o) const { return t_ == o.t_; }
    bool operator<(const CZRTime& o) const { return t_ < o.t_; }

private:
    int64_t t_ = 0;
};

namespace Util::Time {

// The engine's clock plus the offset learned from the server.
int64_t GetRegulatedTime();
// Records the server's current time (seconds since 1970 UTC).
void SetServerTime(int64_t serverNow);
int64_t GetServerOffset();

}  // namespace Util::Time
