// The demodulator core's QAM/PSK path, shared by the V.27ter, V.29 and V.17 receivers.
//
// Per input sample: optional pre-emphasis, then the sample enters a 16-deep history. Per output
// sample (6000, 7200 or 8000 a second): one polyphase interpolator row at the current timing
// phase, the gain, the sample ring, and two resonators at the band edges (carrier +- half the
// symbol rate) whose cross product measures the timing error. Per symbol (every 3 or 5 output
// samples): the passband equaliser over the ring, the carrier mix-down, the acceptor's
// decision, and the decision-directed gain, timing, carrier and equaliser updates.
//
// Products that can pass 32 bits for a signal far beyond the constellation (the interpolator
// and equaliser sums, the gain, timing and carrier products) are worked in 64 bits; the gain
// step is clamped so that one symbol can at most halve or grow the gain by half.

#include <cstring>
#include <type_traits>

#include "modem/hdm_rx_qam_int.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvik {
namespace {

constexpr int32_t kGainStart = 4096;
constexpr int32_t kExponentStart = 14;
constexpr int32_t kAgcFast = 4;
constexpr int32_t kAgcSlow = 8;
constexpr int32_t kCarrierIntLimit = 0x2800000;
constexpr int32_t kTimingLimit = 81920;
constexpr uint32_t kErrorLevelMax = 32767;
constexpr int32_t kAgcStepLimit = 16384;  // |t| at most: gain x 0.5 to x 1.5 per symbol
constexpr int32_t kErrorRunData = 120;
constexpr int32_t kErrorRunHigh = 240;
constexpr int32_t kErrorRunBack = 200;
constexpr int32_t kErrorRunLow = -250;

struct QamConfig {
    int32_t rate;  // as given to vxx_rx_Init
    int32_t carrierHz;
    int32_t inputStep, outputStep;
    const int16_t *interpolator;
    int32_t taps;
    int32_t eqLength;
    uint32_t carrierStep;
    const int16_t *presetI, *presetQ;
    int32_t g, r2;
    int32_t a1, rc1, rs1, a2, rc2, rs2;
};

constexpr QamConfig kConfigs[] = {
    {1200, 1800, 276480, 368640, hi_6000, 13, 39, 0x4CCCCCCD, hi1_1200_1800, hi2_1200_1800, 968, 15416,
     -9822, 4911, 15115, 25715, -12857, 9341},
    {1600, 1800, 368640, 368640, hi_8000, 5, 59, 0x3999999A, hi1_1600_1800, hi2_1600_1800, 1285, 15099,
     -22244, 11122, 11122, 14281, -7141, 14014},
    {2401, 1800, 331776, 368640, hi_7200, 10, 47, 0x40000000, hi1_2400_1800, hi2_2400_1800, 1127, 15257,
     -27385, 13692, 7905, 27385, -13692, 7905},
    {2401, 1700, 331776, 368640, hi_7200, 10, 47, 0x3C71C71C, hi1_2400_1700, hi2_2400_1700, 1127, 15257,
     -28658, 14329, 6682, 25903, -12951, 9069},
};

static_assert(331776 == 162 * 2048 && 368640 == 180 * 2048 && 276480 == 135 * 2048);

const QamConfig *configOf(int32_t rate, int32_t carrierHz) {
    if (rate == 1200) return &kConfigs[0];
    if (rate == 1600) return &kConfigs[1];
    return carrierHz == 1700 ? &kConfigs[3] : &kConfigs[2];
}

// A value within 32 bits (all of them but a wild signal's) is told by one comparison with its
// own low half; the limits are picked only past it.
inline int32_t clamp32(int64_t v) {
    const int32_t low = static_cast<int32_t>(v);
    if (__builtin_expect(low == v, 1)) return low;
    return v > 0 ? INT32_MAX : INT32_MIN;
}

// x shifted right by n rounding toward zero, without a branch (so that loops of it vectorise).
// A constant n is a division by a power of two, which the compiler does in one step fewer.
// clamp32 within -INT32_MAX ... INT32_MAX.
inline int32_t clampOutput(int64_t v) {
    const int32_t c = clamp32(v);
    return c == INT32_MIN ? -INT32_MAX : c;
}

inline int64_t tzq(int64_t x, int n) {
    if (__builtin_constant_p(n)) return x / (int64_t{1} << n);
    return (x + ((x >> 63) & ((int64_t{1} << n) - 1))) >> n;
}

// The loops over the equaliser are inlined into symbol(), whose build for x86-64-v3 gives them
// AVX2: as functions of their own, built for each processor, every call went through a
// resolver's indirect jump and the symbol's state was spilled around it.
#define VXX_HOT [[gnu::always_inline]] inline


// A row's sum fits in 32 bits: the history holds samples after the pre-emphasis, at most
// 32768 + 32768 * 16123 / 16384 < 65535 in magnitude, and no row's taps add up to 32768 in
// magnitude (the tables' test checks both bounds). `window` is the oldest of N samples in time
// order, `tap` a reversed row.
template <int N>
inline int64_t interpolateN(const int32_t *window, const int16_t *tap) {
    int32_t acc = 0;
    for (int t = 0; t < N; t++) acc += window[t] * tap[t];
    return acc;
}

// A row of the table as it is (the newest sample's tap first) from the newest sample back.
template <int N>
inline int64_t interpolateBackN(const int32_t *newest, const int16_t *tap) {
    int32_t acc = 0;
    for (int t = 0; t < N; t++) acc += newest[-t] * tap[t];
    return acc;
}

// One interpolator row of the general path: the row lengths are fixed, so each gets its own
// unrolled loop.
inline int64_t interpolateBack(const int32_t *newest, const int16_t *tap, int32_t n) {
    switch (n) {
    case 5: return interpolateBackN<5>(newest, tap);
    case 10: return interpolateBackN<10>(newest, tap);
    default: return interpolateBackN<13>(newest, tap);
    }
}

// The interpolators for the configurations' own paths, each row reversed (oldest sample's tap
// first) to run along the input in time order, rows of 10 and 13 taps zero-padded in front to 16
// so that a row's sum runs in whole vectors (the zeros meet older samples and add nothing). Rows
// of 5 taps stay as long as they are: a vector's reduction would cost more than it saves. The
// padded rows are kept as 32-bit values, the width of the samples they multiply: widened from 16
// bits at every output, they took more instructions than the products themselves.
constexpr int paddedTaps(int taps) { return taps <= 5 ? taps : 16; }

template <int Taps>
using ReversedTap = std::conditional_t<(paddedTaps(Taps) % 8 == 0), int32_t, int16_t>;

template <int Taps, int Rows>
struct ReversedInterpolator {
    static constexpr int kStride = paddedTaps(Taps);
    alignas(32) ReversedTap<Taps> tap[Rows * kStride];
    explicit ReversedInterpolator(const int16_t *table) {
        for (int r = 0; r < Rows; r++)
            for (int u = 0; u < kStride; u++) {
                const int t = kStride - 1 - u;  // the tap of the t-th newest sample
                tap[r * kStride + u] = t < Taps ? table[r * Taps + t] : 0;
            }
    }
};

const ReversedInterpolator<13, 135> reversed6000(hi_6000);
const ReversedInterpolator<5, 180> reversed8000(hi_8000);
const ReversedInterpolator<10, 162> reversed7200(hi_7200);

// The reversed rows of a configuration's interpolator (of kConfigs[C]).
template <int C>
const auto *reversedRows() {
    if constexpr (C == 0)
        return reversed6000.tap;
    else if constexpr (C == 1)
        return reversed8000.tap;
    else
        return reversed7200.tap;
}

// A padded row's sum in vectors of 8 lanes (the compiler splits them where the processor's
// vectors are narrower). Lane j of the accumulator takes taps j, j + 8, ...; the sum is exact in
// 32 bits (as interpolateN's), so the order of the additions does not matter.
typedef int32_t V8i32 __attribute__((vector_size(32)));
typedef int32_t V4i32 __attribute__((vector_size(16)));

template <int N>
[[gnu::always_inline]] inline int64_t interpolatePadded(const int32_t *window, const int32_t *tap) {
    static_assert(N % 8 == 0);
    V8i32 acc = {};
    for (int t = 0; t < N; t += 8) {
        V8i32 h, c;
        memcpy(&h, window + t, sizeof h);
        memcpy(&c, tap + t, sizeof c);
        acc += h * c;
    }
    // Folded to four lanes first: the shuffles after that stay within 128 bits, each a step
    // shorter than one across the halves, and the sum lies on every output's way to the gain.
    V4i32 s = __builtin_shufflevector(acc, acc, 0, 1, 2, 3) + __builtin_shufflevector(acc, acc, 4, 5, 6, 7);
    s += __builtin_shufflevector(s, s, 2, 3, 0, 1);
    s += __builtin_shufflevector(s, s, 1, 0, 3, 2);
    return s[0];
}

// The equaliser's two sums over `N` taps: the configuration's length rounded up to a multiple
// of 8, the taps past it held at 0, so that the loop runs in whole vectors without a tail.
template <int N>
VXX_HOT void equaliseN(const int32_t *window, const int32_t *cI, const int32_t *cQ, int64_t *eI, int64_t *eQ) {
    int64_t si = 0, sq = 0;
    for (int t = 0; t < N; t++) {
        si += static_cast<int64_t>(window[t]) * cI[t];
        sq += static_cast<int64_t>(window[t]) * cQ[t];
    }
    *eI = si;
    *eQ = sq;
}

#if defined(__x86_64__)
// equaliseN in AVX2: a product of 32-bit lanes to 64 bits takes the even lanes of a register,
// so the odd lanes are shifted down into them and make their own products. The compiler's loop
// kept the taps in order and spent two shuffles more on every four products; the sums are exact,
// so their order does not matter. The build for x86-64-v3 takes this loop in; the portable build
// calls it when the processor has AVX2 (wideEqualiser).
template <int N>
__attribute__((target("avx2"))) inline void equaliseWideN(const int32_t *window, const int32_t *cI,
                                                          const int32_t *cQ, int64_t *eI, int64_t *eQ) {
    static_assert(N % 8 == 0);
    __m256i si = _mm256_setzero_si256(), sq = _mm256_setzero_si256();
    for (int t = 0; t < N; t += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(window + t));
        const __m256i wOdd = _mm256_srli_epi64(w, 32);
        const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cI + t));
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cQ + t));
        si = _mm256_add_epi64(si, _mm256_mul_epi32(w, i));
        si = _mm256_add_epi64(si, _mm256_mul_epi32(wOdd, _mm256_srli_epi64(i, 32)));
        sq = _mm256_add_epi64(sq, _mm256_mul_epi32(w, q));
        sq = _mm256_add_epi64(sq, _mm256_mul_epi32(wOdd, _mm256_srli_epi64(q, 32)));
        // Left to itself the compiler made every product first and added them in a tree,
        // with more registers than there are and the window read three times.
        asm("" : "+x"(si), "+x"(sq));
    }
    const __m128i i2 = _mm_add_epi64(_mm256_castsi256_si128(si), _mm256_extracti128_si256(si, 1));
    const __m128i q2 = _mm_add_epi64(_mm256_castsi256_si128(sq), _mm256_extracti128_si256(sq, 1));
    *eI = _mm_cvtsi128_si64(i2) + _mm_extract_epi64(i2, 1);
    *eQ = _mm_cvtsi128_si64(q2) + _mm_extract_epi64(q2, 1);
}

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const bool wideEqualiser = hasAvx2();

// The 32-bit loop of updateBothN in AVX2, over taps 0 to N - 1: a quotient toward zero by a
// power of two is the magnitude shifted down with the value's sign put back (vpsignd), a step
// less than the rounding term that the compiler's loop adds first.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void updateWide8(__m256i x, __m256i p, __m128i shift,
                                                                                int32_t *a, int32_t *c) {
    const __m256i d = _mm256_mullo_epi32(x, p);
    const __m256i v = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a)),
                                       _mm256_sign_epi32(_mm256_srl_epi32(_mm256_abs_epi32(d), shift), d));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(a), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(c), _mm256_sign_epi32(_mm256_srli_epi32(_mm256_abs_epi32(v), 16), v));
}

template <int N>
__attribute__((target("avx2"))) inline void updateWideN(const int32_t *window, int32_t pI, int32_t pQ, int shift,
                                                        int32_t *aI, int32_t *cI, int32_t *aQ, int32_t *cQ) {
    static_assert(N % 8 == 0);
    const __m256i vpI = _mm256_set1_epi32(pI), vpQ = _mm256_set1_epi32(pQ);
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int t = 0; t < N; t += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(window + t));
        updateWide8(x, vpI, count, aI + t, cI + t);
        updateWide8(x, vpQ, count, aQ + t, cQ + t);
    }
}
#endif

// The taps past the equaliser's length are 0 (clearTail), so the sums may run over more.
template <int N>
VXX_HOT void equaliseRounded(const int32_t *window, const int32_t *cI, const int32_t *cQ, int64_t *eI, int64_t *eQ) {
#if defined(__x86_64__)
    if (wideEqualiser) {
        equaliseWideN<N>(window, cI, cQ, eI, eQ);
        return;
    }
#endif
    equaliseN<N>(window, cI, cQ, eI, eQ);
}

VXX_HOT void equalise(const int32_t *window, const int32_t *cI, const int32_t *cQ, int32_t n, int64_t *eI, int64_t *eQ) {
    if (n <= 40)
        equaliseRounded<40>(window, cI, cQ, eI, eQ);
    else if (n <= 48)
        equaliseRounded<48>(window, cI, cQ, eI, eQ);
    else
        equaliseRounded<64>(window, cI, cQ, eI, eQ);
}

// Clears the taps from `n` on, which the equaliser's sums take in.
void clearTail(VxxQamState *m, int32_t n) {
    for (int32_t t = n; t < VXX_EQ_MAX; t++) m->cI[t] = m->cQ[t] = m->aI[t] = m->aQ[t] = 0;
}

// a[t] += x[t] p >> shift (toward zero), c[t] = a[t] >> 16 (toward zero), a kept within 32 bits.
// The error p is bounded by the error threshold after the scaling or clipping before it, so a
// 32-bit p loses nothing. When every product and sum fits in 32 bits (the normal case) the loop
// runs in 32-bit lanes, with the same results as the 64-bit loop that covers the rest.
VXX_HOT void updateAll(const int32_t *window, int32_t p, int shift, int32_t *a, int32_t *c, int32_t n) {
    uint32_t wmax = 0, amax = 0;
    for (int32_t t = 0; t < n; t++) {
        wmax = magnitude32(window[t]) > wmax ? magnitude32(window[t]) : wmax;
        amax = magnitude32(a[t]) > amax ? magnitude32(a[t]) : amax;
    }
    constexpr uint64_t kHalf = uint64_t{1} << 30;
    if (static_cast<uint64_t>(wmax) * magnitude32(p) < kHalf && amax < kHalf) {
        const int32_t mask = (1 << shift) - 1;
        for (int32_t t = 0; t < n; t++) {
            const int32_t d = window[t] * p;
            const int32_t v = a[t] + ((d + ((d >> 31) & mask)) >> shift);
            a[t] = v;
            c[t] = (v + ((v >> 31) & 0xFFFF)) >> 16;
        }
        return;
    }
    for (int32_t t = 0; t < n; t++) {
        int64_t v = a[t] + tzq(static_cast<int64_t>(window[t]) * p, shift);
        v = v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v);
        a[t] = static_cast<int32_t>(v);
        c[t] = static_cast<int32_t>(tzq(v, 16));
    }
}

// updateAll on both halves of the equaliser with the errors pI and pQ: the window is scanned
// once, and when both halves can take the 32-bit loop it runs once over both. The scan and the
// loop run over `N` taps, the length rounded up as equalise() rounds it, in whole vectors
// without the scalar tail that a length of 39, 47 or 59 left. The accumulators and taps from `n`
// on are 0 (clearTail) and stay so: the loop runs over them as over the others and they are
// cleared again after it. The scan takes the window's samples there in, which can only send an
// update to updateAll, whose results are the same as the 32-bit loop's wherever that one is
// exact.
template <int N>
VXX_HOT void updateBothN(const int32_t *window, int32_t pI, int32_t pQ, int shift, VxxQamState *m, int32_t n) {
    // The 32-bit loop is exact when |x| p < 2^30 for every sample x of the window (p the larger
    // error) and |a| < 2^30 for every accumulator. Each bound is a limit L on magnitudes, and
    // |v| <= L exactly when v + L, as unsigned, is at most 2L: the scan is one addition and one
    // unsigned maximum per value.
    constexpr uint32_t kLimit = (uint32_t{1} << 30) - 1;
    const uint32_t pmax = magnitude32(pI) > magnitude32(pQ) ? magnitude32(pI) : magnitude32(pQ);
    // With no error every product is 0; the limit then asks less than it could, which only
    // sends a window with a sample of 2^30 or more to updateAll.
    const uint32_t wLimit = pmax == 0 ? kLimit : kLimit / pmax;
    uint32_t wTop = 0, aTop = 0;
    for (int32_t t = 0; t < N; t++) {
        const uint32_t w = static_cast<uint32_t>(window[t]) + wLimit;
        const uint32_t aI = static_cast<uint32_t>(m->aI[t]) + kLimit;
        const uint32_t aQ = static_cast<uint32_t>(m->aQ[t]) + kLimit;
        wTop = w > wTop ? w : wTop;
        aTop = aI > aTop ? aI : aTop;
        aTop = aQ > aTop ? aQ : aTop;
    }
    // The loop below reads the values again: kept from the scan, they took more registers than
    // there are and went through the stack.
    asm("" ::: "memory");
    if (wTop > 2 * wLimit || aTop > 2 * kLimit) {
        updateAll(window, pI, shift, m->aI, m->cI, n);
        updateAll(window, pQ, shift, m->aQ, m->cQ, n);
        return;
    }
    int32_t *aI = m->aI, *cI = m->cI, *aQ = m->aQ, *cQ = m->cQ;
#if defined(__x86_64__)
    if (wideEqualiser)
        updateWideN<N>(window, pI, pQ, shift, aI, cI, aQ, cQ);
    else
#endif
    {
        const int32_t mask = (1 << shift) - 1;
        for (int32_t t = 0; t < N; t++) {
            const int32_t x = window[t];
            const int32_t dI = x * pI, dQ = x * pQ;
            const int32_t vI = aI[t] + ((dI + ((dI >> 31) & mask)) >> shift);
            const int32_t vQ = aQ[t] + ((dQ + ((dQ >> 31) & mask)) >> shift);
            aI[t] = vI;
            cI[t] = (vI + ((vI >> 31) & 0xFFFF)) >> 16;
            aQ[t] = vQ;
            cQ[t] = (vQ + ((vQ >> 31) & 0xFFFF)) >> 16;
        }
    }
    // A tap or a few, stored one by one: made into four calls of memset, they cost more.
    for (int32_t t = n; t < N; t++) {
        aI[t] = cI[t] = aQ[t] = cQ[t] = 0;
        asm("" ::: "memory");
    }
}

VXX_HOT void updateBoth(const int32_t *window, int32_t pI, int32_t pQ, int shift, VxxQamState *m, int32_t n) {
    if (n <= 40)
        updateBothN<40>(window, pI, pQ, shift, m, n);
    else if (n <= 48)
        updateBothN<48>(window, pI, pQ, shift, m, n);
    else
        updateBothN<64>(window, pI, pQ, shift, m, n);
}

inline int32_t sineOf(uint32_t phase) { return int_sine[((phase + 0x200000u) >> 22) & 1023]; }
inline int32_t cosineOf(uint32_t phase) { return int_sine[(((phase + 0x200000u) >> 22) + 256) & 1023]; }

// db(v): the extra shift of a step size out of 1024.
int32_t stepShift(int32_t v) {
    if (v <= 32) return 5;
    if (v <= 64) return 4;
    if (v <= 128) return 3;
    if (v <= 256) return 2;
    if (v <= 512) return 1;
    return 0;
}

int32_t limitShift(int32_t v) { return v < 0 ? 0 : (v > 30 ? 30 : v); }

// One decision-directed update after the acceptor has decided the symbol.
[[gnu::always_inline]] inline void updateLoops(VxxRxState *st, VxxQamState *m, const int32_t *window, int32_t s,
                                               int32_t c) {
    // The errors wrap where a full-scale output meets a decision, as the processor's own
    // subtraction does, instead of overflowing.
    int32_t eI = static_cast<int32_t>(static_cast<uint32_t>(m->dI) - static_cast<uint32_t>(m->i));
    int32_t eQ = static_cast<int32_t>(static_cast<uint32_t>(m->dQ) - static_cast<uint32_t>(m->q));
    int32_t e = vxxMag(eI, eQ);
    uint32_t el = m->errorLevel - (m->errorLevel >> 4) + static_cast<uint32_t>(e);
    m->errorLevel = el > kErrorLevelMax ? kErrorLevelMax : el;
    const int32_t step = 20 * m->dy + m->dx;

    if (st->flags & VXX_FLAG_DATA_MODE) {
        if (st->flags & VXX_FLAG_HOLD) m->gain = m->savedGain;
        if (e <= m->errorThreshold) {
            if (++st->errorRun > kErrorRunHigh) {
                st->errorRun = kErrorRunBack;
                if (st->flags & VXX_FLAG_HOLD)
                    st->flags = (st->flags & ~VXX_FLAG_HOLD) | VXX_FLAG_EQ;
                else
                    m->savedGain = m->gain;
            }
        } else if (--st->errorRun < kErrorRunLow) {
            st->errorRun = 0;
            if (!(st->flags & VXX_FLAG_HOLD)) {
                st->flags = (st->flags | VXX_FLAG_HOLD) & ~VXX_FLAG_EQ;
                m->gain = m->savedGain;
            }
        }
    }

    if ((st->flags & VXX_FLAG_AGC) && (!(st->flags & VXX_FLAG_DATA_MODE) || (m->symbolCount & 1) == 0)) {
        int64_t t = tzq(static_cast<int64_t>(Odd_Dgi_Table[step]) * (vxxMag(m->i, m->q) - vxxMag(m->dI, m->dQ)),
                       m->agcShift);
        if (t > kAgcStepLimit) t = kAgcStepLimit;
        if (t < -kAgcStepLimit) t = -kAgcStepLimit;
        int64_t g = tzq(static_cast<int64_t>(m->gain) * (32768 - t) + 16000, 15);
        if (g > m->gainMax) g = m->gainMax;
        m->gain = static_cast<int32_t>(g);
        if (st->flags & VXX_FLAG_DATA_MODE) {
            if (m->drift == 1)
                m->gain -= m->gain >> 14;
            else if (m->drift == -1)
                m->gain = clamp32(int64_t{m->gain} + (m->gain >> 14));
            if ((m->symbolCount & 2047) == 0)
                m->drift = m->gain > m->gainUpper ? 1 : (m->gain < m->gainLower ? -1 : 0);
        }
    }

    if (st->flags & VXX_FLAG_TIMING) {
        const int64_t a = m->u1 - ((static_cast<int64_t>(m->u1p) * m->rc1) >> 14);
        const int64_t b = (static_cast<int64_t>(m->u1p) * m->rs1) >> 14;
        const int64_t cc = m->u2 - ((static_cast<int64_t>(m->u2p) * m->rc2) >> 14);
        const int64_t d = (static_cast<int64_t>(m->u2p) * m->rs2) >> 14;
        int64_t p = tzq(a * d - cc * b, m->timingShift + 8);
        if (p > kTimingLimit) p = kTimingLimit;
        if (p < -kTimingLimit) p = -kTimingLimit;
        m->timingPhase -= static_cast<int32_t>(p);
    }

    if (st->flags & VXX_FLAG_CARRIER) {
        const int64_t p = (static_cast<int64_t>(m->dI) * m->q - static_cast<int64_t>(m->dQ) * m->i) *
                          Odd_Dv_Table[step];
        const int64_t p8 = tzq(p, 8);
        int64_t r = tzq(p8, 4);
        int64_t integ = m->carrierInt;
        // The integrator's magnitude scaled, with its sign (s is 0 or -1) put back: without a
        // branch, as the integrator settles near zero and its sign comes out either way.
        const int64_t s = integ >> 63;
        const int64_t mag = (integ ^ s) - s;
        r += ((mag >> 9) ^ s) - s;
        integ += p8 - (((mag >> 11) ^ s) - s);
        // Clamped on both sides: one wild symbol must not carry the integrator past the other
        // limit (or out of 32 bits).
        if (integ > m->carrierIntLimit) integ = m->carrierIntLimit;
        if (integ < -m->carrierIntLimit) integ = -m->carrierIntLimit;
        m->carrierInt = static_cast<int32_t>(integ);
        st->carrierPhase += static_cast<uint32_t>(r) * 256u;
    }

    if (st->flags & VXX_FLAG_EQ) {
        const int32_t n = m->eqLength;
        if (st->flags & VXX_FLAG_EQ_ALL) {
            if (e > m->errorThreshold) {
                if (st->flags & VXX_FLAG_ERR_SCALE) {
                    while (e > m->errorThreshold) {
                        const int sh = e > 8 * m->errorThreshold ? 3 : (e > 4 * m->errorThreshold ? 2 : 1);
                        eI >>= sh;
                        eQ >>= sh;
                        e >>= sh;
                    }
                } else {
                    eI = eI >= 0 ? 10 : -10;
                    eQ = eQ >= 0 ? 10 : -10;
                }
            }
            const int64_t pI = tzq(static_cast<int64_t>(eI) * c - static_cast<int64_t>(eQ) * s, 14);
            const int64_t pQ = tzq(static_cast<int64_t>(eQ) * c + static_cast<int64_t>(eI) * s, 14);
            updateBoth(window, clamp32(pI), clamp32(pQ), m->allTapShift, m, n);
        } else if (e < m->errorThreshold && st->errorRun > 99) {
            const int64_t pI = tzq(static_cast<int64_t>(eI) * c - static_cast<int64_t>(eQ) * s, 14);
            const int64_t pQ = tzq(static_cast<int64_t>(eQ) * c + static_cast<int64_t>(eI) * s, 14);
            int32_t j = m->tapIndex + 1;
            if (j >= n) j = 0;
            m->tapIndex = j;
            const int64_t x = window[j];
            m->aI[j] = clamp32(m->aI[j] + tzq(x * pI, m->singleTapShift));
            m->cI[j] = static_cast<int32_t>(tzq(m->aI[j], 16));
            m->aQ[j] = clamp32(m->aQ[j] + tzq(x * pQ, m->singleTapShift));
            m->cQ[j] = static_cast<int32_t>(tzq(m->aQ[j], 16));
        }
    }
}

// One symbol: the equaliser over the output samples before the newest (ring index `ri`), the
// carrier mix-down, the acceptor's decision and the loop updates; the acceptor's result.
__attribute__((target_clones("arch=x86-64-v3", "default"))) int32_t symbol(VxxRxState *st, VxxQamState *m,
                                                                           int32_t ri) {
    m->symbolCount++;
    int32_t w = (ri + 1) & (HDM_RX_RING - 1);
    const int32_t w2 = (w - 64) & (HDM_RX_RING - 1);
    if (w2 < w) w = w2;
    const int32_t *window = st->qamRing + w;
    int64_t eI, eQ;
    equalise(window, m->cI, m->cQ, m->eqLength, &eI, &eQ);
    eI = tzq(tzq(eI, 14) * m->outputScale, 14);
    eQ = tzq(tzq(eQ, 14) * m->outputScale, 14);
    const int32_t s = sineOf(st->carrierPhase);
    const int32_t c = cosineOf(st->carrierPhase);
    // Clamped symmetrically, so that every receiver's slicer can take |i| and |q| in 32 bits
    // however hard a hostile line drives them.
    m->i = clampOutput(tzq(eI * c + eQ * s, 14));
    m->q = clampOutput(tzq(eQ * c - eI * s, 14));
    st->level = st->level - (st->level >> 4) + ((magnitude32(m->i) + magnitude32(m->q)) >> 4);

    const int32_t v = st->acceptor(st);
    updateLoops(st, m, window, s, c);
    m->twoBackI = st->previousI;
    m->twoBackQ = st->previousQ;
    st->previousI = m->i;
    st->previousQ = m->q;
    // The loop updates, which the next symbol's outputs wait for, go first; work of the
    // acceptor's that they do not need overlaps those outputs.
    if (st->afterLoops != nullptr) st->afterLoops(st);
    return v;
}

}  // namespace

void InitQam(VxxRxState *st, int32_t rate, int32_t carrierHz) {
    VxxQamState *m = &st->qam;
    const QamConfig *cf = configOf(rate, carrierHz);
    m->gain = kGainStart;
    m->gainMax = 0x7FFFFFFF;
    m->exponent = kExponentStart;
    m->agcShift = kAgcFast;
    m->u1 = m->u1p = m->u1pp = 0;
    m->u2 = m->u2p = m->u2pp = 0;
    st->carrierPhase = 0;
    m->carrierInt = 0;
    m->carrierIntLimit = kCarrierIntLimit;
    m->symbolCount = 0;
    m->errorLevel = 0;
    m->tapIndex = 0;
    m->drift = 0;
    m->twoBackI = m->twoBackQ = 0;
    m->i = m->q = 0;
    m->dI = m->dQ = m->dx = m->dy = 0;
    m->inputStep = cf->inputStep;
    m->outputStep = cf->outputStep;
    m->interpolator = cf->interpolator;
    m->taps = cf->taps;
    m->eqLength = cf->eqLength;
    st->carrierStep = cf->carrierStep;
    m->g1 = m->g2 = cf->g;
    m->r2 = cf->r2;
    m->a1 = cf->a1;
    m->rc1 = cf->rc1;
    m->rs1 = cf->rs1;
    m->a2 = cf->a2;
    m->rc2 = cf->rc2;
    m->rs2 = cf->rs2;
    if (st->options & VXX_OPT_PRESET) {
        for (int32_t t = 0; t < cf->eqLength; t++) {
            m->cI[t] = cf->presetI[t];
            m->cQ[t] = cf->presetQ[t];
            m->aI[t] = cf->presetI[t] * 65536;
            m->aQ[t] = cf->presetQ[t] * 65536;
        }
    }
    clearTail(m, cf->eqLength);
}

void vxx_qam_Reset(VxxRxState *st) {
    st->qam.timingPhase = 0;
    st->qam.historyIndex = 0;
    memset(st->qam.history, 0, sizeof st->qam.history);
}

int32_t vxxEqLength(int32_t rate) { return configOf(rate, 1800)->eqLength; }

namespace {

// The QAM/PSK path for configuration C of kConfigs, whose constants (steps, interpolator,
// resonator coefficients) are then compiled in; C < 0 reads them from the state.
template <int C>
[[gnu::always_inline]] inline int32_t demodulateWith(VxxRxState *st, const int16_t *samples, int32_t count,
                                                     int32_t *consumed) {
    VxxQamState *m = &st->qam;
    // The per-sample state lives in locals: the stores into the history and the ring could
    // alias the record's fields and would make the compiler reload them all. The record is
    // brought up to date before the acceptor and the loop updates, which read and change it,
    // and reread after them.
    int32_t timingPhase = m->timingPhase;
    int32_t ringIndex = st->ringIndex;
    int32_t sampleInSymbol = st->sampleInSymbol;
    uint32_t carrierPhase = st->carrierPhase;
    int32_t u1 = m->u1, u1p = m->u1p, u1pp = m->u1pp;
    int32_t u2 = m->u2, u2p = m->u2p, u2pp = m->u2pp;
    int32_t *const ring = st->qamRing;
    constexpr bool fixed = C >= 0;
    constexpr QamConfig cf = kConfigs[fixed ? C : 0];
    const int32_t inputStep = fixed ? cf.inputStep : m->inputStep;
    const int32_t outputStep = fixed ? cf.outputStep : m->outputStep;
    const int32_t g1 = fixed ? cf.g : m->g1, g2 = fixed ? cf.g : m->g2, r2 = fixed ? cf.r2 : m->r2;
    const int32_t a1 = fixed ? cf.a1 : m->a1, a2 = fixed ? cf.a2 : m->a2;
    const uint32_t carrierStep = fixed ? cf.carrierStep : st->carrierStep;
    const int32_t k = st->k;
    // What the acceptor or the loop updates may change.
    int32_t samplesPerSymbol = st->samplesPerSymbol, gain = m->gain, exponent = m->exponent;
    bool feed = (st->flags & VXX_FLAG_FEED_SPECTRUM) != 0;
    const int16_t *interpolator = fixed ? cf.interpolator : m->interpolator;
    int32_t taps = fixed ? cf.taps : m->taps;

    // The input after the pre-emphasis, in time order: the 16 samples of the history, then the
    // samples of the call, a chunk of at most kChunk at a time (the 16 before it kept in front).
    // lin[kHistory + j - chunkStart] is samples[j] pre-emphasised.
    constexpr int32_t kHistory = 16, kChunk = 256;
    int32_t lin[kHistory + kChunk];
    for (int32_t t = 0; t < kHistory; t++) lin[kHistory - 1 - t] = m->history[m->historyIndex + t];
    int32_t chunkStart = 0, chunkEnd = 0;
    const int32_t previousRaw = st->previousRaw;
    auto refill = [&]() __attribute__((always_inline)) {
        memmove(lin, lin + (chunkEnd - chunkStart), sizeof(int32_t) * kHistory);
        chunkStart = chunkEnd;
        chunkEnd = count - chunkStart > kChunk ? chunkStart + kChunk : count;
        // In locals, so that the compiler sees the stores cannot reach them and vectorises.
        const int32_t b = chunkStart, e = chunkEnd;
        int32_t *out = lin + kHistory - b;
        if (k == 0) {
            for (int32_t j = b; j < e; j++) out[j] = samples[j];
            return;
        }
        out[b] = samples[b] + (((b > 0 ? samples[b - 1] : previousRaw) * k) >> 14);
        for (int32_t j = b + 1; j < e; j++) out[j] = samples[j] + ((samples[j - 1] * k) >> 14);
    };

    // The helpers are inlined wherever they are used: a call would take the address of every
    // local they touch and keep those in memory all through the loop.
    auto store = [&]() __attribute__((always_inline)) {
        m->timingPhase = timingPhase;
        st->ringIndex = ringIndex;
        st->sampleInSymbol = sampleInSymbol;
        st->carrierPhase = carrierPhase;
        m->u1 = u1, m->u1p = u1p, m->u1pp = u1pp;
        m->u2 = u2, m->u2p = u2p, m->u2pp = u2pp;
    };
    auto finish = [&](int32_t used, int32_t result) __attribute__((always_inline)) {
        store();
        // The history as the per-sample code keeps it: each sample written twice, 16 apart, at
        // an index that steps down by one a sample.
        const int32_t h = (m->historyIndex - used) & 15;
        const int32_t *newest = lin + kHistory - 1 + (used - chunkStart);
        int32_t recent[kHistory];
        for (int32_t t = 0; t < kHistory; t++) recent[t] = newest[-t];
        memcpy(m->history + h, recent, sizeof recent);
        memcpy(m->history + h + 16, recent, sizeof(int32_t) * static_cast<size_t>(16 - h));
        memcpy(m->history, recent + 16 - h, sizeof(int32_t) * static_cast<size_t>(h));
        m->historyIndex = h;
        if (k != 0 && used > 0) st->previousRaw = samples[used - 1];
        st->totalSamples += used;
        st->callSamples = used;
        *consumed = used;
        return result;
    };

    int32_t used = 0;
    // One output of the run below at the interpolator row `tap`, the newest input sample being
    // samples[used - 1]: the interpolation, the gain, the ring, the band-edge resonators and the
    // carrier phase, as the general path spells them out. (Made through this function there too,
    // the loops of the other configurations were built with more instructions.)
    // The taps of a row as the path keeps them: the configuration's reversed rows, or the table.
    using Tap = std::conditional_t<fixed, ReversedTap<cf.taps>, int16_t>;
    auto output = [&](const Tap *tap) __attribute__((always_inline)) {
        const int32_t *newest = lin + kHistory - 1 + (used - chunkStart);
        constexpr int stride = paddedTaps(cf.taps);
        int64_t acc;
        if constexpr (fixed && stride % 8 == 0)
            acc = interpolatePadded<stride>(newest - (stride - 1), tap);
        else if constexpr (fixed)
            acc = interpolateN<stride>(newest - (stride - 1), tap);
        else
            acc = interpolateBack(newest, tap, taps);
        const int32_t y = clamp32(tzq(tzq(acc, exponent) * gain, 10));

        ringIndex = (ringIndex - 1) & (HDM_RX_RING - 1);
        ring[ringIndex] = y;
        ring[(ringIndex + 64) & (HDM_RX_RING - 1)] = y;

        u1 = clamp32(tzq(static_cast<int64_t>(g1) * y, 13) -
                     tzq(static_cast<int64_t>(a1) * u1p + static_cast<int64_t>(r2) * u1pp, 14));
        u2 = clamp32(tzq(static_cast<int64_t>(g2) * y, 13) -
                     tzq(static_cast<int64_t>(a2) * u2p + static_cast<int64_t>(r2) * u2pp, 14));
        carrierPhase += carrierStep;
    };
    // The interpolator row of a timing phase, its address hidden from the optimiser as below.
    auto rowOf = [&](int32_t phase) __attribute__((always_inline)) {
        const int32_t row = (phase + 1024) >> 11;
        const Tap *tap;
        if constexpr (fixed)
            tap = reversedRows<C>() + row * paddedTaps(cf.taps);
        else
            tap = interpolator + row * taps;
        asm("" : "+r"(tap));
        return tap;
    };

    while (used < count) {
        bool made = false;
        if constexpr (fixed && cf.inputStep == cf.outputStep) {
            // As many inputs as outputs: while the timing phase stays within one input step
            // (-1024 to inputStep - 1025) every output takes the next input sample at the same
            // interpolator row, and only the symbol's updates move the phase. The outputs up to
            // the one that completes the symbol are made here at once when their samples are in
            // the chunk, without the per-output bookkeeping of the general path below.
            const int32_t run = samplesPerSymbol - sampleInSymbol;
            if (run > 0 && !feed && static_cast<uint32_t>(timingPhase + 1024) < static_cast<uint32_t>(inputStep) &&
                used + run <= chunkEnd) {
                const Tap *tap = rowOf(timingPhase);
                for (int32_t j = 1; j < run; j++) {
                    used++;
                    // Hidden again: taken as invariant, the taps were loaded once and kept on
                    // the stack, which costs a load more per tap than reading the row itself.
                    const Tap *row = tap;
                    asm("" : "+r"(row));
                    output(row);
                    u1pp = u1p;
                    u1p = u1;
                    u2pp = u2p;
                    u2p = u2;
                }
                used++;
                output(tap);
                sampleInSymbol += run - 1;
                made = true;
            }
        }
        if (!made) {
            timingPhase += outputStep;
            if (timingPhase < -1023) timingPhase = 0;
            // The input samples this output needs, all at once while they are in the chunk: how
            // many there are (one or two, as the two rates beat) is no branch to mispredict.
            const int32_t need = (timingPhase + 1024) / inputStep;
            if (used + need <= chunkEnd) {
                if (feed)
                    for (int32_t j = used; j < used + need; j++) DftpcFeed(&st->dft, samples[j]);
                used += need;
                timingPhase -= need * inputStep;
            } else {
                // (After the step above the phase is within one input step: nothing left here.)
                while (timingPhase + 1024 >= inputStep) {
                    if (used >= chunkEnd) {
                        if (used >= count) {
                            timingPhase -= outputStep;
                            return finish(used, 0);
                        }
                        refill();
                    }
                    if (feed) DftpcFeed(&st->dft, samples[used]);
                    used++;
                    timingPhase -= inputStep;
                }
            }

            // interpolation at the current sampling instant
            const int32_t row = (timingPhase + 1024) >> 11;
            const int32_t *newest = lin + kHistory - 1 + (used - chunkStart);
            // The row's address hidden from the optimiser: the taps are then loaded at small
            // offsets from one register, instead of each at its own offset from the table,
            // worked out anew for every sample.
            constexpr int stride = paddedTaps(cf.taps);
            const Tap *tap;
            if constexpr (fixed)
                tap = reversedRows<C>() + row * stride;
            else
                tap = interpolator + row * taps;
            asm("" : "+r"(tap));
            int64_t acc;
            if constexpr (fixed && stride % 8 == 0)
                acc = interpolatePadded<stride>(newest - (stride - 1), tap);
            else if constexpr (fixed)
                acc = interpolateN<stride>(newest - (stride - 1), tap);
            else
                acc = interpolateBack(newest, tap, taps);
            const int32_t y = clamp32(tzq(tzq(acc, exponent) * gain, 10));

            ringIndex = (ringIndex - 1) & (HDM_RX_RING - 1);
            ring[ringIndex] = y;
            ring[(ringIndex + 64) & (HDM_RX_RING - 1)] = y;

            u1 = clamp32(tzq(static_cast<int64_t>(g1) * y, 13) -
                         tzq(static_cast<int64_t>(a1) * u1p + static_cast<int64_t>(r2) * u1pp, 14));
            u2 = clamp32(tzq(static_cast<int64_t>(g2) * y, 13) -
                         tzq(static_cast<int64_t>(a2) * u2p + static_cast<int64_t>(r2) * u2pp, 14));
            carrierPhase += carrierStep;
        }

        int32_t v = 0;
        if (++sampleInSymbol >= samplesPerSymbol) {
            sampleInSymbol = 0;
            store();
            v = symbol(st, m, ringIndex);
            timingPhase = m->timingPhase;
            sampleInSymbol = st->sampleInSymbol;
            carrierPhase = st->carrierPhase;
            samplesPerSymbol = st->samplesPerSymbol;
            gain = m->gain;
            exponent = m->exponent;
            feed = (st->flags & VXX_FLAG_FEED_SPECTRUM) != 0;
            if (!fixed) {
                interpolator = m->interpolator;
                taps = m->taps;
            }
        }
        u1pp = u1p;
        u1p = u1;
        u2pp = u2p;
        u2p = u2;
        if (v != 0) return finish(used, v);
    }
    return finish(used, 0);
}

}  // namespace

// The configurations' constants are those InitQam copied into the state from the same table;
// a state that matches none of them (nothing makes one) takes the general path.
// Built for x86-64-v3 too where the processor has it: its shifts by a variable count need no
// count register, and the loop keeps more of its state in registers.
__attribute__((target_clones("arch=x86-64-v3", "default"))) int32_t Demodulate_int(VxxRxState *st,
                                                                                   const int16_t *samples,
                                                                                   int32_t count, int32_t *consumed) {
    const VxxQamState *m = &st->qam;
    auto is = [&](int c) {
        const QamConfig &cf = kConfigs[c];
        return m->interpolator == cf.interpolator && m->taps == cf.taps && m->inputStep == cf.inputStep &&
               m->outputStep == cf.outputStep && st->carrierStep == cf.carrierStep && m->g1 == cf.g &&
               m->g2 == cf.g && m->r2 == cf.r2 && m->a1 == cf.a1 && m->a2 == cf.a2;
    };
    if (is(2)) return demodulateWith<2>(st, samples, count, consumed);
    if (is(3)) return demodulateWith<3>(st, samples, count, consumed);
    if (is(1)) return demodulateWith<1>(st, samples, count, consumed);
    if (is(0)) return demodulateWith<0>(st, samples, count, consumed);
    return demodulateWith<-1>(st, samples, count, consumed);
}

void vxx_rx_SetScaling(VxxRxState *st, int32_t a, int32_t b, int32_t c, int32_t d) {
    VxxQamState *m = &st->qam;
    m->outputScale = (a * 32768 + 8192) / 16384;
    m->errorThreshold = d - (d >> 2);
    const int64_t need = 64LL * a * m->eqLength;
    int32_t f = 8;
    while (f < 62 && (1LL << f) < need) f++;
    f += 7;
    m->allTapShift = limitShift(f + stepShift(b) - 30);
    m->singleTapShift = limitShift(f + stepShift(b) + stepShift(c) - 30);
}

void vxx_rx_CorrectGain(VxxRxState *st, int32_t target, int32_t measured) {
    VxxQamState *m = &st->qam;
    if (target <= 0 || measured <= 0) return;
    int64_t g = (static_cast<int64_t>(target) * 1024 / measured) * m->gain >> 10;
    if (g < 0) g = -g;
    // A zero would double for ever; a gain that cannot be normalised is left as it was.
    if (g == 0) return;
    int32_t exponent = m->exponent;
    while (g <= 32767) {
        g <<= 1;
        exponent++;
    }
    while (g > 39999) {
        g >>= 1;
        exponent--;
    }
    // The interpolator's shift stays a valid shift of its 64-bit sum.
    if (exponent < 0) exponent = 0;
    if (exponent > 40) exponent = 40;
    m->gain = static_cast<int32_t>(g);
    m->exponent = exponent;
}

void vxx_rx_ToDataMode(VxxRxState *st) {
    VxxQamState *m = &st->qam;
    st->flags = (st->flags | VXX_FLAG_DATA_MODE) & ~VXX_FLAG_EQ_ALL;
    m->tapIndex = 0;
    st->errorRun = kErrorRunData;
    m->savedGain = m->gain;
    m->drift = 0;
    // A gain near full scale (a hostile line's) keeps its bounds at full scale.
    m->gainUpper = clamp32(int64_t{m->gain} + (m->gain >> 2));
    m->gainLower = m->gain - (m->gain >> 2);
    m->gainMax = clamp32(int64_t{m->gain} + (m->gain >> 1));
}

void vxx_rx_SetSlowAgc(VxxRxState *st, int slow) { st->qam.agcShift = slow ? kAgcSlow : kAgcFast; }

void vxx_rx_SetBECM(VxxRxState *st, int32_t shift) { st->qam.timingShift = shift; }

int32_t vxx_rx_SaveFIR(const VxxRxState *st, int32_t *aI, int32_t *aQ) {
    const int32_t n = st->qam.eqLength;
    memcpy(aI, st->qam.aI, sizeof(int32_t) * static_cast<size_t>(n));
    memcpy(aQ, st->qam.aQ, sizeof(int32_t) * static_cast<size_t>(n));
    return n;
}

void vxx_rx_SetFIR(VxxRxState *st, const int32_t *aI, const int32_t *aQ, int32_t count) {
    if (count <= 0 || count > VXX_EQ_MAX) return;
    VxxQamState *m = &st->qam;
    m->eqLength = count;
    for (int32_t t = 0; t < count; t++) {
        m->aI[t] = aI[t];
        m->aQ[t] = aQ[t];
        m->cI[t] = static_cast<int32_t>(tz(aI[t], 16));
        m->cQ[t] = static_cast<int32_t>(tz(aQ[t], 16));
    }
    clearTail(m, count);
}

void vxxUpdateAllTaps(VxxRxState *st, const int32_t *window, int32_t pI, int32_t pQ, int shift) {
    updateBoth(window, pI, pQ, shift, &st->qam, st->qam.eqLength);
}

void vxx_rx_NewEF(VxxRxState *st, int32_t set, int32_t clear) { st->flags = (st->flags | set) & ~clear; }

int32_t hdmRxChooseK(const Dftpc *d, int32_t type) {
    int lowHz, highHz;
    const int16_t *table;
    switch (type) {
    case HDM_MT_V27_2400: lowHz = 1200, highHz = 2400, table = v27_2400_K; break;
    case HDM_MT_V27_4800: lowHz = 1000, highHz = 2600, table = v27_4800_K; break;
    case HDM_MT_V29_7200:
    case HDM_MT_V29_9600: lowHz = 500, highHz = 2900, table = v29_K; break;
    default: lowHz = 600, highHz = 3000, table = v17_K; break;
    }
    const int64_t l = d->magnitude[lowHz / 100 - 4];
    const int64_t h = d->magnitude[highHz / 100 - 4];
    // An upper edge that measured nothing is the steepest tilt the table knows.
    if (h <= 0) return table[127];
    int64_t index = (16 * l + h / 2) / h;
    if (index > 127) index = 127;
    if (index < 0) index = 0;
    return table[index];
}

long VoidPutBit(void *, int) { return 0; }

}  // namespace tarvik
