/*
 * Converts 16-bit linear samples to and from A-law or mu-law octets, and octets of one law to the
 * other, singly or in blocks. The arithmetic and the tables work on octets in RTP order; for order
 * 0 the public functions swap the bits through kSwap on the way in or out. Decoding is a lookup in
 * values built at compile time. Encoding is written three ways, by integer arithmetic, by table
 * and by vector, and all three must give the same octet for a sample. Nothing here changes at run
 * time, so calls need no order or lock.
 */
#include "g711/g711.h"

#include <array>
#include <cstring>
#include <cstdlib>

namespace tarvik {
namespace {

constexpr uint8_t reverse(uint8_t b) {
    uint8_t r = 0;
    // Bit i moves to bit 7 - i, so 0xD5 becomes 0xAB. Reversing twice gives the octet back, which
    // lets one table serve both directions.
    for (int i = 0; i < 8; i++)
        if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
    return r;
}

constexpr std::array<uint8_t, 256> makeSwap() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; i++) t[i] = reverse(static_cast<uint8_t>(i));
    return t;
}

// Decoded values: A-law in 1/8, mu-law in 1/4 of a 16-bit sample (RTP order).
constexpr std::array<int16_t, 256> makeAlawValues() {
    std::array<int16_t, 256> t{};
    for (int o = 0; o < 256; o++) {
        // The XOR undoes the inversion of every other bit. Bit 7 set then means positive, the
        // opposite of mu-law below.
        int x = o ^ 0x55, seg = (x >> 4) & 7, man = x & 15;
        // Segments 0 and 1 both have steps of 2, and each later segment doubles the step. The odd
        // constants put the value in the middle of its step. Segment 7, step 15 gives (30 + 33) <<
        // 6 = 4032, which is 32256 as a 16-bit sample, so scaling by 8 cannot overflow.
        int mag = seg == 0 ? 2 * man + 1 : (2 * man + 33) << (seg - 1);
        t[o] = static_cast<int16_t>((x & 0x80) ? mag : -mag);
    }
    return t;
}

constexpr std::array<int16_t, 256> makeUlawValues() {
    std::array<int16_t, 256> t{};
    for (int o = 0; o < 256; o++) {
        // Mu-law octets are stored with all bits inverted, so here bit 7 set means negative.
        int x = ~o & 0xff, seg = (x >> 4) & 7, man = x & 15;
        // 0x84 is the bias added before encoding, in 16-bit units. The division is exact because
        // both terms are multiples of 4. Octet 0x80 has segment 7 and step 15: (252 << 7) - 132 =
        // 32124, stored as 8031; octet 0xFF gives 0.
        int mag = ((((man << 3) + 0x84) << seg) - 0x84) / 4;
        t[o] = static_cast<int16_t>((x & 0x80) ? -mag : mag);
    }
    return t;
}

constexpr auto kSwap = makeSwap();
constexpr auto kAlaw = makeAlawValues();
constexpr auto kUlaw = makeUlawValues();

// The law conversions of ITU-T G.711, on the 7-bit magnitude index (segment << 4 | step) of a
// code; the sign carries over. mu-law index 80 goes to A-law index 80 here, one step above the
// Recommendation's table, as stored recordings expect.
constexpr uint8_t kAlawToUlaw[128] = {
    1,  3,  5,  7,  9,  11, 13, 15, 16, 17, 18, 19, 20, 21, 22, 23,  24,  25,  26,  27,  28,  29,
    30, 31, 32, 32, 33, 33, 34, 34, 35, 35, 36, 37, 38, 39, 40, 41,  42,  43,  44,  45,  46,  47,
    48, 48, 49, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61,  62,  63,  64,  64,  65,  66,
    67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 80, 81,  82,  83,  84,  85,  86,  87,
    88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
    110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};
// Not an exact inverse of the table above: A-law index 79 goes to mu-law 80 and comes back as 80,
// and mu-law indexes 0 and 1 both go to 0. Repeated conversion can therefore change an octet.
constexpr uint8_t kUlawToAlaw[128] = {
    0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,  7,  8,   9,   10,  11,  12,  13,
    14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 30, 32, 33,  34,  35,  36,  37,  38,  39,
    40, 41, 42, 43, 45, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57,  58,  59,  60,  61,  63,  64,
    65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 80, 81,  82,  83,  84,  85,  86,  87,
    88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109,
    110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};

// The zero test is needed because __builtin_clz is undefined for 0. bitLength(32) is 6.
constexpr int bitLength(int v) { return v == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(v)); }

uint8_t encodeAlaw14(int s) {
    int m = std::abs(s / 2);
    // Without the clamp a magnitude of 4096, from s = -8192, would give segment 8 and spill into
    // the sign bit.
    if (m > 4095) m = 4095;
    int seg, man;
    if (m < 32) {
        seg = 0;
        man = m >> 1;
    } else {
        // Magnitudes 32 to 63 are segment 1, and each doubling adds one. The shift leaves the
        // leading 1 in bit 4, where the mask drops it. For s = 1000, m is 500, the segment is 4
        // and the step 15, so the octet is 0x4F ^ 0xD5 = 0x9A.
        seg = bitLength(m) - 5;
        man = (m >> seg) & 0x0F;
    }
    return static_cast<uint8_t>((seg << 4 | man) ^ (s > 1 ? 0xD5 : 0x55));
}

uint8_t encodeUlaw14(int s) {
    // The bias of 33 makes the smallest value 6 bits long, so segment 0 needs no case of its own.
    // For s = 1000, v is 1033, the segment is 5 and the step 0, giving 0x50 ^ 0xFF = 0xAF.
    int v = std::abs(s) + 33;
    if (v > 8191) v = 8191;
    int seg = bitLength(v) - 6;
    int man = (v >> (seg + 1)) & 0x0F;
    return static_cast<uint8_t>((seg << 4 | man) ^ (s > 0 ? 0xFF : 0x7F));
}

constexpr int to14(int scale, int sample) {
    // Division rounds toward zero, so positive and negative samples keep equal magnitudes; a right
    // shift would round negatives down. Samples at any other scale pass unchanged, and the
    // encoders' clamps catch those beyond 14 bits.
    if (scale == 0) return sample / 4;
    if (scale == 1) return sample / 2;
    return sample;
}

uint8_t convertAtoU(uint8_t a) {  // RTP order
    int x = a ^ 0x55;
    int sign = x & 0x80, k = x & 0x7f;
    int u = kAlawToUlaw[k];
    // The full inversion turns index and sign into mu-law form together. 0xD5 has index 0, which
    // maps to 1, so it becomes 0xFE and not 0xFF.
    return static_cast<uint8_t>(~((sign ? 0 : 0x80) | u) & 0xff);  // positive mu-law codes have bit 7 set
}

uint8_t convertUtoA(uint8_t u) {  // RTP order
    int x = ~u & 0xff;
    int sign = x & 0x80 ? 0 : 0x80, k = x & 0x7f;  // mu-law codes 0x80..0xFF are positive
    // 0xFF has index 0 and is positive, so it becomes 0x80 ^ 0x55 = 0xD5: mu-law silence turns
    // into A-law silence.
    return static_cast<uint8_t>((sign | kUlawToAlaw[k]) ^ 0x55);
}

}  // namespace

uint8_t ling711(int law, int scale, int order, int16_t sample) {
    int s = to14(scale, sample);
    uint8_t o = law == G711_ALAW ? encodeAlaw14(s) : encodeUlaw14(s);
    return order != 0 ? o : kSwap[o];
}

namespace {

// The encoders' segment and step (before the sign's mask) by clamped magnitude: A-law by
// |s / 2| up to 4095, mu-law by |s| + 33 up to 8191, as encodeAlaw14 and encodeUlaw14 work them
// out. A block's tail, shorter than the vectors, is a table read a sample.
constexpr std::array<uint8_t, 4096> makeAlawCodes() {
    std::array<uint8_t, 4096> t{};
    for (int m = 0; m < 4096; m++) {
        const int seg = m < 32 ? 0 : bitLength(m) - 5;
        const int man = m < 32 ? m >> 1 : (m >> seg) & 0x0F;
        t[m] = static_cast<uint8_t>(seg << 4 | man);
    }
    return t;
}

constexpr std::array<uint8_t, 8192> makeUlawCodes() {
    std::array<uint8_t, 8192> t{};
    // Starts at 33 because |s| + 33 is never less. The entries below stay 0 and are not read; the
    // segment formula would go negative for the smallest of them.
    for (int v = 33; v < 8192; v++) {
        const int seg = bitLength(v) - 6;
        t[v] = static_cast<uint8_t>(seg << 4 | ((v >> (seg + 1)) & 0x0F));
    }
    return t;
}

constexpr auto kAlawCodes = makeAlawCodes();
constexpr auto kUlawCodes = makeUlawCodes();

// Eight samples at a time in vector registers, as the one-sample encoders work them out.
using Lanes = int32_t __attribute__((vector_size(32)));
using FloatLanes = float __attribute__((vector_size(32)));
using ShortLanes = int16_t __attribute__((vector_size(16)));
using OctetLanes = uint8_t __attribute__((vector_size(8)));
constexpr int kLanes = 8;

template <bool Alaw, int Scale>
[[gnu::always_inline]] inline OctetLanes encodeLanes(const ShortLanes &in) {
    Lanes s = __builtin_convertvector(in, Lanes);
    if constexpr (Scale == 0) s = s / 4;
    if constexpr (Scale == 1) s = s / 2;
    Lanes o;
    if constexpr (Alaw) {
        Lanes m = s / 2;
        m = m < 0 ? -m : m;
        m = m > 4095 ? 4095 : m;
        // Converting to float finds the segment without a loop or a count of leading zeros. Values
        // this small convert exactly, and the shift by 19 leaves the exponent above the top four
        // fraction bits, which are the step. For 500 the exponent is 127 + 8; subtracting 127 + 4
        // leaves segment 4 with step 15, or 0x4F, as in encodeAlaw14.
        const Lanes exponent = reinterpret_cast<Lanes>(__builtin_convertvector(m, FloatLanes));
        // Segment 0 holds the magnitudes below 32, two to a step.
        const Lanes code = m < 32 ? m >> 1 : (exponent >> 19) - ((127 + 4) << 4);
        o = code ^ (s > 1 ? 0xD5 : 0x55);
    } else {
        Lanes v = (s < 0 ? -s : s) + 33;
        v = v > 8191 ? 8191 : v;
        // The bias makes v at least 33, so the smallest exponent is 127 + 5 and becomes segment 0.
        const Lanes exponent = reinterpret_cast<Lanes>(__builtin_convertvector(v, FloatLanes));
        o = ((exponent >> 19) - ((127 + 5) << 4)) ^ (s > 0 ? 0xFF : 0x7F);
    }
    return __builtin_convertvector(o, OctetLanes);
}

// ling711 over a block, with the law, scale and order chosen once.
template <bool Alaw, int Scale, bool RtpOrder>
[[gnu::always_inline]] inline void encodeBlock(uint8_t *out, const int16_t *samples, int count) {
    int i = 0;
    if constexpr (RtpOrder) {
        // Only whole groups of eight are taken, so nothing beyond count is read or written: 100
        // samples make 12 groups and leave 4 for the loop below. memcpy is used because the
        // caller's buffers need not be aligned for vectors.
        for (; i + kLanes <= count; i += kLanes) {
            ShortLanes in;
            std::memcpy(&in, samples + i, sizeof in);
            const OctetLanes o = encodeLanes<Alaw, Scale>(in);
            std::memcpy(out + i, &o, sizeof o);
        }
    }
    // Handles the tail in RTP order and the whole block in reversed order. The sign tests must
    // stay equal to those in encodeLanes, or an octet would depend on its position in the block.
    for (; i < count; i++) {
        const int s = to14(Scale, samples[i]);
        uint8_t o;
        if constexpr (Alaw) {
            const int m = std::abs(s / 2);
            o = static_cast<uint8_t>(kAlawCodes[m > 4095 ? 4095 : m] ^ (s > 1 ? 0xD5 : 0x55));
        } else {
            const int v = std::abs(s) + 33;
            o = static_cast<uint8_t>(kUlawCodes[v > 8191 ? 8191 : v] ^ (s > 0 ? 0xFF : 0x7F));
        }
        out[i] = RtpOrder ? o : kSwap[o];
    }
}

template <bool Alaw, int Scale>
[[gnu::always_inline]] inline void encodeBlockIn(int order, uint8_t *out, const int16_t *samples, int count) {
    if (order != 0)
        encodeBlock<Alaw, Scale, true>(out, samples, count);
    else
        encodeBlock<Alaw, Scale, false>(out, samples, count);
}

// Turns the run-time scale into a template argument, so the loops hold no test of it. Forced
// inlining puts the loops inside ling711buf, where each of its processor-specific builds compiles
// them for its own instructions.
template <bool Alaw>
[[gnu::always_inline]] inline void encodeBlockOf(int scale, int order, uint8_t *out, const int16_t *samples, int count) {
    if (scale == 0)
        encodeBlockIn<Alaw, 0>(order, out, samples, count);
    else if (scale == 1)
        encodeBlockIn<Alaw, 1>(order, out, samples, count);
    else
        encodeBlockIn<Alaw, 2>(order, out, samples, count);
}

}  // namespace

// Built for x86-64-v3 too where the processor has it: the vectors' minimum, absolute value and
// conversions are single instructions there.
__attribute__((target_clones("arch=x86-64-v3", "default"))) int ling711buf(int law, int scale, int order, uint8_t *out,
                                                                           const int16_t *samples, int count) {
    if (law == G711_ALAW)
        encodeBlockOf<true>(scale, order, out, samples, count);
    else
        encodeBlockOf<false>(scale, order, out, samples, count);
    return 0;
}

int16_t g711lin(int law, int scale, int order, uint8_t octet) {
    uint8_t o = order != 0 ? octet : kSwap[octet];
    if (law == G711_ALAW) return static_cast<int16_t>(kAlaw[o] * (scale == 0 ? 8 : scale == 1 ? 4 : 2));
    return static_cast<int16_t>(kUlaw[o] * (scale == 0 ? 4 : scale == 1 ? 2 : 1));
}

int g711linbuf(int law, int scale, int order, int16_t *out, const uint8_t *octets, int count) {
    for (int i = 0; i < count; i++) out[i] = g711lin(law, scale, order, octets[i]);
    return 0;
}

uint8_t g711zero(int law, int order) {
    // 0xFF reads the same in both bit orders, so only A-law has to look at order.
    if (law != G711_ALAW) return 0xFF;
    return order != 0 ? 0xD5 : 0xAB;
}

int g711zerobuf(int law, int order, uint8_t *out, int count) {
    uint8_t z = g711zero(law, order);
    for (int i = 0; i < count; i++) out[i] = z;
    return 0;
}

uint8_t g711utoa(int order, uint8_t octet) {
    if (order != 0) return convertUtoA(octet);
    // The conversion tables expect RTP order, so a reversed octet is swapped before the lookup and
    // the result swapped back.
    return kSwap[convertUtoA(kSwap[octet])];
}

int g711utoabuf(int order, uint8_t *out, const uint8_t *octets, int count) {
    for (int i = 0; i < count; i++) out[i] = g711utoa(order, octets[i]);
    return 0;
}

uint8_t g711atou(int order, uint8_t octet) {
    if (order != 0) return convertAtoU(octet);
    return kSwap[convertAtoU(kSwap[octet])];
}

int g711atoubuf(int order, uint8_t *out, const uint8_t *octets, int count) {
    for (int i = 0; i < count; i++) out[i] = g711atou(order, octets[i]);
    return 0;
}

}  // namespace tarvik
