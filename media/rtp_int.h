#pragma once
// Internal interface of the RTP driver: the instance record shared by its open, control and
// transmit side (rtp_driver.cpp), its receive path (rtp_rx.cpp) and its SRTP keying
// (rtp_srtp.cpp). Nothing outside the driver includes this.

#include <sys/socket.h>

#include <cstdint>

extern "C" {
#include <re_types.h>
#include <re_mbuf.h>
#include <re_sa.h>
#include <re_rtp.h>
}

#include "engine/tk_types.h"
#include "media/g711_driver.h"
#include "media/rtpmap.h"

struct udp_helper;

namespace tarvik {

struct SrtpSession;

constexpr int RTP_EVENT_NONE = 16;       // "no event" everywhere in the driver
constexpr int RTP_EVENT_RING = 128;      // at most 127 events wait
constexpr int RTP_REORDER_SLOTS = 16;    // slot = sequence number modulo 16
constexpr int RTP_REORDER_AHEAD = 8;     // packets 1 to 8 ahead of the expected one are queued
constexpr int RTP_WRONG_SSRC_RUN = 8;    // foreign-SSRC packets ignored before the lock moves
// Packets up to this far behind the expected one are late ones (RFC 3550's MAX_MISORDER, 2 s at
// 20 ms); one farther behind may be the first of a count the source started again.
constexpr int RTP_MAX_MISORDER = 100;
// Room the packet buffers leave behind the payload for what SRTP appends: a tag of up to 16
// octets, the 4-octet rollover counter while the tag is computed, an MKI of up to 4 octets.
constexpr int RTP_SRTP_TRAILER = 24;
constexpr int RTP_AUDIO_PAYLOAD_MAX = 256;  // 32 ms of G.711
constexpr int RTP_EVENT_PAYLOAD = 4;

// A private copy of a received packet, held by the reorder queue or the swap injection; the
// octets from the start of the received buffer to its end follow the record in one allocation,
// and `mb` points at them, so the payload is read at the position the stack left.
struct QueuedRtpPacket {
    struct sa source;
    struct rtp_header header;
    struct mbuf mb;  // not a stack object: never mem_deref'd
    uint8_t *octets() { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct RtpStatistics {
    uint32_t received;       // packets taken in (after the fault injection)
    uint32_t delivered;
    uint32_t outOfSequence;
    uint32_t late;
    uint32_t lost;
    uint32_t wrongSsrc;
    uint32_t swapped;
    uint32_t dropped;
    uint32_t doubled;
    uint32_t sent;           // audio and telephone-event packets
    uint32_t foreign;        // datagrams from another address than the remote SDP's, dropped
};

struct RtpInstance {
    // What every tick and every received packet read comes first, so that one packet's work
    // touches a few cache lines of the record; the rest follows in the order of use.
    void *owner;            // the modem driver's instance
    G711PullTxFn pullTx;
    G711PushRxFn pushRx;
    struct rtp_sock *rtp;   // owned (mem_deref); its RTP and RTCP UDP sockets and RTCP session
    struct mbuf *audioPacket;  // owned; reused by every tick
    int32_t msPerPkt;       // settings.msPerPkt, kept beside the fields a tick reads
    bool haveRemoteSdp;     // settings.remoteSdp is not empty
    // A fault injection is set (dropRxPkt, swapRxPkt or doubleRxPkt): only then does a packet
    // count for them.
    bool rxInjection;
    bool ssrcLocked;
    bool rxEventSeen;       // lastRxEventTimestamp holds a received event's timestamp
    uint32_t txTimestamp;   // of the current tick's audio
    int32_t markerPending;  // the next audio packet sent carries the marker bit
    // The last usable audio destination looked up: codec, payload type and address. A new
    // remote map clears it (codec -1), so a tick costs no search of the map.
    int32_t txCodec;
    // The second cache line: what a received packet reads, up to the remote address's family
    // and host.
    // Set while both SDPs negotiate SRTP that could not be keyed: nothing is sent or taken in.
    int32_t srtpRefused;
    // The codec the local map gives the last received payload type, under that type + 1 (0 =
    // none yet): a packet then costs no look-up in the map. A new local map clears it.
    int32_t rxPayloadTypeKey;
    CodecType rxCodec;
    uint32_t lockedSsrc;
    int32_t expectedSeq;    // -1 until an SSRC is locked
    int32_t wrongSsrcRun;   // foreign-SSRC packets since the last accepted one
    int32_t slotCount;
    bool haveRemoteSource;
    // The address the remote SDP names: the only source whose datagrams are taken.
    sockaddr_storage remoteSource;
    // The rest of what a tick reads, and the counters of both sides.
    int32_t txPayloadType;
    int32_t qosPending;     // the next tick that sends registers the QoS entries
    int32_t eventState;     // 0..6, see advanceEventSender
    int32_t ringWrite;
    int32_t ringRead;
    struct sa txDestination;
    RtpStatistics stats;
    G711PushEventFn pushEvent;
    QueuedRtpPacket *held;  // owned; the swap injection's packet
    QueuedRtpPacket *slots[RTP_REORDER_SLOTS];  // owned
    int32_t dropCounter;
    int32_t swapCounter;
    int32_t swapDelayCounter;
    int32_t doubleCounter;
    uint32_t lastRxEventTimestamp;
    // The last packet dropped as more than RTP_MAX_MISORDER behind, with the expected number when
    // it came (-1: none). The packet that follows it, with nothing delivered in between, takes
    // up its count: a source that started its count again under the same SSRC (a media server
    // switching what it relays) is heard at once, where the late rule dropped everything it
    // sent until the new count reached the old one, for up to 11 minutes. Only late packets read
    // this pair.
    uint16_t rxRestartSeq;
    int32_t rxRestartExpected;
    uint32_t eventTimestamp;
    int32_t txEvent;        // event code being sent; RTP_EVENT_NONE when none
    int32_t invalidDestinationLogged;  // cleared by every new remote map
    TkChannel *logContext;  // not owned
    TkLogFn log;
    SrtpSession *srtp;      // owned; NULL until SRTP is keyed
    int qosRtp;             // what qosAddSocket returned; 0 = none
    int qosRtcp;
    RtpMap *localMap;       // owned; NULL when there is no local SDP
    RtpMap *remoteMap;      // owned; NULL when there is no remote SDP
    int32_t remoteRtcpPort; // 0 = none
    int32_t localRtcpPort;  // 0 = none
    struct udp_helper *filterRtp;   // owned registrations of the source filter
    struct udp_helper *filterRtcp;
    struct mbuf *eventPacket;  // owned; reused by every event packet
    char cname[24];            // random per instance
    int32_t eventRing[RTP_EVENT_RING];
    // Last, with its long SDP texts.
    MediaSettings settings; // copy taken at Open; codes 4, 6, 9 and 11 change it
};

// Maps an RFC 4733 event code to the engine's event number: the identity over 0 to 15.
extern const int32_t eventMap[RTP_EVENT_NONE];

// Every line of the driver goes out under log-name index 1; the first argument of each format
// is the calling function's name.
template <typename... Args>
void rtpLog(const RtpInstance *r, int level, const char *fmt, Args... args) {
    if (r->log != nullptr) r->log(r->logContext, 1, level, fmt, args...);
}

// Receive side (rtp_rx.cpp): the RTP stack's receive and RTCP handlers, the source filter
// registered on the RTP and RTCP sockets, and the release of what the receive side holds.
void rtpRecvHandler(const struct sa *source, const struct rtp_header *header, struct mbuf *mb, void *arg);
void rtcpRecvHandler(const struct sa *source, struct rtcp_msg *msg, void *arg);
bool rtpSourceFilter(struct sa *source, struct mbuf *mb, void *arg);
// The send side of the same registration: stops every datagram while srtpRefused is set.
bool rtpSendFilter(int *err, struct sa *destination, struct mbuf *mb, void *arg);
void rtpFreeRxQueue(RtpInstance *r);

// SRTP keying (rtp_srtp.cpp): keys SRTP from the crypto lines of the two maps when both exist.
// 0 when nothing is negotiated or the keying succeeded; -1 when the SDPs negotiate SRTP and the
// keying failed, so that nothing leaves or enters unprotected.
int updateSrtp(RtpInstance *r);
// Releases the instance's SRTP session, if any.
void rtpReleaseSrtp(RtpInstance *r);

}  // namespace tarvik
