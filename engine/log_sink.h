#pragma once
// The engine's one log sink: per-channel filtering by log name and level, console lines on
// standard error, and RFC 5424 datagrams once "setSyslog" has named a server. Engine-private:
// everything above the engine writes its lines through engine/tk_log.h.
//
// The sink may be called from any thread (the audio-output thread logs too): the console is
// written through the runtime's one console writer and datagrams go out on a plain UDP socket.
// tkLogInternal reads the channel's names and levels, so it belongs on the loop thread.

#include <cstdarg>
#include <cstddef>

#include "engine/tk_log.h"
#include "engine/tk_types.h"

namespace tarvik {

struct ClientIo;

void tkLogInternal(TkChannel *channel, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// "%s-%s" of the log name and the channel name ("none" without a channel), cut to size - 1.
char *tkGetLogId(TkChannel *channel, char *buffer, size_t size, const char *logName);

// The control connection's lines, message id "DCH-0"; dropped when io is given and level is
// above its log level.
void channelLog(ClientIo *io, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Ends the syslog output and stops the default loop.
void channelLogClose();

// The sink: tkRoot's log callback.
void syslogOutput(int level, const char *messageId, const char *fmt, va_list args);
// Sends one datagram to the resolved server; 0 or a negative errno.
int syslogSend(const char *text, size_t length);
void syslogClose();
// Resolves the syslog server (IPv4 first, then IPv6); 0, or -1 when neither resolves, which
// also switches syslog output off so that every line goes to the console again.
int syslogServerSet(const char *host, const char *service);
// Releases the resolved server address.
void syslogServerRelease();

// One console line: the time elapsed since the first line, the text, a line feed.
void debugOutput(const char *fmt, va_list args);
void clientIoDebug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Microseconds one console line took.
long run_log_test();
// Output handler of the RTP stack's debug messages.
void dbgHandler(int level, const char *text, size_t length, void *stream);

}  // namespace tarvik
