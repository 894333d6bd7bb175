#pragma once
// The registration tables of the protocol layers, in the order they are registered.

#include "engine/tk_types.h"

namespace tarvik {

extern TkProtocolInterface t30Interface;
extern TkProtocolInterface voiceInterface;
extern TkProtocolInterface smsInterface;
extern TkProtocolInterface ivrInterface;
extern TkProtocolInterface sipRecInterface;
extern TkProtocolInterface connectInterface;

}  // namespace tarvik
