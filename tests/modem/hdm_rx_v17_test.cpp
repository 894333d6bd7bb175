// The V.17 trellis decoder and its tables: noise-free coded sequences decode 15 symbols late,
// the tie and corner rules, and the generated tables against the rules they are made by.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {
namespace {

constexpr int32_t kTypes[] = {HDM_MT_V17_7200, HDM_MT_V17_9600, HDM_MT_V17_12000, HDM_MT_V17_14400};

// new state by (old state, subset), the decoder's trellis read the other way.
constexpr uint8_t kTrellis[8][4][2] = {
    {{0, 0}, {1, 2}, {2, 6}, {3, 4}}, {{4, 1}, {5, 7}, {6, 3}, {7, 5}},
    {{0, 2}, {1, 0}, {2, 4}, {3, 6}}, {{4, 7}, {5, 1}, {6, 5}, {7, 3}},
    {{0, 6}, {1, 4}, {2, 0}, {3, 2}}, {{4, 5}, {5, 3}, {6, 7}, {7, 1}},
    {{0, 4}, {1, 6}, {2, 2}, {3, 0}}, {{4, 3}, {5, 5}, {6, 1}, {7, 7}},
};

int nextState(int old, int subset) {
    for (int n = 0; n < 8; n++)
        for (const auto &c : kTrellis[n])
            if (c[0] == old && c[1] == subset) return n;
    return -1;
}

struct Decoder {
    std::unique_ptr<VxxRxState> st = std::make_unique<VxxRxState>();
    std::unique_ptr<V17RxState> r = std::make_unique<V17RxState>();
    std::vector<uint8_t> bits;

    static long put(void *owner, int bit) {
        static_cast<Decoder *>(owner)->bits.push_back(static_cast<uint8_t>(bit));
        return 0;
    }
    explicit Decoder(int32_t type) {
        *st = VxxRxState{};
        *r = V17RxState{};
        r->type = type;
        r->putBit = put;
        r->owner = this;
        r->demod = st.get();
        for (int s = 1; s < 8; s++) r->metric[s] = 100;
        SetRxParameters(r.get(), st.get());
    }
    void symbol(int32_t i, int32_t q) {
        st->qam.i = i;
        st->qam.q = q;
        Data_Slicer(r.get(), st.get());
    }
};

// A V.17 coder as the line sees it: scrambler, differential coding of Q1 Q2, the 8-state code.
struct Coder {
    int bps;
    uint32_t scr = 0;  // the scrambled bits, newest in bit 0
    int diff = 0;      // Y1 + 2 Y2
    int state = 0;
    int point(const uint8_t *data) {
        int q = 0;
        for (int j = 0; j < bps; j++) {
            const int out = data[j] ^ ((scr >> 17) & 1) ^ ((scr >> 22) & 1);
            scr = (scr << 1) | static_cast<uint32_t>(out);
            q |= out << j;
        }
        diff = (diff + (q & 3)) & 3;
        const int y0 = state >= 4;
        const int subset = y0 | (diff << 1);
        state = nextState(state, subset);
        return subset | ((q >> 2) << 3);
    }
};

// Noise-free coded sequences at every rate: each symbol's bits come out exactly 15 symbols later
// (compared once the descrambler holds only real bits).
TEST(V17Trellis, NoiseFreeSequencesDecodeFifteenSymbolsLate) {
    for (int32_t type : kTypes) {
        SCOPED_TRACE(type);
        Decoder d(type);
        Coder c{d.r->bitsPerSymbol};
        const int bps = c.bps;
        std::mt19937 rng(static_cast<uint32_t>(type));
        std::vector<uint8_t> sent;
        constexpr int kSymbols = 3000;
        for (int n = 0; n < kSymbols; n++) {
            uint8_t data[6];
            for (int j = 0; j < bps; j++) data[j] = static_cast<uint8_t>(rng() & 1);
            sent.insert(sent.end(), data, data + bps);
            const int p = c.point(data);
            d.symbol(d.r->x[p], d.r->y[p]);
        }
        ASSERT_EQ(d.bits.size(), sent.size());
        const size_t delay = static_cast<size_t>(15 * bps);
        size_t errors = 0;
        for (size_t k = 10 * static_cast<size_t>(bps); k + delay < sent.size(); k++) errors += d.bits[k + delay] != sent[k];
        EXPECT_EQ(errors, 0u);
        size_t oneEarly = 0;
        for (size_t k = 10 * static_cast<size_t>(bps); k + delay - bps < sent.size(); k++)
            oneEarly += d.bits[k + delay - bps] != sent[k];
        EXPECT_GT(oneEarly, 0u);
    }
}

// The AVX2 build of the decoder against the portable one, step by step on noisy points: the
// metrics, the survivor memory and the bits agree. The points reach far past the constellation,
// where the distances pass 31 bits and only their unsigned order decides; the metrics start
// unequal so that their decay matters too.
TEST(V17Trellis, Avx2BuildAgreesWithPortable) {
    for (int32_t type : kTypes) {
        SCOPED_TRACE(type);
        Decoder portable(type), avx2(type);
        for (int s = 0; s < 8; s++) portable.r->metric[s] = avx2.r->metric[s] = 1000u * static_cast<uint32_t>(s * s);
        std::mt19937 rng(static_cast<uint32_t>(type) * 7u);
        std::uniform_int_distribution<int32_t> near(-4096, 4096), far(INT32_MIN, INT32_MAX);
        for (int n = 0; n < 4000; n++) {
            const bool wild = n % 97 == 0;
            const int32_t i = wild ? far(rng) : near(rng), q = wild ? far(rng) : near(rng);
            portable.st->qam.i = avx2.st->qam.i = i;
            portable.st->qam.q = avx2.st->qam.q = q;
            v17DataSlicerPortable(portable.r.get(), portable.st.get());
            if (v17DataSlicerAvx2(avx2.r.get(), avx2.st.get()) != 0) GTEST_SKIP() << "no AVX2";
            ASSERT_EQ(0, std::memcmp(portable.r->metric, avx2.r->metric, sizeof avx2.r->metric)) << n;
            ASSERT_EQ(0, std::memcmp(portable.r->pathRows, avx2.r->pathRows, sizeof avx2.r->pathRows)) << n;
            ASSERT_EQ(portable.r->pathHead, avx2.r->pathHead);
        }
        EXPECT_EQ(portable.bits, avx2.bits);
    }
}

// The grid decision the loops see: limited to the largest cell, and at 9600 (corner limit 2)
// a point beyond (5, 5) in both coordinates keeps its larger coordinate and limits the other.
TEST(V17Trellis, GridDecisionAndCornerRule) {
    struct Case {
        int32_t type, i, q;
        int32_t dI, dQ, dx, dy;
    } const cases[] = {
        {HDM_MT_V17_9600, 1400, 1300, 1280, 768, 3, 2},      // both beyond 5: |I| larger
        {HDM_MT_V17_9600, -1300, 1400, -768, 1280, 2, 3},    // |Q| larger
        {HDM_MT_V17_9600, 1300, -1300, 1280, -768, 3, 2},    // equal: Q limited
        {HDM_MT_V17_9600, 1300, 500, 1280, 256, 3, 1},       // one coordinate beyond: no rule
        {HDM_MT_V17_9600, 9000, 10, 1280, 256, 3, 1},        // far out: the largest cell
        {HDM_MT_V17_7200, 0, 0, 256, 256, 1, 1},             // zero counts positive, cell at least 1
        {HDM_MT_V17_14400, 2800, 2600, 2816, 1792, 6, 4},
        {HDM_MT_V17_12000, 2800, 2600, 1792, 1792, 4, 4},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type * 100000 + k.i);
        Decoder d(k.type);
        d.symbol(k.i, k.q);
        const VxxQamState &m = d.st->qam;
        EXPECT_EQ(m.dI, k.dI);
        EXPECT_EQ(m.dQ, k.dQ);
        EXPECT_EQ(m.dx, k.dx);
        EXPECT_EQ(m.dy, k.dy);
    }
}

// Equal path sums keep the first candidate of the row: at the origin of the 7200 constellation
// the four nearest points (one each of subsets 0, 3, 4, 7) are equally far, and with equal old
// metrics new state 0 keeps (0, subset 0) over (3, subset 4), new state 1 (5, 7) over (6, 3), new
// state 6 (0, 4) over (3, 0) and new state 7 (4, 3) over (7, 7).
TEST(V17Trellis, EqualSumsKeepTheEarlierCandidate) {
    Decoder d(HDM_MT_V17_7200);
    for (auto &m : d.r->metric) m = 0;
    // Each state's newest point names the state, so that one row further back on a path after
    // the step names the path's predecessor.
    const int head = d.r->pathHead;
    for (int n = 0; n < 8; n++) d.r->pathRows[head][n] = static_cast<uint8_t>(n);
    d.symbol(0, 0);
    const uint8_t *points = d.r->pathRows[d.r->pathHead];
    const uint8_t *predecessors = d.r->pathRows[(d.r->pathHead + 1) & 15];
    struct Want {
        int state, old, point;
    } const wants[] = {{0, 0, 8}, {6, 0, 12}, {1, 5, 15}, {7, 4, 11}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.state);
        EXPECT_EQ(predecessors[w.state], w.old);
        EXPECT_EQ(points[w.state], w.point);
    }
    EXPECT_EQ(d.r->metric[0], 512u);
    EXPECT_EQ(d.r->pathHead, (head - 1) & 15);
}

// The tables: the listed and telling points, the cell map at every reachable cell, and the
// candidate rows by the nearest-point rules (also as the decoder's lanes take them).
TEST(V17Tables, FollowTheirRules) {
    Decoder d7(HDM_MT_V17_7200), d9(HDM_MT_V17_9600), d12(HDM_MT_V17_12000), d14(HDM_MT_V17_14400);
    EXPECT_EQ(d7.r->x[6], -768);
    EXPECT_EQ(d7.r->y[6], -256);
    EXPECT_EQ(d9.r->x[27], 1280);
    EXPECT_EQ(d9.r->y[27], -768);
    const int tell12[][3] = {{0, 7, 1}, {1, -5, -1}, {16, 7, -7}, {23, 7, 7}};
    for (const auto &t : tell12) EXPECT_TRUE(d12.r->x[t[0]] == 256 * t[1] && d12.r->y[t[0]] == 256 * t[2]) << t[0];
    const int tell14[][3] = {{0, -5, -11}, {1, 7, 11}, {8, -9, -7}, {16, -1, -7}};
    for (const auto &t : tell14) EXPECT_TRUE(d14.r->x[t[0]] == 256 * t[1] && d14.r->y[t[0]] == 256 * t[2]) << t[0];

    for (Decoder *d : {&d7, &d9, &d12, &d14}) {
        const V17RxState &r = *d->r;
        const int points = 8 << (r.bitsPerSymbol - 2);
        SCOPED_TRACE(points);
        // every reachable cell is the point at its centre
        for (int ay = -r.largestCell; ay <= r.largestCell; ay++)
            for (int ax = -r.largestCell; ax <= r.largestCell; ax++) {
                if (ax == 0 || ay == 0) continue;
                if (std::abs(ax) > r.cornerLimit && std::abs(ay) > r.cornerLimit) continue;
                const int p = r.cellMap[(ay + 7) * 16 + ax + 7];
                EXPECT_EQ(r.x[p], (2 * std::abs(ax) - 1) * 256 * (ax < 0 ? -1 : 1));
                EXPECT_EQ(r.y[p], (2 * std::abs(ay) - 1) * 256 * (ay < 0 ? -1 : 1));
            }
        for (int p = 0; p < points; p++) {
            const uint8_t *row = r.candidates + 12 * p;
            auto d2 = [&](int c) {
                const int64_t dx = r.x[c] - r.x[p], dy = r.y[c] - r.y[p];
                return dx * dx + dy * dy;
            };
            for (int k = 0; k < 8; k++) {
                ASSERT_EQ(row[k] & 7, k);
                for (int c = k; c < points; c += 8) EXPECT_TRUE(d2(c) > d2(row[k]) || (d2(c) == d2(row[k]) && c >= row[k]));
            }
            // the same rows in the decoder's lane order
            const int lanes[12] = {0, 2, 4, 6, 1, 3, 5, 7, 8, 9, 10, 11};
            for (int l = 0; l < 12; l++) {
                EXPECT_EQ(r.lanePoints[16 * p + l], row[lanes[l]]);
                EXPECT_EQ(r.laneXy[24 * p + l], r.x[row[lanes[l]]]);
                EXPECT_EQ(r.laneXy[24 * p + 12 + l], r.y[row[lanes[l]]]);
            }
            for (int j = 0; j < 4; j++) {
                const int k = 2 * j + (p & 1);
                const int second = row[8 + j];
                ASSERT_EQ(second & 7, k);
                ASSERT_NE(second, row[k]);
                for (int c = k; c < points; c += 8) {
                    if (c == row[k]) continue;
                    EXPECT_TRUE(d2(c) > d2(second) || (d2(c) == d2(second) && c >= second));
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarvik
