// The SMS layer driven through the framework on a channel whose driver only records what it is
// told: commands through the control dispatch, received bytes and carrier losses pushed up as the
// modem would, transmit blocks taken off the queue as the modem would, timers fired by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "engine/engine_main.h"
#include "layers/layers.h"
#include "layers/sms_tpdu.h"

namespace tarvik {
namespace {

// Status lines in the order they were sent. SetUp, command() and statuses() empty it, so a check
// sees just what was sent after the last of these.
std::vector<std::string> sent;
int lastRxMode = -1, lastRxFlags = -1;

int captureSend(void *, const char *text) {
    sent.push_back(text);
    return 0;
}

int fakeHandle;
// The push and pull callbacks are dropped, so line data moves when a test calls tkMdmPushRx or
// tkMdmPullTx itself. The returned address only has to be non-null; the other driver functions
// here do not look at it.
void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &fakeHandle;
}
// Records the receive mode and its flags so a test can see what the layer asked the modem to
// listen for. Other control codes get -1 and leave the recorded values alone.
int fakeCtrl(void *, int code, DrvCtlParam *p) {
    if (code != DRVCTL_SET_RX_MODE) return -1;
    lastRxMode = p->value;
    lastRxFlags = p->value2;
    return 0;
}
int64_t fakeTick(void *, int64_t) { return 0; }
void fakeClose(void *) {}
const TkMediaDriver fakeDriver = {
    .name = "fake", .Open = fakeOpen, .Ctrl = fakeCtrl, .Tick = fakeTick, .Close = fakeClose};
// The prefix has to match the driver name that open() passes, "g.711-file"; otherwise the fake
// would not be picked for the channel.
const TkMediaDriverEntry kDrivers[] = {{.prefix = "g.711-", .driver = &fakeDriver}};

using Bytes = std::vector<uint8_t>;

// A link message with its checksum.
Bytes frame(uint8_t type, const Bytes &payload) {
    Bytes f = {type, static_cast<uint8_t>(payload.size())};
    for (uint8_t b : payload) f.push_back(b);
    // The checksum makes the octets of the whole message add up to zero modulo 256. For type 0x95
    // with payload 00 00 the sum is 0x95 + 0x02 = 0x97, and its negative is 0x69, the last octet
    // of kAck.
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f.push_back(static_cast<uint8_t>(-sum));
    return f;
}

// The short link messages are spelled out instead of built with frame(), so comparing transmit()
// with them checks the layer's checksums against fixed octets.
const Bytes kEst = {0x93, 0x00, 0x6D};
const Bytes kRel = {0x94, 0x00, 0x6C};
const Bytes kAck = {0x95, 0x02, 0x00, 0x00, 0x69};
const Bytes kNack = {0x96, 0x02, 0x00, 0x00, 0x68};

// An SMS-DELIVER of "Gr\xC3\xBC\xC3\x9F" "e 5\xE2\x82\xAC" from 4930123.
Bytes deliverPdu() {
    uint8_t septets[SMS_MAX_SEPTETS];
    // The euro sign takes two septets (escape and code), the other seven characters one each, so n
    // is 9 and the packed text fills 8 octets. TP-UDL carries the 9, not the 8.
    int n = utf82gsm("Gr\xC3\xBC\xC3\x9F" "e 5\xE2\x82\xAC", septets, SMS_MAX_SEPTETS, nullptr, nullptr);
    Bytes pdu = {0x04, 0x07, 0x81, 0x94, 0x03, 0x21, 0xF3, 0x00, 0x00,
                 0x62, 0x21, 0x41, 0x22, 0x43, 0x05, 0x00, static_cast<uint8_t>(n)};
    uint8_t packed[SMS_MAX_SEPTETS];
    int octets = convert8To7(septets, n, packed);
    pdu.insert(pdu.end(), packed, packed + octets);
    return pdu;
}

// Fixture that plays the modem, the timers and the client around one ClientIo. A test opens a
// channel, sends a command, then alternates receive() or fire() with transmit() and reads the
// outcome through statuses(). The helpers act on the channel opened last, since open() overwrites
// the pointer.
class SmsLayer : public testing::Test {
protected:
    void SetUp() override {
        sent.clear();
        lastRxMode = lastRxFlags = -1;
        memset(&io, 0, sizeof io);
        // The session list head is set up after the memset, which would wipe it, and before any
        // job can be linked into it.
        listInitHead(&io.sessions, nullptr, nullptr, nullptr);
        tkInit(&io, "test", 0, "P9", captureSend, nullptr, stopSession);
        tkSetMediaDrivers(kDrivers);
        tkAddProtocol(&smsInterface);
    }
    void TearDown() override {
        closeAllInstances(&io);
        // libuv runs close callbacks from a loop iteration, not from uv_close itself, so the loop
        // is turned a few times without blocking before the session list is checked.
        for (int i = 0; i < 4; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        tkSetMediaDrivers({});
        EXPECT_EQ(listGetFirst(&io.sessions), nullptr);
    }

    TkChannel *open(const char *name) {
        MediaSettings ms{};
        channel = tkCreateChannel(name, "127.0.0.1", 0, 0, "g.711-file", TK_TIMING_SLAVE, &ms);
        return channel;
    }
    void command(const std::string &json) {
        sent.clear();
        EXPECT_EQ(processJsonMsg(&io, json.c_str()), 0);
    }
    void push(const Bytes &bytes) { tkMdmPushRx(channel, bytes.data(), static_cast<int>(bytes.size()), tkRxEvent(TKRE_DATA, TKRS_V23_1200)); }
    void carrierLost() {
        // A carrier loss is an event with no data: the length is 0, and the octet is there just to
        // give a valid pointer.
        uint8_t none = 0;
        tkMdmPushRx(channel, &none, 0, tkRxEvent(TKRE_CARRIER_LOST, TKRS_V23_1200));
    }
    // The centre's message: bytes as they come, then the carrier drops.
    void receive(const Bytes &bytes) {
        push(bytes);
        carrierLost();
    }
    bool timerRunning(int id) {
        for (auto *t = static_cast<TkTimer *>(listGetFirst(&channel->timers)); t != nullptr;
             t = static_cast<TkTimer *>(listGetNext(t)))
            if (t->timerId == id) return true;
        return false;
    }
    // Fires a running timer as the framework does.
    void fire(int id) {
        // A failed ASSERT leaves fire() but not the calling test. The timer is stopped before its
        // event runs, so a timer with this id found running afterwards was started by the handler.
        ASSERT_TRUE(timerRunning(id)) << "timer " << id;
        ASSERT_EQ(tkStopTimer(channel, id), 0);
        TkProtocolInterface *iface = channel->upperInterface;
        int r = iface->TimerEvent(channel->upperInstance, channel, id);
        // The layer does not delete its own session: it returns TK_LAYER_FINISHED or marks the
        // channel ended, and the caller has to stop the session, as is done here.
        if (r == TK_LAYER_FINISHED || channel->ended) stopSession(&io, iface, channel->upperInstance);
    }
    // Everything queued for transmission, as one byte string per block; the modem's pulls run
    // the layer's transmit events as the blocks are used up.
    std::vector<Bytes> transmit() {
        // Calling this is part of the protocol flow, not just a look at the queue: a job that
        // waits for its last block to go out moves on only when the block is pulled and used up
        // here.
        std::vector<Bytes> out;
        TkPullData d{};
        for (;;) {
            TkPullResult r = tkMdmPullTx(channel, &d);
            if (d.payload == nullptr) break;
            EXPECT_EQ(r.mode, TKM_V23_ORIGINATE);
            EXPECT_EQ(r.flags, TKF_END_OF_MODE | TKF_UART);
            out.emplace_back(d.payload + d.readOffset, d.payload + d.fill);
            // Marks the whole block as consumed. Without this the next pull would find the same
            // octets still unread and the loop would not reach the null payload that ends it.
            tkMdmSeekTx(channel, d.fill - d.readOffset);
        }
        return out;
    }
    // "status errorText" of each status line since the last command or call.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const std::string &line : sent) {
            cJSON *o = cJSON_Parse(line.c_str());
            const char *s = tkRequestText(o, "status"), *e = tkRequestText(o, "errorText");
            // Both texts are copied into the result before cJSON_Delete, because they may point
            // into the parsed tree. A missing field shows up as "?" instead of crashing the test.
            out.push_back(std::string(s != nullptr ? s : "?") + "|" + (e != nullptr ? e : "?"));
            cJSON_Delete(o);
        }
        sent.clear();
        return out;
    }
    bool jobAlive() { return listGetFirst(&io.sessions) != nullptr; }

    ClientIo io;
    TkChannel *channel = nullptr;
};

using Lines = std::vector<std::string>;
using Frames = std::vector<Bytes>;

// Walks a send job through its exchange once per possible answer: wait for EST, send DATA, take
// the answer, send REL. REL goes out after success and failure alike, and the job ends only when
// it has been transmitted.
TEST_F(SmsLayer, SendJobAnsweredByTheCentre) {
    const Bytes ackPlainType = frame(0x15, {0x00, 0x00});  // bit 7 of a received type is ignored
    Bytes ackCut = kAck;
    ackCut.pop_back();
    Bytes badSum = kAck;
    badSum.back() ^= 1;
    Bytes extraBytes = kAck;
    extraBytes.insert(extraBytes.end(), {0x55, 0xAA});
    struct Case {
        const char *name;
        Bytes answer;
        const char *outcome;
    };
    const Case kCases[] = {
        {"ACK", kAck, "201 TX SMS OK|"},
        {"ACK without bit 7", ackPlainType, "201 TX SMS OK|"},
        {"ACK with extra bytes", extraBytes, "201 TX SMS OK|"},
        {"NACK", kNack, "200 TX SMS IN PROGRESS|413 Negative acknowledge received"},
        {"EST again", kEst, "200 TX SMS IN PROGRESS|412 Invalid cmd reveived"},
        {"wrong checksum", badSum, "200 TX SMS IN PROGRESS|412 Invalid cmd reveived"},
        {"cut short by carrier loss", ackCut, "200 TX SMS IN PROGRESS|412 Invalid cmd reveived"},
        {"nothing", {}, "200 TX SMS IN PROGRESS|412 Invalid cmd reveived"},
    };
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string name = "send" + std::to_string(n++);
        ASSERT_NE(open(name.c_str()), nullptr);
        // The job and the channel share a name that is new in each round, so no round can pick up
        // the channel of the one before. Reference 7 returns as the second payload octet of the
        // DATA message below.
        command(R"({"command":"smsSend","jobId":")" + name + R"(","channelName":")" + name +
                R"(","calledPartyNumber":"+123","msgText":"abc","tpMessageReference":7,"cmdId":"c1"})");
        EXPECT_EQ(statuses(), Lines{"200 TX SMS IN PROGRESS|"});
        EXPECT_EQ(lastRxMode, TKM_V23_ORIGINATE);
        EXPECT_EQ(lastRxFlags, TKF_END_OF_MODE | TKF_UART);
        EXPECT_TRUE(timerRunning(0));
        EXPECT_EQ(transmit(), Frames{});

        receive(kEst);
        EXPECT_FALSE(timerRunning(0));
        // Payload octets: 01 first octet, 07 reference, 03 91 21 F3 the number +123, 00 00
        // protocol and coding, 03 septets, then "abc" packed as 61 F1 18.
        EXPECT_EQ(transmit(), Frames{frame(0x91, {0x01, 0x07, 0x03, 0x91, 0x21, 0xF3, 0x00, 0x00, 0x03, 0x61, 0xF1,
                                                  0x18})});
        EXPECT_TRUE(timerRunning(0));  // listening again once DATA has gone out
        lastRxMode = -1;
        receive(c.answer);
        EXPECT_EQ(statuses(), Lines{c.outcome});
        EXPECT_TRUE(jobAlive());
        EXPECT_EQ(transmit(), Frames{kRel});
        EXPECT_EQ(statuses(), Lines{"105 OPERATION FINISHED|"});
        EXPECT_FALSE(jobAlive());
    }
}

TEST_F(SmsLayer, SendJobTimesOutWithoutEst) {
    ASSERT_NE(open("c1"), nullptr);
    command(R"({"command":"smsSend","jobId":"j1","channelName":"c1","calledPartyNumber":"1","msgText":"x"})");
    EXPECT_EQ(statuses(), Lines{"200 TX SMS IN PROGRESS|"});
    // Timer 0 guards the wait for the centre. When it runs out, the job reports the timeout but
    // still releases the line with REL, so it lives until that block is gone.
    fire(0);
    EXPECT_EQ(statuses(), Lines{"200 TX SMS IN PROGRESS|411 SMS protocol timeout"});
    EXPECT_EQ(transmit(), Frames{kRel});
    EXPECT_EQ(statuses(), Lines{"105 OPERATION FINISHED|"});
    EXPECT_FALSE(jobAlive());
}

TEST_F(SmsLayer, ReceiveJobTakesTheMessageAndReportsItsTextAndCaller) {
    ASSERT_NE(open("c1"), nullptr);
    command(R"({"command":"smsReceive","jobId":"r1","channelName":"c1","cmdId":"k"})");
    EXPECT_EQ(statuses(), Lines{"300 RX SMS IN PROGRESS|"});
    EXPECT_EQ(transmit(), Frames{});
    fire(1);  // the answer delay
    EXPECT_EQ(transmit(), Frames{kEst});
    EXPECT_EQ(lastRxMode, TKM_V23_ORIGINATE);
    EXPECT_TRUE(timerRunning(0));

    // The DATA message in pieces, with a stray byte after its checksum.
    Bytes data = frame(0x11, deliverPdu());
    data.push_back(0x7E);
    // The first push ends inside the payload, after type, length and three octets, so the layer
    // has to collect the message across pushes. It is judged once the carrier drops, and the extra
    // octet behind the checksum must not spoil it.
    push(Bytes(data.begin(), data.begin() + 5));
    push(Bytes(data.begin() + 5, data.end()));
    carrierLost();
    // A good DATA message is acknowledged at once but reported to the client only when the centre
    // confirms with REL.
    EXPECT_EQ(statuses(), Lines{});
    EXPECT_EQ(transmit(), Frames{kAck});
    EXPECT_TRUE(timerRunning(0));

    receive(frame(0x14, {}));
    // The raw lines are read before statuses() is called, because that call empties the list.
    ASSERT_EQ(sent.size(), 2u);
    cJSON *ok = cJSON_Parse(sent[0].c_str());
    EXPECT_STREQ(tkRequestText(ok, "status"), "301 RX SMS OK");
    EXPECT_STREQ(tkRequestText(ok, "msgText"), "Gr\xC3\xBC\xC3\x9F" "e 5\xE2\x82\xAC");
    EXPECT_STREQ(tkRequestText(ok, "callingPartyNumber"), "4930123");
    EXPECT_STREQ(tkRequestText(ok, "jobId"), "r1");
    EXPECT_STREQ(tkRequestText(ok, "channelName"), "c1");
    EXPECT_STREQ(tkRequestText(ok, "cmdId"), "k");
    EXPECT_STREQ(tkRequestText(ok, "processId"), "P9");
    // The time comes from the clock, so only its length is compared: 27 characters, with
    // microseconds and a closing Z.
    EXPECT_EQ(strlen(tkRequestText(ok, "startTime")), strlen("2026-12-14T22:34:50.123456Z"));
    cJSON_Delete(ok);
    EXPECT_EQ(statuses(), (Lines{"301 RX SMS OK|", "105 OPERATION FINISHED|"}));
    EXPECT_FALSE(jobAlive());
    EXPECT_EQ(transmit(), Frames{});
}

TEST_F(SmsLayer, ReceiveJobFailures) {
    // The link frame itself is intact, but the address claims 11 digits and none follow. That
    // separates a decode error, answered with NACK, from a broken frame, answered with REL.
    Bytes undecodable = frame(0x11, {0x04, 0x0B});
    Bytes cut = frame(0x11, deliverPdu());
    // Takes away the checksum and the last two payload octets, so fewer octets arrive than the
    // length octet promises.
    cut.resize(cut.size() - 3);
    Bytes badSum = frame(0x11, deliverPdu());
    badSum.back() ^= 0x10;
    struct Case {
        const char *name;
        Bytes message;      // what the centre sends after our EST; empty: nothing, timer 0 fires
        Lines statuses;     // after the message
        Frames answer;      // what we send then
        Lines afterAnswer;  // after that has gone out
    };
    const Case kCases[] = {
        {"REL without DATA", kRel, {"300 RX SMS IN PROGRESS|410 Received REL without DATA", "105 OPERATION FINISHED|"},
         {}, {}},
        {"undecodable DATA", undecodable, {"300 RX SMS IN PROGRESS|414 Data decode error"}, {kNack}, {}},
        {"DATA cut short is not acknowledged", cut, {"300 RX SMS IN PROGRESS|412 Invalid cmd reveived"}, {kRel},
         {"105 OPERATION FINISHED|"}},
        {"DATA with a wrong checksum", badSum, {"300 RX SMS IN PROGRESS|412 Invalid cmd reveived"}, {kRel},
         {"105 OPERATION FINISHED|"}},
        {"ACK instead of DATA", kAck, {"300 RX SMS IN PROGRESS|412 Invalid cmd reveived"}, {kRel},
         {"105 OPERATION FINISHED|"}},
        {"no answer", {}, {"300 RX SMS IN PROGRESS|411 SMS protocol timeout"}, {kRel}, {"105 OPERATION FINISHED|"}},
    };
    int n = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string name = "recv" + std::to_string(n++);
        ASSERT_NE(open(name.c_str()), nullptr);
        command(R"({"command":"smsReceive","jobId":")" + name + R"(","channelName":")" + name + R"("})");
        fire(1);
        EXPECT_EQ(transmit(), Frames{kEst});
        sent.clear();
        // An empty message stands for a silent centre: nothing is pushed and timer 0 runs out
        // instead.
        if (c.message.empty())
            fire(0);
        else
            receive(c.message);
        EXPECT_EQ(statuses(), c.statuses);
        EXPECT_EQ(transmit(), c.answer);
        EXPECT_EQ(statuses(), c.afterAnswer);
        // NACK is the one answer here that keeps the job alive. The layer listens again, and the
        // REL that follows ends it with 105 alone, without a 301, since no message was accepted.
        if (c.answer == Frames{kNack}) {  // the centre releases after our NACK
            EXPECT_TRUE(timerRunning(0));
            receive(kRel);
            EXPECT_EQ(statuses(), Lines{"105 OPERATION FINISHED|"});
        }
        EXPECT_FALSE(jobAlive());
    }
}

TEST_F(SmsLayer, RequestsThatStartNoJob) {
    ASSERT_NE(open("c1"), nullptr);
    struct Case {
        const char *request;
        const char *status;
    };
    // The cases cover an unknown field, missing fields, a number of 26 digits, a channel that does
    // not exist, and an abort with no job running, which is answered without an error.
    const Case kCases[] = {
        {R"({"command":"smsSend","jobId":"a","channelName":"c1","unknown":1})", "100 IDLE|409 Command parsing error"},
        {R"({"command":"smsSend","jobId":"a"})", "100 IDLE|409 Command parsing error"},
        {R"({"command":"smsSend","jobId":"a","channelName":"c1","calledPartyNumber":"12345678901234567890123456"})",
         "100 IDLE|409 Command parsing error"},
        {R"({"command":"smsReceive","jobId":"a","channelName":"nowhere"})", "100 IDLE|400 Cannot create channel"},
        {R"({"command":"smsUserAbort","jobId":"a","channelName":"c1"})", "100 IDLE|"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.request);
        command(c.request);
        EXPECT_EQ(statuses(), Lines{c.status});
        EXPECT_FALSE(jobAlive());
        // A refused request must not leave an instance attached, because the same channel serves
        // the remaining cases.
        EXPECT_EQ(channel->upperInstance, nullptr);
    }
}

TEST_F(SmsLayer, UserAbortEndsARunningJobWithoutALineMessage) {
    ASSERT_NE(open("c1"), nullptr);
    command(R"({"command":"smsSend","jobId":"j","channelName":"c1","calledPartyNumber":"1","msgText":"x"})");
    // EST makes the layer queue its DATA message, and nothing is pulled before the abort, so the
    // abort meets a job with a block still waiting. It reports 100 IDLE and no 105.
    receive(kEst);
    command(R"({"command":"smsUserAbort","jobId":"j","channelName":"c1"})");
    EXPECT_EQ(statuses(), Lines{"100 IDLE|"});
    EXPECT_FALSE(jobAlive());
    EXPECT_TRUE(channel->ended);
    EXPECT_EQ(transmit(), Frames{});  // the queued DATA went with the session
    EXPECT_FALSE(timerRunning(0));
}

}  // namespace
}  // namespace tarvik
