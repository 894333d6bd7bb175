#pragma once
// Internal interface of the T.38 driver: the instance record shared by its transmit side and
// control (t38_driver.cpp) and its receive mapping (t38_rx.cpp). Nothing outside the driver
// includes this.

#include <sys/socket.h>
#include <uv.h>

#include <cstdint>

#include "engine/tk_types.h"
#include "media/t38_driver.h"
#include "media/udptl.h"

namespace tarvik {

constexpr int T38_QUEUED_DATAGRAM = 740;  // octets of a datagram waiting to be sent
constexpr int T38_RX_BUFFER = 65536;      // the largest UDP datagram fits
constexpr int64_t T38_IDLE_TICK_US = 50000;

// One datagram waiting in the send queue; its `length` octets follow the record in the same
// allocation, so a long page queues no more memory than its datagrams take.
struct UdptlQueueEntry {
    UdptlQueueEntry *next;
    int64_t wait;  // microseconds the tick clock waits after sending this datagram
    int32_t length;
    uint8_t *datagram() { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct T38Channel {
    char channelName[TK_CHANNEL_NAME_MAX + 1];
    TkChannel *channel;  // not owned: the channel outlives its driver
    TkPushRxFn pushRx;
    TkPullTxFn pullTx;
    TkSeekTxFn seekTx;
    int32_t rxMode;   // TKM_IDLE drops every received datagram
    int32_t rxFlags;  // stored, not otherwise used
    TkLogFn log;
    uv_udp_t udp;                 // data points back to the instance; freed by its close callback
    sockaddr_storage destination; // no family when the remote SDP names none
    char remoteSdp[TK_SDP_MAX + 1];
    char localSdp[TK_SDP_MAX + 1];
    int32_t txMode;           // mode of the buffer last pulled; selects the speed-up rate
    int32_t currentDataType;  // T.38 data type being sent at high speed; 0 none (V.21 never)
    int32_t rxSignal;         // TKRS_* of the last received indicator
    int32_t eventWord;        // TKRE_* being delivered
    int32_t eventSignal;      // TKRS_* delivered with it
    UdptlQueueEntry *sendHead;  // owned, first in first out
    UdptlQueueEntry *sendTail;
    UdptlSession udptl;         // sequence numbers, send history, last datagram, discard flag
    int32_t t38MaxV21Data;
    int32_t t38MaxHighSpeedData;
    int32_t t38SecondaryPackets;
    int32_t t38RepeatIndications;
    int32_t t38TimingHdlc;     // per mille
    int32_t t38TimingNonHdlc;  // per mille
    int32_t t38TimingV21;      // per mille
    int32_t t38Version;        // from the remote SDP's a=T38FaxVersion; 0 when absent
    uint8_t emptyBlock[4];     // the data of events without data
    int32_t dataReceived;      // data arrived since the last carrier-lost event
    // The indicator received last, while no data packet followed it; -1 none. The same one again
    // with no loss between is a repetition of it (see handleIndicator).
    int32_t lastIndicator;
    int32_t consumed;          // octets of the buffer in force, reported at the next pull
    const uint8_t *txPayload;  // the buffer in force (pulled, not yet reported), or NULL
    int64_t v17ShortUs;        // kept from the settings; the trainings use fixed waits
    int64_t v17LongUs;
    int32_t speedUp;           // of the buffer last pulled; 0 none
    uint32_t foreignDropped;   // datagrams from other addresses than the remote SDP's
    int32_t closing;           // t38Close ran: the instance waits for its close callback
    int32_t carriesT38;        // opened as exactly "t.38-udptl"; see t38CarriesT38
    T38DatagramSink sink;      // NULL: datagrams go to the socket
    void *sinkContext;
    uint8_t rxBuffer[T38_RX_BUFFER];
};

// Receive side (t38_rx.cpp).
void udp_alloc_cb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);
void udp_recv_cb(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const sockaddr *addr, unsigned flags);
// Maps one IFP packet onto receive events; the UDPTL session's packet handler.
void HandlePrimaryPacket(void *instance, const IfpPacket *packet);
// Delivers one receive event through the framework; data NULL for events without data.
void sendT30RxData(T38Channel *t, int event, const uint8_t *data, int length);

}  // namespace tarvik
