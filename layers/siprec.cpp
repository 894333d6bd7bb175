#include "layers/layers.h"

// The SIPREC layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {

constexpr TkStandInLayer kSipRec = {"SIPREC", "100 IDLE", "402 Command parsing error"};
TkProtocolInterface sipRecInterface = tkStandInInterface<kSipRec>({
    "selectChannels", "play", "record", "stopPlaying", "stopRecording", "truncate", "sipRecUserAbort"});

}  // namespace tarvik
