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

// The magnitude estimates of every bin are within 1 of those of a double-precision reference
// (whose twiddles are exact where they are 0 or 1, so that a whole-number output stays whole).
TEST(HdmRxAnalyser, TransformWithinOneOfDouble) {
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    Dftpc d;
    DftpcConstructor(&d);
    for (int k = 4; k < 32; k++) DftpcSetFreq100Hz(&d, k);
    for (int block = 0; block < 20; block++) {
        int32_t x[80];
        for (int32_t &v : x) v = block < 10 ? sample(gen) : sample(gen) / 200;
        for (int32_t v : x) DftpcFeed(&d, v);
        ASSERT_EQ(d.completed, 1);
        d.completed = 0;
        for (int b = 0; b < 28; b++) {
            const int k = b + 4;
            double re = 0, im = 0;
            for (int n = 0; n < 80; n++) {
                const int i = k * n % 80;
                const double c = i % 20 == 0 ? (i == 0 ? 1 : i == 40 ? -1 : 0) : std::cos(2 * M_PI * i / 80);
                const double sn = i % 20 == 0 ? (i == 20 ? 1 : i == 60 ? -1 : 0) : std::sin(2 * M_PI * i / 80);
                re += x[n] * c;
                im -= x[n] * sn;
            }
            const int32_t ri = static_cast<int32_t>(std::fabs(re)), ii = static_cast<int32_t>(std::fabs(im));
            const int32_t want = ri > ii ? ri + (ii >> 1) : ii + (ri >> 1);
            EXPECT_NEAR(d.magnitude[b], want, 1) << "block " << block << " bin " << b;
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
