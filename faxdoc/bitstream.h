#pragma once
// BitStream: the bit buffer in which fax page data is coded and decoded. A list of chunks, each
// a byte buffer with a bit position and a count of valid bits; inside a chunk the first bit of
// every byte is its most significant bit. Two flags choose the bit order: write order 1 stores
// bytes as given and values most significant bit first, 0 reverses both; read order 1 returns
// the first bit read in the most significant place, 0 reverses the value read. The page coders
// use 1 and 1. Chunks and streams use the C library's allocator; the creator deletes them.

#include <cstddef>
#include <cstdint>

namespace tarvik {

struct BitChunk {
    uint8_t *buffer;    // owned
    int32_t capacity;   // bytes
    int32_t startByte;  // bytes at the front that are not part of the chunk
    int32_t bitPos;     // read/write position in bits from startByte
    int32_t usedBits;   // valid bits from startByte
    BitChunk *prev;
    BitChunk *next;
};

struct BitStream {
    BitChunk *first;
    BitChunk *last;
    BitChunk *current;
    int32_t writeOrder;
    int32_t readOrder;
};

// The 256 byte values with their bits reversed.
extern const uint8_t REV[256];

// Returns a new chunk with a copy of `bytes` (through REV unless copyAsIs) and all of them
// valid, or an empty one when bytes is NULL; NULL when byteCount is 0, startByte is not below
// byteCount, or memory runs out.
[[nodiscard]] BitChunk *BitChunkCreate(const uint8_t *bytes, int32_t byteCount, int32_t startByte, int copyAsIs);
void BitChunkDelete(BitChunk *chunk);

[[nodiscard]] BitStream *BitStreamCreate(int writeOrder, int readOrder);
void BitStreamDelete(BitStream *stream);

// Appends a chunk made with the stream's write order; the first chunk also becomes current.
int BitStreamAddChunk(BitStream *stream, const uint8_t *bytes, int32_t byteCount, int32_t startByte);
// Enlarges the current chunk's buffer by `extraBytes`, keeping its contents; 0 or -1 (the old
// buffer then stays).
int BitStreamGrowChunk(BitStream *stream, int32_t extraBytes);
void BitStreamReset(BitStream *stream);
int BitStreamSeekSet(BitStream *stream, int32_t bitPosition);
// Advances `bitCount` (> 0) bits, each chunk up to its capacity; -1 when the chunks run out.
int BitStreamSeekCur(BitStream *stream, int32_t bitCount);
int32_t BitStreamGetNumFreeBits(const BitStream *stream);
int32_t BitStreamGetNumUsedBits(const BitStream *stream);
int32_t BitStreamGetPos(const BitStream *stream);

uint32_t reverseBits(uint32_t value, int count);

// Writes the low `count` (1..32) bits of value into the current chunk; returns the number of
// bits written (fewer when the chunk fills), -1 for a NULL stream or a bad count.
int BitStreamAddBits(BitStream *stream, uint32_t value, int count);
int BitStreamAddBytes(BitStream *stream, const uint8_t *bytes, int count);
int BitStreamAddRun(BitStream *stream, int count, int bit);
// Reads up to `count` (<= 32) bits right-aligned without moving; returns the number read.
int BitStreamPeekBits(const BitStream *stream, uint32_t *value, int count);
int BitStreamGetBits(BitStream *stream, uint32_t *value, int count);
int BitStreamCountEqualBitsInByte(uint8_t byte, int bit);
// Consumes and returns the number of consecutive bits equal to `bit`; -1 when no bit is left.
int BitStreamGetRun(BitStream *stream, int bit);
int BitStreamGetBytes(BitStream *stream, uint8_t *bytes, int maximum);
using BitChunkFn = void (*)(void *user, const uint8_t *buffer, int32_t usedBits);
int BitStreamForEachChunk(const BitStream *stream, BitChunkFn fn, void *user);

}  // namespace tarvik
