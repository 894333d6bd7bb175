#pragma once
// Records and constants shared by the framework, the media drivers and the protocol layers.

#include <cstdint>
#include <uv.h>

#include "runtime/json.h"
#include "runtime/list.h"

namespace tarvik {

struct TkChannel;
struct TkDataBuffer;

// Modes of transmit buffers and of the receive side. TKM_RTP + n carries codec n raw.
enum : int32_t {
    TKM_IDLE = 0,
    TKM_DTMF = 1,
    TKM_DUALTONE = 2,
    TKM_SILENCE = 3,
    TKM_V21_C2 = 4,
    TKM_V23_ORIGINATE = 5,
    TKM_V23_ANSWER = 6,
    TKM_V27_2400 = 7,
    TKM_V27_4800 = 8,
    TKM_V29_7200 = 9,
    TKM_V29_9600 = 10,
    TKM_V17_7200 = 11,
    TKM_V17_9600 = 12,
    TKM_V17_12000 = 13,
    TKM_V17_14400 = 14,
    TKM_V34TCM_2400 = 15,  // up to TKM_V34TCM_33600 = 28 in steps of 2400 bit/s
    TKM_V34TCM_33600 = 28,
    TKM_RTP = 29,
};

// Flag bits of transmit buffers and receive modes.
enum : int32_t {
    TKF_LONG_TRAIN = 0x01,
    TKF_ATTENUATE = 0x02,
    TKF_HDLC = 0x04,
    TKF_BREAK = 0x08,
    TKF_END_OF_MODE = 0x10,
    TKF_TEP = 0x20,
    TKF_UART = 0x40,
};

// Transmit events raised to the bound layer.
enum : int32_t {
    TKTE_TX_UNDERRUN = 0,
    TKTE_TX_PULL = 1,
};

// Receive events: the low 32 bits of a receive event.
enum : int32_t {
    TKRE_SIGNAL_DETECTED = 0,
    TKRE_DTMF = 1,
    TKRE_CARRIER_LOST = 2,
    TKRE_DATA = 3,
    TKRE_FLAGS = 4,
    TKRE_FRAME_OK = 5,
    TKRE_FRAME_CRC = 6,
    TKRE_FRAME_ABORT = 7,
    TKRE_BREAK = 8,
};

// Signal types: the high 32 bits of a receive event; 1 to 13 are also the modem signal numbers.
enum : int32_t {
    TKRS_VXX = 0,
    TKRS_V21 = 1,
    TKRS_V27ter_2400 = 2,
    TKRS_V27ter_4800 = 3,
    TKRS_V29_7200 = 4,
    TKRS_V29_9600 = 5,
    TKRS_V17_7200 = 6,
    TKRS_V17_9600 = 7,
    TKRS_V17_12000 = 8,
    TKRS_V17_14400 = 9,
    TKRS_CNG = 10,
    TKRS_CED = 11,
    TKRS_V23_600 = 12,
    TKRS_V23_1200 = 13,
    TKRS_DTMF = 14,
    TKRS_RTP = 15,  // 15 + n: raw data of codec n
};

inline constexpr uint64_t tkRxEvent(int32_t event, int32_t signal) {
    return static_cast<uint64_t>(static_cast<uint32_t>(signal)) << 32 | static_cast<uint32_t>(event);
}

// Driver control codes.
enum : int32_t {
    DRVCTL_GET_LOCAL_ADDR = 0,
    DRVCTL_GET_LOCAL_PORT = 1,
    DRVCTL_SET_RX_MODE = 2,
    DRVCTL_GET_RX_MODE = 3,
    DRVCTL_SET_G711_PREFER_ALAW = 4,
    DRVCTL_GET_G711_PREFER_ALAW = 5,
    DRVCTL_SET_MS_PER_PKT = 6,
    DRVCTL_GET_MS_PER_PKT = 7,
    DRVCTL_GET_LOCAL_SDP = 8,
    DRVCTL_SET_LOCAL_SDP = 9,
    DRVCTL_GET_REMOTE_SDP = 10,
    DRVCTL_SET_REMOTE_SDP = 11,
    DRVCTL_UPDATE_SRTP = 12,
};

// Timing of a channel.
enum : int32_t {
    TK_TIMING_SLAVE = 0,
    TK_TIMING_MASTER = 1,
    TK_TIMING_PLL = 2,
};

constexpr int TK_CHANNEL_NAME_MAX = 128;
// The local UDP ports a channel may ask for ("localPortLow", "localPortHigh").
constexpr int TK_PORT_MIN = 1;
constexpr int TK_PORT_MAX = 65535;

// Why a driver that binds a UDP port cannot take one from [low, high], or NULL when it can: both
// ends within TK_PORT_MIN-TK_PORT_MAX (port 0 would be any free port, anywhere), low not above high.
inline constexpr const char *tkPortRangeProblem(int low, int high) {
    auto outside = [](int port) { return port < TK_PORT_MIN || port > TK_PORT_MAX; };
    if (outside(low) || outside(high)) return "not within 1-65535";
    if (low > high) return "reversed";
    return nullptr;
}
constexpr int TK_SDP_MAX = 4096;
constexpr int TK_LOG_NAMES = 6;
constexpr int TK_MAX_RX_BLOCK = 8192;

struct ChannelStatus {
    const char *status;
    const char *errorText;
    char cmdId[129];
    char channelName[129];
    char mediaDriver[49];
    int32_t localPort;
    char localIp[65];
    char localSdp[4097];
    char remoteSdp[4097];
    int32_t useRtcp;
    int32_t g711PreferAlaw;
    int32_t msPerPkt;
    int32_t timing;
    const char *processId;
    const char *sessionKey;
};

struct MediaSettings {
    int32_t useRtcp;
    int32_t msPerPkt;
    int32_t g711PreferAlaw;
    char remoteSdp[4097];
    char localSdp[4097];
    int32_t dropRxPkt;
    int32_t swapRxPkt;
    int32_t swapRxPktDelay;
    int32_t doubleRxPkt;
    int32_t t38MaxHighSpeedData;
    int32_t t38MaxV21Data;
    int32_t t38RepeatIndications;
    int32_t t38SecondaryPackets;
    int32_t t38TimingHdlc;
    int32_t t38TimingV21;
    int32_t t38TimingNonHdlc;
    int32_t t38V17Long;
    int32_t t38V17Short;
};

struct DrvCtlParam {
    int32_t value;
    int32_t value2;
    char *text;  // set by the caller to `buffer` when it passes a text
    char buffer[8192];
};

// What tkMdmPullTx returns, and the out record it fills.
struct TkPullResult {
    int32_t mode;
    int32_t flags;
    int32_t speedUp;
};
struct TkPullData {
    const uint8_t *payload;
    int32_t fill;
    int32_t readOffset;
};

using TkPushRxFn = void (*)(TkChannel *channel, const uint8_t *data, int length, uint64_t event);
using TkPullTxFn = TkPullResult (*)(TkChannel *channel, TkPullData *out);
using TkSeekTxFn = void (*)(TkChannel *channel, int consumed);
using TkLogFn = void (*)(TkChannel *channel, int nameIndex, int level, const char *fmt, ...);

// A channel-level media driver: the modem driver over G.711, or the T.38 driver.
// Tables are filled with designated initializers; members left out are NULL.
struct TkMediaDriver {
    ListElement link{};
    const char *name = nullptr;
    void *(*Open)(TkChannel *channel, const char *channelName, const char *driverName, const char *localIp,
                  int portLow, int portHigh, const MediaSettings *settings, TkPushRxFn pushRx, TkPullTxFn pullTx,
                  TkSeekTxFn seekTx, TkLogFn log) = nullptr;
    int (*Ctrl)(void *handle, int code, DrvCtlParam *param) = nullptr;
    // Microseconds until the next tick wanted; 0 or less stops the tick clock.
    int64_t (*Tick)(void *handle, int64_t nowUs) = nullptr;
    void (*Close)(void *handle) = nullptr;
    // 1 when the channel the handle serves carries T.38, so that a fax layer runs its T.38
    // procedures (silences instead of tones, no training check), else 0. NULL: never.
    int (*CarriesT38)(void *handle) = nullptr;
};

constexpr int TK_MAX_COMMANDS = 27;

// The registration table of a protocol layer, filled with designated initializers; members left
// out are NULL.
struct TkStructElement;
struct TkLayerNotes;

// A descriptor table with its name; lists of them end with a NULL name.
struct TkNamedTable {
    const char *name;
    const TkStructElement *table;
};

struct TkProtocolInterface {
    ListElement link{};
    const char *name = nullptr;
    const char *keyName = nullptr;
    void *(*Alloc)() = nullptr;
    void (*Free)(void *instance) = nullptr;
    int (*Cmd)(void *instance, cJSON *request) = nullptr;
    int (*TxMdmEvent)(void *instance, TkChannel *channel, int event) = nullptr;
    // The layer owns and frees the buffer.
    int (*RxMdmEvent)(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) = nullptr;
    int (*TimerEvent)(void *instance, TkChannel *channel, int timerId) = nullptr;
    const char *(*GetName)(void *instance) = nullptr;
    const char *commands[TK_MAX_COMMANDS + 1] = {};
    // Asked only when more than one layer lists a command and none of them holds the request's
    // job: non-zero when the request is meant for this layer (by its members). NULL: no claim.
    int (*Accepts)(const cJSON *request) = nullptr;
    // The layer's request and answer tables ("LAYER command", "LAYER status", or one
    // "LAYER COMMAND command" a command), ending with a NULL name: tools/protocol_doc writes the
    // reference of the layer's members from them. NULL: none given.
    const TkNamedTable *tables = nullptr;
    // What the reference says of the layer besides its tables (engine/tk_layer.h). NULL: nothing.
    const TkLayerNotes *notes = nullptr;
};

struct TkDataBuffer {
    ListElement link;
    int32_t mode;
    int32_t flags;
    int32_t speedUp;
    int32_t fill;
    int32_t capacity;
    int32_t readOffset;
    uint8_t *payload;
    uint32_t guard;
};

struct TkTimer {
    ListElement link;
    int32_t timerId;
    int32_t durationMs;
    TkChannel *channel;
    uv_timer_t *timer;
    int64_t dueUs;  // on the tick clock; used only while timers run by hand (tkSetManualTime)
};

// How many records beyond its own and its driver's a channel's tick may name to be fetched ahead.
constexpr int TK_TICK_RECORDS = 6;

// A link of a ring of channels with a sentinel of its own: it leaves the ring without knowing
// which ring it is on, and a whole ring moves to another in one step.
struct TkTickLink {
    TkTickLink *next;  // NULL when not on a ring
    TkTickLink *prev;
    TkChannel *channel;
};

struct TkTickState {
    // The channel's place among the pending ticks (engine/timers.cpp) and the loop millisecond
    // it is due; no tick is pending while the link is on no ring.
    TkTickLink link;
    uint64_t dueMs;
    int64_t nextDue;  // microseconds
    int64_t firstTick;
    int64_t lastTick;
    int64_t lastRequest;
    int64_t maxSleep;
    int64_t maxSleepRequest;
    int64_t maxSleepError;
    int64_t maxSleepErrorTime;
    int64_t startOffset;
    int32_t shortCount;
    int32_t tickCount;
    int64_t dueAt;  // when the pending tick should run (microseconds)
    // Records that a tick reads beyond the channel's and its driver's (the instances, packet
    // buffers and sockets of the drivers beneath): the tick wheel fetches them ahead of the
    // tick, as it does the channel and driver records. Unused entries are NULL.
    const void *records[TK_TICK_RECORDS];
};

struct TkChannel {
    ListElement link;
    TkProtocolInterface *upperInterface;
    int32_t ended;
    void *upperInstance;
    void *driverHandle;
    const TkMediaDriver *driver;
    TkTickState tick;  // with the fields above in the record's first four cache lines
    ListHead txQueue;
    ListHead timers;
    int32_t logLevels[TK_LOG_NAMES];
    char logNames[TK_LOG_NAMES][32];
    // Last, with its long SDP texts: every tick touches the fields above, which then share a few
    // cache lines instead of lying kilobytes apart.
    ChannelStatus settings;
};

}  // namespace tarvik
