#pragma once
// The T.30 fax layer: "faxSend", "faxReceive" (their poll forms are accepted and start nothing)
// and "faxUserAbort", one job per "jobId" on one channel, reporting with status lines.

#include "engine/tk_layer.h"

namespace tarvik {

extern TkProtocolInterface t30Interface;

}  // namespace tarvik
