#pragma once
// Thread layer: the runtime library's one lock type (a recursive mutex) and a thread object
// with its own condition variable, wake-up, timed wait and cooperative exit request.

#include <pthread.h>
#include <cstdint>

namespace tarvik {

struct TcMutex {
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;  // kept alive beside the mutex, destroyed with it
};

void tcInitMutex(TcMutex *m);
void tcLockMutex(TcMutex *m);
// 0 when taken, -1 when another thread holds it.
[[nodiscard]] int tcTryLockMutex(TcMutex *m);
void tcUnlockMutex(TcMutex *m);
void tcDestroyMutex(TcMutex *m);

// Locks a TcMutex for the lifetime of the guard.
class TcLock {
public:
    explicit TcLock(TcMutex *m) : m_(m) { tcLockMutex(m_); }
    ~TcLock() { tcUnlockMutex(m_); }
    TcLock(const TcLock &) = delete;
    TcLock &operator=(const TcLock &) = delete;

private:
    TcMutex *m_;
};

struct TcThread;
using TcStartRoutine = void *(*)(TcThread *thread);

struct TcThread {
    TcThread *next;  // link of the owner's singly linked list (tcAdd, tcRemove)
    pthread_cond_t condition;
    pthread_mutex_t mutex;
    pthread_t thread;
    int32_t argSize;  // 0: arg is the caller's pointer; > 0: arg is a private copy
    volatile int32_t exitRequested;
    volatile int32_t exitValue;
    volatile int32_t exitDone;
    void *arg;
    TcStartRoutine routine;  // set before the thread starts
};

constexpr size_t TC_STACK_SIZE = 524288;

// A running thread whose routine receives the thread object, or NULL. `unused` is kept
// for the callers' signature.
[[nodiscard]] TcThread *tcCreate(TcStartRoutine routine, void *arg, int argSize, int unused);
// Releases a thread that has passed through tcExit; any other thread is left alone.
void tcDestroy(TcThread *t);
// The value the thread gave tcExit, or -1 when the join fails.
int tcJoin(TcThread *t);
// Called by the thread itself: marks it done and ends it with `value`.
void tcExit(TcThread *t, int value);
// 0 when woken, otherwise the timed wait's error (ETIMEDOUT). ms 0 waits without limit.
int tcWait(TcThread *t, int ms);
void tcWake(TcThread *t);
void tcRequestExit(TcThread *t, int value);
// -1 for NULL; 1 with *value set when an exit was requested, else 0.
int tcCheckExitReq(TcThread *t, int *value);
int tcCheckExitDone(TcThread *t);
size_t tcInfoStackSize();
pthread_t tcGetNativeId();

void tcAdd(TcThread **list, TcThread *t);
void tcRemove(TcThread **list, TcThread *t);
TcThread *tcGet1st(TcThread **list);
TcThread *tcGetNext(TcThread *t);

}  // namespace tarvik
