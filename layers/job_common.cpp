/*
 * Gives jobs their start time, their channels and their log settings. A job looks up its channels
 * by name, binds each to its instance, then starts the clock whose reading goes into its statuses.
 * Nothing is kept here: clock and log levels live in the caller's structures.
 */
#include "layers/job_common.h"

#include <cstdio>

#include "runtime/strings.h"
#include "runtime/time.h"

namespace tarvik {

void jobClockStart(JobClock *clock, char *text, size_t size) {
    timeval now = gettime();
    clock->startSeconds = now.tv_sec;
    clock->startMicroseconds = now.tv_usec;
    time_t seconds = now.tv_sec;
    struct tm t {};
    // When the conversion fails the text is left empty, but the clock has already started and
    // durations still count.
    if (gmtime_portable(&seconds, &t) == nullptr) {
        text[0] = '\0';
        return;
    }
    snprintf(text, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now.tv_usec));
}

int32_t jobClockSeconds(const JobClock *clock) {
    if (clock->startSeconds == 0) return 0;
    timeval from{};
    from.tv_sec = static_cast<time_t>(clock->startSeconds);
    from.tv_usec = static_cast<suseconds_t>(clock->startMicroseconds);
    // The division drops the fraction: a delta of 2999 gives 2.
    return static_cast<int32_t>(getdelta(from, gettime()) / 1000);
}

TkChannel *jobFindChannel(const char *name) {
    TkChannel *channel = tkFindChannelByName(name);
    // A channel serves one job: one that another job holds (or held) is not taken over.
    if (tkChannelAvailable(channel) == 0) {
        tkLog(nullptr, TK_LOG_LAYER, 0, "Did not find channel '%s'", name);
        return nullptr;
    }
    return channel;
}

int jobBindChannel(TkChannel *channel, TkProtocolInterface *interface, void *instance,
                   const int32_t logLevels[TK_LOG_NAMES], const char *logName) {
    // The session comes first, so a failed bind returns before the channel's log settings are
    // touched.
    if (tkBeginSession(channel, interface, instance) != 0) return -1;
    int levels[TK_LOG_NAMES];
    for (int i = 0; i < TK_LOG_NAMES; i++) levels[i] = logLevels[i];
    tkSetLogLevels(channel, levels);
    (void)tkSetLogNames(channel, TK_LOG_LAYER, logName);
    return 0;
}

int jobTakeLogLevels(int32_t logLevels[TK_LOG_NAMES], int32_t rtp, int32_t modem, int32_t channel, int32_t layer) {
    // Slots 0 and 5 are wanted as 0, so another value there is cleared and counts as a change.
    // With levels {0,1,0,0,2,0} and a command asking for 1, 0, 0, 3, only slot 4 is rewritten and
    // the result is 1.
    const int32_t wanted[TK_LOG_NAMES] = {0, rtp, modem, channel, layer, 0};
    int changed = 0;
    for (int i = 0; i < TK_LOG_NAMES; i++) {
        if (logLevels[i] == wanted[i]) continue;
        logLevels[i] = wanted[i];
        changed = 1;
    }
    return changed;
}

void jobLogRxEvent(TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    int fill = 0;
    const uint8_t *data = buffer != nullptr ? tkDataBufferGetRdAddress(buffer, &fill) : nullptr;
    // Only the low 32 bits carry the event code; the signal type is taken from the whole value.
    int low = static_cast<int>(event & 0xffffffffu);
    tkLog(channel, TK_LOG_LAYER, 2, "RxMdmEvent, event=%d, rxlen=%d, signal type=%d", low, fill,
          tkRxEventSignal(event));
    // A missing buffer leaves fill at 0, so data is read only when it holds a byte.
    if (low == TKRE_DATA && fill > 0) tkLog(channel, TK_LOG_LAYER, 3, "TKRE_DATA: '%02X ...'", data[0]);
}

}  // namespace tarvik
