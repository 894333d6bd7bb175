#include "runtime/my_malloc.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <unistd.h>
// GCC names an AddressSanitizer build by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define MY_MALLOC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MY_MALLOC_ASAN 1
#endif
#endif
#if defined(MY_MALLOC_ASAN)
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
//
// Where the kernel offers a process-wide memory barrier (membarrier), each of the first
// kOwnedShards threads owns a shard: it changes its own list with plain stores, announcing
// itself in the shard's `ownerBusy` and going on only while the shard's `ownerGate` is open.
// Every other thread, and the report, take the shard's lock, close the gate, run the barrier,
// which makes an announcement made before it visible and lets an owner that arrives after it see
// the gate closed, and wait until the owner has left. Freeing a block on another
// thread than the one that made it thus costs a system call (microseconds); most blocks die
// where they were made. A shard whose blocks other threads keep freeing stops favouring its
// owner, who then takes the lock like everyone else, until the shard changes hands. Threads
// beyond the owners share the remaining shards under their locks.
constexpr int kShards = 32;
constexpr int kOwnedShards = 24;
constexpr uint32_t kForeignBeforeLock = 64;  // other threads' changes before the owner locks too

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
    std::atomic<bool> ownerBusy{false};  // written by the owner only
    // Open while the owner may go without the lock: it is free to and nobody else holds the
    // lock. The one flag the owner reads; changed under `lock`.
    std::atomic<bool> ownerGate{false};
    bool ownerFree = false;              // the owner's freedom while nobody else is in; under `lock`
    bool owned = false;                  // changed and read under `lock`
    uint32_t foreign = 0;                // other threads' changes while owned, under `lock`
    MyMallocHeader sentinel{};

    constexpr Shard() { sentinel.prev = sentinel.next = &sentinel; }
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

// ThreadSanitizer cannot see the order the barrier gives, so under it every thread takes locks.
bool barrierAvailable() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
}

struct AllocatorState {
    Shard shards[kShards];
    std::atomic<uint32_t> nextShard{0};
    std::atomic<uint64_t> counter{0};  // birth stamps where the cycle counter cannot serve
    // Odd while one thread holds the claim on the clock (see birthStamp); every change adds one,
    // so no value comes back.
    alignas(64) std::atomic<uint64_t> clockClaim{0};
    // What the machine offers, learnt by the first thread that allocates (see probeMachine);
    // every thread passes there before it stamps or links a block.
    bool useCycleCounter = false;
    bool owners = false;
};

// Initialised before any code runs and never destroyed, since blocks may still be freed while
// the process exits; reaching it costs no check.
static_assert(std::is_trivially_destructible_v<AllocatorState>);
constinit AllocatorState gState;

[[gnu::always_inline]] inline AllocatorState &state() { return gState; }

// Fills in what the machine offers, once, on whichever thread comes first.
void probeMachine(AllocatorState &s) {
    static const bool probed = [&s] {
        s.useCycleCounter = cycleCounterIsInvariant();
        s.owners = barrierAvailable();
        return true;
    }();
    (void)probed;
}

// How often a thread tries to claim the clock (see birthStampSlow).
constexpr uint32_t kClaimAfter = 256;        // clock reads a thread makes before it tries to claim
constexpr uint32_t kClaimAfterMost = 65536;  // ... at most, while others keep ending its claims
constexpr uint64_t kClaimWorthy = 64;        // blocks a claim must serve before it ends to count as worth it

// A small block of the C library's that a thread frees is kept for that thread's next block of
// its size, a few of each size: most blocks are made and freed in pairs, and a kept one costs
// neither library call. Under AddressSanitizer every block goes back at once, so that its
// quarantine still catches a use after free.
#if defined(MY_MALLOC_ASAN)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
// Blocks are asked for in sizes of 16k + 8 bytes, which the C library's chunks hold exactly.
constexpr size_t kKeptLeast = sizeof(MyMallocHeader) + 8;
constexpr size_t kKeptMost = 520;  // header included
constexpr int kKeptClasses = static_cast<int>((kKeptMost - kKeptLeast) / 16 + 1);
constexpr uint8_t kKeptDepth = 8;  // blocks kept of one size class

// The calling thread's place in the allocator. Plain data that is never destroyed, so reaching
// it costs no check and it stays usable while the thread's other objects are torn down.
struct ThreadSlot {
    int shard = -1;
    bool owner = false;
    uint64_t claim = ~uint64_t(0);  // the clock claim this thread made last
    uint64_t claimClock = 0;        // the clock read when it was made
    uint64_t claimSeq = 0;          // the blocks stamped under it
    uint32_t plainStamps = 0;       // clock reads since this thread last tried to claim
    uint32_t claimAfter = kClaimAfter;  // clock reads before it tries again
    // The blocks this thread keeps (see keepBlock): per size class, the one kept last, whose
    // first word links the one kept before it.
    uintptr_t kept[kKeptClasses] = {};
    uint8_t keptCount[kKeptClasses] = {};
    bool keepArmed = false;   // the thread's end gives its kept blocks back
    bool keepClosed = false;  // ... and has: from then on every block goes back at once
};
constinit thread_local ThreadSlot tSlot;

// Gives an owned shard back when its thread ends, for the next thread to own.
struct ShardRelease {
    ShardRelease() = default;
    ShardRelease(const ShardRelease &) = delete;
    ShardRelease &operator=(const ShardRelease &) = delete;
    ~ShardRelease() {
        if (!tSlot.owner) return;
        Shard &sh = state().shards[tSlot.shard];
        ShardLock lock(sh.lock);
        sh.owned = false;
        sh.ownerFree = false;
        sh.ownerGate.store(false, std::memory_order_relaxed);
        tSlot.owner = false;
    }
};
thread_local ShardRelease tShardRelease;

[[gnu::noinline]] void takeShard(AllocatorState &s, ThreadSlot &t) {
    probeMachine(s);
    if (s.owners) {
        for (int i = 0; i < kOwnedShards; i++) {
            Shard &sh = s.shards[i];
            ShardLock lock(sh.lock);
            if (sh.owned) continue;
            sh.owned = true;
            sh.ownerFree = true;
            sh.ownerGate.store(true, std::memory_order_relaxed);
            sh.foreign = 0;
            t.shard = i;
            t.owner = true;
            (void)&tShardRelease;  // its first use arms the release at thread end
            return;
        }
    }
    const int first = s.owners ? kOwnedShards : 0;
    t.shard = first + static_cast<int>(s.nextShard.fetch_add(1, std::memory_order_relaxed) %
                                       static_cast<uint32_t>(kShards - first));
}

[[gnu::always_inline]] inline ThreadSlot &threadSlot(AllocatorState &s) {
    ThreadSlot &t = tSlot;
    if (t.shard < 0) takeShard(s, t);
    return t;
}

void awaitOwner(Shard &sh) {
    while (sh.ownerBusy.load(std::memory_order_acquire)) sched_yield();
}

// Never called under ThreadSanitizer (no thread owns a shard there), which does not model fences.
void barrier() {
#if !defined(__SANITIZE_THREAD__)
    syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The owner's way in: true when it may change its list without the lock, until ownerLeave.
// Only the compiler is held back between the announcement and the gate: the other side's
// barrier orders the store before the load for the processor.
[[gnu::always_inline]] inline bool ownerEnter(Shard &sh) {
    sh.ownerBusy.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (sh.ownerGate.load(std::memory_order_acquire)) return true;
    sh.ownerBusy.store(false, std::memory_order_release);  // the report or another thread is in
    return false;
}

[[gnu::always_inline]] inline void ownerLeave(Shard &sh) { sh.ownerBusy.store(false, std::memory_order_release); }

// Holds one shard under its lock for one change of its list: the way in for all but the owner,
// and for the owner while its gate is closed. Another thread closes the gate and lets an owner
// inside leave; the barrier also shows a withdrawn freedom to the owner before its next change.
class ShardHold {
public:
    ShardHold(Shard &sh, bool owner) : sh_(sh) {
        sh.lock.lock();
        if (owner || !sh.ownerFree) return;
        reopen_ = true;
        sh.ownerGate.store(false, std::memory_order_relaxed);
        if (++sh.foreign >= kForeignBeforeLock) sh.ownerFree = false;
        barrier();
        awaitOwner(sh);
    }
    ~ShardHold() {
        // Released with the list's changes, for the owner that passes the gate next.
        if (reopen_) sh_.ownerGate.store(sh_.ownerFree, std::memory_order_release);
        sh_.lock.unlock();
    }
    ShardHold(const ShardHold &) = delete;
    ShardHold &operator=(const ShardHold &) = delete;

private:
    Shard &sh_;
    bool reopen_ = false;
};

// ---- Birth stamps ----
// A block's stamp orders it after every block made before it on any thread, as one list would.
// Reading the clock (the invariant cycle counter, else a shared counter) for every block does
// that but costs more than the rest of an allocation, so a thread that allocates alone claims
// the clock: while its claim stands it stamps with the clock it read when claiming and a running
// sequence number, and reads only the claim word. A thread that stamps while another's claim
// stands ends that claim first, so the claimant's next block reads the clock anew; a clock read
// that a claim may have overtaken is checked against the claim word and read again.

// Keeps the next clock read after a change of the claim word this thread made.
void clockFence() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_lfence();
#endif
}

// Reads the clock, then the claim word (into *claimAfter) after the clock.
uint64_t clockRead(AllocatorState &s, uint64_t *claimAfter) {
#if defined(__x86_64__) || defined(__i386__)
    if (s.useCycleCounter) {
        const uint64_t t = __rdtsc();
        // The claim word's address is made to depend on the clock value, so the processor reads
        // the word only once it has the clock, and runs on meanwhile, which a fence would not.
        uintptr_t zero = static_cast<uintptr_t>(t);
        asm("and $0, %0" : "+r"(zero));
        const auto *word = reinterpret_cast<const std::atomic<uint64_t> *>(
            reinterpret_cast<uintptr_t>(&s.clockClaim) + zero);
        *claimAfter = word->load(std::memory_order_seq_cst);
        return t;
    }
#endif
    const uint64_t c = s.counter.fetch_add(1, std::memory_order_seq_cst);
    *claimAfter = s.clockClaim.load(std::memory_order_seq_cst);
    return c;
}

[[gnu::noinline]] void birthStampSlow(AllocatorState &s, ThreadSlot &t, MyMallocHeader *h, uint64_t w) {
    if (t.claim != ~uint64_t(0)) {
        // This thread's claim has ended. Where others allocate as often, every claim ends
        // before it pays for itself, and each one costs all threads a round of the claim word
        // between their caches: claim less often then, until a claim lasts again.
        t.claimAfter = t.claimSeq < kClaimWorthy ? std::min(2 * t.claimAfter, kClaimAfterMost) : kClaimAfter;
        t.claim = ~uint64_t(0);
    }
    for (;;) {
        if ((w & 1) != 0) {
            if (s.clockClaim.compare_exchange_strong(w, w + 1, std::memory_order_seq_cst)) {
                w++;
                clockFence();
            }
            continue;
        }
        if (++t.plainStamps >= t.claimAfter) {
            t.plainStamps = 0;
            if (s.clockClaim.compare_exchange_strong(w, w + 1, std::memory_order_seq_cst)) {
                uint64_t unused;
                clockFence();
                t.claim = w + 1;
                t.claimClock = clockRead(s, &unused);
                t.claimSeq = 0;
                h->stamp = t.claimClock;
                h->stampSeq = 0;
                return;
            }
            continue;
        }
        uint64_t again;
        const uint64_t clock = clockRead(s, &again);
        if (again == w) {
            h->stamp = clock;
            h->stampSeq = 0;
            return;
        }
        w = again;
    }
}

[[gnu::always_inline]] inline void birthStamp(AllocatorState &s, ThreadSlot &t, MyMallocHeader *h) {
    const uint64_t w = s.clockClaim.load(std::memory_order_seq_cst);
    if (w != t.claim) return birthStampSlow(s, t, h, w);
    h->stamp = t.claimClock;
    h->stampSeq = ++t.claimSeq;
}

bool newerThan(const MyMallocHeader *a, const MyMallocHeader *b) {
    return a->stamp != b->stamp ? a->stamp > b->stamp : a->stampSeq > b->stampSeq;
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

// A block of `total` bytes, its header's arena field set; NULL when the C library is to serve it.
[[gnu::noinline]] MyMallocHeader *arenaTakeSized(size_t total) {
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
    auto *h = reinterpret_cast<MyMallocHeader *>(block);
    h->arenaSize = static_cast<uint16_t>(c + 1);
    return h;
}

[[gnu::noinline]] void arenaGive(MyMallocHeader *h) {
    Arena &a = arena();
    const int c = h->arenaSize - 1;
    char *block = reinterpret_cast<char *>(h);
    ShardLock lock(a.lock);
    *reinterpret_cast<void **>(block) = a.freeBlocks[c];
    a.freeBlocks[c] = block;
    ARENA_POISON(block, arenaClassBytes(c));
}

// ---- Blocks a thread keeps ----
// A kept block's link is stored mixed with the block's own address, and a link that comes back
// misaligned is taken for a write into a freed block, as the C library takes its own.
[[gnu::always_inline]] inline bool keptSized(size_t total) { return kKeepBlocks && total <= kKeptMost; }
[[gnu::always_inline]] inline size_t keptBytes(size_t total) { return ((total + 7) & ~size_t(15)) + 8; }
[[gnu::always_inline]] inline int keptClass(size_t bytes) { return static_cast<int>((bytes - kKeptLeast) / 16); }

[[gnu::always_inline]] inline uintptr_t keptLink(const void *block, uintptr_t next) {
    return next ^ (reinterpret_cast<uintptr_t>(block) >> 12);
}

[[noreturn, gnu::noinline]] void keptDamaged(const void *block) {
    my_printError("MyMalloc: memory corruption in a freed block at %p.\n",
                  static_cast<const char *>(block) + sizeof(MyMallocHeader));
    TRAP();
}

// The block of size class c that thread slot t kept last, taken off its list, or NULL.
[[gnu::always_inline]] inline MyMallocHeader *popKept(ThreadSlot &t, int c) {
    auto *h = reinterpret_cast<MyMallocHeader *>(t.kept[c]);
    if (h == nullptr) return nullptr;
    const uintptr_t next = keptLink(h, *reinterpret_cast<const uintptr_t *>(h));
    if ((next & 15) != 0) keptDamaged(h);
    t.kept[c] = next;
    --t.keptCount[c];
    return h;
}

// Gives every kept block back when the thread ends; blocks freed later go back at once.
struct KeptRelease {
    KeptRelease() = default;
    KeptRelease(const KeptRelease &) = delete;
    KeptRelease &operator=(const KeptRelease &) = delete;
    ~KeptRelease() {
        ThreadSlot &t = tSlot;
        t.keepClosed = true;
        t.keepArmed = false;  // sends every later block the way that finds the thread closed
        for (int c = 0; c < kKeptClasses; c++)
            while (MyMallocHeader *h = popKept(t, c)) free(h);
    }
};
thread_local KeptRelease tKeptRelease;

// keepBlock's way when the block cannot be kept as it is: false when it is to go back.
[[gnu::noinline]] bool keepFirst(ThreadSlot &t, int c) {
    if (t.keepClosed || t.keptCount[c] >= kKeptDepth) return false;
    (void)&tKeptRelease;  // its first use arms the release at thread end
    t.keepArmed = true;
    return true;
}

// A block of the C library's of `total` bytes freed by this thread, kept for its next block of
// that size; false when it is to go back.
[[gnu::always_inline]] inline bool keepBlock(MyMallocHeader *h, size_t total) {
    ThreadSlot &t = tSlot;
    const int c = keptClass(keptBytes(total));
    if ((!t.keepArmed || t.keptCount[c] >= kKeptDepth) && !keepFirst(t, c)) return false;
    *reinterpret_cast<uintptr_t *>(h) = keptLink(h, t.kept[c]);
    t.kept[c] = reinterpret_cast<uintptr_t>(h);
    ++t.keptCount[c];
    return true;
}

// A kept block of `bytes`, or NULL.
[[gnu::always_inline]] inline MyMallocHeader *takeKept(size_t bytes) { return popKept(tSlot, keptClass(bytes)); }

// Either source's block of `total` bytes, its header's arena field set.
[[gnu::always_inline]] inline MyMallocHeader *takeBlock(size_t total) {
    MyMallocHeader *h;
    if (keptSized(total)) {
        const size_t bytes = keptBytes(total);
        h = takeKept(bytes);
        if (h == nullptr) h = static_cast<MyMallocHeader *>(malloc(bytes));
    } else {
        h = arenaSized(total) ? arenaTakeSized(total) : nullptr;
        if (h != nullptr) return h;
        h = static_cast<MyMallocHeader *>(malloc(total));
    }
    if (h != nullptr) h->arenaSize = 0;
    return h;
}

// A block of the C library's resized to hold `total` bytes, as realloc; NULL when it failed.
MyMallocHeader *resizeBlock(MyMallocHeader *h, size_t total) {
    return static_cast<MyMallocHeader *>(realloc(h, keptSized(total) ? keptBytes(total) : total));
}

[[gnu::always_inline]] inline void giveBlock(MyMallocHeader *h) {
    if (h->arenaSize != 0) return arenaGive(h);
    const size_t total = sizeof(MyMallocHeader) + h->size;
    if (keptSized(total) && keepBlock(h, total)) return;
    free(h);
}

// How much of a caller's name the messages and the report show.
constexpr int kNameShown = 15;

inline MyMallocHeader *headerOf(void *p) { return static_cast<MyMallocHeader *>(p) - 1; }

[[gnu::always_inline]] inline void fillHeader(MyMallocHeader *h, size_t size, const char *function, int line) {
    h->self = h + 1;
    h->size = size;
    h->line = line;
    h->function = function != nullptr ? function : "";
}

// The stamp is taken while the shard is held, so that a shard's list, newest first, is also in
// stamp order where threads share it.
[[gnu::always_inline]] inline void pushHeader(AllocatorState &s, ThreadSlot &t, Shard &sh, MyMallocHeader *h) {
    h->shard = static_cast<int16_t>(t.shard);
    birthStamp(s, t, h);
    h->prev = &sh.sentinel;
    h->next = sh.sentinel.next;
    sh.sentinel.next->prev = h;
    sh.sentinel.next = h;
}

[[gnu::noinline]] void linkHeaderLocked(AllocatorState &s, MyMallocHeader *h) {
    ThreadSlot &t = threadSlot(s);
    Shard &sh = s.shards[t.shard];
    ShardHold hold(sh, t.owner);
    pushHeader(s, t, sh, h);
}

[[gnu::always_inline]] inline void linkHeader(AllocatorState &s, MyMallocHeader *h) {
    ThreadSlot &t = tSlot;
    if (t.owner) {
        Shard &sh = s.shards[t.shard];
        if (ownerEnter(sh)) {
            pushHeader(s, t, sh, h);
            ownerLeave(sh);
            return;
        }
    }
    linkHeaderLocked(s, h);
}

// Membership is proven by the neighbours' back-links, so no search is needed.
[[gnu::always_inline]] inline bool dropHeader(MyMallocHeader *h) {
    if (h->next == nullptr || h->prev == nullptr || h->next->prev != h || h->prev->next != h) return false;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    h->next = h->prev = nullptr;
    return true;
}

[[gnu::noinline]] bool unlinkHeaderLocked(AllocatorState &s, MyMallocHeader *h) {
    if (h->shard < 0 || h->shard >= kShards) return false;
    const ThreadSlot &t = tSlot;
    ShardHold hold(s.shards[h->shard], t.owner && t.shard == h->shard);
    return dropHeader(h);
}

// The owner's way for a block of its own shard: false when it cannot be taken; else *listed
// says whether the block was in the list and is now out of it.
[[gnu::always_inline]] inline bool unlinkOwned(AllocatorState &s, MyMallocHeader *h, bool *listed) {
    const ThreadSlot &t = tSlot;
    if (!t.owner || t.shard != h->shard) return false;
    Shard &sh = s.shards[t.shard];
    if (!ownerEnter(sh)) return false;
    *listed = dropHeader(h);
    ownerLeave(sh);
    return true;
}

[[gnu::always_inline]] inline bool unlinkHeader(AllocatorState &s, MyMallocHeader *h) {
    bool listed = false;
    if (unlinkOwned(s, h, &listed)) return listed;
    return unlinkHeaderLocked(s, h);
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
        n = resizeBlock(h, sizeof(MyMallocHeader) + size);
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

namespace {

// my_free's way for all but an owner freeing a listed block of its own shard, kept apart so that
// the caller's name and line cost that way nothing.
[[gnu::noinline]] void freeLocked(void *p, const char *function, int line) {
    MyMallocHeader *h = headerOf(p);
    if (h->self != p) {
        my_printError("MyMalloc: memory corruption in my_free at %p.\n", p);
        TRAP();
    }
    if (!unlinkHeaderLocked(state(), h)) {
        my_printError(
            "MyMalloc: freeing block not in allocated list at line %d in function %s (allocated as %p from "
            "file %.*s line %d).\n",
            line, function, p, kNameShown, h->function, h->line);
        TRAP();
    }
    giveBlock(h);
}

}  // namespace

void my_free(void *p, const char *function, int line) {
    if (p == nullptr) return;
    MyMallocHeader *h = headerOf(p);
    bool listed = false;
    // A block found unlisted is left as it is for the locked way to report.
    if (h->self == p && unlinkOwned(state(), h, &listed) && listed) return giveBlock(h);
    freeLocked(p, function, line);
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
    probeMachine(s);
    for (Shard &sh : s.shards) {
        sh.lock.lock();
        sh.ownerGate.store(false, std::memory_order_relaxed);
    }
    if (s.owners) {
        barrier();
        for (Shard &sh : s.shards)
            if (sh.ownerFree) awaitOwner(sh);
    }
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
                if (best < 0 || newerThan(cursor[i], cursor[best])) best = i;
            }
            if (best < 0) break;
            MyMallocHeader *h = cursor[best];
            my_printError("MyMalloc: unfreed memory (%d bytes allocated in %.*s line %d) at %p.\n",
                          static_cast<int32_t>(h->size), kNameShown, h->function, h->line, h->self);
            cursor[best] = h->next;
        }
    }
    for (int i = kShards - 1; i >= 0; i--) {
        Shard &sh = s.shards[i];
        sh.ownerGate.store(sh.ownerFree, std::memory_order_release);
        sh.lock.unlock();
    }
}

}  // namespace tarvik
