#pragma once
// The engine's wall clock and its conversions. Schedules use a monotonic clock instead
// (tkMonotonicUs); these functions serve time stamps and texts.

#include <sys/time.h>
#include <cstdint>
#include <ctime>

namespace tarvik {

// Current UTC time; {0, 0} when the clock cannot be read.
timeval gettime();
int getZuluTime(timeval *tv);
int64_t getUsSinceEpoch();
int settime(timeval tv);
// System uptime in whole seconds, as nanoseconds; 0 when unknown.
int64_t getuptime();
// (to - from) in milliseconds, truncated towards zero.
int64_t getdelta(timeval from, timeval to);
int64_t timeof(timeval tv);  // nanoseconds
timeval ts2tval(int64_t ns);
timeval addtv(timeval tv, int64_t ns);
timeval subtv(timeval tv, int64_t ns);
int is_newer(timeval a, timeval b);

// Microseconds of a monotonic clock, for schedules that must not follow clock steps.
int64_t tkMonotonicUs();

struct tm *gmtime_portable(const time_t *t, struct tm *out);
struct tm *localtime_portable(const time_t *t, struct tm *out);
time_t timelocal_portable(struct tm *tm);
// Seconds since the epoch of a UTC broken-down time; -1 for fields out of range
// (month 0-11, day 1 to the month's length, hour 0-23, minute 0-59, second 0-60, year >= 70).
time_t timegm_portable(const struct tm *tm);
int is_leap(int yearSince1900);
int64_t intraDay(time_t t);
int getTimeString(char *buf, time_t t);  // buf >= 32 bytes
char *dateTime(char *buf);               // buf >= 32 bytes
char *dateTimeFile(char *buf);           // buf >= 32 bytes

}  // namespace tarvik
