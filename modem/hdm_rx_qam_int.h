#pragma once
// Internal interface of the receiver's QAM/PSK path, shared by hdm_rx_demod.cpp (the
// demodulator core), hdm_rx_v27.cpp, hdm_rx_v29.cpp and the generated hdm_rx_qam_tables.cpp.
// Nothing outside the receiver includes it, except its tests and benches.

#include <cstdint>

#include "modem/hdm_rx_int.h"

namespace tarvik {

// Flags of VxxRxState beside VXX_FLAG_DATA_MODE and VXX_FLAG_FEED_SPECTRUM.
enum : int32_t {
    VXX_FLAG_AGC = 0x002,
    VXX_FLAG_TIMING = 0x004,
    VXX_FLAG_CARRIER = 0x008,
    VXX_FLAG_EQ = 0x010,
    VXX_FLAG_EQ_ALL = 0x020,      // all-tap update, else one tap a symbol
    VXX_FLAG_HOLD = 0x080,        // data-mode errors too large: gain restored, adaptation frozen
    VXX_FLAG_ERR_SCALE = 0x800,   // all-tap update scales large errors down instead of clipping
};

// Start options of vxx_rx_Init.
enum : int32_t {
    VXX_OPT_PRESET = 0x1,  // load the preset equaliser taps
};

// Odd_Dv_Table: 10434 / (x^2 + y^2); Odd_Dgi_Table: 128 / sqrt(x^2 + y^2); both indexed by
// 20 dy + dx with x = 2 dx - 1, y = 2 dy - 1 (index 0 for the coordinate 0), entry 0 being 0.
extern const uint16_t Odd_Dv_Table[400];
extern const int16_t Odd_Dgi_Table[400];
// Polyphase interpolators: row r (r = (timing phase + 1024) >> 11) follows row r - 1 at the
// row's number of taps.
extern const int16_t hi_6000[135 * 13];
extern const int16_t hi_8000[180 * 5];
extern const int16_t hi_7200[162 * 10];
// Equaliser presets: in-phase (even) and quadrature (odd) halves of a complex band-pass.
extern const int16_t hi1_1200_1800[39], hi2_1200_1800[39];
extern const int16_t hi1_1600_1800[59], hi2_1600_1800[59];
extern const int16_t hi1_2400_1800[47], hi2_2400_1800[47];
extern const int16_t hi1_2400_1700[47], hi2_2400_1700[47];
// Pre-emphasis coefficients (Q14) by 16 L / H of the band-edge magnitudes.
extern const int16_t v27_2400_K[128];
extern const int16_t v27_4800_K[128];
extern const int16_t v29_K[128];
extern const int16_t v17_K[128];

// |v| without overflow: a hostile line can drive the receiver's values to full scale.
inline uint32_t magnitude32(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

// mag(a, b) = max(|a|, |b|) + min(|a|, |b|) / 2, at most INT32_MAX (where a hostile line drives
// the values to full scale). Without branches: which of the two is larger is the signal's own
// noise, and a branch on it would mispredict every other symbol.
inline int32_t vxxMag(int32_t a, int32_t b) {
    const uint32_t x = magnitude32(a);
    const uint32_t y = magnitude32(b);
    const uint32_t hi = x > y ? x : y, lo = x > y ? y : x;
    const uint32_t mag = hi + (lo >> 1);  // below 2^32
    return static_cast<int32_t>(mag < INT32_MAX ? mag : INT32_MAX);
}

// The training's symbol timing: of the `span` steps tI/tQ[a + span] - tI/tQ[a] (a below span),
// the index of the largest by vxxMag (the first of equals), its magnitude in *magnitude.
inline int32_t vxxStrongestStep(const int32_t *tI, const int32_t *tQ, int32_t span, int32_t *magnitude) {
    int32_t best = -1, bestA = 0;
    for (int32_t a = 0; a < span; a++) {
        const int32_t m = vxxMag(tI[a + span] - tI[a], tQ[a + span] - tQ[a]);
        if (m > best) {
            best = m;
            bestA = a;
        }
    }
    *magnitude = best;
    return bestA;
}

// ---- the QAM/PSK demodulator (hdm_rx_demod.cpp) ----

// InitQam starts the QAM/PSK path for a symbol rate of 1200, 1600 or 2401 (the 2400-baud
// configurations, carrier 1800 or 1700 Hz).
void InitQam(VxxRxState *st, int32_t rate, int32_t carrierHz);
// vxx_qam_Reset clears the timing phase and the interpolation history.
void vxx_qam_Reset(VxxRxState *st);
// Demodulate_int: 0 when every sample was used, else the acceptor's non-zero result with
// `*consumed` the samples up to that symbol.
int32_t Demodulate_int(VxxRxState *st, const int16_t *samples, int32_t count, int32_t *consumed);
void vxx_rx_SetScaling(VxxRxState *st, int32_t a, int32_t b, int32_t c, int32_t d);
void vxx_rx_CorrectGain(VxxRxState *st, int32_t target, int32_t measured);
void vxx_rx_ToDataMode(VxxRxState *st);
void vxx_rx_SetSlowAgc(VxxRxState *st, int slow);
void vxx_rx_SetBECM(VxxRxState *st, int32_t shift);
// vxx_rx_SaveFIR copies the N tap accumulators of each half and returns N.
int32_t vxx_rx_SaveFIR(const VxxRxState *st, int32_t *aI, int32_t *aQ);
// vxx_rx_SetFIR loads `count` (1 to 64) accumulators into each half and makes the taps of them.
void vxx_rx_SetFIR(VxxRxState *st, const int32_t *aI, const int32_t *aQ, int32_t count);
// vxxUpdateAllTaps: the all-tap equaliser update of a symbol (each accumulator a += x p / 2^shift,
// toward zero and within 32 bits, its tap a / 65536) with the errors pI and pQ, over `window`
// (the equaliser's input, at least its length rounded up to 8 samples); for the tests.
void vxxUpdateAllTaps(VxxRxState *st, const int32_t *window, int32_t pI, int32_t pQ, int shift);

// vxxSaveEqualiser keeps the equaliser's accumulators in a receiver's savedI, savedQ and
// savedCount for a later short train, with the receiver's type where it records one
// (savedType).
template <typename Rx>
void vxxSaveEqualiser(Rx *r, const VxxRxState *st) {
    r->savedCount = vxx_rx_SaveFIR(st, r->savedI, r->savedQ);
    if constexpr (requires { r->savedType; }) r->savedType = r->type;
}

// vxxSaveEqualiserEvery: the data acceptors' tail. Counts one symbol in the receiver's position
// and saves the equaliser (vxxSaveEqualiser) every `every` symbols.
template <typename Rx>
void vxxSaveEqualiserEvery(Rx *r, const VxxRxState *st, int32_t every) {
    if (++r->position < every) return;
    r->position = 0;
    vxxSaveEqualiser(r, st);
}
void vxx_rx_NewEF(VxxRxState *st, int32_t set, int32_t clear);
// The equaliser length of a symbol rate's configuration (vxx_rx_Init's rate), 0 for none.
int32_t vxxEqLength(int32_t rate);

// ---- receivers ----

// VoidPutBit discards a bit: the bit callback of a receiver before its data start.
long VoidPutBit(void *owner, int bit);
void v27ter_Init(V27RxState *r, VxxRxState *st, int32_t opaque, int32_t type, int32_t options, int32_t k,
                 void *owner, HdmRxPutBit putBit);
void v29_Init(V29RxState *r, VxxRxState *st, int32_t opaque, int32_t type, int32_t options, int32_t k,
              void *owner, HdmRxPutBit putBit);
// The slicer of the V.29 receiver: sets the decision of the demodulator and returns the point.
int32_t v29_Slicer(V29RxState *r);
void v17_Init(V17RxState *r, VxxRxState *st, int32_t opaque, int32_t type, int32_t options, int32_t k,
              void *owner, HdmRxPutBit putBit);
// SetRxParameters applies the rate's tables, scaling, carrier turn and low-level threshold.
void SetRxParameters(V17RxState *r, VxxRxState *st);
// Double_Slicer: 0 when the symbol is the training point (the decision then that point), 1 for
// a data point (the grid decision).
[[nodiscard]] int32_t Double_Slicer(V17RxState *r, VxxRxState *st);
// Data_Slicer: the grid decision, one step of the trellis decoder, and the bits of the symbol
// 15 symbols back to the bit callback while the receiver's counter is 0.
void Data_Slicer(V17RxState *r, VxxRxState *st);
// Data_Slicer's two builds, for the tests: the portable one, and the one for AVX2 (-1, and
// nothing done, on a processor without it). Data_Slicer runs the one the processor can.
void v17DataSlicerPortable(V17RxState *r, VxxRxState *st);
int v17DataSlicerAvx2(V17RxState *r, VxxRxState *st);
// The generated V.17 tables (hdm_rx_v17_tables.cpp).
extern const int16_t v17_7200_x[16], v17_7200_y[16], v17_9600_x[32], v17_9600_y[32];
extern const int16_t v17_12000_x[64], v17_12000_y[64], v17_14400_x[128], v17_14400_y[128];
extern const uint8_t v17_7200_dt[256], v17_9600_dt[256], v17_12000_dt[256], v17_14400_dt[256];
extern const uint8_t v17_7200_vic12[16 * 12], v17_9600_vic12[32 * 12], v17_12000_vic12[64 * 12],
    v17_14400_vic12[128 * 12];
// The candidate rows in the decoder's lane order: 24 coordinates (12 x, 12 y) and 16 point
// numbers (12 and padding) per point.
extern const int16_t v17_7200_lane_xy[16 * 24], v17_9600_lane_xy[32 * 24], v17_12000_lane_xy[64 * 24],
    v17_14400_lane_xy[128 * 24];
extern const uint8_t v17_7200_lane_pt[16 * 16], v17_9600_lane_pt[32 * 16], v17_12000_lane_pt[64 * 16],
    v17_14400_lane_pt[128 * 16];

// hdmRxChooseK returns the pre-emphasis coefficient for `type` from the analyser's band-edge
// magnitudes (the table's last entry when the upper edge measured 0).
int32_t hdmRxChooseK(const Dftpc *d, int32_t type);

}  // namespace tarvik
