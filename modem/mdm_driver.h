#pragma once
// The modem media driver: the channel-level driver of every "g.711-" channel. It opens one
// G.711-level driver (RTP, file or loop) beneath itself, turns the transmit queue into G.711
// octets and received octets into receive events for the bound layer.
//
// Transmit (mdm_tx.cpp): silence, DTMF (as telephone events when the G.711 driver takes them,
// else in band), dual tones, raw codec payload, and the modem modes V.21, V.23, V.27ter, V.29
// and V.17 with HDLC, start/stop or plain-bit framing. Receive (mdm_rx.cpp): raw codec payload,
// DTMF digits with energy reports, telephone events, and the modem modes: the signal analyser's
// verdicts, then V.21 HDLC frames or V.23 characters (the V.27ter, V.29 and V.17 receivers are
// not in this build: their demodulation ends as it starts), then the loss of the carrier.

#include <span>

#include "engine/tk_types.h"
#include "media/g711_driver.h"

namespace tarvik {

extern const TkMediaDriver mdmDriver;

// The G.711 drivers Open chooses from by name (RTP, file and loop; an empty span restores
// them). Tests and benches put a line of their own here, such as two channels joined in memory;
// the table must outlive every channel opened on it.
void mdmSetG711Drivers(std::span<const TkG711Driver *const> drivers);

}  // namespace tarvik
