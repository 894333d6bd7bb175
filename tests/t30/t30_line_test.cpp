// The line primitives on a channel of a recording driver: the blocks they queue (mode, flags,
// payload), the receive modes they set, the V.21 collector's bound, and the exact T.38 test.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/channel.h"
#include "runtime/list.h"
#include "t30/t30_int.h"

namespace tarvik {
namespace {

// Checks what the fax line primitives leave on a channel: the blocks in its transmit queue and the
// receive modes set through a driver that only records them. The fixture gives each test a fresh
// job and an open channel, bound by setting t->channel. A test fills session fields, calls a
// primitive, then reads the result through queued(), which also empties the queue so that the next
// call is judged alone. The recorded modes are global, so open() clears them once the channel
// exists. The collector test runs the other way, feeding received bytes and events to
// handleV21Data and reading the job's v21 state.
std::vector<int> rxModes;
int handle;

// The address serves only as a non-null handle; none of the fakes reads through it.
void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &handle;
}
// Other control codes succeed without being recorded.
int fakeCtrl(void *, int code, DrvCtlParam *p) {
    if (code == DRVCTL_SET_RX_MODE) rxModes.push_back(p->value);
    return 0;
}
void fakeClose(void *) {}

int fakeCarriesT38(void *) { return 1; }

const TkMediaDriver kFake = {.name = "fake", .Open = fakeOpen, .Ctrl = fakeCtrl, .Close = fakeClose};
const TkMediaDriver kFakeT38 = {
    .name = "fake-t38", .Open = fakeOpen, .Ctrl = fakeCtrl, .Close = fakeClose, .CarriesT38 = fakeCarriesT38};
// The channel's driver name is matched by prefix: "g.711-test" gets kFake, "t.38-udptl" gets
// kFakeT38.
const TkMediaDriverEntry kDrivers[] = {{.prefix = "t.38-", .driver = &kFakeT38}, {.prefix = "g.711-", .driver = &kFake}};

struct Block {
    int mode, flags, speedUp;
    std::vector<uint8_t> bytes;
};

class T30Line : public testing::Test {
protected:
    // The driver table must be set before the channel is created by driver name. A failed
    // assertion returns from here only, leaving t->channel as it was.
    void open(const char *driverName) {
        tkSetMediaDrivers(kDrivers);
        MediaSettings settings{};
        channel = tkCreateChannel("line", "", 0, 0, driverName, TK_TIMING_SLAVE, &settings);
        ASSERT_NE(channel, nullptr);
        t->channel = channel;
        rxModes.clear();
    }
    void SetUp() override { open("g.711-test"); }
    void TearDown() override {
        tkDestroyChannel(channel);
        tkSetMediaDrivers({});
    }
    // The queued blocks, oldest first; the queue is emptied.
    std::vector<Block> queued() {
        std::vector<Block> out;
        for (auto *b = static_cast<TkDataBuffer *>(listGetFirst(&channel->txQueue)); b != nullptr;
             b = static_cast<TkDataBuffer *>(listGetNext(b))) {
            int fill = 0;
            uint8_t *data = tkDataBufferGetRdAddress(b, &fill);
            // The bytes are copied because the flush below empties the queue they are read from.
            out.push_back({tkDataBufferGetMode(b), tkDataBufferGetFlags(b), tkDataBufferGetSpeedUp(b),
                           std::vector<uint8_t>(data, data + fill)});
        }
        tkFlushTxData(channel);
        return out;
    }

    std::unique_ptr<T30Instance> t = std::make_unique<T30Instance>();
    TkChannel *channel = nullptr;
};

TEST_F(T30Line, SilenceAndTones) {
    sendSilence(t.get(), 3000);
    std::vector<Block> b = queued();
    // Silence is cut into blocks of 100 ms, 3000 / 100 = 30, and the payload counts units of 25
    // ms: 100 / 25 = 4.
    ASSERT_EQ(b.size(), 30u);
    for (const Block &x : b) EXPECT_EQ(x.bytes, std::vector<uint8_t>{4});
    sendSilence(t.get(), 110);
    b = queued();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].bytes, std::vector<uint8_t>{4});
    // The 10 ms left over still get a block of their own, though 10 / 25 truncates to 0.
    EXPECT_EQ(b[1].bytes, std::vector<uint8_t>{0});
    EXPECT_EQ(b[1].mode, TKM_SILENCE);
    t->session.speedUp = 300000;
    sendTone(t.get(), 2100, 12, 0, 255, 3000);
    b = queued();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].mode, TKM_DUALTONE);
    EXPECT_EQ(b[0].speedUp, 300000);
    // A tone is not split: its last byte holds the whole duration, 3000 / 25 = 120.
    EXPECT_EQ(b[0].bytes, (std::vector<uint8_t>{0xA2, 12, 0, 255, 120}));
}

TEST_F(T30Line, TrainingByModemAndRate) {
    struct Case {
        int modem, rate, mode, flags, bytes;
    };
    // The training check is 1.5 s of zero bits, so bytes = rate * 1.5 / 8: 14400 gives 2700. The
    // last two rows pair a modem with a rate it lacks: the mode falls back to TKM_IDLE, while the
    // length still follows the rate.
    const Case cases[] = {
        {0, 2400, TKM_V27_2400, 0x11, 450},    {1, 4800, TKM_V27_4800, 0x11, 900},
        {2, 7200, TKM_V29_7200, 0x10, 1350},   {2, 9600, TKM_V29_9600, 0x10, 1800},
        {3, 7200, TKM_V17_7200, 0x11, 1350},   {3, 9600, TKM_V17_9600, 0x11, 1800},
        {3, 12000, TKM_V17_12000, 0x11, 2250}, {3, 14400, TKM_V17_14400, 0x11, 2700},
        {2, 14400, TKM_IDLE, 0x10, 2700},      {3, 4800, TKM_IDLE, 0x11, 900},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.modem << "/" << c.rate);
        t->session.modem = c.modem;
        t->session.rate = c.rate;
        sendTcf(t.get());
        std::vector<Block> b = queued();
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].mode, c.mode);
        EXPECT_EQ(b[0].flags, c.flags);
        EXPECT_EQ(b[0].bytes, std::vector<uint8_t>(static_cast<size_t>(c.bytes), 0));
    }
}

TEST_F(T30Line, PageAfterSilenceWithV21Armed) {
    t->session.modem = 3;
    t->session.rate = 14400;
    // Both counters start non-zero so that the zeros checked below prove the page send resets
    // them.
    t->session.mpsSent = 1;
    t->session.retryCount = 2;
    const uint8_t page[] = {0x00, 0x10, 0x01};
    sendNonEcmFaxPage(t.get(), page, sizeof page);
    std::vector<Block> b = queued();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].mode, TKM_SILENCE);
    // 75 ms of silence: 75 / 25 = 3.
    EXPECT_EQ(b[0].bytes, std::vector<uint8_t>{3});
    EXPECT_EQ(b[1].mode, TKM_V17_14400);
    EXPECT_EQ(b[1].flags, TKF_END_OF_MODE);
    EXPECT_EQ(b[1].bytes, std::vector<uint8_t>(page, page + 3));
    // Exactly one mode change: the sender listens for the V.21 answer to its page.
    EXPECT_EQ(rxModes, std::vector<int>{TKM_V21_C2});
    EXPECT_EQ(t->session.mpsSent, 0);
    EXPECT_EQ(t->session.retryCount, 0);
}

TEST_F(T30Line, FramesCarryTheXBitAndTheirFlags) {
    strcpy(t->command.csid, "12");
    t->command.bps = 14400;
    t->command.ecm = 1;
    t->command.coding2D = 1;
    t->command.fineResolution = 1;
    sendNsfCsiDis(t.get());
    std::vector<Block> b = queued();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].flags, 0x05);
    // Address, control and frame type bytes, then the 20 characters of the identification: 3 + 20
    // = 23.
    EXPECT_EQ(b[0].bytes.size(), 23u);
    EXPECT_EQ(b[1].flags, 0x14);
    EXPECT_EQ(b[1].bytes, (std::vector<uint8_t>{0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x22}));
    // Sending a DIS also sets the mask for received frames; the X bit of our own frames is the
    // separate txXBit, set below.
    EXPECT_EQ(t->v21.xMask, 0x80);
    EXPECT_EQ(t->session.disCount, 1);

    t->session.txXBit = 0x80;  // a DIS was decoded: our frames carry the X bit
    sendMcf(t.get());
    b = queued();
    ASSERT_EQ(b.size(), 2u);
    // MCF is 0x31, and with the X bit 0x31 | 0x80 = 0xB1.
    EXPECT_EQ(b[1].bytes, (std::vector<uint8_t>{0xFF, 0xC8, 0xB1}));
    // A lone frame is both first and last of its burst, so it has the flags of both frames above:
    // 0x05 | 0x14 = 0x15.
    EXPECT_EQ(b[1].flags, 0x15);
    EXPECT_EQ(b[1].mode, TKM_V21_C2);

    t->session.speedUp = 500000;
    sendDcn(t.get());
    b = queued();
    ASSERT_EQ(b.size(), 6u);  // 75 ms, DCN, 400 ms
    EXPECT_EQ(b[1].bytes, (std::vector<uint8_t>{0xFF, 0xC8, 0xDF}));
    // The DCN block is queued with speed-up 0 although the session asks for 500000; the tone block
    // above took the session's value.
    EXPECT_EQ(b[1].speedUp, 0);
}

TEST_F(T30Line, CollectorKeepsAFinalFrameAndBoundsItsBuffer) {
    // A frame already begun (no timer is started for it).
    t->v21.len = 3;
    // Control byte 0xC0 marks a non-final frame; 0xC8, used in the DIS below, marks the final one.
    const uint8_t start[3] = {0xFF, 0xC0, 0x02};
    memcpy(t->v21.frame, start, 3);
    // 3 + 61 = 64 fills the collector exactly to its bound.
    std::vector<uint8_t> more(61, 0x04);
    t->rxData = more.data();
    t->rxLen = 61;
    handleV21Data(t.get(), T30_EV_DATA);
    EXPECT_EQ(t->v21.len, 64);
    uint8_t extra = 0x55;
    t->rxData = &extra;
    t->rxLen = 1;
    handleV21Data(t.get(), T30_EV_DATA);  // a 65th byte is dropped
    EXPECT_EQ(t->v21.len, 64);
    t->rxLen = 0;
    handleV21Data(t.get(), T30_EV_FRAME_OK);
    EXPECT_EQ(t->v21.frameComplete, 1);
    // A non-final CSI is dropped when the next frame's bytes come; the DIS then completes.
    const uint8_t dis[7] = {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x22};
    t->rxData = const_cast<uint8_t *>(dis);
    t->rxLen = 7;
    handleV21Data(t.get(), T30_EV_DATA);
    // 7 and not 64: the finished non-final frame was replaced, not appended to.
    EXPECT_EQ(t->v21.len, 7);
    t->rxLen = 0;
    handleV21Data(t.get(), T30_EV_FRAME_OK);
    // A final frame stays pending: later bytes are not stored.
    t->rxData = const_cast<uint8_t *>(dis);
    t->rxLen = 3;
    handleV21Data(t.get(), T30_EV_DATA);
    // Appending would give 10 and starting over 3; 7 shows that the pending frame was left alone.
    EXPECT_EQ(t->v21.len, 7);
    EXPECT_EQ(t->v21.frameComplete, 1);
    EXPECT_EQ(t->v21.finalFrame, 1);
}

// Which names carry T.38 is the driver's to say (tests/media/t38_driver_test.cpp).
TEST_F(T30Line, T38IsWhatTheDriverSays) {
    EXPECT_EQ(t38Used(t.get()), 0);
    // open() overwrites the channel pointer, so the one from SetUp must be destroyed first;
    // TearDown takes care of the second.
    tkDestroyChannel(channel);
    open("t.38-udptl");
    EXPECT_EQ(t38Used(t.get()), 1);
}

}  // namespace
}  // namespace tarvik
