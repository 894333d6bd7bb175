#pragma once
// Internal interface of the IP transport, shared by ipsrv.cpp, ipserver.cpp,
// iprecv.cpp and ipsend.cpp only.

#include "daemon/ipsrv.h"

namespace dorvel {

// The transport's process-wide state; touched only by the loop thread.
struct IpTransport {
    Peer            *connections;      // the socket list (uthash), insertion order
    Peer            *first, *last;     // every record alive
    Peer            *lruFirst, *lruLast;  // UDP remote records, least recently used first
    int              udpRemoteCount;
    Peer            *reading;          // the UDP socket whose batch is being delivered;
                                       // peerFree clears it
    ListenerContext *listenerContexts;
    SslListener     *sslConnections;
    SslContextEntry *sslContexts;
    int64_t          descriptorsShortMs;  // monotonic milliseconds of the last accept that
                                          // failed for want of descriptors, 0 for none
    uint64_t         listChanges;       // counts additions to and removals from connections
};
extern IpTransport ipTransport;

// ipCloseConnection ends a TCP or TLS record: close notification for TLS, the
// bufferevent freed, the record unlisted (when it is the listed one) and freed.
void ipCloseConnection(Peer *peer);

// ipStartTimeouts starts the handshake and idle time-outs of a new TCP or TLS record;
// an expired record is closed with "disconnected" ("refused" before it was connected).
void ipStartTimeouts(Peer *peer);

// ipNowMs returns the monotonic clock in milliseconds; ipNowMsUp the same rounded up, for
// the start of a time-out: checked against ipNowMs, a limit then never ends early.
int64_t ipNowMs();
int64_t ipNowMsUp();

// ipTouch notes that a whole message or line went over the connection of peer.
void ipTouch(Peer *peer);

// ipRemoteAdd puts a new UDP remote record into the LRU list and, beyond the cap,
// frees the ones used least recently.
void ipRemoteAdd(Peer *peer);

// ipCopyText copies text (nullptr: empty) into a buffer of size bytes, cut to fit.
void ipCopyText(char *buffer, size_t size, const char *text);

// ipFramingOf returns IP_FRAMING_SIP for a parser beginning "SIP" (any case), else
// IP_FRAMING_LINE.
int ipFramingOf(const char *parser);

// ipLogTlsErrors logs and clears the TLS library's error queue.
void ipLogTlsErrors(const char *where);

// The UDP send batch. While a batch of received datagrams is delivered, the datagrams the
// scripts send wait and then leave together, one sendmmsg for each run of them that goes
// out by the same socket, in the order they were sent: a reply per request then costs
// no system call of its own. A run of them to one destination, all of one size but a
// shorter last one, leaves as one buffer that the kernel cuts into those datagrams (UDP
// segmentation), or apart when the kernel refuses that. Outside a batch a datagram leaves
// at once.
//
// ipUdpBatchOpen starts holding datagrams back; ipUdpBatchSend sends what waits;
// ipUdpBatchClose sends what waits and stops holding datagrams back. ipUdpSend sends
// length bytes of data from socket to `to`, at once or when what waits is sent (the bytes
// are copied). A failed send is not reported, as one sendto's is not. Whatever waits is
// sent before a socket is closed (peerFree).
void ipUdpBatchOpen();
void ipUdpBatchSend();
void ipUdpBatchClose();
void ipUdpSend(int socket, const void *data, size_t length, const sockaddr *to, socklen_t toLength);

}  // namespace dorvel

// The caller's place, for the functions that log it.
#define IP_HERE kLogSource, __func__, __LINE__
