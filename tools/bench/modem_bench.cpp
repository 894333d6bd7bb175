// The modem suite beside spandsp in one table: the CPU per second of signal of every receiver
// and transmitter in each phase (waiting, training, data), a full-duplex fax channel in its
// worst phase and the channels one core carries at that cost, the size of a modem instance and
// the p99.9 CPU time of one 160-sample receive call.
//
// Receivers run on spandsp's transmission of the pattern at -13 dBm0 (ours on it as the driver
// hands it over: A-law x 4), in 160-sample blocks, from the start of the signal; the training is
// the signal up to the transmitter's first data bit and its cost is that of the run over it
// alone, the data's the rest of a whole run. Waiting is our analyser, which runs until the
// start-up tones of the expected modem, on V.21 flags (whose verdicts keep changing), beside
// spandsp's fax receive side waiting for that modem on the same flags: the modem's receiver and
// the V.21 one side by side, as its fax machine runs them (its receive rows of the page modems
// likewise run both until the page modem trains). Transmitters: the training from the start
// (long training for V.17), the data one second at a time once it runs.
#include "tests/modem/support/qam_rx_run.h"
#include "tools/bench/spandsp_fax_rx.h"

#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modem/mdm_int.h"
#include "tools/bench/bench_table.h"

namespace {

using namespace tarvik;
using namespace benchtable;
using qamtest::Pcm;

constexpr int kBlock = 160;
constexpr int kSecond = 8000;
constexpr int kDataSeconds = 4;

struct Modem {
    int32_t type;
    const char *name;
    bool fsk;
};
const Modem kModems[] = {
    {HDM_MT_V21, "V.21 300", true},          {HDM_MT_V23_1200, "V.23 1200", true},
    {HDM_MT_V27_2400, "V.27ter 2400", false}, {HDM_MT_V27_4800, "V.27ter 4800", false},
    {HDM_MT_V29_7200, "V.29 7200", false},    {HDM_MT_V29_9600, "V.29 9600", false},
    {HDM_MT_V17_7200, "V.17 7200", false},    {HDM_MT_V17_9600, "V.17 9600", false},
    {HDM_MT_V17_12000, "V.17 12000", false},  {HDM_MT_V17_14400, "V.17 14400", false},
};

long nullPutBit(void *, int) { return 0; }
void peerPutBit(void *, int) {}

// A receiver's audio: the whole transmission, and its training alone, as spandsp takes it (line)
// and as ours does (in).
struct RxAudio {
    Pcm line, in, headLine, headIn;
    double trainSeconds = 0, dataSeconds = 0;
};

// The samples spandsp's transmitter sends before it asks for its first data bit.
size_t trainingLength(int32_t type) {
    qamtest::Source src;
    src.left = 1;
    modemtest::PeerTx tx(type, true, -13, qamtest::sourceGetBit, &src);
    int16_t buf[40];
    size_t n = 0;
    while (src.sent.empty()) n += static_cast<size_t>(tx.tx(buf, 40));
    return n;
}

const RxAudio &rxAudio(int32_t type) {
    static std::map<int32_t, RxAudio> made;
    auto it = made.find(type);
    if (it != made.end()) return it->second;
    RxAudio a;
    qamtest::Source src;
    const int64_t bits = static_cast<int64_t>(qamtest::typeRate(type)) * kDataSeconds;
    if (type == HDM_MT_V21 || type == HDM_MT_V23_1200) {
        std::vector<uint8_t> pattern(static_cast<size_t>(bits));
        for (uint8_t &b : pattern) b = static_cast<uint8_t>(src.prbs.next());
        a.line = rxsig::fskOf(type == HDM_MT_V21 ? FSK_V21CH2 : FSK_V23CH1, pattern, -13);
    } else {
        a.line = type >= HDM_MT_V17_7200 ? qamtest::peerV17Signal(type, bits, -13, 0, 0x1234567u, &src, false)
                                         : qamtest::peerSignal(type, bits, -13, 0, 0x1234567u, &src);
        const size_t training = trainingLength(type);
        a.headLine.assign(a.line.begin(), a.line.begin() + static_cast<long>(training));
        a.headIn = rxsig::receiverInput(a.headLine);
        a.trainSeconds = static_cast<double>(training) / kSecond;
    }
    a.in = rxsig::receiverInput(a.line);
    a.dataSeconds = static_cast<double>(a.line.size()) / kSecond - a.trainSeconds;
    return made.emplace(type, std::move(a)).first->second;
}

// Two seconds of V.21 flags.
const RxAudio &flagsAudio() {
    static const RxAudio a = [] {
        RxAudio f;
        f.line = rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits({}, 80, 0), -13);
        f.line.resize(2 * kSecond);
        f.in = rxsig::receiverInput(f.line);
        f.dataSeconds = 2;
        return f;
    }();
    return a;
}

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One reception by ours as the modem driver runs it: the analyser until the modem's tones (for
// the FSK modems, which the driver starts at once, the receiver from the start), then the
// receiver until it ends. With `calls`, the CPU time of every 160-sample block is added to it.
void receiveOurs(HdmRx *rx, int32_t type, const Pcm &in, std::vector<double> *calls = nullptr) {
    HDM_RX_Reset(rx, 0);
    const bool fsk = type == HDM_MT_V21 || type == HDM_MT_V23_1200;
    bool demodulating = false, ended = false;
    if (fsk) {
        HDM_RX_InitDemodulation(rx, type, 0, nullPutBit, nullptr);
        demodulating = true;
    } else {
        HDM_RX_InitWaiting(rx);
    }
    for (size_t pos = 0; pos < in.size() && !ended; pos += kBlock) {
        const size_t n = std::min<size_t>(kBlock, in.size() - pos);
        const double t0 = calls != nullptr ? threadSeconds() : 0;
        size_t done = 0;
        while (done < n && !ended) {
            uint64_t used = 0;
            if (!demodulating) {
                if (HDM_RX_WaitData(rx, in.data() + pos + done, n - done, &used) == qamtest::expectedResult(type)) {
                    HDM_RX_InitDemodulation(rx, type, type >= HDM_MT_V17_7200 ? HDM_RX_OPT_LONG_TRAIN : 0,
                                            nullPutBit, nullptr);
                    demodulating = true;
                }
            } else {
                ended = HDM_RX_Demodulate(rx, in.data() + pos + done, n - done, &used) < 0;
            }
            done += used;
        }
        if (calls != nullptr) calls->push_back(threadSeconds() - t0);
    }
}

// One reception by spandsp as its fax machine runs it: an FSK modem's receiver alone, a page
// modem's receiver beside the V.21 one until it trains (spandsp_fax_rx.h).
template <typename Rx>
void receiveWith(Rx &rx, const Pcm &line, std::vector<double> *calls) {
    for (size_t pos = 0; pos < line.size(); pos += kBlock) {
        const double t0 = calls != nullptr ? threadSeconds() : 0;
        rx.rx(line.data() + pos, static_cast<int>(std::min<size_t>(kBlock, line.size() - pos)));
        if (calls != nullptr) calls->push_back(threadSeconds() - t0);
    }
}

void receivePeer(int32_t type, const Pcm &line, std::vector<double> *calls = nullptr) {
    if (type == HDM_MT_V21 || type == HDM_MT_V23_1200) {
        modemtest::PeerRx rx(type, peerPutBit, nullptr);
        receiveWith(rx, line, calls);
        return;
    }
    benchpeer::SpandspFaxRx rx(type, peerPutBit, nullptr);
    receiveWith(rx, line, calls);
}

enum Part { kWhole = 0, kHead = 1 };

void BM_RxOurs(benchmark::State &state, int32_t type, Part part) {
    const RxAudio &a = rxAudio(type);
    auto rx = std::make_unique<HdmRx>();
    for (auto _ : state) receiveOurs(rx.get(), type, part == kHead ? a.headIn : a.in);
}

void BM_RxPeer(benchmark::State &state, int32_t type, Part part) {
    const RxAudio &a = rxAudio(type);
    for (auto _ : state) receivePeer(type, part == kHead ? a.headLine : a.line);
}

// Ours waits with the analyser, whatever the modem.
void BM_WaitOurs(benchmark::State &state) {
    const Pcm &in = flagsAudio().in;
    auto rx = std::make_unique<HdmRx>();
    for (auto _ : state) {
        HDM_RX_Reset(rx.get(), 0);
        HDM_RX_InitWaiting(rx.get());
        for (size_t pos = 0; pos < in.size(); pos += kBlock) {
            size_t done = 0;
            while (done < kBlock) {
                uint64_t used = 0;
                benchmark::DoNotOptimize(HDM_RX_WaitData(rx.get(), in.data() + pos + done, kBlock - done, &used));
                done += used;
            }
        }
    }
}

void BM_WaitPeer(benchmark::State &state, int32_t type) {
    for (auto _ : state) receivePeer(type, flagsAudio().line);
}

// The p99.9 CPU time of one 160-sample call over whole receptions, as the counter "p999".
template <bool Ours>
void BM_CallTime(benchmark::State &state, int32_t type) {
    const RxAudio &a = rxAudio(type);
    auto rx = std::make_unique<HdmRx>();
    std::vector<double> calls;
    for (auto _ : state) {
        if (Ours)
            receiveOurs(rx.get(), type, a.in, &calls);
        else
            receivePeer(type, a.line, &calls);
    }
    std::sort(calls.begin(), calls.end());
    state.counters["p999"] = calls.empty() ? 0 : calls[std::min(calls.size() - 1, calls.size() * 999 / 1000)];
}

// Transmitters: kHead is the training from the start, kWhole one second of data once it runs.
void BM_TxOurs(benchmark::State &state, int32_t type, Part part) {
    qamtest::Source src;
    auto tx = std::make_unique<HdmTx>();
    int16_t buf[kBlock];
    int32_t written = 0;
    if (part == kHead) {
        for (auto _ : state) {
            src.sent.clear();
            HDM_TX_Init(tx.get(), &src, type, HDM_TX_OPT_TEP | HDM_TX_OPT_LONG_TRAIN, 6, qamtest::sourceGetBit);
            while (src.sent.empty()) HDM_TX_Modulate(tx.get(), buf, kBlock, &written);
        }
        return;
    }
    HDM_TX_Init(tx.get(), &src, type, HDM_TX_OPT_TEP | HDM_TX_OPT_LONG_TRAIN, 6, qamtest::sourceGetBit);
    for (int i = 0; i < 3 * kSecond / kBlock; i++) HDM_TX_Modulate(tx.get(), buf, kBlock, &written);
    for (auto _ : state) {
        src.sent.clear();
        for (int i = 0; i < kSecond / kBlock; i++) HDM_TX_Modulate(tx.get(), buf, kBlock, &written);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_TxPeer(benchmark::State &state, int32_t type, Part part) {
    qamtest::Source src;
    int16_t buf[kBlock];
    if (part == kHead) {
        for (auto _ : state) {
            src.sent.clear();
            modemtest::PeerTx tx(type, true, -13, qamtest::sourceGetBit, &src);
            while (src.sent.empty()) tx.tx(buf, kBlock);
        }
        return;
    }
    modemtest::PeerTx tx(type, true, -13, qamtest::sourceGetBit, &src);
    for (int i = 0; i < 3 * kSecond / kBlock; i++) tx.tx(buf, kBlock);
    for (auto _ : state) {
        src.sent.clear();
        for (int i = 0; i < kSecond / kBlock; i++) tx.tx(buf, kBlock);
        benchmark::DoNotOptimize(buf);
    }
}

// The training the transmitters send before their first data bit, in seconds.
double txTrainingSeconds(int32_t type, bool ours) {
    qamtest::Source src;
    int16_t buf[kBlock];
    int64_t samples = 0;
    if (ours) {
        auto tx = std::make_unique<HdmTx>();
        int32_t written = 0;
        HDM_TX_Init(tx.get(), &src, type, HDM_TX_OPT_TEP | HDM_TX_OPT_LONG_TRAIN, 6, qamtest::sourceGetBit);
        while (src.sent.empty()) {
            HDM_TX_Modulate(tx.get(), buf, kBlock, &written);
            samples += written;
        }
    } else {
        modemtest::PeerTx tx(type, true, -13, qamtest::sourceGetBit, &src);
        while (src.sent.empty()) samples += tx.tx(buf, kBlock);
    }
    return static_cast<double>(samples) / kSecond;
}

std::string key(const char *what, const char *side, const Modem &m, const char *part = "") {
    return std::string(what) + "/" + side + "/" + m.name + part;
}

// CPU per second of signal of one phase from the cases' CPU times per iteration.
Figure perSecond(const Figure &cpu, double seconds) {
    if (!cpu.present || seconds <= 0) return cpu;
    return cpu.scaled(1 / seconds);
}

// The data's: the whole reception less its training, repetition by repetition.
Figure dataPerSecond(const Figure &whole, const Figure &head, double seconds) {
    if (!whole.present) return whole;
    if (!head.present) return head;
    const std::vector<double> w = whole.repetitions(), h = head.repetitions();
    std::vector<double> v;
    for (size_t i = 0; i < w.size(); i++) v.push_back(std::max(0.0, w[i] - h[i % h.size()]) / seconds);
    return Figure::samples(Kind::Time, std::move(v));
}

// The costliest phase, repetition by repetition (the k-th of every phase's).
struct Worst {
    std::vector<double> reps;
    void add(const Figure &f) {
        if (!f.present) return;
        const std::vector<double> v = f.repetitions();
        if (reps.size() < v.size()) reps.resize(v.size(), 0);
        for (size_t i = 0; i < reps.size(); i++) reps[i] = std::max(reps[i], v[i % v.size()]);
    }
};

}  // namespace

int main(int argc, char **argv) {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("wait/ours", BM_WaitOurs)->Unit(benchmark::kMillisecond);
    for (const Modem &m : kModems) {
        if (!m.fsk) {
            RegisterBenchmark(key("wait", "spandsp", m).c_str(), BM_WaitPeer, m.type)->Unit(benchmark::kMillisecond);
            RegisterBenchmark(key("rx", "ours", m, "/training").c_str(), BM_RxOurs, m.type, kHead);
            RegisterBenchmark(key("rx", "spandsp", m, "/training").c_str(), BM_RxPeer, m.type, kHead);
            RegisterBenchmark(key("tx", "ours", m, "/training").c_str(), BM_TxOurs, m.type, kHead);
            RegisterBenchmark(key("tx", "spandsp", m, "/training").c_str(), BM_TxPeer, m.type, kHead);
        }
        RegisterBenchmark(key("rx", "ours", m, "/whole").c_str(), BM_RxOurs, m.type, kWhole);
        RegisterBenchmark(key("rx", "spandsp", m, "/whole").c_str(), BM_RxPeer, m.type, kWhole);
        RegisterBenchmark(key("tx", "ours", m, "/data").c_str(), BM_TxOurs, m.type, kWhole);
        RegisterBenchmark(key("tx", "spandsp", m, "/data").c_str(), BM_TxPeer, m.type, kWhole);
    }
    const Modem &v17 = kModems[9];
    RegisterBenchmark(key("call", "ours", v17).c_str(), BM_CallTime<true>, v17.type);
    RegisterBenchmark(key("call", "spandsp", v17).c_str(), BM_CallTime<false>, v17.type);

    BenchResults r = benchRun(argc, argv);
    BenchTable t("modem", "our modem suite (CPU per second of signal)", "spandsp 0.0.6's modems");
    const Figure oursWait = perSecond(r.time("wait/ours"), flagsAudio().dataSeconds);
    Worst oursRxWorst, peerRxWorst, oursTxWorst, peerTxWorst;
    for (const Modem &m : kModems) {
        const RxAudio &a = rxAudio(m.type);
        const std::vector<Goal> goal =
            m.type == HDM_MT_V17_14400 ? std::vector<Goal>{Goal::atMost(Figure::time(0.3e-3))} : std::vector<Goal>{};
        if (!m.fsk) {
            const Figure peerWait = perSecond(r.time(key("wait", "spandsp", m)), flagsAudio().dataSeconds);
            t.row(std::string(m.name) + " receive, waiting", oursWait, peerWait);
            const Figure oursTrain = perSecond(r.time(key("rx", "ours", m, "/training")), a.trainSeconds);
            const Figure peerTrain = perSecond(r.time(key("rx", "spandsp", m, "/training")), a.trainSeconds);
            t.row(std::string(m.name) + " receive, training", oursTrain, peerTrain);
            oursRxWorst.add(oursWait), oursRxWorst.add(oursTrain);
            peerRxWorst.add(peerWait), peerRxWorst.add(peerTrain);
        }
        const Figure oursHead = m.fsk ? Figure::time(0) : r.time(key("rx", "ours", m, "/training"));
        const Figure peerHead = m.fsk ? Figure::time(0) : r.time(key("rx", "spandsp", m, "/training"));
        const Figure oursData = dataPerSecond(r.time(key("rx", "ours", m, "/whole")), oursHead, a.dataSeconds);
        const Figure peerData = dataPerSecond(r.time(key("rx", "spandsp", m, "/whole")), peerHead, a.dataSeconds);
        t.row(std::string(m.name) + " receive, data", oursData, peerData, goal);
        oursRxWorst.add(oursData), peerRxWorst.add(peerData);
    }
    for (const Modem &m : kModems) {
        if (!m.fsk) {
            const Figure ours = perSecond(r.time(key("tx", "ours", m, "/training")), txTrainingSeconds(m.type, true));
            const Figure peer = perSecond(r.time(key("tx", "spandsp", m, "/training")), txTrainingSeconds(m.type, false));
            t.row(std::string(m.name) + " transmit, training", ours, peer);
            oursTxWorst.add(ours), peerTxWorst.add(peer);
        }
        const Figure ours = r.time(key("tx", "ours", m, "/data")), peer = r.time(key("tx", "spandsp", m, "/data"));
        t.row(std::string(m.name) + " transmit, data", ours, peer);
        oursTxWorst.add(ours), peerTxWorst.add(peer);
    }
    // Full duplex: in each repetition, its costliest receive phase plus its costliest transmit one.
    auto duplex = [](const Worst &rx, const Worst &tx, bool perCore) {
        std::vector<double> v;
        for (size_t i = 0; i < std::min(rx.reps.size(), tx.reps.size()); i++) {
            const double s = rx.reps[i] + tx.reps[i];
            v.push_back(perCore ? (s > 0 ? 1.0 / s : 0) : s);
        }
        return perCore ? Figure::samples(Kind::Count, std::move(v), "channels") : Figure::samples(Kind::Time, std::move(v));
    };
    t.row("full-duplex fax channel, worst phase", duplex(oursRxWorst, oursTxWorst, false),
          duplex(peerRxWorst, peerTxWorst, false), {Goal::atMost(Figure::time(0.8e-3))});
    t.row("fax channels per core", duplex(oursRxWorst, oursTxWorst, true), duplex(peerRxWorst, peerTxWorst, true));
    t.row("modem instance", Figure::bytes(sizeof(MdmInstance)), Figure::bytes(sizeof(fax_modems_state_t)));
    t.row("p99.9 of one 160-sample call, V.17 14400 receive",
          r.counter(key("call", "ours", v17), "p999", Kind::Time),
          r.counter(key("call", "spandsp", v17), "p999", Kind::Time));
    t.note("times are CPU per second of signal; waiting is our analyser on V.21 flags beside spandsp's fax receive "
           "side awaiting that modem: its receiver and the V.21 one side by side, as spandsp's fax machine runs them");
    t.note("full duplex: the costliest receive phase plus the costliest transmit phase of any modem");
    t.note("modem instance: the modem driver's channel instance beside spandsp's fax_modems_state_t");
    return t.print();
}
