#include "engine/tk_job.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <uv.h>

#include "engine/client_io.h"
#include "engine/tk_log.h"
#include "runtime/my_malloc.h"

namespace tarvik {

namespace {

constexpr size_t kMaxWaitingBytes = 64 * 1024;
constexpr size_t kMaxLineBytes = 4096;

// One waiting log line in the job's buffer, followed by its `length` bytes of text.
struct LineHeader {
    int32_t nameIndex;
    int32_t level;
    uint32_t length;
};

}  // namespace

struct TkJob {
    uv_work_t request;  // request.data is the job
    uv_loop_t *loop;
    uv_thread_t loopThread;  // tkJobLog writes at once on this thread
    TkJobWorkFn work;
    TkJobDoneFn done;
    TkJobReleaseFn release;
    void *user;
    TkLogHandle log;  // written at create, read-only afterwards: the work may read it

    // Guards everything below: the loop thread and the work both reach it.
    std::mutex mutex;
    bool busy;              // queued or running, until done() returned
    bool destroyRequested;  // the completion frees the job
    char *waiting;          // LineHeader records; the loop thread writes them out and frees the buffer
    size_t waitingUsed;
    size_t waitingCapacity;
    int32_t dropped;  // lines that did not fit since the last write-out
};

namespace {

// Writes the lines the job holds, in their order, on the loop thread. The buffer is taken out
// under the lock, so a work that goes on logging fills a new one, written after this.
void writeWaitingLines(TkJob *job) {
    char *lines;
    size_t used;
    int32_t dropped;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        lines = job->waiting;
        used = job->waitingUsed;
        dropped = job->dropped;
        job->waiting = nullptr;
        job->waitingUsed = job->waitingCapacity = 0;
        job->dropped = 0;
    }
    for (size_t at = 0; at + sizeof(LineHeader) <= used;) {
        LineHeader h;
        memcpy(&h, lines + at, sizeof h);
        at += sizeof h;
        tkLogHandle(&job->log, h.nameIndex, h.level, "%.*s", static_cast<int>(h.length), lines + at);
        at += h.length;
    }
    my_free(lines, __func__, __LINE__);
    if (dropped > 0)
        tkLogHandle(&job->log, TK_LOG_FRAMEWORK, 0, "(%s) %d log lines of a worker job dropped", "tkJobLog", dropped);
}

// Appends one line; false when it does not fit (counted as dropped).
bool keepLine(TkJob *job, int nameIndex, int level, const char *text, size_t length) {
    std::lock_guard<std::mutex> lock(job->mutex);
    size_t need = job->waitingUsed + sizeof(LineHeader) + length;
    if (need > kMaxWaitingBytes) {
        job->dropped++;
        return false;
    }
    if (need > job->waitingCapacity) {
        size_t capacity = job->waitingCapacity == 0 ? 1024 : job->waitingCapacity;
        while (capacity < need) capacity *= 2;
        auto *bigger = static_cast<char *>(my_realloc(job->waiting, capacity, __func__, __LINE__));
        if (bigger == nullptr) {
            job->dropped++;
            return false;
        }
        job->waiting = bigger;
        job->waitingCapacity = capacity;
    }
    LineHeader h{nameIndex, level, static_cast<uint32_t>(length)};
    memcpy(job->waiting + job->waitingUsed, &h, sizeof h);
    memcpy(job->waiting + job->waitingUsed + sizeof h, text, length);
    job->waitingUsed = need;
    return true;
}

void freeJob(TkJob *job) {
    writeWaitingLines(job);
    if (job->release != nullptr) job->release(job->user);
    job->~TkJob();
    my_free(job, __func__, __LINE__);
}

// Works queued or running whose completion has not come back yet; on the loop thread only.
int worksQueued = 0;

void workTrampoline(uv_work_t *request) noexcept {
    auto *job = static_cast<TkJob *>(request->data);
    job->work(job, job->user);
}

// The completion on the loop thread: the work's lines first, then the owner's done(), then the
// job is idle again or, with a destroy pending, freed.
void afterWorkTrampoline(uv_work_t *request, int status) noexcept {
    auto *job = static_cast<TkJob *>(request->data);
    worksQueued--;
    writeWaitingLines(job);
    bool destroy;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        destroy = job->destroyRequested;
    }
    if (!destroy && job->done != nullptr) job->done(job, job->user, status);
    {
        // done() may have asked for the destroy itself.
        std::lock_guard<std::mutex> lock(job->mutex);
        job->busy = false;
        destroy = job->destroyRequested;
    }
    if (destroy) freeJob(job);
}

}  // namespace

TkJob *tkJobCreate(const TkLogHandle *log, TkJobWorkFn work, TkJobDoneFn done, TkJobReleaseFn release,
                   void *user) {
    if (work == nullptr) return nullptr;
    TkLogHandle copy;
    if (log != nullptr)
        copy = *log;
    else
        tkLogHandleCopy(&copy, nullptr);
    void *memory = my_calloc(1, sizeof(TkJob), __func__, __LINE__);
    if (memory == nullptr) {
        tkLogHandle(&copy, TK_LOG_FRAMEWORK, 0, "(%s) could not allocate %zu bytes", __func__, sizeof(TkJob));
        return nullptr;
    }
    auto *job = new (memory) TkJob{};
    job->loop = getMainLoop();
    job->loopThread = uv_thread_self();
    job->work = work;
    job->done = done;
    job->release = release;
    job->user = user;
    job->request.data = job;
    job->log = copy;
    return job;
}

int tkJobStart(TkJob *job) {
    if (job == nullptr) return TK_JOB_ERR_ARG;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        if (job->busy || job->destroyRequested) return TK_JOB_ERR_BUSY;
        job->busy = true;
    }
    int rc = uv_queue_work(job->loop, &job->request, workTrampoline, afterWorkTrampoline);
    if (rc == 0) {
        worksQueued++;
        return TK_JOB_OK;
    }
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->busy = false;
    }
    tkJobLog(job, TK_LOG_FRAMEWORK, 0, "(%s) could not queue work: %s", __func__, uv_strerror(rc));
    return TK_JOB_ERR_QUEUE;
}

int tkJobsPending() { return worksQueued; }

int tkJobBusy(TkJob *job) {
    if (job == nullptr) return 0;
    std::lock_guard<std::mutex> lock(job->mutex);
    return job->busy ? 1 : 0;
}

void tkJobDestroy(TkJob *job) {
    if (job == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        if (job->busy) {
            job->destroyRequested = true;
            return;
        }
    }
    freeJob(job);
}

void tkJobLogV(TkJob *job, int nameIndex, int level, const char *fmt, va_list args) {
    if (job == nullptr || !tkLogHandleWants(&job->log, nameIndex, level)) return;
    uv_thread_t self = uv_thread_self();
    if (uv_thread_equal(&self, &job->loopThread)) {
        writeWaitingLines(job);
        tkLogHandleV(&job->log, nameIndex, level, fmt, args);
        return;
    }
    char text[kMaxLineBytes];
    int n = vsnprintf(text, sizeof text, fmt, args);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    keepLine(job, nameIndex, level, text, length);
}

void tkJobLog(TkJob *job, int nameIndex, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    tkJobLogV(job, nameIndex, level, fmt, args);
    va_end(args);
}

}  // namespace tarvik
