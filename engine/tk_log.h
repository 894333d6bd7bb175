#pragma once
// The engine's log lines as the code above the engine writes them: a channel's log names and
// levels, tkLog on the loop thread, and TkLogHandle for code on other threads. The sink behind
// them (console, syslog) is the engine's own (engine/log_sink.h).
//
// Threads: tkLog and the channel calls read the channel, so they belong on the loop thread; code
// on other threads (pool workers, the audio-output thread) logs through a handle copied on the
// loop thread, or through its worker job (engine/tk_job.h).

#include <cstdarg>
#include <cstddef>

#include "engine/tk_types.h"

namespace tarvik {

// Log name indexes of a channel.
enum : int {
    TK_LOG_T38 = 0,
    TK_LOG_G711 = 1,
    TK_LOG_MODEM = 2,
    TK_LOG_FRAMEWORK = 3,
    TK_LOG_LAYER = 4,
    TK_LOG_PAGE = 5,
};

void tkLog(TkChannel *channel, int nameIndex, int level, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// Sets the channel's level of each log name index; a NULL channel or levels logs and changes
// nothing. The levels are int32_t, as a layer keeps them and its commands carry them.
void tkSetLogLevels(TkChannel *channel, const int32_t levels[TK_LOG_NAMES]);
// 1 when tkLog would write a line of this name index and level on the channel (NULL: without
// one), else 0: a layer that builds its lines itself skips the building when they would go nowhere.
[[nodiscard]] int tkLogWants(const TkChannel *channel, int nameIndex, int level);
// 0, -1 for a NULL name, -2 for an index above 5.
int tkSetLogNames(TkChannel *channel, int index, const char *name);

// What a log line needs of a channel: its name and its log names and levels, copied on the loop
// thread. A line written under a copy looks and filters as tkLog's on that channel did at the
// time of the copy; the channel itself is never read again, so the loop thread may rename,
// re-level or free it meanwhile.
struct TkLogHandle {
    int32_t hasChannel;  // 0: copied from no channel; names and filter as tkLog without one
    int32_t logLevels[TK_LOG_NAMES];
    char logNames[TK_LOG_NAMES][32];
    char channelName[TK_CHANNEL_NAME_MAX + 1];
};

// Copies the channel's name, log names and levels into the handle; a NULL channel gives the
// names tkLog uses without a channel. On the loop thread.
void tkLogHandleCopy(TkLogHandle *handle, const TkChannel *channel);
// 1 when a line of the name index and level passes the handle's filter (as tkLog's would), else 0.
[[nodiscard]] int tkLogHandleWants(const TkLogHandle *handle, int nameIndex, int level);
// "%s-%s" of the name index's log name and the channel name ("none" without a channel), cut to
// size - 1; as tkGetLogId.
char *tkLogHandleId(const TkLogHandle *handle, int nameIndex, char *buffer, size_t size);
// Writes one line through the sink as tkLog would on the channel the handle was copied from. Any
// thread may call it; a worker job's lines, which must keep their order with the loop thread's,
// go through tkJobLog instead (engine/tk_job.h).
void tkLogHandleV(const TkLogHandle *handle, int nameIndex, int level, const char *fmt, va_list args);
// The same with tkLog's shape, for code that takes a log callback and its first argument.
void tkLogHandle(const TkLogHandle *handle, int nameIndex, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace tarvik
