// The message bus and its delayed messages.

#include "daemon/bus.h"

#include <event2/event.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"
#include "daemon/launch.h"

namespace dorvel {

namespace {

// Carries text messages between senders and receivers named by address strings. sendMessage either
// delivers on the caller's stack, through callMessageHandler and distributeMessage, or copies the
// message into a BusTimer that libevent later hands to timerCb, which rejoins the same path.
// Pending records form one linked list, shared by scheduling, expiry, cancellation and shutdown,
// and a record owns its texts and its event. Delayed messages move only while the loop of
// dorvelLibEventBase runs.
constexpr char kLogSource[] = "dorvel";

// Pending delayed messages, appended at the tail.
BusTimer *dorvelTimers = nullptr;

// Depth of delay-0 deliveries currently on the stack.
int busNesting = 0;

BusReceiverFn defaultReceiver = nullptr;
BusShutdownFn shutdownHook = nullptr;

// Passing nullptr to a %s conversion is undefined behaviour, so log arguments that may be absent
// go through here.
const char *orNull(const char *text) { return text != nullptr ? text : "(null)"; }

void deliverToDefaultReceiver(const char *from, const char *to, const char *data, const char *info,
                              const char *counter) {
    if (defaultReceiver == nullptr) {
        DVLOG(1, "no receiver for to:%s from:%s; message dropped", to, from);
        return;
    }
    defaultReceiver(from, to, data, info, counter);
}

// Walks the links instead of the records, so the head needs no special case. A record that is not
// listed leaves the list unchanged.
void unlinkTimer(BusTimer *timer) {
    for (BusTimer **link = &dorvelTimers; *link != nullptr; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            // appendTimer relies on this when timerCb lists the record again. With A, B pending
            // and A taken out, a stale A->next would still name B, and appending A after B would
            // close a loop.
            timer->next = nullptr;
            return;
        }
    }
}

// The record must come with next at nullptr, as calloc and unlinkTimer leave it. The result is the
// list length with the new record counted, hence the start at 1.
int appendTimer(BusTimer *timer) {
    int count = 1;
    BusTimer **link = &dorvelTimers;
    while (*link != nullptr) {
        link = &(*link)->next;
        ++count;
    }
    *link = timer;
    return count;
}

// A negative delay is not a time in the past to libevent; it is taken as "as soon as
// the loop comes round", like the deferral of a too deeply nested message.
struct timeval delayToTimeval(int64_t delay) {
    struct timeval tv{};
    if (delay > 0) {
        // A delay of 2500 gives tv_sec 2 and, from the remainder 500, tv_usec 500000, so tv_usec
        // stays below one million.
        tv.tv_sec = static_cast<time_t>(delay / 1000);
        tv.tv_usec = static_cast<suseconds_t>((delay % 1000) * 1000);
    }
    return tv;
}

void scheduleMessage(const char *from, const char *to, const char *data, const char *info,
                     const char *counter, int64_t delay, int splitDataLines) {
    // The zeroed record lets freeTimer clean up after a copy that failed halfway, and leaves
    // restarts at 0, so the message expires once.
    auto *timer = static_cast<BusTimer *>(calloc(1, sizeof(BusTimer)));
    if (timer == nullptr) return;
    // The sender is copied twice because freeTimer releases name and from separately;
    // stopAndFreeTimer compares name.
    if (initParameter(&timer->name, from) < 0 || initParameter(&timer->from, from) < 0 ||
        initParameter(&timer->to, to) < 0 || initParameter(&timer->data, data) < 0 ||
        initParameter(&timer->info, info) < 0 || initParameter(&timer->counter, counter) < 0) {
        freeTimer(timer);
        return;
    }
    timer->timeout = delayToTimeval(delay);
    timer->splitDataLines = splitDataLines;
    timer->ev = evtimer_new(dorvelLibEventBase, timerCb, timer);
    if (timer->ev == nullptr) {
        freeTimer(timer);
        DVLOG(0, "can't create timer");
        return;
    }
    int rc = evtimer_add(timer->ev, &timer->timeout);
    if (rc != 0) {
        freeTimer(timer);
        DVLOG(0, "error in evtimer_add rc=%d", rc);
        return;
    }
    // Listing comes last, so the failure paths above can free the record without unlinking it.
    int count = appendTimer(timer);
    DVLOG(4, "timercount is %d", count);
}

// The "echo>" and "echo>>" sinks write to the path after the first ':'.
void writeEchoSink(const char *to, const char *data, const char *mode) {
    const char *colon = strchr(to, ':');
    // An address without a path is dropped silently. Only the first ':' separates, so "echo>:a:b"
    // writes to "a:b".
    if (colon == nullptr || colon[1] == '\0') return;
    FILE *file = fopen(colon + 1, mode);
    if (file == nullptr) return;
    fwrite(data, 1, strlen(data), file);
    fclose(file);
}

// The SNMP pipe is a fixed path in a shared directory: it is never followed through a
// symbolic link and only a regular file or a FIFO (without waiting for a reader) is
// written.
void writeSnmpPipe(const char *data) {
    int fd = open(dorvelSettings.snmpPipe,
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat st{};
    // The check is made on the open descriptor, not on the path, so the file examined is the one
    // written.
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        size_t length = strlen(data);
        size_t done = 0;
        while (done < length) {
            // A short write goes on from where it stopped. An error, which a full FIFO also gives
            // on this non-blocking descriptor, ends the loop and the rest of the text is lost.
            ssize_t n = write(fd, data + done, length - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    } else {
        DVLOG(0, "'%s' is not a regular file or FIFO; message dropped", dorvelSettings.snmpPipe);
    }
    close(fd);
}

}  // namespace

// The old value of the slot is overwritten, not freed, so the slot must not own a string when this
// is called.
int initParameter(char **slot, const char *text) {
    *slot = nullptr;
    if (text == nullptr) return 0;
    *slot = strdup(text);
    return *slot != nullptr ? 0 : -1;
}

void freeParameter(char **slot) {
    free(*slot);
    *slot = nullptr;
}

// dorvelTimers is not touched here: a listed record has to be unlinked first. A partly built
// record is accepted.
void freeTimer(BusTimer *timer) {
    if (timer == nullptr) return;
    // event_free also takes a pending event out of the loop, so timerCb cannot run later on the
    // freed record.
    if (timer->ev != nullptr) event_free(timer->ev);
    freeParameter(&timer->name);
    freeParameter(&timer->from);
    freeParameter(&timer->to);
    freeParameter(&timer->data);
    freeParameter(&timer->info);
    freeParameter(&timer->counter);
    free(timer);
}

void sendMessage(const char *file, const char *function, int line, const char *from,
                 const char *to, const char *data, const char *info, const char *counter,
                 int64_t delay, int splitDataLines) {
    DVLOG(4, "from:%s to:%s delay:%" PRId64 " data:'%s' info='%s' called from %s:%s[%4d]",
          orNull(from), orNull(to), delay, orNull(data), orNull(info), orNull(file),
          orNull(function), line);
    // With a limit of 48, depths 0 to 47 deliver here and the next nested send goes through a
    // timer. Negative delays are scheduled too. Deliveries made by timerCb do not raise the depth
    // themselves.
    if (delay == 0 && busNesting < BUS_MAX_NESTING) {
        // callMessageHandler may cut data into lines in place: it gets its own copy
        // only when that is asked for.
        if (splitDataLines && data != nullptr && strchr(data, '\n') != nullptr) {
            char *copy = strdup(data);
            if (copy == nullptr) return;
            ++busNesting;
            callMessageHandler(from, to, copy, splitDataLines, info, counter);
            --busNesting;
            free(copy);
            return;
        }
        ++busNesting;
        // The cast holds because a split flag of 0 keeps callMessageHandler from writing to data.
        // Text without a line feed comes this way even when splitting was asked for.
        callMessageHandler(from, to, const_cast<char *>(data), 0, info, counter);
        --busNesting;
        return;
    }
    if (delay == 0) DVLOG(4, "nesting depth %d reached; message deferred", busNesting);
    scheduleMessage(from, to, data, info, counter, delay, splitDataLines);
}

void callMessageHandler(const char *from, const char *to, char *data, int splitDataLines,
                        const char *info, const char *counter) {
    DVLOG(4, "from:%s to:%s data:'%s' splitDataLines:%d info:'%s'", orNull(from), orNull(to),
          orNull(data), splitDataLines, orNull(info));
    // Text without a line feed is not dropped but delivered whole below.
    if (splitDataLines && data != nullptr && strchr(data, '\n') != nullptr) {
        char *piece = data;
        // "a\n\nb\nc" gives three messages, "a", an empty one and "b"; "c" has no line feed after
        // it and is not sent.
        for (char *lf = strchr(piece, '\n'); lf != nullptr; lf = strchr(piece, '\n')) {
            *lf = '\0';
            distributeMessage(from, to, piece, info, counter);
            piece = lf + 1;
        }
        return;
    }
    distributeMessage(from, to, data, info, counter);
}

void busSetDefaultReceiver(BusReceiverFn receiver) { defaultReceiver = receiver; }

void busSetShutdownHook(BusShutdownFn hook) { shutdownHook = hook; }

void busShutdown() {
    // The hook stays set, so a second call would run it again.
    if (shutdownHook != nullptr) shutdownHook();
}

void distributeMessage(const char *from, const char *to, const char *data, const char *info,
                       const char *counter) {
    DVLOG(4, "from:%s to:%s data:'%s' info:'%s'", orNull(from), orNull(to), orNull(data),
          orNull(info));
    if (from == nullptr || to == nullptr || data == nullptr) return;

    // Nearly every message goes to a script or an IP peer: the first byte settles most
    // comparisons, so a script's address is compared with none of the names.
    if ((to[0] == 'l' || to[0] == 'L') && strncasecmp(to, "launch", 6) == 0) {
        // This prefix matches in upper or lower case, unlike the others, and the launcher gets
        // neither info nor counter.
        handleDorvelMessageLaunch(from, to, data);
    } else if ((to[0] == 'U' && strncmp(to, "UDP", 3) == 0) || (to[0] == 'T' && strncmp(to, "TCP", 3) == 0) ||
               (to[0] == 'S' && strncmp(to, "SSL", 3) == 0) || (to[0] == 'i' && to[1] == 'p')) {
        sendIpMessage(from, to, data, info);
    } else if (to[0] == 'e' && strncmp(to, "echo>>", 6) == 0) {
        // The longer prefix is tested first: "echo>>" also matches "echo>", whose mode "w" would
        // empty the file.
        writeEchoSink(to, data, "a");
    } else if (to[0] == 'e' && strncmp(to, "echo>", 5) == 0) {
        writeEchoSink(to, data, "w");
    } else if (to[0] == 's' && strncmp(to, "snmp", 4) == 0) {
        writeSnmpPipe(data);
    } else {
        deliverToDefaultReceiver(from, to, data, info, counter);
    }
}

void timerCb(int socket, short events, void *arg) {
    (void)socket;
    (void)events;
    auto *timer = static_cast<BusTimer *>(arg);
    // An event that is armed again by now keeps its record listed for the later expiry.
    if (evtimer_pending(timer->ev, nullptr)) {
        DVLOG(4, "%p timer=%s from:%s to:%s restarts:%d data:'%s' is pending", arg,
              orNull(timer->name), orNull(timer->from), orNull(timer->to), timer->restarts,
              orNull(timer->data));
        return;
    }
    DVLOG(4, "%p timer=%s from:%s to:%s restarts:%d data:'%s' ", arg, orNull(timer->name),
          orNull(timer->from), orNull(timer->to), timer->restarts, orNull(timer->data));
    // The record leaves the list before delivery, because a receiver may call stopAndFreeTimer,
    // which could otherwise free the texts still in use below.
    unlinkTimer(timer);
    if (timer->from != nullptr && timer->to != nullptr && timer->data != nullptr)
        callMessageHandler(timer->from, timer->to, timer->data, timer->splitDataLines,
                           timer->info, timer->counter);
    // With restarts at 2 the expiries see 2, 1 and 0: the first two arm the event again and the
    // third frees the record.
    if (timer->restarts < 1) {
        freeTimer(timer);
        return;
    }
    --timer->restarts;
    if (evtimer_add(timer->ev, &timer->timeout) != 0) {
        DVLOG(0, "error in evtimer_add for timer=%s", orNull(timer->name));
        freeTimer(timer);
        return;
    }
    appendTimer(timer);
}

void stopAndFreeTimer(const char *address) {
    DVLOG(9, "mask:'%s'", orNull(address));
    BusTimer **link = &dorvelTimers;
    while (*link != nullptr) {
        BusTimer *timer = *link;
        DVLOG(9, "%p timer=%s to:%s", static_cast<void *>(timer), orNull(timer->name),
              orNull(timer->to));
        bool taken = timer->name != nullptr && strcmp(timer->name, BUS_TIMER_SENDER) == 0 &&
                     (address == nullptr ||
                      (timer->to != nullptr && strcmp(timer->to, address) == 0));
        // A record whose event cannot be removed stays listed.
        if (taken && event_del(timer->ev) == 0) {
            *link = timer->next;
            DVLOG(9, "%p freed", static_cast<void *>(timer));
            freeTimer(timer);
            // *link already names the following record, while &timer->next would lie in freed
            // memory.
            continue;
        }
        link = &timer->next;
    }
}

void busFreeAllTimers() {
    while (dorvelTimers != nullptr) {
        BusTimer *timer = dorvelTimers;
        // The head moves on before the record is freed, since next is read from it.
        dorvelTimers = timer->next;
        freeTimer(timer);
    }
}

// dorvelTimers keeps ownership of the returned record. The pointer ends with the last expiry or an
// earlier cancellation, so the caller must not free it.
BusTimer *addTimer(const char *name, long seconds, long microseconds, int restarts) {
    auto *timer = static_cast<BusTimer *>(calloc(1, sizeof(BusTimer)));
    if (timer == nullptr) return nullptr;
    if (initParameter(&timer->name, name) < 0) {
        freeTimer(timer);
        return nullptr;
    }
    timer->timeout.tv_sec = seconds;
    timer->timeout.tv_usec = microseconds;
    timer->restarts = restarts;
    timer->ev = evtimer_new(dorvelLibEventBase, timerCb, timer);
    if (timer->ev == nullptr || evtimer_add(timer->ev, &timer->timeout) != 0) {
        DVLOG(0, "can't create timer");
        freeTimer(timer);
        return nullptr;
    }
    appendTimer(timer);
    return timer;
}

int busTimerCount() {
    int count = 0;
    for (const BusTimer *t = dorvelTimers; t != nullptr; t = t->next) ++count;
    return count;
}

// The pointer holds only until that record expires or is cancelled.
const BusTimer *busFirstTimer() { return dorvelTimers; }

}  // namespace dorvel
