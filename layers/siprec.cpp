#include "layers/layers.h"

// The SIPREC layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

constexpr TkStandInLayer kSipRec = {
    .name = "SIPREC",
    .status = "100 IDLE",
    .errorText = "402 Command parsing error",
};

}  // namespace

TkProtocolInterface sipRecInterface = tkStandInInterface<kSipRec>({
    "selectChannels", "play", "record", "stopPlaying", "stopRecording", "truncate", "sipRecUserAbort",
});

}  // namespace tarvik
