/*
 * Wraps pthreads in recursive locks and heap-allocated thread objects. tcCreate builds an object,
 * starts a thread and passes the object to its routine. Other threads reach it through that
 * object: tcRequestExit stores a value and a flag and wakes it, and the routine learns of this by
 * calling tcCheckExitReq. tcExit sets exitDone, which tcDestroy requires before it frees anything,
 * and hands its value to tcJoin. The list functions take no lock of their own.
 */
#include "runtime/thread.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "runtime/my_malloc.h"

namespace tarvik {

void tcInitMutex(TcMutex *m) {
    // The recursive type lets the holder lock again without deadlock; each lock then needs its own
    // unlock.
    pthread_mutexattr_init(&m->attr);
    pthread_mutexattr_settype(&m->attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->mutex, &m->attr);
}

void tcLockMutex(TcMutex *m) { pthread_mutex_lock(&m->mutex); }

int tcTryLockMutex(TcMutex *m) { return pthread_mutex_trylock(&m->mutex) == 0 ? 0 : -1; }

void tcUnlockMutex(TcMutex *m) { pthread_mutex_unlock(&m->mutex); }

void tcDestroyMutex(TcMutex *m) {
    pthread_mutex_destroy(&m->mutex);
    pthread_mutexattr_destroy(&m->attr);
}

namespace {

// argSize decides ownership: a private copy is freed, a caller's pointer is not. It is still 0
// when allocating the copy fails.
void releaseThread(TcThread *t) {
    pthread_cond_destroy(&t->condition);
    pthread_mutex_destroy(&t->mutex);
    if (t->argSize > 0) my_free(t->arg, __func__, __LINE__);
    my_free(t, __func__, __LINE__);
}

void *threadTrampoline(void *p) {
    auto *self = static_cast<TcThread *>(p);
    return self->routine(self);
}

}  // namespace

TcThread *tcCreate(TcStartRoutine routine, void *arg, int argSize, int /*unused*/) {
    if (routine == nullptr) return nullptr;
    // Zeroed memory gives next, argSize and the exit fields their starting values.
    auto *t = static_cast<TcThread *>(my_calloc(1, sizeof(TcThread), __func__, __LINE__));
    if (t == nullptr) return nullptr;
    // Waits measure on the monotonic clock so that stepping the system time neither cuts
    // them short nor stretches them.
    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    pthread_cond_init(&t->condition, &cattr);
    pthread_condattr_destroy(&cattr);
    pthread_mutex_init(&t->mutex, nullptr);
    // routine and arg must be in place before pthread_create, since the new thread may read them
    // at once.
    t->routine = routine;
    if (argSize > 0) {
        t->arg = my_malloc(static_cast<size_t>(argSize), __func__, __LINE__);
        if (t->arg == nullptr) {
            releaseThread(t);
            return nullptr;
        }
        t->argSize = argSize;
        if (arg != nullptr)
            memcpy(t->arg, arg, static_cast<size_t>(argSize));
        else
            memset(t->arg, 0, static_cast<size_t>(argSize));
    } else {
        t->arg = arg;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TC_STACK_SIZE);
    int rc = pthread_create(&t->thread, &attr, threadTrampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        releaseThread(t);
        return nullptr;
    }
    return t;
}

void tcDestroy(TcThread *t) {
    // This does not join. Call tcJoin first if the exit value matters, because the thread handle
    // is freed with the object.
    if (t == nullptr || !t->exitDone) return;
    releaseThread(t);
}

int tcJoin(TcThread *t) {
    if (t == nullptr) return -1;
    void *value = nullptr;
    if (pthread_join(t->thread, &value) != 0) return -1;
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

void tcExit(TcThread *t, int value) {
    if (t == nullptr) return;
    pthread_mutex_lock(&t->mutex);
    t->exitDone = 1;
    // pthread_exit does not return, so a mutex still held here would block later tcWake calls.
    pthread_mutex_unlock(&t->mutex);
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
}

int tcWait(TcThread *t, int ms) {
    if (t == nullptr) return EINVAL;
    pthread_mutex_lock(&t->mutex);
    int rc = 0;
    if (ms == 0) {
        // The mutex is released while waiting, so tcWake can get in. A spurious wake-up also gives
        // 0, so callers must recheck their condition.
        pthread_cond_wait(&t->condition, &t->mutex);
    } else {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec deadline;
        // With now at 10 s 800000000 ns and ms 2500, this gives 12 s 1300000000 ns, which the
        // carry turns into 13 s 300000000 ns.
        deadline.tv_sec = now.tv_sec + ms / 1000;
        deadline.tv_nsec = now.tv_nsec + (ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            deadline.tv_sec += 1;
        }
        rc = pthread_cond_timedwait(&t->condition, &t->mutex, &deadline);
    }
    pthread_mutex_unlock(&t->mutex);
    return rc;
}

void tcWake(TcThread *t) {
    if (t == nullptr) return;
    pthread_mutex_lock(&t->mutex);
    if (!t->exitDone) pthread_cond_signal(&t->condition);
    pthread_mutex_unlock(&t->mutex);
}

void tcRequestExit(TcThread *t, int value) {
    if (t == nullptr) return;
    t->exitValue = value;
    t->exitRequested = 1;
    tcWake(t);
}

int tcCheckExitReq(TcThread *t, int *value) {
    if (t == nullptr) return -1;
    // Written even without a request, so the value means something only when the result is 1.
    if (value != nullptr) *value = t->exitValue;
    return t->exitRequested ? 1 : 0;
}

int tcCheckExitDone(TcThread *t) {
    if (t == nullptr) return -1;
    return t->exitDone ? 1 : 0;
}

size_t tcInfoStackSize() {
    pthread_attr_t attr;
    size_t size = 0;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

pthread_t tcGetNativeId() { return pthread_self(); }

// Pushes t on the front. It must not already be in a list, as its link is overwritten.
void tcAdd(TcThread **list, TcThread *t) {
    if (list == nullptr || t == nullptr) return;
    t->next = *list;
    *list = t;
}

void tcRemove(TcThread **list, TcThread *t) {
    if (list == nullptr || t == nullptr) return;
    // p addresses the link itself, so removing the head needs no special case.
    for (TcThread **p = list; *p != nullptr; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            // A loop that removes as it goes must fetch tcGetNext before this clears the link.
            t->next = nullptr;
            return;
        }
    }
}

TcThread *tcGet1st(TcThread **list) { return list == nullptr ? nullptr : *list; }

TcThread *tcGetNext(TcThread *t) { return t == nullptr ? nullptr : t->next; }

}  // namespace tarvik
