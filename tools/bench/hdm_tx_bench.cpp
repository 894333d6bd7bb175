// CPU per second of signal of each modem transmitter, ours beside spandsp's of the same modem.
// One iteration is one second (8000 samples) of data after the training, in 160-sample
// requests as the modem driver asks for them; the time per iteration is the cost per second.
#include "modem/hdm_tx.h"

#include <spandsp.h>

#include <benchmark/benchmark.h>

#include "tests/modem/support/modem_peer.h"

namespace {

using namespace tarvik;
using modemtest::PeerTx;
using modemtest::Prbs11;
using modemtest::prbsGetBit;

constexpr int kBlock = 160;
constexpr int kSecond = 8000;

void BM_Ours(benchmark::State &state) {
    const auto type = static_cast<int32_t>(state.range(0));
    Prbs11 bits;
    HdmTx tx;
    HDM_TX_Init(&tx, &bits, type, 0, 6, prbsGetBit);
    int16_t buf[kBlock];
    int32_t written = 0;
    for (int i = 0; i < 3 * kSecond / kBlock; i++) HDM_TX_Modulate(&tx, buf, kBlock, &written);
    for (auto _ : state) {
        for (int i = 0; i < kSecond / kBlock; i++) {
            HDM_TX_Modulate(&tx, buf, kBlock, &written);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSecond);
}

// spandsp's transmitters of the same modems; their level scales the samples, not the work.
constexpr double kPeerDbm0 = -14.0;

void BM_Spandsp(benchmark::State &state) {
    const auto type = static_cast<int32_t>(state.range(0));
    Prbs11 bits;
    PeerTx peer(type, true, kPeerDbm0, prbsGetBit, &bits);
    int16_t buf[kBlock];
    for (int i = 0; i < 3 * kSecond / kBlock; i++) peer.tx(buf, kBlock);
    for (auto _ : state) {
        for (int i = 0; i < kSecond / kBlock; i++) {
            peer.tx(buf, kBlock);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSecond);
}

void modems(benchmark::internal::Benchmark *b) {
    for (int32_t t : {HDM_MT_V21, HDM_MT_V23_1200, HDM_MT_V27_2400, HDM_MT_V27_4800, HDM_MT_V29_7200,
                      HDM_MT_V29_9600, HDM_MT_V17_7200, HDM_MT_V17_9600, HDM_MT_V17_12000,
                      HDM_MT_V17_14400}) {
        b->Arg(t);
    }
    b->ArgName("type")->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Ours)->Apply(modems);
BENCHMARK(BM_Spandsp)->Apply(modems);

}  // namespace

BENCHMARK_MAIN();
