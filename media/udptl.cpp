#include "media/udptl.h"

#include <cstring>

#include "engine/tk_log.h"

namespace tarvik {
namespace {

constexpr uint32_t kSeqModulus = 65536;

template <typename... Args>
void logLine(const UdptlSession *s, int level, const char *fmt, Args... args) {
    if (s->log != nullptr) s->log(s->channel, TK_LOG_T38, level, fmt, args...);
}

// The IFP packet of a history slot or of a new packet: an indicator has no data-field, data has
// exactly one element.
void buildIfp(IfpPacket *ifp, int isData, int type, const uint8_t *data, int length, int fieldType) {
    ifp->value = type;
    if (!isData) {
        ifp->msgType = T38_MSG_T30_INDICATOR;
        ifp->dataFieldPresent = 0;
        ifp->fieldCount = 0;
        return;
    }
    ifp->msgType = T38_MSG_DATA;
    ifp->dataFieldPresent = 1;
    ifp->fieldCount = 1;
    ifp->fields[0].fieldType = fieldType;
    ifp->fields[0].dataLength = length;
    ifp->fields[0].data = length > 0 ? data : nullptr;
}

// The slot of the packet sent `age` packets before the last one (0 the last).
UdptlHistorySlot &historySlot(UdptlSession *s, int age) {
    return s->history[(s->historyHead - age + UDPTL_HISTORY_SLOTS) % UDPTL_HISTORY_SLOTS];
}

// The slot's encoding in the session's current version: 0, or -1 when it does not encode.
int encodeSlot(UdptlSession *s, UdptlHistorySlot &slot) {
    if (slot.encodedLength > 0 && slot.encodedVersion == s->version) return 0;
    IfpPacket ifp;
    buildIfp(&ifp, slot.isData, slot.type, slot.data, slot.length, slot.fieldType);
    int n = t38EncodeIfp(&ifp, s->version, slot.encoded, sizeof slot.encoded);
    if (n < 0) {
        slot.encodedLength = 0;
        logLine(s, 0, "encode of IFPPacket failed (%s)", t38CodecError(n));
        return -1;
    }
    slot.encodedLength = n;
    slot.encodedVersion = s->version;
    return 0;
}

// Hands the secondaries that stand for the `missing` packets before the primary, oldest first.
// Every secondary up to the deepest loss is checked before anything is handed on, so a damaged
// datagram delivers nothing. A loss deeper than the secondaries reach sets the discard flag,
// before anything is handed on, so that the mark lies in front of what follows the gap.
// Within the window the packets they do hold are not handed on then, since the gap in front of
// them would stay. After a new count was taken up (`newCount`) only the first is, the packet of
// the datagram ignored just before, which begins what the peer sends from now on: the deeper
// ones may be packets taken before the count moved, when the peer only renumbered its
// datagrams, and handed on twice they would spoil a page that lost nothing.
int recoverFromSecondaries(UdptlSession *s, const UdptlPacket &p, int missing, bool newCount) {
    int reach = missing < p.secondaryCount ? missing : p.secondaryCount;
    if (newCount && reach > 1) reach = 1;
    IfpPacket ifp;
    for (int i = 1; i <= reach; i++) {
        const UdptlOpenType &t = p.secondaries[i - 1];
        int rc = t38DecodeIfp(t.data, t.length, s->version, &ifp);
        if (rc != 0) {
            logLine(s, 1, "decode of IFPPacket failed (secondary %d: %s)", i, t38CodecError(rc));
            return UDPTL_RX_BAD_SECONDARY;
        }
        logLine(s, 2, "i=%d missing packet=%d", i, static_cast<uint16_t>(p.seqNumber - i));
    }
    if (missing > reach) {
        s->discard = 1;
        if (!newCount) {
            logLine(s, 1, "missing packets not recovered");
            return UDPTL_RX_OK;
        }
        logLine(s, 1, "missing packets recovered in part: %d of %d", reach, missing);
    }
    for (int i = reach; i >= 1; i--) {
        const UdptlOpenType &t = p.secondaries[i - 1];
        t38DecodeIfp(t.data, t.length, s->version, &ifp);
        s->onIfp(s->context, &ifp);
    }
    if (missing == reach) logLine(s, 1, "missing packets recovered");
    return UDPTL_RX_OK;
}

}  // namespace

int udptlInit(UdptlSession *s, TkChannel *channel, TkLogFn log, void *context, UdptlEnqueueFn enqueue,
              UdptlIfpFn onIfp, int secondaryPackets, int version) {
    memset(s, 0, sizeof *s);
    s->channel = channel;
    s->log = log;
    s->context = context;
    s->enqueue = enqueue;
    s->onIfp = onIfp;
    s->version = version;
    s->lastRxSeq = 0xFFFF;
    if (secondaryPackets < 0 || secondaryPackets > UDPTL_MAX_SECONDARY_PACKETS || enqueue == nullptr ||
        onIfp == nullptr) {
        s->secondaryPackets = -1;
        return -1;
    }
    s->secondaryPackets = secondaryPackets;
    return 0;
}

int sendUdptl(UdptlSession *s, int isData, int type, const uint8_t *data, int length, int fieldType, int repeatLast,
              int64_t waitUs) {
    logLine(s, 3, "send UDPTL, Data=%s, Type=%d, Field=%d", isData ? "Y" : "N", type, fieldType);
    if (s->secondaryPackets < 0) return -1;
    if (repeatLast) {
        // A repetition is the same datagram: same number, no new redundancy.
        if (s->lastLength > 0) s->enqueue(s->context, s->lastDatagram, s->lastLength, waitUs);
        return 0;
    }
    if (length < 0 || length > UDPTL_MAX_IFP_DATA || (length > 0 && data == nullptr)) {
        logLine(s, 0, "send UDPTL refused: %d data octets", length);
        return -1;
    }
    // The new packet goes to the slot after the last one: never one of its secondaries.
    UdptlHistorySlot &slot = s->history[(s->historyHead + 1) % UDPTL_HISTORY_SLOTS];
    slot.length = length;
    slot.type = type;
    slot.fieldType = fieldType;
    slot.isData = isData;
    if (length > 0) memcpy(slot.data, data, static_cast<size_t>(length));
    slot.encodedLength = 0;
    if (encodeSlot(s, slot) != 0) return -1;

    uint16_t n = s->nextSendSeq++;
    logLine(s, 1, "snd udptl packet number %d", n);
    logLine(s, 2, "encode primary packet number %d len=%d", n, length);
    UdptlPacket packet;
    packet.seqNumber = n;
    packet.primary = {slot.encodedLength, slot.encoded};
    packet.recovery = UDPTL_RECOVERY_SECONDARY;
    packet.secondaryCount = 0;
    for (int i = 0; i < s->historyCount; i++) {
        UdptlHistorySlot &older = historySlot(s, i);
        logLine(s, 2, "encode secondary packet number %d len=%d", i, older.length);
        if (encodeSlot(s, older) != 0) break;  // sent once already, so it encodes again
        packet.secondaries[i] = {older.encodedLength, older.encoded};
        packet.secondaryCount = i + 1;
    }
    // The oldest packet drops out once the redundancy is full.
    s->historyHead = (s->historyHead + 1) % UDPTL_HISTORY_SLOTS;
    if (s->historyCount < s->secondaryPackets) s->historyCount++;

    int datagramLength = udptlEncodePacket(&packet, s->lastDatagram, UDPTL_MAX_DATAGRAM);
    if (datagramLength < 0) {
        s->lastLength = 0;
        logLine(s, 0, "encode of UDPTLPacket failed (%s)", t38CodecError(datagramLength));
        return -1;
    }
    s->lastLength = datagramLength;
    s->enqueue(s->context, s->lastDatagram, datagramLength, waitUs);
    return 0;
}

int HandleUDPTL(UdptlSession *s, const uint8_t *datagram, int length) {
    UdptlPacket p;
    int rc = udptlDecodePacket(datagram, length, &p);
    if (rc != 0) {
        logLine(s, 1, "decode of UDPTLPacket failed (%s, %d octets)", t38CodecError(rc), length);
        return UDPTL_RX_BAD_DATAGRAM;
    }
    uint16_t seq = p.seqNumber;
    uint16_t last = s->lastRxSeq;
    int missing = 0;
    bool newCount = false;
    if (!s->rxStarted) {
        // The first datagram sets the count, whatever its number: a peer may continue its
        // numbering from an earlier session.
        logLine(s, 1, "got udptl packet number %d", seq);
        s->rxStarted = 1;
    } else if (seq == last) {
        logLine(s, 4, "got udptl packet number %d - ignore duplicate", seq);
        return UDPTL_RX_OK;
    } else if ((seq > last && seq - last <= UDPTL_RX_WINDOW) ||
               (seq < last && last - seq > static_cast<int>(kSeqModulus) - UDPTL_RX_WINDOW - 2)) {
        logLine(s, 1, "got udptl packet number %d", seq);
        // Counted across the wrap too: a loss there is as real as anywhere else.
        missing = static_cast<int>((seq + kSeqModulus - last) % kSeqModulus) - 1;
    } else if (seq == static_cast<uint16_t>(s->rxIgnoredSeq + 1) && last == s->rxIgnoredLast &&
               static_cast<uint16_t>(last - s->rxIgnoredSeq) > UDPTL_RX_LATE) {
        // Two in a row out of the window: the peer's count has moved on (an outage longer than
        // the window) or started again. What lies between counts as lost, as in any gap.
        // Datagrams up to UDPTL_RX_LATE behind the last one taken are late ones, however many
        // come in a row (a relay's stale copies): never a new count, or their packets would be
        // handed on twice.
        logLine(s, 1, "got udptl packet number %d - numbering taken up from %d, the last taken was %d", seq,
                s->rxIgnoredSeq, last);
        missing = static_cast<uint16_t>(seq - last - 1);
        newCount = true;
    } else {
        logLine(s, 1, "got udptl packet number %d - ignore (too far away from %d)", seq, last);
        s->rxIgnoredSeq = seq;
        s->rxIgnoredLast = last;
        return UDPTL_RX_OK;
    }
    s->lastRxSeq = seq;

    if (missing > 0) {
        logLine(s, 1, "missing packets, count=%d", missing);
        if (p.recovery == UDPTL_RECOVERY_SECONDARY) {
            rc = recoverFromSecondaries(s, p, missing, newCount);
            if (rc != UDPTL_RX_OK) return rc;
        } else {
            // Forward error correction is not used here, so the loss stands.
            logLine(s, 1, "ERROR: Unexpected error recovery choice option = %d", p.recovery);
            s->discard = 1;
        }
    }

    IfpPacket ifp;
    rc = t38DecodeIfp(p.primary.data, p.primary.length, s->version, &ifp);
    if (rc != 0) {
        logLine(s, 1, "decode of IFPPacket failed (primary: %s)", t38CodecError(rc));
        return UDPTL_RX_BAD_PRIMARY;
    }
    s->onIfp(s->context, &ifp);
    return UDPTL_RX_OK;
}

}  // namespace tarvik
