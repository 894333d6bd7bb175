// The modem receiver's own rules: the generated filters against what they must meet, the
// oscillator, the transform, the tone-pattern rule, the receivers' synchronisation and end.

#include "modem/hdm_rx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <new>
#include <vector>

#include "modem/hdm_rx_int.h"
#include "tests/modem/support/rx_signals.h"

namespace tarvik {
namespace {

// Gains of the V.21 pair's in-phase and quadrature halves for a tone at f.
void v21Gains(double f, double *in, double *quad) {
    const double w = 2 * M_PI * f / 8000;
    double a = hi1_300_1750[23], b = 0;
    for (int j = 0; j < 23; j++) {
        a += 2.0 * hi1_300_1750[j] * std::cos(w * (23 - j));
        b += 2.0 * hi2_300_1750[j] * std::sin(w * (23 - j));
    }
    *in = a / 1024;
    *quad = b / 1024;
}

TEST(HdmRxTables, V21PairMeetsItsGains) {
    struct Row {
        double hz, low, high;
    };
    const Row rows[] = {{1750, 15.9, 16.1}, {1650, 11.9, 12.1}, {1850, 11.9, 12.1}, {2100, 0, 0.35}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.hz);
        double a, b;
        v21Gains(r.hz, &a, &b);
        EXPECT_GE(std::fabs(a), r.low);
        EXPECT_LE(std::fabs(a), r.high);
        EXPECT_GE(std::fabs(b), r.low);
        EXPECT_LE(std::fabs(b), r.high);
    }
    for (int hz = 0; hz <= 1300; hz += 5) {
        double a, b;
        v21Gains(hz, &a, &b);
        EXPECT_LT(std::fabs(a), 0.05) << hz;
        EXPECT_LT(std::fabs(b), 0.05) << hz;
    }
    // The halves turn the tone into a phasor: in phase and quadrature with opposite signs.
    double a, b;
    v21Gains(1750, &a, &b);
    EXPECT_LT(a * b, 0);
}

double v23Gain(double f) {
    double g = 0;
    for (int n = 0; n < 75; n++) g += static_cast<double>(filter2_coef[n]) * std::cos(2 * M_PI * f / 8000 * (n - 37));
    return g / 2147483648.0;
}

TEST(HdmRxTables, V23LowPassMeetsItsShape) {
    for (int n = 0; n < 37; n++) EXPECT_EQ(filter2_coef[n], filter2_coef[74 - n]) << n;
    EXPECT_NEAR(static_cast<double>(filter2_coef[37]) / 2147483648.0, 0.165, 0.003);
    EXPECT_NEAR(v23Gain(0), 1.0003, 0.0002);
    for (int hz = 0; hz <= 400; hz += 10) EXPECT_NEAR(v23Gain(hz), 1.0, 0.01) << hz;
    EXPECT_NEAR(v23Gain(600), 0.83, 0.01);
    for (int hz = 800; hz <= 4000; hz += 5) EXPECT_LT(std::fabs(v23Gain(hz)), std::pow(10.0, -30.0 / 20)) << hz;
}

TEST(HdmRxTables, SineTable) {
    for (int i = 0; i < 1024; i++) EXPECT_EQ(int_sine[i], std::lround(16384 * std::sin(2 * M_PI * i / 1024))) << i;
}

TEST(HdmRxOscillator, PolynomialSine) {
    EXPECT_EQ(oscSine(16384), 8192);
    EXPECT_EQ(oscSine(0), 0);
    EXPECT_EQ(oscSine(-16384), -8192);
    for (int a = -32768; a < 32768; a += 97) EXPECT_NEAR(oscSine(a), 8192 * std::sin(M_PI * a / 32768), 2.0) << a;
}

// ---- the spectrum analyser ----

int32_t estimateOf(double re, double im) {
    const int32_t a = static_cast<int32_t>(std::fabs(re)), b = static_cast<int32_t>(std::fabs(im));
    return a > b ? a + (b >> 1) : b + (a >> 1);
}

// A spectrum analyser with the signal analyser's 28 transform bins, k = 4 to 31.
void analyserBins(Dftpc *d) {
    DftpcConstructor(d);
    for (int k = 4; k < 32; k++) DftpcSetFreq100Hz(d, k);
}

std::vector<int32_t> toneOf(double hz, double amplitude, double phase, int n) {
    std::vector<int32_t> x(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        x[i] = static_cast<int32_t>(std::lround(amplitude * std::cos(2 * M_PI * hz * i / 8000 + phase)));
    return x;
}

// Every output of the integer transform, real and imaginary part, is the exact transform's within
// the rounding of its Q10 multipliers, whatever the block, including those that need more than 32
// bits on the way. A sample reaches an output through up to 45 products, each rounded by half a
// unit of 1/1024 at most; a lone impulse, whose errors nothing averages out, comes to about 2/1024
// of its size, and noise to far less.
TEST(HdmRxSpectrum, TransformAgreesWithTheExactOne) {
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> full(-32768, 32767), quiet(-100, 100);
    struct Case {
        const char *name;
        std::vector<int32_t> x;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 8; i++) {
        Case c{"full-scale noise", std::vector<int32_t>(80)};
        for (int32_t &v : c.x) v = full(gen);
        cases.push_back(c);
        Case q{"quiet noise", std::vector<int32_t>(80)};
        for (int32_t &v : q.x) v = quiet(gen);
        cases.push_back(q);
    }
    cases.push_back({"impulse", std::vector<int32_t>(80, 0)});
    cases.back().x[17] = 32767;
    cases.push_back({"most negative everywhere", std::vector<int32_t>(80, -32768)});
    cases.push_back({"alternating full scale", std::vector<int32_t>(80)});
    for (int n = 0; n < 80; n++) cases.back().x[n] = n % 2 ? -32768 : 32767;
    cases.push_back({"tone off the bins", toneOf(1234.5, 20000, 0.3, 80)});
    cases.push_back({"two tones", toneOf(1700, 9000, 1.1, 80)});
    for (int n = 0; n < 80; n++) cases.back().x[n] += toneOf(2900, 6000, 0.2, 80)[n];

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dftpc d;
        analyserBins(&d);
        double sumAbs = 0;
        for (int32_t v : c.x) {
            DftpcFeed(&d, v);
            sumAbs += std::fabs(v);
        }
        ASSERT_EQ(d.completed, 1);
        const double tolerance = 3 * sumAbs / 1024 + 1;
        double re[80], im[80];
        for (int k = 0; k < 80; k++) {
            re[k] = im[k] = 0;
            for (int n = 0; n < 80; n++) {
                re[k] += c.x[n] * std::cos(2 * M_PI * k * n / 80);
                im[k] -= c.x[n] * std::sin(2 * M_PI * k * n / 80);
            }
            EXPECT_NEAR(d.block[k], re[k], tolerance) << "k " << k;
            EXPECT_NEAR(d.imag[k], im[k], tolerance) << "k " << k;
        }
        for (int b = 0; b < 28; b++)
            EXPECT_NEAR(d.magnitude[b], estimateOf(re[b + 4], im[b + 4]), 1.5 * tolerance + 1) << "bin " << b;
    }
}

// A cosine of amplitude A exactly at a bin gives 40 A there (all of it in the real or the
// imaginary part, where the estimate is exact) and next to nothing in the other bins.
TEST(HdmRxSpectrum, ToneOnABinGivesFortyTimesItsAmplitude) {
    struct Case {
        int k;
        double amplitude, phase;
    };
    const Case cases[] = {{4, 1000, 0}, {11, 16000, 0}, {11, 300, M_PI / 2}, {21, 8000, M_PI / 2},
                          {17, 300, M_PI}, {31, 12000, 0}, {26, 5000, -M_PI / 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << " amplitude " << c.amplitude);
        Dftpc d;
        analyserBins(&d);
        for (int32_t v : toneOf(c.k * 100, c.amplitude, c.phase, 80)) DftpcFeed(&d, v);
        const double expected = 40 * c.amplitude;
        for (int b = 0; b < 28; b++) {
            if (b + 4 == c.k)
                EXPECT_NEAR(d.magnitude[b], expected, expected * 0.001 + 1);
            else
                EXPECT_LE(d.magnitude[b], expected * 0.001 + 2) << "bin " << b;
        }
    }
}

TEST(HdmRxAnalyser, DetectSineRule) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, int32_t>> bins;  // bin, magnitude; the rest 0
        int a, b, c;
        int expected;
    };
    const Case cases[] = {
        {"lone tone of 640", {{7, 640}}, 7, -1, -1, 0},
        {"lone tone of 641", {{7, 641}}, 7, -1, -1, 1},
        {"neighbour at a quarter", {{7, 4000}, {8, 1000}}, 7, -1, -1, 1},
        {"neighbour above a quarter", {{7, 4000}, {8, 1001}}, 7, -1, -1, 0},
        {"3100 Hz never compared", {{7, 4000}, {27, 30000}}, 7, -1, -1, 1},
        {"V.29 tones", {{1, 3000}, {13, 2000}, {25, 3000}}, 1, 13, 25, 1},
        {"V.29 without 1700 Hz", {{1, 3000}, {25, 3000}, {5, 100}}, 1, 13, 25, 0},
        {"two tones, the weaker limits", {{6, 8000}, {22, 1000}, {10, 300}}, 6, 22, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t m[28] = {};
        for (auto [bin, mag] : c.bins) m[bin] = mag;
        EXPECT_EQ(DetectSine(m, c.a, c.b, c.c), c.expected);
    }
}

// The analyser's threshold follows the strongest accepted flags: flags 20 dB weaker are not
// taken for flags until a reset.
TEST(HdmRxAnalyser, ThresholdFollowsAcceptedFlags) {
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    auto flagsSeen = [&](double dbm0) {
        const rxsig::Pcm x = rxsig::receiverInput(rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits({}, 30, 0), dbm0));
        HDM_RX_InitWaiting(rx.get());
        size_t pos = 0;
        bool seen = false;
        while (pos < x.size()) {
            uint64_t used = 0;
            seen |= HDM_RX_WaitData(rx.get(), x.data() + pos, x.size() - pos, &used) == HDM_RX_V21_FLAGS;
            pos += used;
        }
        return seen;
    };
    EXPECT_TRUE(flagsSeen(-30));
    EXPECT_TRUE(flagsSeen(-10));
    EXPECT_GE(rx->analyser.threshold, 256u);
    EXPECT_FALSE(flagsSeen(-30));
    HDM_RX_Reset(rx.get(), 0);
    EXPECT_EQ(rx->analyser.threshold, 256u);
    EXPECT_TRUE(flagsSeen(-30));
}

// ---- the receivers' rules on a hand-driven demodulator state ----

struct Collected {
    std::vector<int> bits;
};

long collect(void *owner, int bit) {
    static_cast<Collected *>(owner)->bits.push_back(bit);
    return 0;
}

class FskReceiver : public testing::Test {
protected:
    void SetUp() override {
        st = std::make_unique<VxxRxState>();
        r = std::make_unique<FskRxState>();
    }
    // One output with the given level and bit (-1 none).
    int32_t output(int32_t (*acceptor)(VxxRxState *), uint32_t level, int bit) {
        st->level = level;
        st->bitOut = bit;
        return acceptor(st.get());
    }
    std::unique_ptr<VxxRxState> st;
    std::unique_ptr<FskRxState> r;
    Collected got;
};

TEST_F(FskReceiver, V21SynchronisesOnAFlagAndEndsAfterSixteenWeakOutputs) {
    v21_Init(r.get(), st.get(), 0, &got, collect);
    for (int i = 0; i < 20; i++) output(v21_Acceptor, 4000, -1);
    for (int bit : {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0}) output(v21_Acceptor, 4000, bit);  // ones, then a flag
    EXPECT_EQ(r->synced, 1);
    EXPECT_TRUE(got.bits.empty());
    output(v21_Acceptor, 4000, 1);
    EXPECT_EQ(got.bits, std::vector<int>{1});
    const uint32_t weak = r->levelAvg - 1;
    for (int i = 0; i < 15; i++) EXPECT_EQ(output(v21_Acceptor, weak, -1), 0);
    EXPECT_EQ(output(v21_Acceptor, r->levelAvg, 0), 0);  // a strong output clears the count
    for (int i = 0; i < 15; i++) EXPECT_EQ(output(v21_Acceptor, weak, -1), 0);
    EXPECT_EQ(output(v21_Acceptor, weak, -1), -1);
}

TEST_F(FskReceiver, V23WaitsForEightOnes) {
    v23_Init(r.get(), st.get(), 0, HDM_MT_V23_1200, &got, collect);
    for (int i = 0; i < 40; i++) output(v23_Acceptor, 600, (i + 1) & 1);  // ends with a 0
    for (int i = 0; i < 7; i++) output(v23_Acceptor, 600, 1);
    EXPECT_EQ(r->synced, 0);
    EXPECT_TRUE(got.bits.empty());
    output(v23_Acceptor, 600, 1);
    EXPECT_EQ(r->synced, 1);
    output(v23_Acceptor, 600, 0);
    EXPECT_EQ(got.bits, std::vector<int>{0});
}

// Two opposite raw decisions in a row change the bit; a single one does not.
TEST(FskDebounceTable, OneGlitchIsIgnored) {
    int32_t state = 0;
    int changes = 0;
    for (int raw : {0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1}) {
        state = FskDebounce[(state & 3) + 4 * raw];
        changes += (state & 4) != 0;
    }
    EXPECT_EQ(state & 1, 1);
    EXPECT_EQ(changes, 1);
}

TEST(HdmRxDemodulate, TypeWithoutReceiverEndsAtItsFirstStep) {
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    HDM_RX_InitDemodulation(rx.get(), HDM_MT_CNG, 0, collect, nullptr);
    int16_t samples[100] = {};
    uint64_t used = 0;
    EXPECT_EQ(HDM_RX_Demodulate(rx.get(), samples, 100, &used), HDM_RX_ENDED);
    EXPECT_EQ(used, static_cast<uint64_t>(HDM_RX_STEP));
}

// V.23 on silence ends at the first decision, with the bit output cleared; also in a record
// that is only 16-byte aligned, as the engine's allocator gives it.
TEST(HdmRxDemodulate, V23EndsOnSilence) {
    for (const size_t offset : {size_t{0}, size_t{16}}) {
        SCOPED_TRACE(offset);
        std::vector<unsigned char> storage(sizeof(HdmRx) + 64);
        void *at = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(storage.data()) + 63) / 64 * 64 + offset);
        HdmRx *rx = new (at) HdmRx();
        HDM_RX_Reset(rx, 0);
        Collected got;
        HDM_RX_InitDemodulation(rx, HDM_MT_V23_1200, 0, collect, &got);
        std::vector<int16_t> samples(400, 0);
        uint64_t used = 0;
        EXPECT_EQ(HDM_RX_Demodulate(rx, samples.data(), samples.size(), &used), HDM_RX_ENDED);
        EXPECT_EQ(used, 74u);  // the 75th sample decides and is not counted
        EXPECT_EQ(rx->demod.bitOut, -1);
        EXPECT_TRUE(got.bits.empty());
        rx->~HdmRx();
    }
}

}  // namespace
}  // namespace tarvik
