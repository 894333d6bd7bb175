// The connect layer: one job holds two channels while the call is bridged elsewhere. Nothing
// moves between them here; whatever they deliver is logged and dropped, and no other job can
// take either until "connectUserAbort" releases both.
#include <cstddef>
#include <cstring>

#include "layers/layers.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

// The numbers follow the order of the words in the commandIndex row of commands below, and
// connectCmd passes them to connectSM unchanged as events. Change the enum and that word list
// together.
enum : int32_t {
    CONNECT_CMD_CONNECT = 0,
    CONNECT_CMD_USER_ABORT = 1,
};

// IDLE must stay 0: connectAlloc returns zeroed memory, and that alone puts a new job in this
// state.
enum : int32_t {
    CONNECT_ST_IDLE = 0,       // no channel bound yet
    CONNECT_ST_CONNECTED = 1,  // both channels held by the job
};

// Each request of the job is decoded into this same record, so a later command replaces the names
// the first one gave.
struct ConnectCommand {
    int32_t commandIndex;
    char command[129];
    char channelNameA[129];
    char channelNameB[129];
    char jobId[257];
    char cmdId[129];
    int32_t debugModem;
    int32_t debugConnect;
    int32_t debugChannel;
    int32_t debugRTP;
};

// The two pointers are borrowed texts and are not freed with the record. The name buffers are at
// least as large as those in ConnectCommand, so copying a decoded name never cuts it.
struct ConnectStatus {
    const char *status;
    const char *errorText;
    char channelNameA[257];
    char channelNameB[257];
    char startTime[257];
    int32_t duration;
    char jobId[257];
};

// Between events channelA and channelB are either both set or both null; only prepareChannel holds
// one alone, and it releases that one before it returns. The channels are not owned, just bound to
// this instance.
struct ConnectInstance {
    char jobIdText[257];
    ConnectCommand commandRecord;
    ConnectStatus statusRecord;
    TkChannel *channelA;
    TkChannel *channelB;
    int32_t logLevels[TK_LOG_NAMES];
    KitClock clock;
    int32_t state;
};

// The key "command" is decoded twice, once as text and once as the index that drives connectSM.
const TkStructElement commands[] = {
    kitText(&ConnectCommand::command, "command", TK_MANDATORY, "\"connect\" or \"connectUserAbort\""),
    kitEnum(&ConnectCommand::commandIndex, "command", "connect connectUserAbort", nullptr, nullptr),
    kitText(&ConnectCommand::channelNameA, "channelNameA", TK_MANDATORY,
            "one channel; what it receives the other sends"),
    kitText(&ConnectCommand::channelNameB, "channelNameB", TK_MANDATORY, "the other channel"),
    kitText(&ConnectCommand::jobId, "jobId", TK_MANDATORY, KIT_DOC_JOB_ID),
    kitText(&ConnectCommand::cmdId, "cmdId", TK_OPTIONAL, "the caller's mark"),
    kitInt(&ConnectCommand::debugModem, "debugModem", TK_OPTIONAL, KIT_DOC_MODEM_LEVEL),
    kitInt(&ConnectCommand::debugConnect, "debugConnect", TK_OPTIONAL, "log level of the connect layer for this job"),
    kitInt(&ConnectCommand::debugChannel, "debugChannel", TK_OPTIONAL, KIT_DOC_CHANNEL_LEVEL),
    kitInt(&ConnectCommand::debugRTP, "debugRTP", TK_OPTIONAL, KIT_DOC_RTP_LEVEL),
    TkStructElement{},
};

const TkStructElement status[] = {
    kitTextPtr(&ConnectStatus::status, "status", TK_MANDATORY, "\"idle\""),
    kitTextPtr(&ConnectStatus::errorText, "errorText", TK_MANDATORY, KIT_DOC_ERROR_TEXT),
    kitText(&ConnectStatus::channelNameA, "channelNameA", TK_MANDATORY, "the first channel"),
    kitText(&ConnectStatus::channelNameB, "channelNameB", TK_MANDATORY, "the second channel"),
    kitText(&ConnectStatus::startTime, "startTime", TK_MANDATORY, KIT_DOC_START_TIME),
    kitInt(&ConnectStatus::duration, "duration", TK_MANDATORY, KIT_DOC_DURATION),
    kitText(&ConnectStatus::jobId, "jobId", TK_MANDATORY, KIT_DOC_STATUS_JOB_ID),
    TkStructElement{},
};

const TkNamedTable kTables[] = {
    {"CONNECT command", commands},
    {"CONNECT status", status},
    {nullptr, nullptr},
};

// Every status and error text of a job.
#define CONNECT_TEXTS(XX) \
    XX(kIdle, "idle") \
    XX(kErrParse, "402 Command parsing error")

// Must stand before kStatusRows, which uses these constants. kTexts expands the same list, so a
// text added to CONNECT_TEXTS reaches both places.
CONNECT_TEXTS(TK_TEXT_CONSTANT)

const TkStatusRow kStatusRows[] = {
    {.statuses = {kIdle}, .errorTexts = {""}, .when = "\"connectUserAbort\"; the job ends"},
    {.statuses = {kIdle},
     .errorTexts = {KIT_ERR_NO_CHANNEL},
     .when = "a channel missing or taken; neither is bound and the job ends"},
    {.statuses = {kIdle}, .errorTexts = {kErrParse}, .when = "a request that does not decode; the job ends"},
    {},
};

// KIT_ERR_NO_CHANNEL is added by hand because it is a shared text and not part of CONNECT_TEXTS;
// the null ends the list.
const char *const kTexts[] = {CONNECT_TEXTS(TK_TEXT_LISTED) KIT_ERR_NO_CHANNEL, nullptr};

const TkLayerNotes kNotes = {
    .intro = R"doc(Connects two channels: what one receives the other sends. A "connect" that binds both channels
says nothing.
)doc",
    .statuses = kStatusRows,
    .example = R"doc(> {"command":"channelOpen","cmdId":"1","channelName":"a","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"a","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"channelOpen","cmdId":"2","channelName":"b","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"2","channelName":"b","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"connect","jobId":"c1","channelNameA":"a","channelNameB":"b","cmdId":"c"}
> {"command":"connectUserAbort","jobId":"c1","channelNameA":"a","channelNameB":"b"}
< {"status":"idle","errorText":"","channelNameA":"a","channelNameB":"b","startTime":"2026-12-15T19:38:25.246588Z","duration":0,"jobId":"c1","processId":"P1"}
> {"command":"connect","jobId":"c2","channelNameA":"nosuch","channelNameB":"x"}
< {"status":"idle","errorText":"400 Cannot create channel","channelNameA":"nosuch","channelNameB":"x","startTime":"","duration":0,"jobId":"c2","processId":"P1"}
)doc",
    .texts = kTexts,
};

// Sends through channelA, so a caller that holds channels must call this before releaseChannels
// clears the pointer. channelA is still null when a job's first request does not decode or no
// channel could be bound.
void sendConnectStatus(ConnectInstance *c, const char *statusText, const char *errorText) {
    c->statusRecord.duration = kitClockSeconds(&c->clock);
    (void)kitSendStatus(c->channelA, &c->statusRecord, status, statusText, errorText, "sendConnectStatus");
}

// Clearing the pointers makes a second call harmless: after an abort, connectFree comes through
// here again and ends no session twice.
void releaseChannels(ConnectInstance *c) {
    if (c->channelA != nullptr) tkEndSession(c->channelA, c);
    if (c->channelB != nullptr) tkEndSession(c->channelB, c);
    c->channelA = c->channelB = nullptr;
}

// Binds both channels, or neither.
int prepareChannel(ConnectInstance *c) {
    const ConnectCommand &cmd = c->commandRecord;
    strncpy4(c->jobIdText, sizeof c->jobIdText, cmd.jobId, 0);
    // B is looked up only once A is found. Neither is bound yet, so a request naming "a" twice can
    // find the same free channel both times; the test b != a below then refuses it before anything
    // is bound.
    TkChannel *a = kitFindChannel(cmd.channelNameA, 0, KIT_CHANNEL_FREE);
    TkChannel *b = a != nullptr ? kitFindChannel(cmd.channelNameB, 0, KIT_CHANNEL_FREE) : nullptr;
    if (b != nullptr && b != a && kitBindChannel(a, &connectInterface, c, c->logLevels, "connect") == 0) {
        // Recorded before B is bound, so that if B's binding fails, the branch below still finds A
        // and ends its session.
        c->channelA = a;
        if (kitBindChannel(b, &connectInterface, c, c->logLevels, "connect") == 0) c->channelB = b;
    }
    if (c->channelA == nullptr || c->channelB == nullptr) {
        sendConnectStatus(c, kIdle, KIT_ERR_NO_CHANNEL);
        releaseChannels(c);
        return TK_LAYER_FINISHED;
    }
    // The clock starts only when both channels are held, so the answer to a failed first connect
    // carries an empty startTime.
    kitClockStart(&c->clock, c->statusRecord.startTime, sizeof c->statusRecord.startTime);
    return TK_LAYER_KEEP;
}

// Commands, transmit, receive and timer events share one number space here, the latter kinds
// shifted by their TK_EVENT bases. Only two pairs of state and event do work. A second "connect"
// while connected matches neither, so it sends nothing and keeps the existing pair, whatever
// channels it names.
int connectSM(ConnectInstance *c, int event) {
    if (c->state == CONNECT_ST_IDLE && event == CONNECT_CMD_CONNECT) {
        if (prepareChannel(c) != TK_LAYER_KEEP) return TK_LAYER_FINISHED;
        c->state = CONNECT_ST_CONNECTED;
        return TK_LAYER_KEEP;
    }
    if (c->state == CONNECT_ST_CONNECTED && event == CONNECT_CMD_USER_ABORT) {
        // The log line and the status both use channelA, so they come before the release.
        tkLog(c->channelA, TK_LOG_LAYER, 1, "Command User abort");
        sendConnectStatus(c, kIdle, "");
        releaseChannels(c);
        c->state = CONNECT_ST_IDLE;
        return TK_LAYER_FINISHED;
    }
    // A job that holds no channel has nothing to keep: it ends without a word.
    return c->state == CONNECT_ST_IDLE ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

void *connectAlloc() { return my_calloc(1, sizeof(ConnectInstance), __func__, __LINE__); }

void connectFree(void *instance) {
    auto *c = static_cast<ConnectInstance *>(instance);
    if (c == nullptr) return;
    releaseChannels(c);
    // Walks the same table that decoded the record, so the two must describe the same fields.
    tkStructFreeElements(&c->commandRecord, commands, tkLog, nullptr);
    my_free(c, __func__, __LINE__);
}

int connectCmd(void *instance, cJSON *request) {
    auto *c = static_cast<ConnectInstance *>(instance);
    ConnectCommand &cmd = c->commandRecord;
    // A request that fails to decode also ends a job that is already connected. Its channels are
    // still bound on this return and are released in connectFree.
    if (tkJsonToStruct(&cmd, commands, request, 1, tkLog, c->channelA) != TK_JSON_OK) {
        // The answer names what the request named, so the sender can tell which one failed.
        ConnectStatus &st = c->statusRecord;
        tkRequestCopyText(request, "channelNameA", st.channelNameA, sizeof st.channelNameA);
        tkRequestCopyText(request, "channelNameB", st.channelNameB, sizeof st.channelNameB);
        tkRequestCopyText(request, "jobId", st.jobId, sizeof st.jobId);
        sendConnectStatus(c, kIdle, kErrParse);
        return TK_LAYER_FINISHED;
    }
    ConnectStatus &st = c->statusRecord;
    // Filled before connectSM runs, because the statuses sent from there read this record. The
    // answer to an abort therefore repeats the names in the abort request.
    strncpy4(st.channelNameA, sizeof st.channelNameA, cmd.channelNameA, 0);
    strncpy4(st.channelNameB, sizeof st.channelNameB, cmd.channelNameB, 0);
    strncpy4(st.jobId, sizeof st.jobId, cmd.jobId, 0);
    // Taken before connectSM so that a first "connect" hands these levels to kitBindChannel;
    // channelA is null then, and the direct call is skipped.
    if (kitTakeLogLevels(c->logLevels, cmd.debugRTP, cmd.debugModem, cmd.debugChannel, cmd.debugConnect) &&
        c->channelA != nullptr)
        tkSetLogLevels(c->channelA, c->logLevels);
    return connectSM(c, cmd.commandIndex);
}

int connectTxMdmEvent(void *instance, TkChannel *channel, int event) {
    // A pull asks for data to send, and this layer has none to give. An underrun goes on to
    // connectSM, which keeps a connected job running.
    if (event == TKTE_TX_PULL) return TK_LAYER_KEEP;
    tkLog(channel, TK_LOG_LAYER, 2, "TxMdmEvent UNDERRUN");
    return connectSM(static_cast<ConnectInstance *>(instance), TK_EVENT_TX_BASE + event);
}

int connectRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    kitLogRxEvent(channel, event, buffer);
    // The buffer is this function's to free, whatever connectSM returns. The event number alone
    // goes on, so the received data ends here.
    int r = connectSM(static_cast<ConnectInstance *>(instance), tkRxEventNumber(event));
    tkDataBufferFree(buffer);
    return r;
}

// This layer starts no timer itself; a timeout that does arrive leaves a connected job as it is.
int connectTimerEvent(void *instance, TkChannel *channel, int timerId) {
    tkLog(channel, TK_LOG_LAYER, 1, "Timeout timer T%d", timerId);
    return connectSM(static_cast<ConnectInstance *>(instance), TK_EVENT_TIMER_BASE + timerId);
}

// Empty until prepareChannel copies the job id; the pointer is valid only as long as the instance.
const char *connectGetName(void *instance) { return static_cast<ConnectInstance *>(instance)->jobIdText; }

}  // namespace

// prepareChannel binds both channels with this table and the same instance, so events from either
// one reach the same callbacks and are told apart only by the channel argument.
TkProtocolInterface connectInterface = {
    .name = "CONNECT",
    .keyName = "jobId",
    .Alloc = connectAlloc,
    .Free = connectFree,
    .Cmd = connectCmd,
    .TxMdmEvent = connectTxMdmEvent,
    .RxMdmEvent = connectRxMdmEvent,
    .TimerEvent = connectTimerEvent,
    .GetName = connectGetName,
    .commands = {"connect", "connectUserAbort", nullptr},
    .tables = kTables,
    .notes = &kNotes,
};

}  // namespace tarvik
