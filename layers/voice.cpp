#include "layers/layers.h"

// The VOICE layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {

constexpr TkStandInLayer kVoice = {"VOICE", "604 VOICE INTERNAL ERROR", "409 Command parsing error"};
TkProtocolInterface voiceInterface = tkStandInInterface<kVoice>({
    "voiceStream", "voiceStreamSendFile", "voiceStreamReceiveFile", "voiceStreamSendDtmf",
    "voiceConnectToQuorvant", "voiceLua", "voiceUserAbort"});

}  // namespace tarvik
