#include "engine/timers.h"

#include "engine/channel.h"
#include "engine/dispatch.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <sys/time.h>
#include <string>
#include <vector>

#include "runtime/my_malloc.h"
#include "runtime/time.h"

namespace tarvik {
namespace {

// A step of the wall clock that the test program's gettimeofday (below) applies; 0 passes the
// real time through, so the rest of the program sees the ordinary wall clock.
std::atomic<int64_t> wallStepUs{0};
constexpr int64_t kHourUs = 3600LL * 1000000;

}  // namespace
}  // namespace tarvik

// Takes the wall clock over for the whole test program, so a test can step it back.
extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + tarvik::wallStepUs.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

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

    // Less than a millisecond ahead is a short delay, but the tick still waits for its time.
    TkTickState close{};
    close.nextDue = -19500;
    EXPECT_EQ(tkTickSchedule(&close, 0, 20000), 500);
    EXPECT_EQ(close.shortCount, 1);
}

// The timer runs once the loop's millisecond time reaches loopNowMs + wait; the loop's time
// never runs ahead of the real clock, so that moment must not come before the due time, and
// the wait is no longer than that needs.
TEST(TickClock, TimerWaitIsNeverShortOfTheDueTime) {
    struct Case {
        int64_t dueUs;
        uint64_t loopNowMs;
        uint64_t waitMs;
    };
    const Case cases[] = {
        {1020000, 1000, 20},  // due on a whole millisecond
        {1019600, 1000, 20},  // 19.6 ms: cut to 19 it would run 0.6 ms early
        {1019001, 1000, 20},  {1000500, 1000, 1},  // half a millisecond ahead still waits
        {1020000, 995, 25},   // the loop's time is 5 ms old (a long turn): the wait grows by as much
        {1000000, 1000, 0},   {999999, 1000, 0},   {900000, 1000, 0},  // due or past: at once
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dueUs);
        uint64_t wait = tkTimerWaitMs(c.dueUs, c.loopNowMs);
        EXPECT_EQ(wait, c.waitMs);
        EXPECT_GE(static_cast<int64_t>((c.loopNowMs + wait) * 1000), c.dueUs);
    }
}

// On the real clock with the real libuv timers, no tick runs before it is due. How late a tick
// runs depends on the machine; that it is never early does not.
std::vector<int64_t> lateness;
void noteLateness(TkChannel *, int64_t lateUs) { lateness.push_back(lateUs); }
int64_t steadyTick(void *, int64_t) { return lateness.size() < 15 ? 19600 : 0; }
const TkMediaDriver steadyDriver = {.name = "steady", .Ctrl = nullptr, .Tick = steadyTick};

TEST(TickClock, TicksNeverRunBeforeTheyAreDue) {
    lateness.clear();
    tkSetTickObserver(noteLateness);
    auto *ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
    listInitHead(&ch->txQueue, nullptr, nullptr, nullptr);
    listInitHead(&ch->timers, nullptr, nullptr, nullptr);
    int handle = 0;
    ch->driver = &steadyDriver;
    ch->driverHandle = &handle;
    ch->tick.startOffset = 10000;
    tkStartTickClock(ch);
    for (int guard = 0; guard < 100 && lateness.size() < 15; guard++) {
        if (!tkTickPending(ch)) break;
        uv_run(uv_default_loop(), UV_RUN_ONCE);
    }
    tkReleaseTickTimer(ch);
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    my_free(ch, __func__, __LINE__);
    tkSetTickObserver(nullptr);
    EXPECT_EQ(lateness.size(), 15u);
    for (size_t i = 0; i < lateness.size(); i++) EXPECT_GE(lateness[i], 0) << "tick " << i;
}

int64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(TickClock, FollowsTheMonotonicClockNotTheWallClock) {
    const int64_t before = monotonicUs();
    const int64_t wallBefore = getUsSinceEpoch();
    wallStepUs = -kHourUs;
    const int64_t wallAfter = getUsSinceEpoch();
    const int64_t now = tkTickNow();
    wallStepUs = 0;
    const int64_t after = monotonicUs();
    EXPECT_LT(wallAfter, wallBefore);  // the step took effect
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// The real tick clock of a channel on a fake monotonic clock: the driver answers its scripted
// requests, and each tick's time is the moment its timer pointed at plus the lateness the case
// gives that tick. The libuv timers run for real, so a case costs about its scheduled time.
struct Script {
    std::vector<int64_t> requests;  // the driver's answers, at open and then per tick; the last <= 0
    std::vector<int64_t> late;      // lateness of the clock's ticks (the open tick is not one of them)
    int wallStepAt = -1;            // before this tick of the clock the wall clock steps back an hour
    TkChannel *channel = nullptr;
    std::vector<int64_t> seen;  // the `now` of every Tick
};
Script *script;
constexpr int64_t kStart = 7000000000;  // where the fake clock stands at open

int64_t fakeClock() {
    size_t tick = script->seen.size();  // 0: the tick at open
    if (tick == 0) return kStart;
    if (static_cast<int>(tick) == script->wallStepAt) wallStepUs = -kHourUs;
    int64_t late = tick - 1 < script->late.size() ? script->late[tick - 1] : 0;
    return script->channel->tick.dueAt + late;
}

int64_t scriptedTick(void *, int64_t now) {
    size_t i = script->seen.size();
    script->seen.push_back(now);
    return i < script->requests.size() ? script->requests[i] : 0;
}
int scriptedCtrl(void *, int, DrvCtlParam *) { return 0; }
const TkMediaDriver scriptedDriver = {.name = "scripted", .Ctrl = scriptedCtrl, .Tick = scriptedTick};
int driverHandle;

// The times of the ticks in milliseconds from open (all cases land on whole milliseconds).
std::vector<int64_t> runTickClock(Script &s) {
    script = &s;
    TkClockFn old = tkSetTickClock(fakeClock);
    auto *ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
    listInitHead(&ch->txQueue, nullptr, nullptr, nullptr);
    listInitHead(&ch->timers, nullptr, nullptr, nullptr);
    ch->driver = &scriptedDriver;
    ch->driverHandle = &driverHandle;
    ch->tick.startOffset = 10000;  // as every channel is made
    s.channel = ch;
    tkStartTickClock(ch);
    for (int guard = 0; guard < 100 && s.seen.size() < s.requests.size(); guard++) {
        if (!tkTickPending(ch)) break;
        // A stalled schedule shows as a far tick; fail rather than wait for it.
        if (tkTickDueInMs(ch) > 1000) {
            ADD_FAILURE() << "next tick in " << tkTickDueInMs(ch) << " ms";
            break;
        }
        uv_run(uv_default_loop(), UV_RUN_ONCE);
    }
    tkReleaseTickTimer(ch);
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);  // the wheel's timer, idle now, closes
    my_free(ch, __func__, __LINE__);
    tkSetTickClock(old);
    wallStepUs = 0;
    script = nullptr;
    std::vector<int64_t> ms;
    for (int64_t now : s.seen) ms.push_back((now - kStart) / 1000);
    return ms;
}

TEST(TickClock, SchedulesOnAFakeClock) {
    struct Case {
        const char *name;
        std::vector<int64_t> requests;  // the driver then asks to stop
        std::vector<int64_t> late;
        int wallStepAt;
        std::vector<int64_t> ticksMs;
    };
    const std::vector<int64_t> changing = {20000, 30000, 10000, 20000, 30000};
    const std::vector<int64_t> steady(10, 20000);
    const std::vector<Case> cases = {
        // The second tick of the clock comes 10 ms early; then every tick sits on the running sum.
        {"changing requests follow the running sum", changing, {}, -1, {0, 20, 40, 60, 80, 110}},
        {"a late tick is absorbed by the next delay", steady, {0, 0, 3000}, -1,
         {0, 20, 30, 63, 80, 100, 120, 140, 160, 180, 200}},
        {"ticks behind the schedule run at once until it is caught up", steady, {0, 0, 45000}, -1,
         {0, 20, 30, 105, 105, 105, 120, 140, 160, 180, 200}},
        {"exactly 100 ms behind is still caught up", steady, {0, 0, 120000}, -1,
         {0, 20, 30, 180, 180, 180, 180, 180, 180, 180, 200}},
        {"more than 100 ms behind restarts the schedule from now", steady, {0, 0, 150000}, -1,
         {0, 20, 30, 210, 230, 250, 270, 290, 310, 330, 350}},
        {"a backward step of the wall clock changes nothing", changing, {}, 2, {0, 20, 40, 60, 80, 110}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.requests = c.requests;
        s.requests.push_back(0);
        s.late = c.late;
        s.wallStepAt = c.wallStepAt;
        EXPECT_EQ(runTickClock(s), c.ticksMs);
    }
}

// Timers and ticks run by hand: nothing runs until asked, then everything due runs in the order
// of its due time, a session timer before a tick due at the same time, timers due together in
// the order they were started; a stopped timer never runs and a restarted one counts anew.
int64_t handNow;
int64_t handClock() { return handNow; }
std::vector<std::string> handEvents;
std::string atMs(const char *what, int64_t now) { return std::string(what) + "@" + std::to_string((now - 1000000) / 1000); }
int64_t handTick(void *, int64_t now) {
    handEvents.push_back(atMs("tick", now));
    return 20000;
}
int handTimer(void *, TkChannel *, int id) {
    handEvents.push_back(atMs(("timer" + std::to_string(id)).c_str(), handNow));
    return TK_LAYER_KEEP;
}
void *handOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &driverHandle;
}
int handCtrl(void *, int, DrvCtlParam *) { return 0; }
void handClose(void *) {}
const TkMediaDriver kHandDriver = {.name = "hand", .Open = handOpen, .Ctrl = handCtrl, .Tick = handTick, .Close = handClose};
const TkMediaDriverEntry kHandDrivers[] = {{.prefix = "hand", .driver = &kHandDriver}};

TEST(ManualTime, RunsTimersAndTicksInDueOrderOnlyWhenAsked) {
    static int host;
    tkInit(&host, "test", 0, "P9", nullptr, nullptr, nullptr);
    tkSetMediaDrivers(kHandDrivers);
    handNow = 1000000;
    handEvents.clear();
    tkSetManualTime(handClock);
    MediaSettings settings{};
    TkChannel *ch = tkCreateChannel("line", "", 0, 0, "hand", TK_TIMING_MASTER, &settings);
    ASSERT_NE(ch, nullptr);
    static TkProtocolInterface layer;
    layer.TimerEvent = handTimer;
    static int instance;
    ASSERT_EQ(tkBeginSession(ch, &layer, &instance), 0);
    tkStartTimer(ch, 50, 1);
    tkStartTimer(ch, 30, 2);
    tkStartTimer(ch, 30, 3);
    tkStartTimer(ch, 10, 4);
    tkStopTimer(ch, 4);
    tkStartTimer(ch, 40, 5);
    handNow += 5000;
    tkStartTimer(ch, 40, 5);  // restarted: due at 45 ms
    // No libuv timer stands behind them, and nothing runs before it is asked to.
    EXPECT_EQ(uv_run(uv_default_loop(), UV_RUN_NOWAIT), 0);
    EXPECT_EQ(handEvents, std::vector<std::string>{"tick@0"});  // the tick at open
    EXPECT_EQ(tkRunDueTimers(), 0);
    // As a harness does: the clock jumps to what is due next.
    for (int64_t next = tkNextTimerDue(); next <= 1000000 + 60000; next = tkNextTimerDue()) {
        handNow = next;
        EXPECT_GT(tkRunDueTimers(), 0);
    }
    // The second tick of the clock comes 10 ms early (the channel's start offset), then every
    // tick sits on the running sum of the requests.
    const std::vector<std::string> expected = {"tick@0",    "tick@20",   "timer2@30", "timer3@30", "tick@30",
                                               "timer5@45", "timer1@50", "tick@60"};
    EXPECT_EQ(handEvents, expected);
    EXPECT_EQ(tkNextTimerDue(), 1000000 + 80000);
    tkEndSession(ch, &instance);
    EXPECT_EQ(tkNextTimerDue(), INT64_MAX);  // the session's end stopped timers and tick
    tkDestroyChannel(ch);
    tkSetManualTime(nullptr);
    tkSetMediaDrivers({});
    for (int i = 0; i < 3; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

// On the real loop a restarted timer keeps its record and handle: it must run once, at its new
// time, and not at the time it was first given.
TEST(SessionTimers, ARestartedTimerRunsOnceAtItsNewTime) {
    static int host;
    tkInit(&host, "test", 0, "P9", nullptr, nullptr, nullptr);
    tkSetMediaDrivers(kHandDrivers);
    handEvents.clear();
    MediaSettings settings{};
    TkChannel *ch = tkCreateChannel("line", "", 0, 0, "hand", TK_TIMING_MASTER, &settings);
    ASSERT_NE(ch, nullptr);
    static TkProtocolInterface layer;
    layer.TimerEvent = [](void *, TkChannel *, int id) -> int {
        handEvents.push_back("timer" + std::to_string(id));
        return TK_LAYER_KEEP;
    };
    static int instance;
    ASSERT_EQ(tkBeginSession(ch, &layer, &instance), 0);
    uv_update_time(uv_default_loop());  // the timers count from the loop's time
    const int64_t start = tkMonotonicUs();
    tkStartTimer(ch, 5, 1);
    tkStartTimer(ch, 30, 2);
    tkStartTimer(ch, 60, 1);  // restarted: after timer 2 now
    auto fired = [](const char *name) { return std::count(handEvents.begin(), handEvents.end(), name); };
    int64_t firstRanAt = 0;
    for (int turn = 0; turn < 1000 && fired("timer1") == 0; turn++) {
        uv_run(uv_default_loop(), UV_RUN_ONCE);
        if (fired("timer1") > 0) firstRanAt = tkMonotonicUs();
    }
    // A few more turns would show a second run of either timer.
    for (int turn = 0; turn < 5; turn++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    std::vector<std::string> timers;
    for (const std::string &e : handEvents)
        if (e.rfind("timer", 0) == 0) timers.push_back(e);
    EXPECT_EQ(timers, (std::vector<std::string>{"timer2", "timer1"}));
    EXPECT_GE(firstRanAt - start, 50000);  // not at its first 5 ms (the loop counts whole ms)
    tkEndSession(ch, &instance);
    tkDestroyChannel(ch);
    tkSetMediaDrivers({});
    for (int i = 0; i < 3; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

}  // namespace
}  // namespace tarvik
