// Start-up, options, signals and shutdown of the daemon.

#include "daemon/dorvel.h"

#include <event2/event.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "daemon/bus.h"
#include "daemon/dns.h"
#include "daemon/ipsrv.h"
#include "daemon/launch.h"

namespace dorvel {

// It is null until startServer creates the base and again after shutdown, and stop() relies on
// that.
event_base    *dorvelLibEventBase = nullptr;
int            debugLevel = 2;
int            dnsDebugLevel = 1;
const char    *progname = "dorvel";
DorvelSettings dorvelSettings = {false, "/tmp/snmppipe", "/tmp/dorvel2-", nullptr};

namespace {

// While this is null, startServer skips the check and goes straight to the event loop.
DorvelInitCheckFn initCheck;  // set by main() before startServer

constexpr char kLogSource[] = "dorvel";

// Each long option returns the letter of its short form, so one switch in startServer handles
// both. The row of zeros ends the table for getopt_long.
const struct option long_options[] = {
    {"debug", required_argument, nullptr, 'd'},
    {"dnsdebug", required_argument, nullptr, 'D'},
    {"files", required_argument, nullptr, 'f'},
    {"ssl", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A variable set to the empty string counts as unset. The result may point into the environment,
// so it is not to be freed.
const char *envOr(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

// libevent calls this from the event loop, not in signal context, so logging is allowed here. The
// loop keeps serving events during the delay; then event_base_dispatch returns and startServer
// does the cleanup.
void signalCb(evutil_socket_t, short, void *arg) {
    DVLOG(0, "Caught an interrupt signal; exiting cleanly in two seconds.");
    const struct timeval delay = {DORVEL_STOP_DELAY_SECONDS, 0};
    event_base_loopexit(static_cast<event_base *>(arg), &delay);
}

void signalDummyCb(evutil_socket_t, short, void *) { DVLOG(0, "Caught an SIGUSR signal"); }

// The base doubles as the callback argument, which signalCb needs to end the loop. EV_PERSIST
// keeps the event armed after a signal. The caller owns the result, which is nullptr when
// event_new fails, but a valid event that is not armed when only event_add fails.
event *addSignal(event_base *base, int signo, event_callback_fn callback) {
    event *ev = event_new(base, signo, EV_SIGNAL | EV_PERSIST, callback, base);
    if (ev == nullptr || event_add(ev, nullptr) != 0)
        DVLOG(0, "Could not create/add a signal event!");
    return ev;
}

// The files of -f live under a fixed, shared prefix: an existing name is only emptied
// when it is a regular file, and a symbolic link there is never followed.
void makeEmptyFiles(int count) {
    // A count of 0 or less creates nothing. A count of 3 with the default prefix handles
    // /tmp/dorvel2-00003 first and /tmp/dorvel2-00001 last.
    for (int k = count; k >= 1; --k) {
        char path[PATH_MAX];
        snprintf(path, sizeof path, "%s%05d", dorvelSettings.filesPrefix, k);
        // O_TRUNC is left out on purpose: the file is emptied only after the type check below.
        // O_NONBLOCK makes the open of a FIFO without a reader fail instead of hanging the
        // start-up.
        int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) {
            DVLOG(0, "can't create '%s': %s", path, strerror(errno));
            continue;
        }
        struct stat st{};
        // The check and the truncation both use the open descriptor, so they apply to the same
        // file even if the name is changed in between.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            DVLOG(0, "'%s' is not a regular file; left alone", path);
        else if (ftruncate(fd, 0) != 0)
            DVLOG(0, "can't empty '%s': %s", path, strerror(errno));
        close(fd);
    }
}

void logOpenFiles(const char *text) {
    struct rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    DVLOG(0, "open files default %s : %lld", text, static_cast<long long>(limit.rlim_cur));
}

void raiseOpenFiles() {
    logOpenFiles("value is");
    struct rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Only the soft limit changes. The result of setrlimit is not tested; the second log line
        // reads the limit back and so shows what is really in force.
        limit.rlim_cur = DORVEL_OPEN_FILES;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    logOpenFiles("now is");
}

void logBanner() {
    static const char stars[] =
        "******************************************************************************************";
    for (int i = 0; i < 4; ++i) DVLOG(0, "%s", stars);
    DVLOG(0, "******************************* dorvel restart "
             "********************************************");
    for (int i = 0; i < 4; ++i) DVLOG(0, "%s", stars);
}

}  // namespace

void dorvelReadSettings() {
    const char *stderrFlag = getenv("DORVEL_LOG_STDERR");
    dorvelSettings.logStderr = stderrFlag != nullptr && strcmp(stderrFlag, "1") == 0;
    dorvelSettings.snmpPipe = envOr("DORVEL_SNMP_PIPE", "/tmp/snmppipe");
    dorvelSettings.filesPrefix = envOr("DORVEL_FILES_PREFIX", "/tmp/dorvel2-");
}

// Returns def for nullptr or when no digit follows the optional blanks and sign. Text after the
// digits is ignored, so "12abc" gives 12, while "-" and "abc" give def.
int myAtoi(const char *text, int def) {
    if (text == nullptr) return def;
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit(static_cast<unsigned char>(*p))) return def;
    long long value = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        // Once the value is past the int range, further digits are skipped without being added, so
        // long long cannot overflow. "99999999999" stops growing at 9999999999 and is then clamped
        // to INT_MAX.
        if (value < static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
        ++p;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void usage(const char *argv0) {
    printf("usage: %s\n OPTIONS:\n   -d  --debug=level\n   -D  --dnsdebug=level\n"
           "   -h  --help print this message\n",
           argv0);
}

void printArgvAlways(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) printf("%s : argv[%d]='%s'\n", argv[0], i, argv[i]);
}

void stop() {
    DVLOG(0, "Caught an stop call; exiting cleanly in two seconds.");
    const struct timeval delay = {DORVEL_STOP_DELAY_SECONDS, 0};
    // Before start-up and after shutdown there is no loop to end, and the call only logs.
    if (dorvelLibEventBase != nullptr) event_base_loopexit(dorvelLibEventBase, &delay);
}

event *addSignalEvent(event_base *base, int signo) { return addSignal(base, signo, signalCb); }

// Handling the signal, if only with a log line, matters because the default action of SIGUSR1
// would end the process.
event *addSignalDummyEvent(event_base *base, int signo) {
    return addSignal(base, signo, signalDummyCb);
}

void dorvelSetInitCheck(DorvelInitCheckFn check) { initCheck = check; }

// Priorities are set right after creation, before any event is added to the base. Returns nullptr
// only when the base itself cannot be created.
event_base *dorvelNewEventBase() {
    event_base *base = event_base_new();
    // Without priorities the base still serves: the log is then written at every turn's end.
    if (base != nullptr && event_base_priority_init(base, DORVEL_PRIORITIES) != 0)
        DVLOG(0, "event base without priorities");
    return base;
}

int startServer(int argc, char **argv) {
    // A write to a peer that has gone must not end the daemon.
    signal(SIGPIPE, SIG_IGN);
    // The settings must be read before the options, because -f builds its file names from
    // filesPrefix as soon as it is parsed.
    dorvelReadSettings();
    srand(static_cast<unsigned>(time(nullptr)));
    raiseOpenFiles();

    int initTls = 1;
    for (;;) {
        // Options take effect in command-line order. An argument that is not a number counts as 2.
        // -h, -? and unknown options all reach the default case, which prints the usage and the
        // arguments and exits.
        int option = getopt_long(argc, argv, "d:D:f:hs:?", long_options, nullptr);
        if (option == -1) break;
        switch (option) {
        case 'd': debugLevel = myAtoi(optarg, 2); break;
        case 'D': dnsDebugLevel = myAtoi(optarg, 2); break;
        case 'f': makeEmptyFiles(myAtoi(optarg, 2)); break;
        case 's': initTls = myAtoi(optarg, 2); break;
        default:
            usage(argv[0]);
            printArgvAlways(argc, argv);
            exit(-1);
        }
    }

    logBanner();
    // The reset must come before digInit, which is handed dns.channel to fill in.
    dns = DnsState{};
    dorvelLibEventBase = dorvelNewEventBase();
    if (dorvelLibEventBase == nullptr) {
        DVLOG(0, "Could not create event base!");
        return 0;
    }
    event *sigInt = addSignalEvent(dorvelLibEventBase, SIGINT);
    event *sigHup = addSignalEvent(dorvelLibEventBase, SIGHUP);
    event *sigUsr1 = addSignalDummyEvent(dorvelLibEventBase, SIGUSR1);

    ares_options options{};
    options.flags = ARES_FLAG_NOCHECKRESP;
    // A failure does not stop the start-up; it is remembered so that digClose runs only after a
    // successful digInit.
    bool dnsReady = digInit(&options, &dns.channel, aresSockStateCb, &dns) == 0;

    startIp(initTls);
    BUS_SEND("dorvel:0", "Init:0", "init", "", nullptr, 0, 0);
    // Delivered before the send returns, so a failure to load Init.lua is known here. Other
    // scripts that fail to load (also those that Init's run calls now) are only logged;
    // without Init.lua nothing would ever run.
    int status = 0;
    // On failure the loop is skipped, but the shutdown below still runs in full and the status is
    // returned at its end.
    const char *initFailure = initCheck != nullptr ? initCheck() : nullptr;
    if (initFailure != nullptr) {
        debugFlush();
        fprintf(stderr, "%s: Init.lua could not be loaded, so there is nothing to run: %s\n", progname,
                initFailure);
        fflush(stderr);
        status = DORVEL_EXIT_NO_INIT;
    } else {
        DVLOG(0, "event loop started");
        // Blocks here for the daemon's working life, until stop() or a signal ends the loop.
        event_base_dispatch(dorvelLibEventBase);
    }
    DVLOG(0, "stopping ...");

    stopIp();
    busShutdown();
    if (dnsReady) digClose(&dns);
    launcherCleanup();
    stopAndFreeTimer(nullptr);
    // Messages from other senders are neither delivered nor kept past the loop.
    busFreeAllTimers();
    // Events must be freed before the base they belong to; those that could not be created are
    // nullptr and are skipped.
    for (event *ev : {sigInt, sigHup, sigUsr1})
        if (ev != nullptr) event_free(ev);
    event_base_free(dorvelLibEventBase);
    // Cleared so that a later stop() does not use the freed base.
    dorvelLibEventBase = nullptr;

    DVLOG(0, "stopped ...");
    debug(DORVEL_DEBUG_FREE, "\n");
    return status;
}

}  // namespace dorvel
