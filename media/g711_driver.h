#pragma once
// The G.711-level drivers beneath the modem driver: RTP, file and loop. They move 8-kHz G.711
// octets between the modem driver (their owner) and the outside.

#include "engine/tk_types.h"

namespace tarvik {

// Hands received octets up; codec is a CodecType (4 A-law, 5 mu-law in RTP octet order).
using G711PushRxFn = void (*)(void *owner, const uint8_t *octets, int length, int codec, int marker);
// Must write exactly count octets of transmit audio and store their CodecType.
using G711PullTxFn = int (*)(void *owner, uint8_t *out, int count, int *codec);
// Hands up one received telephone event, 0 to 15 in RFC 4733 numbering.
using G711PushEventFn = void (*)(void *owner, int event);

struct TkG711Driver {
    ListElement link{};
    const char *name = nullptr;
    void *(*Open)(void *owner, const char *channelName, const char *localIp, int portLow, int portHigh,
                  const MediaSettings *settings, G711PushRxFn pushRx, G711PullTxFn pullTx,
                  G711PushEventFn pushEvent, TkLogFn log, TkChannel *logContext) = nullptr;
    int (*Ctrl)(void *instance, int code, DrvCtlParam *param) = nullptr;
    int64_t (*Tick)(void *instance, int64_t nowUs) = nullptr;
    // 0 when the event was queued as an RFC 4733 event, -1 when it must go in band. NULL: never.
    int (*Event)(void *instance, int event) = nullptr;
    int (*Close)(void *instance) = nullptr;
};

extern const TkG711Driver rtpDriver;   // "g.711-rtp"
extern const TkG711Driver fileDriver;  // "g.711-file"
extern const TkG711Driver loopDriver;  // "g.711-loop"

// Milliseconds of audio per packet and tick that the drivers accept; their buffers hold 32 ms.
constexpr int TK_MS_PER_PKT_MIN = 1;
constexpr int TK_MS_PER_PKT_MAX = 32;
constexpr int TK_MAX_TICK_OCTETS = TK_MS_PER_PKT_MAX * 8;

// A channel name may become a file name: refuse '/', and "." and "..".
bool tkChannelNameIsFileSafe(const char *name);

}  // namespace tarvik
