#pragma once
// Tracking allocator: every block carries the requesting function's name and source line and
// lives in the allocator's lists, so that foreign or damaged frees stop the process at once and
// every leak is reported by function and line.
//
// Blocks of 2 to 64 KiB (a channel's records) come from an arena of their own on transparent
// huge pages: a loop that visits a thousand channels every 20 ms then finds their records in a
// few dozen page mappings instead of tens of thousands. Small blocks a thread frees are kept, a
// few of each size, for that thread's next blocks of their size, and go back when it ends.

#include <cstddef>
#include <cstdint>

namespace tarvik {

// Header in front of every block; its size is a multiple of 16 so user blocks stay aligned.
struct alignas(16) MyMallocHeader {
    void *self;  // the user block's address; anything else marks a damaged or foreign block
    MyMallocHeader *prev;
    MyMallocHeader *next;
    size_t size;           // what the caller asked for
    const char *function;  // the caller's name, not copied: see my_malloc
    int32_t line;
    int16_t shard;       // which of the allocator's lists holds the block
    uint16_t arenaSize;  // 0: the C library's block; else its record-arena size class + 1
    uint64_t stamp;      // birth order, so the report can list the newest block first,
    uint64_t stampSeq;   // then this among blocks of one stamp
};
static_assert(sizeof(MyMallocHeader) == 64);
static_assert(sizeof(MyMallocHeader) % 16 == 0);

// `function` is kept by address, so it must outlive the block: the macros below pass __func__,
// other callers a string literal. Messages and the report show at most its first 15 characters.
[[nodiscard]] void *my_malloc(size_t size, const char *function, int line);
// NULL also when count * size overflows.
[[nodiscard]] void *my_calloc(size_t count, size_t size, const char *function, int line);
// NULL pointer: my_malloc. On failure the old block stays valid and listed.
[[nodiscard]] void *my_realloc(void *p, size_t size, const char *function, int line);
// NULL does nothing.
void my_free(void *p, const char *function, int line);
[[nodiscard]] char *my_strdup(const char *text, const char *function, int line);
// Prints the blocks never freed, newest first, on standard error.
void my_mallocPrint();
// Formats into 1024 bytes and writes to standard error unchanged; returns the count written.
int my_printError(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void TRAP();

}  // namespace tarvik

#define STRDUP_FREE(text) ::tarvik::my_free((text), "STRDUP_FREE", 107)
#define MY_MALLOC(size) ::tarvik::my_malloc((size), __func__, __LINE__)
#define MY_CALLOC(count, size) ::tarvik::my_calloc((count), (size), __func__, __LINE__)
#define MY_REALLOC(p, size) ::tarvik::my_realloc((p), (size), __func__, __LINE__)
#define MY_FREE(p) ::tarvik::my_free((p), __func__, __LINE__)
#define MY_STRDUP(text) ::tarvik::my_strdup((text), __func__, __LINE__)
