/*
 * Drives the engine's transmit queue, receive push and flag and mode names against a fake layer
 * and a fake driver. Both fakes write what reaches them into one global record, which the fixture
 * resets along with a fresh channel before each of its tests. Transmit tests enqueue buffers,
 * consume them by seeking and compare the events the layer saw; the receive test pushes blocks and
 * compares lengths and driver ticks. A test sets the layer's answer in that record before the call
 * that triggers it.
 */
#include "engine/data_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/channel.h"
#include "engine/dispatch.h"
#include "runtime/my_malloc.h"
#include "tests/support/stderr_capture.h"

namespace tarvik {
namespace {

struct Events {
    std::vector<int> tx;
    std::vector<std::pair<uint64_t, int>> rx;  // event, length
    int stopped = 0;
    bool queueOnPull = false;
    int result = TK_LAYER_KEEP;
    TkChannel *channel = nullptr;
    int ticks = 0;
};
Events ev;

// The buffer is filled to its full size and goes to tkEnqueueTxData, which takes it over, so no
// test frees one itself.
TkDataBuffer *buffer(int mode, std::initializer_list<uint8_t> bytes) {
    TkDataBuffer *b = tkDataBufferAlloc(static_cast<int>(bytes.size()));
    memcpy(b->payload, bytes.begin(), bytes.size());
    b->fill = static_cast<int32_t>(bytes.size());
    b->mode = mode;
    return b;
}

int layerTx(void *, TkChannel *ch, int event) {
    ev.tx.push_back(event);
    if (event == TKTE_TX_PULL && ev.queueOnPull) tkEnqueueTxData(ch, buffer(TKM_RTP + 4, {1}));
    return ev.result;
}
int layerRx(void *, TkChannel *, uint64_t event, TkDataBuffer *b) {
    // The length is read before the free; a received buffer is the layer's to release.
    ev.rx.emplace_back(event, b->fill);
    tkDataBufferFree(b);
    return ev.result;
}
TkProtocolInterface layer = {.name = "FAKE", .keyName = "jobId", .TxMdmEvent = layerTx, .RxMdmEvent = layerRx};
int instance;

int64_t fakeTick(void *, int64_t) {
    ev.ticks++;
    return 20000;
}
int fakeCtrl(void *, int, DrvCtlParam *) { return 0; }
const TkMediaDriver fakeDriver = {.name = "fake", .Ctrl = fakeCtrl, .Tick = fakeTick};

int recordStop(void *, TkProtocolInterface *, void *) {
    ev.stopped++;
    return 0;
}

class DataPath : public testing::Test {
protected:
    void SetUp() override {
        ev = Events{};
        ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
        listInitHead(&ch->txQueue, nullptr, nullptr, nullptr);
        listInitHead(&ch->timers, nullptr, nullptr, nullptr);
        ch->driver = &fakeDriver;
        ch->driverHandle = &instance;
        tkRoot.stopSession = recordStop;
        ev.channel = ch;
    }
    void TearDown() override {
        // The queue head lies inside the channel, so buffers still queued must go before the
        // channel's own block does.
        tkFlushTxData(ch);
        my_free(ch, __func__, __LINE__);
        tkRoot.stopSession = nullptr;
    }
    TkChannel *ch;
};

TEST_F(DataPath, PullAndSeek) {
    TkPullData d{};
    TkPullResult r = tkMdmPullTx(ch, &d);
    EXPECT_EQ(r.mode, TKM_IDLE);
    EXPECT_EQ(d.fill, 0);
    EXPECT_EQ(d.payload, nullptr);

    tkEnqueueTxData(ch, buffer(TKM_RTP + 4, {1, 2, 3}));
    tkEnqueueTxData(ch, buffer(TKM_SILENCE, {9}));
    r = tkMdmPullTx(ch, &d);
    EXPECT_EQ(r.mode, TKM_RTP + 4);
    EXPECT_EQ(d.fill, 3);
    // Two of three bytes are consumed: the buffer stays at the head and the next pull shows offset
    // 2. Pulling alone removes nothing.
    tkMdmSeekTx(ch, 2);
    tkMdmPullTx(ch, &d);
    EXPECT_EQ(d.readOffset, 2);
    tkMdmSeekTx(ch, 5);  // overshoot: the buffer goes, nothing carries over
    r = tkMdmPullTx(ch, &d);
    EXPECT_EQ(r.mode, TKM_SILENCE);
    EXPECT_EQ(d.readOffset, 0);
    EXPECT_EQ(d.payload[0], 9);
    // This takes the single byte of the second buffer, so the next seek meets an empty queue.
    tkMdmSeekTx(ch, 1);
    tkMdmSeekTx(ch, 1);  // an empty queue is only logged
    EXPECT_EQ(ch->txQueue.count, 0);
}

// Blocks the tracking allocator still lists; they stay on its lists, so the leak checker never
// sees one left behind.
int liveBlocks() {
    StderrCapture capture;
    my_mallocPrint();
    const std::string report = capture.text();
    int blocks = 0;
    for (size_t at = report.find("unfreed memory"); at != std::string::npos; at = report.find("unfreed memory", at + 1))
        blocks++;
    return blocks;
}

// A layer hands its buffer over whatever the enqueue answers; one refused for want of a channel
// must not stay behind.
TEST_F(DataPath, EnqueueWithoutChannelFreesTheBuffer) {
    // The fixture's own channel is a tracked block too, so the test compares two counts instead of
    // expecting zero.
    const int before = liveBlocks();
    EXPECT_EQ(tkEnqueueTxData(nullptr, buffer(TKM_V23_ORIGINATE, {0x93, 0x00, 0x6D})), 1);
    EXPECT_EQ(liveBlocks(), before);
}

TEST_F(DataPath, TransmitEvents) {
    ASSERT_EQ(tkBeginSession(ch, &layer, &instance), 0);
    tkEnqueueTxData(ch, buffer(TKM_RTP + 4, {1}));
    // Seeking over the only byte empties the queue; the layer is asked for more and, as it queues
    // nothing, gets the underrun.
    tkMdmSeekTx(ch, 1);
    EXPECT_EQ(ev.tx, (std::vector<int>{TKTE_TX_PULL, TKTE_TX_UNDERRUN}));

    ev.tx.clear();
    ev.queueOnPull = true;  // a layer that queues inside the pull gets no underrun
    tkEnqueueTxData(ch, buffer(TKM_RTP + 4, {1}));
    tkMdmSeekTx(ch, 1);
    EXPECT_EQ(ev.tx, (std::vector<int>{TKTE_TX_PULL}));
    // What is left is the buffer queued inside the pull; the last part of the test consumes it.
    EXPECT_EQ(ch->txQueue.count, 1);
    EXPECT_EQ(ev.stopped, 0);

    ev.tx.clear();
    ev.queueOnPull = false;
    ev.result = TK_LAYER_FINISHED;  // finished in the pull: no underrun, the session stops
    tkMdmSeekTx(ch, 1);
    EXPECT_EQ(ev.tx, (std::vector<int>{TKTE_TX_PULL}));
    EXPECT_EQ(ev.stopped, 1);
}

TEST_F(DataPath, ReceiveBoundsAndSlaveTicks) {
    // One byte more than the longest accepted block, so the push of 8193 still points at memory
    // that exists.
    std::vector<uint8_t> block(8193, 0xD5);
    ch->settings.timing = TK_TIMING_SLAVE;
    tkMdmPushRx(ch, block.data(), 8192, tkRxEvent(TKRE_DATA, TKRS_RTP + 4));  // no layer: still ticks
    EXPECT_EQ(ev.ticks, 1);
    ASSERT_EQ(tkBeginSession(ch, &layer, &instance), 0);
    tkMdmPushRx(ch, block.data(), 8192, tkRxEvent(TKRE_DATA, TKRS_RTP + 4));
    tkMdmPushRx(ch, block.data(), 8193, tkRxEvent(TKRE_DATA, TKRS_RTP + 4));
    tkMdmPushRx(ch, block.data(), -1, 0);
    ASSERT_EQ(ev.rx.size(), 1u);
    EXPECT_EQ(ev.rx[0].second, 8192);
    EXPECT_EQ(ev.rx[0].first >> 32, static_cast<uint64_t>(TKRS_RTP + 4));
    // The push without a layer and the accepted one ticked; the lengths 8193 and -1 were refused
    // without a tick.
    EXPECT_EQ(ev.ticks, 2);
    ch->ended = 1;  // nothing reaches the layer of an ended channel; the session is stopped
    tkMdmPushRx(ch, block.data(), 10, 0);
    EXPECT_EQ(ev.rx.size(), 1u);
    EXPECT_EQ(ev.stopped, 1);
}

TEST(DataPathNames, FlagsText) {
    char buf[96];
    EXPECT_STREQ(tkFlagsText(0, buf, sizeof buf), "-");
    EXPECT_STREQ(tkFlagsText(TKF_HDLC | TKF_LONG_TRAIN, buf, sizeof buf), "hdlc|long-train");
    // The word for TKF_END_OF_MODE depends on its company: end/reset beside TEP here, plain end
    // beside break below.
    EXPECT_STREQ(tkFlagsText(TKF_TEP | TKF_END_OF_MODE, buf, sizeof buf), "tep|end/reset");
    EXPECT_STREQ(tkFlagsText(TKF_END_OF_MODE | TKF_BREAK | TKF_ATTENUATE, buf, sizeof buf),
                 "end|break|attenuate/retrain");
    EXPECT_STREQ(tkModeName(TKM_RTP + 7), "TKM_RTP");
    EXPECT_STREQ(tkModeName(TKM_V17_14400), "TKM_V17_14400");
}

}  // namespace
}  // namespace tarvik
