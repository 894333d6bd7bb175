#include "modem/hdm_tx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "modem/hdm_tx_int.h"
#include "tests/modem/support/modem_peer.h"

namespace tarvik {
namespace {

using modemtest::levelDbm0;
using modemtest::oursToLine;
using modemtest::PatternSource;
using modemtest::patternGetBit;

// A bit source that hands out `bits`, then `end` for ever, and counts the calls.
struct ScriptSource {
    std::vector<int> bits;
    int end = HDM_TX_BIT_END;
    size_t next = 0;
    int calls = 0;
};

int scriptGetBit(void *context) {
    auto *s = static_cast<ScriptSource *>(context);
    s->calls++;
    return s->next < s->bits.size() ? s->bits[s->next++] : s->end;
}

struct TxRun {
    std::vector<int16_t> samples;
    int result = 99;
};

// Runs the transmitter to its end in requests of `chunk` samples.
TxRun runToEnd(HdmTx *tx, int chunk) {
    TxRun r;
    std::vector<int16_t> buf(static_cast<size_t>(chunk));
    for (;;) {
        int32_t written = -1;
        const int rc = HDM_TX_Modulate(tx, buf.data(), chunk, &written);
        r.samples.insert(r.samples.end(), buf.begin(), buf.begin() + written);
        if (rc != 1 || r.samples.size() > (1u << 24)) {
            r.result = rc;
            return r;
        }
    }
}

// ---- Tables ---------------------------------------------------------------------------------

TEST(HdmTxTables, SineAndLevelMultipliers) {
    for (int i = 0; i < 1024; i++) {
        ASSERT_EQ(hdmTxSine[i], std::lround(16384.0 * std::sin(2.0 * M_PI * i / 1024.0))) << i;
    }
    for (int n = 0; n < 35; n++) {
        ASSERT_EQ(dBm0_muls[n], std::lround(16384.0 * std::pow(10.0, -n / 20.0))) << n;
    }
    // The tone level the modem driver asks for: 6 dB below the reference.
    EXPECT_EQ(dBm0_muls[6], 8211);
    EXPECT_EQ(HDM_TX_MaxSpeed(), HDM_MT_V17_14400);
}

struct ShapeCase {
    const char *name;
    const int16_t *table;
    int positions;
    std::vector<double> amplitudes;  // of blocks 1, 2, ...
    int rowSum;                      // of the unit level in every position but those below
    std::vector<std::pair<int, int>> otherRowSums;  // position, sum of the unit level
    int unitPeak;                    // largest coefficient of the unit level
    std::vector<std::pair<int, std::vector<int>>> storedRows;  // unit level, by position
};

std::vector<ShapeCase> shapeCases() {
    const double r = std::sqrt(0.5);
    std::vector<double> levels2400;
    for (int k = 1; k <= 9; k++) {
        levels2400.push_back(-k);
        levels2400.push_back(k);
    }
    return {
        {"1200 baud", hdmTxShape1200, 20, {-1, 1}, 16384, {}, 20686, {}},
        // The stored row of position 0 adds up to 16379, not 16380, and so does the row of
        // position 4 as fitted.
        {"1600 baud", hdmTxShape1600, 5, {-r, r, -1, 1}, 16380, {{0, 16379}, {4, 16379}}, 18213,
         {{0, {-16, -86, -62, 616, -462, 18213, -2433, 537, 147, -75}},
          {2, {14, 132, -206, -1197, 9447, 9447, -1197, -206, 132, 14}}}},
        // Whole coefficients cannot peak at 1937.5 per unit: the stored row peaks at 1937, and
        // every level k at k x 1937.
        {"2400 baud", hdmTxShape2400, 10, levels2400, 1819, {}, 1937,
         {{0, {-23, 30, -48, 61, -30, 1937, -193, 118, -68, 35}}}},
    };
}

TEST(HdmTxTables, ShapingTablesKeepTheirSumsPeaksAndStoredRows) {
    for (const ShapeCase &c : shapeCases()) {
        SCOPED_TRACE(c.name);
        const int blockLen = 10 * c.positions;
        auto block = [&](size_t b) { return c.table + blockLen * b; };
        for (int e = 0; e < blockLen; e++) ASSERT_EQ(block(0)[e], 0) << e;
        auto unitRowSum = [&](int p) {
            for (const auto &[position, sum] : c.otherRowSums)
                if (position == p) return sum;
            return c.rowSum;
        };

        // The unit level is the block of amplitude +1.
        size_t unitBlock = 0;
        for (size_t b = 0; b < c.amplitudes.size(); b++) {
            if (c.amplitudes[b] == 1.0) unitBlock = b + 1;
        }
        ASSERT_NE(unitBlock, 0u);
        const int16_t *unit = block(unitBlock);

        for (size_t b = 0; b < c.amplitudes.size(); b++) {
            const double a = c.amplitudes[b];
            const int16_t *blk = block(b + 1);
            SCOPED_TRACE(a);
            int peak = 0;
            for (int p = 0; p < c.positions; p++) {
                int sum = 0;
                for (int k = 0; k < 10; k++) {
                    const int v = blk[10 * p + k];
                    sum += v;
                    peak = std::max(peak, std::abs(v));
                    // Each level is the unit pulse scaled, rounded on its own.
                    ASSERT_LE(std::abs(v - a * unit[10 * p + k]), std::abs(a) / 2 + 1) << p << " " << k;
                }
                // Every level's row adds up to the unit sum scaled and rounded.
                EXPECT_EQ(sum, std::lround(a * unitRowSum(p))) << p;
            }
            // Negative levels are exact mirrors of the positive ones.
            if (a < 0) {
                const int16_t *pos = block(b + 2);
                for (int e = 0; e < blockLen; e++) ASSERT_EQ(blk[e], -pos[e]) << e;
            }
            // Whole levels peak at exactly their multiple; the 1/sqrt2 levels, scaled from the
            // pulse itself rather than from the rounded unit row, within one.
            const double wantPeak = std::abs(a) * c.unitPeak;
            if (a == std::round(a)) {
                EXPECT_EQ(peak, std::lround(wantPeak));
            } else {
                EXPECT_LE(std::abs(peak - wantPeak), 1.0);
            }
        }
        for (const auto &[p, row] : c.storedRows) {
            for (int k = 0; k < 10; k++) EXPECT_EQ(unit[10 * p + k], row[k]) << p << " " << k;
        }
    }
}

TEST(HdmTxTables, ShapedSumsFitSixteenBits) {
    // The modulator sums shaped components in 16 bits: any one coefficient per tap, whatever
    // the blocks, must add up below 32768.
    for (const ShapeCase &c : shapeCases()) {
        SCOPED_TRACE(c.name);
        const int blockLen = 10 * c.positions;
        const size_t blocks = c.amplitudes.size() + 1;
        for (int p = 0; p < c.positions; p++) {
            int bound = 0;
            for (int k = 0; k < 10; k++) {
                int most = 0;
                for (size_t b = 0; b < blocks; b++) most = std::max(most, std::abs(int{c.table[blockLen * b + 10 * p + k]}));
                bound += most;
            }
            EXPECT_LT(bound, 32768) << p;
        }
    }
}

// Amplitude of a 2400-baud point table value: -k at 100(2k-1), +k at 200k.
int amplitude2400(int off) {
    if (off == 0) return 0;
    const int n = off / 100;
    return (n % 2 != 0) ? -(n + 1) / 2 : n / 2;
}

TEST(HdmTxTables, GainsEqualiseThePowerOfThePointTables) {
    struct Case {
        int32_t type;
        int32_t gain;
    };
    const Case kCases[] = {{HDM_MT_V29_7200, 5474}, {HDM_MT_V29_9600, 6988}, {HDM_MT_V17_7200, 4060},
                           {HDM_MT_V17_9600, 4060}, {HDM_MT_V17_12000, 3962}, {HDM_MT_V17_14400, 4010}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.type);
        const HdmTxPoints pts = hdmTxPoints(c.type);
        ASSERT_NE(pts.i, nullptr);
        double power = 0;
        std::set<std::pair<int, int>> distinct;
        for (int n = 5; n < pts.count; n++) {
            const int i = amplitude2400(pts.i[n]);
            const int q = amplitude2400(pts.q[n]);
            power += i * i + q * q;
            distinct.insert({i, q});
        }
        const int data = pts.count - 5;
        EXPECT_EQ(static_cast<int>(distinct.size()), data) << "a data point is listed twice";
        // The V.29 tables come out 1.5 below: their gains are rounded to whole numbers.
        EXPECT_NEAR(c.gain * std::sqrt(power / data), 25677.0, 2.0);
    }
}

// ---- Sample counts ----------------------------------------------------------------------------

TEST(HdmTx, SignalLengths) {
    struct Case {
        const char *name;
        int32_t type;
        uint32_t options;
        int ownerBits;
        size_t samples;
    };
    // Symbols at 1200 baud last 20/3 samples, at 1600 baud 5, at 2400 baud 10/3; a signal of n
    // symbols is ceil(n x samples per symbol) long. FSK bit times likewise at 8000/rate.
    const Case kCases[] = {
        {"CNG 3000 ms", HDM_MT_CNG, 3000, 0, 24000},
        {"CNG 10 ms", HDM_MT_CNG, 10, 0, 80},
        {"CED 1 ms", HDM_MT_CED, 1, 0, 16},
        {"silence of 24 samples takes two steps", HDM_MT_NONE, 3, 0, 32},
        {"silence of 0 ms", HDM_MT_NONE, 0, 0, 0},
        {"unknown type is silence", 42, 2, 0, 16},
        {"length uses 15 bits of the option word", HDM_MT_CED, 0x18001, 0, 16},
        {"V.21 empty: 18 + 5 silent bits", HDM_MT_V21, 0, 0, 614},
        {"V.21 8 bits", HDM_MT_V21, 0, 8, 827},
        {"V.23 600 empty: 18 + 66 + 5 bits", HDM_MT_V23_600, 0, 0, 1187},
        {"V.23 1200 empty: 18 + 5 + 5 bits", HDM_MT_V23_1200, 0, 0, 187},
        // 67 + 231 + 27 + 50 + 1074 training, 8 ones, 10 turn-off, 24 zero symbols.
        {"V.27ter 2400 empty", HDM_MT_V27_2400, 0, 0, 9940},
        // 89 + 308 + 36 + 50 + 1074, 8, 13, 32 symbols of 5 samples.
        {"V.27ter 4800 empty", HDM_MT_V27_4800, 0, 0, 8050},
        // 133 + 468 + 48 + 128 + 384, 48 ones, 32 turn-off, 48 zero symbols.
        {"V.29 7200 empty", HDM_MT_V29_7200, 0, 0, 4297},
        {"V.29 9600 empty", HDM_MT_V29_9600, 0, 0, 4297},
        {"V.29 9600 1000 symbols", HDM_MT_V29_9600, 0, 4000, 7630},
        // 133 + 468 + 54 + 256 + 38, 48, 32, 48 symbols.
        {"V.17 14400 short", HDM_MT_V17_14400, 0, 0, 3590},
        {"V.17 9600 short, 10 symbols", HDM_MT_V17_9600, 0, 40, 3624},
        // The long training conditions for 2976 symbols and adds 64 bridge symbols.
        {"V.17 14400 long", HDM_MT_V17_14400, HDM_TX_OPT_LONG_TRAIN, 0, 13597},
        {"V.17 7200 long", HDM_MT_V17_7200, HDM_TX_OPT_LONG_TRAIN, 0, 13597},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptSource src;
        src.bits.assign(static_cast<size_t>(c.ownerBits), 1);
        HdmTx tx;
        HDM_TX_Init(&tx, &src, c.type, c.options, 6, scriptGetBit);
        const TxRun r = runToEnd(&tx, 1 << 20);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.samples.size(), c.samples);
        // Every owner's bit was taken and its end asked once.
        if (c.type != HDM_MT_NONE && c.type != HDM_MT_CNG && c.type != HDM_MT_CED && c.type != 42) {
            EXPECT_EQ(src.calls, c.ownerBits + 1);
        }
        // After the end nothing more comes.
        int16_t more[16];
        int32_t written = -1;
        EXPECT_EQ(HDM_TX_Modulate(&tx, more, 16, &written), 0);
        EXPECT_EQ(written, 0);
    }
}

// ---- Training segments ------------------------------------------------------------------------

// Points of one phase of the signal, by point number: 0 the zero point, 1 to 4 the training
// points A to D, 5 on the data points.
enum class Pts { zero, a, b, alternateAB, ab, cd, abcd, data };

bool pointFits(Pts kind, int32_t point, size_t k) {
    switch (kind) {
    case Pts::zero: return point == 0;
    case Pts::a: return point == 1;
    case Pts::b: return point == 2;
    case Pts::alternateAB: return point == (k % 2 == 0 ? 1 : 2);
    case Pts::ab: return point == 1 || point == 2;
    case Pts::cd: return point == 3 || point == 4;
    case Pts::abcd: return point >= 1 && point <= 4;
    case Pts::data: return point >= 5;
    }
    return false;
}

struct Segment {
    int symbols;
    Pts points;
};

// The point number of every symbol, split where the transmitter moves on to its next segment
// (its generator or its training state changes). The generator is stepped by hand one symbol
// at a time, with point tables that store each point's own number as its shaping offset, so
// that the symbol history shows which point went out.
std::vector<std::vector<int32_t>> symbolRuns(int32_t type, uint32_t options) {
    static const auto identity = [] {
        std::array<int16_t, 256> t{};
        for (size_t n = 0; n < t.size(); n++) t[n] = static_cast<int16_t>(n);
        return t;
    }();
    static const std::array<int16_t, 256> zeros{};
    ScriptSource src;
    HdmTx tx;
    HDM_TX_Init(&tx, &src, type, options, 6, scriptGetBit);
    tx.pointsI = identity.data();
    tx.pointsQ = zeros.data();
    std::vector<std::vector<int32_t>> runs;
    HdmTxGenerator lastGenerator = nullptr;
    int32_t lastState = -1;
    for (int steps = 0; steps < 100000; steps++) {
        const HdmTxGenerator generator = tx.generator;
        const int32_t state = tx.state;
        const int32_t history = tx.historyIndex;
        // A step sends points until the block holds more than HDM_TX_STEP_FILL: one point here.
        tx.samplesInBlock = HDM_TX_STEP_FILL;
        tx.samplesTaken = 0;
        const int rc = tx.generator(&tx);
        const int32_t sent = (history - tx.historyIndex) & 31;
        EXPECT_LE(sent, 1);
        if (sent == 1) {
            if (runs.empty() || generator != lastGenerator || state != lastState) runs.emplace_back();
            runs.back().push_back(tx.historyI[tx.historyIndex]);
            lastGenerator = generator;
            lastState = state;
        }
        tx.samplesInBlock = 0;
        if (rc != 1) {
            EXPECT_EQ(rc, 0);
            return runs;
        }
    }
    ADD_FAILURE() << "the signal did not end";
    return runs;
}

// Each training segment has its length and its points; the data (ones and turn-off bits of an
// owner that ends at once) and the closing zero points follow.
TEST(HdmTx, TrainingSegments) {
    struct Case {
        const char *name;
        int32_t type;
        uint32_t options;
        std::vector<Segment> segments;
    };
    const Case kCases[] = {
        {"V.27ter 2400", HDM_MT_V27_2400, 0,
         {{67, Pts::zero}, {231, Pts::a}, {27, Pts::zero}, {50, Pts::alternateAB}, {1074, Pts::ab},
          {8 + 10, Pts::data}, {24, Pts::zero}}},
        {"V.27ter 4800", HDM_MT_V27_4800, 0,
         {{89, Pts::zero}, {308, Pts::a}, {36, Pts::zero}, {50, Pts::alternateAB}, {1074, Pts::ab},
          {8 + 13, Pts::data}, {32, Pts::zero}}},
        {"V.29 7200", HDM_MT_V29_7200, 0,
         {{133, Pts::zero}, {468, Pts::b}, {48, Pts::zero}, {128, Pts::alternateAB}, {384, Pts::cd},
          {48 + 32, Pts::data}, {48, Pts::zero}}},
        {"V.29 9600", HDM_MT_V29_9600, 0,
         {{133, Pts::zero}, {468, Pts::a}, {48, Pts::zero}, {128, Pts::alternateAB}, {384, Pts::cd},
          {48 + 32, Pts::data}, {48, Pts::zero}}},
        {"V.17 14400 short", HDM_MT_V17_14400, 0,
         {{133, Pts::zero}, {468, Pts::a}, {54, Pts::zero}, {256, Pts::alternateAB}, {38, Pts::abcd},
          {48 + 32, Pts::data}, {48, Pts::zero}}},
        {"V.17 7200 short", HDM_MT_V17_7200, 0,
         {{133, Pts::zero}, {468, Pts::a}, {54, Pts::zero}, {256, Pts::alternateAB}, {38, Pts::abcd},
          {48 + 32, Pts::data}, {48, Pts::zero}}},
        {"V.17 14400 long", HDM_MT_V17_14400, HDM_TX_OPT_LONG_TRAIN,
         {{133, Pts::zero}, {468, Pts::a}, {54, Pts::zero}, {256, Pts::alternateAB}, {2976, Pts::abcd},
          {64, Pts::abcd}, {48 + 32, Pts::data}, {48, Pts::zero}}},
        {"V.17 9600 long", HDM_MT_V17_9600, HDM_TX_OPT_LONG_TRAIN,
         {{133, Pts::zero}, {468, Pts::a}, {54, Pts::zero}, {256, Pts::alternateAB}, {2976, Pts::abcd},
          {64, Pts::abcd}, {48 + 32, Pts::data}, {48, Pts::zero}}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<int32_t>> runs = symbolRuns(c.type, c.options);
        std::vector<size_t> lengths;
        for (const auto &r : runs) lengths.push_back(r.size());
        std::vector<size_t> want;
        for (const Segment &g : c.segments) want.push_back(static_cast<size_t>(g.symbols));
        ASSERT_EQ(lengths, want);
        for (size_t n = 0; n < runs.size(); n++) {
            for (size_t k = 0; k < runs[n].size(); k++)
                ASSERT_TRUE(pointFits(c.segments[n].points, runs[n][k], k)) << "segment " << n << " symbol " << k
                                                                         << " point " << runs[n][k];
        }
    }
}

TEST(HdmTx, TonesAndSilenceHaveTheirFrequency) {
    struct Case {
        int32_t type;
        int hz;
    };
    const Case kCases[] = {{HDM_MT_CNG, 1100}, {HDM_MT_CED, 2100}, {HDM_MT_NONE, 0}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.type);
        HdmTx tx;
        HDM_TX_Init(&tx, nullptr, c.type, 3000, 6, scriptGetBit);
        const TxRun r = runToEnd(&tx, 160);
        ASSERT_EQ(r.samples.size(), 24000u);
        int crossings = 0;
        int peak = 0;
        for (size_t i = 1; i < r.samples.size(); i++) {
            crossings += (r.samples[i - 1] < 0) != (r.samples[i] < 0);
            peak = std::max(peak, std::abs(static_cast<int>(r.samples[i])));
        }
        EXPECT_NEAR(crossings, 2 * c.hz * 3, 2);
        // 16384 x (8211 x 2768 >> 18) >> 10
        EXPECT_EQ(peak, c.hz == 0 ? 0 : 1376);
    }
}

// ---- The sample pump --------------------------------------------------------------------------

TEST(HdmTx, RequestSizeDoesNotChangeTheSignal) {
    struct Case {
        int32_t type;
        uint32_t options;
    };
    const Case kCases[] = {
        {HDM_MT_CNG, 50},          {HDM_MT_V21, 0},       {HDM_MT_V23_600, 0},
        {HDM_MT_V23_1200, 0},      {HDM_MT_V27_2400, 0},  {HDM_MT_V27_4800, 0},
        {HDM_MT_V29_7200, 0},      {HDM_MT_V29_9600, 0},  {HDM_MT_V17_7200, HDM_TX_OPT_LONG_TRAIN},
        {HDM_MT_V17_12000, 0},     {HDM_MT_V17_14400, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.type);
        std::vector<int16_t> reference;
        for (int chunk : {1 << 20, 1, 7, 33, 160}) {
            SCOPED_TRACE(chunk);
            PatternSource src;
            src.left = 600;
            HdmTx tx;
            HDM_TX_Init(&tx, &src, c.type, c.options, 6, patternGetBit);
            const TxRun r = runToEnd(&tx, chunk);
            EXPECT_EQ(r.result, 0);
            if (reference.empty()) {
                reference = r.samples;
                ASSERT_FALSE(reference.empty());
            } else {
                ASSERT_EQ(r.samples, reference);
            }
        }
    }
}

// An owner's octets, handed out bit by bit or whole, then `end`; each source notes how many
// samples had been taken when it was asked for a new octet (or for what follows the last).
struct OctetScript {
    std::vector<uint8_t> octets;
    int end = HDM_TX_BIT_END;
    size_t bit = 0;  // of the octets, the next one handed out
    const size_t *taken = nullptr;
    std::vector<size_t> asked;
};

int octetScriptGetBit(void *context) {
    auto *s = static_cast<OctetScript *>(context);
    if (s->bit % 8 == 0) s->asked.push_back(*s->taken);
    if (s->bit / 8 >= s->octets.size()) return s->end;
    const int b = (s->octets[s->bit / 8] >> (7 - s->bit % 8)) & 1;
    s->bit++;
    return b;
}

int octetScriptGetOctet(void *context) {
    auto *s = static_cast<OctetScript *>(context);
    s->asked.push_back(*s->taken);
    if (s->bit / 8 >= s->octets.size()) return s->end;
    const int o = s->octets[s->bit / 8];
    s->bit += 8;
    return o;
}

// With an octet source the signal, its end and the moments the owner is asked (one sample at a
// time, so that each is seen) are those of the bit source alone: also where an octet's bits
// fall into two symbols and where the owner's end or failure cuts a symbol.
TEST(HdmTx, OctetSourceSendsWhatTheBitSourceSends) {
    const int32_t kTypes[] = {HDM_MT_V27_4800, HDM_MT_V29_7200, HDM_MT_V29_9600, HDM_MT_V17_7200,
                              HDM_MT_V17_9600, HDM_MT_V17_12000, HDM_MT_V17_14400};
    for (const int32_t type : kTypes) {
        for (const size_t octets : {size_t{1}, size_t{37}, size_t{250}}) {
            for (const int end : {HDM_TX_BIT_END, HDM_TX_BIT_ERROR}) {
                SCOPED_TRACE(testing::Message() << "type " << type << ", " << octets << " octets, end " << end);
                auto run = [&](bool whole, OctetScript *src) {
                    uint32_t seed = 777u + static_cast<uint32_t>(octets);
                    for (size_t n = 0; n < octets; n++) {
                        seed = seed * 1103515245u + 12345u;
                        src->octets.push_back(static_cast<uint8_t>(seed >> 16));
                    }
                    src->end = end;
                    size_t taken = 0;
                    src->taken = &taken;
                    HdmTx tx;
                    HDM_TX_Init(&tx, src, type, 0, 6, octetScriptGetBit);
                    if (whole) HDM_TX_SetOctetSource(&tx, octetScriptGetOctet);
                    TxRun r;
                    for (;;) {
                        int16_t sample = 0;
                        int32_t written = 0;
                        const int rc = HDM_TX_Modulate(&tx, &sample, 1, &written);
                        if (written == 1) r.samples.push_back(sample);
                        taken = r.samples.size();
                        if (rc != HDM_TX_MORE || taken > 200000) {
                            r.result = rc;
                            return r;
                        }
                    }
                };
                OctetScript bits, whole;
                const TxRun a = run(false, &bits);
                const TxRun b = run(true, &whole);
                EXPECT_EQ(a.result, end == HDM_TX_BIT_END ? HDM_TX_DONE : HDM_TX_FAILED);
                EXPECT_EQ(a.result, b.result);
                EXPECT_EQ(a.samples, b.samples);
                EXPECT_EQ(bits.asked, whole.asked);
            }
        }
    }
}

TEST(HdmTx, SymbolModulatorSumsTheTenNewestSymbols) {
    // Random points straight into the symbol modulator, checked against the filter written
    // out: for every sample, shaping[10 x position + k + value] over the ten newest symbols.
    // The modulator this processor takes and the portable one.
    struct Modulator {
        const char *name;
        void (*send)(HdmTx *, int32_t);
    };
    const Modulator kModulators[] = {{"chosen", hdmTxSendPoint}, {"portable", hdmTxSendPointPortable}};
    for (const Modulator &m : kModulators) {
        for (int32_t type = HDM_MT_V27_2400; type <= HDM_MT_V17_14400; type++) {
            SCOPED_TRACE(m.name);
            SCOPED_TRACE(type);
            HdmTx tx;
            HDM_TX_Init(&tx, nullptr, type, 0, 6, scriptGetBit);
            const HdmTxPoints pts = hdmTxPoints(type);
            uint32_t seed = 12345u + static_cast<uint32_t>(type);
            std::vector<int32_t> sent;
            int32_t position = 0;
            uint32_t phase = 0;
            for (int n = 0; n < 5000; n++) {
                seed = seed * 1103515245u + 12345u;
                const int32_t index = static_cast<int32_t>((seed >> 16) % static_cast<uint32_t>(pts.count));
                sent.push_back(index);
                tx.samplesInBlock = 0;
                m.send(&tx, index);
                int32_t at = 0;
                for (; position < tx.period; position += tx.step, at++) {
                    int32_t sumI = 0;
                    int32_t sumQ = 0;
                    for (int k = 0; k < 10 && k < static_cast<int>(sent.size()); k++) {
                        const int32_t p = sent[sent.size() - 1 - static_cast<size_t>(k)];
                        sumI += tx.shaping[10 * position + k + pts.i[p]];
                        sumQ += tx.shaping[10 * position + k + pts.q[p]];
                    }
                    const uint32_t c = (phase + (1u << 21)) >> 22;
                    phase += tx.phaseStep;
                    const auto want = static_cast<int16_t>(
                        (sumI * hdmTxSine[(c + 256) & 1023] + sumQ * hdmTxSine[c]) / 16384);
                    ASSERT_LT(at, tx.samplesInBlock) << n;
                    ASSERT_EQ(tx.block[at], want) << "symbol " << n << " sample " << at;
                }
                position -= tx.period;
                ASSERT_EQ(at, tx.samplesInBlock) << n;
            }
        }
    }
}

// A data step codes its symbols first and modulates them together: it must know beforehand how
// many symbols one at a time would send until the block holds more than HDM_TX_STEP_FILL.
TEST(HdmTx, SymbolsToFillCountsAStep) {
    for (int32_t type = HDM_MT_V27_2400; type <= HDM_MT_V17_14400; type++) {
        SCOPED_TRACE(type);
        HdmTx tx;
        HDM_TX_Init(&tx, nullptr, type, 0, 6, scriptGetBit);
        for (int32_t symbol = 0; symbol < 60; symbol++) {
            tx.samplesInBlock = 0;
            hdmTxSendPoint(&tx, 0);  // moves the symbol clock on
            for (int32_t filled = 0; filled <= HDM_TX_STEP_FILL + 1; filled++) {
                HdmTx one = tx;
                one.samplesInBlock = filled;
                int32_t sent = 0;
                while (one.samplesInBlock <= HDM_TX_STEP_FILL) {
                    hdmTxSendPoint(&one, 0);
                    sent++;
                }
                HdmTx counted = tx;
                counted.samplesInBlock = filled;
                ASSERT_EQ(hdmTxSymbolsToFill(&counted), sent) << "position " << tx.position << " filled " << filled;
            }
        }
    }
}

TEST(HdmTx, InitAgainStartsANewSignal) {
    PatternSource first;
    first.left = 100000;
    HdmTx tx;
    HDM_TX_Init(&tx, &first, HDM_MT_V17_9600, HDM_TX_OPT_LONG_TRAIN, 6, patternGetBit);
    int16_t buf[5003];
    int32_t written = 0;
    ASSERT_EQ(HDM_TX_Modulate(&tx, buf, 5003, &written), 1);

    PatternSource again;
    again.left = 300;
    HDM_TX_Init(&tx, &again, HDM_MT_V17_9600, 0, 6, patternGetBit);
    const TxRun used = runToEnd(&tx, 160);

    PatternSource fresh;
    fresh.left = 300;
    HdmTx tx2;
    HDM_TX_Init(&tx2, &fresh, HDM_MT_V17_9600, 0, 6, patternGetBit);
    EXPECT_EQ(used.samples, runToEnd(&tx2, 160).samples);
}

// ---- Samples kept -----------------------------------------------------------------------------

// Owner data for the signal hashes: pseudo-random bits with runs of ones and zeros in between
// (which make the V.27ter guard invert bits), `left` of them, then `end`.
struct HashSource {
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    int64_t sent = 0;
    int64_t left = 0;
    int end = HDM_TX_BIT_END;
};

int hashGetBit(void *context) {
    auto *s = static_cast<HashSource *>(context);
    if (s->left == 0) return s->end;
    s->left--;
    const int64_t at = s->sent++ % 3000;
    if (at >= 2000) return at < 2500 ? 1 : 0;
    s->rng ^= s->rng << 13;
    s->rng ^= s->rng >> 7;
    s->rng ^= s->rng << 17;
    return static_cast<int>(s->rng >> 63);
}

int hashGetOctet(void *context) {
    int octet = 0;
    for (int i = 0; i < 8; i++) {
        const int bit = hashGetBit(context);
        if (bit < 0) return bit;
        octet = (octet << 1) | bit;
    }
    return octet;
}

struct HashCase {
    const char *name;
    int32_t type;
    uint32_t options;
    int32_t level;
    bool octets;
    int64_t ownerBits;
    int end;
    uint64_t hash;  // of the signal as first made
};

// FNV-1a over every sample of the signal, run to its end in requests of 160 samples, and the
// result that ended it.
uint64_t signalHash(const HashCase &c) {
    HashSource src;
    src.left = c.ownerBits;
    src.end = c.end;
    HdmTx tx;
    HDM_TX_Init(&tx, &src, c.type, c.options, c.level, hashGetBit);
    if (c.octets) HDM_TX_SetOctetSource(&tx, hashGetOctet);
    uint64_t h = 14695981039346656037ull;
    int16_t buf[160];
    for (int rc = HDM_TX_MORE; rc == HDM_TX_MORE;) {
        int32_t written = 0;
        rc = HDM_TX_Modulate(&tx, buf, 160, &written);
        for (int32_t i = 0; i < written; i++) h = (h ^ static_cast<uint16_t>(buf[i])) * 1099511628211ull;
        if (rc != HDM_TX_MORE) h = (h ^ static_cast<uint64_t>(rc + 2)) * 1099511628211ull;
    }
    return h;
}

// Three seconds of each modem's data, at its rate, and a few other signals.
constexpr uint32_t kLong = HDM_TX_OPT_LONG_TRAIN;
const HashCase kHashCases[] = {
    {"V.21", HDM_MT_V21, 0, 6, false, 900, HDM_TX_BIT_END, 0x9322e4653ab1cc00ull},
    {"V.23 1200", HDM_MT_V23_1200, 0, 13, false, 3600, HDM_TX_BIT_END, 0xadd93676900e3862ull},
    {"CED 2600 ms", HDM_MT_CED, 2600, 9, false, 0, HDM_TX_BIT_END, 0xc7a80a2e966fdc45ull},
    {"V.27ter 2400", HDM_MT_V27_2400, 0, 6, false, 7200, HDM_TX_BIT_END, 0xae604ecba10c7e5bull},
    {"V.27ter 2400 failing", HDM_MT_V27_2400, 0, 31, false, 7201, HDM_TX_BIT_ERROR, 0xf131ea3e16a51c4aull},
    {"V.27ter 4800", HDM_MT_V27_4800, 0, 4, false, 14400, HDM_TX_BIT_END, 0xbfe83c8bc2b73943ull},
    {"V.27ter 4800 octets", HDM_MT_V27_4800, 0, 17, true, 14400, HDM_TX_BIT_END, 0xebe20f5f81f64c6cull},
    {"V.29 7200", HDM_MT_V29_7200, 0, 6, false, 21600, HDM_TX_BIT_END, 0x9d37808728eb1947ull},
    {"V.29 7200 octets", HDM_MT_V29_7200, 0, 10, true, 21600, HDM_TX_BIT_END, 0xcd90ee3d1d47da51ull},
    {"V.29 9600", HDM_MT_V29_9600, 0, 20, false, 28801, HDM_TX_BIT_END, 0x261d662208f50d93ull},
    {"V.29 9600 octets failing", HDM_MT_V29_9600, 0, 8, true, 28800, HDM_TX_BIT_ERROR, 0x8a6101c81b1bc228ull},
    {"V.17 7200", HDM_MT_V17_7200, 0, 6, false, 21602, HDM_TX_BIT_END, 0x069dfefd393fb94bull},
    {"V.17 7200 long, octets", HDM_MT_V17_7200, kLong, 13, true, 21600, HDM_TX_BIT_END, 0x8af55dbfc882c138ull},
    {"V.17 9600 octets", HDM_MT_V17_9600, 0, 5, true, 28800, HDM_TX_BIT_END, 0x25fd258aeae7f3faull},
    {"V.17 9600 long", HDM_MT_V17_9600, kLong, 27, false, 28803, HDM_TX_BIT_END, 0xa272b71c1b9ac78bull},
    {"V.17 12000", HDM_MT_V17_12000, 0, 12, false, 36004, HDM_TX_BIT_ERROR, 0xb62bee90fee2f54aull},
    {"V.17 12000 octets", HDM_MT_V17_12000, 0, 6, true, 36000, HDM_TX_BIT_END, 0xa9f153ab2e1da1ccull},
    {"V.17 14400", HDM_MT_V17_14400, 0, 6, false, 43205, HDM_TX_BIT_END, 0x0f7ff280e831dc59ull},
    {"V.17 14400 long, octets", HDM_MT_V17_14400, kLong, 4, true, 43200, HDM_TX_BIT_END, 0x409a6d98f1dd0ff0ull},
    {"V.17 14400 octets failing", HDM_MT_V17_14400, 0, 31, true, 43200, HDM_TX_BIT_ERROR, 0x7188f39c1b8c4ceeull},
};

// Work on the transmitter's speed must leave its samples as they were, at every level, for the
// bit and the octet source, through training, data, turn-off and failure.
TEST(HdmTx, SignalsKeepTheirSamples) {
    for (const HashCase &c : kHashCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signalHash(c), c.hash);
    }
}

// ---- Levels -----------------------------------------------------------------------------------

TEST(HdmTx, LevelsOnTheLine) {
    // On the line (A-law at the driver's scale, read by spandsp's power meter) level 6 gives
    // about -12.4 dBm0 and level 12, the attenuated one, 6 dB less.
    struct Case {
        int32_t type;
        int bitRate;
    };
    const Case kCases[] = {{HDM_MT_CNG, 0},          {HDM_MT_V21, 300},         {HDM_MT_V23_1200, 1200},
                           {HDM_MT_V27_2400, 2400},  {HDM_MT_V27_4800, 4800},   {HDM_MT_V29_7200, 7200},
                           {HDM_MT_V29_9600, 9600},  {HDM_MT_V17_7200, 7200},   {HDM_MT_V17_9600, 9600},
                           {HDM_MT_V17_12000, 12000}, {HDM_MT_V17_14400, 14400}};
    for (const Case &c : kCases) {
        for (int level : {6, 12}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " level " << level);
            PatternSource src;
            src.left = c.bitRate * 5;
            HdmTx tx;
            HDM_TX_Init(&tx, &src, c.type, c.type == HDM_MT_CNG ? 5000 : 0, level, patternGetBit);
            const TxRun r = runToEnd(&tx, 160);
            // The last 3 s hold data only (the trainings are shorter than 2 s).
            ASSERT_GT(r.samples.size(), 32000u);
            std::vector<int16_t> line(24000);
            oursToLine(r.samples.data() + r.samples.size() - 26000, 24000, line.data());
            EXPECT_NEAR(levelDbm0(line.data(), 24000), level == 6 ? -12.4 : -18.4, 0.5);
        }
    }
}

TEST(HdmTx, LevelIsClampedTo4To31Db) {
    const std::pair<int32_t, int32_t> kSame[] = {{0, 4}, {2, 4}, {-3, 4}, {40, 31}, {-12, 12},
                                                 {INT_MAX, 31}, {INT_MIN, 31}};
    auto tone = [](int32_t level) {
        HdmTx tx;
        HDM_TX_Init(&tx, nullptr, HDM_MT_CED, 20, level, scriptGetBit);
        return runToEnd(&tx, 160).samples;
    };
    for (const auto &[given, used] : kSame) {
        SCOPED_TRACE(given);
        EXPECT_EQ(tone(given), tone(used));
    }
    EXPECT_NE(tone(4), tone(5));
    EXPECT_NE(tone(30), tone(31));
}

// ---- Bit-source failures ----------------------------------------------------------------------

TEST(HdmTx, BitSourceErrorEndsTheSignal) {
    struct Case {
        const char *name;
        int32_t type;
        int ownerBits;
        int end;
        int result;
        size_t samples;
        int calls;
    };
    const Case kCases[] = {
        // Leading silence and the mark preamble: 23 bit times of 20/3 samples.
        {"V.23 1200 error at once", HDM_MT_V23_1200, 0, HDM_TX_BIT_ERROR, -1, 154, 1},
        // FSK takes every negative result but -1 as an error.
        {"V.21 other negative", HDM_MT_V21, 0, -5, -1, 480, 1},
        {"V.21 error after 3 bits", HDM_MT_V21, 3, HDM_TX_BIT_ERROR, -1, 560, 4},
        // The own ones come first: the owner is asked once, after 1557 + 8 symbols.
        {"V.27ter 4800 error at once", HDM_MT_V27_4800, 0, HDM_TX_BIT_ERROR, -1, 7825, 1},
        {"V.17 error after a symbol", HDM_MT_V17_14400, 6, HDM_TX_BIT_ERROR, -1, 3327, 7},
        // The phase and amplitude modems take other negative results as the end, including
        // the values reserved for the transmitter's own sources.
        {"V.17 other negative is the end", HDM_MT_V17_14400, 0, -7, 0, 3590, 1},
        {"V.29 reserved value is the end", HDM_MT_V29_9600, 0, -20, 0, 4297, 1},
        {"V.27ter reserved value is the end", HDM_MT_V27_4800, 0, -30, 0, 8050, 1},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptSource src;
        src.bits.assign(static_cast<size_t>(c.ownerBits), 0);
        src.end = c.end;
        HdmTx tx;
        HDM_TX_Init(&tx, &src, c.type, 0, 6, scriptGetBit);
        std::vector<int16_t> buf(1 << 16);
        int32_t written = -1;
        EXPECT_EQ(HDM_TX_Modulate(&tx, buf.data(), 1 << 16, &written), c.result);
        EXPECT_EQ(static_cast<size_t>(written), c.samples);
        EXPECT_EQ(src.calls, c.calls);
        // The signal has ended: nothing more, and the owner is not asked again.
        EXPECT_EQ(HDM_TX_Modulate(&tx, buf.data(), 1 << 16, &written), 0);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(src.calls, c.calls);
    }
}

TEST(HdmTx, ErrorInAFilledRequestIsReportedByTheNext) {
    for (int32_t type : {HDM_MT_V21, HDM_MT_V27_4800}) {
        SCOPED_TRACE(type);
        // The whole signal up to the error, asked for exactly.
        const int32_t upToError = type == HDM_MT_V21 ? 480 : 7825;
        ScriptSource src;
        src.end = HDM_TX_BIT_ERROR;
        HdmTx tx;
        HDM_TX_Init(&tx, &src, type, 0, 6, scriptGetBit);
        std::vector<int16_t> buf(static_cast<size_t>(upToError));
        int32_t written = -1;
        EXPECT_EQ(HDM_TX_Modulate(&tx, buf.data(), upToError, &written), 1);
        EXPECT_EQ(written, upToError);
        EXPECT_EQ(HDM_TX_Modulate(&tx, buf.data(), 160, &written), -1);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(HDM_TX_Modulate(&tx, buf.data(), 160, &written), 0);
        EXPECT_EQ(written, 0);
    }
}

// ---- V.27ter scrambler guard ------------------------------------------------------------------

// The scrambler as the recommendation describes it, on a list of past outputs: each output is
// the input plus the outputs 6 and 7 bits back; after 33 outputs in a row that each equalled
// one of the outputs 8, 9 and 12 bits back, the next one is inverted.
struct GuardModel {
    std::vector<int> out;
    int run = 0;
    int inversions = 0;

    explicit GuardModel(const std::vector<int> &history) : out(history) {}
    int back(int k) const { return out[out.size() - static_cast<size_t>(k)]; }
    int scramble(int in) {
        int o = in ^ back(6) ^ back(7);
        if (run == 33) {
            o ^= 1;
            run = 0;
            inversions++;
        } else if (o != back(8) && o != back(9) && o != back(12)) {
            run = 0;
        } else {
            run++;
        }
        out.push_back(o);
        return o;
    }
};

TEST(HdmTx, V27ScramblerGuardInvertsLongRepeats) {
    struct Case {
        const char *name;
        uint32_t reg;  // bit 12 - k: the output k bits back
        std::vector<int> input;
    };
    std::vector<int> ones(4000, 1);
    std::vector<int> zeros(4000, 0);
    std::vector<int> mixed;
    modemtest::Prbs11 prbs;
    for (int i = 0; i < 4000; i++) mixed.push_back(i % 500 < 250 ? prbs.next() : 1);
    const Case kCases[] = {
        {"ones from a clear register", 0, ones},
        {"zeros from a clear register", 0, zeros},
        {"ones from the training seed", 0x3C0, ones},
        {"pattern and runs of ones", 0x3C0, mixed},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<int> history(12);
        for (int k = 1; k <= 12; k++) history[12 - static_cast<size_t>(k)] = (c.reg >> (12 - k)) & 1;
        GuardModel model(history);
        HdmTx tx{};
        tx.scrambler = c.reg;
        for (size_t n = 0; n < c.input.size(); n++) {
            ASSERT_EQ(hdmTxV27Scramble(&tx, c.input[n]), model.scramble(c.input[n])) << n;
        }
        if (c.input == zeros && c.reg == 0) {
            // Zeros into a clear register would put a constant on the line: the guard breaks it.
            EXPECT_GT(model.inversions, 0);
        }
    }
}

}  // namespace
}  // namespace tarvik
