#include "tests/support/test_layer.h"

#include <cstddef>
#include <cstring>
#include <strings.h>
#include <string>

#include "engine/channel.h"
#include "engine/data_path.h"
#include "engine/descriptor.h"
#include "engine/dispatch.h"
#include "engine/tk_log.h"
#include "engine/timers.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

struct TestInstance {
    char jobId[129];
    TkChannel *channel;
    TkDataBuffer *atPull;  // queued from inside the next TKTE_TX_PULL event
    int eventResult;       // what every event returns (0 keep, 2 finished)
};

const char *text(const cJSON *request, const char *key) {
    const cJSON *item = cJSON_GetObjectItem(request, key);
    return item != nullptr && (item->type & CJSON_KIND_MASK) == CJSON_STRING ? item->valuestring : nullptr;
}

int number(const cJSON *request, const char *key, int fallback) {
    const cJSON *item = cJSON_GetObjectItem(request, key);
    return item != nullptr && (item->type & CJSON_KIND_MASK) == CJSON_NUMBER ? static_cast<int>(item->valueint)
                                                                           : fallback;
}

void report(TestInstance *t, const char *status, const char *key, long value, const char *key2 = nullptr,
            long value2 = 0) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "status", cJSON_CreateString(status));
    cJSON_AddItemToObject(o, "jobId", cJSON_CreateString(t->jobId));
    if (key != nullptr) cJSON_AddItemToObject(o, key, cJSON_CreateInt64Number(value));
    if (key2 != nullptr) cJSON_AddItemToObject(o, key2, cJSON_CreateInt64Number(value2));
    tkSendStatusInfo(t->channel, o);
    cJSON_Delete(o);
}

TkDataBuffer *makeBuffer(const cJSON *request) {
    const char *hex = text(request, "data");
    size_t len = hex != nullptr ? strlen(hex) / 2 : 0;
    TkDataBuffer *b = tkDataBufferAlloc(static_cast<int>(len));
    if (b == nullptr) return nullptr;
    if (len > 0 && hexdec(b->payload, hex, len) != static_cast<int>(len)) {
        tkDataBufferFree(b);
        return nullptr;
    }
    b->fill = static_cast<int32_t>(len);
    b->mode = number(request, "mode", TKM_IDLE);
    b->flags = number(request, "flags", 0);
    b->speedUp = number(request, "speedUp", 0);
    return b;
}

// "testSecret": a member encrypted under the announced session key, decrypted on decoding.
struct SecretRequest {
    char secret[256];
};
const TkStructElement kSecretRequest[] = {
    {.key = "secret", .type = JT_ENCRYPTED, .offset = offsetof(SecretRequest, secret),
     .size = sizeof(SecretRequest::secret), .mandatory = 1},
    {.key = nullptr},
};

// Answers the decrypted text, or the framework's 403 when the value does not decrypt.
void reportSecret(TestInstance *t, const cJSON *request) {
    SecretRequest r{};
    if (tkJsonToStruct(&r, kSecretRequest, request, 0, tkLog, t->channel) != TK_JSON_OK) {
        const char *channelName = text(request, "channelName");
        const char *cmdId = text(request, "cmdId");
        sendErrorMsg(static_cast<ClientIo *>(tkRoot.host), channelName != nullptr ? channelName : "none",
                     cmdId != nullptr ? cmdId : "", TK_ERR_CONTENT);
        return;
    }
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "status", cJSON_CreateString("testSecret"));
    cJSON_AddItemToObject(o, "jobId", cJSON_CreateString(t->jobId));
    cJSON_AddItemToObject(o, "text", cJSON_CreateString(r.secret));
    tkSendStatusInfo(t->channel, o);
    cJSON_Delete(o);
}

void *testAlloc() { return my_calloc(1, sizeof(TestInstance), __func__, __LINE__); }

void testFree(void *instance) {
    auto *t = static_cast<TestInstance *>(instance);
    if (t->atPull != nullptr) tkDataBufferFree(t->atPull);
    my_free(t, __func__, __LINE__);
}

int testCmd(void *instance, cJSON *request) {
    auto *t = static_cast<TestInstance *>(instance);
    const char *command = text(request, "command");
    if (t->jobId[0] == '\0' && text(request, "jobId") != nullptr)
        strncpy4(t->jobId, sizeof t->jobId, text(request, "jobId"), 0);
    t->eventResult = number(request, "eventResult", t->eventResult);
    if (strcasecmp(command, "testBind") == 0) {
        TkChannel *ch = tkFindChannelByName(text(request, "channelName"));
        int r = tkBeginSession(ch, &testLayerInterface, t);
        if (r == 0) t->channel = ch;
        report(t, "testBound", "result", r);
    } else if (strcasecmp(command, "testRxMode") == 0) {
        report(t, "testRxMode", "result", tkSetRxMode(t->channel, number(request, "mode", 0), number(request, "flags", 0)));
    } else if (strcasecmp(command, "testQueue") == 0) {
        TkDataBuffer *b = makeBuffer(request);
        if (b == nullptr) {
            report(t, "testQueued", "result", -1);
        } else if (number(request, "atPull", 0) != 0) {
            if (t->atPull != nullptr) tkDataBufferFree(t->atPull);
            t->atPull = b;
            report(t, "testQueued", "result", 0, "length", b->fill);
        } else {
            int fill = b->fill;
            int r = tkEnqueueTxData(t->channel, b);
            if (r != 0) tkDataBufferFree(b);
            report(t, "testQueued", "result", r, "length", fill);
        }
    } else if (strcasecmp(command, "testTimer") == 0) {
        tkStartTimer(t->channel, number(request, "ms", 0), number(request, "timerId", 0));
        report(t, "testTimer", "result", 0);
    } else if (strcasecmp(command, "testStopTimer") == 0) {
        report(t, "testStopTimer", "result", tkStopTimer(t->channel, number(request, "timerId", 0)));
    } else if (strcasecmp(command, "testEnd") == 0) {
        report(t, "testEnded", "result", tkEndSession(t->channel, t));
    } else if (strcasecmp(command, "testSecret") == 0) {
        reportSecret(t, request);
    } else if (strcasecmp(command, "testFinish") == 0) {
        report(t, "testFinished", nullptr, 0);
        return TK_LAYER_FINISHED;
    }
    return TK_LAYER_KEEP;
}

int testTxEvent(void *instance, TkChannel *, int event) {
    auto *t = static_cast<TestInstance *>(instance);
    report(t, "testEvent", "event", 100 + event);
    if (event == TKTE_TX_PULL && t->atPull != nullptr) {
        TkDataBuffer *b = t->atPull;
        t->atPull = nullptr;
        if (tkEnqueueTxData(t->channel, b) != 0) tkDataBufferFree(b);
    }
    return t->eventResult;
}

int testRxEvent(void *instance, TkChannel *, uint64_t event, TkDataBuffer *buffer) {
    auto *t = static_cast<TestInstance *>(instance);
    int fill = 0;
    uint8_t *data = tkDataBufferGetRdAddress(buffer, &fill);
    std::string hex(static_cast<size_t>(fill) * 2 + 1, '\0');
    hexenc(hex.data(), hex.size(), data, static_cast<size_t>(fill));
    hex.resize(static_cast<size_t>(fill) * 2);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "status", cJSON_CreateString("testEvent"));
    cJSON_AddItemToObject(o, "jobId", cJSON_CreateString(t->jobId));
    cJSON_AddItemToObject(o, "event", cJSON_CreateInt64Number(200 + static_cast<int64_t>(event & 0xffffffffu)));
    cJSON_AddItemToObject(o, "signal", cJSON_CreateInt64Number(static_cast<int64_t>(event >> 32)));
    cJSON_AddItemToObject(o, "length", cJSON_CreateInt64Number(fill));
    cJSON_AddItemToObject(o, "data", cJSON_CreateString(hex.c_str()));
    tkSendStatusInfo(t->channel, o);
    cJSON_Delete(o);
    tkDataBufferFree(buffer);
    return t->eventResult;
}

int testTimerEvent(void *instance, TkChannel *, int timerId) {
    auto *t = static_cast<TestInstance *>(instance);
    report(t, "testEvent", "event", 300 + timerId);
    return t->eventResult;
}

const char *testGetName(void *instance) { return static_cast<TestInstance *>(instance)->jobId; }

}  // namespace

TkProtocolInterface testLayerInterface = {
    {nullptr, nullptr}, "TEST", "jobId", testAlloc, testFree, testCmd, testTxEvent, testRxEvent, testTimerEvent,
    testGetName,
    {"testBind", "testRxMode", "testQueue", "testTimer", "testStopTimer", "testEnd", "testFinish", "testSecret",
     nullptr},
};

}  // namespace tarvik
