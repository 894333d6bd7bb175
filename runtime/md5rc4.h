#pragma once
// MD5 (RFC 1321), the digest the PDF/A writer puts into a document's identifier, and RC4 with
// per-block re-keying, the cipher of protected WAV streams: every 4096-byte block of a stretch
// gets its own key, derived from one stored key and the block number, so a stream can be
// processed in pieces of any size. Contexts and states belong to their callers; nothing here
// allocates, locks or keeps state of its own.

#include <cstdint>

namespace tarvik {

struct Md5Context {
    uint32_t countLow;   // bytes digested, modulo 2^29
    uint32_t countHigh;  // bytes digested, divided by 2^29
    uint32_t state[4];   // A, B, C, D
    uint8_t block[64];   // a partly filled block
    uint32_t words[16];  // working space for one block
};

// MD5Init sets the start values and a zero count.
void MD5Init(Md5Context *context);
// MD5Update digests `length` more bytes; any length, any number of calls.
void MD5Update(Md5Context *context, const void *data, uint64_t length);
// MD5Final pads, writes the 16-byte digest (A, B, C, D, least significant byte first) and
// clears the whole context.
void MD5Final(uint8_t digest[16], Md5Context *context);

// The block number offset of the re-keying; writer and reader of a stream must agree on it.
constexpr uint32_t RC4_BLOCK_OFFSET = 0x5A17C3;
constexpr int RC4_BLOCK_SIZE = 4096;

struct Rc4State {
    uint8_t expansion[256];  // the current block key repeated to 256 bytes
    uint8_t s[256];          // the permutation
    int32_t i;
    int32_t j;
    int64_t counter;         // position of the next byte in the protected stretch
    int32_t keyLength;       // of the stored key, 1 .. 256
    uint8_t key[256];        // the caller's key, from which every block key is derived
};

// init_rc4 runs the key schedule with `length` (1 .. 256) bytes of key; i and j become 0.
// Returns 0, or -1 for a length outside 1 .. 256 (the state is then untouched).
[[nodiscard]] int init_rc4(Rc4State *state, const uint8_t *key, int32_t length);
// get_next_k returns the next keystream byte.
uint8_t get_next_k(Rc4State *state);
// printHex writes six lower-case hex digits of the low 24 bits of value, most significant
// first, and a NUL into text (at least 7 bytes); returns 6.
int printHex(char *text, uint32_t value);
// rc4_init_key re-keys for the block that holds the byte counter's position.
void rc4_init_key(Rc4State *state);
// cryptBlock enciphers or deciphers `length` bytes in place. The caller fills the stored key
// and its length and sets the counter to 0 at the start of the stretch; the first byte re-keys.
// Returns 0, or -1 when the stored key length is outside 1 .. 256 or length is negative.
[[nodiscard]] int cryptBlock(Rc4State *state, uint8_t *buffer, int32_t length);

}  // namespace tarvik
