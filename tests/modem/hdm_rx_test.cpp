// The modem receiver's own rules: the generated filters against what they must meet, the
// oscillator, the transform, the tone-pattern rule, the receivers' synchronisation and end.

#include "modem/hdm_rx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <new>
#include <utility>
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
    cases.push_back({"a line's silence (one small value)", std::vector<int32_t>(80, 4)});
    cases.push_back({"one value but the last sample", std::vector<int32_t>(80, 1000)});
    cases.back().x[79] = -1000;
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
        ASSERT_EQ(DftpcDftCompleeted(&d), 1);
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

// A transform is reported once, at the end of its block; the Goertzel bins never report one.
TEST(HdmRxSpectrum, TransformCompletionIsReportedOnce) {
    Dftpc d;
    analyserBins(&d);
    for (int n = 0; n < 79; n++) DftpcFeed(&d, 1000);
    EXPECT_EQ(DftpcDftCompleeted(&d), 0);
    DftpcFeed(&d, 1000);
    EXPECT_EQ(DftpcDftCompleeted(&d), 1);
    EXPECT_EQ(DftpcDftCompleeted(&d), 0);
    for (int n = 0; n < 80; n++) DftpcFeed(&d, 1000);
    EXPECT_EQ(DftpcDftCompleeted(&d), 1);

    DftpcConstructor(&d);
    DftpcSetFreq50Hz(&d, 20);
    DftpcSetFreq125Hz(&d, 8);
    for (int n = 0; n < 320; n++) DftpcFeed(&d, 1000);
    EXPECT_EQ(DftpcDftCompleeted(&d), 0);
}

// The Goertzel bins against spandsp's Goertzel filter at the bin's frequency over the same block:
// the estimate max + min / 2 lies between |X| and 1.118 |X|, and the Q10 and Q11 coefficients
// move the result by a percent or so at most, and leave a floor of a few parts in 10^4 of the
// tone where the bin should see nothing. A silent block after the tone gives 0 again: the states
// start afresh at each block.
TEST(HdmRxSpectrum, GoertzelBinsAgainstSpandsp) {
    struct Case {
        int32_t kind;
        int32_t index;  // into the kind's coefficient table
        double toneHz, amplitude;
    };
    const Case cases[] = {
        {DFTPC_KIND_50HZ, 22, 1100, 8000},  {DFTPC_KIND_50HZ, 22, 1115, 8000},
        {DFTPC_KIND_50HZ, 42, 2100, 300},   {DFTPC_KIND_50HZ, 10, 530, 12000},
        {DFTPC_KIND_50HZ, 22, 2100, 8000},  {DFTPC_KIND_50HZ, 66, 3290, 4000},
        {DFTPC_KIND_125HZ, 9, 1125, 8000},  {DFTPC_KIND_125HZ, 17, 2100, 5000},
        {DFTPC_KIND_125HZ, 24, 3000, 100},  {DFTPC_KIND_125HZ, 5, 650, 16000},
        {DFTPC_KIND_125HZ, 9, 2100, 16000},
    };
    for (const Case &c : cases) {
        const bool fifty = c.kind == DFTPC_KIND_50HZ;
        const int n = fifty ? DFTPC_BLOCK_50HZ : DFTPC_BLOCK_125HZ;
        const double binHz = c.index * (fifty ? 50.0 : 125.0);
        SCOPED_TRACE(testing::Message() << binHz << " Hz bin, " << c.toneHz << " Hz tone");
        const std::vector<int32_t> x = toneOf(c.toneHz, c.amplitude, 0.7, n);

        goertzel_descriptor_t desc;
        make_goertzel_descriptor(&desc, static_cast<float>(binHz), n);
        goertzel_state_t g;
        goertzel_init(&g, &desc);
        std::vector<int16_t> x16(x.begin(), x.end());
        goertzel_update(&g, x16.data(), n);
        const double peer = std::sqrt(goertzel_result(&g) / 2);  // spandsp's result is 2 |X|^2

        Dftpc d;
        DftpcConstructor(&d);
        if (fifty)
            DftpcSetFreq50Hz(&d, c.index);
        else
            DftpcSetFreq125Hz(&d, c.index);
        for (int i = 0; i < n - 1; i++) DftpcFeed(&d, x[i]);
        EXPECT_EQ(d.magnitude[0], 0);
        DftpcFeed(&d, x[n - 1]);
        const double floor = 2e-4 * n * c.amplitude / 2 + 3;
        EXPECT_GE(d.magnitude[0], 0.98 * peer - floor);
        EXPECT_LE(d.magnitude[0], 1.118 * 1.02 * peer + floor);
        for (int i = 0; i < n; i++) DftpcFeed(&d, 0);
        EXPECT_EQ(d.magnitude[0], 0);
    }
}

// Bins of all three kinds side by side, each at its place in the order configured and each
// completing at the end of its own block: a 1000 Hz cosine lies on all three grids.
TEST(HdmRxSpectrum, BinsOfEveryKindSideBySide) {
    Dftpc d;
    DftpcConstructor(&d);
    DftpcSetFreq125Hz(&d, 8);
    DftpcSetFreq100Hz(&d, 10);
    DftpcSetFreq50Hz(&d, 20);
    DftpcSetFreq100Hz(&d, 20);
    const double a = 4000;
    const std::vector<int32_t> x = toneOf(1000, a, 0, 320);
    int32_t firstSet[4] = {};
    for (int i = 0; i < 320; i++) {
        DftpcFeed(&d, x[i]);
        for (int b = 0; b < 4; b++)
            if (firstSet[b] == 0 && d.magnitude[b] != 0) firstSet[b] = i + 1;
    }
    EXPECT_EQ(firstSet[0], 64);
    EXPECT_EQ(firstSet[1], 80);
    EXPECT_EQ(firstSet[2], 160);
    EXPECT_EQ(firstSet[3], 0);  // 2000 Hz: nothing there
    EXPECT_GE(d.magnitude[0], 32 * a * 0.99);  // N A / 2 over 64 samples
    EXPECT_LE(d.magnitude[0], 32 * a * 1.118 * 1.01);
    EXPECT_NEAR(d.magnitude[1], 40 * a, 40 * a * 0.001 + 1);
    EXPECT_GE(d.magnitude[2], 80 * a * 0.99);  // over 160 samples
    EXPECT_LE(d.magnitude[2], 80 * a * 1.118 * 1.01);
}

// The Goertzel blocks count from the construction, also when their first bin comes after
// samples that only the transform took.
TEST(HdmRxSpectrum, GoertzelBlocksCountFromTheConstruction) {
    struct Case {
        int fedBefore;
        int first50, first125;  // the sample, counted from the construction, that ends the first block
                                // (a block cut short by the late start included)
    };
    const Case cases[] = {{0, 160, 64}, {100, 160, 128}, {200, 320, 256}, {319, 320, 320}, {1000, 1120, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fedBefore);
        const std::vector<int32_t> x = toneOf(1000, 4000, 0, 2000);
        Dftpc d;
        DftpcConstructor(&d);
        DftpcSetFreq100Hz(&d, 10);
        int n = 0;
        while (n < c.fedBefore) DftpcFeed(&d, x[n++]);
        DftpcSetFreq50Hz(&d, 20);
        DftpcSetFreq125Hz(&d, 8);
        int first50 = 0, first125 = 0;
        while (n < 2000 && (first50 == 0 || first125 == 0)) {
            DftpcFeed(&d, x[n++]);
            if (first50 == 0 && d.magnitude[1] != 0) first50 = n;
            if (first125 == 0 && d.magnitude[2] != 0) first125 = n;
        }
        EXPECT_EQ(first50, c.first50);
        EXPECT_EQ(first125, c.first125);
    }
}

TEST(HdmRxSpectrum, SetFunctionsRefuseWhatDoesNotFit) {
    struct Case {
        const char *name;
        void (*set)(Dftpc *, int32_t);
        int32_t argument;
        int32_t bins;  // after the call
    };
    const Case cases[] = {
        {"transform index 79", DftpcSetFreq100Hz, 79, 1}, {"transform index 80", DftpcSetFreq100Hz, 80, 0},
        {"transform index -1", DftpcSetFreq100Hz, -1, 0}, {"50 Hz entry 79", DftpcSetFreq50Hz, 79, 1},
        {"50 Hz entry 80", DftpcSetFreq50Hz, 80, 0},      {"50 Hz entry -1", DftpcSetFreq50Hz, -1, 0},
        {"125 Hz entry 31", DftpcSetFreq125Hz, 31, 1},    {"125 Hz entry 32", DftpcSetFreq125Hz, 32, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dftpc d;
        DftpcConstructor(&d);
        c.set(&d, c.argument);
        EXPECT_EQ(d.bins, c.bins);
    }
    Dftpc d;
    DftpcConstructor(&d);
    for (int i = 0; i < HDM_RX_BINS + 1; i++) DftpcSetFreq50Hz(&d, 10);
    EXPECT_EQ(d.bins, HDM_RX_BINS);
    for (int i = 0; i < HDM_RX_ENVELOPES + 1; i++) DftpcSetFreq5Hz(&d, 0);
    EXPECT_EQ(d.envelopes, HDM_RX_ENVELOPES);
}

uint32_t envelopeStep(double hz) { return static_cast<uint32_t>(std::lround(hz * 4294967296.0 / 8000)); }

// The envelope correlators measure the components of |2x| over 1600 samples: for |x| = C + D
// cos(2 pi f t) the component at f is 1600 D and those at other multiples of 5 Hz next to
// nothing; a carrier under the same envelope scales it by the mean of |cos|, 2 / pi.
TEST(HdmRxSpectrum, EnvelopeComponents) {
    struct Case {
        const char *name;
        double carrierHz;  // 0 for none
        double expectedScale;
    };
    const Case cases[] = {{"envelope alone", 0, 1.0}, {"on a 1100 Hz carrier", 1100, 2 / M_PI}};
    const double c0 = 6000, depth = 2000, f = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dftpc d;
        DftpcConstructor(&d);
        for (double hz : {5.0, 10.0, 15.0}) DftpcSetFreq5Hz(&d, envelopeStep(hz));
        for (int block = 0; block < 2; block++) {
            for (int n = 0; n < DFTPC_BLOCK_ENVELOPE; n++) {
                const double t = n / 8000.0;
                double x = c0 + depth * std::cos(2 * M_PI * f * t);
                if (c.carrierHz > 0) x *= std::cos(2 * M_PI * c.carrierHz * (t + block * 0.2));
                DftpcFeedEnvelope(&d, static_cast<int32_t>(std::lround(x)));
                if (block == 0 && n < DFTPC_BLOCK_ENVELOPE - 1) {
                    ASSERT_EQ(d.envelopeMagnitude[1], 0) << n;
                }
            }
            SCOPED_TRACE(block);
            const double expected = 1600 * depth * c.expectedScale;
            EXPECT_NEAR(d.envelopeMagnitude[1], expected, 0.02 * expected);
            EXPECT_LT(d.envelopeMagnitude[0], 0.01 * expected);
            EXPECT_LT(d.envelopeMagnitude[2], 0.01 * expected);
        }
    }
}

// The V.21 demodulator hands its samples to the spectrum bins and to the envelope correlators
// by their own flags.
TEST(HdmRxSpectrum, FeedFlagsOfTheV21Demodulator) {
    struct Case {
        int32_t flags;
        bool spectrum, envelope;
    };
    const Case cases[] = {{0, false, false},
                          {VXX_FLAG_FEED_SPECTRUM, true, false},
                          {VXX_FLAG_FEED_ENVELOPE, false, true},
                          {VXX_FLAG_FEED_SPECTRUM | VXX_FLAG_FEED_ENVELOPE, true, true}};
    const rxsig::Pcm x = rxsig::receiverInput(rxsig::tones({1000}, -10, 200));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        auto st = std::make_unique<VxxRxState>();
        vxx_rx_Reset(st.get(), 0);
        vxx_rx_Init(st.get(), 300, 1750, 0, 0);
        vxx_rx_SetAcceptor(st.get(), [](VxxRxState *) { return 0; }, nullptr);
        st->flags |= c.flags;
        analyserBins(&st->dft);
        DftpcSetFreq5Hz(&st->dft, 0);  // phase 0 throughout: the sum of |2x|
        int32_t used = 0;
        EXPECT_EQ(vxx_fsk_Demodulate(st.get(), x.data(), static_cast<int32_t>(x.size()), &used), 0);
        EXPECT_EQ(DftpcDftCompleeted(&st->dft), c.spectrum ? 1 : 0);
        EXPECT_EQ(st->dft.magnitude[6] > 0, c.spectrum);
        EXPECT_EQ(st->dft.envelopeMagnitude[0] > 0, c.envelope);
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

// A line that holds one value brings the analyser into a cycle whose samples it only counts.
// Fed in calls of 31 samples, which never meet the cycle's period, the analyser works every
// sample: the results, where they change and the state left for a receiver must be the same.
TEST(HdmRxAnalyser, LineOfOneValueAsIfEverySampleWereWorked) {
    for (const int16_t value : {int16_t{4}, int16_t{0}, int16_t{-2000}}) {
        SCOPED_TRACE(value);
        auto held = [&](int samples) { return rxsig::Pcm(static_cast<size_t>(samples), value); };
        rxsig::Pcm x = held(24037);  // lengths off the period: samples are pending when it ends
        rxsig::append(x, rxsig::receiverInput(rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits({}, 30, 0), -20)));
        rxsig::append(x, held(8013));
        rxsig::append(x, rxsig::receiverInput(rxsig::tones({2100}, -15, 300)));
        rxsig::append(x, held(9001));
        struct Run {
            std::unique_ptr<HdmRx> rx = std::make_unique<HdmRx>();
            std::vector<std::pair<size_t, int32_t>> changes;
            bool cycled = false;
        };
        auto run = [&](size_t call) {
            Run r;
            HDM_RX_Reset(r.rx.get(), 0);
            HDM_RX_InitWaiting(r.rx.get());
            int32_t last = HDM_RX_NOTHING;
            for (size_t pos = 0; pos < x.size();) {
                uint64_t used = 0;
                const int32_t result = HDM_RX_WaitData(r.rx.get(), x.data() + pos, std::min(call, x.size() - pos), &used);
                pos += used;
                if (result != last) r.changes.emplace_back(pos, result);
                last = result;
                r.cycled |= r.rx->analyser.quietCycling != 0;
            }
            Collected none;
            HDM_RX_InitDemodulation(r.rx.get(), HDM_MT_V21, 0, collect, &none);
            return r;
        };
        const Run cycling = run(160);
        const Run worked = run(31);
        EXPECT_TRUE(cycling.cycled);
        EXPECT_FALSE(worked.cycled);
        EXPECT_EQ(cycling.changes, worked.changes);
        const VxxRxState &a = cycling.rx->demod;
        const VxxRxState &b = worked.rx->demod;
        EXPECT_EQ(a.totalSamples, b.totalSamples);
        EXPECT_EQ(a.ringIndex, b.ringIndex);
        EXPECT_EQ(0, memcmp(a.ring, b.ring, sizeof a.ring));
        EXPECT_EQ(a.dft.dftBlocks, b.dft.dftBlocks);
        EXPECT_EQ(0, memcmp(a.dft.magnitude, b.dft.magnitude, sizeof a.dft.magnitude));
        EXPECT_EQ(cycling.rx->analyser.threshold, worked.rx->analyser.threshold);
    }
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
