#pragma once
// HDLC bit framing from buffer to buffer: flags, zero-bit insertion, the 16-bit FCS of ITU-T
// V.42 / ISO 13239 (x^16 + x^12 + x^5 + 1, preset to ones, complemented), abort and break.
// Each call reads what it can from an input SigBuf, writes what it can into an output SigBuf,
// keeps its bit-level state in its record and returns why it stopped. Line octets hold 8 bit
// times; with "reverse" options off the first bit in time is bit 0. Nothing is allocated.

#include <cstdint>

#include "modem/sigbuf.h"

namespace tarvik {

// Reflected CRC-16 table of 0x8408 with each entry's octets swapped: a register updated with it
// holds the CRC octet-swapped, so its high octet is the FCS octet that goes first.
extern const uint16_t crctab[256];
// Number of leading one bits of a 5-bit value.
extern const int16_t bit_table[32];

// The receive register after a frame with a good FCS (the remainder 0xF0B8, octets swapped).
constexpr uint16_t HDLC_GOOD_FCS = 0xB8F0;
// Frames of more octets than this (FCS included) are reported FRAME TOO LONG.
constexpr int32_t HDLC_MAX_FRAME = 4097;

// Transmitter states.
enum : int32_t {
    HDLC_TX_READY = 0,      // ready for the next input
    HDLC_TX_OPEN = 1,       // a frame begins: send the opening flag
    HDLC_TX_DATA = 2,       // sending the frame's octets
    HDLC_TX_FCS2 = 3,       // the first FCS octet has been sent, the second follows
    HDLC_TX_CLOSE = 4,      // send the closing flag
    HDLC_TX_ABORT7F = 5,    // one 0x7F octet pending
    HDLC_TX_ABORTFF2 = 6,   // two 0xFF octets pending
    HDLC_TX_ABORTFF1 = 7,   // one 0xFF octet pending
    HDLC_TX_FLAGS = 8,      // sending a run of flags (flagCount)
    HDLC_TX_ENDED = 9,
};

struct TxHdlcState {
    uint32_t bitBuf;     // bits in time order from bit 0 up
    int32_t ones;        // consecutive one bits sent in data
    int32_t bits;        // bits in bitBuf
    int32_t shareFlags;  // consecutive frames share one flag
    uint16_t fcs;        // FCS register (octet-swapped CRC)
    int32_t state;       // HDLC_TX_...
    int32_t flagCount;   // flags still to send in HDLC_TX_FLAGS
    int32_t reverseOut;  // each output octet is bit-reversed
    int32_t reverseIn;   // each data octet is bit-reversed before use
    int32_t prevKind;    // kind of the previous input
    int32_t idleUnits;   // octets of idle fill per SIGBUF_IDLE input
};

// Results of TxHdlcBuf.
enum : int {
    HDLC_TXR_FULL = 0,    // the output is full and more follows (also once a frame's data is all taken)
    HDLC_TXR_ENDED = 1,   // the transmitter had already ended (out's kind SIGBUF_END)
    HDLC_TXR_USED = 2,    // the input is used up, or there is no input or output
    HDLC_TXR_ENDING = 3,  // a SIGBUF_END input ended the transmitter (out's kind SIGBUF_END)
};

// Results of RxHdlcBuf.
enum : int {
    HDLC_RXR_FULL = 0,    // the output is full: empty it and call again
    HDLC_RXR_EVENT = 1,   // a line event, out's kind says which
    HDLC_RXR_USED = 2,    // the input is used up
    HDLC_RXR_PASSED = SIGBUF_RX_PASSED,  // a signal-detected or carrier-lost input passed through
};

// Receiver states.
enum : int32_t {
    HDLC_RX_HUNT = 0,
    HDLC_RX_BETWEEN = 1,  // between frames
    HDLC_RX_FRAME = 2,    // in a frame
    HDLC_RX_BREAK = 3,    // after a break
    HDLC_RX_ABORT = 4,    // after an abort
};

struct RxHdlcState {
    int32_t bitsAvail;   // input bits in bitBuf not yet decoded
    int32_t bitBuf;      // from bit 0 up, in time order
    int32_t ones;        // consecutive one bits
    uint16_t fcs;        // FCS register
    int32_t count;       // octets in the current frame
    int32_t state;       // HDLC_RX_...
    int32_t spare;
    int32_t octetBits;   // bits in the octet being assembled (8: complete, waiting for room)
    int32_t octet;       // first bit in bit 0
    int32_t reverseIn;   // input octets are bit-reversed first
    int32_t reverseOut;  // stored octets are bit-reversed
    int32_t nrzi;        // NRZI decoding
    int32_t prevLine;    // previous line bit for NRZI
    int32_t overflowed;  // the output filled during the current frame
};

// TxHdlcInit resets `s` with its options; a new transmitter first sends 5 flags. Returns 0.
int TxHdlcInit(TxHdlcState *s, int shareFlags, int reverseOut, int reverseIn, int idleUnits);

// TxHdlcBuf frames `in` into `out` by in's kind: SIGBUF_FRAME (2) one frame (opening flag,
// data, FCS, closing flag; an empty frame sends nothing), SIGBUF_FLAGS (9) a run of as many
// flags as its one count octet says (0 counts as 1; 100 once the count octet has been taken),
// SIGBUF_IDLE (8) idle fill, SIGBUF_ABORT (10) an abort, SIGBUF_BREAK (11) 7 one bits,
// SIGBUF_END (15) the end. Returns 0 when the output is full with more to send (a frame's data
// also returns 0 once it has all been taken; the next call sends the FCS and closing flag);
// 2 when the input is used up (or there is no input or output); 1 or 3 when the transmitter has
// ended (out's kind SIGBUF_END): HDLC_TXR_... Sets out's kind to 1 on entry. Runs of flags hold exactly
// their count, also across calls.
int TxHdlcBuf(TxHdlcState *s, SigBuf *in, SigBuf *out);

// RxHdlcInit resets `s` to hunting for flags. Returns 0.
int RxHdlcInit(RxHdlcState *s, int spare, int reverseIn, int reverseOut, int nrzi);

// RxHdlcBuf decodes `in` (kinds 1 and 2) and stores frame octets, FCS included, in `out`.
// Returns HDLC_RXR_EVENT (1) on a line event, with out's kind saying which: SIGBUF_FLAGS, FRAME_OK, FRAME_CRC,
// FRAME_TOO_LONG (also for a frame that filled the output on the way), FRAME_ABORT, FRAME_BREAK,
// ABORT, BREAK; 2 when the input is used up; 0 when the output is full (empty it and call
// again: the frame goes on and ends as FRAME_TOO_LONG); 3 for a pass-through (kind 12 copies
// one octet, other kinds set out's kind to SIGBUF_CARRIER_LOST). Sets out's position to where
// the input was used up to.
int RxHdlcBuf(RxHdlcState *s, SigBuf *in, SigBuf *out);

}  // namespace tarvik
