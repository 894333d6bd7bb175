// Receive side of the T.38 driver: datagrams from the channel's socket go through the UDPTL
// session (order, duplicates, loss recovery) and each IFP packet it hands on becomes the receive
// events of the modem driver, so a protocol layer handles both drivers alike. The differences a
// layer sees: HDLC octets arrive as TKRE_DATA as they come, and TKRE_FRAME_OK or
// TKRE_FRAME_CRC follow without data; an indicator the peer repeats is passed on once.

#include <cstring>

#include "engine/tk_log.h"
#include "media/t38_int.h"
#include "runtime/net.h"

namespace tarvik {
namespace {

template <typename... Args>
void logLine(const T38Channel *t, int level, const char *fmt, Args... args) {
    if (t->log != nullptr) t->log(t->channel, TK_LOG_T38, level, fmt, args...);
}

struct IndicatorEvent {
    int32_t signal;  // TKRS_* the indicator stands for
    int32_t event;   // TKRE_* delivered
    const char *text;
};

// By indicator number; no-signal is handled on its own.
const IndicatorEvent kIndicators[T38_IND_ROOT_COUNT] = {
    {TKRS_VXX, TKRE_CARRIER_LOST, "t30_indicator no signal"},
    {TKRS_CNG, TKRE_SIGNAL_DETECTED, "t30_indicator CNG"},
    {TKRS_CED, TKRE_SIGNAL_DETECTED, "t30_indicator CED"},
    {TKRS_V21, TKRE_FLAGS, "t30_indicator V.21 preamble"},
    {TKRS_V27ter_2400, TKRE_SIGNAL_DETECTED, "t30_indicator V.27 2400 training"},
    {TKRS_V27ter_4800, TKRE_SIGNAL_DETECTED, "t30_indicator V.27 4800 training"},
    {TKRS_V29_7200, TKRE_SIGNAL_DETECTED, "t30_indicator V.29 7200 training"},
    {TKRS_V29_9600, TKRE_SIGNAL_DETECTED, "t30_indicator V.29 9600 training"},
    {TKRS_V17_7200, TKRE_SIGNAL_DETECTED, "t30_indicator V.17 7200 short training"},
    {TKRS_V17_7200, TKRE_SIGNAL_DETECTED, "t30_indicator V.17 7200 long training"},
    {TKRS_V17_9600, TKRE_SIGNAL_DETECTED, "t30_indicator V.17 9600 short training"},
    {TKRS_V17_9600, TKRE_SIGNAL_DETECTED, "t30_indicator V.17 9600 long training"},
    {TKRS_V17_12000, TKRE_SIGNAL_DETECTED, "t30_indicator V.17 12000 short training"},
    {TKRS_V17_12000, TKRE_SIGNAL_DETECTED, "t30_indicator V.17 12000 long training"},
    {TKRS_V17_14400, TKRE_SIGNAL_DETECTED, "t30_indicator V.17 14400 short training"},
    {TKRS_V17_14400, TKRE_SIGNAL_DETECTED, "t30_indicator V.17 14400 long training"},
};

void handleIndicator(T38Channel *t, int32_t indicator) {
    // A sender repeats an indicator against loss, each time under a new number: the same one
    // again, with no data and no loss since, is that repetition and starts nothing. Passed on, a
    // preamble's repetitions would be as many sendings of the peer's to a layer that counts them
    // (the flags of a post-page command). After a loss it is taken for a new signal, as ever:
    // the data and the end of the signal before may have gone with what was lost.
    const bool repeated = indicator == t->lastIndicator && !t->udptl.discard;
    t->lastIndicator = indicator;
    if (indicator < 0 || indicator >= T38_IND_ROOT_COUNT) {
        logLine(t, 2, "t30_indicator %d not handled", indicator);
        return;
    }
    const IndicatorEvent &e = kIndicators[indicator];
    logLine(t, 2, "%s", e.text);
    if (repeated) {
        logLine(t, 2, "t30_indicator repeated, ignored");
        return;
    }
    if (indicator == T38_IND_NO_SIGNAL) {
        // The end of a signal counts only after data of it.
        if (t->dataReceived) sendT30RxData(t, TKRE_CARRIER_LOST, nullptr, 0);
        return;
    }
    // A new signal begins: a loss before it (in page data, in silence, in the frame whose end
    // went missing with it) is no loss of its frames. Left set, the mark would spoil the first
    // frame of this signal, the command after a page or the answer to ours.
    t->udptl.discard = 0;
    t->rxSignal = e.signal;
    sendT30RxData(t, e.event, nullptr, 0);
}

// hdlc-fcs-OK: a frame with a gap that could not be recovered is reported bad.
void frameGood(T38Channel *t) {
    if (t->udptl.discard) {
        logLine(t, 1, "change FCS ok to bad and resume reception");
        sendT30RxData(t, TKRE_FRAME_CRC, nullptr, 0);
        t->udptl.discard = 0;
    } else {
        sendT30RxData(t, TKRE_FRAME_OK, nullptr, 0);
    }
}

void handleField(T38Channel *t, const T38DataField &f) {
    bool hasData = f.dataLength > 0;
    // A V.21 receiver does not hear a high-speed signal, and the modem driver delivers nothing
    // of it in that mode. Neither does this one: a training that the layer did not expect (after
    // a DCS that arrived torn) would otherwise run into its V.21 frame, and its end would count
    // as the end of one.
    if (t->rxMode == TKM_V21_C2 &&
        (f.fieldType == T38_FIELD_T4_NON_ECM_DATA || f.fieldType == T38_FIELD_T4_NON_ECM_SIG_END)) {
        logLine(t, 3, "field_type %d not heard while V.21 is received", f.fieldType);
        return;
    }
    if (hasData) t->dataReceived = 1;
    switch (f.fieldType) {
    case T38_FIELD_HDLC_DATA:
        if (!hasData) break;
        if (t->udptl.discard)
            logLine(t, 1, "discard data");
        else
            sendT30RxData(t, TKRE_DATA, f.data, f.dataLength);
        return;
    case T38_FIELD_T4_NON_ECM_DATA:
        if (!hasData) break;
        sendT30RxData(t, TKRE_DATA, f.data, f.dataLength);
        return;
    case T38_FIELD_T4_NON_ECM_SIG_END:
        if (hasData) sendT30RxData(t, TKRE_DATA, f.data, f.dataLength);
        if (!t->closing) sendT30RxData(t, TKRE_CARRIER_LOST, nullptr, 0);
        return;
    default:
        break;
    }
    // The frame-end fields count only without data; with data they only mark data received.
    if (hasData) return;
    switch (f.fieldType) {
    case T38_FIELD_HDLC_SIG_END:
        sendT30RxData(t, TKRE_CARRIER_LOST, nullptr, 0);
        return;
    case T38_FIELD_HDLC_FCS_OK:
        frameGood(t);
        return;
    case T38_FIELD_HDLC_FCS_BAD:
        sendT30RxData(t, TKRE_FRAME_CRC, nullptr, 0);
        t->udptl.discard = 0;
        return;
    case T38_FIELD_HDLC_FCS_OK_SIG_END:
        frameGood(t);
        if (!t->closing) sendT30RxData(t, TKRE_CARRIER_LOST, nullptr, 0);
        return;
    case T38_FIELD_HDLC_FCS_BAD_SIG_END:
        sendT30RxData(t, TKRE_FRAME_CRC, nullptr, 0);
        t->udptl.discard = 0;
        if (!t->closing) sendT30RxData(t, TKRE_CARRIER_LOST, nullptr, 0);
        return;
    default:
        logLine(t, 0, "unhandled field_type %d", f.fieldType);
        return;
    }
}

// Datagrams count only from the host the remote SDP names (any port).
bool fromRemote(const T38Channel *t, const sockaddr *addr) {
    sa_family_t family = t->destination.ss_family;
    if (family != AF_INET && family != AF_INET6) return false;
    return netCmpHost(addr, reinterpret_cast<const sockaddr *>(&t->destination)) == 0;
}

}  // namespace

void udp_alloc_cb(uv_handle_t *handle, size_t, uv_buf_t *buf) {
    auto *t = static_cast<T38Channel *>(handle->data);
    *buf = uv_buf_init(reinterpret_cast<char *>(t->rxBuffer), sizeof t->rxBuffer);
}

void udp_recv_cb(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned flags) {
    auto *t = static_cast<T38Channel *>(handle->data);
    logLine(t, 3, "%s was called, nread=%d", __func__, static_cast<int>(nread));
    if (nread < 0) {
        // A failed read loses that datagram only.
        logLine(t, 0, "%s: receive error (%s), reception goes on", __func__, uv_strerror(static_cast<int>(nread)));
        return;
    }
    if (addr == nullptr || t->closing) return;
    if (flags & UV_UDP_PARTIAL) {
        logLine(t, 1, "%s: truncated datagram dropped", __func__);
        return;
    }
    if (!fromRemote(t, addr)) {
        t->foreignDropped++;
        char text[INET6_ADDRSTRLEN];
        logLine(t, 1, "%s: datagram from %s dropped, not the remote address (%u so far)", __func__,
                netPrintSockAddr(text, sizeof text, addr) != nullptr ? text : "?", t->foreignDropped);
        return;
    }
    if (t->rxMode == TKM_IDLE) return;
    HandleUDPTL(&t->udptl, reinterpret_cast<const uint8_t *>(buf->base), static_cast<int>(nread));
}

void t38ReceiveDatagram(void *handle, const uint8_t *datagram, int length) {
    auto *t = static_cast<T38Channel *>(handle);
    if (t == nullptr || t->closing || t->rxMode == TKM_IDLE) return;
    HandleUDPTL(&t->udptl, datagram, length);
}

void HandlePrimaryPacket(void *instance, const IfpPacket *packet) {
    auto *t = static_cast<T38Channel *>(instance);
    if (t->closing) return;
    bool indicator = packet->msgType == T38_MSG_T30_INDICATOR;
    logLine(t, 1, "handle primary packet, type of msg=%s", indicator ? "t30_indicator" : "data");
    if (indicator) {
        handleIndicator(t, packet->value);
        return;
    }
    // The data type is not looked at: the signal stays that of the last indicator.
    t->lastIndicator = -1;
    for (int i = 0; i < packet->fieldCount && !t->closing; i++) handleField(t, packet->fields[i]);
}

void sendT30RxData(T38Channel *t, int event, const uint8_t *data, int length) {
    if (t->closing) return;
    t->eventWord = event;
    if (event == TKRE_SIGNAL_DETECTED || event == TKRE_FLAGS) t->eventSignal = t->rxSignal;
    if (event == TKRE_CARRIER_LOST) logLine(t, 1, "send T30 Rx Carrier lost, signal=%d", t->eventSignal);
    if (data == nullptr || length <= 0) {
        t->pushRx(t->channel, t->emptyBlock, 0, tkRxEvent(event, t->eventSignal));
    } else {
        logLine(t, 1, "send T30 Rx Data: '%02X ...'", data[0]);
        // A receive block holds at most TK_MAX_RX_BLOCK octets; a longer field goes up in pieces.
        for (int off = 0; off < length && !t->closing; off += TK_MAX_RX_BLOCK) {
            int n = length - off < TK_MAX_RX_BLOCK ? length - off : TK_MAX_RX_BLOCK;
            t->pushRx(t->channel, data + off, n, tkRxEvent(event, t->eventSignal));
        }
    }
    if (event == TKRE_CARRIER_LOST) {
        t->eventSignal = 0;
        t->dataReceived = 0;
    }
}

}  // namespace tarvik
