#include "layers/layers.h"

// The VOICE layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

constexpr TkStandInLayer kVoice = {
    .name = "VOICE",
    .status = "604 VOICE INTERNAL ERROR",
    .errorText = "409 Command parsing error",
};

}  // namespace

TkProtocolInterface voiceInterface = tkStandInInterface<kVoice>({
    "voiceStream", "voiceStreamSendFile", "voiceStreamReceiveFile", "voiceStreamSendDtmf",
    "voiceConnectToQuorvant", "voiceLua", "voiceUserAbort",
});

}  // namespace tarvik
