#include "layers/layer_tables.h"
#include "layers/layer_stub.h"

// The VOICE layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

const LayerStubInfo kInfo = {"VOICE", "604 VOICE INTERNAL ERROR", "409 Command parsing error"};

void *sessionAlloc() { return layerStubAlloc(); }
void sessionFree(void *instance) { layerStubFree(instance); }
int sessionCmd(void *instance, cJSON *request) { return layerStubCmd(&kInfo, instance, request); }
int sessionTxMdmEvent(void *instance, TkChannel *channel, int event) { return layerStubTxEvent(instance, channel, event); }
int sessionRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    return layerStubRxEvent(instance, channel, event, buffer);
}
int sessionTimerEvent(void *instance, TkChannel *channel, int timerId) { return layerStubTimerEvent(instance, channel, timerId); }
const char *sessionGetName(void *instance) { return layerStubGetName(instance); }

}  // namespace

TkProtocolInterface voiceInterface = {
    {nullptr, nullptr}, "VOICE", "jobId", sessionAlloc, sessionFree, sessionCmd, sessionTxMdmEvent, sessionRxMdmEvent, sessionTimerEvent, sessionGetName,
    {"voiceStream", "voiceStreamSendFile", "voiceStreamReceiveFile", "voiceStreamSendDtmf", "voiceConnectToQuorvant", "voiceLua", "voiceUserAbort", nullptr},
};

}  // namespace tarvik
