#include "modem/dtmf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "modem/dtmf_int.h"
#include "modem/tones.h"

// spandsp's dtmf_tx makes the test audio; its dtmf_rx says what an independent detector finds
// in the same audio; its noise generator disturbs it.
#include <spandsp.h>

namespace tarvik {
namespace {

constexpr int kBlock = 160;  // samples per receive block, as the driver hands them
constexpr int kLead = 800;   // samples of silence before the first digit (whole blocks)

// Audio as 16-bit samples after an A-law round trip, as a G.711 channel carries it.
struct Audio {
    std::vector<int16_t> samples;
    std::vector<int64_t> toneEnds;  // sample index where each digit's tone ends
};

Audio dtmfAudio(const char *digits, int level, int twist, int onMs, int offMs, float noiseDbm0 = -200,
                int seed = 7) {
    Audio a;
    a.samples.assign(kLead, 0);
    dtmf_tx_state_t *tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_level(tx, level, twist);
    dtmf_tx_set_timing(tx, onMs, offMs);
    dtmf_tx_put(tx, digits, -1);
    int16_t buf[160];
    for (int n; (n = dtmf_tx(tx, buf, 160)) > 0;) a.samples.insert(a.samples.end(), buf, buf + n);
    dtmf_tx_free(tx);
    a.samples.resize(a.samples.size() + 2400, 0);
    for (size_t k = 0; digits[k] != '\0'; k++)
        a.toneEnds.push_back(kLead + static_cast<int64_t>(k) * (onMs + offMs) * 8 + onMs * 8);
    if (noiseDbm0 > -100) {
        awgn_state_t *noise = awgn_init_dbm0(nullptr, seed, noiseDbm0);
        for (int16_t &x : a.samples) {
            const int y = x + awgn(noise);
            x = static_cast<int16_t>(y > 32767 ? 32767 : y < -32768 ? -32768 : y);
        }
        awgn_free(noise);
    }
    for (int16_t &x : a.samples) x = alaw_to_linear(linear_to_alaw(x));
    return a;
}

// Feeds the detector the way the modem driver does: 14-bit samples (A-law x 2), block by block,
// the gate tested until it passes, `restart` when it opens, every later sample to dtmfrx.
// Records "V" and "O" energy reports and the digits, with the sample each digit came at.
struct Feeder {
    DtmfDetector det;
    bool energy = false;
    int64_t clock = 0;
    std::string events;
    std::string digits;
    std::vector<int64_t> digitAt;  // samples received when each digit was reported
    int64_t offAt = -1;  // sample at the end of the block that reported "O"

    Feeder() { dtmfinit(&det); }

    void block(const int16_t *pcm16, int n) {
        int16_t s[800];
        for (int i = 0; i < n; i++) s[i] = static_cast<int16_t>(pcm16[i] / 4);
        int i = 0;
        while (i < n && !dtmfpretest(&det, s[i])) i++;
        if (i == n) {
            if (energy) {
                events += 'O';
                offAt = clock + n;
            }
            energy = false;
        } else {
            if (!energy) {
                det.restart = 1;
                events += 'V';
            }
            for (; i < n; i++) {
                const int d = dtmfrx(&det, s[i]);
                if (d != 0) {
                    events += static_cast<char>(d);
                    digits += static_cast<char>(d);
                    digitAt.push_back(clock + i + 1);
                }
            }
            energy = true;
        }
        clock += n;
    }

    void run(const std::vector<int16_t> &a, int blockSize = kBlock) {
        for (size_t b = 0; b < a.size(); b += blockSize)
            block(a.data() + b, static_cast<int>(std::min<size_t>(blockSize, a.size() - b)));
    }
};

std::string spandspDigits(const std::vector<int16_t> &a) {
    std::string found;
    dtmf_rx_state_t *rx = dtmf_rx_init(
        nullptr,
        [](void *user, const char *d, int len) { static_cast<std::string *>(user)->append(d, len); },
        &found);
    dtmf_rx(rx, a.data(), static_cast<int>(a.size()));
    dtmf_rx_free(rx);
    return found;
}

TEST(Dtmf, InitialValues) {
    DtmfDetector d;
    dtmfinit(&d);
    EXPECT_EQ(d.twistA, 3275);
    EXPECT_EQ(d.twistB, 4123);
    EXPECT_EQ(d.relLimit, 4124);
    EXPECT_EQ(d.minEnergy, 70);
    EXPECT_EQ(d.gateThreshold, 100);
    EXPECT_EQ(d.hangover, 320);
    EXPECT_EQ(d.quietCount, 321);
    // The gate starts closed: quiet input is never analysed; a loud sample opens it.
    for (int16_t s : {0, 50, -100, 100}) EXPECT_EQ(dtmfpretest(&d, s), 0) << s;
    EXPECT_EQ(dtmfpretest(&d, -101), 1);
    EXPECT_EQ(dtmfpretest(&d, 0), 1);  // within the hangover
}

TEST(Dtmf, Parameters) {
    struct Case { int param; int value; int ret; int64_t DtmfDetector::*field; int64_t want; };
    const Case kCases[] = {
        {0, 1, -10, &DtmfDetector::twistA, 3275},  {0, -6, -6, &DtmfDetector::twistA, 8228},
        {1, 5, -9, &DtmfDetector::twistB, 4123},   {2, -12, -12, &DtmfDetector::relLimit, 8228},
        {3, -1, -1, &DtmfDetector::minEnergy, -1}, {3, 9, 70, &DtmfDetector::minEnergy, 70},
        {4, -40, -40, &DtmfDetector::gateThreshold, 324},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.param);
        DtmfDetector d;
        dtmfinit(&d);
        EXPECT_EQ(dtmfparam(&d, c.param, c.value), c.ret);
        EXPECT_EQ(d.*c.field, c.want);
    }
    DtmfDetector d;
    dtmfinit(&d);
    EXPECT_EQ(dtmfparam(&d, 5, -80), 80);
    EXPECT_EQ(d.hangover, 80);
    EXPECT_EQ(d.quietCount, 81);
    EXPECT_EQ(dtmfparam(&d, 6, 0), -1);
    EXPECT_EQ(dtmfparam(&d, -1, 0), -1);
}

// One table against spandsp: what each detector finds in the same audio. Our limits: tones
// down to about -25 dBm0, the high tone at most 9 dB weaker or about 10 dB stronger than the
// low one, two 20-ms blocks of tone; spandsp's are its own.
TEST(Dtmf, AgainstSpandsp) {
    struct Case {
        const char *name;
        const char *digits;
        int level, twist, onMs, offMs;
        float noise;
        const char *ours;
        const char *spandsp;
    };
    const Case kCases[] = {
        {"all digits", "0123456789*#ABCD", -10, 0, 60, 60, -200, "0123456789*#ABCD", "0123456789*#ABCD"},
        {"loud", "159D", -5, 0, 100, 100, -200, "159D", "159D"},
        {"our lowest level", "1590", -25, 0, 100, 100, -200, "1590", "1590"},
        {"below our level", "1590", -27, 0, 100, 100, -200, "", "1590"},
        {"below the gate", "1590", -44, 0, 100, 100, -200, "", ""},
        {"high 8 dB weaker", "159", -10, -8, 100, 100, -200, "159", "59"},
        {"high 9 dB weaker", "159", -10, -9, 100, 100, -200, "159", ""},
        {"high 11 dB weaker", "159", -10, -11, 100, 100, -200, "", ""},
        {"high 4 dB stronger", "159", -10, 4, 100, 100, -200, "159", "15"},
        {"high 8 dB stronger", "159", -10, 8, 100, 100, -200, "159", ""},
        {"high 11 dB stronger", "159", -10, 11, 100, 100, -200, "", ""},
        {"40 ms tones", "2580", -10, 0, 40, 40, -200, "2580", "2580"},
        {"20 ms tones", "2580", -10, 0, 20, 20, -200, "", ""},
        {"15 ms tones", "2580", -10, 0, 15, 100, -200, "", ""},
        {"noise -30 dBm0", "147*", -10, 0, 100, 100, -30, "147*", "147*"},
        {"noise -16 dBm0", "147*", -10, 0, 100, 100, -16, "147*", "147*"},
        {"noise -12 dBm0", "147*", -10, 0, 100, 100, -12, "147*", ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Audio a = dtmfAudio(c.digits, c.level, c.twist, c.onMs, c.offMs, c.noise);
        Feeder f;
        f.run(a.samples);
        EXPECT_EQ(f.digits, c.ours);
        EXPECT_EQ(spandspDigits(a.samples), c.spandsp);
        // Each digit once, when its tone has gone. Every row's tones and gaps are whole blocks, so
        // each tone ends on a block boundary and the report comes 40 to 60 ms later.
        if (f.digits == c.digits) {
            for (size_t k = 0; k < f.digitAt.size(); k++) {
                ASSERT_EQ(a.toneEnds[k] % kBlock, 0) << k;
                const int64_t delay = f.digitAt[k] - a.toneEnds[k];
                EXPECT_GE(delay, 40 * 8) << k;
                EXPECT_LE(delay, 60 * 8) << k;
            }
        }
    }
}

// The report comes at the end of the block after the first one without a dominant tone: 40 to
// 60 ms after a tone that ends on a block boundary. A tone that stops inside a block can leave
// that block without a dominant tone already, so its report may come up to a block's remainder
// sooner (down to 34 ms when it stops in the first 6 ms of the block).
TEST(Dtmf, ReportDelayAcrossToneLengths) {
    for (int onMs = 40; onMs <= 130; onMs += 3) {
        SCOPED_TRACE(onMs);
        const Audio a = dtmfAudio("5", -10, 0, onMs, 100);
        Feeder f;
        f.run(a.samples);
        ASSERT_EQ(f.digits, "5");
        const int64_t delay = f.digitAt[0] - a.toneEnds[0];
        EXPECT_GE(delay, a.toneEnds[0] % kBlock == 0 ? 40 * 8 : 34 * 8);
        EXPECT_LE(delay, 60 * 8);
    }
}

// "V" when energy starts, the digit when it ends, "O" once the gate has seen 40 ms of quiet
// samples: whatever the receive block size, "O" follows the last loud sample by 40 ms or more
// (hangover, or the digit's report, plus up to two blocks), never seconds later.
TEST(Dtmf, EnergyReportsFollowQuietSamplesNotBlocks) {
    for (int blockSize : {80, 160, 240, 400}) {
        SCOPED_TRACE(blockSize);
        const Audio a = dtmfAudio("5", -10, 0, 100, 0);
        Feeder f;
        f.run(a.samples, blockSize);
        EXPECT_EQ(f.events, "V5O");
        const int64_t lastLoud = a.toneEnds[0];
        EXPECT_GE(f.offAt - lastLoud, 40 * 8);
        EXPECT_LE(f.offAt - lastLoud, 60 * 8 + 2 * blockSize);
    }
}

std::vector<int16_t> tonePair(int low, int high, int ms, int lowDb, int highDb, int harmDb = -128) {
    std::vector<int16_t> v(kLead, 0);
    TxToneState t{};
    TxToneInit(&t, txToneDesc(low, high, ms, lowDb, highDb));
    TxToneState h{};
    TxToneInit(&h, txToneDesc(2 * low, 0, ms, harmDb, -128));
    for (int i = 0; i < ms * 8; i++) v.push_back(static_cast<int16_t>(TxTone(&t) + TxTone(&h)));
    v.resize(v.size() + 2400, 0);
    return v;
}

TEST(Dtmf, TwistAndHarmonicRejection) {
    struct Case { const char *name; int lowDb, highDb, harmDb; const char *want; int reason; };
    const Case kCases[] = {
        {"clean 1", -4, -4, -128, "1", 0},
        {"1209 Hz 8 dB weaker", -2, -10, -128, "1", 0},
        {"1209 Hz 11 dB weaker", -2, -13, -128, "", 3},
        {"697 Hz 11 dB weaker", -13, -2, -128, "", 4},
        {"second harmonic 12 dB down", -4, -4, -16, "1", 0},
        {"second harmonic as strong", -4, -4, -4, "", 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<int16_t> v = tonePair(697, 1209, 200, c.lowDb, c.highDb, c.harmDb);
        Feeder f;
        int reason = -1;
        for (size_t b = 0; b < v.size(); b += 160) {
            f.block(v.data() + b, 160);
            if (b / 160 == 10) reason = f.det.reason;  // a block well inside the tone
        }
        EXPECT_EQ(f.digits, c.want);
        EXPECT_EQ(reason, c.reason);
        if (std::string(c.name) == "second harmonic as strong") {
            EXPECT_EQ(f.det.harmonicReject, 1);
        }
    }
}

TEST(Dtmf, BackToBackDigitsKeepOnlyTheLast) {
    // "1" then "2" with no gap: the first is given up when the second starts, the second is
    // reported when it ends.
    std::vector<int16_t> v(kLead, 0);
    TxToneState t{};
    TxToneInit(&t, txToneDesc(697, 1209, 100, -6, -6));
    for (int i = 0; i < 800; i++) v.push_back(TxTone(&t));
    TxToneInit(&t, txToneDesc(697, 1336, 100, -6, -6));
    for (int i = 0; i < 800; i++) v.push_back(TxTone(&t));
    v.resize(v.size() + 2400, 0);
    Feeder f;
    f.run(v);
    EXPECT_EQ(f.events, "V2O");
}

// The buffer forms give what the per-sample forms give: the same energy reports, digits and
// digit times, whatever the receive block size.
TEST(Dtmf, BufferFormsDecideAlike) {
    const Audio a = dtmfAudio("9A#4", -12, 2, 70, 50, -45);
    std::vector<int16_t> s(a.samples.size());
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<int16_t>(a.samples[i] / 4);

    for (int blockSize : {160, 77, 333}) {
        SCOPED_TRACE(blockSize);
        Feeder perSample;
        DtmfDetector det;
        dtmfinit(&det);
        bool energy = false;
        std::string events;
        std::vector<int64_t> at;
        for (size_t b = 0; b < s.size(); b += static_cast<size_t>(blockSize)) {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockSize), s.size() - b));
            const int16_t *p = s.data() + b;
            int first = 0;
            if (!dtmfpretestbuf(&det, p, n, &first)) {
                if (energy) events += 'O';
                energy = false;
                continue;
            }
            if (!energy) {
                det.restart = 1;
                events += 'V';
            }
            energy = true;
            for (int done = first; done < n;) {
                int used = 0;
                const int d = dtmfrxbuf(&det, p + done, n - done, &used);
                ASSERT_GT(used, 0);
                done += used;
                if (d != 0) {
                    events += static_cast<char>(d);
                    at.push_back(static_cast<int64_t>(b) + done);
                }
            }
        }
        std::vector<int16_t> pcm(a.samples);
        perSample.run(pcm, blockSize);
        EXPECT_EQ(events, perSample.events);
        EXPECT_EQ(at, perSample.digitAt);
        EXPECT_EQ(det.quietCount, perSample.det.quietCount);
        EXPECT_EQ(perSample.digits, "9A#4");
    }

    // The gate's buffer form stops at the first sample that passes.
    DtmfDetector g;
    dtmfinit(&g);
    const int16_t quietThenLoud[] = {0, 3, -7, 500, 0};
    int index = -1;
    EXPECT_EQ(dtmfpretestbuf(&g, quietThenLoud, 5, &index), 1);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(dtmfpretestbuf(&g, quietThenLoud, 3, &index), 1);  // within the hangover now
    EXPECT_EQ(index, 0);
}

// The AVX2 filters hold to the plain ones over the whole sample range (a processor without AVX2
// runs the plain ones only).
TEST(Dtmf, VectorFiltersMatchPlainOnes) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        DtmfDetector plain{};
        for (int16_t &x : plain.kept) x = static_cast<int16_t>(rng());
        for (int16_t &x : plain.prevKept) x = static_cast<int16_t>(round % 2 ? rng() : rng() % 64);
        DtmfDetector vec = plain;
        const DtmfCoefs *c = round % 3 ? &dtmfCoefsQ15 : &dtmfCoefsQ14;
        const int harmonics = round % 4 != 0;
        dtmfFiltersScalar(&plain, c, harmonics);
        if (dtmfFiltersAvx2(&vec, c, harmonics) != 0) continue;
        ASSERT_EQ(0, std::memcmp(plain.tone, vec.tone, sizeof plain.tone)) << round;
        ASSERT_EQ(0, std::memcmp(plain.harm, vec.harm, sizeof plain.harm)) << round;
    }
}

// DTMF made by our tone generator the way the modem driver sends digits in band (60 ms of the
// pair at -12 dB each, 60 ms of silence) is read by spandsp's detector and by ours.
TEST(Dtmf, OurInBandDigitsReadBySpandsp) {
    struct Pair { char digit; int low, high; };
    const Pair kPairs[] = {{'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'A', 697, 1633},
                           {'#', 941, 1477}};
    std::vector<int16_t> v(kLead, 0);
    TxToneState t{};
    for (const Pair &p : kPairs) {
        TxToneInit(&t, txToneDesc(p.low, p.high, 60, -12, -12));
        for (int i = 0; i < 480; i++) v.push_back(TxTone(&t));
        TxToneInit(&t, txToneDesc(0, 0, 60, -127, -127));
        for (int i = 0; i < 480; i++) v.push_back(TxTone(&t));
    }
    v.resize(v.size() + 2400, 0);
    for (int16_t &x : v) x = alaw_to_linear(linear_to_alaw(x));
    EXPECT_EQ(spandspDigits(v), "123A#");
    Feeder f;
    f.run(v);
    EXPECT_EQ(f.digits, "123A#");
}

}  // namespace
}  // namespace tarvik
