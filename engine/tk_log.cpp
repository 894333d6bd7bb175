/*
 * Filters log lines, gives them an id and carries them to the console and, over UDP, to a syslog
 * server. Lines of a channel, or of a handle copied from one, pass a level filter and go to
 * tkRoot.log, while channelLog hands its lines straight to syslogOutput. That function picks the
 * outputs, and the syslog side sends its datagrams through syslogSend once syslogServerSet has
 * stored an address. The server, socket, context and measured console speed share one mutex that
 * is not recursive, so a line must not be logged through syslogOutput while it is held.
 */
#include "engine/tk_log.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include "engine/client_io.h"
#include "engine/dispatch.h"
#include "engine/log_sink.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/syslog.h"
#include "runtime/time.h"

namespace tarvik {
namespace {

// In microseconds: a test line that took 99 makes the console fast, one that took 100 makes it
// slow.
constexpr long kFastConsoleUs = 100;

// Leaves unknown on the first line through syslogOutput and never returns to it, so the console is
// measured once per process.
enum class ConsoleSpeed { unknown, fast, slow };

// The sink's process-wide state; `mutex` guards all of it because the audio-output thread logs
// beside the loop thread.
struct SinkState {
    std::mutex mutex;
    ConsoleSpeed console = ConsoleSpeed::unknown;
    bool serverSet = false;
    sockaddr_storage server{};
    socklen_t serverLen = 0;
    LogContext *context = nullptr;
    int fd = -1;  // datagram socket, made on the first datagram
    char hostName[256] = "";
};

SinkState &sink() {
    static SinkState *s = new SinkState;  // outlives exit-time log lines
    return *s;
}

const char *logNameWithoutChannel(int nameIndex) { return nameIndex == TK_LOG_FRAMEWORK ? "CHA" : "DRV"; }

// Levels compare unsigned, so a negative level passes only where no channel filters.
bool levelPasses(const int32_t *levels, int nameIndex, int level) {
    // With a filter of 3, level 3 passes and level 4 does not. Level -1 turns into the largest
    // unsigned value and fails, while a filter of -1 lets every level through. The index is not
    // checked here, so callers check its range first.
    return levels == nullptr || static_cast<unsigned>(level) <= static_cast<unsigned>(levels[nameIndex]);
}

void logThroughRoot(TkChannel *channel, int nameIndex, int level, const char *fmt, va_list args) {
    if (tkRoot.log == nullptr || nameIndex < 0 || nameIndex >= TK_LOG_NAMES) return;
    if (!levelPasses(channel != nullptr ? channel->logLevels : nullptr, nameIndex, level)) return;
    char id[128];
    const char *logName = channel != nullptr ? channel->logNames[nameIndex] : logNameWithoutChannel(nameIndex);
    tkGetLogId(channel, id, sizeof id, logName);
    tkRoot.log(level, id, fmt, args);
}

}  // namespace

// Makes the same tests as logThroughRoot; the two must change together, or callers would skip
// lines that would be written or build lines that go nowhere.
int tkLogWants(const TkChannel *channel, int nameIndex, int level) {
    if (tkRoot.log == nullptr || nameIndex < 0 || nameIndex >= TK_LOG_NAMES) return 0;
    return levelPasses(channel != nullptr ? channel->logLevels : nullptr, nameIndex, level) ? 1 : 0;
}

char *tkGetLogId(TkChannel *channel, char *buffer, size_t size, const char *logName) {
    if (buffer == nullptr || size == 0) return buffer;
    // Cut to fit: a 128-character channel name gives an id of 127 characters.
    buffer[0] = '\0';
    strncat4(buffer, static_cast<ssize_t>(size), logName != nullptr ? logName : "", 0);
    strncat4(buffer, static_cast<ssize_t>(size), "-", 0);
    strncat4(buffer, static_cast<ssize_t>(size), channel != nullptr ? channel->settings.channelName : "none", 0);
    return buffer;
}

void tkLogHandleCopy(TkLogHandle *handle, const TkChannel *channel) {
    if (handle == nullptr) return;
    // Zeroing leaves hasChannel at 0 for the NULL channel below, which is what turns the filter
    // off for such a handle.
    memset(handle, 0, sizeof *handle);
    if (channel == nullptr) {
        strcpy(handle->channelName, "none");
        for (int i = 0; i < TK_LOG_NAMES; i++) strcpy(handle->logNames[i], logNameWithoutChannel(i));
        return;
    }
    handle->hasChannel = 1;
    strncpy4(handle->channelName, sizeof handle->channelName, channel->settings.channelName, 0);
    for (int i = 0; i < TK_LOG_NAMES; i++) {
        handle->logLevels[i] = channel->logLevels[i];
        strncpy4(handle->logNames[i], sizeof handle->logNames[i], channel->logNames[i], 0);
    }
}

int tkLogHandleWants(const TkLogHandle *handle, int nameIndex, int level) {
    if (handle == nullptr || nameIndex < 0 || nameIndex >= TK_LOG_NAMES) return 0;
    // Without a channel the stored levels are all 0 and would let only level 0 through, so NULL is
    // passed in their place and every level passes.
    return levelPasses(handle->hasChannel ? handle->logLevels : nullptr, nameIndex, level) ? 1 : 0;
}

char *tkLogHandleId(const TkLogHandle *handle, int nameIndex, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    buffer[0] = '\0';
    // A NULL handle or a bad index leaves an empty string, not an unset buffer.
    if (handle == nullptr || nameIndex < 0 || nameIndex >= TK_LOG_NAMES) return buffer;
    strncat4(buffer, static_cast<ssize_t>(size), handle->logNames[nameIndex], 0);
    strncat4(buffer, static_cast<ssize_t>(size), "-", 0);
    strncat4(buffer, static_cast<ssize_t>(size), handle->channelName, 0);
    return buffer;
}

void tkLogHandleV(const TkLogHandle *handle, int nameIndex, int level, const char *fmt, va_list args) {
    // tkLogHandleWants also rejects a NULL handle and an index out of range, so the id below needs
    // no checks. tkRoot.log is read at each call and is not part of the copy.
    if (tkRoot.log == nullptr || !tkLogHandleWants(handle, nameIndex, level)) return;
    char id[128];
    tkLogHandleId(handle, nameIndex, id, sizeof id);
    tkRoot.log(level, id, fmt, args);
}

void tkLogHandle(const TkLogHandle *handle, int nameIndex, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tkLogHandleV(handle, nameIndex, level, fmt, ap);
    va_end(ap);
}

void tkLog(TkChannel *channel, int nameIndex, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logThroughRoot(channel, nameIndex, level, fmt, ap);
    va_end(ap);
}

void tkLogInternal(TkChannel *channel, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logThroughRoot(channel, TK_LOG_FRAMEWORK, level, fmt, ap);
    va_end(ap);
}

void tkSetLogLevels(TkChannel *channel, const int32_t levels[TK_LOG_NAMES]) {
    if (channel == nullptr || levels == nullptr) {
        // Logged without a channel, so no level filter can hide it.
        tkLogInternal(nullptr, 0, "(%s) passed NULL pointer", __func__);
        return;
    }
    for (int i = 0; i < TK_LOG_NAMES; i++) channel->logLevels[i] = levels[i];
}

int tkSetLogNames(TkChannel *channel, int index, const char *name) {
    // The pointers are checked before the index, so a NULL channel gives -1 even with a bad index;
    // a negative index gives -2.
    if (name == nullptr || channel == nullptr) return -1;
    if (index < 0 || index >= TK_LOG_NAMES) return -2;
    strncpy4(channel->logNames[index], sizeof channel->logNames[index], name, 0);
    return 0;
}

void channelLog(ClientIo *io, int level, const char *fmt, ...) {
    // A NULL io means no filter. The unsigned comparison works as in levelPasses: a client level
    // of -1 lets everything through.
    if (io != nullptr && static_cast<unsigned>(level) > static_cast<unsigned>(clientIoLogLevel(io))) return;
    va_list ap;
    va_start(ap, fmt);
    syslogOutput(level, "DCH-0", fmt, ap);
    va_end(ap);
}

void channelLogClose() { syslogClose(); }

void debugOutput(const char *fmt, va_list args) {
    // The first line sets the start of the elapsed time; lines may come from any thread.
    static std::atomic<time_t> first{0};
    char line[4096];
    time_t now = time(nullptr);
    time_t expected = 0;
    // Succeeds only while the value is still 0, so one thread's time wins and the others leave it
    // alone; the load below then reads the same start for all.
    first.compare_exchange_strong(expected, now);
    long elapsed = static_cast<long>(now - first.load());
    // 3725 seconds after the first line the prefix is 01:02:05.
    int n = snprintf(line, sizeof line, "%02ld:%02ld:%02ld ", elapsed / 3600, elapsed / 60 % 60, elapsed % 60);
    int m = vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, args);
    // vsnprintf returns the length the whole text would have had, so a cut text must be clamped.
    // With the 9-character prefix at most 4085 characters of text count, and the newline lands at
    // index 4094, within the array. A formatting error leaves just the prefix.
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : std::min(static_cast<size_t>(m), sizeof line - n - 2));
    line[len++] = '\n';
    logConsoleWrite(line, len);
}

void clientIoDebug(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debugOutput(fmt, ap);
    va_end(ap);
}

long run_log_test() {
    int64_t start = getUsSinceEpoch();
    // Goes to debugOutput and not through syslogOutput, so the measurement covers one formatted
    // console line and does not touch the sink's mutex.
    clientIoDebug("run_log_test: measure duration of console output");
    long took = static_cast<long>(getUsSinceEpoch() - start);
    clientIoDebug("run_log_test: logging to console takes %ldus", took);
    return took;
}

// The text is taken by its length and needs no terminating NUL. A stream other than stderr is
// flushed after each call, so its lines do not wait in the stdio buffer.
void dbgHandler(int /*level*/, const char *text, size_t length, void *stream) {
    if (stream == nullptr || stream == stderr) {
        logConsoleWrite(text, length);
        return;
    }
    auto *f = static_cast<FILE *>(stream);
    fwrite(text, 1, length, f);
    fflush(f);
}

void syslogOutput(int level, const char *messageId, const char *fmt, va_list args) {
    SinkState &s = sink();
    bool toConsole, toSyslog;
    LogContext *context = nullptr;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.console == ConsoleSpeed::unknown) {
            s.console = ConsoleSpeed::slow;  // until measured; keeps a nested line from measuring again
            // Console writing may take long, and a nested line through syslogOutput would block on
            // a mutex this thread already holds. Lines from other threads meanwhile see a slow
            // console.
            lock.unlock();
            long took = run_log_test();
            lock.lock();
            s.console = took < kFastConsoleUs ? ConsoleSpeed::fast : ConsoleSpeed::slow;
        }
        toSyslog = s.serverSet;
        // A slow console is skipped only when a server takes the lines; without one it still gets
        // them, as they would otherwise go nowhere.
        toConsole = s.console == ConsoleSpeed::fast || !toSyslog;
        // Made on the first line after a server is set and kept when the server changes; after
        // syslogClose the next such line makes a new one. The process id is copied here, so a
        // later change shows only in a new context.
        if (toSyslog && s.context == nullptr) {
            if (gethostname(s.hostName, sizeof s.hostName - 1) != 0) strcpy(s.hostName, "unknown");
            // gethostname need not terminate a name it had to cut.
            s.hostName[sizeof s.hostName - 1] = '\0';
            syslogInitWithCallback([](const char *data, size_t length) { syslogSend(data, length); });
            s.context = logContextInit("Tarvik", nullptr, s.hostName);
            if (s.context != nullptr) {
                strncpy4(s.context->procId, sizeof s.context->procId, tkRoot.processId != nullptr ? tkRoot.processId : "", 127);
                s.context->facility = LOG_DEFAULT_FACILITY;
            }
        }
        context = s.context;
    }
    if (toConsole) {
        // Formatting uses up a va_list, and both outputs may need the arguments, so each works on
        // its own copy.
        va_list copy;
        va_copy(copy, args);
        debugOutput(fmt, copy);
        va_end(copy);
    }
    if (toSyslog && context != nullptr) {
        va_list copy;
        va_copy(copy, args);
        // Level 0 becomes 4, warning among the syslog severities, and level 3 becomes 7, debug.
        // The mutex is released by now because syslogSend, the registered callback, takes it.
        syslogFull(context, level + 4, messageId, nullptr, fmt, copy);
        va_end(copy);
    }
}

// Returns 0 or a negative errno value. Failures are reported through logLibCompatFmt, since
// channelLog would lock the mutex held here a second time.
int syslogSend(const char *text, size_t length) {
    SinkState &s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.serverSet) return -EDESTADDRREQ;
    if (s.fd < 0) {
        // Non-blocking, so a full send buffer makes sendto fail and loses that datagram instead of
        // stalling the thread that logs.
        s.fd = socket(s.server.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            logLibCompatFmt("(%s) could not open a datagram socket: %s\n", __func__, strerror(errno));
            return -errno;
        }
        int size = 131072;
        // A refused buffer size is only reported; the socket is used with the size it has.
        if (setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
            logLibCompatFmt("(%s) uv_send_buffer_size(%d) failed\n", __func__, size);
    }
    if (sendto(s.fd, text, length, 0, reinterpret_cast<sockaddr *>(&s.server), s.serverLen) < 0) {
        // Saved first, because the logging call may change errno.
        int err = errno;
        logLibCompatFmt("(%s) uv_udp_send failed with %d", __func__, -err);
        return -err;
    }
    return 0;
}

int syslogServerSet(const char *host, const char *service) {
    SinkState &s = sink();
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    const char *family = "IPv4";
    hints.ai_family = AF_INET;
    // Resolving can wait on the network, so it runs before the mutex is taken. IPv6 is tried only
    // when IPv4 gives an error, and only the first address found is used.
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        hints.ai_family = AF_INET6;
        family = "IPv6";
        rc = getaddrinfo(host, service, &hints, &res);
    }
    if (rc != 0 || res == nullptr) {
        // A failed lookup also drops the server set before, so the line below goes to the console
        // alone.
        syslogServerRelease();
        channelLog(nullptr, 0, "%s: could not resolve host '%s'", __func__, host != nullptr ? host : "");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        memcpy(&s.server, res->ai_addr, res->ai_addrlen);
        s.serverLen = res->ai_addrlen;
        if (s.fd >= 0 && s.server.ss_family != res->ai_family) {
            close(s.fd);  // made for the other family
            s.fd = -1;
        }
        s.serverSet = true;
    }
    freeaddrinfo(res);
    // Logged after the lock's scope has ended, as syslogOutput takes the mutex; with the server
    // already set, this line is itself meant for it.
    if (strcmp(family, "IPv4") == 0)
        channelLog(nullptr, 0, "%s: %s:%s resolved as IPv4.", __func__, host, service);
    else
        channelLog(nullptr, 0, "%s: [%s]:%s resolved as IPv6.", __func__, host, service);
    return 0;
}

// Stops syslogOutput and syslogSend from using the server but keeps the socket and context for the
// next one. Until then lines go to the console, even a slow one.
void syslogServerRelease() {
    SinkState &s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.serverSet = false;
    s.serverLen = 0;
}

// Keeps the server address and serverSet, so a line logged afterwards opens the context and socket
// again.
void syslogClose() {
    SinkState &s = sink();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.fd >= 0) close(s.fd);
        s.fd = -1;
        if (s.context != nullptr) {
            syslogDestroy();
            logContextFree(s.context);
            s.context = nullptr;
        }
    }
    // Makes uv_run on the default loop return, so closing the log also ends the loop's run.
    // libuv's loop calls are not thread-safe, so this belongs on the loop thread.
    uv_stop(uv_default_loop());
}

}  // namespace tarvik
