#pragma once
// Request dispatch: every control line is one JSON request; "exit", "setSyslog" and the channel
// commands are the framework's, every other command goes to the first registered protocol layer
// that lists it. Owns the framework root, the protocol registry and the layer instances.

#include <cstdarg>

#include "engine/tk_layer.h"
#include "engine/tk_types.h"

namespace tarvik {

struct ClientIo;
struct TkStructElement;

using TkSendFn = int (*)(void *host, const char *text);
using TkSinkFn = void (*)(int level, const char *messageId, const char *fmt, va_list args);
using TkStopSessionFn = int (*)(void *host, TkProtocolInterface *interface, void *instance);

struct TkRoot {
    ListHead channels;   // TkChannel, newest first
    ListHead protocols;  // TkProtocolInterface, newest registration first
    const char *processId;
    void *host;  // the ClientIo, handed back to the callbacks
    const char *hostText;
    int hostPort;
    TkSendFn send;
    TkSinkFn log;
    TkStopSessionFn stopSession;
};

extern TkRoot tkRoot;

// A layer instance of the connection.
struct SessionEntry {
    ListElement link;
    void *instance;
    TkProtocolInterface *interface;
};

struct ChannelCommand {
    char command[129];
    int32_t commandIndex;  // 0 channelOpen, 1 channelReOpen, 2 channelClose, 3 exit, -1 other
    char cmdId[129];
    char channelName[129];
    char mediaDriver[49];
    int32_t localPortLow;
    int32_t localPortHigh;
    char localIp[65];
    MediaSettings settings;
    int32_t timing;
};

void tkInit(void *host, const char *hostText, int hostPort, const char *processId, TkSendFn send, TkSinkFn log,
            TkStopSessionFn stopSession);
// 0, or -1 for NULL: the table goes to the head of the registry.
int tkAddProtocol(TkProtocolInterface *interface);
ListHead *tkGetProtocolList();
const char *tkGetProcessId();

// Handles one control line: 0 when handled (also when answered with 409), -1 when answered
// with 401, 402, 403, 404 or 408.
int processJsonMsg(ClientIo *io, const char *text);
int processChannelMsg(ClientIo *io, ChannelCommand *command);
void sendChannelMsg(void *io, ChannelStatus *status, const char *statusText);
void sendErrorMsg(ClientIo *io, const char *channelName, const char *cmdId, int code);
const char *getChannelErrorText(int code);

// The framework's requests and answers as descriptor tables, named, ending with a NULL name:
// what tools/protocol_doc writes the control-protocol reference from.
extern const TkNamedTable tkFrameworkTables[];
// Index of the first entry equal to text without regard to case (over 128 characters), or -1.
int paramInList(const char *text, const char *const *list);
// Ends the instance's session on every channel bound to it (tkEndSession), calls its Free, then
// clears the channels' pointers to it (they stay ended), and frees the entry, which must be
// unlinked already.
void freeSessionEntry(SessionEntry *entry);
// The framework's stop-session callback: unlinks the instance's entry and frees the instance.
int stopSession(void *host, TkProtocolInterface *interface, void *instance);
// Frees every layer instance, then announces ("102 channelClosed") and destroys every channel.
void closeAllInstances(ClientIo *io);

}  // namespace tarvik
