#pragma once
// Start/stop ("UART") bit framing from buffer to buffer: characters of a start bit (0), data bits
// least significant first, an optional parity bit and stop bits (1), with mark (1) idle between
// them. Like the HDLC framer, each call reads from an input SigBuf, writes into an output SigBuf,
// keeps its bit state in its record and returns why it stopped. Nothing is allocated.

#include <cstdint>

#include "modem/sigbuf.h"

namespace tarvik {

enum : int32_t {
    UART_PARITY_NONE = 0,
    UART_PARITY_ODD = 1,
    UART_PARITY_EVEN = 2,  // also any other non-zero value
};

// Transmitter states.
enum : int32_t {
    UART_TX_LEAD = 0,   // leading mark octets
    UART_TX_CHARS = 1,  // characters
    UART_TX_ENDED = 2,
};

struct TxUartState {
    uint32_t bitBuf;     // bits in time order from bit 0 up
    int32_t bits;        // bits in bitBuf
    int32_t state;       // UART_TX_...
    int32_t keepOrder;   // 0: each output octet is bit-reversed
    int32_t reverseIn;   // each input octet is bit-reversed before use
    int32_t startBits;
    int32_t dataBits;
    int32_t parity;      // UART_PARITY_...
    int32_t stopBits;
    int32_t inverted;    // inverted line: marks are 0
    int32_t leadCount;   // leading mark octets still to send, less one
    int32_t ended;
};

// Results of TxUartBuf.
enum : int {
    UART_TXR_IDLE = 0,  // one idle mark octet was sent
    UART_TXR_FULL = 1,  // the output is full (a mark run is cut short), or the transmitter has ended
    UART_TXR_USED = 2,  // the input is used up, or there is nothing to do
};

// Results of RxUartBuf.
enum : int {
    UART_RXR_FULL = 0,   // the output is full: empty it and call again
    UART_RXR_SYNC = 1,   // the first 10 bits are skipped: synchronised (out's kind SIGBUF_FLAGS)
    UART_RXR_USED = 2,   // the input is used up and no character was written
    UART_RXR_CHARS = 3,  // the input is used up and characters were written (out's kind SIGBUF_DATA)
    UART_RXR_PASSED = SIGBUF_RX_PASSED,  // a signal-detected or carrier-lost input passed through
};

// Receiver states.
enum : int32_t {
    UART_RX_SKIP = 0,   // skipping bits before the first start bit
    UART_RX_START = 1,  // waiting for a start bit
    UART_RX_DATA = 2,
    UART_RX_STOP = 3,
};

struct RxUartState {
    int32_t bitsAvail;   // input bits in bitBuf not yet used
    int32_t bitBuf;      // from bit 0 up, in time order
    int32_t state;       // UART_RX_...
    int32_t startBits;   // not used: one start bit is assumed
    int32_t dataBits;
    int32_t parity;      // not used: a parity bit is taken for a stop bit
    int32_t stopBits;
    int32_t keepOrder;   // 0: each input octet is bit-reversed first
    int32_t reverseOut;  // each character is bit-reversed
    int32_t spare;
    int32_t skip;        // bits still to skip in UART_RX_SKIP
};

// TxUartInit resets `s`: start bits 0 to 2, data bits 1 to 8, stop bits 0 to 2 (values outside
// are brought into range); `leadCount` + 1 mark octets precede the first character. Returns 0.
int TxUartInit(TxUartState *s, int startBits, int dataBits, int parity, int stopBits, int keepOrder,
               int reverseIn, int inverted, int leadCount);

// TxUartBuf frames `in` into `out` by in's kind: SIGBUF_DATA / SIGBUF_FRAME (1, 2) each octet one
// character, after the leading marks; when the input is used up one octet leaves with the
// pending bits padded with marks, and each further call sends one more mark octet. SIGBUF_IDLE
// (8) one mark octet; SIGBUF_FLAGS and SIGBUF_END (9, 15) as many mark octets as the one count
// octet says (15 then ends the transmitter). Returns 1 when the output is full (a mark run is
// then cut short) or the transmitter has ended (out's kind SIGBUF_END); 2 when the input is used
// up or there is nothing to do; 0 after an idle octet. Sets out's kind to 1 on entry.
int TxUartBuf(TxUartState *s, SigBuf *in, SigBuf *out);

// RxUartInit resets `s` to skip 10 bits, then wait for a start bit. Returns 0.
int RxUartInit(RxUartState *s, int startBits, int dataBits, int parity, int stopBits, int keepOrder,
               int reverseOut, int spare);

// RxUartBuf decodes `in` (kinds 1 and 2) into characters in `out`. Returns 1 once the first 10
// bits are skipped (synchronised, out's kind SIGBUF_FLAGS); 0 when the output is full; 3 when the
// input is used up and characters were written (out's kind SIGBUF_DATA); 2 when it is used up
// and none were; 3 for a pass-through (kind 12 copies one octet; other kinds set out's kind to
// SIGBUF_CARRIER_LOST). A missing stop bit waits for the next 1. Sets out's position to where
// the input was used up to.
int RxUartBuf(RxUartState *s, SigBuf *in, SigBuf *out);

}  // namespace tarvik
