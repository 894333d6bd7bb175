// The daemon's log writer: printf-style texts are cut into lines and each line
// becomes one syslog record at LOG_INFO. A text without a final line feed is kept
// and joined with the next call, so a line may be built by several calls.

#include "daemon/dorvel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// glibc's syslog drops a record without a word when nothing listens on its socket, so
// the writer asks the socket itself; the answer is kept for a second, because a probe
// per line would cost two system calls on every bus hop logged at level 4.
constexpr const char *kSyslogSocket = "/dev/log";  // where glibc's syslog sends
constexpr int64_t kSyslogProbeMs = 1000;

struct SyslogProbe {
    bool    probed;
    bool    reachable;
    int64_t atMs;  // monotonic time of the last probe
};
SyslogProbe syslogProbe;

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool syslogReachable() {
    int64_t now = monotonicMs();
    if (!syslogProbe.probed || now - syslogProbe.atMs >= kSyslogProbeMs) {
        syslogProbe.reachable = syslogSocketReachable(kSyslogSocket);
        syslogProbe.probed = true;
        syslogProbe.atMs = now;
    }
    return syslogProbe.reachable;
}

}  // namespace

bool syslogSocketReachable(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) return false;
    strcpy(address.sun_path, path);
    // The socket types glibc tries, in its order.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int rc = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        int error = errno;
        close(fd);
        if (rc == 0) return true;
        if (error != EPROTOTYPE) return false;
    }
    return false;
}

void logRecord(const char *line) {
    bool toSyslog = syslogReachable();
    if (toSyslog) syslog(LOG_INFO, "%s", line);
    if (!toSyslog || dorvelSettings.logStderr) {
        fputs(line, stderr);
        fflush(stderr);
    }
}

int _debug(int threshold, int level, const char *format, va_list arguments) {
    if (level == DORVEL_DEBUG_FREE) {
        debugBufferFree();
        return 0;
    }
    if (level > threshold) return 0;

    va_list counting;
    va_copy(counting, arguments);
    int n = vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (n < 0) return 0;

    size_t need = static_cast<size_t>(n);
    if (need >= debugBuffer.size - debugBuffer.length) {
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
    }
    char *start = debugBuffer.text;
    vsnprintf(start + debugBuffer.length, debugBuffer.size - debugBuffer.length, format,
              arguments);
    size_t total = debugBuffer.length + need;

    // Every piece that ends with a line feed is one record, line feed included.
    size_t pos = 0;
    while (pos < total) {
        char *lf = static_cast<char *>(memchr(start + pos, '\n', total - pos));
        if (lf == nullptr) break;
        char saved = lf[1];
        lf[1] = '\0';
        logRecord(start + pos);
        lf[1] = saved;
        pos = static_cast<size_t>(lf - start) + 1;
    }
    memmove(start, start + pos, total - pos);
    debugBuffer.length = total - pos;
    start[debugBuffer.length] = '\0';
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
