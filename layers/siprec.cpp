#include "layers/layer_tables.h"
#include "layers/layer_stub.h"

// The SIPREC layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

const LayerStubInfo kInfo = {"SIPREC", "100 IDLE", "402 Command parsing error"};

void *sipRecAlloc() { return layerStubAlloc(); }
void sipRecFree(void *instance) { layerStubFree(instance); }
int sipRecCmd(void *instance, cJSON *request) { return layerStubCmd(&kInfo, instance, request); }
int sipRecTxMdmEvent(void *instance, TkChannel *channel, int event) { return layerStubTxEvent(instance, channel, event); }
int sipRecRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    return layerStubRxEvent(instance, channel, event, buffer);
}
int sipRecTimerEvent(void *instance, TkChannel *channel, int timerId) { return layerStubTimerEvent(instance, channel, timerId); }
const char *sipRecGetName(void *instance) { return layerStubGetName(instance); }

}  // namespace

TkProtocolInterface sipRecInterface = {
    {nullptr, nullptr}, "SIPREC", "jobId", sipRecAlloc, sipRecFree, sipRecCmd, sipRecTxMdmEvent, sipRecRxMdmEvent, sipRecTimerEvent, sipRecGetName,
    {"selectChannels", "play", "record", "stopPlaying", "stopRecording", "truncate", "sipRecUserAbort", nullptr},
};

}  // namespace tarvik
