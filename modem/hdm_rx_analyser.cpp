// The signal analyser: while the receiver waits, the V.21 channel-2 demodulator runs with the
// analyser as its per-output callback. Its bits are searched for four HDLC flags in a row (300
// times a second); every 10 ms an 80-point transform of the same samples is judged for the
// start-up tones of the faster modems and for CNG and CED, or else for plain energy. The result
// changes only at those points, and every change ends the demodulation call, so the caller sees
// each transition in order.
//
// Below it, the spectrum analyser (Dftpc) that the demodulators' sample loops feed: 100 Hz bins
// from the 80-point transform, 50 Hz and 125 Hz bins from Goertzel recurrences over 160 and 64
// samples, and envelope correlators over 1600 samples. The analyser itself configures only the
// 28 transform bins from 400 to 3100 Hz.
//
// The transform is integer throughout: a prime-factor algorithm with Winograd modules of 5 and
// 16 points, its 108 multipliers in Q10, so that each output is the exact transform's within the
// rounding of those products.

#include <algorithm>
#include <array>
#include <cstring>

#include "modem/hdm_rx_int.h"

namespace tarvik {
namespace {

constexpr int32_t kFirstBinK = 4;  // bin 0 is 400 Hz
constexpr int32_t kBinCount = 28;  // to 3100 Hz
constexpr int32_t kComparedBins = 27;  // 3100 Hz is measured but never compared
constexpr uint32_t kThresholdStart = 256;
constexpr uint32_t kFourFlags = 0x7E7E7E7E;
constexpr int32_t kPatternMinimum = 255;  // (sum * 409) >> 10 must exceed it
constexpr int32_t kNoLimit = 0xFFFFFF;

constexpr int bin(int hz) { return hz / 100 - kFirstBinK; }

struct TonePattern {
    int a, b, c;
    int32_t result;
};
// Tried in this order; the first that matches gives the result.
constexpr TonePattern kPatterns[] = {
    {bin(1000), bin(2600), -1, HDM_RX_V27_4800},
    {bin(1200), bin(2400), -1, HDM_RX_V27_2400},
    {bin(500), bin(1700), bin(2900), HDM_RX_V29},
    {bin(600), bin(1800), bin(3000), HDM_RX_V17},
    {bin(1100), -1, -1, HDM_RX_CNG},
    {bin(2100), -1, -1, HDM_RX_CED},
};

int32_t estimate(int32_t re, int32_t im) {
    const int32_t a = re < 0 ? -re : re;
    const int32_t b = im < 0 ? -im : im;
    return a > b ? a + (b >> 1) : b + (a >> 1);
}

// ---- the 80-point transform ----
//
// With n = (16 e + 5 g) mod 80 for e = 0 to 4 and g = 0 to 15, the kernel e^(-j 2 pi k n / 80)
// is e^(-j 2 pi k e / 5) e^(-j 2 pi k g / 16): it depends on k only through k mod 5 and k mod 16.
// The 80-point transform is so a 5 x 16 two-dimensional one with nothing between its
// dimensions, and output k is the one at (k mod 5, k mod 16). Each dimension is a Winograd
// module, pre-additions A, one real or imaginary multiplier per intermediate, post-additions B;
// the modules nest as (B5 x B16)(C5 x C16)(A5 x A16), so that all 6 x 18 multiplications come
// between the pre-additions of both and the post-additions of both:
//
//   80 samples -> 16 groups of 5 -> A5 -> 6 rows of 16 -> A16 -> 6 x 18
//     -> x FFT80FctInt -> B16 -> 6 rows of 16 complex -> B5 -> 80 outputs, / 1024
//
// The input is real, so everything up to the multiplications is real and each product is real
// or imaginary by the kind of its two multipliers: the post-additions skip the zero halves.

constexpr int kModule5 = 5, kModule16 = 16;
constexpr int kMul5 = 6, kMul16 = 18;  // multipliers of each module
static_assert(kModule5 * kModule16 == HDM_RX_DFT_SIZE);

// Sample of element e of group g, at 16 e + g.
constexpr std::array<uint8_t, HDM_RX_DFT_SIZE> ShfIndx1_80 = [] {
    std::array<uint8_t, HDM_RX_DFT_SIZE> m{};
    for (int e = 0; e < kModule5; e++)
        for (int g = 0; g < kModule16; g++) m[kModule16 * e + g] = static_cast<uint8_t>((16 * e + 5 * g) % 80);
    return m;
}();
// Output at (k mod 5, k mod 16), at 16 (k mod 5) + k mod 16.
constexpr std::array<uint8_t, HDM_RX_DFT_SIZE> ShfIndx2_80 = [] {
    std::array<uint8_t, HDM_RX_DFT_SIZE> m{};
    for (int k = 0; k < HDM_RX_DFT_SIZE; k++) m[kModule16 * (k % 5) + k % 16] = static_cast<uint8_t>(k);
    return m;
}();
constexpr bool isPermutation(const std::array<uint8_t, HDM_RX_DFT_SIZE> &m) {
    bool seen[HDM_RX_DFT_SIZE] = {};
    for (uint8_t v : m) {
        if (v >= HDM_RX_DFT_SIZE || seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
static_assert(isPermutation(ShfIndx1_80) && isPermutation(ShfIndx2_80));

// The 5-point module's pre-additions of one group: 5 samples to the 6 values its multipliers
// 1, (cos u + cos 2u) / 2 - 1, (cos u - cos 2u) / 2, -j sin u, j (sin u + sin 2u) and
// -j (sin u - sin 2u) take (u = 2 pi / 5).
inline void Vin5_S1Int(const int32_t x[kModule5], int32_t v[kMul5]) {
    const int32_t t1 = x[1] + x[4], t2 = x[2] + x[3];
    const int32_t t3 = x[1] - x[4], t4 = x[2] - x[3];
    const int32_t t5 = t1 + t2;
    v[0] = x[0] + t5;
    v[1] = t5;
    v[2] = t1 - t2;
    v[3] = t3 + t4;
    v[4] = t3;
    v[5] = t4;
}

// The 16-point module's pre-additions of one row: 16 values to the 18 its multipliers take. Its
// even outputs are an 8-point transform of x[n] + x[n + 8], built the same way once more; the
// odd ones pair x[n] - x[n + 8] at n = 2 and 6 (the cos(pi / 4) pair) and at n = 1, 3, 5, 7, whose
// cosine and sine halves each need the rotation of two values by pi / 8, three products each.
inline void Vin16_S1Int(const int32_t x[kModule16], int32_t v[kMul16]) {
    int32_t a[8], b[8];
    for (int n = 0; n < 8; n++) {
        a[n] = x[n] + x[n + 8];
        b[n] = x[n] - x[n + 8];
    }
    int32_t c[4], d[4];
    for (int n = 0; n < 4; n++) {
        c[n] = a[n] + a[n + 4];
        d[n] = a[n] - a[n + 4];
    }
    const int32_t e0 = c[0] + c[2], e1 = c[0] - c[2], f0 = c[1] + c[3], f1 = c[1] - c[3];
    const int32_t p = b[1] - b[7], q = b[3] - b[5], r = b[1] + b[7], s = b[3] + b[5];
    v[0] = e0 + f0;  // x 1
    v[1] = e0 - f0;  // x 1
    v[2] = e1;       // x 1
    v[3] = f1;       // x -j
    v[4] = d[0];     // x 1
    v[5] = d[2];     // x -j
    v[6] = d[1] - d[3];  // x cos(pi / 4)
    v[7] = d[1] + d[3];  // x -j sin(pi / 4)
    v[8] = b[0];         // x 1
    v[9] = b[4];         // x -j
    v[10] = b[2] - b[6];  // x cos(pi / 4)
    v[11] = b[2] + b[6];  // x -j sin(pi / 4)
    v[12] = p + q;        // x a              (a = cos(pi / 8), b = cos(3 pi / 8))
    v[13] = p;            // x -(a + b)
    v[14] = q;            // x a - b
    v[15] = r + s;        // x -j b
    v[16] = r;            // x j (a + b)
    v[17] = s;            // x j (a - b)
}

// The 16-point module's post-additions of one row of products: `fromReal` gets the outputs'
// part that comes from the products of its real multipliers, `fromImag` the part from its
// imaginary ones (each such product stands for j times its value). Over real input the first
// part is even in k and the second odd.
inline void Vin16_S2Int(const int64_t m[kMul16], int64_t fromReal[kModule16], int64_t fromImag[kModule16]) {
    int64_t *const e = fromReal;
    const int64_t p1 = m[12] - m[14], p2 = m[12] + m[13];
    const int64_t a = m[8] + m[10], b = m[8] - m[10];
    e[0] = m[0];
    e[8] = m[1];
    e[4] = e[12] = m[2];
    e[2] = e[14] = m[4] + m[6];
    e[6] = e[10] = m[4] - m[6];
    e[1] = e[15] = a + p1;
    e[7] = e[9] = a - p1;
    e[3] = e[13] = b - p2;
    e[5] = e[11] = b + p2;

    int64_t *const o = fromImag;
    const int64_t q1 = m[15] - m[17], q2 = m[15] + m[16];
    const int64_t c = m[9] + m[11], d = m[9] - m[11];
    o[0] = o[8] = 0;
    o[4] = m[3];
    o[12] = -m[3];
    o[2] = m[5] + m[7];
    o[14] = -o[2];
    o[6] = m[7] - m[5];
    o[10] = -o[6];
    o[1] = c + q1;
    o[15] = -o[1];
    o[7] = q1 - c;
    o[9] = -o[7];
    o[3] = -d - q2;
    o[13] = -o[3];
    o[5] = d - q2;
    o[11] = -o[5];
}

// The 5-point module's post-additions of one group: 6 values to its 5 outputs.
inline void Vin5_S2Int(const int64_t m[kMul5], int64_t x[kModule5]) {
    const int64_t s1 = m[0] + m[1];
    const int64_t s2 = s1 + m[2], s3 = s1 - m[2];
    const int64_t t = m[3] - m[5], u = m[3] + m[4];
    x[0] = m[0];
    x[1] = s2 + t;
    x[4] = s2 - t;
    x[2] = s3 - u;
    x[3] = s3 + u;
}

// The transform of the 80 samples in `re`, in place: `re` gets the real parts, `im` the
// imaginary ones. The products and their sums need more than 32 bits (a full-scale block reaches
// 80 x 32768 x 1024 at k = 0); the outputs fit again after the division by 1024.
void FFT80int(int32_t re[HDM_RX_DFT_SIZE], int32_t im[HDM_RX_DFT_SIZE]) {
    int32_t u[kMul5][kModule16];
    for (int g = 0; g < kModule16; g++) {
        int32_t x[kModule5], v[kMul5];
        for (int e = 0; e < kModule5; e++) x[e] = re[ShfIndx1_80[kModule16 * e + g]];
        Vin5_S1Int(x, v);
        for (int i = 0; i < kMul5; i++) u[i][g] = v[i];
    }
    // Rows 3 to 5 have the imaginary 5-point multipliers: their products of a real 16-point
    // multiplier are imaginary, and those of an imaginary one real (the sign of j j is in the
    // table).
    int64_t yr[kMul5][kModule16], yi[kMul5][kModule16];
    for (int i = 0; i < kMul5; i++) {
        int32_t v[kMul16];
        Vin16_S1Int(u[i], v);
        int64_t m[kMul16];
        for (int j = 0; j < kMul16; j++) m[j] = static_cast<int64_t>(v[j]) * FFT80FctInt[i][j];
        if (i < 3)
            Vin16_S2Int(m, yr[i], yi[i]);
        else
            Vin16_S2Int(m, yi[i], yr[i]);
    }
    for (int g = 0; g < kModule16; g++) {
        int64_t mr[kMul5], mi[kMul5], xr[kModule5], xi[kModule5];
        for (int i = 0; i < kMul5; i++) {
            mr[i] = yr[i][g];
            mi[i] = yi[i][g];
        }
        Vin5_S2Int(mr, xr);
        Vin5_S2Int(mi, xi);
        for (int e = 0; e < kModule5; e++) {
            const int k = ShfIndx2_80[kModule16 * e + g];
            re[k] = static_cast<int32_t>(tz(xr[e], 10));
            im[k] = static_cast<int32_t>(tz(xi[e], 10));
        }
    }
}

// ---- the classification ----

int32_t analyserAcceptor(VxxRxState *st) {
    auto *an = static_cast<HdmAnalyser *>(st->acceptorContext);
    int32_t candidate = an->result;
    if (st->bitOut >= 0) {
        an->shift = (an->shift << 1) | static_cast<uint32_t>(st->bitOut);
        if (an->shift == kFourFlags && st->level >= an->threshold) {
            candidate = HDM_RX_V21_FLAGS;
            uint32_t t = an->threshold > kThresholdStart ? an->threshold : kThresholdStart;
            if (st->level / 4 > t) t = st->level / 4;
            an->threshold = t;
            if (an->result != HDM_RX_V21_FLAGS) {
                an->result = HDM_RX_V21_FLAGS;
                return 1;
            }
        }
    }
    Dftpc *d = &st->dft;
    if (DftpcDftCompleeted(d)) {
        candidate = st->level < an->threshold ? HDM_RX_NOTHING : HDM_RX_SIGNAL;
        for (const TonePattern &p : kPatterns) {
            if (DetectSine(d->magnitude, p.a, p.b, p.c)) {
                candidate = p.result;
                break;
            }
        }
    }
    if (candidate == an->result) return 0;
    an->result = candidate;
    return 1;
}

// Adds a bin of `kind` with the Goertzel coefficients of entry `index` of the tables.
void addGoertzelBin(Dftpc *d, int32_t kind, int32_t index, const int16_t *cosine, const int16_t *sine,
                    int32_t tableSize) {
    if (d->bins >= HDM_RX_BINS || index < 0 || index >= tableSize) return;
    if ((d->bins50 | d->bins125) == 0) {
        // Until now only the transform's block counted the samples fed: 320 of them are 4 blocks.
        const int32_t fed = d->dftBlocks * HDM_RX_DFT_SIZE + d->position;
        d->countdown160 = DFTPC_BLOCK_50HZ - fed % DFTPC_BLOCK_50HZ;
        d->countdown64 = DFTPC_BLOCK_125HZ - fed % DFTPC_BLOCK_125HZ;
    }
    d->coefficient[d->bins] = cosine[index];
    d->sine[d->bins] = sine[index];
    d->s1[d->bins] = d->s2[d->bins] = 0;
    d->kind[d->bins] = kind;
    d->bins++;
    if (kind == DFTPC_KIND_50HZ)
        d->bins50++;
    else
        d->bins125++;
}

// ---- a line of one value ----

// The analyser's cycle on a line of one value: 30 outputs, two transform blocks, 35 turns of
// the mixer's carrier. A run is first worked for more than the ring and two blocks, so that
// the ring, the transform's block and its magnitudes hold nothing but what the value makes.
constexpr int32_t kQuietPeriod = 160;
constexpr int32_t kQuietSettled = 2 * HDM_RX_RING + 2 * HDM_RX_DFT_SIZE;
static_assert(kQuietPeriod % HDM_RX_DFT_SIZE == 0);

bool allEqual(const int16_t *samples, int32_t count, int32_t value) {
    int32_t differ = 0;
    for (int32_t n = 0; n < count; n++) differ |= samples[n] ^ value;
    return differ == 0;
}

HdmQuietState quietState(const HdmAnalyser *an) {
    const VxxRxState *st = an->demod;
    return HdmQuietState{st->levelAcc,     st->level,        st->debounce,       st->bitCounter, st->bitOut,
                         st->previousI,    st->previousQ,    st->outputPhase,    st->carrierPhase,
                         st->dft.position, st->dft.completed, an->result,        an->threshold,  an->shift};
}

// After `count` samples were worked, `used` of them taken: follows the run of equal samples and
// looks for the cycle in it. Only the analyser's own set-up can cycle: transform bins alone,
// no envelope.
void followQuiet(HdmAnalyser *an, const int16_t *samples, int32_t count, int32_t used) {
    const VxxRxState *st = an->demod;
    if (used != count || count <= 0 || !allEqual(samples, count, samples[0]) || st->acceptor != analyserAcceptor ||
        (st->flags & VXX_FLAG_FEED_ENVELOPE) != 0 || (st->dft.bins50 | st->dft.bins125) != 0) {
        an->quietRun = 0;  // a changed result ends a call early, and breaks the run
        an->quietMarked = 0;
        return;
    }
    if (samples[0] != an->quietValue || an->quietRun == 0) {
        an->quietValue = samples[0];
        an->quietRun = 0;
        an->quietMarked = 0;
    }
    an->quietRun += count;
    if (an->quietRun < kQuietSettled) return;
    const int32_t since = an->quietMarked ? an->quietRun - an->quietMark : 0;
    if (an->quietMarked && since < kQuietPeriod) return;
    if (since == kQuietPeriod && an->quietMarkState == quietState(an)) {
        an->quietCycling = 1;
        an->quietAhead = 0;
        return;
    }
    // Not a cycle yet, or the calls did not meet the period: a new first half. The run's
    // count starts again from where it is known to be settled, so that it never grows large.
    an->quietRun = kQuietSettled;
    an->quietMark = kQuietSettled;
    an->quietMarkState = quietState(an);
    an->quietMarked = 1;
}

bool blockIsConstant(const int32_t block[HDM_RX_DFT_SIZE]) {
    int32_t differ = 0;
    for (int n = 1; n < HDM_RX_DFT_SIZE; n++) differ |= block[n] ^ block[0];
    return differ == 0;
}

}  // namespace

void DftpcConstructor(Dftpc *d) {
    memset(d, 0, sizeof *d);
    d->countdown160 = DFTPC_BLOCK_50HZ;
    d->countdown64 = DFTPC_BLOCK_125HZ;
    d->countdown1600 = DFTPC_BLOCK_ENVELOPE;
}

void DftpcSetFreq100Hz(Dftpc *d, int32_t k) {
    if (d->bins >= HDM_RX_BINS || k < 0 || k >= HDM_RX_DFT_SIZE) return;
    d->coefficient[d->bins] = k;
    d->kind[d->bins] = DFTPC_KIND_DFT;
    d->bins++;
    d->bins100++;
}

void DftpcSetFreq50Hz(Dftpc *d, int32_t index) {
    addGoertzelBin(d, DFTPC_KIND_50HZ, index, _cos80, _sin80, DFTPC_BLOCK_50HZ / 2);
}

void DftpcSetFreq125Hz(Dftpc *d, int32_t index) {
    addGoertzelBin(d, DFTPC_KIND_125HZ, index, _cos32, _sin32, DFTPC_BLOCK_125HZ / 2);
}

void DftpcSetFreq5Hz(Dftpc *d, uint32_t step) {
    if (d->envelopes >= HDM_RX_ENVELOPES) return;
    const int32_t c = d->envelopes++;
    d->envStep[c] = step;
    d->envPhase[c] = 0;
    d->envInPhase[c] = d->envQuadrature[c] = 0;
}

void dftpcFeedGoertzel(Dftpc *d, int32_t x) {
    d->block[d->position] = x;
    for (int32_t b = 0; b < d->bins; b++) {
        if (d->kind[b] <= DFTPC_KIND_NONE) continue;
        const int64_t s = x + ((static_cast<int64_t>(d->coefficient[b]) * d->s1[b]) >> 10) - d->s2[b];
        d->s2[b] = d->s1[b];
        d->s1[b] = static_cast<int32_t>(s);
    }
    if (--d->countdown160 == 0) {
        d->countdown160 = DFTPC_BLOCK_50HZ;
        if (d->bins50 > 0) DftpcGoertzelCompleeted(d, DFTPC_KIND_50HZ);
    }
    if (++d->position == HDM_RX_DFT_SIZE) {
        d->position = 0;
        d->dftBlocks = (d->dftBlocks + 1) & 3;
        if (d->bins100 > 0) DftpcGoertzelCompleeted(d, DFTPC_KIND_DFT);
    }
    if (--d->countdown64 == 0) {
        d->countdown64 = DFTPC_BLOCK_125HZ;
        if (d->bins125 > 0) DftpcGoertzelCompleeted(d, DFTPC_KIND_125HZ);
    }
}

void DftpcGoertzelCompleeted(Dftpc *d, int32_t kind) {
    if (kind == DFTPC_KIND_DFT) {
        // A block of one value (a line's silence, which the sender hears for a whole page) has
        // only its DC term: the transform's differences all cancel and its products are zero.
        if (blockIsConstant(d->block)) {
            const int32_t x = d->block[0];
            std::fill(d->block, d->block + HDM_RX_DFT_SIZE, 0);
            std::fill(d->imag, d->imag + HDM_RX_DFT_SIZE, 0);
            d->block[0] = HDM_RX_DFT_SIZE * x;
        } else {
            FFT80int(d->block, d->imag);
        }
        d->completed = 1;
        for (int32_t b = 0; b < d->bins; b++) {
            if (d->kind[b] != DFTPC_KIND_DFT) continue;
            const int32_t k = d->coefficient[b];
            d->magnitude[b] = estimate(d->block[k], d->imag[k]);
        }
        return;
    }
    for (int32_t b = 0; b < d->bins; b++) {
        if (d->kind[b] != kind) continue;
        const int64_t s1 = d->s1[b], s2 = d->s2[b];
        const int64_t re = s1 - ((s2 * d->coefficient[b]) >> 11);
        const int64_t im = (s2 * d->sine[b]) >> 11;
        d->magnitude[b] = estimate(static_cast<int32_t>(re), static_cast<int32_t>(im));
        d->s1[b] = d->s2[b] = 0;
    }
}

int32_t DftpcDftCompleeted(Dftpc *d) {
    if (!d->completed) return 0;
    d->completed = 0;
    return 1;
}

void DftpcFeedEnvelope(Dftpc *d, int32_t x) {
    const int64_t r = x < 0 ? -2 * static_cast<int64_t>(x) : 2 * static_cast<int64_t>(x);
    for (int32_t c = 0; c < d->envelopes; c++) {
        const uint32_t i = d->envPhase[c] >> 22;
        d->envQuadrature[c] -= static_cast<int32_t>((r * int_sine[i]) >> 14);
        d->envInPhase[c] += static_cast<int32_t>((r * int_sine[(i + 256) & 1023]) >> 14);
        d->envPhase[c] += d->envStep[c];
    }
    if (--d->countdown1600 > 0) return;
    d->countdown1600 = DFTPC_BLOCK_ENVELOPE;
    for (int32_t c = 0; c < d->envelopes; c++) {
        d->envelopeMagnitude[c] = estimate(d->envInPhase[c], d->envQuadrature[c]);
        d->envInPhase[c] = d->envQuadrature[c] = 0;
        d->envPhase[c] = 0;
    }
}

int DetectSine(const int32_t *m, int a, int b, int c) {
    int32_t sum = m[a];
    if (b >= 0) sum += m[b];
    if (c >= 0) sum += m[c];
    if (((static_cast<int64_t>(sum) * 409) >> 10) <= kPatternMinimum) return 0;
    const int32_t limitA = m[a] >> 2;
    const int32_t limitB = b >= 0 ? m[b] >> 2 : kNoLimit;
    const int32_t limitC = c >= 0 ? m[c] >> 2 : kNoLimit;
    for (int j = 0; j < kComparedBins; j++) {
        if (j == a || j == b || j == c) continue;
        if (m[j] > limitA || m[j] > limitB || m[j] > limitC) return 0;
    }
    return 1;
}

void hdm_rx_AnalysisReset(HdmAnalyser *an) { an->threshold = kThresholdStart; }

void hdm_rx_AnalysisInit(HdmAnalyser *an, VxxRxState *st, int32_t opaque) {
    if (an->demod == st) hdm_rx_AnalysisSettle(an);
    an->quietCycling = 0;
    an->quietAhead = 0;
    an->quietRun = 0;
    an->quietMarked = 0;
    an->demod = st;
    an->opaque = opaque;
    an->result = HDM_RX_NOTHING;
    an->shift = 0;
    DftpcConstructor(&st->dft);
    for (int32_t k = kFirstBinK; k < kFirstBinK + kBinCount; k++) DftpcSetFreq100Hz(&st->dft, k);
    vxx_rx_Init(st, 300, 1750, 0, 0);
    vxx_rx_SetAcceptor(st, analyserAcceptor, an);
    st->flags |= VXX_FLAG_FEED_SPECTRUM;
}

int32_t hdm_rx_Analysis(HdmAnalyser *an, const int16_t *samples, int32_t count, int32_t *consumed) {
    if (an->quietCycling) {
        if (count > 0 && allEqual(samples, count, an->quietValue)) {
            // The cycle repeats: whole periods move only the counts and the ring's index on.
            an->quietAhead += count;
            VxxRxState *st = an->demod;
            while (an->quietAhead >= kQuietPeriod) {
                an->quietAhead -= kQuietPeriod;
                st->totalSamples += kQuietPeriod;
                st->ringIndex = (st->ringIndex - kQuietPeriod) & (HDM_RX_RING - 1);
                st->dft.dftBlocks = (st->dft.dftBlocks + kQuietPeriod / HDM_RX_DFT_SIZE) & 3;
            }
            st->callSamples = count;
            *consumed = count;
            return an->result;
        }
        hdm_rx_AnalysisSettle(an);
    }
    vxx_fsk_Demodulate(an->demod, samples, count, consumed);
    followQuiet(an, samples, count, *consumed);
    return an->result;
}

void hdm_rx_AnalysisSettle(HdmAnalyser *an) {
    if (an->quietCycling) {
        an->quietCycling = 0;
        int16_t same[kQuietPeriod];
        std::fill(same, same + an->quietAhead, static_cast<int16_t>(an->quietValue));
        // The cycle's samples change no result: they are all taken.
        int32_t used = 0;
        vxx_fsk_Demodulate(an->demod, same, an->quietAhead, &used);
        an->quietAhead = 0;
    }
    an->quietRun = 0;
    an->quietMarked = 0;
}

}  // namespace tarvik
