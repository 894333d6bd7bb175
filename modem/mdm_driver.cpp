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

enum class Pull { same, newMode, idle };

const TkG711Driver *const kG711Drivers[] = {&rtpDriver, &fileDriver, &loopDriver};

const char *modeName(int mode) { return tkModeName(mode); }

int ownCodec(const MdmInstance *m) { return m->preferAlaw ? kCodecAlaw : kCodecUlaw; }

uint8_t silenceOctet(const MdmInstance *m) {
    return g711zero(m->preferAlaw ? G711_ALAW : G711_MULAW, G711_RTP_ORDER);
}

// A transmit mode that this build cannot generate yet: the block is used up at once and the line
// carries silence, so nothing waits on it.
bool generatedHere(int mode) { return mode == TKM_SILENCE; }

// Reports what was used of the block in force and takes the new head of the queue.
Pull pullTxData(MdmInstance *m) {
    TkChannel *ch = m->channel;
    // An empty block is reported used too, so that it never stalls the queue.
    if (m->txBlock && (m->txConsumed != 0 || m->txOffset >= m->txFill)) {
        m->seekTx(ch, m->txConsumed);
        m->txConsumed = 0;
    }
    TkPullData d{};
    TkPullResult r = m->pullTx(ch, &d);
    char flags[96];
    Pull result;
    if (r.mode == TKM_IDLE) {
        if (!(m->txFlags & TKF_HDLC) && !m->underrunLogged) {
            m->log(ch, kLogName, 1, "(%s) underrun (%s/%s)", "pullTxData", "TKM_IDLE",
                   tkFlagsText(r.flags, flags, sizeof flags));
            m->underrunLogged = 1;
        }
        result = Pull::idle;
    } else if (r.mode == m->txMode && (r.flags & (TKF_HDLC | TKF_UART)) == (m->txFlags & (TKF_HDLC | TKF_UART))) {
        result = Pull::same;
    } else {
        m->log(ch, kLogName, 1, "(%s) switching to new mode (%s/%s)", "pullTxData", modeName(r.mode),
               tkFlagsText(r.flags, flags, sizeof flags));
        m->silenceLeft = 0;
        m->framingState = MDM_FRAMING_PREAMBLE;
        m->underrunLogged = 0;
        result = Pull::newMode;
    }
    m->txMode = r.mode;
    m->txFlags = r.flags;
    m->speedUp = r.speedUp;
    m->txData = d.payload;
    m->txFill = d.fill;
    m->txOffset = d.readOffset;
    m->txBlock = d.payload != nullptr;
    return result;
}

int txLeft(const MdmInstance *m) { return m->txBlock ? m->txFill - m->txOffset : 0; }

// Samples of the generated modes, up to len; returns how many were produced.
int g711Layer(MdmInstance *m, int16_t *samples, int len) {
    if (m->txMode != TKM_SILENCE) {
        for (int i = 0; i < len; i++) samples[i] = 0;
        return len;
    }
    if (m->silenceLeft == 0) {
        if (txLeft(m) == 0) {
            if (pullTxData(m) != Pull::same || txLeft(m) == 0) return 0;
        }
        int n = m->txData[m->txOffset];
        m->txOffset++;
        m->txConsumed++;
        m->silenceLeft = kSilenceUnitSamples * n;
        if (n == 0) return 0;
    }
    int produce = len < m->silenceLeft ? len : m->silenceLeft;
    for (int i = 0; i < produce; i++) samples[i] = 0;
    m->silenceLeft -= produce;
    return produce;
}

void deliver(MdmInstance *m, int event, int signal, const uint8_t *data, int length) {
    m->pushRx(m->channel, data, length, tkRxEvent(event, signal));
}

void applyPendingRxMode(MdmInstance *m) {
    m->pending = 0;
    m->rxMode = m->pendingMode;
    m->rxFlags = m->pendingFlags;
    if (m->rxMode >= TKM_V21_C2 && m->rxMode <= TKM_V34TCM_33600) m->rxState = MDM_RX_WAITING;
}

int runRx(MdmInstance *m, const uint8_t *octets, int length, int codec) {
    if (codec != kCodecAlaw && codec != kCodecUlaw) return length;
    if (m->pending) applyPendingRxMode(m);
    int mode = m->rxMode;
    if (mode >= kRawFirst && mode <= kRawLast) {
        if (codec == kCodecUlaw) {
            uint8_t alaw[TK_MAX_RX_BLOCK];
            int n = length < TK_MAX_RX_BLOCK ? length : TK_MAX_RX_BLOCK;
            g711utoabuf(G711_RTP_ORDER, alaw, octets, n);
            deliver(m, TKRE_DATA, TKRS_RTP + codec, alaw, n);
        } else {
            deliver(m, TKRE_DATA, TKRS_RTP + codec, octets, length);
        }
    }
    // Tone, DTMF and modem reception are not part of this build: the octets are passed over.
    return length;
}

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
    int n = count < MDM_MAX_SAMPLES ? count : MDM_MAX_SAMPLES;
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
        int mode = m->txMode;
        int before = pos;
        if (mode == TKM_IDLE) {
            memset(out + pos, silenceOctet(m), static_cast<size_t>(n - pos));
            pos = n;
            pullTxData(m);  // a block queued meanwhile starts with the next request
            *codec = ownCodec(m);
            break;
        }
        if (mode >= kRawFirst && mode <= kRawLast) {
            int left = txLeft(m);
            if (left == 0) {
                pullTxData(m);
            } else {
                int take = left < n - pos ? left : n - pos;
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
        } else if (mode >= TKM_DTMF && mode <= TKM_V34TCM_33600 && generatedHere(mode)) {
            int produced = g711Layer(m, samples, n - pos);
            ling711buf(m->preferAlaw ? G711_ALAW : G711_MULAW, 2, G711_RTP_ORDER, out + pos, samples, produced);
            *codec = ownCodec(m);
            pos += produced;
        } else {
            // Not sent by this build (and modes 48 and above never): used up, the line stays quiet.
            m->txConsumed += txLeft(m);
            m->txOffset = m->txFill;
            pullTxData(m);
        }
        if (pos == before) {
            // Two pieces in a row without an octet: the rest of this request is silence.
            if (++idlePieces >= 2) {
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
        int used = runRx(m, octets + done, length - done, codec);
        if (used <= 0) break;
        done += used;
        m->rxClock += used;
    }
}

void g711PushEvent(void *owner, int event) {
    auto *m = static_cast<MdmInstance *>(owner);
    if (m == nullptr || event < 0 || event > 15) return;
    char digit = kEventDigits[event];
    if (m->lastDigit == digit && m->lastDigitSource == 1 && m->rxClock - m->lastDigitTime <= kDuplicateDigitWindow)
        return;  // already reported from the audio
    m->lastDigit = digit;
    m->lastDigitSource = 0;
    m->lastDigitTime = m->rxClock;
    deliver(m, TKRE_DATA, TKRS_DTMF, reinterpret_cast<const uint8_t *>(&digit), 1);
}

const TkMediaDriver mdmDriver = {{nullptr, nullptr}, "Modem", mdmOpen, mdmCtrl, mdmTick, mdmClose};

}  // namespace tarvik
