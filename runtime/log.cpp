/*
 * Formats log messages and sends them to standard error and to syslog. The message functions meet
 * in _vLogMsg, which calls an installed implementation or the default one; the default writes a
 * console line if the level passes the console threshold, then passes the message to syslog. Text
 * from the library compatibility functions goes to a registered callback, or else to standard
 * error without prefix. Console output is first built completely in a ConsoleText and then written
 * under one mutex, so lines from different threads do not mix.
 */
#include "runtime/log.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/syslog.h"
#include "runtime/time.h"

namespace tarvik {

// With a NULL callback, the initial state, compatibility output falls back to defaultHandler on
// standard error.
LibCompatLogContext libCompatLogContext = {nullptr, nullptr, 0};

namespace {

constexpr int kMaxMsgIdLength = 32;

int logLevelConsole = LOGLEVEL_DEBUG;
LogImplFn vLogMsgPtr = nullptr;
std::atomic<LogClockFn> logClock{nullptr};

// Made on first use (the language makes that first use safe from any thread) and never
// destroyed, so that lines written while the process exits still find it.
std::mutex &consoleMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

// Text formatted in pieces into one buffer, so that a console line leaves in one write: on the
// stack while it fits, on the C heap beyond.
class ConsoleText {
public:
    ConsoleText() = default;
    ~ConsoleText() { free(heap_); }
    ConsoleText(const ConsoleText &) = delete;
    ConsoleText &operator=(const ConsoleText &) = delete;

    // The formatted length, or -1 (format error or no memory; the text is then unchanged).
    int vappend(const char *format, va_list args) {
        // vsnprintf consumes the list it is given and may have to run twice, so each run gets its
        // own copy and the caller's args stay usable.
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(data() + used_, capacity_ - used_, format, copy);
        va_end(copy);
        if (n < 0) return -1;
        // The extra byte is for the terminating NUL. With 50 bytes used and a piece of 1000, need
        // is 1051, more than the 1024 on the stack, so the buffer grows and the piece is formatted
        // again from offset 50.
        size_t need = used_ + static_cast<size_t>(n) + 1;
        if (need > capacity_) {
            if (!grow(need)) return -1;
            va_copy(copy, args);
            vsnprintf(data() + used_, capacity_ - used_, format, copy);
            va_end(copy);
        }
        // Advances only after the complete piece is in place, and leaves out the NUL, so the next
        // piece overwrites it.
        used_ += static_cast<size_t>(n);
        return n;
    }
    // The attribute lets the compiler check arguments against the format. The counting includes
    // the hidden this pointer, so format is argument 2 and the values start at 3.
    int append(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        int n = vappend(format, args);
        va_end(args);
        return n;
    }
    const char *text() const { return heap_ != nullptr ? heap_ : stack_; }
    size_t size() const { return used_; }

private:
    char *data() { return heap_ != nullptr ? heap_ : stack_; }
    // Copies only the used_ finished bytes; the cut-off piece behind them is formatted anew by
    // vappend. The old block is freed after the copy because data() may point into it, and freeing
    // NULL is harmless while the text is still on the stack.
    bool grow(size_t need) {
        auto *bigger = static_cast<char *>(malloc(need));
        if (bigger == nullptr) return false;
        memcpy(bigger, data(), used_);
        free(heap_);
        heap_ = bigger;
        capacity_ = need;
        return true;
    }

    char stack_[1024];
    char *heap_ = nullptr;
    size_t capacity_ = sizeof stack_;
    size_t used_ = 0;
};

// Writes one console line: prefix, message, line feed. Returns the characters written, or -1
// when formatting or the write failed.
int writeConsoleLine(timeval now, int level, const char *msgId, const char *format,
                     va_list args) {
    struct tm tm;
    time_t seconds = now.tv_sec;
    // If the time cannot be converted, the line is still written, with 00:00:00 as its time of
    // day.
    if (gmtime_portable(&seconds, &tm) == nullptr) memset(&tm, 0, sizeof(tm));
    ConsoleText line;
    // The widths are minimums that align the columns; longer values are not cut. Microseconds are
    // divided down to milliseconds, so 123456 prints as 123.
    if (line.append("%02d:%02d:%02d.%03dZ %9s %11s %20s: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(now.tv_usec / 1000), logLevelToString(level), "NoDevice",
                    msgId) < 0 ||
        line.vappend(format, args) < 0 || line.append("\n") < 0)
        return -1;
    return logConsoleWrite(line.text(), line.size());
}

}  // namespace

// Returns a string literal for any value, so the result can be printed directly and must not be
// freed.
const char *logLevelToString(int level) {
    switch (level) {
    case LOGLEVEL_EMERGENCY: return "EMERGENCY";
    case LOGLEVEL_ALERT: return "ALERT";
    case LOGLEVEL_CRITICAL: return "CRITICAL";
    case LOGLEVEL_ERROR: return "ERROR";
    case LOGLEVEL_WARNING: return "WARNING";
    case LOGLEVEL_NOTICE: return "NOTICE";
    case LOGLEVEL_INFO: return "INFO";
    case LOGLEVEL_DEBUG: return "DEBUG";
    case LOGLEVEL_EVENT: return "EVENT";
    default: return "UNKNOWN";
    }
}

// Levels from emergency to debug are passed on with their own number, so they must stay numbered
// like the syslog severities. An event is reported as a notice, and other values give 0.
int logLevelToSyslogSeverity(int level) {
    if (level >= LOGLEVEL_EMERGENCY && level <= LOGLEVEL_DEBUG) return level;
    if (level == LOGLEVEL_EVENT) return LOGLEVEL_NOTICE;
    return 0;
}

// Returns NULL when there is no memory. A NULL name skips its copy, and the result is released
// with logContextFree, which matches the allocator used here.
LogContext *logContextInit(const char *appName, const char *procId, const char *hostName) {
    auto *c = static_cast<LogContext *>(MY_CALLOC(1, sizeof(LogContext)));
    if (c == nullptr) return nullptr;
    c->facility = LOG_DEFAULT_FACILITY;
    if (appName != nullptr) strncpy4(c->appName, sizeof(c->appName), appName, 0);
    if (procId != nullptr) strncpy4(c->procId, sizeof(c->procId), procId, 0);
    if (hostName != nullptr) strncpy4(c->hostName, sizeof(c->hostName), hostName, 0);
    c->rfc3164 = 0;
    c->bare = 0;
    c->maxMessageSize = LOG_DEFAULT_MAX_MESSAGE_SIZE;
    c->flags = LOG_DEFAULT_FLAGS;
    return c;
}

void logContextFree(LogContext *context) { MY_FREE(context); }

void _logMsg(LogContext *context, int level, const char *msgId, const char *format, ...) {
    va_list args;
    va_start(args, format);
    _vLogMsg(context, level, msgId, format, args);
    va_end(args);
}

void logMsgUID(LogContext *context, int level, uint64_t id, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vLogMsgUID(context, level, id, format, args);
    va_end(args);
}

void vLogMsgUID(LogContext *context, int level, uint64_t id, const char *format, va_list args) {
    // The id needs 21 bytes: four for the prefix, sixteen hex digits and the NUL. For example
    // 0x1a2b becomes uid:0000000000001a2b, so ids have equal length.
    char msgId[24];
    snprintf(msgId, sizeof(msgId), "uid:%016" PRIx64, id);
    _vLogMsg(context, level, msgId, format, args);
}

void _vLogMsg(LogContext *context, int level, const char *msgId, const char *format,
              va_list args) {
    // An installed implementation replaces console and syslog output alike; it can call
    // _vLogMsgImplementation itself to keep them.
    LogImplFn impl = vLogMsgPtr != nullptr ? vLogMsgPtr : _vLogMsgImplementation;
    impl(context, level, msgId, format, args);
}

void _vLogMsgImplementation(LogContext *context, int level, const char *msgId,
                            const char *format, va_list args) {
    if (level == LOGLEVEL_NONE) return;
    timeval now = logNow();
    if (msgId == nullptr) msgId = "-";
    size_t idLength = strlen(msgId);
    // Keeps the end of a long id by moving the pointer forward: an id of 40 characters loses its
    // first 8. The caller's string is not changed.
    if (idLength > kMaxMsgIdLength) msgId += idLength - kMaxMsgIdLength;
    if (level <= logLevelConsole) {
        va_list copy;
        // The console line works on a copy because the same arguments are needed again for syslog.
        // Its result is ignored, so a failed console write does not hold back the syslog message.
        va_copy(copy, args);
        writeConsoleLine(now, level, msgId, format, copy);
        va_end(copy);
    }
    // Runs whatever the console threshold is; logLevelConsole filters only the console line.
    tarvik::syslog(context, logLevelToSyslogSeverity(level), msgId, format, args);
}

// Returns the previous pointer so that a caller can restore it; NULL selects the default again.
// The pointer is a plain variable, so change it while no other thread is logging.
LogImplFn logSetImplementation(LogImplFn impl) {
    LogImplFn old = vLogMsgPtr;
    vLogMsgPtr = impl;
    return old;
}

int logSetLevel(int level) {
    int old = logLevelConsole;
    logLevelConsole = level;
    return old;
}

// Exchanging in one atomic step returns exactly the clock that was replaced. Passing NULL goes
// back to gettime.
LogClockFn logSetClock(LogClockFn clock) { return logClock.exchange(clock); }

timeval logNow() {
    LogClockFn clock = logClock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : gettime();
}

void logLibCompatInit(LogLibCompatFn callback, void *user, int level) {
    libCompatLogContext.callback = callback;
    libCompatLogContext.user = user;
    libCompatLogContext.level = level;
}

int logLibCompatVar(const char *format, va_list args) {
    // The callback receives format and arguments unformatted, and its return value is passed to
    // the caller unchanged.
    if (libCompatLogContext.callback != nullptr)
        return libCompatLogContext.callback(libCompatLogContext.user, format, args);
    return defaultHandler(stderr, format, args);
}

int logLibCompatFmt(const char *format, ...) {
    if (format == nullptr) return 0;
    va_list args;
    va_start(args, format);
    int n = logLibCompatVar(format, args);
    va_end(args);
    return n;
}

// The text is an argument and not the format, so percent signs in it print as they are. The
// precision limits reading to length bytes, so no NUL is needed within them; a negative length
// counts as no precision and reads up to the NUL.
int logLibCompatStr(const char *text, int length) { return logLibCompatFmt("%.*s", length, text); }

int defaultHandler(FILE *stream, const char *format, va_list args) {
    // Standard error takes the console path to share its mutex with the log lines. Other streams
    // go through stdio and are flushed on each call.
    if (stream == stderr) return logConsoleVPrintf(format, args);
    int n = vfprintf(stream, format, args);
    fflush(stream);
    return n;
}

int logConsoleWrite(const char *text, size_t length) {
    // Held over the whole loop, because write may accept only part of the text and another
    // thread's line could otherwise land between the parts.
    std::lock_guard<std::mutex> lock(consoleMutex());
    size_t done = 0;
    while (done < length) {
        ssize_t w = write(STDERR_FILENO, text + done, length - done);
        // An interrupted write transferred nothing, so it is repeated from the same offset. Other
        // errors, or a write of zero bytes, end with -1, possibly after part of the text is out.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<size_t>(w);
    }
    return static_cast<int>(length);
}

int logConsoleVPrintf(const char *format, va_list args) {
    ConsoleText text;
    // Formatting happens before the mutex is taken, so a slow format does not block other writers,
    // and a format error writes nothing.
    int n = text.vappend(format, args);
    if (n < 0) return -1;
    return logConsoleWrite(text.text(), text.size()) < 0 ? -1 : n;
}

int logConsolePrintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = logConsoleVPrintf(format, args);
    va_end(args);
    return n;
}

}  // namespace tarvik
