#pragma once
// Session timers of the layers and the tick clock that paces a channel's driver.

#include "engine/tk_types.h"

namespace tarvik {

// A one-shot timer; a running timer of the same id is stopped first.
void tkStartTimer(TkChannel *channel, int durationMs, int timerId);
// 0, or -1 when no timer of that id runs.
int tkStopTimer(TkChannel *channel, int timerId);
void tkStopAllSessionTimers(TkChannel *channel);

void startTickTimer(TkChannel *channel, int64_t delayUs);
void stopTickTimer(TkChannel *channel);
// Starts the tick clock of a master or pll channel with the driver's first request.
void tkStartTickClock(TkChannel *channel);
void updateTimingStatistics(TkChannel *channel, int64_t now, int64_t request);
void printTimingStatistics(TkChannel *channel);
int t38Used(TkChannel *channel);

// The clock of the tick schedule and of Tick's `now`: monotonic microseconds, so stepping the
// system time neither stalls nor bursts a channel. Tests may install another.
using TkClockFn = int64_t (*)();
TkClockFn tkSetTickClock(TkClockFn clock);
int64_t tkTickNow();

}  // namespace tarvik
