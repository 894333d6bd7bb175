// Fuzzes the modem's receive side with the line's samples: the signal analyser that waits for a
// modem, then a receiver of one type, as the driver runs them. The analyser only counts the
// samples of a line that holds one value once it has found its cycle, so it must answer the same
// wherever the calls end: the line is fed once in blocks of 160 samples and once in blocks of
// another size, and the results, where they change, and the state left for the receiver must be
// the same.
//
// The first octet picks the receiver (its type, modulo the types), the second the other block
// size (1 to 256). Then records, each an octet:
//   bit 7 set: a run of one value: the next two octets (little-endian) for (octet & 0x7f) * 64 samples
//   bit 7 clear: (octet + 1) samples of two octets each, little-endian
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "modem/hdm_rx.h"
#include "modem/hdm_types.h"

using namespace tarvik;

namespace {

constexpr int32_t kTypes[] = {HDM_MT_V21,      HDM_MT_V27_2400, HDM_MT_V27_4800,  HDM_MT_V29_7200,
                              HDM_MT_V29_9600, HDM_MT_V17_7200, HDM_MT_V17_9600,  HDM_MT_V17_12000,
                              HDM_MT_V17_14400, HDM_MT_V23_600, HDM_MT_V23_1200};

constexpr size_t kMostSamples = 200000;  // 25 s of line, to keep each input quick

long countBit(void *owner, int bit) {
    *static_cast<long *>(owner) += bit;
    return 0;
}

struct Waited {
    std::unique_ptr<HdmRx> rx = std::make_unique<HdmRx>();
    std::vector<std::pair<size_t, int32_t>> changes;  // where the result changed, and to what
};

Waited wait(const std::vector<int16_t> &line, size_t block) {
    Waited w;
    HDM_RX_Reset(w.rx.get(), 0);
    HDM_RX_InitWaiting(w.rx.get());
    int32_t last = HDM_RX_NOTHING;
    for (size_t pos = 0; pos < line.size();) {
        uint64_t used = 0;
        const size_t n = line.size() - pos < block ? line.size() - pos : block;
        const int32_t result = HDM_RX_WaitData(w.rx.get(), line.data() + pos, n, &used);
        if (used > n || (used == 0 && result == last)) abort();  // no progress: it would hang
        pos += used;
        if (result != last) w.changes.emplace_back(pos, result);
        last = result;
    }
    return w;
}

// The state the receiver starts from: the analyser's and the demodulator's, less what points
// into its own object.
bool sameStart(const HdmRx &a, const HdmRx &b) {
    const VxxRxState &x = a.demod, &y = b.demod;
    return x.totalSamples == y.totalSamples && x.ringIndex == y.ringIndex &&
           memcmp(x.ring, y.ring, sizeof x.ring) == 0 && x.level == y.level && x.levelAcc == y.levelAcc &&
           x.previousI == y.previousI && x.previousQ == y.previousQ && x.outputPhase == y.outputPhase &&
           x.carrierPhase == y.carrierPhase && x.bitCounter == y.bitCounter && x.debounce == y.debounce &&
           x.bitOut == y.bitOut && x.dft.position == y.dft.position && x.dft.dftBlocks == y.dft.dftBlocks &&
           x.dft.completed == y.dft.completed &&
           memcmp(x.dft.magnitude, y.dft.magnitude, sizeof x.dft.magnitude) == 0 &&
           memcmp(x.dft.block, y.dft.block, sizeof x.dft.block) == 0 &&
           memcmp(x.dft.imag, y.dft.imag, sizeof x.dft.imag) == 0 && a.analyser.result == b.analyser.result &&
           a.analyser.threshold == b.analyser.threshold && a.analyser.shift == b.analyser.shift;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const size_t other = static_cast<size_t>(data[1]) + 1;
    std::vector<int16_t> line;
    for (size_t i = 2; i < size;) {
        const uint8_t op = data[i++];
        if (op & 0x80) {
            if (size - i < 2) break;
            const auto value = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
            i += 2;
            line.insert(line.end(), static_cast<size_t>(op & 0x7f) * 64, value);
        } else {
            for (int n = 0; n <= op && size - i >= 2; n++, i += 2)
                line.push_back(static_cast<int16_t>(data[i] | (data[i + 1] << 8)));
        }
    }

    if (line.size() > kMostSamples) line.resize(kMostSamples);

    Waited even = wait(line, 160), odd = wait(line, other);
    long bits = 0;
    HDM_RX_InitDemodulation(even.rx.get(), HDM_MT_V21, 0, countBit, &bits);
    HDM_RX_InitDemodulation(odd.rx.get(), HDM_MT_V21, 0, countBit, &bits);
    if (even.changes != odd.changes || !sameStart(*even.rx, *odd.rx)) {
        fprintf(stderr, "modemrx: the analyser answered differently in blocks of 160 and of %zu\n", other);
        abort();
    }

    // A receiver over the same line, in the other blocks.
    HDM_RX_InitDemodulation(odd.rx.get(), type, 0, countBit, &bits);
    for (size_t pos = 0; pos < line.size();) {
        uint64_t used = 0;
        const size_t n = line.size() - pos < other ? line.size() - pos : other;
        const int32_t result = HDM_RX_Demodulate(odd.rx.get(), line.data() + pos, n, &used);
        if (used > n) abort();
        if (result != HDM_RX_GOING || used == 0) break;
        pos += used;
    }
    return 0;
}
