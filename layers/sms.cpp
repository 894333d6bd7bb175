#include "layers/layer_tables.h"
#include "layers/layer_stub.h"

// The SMS layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

const LayerStubInfo kInfo = {"SMS", "100 IDLE", "409 Command parsing error"};

void *smsAlloc() { return layerStubAlloc(); }
void smsFree(void *instance) { layerStubFree(instance); }
int smsCmd(void *instance, cJSON *request) { return layerStubCmd(&kInfo, instance, request); }
int smsTxMdmEvent(void *instance, TkChannel *channel, int event) { return layerStubTxEvent(instance, channel, event); }
int smsRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    return layerStubRxEvent(instance, channel, event, buffer);
}
int smsTimerEvent(void *instance, TkChannel *channel, int timerId) { return layerStubTimerEvent(instance, channel, timerId); }
const char *smsGetName(void *instance) { return layerStubGetName(instance); }

}  // namespace

TkProtocolInterface smsInterface = {
    {nullptr, nullptr}, "SMS", "jobId", smsAlloc, smsFree, smsCmd, smsTxMdmEvent, smsRxMdmEvent, smsTimerEvent, smsGetName,
    {"smsSend", "smsReceive", "smsUserAbort", nullptr},
};

}  // namespace tarvik
