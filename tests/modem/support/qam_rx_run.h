#pragma once
// Test support for the V.27ter and V.29 receivers: spandsp's transmitters (with a chosen start
// offset and carrier phase) and ours made into line audio, and one reception of such audio by
// our receive object the way the modem driver runs it (analyser, then the receiver), or by
// spandsp's receiver. Include it first in its translation unit: it exposes spandsp's
// transmitter records to set their carrier phase.

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "modem/hdm_rx.h"
#include "modem/hdm_tx.h"
#include "tests/modem/support/modem_peer.h"
#include "tests/modem/support/rx_signals.h"

namespace tarvik::qamtest {

using rxsig::Pcm;

inline int typeRate(int32_t type) {
    static const int kRates[10] = {0, 300, 2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
    return kRates[type];
}

// A bit source that records what it hands out: `count` bits of the O.152 pattern (endless for
// a count below 0), then the end value.
struct Source {
    modemtest::Prbs11 prbs;
    int64_t left = -1;
    int endValue = SIG_STATUS_END_OF_DATA;
    std::vector<uint8_t> sent;
    int fixedBit = -1;  // >= 0: send this bit instead of the pattern
    const std::vector<uint8_t> *script = nullptr;  // when set: these bits, then the end
    size_t scriptAt = 0;
};

inline int sourceGetBit(void *user) {
    auto *s = static_cast<Source *>(user);
    if (s->script != nullptr) {
        if (s->scriptAt >= s->script->size()) return s->endValue;
        s->sent.push_back((*s->script)[s->scriptAt]);
        return (*s->script)[s->scriptAt++];
    }
    if (s->left == 0) return s->endValue;
    if (s->left > 0) s->left--;
    const int bit = s->fixedBit >= 0 ? s->fixedBit : s->prbs.next();
    s->sent.push_back(static_cast<uint8_t>(bit));
    return bit;
}

// Appends all that spandsp's transmitter `tx` makes to `out`, 100 ms of silence after it, and
// frees the transmitter.
template <typename State>
inline void appendTransmission(State *tx, int (*txFn)(State *, int16_t *, int), int (*freeFn)(State *), Pcm &out) {
    int16_t buf[160];
    for (;;) {
        const int n = txFn(tx, buf, 160);
        out.insert(out.end(), buf, buf + n);
        if (n < 160) break;
    }
    freeFn(tx);
    out.resize(out.size() + 800, 0);
}

// spandsp's transmission of `bits` bits of the pattern (or of `fixedBit`) at `dbm0`, after
// `leadSamples` of silence and with the carrier started at `phase`, followed by 100 ms of
// silence; 16-bit line samples (through A-law and back).
inline Pcm peerSignal(int32_t type, int64_t bits, double dbm0, int leadSamples, uint32_t phase, Source *src,
                      int fixedBit = -1) {
    src->left = bits;
    src->endValue = SIG_STATUS_END_OF_DATA;
    src->fixedBit = fixedBit;
    Pcm out(static_cast<size_t>(leadSamples), 0);
    const float p = static_cast<float>(dbm0);
    if (type == HDM_MT_V27_2400 || type == HDM_MT_V27_4800) {
        v27ter_tx_state_t *tx = v27ter_tx_init(nullptr, typeRate(type), 1, sourceGetBit, src);
        v27ter_tx_power(tx, p);
        tx->carrier_phase = phase;
        appendTransmission(tx, v27ter_tx, v27ter_tx_free, out);
    } else {
        v29_tx_state_t *tx = v29_tx_init(nullptr, typeRate(type), 1, sourceGetBit, src);
        v29_tx_power(tx, p);
        tx->carrier_phase = phase;
        appendTransmission(tx, v29_tx, v29_tx_free, out);
    }
    return rxsig::lineOf(out);
}

// spandsp's V.17 transmission of `bits` bits of the pattern, with the long or the short training,
// as peerSignal makes it.
inline Pcm peerV17Signal(int32_t type, int64_t bits, double dbm0, int leadSamples, uint32_t phase, Source *src,
                         bool shortTrain) {
    src->left = bits;
    src->endValue = SIG_STATUS_END_OF_DATA;
    Pcm out(static_cast<size_t>(leadSamples), 0);
    v17_tx_state_t *tx = v17_tx_init(nullptr, typeRate(type), 1, sourceGetBit, src);
    v17_tx_restart(tx, typeRate(type), 1, shortTrain ? 1 : 0);
    v17_tx_power(tx, static_cast<float>(dbm0));
    tx->carrier_phase = phase;
    appendTransmission(tx, v17_tx, v17_tx_free, out);
    return rxsig::lineOf(out);
}

inline bool isV17(int32_t type) { return type >= HDM_MT_V17_7200 && type <= HDM_MT_V17_14400; }

// spandsp's transmission of the type as peerSignal or peerV17Signal makes it (V.17 with the long
// training unless `shortTrain`), of the pattern or of the source's `fixedBit`.
inline Pcm peerLine(int32_t type, int64_t bits, double dbm0, int leadSamples, uint32_t phase, Source *src,
                    bool shortTrain = false) {
    if (isV17(type)) return peerV17Signal(type, bits, dbm0, leadSamples, phase, src, shortTrain);
    return peerSignal(type, bits, dbm0, leadSamples, phase, src, src->fixedBit);
}

// Our transmitter's signal of `bits` bits of the pattern, `levelDb` below its reference, as line
// samples.
inline Pcm ourSignal(int32_t type, int64_t bits, int32_t levelDb, int leadSamples, Source *src,
                     uint32_t options = HDM_TX_OPT_TEP) {
    src->left = bits;
    src->endValue = HDM_TX_BIT_END;
    auto tx = std::make_unique<HdmTx>();
    HDM_TX_Init(tx.get(), src, type, options, levelDb, sourceGetBit);
    Pcm out(static_cast<size_t>(leadSamples), 0);
    int16_t buf[160], line[160];
    for (;;) {
        int32_t n = 0;
        const int r = HDM_TX_Modulate(tx.get(), buf, 160, &n);
        modemtest::oursToLine(buf, n, line);
        out.insert(out.end(), line, line + n);
        if (r != HDM_TX_MORE) break;
    }
    out.resize(out.size() + 800, 0);
    return out;
}

// One reception by our receive object.
struct Reception {
    bool found = false;        // the analyser reported the expected start-up tones
    bool ended = false;        // the receiver reported the end of the carrier
    int64_t foundAt = -1;      // sample at which the receiver started
    int64_t endedAt = -1;      // sample after which it ended
    std::vector<uint8_t> bits;
};

inline long receptionPutBit(void *owner, int bit) {
    static_cast<Reception *>(owner)->bits.push_back(static_cast<uint8_t>(bit));
    return 0;
}

inline int32_t expectedResult(int32_t type) {
    if (type >= HDM_MT_V17_7200) return HDM_RX_V17;
    return type == HDM_MT_V29_7200 ? HDM_RX_V29 : (type == HDM_MT_V29_9600 ? HDM_RX_V29 : type);
}

// Runs `rx` (already reset) over the line samples in blocks of `block` samples as the driver
// does: waiting until the analyser reports the type's tones, then demodulating until the end.
inline Reception receive(HdmRx *rx, int32_t type, int32_t options, const Pcm &line, size_t block = 160) {
    Reception r;
    const Pcm in = rxsig::receiverInput(line);
    HDM_RX_InitWaiting(rx);
    bool demodulating = false;
    size_t pos = 0;
    while (pos < in.size() && !r.ended) {
        const size_t n = in.size() - pos < block ? in.size() - pos : block;
        size_t done = 0;
        while (done < n && !r.ended) {
            uint64_t used = 0;
            if (!demodulating) {
                const int32_t res = HDM_RX_WaitData(rx, in.data() + pos + done, n - done, &used);
                done += used;
                if (res == expectedResult(type)) {
                    HDM_RX_InitDemodulation(rx, type, options, receptionPutBit, &r);
                    demodulating = true;
                    r.found = true;
                    r.foundAt = static_cast<int64_t>(pos + done);
                }
            } else {
                const int32_t res = HDM_RX_Demodulate(rx, in.data() + pos + done, n - done, &used);
                done += used;
                if (res < 0) {
                    r.ended = true;
                    r.endedAt = static_cast<int64_t>(pos + done);
                }
            }
        }
        pos += n;
    }
    return r;
}

// spandsp's receiver over the same line samples; its bits.
inline std::vector<uint8_t> peerReceive(int32_t type, const Pcm &line, double cutoffDbm0 = -100.0) {
    modemtest::BitSink sink;
    modemtest::PeerRx rx(type, modemtest::bitSinkPut, &sink);
    if (cutoffDbm0 > -100.0) rx.cutoff(cutoffDbm0);
    for (size_t pos = 0; pos < line.size(); pos += 160) {
        const int n = static_cast<int>(line.size() - pos < 160 ? line.size() - pos : 160);
        rx.rx(line.data() + pos, n);
    }
    return sink.bits;
}

}  // namespace tarvik::qamtest
