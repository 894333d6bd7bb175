// The SMS layer: one job sends or receives one short message over a V.23 modem channel, as a
// terminal of the fixed-line SMS service talking to an SMS centre.
//
// Every link message is a type byte, a length byte, the payload and a checksum that makes all
// bytes add up to 0; the far end drops its carrier after each message, which is when a received
// message is judged. A send job:
//
//     centre: EST ------------>            terminal waits for EST (timer 0)
//     terminal: DATA (SMS-SUBMIT) ---->
//     centre: ACK or NACK ---->            terminal: REL, then the job ends
//
// A receive job sends EST 1500 ms after its command, acknowledges the centre's DATA
// (SMS-DELIVER) and ends on the centre's REL.
#include "layers/layers.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "layers/sms_tpdu.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/time.h"

namespace tarvik {
namespace {

// ---- Records ----

struct SmsCommand {
    int32_t commandIndex;  // SMS_CMD_*
    char command[129];
    char channelName[129];
    char jobId[257];
    char cmdId[129];
    char calledPartyNumber[25];
    char callingPartyNumber[25];
    char msgText[4097];
    int32_t flashSms;
    int32_t tpMessageReference;
    int32_t debugModem;
    int32_t debugSms;
    int32_t debugChannel;
    int32_t debugRTP;
};

enum : int32_t {
    SMS_CMD_SEND = 0,
    SMS_CMD_RECEIVE = 1,
    SMS_CMD_USER_ABORT = 2,
};

#define SMS_FIELD(name, member, kind) .key = name, .type = kind, .offset = offsetof(SmsCommand, member)
const TkStructElement kCommands[] = {
    {SMS_FIELD("command", command, JT_STRING), .size = 129, .mandatory = 1, .defaultText = ""},
    {.key = "command", .type = JT_ENUM, .offset = offsetof(SmsCommand, commandIndex), .size = 4, .mandatory = 1,
     .enumWords = "smsSend smsReceive smsUserAbort", .enumDefault = ""},
    {SMS_FIELD("channelName", channelName, JT_STRING), .size = 129, .mandatory = 1, .defaultText = ""},
    {SMS_FIELD("jobId", jobId, JT_STRING), .size = 257, .mandatory = 1, .defaultText = ""},
    {SMS_FIELD("calledPartyNumber", calledPartyNumber, JT_STRING), .size = 25, .defaultText = ""},
    {SMS_FIELD("callingPartyNumber", callingPartyNumber, JT_STRING), .size = 25, .defaultText = ""},
    {SMS_FIELD("msgText", msgText, JT_STRING), .size = 4097, .defaultText = ""},
    {SMS_FIELD("flashSms", flashSms, JT_INT), .size = 4},
    {SMS_FIELD("debugModem", debugModem, JT_INT), .size = 4},
    {SMS_FIELD("debugSms", debugSms, JT_INT), .size = 4},
    {SMS_FIELD("debugChannel", debugChannel, JT_INT), .size = 4},
    {SMS_FIELD("debugRTP", debugRTP, JT_INT), .size = 4},
    {SMS_FIELD("tpMessageReference", tpMessageReference, JT_INT), .size = 4},
    {SMS_FIELD("cmdId", cmdId, JT_STRING), .size = 129, .defaultText = ""},
    {.key = nullptr},
};
#undef SMS_FIELD

struct SmsStatus {
    const char *status;     // points at a constant text while a status is made
    const char *errorText;  // likewise
    char channelName[257];
    char startTime[257];
    int32_t duration;
    char cmdId[129];
    char jobId[257];
    char speed[4];
    int32_t partsCompleted;
    char calledPartyNumber[25];
    char callingPartyNumber[25];
    char remoteId[257];
    char msgText[4097];
};

#define SMS_STATUS(name, member, kind) .key = name, .type = kind, .offset = offsetof(SmsStatus, member)
const TkStructElement kStatus[] = {
    {SMS_STATUS("status", status, JT_STRING_PTR), .size = sizeof(char *), .mandatory = 1},
    {SMS_STATUS("errorText", errorText, JT_STRING_PTR), .size = sizeof(char *), .mandatory = 1},
    {SMS_STATUS("channelName", channelName, JT_STRING), .size = 257, .mandatory = 1, .defaultText = ""},
    {SMS_STATUS("startTime", startTime, JT_STRING), .size = 257, .mandatory = 1, .defaultText = ""},
    {SMS_STATUS("duration", duration, JT_INT), .size = 4, .mandatory = 1},
    {SMS_STATUS("cmdId", cmdId, JT_STRING), .size = 129, .defaultText = ""},
    {SMS_STATUS("jobId", jobId, JT_STRING), .size = 257, .mandatory = 1, .defaultText = ""},
    {SMS_STATUS("speed", speed, JT_STRING), .size = 4, .mandatory = 1, .defaultText = ""},
    {SMS_STATUS("partsCompleted", partsCompleted, JT_INT), .size = 4, .mandatory = 1},
    {SMS_STATUS("calledPartyNumber", calledPartyNumber, JT_STRING), .size = 25, .defaultText = ""},
    {SMS_STATUS("callingPartyNumber", callingPartyNumber, JT_STRING), .size = 25, .defaultText = ""},
    {SMS_STATUS("remoteId", remoteId, JT_STRING), .size = 257, .mandatory = 1, .defaultText = ""},
    {SMS_STATUS("msgText", msgText, JT_STRING), .size = 4097, .mandatory = 1, .defaultText = ""},
    {.key = nullptr},
};

const TkNamedTable kTables[] = {
    {"SMS command", kCommands},
    {"SMS status", kStatus},
    {nullptr, nullptr},
};
#undef SMS_STATUS

// ---- Link messages ----

enum : uint8_t {
    SMS_DLL_DATA = 0x11,
    SMS_DLL_EST = 0x13,
    SMS_DLL_REL = 0x14,
    SMS_DLL_ACK = 0x15,
    SMS_DLL_NACK = 0x16,
    SMS_DLL_SENT = 0x80,     // set in the type of every message sent, ignored on receipt
    SMS_DLL_INVALID = 0x01,  // the type of a message that failed its checks: matches none
};

const uint8_t dllSmsEst[] = {0x93, 0x00};
const uint8_t dllSmsRel[] = {0x94, 0x00};
const uint8_t dllSmsAck[] = {0x95, 0x02, 0x00, 0x00};
const uint8_t dllSmsNack[] = {0x96, 0x02, 0x00, 0x00};

constexpr int kRxPayloadMax = 255;      // the length byte bounds a payload
constexpr int kRxBytesPerBlock = 256;   // what one receive block may add
constexpr int kTxMessageMax = 2 + 255;  // type, length, payload; the checksum is added when sending

// ---- States, timers, event names ----

enum : int32_t {
    SMS_ST_IDLE = 0,           // no job started
    SMS_ST_WAIT_FOR_EST = 1,   // send job: listening for the centre's EST
    SMS_ST_WAIT_FOR_DATA = 2,  // receive job: EST due or sent, listening for DATA or REL
    SMS_ST_WAIT_FOR_ACK = 3,   // send job: DATA sent, waiting for ACK or NACK
    SMS_ST_WAIT_FOR_REL = 4,   // receive job: NACK sent, waiting for the centre's REL
    SMS_ST_DONE = 5,           // REL queued; the job ends when it has been sent
    SMS_ST_MAX,
};
const char *const smsStateDbg[SMS_ST_MAX] = {"SMS_ST_IDLE",         "SMS_ST_WAIT_FOR_EST", "SMS_ST_WAIT_FOR_DATA",
                                             "SMS_ST_WAIT_FOR_ACK", "SMS_ST_WAIT_FOR_REL", "SMS_ST_DONE"};

// The state's name for the logs; "?" for a number outside the table.
const char *stateName(int32_t state) { return state >= 0 && state < SMS_ST_MAX ? smsStateDbg[state] : "?"; }

enum : int {
    SMS_TIMER_ANSWER = 0,        // waiting for the centre's next message
    SMS_TIMER_ANSWER_DELAY = 1,  // before the EST of a receive job
};
constexpr int smsTimeoutsMs[] = {4000, 1500};

constexpr int SMS_EV_TX_UNDERRUN = TK_EVENT_TX_BASE + int{TKTE_TX_UNDERRUN};
constexpr int SMS_EV_SIGNAL = TK_EVENT_RX_BASE + int{TKRE_SIGNAL_DETECTED};
constexpr int SMS_EV_CARRIER_LOST = TK_EVENT_RX_BASE + int{TKRE_CARRIER_LOST};
constexpr int SMS_EV_DATA = TK_EVENT_RX_BASE + int{TKRE_DATA};
constexpr int SMS_EV_PREAMBLE = TK_EVENT_RX_BASE + int{TKRE_FLAGS};
constexpr int SMS_EV_ANSWER_TIMEOUT = TK_EVENT_TIMER_BASE + int{SMS_TIMER_ANSWER};
constexpr int SMS_EV_ANSWER_DELAY = TK_EVENT_TIMER_BASE + int{SMS_TIMER_ANSWER_DELAY};

const char *eventName(int event) {
    static const char *const kRx[] = {"RX_SIGNAL_DETECTED", "RX_DTMF",      "RX_CARRIER_LOST",
                                      "RX_DATA",            "RX_FLAGS",     "RX_FRAME_OK",
                                      "RX_FRAME_CRC",       "RX_FRAME_ABORT", "RX_BREAK"};
    static const char *const kTimers[] = {"Answer timer 0", "Answer delay timer 1", "unknown timer 2"};
    if (event == SMS_CMD_SEND) return "smsSend";
    if (event == SMS_CMD_RECEIVE) return "smsReceive";
    if (event == SMS_EV_TX_UNDERRUN) return "TX_UNDERRUN";
    if (event >= TK_EVENT_TX_BASE && event < TK_EVENT_RX_BASE) return "TX_PULL";
    if (event >= TK_EVENT_RX_BASE && event < TK_EVENT_RX_BASE + 9) return kRx[event - TK_EVENT_RX_BASE];
    if (event >= TK_EVENT_TIMER_BASE && event < TK_EVENT_TIMER_BASE + 3) return kTimers[event - TK_EVENT_TIMER_BASE];
    return "";
}

// ---- The instance ----

struct SmsInstance {
    SmsCommand commandRecord;
    SmsStatus statusRecord;
    char jobIdText[257];
    int64_t startSeconds;
    TkChannel *channel;  // bound channel, NULL before the job starts and after it ends
    int32_t state;
    int32_t logLevels[TK_LOG_NAMES];
    // The receive block being handled.
    const uint8_t *rxAddress;
    int32_t rxSignal;
    int32_t rxFill;
    // Outgoing and incoming messages have their own buffers: an acknowledged message must not be
    // overwritten by what the far end sends next.
    uint8_t txMessage[kTxMessageMax];  // the DATA message: 0x91, length, SMS-SUBMIT
    int32_t sendLength;
    uint8_t rxPayload[kRxPayloadMax];
    int32_t rxIndex;
    uint8_t rxType, rxLength, rxSum;
    int32_t gotData;
    int32_t v23Mode;
};

#define SMS_LOG(inst, level, ...) tkLog((inst)->channel, TK_LOG_LAYER, level, __VA_ARGS__)

// ---- Helpers ----

void dumpBuffer(SmsInstance *s, int level, const char *prefix, const uint8_t *bytes, int n) {
    char line[1024];
    int len = snprintf(line, sizeof line, "%s", prefix);
    for (int i = 0; i < n && len + 4 < static_cast<int>(sizeof line); i++)
        len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X ", bytes[i]);
    SMS_LOG(s, level, "%s", line);
}

void sendStatus(SmsInstance *s, const char *status, const char *errorText) {
    SmsStatus &r = s->statusRecord;
    r.duration = s->startSeconds != 0 ? static_cast<int32_t>(time(nullptr) - s->startSeconds) : 0;
    r.status = status != nullptr ? status : "";
    r.errorText = errorText != nullptr ? errorText : "";
    cJSON *o = tkStructToJson(&r, kStatus, tkLog, s->channel);
    if (o == nullptr) {
        SMS_LOG(s, 0, "JSON generation failed in %s", "sendStatus");
    } else {
        SMS_LOG(s, 2, "sendsmsStatus: '%s' error: '%s'", r.status, r.errorText);
        int rc = tkSendStatusInfo(s->channel, o);
        if (rc != 0) SMS_LOG(s, 0, "tkSendStatusInfo returned %d", rc);
        tkJsonFree(o);
    }
    r.status = nullptr;
    r.errorText = nullptr;
}

void startSmsTimer(SmsInstance *s, int id) {
    SMS_LOG(s, 2, "Start SMS Timer T%d %d ms", id, smsTimeoutsMs[id]);
    tkStartTimer(s->channel, smsTimeoutsMs[id], id);
}

void stopSmsTimer(SmsInstance *s, int id) {
    SMS_LOG(s, 2, "Stop SMS Timer T%d", id);
    (void)tkStopTimer(s->channel, id);
}

void resetRx(SmsInstance *s) {
    s->rxIndex = 0;
    s->rxSum = 0;
    s->rxType = SMS_DLL_INVALID;
    s->rxLength = 0;
}

void startReceive(SmsInstance *s) {
    (void)tkSetRxMode(s->channel, s->v23Mode, TKF_END_OF_MODE | TKF_UART);
    resetRx(s);
}

// Queues one link message with its checksum; nothing is sent when no block can be had.
void sendV23Data(SmsInstance *s, const uint8_t *bytes, int n) {
    dumpBuffer(s, 2, "TX: ", bytes, n);
    TkDataBuffer *b = tkDataBufferAlloc(n + 1);
    if (b == nullptr) return;
    uint8_t *p = tkDataBufferGetWrAddress(b, nullptr);
    uint8_t sum = 0;
    for (int i = 0; i < n; i++) {
        p[i] = bytes[i];
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    p[n] = static_cast<uint8_t>(-sum);
    tkDataBufferAddBufferFill(b, n + 1);
    tkDataBufferSetMode(b, TKM_V23_ORIGINATE);
    tkDataBufferSetFlags(b, TKF_END_OF_MODE | TKF_UART);
    (void)tkEnqueueTxData(s->channel, b);
}

void handleRxData(SmsInstance *s, const uint8_t *bytes, int count) {
    if (count > kRxBytesPerBlock) count = kRxBytesPerBlock;
    dumpBuffer(s, 2, "RX: ", bytes, count);
    for (int i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        if (s->rxIndex >= 2 && s->rxIndex > s->rxLength + 2) {
            SMS_LOG(s, 2, "Extra byte %02X ignored", b);
            continue;
        }
        s->rxSum = static_cast<uint8_t>(s->rxSum + b);
        if (s->rxIndex == 0) {
            s->rxType = b;
        } else if (s->rxIndex == 1) {
            s->rxLength = b;
        } else if (s->rxIndex < s->rxLength + 2) {
            s->rxPayload[s->rxIndex - 2] = b;
        } else if (s->rxSum != 0) {
            s->rxType = SMS_DLL_INVALID;
        }
        s->rxIndex++;
    }
}

// The type of the message the carrier loss completes: a message counts only when it arrived
// whole (up to its checksum) and adds up to 0, so one cut short is never taken for valid.
uint8_t completedType(SmsInstance *s) {
    bool whole = s->rxIndex >= 3 && s->rxIndex == s->rxLength + 3 && s->rxSum == 0;
    uint8_t type = whole ? static_cast<uint8_t>(s->rxType & 0x7F) : static_cast<uint8_t>(SMS_DLL_INVALID);
    s->rxIndex = 0;
    s->rxSum = 0;
    return type;
}

int endJob(SmsInstance *s) {
    (void)tkEndSession(s->channel, s);
    s->channel = nullptr;
    return TK_LAYER_FINISHED;
}

// Logs why, sends REL and the status; the job ends once the REL has been sent.
int release(SmsInstance *s, const char *why, const char *status, const char *errorText) {
    SMS_LOG(s, 0, "%s", why);
    SMS_LOG(s, 0, "Tx: REL");
    sendV23Data(s, dllSmsRel, sizeof dllSmsRel);
    sendStatus(s, status, errorText);
    s->state = SMS_ST_DONE;
    return TK_LAYER_KEEP;
}

int unhandled(SmsInstance *s, int event) {
    SMS_LOG(s, 0, "Unhandled event: '%s' in state '%s'", eventName(event), stateName(s->state));
    return TK_LAYER_KEEP;
}

// Binds the job to its channel; TK_LAYER_FINISHED (reported) when there is no such channel.
int prepareChannel(SmsInstance *s) {
    strncpy4(s->jobIdText, sizeof s->jobIdText, s->commandRecord.jobId, 0);
    TkChannel *ch = tkFindChannelByName(s->commandRecord.channelName);
    if (ch == nullptr || tkBeginSession(ch, &smsInterface, s) != 0) {
        sendStatus(s, "100 IDLE", "400 Cannot create channel");
        tkLog(nullptr, TK_LOG_LAYER, 0, "Did not find channel '%s'", s->commandRecord.channelName);
        return TK_LAYER_FINISHED;
    }
    s->channel = ch;
    tkSetLogLevels(ch, s->logLevels);
    (void)tkSetLogNames(ch, TK_LOG_LAYER, "SMS");
    timeval now = gettime();
    time_t seconds = now.tv_sec;
    struct tm t;
    gmtime_portable(&seconds, &t);
    snprintf(s->statusRecord.startTime, sizeof s->statusRecord.startTime, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
             t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now.tv_usec));
    s->startSeconds = now.tv_sec;
    return TK_LAYER_KEEP;
}

// ---- The state machine: one handler per state ----

int onIdle(SmsInstance *s, int event) {
    if (event == SMS_CMD_SEND) {
        if (prepareChannel(s) != TK_LAYER_KEEP) return TK_LAYER_FINISHED;
        SMS_LOG(s, 1, "Command Send SMS");
        const SmsCommand &c = s->commandRecord;
        int n = encodeSms(s->txMessage, sizeof s->txMessage, c.msgText, c.calledPartyNumber, -1, c.flashSms,
                          c.tpMessageReference, tkLog, s->channel, nullptr);
        if (n < 0) n = 0;  // cannot happen: 160 septets and 24 digits always fit
        s->txMessage[0] = SMS_DLL_DATA | SMS_DLL_SENT;
        s->txMessage[1] = static_cast<uint8_t>(n);
        s->sendLength = n + 2;
        s->v23Mode = TKM_V23_ORIGINATE;
        startReceive(s);
        startSmsTimer(s, SMS_TIMER_ANSWER);
        sendStatus(s, "200 TX SMS IN PROGRESS", "");
        s->state = SMS_ST_WAIT_FOR_EST;
        return TK_LAYER_KEEP;
    }
    if (event == SMS_CMD_RECEIVE) {
        if (prepareChannel(s) != TK_LAYER_KEEP) return TK_LAYER_FINISHED;
        SMS_LOG(s, 1, "Command Receive SMS");
        s->v23Mode = TKM_V23_ORIGINATE;
        startSmsTimer(s, SMS_TIMER_ANSWER_DELAY);
        sendStatus(s, "300 RX SMS IN PROGRESS", "");
        s->state = SMS_ST_WAIT_FOR_DATA;
        return TK_LAYER_KEEP;
    }
    return unhandled(s, event);
}

int onWaitForEst(SmsInstance *s, int event, uint8_t type) {
    constexpr const char *kProgress = "200 TX SMS IN PROGRESS";
    if (event == SMS_EV_CARRIER_LOST && type == SMS_DLL_EST) {
        SMS_LOG(s, 0, "Rx: EST");
        SMS_LOG(s, 0, "Tx: DATA");
        sendV23Data(s, s->txMessage, s->sendLength);
        s->state = SMS_ST_WAIT_FOR_ACK;
        return TK_LAYER_KEEP;
    }
    if (event == SMS_EV_CARRIER_LOST) return release(s, "Rx: Invalid cmd", kProgress, "412 Invalid cmd reveived");
    if (event == SMS_EV_ANSWER_TIMEOUT)
        return release(s, "Rx: Timeout waiting for EST", kProgress, "411 SMS protocol timeout");
    return unhandled(s, event);
}

int onWaitForData(SmsInstance *s, int event, uint8_t type) {
    constexpr const char *kProgress = "300 RX SMS IN PROGRESS";
    switch (event) {
    case SMS_EV_ANSWER_DELAY:
        sendV23Data(s, dllSmsEst, sizeof dllSmsEst);
        return TK_LAYER_KEEP;
    case SMS_EV_TX_UNDERRUN:
        startReceive(s);
        startSmsTimer(s, SMS_TIMER_ANSWER);
        return TK_LAYER_KEEP;
    case SMS_EV_ANSWER_TIMEOUT:
        return release(s, "Rx: Timeout waiting for DATA", kProgress, "411 SMS protocol timeout");
    case SMS_EV_CARRIER_LOST:
        break;
    default:
        return unhandled(s, event);
    }
    if (type == SMS_DLL_DATA) {
        SMS_LOG(s, 0, "Rx: DATA");
        dumpBuffer(s, 2, "DATA: ", s->rxPayload, s->rxLength);
        SmsStatus &r = s->statusRecord;
        char text[SMS_TEXT_MAX];
        int unmapped = 0;
        if (decodeSms(s->rxPayload, s->rxLength, text, sizeof text, r.callingPartyNumber,
                      sizeof r.callingPartyNumber - 1, tkLog, s->channel, &unmapped) == 1) {
            strncpy4(r.msgText, sizeof r.msgText, text, 0);
            if (unmapped > 0) SMS_LOG(s, 0, "Rx: %d characters without a Unicode form shown as blanks", unmapped);
            SMS_LOG(s, 1, "Rx: Got SMS \"%s\"", r.msgText);
            s->gotData = 1;
            sendV23Data(s, dllSmsAck, sizeof dllSmsAck);
            return TK_LAYER_KEEP;
        }
        sendStatus(s, kProgress, "414 Data decode error");
        SMS_LOG(s, 0, "Rx: SMS decode error");
        sendV23Data(s, dllSmsNack, sizeof dllSmsNack);
        s->state = SMS_ST_WAIT_FOR_REL;
        return TK_LAYER_KEEP;
    }
    if (type == SMS_DLL_REL) {
        if (s->gotData != 0) {
            SMS_LOG(s, 1, "Rx: SMS job finished");
            sendStatus(s, "301 RX SMS OK", "");
        } else {
            SMS_LOG(s, 0, "Rx: REL");
            sendStatus(s, kProgress, "410 Received REL without DATA");
        }
        sendStatus(s, "105 OPERATION FINISHED", "");
        return endJob(s);
    }
    return release(s, "Rx: Unexpected cmd", kProgress, "412 Invalid cmd reveived");
}

int onWaitForAck(SmsInstance *s, int event, uint8_t type) {
    constexpr const char *kProgress = "200 TX SMS IN PROGRESS";
    switch (event) {
    case SMS_EV_TX_UNDERRUN:
        startReceive(s);
        startSmsTimer(s, SMS_TIMER_ANSWER);
        return TK_LAYER_KEEP;
    case SMS_EV_ANSWER_TIMEOUT:
        return release(s, "Rx: Timeout waiting for ACK", kProgress, "411 SMS protocol timeout");
    case SMS_EV_CARRIER_LOST:
        if (type == SMS_DLL_ACK) return release(s, "Rx: ACK", "201 TX SMS OK", "");
        if (type == SMS_DLL_NACK) return release(s, "Rx: NACK", kProgress, "413 Negative acknowledge received");
        return release(s, "Rx: Invalid cmd", kProgress, "412 Invalid cmd reveived");
    default:
        return unhandled(s, event);
    }
}

int onWaitForRel(SmsInstance *s, int event, uint8_t type) {
    constexpr const char *kProgress = "300 RX SMS IN PROGRESS";
    switch (event) {
    case SMS_EV_TX_UNDERRUN:
        startReceive(s);
        startSmsTimer(s, SMS_TIMER_ANSWER);
        return TK_LAYER_KEEP;
    case SMS_EV_ANSWER_TIMEOUT:
        return release(s, "Rx: Timeout waiting for ACK", kProgress, "411 SMS protocol timeout");
    case SMS_EV_CARRIER_LOST:
        if (type == SMS_DLL_REL) {
            SMS_LOG(s, 0, "Rx: REL");
            sendStatus(s, "105 OPERATION FINISHED", "");
            return endJob(s);
        }
        return release(s, "Rx: Invalid cmd", kProgress, "412 Invalid cmd reveived");
    default:
        return unhandled(s, event);
    }
}

int onDone(SmsInstance *s, int event) {
    if (event != SMS_EV_TX_UNDERRUN) return unhandled(s, event);
    SMS_LOG(s, 1, "SMS job finished");
    sendStatus(s, "105 OPERATION FINISHED", "");
    return endJob(s);
}

int smsStateMachine(SmsInstance *s, int event) {
    SMS_LOG(s, 2, "---> (%p) State %s before handling event '%s'", static_cast<void *>(s), stateName(s->state),
            eventName(event));
    bool active = s->state != SMS_ST_IDLE && s->state != SMS_ST_DONE;
    uint8_t type = SMS_DLL_INVALID;
    if (active) {
        switch (event) {
        case SMS_EV_DATA:
            handleRxData(s, s->rxAddress, s->rxFill);
            return TK_LAYER_KEEP;
        case SMS_EV_SIGNAL:
            SMS_LOG(s, 2, "Rx: signal detected");
            return TK_LAYER_KEEP;
        case SMS_EV_PREAMBLE:
            SMS_LOG(s, 2, "Rx: preamble");
            return TK_LAYER_KEEP;
        case SMS_EV_CARRIER_LOST:
            SMS_LOG(s, 2, "Rx: carrier lost");
            stopSmsTimer(s, SMS_TIMER_ANSWER);
            type = completedType(s);
            break;
        default:
            break;
        }
    }
    int result;
    switch (s->state) {
    case SMS_ST_IDLE: result = onIdle(s, event); break;
    case SMS_ST_WAIT_FOR_EST: result = onWaitForEst(s, event, type); break;
    case SMS_ST_WAIT_FOR_DATA: result = onWaitForData(s, event, type); break;
    case SMS_ST_WAIT_FOR_ACK: result = onWaitForAck(s, event, type); break;
    case SMS_ST_WAIT_FOR_REL: result = onWaitForRel(s, event, type); break;
    case SMS_ST_DONE: result = onDone(s, event); break;
    default: result = unhandled(s, event); break;
    }
    if (result != TK_LAYER_FINISHED && s->state != SMS_ST_IDLE)
        SMS_LOG(s, 2, "<--- (%p) New state %s after handling event '%s'", static_cast<void *>(s),
                stateName(s->state), eventName(event));
    return result;
}

// ---- The operations ----

void *smsAlloc() { return my_calloc(1, sizeof(SmsInstance), __func__, __LINE__); }

void smsFree(void *instance) {
    if (instance == nullptr) return;
    auto *s = static_cast<SmsInstance *>(instance);
    tkStructFreeElements(&s->commandRecord, kCommands, tkLog, s->channel);
    my_free(s, __func__, __LINE__);
}

int smsCmd(void *instance, cJSON *request) {
    auto *s = static_cast<SmsInstance *>(instance);
    SmsCommand &c = s->commandRecord;
    tkStructFreeElements(&c, kCommands, tkLog, s->channel);
    SmsStatus &r = s->statusRecord;
    if (tkJsonToStruct(&c, kCommands, request, 1, tkLog, s->channel) != TK_JSON_OK) {
        // Answer for the job the request names, so the signalling side can tell which failed.
        tkRequestCopyText(request, "channelName", r.channelName, sizeof r.channelName);
        tkRequestCopyText(request, "cmdId", r.cmdId, sizeof r.cmdId);
        tkRequestCopyText(request, "jobId", r.jobId, sizeof r.jobId);
        sendStatus(s, "100 IDLE", "409 Command parsing error");
        if (s->channel != nullptr) (void)endJob(s);
        return TK_LAYER_FINISHED;
    }
    strncpy4(r.channelName, sizeof r.channelName, c.channelName, 0);
    strncpy4(r.cmdId, sizeof r.cmdId, c.cmdId, 0);
    strncpy4(r.jobId, sizeof r.jobId, c.jobId, 0);

    int32_t *levels = s->logLevels;
    if (c.debugSms != levels[TK_LOG_LAYER] || c.debugModem != levels[TK_LOG_MODEM] ||
        c.debugRTP != levels[TK_LOG_G711] || c.debugChannel != levels[TK_LOG_FRAMEWORK]) {
        levels[TK_LOG_LAYER] = c.debugSms;
        levels[TK_LOG_MODEM] = c.debugModem;
        levels[TK_LOG_G711] = c.debugRTP;
        levels[TK_LOG_FRAMEWORK] = c.debugChannel;
        if (s->channel != nullptr) tkSetLogLevels(s->channel, levels);
    }

    if (c.commandIndex == SMS_CMD_USER_ABORT) {
        SMS_LOG(s, 1, "Command User abort");
        sendStatus(s, "100 IDLE", "");
        (void)endJob(s);
        s->state = SMS_ST_IDLE;
        return TK_LAYER_FINISHED;
    }
    return smsStateMachine(s, c.commandIndex);
}

int smsTxMdmEvent(void *instance, TkChannel *, int event) {
    auto *s = static_cast<SmsInstance *>(instance);
    if (event == TKTE_TX_PULL) return TK_LAYER_KEEP;
    SMS_LOG(s, 2, "TxMdmEvent UNDERRUN");
    return smsStateMachine(s, TK_EVENT_TX_BASE + event);
}

int smsRxMdmEvent(void *instance, TkChannel *, uint64_t event, TkDataBuffer *buffer) {
    auto *s = static_cast<SmsInstance *>(instance);
    int fill = 0;
    s->rxAddress = buffer != nullptr ? tkDataBufferGetRdAddress(buffer, &fill) : nullptr;
    s->rxFill = s->rxAddress != nullptr ? fill : 0;
    s->rxSignal = tkRxEventSignal(event);
    int number = tkRxEventNumber(event);
    SMS_LOG(s, 2, "RxMdmEvent, event=%d, rxlen=%d, signal type=%d", static_cast<int>(event & 0xffffffffu), s->rxFill,
            s->rxSignal);
    if (number == SMS_EV_DATA && s->rxFill > 0) SMS_LOG(s, 3, "TKRE_DATA: '%02X ...'", s->rxAddress[0]);
    int result = smsStateMachine(s, number);
    s->rxAddress = nullptr;
    s->rxFill = 0;
    if (buffer != nullptr) tkDataBufferFree(buffer);
    return result;
}

int smsTimerEvent(void *instance, TkChannel *, int timerId) {
    auto *s = static_cast<SmsInstance *>(instance);
    SMS_LOG(s, 1, "Timeout timer T%d", timerId);
    return smsStateMachine(s, TK_EVENT_TIMER_BASE + timerId);
}

const char *smsGetName(void *instance) { return static_cast<SmsInstance *>(instance)->jobIdText; }

}  // namespace

TkProtocolInterface smsInterface = {
    .name = "SMS",
    .keyName = "jobId",
    .Alloc = smsAlloc,
    .Free = smsFree,
    .Cmd = smsCmd,
    .TxMdmEvent = smsTxMdmEvent,
    .RxMdmEvent = smsRxMdmEvent,
    .TimerEvent = smsTimerEvent,
    .GetName = smsGetName,
    .commands = {"smsSend", "smsReceive", "smsUserAbort"},
    .tables = kTables,
};

}  // namespace tarvik
