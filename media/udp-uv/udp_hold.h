#pragma once
// Sends of the UDP sockets (udp-uv.cpp) held back and sent together, and the records their
// receive handlers read. Apart from udp-uv.h, whose libre headers a file that includes them
// already must not include again.

#include <span>

struct udp_sock;

namespace tarvik {

// Between udpHoldSends and udpReleaseSends, udp_send keeps a copy of each datagram (after the
// helpers' send handlers have run) instead of sending it; udpReleaseSends sends them all, in
// order. The sends of many sockets then follow one another without other work between them, as
// a batch of ticks makes them. A datagram behind others queued on its socket, or one larger than
// 1,500 octets, still goes (or queues) at once, after those held before it.
void udpHoldSends();
void udpReleaseSends();

// Names the records (at most kUdpReadRecords; NULL entries are skipped) that the receive
// handlers of `us` read for each datagram: they are fetched when the socket is found readable,
// so that they come in while the kernel copies the datagram out. An empty list forgets them.
// Only a hint: a record freed without being forgotten costs nothing but a wasted fetch.
constexpr int kUdpReadRecords = 10;
void udpSetReadRecords(struct udp_sock *us, std::span<const void *const> records);

}  // namespace tarvik
