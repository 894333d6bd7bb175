#include "layers/layers.h"

// The IVR layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

constexpr TkStandInLayer kIvr = {
    .name = "IVR",
    .status = "100 IDLE",
    .errorText = "402 Command parsing error",
};

}  // namespace

TkProtocolInterface ivrInterface = tkStandInInterface<kIvr>({
    "play", "record", "addToPlayQueue", "userAbort",
});

}  // namespace tarvik
