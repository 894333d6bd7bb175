/*
 * Keeps bits in a linked list of byte buffers, each chunk with its own position and count of valid
 * bits. Writing goes into the current chunk only and stops when that is full; peeking gathers bits
 * from the current chunk onwards without moving, and getting adds a seek over what was peeked.
 * Reading and writing share one position, so data just written has to be sought back to before it
 * can be read. Bit reversal happens at the edges, when a value or byte enters or leaves, so the
 * stored layout is the same for both orders.
 */
#include "faxdoc/bitstream.h"

#include <algorithm>

#include <array>
#include <cstdlib>
#include <cstring>

namespace tarvik {

namespace {

// Bit b of the index moves to bit 7 - b, so entry 0x01 is 0x80 and entry 0x06 is 0x60.
constexpr std::array<uint8_t, 256> makeRev() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++)
            if (i & (1 << b)) r |= 0x80 >> b;
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kRev = makeRev();

// Leading ones and leading zeros of every byte, from its most significant bit.
constexpr std::array<uint8_t, 256> makeLeading(int bit) {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        // Stops at the first bit that differs: for 0xE8 (1110 1000) the table of ones gets 3 and
        // the table of zeros 0, while 0x00 gives 8 zeros.
        int n = 0;
        while (n < 8 && (((i >> (7 - n)) & 1) == bit)) n++;
        t[i] = static_cast<uint8_t>(n);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kLeadingZeros = makeLeading(0);
constexpr std::array<uint8_t, 256> kLeadingOnes = makeLeading(1);

// The limit for bitPos, counted after the startByte prefix; the cast comes before the
// multiplication so that the product is formed in 64 bits.
int64_t capacityBits(const BitChunk *c) { return static_cast<int64_t>(c->capacity - c->startByte) * 8; }

void memcpyRev(uint8_t *dst, const uint8_t *src, size_t n) {
    for (size_t i = 0; i < n; i++) dst[i] = kRev[src[i]];
}

}  // namespace

// Filled from kRev, so both tables agree; each R covers eight consecutive entries.
const uint8_t REV[256] = {
#define R(i) kRev[i], kRev[i + 1], kRev[i + 2], kRev[i + 3], kRev[i + 4], kRev[i + 5], kRev[i + 6], kRev[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

BitChunk *BitChunkCreate(const uint8_t *bytes, int32_t byteCount, int32_t startByte, int copyAsIs) {
    if (byteCount <= 0 || startByte < 0 || startByte >= byteCount) return nullptr;
    // The zeroed memory is what makes a chunk without bytes an empty one: position, valid bits and
    // both links start at 0.
    auto *c = static_cast<BitChunk *>(calloc(1, sizeof(BitChunk)));
    if (c == nullptr) return nullptr;
    c->buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(byteCount)));
    if (c->buffer == nullptr) {
        free(c);
        return nullptr;
    }
    c->capacity = byteCount;
    c->startByte = startByte;
    if (bytes != nullptr) {
        if (copyAsIs) memcpy(c->buffer, bytes, static_cast<size_t>(byteCount));
        else memcpyRev(c->buffer, bytes, static_cast<size_t>(byteCount));
        // The prefix is copied but not counted: 10 bytes with startByte 2 give 64 valid bits.
        c->usedBits = (byteCount - startByte) * 8;
    }
    return c;
}

void BitChunkDelete(BitChunk *chunk) {
    if (chunk == nullptr) return;
    free(chunk->buffer);
    free(chunk);
}

BitStream *BitStreamCreate(int writeOrder, int readOrder) {
    auto *s = static_cast<BitStream *>(calloc(1, sizeof(BitStream)));
    if (s == nullptr) return nullptr;
    s->writeOrder = writeOrder;
    s->readOrder = readOrder;
    return s;
}

void BitStreamDelete(BitStream *stream) {
    if (stream == nullptr) return;
    for (BitChunk *c = stream->first; c != nullptr;) {
        BitChunk *next = c->next;
        BitChunkDelete(c);
        c = next;
    }
    free(stream);
}

int BitStreamAddChunk(BitStream *stream, const uint8_t *bytes, int32_t byteCount, int32_t startByte) {
    if (stream == nullptr) return -1;
    BitChunk *c = BitChunkCreate(bytes, byteCount, startByte, stream->writeOrder);
    if (c == nullptr) return -1;
    // Appending does not move the position: current changes only when the list was empty.
    c->prev = stream->last;
    if (stream->last != nullptr) stream->last->next = c;
    else stream->first = stream->current = c;
    stream->last = c;
    return 0;
}

int BitStreamGrowChunk(BitStream *stream, int32_t extraBytes) {
    if (stream == nullptr || stream->current == nullptr || extraBytes <= 0) return -1;
    BitChunk *c = stream->current;
    size_t size = static_cast<size_t>(c->capacity) + static_cast<size_t>(extraBytes);
    // Bit positions are int32: the chunk must stay addressable in bits.
    if (size > static_cast<size_t>(INT32_MAX / 8)) return -1;
    // A successful call may move the buffer, so pointers taken into it earlier must not be used
    // afterwards. Position and valid bits stay as they were; only the room behind them grows.
    auto *b = static_cast<uint8_t *>(realloc(c->buffer, size));
    if (b == nullptr) return -1;
    c->buffer = b;
    c->capacity = static_cast<int32_t>(size);
    return 0;
}

void BitStreamReset(BitStream *stream) {
    if (stream == nullptr) return;
    // The buffers keep their old contents. That does no harm, as reading stops at usedBits and
    // writing replaces each bit it covers.
    for (BitChunk *c = stream->first; c != nullptr; c = c->next) c->bitPos = c->usedBits = 0;
    stream->current = stream->first;
}

// Leaves the chunks before the position at their ends and those after it at 0, so that the sum in
// BitStreamGetPos is the position again. With chunks of 16 and 8 valid bits, position 16 puts the
// first at 16 and makes the second current at 0.
int BitStreamSeekSet(BitStream *stream, int32_t bitPosition) {
    if (stream == nullptr) return -1;
    int64_t acc = 0;
    bool found = false;
    for (BitChunk *c = stream->first; c != nullptr; c = c->next) {
        if (found) {
            c->bitPos = 0;
        } else if (bitPosition < acc + c->usedBits || (bitPosition == acc + c->usedBits && c->next == nullptr)) {
            // At a boundary the later chunk holds the position.
            c->bitPos = static_cast<int32_t>(bitPosition - acc);
            stream->current = c;
            found = true;
        } else {
            c->bitPos = c->usedBits;
        }
        acc += c->usedBits;
    }
    return 0;
}

int BitStreamSeekCur(BitStream *stream, int32_t bitCount) {
    if (stream == nullptr || bitCount <= 0 || stream->current == nullptr) return -1;
    BitChunk *c = stream->current;
    int64_t n = bitCount;
    for (;;) {
        int64_t free = capacityBits(c) - c->bitPos;
        // Strictly less: a seek that uses up the chunk exactly goes on to the next one, at bit 0.
        // In the last chunk it stays at the end and still succeeds.
        if (n < free) {
            c->bitPos += static_cast<int32_t>(n);
            return 0;
        }
        c->bitPos = static_cast<int32_t>(capacityBits(c));
        n -= free;
        if (c->next == nullptr) return n == 0 ? 0 : -1;
        c = c->next;
        c->bitPos = 0;
        stream->current = c;
        if (n == 0) return 0;
    }
}

// Looks at the current chunk alone. Valid bits beyond the position count as free, because writing
// there overwrites them.
int32_t BitStreamGetNumFreeBits(const BitStream *stream) {
    if (stream == nullptr || stream->current == nullptr) return 0;
    return static_cast<int32_t>(capacityBits(stream->current) - stream->current->bitPos);
}

int32_t BitStreamGetNumUsedBits(const BitStream *stream) {
    if (stream == nullptr) return -1;
    int32_t n = 0;
    for (const BitChunk *c = stream->first; c != nullptr; c = c->next) n += c->usedBits;
    return n;
}

int32_t BitStreamGetPos(const BitStream *stream) {
    if (stream == nullptr) return -1;
    int32_t n = 0;
    for (const BitChunk *c = stream->first; c != nullptr; c = c->next) n += c->bitPos;
    return n;
}

// Mirrors the low `count` bits and drops the others: value 1 with count 3 becomes 4.
uint32_t reverseBits(uint32_t value, int count) {
    uint32_t r = 0;
    for (int i = 0; i < count; i++) r |= ((value >> i) & 1u) << (count - 1 - i);
    return r;
}

int BitStreamAddBits(BitStream *stream, uint32_t value, int count) {
    if (stream == nullptr || count < 1 || count > 32) return -1;
    BitChunk *c = stream->current;
    if (c == nullptr) return 0;
    // After this the bit to be stored first is the topmost of the `count` bits in either order;
    // for write order 0 that was the value's least significant bit.
    if (stream->writeOrder == 0) value = reverseBits(value, count);
    int64_t free = capacityBits(c) - c->bitPos;
    // When room is short the first bits in stream order are stored and the rest is dropped, not
    // carried to the next chunk; the caller sees it from the smaller return value.
    int n = free < count ? static_cast<int>(free) : count;
    uint8_t *base = c->buffer + c->startByte;
    int32_t pos = c->bitPos;
    int left = n;
    // Each round fills at most the rest of one byte. The 5 bits 10110 at position 6 take two
    // rounds: 10 goes to the low two bits of the first byte, then 110 to the top three of the
    // next.
    while (left > 0) {
        int inByte = pos & 7;
        int take = 8 - inByte < left ? 8 - inByte : left;
        // The next `take` bits of the value, most significant first.
        unsigned bits = static_cast<unsigned>((value >> (count - (n - left) - take)) & ((1u << take) - 1));
        unsigned shift = static_cast<unsigned>(8 - inByte - take);
        unsigned mask = ((1u << take) - 1) << shift;
        uint8_t &b = base[pos >> 3];
        // The mask spares the neighbouring bits, so a write may start and end inside a byte that
        // already holds data.
        b = static_cast<uint8_t>((b & ~mask) | (bits << shift));
        pos += take;
        left -= take;
    }
    c->bitPos = pos;
    // Overwriting earlier bits must not shorten the valid data, so the count only rises here.
    if (c->usedBits < pos) c->usedBits = pos;
    return n;
}

int BitStreamAddBytes(BitStream *stream, const uint8_t *bytes, int count) {
    if (stream == nullptr || bytes == nullptr) return 0;
    int n = 0;
    // Eight bits of a byte go through the same order as a chunk copy would take them.
    while (n < count && BitStreamGetNumFreeBits(stream) >= 8 && BitStreamAddBits(stream, bytes[n], 8) == 8) n++;
    return n;
}

int BitStreamAddRun(BitStream *stream, int count, int bit) {
    // Single bits make the run independent of the write order.
    for (int i = 0; i < count; i++) BitStreamAddBits(stream, static_cast<uint32_t>(bit & 1), 1);
    return count;
}

int BitStreamPeekBits(const BitStream *stream, uint32_t *value, int count) {
    if (stream == nullptr || count > 32 || count <= 0 || value == nullptr) return 0;
    uint32_t v = 0;
    int got = 0;
    for (const BitChunk *c = stream->current; c != nullptr && got < count; c = c->next) {
        // Chunks after the current one are read from their first bit, whatever their own position
        // says.
        int32_t pos = c == stream->current ? c->bitPos : 0;
        const uint8_t *base = c->buffer + c->startByte;
        while (pos < c->usedBits && got < count) {
            v = v << 1 | ((base[pos >> 3] >> (7 - (pos & 7))) & 1u);
            pos++;
            got++;
        }
    }
    // Reverses over the bits found, not those asked for, so that a short read stays right-aligned:
    // with 5 bits left of 8 wanted, the value has 5 bits.
    if (stream->readOrder == 0) v = reverseBits(v, got);
    *value = v;
    return got;
}

int BitStreamGetBits(BitStream *stream, uint32_t *value, int count) {
    int n = BitStreamPeekBits(stream, value, count);
    if (n > 0) BitStreamSeekCur(stream, n);
    return n;
}

int BitStreamCountEqualBitsInByte(uint8_t byte, int bit) {
    return bit ? kLeadingOnes[byte] : kLeadingZeros[byte];
}

// Measures a run up to eight bits at a time: 11 equal bits are taken as 8 and then 3. A result of
// 0 means that the next bit has the other value, which is different from -1 at the end of the
// data.
int BitStreamGetRun(BitStream *stream, int bit) {
    if (stream == nullptr) return -1;
    int total = 0;
    bool any = false;
    for (;;) {
        uint32_t v;
        int n = BitStreamPeekBits(stream, &v, 8);
        if (n == 0) break;
        any = true;
        // Undoes the read order, since the table lookup needs the first bit of the stream on top.
        if (stream->readOrder == 0) v = reverseBits(v, n);
        auto b = static_cast<uint8_t>(v << (8 - n));
        int eq = BitStreamCountEqualBitsInByte(b, bit ? 1 : 0);
        // With fewer than 8 bits left the byte is padded with zeros, which would lengthen a run of
        // zeros: 3 remaining zero bits look like 8 and are cut back to 3.
        if (eq > n) eq = n;
        if (eq > 0) BitStreamSeekCur(stream, eq);
        total += eq;
        if (eq != 8) break;
    }
    return any ? total : -1;
}

int BitStreamGetBytes(BitStream *stream, uint8_t *bytes, int maximum) {
    if (stream == nullptr || bytes == nullptr) return 0;
    // Counts a last incomplete byte too: 13 valid bits make 2 bytes.
    int limit = (BitStreamGetNumUsedBits(stream) + 7) / 8;
    int n = 0;
    while (n < maximum && n < limit) {
        // A whole page passes through here: the bytes that lie inside the current chunk, short of
        // its last bit, are read straight from its buffer. Only a byte at a chunk's end goes the
        // bit-wise way, which knows how reading and seeking cross into the next chunk.
        if (BitChunk *c = stream->current) {
            const uint8_t *base = c->buffer + c->startByte;
            const int64_t end = std::min<int64_t>(c->usedBits, capacityBits(c) - 1);
            const int shift = c->bitPos & 7;
            int32_t pos = c->bitPos;
            for (; n < maximum && n < limit && pos + 8 <= end; pos += 8) {
                const unsigned at = static_cast<unsigned>(pos >> 3);
                // At a shift of 4 the bytes 0x12 0x34 give 0x23: the low half of the first and the
                // high half of the second.
                const unsigned v =
                    shift == 0 ? base[at] : ((base[at] << shift) | (base[at + 1] >> (8 - shift))) & 0xFFu;
                bytes[n++] = stream->readOrder == 0 ? REV[v] : static_cast<uint8_t>(v);
            }
            // The position is kept in a local during the loop and has to be stored before the
            // bit-wise read below, which starts from it.
            c->bitPos = pos;
            if (n >= maximum || n >= limit) break;
        }
        uint32_t v;
        if (BitStreamGetBits(stream, &v, 8) == 0) break;
        // If fewer than 8 bits were left, they sit in the low end of this byte.
        bytes[n++] = static_cast<uint8_t>(v);
    }
    return n;
}

int BitStreamForEachChunk(const BitStream *stream, BitChunkFn fn, void *user) {
    if (stream == nullptr || fn == nullptr) return -1;
    // Passes the chunks in list order, empty ones included, and leaves the position alone; the
    // callback gets a length in bits, not bytes.
    for (const BitChunk *c = stream->first; c != nullptr; c = c->next) fn(user, c->buffer + c->startByte, c->usedBits);
    return 0;
}

}  // namespace tarvik
