// The check of a received PDF. The parser is a large C++ library that has crashed and looped on
// hostile files before, and a peer's file must not take the engine down with every call it
// carries: the parse runs in a child process with limits on CPU time and memory, and the
// parent kills it after a wall-clock deadline (a child stuck on a lock uses no CPU).
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <istream>
#include <streambuf>

#include <podofo/podofo.h>

#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"
#include "runtime/log.h"
#include "runtime/time.h"

namespace tarvik {

namespace {

constexpr rlim_t kChildCpuSeconds = 10;
constexpr rlim_t kChildMemoryBytes = 1024u << 20;
constexpr int kChildDeadlineMs = 20000;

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

// The parser's own memory device copies the bytes twice (into a string, then into a string
// stream): 20 MB of fresh pages for a 10 MB document, each a page fault in the child. This
// buffer reads the caller's bytes where they are and seeks within them as a string stream does.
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

// The parse fills fresh memory of about twice the document (the stream's data as it grows):
// thousands of 4 KiB page faults, each dear in a virtual machine. The parser's large buffers
// are kept on the heap rather than in mappings of their own, and a stretch of the heap large
// enough for them is marked for 2 MiB pages before the parse, so that most of those faults
// come 2 MiB at a time (where no page table exists there yet). Measured on a 10 MB document:
// a fifth of the faults.
void prepareHeap(size_t length) {
    constexpr size_t kHuge = 2u << 20;
    constexpr size_t kMostFromHeap = 32u << 20;  // malloc's largest threshold for mmap
    size_t want = std::min(2 * length + kHuge * 4, kMostFromHeap - kHuge);
    mallopt(M_MMAP_THRESHOLD, (int)kMostFromHeap);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    void *grown = malloc(want);
    if (!grown) return;
    uintptr_t start = ((uintptr_t)grown + kHuge - 1) & ~(uintptr_t)(kHuge - 1);
    uintptr_t end = ((uintptr_t)grown + want) & ~(uintptr_t)(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    free(grown);
}

[[noreturn]] void runChild(const uint8_t *bytes, size_t length, int out) {
    rlimit cpu{kChildCpuSeconds, kChildCpuSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    if (kLimitMemory) {
        rlimit mem{kChildMemoryBytes, kChildMemoryBytes};
        setrlimit(RLIMIT_AS, &mem);
    }
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    // The parser talks on both standard streams; the engine's standard output is its control
    // stream, so the child keeps neither.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    // The engine's free heap memory is still shared copy-on-write with the parent: the parse
    // writing into it would copy every page first. Handed back here, in the child's copy of the
    // heap only, those pages come back as plain zero-filled ones.
    malloc_trim(0);
    prepareHeap(length);
    PoDoFo::PdfError::EnableLogging(false);
    PoDoFo::PdfError::EnableDebug(false);
    char version[32] = {};
    int rc = t434CheckPdfInProcess(bytes, length, version, sizeof version);
    if (rc == 0) {
        ssize_t n = write(out, version, strlen(version));
        (void)n;
    }
    _exit(rc == 0 ? 0 : 1);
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

int t434StartPdfCheck(const uint8_t *bytes, size_t length, T434PdfCheck *check) {
    check->pid = -1;
    check->fd = -1;
    if (!bytes || length == 0 || length > T434_PDF_CHECK_MAX) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        runChild(bytes, length, fds[1]);
    }
    close(fds[1]);
    check->pid = pid;
    check->fd = fds[0];
    check->deadlineUs = tkMonotonicUs() + (int64_t)kChildDeadlineMs * 1000;
    return 0;
}

int t434FinishPdfCheck(T434PdfCheck *check, int printVersion) {
    if (check->pid < 0) return -1;
    char version[32] = {};
    size_t got = 0;
    bool timedOut = false;
    for (;;) {
        int64_t leftMs = (check->deadlineUs - tkMonotonicUs()) / 1000;
        if (leftMs <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{check->fd, POLLIN, 0};
        int n = poll(&p, 1, (int)leftMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            timedOut = n == 0;
            break;
        }
        ssize_t r = read(check->fd, version + got, sizeof version - 1 - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // the child closed its end: it has ended
        got += (size_t)r;
        if (got == sizeof version - 1) break;
    }
    close(check->fd);
    if (timedOut) kill(check->pid, SIGKILL);
    int status = 0;
    while (waitpid(check->pid, &status, 0) < 0 && errno == EINTR) {
    }
    check->pid = -1;
    check->fd = -1;
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    if (printVersion) logLibCompatFmt("PDF file has version %s\n", version);
    return 0;
}

void t434AbandonPdfCheck(T434PdfCheck *check) {
    if (check->pid < 0) return;
    close(check->fd);
    kill(check->pid, SIGKILL);
    while (waitpid(check->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    check->pid = -1;
    check->fd = -1;
}

int checkpdf(const uint8_t *bytes, size_t length, int printVersion) {
    T434PdfCheck check;
    if (t434StartPdfCheck(bytes, length, &check) != 0) return -1;
    return t434FinishPdfCheck(&check, printVersion);
}

}  // namespace tarvik
