#pragma once
// Internal interface of the modem receiver, shared by hdm_rx.cpp (entry points and the
// demodulator state), hdm_rx_analyser.cpp (spectrum and classification), hdm_rx_fsk.cpp (the
// V.21 and V.23 demodulators and receivers) and the generated hdm_rx_tables.cpp. Nothing
// outside the receiver includes it, except its tests and benches.

#include <cstdint>

#include "modem/hdm_rx.h"
#include "modem/hdm_tx_int.h"

namespace tarvik {

// Flags of VxxRxState.
enum : int32_t {
    VXX_FLAG_DATA_MODE = 0x001,
    VXX_FLAG_FEED_SPECTRUM = 0x200,  // every input sample goes to the spectrum analyser
};

// 16384 sin(2 pi i / 1024), rounded: the transmitter's carrier table serves the receiver too.
inline constexpr const int16_t (&int_sine)[1024] = hdmTxSine;

// The V.21 channel-2 filter pair (Q10): in-phase taps 0 to 23 (23 the centre, the rest mirrored),
// quadrature taps 0 to 22 (mirrored with the sign changed, centre 0).
extern const int16_t hi1_300_1750[24];
extern const int16_t hi2_300_1750[23];
// The V.23 low-pass (Q31), 75 taps even about entry 37.
extern const int64_t filter2_coef[75];
// Multipliers of the 80-point transform in Q10: row i the 5-point Winograd module's multiplier i
// times each of the 16-point module's 18 (modem/hdm_rx_analyser.cpp has the modules).
extern const int16_t FFT80FctInt[6][18];
// Debounce of the FSK frequency decisions, by (state & 3) + 4 * raw decision.
inline constexpr int32_t FskDebounce[8] = {0, 4, 0, 1, 2, 3, 7, 3};

// x shifted right by n, rounding toward zero; without a branch, as the sign of a signal's
// samples is anyone's guess.
inline int64_t tz(int64_t x, int n) { return (x + ((x >> 63) & ((int64_t{1} << n) - 1))) >> n; }

// ---- demodulator state (hdm_rx.cpp) ----

// vxx_rx_Reset clears the sample count, the phases and the sample history.
void vxx_rx_Reset(VxxRxState *st, int32_t opaque);
// vxx_rx_Init starts the state for a receiver: rate <= 300 the V.21 demodulator, below 1200 the
// V.23 demodulator (the QAM path of the faster modems is not in this build).
void vxx_rx_Init(VxxRxState *st, int32_t rate, int32_t carrierHz, int32_t k, int32_t options);
void vxx_rx_SetAcceptor(VxxRxState *st, VxxAcceptor acceptor, void *context);

// ---- FSK (hdm_rx_fsk.cpp) ----

void InitFsk(VxxRxState *st, int32_t rate, int32_t carrierHz);
void InitFsk2(VxxRxState *st);
// The V.21 demodulator: 0 when every sample was used, else the acceptor's non-zero result with
// the samples up to and including that output.
int32_t vxx_fsk_Demodulate(VxxRxState *st, const int16_t *samples, int32_t count, int32_t *consumed);
// The V.23 demodulator: 0, -1 at the end of the carrier, or the acceptor's non-zero result; the
// sample at which it ends is not counted as used.
int32_t vxx_fsk2_Demodulate(VxxRxState *st, const int16_t *samples, int32_t count, int32_t *consumed);
// The receivers' per-output rules: 0 to go on, -1 when the carrier is gone.
int32_t v21_Acceptor(VxxRxState *st);
int32_t v23_Acceptor(VxxRxState *st);
void v21_Init(FskRxState *r, VxxRxState *st, int32_t opaque, void *owner, HdmRxPutBit putBit);
void v23_Init(FskRxState *r, VxxRxState *st, int32_t opaque, int32_t type, void *owner, HdmRxPutBit putBit);
// The oscillator's sine: sin(pi a / 32768) in Q13 for a 16-bit phase a, by a fifth-order
// polynomial.
int32_t oscSine(int32_t phase);

// ---- analyser (hdm_rx_analyser.cpp) ----

void hdm_rx_AnalysisReset(HdmAnalyser *an);
void hdm_rx_AnalysisInit(HdmAnalyser *an, VxxRxState *st, int32_t opaque);
int32_t hdm_rx_Analysis(HdmAnalyser *an, const int16_t *samples, int32_t count, int32_t *consumed);
// DetectSine: 1 when bins a, b, c (b and c -1 for none) form a clean tone pattern, else 0.
int DetectSine(const int32_t *magnitude, int a, int b, int c);
void DftpcConstructor(Dftpc *d);
void DftpcSetFreq100Hz(Dftpc *d, int32_t k);
// dftpcTransform runs the transform of a full block and sets the completed flag.
void dftpcTransform(Dftpc *d);
// Feeds one sample; runs the transform every 80.
inline void DftpcFeed(Dftpc *d, int32_t x) {
    d->block[d->position] = x;
    if (++d->position < HDM_RX_DFT_SIZE) return;
    d->position = 0;
    if (d->bins > 0) dftpcTransform(d);
}

}  // namespace tarvik
