#include "engine/timers.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/dispatch.h"
#include "engine/tk_log.h"
#include "runtime/my_malloc.h"
#include "runtime/time.h"

namespace tarvik {
namespace {

constexpr int64_t kMaxBehindUs = 100000;  // further behind: restart the schedule
constexpr int64_t kShortDelayUs = 999;    // nearer than this: tick at once
constexpr int kMaxShortTicks = 9;         // the tenth short delay in a row becomes a pause
constexpr int64_t kShortPauseUs = 3000;

int64_t uvMonotonicUs() { return static_cast<int64_t>(uv_hrtime() / 1000); }

TkClockFn tickClock = uvMonotonicUs;
TkTickObserver tickObserver = nullptr;

void stopIfDone(TkChannel *ch, int r) {
    if ((ch->ended || r == TK_LAYER_FINISHED) && tkRoot.stopSession != nullptr && ch->upperInstance != nullptr)
        tkRoot.stopSession(tkRoot.host, ch->upperInterface, ch->upperInstance);
}

void uvTimerCloseComplete(uv_handle_t *handle) {
    auto *t = static_cast<TkTimer *>(handle->data);
    my_free(handle, __func__, __LINE__);
    my_free(t, __func__, __LINE__);
}

void uvTimerCloseCompleteCtxTick(uv_handle_t *handle) { my_free(handle, __func__, __LINE__); }

void closeSessionTimer(TkTimer *t) {
    uv_timer_stop(t->timer);
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(t->timer)))
        uv_close(reinterpret_cast<uv_handle_t *>(t->timer), uvTimerCloseComplete);
}

void uvTimerCb(uv_timer_t *timer) {
    auto *t = static_cast<TkTimer *>(timer->data);
    TkChannel *ch = t->channel;
    tkLogInternal(ch, 2, "(%s) expire timer id=%d/(%p)", __func__, t->timerId, static_cast<void *>(t));
    listRemoveElement(&ch->timers, t);
    int r = TK_LAYER_KEEP;
    if (ch->upperInstance != nullptr && ch->upperInterface->TimerEvent != nullptr)
        r = ch->upperInterface->TimerEvent(ch->upperInstance, ch, t->timerId);
    closeSessionTimer(t);
    stopIfDone(ch, r);
}

void uvTickCb(uv_timer_t *timer) {
    auto *ch = static_cast<TkChannel *>(timer->data);
    if (ch == nullptr) return;
    TkTickState &tk = ch->tick;
    int64_t now = tickClock();
    if (tk.tickCount == 0 && tk.firstTick == 0) tk.nextDue = tk.firstTick = now;
    if (tickObserver != nullptr) tickObserver(ch, now - tk.dueAt);
    if (ch->driver == nullptr || ch->driverHandle == nullptr) return;
    int64_t request = ch->driver->Tick(ch->driverHandle, now);
    updateTimingStatistics(ch, now, request);
    if (request <= 0) return;  // the driver asked to stop
    if (ch->ended) return;     // the session ended inside this tick: an ended channel ticks no more
    int64_t delay = tkTickSchedule(&tk, now, request);
    tk.dueAt = now + delay;
    startTickTimer(ch, delay);
}

}  // namespace

TkClockFn tkSetTickClock(TkClockFn clock) {
    TkClockFn old = tickClock;
    tickClock = clock != nullptr ? clock : uvMonotonicUs;
    return old;
}

int64_t tkTickSchedule(TkTickState *tk, int64_t now, int64_t request) {
    // Aim at the running sum of the requested intervals, so timer lateness never accumulates.
    tk->nextDue += request;
    int64_t delay = tk->nextDue - now;
    if (tk->startOffset != 0) {
        delay -= tk->startOffset;
        tk->startOffset = 0;
    }
    if (delay < -kMaxBehindUs) {
        // A stall: restart the schedule from now rather than bursting to catch up.
        tk->nextDue = now + request;
        delay = request;
    } else if (delay <= kShortDelayUs) {
        // Behind or less than a millisecond ahead: a short delay, but a tick that is not due
        // yet still waits for its time.
        tk->shortCount++;
        if (delay < 0) delay = 0;
    } else {
        tk->shortCount = 0;
    }
    if (tk->shortCount > kMaxShortTicks) {
        delay = kShortPauseUs;
        tk->shortCount = 0;
    }
    return delay;
}

int64_t tkTickNow() { return tickClock(); }

void tkSetTickObserver(TkTickObserver observer) { tickObserver = observer; }

void tkStartTimer(TkChannel *channel, int durationMs, int timerId) {
    if (channel == nullptr) return;
    tkStopTimer(channel, timerId);
    auto *t = static_cast<TkTimer *>(my_calloc(1, sizeof(TkTimer), __func__, __LINE__));
    auto *uvt = static_cast<uv_timer_t *>(my_calloc(1, sizeof(uv_timer_t), __func__, __LINE__));
    if (t == nullptr || uvt == nullptr) {
        tkLogInternal(channel, 0, "(%s) out of memory", __func__);
        my_free(t, __func__, __LINE__);
        my_free(uvt, __func__, __LINE__);
        return;
    }
    t->timerId = timerId;
    t->durationMs = durationMs;
    t->channel = channel;
    t->timer = uvt;
    uv_timer_init(uv_default_loop(), uvt);
    uvt->data = t;
    listInsertAtHead(&channel->timers, t);
    tkLogInternal(channel, 2, "(%s) start timer id=%d/(%p) with duration=%d ms", __func__, timerId,
                  static_cast<void *>(t), durationMs);
    uv_timer_start(uvt, uvTimerCb, durationMs < 0 ? 0 : static_cast<uint64_t>(durationMs), 0);
}

int tkStopTimer(TkChannel *channel, int timerId) {
    if (channel == nullptr) return -1;
    for (auto *t = static_cast<TkTimer *>(listGetFirst(&channel->timers)); t != nullptr;
         t = static_cast<TkTimer *>(listGetNext(t))) {
        if (t->timerId != timerId) continue;
        tkLogInternal(channel, 2, "(%s) stop timer id=%d/(%p)", __func__, timerId, static_cast<void *>(t));
        listRemoveElement(&channel->timers, t);
        closeSessionTimer(t);
        return 0;
    }
    return -1;
}

void tkStopAllSessionTimers(TkChannel *channel) {
    if (channel == nullptr) return;
    while (auto *t = static_cast<TkTimer *>(listRemoveFirst(&channel->timers))) {
        tkLogInternal(channel, 2, "(%s) stop timer id=%d/(%p)", __func__, t->timerId, static_cast<void *>(t));
        closeSessionTimer(t);
    }
}

void startTickTimer(TkChannel *channel, int64_t delayUs) {
    uv_timer_t *t = channel->tick.tickTimer;
    if (t != nullptr && uv_is_active(reinterpret_cast<uv_handle_t *>(t))) {
        tkLogInternal(channel, 0, "(%s) uvTickReq != NULL", __func__);
        return;
    }
    if (t == nullptr) {
        // One timer per channel for its whole life: nothing is allocated per tick.
        t = static_cast<uv_timer_t *>(my_calloc(1, sizeof(uv_timer_t), __func__, __LINE__));
        if (t == nullptr) {
            tkLogInternal(channel, 0, "(%s) out of memory", __func__);
            return;
        }
        uv_timer_init(uv_default_loop(), t);
        t->data = channel;
        channel->tick.tickTimer = t;
    }
    // The timer counts whole milliseconds from the loop's time, which is read at the start
    // of the loop's turn and cut to the millisecond: aimed at the due time itself it could
    // run up to a millisecond and a turn early. Aimed at the first loop millisecond at or
    // after the due time on the real clock, it never runs before the tick is due.
    int64_t dueUs = uvMonotonicUs() + (delayUs < 0 ? 0 : delayUs);
    uv_timer_start(t, uvTickCb, tkTimerWaitMs(dueUs, uv_now(uv_default_loop())), 0);
}

uint64_t tkTimerWaitMs(int64_t dueUs, uint64_t loopNowMs) {
    int64_t dueMs = dueUs / 1000 + (dueUs % 1000 > 0 ? 1 : 0);
    return dueMs > static_cast<int64_t>(loopNowMs) ? static_cast<uint64_t>(dueMs) - loopNowMs : 0;
}

void stopTickTimer(TkChannel *channel) {
    if (channel->tick.tickTimer != nullptr) uv_timer_stop(channel->tick.tickTimer);
}

void tkReleaseTickTimer(TkChannel *channel) {
    uv_timer_t *t = channel->tick.tickTimer;
    if (t == nullptr) return;
    uv_timer_stop(t);
    t->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(t), uvTimerCloseCompleteCtxTick);
    channel->tick.tickTimer = nullptr;
}

void tkStartTickClock(TkChannel *channel) {
    if (channel->driver == nullptr || channel->driverHandle == nullptr) return;
    int64_t now = tickClock();
    int64_t request = channel->driver->Tick(channel->driverHandle, now);
    if (request <= 0) return;
    channel->tick.dueAt = now + request;
    startTickTimer(channel, request);
}

void updateTimingStatistics(TkChannel *channel, int64_t now, int64_t request) {
    TkTickState &tk = channel->tick;
    if (request > tk.maxSleepRequest) tk.maxSleepRequest = request;
    int64_t sleep = 0;
    if (tk.lastTick != 0) {
        sleep = now - tk.lastTick;
        if (sleep > tk.maxSleep) tk.maxSleep = sleep;
    }
    if (tk.lastRequest != 0) {
        int64_t error = llabs(sleep - tk.lastRequest);
        if (error > tk.maxSleepError) {
            tk.maxSleepError = error;
            tk.maxSleepErrorTime = getUsSinceEpoch();
        }
    }
    tk.tickCount++;
    tk.lastTick = now;
    tk.lastRequest = request;
}

int t38Used(TkChannel *channel) { return strcmp(channel->settings.mediaDriver, "t.38-udptl") == 0 ? 1 : 0; }

void printTimingStatistics(TkChannel *channel) {
    const TkTickState &tk = channel->tick;
    int64_t open = tk.lastTick - tk.firstTick;
    int64_t avg = tk.tickCount > 1 ? open / (tk.tickCount - 1) : 0;
    const char *quality = t38Used(channel) ? "variable"
                          : tk.maxSleepError <= 19999 ? "good"
                          : tk.maxSleepError <= 39999 ? "acceptable"
                                                      : "bad";
    char when[32] = "00:00:00.000000";
    if (tk.maxSleepErrorTime != 0) {
        time_t sec = static_cast<time_t>(tk.maxSleepErrorTime / 1000000);
        struct tm lt;
        if (localtime_r(&sec, &lt) != nullptr)
            snprintf(when, sizeof when, "%02d:%02d:%02d.%06d", lt.tm_hour, lt.tm_min, lt.tm_sec,
                     static_cast<int>(tk.maxSleepErrorTime % 1000000));
    }
    tkLogInternal(channel, 0,
                  "(%s) %s channel open for %ldus, %d ticks processed, avgTick=%ldus, max sleep=%ldus, max sleep "
                  "error=%ldus @ %s, max sleep request=%ldus / %s timing ",
                  __func__, channel->settings.mediaDriver, static_cast<long>(open), tk.tickCount,
                  static_cast<long>(avg), static_cast<long>(tk.maxSleep), static_cast<long>(tk.maxSleepError), when,
                  static_cast<long>(tk.maxSleepRequest), quality);
}

}  // namespace tarvik
