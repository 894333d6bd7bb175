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
    VXX_FLAG_FEED_ENVELOPE = 0x400,  // and to its envelope correlators (V.21 demodulator only)
};

// Kinds of spectrum bins.
enum : int32_t {
    DFTPC_KIND_DFT = -1,   // 100 Hz, from the 80-point transform
    DFTPC_KIND_NONE = 0,
    DFTPC_KIND_50HZ = 1,   // Goertzel over 160 samples
    DFTPC_KIND_125HZ = 3,  // Goertzel over 64 samples
};
// Block lengths, in samples.
constexpr int32_t DFTPC_BLOCK_50HZ = 160;
constexpr int32_t DFTPC_BLOCK_125HZ = 64;
constexpr int32_t DFTPC_BLOCK_ENVELOPE = 1600;

// 16384 sin(2 pi i / 1024), rounded: the transmitter's carrier table serves the receiver too.
inline constexpr const int16_t (&int_sine)[1024] = hdmTxSine;

// The V.21 channel-2 filter pair (Q10): in-phase taps 0 to 23 (23 the centre, the rest mirrored),
// quadrature taps 0 to 22 (mirrored with the sign changed, centre 0).
extern const int16_t hi1_300_1750[24];
extern const int16_t hi2_300_1750[23];
// The V.23 low-pass (Q31), 75 taps even about entry 37.
extern const int64_t filter2_coef[75];
// Goertzel coefficients of the 50 Hz and 125 Hz bins: 2048 cos and 2048 sin of 2 pi k / 160 and
// of 2 pi k / 64, rounded, for k = 0 to 79 and 0 to 31.
extern const int16_t _cos80[80], _sin80[80];
extern const int16_t _cos32[32], _sin32[32];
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
// An acceptor in two parts (QAM/PSK only): `acceptor` decides the symbol, `afterLoops` does what
// the loop updates do not need, after them (already in the symbol whose acceptor installs it).
void vxx_rx_SetSplitAcceptor(VxxRxState *st, VxxAcceptor acceptor, VxxAcceptor afterLoops, void *context);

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
// hdm_rx_AnalysisSettle works the samples the analyser counted on a line of one value and not
// yet worked, so that the demodulator's state is the one the samples made; call it before
// anything but hdm_rx_Analysis uses the state. The analyser then looks for its cycle anew.
void hdm_rx_AnalysisSettle(HdmAnalyser *an);
// DetectSine: 1 when bins a, b, c (b and c -1 for none) form a clean tone pattern, else 0.
int DetectSine(const int32_t *magnitude, int a, int b, int c);

// DftpcConstructor clears the spectrum analyser: no bins, the blocks starting with the next sample.
void DftpcConstructor(Dftpc *d);
// The Set functions each add a bin after those already there, or do nothing when HDM_RX_BINS
// are configured or the argument is out of range. DftpcSetFreq100Hz: the transform's index k (0
// to 79, k x 100 Hz); DftpcSetFreq50Hz: entry 0 to 79 of _cos80 (k x 50 Hz); DftpcSetFreq125Hz:
// entry 0 to 31 of _cos32 (k x 125 Hz).
void DftpcSetFreq100Hz(Dftpc *d, int32_t k);
void DftpcSetFreq50Hz(Dftpc *d, int32_t index);
void DftpcSetFreq125Hz(Dftpc *d, int32_t index);
// DftpcSetFreq5Hz adds an envelope component of `step` per sample (2^32 a turn), or does nothing
// when HDM_RX_ENVELOPES are configured.
void DftpcSetFreq5Hz(Dftpc *d, uint32_t step);
// DftpcGoertzelCompleeted ends the block of the bins of `kind`: DFTPC_KIND_DFT runs the
// transform of `block` (which then holds its real parts, `imag` the imaginary ones), sets the
// completed flag and stores the transform bins' magnitudes; DFTPC_KIND_50HZ or _125HZ stores
// those Goertzel bins' magnitudes and clears their states.
void DftpcGoertzelCompleeted(Dftpc *d, int32_t kind);
// DftpcDftCompleeted returns 1 once for each transform since the last call that returned 1,
// else 0.
int32_t DftpcDftCompleeted(Dftpc *d);
// dftpcFeedGoertzel is DftpcFeed for a spectrum analyser with Goertzel bins.
void dftpcFeedGoertzel(Dftpc *d, int32_t x);
// Feeds one sample to the spectrum analyser, when it has bins; each kind of bin completes at the
// end of its block. Without Goertzel bins, only the transform's block is kept: that is the
// signal analyser's case, once per input sample, and the Goertzel blocks' countdowns are worked
// out from it when the first Goertzel bin comes.
inline void DftpcFeed(Dftpc *d, int32_t x) {
    if ((d->bins50 | d->bins125) != 0) {
        dftpcFeedGoertzel(d, x);
        return;
    }
    if (d->bins100 == 0) return;
    d->block[d->position] = x;
    if (++d->position < HDM_RX_DFT_SIZE) return;
    d->position = 0;
    d->dftBlocks = (d->dftBlocks + 1) & 3;
    DftpcGoertzelCompleeted(d, DFTPC_KIND_DFT);
}
// Feeds one sample to the envelope correlators; every 1600 samples their magnitudes are stored
// and their sums and phases start again from 0.
void DftpcFeedEnvelope(Dftpc *d, int32_t x);

}  // namespace tarvik
