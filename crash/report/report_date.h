#pragma once
// The date form of reports and e-mails: "Sat, 12 Dec 2026 15:34:53 +0000" (English day and month
// names, the local time, and the zone as the offset from UTC rounded to whole hours).

#include <cstdint>
#include <string>

namespace tv::crash {

// A moment as the report shows it: seconds since 1970-01-01 UTC and the local offset from UTC at
// that moment (seconds, east positive). Plain data so that tests give fixed values.
struct ReportTime {
    std::int64_t unixSeconds = 0;
    int utcOffsetSeconds = 0;
};

// Now, with the offset of the local time zone.
ReportTime ReportTimeNow();

// "%s, %d %s %d %0.2d:%0.2d:%0.2d %s": day name, day, month name, year, local hh:mm:ss, and the
// zone as sign, two digits of whole hours (offset rounded to the nearest hour) and "00".
std::string FormatReportDate(const ReportTime& time);

} // namespace tv::crash
