#include "modem/hdlc.h"

namespace tarvik {

const uint16_t crctab[256] = {
    0x0000, 0x8911, 0x1223, 0x9B32, 0x2446, 0xAD57, 0x3665, 0xBF74,
    0x488C, 0xC19D, 0x5AAF, 0xD3BE, 0x6CCA, 0xE5DB, 0x7EE9, 0xF7F8,
    0x8110, 0x0801, 0x9333, 0x1A22, 0xA556, 0x2C47, 0xB775, 0x3E64,
    0xC99C, 0x408D, 0xDBBF, 0x52AE, 0xEDDA, 0x64CB, 0xFFF9, 0x76E8,
    0x0221, 0x8B30, 0x1002, 0x9913, 0x2667, 0xAF76, 0x3444, 0xBD55,
    0x4AAD, 0xC3BC, 0x588E, 0xD19F, 0x6EEB, 0xE7FA, 0x7CC8, 0xF5D9,
    0x8331, 0x0A20, 0x9112, 0x1803, 0xA777, 0x2E66, 0xB554, 0x3C45,
    0xCBBD, 0x42AC, 0xD99E, 0x508F, 0xEFFB, 0x66EA, 0xFDD8, 0x74C9,
    0x0442, 0x8D53, 0x1661, 0x9F70, 0x2004, 0xA915, 0x3227, 0xBB36,
    0x4CCE, 0xC5DF, 0x5EED, 0xD7FC, 0x6888, 0xE199, 0x7AAB, 0xF3BA,
    0x8552, 0x0C43, 0x9771, 0x1E60, 0xA114, 0x2805, 0xB337, 0x3A26,
    0xCDDE, 0x44CF, 0xDFFD, 0x56EC, 0xE998, 0x6089, 0xFBBB, 0x72AA,
    0x0663, 0x8F72, 0x1440, 0x9D51, 0x2225, 0xAB34, 0x3006, 0xB917,
    0x4EEF, 0xC7FE, 0x5CCC, 0xD5DD, 0x6AA9, 0xE3B8, 0x788A, 0xF19B,
    0x8773, 0x0E62, 0x9550, 0x1C41, 0xA335, 0x2A24, 0xB116, 0x3807,
    0xCFFF, 0x46EE, 0xDDDC, 0x54CD, 0xEBB9, 0x62A8, 0xF99A, 0x708B,
    0x0884, 0x8195, 0x1AA7, 0x93B6, 0x2CC2, 0xA5D3, 0x3EE1, 0xB7F0,
    0x4008, 0xC919, 0x522B, 0xDB3A, 0x644E, 0xED5F, 0x766D, 0xFF7C,
    0x8994, 0x0085, 0x9BB7, 0x12A6, 0xADD2, 0x24C3, 0xBFF1, 0x36E0,
    0xC118, 0x4809, 0xD33B, 0x5A2A, 0xE55E, 0x6C4F, 0xF77D, 0x7E6C,
    0x0AA5, 0x83B4, 0x1886, 0x9197, 0x2EE3, 0xA7F2, 0x3CC0, 0xB5D1,
    0x4229, 0xCB38, 0x500A, 0xD91B, 0x666F, 0xEF7E, 0x744C, 0xFD5D,
    0x8BB5, 0x02A4, 0x9996, 0x1087, 0xAFF3, 0x26E2, 0xBDD0, 0x34C1,
    0xC339, 0x4A28, 0xD11A, 0x580B, 0xE77F, 0x6E6E, 0xF55C, 0x7C4D,
    0x0CC6, 0x85D7, 0x1EE5, 0x97F4, 0x2880, 0xA191, 0x3AA3, 0xB3B2,
    0x444A, 0xCD5B, 0x5669, 0xDF78, 0x600C, 0xE91D, 0x722F, 0xFB3E,
    0x8DD6, 0x04C7, 0x9FF5, 0x16E4, 0xA990, 0x2081, 0xBBB3, 0x32A2,
    0xC55A, 0x4C4B, 0xD779, 0x5E68, 0xE11C, 0x680D, 0xF33F, 0x7A2E,
    0x0EE7, 0x87F6, 0x1CC4, 0x95D5, 0x2AA1, 0xA3B0, 0x3882, 0xB193,
    0x466B, 0xCF7A, 0x5448, 0xDD59, 0x622D, 0xEB3C, 0x700E, 0xF91F,
    0x8FF7, 0x06E6, 0x9DD4, 0x14C5, 0xABB1, 0x22A0, 0xB992, 0x3083,
    0xC77B, 0x4E6A, 0xD558, 0x5C49, 0xE33D, 0x6A2C, 0xF11E, 0x780F,
};

const int16_t bit_table[32] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 5,
};

namespace {

constexpr uint32_t kFlag = 0x7E;

inline uint16_t fcsUpdate(uint16_t fcs, uint8_t octet) {
    return static_cast<uint16_t>((fcs << 8) ^ crctab[((fcs >> 8) ^ octet) & 0xFF]);
}

// ---- transmitter ----

// Moves whole octets from the bit buffer to the output. True when fewer than 8 bits are left,
// i.e. there is room to append the next unit (at most 10 bits with zero insertion).
bool txDrain(TxHdlcState *s, SigBuf *out) { return sigBufDrainBits(&s->bitBuf, &s->bits, out, s->reverseOut != 0); }

void txRaw(TxHdlcState *s, uint32_t value, int n) {
    s->bitBuf |= value << s->bits;
    s->bits += n;
}

void txFlag(TxHdlcState *s) {
    txRaw(s, kFlag, 8);
    s->ones = 0;
}

// An abort or break pattern goes out unstuffed; what follows it starts afresh.
void txRawOctet(TxHdlcState *s, uint32_t octet) {
    txRaw(s, octet, 8);
    s->ones = 0;
}

void txStuffed(TxHdlcState *s, uint8_t octet) {
    for (int i = 0; i < 8; i++) {
        const uint32_t bit = (octet >> i) & 1;
        txRaw(s, bit, 1);
        if (bit == 0) {
            s->ones = 0;
        } else if (++s->ones == 5) {
            txRaw(s, 0, 1);
            s->ones = 0;
        }
    }
}

// Sends the flags still counted in flagCount; false when the output filled first.
bool txFlagRun(TxHdlcState *s, SigBuf *out) {
    while (s->flagCount > 0) {
        if (!txDrain(s, out)) return false;
        txFlag(s);
        s->flagCount--;
    }
    txDrain(s, out);
    return true;
}

// Sends the 0xFF octets of an abort still due by the state; false when the output filled first.
bool txAbortRun(TxHdlcState *s, SigBuf *out) {
    while (s->state != HDLC_TX_READY) {
        if (!txDrain(s, out)) return false;
        txRawOctet(s, 0xFF);
        s->state = s->state == HDLC_TX_ABORTFF2 ? HDLC_TX_ABORTFF1 : HDLC_TX_READY;
    }
    txDrain(s, out);
    return true;
}

int txFrame(TxHdlcState *s, SigBuf *in, SigBuf *out, int32_t oldPrevKind) {
    if (s->state == HDLC_TX_READY) {
        if (in->read >= in->write) return HDLC_TXR_USED;
        if (s->shareFlags && oldPrevKind == SIGBUF_FRAME) {
            s->fcs = 0xFFFF;
            s->state = HDLC_TX_DATA;
        } else {
            s->state = HDLC_TX_OPEN;
        }
    }
    if (s->state == HDLC_TX_OPEN) {
        if (!txDrain(s, out)) return HDLC_TXR_FULL;
        txFlag(s);
        s->fcs = 0xFFFF;
        s->state = HDLC_TX_DATA;
    }
    if (s->state == HDLC_TX_DATA) {
        if (in->read < in->write) {
            // The FCS waits for a call that finds the data used up, so the caller learns when
            // the last data octet has been taken.
            while (in->read < in->write) {
                if (!txDrain(s, out)) return HDLC_TXR_FULL;
                uint8_t o = *in->read++;
                if (s->reverseIn) o = sigBitReverse(o);
                s->fcs = fcsUpdate(s->fcs, o);
                txStuffed(s, o);
            }
            txDrain(s, out);
            return HDLC_TXR_FULL;
        }
        if (!txDrain(s, out)) return HDLC_TXR_FULL;
        txStuffed(s, static_cast<uint8_t>(~s->fcs >> 8));
        s->state = HDLC_TX_FCS2;
    }
    if (s->state == HDLC_TX_FCS2) {
        if (!txDrain(s, out)) return HDLC_TXR_FULL;
        txStuffed(s, static_cast<uint8_t>(~s->fcs));
        s->state = HDLC_TX_CLOSE;
    }
    if (s->state == HDLC_TX_CLOSE) {
        if (!txDrain(s, out)) return HDLC_TXR_FULL;
        txFlag(s);
        s->state = HDLC_TX_READY;
        txDrain(s, out);
    }
    return HDLC_TXR_USED;
}

}  // namespace

int TxHdlcInit(TxHdlcState *s, int shareFlags, int reverseOut, int reverseIn, int idleUnits) {
    *s = TxHdlcState{};
    s->shareFlags = shareFlags;
    s->reverseOut = reverseOut;
    s->reverseIn = reverseIn;
    s->idleUnits = idleUnits;
    s->state = HDLC_TX_FLAGS;
    s->flagCount = 5;
    s->prevKind = -1;
    return 0;
}

int TxHdlcBuf(TxHdlcState *s, SigBuf *in, SigBuf *out) {
    if (out == nullptr) return HDLC_TXR_USED;
    out->kind = SIGBUF_DATA;
    if (in == nullptr) return HDLC_TXR_USED;
    const int32_t oldPrevKind = s->prevKind;
    s->prevKind = in->kind;

    // Finish what an earlier call left pending. A run or abort that this input started ends
    // the call as it would have, had the output not filled; anything else goes on below.
    switch (s->state) {
    case HDLC_TX_FLAGS:
        if (!txFlagRun(s, out)) return HDLC_TXR_FULL;
        s->state = HDLC_TX_READY;
        if (in->kind == SIGBUF_FLAGS && in->read >= in->write) return HDLC_TXR_USED;
        break;
    case HDLC_TX_ABORT7F:
        if (!txDrain(s, out)) return HDLC_TXR_FULL;
        txRawOctet(s, 0x7F);
        txDrain(s, out);
        s->state = HDLC_TX_READY;
        if (in->kind == SIGBUF_BREAK) return HDLC_TXR_USED;
        break;
    case HDLC_TX_ABORTFF2:
    case HDLC_TX_ABORTFF1:
        if (!txAbortRun(s, out)) return HDLC_TXR_FULL;
        if (in->kind == SIGBUF_ABORT) return HDLC_TXR_USED;
        break;
    case HDLC_TX_ENDED:
        out->kind = SIGBUF_END;
        return HDLC_TXR_ENDED;
    default:
        break;
    }

    switch (in->kind) {
    case SIGBUF_FRAME:
        return txFrame(s, in, out, oldPrevKind);
    case SIGBUF_FLAGS: {
        int count = 100;
        if (in->read < in->write) {
            count = *in->read++;
            if (count == 0) count = 1;
        }
        s->flagCount = count;
        s->state = HDLC_TX_FLAGS;
        if (!txFlagRun(s, out)) return HDLC_TXR_FULL;
        s->state = HDLC_TX_READY;
        return HDLC_TXR_USED;
    }
    case SIGBUF_IDLE:
        for (int i = 0; i < s->idleUnits; i++) {
            if (!txDrain(s, out)) return HDLC_TXR_FULL;
            if (s->shareFlags) txFlag(s);
            else txRawOctet(s, 0xFF);
        }
        txDrain(s, out);
        return HDLC_TXR_FULL;
    case SIGBUF_ABORT:
        s->state = HDLC_TX_ABORTFF2;
        return txAbortRun(s, out) ? HDLC_TXR_USED : HDLC_TXR_FULL;
    case SIGBUF_BREAK:
        s->state = HDLC_TX_ABORT7F;
        if (!txDrain(s, out)) return HDLC_TXR_FULL;
        txRawOctet(s, 0x7F);
        txDrain(s, out);
        s->state = HDLC_TX_READY;
        return HDLC_TXR_USED;
    case SIGBUF_END:
        s->state = HDLC_TX_ENDED;
        out->kind = SIGBUF_END;
        return HDLC_TXR_ENDING;
    default:
        return HDLC_TXR_USED;
    }
}

// ---- receiver ----

namespace {

enum class RxEvent { octet, flag, flagOff, abort, brk };

// Reports `kind`: the call returns HDLC_RXR_EVENT.
int rxReport(SigBuf *in, SigBuf *out, int32_t kind) {
    out->kind = kind;
    sigRxSetPosition(in, out);
    return HDLC_RXR_EVENT;
}

// A complete octet. False when it must be stored and the output is full: it then stays
// assembled (octetBits 8) for the next call.
bool rxOctet(RxHdlcState *s, SigBuf *out) {
    const uint8_t o = static_cast<uint8_t>(s->octet);
    switch (s->state) {
    case HDLC_RX_BETWEEN:
        if (out->write >= out->end) return false;
        s->fcs = fcsUpdate(0xFFFF, o);
        s->count = 1;
        s->overflowed = 0;
        *out->write++ = s->reverseOut ? sigBitReverse(o) : o;
        s->state = HDLC_RX_FRAME;
        break;
    case HDLC_RX_FRAME:
        if (s->count <= HDLC_MAX_FRAME) {
            if (out->write >= out->end) {
                s->overflowed = 1;
                return false;
            }
            *out->write++ = s->reverseOut ? sigBitReverse(o) : o;
        }
        s->fcs = fcsUpdate(s->fcs, o);
        s->count++;
        break;
    case HDLC_RX_BREAK:
    case HDLC_RX_ABORT:
        s->state = HDLC_RX_HUNT;
        break;
    default:
        break;
    }
    s->octet = 0;
    s->octetBits = 0;
    return true;
}

// A flag, abort or break: the state machine's line event, or 0 when nothing is reported.
int32_t rxLineEvent(RxHdlcState *s, RxEvent ev) {
    s->octet = 0;
    s->octetBits = 0;
    const int32_t st = s->state;
    switch (ev) {
    case RxEvent::flag:
        if (st == HDLC_RX_BETWEEN) return 0;
        s->state = HDLC_RX_BETWEEN;
        if (st != HDLC_RX_FRAME) return SIGBUF_FLAGS;
        // A frame that did not fit the output lost octets on the way: never a good frame.
        if (s->count > HDLC_MAX_FRAME || s->overflowed) return SIGBUF_FRAME_TOO_LONG;
        return s->fcs == HDLC_GOOD_FCS ? SIGBUF_FRAME_OK : SIGBUF_FRAME_CRC;
    case RxEvent::flagOff:
        if (st == HDLC_RX_HUNT || st == HDLC_RX_BETWEEN) return 0;
        s->state = HDLC_RX_BETWEEN;
        return st == HDLC_RX_FRAME ? SIGBUF_FRAME_CRC : SIGBUF_FLAGS;
    case RxEvent::abort:
        s->state = HDLC_RX_ABORT;
        return st == HDLC_RX_FRAME ? SIGBUF_FRAME_ABORT : SIGBUF_ABORT;
    case RxEvent::brk:
        s->state = HDLC_RX_BREAK;
        return st == HDLC_RX_FRAME ? SIGBUF_FRAME_BREAK : SIGBUF_BREAK;
    default:
        return 0;
    }
}

// Takes the next input octet into the bit buffer; false when the input is used up.
bool rxFetch(RxHdlcState *s, SigBuf *in) {
    if (in->read >= in->write) return false;
    uint32_t o = *in->read++;
    if (s->reverseIn) o = sigBitReverse(o);
    if (s->nrzi) {
        uint32_t d = 0;
        for (int i = 0; i < 8; i++) {
            const int32_t line = (o >> i) & 1;
            if (line == s->prevLine) d |= 1u << i;
            s->prevLine = line;
        }
        o = d;
    }
    s->bitBuf |= static_cast<int32_t>(o << s->bitsAvail);
    s->bitsAvail += 8;
    return true;
}

inline uint32_t rxTake(RxHdlcState *s, int n) {
    const uint32_t v = static_cast<uint32_t>(s->bitBuf) & ((1u << n) - 1);
    s->bitBuf = static_cast<int32_t>(static_cast<uint32_t>(s->bitBuf) >> n);
    s->bitsAvail -= n;
    return v;
}

}  // namespace

int RxHdlcInit(RxHdlcState *s, int spare, int reverseIn, int reverseOut, int nrzi) {
    *s = RxHdlcState{};
    s->spare = spare;
    s->reverseIn = reverseIn;
    s->reverseOut = reverseOut;
    s->nrzi = nrzi;
    s->state = HDLC_RX_HUNT;
    return 0;
}

int RxHdlcBuf(RxHdlcState *s, SigBuf *in, SigBuf *out) {
    if (in == nullptr || out == nullptr) return HDLC_RXR_USED;
    if (int passed = sigRxPassSignal(in, out)) return passed;

    for (;;) {
        if (s->octetBits == 8 && !rxOctet(s, out)) {
            out->kind = SIGBUF_FRAME_OK;  // meaningless while the output is full
            sigRxSetPosition(in, out);
            return HDLC_RXR_FULL;
        }
        const int need = s->ones == 5 ? 2 : 1;
        while (s->bitsAvail < need) {
            if (!rxFetch(s, in)) {
                sigRxSetPosition(in, out);
                return HDLC_RXR_USED;
            }
        }

        if (s->ones >= 15) {
            // After a break: skip ones up to a 0, which begins the next octet.
            if (s->bitsAvail >= 8 && (s->bitBuf & 0xFF) == 0xFF) {
                rxTake(s, 8);
                continue;
            }
            if (rxTake(s, 1) == 0) {
                s->ones = 0;
                s->octet = 0;
                s->octetBits = 1;
            }
            continue;
        }
        if (s->ones >= 7) {
            if (rxTake(s, 1) != 0) {
                if (++s->ones == 15) {
                    const int32_t kind = rxLineEvent(s, RxEvent::brk);
                    if (kind != 0) return rxReport(in, out, kind);
                }
                continue;
            }
            s->ones = 0;
            const int32_t kind = rxLineEvent(s, RxEvent::abort);
            if (kind != 0) return rxReport(in, out, kind);
            continue;
        }
        if (s->ones == 5) {
            const uint32_t first = rxTake(s, 1);
            const uint32_t second = rxTake(s, 1);
            if (first == 0) {
                // The 0 was inserted: drop it, the next bit is data.
                s->octet |= static_cast<int32_t>(second << s->octetBits);
                s->octetBits++;
                s->ones = static_cast<int32_t>(second);
                continue;
            }
            if (second == 0) {
                // A flag starts on the octet boundary when its 0 and five ones are all that
                // the octet being assembled holds.
                const bool onBoundary = s->octetBits == 6;
                s->ones = 0;
                const int32_t kind = rxLineEvent(s, onBoundary ? RxEvent::flag : RxEvent::flagOff);
                if (kind != 0) return rxReport(in, out, kind);
                continue;
            }
            s->ones = 7;
            continue;
        }

        // Fewer than 5 ones: take as many bits as cannot complete a run of 5 or pass the octet.
        int n = 5 - s->ones;
        if (n > 8 - s->octetBits) n = 8 - s->octetBits;
        if (n > s->bitsAvail) n = s->bitsAvail;
        const uint32_t chunk = rxTake(s, n);
        const int trailing = bit_table[(chunk << (5 - n)) & 31];
        s->ones = trailing == n ? s->ones + n : trailing;
        s->octet |= static_cast<int32_t>(chunk << s->octetBits);
        s->octetBits += n;
    }
}

}  // namespace tarvik
