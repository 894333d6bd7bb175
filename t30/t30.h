#pragma once
// The registration table of the T.30 fax layer.

#include "engine/tk_layer.h"

namespace tarvik {

extern TkProtocolInterface t30Interface;

}  // namespace tarvik
