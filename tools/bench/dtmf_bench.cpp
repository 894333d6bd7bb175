// DTMF receive cost per second of audio: our detector fed as the modem driver feeds it (energy
// gate until it passes, then every sample of the block) with the buffer forms, and through the
// per-sample calls, which the driver does not use, beside spandsp's dtmf_rx on the same audio. Two kinds of audio: digits in noise (the gate stays open) and a quiet line (the gate
// stays shut). One benchmark iteration is one second (8000 samples, 50 blocks of 20 ms).

#include <benchmark/benchmark.h>

#include <spandsp.h>

#include <vector>

#include "modem/dtmf.h"
#include "tools/bench/bench_table.h"

namespace {

using namespace tarvik;

constexpr int kRate = 8000;
constexpr int kBlock = 160;

// One second of A-law-carried audio: DTMF digits of 50 ms with 50-ms gaps in noise at
// `noiseDbm0`, or noise alone when `digits` is false.
std::vector<int16_t> makeAudio(bool digits, float noiseDbm0) {
    std::vector<int16_t> a;
    if (digits) {
        dtmf_tx_state_t *tx = dtmf_tx_init(nullptr);
        dtmf_tx_set_level(tx, -10, 0);
        dtmf_tx_set_timing(tx, 50, 50);
        dtmf_tx_put(tx, "1234567890", -1);
        int16_t buf[kBlock];
        for (int n; (n = dtmf_tx(tx, buf, kBlock)) > 0;) a.insert(a.end(), buf, buf + n);
        dtmf_tx_free(tx);
    }
    a.resize(kRate, 0);
    awgn_state_t *noise = awgn_init_dbm0(nullptr, 1, noiseDbm0);
    for (int16_t &x : a) {
        const int y = x + awgn(noise);
        x = alaw_to_linear(linear_to_alaw(static_cast<int16_t>(y > 32767 ? 32767 : y < -32768 ? -32768 : y)));
    }
    awgn_free(noise);
    return a;
}

// Our receive step over one block of 14-bit samples, as the modem driver runs it.
int oursBlock(DtmfDetector *det, const int16_t *s, int n, bool *energy) {
    int i = 0;
    while (i < n && !dtmfpretest(det, s[i])) i++;
    if (i == n) {
        *energy = false;
        return 0;
    }
    if (!*energy) det->restart = 1;
    *energy = true;
    int digits = 0;
    for (; i < n; i++) digits += dtmfrx(det, s[i]) != 0;
    return digits;
}

// The same with the buffer forms of the gate and the detector (identical results).
int oursBlockBuf(DtmfDetector *det, const int16_t *s, int n, bool *energy) {
    int i = 0;
    if (!dtmfpretestbuf(det, s, n, &i)) {
        *energy = false;
        return 0;
    }
    if (!*energy) det->restart = 1;
    *energy = true;
    int digits = 0;
    while (i < n) {
        int used = 0;
        digits += dtmfrxbuf(det, s + i, n - i, &used) != 0;
        i += used;
    }
    return digits;
}

template <int (*step)(DtmfDetector *, const int16_t *, int, bool *)>
void runOurs(benchmark::State &state, bool digits, float noise) {
    const std::vector<int16_t> pcm = makeAudio(digits, noise);
    std::vector<int16_t> s(pcm.size());
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<int16_t>(pcm[i] / 4);  // A-law x 2
    DtmfDetector det;
    dtmfinit(&det);
    bool energy = false;
    int found = 0;
    for (auto _ : state) {
        for (int b = 0; b < kRate; b += kBlock) found += step(&det, s.data() + b, kBlock, &energy);
        benchmark::DoNotOptimize(found);
    }
    state.counters["digits/s"] = benchmark::Counter(found, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * kRate);
}

void runSpandsp(benchmark::State &state, bool digits, float noise) {
    const std::vector<int16_t> pcm = makeAudio(digits, noise);
    int found = 0;
    dtmf_rx_state_t *rx = dtmf_rx_init(
        nullptr, [](void *user, const char *, int len) { *static_cast<int *>(user) += len; }, &found);
    for (auto _ : state) {
        for (int b = 0; b < kRate; b += kBlock) dtmf_rx(rx, pcm.data() + b, kBlock);
        benchmark::DoNotOptimize(found);
    }
    dtmf_rx_free(rx);
    state.counters["digits/s"] = benchmark::Counter(found, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * kRate);
}

void BM_DtmfOurs_GateOpen(benchmark::State &state) { runOurs<oursBlock>(state, true, -30); }
void BM_DtmfOursBuf_GateOpen(benchmark::State &state) { runOurs<oursBlockBuf>(state, true, -30); }
void BM_DtmfSpandsp_GateOpen(benchmark::State &state) { runSpandsp(state, true, -30); }
void BM_DtmfOurs_GateClosed(benchmark::State &state) { runOurs<oursBlock>(state, false, -70); }
void BM_DtmfOursBuf_GateClosed(benchmark::State &state) { runOurs<oursBlockBuf>(state, false, -70); }
void BM_DtmfSpandsp_GateClosed(benchmark::State &state) { runSpandsp(state, false, -70); }

BENCHMARK(BM_DtmfOurs_GateOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DtmfOursBuf_GateOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DtmfSpandsp_GateOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DtmfOurs_GateClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DtmfOursBuf_GateClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DtmfSpandsp_GateClosed)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("dtmf", "our DTMF detector (CPU per second of audio)", "spandsp's dtmf_rx on the same audio");
    const std::vector<Goal> goals = {Goal::atMost(Figure::time(0.1e-3)), Goal::ratioAtMost(1.0)};
    // The goals are the driver's: it runs the buffer forms. A call per sample costs about what
    // spandsp's block call does, so that row's ratio sits at 1 and is shown without a goal.
    t.row("digits in noise (gate open)", r.time("BM_DtmfOursBuf_GateOpen"), r.time("BM_DtmfSpandsp_GateOpen"), goals);
    t.row("quiet line (gate shut)", r.time("BM_DtmfOursBuf_GateClosed"), r.time("BM_DtmfSpandsp_GateClosed"), goals);
    t.row("digits in noise, a call per sample", r.time("BM_DtmfOurs_GateOpen"), r.time("BM_DtmfSpandsp_GateOpen"));
    t.row("quiet line, a call per sample", r.time("BM_DtmfOurs_GateClosed"), r.time("BM_DtmfSpandsp_GateClosed"));
    t.note("digits in noise, quiet line: the buffer forms of the gate and the detector, as the modem driver runs them");
    return t.print();
}
