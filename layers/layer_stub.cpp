/*
 * Refuses each request with one status built from the caller's LayerStubInfo, then ends the
 * instance. The command handler echoes the request's job and channel names so the sender can match
 * the answer. The transmit, receive and timer handlers do no work of their own beyond freeing a
 * received buffer, and also report the instance as finished.
 */
#include "layers/layer_stub.h"

#include "engine/channel.h"
#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "engine/tk_log.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

// Allocated zeroed, so the name reads as an empty string until a command supplies a jobId.
struct StubInstance {
    char jobId[129];
};

// Returns null for a missing or non-string member. The text still belongs to the request and must
// not be used after that is deleted.
const char *textMember(cJSON *request, const char *key) {
    cJSON *item = cJSON_GetObjectItem(request, key);
    return (item != nullptr && (item->type & CJSON_KIND_MASK) == CJSON_STRING && item->valuestring != nullptr)
               ? item->valuestring
               : nullptr;
}

}  // namespace

void *layerStubAlloc() { return my_calloc(1, sizeof(StubInstance), __func__, __LINE__); }

void layerStubFree(void *instance) { my_free(instance, __func__, __LINE__); }

int layerStubCmd(const LayerStubInfo *info, void *instance, cJSON *request) {
    auto *s = static_cast<StubInstance *>(instance);
    const char *jobId = textMember(request, "jobId");
    tkLog(nullptr, TK_LOG_LAYER, 0, "(%s) %s layer not available in this build, request refused", __func__,
          info->layer);
    if (jobId != nullptr) strncpy4(s->jobId, sizeof s->jobId, jobId, 0);
    cJSON *status = cJSON_CreateObject();
    // Without memory for the status the instance ends unanswered.
    if (status == nullptr) return TK_LAYER_FINISHED;
    cJSON_AddItemToObject(status, "status", cJSON_CreateString(info->status));
    cJSON_AddItemToObject(status, "errorText", cJSON_CreateString(info->errorText));
    if (jobId != nullptr) cJSON_AddItemToObject(status, "jobId", cJSON_CreateString(jobId));
    if (const char *channel = textMember(request, "channelName"))
        cJSON_AddItemToObject(status, "channelName", cJSON_CreateString(channel));
    tkSendStatusInfo(nullptr, status);
    // The strings added above belong to the object, so this one call frees them too.
    cJSON_Delete(status);
    return TK_LAYER_FINISHED;
}

int layerStubTxEvent(void *, TkChannel *, int) { return TK_LAYER_FINISHED; }

int layerStubRxEvent(void *, TkChannel *, uint64_t, TkDataBuffer *buffer) {
    // The received buffer is this handler's to free, even though its data is ignored.
    tkDataBufferFree(buffer);
    return TK_LAYER_FINISHED;
}

int layerStubTimerEvent(void *, TkChannel *, int) { return TK_LAYER_FINISHED; }

const char *layerStubGetName(void *instance) { return static_cast<StubInstance *>(instance)->jobId; }

}  // namespace tarvik
