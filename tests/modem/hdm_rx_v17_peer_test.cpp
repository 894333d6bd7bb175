// The V.17 receiver against spandsp: its transmitter at every rate with the long and the short
// training into our receiver, our transmitter into our receiver, and the noise our receiver
// stands beside spandsp's receiver on the same audio.
#include "tests/modem/support/qam_rx_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <random>
#include <string>

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {
namespace {

using namespace qamtest;

constexpr int32_t kTypes[] = {HDM_MT_V17_7200, HDM_MT_V17_9600, HDM_MT_V17_12000, HDM_MT_V17_14400};

template <typename Fn>
auto forEachRate(Fn fn) {
    std::vector<std::future<decltype(fn(0))>> jobs;
    for (int32_t type : kTypes) jobs.push_back(std::async(std::launch::async, fn, type));
    std::vector<decltype(fn(0))> out;
    for (auto &j : jobs) out.push_back(j.get());
    return out;
}

// The bits received before the first sent one are the scrambled ones of the training's end.
struct Outcome {
    bool trained = false;
    int64_t offset = -1;
    int64_t errors = 0;
    int64_t missing = 0;
    bool leadAllOnes = false;
    bool ok() const { return trained && errors == 0 && missing == 0 && leadAllOnes; }
    // On an impaired line noise in the conditioning can start the data early: the bits before
    // the first data bit are then not all ones, which framing ignores.
    bool clean() const { return trained && errors == 0 && missing == 0; }
};

Outcome judge(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &got) {
    const modemtest::BitCompare c = modemtest::compareBits(sent, got);
    Outcome o;
    o.trained = c.aligned;
    o.offset = c.offset;
    o.errors = c.aligned ? c.errors : static_cast<int64_t>(sent.size());
    o.missing = c.missing;
    o.leadAllOnes = c.aligned;
    for (int64_t i = 0; c.aligned && i < c.offset; i++) o.leadAllOnes = o.leadAllOnes && got[static_cast<size_t>(i)] == 1;
    return o;
}

// A long-train reception and then a short-train one on the same receive object.
struct TwoReceptions {
    Outcome first, second;
};

TwoReceptions longThenShort(int32_t type, int64_t bits, uint32_t phase) {
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    TwoReceptions t;
    Source a, b;
    const Pcm longLine = peerV17Signal(type, bits, -13, 123, phase, &a, false);
    t.first = judge(a.sent, receive(rx.get(), type, HDM_RX_OPT_LONG_TRAIN, longLine).bits);
    const Pcm shortLine = peerV17Signal(type, bits, -13, 77, phase * 3u, &b, true);
    t.second = judge(b.sent, receive(rx.get(), type, HDM_RX_OPT_SHORT_TRAIN, shortLine).bits);
    return t;
}

TEST(V17RxPeer, MillionBitsCleanLongAndShortTrain) {
    const auto results = forEachRate([](int32_t type) {
        return longThenShort(type, 1000000, 0x2468ACE0u * static_cast<uint32_t>(type));
    });
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(kTypes[i]);
        for (const Outcome &o : {results[i].first, results[i].second}) {
            EXPECT_TRUE(o.trained);
            EXPECT_TRUE(o.leadAllOnes) << "offset " << o.offset;
            EXPECT_EQ(o.errors, 0);
            EXPECT_EQ(o.missing, 0);
        }
    }
}

// Our transmitter into our receiver: a long train, then short trains on the saved equaliser,
// then a short train asked of a new object, which trains on its preset (its transmitter sending
// the long train).
TEST(V17RxOwn, LongThenShortTrain) {
    for (int32_t type : kTypes) {
        SCOPED_TRACE(type);
        auto rx = std::make_unique<HdmRx>();
        HDM_RX_Reset(rx.get(), 0);
        struct Step {
            uint32_t txOptions;
            int32_t rxOptions;
        } const steps[] = {
            {HDM_TX_OPT_TEP | HDM_TX_OPT_LONG_TRAIN, HDM_RX_OPT_LONG_TRAIN},
            {HDM_TX_OPT_TEP, HDM_RX_OPT_SHORT_TRAIN},
            {HDM_TX_OPT_TEP, HDM_RX_OPT_SHORT_TRAIN},
        };
        for (const Step &st : steps) {
            Source src;
            const Pcm line = ourSignal(type, 20000, 13, 400, &src, st.txOptions);
            const Reception r = receive(rx.get(), type, st.rxOptions, line);
            const Outcome o = judge(src.sent, r.bits);
            EXPECT_TRUE(o.ok()) << "errors " << o.errors << " offset " << o.offset << " missing " << o.missing;
            EXPECT_TRUE(r.ended);
        }
        auto fresh = std::make_unique<HdmRx>();
        HDM_RX_Reset(fresh.get(), 0);
        Source src;
        const Pcm line = ourSignal(type, 20000, 13, 400, &src, HDM_TX_OPT_TEP | HDM_TX_OPT_LONG_TRAIN);
        const Outcome o = judge(src.sent, receive(fresh.get(), type, HDM_RX_OPT_SHORT_TRAIN | HDM_RX_OPT_LONG_TRAIN, line).bits);
        EXPECT_TRUE(o.ok()) << "errors " << o.errors;
    }
}

// Fed one sample at a time after the data, the receiver ends at the eleventh consecutive symbol
// whose level is at or below the rate's low-level threshold, not before.
TEST(V17RxOwn, EndsAfterElevenWeakSymbols) {
    const uint32_t thresholds[] = {202, 286, 404, 572};
    for (int i = 0; i < 4; i++) {
        const int32_t type = kTypes[i];
        SCOPED_TRACE(type);
        Source src;
        const Pcm line = ourSignal(type, 8000, 13, 400, &src, HDM_TX_OPT_TEP | HDM_TX_OPT_LONG_TRAIN);
        const Pcm in = rxsig::receiverInput(line);
        auto rx = std::make_unique<HdmRx>();
        HDM_RX_Reset(rx.get(), 0);
        const Pcm head(line.begin(), line.end() - 4000);
        const Reception r = receive(rx.get(), type, HDM_RX_OPT_LONG_TRAIN, head);
        ASSERT_TRUE(r.found);
        ASSERT_FALSE(r.ended);
        int run = 0;
        int32_t lastSymbol = rx->demod.qam.symbolCount;
        bool ended = false;
        for (size_t k = head.size(); k < in.size() && !ended; k++) {
            uint64_t used = 0;
            const int32_t res = HDM_RX_Demodulate(rx.get(), &in[k], 1, &used);
            if (rx->demod.qam.symbolCount != lastSymbol) {
                lastSymbol = rx->demod.qam.symbolCount;
                run = rx->demod.level <= thresholds[i] ? run + 1 : 0;
            }
            if (res < 0) {
                ended = true;
                EXPECT_EQ(run, 11);
            } else {
                ASSERT_LT(run, 11);
            }
        }
        EXPECT_TRUE(ended);
    }
}

// ---- ours beside spandsp's receiver on the same impaired audio ----

struct Side {
    Outcome ours, peer;
};

Side runBoth(int32_t type, double dbm0, const modemtest::Impairments &imp, int64_t bits, uint32_t seed) {
    Source src;
    const Pcm clean = peerV17Signal(type, bits, dbm0, 200 + static_cast<int>(seed % 800), seed * 2654435761u, &src, false);
    modemtest::Line line(imp);
    Pcm passed;
    line.pass(clean.data(), static_cast<int>(clean.size()), passed);
    const Pcm heard = rxsig::lineOf(passed);
    Side s;
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    s.ours = judge(src.sent, receive(rx.get(), type, HDM_RX_OPT_LONG_TRAIN, heard).bits);
    double cutoff = -100;
    if (imp.noiseDbm0 > -60)
        cutoff = imp.noiseDbm0 + 4;
    else if (dbm0 < -25)
        cutoff = dbm0 - 8;
    s.peer = judge(src.sent, peerReceive(type, heard, cutoff));
    return s;
}

std::string cell(const Outcome &o) {
    if (!o.trained) return "no train";
    return std::to_string(o.errors + o.missing);
}

// Carrier offset, clock skew and levels (30,000 bits each), and the white-noise SNR (signal
// -13 dBm0) from which on each receiver is error-free: scanned down in 1 dB steps with 100,000
// bits, then confirmed (and raised while it fails) with 1,000,000 bits. Ours must be no higher.
TEST(V17RxPeer, ImpairmentsBesideSpandsp) {
    struct Row {
        std::string name;
        double dbm0 = -13;
        modemtest::Impairments imp;
    };
    std::vector<Row> rows;
    for (double hz : {-7.0, 7.0}) {
        Row r;
        r.name = "carrier offset " + std::to_string(static_cast<int>(hz)) + " Hz";
        r.imp.freqOffsetHz = hz;
        rows.push_back(r);
    }
    for (double ppm : {-100.0, 100.0}) {
        Row r;
        r.name = "clock skew " + std::to_string(static_cast<int>(ppm)) + " ppm";
        r.imp.clockPpm = ppm;
        rows.push_back(r);
    }
    for (double dbm0 : {-10.0, -20.0, -30.0, -43.0}) {
        Row r;
        r.name = "level " + std::to_string(static_cast<int>(dbm0)) + " dBm0";
        r.dbm0 = dbm0;
        rows.push_back(r);
    }
    struct Column {
        std::vector<Side> sides;
        double oursSnr = 40, peerSnr = 40;
    };
    const auto columns = forEachRate([&](int32_t type) {
        Column col;
        uint32_t seed = static_cast<uint32_t>(type) * 1000u;
        for (const Row &r : rows) col.sides.push_back(runBoth(type, r.dbm0, r.imp, 30000, ++seed));
        auto at = [&](double snr, int64_t bits, uint32_t sd) {
            modemtest::Impairments imp;
            imp.noiseDbm0 = -13 - snr;
            imp.noiseSeed = static_cast<int>(sd);
            return runBoth(type, -13, imp, bits, sd);
        };
        bool oursDone = false, peerDone = false;
        for (double snr = 36; snr >= 10 && !(oursDone && peerDone); snr -= 1) {
            const Side s = at(snr, 100000, static_cast<uint32_t>(snr * 10 + type));
            if (!oursDone && s.ours.clean()) col.oursSnr = snr; else oursDone = true;
            if (!peerDone && s.peer.clean()) col.peerSnr = snr; else peerDone = true;
        }
        while (col.oursSnr < 40 && !at(col.oursSnr, 1000000, 77).ours.clean()) col.oursSnr += 1;
        while (col.peerSnr < 40) {
            const Outcome p = at(col.peerSnr, 1000000, 77).peer;
            if (p.clean()) break;
            col.peerSnr += 1;
        }
        return col;
    });
    std::string table = "\n  impairment              V.17 7200            V.17 9600            V.17 12000           V.17 14400\n";
    for (size_t r = 0; r < rows.size(); r++) {
        char line[256];
        snprintf(line, sizeof line, "  %-24s", rows[r].name.c_str());
        table += line;
        for (const Column &col : columns) {
            snprintf(line, sizeof line, "%-9s/ %-11s", cell(col.sides[r].ours).c_str(), cell(col.sides[r].peer).c_str());
            table += line;
        }
        table += "\n";
    }
    table += "  zero errors at SNR (dB) ";
    for (const Column &col : columns) {
        char line[64];
        snprintf(line, sizeof line, "%-9.0f/ %-11.0f", col.oursSnr, col.peerSnr);
        table += line;
    }
    fprintf(stderr, "%s  (ours / spandsp's)\n", table.c_str());
    for (size_t m = 0; m < columns.size(); m++) {
        SCOPED_TRACE(kTypes[m]);
        for (size_t r = 0; r < rows.size(); r++) {
            SCOPED_TRACE(rows[r].name);
            EXPECT_TRUE(columns[m].sides[r].ours.clean());
        }
        EXPECT_LE(columns[m].oursSnr, columns[m].peerSnr);
    }
}

}  // namespace
}  // namespace tarvik
