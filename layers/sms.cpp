#include "layers/layers.h"

// The SMS layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

constexpr TkStandInLayer kSms = {
    .name = "SMS",
    .status = "100 IDLE",
    .errorText = "409 Command parsing error",
};

}  // namespace

TkProtocolInterface smsInterface = tkStandInInterface<kSms>({
    "smsSend", "smsReceive", "smsUserAbort",
});

}  // namespace tarvik
