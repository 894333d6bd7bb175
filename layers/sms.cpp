#include "layers/layers.h"

// The SMS layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {

constexpr TkStandInLayer kSms = {"SMS", "100 IDLE", "409 Command parsing error"};
TkProtocolInterface smsInterface = tkStandInInterface<kSms>({
    "smsSend", "smsReceive", "smsUserAbort"});

}  // namespace tarvik
