#pragma once
// Fixed-point signal sources of the line-signal routines: decibels to a linear factor, a
// polynomial sine of a 16-bit phase, a sine oscillator and a dual-tone generator. Samples are
// 16-bit linear at 8 kHz. Levels and amplitudes are Q13: 8192 is 1.0 (0 dB), a quarter of the
// 16-bit range. A phase is 16 bits, 65536 units per cycle, wrapping.

#include <cstdint>

#include "modem/sigbuf.h"

namespace tarvik {

// 8192 x 10^(n/20) (limited to 32767) and 8192 x 10^(-n/20), truncated, for n = 0 to 127.
extern const uint16_t dB2frac_amplification[128];
extern const uint16_t dB2frac_attenuation[128];

struct Oscillator {
    int16_t sin;    // amplitude x sine of the phase
    int16_t cos;    // amplitude x sine of the phase + a quarter cycle
    int16_t phase;
    int16_t step;   // phase step per sample
    int16_t ampl;   // Q13
};

struct TxToneState {
    int32_t samplesLeft;  // of the tone in progress; TxTone does not count, its caller does
    Oscillator osc1;
    Oscillator osc2;
    uint8_t desc[8];      // TxToneBuf: descriptor being assembled
    int64_t descFill;     // TxToneBuf: octets of it assembled
};

// A tone descriptor, the argument of TxToneInit (TxToneBuf reads it as 8 octets, least
// significant first): bits 0-15 first frequency (Hz, int16), 16-31 second frequency, 32-47
// duration (ms, uint16), 48-55 first level (dB, int8), 56-63 second level. A negative frequency
// restarts both oscillators at phase 0; with positive ones the phases run on, so consecutive
// tones join without a phase jump.
constexpr uint64_t txToneDesc(int freq1, int freq2, int durationMs, int level1, int level2) {
    return static_cast<uint64_t>(static_cast<uint16_t>(freq1)) |
           static_cast<uint64_t>(static_cast<uint16_t>(freq2)) << 16 |
           static_cast<uint64_t>(static_cast<uint16_t>(durationMs)) << 32 |
           static_cast<uint64_t>(static_cast<uint8_t>(level1)) << 48 |
           static_cast<uint64_t>(static_cast<uint8_t>(level2)) << 56;
}

// dB2frac returns the Q13 factor of `level` dB, taken as a signed 8-bit number (-128 counts as
// -127): 0 dB gives 8192, -6 dB 4105, +13 dB and above 32767, -79 dB and below 0.
uint16_t dB2frac(int level);

// sine returns 8192 x sin(2 pi x phase / 65536) within about 1.2, from a fifth-degree
// polynomial. Only the low 16 bits of `phase` count.
int16_t sine(int phase);

// osc_freq sets the phase step for `hz` (hz x 65536 / 8000, rounded); osc_ampl the amplitude
// from `level` dB (dB2frac); osc_phase the phase. Each recomputes the outputs for the current
// phase, first clearing a state that a negative amplitude or step left behind.
void osc_freq(Oscillator *osc, int hz);
void osc_ampl(Oscillator *osc, int level);
void osc_phase(Oscillator *osc, int phase);

// TxToneInit starts the tone of descriptor `desc`: samplesLeft := duration x 8, each oscillator
// set to the magnitude of its frequency and to its level. A negative frequency first clears both
// oscillators (phase 0) and the descriptor assembly.
void TxToneInit(TxToneState *tone, uint64_t desc);

// TxTone returns the next sample: the sum of both oscillators' sine outputs, wrapped to 16 bits
// (two tones above 0 dB can overflow). It does not look at samplesLeft.
int16_t TxTone(TxToneState *tone);

// TxToneBuf turns the 8-octet descriptors of `in` (kind SIGBUF_FRAME) into 16-bit
// samples (native order) in `out`, finishing the tone in progress first. Returns 0 when the
// output is full or the input ended on a descriptor boundary; 2 when the input holds nothing
// more, ended inside a descriptor (kept for the next call), or is not of kind 2 (then out's kind
// is 0); 3 when the input is of kind SIGBUF_END (out's kind 15). Sets out's kind to 1 on entry.
int TxToneBuf(TxToneState *tone, SigBuf *in, SigBuf *out);

}  // namespace tarvik
