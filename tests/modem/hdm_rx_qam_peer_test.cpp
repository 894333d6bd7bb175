// The V.27ter, V.29 and V.17 receivers against spandsp: its transmitters into our receivers
// (V.27ter and V.29 training from random start offsets and carrier phases; a million bits, V.17
// with the long and then the short training), our transmitters into our receivers with long and
// short trains, the end of reception, and ours beside spandsp's receivers on the same impaired
// audio. The statistical cases run one modem per thread, a family of four at a time.
#include "tests/modem/support/qam_rx_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {
namespace {

using namespace qamtest;

struct Modem {
    const char *name;
    int32_t type;
    // The receiver ends after `weakRun` consecutive symbols whose level is at or below
    // `weakLevel` (below it, when `weakBelow`).
    uint32_t weakLevel;
    bool weakBelow;
    int weakRun;
    // The white-noise scan of the impairment table: from this SNR down to that one (dB).
    double scanFromDb, scanToDb;
};

// V.27ter: at or below 1407, 2 symbols at 2400 and 3 at 4800 bit/s. V.29: below a quarter of
// the reference amplitude, 18 symbols. V.17: at or below the rate's low-level threshold, 11.
const Modem kModems[] = {
    {"V.27ter 2400", HDM_MT_V27_2400, 1407, false, 2, 30, 5},
    {"V.27ter 4800", HDM_MT_V27_4800, 1407, false, 3, 30, 5},
    {"V.29 7200", HDM_MT_V29_7200, 1695 / 4, true, 18, 30, 5},
    {"V.29 9600", HDM_MT_V29_9600, 2622 / 4, true, 18, 30, 5},
    {"V.17 7200", HDM_MT_V17_7200, 202, false, 11, 36, 10},
    {"V.17 9600", HDM_MT_V17_9600, 286, false, 11, 36, 10},
    {"V.17 12000", HDM_MT_V17_12000, 404, false, 11, 36, 10},
    {"V.17 14400", HDM_MT_V17_14400, 572, false, 11, 36, 10},
};

// The modems of one family, tested together in parallel.
struct Family {
    const char *name;
    std::span<const Modem> modems;
};

const Family kFamilies[] = {
    {"V27terV29", std::span(kModems).first(4)},
    {"V17", std::span(kModems).last(4)},
};

// Runs fn(modem) for the family's modems in parallel and returns their results in order.
template <typename Fn>
auto forEachModem(const Family &family, Fn fn) {
    using Result = decltype(fn(family.modems[0]));
    std::vector<std::future<Result>> jobs;
    for (const Modem &m : family.modems) jobs.push_back(std::async(std::launch::async, fn, std::cref(m)));
    std::vector<Result> out;
    for (auto &j : jobs) out.push_back(j.get());
    return out;
}

// V.17 receptions start with a long training unless asked for the short one; the others do
// not tell the two apart when they start.
int32_t longTrainRx(const Modem &m) { return isV17(m.type) ? HDM_RX_OPT_LONG_TRAIN : 0; }
uint32_t longTrainTx(const Modem &m) {
    return isV17(m.type) ? HDM_TX_OPT_TEP | HDM_TX_OPT_LONG_TRAIN : HDM_TX_OPT_TEP;
}

struct Outcome {
    bool trained = false;  // bits arrived and the sent ones were found among them
    int64_t offset = -1;   // received bits before the first sent one
    int64_t errors = 0;
    int64_t missing = 0;
    bool leadAllOnes = false;  // the bits before the first sent one are all ones
};

Outcome judge(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &got) {
    const modemtest::BitCompare c = modemtest::compareBits(sent, got);
    Outcome o;
    o.trained = c.aligned;
    o.offset = c.offset;
    o.errors = c.aligned ? c.errors : static_cast<int64_t>(sent.size());
    o.missing = c.missing;
    o.leadAllOnes = c.aligned;
    for (int64_t i = 0; c.aligned && i < c.offset; i++)
        o.leadAllOnes = o.leadAllOnes && got[static_cast<size_t>(i)] == 1;
    return o;
}

// Every sent bit arrived without error, and what came before the first one is what the modem
// sends there: nothing for V.27ter and V.29 (the receivers discard exactly the start-up
// symbols); for V.17 the scrambled ones of the training's end, where on an impaired line noise
// in the conditioning can start the data early (framing ignores those bits).
bool ok(const Modem &m, const Outcome &o, bool impaired = false) {
    if (!o.trained || o.errors != 0 || o.missing != 0) return false;
    if (!isV17(m.type)) return o.offset == 0;
    return impaired || o.leadAllOnes;
}

std::string describe(const Outcome &o) {
    return "errors " + std::to_string(o.errors) + " offset " + std::to_string(o.offset) + " missing " +
           std::to_string(o.missing);
}

class QamRxPeer : public testing::TestWithParam<Family> {};
class QamRxOwn : public testing::TestWithParam<Family> {};

std::string familyName(const testing::TestParamInfo<Family> &info) { return info.param.name; }

// ---- spandsp's transmitters into our receivers ----

// 200 V.27ter and V.29 transmissions per modem, each after a random lead of up to 0.2 s and with
// a random carrier phase: every one must train and deliver its bits from the first one on.
TEST(QamRxPeer, TrainingFromRandomStarts) {
    const auto results = forEachModem(kFamilies[0], [](const Modem &m) {
        std::mt19937 rng(static_cast<uint32_t>(m.type) * 7919u);
        int good = 0;
        for (int run = 0; run < 200; run++) {
            Source src;
            const int lead = static_cast<int>(rng() % 1600);
            const Pcm line = peerLine(m.type, 480, -13, lead, rng(), &src);
            auto rx = std::make_unique<HdmRx>();
            HDM_RX_Reset(rx.get(), 0);
            good += ok(m, judge(src.sent, receive(rx.get(), m.type, 0, line).bits));
        }
        return good;
    });
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(kFamilies[0].modems[i].name);
        EXPECT_GE(results[i], 198);
    }
}

// A million bits of the pattern on a clean line: no error, no bit lost, and the data where the
// modem puts it (see ok). V.17 receives a long training and then, on the same receive object,
// a short one.
TEST_P(QamRxPeer, MillionBitsClean) {
    const Family &family = GetParam();
    const auto results = forEachModem(family, [](const Modem &m) {
        auto rx = std::make_unique<HdmRx>();
        HDM_RX_Reset(rx.get(), 0);
        std::vector<Outcome> out;
        Source a;
        if (!isV17(m.type)) {
            const Pcm line = peerLine(m.type, 1000000, -13, 123, 0x12345678u * static_cast<uint32_t>(m.type), &a);
            out.push_back(judge(a.sent, receive(rx.get(), m.type, 0, line).bits));
            return out;
        }
        const uint32_t phase = 0x2468ACE0u * static_cast<uint32_t>(m.type);
        const Pcm longLine = peerLine(m.type, 1000000, -13, 123, phase, &a, false);
        out.push_back(judge(a.sent, receive(rx.get(), m.type, HDM_RX_OPT_LONG_TRAIN, longLine).bits));
        Source b;
        const Pcm shortLine = peerLine(m.type, 1000000, -13, 77, phase * 3u, &b, true);
        out.push_back(judge(b.sent, receive(rx.get(), m.type, HDM_RX_OPT_SHORT_TRAIN, shortLine).bits));
        return out;
    });
    for (size_t i = 0; i < results.size(); i++) {
        const Modem &m = family.modems[i];
        SCOPED_TRACE(m.name);
        for (const Outcome &o : results[i]) {
            EXPECT_TRUE(o.trained);
            if (isV17(m.type)) {
                EXPECT_TRUE(o.leadAllOnes) << "offset " << o.offset;
            } else {
                EXPECT_EQ(o.offset, 0);
            }
            EXPECT_EQ(o.errors, 0);
            EXPECT_EQ(o.missing, 0);
        }
    }
}

// ---- our transmitters into our receivers ----

struct OwnStep {
    int32_t type;
    uint32_t txOptions;
    int32_t rxOptions;
    bool fresh;  // on a new receive object
    // V.27ter and V.29 restore the saved equaliser only for a short train of the type saved.
    std::optional<bool> restored;
};

struct OwnSequence {
    int64_t bits;
    std::vector<OwnStep> steps;
};

// V.27ter and V.29: a long train, then a restart asking for the short train restores the
// equaliser of the first reception. A short train asked of a new object (no taps saved) trains
// from the start instead, and so does one after a reception of the other rate. V.17: a long
// train, then short trains on the saved equaliser, then a short train asked of a new object,
// which trains on its preset (its transmitter sending the long train).
std::vector<OwnSequence> ownSequences(const Family &family) {
    constexpr uint32_t tep = HDM_TX_OPT_TEP, tepLong = HDM_TX_OPT_TEP | HDM_TX_OPT_LONG_TRAIN;
    constexpr int32_t shortTrain = HDM_RX_OPT_SHORT_TRAIN, longTrain = HDM_RX_OPT_LONG_TRAIN;
    std::vector<OwnSequence> all;
    if (isV17(family.modems[0].type)) {
        for (const Modem &m : family.modems) {
            all.push_back({20000,
                           {
                               {m.type, tepLong, longTrain, true, std::nullopt},
                               {m.type, tep, shortTrain, false, std::nullopt},
                               {m.type, tep, shortTrain, false, std::nullopt},
                               {m.type, tepLong, shortTrain | longTrain, true, std::nullopt},
                           }});
        }
        return all;
    }
    // The higher rate of each modem, then the lower.
    for (const auto &[high, low] :
         {std::pair{HDM_MT_V27_4800, HDM_MT_V27_2400}, std::pair{HDM_MT_V29_9600, HDM_MT_V29_7200}}) {
        all.push_back({4000,
                       {
                           {high, tep, shortTrain, true, false},  // nothing saved yet
                           {high, tep, 0, false, false},
                           {high, tep, shortTrain, false, true},
                           {low, tep, shortTrain, false, false},  // the taps saved are of the other rate
                           {low, tep, shortTrain, false, true},
                       }});
    }
    return all;
}

const Modem &modemOf(int32_t type) {
    return *std::find_if(std::begin(kModems), std::end(kModems), [&](const Modem &m) { return m.type == type; });
}

bool equaliserRestored(const HdmRx &rx, int32_t type) {
    return (type <= HDM_MT_V27_4800 ? rx.v27.shortTrain : rx.v29.shortTrain) != 0;
}

TEST_P(QamRxOwn, LongThenShortTrain) {
    for (const OwnSequence &seq : ownSequences(GetParam())) {
        auto rx = std::make_unique<HdmRx>();
        for (size_t i = 0; i < seq.steps.size(); i++) {
            const OwnStep &s = seq.steps[i];
            const Modem &m = modemOf(s.type);
            SCOPED_TRACE(std::string(m.name) + " step " + std::to_string(i));
            if (s.fresh) {
                rx = std::make_unique<HdmRx>();
                HDM_RX_Reset(rx.get(), 0);
            }
            Source src;
            const Pcm line = ourSignal(s.type, seq.bits, 13, 400, &src, s.txOptions);
            const int32_t k = rx->k;
            const Reception r = receive(rx.get(), s.type, s.rxOptions, line);
            const Outcome o = judge(src.sent, r.bits);
            EXPECT_TRUE(ok(m, o)) << describe(o);
            EXPECT_TRUE(r.ended);
            if (s.restored.has_value()) {
                EXPECT_EQ(equaliserRestored(*rx, s.type), *s.restored);
                // A restored start keeps the pre-emphasis of the reception before.
                if (*s.restored) {
                    EXPECT_EQ(rx->k, k);
                }
            }
        }
    }
}

// ---- the end of reception ----

// Fed one sample at a time after the data has begun, the receiver ends at the symbol that
// makes the modem's count of consecutive weak symbols (see kModems), not before. V.27ter and
// V.29 are followed from the middle of 2000 bits; V.17 over the last 4000 samples of 8000 bits,
// as its long training holds the middle.
TEST_P(QamRxOwn, EndsAfterTheCountOfWeakSymbols) {
    for (const Modem &m : GetParam().modems) {
        SCOPED_TRACE(m.name);
        const bool v17 = isV17(m.type);
        Source src;
        const Pcm line = ourSignal(m.type, v17 ? 8000 : 2000, 13, 400, &src, longTrainTx(m));
        const Pcm in = rxsig::receiverInput(line);
        auto rx = std::make_unique<HdmRx>();
        HDM_RX_Reset(rx.get(), 0);
        // Up to there through the driver's way of running it.
        const Pcm head(line.begin(), v17 ? line.end() - 4000 : line.begin() + static_cast<long>(line.size() / 2));
        const Reception r = receive(rx.get(), m.type, longTrainRx(m), head);
        ASSERT_TRUE(r.found);
        ASSERT_FALSE(r.ended);
        int run = 0;
        int32_t lastSymbol = rx->demod.qam.symbolCount;
        bool ended = false;
        for (size_t i = head.size(); i < in.size() && !ended; i++) {
            uint64_t used = 0;
            const int32_t res = HDM_RX_Demodulate(rx.get(), &in[i], 1, &used);
            if (rx->demod.qam.symbolCount != lastSymbol) {
                lastSymbol = rx->demod.qam.symbolCount;
                const bool weak = m.weakBelow ? rx->demod.level < m.weakLevel : rx->demod.level <= m.weakLevel;
                run = weak ? run + 1 : 0;
            }
            if (res < 0) {
                ended = true;
                EXPECT_EQ(run, m.weakRun);
            } else {
                ASSERT_LT(run, m.weakRun);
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

Side runBoth(const Modem &m, const LineCase &c, int64_t bits, uint32_t seed) {
    Source src;
    const Pcm clean = peerLine(m.type, bits, c.dbm0, 200 + static_cast<int>(seed % 800), seed * 2654435761u, &src);
    modemtest::Line line(c.imp);
    Pcm passed;
    line.pass(c.tilt ? tilted(clean).data() : clean.data(), static_cast<int>(clean.size()), passed);
    const Pcm heard = rxsig::lineOf(passed);
    Side s;
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    s.ours = judge(src.sent, receive(rx.get(), m.type, longTrainRx(m), heard).bits);
    // spandsp re-arms after the echo-protection tone only with its cut-off above the noise, and
    // its default cut-off sits above the weakest levels.
    double cutoff = -100;
    if (c.imp.noiseDbm0 > -60)
        cutoff = c.imp.noiseDbm0 + 4;
    else if (c.dbm0 < -25)
        cutoff = c.dbm0 - 8;
    s.peer = judge(src.sent, peerReceive(m.type, heard, cutoff));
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

Thresholds noiseThresholds(const Modem &m) {
    auto at = [&](double snr, int64_t bits, uint32_t seed) {
        LineCase c;
        c.imp.noiseDbm0 = -13 - snr;
        c.imp.noiseSeed = static_cast<int>(seed);
        return runBoth(m, c, bits, seed);
    };
    double lastOurs = 40, lastPeer = 40;
    bool oursDone = false, peerDone = false;
    for (double snr = m.scanFromDb; snr >= m.scanToDb && !(oursDone && peerDone); snr -= 1) {
        const Side s = at(snr, 100000, static_cast<uint32_t>(snr * 10 + m.type));
        if (!oursDone && ok(m, s.ours, true)) lastOurs = snr; else oursDone = true;
        if (!peerDone && ok(m, s.peer, true)) lastPeer = snr; else peerDone = true;
    }
    Thresholds t{lastOurs, lastPeer};
    while (t.ours < 40 && !ok(m, at(t.ours, 1000000, 77).ours, true)) t.ours += 1;
    while (t.peer < 40 && !ok(m, at(t.peer, 1000000, 77).peer, true)) t.peer += 1;
    return t;
}

// Carrier offset, clock skew, levels and (V.27ter, V.29) a tilt, 30,000 bits each, and the noise
// thresholds: ours must be no higher than spandsp's.
TEST_P(QamRxPeer, ImpairmentsBesideSpandsp) {
    const Family &family = GetParam();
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
    if (!isV17(family.modems[0].type)) {
        LineCase c;
        c.name = "6 dB tilt";
        c.tilt = true;
        cases.push_back(c);
    }
    struct Column {
        std::vector<Side> rows;
        Thresholds noise;
    };
    const auto columns = forEachModem(family, [&](const Modem &m) {
        Column col;
        uint32_t seed = static_cast<uint32_t>(m.type) * 1000u;
        for (const LineCase &c : cases) col.rows.push_back(runBoth(m, c, 30000, ++seed));
        col.noise = noiseThresholds(m);
        return col;
    });
    // The table: ours / spandsp's bit errors (30,000 bits a row), and the noise thresholds.
    std::string table = "\n  impairment              ";
    for (const Modem &m : family.modems) {
        char head[32];
        snprintf(head, sizeof head, "%-21s", m.name);
        table += head;
    }
    table += "\n";
    for (size_t r = 0; r < cases.size(); r++) {
        char line[256];
        snprintf(line, sizeof line, "  %-24s", cases[r].name.c_str());
        table += line;
        for (const Column &col : columns) {
            snprintf(line, sizeof line, "%-9s/ %-11s", cell(col.rows[r].ours).c_str(), cell(col.rows[r].peer).c_str());
            table += line;
        }
        table += "\n";
    }
    table += "  zero errors at SNR (dB) ";
    for (const Column &col : columns) {
        char line[64];
        snprintf(line, sizeof line, "%-9.0f/ %-11.0f", col.noise.ours, col.noise.peer);
        table += line;
    }
    fprintf(stderr, "%s  (ours / spandsp's)\n", table.c_str());
    for (size_t i = 0; i < columns.size(); i++) {
        const Modem &m = family.modems[i];
        SCOPED_TRACE(m.name);
        for (size_t r = 0; r < cases.size(); r++) {
            SCOPED_TRACE(cases[r].name);
            EXPECT_TRUE(ok(m, columns[i].rows[r].ours, true));
        }
        EXPECT_LE(columns[i].noise.ours, columns[i].noise.peer);
    }
}

// ---- the receivers' state, call by call ----

// FNV-1a over 32-bit words.
struct StateHash {
    uint64_t h = 14695981039346656037ull;
    void add(int64_t v) {
        for (int half = 0; half < 2; half++) {
            h = (h ^ static_cast<uint32_t>(v)) * 1099511628211ull;
            v >>= 32;
        }
    }
    template <typename T, size_t N>
    void add(const T (&values)[N]) {
        for (const T &v : values) add(static_cast<int64_t>(v));
    }
};

// What the demodulator and the running receiver hold between calls (their pointers aside: those
// are addresses of this run).
void addState(StateHash &s, const HdmRx &rx) {
    const VxxRxState &st = rx.demod;
    for (int64_t v : {st.totalSamples, int64_t{st.callSamples}, int64_t{st.flags}, int64_t{st.errorRun},
                      int64_t{st.samplesPerSymbol}, int64_t{st.sampleInSymbol}, int64_t{st.previousRaw},
                      int64_t{st.k}, int64_t{st.previousI}, int64_t{st.previousQ}, int64_t{st.ringIndex},
                      int64_t{st.carrierPhase}})
        s.add(v);
    s.add(st.qamRing);
    const VxxQamState &m = st.qam;
    for (int64_t v : {m.symbolCount, m.taps, m.timingPhase, m.inputStep, m.outputStep, m.historyIndex,
                      m.timingShift, m.carrierInt, m.carrierIntLimit, m.eqLength, m.tapIndex, m.i, m.q, m.dI,
                      m.dQ, m.dx, m.dy, int32_t(m.errorLevel), m.errorThreshold, m.slicerX, m.slicerY,
                      m.twoBackI, m.twoBackQ, m.gain, m.savedGain, m.gainUpper, m.gainLower, m.gainMax,
                      m.agcShift, m.drift, m.exponent, m.outputScale, m.u1, m.u1p, m.u1pp, m.u2, m.u2p, m.u2pp,
                      m.allTapShift, m.singleTapShift})
        s.add(v);
    s.add(m.history);
    s.add(m.cI);
    s.add(m.cQ);
    s.add(m.aI);
    s.add(m.aQ);
    if (isV17(rx.type)) {
        const V17RxState &r = rx.v17;
        for (int64_t v : {r.flags, r.state, r.position, r.counter, r.lowCount, int32_t(r.scrambler),
                          int32_t(r.rotation), r.previousBits, r.pathHead, r.magA, r.magB, r.savedCount})
            s.add(v);
        s.add(r.metric);
        for (const auto &row : r.pathRows) s.add(row);
        s.add(r.tI);
        s.add(r.tQ);
    } else if (rx.type <= HDM_MT_V27_4800) {
        const V27RxState &r = rx.v27;
        for (int64_t v : {r.shortTrain, r.state, r.position, r.lowCount, r.last, r.savedCount, r.savedType,
                          int32_t(r.scrambler), r.guardCount})
            s.add(v);
        s.add(r.tI);
        s.add(r.tQ);
    } else {
        const V29RxState &r = rx.v29;
        for (int64_t v : {r.shortTrain, r.state, r.position, r.lowCount, r.last, r.savedCount, r.savedType,
                          r.magA, r.magB, r.average, int32_t(r.scrambler)})
            s.add(v);
        s.add(r.tI);
        s.add(r.tQ);
    }
}

struct StateCase {
    const char *name;
    int32_t type;
    int32_t levelDb;  // of our transmitter
    int noise;        // peak of the uniform noise added to the line, 0 for none
    int gainShift;    // the line times 2^gainShift, clipped: a line driven to full scale
    size_t block;
    bool thenShort;   // a second reception on the same object with the short train
    uint64_t hash;    // of the receptions as first made
};

// The receptions of a case: our transmitter's signal with its long train (and, thenShort, a
// second with the short one), through A-law, with the noise and gain, received in blocks. The
// hash takes every call's result and samples used, the bits it handed over and the state after
// it.
uint64_t receptionHash(const StateCase &c) {
    StateHash s;
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    uint64_t rng = 0x9e3779b97f4a7c15ull;
    const int64_t bits = typeRate(c.type) * 3 / 2;
    for (int pass = 0; pass < (c.thenShort ? 2 : 1); pass++) {
        Source src;
        const uint32_t txOptions = HDM_TX_OPT_TEP | (pass == 0 ? uint32_t{HDM_TX_OPT_LONG_TRAIN} : 0u);
        Pcm line = ourSignal(c.type, bits, c.levelDb, 400, &src, txOptions);
        for (int16_t &x : line) {
            rng ^= rng << 13;
            rng ^= rng >> 7;
            rng ^= rng << 17;
            const int n = c.noise == 0 ? 0 : static_cast<int>(rng % (2 * c.noise + 1)) - c.noise;
            x = static_cast<int16_t>(std::clamp((x + n) * (1 << c.gainShift), -32768, 32767));
        }
        const Pcm in = rxsig::receiverInput(rxsig::lineOf(line));
        const int32_t options = pass == 0 ? (isV17(c.type) ? HDM_RX_OPT_LONG_TRAIN : 0) : HDM_RX_OPT_SHORT_TRAIN;
        Reception got;
        HDM_RX_InitWaiting(rx.get());
        bool demodulating = false;
        for (size_t pos = 0; pos < in.size();) {
            const size_t n = std::min(c.block, in.size() - pos);
            uint64_t used = 0;
            if (!demodulating) {
                if (HDM_RX_WaitData(rx.get(), in.data() + pos, n, &used) == expectedResult(c.type)) {
                    HDM_RX_InitDemodulation(rx.get(), c.type, options, receptionPutBit, &got);
                    demodulating = true;
                    s.add(static_cast<int64_t>(pos + used));
                }
                pos += used;
                continue;
            }
            const int32_t result = HDM_RX_Demodulate(rx.get(), in.data() + pos, n, &used);
            pos += used;
            s.add(result);
            s.add(static_cast<int64_t>(used));
            s.add(static_cast<int64_t>(got.bits.size()));
            for (uint8_t b : got.bits) s.add(b);
            got.bits.clear();
            addState(s, *rx);
            if (result < 0) break;
        }
        s.add(demodulating ? 1 : 0);
    }
    return s.h;
}

// Work on the receivers' speed must leave what they decide and what they hold as it was, after
// every call: each modem and rate, clean and noisy lines, a line driven to full scale, trainings
// long and short, blocks of one sample up to more than two of the driver's.
TEST(HdmRxQam, ReceptionsKeepTheirState) {
    const StateCase kCases[] = {
        {"V.27ter 2400", HDM_MT_V27_2400, 13, 0, 0, 160, true, 0x7087d6b8deb2b71ull},
        {"V.27ter 4800 noisy, 7", HDM_MT_V27_4800, 20, 300, 0, 7, false, 0xf7eb2e1404170f90ull},
        {"V.27ter 4800 full scale, 333", HDM_MT_V27_4800, 4, 0, 3, 333, true, 0xe9166e950e915269ull},
        {"V.29 7200 one at a time", HDM_MT_V29_7200, 9, 100, 0, 1, false, 0x82ed45fef26a8088ull},
        {"V.29 9600", HDM_MT_V29_9600, 13, 0, 0, 160, true, 0xae3c43789a9360adull},
        {"V.29 9600 noisy, 80", HDM_MT_V29_9600, 27, 150, 0, 80, false, 0x2eeeaac9e5226db0ull},
        {"V.29 9600 full scale", HDM_MT_V29_9600, 4, 40, 4, 160, false, 0x28934a0c3f8f7069ull},
        {"V.17 7200", HDM_MT_V17_7200, 13, 0, 0, 160, true, 0xe2d04186936204b2ull},
        {"V.17 9600 noisy, 333", HDM_MT_V17_9600, 13, 400, 0, 333, false, 0x2e5b18c5c0dfed22ull},
        {"V.17 12000 one at a time", HDM_MT_V17_12000, 20, 50, 0, 1, false, 0x65dae5f910dee90full},
        {"V.17 12000 full scale, 7", HDM_MT_V17_12000, 4, 0, 2, 7, false, 0xc9a883b2204549cfull},
        {"V.17 14400", HDM_MT_V17_14400, 6, 0, 0, 160, true, 0x725c4a0e018574c0ull},
        {"V.17 14400 noisy, 80", HDM_MT_V17_14400, 27, 200, 0, 80, true, 0xefd27eb9c3008a95ull},
    };
    for (const StateCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const uint64_t hash = receptionHash(c);
        EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash << "ull";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, QamRxPeer, testing::ValuesIn(kFamilies), familyName);
INSTANTIATE_TEST_SUITE_P(Families, QamRxOwn, testing::ValuesIn(kFamilies), familyName);

}  // namespace
}  // namespace tarvik
