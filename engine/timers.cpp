#include "engine/timers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/dispatch.h"
#include "engine/log_sink.h"
#include "runtime/fetch_hints.h"
#include "runtime/my_malloc.h"
#include "runtime/time.h"

namespace tarvik {
namespace {

constexpr int64_t kMaxBehindUs = 100000;  // further behind: restart the schedule
constexpr int64_t kShortDelayUs = 999;    // nearer than this: tick at once
constexpr int kMaxShortTicks = 9;         // the tenth short delay in a row becomes a pause
constexpr int64_t kShortPauseUs = 3000;

int64_t uvMonotonicUs() { return static_cast<int64_t>(uv_hrtime() / 1000); }

struct ManualTick {
    TkChannel *channel;
    int64_t dueUs;
};

constexpr uint64_t kWheelSlots = 256;
constexpr uint64_t kNotArmed = UINT64_MAX;

// The module's state: the tick clock, the hooks around ticks, and the pending ticks, on the wheel
// or (while timers run by hand) in a list of their own. Loop thread only.
struct TimerState {
    TkClockFn tickClock = uvMonotonicUs;
    bool manualTime = false;  // tkSetManualTime: timers and ticks wait for tkRunDueTimers
    // While timers run by hand: the channels with a pending tick and when it is due, in the order
    // the ticks were scheduled. Kept apart from the channel records, which the wheel has laid out.
    std::vector<ManualTick> manualTicks;
    TkTickObserver tickObserver = nullptr;
    TkTickBatchFn batchBegin = nullptr;
    TkTickBatchFn batchEnd = nullptr;

    // The pending ticks: a wheel of one ring per loop millisecond, kWheelSlots of them. A slot
    // holds the channels of one millisecond only: a channel due further ahead than the wheel
    // reaches waits on the ring of the far ones until it comes within reach, so that a slot whose
    // time has come moves whole, without a look at its channels, to the ring of the ticks being
    // run.
    TkTickLink wheel[kWheelSlots];
    TkTickLink running;                // taken from the wheel, ticked in order
    TkTickLink far;                    // due beyond the wheel's reach
    bool ringsMade = false;
    size_t pending = 0;                // channels in the wheel's slots, on the far ring and running
    uv_timer_t *wheelTimer = nullptr;  // exists while a tick is pending; freed in its close callback
    uint64_t armedMs = kNotArmed;      // the loop millisecond the timer is set for
    uint64_t sweptMs = 0;              // every slot up to this millisecond has been run
    bool dispatching = false;          // inside the timer's callback: it sets the timer when done
};
TimerState state;

void stopIfDone(TkChannel *ch, int r) {
    if ((ch->ended || r == TK_LAYER_FINISHED) && tkRoot.stopSession != nullptr && ch->upperInstance != nullptr)
        tkRoot.stopSession(tkRoot.host, ch->upperInterface, ch->upperInstance);
}

void uvTimerCloseComplete(uv_handle_t *handle) {
    auto *t = static_cast<TkTimer *>(handle->data);
    my_free(handle, __func__, __LINE__);
    my_free(t, __func__, __LINE__);
}

void closeSessionTimer(TkTimer *t) {
    uv_timer_stop(t->timer);
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(t->timer)))
        uv_close(reinterpret_cast<uv_handle_t *>(t->timer), uvTimerCloseComplete);
}

// Takes the channel's timer of the id off its list, with the log line of its stop; nullptr when
// none runs.
TkTimer *takeTimer(TkChannel *channel, int timerId) {
    for (auto *t = static_cast<TkTimer *>(listGetFirst(&channel->timers)); t != nullptr;
         t = static_cast<TkTimer *>(listGetNext(t))) {
        if (t->timerId != timerId) continue;
        tkLogInternal(channel, 2, "(%s) stop timer id=%d/(%p)", "tkStopTimer", timerId, static_cast<void *>(t));
        listRemoveElement(&channel->timers, t);
        return t;
    }
    return nullptr;
}

void fireSessionTimer(TkTimer *t) {
    TkChannel *ch = t->channel;
    tkLogInternal(ch, 2, "(%s) expire timer id=%d/(%p)", __func__, t->timerId, static_cast<void *>(t));
    listRemoveElement(&ch->timers, t);
    int r = TK_LAYER_KEEP;
    if (ch->upperInstance != nullptr && ch->upperInterface->TimerEvent != nullptr)
        r = ch->upperInterface->TimerEvent(ch->upperInstance, ch, t->timerId);
    closeSessionTimer(t);
    stopIfDone(ch, r);
}

void uvTimerCb(uv_timer_t *timer) { fireSessionTimer(static_cast<TkTimer *>(timer->data)); }

void tickChannel(TkChannel *ch) {
    TkTickState &tk = ch->tick;
    int64_t now = state.tickClock();
    if (tk.tickCount == 0 && tk.firstTick == 0) tk.nextDue = tk.firstTick = now;
    if (state.tickObserver != nullptr) state.tickObserver(ch, now - tk.dueAt);
    if (ch->driver == nullptr || ch->driverHandle == nullptr) return;
    int64_t request = ch->driver->Tick(ch->driverHandle, now);
    updateTimingStatistics(ch, now, request);
    if (request <= 0) return;  // the driver asked to stop
    if (ch->ended) return;     // the session ended inside this tick: an ended channel ticks no more
    int64_t delay = tkTickSchedule(&tk, now, request);
    tk.dueAt = now + delay;
    startTickTimer(ch, delay);
}

void makeRings() {
    for (TkTickLink &r : state.wheel) r.next = r.prev = &r;
    state.running.next = state.running.prev = &state.running;
    state.far.next = state.far.prev = &state.far;
    state.ringsMade = true;
}

bool ringEmpty(const TkTickLink &ring) { return ring.next == &ring; }

void append(TkTickLink *ring, TkTickLink *link) {
    link->next = ring;
    link->prev = ring->prev;
    ring->prev->next = link;
    ring->prev = link;
}

void unlink(TkTickLink *link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = nullptr;
}

// Moves every link of `from` to the end of `to`, in order.
void splice(TkTickLink *from, TkTickLink *to) {
    if (ringEmpty(*from)) return;
    TkTickLink *first = from->next, *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    from->next = from->prev = from;
}

// The ring of dueMs: its slot when the wheel reaches that far past sweptMs, else the far ring.
// The slots of the milliseconds being run are never reached.
TkTickLink *ringFor(uint64_t dueMs) {
    return dueMs - state.sweptMs < kWheelSlots ? &state.wheel[dueMs % kWheelSlots] : &state.far;
}

// The link after l on the running ring; the ring's head stays where it is.
TkTickLink *after(TkTickLink *l) { return l == &state.running ? l : l->next; }

void wheelTimerClosed(uv_handle_t *handle) { my_free(handle, __func__, __LINE__); }

void wheelFired(uv_timer_t *timer);

void arm(uint64_t dueMs) {
    if (state.wheelTimer == nullptr) {
        state.wheelTimer = static_cast<uv_timer_t *>(my_calloc(1, sizeof(uv_timer_t), __func__, __LINE__));
        if (state.wheelTimer == nullptr) {
            tkLogInternal(nullptr, 0, "(%s) out of memory", __func__);
            return;
        }
        uv_timer_init(uv_default_loop(), state.wheelTimer);
    }
    state.armedMs = dueMs;
    const uint64_t now = uv_now(uv_default_loop());
    uv_timer_start(state.wheelTimer, wheelFired, dueMs > now ? dueMs - now : 0, 0);
}

// With nothing pending the timer goes, so that it keeps no loop running.
void disarm() {
    state.armedMs = kNotArmed;
    if (state.wheelTimer == nullptr) return;
    uv_timer_stop(state.wheelTimer);
    uv_close(reinterpret_cast<uv_handle_t *>(state.wheelTimer), wheelTimerClosed);
    state.wheelTimer = nullptr;
}

// Sets the timer for the earliest slot after sweptMs that holds a channel, or for the far ring's
// earliest, or lets it go.
void armNext() {
    if (state.pending == 0) {
        disarm();
        return;
    }
    for (uint64_t ms = state.sweptMs + 1; ms < state.sweptMs + kWheelSlots; ms++)
        if (!ringEmpty(state.wheel[ms % kWheelSlots])) {
            arm(ms);
            return;
        }
    uint64_t earliest = kNotArmed;
    for (TkTickLink *l = state.far.next; l != &state.far; l = l->next)
        if (l->channel->tick.dueMs < earliest) earliest = l->channel->tick.dueMs;
    if (earliest != kNotArmed) arm(earliest);
}

void wheelFired(uv_timer_t *) {
    const uint64_t nowMs = uv_now(uv_default_loop());
    state.dispatching = true;
    state.armedMs = kNotArmed;
    // Every slot from the last run on, in the order of their milliseconds, so that the ticks
    // run earliest first and, within one millisecond, in the order they were scheduled.
    if (nowMs > state.sweptMs) {
        const uint64_t from = nowMs - state.sweptMs >= kWheelSlots ? nowMs - kWheelSlots + 1 : state.sweptMs + 1;
        for (uint64_t ms = from; ms <= nowMs; ms++) splice(&state.wheel[ms % kWheelSlots], &state.running);
        state.sweptMs = nowMs;
    }
    // The far ring's channels that are due run too; those the wheel now reaches go to their slot.
    for (TkTickLink *l = state.far.next; l != &state.far;) {
        TkTickLink *next = l->next;
        const uint64_t dueMs = l->channel->tick.dueMs;
        if (dueMs <= nowMs || dueMs - state.sweptMs < kWheelSlots) {
            unlink(l);
            append(dueMs <= nowMs ? &state.running : ringFor(dueMs), l);
        }
        l = next;
    }
    // A lone tick has nothing to be batched with: what it sends goes straight out.
    const bool batch = state.running.next != state.running.prev;
    if (batch && state.batchBegin != nullptr) state.batchBegin();
    while (!ringEmpty(state.running)) {
        TkTickLink *link = state.running.next;
        // The channels next in line are cold after 20 ms of other work: their records come in
        // while the ticks before them run, two ticks ahead of each read. For the one four ahead
        // what a tick reads of its channel record (its link, driver and tick state, and the
        // records its drivers named), for the one two ahead its driver's record and those named
        // records.
        TkTickLink *n2 = after(after(link));
        if (n2 != &state.running) {
            const TkChannel *soon = n2->channel;
            __builtin_prefetch(soon->driverHandle);
            __builtin_prefetch(static_cast<const char *>(soon->driverHandle) + 64);
            fetchAhead(soon->tick.records);
            if (TkTickLink *n4 = after(after(n2)); n4 != &state.running) {
                const char *record = reinterpret_cast<const char *>(n4->channel);
                constexpr size_t kTickPart = offsetof(TkChannel, txQueue);
                for (size_t at = 0; at < kTickPart; at += 64) __builtin_prefetch(record + at);
                __builtin_prefetch(record + kTickPart - 1);
            }
        }
        unlink(link);
        state.pending--;
        tickChannel(link->channel);
    }
    if (batch && state.batchEnd != nullptr) state.batchEnd();
    state.dispatching = false;
    armNext();
}

}  // namespace

TkClockFn tkSetTickClock(TkClockFn clock) {
    TkClockFn old = state.tickClock;
    state.tickClock = clock != nullptr ? clock : uvMonotonicUs;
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

int64_t tkTickNow() { return state.tickClock(); }

void tkSetManualTime(TkClockFn clock) {
    state.manualTime = clock != nullptr;
    state.manualTicks.clear();
    state.tickClock = clock != nullptr ? clock : uvMonotonicUs;
}

int tkRunDueTimers() {
    if (!state.manualTime) return 0;
    int ran = 0;
    // One at a time, searched anew: what runs may start, stop or free timers and channels.
    for (;;) {
        const int64_t now = state.tickClock();
        int64_t best = INT64_MAX;
        size_t ticking = state.manualTicks.size();
        TkTimer *timer = nullptr;
        for (size_t i = 0; i < state.manualTicks.size(); i++) {
            if (state.manualTicks[i].dueUs <= now && state.manualTicks[i].dueUs < best) {
                best = state.manualTicks[i].dueUs;
                ticking = i;
            }
        }
        for (auto *ch = static_cast<TkChannel *>(listGetFirst(&tkRoot.channels)); ch != nullptr;
             ch = static_cast<TkChannel *>(listGetNext(ch))) {
            // Newest first: of timers due at once, the one started first runs first, as with libuv.
            for (auto *t = static_cast<TkTimer *>(listGetFirst(&ch->timers)); t != nullptr;
                 t = static_cast<TkTimer *>(listGetNext(t))) {
                if (t->dueUs <= now && t->dueUs <= best) {
                    best = t->dueUs;
                    timer = t;
                }
            }
        }
        if (timer != nullptr) {
            fireSessionTimer(timer);
        } else if (ticking < state.manualTicks.size()) {
            TkChannel *ch = state.manualTicks[ticking].channel;
            state.manualTicks.erase(state.manualTicks.begin() + static_cast<std::ptrdiff_t>(ticking));
            tickChannel(ch);
        } else {
            return ran;
        }
        ran++;
    }
}

int64_t tkNextTimerDue() {
    int64_t next = INT64_MAX;
    if (!state.manualTime) return next;
    for (const ManualTick &m : state.manualTicks)
        if (m.dueUs < next) next = m.dueUs;
    for (auto *ch = static_cast<TkChannel *>(listGetFirst(&tkRoot.channels)); ch != nullptr;
         ch = static_cast<TkChannel *>(listGetNext(ch))) {
        for (auto *t = static_cast<TkTimer *>(listGetFirst(&ch->timers)); t != nullptr;
             t = static_cast<TkTimer *>(listGetNext(t)))
            if (t->dueUs < next) next = t->dueUs;
    }
    return next;
}

void tkSetTickRecords(TkChannel *channel, std::span<const void *const> records) {
    if (channel != nullptr) setFetchHints(channel->tick.records, records);
}

void tkSetTickObserver(TkTickObserver observer) { state.tickObserver = observer; }

void tkSetTickBatchHooks(TkTickBatchFn begin, TkTickBatchFn end) {
    state.batchBegin = begin;
    state.batchEnd = end;
}

void tkStartTimer(TkChannel *channel, int durationMs, int timerId) {
    if (channel == nullptr) return;
    // A running timer of the id stops as tkStopTimer stops it, but its record and handle start
    // again instead of being closed and made anew: a page's receiver restarts T2 with every
    // piece of page data.
    TkTimer *t = takeTimer(channel, timerId);
    if (t != nullptr) {
        uv_timer_stop(t->timer);
    } else {
        t = static_cast<TkTimer *>(my_calloc(1, sizeof(TkTimer), __func__, __LINE__));
        auto *uvt = static_cast<uv_timer_t *>(my_calloc(1, sizeof(uv_timer_t), __func__, __LINE__));
        if (t == nullptr || uvt == nullptr) {
            tkLogInternal(channel, 0, "(%s) out of memory", __func__);
            my_free(t, __func__, __LINE__);
            my_free(uvt, __func__, __LINE__);
            return;
        }
        t->timer = uvt;
        uv_timer_init(uv_default_loop(), uvt);
        uvt->data = t;
    }
    t->timerId = timerId;
    t->durationMs = durationMs;
    t->channel = channel;
    listInsertAtHead(&channel->timers, t);
    tkLogInternal(channel, 2, "(%s) start timer id=%d/(%p) with duration=%d ms", __func__, timerId,
                  static_cast<void *>(t), durationMs);
    if (state.manualTime) {
        t->dueUs = state.tickClock() + int64_t{durationMs < 0 ? 0 : durationMs} * 1000;
        return;
    }
    uv_timer_start(t->timer, uvTimerCb, durationMs < 0 ? 0 : static_cast<uint64_t>(durationMs), 0);
}

int tkStopTimer(TkChannel *channel, int timerId) {
    if (channel == nullptr) return -1;
    TkTimer *t = takeTimer(channel, timerId);
    if (t == nullptr) return -1;
    closeSessionTimer(t);
    return 0;
}

void tkStopAllSessionTimers(TkChannel *channel) {
    if (channel == nullptr) return;
    while (auto *t = static_cast<TkTimer *>(listRemoveFirst(&channel->timers))) {
        tkLogInternal(channel, 2, "(%s) stop timer id=%d/(%p)", __func__, t->timerId, static_cast<void *>(t));
        closeSessionTimer(t);
    }
}

void startTickTimer(TkChannel *channel, int64_t delayUs) {
    if (state.manualTime) {
        for (const ManualTick &m : state.manualTicks) {
            if (m.channel != channel) continue;
            tkLogInternal(channel, 0, "(%s) uvTickReq != NULL", __func__);
            return;
        }
        state.manualTicks.push_back({channel, state.tickClock() + (delayUs < 0 ? 0 : delayUs)});
        return;
    }
    if (channel->tick.link.next != nullptr) {
        tkLogInternal(channel, 0, "(%s) uvTickReq != NULL", __func__);
        return;
    }
    // The timer counts whole milliseconds of the loop's time, which is read at the start of
    // the loop's turn and cut to the millisecond: aimed at the due time itself it could run up
    // to a millisecond and a turn early. Aimed at the first loop millisecond at or after the
    // due time on the real clock, it never runs before the tick is due. A millisecond the
    // wheel has already run waits for the next one.
    const int64_t dueUs = uvMonotonicUs() + (delayUs < 0 ? 0 : delayUs);
    const uint64_t loopNow = uv_now(uv_default_loop());
    uint64_t dueMs = loopNow + tkTimerWaitMs(dueUs, loopNow);
    if (dueMs <= state.sweptMs) dueMs = state.sweptMs + 1;
    if (!state.ringsMade) makeRings();
    channel->tick.dueMs = dueMs;
    channel->tick.link.channel = channel;
    append(ringFor(dueMs), &channel->tick.link);
    state.pending++;
    if (!state.dispatching && dueMs < state.armedMs) arm(dueMs);
}

bool tkTickPending(const TkChannel *channel) { return channel != nullptr && channel->tick.link.next != nullptr; }

uint64_t tkTickDueInMs(const TkChannel *channel) {
    if (!tkTickPending(channel)) return 0;
    const uint64_t now = uv_now(uv_default_loop());
    return channel->tick.dueMs > now ? channel->tick.dueMs - now : 0;
}

uint64_t tkTimerWaitMs(int64_t dueUs, uint64_t loopNowMs) {
    int64_t dueMs = dueUs / 1000 + (dueUs % 1000 > 0 ? 1 : 0);
    return dueMs > static_cast<int64_t>(loopNowMs) ? static_cast<uint64_t>(dueMs) - loopNowMs : 0;
}

void stopTickTimer(TkChannel *channel) {
    std::erase_if(state.manualTicks, [channel](const ManualTick &m) { return m.channel == channel; });
    if (channel->tick.link.next == nullptr) return;
    unlink(&channel->tick.link);
    state.pending--;
    if (!state.dispatching && state.pending == 0) disarm();
}

void tkReleaseTickTimer(TkChannel *channel) { stopTickTimer(channel); }

void tkStartTickClock(TkChannel *channel) {
    if (channel->driver == nullptr || channel->driverHandle == nullptr) return;
    int64_t now = state.tickClock();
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
