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

int32_t fskOutput(VxxRxState *st) {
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

__attribute__((always_inline)) inline void oscStep(V23Demodulator *v, const int16_t *sine) {
    const int64_t amplitude = v->oscAmplitude;
    v->oscSine = static_cast<int32_t>(tz(amplitude * sine[static_cast<uint16_t>(v->oscPhase)], 13));
    v->oscCosine = static_cast<int32_t>(tz(amplitude * sine[static_cast<uint16_t>(v->oscPhase + 16384)], 13));
    v->oscPhase = static_cast<int16_t>(v->oscPhase + v->oscStep);
}

// The V.23 low-pass folded about its centre, as doubles (exact: each is below 2^31) in groups of
// four lanes {I, Q} x two taps: tap pair t, t + 1 in group t / 2. The last group holds the
// centre tap halved, as the fold meets the centre value twice there (w[37] + w[37]); halving
// an odd integer stays exact in a double, and so does each product.
// The rings' windows start anywhere, so reads through `Quad` assume only the doubles' alignment.
using Quad = double __attribute__((vector_size(32), may_alias, aligned(8)));
using Pair = double __attribute__((vector_size(16), may_alias));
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

// Both halves of the low-pass: `w` the 75 values newest first, `m` the same values oldest
// first. Every partial sum is an integer below 2^53: exactly what 64-bit integers give.
// The newest pair comes in `newest` too: a read of it from the ring straight after its store
// would wait for the store to land.
__attribute__((always_inline)) inline void lowPass(const double (*w)[2], const double (*m)[2], const double *newest,
                                                   double *si, double *sq) {
    const Quad *p = reinterpret_cast<const Quad *>(w[0]);
    const Quad *q = reinterpret_cast<const Quad *>(m[0]);
    const Quad *c = reinterpret_cast<const Quad *>(kLowPass.c[0]);
    const Quad first{newest[0], newest[1], w[1][0], w[1][1]};
    Quad acc0 = (first + q[0]) * c[0], acc1 = (p[1] + q[1]) * c[1];
    int32_t g = 2;
    for (; g + 1 < kV23Groups; g += 2) {
        acc0 += (p[g] + q[g]) * c[g];
        acc1 += (p[g + 1] + q[g + 1]) * c[g + 1];
    }
    acc0 += (p[g] + q[g]) * c[g];
    const Quad sum = acc0 + acc1;
    *si = (sum[0] + sum[2]);
    *sq = (sum[1] + sum[3]);
}

// A zero crossing of the discriminator centred two samples back: the five newest values move
// one way all along, change sign, and the middle one is nearest to zero.
__attribute__((always_inline)) inline bool centredCrossing(const V23Demodulator *v) {
    int32_t d[5];
    for (int j = 0; j < 5; j++) d[j] = v->decision[(v->decisionIndex + 1 + j) & (HDM_RX_V23_RING - 1)];
    // Evaluated without branches: the tests come out either way at random on a live signal.
    const bool rising = (d[0] > d[1]) & (d[1] > d[2]) & (d[2] > d[3]) & (d[3] > d[4]);
    const bool falling = (d[0] < d[1]) & (d[1] < d[2]) & (d[2] < d[3]) & (d[3] < d[4]);
    const bool signs = ((d[0] > 0) & (d[4] < 0)) | ((d[0] < 0) & (d[4] > 0));
    // Monotonic, the middle value is the nearest to zero (ties keep the earlier) exactly when
    // it beats both neighbours and the ends do not beat it.
    const int32_t a0 = abs(d[0]), a1 = abs(d[1]), a2 = abs(d[2]), a3 = abs(d[3]), a4 = abs(d[4]);
    const bool nearest = (a2 < a0) & (a2 < a1) & (a2 <= a3) & (a2 <= a4);
    return (rising | falling) & signs & nearest;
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

int32_t vxx_fsk_Demodulate(VxxRxState *st, const int16_t *samples, int32_t count, int32_t *consumed) {
    st->callSamples = 0;
    const bool feed = (st->flags & VXX_FLAG_FEED_SPECTRUM) != 0;
    for (int32_t n = 0; n < count; n++) {
        const int32_t x = samples[n];
        st->totalSamples++;
        st->callSamples++;
        const int32_t idx = (st->ringIndex - 1) & (HDM_RX_RING - 1);
        st->ringIndex = idx;
        st->ring[idx] = static_cast<int16_t>(x);
        st->ring[(idx + 64) & (HDM_RX_RING - 1)] = static_cast<int16_t>(x);
        if (feed) DftpcFeed(&st->dft, x);
        st->carrierPhase += st->carrierStep;
        st->outputPhase += st->outputStep;
        if (st->outputPhase < st->outputPeriod) continue;
        st->outputPhase -= st->outputPeriod;
        const int32_t result = fskOutput(st);
        if (result != 0) {
            *consumed = st->callSamples;
            return result;
        }
    }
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

__attribute__((target_clones("avx2", "default"))) int32_t vxx_fsk2_Demodulate(VxxRxState *st, const int16_t *samples, int32_t count, int32_t *consumed) {
    V23Demodulator *v = &st->v23;
    const int16_t *sine = oscTable();
    st->level = kV23Level;
    st->callSamples = 0;
    constexpr int32_t kMask = HDM_RX_V23_RING - 1;
    for (int32_t n = 0; n < count; n++) {
        const int32_t x = samples[n];
        st->totalSamples++;
        st->callSamples++;

        // Mix with the oscillator: the sine product is the Q half, the cosine product the I half.
        oscStep(v, sine);
        const int32_t mq = static_cast<int16_t>(tz(static_cast<int64_t>(v->oscSine) * x, 13));
        const int32_t mi = static_cast<int16_t>(tz(static_cast<int64_t>(v->oscCosine) * x, 13));

        // Low-pass both halves; the window is the 75 newest mixed values, newest first.
        const int32_t pos = v->lowIndex;
        // Each pair goes in as one store, so that the filter's wide reads take it straight on.
        const Pair pair{static_cast<double>(mi), static_cast<double>(mq)};
        *reinterpret_cast<Pair *>(v->low[pos]) = *reinterpret_cast<Pair *>(v->low[pos + HDM_RX_V23_RING]) = pair;
        v->lowIndex = (pos - 1) & kMask;
        const int32_t mpos = (v->lowMirrorIndex + 1) & kMask;
        *reinterpret_cast<Pair *>(v->lowMirror[mpos]) = *reinterpret_cast<Pair *>(v->lowMirror[mpos + HDM_RX_V23_RING]) =
            pair;
        v->lowMirrorIndex = mpos;
        double si, sq;
        const double newest[2] = {pair[0], pair[1]};
        lowPass(v->low + pos, v->lowMirror + mpos + HDM_RX_V23_RING - (kV23Taps - 1), newest, &si, &sq);
        const int32_t zi = static_cast<int16_t>(static_cast<int64_t>(si * kQ31Inverse));
        const int32_t zq = static_cast<int16_t>(static_cast<int64_t>(sq * kQ31Inverse));

        // Discriminator against the value 5 samples earlier: positive below 1700 Hz.
        const int32_t di = v->discIndex;
        v->discI[di] = zi;
        v->discQ[di] = zq;
        v->discIndex = (di - 1) & kMask;
        const int32_t wIdx = (di + v->discDelay) & kMask;
        const int32_t d = static_cast<int32_t>(tz(static_cast<int64_t>(zq) * v->discI[wIdx], 13) -
                                               tz(static_cast<int64_t>(zi) * v->discQ[wIdx], 13));

        // Bit clock.
        v->decision[v->decisionIndex] = d;
        v->decisionIndex = (v->decisionIndex - 1) & kMask;
        int32_t countdown = v->countdown - (v->countdown != 0);
        const bool retime = centredCrossing(v) & (static_cast<uint32_t>(countdown - 3) > 2);
        v->countdown = countdown = retime ? kV23Retime : countdown;
        if (v->countdown != 0) continue;
        v->countdown = v->bitLength[v->bitLengthIndex];
        v->bitLengthIndex = v->bitLengthIndex == 2 ? 0 : v->bitLengthIndex + 1;
        int32_t sum = 0;
        for (int32_t j = 0; j < v->sumLength; j++) sum += v->decision[(v->decisionIndex + 1 + j) & kMask];
        const int16_t decided = static_cast<int16_t>(sum);
        if (decided == 0) {
            st->bitOut = -1;
            st->level = 0;
            *consumed = st->callSamples - 1;
            return -1;
        }
        st->bitOut = decided > 0 ? 1 : 0;
        const int32_t result = st->acceptor(st);
        if (result != 0) {
            *consumed = st->callSamples - 1;
            return result;
        }
    }
    *consumed = st->callSamples;
    return 0;
}

}  // namespace tarvik
