/*
 * Drives the T.38 driver through its function table against UDP peers on the loopback and compares
 * what it sends, reports and logs with expected values. To test sending, a test queues buffers on
 * the channel, calls Tick, runs the libuv loop and decodes what the peer received. To test
 * reception, deliver() sends datagrams to the driver's port, udp_recv_cb reads them and
 * capturePushRx turns the resulting events into strings. The captured events and log lines are
 * globals that SetUp clears. A driver has to be closed before its channel is freed or its handle
 * is reused.
 */
#include "media/t38_driver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/data_path.h"
#include "media/t38_codec.h"
#include "media/t38_int.h"
#include "media/udptl.h"
#include "runtime/my_malloc.h"
#include "tests/media/support/driver_log.h"
#include "tests/media/support/loopback_peer.h"
#include "tests/media/support/t38_settings.h"
#include "tests/media/support/udptl_forms.h"
#include "tests/support/stderr_capture.h"

namespace tarvik {
namespace {

// Filled by capturePushRx in the order of the driver's calls. A test that opens several drivers
// has to clear it between them, or one case's events would show up in the next.
std::vector<std::string> events;

// Indexed by the event code, so the order of the names has to follow the numbering of the codes.
const char *const kEventNames[] = {"SIGNAL", "DTMF", "CARRIER_LOST", "DATA", "FLAGS", "FRAME_OK", "FRAME_CRC"};

// The low 32 bits of `event` are the event code and the high 32 bits the mode it applies to. Code
// 3 with mode 1 and the single octet 0xaa becomes "DATA/1:aa". A code beyond the table prints as
// "?" instead of reading past its end.
void capturePushRx(TkChannel *, const uint8_t *data, int length, uint64_t event) {
    auto e = static_cast<uint32_t>(event & 0xffffffffu);
    std::string s = std::string(e < 7 ? kEventNames[e] : "?") + "/" + std::to_string(event >> 32);
    // Exactly a separator, two hex digits and the terminating zero. The separator is a colon
    // before the first octet and a blank before the later ones, as in ":01 02".
    char octet[4];
    for (int i = 0; i < length; i++) {
        snprintf(octet, sizeof octet, i ? " %02x" : ":%02x", data[i]);
        s += octet;
    }
    events.push_back(s);
}

// The port on the m=image line is where the driver will send, so tests pass the peer's own port.
// `versionLine` is appended as it stands and has to bring its own line end.
std::string sdpFor(int port, const char *versionLine = "a=T38FaxVersion:0\r\n") {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=image " + std::to_string(port) +
           " udptl t38\r\n" + versionLine;
}

// The index is the indicator number on the wire. The receive tests use the same numbers: "i3" is
// v21-preamble and "i14" is v17-14400-short.
const char *const kIndicators[] = {"no-signal",      "cng",           "ced",            "v21-preamble",
                                   "v27-2400-tr",    "v27-4800-tr",   "v29-7200-tr",    "v29-9600-tr",
                                   "v17-7200-short", "v17-7200-long", "v17-9600-short", "v17-9600-long",
                                   "v17-12000-short", "v17-12000-long", "v17-14400-short", "v17-14400-long"};
const char *const kDataTypes[] = {"v21",      "v27-2400", "v27-4800",  "v29-7200", "v29-9600",
                                  "v17-7200", "v17-9600", "v17-12000", "v17-14400"};
// The index is the field type on the wire. In the receive tests the digit after "d" is this
// number, so "d2" is an fcs-ok and "d6:ab" is t4-data with one octet.
const char *const kFields[] = {"hdlc-data",      "sig-end",         "fcs-ok",  "fcs-bad",
                               "fcs-ok-sig-end", "fcs-bad-sig-end", "t4-data", "t4-sig-end"};

// The primary of a datagram the driver sent, as "ced" or "v21 hdlc-data#1".
std::string describe(const Bytes &datagram) {
    // Two layers are decoded, the UDPTL datagram and then the IFP packet in its primary. A failure
    // in either gives a text that no expected list contains, so a broken datagram fails the
    // comparison and does not go unnoticed.
    UdptlPacket u{};
    IfpPacket p{};
    if (udptlDecodePacket(datagram.data(), static_cast<int>(datagram.size()), &u) != 0 ||
        t38DecodeIfp(u.primary.data, u.primary.length, 0, &p) != 0)
        return "undecodable";
    if (p.msgType == T38_MSG_T30_INDICATOR) return p.value < 16 ? kIndicators[p.value] : "?";
    std::string s = p.value < 9 ? kDataTypes[p.value] : "?";
    // Adds the type of each field and, if it carries data, the number of octets but not their
    // values. The last piece of a 100-octet page cut into 32s therefore reads "v17-14400
    // t4-data#4".
    for (int i = 0; i < p.fieldCount; i++) {
        s += std::string(" ") + (p.fields[i].fieldType < 8 ? kFields[p.fields[i].fieldType] : "?");
        if (p.fields[i].dataLength > 0) s += "#" + std::to_string(p.fields[i].dataLength);
    }
    return s;
}

// Each pass polls without blocking. Several passes are made because a callback run in one pass can
// leave work, such as a close to complete, that a later pass has to finish before the test looks
// at the result.
void runLoopOnce() {
    for (int i = 0; i < 3; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

// A T.38 driver on a channel record of its own, its remote SDP naming the peer.
class T38Driver : public testing::Test {
protected:
    void SetUp() override {
        logLines.clear();
        events.clear();
        // The record is zero-filled, and just the two lists set up below get further
        // initialisation.
        ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
        listInitHead(&ch->txQueue, nullptr, nullptr, nullptr);
        listInitHead(&ch->timers, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        // The order matters. The driver was given `ch` when it was opened, so it goes first; then
        // the buffers still queued are flushed while the record that holds the queue exists.
        closeDriver();
        tkFlushTxData(ch);
        my_free(ch, __func__, __LINE__);
    }
    // Takes the settings by value, so that writing the SDP into them leaves the caller's copy
    // alone. The handle is returned and not stored in `h`: a test can try a second open while `h`
    // still holds the first driver for TearDown to close.
    void *open(MediaSettings s, const std::string &remoteSdp, const char *localIp = "IN IP4 127.0.0.1", int low = 20000,
               int high = 39999, const char *driverName = "t.38-udptl") {
        snprintf(s.remoteSdp, sizeof s.remoteSdp, "%s", remoteSdp.c_str());
        return t38Driver.Open(ch, "t38", driverName, localIp, low, high, &s, capturePushRx, tkMdmPullTx, tkMdmSeekTx,
                              captureLog);
    }
    // Can be called again when nothing is open, since `h` is null afterwards; TearDown relies on
    // that after a test that closed its driver itself. The loop is run because libuv completes the
    // closing of a handle in a later pass, not within the call.
    void closeDriver() {
        if (h != nullptr) t38Driver.Close(h);
        h = nullptr;
        runLoopOnce();
    }
    int ctrl(int code, DrvCtlParam *p) { return t38Driver.Ctrl(h, code, p); }
    // The driver picks a port from the range given to open(), so a test has to ask which one it
    // got. The answer is -1 when the control call fails.
    int localPort() {
        DrvCtlParam p{};
        p.text = p.buffer;
        return ctrl(DRVCTL_GET_LOCAL_PORT, &p) == 0 ? p.value : -1;
    }
    void setRxMode(int mode) {
        DrvCtlParam p{};
        p.value = mode;
        ctrl(DRVCTL_SET_RX_MODE, &p);
    }
    void queue(int mode, int flags, int speedUp, const Bytes &data) {
        TkDataBuffer *b = tkDataBufferAlloc(static_cast<int>(data.size()));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero octets.
        if (!data.empty()) memcpy(b->payload, data.data(), data.size());
        b->fill = static_cast<int32_t>(data.size());
        b->mode = mode;
        b->flags = flags;
        b->speedUp = speedUp;
        // From here on the buffer belongs to the channel's queue. TransmitPacing recognises the
        // end of a transmission by the count of this queue dropping to 0.
        tkEnqueueTxData(ch, b);
    }
    // Reception is counted through the driver's log, so this depends on the exact wording of the
    // message. libuv also calls the receive callback with nread 0 when there is nothing left to
    // read; those calls are left out. Errors, with a negative nread, do count.
    int receiveCalls() {
        int n = 0;
        for (const std::string &l : logLines)
            if (l.rfind("udp_recv_cb was called, nread=", 0) == 0 && l != "udp_recv_cb was called, nread=0") n++;
        return n;
    }
    // Sends the datagrams from `from` and runs the loop until the driver has read them all.
    void deliver(const LoopbackPeer &from, const std::vector<Bytes> &datagrams) {
        // The target is relative to the calls already logged and is taken before anything is sent,
        // because the log keeps growing over all the drivers a test opens. Datagrams that the
        // driver reads and then rejects count as well, so a test can wait for input that raises no
        // event.
        int want = receiveCalls() + static_cast<int>(datagrams.size());
        int port = localPort();
        for (const Bytes &d : datagrams) from.sendTo(port, d);
        runUntil([&] { return receiveCalls() >= want; });
    }
    TkChannel *ch = nullptr;
    void *h = nullptr;
};

// --- Transmit pacing ---

struct TxBuffer {
    int mode;
    int flags;
    // 0 keeps the normal waits. Otherwise it is a bit rate to pace for: 14400 on a V.27ter 4800
    // buffer makes each wait a third as long.
    int speedUp;
    Bytes data;
};
struct TxDatagram {
    const char *what;
    int64_t atUs;  // on the tick clock's schedule, from the first tick
};
struct TxCase {
    const char *name;
    // Extra copies of each indicator: with 2 an indicator goes out three times, with 0 once. Data
    // packets are not repeated this way.
    int repeats;
    // Consecutive buffers of one high-speed mode share a training: the second V.29 buffer's data
    // follows the first one's fcs-ok after 1000 us. A V.21 buffer between them ends that, and the
    // next V.29 buffer starts over with no-signal, 50000 us, the training indicator and 250000 us
    // before its data.
    std::vector<TxBuffer> buffers;
    // Data is spaced by its time on the line. A V.21 octet at 300 bit/s takes 26667 us, and with 7
    // percent added the spacing is 28533. A 32-octet ECM piece at 9600 bit/s takes 26667 us, and
    // 3.8 percent more gives 27680. The non-ECM page has nothing added: 32 octets at 14400 bit/s
    // give 17777, the last 4 octets 2222. Fractions of a microsecond are cut off.
    std::vector<TxDatagram> datagrams;
    int64_t consumedAtUs;  // the tick that reports the last buffer consumed
};

const Bytes kCng = {0x55, 0, 0, 0, 0x0C};
// Exactly one high-speed piece: 32 octets go out as a single hdlc-data packet, while the 64 of the
// V.27ter case make two.
const Bytes k32(32, 0xA5);

// The expected times are running sums of the waits. In the first case the three no-signal packets
// are followed by 5, 5000 and 5000 us, which puts the first cng at 10005. Its copies follow at
// 10010 and 15010, and 300000 us after the last one the buffer is consumed, at 315010. Without
// repeats the sum is just 5000 + 300000.
TEST_F(T38Driver, TransmitPacing) {
    // With speed-up each wait is divided and rounded down by itself. For a third, 5, 5000 and
    // 50000 become 1, 1666 and 16666, so the packets fall at 0, 1, 1667 and 18333. Silence counts
    // in units of 25 ms: the value 4 holds the line for 100000 us after the last no-signal, the
    // value 1 for 25000.
    const TxCase cases[] = {
        {"indicator repeats",
         2,
         {{TKM_DUALTONE, 0, 0, kCng}},
         {{"no-signal", 0}, {"no-signal", 5}, {"no-signal", 5005}, {"cng", 10005}, {"cng", 10010}, {"cng", 15010}},
         315010},
        {"no repeats", 0, {{TKM_DUALTONE, 0, 0, kCng}}, {{"no-signal", 0}, {"cng", 5000}}, 305000},
        {"silence", 2, {{TKM_SILENCE, 0, 0, {4}}}, {{"no-signal", 0}, {"no-signal", 5}, {"no-signal", 5005}}, 105005},
        {"V.21 piece spacing",
         2,
         {{TKM_V21_C2, 0, 0, {1, 2, 3, 4, 5}}},
         {{"v21 hdlc-data#1", 0},
          {"v21 hdlc-data#1", 28533},
          {"v21 hdlc-data#1", 57066},
          {"v21 hdlc-data#1", 85599},
          {"v21 hdlc-data#1", 114132},
          {"v21 fcs-ok", 142665}},
         143665},
        {"V.21 with preamble and end of mode",
         2,
         {{TKM_V21_C2, TKF_LONG_TRAIN | TKF_END_OF_MODE, 0, {0xFF, 0xC8}}},
         {{"v21-preamble", 0},
          {"v21-preamble", 5},
          {"v21-preamble", 5005},
          {"v21 hdlc-data#1", 995005},
          {"v21 hdlc-data#1", 1023538},
          {"v21 fcs-ok", 1052071},
          {"v21 sig-end", 1137671},
          {"no-signal", 1142671},
          {"no-signal", 1142676},
          {"no-signal", 1147676}},
         1152676},
        {"V.27ter 4800 ECM pieces",
         2,
         {{TKM_V27_4800, TKF_HDLC, 0, Bytes(64, 0x3C)}},
         {{"no-signal", 0},
          {"no-signal", 5},
          {"no-signal", 5005},
          {"v27-4800-tr", 55005},
          {"v27-4800-tr", 55010},
          {"v27-4800-tr", 60010},
          {"v27-4800 hdlc-data#32", 983010},
          {"v27-4800 hdlc-data#32", 1038370},
          {"v27-4800 fcs-ok", 1093730}},
         1094730},
        {"one training for consecutive V.29 buffers",
         2,
         {{TKM_V29_9600, TKF_HDLC, 0, k32}, {TKM_V29_9600, TKF_HDLC, 0, k32}},
         {{"no-signal", 0},
          {"no-signal", 5},
          {"no-signal", 5005},
          {"v29-9600-tr", 55005},
          {"v29-9600-tr", 55010},
          {"v29-9600-tr", 60010},
          {"v29-9600 hdlc-data#32", 310010},
          {"v29-9600 fcs-ok", 337690},
          {"v29-9600 hdlc-data#32", 338690},
          {"v29-9600 fcs-ok", 366370}},
         367370},
        {"a V.21 frame in between trains again",
         0,
         {{TKM_V29_9600, TKF_HDLC, 0, k32}, {TKM_V21_C2, 0, 0, {0x13}}, {TKM_V29_9600, TKF_HDLC, 0, k32}},
         {{"no-signal", 0},
          {"v29-9600-tr", 50000},
          {"v29-9600 hdlc-data#32", 300000},
          {"v29-9600 fcs-ok", 327680},
          {"v21 hdlc-data#1", 328680},
          {"v21 fcs-ok", 357213},
          {"no-signal", 358213},
          {"v29-9600-tr", 408213},
          {"v29-9600 hdlc-data#32", 658213},
          {"v29-9600 fcs-ok", 685893}},
         686893},
        {"speed-up divides the waits",
         2,
         {{TKM_V27_4800, TKF_HDLC, 14400, k32}},
         {{"no-signal", 0},
          {"no-signal", 1},
          {"no-signal", 1667},
          {"v27-4800-tr", 18333},
          {"v27-4800-tr", 18334},
          {"v27-4800-tr", 20000},
          {"v27-4800 hdlc-data#32", 327666},
          {"v27-4800 fcs-ok", 346119}},
         346452},
        {"speed-up of a tone",
         2,
         {{TKM_DUALTONE, 0, 9600, kCng}},
         {{"no-signal", 0}, {"no-signal", 200}, {"no-signal", 400}, {"cng", 600}, {"cng", 800}, {"cng", 1000}},
         1200},
        {"a non-ECM page",
         0,
         {{TKM_V17_14400, TKF_LONG_TRAIN | TKF_END_OF_MODE, 0, Bytes(100, 0x00)}},
         {{"no-signal", 0},
          {"v17-14400-long", 50000},
          {"v17-14400 t4-data#32", 1500000},
          {"v17-14400 t4-data#32", 1517777},
          {"v17-14400 t4-data#32", 1535554},
          {"v17-14400 t4-data#4", 1553331},
          {"v17-14400 t4-sig-end", 1555553},
          {"no-signal", 1560553}},
         1565553},
        {"a mode not carried over T.38", 2, {{TKM_DTMF, 0, 0, {'3', '1'}}}, {}, 50000},
        {"an empty buffer does not stall the queue",
         0,
         {{TKM_V21_C2, 0, 0, {}}, {TKM_SILENCE, 0, 0, {1}}},
         {{"no-signal", 50000}},
         75000},
    };
    // Every case gets its own peer and driver, so neither line state nor leftover datagrams pass
    // from one to the next.
    for (const TxCase &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer;
        MediaSettings s = t38DefaultSettings();
        s.t38RepeatIndications = c.repeats;
        h = open(s, sdpFor(peer.port));
        ASSERT_NE(h, nullptr);
        for (const TxBuffer &b : c.buffers) queue(b.mode, b.flags, b.speedUp, b.data);
        std::vector<std::pair<std::string, int64_t>> got;
        int64_t now = 0, consumedAt = -1;
        // The limit keeps a driver that never consumes its queue from hanging the test; consumedAt
        // then stays -1 and the last comparison fails.
        for (int tick = 0; tick < 1000 && consumedAt < 0; tick++) {
            // Tick returns the microseconds until it wants to be called again. The test adds them
            // to `now` and does not sleep, so a schedule of over a second runs at once.
            int64_t wait = t38Driver.Tick(h, 0);
            runLoopOnce();
            // The datagrams get the time of the tick that sent them, so this has to come before
            // the wait is added to `now`.
            for (const Bytes &d : peer.drain()) got.emplace_back(describe(d), now);
            // A buffer leaves the queue in the tick after its last wait, not in the one that sends
            // its last packet. The V.21 fcs-ok of the spacing case goes out at 142665 and the
            // queue is empty at 143665.
            if (ch->txQueue.count == 0) consumedAt = now;
            now += wait;
        }
        // The waits are computed, not measured: the schedule is exact to the microsecond.
        ASSERT_EQ(got.size(), c.datagrams.size());
        // The assertion above stops the test on unequal counts, so indexing both lists with `i`
        // stays in range.
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].first, c.datagrams[i].what);
            EXPECT_EQ(got[i].second, c.datagrams[i].atUs);
        }
        EXPECT_EQ(consumedAt, c.consumedAtUs);
        closeDriver();
    }
}

TEST_F(T38Driver, DatagramsCarryTheSequenceAndTheRedundancy) {
    LoopbackPeer peer;
    h = open(t38DefaultSettings(), sdpFor(peer.port));
    ASSERT_NE(h, nullptr);
    // The end-of-mode flag is what adds the sig-end and the closing no-signal after the frame.
    queue(TKM_V21_C2, TKF_END_OF_MODE, 0, {0xFF, 0x13});
    std::vector<Bytes> sent;
    // The returned waits are ignored because just the order matters here. Twenty ticks are more
    // than the seven datagrams need, so a surplus datagram would show up too.
    for (int tick = 0; tick < 20; tick++) {
        t38Driver.Tick(h, 0);
        runLoopOnce();
        for (Bytes &d : peer.drain()) sent.push_back(d);
    }
    // Two pieces, fcs-OK, sig-end, then no-signal three times with one number.
    ASSERT_EQ(sent.size(), 7u);
    // A new packet takes the next number, whereas the copies of an indicator keep the number of
    // the first.
    const int wantSeq[] = {0, 1, 2, 3, 4, 4, 4};
    // Secondaries are earlier packets, so the first datagram has none to carry and the second has
    // one; from the third on the count stays at two.
    const int wantSecondaries[] = {0, 1, 2, 2, 2, 2, 2};
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(i);
        UdptlPacket u{};
        ASSERT_EQ(udptlDecodePacket(sent[i].data(), static_cast<int>(sent[i].size()), &u), 0);
        EXPECT_EQ(u.seqNumber, wantSeq[i]);
        EXPECT_EQ(u.secondaryCount, wantSecondaries[i]);
    }
    // The copies are identical octet for octet, secondaries included, so a receiver that already
    // has the number can drop them.
    EXPECT_EQ(sent[5], sent[4]);
    EXPECT_EQ(sent[6], sent[4]);
}

// --- Receive mapping ---

// A datagram of IFP packets in their short forms (see ifpPacket).
Bytes datagram(uint16_t seq, const std::string &primary, const std::vector<std::string> &secondaries = {}) {
    // Secondaries are given newest first: the first one stands for the number just before the
    // primary's. In a datagram with number 4, {"d0:03", "d0:02"} are packets 3 and 2.
    std::vector<Bytes> encoded;
    for (const std::string &form : secondaries) encoded.push_back(ifpPacket(form));
    return udptlDatagram(seq, ifpPacket(primary), encoded);
}

struct RxStep {
    int mode;  // >= 0: set this receive mode first
    uint16_t seq;
    const char *primary;  // NULL: only the mode change
    std::vector<std::string> secondaries;
};
struct RxCase {
    const char *name;
    std::vector<RxStep> steps;
    std::vector<std::string> events;
};

// How far a number may jump: after 10 the driver drops 31 as too far ahead and 9 as already past,
// but takes 30, a jump of 20. On recovery the missing packets are reported oldest first, ahead of
// the primary. With 1 received and 4 arriving with secondaries 3 and 2, the order is 2, 3, 4.
TEST_F(T38Driver, ReceiveMapping) {
    // In the gap case number 5 brings 4 and 3 along, but 2 is lost. The rest of that V.21 frame is
    // then withheld, and its fcs-ok is reported as FRAME_CRC; the frame that starts with number 7
    // is good again. Page data is treated differently: after a loss the octets that do arrive are
    // still passed on, as "DATA/3:cd" shows.
    const RxCase cases[] = {
        {"duplicates are dropped",
         {{TKM_V21_C2, 0, "i3", {}}, {-1, 0, "i3", {}}, {-1, 1, "d0:aa", {}}, {-1, 1, "d0:aa", {}}},
         {"FLAGS/1", "DATA/1:aa"}},
        {"the window",
         {{TKM_V21_C2, 10, "i1", {}}, {-1, 31, "i2", {}}, {-1, 9, "i2", {}}, {-1, 30, "i2", {}}},
         {"SIGNAL/10", "SIGNAL/11"}},
        {"recovery from the secondaries, in order",
         {{TKM_V21_C2, 0, "i3", {}}, {-1, 1, "d0:01", {}}, {-1, 4, "d2", {"d0:03", "d0:02"}}},
         {"FLAGS/1", "DATA/1:01", "DATA/1:02", "DATA/1:03", "FRAME_OK/1"}},
        {"a gap beyond the secondaries makes the frame bad",
         {{TKM_V21_C2, 0, "i3", {}},
          {-1, 1, "d0:01", {}},
          {-1, 5, "d0:05", {"d0:04", "d0:03"}},
          {-1, 6, "d2", {"d0:05", "d0:04"}},
          {-1, 7, "d0:07", {"d2", "d0:05"}},
          {-1, 8, "d2", {"d0:07", "d2"}}},
         {"FLAGS/1", "DATA/1:01", "FRAME_CRC/1", "DATA/1:07", "FRAME_OK/1"}},
        // A loss marks the frame in progress only: a new signal's indicator ends the mark, so that
        // a loss in page data, or of a whole frame with its end, never spoils the next frame.
        {"a loss in page data leaves the next signal's frame good",
         {{TKM_V27_4800, 0, "i5", {}},
          {-1, 1, "d6:ab", {}},
          {-1, 5, "d6:cd", {}},
          {-1, 6, "d7", {}},
          {TKM_V21_C2, 7, "i3", {}},
          {-1, 8, "d0:01", {}},
          {-1, 9, "d2", {}}},
         {"SIGNAL/3", "DATA/3:ab", "DATA/3:cd", "CARRIER_LOST/3", "FLAGS/1", "DATA/1:01", "FRAME_OK/1"}},
        {"a frame lost with its end leaves the next signal's frame good",
         {{TKM_V21_C2, 0, "i3", {}},
          {-1, 1, "d0:01", {}},
          {-1, 4, "i3", {}},
          {-1, 5, "d0:02", {}},
          {-1, 6, "d2", {}}},
         {"FLAGS/1", "DATA/1:01", "FLAGS/1", "DATA/1:02", "FRAME_OK/1"}},
        // A sender repeats an indicator under new numbers: a repetition starts nothing, while the
        // same indicator after data, after another indicator or after a loss is a new signal.
        {"a repeated indicator starts nothing",
         {{TKM_V21_C2, 0, "i3", {}},
          {-1, 1, "i3", {}},
          {-1, 2, "d0:01", {}},
          {-1, 3, "i3", {}},
          {-1, 4, "i3", {}},
          {-1, 5, "i0", {}},
          {-1, 6, "i3", {}},
          {-1, 9, "i3", {}},
          {-1, 10, "i3", {}},
          {-1, 11, "i14", {}},
          {-1, 12, "i14", {}}},
         {"FLAGS/1", "DATA/1:01", "FLAGS/1", "CARRIER_LOST/1", "FLAGS/1", "FLAGS/1", "SIGNAL/9"}},
        {"no-signal is carrier lost only after data",
         {{TKM_V21_C2, 0, "i0", {}},
          {-1, 1, "i1", {}},
          {-1, 2, "i0", {}},
          {-1, 3, "i3", {}},
          {-1, 4, "d0:01", {}},
          {-1, 5, "i0", {}},
          {-1, 6, "i0", {}},
          {TKM_V27_4800, 7, "i5", {}},
          {-1, 8, "d6:ab", {}},
          {-1, 9, "d7", {}}},
         {"SIGNAL/10", "FLAGS/1", "DATA/1:01", "CARRIER_LOST/1", "SIGNAL/3", "DATA/3:ab", "CARRIER_LOST/3"}},
        {"V.21 reception hears no high-speed data, nor its end",
         {{TKM_V21_C2, 0, "i14", {}}, {-1, 1, "d6:ab", {}}, {-1, 2, "d7", {}}, {-1, 3, "i0", {}}},
         {"SIGNAL/9"}},
        {"frame ends with and without sig-end",
         {{TKM_V21_C2, 0, "i3", {}}, {-1, 1, "d3", {}}, {-1, 2, "d4", {}}, {-1, 3, "d5", {}}, {-1, 4, "d1", {}}},
         {"FLAGS/1", "FRAME_CRC/1", "FRAME_OK/1", "CARRIER_LOST/1", "FRAME_CRC/0", "CARRIER_LOST/0",
          "CARRIER_LOST/0"}},
        {"the idle receive mode drops datagrams and keeps the count",
         {{TKM_IDLE, 5, "i1", {}}, {TKM_V21_C2, 5, "i1", {}}, {TKM_IDLE, 6, "i2", {}}},
         {"SIGNAL/10"}},
    };
    // Field types with sig-end give two events: d4 is reported as FRAME_OK and then CARRIER_LOST.
    // The mode goes back to 0 with the lost carrier, which is why the d5 after it appears as
    // FRAME_CRC/0. A new driver for each case also restarts the sequence numbers, so a case may
    // begin with any number, such as 10.
    for (const RxCase &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer;
        h = open(t38DefaultSettings(), sdpFor(peer.port));
        ASSERT_NE(h, nullptr);
        events.clear();
        for (const RxStep &step : c.steps) {
            // The mode is set before the datagram is sent, and deliver() returns after the driver
            // has read it. Each datagram is thus judged under its own step's mode; -1 keeps the
            // mode of the step before.
            if (step.mode >= 0) setRxMode(step.mode);
            deliver(peer, {datagram(step.seq, step.primary, step.secondaries)});
        }
        EXPECT_EQ(events, c.events);
        closeDriver();
    }
}

TEST_F(T38Driver, OnlyTheRemoteAddressIsHeard) {
    LoopbackPeer peer;
    h = open(t38DefaultSettings(), sdpFor(peer.port));
    ASSERT_NE(h, nullptr);
    setRxMode(TKM_V21_C2);
    LoopbackPeer stranger("127.0.0.2");
    deliver(stranger, {datagram(0, "i1"), datagram(1, "i2")});
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(logged("not the remote address (2 so far)"));
    // Any port of the remote host counts.
    LoopbackPeer otherPort;
    // The same host with a port that is not in the SDP: the filter compares the address and leaves
    // the port out.
    deliver(otherPort, {datagram(7, "i2")});
    EXPECT_EQ(events, std::vector<std::string>{"SIGNAL/11"});
    // Closed here and not left to TearDown, because the total of dropped datagrams is logged on
    // closing.
    closeDriver();
    EXPECT_TRUE(logged("2 datagrams from other addresses than the remote SDP's dropped"));
}

TEST_F(T38Driver, MalformedDatagramsAreLoggedNeverPrinted) {
    LoopbackPeer peer;
    h = open(t38DefaultSettings(), sdpFor(peer.port));
    ASSERT_NE(h, nullptr);
    setRxMode(TKM_V21_C2);
    std::string printed;
    {
        // The capture covers just the delivery. The checks come after the block so that their own
        // failure messages are not swallowed.
        StdoutCapture out;
        // Datagram 2 is lost: the one after it needs its secondary, which does not decode.
        Bytes badSecondary = datagram(3, "i2", {"i1"});
        badSecondary[badSecondary.size() - 1] = 0x5E;  // the secondary becomes data type 15
        // In order: one octet, too short for a header; number 1 with an empty primary; a good
        // number 1; number 2 with a primary of data type 15; number 3 with the bad secondary.
        // SIGNAL/10 from the good one shows that the malformed number 1 before it did not use up
        // the number. The i2 in the last datagram raises no event either.
        deliver(peer, {{0x00}, {0, 1, 0}, datagram(1, "i1"), {0, 2, 1, 0x5E, 0, 0}, badSecondary});
        printed = out.text();
    }
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(logged("decode of UDPTLPacket failed"));
    EXPECT_TRUE(logged("decode of IFPPacket failed (primary"));
    EXPECT_TRUE(logged("decode of IFPPacket failed (secondary 1"));
    EXPECT_EQ(events, std::vector<std::string>{"SIGNAL/10"});
}

TEST_F(T38Driver, AReceiveErrorIsLoggedAndReceptionGoesOn) {
    LoopbackPeer peer;
    h = open(t38DefaultSettings(), sdpFor(peer.port));
    ASSERT_NE(h, nullptr);
    setRxMode(TKM_V21_C2);
    // What the loop hands over after an ICMP port unreachable: an error and no datagram.
    uv_buf_t buf = uv_buf_init(nullptr, 0);
    // The callback is called directly with a negative nread, an empty buffer and no sender
    // address, so the test does not depend on the system producing the error.
    udp_recv_cb(&static_cast<T38Channel *>(h)->udp, UV_ECONNREFUSED, &buf, nullptr, 0);
    EXPECT_TRUE(logged("udp_recv_cb: receive error (connection refused), reception goes on"));
    EXPECT_TRUE(events.empty());
    // The deliveries after the error show that the socket is still being read.
    deliver(peer, {datagram(0, "i3"), datagram(1, "d0:aa")});
    EXPECT_EQ(events, (std::vector<std::string>{"FLAGS/1", "DATA/1:aa"}));
}

// --- Open and control ---

TEST_F(T38Driver, LocalAddressAndPorts) {
    struct Case {
        const char *localIp;
        bool opens;
    };
    // The address is an SDP connection value: leading blanks are allowed, but the family has to
    // match the address, nothing may follow it, and host names are not resolved.
    const Case cases[] = {
        {"IN IP4 127.0.0.1", true}, {"  IN IP4 127.0.0.1", true}, {"IN IP4 ::1", false},
        {"127.0.0.1", false},       {"IN IP4 127.0.0.1 x", false}, {"IN IP4 localhost", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.localIp);
        h = open(t38DefaultSettings(), "", c.localIp);
        EXPECT_EQ(h != nullptr, c.opens);
        if (h != nullptr) {
            DrvCtlParam p{};
            p.text = p.buffer;
            ASSERT_EQ(ctrl(DRVCTL_GET_LOCAL_ADDR, &p), 0);
            // The address comes back in its normal form, so the variant with leading blanks reads
            // the same as the plain one.
            EXPECT_STREQ(p.buffer, "IN IP4 127.0.0.1");
        }
        closeDriver();
    }
    // One port: taken once, never shared.
    LoopbackPeer probe;
    // The neighbour of a port that was just handed out is probably free but not certainly, hence
    // the skip below.
    int port = probe.port + 1;
    h = open(t38DefaultSettings(), "", "IN IP4 127.0.0.1", port, port);
    if (h == nullptr) GTEST_SKIP() << "port " << port << " is in use";
    EXPECT_EQ(localPort(), port);
    // Kept out of `h`, which still holds the first driver. With a range of one port that is
    // already bound, the open has nothing else to try and returns null.
    void *second = open(t38DefaultSettings(), "", "IN IP4 127.0.0.1", port, port);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(logged("could not be bound"));
    EXPECT_EQ(open(t38DefaultSettings(), "", "IN IP4 127.0.0.1", port + 1, port), nullptr);  // reversed range
    // Lets the loop finish whatever the refused opens left on it before TearDown starts.
    runLoopOnce();
}

// The engine opens the driver for every name with its prefix in any case; a fax layer takes the
// channel for T.38 only under the exact name.
TEST_F(T38Driver, CarriesT38UnderItsExactNameOnly) {
    struct Case {
        const char *driverName;
        int carries;
    };
    // The names differ from the exact one in case, by an extra character or by a missing end, so a
    // comparison of the prefix or one that ignores case would fail here. Opening succeeds for all
    // of them.
    for (Case c : {Case{"t.38-udptl", 1}, Case{"T.38-UDPTL", 0}, Case{"t.38-Udptl", 0}, Case{"t.38-udptl2", 0},
                   Case{"t.38-", 0}}) {
        SCOPED_TRACE(c.driverName);
        h = open(t38DefaultSettings(), "", "IN IP4 127.0.0.1", 20000, 39999, c.driverName);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(t38Driver.CarriesT38(h), c.carries);
        closeDriver();
    }
}

TEST_F(T38Driver, Ipv6BothWays) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    // The port in `a` is 0, so the system chooses one. A machine without IPv6 fails here and skips
    // the test.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    // Reads back the chosen port, which the SDP below has to name.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string sdp = "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=-\r\nc=IN IP6 ::1\r\nt=0 0\r\nm=image " +
                            std::to_string(ntohs(a.sin6_port)) + " udptl t38\r\n";
    MediaSettings s = t38DefaultSettings();
    s.t38RepeatIndications = 0;
    h = open(s, sdp, "IN IP6 ::1");
    ASSERT_NE(h, nullptr);
    DrvCtlParam p{};
    p.text = p.buffer;
    ASSERT_EQ(ctrl(DRVCTL_GET_LOCAL_ADDR, &p), 0);
    EXPECT_STREQ(p.buffer, "IN IP6 ::1");
    queue(TKM_SILENCE, 0, 0, {1});
    t38Driver.Tick(h, 0);
    runLoopOnce();
    uint8_t buf[256];
    // Six octets: two of sequence number, one of primary length, the one-octet indicator, one for
    // the kind of error recovery and one for the count of secondaries, which is 0.
    EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 6);  // no-signal, no secondaries yet

    setRxMode(TKM_V21_C2);
    sockaddr_in6 to = a;
    // The driver's port is in host order and has to be converted for the socket address.
    to.sin6_port = htons(static_cast<uint16_t>(localPort()));
    Bytes d = datagram(0, "i2");
    // The same counting as in deliver(), done by hand because the sender here is a plain socket.
    int want = receiveCalls() + 1;
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    runUntil([&] { return receiveCalls() >= want; });
    EXPECT_EQ(events, std::vector<std::string>{"SIGNAL/11"});
    close(fd);
}

TEST_F(T38Driver, SettingsOutOfRangeAreRefused) {
    struct Case {
        const char *name;
        std::function<void(MediaSettings &)> change;
        bool opens;
    };
    // Each change touches one field of the defaults, and the defaults themselves open, so a
    // refusal comes from that field. The values sit at the edges: 128 octets per piece pass and
    // 129 do not, 4 secondaries pass and 5 do not, and a timing has to be at least 1.
    const Case cases[] = {
        {"defaults", [](MediaSettings &) {}, true},
        {"V.21 pieces of 128", [](MediaSettings &s) { s.t38MaxV21Data = 128; }, true},
        {"V.21 pieces of 0", [](MediaSettings &s) { s.t38MaxV21Data = 0; }, false},
        {"high-speed pieces of 129", [](MediaSettings &s) { s.t38MaxHighSpeedData = 129; }, false},
        {"4 secondaries", [](MediaSettings &s) { s.t38SecondaryPackets = 4; }, true},
        {"5 secondaries", [](MediaSettings &s) { s.t38SecondaryPackets = 5; }, false},
        {"-1 secondaries", [](MediaSettings &s) { s.t38SecondaryPackets = -1; }, false},
        {"11 repeats", [](MediaSettings &s) { s.t38RepeatIndications = 11; }, false},
        {"-1 repeats", [](MediaSettings &s) { s.t38RepeatIndications = -1; }, false},
        {"timing 0", [](MediaSettings &s) { s.t38TimingHdlc = 0; }, false},
        {"negative V.21 timing", [](MediaSettings &s) { s.t38TimingV21 = -1070; }, false},
        {"non-ECM timing 1", [](MediaSettings &s) { s.t38TimingNonHdlc = 1; }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MediaSettings s = t38DefaultSettings();
        c.change(s);
        h = open(s, "");
        EXPECT_EQ(h != nullptr, c.opens);
        closeDriver();
    }
}

TEST_F(T38Driver, DestinationAndVersionFromTheRemoteSdp) {
    LoopbackPeer a, b;
    const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    const std::string audio = "m=audio 4000 RTP/AVP 8\r\n";
    auto image = [](int port) { return "m=image " + std::to_string(port) + " udptl t38\r\n"; };
    struct Case {
        const char *name;
        std::string sdp;
        // Flags telling which peer should hear the driver, not counts of datagrams.
        int toA, toB;
        // In version 0 the field type takes three bits after the data flag, so fcs-ok, type 2,
        // gives 0x20. From version 1 on, one more bit stands before the type and moves it right,
        // giving 0x10. The first two octets, the V.21 data type and the count of one field, are
        // the same in both.
        const char *fcsOk;  // the primary of the fcs-OK packet: the field-type form
    };
    const Case cases[] = {
        {"image after audio", head + audio + image(a.port), 1, 0, "c0 01 20"},
        {"port 0 gives no destination", head + audio + image(0), 0, 0, nullptr},
        {"the later image wins", head + image(a.port) + image(b.port), 0, 1, "c0 01 20"},
        {"port 0 after a good one", head + image(a.port) + image(0), 1, 0, "c0 01 20"},
        {"a media address of its own", head + image(b.port) + "c=IN IP4 127.0.0.1\r\n", 0, 1, "c0 01 20"},
        {"not udptl", head + "m=image " + std::to_string(a.port) + " tcp t38\r\n", 0, 0, nullptr},
        {"version 2 of the media", head + image(a.port) + "a=T38FaxVersion:2\r\n", 1, 0, "c0 01 10"},
        {"version 1 of the session", head + "a=T38FaxVersion:1\r\n" + image(a.port), 1, 0, "c0 01 10"},
        {"no SDP", "", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MediaSettings s = t38DefaultSettings();
        s.t38RepeatIndications = 0;
        h = open(s, c.sdp);
        ASSERT_NE(h, nullptr);
        queue(TKM_V21_C2, 0, 0, {0x42});
        // One tick for the data piece, one for the fcs-ok and one that ends the buffer: two
        // datagrams in all, as indicators are not involved.
        for (int tick = 0; tick < 3; tick++) {
            t38Driver.Tick(h, 0);
            runLoopOnce();
        }
        std::vector<Bytes> gotA = a.drain(), gotB = b.drain();
        EXPECT_EQ(gotA.size(), c.toA ? 2u : 0u);
        EXPECT_EQ(gotB.size(), c.toB ? 2u : 0u);
        // When neither peer is expected to hear anything this is the empty list of `b`, and the
        // check of the octets is skipped.
        const std::vector<Bytes> &got = c.toA ? gotA : gotB;
        if (c.fcsOk != nullptr && got.size() == 2) {
            UdptlPacket u{};
            ASSERT_EQ(udptlDecodePacket(got[1].data(), static_cast<int>(got[1].size()), &u), 0);
            char text[16];
            snprintf(text, sizeof text, "%02x %02x %02x", u.primary.data[0], u.primary.data[1], u.primary.data[2]);
            EXPECT_EQ(std::string(text), c.fcsOk);
        }
        closeDriver();
        // The channel outlives the case, so a buffer left in its queue would be sent by the next
        // case's driver.
        tkFlushTxData(ch);
    }
    // A re-open's new remote SDP moves the destination.
    h = open(t38DefaultSettings(), sdpFor(a.port));
    ASSERT_NE(h, nullptr);
    DrvCtlParam p{};
    snprintf(p.buffer, sizeof p.buffer, "%s", sdpFor(b.port).c_str());
    p.text = p.buffer;
    ASSERT_EQ(ctrl(DRVCTL_SET_REMOTE_SDP, &p), 0);
    queue(TKM_SILENCE, 0, 0, {1});
    // A single tick sends just the first copy of the no-signal, so one datagram is expected even
    // with repeats in the settings.
    t38Driver.Tick(h, 0);
    runLoopOnce();
    EXPECT_EQ(a.drain().size(), 0u);
    EXPECT_EQ(b.drain().size(), 1u);
}

TEST_F(T38Driver, ControlCodes) {
    // An SDP without a media line is enough to open and gives a text to read back below.
    h = open(t38DefaultSettings(), "v=0\r\n");
    ASSERT_NE(h, nullptr);
    DrvCtlParam p{};
    p.value = TKM_V29_9600;
    p.value2 = TKF_HDLC;
    EXPECT_EQ(ctrl(DRVCTL_SET_RX_MODE, &p), 0);
    // A fresh parameter block, so that the values read back cannot be the ones just written. It
    // also clears `text`, which is why later calls set that pointer again.
    p = DrvCtlParam{};
    EXPECT_EQ(ctrl(DRVCTL_GET_RX_MODE, &p), 0);
    EXPECT_EQ(p.value, TKM_V29_9600);
    EXPECT_EQ(p.value2, TKF_HDLC);
    // Audio settings have no meaning for this driver: reading them succeeds with -1, and setting
    // them succeeds as well, so a caller need not treat a T.38 channel as a special case.
    for (int code : {DRVCTL_GET_G711_PREFER_ALAW, DRVCTL_GET_MS_PER_PKT}) {
        p = DrvCtlParam{};
        EXPECT_EQ(ctrl(code, &p), 0);
        EXPECT_EQ(p.value, -1);
    }
    for (int code : {DRVCTL_SET_G711_PREFER_ALAW, DRVCTL_SET_MS_PER_PKT, DRVCTL_UPDATE_SRTP}) {
        p = DrvCtlParam{};
        EXPECT_EQ(ctrl(code, &p), 0);
    }
    p = DrvCtlParam{};
    snprintf(p.buffer, sizeof p.buffer, "local");
    p.text = p.buffer;
    EXPECT_EQ(ctrl(DRVCTL_SET_LOCAL_SDP, &p), 0);
    p = DrvCtlParam{};
    p.text = p.buffer;
    EXPECT_EQ(ctrl(DRVCTL_GET_LOCAL_SDP, &p), 0);
    EXPECT_STREQ(p.buffer, "local");
    p = DrvCtlParam{};
    p.text = p.buffer;
    EXPECT_EQ(ctrl(DRVCTL_GET_REMOTE_SDP, &p), 0);
    EXPECT_STREQ(p.buffer, "v=0\r\n");
    // Unknown codes and a null handle both return -1.
    EXPECT_EQ(ctrl(13, &p), -1);
    EXPECT_EQ(ctrl(-1, &p), -1);
    EXPECT_EQ(t38Driver.Ctrl(nullptr, DRVCTL_GET_RX_MODE, &p), -1);
}

}  // namespace
}  // namespace tarvik
