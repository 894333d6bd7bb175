#pragma once
// Internal interface of the modem driver: the instance record shared by its open and control
// operations (mdm_driver.cpp), its transmit path (mdm_tx.cpp) and its receive path
// (mdm_rx.cpp). The instance is a transmit half and a receive half beside what both share: the
// channel, the G.711 driver beneath, the framework callbacks and the codec preference. Nothing
// outside the driver includes this, except its tests and the modem bench (for its size).

#include <cstdint>

#include "engine/data_path.h"
#include "engine/tk_log.h"
#include "engine/tk_types.h"
#include "g711/g711.h"
#include "media/g711_driver.h"
#include "modem/dtmf.h"
#include "modem/hdlc.h"
#include "modem/hdm_rx.h"
#include "modem/hdm_tx.h"
#include "modem/mdm_driver.h"
#include "modem/sigbuf.h"
#include "modem/tones.h"
#include "modem/uart.h"

namespace tarvik {

constexpr int MDM_MAX_SAMPLES = 800;  // most octets one pull fills, most samples one step converts
constexpr int MDM_TX_OUT_SIZE = 32;   // octets the framers write between two reads of the bit source
constexpr int MDM_RX_RING_SIZE = 16;     // octets of demodulated bits between two flushes
constexpr int MDM_RX_FRAME_SIZE = 4096;  // octets of one decoded frame or run of characters
constexpr int MDM_LOG_NAME = 2;       // the modem driver's log name index
constexpr int MDM_CODEC_ALAW = 4;
constexpr int MDM_CODEC_ULAW = 5;
constexpr int MDM_RAW_FIRST = TKM_RTP;      // 29: raw payload of codec 0
constexpr int MDM_RAW_LAST = TKM_RTP + 18;  // 47
// Telephone-event codes 0 to 15 as the digits they stand for.
constexpr char MDM_EVENT_DIGITS[] = "0123456789*#ABCD";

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

// The transmit half: the block in force as tkMdmPullTx described it and what is made of it.
// The payload is read only between a tkMdmPullTx and the next tkMdmSeekTx, while the framework
// keeps the block.
struct MdmTx {
    int32_t mode;
    int32_t flags;
    int32_t speedUp;     // kept, not used
    const uint8_t *data;
    int32_t fill;
    int32_t offset;      // the driver's own read position in data
    int32_t consumed;    // octets read since the last tkMdmSeekTx
    bool block;          // data is a queued block (not the empty queue)
    HdmTx modem;         // the modulator of the modem modes
    int32_t octet;       // octet whose bits the modulator is fed, most significant first
    int32_t bitsLeft;
    int32_t silenceLeft;  // samples of TKM_SILENCE still to produce
    TxToneState tone;     // TKM_DTMF and TKM_DUALTONE
    int32_t dtmfPausePending;  // 60 ms of silence follow the digit just sent
    TxHdlcState hdlc;
    TxUartState uart;
    int32_t uartIdleLogged;
    SigBuf in;    // what the framer reads: the block's payload, or countOctet
    SigBuf out;   // what the framer writes and the bit source reads (outBuf)
    uint8_t outBuf[MDM_TX_OUT_SIZE];
    uint8_t countOctet;     // length of the flag or mark run in `in`
    int32_t framingState;   // MDM_FRAMING_...
    int32_t underrunLogged;
    int32_t endSeqOctets;   // octets handed out in MDM_FRAMING_HDLC_END
};

// The receive half: the mode in force, the one set and not yet applied, and the detectors.
struct MdmRx {
    int64_t clock;  // received octets (125-us samples) since Open
    int32_t mode;
    int32_t flags;
    int32_t pendingMode;  // set by DRVCTL_SET_RX_MODE, applied with the next received block
    int32_t pendingFlags;
    int32_t pending;
    int32_t state;           // MDM_RX_...
    HdmRx modem;             // the analyser and demodulators
    RxHdlcState hdlc;
    RxUartState uart;
    int32_t expectedResult;  // analyser result on which demodulation starts
    int32_t signal;          // TkRxSignal of the mode's receive events
    int32_t lastResult;      // last analyser result reported; survives mode changes
    int32_t options;         // demodulator options
    int32_t bitAcc;          // the octet being assembled, first bit most significant at the end
    int32_t bitCount;
    SigBuf ring;             // demodulated bits packed into octets (ringBuf)
    uint8_t ringBuf[MDM_RX_RING_SIZE];
    SigBuf frame;            // what the framing receivers decode (frameBuf)
    uint8_t frameBuf[MDM_RX_FRAME_SIZE];
    DtmfDetector dtmf;
    int32_t energyOn;         // the DTMF energy gate passed in the previous received block
    int64_t lastDigitTime;    // clock of the last digit reported
    int32_t lastDigitSource;  // 1 in band, 0 telephone event
    char lastDigit;
};

struct MdmInstance {
    TkChannel *channel;  // not owned: the channel outlives its driver
    const TkG711Driver *g711;
    void *g711Handle;    // owned, closed in mdmClose
    TkPushRxFn pushRx;
    TkPullTxFn pullTx;
    TkSeekTxFn seekTx;
    TkLogFn log;
    int32_t preferAlaw;  // the one setting both halves read
    MdmTx tx;
    MdmRx rx;
    // Last: every tick and every received block read the pointers above, which then share the
    // first cache line.
    char channelName[128];
};

inline bool mdmIsRawMode(int mode) { return mode >= MDM_RAW_FIRST && mode <= MDM_RAW_LAST; }
inline bool mdmIsModemMode(int mode) { return mode >= TKM_V21_C2 && mode <= TKM_V17_14400; }

// Whether the per-octet lines (level 3) would be written: the framework's sink is asked before
// each octet builds a call of variable arguments that is then dropped. Another log function (a
// test's) sees every line as before.
inline bool mdmOctetLogged(const MdmInstance *m) { return m->log != tkLog || tkLogWants(m->channel, MDM_LOG_NAME, 3); }

inline int mdmOwnCodec(const MdmInstance *m) { return m->preferAlaw ? MDM_CODEC_ALAW : MDM_CODEC_ULAW; }
inline int mdmOwnLaw(const MdmInstance *m) { return m->preferAlaw ? G711_ALAW : G711_MULAW; }

// The flags as the log lines show them; the text lives as long as the full expression.
struct MdmFlagsName {
    char text[96];
    explicit MdmFlagsName(int flags) { tkFlagsText(flags, text, sizeof text); }
};

// The driver's callbacks to the G.711 driver beneath, handed to it at Open.
// g711PullTx (mdm_tx.cpp) fills min(count, 800) octets (the rest of a larger request is
// silence) and stores their codec; returns 0.
int g711PullTx(void *owner, uint8_t *out, int count, int *codec);
// g711PushRx and g711PushEvent (mdm_rx.cpp) interpret what the G.711 driver received.
void g711PushRx(void *owner, const uint8_t *octets, int length, int codec, int marker);
void g711PushEvent(void *owner, int event);

}  // namespace tarvik
