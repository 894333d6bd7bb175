/*
 * Turns a fax channel's transmit buffers into paced UDPTL datagrams on a libuv socket, and
 * supplies the functions of the driver table at the end. When the send queue is empty, a tick
 * reports the previous buffer, pulls the next one and expands it into indications and data through
 * sendUdptl; enqueueUdptlData, registered at open, puts the resulting datagrams into the queue
 * that ticks then drain one by one. Destination and T.38 version come from the remote SDP, read at
 * open and again when it is replaced. Once the socket is initialised, the T38Channel belongs to
 * its handle and is freed only in the handle's close callback.
 */
#include "media/t38_driver.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/data_path.h"
#include "engine/tk_log.h"
#include "media/sdp.h"
#include "media/t38_int.h"
#include "runtime/assoc_tree.h"
#include "runtime/my_malloc.h"
#include "runtime/net.h"
#include "runtime/strings.h"

// Transmit side, open, control and close of the T.38 driver. One datagram goes out per tick;
// the tick's result is the wait that datagram stands for, so the channel's tick clock paces the
// packets at the modems' nominal rates. A buffer is pulled only when every datagram of the one
// before has gone out, and reported consumed at the tick after its last wait, so the layer's
// transmit events follow the packets on the wire.

namespace tarvik {
namespace {

constexpr int kLog = TK_LOG_T38;
constexpr int kSocketBuffer = 131072;
constexpr int64_t kRepeatFirstWaitUs = 5;
constexpr int64_t kRepeatWaitUs = 5000;
constexpr int64_t kShortWaitUs = 5000;
constexpr int64_t kFrameEndWaitUs = 1000;
constexpr int64_t kV21PreambleUs = 990000;
// Silence between the no-signal indication and the training that follows it.
constexpr int64_t kTrainingGapUs = 50000;
constexpr int64_t kToneUnitUs = 25000;  // duration unit of tone and silence records
constexpr int64_t kV17LongTrainingUs = 1450000;
constexpr int64_t kV17ShortTrainingUs = 342000;
constexpr int64_t kDualToneSpeedUpUs = 200;
constexpr int kToneRecordLength = 5;
constexpr uint8_t kToneCng = 0x55;  // about 1100 Hz
constexpr uint8_t kToneCed = 0xA2;  // about 2100 Hz

// How a high-speed mode is sent.
struct HighSpeedMode {
    int32_t mode;
    int32_t shortTraining;  // indicator; for V.27ter and V.29 the only one
    int32_t longTraining;   // with TKF_LONG_TRAIN (V.17 only)
    // Time the training indication stands for, in microseconds, before the first data datagram may
    // follow.
    int64_t shortWaitUs;
    int64_t longWaitUs;
    // Bits per second, from which sendFaxData computes how long each piece lasts on a modem line.
    int32_t bitRate;
    int32_t dataType;
};

// For V.27ter and V.29 the short and long columns are equal, so TKF_LONG_TRAIN changes nothing
// there. Only the V.17 rows differ in indicator and wait.
const HighSpeedMode kHighSpeedModes[] = {
    {TKM_V27_2400, T38_IND_V27_2400_TRAINING, T38_IND_V27_2400_TRAINING, 1158000, 1158000, 2400, T38_DATA_V27_2400},
    {TKM_V27_4800, T38_IND_V27_4800_TRAINING, T38_IND_V27_4800_TRAINING, 923000, 923000, 4800, T38_DATA_V27_4800},
    {TKM_V29_7200, T38_IND_V29_7200_TRAINING, T38_IND_V29_7200_TRAINING, 250000, 250000, 7200, T38_DATA_V29_7200},
    {TKM_V29_9600, T38_IND_V29_9600_TRAINING, T38_IND_V29_9600_TRAINING, 250000, 250000, 9600, T38_DATA_V29_9600},
    {TKM_V17_7200, T38_IND_V17_7200_SHORT_TRAINING, T38_IND_V17_7200_LONG_TRAINING, kV17ShortTrainingUs,
     kV17LongTrainingUs, 7200, T38_DATA_V17_7200},
    {TKM_V17_9600, T38_IND_V17_9600_SHORT_TRAINING, T38_IND_V17_9600_LONG_TRAINING, kV17ShortTrainingUs,
     kV17LongTrainingUs, 9600, T38_DATA_V17_9600},
    {TKM_V17_12000, T38_IND_V17_12000_SHORT_TRAINING, T38_IND_V17_12000_LONG_TRAINING, kV17ShortTrainingUs,
     kV17LongTrainingUs, 12000, T38_DATA_V17_12000},
    {TKM_V17_14400, T38_IND_V17_14400_SHORT_TRAINING, T38_IND_V17_14400_LONG_TRAINING, kV17ShortTrainingUs,
     kV17LongTrainingUs, 14400, T38_DATA_V17_14400},
};

// Returns nullptr for a mode without a row, such as V.21, tones and silence, which queueBuffer
// handles before it looks here.
const HighSpeedMode *highSpeedMode(int mode) {
    for (const HighSpeedMode &m : kHighSpeedModes)
        if (m.mode == mode) return &m;
    return nullptr;
}

// The bit rate at which a speed-up rescales the waits of a buffer of this mode; 0 keeps them.
int64_t speedUpRate(int mode) {
    // V.21 has no row in the table, so its rate is given here.
    if (mode == TKM_V21_C2) return 300;
    const HighSpeedMode *m = highSpeedMode(mode);
    return m != nullptr ? m->bitRate : 0;
}

template <typename... Args>
void logLine(const T38Channel *t, int level, const char *fmt, Args... args) {
    // The arguments go straight on to the channel's log function, so they must match fmt in type
    // and number. Without a log function the line is dropped.
    if (t->log != nullptr) t->log(t->channel, kLog, level, fmt, args...);
}

// --- Send queue ---

int64_t recalcDelay(T38Channel *t, int64_t wait) {
    // A speedUp of 0 or less leaves the nominal timing alone.
    if (t->speedUp <= 0) return wait;
    int64_t changed;
    if (t->txMode == TKM_DUALTONE) {
        // Tones have no bit rate to scale by, so each of their waits becomes the same short value,
        // whatever the tone's duration.
        changed = kDualToneSpeedUpUs;
    } else {
        int64_t rate = speedUpRate(t->txMode);
        if (rate == 0) return wait;
        // speedUp acts as the bit rate to run at: a wait of 30000 us at 14400 with speedUp 28800
        // becomes 15000 us.
        changed = wait * rate / t->speedUp;
    }
    // Integer division can reach 0: 100 us at rate 300 with speedUp 33600 does.
    if (changed == 0) changed = 1;
    logLine(t, 2, "%s old=%ld new=%ld", __func__, static_cast<long>(wait), static_cast<long>(changed));
    return changed;
}

void enqueueUdptlData(void *context, const uint8_t *datagram, int length, int64_t wait) {
    // Output callback of the UDPTL layer. It reads txMode and speedUp through recalcDelay, so
    // t38Tick must set both before a buffer is expanded. A datagram dropped here takes its wait
    // with it, which shortens the signal by that time.
    auto *t = static_cast<T38Channel *>(context);
    wait = recalcDelay(t, wait);
    logLine(t, 2, "%s tkMode=%d, speedUp=%d, delay=%ld", __func__, t->txMode, t->speedUp, static_cast<long>(wait));
    if (length <= 0 || length > T38_QUEUED_DATAGRAM) {
        logLine(t, 0, "%s: datagram of %d octets dropped", __func__, length);
        return;
    }
    // Header and octets share one allocation, so a single my_free releases both. The datagram is
    // copied because it must stay valid for ticks to come.
    auto *e = static_cast<UdptlQueueEntry *>(
        my_malloc(sizeof(UdptlQueueEntry) + static_cast<size_t>(length), __func__, __LINE__));
    if (e == nullptr) {
        logLine(t, 0, "%s: out of memory", __func__);
        return;
    }
    e->next = nullptr;
    memcpy(e->datagram(), datagram, static_cast<size_t>(length));
    e->length = length;
    e->wait = wait;
    if (t->sendTail != nullptr)
        t->sendTail->next = e;
    else
        t->sendHead = e;
    t->sendTail = e;
}

// Takes the oldest entry off the queue and passes its ownership to the caller; nullptr when the
// queue is empty.
UdptlQueueEntry *dequeueUdptlData(T38Channel *t) {
    UdptlQueueEntry *e = t->sendHead;
    if (e == nullptr) return nullptr;
    t->sendHead = e->next;
    // Without this the tail would still point at the removed entry, and the next enqueue would
    // write into freed memory.
    if (t->sendHead == nullptr) t->sendTail = nullptr;
    e->next = nullptr;
    return e;
}

void freeSendQueue(T38Channel *t) {
    while (UdptlQueueEntry *e = dequeueUdptlData(t)) my_free(e, __func__, __LINE__);
}

// Completion of a send that had to wait. It frees the entry and the request, both of which
// udp_send_via_uv left alive because libuv reads the octets until this call.
void on_udp_send_done(uv_udp_send_t *request, int status) {
    auto *e = static_cast<UdptlQueueEntry *>(request->data);
    // Sends cancelled by the close of the handle come here before its close callback, so the
    // instance is still there.
    if (status < 0 && status != UV_ECANCELED) {
        auto *t = static_cast<T38Channel *>(request->handle->data);
        logLine(t, 1, "%s: send failed (%s)", __func__, uv_strerror(status));
    }
    my_free(e, __func__, __LINE__);
    my_free(request, __func__, __LINE__);
}

// Hands the entry to the socket and frees it; a datagram that cannot go out is dropped. Most
// sends complete at once; only one the socket cannot take yet waits in a send request.
void udp_send_via_uv(T38Channel *t, UdptlQueueEntry *e) {
    // With a sink set, datagrams go there instead of to the socket, and no destination is needed.
    if (t->sink != nullptr) {
        t->sink(t->sinkContext, e->datagram(), e->length);
        my_free(e, __func__, __LINE__);
        return;
    }
    const auto *dst = reinterpret_cast<const sockaddr *>(&t->destination);
    // The address family is 0 while no usable remote SDP has been seen. Dropping the datagram here
    // does not disturb the pacing, since sendNext has already taken its wait.
    if (t->destination.ss_family != AF_INET && t->destination.ss_family != AF_INET6) {
        logLine(t, 1, "%s: no destination, datagram dropped", __func__);
        my_free(e, __func__, __LINE__);
        return;
    }
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(e->datagram()), static_cast<unsigned>(e->length));
    int rc = uv_udp_try_send(&t->udp, &buf, 1, dst);
    // UV_EAGAIN means the datagram cannot go out at once. Only then is a request allocated, and
    // libuv sends it when the socket is ready.
    if (rc == UV_EAGAIN) {
        auto *request = static_cast<uv_udp_send_t *>(my_malloc(sizeof(uv_udp_send_t), __func__, __LINE__));
        if (request != nullptr) {
            request->data = e;
            rc = uv_udp_send(request, &t->udp, &buf, 1, dst, on_udp_send_done);
            // From here on on_udp_send_done owns the entry, so it must not be freed below. When
            // uv_udp_send itself fails the callback does not run, and both objects are freed here.
            if (rc == 0) return;
            my_free(request, __func__, __LINE__);
        } else {
            rc = UV_ENOMEM;
        }
    }
    if (rc < 0) logLine(t, 1, "%s: send failed (%s), datagram dropped", __func__, uv_strerror(rc));
    my_free(e, __func__, __LINE__);
}

// --- Signals to datagrams ---

void sendT38Indication(T38Channel *t, int indicator, int64_t wait) {
    logLine(t, 1, "%s indication=%d, delay=%ld", __func__, indicator, static_cast<long>(wait));
    // Counts extra copies, so repeats + 1 datagrams go out. Only the last copy carries the
    // signal's own wait: with 2 repeats and a wait of 990000 us the waits are 5, 5000 and 990000
    // us.
    int repeats = t->t38RepeatIndications;
    if (repeats == 0) {
        sendUdptl(&t->udptl, 0, indicator, nullptr, 0, 0, 0, wait);
        return;
    }
    sendUdptl(&t->udptl, 0, indicator, nullptr, 0, 0, 0, kRepeatFirstWaitUs);
    for (int i = 1; i <= repeats; i++) sendUdptl(&t->udptl, 0, indicator, nullptr, 0, 0, 1, i == repeats ? wait : kRepeatWaitUs);
}

// Queues one data field. A null pointer with length 0 is used for field types that carry no
// octets, such as the FCS result and the end of signal.
void sendData(T38Channel *t, int dataType, int fieldType, const uint8_t *data, int length, int64_t wait) {
    sendUdptl(&t->udptl, 1, dataType, data, length, fieldType, 0, wait);
}

void sendT38V21Frame(T38Channel *t, const uint8_t *data, int length, int flags) {
    t->currentDataType = 0;  // the next high-speed data trains again
    // For V.21 this flag asks for the preamble ahead of the frame, rather than for a longer
    // training.
    if (flags & TKF_LONG_TRAIN) sendT38Indication(t, T38_IND_V21_PREAMBLE, kV21PreambleUs);
    // Cuts the frame into pieces: 20 octets with a maximum of 7 go out as 7, 7 and 6. A maximum of
    // 0 would never advance off, so the settings have to be checked before the channel is used.
    for (int off = 0; off < length; off += t->t38MaxV21Data) {
        int n = length - off < t->t38MaxV21Data ? length - off : t->t38MaxV21Data;
        // Line time of the piece at 300 bit/s, with the timing setting in thousandths: at 1000 one
        // octet waits 1000 * 8000 / 300 = 26666 us. The product is taken in 64 bits, before the
        // division, to keep precision.
        sendData(t, T38_DATA_V21, T38_FIELD_HDLC_DATA, data + off, n, int64_t{n} * t->t38TimingV21 * 8000 / 300);
    }
    // No FCS octets go out: hdlc-fcs-OK says the frame just sent is complete and good.
    if (flags & TKF_END_OF_MODE) {
        // The time of 24 bits at 300 bit/s, scaled by the same setting: 80000 us at 1000.
        sendData(t, T38_DATA_V21, T38_FIELD_HDLC_FCS_OK, nullptr, 0, int64_t{t->t38TimingV21} * 80);
        sendData(t, T38_DATA_V21, T38_FIELD_HDLC_SIG_END, nullptr, 0, kShortWaitUs);
        sendT38Indication(t, T38_IND_NO_SIGNAL, kShortWaitUs);
    } else {
        // The signal stays on for the next frame, so neither a signal end nor a no-signal
        // indication follows.
        sendData(t, T38_DATA_V21, T38_FIELD_HDLC_FCS_OK, nullptr, 0, kFrameEndWaitUs);
    }
}

void sendFaxData(T38Channel *t, int trainingIndicator, int64_t trainingWait, int bitRate, int dataType,
                 const uint8_t *data, int length, int flags) {
    // Training is sent only when the data type changes. The value 0 can stand for no high-speed
    // signal because it equals T38_DATA_V21, which no row of the high-speed table uses.
    if (dataType != t->currentDataType) {
        sendT38Indication(t, T38_IND_NO_SIGNAL, kTrainingGapUs);
        sendT38Indication(t, trainingIndicator, trainingWait);
        t->currentDataType = dataType;
    }
    bool ecm = (flags & TKF_HDLC) != 0;
    int fieldType = ecm ? T38_FIELD_HDLC_DATA : T38_FIELD_T4_NON_ECM_DATA;
    // ECM and non-ECM data have separate timing settings, both in thousandths of the nominal line
    // time.
    int64_t timing = ecm ? t->t38TimingHdlc : t->t38TimingNonHdlc;
    for (int off = 0; off < length; off += t->t38MaxHighSpeedData) {
        int n = length - off < t->t38MaxHighSpeedData ? length - off : t->t38MaxHighSpeedData;
        // 100 octets at 14400 bit/s with timing 1000 wait 100 * 1000 * 8000 / 14400 = 55555 us.
        sendData(t, dataType, fieldType, data + off, n, int64_t{n} * timing * 8000 / bitRate);
    }
    if (ecm) {
        if (flags & TKF_END_OF_MODE) {
            // Again the time of 24 bits, here at the mode's rate: 1666 us at 14400 with timing
            // 1000.
            sendData(t, dataType, T38_FIELD_HDLC_FCS_OK, nullptr, 0, timing * 24000 / bitRate);
            sendData(t, dataType, T38_FIELD_HDLC_SIG_END, nullptr, 0, kShortWaitUs);
            sendT38Indication(t, T38_IND_NO_SIGNAL, kShortWaitUs);
        } else {
            // The next buffer of the same data type continues without a new training.
            sendData(t, dataType, T38_FIELD_HDLC_FCS_OK, nullptr, 0, kFrameEndWaitUs);
        }
        return;
    }
    // A non-ECM page is one buffer: it ends here whatever its flags say.
    if (!(flags & TKF_END_OF_MODE)) logLine(t, 0, "T4 non ECM data finished, no TKF_END_OF_MODE detected!");
    sendData(t, dataType, T38_FIELD_T4_NON_ECM_SIG_END, nullptr, 0, kShortWaitUs);
    sendT38Indication(t, T38_IND_NO_SIGNAL, kShortWaitUs);
    // Makes the next page train again, even in the same mode.
    t->currentDataType = 0;
}

// Turns one transmit buffer into queued datagrams.
void queueBuffer(T38Channel *t, int mode, int flags, const uint8_t *data, int length) {
    // The caller passes at least one octet; the silence case reads data[0] without a test of its
    // own. Each call adds its datagrams to the queue and sends nothing itself.
    switch (mode) {
    case TKM_IDLE:
        sendT38Indication(t, T38_IND_NO_SIGNAL, kShortWaitUs);
        return;
    case TKM_DUALTONE:
        // Ends the signal before it, whether or not a tone follows.
        sendT38Indication(t, T38_IND_NO_SIGNAL, kShortWaitUs);
        // A tone needs its whole record: the duration is its fifth octet.
        if (length < kToneRecordLength) return;
        // The fifth octet counts units of 25 ms: 20 gives 500000 us. A first octet that matches
        // neither tone leaves just the no-signal indication above.
        if (data[0] == kToneCng) sendT38Indication(t, T38_IND_CNG, data[4] * kToneUnitUs);
        if (data[0] == kToneCed) sendT38Indication(t, T38_IND_CED, data[4] * kToneUnitUs);
        return;
    case TKM_SILENCE:
        sendT38Indication(t, T38_IND_NO_SIGNAL, data[0] * kToneUnitUs);
        return;
    case TKM_V21_C2:
        sendT38V21Frame(t, data, length, flags);
        return;
    default:
        break;
    }
    const HighSpeedMode *m = highSpeedMode(mode);
    if (m == nullptr) return;  // not carried over T.38: used up without sending
    bool longTrain = (flags & TKF_LONG_TRAIN) != 0;
    // The flag picks indicator and wait together, so the announced training and the time allowed
    // for it stay matched.
    sendFaxData(t, longTrain ? m->longTraining : m->shortTraining, longTrain ? m->longWaitUs : m->shortWaitUs,
                m->bitRate, m->dataType, data, length, flags);
}

int64_t sendNext(T38Channel *t) {
    // The queue must not be empty: the entry is used without a null test, and both callers check
    // sendHead first.
    UdptlQueueEntry *e = dequeueUdptlData(t);
    // Read before the send, because udp_send_via_uv may free the entry.
    int64_t wait = e->wait;
    udp_send_via_uv(t, e);
    // A wait of 0 would stop the tick clock for good.
    return wait > 0 ? wait : 1;
}

// --- Open ---

void on_close_free(uv_handle_t *handle) {
    // The uv handle is a member of T38Channel, so the memory must stay valid until libuv makes
    // this call. Datagrams still queued are discarded unsent.
    auto *t = static_cast<T38Channel *>(handle->data);
    freeSendQueue(t);
    my_free(t, __func__, __LINE__);
}

// "IN IP4 a.b.c.d" or "IN IP6 x::y" (leading white space skipped) with port into out: 0 or -1.
int setAddrFromString(const char *text, int port, sockaddr_storage *out) {
    if (text == nullptr || port < 0 || port > 65535) return -1;
    while (isspace(static_cast<unsigned char>(*text))) text++;
    int family;
    // The seven characters compared include the space after the address type, so the address
    // itself starts at text + 7.
    if (strncmp(text, "IN IP4 ", 7) == 0)
        family = AF_INET;
    else if (strncmp(text, "IN IP6 ", 7) == 0)
        family = AF_INET6;
    else
        return -1;
    const char *address = text + 7;
    // 16 octets hold an IPv6 address; an IPv4 address uses the first four.
    uint8_t raw[16];
    if (netInetPToN(family, address, raw) != 0) return -1;
    return netAddrSet(out, family == AF_INET6, raw, raw, port);
}

// Callers take a nullptr result to mean that the element is absent, and use it to end their loops
// or to fall back.
const char *sdpText(const AssocTreeElement *tree, const char *path) { return assocTreeGetString(assocTreeGet(tree, path)); }

// A T38FaxVersion text as a version number: anything but a plain non-negative number counts as 0.
int32_t parseVersion(const char *text) {
    // Demanding a digit first rules out the leading spaces and signs that strtol would accept. "3"
    // gives 3, while "3x", "-1" and "256" all give 0.
    if (text == nullptr || !isdigit(static_cast<unsigned char>(*text))) return 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return (*end == '\0' && v >= 0 && v <= 255) ? static_cast<int32_t>(v) : 0;
}

// The session-level a=T38FaxVersion, or NULL.
const char *sessionVersion(const AssocTreeElement *tree) {
    char path[64];
    // The attributes are numbered from 0, so the first index without a name ends the search.
    for (int i = 0;; i++) {
        snprintf(path, sizeof path, "SessionAttribute:%d:Parameter", i);
        const char *name = sdpText(tree, path);
        if (name == nullptr) return nullptr;
        if (strcasecmp(name, "T38FaxVersion") != 0) continue;
        snprintf(path, sizeof path, "SessionAttribute:%d:Value", i);
        return sdpText(tree, path);
    }
}

// Destination and T.38 version from the last image/udptl media description of the remote SDP
// that has a port and an address: 0, or -1 (both left as they were) when the SDP does not parse.
int setDstFromRemoteSdp(T38Channel *t) {
    // Called at open and after each DRVCTL_SET_REMOTE_SDP. An SDP that parses but offers nothing
    // usable clears the destination, and datagrams are then dropped until a better one arrives.
    AssocTreeElement *tree = sdpParseMsg(t->remoteSdp, static_cast<int>(strlen(t->remoteSdp)));
    if (tree == nullptr) return -1;
    memset(&t->destination, 0, sizeof t->destination);
    const char *versionText = nullptr;
    // Session-level address, used for a media description that has none of its own.
    const char *sessionAddress = sdpText(tree, "ConnectionInformation:Address");
    char path[96];
    for (int i = 0;; i++) {
        snprintf(path, sizeof path, "MediaDescription:%d:MediaType", i);
        const char *type = sdpText(tree, path);
        if (type == nullptr) break;
        if (strcmp(type, "image") != 0) continue;
        snprintf(path, sizeof path, "MediaDescription:%d:Protocol", i);
        const char *protocol = sdpText(tree, path);
        if (protocol == nullptr) break;
        if (strcmp(protocol, "udptl") != 0) continue;
        snprintf(path, sizeof path, "MediaDescription:%d:Port", i);
        AssocTreeElement *portElement = assocTreeGet(tree, path);
        if (portElement == nullptr || assocTreeTypeOf(portElement) != ASSOC_INT) continue;
        int port = assocTreeGetInteger(portElement);
        // In SDP, port 0 marks a media stream that is refused or disabled, so it cannot be a
        // destination.
        if (port <= 0 || port > 65535) continue;
        snprintf(path, sizeof path, "MediaDescription:%d:ConnectionInformation:Address", i);
        const char *address = sdpText(tree, path);
        if (address == nullptr) address = sessionAddress;
        if (address == nullptr) continue;
        // The last qualifying description wins, also when its address is no numeric one.
        sockaddr_storage dst{};
        if (netSockAddrFromString(address, &dst, port) != 0) memset(&dst, 0, sizeof dst);
        t->destination = dst;
        snprintf(path, sizeof path, "MediaDescription:%d:MediaAttribute:T38FaxVersion", i);
        versionText = sdpText(tree, path);
    }
    // The attribute of the chosen media description goes before the session-level one. With
    // neither present the version is 0.
    if (versionText == nullptr) versionText = sessionVersion(tree);
    // Done while the tree still exists, since versionText was obtained from it.
    t->t38Version = parseVersion(versionText);
    // The UDPTL state has its own copy of the version, so the two must be changed together.
    t->udptl.version = t->t38Version;
    sdpParseFree(tree);
    char text[INET6_ADDRSTRLEN];
    logLine(t, 1, "%s: destination %s:%d, T.38 version %d", __func__,
            netPrintSockAddr(text, sizeof text, reinterpret_cast<const sockaddr *>(&t->destination)) != nullptr
                ? text
                : "none",
            ntohs(reinterpret_cast<const sockaddr_in *>(&t->destination)->sin_port), t->t38Version);
    return 0;
}

// Binds the first free port of the range, beginning at a random one: 0 or -1 (logged).
int bindPort(T38Channel *t, const char *localIp, int portLow, int portHigh) {
    if (const char *problem = tkPortRangeProblem(portLow, portHigh)) {
        logLine(t, 0, "%s: channel open failed (port range %d-%d is %s)", __func__, portLow, portHigh, problem);
        return -1;
    }
    int size = portHigh - portLow + 1;
    int rc = 0;
    // A random offset from 0 to size - 1 keeps channels that share a range from all trying the
    // same ports first.
    int start = static_cast<int>(arc4random_uniform(static_cast<uint32_t>(size)));
    for (int i = 0; i < size; i++) {
        int port = portLow + start + i;
        // Wraps round so that each port is tried once: for 5000-5009 and start 7 the order is
        // 5007, 5008, 5009, 5000 and so on up to 5006.
        if (port > portHigh) port -= size;
        sockaddr_storage local{};
        if (setAddrFromString(localIp, port, &local) != 0) {
            logLine(t, 0, "%s: channel open failed (%s:%d not valid)", __func__, localIp != nullptr ? localIp : "",
                    port);
            // A local address that does not parse would fail for every port, so the search stops
            // here instead of going on as it does after a failed bind.
            return -1;
        }
        // No address reuse: two channels must never share a port.
        rc = uv_udp_bind(&t->udp, reinterpret_cast<const sockaddr *>(&local), 0);
        if (rc != 0) {
            logLine(t, 1, "%s: uv_udp_bind(): %s:%d could not be bound (error %d)\n", __func__, localIp, port, -rc);
            continue;
        }
        // Larger socket buffers are wished for but not required: a failure shows only in the log
        // line.
        int sndbuf = kSocketBuffer, rcvbuf = kSocketBuffer;
        const char *sndOk = uv_send_buffer_size(reinterpret_cast<uv_handle_t *>(&t->udp), &sndbuf) == 0 ? "success" : "failed";
        const char *rcvOk = uv_recv_buffer_size(reinterpret_cast<uv_handle_t *>(&t->udp), &rcvbuf) == 0 ? "success" : "failed";
        logLine(t, 1, "%s: uv_udp_bind() successful for %s:%d (SO_SNDBUF:%s,SO_RCVBUF:%s)", __func__, localIp, port,
                sndOk, rcvOk);
        return 0;
    }
    logLine(t, 0, "%s: channel open failed (no port of %d-%d could be bound; last: %s)", __func__, portLow, portHigh,
            uv_strerror(rc));
    return -1;
}

void *t38Open(TkChannel *channel, const char *channelName, const char *driverName, const char *localIp, int portLow,
              int portHigh, const MediaSettings *settings, TkPushRxFn pushRx, TkPullTxFn pullTx, TkSeekTxFn seekTx,
              TkLogFn log) {
    // Returns the new channel as an opaque handle, or nullptr on failure. The work is ordered so
    // that whatever fails before uv_udp_init succeeds can be freed directly, while later failures
    // go through uv_close.
    if (settings == nullptr) return nullptr;
    const char *bad = nullptr;
    if (t38CheckSettings(settings, &bad) != 0) {
        if (log != nullptr) log(channel, kLog, 0, "%s: channel open failed (%s out of range)", __func__, bad);
        return nullptr;
    }
    // Zeroed memory gives the starting state many fields rely on: empty send queue, no sink, no
    // payload in force and no high-speed data type.
    auto *t = static_cast<T38Channel *>(my_calloc(1, sizeof(T38Channel), __func__, __LINE__));
    if (t == nullptr) return nullptr;
    t->channel = channel;
    t->pushRx = pushRx;
    t->pullTx = pullTx;
    t->seekTx = seekTx;
    t->log = log;
    t->carriesT38 = driverName != nullptr && strcmp(driverName, "t.38-udptl") == 0;
    // 0 is a real indicator (T38_IND_NO_SIGNAL), so "none yet" needs a value outside the range.
    t->lastIndicator = -1;
    t->t38MaxV21Data = settings->t38MaxV21Data;
    t->t38MaxHighSpeedData = settings->t38MaxHighSpeedData;
    t->t38SecondaryPackets = settings->t38SecondaryPackets;
    t->t38RepeatIndications = settings->t38RepeatIndications;
    t->t38TimingHdlc = settings->t38TimingHdlc;
    t->t38TimingNonHdlc = settings->t38TimingNonHdlc;
    t->t38TimingV21 = settings->t38TimingV21;
    t->v17ShortUs = int64_t{settings->t38V17Short} * 1000;
    t->v17LongUs = int64_t{settings->t38V17Long} * 1000;
    strncpy4(t->remoteSdp, sizeof t->remoteSdp, settings->remoteSdp, 0);
    strncpy4(t->localSdp, sizeof t->localSdp, settings->localSdp, 0);
    // Comes after the settings are copied, because it takes the number of secondary packets from
    // the channel.
    udptlInit(&t->udptl, channel, log, t, enqueueUdptlData, HandlePrimaryPacket, t->t38SecondaryPackets, 0);
    // Needs remoteSdp from above and follows udptlInit because it sets the version in the UDPTL
    // state. The result is ignored on purpose of the flow: a channel may open without a usable SDP
    // and receive one later through t38Ctrl.
    setDstFromRemoteSdp(t);
    if (channel != nullptr) tkSetLogNames(channel, kLog, "T38");
    strncpy4(t->channelName, sizeof t->channelName, channelName != nullptr ? channelName : "", 0);

    if (uv_udp_init(uv_default_loop(), &t->udp) != 0) {
        logLine(t, 0, "%s: uv_udp_init failed", __func__);
        // The handle is not active yet, so the instance can be freed here without uv_close.
        my_free(t, __func__, __LINE__);
        return nullptr;
    }
    // The callbacks find the channel through this pointer, so it must be set before receiving or
    // closing can begin.
    t->udp.data = t;
    bool ok = true;
    if (bindPort(t, localIp, portLow, portHigh) != 0) {
        logLine(t, 1, "%s: channel open failed", __func__);
        ok = false;
    } else if (uv_udp_recv_start(&t->udp, udp_alloc_cb, udp_recv_cb) != 0) {
        logLine(t, 0, "%s: uv_udp_recv_start failed", __func__);
        ok = false;
    }
    if (!ok) {
        // The close callback frees the instance.
        t->closing = 1;
        // The handle is already registered with the loop, so freeing the instance here directly
        // would leave libuv with a dangling pointer.
        uv_close(reinterpret_cast<uv_handle_t *>(&t->udp), on_close_free);
        return nullptr;
    }
    return t;
}

// --- Control ---

void putText(DrvCtlParam *p, const char *text) {
    // The limit is the size of p->buffer in both cases, so a caller that supplies p->text must
    // give it at least that much room.
    char *out = p->text != nullptr ? p->text : p->buffer;
    strncpy4(out, sizeof p->buffer, text, 0);
}

int localName(T38Channel *t, sockaddr_storage *out) {
    int len = sizeof *out;
    return uv_udp_getsockname(&t->udp, reinterpret_cast<sockaddr *>(out), &len);
}

int t38Ctrl(void *handle, int code, DrvCtlParam *p) {
    auto *t = static_cast<T38Channel *>(handle);
    // Codes outside 0 to DRVCTL_UPDATE_SRTP are refused; codes within the range but without a case
    // of their own succeed without effect.
    if (t == nullptr || p == nullptr || code < 0 || code > DRVCTL_UPDATE_SRTP) return -1;
    char text[TK_SDP_MAX + 64];
    switch (code) {
    case DRVCTL_GET_LOCAL_ADDR: {
        sockaddr_storage local{};
        char address[INET6_ADDRSTRLEN] = "";
        if (localName(t, &local) != 0 ||
            netPrintSockAddr(address, sizeof address, reinterpret_cast<const sockaddr *>(&local)) == nullptr)
            return -1;
        // The same "IN IP4 address" form that setAddrFromString accepts.
        snprintf(text, sizeof text, "IN %s %s", local.ss_family == AF_INET6 ? "IP6" : "IP4", address);
        putText(p, text);
        logLine(t, 1, "%s: get local if (%s)", __func__, text);
        return 0;
    }
    case DRVCTL_GET_LOCAL_PORT: {
        sockaddr_storage local{};
        int port = -1;
        // sin_port serves IPv6 too, because the port lies at the same offset in sockaddr_in and
        // sockaddr_in6.
        if (localName(t, &local) == 0) port = ntohs(reinterpret_cast<const sockaddr_in *>(&local)->sin_port);
        logLine(t, 1, "%s: get local port (%d)", __func__, port);
        if (port < 0) return -1;
        p->value = port;
        snprintf(text, sizeof text, "%d", port);
        putText(p, text);
        return 0;
    }
    case DRVCTL_SET_RX_MODE:
        logLine(t, 1, "%s: set rx mode (%s)", __func__, tkModeName(p->value < 0 ? TKM_RTP : p->value));
        // The value is stored as given; a negative mode is replaced by TKM_RTP only for the log
        // text.
        t->rxMode = p->value;
        t->rxFlags = p->value2;
        return 0;
    case DRVCTL_GET_RX_MODE:
        p->value = t->rxMode;
        p->value2 = t->rxFlags;
        return 0;
    case DRVCTL_SET_G711_PREFER_ALAW:
        // Speech settings have no meaning for T.38: setting one is accepted and ignored, and
        // reading one back gives -1.
        logLine(t, 1, "%s: set G.711 mode (%s)", __func__, p->value != 0 ? "A-law" : "u-law");
        return 0;
    case DRVCTL_GET_G711_PREFER_ALAW:
        p->value = -1;
        logLine(t, 1, "%s: get G.711 mode (%s)", __func__, "none");
        return 0;
    case DRVCTL_SET_MS_PER_PKT:
        logLine(t, 1, "%s: set ms per packet (%d)", __func__, p->value);
        return 0;
    case DRVCTL_GET_MS_PER_PKT:
        p->value = -1;
        logLine(t, 1, "%s: get ms per packet (%d)", __func__, p->value);
        return 0;
    case DRVCTL_GET_LOCAL_SDP:
        putText(p, t->localSdp);
        logLine(t, 1, "%s: get local SDP (%s)", __func__, t->localSdp);
        return 0;
    case DRVCTL_SET_LOCAL_SDP: {
        const char *in = p->text != nullptr ? p->text : p->buffer;
        logLine(t, 1, "%s: set local SDP (%s)", __func__, in);
        strncpy4(t->localSdp, sizeof t->localSdp, in, 0);
        return 0;
    }
    case DRVCTL_GET_REMOTE_SDP:
        putText(p, t->remoteSdp);
        logLine(t, 1, "%s: get remote SDP (%s)", __func__, t->remoteSdp);
        return 0;
    case DRVCTL_SET_REMOTE_SDP: {
        const char *in = p->text != nullptr ? p->text : p->buffer;
        logLine(t, 1, "%s: set remote SDP (%s)", __func__, in);
        strncpy4(t->remoteSdp, sizeof t->remoteSdp, in, 0);
        // The new destination also applies to datagrams already queued, as it is read at the
        // moment of sending. If the text does not parse it is still stored, while the old
        // destination and version stay in force.
        setDstFromRemoteSdp(t);
        return 0;
    }
    default:  // DRVCTL_UPDATE_SRTP: nothing to key over UDPTL
        return 0;
    }
}

// --- Tick and close ---

int64_t t38Tick(void *handle, int64_t) {
    auto *t = static_cast<T38Channel *>(handle);
    // A result of 0 stops the tick clock, which is what a closing channel needs.
    if (t == nullptr || t->closing) return 0;
    int64_t result = T38_IDLE_TICK_US;
    // While datagrams are waiting nothing new is pulled. The previous buffer therefore stays
    // unreported until the last datagram's wait has passed and the queue is found empty.
    if (t->sendHead != nullptr) {
        result = sendNext(t);
    } else {
        // Report the buffer in force, unless the layer flushed it meanwhile; an empty buffer is
        // reported too, so that it never stalls the queue.
        if (t->txPayload != nullptr) {
            const uint8_t *payload = t->txPayload;
            int consumed = t->consumed;
            // Cleared before the report, so that one buffer is reported only once.
            t->txPayload = nullptr;
            t->consumed = 0;
            // If the layer flushed the buffer, a different one may be at the head, and seeking
            // would wrongly consume part of it.
            if (tkTxHeadIs(t->channel, payload)) t->seekTx(t->channel, consumed);
        }
        TkPullData d{};
        TkPullResult r = t->pullTx(t->channel, &d);
        // Both must be set before queueBuffer, because recalcDelay reads them as each datagram is
        // queued.
        t->txMode = r.mode;
        t->speedUp = r.speedUp;
        // Only the unread part counts: fill 300 with readOffset 100 leaves 200 octets, and 200 is
        // what the later report gives as consumed.
        int remaining = d.payload != nullptr ? d.fill - d.readOffset : 0;
        if (d.payload != nullptr) t->txPayload = d.payload;
        if (remaining > 0) {
            char flags[96];
            logLine(t, 1, "%s: tx data, size=%d offset=%d tkMode.mode=%s tkMode.flags=%s tkMode.speedUp=%d", __func__,
                    d.fill, d.readOffset, tkModeName(r.mode), tkFlagsText(r.flags % 64, flags, sizeof flags),
                    r.speedUp);
            t->consumed = remaining;
            queueBuffer(t, r.mode, r.flags, d.payload + d.readOffset, remaining);
            // The first datagram leaves in the same tick that pulled the buffer. A mode that
            // queues nothing keeps the idle wait, and its buffer is reported as consumed at the
            // next tick.
            if (t->sendHead != nullptr) result = sendNext(t);
        }
    }
    logLine(t, 3, "%s: delay for %ld us", __func__, static_cast<long>(result));
    return result;
}

void t38Close(void *handle) {
    // The instance outlives this call until on_close_free runs on the loop, but the caller must
    // not use the handle again.
    auto *t = static_cast<T38Channel *>(handle);
    if (t == nullptr) return;
    logLine(t, 1, "%s: closing channel", __func__);
    if (t->foreignDropped != 0)
        logLine(t, 0, "%s: %u datagrams from other addresses than the remote SDP's dropped", __func__,
                t->foreignDropped);
    // From here on t38Tick returns 0 and pulls no more buffers.
    t->closing = 1;
    uv_udp_recv_stop(&t->udp);
    // libuv does not allow uv_close on a handle that is already closing.
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(&t->udp)))
        uv_close(reinterpret_cast<uv_handle_t *>(&t->udp), on_close_free);
}

// Only the driver's full name in lower case makes a fax layer run its T.38 procedures: the other
// names its prefix lets in, in any case, open the same transport but have always left the layer
// on its modem timing, and callers rely on that.
int t38CarriesT38(void *handle) {
    const auto *t = static_cast<const T38Channel *>(handle);
    return t != nullptr && t->carriesT38 != 0 ? 1 : 0;
}

}  // namespace

void t38SetDatagramSink(void *handle, T38DatagramSink sink, void *context) {
    auto *t = static_cast<T38Channel *>(handle);
    if (t == nullptr) return;
    // Passing a null sink sends datagrams to the socket again.
    t->sink = sink;
    t->sinkContext = context;
}

int t38CheckSettings(const MediaSettings *s, const char **name) {
    struct Check {
        const char *name;
        int32_t value;
        int (*check)(int32_t);
    };
    const Check checks[] = {
        {"t38MaxHighSpeedData", s->t38MaxHighSpeedData, t38CheckDataPiece},
        {"t38MaxV21Data", s->t38MaxV21Data, t38CheckDataPiece},
        {"t38RepeatIndications", s->t38RepeatIndications, t38CheckRepeatIndications},
        {"t38SecondaryPackets", s->t38SecondaryPackets, t38CheckSecondaryPackets},
        {"t38TimingHdlc", s->t38TimingHdlc, t38CheckTiming},
        {"t38TimingV21", s->t38TimingV21, t38CheckTiming},
        {"t38TimingNonHdlc", s->t38TimingNonHdlc, t38CheckTiming},
    };
    // Stops at the first value its check refuses and reports that setting's name, which t38Open
    // puts into its log line. name may be null; s must not be.
    for (const Check &c : checks) {
        if (c.check(c.value) != 0) {
            if (name != nullptr) *name = c.name;
            return -1;
        }
    }
    return 0;
}

// The functions above have internal linkage, so the rest of the program reaches them through this
// table.
const TkMediaDriver t38Driver = {
    .name = "T.38",
    .Open = t38Open,
    .Ctrl = t38Ctrl,
    .Tick = t38Tick,
    .Close = t38Close,
    .CarriesT38 = t38CarriesT38,
};

}  // namespace tarvik
