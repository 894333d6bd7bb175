// The FSK demodulators and receivers of the modem library.
//
// V.21 channel 2 (300 bit/s, 1650 Hz a one, 1850 Hz a zero): a complex band-pass around 1750 Hz
// evaluated 1500 times a second (5 outputs a bit), mixed down to I and Q; the sign of the
// phasor's turn from one output to the next decides the frequency, two opposite decisions in a
// row change the bit, and the bit is read at the third output after a change. The receiver
// synchronises on the first HDLC flag and ends after 16 weak outputs in a row.
//
// V.23 (1200 bit/s, 1300 Hz a one, 2100 Hz a zero): every sample is mixed with 1700 Hz, both
// halves low-passed, and a discriminator compares each with the one 5 samples earlier; a bit
// is the sign of the sum of 7 discriminator values, taken every 7, 6, 7 samples and re-timed on
// the zero crossings. The receiver synchronises on eight ones (the mark) and ends when the
// discriminator has decayed to exact zeros.

#include <cstdlib>
#include <cstring>

#include "modem/hdm_rx_int.h"

namespace tarvik {
namespace {

constexpr int32_t kV21Taps = 47;
constexpr int32_t kV21Centre = 23;
constexpr int32_t kV21OutputStep = 1500;
constexpr int32_t kV21OutputPeriod = 8000;
constexpr uint32_t kV21CarrierStep = 0x38000000;  // 1750 Hz at 8000 Hz
constexpr uint32_t kLevelMax = 32767;
constexpr int32_t kBitSampleOutput = 2;  // the output after a change at which the bit is read
constexpr int32_t kOutputsPerBit = 5;
constexpr int32_t kWeakOutputsMax = 15;  // one more ends the reception
constexpr uint32_t kHdlcFlag = 0x7E;
constexpr uint32_t kMarkOctet = 0xFF;

constexpr int32_t kV23Taps = 75;
constexpr int32_t kV23Centre = 37;
constexpr uint32_t kV23Level = 600;  // held during every call: the loss counter never runs
constexpr int32_t kV23Delay = 5;
constexpr int32_t kV23SumLength = 7;
constexpr int32_t kV23Start = 75;     // samples before the first decision
constexpr int32_t kV23Retime = 4;     // countdown after a centred zero crossing
constexpr int32_t kOscUnity = 8192;
constexpr double kQ31Inverse = 1.0 / 2147483648.0;  // exact: the product truncates as tz(x, 31)
constexpr int32_t kV23OscStep = (1700 * 67108 + 4096) >> 13;  // 1700 Hz

// Coefficients of the oscillator's sine polynomial (Q28 powers of the phase as a fraction of pi).
constexpr int64_t kSinC1 = 843055104;
constexpr int64_t kSinC2 = 5439487;
constexpr int64_t kSinC3 = -1429471416;
constexpr int64_t kSinC4 = 146210833;
constexpr int64_t kSinC5 = 483262472;

static_assert(kV23OscStep == 13926);

// ---- V.21 ----

// The V.21 pair with its mirrored halves written out (47 taps and a zero to make 48), so that the
// filter is two plain dot products of 16-bit values: the same sums, in a form the compiler
// turns into multiply-add instructions.
constexpr int32_t kV21Padded = 48;
struct V21Taps {
    alignas(16) int16_t in[kV21Padded];
    alignas(16) int16_t quad[kV21Padded];
    V21Taps() {
        for (int32_t j = 0; j < kV21Padded; j++) {
            in[j] = quad[j] = 0;
        }
        for (int32_t j = 0; j < kV21Centre; j++) {
            in[j] = in[kV21Taps - 1 - j] = hi1_300_1750[j];
            quad[j] = hi2_300_1750[j];
            quad[kV21Taps - 1 - j] = static_cast<int16_t>(-hi2_300_1750[j]);
        }
        in[kV21Centre] = hi1_300_1750[kV21Centre];
    }
};
const V21Taps kV21Taps48;

[[gnu::always_inline]] inline int32_t fskOutput(VxxRxState *st) {
    const int32_t idx = st->ringIndex;
    const int32_t other = (idx - 64) & (HDM_RX_RING - 1);
    const int16_t *r = st->ring + (idx < other ? idx : other);
    // Tap 47 is zero: the sample it meets (48 back, still inside the ring's window) adds nothing.
    int32_t e = 0, o = 0;
    for (int32_t t = 0; t < kV21Padded; t++) {
        e += r[t] * kV21Taps48.in[t];
        o += r[t] * kV21Taps48.quad[t];
    }
    const int64_t ev = tz(e, 10);
    const int64_t ov = tz(o, 10);

    const uint32_t phi = (st->carrierPhase + 0x200000u) >> 22;
    const int64_t s = int_sine[phi];
    const int64_t c = int_sine[(phi + 256) & 1023];
    const int32_t i = static_cast<int32_t>(((ev * c >> 14) + (ov * s >> 14)) >> 1);
    const int32_t q = static_cast<int32_t>(((ev * s >> 14) - (ov * c >> 14)) >> 1);

    uint32_t acc = st->levelAcc - (st->levelAcc >> 4) + ((static_cast<uint32_t>(abs(i)) + abs(q)) >> 3);
    if (acc > kLevelMax) acc = kLevelMax;
    st->levelAcc = acc;
    st->level = acc;

    // The phasor turning toward the lower frequency (1650 Hz) is a one.
    const int raw = static_cast<int64_t>(i) * st->previousQ - static_cast<int64_t>(q) * st->previousI < 0 ? 1 : 0;
    st->debounce = FskDebounce[(st->debounce & 3) + 4 * raw];
    if (st->debounce & 4) {
        st->bitCounter = 0;
    } else if (++st->bitCounter == kOutputsPerBit) {
        st->bitCounter = 0;
    }
    st->bitOut = st->bitCounter == kBitSampleOutput ? (st->debounce & 1) : -1;

    const int32_t result = st->acceptor(st);
    st->previousI = i;
    st->previousQ = q;
    return result;
}

// The rules both FSK receivers share; `pattern` is the low byte that synchronises.
int32_t fskAccept(FskRxState *r, VxxRxState *st, uint32_t pattern) {
    if (!r->synced) {
        r->levelAvg = r->levelAvg - (r->levelAvg >> 2) + (st->level >> 2);
        if (st->bitOut < 0) return 0;
        r->shift = (r->shift << 1) | static_cast<uint32_t>(st->bitOut);
        if ((r->shift & 0xFF) == pattern) {
            r->synced = 1;
            r->weakCount = 0;
            r->levelAvg >>= 2;  // the loss threshold from now on
        }
        return 0;
    }
    if (st->level < r->levelAvg) {
        if (++r->weakCount > kWeakOutputsMax) return -1;
    } else {
        r->weakCount = 0;
    }
    if (st->bitOut >= 0) r->putBit(r->owner, st->bitOut);
    return 0;
}

void fskReceiverInit(FskRxState *r, VxxRxState *st, int32_t opaque, void *owner, HdmRxPutBit putBit) {
    r->putBit = putBit;
    r->owner = owner;
    r->demod = st;
    r->opaque = opaque;
    r->shift = 0;
    r->synced = 0;
    r->weakCount = 0;
    r->levelAvg = 0;
}

// ---- V.23 ----

// The oscillator's sine at every 16-bit phase, made once: the polynomial costs more than the
// rest of a sample's work.
struct OscTable {
    int16_t value[65536];
    OscTable() {
        for (int32_t a = -32768; a < 32768; a++) value[a & 0xFFFF] = static_cast<int16_t>(oscSine(a));
    }
};

const int16_t *oscTable() {
    static const OscTable table;
    return table.value;
}

// The V.23 low-pass folded about its centre, as doubles (exact: each is below 2^31) in groups of
// four lanes {I, Q} x two taps: tap pair t, t + 1 in group t / 2. The last group holds the
// centre tap halved, as the fold meets the centre value twice there (w[37] + w[37]); halving
// an odd integer stays exact in a double, and so does each product.
// Vectors: `QuadA` reads the table's and the rings' aligned groups; `Quad`, `Pair`, `Int8` and
// `Int4` read and write anywhere the element alignment allows.
using QuadA = double __attribute__((vector_size(32)));
// (Declared by typedef: in an alias declaration clang keeps the vector's own alignment, and
// then takes a read or write between two vectors' bounds for a fault.)
typedef double Quad __attribute__((vector_size(32), may_alias, aligned(8)));
typedef double Pair __attribute__((vector_size(16), may_alias, aligned(8)));
typedef int32_t Int8 __attribute__((vector_size(32), may_alias, aligned(4)));
typedef int32_t Int4 __attribute__((vector_size(16), may_alias, aligned(4)));
constexpr int32_t kV23Groups = (kV23Centre + 1) / 2;  // 19
struct LowPassTable {
    alignas(32) double c[kV23Groups][4];
    LowPassTable() {
        for (int32_t t = 0; t <= kV23Centre; t++) {
            const double tap = static_cast<double>(filter2_coef[t]) * (t == kV23Centre ? 0.5 : 1.0);
            c[t / 2][2 * (t % 2)] = c[t / 2][2 * (t % 2) + 1] = tap;
        }
    }
};
const LowPassTable kLowPass;

static_assert(kV23Centre == 2 * kV23Groups - 1);

// A low-pass ring: its entries from the first 32-byte boundary of its bytes.
using V23Ring = double (*)[4];
inline V23Ring v23Ring(unsigned char *bytes) {
    return static_cast<V23Ring>(__builtin_assume_aligned(
        reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(bytes) + 31) & ~static_cast<uintptr_t>(31)), 32));
}

// The low-pass of one sample before its last step: `w` the entries of the 75 values newest
// first, `m` those of the same values oldest first (two values an entry, every other entry
// read), `recent` the two newest (held in a register: a read of pairs stored a moment ago
// would wait for the stores to land). Lanes 0 and 2 of the result add up to the I half's sum,
// lanes 1 and 3 to the Q half's. Every partial sum is an integer below 2^53, so the sums are
// exact in any order and with fused multiply-adds: what 64-bit integers give.
__attribute__((always_inline)) inline void lowPass(const double (*w)[4], const double (*m)[4], const Quad &recent,
                                                   Quad *sum) {
    const QuadA *c = reinterpret_cast<const QuadA *>(kLowPass.c[0]);
    auto newest = [w](int32_t g) -> const QuadA & { return *reinterpret_cast<const QuadA *>(w[2 * g]); };
    auto oldest = [m](int32_t g) -> const QuadA & { return *reinterpret_cast<const QuadA *>(m[2 * g]); };
    // Five sums side by side, so that the multiply-adds need not wait on each other.
    constexpr int32_t kSums = 5;
    Quad acc[kSums];
    acc[0] = (recent + oldest(0)) * c[0];
#pragma GCC unroll 19
    for (int32_t g = 1; g < kV23Groups; g++) {
        const Quad term = (newest(g) + oldest(g)) * c[g];
        acc[g % kSums] = g < kSums ? term : acc[g % kSums] + term;
    }
    *sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + acc[4];
}

// The samples a call works on at a time.
constexpr int32_t kV23Chunk = 32;
// The most filtered values a chunk looks back on, and the discriminator values it keeps before
// its own: enough for the crossing test (4) and the decision's sum (6).
constexpr int32_t kV23DelayMax = 8;
constexpr int32_t kV23History = 8;

static_assert(kV23Delay <= kV23DelayMax && kV23SumLength <= kV23History + 1);

// The V.23 demodulator over up to kV23Chunk samples; `base` is the samples of the call before
// the chunk. Nothing of the mixer, the low-pass and the discriminator depends on the bit clock,
// so they run first over the whole chunk (all but the low-pass on vectors of several samples);
// the bit clock then walks the discriminator's values. When the call ends inside the chunk,
// the state is put back as if the samples after the end had never come: their values went
// only into ring entries older than any window reads, which later samples overwrite before
// they are read.
__attribute__((always_inline)) inline int32_t fsk2Chunk(VxxRxState *st, const int16_t *samples, int32_t count,
                                                       int32_t base, int32_t *consumed) {
    constexpr int32_t kMask = HDM_RX_V23_RING - 1;
    V23Demodulator *v = &st->v23;
    // The demodulator's oscillator runs at unity amplitude (8192), where tz(8192 S, 13) is S.
    const int16_t *sine = oscTable();
    const int16_t phase0 = v->oscPhase;
    const int32_t step = v->oscStep;
    const int32_t low0 = v->lowIndex, mirror0 = v->lowMirrorIndex, disc0 = v->discIndex;
    const int32_t delay = v->discDelay;
    const int32_t rounded = (count + 3) & ~3;  // vectors of four samples

    // Mix: the sine product is the Q half, the cosine product the I half.
    alignas(32) int32_t oscS[kV23Chunk], oscC[kV23Chunk], x[kV23Chunk];
    for (int32_t n = 0; n < rounded; n++) {
        const uint16_t phase = static_cast<uint16_t>(phase0 + n * step);
        oscS[n] = sine[phase];
        oscC[n] = sine[static_cast<uint16_t>(phase + 16384)];
        x[n] = n < count ? samples[n] : 0;
    }
    alignas(32) Quad mixed[kV23Chunk / 2];  // {I, Q} of two samples
    for (int32_t k = 0; k < rounded; k += 4) {
        const Int4 xs = *reinterpret_cast<const Int4 *>(x + k);
        const Int4 ps = *reinterpret_cast<const Int4 *>(oscC + k) * xs;
        const Int4 qs = *reinterpret_cast<const Int4 *>(oscS + k) * xs;
        // tz(., 13) kept to 16 bits.
        const Int4 pi = (((ps + ((ps >> 31) & 0x1FFF)) >> 13) << 16) >> 16;
        const Int4 qi = (((qs + ((qs >> 31) & 0x1FFF)) >> 13) << 16) >> 16;
        mixed[k / 2] = __builtin_convertvector(__builtin_shufflevector(pi, qi, 0, 4, 1, 5), Quad);
        mixed[k / 2 + 1] = __builtin_convertvector(__builtin_shufflevector(pi, qi, 2, 6, 3, 7), Quad);
    }

    // Low-pass both halves; the window is the 75 newest mixed values, newest first.
    alignas(32) Quad sums[kV23Chunk];
    {
        const Pair *pairs = reinterpret_cast<const Pair *>(mixed);
        int32_t lowIdx = low0, mirIdx = mirror0;
        const V23Ring low = v23Ring(v->lowBytes), lowMirror = v23Ring(v->lowMirrorBytes);
        Quad recent = *reinterpret_cast<const Quad *>(low[lowIdx + 1]);
        // A pair goes in as the first half of its own entry and the second half of the entry
        // before, at both copies.
        auto put = [](double (*ring)[4], int32_t at, Pair pair) {
            const int32_t before = (at - 1) & kMask;
            *reinterpret_cast<Pair *>(ring[at]) = *reinterpret_cast<Pair *>(ring[at + HDM_RX_V23_RING]) = pair;
            *reinterpret_cast<Pair *>(ring[before] + 2) = *reinterpret_cast<Pair *>(ring[before + HDM_RX_V23_RING] + 2) =
                pair;
        };
        for (int32_t n = 0; n < count; n++) {
            const Pair pair = pairs[n];
            put(low, lowIdx, pair);
            mirIdx = (mirIdx + 1) & kMask;
            put(lowMirror, mirIdx, pair);
            const Pair kept = __builtin_shufflevector(recent, recent, 0, 1);
            recent = __builtin_shufflevector(pair, kept, 0, 1, 2, 3);
            lowPass(low + lowIdx, lowMirror + mirIdx + HDM_RX_V23_RING - (kV23Taps - 1), recent, &sums[n]);
            lowIdx = (lowIdx - 1) & kMask;
        }
        for (int32_t n = count; n < rounded; n++) sums[n] = Quad{};
    }

    // The filtered values z = tz(sum, 31) as 16-bit numbers, {I, Q} pairs oldest first, after
    // the `delay` values before the chunk.
    alignas(32) int32_t z[2 * (kV23DelayMax + kV23Chunk)];
    int32_t *zNew = z + 2 * delay;
    for (int32_t j = 0; j < delay; j++) {
        const int32_t at = (disc0 + delay - j) & kMask;
        z[2 * j] = v->discI[at];
        z[2 * j + 1] = v->discQ[at];
    }
    for (int32_t k = 0; k < rounded; k += 2) {
        const Quad a = sums[k], b = sums[k + 1];
        // {I, Q} of both samples: exact, as the halves are integers below 2^53.
        const Quad both = __builtin_shufflevector(a, b, 0, 1, 4, 5) + __builtin_shufflevector(a, b, 2, 3, 6, 7);
        const Int4 t = __builtin_convertvector(both * kQ31Inverse, Int4);  // |t| < 2^22: no overflow
        *reinterpret_cast<Int4 *>(zNew + 2 * k) = (t << 16) >> 16;
    }
    for (int32_t n = 0, at = disc0; n < count;) {
        // The run down to the ring's first entry, then the rest from its last.
        const int32_t run = count - n < at + 1 ? count - n : at + 1;
        for (int32_t j = 0; j < run; j++) {
            v->discI[at - j] = zNew[2 * (n + j)];
            v->discQ[at - j] = zNew[2 * (n + j) + 1];
        }
        n += run;
        at = kMask;
    }

    // Discriminator against the value `delay` samples earlier: positive below 1700 Hz. The
    // values follow the kV23History values before the chunk, oldest first.
    alignas(32) int32_t dAll[kV23History + kV23Chunk];
    int32_t *dv = dAll + kV23History;
    const int32_t dec0 = v->decisionIndex;
    for (int32_t j = 0; j < kV23History; j++) dv[-1 - j] = v->decision[(dec0 + 1 + j) & kMask];
    for (int32_t k = 0; k < rounded; k += 4) {
        const Int8 now = *reinterpret_cast<const Int8 *>(zNew + 2 * k);
        const Int8 before = *reinterpret_cast<const Int8 *>(zNew + 2 * (k - delay));
        // {I now x Q before, Q now x I before} of four samples.
        const Int8 prod = now * __builtin_shufflevector(before, before, 1, 0, 3, 2, 5, 4, 7, 6);
        const Int8 t = (prod + ((prod >> 31) & 0x1FFF)) >> 13;
        *reinterpret_cast<Int4 *>(dv + k) =
            __builtin_shufflevector(t, t, 1, 3, 5, 7) - __builtin_shufflevector(t, t, 0, 2, 4, 6);
    }
    for (int32_t n = 0, at = dec0; n < count;) {
        const int32_t run = count - n < at + 1 ? count - n : at + 1;
        for (int32_t j = 0; j < run; j++) v->decision[at - j] = dv[n + j];
        n += run;
        at = kMask;
    }

    // Zero crossings centred two samples back, which re-time the bit clock: the five newest
    // values d0 (the sample's) ... d4 move one way all along, the newest and the oldest have
    // opposite signs, and the middle one is the nearest to zero (ties keep the earlier). Along
    // a strictly monotonic run that changes sign, |d| falls to the crossing and rises after
    // it, so the middle one is the nearest exactly when it beats both neighbours (a2 < a1,
    // a2 <= a3); and the ends, neither of which can then be 0, have opposite signs exactly
    // when their sign bits differ.
    alignas(32) int32_t crossing[kV23Chunk];
    for (int32_t k = 0; k < rounded; k += 4) {
        const Int4 d0 = *reinterpret_cast<const Int4 *>(dv + k), d1 = *reinterpret_cast<const Int4 *>(dv + k - 1);
        const Int4 d2 = *reinterpret_cast<const Int4 *>(dv + k - 2), d3 = *reinterpret_cast<const Int4 *>(dv + k - 3);
        const Int4 d4 = *reinterpret_cast<const Int4 *>(dv + k - 4);
        const Int4 rising = (d0 > d1) & (d1 > d2) & (d2 > d3) & (d3 > d4);
        const Int4 falling = (d0 < d1) & (d1 < d2) & (d2 < d3) & (d3 < d4);
        const Int4 a1 = (d1 ^ (d1 >> 31)) - (d1 >> 31), a2 = (d2 ^ (d2 >> 31)) - (d2 >> 31);
        const Int4 a3 = (d3 ^ (d3 >> 31)) - (d3 >> 31);
        *reinterpret_cast<Int4 *>(crossing + k) = (rising | falling) & ((d0 ^ d4) >> 31) & (a2 < a1) & (a2 <= a3);
    }

    // Bit clock.
    int32_t countdown = v->countdown, bitIdx = v->bitLengthIndex;
    // The samples up to and including `n` are done; the rest of the chunk is as if never seen.
    auto commit = [&](int32_t n) {
        const int32_t used = n + 1;
        v->oscPhase = static_cast<int16_t>(phase0 + used * step);
        v->oscSine = oscS[n];
        v->oscCosine = oscC[n];
        v->lowIndex = (low0 - used) & kMask;
        v->lowMirrorIndex = (mirror0 + used) & kMask;
        v->discIndex = (disc0 - used) & kMask;
        v->decisionIndex = (dec0 - used) & kMask;
        v->countdown = countdown;
        v->bitLengthIndex = bitIdx;
        st->totalSamples += base + used - st->callSamples;
        st->callSamples = base + used;
    };
    for (int32_t n = 0; n < count; n++) {
        countdown -= countdown != 0;
        countdown = (crossing[n] & (static_cast<uint32_t>(countdown - 3) > 2)) ? kV23Retime : countdown;
        if (countdown != 0) continue;

        countdown = v->bitLength[bitIdx];
        bitIdx = bitIdx == 2 ? 0 : bitIdx + 1;
        // The sum of the kV23SumLength newest values (the length the state holds as sumLength).
        int32_t sum = 0;
        for (int32_t j = 0; j < kV23SumLength; j++) sum += dv[n - j];
        const int16_t decided = static_cast<int16_t>(sum);
        // The sample at which the call ends is not counted as used.
        commit(n);
        if (decided == 0) {
            st->bitOut = -1;
            st->level = 0;
            *consumed = base + n;
            return -1;
        }
        st->bitOut = decided > 0 ? 1 : 0;
        const int32_t result = st->acceptor(st);
        if (result != 0) {
            *consumed = base + n;
            return result;
        }
    }
    commit(count - 1);
    *consumed = base + count;
    return 0;
}

__attribute__((target_clones("arch=x86-64-v3", "default"))) int32_t fsk2Run(VxxRxState *st, const int16_t *samples,
                                                                           int32_t count, int32_t *consumed) {
    st->level = kV23Level;
    st->callSamples = 0;
    int32_t done = 0;
    while (done < count) {
        const int32_t n = count - done < kV23Chunk ? count - done : kV23Chunk;
        const int32_t result = fsk2Chunk(st, samples + done, n, done, consumed);
        if (result != 0) return result;
        done += n;
    }
    *consumed = done;
    return 0;
}

}  // namespace

int32_t v21_Acceptor(VxxRxState *st) {
    return fskAccept(static_cast<FskRxState *>(st->acceptorContext), st, kHdlcFlag);
}

int32_t v23_Acceptor(VxxRxState *st) {
    return fskAccept(static_cast<FskRxState *>(st->acceptorContext), st, kMarkOctet);
}

int32_t oscSine(int32_t phase) {
    int32_t a = static_cast<int16_t>(phase);
    const bool negative = a < 0;
    if (negative) a = -a;
    if (a > 16384) a = 32768 - a;
    const int64_t x = static_cast<int64_t>(a) << 13;
    const int64_t x2 = x * x >> 28;
    const int64_t x3 = x2 * x >> 28;
    const int64_t x4 = x3 * x >> 28;
    const int64_t x5 = x4 * x >> 28;
    const int64_t s = ((kSinC1 * x >> 28) + (kSinC2 * x2 >> 28) + (kSinC3 * x3 >> 28) + (kSinC4 * x4 >> 28) +
                       (kSinC5 * x5 >> 28)) >> 15;
    return static_cast<int32_t>(negative ? -s : s);
}

void InitFsk(VxxRxState *st, int32_t rate, int32_t /*carrierHz*/) {
    st->outputPhase = 0;
    st->carrierPhase = 0;
    st->outputPeriod = kV21OutputPeriod;
    st->bitOut = -1;
    st->debounce = 0;
    st->bitCounter = 0;
    if (rate == 300) {
        st->outputStep = kV21OutputStep;
        st->filterLength = kV21Taps;
        st->filterI = hi1_300_1750;
        st->filterQ = hi2_300_1750;
        st->carrierStep = kV21CarrierStep;
    }
}

// Built for x86-64-v3 too where the processor has it: the filters' sums in wider vectors.
__attribute__((target_clones("arch=x86-64-v3", "default"))) int32_t vxx_fsk_Demodulate(VxxRxState *st,
                                                                                       const int16_t *samples,
                                                                                       int32_t count,
                                                                                       int32_t *consumed) {
    // The per-sample state lives in locals: the stores into the ring could alias the record's
    // fields, and kept in the record each sample's phases would wait on the last sample's
    // stores. The record is brought up to date before each output, which reads it, and reread
    // after.
    const bool feed = (st->flags & VXX_FLAG_FEED_SPECTRUM) != 0;
    const bool envelope = (st->flags & VXX_FLAG_FEED_ENVELOPE) != 0;
    int16_t *const ring = st->ring;
    int32_t ringIndex = st->ringIndex;
    int32_t outputPhase = st->outputPhase;
    int32_t outputStep = st->outputStep, outputPeriod = st->outputPeriod;
    uint32_t carrierPhase = st->carrierPhase, carrierStep = st->carrierStep;
    st->callSamples = 0;
    int32_t counted = 0;  // of the samples used, those already counted in the record
    auto store = [&](int32_t used) {
        st->ringIndex = ringIndex;
        st->outputPhase = outputPhase;
        st->carrierPhase = carrierPhase;
        st->totalSamples += used - counted;
        st->callSamples += used - counted;
        counted = used;
    };
    for (int32_t n = 0; n < count; n++) {
        const int32_t x = samples[n];
        ringIndex = (ringIndex - 1) & (HDM_RX_RING - 1);
        ring[ringIndex] = static_cast<int16_t>(x);
        ring[(ringIndex + 64) & (HDM_RX_RING - 1)] = static_cast<int16_t>(x);
        if (feed) DftpcFeed(&st->dft, x);
        if (envelope) DftpcFeedEnvelope(&st->dft, x);
        carrierPhase += carrierStep;
        outputPhase += outputStep;
        if (outputPhase < outputPeriod) continue;
        outputPhase -= outputPeriod;
        store(n + 1);
        const int32_t result = fskOutput(st);
        if (result != 0) {
            *consumed = st->callSamples;
            return result;
        }
        ringIndex = st->ringIndex;
        outputPhase = st->outputPhase;
        outputStep = st->outputStep;
        outputPeriod = st->outputPeriod;
        carrierPhase = st->carrierPhase;
        carrierStep = st->carrierStep;
    }
    store(count);
    *consumed = st->callSamples;
    return 0;
}

void v21_Init(FskRxState *r, VxxRxState *st, int32_t opaque, void *owner, HdmRxPutBit putBit) {
    fskReceiverInit(r, st, opaque, owner, putBit);
    vxx_rx_Init(st, 300, 1750, 0, 0);
    vxx_rx_SetAcceptor(st, v21_Acceptor, r);
}

void v23_Init(FskRxState *r, VxxRxState *st, int32_t opaque, int32_t type, void *owner, HdmRxPutBit putBit) {
    fskReceiverInit(r, st, opaque, owner, putBit);
    if (type == HDM_MT_V23_600)
        vxx_rx_Init(st, 600, 1500, 0, 0);
    else
        vxx_rx_Init(st, 1199, 1700, 0, 0);
    vxx_rx_SetAcceptor(st, v23_Acceptor, r);
}

void InitFsk2(VxxRxState *st) {
    st->outputPhase = 0;
    st->carrierPhase = 0;
    st->outputPeriod = kV21OutputPeriod;
    st->bitOut = -1;
    st->debounce = 0;
    st->bitCounter = 0;
    V23Demodulator *v = &st->v23;
    memset(v, 0, sizeof *v);
    v->oscAmplitude = kOscUnity;
    v->oscPhase = 0;
    v->oscStep = kV23OscStep;
    v->discDelay = kV23Delay;
    v->sumLength = kV23SumLength;
    v->bitLength[0] = 7;
    v->bitLength[1] = 6;
    v->bitLength[2] = 7;
    v->countdown = kV23Start;
}

int32_t vxx_fsk2_Demodulate(VxxRxState *st, const int16_t *samples, int32_t count, int32_t *consumed) {
    return fsk2Run(st, samples, count, consumed);
}

}  // namespace tarvik
