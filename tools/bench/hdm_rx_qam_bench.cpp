// CPU per second of signal of the V.27ter, V.29 and V.17 receivers, ours beside spandsp's on the
// same audio (spandsp's transmission of the pattern at -13 dBm0), split into the training
// (from the start of the signal to its first data bit) and the data. Ours runs the way the
// modem driver runs it: the analyser until it hears the start-up tones, then the receiver;
// spandsp the way its fax machine runs it: the receiver and the V.21 one side by side until the
// receiver trains, then the receiver alone (tools/bench/spandsp_fax_rx.h).
#include "tests/modem/support/qam_rx_run.h"
#include "tools/bench/spandsp_fax_rx.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/bench/bench_table.h"

namespace {

using namespace tarvik;
using qamtest::Pcm;

constexpr int kRepeats = 15;
constexpr int kDataSeconds = 20;

// The data bits a receiver hands over, counted when asked for: a receiver that lost the signal
// would do less work than the other, and its figure would mean nothing.
long oursPutBit(void *user, int bit) {
    if (user != nullptr && bit >= 0) ++*static_cast<int64_t *>(user);
    return 0;
}
void peerPutBit(void *user, int bit) {
    if (user != nullptr && bit >= 0) ++*static_cast<int64_t *>(user);
}

// Ours over the samples (already as the driver hands them over), in 160-sample blocks.
void runOurs(int32_t type, const Pcm &in, int64_t *bits = nullptr) {
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    HDM_RX_InitWaiting(rx.get());
    bool demodulating = false, ended = false;
    for (size_t pos = 0; pos < in.size() && !ended; pos += 160) {
        const size_t n = std::min<size_t>(160, in.size() - pos);
        size_t done = 0;
        while (done < n && !ended) {
            uint64_t used = 0;
            if (!demodulating) {
                const int32_t r = HDM_RX_WaitData(rx.get(), in.data() + pos + done, n - done, &used);
                if (r == qamtest::expectedResult(type)) {
                    HDM_RX_InitDemodulation(rx.get(), type, type >= HDM_MT_V17_7200 ? HDM_RX_OPT_LONG_TRAIN : 0,
                                            oursPutBit, bits);
                    demodulating = true;
                }
            } else {
                ended = HDM_RX_Demodulate(rx.get(), in.data() + pos + done, n - done, &used) < 0;
            }
            done += used;
        }
    }
}

void runPeer(int32_t type, const Pcm &line, int64_t *bits = nullptr) {
    benchpeer::SpandspFaxRx rx(type, peerPutBit, bits);
    for (size_t pos = 0; pos < line.size(); pos += 160)
        rx.rx(line.data() + pos, static_cast<int>(std::min<size_t>(160, line.size() - pos)));
}

// The CPU time of each of the runs (ours and the peer's, on the training and on the whole
// signal) in each of kRepeats rounds, a round taking each in turn: a spell of load on the
// machine then falls on all of them alike. A run too short to time alone (a training) is
// repeated for at least kLeastSample seconds and timed on average.
constexpr double kLeastSample = 0.02;
template <size_t N>
std::array<std::vector<double>, N> rounds(const std::array<std::function<void()>, N> &runs) {
    std::array<std::vector<double>, N> cpu;
    for (int i = 0; i < kRepeats; i++) {
        for (size_t j = 0; j < N; j++) {
            const double t0 = benchtable::threadCpuSeconds();
            double elapsed = 0;
            int n = 0;
            for (; n == 0 || elapsed < kLeastSample; n++) {
                runs[j]();
                elapsed = benchtable::threadCpuSeconds() - t0;
            }
            cpu[j].push_back(elapsed / n);
        }
    }
    return cpu;
}

// Per second of signal: the training's CPU over its length, or the data's (the whole run less
// the training of the same round) over its own.
benchtable::Figure perSecond(const std::vector<double> &cpu, const std::vector<double> *less, double seconds) {
    std::vector<double> v;
    for (size_t i = 0; i < cpu.size(); i++) v.push_back(std::max(0.0, cpu[i] - (less ? (*less)[i] : 0)) / seconds);
    return benchtable::Figure::samples(benchtable::Kind::Time, std::move(v));
}

// The samples before the transmitter asked for its first data bit.
size_t trainingLength(int32_t type) {
    qamtest::Source src;
    src.left = 1;
    Pcm out;
    int16_t buf[40];
    v27ter_tx_state_t *v27 = nullptr;
    v29_tx_state_t *v29 = nullptr;
    if (type >= HDM_MT_V17_7200) {
        v17_tx_state_t *v17 = v17_tx_init(nullptr, qamtest::typeRate(type), 1, qamtest::sourceGetBit, &src);
        v17_tx_restart(v17, qamtest::typeRate(type), 1, 0);
        size_t n = 0;
        while (src.sent.empty()) n += static_cast<size_t>(v17_tx(v17, buf, 40));
        v17_tx_free(v17);
        return n;
    }
    if (type <= HDM_MT_V27_4800)
        v27 = v27ter_tx_init(nullptr, qamtest::typeRate(type), 1, qamtest::sourceGetBit, &src);
    else
        v29 = v29_tx_init(nullptr, qamtest::typeRate(type), 1, qamtest::sourceGetBit, &src);
    size_t n = 0;
    while (src.sent.empty()) n += static_cast<size_t>(v27 ? v27ter_tx(v27, buf, 40) : v29_tx(v29, buf, 40));
    if (v27) v27ter_tx_free(v27);
    if (v29) v29_tx_free(v29);
    return n;
}

}  // namespace

int main() {
    using namespace benchtable;
    BenchTable t("hdm_rx_qam", "our QAM receivers (CPU per second of signal)", "spandsp's receiver of the same modem");
    const int32_t types[] = {HDM_MT_V27_2400, HDM_MT_V27_4800, HDM_MT_V29_7200, HDM_MT_V29_9600,
                             HDM_MT_V17_7200, HDM_MT_V17_9600, HDM_MT_V17_12000, HDM_MT_V17_14400};
    const char *names[] = {"", "", "V.27ter 2400", "V.27ter 4800", "V.29 7200", "V.29 9600",
                           "V.17 7200", "V.17 9600", "V.17 12000", "V.17 14400"};
    for (int32_t type : types) {
        qamtest::Source src;
        const int64_t bits = static_cast<int64_t>(qamtest::typeRate(type)) * kDataSeconds;
        const Pcm line = type >= HDM_MT_V17_7200 ? qamtest::peerV17Signal(type, bits, -13, 0, 0x1234567u, &src, false)
                                                 : qamtest::peerSignal(type, bits, -13, 0, 0x1234567u, &src);
        const size_t training = trainingLength(type);
        const Pcm head(line.begin(), line.begin() + static_cast<long>(training));
        const Pcm headIn = rxsig::receiverInput(head), lineIn = rxsig::receiverInput(line);
        const double trainSec = static_cast<double>(training) / 8000.0;
        const double dataSec = static_cast<double>(line.size() - training) / 8000.0;
        const double goal = type <= HDM_MT_V27_4800 ? 0.2 : (type <= HDM_MT_V29_9600 ? 0.25 : 0.3);
        const std::vector<Goal> goals = {Goal::atMost(Figure::time(goal * 1e-3)), Goal::ratioAtMost(1.0)};
        // Both must hand over (nearly) every bit sent, or they did not do the same work.
        int64_t oursBits = 0, peerBits = 0;
        runOurs(type, lineIn, &oursBits);
        runPeer(type, line, &peerBits);
        if (oursBits < bits * 99 / 100 || peerBits < bits * 99 / 100) {
            char why[96];
            snprintf(why, sizeof why, "lost the signal (%lld of %lld bits)",
                     static_cast<long long>(oursBits < bits * 99 / 100 ? oursBits : peerBits), static_cast<long long>(bits));
            const Figure lost = Figure::absent(why), fine = Figure::absent("-");
            for (const char *part : {" training", " data"})
                t.row(std::string(names[type]) + part, oursBits < bits * 99 / 100 ? lost : fine,
                      peerBits < bits * 99 / 100 ? lost : fine, goals);
            continue;
        }
        const auto [oursTrain, peerTrain, oursAll, peerAll] =
            rounds<4>({[&] { runOurs(type, headIn); }, [&] { runPeer(type, head); }, [&] { runOurs(type, lineIn); },
                       [&] { runPeer(type, line); }});
        t.row(std::string(names[type]) + " training", perSecond(oursTrain, nullptr, trainSec),
              perSecond(peerTrain, nullptr, trainSec), goals);
        t.row(std::string(names[type]) + " data", perSecond(oursAll, &oursTrain, dataSec),
              perSecond(peerAll, &peerTrain, dataSec), goals);
    }
    return t.print();
}
