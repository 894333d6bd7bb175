#include "layers/layer_tables.h"
#include "layers/layer_stub.h"

// The IVR layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

const LayerStubInfo kInfo = {"IVR", "100 IDLE", "402 Command parsing error"};

void *ivrAlloc() { return layerStubAlloc(); }
void ivrFree(void *instance) { layerStubFree(instance); }
int ivrCmd(void *instance, cJSON *request) { return layerStubCmd(&kInfo, instance, request); }
int ivrTxMdmEvent(void *instance, TkChannel *channel, int event) { return layerStubTxEvent(instance, channel, event); }
int ivrRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    return layerStubRxEvent(instance, channel, event, buffer);
}
int ivrTimerEvent(void *instance, TkChannel *channel, int timerId) { return layerStubTimerEvent(instance, channel, timerId); }
const char *ivrGetName(void *instance) { return layerStubGetName(instance); }

}  // namespace

TkProtocolInterface ivrInterface = {
    {nullptr, nullptr}, "IVR", "jobId", ivrAlloc, ivrFree, ivrCmd, ivrTxMdmEvent, ivrRxMdmEvent, ivrTimerEvent, ivrGetName,
    {"play", "record", "addToPlayQueue", "userAbort", nullptr},
};

}  // namespace tarvik
