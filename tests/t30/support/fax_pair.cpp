#include "tests/t30/support/fax_pair.h"

#include <uv.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/dispatch.h"
#include "engine/timers.h"
#include "engine/tk_job.h"
#include "media/g711_driver.h"
#include "media/t38_driver.h"
#include "modem/mdm_driver.h"
#include "runtime/json.h"
#include "runtime/list.h"
#include "tarvik/parts.h"

namespace tarvik::faxpair {
namespace {

constexpr int64_t kStartUs = 1000000000;  // where the call's clock starts
constexpr uint8_t kAlawSilence = 0xD5;
constexpr int kCodecAlaw = 4;

int64_t now = kStartUs;
int64_t pairClock() { return now; }

// ---- the G.711 line: one tick's octets of each end go to the other ----

struct PairEnd {
    void *owner = nullptr;
    G711PushRxFn pushRx = nullptr;
    G711PullTxFn pullTx = nullptr;
    int msPerPkt = 20;
    uint8_t inbox[TK_MAX_TICK_OCTETS];
    int inboxFill = 0;  // octets the other end sent at its last tick, not yet received
};

struct Line {
    PairEnd ends[2];
    PairResult *result = nullptr;
} line;

// "a" is end 0, every other name end 1.
int endOf(const char *channelName) { return channelName != nullptr && strcmp(channelName, "a") == 0 ? 0 : 1; }

void *pairOpen(void *owner, const char *channelName, const char *, int, int, const MediaSettings *settings,
               G711PushRxFn pushRx, G711PullTxFn pullTx, G711PushEventFn, TkLogFn, TkChannel *) {
    if (settings == nullptr || settings->msPerPkt < TK_MS_PER_PKT_MIN || settings->msPerPkt > TK_MS_PER_PKT_MAX)
        return nullptr;
    PairEnd &e = line.ends[endOf(channelName)];
    e = PairEnd{};
    e.owner = owner;
    e.pushRx = pushRx;
    e.pullTx = pullTx;
    e.msPerPkt = settings->msPerPkt;
    return &e;
}

int pairCtrl(void *instance, int code, DrvCtlParam *p) {
    auto *e = static_cast<PairEnd *>(instance);
    if (e == nullptr || p == nullptr) return -1;
    char *text = p->text != nullptr ? p->text : p->buffer;
    switch (code) {
    case DRVCTL_GET_LOCAL_ADDR:
        snprintf(text, sizeof p->buffer, "IN IP4 127.0.0.1");
        return 0;
    case DRVCTL_GET_LOCAL_PORT:
        p->value = e == &line.ends[0] ? 2000 : 2002;
        snprintf(text, sizeof p->buffer, "%d", p->value);
        return 0;
    case DRVCTL_SET_MS_PER_PKT:
        if (p->value < TK_MS_PER_PKT_MIN || p->value > TK_MS_PER_PKT_MAX) return -1;
        e->msPerPkt = p->value;
        return 0;
    case DRVCTL_GET_MS_PER_PKT:
        p->value = e->msPerPkt;
        return 0;
    default:
        return -1;
    }
}

int64_t pairTick(void *instance, int64_t) {
    auto *e = static_cast<PairEnd *>(instance);
    if (e == nullptr) return -1;
    const int self = e == &line.ends[0] ? 0 : 1;
    PairEnd &other = line.ends[1 - self];
    const int n = e->msPerPkt * 8;
    // What the other end sent last; silence before it sent anything.
    if (e->inboxFill < n) memset(e->inbox + e->inboxFill, kAlawSilence, static_cast<size_t>(n - e->inboxFill));
    e->pushRx(e->owner, e->inbox, n, kCodecAlaw, 0);
    e->inboxFill = 0;
    int codec = kCodecAlaw;
    e->pullTx(e->owner, other.inbox, n, &codec);
    other.inboxFill = n;
    if (line.result != nullptr) {
        line.result->packets[self]++;
        line.result->octets[self] += n;
    }
    return int64_t{e->msPerPkt} * 1000;
}

int pairClose(void *) { return 0; }

const TkG711Driver kPairDriver = {
    .name = "g.711-pair",
    .Open = pairOpen,
    .Ctrl = pairCtrl,
    .Tick = pairTick,
    .Event = nullptr,
    .Close = pairClose,
};
const TkG711Driver *const kPairDrivers[] = {&kPairDriver};

// ---- the T.38 line: datagrams wait for the other end until the current step is over ----

struct Datagrams {
    std::deque<std::vector<uint8_t>> queue;
    int from = 0;
    PairResult *result = nullptr;
};

void queueDatagram(void *context, const uint8_t *datagram, int length) {
    auto *d = static_cast<Datagrams *>(context);
    d->queue.emplace_back(datagram, datagram + length);
    d->result->packets[d->from]++;
    d->result->octets[d->from] += length;
}

// Hands every waiting datagram to its receiver; false when none waited.
bool deliver(Datagrams *d, TkChannel *to) {
    if (d->queue.empty()) return false;
    while (!d->queue.empty()) {
        std::vector<uint8_t> datagram = std::move(d->queue.front());
        d->queue.pop_front();
        if (to != nullptr && to->driverHandle != nullptr)
            t38ReceiveDatagram(to->driverHandle, datagram.data(), static_cast<int>(datagram.size()));
    }
    return true;
}

// ---- status lines ----

struct Capture {
    PairResult *result = nullptr;
    int finished = 0;  // jobs that sent "105 OPERATION FINISHED"
    std::vector<std::string> other;  // lines of no job (channel answers)
} capture;

int captureLine(void *, const char *text) {
    if (capture.result == nullptr) return 0;
    // Told apart by their text alone: parsing each line would cost more than the line itself.
    const bool sender = strstr(text, "\"jobId\":\"pair-tx\"") != nullptr;
    const bool receiver = !sender && strstr(text, "\"jobId\":\"pair-rx\"") != nullptr;
    if (sender) capture.result->sender.emplace_back(text);
    else if (receiver) capture.result->receiver.emplace_back(text);
    else capture.other.emplace_back(text);
    if ((sender || receiver) && strstr(text, "\"105 OPERATION FINISHED\"") != nullptr) capture.finished++;
    return 0;
}

// Waits for every queued work's completion. The engine's timers and ticks run on the pair's
// clock, so a completion is all the loop can have for a step: running it when no work is queued
// would only ask the kernel for events (an epoll_wait a step, a fifth of a call's CPU).
void settle(uv_loop_t *loop) {
    while (tkJobsPending() > 0) uv_run(loop, UV_RUN_ONCE);
}

std::string openRequest(const char *name, bool t38) {
    const char *sdp = t38 ? "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\nt=0 0\\r\\n"
                            "m=image 9 udptl t38\\r\\n"
                          : "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\nt=0 0\\r\\n"
                            "m=audio 9 RTP/AVP 8\\r\\na=rtpmap:8 PCMA/8000\\r\\n";
    return std::string("{\"command\":\"channelOpen\",\"channelName\":\"") + name + "\",\"mediaDriver\":\"" +
           (t38 ? "t.38-udptl" : "g.711-pair") +
           "\",\"timing\":\"master\",\"localIp\":\"IN IP4 127.0.0.1\",\"localPortLow\":30000,"
           "\"localPortHigh\":39999,\"remoteSdp\":\"" + sdp + "\",\"localSdp\":\"" + sdp + "\"}";
}

}  // namespace

std::vector<std::string> statusTexts(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        cJSON *o = cJSON_Parse(l.c_str());
        const cJSON *s = o != nullptr ? cJSON_GetObjectItem(o, "status") : nullptr;
        out.emplace_back(s != nullptr && (s->type & CJSON_KIND_MASK) == CJSON_STRING ? s->valuestring : "");
        cJSON_Delete(o);
    }
    return out;
}

PairResult runPairCall(const PairSetup &setup) {
    PairResult r;
    uv_loop_t *loop = uv_default_loop();
    now = kStartUs;
    line = Line{};
    line.result = &r;
    capture = Capture{};
    capture.result = &r;

    tkSetMediaDrivers(tarvikMediaDrivers());
    mdmSetG711Drivers(kPairDrivers);
    tkSetManualTime(pairClock);
    auto *io = static_cast<ClientIo *>(calloc(1, sizeof(ClientIo)));
    io->loop = loop;
    listInitHead(&io->sessions, nullptr, nullptr, nullptr);
    tkInit(io, "pair", 0, "PAIR", captureLine, nullptr, stopSession);
    for (TkProtocolInterface *layer : tarvikLayers()) tkAddProtocol(layer);

    Datagrams aToB, bToA;
    aToB.result = bToA.result = &r;
    bToA.from = 1;
    TkChannel *a = nullptr, *b = nullptr;
    auto request = [&](const std::string &text) { (void)processJsonMsg(io, text.c_str()); };
    request(openRequest("a", setup.t38));
    request(openRequest("b", setup.t38));
    a = tkFindChannelByName("a");
    b = tkFindChannelByName("b");
    if (a == nullptr || b == nullptr) {
        r.failure = "the channels did not open" + (capture.other.empty() ? std::string() : ": " + capture.other.back());
    } else {
        if (setup.t38) {
            t38SetDatagramSink(a->driverHandle, queueDatagram, &aToB);
            t38SetDatagramSink(b->driverHandle, queueDatagram, &bToA);
        }
        request(setup.receiveJob + ",\"jobId\":\"pair-rx\",\"channelName\":\"b\"}");
        request(setup.sendJob + ",\"jobId\":\"pair-tx\",\"channelName\":\"a\"}");
        const int64_t end = kStartUs + int64_t{setup.maxSeconds} * 1000000;
        for (;;) {
            (void)tkRunDueTimers();
            settle(loop);
            // The datagrams sent in this step arrive before the clock moves on.
            bool delivered = false;
            if (setup.t38) {
                delivered = deliver(&aToB, b);
                delivered = deliver(&bToA, a) || delivered;
            }
            if (delivered) {
                settle(loop);
                continue;
            }
            if (capture.finished >= 2) break;
            const int64_t next = tkNextTimerDue();
            if (next == INT64_MAX) {
                r.failure = "nothing left to run before both jobs finished";
                break;
            }
            if (next > end) {
                r.failure = "the call did not end in time";
                break;
            }
            if (next > now) now = next;
        }
    }
    r.seconds = static_cast<double>(now - kStartUs) / 1e6;

    // As the engine ends a session: instances freed, channels closed, their handles' closes run.
    closeAllInstances(io);
    settle(loop);
    for (int i = 0; i < 3; i++) uv_run(loop, UV_RUN_NOWAIT);
    tkSetManualTime(nullptr);
    mdmSetG711Drivers({});
    tkSetMediaDrivers({});
    line.result = nullptr;
    capture.result = nullptr;
    // The framework root must not keep the connection record freed here.
    tkInit(nullptr, "", 0, "", nullptr, nullptr, nullptr);
    free(io);
    return r;
}

}  // namespace tarvik::faxpair
