#pragma once
// The message bus. sendMessage is the only way to post a message: without delay it is
// delivered at once, on the sender's stack; with a delay a one-shot timer on
// dorvelLibEventBase holds it. The receiver is chosen by the prefix of "to" alone.

#include <sys/time.h>

#include <cstdint>

struct event;

namespace dorvel {

// Delay-0 deliveries nest on the sender's stack (a script's run posting to another
// script that posts again ...). Beyond this depth a message goes through a 0 ms timer,
// so a long chain cannot exhaust the stack.
constexpr int BUS_MAX_NESTING = 48;

// The sender name that makes a delayed message cancellable by stopAndFreeTimer.
constexpr const char BUS_TIMER_SENDER[] = "timer";

// One pending delayed message (or a bare timer from addTimer), owned by dorvelTimers.
struct BusTimer {
    BusTimer      *next;
    char          *name;        // copy of the sender; "timer" makes it cancellable
    event         *ev;          // one-shot timer calling timerCb with this record
    struct timeval timeout;     // delay split into seconds and microseconds
    int            restarts;    // re-arms left after expiry; 0 for messages
    char          *from;        // heap copies; absent stays nullptr
    char          *to;
    char          *data;
    char          *info;
    char          *counter;
    int            splitDataLines;
};

// The receiver of every message whose "to" no built-in receiver claims: the script
// instances, connected by main(). Without one such a message is dropped with a log line.
using BusReceiverFn = void (*)(const char *from, const char *to, const char *data, const char *info,
                               const char *counter);
void busSetDefaultReceiver(BusReceiverFn receiver);

// What shutdown calls once the IP transport has stopped, before the launcher and the bus
// timers go: it retires what the default receiver keeps (the script instances).
using BusShutdownFn = void (*)();
void busSetShutdownHook(BusShutdownFn hook);
// busShutdown runs the shutdown hook, when one is set.
void busShutdown();

// sendMessage posts a message. file, function and line name the caller for the log.
// info and counter may be nullptr. Failures are logged; nothing is returned.
void sendMessage(const char *file, const char *function, int line, const char *from,
                 const char *to, const char *data, const char *info, const char *counter,
                 int64_t delay, int splitDataLines);

// callMessageHandler delivers now; with splitDataLines each line-feed-ended piece of
// data is one message (data is modified in place), text after the last one is dropped.
void callMessageHandler(const char *from, const char *to, char *data, int splitDataLines,
                        const char *info, const char *counter);

// distributeMessage routes one message by the form of its "to" address.
void distributeMessage(const char *from, const char *to, const char *data, const char *info,
                       const char *counter);

// timerCb is the libevent callback of a BusTimer's event.
void timerCb(int socket, short events, void *timer);

// stopAndFreeTimer cancels pending messages sent from "timer": with an address only
// those whose "to" equals it exactly, with nullptr all of them.
void stopAndFreeTimer(const char *address);

// busFreeAllTimers frees every pending record, whatever its sender, without delivering
// it. Shutdown calls it after stopAndFreeTimer(nullptr), before the event base goes.
void busFreeAllTimers();

// addTimer arms a bare timer that expires restarts + 1 times and delivers nothing;
// it is freed after its last expiry. Returns nullptr on failure.
BusTimer *addTimer(const char *name, long seconds, long microseconds, int restarts);

// busTimerCount returns the number of pending records in dorvelTimers.
int busTimerCount();

// busFirstTimer returns the head of dorvelTimers (for inspection), or nullptr.
const BusTimer *busFirstTimer();

// initParameter sets *slot to a heap copy of text (nullptr stays nullptr);
// freeParameter frees and clears it. Both return 0, or -1 when the copy failed.
int initParameter(char **slot, const char *text);
void freeParameter(char **slot);

// freeTimer frees the event, the name, the five texts and the record.
void freeTimer(BusTimer *timer);

}  // namespace dorvel

// BUS_SEND posts a message naming the calling place in the log.
#define BUS_SEND(from, to, data, info, counter, delay, split)                            \
    ::dorvel::sendMessage(kLogSource, __func__, __LINE__, (from), (to), (data), (info), \
                          (counter), (delay), (split))
