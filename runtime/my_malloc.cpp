#include "runtime/my_malloc.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
// Blocks of the arena are no heap of the sanitizer's: a poisoned tail after each catches
// overruns, and the arena is a root of the leak check, which would otherwise miss the C
// library's blocks that only arena records point to.
constexpr size_t kArenaRedZone = 32;
#define ARENA_ROOT(p, n) __lsan_register_root_region(p, n)
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
constexpr size_t kArenaRedZone = 0;
#define ARENA_ROOT(p, n) ((void)(p), (void)(n))
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "runtime/log.h"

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

// ---- The record arena ----
// Size classes step by an eighth of their power of two (at most 12.5% lost to rounding): class
// 0 holds up to 2 KiB, then eight classes each up to 4, 8, 16, 32 and 64 KiB. A freed block
// goes on its class's list and is handed out again only for that class; chunks are mapped as
// the arena grows and kept, as the C library keeps its heap.
constexpr size_t kArenaMin = 2048, kArenaMax = 65536;
constexpr int kArenaClasses = 1 + 5 * 8;
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kArenaChunk = 8 * kHugePage;

int arenaClass(size_t total) {
    if (total <= kArenaMin) return 0;
    const int k = 63 - __builtin_clzll(static_cast<unsigned long long>(total - 1));  // 2^k < total <= 2^(k+1)
    const size_t step = (size_t(1) << k) / 8;
    const size_t j = (total - (size_t(1) << k) + step - 1) / step;  // 1..8
    return 1 + (k - 11) * 8 + static_cast<int>(j) - 1;
}

size_t arenaClassBytes(int c) {
    if (c == 0) return kArenaMin;
    const int k = 11 + (c - 1) / 8;
    return (size_t(1) << k) + static_cast<size_t>((c - 1) % 8 + 1) * ((size_t(1) << k) / 8);
}

struct Arena {
    SpinLock lock;
    void *freeBlocks[kArenaClasses] = {};  // a freed block's first word holds the next one
    char *top = nullptr, *end = nullptr;   // the current chunk's untouched rest
    bool failed = false;                   // no chunk could be mapped: the C library serves all
};

Arena &arena() {
    static Arena *a = new Arena;
    return *a;
}

// A chunk aligned on huge pages, advised for them; false when none can be mapped.
bool arenaGrow(Arena &a) {
    void *p = mmap(nullptr, kArenaChunk + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    auto *raw = static_cast<char *>(p);
    auto *base = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
    if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
    const size_t tail = static_cast<size_t>(raw + kArenaChunk + kHugePage - (base + kArenaChunk));
    if (tail > 0) munmap(base + kArenaChunk, tail);
    madvise(base, kArenaChunk, MADV_HUGEPAGE);  // where the kernel has none, records are still dense
    ARENA_ROOT(base, kArenaChunk);
    a.top = base;
    a.end = base + kArenaChunk;
    return true;
}

bool arenaSized(size_t total) { return total + kArenaRedZone >= kArenaMin && total + kArenaRedZone <= kArenaMax; }

// A block of `total` bytes and its class in *cls; NULL when the C library is to serve it.
MyMallocHeader *arenaTake(size_t total, int *cls) {
    if (!arenaSized(total)) return nullptr;
    Arena &a = arena();
    const int c = arenaClass(total + kArenaRedZone);
    const size_t bytes = arenaClassBytes(c);
    char *block = nullptr;
    {
        ShardLock lock(a.lock);
        if (a.failed) return nullptr;
        if (a.freeBlocks[c] != nullptr) {
            block = static_cast<char *>(a.freeBlocks[c]);
            ARENA_UNPOISON(block, sizeof(void *));
            a.freeBlocks[c] = *reinterpret_cast<void **>(block);
        } else {
            if (static_cast<size_t>(a.end - a.top) < bytes && !arenaGrow(a)) {
                a.failed = true;
                return nullptr;
            }
            block = a.top;
            a.top += bytes;
        }
    }
    ARENA_POISON(block, bytes);
    ARENA_UNPOISON(block, total);
    *cls = c;
    return reinterpret_cast<MyMallocHeader *>(block);
}

void arenaGive(MyMallocHeader *h) {
    Arena &a = arena();
    const int c = h->arenaSize - 1;
    char *block = reinterpret_cast<char *>(h);
    ShardLock lock(a.lock);
    *reinterpret_cast<void **>(block) = a.freeBlocks[c];
    a.freeBlocks[c] = block;
    ARENA_POISON(block, arenaClassBytes(c));
}

// Either source's block of `total` bytes, its header's arena field set.
MyMallocHeader *takeBlock(size_t total) {
    int cls = 0;
    MyMallocHeader *h = arenaTake(total, &cls);
    if (h != nullptr) {
        h->arenaSize = static_cast<uint16_t>(cls + 1);
        return h;
    }
    h = static_cast<MyMallocHeader *>(malloc(total));
    if (h != nullptr) h->arenaSize = 0;
    return h;
}

void giveBlock(MyMallocHeader *h) {
    if (h->arenaSize != 0)
        arenaGive(h);
    else
        free(h);
}

// How much of a caller's name the messages and the report show.
constexpr int kNameShown = 15;

inline MyMallocHeader *headerOf(void *p) { return static_cast<MyMallocHeader *>(p) - 1; }

void fillHeader(MyMallocHeader *h, size_t size, const char *function, int line) {
    h->self = h + 1;
    h->size = size;
    h->line = line;
    h->function = function != nullptr ? function : "";
}

void linkHeader(AllocatorState &s, MyMallocHeader *h) {
    int idx = myShard(s);
    Shard &sh = s.shards[idx];
    h->shard = static_cast<int16_t>(idx);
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
    MyMallocHeader *h = takeBlock(sizeof(MyMallocHeader) + size);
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
    MyMallocHeader *n;
    if (h->arenaSize == 0 && !arenaSized(sizeof(MyMallocHeader) + size)) {
        n = static_cast<MyMallocHeader *>(realloc(h, sizeof(MyMallocHeader) + size));
    } else {
        // Into or out of the arena, or within it: a new block and a copy.
        n = takeBlock(sizeof(MyMallocHeader) + size);
        if (n != nullptr) {
            memcpy(n + 1, h + 1, size < h->size ? size : h->size);
            giveBlock(h);
        }
    }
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
            "file %.*s line %d).\n",
            line, function, p, kNameShown, h->function, h->line);
        TRAP();
    }
    giveBlock(h);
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
            my_printError("MyMalloc: unfreed memory (%d bytes allocated in %.*s line %d) at %p.\n",
                          static_cast<int32_t>(h->size), kNameShown, h->function, h->line, h->self);
            cursor[best] = h->next;
        }
    }
    for (int i = kShards - 1; i >= 0; i--) s.shards[i].lock.unlock();
}

}  // namespace tarvik
