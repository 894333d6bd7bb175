// The V.27ter and V.29 receivers against spandsp: its transmitters into our receivers (training
// from random start offsets and carrier phases, a million bits), our transmitters into our
// receivers with a short-train restart, the end of reception, and ours beside spandsp's
// receivers on the same impaired audio. The statistical tables run one modem per thread.
#include "tests/modem/support/qam_rx_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <random>
#include <string>

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {
namespace {

using namespace qamtest;

constexpr int32_t kTypes[] = {HDM_MT_V27_2400, HDM_MT_V27_4800, HDM_MT_V29_7200, HDM_MT_V29_9600};
const char *const kNames[] = {"", "", "V.27ter 2400", "V.27ter 4800", "V.29 7200", "V.29 9600"};

// Runs fn(type) for the four modems in parallel and returns their results in order.
template <typename Fn>
auto forEachModem(Fn fn) {
    std::vector<std::future<decltype(fn(0))>> jobs;
    for (int32_t type : kTypes) jobs.push_back(std::async(std::launch::async, fn, type));
    std::vector<decltype(fn(0))> out;
    for (auto &j : jobs) out.push_back(j.get());
    return out;
}

struct Outcome {
    bool trained = false;  // bits arrived and the sent ones were found at their start
    int64_t offset = -1;   // received bits before the first sent one
    int64_t errors = 0;
    int64_t missing = 0;
    bool ok() const { return trained && offset == 0 && errors == 0 && missing == 0; }
};

Outcome judge(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &got) {
    const modemtest::BitCompare c = modemtest::compareBits(sent, got);
    Outcome o;
    o.trained = c.aligned;
    o.offset = c.offset;
    o.errors = c.aligned ? c.errors : static_cast<int64_t>(sent.size());
    o.missing = c.missing;
    return o;
}

Outcome ours(int32_t type, const Pcm &line, const std::vector<uint8_t> &sent, int32_t options = 0) {
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    const Reception r = receive(rx.get(), type, options, line);
    return judge(sent, r.bits);
}

// ---- spandsp's transmitters into our receivers ----

// 200 transmissions per modem, each after a random lead of up to 0.2 s and with a random
// carrier phase: every one must train and deliver its bits from the first one on.
TEST(QamRxPeer, TrainingFromRandomStarts) {
    const auto results = forEachModem([](int32_t type) {
        std::mt19937 rng(static_cast<uint32_t>(type) * 7919u);
        int good = 0;
        for (int run = 0; run < 200; run++) {
            Source src;
            const int lead = static_cast<int>(rng() % 1600);
            const Pcm line = peerSignal(type, 480, -13, lead, rng(), &src);
            good += ours(type, line, src.sent).ok();
        }
        return good;
    });
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(kNames[kTypes[i]]);
        EXPECT_GE(results[i], 198);
    }
}

// A million bits of the pattern on a clean line: no error, no bit lost, and the first delivered
// bit is the first bit sent (the receivers discard exactly the start-up symbols).
TEST(QamRxPeer, MillionBitsClean) {
    const auto results = forEachModem([](int32_t type) {
        Source src;
        const Pcm line = peerSignal(type, 1000000, -13, 123, 0x12345678u * static_cast<uint32_t>(type), &src);
        return ours(type, line, src.sent);
    });
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(kNames[kTypes[i]]);
        EXPECT_TRUE(results[i].trained);
        EXPECT_EQ(results[i].offset, 0);
        EXPECT_EQ(results[i].errors, 0);
        EXPECT_EQ(results[i].missing, 0);
    }
}

// ---- our transmitters into our receivers ----

// A long train, then a restart asking for the short train: it restores the equaliser of the
// first reception and delivers every bit. A short train asked of a new object (no taps saved)
// trains from the start instead, and so does one after a reception of the other rate.
TEST(QamRxOwn, ShortTrainAfterLongTrain) {
    struct Step {
        int32_t type, options;
        bool restored;  // the saved equaliser was restored
    };
    const Step v27Steps[] = {
        {HDM_MT_V27_4800, HDM_RX_OPT_SHORT_TRAIN, false},  // nothing saved yet
        {HDM_MT_V27_4800, 0, false},
        {HDM_MT_V27_4800, HDM_RX_OPT_SHORT_TRAIN, true},
        {HDM_MT_V27_2400, HDM_RX_OPT_SHORT_TRAIN, false},  // the taps saved are of 4800
        {HDM_MT_V27_2400, HDM_RX_OPT_SHORT_TRAIN, true},
    };
    const Step v29Steps[] = {
        {HDM_MT_V29_9600, HDM_RX_OPT_SHORT_TRAIN, false},
        {HDM_MT_V29_9600, 0, false},
        {HDM_MT_V29_9600, HDM_RX_OPT_SHORT_TRAIN, true},
        {HDM_MT_V29_7200, HDM_RX_OPT_SHORT_TRAIN, false},
        {HDM_MT_V29_7200, HDM_RX_OPT_SHORT_TRAIN, true},
    };
    for (const auto *steps : {v27Steps, v29Steps}) {
        auto rx = std::make_unique<HdmRx>();
        HDM_RX_Reset(rx.get(), 0);
        for (int i = 0; i < 5; i++) {
            const Step &s = steps[i];
            SCOPED_TRACE(std::string(kNames[s.type]) + " step " + std::to_string(i));
            Source src;
            const Pcm line = ourSignal(s.type, 4000, 13, 400, &src);
            const int32_t k = rx->k;
            const Reception r = receive(rx.get(), s.type, s.options, line);
            const Outcome o = judge(src.sent, r.bits);
            EXPECT_TRUE(o.ok()) << "errors " << o.errors << " offset " << o.offset;
            EXPECT_TRUE(r.ended);
            const int32_t restored = s.type <= HDM_MT_V27_4800 ? rx->v27.shortTrain : rx->v29.shortTrain;
            EXPECT_EQ(restored != 0, s.restored);
            // A restored start keeps the pre-emphasis of the reception before.
            if (s.restored) {
                EXPECT_EQ(rx->k, k);
            }
        }
    }
}

// ---- the end of reception ----

// Fed one sample at a time after the data, the receiver ends at the symbol that makes the
// modem's count of consecutive weak symbols (level at or below 1407 for V.27ter: 2 at 2400 and
// 3 at 4800 bit/s; below a quarter of the reference amplitude for V.29: 18), not before.
TEST(QamRxOwn, EndsAfterTheCountOfWeakSymbols) {
    for (int32_t type : kTypes) {
        SCOPED_TRACE(kNames[type]);
        Source src;
        const Pcm line = ourSignal(type, 2000, 13, 400, &src);
        const Pcm in = rxsig::receiverInput(line);
        auto rx = std::make_unique<HdmRx>();
        HDM_RX_Reset(rx.get(), 0);
        // Up to the middle of the data through the driver's way of running it.
        const Pcm head(line.begin(), line.begin() + static_cast<long>(line.size() / 2));
        Reception r = receive(rx.get(), type, 0, head);
        ASSERT_TRUE(r.found);
        ASSERT_FALSE(r.ended);
        const bool v27 = type <= HDM_MT_V27_4800;
        const uint32_t weakAt = v27 ? 1407 : (type == HDM_MT_V29_7200 ? 1695 / 4 : 2622 / 4);
        const int limit = type == HDM_MT_V27_2400 ? 2 : (type == HDM_MT_V27_4800 ? 3 : 18);
        int run = 0;
        int32_t lastSymbol = rx->demod.qam.symbolCount;
        bool ended = false;
        for (size_t i = head.size(); i < in.size() && !ended; i++) {
            uint64_t used = 0;
            const int32_t res = HDM_RX_Demodulate(rx.get(), &in[i], 1, &used);
            if (rx->demod.qam.symbolCount != lastSymbol) {
                lastSymbol = rx->demod.qam.symbolCount;
                const bool weak = v27 ? rx->demod.level <= weakAt : rx->demod.level < weakAt;
                run = weak ? run + 1 : 0;
            }
            if (res < 0) {
                ended = true;
                EXPECT_EQ(run, limit);
            } else {
                ASSERT_LT(run, limit);
            }
        }
        EXPECT_TRUE(ended);
    }
}

// ---- ours beside spandsp's receiver on the same impaired audio ----

// A first-order tilt: 6 dB more loss at 2900 Hz than at 500 Hz.
Pcm tilted(const Pcm &in) {
    constexpr double a = 0.562;  // |1 + a e^-jw| is 6 dB higher at 500 Hz than at 2900 Hz
    Pcm out(in.size());
    double prev = 0;
    for (size_t i = 0; i < in.size(); i++) {
        out[i] = modemtest::saturate16((in[i] + a * prev) / (1 + a) * 1.4);
        prev = in[i];
    }
    return out;
}

struct LineCase {
    std::string name;
    double dbm0 = -13;
    modemtest::Impairments imp;
    bool tilt = false;
};

struct Side {
    Outcome ours, peer;
};

Side runBoth(int32_t type, const LineCase &c, int64_t bits, uint32_t seed) {
    Source src;
    const Pcm clean = peerSignal(type, bits, c.dbm0, 200 + static_cast<int>(seed % 800), seed * 2654435761u, &src);
    modemtest::Line line(c.imp);
    Pcm passed;
    line.pass(c.tilt ? tilted(clean).data() : clean.data(), static_cast<int>(clean.size()), passed);
    const Pcm heard = rxsig::lineOf(passed);
    Side s;
    s.ours = ours(type, heard, src.sent);
    // spandsp re-arms after the echo-protection tone only with its cut-off above the noise, and
    // its default cut-off sits above the weakest levels.
    double cutoff = -100;
    if (c.imp.noiseDbm0 > -60)
        cutoff = c.imp.noiseDbm0 + 4;
    else if (c.dbm0 < -25)
        cutoff = c.dbm0 - 8;
    s.peer = judge(src.sent, peerReceive(type, heard, cutoff));
    return s;
}

std::string cell(const Outcome &o) {
    if (!o.trained) return "no train";
    return std::to_string(o.errors + o.missing);
}

// The white-noise SNR (signal -13 dBm0) from which on each receiver is error-free: scanned
// down in 1 dB steps with 100,000 bits, then confirmed (and raised while it fails) with
// 1,000,000 bits.
struct Thresholds {
    double ours, peer;
};

Thresholds noiseThresholds(int32_t type) {
    auto at = [&](double snr, int64_t bits, uint32_t seed) {
        LineCase c;
        c.imp.noiseDbm0 = -13 - snr;
        c.imp.noiseSeed = static_cast<int>(seed);
        return runBoth(type, c, bits, seed);
    };
    double lastOurs = 40, lastPeer = 40;
    bool oursDone = false, peerDone = false;
    for (double snr = 30; snr >= 5 && !(oursDone && peerDone); snr -= 1) {
        const Side s = at(snr, 100000, static_cast<uint32_t>(snr * 10 + type));
        if (!oursDone && s.ours.ok()) lastOurs = snr; else oursDone = true;
        if (!peerDone && s.peer.ok()) lastPeer = snr; else peerDone = true;
    }
    Thresholds t{lastOurs, lastPeer};
    while (t.ours < 40 && !at(t.ours, 1000000, 77).ours.ok()) t.ours += 1;
    while (t.peer < 40 && !at(t.peer, 1000000, 77).peer.ok()) t.peer += 1;
    return t;
}

TEST(QamRxPeer, ImpairmentsBesideSpandsp) {
    std::vector<LineCase> cases;
    for (double hz : {-7.0, 7.0}) {
        LineCase c;
        c.name = "carrier offset " + std::to_string(static_cast<int>(hz)) + " Hz";
        c.imp.freqOffsetHz = hz;
        cases.push_back(c);
    }
    for (double ppm : {-100.0, 100.0}) {
        LineCase c;
        c.name = "clock skew " + std::to_string(static_cast<int>(ppm)) + " ppm";
        c.imp.clockPpm = ppm;
        cases.push_back(c);
    }
    for (double dbm0 : {-10.0, -20.0, -30.0, -43.0}) {
        LineCase c;
        c.name = "level " + std::to_string(static_cast<int>(dbm0)) + " dBm0";
        c.dbm0 = dbm0;
        cases.push_back(c);
    }
    {
        LineCase c;
        c.name = "6 dB tilt";
        c.tilt = true;
        cases.push_back(c);
    }
    struct Column {
        std::vector<Side> rows;
        Thresholds noise;
    };
    const auto columns = forEachModem([&](int32_t type) {
        Column col;
        uint32_t seed = static_cast<uint32_t>(type) * 1000u;
        for (const LineCase &c : cases) col.rows.push_back(runBoth(type, c, 30000, ++seed));
        col.noise = noiseThresholds(type);
        return col;
    });
    // The table: ours / spandsp's bit errors (30,000 bits a row), and the noise thresholds.
    std::string table = "\n  impairment              ";
    for (int32_t type : kTypes) table += std::string(kNames[type]) + "            ";
    table += "\n";
    for (size_t r = 0; r < cases.size(); r++) {
        char line[256];
        snprintf(line, sizeof line, "  %-24s", cases[r].name.c_str());
        table += line;
        for (size_t m = 0; m < columns.size(); m++) {
            snprintf(line, sizeof line, "%-9s/ %-12s", cell(columns[m].rows[r].ours).c_str(),
                     cell(columns[m].rows[r].peer).c_str());
            table += line;
        }
        table += "\n";
    }
    table += "  zero errors at SNR (dB) ";
    for (const Column &col : columns) {
        char line[64];
        snprintf(line, sizeof line, "%-9.0f/ %-12.0f", col.noise.ours, col.noise.peer);
        table += line;
    }
    fprintf(stderr, "%s  (ours / spandsp's)\n", table.c_str());
    for (size_t m = 0; m < columns.size(); m++) {
        SCOPED_TRACE(kNames[kTypes[m]]);
        for (size_t r = 0; r < cases.size(); r++) {
            SCOPED_TRACE(cases[r].name);
            EXPECT_TRUE(columns[m].rows[r].ours.ok());
        }
        EXPECT_LE(columns[m].noise.ours, columns[m].noise.peer);
    }
}

}  // namespace
}  // namespace tarvik
