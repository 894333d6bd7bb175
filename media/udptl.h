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
// Datagrams taken: 1 to 20 numbers ahead of the last one (21 across the wrap of the count), and
// the one after a datagram ignored as out of the window, unless that one lay up to 100 behind the
// last one taken: a late datagram then, never the start of a new count that way. A datagram up to
// 100 behind that carries another packet than the one taken at its number starts a new count at
// once (UDPTL_RX_TAKEN). 100 is what RTP allows for misordering (RFC 3550), 2 to 4 s of T.38.
constexpr int UDPTL_RX_WINDOW = 20;
constexpr int UDPTL_RX_LATE = 100;
// The numbers taken last, each with a hash of its primary: a datagram that comes again under a
// number already taken is a copy when it carries the same packet, and the start of a count that
// stepped back (a peer that reuses numbers) when it carries another one. A power of two above
// UDPTL_RX_LATE, so that every late number has its own entry.
constexpr int UDPTL_RX_TAKEN = 128;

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
    // The last datagram ignored (out of the window, or as a copy not ahead of the last number),
    // with the last number taken when it came. The datagram that continues its numbering, with
    // nothing taken in between, starts a new count, unless the ignored one was a late one: the
    // peer's numbering moved on during an outage or started again, and the window alone would
    // keep the receiver deaf for the rest of the call. A datagram taken in between moves the last
    // number on, so the pair no longer matches; the cleared pair never does, since 1 after 0 lies
    // in the window.
    uint16_t rxIgnoredSeq;
    uint16_t rxIgnoredLast;
    // The primary taken at each of the last numbers, by number modulo UDPTL_RX_TAKEN: the number
    // (-1 for none) and a hash of the encoded packet. A packet recovered from secondaries has no
    // entry.
    int32_t rxTakenSeq[UDPTL_RX_TAKEN];
    uint32_t rxTakenHash[UDPTL_RX_TAKEN];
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
// UDPTL_RX_OK or one of the negative results above (the datagram is then dropped; the reason is
// logged).
int HandleUDPTL(UdptlSession *s, const uint8_t *datagram, int length);

}  // namespace tarvik
