#include "modem/tones.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

// spandsp measures what we generate: its power meter for the level, its Goertzel filter for
// the frequency.
#include <spandsp.h>

namespace tarvik {
namespace {

TEST(Tones, Db2fracValues) {
    struct Case { int level; int want; };
    const Case kCases[] = {
        {0, 8192},  {-6, 4105},  {-12, 2057},  {12, 32612}, {13, 32767}, {127, 32767},
        {1, 9191},  {-4, 5168},  {-10, 2590},  {-50, 25},   {-78, 1},    {-79, 0},
        {-127, 0},  {-128, 0},   {0x80, 0},    {0x1F6, 2590},  // only the low 8 bits count
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(dB2frac(c.level), c.want);
    }
    // Every entry is the truncated value, never rounded up.
    for (int n = 0; n < 128; n++) {
        SCOPED_TRACE(n);
        const long double up = 8192.0L * std::pow(10.0L, n / 20.0L);
        const long double down = 8192.0L * std::pow(10.0L, -n / 20.0L);
        EXPECT_EQ(dB2frac_amplification[n], up >= 32767 ? 32767 : static_cast<int>(std::floor(up)));
        EXPECT_EQ(dB2frac_attenuation[n], static_cast<int>(std::floor(down)));
    }
}

TEST(Tones, SineValuesAndAccuracy) {
    struct Case { int phase; int want; };
    const Case kCases[] = {
        {0, 0}, {0x4000, 8192}, {0x2000, 5792}, {0x8000, 0}, {-0x4000, -8192}, {-0x2000, -5792},
        {0xC000, -8192},  // the same phase as -0x4000 in 16 bits
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.phase);
        EXPECT_EQ(sine(c.phase), c.want);
    }
    double worst = 0;
    for (int p = -32768; p < 32768; p++) {
        const double err = std::fabs(sine(p) - 8192.0 * std::sin(2 * M_PI * p / 65536.0));
        if (err > worst) worst = err;
        ASSERT_EQ(sine(p), -sine(-p)) << p;
    }
    EXPECT_LT(worst, 1.25);
}

TEST(Tones, OscillatorSteps) {
    struct Case { int hz; int step; };
    const Case kCases[] = {{1000, 8192}, {697, 5710}, {2100, 17203}, {1100, 9011}, {0, 0}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.hz);
        Oscillator o{};
        osc_freq(&o, c.hz);
        EXPECT_EQ(o.step, c.step);
    }
    Oscillator o{};
    osc_ampl(&o, -6);
    EXPECT_EQ(o.ampl, 4105);
    osc_phase(&o, 0x4000);
    EXPECT_EQ(o.sin, 4105);  // amplitude x sine(quarter cycle)
    EXPECT_EQ(o.cos, 0);
    // A negative step (above 4 kHz) is cleared before a new amplitude applies.
    osc_freq(&o, 5000);
    EXPECT_LT(o.step, 0);
    osc_ampl(&o, 0);
    EXPECT_EQ(o.step, 0);
    EXPECT_EQ(o.phase, 0);
}

std::vector<int16_t> render(TxToneState *t) {
    std::vector<int16_t> out;
    while (t->samplesLeft > 0) {
        out.push_back(TxTone(t));
        t->samplesLeft--;
    }
    return out;
}

TEST(Tones, ThousandHertzRepeatsEveryEightSamples) {
    TxToneState t{};
    TxToneInit(&t, txToneDesc(1000, 0, 100, 0, -128));
    const std::vector<int16_t> s = render(&t);
    ASSERT_EQ(s.size(), 800u);
    for (size_t i = 8; i < s.size(); i++) ASSERT_EQ(s[i], s[i - 8]) << i;
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[2], 8192);  // a quarter cycle at 0 dB
}

TEST(Tones, DualToneDurationAndPeak) {
    TxToneState t{};
    TxToneInit(&t, txToneDesc(1209, 697, 60, -12, -12));
    EXPECT_EQ(t.samplesLeft, 480);
    const std::vector<int16_t> s = render(&t);
    ASSERT_EQ(s.size(), 480u);
    int peak = 0;
    for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_LT(peak, 2 * 2057);
    EXPECT_GT(peak, 2057);
}

TEST(Tones, PhaseRunsOnAcrossTonesAndNegativeFrequencyRestarts) {
    // Two 30-ms records of the same tone equal one 60-ms record: no phase jump between them.
    TxToneState a{};
    TxToneInit(&a, txToneDesc(697, 1209, 30, -12, -12));
    std::vector<int16_t> joined = render(&a);
    TxToneInit(&a, txToneDesc(697, 1209, 30, -12, -12));
    const std::vector<int16_t> second = render(&a);
    joined.insert(joined.end(), second.begin(), second.end());
    TxToneState b{};
    TxToneInit(&b, txToneDesc(697, 1209, 60, -12, -12));
    EXPECT_EQ(joined, render(&b));

    // A negative frequency restarts both oscillators at phase 0 ...
    TxToneInit(&a, txToneDesc(-697, 1209, 10, -12, -12));
    EXPECT_EQ(a.osc1.phase, 0);
    EXPECT_EQ(a.osc2.phase, 0);
    TxToneState fresh{};
    TxToneInit(&fresh, txToneDesc(697, 1209, 10, -12, -12));
    EXPECT_EQ(render(&a), render(&fresh));

    // ... and each oscillator takes the magnitude of its own frequency: the positive partner
    // keeps its tone instead of being silenced.
    TxToneState mixed{};
    TxToneInit(&mixed, txToneDesc(-1000, 2000, 10, -6, -6));
    EXPECT_EQ(mixed.osc1.step, 8192);
    EXPECT_EQ(mixed.osc2.step, 16384);
    EXPECT_EQ(mixed.osc2.ampl, 4105);
}

TEST(Tones, ZeroFrequencyHoldsAndMinus128IsSilent) {
    TxToneState t{};
    TxToneInit(&t, txToneDesc(0, 1000, 5, -12, static_cast<int8_t>(0x80)));
    for (int16_t v : render(&t)) ASSERT_EQ(v, 0);  // phase 0 at 0 Hz, second oscillator muted
    // After some tone, 0 Hz holds the oscillator where it stopped: a constant value.
    TxToneInit(&t, txToneDesc(700, 0, 1, 0, -128));
    render(&t);
    TxToneInit(&t, txToneDesc(0, 0, 5, 0, -128));
    const std::vector<int16_t> held = render(&t);
    for (int16_t v : held) ASSERT_EQ(v, held[0]);
    EXPECT_NE(held[0], 0);
}

// Power of `s` in dBm0 by spandsp's meter, after it has settled.
float spandspLevel(const std::vector<int16_t> &s) {
    power_meter_t pm;
    power_meter_init(&pm, 7);
    for (int16_t v : s) power_meter_update(&pm, v);
    return power_meter_current_dbm0(&pm);
}

// Goertzel energy of `s` at `hz`, by spandsp.
float spandspGoertzel(const std::vector<int16_t> &s, float hz) {
    goertzel_descriptor_t d;
    make_goertzel_descriptor(&d, hz, static_cast<int>(s.size()));
    goertzel_state_t g;
    goertzel_init(&g, &d);
    goertzel_update(&g, s.data(), static_cast<int>(s.size()));
    return goertzel_result(&g);
}

TEST(Tones, LevelAndFrequencyMeasuredBySpandsp) {
    struct Case { int hz; int level; };
    const Case kCases[] = {{2100, -10}, {1100, -12}, {1000, 0}, {462, -3}, {3000, -20}, {697, -12}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.hz);
        TxToneState t{};
        TxToneInit(&t, txToneDesc(c.hz, 0, 1000, c.level, -128));
        const std::vector<int16_t> s = render(&t);
        // Our 0 dB is a peak of 8192; spandsp puts a full-scale sine (32767) at 3.14 dBm0.
        const float want = static_cast<float>(c.level) + 20.0f * std::log10(8192.0f / 32767.0f) + 3.14f;
        EXPECT_NEAR(spandspLevel(s), want, 0.5f);
        // Over one second the Goertzel bins are 1 Hz apart: the strongest is the asked one.
        float best = -1;
        int bestHz = 0;
        for (int hz = c.hz - 3; hz <= c.hz + 3; hz++) {
            const float e = spandspGoertzel(s, static_cast<float>(hz));
            if (e > best) {
                best = e;
                bestHz = hz;
            }
        }
        EXPECT_LE(std::abs(bestHz - c.hz), 1);
    }
}

TEST(Tones, BlockGeneratorMatchesTheSampleGenerator) {
    uint8_t descs[24];
    const uint64_t d[3] = {txToneDesc(2100, 0, 3, -10, -128), txToneDesc(697, 1336, 2, -12, -12),
                           txToneDesc(-1100, 0, 1, -6, -128)};
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 8; b++) descs[8 * i + b] = static_cast<uint8_t>(d[i] >> (8 * b));

    TxToneState ref{};
    std::vector<int16_t> want;
    for (uint64_t x : d) {
        TxToneInit(&ref, x);
        const std::vector<int16_t> part = render(&ref);
        want.insert(want.end(), part.begin(), part.end());
    }

    // Fed in odd pieces into a small output, the block variant gives the same samples.
    TxToneState t{};
    std::vector<int16_t> got;
    uint8_t storage[34];
    SigBuf out;
    int fed = 0;
    SigBuf in;
    sigBufSetData(&in, descs, 0, SIGBUF_FRAME);
    for (int guard = 0; guard < 1000; guard++) {
        sigBufInit(&out, storage, sizeof storage);
        const int r = TxToneBuf(&t, &in, &out);
        for (uint8_t *p = out.begin; p + 1 < out.write; p += 2) {
            int16_t v;
            std::memcpy(&v, p, 2);
            got.push_back(v);
        }
        if (r == 2 && in.read == in.write) {
            if (fed == 24) break;
            const int more = std::min(5, 24 - fed);  // pieces cut across descriptors
            in.write += more;
            fed += more;
        } else {
            ASSERT_EQ(r, 0);
        }
    }
    EXPECT_EQ(got, want);
}

TEST(Tones, BlockGeneratorResults) {
    TxToneState t{};
    uint8_t storage[16];
    SigBuf out;
    sigBufInit(&out, storage, sizeof storage);
    uint8_t none[1];
    SigBuf in;
    sigBufSetData(&in, none, 0, SIGBUF_FRAME);
    EXPECT_EQ(TxToneBuf(&t, &in, &out), 2);  // nothing more to do
    EXPECT_EQ(out.kind, SIGBUF_DATA);
    in.kind = SIGBUF_DATA;
    EXPECT_EQ(TxToneBuf(&t, &in, &out), 2);
    EXPECT_EQ(out.kind, SIGBUF_NONE);
    in.kind = SIGBUF_END;
    EXPECT_EQ(TxToneBuf(&t, &in, &out), 3);
    EXPECT_EQ(out.kind, SIGBUF_END);
    // A descriptor that ends exactly with the input: 0, and its tone fills the output.
    uint8_t one[8];
    const uint64_t d = txToneDesc(1000, 0, 1, 0, -128);
    for (int b = 0; b < 8; b++) one[b] = static_cast<uint8_t>(d >> (8 * b));
    sigBufSetData(&in, one, 8, SIGBUF_FRAME);
    EXPECT_EQ(TxToneBuf(&t, &in, &out), 0);
    EXPECT_EQ(sigBufRoom(&out), 0);
    EXPECT_EQ(t.samplesLeft, 0);
}

}  // namespace
}  // namespace tarvik
