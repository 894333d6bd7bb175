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

// ---- receiving ----

// A hash of an encoded IFP packet, 64 bits wide so that no two packets of a call meet by chance.
// Every received datagram pays for it, so it takes eight octets a step.
uint64_t packetHash(const UdptlOpenType &t) {
    constexpr uint64_t kMix = 0xFF51AFD7ED558CCDull;
    uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(t.length);
    int i = 0;
    for (; i + 8 <= t.length; i += 8) {
        uint64_t word;
        memcpy(&word, t.data + i, sizeof word);
        h = (h ^ word) * kMix;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    if (i < t.length) memcpy(&tail, t.data + i, static_cast<size_t>(t.length - i));
    h = (h ^ tail) * kMix;
    // MurmurHash3's finalizer: every octet reaches every bit of the result.
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

bool carriesData(const IfpPacket &ifp) {
    for (int i = 0; i < ifp.fieldCount; i++)
        if (ifp.fields[i].dataLength > 0) return true;
    return false;
}

// Whether the packet ends a frame or a signal: what peers send more than once (with the last
// octets of a signal in it or not), and what never comes twice in a row in a stream.
bool endsSomething(const IfpPacket &ifp) {
    for (int i = 0; i < ifp.fieldCount; i++)
        if (ifp.fields[i].fieldType != T38_FIELD_HDLC_DATA && ifp.fields[i].fieldType != T38_FIELD_T4_NON_ECM_DATA)
            return true;
    return false;
}

// One received datagram as the receive rules look at it.
struct Rx {
    UdptlPacket p;
    IfpPacket primary;
    uint64_t hash;  // of the primary
    bool hasData;   // the primary carries data octets
    int k;          // secondaries to go by (none with fec-info)
    int hashed;     // secondaries hashed so far, from the first
    uint64_t secondaryHash[UDPTL_MAX_DECODED_SECONDARIES];
    const uint8_t *octets;
    int length;
};

// Decodes a datagram and its primary: UDPTL_RX_OK or the reason it is refused.
int decodeRx(const UdptlSession *s, const uint8_t *datagram, int length, Rx *d) {
    int rc = udptlDecodePacket(datagram, length, &d->p);
    if (rc != 0) {
        logLine(s, 1, "decode of UDPTLPacket failed (%s, %d octets)", t38CodecError(rc), length);
        return UDPTL_RX_BAD_DATAGRAM;
    }
    rc = t38DecodeIfp(d->p.primary.data, d->p.primary.length, s->version, &d->primary);
    if (rc != 0) {
        logLine(s, 1, "decode of IFPPacket failed (primary: %s)", t38CodecError(rc));
        return UDPTL_RX_BAD_PRIMARY;
    }
    d->hash = packetHash(d->p.primary);
    d->hasData = carriesData(d->primary);
    d->k = d->p.recovery == UDPTL_RECOVERY_SECONDARY ? d->p.secondaryCount : 0;
    d->hashed = 0;
    d->octets = datagram;
    d->length = length;
    return UDPTL_RX_OK;
}

// The hash of secondary i (1 the newest).
uint64_t secondaryHash(Rx &d, int i) {
    for (; d.hashed < i; d.hashed++) d.secondaryHash[d.hashed] = packetHash(d.p.secondaries[d.hashed]);
    return d.secondaryHash[i - 1];
}

UdptlRxNumber &numberAt(UdptlSession *s, uint16_t seq) { return s->rxNumbers[seq % UDPTL_RX_NUMBERS]; }

// Notes what became of `seq`; what an older count left there becomes the previous state.
void noteNumber(UdptlSession *s, uint16_t seq, uint8_t state, uint64_t hash) {
    UdptlRxNumber &n = numberAt(s, seq);
    if (n.seq == seq) {
        n.prevState = n.state;
        n.prevHash = n.hash;
    } else {
        n.prevState = UDPTL_NUMBER_NONE;
        n.prevHash = 0;
    }
    n.seq = seq;
    n.state = state;
    n.hash = hash;
}

// The count passed `count` numbers from `first` on without a packet.
void rememberLost(UdptlSession *s, uint16_t first, int count) {
    auto &stretch = s->rxLost[s->rxLostCount++ % UDPTL_RX_LOST_STRETCHES];
    stretch.first = first;
    stretch.count = static_cast<uint16_t>(count);
    stretch.handedAt = s->rxHandedCount;
}

void passNumbers(UdptlSession *s, uint16_t first, int count) {
    if (count <= 0) return;
    for (int i = 0; i < count; i++) noteNumber(s, static_cast<uint16_t>(first + i), UDPTL_NUMBER_LOST, 0);
    rememberLost(s, first, count);
}

// Whether `seq` was passed without a packet lately.
bool passedLately(const UdptlSession *s, uint16_t seq) {
    const uint32_t kept = s->rxLostCount < UDPTL_RX_LOST_STRETCHES ? s->rxLostCount : UDPTL_RX_LOST_STRETCHES;
    for (uint32_t i = 0; i < kept; i++) {
        const auto &stretch = s->rxLost[i];
        if (s->rxHandedCount - stretch.handedAt < UDPTL_RX_HANDED &&
            static_cast<uint16_t>(seq - stretch.first) < stretch.count)
            return true;
    }
    return false;
}

// A count taken up at `seq` behind the last number taken: the count before may have gone on past
// that number in datagrams that went missing, and a stale copy of one of them, ahead of the new
// count, looks like its next datagram but one. Until the new count has passed them, numbers there
// are taken only where the secondaries show it.
void noteStepBack(UdptlSession *s, uint16_t seq) {
    if (static_cast<uint16_t>(s->lastRxSeq - seq) > UDPTL_RX_LATE) return;
    s->rxSuspect = 1;
    s->rxSuspectFrom = static_cast<uint16_t>(s->lastRxSeq + 1);
}

// A count taken up at `seq`, with `recovered` packets before it and a hole in front of them that
// nothing measured. A little ahead of the last number taken it is most likely the same count
// after an outage longer than the window; elsewhere the count passed numbers before it (as far
// back as a late datagram may come) without a packet. Those numbers are lost ones, so that late
// or stale copies of what went missing there are not taken for the start of yet another count.
// (A count taken up where its secondaries go on from the last packet taken passed nothing.)
void passTo(UdptlSession *s, uint16_t seq, int recovered) {
    const uint16_t first = static_cast<uint16_t>(seq - recovered);
    const int ahead = static_cast<uint16_t>(seq - s->lastRxSeq);
    if (ahead < UDPTL_RX_NUMBERS) {
        passNumbers(s, static_cast<uint16_t>(s->lastRxSeq + 1), ahead - 1 - recovered);
    } else if (static_cast<uint16_t>(s->lastRxSeq - seq) <= UDPTL_RX_LATE) {
        // Stepped back: only as far back as the count before reached, so that the numbers it
        // passed ahead of this one (which a stale copy of its datagrams comes under) stay known.
        const uint16_t from = static_cast<uint16_t>(s->lastRxSeq - UDPTL_RX_LATE + 1);
        passNumbers(s, from, static_cast<int16_t>(first - from));
    } else {
        // Far from the numbers the ring knows: kept as a stretch only, so that the ring's entries
        // of the count before (which stale copies of its datagrams are told by) stay.
        rememberLost(s, static_cast<uint16_t>(first - UDPTL_RX_LATE), UDPTL_RX_LATE);
        // The count before may have gone on past the last number taken, in datagrams lost
        // before it jumped: stale copies of those are no new count either.
        rememberLost(s, static_cast<uint16_t>(s->lastRxSeq + 1), UDPTL_RX_LATE);
    }
}

int handedKnown(const UdptlSession *s) {
    return s->rxHandedCount < UDPTL_RX_HANDED ? static_cast<int>(s->rxHandedCount) : UDPTL_RX_HANDED;
}

// The slot of the packet handed on `age` packets before the last one and that one (1 the last).
size_t handedAt(const UdptlSession *s, int age) { return (s->rxHandedCount - static_cast<uint32_t>(age)) % UDPTL_RX_HANDED; }

int occurrences(const UdptlSession *s, uint64_t hash) {
    int n = 0;
    for (int i = 0; i < handedKnown(s); i++) n += s->rxHanded[i] == hash;
    return n;
}

// A packet not handed on lately, under any number: no copy of one that was.
bool fresh(const UdptlSession *s, uint64_t hash) { return occurrences(s, hash) == 0; }

// The packets handed on since the last loss was marked, as far as they are kept: a stretch of
// the peer's stream without a hole.
int contiguous(const UdptlSession *s) {
    const int known = handedKnown(s);
    return s->rxContiguous < static_cast<uint32_t>(known) ? static_cast<int>(s->rxContiguous) : known;
}

void handOn(UdptlSession *s, uint16_t seq, uint64_t hash, const IfpPacket &ifp) {
    const size_t at = s->rxHandedCount % UDPTL_RX_HANDED;
    s->rxHanded[at] = hash;
    s->rxHandedData[at] = carriesData(ifp);
    s->rxHandedCount++;
    if (s->rxHoleBefore) s->rxContiguous = 0;
    s->rxHoleBefore = 0;
    s->rxContiguous++;
    noteNumber(s, seq, UDPTL_NUMBER_TAKEN, hash);
    s->onIfp(s->context, &ifp);
}

// The depths j (bit j - 1) at which the datagram's secondaries go on from the packets handed on
// last: secondary j is the last one, secondary j + 1 the one before it, as far as both reach
// (back to the last hole).
uint32_t joins(const UdptlSession *s, Rx &d) {
    const int known = contiguous(s);
    uint32_t set = 0;
    for (int j = 1; j <= d.k && known > 0; j++) {
        bool match = true;
        for (int age = 1; match && j + age - 1 <= d.k && age <= known; age++)
            match = secondaryHash(d, j + age - 1) == s->rxHanded[handedAt(s, age)];
        if (match) set |= 1u << (j - 1);
    }
    return set;
}

int lowest(uint32_t set) { return set == 0 ? 0 : __builtin_ctz(set) + 1; }
bool single(uint32_t set) { return set != 0 && (set & (set - 1)) == 0; }
uint32_t depthBit(int depth) { return depth >= 1 && depth <= 32 ? 1u << (depth - 1) : 0; }

// Whether a join at `depth` leaves no doubt: among the packets it matched is one that cannot
// come again behind a hole, where the secondaries would fit a later copy of the same packets.
// Packets that recur (a frame's end, an indicator, a run of white) can. A packet with data seen
// once among those handed on lately is taken not to when packets with data other than it came
// on both sides of it in the same stretch; the last one handed on may be the first of a run, and
// a run goes on across a frame's end.
bool beyondDoubt(const UdptlSession *s, const Rx &d, int depth) {
    const int stretch = contiguous(s);
    bool newerData = s->rxHandedData[handedAt(s, 1)] != 0;
    for (int age = 2; depth + age - 1 <= d.k && age < stretch; age++) {
        const size_t at = handedAt(s, age);
        if (!s->rxHandedData[at]) continue;
        if (newerData && occurrences(s, s->rxHanded[at]) == 1) {
            for (int older = age + 1; older <= stretch; older++)
                if (s->rxHandedData[handedAt(s, older)]) return true;
        }
        newerData = true;
    }
    return false;
}

// Whether the packets a join at `depth` matched include one seen once among those handed on
// lately: the secondaries fit there, not merely somewhere in a run or at any frame's end.
bool matchesOnce(const UdptlSession *s, const Rx &d, int depth) {
    for (int age = 1; depth + age - 1 <= d.k && age <= contiguous(s); age++)
        if (occurrences(s, s->rxHanded[handedAt(s, age)]) == 1) return true;
    return false;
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

// Hands secondaries count to 1 on, oldest first, under the numbers they were sent with.
void handOnSecondaries(UdptlSession *s, Rx &d, int count) {
    IfpPacket ifp;
    for (int i = count; i >= 1; i--) {
        t38DecodeIfp(d.p.secondaries[i - 1].data, d.p.secondaries[i - 1].length, s->version, &ifp);
        handOn(s, static_cast<uint16_t>(d.p.seqNumber - i), secondaryHash(d, i), ifp);
    }
}

// The stretch of packets without a hole ends with the next packet handed on; the datagram in
// hand is still judged against it.
void markLoss(UdptlSession *s) {
    s->discard = 1;
    s->rxHoleBefore = 1;
}

bool sameIfp(const IfpPacket &a, const IfpPacket &b) {
    if (a.msgType != b.msgType || a.value != b.value || a.fieldCount != b.fieldCount) return false;
    for (int i = 0; i < a.fieldCount; i++) {
        const T38DataField &x = a.fields[i], &y = b.fields[i];
        if (x.fieldType != y.fieldType || x.dataLength != y.dataLength ||
            (x.dataLength > 0 && memcmp(x.data, y.data, static_cast<size_t>(x.dataLength)) != 0))
            return false;
    }
    return true;
}

// Whether the datagram's secondaries are the packets of the datagram taken last: its first
// secondary that one's primary (the same octets, or should a peer code its secondaries apart,
// the same packet), the next ones that one's secondaries, as far as both go. Packets that recur
// may make the first fit alone where a count stepped back across a hole.
bool goesOnFromLast(const UdptlSession *s, Rx &d) {
    const UdptlOpenType &first = d.p.secondaries[0];
    if (s->rxLastTakenLength == 0) return secondaryHash(d, 1) == s->rxHanded[handedAt(s, 1)];
    const uint8_t *last = s->rxLastTaken + s->rxLastPrimaryOffset;
    if (first.length != s->rxLastPrimaryLength || memcmp(first.data, last, static_cast<size_t>(first.length)) != 0) {
        IfpPacket a, b;
        if (t38DecodeIfp(first.data, first.length, s->version, &a) != 0 ||
            t38DecodeIfp(last, s->rxLastPrimaryLength, s->version, &b) != 0 || !sameIfp(a, b))
            return false;
    }
    for (int i = 1; i < d.k && i <= s->rxLastSecondaryCount; i++) {
        const UdptlOpenType &t = d.p.secondaries[i];
        if (t.length != s->rxLastSecondaryLength[i - 1] ||
            memcmp(t.data, s->rxLastTaken + s->rxLastSecondaryOffset[i - 1], static_cast<size_t>(t.length)) != 0)
            return false;
    }
    return true;
}

// Drops the datagram on probation while it still counts: it may have been new data, so the
// packet taken next may follow a hole.
void dropHeld(UdptlSession *s) {
    if (s->rxHeldLength > 0 && s->rxHeldLast == s->lastRxSeq) {
        logLine(s, 1, "the datagram held under number %d dropped, a loss marked", s->rxHeldSeq);
        markLoss(s);
    }
    s->rxHeldLength = 0;
}

// The datagram in hand becomes the last one taken.
int takeAt(UdptlSession *s, Rx &d) {
    dropHeld(s);
    s->rxStray = 0;
    s->lastRxSeq = d.p.seqNumber;
    s->rxDoubt = 0;
    s->rxLastTakenLength = d.length <= UDPTL_RX_HELD ? d.length : 0;
    if (s->rxLastTakenLength > 0) {
        memcpy(s->rxLastTaken, d.octets, static_cast<size_t>(d.length));
        s->rxLastPrimaryOffset = static_cast<int32_t>(d.p.primary.data - d.octets);
        s->rxLastPrimaryLength = d.p.primary.length;
        s->rxLastSecondaryCount = d.k < UDPTL_RX_KEPT_SECONDARIES ? d.k : UDPTL_RX_KEPT_SECONDARIES;
        for (int i = 0; i < s->rxLastSecondaryCount; i++) {
            s->rxLastSecondaryOffset[i] = static_cast<int32_t>(d.p.secondaries[i].data - d.octets);
            s->rxLastSecondaryLength[i] = d.p.secondaries[i].length;
        }
    }
    handOn(s, d.p.seqNumber, d.hash, d.primary);
    return UDPTL_RX_OK;
}

// Ignores a datagram behind the last one or far from it: a copy of a packet taken before, or a
// late one. New data of a count that stepped back can look the same (a packet that recurs, as in
// a run of white or at every frame's end; one under a number passed without a packet), so the
// next datagram taken may follow a hole unless its secondaries show otherwise.
int ignoreCopy(UdptlSession *s, const Rx &d, const char *why, bool doubt = true) {
    logLine(s, 1, "got udptl packet number %d - ignore (too far away from %d): %s", d.p.seqNumber, s->lastRxSeq, why);
    if (doubt) s->rxDoubt = 1;
    return UDPTL_RX_OK;
}

// A datagram held on probation whose next one this is, with nothing taken since it came.
bool heldBefore(const UdptlSession *s, uint16_t seq) {
    return s->rxHeldLength > 0 && s->rxHeldLast == s->lastRxSeq && static_cast<uint16_t>(s->rxHeldSeq + 1) == seq;
}

// Whether the datagram goes on from the one held on probation: it carries its packet as its
// first secondary, or (without secondaries) a packet not handed on lately under the next number.
bool goesOnFromHeld(const UdptlSession *s, Rx &d) {
    return heldBefore(s, d.p.seqNumber) && (d.k > 0 ? secondaryHash(d, 1) == s->rxHeldHash : fresh(s, d.hash));
}

// The datagrams in a row a count taken up without a join to the last packet must bring. Where a
// count that stepped back may meet stale copies of what the count before lost (see
// noteStepBack), a run of them must be longer than a relay's burst of copies.
int probation(const UdptlSession *s, uint16_t seq) {
    return s->rxSuspect && static_cast<uint16_t>(seq - s->rxSuspectFrom) < UDPTL_RX_LATE ? UDPTL_RX_ZONE_PROBATION
                                                                                        : 2;
}

void hold(UdptlSession *s, Rx &d) {
    if (goesOnFromHeld(s, d)) {
        s->rxHeldRun++;  // its packet comes with this one's secondaries, or the take marks a loss
    } else {
        dropHeld(s);
        s->rxHeldRun = 1;
    }
    if (d.length > UDPTL_RX_HELD) {
        s->rxHeldLength = 0;
        return;
    }
    memcpy(s->rxHeld, d.octets, static_cast<size_t>(d.length));
    s->rxHeldLength = d.length;
    s->rxHeldSeq = d.p.seqNumber;
    s->rxHeldLast = s->lastRxSeq;
    s->rxHeldHash = d.hash;
}

// Takes the datagram held on probation, which the one in hand goes on from; false when it
// cannot start a count: a secondary of it that would be handed on (one newer than where they go
// on from the last packet taken) is a packet handed on before, so it came after that packet and
// is a stale copy (of one that went missing then), or it came in a run that tells nothing.
// Nothing tells how much came between the last packet taken and it, so the loss is marked.
bool takeHeld(UdptlSession *s) {
    Rx h;
    bool plausible = decodeRx(s, s->rxHeld, s->rxHeldLength, &h) == UDPTL_RX_OK;
    int count = 0;
    if (plausible) {
        const uint32_t j = joins(s, h);
        count = j != 0 ? lowest(j) - 1 : h.k;
        IfpPacket ifp;
        for (int i = 1; i <= count && plausible; i++)
            plausible = fresh(s, secondaryHash(h, i)) &&
                        t38DecodeIfp(h.p.secondaries[i - 1].data, h.p.secondaries[i - 1].length, s->version, &ifp) == 0;
    }
    if (!plausible) {
        logLine(s, 1, "the datagram held under number %d follows packets handed on before", s->rxHeldSeq);
        dropHeld(s);
        return false;
    }
    logLine(s, 1, "numbering taken up from %d, the last taken was %d: a loss marked, %d recovered", h.p.seqNumber,
            s->lastRxSeq, count);
    s->rxHeldLength = 0;  // its octets stay where h points until it is handed on
    markLoss(s);
    passTo(s, h.p.seqNumber, count);
    noteStepBack(s, h.p.seqNumber);
    handOnSecondaries(s, h, count);
    takeAt(s, h);
    return true;
}

// The datagram starts a new count (numbers behind the last one or far from it, or secondaries
// that do not go on from the last packet): taken up at once when its secondaries go on from the
// last packet taken beyond doubt, when it goes on from the datagram held on probation, or held
// itself.
int takeUp(UdptlSession *s, Rx &d, bool onProbation = true) {
    const uint16_t seq = d.p.seqNumber, last = s->lastRxSeq;
    const uint32_t j = joins(s, d);
    if (single(j) && beyondDoubt(s, d, lowest(j))) {
        const int count = lowest(j) - 1;
        const int rc = checkSecondaries(s, d.p, count);
        if (rc != UDPTL_RX_OK) return rc;
        logLine(s, 1, "got udptl packet number %d - numbering taken up, the last taken was %d", seq, last);
        if (count > 0) logLine(s, 1, "missing packets, count=%d", count);
        noteStepBack(s, seq);
        dropHeld(s);
        handOnSecondaries(s, d, count);
        if (count > 0) logLine(s, 1, "missing packets recovered");
        return takeAt(s, d);
    }
    if (goesOnFromHeld(s, d) && s->rxHeldRun + 1 >= probation(s, seq) && takeHeld(s)) return takeAt(s, d);
    logLine(s, 1, "got udptl packet number %d - ignore (too far away from %d)", seq, last);
    if (onProbation && fresh(s, d.hash)) hold(s, d);
    s->rxStray = 1;
    s->rxStraySeq = seq;
    s->rxStrayLast = last;
    return UDPTL_RX_OK;
}

// A datagram 1 to 20 numbers ahead (21 across the wrap): `gap` numbers lie between.
int goOn(UdptlSession *s, Rx &d, int gap) {
    const uint16_t seq = d.p.seqNumber, last = s->lastRxSeq;
    // A datagram that does not carry the last packet taken where its number says is no
    // successor of it, whatever the numbers say: a count that stepped back as far as datagrams
    // were lost at the step, or a stale copy of a datagram that went missing before a count
    // stepped back, in the numbers that count had passed.
    if (gap == 0 && d.k > 0 && !goesOnFromLast(s, d)) return takeUp(s, d);
    logLine(s, 1, "got udptl packet number %d", seq);
    if (s->rxDoubt) {
        // Copies of recurring packets were ignored since the last one taken: only secondaries
        // that go on from it beyond doubt rule out new data among them.
        const uint32_t j = joins(s, d);
        if (!(single(j) && lowest(j) == gap + 1 && beyondDoubt(s, d, gap + 1))) {
            logLine(s, 1, "copies of recurring packets ignored before number %d: a loss marked", seq);
            markLoss(s);
        }
    }
    if (s->rxSuspect) {
        const uint16_t into = static_cast<uint16_t>(seq - s->rxSuspectFrom);
        if (into < UDPTL_RX_LATE) {
            // Numbers the count before may have sent: a gap the secondaries do not fill, or fill
            // with packets handed on already, is no gap of this count.
            if (gap > d.k) return takeUp(s, d);
            for (int i = 1; i <= gap; i++)
                if (!fresh(s, secondaryHash(d, i))) return takeUp(s, d);
        }
        if (into >= UDPTL_RX_LATE && into < 0x8000) s->rxSuspect = 0;
    }
    if (gap == 0) return takeAt(s, d);
    // A datagram since the last one taken did not go on from it: one in the gap, or one behind
    // (the first of a count that stepped back) while this one's secondaries do not reach the
    // last packet taken. The numbers no longer tell what this one goes on from.
    if (s->rxStray && s->rxStrayLast == last &&
        (static_cast<uint16_t>(s->rxStraySeq - last) <= gap ||
         (d.k > 0 && d.k <= gap && static_cast<uint16_t>(last - s->rxStraySeq) <= UDPTL_RX_LATE)))
        return takeUp(s, d);
    logLine(s, 1, "missing packets, count=%d", gap);
    if (d.p.recovery != UDPTL_RECOVERY_SECONDARY)
        logLine(s, 1, "ERROR: Unexpected error recovery choice option = %d", d.p.recovery);
    const uint32_t j = joins(s, d);
    const int depth = gap + 1;
    // With a secondary beyond the gap, it must be the last packet taken, or the numbers do not
    // tell the gap.
    if (d.k >= depth && (j & depthBit(depth)) == 0) return takeUp(s, d);
    int count = d.k >= gap ? gap : 0;  // recovered
    bool renumbered = false;
    // The last packet taken fits shallower than the numbers say: a count renumbered a little
    // ahead (started again near the wrap) when it fits there alone and beyond doubt; otherwise
    // packets that recur, and it is not told how many of the secondaries are new.
    const uint32_t shallower = j & (depthBit(depth) - 1);
    if (shallower != 0) {
        count = lowest(shallower) - 1;
        renumbered = single(shallower) && (j & depthBit(depth)) == 0 && beyondDoubt(s, d, lowest(shallower));
        if (renumbered) logLine(s, 1, "numbering renumbered ahead: the secondaries go on from the last packet taken");
    }
    // A datagram with the packet a secondary holds was ignored under its number: another count
    // used the number, and the packet may be what came then.
    for (int i = 1; i <= count; i++) {
        const uint16_t n = static_cast<uint16_t>(seq - i);
        const UdptlRxIgnored &ignored = s->rxIgnored[n % UDPTL_RX_IGNORED];
        if (ignored.seq == n && ignored.hash == secondaryHash(d, i)) {
            count = i - 1;
            renumbered = false;
            break;
        }
    }
    const int rc = checkSecondaries(s, d.p, count);
    if (rc != UDPTL_RX_OK) return rc;
    if (count < gap && !renumbered) {
        markLoss(s);
        logLine(s, 1, count == 0 ? "missing packets not recovered" : "missing packets recovered in part: %d of %d",
                count, gap);
    } else if (count == gap && d.k > gap && !matchesOnce(s, d, depth)) {
        // The secondary beyond the gap fits the last packet taken only where packets recur (a
        // run of white): a count that stepped back as far as datagrams were lost at the step
        // would fit as well. What the secondaries hold is handed on, behind a loss marked.
        markLoss(s);
        logLine(s, 1, "missing packets recovered, a loss marked: the secondaries fit only where packets recur");
    }
    if (!renumbered) passNumbers(s, static_cast<uint16_t>(last + 1), gap - count);
    dropHeld(s);  // its loss marked in front of what is handed on now
    handOnSecondaries(s, d, count);
    if (count == gap || renumbered) logLine(s, 1, "missing packets recovered");
    return takeAt(s, d);
}

// A datagram ahead under a number that an older count passed (before it stepped back): a stale
// copy of what came there then, or of what went missing there, looks like new data alike it, and
// only secondaries that go on from the last packet taken beyond doubt tell it apart.
int onAhead(UdptlSession *s, Rx &d, int gap) {
    const uint16_t seq = d.p.seqNumber;
    const UdptlRxNumber &n = numberAt(s, seq);
    if (n.seq == seq) {
        const bool alike = (n.state == UDPTL_NUMBER_TAKEN && n.hash == d.hash) ||
                           (n.prevState == UDPTL_NUMBER_TAKEN && n.prevHash == d.hash);
        const bool unknown = n.state == UDPTL_NUMBER_LOST || n.prevState == UDPTL_NUMBER_LOST;
        if (alike || unknown) {
            const uint32_t j = joins(s, d);
            if (!(single(j) && lowest(j) == gap + 1 && beyondDoubt(s, d, gap + 1))) {
                logLine(s, 1, "got udptl packet number %d - ignore (a number passed before, the packet may be a copy)",
                        seq);
                return UDPTL_RX_OK;
            }
        }
    }
    return goOn(s, d, gap);
}

// The last number again with the packet taken there.
int onRepeat(UdptlSession *s, Rx &d) {
    const uint16_t seq = d.p.seqNumber;
    const bool same = s->rxLastTakenLength == d.length && memcmp(s->rxLastTaken, d.octets, static_cast<size_t>(d.length)) == 0;
    // Another datagram with that packet: new data alike it of a count that stepped back, or a
    // stale copy. A repetition of data (not of a frame's or signal's end, which peers repeat and
    // which never comes twice in a row) cannot be told from the first of a count that stepped back
    // by one onto a like packet without secondaries, or in a run (that one would carry the packet
    // as its first secondary).
    if (!same || (d.hasData && !endsSomething(d.primary) && (d.k == 0 || secondaryHash(d, 1) == d.hash))) {
        logLine(s, 1, "got udptl packet number %d - ignore duplicate, a loss marked: it may have been new data", seq);
        markLoss(s);
        return UDPTL_RX_OK;
    }
    logLine(s, 4, "got udptl packet number %d - ignore duplicate", seq);
    return UDPTL_RX_OK;
}

// A datagram behind the last one, or far from it, or under the last number with another
// packet: a copy, a late one, or the start of a count that stepped back, jumped or started
// again.
int onOther(UdptlSession *s, Rx &d) {
    const uint16_t seq = d.p.seqNumber;
    const UdptlRxNumber &n = numberAt(s, seq);
    const bool known = n.seq == seq;
    const char *why = nullptr;
    if ((known && n.state == UDPTL_NUMBER_LOST) || (!known && passedLately(s, seq)))
        why = "late";  // its number passed without a packet: its loss was counted
    else if (known && (n.hash == d.hash || (n.prevState == UDPTL_NUMBER_TAKEN && n.prevHash == d.hash)))
        // The packet taken under this number (by this count or the one before): a repetition or
        // a relay's stale copy. Only where that packet recurs might it be new data alike it.
        return ignoreCopy(s, d, "a copy", !d.hasData || occurrences(s, d.hash) > 1);
    else if (known && n.prevState == UDPTL_NUMBER_LOST)
        why = "maybe a stale copy of what an older count lost there";
    else if (!fresh(s, d.hash))
        why = "a copy of a packet handed on lately";
    if (why != nullptr) return ignoreCopy(s, d, why);
    // Another packet under a number taken already, or under one the count never passed: the
    // peer's count stepped back (a relay that renumbers, a new sending gateway, a restart with
    // its count kept), jumped or started again. Late numbers never passed lie before the first
    // datagram taken, where the peer's first datagrams came while nothing was received: a stale
    // copy of one of those starts a count only where its secondaries go on from the last packet.
    return takeUp(s, d, known || static_cast<uint16_t>(s->lastRxSeq - seq) > UDPTL_RX_LATE);
}

// Where a datagram belongs, once a count runs.
int classify(UdptlSession *s, Rx &d) {
    const uint16_t seq = d.p.seqNumber, last = s->lastRxSeq;
    // A datagram that carries the one on probation as its first secondary, and a packet not
    // handed on lately, goes on from it: the count it began is taken up.
    if (d.k > 0 && goesOnFromHeld(s, d) && fresh(s, d.hash) && s->rxHeldRun + 1 >= probation(s, seq) && takeHeld(s))
        return takeAt(s, d);
    if ((seq > last && seq - last <= UDPTL_RX_WINDOW) ||
        (seq < last && last - seq > static_cast<int>(kSeqModulus) - UDPTL_RX_WINDOW - 2))
        return onAhead(s, d, static_cast<int>((seq + kSeqModulus - last) % kSeqModulus) - 1);
    if (seq == last && numberAt(s, last).hash == d.hash) return onRepeat(s, d);
    return onOther(s, d);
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
    for (UdptlRxNumber &n : s->rxNumbers) n.seq = -1;
    for (UdptlRxIgnored &i : s->rxIgnored) i.seq = -1;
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
    Rx d;
    const int rc = decodeRx(s, datagram, length, &d);
    if (rc != UDPTL_RX_OK) return rc;
    const uint16_t seq = d.p.seqNumber;
    if (!s->rxStarted) {
        // The first datagram sets the count, whatever its number: a peer may continue its
        // numbering from an earlier session.
        logLine(s, 1, "got udptl packet number %d", seq);
        s->rxStarted = 1;
        return takeAt(s, d);
    }
    // A copy of a datagram ignored before is ignored again, whatever was taken since: a relay's
    // stale copy of one ignored as a copy, as late or as the start of a count not taken up.
    UdptlRxIgnored &ignored = s->rxIgnored[seq % UDPTL_RX_IGNORED];
    if (ignored.seq == seq && ignored.hash == d.hash) {
        logLine(s, 4, "got udptl packet number %d - ignore, as before", seq);
        return UDPTL_RX_OK;
    }
    const uint32_t handed = s->rxHandedCount;
    const int result = classify(s, d);
    if (result == UDPTL_RX_OK && s->rxHandedCount == handed) {
        ignored.seq = seq;
        ignored.hash = d.hash;
    }
    return result;
}

}  // namespace tarvik
