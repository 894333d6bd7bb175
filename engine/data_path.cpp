/*
 * Carries blocks of data between a protocol layer and the channel's driver, in buffers guarded by
 * a marker word. For sending, the layer queues filled buffers; the driver pulls the head, reads
 * from it in place and reports its progress by seeking, which frees a finished block and asks the
 * layer for more once the queue runs dry. Received bytes take the other way: they are copied into
 * a fresh buffer and handed to the layer at once. The layer's answer, or the channel's ended flag,
 * decides in both directions whether the session is stopped.
 */
#include "engine/data_path.h"

#include <cstdio>
#include <cstring>

#include "engine/channel.h"
#include "engine/dispatch.h"
#include "engine/log_sink.h"
#include "engine/timers.h"
#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

// Indexed directly by the mode number, so the order must follow the numeric order of the TKM_
// constants; a name inserted at the wrong place would shift the names behind it.
const char *const kModeNames[] = {
    "TKM_IDLE",        "TKM_DTMF",         "TKM_DUALTONE",     "TKM_SILENCE",      "TKM_V21_C2",
    "TKM_V23_ORIGINATE", "TKM_V23_ANSWER", "TKM_V27_2400",     "TKM_V27_4800",     "TKM_V29_7200",
    "TKM_V29_9600",    "TKM_V17_7200",     "TKM_V17_9600",     "TKM_V17_12000",    "TKM_V17_14400",
    "TKM_V34TCM_2400", "TKM_V34TCM_4800",  "TKM_V34TCM_7200",  "TKM_V34TCM_9600",  "TKM_V34TCM_12000",
    "TKM_V34TCM_14400", "TKM_V34TCM_16800", "TKM_V34TCM_19200", "TKM_V34TCM_21600", "TKM_V34TCM_24000",
    "TKM_V34TCM_26400", "TKM_V34TCM_28800", "TKM_V34TCM_31200", "TKM_V34TCM_33600", "TKM_RTP",
};

// A buffer that is NULL or lacks its guard word can only come from a programming error; stop at
// the first access instead of letting it corrupt the queue.
void checkBuffer(const TkDataBuffer *b, const char *function) {
    if (b == nullptr || b->guard != TK_DATA_BUFFER_GUARD) {
        my_printError("TkDataBuffer: invalid buffer %p in %s.\n", static_cast<const void *>(b), function);
        TRAP();
    }
}

// Raises the layer's result: on "finished" or an ended channel the instance is stopped.
void stopIfDone(TkChannel *ch, int r) {
    // An ended channel is stopped whatever the layer returned. Without a registered stopSession or
    // an attached instance nothing happens.
    if ((ch->ended || r == TK_LAYER_FINISHED) && tkRoot.stopSession != nullptr && ch->upperInstance != nullptr)
        tkRoot.stopSession(tkRoot.host, ch->upperInterface, ch->upperInstance);
}

}  // namespace

// Negative numbers and those from TKM_RTP up are answered before the table is indexed, so no such
// value reads outside it.
const char *tkModeName(int mode) {
    if (mode < 0) return "TKM_UNKNOWN";
    if (mode >= TKM_RTP) return "TKM_RTP";
    return kModeNames[mode];
}

// Builds the text in the order of the table below, not in bit order: TKF_TEP with TKF_END_OF_MODE
// gives "tep|end/reset", TKF_END_OF_MODE alone gives "end". All six together take 53 characters.
char *tkFlagsText(int flags, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    buffer[0] = '\0';
    struct Bit {
        int bit;
        const char *text;
    };
    const Bit order[] = {{TKF_TEP, "tep"},   {TKF_END_OF_MODE, "end"},     {TKF_BREAK, "break"},
                         {TKF_HDLC, "hdlc"}, {TKF_LONG_TRAIN, "long-train"}, {TKF_ATTENUATE, "attenuate/retrain"}};
    size_t used = 0;
    for (const Bit &b : order) {
        if (!(flags & b.bit)) continue;
        const char *text = (b.bit == TKF_END_OF_MODE && (flags & TKF_TEP)) ? "end/reset" : b.text;
        int n = snprintf(buffer + used, size - used, "%s%s", used > 0 ? "|" : "", text);
        // On truncation snprintf returns the length it wanted, so used must not advance by it. The
        // cut text stays terminated, but if the very first word did not fit, used is still 0 and
        // "-" replaces it.
        if (n < 0 || static_cast<size_t>(n) >= size - used) break;
        used += static_cast<size_t>(n);
    }
    if (used == 0) snprintf(buffer, size, "-");
    return buffer;
}

// Header and payload share one allocation, the payload starting right behind the header, so a
// single free releases both. A negative size is refused before the cast could turn it into a huge
// one; size 0 gives a valid buffer without room.
TkDataBuffer *tkDataBufferAlloc(int size) {
    if (size < 0) return nullptr;
    auto *b = static_cast<TkDataBuffer *>(
        my_calloc(1, sizeof(TkDataBuffer) + static_cast<size_t>(size), __func__, __LINE__));
    if (b == nullptr) return nullptr;
    b->capacity = size;
    b->payload = reinterpret_cast<uint8_t *>(b + 1);
    b->guard = TK_DATA_BUFFER_GUARD;
    return b;
}

void tkDataBufferFree(TkDataBuffer *buffer) {
    checkBuffer(buffer, __func__);
    // Cleared before the release, so that a stale pointer to memory still holding this header is
    // caught by checkBuffer.
    buffer->guard = 0;
    my_free(buffer, __func__, __LINE__);
}

// Returns the buffer, as the other setters do, so that calls can be chained.
TkDataBuffer *tkDataBufferSetMode(TkDataBuffer *b, int mode) {
    checkBuffer(b, __func__);
    b->mode = mode;
    return b;
}
int tkDataBufferGetMode(const TkDataBuffer *b) {
    checkBuffer(b, __func__);
    return b->mode;
}
TkDataBuffer *tkDataBufferSetFlags(TkDataBuffer *b, int flags) {
    checkBuffer(b, __func__);
    b->flags = flags;
    return b;
}
int tkDataBufferGetFlags(const TkDataBuffer *b) {
    checkBuffer(b, __func__);
    return b->flags;
}
TkDataBuffer *tkDataBufferSetSpeedUp(TkDataBuffer *b, int value) {
    checkBuffer(b, __func__);
    b->speedUp = value;
    return b;
}
int tkDataBufferGetSpeedUp(const TkDataBuffer *b) {
    checkBuffer(b, __func__);
    return b->speedUp;
}
TkDataBuffer *tkDataBufferAddBufferFill(TkDataBuffer *b, int n) {
    checkBuffer(b, __func__);
    b->fill += n;
    return b;
}
int tkDataBufferGetBufferFill(const TkDataBuffer *b) {
    checkBuffer(b, __func__);
    return b->fill;
}
// Writing takes two steps: store bytes at this address, then report them with
// tkDataBufferAddBufferFill. With capacity 100 and fill 40 it yields payload + 40 and 60 free
// bytes.
uint8_t *tkDataBufferGetWrAddress(TkDataBuffer *b, int *freeOut) {
    checkBuffer(b, __func__);
    if (freeOut != nullptr) *freeOut = b->capacity - b->fill;
    return b->payload + b->fill;
}
// Gives the start of the payload and the whole fill; readOffset, the transmit progress, is not
// taken into account.
uint8_t *tkDataBufferGetRdAddress(TkDataBuffer *b, int *fillOut) {
    checkBuffer(b, __func__);
    if (fillOut != nullptr) *fillOut = b->fill;
    return b->payload;
}

// Takes over the buffer in either case: without a channel it is freed here and 1 is returned, so
// the caller must not touch it afterwards.
int tkEnqueueTxData(TkChannel *channel, TkDataBuffer *buffer) {
    if (channel == nullptr) {
        if (buffer != nullptr) tkDataBufferFree(buffer);
        return 1;
    }
    checkBuffer(buffer, __func__);
    listInsertAtTail(&channel->txQueue, buffer);
    tkLogInternal(channel, 2, "(%s) queueing %d bytes tx data with mode %s", __func__, buffer->fill,
                  tkModeName(buffer->mode));
    return 0;
}

// Frees the head too, even if a driver is partway through it; a driver holding its payload address
// has to ask tkTxHeadIs before reading on.
void tkFlushTxData(TkChannel *channel) {
    if (channel == nullptr) return;
    while (auto *b = static_cast<TkDataBuffer *>(listRemoveFirst(&channel->txQueue))) tkDataBufferFree(b);
}

// Returns 0 when the driver accepted the mode, 1 when it refused, and 3 when there is no channel
// or no driver to ask. The request is logged before the driver is looked for.
int tkSetRxMode(TkChannel *channel, int mode, int flags) {
    if (channel == nullptr) return 3;
    char text[96];
    tkLogInternal(channel, 1, "(%s) mode %s/%d flags %s/%04x", __func__, tkModeName(mode), mode,
                  tkFlagsText(flags, text, sizeof text), flags);
    if (channel->driver == nullptr || channel->driverHandle == nullptr) return 3;
    DrvCtlParam p{};
    p.value = mode;
    p.value2 = flags;
    return tkDriverCtrl(channel, DRVCTL_SET_RX_MODE, &p) == 0 ? 0 : 1;
}

// Compares addresses without reading through payload, so a pointer to a block already freed may be
// passed.
bool tkTxHeadIs(TkChannel *channel, const uint8_t *payload) {
    if (channel == nullptr) return false;
    auto *head = static_cast<TkDataBuffer *>(listGetFirst(&channel->txQueue));
    return head != nullptr && head->payload == payload;
}

// Leaves the block in the queue, which still owns it: repeated pulls return the same payload until
// tkMdmSeekTx uses it up. An empty queue clears *out and returns a default result.
TkPullResult tkMdmPullTx(TkChannel *channel, TkPullData *out) {
    if (channel == nullptr || out == nullptr) {
        if (out != nullptr) *out = TkPullData{};
        return TkPullResult{};
    }
    auto *head = static_cast<TkDataBuffer *>(listGetFirst(&channel->txQueue));
    if (head == nullptr) {
        *out = TkPullData{};
        return TkPullResult{};
    }
    *out = TkPullData{head->payload, head->fill, head->readOffset};
    if (head->mode != TKM_IDLE) {
        char text[96];
        tkLogInternal(channel, 1, "(%s) returning %d bytes for mode %s (flags=%s, speedUp=%d)", __func__, head->fill,
                      tkModeName(head->mode), tkFlagsText(head->flags, text, sizeof text), head->speedUp);
    }
    return TkPullResult{head->mode, head->flags, head->speedUp};
}

void tkMdmSeekTx(TkChannel *channel, int consumed) {
    if (channel == nullptr) return;
    tkLogInternal(channel, 1, "(%s) seeking by %d bytes", __func__, consumed);
    auto *head = static_cast<TkDataBuffer *>(listGetFirst(&channel->txQueue));
    if (head == nullptr) {
        tkLogInternal(channel, 0, "(%s) seeking empty transmit queue by %d bytes!", __func__, consumed);
        return;
    }
    // With a fill of 320, a first seek by 160 keeps the block and a second one releases it. Bytes
    // beyond the fill are not carried over to the next block.
    head->readOffset += consumed;
    if (head->readOffset < head->fill) return;
    // The spent block leaves the queue before the layer is called, so whatever the layer queues in
    // its callback becomes the new head.
    listRemoveElement(&channel->txQueue, head);
    tkDataBufferFree(head);
    if (channel->txQueue.count != 0 || channel->upperInstance == nullptr) return;
    TkProtocolInterface *iface = channel->upperInterface;
    int r = iface->TxMdmEvent != nullptr ? iface->TxMdmEvent(channel->upperInstance, channel, TKTE_TX_PULL) : 0;
    // Underrun is raised when the pull event brought no new block. A layer that finished or ended
    // the channel during the pull is not called again, and its result survives for stopIfDone.
    if (!channel->ended && r != TK_LAYER_FINISHED && channel->txQueue.count == 0 && iface->TxMdmEvent != nullptr)
        r = iface->TxMdmEvent(channel->upperInstance, channel, TKTE_TX_UNDERRUN);
    stopIfDone(channel, r);
}

// The buffer passes to the layer's RxMdmEvent, which has to free it; it is freed here just when
// the layer has no such callback. A length of 0 is valid and still delivers the event.
void tkMdmPushRx(TkChannel *channel, const uint8_t *data, int length, uint64_t event) {
    if (channel == nullptr || data == nullptr || length < 0 || length > TK_MAX_RX_BLOCK) return;
    int r = TK_LAYER_KEEP;
    if (channel->upperInstance != nullptr && !channel->ended) {
        TkDataBuffer *b = tkDataBufferAlloc(length);
        if (b == nullptr) {
            tkLogInternal(channel, 0, "(%s) out of memory", __func__);
            return;
        }
        memcpy(b->payload, data, static_cast<size_t>(length));
        b->fill = length;
        TkProtocolInterface *iface = channel->upperInterface;
        if (iface->RxMdmEvent != nullptr)
            r = iface->RxMdmEvent(channel->upperInstance, channel, event, b);
        else
            tkDataBufferFree(b);
    }
    // The instance is tested again because the callback may have detached it. A stopped session
    // returns before the driver is ticked.
    if (channel->upperInstance != nullptr && (channel->ended || r == TK_LAYER_FINISHED)) {
        stopIfDone(channel, r);
        return;
    }
    // In slave timing received blocks drive the driver's clock: a push that gets this far gives
    // one tick, even with no layer attached.
    if (channel->settings.timing == TK_TIMING_SLAVE && channel->driver != nullptr && channel->driverHandle != nullptr)
        channel->driver->Tick(channel->driverHandle, tkTickNow());
}

}  // namespace tarvik
