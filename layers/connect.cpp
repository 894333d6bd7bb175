#include "layers/layers.h"

// The CONNECT layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {

constexpr TkStandInLayer kConnect = {"CONNECT", "idle", "402 Command parsing error"};
TkProtocolInterface connectInterface = tkStandInInterface<kConnect>({
    "connect", "connectUserAbort"});

}  // namespace tarvik
