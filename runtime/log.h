#pragma once
// Log library: level names and their syslog severities, the LogContext that describes a
// syslog sender, a leveled logging call that writes a console line and hands the message to
// the syslog client, and the compatibility log through which the runtime library's own
// modules report their diagnostics.
//
// Thread safety: every console line of the process (this library's, the engine's and the RTP
// stack's) goes through logConsoleWrite, which writes it whole under one mutex; the syslog client
// may be called from any thread. The implementation pointer, the console level, the clock hook and
// libCompatLogContext are plain settings made at start-up (or by a test before it logs).

#include <sys/time.h>
#include <sys/types.h>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace tarvik {

// Levels of the leveled call. Their names avoid LOG_*, which <syslog.h> takes as macros.
enum : int {
    LOGLEVEL_NONE = -1,  // nothing is logged
    LOGLEVEL_EMERGENCY = 0,
    LOGLEVEL_ALERT = 1,
    LOGLEVEL_CRITICAL = 2,
    LOGLEVEL_ERROR = 3,
    LOGLEVEL_WARNING = 4,
    LOGLEVEL_NOTICE = 5,
    LOGLEVEL_INFO = 6,
    LOGLEVEL_DEBUG = 7,
    LOGLEVEL_EVENT = 8,  // sent with the severity of NOTICE
};

// Bits of LogContext::flags.
enum : int32_t {
    LOGFLAG_MARK_CUT = 1,          // a message cut at the maximum size ends with "...\n"
    LOGFLAG_LINE_PER_MESSAGE = 2,  // each line of a message becomes its own datagram
};

constexpr int32_t LOG_DEFAULT_FACILITY = 16;  // local0
constexpr ssize_t LOG_DEFAULT_MAX_MESSAGE_SIZE = 1500;
constexpr int32_t LOG_DEFAULT_FLAGS = LOGFLAG_MARK_CUT | LOGFLAG_LINE_PER_MESSAGE;

// Describes one syslog sender; the syslog client reads every field.
struct LogContext {
    int32_t facility;       // 0 is taken as 16
    char appName[48];       // empty: "-" on the wire
    char procId[128];       // a text, not a number
    char hostName[255];
    int32_t rfc3164;        // 1: the RFC 3164 message form
    int32_t bare;           // 1: only "<PRI> " before the text; wins over rfc3164
    ssize_t maxMessageSize; // <= 0: the syslog client's default of 4096
    int32_t flags;          // LOGFLAG_*
};

// The leveled call's implementation; installed with logSetImplementation.
using LogImplFn = void (*)(LogContext *context, int level, const char *msgId, const char *format,
                           va_list args);

// The wall clock of log lines and syslog time stamps; gettime unless a test installs another.
using LogClockFn = timeval (*)();

// The compatibility log's callback: receives the user pointer, the format and its arguments and
// returns a signed count.
using LogLibCompatFn = int (*)(void *user, const char *format, va_list args);

struct LibCompatLogContext {
    LogLibCompatFn callback;  // NULL: write to standard error
    void *user;
    int32_t level;  // most callers report only above 1
};
extern LibCompatLogContext libCompatLogContext;

// "EMERGENCY" ... "EVENT", "UNKNOWN" for any other level.
const char *logLevelToString(int level);
// The syslog severity of a level: 0..7 as they are, 8 gives 5, any other level 0.
int logLevelToSyslogSeverity(int level);

// A new context (tracking allocator) with the defaults and the given texts copied and cut to
// their fields; each text may be NULL. NULL when there is no memory. Free with logContextFree.
[[nodiscard]] LogContext *logContextInit(const char *appName, const char *procId, const char *hostName);
void logContextFree(LogContext *context);

// The leveled call: a console line on standard error when level <= the console level, and the
// same message to the syslog client. Level LOGLEVEL_NONE drops the message. The message id may
// be NULL ("-"); only its last 32 characters are used.
void _logMsg(LogContext *context, int level, const char *msgId, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void _vLogMsg(LogContext *context, int level, const char *msgId, const char *format,
              va_list args);
// The same with the message id "uid:%016llx" of id.
void logMsgUID(LogContext *context, int level, uint64_t id, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void vLogMsgUID(LogContext *context, int level, uint64_t id, const char *format, va_list args);
// The built-in implementation behind _vLogMsg.
void _vLogMsgImplementation(LogContext *context, int level, const char *msgId,
                            const char *format, va_list args);

// Installs an implementation (NULL: the built-in one); returns the previous one.
LogImplFn logSetImplementation(LogImplFn impl);
// Sets the console level (initially LOGLEVEL_DEBUG); returns the previous one.
int logSetLevel(int level);

// Installs a clock (NULL: gettime); returns the previous one. For tests that need fixed times.
LogClockFn logSetClock(LogClockFn clock);
// The time of the installed clock.
timeval logNow();

// Sets the three fields of libCompatLogContext.
void logLibCompatInit(LogLibCompatFn callback, void *user, int level);
// The callback's result when one is installed, otherwise defaultHandler on standard error.
int logLibCompatVar(const char *format, va_list args);
// 0 for a NULL format, otherwise logLibCompatVar.
int logLibCompatFmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
// logLibCompatFmt("%.*s", length, text).
int logLibCompatStr(const char *text, int length);
// vfprintf onto stream, then a flush; returns the formatted length. Standard error is written
// through logConsoleWrite.
int defaultHandler(FILE *stream, const char *format, va_list args);

// The one writer of standard error: writes the `length` bytes of `text` as they are (the caller
// ends its line) with write(2) under the console mutex, so that text of different threads and
// different log paths never mixes. Returns length, or -1 when a write failed. Any thread.
int logConsoleWrite(const char *text, size_t length);
// Formats into one piece and writes it with logConsoleWrite; returns the formatted length or -1.
int logConsoleVPrintf(const char *format, va_list args);
int logConsolePrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvik
