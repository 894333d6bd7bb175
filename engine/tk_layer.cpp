/*
 * Gives protocol layers shared helpers for reading request texts, sending status records as JSON,
 * finding and binding channels, and timing jobs. A status goes out by lending its texts to the
 * caller's record, encoding that record through its descriptor table and taking the texts back.
 * For a job, the channel is found first and bound after, and only a successful bind applies log
 * levels and the layer's log name. Nothing is kept between calls here: the records, log levels and
 * clocks belong to the caller.
 */
#include "engine/tk_layer.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/client_io.h"
#include "runtime/strings.h"
#include "runtime/time.h"

namespace tarvik {
namespace {

// The element of a text the record points at, or NULL.
const TkStructElement *textPtrElement(const TkStructElement *table, const char *key) {
    // The table ends at the element with a NULL key. The type is checked too, because a "status"
    // held as a char array must not have a pointer written over its first bytes.
    for (const TkStructElement *e = table; e->key != nullptr; e++)
        if (e->type == JT_STRING_PTR && strcmp(e->key, key) == 0) return e;
    return nullptr;
}

void setTextPtr(void *record, const TkStructElement *element, const char *text) {
    // Copies the pointer itself, not the characters, into the member. A table without such a
    // member gives a NULL element, and the record stays untouched.
    if (element != nullptr) memcpy(static_cast<char *>(record) + element->offset, &text, sizeof text);
}

}  // namespace

const char *tkRequestText(const cJSON *request, const char *key) {
    const cJSON *item = cJSON_GetObjectItem(request, key);
    // The type field can carry flag bits beside the kind, hence the mask. The returned text
    // belongs to the request and lasts no longer than it.
    return item != nullptr && (item->type & CJSON_KIND_MASK) == CJSON_STRING ? item->valuestring : nullptr;
}

void tkRequestCopyText(const cJSON *request, const char *key, char *field, size_t size) {
    const char *text = tkRequestText(request, key);
    strncpy4(field, static_cast<ssize_t>(size), text != nullptr ? text : "", 0);
}

uv_loop_t *tkGetLoop() { return getMainLoop(); }

int kitSendStatus(TkChannel *channel, void *record, const TkStructElement *table, const char *status,
                  const char *errorText, const char *sender, const char *prefix) {
    const TkStructElement *statusElement = textPtrElement(table, "status");
    const TkStructElement *errorElement = textPtrElement(table, "errorText");
    status = status != nullptr ? status : "";
    errorText = errorText != nullptr ? errorText : "";
    setTextPtr(record, statusElement, status);
    setTextPtr(record, errorElement, errorText);
    cJSON *object = tkStructToJson(record, table, tkLog, channel);
    // The texts are the caller's: the record must not keep pointing at them.
    setTextPtr(record, statusElement, nullptr);
    // Both members are cleared before the result is tested, so a failed encoding leaves no
    // borrowed pointer behind either.
    setTextPtr(record, errorElement, nullptr);
    if (object == nullptr) {
        tkLog(channel, TK_LOG_LAYER, 0, "%sJSON generation failed in %s", prefix, sender);
        return -1;
    }
    tkLog(channel, TK_LOG_LAYER, 2, "%s%s: '%s' error: '%s'", prefix, sender, status, errorText);
    // A failed send is only logged: the object is still freed and the result is still 0, so -1
    // means that the record did not encode.
    if (int r = tkSendStatusInfo(channel, object); r != 0)
        tkLog(channel, TK_LOG_LAYER, 0, "%stkSendStatusInfo returned %d", prefix, r);
    tkJsonFree(object);
    return 0;
}

TkChannel *kitFindChannel(const char *name, int level, KitChannelWanted wanted) {
    TkChannel *channel = tkFindChannelByName(name);
    // A channel serves one job: one that another job holds (or held) is not taken over.
    if (channel == nullptr || (wanted == KIT_CHANNEL_FREE && tkChannelAvailable(channel) == 0)) {
        tkLog(nullptr, TK_LOG_LAYER, level, "Did not find channel '%s'", name);
        return nullptr;
    }
    return channel;
}

int kitBindChannel(TkChannel *channel, TkProtocolInterface *interface, void *instance,
                   const int32_t logLevels[TK_LOG_NAMES], const char *logName) {
    // Binding comes first, so a refused bind leaves the log settings of the job on that channel as
    // they were.
    if (tkBeginSession(channel, interface, instance) != 0) return -1;
    tkSetLogLevels(channel, logLevels);
    (void)tkSetLogNames(channel, TK_LOG_LAYER, logName);
    return 0;
}

int kitTakeLogLevels(int32_t logLevels[TK_LOG_NAMES], int32_t rtp, int32_t modem, int32_t channel, int32_t layer,
                     int32_t t38, int32_t page) {
    // Slot order differs from parameter order: levels 1, 2, 3, 4 for rtp, modem, channel and
    // layer, with the defaults, become {0, 1, 2, 3, 4, 0}.
    const int32_t wanted[TK_LOG_NAMES] = {t38, rtp, modem, channel, layer, page};
    int changed = 0;
    for (int i = 0; i < TK_LOG_NAMES; i++) {
        if (logLevels[i] == wanted[i]) continue;
        logLevels[i] = wanted[i];
        changed = 1;
    }
    return changed;
}

void kitLogRxEvent(TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    int fill = 0;
    const uint8_t *data = buffer != nullptr ? tkDataBufferGetRdAddress(buffer, &fill) : nullptr;
    int low = static_cast<int>(event & 0xffffffffu);
    tkLog(channel, TK_LOG_LAYER, 2, "RxMdmEvent, event=%d, rxlen=%d, signal type=%d", low, fill,
          tkRxEventSignal(event));
    // Without a buffer fill stays 0, which keeps the NULL data pointer from being read.
    if (low == TKRE_DATA && fill > 0) tkLog(channel, TK_LOG_LAYER, 3, "TKRE_DATA: '%02X ...'", data[0]);
}

const char *kitRxEventName(int rxEvent) {
    static const char *const kNames[] = {"RX_SIGNAL_DETECTED", "RX_DTMF",      "RX_CARRIER_LOST",
                                         "RX_DATA",            "RX_FLAGS",     "RX_FRAME_OK",
                                         "RX_FRAME_CRC",       "RX_FRAME_ABORT", "RX_BREAK"};
    // The event number is the index into the names, so they must stay in the order of the receive
    // events; the assert checks only their count.
    static_assert(std::size(kNames) == TKRE_BREAK + 1, "one name for each receive event");
    return rxEvent >= 0 && rxEvent < static_cast<int>(std::size(kNames)) ? kNames[rxEvent] : "";
}

void kitClockStart(KitClock *clock, char *text, size_t size) {
    timeval now = gettime();
    clock->startSeconds = now.tv_sec;
    clock->startMicroseconds = now.tv_usec;
    kitUtcTimeText(clock->startSeconds, clock->startMicroseconds, text, size);
}

void kitUtcTimeText(int64_t seconds, int64_t microseconds, char *text, size_t size) {
    // With no room at all, even the terminating zero below would be written out of bounds.
    if (size == 0) return;
    text[0] = '\0';
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    if (gmtime_portable(&t, &utc) == nullptr) return;
    // tm_year counts from 1900 and tm_mon from 0. Seconds 0 with microseconds 5 gives
    // "1970-01-01T00:00:00.000005Z", 27 characters, so a field needs 28 bytes to hold it whole.
    snprintf(text, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(microseconds));
}

int32_t kitClockSeconds(const KitClock *clock) {
    if (clock->startSeconds == 0) return 0;
    timeval from{};
    from.tv_sec = static_cast<time_t>(clock->startSeconds);
    from.tv_usec = static_cast<suseconds_t>(clock->startMicroseconds);
    // The division drops the remainder: 1999 ms count as 1 second, and a start at 10.9 s read at
    // 11.0 s still gives 0.
    return static_cast<int32_t>(getdelta(from, gettime()) / 1000);
}

int32_t kitClockWholeSeconds(const KitClock *clock) {
    if (clock->startSeconds == 0) return 0;
    return static_cast<int32_t>(gettime().tv_sec - clock->startSeconds);
}

}  // namespace tarvik
