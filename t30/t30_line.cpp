// The line primitives of the T.30 layer: blocks of tones, silence, training and page data on the
// channel's transmit queue, the V.21 receive mode and the collection of received frame bytes,
// and the T.30 timers. The media driver (the software modem or T.38) turns the blocks into
// signals; a received V.21 frame arrives as data events ended by a frame-ok event:
//
//   RX_FLAGS  RX_DATA.. RX_FRAME_OK  RX_DATA.. RX_FRAME_OK  RX_CARRIER_LOST
//             |---- CSI ----------|  |---- DIS ----------|  the final frame is acted upon
//
// Frames that are not final are dropped as soon as the next one starts.

#include <cstring>

#include "runtime/time.h"
#include "t30/t30_int.h"

namespace tarvik {

const int t30TimeoutsMs[T30_TIMER_COUNT] = {0, 35000, 6000, 7000, 3000, 60000, 10, 100, 900000, 700};

namespace {

// A block of `size` payload bytes with the instance's speed-up, or NULL (logged).
TkDataBuffer *newBlock(T30Instance *t, int size) {
    TkDataBuffer *block = tkDataBufferAlloc(size);
    if (block == nullptr) {
        t30Log(t, 0, "out of memory for a transmit block of %d bytes", size);
        return nullptr;
    }
    tkDataBufferSetSpeedUp(block, t->session.speedUp);
    return block;
}

void enqueue(T30Instance *t, TkDataBuffer *block) {
    tkEnqueueTxData(t->channel, block);
}

}  // namespace

void sendTone(T30Instance *t, int f1, int level1, int f2, int level2, int ms) {
    t30Log(t, 1, "Send Tone %d Hz, %d ms", f1, ms);
    TkDataBuffer *block = newBlock(t, 5);
    if (block == nullptr) return;
    uint8_t *out = tkDataBufferGetWrAddress(block, nullptr);
    out[0] = static_cast<uint8_t>(t30ToneCode(f1));
    out[1] = static_cast<uint8_t>(level1);
    out[2] = static_cast<uint8_t>(t30ToneCode(f2));
    out[3] = static_cast<uint8_t>(level2);
    out[4] = static_cast<uint8_t>(t30DurationByte(ms));
    tkDataBufferAddBufferFill(block, 5);
    tkDataBufferSetMode(block, TKM_DUALTONE);
    enqueue(t, block);
}

void sendSilence(T30Instance *t, int ms) {
    t30Log(t, 2, "Send silence for %dms", ms);
    while (ms > 0) {
        const int piece = ms > 100 ? 100 : ms;
        ms -= piece;
        TkDataBuffer *block = newBlock(t, 1);
        if (block == nullptr) return;
        *tkDataBufferGetWrAddress(block, nullptr) = static_cast<uint8_t>(t30DurationByte(piece));
        tkDataBufferAddBufferFill(block, 1);
        tkDataBufferSetMode(block, TKM_SILENCE);
        enqueue(t, block);
    }
}

void setModemMode(T30Instance *t, TkDataBuffer *block, int flags) {
    t30Log(t, 2, "%s modem mode=%d", "setModemMode", t->session.modem);
    switch (t->session.modem) {
    case T30_MODEM_V27_2400: tkDataBufferSetMode(block, TKM_V27_2400); break;
    case T30_MODEM_V27_4800: tkDataBufferSetMode(block, TKM_V27_4800); break;
    case T30_MODEM_V29:
    case T30_MODEM_V17: {
        // V.29 has no short training to choose.
        if (t->session.modem == T30_MODEM_V29) flags &= ~TKF_LONG_TRAIN;
        const T30Rate *r = t30RateOf(t->session.rate, t->session.modem);
        if (r != nullptr && r->modem == t->session.modem)
            tkDataBufferSetMode(block, r->mode);
        else
            t30Log(t, 0, "Illegal %s speed: %d", t->session.modem == T30_MODEM_V29 ? "V.29" : "V.17",
                   t->session.rate);
        break;
    }
    default: t30Log(t, 0, "Illegal modem %d", t->session.modem); break;
    }
    tkDataBufferSetFlags(block, flags);
}

void sendTcf(T30Instance *t) {
    t30Log(t, 1, "Tx TCF bps=%d", t->session.rate);
    const int bytes = t->session.rate * 3 / 16;  // 1.5 s
    if (bytes <= 0) return;
    TkDataBuffer *block = newBlock(t, bytes);
    if (block == nullptr) return;
    tkDataBufferAddBufferFill(block, bytes);  // zeroed at allocation
    setModemMode(t, block, TKF_END_OF_MODE | TKF_LONG_TRAIN);
    enqueue(t, block);
}

void sendNonEcmFaxPage(T30Instance *t, const uint8_t *bytes, int length) {
    t30Log(t, 1, "Send fax page (no ECM)");
    awaitV21Frame(t);
    sendSilence(t, 75);
    if (length > 0) {
        TkDataBuffer *block = newBlock(t, length);
        if (block != nullptr) {
            memcpy(tkDataBufferGetWrAddress(block, nullptr), bytes, static_cast<size_t>(length));
            tkDataBufferAddBufferFill(block, length);
            setModemMode(t, block, TKF_END_OF_MODE);
            enqueue(t, block);
        }
    }
    t->session.mpsSent = 0;
    t->session.retryCount = 0;
}

void awaitV21Frame(T30Instance *t) {
    t->v21.frameComplete = 0;
    t->v21.len = 0;
    t->v21.inPhaseC = 0;
    const int rc = tkSetRxMode(t->channel, TKM_V21_C2, TKF_HDLC);
    if (rc != 0) t30Log(t, 0, "Error %d on tkSetRxMode", rc);
}

namespace {

void logRxSpeed(T30Instance *t) {
    if (!t38Used(t)) return;
    const int64_t us = getUsSinceEpoch() - t->v21.startUs;
    if (us <= 0) return;
    t->v21.speed = static_cast<int32_t>(static_cast<int64_t>(t->v21.byteCount) * 8000000 / us);
    t30Log(t, 2, "V.21 Rx speed=%d", t->v21.speed);
}

}  // namespace

void handleV21Data(T30Instance *t, int event) {
    t30Log(t, 3, "handleV21Data v21RxLen=%d rxLen=%d event=%d", t->v21.len, t->rxLen, event);
    if (t->v21.len == 0) {
        t->v21.byteCount = 0;
        t->v21.startUs = getUsSinceEpoch();
        startT30Timer(t, T30_TIMER_T4);
    }
    if (t->v21.frameComplete) {
        (void)analyzeV21Frame(t);
        if (t->v21.finalFrame) return;  // stays pending for the state machine
        t->v21.len = 0;
        t->v21.frameComplete = 0;
        logRxSpeed(t);
    }
    if (t->rxLen > 0) {
        if (t->v21.len + t->rxLen <= T30_V21_MAX) {
            memcpy(t->v21.frame + t->v21.len, t->rxData, static_cast<size_t>(t->rxLen));
            t->v21.len += t->rxLen;
            t->v21.byteCount += t->rxLen;
        } else {
            t30Log(t, 0, "Error: V.21 receive buffer overrun!");
        }
    }
    if (event == T30_EV_FRAME_OK) {
        logRxSpeed(t);
        t->v21.logged = 0;
        t->v21.frameComplete = 1;
    }
}

void startT30Timer(T30Instance *t, int id) {
    if (id <= 0 || id >= T30_TIMER_COUNT) return;
    t30Log(t, 2, "Start T.30 Timer T%d %d ms", id, t30TimeoutsMs[id]);
    tkStartTimer(t->channel, t30TimeoutsMs[id], id);
}

void startRxEcmTimer(T30Instance *t) {
    if (t->session.rate < 2400) return;
    const int ms = static_cast<int>(static_cast<int64_t>(t30TimeoutsMs[T30_TIMER_RXECM]) * 1000 / t->session.rate);
    t30Log(t, 2, "Start T.30 RX ECM Timer %d ms", ms);
    tkStartTimer(t->channel, ms, T30_TIMER_RXECM);
}

void stopT30Timer(T30Instance *t, int id) {
    t30Log(t, 2, "Stop T.30 Timer T%d", id);
    (void)tkStopTimer(t->channel, id);
}

int t38Used(T30Instance *t) { return tkChannelCarriesT38(t->channel); }

}  // namespace tarvik
