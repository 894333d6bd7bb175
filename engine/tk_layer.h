#pragma once
// What a protocol layer may use of the engine: the records and constants of the data path, the
// channel services (binding, transmit queue, receive modes, session timers, log lines), status
// lines, runtime parameters and descriptor tables, and the kit every layer is written with: its
// descriptor elements, its status lines and what the reference says of it, its channels.
// Layers (layers/, t30/) include this header and runtime/ only; everything else in engine/ is
// the engine's own.
//
// Threads: everything here runs on the loop thread; code on other threads (pool workers) logs as
// engine/tk_log.h says, never through tkLog, which reads the channel.

#include <cstdarg>
#include <cstddef>
#include <type_traits>
#include "engine/descriptor.h"
#include "engine/tk_log.h"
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

// ---- Channels and sessions ----

// The newest channel of exactly this name, or NULL.
TkChannel *tkFindChannelByName(const char *name);
// 1 when the channel takes an instance now (none bound, and not ended), else 0 (also for NULL):
// a layer that binds several channels checks them all before it binds one.
[[nodiscard]] int tkChannelAvailable(const TkChannel *channel);
// 0, or -1 when an instance is already bound.
[[nodiscard]] int tkBeginSession(TkChannel *channel, TkProtocolInterface *interface, void *instance);
// 0, or -1 when channel is NULL or instance is not the bound one. Stops timers and tick, empties
// the queue, sets the receive mode idle and marks the channel ended.
int tkEndSession(TkChannel *channel, void *instance);
const char *tkGetMediaDrvName(TkChannel *channel);
// 1 when the channel's open media driver says the channel carries T.38, else 0 (also for NULL).
[[nodiscard]] int tkChannelCarriesT38(TkChannel *channel);

// ---- Data buffers, the transmit queue and the receive mode ----

// A zeroed buffer with room for `size` payload bytes, or NULL.
[[nodiscard]] TkDataBuffer *tkDataBufferAlloc(int size);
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

// 0, or 1 when channel is NULL. The framework owns the buffer from here on in either case: on
// failure the buffer is freed, so the caller never frees what it handed in.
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

// ---- Requests ----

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
// Copies a text member of a request into a status field of `size` bytes (cut to fit), or empties
// the field when the member is missing or not a string: the answer to a request that does not
// decode names what the request named, never what an earlier one did.
void tkRequestCopyText(const cJSON *request, const char *key, char *field, size_t size);

// ---- The layer kit: descriptor elements from members ----
// A layer describes its command and status records with these builders. Offset, size and type
// come from the member itself, so a table cannot disagree with its record: a member of the wrong
// type does not compile, and a shrunk text field shrinks its element with it. Each element
// carries its description for the protocol reference.
//
//   const TkStructElement kCommands[] = {
//       kitText(&FooCommand::jobId, "jobId", TK_MANDATORY, "the job's key"),
//       kitInt(&FooCommand::debugFoo, "debugFoo", TK_OPTIONAL, "log level of the layer for this job"),
//       TkStructElement{},
//   };

// Whether a member must be there: a request without it does not decode, and an answer always
// carries it (an optional one is left out while it holds its default).
enum TkPresence : int32_t {
    TK_OPTIONAL = 0,
    TK_MANDATORY = 1,
};

// The place of a member in its record.
template <typename Record, typename Field>
size_t kitOffset(Field Record::*member) {
    static_assert(std::is_standard_layout_v<Record>, "a descriptor record is a plain record");
    static const Record probe{};
    return static_cast<size_t>(reinterpret_cast<const char *>(&(probe.*member)) -
                               reinterpret_cast<const char *>(&probe));
}

// A text of at most N - 1 bytes in a char[N] member; decoding default "" unless given.
template <typename Record, size_t N>
TkStructElement kitText(char (Record::*member)[N], const char *key, TkPresence presence, const char *description) {
    return {.key = key, .type = JT_STRING, .offset = kitOffset(member), .size = N, .mandatory = presence,
            .defaultText = "", .description = description};
}
template <typename Record, size_t N>
TkStructElement kitText(char (Record::*member)[N], const char *key, TkPresence presence, const char *defaultText,
                        const char *description) {
    TkStructElement e = kitText(member, key, presence, description);
    e.defaultText = defaultText;
    return e;
}

// A text the record points at: a status's constant texts, or a copy decoding allocates.
template <typename Record, typename Text>
    requires std::is_same_v<Text, char *> || std::is_same_v<Text, const char *>
TkStructElement kitTextPtr(Text Record::*member, const char *key, TkPresence presence, const char *description) {
    return {.key = key, .type = JT_STRING_PTR, .offset = kitOffset(member), .size = sizeof(char *),
            .mandatory = presence, .defaultText = "", .description = description};
}

// A JSON number in an int32_t member.
template <typename Record>
TkStructElement kitInt(int32_t Record::*member, const char *key, TkPresence presence, int32_t defaultValue,
                       const char *description) {
    return {.key = key, .type = JT_INT, .offset = kitOffset(member), .size = sizeof(int32_t), .mandatory = presence,
            .intDefault = defaultValue, .description = description};
}
template <typename Record>
TkStructElement kitInt(int32_t Record::*member, const char *key, TkPresence presence, const char *description) {
    return kitInt(member, key, presence, 0, description);
}

// A JSON number 0 or 1 in an int32_t member.
template <typename Record>
TkStructElement kitBool(int32_t Record::*member, const char *key, TkPresence presence, int32_t defaultValue,
                        const char *description) {
    TkStructElement e = kitInt(member, key, presence, description);
    e.type = JT_BOOL;
    e.boolDefault = defaultValue;
    return e;
}

// A word of `words` (separated by white space) as its position in an int32_t member; mandatory.
// defaultWord (NULL: none) is the decoding default and what encoding leaves out.
template <typename Record>
TkStructElement kitEnum(int32_t Record::*member, const char *key, const char *words, const char *defaultWord,
                        const char *description) {
    return {.key = key, .type = JT_ENUM, .offset = kitOffset(member), .size = sizeof(int32_t),
            .mandatory = TK_MANDATORY, .defaultText = defaultWord, .enumWords = words, .enumDefault = defaultWord,
            .description = description};
}

// An optional ISO 8601 time as seconds since 1970 in an int64_t member.
template <typename Record>
TkStructElement kitTime(int64_t Record::*member, const char *key, const char *description) {
    return {.key = key, .type = JT_TIME, .offset = kitOffset(member), .size = sizeof(int64_t),
            .description = description};
}

// An optional text sent encrypted under the session key, decrypted into a char[N] member.
template <typename Record, size_t N>
TkStructElement kitEncrypted(char (Record::*member)[N], const char *key, const char *description) {
    return {.key = key, .type = JT_ENCRYPTED, .offset = kitOffset(member), .size = N, .defaultText = "",
            .description = description};
}

// An optional array of at most maxCount records described by `child`, allocated by decoding
// into `items`, with its length in `count`.
template <typename Record, typename Item>
TkStructElement kitArray(Item *Record::*items, int32_t Record::*count, const char *key, const TkStructElement *child,
                         int32_t maxCount, const char *description) {
    return {.key = key, .type = JT_ARRAY, .offset = kitOffset(items), .size = sizeof(void *),
            .elementType = JT_STRUCT, .elementSize = sizeof(Item), .countOffset = kitOffset(count),
            .elementChild = child, .maxCount = maxCount, .description = description};
}

// What the members most layers share mean, in one wording for every layer's reference.
inline constexpr const char *KIT_DOC_JOB_ID = "the job's key: later commands with it reach the same job";
inline constexpr const char *KIT_DOC_CMD_ID = "the caller's mark, repeated in the statuses";
inline constexpr const char *KIT_DOC_RTP_LEVEL = "log level of the RTP driver for this job";
inline constexpr const char *KIT_DOC_MODEM_LEVEL = "log level of the modem for this job";
inline constexpr const char *KIT_DOC_CHANNEL_LEVEL = "log level of the channel for this job";
inline constexpr const char *KIT_DOC_STATUS_JOB_ID = "the job's key";
inline constexpr const char *KIT_DOC_STATUS_CMD_ID = "the command's \"cmdId\"";
inline constexpr const char *KIT_DOC_ERROR_TEXT = "why, when it went wrong; else empty";
inline constexpr const char *KIT_DOC_START_TIME = "when the job started (empty before)";
inline constexpr const char *KIT_DOC_DURATION = "seconds since the start (0 before)";

// ---- The layer kit: status lines ----

// Sends a status line made of `record` as `table` describes it, its "status" and "errorText"
// members pointing at the texts (NULL: "") for the call only. Logs at level 0
// "PREFIX JSON generation failed in SENDER" when the record does not encode, and at level 2
// "PREFIX SENDER: 'STATUS' error: 'ERROR'" for a line sent; `prefix` is written as it stands.
// 0, or -1 when nothing was sent.
int kitSendStatus(TkChannel *channel, void *record, const TkStructElement *table, const char *status,
                  const char *errorText, const char *sender, const char *prefix = "");

// A layer names every status and error text it sends once, in a map of XX(constant, text)
// entries (libuv's UV_ERRNO_MAP): TK_TEXT_CONSTANT makes the constants that the layer sends and
// its status rows name, TK_TEXT_LISTED the list in TkLayerNotes::texts. The reference refuses to
// be written while a listed text has no row, so a status cannot be added without its row.
#define TK_TEXT_CONSTANT(name, text) inline constexpr const char *name = text;
#define TK_TEXT_LISTED(name, text) text,

// One row of a layer's status list in the protocol reference: the statuses it shows (quoted,
// joined with " / "), the error texts sent with them (quoted, joined with errorJoin; none: an
// empty cell, "": sent without one) and when.
struct TkStatusRow {
    const char *statuses[16] = {};
    const char *errorTexts[6] = {};
    const char *when = nullptr;
    const char *errorJoin = ", ";
};

// A key of the runtime parameter file that a layer reads, as the reference shows it.
struct TkRuntimeParamDoc {
    const char *key = nullptr;
    const char *type = nullptr;
    const char *defaultText = nullptr;  // what holds without the key
    const char *meaning = nullptr;
};

// What the protocol reference says of a layer besides its tables.
struct TkLayerNotes {
    const char *intro;
    const TkStatusRow *statuses;  // ends with a row whose `when` is NULL
    // One request and its answers, the same on every run (tests/blackbox runs it).
    const char *example;
    // Every status and error text the layer sends (its TK_TEXT_LISTED map and the kit's texts
    // it sends), ending with NULL: each must have a row.
    const char *const *texts = nullptr;
    // The runtime parameter file's keys the layer reads, ending with a NULL key; NULL: none.
    const TkRuntimeParamDoc *runtimeParams = nullptr;
};

// ---- The layer kit: channels ----

// Which channels kitFindChannel returns.
enum KitChannelWanted : int {
    KIT_CHANNEL_ANY = 0,   // any of that name: binding it decides whether it is free
    KIT_CHANNEL_FREE = 1,  // one that no job serves or served; others count as missing
};

// What every layer answers when the channel of a job is missing or taken.
inline constexpr const char *KIT_ERR_NO_CHANNEL = "400 Cannot create channel";

// The newest channel of that name as `wanted` says, or NULL, logged at `level` as "Did not find
// channel 'NAME'". A job that binds several channels finds them all before it binds one, so that
// a failure leaves them all free.
[[nodiscard]] TkChannel *kitFindChannel(const char *name, int level, KitChannelWanted wanted);
// Binds the channel to the instance and sets its log levels and the layer's log name: 0, or -1
// (nothing logged) when the channel serves or served a job.
[[nodiscard]] int kitBindChannel(TkChannel *channel, TkProtocolInterface *interface, void *instance,
                                 const int32_t logLevels[TK_LOG_NAMES], const char *logName);
// Copies the debug levels of a command into logLevels (slots 1 RTP, 2 modem, 3 channel, 4 the
// layer, 0 T.38 and 5 pages, off unless given): 1 when one changed. The caller hands them to the
// channel it holds with tkSetLogLevels.
[[nodiscard]] int kitTakeLogLevels(int32_t logLevels[TK_LOG_NAMES], int32_t rtp, int32_t modem, int32_t channel,
                                   int32_t layer, int32_t t38 = 0, int32_t page = 0);
// The receive-event lines every layer writes: "RxMdmEvent, ..." (level 2) and, for data, the
// first byte (level 3).
void kitLogRxEvent(TkChannel *channel, uint64_t event, TkDataBuffer *buffer);
// The name of a receive event (TKRE_DATA: "RX_DATA") for a layer's log lines; "" for a number
// that names none.
const char *kitRxEventName(int rxEvent);

// ---- The layer kit: start time and duration ----

struct KitClock {
    int64_t startSeconds;  // 0 before the start
    int64_t startMicroseconds;
};

// Starts the clock now and writes the start as kitUtcTimeText does.
void kitClockStart(KitClock *clock, char *text, size_t size);
// Writes a time as "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ" (UTC, microseconds), cut to size - 1.
// When gmtime cannot convert the seconds (a year beyond its range) the text is empty, as before
// a start: a status never shows a date made of fields nobody set.
void kitUtcTimeText(int64_t seconds, int64_t microseconds, char *text, size_t size);
// Whole seconds since the start, from the millisecond difference (IVR, SIPREC and connect count
// so), 0 before it.
[[nodiscard]] int32_t kitClockSeconds(const KitClock *clock);
// Seconds since the start as the difference of the two readings of the seconds clock (T.30,
// VOICE and SMS count so: a job started at 10.9 s shows 1 at 11.0 s), 0 before it.
[[nodiscard]] int32_t kitClockWholeSeconds(const KitClock *clock);

}  // namespace tarvik
