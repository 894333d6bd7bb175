/*
 * Reads the system clocks and converts between timeval, nanosecond counts, broken-down time and
 * text. gettime supplies the current time for the epoch count and for dateTime and dateTimeFile,
 * while tkMonotonicUs reads a separate clock. addtv and subtv split an offset into seconds and
 * microseconds and leave the carry or borrow to normalise. The text functions and intraDay work in
 * local time, whereas timegm_portable counts UTC days itself.
 */
#include "runtime/time.h"

#include <cstdio>
#include <sys/sysinfo.h>

namespace tarvik {
namespace {

constexpr int64_t kUsPerSecond = 1000000;
// Indexed from 0 like tm_mon. February has its common-year length here; monthLength adds the leap
// day.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr const char *kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Repairs one second of carry or borrow at most. That is enough for addtv and subtv: a valid
// tv_usec combined with a remainder below one second stays between -999999 and 1999998.
timeval normalise(int64_t sec, int64_t usec) {
    if (usec > 999999) {
        usec -= kUsPerSecond;
        sec += 1;
    } else if (usec < 0) {
        usec += kUsPerSecond;
        sec -= 1;
    }
    timeval tv;
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(usec);
    return tv;
}

int monthLength(int month, int yearSince1900) {
    return (month == 1 && is_leap(yearSince1900)) ? 29 : kMonthDays[month];
}

}  // namespace

timeval gettime() {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return timeval{0, 0};
    return tv;
}

int getZuluTime(timeval *tv) {
    if (tv == nullptr) return -1;
    return gettimeofday(tv, nullptr) == 0 ? 0 : -1;
}

int64_t getUsSinceEpoch() {
    timeval tv = gettime();
    // Widened before multiplying, so the product is computed in 64 bits.
    return static_cast<int64_t>(tv.tv_sec) * kUsPerSecond + tv.tv_usec;
}

// Setting the clock needs system privilege; without it the result is -1.
int settime(timeval tv) { return settimeofday(&tv, nullptr) == 0 ? 0 : -1; }

int64_t getuptime() {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return 0;
    return static_cast<int64_t>(si.uptime) * 1000000000LL;
}

int64_t getdelta(timeval from, timeval to) {
    // The microsecond difference may be negative: from 1 s 900000 us to 3 s 100000 us gives 2000 -
    // 800 = 1200 ms.
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 +
           (static_cast<int64_t>(to.tv_usec) - from.tv_usec) / 1000;
}

int64_t timeof(timeval tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL; }

timeval ts2tval(int64_t ns) {
    // Nanoseconds below a full microsecond are dropped: 1500000999 becomes 1 s 500000 us.
    int64_t u = ns / 1000;
    int64_t sec = u / kUsPerSecond;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(u - sec * kUsPerSecond);
    return tv;
}

timeval addtv(timeval tv, int64_t ns) {
    // Adding 1600000000 ns to 5 s 700000 us gives 6 s 1300000 us, which normalise turns into 7 s
    // 300000 us.
    int64_t u = ns / 1000;
    return normalise(static_cast<int64_t>(tv.tv_sec) + u / kUsPerSecond,
                     static_cast<int64_t>(tv.tv_usec) + (u - (u / kUsPerSecond) * kUsPerSecond));
}

timeval subtv(timeval tv, int64_t ns) {
    // Taking 1500000000 ns from 5 s 200000 us gives 4 s -300000 us, which normalise turns into 3 s
    // 700000 us.
    int64_t u = ns / 1000;
    return normalise(static_cast<int64_t>(tv.tv_sec) - u / kUsPerSecond,
                     static_cast<int64_t>(tv.tv_usec) - (u - (u / kUsPerSecond) * kUsPerSecond));
}

int is_newer(timeval a, timeval b) {
    // Equal times count as not newer.
    return (a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec)) ? 1 : 0;
}

int64_t tkMonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kUsPerSecond + ts.tv_nsec / 1000;
}

struct tm *gmtime_portable(const time_t *t, struct tm *out) {
    if (t == nullptr || out == nullptr) return nullptr;
    return gmtime_r(t, out);
}

struct tm *localtime_portable(const time_t *t, struct tm *out) {
    if (t == nullptr || out == nullptr) return nullptr;
    return localtime_r(t, out);
}

time_t timelocal_portable(struct tm *tm) {
    if (tm == nullptr) return -1;
    // A negative value makes mktime work out daylight saving itself instead of relying on what the
    // caller left there. mktime also normalises the caller's fields.
    tm->tm_isdst = -1;
    return mktime(tm);
}

int is_leap(int yearSince1900) {
    // Year 100 (2000) is a leap year, year 0 (1900) is not.
    int y = yearSince1900 + 1900;
    return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 1 : 0;
}

time_t timegm_portable(const struct tm *tm) {
    // Fields out of range would index past the month table or give a made-up instant.
    if (tm == nullptr || tm->tm_year < 70 || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_hour < 0 ||
        tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 60 ||
        tm->tm_mday < 1 || tm->tm_mday > monthLength(tm->tm_mon, tm->tm_year))
        return -1;
    // For 1 March 1972 the years give 730 days and the months 31 + 29, so 790 days or 68256000
    // seconds.
    int64_t days = 0;
    for (int y = 70; y < tm->tm_year; y++) days += is_leap(y) ? 366 : 365;
    for (int m = 0; m < tm->tm_mon; m++) days += monthLength(m, tm->tm_year);
    days += tm->tm_mday - 1;
    return static_cast<time_t>(((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec);
}

// Seconds shown by the local clock since midnight: 14:30:05 gives 52205. A failed conversion gives
// 0, the same as midnight.
int64_t intraDay(time_t t) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

int getTimeString(char *buf, time_t t) {
    struct tm tm;
    if (buf == nullptr) return -1;
    if (localtime_r(&t, &tm) == nullptr) {
        buf[0] = '\0';
        return -1;
    }
    // A four-digit year gives 19 characters, such as 2024/03/09-07:05:02, and that length is
    // returned.
    return snprintf(buf, 32, "%04d/%02d/%02d-%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
}

char *dateTime(char *buf) {
    if (buf == nullptr) return nullptr;
    time_t now = gettime().tv_sec;
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    // Gives text like Sat Mar 9 07:05:02 2024, with the day unpadded. The names come from the
    // tables above, so the locale does not change them.
    snprintf(buf, 32, "%s %s %d %02d:%02d:%02d %04d", kDayNames[tm.tm_wday % 7], kMonthNames[tm.tm_mon % 12],
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return buf;
}

char *dateTimeFile(char *buf) {
    if (buf == nullptr) return nullptr;
    time_t now = gettime().tv_sec;
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    // Gives text like 240309-070502, free of slashes and colons; within one century, names sort by
    // local time.
    snprintf(buf, 32, "%02d%02d%02d-%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace tarvik
