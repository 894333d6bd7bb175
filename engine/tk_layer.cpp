#include "engine/tk_layer.h"

#include "engine/client_io.h"
#include "engine/dispatch.h"
#include "runtime/c_handle.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

using JsonPtr = CHandle<cJSON, cJSON_Delete>;

}  // namespace

const char *tkRequestText(const cJSON *request, const char *key) {
    const cJSON *item = cJSON_GetObjectItem(request, key);
    return item != nullptr && (item->type & CJSON_KIND_MASK) == CJSON_STRING ? item->valuestring : nullptr;
}

int tkRequestInt(const cJSON *request, const char *key, int fallback) {
    const cJSON *item = cJSON_GetObjectItem(request, key);
    return item != nullptr && (item->type & CJSON_KIND_MASK) == CJSON_NUMBER ? static_cast<int>(item->valueint)
                                                                           : fallback;
}

void tkRequestCopyText(const cJSON *request, const char *key, char *field, size_t size) {
    const char *text = tkRequestText(request, key);
    strncpy4(field, static_cast<ssize_t>(size), text != nullptr ? text : "", 0);
}

uv_loop_t *tkGetLoop() { return getMainLoop(); }

cJSON *tkLayerStatus(const char *status, const char *jobId) {
    JsonPtr object(cJSON_CreateObject());
    if (!object) return nullptr;
    cJSON_AddItemToObject(object.get(), "status", cJSON_CreateString(status));
    if (jobId != nullptr) cJSON_AddItemToObject(object.get(), "jobId", cJSON_CreateString(jobId));
    return object.release();
}

int tkLayerSendStatus(TkChannel *channel, cJSON *status) {
    JsonPtr owned(status);
    if (!owned) return -1;
    tkSendStatusInfo(channel, owned.get());
    return 0;
}

void tkLayerRefuseRequest(const cJSON *request, const char *status, const char *errorText) {
    JsonPtr object(tkLayerStatus(status, nullptr));
    if (!object) return;
    cJSON_AddItemToObject(object.get(), "errorText", cJSON_CreateString(errorText));
    if (const char *jobId = tkRequestText(request, "jobId"))
        cJSON_AddItemToObject(object.get(), "jobId", cJSON_CreateString(jobId));
    if (const char *channel = tkRequestText(request, "channelName"))
        cJSON_AddItemToObject(object.get(), "channelName", cJSON_CreateString(channel));
    tkLayerSendStatus(nullptr, object.release());
}

void tkLayerAnswerError(const cJSON *request, int code) {
    const char *channelName = tkRequestText(request, "channelName");
    const char *cmdId = tkRequestText(request, "cmdId");
    sendErrorMsg(static_cast<ClientIo *>(tkRoot.host), channelName != nullptr ? channelName : "none",
                 cmdId != nullptr ? cmdId : "", code);
}

}  // namespace tarvik
