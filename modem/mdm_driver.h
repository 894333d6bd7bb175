#pragma once
// The modem media driver: the channel-level driver of every "g.711-" channel. It opens one
// G.711-level driver (RTP, file or loop) beneath itself, turns the transmit queue into G.711
// octets and received octets into receive events for the bound layer.
//
// Transmit: silence, DTMF (as telephone events when the G.711 driver takes them, else in band),
// dual tones, raw codec payload, and the modem modes V.21, V.23, V.27ter, V.29 and V.17 with
// HDLC, start/stop or plain-bit framing. Receive: raw codec payload, DTMF digits with energy
// reports, and telephone events; the modem receive modes are accepted and set up, but deliver
// nothing until the modem receivers join the build.

#include "engine/tk_types.h"
#include "media/g711_driver.h"
#include "modem/dtmf.h"
#include "modem/hdlc.h"
#include "modem/hdm_tx.h"
#include "modem/sigbuf.h"
#include "modem/tones.h"
#include "modem/uart.h"

namespace tarvik {

constexpr int MDM_MAX_SAMPLES = 800;  // most octets one pull fills
constexpr int MDM_TX_OUT_SIZE = 32;   // octets the framers write between two reads of the bit source

// Framing state of a modem mode's transmission.
enum : int32_t {
    MDM_FRAMING_PREAMBLE = 0,    // the leading flags or marks are being sent
    MDM_FRAMING_DATA = 1,        // a frame or characters of a block are being sent
    MDM_FRAMING_IDLE_FLAGS = 2,  // HDLC flags while the queue is empty
    MDM_FRAMING_HDLC_END = 3,    // the closing flags, then the end
    MDM_FRAMING_UART_END = 4,    // the closing marks, then the end
};

// Receive state of the modem modes.
enum : int32_t {
    MDM_RX_IDLE = 0,
    MDM_RX_WAITING = 1,
    MDM_RX_DEMODULATING = 2,
};

struct MdmInstance {
    char channelName[128];
    TkChannel *channel;  // not owned: the channel outlives its driver
    const TkG711Driver *g711;
    void *g711Handle;    // owned, closed in mdmClose
    TkPushRxFn pushRx;
    TkPullTxFn pullTx;
    TkSeekTxFn seekTx;
    int64_t rxClock;  // received octets (125-us samples) since Open
    TkLogFn log;
    int32_t preferAlaw;

    // Transmit side: the block in force as tkMdmPullTx described it. The payload is read only
    // between a tkMdmPullTx and the next tkMdmSeekTx, while the framework keeps the block.
    int32_t txMode;
    int32_t txFlags;
    int32_t speedUp;     // kept, not used
    const uint8_t *txData;
    int32_t txFill;
    int32_t txOffset;    // the driver's own read position in txData
    int32_t txConsumed;  // octets read since the last tkMdmSeekTx
    bool txBlock;        // txData is a queued block (not the empty queue)
    HdmTx txModem;       // the modulator of the modem modes
    int32_t txOctet;     // octet whose bits the modulator is fed, most significant first
    int32_t txBitsLeft;
    int32_t silenceLeft;  // samples of TKM_SILENCE still to produce
    TxToneState tone;     // TKM_DTMF and TKM_DUALTONE
    int32_t dtmfPausePending;  // 60 ms of silence follow the digit just sent
    TxHdlcState txHdlc;
    TxUartState txUart;
    int32_t uartIdleLogged;
    SigBuf txIn;    // what the framer reads: the block's payload, or countOctet
    SigBuf txOut;   // what the framer writes and the bit source reads (txOutBuf)
    uint8_t txOutBuf[MDM_TX_OUT_SIZE];
    uint8_t countOctet;  // length of the flag or mark run in txIn
    int32_t framingState;  // MDM_FRAMING_...
    int32_t underrunLogged;
    int32_t endSeqOctets;  // octets handed out in MDM_FRAMING_HDLC_END

    // Receive side.
    int32_t rxMode;
    int32_t rxFlags;
    int32_t pendingMode;  // set by DRVCTL_SET_RX_MODE, applied with the next received block
    int32_t pendingFlags;
    int32_t pending;
    int32_t rxState;         // MDM_RX_...
    RxHdlcState rxHdlc;
    RxUartState rxUart;
    int32_t expectedResult;  // analyser result on which demodulation starts
    int32_t rxSignal;        // TkRxSignal of the mode's receive events
    int32_t lastResult;      // last analyser result reported; survives mode changes
    int32_t rxOptions;       // demodulator options
    int32_t bitAcc;
    int32_t bitCount;
    DtmfDetector dtmf;
    int32_t energyOn;        // the DTMF energy gate passed in the previous received block
    int64_t lastDigitTime;   // rxClock of the last digit reported
    int32_t lastDigitSource;  // 1 in band, 0 telephone event
    char lastDigit;
};

extern const TkMediaDriver mdmDriver;

// The driver's callbacks to the G.711 driver beneath (exposed for tests).
// g711PullTx fills min(count, 800) octets (the rest of a larger request is silence) and stores
// their codec; returns 0.
int g711PullTx(void *owner, uint8_t *out, int count, int *codec);
void g711PushRx(void *owner, const uint8_t *octets, int length, int codec, int marker);
void g711PushEvent(void *owner, int event);

}  // namespace tarvik
