#pragma once
// Dorvel's spine: start-up, options, the one event base, signals, the log writer
// and shutdown. Everything in the daemon runs as a callback of dorvelLibEventBase
// on the process's only thread.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct event;
struct event_base;

namespace dorvel {

// Options and limits.
constexpr int DORVEL_OPEN_FILES = 4096;        // soft RLIMIT_NOFILE set at start-up
constexpr int DORVEL_STOP_DELAY_SECONDS = 2;   // SIGINT, SIGHUP and stop() end the loop this late
constexpr int DORVEL_DEBUG_FREE = -255;        // debug level that frees the log buffer
constexpr int DORVEL_EXIT_NO_INIT = 1;         // exit status when Init.lua does not load

// Settings read once from the environment at start-up. Fixed system paths keep their
// compiled defaults; tests relocate them.
struct DorvelSettings {
    bool        logStderr;    // DORVEL_LOG_STDERR=1: mirror every log line to standard error
    const char *snmpPipe;     // DORVEL_SNMP_PIPE, default "/tmp/snmppipe"
    const char *filesPrefix;  // DORVEL_FILES_PREFIX, default "/tmp/dorvel2-" (option -f)
    const char *syslogSocket; // where syslog listens; nullptr: "/dev/log" (tests relocate it)
};

// The priorities of the daemon's event base: every event has the default one (libevent's
// default on a base of three); the log's flush has the lowest, so that it runs when the
// loop has nothing else to do.
constexpr int DORVEL_PRIORITIES = 3;
constexpr int DORVEL_PRIORITY_DEFAULT = 1;

// dorvelNewEventBase returns a new event base with the daemon's priorities, or nullptr.
[[nodiscard]] event_base *dorvelNewEventBase();

// Process-wide state, touched only by the loop thread.
extern event_base    *dorvelLibEventBase;
extern int            debugLevel;      // threshold of debug(), start 2
extern int            dnsDebugLevel;   // threshold of dnsDebug(), start 1
extern const char    *progname;        // printed by die()
extern DorvelSettings dorvelSettings;

// dorvelReadSettings fills dorvelSettings from the environment (defaults when unset).
void dorvelReadSettings();

// startServer is the whole life of the daemon: start-up, the event loop, shutdown.
// It returns the process's exit status: 0, or DORVEL_EXIT_NO_INIT when Init.lua
// could not be loaded at start-up (the reason is on standard error), since a daemon
// without its first script can never do anything.
int startServer(int argc, char **argv);

// The check startServer makes once the first message has reached "Init:0": it returns why
// Init.lua did not load, or NULL when it did. main() connects the script host's; without
// one no failure is seen.
using DorvelInitCheckFn = const char *(*)();
void dorvelSetInitCheck(DorvelInitCheckFn check);

// myAtoi returns the decimal value at the start of text (leading blanks and a sign
// allowed), or def when text is absent, empty or starts with no digit.
int myAtoi(const char *text, int def);

// usage and printArgvAlways print the help text and the argument list on standard output.
void usage(const char *argv0);
void printArgvAlways(int argc, char **argv);

// debug and dnsDebug log a printf-style text when level <= debugLevel (dnsDebugLevel).
// They return the formatted length, or 0 when the text was filtered out. A text may
// hold part of a line, one line or several; each finished line is one syslog record.
int debug(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int dnsDebug(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int _debug(int threshold, int level, const char *format, va_list arguments);
// debugAt logs like debug with the prefix "SOURCE:FUNCTION[LINE]: " (LINE at least four
// wide) before the text; DVLOG calls it with the lengths of the two names. It returns
// the text's formatted length without the prefix.
int debugAt(int level, const char *source, size_t sourceLength, const char *function,
            size_t functionLength, int line, const char *format, ...)
    __attribute__((format(printf, 7, 8)));

// logRecord writes one finished line to syslog at LOG_INFO, and to standard error
// when the settings ask for it or when nothing listens on the syslog socket (so that
// no line is lost). The line keeps its line feed, if it has one. Lines are queued and
// go out together once the event loop has nothing else to do, at the latest 50 ms
// after the first of them (at once where no loop exists).
void logRecord(const char *line);

// debugFormatFast formats like vsnprintf into out (room bytes with the NUL) when the
// format uses only %s, %d, %i, %u, %p and %% (with l, ll or z and a width of the
// digits 1-9 before d, i or u) and the text fits; else it returns -1 and the caller
// asks vsnprintf. It returns the length written.
int debugFormatFast(char *out, size_t room, const char *format, va_list arguments);

// debugFlush writes the queued lines now; whatever else writes to standard error
// calls it first, so that the log and its own text keep their order.
void debugFlush();

// A run of whole log lines that a path logs alike each time it takes the same course (a
// reply to the peer it answered last): kept once, it is queued again as it stands instead
// of being formatted line by line. What it holds is valid at the level it was kept at.
constexpr int    LOG_RUN_LINES = 8;
constexpr size_t LOG_RUN_BYTES = 1024;
struct LogRun {
    bool     kept;
    int      level;                 // debugLevel when kept
    int      count;                 // lines kept (none where the level filtered them all)
    size_t   length;
    uint16_t ends[LOG_RUN_LINES];   // where line k ends in text
    char     text[LOG_RUN_BYTES];
};

// Where the log's queue stood: logMark takes it before a path logs, logKeep after.
struct LogMark {
    uint64_t writes;   // how often the queue had been written
    size_t   length;
    int      count;
    int      level;
    bool     whole;    // no partial line was pending
};
[[nodiscard]] LogMark logMark();

// logKeep keeps in run the lines queued since mark. run keeps nothing when they cannot
// be told for sure: the queue was written meanwhile, a partial line was or is pending,
// the level changed, or they do not fit.
void logKeep(LogRun *run, const LogMark &mark);

// logReplay queues run's lines as if they had been logged now. It returns false, with
// nothing queued, when run holds nothing for the current level or a partial line is
// pending (the lines would then read otherwise): the caller logs them itself.
[[nodiscard]] bool logReplay(const LogRun &run);

// syslogSocketReachable returns whether a local socket at path takes a connection,
// as syslog's socket must for a record to arrive.
[[nodiscard]] bool syslogSocketReachable(const char *path);

// stop asks the event loop to end two seconds from now.
void stop();

// die prints progname, the message and (for code != 0) the system's error text on
// standard error and ends the process with status 1.
[[noreturn]] void die(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

// addSignalEvent and addSignalDummyEvent return a persistent, added signal event on
// base (handlers signalCb and signalDummyCb), or what could be made when adding failed.
event *addSignalEvent(event_base *base, int signo);
event *addSignalDummyEvent(event_base *base, int signo);

}  // namespace dorvel

// DVLOG logs one line with the daemon's prefix "file:function[line]: " and a line feed.
// Each source file defines `kLogSource` (the name printed as the file) as a character
// array. A line above the threshold costs one comparison: its arguments are not evaluated.
#define DVLOG(level, fmt, ...)                                                                 \
    do {                                                                                       \
        if ((level) <= ::dorvel::debugLevel)                                                   \
            ::dorvel::debugAt((level), kLogSource, sizeof kLogSource - 1, __func__,            \
                              sizeof __func__ - 1, __LINE__, fmt "\n" __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
