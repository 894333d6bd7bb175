// The V.29 receiver: 9600 bit/s (sixteen points) and 7200 bit/s (eight points), 2400 baud,
// carrier 1700 Hz. An acceptor of the demodulator core that follows the training: the symbol
// timing from two symbols of the A/B alternation, the carrier phase snapped on the alternation,
// the equaliser trained on the C/D pattern, then the scrambled ones (48 symbols, their bits
// thrown away while the descrambler runs in) and the data until the signal fades.

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {
namespace {

constexpr int32_t kNoLimit = 32767;
constexpr int32_t kDataLimit = 18;          // weak symbols that end the reception
constexpr int32_t kTrainingCoord = 2304;    // A and C
constexpr int32_t kTrainingIndex = 5;       // their step-table index (coordinate 9)
constexpr int32_t kTimingFirst = 57;        // output samples kept for the symbol middle: 57 to 62
constexpr int32_t kTimingLast = 62;
constexpr int32_t kSamplesPerSymbol = 3;
constexpr int32_t kSaveEvery = 2048;

// v29_Cnst: B and D index, B and D coordinate, reference amplitude, error scale, excluded point.
enum { CN_BD_INDEX, CN_BD, CN_REF, CN_ERR, CN_EXCLUDED };
const int32_t v29_Cnst[2][5] = {
    {2, 768, 1695, 1350, 3},    // 7200
    {5, 2304, 2622, 1950, 11},  // 9600
};

// The 16 points at 256 a unit; P16_Odd: dx in bits 0-1, dy in bits 2-3.
const int32_t P16_Re[16] = {768, 256, 0, -256, -768, -256, 0, 256, 1280, 768, 0, -768, -1280, -768, 0, 768};
const int32_t P16_Im[16] = {0, 256, 768, 256, 0, -256, -768, -256, 0, 768, 1280, 768, 0, -768, -1280, -768};
const uint8_t P16_Odd[16] = {0x2, 0x5, 0x8, 0x5, 0x2, 0x5, 0x8, 0x5, 0x3, 0xA, 0xC, 0xA, 0x3, 0xA, 0xC, 0xA};
const int32_t v29_PntDcd[8] = {4, 0, 2, 6, 7, 3, 1, 5};

// Slicer maps: rows sy 3, 2, 1, -1, -2, -3 (7200: 2, 1, -1, -2), columns sx in the same order
// from -3 (-2) up; -1 marks a cell the slicer never reaches.
const int8_t v29_tblPoints9600[36] = {
    11, 11, 10, 10, 9,  9,   //
    11, 11, 2,  2,  9,  9,   //
    12, 4,  3,  1,  0,  8,   //
    12, 4,  5,  7,  0,  8,   //
    13, 13, 6,  6,  15, 15,  //
    13, 13, 14, 14, 15, 15,
};
const int8_t v29_tblPoints7200[16] = {
    -1, 2, 2, -1,  //
    4,  3, 1, 0,   //
    4,  5, 7, 0,   //
    -1, 6, 6, -1,
};

// Start-up states.
enum : int32_t {
    V29_ST_DATA = 0,
    V29_ST_TIMING = 1,     // output samples; two symbols kept for the symbol middle
    V29_ST_AB = 2,         // A/B alternation: gain and carrier phase
    V29_ST_CD = 3,         // C/D pattern: equaliser training
    V29_ST_WAIT_DATA = 4,  // C/D at the data scale until the first other point
    V29_ST_ONES = 5,       // scrambled ones, their bits thrown away
};

bool is9600(const V29RxState *r) { return r->type == HDM_MT_V29_9600; }

// The slicer's decision: the point's number, and its coordinates and step indices in the state.
[[gnu::always_inline]] inline int32_t slice(V29RxState *r) {
    VxxQamState *m = &r->demod->qam;
    const int32_t absI = m->i < 0 ? -m->i : m->i;
    const int32_t absQ = m->q < 0 ? -m->q : m->q;
    int32_t ax = (absI + 511) >> 9;
    int32_t ay = (absQ + 511) >> 9;
    ax = ax < 1 ? 1 : (ax > m->slicerX ? m->slicerX : ax);
    ay = ay < 1 ? 1 : (ay > m->slicerY ? m->slicerY : ay);
    // The cell is worked out without a branch on the signs, which come out either way at random:
    // column c + ax for a positive in-phase value, c + 1 - ax for a negative one (sI all ones),
    // and the row the other way round.
    const int32_t sI = m->i >> 31, sQ = m->q >> 31;
    int32_t k;
    if (is9600(r)) {
        const int32_t col = 2 + ax + (sI & (1 - 2 * ax));
        const int32_t row = 3 - ay + (sQ & (2 * ay - 1));
        k = r->map[row * 6 + col];
    } else {
        // The corner point of the 7200 constellation goes to the nearer axis, in arithmetic:
        // the compiler made branches of the selections.
        const int32_t corner = (ax == 2) & (ay == 2);
        const int32_t alongI = absI > absQ;
        ay -= corner & alongI;
        ax -= corner & (alongI ^ 1);
        const int32_t col = 1 + ax + (sI & (1 - 2 * ax));
        const int32_t row = 2 - ay + (sQ & (2 * ay - 1));
        k = r->map[row * 4 + col];
    }
    m->dI = P16_Re[k];
    m->dQ = P16_Im[k];
    m->dx = P16_Odd[k] & 3;
    m->dy = P16_Odd[k] >> 2;
    return k;
}

bool fadedOut(V29RxState *r) {
    if (r->demod->level < static_cast<uint32_t>(r->cnst[CN_REF] / 4)) {
        if (++r->lowCount >= r->lowLimit) return true;
    } else {
        r->lowCount = 0;
    }
    return false;
}

// A group's bits in the opposite order, the order in which they enter the descrambler's
// register (the group's lowest bit first, so highest in the register).
constexpr int32_t reversed3(int32_t g) { return (g & 1) << 2 | (g & 2) | (g >> 2 & 1); }

// The symbol's bits (the group's lowest first) through the descrambler to the bit callback, in one
// step: a bit's output taps the register 18 and 23 bits back, further than a symbol's 3 or 4 bits
// reach, so the register after the symbol (the one at entry with the symbol's bits shifted in
// below) gives every output bit of the symbol at once, the first one highest.
[[gnu::always_inline]] inline void decode(V29RxState *r, int32_t k) {
    const int32_t p = v29_PntDcd[(k - r->last) & 7];
    r->last = k;
    const uint32_t s = r->scrambler;
    uint32_t t;
    int32_t n;
    if (is9600(r)) {
        t = s << 4 | static_cast<uint32_t>((k >> 3) << 3 | reversed3(p));
        n = 4;
    } else {
        t = s << 3 | static_cast<uint32_t>(reversed3(p));
        n = 3;
    }
    r->scrambler = t;
    const uint32_t out = t ^ (t >> 18) ^ (t >> 23);
    // One call a bit, written out: a loop kept its counter beside the bits through every call.
    if (n == 4) r->putBitUse(r->owner, static_cast<int>(out >> 3 & 1));
    r->putBitUse(r->owner, static_cast<int>(out >> 2 & 1));
    r->putBitUse(r->owner, static_cast<int>(out >> 1 & 1));
    r->putBitUse(r->owner, static_cast<int>(out & 1));
}

void v29_SetSymbolMiddle(V29RxState *r) {
    VxxRxState *st = r->demod;
    int32_t best = 0;
    st->sampleInSymbol = 2 - vxxStrongestStep(r->tI, r->tQ, 3, &best);
    st->samplesPerSymbol = kSamplesPerSymbol;
    st->flags |= VXX_FLAG_TIMING;
    vxx_rx_SetBECM(st, 4);
    vxx_rx_CorrectGain(st, 2 * r->cnst[CN_ERR], best >> 2);
}

void setDecision(VxxQamState *m, int32_t dI, int32_t dQ, int32_t dx, int32_t dy) {
    m->dI = dI;
    m->dQ = dQ;
    m->dx = dx;
    m->dy = dy;
}

void stateAB(V29RxState *r, int32_t pos) {
    VxxRxState *st = r->demod;
    VxxQamState *m = &st->qam;
    const int32_t c = r->cnst[CN_BD];
    const int32_t mag = vxxMag(m->i, m->q);
    bool larger;
    if (static_cast<int64_t>(st->previousI) * m->q >= static_cast<int64_t>(st->previousQ) * m->i) {
        setDecision(m, c, -c, r->cnst[CN_BD_INDEX], r->cnst[CN_BD_INDEX]);
        r->magB = mag;
        larger = mag > r->magA;
    } else {
        setDecision(m, -kTrainingCoord, 0, kTrainingIndex, 0);
        r->magA = mag;
        larger = mag > r->magB;
    }
    const int32_t e = vxxMag(m->i - m->twoBackI, m->q - m->twoBackQ);
    r->average = r->average - (r->average >> 4) + (e >> 4);
    if (pos == 30) {
        st->flags |= VXX_FLAG_AGC;
        vxx_rx_SetSlowAgc(st, !r->shortTrain);
    } else if (pos <= 44 && larger) {
        const int64_t p = (static_cast<int64_t>(m->dI) * m->q - static_cast<int64_t>(m->dQ) * m->i) *
                          Odd_Dv_Table[20 * m->dy + m->dx];
        st->carrierPhase += static_cast<uint32_t>(p);
    }
    if (pos == 45) st->flags |= VXX_FLAG_CARRIER;
    if (pos >= 46 && (e > 4 * r->average || pos > 90)) {
        r->state = V29_ST_CD;
        r->position = 0;
        r->lowLimit = kDataLimit;
    }
}

void stateCD(V29RxState *r, int32_t pos) {
    VxxRxState *st = r->demod;
    VxxQamState *m = &st->qam;
    const int32_t c = r->cnst[CN_BD];
    const int32_t ref = r->cnst[CN_REF];
    const int32_t err = r->cnst[CN_ERR];
    if (vxxMag(m->i - kTrainingCoord, m->q) < vxxMag(m->i + c, m->q - c))
        setDecision(m, kTrainingCoord, 0, kTrainingIndex, 0);
    else
        setDecision(m, -c, c, r->cnst[CN_BD_INDEX], r->cnst[CN_BD_INDEX]);
    if ((pos == 8 && !r->shortTrain) || (pos == 50 && r->shortTrain))
        st->flags |= VXX_FLAG_EQ | VXX_FLAG_EQ_ALL | VXX_FLAG_ERR_SCALE;
    if (pos == 50 && r->shortTrain) vxx_rx_SetScaling(st, ref, 128, 128, err);
    if (pos == 100) {
        vxx_rx_SetBECM(st, 5);
        vxx_rx_SetSlowAgc(st, 0);
    }
    if (pos == 200 && r->shortTrain) vxx_rx_SetScaling(st, ref, 512, 128, err);
    if (pos == 340) {
        vxx_rx_SetSlowAgc(st, 1);
        st->flags &= ~VXX_FLAG_ERR_SCALE;
        vxx_rx_SetScaling(st, ref, 512, 128, err);
    }
    if (pos == 355) {
        r->state = V29_ST_WAIT_DATA;
        r->position = 0;
        vxx_rx_SetScaling(st, ref / 3, 512, 128, err / 3);
    }
}

int v29_RxData_Acceptor(VxxRxState *st) {
    auto *r = static_cast<V29RxState *>(st->acceptorContext);
    if (fadedOut(r)) return -1;
    decode(r, slice(r));
    vxxSaveEqualiserEvery(r, st, kSaveEvery);
    return 0;
}

int v29_SRx_Acceptor(VxxRxState *st) {
    auto *r = static_cast<V29RxState *>(st->acceptorContext);
    VxxQamState *m = &st->qam;
    if (fadedOut(r)) return -1;
    const int32_t pos = ++r->position;
    switch (r->state) {
    case V29_ST_TIMING:
        setDecision(m, 0, 0, 0, 0);
        if (pos >= kTimingFirst && pos <= kTimingLast) {
            r->tI[pos - kTimingFirst] = 4 * m->i;
            r->tQ[pos - kTimingFirst] = 4 * m->q;
        }
        if (pos == kTimingLast) {
            r->state = V29_ST_AB;
            r->position = 0;
            v29_SetSymbolMiddle(r);
        }
        break;
    case V29_ST_AB: stateAB(r, pos); break;
    case V29_ST_CD: stateCD(r, pos); break;
    case V29_ST_WAIT_DATA: {
        const int32_t k = v29_Slicer(r);
        if (k != 0 && k != r->cnst[CN_EXCLUDED]) {
            r->state = V29_ST_ONES;
            r->position = 0;
            decode(r, k);
            vxx_rx_SetScaling(st, r->cnst[CN_REF] / 3, 512, 128, 256);
        }
        r->last = k;
        break;
    }
    case V29_ST_ONES:
        decode(r, v29_Slicer(r));
        if (pos > 46) {
            r->state = V29_ST_DATA;
            r->position = 0;
            r->putBitUse = r->putBit;
            vxx_rx_SetSlowAgc(st, 1);
            vxx_rx_ToDataMode(st);
            vxx_rx_SetAcceptor(st, v29_RxData_Acceptor, r);
            vxxSaveEqualiser(r, st);
        }
        break;
    default: break;
    }
    return 0;
}

}  // namespace

int32_t v29_Slicer(V29RxState *r) { return slice(r); }

void v29_Init(V29RxState *r, VxxRxState *st, int32_t opaque, int32_t type, int32_t options, int32_t k,
              void *owner, HdmRxPutBit putBit) {
    r->demod = st;
    r->opaque = opaque;
    r->type = type;
    r->owner = owner;
    r->putBit = putBit;
    r->shortTrain = (options & HDM_RX_OPT_SHORT_TRAIN) && r->savedType == type && r->savedCount > 0;
    r->state = V29_ST_TIMING;
    vxx_rx_Init(st, 2401, 1700, k, VXX_OPT_PRESET);
    vxx_rx_SetAcceptor(st, v29_SRx_Acceptor, r);
    const int rate = type == HDM_MT_V29_9600 ? 1 : 0;
    r->cnst = v29_Cnst[rate];
    r->map = rate ? v29_tblPoints9600 : v29_tblPoints7200;
    st->qam.slicerX = st->qam.slicerY = rate ? 3 : 2;
    r->magA = r->magB = 0;
    r->average = 0;
    r->position = 0;
    r->lowCount = 0;
    r->last = 0;
    st->samplesPerSymbol = 0;
    r->lowLimit = kNoLimit;
    r->putBitUse = VoidPutBit;
    vxx_rx_SetScaling(st, r->cnst[CN_REF], 1024, 128, r->cnst[CN_ERR]);
    if (r->shortTrain) vxx_rx_SetFIR(st, r->savedI, r->savedQ, r->savedCount);
}

}  // namespace tarvik
