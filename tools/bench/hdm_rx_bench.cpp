// CPU per second of signal of the modem receiver, ours beside spandsp's on the same audio:
// waiting (the analyser with its V.21 demodulator, on V.21 flags, whose verdicts keep changing)
// beside spandsp's fax receive side awaiting a V.17 page (its V.17 and V.21 receivers side by
// side, as its fax machine runs them: tools/bench/spandsp_fax_rx.h), receiving V.21 channel 2
// and receiving V.23 beside its fsk_rx. One iteration is one second (8000 samples) in
// 160-sample blocks, as the modem driver feeds them. The table gives ours, the peer's (each the
// median CPU time of repetitions interleaved with the other side's), their ratio and its
// spread, the goal (at most 0.2 ms per second of signal and never slower than spandsp) and the
// verdict.

#include "tools/bench/spandsp_fax_rx.h"

#include "modem/hdm_rx.h"

#include <benchmark/benchmark.h>

#include "tools/bench/bench_table.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/modem/support/rx_signals.h"

namespace {

using namespace tarvik;
using rxsig::Pcm;

constexpr int kBlock = 160;
constexpr int kSecond = 8000;
constexpr double kGoalUs = 200.0;

enum Scenario { kWaiting = 0, kV21 = 1, kV23 = 2 };
const char *const kScenarioNames[] = {"waiting", "V.21", "V.23"};

// Two seconds of the scenario's signal at -20 dBm0, as spandsp's receiver takes it (16-bit
// linear) and as ours does (A-law x 4).
struct Audio {
    Pcm line;
    Pcm ours;
};

const Audio &audio(int scenario) {
    static std::map<int, Audio> made;
    auto it = made.find(scenario);
    if (it != made.end()) return it->second;
    Audio a;
    if (scenario == kV23) {
        rxsig::Bytes chars(240);
        for (size_t i = 0; i < chars.size(); i++) chars[i] = static_cast<uint8_t>(i * 37 + 11);
        a.line = rxsig::fskOf(FSK_V23CH1, rxsig::asyncBits(chars, 96, 0), -20);
    } else {
        std::vector<rxsig::Bytes> frames;
        for (int i = 0; i < 20; i++) frames.push_back(rxsig::Bytes(30, static_cast<uint8_t>(i * 13)));
        a.line = rxsig::fskOf(FSK_V21CH2, rxsig::hdlcBits(frames, 40), -20);
    }
    a.line.resize(2 * kSecond);
    a.ours = rxsig::receiverInput(a.line);
    return made.emplace(scenario, std::move(a)).first->second;
}

long countBit(void *owner, int bit) {
    *static_cast<int64_t *>(owner) += bit + 1;
    return 0;
}

void startOurs(HdmRx *rx, int scenario, int64_t *bits) {
    if (scenario == kWaiting) {
        HDM_RX_InitWaiting(rx);
        return;
    }
    HDM_RX_InitDemodulation(rx, scenario == kV21 ? HDM_MT_V21 : HDM_MT_V23_1200, 0, countBit, bits);
}

void BM_Ours(benchmark::State &state) {
    const int scenario = static_cast<int>(state.range(0));
    const Pcm &x = audio(scenario).ours;
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    int64_t bits = 0;
    startOurs(rx.get(), scenario, &bits);
    size_t pos = 0;
    for (auto _ : state) {
        for (int b = 0; b < kSecond / kBlock; b++) {
            const int16_t *block = x.data() + pos;
            pos = (pos + kBlock) % x.size();
            size_t done = 0;
            while (done < kBlock) {
                uint64_t used = 0;
                if (scenario == kWaiting) {
                    benchmark::DoNotOptimize(HDM_RX_WaitData(rx.get(), block + done, kBlock - done, &used));
                } else if (HDM_RX_Demodulate(rx.get(), block + done, kBlock - done, &used) < 0) {
                    startOurs(rx.get(), scenario, &bits);
                    if (used == 0) used = 1;
                }
                done += used;
            }
        }
    }
    benchmark::DoNotOptimize(bits);
    state.SetItemsProcessed(state.iterations() * kSecond);
}

void putBit(void *user, int bit) {
    if (bit >= 0) *static_cast<int64_t *>(user) += bit + 1;
}

template <typename Rx>
void spandspSeconds(benchmark::State &state, const Pcm &x, Rx rx) {
    size_t pos = 0;
    for (auto _ : state) {
        for (int b = 0; b < kSecond / kBlock; b++) {
            rx(x.data() + pos);
            pos = (pos + kBlock) % x.size();
        }
    }
    state.SetItemsProcessed(state.iterations() * kSecond);
}

void BM_Spandsp(benchmark::State &state) {
    const int scenario = static_cast<int>(state.range(0));
    const Pcm &x = audio(scenario).line;
    int64_t bits = 0;
    if (scenario == kWaiting) {
        benchpeer::SpandspFaxRx rx(HDM_MT_V17_14400, putBit, &bits);
        spandspSeconds(state, x, [&](const int16_t *block) { rx.rx(block, kBlock); });
    } else {
        fsk_rx_state_t *rx = fsk_rx_init(nullptr, &preset_fsk_specs[scenario == kV23 ? FSK_V23CH1 : FSK_V21CH2],
                                         FSK_FRAME_MODE_SYNC, putBit, &bits);
        spandspSeconds(state, x, [&](const int16_t *block) { fsk_rx(rx, block, kBlock); });
        fsk_rx_free(rx);
    }
    benchmark::DoNotOptimize(bits);
}

void scenarios(benchmark::internal::Benchmark *b) {
    for (int s : {kWaiting, kV21, kV23}) b->Arg(s);
    b->ArgName("scenario")->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Ours)->Apply(scenarios);
BENCHMARK(BM_Spandsp)->Apply(scenarios);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("hdm_rx", "our modem receiver (CPU per second of signal)",
                 "spandsp on the same audio (waiting: its V.17 and V.21 receivers; V.21, V.23: fsk_rx)");
    for (int s : {kWaiting, kV21, kV23}) {
        const std::string suffix = "/scenario:" + std::to_string(s);
        t.row(kScenarioNames[s], r.time("BM_Ours" + suffix), r.time("BM_Spandsp" + suffix),
              {Goal::atMost(Figure::time(kGoalUs * 1e-6)), Goal::ratioAtMost(1.0)});
    }
    return t.print();
}
