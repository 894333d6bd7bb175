#include "engine/timers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace tarvik {
namespace {

// Runs the schedule over a timeline: each tick happens `late[i]` microseconds after the moment
// its delay pointed at, and the driver always asks for `request`.
std::vector<int64_t> tickTimes(int64_t request, const std::vector<int64_t> &late) {
    TkTickState tk{};
    tk.startOffset = 10000;
    int64_t now = 1000000;
    tk.nextDue = now;  // the first tick
    std::vector<int64_t> times{now};
    for (int64_t extra : late) {
        int64_t delay = tkTickSchedule(&tk, now, request);
        now += delay + extra;
        times.push_back(now);
    }
    return times;
}

TEST(TickSchedule, DriftFreeWithStartOffset) {
    std::vector<int64_t> t = tickTimes(20000, {0, 0, 0, 0});
    const int64_t t0 = t[0];
    EXPECT_EQ(t[1] - t0, 10000);  // the second tick comes 10 ms early
    EXPECT_EQ(t[2] - t0, 40000);
    EXPECT_EQ(t[3] - t0, 60000);
    EXPECT_EQ(t[4] - t0, 80000);
    // Lateness does not accumulate: a tick 3 ms late is followed by one 3 ms short.
    t = tickTimes(20000, {0, 3000, 0, 0});
    EXPECT_EQ(t[3] - t[0], 60000);
    EXPECT_EQ(t[4] - t[0], 80000);
}

TEST(TickSchedule, StallRestartsAndShortDelaysCatchUp) {
    TkTickState tk{};
    int64_t now = 0;
    tk.nextDue = now;
    EXPECT_EQ(tkTickSchedule(&tk, now, 20000), 20000);
    now += 20000 + 150000;  // 150 ms late: the schedule restarts one request from now
    EXPECT_EQ(tkTickSchedule(&tk, now, 20000), 20000);
    EXPECT_EQ(tk.nextDue, now + 20000);

    // 50 ms behind with 1-ms requests: ticks run at once; the tenth short delay in a row waits 3 ms.
    TkTickState behind{};
    behind.nextDue = -50000;
    int zeros = 0;
    int64_t delay = 0;
    for (int i = 0; i < 10; i++) {
        delay = tkTickSchedule(&behind, 0, 1000);
        if (delay == 0) zeros++;
    }
    EXPECT_EQ(zeros, 9);
    EXPECT_EQ(delay, 3000);
}

TEST(TickSchedule, ClockIsMonotonic) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t mono = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    // The tick clock follows the monotonic clock, not the wall clock that can be stepped.
    EXPECT_LT(std::llabs(tkTickNow() - mono), 100000);
}

}  // namespace
}  // namespace tarvik
