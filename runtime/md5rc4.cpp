/*
 * Computes MD5 digests and runs an RC4 stream cipher whose key changes with the byte position. On
 * the digest side, MD5Init must come first, then MD5Update feeds 64-byte blocks to digestBlock and
 * holds back the remainder, and MD5Final pushes its padding through that same path. On the cipher
 * side, cryptBlock drives everything: it calls rc4_init_key at each block boundary, which builds a
 * key and hands it to init_rc4, then draws one byte at a time from get_next_k. The two halves
 * share no state.
 */
#include "runtime/md5rc4.h"

#include <cstring>

namespace tarvik {
namespace {

// ---- MD5 ----------------------------------------------------------------------------------

constexpr uint32_t kCountWrap = 1u << 29;  // the low count word keeps 29 bits: count x 8 fits

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations by round and step within the round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 .. 31, since a shift by 32 is undefined; the table's values run from 4 to
// 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void digestBlock(Md5Context *c, const uint8_t *block) {
    for (int n = 0; n < 16; n++) {
        // Assembling the words byte by byte gives little-endian order on any host and lets block
        // have any alignment.
        c->words[n] = static_cast<uint32_t>(block[4 * n]) | static_cast<uint32_t>(block[4 * n + 1]) << 8 |
                      static_cast<uint32_t>(block[4 * n + 2]) << 16 | static_cast<uint32_t>(block[4 * n + 3]) << 24;
    }
    uint32_t a = c->state[0], b = c->state[1], cc = c->state[2], d = c->state[3];
    for (int n = 0; n < 64; n++) {
        const int round = n / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0: f = (b & cc) | (~b & d); g = n; break;
        case 1: f = (d & b) | (~d & cc); g = (5 * n + 1) & 15; break;
        // g picks the message word; masking with 15 is modulo 16, so the full step number n
        // serves. Here n = 32 gives 101 & 15 = 5 and n = 33 gives 104 & 15 = 8.
        case 2: f = b ^ cc ^ d; g = (3 * n + 5) & 15; break;
        default: f = cc ^ (b | ~d); g = (7 * n) & 15; break;
        }
        // The four variables change roles each step; d is saved first because it becomes the next
        // a, while b must still hold its old value when cc takes it.
        const uint32_t t = d;
        d = cc;
        cc = b;
        b = b + rotl(a + f + kSine[n] + c->words[g], kShift[round][n & 3]);
        a = t;
    }
    c->state[0] += a;
    c->state[1] += b;
    c->state[2] += cc;
    c->state[3] += d;
}

// Bytes waiting in the block buffer.
size_t buffered(const Md5Context *c) { return c->countLow & 63; }

// Adds length with a carry between the two words: countLow = 2^29 - 1 and length = 2 sum to 2^29 +
// 1, which leaves countLow at 1 and adds 1 to countHigh.
void addCount(Md5Context *c, uint64_t length) {
    const uint64_t low = static_cast<uint64_t>(c->countLow) + (length % kCountWrap);
    c->countLow = static_cast<uint32_t>(low % kCountWrap);
    c->countHigh += static_cast<uint32_t>(length / kCountWrap + low / kCountWrap);
}

// ---- RC4 ----------------------------------------------------------------------------------

bool validKeyLength(int32_t length) { return length >= 1 && length <= 256; }

}  // namespace

void MD5Init(Md5Context *context) {
    std::memset(context, 0, sizeof(*context));
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(Md5Context *context, const void *data, uint64_t length) {
    if (length == 0) return;
    const auto *in = static_cast<const uint8_t *>(data);
    // Must be read before addCount moves the count. The low word alone is enough, because 64
    // divides 2^29.
    const size_t have = buffered(context);
    addCount(context, length);
    if (have != 0) {
        const uint64_t room = 64 - have;
        if (length < room) {
            std::memcpy(context->block + have, in, static_cast<size_t>(length));
            return;
        }
        std::memcpy(context->block + have, in, static_cast<size_t>(room));
        digestBlock(context, context->block);
        in += room;
        length -= room;
    }
    // Whole blocks are digested straight from the caller's memory; only the tail, 0 to 63 bytes,
    // is copied for the next call.
    for (; length >= 64; in += 64, length -= 64) digestBlock(context, in);
    std::memcpy(context->block, in, static_cast<size_t>(length));
}

void MD5Final(uint8_t digest[16], Md5Context *context) {
    // The bit count: low word x 8 never overflows 32 bits; the high word's bytes sit above it.
    uint8_t bits[8];
    // Taken before padding, because the MD5Update calls below advance the count too.
    const uint32_t low = context->countLow << 3;
    const uint32_t high = context->countHigh;
    for (int n = 0; n < 4; n++) {
        bits[n] = static_cast<uint8_t>(low >> (8 * n));
        bits[4 + n] = static_cast<uint8_t>(high >> (8 * n));
    }
    static const uint8_t kPadding[64] = {0x80};
    const size_t have = buffered(context);
    // Pads to 56 bytes modulo 64, leaving room for the 8 count bytes. With 55 waiting, one byte is
    // added; with 56, a full 64 are, spilling into another block.
    MD5Update(context, kPadding, have < 56 ? 56 - have : 120 - have);
    MD5Update(context, bits, 8);
    for (int n = 0; n < 16; n++) digest[n] = static_cast<uint8_t>(context->state[n / 4] >> (8 * (n % 4)));
    std::memset(context, 0, sizeof(*context));
}

// Leaves counter, keyLength and key alone, so rc4_init_key can call it in the middle of a stretch.
int init_rc4(Rc4State *state, const uint8_t *key, int32_t length) {
    if (state == nullptr || key == nullptr || !validKeyLength(length)) return -1;
    for (int n = 0; n < 256; n++) {
        state->expansion[n] = key[n % length];
        state->s[n] = static_cast<uint8_t>(n);
    }
    int j = 0;
    for (int n = 0; n < 256; n++) {
        j = (j + state->s[n] + state->expansion[n]) & 255;
        const uint8_t t = state->s[n];
        state->s[n] = state->s[j];
        state->s[j] = t;
    }
    state->i = 0;
    state->j = 0;
    return 0;
}

uint8_t get_next_k(Rc4State *state) {
    state->i = (state->i + 1) & 255;
    state->j = (state->j + state->s[state->i]) & 255;
    const uint8_t t = state->s[state->i];
    state->s[state->i] = state->s[state->j];
    state->s[state->j] = t;
    return state->s[(state->s[state->i] + state->s[state->j]) & 255];
}

int printHex(char *text, uint32_t value) {
    static const char kDigits[] = "0123456789abcdef";
    for (int n = 0; n < 6; n++) text[n] = kDigits[(value >> (4 * (5 - n))) & 15];
    text[6] = '\0';
    return 6;
}

void rc4_init_key(Rc4State *state) {
    char h[7];
    // Block 0 gives "5a17c3" and block 1, from counter 4096, "5a17c4"; the characters, not their
    // values, are XORed into the stored key, so its first byte meets '5' (0x35).
    printHex(h, static_cast<uint32_t>(state->counter / RC4_BLOCK_SIZE) + RC4_BLOCK_OFFSET);
    uint8_t blockKey[256];
    for (int32_t n = 0; n < state->keyLength; n++) blockKey[n] = state->key[n] ^ static_cast<uint8_t>(h[n % 6]);
    (void)init_rc4(state, blockKey, state->keyLength);  // cryptBlock checked the length
}

int cryptBlock(Rc4State *state, uint8_t *buffer, int32_t length) {
    if (state == nullptr || !validKeyLength(state->keyLength) || length < 0 || (length > 0 && buffer == nullptr))
        return -1;
    for (int32_t n = 0; n < length; n++) {
        // Tested before each byte, so a call ending inside a block leaves the permutation, i and j
        // ready for the next call to continue.
        if (state->counter % RC4_BLOCK_SIZE == 0) rc4_init_key(state);
        buffer[n] ^= get_next_k(state);
        state->counter++;
    }
    return 0;
}

}  // namespace tarvik
