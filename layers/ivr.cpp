#include "layers/layers.h"

// The IVR layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {

constexpr TkStandInLayer kIvr = {"IVR", "100 IDLE", "402 Command parsing error"};
TkProtocolInterface ivrInterface = tkStandInInterface<kIvr>({
    "play", "record", "addToPlayQueue", "userAbort"});

}  // namespace tarvik
