// The QAM/PSK demodulator core and its tables: the values the receivers are built around, the
// designed tables against what they must meet, and the core's clamps and guards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <vector>

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {
namespace {

int coord(int k) { return k == 0 ? 0 : 2 * k - 1; }

TEST(QamTables, OddDivisions) {
    EXPECT_EQ(Odd_Dv_Table[0], 0);
    EXPECT_EQ(Odd_Dgi_Table[0], 0);
    for (int dy = 0; dy < 20; dy++) {
        for (int dx = 0; dx < 20; dx++) {
            if (dx == 0 && dy == 0) continue;
            const double r2 = coord(dx) * coord(dx) + coord(dy) * coord(dy);
            EXPECT_EQ(Odd_Dv_Table[20 * dy + dx], static_cast<int>(std::floor(10434 / r2 + 0.5))) << dx << "," << dy;
            EXPECT_EQ(Odd_Dgi_Table[20 * dy + dx], static_cast<int>(std::floor(128 / std::sqrt(r2) + 0.5)));
        }
    }
    // The V.27ter points (11 grid units) weigh the carrier by 86.
    EXPECT_EQ(Odd_Dv_Table[20 * 6 + 0], 86);
}

struct InterpolatorCase {
    const char *name;
    const int16_t *table;
    int taps, phases;
    std::vector<int> row0;  // empty: not fixed
};

// Each row: the fixed first row where there is one, the same sum as row 0, and a sampling
// instant that moves by one step from each row to the next, ending nearly a sample earlier.
TEST(QamTables, Interpolators) {
    const InterpolatorCase cases[] = {
        {"hi_8000", hi_8000, 5, 180, {24, -1191, 9416, 9261, -1210}},
        {"hi_7200", hi_7200, 10, 162, {195, -620, 1241, -1923, 2495, 13231, 2325, -1872, 1232, -626}},
        {"hi_6000", hi_6000, 13, 135, {}},
    };
    for (const InterpolatorCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t t = 0; t < c.row0.size(); t++) EXPECT_EQ(c.table[t], c.row0[t]);
        const int sum0 = std::accumulate(c.table, c.table + c.taps, 0);
        std::vector<double> delay;
        for (int r = 0; r < c.phases; r++) {
            const int16_t *row = c.table + r * c.taps;
            EXPECT_EQ(std::accumulate(row, row + c.taps, 0), sum0) << "row " << r;
            // The demodulator sums a row in 32 bits over samples below 65535 in magnitude.
            int absSum = 0;
            for (int t = 0; t < c.taps; t++) absSum += std::abs(row[t]);
            EXPECT_LT(absSum, 32768) << "row " << r;
            // The row's delay, from its phase at a low frequency.
            double re = 0, im = 0;
            const double w = 2 * M_PI * 300 / 8000;
            for (int t = 0; t < c.taps; t++) {
                re += row[t] * std::cos(w * t);
                im -= row[t] * std::sin(w * t);
            }
            delay.push_back(-std::atan2(im, re) / w);
        }
        // Even steps, also across the wrap from the last row to the first row of the next
        // input sample.
        delay.push_back(delay[0] - 1.0);
        const double step = 1.0 / c.phases;
        for (int r = 0; r < c.phases; r++) {
            EXPECT_GT(delay[r] - delay[r + 1], 0.5 * step) << "row " << r;
            EXPECT_LT(delay[r] - delay[r + 1], 1.5 * step) << "row " << r;
        }
        const double first = delay[0], previous = delay[c.phases - 1];
        EXPECT_NEAR((first + previous) / 2, (c.taps - 1) / 2.0, 0.1);
    }
}

struct PresetCase {
    const char *name;
    const int16_t *hi1, *hi2;
    int taps;
    double carrierPerSample;  // of a turn
};

// The complex band-pass around the carrier: real half even, imaginary half odd, peaking at the
// carrier with no response at the negative carrier; the fixed 2400/1800 values.
TEST(QamTables, EqualiserPresets) {
    const PresetCase cases[] = {
        {"1200_1800", hi1_1200_1800, hi2_1200_1800, 39, 1800.0 / 6000},
        {"1600_1800", hi1_1600_1800, hi2_1600_1800, 59, 1800.0 / 8000},
        {"2400_1800", hi1_2400_1800, hi2_2400_1800, 47, 1800.0 / 7200},
        {"2400_1700", hi1_2400_1700, hi2_2400_1700, 47, 1700.0 / 7200},
    };
    for (const PresetCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int centre = c.taps / 2;
        for (int n = 1; n <= centre; n++) {
            EXPECT_EQ(c.hi1[centre - n], c.hi1[centre + n]);
            EXPECT_EQ(c.hi2[centre - n], -c.hi2[centre + n]);
        }
        EXPECT_EQ(c.hi2[centre], 0);
        auto response = [&](double f) {
            double re = 0, im = 0;
            for (int t = 0; t < c.taps; t++) {
                const double a = -2 * M_PI * f * t;
                re += c.hi1[t] * std::cos(a) - c.hi2[t] * std::sin(a);
                im += c.hi1[t] * std::sin(a) + c.hi2[t] * std::cos(a);
            }
            return std::hypot(re, im);
        };
        const double atCarrier = response(c.carrierPerSample);
        EXPECT_LT(response(-c.carrierPerSample), atCarrier / 30);
        EXPECT_GT(atCarrier, 16384 * 1.5);
        EXPECT_LT(atCarrier, 16384 * 2.5);
    }
    EXPECT_EQ(hi1_2400_1800[23], 11693);
    EXPECT_EQ(hi1_2400_1800[21], -3984);
    EXPECT_EQ(hi1_2400_1800[25], -3984);
    EXPECT_EQ(std::abs(hi2_2400_1800[22]), 9349);
    EXPECT_EQ(std::abs(hi2_2400_1800[24]), 9349);
    for (int t = 0; t < 47; t++) {
        if ((t - 23) % 2 != 0) {
            EXPECT_EQ(hi1_2400_1800[t], 0) << t;
        } else {
            EXPECT_EQ(hi2_2400_1800[t], 0) << t;
        }
    }
}

struct KCase {
    const char *name;
    const int16_t *table;
    std::vector<std::pair<int, int>> fixed;
};

TEST(QamTables, PreEmphasisTables) {
    const KCase cases[] = {
        {"v27_2400_K", v27_2400_K, {{1, 5120}, {8, 9874}, {10, 14316}, {17, -1091}, {32, -14183}, {127, -9604}}},
        {"v27_4800_K", v27_4800_K, {{1, 7512}, {9, 16123}, {36, -15945}, {127, -11629}}},
        {"v29_K", v29_K, {{1, 10741}, {6, 14816}, {75, -16095}, {127, -15289}}},
        {"v17_K", v17_K, {{1, 11687}, {6, 15827}, {64, -16067}, {127, -14757}}},
    };
    for (const KCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[i, v] : c.fixed) EXPECT_EQ(c.table[i], v) << i;
        EXPECT_EQ(c.table[0], 0);
        EXPECT_EQ(c.table[16], 0);
        for (int i = 1; i < 16; i++) EXPECT_GT(c.table[i], 0) << i;
        for (int i = 17; i < 128; i++) EXPECT_LT(c.table[i], 0) << i;
        // |K| below 1 keeps the pre-emphasised samples below 65535 in magnitude.
        for (int i = 0; i < 128; i++) EXPECT_LT(std::abs(c.table[i]), 16384) << i;
    }
}

// The K choice from the analyser's band-edge bins: 16 L / H rounded, at most 127, and the
// last entry when the upper edge measured nothing.
TEST(QamCore, PreEmphasisChoice) {
    struct Case {
        int32_t type;
        int lowHz, highHz;
        int32_t low, high;
        int16_t want;
    };
    const Case cases[] = {
        {HDM_MT_V27_2400, 1200, 2400, 100, 100, 0},
        {HDM_MT_V27_2400, 1200, 2400, 200, 100, v27_2400_K[32]},
        {HDM_MT_V27_2400, 1200, 2400, 100, 1600, v27_2400_K[1]},
        {HDM_MT_V27_4800, 1000, 2600, 900, 100, v27_4800_K[127]},
        {HDM_MT_V29_9600, 500, 2900, 1000, 0, v29_K[127]},
        {HDM_MT_V29_7200, 500, 2900, 0, 0, v29_K[127]},
        {HDM_MT_V29_7200, 500, 2900, 31, 100, v29_K[5]},
    };
    for (const Case &c : cases) {
        Dftpc d{};
        d.magnitude[c.lowHz / 100 - 4] = c.low;
        d.magnitude[c.highHz / 100 - 4] = c.high;
        EXPECT_EQ(hdmRxChooseK(&d, c.type), c.want) << c.type << " " << c.low << "/" << c.high;
    }
}

std::unique_ptr<VxxRxState> qamState(int32_t rate, int32_t carrier, int32_t k = 0) {
    auto st = std::make_unique<VxxRxState>();
    vxx_rx_Reset(st.get(), 0);
    vxx_rx_Init(st.get(), rate, carrier, k, VXX_OPT_PRESET);
    return st;
}

TEST(QamCore, CorrectGain) {
    auto st = qamState(2401, 1700);
    const int32_t gain = st->qam.gain, exponent = st->qam.exponent;
    vxx_rx_CorrectGain(st.get(), 5632, 0);
    vxx_rx_CorrectGain(st.get(), 0, 100);
    EXPECT_EQ(st->qam.gain, gain);
    EXPECT_EQ(st->qam.exponent, exponent);
    // A measure so large that the quotient is 0 leaves the gain alone instead of looping.
    vxx_rx_CorrectGain(st.get(), 1, 0x7FFFFFFF);
    EXPECT_EQ(st->qam.gain, gain);
    for (int32_t measured : {1, 7, 500, 5632, 40000, 1000000}) {
        auto s = qamState(2401, 1700);
        vxx_rx_CorrectGain(s.get(), 5632, measured);
        // Doubling up to 32768 and halving from above 39999 leave the mantissa above 16384.
        EXPECT_GT(s->qam.gain, 16384) << measured;
        EXPECT_LE(s->qam.gain, 39999) << measured;
        // The overall gain gain / 2^exponent moved by target / measured.
        const double before = 4096.0 / (1 << 14);
        const double after = s->qam.gain / std::pow(2.0, s->qam.exponent);
        EXPECT_NEAR(after / before, 5632.0 / measured, 5632.0 / measured * 0.01 + 0.01) << measured;
    }
}

TEST(QamCore, ScalingShifts) {
    auto st = qamState(2401, 1700);
    vxx_rx_SetScaling(st.get(), 2622, 1024, 128, 1950);
    EXPECT_EQ(st->qam.outputScale, (2622 * 32768 + 8192) / 16384);
    EXPECT_EQ(st->qam.errorThreshold, 1950 - (1950 >> 2));
    // 64 * 2622 * 47 = 7,887,...: 2^23, f = 30
    EXPECT_EQ(st->qam.allTapShift, 0);
    EXPECT_EQ(st->qam.singleTapShift, 3);
    vxx_rx_SetScaling(st.get(), 874, 512, 128, 650);
    EXPECT_EQ(st->qam.allTapShift, 0);  // f = 21 + 7, db(512) = 1: -1 limited to 0
    auto v27 = qamState(1200, 1800);
    vxx_rx_SetScaling(v27.get(), 2816, 1, 1, 2816);
    EXPECT_EQ(v27->qam.allTapShift, 5);
    EXPECT_EQ(v27->qam.singleTapShift, 10);
}

TEST(QamCore, DataModeBounds) {
    auto st = qamState(2401, 1700);
    st->qam.gain = 36000;
    vxx_rx_ToDataMode(st.get());
    EXPECT_TRUE(st->flags & VXX_FLAG_DATA_MODE);
    EXPECT_FALSE(st->flags & VXX_FLAG_EQ_ALL);
    EXPECT_EQ(st->errorRun, 120);
    EXPECT_EQ(st->qam.gainMax, 54000);
    EXPECT_EQ(st->qam.gainUpper, 45000);
    EXPECT_EQ(st->qam.gainLower, 27000);
}

// An acceptor that records how it is called and decides what the test tells it.
struct Recorder {
    int calls = 0;
    int32_t dI = 0, dQ = 0;
};

int recordingAcceptor(VxxRxState *st) {
    auto *r = static_cast<Recorder *>(st->acceptorContext);
    r->calls++;
    st->qam.dI = r->dI;
    st->qam.dQ = r->dQ;
    st->qam.dx = 0;
    st->qam.dy = 6;
    return 0;
}

std::vector<int16_t> sine(double hz, int n, double amplitude = 8000) {
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) v[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / 8000));
    return v;
}

// Without a symbol timing every output sample is a symbol: 7200, 6000 and 8000 a second.
TEST(QamCore, AcceptorAtEveryOutputSample) {
    const std::pair<int32_t, int> cases[] = {{2401, 7200}, {1200, 6000}, {1600, 8000}};
    for (const auto &[rate, outputs] : cases) {
        auto st = qamState(rate, 1800);
        Recorder rec;
        vxx_rx_SetAcceptor(st.get(), recordingAcceptor, &rec);
        const std::vector<int16_t> x = sine(1800, 8000);
        int32_t used = 0;
        ASSERT_EQ(Demodulate_int(st.get(), x.data(), 8000, &used), 0);
        EXPECT_EQ(used, 8000);
        EXPECT_NEAR(rec.calls, outputs, 1) << rate;
    }
}

// Splitting the input anywhere gives the same symbols: a call that ends inside a symbol's input
// leaves the timing phase so that the next call continues the same output sample.
TEST(QamCore, SplitInputContinues) {
    // Each interpolator's length, with and without the pre-emphasis, whose previous sample
    // crosses from one call (and one stretch of a long call) into the next.
    const struct {
        int32_t rate, carrier, k, samplesPerSymbol;
    } cases[] = {
        {2401, 1700, 0, 3},
        {2401, 1700, v29_K[64], 3},
        {1600, 1800, v27_4800_K[64], 5},
        {1200, 1800, v27_2400_K[64], 5},
    };
    const std::vector<int16_t> x = sine(1300, 4000);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " baud, k " << c.k);
        auto whole = qamState(c.rate, c.carrier, c.k);
        auto split = qamState(c.rate, c.carrier, c.k);
        for (VxxRxState *st : {whole.get(), split.get()}) {
            st->samplesPerSymbol = c.samplesPerSymbol;
            st->flags = VXX_FLAG_AGC | VXX_FLAG_TIMING | VXX_FLAG_CARRIER | VXX_FLAG_EQ | VXX_FLAG_EQ_ALL;
            vxx_rx_SetScaling(st, 2622, 512, 128, 1950);
        }
        Recorder r1, r2;
        r1.dI = r2.dI = 700;
        vxx_rx_SetAcceptor(whole.get(), recordingAcceptor, &r1);
        vxx_rx_SetAcceptor(split.get(), recordingAcceptor, &r2);
        int32_t used = 0;
        ASSERT_EQ(Demodulate_int(whole.get(), x.data(), 4000, &used), 0);
        size_t at = 0;
        for (int32_t n : {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31}) {
            while (at + static_cast<size_t>(n) <= x.size()) {
                ASSERT_EQ(Demodulate_int(split.get(), x.data() + at, n, &used), 0);
                ASSERT_EQ(used, n);
                at += static_cast<size_t>(n);
                if (at > x.size() / 2 && n < 31) break;
            }
        }
        ASSERT_EQ(Demodulate_int(split.get(), x.data() + at, static_cast<int32_t>(x.size() - at), &used), 0);
        EXPECT_EQ(r1.calls, r2.calls);
        EXPECT_EQ(whole->qam.i, split->qam.i);
        EXPECT_EQ(whole->qam.q, split->qam.q);
        EXPECT_EQ(whole->qam.timingPhase, split->qam.timingPhase);
        EXPECT_EQ(whole->qam.gain, split->qam.gain);
        EXPECT_EQ(whole->carrierPhase, split->carrierPhase);
        EXPECT_EQ(whole->previousRaw, split->previousRaw);
        EXPECT_EQ(whole->qam.historyIndex, split->qam.historyIndex);
        EXPECT_TRUE(std::equal(std::begin(whole->qam.history), std::end(whole->qam.history),
                               std::begin(split->qam.history)));
    }
}

// A signal far beyond the constellation neither wraps the gain nor the carrier loop, and the
// sampling instant stays within its range.
TEST(QamCore, ClampsOnAWildSignal) {
    auto st = qamState(2401, 1700);
    st->samplesPerSymbol = 3;
    st->flags = VXX_FLAG_AGC | VXX_FLAG_TIMING | VXX_FLAG_CARRIER | VXX_FLAG_EQ | VXX_FLAG_EQ_ALL;
    vxx_rx_SetScaling(st.get(), 2622, 512, 128, 1950);
    st->qam.gain = 39999;  // a full-scale square wave at the highest normalised gain
    Recorder rec;
    rec.dI = 2816;
    vxx_rx_SetAcceptor(st.get(), recordingAcceptor, &rec);
    std::vector<int16_t> x(8000);
    for (size_t i = 0; i < x.size(); i++) x[i] = (i / 7) % 2 ? 32767 : -32768;
    for (size_t i = 0; i < x.size(); i++) {
        int32_t used = 0;
        ASSERT_EQ(Demodulate_int(st.get(), &x[i], 1, &used), 0);
        EXPECT_GE(st->qam.gain, 0);
        EXPECT_LE(std::abs(st->qam.carrierInt), 0x2800000);
        EXPECT_GT(st->qam.timingPhase, -1024 - 81920 - 331776);
        EXPECT_LT(st->qam.timingPhase, 331776);
    }
    EXPECT_GT(rec.calls, 2000);
}

// Data mode: a burst of bad symbols runs the error counter from 120 down past -250; then the
// gain is frozen at the saved value and adaptation stops, until good symbols run it past 240.
TEST(QamCore, HoldLogic) {
    auto st = qamState(2401, 1700);
    st->samplesPerSymbol = 3;
    st->flags = VXX_FLAG_EQ;
    vxx_rx_SetScaling(st.get(), 874, 512, 128, 650);
    st->qam.gain = 36000;
    Recorder rec;
    vxx_rx_SetAcceptor(st.get(), recordingAcceptor, &rec);
    // Loud signal, decision 0: every error above the threshold once the ring is full.
    std::vector<int16_t> loud = sine(1700, 2400 * 3, 20000);
    int32_t used = 0;
    ASSERT_EQ(Demodulate_int(st.get(), loud.data(), 400, &used), 0);
    vxx_rx_ToDataMode(st.get());
    st->flags |= VXX_FLAG_EQ;
    rec.calls = 0;
    int symbolsUntilHold = -1;
    for (size_t i = 400; i < loud.size() && symbolsUntilHold < 0; i++) {
        ASSERT_EQ(Demodulate_int(st.get(), &loud[i], 1, &used), 0);
        if (st->flags & VXX_FLAG_HOLD) symbolsUntilHold = rec.calls;
    }
    ASSERT_GT(symbolsUntilHold, 0);
    EXPECT_EQ(symbolsUntilHold, 120 + 251);
    EXPECT_FALSE(st->flags & VXX_FLAG_EQ);
    EXPECT_EQ(st->qam.gain, 36000);
    // Silence decided as 0: every error small; the counter climbs from 0 past 240.
    std::vector<int16_t> quiet(3 * 400, 0);
    const int before = rec.calls;
    int symbolsUntilRelease = -1;
    for (size_t i = 0; i < quiet.size() && symbolsUntilRelease < 0; i++) {
        ASSERT_EQ(Demodulate_int(st.get(), &quiet[i], 1, &used), 0);
        if (!(st->flags & VXX_FLAG_HOLD)) symbolsUntilRelease = rec.calls - before;
    }
    // The equaliser still rings with the loud signal for its length: those symbols count down.
    EXPECT_GT(symbolsUntilRelease, 241);
    EXPECT_LT(symbolsUntilRelease, 241 + 2 * 47);
    EXPECT_TRUE(st->flags & VXX_FLAG_EQ);
}

TEST(QamCore, SaveAndRestoreEqualiser) {
    auto st = qamState(2401, 1700);
    int32_t aI[VXX_EQ_MAX], aQ[VXX_EQ_MAX];
    ASSERT_EQ(vxx_rx_SaveFIR(st.get(), aI, aQ), 47);
    aI[3] = -70000;
    aQ[5] = 131071;
    auto other = qamState(2401, 1700);
    vxx_rx_SetFIR(other.get(), aI, aQ, 47);
    EXPECT_EQ(other->qam.cI[3], -1);  // toward zero
    EXPECT_EQ(other->qam.cQ[5], 1);
    EXPECT_EQ(other->qam.cI[23], hi1_2400_1700[23]);
    vxx_rx_SetFIR(other.get(), aI, aQ, 0);   // meaningless counts change nothing
    vxx_rx_SetFIR(other.get(), aI, aQ, 65);
    EXPECT_EQ(other->qam.eqLength, 47);
}

// The all-tap update against its definition, each accumulator a + x p / 2^shift toward zero and
// within 32 bits, its tap a / 65536 toward zero, the taps past the length left at 0: around the
// bounds of the exact 32-bit loop (|x p| and |a| below 2^30) and past them, for the lengths of
// the three configurations' equalisers. The samples alternate in sign and run on past the
// length, as the ring does.
TEST(QamCore, AllTapUpdate) {
    constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN, kBound = 1 << 30;
    struct Case {
        const char *name;
        int32_t x, p, a;
        int shift;
    } cases[] = {
        {"small", 1000, 300, 12345, 5},
        {"rounding toward zero", -1001, 333, -7, 3},
        {"product just within", 32767, 32769, -5, 10},       // 2^30 - 1
        {"product at the bound", 32768, 32768, 5, 10},       // 2^30
        {"product far past", 2000000, 30000, 0, 20},
        {"accumulator just within", 1000, 1000, kBound - 1, 0},
        {"accumulator at the bound", 1000, 1000, kBound, 0},
        {"accumulator clamped", 1000, 1000, kMax - 5, 0},
        {"accumulator clamped low", 1000, 1000, kMin + 5, 0},
        {"no error, wild sample", kMin, 0, -kBound, 4},
        {"largest shift", -30000, 30000, 65535, 30},
    };
    for (const int32_t length : {39, 47, 59}) {
        for (const Case &c : cases) {
            auto st = std::make_unique<VxxRxState>();
            vxx_rx_Reset(st.get(), 0);
            std::vector<int32_t> a(static_cast<size_t>(length));
            for (int32_t t = 0; t < length; t++) a[t] = t % 3 == 0 && c.a != kMin ? -c.a : c.a;
            vxx_rx_SetFIR(st.get(), a.data(), a.data(), length);
            int32_t window[VXX_EQ_MAX];
            for (int32_t t = 0; t < VXX_EQ_MAX; t++) window[t] = t % 2 && c.x != kMin ? -c.x : c.x;
            vxxUpdateAllTaps(st.get(), window, c.p, -c.p, c.shift);
            const VxxQamState &m = st->qam;
            for (int32_t t = 0; t < VXX_EQ_MAX; t++) {
                int32_t wantI = 0, wantQ = 0;
                if (t < length) {
                    const int64_t d = static_cast<int64_t>(window[t]) * c.p;
                    const int64_t step = (d < 0 ? -(-d >> c.shift) : d >> c.shift);
                    wantI = static_cast<int32_t>(std::clamp<int64_t>(a[t] + step, kMin, kMax));
                    wantQ = static_cast<int32_t>(std::clamp<int64_t>(a[t] - step, kMin, kMax));
                }
                ASSERT_EQ(m.aI[t], wantI) << c.name << ", length " << length << ", tap " << t;
                ASSERT_EQ(m.aQ[t], wantQ) << c.name << ", length " << length << ", tap " << t;
                ASSERT_EQ(m.cI[t], wantI / 65536) << c.name << ", length " << length << ", tap " << t;
                ASSERT_EQ(m.cQ[t], wantQ / 65536) << c.name << ", length " << length << ", tap " << t;
            }
        }
    }
}

// The V.29 slicer: each region to its point, the decision set from the point's tables; at 7200
// bit/s a point with |I| and |Q| both at least 513 goes to the nearer axis.
TEST(QamV29, Slicer) {
    struct Case {
        int32_t type, i, q, k;
    };
    const Case cases[] = {
        {HDM_MT_V29_9600, 768, 0, 0},      {HDM_MT_V29_9600, 256, 256, 1},    {HDM_MT_V29_9600, 0, 768, 2},
        {HDM_MT_V29_9600, -256, 256, 3},   {HDM_MT_V29_9600, -768, 10, 4},    {HDM_MT_V29_9600, -256, -256, 5},
        {HDM_MT_V29_9600, 10, -768, 6},    {HDM_MT_V29_9600, 256, -256, 7},   {HDM_MT_V29_9600, 1280, 0, 8},
        {HDM_MT_V29_9600, 768, 768, 9},    {HDM_MT_V29_9600, 0, 1280, 10},    {HDM_MT_V29_9600, -768, 768, 11},
        {HDM_MT_V29_9600, -1280, -5, 12},  {HDM_MT_V29_9600, -768, -768, 13}, {HDM_MT_V29_9600, -5, -1280, 14},
        {HDM_MT_V29_9600, 768, -768, 15},  {HDM_MT_V29_9600, 5000, 5000, 9}, {HDM_MT_V29_9600, 0, 0, 1},
        {HDM_MT_V29_7200, 768, 0, 0},      {HDM_MT_V29_7200, 256, 256, 1},    {HDM_MT_V29_7200, -256, -256, 5},
        {HDM_MT_V29_7200, 700, 600, 0},    {HDM_MT_V29_7200, 600, 700, 2},    {HDM_MT_V29_7200, -600, 600, 2},
        {HDM_MT_V29_7200, -601, 600, 4},   {HDM_MT_V29_7200, 513, -514, 6},   {HDM_MT_V29_7200, 512, 512, 1},
    };
    const int32_t re[16] = {3, 1, 0, -1, -3, -1, 0, 1, 5, 3, 0, -3, -5, -3, 0, 3};
    const int32_t im[16] = {0, 1, 3, 1, 0, -1, -3, -1, 0, 3, 5, 3, 0, -3, -5, -3};
    auto index = [](int32_t c) { c = c < 0 ? -c : c; return c == 0 ? 0 : (c + 1) / 2; };
    for (const Case &c : cases) {
        auto st = std::make_unique<VxxRxState>();
        auto r = std::make_unique<V29RxState>();
        v29_Init(r.get(), st.get(), 0, c.type, 0, 0, nullptr, VoidPutBit);
        st->qam.i = c.i;
        st->qam.q = c.q;
        const int32_t k = v29_Slicer(r.get());
        EXPECT_EQ(k, c.k) << c.i << "," << c.q;
        EXPECT_EQ(st->qam.dI, 256 * re[k]);
        EXPECT_EQ(st->qam.dQ, 256 * im[k]);
        EXPECT_EQ(st->qam.dx, index(re[k]));
        EXPECT_EQ(st->qam.dy, index(im[k]));
    }
}

}  // namespace
}  // namespace tarvik
