#pragma once
// Internal to the DTMF detector: the two forms of its block filters (plain and AVX2), declared
// here so that a test can hold them to each other. Nothing else includes this header.

#include "modem/dtmf.h"

namespace tarvik {

// Coefficients of the 8 tone filters, the 4 row and 4 column harmonic filters, in Q`shift`.
struct DtmfCoefs {
    const int64_t *tone;
    const int64_t *row;
    const int64_t *col;
    int shift;
};

extern const DtmfCoefs dtmfCoefsQ15;  // dtmfrx
extern const DtmfCoefs dtmfCoefsQ14;  // dtmfrxbuf: the same values halved

// Runs the block's filters from rest: the tone filters over det->kept into det->tone and, when
// `harmonics`, the harmonic filters over det->prevKept into det->harm.
void dtmfFiltersScalar(DtmfDetector *det, const DtmfCoefs *c, int harmonics);
// The same with AVX2; returns -1, doing nothing, on a processor without it, else 0.
int dtmfFiltersAvx2(DtmfDetector *det, const DtmfCoefs *c, int harmonics);

}  // namespace tarvik
