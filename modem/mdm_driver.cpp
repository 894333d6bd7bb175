#include "modem/mdm_driver.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "engine/data_path.h"
#include "modem/g711.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

constexpr int kLogName = 2;  // the modem driver's log name index
constexpr int kCodecAlaw = 4;
constexpr int kCodecUlaw = 5;
constexpr int kRawFirst = TKM_RTP;       // 29: raw payload of codec 0
constexpr int kRawLast = TKM_RTP + 18;   // 47
constexpr int kSilenceUnitSamples = 200; // 25 ms
constexpr int64_t kDuplicateDigitWindow = 6400;  // samples: 0.8 s
constexpr char kEventDigits[] = "0123456789*#ABCD";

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

const TkG711Driver *const kG711Drivers[] = {&rtpDriver, &fileDriver, &loopDriver};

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

// The flags as the log lines show them; the text lives as long as the full expression.
struct FlagsName {
    char text[96];
    explicit FlagsName(int flags) { tkFlagsText(flags, text, sizeof text); }
};

bool isRawMode(int mode) { return mode >= kRawFirst && mode <= kRawLast; }
bool isModemMode(int mode) { return mode >= TKM_V21_C2 && mode <= TKM_V17_14400; }
// Modes whose samples this driver generates (the modem modes included).
bool isGeneratedMode(int mode) { return mode >= TKM_DTMF && mode <= TKM_V17_14400; }

int ownCodec(const MdmInstance *m) { return m->preferAlaw ? kCodecAlaw : kCodecUlaw; }
int ownLaw(const MdmInstance *m) { return m->preferAlaw ? G711_ALAW : G711_MULAW; }

uint8_t silenceOctet(const MdmInstance *m) { return g711zero(ownLaw(m), G711_RTP_ORDER); }

int txLeft(const MdmInstance *m) { return m->txBlock ? m->txFill - m->txOffset : 0; }

uint8_t takeOctet(MdmInstance *m) {
    const uint8_t o = m->txData[m->txOffset];
    m->txOffset++;
    m->txConsumed++;
    return o;
}

bool sameFraming(int flagsA, int flagsB) {
    return (flagsA & (TKF_HDLC | TKF_UART)) == (flagsB & (TKF_HDLC | TKF_UART));
}

// ---- transmit: the queue ----

// Reports what was used of the block in force; nothing is in force afterwards. An empty block
// is reported too, so that it never stalls the queue.
void reportUsed(MdmInstance *m) {
    if (m->txBlock && (m->txConsumed != 0 || m->txOffset >= m->txFill)) m->seekTx(m->channel, m->txConsumed);
    m->txConsumed = 0;
    m->txBlock = false;
    m->txData = nullptr;
    m->txFill = 0;
    m->txOffset = 0;
}

void takeBlock(MdmInstance *m, const TkPullResult &r, const TkPullData &d) {
    m->txMode = r.mode;
    m->txFlags = r.flags;
    m->speedUp = r.speedUp;
    m->txData = d.payload;
    m->txFill = d.fill;
    m->txOffset = d.readOffset;
    m->txBlock = d.payload != nullptr;
    // A queued block of mode TKM_IDLE carries nothing to send: it is used up as it is taken.
    if (r.mode == TKM_IDLE && m->txBlock) {
        m->txConsumed += m->txFill - m->txOffset;
        m->txOffset = m->txFill;
    }
}

// The framer's input: what is left of the block in force, or the one count octet of a run.
void setBlockInput(MdmInstance *m, int32_t kind) {
    const int left = txLeft(m);
    sigBufSetData(&m->txIn, left > 0 ? const_cast<uint8_t *>(m->txData + m->txOffset) : nullptr, left, kind);
}

void setCountInput(MdmInstance *m, int count, int32_t kind) {
    m->countOctet = static_cast<uint8_t>(count);
    sigBufSetData(&m->txIn, &m->countOctet, 1, kind);
}

int txGetBit(void *context);

// Starts a mode found at the head of the queue.
void setupMode(MdmInstance *m, int mode, int flags) {
    if (mode == TKM_DTMF) {
        m->dtmfPausePending = 0;
        m->tone = TxToneState{};
    } else if (mode == TKM_DUALTONE) {
        m->tone = TxToneState{};
    } else if (mode == TKM_SILENCE) {
        m->silenceLeft = 0;
    } else if (isModemMode(mode)) {
        const uint32_t options = ((flags & TKF_LONG_TRAIN) ? HDM_TX_OPT_LONG_TRAIN : 0u) |
                                 ((flags & TKF_TEP) ? HDM_TX_OPT_TEP : 0u);
        const int level = (flags & TKF_ATTENUATE) ? kModemLevelAttenuated : kModemLevel;
        m->txModem = HdmTx{};
        HDM_TX_Init(&m->txModem, m, kTxModemType[mode - TKM_V21_C2], options, level, txGetBit);
    }
    if (flags & TKF_HDLC) {
        TxHdlcInit(&m->txHdlc, 0, 1, 1, 3);
        const bool longV21 = mode == TKM_V21_C2 && (flags & TKF_LONG_TRAIN);
        setCountInput(m, longV21 ? kHdlcPreambleFlagsV21Long : kHdlcPreambleFlags, SIGBUF_FLAGS);
    } else {
        TxUartInit(&m->txUart, 1, 8, UART_PARITY_NONE, 1, 0, 0, 0, 2);
        setCountInput(m, kUartPreambleMarks, SIGBUF_FLAGS);
    }
    sigBufInit(&m->txOut, m->txOutBuf, MDM_TX_OUT_SIZE);
    m->txBitsLeft = 0;
    m->framingState = MDM_FRAMING_PREAMBLE;
    m->endSeqOctets = 0;
    m->underrunLogged = 0;
    m->uartIdleLogged = 0;
}

// Reports what was used of the block in force and takes the new head of the queue.
Pull pullTxData(MdmInstance *m) {
    TkChannel *ch = m->channel;
    reportUsed(m);
    TkPullData d{};
    const TkPullResult r = m->pullTx(ch, &d);
    Pull result;
    if (r.mode == TKM_IDLE) {
        if (!(m->txFlags & TKF_HDLC) && !m->underrunLogged) {
            m->log(ch, kLogName, 1, "(%s) underrun (%s/%s)", "pullTxData", "TKM_IDLE", FlagsName(r.flags).text);
            m->underrunLogged = 1;
        }
        result = Pull::idle;
    } else if (r.mode == m->txMode && sameFraming(r.flags, m->txFlags)) {
        result = Pull::same;
    } else {
        m->log(ch, kLogName, 1, "(%s) switching to new mode (%s/%s)", "pullTxData", tkModeName(r.mode),
               FlagsName(r.flags).text);
        setupMode(m, r.mode, r.flags);
        result = Pull::newMode;
    }
    takeBlock(m, r, d);
    if (result == Pull::same && (r.flags & (TKF_HDLC | TKF_UART))) {
        m->log(ch, kLogName, 1, "(%s) new HDLC frame (%s/%s)", "pullTxData", tkModeName(r.mode),
               FlagsName(r.flags).text);
        setBlockInput(m, SIGBUF_FRAME);
        m->framingState = MDM_FRAMING_DATA;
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
    if (r.mode != m->txMode || !sameFraming(r.flags, m->txFlags)) return Fetch::other;
    takeBlock(m, r, d);
    return Fetch::same;
}

// ---- transmit: the generated modes ----

void startTone(MdmInstance *m, int freq1, int freq2, int ms, int level1, int level2) {
    TxToneInit(&m->tone, txToneDesc(freq1, freq2, ms, level1, level2));
}

void startQuiet(MdmInstance *m) { startTone(m, 0, 0, kDtmfToneMs, kQuietLevel, kQuietLevel); }

int produceTone(MdmInstance *m, int16_t *samples, int len) {
    const int n = len < m->tone.samplesLeft ? len : m->tone.samplesLeft;
    for (int i = 0; i < n; i++) samples[i] = TxTone(&m->tone);
    m->tone.samplesLeft -= n;
    return n;
}

int silenceLayer(MdmInstance *m, int16_t *samples, int len) {
    while (m->silenceLeft == 0) {
        if (txLeft(m) == 0) {
            if (pullTxData(m) != Pull::same) return 0;
            continue;
        }
        m->silenceLeft = kSilenceUnitSamples * takeOctet(m);
    }
    const int n = len < m->silenceLeft ? len : m->silenceLeft;
    memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(n));
    m->silenceLeft -= n;
    return n;
}

// A record's frequency: (b x 3300) >> 8 Hz; its level: -b dB as a signed 8-bit value.
int recordFreq(uint8_t b) { return (b * 3300) >> 8; }
int recordLevel(uint8_t b) { return static_cast<int8_t>(static_cast<uint8_t>(-b)); }

int dualToneLayer(MdmInstance *m, int16_t *samples, int len) {
    while (m->tone.samplesLeft <= 0) {
        const int left = txLeft(m);
        if (left < kToneRecord) {
            if (left > 0) {
                // A partial record is never sent: it counts as used, so the queue moves on.
                m->log(m->channel, kLogName, 1, "(%s) partial tone record of %d octets skipped", "g711Layer", left);
                m->txOffset += left;
                m->txConsumed += left;
            }
            if (pullTxData(m) != Pull::same) return 0;
            continue;
        }
        const uint8_t *r = m->txData + m->txOffset;
        startTone(m, recordFreq(r[0]), recordFreq(r[2]), r[4] * kToneUnitMs, recordLevel(r[1]), recordLevel(r[3]));
        m->txOffset += kToneRecord;
        m->txConsumed += kToneRecord;
    }
    return produceTone(m, samples, len);
}

int telephoneEventCode(uint8_t c) {
    const char *p = c != 0 ? strchr(kEventDigits, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - kEventDigits) : kEventIllegal;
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
            if (code == kEventIllegal) m->log(ch, kLogName, 1, "(%s) illegal DTMF char %c", "g711Layer", c);
            startQuiet(m);
            return;
        }
    }
    if (const DtmfPair *p = dtmfPair(c)) {
        startTone(m, p->low, p->high, kDtmfToneMs, kDtmfLevel, kDtmfLevel);
        m->dtmfPausePending = 1;
    } else if (c == 0) {
        startTone(m, 0, 0, kDtmfToneMs, kDtmfLevel, kDtmfLevel);
        m->dtmfPausePending = 1;
    } else {
        m->log(ch, kLogName, 1, "(%s) illegal DTMF char %c", "g711Layer", c);
        startQuiet(m);
    }
}

int dtmfLayer(MdmInstance *m, int16_t *samples, int len) {
    while (m->tone.samplesLeft <= 0) {
        if (m->dtmfPausePending) {
            m->dtmfPausePending = 0;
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
    const int rc = HDM_TX_Modulate(&m->txModem, samples, len, &written);
    if (rc == 1) return written;
    if (rc == 0) {
        // The modem has sent its closing sequence; the last block is reported at the next pull.
        m->txMode = TKM_IDLE;
        m->txFlags = 0;
        return written;
    }
    if (rc != -1)
        m->log(m->channel, kLogName, 0, "(%s) HDM_TX_Modulate returned %d", "txDatapump", rc);
    return 0;
}

// Samples of the generated mode in force, up to len; 0 when the mode has changed or the queue
// has run dry.
int g711Layer(MdmInstance *m, int16_t *samples, int len) {
    switch (m->txMode) {
    case TKM_DTMF: return dtmfLayer(m, samples, len);
    case TKM_DUALTONE: return dualToneLayer(m, samples, len);
    case TKM_SILENCE: return silenceLayer(m, samples, len);
    default: break;
    }
    if (isModemMode(m->txMode)) return modemLayer(m, samples, len);
    memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(len));
    return len;
}

// ---- transmit: the bit source of the modem modes ----

void logTxOctet(MdmInstance *m, const char *routine, int octet) {
    m->log(m->channel, kLogName, 3, "(%s) TX: %02x ", routine, octet);
}

// The HDLC framer has used up its input.
void hdlcInputUsed(MdmInstance *m) {
    TkChannel *ch = m->channel;
    switch (m->framingState) {
    case MDM_FRAMING_PREAMBLE:
        m->log(ch, kLogName, 1, "(%s) pre-flags send, sending first frame (%s/%s)", "hdlcGetByte",
               tkModeName(m->txMode), FlagsName(m->txFlags).text);
        setBlockInput(m, SIGBUF_FRAME);
        m->framingState = MDM_FRAMING_DATA;
        return;
    case MDM_FRAMING_DATA: {
        const int used = static_cast<int>(m->txIn.read - m->txIn.begin);
        m->txOffset += used;
        m->txConsumed += used;
        [[fallthrough]];
    }
    case MDM_FRAMING_IDLE_FLAGS:
        break;
    default:
        return;  // the end sequence runs on
    }
    if (m->txFlags & TKF_END_OF_MODE) {
        m->framingState = MDM_FRAMING_HDLC_END;
        setCountInput(m, kHdlcEndFlags, SIGBUF_FLAGS);
        m->endSeqOctets = 0;
        m->log(ch, kLogName, 1, "(%s) end of mode flag sequence (%s/%s)", "hdlcGetByte", tkModeName(m->txMode),
               FlagsName(m->txFlags).text);
        return;
    }
    const int was = m->framingState;
    switch (fetchNext(m)) {
    case Fetch::none:
        // Logged as the streaming starts, not for every run of flags while it lasts.
        if (was != MDM_FRAMING_IDLE_FLAGS)
            m->log(ch, kLogName, 1, "(%s) HDLC flag streaming on empty queue (%s/%s)", "hdlcGetByte", "TKM_IDLE",
                   FlagsName(m->txFlags).text);
        m->framingState = MDM_FRAMING_IDLE_FLAGS;
        setCountInput(m, kHdlcIdleFlags, SIGBUF_FLAGS);
        return;
    case Fetch::same:
        m->log(ch, kLogName, 1, "(%s) next HDLC frame (%s/%s)", "hdlcGetByte", tkModeName(m->txMode),
               FlagsName(m->txFlags).text);
        setBlockInput(m, SIGBUF_FRAME);
        m->framingState = MDM_FRAMING_DATA;
        return;
    case Fetch::other:
        m->log(ch, kLogName, 0, "(%s) mode change in modem without properly ending previous mode", "hdlcGetByte");
        m->framingState = MDM_FRAMING_HDLC_END;
        setCountInput(m, kHdlcEndFlags, SIGBUF_FLAGS);
        m->endSeqOctets = 0;
        return;
    }
}

int hdlcGetByte(MdmInstance *m) {
    for (int round = 0; round < kFramerRounds; round++) {
        if (sigBufUnread(&m->txOut) > 0) {
            if (m->framingState == MDM_FRAMING_HDLC_END && ++m->endSeqOctets == kHdlcEndOctets) {
                m->log(m->channel, kLogName, 1, "(%s) end of mode processing done (%s/%s)", "hdlcGetByte",
                       tkModeName(m->txMode), FlagsName(m->txFlags).text);
                m->endSeqOctets = 0;
                return HDM_TX_BIT_END;
            }
            const uint8_t o = *m->txOut.read++;
            logTxOctet(m, "hdlcGetByte", o);
            return o;
        }
        sigBufReset(&m->txOut);
        if (TxHdlcBuf(&m->txHdlc, &m->txIn, &m->txOut) == 2) hdlcInputUsed(m);
    }
    m->log(m->channel, kLogName, 0, "(%s) bug, no bits in txByte after buffer read", "txGetBit");
    return HDM_TX_BIT_ERROR;
}

// The UART framer has used up its input.
void uartInputUsed(MdmInstance *m) {
    TkChannel *ch = m->channel;
    if (m->framingState == MDM_FRAMING_PREAMBLE) {
        m->log(ch, kLogName, 1, "(%s) pre-flags send, sending first frame (%s/%s)", "uartGetByte",
               tkModeName(m->txMode), FlagsName(m->txFlags).text);
        setBlockInput(m, SIGBUF_DATA);
        m->framingState = MDM_FRAMING_DATA;
        return;
    }
    if (m->framingState != MDM_FRAMING_DATA) return;
    const int used = static_cast<int>(m->txIn.read - m->txIn.begin);
    m->txOffset += used;
    m->txConsumed += used;
    m->txIn.begin = m->txIn.read;
    if (m->txFlags & TKF_END_OF_MODE) {
        m->framingState = MDM_FRAMING_UART_END;
        setCountInput(m, kUartEndMarks, SIGBUF_END);
        m->log(ch, kLogName, 1, "(%s) end of mode mark sequence (%s/%s)", "uartGetByte", tkModeName(m->txMode),
               FlagsName(m->txFlags).text);
        return;
    }
    switch (fetchNext(m)) {
    case Fetch::none:
        // The framer sends one mark octet for each call on its empty input; the queue is asked
        // again before each.
        if (!m->uartIdleLogged) {
            m->log(ch, kLogName, 1, "(%s) UART idle mark streaming on empty queue (%s/%s)", "uartGetByte",
                   "TKM_IDLE", FlagsName(m->txFlags).text);
            m->uartIdleLogged = 1;
        }
        setBlockInput(m, SIGBUF_DATA);
        return;
    case Fetch::same:
        m->log(ch, kLogName, 1, "(%s) next UART data (%s/%s)", "uartGetByte", tkModeName(m->txMode),
               FlagsName(m->txFlags).text);
        setBlockInput(m, SIGBUF_DATA);
        return;
    case Fetch::other:
        m->log(ch, kLogName, 0, "(%s) mode change in UART without properly ending previous mode", "uartGetByte");
        m->log(ch, kLogName, 1, "(%s) unexpected new mode turn off, send mark sequence (%s/%s)", "uartGetByte",
               tkModeName(m->txMode), FlagsName(m->txFlags).text);
        m->framingState = MDM_FRAMING_UART_END;
        setCountInput(m, kUartEndMarks, SIGBUF_END);
        return;
    }
}

int uartGetByte(MdmInstance *m) {
    for (int round = 0; round < kFramerRounds; round++) {
        if (sigBufUnread(&m->txOut) > 0) {
            const uint8_t o = *m->txOut.read++;
            logTxOctet(m, "uartGetByte", o);
            return o;
        }
        sigBufReset(&m->txOut);
        const int rc = TxUartBuf(&m->txUart, &m->txIn, &m->txOut);
        if (m->framingState == MDM_FRAMING_UART_END && rc == 2 && sigBufUnread(&m->txOut) == 0) {
            // The closing marks have all been handed out.
            m->log(m->channel, kLogName, 1, "(%s) end of mode processing done (%s/%s)", "uartGetByte",
                   tkModeName(m->txMode), FlagsName(m->txFlags).text);
            return HDM_TX_BIT_END;
        }
        if (rc == 2) uartInputUsed(m);
    }
    m->log(m->channel, kLogName, 0, "(%s) bug, no bits in txByte after buffer read", "txGetBit");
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
        if (m->txFlags & TKF_END_OF_MODE) return HDM_TX_BIT_END;
        if (fetchNext(m) != Fetch::same) {
            m->log(m->channel, kLogName, 0, "(%s) mode change in modem without end of mode in previous data",
                   "transGetByte");
            return HDM_TX_BIT_ERROR;
        }
        // An empty block of the same mode is used up by the next round.
    }
}

// The modem library's bit source: the next bit of the mode in force, first bit of each octet
// most significant; HDM_TX_BIT_END at the end of the mode, HDM_TX_BIT_ERROR on failure.
int txGetBit(void *context) {
    auto *m = static_cast<MdmInstance *>(context);
    if (m == nullptr) return HDM_TX_BIT_ERROR;
    if (m->txBitsLeft == 0) {
        int octet;
        if (m->txFlags & TKF_HDLC)
            octet = hdlcGetByte(m);
        else if (m->txFlags & TKF_UART)
            octet = uartGetByte(m);
        else
            octet = transGetByte(m);
        if (octet < 0) return octet;
        m->txOctet = octet;
        m->txBitsLeft = 8;
    }
    m->txBitsLeft--;
    return (m->txOctet >> m->txBitsLeft) & 1;
}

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
    if (codec != kCodecUlaw) {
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
    const int mode = m->pendingMode;
    const int flags = m->pendingFlags;
    m->pending = 0;
    if (mode == TKM_DTMF) {
        dtmfinit(&m->dtmf);
    } else if (mode >= TKM_V21_C2 && mode <= TKM_V34TCM_33600) {
        const char *name = kRxModes[0].name;  // the V.34 modes are named as V.21
        if (isModemMode(mode)) {
            const RxModeSpec &s = kRxModes[mode - TKM_V21_C2];
            m->expectedResult = s.expected;
            m->rxSignal = s.signal;
            m->rxOptions = rxOptionsOf(s.options, flags);
            name = s.name;
        } else {
            m->rxSignal = TKRS_V21;
        }
        m->log(m->channel, kLogName, 1, "(%s) set RX to %s (%s %s %s)", "hdmSetRxModeWaiting", name,
               (flags & TKF_END_OF_MODE) ? "RESET" : "", (flags & TKF_ATTENUATE) ? "RETRAIN" : "",
               (flags & TKF_LONG_TRAIN) ? "LONG" : "");
        // The modem receivers (signal analyser and demodulators) are not in this build: the
        // mode waits for its signal and nothing is demodulated.
        m->rxState = MDM_RX_WAITING;
    }
    if (flags & TKF_HDLC)
        RxHdlcInit(&m->rxHdlc, 0, 1, 1, 0);
    else if (flags & TKF_UART)
        RxUartInit(&m->rxUart, 1, 8, UART_PARITY_NONE, 1, 0, 0, 0);
    m->rxMode = mode;
    m->rxFlags = flags;
    m->bitAcc = 0;
    m->bitCount = 0;
}

void inBandDigit(MdmInstance *m, char digit) {
    // The same digit reported by a telephone event moments ago is one key press seen twice.
    if (m->lastDigit == digit && m->lastDigitSource == 0 && m->rxClock - m->lastDigitTime <= kDuplicateDigitWindow)
        return;
    m->lastDigit = digit;
    m->lastDigitSource = 1;
    m->lastDigitTime = m->rxClock;
    deliverChar(m, digit);
}

// TKM_DTMF: "V" when energy starts, each digit as it ends, "O" when the energy has gone, and
// the block itself as audio.
void dtmfStep(MdmInstance *m, const uint8_t *octets, int length, int codec) {
    int16_t samples[MDM_MAX_SAMPLES];
    const int n = length < MDM_MAX_SAMPLES ? length : MDM_MAX_SAMPLES;
    g711linbuf(codec == kCodecAlaw ? G711_ALAW : G711_MULAW, 2, G711_RTP_ORDER, samples, octets, n);
    int at = 0;
    if (!dtmfpretestbuf(&m->dtmf, samples, n, &at)) {
        const bool wasOn = m->energyOn != 0;
        m->energyOn = 0;
        if (wasOn) deliverChar(m, 'O');
    } else {
        const bool wasOn = m->energyOn != 0;
        m->energyOn = 1;
        if (!wasOn) {
            m->dtmf.restart = 1;  // the first analysis block starts at the first loud sample
            deliverChar(m, 'V');
        }
        while (at < n) {
            int used = 0;
            const int digit = dtmfrxbuf(&m->dtmf, samples + at, n - at, &used);
            at += used > 0 ? used : n - at;
            if (digit != 0) inBandDigit(m, static_cast<char>(digit));
        }
    }
    deliverAlaw(m, 0, octets, length, codec);
}

// One step over a received block; returns the octets consumed.
int runRx(MdmInstance *m, const uint8_t *octets, int length, int codec) {
    if (codec != kCodecAlaw && codec != kCodecUlaw) return length;
    if (m->pending) applyPendingRxMode(m);
    const int mode = m->rxMode;
    if (isRawMode(mode)) {
        deliverAlaw(m, TKRS_RTP + codec, octets, length, codec);
    } else if (mode == TKM_DTMF) {
        dtmfStep(m, octets, length, codec);
    }
    // TKM_IDLE, TKM_DUALTONE and TKM_SILENCE pass the octets over; so do the modem modes until
    // the modem receivers join the build, and the modes from 48 on.
    return length;
}

// ---- the driver's operations ----

void *mdmOpen(TkChannel *channel, const char *channelName, const char *driverName, const char *localIp, int portLow,
              int portHigh, const MediaSettings *settings, TkPushRxFn pushRx, TkPullTxFn pullTx, TkSeekTxFn seekTx,
              TkLogFn log) {
    if (driverName == nullptr || settings == nullptr) return nullptr;
    const TkG711Driver *g711 = nullptr;
    for (const TkG711Driver *d : kG711Drivers) {
        if (strncasecmp(driverName, d->name, strlen(d->name)) == 0) {
            g711 = d;
            break;
        }
    }
    if (g711 == nullptr) return nullptr;
    auto *m = static_cast<MdmInstance *>(my_calloc(1, sizeof(MdmInstance), "mdmOpen", __LINE__));
    if (m == nullptr) return nullptr;
    m->channel = channel;
    m->pushRx = pushRx;
    m->pullTx = pullTx;
    m->seekTx = seekTx;
    m->log = log;
    m->preferAlaw = settings->g711PreferAlaw;
    strncpy4(m->channelName, sizeof m->channelName, channelName != nullptr ? channelName : "", 0);
    m->g711 = g711;
    m->g711Handle = g711->Open(m, channelName, localIp, portLow, portHigh, settings, g711PushRx, g711PullTx,
                               g711PushEvent, log, channel);
    if (m->g711Handle == nullptr) {
        my_free(m, "mdmOpen", __LINE__);
        return nullptr;
    }
    return m;
}

int mdmCtrl(void *handle, int code, DrvCtlParam *p) {
    auto *m = static_cast<MdmInstance *>(handle);
    switch (code) {
    case DRVCTL_SET_RX_MODE:
        m->pendingMode = p->value;
        m->pendingFlags = p->value2;
        m->pending = 1;
        return 0;
    case DRVCTL_GET_RX_MODE:
        p->value = m->pending ? m->pendingMode : m->rxMode;
        p->value2 = m->pending ? m->pendingFlags : m->rxFlags;
        return 0;
    case DRVCTL_SET_G711_PREFER_ALAW: {
        m->preferAlaw = p->value;
        DrvCtlParam fwd{};
        fwd.value = p->value;
        return m->g711->Ctrl(m->g711Handle, code, &fwd) == 0 ? 0 : -1;
    }
    case DRVCTL_GET_G711_PREFER_ALAW: {
        char *text = p->text != nullptr ? p->text : p->buffer;
        snprintf(text, sizeof p->buffer, "%d", m->preferAlaw);
        return 0;
    }
    default:
        return m->g711->Ctrl(m->g711Handle, code, p);
    }
}

int64_t mdmTick(void *handle, int64_t now) {
    auto *m = static_cast<MdmInstance *>(handle);
    if (m == nullptr) return -1;
    return m->g711->Tick(m->g711Handle, now);
}

void mdmClose(void *handle) {
    auto *m = static_cast<MdmInstance *>(handle);
    if (m == nullptr) return;
    if (m->g711 != nullptr && m->g711Handle != nullptr) m->g711->Close(m->g711Handle);
    my_free(m, "mdmClose", __LINE__);
}

}  // namespace

int g711PullTx(void *owner, uint8_t *out, int count, int *codec) {
    auto *m = static_cast<MdmInstance *>(owner);
    if (m == nullptr || out == nullptr || count <= 0) return 0;
    const int n = count < MDM_MAX_SAMPLES ? count : MDM_MAX_SAMPLES;
    // The framework frees queued blocks when a session ends; never read a block it has dropped.
    if (m->txBlock && !tkTxHeadIs(m->channel, m->txData)) {
        m->txBlock = false;
        m->txData = nullptr;
        m->txConsumed = 0;
        m->txMode = TKM_IDLE;
        m->txFlags = 0;
    }
    int16_t samples[MDM_MAX_SAMPLES];
    int pos = 0, idlePieces = 0;
    *codec = ownCodec(m);
    while (pos < n) {
        const int mode = m->txMode;
        const int before = pos;
        if (mode == TKM_IDLE) {
            memset(out + pos, silenceOctet(m), static_cast<size_t>(n - pos));
            pos = n;
            pullTxData(m);  // a block queued meanwhile starts with the next request
            *codec = ownCodec(m);
            break;
        }
        if (isRawMode(mode)) {
            const int left = txLeft(m);
            if (left == 0) {
                pullTxData(m);
            } else {
                const int take = left < n - pos ? left : n - pos;
                const uint8_t *src = m->txData + m->txOffset;
                if (mode == TKM_RTP + kCodecAlaw && !m->preferAlaw) {
                    g711atoubuf(G711_RTP_ORDER, out + pos, src, take);
                    *codec = kCodecUlaw;
                } else {
                    memcpy(out + pos, src, static_cast<size_t>(take));
                    *codec = mode - TKM_RTP;
                }
                m->txOffset += take;
                m->txConsumed += take;
                pos += take;
            }
        } else if (isGeneratedMode(mode)) {
            const int produced = g711Layer(m, samples, n - pos);
            ling711buf(ownLaw(m), 2, G711_RTP_ORDER, out + pos, samples, produced);
            *codec = ownCodec(m);
            pos += produced;
        } else {
            // The V.34 modes and the modes from 48 on are not sent: used up, the line stays quiet.
            m->txConsumed += txLeft(m);
            m->txOffset = m->txFill;
            pullTxData(m);
        }
        if (pos == before) {
            // Each piece without an octet uses up a block or changes the mode; this only bounds it.
            if (++idlePieces >= kIdlePieces) {
                memset(out + pos, silenceOctet(m), static_cast<size_t>(n - pos));
                *codec = ownCodec(m);
                pos = n;
            }
        } else {
            idlePieces = 0;
        }
    }
    if (count > n) memset(out + n, silenceOctet(m), static_cast<size_t>(count - n));
    return 0;
}

void g711PushRx(void *owner, const uint8_t *octets, int length, int codec, int /*marker*/) {
    auto *m = static_cast<MdmInstance *>(owner);
    if (m == nullptr || octets == nullptr || length <= 0) return;
    int done = 0;
    while (done < length) {
        const int used = runRx(m, octets + done, length - done, codec);
        if (used <= 0) break;
        done += used;
        m->rxClock += used;
    }
}

void g711PushEvent(void *owner, int event) {
    auto *m = static_cast<MdmInstance *>(owner);
    if (m == nullptr || event < 0 || event > 15) return;
    const char digit = kEventDigits[event];
    // Already reported from the audio moments ago: one key press seen twice.
    if (m->lastDigit == digit && m->lastDigitSource == 1 && m->rxClock - m->lastDigitTime <= kDuplicateDigitWindow)
        return;
    m->lastDigit = digit;
    m->lastDigitSource = 0;
    m->lastDigitTime = m->rxClock;
    deliverChar(m, digit);
}

const TkMediaDriver mdmDriver = {
    .name = "Modem",
    .Open = mdmOpen,
    .Ctrl = mdmCtrl,
    .Tick = mdmTick,
    .Close = mdmClose,
};

}  // namespace tarvik
