// CPU per second of signal of each modem transmitter, ours beside spandsp's of the same modem.
// One iteration is one second (8000 samples) of data after the training, in 160-sample
// requests as the modem driver asks for them; the time per iteration is the cost per second.
#include "modem/hdm_tx.h"

#include <spandsp.h>

#include <benchmark/benchmark.h>

namespace {

using namespace tarvik;

// An endless pseudo-random bit source for both transmitters.
struct Bits {
    uint32_t reg = 0x7FF;
};

int nextBit(void *user) {
    auto *b = static_cast<Bits *>(user);
    const int bit = static_cast<int>(((b->reg >> 10) ^ (b->reg >> 8)) & 1);
    b->reg = ((b->reg << 1) | static_cast<uint32_t>(bit)) & 0x7FF;
    return bit;
}

constexpr int kBlock = 160;
constexpr int kSecond = 8000;

void BM_Ours(benchmark::State &state) {
    const auto type = static_cast<int32_t>(state.range(0));
    Bits bits;
    HdmTx tx;
    HDM_TX_Init(&tx, &bits, type, 0, 6, nextBit);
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

// spandsp's transmitter of the same modem.
struct Peer {
    fsk_tx_state_t *fsk = nullptr;
    v27ter_tx_state_t *v27 = nullptr;
    v29_tx_state_t *v29 = nullptr;
    v17_tx_state_t *v17 = nullptr;

    Peer(int32_t type, Bits *bits) {
        switch (type) {
        case HDM_MT_V21: fsk = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], nextBit, bits); break;
        case HDM_MT_V23_1200: fsk = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V23CH1], nextBit, bits); break;
        case HDM_MT_V27_2400: v27 = v27ter_tx_init(nullptr, 2400, 1, nextBit, bits); break;
        case HDM_MT_V27_4800: v27 = v27ter_tx_init(nullptr, 4800, 1, nextBit, bits); break;
        case HDM_MT_V29_7200: v29 = v29_tx_init(nullptr, 7200, 1, nextBit, bits); break;
        case HDM_MT_V29_9600: v29 = v29_tx_init(nullptr, 9600, 1, nextBit, bits); break;
        default: {
            static const int kRates[4] = {7200, 9600, 12000, 14400};
            v17 = v17_tx_init(nullptr, kRates[(type - HDM_MT_V17_7200) & 3], 1, nextBit, bits);
            break;
        }
        }
    }
    ~Peer() {
        if (fsk != nullptr) fsk_tx_free(fsk);
        if (v27 != nullptr) v27ter_tx_free(v27);
        if (v29 != nullptr) v29_tx_free(v29);
        if (v17 != nullptr) v17_tx_free(v17);
    }
    void tx(int16_t *amp, int n) {
        if (fsk != nullptr) fsk_tx(fsk, amp, n);
        if (v27 != nullptr) v27ter_tx(v27, amp, n);
        if (v29 != nullptr) v29_tx(v29, amp, n);
        if (v17 != nullptr) v17_tx(v17, amp, n);
    }
};

void BM_Spandsp(benchmark::State &state) {
    const auto type = static_cast<int32_t>(state.range(0));
    Bits bits;
    Peer peer(type, &bits);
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
