/*
 * Converts between characters and an asynchronous serial bit stream packed into octets. The
 * transmitter appends framed characters and marks to a bit accumulator and drains whole octets
 * from it, while the receiver refills its own accumulator and steps through skip, start, data and
 * stop states. Both accumulators hold the earliest bit at bit 0 and persist between calls, so
 * characters may straddle buffers. Each state must go through its init routine before the first
 * buffer call.
 */
#include "modem/uart.h"

namespace tarvik {
namespace {

int clampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- transmitter ----

// Moves whole octets to the output; true when fewer than 8 bits are left, which leaves room for
// one more character (at most 2 + 8 + 1 + 2 bits).
bool txDrain(TxUartState *s, SigBuf *out) { return sigBufDrainBits(&s->bitBuf, &s->bits, out, s->keepOrder == 0); }

void txBits(TxUartState *s, uint32_t value, int n) {
    // The mask matters: txMarks passes all ones and an inverted character has ones above its
    // length, which would corrupt bits added later. Callers drain first, so at most 7 + 13 bits
    // are held.
    s->bitBuf |= (value & ((1u << n) - 1)) << s->bits;
    s->bits += n;
}

void txMarks(TxUartState *s, int n) { txBits(s, s->inverted ? 0 : 0xFFFFFFFFu, n); }

// Builds the character with its first transmitted bit at bit 0. For 0x41 with one start bit, 8
// data bits, even parity and one stop bit, data gives 0x82, parity adds 0 at bit 9, and the stop
// bit makes it 0x482, 11 bits long.
void txChar(TxUartState *s, uint8_t c) {
    if (s->reverseIn) c = sigBitReverse(c);
    const uint32_t data = c & ((1u << s->dataBits) - 1);
    uint32_t ch = 0;  // start bits are 0
    int n = s->startBits;
    ch |= data << n;
    n += s->dataBits;
    if (s->parity != UART_PARITY_NONE) {
        const uint32_t ones = static_cast<uint32_t>(__builtin_popcount(data));
        // Any setting other than none or odd produces even parity.
        const uint32_t bit = s->parity == UART_PARITY_ODD ? (~ones & 1) : (ones & 1);
        ch |= bit << n;
        n++;
    }
    ch |= ((1u << s->stopBits) - 1) << n;
    n += s->stopBits;
    if (s->inverted) ch = ~ch;
    txBits(s, ch, n);
}

// Sends `count` mark octets; false when the output filled first (the rest is dropped).
bool txMarkRun(TxUartState *s, SigBuf *out, int count) {
    for (int i = 0; i < count; i++) {
        if (!txDrain(s, out)) return false;
        txMarks(s, 8);
    }
    // The result can be ignored: an octet that does not fit stays in the accumulator, and the next
    // call drains it first.
    txDrain(s, out);
    return true;
}

// ---- receiver ----

}  // namespace

int TxUartInit(TxUartState *s, int startBits, int dataBits, int parity, int stopBits, int keepOrder,
               int reverseIn, int inverted, int leadCount) {
    *s = TxUartState{};
    // These limits keep a character within 13 bits, which the accumulator arithmetic relies on.
    s->startBits = clampInt(startBits, 0, 2);
    s->dataBits = clampInt(dataBits, 1, 8);
    s->parity = parity;
    s->stopBits = clampInt(stopBits, 0, 2);
    s->keepOrder = keepOrder;
    s->reverseIn = reverseIn;
    s->inverted = inverted;
    s->leadCount = leadCount;
    s->state = UART_TX_LEAD;
    return 0;
}

int TxUartBuf(TxUartState *s, SigBuf *in, SigBuf *out) {
    if (in == nullptr || out == nullptr || s->ended) return UART_TXR_USED;
    out->kind = SIGBUF_DATA;
    switch (in->kind) {
    case SIGBUF_DATA:
    case SIGBUF_FRAME:
        // The first data buffer after SIGBUF_END is not read; it only makes the output report the
        // end. From then on calls return at the top until TxUartInit runs again.
        if (s->state == UART_TX_ENDED) {
            s->ended = 1;
            out->kind = SIGBUF_END;
            return UART_TXR_FULL;
        }
        while (s->state == UART_TX_LEAD) {
            if (!txDrain(s, out)) return UART_TXR_FULL;
            txMarks(s, 8);
            // The count is tested after sending, so leadCount 2 sends three mark octets and 0
            // sends one. When the output fills, the remaining count carries over to the next call.
            if (--s->leadCount < 0) s->state = UART_TX_CHARS;
        }
        while (in->read < in->write) {
            // Draining before the read leaves the character unread when the output is full, so the
            // same input can be offered again.
            if (!txDrain(s, out)) return UART_TXR_FULL;
            txChar(s, *in->read++);
        }
        // Push the last character out, padded with marks: the line idles at mark after it.
        if (!txDrain(s, out)) return UART_TXR_FULL;
        // A 10-bit character on an empty accumulator leaves 2 bits after draining; 8 marks push
        // them out, and the 2 marks left over precede whatever is sent next.
        txMarks(s, 8);
        txDrain(s, out);
        return UART_TXR_USED;
    case SIGBUF_IDLE:
        if (!txDrain(s, out)) return UART_TXR_FULL;
        txMarks(s, 8);
        txDrain(s, out);
        return UART_TXR_IDLE;
    case SIGBUF_FLAGS:
    case SIGBUF_END: {
        // The count octet is consumed here, so a run cut short by a full output is not resumed. An
        // empty buffer counts as 0.
        const int count = in->read < in->write ? *in->read++ : 0;
        if (in->kind == SIGBUF_END) s->state = UART_TX_ENDED;
        return txMarkRun(s, out, count) ? UART_TXR_USED : UART_TXR_FULL;
    }
    default:
        return UART_TXR_USED;
    }
}

int RxUartInit(RxUartState *s, int startBits, int dataBits, int parity, int stopBits, int keepOrder,
               int reverseOut, int spare) {
    *s = RxUartState{};
    s->startBits = startBits;
    s->dataBits = clampInt(dataBits, 1, 8);
    s->parity = parity;
    s->stopBits = clampInt(stopBits, 0, 2);
    s->keepOrder = keepOrder;
    s->reverseOut = reverseOut;
    s->spare = spare;
    s->state = UART_RX_SKIP;
    s->skip = 10;
    return 0;
}

int RxUartBuf(RxUartState *s, SigBuf *in, SigBuf *out) {
    if (in == nullptr || out == nullptr) return UART_RXR_USED;
    if (int passed = sigRxPassSignal(in, out)) return passed;

    int written = 0;
    for (;;) {
        int need = 1;
        switch (s->state) {
        // The 10 bits set at init are dropped as 8 and then 2, after which synchronisation is
        // reported once.
        case UART_RX_SKIP: need = s->skip < 8 ? s->skip : 8; break;
        case UART_RX_DATA: need = s->dataBits; break;
        case UART_RX_STOP: need = s->stopBits; break;
        default: break;
        }
        // Tested before the data bits are taken, so the pending character survives in the
        // accumulator and the next call continues in the same state.
        if (s->state == UART_RX_DATA && out->write >= out->end) {
            sigRxSetPosition(in, out);
            return UART_RXR_FULL;
        }
        while (s->bitsAvail < need) {
            if (in->read >= in->write) {
                sigRxSetPosition(in, out);
                // With no characters written, the output kind is left as it was.
                if (written == 0) return UART_RXR_USED;
                out->kind = SIGBUF_DATA;
                return UART_RXR_CHARS;
            }
            uint32_t o = *in->read++;
            if (!s->keepOrder) o = sigBitReverse(o);
            // New bits go above those still held. Refilling happens only while fewer than `need`
            // bits are held, so at most 15 are present.
            s->bitBuf |= static_cast<int32_t>(o << s->bitsAvail);
            s->bitsAvail += 8;
        }
        const uint32_t v = static_cast<uint32_t>(s->bitBuf) & ((1u << need) - 1);
        s->bitBuf = static_cast<int32_t>(static_cast<uint32_t>(s->bitBuf) >> need);
        s->bitsAvail -= need;

        switch (s->state) {
        case UART_RX_SKIP:
            s->skip -= need;
            if (s->skip <= 0) {
                s->state = UART_RX_START;
                out->kind = SIGBUF_FLAGS;
                sigRxSetPosition(in, out);
                return UART_RXR_SYNC;
            }
            break;
        case UART_RX_START:
            // One bits here are idle line and are skipped singly; the first 0 bit starts a
            // character.
            if (v == 0) s->state = UART_RX_DATA;
            break;
        case UART_RX_DATA: {
            const uint8_t c = static_cast<uint8_t>(v);
            *out->write++ = s->reverseOut ? sigBitReverse(c) : c;
            written++;
            // Without stop bits the stop state must be bypassed, since it would take zero bits and
            // never see a 1.
            s->state = s->stopBits > 0 ? UART_RX_STOP : UART_RX_START;
            break;
        }
        default:
            // All stop bits 0: the stop bit is missing; wait for a 1.
            if (v != 0) s->state = UART_RX_START;
            break;
        }
    }
}

}  // namespace tarvik
