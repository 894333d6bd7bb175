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

#include "layers/sms_tpdu.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

// ---- Records ----

struct SmsCommand {
    // Filled from the same request key as command: the table below reads "command" once as text
    // and once as an index into its word list.
    int32_t commandIndex;  // SMS_CMD_*
    char command[129];
    char channelName[129];
    char jobId[257];
    char cmdId[129];
    // Room for 24 digits and the terminating zero; the far end's number in SmsStatus has the same
    // size.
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

// These values must follow the order of the words in the kitEnum row of kCommands. smsCmd also
// passes them to the state machine as event numbers, so they must not collide with the transmit,
// receive and timer ranges.
enum : int32_t {
    SMS_CMD_SEND = 0,
    SMS_CMD_RECEIVE = 1,
    SMS_CMD_USER_ABORT = 2,
};

// This table drives both the decoding in smsCmd and the release of what the fields hold, so a
// field that is missing here is neither filled nor freed. The empty element ends it.
const TkStructElement kCommands[] = {
    kitText(&SmsCommand::command, "command", TK_MANDATORY, "\"smsSend\", \"smsReceive\" or \"smsUserAbort\""),
    kitEnum(&SmsCommand::commandIndex, "command", "smsSend smsReceive smsUserAbort", nullptr, nullptr),
    kitText(&SmsCommand::channelName, "channelName", TK_MANDATORY, "the \"g.711-\" channel the job runs on"),
    kitText(&SmsCommand::jobId, "jobId", TK_MANDATORY, KIT_DOC_JOB_ID),
    kitText(&SmsCommand::calledPartyNumber, "calledPartyNumber", TK_OPTIONAL,
            "send: the destination address of the SMS-SUBMIT"),
    kitText(&SmsCommand::callingPartyNumber, "callingPartyNumber", TK_OPTIONAL, "send: the originating number"),
    kitText(&SmsCommand::msgText, "msgText", TK_OPTIONAL, "send: the message text"),
    kitInt(&SmsCommand::flashSms, "flashSms", TK_OPTIONAL, "1: sent as a flash SMS (message class 0)"),
    kitInt(&SmsCommand::debugModem, "debugModem", TK_OPTIONAL, KIT_DOC_MODEM_LEVEL),
    kitInt(&SmsCommand::debugSms, "debugSms", TK_OPTIONAL, "log level of the SMS layer for this job"),
    kitInt(&SmsCommand::debugChannel, "debugChannel", TK_OPTIONAL, KIT_DOC_CHANNEL_LEVEL),
    kitInt(&SmsCommand::debugRTP, "debugRTP", TK_OPTIONAL, KIT_DOC_RTP_LEVEL),
    kitInt(&SmsCommand::tpMessageReference, "tpMessageReference", TK_OPTIONAL,
           "send: the TP-Message-Reference of the SMS-SUBMIT"),
    kitText(&SmsCommand::cmdId, "cmdId", TK_OPTIONAL, KIT_DOC_CMD_ID),
    TkStructElement{},
};

// One record lives as long as the job and is sent again for every status. What an earlier step
// stored, such as the message text or the start time, therefore appears in the later statuses too.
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

const TkStructElement kStatus[] = {
    kitTextPtr(&SmsStatus::status, "status", TK_MANDATORY, "what happened (see the list below)"),
    kitTextPtr(&SmsStatus::errorText, "errorText", TK_MANDATORY, KIT_DOC_ERROR_TEXT),
    kitText(&SmsStatus::channelName, "channelName", TK_MANDATORY, "the job's channel"),
    kitText(&SmsStatus::startTime, "startTime", TK_MANDATORY, KIT_DOC_START_TIME),
    kitInt(&SmsStatus::duration, "duration", TK_MANDATORY, KIT_DOC_DURATION),
    kitText(&SmsStatus::cmdId, "cmdId", TK_OPTIONAL, KIT_DOC_STATUS_CMD_ID),
    kitText(&SmsStatus::jobId, "jobId", TK_MANDATORY, KIT_DOC_STATUS_JOB_ID),
    kitText(&SmsStatus::speed, "speed", TK_MANDATORY, "the link's speed"),
    kitInt(&SmsStatus::partsCompleted, "partsCompleted", TK_MANDATORY, "message parts sent or received"),
    kitText(&SmsStatus::calledPartyNumber, "calledPartyNumber", TK_OPTIONAL,
            "receive: the destination of the SMS-DELIVER"),
    kitText(&SmsStatus::callingPartyNumber, "callingPartyNumber", TK_OPTIONAL,
            "receive: the originating address of the SMS-DELIVER"),
    kitText(&SmsStatus::remoteId, "remoteId", TK_MANDATORY, "the far end's identification"),
    kitText(&SmsStatus::msgText, "msgText", TK_MANDATORY, "receive: the message text"),
    TkStructElement{},
};

// The row of null pointers marks the end.
const TkNamedTable kTables[] = {
    {"SMS command", kCommands},
    {"SMS status", kStatus},
    {nullptr, nullptr},
};

// Every status and error text of a job.
#define SMS_TEXTS(XX) \
    XX(kIdle, "100 IDLE") \
    XX(kFinished, "105 OPERATION FINISHED") \
    XX(kTxInProgress, "200 TX SMS IN PROGRESS") \
    XX(kTxOk, "201 TX SMS OK") \
    XX(kRxInProgress, "300 RX SMS IN PROGRESS") \
    XX(kRxOk, "301 RX SMS OK") \
    XX(kErrParse, "409 Command parsing error") \
    XX(kErrRelWithoutData, "410 Received REL without DATA") \
    XX(kErrTimeout, "411 SMS protocol timeout") \
    XX(kErrInvalidCmd, "412 Invalid cmd reveived") \
    XX(kErrNack, "413 Negative acknowledge received") \
    XX(kErrDecode, "414 Data decode error")

// The list is expanded twice, here into the named constants and in kTexts into the array of texts,
// so a text added to SMS_TEXTS reaches both.
SMS_TEXTS(TK_TEXT_CONSTANT)

const TkStatusRow kStatusRows[] = {
    {.statuses = {kIdle}, .errorTexts = {kErrParse}, .when = "a request that does not decode; the job ends"},
    {.statuses = {kIdle},
     .errorTexts = {KIT_ERR_NO_CHANNEL},
     .when = "no channel of that name, or the channel serves or served another job; the job ends"},
    {.statuses = {kIdle}, .errorTexts = {""}, .when = "\"smsUserAbort\"; the job ends"},
    {.statuses = {kTxInProgress, kTxOk}, .errorTexts = {""}, .when = "a send started / the message was acknowledged"},
    {.statuses = {kRxInProgress, kRxOk}, .errorTexts = {""}, .when = "a receive started / a message arrived"},
    {.statuses = {kFinished}, .errorTexts = {""}, .when = "the link was released; the job ends"},
    {.statuses = {kTxInProgress, kRxInProgress},
     .errorTexts = {kErrTimeout, kErrInvalidCmd, kErrNack, kErrDecode, kErrRelWithoutData},
     .when = "the link failed"},
    {},
};

// KIT_ERR_NO_CHANNEL is added by hand because it is not part of SMS_TEXTS. The null pointer ends
// the list.
const char *const kTexts[] = {SMS_TEXTS(TK_TEXT_LISTED) KIT_ERR_NO_CHANNEL, nullptr};

const TkLayerNotes kNotes = {
    .intro = R"doc(SMS-SUBMIT ("smsSend") and SMS-DELIVER ("smsReceive") over the fixed-line data link, one job on a
"g.711-" channel.

The far end is an SMS centre. The link runs over V.23 in asynchronous characters; each message is
a type byte, a length byte, the payload and a checksum that makes all its bytes add up to 0
(modulo 256). Types: 0x11 DATA, 0x13 EST, 0x14 REL, 0x15 ACK, 0x16 NACK; the job sets 0x80 in the
type of every message it sends and ignores it in those it receives; its ACK and NACK carry two
zero bytes. A message is taken when the centre drops its carrier after it, and only when it came
whole and adds up to 0. A send job waits for the centre's EST, sends DATA (the SMS-SUBMIT), waits
for ACK or NACK and sends REL. A receive job sends EST 1.5 s after its command, waits for DATA (an
SMS-DELIVER), answers ACK (NACK when it does not decode) and ends on the centre's REL. Each wait
lasts 4 s from the end of what the job sent (from the command for the first EST).
)doc",
    .statuses = kStatusRows,
    .example = R"doc(> {"command":"channelOpen","cmdId":"1","channelName":"line","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"line","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"smsReceive","jobId":"s1","channelName":"line","cmdId":"rx"}
< {"status":"300 RX SMS IN PROGRESS","errorText":"","channelName":"line","startTime":"2026-12-15T20:00:21.354927Z","duration":0,"cmdId":"rx","jobId":"s1","speed":"","partsCompleted":0,"remoteId":"","msgText":"","processId":"P1"}
> {"command":"smsUserAbort","jobId":"s1","channelName":"line","cmdId":"stop"}
< {"status":"100 IDLE","errorText":"","channelName":"line","startTime":"2026-12-15T20:00:21.354927Z","duration":0,"cmdId":"stop","jobId":"s1","speed":"","partsCompleted":0,"remoteId":"","msgText":"","processId":"P1"}
> {"command":"smsSend","jobId":"s2","channelName":"nosuch"}
< {"status":"100 IDLE","errorText":"400 Cannot create channel","channelName":"nosuch","startTime":"","duration":0,"jobId":"s2","speed":"","partsCompleted":0,"remoteId":"","msgText":"","processId":"P1"}
)doc",
    .texts = kTexts,
};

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

// The types already carry SMS_DLL_SENT (0x13 | 0x80 = 0x93). The checksum is left out because
// sendV23Data adds it; for EST it is 0x6D, since 0x93 + 0x00 + 0x6D = 0x100.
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
    // The job also stays in this state after it has acknowledged DATA; gotData then tells a REL
    // that completes the job from one that comes too early.
    SMS_ST_WAIT_FOR_ACK = 3,   // send job: DATA sent, waiting for ACK or NACK
    SMS_ST_WAIT_FOR_REL = 4,   // receive job: NACK sent, waiting for the centre's REL
    SMS_ST_DONE = 5,           // REL queued; the job ends when it has been sent
    // Number of states, which sizes smsStateDbg and bounds stateName.
    SMS_ST_MAX,
};
// Indexed by state number, so the order must match the enum above.
const char *const smsStateDbg[SMS_ST_MAX] = {"SMS_ST_IDLE",         "SMS_ST_WAIT_FOR_EST", "SMS_ST_WAIT_FOR_DATA",
                                             "SMS_ST_WAIT_FOR_ACK", "SMS_ST_WAIT_FOR_REL", "SMS_ST_DONE"};

// The state's name for the logs; "?" for a number outside the table.
const char *stateName(int32_t state) { return state >= 0 && state < SMS_ST_MAX ? smsStateDbg[state] : "?"; }

enum : int {
    SMS_TIMER_ANSWER = 0,        // waiting for the centre's next message
    SMS_TIMER_ANSWER_DELAY = 1,  // before the EST of a receive job
};
// Indexed by the timer numbers above: 4 s for an answer, 1.5 s before the EST.
constexpr int smsTimeoutsMs[] = {4000, 1500};

// Commands, transmit events, receive events and timers share one number space, so that a single
// event parameter can carry them all. The bases keep the groups apart.
constexpr int SMS_EV_TX_UNDERRUN = TK_EVENT_TX_BASE + int{TKTE_TX_UNDERRUN};
constexpr int SMS_EV_SIGNAL = TK_EVENT_RX_BASE + int{TKRE_SIGNAL_DETECTED};
constexpr int SMS_EV_CARRIER_LOST = TK_EVENT_RX_BASE + int{TKRE_CARRIER_LOST};
constexpr int SMS_EV_DATA = TK_EVENT_RX_BASE + int{TKRE_DATA};
constexpr int SMS_EV_PREAMBLE = TK_EVENT_RX_BASE + int{TKRE_FLAGS};
constexpr int SMS_EV_ANSWER_TIMEOUT = TK_EVENT_TIMER_BASE + int{SMS_TIMER_ANSWER};
constexpr int SMS_EV_ANSWER_DELAY = TK_EVENT_TIMER_BASE + int{SMS_TIMER_ANSWER_DELAY};

// Used for log text only. The range tests rely on the transmit base lying below the receive base
// and that below the timer base. SMS_CMD_USER_ABORT has no name here because smsCmd handles it
// without entering the state machine.
const char *eventName(int event) {
    static const char *const kTimers[] = {"Answer timer 0", "Answer delay timer 1", "unknown timer 2"};
    if (event == SMS_CMD_SEND) return "smsSend";
    if (event == SMS_CMD_RECEIVE) return "smsReceive";
    if (event == SMS_EV_TX_UNDERRUN) return "TX_UNDERRUN";
    if (event >= TK_EVENT_TX_BASE && event < TK_EVENT_RX_BASE) return "TX_PULL";
    if (event >= TK_EVENT_RX_BASE && event < TK_EVENT_TIMER_BASE) return kitRxEventName(event - TK_EVENT_RX_BASE);
    if (event >= TK_EVENT_TIMER_BASE && event < TK_EVENT_TIMER_BASE + 3) return kTimers[event - TK_EVENT_TIMER_BASE];
    return "";
}

// ---- The instance ----

struct SmsInstance {
    // Refilled by every command for the job, including one that arrives while it runs. Whatever
    // must outlive the next command has to be copied out.
    SmsCommand commandRecord;
    SmsStatus statusRecord;
    // A copy of its own, since a later command overwrites commandRecord; smsGetName hands out a
    // pointer to it.
    char jobIdText[257];
    KitClock clock;  // started when the job binds its channel
    TkChannel *channel;  // bound channel, NULL before the job starts and after it ends
    // smsAlloc clears the instance, which makes SMS_ST_IDLE (0) the starting state.
    int32_t state;
    // Handed to the channel when the job binds it, and again when a later command changes a level.
    int32_t logLevels[TK_LOG_NAMES];
    // The receive block being handled.
    const uint8_t *rxAddress;
    int32_t rxSignal;
    int32_t rxFill;
    // Outgoing and incoming messages have their own buffers: an acknowledged message must not be
    // overwritten by what the far end sends next.
    uint8_t txMessage[kTxMessageMax];  // the DATA message: 0x91, length, SMS-SUBMIT
    // Counts the type and length bytes but not the checksum.
    int32_t sendLength;
    uint8_t rxPayload[kRxPayloadMax];
    // Number of bytes taken of the current message, header and checksum included. It stops at
    // rxLength + 3, so it can reach 258 and would not fit a byte.
    int32_t rxIndex;
    uint8_t rxType, rxLength, rxSum;
    // Set once a DATA message has been decoded; decides how the centre's REL is reported.
    int32_t gotData;
    // Read by startReceive only; sendV23Data names its mode itself.
    int32_t v23Mode;
};

// The channel is NULL until the job is bound and after it has ended, and log lines are written in
// that time too, for example the first one of the state machine in SMS_ST_IDLE.
#define SMS_LOG(inst, level, ...) tkLog((inst)->channel, TK_LOG_LAYER, level, __VA_ARGS__)

// ---- Helpers ----

void dumpBuffer(SmsInstance *s, int level, const char *prefix, const uint8_t *bytes, int n) {
    // Large enough for the longest message: 257 bytes at three characters each plus the four of
    // "TX: " make 775.
    char line[1024];
    int len = snprintf(line, sizeof line, "%s", prefix);
    // snprintf returns the length it would have needed, so a prefix that had to be cut leaves len
    // beyond the buffer and the loop does not start. Bytes that find no room are left out of the
    // log line.
    for (int i = 0; i < n && len + 4 < static_cast<int>(sizeof line); i++)
        len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X ", bytes[i]);
    SMS_LOG(s, level, "%s", line);
}

// Reports through the bound channel, so it has to run before endJob clears that pointer. The
// duration is refreshed on every call; the other fields go out as they were last stored.
void sendStatus(SmsInstance *s, const char *status, const char *errorText) {
    SmsStatus &r = s->statusRecord;
    r.duration = kitClockWholeSeconds(&s->clock);
    (void)kitSendStatus(s->channel, &r, kStatus, status, errorText, "sendStatus");
}

// The id selects the duration and comes back in smsTimerEvent when the timer expires.
void startSmsTimer(SmsInstance *s, int id) {
    SMS_LOG(s, 2, "Start SMS Timer T%d %d ms", id, smsTimeoutsMs[id]);
    tkStartTimer(s->channel, smsTimeoutsMs[id], id);
}

void stopSmsTimer(SmsInstance *s, int id) {
    SMS_LOG(s, 2, "Stop SMS Timer T%d", id);
    (void)tkStopTimer(s->channel, id);
}

// Forgets a partly received message. The type starts as SMS_DLL_INVALID, so nothing counts as a
// message until its own type byte has arrived.
void resetRx(SmsInstance *s) {
    s->rxIndex = 0;
    s->rxSum = 0;
    s->rxType = SMS_DLL_INVALID;
    s->rxLength = 0;
}

// Called when a send job starts and after each message of the job's own, except the final REL, has
// gone out. Bytes collected while the job was sending are thereby dropped, and the next message
// starts at index 0.
void startReceive(SmsInstance *s) {
    (void)tkSetRxMode(s->channel, s->v23Mode, TKF_END_OF_MODE | TKF_UART);
    resetRx(s);
}

// Queues one link message with its checksum; nothing is sent when no block can be had.
void sendV23Data(SmsInstance *s, const uint8_t *bytes, int n) {
    dumpBuffer(s, 2, "TX: ", bytes, n);
    // One byte more than the message, for the checksum.
    TkDataBuffer *b = tkDataBufferAlloc(n + 1);
    if (b == nullptr) return;
    uint8_t *p = tkDataBufferGetWrAddress(b, nullptr);
    uint8_t sum = 0;
    for (int i = 0; i < n; i++) {
        p[i] = bytes[i];
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    // The two's complement of the sum brings the total to 0 modulo 256. For REL the sum is 0x94,
    // so 0x6C is added: 0x94 + 0x00 + 0x6C = 0x100.
    p[n] = static_cast<uint8_t>(-sum);
    tkDataBufferAddBufferFill(b, n + 1);
    tkDataBufferSetMode(b, TKM_V23_ORIGINATE);
    tkDataBufferSetFlags(b, TKF_END_OF_MODE | TKF_UART);
    // The block is handed over here and not freed or touched afterwards. The job learns that the
    // message is out through SMS_EV_TX_UNDERRUN.
    tkEnqueueTxData(s->channel, b);
}

// Assembles a message byte by byte. The position, length and sum are kept in the instance, so a
// message may be spread over several receive blocks. A REL of 94 00 6C moves rxIndex to 3 and the
// sum to 0; nothing acts on it until the carrier drops and completedType looks at it.
void handleRxData(SmsInstance *s, const uint8_t *bytes, int count) {
    if (count > kRxBytesPerBlock) count = kRxBytesPerBlock;
    dumpBuffer(s, 2, "RX: ", bytes, count);
    for (int i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        // Bytes after the checksum are skipped before they are added to the sum, so stray
        // characters at the end of the carrier do not spoil a complete message. With length 0 the
        // checksum is byte 2, and skipping starts at index 3.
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
            // The highest index is rxLength - 1, at most 254, so the payload always fits its
            // buffer whatever length the far end announces.
            s->rxPayload[s->rxIndex - 2] = b;
        } else if (s->rxSum != 0) {
            // This is the checksum byte: with it included, the sum of an intact message is 0.
            s->rxType = SMS_DLL_INVALID;
        }
        s->rxIndex++;
    }
}

// The type of the message the carrier loss completes: a message counts only when it arrived
// whole (up to its checksum) and adds up to 0, so one cut short is never taken for valid.
uint8_t completedType(SmsInstance *s) {
    // Type, length and checksum make three bytes besides the payload, so an ACK with its two zero
    // bytes needs rxIndex to be exactly 5.
    bool whole = s->rxIndex >= 3 && s->rxIndex == s->rxLength + 3 && s->rxSum == 0;
    // Masking the top bit makes 0x95 and 0x15 the same ACK.
    uint8_t type = whole ? static_cast<uint8_t>(s->rxType & 0x7F) : static_cast<uint8_t>(SMS_DLL_INVALID);
    // Only the position and the sum start over. rxLength and rxPayload must survive, because
    // onWaitForData decodes them after this call.
    s->rxIndex = 0;
    s->rxSum = 0;
    return type;
}

// Gives the channel back and tells the caller that the instance is finished. Final log lines and
// statuses must come before it, as the channel pointer is gone afterwards.
int endJob(SmsInstance *s) {
    (void)tkEndSession(s->channel, s);
    s->channel = nullptr;
    return TK_LAYER_FINISHED;
}

// Logs why, sends REL and the status; the job ends once the REL has been sent.
int release(SmsInstance *s, const char *why, const char *status, const char *errorText) {
    SMS_LOG(s, 0, "%s", why);
    SMS_LOG(s, 0, "Tx: REL");
    // The REL is only queued here. SMS_ST_DONE then makes its SMS_EV_TX_UNDERRUN the event that
    // ends the job in onDone. No answer timer is left running, because release is called only
    // after that timer expired or after a carrier loss, which stops it.
    sendV23Data(s, dllSmsRel, sizeof dllSmsRel);
    sendStatus(s, status, errorText);
    s->state = SMS_ST_DONE;
    return TK_LAYER_KEEP;
}

// An event that does not fit the state is logged and otherwise ignored: the state stays and the
// job goes on.
int unhandled(SmsInstance *s, int event) {
    SMS_LOG(s, 0, "Unhandled event: '%s' in state '%s'", eventName(event), stateName(s->state));
    return TK_LAYER_KEEP;
}

// Binds the job to its channel; TK_LAYER_FINISHED (reported) when there is no such channel.
int prepareChannel(SmsInstance *s) {
    strncpy4(s->jobIdText, sizeof s->jobIdText, s->commandRecord.jobId, 0);
    TkChannel *ch = kitFindChannel(s->commandRecord.channelName, 0, KIT_CHANNEL_FREE);
    // Binding names this instance as the receiver of the channel's events. If it fails, s->channel
    // is still NULL, so the status goes out without a channel and there is no session to end.
    if (ch == nullptr || kitBindChannel(ch, &smsInterface, s, s->logLevels, "SMS") != 0) {
        sendStatus(s, kIdle, KIT_ERR_NO_CHANNEL);
        return TK_LAYER_FINISHED;
    }
    s->channel = ch;
    // Started only after the binding, which is why the status for a missing channel has an empty
    // startTime.
    kitClockStart(&s->clock, s->statusRecord.startTime, sizeof s->statusRecord.startTime);
    return TK_LAYER_KEEP;
}

// ---- The state machine: one handler per state ----

int onIdle(SmsInstance *s, int event) {
    if (event == SMS_CMD_SEND) {
        if (prepareChannel(s) != TK_LAYER_KEEP) return TK_LAYER_FINISHED;
        SMS_LOG(s, 1, "Command Send SMS");
        const SmsCommand &c = s->commandRecord;
        // The first two bytes of the buffer are overwritten below and sendLength is n + 2, so this
        // call has to place the SMS-SUBMIT from byte 2 on and return its length without those two
        // bytes.
        int n = encodeSms(s->txMessage, sizeof s->txMessage, c.msgText, c.calledPartyNumber, -1, c.flashSms,
                          c.tpMessageReference, tkLog, s->channel, nullptr);
        if (n < 0) n = 0;  // cannot happen: 160 septets and 24 digits always fit
        s->txMessage[0] = SMS_DLL_DATA | SMS_DLL_SENT;
        // The length byte counts the payload alone. With n = 20 the message starts 91 14,
        // sendLength is 22, and 23 bytes go over the line with the checksum.
        s->txMessage[1] = static_cast<uint8_t>(n);
        s->sendLength = n + 2;
        s->v23Mode = TKM_V23_ORIGINATE;
        // The centre speaks first in a send job, so the receiver and the answer timer start right
        // away. The message is already encoded and waits in txMessage for the EST.
        startReceive(s);
        startSmsTimer(s, SMS_TIMER_ANSWER);
        sendStatus(s, kTxInProgress, "");
        s->state = SMS_ST_WAIT_FOR_EST;
        return TK_LAYER_KEEP;
    }
    if (event == SMS_CMD_RECEIVE) {
        if (prepareChannel(s) != TK_LAYER_KEEP) return TK_LAYER_FINISHED;
        SMS_LOG(s, 1, "Command Receive SMS");
        s->v23Mode = TKM_V23_ORIGINATE;
        // Neither the receiver nor the answer timer is started yet; both follow once the EST has
        // been sent.
        startSmsTimer(s, SMS_TIMER_ANSWER_DELAY);
        sendStatus(s, kRxInProgress, "");
        s->state = SMS_ST_WAIT_FOR_DATA;
        return TK_LAYER_KEEP;
    }
    return unhandled(s, event);
}

int onWaitForEst(SmsInstance *s, int event, uint8_t type) {
    // The type is meaningful only together with a carrier loss; for other events the state machine
    // passes SMS_DLL_INVALID.
    if (event == SMS_EV_CARRIER_LOST && type == SMS_DLL_EST) {
        SMS_LOG(s, 0, "Rx: EST");
        SMS_LOG(s, 0, "Tx: DATA");
        sendV23Data(s, s->txMessage, s->sendLength);
        // No timer starts here. onWaitForAck starts it when the DATA has left, so the time needed
        // to send a long message does not shorten the wait for the answer.
        s->state = SMS_ST_WAIT_FOR_ACK;
        return TK_LAYER_KEEP;
    }
    // A damaged message ends up here like an unexpected one, since completedType gives both a type
    // other than EST. The job does not wait for a repetition.
    if (event == SMS_EV_CARRIER_LOST) return release(s, "Rx: Invalid cmd", kTxInProgress, kErrInvalidCmd);
    if (event == SMS_EV_ANSWER_TIMEOUT)
        return release(s, "Rx: Timeout waiting for EST", kTxInProgress, kErrTimeout);
    return unhandled(s, event);
}

// Covers the whole exchange of a receive job up to the REL: the delay, the EST, the DATA and its
// acknowledgement. Only a DATA that does not decode moves it to SMS_ST_WAIT_FOR_REL.
int onWaitForData(SmsInstance *s, int event, uint8_t type) {
    switch (event) {
    case SMS_EV_ANSWER_DELAY:
        sendV23Data(s, dllSmsEst, sizeof dllSmsEst);
        return TK_LAYER_KEEP;
    // Comes after the EST and again after the ACK. In both cases the centre is next, so the
    // receiver starts afresh with a full 4 s.
    case SMS_EV_TX_UNDERRUN:
        startReceive(s);
        startSmsTimer(s, SMS_TIMER_ANSWER);
        return TK_LAYER_KEEP;
    case SMS_EV_ANSWER_TIMEOUT:
        return release(s, "Rx: Timeout waiting for DATA", kRxInProgress, kErrTimeout);
    case SMS_EV_CARRIER_LOST:
        break;
    default:
        return unhandled(s, event);
    }
    if (type == SMS_DLL_DATA) {
        SMS_LOG(s, 0, "Rx: DATA");
        dumpBuffer(s, 2, "DATA: ", s->rxPayload, s->rxLength);
        SmsStatus &r = s->statusRecord;
        // Decoded into a local buffer first, so a message that fails to decode does not change
        // msgText in the status record.
        char text[SMS_TEXT_MAX];
        int unmapped = 0;
        // The address field is offered without its last byte, which keeps the zero from smsAlloc
        // as the end of the text.
        if (decodeSms(s->rxPayload, s->rxLength, text, sizeof text, r.callingPartyNumber,
                      sizeof r.callingPartyNumber - 1, tkLog, s->channel, &unmapped) == 1) {
            strncpy4(r.msgText, sizeof r.msgText, text, 0);
            if (unmapped > 0) SMS_LOG(s, 0, "Rx: %d characters without a Unicode form shown as blanks", unmapped);
            SMS_LOG(s, 1, "Rx: Got SMS \"%s\"", r.msgText);
            // The state does not change after the ACK, and success is not reported yet: "301 RX
            // SMS OK" follows when the centre's REL arrives. A further DATA before that would be
            // decoded, replace the text and be acknowledged as well.
            s->gotData = 1;
            sendV23Data(s, dllSmsAck, sizeof dllSmsAck);
            return TK_LAYER_KEEP;
        }
        // The error is reported at once, but the job stays alive to send the NACK and to let the
        // centre release the link.
        sendStatus(s, kRxInProgress, kErrDecode);
        SMS_LOG(s, 0, "Rx: SMS decode error");
        sendV23Data(s, dllSmsNack, sizeof dllSmsNack);
        s->state = SMS_ST_WAIT_FOR_REL;
        return TK_LAYER_KEEP;
    }
    // The centre has released the link, so the job sends no REL of its own and ends immediately.
    // Two statuses go out: the result, then "105 OPERATION FINISHED".
    if (type == SMS_DLL_REL) {
        if (s->gotData != 0) {
            SMS_LOG(s, 1, "Rx: SMS job finished");
            sendStatus(s, kRxOk, "");
        } else {
            SMS_LOG(s, 0, "Rx: REL");
            sendStatus(s, kRxInProgress, kErrRelWithoutData);
        }
        sendStatus(s, kFinished, "");
        return endJob(s);
    }
    return release(s, "Rx: Unexpected cmd", kRxInProgress, kErrInvalidCmd);
}

int onWaitForAck(SmsInstance *s, int event, uint8_t type) {
    switch (event) {
    // The DATA has left the modem; only now does the wait for the answer begin.
    case SMS_EV_TX_UNDERRUN:
        startReceive(s);
        startSmsTimer(s, SMS_TIMER_ANSWER);
        return TK_LAYER_KEEP;
    case SMS_EV_ANSWER_TIMEOUT:
        return release(s, "Rx: Timeout waiting for ACK", kTxInProgress, kErrTimeout);
    case SMS_EV_CARRIER_LOST:
        // All three outcomes send REL. They differ in the status, and only ACK reports "201 TX SMS
        // OK". The final "105 OPERATION FINISHED" comes from onDone.
        if (type == SMS_DLL_ACK) return release(s, "Rx: ACK", kTxOk, "");
        if (type == SMS_DLL_NACK) return release(s, "Rx: NACK", kTxInProgress, kErrNack);
        return release(s, "Rx: Invalid cmd", kTxInProgress, kErrInvalidCmd);
    default:
        return unhandled(s, event);
    }
}

// Entered only after a NACK. The decode error has already been reported, so the centre's REL adds
// just the finished status.
int onWaitForRel(SmsInstance *s, int event, uint8_t type) {
    switch (event) {
    case SMS_EV_TX_UNDERRUN:
        startReceive(s);
        startSmsTimer(s, SMS_TIMER_ANSWER);
        return TK_LAYER_KEEP;
    case SMS_EV_ANSWER_TIMEOUT:
        return release(s, "Rx: Timeout waiting for ACK", kRxInProgress, kErrTimeout);
    case SMS_EV_CARRIER_LOST:
        if (type == SMS_DLL_REL) {
            SMS_LOG(s, 0, "Rx: REL");
            sendStatus(s, kFinished, "");
            return endJob(s);
        }
        return release(s, "Rx: Invalid cmd", kRxInProgress, kErrInvalidCmd);
    default:
        return unhandled(s, event);
    }
}

int onDone(SmsInstance *s, int event) {
    // The one event expected here is the end of the REL. Late receive events are not collected in
    // this state and are merely logged.
    if (event != SMS_EV_TX_UNDERRUN) return unhandled(s, event);
    SMS_LOG(s, 1, "SMS job finished");
    sendStatus(s, kFinished, "");
    return endJob(s);
}

// The common entry for commands, modem events and timers. Receive events that mean the same in all
// active states are dealt with first; the rest goes to the handler of the current state, whose
// result says whether the instance lives on.
int smsStateMachine(SmsInstance *s, int event) {
    SMS_LOG(s, 2, "---> (%p) State %s before handling event '%s'", static_cast<void *>(s), stateName(s->state),
            eventName(event));
    // In the idle and done states there is no message to collect, so receive events skip the first
    // switch and reach the handlers as unhandled.
    bool active = s->state != SMS_ST_IDLE && s->state != SMS_ST_DONE;
    uint8_t type = SMS_DLL_INVALID;
    if (active) {
        switch (event) {
        case SMS_EV_DATA:
            // Data blocks are only collected and do not reach the state handlers, which act when
            // the carrier loss completes the message.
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
            // The answer has ended, valid or not, so its timer must not fire during what follows.
            // A handler that expects another message gets a new timer after its own transmission.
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
    // A finished job has no channel to log on any more, so the closing line is left out.
    if (result != TK_LAYER_FINISHED && s->state != SMS_ST_IDLE)
        SMS_LOG(s, 2, "<--- (%p) New state %s after handling event '%s'", static_cast<void *>(s),
                stateName(s->state), eventName(event));
    return result;
}

// ---- The operations ----

void *smsAlloc() { return my_calloc(1, sizeof(SmsInstance), __func__, __LINE__); }

// Releases what the command fields hold before the instance itself, because the table walks
// through the record. A null instance is accepted.
void smsFree(void *instance) {
    if (instance == nullptr) return;
    auto *s = static_cast<SmsInstance *>(instance);
    tkStructFreeElements(&s->commandRecord, kCommands, tkLog, s->channel);
    my_free(s, __func__, __LINE__);
}

int smsCmd(void *instance, cJSON *request) {
    auto *s = static_cast<SmsInstance *>(instance);
    SmsCommand &c = s->commandRecord;
    // Clears what a previous command of this job left behind before the record is filled again.
    tkStructFreeElements(&c, kCommands, tkLog, s->channel);
    SmsStatus &r = s->statusRecord;
    if (tkJsonToStruct(&c, kCommands, request, 1, tkLog, s->channel) != TK_JSON_OK) {
        // Answer for the job the request names, so the signalling side can tell which failed.
        tkRequestCopyText(request, "channelName", r.channelName, sizeof r.channelName);
        tkRequestCopyText(request, "cmdId", r.cmdId, sizeof r.cmdId);
        tkRequestCopyText(request, "jobId", r.jobId, sizeof r.jobId);
        sendStatus(s, kIdle, kErrParse);
        // A request that does not decode also ends a job that is already running. A job that was
        // not started yet has no channel to give back.
        if (s->channel != nullptr) (void)endJob(s);
        return TK_LAYER_FINISHED;
    }
    // Copied before anything else can fail, so that a later error status, such as the one for a
    // missing channel, names the right job. The cmdId in later statuses is that of the latest
    // command.
    strncpy4(r.channelName, sizeof r.channelName, c.channelName, 0);
    strncpy4(r.cmdId, sizeof r.cmdId, c.cmdId, 0);
    strncpy4(r.jobId, sizeof r.jobId, c.jobId, 0);

    // Before the job is bound there is no channel to set; prepareChannel then passes the stored
    // levels on when it binds.
    if (kitTakeLogLevels(s->logLevels, c.debugRTP, c.debugModem, c.debugChannel, c.debugSms) && s->channel != nullptr)
        tkSetLogLevels(s->channel, s->logLevels);

    // Works in any state and ends at once: no REL is sent, and the job does not wait for a
    // transmission to finish. The status goes out first because endJob drops the channel.
    if (c.commandIndex == SMS_CMD_USER_ABORT) {
        SMS_LOG(s, 1, "Command User abort");
        sendStatus(s, kIdle, "");
        (void)endJob(s);
        s->state = SMS_ST_IDLE;
        return TK_LAYER_FINISHED;
    }
    // A second smsSend or smsReceive on a running job ends up in the current state's handler,
    // which logs it as unhandled and carries on.
    return smsStateMachine(s, c.commandIndex);
}

int smsTxMdmEvent(void *instance, TkChannel *, int event) {
    auto *s = static_cast<SmsInstance *>(instance);
    // Nothing has to be supplied on demand, because sendV23Data queues each message whole.
    if (event == TKTE_TX_PULL) return TK_LAYER_KEEP;
    SMS_LOG(s, 2, "TxMdmEvent UNDERRUN");
    return smsStateMachine(s, TK_EVENT_TX_BASE + event);
}

int smsRxMdmEvent(void *instance, TkChannel *, uint64_t event, TkDataBuffer *buffer) {
    auto *s = static_cast<SmsInstance *>(instance);
    int fill = 0;
    // The pointer refers to the block itself and is valid only during this call; handleRxData
    // copies what it needs into rxPayload. Events without a block get a null pointer and a fill of
    // 0.
    s->rxAddress = buffer != nullptr ? tkDataBufferGetRdAddress(buffer, &fill) : nullptr;
    s->rxFill = s->rxAddress != nullptr ? fill : 0;
    s->rxSignal = tkRxEventSignal(event);
    kitLogRxEvent(s->channel, event, buffer);
    // The number is passed on without adding a base, unlike transmit and timer events, so it must
    // already lie in the range that starts at TK_EVENT_RX_BASE.
    int result = smsStateMachine(s, tkRxEventNumber(event));
    s->rxAddress = nullptr;
    s->rxFill = 0;
    // This function owns the block and frees it on every path, also when the job has just
    // finished. It must come after the state machine, which reads the bytes in place.
    if (buffer != nullptr) tkDataBufferFree(buffer);
    return result;
}

// Shifts the timer number into the event range, so timer 0 arrives as SMS_EV_ANSWER_TIMEOUT and
// timer 1 as SMS_EV_ANSWER_DELAY.
int smsTimerEvent(void *instance, TkChannel *, int timerId) {
    auto *s = static_cast<SmsInstance *>(instance);
    SMS_LOG(s, 1, "Timeout timer T%d", timerId);
    return smsStateMachine(s, TK_EVENT_TIMER_BASE + timerId);
}

// The text belongs to the instance and must not be used after smsFree. It is empty until
// prepareChannel has copied the job's id.
const char *smsGetName(void *instance) { return static_cast<SmsInstance *>(instance)->jobIdText; }

}  // namespace

// The layer's entry points. The command words listed here must be the ones in the kitEnum row of
// kCommands, because a word missing there has no command index.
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
    .notes = &kNotes,
};

}  // namespace tarvik
