#pragma once
// The T.38 driver: the channel-level media driver of "t.38-" channels. It carries the fax
// signals that a protocol layer queues (tones, V.21 frames, page data) as T.38 IFP packets in
// UDPTL datagrams over one UDP socket, paced at the modems' nominal rates, and maps received IFP
// packets onto the receive events of the modem driver.

#include <cstdint>

#include "engine/media_settings.h"
#include "engine/tk_types.h"

namespace tarvik {

extern const TkMediaDriver t38Driver;

// A line of the caller's instead of the channel's socket (tests and benches joining two channels
// in one process): each datagram the channel sends goes to sink(context, ...) and no longer to
// its socket; NULL gives the datagrams back to the socket. `handle` is the channel's
// driverHandle.
using T38DatagramSink = void (*)(void *context, const uint8_t *datagram, int length);
void t38SetDatagramSink(void *handle, T38DatagramSink sink, void *context);
// Takes one datagram as if it had come from the remote address to the channel's socket.
void t38ReceiveDatagram(void *handle, const uint8_t *datagram, int length);

// 0 when every t38* setting lies within its bounds; otherwise -1 and *name (when given) is the
// first setting that does not.
int t38CheckSettings(const MediaSettings *settings, const char **name);

}  // namespace tarvik
