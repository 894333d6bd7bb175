// The V.27ter receiver: 2400 bit/s (1200 baud, four phases) and 4800 bit/s (1600 baud, eight
// phases), carrier 1800 Hz. An acceptor of the demodulator core: it finds the symbol timing in
// the phase reversals, snaps the carrier phase, trains the equaliser on the two-phase
// conditioning pattern, waits for the first four- or eight-phase symbol, lets the descrambler
// run in on eight symbols whose bits it throws away, and then decodes every symbol until the
// signal fades.

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {
namespace {

constexpr int32_t kLevelWeak = 1407;       // at or below: a weak symbol
constexpr int32_t kNoLimit = 32767;
constexpr int32_t kAmplitude = 2816;       // of every training and data point
constexpr int32_t kStepRow = 6;            // dy of every decision: distance 11 grid units
constexpr int32_t kCarrierWeight = 86;     // Odd_Dv_Table of that point
constexpr int32_t kIgnoredOutputs = 64;
constexpr int32_t kTimingOutputs = 10;
constexpr int32_t kSamplesPerSymbol = 5;
constexpr int32_t kDiscardedSymbols = 7;   // in state 6, after the first data-pattern symbol

const int32_t ReGrid4[4] = {1991, -1991, -1991, 1991};
const int32_t ImGrid4[4] = {1991, 1991, -1991, -1991};
const int32_t ReGrid8[8] = {2602, 1078, -1078, -2602, -2602, -1078, 1078, 2602};
const int32_t ImGrid8[8] = {1078, 2602, 2602, 1078, -1078, -2602, -2602, -1078};
const int32_t v27_phase_di[4] = {0, 2, 3, 1};
const int32_t v27_phase_tri[8] = {4, 0, 2, 6, 7, 3, 1, 5};

// Start-up states.
enum : int32_t {
    V27_ST_WAIT = 1,       // output samples before the timing is looked for
    V27_ST_TIMING = 2,     // ten output samples kept for the symbol middle
    V27_ST_CARRIER = 3,    // phase snapped on every reversal symbol
    V27_ST_TRAIN = 4,      // two-phase conditioning: equaliser training
    V27_ST_PATTERN = 5,    // waiting for the first four- or eight-phase symbol
    V27_ST_DISCARD = 6,    // descrambler running in, bits thrown away
};

bool is4800(const V27RxState *r) { return r->type == HDM_MT_V27_4800; }

// The low-level rule: true when the reception ends.
bool fadedOut(V27RxState *r) {
    if (r->demod->level > static_cast<uint32_t>(kLevelWeak)) {
        r->lowCount = 0;
        return false;
    }
    return ++r->lowCount >= r->lowLimit;
}

int32_t decide(V27RxState *r) {
    VxxQamState *m = &r->demod->qam;
    const int32_t sI = m->i < 0;
    const int32_t sQ = m->q < 0;
    const int32_t c = 2 * sQ + (sQ ^ sI);
    int32_t d;
    if (is4800(r)) {
        const int32_t ai = m->i < 0 ? -m->i : m->i;
        const int32_t aq = m->q < 0 ? -m->q : m->q;
        d = 2 * c + ((c & 1) ^ (ai < aq ? 1 : 0));
        m->dI = ReGrid8[d];
        m->dQ = ImGrid8[d];
    } else {
        d = c;
        m->dI = ReGrid4[d];
        m->dQ = ImGrid4[d];
    }
    m->dx = 0;
    m->dy = kStepRow;
    return d;
}

// The symbol's `Bits` bits (g, first bit lowest) through the descrambler to the bit callback.
// Each bit enters the register at bit 12, and a bit's output and its guard test read only bits 0
// to 6 as the register stands before it: for each of a symbol's bits those are the register's
// bits at entry shifted by the bit's place, and the register after the symbol is the one at entry
// with the symbol's bits above it, shifted by their number. Only the guard runs from bit to bit:
// after 33 bits without a restart the next bit is inverted and restarts the count, as the
// patterns 2 and 0x19 restart it. The count is written back once: the callback never sees the
// record.
template <int32_t Bits>
void descramble(V27RxState *r, int32_t g) {
    const uint32_t s = r->scrambler;
    r->scrambler = (s | static_cast<uint32_t>(g) << 12) >> Bits;
    int32_t count = r->guardCount;
    if (count <= 33 - Bits) {
        // The count cannot reach 33 within the symbol (a restart only lowers it), so no bit is
        // inverted and the whole symbol is worked at once: bit i of each word is the i-th bit's.
        // The count after it runs from the last restart, or on from the count at entry.
        const uint32_t b = static_cast<uint32_t>(g);
        const uint32_t allSet = s & (s >> 3) & (s >> 4);
        const uint32_t noneSet = ~(s | (s >> 3) | (s >> 4));
        const uint32_t restarts = ((noneSet & b) | (allSet & ~b)) & ((1u << Bits) - 1);
        r->guardCount = restarts != 0 ? __builtin_clz(restarts) - (32 - Bits) : count + Bits;
        const uint32_t out = b ^ (s >> 5) ^ (s >> 6);
        r->putBitUse(r->owner, static_cast<int>(out & 1));
        r->putBitUse(r->owner, static_cast<int>(out >> 1 & 1));
        if constexpr (Bits == 3) r->putBitUse(r->owner, static_cast<int>(out >> 2 & 1));
        return;
    }
#pragma GCC unroll 3
    for (int32_t i = 0; i < Bits; i++) {
        const int32_t b = (g >> i) & 1;
        const uint32_t p = ((s >> i) & 0x19u) | (static_cast<uint32_t>(b) << 1);
        const int32_t guard = count == 33;
        const int32_t out = b ^ static_cast<int32_t>((s >> (5 + i)) & 1) ^ static_cast<int32_t>((s >> (6 + i)) & 1) ^ guard;
        count = ((p == 2) | (p == 0x19) | guard) ? 0 : count + 1;
        r->putBitUse(r->owner, out);
    }
    r->guardCount = count;
}

void decode(V27RxState *r, int32_t d) {
    if (is4800(r)) {
        const int32_t g = v27_phase_tri[(d - r->last) & 7];
        r->last = d;
        descramble<3>(r, g);
    } else {
        const int32_t g = v27_phase_di[(d - r->last) & 3];
        r->last = d;
        descramble<2>(r, g);
    }
}

// The binary decision of the reversal and conditioning patterns.
void decideBinary(VxxQamState *m) {
    m->dI = m->i > 0 ? kAmplitude : -kAmplitude;
    m->dQ = 0;
    m->dx = 0;
    m->dy = kStepRow;
}

void v27_SetSymbolMiddle(V27RxState *r) {
    VxxRxState *st = r->demod;
    int32_t best = 0;
    st->sampleInSymbol = 4 - vxxStrongestStep(r->tI, r->tQ, 5, &best);
    st->samplesPerSymbol = kSamplesPerSymbol;
    st->flags |= VXX_FLAG_AGC | VXX_FLAG_TIMING;
    vxx_rx_SetSlowAgc(st, 0);
    vxx_rx_SetBECM(st, 4);
    vxx_rx_CorrectGain(st, 2 * kAmplitude, best >> 2);
}

// One symbol's phase error removed at once: the carrier-loop weight of the decided point times
// the cross product.
void v27_CarFastRecovery(V27RxState *r) {
    VxxQamState *m = &r->demod->qam;
    decideBinary(m);
    const int64_t p = (static_cast<int64_t>(m->dI) * m->q - static_cast<int64_t>(m->dQ) * m->i) * kCarrierWeight;
    r->demod->carrierPhase += static_cast<uint32_t>(p);
}

int v27_RxData_Acceptor(VxxRxState *st) {
    auto *r = static_cast<V27RxState *>(st->acceptorContext);
    if (fadedOut(r)) return -1;
    decode(r, decide(r));
    vxxSaveEqualiserEvery(r, st, is4800(r) ? 1600 : 1200);  // once a second
    return 0;
}

int v27_SRx_Acceptor(VxxRxState *st) {
    auto *r = static_cast<V27RxState *>(st->acceptorContext);
    VxxQamState *m = &st->qam;
    if (fadedOut(r)) return -1;
    const int32_t pos = ++r->position;
    switch (r->state) {
    case V27_ST_WAIT:
        m->dI = m->dQ = m->dx = m->dy = 0;
        if (pos >= kIgnoredOutputs) {
            r->state = V27_ST_TIMING;
            r->position = 0;
        }
        break;
    case V27_ST_TIMING:
        m->dI = m->dQ = m->dx = m->dy = 0;
        r->tI[pos - 1] = 4 * m->i;
        r->tQ[pos - 1] = 4 * m->q;
        if (pos >= kTimingOutputs) {
            r->state = V27_ST_CARRIER;
            r->position = 0;
            v27_SetSymbolMiddle(r);
        }
        break;
    case V27_ST_CARRIER:
        v27_CarFastRecovery(r);
        if (pos == 15) vxx_rx_SetBECM(st, 5);
        if (pos > 25) {
            r->state = V27_ST_TRAIN;
            r->position = 0;
            st->flags |= VXX_FLAG_CARRIER;
            vxx_rx_SetScaling(st, kAmplitude, r->shortTrain ? 128 : 512, 512, kAmplitude);
        }
        break;
    case V27_ST_TRAIN:
        decideBinary(m);
        if (pos == 100) st->flags |= VXX_FLAG_EQ | VXX_FLAG_EQ_ALL;
        if (pos == 400) {
            vxx_rx_SetScaling(st, kAmplitude, 128, 512, kAmplitude);
            vxx_rx_SetSlowAgc(st, 1);
        }
        if (pos > 999) {
            r->state = V27_ST_PATTERN;
            r->position = 0;
            st->carrierPhase -= is4800(r) ? 0x10000000u : 0x20000000u;
            r->last = is4800(r) ? 4 : 2;
            r->lowLimit = is4800(r) ? 3 : 2;
            vxx_rx_SetScaling(st, kAmplitude, 128, 512, is4800(r) ? 1078 : 1991);
            vxxSaveEqualiser(r, st);
        }
        break;
    case V27_ST_PATTERN: {
        const int32_t d = decide(r);
        if (d == 0 || d == r->last) break;
        r->state = V27_ST_DISCARD;
        r->position = 0;
        r->scrambler = 0x88B;
        r->guardCount = 9;
        if (is4800(r))
            r->last = d == 2 ? 4 : 0;
        else
            r->last = d == 1 ? 2 : 0;
        decode(r, d);
        break;
    }
    case V27_ST_DISCARD:
        decode(r, decide(r));
        if (pos >= kDiscardedSymbols) {
            r->position = 0;
            r->putBitUse = r->putBit;
            vxx_rx_ToDataMode(st);
            vxx_rx_SetAcceptor(st, v27_RxData_Acceptor, r);
        }
        break;
    default: break;
    }
    return 0;
}

}  // namespace

void v27ter_Init(V27RxState *r, VxxRxState *st, int32_t opaque, int32_t type, int32_t options, int32_t k,
                 void *owner, HdmRxPutBit putBit) {
    r->demod = st;
    r->opaque = opaque;
    r->type = type;
    r->owner = owner;
    r->putBit = putBit;
    // Saved taps of another rate, or none at all, cannot stand in for a training.
    r->shortTrain = (options & HDM_RX_OPT_SHORT_TRAIN) && r->savedType == type && r->savedCount > 0;
    r->state = V27_ST_WAIT;
    vxx_rx_Init(st, type == HDM_MT_V27_2400 ? 1200 : 1600, 1800, k, VXX_OPT_PRESET);
    vxx_rx_SetAcceptor(st, v27_SRx_Acceptor, r);
    vxx_rx_SetScaling(st, kAmplitude, 1, 1, kAmplitude);
    r->scrambler = 0;
    r->guardCount = 0;
    r->position = 0;
    r->lowCount = 0;
    st->samplesPerSymbol = 0;
    r->lowLimit = kNoLimit;
    r->putBitUse = VoidPutBit;
    r->last = 0;
    if (r->shortTrain) vxx_rx_SetFIR(st, r->savedI, r->savedQ, r->savedCount);
}

}  // namespace tarvik
