#pragma once
// What the IVR, SIPREC and connect jobs share: descriptor-table elements for their commands and
// statuses, the start time and duration their statuses carry, and the binding of a channel
// named in a command.

#include <cstddef>
#include <cstdint>

#include "engine/tk_layer.h"

namespace tarvik {

// ---- Descriptor elements (constant tables) ----

constexpr TkStructElement jobText(const char *key, size_t offset, size_t size, int mandatory) {
    return {.key = key, .type = JT_STRING, .offset = offset, .size = size, .mandatory = mandatory,
            .defaultText = ""};
}
constexpr TkStructElement jobTextPtr(const char *key, size_t offset) {
    return {.key = key, .type = JT_STRING_PTR, .offset = offset, .size = sizeof(char *), .mandatory = 1,
            .defaultText = ""};
}
constexpr TkStructElement jobInt(const char *key, size_t offset, int mandatory) {
    return {.key = key, .type = JT_INT, .offset = offset, .size = sizeof(int32_t), .mandatory = mandatory};
}
constexpr TkStructElement jobEnum(const char *key, size_t offset, const char *words) {
    return {.key = key, .type = JT_ENUM, .offset = offset, .size = sizeof(int32_t), .mandatory = 1,
            .enumWords = words};
}

// ---- Start time and duration ----

struct JobClock {
    int64_t startSeconds;  // 0 before the start
    int64_t startMicroseconds;
};

// Starts the clock now and writes the start as "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ" (UTC).
void jobClockStart(JobClock *clock, char *text, size_t size);
// Whole seconds since the start, 0 before it.
[[nodiscard]] int32_t jobClockSeconds(const JobClock *clock);

// ---- Channels ----

// The channel of that name when it can be bound, or NULL (logged "Did not find channel '%s'")
// when there is none or it serves (or served) another job. A job finds every channel it needs
// before it binds one, so that a failure leaves them all free.
[[nodiscard]] TkChannel *jobFindChannel(const char *name);
// Binds the channel found by jobFindChannel to the instance and sets its log levels and log name
// slot 4: 0, or -1.
[[nodiscard]] int jobBindChannel(TkChannel *channel, TkProtocolInterface *interface, void *instance,
                                 const int32_t logLevels[TK_LOG_NAMES], const char *logName);

// Copies the debug levels of a command into logLevels (slots 1 RTP, 2 modem, 3 channel, 4 the
// layer): 1 when one changed.
[[nodiscard]] int jobTakeLogLevels(int32_t logLevels[TK_LOG_NAMES], int32_t rtp, int32_t modem, int32_t channel,
                                   int32_t layer);

// The receive-event log lines every job writes: "RxMdmEvent, ..." and, for data, the first byte.
void jobLogRxEvent(TkChannel *channel, uint64_t event, TkDataBuffer *buffer);

}  // namespace tarvik
