// The check of a received PDF. The parser is a large C++ library that has crashed and looped on
// hostile files before, and a peer's file must not take the engine down with every call it
// carries: the parse runs in a checker process with limits on CPU time and memory, and the
// engine kills it after a wall-clock deadline (a checker stuck on a lock uses no CPU).
//
// Starting a process is dear (a fork copies the engine's page tables and its child faults in
// every page it writes; an exec loads the parser's two dozen libraries), so a checker is started
// once and then fed one document after another:
//
//   engine                                   checker (this program, started in checker mode)
//   posix_spawn("/proc/self/exe")  ------->  forks once: the first process sends a pidfd of
//                                  <-------  the second and ends, so the checker is nobody's
//                                            child here and is killed through the pidfd
//   document in a file (the unnamed file the
//   receiver saves, or a memfd): its length
//   and the descriptor             ------->  maps the file, parses it
//                                  <-------  0 and the version, or -1
//
// A checker that said yes waits for the next document (a few are kept); one that said no, died,
// or missed the deadline is not used again. A checker ends when the engine closes its socket.
//
// A cold start takes seconds on a loaded machine (the sanitized build's several), longer than a
// receiver may wait for a document's verdict. So a job that may receive documents reserves a
// checker when it starts: one is started ahead on a thread of its own while the call runs, and
// idle checkers are kept for every job that holds a reservation.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <istream>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

#include <podofo/podofo.h>

#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"
#include "runtime/log.h"
#include "runtime/time.h"

extern char **environ;

namespace tarvik {

namespace {

constexpr rlim_t kCheckerCpuSeconds = 10;  // per document
constexpr rlim_t kCheckerMemoryBytes = 1024u << 20;
constexpr int kCheckerDeadlineMs = 20000;  // per document, and for a checker to start (a setting)
// How a program started with this library becomes a checker: argv[0] and argv[1] exactly these,
// the socket to the engine on descriptor 3.
constexpr const char *kCheckerName = "tarvik-pdf-checker";
constexpr const char *kCheckerFlag = "--serve-pdf-checks";
constexpr int kCheckerFd = 3;
// Idle checkers kept beyond the reservations; one more that said yes ends.
constexpr size_t kMaxIdleCheckers = 2;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitMemory = false;  // the sanitizers' shadow memory exceeds any sane limit
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kLimitMemory = false;
#else
constexpr bool kLimitMemory = true;
#endif
#else
constexpr bool kLimitMemory = true;
#endif

// glibc 2.36 declares its pidfd wrappers without C linkage: the system calls themselves.
int pidfdOpen(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }
int pidfdKill(int pidfd) { return (int)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// The messages on a checker's socket (SOCK_SEQPACKET: one message, one read).
struct CheckRequest {
    uint64_t length;  // of the document in the descriptor sent with it
};
struct CheckReply {
    int32_t rc;  // 0: a PDF
    char version[32];
};

// The parser's own memory device copies the bytes twice (into a string, then into a string
// stream). This buffer reads the caller's bytes where they are and seeks within them as a
// string stream does.
class MemoryBuf : public std::streambuf {
public:
    MemoryBuf(const uint8_t *bytes, size_t length) {
        char *p = const_cast<char *>(reinterpret_cast<const char *>(bytes));
        setg(p, p, p + length);
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        off_type base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::cur ? gptr() - eback()
                                                    : egptr() - eback();
        off_type to = base + off;
        if (to < 0 || to > egptr() - eback()) return pos_type(off_type(-1));
        setg(eback(), eback() + to, egptr());
        return pos_type(to);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

// Sends one message with a descriptor (fd < 0: none); false when it could not be sent.
bool sendWithFd(int sock, const void *message, size_t size, int fd) {
    iovec iov{const_cast<void *>(message), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == (ssize_t)size;
    }
}

// Receives one message of exactly `size` bytes and the descriptor sent with it (*fd -1 when
// none came). 1 on a message, 0 at the end of the stream, -1 on an error or a message of
// another size.
int receiveWithFd(int sock, void *message, size_t size, int *fd) {
    *fd = -1;
    iovec iov{message, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(fd, CMSG_DATA(c), sizeof(int));
    }
    if (n == (ssize_t)size && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) return 1;
    if (*fd >= 0) close(*fd);
    *fd = -1;
    return n == 0 ? 0 : -1;
}

// ---- the checker process ----

// The soft CPU limit for the next document: kCheckerCpuSeconds beyond what the checker has used.
void limitCpuForNextDocument() {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    rlimit cpu{};
    getrlimit(RLIMIT_CPU, &cpu);
    rlim_t soft = (rlim_t)(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1 + kCheckerCpuSeconds;
    if (cpu.rlim_max != RLIM_INFINITY) soft = std::min(soft, cpu.rlim_max);
    cpu.rlim_cur = soft;
    setrlimit(RLIMIT_CPU, &cpu);
}

// Checks one document of the request's length in fd (closed here); the reply to send.
CheckReply checkOne(const CheckRequest &request, int fd) {
    CheckReply reply{-1, {}};
    struct stat st {};
    const size_t length = (size_t)request.length;
    if (fd < 0 || length == 0 || length > T434_PDF_CHECK_MAX || fstat(fd, &st) != 0 || (uint64_t)st.st_size < length) {
        if (fd >= 0) close(fd);
        return reply;
    }
    void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return reply;
    limitCpuForNextDocument();
    reply.rc = t434CheckPdfInProcess(static_cast<const uint8_t *>(map), length, reply.version, sizeof reply.version);
    munmap(map, length);
    return reply;
}

[[noreturn]] void serveChecks(int sock) {
    // The engine waits for the pidfd of the process that goes on; this one ends at once, so the
    // checker is no child of the engine and leaves it nothing to reap.
    pid_t pid = fork();
    if (pid != 0) {
        int pidfd = pid > 0 ? pidfdOpen(pid) : -1;
        const int32_t checker = pid;
        _exit(pid > 0 && sendWithFd(sock, &checker, sizeof checker, pidfd) ? 0 : 1);
    }
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    if (kLimitMemory) {
        rlimit mem{kCheckerMemoryBytes, kCheckerMemoryBytes};
        setrlimit(RLIMIT_AS, &mem);
    }
    // The parse of a document fills about twice its size of heap. Fresh pages fault in one at a
    // time, dear in a virtual machine; the heap is kept, and large blocks come from it rather
    // than from mappings of their own, so that the next document reuses what this one touched.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    PoDoFo::PdfError::EnableLogging(false);
    PoDoFo::PdfError::EnableDebug(false);
    for (;;) {
        CheckRequest request{};
        int fd = -1;
        int got = receiveWithFd(sock, &request, sizeof request, &fd);
        if (got == 0) _exit(0);  // the engine closed the socket
        CheckReply reply{-1, {}};
        if (got == 1) reply = checkOne(request, fd);
        if (!sendWithFd(sock, &reply, sizeof reply, -1)) _exit(0);
    }
}

// A program that links this file becomes a checker when it is started as one, before its own
// main and the rest of its initialisation run.
__attribute__((constructor(101))) void enterCheckerMode(int argc, char **argv, char **) {
    if (argc == 2 && argv && strcmp(argv[0], kCheckerName) == 0 && strcmp(argv[1], kCheckerFlag) == 0)
        serveChecks(kCheckerFd);
}

// ---- the engine's side ----

struct Checker {
    pid_t pid = -1;
    int sock = -1;   // owned
    int pidfd = -1;  // owned; -1 when the kernel gave none
};

// The idle checkers of this process, and those being started ahead for reservations. A forked
// child gives up its copies (the parent's checkers stay the parent's).
struct CheckerPool {
    std::mutex lock;
    std::condition_variable startedAhead;  // one started ahead is idle, or could not be started
    std::vector<Checker> idle;             // the next one to be used last
    int starting = 0;                      // being started ahead, each on a thread of its own
    int reserved = 0;                      // jobs that hold a reservation
    bool atForkSet = false;
};
// Never destroyed: a thread that starts a checker ahead may still run while the process exits.
CheckerPool &pool = *new CheckerPool;
std::atomic<int> deadlineMs{kCheckerDeadlineMs};

// Idle checkers kept (the pool's lock held).
size_t idleWanted() { return std::max(kMaxIdleCheckers, (size_t)pool.reserved); }

void closeChecker(Checker *c) {
    if (c->sock >= 0) close(c->sock);
    if (c->pidfd >= 0) close(c->pidfd);
    *c = Checker{};
}

// Kills a checker that may be busy and closes it.
void killChecker(Checker *c) {
    if (c->pidfd >= 0) {
        pidfdKill(c->pidfd);
    } else if (c->pid > 0 && c->sock >= 0) {
        // Without a pidfd the pid is only trusted while the checker's socket is open at its end.
        pollfd p{c->sock, POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 0) kill(c->pid, SIGKILL);
    }
    closeChecker(c);
}

// The child of a fork holds the lock (taken before the fork) and copies of the parent's sockets.
void forgetInChild() {
    for (Checker &c : pool.idle) closeChecker(&c);
    pool.idle.clear();
    pool.starting = 0;
    pool.reserved = 0;
    pool.lock.unlock();
}

// The pool's lock held.
void watchForks() {
    if (pool.atForkSet) return;
    pthread_atfork([] { pool.lock.lock(); }, [] { pool.lock.unlock(); }, forgetInChild);
    pool.atForkSet = true;
}

// Waits until sock is readable or the deadline passes: true when readable.
bool waitReadable(int sock, int64_t deadlineUs) {
    for (;;) {
        int64_t leftMs = (deadlineUs - tkMonotonicUs() + 999) / 1000;
        if (leftMs <= 0) return false;
        pollfd p{sock, POLLIN, 0};
        int n = poll(&p, 1, (int)std::min<int64_t>(leftMs, INT_MAX));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Starts a checker: 0, or -1.
int spawnChecker(Checker *c) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard input is the engine's control stream in stdio mode, and the parser talks on both
    // output streams: the checker keeps none of them, nor any other descriptor of the engine.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, sv[1], kCheckerFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kCheckerFd + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *argv[] = {const_cast<char *>(kCheckerName), const_cast<char *>(kCheckerFlag), nullptr};
    pid_t starter = -1;
    // dup2 onto the same number would leave the close-on-exec flag: the socket must not be 3.
    int rc = sv[1] == kCheckerFd ? -1 : posix_spawn(&starter, "/proc/self/exe", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(sv[1]);
    if (rc != 0) {
        close(sv[0]);
        return -1;
    }
    int32_t pid = -1;
    int pidfd = -1;
    bool ok = waitReadable(sv[0], tkMonotonicUs() + (int64_t)deadlineMs.load(std::memory_order_relaxed) * 1000) &&
              receiveWithFd(sv[0], &pid, sizeof pid, &pidfd) == 1 && pid > 0;
    if (!ok) kill(starter, SIGKILL);  // still our child until it is reaped below
    while (waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!ok) {
        if (pidfd >= 0) close(pidfd);
        close(sv[0]);
        return -1;
    }
    c->pid = pid;
    c->sock = sv[0];
    c->pidfd = pidfd;
    return 0;
}

// An idle checker, or a new one: 0, or -1.
int takeChecker(Checker *c) {
    {
        std::unique_lock<std::mutex> guard(pool.lock);
        watchForks();
        // One that is being started ahead is up sooner than one started now.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs.load());
        while (pool.idle.empty() && pool.starting > 0)
            if (pool.startedAhead.wait_until(guard, until) == std::cv_status::timeout) break;
        if (!pool.idle.empty()) {
            *c = pool.idle.back();
            pool.idle.pop_back();
            return 0;
        }
    }
    return spawnChecker(c);
}

// Keeps a checker that said yes for the next document (or lets it end when enough wait).
void returnChecker(Checker *c) {
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.idle.size() < idleWanted()) {
            pool.idle.push_back(*c);
            *c = Checker{};
            return;
        }
    }
    closeChecker(c);
}

// The work of a thread that starts a checker ahead: it joins the idle ones when it is up.
void startAhead() {
    Checker c;
    const int rc = spawnChecker(&c);
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        pool.starting--;
        if (rc == 0 && pool.idle.size() < idleWanted()) {
            pool.idle.push_back(c);
            c = Checker{};
        }
    }
    pool.startedAhead.notify_all();
    closeChecker(&c);
}

// A file holding the bytes for a checker to map: a memfd, or -1.
int memoryFile(const uint8_t *bytes, size_t length) {
    int fd = memfd_create("t434-pdf", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t at = 0;
    while (at < length) {
        ssize_t n = write(fd, bytes + at, length - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        at += (size_t)n;
    }
    return fd;
}

}  // namespace

int t434CheckPdfInProcess(const uint8_t *bytes, size_t length, char *version, size_t versionSize) {
    if (!bytes || length == 0 || length > (size_t)LONG_MAX) return -1;
    try {
        // The stream outlives the parser, which keeps a reference to the device reading it.
        MemoryBuf buffer(bytes, length);
        std::istream in(&buffer);
        PoDoFo::PdfVecObjects objects;
        objects.SetAutoDelete(true);
        PoDoFo::PdfParser parser(&objects);
        PoDoFo::PdfRefCountedInputDevice device(new PoDoFo::PdfInputDevice(&in));
        parser.ParseFile(device, false);
        if (version && versionSize) snprintf(version, versionSize, "%s", parser.GetPdfVersionString());
        return 0;
    } catch (...) {
        return -1;
    }
}

int t434StartPdfCheckOfFile(int fd, size_t length, T434PdfCheck *check) {
    *check = T434PdfCheck{};
    if (fd < 0 || length == 0 || length > T434_PDF_CHECK_MAX) return -1;
    Checker c;
    if (takeChecker(&c) != 0) return -1;
    const CheckRequest request{length};
    if (!sendWithFd(c.sock, &request, sizeof request, fd)) {
        // A checker that ended while it waited: one new one gets the document.
        closeChecker(&c);
        if (spawnChecker(&c) != 0) return -1;
        if (!sendWithFd(c.sock, &request, sizeof request, fd)) {
            killChecker(&c);
            return -1;
        }
    }
    check->pid = c.pid;
    check->fd = c.sock;
    check->pidfd = c.pidfd;
    check->deadlineUs = tkMonotonicUs() + (int64_t)deadlineMs.load(std::memory_order_relaxed) * 1000;
    return 0;
}

int t434StartPdfCheck(const uint8_t *bytes, size_t length, T434PdfCheck *check) {
    *check = T434PdfCheck{};
    if (!bytes || length == 0 || length > T434_PDF_CHECK_MAX) return -1;
    int fd = memoryFile(bytes, length);
    if (fd < 0) return -1;
    int rc = t434StartPdfCheckOfFile(fd, length, check);
    close(fd);
    return rc;
}

int t434FinishPdfCheck(T434PdfCheck *check, int printVersion) {
    if (check->pid < 0) return -1;
    Checker c;
    c.pid = check->pid;
    c.sock = check->fd;
    c.pidfd = check->pidfd;
    const int64_t deadlineUs = check->deadlineUs;
    *check = T434PdfCheck{};
    CheckReply reply{-1, {}};
    int fd = -1;
    bool answered = waitReadable(c.sock, deadlineUs) &&
                    receiveWithFd(c.sock, &reply, sizeof reply, &fd) == 1;
    if (fd >= 0) close(fd);
    if (!answered || reply.rc != 0) {
        // Dead, late, or refusing: a checker that met a bad document is not trusted again.
        killChecker(&c);
        return -1;
    }
    returnChecker(&c);
    reply.version[sizeof reply.version - 1] = '\0';
    if (printVersion) logLibCompatFmt("PDF file has version %s\n", reply.version);
    return 0;
}

void t434AbandonPdfCheck(T434PdfCheck *check) {
    if (check->pid < 0) return;
    Checker c;
    c.pid = check->pid;
    c.sock = check->fd;
    c.pidfd = check->pidfd;
    *check = T434PdfCheck{};
    killChecker(&c);
}

void t434SetPdfCheckDeadline(int ms) { deadlineMs.store(ms > 0 ? ms : kCheckerDeadlineMs, std::memory_order_relaxed); }

int t434IdlePdfCheckers(int *pids, int max) {
    std::lock_guard<std::mutex> guard(pool.lock);
    int n = 0;
    for (size_t i = 0; i < pool.idle.size() && n < max; i++) pids[n++] = pool.idle[i].pid;
    return n;
}

void t434ReservePdfChecker() {
    std::lock_guard<std::mutex> guard(pool.lock);
    watchForks();
    pool.reserved++;
    if (pool.idle.size() + (size_t)pool.starting >= (size_t)pool.reserved) return;
    pool.starting++;
    try {
        std::thread(startAhead).detach();
    } catch (...) {
        // No thread: the first document starts its checker as before.
        pool.starting--;
    }
}

void t434ReleasePdfChecker() {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.reserved > 0) pool.reserved--;
    // The ones kept longest go first.
    while (pool.idle.size() > idleWanted()) {
        closeChecker(&pool.idle.front());
        pool.idle.erase(pool.idle.begin());
    }
}

int checkpdf(const uint8_t *bytes, size_t length, int printVersion) {
    T434PdfCheck check;
    if (t434StartPdfCheck(bytes, length, &check) != 0) return -1;
    return t434FinishPdfCheck(&check, printVersion);
}

}  // namespace tarvik
