#pragma once
// The QAM/PSK half of the modem receiver: the demodulator's state for the phase and amplitude
// modems, and the V.27ter and V.29 receivers that work on it. Included by hdm_rx.h, whose
// demodulator state and receive object embed these records.

#include <cstdint>

namespace tarvik {

struct VxxRxState;
using HdmRxPutBit = long (*)(void *owner, int bit);

constexpr int VXX_EQ_MAX = 64;  // equaliser taps at most

// The demodulator's QAM/PSK path: a polyphase interpolator resampling to 3 or 5 samples a
// symbol, an AGC, band-edge timing recovery, a fractionally spaced passband equaliser and the
// carrier loop. Samples per symbol, the sample ring, the carrier phase and the level live in
// VxxRxState beside it.
struct VxxQamState {
    int32_t symbolCount;
    int32_t taps;           // interpolator taps per phase
    int32_t timingPhase;    // 2048 per interpolator row
    int32_t inputStep;
    int32_t outputStep;
    int32_t historyIndex;   // 0 to 15
    int32_t timingShift;
    int32_t carrierInt;     // carrier-loop integrator
    int32_t carrierIntLimit;
    int32_t eqLength;       // N
    int32_t tapIndex;       // of the single-tap update
    int32_t i, q;           // the symbol after equaliser and demodulation
    int32_t dI, dQ, dx, dy; // the decision, written by the acceptor
    uint32_t errorLevel;
    int32_t errorThreshold;
    int32_t slicerX, slicerY;
    int32_t twoBackI, twoBackQ;
    int32_t history[32];    // the 16 newest input samples, twice
    const int16_t *interpolator;
    int32_t gain;           // Q10 mantissa
    int32_t savedGain;
    int32_t gainUpper, gainLower, gainMax;
    int32_t agcShift;       // 4 fast, 8 slow
    int32_t drift;          // -1, 0, 1
    int32_t exponent;       // the interpolator's right shift
    int32_t outputScale;    // Q14
    int32_t u1, u1p, u1pp;  // band-edge resonators, now and one and two outputs back
    int32_t u2, u2p, u2pp;
    int32_t g1, g2;         // Q13
    int32_t r2;             // pole radius squared, Q14
    int32_t a1, rc1, rs1;   // -2 r cos, r cos, r sin of each resonator, Q14
    int32_t a2, rc2, rs2;
    int32_t cI[VXX_EQ_MAX], cQ[VXX_EQ_MAX];  // equaliser taps
    int32_t aI[VXX_EQ_MAX], aQ[VXX_EQ_MAX];  // the taps times 65536
    int32_t allTapShift, singleTapShift;
};

// The V.27ter receiver (2400 and 4800 bit/s).
struct V27RxState {
    HdmRxPutBit putBit;     // given at the start
    HdmRxPutBit putBitUse;  // discards until the data start
    void *owner;
    VxxRxState *demod;
    int32_t opaque;
    int32_t type;           // 2 or 3
    int32_t shortTrain;
    int32_t state;          // 1 to 6, then data
    int32_t position;
    int32_t lowCount, lowLimit;
    int32_t tI[10], tQ[10]; // times 4, for the symbol timing
    int32_t last;           // the last decided point
    int32_t savedI[VXX_EQ_MAX], savedQ[VXX_EQ_MAX];
    int32_t savedCount;
    int32_t savedType;      // the type whose equaliser is saved, 0 for none
    uint32_t scrambler;
    int32_t guardCount;     // bits since the descrambler last restarted its guard
};

// The V.29 receiver (7200 and 9600 bit/s).
struct V29RxState {
    HdmRxPutBit putBit;
    HdmRxPutBit putBitUse;
    void *owner;
    VxxRxState *demod;
    int32_t opaque;
    int32_t type;           // 4 or 5
    int32_t shortTrain;
    int32_t state;          // 1 to 5, 0 in data
    int32_t position;
    int32_t lowCount, lowLimit;
    int32_t tI[6], tQ[6];
    int32_t last;
    int32_t savedI[VXX_EQ_MAX], savedQ[VXX_EQ_MAX];
    int32_t savedCount;
    int32_t savedType;
    const int32_t *cnst;    // a row of v29_Cnst
    const int8_t *map;      // slicer map
    int32_t magA, magB;
    int32_t average;        // of the symbol-to-symbol deviation
    uint32_t scrambler;
};

// The V.17 receiver (7200, 9600, 12000 and 14400 bit/s) with its trellis decoder.
struct V17RxState {
    HdmRxPutBit putBit;
    void *owner;
    VxxRxState *demod;
    int32_t opaque;
    int32_t type;           // 6 to 9
    int32_t flags;          // V17_FLAG_...
    int32_t state;          // 0 to 5, then V17_ST_DATA
    int32_t position;       // counted up before each state acts
    int32_t counter;        // deviation average, data-point run, end position; 0 in data
    int32_t lowThreshold, lowCount;
    int32_t largestCell, cornerLimit;
    int32_t trainCell1, trainCell2;    // the training point's cells
    int32_t trainCoord1, trainCoord2;  // and coordinates
    uint32_t scrambler;
    uint32_t rotation;      // bit 0 set when the last symbol turned clockwise
    int32_t previousBits;   // Y1 Y2 and up of the last decided point
    int32_t region;         // the decoder's region of the point just received, until it decodes it
    const uint8_t *cellMap;
    int32_t bitsPerSymbol;
    const int16_t *x, *y;   // the constellation
    const uint8_t *candidates;  // 12 per point
    const int16_t *laneXy;      // the candidates' coordinates in the decoder's lane order, 24 per point
    const uint8_t *lanePoints;  // and their point numbers, 16 per point
    uint32_t metric[8];
    // The survivor memory read along each state's path, one row a symbol: pathRows[(pathHead +
    // d) & 15][n] is the point d symbols back on the path ending in state n (what a traceback
    // from n finds). Every step moves all rows through the same permutation (each new state
    // continues its predecessor's path) and writes the new points over the oldest row, so that
    // the decision needs no serial walk through the predecessors.
    alignas(16) uint8_t pathRows[16][8];
    int32_t pathHead;
    int32_t tI[8], tQ[8];   // times 4, for the symbol timing
    int32_t magA, magB;     // of the last A and B symbols
    int32_t savedI[VXX_EQ_MAX], savedQ[VXX_EQ_MAX];
    int32_t savedCount;
};

}  // namespace tarvik
