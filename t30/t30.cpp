#include "t30/t30.h"

// The T.30 layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

constexpr TkStandInLayer kT30 = {
    .name = "T.30",
    .status = "100 IDLE",
    .errorText = "409 Command parsing error",
};

}  // namespace

TkProtocolInterface t30Interface = tkStandInInterface<kT30>({
    "faxSend", "faxSendPoll", "faxReceive", "faxReceivePoll", "faxUserAbort",
});

}  // namespace tarvik
