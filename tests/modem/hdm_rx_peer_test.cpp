// The modem receive path against spandsp as the independent transmitter: V.21 HDLC frames and
// V.23 characters fed to the driver as A-law blocks, what the layer gets compared with what was
// sent.
#include "tests/modem/support/mdm_rx_run.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "modem/hdm_rx.h"
#include "tests/modem/support/mdm_fixture.h"
#include "tests/modem/support/modem_peer.h"
#include "tests/modem/support/rx_signals.h"

namespace tarvik::mdmtest {
namespace {

using rxsig::Pcm;

// The characters of every TKRE_DATA delivery with the signal.
std::string dataOf(int signal) {
    std::string s;
    for (const Delivery &d : deliveries())
        if (d.event == TKRE_DATA && d.signal == signal) s += d.data;
    return s;
}

Bytes pseudoRandom(size_t n, uint32_t seed) {
    Bytes out(n);
    for (uint8_t &o : out) {
        seed = seed * 1103515245u + 12345u;
        o = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

class ModemReceive : public ModemDriver {};

// ---- the analyser ----

struct Verdicts {
    std::vector<int32_t> results;  // every change, in order, starting with the first result
    std::vector<uint64_t> at;      // the sample at which each was returned
};

Verdicts analyse(const Pcm &line) {
    const Pcm x = rxsig::receiverInput(line);
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    HDM_RX_InitWaiting(rx.get());
    Verdicts v;
    v.results.push_back(HDM_RX_NOTHING);  // the result of a start
    v.at.push_back(0);
    uint64_t pos = 0;
    while (pos < x.size()) {
        uint64_t used = 0;
        const int32_t r = HDM_RX_WaitData(rx.get(), x.data() + pos, x.size() - pos, &used);
        pos += used;
        if (v.results.empty() || v.results.back() != r) {
            v.results.push_back(r);
            v.at.push_back(pos);
        }
        if (used == 0) break;
    }
    return v;
}

bool contains(const std::vector<int32_t> &v, int32_t r) { return std::find(v.begin(), v.end(), r) != v.end(); }

Pcm withLead(const Pcm &signal, int leadMs = 200) {
    Pcm line = rxsig::silence(leadMs);
    rxsig::append(line, signal);
    rxsig::append(line, rxsig::silence(100));
    return line;
}

// The line with spandsp's white noise at `dbm0` added, through A-law again.
Pcm withNoise(Pcm line, double dbm0, int seed) {
    awgn_state_t *noise = awgn_init_dbm0(nullptr, seed, static_cast<float>(dbm0));
    for (int16_t &v : line) v = static_cast<int16_t>(std::clamp(v + awgn(noise), -32768, 32767));
    awgn_free(noise);
    return rxsig::lineOf(line);
}

TEST(ModemAnalyser, SpandspSignals) {
    struct Case {
        std::string name;
        Pcm line;
        int32_t expected;   // a result that must appear
        int32_t forbidden;  // one that must not (0 for none)
    };
    std::vector<Case> cases = {
        {"CNG", withLead(rxsig::tones({1100}, -15, 500)), HDM_RX_CNG, HDM_RX_CED},
        {"CED", withLead(rxsig::tones({2100}, -15, 500)), HDM_RX_CED, HDM_RX_CNG},
        {"CNG and CED together", withLead(rxsig::tones({1100, 2100}, -15, 500)), HDM_RX_SIGNAL, HDM_RX_CNG},
        {"CNG and CED together, no CED", withLead(rxsig::tones({1100, 2100}, -15, 500)), HDM_RX_SIGNAL, HDM_RX_CED},
        {"CNG 10 Hz low", withLead(rxsig::tones({1090}, -15, 500)), HDM_RX_CNG, 0},
        {"CNG 10 Hz high", withLead(rxsig::tones({1110}, -15, 500)), HDM_RX_CNG, 0},
        {"CNG 40 Hz low", withLead(rxsig::tones({1060}, -15, 500)), HDM_RX_SIGNAL, HDM_RX_CNG},
        {"CNG 40 Hz high", withLead(rxsig::tones({1140}, -15, 500)), HDM_RX_SIGNAL, HDM_RX_CNG},
        {"CED 10 Hz low", withLead(rxsig::tones({2090}, -15, 500)), HDM_RX_CED, 0},
        {"CED 10 Hz high", withLead(rxsig::tones({2110}, -15, 500)), HDM_RX_CED, 0},
        {"CED 40 Hz low", withLead(rxsig::tones({2060}, -15, 500)), HDM_RX_NOTHING, HDM_RX_CED},
        {"CED 40 Hz high", withLead(rxsig::tones({2140}, -15, 500)), HDM_RX_NOTHING, HDM_RX_CED},
        {"V.27ter 2400", withLead(rxsig::training(2, -15, 400)), HDM_RX_V27_2400, 0},
        {"V.27ter 4800", withLead(rxsig::training(3, -15, 400)), HDM_RX_V27_4800, 0},
        {"V.29", withLead(rxsig::training(5, -15, 300)), HDM_RX_V29, 0},
        {"V.17", withLead(rxsig::training(9, -15, 300)), HDM_RX_V17, 0},
    };
    // Each start-up signal near the weakest that the bins' minimum lets through, and at -43 dBm0
    // (the weakest level the receivers are tested at) with noise 20 dB below it.
    const struct {
        const char *name;
        Pcm (*signal)(double dbm0);
        int32_t expected;
    } signals[] = {
        {"CNG", [](double dbm0) { return rxsig::tones({1100}, dbm0, 500); }, HDM_RX_CNG},
        {"CED", [](double dbm0) { return rxsig::tones({2100}, dbm0, 500); }, HDM_RX_CED},
        {"V.27ter 2400", [](double dbm0) { return rxsig::training(2, dbm0, 400); }, HDM_RX_V27_2400},
        {"V.27ter 4800", [](double dbm0) { return rxsig::training(3, dbm0, 400); }, HDM_RX_V27_4800},
        {"V.29", [](double dbm0) { return rxsig::training(5, dbm0, 300); }, HDM_RX_V29},
        {"V.17", [](double dbm0) { return rxsig::training(9, dbm0, 300); }, HDM_RX_V17},
    };
    int seed = 1;
    for (const auto &sig : signals) {
        cases.push_back({std::string(sig.name) + " at -52 dBm0", withLead(sig.signal(-52)), sig.expected, 0});
        cases.push_back({std::string(sig.name) + " at -43 dBm0 in noise",
                         withNoise(withLead(sig.signal(-43)), -63, seed++), sig.expected, 0});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Verdicts v = analyse(c.line);
        std::string seq;
        for (int32_t r : v.results) seq += std::to_string(r) + " ";
        SCOPED_TRACE(seq);
        EXPECT_TRUE(contains(v.results, c.expected));
        if (c.forbidden != 0) {
            EXPECT_FALSE(contains(v.results, c.forbidden));
        }
        EXPECT_FALSE(contains(v.results, HDM_RX_V21_FLAGS));
    }
}

TEST(ModemAnalyser, SilenceIsConsumedWhole) {
    const Pcm x = rxsig::receiverInput(rxsig::silence(500));
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    HDM_RX_InitWaiting(rx.get());
    uint64_t used = 0;
    EXPECT_EQ(HDM_RX_WaitData(rx.get(), x.data(), x.size(), &used), HDM_RX_NOTHING);
    EXPECT_EQ(used, x.size());
}

// Flags are reported at the end of the fourth, by a call that returns early; then the result
// moves between the flags and the spectrum's verdict.
TEST(ModemAnalyser, V21FlagsAtTheFourthFlag) {
    const Pcm line = withLead(rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits({}, 40, 0), -15));
    const Verdicts v = analyse(line);
    ASSERT_GE(v.results.size(), 3u);
    EXPECT_EQ(v.results[0], HDM_RX_NOTHING);
    size_t first = 0;
    while (first < v.results.size() && v.results[first] != HDM_RX_V21_FLAGS) first++;
    ASSERT_LT(first, v.results.size());
    // 200 ms of silence, then 32 bits of 26.67 samples; the filter, the debounce and the bit
    // clock delay the last bit by less than two bits.
    const double fourthFlagEnd = 1600 + 32 * 8000.0 / 300;
    EXPECT_GE(static_cast<double>(v.at[first]), fourthFlagEnd);
    EXPECT_LE(static_cast<double>(v.at[first]), fourthFlagEnd + 2 * 8000.0 / 300);
    EXPECT_TRUE(contains(std::vector<int32_t>(v.results.begin() + first, v.results.end()), HDM_RX_SIGNAL));
    int flagsAgain = 0;
    for (size_t i = first + 1; i < v.results.size(); i++) flagsAgain += v.results[i] == HDM_RX_V21_FLAGS;
    EXPECT_GT(flagsAgain, 5);
}

// ---- V.21 channel 2 ----

std::vector<Bytes> someFrames(int count, size_t length, uint32_t seed) {
    std::vector<Bytes> frames;
    for (int i = 0; i < count; i++) frames.push_back(pseudoRandom(length + static_cast<size_t>(i) % 7, seed + i));
    return frames;
}

std::vector<Delivery> framesOf(const std::vector<Delivery> &all) {
    std::vector<Delivery> f;
    for (const Delivery &d : all)
        if (d.event == TKRE_FRAME_OK || d.event == TKRE_FRAME_CRC || d.event == TKRE_FRAME_ABORT) f.push_back(d);
    return f;
}

TEST_F(ModemReceive, V21FramesFromSpandsp) {
    const std::vector<Bytes> frames = {pseudoRandom(3, 1), pseudoRandom(30, 2), pseudoRandom(250, 3)};
    for (double dbm0 : {-10.0, -20.0, -30.0, -40.0}) {
        SCOPED_TRACE(dbm0);
        delivered.clear();
        logLines.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(TKM_V21_C2, TKF_HDLC);
        pushLine(m, withLead(rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits(frames, 40), dbm0)));
        const std::vector<Delivery> all = deliveries();
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all.front().event, TKRE_SIGNAL_DETECTED);
        EXPECT_EQ(all.front().signal, TKRS_V21);
        EXPECT_TRUE(logged("expected signal found (V.21 C2)"));
        const std::vector<Delivery> got = framesOf(all);
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(got[i].event, TKRE_FRAME_OK);
            EXPECT_EQ(got[i].signal, TKRS_V21);
            EXPECT_EQ(got[i].data, std::string(frames[i].begin(), frames[i].end()));
        }
        EXPECT_EQ(all.back().event, TKRE_CARRIER_LOST);
        EXPECT_TRUE(all.back().data.empty());
        for (const Delivery &d : all) EXPECT_NE(d.event, TKRE_DATA);
        // Nothing more until a receive mode is set again.
        const size_t before = delivered.size();
        pushLine(m, withLead(rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits(frames, 40), dbm0)));
        EXPECT_EQ(delivered.size(), before);
        closeDriver();
    }
}

// A bit flipped inside a frame: delivered as a bad frame with its octets; the next frame is fine.
TEST_F(ModemReceive, V21FlippedBit) {
    const std::vector<Bytes> frames = {Bytes(20, 0x00), pseudoRandom(12, 9)};
    std::vector<uint8_t> bits = rxsig::hdlcBits(frames, 40);
    size_t run = 0, flip = 0;
    for (size_t i = 40 * 8; i < bits.size() && flip == 0; i++) {
        run = bits[i] == 0 ? run + 1 : 0;
        if (run == 80) flip = i - 40;
    }
    ASSERT_NE(flip, 0u);
    bits[flip] ^= 1;
    ASSERT_NE(open("g.711-loop"), nullptr);
    setRxMode(TKM_V21_C2, TKF_HDLC);
    pushLine(m, withLead(rxsig::fskOf(FSK_V21CH2, bits, -20)));
    // The end of the carrier may add an empty abort: only the frames count here.
    std::vector<Delivery> got;
    for (const Delivery &d : framesOf(deliveries()))
        if (!d.data.empty()) got.push_back(d);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, TKRE_FRAME_CRC);
    EXPECT_EQ(got[0].data.size(), 20u);
    EXPECT_EQ(got[1].event, TKRE_FRAME_OK);
    EXPECT_EQ(got[1].data, std::string(frames[1].begin(), frames[1].end()));
    EXPECT_TRUE(logged("(flushRxHdlc) FRAME CRC"));
}

// Without framing the bits arrive as raw octets, first bit most significant: 16 at a time, the
// rest with the loss of the carrier. The receiver hands out the bits after its first flag.
TEST_F(ModemReceive, V21PlainBitsInBlocksOfSixteen) {
    const std::vector<uint8_t> bits = rxsig::hdlcBits({pseudoRandom(60, 21)}, 40);
    ASSERT_NE(open("g.711-loop"), nullptr);
    setRxMode(TKM_V21_C2, 0);
    pushLine(m, withLead(rxsig::fskOf(FSK_V21CH2, bits, -20)));
    const std::vector<Delivery> all = deliveries();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front().event, TKRE_SIGNAL_DETECTED);
    EXPECT_EQ(all.back().event, TKRE_CARRIER_LOST);
    EXPECT_LE(all.back().data.size(), 16u);
    std::string received;
    for (size_t i = 1; i + 1 < all.size(); i++) {
        EXPECT_EQ(all[i].event, TKRE_DATA);
        EXPECT_EQ(all[i].signal, TKRS_V21);
        EXPECT_EQ(all[i].data.size(), 16u);
        received += all[i].data;
    }
    received += all.back().data;
    // The sent bits after the first flag, packed like the driver.
    std::string sent;
    int acc = 0, n = 0;
    for (size_t i = 8; i < bits.size(); i++) {
        acc = (acc << 1) | bits[i];
        if (++n == 8) {
            sent += static_cast<char>(acc);
            acc = n = 0;
        }
    }
    // The receiver may synchronise on a later flag than the first: compare from the frame on.
    const size_t r0 = received.find_first_not_of('\x7E'), s0 = sent.find_first_not_of('\x7E');
    ASSERT_NE(r0, std::string::npos);
    ASSERT_GE(received.size(), r0 + 60);
    EXPECT_EQ(received.substr(r0, 60), sent.substr(s0, 60));
}

// Frames decoded in noise, ours and spandsp's receiver on the same audio: the SNR at which each
// first loses more than 1 % of 1000 frames of 30 octets.
struct FrameCounter {
    const std::vector<Bytes> *frames;
    size_t good = 0;
};

void countGoodFrame(void *user, const uint8_t *pkt, int len, int ok) {
    auto *c = static_cast<FrameCounter *>(user);
    if (len < 0 || !ok) return;
    Bytes f(pkt, pkt + len);
    for (uint8_t &o : f) o = bit_reverse8(o);
    for (const Bytes &want : *c->frames)
        if (want == f) {
            c->good++;
            break;
        }
}

TEST_F(ModemReceive, V21FrameErrorsInNoiseBesideSpandsp) {
    constexpr double kSignal = -20.0;
    const std::vector<Bytes> frames = someFrames(1000, 30, 100);
    const Pcm clean = rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits(frames, 40), kSignal);
    double oursThreshold = 99, peerThreshold = 99;
    for (int snr = 8; snr >= 0; snr--) {
        modemtest::Impairments imp;
        imp.noiseDbm0 = kSignal - snr;
        imp.noiseSeed = 4242 + snr;
        modemtest::Line lineModel(imp);
        Pcm noisy;
        lineModel.pass(clean.data(), static_cast<int>(clean.size()), noisy);
        noisy = rxsig::lineOf(noisy);

        delivered.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(TKM_V21_C2, TKF_HDLC);
        pushLine(m, withLead(noisy));
        size_t ours = 0;
        for (const Delivery &d : deliveries()) {
            if (d.event != TKRE_FRAME_OK) continue;
            for (const Bytes &want : frames)
                if (std::string(want.begin(), want.end()) == d.data) {
                    ours++;
                    break;
                }
        }
        closeDriver();

        FrameCounter peer{&frames};
        hdlc_rx_state_t *hdlc = hdlc_rx_init(nullptr, 0, 1, 1, countGoodFrame, &peer);
        fsk_rx_state_t *fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC,
                                          reinterpret_cast<put_bit_func_t>(hdlc_rx_put_bit), hdlc);
        fsk_rx_signal_cutoff(fsk, static_cast<float>(kSignal - 15));  // below the signal, whatever the noise
        fsk_rx(fsk, noisy.data(), static_cast<int>(noisy.size()));
        fsk_rx_free(fsk);
        hdlc_rx_free(hdlc);

        std::fprintf(stderr, "V.21 SNR %2d dB: frames ours %4zu, spandsp %4zu of %zu\n", snr, ours, peer.good,
                     frames.size());
        if (ours >= 990 && snr < oursThreshold) oursThreshold = snr;
        if (peer.good >= 990 && snr < peerThreshold) peerThreshold = snr;
    }
    std::fprintf(stderr, "V.21 SNR for at most 1 %% frame errors: ours %.0f dB, spandsp %.0f dB\n", oursThreshold,
                 peerThreshold);
    EXPECT_LE(oursThreshold, peerThreshold + 1.0);
}

// ---- audio for the black-box tests ----

// An answering fax machine as spandsp makes it: CED, 75 ms of silence, then V.21 frames. The
// A-law goes to the file TARVIK_TEST_RX_AUDIO names when it is set (test_tarvik_modem_receive.py
// plays it into file and RTP channels); either way it must give the driver's events in order.
TEST_F(ModemReceive, FaxAnswerAudioForTheBlackBox) {
    const std::vector<Bytes> frames = {Bytes{0xFF, 0xC0, 0x02, 0x04, 0x8C, 0x4C, 0xAC, 0x04},
                                       Bytes{0xFF, 0xC8, 0x01, 0x00, 0xC6, 0x88, 0x01}};
    Pcm line = rxsig::silence(100);
    rxsig::append(line, rxsig::tones({2100}, -12, 1000));
    rxsig::append(line, rxsig::silence(75));
    rxsig::append(line, rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits(frames, 40), -12));
    rxsig::append(line, rxsig::silence(300));
    if (const char *path = std::getenv("TARVIK_TEST_RX_AUDIO")) {
        const Bytes a = rxsig::alawOf(line);
        FILE *f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fwrite(a.data(), 1, a.size(), f), a.size());
        std::fclose(f);
        std::printf("wrote %s\n", path);
    }
    ASSERT_NE(open("g.711-loop"), nullptr);
    setRxMode(TKM_V21_C2, TKF_HDLC);
    pushLine(m, line);
    const std::vector<Delivery> all = deliveries();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0].event, TKRE_SIGNAL_DETECTED);
    EXPECT_EQ(all[0].signal, TKRS_CED);
    std::vector<int> after;
    bool flagsSeen = false;
    for (const Delivery &d : all) {
        if (d.event == TKRE_SIGNAL_DETECTED && d.signal == TKRS_V21) flagsSeen = true;
        else if (flagsSeen) after.push_back(d.event);
    }
    EXPECT_TRUE(flagsSeen);
    EXPECT_EQ(after, (std::vector<int>{TKRE_FLAGS, TKRE_FRAME_OK, TKRE_FRAME_OK, TKRE_CARRIER_LOST}));
    const std::vector<Delivery> got = framesOf(all);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, std::string(frames[0].begin(), frames[0].end()));
    EXPECT_EQ(got[1].data, std::string(frames[1].begin(), frames[1].end()));
}

// ---- our transmitter into our receiver ----

TEST_F(ModemReceive, OwnTransmittersThroughTheLoop) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    setRxMode(TKM_V21_C2, TKF_HDLC);
    const std::vector<Bytes> frames = {Bytes{0xFF, 0xC8, 0x01}, pseudoRandom(40, 5), pseudoRandom(7, 6)};
    for (size_t i = 0; i < frames.size(); i++)
        queue(TKM_V21_C2, frames[i], TKF_HDLC | TKF_LONG_TRAIN | (i + 1 == frames.size() ? TKF_END_OF_MODE : 0));
    runUntilIdle(40);
    std::vector<Delivery> got = framesOf(deliveries());
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(got[i].event, TKRE_FRAME_OK);
        EXPECT_EQ(got[i].data, std::string(frames[i].begin(), frames[i].end()));
    }
    std::vector<Delivery> all = deliveries();
    EXPECT_EQ(all.front().event, TKRE_SIGNAL_DETECTED);
    EXPECT_EQ(all.back().event, TKRE_CARRIER_LOST);

    delivered.clear();
    setRxMode(TKM_V23_ORIGINATE, TKF_UART);
    const Bytes text = pseudoRandom(300, 11);
    queue(TKM_V23_ORIGINATE, Bytes(text.begin(), text.begin() + 100), TKF_UART);
    queue(TKM_V23_ORIGINATE, Bytes(text.begin() + 100, text.end()), TKF_UART | TKF_END_OF_MODE);
    runUntilIdle(40);
    EXPECT_EQ(dataOf(TKRS_V23_1200), std::string(text.begin(), text.end()));
    all = deliveries();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().event, TKRE_CARRIER_LOST);
}

// SMS links start with an 80 ms mark at about -12 dBm0; the first characters must not be lost
// while the receiver waits for a signal.
TEST_F(ModemReceive, V23CharactersFromSpandsp) {
    const Bytes chars = pseudoRandom(10000, 7);
    for (double dbm0 : {-10.0, -15.0, -20.0, -25.0}) {
        SCOPED_TRACE(dbm0);
        delivered.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(TKM_V23_ORIGINATE, TKF_UART);
        Pcm line = rxsig::silence(100);
        rxsig::append(line, rxsig::fskOf(FSK_V23CH1, rxsig::asyncBits(chars, 96), dbm0));
        rxsig::append(line, rxsig::silence(100));
        pushLine(m, line);
        const std::string got = dataOf(TKRS_V23_1200);
        EXPECT_EQ(got.size(), chars.size());
        size_t errors = 0;
        for (size_t i = 0; i < chars.size() && i < got.size(); i++) errors += static_cast<uint8_t>(got[i]) != chars[i];
        EXPECT_EQ(errors, 0u);
        const std::vector<Delivery> all = deliveries();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().event, TKRE_CARRIER_LOST);
        EXPECT_EQ(all.back().signal, TKRS_V23_1200);
        closeDriver();
    }
}

}  // namespace
}  // namespace tarvik::mdmtest
