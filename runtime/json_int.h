#pragma once
// Internal to the JSON module: the printer's growing output buffer, shared with its unit tests
// so that the size arithmetic can be driven to the ends of size_t. Nothing else includes this.

#include <cstddef>

namespace tarvik {

// One growing output buffer. Unbuffered printing starts in scratch space on the stack, which is
// never handed to the free hook.
struct JsonPrintBuffer {
    char *buffer;
    size_t length;  // capacity
    size_t offset;  // bytes written
    bool onStack;
};

// jsonPow2gt returns the smallest power of two not below n (n > 0), or 0 when that does not
// fit in size_t.
size_t jsonPow2gt(size_t n);

// jsonEnsure returns room for `needed` more bytes at p->offset, growing the buffer through the
// allocation hook. When the total size does not fit in size_t or the allocation fails, it
// releases the buffer (p->buffer becomes NULL, stack scratch is not freed) and returns NULL
// without writing anything.
char *jsonEnsure(JsonPrintBuffer *p, size_t needed);

}  // namespace tarvik
