/*
 * Takes one JSON control line at a time and carries it to the code that serves it, then sends the
 * answer back as JSON. processJsonMsg parses and checks the request, then handles exit, setSyslog
 * and the channel commands here, or lets dispatchToLayer find or create a layer instance for the
 * job. Descriptor tables map JSON members to struct fields in both directions, and answers leave
 * through sendObject and the send callback. tkRoot holds the channels and registered layers, while
 * each ClientIo holds its own session list. tkInit must run first, because it sets up those root
 * lists. Instances end through freeSessionEntry, whichever way a session is stopped.
 */
#include "engine/dispatch.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <uv.h>

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/descriptor.h"
#include "engine/log_sink.h"
#include "engine/media_settings.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {

// Static storage, so send is NULL until tkInit runs; sendObject tests for that and then drops the
// text.
TkRoot tkRoot;

namespace {

// Matches the 129-byte command fields: 128 characters and a terminator. Two words that agree in
// their first 128 characters count as equal in paramInList.
constexpr int kWordCompareMax = 128;

// Expands to two arguments, the offset and the size, so one macro call fills both the off and size
// parameters of the row builders.
#define CMD_FIELD(f) offsetof(ChannelCommand, f), sizeof(ChannelCommand::f)
// Adds the place of settings inside ChannelCommand to the place of f inside MediaSettings, so a
// flat table can fill the nested struct without a second conversion.
#define SET_FIELD(f) offsetof(ChannelCommand, settings) + offsetof(MediaSettings, f), sizeof(MediaSettings::f)

// Starts from an empty element, so the wrappers below set only what their own type needs and the
// other members keep their initial values.
constexpr TkStructElement elem(const char *key, JsonElementType type, size_t off, size_t size, int mandatory) {
    TkStructElement e{};
    e.key = key;
    e.type = type;
    e.offset = off;
    e.size = size;
    e.mandatory = mandatory;
    return e;
}
constexpr TkStructElement str(const char *key, size_t off, size_t size, int mandatory, const char *def) {
    TkStructElement e = elem(key, JT_STRING, off, size, mandatory);
    e.defaultText = def;
    return e;
}
// For fields that are a char pointer rather than an inline buffer: the size is that of the
// pointer, not a limit on the text length.
constexpr TkStructElement strPtr(const char *key, size_t off, int mandatory, const char *def) {
    TkStructElement e = elem(key, JT_STRING_PTR, off, sizeof(char *), mandatory);
    e.defaultText = def;
    return e;
}
constexpr TkStructElement integer(const char *key, size_t off, size_t size, int mandatory, int32_t def) {
    TkStructElement e = elem(key, JT_INT, off, size, mandatory);
    e.intDefault = def;
    return e;
}
// check returns 0 for an accepted value and non-zero for a refused one, as msPerPktCheck does.
// Rows built here are optional, since mandatory is passed as 0.
constexpr TkStructElement checkedInteger(const char *key, size_t off, size_t size, int32_t def,
                                         int (*check)(int32_t)) {
    TkStructElement e = integer(key, off, size, 0, def);
    e.intCheck = check;
    return e;
}
constexpr TkStructElement boolean(const char *key, size_t off, size_t size, int32_t def) {
    TkStructElement e = elem(key, JT_BOOL, off, size, 0);
    e.boolDefault = def;
    return e;
}
// words is one blank-separated string, and the field receives the position of the word:
// channelClose is third in kChannelCommandWords, so it gives 2. Rows built here are mandatory.
constexpr TkStructElement enumeration(const char *key, size_t off, size_t size, const char *words) {
    TkStructElement e = elem(key, JT_ENUM, off, size, 1);
    e.enumWords = words;
    return e;
}

// The packet and loop buffers hold 32 ms of audio.
int msPerPktCheck(int32_t value) { return (value >= 1 && value <= 32) ? 0 : 1; }

// The order is fixed by the switch in processChannelMsg, which works on these positions. A new
// word goes at the end, and also into kChannelCommands.
constexpr const char *kChannelCommandWords = "channelOpen channelReOpen channelClose exit";
// Used by processJsonMsg to route a command to the channel handler. It must hold the same words as
// kChannelCommandWords: a word missing here goes to the protocol layers instead, and one present
// only here has no position for the switch.
const char *const kChannelCommands[] = {"channelOpen", "channelReOpen", "channelClose", "exit", nullptr};

// The key "command" has two rows on purpose: the first keeps the text for the log, the second
// turns the same member into commandIndex. The empty element at the end closes the table.
const TkStructElement commands[] = {
    str("command", CMD_FIELD(command), 1, ""),
    enumeration("command", CMD_FIELD(commandIndex), kChannelCommandWords),
    str("cmdId", CMD_FIELD(cmdId), 0, ""),
    str("channelName", CMD_FIELD(channelName), 1, ""),
    str("mediaDriver", CMD_FIELD(mediaDriver), 0, "RTP"),
    str("localIp", CMD_FIELD(localIp), 0, "IN IP4 0.0.0.0"),
    integer("localPortLow", CMD_FIELD(localPortLow), 0, 1024),
    integer("localPortHigh", CMD_FIELD(localPortHigh), 0, 65535),
    enumeration("timing", CMD_FIELD(timing), "slave master pll"),
    str("remoteSdp", SET_FIELD(remoteSdp), 0, ""),
    str("localSdp", SET_FIELD(localSdp), 0, ""),
    boolean("g711PreferAlaw", SET_FIELD(g711PreferAlaw), 1),
    boolean("useRtcp", SET_FIELD(useRtcp), 0),
    [] {
        TkStructElement e = integer("msPerPkt", SET_FIELD(msPerPkt), 0, 20);
        // 1 to 32 pass and 0 or 33 are refused; the default of 20 lies inside the range.
        e.intCheck = msPerPktCheck;
        return e;
    }(),
    integer("dropRxPkt", SET_FIELD(dropRxPkt), 0, 0),
    integer("swapRxPkt", SET_FIELD(swapRxPkt), 0, 0),
    integer("swapRxPktDelay", SET_FIELD(swapRxPktDelay), 0, 0),
    integer("doubleRxPkt", SET_FIELD(doubleRxPkt), 0, 0),
    checkedInteger("t38MaxHighSpeedData", SET_FIELD(t38MaxHighSpeedData), 32, t38CheckDataPiece),
    checkedInteger("t38MaxV21Data", SET_FIELD(t38MaxV21Data), 1, t38CheckDataPiece),
    checkedInteger("t38RepeatIndications", SET_FIELD(t38RepeatIndications), 2, t38CheckRepeatIndications),
    checkedInteger("t38SecondaryPackets", SET_FIELD(t38SecondaryPackets), 2, t38CheckSecondaryPackets),
    checkedInteger("t38TimingHdlc", SET_FIELD(t38TimingHdlc), 1038, t38CheckTiming),
    checkedInteger("t38TimingV21", SET_FIELD(t38TimingV21), 1070, t38CheckTiming),
    checkedInteger("t38TimingNonHdlc", SET_FIELD(t38TimingNonHdlc), 1000, t38CheckTiming),
    integer("t38V17Long", SET_FIELD(t38V17Long), 0, 1450),
    integer("t38V17Short", SET_FIELD(t38V17Short), 0, 340),
    TkStructElement{},
};

#define ST_FIELD(f) offsetof(ChannelStatus, f), sizeof(ChannelStatus::f)

// Describes answers, so it is read from a ChannelStatus towards JSON. Rows made with strPtr read a
// pointer that the struct merely borrows; sendChannelMsg fills in status just before converting.
const TkStructElement status[] = {
    strPtr("status", offsetof(ChannelStatus, status), 1, nullptr),
    strPtr("errorText", offsetof(ChannelStatus, errorText), 0, ""),
    str("cmdId", ST_FIELD(cmdId), 0, ""),
    str("channelName", ST_FIELD(channelName), 1, nullptr),
    str("mediaDriver", ST_FIELD(mediaDriver), 0, "G.711-RTP"),
    str("localIp", ST_FIELD(localIp), 0, "IN IP4 0.0.0.0"),
    integer("localPort", ST_FIELD(localPort), 1, 0),
    str("localSdp", ST_FIELD(localSdp), 1, nullptr),
    str("remoteSdp", ST_FIELD(remoteSdp), 1, nullptr),
    strPtr("processId", offsetof(ChannelStatus, processId), 1, nullptr),
    integer("msPerPkt", ST_FIELD(msPerPkt), 0, 20),
    integer("g711PreferAlaw", ST_FIELD(g711PreferAlaw), 0, 1),
    strPtr("sessionKey", offsetof(ChannelStatus, sessionKey), 0, ""),
    TkStructElement{},
};

// One record serves both directions: setSyslogCommands fills it from the request, and
// setSyslogStatus reads the answer from it. status and errorText are borrowed pointers and take no
// part in the request table.
struct SetSyslogRecord {
    char command[129];
    int32_t commandIndex;
    char cmdId[129];
    char channelName[129];
    char syslogService[65];
    char syslogServer[65];
    const char *status;
    const char *errorText;
};

#define SL_FIELD(f) offsetof(SetSyslogRecord, f), sizeof(SetSyslogRecord::f)

const TkStructElement setSyslogCommands[] = {
    str("command", SL_FIELD(command), 1, ""),
    enumeration("command", SL_FIELD(commandIndex), kChannelCommandWords),
    str("cmdId", SL_FIELD(cmdId), 0, ""),
    str("channelName", SL_FIELD(channelName), 1, ""),
    str("syslogServer", SL_FIELD(syslogServer), 1, "0.0.0.0"),
    str("syslogService", SL_FIELD(syslogService), 1, "514"),
    TkStructElement{},
};

const TkStructElement setSyslogStatus[] = {
    strPtr("status", offsetof(SetSyslogRecord, status), 1, nullptr),
    strPtr("errorText", offsetof(SetSyslogRecord, errorText), 0, ""),
    str("cmdId", SL_FIELD(cmdId), 0, ""),
    str("syslogServer", SL_FIELD(syslogServer), 0, "0.0.0.0"),
    str("syslogService", SL_FIELD(syslogService), 0, "514"),
    TkStructElement{},
};

struct ErrorText {
    int code;
    const char *text;
};

// Searched from the top by getChannelErrorText; the entry with the NULL text ends the search, so
// new codes go before it.
const ErrorText channelErrorMap[] = {
    {401, "illegal message (no command field)"},
    {402, "illegal message (JSON parse error)"},
    {403, "illegal message (missing or illegal message content)"},
    {404, "illegal message (no jobId)"},
    {405, "channel open failed"},
    {406, "channel not found"},
    {407, "channel re-open failed"},
    {408, "could not create instance"},
    {409, "illegal command"},
    {0, nullptr},
};

// The text of a member that holds one, or NULL.
const char *textMember(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItem(object, key);
    // type carries flag bits such as CJSON_LOST_CHARACTERS beside the kind, so the kind is masked
    // out before comparing. A member of another kind, say a number, is treated like a missing one.
    if (item == nullptr || (item->type & CJSON_KIND_MASK) != CJSON_STRING) return nullptr;
    // Points into the request tree, so it is valid only until processJsonMsg deletes the request.
    return item->valuestring;
}

// True when a key or a text anywhere in the tree is not what was sent, or cannot go back as it
// was sent: it lost characters in decoding, or it is not UTF-8 (answers are, so its bytes would
// come back as U+FFFD, while a file named after it keeps them). Such a request is refused
// rather than served under names the caller does not know. The parser bounds the nesting, and
// with it the recursion.
bool lostCharacters(const cJSON *item) {
    // Siblings are walked by the loop and only children recurse, so a long array or object costs
    // no extra stack depth.
    for (; item != nullptr; item = item->next) {
        if ((item->type & CJSON_LOST_CHARACTERS) != 0 || lostCharacters(item->child)) return true;
        if (item->string != nullptr && !cJSON_IsUtf8(item->string)) return true;
        if ((item->type & CJSON_KIND_MASK) == CJSON_STRING && !cJSON_IsUtf8(item->valuestring)) return true;
    }
    return false;
}

// Prints the object compactly and hands it to the send callback.
void sendObject(void *host, const cJSON *object) {
    // The text belongs to this function and is released once the callback returns, so a callback
    // that sends later has to keep its own copy. The object stays with the caller.
    char *text = cJSON_PrintUnformatted(object);
    if (text == nullptr) return;
    if (tkRoot.send != nullptr) tkRoot.send(host, text);
    _cJSON_free(text, __func__, __LINE__);
}

// Finds the instance of this layer that serves the job: the whole key value, compared without
// regard to case. An instance that has not taken its name yet serves no job.
SessionEntry *findSession(ClientIo *io, TkProtocolInterface *iface, const char *key) {
    for (auto *e = static_cast<SessionEntry *>(listGetFirst(&io->sessions)); e != nullptr;
         e = static_cast<SessionEntry *>(listGetNext(e))) {
        // A layer without GetName never matches, so each request it takes gets a new instance in
        // dispatchToLayer.
        if (e->interface != iface || iface->GetName == nullptr) continue;
        const char *name = iface->GetName(e->instance);
        if (name != nullptr && name[0] != '\0' && strcasecmp(name, key) == 0) return e;
    }
    return nullptr;
}

}  // namespace

void freeSessionEntry(SessionEntry *e) {
    // Kept apart from the entry because the second loop still needs the address after Free. There
    // it is only compared, not followed.
    void *instance = e->instance;
    // The session ends on every channel first (no timer, tick or queued block left to call the
    // instance back), so that nothing reaches the instance while or after it is freed.
    for (auto *ch = static_cast<TkChannel *>(listGetFirst(&tkRoot.channels)); ch != nullptr;
         ch = static_cast<TkChannel *>(listGetNext(ch)))
        if (ch->upperInstance == instance) tkEndSession(ch, instance);
    if (e->interface->Free != nullptr) e->interface->Free(instance);
    // The channels keep the instance's place, so no other job binds them, but no pointer to it.
    for (auto *ch = static_cast<TkChannel *>(listGetFirst(&tkRoot.channels)); ch != nullptr;
         ch = static_cast<TkChannel *>(listGetNext(ch))) {
        if (ch->upperInstance != instance) continue;
        ch->upperInstance = nullptr;
        ch->upperInterface = nullptr;
        // dispatchToLayer looks at this flag after a layer answers TK_LAYER_KEEP.
        ch->ended = 1;
    }
    my_free(e, __func__, __LINE__);
}

namespace {

// The layer that takes a command: of the layers that list it, the one that already holds the
// request's job; else the newest whose Accepts claims the request; else the newest that lists it.
TkProtocolInterface *chooseLayer(ClientIo *io, const cJSON *request, const char *commandText) {
    TkProtocolInterface *first = nullptr, *claimed = nullptr;
    for (auto *iface = static_cast<TkProtocolInterface *>(listGetFirst(&tkRoot.protocols)); iface != nullptr;
         iface = static_cast<TkProtocolInterface *>(listGetNext(iface))) {
        if (paramInList(commandText, iface->commands) < 0) continue;
        const char *key = textMember(request, iface->keyName);
        if (key != nullptr && findSession(io, iface, key) != nullptr) return iface;
        if (first == nullptr) first = iface;
        // Testing claimed first means that Accepts is not called any more once a newer layer has
        // claimed the request.
        if (claimed == nullptr && iface->Accepts != nullptr && iface->Accepts(request) != 0) claimed = iface;
    }
    return claimed != nullptr ? claimed : first;
}

int dispatchToLayer(ClientIo *io, cJSON *request, const char *commandText, const char *channelName,
                    const char *cmdId) {
    if (TkProtocolInterface *iface = chooseLayer(io, request, commandText)) {
        // A layer that lists a command but has no Cmd takes it without an instance being made or
        // an answer sent from here.
        if (iface->Cmd == nullptr) return 0;
        const char *key = textMember(request, iface->keyName);
        if (key == nullptr) {
            sendErrorMsg(io, channelName, cmdId, TK_ERR_NO_JOB_ID);
            return -1;
        }
        SessionEntry *entry = findSession(io, iface, key);
        if (entry == nullptr) {
            entry = static_cast<SessionEntry *>(my_calloc(1, sizeof(SessionEntry), __func__, __LINE__));
            // Alloc is called only once the entry exists, so when either step fails there is no
            // instance to release, only the entry.
            void *instance = (entry != nullptr && iface->Alloc != nullptr) ? iface->Alloc() : nullptr;
            if (instance == nullptr) {
                my_free(entry, __func__, __LINE__);
                sendErrorMsg(io, channelName, cmdId, TK_ERR_INSTANCE);
                return -1;
            }
            entry->instance = instance;
            entry->interface = iface;
            // Linked before Cmd runs, so a stopSession call made during the command can find the
            // entry.
            listInsertAtHead(&io->sessions, entry);
        }
        // The entry is not read again after Cmd, since the session may have been stopped and the
        // entry freed by then. The later stopSession calls search by address and do nothing if no
        // entry matches.
        void *instance = entry->instance;
        int r = iface->Cmd(instance, request);
        if (r == TK_LAYER_FINISHED) {
            stopSession(io, iface, instance);
        } else if (r == TK_LAYER_KEEP) {
            // An instance that wants to stay is still stopped when the channel named in the
            // request is already marked as ended. Results other than these two leave the instance
            // in place.
            TkChannel *ch = tkFindChannelByName(textMember(request, "channelName"));
            if (ch != nullptr && ch->ended) stopSession(io, iface, instance);
        }
        return 0;
    }
    sendErrorMsg(io, channelName, cmdId, TK_ERR_COMMAND);
    return 0;
}

// The exit code is stored before the shutdown starts. Without an exitCode member the global keeps
// the value it had, and that value is logged. No answer is sent from here.
void handleExit(ClientIo *io, const cJSON *request) {
    if (const cJSON *code = cJSON_GetObjectItem(request, "exitCode"))
        exitCode = static_cast<int32_t>(code->valueint);
    channelLog(io, 1, "(%s) received command (%s(%d))", __func__, "exit", exitCode);
    clientIoShutdown(io, false);
}

int handleSetSyslog(ClientIo *io, const cJSON *request, const char *channelName, const char *cmdId) {
    channelLog(io, 1, "(%s) received command (%s)", __func__, "setSyslog");
    auto *rec = static_cast<SetSyslogRecord *>(my_calloc(1, sizeof(SetSyslogRecord), __func__, __LINE__));
    if (rec == nullptr) return -1;
    if (tkJsonToStruct(rec, setSyslogCommands, request, 1, tkLog, nullptr) != TK_JSON_OK) {
        sendErrorMsg(io, channelName, cmdId, TK_ERR_CONTENT);
        my_free(rec, __func__, __LINE__);
        return -1;
    }
    // A failed address lookup is an answer, not a failed request: the caller gets "address
    // resolution failure" as status and the function still returns 0.
    int rc = syslogServerSet(rec->syslogServer, rec->syslogService);
    rec->status = rc == 0 ? "success" : "address resolution failure";
    // Built from the record that the request filled, which is how cmdId, server and service are
    // echoed back.
    if (cJSON *obj = tkStructToJson(rec, setSyslogStatus, tkLog, nullptr)) {
        sendObject(io, obj);
        tkJsonFree(obj);
    } else {
        channelLog(io, 0, "(%s) tkStructToJson failed", __func__);
    }
    // status points to a string literal, which is not the record's to release, so it is cleared
    // before the elements are freed.
    rec->status = nullptr;
    tkStructFreeElements(rec, setSyslogCommands, tkLog, nullptr);
    my_free(rec, __func__, __LINE__);
    return 0;
}

int handleChannelCommand(ClientIo *io, const cJSON *request, const char *channelName, const char *cmdId) {
    auto *cmd = static_cast<ChannelCommand *>(my_calloc(1, sizeof(ChannelCommand), __func__, __LINE__));
    if (cmd == nullptr) return -1;
    int rc = 0;
    if (tkJsonToStruct(cmd, commands, request, 1, tkLog, nullptr) != TK_JSON_OK) {
        sendErrorMsg(io, channelName, cmdId, TK_ERR_CONTENT);
        rc = -1;
    } else {
        // The result is not used: processChannelMsg sends its own error answers and returns 0, so
        // a channel that could not be opened still counts as a handled request.
        processChannelMsg(io, cmd);
        tkStructFreeElements(cmd, commands, tkLog, nullptr);
    }
    my_free(cmd, __func__, __LINE__);
    return rc;
}

}  // namespace

// Empties both root lists, so it has to come before tkAddProtocol and before the first request.
// The texts are kept as pointers, not copied: hostText and processId must stay valid as long as
// tkRoot is in use.
void tkInit(void *host, const char *hostText, int hostPort, const char *processId, TkSendFn send, TkSinkFn log,
            TkStopSessionFn stop) {
    listInitHead(&tkRoot.channels, nullptr, nullptr, nullptr);
    listInitHead(&tkRoot.protocols, nullptr, nullptr, nullptr);
    tkRoot.host = host;
    tkRoot.hostText = hostText;
    tkRoot.hostPort = hostPort;
    tkRoot.processId = processId;
    tkRoot.send = send;
    tkRoot.log = log;
    tkRoot.stopSession = stop;
}

int tkAddProtocol(TkProtocolInterface *interface) {
    if (interface == nullptr) return -1;
    // The table itself is linked into the list, not a copy, so it must stay alive while it is
    // registered.
    return listInsertAtHead(&tkRoot.protocols, interface);
}

ListHead *tkGetProtocolList() { return &tkRoot.protocols; }

const char *tkGetProcessId() { return tkRoot.processId; }

int tkSendStatusInfo(TkChannel * /*channel*/, cJSON *object) {
    if (object == nullptr) return 0;
    // Changes the caller's object, which the caller still owns afterwards. Each call appends a
    // member, so sending the same object twice would give it two processId members.
    cJSON_AddItemToObject(object, "processId", cJSON_CreateString(tkRoot.processId != nullptr ? tkRoot.processId : ""));
    sendObject(tkRoot.host, object);
    return 0;
}

// Kept by hand: a new descriptor table shows up here only when a row is added for it before the
// closing NULL pair.
const TkNamedTable tkFrameworkTables[] = {
    {"channel commands", commands},
    {"channel status", status},
    {"setSyslog command", setSyslogCommands},
    {"setSyslog status", setSyslogStatus},
    {nullptr, nullptr},
};

const char *getChannelErrorText(int code) {
    for (const ErrorText *e = channelErrorMap; e->text != nullptr; e++)
        if (e->code == code) return e->text;
    return nullptr;
}

int paramInList(const char *text, const char *const *list) {
    if (text == nullptr || list == nullptr) return -1;
    // The first match wins and the index is its position; a NULL text or list has already given
    // -1, so callers may pass a layer's missing command list.
    for (int i = 0; list[i] != nullptr; i++)
        if (strncasecmp(text, list[i], kWordCompareMax) == 0) return i;
    return -1;
}

void sendChannelMsg(void *io, ChannelStatus *st, const char *statusText) {
    // st is often the live settings of a channel, so status is replaced only for the conversion
    // and put back before the result is even tested. The channel thus keeps no trace of the text
    // of one message.
    const char *saved = st->status;
    st->status = statusText;
    cJSON *obj = tkStructToJson(st, status, tkLog, nullptr);
    st->status = saved;
    if (obj == nullptr) {
        channelLog(static_cast<ClientIo *>(io), 0, "(%s) tkStructToJson failed", __func__);
        return;
    }
    sendObject(io, obj);
    tkJsonFree(obj);
}

// Builds a throwaway ChannelStatus, because an error may concern a channel that does not exist. If
// the allocation fails, no answer is sent.
void sendErrorMsg(ClientIo *io, const char *channelName, const char *cmdId, int code) {
    auto *st = static_cast<ChannelStatus *>(my_calloc(1, sizeof(ChannelStatus), __func__, __LINE__));
    if (st == nullptr) return;
    char errorText[128];
    const char *text = getChannelErrorText(code);
    // Code 405 gives "405 channel open failed"; a code missing from the map gives the number and
    // an empty text.
    snprintf(errorText, sizeof errorText, "%03d %s", code, text != nullptr ? text : "");
    // Points into this stack frame, which is enough because sendChannelMsg has finished with the
    // record before the function returns.
    st->errorText = errorText;
    st->processId = tkRoot.processId;
    strcpy(st->localIp, "IN IP4 0.0.0.0");
    strncpy4(st->channelName, sizeof st->channelName, channelName != nullptr ? channelName : "", 0);
    strncpy4(st->cmdId, sizeof st->cmdId, cmdId != nullptr ? cmdId : "", 0);
    strcpy(st->mediaDriver, "RTP");
    sendChannelMsg(io, st, "104 channelError");
    my_free(st, __func__, __LINE__);
}

int processChannelMsg(ClientIo *io, ChannelCommand *cmd) {
    channelLog(io, 1, "(%s) received channel command (%s)", __func__, cmd->command);
    switch (cmd->commandIndex) {
    case 0: {
        TkChannel *ch = tkCreateChannel(cmd->channelName, cmd->localIp, cmd->localPortLow, cmd->localPortHigh,
                                        cmd->mediaDriver, cmd->timing, &cmd->settings);
        if (ch == nullptr) {
            sendErrorMsg(io, cmd->channelName, cmd->cmdId, TK_ERR_OPEN);
            break;
        }
        // Stored before the answer is sent, because sendChannelMsg reads the id from the channel's
        // settings; otherwise the answer would carry an earlier id or none.
        strncpy4(ch->settings.cmdId, sizeof ch->settings.cmdId, cmd->cmdId, 0);
        sendChannelMsg(io, &ch->settings, "101 channelOpened");
        break;
    }
    case 1: {
        TkChannel *ch = tkFindChannelByName(cmd->channelName);
        if (ch == nullptr) {
            sendErrorMsg(io, cmd->channelName, cmd->cmdId, TK_ERR_NOT_FOUND);
            break;
        }
        if (tkReOpenChannel(ch, cmd->localIp, cmd->localPortLow, cmd->localPortHigh, cmd->mediaDriver, cmd->timing,
                            &cmd->settings) != 0) {
            sendErrorMsg(io, cmd->channelName, cmd->cmdId, TK_ERR_REOPEN);
            break;
        }
        strncpy4(ch->settings.cmdId, sizeof ch->settings.cmdId, cmd->cmdId, 0);
        sendChannelMsg(io, &ch->settings, "101 channelOpened");
        break;
    }
    case 2: {
        TkChannel *ch = tkFindChannelByName(cmd->channelName);
        if (ch == nullptr) {
            sendErrorMsg(io, cmd->channelName, cmd->cmdId, TK_ERR_NOT_FOUND);
            break;
        }
        TkProtocolInterface *iface = nullptr;
        // The layer instance goes first, while the channel still exists: freeSessionEntry walks
        // the channel list to end the session and clear the pointers.
        if (void *instance = tkGetUpperLayer(ch, &iface)) stopSession(io, iface, instance);
        // Has to come before tkCloseChannel, after which ch is no longer touched here.
        strncpy4(ch->settings.cmdId, sizeof ch->settings.cmdId, cmd->cmdId, 0);
        tkCloseChannel(ch, sendChannelMsg, io, "102 channelClosed");
        break;
    }
    // Takes exit and unknown words. exit does not arrive here from processJsonMsg, which handles
    // it before the channel commands.
    default:
        break;
    }
    return 0;
}

int processJsonMsg(ClientIo *io, const char *text) {
    cJSON *request = cJSON_Parse(text);
    if (request == nullptr) {
        sendErrorMsg(io, "none", "", TK_ERR_PARSE);
        channelLog(io, 0, "(%s) JSON parse error in message (%s)", __func__, text);
        return -1;
    }
    // channelName, cmdId and commandText borrow from the tree. They are read before the character
    // check so that a refusal can still name the channel and command it answers.
    const char *channelName = textMember(request, "channelName");
    if (channelName == nullptr) channelName = "none";
    const char *cmdId = textMember(request, "cmdId");
    if (cmdId == nullptr) cmdId = "";
    const char *commandText = textMember(request, "command");
    int rc = 0;
    // Comes before any command is looked at, so even an exit with damaged text is refused.
    if (lostCharacters(request)) {
        channelLog(io, 0, "(%s) a name or text is not UTF-8 or holds \\u0000 or a lone surrogate; request refused",
                   __func__);
        sendErrorMsg(io, channelName, cmdId, TK_ERR_CONTENT);
        rc = -1;
    } else if (commandText == nullptr) {
        sendErrorMsg(io, "none", "", TK_ERR_NO_COMMAND);
        rc = -1;
    } else if (strcasecmp(commandText, "exit") == 0) {
        handleExit(io, request);
    } else if (strcasecmp(commandText, "setSyslog") == 0) {
        rc = handleSetSyslog(io, request, channelName, cmdId);
    } else if (paramInList(commandText, kChannelCommands) >= 0) {
        rc = handleChannelCommand(io, request, channelName, cmdId);
    } else {
        rc = dispatchToLayer(io, request, commandText, channelName, cmdId);
    }
    // The one place where the request is released, so branches above set rc instead of returning.
    // Handlers and layers that need a value later have to copy it.
    cJSON_Delete(request);
    return rc;
}

int stopSession(void *host, TkProtocolInterface *interface, void *instance) {
    auto *io = static_cast<ClientIo *>(host);
    if (io == nullptr) return 0;
    for (auto *e = static_cast<SessionEntry *>(listGetFirst(&io->sessions)); e != nullptr;
         e = static_cast<SessionEntry *>(listGetNext(e))) {
        if (e->interface != interface || e->instance != instance) continue;
        // Unlinked before it is freed, so a nested stopSession for the same instance finds nothing
        // and cannot free it twice. The loop must end afterwards, since the entry it stands on is
        // gone.
        listRemoveElement(&io->sessions, e);
        freeSessionEntry(e);
        break;
    }
    return 0;
}

void closeAllInstances(ClientIo *io) {
    while (auto *e = static_cast<SessionEntry *>(listRemoveFirst(&io->sessions))) freeSessionEntry(e);
    // Comes after the instances, whose release still walks the channel list and marks the channels
    // as ended.
    tkDestroyAllChannels(sendChannelMsg, io, "102 channelClosed");
}

}  // namespace tarvik
