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

// A hash of an encoded IFP packet: enough to tell a copy from another packet. Every received
// datagram pays for it, so it takes eight octets a step.
uint32_t packetHash(const UdptlOpenType &t) {
    constexpr uint64_t kMix = 0xFF51AFD7ED558CCDull;
    uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(t.length);
    int i = 0;
    for (; i + 8 <= t.length; i += 8) {
        uint64_t word;
        memcpy(&word, t.data + i, sizeof word);
        h = (h ^ word) * kMix;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    if (i < t.length) memcpy(&tail, t.data + i, static_cast<size_t>(t.length - i));
    h = (h ^ tail) * kMix;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

void noteTaken(UdptlSession *s, uint16_t seq, uint32_t hash) {
    s->rxTakenSeq[seq % UDPTL_RX_TAKEN] = seq;
    s->rxTakenHash[seq % UDPTL_RX_TAKEN] = hash;
}

// Whether a packet was taken at `seq` among the last numbers, and then its hash.
bool takenAt(const UdptlSession *s, uint16_t seq, uint32_t *hash) {
    if (s->rxTakenSeq[seq % UDPTL_RX_TAKEN] != seq) return false;
    *hash = s->rxTakenHash[seq % UDPTL_RX_TAKEN];
    return true;
}

// Decodes secondaries 1 to count, so that a damaged datagram delivers nothing: UDPTL_RX_OK, or
// UDPTL_RX_BAD_SECONDARY for the first that does not decode.
int checkSecondaries(const UdptlSession *s, const UdptlPacket &p, int count) {
    IfpPacket ifp;
    for (int i = 1; i <= count; i++) {
        const UdptlOpenType &t = p.secondaries[i - 1];
        int rc = t38DecodeIfp(t.data, t.length, s->version, &ifp);
        if (rc != 0) {
            logLine(s, 1, "decode of IFPPacket failed (secondary %d: %s)", i, t38CodecError(rc));
            return UDPTL_RX_BAD_SECONDARY;
        }
        logLine(s, 2, "i=%d missing packet=%d", i, static_cast<uint16_t>(p.seqNumber - i));
    }
    return UDPTL_RX_OK;
}

// Hands secondaries count to 1 on, oldest first.
void handOnSecondaries(UdptlSession *s, const UdptlPacket &p, int count) {
    IfpPacket ifp;
    for (int i = count; i >= 1; i--) {
        const UdptlOpenType &t = p.secondaries[i - 1];
        t38DecodeIfp(t.data, t.length, s->version, &ifp);
        s->onIfp(s->context, &ifp);
    }
}

// The `missing` packets before the primary, within the window: recovered from the secondaries
// when they reach that far. A loss deeper than they reach sets the discard flag, before anything
// is handed on, so that the mark lies in front of what follows the gap; the packets they do
// hold are not handed on then, since the gap in front of them would stay.
int recoverFromSecondaries(UdptlSession *s, const UdptlPacket &p, int missing) {
    const int reach = missing < p.secondaryCount ? missing : p.secondaryCount;
    const int rc = checkSecondaries(s, p, reach);
    if (rc != UDPTL_RX_OK) return rc;
    if (missing > reach) {
        s->discard = 1;
        logLine(s, 1, "missing packets not recovered");
        return UDPTL_RX_OK;
    }
    handOnSecondaries(s, p, missing);
    logLine(s, 1, "missing packets recovered");
    return UDPTL_RX_OK;
}

// A new count begins with this datagram: the peer's numbers jumped far from `last`, the last
// number taken before (`gap` packets lost by the numbers), or it reused numbers taken already
// (`gap` -1: the numbers tell nothing).
// `followsIgnored`: the datagram numbered just before it was ignored, with nothing taken since.
// What was lost shows in the secondaries, the packets the peer sent just before this one: the
// one that holds the last packet taken says how many came between, and those are handed on, so
// a peer that only renumbered loses nothing and hands nothing on twice. When none holds it, every
// secondary came after it: all are handed on, and the loss in front of them is marked.
int takeUpCount(UdptlSession *s, const UdptlPacket &p, uint16_t last, int gap, bool followsIgnored) {
    uint32_t lastHash = 0;
    int found = 0;
    if (takenAt(s, last, &lastHash))
        for (int i = 1; i <= p.secondaryCount && found == 0; i++)
            if (packetHash(p.secondaries[i - 1]) == lastHash) found = i;
    // Without secondaries, only a datagram ignored just before tells of a packet lost.
    const bool lost = found == 0 && (p.secondaryCount > 0 || followsIgnored);
    const int handed = found > 0 ? found - 1 : p.secondaryCount;
    const int rc = checkSecondaries(s, p, handed);
    if (rc != UDPTL_RX_OK) return rc;
    if (lost) {
        s->discard = 1;
        if (gap >= 0) {
            logLine(s, 1, "missing packets, count=%d", gap);
            logLine(s, 1, "missing packets recovered in part: %d of %d", handed, gap);
        } else {
            logLine(s, 1, "missing packets recovered in part: %d, the secondaries do not reach the last packet taken",
                    handed);
        }
    } else if (handed > 0) {
        logLine(s, 1, "missing packets, count=%d", handed);
    }
    handOnSecondaries(s, p, handed);
    if (!lost && handed > 0) logLine(s, 1, "missing packets recovered");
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
    for (int32_t &seq : s->rxTakenSeq) seq = -1;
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
    const uint16_t seq = p.seqNumber;
    const uint16_t last = s->lastRxSeq;
    const uint32_t hash = packetHash(p.primary);
    uint32_t takenHash = 0;
    const bool taken = takenAt(s, seq, &takenHash);
    int missing = 0;
    bool newCount = false;
    bool followsIgnored = false;
    if (!s->rxStarted) {
        // The first datagram sets the count, whatever its number: a peer may continue its
        // numbering from an earlier session.
        logLine(s, 1, "got udptl packet number %d", seq);
        s->rxStarted = 1;
    } else if (taken && takenHash == hash && seq != static_cast<uint16_t>(last + 1)) {
        // The packet taken at this number once more: an indicator's repetition, a relay's
        // stale copy, or a copy of what came before the peer's count stepped back. The one
        // right after the last taken is no copy: after a step back the count goes on through
        // numbers taken before, and a packet that recurs (a frame's end, an indicator) comes
        // again there.
        if (seq == last)
            logLine(s, 4, "got udptl packet number %d - ignore duplicate", seq);
        else
            logLine(s, 1, "got udptl packet number %d - ignore (too far away from %d)", seq, last);
        // Ignored, it may yet have been the first of a count that stepped back: the datagram
        // after it that takes up that count then shows the gap. One ahead never starts a count.
        if (static_cast<uint16_t>(last - seq) <= UDPTL_RX_LATE) {
            s->rxIgnoredSeq = seq;
            s->rxIgnoredLast = last;
        }
        return UDPTL_RX_OK;
    } else if ((seq > last && seq - last <= UDPTL_RX_WINDOW) ||
               (seq < last && last - seq > static_cast<int>(kSeqModulus) - UDPTL_RX_WINDOW - 2)) {
        logLine(s, 1, "got udptl packet number %d", seq);
        // Counted across the wrap too: a loss there is as real as anywhere else.
        missing = static_cast<int>((seq + kSeqModulus - last) % kSeqModulus) - 1;
    } else if (taken && static_cast<uint16_t>(last - seq) <= UDPTL_RX_LATE) {
        // Another packet under a number taken already: the peer's count stepped back (a relay
        // that renumbers, a new sending gateway, a restart with its count kept) and goes on
        // from here. Ignored as late, its new data would leave a hole that nothing marks.
        logLine(s, 1, "got udptl packet number %d - numbering taken up: another packet than the one taken there, "
                      "the last taken was %d", seq, last);
        newCount = true;
        missing = -1;
        followsIgnored = seq == static_cast<uint16_t>(s->rxIgnoredSeq + 1) && last == s->rxIgnoredLast;
    } else if (seq == static_cast<uint16_t>(s->rxIgnoredSeq + 1) && last == s->rxIgnoredLast &&
               static_cast<uint16_t>(last - s->rxIgnoredSeq) > UDPTL_RX_LATE) {
        // Two in a row out of the window: the peer's count has moved on (an outage longer than
        // the window) or started again. Datagrams up to UDPTL_RX_LATE behind the last one taken
        // are late ones, however many come in a row (a relay's stale copies): they never start
        // a count this way, or their packets would be handed on twice.
        logLine(s, 1, "got udptl packet number %d - numbering taken up from %d, the last taken was %d", seq,
                s->rxIgnoredSeq, last);
        missing = static_cast<uint16_t>(seq - last - 1);
        newCount = true;
        followsIgnored = true;
    } else {
        logLine(s, 1, "got udptl packet number %d - ignore (too far away from %d)", seq, last);
        s->rxIgnoredSeq = seq;
        s->rxIgnoredLast = last;
        return UDPTL_RX_OK;
    }
    s->lastRxSeq = seq;

    if (newCount) {
        if (p.recovery != UDPTL_RECOVERY_SECONDARY) p.secondaryCount = 0;
        rc = takeUpCount(s, p, last, missing, followsIgnored);
        if (rc != UDPTL_RX_OK) return rc;
    } else if (missing > 0) {
        logLine(s, 1, "missing packets, count=%d", missing);
        if (p.recovery == UDPTL_RECOVERY_SECONDARY) {
            rc = recoverFromSecondaries(s, p, missing);
            if (rc != UDPTL_RX_OK) return rc;
        } else {
            // Forward error correction is not used here, so the loss stands.
            logLine(s, 1, "ERROR: Unexpected error recovery choice option = %d", p.recovery);
            s->discard = 1;
        }
    }
    // After the secondaries: a count that stepped back by one reuses the number taken last.
    noteTaken(s, seq, hash);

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
