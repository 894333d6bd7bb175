// The T.30 fax layer: one job per "jobId" on one channel. This file holds the layer's table and
// operations, the command and status records with their descriptor tables, the runtime
// parameters, the start of a job and the status lines. The frames are coded in t30_frames.cpp,
// the line is driven by t30_line.cpp, and t30_sm.cpp carries the job through its phases.

#include "t30/t30.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/time.h"
#include "t30/t30_int.h"

namespace tarvik {

const char *const t4Names[7] = {"T.4-MH", "T.4-MR", "T.6-MMR", "T.434", "T.434-NGDX", "T.434-NGDX-SEC",
                                "T.434-NGDX-SEC-AUTH"};

namespace {

// ---- descriptor tables ----

#define TC_FIELD(f) offsetof(T30Command, f), sizeof(T30Command::f)
#define TS_FIELD(f) offsetof(T30Status, f), sizeof(T30Status::f)
#define TD_FIELD(f) offsetof(T30DocDetails, f), sizeof(T30DocDetails::f)

constexpr TkStructElement text(const char *key, size_t offset, size_t size, int mandatory) {
    return {.key = key, .type = JT_STRING, .offset = offset, .size = size, .mandatory = mandatory, .defaultText = ""};
}
constexpr TkStructElement textPtr(const char *key, size_t offset, int mandatory) {
    return {.key = key, .type = JT_STRING_PTR, .offset = offset, .size = sizeof(char *), .mandatory = mandatory,
            .defaultText = ""};
}
constexpr TkStructElement integer(const char *key, size_t offset, size_t size, int mandatory, int32_t value) {
    return {.key = key, .type = JT_INT, .offset = offset, .size = size, .mandatory = mandatory, .intDefault = value};
}
constexpr TkStructElement boolean(const char *key, size_t offset, size_t size, int mandatory, int32_t value) {
    return {.key = key, .type = JT_BOOL, .offset = offset, .size = size, .mandatory = mandatory, .boolDefault = value};
}
constexpr TkStructElement encrypted(const char *key, size_t offset, size_t size) {
    return {.key = key, .type = JT_ENCRYPTED, .offset = offset, .size = size, .defaultText = ""};
}
constexpr TkStructElement timeOf(const char *key, size_t offset, size_t size) {
    return {.key = key, .type = JT_TIME, .offset = offset, .size = size};
}

const TkStructElement docDetails[] = {
    textPtr("realFilename", offsetof(T30DocDetails, realFilename), 1),
    textPtr("presentedFilename", offsetof(T30DocDetails, presentedFilename), 0),
    textPtr("nameOfCreator", offsetof(T30DocDetails, nameOfCreator), 0),
    textPtr("nameOfLastModifier", offsetof(T30DocDetails, nameOfLastModifier), 0),
    textPtr("nameOfLastReader", offsetof(T30DocDetails, nameOfLastReader), 0),
    integer("permittedActions", TD_FIELD(permittedActions), 0, 1),
    timeOf("timeOfCreation", TD_FIELD(timeOfCreation)),
    timeOf("timeOfModification", TD_FIELD(timeOfModification)),
    timeOf("timeOfLastAccess", TD_FIELD(timeOfLastAccess)),
    textPtr("machine", offsetof(T30DocDetails, machine), 0),
    textPtr("recipient", offsetof(T30DocDetails, recipient), 0),
    textPtr("userVisibleString", offsetof(T30DocDetails, userVisibleString), 0),
    integer("authenticated", TD_FIELD(authenticated), 0, 0),
    integer("encrypted", TD_FIELD(encrypted), 0, 0),
    integer("hashChecked", TD_FIELD(hashChecked), 0, 0),
    TkStructElement{},
};

constexpr const char *kCommandWords = "faxSend faxSendPoll faxReceive faxReceivePoll faxUserAbort";
constexpr const char *kCompressionWords = "T.4-MH T.4-MR T.6-MMR T.434-NGDX T.434-NGDX-SEC T.434-NGDX-SEC-AUTH";

const TkStructElement commands[] = {
    text("command", TC_FIELD(commandText), 1),
    {.key = "command", .type = JT_ENUM, .offset = offsetof(T30Command, command), .size = sizeof(int32_t),
     .mandatory = 1, .defaultText = "", .enumWords = kCommandWords, .enumDefault = ""},
    text("channelName", TC_FIELD(channelName), 1),
    text("imagePath", TC_FIELD(imagePath), 1),
    text("bffFile", TC_FIELD(bffFile), 0),
    text("jobId", TC_FIELD(jobId), 1),
    integer("bps", TC_FIELD(bps), 0, 14400),
    boolean("coding2D", TC_FIELD(coding2D), 0, 1),
    {.key = "maxCompression", .type = JT_STRING, .offset = offsetof(T30Command, maxCompressionText),
     .size = sizeof(T30Command::maxCompressionText), .defaultText = "T.6-MMR"},
    {.key = "maxCompression", .type = JT_ENUM, .offset = offsetof(T30Command, maxCompression),
     .size = sizeof(int32_t), .mandatory = 1, .defaultText = "T.6-MMR", .enumWords = kCompressionWords,
     .enumDefault = "T.6-MMR"},
    text("csid", TC_FIELD(csid), 0),
    boolean("ecm", TC_FIELD(ecm), 0, 1),
    boolean("enableBft", TC_FIELD(enableBft), 0, 0),
    integer("highspeedVoiceChannels", TC_FIELD(highspeedVoiceChannels), 0, 0),
    integer("tcfVoiceChannels", TC_FIELD(tcfVoiceChannels), 0, 0),
    boolean("fineResolution", TC_FIELD(fineResolution), 0, 1),
    integer("header", TC_FIELD(header), 0, 1),
    text("infoText", TC_FIELD(infoText), 0),
    text("infoTime", TC_FIELD(infoTime), 0),
    boolean("logo", TC_FIELD(logo), 0, 1),
    integer("totalPages", TC_FIELD(totalPages), 0, 0),
    integer("startPage", TC_FIELD(startPage), 0, 1),
    integer("debugRTP", TC_FIELD(debugRTP), 0, 0),
    integer("debugModem", TC_FIELD(debugModem), 0, 0),
    integer("debugChannel", TC_FIELD(debugChannel), 0, 0),
    integer("debugT30", TC_FIELD(debugT30), 0, 0),
    integer("debugT4", TC_FIELD(debugT4), 0, 0),
    integer("debugT38", TC_FIELD(debugT38), 0, 0),
    integer("ecmDiscardPercentage", TC_FIELD(ecmDiscardPercentage), 0, 0),
    text("cmdId", TC_FIELD(cmdId), 0),
    {.key = "pdfFiles", .type = JT_ARRAY, .offset = offsetof(T30Command, pdfFiles), .size = sizeof(void *),
     .elementType = JT_STRUCT, .elementSize = sizeof(T30DocDetails),
     .countOffset = offsetof(T30Command, pdfFilesCount), .elementChild = docDetails, .maxCount = T30_MAX_DOCS},
    text("localCertificate", TC_FIELD(localCertificate), 0),
    encrypted("localPrivateRsaKey", TC_FIELD(localPrivateRsaKey)),
    encrypted("localPrivateRsaKeyPassword", TC_FIELD(localPrivateRsaKeyPassword)),
    text("certificateOfRootCA", TC_FIELD(certificateOfRootCA), 0),
    integer("securityMode", TC_FIELD(securityMode), 0, 0),
    text("remotePartyNumber", TC_FIELD(remotePartyNumber), 0),
    TkStructElement{},
};

const TkStructElement status[] = {

    textPtr("status", offsetof(T30Status, status), 1),
    textPtr("errorText", offsetof(T30Status, errorText), 1),
    text("channelName", TS_FIELD(channelName), 1),
    text("startTime", TS_FIELD(startTime), 1),
    integer("duration", TS_FIELD(duration), 1, 0),
    text("cmdId", TS_FIELD(cmdId), 0),
    text("jobId", TS_FIELD(jobId), 1),
    boolean("ecm", TS_FIELD(ecm), 1, 0),
    boolean("bft", TS_FIELD(bft), 1, 0),
    boolean("fineResolution", TS_FIELD(fineResolution), 1, 1),
    text("compression", TS_FIELD(compression), 1),
    text("speed", TS_FIELD(speed), 1),
    integer("pagesCompleted", TS_FIELD(pagesCompleted), 1, 0),
    text("remoteCsid", TS_FIELD(remoteCsid), 1),
    integer("ecmTotalBlocks", TS_FIELD(ecmTotalBlocks), 1, 0),
    integer("ecmErrorBlocks", TS_FIELD(ecmErrorBlocks), 1, 0),
    integer("ecmRetransmissions", TS_FIELD(ecmRetransmissions), 1, 0),
    integer("nonEcmLineErrorPercentage", TS_FIELD(nonEcmLineErrorPercentage), 1, 0),
    integer("v21TimeoutCount", TS_FIELD(v21TimeoutCount), 1, 0),
    textPtr("bffFile", offsetof(T30Status, bffFile), 0),
    {.key = "pdfFiles", .type = JT_ARRAY, .offset = offsetof(T30Status, pdfFiles), .size = sizeof(void *),
     .elementType = JT_STRUCT, .elementSize = sizeof(T30DocDetails),
     .countOffset = offsetof(T30Status, pdfFilesCount), .elementChild = docDetails, .maxCount = T30_MAX_DOCS},
    TkStructElement{},
};

const TkNamedTable kTables[] = {
    {"T.30 command", commands},
    {"T.30 pdfFiles element", docDetails},
    {"T.30 status", status},
    {nullptr, nullptr},
};

constexpr const char *kErrNoChannel = "400 Cannot create channel";
constexpr const char *kErrParse = "409 Command parsing error";

// ---- runtime parameters ----

// A whole decimal number (leading part, as atoi reads it) of 0 to 20 into *out; other values
// leave *out alone.
void takeSmallInt(const char *value, int32_t *out) {
    const int n = atoi(value);
    if (n >= 0 && n <= 20) *out = n;
}

// Reads a whole file below `room` bytes into text; its size, or -1 (also for an empty file).
int readTextFile(const char *path, char *text, size_t room) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return -1;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    int result = -1;
    if (size > 0 && static_cast<size_t>(size) < room && fseek(f, 0, SEEK_SET) == 0 &&
        fread(text, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size)) {
        text[size] = '\0';
        result = static_cast<int>(size);
    }
    fclose(f);
    if (result < 0) text[0] = '\0';
    return result;
}

void readRuntimeParams(T30Instance *t) {
    struct IntParam {
        const char *key;
        int32_t T30Instance::*field;
        bool small;  // 0 to 20 only
    };
    const IntParam ints[] = {
        {"MaxConsecutiveErrors", &T30Instance::maxConsecutiveErrors, true},
        {"MaxErrorPercentage", &T30Instance::maxErrorPercentage, true},
        {"pprDropCount", &T30Instance::pprDropCount, true},
        {"EcmDiscardPercentage", &T30Instance::ecmDiscardPercentage, false},
        {"SuppressFirstMcf", &T30Instance::suppressFirstMcf, false},
        {"forceBadPage", &T30Instance::forceBadPage, false},
    };
    for (const IntParam &p : ints) {
        const char *value = tkGetRuntimeParam(p.key);
        if (value == nullptr) continue;
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter '%s' '%s'", p.key, value);
        if (p.small)
            takeSmallInt(value, &(t->*p.field));
        else
            t->*p.field = atoi(value);
    }
    if (t->ecmDiscardPercentage > 0) srand(static_cast<unsigned>(time(nullptr)));
    if (const char *value = tkGetRuntimeParam("BftRxDumpPath")) {
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'BftRxDumpPath' '%s'", value);
        t->bftRxDumpPath = value;
    }
    if (const char *value = tkGetRuntimeParam("BftTxFilePath")) {
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'BftTxFilePath' '%s'", value);
        strncpy4(t->command.imagePath, sizeof t->command.imagePath, value, 0);
    }
    if (const char *value = tkGetRuntimeParam("BftRxFilePath"))
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'BftRxFilePath' '%s'", value);
    if (const char *value = tkGetRuntimeParam("LocalCertificateFile")) {
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'MyCertificateFile' '%s'", value);
        if (readTextFile(value, t->command.localCertificate, sizeof t->command.localCertificate) <= 0)
            tkLog(nullptr, TK_LOG_LAYER, 2, "Certificate file '%s' could not be loaded", value);
    }
    if (const char *value = tkGetRuntimeParam("CertificateChain")) {
        tkLog(nullptr, TK_LOG_LAYER, 2, "Get Ini Parameter 'CertificateChain' '%s'", value);
        if (readTextFile(value, t->command.certificateOfRootCA, sizeof t->command.certificateOfRootCA) <= 0)
            tkLog(nullptr, TK_LOG_LAYER, 2, "Certificate chain file '%s' could not be loaded", value);
    }
}

// ---- helpers ----

void utcStartTime(char *out, size_t size) {
    const int64_t us = getUsSinceEpoch();
    const time_t seconds = static_cast<time_t>(us / 1000000);
    struct tm tmUtc {};
    if (gmtime_portable(&seconds, &tmUtc) == nullptr) {
        out[0] = '\0';
        return;
    }
    snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1,
             tmUtc.tm_mday, tmUtc.tm_hour, tmUtc.tm_min, tmUtc.tm_sec, static_cast<int>(us % 1000000));
}

void freeStatusDocs(T30Status *s) {
    for (int i = 0; i < s->pdfFilesCount && s->pdfFiles != nullptr; i++)
        tkStructFreeElements(&s->pdfFiles[i], docDetails, nullptr, nullptr);
    MY_FREE(s->pdfFiles);
    s->pdfFiles = nullptr;
    s->pdfFilesCount = 0;
}

// The debug levels of the command in the framework's log-name order.
void commandLevels(const T30Command &c, int32_t out[TK_LOG_NAMES]) {
    out[TK_LOG_T38] = c.debugT38;
    out[TK_LOG_G711] = c.debugRTP;
    out[TK_LOG_MODEM] = c.debugModem;
    out[TK_LOG_FRAMEWORK] = c.debugChannel;
    out[TK_LOG_LAYER] = c.debugT30;
    out[TK_LOG_PAGE] = c.debugT4;
}

// ---- the layer's operations ----

void *t30Alloc() {
    auto *t = static_cast<T30Instance *>(MY_CALLOC(1, sizeof(T30Instance)));
    if (t == nullptr) return nullptr;
    // The command's defaults are the `commands` table's: every command starts from them.
    t->maxConsecutiveErrors = 5;
    t->maxErrorPercentage = 5;
    t->status.fineResolution = 1;
    initRxEcm(t);
    readRuntimeParams(t);
    return t;
}

void t30Free(void *instance) {
    auto *t = static_cast<T30Instance *>(instance);
    if (t == nullptr) return;
    tkLog(nullptr, TK_LOG_LAYER, 0, "###*** t30Free channel '%s'", t->command.channelName);
    if (t->channel != nullptr) {
        (void)tkEndSession(t->channel, t);
        t->channel = nullptr;
    }
    t30DestroyWorkers(t);
    MY_FREE(t->session.remoteCertificate);
    tkStructFreeElements(&t->command, commands, nullptr, nullptr);
    freeStatusDocs(&t->status);
    MY_FREE(t);
}

int t30Cmd(void *instance, cJSON *request) {
    auto *t = static_cast<T30Instance *>(instance);
    tkStructFreeElements(&t->command, commands, tkLog, t->channel);
    const int32_t endedBefore = t->state == T30_ST_OPERATION_FINISHED;
    if (tkJsonToStruct(&t->command, commands, request, 1, tkLog, t->channel) != TK_JSON_OK) {
        // Name the job the request names, so the signalling side can tell which one failed.
        tkRequestCopyText(request, "jobId", t->status.jobId, sizeof t->status.jobId);
        tkRequestCopyText(request, "channelName", t->status.channelName, sizeof t->status.channelName);
        tkRequestCopyText(request, "cmdId", t->status.cmdId, sizeof t->status.cmdId);
        sendT30Status(t, "100 IDLE", kErrParse);
        t->state = T30_ST_OPERATION_FINISHED;
        // A job that never started has no name, so no later request could reach and end it: it
        // ends now instead of staying until the control connection closes.
        if (t->jobId[0] == '\0') return TK_LAYER_FINISHED;
        return TK_LAYER_KEEP_AFTER_ERROR;
    }
    strncpy4(t->status.channelName, sizeof t->status.channelName, t->command.channelName, 0);
    strncpy4(t->status.jobId, sizeof t->status.jobId, t->command.jobId, 0);
    strncpy4(t->status.cmdId, sizeof t->status.cmdId, t->command.cmdId, 0);

    int32_t levels[TK_LOG_NAMES];
    commandLevels(t->command, levels);
    if (memcmp(levels, t->logLevels, sizeof levels) != 0) {
        memcpy(t->logLevels, levels, sizeof levels);
        if (t->channel != nullptr) tkSetLogLevels(t->channel, t->logLevels);
    }

    if (t->command.command == T30_CMD_USER_ABORT) {
        t30Log(t, 1, "Command User abort");
        sendT30Status(t, "100 IDLE", "");
        t->state = T30_ST_IDLE;
        return TK_LAYER_FINISHED;
    }
    // A job that ended after a refused command ends with the next one, without a status.
    if (endedBefore) return TK_LAYER_FINISHED;
    if (t30sm(t, t->command.command) < 0) return TK_LAYER_FINISHED;
    // The poll requests start nothing: an instance still idle and unbound has no name, so no
    // later request could reach it, and keeping it would only hold its memory until the
    // control connection ends.
    return t->state == T30_ST_IDLE && t->channel == nullptr ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

int t30TxMdmEvent(void *instance, TkChannel *, int event) {
    auto *t = static_cast<T30Instance *>(instance);
    if (event == TKTE_TX_PULL) return TK_LAYER_KEEP;
    t30Log(t, 2, "TxMdmEvent UNDERRUN");
    return t30sm(t, TK_EVENT_TX_BASE + event) < 0 ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

int t30RxMdmEvent(void *instance, TkChannel *, uint64_t event, TkDataBuffer *block) {
    auto *t = static_cast<T30Instance *>(instance);
    int fill = 0;
    t->rxBuffer = block;
    t->rxData = block != nullptr ? tkDataBufferGetRdAddress(block, &fill) : nullptr;
    t->rxLen = fill;
    t->rxSignal = tkRxEventSignal(event);
    const int rxEvent = static_cast<int>(event & 0xffffffffu);
    t30Log(t, 2, "RxMdmEvent, event=%d, rxlen=%d, signal type=%d", rxEvent, t->rxLen, t->rxSignal);
    if (rxEvent == TKRE_DATA && t->rxLen > 0) t30Log(t, 3, "TKRE_DATA: '%02X ...'", t->rxData[0]);
    const int result = t30sm(t, tkRxEventNumber(event));
    if (block != nullptr) tkDataBufferFree(block);
    t->rxBuffer = nullptr;
    t->rxData = nullptr;
    t->rxLen = 0;
    return result < 0 ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

int t30TimerEvent(void *instance, TkChannel *, int timerId) {
    auto *t = static_cast<T30Instance *>(instance);
    t30Log(t, 2, "Timeout timer T%d", timerId);
    return t30sm(t, TK_EVENT_TIMER_BASE + timerId) < 0 ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}

const char *t30GetName(void *instance) { return static_cast<T30Instance *>(instance)->jobId; }

}  // namespace

TkProtocolInterface t30Interface = {
    .name = "T.30",
    .keyName = "jobId",
    .Alloc = t30Alloc,
    .Free = t30Free,
    .Cmd = t30Cmd,
    .TxMdmEvent = t30TxMdmEvent,
    .RxMdmEvent = t30RxMdmEvent,
    .TimerEvent = t30TimerEvent,
    .GetName = t30GetName,
    .commands = {"faxSend", "faxSendPoll", "faxReceive", "faxReceivePoll", "faxUserAbort"},
    .tables = kTables,
};

void t30Log(T30Instance *t, int level, const char *fmt, ...) {
    if (!tkLogWants(t->channel, TK_LOG_LAYER, level)) return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    tkLog(t->channel, TK_LOG_LAYER, level, "%s", line);
}

int t30PrepareChannel(T30Instance *t) {
    strncpy4(t->jobId, sizeof t->jobId, t->command.jobId, 0);
    TkChannel *channel = tkFindChannelByName(t->command.channelName);
    if (channel == nullptr) {
        sendT30Status(t, "100 IDLE", kErrNoChannel);
        tkLog(nullptr, TK_LOG_LAYER, 0, "Did not find channel '%s'", t->command.channelName);
        return -1;
    }
    // A job without a folder would put received files into the root folder.
    if (t->command.imagePath[0] == '\0') {
        sendT30Status(t, "100 IDLE", kErrParse);
        tkLog(nullptr, TK_LOG_LAYER, 0, "Empty imagePath refused for job '%s'", t->command.jobId);
        return -1;
    }
    if (tkBeginSession(channel, &t30Interface, t) != 0) {
        sendT30Status(t, "100 IDLE", kErrNoChannel);
        tkLog(nullptr, TK_LOG_LAYER, 0, "Channel '%s' is in use", t->command.channelName);
        return -1;
    }
    t->channel = channel;
    tkSetLogLevels(channel, t->logLevels);
    (void)tkSetLogNames(channel, TK_LOG_LAYER, "FAX");
    utcStartTime(t->status.startTime, sizeof t->status.startTime);
    t->jobStartTime = getUsSinceEpoch() / 1000000;
    t->highspeedVoiceChannels = t->command.highspeedVoiceChannels;
    t->tcfVoiceChannels = t->command.highspeedVoiceChannels != 0 ? t->command.tcfVoiceChannels : 0;
    return 0;
}

void sendT30Status(T30Instance *t, const char *text, const char *error) {
    T30Status &s = t->status;
    s.duration = t->jobStartTime > 0 ? static_cast<int32_t>(getUsSinceEpoch() / 1000000 - t->jobStartTime) : 0;
    s.status = const_cast<char *>(text != nullptr ? text : "");
    s.errorText = const_cast<char *>(error != nullptr ? error : "");
    if (t->session.bftOn) {
        // The documents of a transfer are reported once the document workers give them.
        if (t->command.command == T30_CMD_SEND) t30TxStatusDocs(t);
        if (t->command.command == T30_CMD_RECEIVE) t30RxStatusDocs(t);
        s.bffFile = nullptr;
        s.bft = 1;
    } else {
        freeStatusDocs(&s);
        const char *name = t->bffPath;
        for (const char *p = t->bffPath; *p != '\0'; p++)
            if (*p == '/' || *p == '\\') name = p + 1;
        s.bffFile = t->bffPath[0] != '\0' ? const_cast<char *>(name) : nullptr;
        s.bft = 0;
    }
    cJSON *object = tkStructToJson(&s, status, tkLog, t->channel);
    s.status = nullptr;
    s.errorText = nullptr;
    s.bffFile = nullptr;
    if (object == nullptr) {
        t30Log(t, 0, "JSON generation failed in %s", "sendT30Status");
        return;
    }
    t30Log(t, 2, "sendT30Status: '%s' error: '%s'", text != nullptr ? text : "", error != nullptr ? error : "");
    const int rc = tkSendStatusInfo(t->channel, object);
    if (rc != 0) t30Log(t, 0, "tkSendStatusInfo returned %d", rc);
    tkJsonFree(object);
}

namespace {

int cryptoDecision(int base, const T30Command &c) {
    switch (c.securityMode) {
    case 0: return base ? 1 : 0;
    case 1: return base ? 1 : 2;
    case 2: return base && c.certificateOfRootCA[0] != '\0' ? 1 : 2;
    case 4: return 0;
    default: return base && c.certificateOfRootCA[0] != '\0' && c.remotePartyNumber[0] != '\0' ? 1 : 2;
    }
}

}  // namespace

int getTxCryptoMode(const T30Instance *t) {
    const T30Command &c = t->command;
    const int base = t->session.bftOn && t->remote.pollable && c.localCertificate[0] != '\0' &&
                     c.localPrivateRsaKey[0] != '\0';
    return cryptoDecision(base, c);
}

int getRxCryptoMode(const T30Instance *t) {
    const T30Command &c = t->command;
    const int base = c.ecm && c.localCertificate[0] != '\0' && c.localPrivateRsaKey[0] != '\0';
    return cryptoDecision(base, c);
}

void t30FilterIdentity(char *text) {
    for (char *p = text; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7e) *p = '?';
}

}  // namespace tarvik
