#pragma once
// UDPTL: one IFP packet per datagram with a 16-bit sequence number, and redundancy by copies of
// the IFP packets sent just before it (secondary IFP packets). On the way in: duplicates and
// datagrams out of the window are dropped, packets lost in between are recovered from the
// secondaries of the datagram that follows them, and a loss that cannot be recovered is marked
// for the receiver (the discard flag). fec-info is neither sent nor used.
//
// A session belongs to one T.38 channel and runs on its loop thread. Log lines go through the
// session's log function under the channel's T.38 log name (index 0).

#include <cstdint>

#include "engine/tk_types.h"
#include "media/t38_codec.h"

namespace tarvik {

constexpr int UDPTL_MAX_SECONDARY_PACKETS = 4;  // secondaries in a datagram we send
constexpr int UDPTL_MAX_IFP_DATA = 128;         // data octets of one IFP packet we send
constexpr int UDPTL_MAX_IFP = 160;              // one encoded IFP packet we send
constexpr int UDPTL_MAX_DATAGRAM = 1500;        // one datagram as built
constexpr int UDPTL_LAST_DATAGRAM = 1600;       // the copy kept for repetitions
// Datagrams taken in sequence: 1 to 20 numbers ahead of the last one (21 across the wrap of the
// count). A datagram up to 100 numbers behind it is a late one, unless what it carries shows a
// count that stepped back; farther ones, and those farther ahead, start a new count only as the
// receive rules below allow. 100 is what RTP allows for misordering (RFC 3550), 2 to 4 s of T.38.
constexpr int UDPTL_RX_WINDOW = 20;
constexpr int UDPTL_RX_LATE = 100;
// The numbers passed last, by number modulo UDPTL_RX_NUMBERS: a power of two above UDPTL_RX_LATE
// + UDPTL_RX_WINDOW, so that every late number and every number a stepped-back count may reach
// again has its own entry.
constexpr int UDPTL_RX_NUMBERS = 128;
// The packets handed on last, in order: what a copy is told by whatever number it comes under
// (a relay's stale copies come from up to 100 datagrams back) and what the secondaries of a count
// taken up must go on from.
constexpr int UDPTL_RX_HANDED = 256;
// The stretches of numbers passed without a packet lately, kept apart from the numbers' ring,
// whose entries a count that jumped writes over: a stale copy of a datagram lost there before
// the jump is no start of a count either.
constexpr int UDPTL_RX_LOST_STRETCHES = 16;
// The secondaries of the datagram taken last that the next one is checked against.
constexpr int UDPTL_RX_KEPT_SECONDARIES = 8;
// Datagrams ignored lately, by number modulo UDPTL_RX_IGNORED: a copy of one is ignored again.
constexpr int UDPTL_RX_IGNORED = 256;
struct UdptlRxIgnored {
    int32_t seq;  // -1: none
    uint64_t hash;
};
// A datagram on probation (see HandleUDPTL) is kept whole until the next one decides on it.
constexpr int UDPTL_RX_HELD = 1600;
// Datagrams in a row that take up a count near one that stepped back (see HandleUDPTL): more than
// a relay's burst of stale copies.
constexpr int UDPTL_RX_ZONE_PROBATION = 16;

// What the receiver knows of one sequence number: the packet taken there, or that the count
// passed it without one; and the same of the count before, when a count that stepped back
// reused the number.
struct UdptlRxNumber {
    int32_t seq;        // -1: nothing known
    uint8_t state;      // UDPTL_NUMBER_*
    uint8_t prevState;
    uint64_t hash;      // of the encoded packet taken there
    uint64_t prevHash;
};
enum : uint8_t {
    UDPTL_NUMBER_NONE = 0,
    UDPTL_NUMBER_TAKEN = 1,  // a packet was handed on under this number
    UDPTL_NUMBER_LOST = 2,   // the count passed it and nothing under it was handed on
};

// One IFP packet sent, kept for the secondaries of the datagrams that follow it, with its
// encoding (made again only when the peer's version changes).
struct UdptlHistorySlot {
    int32_t length;     // data octets
    int32_t type;       // indicator or data type
    int32_t fieldType;  // data only
    int32_t isData;
    uint8_t data[UDPTL_MAX_IFP_DATA];
    int32_t encodedVersion;
    int32_t encodedLength;
    uint8_t encoded[UDPTL_MAX_IFP];
};
// The history is a ring one slot larger than the redundancy, so the packet being sent never
// takes the slot of one of its secondaries.
constexpr int UDPTL_HISTORY_SLOTS = UDPTL_MAX_SECONDARY_PACKETS + 1;

// Receives a datagram to send, with the wait (microseconds) that follows it.
using UdptlEnqueueFn = void (*)(void *context, const uint8_t *datagram, int length, int64_t waitUs);
// Receives every IFP packet taken, recovered ones first, in sequence order.
using UdptlIfpFn = void (*)(void *context, const IfpPacket *packet);

struct UdptlSession {
    TkChannel *channel;  // for log lines only
    TkLogFn log;         // NULL: no log
    void *context;       // handed to enqueue and onIfp
    UdptlEnqueueFn enqueue;
    UdptlIfpFn onIfp;
    int32_t version;           // T.38 version of the peer: the form of field-type
    int32_t secondaryPackets;  // 0 to UDPTL_MAX_SECONDARY_PACKETS
    uint16_t nextSendSeq;
    uint16_t lastRxSeq;
    int32_t rxStarted;  // a datagram has been taken; until then any number is taken
    UdptlRxNumber rxNumbers[UDPTL_RX_NUMBERS];
    // The hashes of the packets handed on, the last at (rxHandedCount - 1) % UDPTL_RX_HANDED,
    // and whether each carried data octets.
    uint64_t rxHanded[UDPTL_RX_HANDED];
    uint8_t rxHandedData[UDPTL_RX_HANDED];
    uint32_t rxHandedCount;
    uint32_t rxContiguous;  // packets handed on since the last loss was marked
    int32_t rxHoleBefore;   // a loss was marked in front of the next packet handed on
    // Numbers passed without a packet: from `first`, `count` of them, with the packets handed on
    // when they were passed (they count while fewer than UDPTL_RX_HANDED came since); a ring.
    struct {
        uint16_t first;
        uint16_t count;
        uint32_t handedAt;
    } rxLost[UDPTL_RX_LOST_STRETCHES];
    uint32_t rxLostCount;
    UdptlRxIgnored rxIgnored[UDPTL_RX_IGNORED];
    // The datagram on probation: its octets (0: none), its number, the hash of its primary and
    // the last number taken when it came; it counts only while that is still the last one.
    uint8_t rxHeld[UDPTL_RX_HELD];
    int32_t rxHeldLength;
    uint16_t rxHeldSeq;
    uint16_t rxHeldLast;
    uint64_t rxHeldHash;
    int32_t rxHeldRun;  // datagrams in a row, each going on from the one before, up to the held one
    // The last datagram that did not go on from the last packet taken, while that was rxStrayLast.
    int32_t rxStray;
    uint16_t rxStraySeq;
    uint16_t rxStrayLast;
    // The datagram taken last, whole: a repetition is the same octets (0: not kept).
    uint8_t rxLastTaken[UDPTL_RX_HELD];
    int32_t rxLastTakenLength;
    int32_t rxLastPrimaryOffset;  // its primary within it
    int32_t rxLastPrimaryLength;
    int32_t rxLastSecondaryCount;  // and its first secondaries (at most UDPTL_RX_KEPT_SECONDARIES)
    int32_t rxLastSecondaryOffset[UDPTL_RX_KEPT_SECONDARIES];
    int32_t rxLastSecondaryLength[UDPTL_RX_KEPT_SECONDARIES];
    // A datagram was ignored as a copy of a packet that recurs since the last one taken: it may
    // have been new data of a count that stepped back, so the next one taken may follow a hole.
    int32_t rxDoubt;
    // A count stepped back: numbers from rxSuspectFrom on (UDPTL_RX_LATE of them) may carry stale
    // copies of what the count before sent there and lost.
    int32_t rxSuspect;
    uint16_t rxSuspectFrom;
    int32_t historyCount;  // packets kept for secondaries, at most secondaryPackets
    int32_t historyHead;   // slot of the packet sent last; older ones precede it in the ring
    UdptlHistorySlot history[UDPTL_HISTORY_SLOTS];
    uint8_t lastDatagram[UDPTL_LAST_DATAGRAM];
    int32_t lastLength;
    // Set when a loss could not be recovered; read and cleared by the receiver of the packets.
    int32_t discard;
};

// Results of HandleUDPTL.
enum : int {
    UDPTL_RX_OK = 0,                 // handled, or dropped as duplicate or out of the window
    UDPTL_RX_BAD_DATAGRAM = -2,      // not a UDPTLPacket
    UDPTL_RX_BAD_PRIMARY = -4,       // its primary is not an IFPPacket
    UDPTL_RX_BAD_SECONDARY = -5,     // a secondary needed for recovery is not an IFPPacket
};

// udptlInit clears the session: sequence numbers from 0, nothing received, empty history.
// secondaryPackets must lie within 0 to UDPTL_MAX_SECONDARY_PACKETS (-1 otherwise, the session
// then stays unusable).
int udptlInit(UdptlSession *s, TkChannel *channel, TkLogFn log, void *context, UdptlEnqueueFn enqueue,
              UdptlIfpFn onIfp, int secondaryPackets, int version);

// sendUdptl hands one datagram to the session's enqueue function: with repeatLast a copy of
// the last datagram (no new sequence number, history untouched; nothing when none was sent),
// otherwise a new datagram carrying this IFP packet (an indicator, or data of `type` with one
// data field of fieldType and `length` octets) and the history as secondaries. Returns 0, or -1
// when the packet cannot be sent (more than UDPTL_MAX_IFP_DATA octets, or a value the coding
// does not have); nothing is enqueued then.
int sendUdptl(UdptlSession *s, int isData, int type, const uint8_t *data, int length, int fieldType, int repeatLast,
              int64_t waitUs);

// HandleUDPTL decodes one received datagram and hands its IFP packets to onIfp: returns
// UDPTL_RX_OK or one of the negative results above (the datagram is then dropped whole, as if it
// never came, and the reason is logged).
//
// What it promises, whatever the peer does (loses, repeats, reorders, sends stale copies, steps
// its count back or jumps it): what it hands on is the peer's stream of packets with holes,
// nothing twice and nothing out of order, and every hole is marked (the discard flag) before
// the packet that follows it. Where it cannot tell, it marks a loss rather than guess:
// - A datagram 1 to 20 ahead goes on from the last one; the ones in between are lost, or
//   recovered from its secondaries when these show that they go on from the last packet handed
//   on (and only from there: packets that recur, a run of white or every frame's end, may make
//   them fit at more than one depth, which marks the loss).
// - A number that a count which stepped back passed before is taken as new only where its
//   packet differs from the one taken there before, or its secondaries go on from the last
//   packet handed on beyond doubt; otherwise it waits as a gap.
// - The same number as the last one with the same packet is a repetition; when the packet
//   carries data and nothing in the datagram tells it from the first of a count that stepped
//   back by one onto a like packet, the loss that may be is marked.
// - A datagram behind the last one, or far from it, is a copy when its packet was handed on
//   lately (under any number), a late one when its number was passed without a packet, and
//   otherwise the start of a new count: taken up at once when its secondaries go on from the
//   last packet handed on beyond doubt (a packet with data that occurs once among the last
//   ones), else held on probation until the next datagram goes on from it; the loss in front
//   of it is then marked, since the numbers say nothing there.
int HandleUDPTL(UdptlSession *s, const uint8_t *datagram, int length);

}  // namespace tarvik
