#pragma once
// Session timers of the layers and the tick clock that paces a channel's driver.

#include <span>

#include "engine/tk_layer.h"
#include "engine/tk_types.h"

namespace tarvik {

void tkStopAllSessionTimers(TkChannel *channel);

// Schedules the channel's next tick delayUs from now. Every channel due in the same loop
// millisecond waits on one list, and one libuv timer serves the earliest list: a tick costs no
// timer of its own, and channels due together tick in the order they were scheduled.
void startTickTimer(TkChannel *channel, int64_t delayUs);
// Whether a tick of the channel is pending, and in how many milliseconds of the loop's time it
// is due (0 when due or when none is pending).
[[nodiscard]] bool tkTickPending(const TkChannel *channel);
[[nodiscard]] uint64_t tkTickDueInMs(const TkChannel *channel);
// The wait of a libuv timer that must not run before dueUs (monotonic microseconds, as
// uv_hrtime) when the loop's time stands at loopNowMs: whole milliseconds, rounded up.
[[nodiscard]] uint64_t tkTimerWaitMs(int64_t dueUs, uint64_t loopNowMs);
// Stops the tick clock; a later start may follow.
void stopTickTimer(TkChannel *channel);
// Takes the channel off the tick schedule for good, when it goes.
void tkReleaseTickTimer(TkChannel *channel);
// One step of the drift-free schedule: the delay in microseconds before the next tick, given the
// driver's request at `now`.
int64_t tkTickSchedule(TkTickState *tick, int64_t now, int64_t request);
// Starts the tick clock of a master or pll channel with the driver's first request.
void tkStartTickClock(TkChannel *channel);
void updateTimingStatistics(TkChannel *channel, int64_t now, int64_t request);
void printTimingStatistics(TkChannel *channel);
int t38Used(TkChannel *channel);

// The clock of the tick schedule and of Tick's `now`: monotonic microseconds (uv_hrtime), so
// stepping the system time neither stalls nor bursts a channel. Tests may install another.
using TkClockFn = int64_t (*)();
TkClockFn tkSetTickClock(TkClockFn clock);
int64_t tkTickNow();
// Called before and after every batch of ticks that come due together, so that a driver may
// hold what the ticks send and send it all at once after them; NULL for none.
using TkTickBatchFn = void (*)();
void tkSetTickBatchHooks(TkTickBatchFn begin, TkTickBatchFn end);
// Names the records (at most TK_TICK_RECORDS; NULL entries are skipped) that the channel's tick
// reads beyond the channel's and its driver's, to be fetched ahead while the ticks due before it
// run; an empty list forgets them. Only a hint: a record freed without being forgotten costs
// nothing but a wasted fetch.
void tkSetTickRecords(TkChannel *channel, std::span<const void *const> records);
// Runs the session timers and tick clocks by hand on `clock` (also the tick clock from here on):
// no libuv timer is armed, and a timer or tick runs only inside tkRunDueTimers once the clock
// has reached its due time. Two channels in one process can so make a whole call as fast as the
// processor goes (tests and benches). NULL goes back to libuv's timers on the monotonic clock;
// switch only while no timer is pending.
void tkSetManualTime(TkClockFn clock);
// While timers run by hand: runs every session timer and tick that is due at the clock's now,
// the earliest first (those they start included, when due too); how many ran.
int tkRunDueTimers();
// While timers run by hand: the earliest due time of a pending session timer or tick, or
// INT64_MAX when none is pending.
[[nodiscard]] int64_t tkNextTimerDue();
// Observes every tick with how late it ran against its schedule (microseconds); for benches.
using TkTickObserver = void (*)(TkChannel *channel, int64_t lateUs);
void tkSetTickObserver(TkTickObserver observer);

}  // namespace tarvik
