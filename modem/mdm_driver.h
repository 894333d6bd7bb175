#pragma once
// The modem media driver: the channel-level driver of every "g.711-" channel. It opens one
// G.711-level driver (RTP, file or loop) beneath itself, turns the transmit queue into G.711
// octets and received octets into receive events for the bound layer.

#include "engine/tk_types.h"
#include "media/g711_driver.h"

namespace tarvik {

constexpr int MDM_MAX_SAMPLES = 800;  // most octets one pull fills

// Framing state of a modem mode's transmission.
enum : int32_t {
    MDM_FRAMING_PREAMBLE = 0,
    MDM_FRAMING_DATA = 1,
    MDM_FRAMING_IDLE_FLAGS = 2,
    MDM_FRAMING_HDLC_END = 3,
    MDM_FRAMING_UART_END = 4,
};

// Receive state of the modem modes.
enum : int32_t {
    MDM_RX_IDLE = 0,
    MDM_RX_WAITING = 1,
    MDM_RX_DEMODULATING = 2,
};

struct MdmInstance {
    char channelName[128];
    TkChannel *channel;
    const TkG711Driver *g711;
    void *g711Handle;
    TkPushRxFn pushRx;
    TkPullTxFn pullTx;
    TkSeekTxFn seekTx;
    int64_t rxClock;  // received octets (125-us samples) since Open
    TkLogFn log;
    int32_t preferAlaw;

    // Transmit side: the block in force as tkMdmPullTx described it.
    int32_t txMode;
    int32_t txFlags;
    int32_t speedUp;
    const uint8_t *txData;
    int32_t txFill;
    int32_t txOffset;    // the driver's own read position in txData
    int32_t txConsumed;  // octets read since the last tkMdmSeekTx
    bool txBlock;        // txData is a queued block (not the empty queue)
    int32_t silenceLeft;  // samples of TKM_SILENCE still to produce
    int32_t underrunLogged;
    int32_t framingState;

    // Receive side.
    int32_t rxMode;
    int32_t rxFlags;
    int32_t pendingMode;
    int32_t pendingFlags;
    int32_t pending;
    int32_t rxState;
    int32_t lastResult;
    int64_t lastDigitTime;
    int32_t lastDigitSource;  // 1 in band, 0 telephone event
    char lastDigit;
};

extern const TkMediaDriver mdmDriver;

// The driver's callbacks to the G.711 driver beneath (exposed for tests).
int g711PullTx(void *owner, uint8_t *out, int count, int *codec);
void g711PushRx(void *owner, const uint8_t *octets, int length, int codec, int marker);
void g711PushEvent(void *owner, int event);

}  // namespace tarvik
