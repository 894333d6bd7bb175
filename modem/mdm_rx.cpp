// The modem driver's receive path: the G.711 driver hands up each received block through
// g711PushRx and each RFC 4733 event through g711PushEvent. The block is read by the receive
// mode in force, which a layer's DRVCTL_SET_RX_MODE sets for the next block: raw payload as
// A-law, DTMF digits with energy reports, and the modem modes, which are set up and wait for
// their signal.

#include <cstring>

#include "modem/mdm_int.h"

namespace tarvik {
namespace {

constexpr int64_t kDuplicateDigitWindow = 6400;  // samples: 0.8 s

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
        // The modem receivers (signal analyser and demodulators) are not in this build: the
        // mode waits for its signal and nothing is demodulated.
        m->rx.state = MDM_RX_WAITING;
    }
    if (flags & TKF_HDLC)
        RxHdlcInit(&m->rx.hdlc, 0, 1, 1, 0);
    else if (flags & TKF_UART)
        RxUartInit(&m->rx.uart, 1, 8, UART_PARITY_NONE, 1, 0, 0, 0);
    m->rx.mode = mode;
    m->rx.flags = flags;
    m->rx.bitAcc = 0;
    m->rx.bitCount = 0;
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
    }
    // TKM_IDLE, TKM_DUALTONE and TKM_SILENCE pass the octets over; so do the modem modes until
    // the modem receivers join the build, and the modes from 48 on.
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
