/*
 * Checks time helpers against hand-computed values, libc's timegm and the date command. Tables
 * cover microsecond carries, borrows and refused calendar fields, and a seeded random sweep
 * converts instants to fields and back. A fixture then switches the whole process to Berlin time
 * for the local texts. That last part needs a shell whose date accepts -d @seconds, and installed
 * zone data.
 */
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace tarvik {
namespace {

timeval tv(int64_t s, int64_t us) {
    timeval t;
    t.tv_sec = static_cast<time_t>(s);
    t.tv_usec = static_cast<suseconds_t>(us);
    return t;
}

TEST(Time, Arithmetic) {
    // The result is in milliseconds, from the first argument to the second. Only 1 microsecond
    // lies between these two, yet 1 is expected: seconds and microseconds converted separately
    // give 1000 + (-999999 / 1000 = -999) = 1.
    EXPECT_EQ(getdelta(tv(1, 999999), tv(2, 0)), 1);
    EXPECT_EQ(getdelta(tv(2, 0), tv(1, 0)), -1000);
    EXPECT_EQ(getdelta(tv(0, 0), tv(0, 1999)), 1);
    EXPECT_EQ(getdelta(tv(0, 1999), tv(0, 0)), -1);  // truncates towards zero

    struct Case {
        const char *name;
        bool add;
        timeval in;
        int64_t ns;
        timeval want;
    };
    // The amount is in nanoseconds. In "add negative", 1 s less 1000 ns gives 0 s and 999999 us,
    // so an addition may have to borrow a second too.
    const Case cases[] = {
        {"add carries", true, tv(10, 900000), 200000000, tv(11, 100000)},
        {"sub borrows", false, tv(10, 100000), 200000000, tv(9, 900000)},
        {"add seconds", true, tv(1, 0), 2500000000LL, tv(3, 500000)},
        {"add negative", true, tv(1, 0), -1000, tv(0, 999999)},
        {"sub negative", false, tv(1, 999999), -1000, tv(2, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        timeval r = c.add ? addtv(c.in, c.ns) : subtv(c.in, c.ns);
        EXPECT_EQ(r.tv_sec, c.want.tv_sec);
        EXPECT_EQ(r.tv_usec, c.want.tv_usec);
    }
    EXPECT_EQ(timeof(tv(2, 5)), 2000005000);
    // Both fields carry the sign: -1.5 s becomes -1 and -500000, not -2 and 500000.
    timeval t = ts2tval(-1500000000);
    EXPECT_EQ(t.tv_sec, -1);
    EXPECT_EQ(t.tv_usec, -500000);
    EXPECT_EQ(is_newer(tv(1, 2), tv(1, 1)), 1);
    EXPECT_EQ(is_newer(tv(1, 1), tv(1, 1)), 0);
    EXPECT_EQ(is_newer(tv(0, 999999), tv(1, 0)), 0);
    EXPECT_GT(getUsSinceEpoch(), 1700000000LL * 1000000);
    EXPECT_GT(getuptime(), 0);
}

// Takes the calendar year and a month from 1. Out-of-range values pass through unchanged, so month
// 13 reaches the callee as tm_mon 12 and month 0 as -1.
struct tm fields(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

TEST(Time, TimegmFixedAndRefused) {
    struct Case {
        const char *name;
        struct tm t;
        time_t want;
    };
    // Out-of-range fields must yield -1, where libc's timegm would turn Feb 30 into March 1. The
    // epoch row keeps 0 a valid result.
    const Case cases[] = {
        {"leap day", fields(2000, 2, 29), 951782400},
        {"epoch", fields(1970, 1, 1), 0},
        {"last second", fields(2038, 1, 19, 3, 14, 7), 2147483647},
        {"month 13", fields(2000, 13, 1), -1},
        {"month 0", fields(2000, 0, 1), -1},
        {"day 0", fields(2000, 1, 0), -1},
        {"Feb 29 off leap", fields(2001, 2, 29), -1},
        {"Feb 30", fields(2000, 2, 30), -1},
        {"hour 24", fields(2000, 1, 1, 24), -1},
        {"minute 60", fields(2000, 1, 1, 0, 60), -1},
        {"second 61", fields(2000, 1, 1, 0, 0, 61), -1},
        {"negative second", fields(2000, 1, 1, 0, 0, -1), -1},
        {"before 1970", fields(1969, 12, 31), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timegm_portable(&c.t), c.want);
    }
    EXPECT_EQ(timegm_portable(nullptr), -1);
}

TEST(Time, TimegmMatchesLibc) {
    // The fixed seed repeats the same instants on each run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; i++) {
        time_t t = static_cast<time_t>(rng() % 8000000000ULL);  // 1970 .. 2223
        struct tm bd;
        ASSERT_NE(gmtime_portable(&t, &bd), nullptr);
        // timegm may rewrite the struct it is given, so it gets a copy and bd stays as
        // gmtime_portable filled it.
        struct tm copy = bd;
        ASSERT_EQ(timegm_portable(&bd), timegm(&copy)) << t;
        ASSERT_EQ(timegm_portable(&bd), t);
    }
    // is_leap counts years from 1900: 100 is the year 2000, a leap year, and 200 is 2100, which is
    // not.
    for (int y = 70; y < 500; y++) EXPECT_EQ(is_leap(y), ((y + 1900) % 4 == 0 && (y + 1900) % 100 != 0) || (y + 1900) % 400 == 0);
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[128];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Local-time texts equal what date(1) prints for the same instant, across a DST change.
class LocalTexts : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(LocalTexts, MatchDateCommand) {
    // 2021-03-28 01:59:59 UTC+1, then the step to CEST, then the autumn step back.
    struct Instant {
        time_t t;
        bool ambiguous;  // local time repeated by the autumn step: mktime picks the first
    };
    // 1635641999 is 02:59:59 summer time, and one second later clocks show 02:00:00 again. That
    // text first occurred at 1635638400, so it cannot be converted back to one certain instant.
    const Instant instants[] = {{1616893199, false}, {1616893200, false}, {1635641999, false},
                                {1635642000, true},  {951782400, false},  {0, false}};
    for (auto [t, ambiguous] : instants) {
        SCOPED_TRACE(t);
        char buf[32];
        getTimeString(buf, t);
        EXPECT_EQ(buf, run("date -d @" + std::to_string(t) + " +%Y/%m/%d-%H:%M:%S"));
        struct tm lt;
        localtime_portable(&t, &lt);
        // Wall-clock seconds, not elapsed time: 1616893200 is 03:00:00 local, hence 10800,
        // although only 7200 seconds have passed since midnight.
        EXPECT_EQ(intraDay(t), lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec);
        if (!ambiguous) {
            EXPECT_EQ(timelocal_portable(&lt), t);
        }
    }
    // dateTime and dateTimeFile read the clock: compare with date(1) within the same second.
    for (int attempt = 0; attempt < 5; attempt++) {
        time_t before = time(nullptr);
        char dt[32], dtf[32];
        dateTime(dt);
        dateTimeFile(dtf);
        std::string d1 = run("date +'%a %b %-d %H:%M:%S %Y'");
        std::string d2 = run("date +%y%m%d-%H%M%S");
        // If the second changed between the calls, the texts may differ rightly, so the attempt is
        // dropped.
        if (time(nullptr) != before) continue;
        EXPECT_EQ(dt, d1);
        EXPECT_EQ(dtf, d2);
        return;
    }
    FAIL() << "the clock never stood still for one second";
}

}  // namespace
}  // namespace tarvik
