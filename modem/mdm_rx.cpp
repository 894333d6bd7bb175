// The modem driver's receive path: the G.711 driver hands up each received block through
// g711PushRx and each RFC 4733 event through g711PushEvent. The block is read by the receive
// mode in force, which a layer's DRVCTL_SET_RX_MODE sets for the next block: raw payload as
// A-law, DTMF digits with energy reports, and the modem modes, which wait for
// their signal (the analyser's verdicts are reported), then demodulate it into frames,
// characters or raw bits until the carrier goes.

#include <cstring>

#include "modem/mdm_int.h"

namespace tarvik {
namespace {

constexpr int64_t kDuplicateDigitWindow = 6400;  // samples: 0.8 s
constexpr int kFinalOctets = 3;          // fed to a framing receiver when the carrier goes
constexpr int kStarvationAttempts = 11;
// Mean magnitude of the samples (A-law x 4) on which a mode waiting for any signal starts: a
// tone of amplitude 200, about -35 dBm0, where the V.23 demodulator still decides bits.
constexpr uint32_t kBroadbandStart = 128;  // flushes of a full bit ring before each is logged

// What a modem receive mode sets up. Options: A sets bit 0 unless TKF_ATTENUATE, B adds bit 1
// with TKF_LONG_TRAIN. The receiver type equals the signal.
enum class RxOptions { none, a, b };
struct RxModeSpec {
    int32_t expected;  // analyser result that starts demodulation
    int32_t signal;    // TkRxSignal
    RxOptions options;
    const char *name;  // as the logs show it
};
constexpr RxModeSpec kRxModes[] = {
    {1, TKRS_V21, RxOptions::none, "V.21 C2"},
    {0, TKRS_V23_1200, RxOptions::none, "V.23 1200"},
    {0, TKRS_V23_1200, RxOptions::none, "V.23 1200"},
    {2, TKRS_V27ter_2400, RxOptions::a, "V.27ter 2400"},
    {3, TKRS_V27ter_4800, RxOptions::a, "V.27ter 4800"},
    {5, TKRS_V29_7200, RxOptions::a, "V.29 7200"},
    {5, TKRS_V29_9600, RxOptions::a, "V.29 9600"},
    {9, TKRS_V17_7200, RxOptions::b, "V.17 7200"},
    {9, TKRS_V17_9600, RxOptions::b, "V.17 9600"},
    {9, TKRS_V17_12000, RxOptions::b, "V.17 12200"},
    {9, TKRS_V17_14400, RxOptions::b, "V.17 14400"},
};

// ---- receive ----

void deliver(MdmInstance *m, int event, int signal, const uint8_t *data, int length) {
    m->pushRx(m->channel, data, length, tkRxEvent(event, signal));
}

void deliverChar(MdmInstance *m, char c) {
    const uint8_t octet = static_cast<uint8_t>(c);
    deliver(m, TKRE_DATA, TKRS_DTMF, &octet, 1);
}

// Delivers a received block as A-law, converted when it came as mu-law.
void deliverAlaw(MdmInstance *m, int signal, const uint8_t *octets, int length, int codec) {
    if (codec != MDM_CODEC_ULAW) {
        deliver(m, TKRE_DATA, signal, octets, length);
        return;
    }
    uint8_t alaw[TK_MAX_RX_BLOCK];
    const int n = length < TK_MAX_RX_BLOCK ? length : TK_MAX_RX_BLOCK;
    g711utoabuf(G711_RTP_ORDER, alaw, octets, n);
    deliver(m, TKRE_DATA, signal, alaw, n);
}

int rxOptionsOf(RxOptions kind, int flags) {
    if (kind == RxOptions::none) return 0;
    int options = (flags & TKF_ATTENUATE) ? 0 : 1;
    if (kind == RxOptions::b && (flags & TKF_LONG_TRAIN)) options |= 2;
    return options;
}

void applyPendingRxMode(MdmInstance *m) {
    const int mode = m->rx.pendingMode;
    const int flags = m->rx.pendingFlags;
    m->rx.pending = 0;
    if (mode == TKM_DTMF) {
        dtmfinit(&m->rx.dtmf);
    } else if (mode >= TKM_V21_C2 && mode <= TKM_V34TCM_33600) {
        const char *name = kRxModes[0].name;  // the V.34 modes are named as V.21
        if (mdmIsModemMode(mode)) {
            const RxModeSpec &s = kRxModes[mode - TKM_V21_C2];
            m->rx.expectedResult = s.expected;
            m->rx.signal = s.signal;
            m->rx.options = rxOptionsOf(s.options, flags);
            name = s.name;
        } else {
            m->rx.signal = TKRS_V21;
        }
        m->log(m->channel, MDM_LOG_NAME, 1, "(%s) set RX to %s (%s %s %s)", "hdmSetRxModeWaiting", name,
               (flags & TKF_END_OF_MODE) ? "RESET" : "", (flags & TKF_ATTENUATE) ? "RETRAIN" : "",
               (flags & TKF_LONG_TRAIN) ? "LONG" : "");
        if (flags & TKF_END_OF_MODE) HDM_RX_Reset(&m->rx.modem, 0);
        HDM_RX_InitWaiting(&m->rx.modem);
        m->rx.state = MDM_RX_WAITING;
    }
    if (flags & TKF_HDLC)
        RxHdlcInit(&m->rx.hdlc, 0, 1, 1, 0);
    else if (flags & TKF_UART)
        RxUartInit(&m->rx.uart, 1, 8, UART_PARITY_NONE, 1, 0, 0, 0);
    m->rx.mode = mode;
    m->rx.flags = flags;
    sigBufReset(&m->rx.ring);
    sigBufReset(&m->rx.frame);
    m->rx.bitAcc = 0;
    m->rx.bitCount = 0;
}

// ---- the modem modes ----

// What a framing receiver's line event is delivered as.
int32_t lineEvent(int32_t kind) {
    switch (kind) {
    case SIGBUF_FRAME_OK: return TKRE_FRAME_OK;
    case SIGBUF_FRAME_CRC:
    case SIGBUF_FRAME_TOO_LONG: return TKRE_FRAME_CRC;
    case SIGBUF_FRAME_ABORT:
    case SIGBUF_FRAME_BREAK:
    case SIGBUF_ABORT: return TKRE_FRAME_ABORT;
    case SIGBUF_FLAGS: return TKRE_FLAGS;
    case SIGBUF_BREAK: return TKRE_BREAK;
    default: return TKRE_DATA;
    }
}

// Delivers a line event with what the frame buffer holds (a frame less its 2 FCS octets when it
// has more than 2), and empties the buffer.
void deliverLineEvent(MdmInstance *m, const char *routine, int32_t kind, bool hdlc) {
    SigBuf *f = &m->rx.frame;
    m->log(m->channel, MDM_LOG_NAME, 1, "(%s) %s", routine, sigBufKindText(kind));
    int length = sigBufUnread(f);
    if (kind == SIGBUF_FLAGS || kind == SIGBUF_ABORT || kind == SIGBUF_BREAK) length = 0;
    if (hdlc && length > 2) length -= 2;
    deliver(m, lineEvent(kind), m->rx.signal, f->read, length);
    sigBufReset(f);
}

// Runs the HDLC receiver over the bit ring and delivers what it reports; with `final` the
// receiver is then fed 3 octets of zeros so that a frame cut by the end of the carrier ends.
void flushRxHdlc(MdmInstance *m, bool final) {
    SigBuf *ring = &m->rx.ring;
    ring->kind = SIGBUF_DATA;
    while (sigBufUnread(ring) > 0) {
        const int rc = RxHdlcBuf(&m->rx.hdlc, ring, &m->rx.frame);
        if (rc == HDLC_RXR_EVENT) {
            deliverLineEvent(m, "flushRxHdlc", m->rx.frame.kind, true);
        } else if (rc == HDLC_RXR_FULL) {
            deliverLineEvent(m, "flushRxHdlc", SIGBUF_FRAME_TOO_LONG, true);
        } else {
            break;
        }
    }
    sigBufReset(ring);
    if (!final) return;
    for (int i = 0; i < kFinalOctets; i++) *ring->write++ = 0x00;
    flushRxHdlc(m, false);
}

// The same for the UART receiver, fed 3 octets of marks at the end.
void flushRxUart(MdmInstance *m, bool final) {
    SigBuf *ring = &m->rx.ring;
    ring->kind = SIGBUF_DATA;
    while (sigBufUnread(ring) > 0) {
        const int rc = RxUartBuf(&m->rx.uart, ring, &m->rx.frame);
        if (rc == UART_RXR_SYNC) {
            deliverLineEvent(m, "flushRxUart", SIGBUF_FLAGS, false);
        } else if (rc == UART_RXR_CHARS || rc == UART_RXR_FULL) {
            deliverLineEvent(m, "flushRxUart", SIGBUF_DATA, false);
        } else {
            break;
        }
    }
    sigBufReset(ring);
    if (!final) return;
    for (int i = 0; i < kFinalOctets; i++) *ring->write++ = 0xFF;
    flushRxUart(m, false);
}

// Empties the bit ring through the framing of the mode, or as raw bits.
void flushRing(MdmInstance *m, bool final) {
    if (m->rx.flags & TKF_HDLC) {
        flushRxHdlc(m, final);
    } else if (m->rx.flags & TKF_UART) {
        flushRxUart(m, final);
    } else {
        deliver(m, TKRE_DATA, m->rx.signal, m->rx.ring.read, sigBufUnread(&m->rx.ring));
        sigBufReset(&m->rx.ring);
    }
}

// A whole octet into the ring; out of line, so that the seven bits of an octet that only
// gather pay for none of its registers.
[[gnu::noinline]] void rxPutOctet(MdmInstance *m) {
    MdmRx *rx = &m->rx;
    for (int attempt = 1; sigBufRoom(&rx->ring) == 0; attempt++) {
        flushRing(m, false);
        if (attempt > kStarvationAttempts)
            m->log(m->channel, MDM_LOG_NAME, 0, "(%s) buffer starvation", "rxPutBit");
    }
    const uint8_t octet = static_cast<uint8_t>(rx->bitAcc);
    *rx->ring.write++ = octet;
    if (mdmOctetLogged(m)) m->log(m->channel, MDM_LOG_NAME, 3, "(%s) RX: %02x ", "rxPutBit", octet);
    rx->bitAcc = 0;
    rx->bitCount = 0;
}

// The modem library's bit sink: bits gather into octets, first bit most significant, and each
// octet goes into the 16-octet ring, which is emptied through the framing when it is full.
long rxPutBit(void *owner, int bit) {
    auto *m = static_cast<MdmInstance *>(owner);
    MdmRx *rx = &m->rx;
    rx->bitAcc = (rx->bitAcc << 1) | (bit & 1);
    if (++rx->bitCount >= 8) rxPutOctet(m);
    return 0;
}

// One step of a modem mode over the samples; returns the samples consumed.
int modemStep(MdmInstance *m, const int16_t *samples, int length) {
    MdmRx *rx = &m->rx;
    uint64_t used = 0;
    switch (rx->state) {
    case MDM_RX_WAITING: {
        int32_t r = HDM_RX_WaitData(&rx->modem, samples, static_cast<size_t>(length), &used);
        // The analyser's level is that of the V.21 band, which barely passes the 1300 Hz mark
        // of V.23: a weak V.23 start would stay "nothing" until the first characters had gone.
        // A mode that waits for any signal also starts on energy across the band.
        if (r < 0 && rx->expectedResult == HDM_RX_SIGNAL &&
            hdmRxMeanMagnitude(samples, static_cast<size_t>(used)) >= kBroadbandStart)
            r = HDM_RX_SIGNAL;
        if (r < 0) return static_cast<int>(used);
        if (r != rx->lastResult) {
            rx->lastResult = r;
            deliver(m, TKRE_SIGNAL_DETECTED, r >= 1 && r <= 13 ? r : 0, rx->ring.read, sigBufUnread(&rx->ring));
        }
        if (r == rx->expectedResult) {
            const bool known = mdmIsModemMode(rx->mode);
            const int32_t type = known ? rx->signal : HDM_MT_NONE;
            HDM_RX_InitDemodulation(&rx->modem, type, rx->options, rxPutBit, m);
            rx->state = MDM_RX_DEMODULATING;
            m->log(m->channel, MDM_LOG_NAME, 1, "(%s) expected signal found (%s)", "rxDatapump",
                   known ? kRxModes[rx->mode - TKM_V21_C2].name : "unkown signal");
        }
        return static_cast<int>(used);
    }
    case MDM_RX_DEMODULATING: {
        const int32_t r = HDM_RX_Demodulate(&rx->modem, samples, static_cast<size_t>(length), &used);
        if (r >= 0) return static_cast<int>(used);
        // The carrier has gone: what the framing still holds, then the loss with any raw bits.
        if (rx->flags & (TKF_HDLC | TKF_UART)) flushRing(m, true);
        deliver(m, TKRE_CARRIER_LOST, rx->signal, rx->ring.read, sigBufUnread(&rx->ring));
        sigBufReset(&rx->ring);
        rx->state = MDM_RX_IDLE;
        return static_cast<int>(used);
    }
    default:
        return length;
    }
}

void inBandDigit(MdmInstance *m, char digit) {
    // The same digit reported by a telephone event moments ago is one key press seen twice.
    if (m->rx.lastDigit == digit && m->rx.lastDigitSource == 0 && m->rx.clock - m->rx.lastDigitTime <= kDuplicateDigitWindow)
        return;
    m->rx.lastDigit = digit;
    m->rx.lastDigitSource = 1;
    m->rx.lastDigitTime = m->rx.clock;
    deliverChar(m, digit);
}

// TKM_DTMF: "V" when energy starts, each digit as it ends, "O" when the energy has gone, and
// the block itself as audio.
void dtmfStep(MdmInstance *m, const uint8_t *octets, int length, int codec) {
    int16_t samples[MDM_MAX_SAMPLES];
    const int n = length < MDM_MAX_SAMPLES ? length : MDM_MAX_SAMPLES;
    g711linbuf(codec == MDM_CODEC_ALAW ? G711_ALAW : G711_MULAW, 2, G711_RTP_ORDER, samples, octets, n);
    int at = 0;
    if (!dtmfpretestbuf(&m->rx.dtmf, samples, n, &at)) {
        const bool wasOn = m->rx.energyOn != 0;
        m->rx.energyOn = 0;
        if (wasOn) deliverChar(m, 'O');
    } else {
        const bool wasOn = m->rx.energyOn != 0;
        m->rx.energyOn = 1;
        if (!wasOn) {
            m->rx.dtmf.restart = 1;  // the first analysis block starts at the first loud sample
            deliverChar(m, 'V');
        }
        while (at < n) {
            int used = 0;
            const int digit = dtmfrxbuf(&m->rx.dtmf, samples + at, n - at, &used);
            at += used > 0 ? used : n - at;
            if (digit != 0) inBandDigit(m, static_cast<char>(digit));
        }
    }
    deliverAlaw(m, 0, octets, length, codec);
}

// One step over a received block; returns the octets consumed.
int runRx(MdmInstance *m, const uint8_t *octets, int length, int codec) {
    if (codec != MDM_CODEC_ALAW && codec != MDM_CODEC_ULAW) return length;
    if (m->rx.pending) applyPendingRxMode(m);
    const int mode = m->rx.mode;
    if (mdmIsRawMode(mode)) {
        deliverAlaw(m, TKRS_RTP + codec, octets, length, codec);
    } else if (mode == TKM_DTMF) {
        dtmfStep(m, octets, length, codec);
    } else if (mode >= TKM_V21_C2 && mode <= TKM_V34TCM_33600 && length <= MDM_MAX_SAMPLES) {
        int16_t samples[MDM_MAX_SAMPLES];
        g711linbuf(codec == MDM_CODEC_ALAW ? G711_ALAW : G711_MULAW, 1, G711_RTP_ORDER, samples, octets, length);
        return modemStep(m, samples, length);
    }
    // TKM_IDLE, TKM_DUALTONE and TKM_SILENCE pass the octets over; so do modem-mode blocks of
    // more than 800 octets and the modes from 48 on.
    return length;
}

}  // namespace

void g711PushRx(void *owner, const uint8_t *octets, int length, int codec, int /*marker*/) {
    auto *m = static_cast<MdmInstance *>(owner);
    if (m == nullptr || octets == nullptr || length <= 0) return;
    int done = 0;
    while (done < length) {
        const int used = runRx(m, octets + done, length - done, codec);
        if (used <= 0) break;
        done += used;
        m->rx.clock += used;
    }
}

void g711PushEvent(void *owner, int event) {
    auto *m = static_cast<MdmInstance *>(owner);
    if (m == nullptr || event < 0 || event > 15) return;
    const char digit = MDM_EVENT_DIGITS[event];
    // Already reported from the audio moments ago: one key press seen twice.
    if (m->rx.lastDigit == digit && m->rx.lastDigitSource == 1 && m->rx.clock - m->rx.lastDigitTime <= kDuplicateDigitWindow)
        return;
    m->rx.lastDigit = digit;
    m->rx.lastDigitSource = 0;
    m->rx.lastDigitTime = m->rx.clock;
    deliverChar(m, digit);
}


}  // namespace tarvik
