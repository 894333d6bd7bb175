#pragma once
// Fast paths of the page coders over BFF streams; nothing outside faxdoc/ includes this.

#include <cstddef>
#include <cstdint>

#include "faxdoc/bff.h"

namespace tarvik {

// Appends `n` bytes at the position (which must be the end of the written bytes for the fast
// path to apply); 0 or -1 when memory runs out.
int bffAppendBytes(BffStream *s, const uint8_t *bytes, size_t n);

// Reads a stream's bytes in place, chunk by chunk, and hands the position back to the stream
// when done, so that reading a page costs no call per byte.
struct BffCursor {
    BffStream *stream;
    BffChunk *chunk;
    const uint8_t *p;    // next byte of `chunk`
    const uint8_t *end;  // end of `chunk`'s used bytes

    explicit BffCursor(BffStream *s) : stream(s), chunk(s->current), p(nullptr), end(nullptr) {
        if (chunk != nullptr) {
            const uint8_t *base = chunk->buffer + chunk->start;
            p = base + chunk->position;
            end = base + chunk->used;
        }
    }

    // Leaves the stream positioned at the next unread byte.
    void sync() {
        if (chunk == nullptr) return;
        chunk->position = static_cast<int32_t>(p - (chunk->buffer + chunk->start));
        stream->current = chunk;
    }

    bool nextChunk() {
        if (chunk == nullptr) return false;
        for (;;) {
            chunk->position = chunk->used;
            if (chunk->next == nullptr) return false;
            chunk = chunk->next;
            chunk->position = 0;
            const uint8_t *base = chunk->buffer + chunk->start;
            p = base;
            end = base + chunk->used;
            stream->current = chunk;
            if (p < end) return true;
        }
    }

    bool byte(uint8_t *b) {
        if (p == end && !nextChunk()) return false;
        *b = *p++;
        return true;
    }

    // A run or a marker, as BffStreamGetRun reads it.
    bool run(unsigned *v) {
        uint8_t a, b;
        if (!byte(&a)) return false;
        if ((a & 0x80) == 0) {
            *v = a;
            return true;
        }
        if (!byte(&b)) return false;
        unsigned w = static_cast<unsigned>(a) << 8 | b;
        *v = (w == BFF_MARK_SOP || w == BFF_MARK_SOL) ? w : (w & 0x7FFF);
        return true;
    }

    bool u16(unsigned *v) {
        uint8_t a, b;
        if (!byte(&a) || !byte(&b)) return false;
        *v = static_cast<unsigned>(a) << 8 | b;
        return true;
    }
};

}  // namespace tarvik
