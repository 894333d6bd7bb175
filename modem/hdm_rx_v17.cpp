// The V.17 receiver: 7200 to 14400 bit/s trellis-coded QAM, 2400 baud, carrier 1800 Hz. An
// acceptor of the demodulator core: the symbol timing and carrier from the A/B alternation, the
// equaliser trained on the four-point conditioning (long, or short on the saved taps), the
// carrier turned onto the rate's constellation, the first data points found, and then the
// trellis decoder's bits, 15 symbols behind the line, until the signal fades.

#include "modem/hdm_rx_qam_int.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvik {
namespace {

enum : int32_t {
    V17_FLAG_SHORT_TRAIN = 0x1,  // restore the saved equaliser
    V17_FLAG_SHORT_SEG2 = 0x2,   // the short conditioning segment is expected
};

enum : int32_t {
    V17_ST_TIMING = 0,     // output samples: the symbol timing
    V17_ST_AB = 1,         // A/B alternation
    V17_ST_LONG = 2,       // long conditioning
    V17_ST_SHORT = 3,      // short conditioning
    V17_ST_FIRST_DATA = 4, // training points until three data points in a row
    V17_ST_SETTLE = 5,     // the trellis decoder runs in, nothing delivered
    V17_ST_DATA = 6,
};

constexpr int32_t kTrainCoord = 2816;  // the four conditioning points, (±11, ±11) / 256
constexpr int32_t kTrainCell = 6;
constexpr int32_t kWeakSymbols = 10;   // more in a row end the reception
constexpr int32_t kSaveEvery = 2400;   // symbols: once a second
// The trellis decoder runs in until this position of state 5. The first data points of the
// segment of scrambled ones may sit on the training points and so be found late; ending the
// run-in at 33 rather than at 63 makes the first delivered symbol 30 symbols earlier, still
// within the ones, so that a late find loses ones and never data.
constexpr int32_t kSettle = 33;
constexpr int32_t kDecisionDelay = 15;

struct V17Rate {
    int32_t bitsPerSymbol, largestCell, cornerLimit, cell1, cell2, coord1, coord2, reference, lowThreshold;
    uint32_t carrierTurn;
    const int16_t *x, *y;
    const uint8_t *cellMap, *candidates;
    const int16_t *laneXy;
    const uint8_t *lanePoints;
};

const V17Rate kRates[4] = {
    {3, 2, 2, 2, 1, 768, 256, 810, 202, 0xED1BFAE2, v17_7200_x, v17_7200_y, v17_7200_dt, v17_7200_vic12,
     v17_7200_lane_xy, v17_7200_lane_pt},
    {4, 3, 2, 1, 2, 512, 1024, 1145, 286, 0x0D1BFAE2, v17_9600_x, v17_9600_y, v17_9600_dt, v17_9600_vic12,
     v17_9600_lane_xy, v17_9600_lane_pt},
    {5, 4, 4, 3, 1, 1536, 512, 1619, 404, 0xED1BFAE2, v17_12000_x, v17_12000_y, v17_12000_dt, v17_12000_vic12,
     v17_12000_lane_xy, v17_12000_lane_pt},
    {6, 6, 4, 2, 4, 1024, 2048, 2290, 572, 0x0D1BFAE2, v17_14400_x, v17_14400_y, v17_14400_dt, v17_14400_vic12,
     v17_14400_lane_xy, v17_14400_lane_pt},
};

// Differential decoding: (current - previous) mod 4 at 4 previous + current.
constexpr uint8_t de[16] = {0, 1, 2, 3, 3, 0, 1, 2, 2, 3, 0, 1, 1, 2, 3, 0};

inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// v with the sign of w: the signs of the received point are noise on the axes, so no branch.
inline int32_t signOf(int32_t w) { return w >> 31; }
inline int32_t withSign(int32_t v, int32_t sign) { return (v ^ sign) - sign; }

void setDecision(VxxQamState *m, int32_t dI, int32_t dQ, int32_t dx, int32_t dy) {
    m->dI = dI;
    m->dQ = dQ;
    m->dx = dx;
    m->dy = dy;
}

// The grid decision of both slicers; *ax, *ay get the unsigned cells.
[[gnu::always_inline]] inline void gridDecision(const V17RxState *r, VxxQamState *m, int32_t *ax, int32_t *ay) {
    const int32_t absI = iabs(m->i), absQ = iabs(m->q);
    int32_t x = (absI + 511) >> 9, y = (absQ + 511) >> 9;
    x = x < 1 ? 1 : (x > r->largestCell ? r->largestCell : x);
    y = y < 1 ? 1 : (y > r->largestCell ? r->largestCell : y);
    if (x > r->cornerLimit && y > r->cornerLimit) {
        if (absI >= absQ)
            y = r->cornerLimit;
        else
            x = r->cornerLimit;
    }
    const int32_t dI = (2 * x - 1) * 256, dQ = (2 * y - 1) * 256;
    setDecision(m, withSign(dI, signOf(m->i)), withSign(dQ, signOf(m->q)), x, y);
    *ax = x;
    *ay = y;
}

void fourPoint(VxxQamState *m) {
    setDecision(m, m->i < 0 ? -kTrainCoord : kTrainCoord, m->q < 0 ? -kTrainCoord : kTrainCoord, kTrainCell,
                kTrainCell);
}

// The symbol's bits in one step: each output bit taps the register at its own position and 5
// above, both below the 23 bits of history, so a symbol's later bits never reach into its
// earlier ones' taps and one step over up to 18 bits is the same as one bit at a time.
[[gnu::always_inline]] inline void descramble(V17RxState *r, uint32_t w) {
    const int32_t n = r->bitsPerSymbol;
    const uint32_t mask = (1u << n) - 1;
    const uint32_t g = w & mask;
    const uint32_t s = r->scrambler | g << 23;
    const uint32_t out = (g ^ s ^ (s >> 5)) & mask;
    r->scrambler = s >> n;
    if (r->counter != 0) return;
    // Oldest bit first, one call each, written out for the rates' symbol sizes: a loop kept its
    // counter beside the bits through every call.
    uint32_t bits = out;
    auto put = [&]() __attribute__((always_inline)) {
        r->putBit(r->owner, static_cast<int>(bits & 1));
        bits >>= 1;
    };
    switch (n) {
    case 6: put(); [[fallthrough]];
    case 5: put(); [[fallthrough]];
    case 4: put(); [[fallthrough]];
    case 3:
        put();
        put();
        put();
        break;
    default:
        for (int32_t j = 0; j < n; j++) put();
        break;
    }
}

// One step of the decoder after the grid decision: the branch metrics of the candidates of
// `region` (whose candidate row is `row`), the leak, and the add-compare-select into the metrics,
// each new state's point and predecessor (`points`, `predecessors`); the best state.
#if defined(__x86_64__)
// Four subsets or states to a register, in lanes 0, 2, 4, 6 and 1, 3, 5, 7. The trellis is
// regular: every even new state comes from old states 0 to 3 in that order and every odd one
// from 4 to 7, each through a permutation of the even (odd) subsets, so the sums of a candidate
// row are one broadcast old metric plus a shuffle of the even (odd) branch metrics. Everything
// stays in registers: a vector load of values just stored one by one would stall.
inline __m128i pick(__m128i take, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(take, a), _mm_andnot_si128(take, b));
}

// a < b, unsigned, as a lane mask.
inline __m128i below(__m128i a, __m128i b) {
    const __m128i bias = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
    return _mm_cmpgt_epi32(_mm_xor_si128(b, bias), _mm_xor_si128(a, bias));
}

inline __m128i absolute(__m128i v) {
    const __m128i sign = _mm_srai_epi32(v, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
}

struct Lanes {
    __m128i metric, point, from;
};

// The L1 distances of (i, q) from four candidates (x, y).
inline __m128i distance(__m128i i, __m128i q, __m128i x, __m128i y) {
    return _mm_add_epi32(absolute(_mm_sub_epi32(i, x)), absolute(_mm_sub_epi32(q, y)));
}

// Four signed 16-bit values to 32-bit lanes: the low half of v, or its high half.
inline __m128i widenLow(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i widenHigh(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

// Candidate row u replaces the lanes' choice only where its sum is strictly smaller.
template <int U, int Order>
inline void acsRow(Lanes *l, __m128i old, __m128i bm, __m128i cand, int32_t fromBase) {
    const __m128i sum = _mm_add_epi32(_mm_shuffle_epi32(old, _MM_SHUFFLE(U, U, U, U)), _mm_shuffle_epi32(bm, Order));
    const __m128i point = _mm_shuffle_epi32(cand, Order);
    if (U == 0) {
        *l = {sum, point, _mm_set1_epi32(fromBase)};
        return;
    }
    const __m128i take = below(sum, l->metric);
    l->metric = pick(take, sum, l->metric);
    l->point = pick(take, point, l->point);
    l->from = pick(take, _mm_set1_epi32(fromBase + U), l->from);
}

[[gnu::always_inline]] inline int32_t trellisStep(V17RxState *r, int32_t i, int32_t q, const uint8_t *, int32_t region,
                                                 uint8_t *points, uint8_t *predecessors) {
    const __m128i vi = _mm_set1_epi32(i), vq = _mm_set1_epi32(q);
    const int16_t *xy = r->laneXy + 24 * region;
    const __m128i x8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xy));
    const __m128i xAlt = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(xy + 8));
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xy + 12));
    const __m128i yAlt = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(xy + 20));
    const __m128i zero = _mm_setzero_si128();
    const __m128i pt = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r->lanePoints + 16 * region));
    const __m128i pt16 = _mm_unpacklo_epi8(pt, zero);
    __m128i cEven = _mm_unpacklo_epi16(pt16, zero), cOdd = _mm_unpackhi_epi16(pt16, zero);
    const __m128i cAlt = _mm_unpacklo_epi16(_mm_unpackhi_epi8(pt, zero), zero);
    __m128i bmEven = distance(vi, vq, widenLow(x8), widenLow(y8));
    __m128i bmOdd = distance(vi, vq, widenHigh(x8), widenHigh(y8));
    // the second candidates, of the region's own parity
    const __m128i bmAlt = distance(vi, vq, widenLow(xAlt), widenLow(yAlt));
    // Both sides under a mask of the region's parity: the parity is the received point's, and
    // a branch on it would mispredict every other symbol.
    const __m128i oddRegion = _mm_set1_epi32(-(region & 1));
    const __m128i takeOdd = _mm_and_si128(oddRegion, below(bmAlt, bmOdd));
    const __m128i takeEven = _mm_andnot_si128(oddRegion, below(bmAlt, bmEven));
    bmOdd = pick(takeOdd, bmAlt, bmOdd);
    cOdd = pick(takeOdd, cAlt, cOdd);
    bmEven = pick(takeEven, bmAlt, bmEven);
    cEven = pick(takeEven, cAlt, cEven);
    __m128i old03 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r->metric));
    __m128i old47 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r->metric + 4));
    old03 = _mm_sub_epi32(old03, _mm_srli_epi32(old03, 4));
    old47 = _mm_sub_epi32(old47, _mm_srli_epi32(old47, 4));
    // The subsets of row u for states 0, 2, 4, 6: (0, 2, 6, 4), (2, 0, 4, 6), (6, 4, 0, 2),
    // (4, 6, 2, 0); for states 1, 3, 5, 7: (1, 7, 5, 3), (7, 1, 3, 5), (3, 5, 7, 1), (5, 3, 1, 7).
    Lanes even, odd;
    acsRow<0, _MM_SHUFFLE(2, 3, 1, 0)>(&even, old03, bmEven, cEven, 0);
    acsRow<1, _MM_SHUFFLE(3, 2, 0, 1)>(&even, old03, bmEven, cEven, 0);
    acsRow<2, _MM_SHUFFLE(1, 0, 2, 3)>(&even, old03, bmEven, cEven, 0);
    acsRow<3, _MM_SHUFFLE(0, 1, 3, 2)>(&even, old03, bmEven, cEven, 0);
    acsRow<0, _MM_SHUFFLE(1, 2, 3, 0)>(&odd, old47, bmOdd, cOdd, 4);
    acsRow<1, _MM_SHUFFLE(2, 1, 0, 3)>(&odd, old47, bmOdd, cOdd, 4);
    acsRow<2, _MM_SHUFFLE(0, 3, 2, 1)>(&odd, old47, bmOdd, cOdd, 4);
    acsRow<3, _MM_SHUFFLE(3, 0, 1, 2)>(&odd, old47, bmOdd, cOdd, 4);
    const __m128i m03 = _mm_unpacklo_epi32(even.metric, odd.metric), m47 = _mm_unpackhi_epi32(even.metric, odd.metric);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(r->metric), m03);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(r->metric + 4), m47);
    const __m128i p16 = _mm_packs_epi32(_mm_unpacklo_epi32(even.point, odd.point),
                                        _mm_unpackhi_epi32(even.point, odd.point));
    const __m128i f16 = _mm_packs_epi32(_mm_unpacklo_epi32(even.from, odd.from),
                                        _mm_unpackhi_epi32(even.from, odd.from));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(points), _mm_packus_epi16(p16, p16));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(predecessors), _mm_packus_epi16(f16, f16));
    // The best state: the least metric, the lowest state of those that have it.
    __m128i least = pick(below(m47, m03), m47, m03);
    least = pick(below(_mm_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)), least),
                 _mm_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)), least);
    least = pick(below(_mm_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)), least),
                 _mm_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)), least);
    const int at = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(m03, least))) |
                   _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(m47, least))) << 4;
    return __builtin_ctz(static_cast<unsigned>(at));
}
#else
// (old state, subset) candidates of each new state, tried in this order.
constexpr uint8_t kTrellis[8][4][2] = {
    {{0, 0}, {1, 2}, {2, 6}, {3, 4}}, {{4, 1}, {5, 7}, {6, 3}, {7, 5}},
    {{0, 2}, {1, 0}, {2, 4}, {3, 6}}, {{4, 7}, {5, 1}, {6, 5}, {7, 3}},
    {{0, 6}, {1, 4}, {2, 0}, {3, 2}}, {{4, 5}, {5, 3}, {6, 7}, {7, 1}},
    {{0, 4}, {1, 6}, {2, 2}, {3, 0}}, {{4, 3}, {5, 5}, {6, 1}, {7, 7}},
};

int32_t trellisStep(V17RxState *r, int32_t i, int32_t q, const uint8_t *row, int32_t region, uint8_t *points,
                    uint8_t *predecessors) {
    int32_t cand[8];
    uint32_t bm[8];
    for (int32_t k = 0; k < 8; k++) {
        cand[k] = row[k];
        bm[k] = static_cast<uint32_t>(iabs(i - r->x[cand[k]]) + iabs(q - r->y[cand[k]]));
    }
    for (int32_t j = 0; j < 4; j++) {
        const int32_t k = 2 * j + (region & 1);
        const int32_t c = row[8 + j];
        const uint32_t d = static_cast<uint32_t>(iabs(i - r->x[c]) + iabs(q - r->y[c]));
        const bool take = d < bm[k];
        bm[k] = take ? d : bm[k];
        cand[k] = take ? c : cand[k];
    }
    uint32_t old[8];
    for (int32_t s = 0; s < 8; s++) old[s] = r->metric[s] - (r->metric[s] >> 4);
    // The selections are written as conditional moves: which candidate wins is data, and
    // branches on it would mispredict half the time.
    for (int32_t n = 0; n < 8; n++) {
        int32_t t = 0;
        uint32_t best = old[kTrellis[n][0][0]] + bm[kTrellis[n][0][1]];
        for (int32_t u = 1; u < 4; u++) {
            const uint32_t sum = old[kTrellis[n][u][0]] + bm[kTrellis[n][u][1]];
            const bool take = sum < best;
            best = take ? sum : best;
            t = take ? u : t;
        }
        r->metric[n] = best;
        points[n] = static_cast<uint8_t>(cand[kTrellis[n][t][1]]);
        predecessors[n] = kTrellis[n][t][0];
    }
    // The best state: the least metric, the lowest state of those that have it.
    int32_t best = 0;
    for (int32_t n = 1; n < 8; n++) best = r->metric[n] < r->metric[best] ? n : best;
    return best;
}
#endif

// Extends every state's path by the step just taken (each new state continues its
// predecessor's path) and returns the point kDecisionDelay symbols back on the best path: the
// point the traceback from `best` through the predecessors would find.
inline int32_t extendPaths(V17RxState *r, const uint8_t *points, const uint8_t *predecessors, int32_t best) {
    for (auto &row : r->pathRows) {
        uint8_t moved[8];
        for (int32_t n = 0; n < 8; n++) moved[n] = row[predecessors[n]];
        for (int32_t n = 0; n < 8; n++) row[n] = moved[n];
    }
    const int32_t head = (r->pathHead - 1) & 15;
    for (int32_t n = 0; n < 8; n++) r->pathRows[head][n] = points[n];
    r->pathHead = head;
    return r->pathRows[(head + kDecisionDelay) & 15][best];
}

#if defined(__x86_64__)
#define V17_AVX2 __attribute__((target("avx2")))

// The byte shuffle that brings 32-bit lanes a to d of each half into lanes 0 to 3 of the low
// half, e to h into those of the high half.
V17_AVX2 inline __m256i laneOrder(int a, int b, int c, int d, int e, int f, int g, int h) {
    auto lane = [](int k) { return static_cast<int32_t>(0x03020100u + 0x04040404u * static_cast<uint32_t>(k)); };
    return _mm256_setr_epi32(lane(a), lane(b), lane(c), lane(d), lane(e), lane(f), lane(g), lane(h));
}

// Candidate row U of the add-compare-select over all eight new states, held in lanes 0, 2, 4,
// 6, 1, 3, 5, 7: the even new states come from old states 0 to 3, the odd ones from 4 to 7, so
// a row's sums are one old metric per half plus a shuffle of that half's branch metrics.
// `packed` holds each new state's point (byte 0) and predecessor (byte 1), so that one blend
// moves both. A row replaces the choice only where its sum is strictly smaller (unsigned).
template <int U>
[[gnu::always_inline]] V17_AVX2 inline void acsRowAvx2(__m256i old, __m256i bm, __m256i cand, __m256i order,
                                                       __m256i *metric, __m256i *packed) {
    const __m256i sum = _mm256_add_epi32(_mm256_shuffle_epi32(old, U * 0x55), _mm256_shuffle_epi8(bm, order));
    const __m256i from = _mm256_setr_epi32(U << 8, U << 8, U << 8, U << 8, (4 + U) << 8, (4 + U) << 8,
                                           (4 + U) << 8, (4 + U) << 8);
    const __m256i point = _mm256_or_si256(_mm256_shuffle_epi8(cand, order), from);
    if (U == 0) {
        *metric = sum;
        *packed = point;
        return;
    }
    const __m256i keep = _mm256_cmpeq_epi32(_mm256_max_epu32(sum, *metric), sum);
    *metric = _mm256_min_epu32(sum, *metric);
    *packed = _mm256_blendv_epi8(point, *packed, keep);
}

// The trellis step and the survivor memory's update in one, all eight states to a register;
// the decided point. The same results as trellisStep and extendPaths.
[[gnu::always_inline]] V17_AVX2 inline int32_t decodeAvx2(V17RxState *r, int32_t i, int32_t q, int32_t region) {
    const __m256i vi = _mm256_set1_epi32(i), vq = _mm256_set1_epi32(q);
    const int16_t *xy = r->laneXy + 24 * region;
    const uint8_t *pt = r->lanePoints + 16 * region;
    // Lanes 0 to 3: the candidates of the even subsets, 4 to 7 those of the odd ones; the
    // second candidates (of the region's parity) in both halves.
    const __m256i x = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(xy)));
    const __m256i y = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(xy + 12)));
    const __m128i xAlt4 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(xy + 8));
    const __m128i yAlt4 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(xy + 20));
    const __m256i xAlt = _mm256_cvtepi16_epi32(_mm_unpacklo_epi64(xAlt4, xAlt4));
    const __m256i yAlt = _mm256_cvtepi16_epi32(_mm_unpacklo_epi64(yAlt4, yAlt4));
    __m256i cand = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pt)));
    int32_t alt4;
    __builtin_memcpy(&alt4, pt + 8, sizeof alt4);
    const __m256i candAlt = _mm256_cvtepu8_epi32(_mm_set1_epi32(alt4));
    __m256i bm = _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(vi, x)), _mm256_abs_epi32(_mm256_sub_epi32(vq, y)));
    const __m256i bmAlt =
        _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(vi, xAlt)), _mm256_abs_epi32(_mm256_sub_epi32(vq, yAlt)));
    // Under a mask of the region's parity: the parity is the received point's, and a branch on
    // it would mispredict every other symbol.
    const __m256i half = _mm256_cmpeq_epi32(_mm256_set1_epi32(region & 1), _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
    const __m256i altBelow = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(bmAlt, bm), bmAlt), half);
    bm = _mm256_blendv_epi8(bm, bmAlt, altBelow);
    cand = _mm256_blendv_epi8(cand, candAlt, altBelow);

    __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r->metric));
    old = _mm256_sub_epi32(old, _mm256_srli_epi32(old, 4));
    // The subsets of row u for states 0, 2, 4, 6: (0, 2, 6, 4), (2, 0, 4, 6), (6, 4, 0, 2),
    // (4, 6, 2, 0); for states 1, 3, 5, 7: (1, 7, 5, 3), (7, 1, 3, 5), (3, 5, 7, 1), (5, 3, 1, 7).
    __m256i metric, packed;
    acsRowAvx2<0>(old, bm, cand, laneOrder(0, 1, 3, 2, 0, 3, 2, 1), &metric, &packed);
    acsRowAvx2<1>(old, bm, cand, laneOrder(1, 0, 2, 3, 3, 0, 1, 2), &metric, &packed);
    acsRowAvx2<2>(old, bm, cand, laneOrder(3, 2, 0, 1, 1, 2, 3, 0), &metric, &packed);
    acsRowAvx2<3>(old, bm, cand, laneOrder(2, 3, 1, 0, 2, 1, 0, 3), &metric, &packed);
    const __m256i natural = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    metric = _mm256_permutevar8x32_epi32(metric, natural);
    packed = _mm256_permutevar8x32_epi32(packed, natural);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(r->metric), metric);

    // The best state: the least metric, the lowest state of those that have it.
    __m256i least = _mm256_min_epu32(metric, _mm256_permute2x128_si256(metric, metric, 1));
    least = _mm256_min_epu32(least, _mm256_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)));
    least = _mm256_min_epu32(least, _mm256_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)));
    const int32_t best =
        __builtin_ctz(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(metric, least)))));

    // Points in bytes 0 to 7, predecessors in 8 to 15.
    const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, 1,
                                            5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i bytes = _mm256_shuffle_epi8(packed, gather);
    const __m128i steps = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    // Row n of a register pair moves through the predecessors: byte n of each row takes byte
    // predecessors[n] of the same row.
    const __m128i move = _mm_add_epi8(_mm_unpackhi_epi64(steps, steps), _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8,
                                                                                        8, 8, 8, 8, 8));
    const __m256i move2 = _mm256_broadcastsi128_si256(move);
    // The decision is read from the rows before they move (the best state's predecessor's
    // point one row less deep), not from the rows just stored: a load of a byte the wide
    // stores are still writing would wait for them.
    const int32_t from = _mm_cvtsi128_si32(_mm_shuffle_epi8(steps, _mm_set1_epi8(static_cast<char>(8 + best)))) & 7;
    const int32_t head = (r->pathHead - 1) & 15;
    const int32_t decided = r->pathRows[(head + kDecisionDelay) & 15][from];
    auto *rows = reinterpret_cast<__m256i *>(r->pathRows);
    for (int32_t k = 0; k < 4; k++)
        _mm256_storeu_si256(rows + k, _mm256_shuffle_epi8(_mm256_loadu_si256(rows + k), move2));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(r->pathRows[head]), steps);
    r->pathHead = head;
    return decided;
}
#endif

void SaveEqualiser(V17RxState *r, VxxRxState *st) { r->savedCount = vxx_rx_SaveFIR(st, r->savedI, r->savedQ); }

// The data acceptor after the slicer: the end of the signal, and the equaliser saved once a
// second while it lasts.
[[gnu::always_inline]] inline int afterDataSymbol(V17RxState *r, VxxRxState *st) {
    if (st->level > static_cast<uint32_t>(r->lowThreshold)) {
        r->lowCount = 0;
        vxxSaveEqualiserEvery(r, st, kSaveEvery);
    } else if (++r->lowCount > kWeakSymbols) {
        return -1;
    }
    return 0;
}

int Data_Acceptor(VxxRxState *st) {
    auto *r = static_cast<V17RxState *>(st->acceptorContext);
    Data_Slicer(r, st);
    return afterDataSymbol(r, st);
}

// Installs the data acceptor this processor runs fastest: Data_Acceptor, or one built for AVX2
// with its slicer in it.
void setDataAcceptor(V17RxState *r, VxxRxState *st);

void timingState(V17RxState *r, VxxRxState *st, int32_t pos) {
    VxxQamState *m = &st->qam;
    r->tI[pos & 7] = 4 * m->i;
    r->tQ[pos & 7] = 4 * m->q;
    setDecision(m, m->i, m->q, 0, 0);
    if ((pos & 7) != 7 || pos <= 60) return;
    int32_t best = 0;
    for (int32_t a = 0; a < 3; a++) {
        const int32_t d = vxxMag(r->tI[7 - a] - r->tI[4 - a], r->tQ[7 - a] - r->tQ[4 - a]);
        if (d > best) {
            best = d;
            st->sampleInSymbol = a;
        }
    }
    st->samplesPerSymbol = 3;
    r->position = 0;
    r->state = V17_ST_AB;
    vxx_rx_CorrectGain(st, 5632, best >> 2);
}

void alternationState(V17RxState *r, VxxRxState *st, int32_t pos) {
    VxxQamState *m = &st->qam;
    const int32_t mag = vxxMag(m->i, m->q);
    bool larger;
    if (r->rotation & 1) {
        setDecision(m, -kTrainCoord, -kTrainCoord, kTrainCell, kTrainCell);
        r->magB = mag;
        larger = mag >= r->magA;
    } else {
        setDecision(m, kTrainCoord, -kTrainCoord, kTrainCell, kTrainCell);
        r->magA = mag;
        larger = mag >= r->magB;
    }
    if (pos <= 45 && larger) {
        const int64_t p = (static_cast<int64_t>(m->dI) * m->q - static_cast<int64_t>(m->dQ) * m->i) *
                          Odd_Dv_Table[20 * kTrainCell + kTrainCell];
        st->carrierPhase += static_cast<uint32_t>(p);
    }
    if (pos <= 1) {
        st->flags |= VXX_FLAG_TIMING;
        vxx_rx_SetBECM(st, 4);
    }
    if (pos == 16) {
        st->flags |= VXX_FLAG_AGC;
        vxx_rx_SetSlowAgc(st, !(r->flags & V17_FLAG_SHORT_TRAIN));
    }
    if (pos == 45) {
        st->flags |= VXX_FLAG_CARRIER;
        vxx_rx_SetBECM(st, 5);
    }
    if (pos <= 60) return;
    const int32_t e = iabs(m->i - m->twoBackI) + iabs(m->q - m->twoBackQ);
    const int32_t average = r->counter;
    r->counter = average - (average >> 4) + (e >> 4);
    if (pos > 100 && (e > 4 * average || pos > 250)) {
        fourPoint(m);
        r->counter = 0;
        r->position = 0;
        r->state = (r->flags & V17_FLAG_SHORT_SEG2) ? V17_ST_SHORT : V17_ST_LONG;
    }
}

int Hs_Acceptor(VxxRxState *st) {
    auto *r = static_cast<V17RxState *>(st->acceptorContext);
    VxxQamState *m = &st->qam;
    const int32_t pos = ++r->position;
    r->rotation <<= 1;
    if (static_cast<int64_t>(st->previousI) * m->q < static_cast<int64_t>(st->previousQ) * m->i) r->rotation |= 1;
    switch (r->state) {
    case V17_ST_TIMING: timingState(r, st, pos); break;
    case V17_ST_AB: alternationState(r, st, pos); break;
    case V17_ST_LONG:
        fourPoint(m);
        if (pos <= 1) {
            st->flags |= VXX_FLAG_EQ | VXX_FLAG_EQ_ALL | VXX_FLAG_ERR_SCALE;
            vxx_rx_SetScaling(st, 3982, 512, 256, 2816);
            vxx_rx_SetSlowAgc(st, 0);
        }
        if (pos == 1500) {
            vxx_rx_SetScaling(st, 3982, 128, 256, 2816);
            vxx_rx_SetSlowAgc(st, 1);
        }
        if (pos > 2700) {
            SetRxParameters(r, st);
            SaveEqualiser(r, st);
            r->state = V17_ST_FIRST_DATA;
            r->counter = 0;
            r->position = 0;
        }
        break;
    case V17_ST_SHORT:
        fourPoint(m);
        if (pos <= 1) {
            st->flags |= VXX_FLAG_EQ | VXX_FLAG_EQ_ALL | VXX_FLAG_ERR_SCALE;
            vxx_rx_SetScaling(st, 3982, 256, 256, 2816);
            vxx_rx_SetSlowAgc(st, 1);
        }
        if (pos > 33) {
            SetRxParameters(r, st);
            r->state = V17_ST_FIRST_DATA;
            r->counter = 0;
            r->position = 0;
        }
        break;
    case V17_ST_FIRST_DATA:
        if (Double_Slicer(r, st) != 0) {
            if (++r->counter > 2) {
                r->state = V17_ST_SETTLE;
                r->position = 3;
                r->counter = kSettle;
            }
        } else {
            r->counter = 0;
        }
        break;
    case V17_ST_SETTLE:
        Data_Slicer(r, st);
        if (pos >= kSettle) {
            setDataAcceptor(r, st);
            vxx_rx_ToDataMode(st);
            r->state = V17_ST_DATA;
            r->position = 0;
            r->counter = 0;
        }
        break;
    default: break;
    }
    return 0;
}

}  // namespace

void SetRxParameters(V17RxState *r, VxxRxState *st) {
    const V17Rate &p = kRates[r->type - HDM_MT_V17_7200];
    r->bitsPerSymbol = p.bitsPerSymbol;
    r->largestCell = p.largestCell;
    r->cornerLimit = p.cornerLimit;
    r->trainCell1 = p.cell1;
    r->trainCell2 = p.cell2;
    r->trainCoord1 = p.coord1;
    r->trainCoord2 = p.coord2;
    r->x = p.x;
    r->y = p.y;
    r->cellMap = p.cellMap;
    r->candidates = p.candidates;
    r->laneXy = p.laneXy;
    r->lanePoints = p.lanePoints;
    vxx_rx_SetScaling(st, p.reference, 128, 256, 256);
    st->carrierPhase -= p.carrierTurn;
    r->lowThreshold = p.lowThreshold;
    r->lowCount = 0;
}

int32_t Double_Slicer(V17RxState *r, VxxRxState *st) {
    VxxQamState *m = &st->qam;
    int32_t ax, ay;
    gridDecision(r, m, &ax, &ay);
    const bool sameSign = (m->i < 0) == (m->q < 0);
    const int32_t cellX = sameSign ? r->trainCell1 : r->trainCell2;
    const int32_t cellY = sameSign ? r->trainCell2 : r->trainCell1;
    if (ax != cellX && ax != cellX + 1) return 1;
    if (ay != cellY && ay != cellY + 1) return 1;
    const int32_t cx = (sameSign ? r->trainCoord1 : r->trainCoord2) * (m->i < 0 ? -1 : 1);
    const int32_t cy = (sameSign ? r->trainCoord2 : r->trainCoord1) * (m->q < 0 ? -1 : 1);
    if (vxxMag(m->i - m->dI, m->q - m->dQ) < vxxMag(m->i - cx, m->q - cy)) return 1;
    m->dI = cx;
    m->dQ = cy;
    return 0;
}

namespace {

// The grid decision and the decoder's region of the received point.
[[gnu::always_inline]] inline int32_t regionOf(V17RxState *r, VxxQamState *m) {
    int32_t ax, ay;
    gridDecision(r, m, &ax, &ay);
    ax = withSign(ax, signOf(m->i));
    ay = withSign(ay, signOf(m->q));
    return r->cellMap[(ay + 7) * 16 + ax + 7];
}

// The bits of the decided point: Q1 Q2 differentially decoded, then descrambled.
[[gnu::always_inline]] inline void deliver(V17RxState *r, int32_t point) {
    const int32_t v = point >> 1;
    const int32_t q12 = de[4 * (r->previousBits & 3) + (v & 3)];
    r->previousBits = v;
    descramble(r, static_cast<uint32_t>((v & 0xFC) | q12));
}

using SlicerFn = void (*)(V17RxState *, VxxRxState *);

#if defined(__x86_64__)
[[gnu::always_inline]] V17_AVX2 inline void sliceAvx2(V17RxState *r, VxxRxState *st) {
    VxxQamState *m = &st->qam;
    const int32_t region = regionOf(r, m);
    deliver(r, decodeAvx2(r, m->i, m->q, region));
}

V17_AVX2 void dataSlicerAvx2(V17RxState *r, VxxRxState *st) { sliceAvx2(r, st); }

// Data_Acceptor with the AVX2 slicer in it, in two parts: the grid decision, which the loop
// updates need, and the trellis decoder and the bits after those updates (dataDecoderAvx2), so
// that the next symbol's outputs need not wait behind the decoder's work.
V17_AVX2 int dataAcceptorAvx2(VxxRxState *st) {
    auto *r = static_cast<V17RxState *>(st->acceptorContext);
    r->region = regionOf(r, &st->qam);
    return afterDataSymbol(r, st);
}

V17_AVX2 int dataDecoderAvx2(VxxRxState *st) {
    auto *r = static_cast<V17RxState *>(st->acceptorContext);
    deliver(r, decodeAvx2(r, st->qam.i, st->qam.q, r->region));
    return 0;
}

// The hook of the symbol in which the training acceptor hands over: that symbol was decoded
// whole by the training acceptor, so the decoder takes over from the next one.
V17_AVX2 int startDecoderAvx2(VxxRxState *st) {
    st->afterLoops = dataDecoderAvx2;
    return 0;
}
#endif

// The decoder this processor runs fastest, and the data acceptor around it, chosen once.
struct V17Slicer {
    SlicerFn run;
    VxxAcceptor accept, afterLoops;
};

V17Slicer pickSlicer() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {dataSlicerAvx2, dataAcceptorAvx2, startDecoderAvx2};
#endif
    return {v17DataSlicerPortable, Data_Acceptor, nullptr};
}

const V17Slicer &v17Slicer() {
    static const V17Slicer slicer{pickSlicer()};
    return slicer;
}

void setDataAcceptor(V17RxState *r, VxxRxState *st) {
    vxx_rx_SetSplitAcceptor(st, v17Slicer().accept, v17Slicer().afterLoops, r);
}

}  // namespace

void v17DataSlicerPortable(V17RxState *r, VxxRxState *st) {
    VxxQamState *m = &st->qam;
    const int32_t region = regionOf(r, m);
    uint8_t points[8], predecessors[8];
    const int32_t best = trellisStep(r, m->i, m->q, r->candidates + 12 * region, region, points, predecessors);
    deliver(r, extendPaths(r, points, predecessors, best));
}

void Data_Slicer(V17RxState *r, VxxRxState *st) { v17Slicer().run(r, st); }

int v17DataSlicerAvx2(V17RxState *r, VxxRxState *st) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        dataSlicerAvx2(r, st);
        return 0;
    }
#endif
    (void)r, (void)st;
    return -1;
}

void v17_Init(V17RxState *r, VxxRxState *st, int32_t opaque, int32_t type, int32_t options, int32_t k,
              void *owner, HdmRxPutBit putBit) {
    r->putBit = putBit;
    r->owner = owner;
    r->demod = st;
    r->opaque = opaque;
    r->type = type;
    r->flags = 0;
    if (options & HDM_RX_OPT_SHORT_TRAIN) r->flags |= V17_FLAG_SHORT_TRAIN;
    if (!(options & HDM_RX_OPT_LONG_TRAIN)) r->flags |= V17_FLAG_SHORT_SEG2;
    vxx_rx_Init(st, 2401, 1800, k, VXX_OPT_PRESET);
    vxx_rx_SetAcceptor(st, Hs_Acceptor, r);
    vxx_rx_SetScaling(st, 3982, 512, 128, 2816);
    if (r->flags & V17_FLAG_SHORT_TRAIN)
        vxx_rx_SetFIR(st, r->savedI, r->savedQ, r->savedCount);
    else
        SaveEqualiser(r, st);
    r->counter = 0;
    r->position = 0;
    r->state = V17_ST_TIMING;
    r->lowThreshold = 191;
    r->lowCount = 0;
    r->metric[0] = 0;
    for (int32_t s = 1; s < 8; s++) r->metric[s] = 100;
    for (auto &row : r->pathRows)
        for (uint8_t &p : row) p = 0;
    r->pathHead = 0;
    st->samplesPerSymbol = 0;
    // Until the rate is set the slicers see the training scale.
    r->largestCell = kTrainCell;
    r->cornerLimit = kTrainCell;
}

}  // namespace tarvik
