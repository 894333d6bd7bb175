#include "layers/layer_tables.h"
#include "layers/layer_stub.h"

// The T.30 layer is not part of this build yet: its table is registered so that its commands
// are routed, and every request is answered as one the layer cannot decode.

namespace tarvik {
namespace {

const LayerStubInfo kInfo = {"T.30", "100 IDLE", "409 Command parsing error"};

void *t30Alloc() { return layerStubAlloc(); }
void t30Free(void *instance) { layerStubFree(instance); }
int t30Cmd(void *instance, cJSON *request) { return layerStubCmd(&kInfo, instance, request); }
int t30TxMdmEvent(void *instance, TkChannel *channel, int event) { return layerStubTxEvent(instance, channel, event); }
int t30RxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    return layerStubRxEvent(instance, channel, event, buffer);
}
int t30TimerEvent(void *instance, TkChannel *channel, int timerId) { return layerStubTimerEvent(instance, channel, timerId); }
const char *t30GetName(void *instance) { return layerStubGetName(instance); }

}  // namespace

TkProtocolInterface t30Interface = {
    {nullptr, nullptr}, "T.30", "jobId", t30Alloc, t30Free, t30Cmd, t30TxMdmEvent, t30RxMdmEvent, t30TimerEvent, t30GetName,
    {"faxSend", "faxSendPoll", "faxReceive", "faxReceivePoll", "faxUserAbort", nullptr},
};

}  // namespace tarvik
