#pragma once
// Syslog client: turns one log message into syslog datagrams (RFC 5424 by default, or the
// RFC 3164 or bare forms a LogContext selects) and hands them to one process-wide output, a
// send callback or a UDP peer socket. It also builds RFC 5424 structured data and reads
// RFC 5424 datagrams from a UDP listen socket.
//
// The functions live in namespace tarvik; `syslog` here is this library's own and never
// replaces the C library's. Outside the namespace, call it as tarvik::syslog: an unqualified
// syslog there is the C library's.
//
// Thread safety: syslogFull (and syslog, syslogSimple) may be called from any thread; datagrams
// are built in fixed buffers on the caller's stack (no heap allocation per call) and handed out
// one whole datagram at a time under the output's lock, so the callback never runs twice at
// once. Structured-data lists belong to their caller and are not locked.

#include <sys/time.h>
#include <sys/types.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "runtime/list.h"
#include "runtime/log.h"

namespace tarvik {

// The enterprise number appended after '@' to an SD-ID that has none (the number RFC 5612
// reserves for documentation).
constexpr int SYSLOG_ENTERPRISE_NUMBER = 32473;
// Size of the buffers in which the header and the formatted text are built.
constexpr int SYSLOG_BUFFER_SIZE = 4096;
// Header and one line of a datagram hold at most this many characters; a line feed and the
// terminating NUL (sent as part of the datagram) follow.
constexpr int SYSLOG_MAX_DATAGRAM_TEXT = 1499;

// Receives each datagram: `length` bytes including the terminating NUL. The data is valid only
// during the call.
using SyslogSendFn = void (*)(const char *data, size_t length);

struct SdParam {
    ListElement link;
    char name[32];  // at most 31 characters
    char *value;    // owned (tracking allocator)
};

struct SdElement {
    ListElement link;
    char sdId[32];    // at most 31 characters
    ListHead params;  // of SdParam
};

// Process-wide output; destroys an existing one and makes a new one: a UDP listen socket on
// listenPort for syslogRead when it is not 0, and a UDP peer socket aimed at serverName and
// serverPort (none for a NULL serverName).
void syslogInit(int listenPort, const char *serverName, int serverPort);
// Destroys an existing output and makes one whose only output is the callback.
void syslogInitWithCallback(SyslogSendFn send);
// Closes the sockets and clears the callback; the output stays (syslogFull then gives -1).
void syslogDeinit();
// syslogDeinit, then the sockets and the output are released.
void syslogDestroy();

// Builds the datagrams of one message and hands them out. A NULL context stands for the
// defaults with the application name and process id "-"; a NULL msgId gives "-"; sd may be
// NULL. Returns the total length of the datagrams handed out, or -1 when there is no output,
// or when the header alone reaches the context's maximum size.
ssize_t syslogFull(const LogContext *context, int severity, const char *msgId, ListHead *sd,
                   const char *format, va_list args);
// syslogFull without structured data.
ssize_t syslog(const LogContext *context, int severity, const char *msgId, const char *format,
               va_list args);
// syslogFull with no context, no message id and no structured data.
ssize_t syslogSimple(int severity, const char *format, va_list args);

// A new empty structured-data list (tracking allocator), or NULL when there is no memory.
[[nodiscard]] ListHead *syslogStructuredDataInit();
// Releases every element with its parameters, and the list. NULL does nothing.
void syslogStructuredDataFree(ListHead *sd);

// A new element, or NULL for a NULL SD-ID or one holding ']', '"' or a blank. "@" and
// SYSLOG_ENTERPRISE_NUMBER are appended unless it holds '@'; the result is cut to 31
// characters. With a list, an element of the same SD-ID is released and the new one appended.
SdElement *syslogSDElementInit(ListHead *sd, const char *sdId);
// The same for registered SD-IDs: one that holds '@' is refused too, and nothing is appended.
SdElement *syslogSDElementInitReservedId(ListHead *sd, const char *sdId);
// Releases the element and its parameters, unlinking it from sd when it is listed there.
void syslogSDElementFree(ListHead *sd, SdElement *element);

// A new parameter (name cut to 31 characters, value copied), or NULL for a NULL name or value.
// With an element: refused (NULL) when the element's SD-ID is empty; a parameter of the same
// name is released and the new one appended.
SdParam *syslogSDParamInit(SdElement *element, const char *name, const char *value);
// Removes and releases the element's parameter of that name when it holds one, otherwise
// releases param itself.
void syslogSDParamFree(SdElement *element, SdParam *param);

// The structured-data text of the list (tracking allocator; free with my_free), or NULL when
// the list gives no text.
[[nodiscard]] char *getSDString(ListHead *sd);

// Reads one RFC 5424 datagram from the listen socket, waiting up to 100 ms. Returns 1 with
// the fields filled (host, application and process id "-" become empty; an SD of "-" is
// skipped, any other SD stays at the front of the message; a message that does not fit ends
// with "..."), 0 when nothing arrived or the datagram does not parse, negative for a socket
// error or a text buffer smaller than 2 bytes.
int syslogRead(int *facility, int *severity, timeval *time, char *host, size_t hostSize,
               char *app, size_t appSize, char *procId, size_t procIdSize, char *msgId,
               size_t msgIdSize, char *message, size_t messageSize);

struct SyslogFacilitySeverity {
    int facility;
    int severity;
};
// facility = pri >> 3, severity = pri & 7.
SyslogFacilitySeverity severityFacilityFromPri(int pri);

}  // namespace tarvik
