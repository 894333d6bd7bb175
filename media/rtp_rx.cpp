// The RTP driver's receive path. For every packet the stack decodes: the fault injection the
// channel asks for (drop, hold back, double), the SSRC lock, a 16-slot reorder queue that is
// never waited on, and delivery of the payload to the modem driver, or of an RFC 4733 event.
// In-order packets are delivered from the stack's buffer; only queued and held ones are copied.
//
// Before the stack sees a datagram, the source filter drops what does not come from the address
// the remote SDP names (any port), on the RTP and the RTCP socket alike.

#include <cerrno>
#include <cstring>

#include "media/rtp_int.h"
#include "runtime/my_malloc.h"
#include "runtime/net.h"

namespace tarvik {
namespace {

QueuedRtpPacket *copyPacket(const struct sa *source, const struct rtp_header *header, const struct mbuf *mb) {
    auto *p = static_cast<QueuedRtpPacket *>(my_malloc(sizeof(QueuedRtpPacket) + mb->end, __func__, __LINE__));
    if (p == nullptr) return nullptr;
    p->source = *source;
    p->header = *header;
    if (mb->end > 0) memcpy(p->octets(), mb->buf, mb->end);
    p->mb.buf = p->octets();
    p->mb.size = mb->end;
    p->mb.pos = mb->pos;
    p->mb.end = mb->end;
    return p;
}

void freePacket(QueuedRtpPacket *p) {
    if (p != nullptr) my_free(p, __func__, __LINE__);
}

// Frees every queued packet, counting each as out of sequence when asked.
void emptySlots(RtpInstance *r, bool countOutOfSequence) {
    for (QueuedRtpPacket *&slot : r->slots) {
        if (slot == nullptr) continue;
        freePacket(slot);
        slot = nullptr;
        if (countOutOfSequence) r->stats.outOfSequence++;
    }
    r->slotCount = 0;
}

void deliver(RtpInstance *r, const struct rtp_header *header, const uint8_t *payload, size_t length) {
    r->stats.delivered++;
    if (r->rxPayloadTypeKey != header->pt + 1) {
        const RtpMapEntry *e = sdphFindByPayloadType(r->localMap, header->pt);
        r->rxCodec = e != nullptr ? e->codec : CODEC_ILLEGAL;
        r->rxPayloadTypeKey = header->pt + 1;
    }
    const CodecType codec = r->rxCodec;
    if (codec != CODEC_TELEPHONY_EVENT) {
        r->pushRx(r->owner, payload, static_cast<int>(length), codec, header->m ? 1 : 0);
        return;
    }
    // Every packet of one event carries the event's timestamp: report the first that arrives.
    if (length != RTP_EVENT_PAYLOAD) return;
    if (r->rxEventSeen && header->ts == r->lastRxEventTimestamp) return;
    r->rxEventSeen = true;
    r->lastRxEventTimestamp = header->ts;
    if (payload[0] < RTP_EVENT_NONE) r->pushEvent(r->owner, eventMap[payload[0]]);
}

void deliverPacket(RtpInstance *r, const struct rtp_header *header, const struct mbuf *mb) {
    deliver(r, header, mb->buf + mb->pos, mb->end > mb->pos ? mb->end - mb->pos : 0);
}

// Delivers the queued packets from sequence number s on, counting every gap met as lost.
void emitQueue(RtpInstance *r, uint16_t s) {
    // Queued packets lie within eight of s, so two rounds of the slots always empty them.
    for (int step = 0; r->slotCount > 0; step++, s = static_cast<uint16_t>(s + 1)) {
        if (step >= 2 * RTP_REORDER_SLOTS) {
            emptySlots(r, true);
            return;
        }
        QueuedRtpPacket *&slot = r->slots[s % RTP_REORDER_SLOTS];
        if (slot == nullptr || slot->header.seq != s) {
            r->stats.lost++;
            continue;
        }
        QueuedRtpPacket *p = slot;
        slot = nullptr;
        r->slotCount--;
        r->expectedSeq = static_cast<uint16_t>(s + 1);
        deliverPacket(r, &p->header, &p->mb);
        freePacket(p);
    }
}

// A packet behind the expected one that follows the last one dropped as far behind, with
// nothing delivered since: the source's count has started again, and this packet takes it up.
// Packets up to RTP_MAX_MISORDER behind never start a count, however many come in a row: their
// numbers were counted already.
bool takesUpNewCount(RtpInstance *r, uint16_t seq, int16_t delta) {
    if (seq == static_cast<uint16_t>(r->rxRestartSeq + 1) && r->expectedSeq == r->rxRestartExpected) {
        rtpLog(r, 1, "(%s) sequence count taken up at %d, %d was expected", __func__, seq, r->expectedSeq);
        r->rxRestartExpected = -1;
        emptySlots(r, true);
        r->expectedSeq = seq;
        return true;
    }
    if (delta < -RTP_MAX_MISORDER) {
        r->rxRestartSeq = seq;
        r->rxRestartExpected = r->expectedSeq;
    }
    return false;
}

void reorder(RtpInstance *r, const struct sa *source, const struct rtp_header *header, const struct mbuf *mb) {
    const uint16_t seq = header->seq;
    auto delta = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(r->expectedSeq)));
    if (delta < 0) {
        if (!takesUpNewCount(r, seq, delta)) {
            rtpLog(r, 2, "(%s) drop (%d, expected %d)", __func__, seq, r->expectedSeq);
            r->stats.late++;
            return;
        }
        delta = 0;
    }
    if (delta == 0) {
        rtpLog(r, 3, "(%s) in order %d", __func__, seq);
        r->expectedSeq = static_cast<uint16_t>(seq + 1);
        deliverPacket(r, header, mb);
        if (r->slotCount > 0) {
            r->stats.outOfSequence++;
            emitQueue(r, static_cast<uint16_t>(r->expectedSeq));
        }
    } else if (delta <= RTP_REORDER_AHEAD) {
        QueuedRtpPacket *copy = copyPacket(source, header, mb);
        if (copy == nullptr) {
            rtpLog(r, 0, "(%s) malloc failed for packet re-order buffer", __func__);
            return;
        }
        QueuedRtpPacket *&slot = r->slots[seq % RTP_REORDER_SLOTS];
        if (slot != nullptr) {
            freePacket(slot);
            r->stats.outOfSequence++;
        } else {
            r->slotCount++;
        }
        slot = copy;
        rtpLog(r, 2, "(%s) queue %d", __func__, seq);
    } else {
        emitQueue(r, static_cast<uint16_t>(r->expectedSeq));
        rtpLog(r, 3, "(%s) too far ahead, deliver %d", __func__, seq);
        r->expectedSeq = static_cast<uint16_t>(seq + 1);
        deliverPacket(r, header, mb);
    }
}

void lockSsrc(RtpInstance *r, const struct rtp_header *header) {
    r->lockedSsrc = header->ssrc;
    r->ssrcLocked = true;
    r->expectedSeq = header->seq;
    r->rxRestartExpected = -1;  // a packet of the old source starts no count of the new one
}

// The SSRC lock, then the reorder queue.
void takeIn(RtpInstance *r, const struct sa *source, const struct rtp_header *header, const struct mbuf *mb) {
    r->stats.received++;
    if (!r->ssrcLocked) {
        lockSsrc(r, header);
        emptySlots(r, false);
    } else if (header->ssrc != r->lockedSsrc) {
        if (r->wrongSsrcRun < RTP_WRONG_SSRC_RUN) {
            rtpLog(r, 1, "(%s) ignoring RTP packet with wrong ssrc %u (expected %u)", __func__, header->ssrc,
                   r->lockedSsrc);
            r->wrongSsrcRun++;
            r->stats.wrongSsrc++;
            return;
        }
        rtpLog(r, 1, "(%s) switching from RTP ssrc %u to ssrc %u", __func__, r->lockedSsrc, header->ssrc);
        lockSsrc(r, header);
        emptySlots(r, true);
    }
    r->wrongSsrcRun = 0;
    reorder(r, source, header, mb);
}

void takeInHeld(RtpInstance *r) {
    QueuedRtpPacket *p = r->held;
    r->held = nullptr;
    r->swapDelayCounter = 0;
    takeIn(r, &p->source, &p->header, &p->mb);
    freePacket(p);
}

// A setting of N acts on every N-th packet; 0 (or less) is off.
bool injectionDue(int32_t setting, int32_t *counter) {
    ++*counter;
    if (setting <= 0 || *counter < setting) return false;
    *counter = 0;
    return true;
}

}  // namespace

void rtpRecvHandler(const struct sa *source, const struct rtp_header *header, struct mbuf *mb, void *arg) {
    auto *r = static_cast<RtpInstance *>(arg);
    if (r == nullptr || source == nullptr || header == nullptr || mb == nullptr) return;
    if (!r->rxInjection) {
        takeIn(r, source, header, mb);
        return;
    }
    const MediaSettings &s = r->settings;
    if (injectionDue(s.dropRxPkt, &r->dropCounter)) {
        r->stats.dropped++;
        return;
    }
    if (injectionDue(s.swapRxPkt, &r->swapCounter)) {
        r->stats.swapped++;
        // One packet is held at a time: an earlier one still held goes in now rather than be lost.
        if (r->held != nullptr) takeInHeld(r);
        r->held = copyPacket(source, header, mb);
        return;
    }
    const bool twice = injectionDue(s.doubleRxPkt, &r->doubleCounter);
    if (twice) r->stats.doubled++;
    takeIn(r, source, header, mb);
    if (twice) takeIn(r, source, header, mb);
    if (r->held != nullptr && ++r->swapDelayCounter >= s.swapRxPktDelay) takeInHeld(r);
}

void rtcpRecvHandler(const struct sa *source, struct rtcp_msg *msg, void *arg) {
    auto *r = static_cast<RtpInstance *>(arg);
    if (r == nullptr || source == nullptr || msg == nullptr) return;
    char text[INET6_ADDRSTRLEN];
    const char *address = netPrintSockAddr(text, sizeof text, &source->u.sa);
    rtpLog(r, 1, "(%s) received RTCP %s from %s", __func__, rtcp_type_name(static_cast<enum rtcp_type>(msg->hdr.pt)),
           address != nullptr ? address : "?");
}

bool rtpSourceFilter(struct sa *source, struct mbuf *, void *arg) {
    auto *r = static_cast<RtpInstance *>(arg);
    if (r->srtpRefused) return true;
    if (r->haveRemoteSource &&
        netCmpHost(&source->u.sa, reinterpret_cast<const sockaddr *>(&r->remoteSource)) == 0)
        return false;
    r->stats.foreign++;
    char text[INET6_ADDRSTRLEN];
    const char *address = netPrintSockAddr(text, sizeof text, &source->u.sa);
    // The first one tells; a flood of them stays at debug level.
    rtpLog(r, r->stats.foreign == 1 ? 1 : 3, "(%s) datagram from %s dropped: not the remote SDP's address (%u so far)",
           __func__, address != nullptr ? address : "?", r->stats.foreign);
    return true;
}

bool rtpSendFilter(int *err, struct sa *, struct mbuf *, void *arg) {
    auto *r = static_cast<RtpInstance *>(arg);
    if (!r->srtpRefused) return false;
    *err = EPERM;
    return true;
}

void rtpFreeRxQueue(RtpInstance *r) {
    emptySlots(r, false);
    freePacket(r->held);
    r->held = nullptr;
}

}  // namespace tarvik
