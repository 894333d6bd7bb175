#pragma once
// Worker jobs: one piece of work at a time on libuv's thread pool for an owner on the loop
// thread (a fax page coder, a T.434 coder, a layer's helper), with its completion back on the
// loop thread.
//
// The life of a job, all on the loop thread except the work itself:
//
//   tkJobCreate ---> idle --tkJobStart--> busy (work on a pool thread) --> done() --> idle ...
//                     |                     |
//                tkJobDestroy          tkJobDestroy: destroy pending; when the work returns,
//                     |                     its log lines are written, done() is skipped,
//                     v                     release() frees the owner's record, the job goes
//   log lines written, release(), freed
//
// While busy the work alone touches what the owner handed to it; the owner reads results in
// done() or after it (tkJobBusy 0), and answers its own callers "not yet" while tkJobBusy is 1.
// So the owner's record is freed in release(), never while a work may still use it.
//
// The work never touches a channel or a libuv handle: it logs through tkJobLog, which filters
// and names its lines by the job's copy of a channel's log settings (TkLogHandle) and hands them
// to the loop thread, which writes them in the order they were written.

#include <cstdarg>

#include "engine/tk_log.h"
#include "engine/tk_types.h"

namespace tarvik {

struct TkJob;

// Results of tkJobStart.
enum : int {
    TK_JOB_OK = 0,
    TK_JOB_ERR_ARG = -1,    // no job
    TK_JOB_ERR_BUSY = -2,   // a work is queued or running (also while done() runs), or destroy is pending
    TK_JOB_ERR_QUEUE = -3,  // libuv refused to queue the work
};

// The work: on a pool thread, with the owner's user pointer.
using TkJobWorkFn = void (*)(TkJob *job, void *user);
// The completion: on the loop thread after the work returned, with libuv's status (0, or
// UV_ECANCELED); the job still counts as busy while it runs. Not called when destroy is pending.
using TkJobDoneFn = void (*)(TkJob *job, void *user, int status);
// Frees the owner's record: on the loop thread, once the job is destroyed and no work runs.
using TkJobReleaseFn = void (*)(void *user);

// A new idle job on the engine's loop, or NULL (no work function, or no memory). Keeps its own
// copy of the log handle (NULL: logs as without a channel), so the owner needs no channel at all
// (tkLogHandleCopy makes a handle of one). done and release may be NULL. On the loop thread.
[[nodiscard]] TkJob *tkJobCreate(const TkLogHandle *log, TkJobWorkFn work, TkJobDoneFn done,
                                 TkJobReleaseFn release, void *user);
// Queues the work: TK_JOB_OK with the job busy, or a TK_JOB_ERR_* value. On the loop thread.
[[nodiscard]] int tkJobStart(TkJob *job);
// 1 while a work is queued or running or its done() runs, else 0 (also for NULL).
[[nodiscard]] int tkJobBusy(TkJob *job);
// How many works are queued or running without their completion back on the loop thread yet.
// A caller that runs the loop's timers by hand (tkSetManualTime) waits for them before it moves
// its clock on, as the pool keeps pace with the real clock. On the loop thread.
[[nodiscard]] int tkJobsPending();
// Ends the job: at once when idle, otherwise when its work returns (the diagram above). NULL is
// ignored. The caller must not use the job afterwards. On the loop thread.
void tkJobDestroy(TkJob *job);

// Logs one line of the job under the copied log settings, with tkLog's filter and log id. From
// the work (a pool thread) the line waits in the job and is written by the loop thread when the
// work returns, before done() or release(); on the loop thread the waiting lines are written
// first, then this one. A job holds at most 64 KiB of waiting lines; more are counted and their
// number logged.
void tkJobLog(TkJob *job, int nameIndex, int level, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void tkJobLogV(TkJob *job, int nameIndex, int level, const char *fmt, va_list args);

}  // namespace tarvik
