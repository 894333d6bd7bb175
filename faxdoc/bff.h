#pragma once
// BFF: the engine's own file of fax pages. A document is, per page, a SOP, its scan lines (each
// a SOL and the line's run lengths, alternating white and black from white) and an EOP; then an
// EOD. Every number is big-endian:
//
//   SOP  FF FE  prev(int32) next(int32)   next = size of the whole page, prev = minus the size
//                                         of the page before (-1 on the first page)
//   SOL  FF FF  length(uint16)            length = bytes of runs that follow
//   run  0..127 in one byte, 128..7FFD as two bytes with bit 7 of the first one set
//   EOP  FF FF FF FF
//   EOD  FF FE  prev(int32) FF FF FF FF
//
// Lines always hold 1728 pels and pages are always fine resolution: a standard-resolution page
// is stored with every line twice.
//
// BffStream is the chunked byte buffer every BFF byte goes through, with one read/write
// position. Streams and chunks use the C library's allocator; the creator deletes them.

#include <cstdint>
#include <cstdio>

namespace tarvik {

constexpr int BFF_LINE_WIDTH = 1728;
constexpr uint16_t BFF_MARK_SOP = 0xFFFE;   // also starts the EOD
constexpr uint16_t BFF_MARK_SOL = 0xFFFF;   // a SOL whose length is FFFF is the EOP
constexpr int BFF_MAX_RUN = 0x7FFD;         // above this a two-byte run reads as a marker
constexpr int BFF_SOP_SIZE = 10;
constexpr int BFF_APPEND_CHUNK = 1024;      // capacity of the chunks appended while writing

// One piece of a stream. The stream's bytes of this chunk are buffer[start .. start + used).
struct BffChunk {
    uint8_t *buffer;    // owned
    int32_t capacity;   // size of buffer
    int32_t position;   // read/write offset, counted from start
    int32_t used;       // valid bytes, counted from start
    int32_t start;      // bytes at the front no longer part of the stream
    BffChunk *prev;
    BffChunk *next;
};

// Chunks before `current` stand at their end (position == used), chunks after it at 0, so the
// stream position is the sum of all chunk positions.
struct BffStream {
    BffChunk *first;
    BffChunk *last;
    BffChunk *current;
};

// A SOP (or EOD) as read from a file.
struct BffSop {
    uint16_t marker;
    int32_t prevPage;
    int32_t nextPage;
};

// Merge modes of BffStreamCreateFromFile: where a header goes on the page.
enum {
    BFF_MERGE_BLANK_MARGIN = 0,  // in place of the page's empty top lines, as many as the header has
    BFF_MERGE_OVERLAY = 1,       // over the top lines, whatever they hold
    BFF_MERGE_ABOVE = 2,         // above the page, which grows by the header
};

// BffChunkCreate returns a new empty chunk of `capacity` bytes whose first `startOffset` bytes
// are not part of the stream, or NULL. BffChunkDelete frees buffer and chunk (NULL is ignored).
[[nodiscard]] BffChunk *BffChunkCreate(int32_t capacity, int32_t startOffset);
void BffChunkDelete(BffChunk *chunk);

// BffStreamCreate returns a new stream without chunks, or NULL. BffStreamDelete frees the stream
// and every chunk (NULL is ignored).
[[nodiscard]] BffStream *BffStreamCreate();
void BffStreamDelete(BffStream *stream);

// Position, sum of the used lengths, sum of the capacities (0 for NULL).
int32_t BffStreamGetPos(const BffStream *stream);
int32_t BffStreamGetUsedSize(const BffStream *stream);
int32_t BffStreamGetSize(const BffStream *stream);

// Seeks within the used bytes; -1 when the stream ends first (the position then stands at the
// end or the start). A forward move that ends exactly at the end of a chunk that has a successor
// makes the successor current.
int BffStreamSeekSet(BffStream *stream, int32_t pos);
int BffStreamSeekCur(BffStream *stream, int32_t delta);
// Empties every chunk (kept for rewriting); the first becomes current.
int BffStreamReset(BffStream *stream);
// For a stream read or written to its end: keeps the first `size` bytes; -1 when the stream is
// not longer than `size`.
int BffStreamTruncate(BffStream *stream, int32_t size);

// Byte, 16-bit, 32-bit and run access at the position; each returns 0 or -1 (end of the stream,
// no memory), and advances over what it read or wrote.
int BffStreamGetNextByte(BffStream *stream, uint8_t *byte);
int BffStreamAddByte(BffStream *stream, uint8_t byte);
int BffStreamGetShort(BffStream *stream, uint16_t *value);
int BffStreamGetLong(BffStream *stream, uint32_t *value);
// A run, or a marker: a two-byte value is masked to 15 bits unless it is FFFE or FFFF.
int BffStreamGetRun(BffStream *stream, uint16_t *run);
// -1 also for a run outside 0..BFF_MAX_RUN, which no reader could tell from a marker.
int BffStreamAddRun(BffStream *stream, int run);

int BffStreamAddSol(BffStream *stream, uint16_t length);
int BffStreamAddEop(BffStream *stream);
// A SOP holding -1 and 0 until BffStreamUpdateSop patches it.
int BffStreamAddSop(BffStream *stream);
int BffStreamAddEod(BffStream *stream, int32_t lastPageSize);
// Patches the SOP at the start of the stream: previous pointer minus previousPageSize (-1 when
// that is 0), next pointer pageSize. -1 when the first chunk has fewer than 10 bytes of room.
int BffStreamUpdateSop(BffStream *stream, int32_t previousPageSize, int32_t pageSize);
// Stores `value` big-endian in bytes[0..3].
void setOffset(uint8_t *bytes, int32_t value);

// Appends all of `src` (seeked to 0 first) at the position of `dst`.
int BffStreamAddStream(BffStream *dst, BffStream *src);
// Writes the used bytes of every chunk; -1 on a short write or NULL arguments.
int BffStreamWriteToFile(const BffStream *stream, FILE *file);
// Returns a stream holding the whole file (which stands at offset 0) in one chunk, positioned at
// 0, or NULL (also for an empty file). The file position is restored.
[[nodiscard]] BffStream *BffStreamReadFromFile(FILE *file);

// File-level page access; pages count from 1.
int bffReadSOP(FILE *file, BffSop *sop);
// 0 with the file at the SOP of `page` (or at the EOD right after the last page); the number of
// pages plus one when the document ends earlier; -1 for a damaged SOP or a short read.
int bffSeekToPage(FILE *file, int page);
// Returns a chunk holding page `page` after its SOP (its lines and its EOP), or NULL. With
// `lastPage` given it becomes 1 when no further page follows, else 0. The caller deletes it.
[[nodiscard]] BffChunk *bffReadPage(FILE *file, int page, int *lastPage);
// Returns a new stream with page `page` (lines and EOP, no SOP), `header` (a stream of header
// lines, may be NULL) merged on top by `mergeMode`, positioned at 0; or NULL.
[[nodiscard]] BffStream *BffStreamCreateFromFile(FILE *file, int page, int *lastPage, BffStream *header,
                                                 int mergeMode);

// Line operations: the position is at a line when the next bytes are a SOL.
// Passes the next line: 0, or -1 with the position unchanged at the EOP or the end.
int BffStreamSkipLine(BffStream *stream);
// Number of lines BffStreamSkipLine passes from the start; the position is restored.
int BffStreamCountLines(BffStream *stream);
// 1 when the next item is an empty (all-white, one-run) line, passed over; 0 for another line
// and -1 for anything else, both with the position unchanged.
int BffStreamIsNextLineEmpty(BffStream *stream);
// Removes up to `count` lines at the position (never the EOP), which stays where they began.
int BffStreamRemoveLines(BffStream *stream, int count);
// Removes the bytes [from, to); the position follows the bytes it stood at.
int BffStreamCut(BffStream *stream, int32_t from, int32_t to);

// BffValidate returns 0 for a valid document and 1 for an invalid one, whose first error goes
// to report(user, message) (report may be NULL). The position is restored.
using BffReportFn = void (*)(void *user, const char *message);
int BffValidate(BffStream *stream, BffReportFn report, void *user);

}  // namespace tarvik
