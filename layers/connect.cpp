#include "layers/layer_tables.h"
#include "layers/layer_stub.h"

// The CONNECT layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

const LayerStubInfo kInfo = {"CONNECT", "idle", "402 Command parsing error"};

void *connectAlloc() { return layerStubAlloc(); }
void connectFree(void *instance) { layerStubFree(instance); }
int connectCmd(void *instance, cJSON *request) { return layerStubCmd(&kInfo, instance, request); }
int connectTxMdmEvent(void *instance, TkChannel *channel, int event) { return layerStubTxEvent(instance, channel, event); }
int connectRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    return layerStubRxEvent(instance, channel, event, buffer);
}
int connectTimerEvent(void *instance, TkChannel *channel, int timerId) { return layerStubTimerEvent(instance, channel, timerId); }
const char *connectGetName(void *instance) { return layerStubGetName(instance); }

}  // namespace

TkProtocolInterface connectInterface = {
    {nullptr, nullptr}, "CONNECT", "jobId", connectAlloc, connectFree, connectCmd, connectTxMdmEvent, connectRxMdmEvent, connectTimerEvent, connectGetName,
    {"connect", "connectUserAbort", nullptr},
};

}  // namespace tarvik
