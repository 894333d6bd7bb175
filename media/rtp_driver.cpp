// The RTP driver "g.711-rtp": G.711 over RTP with RFC 4733 telephone events and RTCP, on one
// RTP socket of the RTP stack (libre), whose UDP sockets and timers run on the engine's loop.
// This file holds Open, the control codes, the transmit tick with the telephone-event sender,
// the start of RTCP, the QoS registration and Close; the receive path is rtp_rx.cpp.
//
// One tick sends one audio packet: msPerPkt x 8 octets pulled from the modem driver, to the
// destination that the remote SDP gives for the codec the modem driver reports. A queued
// telephone event goes out as three packets on three consecutive ticks beside the audio, all
// with the timestamp of the tick on which it started:
//
//   tick T     event, volume 12, duration 160          (state 0 -> 1)
//   tick T+1   event, volume 12, duration 320          (1 -> 2)
//   tick T+2   event, End bit, volume 12, duration 480 (2 -> 3)
//   T+3..T+6   nothing: at least four quiet ticks      (3 -> 4 -> 5 -> 6 -> 0)
//   tick T+7   the next queued event may start

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <re_mem.h>
#include <re_sys.h>
#include <re_udp.h>
}

#include "engine/timers.h"
#include "engine/tk_log.h"
#include "media/rtp_int.h"
#include "media/udp-uv/udp_hold.h"
#include "runtime/my_malloc.h"
#include "runtime/net.h"
#include "runtime/qos.h"
#include "runtime/strings.h"

namespace tarvik {

const int32_t eventMap[RTP_EVENT_NONE] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

constexpr int32_t kClockRate = 8000;
// Below SRTP (layer 10): datagrams from elsewhere never reach the decryption.
constexpr int kSourceFilterLayer = 0;
constexpr uint8_t kEventVolume = 12;
constexpr uint8_t kEventEndBit = 0x80;

void rtpFree(RtpInstance *r) {
    if (r == nullptr) return;
    tkSetTickRecords(r->logContext, {});
    if (r->rtp != nullptr) udpSetReadRecords(static_cast<struct udp_sock *>(rtp_sock(r->rtp)), {});
    // Registrations first: the sockets may outlive this record through other references.
    r->filterRtp = static_cast<struct udp_helper *>(mem_deref(r->filterRtp));
    r->filterRtcp = static_cast<struct udp_helper *>(mem_deref(r->filterRtcp));
    if (r->qosRtp != 0) qosRemoveSocket(r->qosRtp);
    if (r->qosRtcp != 0) qosRemoveSocket(r->qosRtcp);
    rtpFreeRxQueue(r);
    rtpReleaseSrtp(r);
    r->rtp = static_cast<struct rtp_sock *>(mem_deref(r->rtp));
    r->audioPacket = static_cast<struct mbuf *>(mem_deref(r->audioPacket));
    r->eventPacket = static_cast<struct mbuf *>(mem_deref(r->eventPacket));
    sdphFree(r->localMap);
    sdphFree(r->remoteMap);
    my_free(r, __func__, __LINE__);
}
using RtpPtr = std::unique_ptr<RtpInstance, decltype(&rtpFree)>;

// The address the remote SDP names for its audio: every entry of one map shares it.
void setRemoteSource(RtpInstance *r) {
    r->haveRemoteSource = false;
    memset(&r->remoteSource, 0, sizeof r->remoteSource);
    if (r->remoteMap == nullptr) return;
    for (const RtpMapEntry &e : r->remoteMap->entries) {
        if (e.codec != CODEC_ILLEGAL && (e.destination.ss_family == AF_INET || e.destination.ss_family == AF_INET6)) {
            r->remoteSource = e.destination;
            r->haveRemoteSource = true;
            return;
        }
    }
}

// Replaces the local map by one built from text; -1 (the previous map kept) when none can be.
int buildLocalMap(RtpInstance *r, const char *text) {
    int32_t rtcpPort = 0;
    RtpMap *map = sdphBuildRtpMap(text, &rtcpPort, nullptr);
    if (map == nullptr) return -1;
    sdphFree(r->localMap);
    r->localMap = map;
    r->rxPayloadTypeKey = 0;
    r->localRtcpPort = rtcpPort;
    return 0;
}

// As buildLocalMap for the remote map. A new remote map re-arms the QoS registration and the
// invalid-destination log, and names the address datagrams are taken from.
int buildRemoteMap(RtpInstance *r, const char *text) {
    int32_t rtcpPort = 0;
    RtpMap *map = sdphBuildRtpMap(text, &rtcpPort, nullptr);
    if (map == nullptr) return -1;
    sdphFree(r->remoteMap);
    r->remoteMap = map;
    r->remoteRtcpPort = rtcpPort;
    r->invalidDestinationLogged = 0;
    r->qosPending = 1;
    r->txCodec = -1;
    setRemoteSource(r);
    return 0;
}

bool validDestination(const sockaddr_storage &d) {
    if (d.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&d);
        return in->sin_port != 0 && in->sin_addr.s_addr != 0;
    }
    if (d.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&d);
        return in6->sin6_port != 0 && !IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    }
    return false;
}

int destinationPort(const sockaddr_storage &d) {
    if (d.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&d)->sin_port);
    if (d.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&d)->sin6_port);
    return 0;
}

// The payload type under which the remote side takes codec at clockRate, or -1. With `out` the
// destination must be usable as well: an invalid one gives -1 and is logged once per remote map.
int findDestination(RtpInstance *r, CodecType codec, int32_t clockRate, struct sa *out) {
    const RtpMapEntry *e = sdphFindByCodec(r->remoteMap, codec, clockRate);
    if (e == nullptr) return -1;
    if (out == nullptr) return e->payloadType;
    if (!validDestination(e->destination)) {
        if (!r->invalidDestinationLogged) {
            char text[INET6_ADDRSTRLEN];
            const char *address = netPrintSockAddr(text, sizeof text, reinterpret_cast<const sockaddr *>(&e->destination));
            rtpLog(r, 0, "(%s) not a valid destination address (%s:%d)", __func__,
                   address != nullptr ? address : "", destinationPort(e->destination));
            r->invalidDestinationLogged = 1;
        }
        return -1;
    }
    if (sa_set_sa(out, reinterpret_cast<const sockaddr *>(&e->destination)) != 0) return -1;
    return e->payloadType;
}

void registerQos(RtpInstance *r, const struct sa *destination) {
    if (r->qosRtp != 0) qosRemoveSocket(r->qosRtp);
    r->qosRtp = 0;
    if (r->settings.useRtcp != 0) {
        if (r->qosRtcp != 0) qosRemoveSocket(r->qosRtcp);
        r->qosRtcp = 0;
    }
    void *user = const_cast<struct sa *>(destination);
    auto *rtpSocket = static_cast<const struct udp_sock *>(rtp_sock(r->rtp));
    r->qosRtp = qosAddSocket(udp_sock_fd(rtpSocket, sa_af(destination)), user, QOS_TYPE_RTP);
    if (r->settings.useRtcp != 0) {
        auto *rtcpSocket = static_cast<const struct udp_sock *>(rtcp_sock(r->rtp));
        r->qosRtcp = qosAddSocket(udp_sock_fd(rtcpSocket, sa_af(destination)), user, QOS_TYPE_RTP);
    }
}

// Starts (or restarts) RTCP towards the remote SDP's RTCP port, on the next port of the audio
// destination when the SDP names none. Reports flow only when useRtcp made the RTCP session.
void startRtcp(RtpInstance *r) {
    struct sa destination;
    if (findDestination(r, CODEC_G711AR, kClockRate, &destination) < 0 &&
        findDestination(r, CODEC_G711UR, kClockRate, &destination) < 0) {
        rtpLog(r, 0, "(%s) neither ALAW nor ULAW enabled", __func__);
        return;
    }
    if (r->remoteRtcpPort == 0 && r->settings.useRtcp != 0) r->remoteRtcpPort = sa_port(&destination) + 1;
    rtpLog(r, 0, "(%s) rtcp port %d", __func__, r->remoteRtcpPort);
    if (r->remoteRtcpPort == 0) return;
    rtcp_enable_mux(r->rtp, r->localRtcpPort == sa_port(rtp_local(r->rtp)));
    sa_set_port(&destination, static_cast<uint16_t>(r->remoteRtcpPort));
    rtcp_start(r->rtp, r->cname, &destination);
}

// "IN IP4 <address>" or "IN IP6 <address>": 0 with the socket address (the family's wildcard
// when the address does not parse as that family), -1 for any other form.
int parseLocalIp(const char *text, struct sa *out) {
    if (text == nullptr) return -1;
    while (isspace(static_cast<unsigned char>(*text))) text++;
    int family;
    if (strncmp(text, "IN IP4 ", 7) == 0) family = AF_INET;
    else if (strncmp(text, "IN IP6 ", 7) == 0) family = AF_INET6;
    else return -1;
    text += 7;
    char address[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    size_t n = 0;
    while (text[n] != '\0' && !isspace(static_cast<unsigned char>(text[n])) && n + 1 < sizeof address) {
        address[n] = text[n];
        n++;
    }
    address[n] = '\0';
    sa_init(out, family);
    struct sa parsed;
    if (n > 0 && sa_set_str(&parsed, address, 0) == 0 && sa_af(&parsed) == family) *out = parsed;
    return 0;
}

// Sends the current event's packet of the given duration (in timestamp units); nothing when
// the code has no eventMap entry or the remote SDP no longer takes telephone events.
void sendEventPacket(RtpInstance *r, uint16_t duration, bool end) {
    if (r->txEvent < 0 || r->txEvent >= RTP_EVENT_NONE) return;
    struct sa destination;
    int pt = findDestination(r, CODEC_TELEPHONY_EVENT, kClockRate, &destination);
    if (pt < 0) return;
    struct mbuf *mb = r->eventPacket;
    mb->pos = RTP_HEADER_SIZE;
    mb->end = RTP_HEADER_SIZE;
    uint8_t *p = mb->buf + RTP_HEADER_SIZE;
    p[0] = static_cast<uint8_t>(eventMap[r->txEvent]);
    p[1] = static_cast<uint8_t>((end ? kEventEndBit : 0) | kEventVolume);
    p[2] = static_cast<uint8_t>(duration >> 8);
    p[3] = static_cast<uint8_t>(duration & 0xff);
    mb->end = RTP_HEADER_SIZE + RTP_EVENT_PAYLOAD;
    int err = rtp_send(r->rtp, &destination, false, false, static_cast<uint8_t>(pt), r->eventTimestamp, mb);
    if (err == 0) r->stats.sent++;
    else rtpLog(r, 2, "(%s) rtp_send failed (%s)", __func__, strerror(err < 0 ? -err : err));
}

int takeEvent(RtpInstance *r) {
    if (r->ringRead == r->ringWrite) return RTP_EVENT_NONE;
    int event = r->eventRing[r->ringRead];
    r->ringRead = (r->ringRead + 1) % RTP_EVENT_RING;
    return event;
}

// One step of the telephone-event sender, once per sending tick after the audio packet.
void advanceEventSender(RtpInstance *r) {
    switch (r->eventState) {
    case 0: {
        int event = takeEvent(r);
        if (event == RTP_EVENT_NONE) return;
        r->txEvent = event;
        r->eventTimestamp = r->txTimestamp;
        sendEventPacket(r, 20 * 8, false);
        r->eventState = 1;
        return;
    }
    case 1:
        sendEventPacket(r, 40 * 8, false);
        r->eventState = 2;
        return;
    case 2:
        sendEventPacket(r, 60 * 8, true);
        r->txEvent = RTP_EVENT_NONE;
        r->eventState = 3;
        return;
    case 3:
    case 4:
    case 5:
        r->eventState++;
        return;
    default:
        r->eventState = 0;
        return;
    }
}

bool validMsPerPkt(int32_t value) { return value >= TK_MS_PER_PKT_MIN && value <= TK_MS_PER_PKT_MAX; }

void *rtpOpen(void *owner, const char * /*channelName*/, const char *localIp, int portLow, int portHigh,
              const MediaSettings *settings, G711PushRxFn pushRx, G711PullTxFn pullTx, G711PushEventFn pushEvent,
              TkLogFn log, TkChannel *logContext) {
    if (settings == nullptr || pushRx == nullptr || pullTx == nullptr || pushEvent == nullptr) return nullptr;
    RtpPtr r(static_cast<RtpInstance *>(my_calloc(1, sizeof(RtpInstance), __func__, __LINE__)), rtpFree);
    if (!r) return nullptr;
    r->owner = owner;
    r->logContext = logContext;
    r->pushRx = pushRx;
    r->pullTx = pullTx;
    r->pushEvent = pushEvent;
    r->log = log;
    r->settings = *settings;
    r->msPerPkt = settings->msPerPkt;
    r->haveRemoteSdp = settings->remoteSdp[0] != '\0';
    r->rxInjection = settings->dropRxPkt > 0 || settings->swapRxPkt > 0 || settings->doubleRxPkt > 0;
    r->txEvent = RTP_EVENT_NONE;
    r->qosPending = 1;
    r->expectedSeq = -1;
    r->rxRestartExpected = -1;
    r->markerPending = 1;
    r->txCodec = -1;
    tkSetLogNames(logContext, TK_LOG_G711, "RTP");
    // The packets of the ticks that come due together leave one after another once those ticks
    // are done, instead of each between the work of the others.
    tkSetTickBatchHooks(udpHoldSends, udpReleaseSends);

    if (!validMsPerPkt(r->settings.msPerPkt)) {
        rtpLog(r.get(), 0, "(%s) msPerPkt %d not supported", __func__, r->settings.msPerPkt);
        return nullptr;
    }
    if (r->settings.localSdp[0] != '\0' && buildLocalMap(r.get(), r->settings.localSdp) != 0) {
        rtpLog(r.get(), 0, "(%s) cannot build the payload map of the local SDP", __func__);
        return nullptr;
    }
    if (r->settings.remoteSdp[0] != '\0' && buildRemoteMap(r.get(), r->settings.remoteSdp) != 0) {
        rtpLog(r.get(), 0, "(%s) cannot build the payload map of the remote SDP", __func__);
        return nullptr;
    }
    struct sa local;
    if (parseLocalIp(localIp, &local) != 0) {
        rtpLog(r.get(), 0, "(%s) local address \"%s\" is not \"IN IP4|IP6 <address>\"", __func__,
               localIp != nullptr ? localIp : "");
        return nullptr;
    }
    if (const char *problem = tkPortRangeProblem(portLow, portHigh)) {
        rtpLog(r.get(), 0, "(%s) port range %d-%d is %s", __func__, portLow, portHigh, problem);
        return nullptr;
    }
    // The stack picks port = low + random % (high - low), rounded down to even, and its RTCP
    // socket takes port + 1: an even low keeps both inside the range.
    int low = portLow + (portLow & 1);
    if (low >= portHigh) {
        rtpLog(r.get(), 0, "(%s) port range %d-%d holds no even port followed by another", __func__, portLow,
               portHigh);
        return nullptr;
    }
    int err = rtp_listen(&r->rtp, IPPROTO_UDP, &local, static_cast<uint16_t>(low), static_cast<uint16_t>(portHigh),
                         r->settings.useRtcp != 0, rtpRecvHandler, rtcpRecvHandler, r.get());
    if (err != 0) {
        rtpLog(r.get(), 0, "(%s) rtp_listen failed (%s)", __func__, strerror(err < 0 ? -err : err));
        return nullptr;
    }
    rtpLog(r.get(), 0, "(%s) listening on port %d", __func__, sa_port(rtp_local(r->rtp)));
    // Sender reports then carry a timestamp that moves with the clock, receiver reports jitter.
    rtcp_set_srate(r->rtp, kClockRate, kClockRate);
    snprintf(r->cname, sizeof r->cname, "%016llx", static_cast<unsigned long long>(rand_u64()));

    auto *rtpSocket = static_cast<struct udp_sock *>(rtp_sock(r->rtp));
    auto *rtcpSocket = static_cast<struct udp_sock *>(rtcp_sock(r->rtp));
    r->audioPacket = mbuf_alloc(RTP_HEADER_SIZE + RTP_AUDIO_PAYLOAD_MAX + RTP_SRTP_TRAILER);
    r->eventPacket = mbuf_alloc(RTP_HEADER_SIZE + RTP_EVENT_PAYLOAD + RTP_SRTP_TRAILER);
    if (r->audioPacket == nullptr || r->eventPacket == nullptr ||
        udp_register_helper(&r->filterRtp, rtpSocket, kSourceFilterLayer, rtpSendFilter, rtpSourceFilter,
                            r.get()) != 0 ||
        (rtcpSocket != nullptr && udp_register_helper(&r->filterRtcp, rtcpSocket, kSourceFilterLayer, rtpSendFilter,
                                                      rtpSourceFilter, r.get()) != 0)) {
        rtpLog(r.get(), 0, "(%s) out of memory", __func__);
        return nullptr;
    }
    if (r->localMap != nullptr && r->remoteMap != nullptr && updateSrtp(r.get()) != 0) return nullptr;
    startRtcp(r.get());
    // What a tick reads past the channel and the modem driver: this record, the packet and its
    // octets, the stack's RTP socket, our UDP socket and the filter registered on it.
    const void *records[] = {r.get(), r->audioPacket, r->audioPacket->buf, r->rtp, rtpSocket, r->filterRtp};
    tkSetTickRecords(logContext, records);
    // What a received packet reads: the first six lines of this record (up to the counters and
    // the reorder slots), the stack's RTP socket, the filter and the modem driver's record.
    const char *self = reinterpret_cast<const char *>(r.get());
    const void *readRecords[] = {self,      self + 64, self + 128,   self + 192,  self + 256,
                                 self + 320, r->rtp,    r->filterRtp, r->owner};
    udpSetReadRecords(rtpSocket, readRecords);
    return r.release();
}

// Copies text in as an SDP (at most 4096 characters) and rebuilds its map.
int setSdp(RtpInstance *r, const DrvCtlParam *p, bool remote) {
    if (p->text == nullptr) return -1;
    char *sdp = remote ? r->settings.remoteSdp : r->settings.localSdp;
    strncpy4(sdp, TK_SDP_MAX + 1, p->text, 0);
    if (remote) r->haveRemoteSdp = sdp[0] != '\0';
    int result = remote ? buildRemoteMap(r, sdp) : buildLocalMap(r, sdp);
    if (result != 0)
        rtpLog(r, 0, "(%s) cannot build the payload map of the %s SDP", __func__, remote ? "remote" : "local");
    return result;
}

int getSdp(const char *sdp, DrvCtlParam *p) {
    if (p->text == nullptr) return -1;
    strncpy4(p->text, TK_SDP_MAX + 1, sdp, 0);
    return 0;
}

int rtpCtrl(void *instance, int code, DrvCtlParam *p) {
    auto *r = static_cast<RtpInstance *>(instance);
    if (r == nullptr || p == nullptr) return -1;
    char *text = p->text != nullptr ? p->text : p->buffer;
    switch (code) {
    case DRVCTL_GET_LOCAL_ADDR: {
        const struct sa *local = rtp_local(r->rtp);
        char address[INET6_ADDRSTRLEN] = "";
        sa_ntop(local, address, sizeof address);
        snprintf(text, sizeof p->buffer, "IN %s %s", sa_af(local) == AF_INET6 ? "IP6" : "IP4", address);
        return 0;
    }
    case DRVCTL_GET_LOCAL_PORT:
        p->value = sa_port(rtp_local(r->rtp));
        snprintf(text, sizeof p->buffer, "%d", p->value);
        return 0;
    case DRVCTL_SET_G711_PREFER_ALAW:
        r->settings.g711PreferAlaw = p->value;
        return 0;
    case DRVCTL_GET_G711_PREFER_ALAW:
        p->value = r->settings.g711PreferAlaw;
        return 0;
    case DRVCTL_SET_MS_PER_PKT:
        // The packet buffer holds 32 ms.
        if (!validMsPerPkt(p->value)) return -1;
        r->settings.msPerPkt = p->value;
        r->msPerPkt = p->value;
        return 0;
    case DRVCTL_GET_MS_PER_PKT:
        p->value = r->settings.msPerPkt;
        return 0;
    case DRVCTL_GET_LOCAL_SDP:
        return getSdp(r->settings.localSdp, p);
    case DRVCTL_SET_LOCAL_SDP:
        return setSdp(r, p, false);
    case DRVCTL_GET_REMOTE_SDP:
        return getSdp(r->settings.remoteSdp, p);
    case DRVCTL_SET_REMOTE_SDP:
        return setSdp(r, p, true);
    case DRVCTL_UPDATE_SRTP: {
        rtpLog(r, 0, "(%s) in DRVCTL_UPDATE_SRTP", __func__);
        int result = 0;
        if (r->localMap != nullptr && r->remoteMap != nullptr) {
            result = updateSrtp(r);
            rtpLog(r, 0, "(%s) DRVCTL_UPDATE_SRTP done", __func__);
        }
        if (result != 0) return -1;
        startRtcp(r);
        return 0;
    }
    default:
        return -1;
    }
}

int64_t rtpTick(void *instance, int64_t /*nowUs*/) {
    auto *r = static_cast<RtpInstance *>(instance);
    if (r == nullptr) return -1;
    const int64_t interval = static_cast<int64_t>(r->msPerPkt) * 1000;
    if (!r->haveRemoteSdp) return interval;
    const int n = r->msPerPkt * 8;
    struct mbuf *mb = r->audioPacket;
    mb->pos = RTP_HEADER_SIZE;
    mb->end = RTP_HEADER_SIZE + static_cast<size_t>(n);
    int codec = CODEC_G711AR;
    r->pullTx(r->owner, mb->buf + RTP_HEADER_SIZE, n, &codec);
    r->txTimestamp += static_cast<uint32_t>(n);
    if (codec != r->txCodec) {
        r->txPayloadType = findDestination(r, codec, kClockRate, &r->txDestination);
        r->txCodec = r->txPayloadType >= 0 ? codec : -1;
    }
    if (r->txCodec >= 0) {
        if (r->qosPending) {
            r->qosPending = 0;
            registerQos(r, &r->txDestination);
        }
        int err = rtp_send(r->rtp, &r->txDestination, false, r->markerPending != 0,
                           static_cast<uint8_t>(r->txPayloadType), r->txTimestamp, mb);
        if (err == 0) {
            r->stats.sent++;
            r->markerPending = 0;
        } else {
            rtpLog(r, 2, "(%s) rtp_send failed (%s)", __func__, strerror(err < 0 ? -err : err));
        }
    }
    advanceEventSender(r);
    return interval;
}

int rtpEvent(void *instance, int event) {
    auto *r = static_cast<RtpInstance *>(instance);
    if (r == nullptr) return -1;
    if (findDestination(r, CODEC_TELEPHONY_EVENT, kClockRate, nullptr) < 0) return -1;
    int next = (r->ringWrite + 1) % RTP_EVENT_RING;
    if (next == r->ringRead) return -1;
    r->eventRing[r->ringWrite] = event;
    r->ringWrite = next;
    return 0;
}

int rtpClose(void *instance) {
    auto *r = static_cast<RtpInstance *>(instance);
    if (r == nullptr) return 0;
    const RtpStatistics &s = r->stats;
    rtpLog(r, 0, "(%s) RTP total packets sent: %u", __func__, s.sent);
    if (s.dropped != 0 || s.swapped != 0)
        rtpLog(r, 0, "(%s) RTP rx fault injection, dropped: %u, swapped: %u", __func__, s.dropped, s.swapped);
    rtpLog(r, 0,
           "(%s) RTP total packets received: %u, delivered: %u, late: %u, out of sequence: %u, lost: %u, "
           "wrongSSRC: %u",
           __func__, s.received, s.delivered, s.late, s.outOfSequence, s.lost, s.wrongSsrc);
    rtpLog(r, 0, "(%s) RTP datagrams from other addresses than the remote SDP's dropped: %u", __func__, s.foreign);
    rtpFree(r);
    return 0;
}

}  // namespace

const TkG711Driver rtpDriver = {
    .name = "g.711-rtp",
    .Open = rtpOpen,
    .Ctrl = rtpCtrl,
    .Tick = rtpTick,
    .Event = rtpEvent,
    .Close = rtpClose,
};

}  // namespace tarvik
