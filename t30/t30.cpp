#include "t30/t30.h"

// The T.30 layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {

constexpr TkStandInLayer kT30 = {"T.30", "100 IDLE", "409 Command parsing error"};
TkProtocolInterface t30Interface = tkStandInInterface<kT30>({
    "faxSend", "faxSendPoll", "faxReceive", "faxReceivePoll", "faxUserAbort"});

}  // namespace tarvik
