#pragma once
// What the Tarvik program is built from: its media drivers, chosen by the prefix of a channel's
// driver name, and its protocol layers in the order they are registered.

#include <span>

#include "engine/engine_main.h"

namespace tarvik {

std::span<const TkMediaDriverEntry> tarvikMediaDrivers();
std::span<TkProtocolInterface *const> tarvikLayers();

}  // namespace tarvik
