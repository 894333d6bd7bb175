#pragma once
// A protocol layer for tests only: it lets a test drive a channel's data path, receive modes and
// timers through the real control protocol, and reports every event it gets as a status line.
// Registered by test executables and by Tarvik-testlayer, never by the product.

#include "engine/tk_layer.h"

namespace tarvik {

extern TkProtocolInterface testLayerInterface;

}  // namespace tarvik
