// The child-process launcher: command lines on "launch:0", children on pipes, their
// output lines as bus messages, writes to their standard input, their end.
//
// Every reply and output line goes out through the bus at once, so a requester's script
// may act on it (send another command, write to the child) before the call returns. A
// record is therefore freed only from the SIGCHLD handler or at shutdown, never while
// one of its own streams is being read.

#include "daemon/launch.h"

#include <dirent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uthash.h>
#include <wordexp.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/bus.h"
#include "daemon/dorvel.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "launch";

// The marker that sets the launcher's life-cycle lines apart in the log.
#define LAUNCH_MARK "+++++++++++++++++++++++++++++++++++++ "

constexpr char LAUNCH_COMMAND_ADDRESS[] = "launch:0";
constexpr char LAUNCH_PKILL_EXCLUDE[] = "dorvel";
constexpr char LAUNCH_PKILL_MARK[] = ".prc";
constexpr size_t LAUNCH_PKILL_MIN_NAME = 5;
constexpr size_t LAUNCH_CMDLINE_MAX = 4096;
constexpr size_t LAUNCH_BUFFER_START = 2048;
// What one wake-up reads of a stream: a child that writes as fast as it is read must
// not hold the loop, so the rest waits for the next pass.
constexpr size_t LAUNCH_READ_BUDGET = 64 * 1024;
constexpr int LAUNCH_CREATED_SIZE = 128;
constexpr int LAUNCH_DIED_SIZE = 512;

enum LaunchStreamNumber { LAUNCH_STDOUT = 1, LAUNCH_STDERR = 2 };

// One output stream of a child: the read end of its pipe and the bytes of the line
// being gathered. The buffer grows on demand up to one line of LAUNCH_LINE_MAX
// characters and its line feed.
struct LaunchStream {
    int    fd;           // -1 when closed
    event *ev;           // persistent read event, handler callBack
    char  *buffer;       // malloc'd, nullptr until the first read
    size_t capacity;
    size_t fill;
    bool   discarding;   // dropping the rest of a too long line up to its line feed
};

// The write end of a child's standard input with the bytes the pipe could not take yet.
struct LaunchInput {
    int    fd;           // -1 when closed
    event *ev;           // write event, pending only while bytes wait
    char  *queue;        // bytes [head, tail) wait to be written
    size_t capacity;
    size_t head;
    size_t tail;
};

struct LaunchInstance {
    UT_hash_handle hh;                                   // instances, keyed by key
    char           commandAddress[LAUNCH_TEXT_MAX + 1];  // "to" of the command as written
    char           key[LAUNCH_KEY_MAX + 1];              // type part, ':' and pid
    char           label[LAUNCH_TEXT_MAX + 1];
    char           commandLine[LAUNCH_TEXT_MAX + 1];     // for log lines only
    char           typePart[LAUNCH_TEXT_MAX + 1];
    char           instancePart[LAUNCH_TEXT_MAX + 1];
    char           requester[LAUNCH_TEXT_MAX + 1];       // receives replies and output
    char           tag[LAUNCH_TEXT_MAX + 1];
    int32_t        cmdFlag;                              // 1: "runcmd" and "iruncmd"
    int32_t        pid;
    LaunchInput    in;
    LaunchStream   out;
    LaunchStream   err;
};

// Children whose end has not been reported, in the order they were started.
LaunchInstance *instances = nullptr;
event          *evSigChld = nullptr;
event          *evSigPipe = nullptr;

void copyText(char *destination, size_t size, const char *text) {
    snprintf(destination, size, "%s", text != nullptr ? text : "");
}

// formatCut formats into a fixed field; a text that does not fit is cut on purpose.
__attribute__((format(printf, 3, 4))) void formatCut(char *destination, size_t size,
                                                      const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(destination, size, format, arguments);
    va_end(arguments);
}

event *addEvent(int fd, short flags, event_callback_fn callback, void *argument) {
    event *ev = event_new(dorvelLibEventBase, fd, flags, callback, argument);
    if (ev == nullptr) return nullptr;
    if (event_add(ev, nullptr) != 0) {
        event_free(ev);
        return nullptr;
    }
    return ev;
}

void closeStream(LaunchStream *stream) {
    if (stream->ev != nullptr) event_free(stream->ev);
    stream->ev = nullptr;
    if (stream->fd >= 0) close(stream->fd);
    stream->fd = -1;
}

void closeIoHandles(LaunchInstance *record) {
    closeStream(&record->out);
    closeStream(&record->err);
    if (record->in.ev != nullptr) event_free(record->in.ev);
    record->in.ev = nullptr;
    if (record->in.fd >= 0) close(record->in.fd);
    record->in.fd = -1;
}

void freeLaunchInstance(LaunchInstance *record) {
    closeIoHandles(record);
    free(record->out.buffer);
    free(record->err.buffer);
    free(record->in.queue);
    free(record);
}

void deleteLaunchInstance(LaunchInstance *record) {
    HASH_DEL(instances, record);
    freeLaunchInstance(record);
}

void cleanupChildProcesses() {
    LaunchInstance *record = nullptr;
    LaunchInstance *next = nullptr;
    HASH_ITER(hh, instances, record, next) deleteLaunchInstance(record);
}

LaunchInstance *newLaunchInstance(const char *from, const char *to, const char *data) {
    auto *record = static_cast<LaunchInstance *>(calloc(1, sizeof(LaunchInstance)));
    if (record == nullptr) return nullptr;
    copyText(record->commandAddress, sizeof record->commandAddress, to);
    copyText(record->commandLine, sizeof record->commandLine, data);
    copyText(record->requester, sizeof record->requester, from);
    record->in.fd = -1;
    record->out.fd = -1;
    record->err.fd = -1;
    return record;
}

// ---- output ----------------------------------------------------------------------------

void logChildLine(const LaunchInstance *record, const char *line) {
    char *text = nullptr;
    int n = record->tag[0] != '\0'
                ? asprintf(&text, "%s %s(%d): %s\n", record->requester, record->tag, record->pid, line)
                : asprintf(&text, "%s %s\n", record->requester, line);
    if (n < 0) return;
    logRecord(text);
    free(text);
}

// A line goes to the requester, to the log or nowhere, by its stream, its first
// character and the kind of command that started the child.
void dispatchLine(const LaunchInstance *record, int stream, const char *line) {
    bool colon = line[0] == ':';
    if (stream == LAUNCH_STDOUT) {
        if (colon || record->cmdFlag == 0)
            BUS_SEND(record->key, record->requester, line, "", nullptr, 0, 0);
        else
            logChildLine(record, line);
        return;
    }
    if (!colon && record->cmdFlag != 0) logChildLine(record, line);
}

// makeRoom returns false when the buffer is full and may not grow: the line is too long.
bool makeRoom(const LaunchInstance *record, LaunchStream *stream) {
    if (stream->fill < stream->capacity) return true;
    constexpr size_t limit = LAUNCH_LINE_MAX + 1;
    if (stream->capacity >= limit) return false;
    size_t grown = stream->capacity == 0 ? LAUNCH_BUFFER_START : stream->capacity * 2;
    if (grown > limit) grown = limit;
    char *buffer = static_cast<char *>(realloc(stream->buffer, grown));
    if (buffer == nullptr) {
        DVLOG(0, "%s: no memory for a line of %zu bytes", record->key, grown);
        return false;
    }
    stream->buffer = buffer;
    stream->capacity = grown;
    return true;
}

// cutLines hands out every finished line among the bytes gathered so far; `from` is
// where the bytes of the last read begin (nothing before it holds a line feed).
void cutLines(const LaunchInstance *record, LaunchStream *stream, int streamNumber, size_t from) {
    char  *buffer = stream->buffer;
    size_t start = 0;
    if (stream->discarding) {
        auto *lf = static_cast<char *>(memchr(buffer, '\n', stream->fill));
        if (lf == nullptr) {
            stream->fill = 0;
            return;
        }
        stream->discarding = false;
        start = static_cast<size_t>(lf - buffer) + 1;
        from = start;
    }
    size_t scan = from;
    while (scan < stream->fill) {
        auto *lf = static_cast<char *>(memchr(buffer + scan, '\n', stream->fill - scan));
        if (lf == nullptr) break;
        *lf = '\0';
        dispatchLine(record, streamNumber, buffer + start);
        start = static_cast<size_t>(lf - buffer) + 1;
        scan = start;
    }
    if (start == 0) return;
    memmove(buffer, buffer + start, stream->fill - start);
    stream->fill -= start;
}

// readBuf reads the stream until the pipe is empty or budget bytes were read, and
// dispatches every finished line. It returns the last read's result: 0 at the end of
// the stream, -1 when the pipe is empty for now or failed (errno as the read left it),
// 1 when the budget is used up.
ssize_t readBuf(LaunchInstance *record, LaunchStream *stream, int streamNumber,
                size_t budget = SIZE_MAX) {
    for (size_t taken = 0;;) {
        if (taken >= budget) return 1;
        if (!makeRoom(record, stream)) {
            DVLOG(0, "%s: line of more than %zu bytes on stream %d dropped (%s)", record->key,
                  LAUNCH_LINE_MAX, streamNumber, record->commandLine);
            stream->fill = 0;
            stream->discarding = true;
            if (!makeRoom(record, stream)) return -1;
        }
        size_t from = stream->fill;
        ssize_t n = read(stream->fd, stream->buffer + from, stream->capacity - from);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            stream->fill += static_cast<size_t>(n);
            cutLines(record, stream, streamNumber, from);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && stream->fill > 0 && !stream->discarding)
            DVLOG(1, "%s: %zu bytes without a line feed at the end of stream %d dropped",
                  record->key, stream->fill, streamNumber);
        return n;
    }
}

void callBack(evutil_socket_t fd, short what, void *argument) {
    auto *record = static_cast<LaunchInstance *>(argument);
    if ((what & EV_READ) == 0) {
        DVLOG(0, "Launch: Got an event on socket %d:%s%s%s%s [%s %s] (%d,%d,%d)", static_cast<int>(fd),
              (what & EV_TIMEOUT) ? " timeout" : "", (what & EV_READ) ? " read" : "",
              (what & EV_WRITE) ? " write" : "", (what & EV_SIGNAL) ? " signal" : "",
              record->typePart, record->commandLine, record->in.fd, record->out.fd, record->err.fd);
        return;
    }
    LaunchStream *stream = nullptr;
    int streamNumber = 0;
    if (fd == record->out.fd) {
        stream = &record->out;
        streamNumber = LAUNCH_STDOUT;
    } else if (fd == record->err.fd) {
        stream = &record->err;
        streamNumber = LAUNCH_STDERR;
    } else {
        return;
    }
    if (readBuf(record, stream, streamNumber, LAUNCH_READ_BUDGET) == 0) closeStream(stream);
}

// ---- input -----------------------------------------------------------------------------

void dropInput(LaunchInstance *record, const char *why) {
    size_t waiting = record->in.tail - record->in.head;
    if (waiting > 0) DVLOG(0, "%s: %zu bytes for the child's input dropped: %s", record->key, waiting, why);
    record->in.head = record->in.tail = 0;
    if (record->in.ev != nullptr) event_del(record->in.ev);
}

void writeCb(evutil_socket_t, short, void *argument) {
    auto *record = static_cast<LaunchInstance *>(argument);
    LaunchInput *in = &record->in;
    while (in->head < in->tail) {
        ssize_t n = write(in->fd, in->queue + in->head, in->tail - in->head);
        if (n > 0) {
            in->head += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        dropInput(record, strerror(errno));
        return;
    }
    in->head = in->tail = 0;
    event_del(in->ev);
}

// queueInput keeps bytes the pipe could not take; they leave in order as it drains.
void queueInput(LaunchInstance *record, const char *bytes, size_t length) {
    LaunchInput *in = &record->in;
    if (in->head > 0) {
        memmove(in->queue, in->queue + in->head, in->tail - in->head);
        in->tail -= in->head;
        in->head = 0;
    }
    if (in->tail + length > in->capacity) {
        size_t grown = in->capacity == 0 ? LAUNCH_BUFFER_START : in->capacity;
        while (grown < in->tail + length) grown *= 2;
        auto *queue = static_cast<char *>(realloc(in->queue, grown));
        if (queue == nullptr) {
            DVLOG(0, "%s: no memory to queue %zu bytes for the child's input", record->key, length);
            return;
        }
        in->queue = queue;
        in->capacity = grown;
    }
    memcpy(in->queue + in->tail, bytes, length);
    in->tail += length;
    if (in->ev == nullptr) in->ev = event_new(dorvelLibEventBase, in->fd, EV_WRITE | EV_PERSIST, writeCb, record);
    if (in->ev == nullptr || event_add(in->ev, nullptr) != 0)
        dropInput(record, "can't watch the pipe");
}

// callLaunchFunction writes data to the child's standard input without ever waiting
// for the child: what the pipe cannot take now is queued behind what waits already.
void callLaunchFunction(LaunchInstance *record, const char *function, const char *from,
                        const char *to, const char *data) {
    (void)function;
    DVLOG(8, LAUNCH_MARK "write data from:'%s' to:'%s' data:'%s' ", from, to, data);
    LaunchInput *in = &record->in;
    size_t length = strlen(data);
    if (in->fd < 0 || length == 0) return;
    size_t waiting = in->tail - in->head;
    if (waiting + length > LAUNCH_STDIN_QUEUE_MAX) {
        DVLOG(0, "%s: child's input has %zu bytes waiting; %zu bytes from '%s' dropped", record->key,
              waiting, length, from);
        return;
    }
    size_t done = 0;
    while (waiting == 0 && done < length) {
        ssize_t n = write(in->fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        DVLOG(0, "%s: write to the child's input failed: %s", record->key, strerror(errno));
        return;
    }
    if (done < length) queueInput(record, data + done, length - done);
}

// ---- start, end ------------------------------------------------------------------------

void closePipes(int pipes[][2], int count) {
    for (int i = 0; i < count; ++i) {
        close(pipes[i][0]);
        close(pipes[i][1]);
    }
}

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// writeError writes "text: reason" and a line feed on standard error, as perror would,
// without stdio (whose state the child shares with the daemon until it execs).
void writeError(const char *text, int error) {
    const char *reason = strerrordesc_np(error);
    if (reason == nullptr) reason = "Unknown error";
    struct iovec parts[4] = {{const_cast<char *>(text), strlen(text)},
                             {const_cast<char *>(": "), 2},
                             {const_cast<char *>(reason), strlen(reason)},
                             {const_cast<char *>("\n"), 1}};
    ssize_t ignored = writev(2, parts, 4);
    (void)ignored;
}

// In the child between vfork and exec: it runs on the daemon's memory, so only system
// calls, and nothing that returns to the caller.
[[noreturn]] void execChild(int pipes[3][2], char *const argv[], const sigset_t *mask) {
    // The three ends move clear of 0..2 first, so no dup2 below overwrites one of them
    // (a daemon started without standard input gets a pipe end as descriptor 0).
    int ends[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
    for (int &end : ends) {
        int moved = fcntl(end, F_DUPFD, 3);
        if (moved < 0) _exit(255);
        end = moved;
    }
    for (int target = 0; target < 3; ++target)
        if (dup2(ends[target], target) < 0) _exit(255);
    if (close_range(3, ~0U, 0) != 0) {
        long limit = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < limit - 1; ++fd) close(static_cast<int>(fd));
    }
    // The daemon's handlers must not run here, and a child reading a closed pipe ends
    // as any program would.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction current{};
        if (sigaction(signo, nullptr, &current) != 0) continue;
        if (signo == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
            sigaction(signo, &dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, mask, nullptr);
    execvp(argv[0], argv);
    writeError("can't start", errno);
    // _exit: the daemon's atexit handlers and stdio buffers belong to the daemon.
    _exit(255);
}

int runRedirectedChildProcess(LaunchInstance *record, char *const argv[], const char *label) {
    static const int failures[3] = {LAUNCH_ERR_PIPE_STDIN, LAUNCH_ERR_PIPE_STDOUT,
                                    LAUNCH_ERR_PIPE_STDERR};
    int pipes[3][2];
    for (int i = 0; i < 3; ++i) {
        if (pipe2(pipes[i], O_CLOEXEC) != 0) {
            DVLOG(0, "pipe failed: %s", strerror(errno));
            closePipes(pipes, i);
            freeLaunchInstance(record);
            return failures[i];
        }
    }
    DVLOG(8, LAUNCH_MARK "FD: %s CIN%d PIN%d POUT%d COUT%d PERR%d CERR%d", record->requester,
          pipes[0][0], pipes[0][1], pipes[1][0], pipes[1][1], pipes[2][0], pipes[2][1]);

    // Signals wait until the child has reset its handlers, so none of the daemon's
    // handlers runs in the child. vfork: the daemon waits the few system calls until the
    // child has exec'd, instead of write-protecting all of its memory as fork does, which
    // makes every page it writes afterwards fault once more.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    pid_t pid = vfork();
    if (pid == 0) execChild(pipes, argv, &saved);
    int forkError = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        DVLOG(0, "fork failed: %s", strerror(forkError));
        closePipes(pipes, 3);
        freeLaunchInstance(record);
        return LAUNCH_ERR_FORK;
    }

    close(pipes[0][0]);
    close(pipes[1][1]);
    close(pipes[2][1]);
    record->pid = pid;
    record->in.fd = pipes[0][1];
    record->out.fd = pipes[1][0];
    record->err.fd = pipes[2][0];
    if (!setNonBlocking(record->in.fd) || !setNonBlocking(record->out.fd) ||
        !setNonBlocking(record->err.fd))
        DVLOG(0, "can't make the pipes of %d non-blocking: %s", pid, strerror(errno));
    record->out.ev = addEvent(record->out.fd, EV_READ | EV_PERSIST, callBack, record);
    record->err.ev = addEvent(record->err.fd, EV_READ | EV_PERSIST, callBack, record);
    if (record->out.ev == nullptr || record->err.ev == nullptr)
        DVLOG(0, "can't watch the output of %d; it is read when the child ends", pid);

    formatCut(record->key, sizeof record->key, "%s:%d", record->typePart, pid);
    HASH_ADD_STR(instances, key, record);
    DVLOG(0, "launchcount is %d", static_cast<int>(HASH_COUNT(instances)));

    char reply[LAUNCH_CREATED_SIZE];
    if (label[0] != '\0') {
        copyText(record->label, sizeof record->label, label);
        formatCut(reply, sizeof reply, "100 %d (process created) %s", pid, record->label);
    } else {
        snprintf(reply, sizeof reply, "100 %d (process created)", pid);
    }
    BUS_SEND(record->commandAddress, record->requester, reply, "", nullptr, 0, 0);
    return 0;
}

// processDied closes the child's pipes and reports its end. The record leaves the table
// before the report, so whatever the requester does in answer sees the child as gone.
void processDied(LaunchInstance *record, int status) {
    int flag = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    closeIoHandles(record);
    DVLOG(0, "send message: from:%s to:%s message:'101 %d %d (has died) %s (%s)'",
          record->commandAddress, record->requester, record->pid, flag, record->label,
          record->commandLine);
    char reply[LAUNCH_DIED_SIZE];
    formatCut(reply, sizeof reply, "101 %d %d (has died) %s", record->pid, flag, record->label);
    HASH_DEL(instances, record);
    BUS_SEND(record->commandAddress, record->requester, reply, "", nullptr, 0, 0);
    freeLaunchInstance(record);
}

LaunchInstance *findByPid(pid_t pid) {
    for (LaunchInstance *record = instances; record != nullptr;
         record = static_cast<LaunchInstance *>(record->hh.next))
        if (record->pid == pid) return record;
    return nullptr;
}

// Every ended child is reaped, also one that left the daemon's process group.
void callBackSignal(evutil_socket_t, short what, void *) {
    if ((what & EV_SIGNAL) == 0) return;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        DVLOG(0, "child process %d terminate with exitcode 0x%x", static_cast<int>(pid), status);
        LaunchInstance *record = findByPid(pid);
        if (record == nullptr) continue;
        if (record->out.fd >= 0) readBuf(record, &record->out, LAUNCH_STDOUT);
        if (record->err.fd >= 0) readBuf(record, &record->err, LAUNCH_STDERR);
        processDied(record, status);
    }
}

// ---- commands --------------------------------------------------------------------------

// A process id or signal number is a whole decimal word.
bool readNumber(const char *word, long *value) {
    if (word[0] == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long n = strtol(word, &end, 10);
    if (errno != 0 || *end != '\0' || n < INT_MIN || n > INT_MAX) return false;
    *value = n;
    return true;
}

// The process id must name one process: 0, -1 and negative ids would reach process
// groups or every process, 1 is init.
int launchSignal(const char *signalWord, const char *pidWord) {
    long signo = 0;
    long pid = 0;
    if (!readNumber(signalWord, &signo) || !readNumber(pidWord, &pid) || pid <= 1) {
        DVLOG(0, "signal '%s' to '%s' refused", signalWord, pidWord);
        return -1;
    }
    int rc = kill(static_cast<pid_t>(pid), static_cast<int>(signo));
    DVLOG(1, "signal %ld to %ld: %s", signo, pid, rc == 0 ? "sent" : strerror(errno));
    return 0;
}

// pkill kills, with SIGKILL, every process whose command line holds ".prc" and name but
// not exclude. The daemon itself is always spared, and exclude is compared without
// case so that the daemon's relatives are spared whatever their program's letter case.
int pkill(const char *exclude, const char *name) {
    size_t nameLength = strlen(name);
    if (nameLength < LAUNCH_PKILL_MIN_NAME) return -1;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        DVLOG(0, "launch: can't open /proc %s", strerror(errno));
        return -1;
    }
    pid_t self = getpid();
    int killed = 0;
    for (dirent *entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%.32s/cmdline", entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[LAUNCH_CMDLINE_MAX];
        ssize_t n = read(fd, text, sizeof text);
        close(fd);
        if (n <= static_cast<ssize_t>(nameLength)) continue;
        text[n - 1] = '\0';
        for (ssize_t i = 0; i < n - 2; ++i)
            if (text[i] == '\0') text[i] = ' ';
        if (strstr(text, LAUNCH_PKILL_MARK) == nullptr || strcasestr(text, exclude) != nullptr ||
            strstr(text, name) == nullptr)
            continue;
        long pid = strtol(entry->d_name, nullptr, 10);
        if (pid == self || pid <= 1) continue;
        DVLOG(0, "pkill '%s': kill %ld '%s'", name, pid, text);
        if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
    }
    closedir(proc);
    DVLOG(0, "pkill '%s': %d killed", name, killed);
    return 0;
}

void splitCommandAddress(LaunchInstance *record) {
    const char *colon = strrchr(record->commandAddress, ':');
    if (colon == nullptr) {
        copyText(record->typePart, sizeof record->typePart, record->commandAddress);
        record->instancePart[0] = '\0';
        return;
    }
    snprintf(record->typePart, sizeof record->typePart, "%.*s",
             static_cast<int>(colon - record->commandAddress), record->commandAddress);
    copyText(record->instancePart, sizeof record->instancePart, colon + 1);
}

// startChild starts the program whose argument vector begins at argv; tag (or nullptr)
// marks "runcmd" and "iruncmd". The record belongs to the launcher's table from then on,
// or has been released when starting failed.
void startChild(LaunchInstance *record, char *const argv[], const char *label, const char *tag) {
    if (tag != nullptr) {
        copyText(record->tag, sizeof record->tag, tag);
        record->cmdFlag = 1;
    }
    runRedirectedChildProcess(record, argv, label);
}

// Command lines are expanded like shell words, but nothing in them is run: command
// substitution is refused, as are the shell's operators.
void handleLaunchCommand(LaunchInstance *record, const char *data) {
    splitCommandAddress(record);
    wordexp_t words{};
    int rc = wordexp(data, &words, WRDE_NOCMD);
    if (rc != 0 || words.we_wordc == 0) {
        if (rc != 0) DVLOG(1, "launch:0 command '%s' refused by the word expansion (%d)", record->commandLine, rc);
        wordfree(&words);
        freeLaunchInstance(record);
        return;
    }
    record->tag[0] = '\0';
    char **w = words.we_wordv;
    DVLOG(3, "launch:0 command:%s", w[0]);

    size_t n = words.we_wordc;
    bool started = false;
    if (strcasecmp(w[0], "iruncmd") == 0) {
        if ((started = n >= 4)) startChild(record, w + 3, w[2], w[1]);
    } else if (strcasecmp(w[0], "irun") == 0) {
        if ((started = n >= 3)) startChild(record, w + 2, w[1], nullptr);
    } else if (strcasecmp(w[0], "runcmd") == 0) {
        if ((started = n >= 3)) startChild(record, w + 2, "", w[1]);
    } else if (strcasecmp(w[0], "run") == 0) {
        if ((started = n >= 2)) startChild(record, w + 1, "", nullptr);
    } else if (strcasecmp(w[0], "pkill") == 0) {
        if (n >= 2) pkill(LAUNCH_PKILL_EXCLUDE, w[1]);
    } else if (strcasecmp(w[0], "signal") == 0) {
        if (n >= 3) launchSignal(w[1], w[2]);
    }
    if (!started) freeLaunchInstance(record);
    wordfree(&words);
}

}  // namespace

void handleDorvelMessageLaunch(const char *from, const char *to, const char *data) {
    if (evSigChld == nullptr) {
        evSigChld = addEvent(SIGCHLD, EV_SIGNAL | EV_PERSIST, callBackSignal, nullptr);
        if (evSigChld == nullptr) DVLOG(0, "can't watch SIGCHLD");
    }
    if (evSigPipe == nullptr) {
        evSigPipe = addEvent(SIGPIPE, EV_SIGNAL | EV_PERSIST, callBackSignal, nullptr);
        if (evSigPipe == nullptr) DVLOG(0, "can't watch SIGPIPE");
    }
    if (from == nullptr || to == nullptr || data == nullptr) return;

    if (strcasecmp(to, LAUNCH_COMMAND_ADDRESS) == 0) {
        DVLOG(1, LAUNCH_MARK "'%s' '%s' create new launch instance '%s' ", from, to, data);
        LaunchInstance *record = newLaunchInstance(from, to, data);
        if (record == nullptr) {
            DVLOG(0, LAUNCH_MARK "can't alloc memory for %s", to);
            return;
        }
        handleLaunchCommand(record, data);
        return;
    }
    LaunchInstance *record = nullptr;
    HASH_FIND_STR(instances, to, record);
    if (record == nullptr) {
        DVLOG(0, LAUNCH_MARK "%s launch instance not found", to);
        return;
    }
    DVLOG(3, LAUNCH_MARK "%s launch instance found", to);
    callLaunchFunction(record, "run", from, to, data);
}

void launcherCleanup() {
    cleanupChildProcesses();
    if (evSigChld != nullptr) event_free(evSigChld);
    if (evSigPipe != nullptr) event_free(evSigPipe);
    evSigChld = nullptr;
    evSigPipe = nullptr;
}

int launchCount() { return static_cast<int>(HASH_COUNT(instances)); }

}  // namespace dorvel
