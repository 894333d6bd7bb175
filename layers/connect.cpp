// The connect layer: one job holds two channels while the call is bridged elsewhere. Nothing
// moves between them here; whatever they deliver is logged and dropped, and no other job can
// take either until "connectUserAbort" releases both.
#include <cstddef>
#include <cstring>

#include "layers/job_common.h"
#include "layers/layers.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

enum : int32_t {
    CONNECT_CMD_CONNECT = 0,
    CONNECT_CMD_USER_ABORT = 1,
};

enum : int32_t {
    CONNECT_ST_IDLE = 0,       // no channel bound yet
    CONNECT_ST_CONNECTED = 1,  // both channels held by the job
};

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

struct ConnectStatus {
    const char *status;
    const char *errorText;
    char channelNameA[257];
    char channelNameB[257];
    char startTime[257];
    int32_t duration;
    char jobId[257];
};

struct ConnectInstance {
    char jobIdText[257];
    ConnectCommand commandRecord;
    ConnectStatus statusRecord;
    TkChannel *channelA;
    TkChannel *channelB;
    int32_t logLevels[TK_LOG_NAMES];
    JobClock clock;
    int32_t state;
};

#define CMD(f) offsetof(ConnectCommand, f), sizeof(ConnectCommand::f)
#define ST(f) offsetof(ConnectStatus, f), sizeof(ConnectStatus::f)

const TkStructElement commands[] = {
    jobText("command", CMD(command), 1),
    jobEnum("command", offsetof(ConnectCommand, commandIndex), "connect connectUserAbort"),
    jobText("channelNameA", CMD(channelNameA), 1),
    jobText("channelNameB", CMD(channelNameB), 1),
    jobText("jobId", CMD(jobId), 1),
    jobText("cmdId", CMD(cmdId), 0),
    jobInt("debugModem", offsetof(ConnectCommand, debugModem), 0),
    jobInt("debugConnect", offsetof(ConnectCommand, debugConnect), 0),
    jobInt("debugChannel", offsetof(ConnectCommand, debugChannel), 0),
    jobInt("debugRTP", offsetof(ConnectCommand, debugRTP), 0),
    TkStructElement{},
};

const TkStructElement status[] = {
    jobTextPtr("status", offsetof(ConnectStatus, status)),
    jobTextPtr("errorText", offsetof(ConnectStatus, errorText)),
    jobText("channelNameA", ST(channelNameA), 1),
    jobText("channelNameB", ST(channelNameB), 1),
    jobText("startTime", ST(startTime), 1),
    jobInt("duration", offsetof(ConnectStatus, duration), 1),
    jobText("jobId", ST(jobId), 1),
    TkStructElement{},
};

const TkNamedTable kTables[] = {
    {"CONNECT command", commands},
    {"CONNECT status", status},
    {nullptr, nullptr},
};

void sendConnectStatus(ConnectInstance *c, const char *statusText, const char *errorText) {
    ConnectStatus &st = c->statusRecord;
    st.status = statusText != nullptr ? statusText : "";
    st.errorText = errorText != nullptr ? errorText : "";
    st.duration = jobClockSeconds(&c->clock);
    cJSON *object = tkStructToJson(&st, status, tkLog, c->channelA);
    st.status = st.errorText = nullptr;
    if (object == nullptr) {
        tkLog(c->channelA, TK_LOG_LAYER, 0, "JSON generation failed in %s", "sendConnectStatus");
        return;
    }
    tkLog(c->channelA, TK_LOG_LAYER, 2, "sendconnectStatus: '%s' error: '%s'", statusText, errorText);
    if (int r = tkSendStatusInfo(c->channelA, object); r != 0)
        tkLog(c->channelA, TK_LOG_LAYER, 0, "tkSendStatusInfo returned %d", r);
    tkJsonFree(object);
}

void releaseChannels(ConnectInstance *c) {
    if (c->channelA != nullptr) tkEndSession(c->channelA, c);
    if (c->channelB != nullptr) tkEndSession(c->channelB, c);
    c->channelA = c->channelB = nullptr;
}

// Binds both channels, or neither.
int prepareChannel(ConnectInstance *c) {
    const ConnectCommand &cmd = c->commandRecord;
    strncpy4(c->jobIdText, sizeof c->jobIdText, cmd.jobId, 0);
    TkChannel *a = jobFindChannel(cmd.channelNameA);
    TkChannel *b = a != nullptr ? jobFindChannel(cmd.channelNameB) : nullptr;
    if (b != nullptr && b != a && jobBindChannel(a, &connectInterface, c, c->logLevels, "connect") == 0) {
        c->channelA = a;
        if (jobBindChannel(b, &connectInterface, c, c->logLevels, "connect") == 0) c->channelB = b;
    }
    if (c->channelA == nullptr || c->channelB == nullptr) {
        sendConnectStatus(c, "idle", "400 Cannot create channel");
        releaseChannels(c);
        return TK_LAYER_FINISHED;
    }
    jobClockStart(&c->clock, c->statusRecord.startTime, sizeof c->statusRecord.startTime);
    return TK_LAYER_KEEP;
}

int connectSM(ConnectInstance *c, int event) {
    if (c->state == CONNECT_ST_IDLE && event == CONNECT_CMD_CONNECT) {
        if (prepareChannel(c) != TK_LAYER_KEEP) return TK_LAYER_FINISHED;
        c->state = CONNECT_ST_CONNECTED;
        return TK_LAYER_KEEP;
    }
    if (c->state == CONNECT_ST_CONNECTED && event == CONNECT_CMD_USER_ABORT) {
        tkLog(c->channelA, TK_LOG_LAYER, 1, "Command User abort");
        sendConnectStatus(c, "idle", "");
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
    tkStructFreeElements(&c->commandRecord, commands, tkLog, nullptr);
    my_free(c, __func__, __LINE__);
}

int connectCmd(void *instance, cJSON *request) {
    auto *c = static_cast<ConnectInstance *>(instance);
    ConnectCommand &cmd = c->commandRecord;
    if (tkJsonToStruct(&cmd, commands, request, 1, tkLog, c->channelA) != TK_JSON_OK) {
        // The answer names what the request named, so the sender can tell which one failed.
        ConnectStatus &st = c->statusRecord;
        tkRequestCopyText(request, "channelNameA", st.channelNameA, sizeof st.channelNameA);
        tkRequestCopyText(request, "channelNameB", st.channelNameB, sizeof st.channelNameB);
        tkRequestCopyText(request, "jobId", st.jobId, sizeof st.jobId);
        sendConnectStatus(c, "idle", "402 Command parsing error");
        return TK_LAYER_FINISHED;
    }
    ConnectStatus &st = c->statusRecord;
    strncpy4(st.channelNameA, sizeof st.channelNameA, cmd.channelNameA, 0);
    strncpy4(st.channelNameB, sizeof st.channelNameB, cmd.channelNameB, 0);
    strncpy4(st.jobId, sizeof st.jobId, cmd.jobId, 0);
    if (jobTakeLogLevels(c->logLevels, cmd.debugRTP, cmd.debugModem, cmd.debugChannel, cmd.debugConnect) &&
        c->channelA != nullptr) {
        int levels[TK_LOG_NAMES];
        for (int i = 0; i < TK_LOG_NAMES; i++) levels[i] = c->logLevels[i];
        tkSetLogLevels(c->channelA, levels);
    }
    return connectSM(c, cmd.commandIndex);
}

int connectTxMdmEvent(void *instance, TkChannel *channel, int event) {
    if (event == TKTE_TX_PULL) return TK_LAYER_KEEP;
    tkLog(channel, TK_LOG_LAYER, 2, "TxMdmEvent UNDERRUN");
    return connectSM(static_cast<ConnectInstance *>(instance), TK_EVENT_TX_BASE + event);
}

int connectRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    jobLogRxEvent(channel, event, buffer);
    int r = connectSM(static_cast<ConnectInstance *>(instance), tkRxEventNumber(event));
    tkDataBufferFree(buffer);
    return r;
}

int connectTimerEvent(void *instance, TkChannel *channel, int timerId) {
    tkLog(channel, TK_LOG_LAYER, 1, "Timeout timer T%d", timerId);
    return connectSM(static_cast<ConnectInstance *>(instance), TK_EVENT_TIMER_BASE + timerId);
}

const char *connectGetName(void *instance) { return static_cast<ConnectInstance *>(instance)->jobIdText; }

}  // namespace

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
};

}  // namespace tarvik
