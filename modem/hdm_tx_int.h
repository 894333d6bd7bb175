#pragma once
// Internal interface of the modem transmitter, shared by hdm_tx.cpp (pump, FSK, tones, symbol
// modulator), hdm_tx_qam.cpp (V.27ter, V.29, V.17) and the generated hdm_tx_tables.cpp. Nothing
// outside the transmitter includes it, except its tests.

#include <cstdint>

#include "modem/hdm_tx.h"

namespace tarvik {

// Internal bit-source results: the end of the transmitter's own ones and turn-off bits.
enum : int {
    HDM_TX_BIT_ONES_END = -20,
    HDM_TX_BIT_TURNOFF_END = -30,
};

// Flags of HdmTx.
enum : int32_t {
    HDM_TX_FLAG_LONG_TRAIN = 0x1,
    HDM_TX_FLAG_TEP = 0x2,
    HDM_TX_FLAG_TURNOFF_ONE = 0x4,  // value of the turn-off bits
};

// A high-speed generator step sends points until the block holds more than this.
constexpr int32_t HDM_TX_STEP_FILL = 32;

extern const int16_t hdmTxSine[1024];      // round(16384 sin(2 pi i / 1024))
extern const int16_t dBm0_muls[35];        // round(16384 x 10^(-n/20))
extern const int16_t hdmTxShape1200[600];  // 20 positions; amplitudes 0, -1, +1
extern const int16_t hdmTxShape1600[250];  // 5 positions; 0, -1/sqrt2, +1/sqrt2, -1, +1
extern const int16_t hdmTxShape2400[1900]; // 10 positions; 0, then -k, +k for k = 1..9

// Point tables by modem type (2 to 9): I and Q shaping offsets, and the number of points.
struct HdmTxPoints {
    const int16_t *i;
    const int16_t *q;
    int32_t count;
};
HdmTxPoints hdmTxPoints(int32_t type);

// Carrier sample of a phase: the table sine at the nearest entry.
inline int32_t hdmTxSineAt(uint32_t phase) { return hdmTxSine[(phase + (1u << 21)) >> 22]; }

// hdmTxUsePulses points the symbol modulator at the pulse rows of its shaping table, period
// and step (set before).
void hdmTxUsePulses(HdmTx *tx);

// hdmTxSendPoint sends one symbol of point `index` through the shaping filter into the block.
// It takes the AVX2 modulator where the processor has AVX2; hdmTxSendPointPortable is the
// modulator of every other processor, with the same samples.
void hdmTxSendPoint(HdmTx *tx, int32_t index);
void hdmTxSendPointPortable(HdmTx *tx, int32_t index);

// hdmTxSendPoints sends `count` symbols, of points `indices[0]` to `indices[count - 1]`, as
// many calls of hdmTxSendPoint would, with the modulator's state kept in locals between them.
void hdmTxSendPoints(HdmTx *tx, const int32_t *indices, int32_t count);

// hdmTxSymbolsToFill returns how many symbols a generator step sends from here: those that
// hdmTxSendPoint, called while the block holds at most HDM_TX_STEP_FILL samples, would send.
int32_t hdmTxSymbolsToFill(const HdmTx *tx);

// hdmTxV27Scramble scrambles one bit with the V.27ter scrambler and its guard, and returns it.
int hdmTxV27Scramble(HdmTx *tx, int in);

// hdmTxEnded is the generator of a finished signal: it writes nothing and returns 0.
int hdmTxEnded(HdmTx *tx);

// hdmTxFailed is the generator after a bit-source error: it returns -1 once, then ends. A
// generator that meets the error installs it and returns -1 itself.
int hdmTxFailed(HdmTx *tx);

// Set-up of the phase and amplitude modems (types 2 to 9) by HDM_TX_Init: generator, tables,
// carrier, symbol timing and coder constants.
void hdmTxSetupV27(HdmTx *tx);
void hdmTxSetupV29(HdmTx *tx);
void hdmTxSetupV17(HdmTx *tx);

}  // namespace tarvik
