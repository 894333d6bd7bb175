#include "modem/dtmf.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "modem/dtmf_int.h"
#include "modem/tones.h"

namespace tarvik {
namespace {

// 2 cos(2 pi f / 8000) in Q15. Several differ by one from a fresh computation; the thresholds
// were tuned with these.
constexpr int64_t kToneCoef[8] = {55960, 53912, 51402, 48438, 38146, 32650, 26170, 18630};
constexpr int64_t kHarmCoef[8] = {30028, 23166, 15098, 6064, -21130, -33006, -44636, -54944};

// The same halved, in Q14, for the block variant: rows (low group) and columns (high group).
constexpr int64_t coef[8] = {27980, 26956, 25701, 24219, 19073, 16325, 13085, 9315};
constexpr int64_t coef_2ndr[4] = {15014, 11583, 7549, 3032};
constexpr int64_t coef_2ndc[4] = {-10565, -16503, -22318, -27472};

constexpr char kDigits[] = "147*2580369#ABCD";

constexpr int64_t kDefaultTwistA = -10;
constexpr int64_t kDefaultTwistB = -9;
constexpr int64_t kDefaultRelative = -18;
constexpr int64_t kDefaultMinEnergy = 70;
constexpr int64_t kDefaultGate = -50;
constexpr int32_t kDefaultHangover = 320;  // 40 ms

int64_t twistFromDb(int level) {
    const int64_t f = 4 * static_cast<int64_t>(dB2frac(level));
    return (f * f) >> 15;
}

int64_t factorFromDb(int level) { return 4 * static_cast<int64_t>(dB2frac(level)); }

// The gate's bookkeeping for one sample: a loud one reopens the hangover, a quiet one counts.
inline bool gateSample(DtmfDetector *det, int16_t sample) {
    const int64_t a = sample < 0 ? -static_cast<int64_t>(sample) : sample;
    if (a > det->gateThreshold) {
        det->quietCount = 0;
        return true;
    }
    if (det->quietCount <= det->hangover) {
        det->quietCount++;
        return true;
    }
    return false;
}

// Runs `count` Goertzel filters from rest over one block of samples (each >> 4), with the
// coefficients in Q`shift`, and stores their final states. Four filters at a time keep all
// states in registers for the whole block.
template <int count>
void goertzelBlock(int64_t (*state)[2], const int16_t *samples, const int64_t *c, int shift) {
    int64_t s1[count] = {};
    int64_t s2[count] = {};
    for (int n = 0; n < DTMF_BLOCK; n++) {
        const int64_t x = samples[n] >> 4;
        for (int i = 0; i < count; i++) {
            const int64_t s0 = x + ((c[i] * s1[i]) >> shift) - s2[i];
            s2[i] = s1[i];
            s1[i] = s0;
        }
    }
    for (int i = 0; i < count; i++) {
        state[i][0] = s1[i];
        state[i][1] = s2[i];
    }
}

#if defined(__x86_64__)
// Four filters per register, in 64-bit lanes of which only the low 32 bits are used: a state
// never exceeds 160 x 2048 / sin(2 pi 697 / 8000) in magnitude, far inside 32 bits, so the
// signed 32 x 32 -> 64-bit products and a logical shift give exactly what the 64-bit
// arithmetic gives.
__attribute__((target("avx2"))) inline __m256i goertzelStep(__m256i x, __m256i c, __m256i s1,
                                                             __m256i s2, __m128i shift) {
    return _mm256_sub_epi64(_mm256_add_epi64(x, _mm256_srl_epi64(_mm256_mul_epi32(c, s1), shift)), s2);
}

__attribute__((target("avx2"))) void storeStates(int64_t (*state)[2], __m256i s1, __m256i s2) {
    alignas(32) int64_t a[4];
    alignas(32) int64_t b[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(a), s1);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b), s2);
    for (int i = 0; i < 4; i++) {
        state[i][0] = static_cast<int32_t>(a[i]);
        state[i][1] = static_cast<int32_t>(b[i]);
    }
}

__attribute__((target("avx2"))) void filtersAvx2(DtmfDetector *det, const DtmfCoefs *c, int harmonics) {
    const __m128i shift = _mm_cvtsi32_si128(c->shift);
    const __m256i cLow = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c->tone));
    const __m256i cHigh = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c->tone + 4));
    __m256i low1 = _mm256_setzero_si256(), low2 = low1, high1 = low1, high2 = low1;
    if (harmonics) {
        const __m256i cRow = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c->row));
        const __m256i cCol = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c->col));
        __m256i row1 = low1, row2 = low1, col1 = low1, col2 = low1;
        for (int n = 0; n < DTMF_BLOCK; n++) {
            const __m256i x = _mm256_set1_epi64x(det->kept[n] >> 4);
            const __m256i h = _mm256_set1_epi64x(det->prevKept[n] >> 4);
            const __m256i l0 = goertzelStep(x, cLow, low1, low2, shift);
            const __m256i g0 = goertzelStep(x, cHigh, high1, high2, shift);
            const __m256i r0 = goertzelStep(h, cRow, row1, row2, shift);
            const __m256i k0 = goertzelStep(h, cCol, col1, col2, shift);
            low2 = low1, low1 = l0, high2 = high1, high1 = g0;
            row2 = row1, row1 = r0, col2 = col1, col1 = k0;
        }
        storeStates(det->harm, row1, row2);
        storeStates(det->harm + 4, col1, col2);
    } else {
        for (int n = 0; n < DTMF_BLOCK; n++) {
            const __m256i x = _mm256_set1_epi64x(det->kept[n] >> 4);
            const __m256i l0 = goertzelStep(x, cLow, low1, low2, shift);
            const __m256i g0 = goertzelStep(x, cHigh, high1, high2, shift);
            low2 = low1, low1 = l0, high2 = high1, high1 = g0;
        }
    }
    storeStates(det->tone, low1, low2);
    storeStates(det->tone + 4, high1, high2);
}
#endif

using FilterFn = void (*)(DtmfDetector *, const DtmfCoefs *, int);

// The block filters this processor runs fastest, chosen once.
struct DtmfFilters {
    FilterFn run;
};

FilterFn pickFilters() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return filtersAvx2;
#endif
    return dtmfFiltersScalar;
}

const DtmfFilters &dtmfFilters() {
    static const DtmfFilters filters{pickFilters()};
    return filters;
}

// A block's filters run when its last sample arrives, over the kept samples: every block starts
// from cleared filters, so this gives the values that filtering sample by sample would. The
// harmonic filters examine the block before a candidate block, as `kept` held it when this block
// began (a restart in mid-block leaves part of it overwritten, as sample by sample).
void startBlock(DtmfDetector *det) {
    std::memset(det->tone, 0, sizeof(det->tone));
    std::memset(det->harm, 0, sizeof(det->harm));
    if (det->candidate != 0) std::memcpy(det->prevKept, det->kept, sizeof(det->kept));
    det->blockIndex = 0;
    det->restart = 0;
}

// Filters and decides a full block; returns the digit that ended, or 0.
int endBlock(DtmfDetector *det, const DtmfCoefs *coefs) {
    dtmfFilters().run(det, coefs, det->candidate != 0);
    return dtmfDecide(det);
}

inline int feedSample(DtmfDetector *det, int16_t sample, const DtmfCoefs *coefs) {
    if (det->restart) startBlock(det);
    if (det->gateCounted) {
        det->gateCounted = 0;
    } else {
        gateSample(det, sample);
    }
    det->kept[det->blockIndex] = sample;
    if (++det->blockIndex < DTMF_BLOCK) return 0;
    return endBlock(det, coefs);
}

int64_t energy(const int64_t s[2], int64_t c) {
    return ((s[0] * s[0]) >> 15) + ((s[1] * s[1]) >> 15) - ((c * ((s[0] * s[1]) >> 15)) >> 15);
}

// The group test over four energies: the index + 1 of the single dominant tone, 0 when another
// tone comes too close to it, -1 when even the strongest is too weak. *max gets the strongest
// energy for a dominant tone, else 0.
int groupTest(const int64_t e[4], int64_t relLimit, int64_t minEnergy, int64_t *max) {
    *max = 0;
    int64_t best = 0;
    int index = -1;
    for (int i = 0; i < 4; i++) {
        if (e[i] > best) {
            best = e[i];
            index = i;
        }
    }
    if (index < 0 || best < minEnergy) return -1;
    const int64_t limit = (best * relLimit) >> 15;
    for (int i = 0; i < 4; i++) {
        if (i != index && e[i] > limit) return 0;
    }
    *max = best;
    return index + 1;
}

enum class Verdict { none, valid, quiet, rejected };

}  // namespace

const DtmfCoefs dtmfCoefsQ15 = {kToneCoef, kHarmCoef, kHarmCoef + 4, 15};
const DtmfCoefs dtmfCoefsQ14 = {coef, coef_2ndr, coef_2ndc, 14};

void dtmfFiltersScalar(DtmfDetector *det, const DtmfCoefs *c, int harmonics) {
    goertzelBlock<4>(det->tone, det->kept, c->tone, c->shift);
    goertzelBlock<4>(det->tone + 4, det->kept, c->tone + 4, c->shift);
    if (harmonics) {
        goertzelBlock<4>(det->harm, det->prevKept, c->row, c->shift);
        goertzelBlock<4>(det->harm + 4, det->prevKept, c->col, c->shift);
    }
}

int dtmfFiltersAvx2(DtmfDetector *det, const DtmfCoefs *c, int harmonics) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        filtersAvx2(det, c, harmonics);
        return 0;
    }
#endif
    (void)det, (void)c, (void)harmonics;
    return -1;
}

int dtmfinit(DtmfDetector *det) {
    std::memset(det, 0, sizeof(*det));
    det->twistA = twistFromDb(kDefaultTwistA);
    det->twistB = twistFromDb(kDefaultTwistB);
    det->relLimit = factorFromDb(kDefaultRelative);
    det->minEnergy = kDefaultMinEnergy;
    det->gateThreshold = factorFromDb(kDefaultGate);
    det->hangover = kDefaultHangover;
    det->quietCount = kDefaultHangover + 1;
    det->restart = 1;
    return 0;
}

int dtmfparam(DtmfDetector *det, int param, int value) {
    if (param < 0 || param > 5) return -1;
    if (param == 5) {
        const int32_t v = value < 0 ? -value : value;
        det->hangover = v;
        det->quietCount = v + 1;
        return v;
    }
    switch (param) {
    case 0:
        if (value > 0) value = kDefaultTwistA;
        det->twistA = twistFromDb(value);
        break;
    case 1:
        if (value > 0) value = kDefaultTwistB;
        det->twistB = twistFromDb(value);
        break;
    case 2:
        if (value > 0) value = kDefaultRelative;
        det->relLimit = factorFromDb(value);
        break;
    case 3:
        if (value > 0) value = kDefaultMinEnergy;
        det->minEnergy = value;
        break;
    default:
        if (value > 0) value = kDefaultGate;
        det->gateThreshold = factorFromDb(value);
        break;
    }
    return value;
}

int dtmfpretest(DtmfDetector *det, int16_t sample) {
    // The sample is counted here; dtmfrx must not count it again.
    det->gateCounted = 1;
    if (gateSample(det, sample)) return 1;
    return det->state != 0;
}

int dtmfpretestbuf(DtmfDetector *det, const int16_t *samples, int count, int *index) {
    if (count <= 0) {
        *index = 0;
        return 0;
    }
    // Within the hangover, or with a digit in progress, the first sample passes.
    if (det->quietCount <= det->hangover || det->state != 0) {
        *index = 0;
        return dtmfpretest(det, samples[0]);
    }
    // Otherwise the gate is shut and quiet samples change nothing: find the first loud one.
    for (int i = 0; i < count; i++) {
        const int32_t a = samples[i] < 0 ? -static_cast<int32_t>(samples[i]) : samples[i];
        if (a > det->gateThreshold) {
            *index = i;
            return dtmfpretest(det, samples[i]);
        }
    }
    det->gateCounted = 1;
    *index = count;
    return 0;
}

int dtmfrx(DtmfDetector *det, int16_t sample) {
    return feedSample(det, sample, &dtmfCoefsQ15);
}

int dtmfrxbuf(DtmfDetector *det, const int16_t *samples, int count, int *consumed) {
    int i = 0;
    while (i < count) {
        if (det->restart) startBlock(det);
        int n = DTMF_BLOCK - det->blockIndex;
        if (n > count - i) n = count - i;
        // The gate's count over the piece, as sample by sample: the last loud sample resets
        // it, quiet ones count up to hangover + 1.
        int from = i;
        if (det->gateCounted) {
            det->gateCounted = 0;
            from++;
        }
        int lastLoud = -1;
        for (int k = from; k < i + n; k++) {
            const int32_t a = samples[k] < 0 ? -static_cast<int32_t>(samples[k]) : samples[k];
            if (a > det->gateThreshold) lastLoud = k;
        }
        const int64_t quiet = lastLoud >= 0 ? i + n - 1 - lastLoud : det->quietCount + static_cast<int64_t>(i + n - from);
        det->quietCount = static_cast<int32_t>(quiet > det->hangover + 1 ? det->hangover + 1 : quiet);

        std::memcpy(det->kept + det->blockIndex, samples + i, sizeof(int16_t) * static_cast<size_t>(n));
        det->blockIndex += n;
        i += n;
        if (det->blockIndex == DTMF_BLOCK) {
            const int digit = endBlock(det, &dtmfCoefsQ14);
            if (digit != 0) {
                *consumed = i;
                return digit;
            }
        }
    }
    *consumed = count < 0 ? 0 : count;
    return 0;
}

int dtmfDecide(DtmfDetector *det) {
    det->spare[0] = det->lowMax;
    det->spare[1] = det->highMax;

    // Judge the block before, whose candidate the harmonic filters have just examined.
    Verdict verdict = Verdict::none;
    if (det->reason != 0) {
        verdict = Verdict::rejected;
    } else if (det->candidate != 0) {
        const int64_t tl = (2 * det->lowEnergy * det->relLimit) >> 15;
        const int64_t th = (2 * det->highEnergy * det->relLimit) >> 15;
        bool harmonic = false;
        for (int i = 0; i < 4; i++) {
            if (energy(det->harm[i], kHarmCoef[i]) > tl) harmonic = true;
            if (energy(det->harm[4 + i], kHarmCoef[4 + i]) > th) harmonic = true;
        }
        det->harmonicReject = harmonic;
        if (harmonic) {
            verdict = Verdict::rejected;
        } else {
            verdict = Verdict::valid;
            det->confirmed = det->candidate;
        }
    }
    if (verdict == Verdict::rejected && (det->reason == 5 || (det->lowMax == 0 && det->highMax == 0)))
        verdict = Verdict::quiet;

    int result = 0;
    const int c = det->candidate;
    switch (det->state) {
    case 0:
        if (verdict == Verdict::valid) {
            det->digit = c;
            det->state = 1;
        }
        break;
    case 1:
        if (verdict == Verdict::valid) {
            if (c == det->digit) det->state = 2;
            else det->digit = c;
        } else if (verdict != Verdict::none) {
            det->digit = 0;
            det->state = 0;
        }
        break;
    case 2:
        if (verdict == Verdict::valid) {
            if (c != det->digit) det->state = 3;
        } else if (verdict == Verdict::quiet) {
            result = det->digit;
            det->state = 0;
        } else if (verdict == Verdict::rejected) {
            det->state = 3;
        }
        break;
    case 3:
        if (verdict == Verdict::valid) {
            det->state = c == det->digit ? 2 : 0;
        } else if (verdict == Verdict::quiet) {
            result = det->digit;
            det->state = 0;
        } else if (verdict == Verdict::rejected) {
            det->state = 0;
        }
        break;
    default:
        break;
    }

    // Analyse this block for the next decision.
    int64_t e[8];
    for (int i = 0; i < 8; i++) e[i] = energy(det->tone[i], kToneCoef[i]);
    const int p = groupTest(e, det->relLimit, det->minEnergy, &det->lowMax);
    const int q = groupTest(e + 4, det->relLimit, det->minEnergy, &det->highMax);
    det->candidate = 0;
    if (p == -1 && q == -1) {
        det->reason = 5;
        det->lowEnergy = 0;
        det->highEnergy = 0;
    } else if (p <= 0 || q <= 0) {
        det->reason = 2;
        det->lowEnergy = 0;
        det->highEnergy = 0;
    } else {
        const int64_t low = e[p - 1];
        const int64_t high = e[4 + q - 1];
        det->lowEnergy = low;
        det->highEnergy = high;
        if (low > high && high < ((low * det->twistB) >> 15)) {
            det->reason = 3;
        } else if (low <= high && low < ((high * det->twistA) >> 15)) {
            det->reason = 4;
        } else {
            det->candidate = kDigits[(p - 1) + 4 * (q - 1)];
            det->reason = 0;
        }
    }
    det->restart = 1;
    return result;
}

}  // namespace tarvik
