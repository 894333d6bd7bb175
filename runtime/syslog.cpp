/*
 * Formats a message into a header and text, sends it as one or more datagrams through a single
 * shared output, and parses received datagrams back into fields. Sending runs through syslogFull:
 * buildHeader writes the front once, then assembleDatagram joins it with each piece of text while
 * outputMutex is held. Structured data is kept as lists of elements and parameters, which an
 * SdWriter walk turns into text for both headers and getSDString. Functions that replace or close
 * the output take readMutex before outputMutex; syslogRead keeps that order but waits for data
 * under readMutex alone, so loggers are not held up by a reader.
 */
#include "runtime/syslog.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/my_malloc.h"
#include "runtime/sktcompat.h"
#include "runtime/strings.h"
#include "runtime/thread.h"
#include "runtime/time.h"

namespace tarvik {

namespace {

// The single process-wide output.
struct SyslogContext {
    int32_t listenPort;
    ScSocket *listenSocket;  // read by syslogRead
    int32_t serverPort;
    char serverName[512];
    ScSocket *peerSocket;  // aimed at the server
    SyslogSendFn send;     // wins over the peer socket
};

SyslogContext *syslogContext = nullptr;

// Guards syslogContext and serialises the hand-out of datagrams. Recursive, so a send callback
// that logs again does not dead-lock.
TcMutex *outputMutex() {
    // C++ runs the initialiser of a local static once even when several threads arrive together,
    // so the mutex is ready before the first caller can lock it.
    static TcMutex *m = [] {
        static TcMutex mutex;
        tcInitMutex(&mutex);
        return &mutex;
    }();
    return m;
}

// Held by syslogRead across its wait, and by whoever closes or replaces the listen socket, so
// that the socket is never closed under a waiting reader. Taken before outputMutex.
TcMutex *readMutex() {
    static TcMutex *m = [] {
        static TcMutex mutex;
        tcInitMutex(&mutex);
        return &mutex;
    }();
    return m;
}

constexpr int kMaxRfc3164Size = 1024;
constexpr int kReadWaitMs = 100;
constexpr const char *kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The defaults that stand in for a NULL context.
constexpr LogContext kDefaultContext = {LOG_DEFAULT_FACILITY, "-", "-", "", 0, 0,
                                        LOG_DEFAULT_MAX_MESSAGE_SIZE, LOG_DEFAULT_FLAGS};

// An empty field would leave two blanks in a row, and a reader that splits on blanks would then
// take each later field for the one before it.
const char *orNil(const char *field) { return field[0] != '\0' ? field : "-"; }

// Requires both locks.
void destroyLocked() {
    // The pointer is cleared at the end, so a second call does nothing and loggers see that there
    // is no output.
    if (syslogContext == nullptr) return;
    scDestroy(syslogContext->listenSocket);
    scDestroy(syslogContext->peerSocket);
    MY_FREE(syslogContext);
    syslogContext = nullptr;
}

// ---- Structured data text ----

// Appends into a fixed buffer, always terminated, while counting the whole length, so one
// walk both measures and writes.
struct SdWriter {
    char *buf;    // NULL: measure only
    size_t size;  // capacity including the NUL
    size_t len;   // characters the whole text needs
};

// len grows by the full n even when little or nothing is copied, which lets a caller compare it
// with size to detect a cut. With size 8, len 5 and n 4, room is 2: two characters are copied, the
// NUL goes to index 7 and len becomes 9. Later calls then copy nothing, because len + 1 is no
// longer below size.
void sdPut(SdWriter *w, const char *text, size_t n) {
    if (w->buf != nullptr && w->len + 1 < w->size) {
        size_t room = w->size - 1 - w->len;
        memcpy(w->buf + w->len, text, std::min(n, room));
        w->buf[std::min(w->len + n, w->size - 1)] = '\0';
    }
    w->len += n;
}

void sdPutc(SdWriter *w, char c) { sdPut(w, &c, 1); }

// Accepts printable ASCII without the blank and without the characters that delimit or escape
// structured data. The parameter must be unsigned: bytes from 128 up would otherwise be negative
// on platforms with a signed char.
bool nameKeeps(unsigned char c) {
    return c > 32 && c < 127 && c != '=' && c != '"' && c != '\\' && c != ']';
}

// Writes the name without the characters an SD-NAME cannot hold, at most 31 of them.
size_t escapeSDParamName(SdWriter *w, const char *name) {
    size_t kept = 0;
    for (const char *c = name; *c != '\0' && kept < 31; c++) {
        if (!nameKeeps(static_cast<unsigned char>(*c))) continue;
        if (w != nullptr) sdPutc(w, *c);
        kept++;
    }
    return kept;
}

// Escapes '"' and ']' with a backslash; a backslash that already escapes '"', '\' or ']'
// passes as a pair, any other is doubled.
void escapeSDparamValue(SdWriter *w, const char *value) {
    // The value a"b\c\] comes out as a\"b\\c\]: the quote gains a backslash, the backslash before
    // c is doubled, and the last two characters pass as a pair. Looking at c[1] stays inside the
    // string, since at the last character it is the NUL, and a trailing backslash is therefore
    // doubled.
    for (const char *c = value; *c != '\0'; c++) {
        if (*c == '"' || *c == ']') {
            sdPutc(w, '\\');
            sdPutc(w, *c);
        } else if (*c == '\\') {
            if (c[1] == '"' || c[1] == '\\' || c[1] == ']') {
                sdPut(w, c, 2);
                c++;
            } else {
                sdPut(w, "\\\\", 2);
            }
        } else {
            sdPutc(w, *c);
        }
    }
}

// Both the check before an element's opening bracket and the writing of its parameters use this
// test. They must agree, or an element could be written with no parameter inside its brackets.
bool paramGivesText(const SdParam *p) {
    return p->value != nullptr && p->value[0] != '\0' && escapeSDParamName(nullptr, p->name) > 0;
}

void getSDParamString(SdWriter *w, const SdParam *p) {
    escapeSDParamName(w, p->name);
    sdPut(w, "=\"", 2);
    escapeSDparamValue(w, p->value);
    sdPutc(w, '"');
}

int concatSDParamStringsCb(ListHead *, void *element, void *arg) {
    auto *p = static_cast<SdParam *>(element);
    // A skipped parameter must return before the blank is written, or it would leave a stray
    // separator. Returning 0 here and below keeps the list walk going; a non-zero result ends it.
    if (!paramGivesText(p)) return 0;
    auto *w = static_cast<SdWriter *>(arg);
    sdPutc(w, ' ');
    getSDParamString(w, p);
    return 0;
}

int anyParamGivesTextCb(ListHead *, void *element, void *) {
    return paramGivesText(static_cast<SdParam *>(element)) ? 1 : 0;
}

void getSDElementString(SdWriter *w, SdElement *e) {
    if (e->sdId[0] == '\0') return;
    // The parameters are searched before anything is written, because the writer cannot take back
    // a bracket. An element whose parameters all have empty values or unusable names thus leaves
    // no trace in the text.
    if (listForEachElementCall(&e->params, anyParamGivesTextCb, nullptr) == nullptr) return;
    sdPutc(w, '[');
    sdPut(w, e->sdId, strlen(e->sdId));
    listForEachElementCall(&e->params, concatSDParamStringsCb, w);
    sdPutc(w, ']');
}

int concatSDElementStringsCb(ListHead *, void *element, void *arg) {
    getSDElementString(static_cast<SdWriter *>(arg), static_cast<SdElement *>(element));
    return 0;
}

void writeSDString(SdWriter *w, ListHead *sd) {
    if (sd != nullptr) listForEachElementCall(sd, concatSDElementStringsCb, w);
}

int cmpSDParamByNameCb(ListHead *, void *element, void *arg) {
    return strcmp(static_cast<SdParam *>(element)->name, static_cast<const char *>(arg)) == 0;
}

int cmpSDElemByIdCb(ListHead *, void *element, void *arg) {
    return strcmp(static_cast<SdElement *>(element)->sdId, static_cast<const char *>(arg)) == 0;
}

int isElementCb(ListHead *, void *element, void *arg) { return element == arg; }

// The parameter must already be unlinked from its element, since its list link lies in the memory
// released here.
void freeParam(SdParam *p) {
    MY_FREE(p->value);
    MY_FREE(p);
}

void freeElement(SdElement *e) {
    while (void *p = listRemoveFirst(&e->params)) freeParam(static_cast<SdParam *>(p));
    MY_FREE(e);
}

SdElement *newElement(ListHead *sd, const char *sdId, bool reserved) {
    // These characters would end the element or its SD-ID early in the text, and the SD-ID is
    // later written without escaping, so they have to be refused here.
    if (sdId == nullptr || strpbrk(sdId, "]\" ") != nullptr) return nullptr;
    bool hasAt = strchr(sdId, '@') != nullptr;
    if (reserved && hasAt) return nullptr;
    auto *e = static_cast<SdElement *>(MY_CALLOC(1, sizeof(SdElement)));
    if (e == nullptr) return nullptr;
    listInitHead(&e->params, nullptr, nullptr, nullptr);
    if (reserved || hasAt)
        strncpy4(e->sdId, sizeof(e->sdId), sdId, 0);
    else
        snprintf(e->sdId, sizeof(e->sdId), "%s@%d", sdId, SYSLOG_ENTERPRISE_NUMBER);
    // The search uses the stored form, after the suffix and the cut to 31 characters, so two long
    // SD-IDs that differ only later count as the same. It runs before the insertion; afterwards it
    // could find the new element itself.
    if (sd != nullptr) {
        if (void *old = listForEachElementCall(sd, cmpSDElemByIdCb, e->sdId))
            syslogSDElementFree(sd, static_cast<SdElement *>(old));
        listInsertAtTail(sd, e);
    }
    return e;
}

// ---- Datagram building ----

// Builds the header of the context's form into buf. Returns its length, or -1 when it does
// not fit. *limit is lowered for the RFC 3164 form.
int buildHeader(char *buf, size_t size, const LogContext *c, int pri, const char *msgId,
                ListHead *sd, ssize_t *limit) {
    timeval now = logNow();
    time_t seconds = now.tv_sec;
    struct tm tm;
    int n;
    // The bare form carries only the priority: the message id and the structured data are not
    // written.
    if (c->bare) {
        n = snprintf(buf, size, "<%d> ", pri);
    } else if (c->rfc3164) {
        if (localtime_portable(&seconds, &tm) == nullptr) return -1;
        char host[256];
        if (c->hostName[0] != '\0') {
            strncpy4(host, sizeof(host), c->hostName, 0);
        } else if (gethostname(host, sizeof(host)) != 0) {
            strncpy4(host, sizeof(host), "unknown", 0);
        }
        // POSIX leaves it open whether gethostname terminates a name it had to cut, so the last
        // byte is set by hand.
        host[sizeof(host) - 1] = '\0';
        // A day below 10 gets an extra blank instead of a zero, which keeps the date column at a
        // fixed width: "Jan  5" is as long as "Jan 15".
        n = snprintf(buf, size, "<%d>%s %s%d %02d:%02d:%02d %s %s ", pri,
                     kMonthNames[tm.tm_mon % 12], tm.tm_mday < 10 ? " " : "", tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, host, msgId);
        if (*limit > kMaxRfc3164Size) *limit = kMaxRfc3164Size;
    } else {
        if (gmtime_portable(&seconds, &tm) == nullptr) return -1;
        // Microseconds are divided down to milliseconds, not rounded: 45678 gives 45 and prints as
        // .045.
        n = snprintf(buf, size, "<%d>%d %04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s %s %s %s ", pri, 1,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, static_cast<int>(now.tv_usec / 1000), orNil(c->hostName),
                     orNil(c->appName), orNil(c->procId), msgId);
        // snprintf returns the length it wanted, not the length it wrote. Without this check, buf
        // + n could point past the buffer and size - n could wrap to a huge capacity for the
        // writer.
        if (n < 0 || static_cast<size_t>(n) >= size) return -1;
        SdWriter w = {buf + n, size - static_cast<size_t>(n), 0};
        writeSDString(&w, sd);
        if (w.len == 0) sdPutc(&w, '-');
        sdPutc(&w, ' ');
        // w.len is the length needed, which may exceed what was stored. Capping it at size keeps
        // the cast to int in range, and an overlong text still fails the check below because n
        // then reaches size.
        n += static_cast<int>(std::min(w.len, size));
    }
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

// Assembles one datagram from header and piece into out (SYSLOG_MAX_DATAGRAM_TEXT + 3 bytes)
// and returns its length with the NUL.
size_t assembleDatagram(char *out, const char *header, size_t headerLen, const char *piece,
                        size_t pieceLen, ssize_t limit, int32_t flags) {
    // Header and piece together stop at 1499 characters, so the line feed and the NUL bring the
    // result to 1501 at most, within the caller's 1502 bytes. A header that fills the space alone
    // leaves take at 0.
    size_t n = std::min(headerLen, static_cast<size_t>(SYSLOG_MAX_DATAGRAM_TEXT));
    memcpy(out, header, n);
    size_t take = std::min(pieceLen, SYSLOG_MAX_DATAGRAM_TEXT - n);
    memcpy(out + n, piece, take);
    n += take;
    if ((flags & LOGFLAG_MARK_CUT) && static_cast<ssize_t>(n) >= limit) {
        // Five bytes are kept back for "...\n" and the NUL, so a marked datagram is exactly limit
        // bytes long: with a limit of 1024 the text is cut at 1019, the mark ends at 1023 and the
        // NUL makes 1024. With a limit of 5 or less, only the mark remains.
        n = limit > 5 ? static_cast<size_t>(limit - 5) : 0;
        memcpy(out + n, "...\n", 4);
        n += 4;
    } else if (n == 0 || out[n - 1] != '\n') {
        out[n++] = '\n';
    }
    out[n++] = '\0';
    return n;
}

}  // namespace

// ---- Output ----

void syslogInit(int listenPort, const char *serverName, int serverPort) {
    auto *c = static_cast<SyslogContext *>(MY_CALLOC(1, sizeof(SyslogContext)));
    if (c != nullptr && serverName != nullptr) {
        // Resolving a name may take long: done before the locks, so loggers never wait on it.
        strncpy4(c->serverName, sizeof(c->serverName), serverName, 0);
        c->peerSocket = scUdpPeer(nullptr, c->serverName, serverPort);
    }
    TcLock readLock(readMutex());
    TcLock lock(outputMutex());
    // The old output goes even if the allocation above failed; the function then returns with no
    // output installed.
    destroyLocked();
    if (c == nullptr) return;
    c->listenPort = listenPort;
    // Bound only after the old context released its socket, which may hold the same port.
    if (listenPort != 0) c->listenSocket = scUdpListen(nullptr, listenPort);
    c->serverPort = serverPort;
    syslogContext = c;
}

void syslogInitWithCallback(SyslogSendFn send) {
    TcLock readLock(readMutex());
    TcLock lock(outputMutex());
    destroyLocked();
    // The zeroed allocation leaves both sockets NULL, so the callback is the sole way out.
    auto *c = static_cast<SyslogContext *>(MY_CALLOC(1, sizeof(SyslogContext)));
    if (c == nullptr) return;
    c->send = send;
    syslogContext = c;
}

void syslogDeinit() {
    TcLock readLock(readMutex());
    TcLock lock(outputMutex());
    if (syslogContext == nullptr) return;
    scClose(syslogContext->listenSocket);
    scClose(syslogContext->peerSocket);
    syslogContext->send = nullptr;
}

void syslogDestroy() {
    TcLock readLock(readMutex());
    TcLock lock(outputMutex());
    destroyLocked();
}

ssize_t syslogFull(const LogContext *context, int severity, const char *msgId, ListHead *sd,
                   const char *format, va_list args) {
    if (format == nullptr) return -1;
    const LogContext *c = context != nullptr ? context : &kDefaultContext;
    // A message id must fill its field: an empty one would shift every field behind it.
    if (msgId == nullptr || msgId[0] == '\0') msgId = "-";
    ssize_t limit = c->maxMessageSize > 0 ? c->maxMessageSize : SYSLOG_BUFFER_SIZE;
    // The priority packs the facility above three bits of severity: facility 16 and severity 6
    // give 16 * 8 + 6 = 134, which severityFacilityFromPri splits again. A facility of 0 in the
    // context means "not set" and selects the default.
    int pri = (c->facility != 0 ? c->facility : LOG_DEFAULT_FACILITY) * 8 + severity;

    char header[SYSLOG_BUFFER_SIZE];
    int headerLen = buildHeader(header, sizeof(header), c, pri, msgId, sd, &limit);
    // Checked after buildHeader because the RFC 3164 form may have lowered limit in the meantime.
    if (headerLen <= 0 || headerLen >= limit) return -1;

    char text[SYSLOG_BUFFER_SIZE];
    int formatted = vsnprintf(text, sizeof(text), format, args);
    if (formatted < 0) return -1;
    // vsnprintf reports the full length even when the text was cut, so it is brought down to the
    // 4095 characters the buffer really holds.
    size_t textLen = std::min(static_cast<size_t>(formatted), sizeof(text) - 1);

    char datagram[SYSLOG_MAX_DATAGRAM_TEXT + 3];
    // Formatting is finished before this point, which keeps the time under the lock short. The
    // lock is then held until the return, so out stays valid and the lines of one message are not
    // mixed with those of another thread.
    TcLock lock(outputMutex());
    SyslogContext *out = syslogContext;
    bool hasOutput = out != nullptr && (out->send != nullptr || scGetSocket(out->peerSocket) >= 0);
    ssize_t total = 0;
    auto handOut = [&](const char *piece, size_t pieceLen) {
        size_t n = assembleDatagram(datagram, header, static_cast<size_t>(headerLen), piece,
                                    pieceLen, limit, c->flags);
        if (!hasOutput) return;
        if (out->send != nullptr) out->send(datagram, n);
        else (void)scWrite(out->peerSocket, datagram, static_cast<int32_t>(n));  // UDP: a lost line stays lost
        total += static_cast<ssize_t>(n);
    };
    // Without the flag an empty text still gives one datagram, made of the header and a line feed.
    // With the flag it gives none, and the result is 0 if there is an output.
    if ((c->flags & LOGFLAG_LINE_PER_MESSAGE) == 0) {
        handOut(text, textLen);
    } else {
        // A line ends at LF or CR; CR LF and LF CR count as one end.
        const char *p = text;
        const char *end = text + textLen;
        // The text "a\r\nb\n\nc" gives four pieces: "a", "b", an empty one and "c". CR LF is
        // skipped as one end because the two differ, while LF LF counts as two. A line end at the
        // very end of the text starts no further piece.
        while (p < end) {
            const char *e = p;
            while (e < end && *e != '\n' && *e != '\r') e++;
            handOut(p, static_cast<size_t>(e - p));
            if (e < end) {
                char first = *e++;
                if (e < end && (*e == '\n' || *e == '\r') && *e != first) e++;
            }
            p = e;
        }
    }
    return hasOutput ? total : -1;
}

ssize_t syslog(const LogContext *context, int severity, const char *msgId, const char *format,
               va_list args) {
    return syslogFull(context, severity, msgId, nullptr, format, args);
}

ssize_t syslogSimple(int severity, const char *format, va_list args) {
    return syslogFull(nullptr, severity, nullptr, nullptr, format, args);
}

// ---- Structured data ----

ListHead *syslogStructuredDataInit() {
    auto *sd = static_cast<ListHead *>(MY_CALLOC(1, sizeof(ListHead)));
    if (sd != nullptr) listInitHead(sd, nullptr, nullptr, nullptr);
    return sd;
}

void syslogStructuredDataFree(ListHead *sd) {
    if (sd == nullptr) return;
    while (void *e = listRemoveFirst(sd)) freeElement(static_cast<SdElement *>(e));
    MY_FREE(sd);
}

SdElement *syslogSDElementInit(ListHead *sd, const char *sdId) {
    return newElement(sd, sdId, false);
}

SdElement *syslogSDElementInitReservedId(ListHead *sd, const char *sdId) {
    return newElement(sd, sdId, true);
}

void syslogSDElementFree(ListHead *sd, SdElement *element) {
    if (element == nullptr) return;
    // Membership is tested first because an element made without a list, or held by a different
    // one, must not be unlinked from this one.
    if (sd != nullptr && listForEachElementCall(sd, isElementCb, element) != nullptr)
        listRemoveElement(sd, element);
    freeElement(element);
}

SdParam *syslogSDParamInit(SdElement *element, const char *name, const char *value) {
    if (name == nullptr || value == nullptr) return nullptr;
    if (element != nullptr && element->sdId[0] == '\0') return nullptr;
    auto *p = static_cast<SdParam *>(MY_CALLOC(1, sizeof(SdParam)));
    if (p == nullptr) return nullptr;
    strncpy4(p->name, sizeof(p->name), name, 0);
    p->value = MY_STRDUP(value);
    // The value is owned by the parameter, so a parameter without its copy is released at once and
    // is never linked into an element.
    if (p->value == nullptr) {
        MY_FREE(p);
        return nullptr;
    }
    if (element != nullptr) {
        // The comparison uses the stored name, so names that agree in their first 31 characters
        // replace each other. The new parameter goes to the tail and does not take over the old
        // one's position.
        if (void *old = listForEachElementCall(&element->params, cmpSDParamByNameCb, p->name))
            freeParam(static_cast<SdParam *>(listRemoveElement(&element->params, old)));
        listInsertAtTail(&element->params, p);
    }
    return p;
}

void syslogSDParamFree(SdElement *element, SdParam *param) {
    if (param == nullptr) return;
    if (element != nullptr) {
        if (void *held = listForEachElementCall(&element->params, cmpSDParamByNameCb, param->name)) {
            freeParam(static_cast<SdParam *>(listRemoveElement(&element->params, held)));
            // The held parameter may be param itself, so going on to the release below would free
            // it twice.
            return;
        }
    }
    freeParam(param);
}

// The first walk only counts and the second writes into a block of exactly that size plus the NUL,
// so the list must not change between the two.
char *getSDString(ListHead *sd) {
    SdWriter measure = {nullptr, 0, 0};
    writeSDString(&measure, sd);
    if (measure.len == 0) return nullptr;
    auto *text = static_cast<char *>(MY_MALLOC(measure.len + 1));
    if (text == nullptr) return nullptr;
    SdWriter w = {text, measure.len + 1, 0};
    text[0] = '\0';
    writeSDString(&w, sd);
    return text;
}

// ---- Reading ----

SyslogFacilitySeverity severityFacilityFromPri(int pri) { return {pri >> 3, pri & 7}; }

int syslogRead(int *facility, int *severity, timeval *time, char *host, size_t hostSize,
               char *app, size_t appSize, char *procId, size_t procIdSize, char *msgId,
               size_t msgIdSize, char *message, size_t messageSize) {
    // The minimum of 2 comes from the scan widths below: a buffer of 1 would give a width of 0,
    // which scanf does not allow. Size 2 gives width 1 and leaves room for the NUL.
    if (facility == nullptr || severity == nullptr || time == nullptr || host == nullptr ||
        app == nullptr || procId == nullptr || msgId == nullptr || message == nullptr ||
        hostSize < 2 || appSize < 2 || procIdSize < 2 || msgIdSize < 2 || messageSize < 2)
        return -1;

    char buf[SYSLOG_BUFFER_SIZE + 2];
    int n;
    {
        // Held through both the wait and the read, so a thread that wants to replace or close the
        // output may have to wait for up to the read timeout. outputMutex is needed just long
        // enough to fetch the pointer.
        TcLock readLock(readMutex());
        ScSocket *listen = nullptr;
        {
            TcLock lock(outputMutex());
            if (syslogContext != nullptr) listen = syslogContext->listenSocket;
        }
        n = scWaitRead(listen, kReadWaitMs);
        if (n <= 0) return n;
        n = scRead(listen, buf, SYSLOG_BUFFER_SIZE + 1);
        if (n <= 0) return n;
    }
    buf[std::min(n, SYSLOG_BUFFER_SIZE)] = '\0';

    // No field can be longer than the datagram, so wider widths gain nothing.
    auto width = [](size_t size) { return static_cast<int>(std::min<size_t>(size - 1, SYSLOG_BUFFER_SIZE)); };
    char pattern[160];
    // The widths are written into the pattern because scanf cannot take them as arguments; a
    // 256-byte host buffer becomes %255s. Doubled percent signs survive snprintf as single ones
    // for the later sscanf.
    snprintf(pattern, sizeof(pattern),
             "<%%d>1 %%04d-%%02d-%%02dT%%02d:%%02d:%%lf%%%ds %%%ds %%%ds %%%ds %%%ds %%n", 31,
             width(hostSize), width(appSize), width(procIdSize), width(msgIdSize));
    int pri = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, pos = 0;
    double seconds = 0;
    char zone[32] = "";
    int fields = sscanf(buf, pattern, &pri, &year, &month, &day, &hour, &minute, &seconds, zone,
                        host, app, procId, msgId, &pos);
    // %n is not counted in the result, so 12 covers the fields from the priority to the message
    // id, and pos shows that the scan got past them. The text buffers may be partly filled when
    // this fails, whereas time, facility and severity are set only after every check has passed.
    if (fields != 12 || pos <= 0) {
        if (libCompatLogContext.level > 1)
            logLibCompatFmt("sscanf returned %d in %s line %d\n", fields, "syslog.c", 1017);
        return 0;
    }
    SyslogFacilitySeverity fs = severityFacilityFromPri(pri);

    int zoneHours = 0, zoneMinutes = 0;
    if (strcmp(zone, "Z") != 0) {
        int got = sscanf(zone, "%d:%d", &zoneHours, &zoneMinutes);
        if (got != 2) {
            if (libCompatLogContext.level > 1)
                logLibCompatFmt("sscanf returned %d in %s line %d\n", got, "syslog.c", 988);
            return 0;
        }
        // The sign stands before the hours and also governs the minutes; the text's own sign
        // counts, since "-00" reads as 0.
        if (zone[0] == '-') {
            zoneHours = -std::abs(zoneHours);
            zoneMinutes = -std::abs(zoneMinutes);
        }
    }
    // Seconds up to just below 61 let a leap second through. Written as a negated range, the test
    // also refuses NaN, which %lf can read and which fails both comparisons.
    if (!(seconds >= 0 && seconds < 61)) return 0;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = static_cast<int>(seconds);
    time_t utc = timegm_portable(&tm);
    if (utc == -1) return 0;
    // Rounded in double precision: six fraction digits survive exactly.
    long micros = std::lround((seconds - tm.tm_sec) * 1e6);
    // The offset is subtracted to get back to UTC: "-05:30" becomes -5 and -30, so 18000 + 1800 =
    // 19800 seconds are added, and 12:00 local time turns into 17:30.
    time->tv_sec = utc - static_cast<time_t>(zoneHours) * 3600 - static_cast<time_t>(zoneMinutes) * 60;
    // A fraction such as .9999999 rounds to 1000000, which is outside the range of tv_usec; it is
    // held at 999999 and not carried into the seconds.
    time->tv_usec = std::min(micros, 999999L);
    *facility = fs.facility;
    *severity = fs.severity;

    if (strcmp(host, "-") == 0) host[0] = '\0';
    if (strcmp(app, "-") == 0) app[0] = '\0';
    if (strcmp(procId, "-") == 0) procId[0] = '\0';

    const char *text = buf + pos;
    if (strncmp(text, "- ", 2) == 0) text += 2;
    size_t len = strlen(text);
    if (len < messageSize) {
        memcpy(message, text, len + 1);
    } else {
        memcpy(message, text, messageSize - 1);
        message[messageSize - 1] = '\0';
        // The dots replace the last three characters kept. For a 12-character text and a
        // messageSize of 10, nine are copied and indexes 6 to 8 become dots, leaving six of the
        // text. Sizes 2 and 3 have no room for them and are cut without a mark.
        if (messageSize > 3) memcpy(message + messageSize - 4, "...", 3);
    }
    return 1;
}

}  // namespace tarvik
