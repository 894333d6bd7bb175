// The daemon's log writer: printf-style texts are cut into lines and each line
// becomes one syslog record at LOG_INFO. A text without a final line feed is kept
// and joined with the next call, so a line may be built by several calls.
//
// Finished lines are queued and written together once the event loop has nothing else
// to do (or when the queue fills, or when they have waited 50 ms, or at once where no
// loop runs): one system call for all the lines of a busy stretch instead of one or two
// per line. Lines that follow a write by less than those 50 ms wait for the hold or a
// full queue even when the loop rests: under load the loop rests between nearly every
// two messages, and a write of their few lines costs more than making them. The syslog
// socket is kept open; where nothing listens on it, the lines go to standard error, and
// the socket is tried again at most once a second.

#include "daemon/dorvel.h"

#include <event2/event.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>

namespace dorvel {

namespace {

// The writer's buffer holds at most one partial line between calls.
struct DebugBuffer {
    char  *text;
    size_t size;     // capacity of text
    size_t length;   // length of the kept partial line
};
DebugBuffer debugBuffer;

void debugBufferFree() {
    free(debugBuffer.text);
    debugBuffer = DebugBuffer{};
}

// Finished records back to back, as they are written to standard error; ends[k] is
// where record k ends. A full queue is written at once. A write into a file costs the
// system call and the file's time stamp besides its pages, and a small write costs more
// per byte than a large one: under load a queue that holds the lines of a few hundred
// requests pays them once rather than many times.
constexpr int    kQueueRecords = 1024;
constexpr size_t kQueueBytes = 65536;

struct LogQueue {
    char       *text;
    size_t      size;
    size_t      length;
    size_t      ends[kQueueRecords];
    int         count;
    event_base *flushOn;    // the base whose turn-end flush is pending, if any
    bool        atExit;     // the exit handler is registered
    uint64_t    writes;     // times the queue was written (a kept run of lines must not span one)
    int64_t     writtenMs;  // when it was last written (coarse monotonic milliseconds)
};
LogQueue logQueue;

// The syslog socket, kept open while it takes records.
constexpr const char *kSyslogSocket = "/dev/log";  // where the C library's syslog sends
constexpr int64_t kSyslogRetryMs = 1000;
constexpr int kSyslogPriority = 14;  // LOG_USER | LOG_INFO, the C library's default facility

struct SyslogLink {
    int         fd;         // -1: not connected
    bool        stream;     // SOCK_STREAM: each record ends with a NUL
    bool        tried;
    int64_t     triedAtMs;  // monotonic time of the last connection attempt
    char        path[sizeof(sockaddr_un::sun_path)];  // the socket fd belongs to (or was last tried)
};
SyslogLink syslogLink = {-1, false, false, 0, ""};

// The syslog retry (at every flush while nothing listens) and the spacing of writes read
// it: the coarse clock is precise enough for both and cheaper to read.
int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// connectSyslog returns a socket connected to path (the types the C library tries, in
// its order), or -1.
int connectSyslog(const char *path, bool *stream) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) return -1;
    strcpy(address.sun_path, path);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            *stream = type == SOCK_STREAM;
            return fd;
        }
        int error = errno;
        close(fd);
        if (error != EPROTOTYPE) return -1;
    }
    return -1;
}

void closeSyslog() {
    if (syslogLink.fd >= 0) close(syslogLink.fd);
    syslogLink.fd = -1;
}

bool syslogOpen() {
    const char *path = dorvelSettings.syslogSocket != nullptr ? dorvelSettings.syslogSocket : kSyslogSocket;
    if (strcmp(path, syslogLink.path) != 0) {  // moved (in tests): forget the old socket
        closeSyslog();
        syslogLink.tried = false;
        snprintf(syslogLink.path, sizeof syslogLink.path, "%s", path);
    }
    if (syslogLink.fd >= 0) return true;
    int64_t now = monotonicMs();
    if (syslogLink.tried && now - syslogLink.triedAtMs < kSyslogRetryMs) return false;
    syslogLink.tried = true;
    syslogLink.triedAtMs = now;
    syslogLink.fd = connectSyslog(path, &syslogLink.stream);
    return syslogLink.fd >= 0;
}

// syslogHeader writes the record header the C library's syslog puts before a message
// ("<14>Dec 15 00:35:12 dorvel: "), in the C locale, and returns its length.
size_t syslogHeader(char *header, size_t size) {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    int n = snprintf(header, size, "<%d>%s %2d %02d:%02d:%02d %s: ", kSyslogPriority,
                     kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec, program_invocation_short_name);
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// sendSyslog sends records [from, count) of the queue as one record each; it returns
// how many went out (fewer when the socket failed: it is then closed).
int sendSyslog(int from) {
    char header[128];
    size_t headerLength = syslogHeader(header, sizeof header);
    static char nul = '\0';
    int sent = from;
    while (sent < logQueue.count) {
        mmsghdr messages[kQueueRecords]{};
        iovec parts[kQueueRecords][3];
        int n = 0;
        for (int k = sent; k < logQueue.count; ++k, ++n) {
            size_t begin = k == 0 ? 0 : logQueue.ends[k - 1];
            parts[n][0] = {header, headerLength};
            parts[n][1] = {logQueue.text + begin, logQueue.ends[k] - begin};
            parts[n][2] = {&nul, 1};
            messages[n].msg_hdr.msg_iov = parts[n];
            messages[n].msg_hdr.msg_iovlen = syslogLink.stream ? 3 : 2;
        }
        int done = sendmmsg(syslogLink.fd, messages, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (done <= 0) {
            if (done < 0 && errno == EINTR) continue;
            closeSyslog();  // the syslog daemon went away; tried again in a second
            break;
        }
        sent += done;
    }
    return sent;
}

void writeStderr(const char *text, size_t length) {
    // What stdio holds for standard error goes first; it holds nothing unless someone
    // buffered it, and asking costs less than a flush.
    if (__fpending(stderr) > 0) fflush(stderr);
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// copyBytes copies length bytes. The pieces of a log line are mostly a few bytes long:
// those are copied by fixed-size moves that overlap, not through a call.
inline void copyBytes(char *to, const char *from, size_t length) {
    if (length >= 8 && length <= 16) {
        memcpy(to, from, 8);
        memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4 && length < 8) {
        memcpy(to, from, 4);
        memcpy(to + length - 4, from + length - 4, 4);
    } else if (length < 4) {
        for (size_t k = 0; k < length; ++k) to[k] = from[k];
    } else {
        memcpy(to, from, length);
    }
}

// appendText copies length bytes to out + *pos; false when they do not fit with a NUL.
inline bool appendText(char *out, size_t room, size_t *pos, const char *text, size_t length) {
    if (*pos + length >= room) return false;
    copyBytes(out + *pos, text, length);
    *pos += length;
    return true;
}

template <typename Int>
bool appendInt(char *out, size_t room, size_t *pos, Int value, int base, int width) {
    char digits[32];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
    if (ec != std::errc()) return false;
    size_t length = static_cast<size_t>(end - digits);
    size_t pad = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
    if (*pos + pad + length >= room) return false;
    memset(out + *pos, ' ', pad);
    *pos += pad;
    return appendText(out, room, pos, digits, length);
}

}  // namespace

int debugFormatFast(char *out, size_t room, const char *format, va_list arguments) {
    if (room == 0) return -1;
    size_t pos = 0;
    for (const char *p = format;;) {
        const char *conversion = strchrnul(p, '%');
        if (!appendText(out, room, &pos, p, static_cast<size_t>(conversion - p))) return -1;
        p = conversion;
        if (*p == '\0') break;
        ++p;
        int width = 0;
        while (*p >= '1' && *p <= '9' && width < 100) width = width * 10 + (*p++ - '0');
        if (width > 0 && *p == '0') return -1;  // a width of two or more digits with a zero: let printf do it
        int longs = 0;
        while (*p == 'l' && longs < 2) ++longs, ++p;
        bool sized = *p == 'z';
        if (sized) ++p;
        bool ok = true;
        switch (*p) {
        case '%':
            ok = width == 0 && longs == 0 && !sized && appendText(out, room, &pos, "%", 1);
            break;
        case 's': {
            if (width != 0 || longs != 0 || sized) return -1;
            const char *text = va_arg(arguments, const char *);
            if (text == nullptr) text = "(null)";
            ok = appendText(out, room, &pos, text, strlen(text));
            break;
        }
        case 'd':
        case 'i':
            if (sized) return -1;
            ok = longs == 0   ? appendInt(out, room, &pos, va_arg(arguments, int), 10, width)
                 : longs == 1 ? appendInt(out, room, &pos, va_arg(arguments, long), 10, width)
                              : appendInt(out, room, &pos, va_arg(arguments, long long), 10, width);
            break;
        case 'u':
            ok = sized        ? appendInt(out, room, &pos, va_arg(arguments, size_t), 10, width)
                 : longs == 0 ? appendInt(out, room, &pos, va_arg(arguments, unsigned), 10, width)
                 : longs == 1 ? appendInt(out, room, &pos, va_arg(arguments, unsigned long), 10, width)
                              : appendInt(out, room, &pos, va_arg(arguments, unsigned long long), 10, width);
            break;
        case 'c': {
            if (width != 0 || longs != 0 || sized) return -1;
            const char c = static_cast<char>(va_arg(arguments, int));
            if (c == '\0') return -1;  // printf writes the zero byte itself
            ok = appendText(out, room, &pos, &c, 1);
            break;
        }
        case 'p': {
            if (width != 0 || longs != 0 || sized) return -1;
            auto value = reinterpret_cast<uintptr_t>(va_arg(arguments, void *));
            ok = value == 0 ? appendText(out, room, &pos, "(nil)", 5)
                            : appendText(out, room, &pos, "0x", 2) && appendInt(out, room, &pos, value, 16, 0);
            break;
        }
        default:
            return -1;  // anything else is printf's
        }
        if (!ok) return -1;
        ++p;
    }
    out[pos] = '\0';
    return static_cast<int>(pos);
}

namespace {

void flushAtExit() { debugFlush(); }

// The flush: one event, kept and assigned to the loop's base, made active when the first
// record of a batch is queued (an event per batch would cost an allocation each time). On
// the daemon's base it has the lowest priority, and the loop runs a priority's callbacks
// only in a turn that found none of a higher one due: while datagrams keep the loop busy,
// the lines of its turns gather and go out in one write when it is about to wait (unless
// the last write is younger than the hold), or when the queue fills, or when the hold
// timer (at the ordinary priority) finds them waiting that long. On a base of one priority
// it runs at the end of the turn that queued them.
// Its storage is ours, so a base freed meanwhile (which cancels it) leaves nothing to
// free; the daemon has one base at a time.
constexpr int64_t kLogHoldMs = 50;
constexpr timeval kLogHold = {0, kLogHoldMs * 1000};

struct TurnFlush {
    alignas(std::max_align_t) unsigned char storage[256];
    alignas(std::max_align_t) unsigned char holdStorage[256];
    event      *ev;     // storage, once it fits; nullptr until first used
    event      *hold;   // holdStorage, on a base with priorities below the ordinary one
    event_base *base;   // the base ev (and hold) are assigned to
};
TurnFlush turnFlush;

void flushWhenIdle(evutil_socket_t, short, void *) {
    // Soon after a write the lines stay for the hold, which is pending since the first of
    // them; the flush stays scheduled meanwhile, so later lines do not wake this again.
    if (turnFlush.hold != nullptr && monotonicMs() - logQueue.writtenMs < kLogHoldMs) return;
    logQueue.flushOn = nullptr;
    if (turnFlush.hold != nullptr) event_del(turnFlush.hold);
    debugFlush();
}

void flushHeldTooLong(evutil_socket_t, short, void *) {
    logQueue.flushOn = nullptr;
    debugFlush();
}

// The priority the flush has on base: the lowest, where it is below the ordinary one.
int flushPriority(event_base *base) {
    const int count = event_base_get_npriorities(base);
    return count - 1 > DORVEL_PRIORITY_DEFAULT ? count - 1 : count / 2;
}

// assignFlush sets the flush events up on base; false when they can't be.
bool assignFlush(event_base *base) {
    if (event_get_struct_event_size() > sizeof turnFlush.storage) return false;
    turnFlush.ev = reinterpret_cast<event *>(turnFlush.storage);
    turnFlush.hold = nullptr;
    turnFlush.base = nullptr;
    if (event_assign(turnFlush.ev, base, -1, 0, flushWhenIdle, nullptr) != 0) return false;
    const int lowest = flushPriority(base);
    if (lowest > DORVEL_PRIORITY_DEFAULT && event_priority_set(turnFlush.ev, lowest) == 0) {
        auto *hold = reinterpret_cast<event *>(turnFlush.holdStorage);
        if (event_assign(hold, base, -1, 0, flushHeldTooLong, nullptr) == 0)
            turnFlush.hold = hold;
        else
            event_priority_set(turnFlush.ev, DORVEL_PRIORITY_DEFAULT);  // no limit: each turn as before
    }
    turnFlush.base = base;
    return true;
}

// scheduleFlush arranges for the queue to be written once the loop has nothing else to
// do, or writes it now where no loop runs.
void scheduleFlush() {
    if (!logQueue.atExit) logQueue.atExit = atexit(flushAtExit) == 0;
    // Where no loop runs, nothing would end the turn.
    if (dorvelLibEventBase == nullptr) {
        debugFlush();
        return;
    }
    if (logQueue.flushOn == dorvelLibEventBase) return;
    // A base freed and a new one made at the same address may differ in its priorities.
    const bool assigned = turnFlush.base == dorvelLibEventBase &&
                          event_get_priority(turnFlush.ev) == flushPriority(dorvelLibEventBase);
    if (!assigned && !assignFlush(dorvelLibEventBase)) {
        debugFlush();
        return;
    }
    event_active(turnFlush.ev, EV_TIMEOUT, 1);
    if (turnFlush.hold != nullptr && !evtimer_pending(turnFlush.hold, nullptr)) evtimer_add(turnFlush.hold, &kLogHold);
    logQueue.flushOn = dorvelLibEventBase;
}

// queueRecord appends one finished record (up to length bytes of line).
void queueRecord(const char *line, size_t length) {
    if (logQueue.count == kQueueRecords || logQueue.length + length > logQueue.size) {
        debugFlush();
        if (length > logQueue.size) {
            char *grown = static_cast<char *>(realloc(logQueue.text, length > kQueueBytes ? length : kQueueBytes));
            if (grown == nullptr) {
                writeStderr(line, length);  // no room to queue: the line is not lost
                ++logQueue.writes;
                return;
            }
            logQueue.text = grown;
            logQueue.size = length > kQueueBytes ? length : kQueueBytes;
        }
    }
    memcpy(logQueue.text + logQueue.length, line, length);
    logQueue.length += length;
    logQueue.ends[logQueue.count++] = logQueue.length;
    scheduleFlush();
}

// The prefix DVLOG puts before its text, "SOURCE:FUNCTION[LINE]: ", the line number at
// least four characters wide; the lengths are known where the macro is used.
struct LinePrefix {
    const char *source;
    size_t      sourceLength;
    const char *function;
    size_t      functionLength;
    int         line;
};

// writePrefix writes prefix and a NUL at out (room bytes) and returns its length, or -1
// when it does not fit.
int writePrefix(char *out, size_t room, const LinePrefix &prefix) {
    size_t pos = 0;
    bool ok = appendText(out, room, &pos, prefix.source, prefix.sourceLength) &&
              appendText(out, room, &pos, ":", 1) &&
              appendText(out, room, &pos, prefix.function, prefix.functionLength) &&
              appendText(out, room, &pos, "[", 1) && appendInt(out, room, &pos, prefix.line, 10, 4) &&
              appendText(out, room, &pos, "]: ", 3);
    if (!ok) return -1;
    out[pos] = '\0';
    return static_cast<int>(pos);
}

// formatIntoQueue formats prefix (if any) and the text straight behind the queued
// records, where a text that is one whole line becomes a record without being copied
// or cut again. It returns the text's length without the prefix, or -1 with nothing
// queued when the general path must take it: a partial line is pending, the text is
// not exactly one line, printf must format it, or it does not fit.
int formatIntoQueue(const LinePrefix *prefix, const char *format, va_list arguments) {
    if (debugBuffer.length != 0 || logQueue.text == nullptr || logQueue.count == kQueueRecords)
        return -1;
    char *at = logQueue.text + logQueue.length;
    size_t room = logQueue.size - logQueue.length;
    int head = prefix != nullptr ? writePrefix(at, room, *prefix) : 0;
    if (head < 0) return -1;
    va_list counting;
    va_copy(counting, arguments);
    int n = debugFormatFast(at + head, room - static_cast<size_t>(head), format, counting);
    va_end(counting);
    if (n <= 0) return -1;
    size_t length = static_cast<size_t>(head) + static_cast<size_t>(n);
    if (at[length - 1] != '\n' || memchr(at, '\n', length - 1) != nullptr) return -1;
    logQueue.length += length;
    logQueue.ends[logQueue.count++] = logQueue.length;
    scheduleFlush();
    return n;
}

}  // namespace

bool syslogSocketReachable(const char *path) {
    bool stream = false;
    int fd = connectSyslog(path, &stream);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void debugFlush() {
    logQueue.flushOn = nullptr;  // an active flush event finds the queue empty
    if (logQueue.count == 0) return;
    int sent = syslogOpen() ? sendSyslog(0) : 0;
    if (sent < logQueue.count || dorvelSettings.logStderr) {
        // Records that syslog did not take (all of them when it mirrors, as they stand).
        size_t from = dorvelSettings.logStderr || sent == 0 ? 0 : logQueue.ends[sent - 1];
        writeStderr(logQueue.text + from, logQueue.length - from);
    }
    logQueue.length = 0;
    logQueue.count = 0;
    ++logQueue.writes;
    logQueue.writtenMs = monotonicMs();
}

LogMark logMark() {
    return {logQueue.writes, logQueue.length, logQueue.count, debugLevel, debugBuffer.length == 0};
}

void logKeep(LogRun *run, const LogMark &mark) {
    run->kept = false;
    if (!mark.whole || debugBuffer.length != 0 || mark.writes != logQueue.writes || mark.level != debugLevel)
        return;
    const int count = logQueue.count - mark.count;
    const size_t length = logQueue.length - mark.length;
    if (count < 0 || count > LOG_RUN_LINES || length > sizeof run->text) return;
    if (length > 0) memcpy(run->text, logQueue.text + mark.length, length);
    for (int k = 0; k < count; ++k)
        run->ends[k] = static_cast<uint16_t>(logQueue.ends[mark.count + k] - mark.length);
    run->count = count;
    run->length = length;
    run->level = debugLevel;
    run->kept = true;
}

bool logReplay(const LogRun &run) {
    if (!run.kept || run.level != debugLevel || debugBuffer.length != 0) return false;
    if (run.count == 0) return true;
    if (logQueue.count + run.count > kQueueRecords || logQueue.length + run.length > logQueue.size) {
        debugFlush();
        if (run.length > logQueue.size) return false;
    }
    memcpy(logQueue.text + logQueue.length, run.text, run.length);
    for (int k = 0; k < run.count; ++k) logQueue.ends[logQueue.count++] = logQueue.length + run.ends[k];
    logQueue.length += run.length;
    scheduleFlush();
    return true;
}

void logRecord(const char *line) { queueRecord(line, strlen(line)); }

int _debug(int threshold, int level, const char *format, va_list arguments) {
    if (level == DORVEL_DEBUG_FREE) {
        debugBufferFree();
        debugFlush();
        return 0;
    }
    if (level > threshold) return 0;
    if (int n = formatIntoQueue(nullptr, format, arguments); n >= 0) return n;

    // Formatted straight behind the pending line, by the plain conversions of the log's
    // formats where they suffice, else by printf; only a text that does not fit is
    // formatted a second time, into a grown buffer.
    size_t room = debugBuffer.size - debugBuffer.length;
    char *at = debugBuffer.text != nullptr ? debugBuffer.text + debugBuffer.length : nullptr;
    va_list counting;
    va_copy(counting, arguments);
    int n = at != nullptr ? debugFormatFast(at, room, format, counting) : -1;
    va_end(counting);
    if (n < 0) {
        va_copy(counting, arguments);
        n = vsnprintf(at, room, format, counting);
        va_end(counting);
    }
    if (n < 0) return 0;

    size_t need = static_cast<size_t>(n);
    if (need >= room) {
        size_t grown = debugBuffer.size + need + 1;
        char *text = static_cast<char *>(realloc(debugBuffer.text, grown));
        if (text == nullptr) {
            char record[96];
            snprintf(record, sizeof record,
                     "Could not allocate buffer (%zu bytes) for callDebug file!", grown);
            logRecord(record);
            debugBufferFree();  // the text and the pending line are dropped
            return 0;
        }
        debugBuffer.text = text;
        debugBuffer.size = grown;
        vsnprintf(text + debugBuffer.length, debugBuffer.size - debugBuffer.length, format,
                  arguments);
    }
    char *start = debugBuffer.text;
    size_t total = debugBuffer.length + need;

    // Every piece that ends with a line feed is one record, line feed included.
    size_t pos = 0;
    while (pos < total) {
        char *lf = static_cast<char *>(memchr(start + pos, '\n', total - pos));
        if (lf == nullptr) break;
        size_t end = static_cast<size_t>(lf - start) + 1;
        queueRecord(start + pos, end - pos);
        pos = end;
    }
    if (pos > 0) memmove(start, start + pos, total - pos);
    debugBuffer.length = total - pos;
    start[debugBuffer.length] = '\0';
    return n;
}

int debugAt(int level, const char *source, size_t sourceLength, const char *function,
            size_t functionLength, int line, const char *format, ...) {
    if (level > debugLevel) return 0;
    va_list arguments;
    va_start(arguments, format);
    const LinePrefix prefix = {source, sourceLength, function, functionLength, line};
    int n = formatIntoQueue(&prefix, format, arguments);
    if (n < 0) {
        // Through the general path: the prefix holds no line feed, so it waits as the
        // start of the line that the text then ends.
        char text[256];
        if (writePrefix(text, sizeof text, prefix) >= 0)
            debug(level, "%s", text);
        else
            debug(level, "%s:%s[%4d]: ", source, function, line);
        n = _debug(debugLevel, level, format, arguments);
    }
    va_end(arguments);
    return n;
}

int debug(int level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = _debug(debugLevel, level, format, arguments);
    va_end(arguments);
    return n;
}

int dnsDebug(int level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = _debug(dnsDebugLevel, level, format, arguments);
    va_end(arguments);
    return n;
}

void die(int code, const char *format, ...) {
    debugFlush();
    fprintf(stderr, "%s: ", progname);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    if (code != 0)
        fprintf(stderr, ": %s\n", strerror(code));
    else
        fputc('\n', stderr);
    fflush(stderr);
    exit(1);
}

}  // namespace dorvel
