// CPU per second of signal of each modem transmitter, ours beside spandsp's of the same modem.
// One iteration is one second (8000 samples) of data after the training, in 160-sample
// requests as the modem driver asks for them; the time per iteration is the cost per second.
#include "modem/hdm_tx.h"

#include <spandsp.h>

#include <benchmark/benchmark.h>

#include <string>

#include "tests/modem/support/modem_peer.h"
#include "tools/bench/bench_table.h"

namespace {

using namespace tarvik;
using modemtest::PeerTx;
using modemtest::Prbs11;
using modemtest::prbsGetBit;

constexpr int kBlock = 160;
constexpr int kSecond = 8000;

// The pattern's next 8 bits as an octet, first bit most significant.
int prbsGetOctet(void *context) {
    auto *bits = static_cast<Prbs11 *>(context);
    int octet = 0;
    for (int i = 0; i < 8; i++) octet = (octet << 1) | bits->next();
    return octet;
}

// Ours gets its bits as the modem driver gives them: a bit source and an octet source, which
// V.29 and V.17 take their data from.
void BM_Ours(benchmark::State &state, int32_t type) {
    Prbs11 bits;
    HdmTx tx;
    HDM_TX_Init(&tx, &bits, type, 0, 6, prbsGetBit);
    HDM_TX_SetOctetSource(&tx, prbsGetOctet);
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

void BM_Spandsp(benchmark::State &state, int32_t type) {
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

struct Modem {
    int32_t     type;
    const char *name;
};
const Modem kModems[] = {
    {HDM_MT_V21, "V.21 300 bit/s"},        {HDM_MT_V23_1200, "V.23 1200 bit/s"},
    {HDM_MT_V27_2400, "V.27ter 2400 bit/s"}, {HDM_MT_V27_4800, "V.27ter 4800 bit/s"},
    {HDM_MT_V29_7200, "V.29 7200 bit/s"},  {HDM_MT_V29_9600, "V.29 9600 bit/s"},
    {HDM_MT_V17_7200, "V.17 7200 bit/s"},  {HDM_MT_V17_9600, "V.17 9600 bit/s"},
    {HDM_MT_V17_12000, "V.17 12000 bit/s"}, {HDM_MT_V17_14400, "V.17 14400 bit/s"},
};

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    for (const Modem &m : kModems) {
        benchmark::RegisterBenchmark((std::string("ours/") + m.name).c_str(), BM_Ours, m.type)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("spandsp/") + m.name).c_str(), BM_Spandsp, m.type)
            ->Unit(benchmark::kMicrosecond);
    }
    BenchResults r = benchRun(argc, argv);
    BenchTable t("hdm_tx", "our modem transmitters (CPU per second of signal)", "spandsp's transmitter of the same modem");
    for (const Modem &m : kModems)
        t.row(m.name, r.time(std::string("ours/") + m.name), r.time(std::string("spandsp/") + m.name),
              {Goal::atMost(Figure::time(0.1e-3)), Goal::ratioAtMost(1.0)});
    return t.print();
}
