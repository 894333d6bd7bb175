#pragma once
// UDP sockets and timers of the RTP stack (libre), supplied by the engine on the libuv default
// loop so that the stack runs inside the engine's one event loop. The functions keep libre
// 1.1.0's names and exact prototypes (declared by its headers, included here): libre is a shared
// library, and its own calls to udp_listen, udp_send, tmr_start, ... bind to these definitions.
//
// Everything runs on the loop thread. Results follow libre: 0 or an errno value (positive), or a
// negative libuv error where the loop reports one.
//
// Sockets: a datagram is offered to the registered helpers from the lowest layer up (the first
// that returns true consumes it), then to the receive handler. The sockets share one receive
// buffer, and each reads one datagram per turn of the loop. udp_send offers the datagram to the
// helpers' send handlers from the highest layer down, then sends the octets from the buffer's
// read position to its end; the caller's buffer is free for reuse as soon as udp_send returns.
// What the kernel cannot take at once waits, in order, for room in the socket's send buffer.
//
// Timers are one-shot. tmr_start replaces a running timer; firing or tmr_cancel makes
// tmr_isrunning false (the handler runs with the timer already idle, so it may restart it).
// tmr_jiffies counts milliseconds of a monotonic clock.

extern "C" {
#include <re_types.h>
#include <re_list.h>
#include <re_mbuf.h>
#include <re_sa.h>
#include <re_tmr.h>
#include <re_udp.h>
}

#include "media/udp-uv/udp_hold.h"
