#include "runtime/my_malloc.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "runtime/log.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

// The block list is split into shards, each a circular list behind its own small lock, and
// every thread links its blocks into the shard it was given. Threads then do not queue on one
// lock (the fax workers allocate beside the loop thread), and the report merges the shards
// newest first by each block's birth stamp.
constexpr int kShards = 16;

class SpinLock {
public:
    void lock() {
        while (flag_.exchange(true, std::memory_order_acquire)) {
            while (flag_.load(std::memory_order_relaxed)) sched_yield();
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

class ShardLock {
public:
    explicit ShardLock(SpinLock &l) : l_(l) { l_.lock(); }
    ~ShardLock() { l_.unlock(); }
    ShardLock(const ShardLock &) = delete;
    ShardLock &operator=(const ShardLock &) = delete;

private:
    SpinLock &l_;
};

struct alignas(64) Shard {
    SpinLock lock;
    MyMallocHeader sentinel;
};

// The cycle counter orders births across cores only where it runs at a constant rate on all of
// them (CPUID's invariant-TSC bit); elsewhere a shared counter does.
bool cycleCounterIsInvariant() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0x80000000, &a, &b, &c, &d) == 0 || a < 0x80000007) return false;
    if (__get_cpuid(0x80000007, &a, &b, &c, &d) == 0) return false;
    return (d & (1u << 8)) != 0;
#else
    return false;
#endif
}

struct AllocatorState {
    Shard shards[kShards];
    std::atomic<uint32_t> nextShard{0};
    std::atomic<uint64_t> counter{0};  // birth stamps where the cycle counter cannot serve
    bool useCycleCounter = cycleCounterIsInvariant();

    AllocatorState() {
        for (Shard &s : shards) s.sentinel.prev = s.sentinel.next = &s.sentinel;
    }
};

// Function-local static: safe even when the first allocation happens on a worker thread.
// Never destroyed, since blocks may still be freed while the process exits.
AllocatorState &state() {
    static AllocatorState *s = new AllocatorState;
    return *s;
}

int myShard(AllocatorState &s) {
    thread_local int shard = -1;
    if (shard < 0) shard = static_cast<int>(s.nextShard.fetch_add(1, std::memory_order_relaxed) % kShards);
    return shard;
}

uint64_t birthStamp(AllocatorState &s) {
#if defined(__x86_64__) || defined(__i386__)
    if (s.useCycleCounter) return __rdtsc();
#endif
    return s.counter.fetch_add(1, std::memory_order_relaxed);
}

inline MyMallocHeader *headerOf(void *p) { return static_cast<MyMallocHeader *>(p) - 1; }

void fillHeader(MyMallocHeader *h, size_t size, const char *function, int line) {
    h->self = h + 1;
    h->size = size;
    h->line = line;
    strncpy4(h->function, sizeof h->function, function != nullptr ? function : "", 0);
}

void linkHeader(AllocatorState &s, MyMallocHeader *h) {
    int idx = myShard(s);
    Shard &sh = s.shards[idx];
    h->shard = idx;
    h->stamp = birthStamp(s);
    ShardLock lock(sh.lock);
    h->prev = &sh.sentinel;
    h->next = sh.sentinel.next;
    sh.sentinel.next->prev = h;
    sh.sentinel.next = h;
}

// Membership is proven by the neighbours' back-links, so no search is needed.
bool unlinkHeader(AllocatorState &s, MyMallocHeader *h) {
    if (h->shard < 0 || h->shard >= kShards) return false;
    ShardLock lock(s.shards[h->shard].lock);
    if (h->next == nullptr || h->prev == nullptr || h->next->prev != h || h->prev->next != h) return false;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    h->next = h->prev = nullptr;
    return true;
}

}  // namespace

int my_printError(const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return n;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    // write(2) through the console writer, not stdio: the line must reach the terminal before
    // TRAP, whatever stdio buffers.
    return logConsoleWrite(buf, len);
}

void TRAP() { abort(); }

void *my_malloc(size_t size, const char *function, int line) {
    AllocatorState &s = state();
    if (size > SIZE_MAX - sizeof(MyMallocHeader)) return nullptr;
    auto *h = static_cast<MyMallocHeader *>(malloc(sizeof(MyMallocHeader) + size));
    if (h == nullptr) return nullptr;
    fillHeader(h, size, function, line);
    linkHeader(s, h);
    return h + 1;
}

void *my_calloc(size_t count, size_t size, const char *function, int line) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) return nullptr;
    void *p = my_malloc(total, function, line);
    if (p != nullptr) memset(p, 0, total);
    return p;
}

void *my_realloc(void *p, size_t size, const char *function, int line) {
    if (p == nullptr) return my_malloc(size, function, line);
    AllocatorState &s = state();
    MyMallocHeader *h = headerOf(p);
    if (h->self != p) {
        my_printError("MyMalloc: memory corruption in my_realloc at %p.\n", p);
        TRAP();
    }
    if (size > SIZE_MAX - sizeof(MyMallocHeader)) return nullptr;
    if (!unlinkHeader(s, h)) {
        my_printError("MyMalloc: freeing block not in allocated list at line %d in file %s (%p).\n", line,
                      function, p);
        return nullptr;
    }
    auto *n = static_cast<MyMallocHeader *>(realloc(h, sizeof(MyMallocHeader) + size));
    if (n == nullptr) {
        // The old block stays valid and listed, so its owner can still use and free it.
        linkHeader(s, h);
        return nullptr;
    }
    fillHeader(n, size, function, line);
    linkHeader(s, n);
    return n + 1;
}

void my_free(void *p, const char *function, int line) {
    if (p == nullptr) return;
    AllocatorState &s = state();
    MyMallocHeader *h = headerOf(p);
    if (h->self != p) {
        my_printError("MyMalloc: memory corruption in my_free at %p.\n", p);
        TRAP();
    }
    if (!unlinkHeader(s, h)) {
        my_printError(
            "MyMalloc: freeing block not in allocated list at line %d in function %s (allocated as %p from "
            "file %s line %d).\n",
            line, function, p, h->function, h->line);
        TRAP();
    }
    free(h);
}

char *my_strdup(const char *text, const char *function, int line) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text) + 1;
    auto *p = static_cast<char *>(my_malloc(n, function, line));
    if (p != nullptr) memcpy(p, text, n);
    return p;
}

void my_mallocPrint() {
    AllocatorState &s = state();
    for (Shard &sh : s.shards) sh.lock.lock();
    bool empty = true, consistent = true;
    for (Shard &sh : s.shards) {
        MyMallocHeader *sentinel = &sh.sentinel;
        bool nextSelf = sentinel->next == sentinel, prevSelf = sentinel->prev == sentinel;
        if (nextSelf != prevSelf) consistent = false;
        if (!nextSelf) empty = false;
    }
    if (!consistent) {
        my_printError("MyMalloc: inconsistent memory list.\n");
    } else if (empty) {
        my_printError("MyMalloc: all memory has been freed.\n");
    } else {
        // Each shard is newest first; merge them by birth stamp.
        MyMallocHeader *cursor[kShards];
        for (int i = 0; i < kShards; i++) cursor[i] = s.shards[i].sentinel.next;
        for (;;) {
            int best = -1;
            for (int i = 0; i < kShards; i++) {
                if (cursor[i] == &s.shards[i].sentinel) continue;
                if (best < 0 || cursor[i]->stamp > cursor[best]->stamp) best = i;
            }
            if (best < 0) break;
            MyMallocHeader *h = cursor[best];
            my_printError("MyMalloc: unfreed memory (%d bytes allocated in %s line %d) at %p.\n",
                          static_cast<int32_t>(h->size), h->function, h->line, h->self);
            cursor[best] = h->next;
        }
    }
    for (int i = kShards - 1; i >= 0; i--) s.shards[i].lock.unlock();
}

}  // namespace tarvik
