#include "runtime/my_malloc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/strings.h"
#include "runtime/thread.h"

namespace tarvik {
namespace {

struct AllocatorState {
    TcMutex mutex;
    MyMallocHeader sentinel;

    AllocatorState() {
        tcInitMutex(&mutex);
        sentinel.prev = sentinel.next = &sentinel;
    }
};

// Set up on first use; the function-local static makes that safe even when the first
// allocation happens on a worker thread. Never destroyed: blocks may be freed during exit.
AllocatorState &state() {
    static AllocatorState *s = new AllocatorState;
    return *s;
}

inline MyMallocHeader *headerOf(void *p) { return static_cast<MyMallocHeader *>(p) - 1; }

void fillHeader(MyMallocHeader *h, size_t size, const char *function, int line) {
    h->self = h + 1;
    h->size = size;
    h->line = line;
    strncpy4(h->function, sizeof h->function, function != nullptr ? function : "", 0);
}

void linkHeader(AllocatorState &s, MyMallocHeader *h) {
    TcLock lock(&s.mutex);
    h->prev = &s.sentinel;
    h->next = s.sentinel.next;
    s.sentinel.next->prev = h;
    s.sentinel.next = h;
}

// Membership is proven by the neighbours' back-links, so no search is needed.
bool unlinkHeader(AllocatorState &s, MyMallocHeader *h) {
    TcLock lock(&s.mutex);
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
    // write(2) directly: the report must not depend on stdio buffering before TRAP.
    ssize_t w = write(STDERR_FILENO, buf, len);
    return w < 0 ? -1 : static_cast<int>(w);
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
    TcLock lock(&s.mutex);
    MyMallocHeader *sentinel = &s.sentinel;
    if (sentinel->next == sentinel) {
        if (sentinel->prev == sentinel)
            my_printError("MyMalloc: all memory has been freed.\n");
        else
            my_printError("MyMalloc: inconsistent memory list.\n");
        return;
    }
    if (sentinel->prev == sentinel) {
        my_printError("MyMalloc: inconsistent memory list.\n");
        return;
    }
    for (MyMallocHeader *h = sentinel->next; h != sentinel; h = h->next)
        my_printError("MyMalloc: unfreed memory (%d bytes allocated in %s line %d) at %p.\n",
                      static_cast<int32_t>(h->size), h->function, h->line, h->self);
}

}  // namespace tarvik
