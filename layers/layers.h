#pragma once
// The registration tables of the telephony layers; main hands them to the engine in its order.

#include "engine/tk_layer.h"

namespace tarvik {

extern TkProtocolInterface voiceInterface;
extern TkProtocolInterface smsInterface;
extern TkProtocolInterface ivrInterface;
extern TkProtocolInterface sipRecInterface;
extern TkProtocolInterface connectInterface;

}  // namespace tarvik
