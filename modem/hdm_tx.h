#pragma once
// The modem library's transmitter: turns bits pulled from its owner into 16-bit linear samples
// at 8000 Hz. One object sends one signal from start to end: leading silence, training or
// preamble, the owner's data and the closing tail, for V.21 channel 2 and V.23 FSK, V.27ter,
// V.29 and V.17, the CNG and CED tones and timed silence. Integer code on fixed tables; the
// object holds all state and nothing is allocated.

#include <cstdint>

#include "modem/hdm_types.h"

namespace tarvik {

// Option word of HDM_TX_Init.
enum : uint32_t {
    HDM_TX_OPT_LONG_TRAIN = 0x01,  // V.17: long equaliser training and bridge
    HDM_TX_OPT_TEP = 0x02,         // echo-protection segment (always sent, see HDM_TX_Init)
    HDM_TX_OPT_LENGTH_MS = 0x7FFF, // tones and silence: length in milliseconds
};

// Results of a bit source: 0 or 1 is the next bit.
enum : int {
    HDM_TX_BIT_END = -1,    // the owner has no more bits: the transmitter sends its tail
    HDM_TX_BIT_ERROR = -2,  // the owner failed: the signal ends with an error
    // -20 and -30 are the transmitter's own sources; an owner never returns them.
};

// Results of HDM_TX_Modulate and of the generator steps.
enum : int {
    HDM_TX_MORE = 1,     // the samples asked for were written and more follow
    HDM_TX_DONE = 0,     // the signal has ended
    HDM_TX_FAILED = -1,  // the bit source failed: the signal ends
};

// The most samples a generator step leaves in the output block (31 waiting plus one V.21 bit).
constexpr int HDM_TX_BLOCK = 64;
constexpr int HDM_TX_ACC = 256;  // entries of each shaped-component accumulator

struct HdmTx;

// Bit source: returns 0 or 1, or HDM_TX_BIT_END / HDM_TX_BIT_ERROR. `context` is the owner
// given to HDM_TX_Init.
using HdmTxGetBit = int (*)(void *context);
// Octet source: the owner's next 8 bits as an octet, first bit most significant, or
// HDM_TX_BIT_END / HDM_TX_BIT_ERROR; the same bits, ends and errors, at the same moments, as
// its bit source would give one by one. `context` is the owner given to HDM_TX_Init.
using HdmTxGetOctet = int (*)(void *context);
// Step of the current phase of the signal: HDM_TX_MORE, HDM_TX_DONE or HDM_TX_FAILED.
using HdmTxGenerator = int (*)(HdmTx *tx);

struct HdmTx {
    void *bitContext;        // argument of getBit
    void *savedBitContext;   // the owner's, while the transmitter feeds itself
    HdmTxGetBit getBit;
    HdmTxGetBit savedGetBit;  // the owner's bit source, kept likewise
    HdmTxGetOctet getOctet;   // the owner's octet source, or null
    HdmTxGenerator generator;
    int32_t point;        // point index of the symbol in training, the data phase in data
    int32_t position;     // of the next sample within the symbol or bit, in period units
    int32_t step;         // position units per sample
    uint32_t phase;       // carrier phase, 2^32 a cycle
    uint32_t phaseStep;   // carrier phase advance per sample
    int32_t period;       // position units per symbol or bit
    int32_t levelMul;     // applied to every sample: (sample * levelMul) >> 10
    const int16_t *pointsI;
    const int16_t *pointsQ;
    const int16_t *shaping;
    int32_t historyIndex;   // 0..31
    int32_t historyI[32];   // shaping offsets of the last 16 symbols, each stored twice
    int32_t historyQ[32];
    // The filter runs as a sum of pulses: each symbol adds its shaped I and Q values for the
    // samples of its own and the next nine periods, so a sample is two reads instead of twenty.
    const int16_t *pulses;  // pulse rows of the shaping table, by start position and block
    int32_t pulseLen;       // entries of a pulse row that are added (a multiple of 8)
    int32_t accBase;        // accumulator entry of the next sample
    int16_t accI[HDM_TX_ACC];
    int16_t accQ[HDM_TX_ACC];
    int32_t samplesInBlock;
    int32_t samplesTaken;
    uint32_t scrambler;
    int32_t guardFlag;      // V.27ter: invert the next scrambler output
    int32_t guardCount;     // V.27ter: bits since the output last differed from its taps
    int32_t state;          // position in the generator's sequence
    int32_t stateCount;     // symbols or bits sent in that state
    int32_t trainReg;       // V.29 training generator; V.17 training dibit
    int32_t trainPattern;   // V.17 bridge pattern
    int32_t bitsCollected;  // bits gathered for the next symbol; tones: length in samples
    int32_t bitsPerSymbol;
    int32_t bitAcc;         // gathered bits, first bit most significant
    int32_t v17Diff;        // V.17 differential state (Y1, Y2)
    int32_t v17Uncoded;     // V.17 uncoded bits per symbol
    int32_t v17UncodedMask;
    int32_t v17Trellis;     // V.17 trellis encoder state
    uint32_t octetBits;     // of the owner's last octet, the bits not yet sent, next in bit 0
    int32_t octetLeft;      // their number
    int32_t flags;          // bit 0 long training, bit 1 echo protection, bit 2 turn-off bit value
    int32_t modemType;      // HdmModemType
    int16_t block[HDM_TX_BLOCK];  // generated samples waiting to be handed out
};

// HDM_TX_Init starts a new signal of modem `type` on `tx` (which may hold a previous one) and
// returns `tx`. `owner` is handed to `getBit`. `options`: HDM_TX_OPT_LONG_TRAIN, and for tones
// and silence (types 0, 10, 11, above 13) the length in ms in its low 15 bits. `levelDb` is the
// attenuation in dB below the reference, taken by magnitude and clamped to 4..31.
HdmTx *HDM_TX_Init(HdmTx *tx, void *owner, int32_t type, uint32_t options, int32_t levelDb,
                   HdmTxGetBit getBit);

// HDM_TX_SetOctetSource gives the transmitter started on `tx` its owner's bits an octet at a
// time as well: the V.29 and V.17 data take them so, every other use still asks the bit source.
// The bits, and when the owner is asked for them, stay the same.
void HDM_TX_SetOctetSource(HdmTx *tx, HdmTxGetOctet getOctet);

// HDM_TX_Modulate writes up to `want` samples into `samples` and stores the count written in
// `*written`. Returns HDM_TX_MORE when `want` samples were written and more follow, HDM_TX_DONE
// when the signal has ended (fewer may have been written; the rest of the buffer is untouched),
// HDM_TX_FAILED when the bit source failed (the signal then ends: later calls return
// HDM_TX_DONE).
int HDM_TX_Modulate(HdmTx *tx, int16_t *samples, int32_t want, int32_t *written);

// HDM_TX_MaxSpeed returns the fastest type sent, HDM_MT_V17_14400.
int32_t HDM_TX_MaxSpeed();

}  // namespace tarvik
