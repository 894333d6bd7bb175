/*
 * Lets a test drive the engine's channel framework through JSON commands and see each event that
 * comes back. testLayerInterface hands the framework the callbacks; testCmd binds an instance to a
 * channel and then queues data, sets modes or runs timers on it, while the event callbacks report
 * what the channel does. The state sits in a TestInstance, created by testAlloc and released by
 * testFree. Answers go out on the instance's channel, so testBind has to succeed before the other
 * commands have a channel to work on.
 */
#include "tests/support/test_layer.h"

#include <cstddef>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "engine/client_io.h"
#include "engine/dispatch.h"
#include "faxdoc/t434_workers.h"
#include "runtime/c_handle.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

using JsonPtr = CHandle<cJSON, cJSON_Delete>;

// Unlike the layers, whose statuses are records, this layer answers with hand-made objects:
// each event is reported with the members that describe it.

// A member of a request: the number, or fallback when the member is missing or not a number.
int requestInt(const cJSON *request, const char *key, int fallback) {
    // The type word can hold flag bits beside the kind, so it is masked before the comparison. A
    // number written as a string, such as "5", gives the fallback.
    const cJSON *item = cJSON_GetObjectItem(request, key);
    return item != nullptr && (item->type & CJSON_KIND_MASK) == CJSON_NUMBER ? static_cast<int>(item->valueint)
                                                                           : fallback;
}

// A new status object {"status":status,"jobId":jobId}, or NULL when memory is short.
cJSON *newStatus(const char *status, const char *jobId) {
    JsonPtr object(cJSON_CreateObject());
    if (!object) return nullptr;
    cJSON_AddItemToObject(object.get(), "status", cJSON_CreateString(status));
    cJSON_AddItemToObject(object.get(), "jobId", cJSON_CreateString(jobId));
    // Ownership passes to the caller, who normally ends it with sendStatus.
    return object.release();
}

// Sends the status and deletes it.
void sendStatus(TkChannel *channel, cJSON *status) {
    // Taking ownership first means the object is deleted on every path; a NULL status sends
    // nothing.
    JsonPtr owned(status);
    if (owned) tkSendStatusInfo(channel, owned.get());
}

// Answers a request with the engine's own channel error for its "channelName" and "cmdId".
void answerError(const cJSON *request, int code) {
    const char *channelName = tkRequestText(request, "channelName");
    const char *cmdId = tkRequestText(request, "cmdId");
    sendErrorMsg(static_cast<ClientIo *>(tkRoot.host), channelName != nullptr ? channelName : "none",
                 cmdId != nullptr ? cmdId : "", code);
}

// Fields start as zero from my_calloc, and the code depends on it: an empty jobId means none was
// given yet, and null atPull and t434 mean nothing is waiting or decoding.
struct TestInstance {
    char jobId[129];
    TkChannel *channel;
    TkDataBuffer *atPull;  // queued from inside the next TKTE_TX_PULL event
    int eventResult;       // what every event returns (0 keep, 2 finished)
    T434RxJob *t434;       // a received binary file transfer being decoded on the pool
};

// A null key leaves its member out, so testFinished carries just status and jobId.
void report(TestInstance *t, const char *status, const char *key, long value, const char *key2 = nullptr,
            long value2 = 0) {
    cJSON *o = newStatus(status, t->jobId);
    if (o == nullptr) return;
    if (key != nullptr) cJSON_AddItemToObject(o, key, cJSON_CreateInt64Number(value));
    if (key2 != nullptr) cJSON_AddItemToObject(o, key2, cJSON_CreateInt64Number(value2));
    sendStatus(t->channel, o);
}

TkDataBuffer *makeBuffer(const cJSON *request) {
    const char *hex = tkRequestText(request, "data");
    // Two digits make one byte: "0aff" has four characters and gives 2. A missing "data" gives 0
    // and an empty buffer, not a failure.
    size_t len = hex != nullptr ? strlen(hex) / 2 : 0;
    TkDataBuffer *b = tkDataBufferAlloc(static_cast<int>(len));
    if (b == nullptr) return nullptr;
    if (len > 0 && hexdec(tkDataBufferGetWrAddress(b, nullptr), hex, len) != static_cast<int>(len)) {
        tkDataBufferFree(b);
        return nullptr;
    }
    // hexdec writes straight to the buffer's memory, so the fill has to be raised separately.
    tkDataBufferAddBufferFill(b, static_cast<int>(len));
    tkDataBufferSetMode(b, requestInt(request, "mode", TKM_IDLE));
    tkDataBufferSetFlags(b, requestInt(request, "flags", 0));
    tkDataBufferSetSpeedUp(b, requestInt(request, "speedUp", 0));
    return b;
}

// "testSecret": a member encrypted under the announced session key, decrypted on decoding.
struct SecretRequest {
    char secret[256];
};
// The entry with the null key ends the table. The size bounds the decrypted text to the field it
// is written to.
const TkStructElement kSecretRequest[] = {
    {.key = "secret", .type = JT_ENCRYPTED, .offset = offsetof(SecretRequest, secret),
     .size = sizeof(SecretRequest::secret), .mandatory = 1},
    {.key = nullptr},
};

// Answers the decrypted text, or the framework's 403 when the value does not decrypt.
void reportSecret(TestInstance *t, const cJSON *request) {
    SecretRequest r{};
    if (tkJsonToStruct(&r, kSecretRequest, request, 0, tkLog, t->channel) != TK_JSON_OK) {
        answerError(request, TK_ERR_CONTENT);
        return;
    }
    cJSON *o = newStatus("testSecret", t->jobId);
    if (o == nullptr) return;
    cJSON_AddItemToObject(o, "text", cJSON_CreateString(r.secret));
    sendStatus(t->channel, o);
}

// "testT434Receive": the bytes of "data" (hex) decoded on the pool as a received binary file
// transfer, through the job a fax call uses; documents would go to the engine's working folder,
// a name that outlives any job. "testT434Result" answers the job's flags, -1 while it decodes,
// -2 without a job.
int startT434Receive(TestInstance *t, const cJSON *request) {
    static const T434RxParams params = [] {
        T434RxParams p{};
        p.folder = ".";
        return p;
    }();
    const char *hex = tkRequestText(request, "data");
    const size_t length = hex != nullptr ? strlen(hex) / 2 : 0;
    std::vector<uint8_t> bytes(length);
    // An instance takes one job in its life: t434 is not cleared before testFree, so a second
    // testT434Receive answers -1, as do empty data and bad hex.
    if (length == 0 || t->t434 != nullptr || hexdec(bytes.data(), hex, length) != static_cast<int>(length)) return -1;
    t->t434 = t434ThreadRxCreate(&params, nullptr);
    // A job that was created but refused the data stays on the instance, and testFree releases it.
    if (t->t434 == nullptr || t434ThreadRxAddDataBlk(t->t434, bytes.data(), length) != 0) return -1;
    return t434ThreadRxProcessStream(t->t434);
}

int t434Result(TestInstance *t) {
    T434RxResult result{};
    if (t->t434 == nullptr) return -2;
    return t434ThreadRxGetDocs(t->t434, &result) == 0 ? result.result : -1;
}

void *testAlloc() { return my_calloc(1, sizeof(TestInstance), __func__, __LINE__); }

void testFree(void *instance) {
    auto *t = static_cast<TestInstance *>(instance);
    // Still set only when no pull event came to take the buffer; testTxEvent clears the pointer
    // when it queues it.
    if (t->atPull != nullptr) tkDataBufferFree(t->atPull);
    t434ThreadRxDestroy(t->t434);  // freed when its work returns
    my_free(t, __func__, __LINE__);
}

int testCmd(void *instance, cJSON *request) {
    auto *t = static_cast<TestInstance *>(instance);
    const char *command = tkRequestText(request, "command");
    // The first jobId received stays for the life of the instance; later requests do not change
    // it.
    if (t->jobId[0] == '\0' && tkRequestText(request, "jobId") != nullptr)
        strncpy4(t->jobId, sizeof t->jobId, tkRequestText(request, "jobId"), 0);
    // The value sticks: after one command with "eventResult" 2, every later event returns 2 until
    // another command changes it.
    t->eventResult = requestInt(request, "eventResult", t->eventResult);
    if (strcasecmp(command, "testBind") == 0) {
        TkChannel *ch = tkFindChannelByName(tkRequestText(request, "channelName"));
        int r = tkBeginSession(ch, &testLayerInterface, t);
        // The channel is kept only when the session began. After a failed bind the report goes out
        // with whatever channel the instance had before.
        if (r == 0) t->channel = ch;
        report(t, "testBound", "result", r);
    } else if (strcasecmp(command, "testRxMode") == 0) {
        report(t, "testRxMode", "result", tkSetRxMode(t->channel, requestInt(request, "mode", 0), requestInt(request, "flags", 0)));
    } else if (strcasecmp(command, "testQueue") == 0) {
        TkDataBuffer *b = makeBuffer(request);
        if (b == nullptr) {
            report(t, "testQueued", "result", -1);
        } else if (requestInt(request, "atPull", 0) != 0) {
            // Only one buffer can wait for a pull, so a newer one replaces and frees the older.
            if (t->atPull != nullptr) tkDataBufferFree(t->atPull);
            t->atPull = b;
            report(t, "testQueued", "result", 0, "length", tkDataBufferGetBufferFill(b));
        } else {
            // The fill is read first because the buffer belongs to the channel once it is queued.
            int fill = tkDataBufferGetBufferFill(b);
            int r = tkEnqueueTxData(t->channel, b);
            report(t, "testQueued", "result", r, "length", fill);
        }
    } else if (strcasecmp(command, "testTimer") == 0) {
        tkStartTimer(t->channel, requestInt(request, "ms", 0), requestInt(request, "timerId", 0));
        report(t, "testTimer", "result", 0);
    } else if (strcasecmp(command, "testStopTimer") == 0) {
        report(t, "testStopTimer", "result", tkStopTimer(t->channel, requestInt(request, "timerId", 0)));
    } else if (strcasecmp(command, "testEnd") == 0) {
        report(t, "testEnded", "result", tkEndSession(t->channel, t));
    } else if (strcasecmp(command, "testSecret") == 0) {
        reportSecret(t, request);
    } else if (strcasecmp(command, "testT434Receive") == 0) {
        report(t, "testT434Receive", "result", startT434Receive(t, request));
    } else if (strcasecmp(command, "testT434Result") == 0) {
        report(t, "testT434Result", "result", t434Result(t));
    } else if (strcasecmp(command, "testFinish") == 0) {
        // The status is sent before returning, since the return value tells the framework that
        // this instance is finished.
        report(t, "testFinished", nullptr, 0);
        return TK_LAYER_FINISHED;
    }
    return TK_LAYER_KEEP;
}

int testTxEvent(void *instance, TkChannel *, int event) {
    auto *t = static_cast<TestInstance *>(instance);
    // The base keeps transmit events apart from timer events, which are reported under the same
    // "event" key with their own base.
    report(t, "testEvent", "event", TK_EVENT_TX_BASE + event);
    if (event == TKTE_TX_PULL && t->atPull != nullptr) {
        TkDataBuffer *b = t->atPull;
        // Cleared before queueing, so a further pull event cannot queue the same buffer twice and
        // testFree does not free it.
        t->atPull = nullptr;
        tkEnqueueTxData(t->channel, b);
    }
    return t->eventResult;
}

int testRxEvent(void *instance, TkChannel *, uint64_t event, TkDataBuffer *buffer) {
    auto *t = static_cast<TestInstance *>(instance);
    int fill = 0;
    uint8_t *data = tkDataBufferGetRdAddress(buffer, &fill);
    // One extra character leaves room for the terminator hexenc writes, and the resize below drops
    // it: 3 bytes need 7 characters and leave 6 digits.
    std::string hex(static_cast<size_t>(fill) * 2 + 1, '\0');
    hexenc(hex.data(), hex.size(), data, static_cast<size_t>(fill));
    hex.resize(static_cast<size_t>(fill) * 2);
    // The callback owns the buffer. The hex copy and the fill are already taken, so freeing here
    // also covers the early return below.
    tkDataBufferFree(buffer);
    cJSON *o = newStatus("testEvent", t->jobId);
    if (o == nullptr) return t->eventResult;
    cJSON_AddItemToObject(o, "event", cJSON_CreateInt64Number(tkRxEventNumber(event)));
    cJSON_AddItemToObject(o, "signal", cJSON_CreateInt64Number(tkRxEventSignal(event)));
    cJSON_AddItemToObject(o, "length", cJSON_CreateInt64Number(fill));
    cJSON_AddItemToObject(o, "data", cJSON_CreateString(hex.c_str()));
    sendStatus(t->channel, o);
    return t->eventResult;
}

int testTimerEvent(void *instance, TkChannel *, int timerId) {
    auto *t = static_cast<TestInstance *>(instance);
    report(t, "testEvent", "event", TK_EVENT_TIMER_BASE + timerId);
    return t->eventResult;
}

// The pointer leads into the instance: it is valid only while the instance lives, and the text is
// empty until a command has brought a jobId.
const char *testGetName(void *instance) { return static_cast<TestInstance *>(instance)->jobId; }

}  // namespace

// The command names match the branches of testCmd one for one and end with a null pointer; a new
// command needs both its branch and its name here.
TkProtocolInterface testLayerInterface = {
    .name = "TEST",
    .keyName = "jobId",
    .Alloc = testAlloc,
    .Free = testFree,
    .Cmd = testCmd,
    .TxMdmEvent = testTxEvent,
    .RxMdmEvent = testRxEvent,
    .TimerEvent = testTimerEvent,
    .GetName = testGetName,
    .commands = {"testBind", "testRxMode", "testQueue", "testTimer", "testStopTimer", "testEnd", "testFinish",
                 "testSecret", "testT434Receive", "testT434Result", nullptr},
};

}  // namespace tarvik
