#include "runtime/my_malloc.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {
namespace {

std::string report() {
    testing::internal::CaptureStderr();
    my_mallocPrint();
    return testing::internal::GetCapturedStderr();
}

std::string line(const char *fn, int lineNo, size_t size, void *p) {
    char buf[256];
    snprintf(buf, sizeof buf, "MyMalloc: unfreed memory (%d bytes allocated in %s line %d) at %p.\n",
             static_cast<int>(size), fn, lineNo, p);
    return buf;
}

TEST(MyMalloc, ReportListsNewestFirstWithCutNames) {
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
    void *a = my_malloc(10, "allocA", 1);
    void *b = my_malloc(0, "a_function_name_of_20", 2);  // 21 characters, cut to 15
    EXPECT_EQ(report(), line("a_function_name", 2, 0, b) + line("allocA", 1, 10, a));

    // A moved block heads the report again, owned by the re-allocating caller.
    void *a2 = my_realloc(a, 4000, "grower", 77);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(report(), line("grower", 77, 4000, a2) + line("a_function_name", 2, 0, b));

    my_free(a2, "t", 1);
    my_free(b, "t", 2);
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

TEST(MyMalloc, ReportOrdersBlocksOfAllThreads) {
    void *a = nullptr, *c = nullptr;
    std::thread([&] { a = my_malloc(1, "threadA", 1); }).join();
    void *b = my_malloc(2, "mainB", 2);
    std::thread([&] { c = my_malloc(3, "threadC", 3); }).join();
    EXPECT_EQ(report(), line("threadC", 3, 3, c) + line("mainB", 2, 2, b) + line("threadA", 1, 1, a));
    my_free(a, "t", 1);  // freed on another thread than the one that made it
    my_free(b, "t", 2);
    my_free(c, "t", 3);
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

// Runs of blocks from one thread, and the report's expected tail: what came before, newest first.
struct RunRecord {
    std::vector<void *> blocks;
    std::vector<std::string> lines;  // oldest first

    void allocate(const char *fn, int count) {
        for (int i = 0; i < count; i++) {
            blocks.push_back(my_malloc(8, fn, i));
            lines.push_back(line(fn, i, 8, blocks.back()));
        }
    }
    void add(const std::string &l) { lines.push_back(l); }
    std::string older() const {
        std::string all;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) all += *it;
        return all;
    }
};

// A thread that allocates alone stamps its blocks without reading the clock; a block made on
// another thread in between must still sort between that thread's blocks, whichever thread
// allocated alone. Threads that allocated at once before claim the clock less often, until a
// run of their own is long enough again.
TEST(MyMalloc, ReportOrdersBlocksAroundARunOfOneThread) {
    struct Case {
        const char *before;
        int threadsAtOnce;  // the main thread among them
        int run;            // enough for a thread to claim the clock after that
    };
    for (const Case &c : {Case{"nothing", 0, 1000}, Case{"four threads allocating at once", 4, 70000}}) {
        SCOPED_TRACE(c.before);
        if (c.threadsAtOnce > 0) {
            auto pairs = [] {
                for (int i = 0; i < 300000; i++) my_free(my_malloc(16, "atOnce", i), "atOnce", i);
            };
            std::vector<std::thread> others;
            for (int t = 1; t < c.threadsAtOnce; t++) others.emplace_back(pairs);
            pairs();
            for (auto &th : others) th.join();
        }
        RunRecord record;
        record.allocate("mainRun", c.run);
        void *a = nullptr;
        std::thread([&] { a = my_malloc(1, "threadA", 1); }).join();
        void *b = my_malloc(2, "mainB", 2);
        record.add(line("threadA", 1, 1, a));
        record.add(line("mainB", 2, 2, b));
        EXPECT_EQ(report(), record.older());

        // The other way round: a long-lived thread's run, a block on the main thread, the thread's next.
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        void *d = nullptr;
        std::thread t([&] {
            record.allocate("threadRun", c.run);
            std::unique_lock<std::mutex> lock(m);
            step = 1;
            cv.notify_all();
            cv.wait(lock, [&] { return step == 2; });
            d = my_malloc(4, "threadD", 4);
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return step == 1; });
        }
        void *cBlock = my_malloc(3, "mainC", 3);
        {
            std::lock_guard<std::mutex> lock(m);
            step = 2;
            cv.notify_all();
        }
        t.join();
        record.add(line("mainC", 3, 3, cBlock));
        record.add(line("threadD", 4, 4, d));
        EXPECT_EQ(report(), record.older());

        for (void *p : record.blocks) my_free(p, "t", 1);
        for (void *p : {a, b, cBlock, d}) my_free(p, "t", 2);
        EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
    }
}

TEST(MyMalloc, CallocReallocStrdupAndLimits) {
    auto *c = static_cast<unsigned char *>(my_calloc(3, 4, "c", 1));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 12; i++) EXPECT_EQ(c[i], 0);
    my_free(c, "c", 2);

    EXPECT_EQ(my_calloc(SIZE_MAX / 2, 3, "c", 3), nullptr);  // count x size overflows
    EXPECT_EQ(my_malloc(SIZE_MAX - 8, "m", 4), nullptr);
    my_free(nullptr, "f", 5);                                 // does nothing

    void *r = my_realloc(nullptr, 16, "r", 6);  // acts as my_malloc
    ASSERT_NE(r, nullptr);
    memset(r, 0x5a, 16);
    // A failed growth leaves the old block valid and listed.
    EXPECT_EQ(my_realloc(r, SIZE_MAX - 8, "r", 7), nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(r)[15], 0x5a);
    EXPECT_EQ(report(), line("r", 6, 16, r));
    my_free(r, "r", 8);

    char *s = my_strdup("hello", "s", 9);
    EXPECT_STREQ(s, "hello");
    STRDUP_FREE(s);
    EXPECT_EQ(my_strdup(nullptr, "s", 10), nullptr);
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");

    // 16-byte alignment of user blocks
    void *p = my_malloc(1, "al", 11);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    my_free(p, "al", 12);
}

// A header copied into a C library block: intact self, but not in the allocator's list.
void *strayBlock(char **owner) {
    *owner = static_cast<char *>(malloc(sizeof(MyMallocHeader) + 8));
    auto *h = reinterpret_cast<MyMallocHeader *>(*owner);
    memset(h, 0, sizeof *h);
    h->self = h + 1;
    h->line = 42;
    h->function = "origin";
    return h + 1;
}

TEST(MyMallocDeathTest, Traps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void *p = my_malloc(8, "x", 1);
            static_cast<MyMallocHeader *>(p)[-1].self = nullptr;
            my_free(p, "x", 2);
        },
        "^MyMalloc: memory corruption in my_free at 0x[0-9a-f]+\\.\n");
    EXPECT_DEATH(
        {
            void *p = my_malloc(8, "x", 1);
            static_cast<MyMallocHeader *>(p)[-1].self = nullptr;
            (void)my_realloc(p, 16, "x", 2);
        },
        "^MyMalloc: memory corruption in my_realloc at 0x[0-9a-f]+\\.\n");
    EXPECT_DEATH(
        {
            char *owner;
            my_free(strayBlock(&owner), "freer", 99);
        },
        "^MyMalloc: freeing block not in allocated list at line 99 in function freer \\(allocated as "
        "0x[0-9a-f]+ from file origin line 42\\)\\.\n");
    // Its own thread's block, which that thread unlinks without the lock where it may.
    EXPECT_DEATH(
        {
            void *p = my_malloc(8, "x", 1);
            static_cast<MyMallocHeader *>(p)[-1].next = nullptr;
            my_free(p, "freer", 3);
        },
        "^MyMalloc: freeing block not in allocated list at line 3 in function freer \\(allocated as "
        "0x[0-9a-f]+ from file x line 1\\)\\.\n");
}

// A wild write through a block's list link cuts its shard's sentinel short at one end: the list
// looks empty from that end only, and the report says it is damaged and lists nothing.
TEST(MyMallocDeathTest, ReportFindsTheListDamaged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Damage {
        const char *name;
        void (*apply)(MyMallocHeader *onlyBlock);
    };
    const Damage damages[] = {
        {"sentinel's next cut", [](MyMallocHeader *h) { h->prev->next = h->prev; }},
        {"sentinel's prev cut", [](MyMallocHeader *h) { h->next->prev = h->next; }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        EXPECT_EXIT(
            {
                void *p = my_malloc(8, "x", 1);  // the child's only block, so both links reach the sentinel
                d.apply(static_cast<MyMallocHeader *>(p) - 1);
                my_mallocPrint();
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "^MyMalloc: inconsistent memory list\\.\n$");
    }
}

TEST(MyMalloc, ReallocOfStrayBlockReportsAndGoesOn) {
    char *owner;
    void *stray = strayBlock(&owner);
    testing::internal::CaptureStderr();
    EXPECT_EQ(my_realloc(stray, 32, "resizer", 5), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    char want[160];
    snprintf(want, sizeof want, "MyMalloc: freeing block not in allocated list at line 5 in file resizer (%p).\n",
             stray);
    EXPECT_EQ(err, want);
    free(owner);
}

TEST(MyMalloc, ConcurrentPairsLeaveNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 1000000; i++) {
                void *p = my_malloc(static_cast<size_t>(16 + (i & 63)), "worker", t);
                static_cast<char *>(p)[0] = 1;
                my_free(p, "worker", t);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

// Blocks freed on another thread than the one that made them, while their makers go on
// allocating and freeing their own and reports walk the lists.
TEST(MyMalloc, ConcurrentFreesOfOtherThreadsBlocks) {
    constexpr int kThreads = 4, kBlocks = 20000;
    std::mutex m;
    std::vector<void *> handed[kThreads];  // blocks for thread i to free
    std::atomic<int> working{kThreads};
    std::vector<std::thread> threads;
    testing::internal::CaptureStderr();
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; i++) {
                void *own = my_malloc(static_cast<size_t>(8 + i % 100), "own", t);
                void *given = my_malloc(24, "given", t);
                static_cast<char *>(given)[0] = static_cast<char>(t);
                std::vector<void *> mine;
                {
                    std::lock_guard<std::mutex> lock(m);
                    handed[(t + 1) % kThreads].push_back(given);
                    if (i % 64 == 0) mine.swap(handed[t]);
                }
                for (void *p : mine) my_free(p, "other", t);
                my_free(own, "own", t);
            }
            working--;
        });
    }
    threads.emplace_back([&] {
        while (working.load() > 0) {
            my_mallocPrint();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto &th : threads) th.join();
    (void)testing::internal::GetCapturedStderr();
    for (auto &left : handed)
        for (void *p : left) my_free(p, "left", 0);
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

// Another thread frees a block next to the head of a list its owner is busy changing, while the
// owner links and unlinks its own blocks flat out: on many owners, and enough frees on each that
// the owner stops going without the lock part way through.
TEST(MyMalloc, ConcurrentForeignFreesBesideABusyOwner) {
    for (int round = 0; round < 100; round++) {
        std::atomic<void *> handover{nullptr};
        std::atomic<bool> done{false};
        std::thread owner([&] {
            while (!done.load()) {
                void *p = my_malloc(16, "owner", round);
                void *expected = nullptr;
                if (!handover.compare_exchange_strong(expected, p)) my_free(p, "owner", round);
            }
        });
        for (int frees = 0; frees < 100;) {
            if (void *p = handover.exchange(nullptr)) {
                my_free(p, "foreign", round);
                frees++;
            }
        }
        done = true;
        owner.join();
        my_free(handover.exchange(nullptr), "left", round);
    }
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

// Blocks on both sides of each edge of the record arena's sizes and classes: every one aligned,
// none overlapping another (each keeps its own pattern while all are live), contents kept by
// reallocations into, within and out of the arena, a freed block handed out again for its size.
TEST(MyMalloc, BlocksAcrossTheArenaSizes) {
    const size_t header = sizeof(MyMallocHeader);
    std::vector<size_t> sizes = {1, 1000, 2048 - header - 64, 2048 - header, 2049 - header, 4096, 9216 + 16,
                                 9216 + 200, 31000, 65536 - header - 64, 65536 - header, 65537 - header, 100000};
    for (size_t edge = 2048; edge <= 65536; edge *= 2)
        for (size_t d : {edge / 8 - 1, edge / 8, edge / 8 + 1}) sizes.push_back(edge + d - header);
    std::vector<unsigned char *> blocks;
    for (size_t i = 0; i < sizes.size(); i++) {
        auto *p = static_cast<unsigned char *>(my_malloc(sizes[i], "arena", static_cast<int>(i)));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << sizes[i];
        memset(p, static_cast<int>(i + 1), sizes[i]);
        blocks.push_back(p);
    }
    for (size_t i = 0; i < sizes.size(); i++)
        for (size_t at : {size_t(0), sizes[i] / 2, sizes[i] - 1}) ASSERT_EQ(blocks[i][at], i + 1) << sizes[i];

    // Reallocation keeps the shorter length's contents, whichever sources the two blocks are from.
    const size_t steps[] = {100, 3000, 3100, 9300, 40000, 70000, 5000, 64, 0, 2100};
    auto *r = static_cast<unsigned char *>(my_malloc(50, "grow", 1));
    size_t have = 50;
    for (size_t i = 0; i < 50; i++) r[i] = static_cast<unsigned char>(i * 7);
    for (size_t next : steps) {
        auto *n = static_cast<unsigned char *>(my_realloc(r, next, "grow", 2));
        ASSERT_TRUE(n != nullptr || next == 0);
        const size_t kept = std::min(have, next);
        for (size_t i = 0; i < kept; i++) ASSERT_EQ(n[i], static_cast<unsigned char>(i * 7)) << have << " -> " << next;
        for (size_t i = kept; i < next; i++) n[i] = static_cast<unsigned char>(i * 7);
        r = n;
        have = next;
    }
    my_free(r, "grow", 3);

    // A freed record's room serves the next record of its size.
    void *again = blocks[6];
    my_free(blocks[6], "arena", 6);
    blocks[6] = static_cast<unsigned char *>(my_malloc(sizes[6], "arena", 6));
    EXPECT_EQ(blocks[6], again);
    for (unsigned char *p : blocks) my_free(p, "arena", 0);
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

// Small blocks a thread frees serve its next blocks of their size: a block handed out again holds
// what its new size needs, also after it was shrunk by a reallocation, and a write into a freed
// block's link stops the process rather than handing out memory that is not a block.
TEST(MyMalloc, FreedSmallBlocksServeTheirSize) {
    const size_t header = sizeof(MyMallocHeader);
    auto holds = [header](void *p, size_t size) {
        return malloc_usable_size(static_cast<char *>(p) - header) >= header + size;
    };
    for (size_t size = 0; size <= 600; size++) {
        SCOPED_TRACE(size);
        // Made small from a larger block, then freed: the next block of its size may be it.
        auto *shrunk = static_cast<unsigned char *>(my_malloc(1200, "big", 1));
        ASSERT_NE(shrunk, nullptr);
        memset(shrunk, 0x33, 1200);
        shrunk = static_cast<unsigned char *>(my_realloc(shrunk, size, "small", 2));
        ASSERT_TRUE(shrunk != nullptr || size == 0);
        if (size > 0) {
            EXPECT_EQ(shrunk[size - 1], 0x33);
        }
        my_free(shrunk, "small", 3);
        for (size_t next : {size, size + 1, size + 15}) {
            void *p = my_malloc(next, "again", 4);
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(holds(p, next)) << next;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            memset(p, 0x44, next);
            my_free(p, "again", 5);
        }
    }
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

TEST(MyMallocDeathTest, WriteIntoAFreedBlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A build with AddressSanitizer stops at the write itself.
    EXPECT_DEATH(
        {
            auto *p = static_cast<char *>(my_malloc(100, "x", 1));
            my_free(p, "x", 2);
            auto *link = reinterpret_cast<volatile uintptr_t *>(p - sizeof(MyMallocHeader));
            *link = *link ^ 8;
            (void)my_malloc(100, "x", 3);
        },
        "MyMalloc: memory corruption in a freed block at 0x[0-9a-f]+\\.\n|heap-use-after-free");
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the process holds: its resident size, or under AddressSanitizer, whose quarantine keeps
// freed memory resident, the bytes its allocator has handed out and not had back.
size_t heldBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// The small blocks a thread freed go back when it ends, and so do those its thread-local
// objects free as they are destroyed after that: threads that come and go by the hundred do
// not add to the process.
TEST(MyMalloc, AThreadsEndGivesItsFreedBlocksBack) {
    // Blocks of every small size, several of each.
    auto makeAll = [](std::vector<void *> *blocks) {
        for (size_t size = 0; size <= 480; size += 16)
            for (int i = 0; i < 12; i++) blocks->push_back(my_malloc(size, "thread", i));
    };
    struct FreesAtThreadEnd {
        std::vector<void *> blocks;
        ~FreesAtThreadEnd() {
            for (void *p : blocks) my_free(p, "late", 1);
        }
    };
    auto round = [&] {
        for (int t = 0; t < 100; t++) {
            std::thread([&] {
                static thread_local FreesAtThreadEnd late;  // made first, so destroyed last
                makeAll(&late.blocks);
                std::vector<void *> now;
                makeAll(&now);
                for (void *p : now) my_free(p, "thread", 2);
            }).join();
        }
    };
    round();  // the C library's arenas for these threads are made here
    const size_t before = heldBytes();
    for (int r = 0; r < 3; r++) round();
    // Kept blocks left behind would be about 20 MB here.
    EXPECT_LT(heldBytes(), before + (size_t(8) << 20));
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

TEST(MyMalloc, ConcurrentArenaRecords) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            void *held[8] = {};
            for (int i = 0; i < 100000; i++) {
                const size_t size = 2000 + static_cast<size_t>((i * 2654435761u) % 60000);
                void *&slot = held[i % 8];
                my_free(slot, "worker", t);
                slot = my_malloc(size, "worker", t);
                memset(slot, t, 64);
                static_cast<char *>(slot)[size - 1] = static_cast<char>(t);
            }
            for (void *p : held) {
                EXPECT_EQ(static_cast<char *>(p)[0], t);
                my_free(p, "worker", t);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(report(), "MyMalloc: all memory has been freed.\n");
}

}  // namespace
}  // namespace tarvik
