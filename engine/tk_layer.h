#pragma once
// What a protocol layer may use of the engine: the records and constants of the data path, the
// channel services (binding, transmit queue, receive modes, session timers, log lines), status
// lines, runtime parameters and descriptor tables, and a small kit for what every layer does.
// Layers (layers/, t30/) include this header and runtime/ only; everything else in engine/ is
// the engine's own.
//
// Threads: everything here runs on the loop thread, except the TkLogHandle calls: code on other
// threads (pool workers) logs through a handle copied on the loop thread, or through its worker
// job (engine/tk_job.h), never through tkLog, which reads the channel.

#include <cstdarg>
#include <cstddef>
#include "engine/descriptor.h"
#include "engine/tk_types.h"
#include "runtime/json.h"

namespace tarvik {

// ---- Results of a layer's Cmd and event operations ----

enum : int {
    TK_LAYER_KEEP = 0,
    TK_LAYER_KEEP_AFTER_ERROR = 1,  // keep the instance; the layer has reported the error itself
    TK_LAYER_FINISHED = 2,          // the engine frees the instance
};

// ---- Event numbering shared by the layers' status lines and logs ----
// One number names any event a layer receives: the index of a command in the layer's command
// list, or one of these bases plus the transmit event, the receive event (the low half of the
// 64-bit receive event) or the timer id.
enum : int {
    TK_EVENT_TX_BASE = 100,
    TK_EVENT_RX_BASE = 200,
    TK_EVENT_TIMER_BASE = 300,
};

constexpr int tkRxEventNumber(uint64_t event) { return TK_EVENT_RX_BASE + static_cast<int>(event & 0xffffffffu); }
constexpr int tkRxEventSignal(uint64_t event) { return static_cast<int>(event >> 32); }

// ---- Log lines ----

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
void tkSetLogLevels(TkChannel *channel, const int levels[TK_LOG_NAMES]);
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

// ---- Channels and sessions ----

// The newest channel of exactly this name, or NULL.
TkChannel *tkFindChannelByName(const char *name);
// 1 when the channel takes an instance now (none bound, and not ended), else 0 (also for NULL):
// a layer that binds several channels checks them all before it binds one.
[[nodiscard]] int tkChannelAvailable(const TkChannel *channel);
// 0, or -1 when an instance is already bound.
int tkBeginSession(TkChannel *channel, TkProtocolInterface *interface, void *instance);
// 0, or -1 when channel is NULL or instance is not the bound one. Stops timers and tick, empties
// the queue, sets the receive mode idle and marks the channel ended.
int tkEndSession(TkChannel *channel, void *instance);
const char *tkGetMediaDrvName(TkChannel *channel);

// ---- Data buffers, the transmit queue and the receive mode ----

// A zeroed buffer with room for `size` payload bytes, or NULL.
TkDataBuffer *tkDataBufferAlloc(int size);
void tkDataBufferFree(TkDataBuffer *buffer);
TkDataBuffer *tkDataBufferSetMode(TkDataBuffer *buffer, int mode);
int tkDataBufferGetMode(const TkDataBuffer *buffer);
TkDataBuffer *tkDataBufferSetFlags(TkDataBuffer *buffer, int flags);
int tkDataBufferGetFlags(const TkDataBuffer *buffer);
TkDataBuffer *tkDataBufferSetSpeedUp(TkDataBuffer *buffer, int value);
int tkDataBufferGetSpeedUp(const TkDataBuffer *buffer);
TkDataBuffer *tkDataBufferAddBufferFill(TkDataBuffer *buffer, int n);
int tkDataBufferGetBufferFill(const TkDataBuffer *buffer);
uint8_t *tkDataBufferGetWrAddress(TkDataBuffer *buffer, int *freeOut);
uint8_t *tkDataBufferGetRdAddress(TkDataBuffer *buffer, int *fillOut);

// 0, or 1 when channel is NULL. The framework owns the buffer from here on.
int tkEnqueueTxData(TkChannel *channel, TkDataBuffer *buffer);
void tkFlushTxData(TkChannel *channel);
// 0 taken, 1 refused by the driver, 3 no open driver.
int tkSetRxMode(TkChannel *channel, int mode, int flags);

// ---- Session timers ----

// A one-shot timer; a running timer of the same id is stopped first.
void tkStartTimer(TkChannel *channel, int durationMs, int timerId);
// 0, or -1 when no timer of that id runs.
int tkStopTimer(TkChannel *channel, int timerId);

// ---- Status lines and runtime parameters ----

// Adds "processId", prints and sends the object. The caller keeps and deletes the object.
int tkSendStatusInfo(TkChannel *channel, cJSON *object);
// The value of the first entry with exactly this key, or NULL. Valid until tkCleanup.
const char *tkGetRuntimeParam(const char *key);

// ---- The event loop ----

// The loop every channel runs on: layers put their own sockets, file requests and worker jobs
// on it. Its handles and requests are touched on the loop thread only.
uv_loop_t *tkGetLoop();

// ---- The layer kit ----

// Error codes of the control connection ("104 channelError").
enum : int {
    TK_ERR_NO_COMMAND = 401,
    TK_ERR_PARSE = 402,
    TK_ERR_CONTENT = 403,
    TK_ERR_NO_JOB_ID = 404,
    TK_ERR_OPEN = 405,
    TK_ERR_NOT_FOUND = 406,
    TK_ERR_REOPEN = 407,
    TK_ERR_INSTANCE = 408,
    TK_ERR_COMMAND = 409,
};


// A member of a request: the text, or NULL when the member is missing or not a string.
const char *tkRequestText(const cJSON *request, const char *key);
// A member of a request: the number, or fallback when the member is missing or not a number.
int tkRequestInt(const cJSON *request, const char *key, int fallback);
// Copies a text member of a request into a status field of `size` bytes (cut to fit), or empties
// the field when the member is missing or not a string: the answer to a request that does not
// decode names what the request named, never what an earlier one did.
void tkRequestCopyText(const cJSON *request, const char *key, char *field, size_t size);

// A new status object {"status":status,"jobId":jobId} (no "jobId" for NULL), or NULL when
// memory is short; the caller adds its members and hands it to tkLayerSendStatus.
[[nodiscard]] cJSON *tkLayerStatus(const char *status, const char *jobId);
// Sends the status and deletes it; 0, or -1 for NULL.
int tkLayerSendStatus(TkChannel *channel, cJSON *status);
// Answers a request that does not decode as the layer's status line: "status" and "errorText",
// with the request's "jobId" and "channelName" when it has them.
void tkLayerRefuseRequest(const cJSON *request, const char *status, const char *errorText);
// Answers a request with the engine's own channel error (a TK_ERR_* code as "104 channelError")
// for the request's "channelName" and "cmdId".
void tkLayerAnswerError(const cJSON *request, int code);

}  // namespace tarvik
