/*
 * Keeps fax pages in a linked list of byte chunks and reads, writes, edits and validates the page
 * format on top of it. Bytes enter through BffStreamAddByte or its bulk form bffAppendBytes and
 * are decoded through BffStreamGetNextByte, on which the 16-bit, 32-bit and run readers rest. The
 * line operations use those readers to find where lines begin and end, then pass a byte range to
 * BffStreamCut. The stream position is a sum over the chunks, so code that relinks or shortens
 * chunks ends with a seek to set it right again. A page's SOP goes in as a placeholder and
 * BffStreamUpdateSop patches it once the page size is known.
 */
#include "faxdoc/bff.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "faxdoc/bff_int.h"

namespace tarvik {

namespace {

// Bytes the chunk can hold for the stream, counted from `start` and so on the same scale as
// `position` and `used`. It is not the space still free: that is room(c) - c->position.
int32_t room(const BffChunk *c) { return c->capacity - c->start; }

// The stream owns the chunk from here on. `position` and `used` stay as the caller set them, so a
// filled chunk can be linked in, as the file readers do.
void appendChunk(BffStream *s, BffChunk *c) {
    c->prev = s->last;
    c->next = nullptr;
    if (s->last != nullptr)
        s->last->next = c;
    else
        s->first = c;
    s->last = c;
    // Only the first chunk of an empty stream becomes current; later ones wait until a read, write
    // or seek reaches them.
    if (s->current == nullptr) s->current = c;
}

// Frees the chunk, so a caller walking the list must fetch `next` beforehand. The chunk that
// becomes current keeps its old position, which is why BffStreamCut seeks afterwards.
void unlinkChunk(BffStream *s, BffChunk *c) {
    if (c->prev != nullptr) c->prev->next = c->next; else s->first = c->next;
    if (c->next != nullptr) c->next->prev = c->prev; else s->last = c->prev;
    if (s->current == c) s->current = c->next != nullptr ? c->next : c->prev;
    BffChunkDelete(c);
}

}  // namespace

// An offset equal to the capacity is accepted and gives a chunk without room, which
// BffStreamAddByte passes over.
BffChunk *BffChunkCreate(int32_t capacity, int32_t startOffset) {
    if (capacity <= 0 || startOffset < 0 || startOffset > capacity) return nullptr;
    // calloc leaves `position`, `used` and both links at zero, so only the buffer, the capacity
    // and the start need setting.
    auto *c = static_cast<BffChunk *>(calloc(1, sizeof(BffChunk)));
    if (c == nullptr) return nullptr;
    c->buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(capacity)));
    if (c->buffer == nullptr) {
        free(c);
        return nullptr;
    }
    c->capacity = capacity;
    c->start = startOffset;
    return c;
}

void BffChunkDelete(BffChunk *chunk) {
    if (chunk == nullptr) return;
    free(chunk->buffer);
    free(chunk);
}

BffStream *BffStreamCreate() { return static_cast<BffStream *>(calloc(1, sizeof(BffStream))); }

void BffStreamDelete(BffStream *stream) {
    if (stream == nullptr) return;
    for (BffChunk *c = stream->first; c != nullptr;) {
        BffChunk *next = c->next;
        BffChunkDelete(c);
        c = next;
    }
    free(stream);
}

int32_t BffStreamGetPos(const BffStream *stream) {
    if (stream == nullptr) return 0;
    int32_t pos = 0;
    for (const BffChunk *c = stream->first; c != nullptr; c = c->next) pos += c->position;
    return pos;
}

int32_t BffStreamGetUsedSize(const BffStream *stream) {
    if (stream == nullptr) return 0;
    int32_t n = 0;
    for (const BffChunk *c = stream->first; c != nullptr; c = c->next) n += c->used;
    return n;
}

int32_t BffStreamGetSize(const BffStream *stream) {
    if (stream == nullptr) return 0;
    int32_t n = 0;
    for (const BffChunk *c = stream->first; c != nullptr; c = c->next) n += c->capacity;
    return n;
}

int BffStreamSeekSet(BffStream *stream, int32_t pos) {
    if (stream == nullptr) return -1;
    // Every chunk goes back to 0 first, because the forward move below only sets the chunks it
    // crosses; one left at its end further on would inflate BffStreamGetPos.
    for (BffChunk *c = stream->first; c != nullptr; c = c->next) c->position = 0;
    stream->current = stream->first;
    if (pos == 0) return 0;
    return BffStreamSeekCur(stream, pos);
}

// Walks chunk by chunk and keeps the position sum right: a chunk left going forward stands at
// `used`, one left going backward at 0. With chunks of 4 and 6 bytes, +4 from the start parks the
// first at 4 and makes the second current at 0. From position 5, a delta of -3 uses up the second
// chunk's 1 byte, enters the first at 4 and stops at 2.
int BffStreamSeekCur(BffStream *stream, int32_t delta) {
    if (stream == nullptr) return -1;
    BffChunk *c = stream->current;
    if (c == nullptr) return delta == 0 ? 0 : -1;
    while (delta > 0) {
        int32_t avail = c->used - c->position;
        // Strictly less: a move that uses up the chunk exactly falls through, so that the
        // successor becomes current if there is one.
        if (delta < avail) {
            c->position += delta;
            return 0;
        }
        c->position = c->used;
        delta -= avail;
        if (c->next == nullptr) {
            stream->current = c;
            return delta == 0 ? 0 : -1;
        }
        c = c->next;
        c->position = 0;
        stream->current = c;
        if (delta == 0) return 0;
    }
    while (delta < 0) {
        if (-delta <= c->position) {
            c->position += delta;
            stream->current = c;
            return 0;
        }
        delta += c->position;
        c->position = 0;
        if (c->prev == nullptr) {
            stream->current = c;
            return -1;
        }
        c = c->prev;
        // Entering a chunk from behind starts at its end; the remaining negative delta is then
        // taken off from there.
        c->position = c->used;
        stream->current = c;
    }
    return 0;
}

int BffStreamReset(BffStream *stream) {
    if (stream == nullptr) return -1;
    // Buffers and capacities stay, so BffStreamAddByte refills the same chunks before it allocates
    // new ones.
    for (BffChunk *c = stream->first; c != nullptr; c = c->next) c->used = c->position = 0;
    stream->current = stream->first;
    return 0;
}

// Chunks before the cut keep the position they have, so the position comes out as `size` only if
// they already stand at their ends. With chunks of 4 and 6 used bytes, size 4 passes the first
// chunk and leaves the second current with nothing used.
int BffStreamTruncate(BffStream *stream, int32_t size) {
    if (stream == nullptr || size < 0) return -1;
    int32_t acc = 0;
    BffChunk *c = stream->first;
    for (; c != nullptr; c = c->next) {
        if (size < acc + c->used) break;
        acc += c->used;
    }
    if (c == nullptr) return -1;
    c->used = c->position = size - acc;
    stream->current = c;
    // Later chunks are emptied but stay linked as room for further writing.
    for (BffChunk *d = c->next; d != nullptr; d = d->next) d->used = d->position = 0;
    return 0;
}

int BffStreamGetNextByte(BffStream *stream, uint8_t *byte) {
    if (stream == nullptr) return -1;
    BffChunk *c = stream->current;
    if (c == nullptr) return -1;
    // A loop rather than a single step, since chunks with no used bytes may lie between. At the
    // end of the stream the last chunk stays current, so bytes appended later can still be read.
    while (c->position >= c->used) {
        if (c->next == nullptr) return -1;
        c = c->next;
        c->position = 0;
        stream->current = c;
    }
    *byte = c->buffer[c->start + c->position++];
    return 0;
}

// Overwrites when the position lies before `used` and extends the chunk otherwise. A full chunk
// hands over to the next one with room, and a new chunk is made only when none follows.
int BffStreamAddByte(BffStream *stream, uint8_t byte) {
    if (stream == nullptr) return -1;
    if (stream->first == nullptr) {
        BffChunk *c = BffChunkCreate(BFF_APPEND_CHUNK, 0);
        if (c == nullptr) return -1;
        appendChunk(stream, c);
    }
    BffChunk *c = stream->current;
    if (c->position >= room(c)) {
        BffChunk *n = c->next;
        while (n != nullptr && room(n) <= 0) n = n->next;
        if (n == nullptr) {
            n = BffChunkCreate(BFF_APPEND_CHUNK, 0);
            if (n == nullptr) return -1;
            appendChunk(stream, n);
        }
        // Chunks passed over stand at their end, as the position invariant wants.
        for (BffChunk *p = c->next; p != n; p = p->next) p->position = p->used;
        // `used` is left alone here: if the chunk already holds bytes, they are overwritten from
        // its front and those not reached remain.
        n->position = 0;
        stream->current = c = n;
    }
    c->buffer[c->start + c->position++] = byte;
    if (c->position > c->used) c->used = c->position;
    return 0;
}

int BffStreamGetShort(BffStream *stream, uint16_t *value) {
    uint8_t a, b;
    // If the second byte is missing, the first has still been consumed. Callers that must not move
    // on failure save the position and seek back, as the line operations do.
    if (BffStreamGetNextByte(stream, &a) < 0 || BffStreamGetNextByte(stream, &b) < 0) return -1;
    *value = static_cast<uint16_t>(a << 8 | b);
    return 0;
}

int BffStreamGetLong(BffStream *stream, uint32_t *value) {
    uint16_t hi, lo;
    if (BffStreamGetShort(stream, &hi) < 0 || BffStreamGetShort(stream, &lo) < 0) return -1;
    *value = static_cast<uint32_t>(hi) << 16 | lo;
    return 0;
}

int BffStreamGetRun(BffStream *stream, uint16_t *run) {
    uint8_t a, b;
    if (BffStreamGetNextByte(stream, &a) < 0) return -1;
    // A clear top bit means the byte is the whole run, 0 to 127. Otherwise a second byte follows:
    // 86 C0 gives 0x86C0, masked to 0x06C0, which is 1728.
    if ((a & 0x80) == 0) {
        *run = a;
        return 0;
    }
    if (BffStreamGetNextByte(stream, &b) < 0) return -1;
    uint16_t v = static_cast<uint16_t>(a << 8 | b);
    *run = (v == BFF_MARK_SOP || v == BFF_MARK_SOL) ? v : static_cast<uint16_t>(v & 0x7FFF);
    return 0;
}

int BffStreamAddRun(BffStream *stream, int run) {
    // The limit keeps runs apart from markers: 0x7FFD is stored as FF FD, while 0x7FFE would come
    // out as FF FE, the SOP marker.
    if (run < 0 || run > BFF_MAX_RUN) return -1;
    if (run < 128) return BffStreamAddByte(stream, static_cast<uint8_t>(run));
    // Shift binds tighter than |, so this is the flag plus the high seven bits. 1728 is 0x6C0 and
    // becomes 0x86, then 0xC0 below.
    if (BffStreamAddByte(stream, static_cast<uint8_t>(0x80 | run >> 8)) < 0) return -1;
    return BffStreamAddByte(stream, static_cast<uint8_t>(run & 0xFF));
}

namespace {

int addBytes(BffStream *s, const uint8_t *bytes, int n) {
    int rc = 0;
    for (int i = 0; i < n; i++) rc = BffStreamAddByte(s, bytes[i]);
    return rc;
}

}  // namespace

// A length of 0xFFFF must not be passed for a line, since the four bytes would equal an EOP.
int BffStreamAddSol(BffStream *stream, uint16_t length) {
    const uint8_t b[4] = {0xFF, 0xFF, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return addBytes(stream, b, 4);
}

int BffStreamAddEop(BffStream *stream) {
    const uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    return addBytes(stream, b, 4);
}

int BffStreamAddSop(BffStream *stream) {
    // The next pointer of 0 means "not filled in" to the validator, which skips its check for that
    // value.
    const uint8_t b[BFF_SOP_SIZE] = {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    return addBytes(stream, b, BFF_SOP_SIZE);
}

void setOffset(uint8_t *bytes, int32_t value) {
    // Unsigned shifts give the two's complement bytes of negative offsets too: -300 is stored as
    // FF FF FE D4.
    auto v = static_cast<uint32_t>(value);
    bytes[0] = static_cast<uint8_t>(v >> 24);
    bytes[1] = static_cast<uint8_t>(v >> 16);
    bytes[2] = static_cast<uint8_t>(v >> 8);
    bytes[3] = static_cast<uint8_t>(v);
}

int BffStreamAddEod(BffStream *stream, int32_t lastPageSize) {
    uint8_t b[BFF_SOP_SIZE] = {0xFF, 0xFE, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // Negated in unsigned arithmetic, which wraps instead of overflowing. The result points from
    // the EOD back to the last page's SOP.
    setOffset(b + 2, static_cast<int32_t>(0u - static_cast<uint32_t>(lastPageSize)));
    return addBytes(stream, b, BFF_SOP_SIZE);
}

// Writes straight into the buffer without touching position or used length, so it can run after
// the whole page is written. The SOP must already be the first ten bytes of the stream, and must
// lie in one chunk, as the room check demands.
int BffStreamUpdateSop(BffStream *stream, int32_t previousPageSize, int32_t pageSize) {
    if (stream == nullptr || stream->first == nullptr || room(stream->first) < BFF_SOP_SIZE) return -1;
    uint8_t *sop = stream->first->buffer + stream->first->start;
    setOffset(sop + 2, previousPageSize == 0 ? -1 : static_cast<int32_t>(0u - static_cast<uint32_t>(previousPageSize)));
    setOffset(sop + 6, pageSize);
    return 0;
}

// Bytes are copied, so `src` keeps its chunks and its owner. When an append fails, `dst` retains
// what was added up to then.
int BffStreamAddStream(BffStream *dst, BffStream *src) {
    if (dst == nullptr || src == nullptr || BffStreamSeekSet(src, 0) < 0) return -1;
    for (const BffChunk *c = src->first; c != nullptr; c = c->next)
        if (c->used > 0 && bffAppendBytes(dst, c->buffer + c->start, static_cast<size_t>(c->used)) < 0) return -1;
    // src is read to its end, as a byte-wise copy would leave it.
    for (BffChunk *c = src->first; c != nullptr; c = c->next) c->position = c->used;
    // With every chunk at its end, the last one has to be current for reads and relative seeks to
    // agree with the position.
    if (src->last != nullptr) src->current = src->last;
    return 0;
}

int BffStreamWriteToFile(const BffStream *stream, FILE *file) {
    if (stream == nullptr || file == nullptr) return -1;
    for (const BffChunk *c = stream->first; c != nullptr; c = c->next) {
        // Empty chunks occur in normal use, for instance after a reset or a truncation.
        if (c->used == 0) continue;
        if (fwrite(c->buffer + c->start, 1, static_cast<size_t>(c->used), file) != static_cast<size_t>(c->used))
            return -1;
    }
    return 0;
}

BffStream *BffStreamReadFromFile(FILE *file) {
    if (file == nullptr) return nullptr;
    long pos = ftell(file);
    if (pos < 0 || fseek(file, 0, SEEK_END) != 0) return nullptr;
    long size = ftell(file);
    fseek(file, pos, SEEK_SET);
    // Offsets and lengths in a stream are int32_t, so a larger file cannot be represented.
    if (size <= 0 || size > INT32_MAX) return nullptr;
    BffStream *s = BffStreamCreate();
    BffChunk *c = BffChunkCreate(static_cast<int32_t>(size), 0);
    if (s == nullptr || c == nullptr) {
        // The chunk is not linked to the stream yet, so each is deleted by itself; both calls
        // ignore NULL, whichever of the two allocations failed.
        BffStreamDelete(s);
        BffChunkDelete(c);
        return nullptr;
    }
    size_t got = fread(c->buffer, 1, static_cast<size_t>(size), file);
    fseek(file, pos, SEEK_SET);
    // The size is that of the whole file, so a file that did not stand at offset 0 comes up short
    // here and gives NULL.
    if (got != static_cast<size_t>(size)) {
        BffStreamDelete(s);
        BffChunkDelete(c);
        return nullptr;
    }
    c->used = static_cast<int32_t>(size);
    appendChunk(s, c);
    return s;
}

// Only decodes; checking the marker is up to the caller. The top byte of each pointer is widened
// to unsigned because shifting it into the sign bit of an int would overflow.
int bffReadSOP(FILE *file, BffSop *sop) {
    uint8_t b[BFF_SOP_SIZE];
    if (file == nullptr || sop == nullptr || fread(b, 1, sizeof b, file) != sizeof b) return -1;
    sop->marker = static_cast<uint16_t>(b[0] << 8 | b[1]);
    sop->prevPage = static_cast<int32_t>(static_cast<uint32_t>(b[2]) << 24 | b[3] << 16 | b[4] << 8 | b[5]);
    sop->nextPage = static_cast<int32_t>(static_cast<uint32_t>(b[6]) << 24 | b[7] << 16 | b[8] << 8 | b[9]);
    return 0;
}

// Hops from SOP to SOP by the next pointers. In a two-page document, page 3 returns 0 with the
// file at the EOD, while page 5 reads the EOD as its third SOP and returns 3. A positive result is
// therefore no success, and bffReadPage accepts only 0.
int bffSeekToPage(FILE *file, int page) {
    if (file == nullptr) return -1;
    rewind(file);
    for (int i = 1; i < page; i++) {
        BffSop sop;
        if (bffReadSOP(file, &sop) < 0 || sop.marker != BFF_MARK_SOP) return -1;
        if (sop.nextPage == -1) return i;
        // A page smaller than its own SOP would walk backwards.
        if (sop.nextPage < BFF_SOP_SIZE) return -1;
        // `nextPage` counts from the start of the SOP, whose ten bytes have just been read.
        if (fseek(file, sop.nextPage - BFF_SOP_SIZE, SEEK_CUR) != 0) return -1;
    }
    return 0;
}

BffChunk *bffReadPage(FILE *file, int page, int *lastPage) {
    if (bffSeekToPage(file, page) != 0) return nullptr;
    BffSop sop;
    // An EOD carries the same marker as a SOP, so the next pointer of -1 is what tells that no
    // page starts here.
    if (bffReadSOP(file, &sop) < 0 || sop.marker != BFF_MARK_SOP || sop.nextPage == -1) return nullptr;
    int32_t size = sop.nextPage - BFF_SOP_SIZE;
    if (sop.nextPage <= BFF_SOP_SIZE) return nullptr;
    // Refuse a pointer beyond the file before allocating for it.
    long here = ftell(file);
    if (here < 0 || fseek(file, 0, SEEK_END) != 0) return nullptr;
    long end = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0 || end - here < size) return nullptr;
    BffChunk *c = BffChunkCreate(size, 0);
    if (c == nullptr) return nullptr;
    if (fread(c->buffer, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
        BffChunkDelete(c);
        return nullptr;
    }
    c->used = size;
    if (lastPage != nullptr) {
        // Peeks at the SOP after the page, which moves the file past it. A document that stops
        // without an EOD also counts as ending here. When the function returns NULL, `*lastPage`
        // is not written.
        BffSop after;
        *lastPage = (bffReadSOP(file, &after) < 0 || after.nextPage == -1) ? 1 : 0;
    }
    return c;
}

// Builds the page as header chunks followed by the page chunk, then cuts page lines behind the
// header. With a 20-line header on a page with 12 empty top lines, the blank-margin mode removes
// 12 lines and the page grows by 8; overlay removes 20 whatever they hold.
BffStream *BffStreamCreateFromFile(FILE *file, int page, int *lastPage, BffStream *header, int mergeMode) {
    BffChunk *pageChunk = bffReadPage(file, page, lastPage);
    if (pageChunk == nullptr) return nullptr;
    BffStream *s = BffStreamCreate();
    if (s == nullptr) {
        BffChunkDelete(pageChunk);
        return nullptr;
    }
    int replace = 0;
    int32_t headerBytes = 0;
    if (header != nullptr) {
        if (BffStreamAddStream(s, header) < 0) {
            BffStreamDelete(s);
            BffChunkDelete(pageChunk);
            return nullptr;
        }
        headerBytes = BffStreamGetUsedSize(s);
        replace = mergeMode == BFF_MERGE_ABOVE ? 0 : BffStreamCountLines(header);
    }
    // From here the stream owns the page chunk, so no separate delete is needed any more.
    appendChunk(s, pageChunk);
    // Stands at the page's first line: the seek ends exactly at the end of the header, which makes
    // the page chunk current.
    BffStreamSeekSet(s, headerBytes);
    int count = replace;
    if (mergeMode != BFF_MERGE_OVERLAY) {
        count = 0;
        while (count < replace && BffStreamIsNextLineEmpty(s) == 1) count++;
        BffStreamSeekSet(s, headerBytes);
    }
    BffStreamRemoveLines(s, count);
    BffStreamSeekSet(s, 0);
    return s;
}

// Reads run by run until a SOL turns up, so anything before it is skipped as well. Line operations
// expect a stream without a SOP: the previous pointer of a first page, FF FF FF FF, would read
// here as an EOP.
int BffStreamSkipLine(BffStream *stream) {
    if (stream == nullptr) return -1;
    int32_t start = BffStreamGetPos(stream);
    uint16_t v;
    do {
        if (BffStreamGetRun(stream, &v) < 0) {
            BffStreamSeekSet(stream, start);
            return -1;
        }
    } while (v != BFF_MARK_SOL);
    uint16_t length;
    // A line that claims more bytes than the stream holds fails in the seek and is not passed.
    if (BffStreamGetShort(stream, &length) < 0 || length == 0xFFFF ||
        (length > 0 && BffStreamSeekCur(stream, length) < 0)) {
        BffStreamSeekSet(stream, start);
        return -1;
    }
    return 0;
}

int BffStreamCountLines(BffStream *stream) {
    if (stream == nullptr) return 0;
    int32_t saved = BffStreamGetPos(stream);
    BffStreamSeekSet(stream, 0);
    int n = 0;
    while (BffStreamSkipLine(stream) == 0) n++;
    BffStreamSeekSet(stream, saved);
    return n;
}

int BffStreamIsNextLineEmpty(BffStream *stream) {
    if (stream == nullptr) return -1;
    int32_t start = BffStreamGetPos(stream);
    uint16_t v, length, run;
    if (BffStreamGetRun(stream, &v) < 0 || v != BFF_MARK_SOL || BffStreamGetShort(stream, &length) < 0) {
        BffStreamSeekSet(stream, start);
        return -1;
    }
    if (length == 0xFFFF) {  // the EOP
        BffStreamSeekSet(stream, start);
        return -1;
    }
    // An all-white line is the single run 1728, which takes two bytes (86 C0), so a longer line
    // has more than one run.
    if (length > 2) {
        BffStreamSeekSet(stream, start);
        return 0;
    }
    int32_t runStart = BffStreamGetPos(stream);
    if (BffStreamGetRun(stream, &run) < 0) {
        BffStreamSeekSet(stream, start);
        return -1;
    }
    // Tells one two-byte run from two one-byte runs in a line of length 2. Two one-byte runs reach
    // 254 at most and mean the line is not a single white run.
    bool twoBytes = BffStreamGetPos(stream) - runStart == 2;
    if (twoBytes || length == 1) {
        // The stored length, not the run just read, decides where the next line begins.
        BffStreamSeekSet(stream, runStart + length);
        return 1;
    }
    BffStreamSeekSet(stream, start);
    return 0;
}

int BffStreamRemoveLines(BffStream *stream, int count) {
    if (stream == nullptr) return -1;
    int32_t from = BffStreamGetPos(stream);
    uint16_t v;
    // Peeks at the marker and seeks back. An EOP starts with the same two bytes and passes this
    // test, but BffStreamSkipLine refuses it, so nothing is cut.
    int rc = BffStreamGetShort(stream, &v);
    BffStreamSeekSet(stream, from);
    if (rc < 0 || v != BFF_MARK_SOL) return -1;
    for (int i = 0; i < count && BffStreamSkipLine(stream) == 0; i++) {
    }
    int32_t to = BffStreamGetPos(stream);
    if (to > from) return BffStreamCut(stream, from, to);
    return 0;
}

// Works on stream offsets: [cs, ce) is what a chunk covers and [lo, hi) the part of it to remove.
// Cutting [3, 6) from chunks of 4 and 6 bytes shortens the first to 3 and drops 2 from the front
// of the second, leaving 7. A position of 8 then becomes 5, and one of 4 becomes 3.
int BffStreamCut(BffStream *stream, int32_t from, int32_t to) {
    if (stream == nullptr || from < 0 || to < from || to > BffStreamGetUsedSize(stream)) return -1;
    int32_t pos = BffStreamGetPos(stream);
    int32_t removed = to - from;
    if (removed == 0) return 0;
    int32_t acc = 0;
    for (BffChunk *c = stream->first; c != nullptr;) {
        // Taken now because unlinkChunk may free `c`.
        BffChunk *next = c->next;
        int32_t cs = acc, ce = acc + c->used;
        acc = ce;
        int32_t lo = from > cs ? from : cs, hi = to < ce ? to : ce;
        if (lo < hi) {
            if (lo == cs && hi == ce) {
                unlinkChunk(stream, c);
            } else if (lo == cs) {
                // Dropping the front moves no bytes, but the chunk's room shrinks by the same
                // amount for good.
                c->start += hi - cs;
                c->used -= hi - cs;
            } else {
                uint8_t *base = c->buffer + c->start;
                // The tail slides down over the gap; the ranges may overlap, hence memmove. When
                // the cut reaches the chunk's end the length is 0 and only `used` changes.
                memmove(base + (lo - cs), base + (hi - cs), static_cast<size_t>(ce - hi));
                c->used -= hi - lo;
            }
        }
        c = next;
    }
    if (pos >= to) pos -= removed;
    else if (pos > from) pos = from;
    // The loop leaves the chunk positions stale; this seek zeroes them and rebuilds them from the
    // adjusted total.
    return BffStreamSeekSet(stream, pos);
}

namespace {

struct Validator {
    BffStream *s;
    BffReportFn report;
    void *user;

    // Returns 1 in every case so that validate can report and leave in one statement. Messages
    // longer than the buffer are cut off by vsnprintf.
    int fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (report != nullptr) {
            char text[256];
            va_list ap;
            va_start(ap, format);
            vsnprintf(text, sizeof text, format, ap);
            va_end(ap);
            report(user, text);
        }
        return 1;
    }
    // The position, counted as the reads below go: validation reads from the start and only
    // forward, so it is BffStreamGetPos's sum over the chunks without walking them for every
    // run of a page.
    int32_t at = 0;
    int32_t pos() const { return at; }
    // BffStreamGetNextByte, read in place while the current chunk has bytes left.
    int getByte(uint8_t *byte) {
        BffChunk *c = s->current;
        // At the end of a chunk the stream's own reader takes over, since it knows how to step to
        // the next one and make it current.
        if (c == nullptr || c->position >= c->used) {
            if (BffStreamGetNextByte(s, byte) < 0) return -1;
        } else {
            *byte = c->buffer[c->start + c->position++];
        }
        at++;
        return 0;
    }
    int getShort(uint16_t *value) {
        uint8_t a, b;
        if (getByte(&a) < 0 || getByte(&b) < 0) return -1;
        *value = static_cast<uint16_t>(a << 8 | b);
        return 0;
    }
    int getLong(uint32_t *value) {
        uint16_t hi, lo;
        if (getShort(&hi) < 0 || getShort(&lo) < 0) return -1;
        *value = static_cast<uint32_t>(hi) << 16 | lo;
        return 0;
    }
    // BffStreamGetRun's decoding.
    int getRun(uint16_t *run) {
        uint8_t a, b;
        if (getByte(&a) < 0) return -1;
        if ((a & 0x80) == 0) {
            *run = a;
            return 0;
        }
        if (getByte(&b) < 0) return -1;
        const uint16_t v = static_cast<uint16_t>(a << 8 | b);
        *run = (v == BFF_MARK_SOP || v == BFF_MARK_SOL) ? v : static_cast<uint16_t>(v & 0x7FFF);
        return 0;
    }
};

int validate(Validator &v) {
    // Must come before any read, because `at` starts from 0 and is not synchronised with the
    // stream.
    BffStreamSeekSet(v.s, 0);
    // Lets the first page pass the general check: its pointer of -1 added to page start 0 gives
    // -1.
    int32_t prevSop = -1;
    for (;;) {
        int32_t pageStart = v.pos();
        uint16_t mark;
        if (v.getShort(&mark) < 0) return v.fail("Could not read SOP @0x%08x", pageStart);
        if (mark != BFF_MARK_SOP)
            return v.fail("Unexpected bytes 0x%04hx instead of SOP @0x%08x", mark, pageStart);
        int32_t at = v.pos();
        uint32_t prev, next;
        if (v.getLong(&prev) < 0)
            return v.fail("Could not read previous page pointer from SOP @0x%08x", at);
        // Pointers are relative to the SOP that holds them, and the unsigned sum wraps to a
        // subtraction. With a first page of 20 bytes, the SOP at 20 holds -20, which gives 0, the
        // start of that page.
        int32_t prevAt = static_cast<int32_t>(prev + static_cast<uint32_t>(pageStart));
        if (prev != 0 && prevAt != prevSop)
            return v.fail("Unexpected previous page pointer (0x%08x != 0x%08x) at SOP @0x%08x", prevAt, prevSop, at);
        prevSop = pageStart;
        at = v.pos();
        if (v.getLong(&next) < 0) return v.fail("Could not read next page pointer from SOP @0x%08x", at);
        // The EOD goes through the same steps as a SOP, so its marker and previous pointer have
        // been checked by now. Bytes after it are not looked at.
        if (next == 0xFFFFFFFFu) return 0;
        for (;;) {
            int32_t solAt = v.pos();
            uint16_t sol, length;
            if (v.getShort(&sol) < 0) return v.fail("Could not read SOL @0x%08x", solAt);
            if (sol != BFF_MARK_SOL) return v.fail("Unexpected bytes 0x%04hx instead of SOL @0x%08x", sol, solAt);
            if (v.getShort(&length) < 0) return v.fail("Could not read SOL length @0x%08x", solAt + 2);
            int32_t lineStart = v.pos();
            if (length == 0xFFFF) {
                int32_t nextAt = static_cast<int32_t>(next + static_cast<uint32_t>(pageStart));
                // The page must end where its next pointer says. A page with one white line has 10
                // + 4 + 2 + 4 = 20 bytes, so next is 20 and `lineStart`, now just after the EOP,
                // must be 20 from the page start.
                if (next != 0 && nextAt != lineStart)
                    return v.fail("Non-matching next page pointer 0x%08x @ 0x%08x -> 0x%08x, end of page at 0x%08x",
                                  next, pageStart, nextAt, lineStart);
                break;
            }
            int sum = 0;
            // Runs of 0 are allowed, as a line that begins with black needs one. Reading stops as
            // soon as the width is reached, so surplus bytes in the line show up in the length
            // check below.
            while (sum != BFF_LINE_WIDTH) {
                int32_t runAt = v.pos();
                uint16_t run;
                if (v.getRun(&run) < 0) return v.fail("Could not run @0x%08x", runAt);
                // Also catches a marker inside a line, since getRun returns those unmasked as FFFE
                // or FFFF.
                if (run > BFF_LINE_WIDTH) return v.fail("Run is too long (%hd) @0x%08x", static_cast<short>(run), runAt);
                sum += run;
                if (sum > BFF_LINE_WIDTH)
                    return v.fail("Line length exceeds 1728 (%hd) @0x%08x", static_cast<short>(run), runAt);
            }
            if (v.pos() != lineStart + length) return v.fail("Next line pointer mismatch @0x%08x", v.pos());
        }
    }
}

}  // namespace

int BffValidate(BffStream *stream, BffReportFn report, void *user) {
    if (stream == nullptr) return 1;
    int32_t saved = BffStreamGetPos(stream);
    Validator v{stream, report, user};
    int rc = validate(v);
    BffStreamSeekSet(stream, saved);
    return rc;
}

// Appends `n` bytes at the position in whole-chunk copies: the page coders write every line
// through here.
int bffAppendBytes(BffStream *s, const uint8_t *bytes, size_t n) {
    while (n > 0) {
        BffChunk *c = s->current;
        // The block copy needs the position at the end of the used bytes with room left. Appending
        // 3000 bytes to an empty stream sends the first through BffStreamAddByte, which creates a
        // chunk, then copies 1023 at once; the chunks end up with 1024, 1024 and 952 bytes.
        if (c == nullptr || c->position >= room(c) || c->position < c->used) {
            // Overwriting, a full chunk or no chunk: the byte-wise path knows every case.
            if (BffStreamAddByte(s, *bytes) < 0) return -1;
            bytes++;
            n--;
            continue;
        }
        size_t take = static_cast<size_t>(room(c) - c->position);
        if (take > n) take = n;
        memcpy(c->buffer + c->start + c->position, bytes, take);
        c->position += static_cast<int32_t>(take);
        // Correct only because overwriting was sent the other way above; otherwise this could
        // shorten the chunk.
        c->used = c->position;
        bytes += take;
        n -= take;
    }
    return 0;
}

}  // namespace tarvik
