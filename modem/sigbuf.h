#pragma once
// The buffer descriptor that the framers (hdlc, uart) and the block tone generator read from and
// write into. The caller owns the storage; the routines only move the read and write pointers
// and set the kind. Octets are line octets: 8 consecutive bit times.

#include <array>
#include <cstdint>

namespace tarvik {

// What a buffer holds, or what a receiver found. On a transmitter's input the kind says what to
// send; on a receiver's output it says what happened.
enum : int32_t {
    SIGBUF_NONE = 0,             // nothing to send
    SIGBUF_DATA = 1,             // data, more may follow (receivers: UART characters)
    SIGBUF_FRAME = 2,            // transmit: data that ends a frame (FCS and closing flag follow)
    SIGBUF_FRAME_OK = 2,         // receive: a frame with a good FCS
    SIGBUF_FRAME_CRC = 3,        // a frame with a bad FCS or not a whole number of octets
    SIGBUF_FRAME_TOO_LONG = 5,   // a frame longer than the receiver keeps, or than its output held
    SIGBUF_FRAME_ABORT = 6,      // a frame ended by 7 to 14 one bits
    SIGBUF_FRAME_BREAK = 7,      // a frame ended by 15 or more one bits
    SIGBUF_IDLE = 8,             // transmit: idle fill
    SIGBUF_FLAGS = 9,            // transmit: one count octet of flags or marks; receive: synchronised
    SIGBUF_ABORT = 10,           // an abort outside a frame (transmit: send one)
    SIGBUF_BREAK = 11,           // a break outside a frame (transmit: 7 one bits)
    SIGBUF_SIGNAL_DETECTED = 12, // one octet of signal report, passed through
    SIGBUF_CARRIER_LOST = 14,    // the input has ended
    SIGBUF_END = 15,             // end of transmission (UART: one count octet of closing marks)
};

// What a framer's receive call returns when it passed a signal-detected or carrier-lost buffer
// through (the framers name it HDLC_RXR_PASSED and UART_RXR_PASSED).
constexpr int SIGBUF_RX_PASSED = 3;

struct SigBuf {
    uint8_t *begin;    // start of the storage
    uint8_t *end;      // one past the last octet of the storage
    uint8_t *write;    // where the producer writes next
    uint8_t *read;     // where the consumer reads next
    int64_t position;  // running position of the end of the data written (e.g. samples)
    int64_t scale;     // position units per octet
    int32_t kind;      // SIGBUF_...
};

// sigBufInit makes `b` an empty buffer over `size` octets of `storage` (kind SIGBUF_NONE,
// position and scale 0). The storage stays the caller's.
inline void sigBufInit(SigBuf *b, uint8_t *storage, int size) {
    b->begin = storage;
    b->end = storage + (size > 0 ? size : 0);
    b->write = storage;
    b->read = storage;
    b->position = 0;
    b->scale = 0;
    b->kind = 0;
}

// sigBufSetData makes `b` describe `length` octets at `data`, all unread, of the given kind:
// the form a transmitter's input takes.
inline void sigBufSetData(SigBuf *b, uint8_t *data, int length, int32_t kind) {
    sigBufInit(b, data, length);
    b->write = b->end;
    b->kind = kind;
}

// sigBufReset empties `b` (read and write back to the start); kind and position stay.
inline void sigBufReset(SigBuf *b) {
    b->write = b->begin;
    b->read = b->begin;
}

// sigBufUnread returns the octets written and not yet read; sigBufRoom the octets still free.
// A receiver's output position: the input's position less what is still unread in it.
inline void sigRxSetPosition(const SigBuf *in, SigBuf *out) {
    out->position = in->position - static_cast<int64_t>(in->write - in->read) * in->scale;
}

// The framing receivers pass signal-detected and carrier-lost buffers on unchanged (a
// signal-detected buffer carries one octet). Returns 3 when `in` was such a buffer, else 0.
inline int sigRxPassSignal(SigBuf *in, SigBuf *out) {
    if (in->kind == SIGBUF_SIGNAL_DETECTED) {
        uint8_t o = 0;
        if (in->read < in->write) o = *in->read++;
        if (out->write < out->end) *out->write++ = o;
        out->kind = SIGBUF_SIGNAL_DETECTED;
        sigRxSetPosition(in, out);
        return SIGBUF_RX_PASSED;
    }
    if (in->kind != SIGBUF_DATA && in->kind != SIGBUF_FRAME) {
        out->kind = SIGBUF_CARRIER_LOST;
        sigRxSetPosition(in, out);
        return SIGBUF_RX_PASSED;
    }
    return 0;
}

inline int sigBufUnread(const SigBuf *b) { return static_cast<int>(b->write - b->read); }
inline int sigBufRoom(const SigBuf *b) { return static_cast<int>(b->end - b->write); }

// Bit reversal of an octet: line octets hold the first bit in time at bit 0 or at bit 7, and the
// framers convert between the two.
inline constexpr std::array<uint8_t, 256> kSigBitReverse = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++) r |= ((i >> b) & 1) << (7 - b);
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}();

inline uint8_t sigBitReverse(uint32_t octet) { return kSigBitReverse[octet & 0xFF]; }

// sigBufKindText returns the text the logs show for a kind: "FRAME OK", "FLAGS", ...; kinds
// without a text show as "UNKNOWN". The text is static.
inline const char *sigBufKindText(int32_t kind) {
    switch (kind) {
    case SIGBUF_FRAME_OK: return "FRAME OK";
    case SIGBUF_FRAME_CRC: return "FRAME CRC";
    case SIGBUF_FRAME_TOO_LONG: return "FRAME TOO LONG";
    case SIGBUF_FRAME_ABORT: return "FRAME ABORT";
    case SIGBUF_FRAME_BREAK: return "FRAME BREAK";
    case SIGBUF_FLAGS: return "FLAGS";
    case SIGBUF_ABORT: return "ABORT";
    case SIGBUF_BREAK: return "BREAK";
    case SIGBUF_SIGNAL_DETECTED: return "SIGNAL DETECTED";
    case SIGBUF_CARRIER_LOST: return "CARRIER LOST";
    default: return "UNKNOWN";
    }
}

// sigBufDrainBits moves whole octets of a transmit framer's bit accumulator (`*bitBuf`, `*bits`
// of them, in time order from bit 0 up) to the output, bit-reversed when `reverse`. True when
// fewer than 8 bits are left; false when the output filled first.
inline bool sigBufDrainBits(uint32_t *bitBuf, int32_t *bits, SigBuf *out, bool reverse) {
    while (*bits >= 8) {
        if (out->write >= out->end) return false;
        const uint8_t o = static_cast<uint8_t>(*bitBuf);
        *out->write++ = reverse ? sigBitReverse(o) : o;
        *bitBuf >>= 8;
        *bits -= 8;
    }
    return true;
}

}  // namespace tarvik
