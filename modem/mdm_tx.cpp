// The modem driver's transmit path: the G.711 driver pulls octets through g711PullTx on every
// tick; the blocks at the head of the channel's transmit queue are turned into them piece by
// piece: silence, in-band DTMF or telephone events, dual-tone records, raw codec payload, and
// the modem modes, whose bits the modulator pulls through txGetBit from the HDLC, UART or
// plain-bit framing. A block counts as used (tkMdmSeekTx) only when the next one is pulled,
// after the signal made from it has been produced.

#include <cctype>
#include <cstring>

#include "modem/mdm_int.h"

namespace tarvik {
namespace {

constexpr int kSilenceUnitSamples = 200; // 25 ms

// In-band DTMF: each digit is a 60-ms pair at -12 dB per tone, then 60 ms of silence.
constexpr int kDtmfToneMs = 60;
constexpr int kDtmfLevel = -12;
constexpr int kQuietLevel = -127;  // amplitude 0
constexpr int kEventIllegal = 16;  // the telephone-event code offered for a non-digit

// TKM_DUALTONE records: frequency, level, frequency, level, duration in 25-ms units.
constexpr int kToneRecord = 5;
constexpr int kToneUnitMs = 25;
// Framing of the modem modes.
constexpr int kHdlcPreambleFlags = 64;
constexpr int kHdlcPreambleFlagsV21Long = 37;  // with the framer's own 5 and the opening flag: 43
constexpr int kHdlcIdleFlags = 5;
constexpr int kHdlcEndFlags = 7;     // the run after the last frame
constexpr int kHdlcEndOctets = 7;    // counted from the first FCS octet; the seventh is not sent
constexpr int kUartPreambleMarks = 10;
constexpr int kUartEndMarks = 7;
// Framer calls without an octet before the bit source gives up: each such call uses up a
// queued block, so only a layer that keeps queuing empty blocks could reach it.
constexpr int kFramerRounds = 1024;
// Pieces of a pull in a row that produce nothing before the rest of it becomes silence: each
// such piece changes the mode or uses up a block, so this is only a guard. It is not 2: a 0 ms
// silence record or empty blocks of other modes between two signals are such pieces in a row,
// and the signal after them must follow without a pull's worth of silence.
constexpr int kIdlePieces = 64;

// Level of the modem signals in dB below the reference, and with TKF_ATTENUATE.
constexpr int kModemLevel = 6;
constexpr int kModemLevelAttenuated = 12;

enum class Pull { same, newMode, idle };
enum class Fetch { none, same, other };

struct DtmfPair {
    char digit;
    int16_t low;
    int16_t high;
};
constexpr DtmfPair kDtmfPairs[] = {
    {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'A', 697, 1633},
    {'4', 770, 1209}, {'5', 770, 1336}, {'6', 770, 1477}, {'B', 770, 1633},
    {'7', 852, 1209}, {'8', 852, 1336}, {'9', 852, 1477}, {'C', 852, 1633},
    {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477}, {'D', 941, 1633},
};

// Modulator of each modem transmit mode, TKM_V21_C2 to TKM_V17_14400.
constexpr int32_t kTxModemType[] = {
    HDM_MT_V21,      HDM_MT_V23_1200, HDM_MT_V23_1200, HDM_MT_V27_2400,  HDM_MT_V27_4800, HDM_MT_V29_7200,
    HDM_MT_V29_9600, HDM_MT_V17_7200, HDM_MT_V17_9600, HDM_MT_V17_12000, HDM_MT_V17_14400,
};

// Modes whose samples this driver generates (the modem modes included).
bool isGeneratedMode(int mode) { return mode >= TKM_DTMF && mode <= TKM_V17_14400; }

uint8_t silenceOctet(const MdmInstance *m) { return g711zero(mdmOwnLaw(m), G711_RTP_ORDER); }

int txLeft(const MdmInstance *m) { return m->tx.block ? m->tx.fill - m->tx.offset : 0; }

uint8_t takeOctet(MdmInstance *m) {
    const uint8_t o = m->tx.data[m->tx.offset];
    m->tx.offset++;
    m->tx.consumed++;
    return o;
}

bool sameFraming(int flagsA, int flagsB) {
    return (flagsA & (TKF_HDLC | TKF_UART)) == (flagsB & (TKF_HDLC | TKF_UART));
}

// ---- transmit: the queue ----

// Reports what was used of the block in force; nothing is in force afterwards. An empty block
// is reported too, so that it never stalls the queue.
void reportUsed(MdmInstance *m) {
    if (m->tx.block && (m->tx.consumed != 0 || m->tx.offset >= m->tx.fill)) m->seekTx(m->channel, m->tx.consumed);
    m->tx.consumed = 0;
    m->tx.block = false;
    m->tx.data = nullptr;
    m->tx.fill = 0;
    m->tx.offset = 0;
}

void takeBlock(MdmInstance *m, const TkPullResult &r, const TkPullData &d) {
    m->tx.mode = r.mode;
    m->tx.flags = r.flags;
    m->tx.speedUp = r.speedUp;
    m->tx.data = d.payload;
    m->tx.fill = d.fill;
    m->tx.offset = d.readOffset;
    m->tx.block = d.payload != nullptr;
    // A queued block of mode TKM_IDLE carries nothing to send: it is used up as it is taken.
    if (r.mode == TKM_IDLE && m->tx.block) {
        m->tx.consumed += m->tx.fill - m->tx.offset;
        m->tx.offset = m->tx.fill;
    }
}

// The framer's input: what is left of the block in force, or the one count octet of a run.
void setBlockInput(MdmInstance *m, int32_t kind) {
    const int left = txLeft(m);
    sigBufSetData(&m->tx.in, left > 0 ? const_cast<uint8_t *>(m->tx.data + m->tx.offset) : nullptr, left, kind);
}

void setCountInput(MdmInstance *m, int count, int32_t kind) {
    m->tx.countOctet = static_cast<uint8_t>(count);
    sigBufSetData(&m->tx.in, &m->tx.countOctet, 1, kind);
}

int txGetBit(void *context);
int txGetOctet(void *context);

// Starts a mode found at the head of the queue.
void setupMode(MdmInstance *m, int mode, int flags) {
    if (mode == TKM_DTMF) {
        m->tx.dtmfPausePending = 0;
        m->tx.tone = TxToneState{};
    } else if (mode == TKM_DUALTONE) {
        m->tx.tone = TxToneState{};
    } else if (mode == TKM_SILENCE) {
        m->tx.silenceLeft = 0;
    } else if (mdmIsModemMode(mode)) {
        const uint32_t options = ((flags & TKF_LONG_TRAIN) ? HDM_TX_OPT_LONG_TRAIN : 0u) |
                                 ((flags & TKF_TEP) ? HDM_TX_OPT_TEP : 0u);
        const int level = (flags & TKF_ATTENUATE) ? kModemLevelAttenuated : kModemLevel;
        m->tx.modem = HdmTx{};
        HDM_TX_Init(&m->tx.modem, m, kTxModemType[mode - TKM_V21_C2], options, level, txGetBit);
        HDM_TX_SetOctetSource(&m->tx.modem, txGetOctet);
    }
    if (flags & TKF_HDLC) {
        TxHdlcInit(&m->tx.hdlc, 0, 1, 1, 3);
        const bool longV21 = mode == TKM_V21_C2 && (flags & TKF_LONG_TRAIN);
        setCountInput(m, longV21 ? kHdlcPreambleFlagsV21Long : kHdlcPreambleFlags, SIGBUF_FLAGS);
    } else {
        TxUartInit(&m->tx.uart, 1, 8, UART_PARITY_NONE, 1, 0, 0, 0, 2);
        setCountInput(m, kUartPreambleMarks, SIGBUF_FLAGS);
    }
    sigBufInit(&m->tx.out, m->tx.outBuf, MDM_TX_OUT_SIZE);
    m->tx.bitsLeft = 0;
    m->tx.framingState = MDM_FRAMING_PREAMBLE;
    m->tx.endSeqOctets = 0;
    m->tx.underrunLogged = 0;
    m->tx.uartIdleLogged = 0;
}

// Reports what was used of the block in force and takes the new head of the queue.
Pull pullTxData(MdmInstance *m) {
    TkChannel *ch = m->channel;
    reportUsed(m);
    TkPullData d{};
    const TkPullResult r = m->pullTx(ch, &d);
    Pull result;
    if (r.mode == TKM_IDLE) {
        if (!(m->tx.flags & TKF_HDLC) && !m->tx.underrunLogged) {
            m->log(ch, MDM_LOG_NAME, 1, "(%s) underrun (%s/%s)", "pullTxData", "TKM_IDLE", MdmFlagsName(r.flags).text);
            m->tx.underrunLogged = 1;
        }
        result = Pull::idle;
    } else if (r.mode == m->tx.mode && sameFraming(r.flags, m->tx.flags)) {
        result = Pull::same;
    } else {
        m->log(ch, MDM_LOG_NAME, 1, "(%s) switching to new mode (%s/%s)", "pullTxData", tkModeName(r.mode),
               MdmFlagsName(r.flags).text);
        setupMode(m, r.mode, r.flags);
        result = Pull::newMode;
    }
    takeBlock(m, r, d);
    if (result == Pull::same && (r.flags & (TKF_HDLC | TKF_UART))) {
        m->log(ch, MDM_LOG_NAME, 1, "(%s) new HDLC frame (%s/%s)", "pullTxData", tkModeName(r.mode),
               MdmFlagsName(r.flags).text);
        setBlockInput(m, SIGBUF_FRAME);
        m->tx.framingState = MDM_FRAMING_DATA;
    }
    return result;
}

// The next block for a running modem mode, after reporting the one in force. Only a block of
// the same mode and framing is taken; any other stays queued for after this mode.
Fetch fetchNext(MdmInstance *m) {
    reportUsed(m);
    TkPullData d{};
    const TkPullResult r = m->pullTx(m->channel, &d);
    if (d.payload == nullptr) return Fetch::none;
    if (r.mode != m->tx.mode || !sameFraming(r.flags, m->tx.flags)) return Fetch::other;
    takeBlock(m, r, d);
    return Fetch::same;
}

// ---- transmit: the generated modes ----

void startTone(MdmInstance *m, int freq1, int freq2, int ms, int level1, int level2) {
    TxToneInit(&m->tx.tone, txToneDesc(freq1, freq2, ms, level1, level2));
}

void startQuiet(MdmInstance *m) { startTone(m, 0, 0, kDtmfToneMs, kQuietLevel, kQuietLevel); }

int produceTone(MdmInstance *m, int16_t *samples, int len) {
    const int n = len < m->tx.tone.samplesLeft ? len : m->tx.tone.samplesLeft;
    for (int i = 0; i < n; i++) samples[i] = TxTone(&m->tx.tone);
    m->tx.tone.samplesLeft -= n;
    return n;
}

int silenceLayer(MdmInstance *m, int16_t *samples, int len) {
    while (m->tx.silenceLeft == 0) {
        if (txLeft(m) == 0) {
            if (pullTxData(m) != Pull::same) return 0;
            continue;
        }
        m->tx.silenceLeft = kSilenceUnitSamples * takeOctet(m);
    }
    const int n = len < m->tx.silenceLeft ? len : m->tx.silenceLeft;
    memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(n));
    m->tx.silenceLeft -= n;
    return n;
}

// A record's frequency: (b x 3300) >> 8 Hz; its level: -b dB as a signed 8-bit value.
int recordFreq(uint8_t b) { return (b * 3300) >> 8; }
int recordLevel(uint8_t b) { return static_cast<int8_t>(static_cast<uint8_t>(-b)); }

int dualToneLayer(MdmInstance *m, int16_t *samples, int len) {
    while (m->tx.tone.samplesLeft <= 0) {
        const int left = txLeft(m);
        if (left < kToneRecord) {
            if (left > 0) {
                // A partial record is never sent: it counts as used, so the queue moves on.
                m->log(m->channel, MDM_LOG_NAME, 1, "(%s) partial tone record of %d octets skipped", "g711Layer", left);
                m->tx.offset += left;
                m->tx.consumed += left;
            }
            if (pullTxData(m) != Pull::same) return 0;
            continue;
        }
        const uint8_t *r = m->tx.data + m->tx.offset;
        startTone(m, recordFreq(r[0]), recordFreq(r[2]), r[4] * kToneUnitMs, recordLevel(r[1]), recordLevel(r[3]));
        m->tx.offset += kToneRecord;
        m->tx.consumed += kToneRecord;
    }
    return produceTone(m, samples, len);
}

int telephoneEventCode(uint8_t c) {
    const char *p = c != 0 ? strchr(MDM_EVENT_DIGITS, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - MDM_EVENT_DIGITS) : kEventIllegal;
}

const DtmfPair *dtmfPair(uint8_t c) {
    for (const DtmfPair &p : kDtmfPairs)
        if (p.digit == c) return &p;
    return nullptr;
}

// Starts what one queued octet makes: a telephone event with in-band silence, or the digit's
// tone pair followed by a pause.
void startDigit(MdmInstance *m, uint8_t c) {
    TkChannel *ch = m->channel;
    if (m->g711->Event != nullptr && m->g711Handle != nullptr) {
        const int code = telephoneEventCode(c);
        if (m->g711->Event(m->g711Handle, code) == 0) {
            if (code == kEventIllegal) m->log(ch, MDM_LOG_NAME, 1, "(%s) illegal DTMF char %c", "g711Layer", c);
            startQuiet(m);
            return;
        }
    }
    if (const DtmfPair *p = dtmfPair(c)) {
        startTone(m, p->low, p->high, kDtmfToneMs, kDtmfLevel, kDtmfLevel);
        m->tx.dtmfPausePending = 1;
    } else if (c == 0) {
        startTone(m, 0, 0, kDtmfToneMs, kDtmfLevel, kDtmfLevel);
        m->tx.dtmfPausePending = 1;
    } else {
        m->log(ch, MDM_LOG_NAME, 1, "(%s) illegal DTMF char %c", "g711Layer", c);
        startQuiet(m);
    }
}

int dtmfLayer(MdmInstance *m, int16_t *samples, int len) {
    while (m->tx.tone.samplesLeft <= 0) {
        if (m->tx.dtmfPausePending) {
            m->tx.dtmfPausePending = 0;
            startQuiet(m);
        } else if (txLeft(m) > 0) {
            startDigit(m, static_cast<uint8_t>(toupper(takeOctet(m))));
        } else if (pullTxData(m) == Pull::same) {
            startQuiet(m);  // before the new block's first digit
        } else {
            return 0;
        }
    }
    return produceTone(m, samples, len);
}

int modemLayer(MdmInstance *m, int16_t *samples, int len) {
    int32_t written = 0;
    const int rc = HDM_TX_Modulate(&m->tx.modem, samples, len, &written);
    if (rc == HDM_TX_MORE) return written;
    if (rc == HDM_TX_DONE) {
        // The modem has sent its closing sequence; the last block is reported at the next pull.
        m->tx.mode = TKM_IDLE;
        m->tx.flags = 0;
        return written;
    }
    if (rc != HDM_TX_FAILED)
        m->log(m->channel, MDM_LOG_NAME, 0, "(%s) HDM_TX_Modulate returned %d", "txDatapump", rc);
    return 0;
}

// Samples of the generated mode in force, up to len; 0 when the mode has changed or the queue
// has run dry.
int g711Layer(MdmInstance *m, int16_t *samples, int len) {
    switch (m->tx.mode) {
    case TKM_DTMF: return dtmfLayer(m, samples, len);
    case TKM_DUALTONE: return dualToneLayer(m, samples, len);
    case TKM_SILENCE: return silenceLayer(m, samples, len);
    default: break;
    }
    if (mdmIsModemMode(m->tx.mode)) return modemLayer(m, samples, len);
    memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(len));
    return len;
}

// ---- transmit: the bit source of the modem modes ----

void logTxOctet(MdmInstance *m, const char *routine, int octet) {
    if (mdmOctetLogged(m)) m->log(m->channel, MDM_LOG_NAME, 3, "(%s) TX: %02x ", routine, octet);
}

// The HDLC framer has used up its input.
void hdlcInputUsed(MdmInstance *m) {
    TkChannel *ch = m->channel;
    switch (m->tx.framingState) {
    case MDM_FRAMING_PREAMBLE:
        m->log(ch, MDM_LOG_NAME, 1, "(%s) pre-flags send, sending first frame (%s/%s)", "hdlcGetByte",
               tkModeName(m->tx.mode), MdmFlagsName(m->tx.flags).text);
        setBlockInput(m, SIGBUF_FRAME);
        m->tx.framingState = MDM_FRAMING_DATA;
        return;
    case MDM_FRAMING_DATA: {
        const int used = static_cast<int>(m->tx.in.read - m->tx.in.begin);
        m->tx.offset += used;
        m->tx.consumed += used;
        [[fallthrough]];
    }
    case MDM_FRAMING_IDLE_FLAGS:
        break;
    default:
        return;  // the end sequence runs on
    }
    if (m->tx.flags & TKF_END_OF_MODE) {
        m->tx.framingState = MDM_FRAMING_HDLC_END;
        setCountInput(m, kHdlcEndFlags, SIGBUF_FLAGS);
        m->tx.endSeqOctets = 0;
        m->log(ch, MDM_LOG_NAME, 1, "(%s) end of mode flag sequence (%s/%s)", "hdlcGetByte", tkModeName(m->tx.mode),
               MdmFlagsName(m->tx.flags).text);
        return;
    }
    const int was = m->tx.framingState;
    switch (fetchNext(m)) {
    case Fetch::none:
        // Logged as the streaming starts, not for every run of flags while it lasts.
        if (was != MDM_FRAMING_IDLE_FLAGS)
            m->log(ch, MDM_LOG_NAME, 1, "(%s) HDLC flag streaming on empty queue (%s/%s)", "hdlcGetByte", "TKM_IDLE",
                   MdmFlagsName(m->tx.flags).text);
        m->tx.framingState = MDM_FRAMING_IDLE_FLAGS;
        setCountInput(m, kHdlcIdleFlags, SIGBUF_FLAGS);
        return;
    case Fetch::same:
        m->log(ch, MDM_LOG_NAME, 1, "(%s) next HDLC frame (%s/%s)", "hdlcGetByte", tkModeName(m->tx.mode),
               MdmFlagsName(m->tx.flags).text);
        setBlockInput(m, SIGBUF_FRAME);
        m->tx.framingState = MDM_FRAMING_DATA;
        return;
    case Fetch::other:
        m->log(ch, MDM_LOG_NAME, 0, "(%s) mode change in modem without properly ending previous mode", "hdlcGetByte");
        m->tx.framingState = MDM_FRAMING_HDLC_END;
        setCountInput(m, kHdlcEndFlags, SIGBUF_FLAGS);
        m->tx.endSeqOctets = 0;
        return;
    }
}

int hdlcGetByte(MdmInstance *m) {
    for (int round = 0; round < kFramerRounds; round++) {
        if (sigBufUnread(&m->tx.out) > 0) {
            if (m->tx.framingState == MDM_FRAMING_HDLC_END && ++m->tx.endSeqOctets == kHdlcEndOctets) {
                m->log(m->channel, MDM_LOG_NAME, 1, "(%s) end of mode processing done (%s/%s)", "hdlcGetByte",
                       tkModeName(m->tx.mode), MdmFlagsName(m->tx.flags).text);
                m->tx.endSeqOctets = 0;
                return HDM_TX_BIT_END;
            }
            const uint8_t o = *m->tx.out.read++;
            logTxOctet(m, "hdlcGetByte", o);
            return o;
        }
        sigBufReset(&m->tx.out);
        if (TxHdlcBuf(&m->tx.hdlc, &m->tx.in, &m->tx.out) == HDLC_TXR_USED) hdlcInputUsed(m);
    }
    m->log(m->channel, MDM_LOG_NAME, 0, "(%s) bug, no bits in txByte after buffer read", "txGetBit");
    return HDM_TX_BIT_ERROR;
}

// The UART framer has used up its input.
void uartInputUsed(MdmInstance *m) {
    TkChannel *ch = m->channel;
    if (m->tx.framingState == MDM_FRAMING_PREAMBLE) {
        m->log(ch, MDM_LOG_NAME, 1, "(%s) pre-flags send, sending first frame (%s/%s)", "uartGetByte",
               tkModeName(m->tx.mode), MdmFlagsName(m->tx.flags).text);
        setBlockInput(m, SIGBUF_DATA);
        m->tx.framingState = MDM_FRAMING_DATA;
        return;
    }
    if (m->tx.framingState != MDM_FRAMING_DATA) return;
    const int used = static_cast<int>(m->tx.in.read - m->tx.in.begin);
    m->tx.offset += used;
    m->tx.consumed += used;
    m->tx.in.begin = m->tx.in.read;
    if (m->tx.flags & TKF_END_OF_MODE) {
        m->tx.framingState = MDM_FRAMING_UART_END;
        setCountInput(m, kUartEndMarks, SIGBUF_END);
        m->log(ch, MDM_LOG_NAME, 1, "(%s) end of mode mark sequence (%s/%s)", "uartGetByte", tkModeName(m->tx.mode),
               MdmFlagsName(m->tx.flags).text);
        return;
    }
    switch (fetchNext(m)) {
    case Fetch::none:
        // The framer sends one mark octet for each call on its empty input; the queue is asked
        // again before each.
        if (!m->tx.uartIdleLogged) {
            m->log(ch, MDM_LOG_NAME, 1, "(%s) UART idle mark streaming on empty queue (%s/%s)", "uartGetByte",
                   "TKM_IDLE", MdmFlagsName(m->tx.flags).text);
            m->tx.uartIdleLogged = 1;
        }
        setBlockInput(m, SIGBUF_DATA);
        return;
    case Fetch::same:
        m->log(ch, MDM_LOG_NAME, 1, "(%s) next UART data (%s/%s)", "uartGetByte", tkModeName(m->tx.mode),
               MdmFlagsName(m->tx.flags).text);
        setBlockInput(m, SIGBUF_DATA);
        return;
    case Fetch::other:
        m->log(ch, MDM_LOG_NAME, 0, "(%s) mode change in UART without properly ending previous mode", "uartGetByte");
        m->log(ch, MDM_LOG_NAME, 1, "(%s) unexpected new mode turn off, send mark sequence (%s/%s)", "uartGetByte",
               tkModeName(m->tx.mode), MdmFlagsName(m->tx.flags).text);
        m->tx.framingState = MDM_FRAMING_UART_END;
        setCountInput(m, kUartEndMarks, SIGBUF_END);
        return;
    }
}

int uartGetByte(MdmInstance *m) {
    for (int round = 0; round < kFramerRounds; round++) {
        if (sigBufUnread(&m->tx.out) > 0) {
            const uint8_t o = *m->tx.out.read++;
            logTxOctet(m, "uartGetByte", o);
            return o;
        }
        sigBufReset(&m->tx.out);
        const int rc = TxUartBuf(&m->tx.uart, &m->tx.in, &m->tx.out);
        if (m->tx.framingState == MDM_FRAMING_UART_END && rc == UART_TXR_USED && sigBufUnread(&m->tx.out) == 0) {
            // The closing marks have all been handed out.
            m->log(m->channel, MDM_LOG_NAME, 1, "(%s) end of mode processing done (%s/%s)", "uartGetByte",
                   tkModeName(m->tx.mode), MdmFlagsName(m->tx.flags).text);
            return HDM_TX_BIT_END;
        }
        if (rc == UART_TXR_USED) uartInputUsed(m);
    }
    m->log(m->channel, MDM_LOG_NAME, 0, "(%s) bug, no bits in txByte after buffer read", "txGetBit");
    return HDM_TX_BIT_ERROR;
}

// Plain bits: the blocks' octets one after the other. The last block of the transmission
// carries TKF_END_OF_MODE; a plain transmission must not run dry before it.
int transGetByte(MdmInstance *m) {
    for (;;) {
        if (txLeft(m) > 0) {
            const uint8_t o = takeOctet(m);
            logTxOctet(m, "transGetByte", o);
            return o;
        }
        if (m->tx.flags & TKF_END_OF_MODE) return HDM_TX_BIT_END;
        if (fetchNext(m) != Fetch::same) {
            m->log(m->channel, MDM_LOG_NAME, 0, "(%s) mode change in modem without end of mode in previous data",
                   "transGetByte");
            return HDM_TX_BIT_ERROR;
        }
        // An empty block of the same mode is used up by the next round.
    }
}

// The next octet from the framing of the mode, or its negative end.
int nextOctet(MdmInstance *m) {
    if (m->tx.flags & TKF_HDLC) return hdlcGetByte(m);
    if (m->tx.flags & TKF_UART) return uartGetByte(m);
    return transGetByte(m);
}

// The modem library's octet source: the octets whose bits txGetBit hands out one by one.
int txGetOctet(void *context) {
    auto *m = static_cast<MdmInstance *>(context);
    if (m == nullptr) return HDM_TX_BIT_ERROR;
    return nextOctet(m);
}

// The modem library's bit source: the next bit of the mode in force, first bit of each octet
// most significant; HDM_TX_BIT_END at the end of the mode, HDM_TX_BIT_ERROR on failure.
// The next octet from the framing of the mode, or its negative end; out of line, so that the
// seven bits of an octet that only shift pay for none of its registers.
[[gnu::noinline]] int txNextOctet(MdmInstance *m) {
    const int octet = nextOctet(m);
    if (octet < 0) return octet;
    m->tx.octet = octet;
    m->tx.bitsLeft = 8;
    return octet;
}

int txGetBit(void *context) {
    auto *m = static_cast<MdmInstance *>(context);
    if (m == nullptr) return HDM_TX_BIT_ERROR;
    if (m->tx.bitsLeft == 0) {
        const int octet = txNextOctet(m);
        if (octet < 0) return octet;
    }
    m->tx.bitsLeft--;
    return (m->tx.octet >> m->tx.bitsLeft) & 1;
}

}  // namespace

int g711PullTx(void *owner, uint8_t *out, int count, int *codec) {
    auto *m = static_cast<MdmInstance *>(owner);
    if (m == nullptr || out == nullptr || count <= 0) return 0;
    const int n = count < MDM_MAX_SAMPLES ? count : MDM_MAX_SAMPLES;
    // The framework frees queued blocks when a session ends; never read a block it has dropped.
    if (m->tx.block && !tkTxHeadIs(m->channel, m->tx.data)) {
        m->tx.block = false;
        m->tx.data = nullptr;
        m->tx.consumed = 0;
        m->tx.mode = TKM_IDLE;
        m->tx.flags = 0;
    }
    int16_t samples[MDM_MAX_SAMPLES];
    int pos = 0, idlePieces = 0;
    *codec = mdmOwnCodec(m);
    while (pos < n) {
        const int mode = m->tx.mode;
        const int before = pos;
        if (mode == TKM_IDLE) {
            memset(out + pos, silenceOctet(m), static_cast<size_t>(n - pos));
            pos = n;
            pullTxData(m);  // a block queued meanwhile starts with the next request
            *codec = mdmOwnCodec(m);
            break;
        }
        if (mdmIsRawMode(mode)) {
            const int left = txLeft(m);
            if (left == 0) {
                pullTxData(m);
            } else {
                const int take = left < n - pos ? left : n - pos;
                const uint8_t *src = m->tx.data + m->tx.offset;
                if (mode == TKM_RTP + MDM_CODEC_ALAW && !m->preferAlaw) {
                    g711atoubuf(G711_RTP_ORDER, out + pos, src, take);
                    *codec = MDM_CODEC_ULAW;
                } else {
                    memcpy(out + pos, src, static_cast<size_t>(take));
                    *codec = mode - TKM_RTP;
                }
                m->tx.offset += take;
                m->tx.consumed += take;
                pos += take;
            }
        } else if (isGeneratedMode(mode)) {
            const int produced = g711Layer(m, samples, n - pos);
            ling711buf(mdmOwnLaw(m), 2, G711_RTP_ORDER, out + pos, samples, produced);
            *codec = mdmOwnCodec(m);
            pos += produced;
        } else {
            // The V.34 modes and the modes from 48 on are not sent: used up, the line stays quiet.
            m->tx.consumed += txLeft(m);
            m->tx.offset = m->tx.fill;
            pullTxData(m);
        }
        if (pos == before) {
            // Each piece without an octet uses up a block or changes the mode; this only bounds it.
            if (++idlePieces >= kIdlePieces) {
                memset(out + pos, silenceOctet(m), static_cast<size_t>(n - pos));
                *codec = mdmOwnCodec(m);
                pos = n;
            }
        } else {
            idlePieces = 0;
        }
    }
    if (count > n) memset(out + n, silenceOctet(m), static_cast<size_t>(count - n));
    return 0;
}

}  // namespace tarvik
