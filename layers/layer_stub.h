#pragma once
// A stand-in for a protocol layer that is not available in this build: it registers the layer's
// name and commands, and answers every request with the status that layer sends for a request
// it cannot decode, ending the instance.

#include "engine/tk_types.h"

namespace tarvik {

struct LayerStubInfo {
    const char *layer;      // the layer's name, for the log line
    const char *status;     // e.g. "100 IDLE"
    const char *errorText;  // e.g. "409 Command parsing error"
};

void *layerStubAlloc();
void layerStubFree(void *instance);
int layerStubCmd(const LayerStubInfo *info, void *instance, cJSON *request);
int layerStubTxEvent(void *instance, TkChannel *channel, int event);
int layerStubRxEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer);
int layerStubTimerEvent(void *instance, TkChannel *channel, int timerId);
const char *layerStubGetName(void *instance);

}  // namespace tarvik
