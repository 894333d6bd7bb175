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

// 0 when every t38* setting lies within its bounds; otherwise -1 and *name (when given) is the
// first setting that does not.
int t38CheckSettings(const MediaSettings *settings, const char **name);

}  // namespace tarvik
