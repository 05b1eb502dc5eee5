/*
 * Turns a moment and its local UTC offset into the report's date text with integer arithmetic.
 * ReportTimeNow reads the clock and the zone offset. FormatReportDate shifts to local time and
 * splits it into a civil date and a time of day.
 */
#include "crash/report/report_date.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tv::crash {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (valid for the whole int64 range we use).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // The era division rounds toward minus infinity so days before the epoch land in the right
    // era; months count from March (mp 0), so January and February add one to the year.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Floors instead of truncating: a = -1, b = 86400 gives -1, so one second before the epoch
    // reads 23:59:59 of the day before.
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

ReportTime ReportTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ReportTime t;
    t.unixSeconds = static_cast<std::int64_t>(now);
    // If localtime_r fails the offset stays 0, shown as UTC.
    if (localtime_r(&now, &local) != nullptr)
        t.utcOffsetSeconds = static_cast<int>(local.tm_gmtoff);
    return t;
}

std::string FormatReportDate(const ReportTime& time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::int64_t local = time.unixSeconds + time.utcOffsetSeconds;
    const std::int64_t days = FloorDiv(local, 86400);
    const std::int64_t secs = local - days * 86400;
    std::int64_t year = 0;
    unsigned month = 1, day = 1;
    CivilFromDays(days, year, month, day);
    // days % 7 can be negative; days -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
    const std::int64_t weekday = ((days % 7) + 7 + 4) % 7; // 1970-01-01 was a Thursday

    // Half an hour rounds away from zero (+05:30 is shown as +0600).
    const int offset = time.utcOffsetSeconds;
    const int hours = (std::abs(offset) + 1800) / 3600;
    char zone[16];
    // An offset that rounds to zero hours prints "+0000" even when negative, such as -00:20.
    std::snprintf(zone, sizeof zone, "%c%02d00", offset < 0 && hours != 0 ? '-' : '+', hours);

    char out[96];
    std::snprintf(out, sizeof out, "%s, %u %s %lld %02d:%02d:%02d %s", kDays[weekday], day, kMonths[month - 1],
                  static_cast<long long>(year), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60), zone);
    return out;
}

} // namespace tv::crash
