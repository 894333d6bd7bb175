#pragma once
// The modem library's receiver: one object that either waits, with the signal analyser
// classifying what is on the line, or demodulates with one receiver, handing each received bit
// to its owner. Integer code on 16-bit linear samples at 8000 Hz (G.711 decoded at A-law x 4 /
// mu-law x 2: the level thresholds assume that scale), worked in steps of at most 32 samples.
// The object holds all state and nothing is allocated.
//
// Receivers in this build: V.21 channel 2 (HDLC flag synchronisation), V.23 1200 bit/s (mark
// synchronisation; type 12 runs it too), V.27ter 2400/4800 and V.29 7200/9600. V.17 has no
// receiver yet: its demodulation ends at its first step, as for type 0.

#include <cstddef>
#include <cstdint>

#include "modem/hdm_rx_qam.h"
#include "modem/hdm_types.h"

namespace tarvik {

// Results of HDM_RX_WaitData: what the analyser hears.
enum : int32_t {
    HDM_RX_NOTHING = -1,     // below the level threshold and no tone pattern
    HDM_RX_SIGNAL = 0,       // at or above the threshold, no pattern
    HDM_RX_V21_FLAGS = 1,    // four HDLC flags on V.21 channel 2
    HDM_RX_V27_2400 = 2,     // 1200 and 2400 Hz
    HDM_RX_V27_4800 = 3,     // 1000 and 2600 Hz
    HDM_RX_V29 = 5,          // 500, 1700 and 2900 Hz
    HDM_RX_V17 = 9,          // 600, 1800 and 3000 Hz
    HDM_RX_CNG = 10,         // 1100 Hz alone
    HDM_RX_CED = 11,         // 2100 Hz alone
};

// Results of HDM_RX_Demodulate.
enum : int32_t {
    HDM_RX_GOING = 0,   // every sample used, the receiver goes on
    HDM_RX_ENDED = -1,  // the carrier is gone, or the type has no receiver
};

// Options of HDM_RX_InitDemodulation.
enum : int32_t {
    HDM_RX_OPT_SHORT_TRAIN = 0x1,  // keep the pre-emphasis and the equaliser of the last reception
    HDM_RX_OPT_LONG_TRAIN = 0x2,   // V.17: the long equaliser training is expected
};

constexpr int HDM_RX_STEP = 32;       // samples per internal step
constexpr int HDM_RX_RING = 128;      // sample ring; each sample is written twice, 64 apart
constexpr int HDM_RX_BINS = 40;       // spectrum bins the analyser can hold
constexpr int HDM_RX_DFT_SIZE = 80;   // samples per transform: 10 ms
constexpr int HDM_RX_ENVELOPES = 3;   // envelope components the analyser can hold
constexpr int HDM_RX_V23_RING = 128;

// Bit callback: one call per received bit (0 or 1) in the order of reception; the result is
// ignored.
using HdmRxPutBit = long (*)(void *owner, int bit);

struct VxxRxState;
// Per-output callback of a demodulator: 0 to go on, non-zero to end the demodulation call (the
// analyser: its result changed; a receiver: -1, the carrier is gone).
using VxxAcceptor = int (*)(VxxRxState *st);

// The spectrum analyser. Its bins are of three kinds, each measured over consecutive blocks of
// its own length counted from the construction: 100 Hz bins of an 80-point transform (80
// samples, 10 ms; the signal analyser's bin i is transform index i + 4, 400 to 3100 Hz), 50 Hz
// Goertzel bins (160 samples) and 125 Hz Goertzel bins (64 samples). Beside them, envelope
// components: the correlation of |2x| with a slow phasor over 1600 samples. Every magnitude is
// max(|Re|, |Im|) + min(|Re|, |Im|) / 2.
struct Dftpc {
    int32_t magnitude[HDM_RX_BINS];               // of each bin, in the order configured
    int32_t envelopeMagnitude[HDM_RX_ENVELOPES];  // of each envelope component
    int32_t completed;                            // a transform finished and was not yet reported
    int32_t block[HDM_RX_DFT_SIZE];  // the samples of the transform being filled; after it, the real parts
    int32_t imag[HDM_RX_DFT_SIZE];   // the imaginary parts of the last transform
    int32_t s1[HDM_RX_BINS];         // Goertzel states, s1 the newer
    int32_t s2[HDM_RX_BINS];
    int32_t coefficient[HDM_RX_BINS];  // Goertzel 2 cos(w) in Q10; of a transform bin, its index k
    int32_t sine[HDM_RX_BINS];         // Goertzel sin(w) in Q11
    int32_t envInPhase[HDM_RX_ENVELOPES];     // sum of |2x| cos(phase)
    int32_t envQuadrature[HDM_RX_ENVELOPES];  // sum of -|2x| sin(phase)
    uint32_t envStep[HDM_RX_ENVELOPES];       // phase step per sample; 2^32 is a turn
    uint32_t envPhase[HDM_RX_ENVELOPES];
    int32_t kind[HDM_RX_BINS];  // DFTPC_KIND_...
    int32_t bins50;             // configured bins of each kind
    int32_t bins100;
    int32_t bins125;
    int32_t countdown160;   // samples to the end of the 50 Hz bins' block
    int32_t position;       // in block, 0 to 79
    int32_t countdown64;    // samples to the end of the 125 Hz bins' block
    int32_t countdown1600;  // samples to the end of the envelope block
    int32_t dftBlocks;      // transforms since the construction, modulo 4: with the position, where
                            // the 160- and 64-sample blocks stand while no Goertzel bin counts them
    int32_t bins;           // configured, at most HDM_RX_BINS
    int32_t envelopes;      // configured, at most HDM_RX_ENVELOPES
};

// The V.23 demodulator: a 1700 Hz quadrature mixer, a 75-tap low-pass on both halves, a
// delay-line discriminator and a bit clock that follows the zero crossings of its output.
struct V23Demodulator {
    int32_t discI[HDM_RX_V23_RING];  // filtered values; I the cosine half, Q the sine half
    int32_t discQ[HDM_RX_V23_RING];
    int32_t discDelay;               // 5 samples
    int32_t discIndex;
    int32_t oscSine;                 // Q13, 8192 = 1
    int32_t oscCosine;
    int16_t oscPhase;                // 65536 is a turn
    int32_t oscStep;
    int32_t oscAmplitude;
    // Mixed values as pairs {I, Q}, held as doubles: every product and partial sum of the
    // low-pass is an integer below 2^53, so the sums are exact, and the pairs go through the
    // filter side by side. Entry i of `low` holds the pairs at ring positions i and i + 1 (so
    // that two taps read as one 32-byte value), and each position is written twice
    // (i and i + 128) so that any 75 of them read contiguously, newest first. `lowMirror` holds
    // the same values in the opposite order (oldest first), so that the halves of the symmetric
    // low-pass fold with plain contiguous reads.
    // Each ring starts at the first 32-byte boundary inside its bytes (v23Ring), so that two taps
    // read as one aligned value wherever the engine's allocator (16-byte blocks) put the record;
    // an alignas(32) here would let the compiler assume an alignment those blocks do not have.
    // The record is never copied while it runs.
    alignas(16) unsigned char lowBytes[2 * HDM_RX_V23_RING * 32 + 16];
    alignas(16) unsigned char lowMirrorBytes[2 * HDM_RX_V23_RING * 32 + 16];
    int32_t lowIndex;
    int32_t lowMirrorIndex;          // where the newest value went in `lowMirror`
    int32_t decision[HDM_RX_V23_RING];
    int32_t decisionIndex;
    int32_t sumLength;               // 7
    int32_t bitLength[3];            // 7, 6, 7 samples
    int32_t bitLengthIndex;
    int32_t countdown;               // samples to the next decision; 75 at start
};

// The demodulator state that the analyser and every receiver work on, one user at a time.
struct VxxRxState {
    int64_t totalSamples;  // since vxx_rx_Reset
    int32_t callSamples;   // taken in the current call
    int32_t flags;         // VXX_FLAG_...
    int32_t options;
    int32_t errorRun;
    int32_t samplesPerSymbol;
    int32_t sampleInSymbol;
    int32_t previousRaw;   // pre-emphasis input history
    int32_t k;             // pre-emphasis coefficient, Q14
    int32_t previousI;
    int32_t previousQ;
    uint32_t level;        // FSK: the smoothed |I| + |Q|
    uint32_t levelAcc;     // FSK: its accumulator
    VxxAcceptor acceptor;
    void *acceptorContext;
    // QAM/PSK: the acceptor's work that the loop updates do not wait for (the V.17 trellis
    // decoder), run after them in the same symbol; null for none. Its result is ignored.
    VxxAcceptor afterLoops;
    // FSK demodulator (V.21 channel 2).
    int16_t ring[HDM_RX_RING];
    // QAM/PSK demodulator: the passband equaliser's input, which needs more than 16 bits.
    int32_t qamRing[HDM_RX_RING];
    int32_t ringIndex;
    int32_t outputPhase;   // + outputStep per sample; an output every outputPeriod
    int32_t outputStep;
    int32_t outputPeriod;
    uint32_t carrierPhase;  // 2^32 is a turn
    uint32_t carrierStep;
    int32_t filterLength;
    const int16_t *filterI;  // even half, taps 0 to 23
    const int16_t *filterQ;  // odd half, taps 0 to 22
    int32_t bitCounter;
    int32_t debounce;       // bit 0 the bit, bit 1 the last raw decision, bit 2 a change
    int32_t bitOut;         // the output's bit, -1 when it carries none
    Dftpc dft;
    int32_t opaque;
    V23Demodulator v23;
    VxxQamState qam;  // the QAM/PSK path
};

// What the analyser's cycle on a line of one value is compared by: the demodulator's and the
// analyser's state that changes from sample to sample, less the sample counts and the ring's
// index, which only move on.
struct HdmQuietState {
    uint32_t levelAcc;
    uint32_t level;
    int32_t debounce;
    int32_t bitCounter;
    int32_t bitOut;
    int32_t previousI;
    int32_t previousQ;
    int32_t outputPhase;
    uint32_t carrierPhase;
    int32_t position;   // in the transform's block
    int32_t completed;  // the transform's flag
    int32_t result;
    uint32_t threshold;
    uint32_t shift;

    bool operator==(const HdmQuietState &) const = default;
};

// The analyser's own state beside the demodulator it drives.
struct HdmAnalyser {
    VxxRxState *demod;
    int32_t result;
    uint32_t threshold;  // level at or above which flags count; 256 after a reset, then only grows
    uint32_t shift;      // the last 32 bits, newest in bit 0
    int32_t opaque;
    // A line that holds one value (the digital silence a sender hears for a whole page) brings
    // the analyser into a cycle, which is found by comparing its state a period apart. From then
    // on such samples are only counted: the state stays at the cycle's start, and the samples
    // taken since (fewer than a period) are worked when anything else comes or reads the state.
    // All zero: no run.
    int32_t quietValue;      // the value of the run of equal samples
    int32_t quietRun;        // samples of the run worked through so far
    int32_t quietMarked;     // quietMark and quietMark's state hold a comparison's first half
    int32_t quietMark;       // quietRun at quietMarkState
    HdmQuietState quietMarkState;
    int32_t quietCycling;    // in the cycle: samples of the run are counted, not worked
    int32_t quietAhead;      // counted and not yet worked, fewer than a period
};

// A V.21 or V.23 receiver: synchronises on its pattern, then hands every bit to the owner until
// the carrier goes.
struct FskRxState {
    HdmRxPutBit putBit;
    void *owner;
    VxxRxState *demod;
    int32_t opaque;
    uint32_t shift;      // received bits, newest in bit 0
    int32_t synced;
    int32_t weakCount;   // consecutive outputs below the loss threshold
    uint32_t levelAvg;   // becomes the loss threshold at synchronisation
};

struct HdmRx {
    int32_t opaque;    // handed on, never read
    void *owner;       // first argument of every bit callback
    int32_t type;      // HdmModemType of the current or last demodulation
    int32_t lastResult;  // of HDM_RX_WaitData; -1 after HDM_RX_InitWaiting
    int32_t k;         // pre-emphasis, kept from one start to the next
    VxxRxState demod;
    HdmAnalyser analyser;
    FskRxState v21;
    FskRxState v23;
    V27RxState v27;
    V29RxState v29;
    V17RxState v17;
};

// HDM_RX_Reset clears the demodulator's history and puts the analyser's threshold back to 256.
// Called once for a new object and whenever a receive mode asks for a reset.
void HDM_RX_Reset(HdmRx *rx, int32_t opaque);

// HDM_RX_InitWaiting starts the analyser; the last result becomes -1.
void HDM_RX_InitWaiting(HdmRx *rx);

// HDM_RX_WaitData runs the analyser over up to `count` samples and returns its result
// (HDM_RX_NOTHING ... HDM_RX_CED). It returns as soon as the result differs from the one it
// returned last, with `*consumed` the samples used up to that point; otherwise all are used.
int32_t HDM_RX_WaitData(HdmRx *rx, const int16_t *samples, size_t count, uint64_t *consumed);

// HDM_RX_InitDemodulation starts the receiver of `type` (HDM_RX_OPT_... options); `putBit`
// gets every bit with `owner`.
void HDM_RX_InitDemodulation(HdmRx *rx, int32_t type, int32_t options, HdmRxPutBit putBit, void *owner);

// HDM_RX_Demodulate runs the receiver over the samples: HDM_RX_GOING when all were used,
// HDM_RX_ENDED when the carrier went (or the type has no receiver), with `*consumed` the
// samples used up to then.
int32_t HDM_RX_Demodulate(HdmRx *rx, const int16_t *samples, size_t count, uint64_t *consumed);

// hdmRxMeanMagnitude returns the mean of |x| over the samples (0 for none): the energy across
// the band, beside the analyser's measure of the V.21 band.
uint32_t hdmRxMeanMagnitude(const int16_t *samples, size_t count);

// HDM_RX_MaxSpeed returns HDM_MT_V17_14400, the fastest type received.
int32_t HDM_RX_MaxSpeed();

}  // namespace tarvik
