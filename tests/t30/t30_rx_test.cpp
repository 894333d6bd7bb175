// The receiving side of the T.30 machine driven event by event on a channel of a recording
// driver, with the real page worker writing into a temporary folder: the training check, the
// judgement of pages without ECM, the answers to PPS, and the length checks of ECM frames. The
// frames we answer with are read back from the transmit queue, the statuses from the control
// stream. Where what a T.38 caller sends matters, its datagrams reach the job through the T.38
// driver's receive path.

#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/channel.h"
#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "engine/timers.h"
#include "engine/tk_job.h"
#include "runtime/json.h"
#include "runtime/list.h"
#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"
#include "media/t38_driver.h"
#include "t30/t30.h"
#include "t30/t30_int.h"
#include "tests/faxdoc/support/pdf_fixture.h"
#include "tests/media/support/t38_settings.h"
#include "tests/media/support/udptl_forms.h"
#include "tests/support/kept_outputs.h"

namespace tarvik {
namespace {

int handle;
void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &handle;
}
int fakeCtrl(void *, int, DrvCtlParam *) { return 0; }
void fakeClose(void *) {}
const TkMediaDriver kFake = {.name = "fake", .Open = fakeOpen, .Ctrl = fakeCtrl, .Close = fakeClose};
const TkMediaDriverEntry kDrivers[] = {{.prefix = "g.711-", .driver = &kFake}};

// "status/errorText" of every status line sent, and the lines themselves.
std::vector<std::string> statuses;
std::vector<std::string> statusLines;
int captureStatus(void *, const char *text) {
    statusLines.push_back(text);
    cJSON *o = cJSON_Parse(text);
    if (o == nullptr) return 0;
    const cJSON *s = cJSON_GetObjectItem(o, "status");
    const cJSON *e = cJSON_GetObjectItem(o, "errorText");
    statuses.push_back(std::string(s != nullptr && s->valuestring ? s->valuestring : "") + "/" +
                       (e != nullptr && e->valuestring ? e->valuestring : ""));
    cJSON_Delete(o);
    return 0;
}

using Bytes = std::vector<uint8_t>;

// MH page data, first bit on the line in the most significant place.
class MhPage {
public:
    void white() { eol(), put(0b010011011, 9), put(0b00110101, 8); }  // make-up 1728, white 0
    // A white run past the width: the decoder counts the line as an error.
    void error() { eol(), put(0b010011011, 9), put(0b000111, 6); }
    void rtc() {
        for (int i = 0; i < 6; i++) eol();
    }
    Bytes bytes() const {
        Bytes out = bytes_;
        if (bits_ > 0) out.push_back(static_cast<uint8_t>(acc_ << (8 - bits_)));
        return out;
    }

private:
    void eol() { put(1, 12); }
    void put(uint32_t code, int n) {
        for (int i = n - 1; i >= 0; i--) {
            acc_ = static_cast<uint8_t>((acc_ << 1) | ((code >> i) & 1));
            if (++bits_ == 8) {
                bytes_.push_back(acc_);
                bits_ = 0;
                acc_ = 0;
            }
        }
    }
    Bytes bytes_;
    uint8_t acc_ = 0;
    int bits_ = 0;
};

// `lines` lines with the error lines at the given numbers (from 0), and RTC when asked.
Bytes mhPage(int lines, const std::vector<int> &errorsAt, bool rtc = true) {
    MhPage p;
    for (int i = 0; i < lines; i++) {
        bool bad = false;
        for (int e : errorsAt) bad = bad || e == i;
        if (bad) p.error();
        else p.white();
    }
    if (rtc) p.rtc();
    return p.bytes();
}

std::vector<int> run(int from, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; i++) v.push_back(from + i);
    return v;
}

// DCS of 14400 bit/s (V.17) from a sender that saw our DIS (X bit set).
Bytes dcs(bool fine, bool ecm, int frameSize = 256) {
    Bytes f = {0xFF, 0xC8, 0xC1, 0x00, static_cast<uint8_t>(0x04 | (fine ? 0x02 : 0)), 0x1E};
    if (ecm) {
        f[5] |= 0x01;
        f.push_back(static_cast<uint8_t>(0x20 | (frameSize == 64 ? 0x10 : 0)));
    }
    return f;
}

Bytes fcd(int number, const Bytes &data) {
    Bytes f(4 + data.size());
    f[0] = 0xFF;
    f[1] = 0xC0;
    f[2] = 0x60;
    f[3] = swap_table[number];
    std::copy(data.begin(), data.end(), f.begin() + 4);
    return f;
}

Bytes pps(uint8_t post, int page, int block, int lastFrame) {
    return {0xFF, 0xC8, 0xFD, post, swap_table[page], swap_table[block], swap_table[lastFrame]};
}

// The job's timers on a clock of the test's: they run only when the test moves it on. However
// the test ends, they go back to libuv with none pending.
int64_t testClockUs;
class TestClock {
public:
    explicit TestClock(TkChannel *&channel) : channel_(channel) {
        testClockUs = 1000000000;
        tkSetManualTime([] { return testClockUs; });
    }
    ~TestClock() {
        tkStopAllSessionTimers(channel_);
        tkSetManualTime(nullptr);
    }
    TestClock(const TestClock &) = delete;
    TestClock &operator=(const TestClock &) = delete;
    // Moves the clock on by `ms` in steps of 10 ms, running the timers due and, before each step,
    // the worker jobs pending, so that a page worker is never polled in vain.
    void advanceMs(int ms) {
        for (int i = 0; i < ms / 10; i++) {
            while (tkJobsPending() > 0) uv_run(uv_default_loop(), UV_RUN_ONCE);
            testClockUs += 10000;
            (void)tkRunDueTimers();
        }
    }

private:
    TkChannel *&channel_;
};

class T30Rx : public testing::Test {
protected:
    void SetUp() override {
        tkSetMediaDrivers(kDrivers);
        saved_ = tkRoot.send;
        tkRoot.send = captureStatus;
        statuses.clear();
        statusLines.clear();
        char tmpl[] = "/tmp/t30_rx_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        MediaSettings settings{};
        channel_ = tkCreateChannel("rx", "", 0, 0, "g.711-test", TK_TIMING_SLAVE, &settings);
        ASSERT_NE(channel_, nullptr);
        T30Command &c = t->command;
        strcpy(c.channelName, "rx");
        strcpy(c.jobId, "job");
        snprintf(c.imagePath, sizeof c.imagePath, "%s", dir_.c_str());
        c.command = T30_CMD_RECEIVE;
        c.bps = 14400;
        c.coding2D = c.ecm = c.fineResolution = 1;
        c.maxCompression = T30_T6_MMR;
        t->maxConsecutiveErrors = 5;
        t->maxErrorPercentage = 5;
        t->ecmRx.ppsFrameCount = -1;
    }
    void TearDown() override {
        t30DestroyWorkers(t.get());
        if (t->channel != nullptr) (void)tkEndSession(t->channel, t.get());
        tkDestroyChannel(channel_);
        while (uv_run(uv_default_loop(), UV_RUN_NOWAIT) != 0) {
        }
        tkSetMediaDrivers({});
        tkRoot.send = saved_;
        const std::string keptDir = kept::folder("rx");
        kept::lines(keptDir, "job.status", statusLines);
        kept::files(keptDir, dir_);
        std::filesystem::remove_all(dir_);
    }

    // A new job on a new channel and folder, for the next case of a table.
    void renew() {
        TearDown();
        t = std::make_unique<T30Instance>();
        SetUp();
    }

    void ev(int event, const Bytes &bytes = {}, int signal = 0) {
        Bytes copy = bytes;
        t->rxData = copy.empty() ? nullptr : copy.data();
        t->rxLen = static_cast<int32_t>(copy.size());
        t->rxSignal = signal;
        (void)t30sm(t.get(), event);
        t->rxData = nullptr;
        t->rxLen = 0;
    }
    // One V.21 frame, then the carrier loss that has it acted upon.
    void frame(const Bytes &bytes) {
        ev(T30_EV_FLAGS, {}, TKRS_V21);
        ev(T30_EV_FRAME_OK, bytes);
        ev(T30_EV_CARRIER_LOST);
    }
    // The FCFs of the V.21 frames queued since the last call (the queue is emptied).
    std::vector<Bytes> sentFrames() {
        std::vector<Bytes> out;
        for (auto *b = static_cast<TkDataBuffer *>(listGetFirst(&channel_->txQueue)); b != nullptr;
             b = static_cast<TkDataBuffer *>(listGetNext(b))) {
            if (tkDataBufferGetMode(b) != TKM_V21_C2) continue;
            int fill = 0;
            uint8_t *d = tkDataBufferGetRdAddress(b, &fill);
            out.emplace_back(d, d + fill);
        }
        tkFlushTxData(channel_);
        return out;
    }
    // Milliseconds of silence queued before the first V.21 frame (the queue is kept).
    int pauseBeforeFrame() {
        int ms = 0;
        for (auto *b = static_cast<TkDataBuffer *>(listGetFirst(&channel_->txQueue)); b != nullptr;
             b = static_cast<TkDataBuffer *>(listGetNext(b))) {
            if (tkDataBufferGetMode(b) == TKM_V21_C2) break;
            if (tkDataBufferGetMode(b) == TKM_SILENCE) ms += 25 * *tkDataBufferGetRdAddress(b, nullptr);
        }
        return ms;
    }
    int lastFcf() {
        std::vector<Bytes> f = sentFrames();
        return f.empty() || f.back().size() < 3 ? -1 : f.back()[2];
    }
    // Runs the loop (the worker and the poll timer) until the state leaves `state`.
    void runWhile(int state) {
        for (int i = 0; i < 2000 && t->state == state; i++) uv_run(uv_default_loop(), UV_RUN_ONCE);
    }

    // From "faxReceive" to the training check after the DCS.
    // The job started, CED, CSI and DIS sent: waiting for the DCS, with nothing sent or said
    // kept from before.
    void toDcs() {
        ASSERT_EQ(t30sm(t.get(), T30_CMD_RECEIVE), 0);
        ev(T30_EV_TX_UNDERRUN);  // CED sent: CSI and DIS
        ev(T30_EV_TX_UNDERRUN);  // DIS sent
        ASSERT_EQ(t->state, T30_ST_RX_WAIT4DCS);
        (void)sentFrames();
        statuses.clear();
    }
    void toTcf(const Bytes &dcsFrame) {
        toDcs();
        frame(dcsFrame);
        ASSERT_EQ(t->state, T30_ST_RX_WAIT4TCF);
        (void)sentFrames();
    }
    // A good training, CFR sent: waiting for the page.
    void toCfr(const Bytes &dcsFrame) {
        toTcf(dcsFrame);
        ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
        ev(T30_EV_DATA, Bytes(2400, 0));
        ev(T30_EV_CARRIER_LOST);
        ASSERT_EQ(t->state, T30_ST_RX_HIGHSPEED);
        ASSERT_EQ(lastFcf(), 0x21);
        ev(T30_EV_TX_UNDERRUN);
    }
    // The same, and the page carrier up.
    void toPage(const Bytes &dcsFrame) {
        toCfr(dcsFrame);
        ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
    }
    // A good first page without ECM, its MPS answered with MCF: waiting for the second page.
    void firstPageConfirmedAfterMps() {
        toPage(dcs(true, false));
        ev(T30_EV_DATA, mhPage(100, {}));
        ev(T30_EV_CARRIER_LOST);
        frame({0xFF, 0xC8, 0xF2});
        runWhile(T30_ST_RX_WAIT4EOPEOM);
        ASSERT_EQ(lastFcf(), 0x31);
        ASSERT_EQ(t->state, T30_ST_RX_HIGHSPEED);
    }
    void ecmFrames(const std::vector<Bytes> &frames) {
        for (const Bytes &f : frames) ev(T30_EV_FRAME_OK, f);
        for (int i = 0; i < 3; i++) ev(T30_EV_FRAME_OK, {0xFF, 0xC0, 0x61});
        ev(T30_EV_CARRIER_LOST);
        ASSERT_EQ(t->state, T30_ST_RX_WAIT4PPS);
    }
    // A page of up to two ECM frames' worth, then the end of its carrier: with ECM the frames of
    // one block, without it plain page data.
    void pageData(const Bytes &page, bool ecm) {
        if (!ecm) {
            ev(T30_EV_DATA, page);
            ev(T30_EV_CARRIER_LOST);
            return;
        }
        ASSERT_GT(page.size(), 256u);
        ASSERT_LE(page.size(), 512u);
        ecmFrames({fcd(0, Bytes(page.begin(), page.begin() + 256)), fcd(1, Bytes(page.begin() + 256, page.end()))});
    }

    std::unique_ptr<T30Instance> t = std::make_unique<T30Instance>();
    TkChannel *channel_ = nullptr;
    std::string dir_;
    TkSendFn saved_ = nullptr;
};

TEST_F(T30Rx, TrainingCheckCountsZeroBytesAndStrayBytes) {
    struct Case {
        const char *name;
        int zeros;                                   // zero bytes after the stray ones
        std::vector<std::pair<int, uint8_t>> stray;  // (count from 1, byte) before the zeros
        int fcf;
    };
    const Case cases[] = {
        {"2341 zero bytes, 2 stray bytes", 2341, {{40, 0x55}, {41, 0x55}}, 0x21},
        {"2340 zero bytes", 2340, {{40, 0x55}, {41, 0x55}}, 0x22},
        {"3 stray bytes", 2341, {{40, 0x55}, {41, 0x55}, {42, 0x55}}, 0x22},
        {"0xFF in the first 159 bytes", 2341, {{31, 0xFF}, {100, 0xFF}, {158, 0xFF}, {159, 0xFF}}, 0x21},
        {"0xFF from byte 160 counts", 2341, {{160, 0xFF}, {161, 0xFF}, {162, 0xFF}}, 0x22},
        {"the first 30 bytes never count", 2341, {{1, 0x55}, {15, 0xFF}, {30, 0x01}}, 0x21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toTcf(dcs(true, false));
        ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
        const int strayEnd = c.stray.back().first;
        Bytes first(static_cast<size_t>(strayEnd), 0);
        int zerosBefore = 0;
        for (int i = 0; i < strayEnd; i++) {
            bool stray = false;
            for (const auto &s : c.stray) stray = stray || s.first == i + 1;
            if (!stray) zerosBefore++;
        }
        for (const auto &s : c.stray) first[static_cast<size_t>(s.first - 1)] = s.second;
        ev(T30_EV_DATA, first);
        ev(T30_EV_DATA, Bytes(static_cast<size_t>(c.zeros - zerosBefore), 0));
        ev(T30_EV_CARRIER_LOST);
        // The answer follows the training after one pause of 75 ms, as every other answer.
        EXPECT_EQ(pauseBeforeFrame(), 75);
        EXPECT_EQ(lastFcf(), c.fcf);
        EXPECT_EQ(t->state, c.fcf == 0x21 ? T30_ST_RX_HIGHSPEED : T30_ST_RX_WAIT4DCS);
        EXPECT_EQ(statuses.back(), "304 RX TCF/");
    }
}

TEST_F(T30Rx, PageWithoutEcmJudgedOnItsOwnStatistics) {
    struct Case {
        const char *name;
        bool fine;
        Bytes page;
        int fcf;  // MCF or RTN
        int totalLines, errorLines;
    };
    const Case cases[] = {
        {"fine, 9 consecutive error lines", true, mhPage(200, run(50, 9)), 0x31, 200, 9},
        {"standard, 9 consecutive error lines", false, mhPage(200, run(50, 9)), 0x32, 200, 9},
        {"5 of 100 lines bad", true, mhPage(100, {10, 20, 30, 40, 50}), 0x31, 100, 5},
        {"6 of 100 lines bad", true, mhPage(100, {10, 20, 30, 40, 50, 60}), 0x32, 100, 6},
        {"no RTC", true, mhPage(100, {}, false), 0x32, 100, 1},
        {"no page data at all", true, {}, 0x32, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toPage(dcs(c.fine, false));
        if (!c.page.empty()) ev(T30_EV_DATA, c.page);
        ev(T30_EV_CARRIER_LOST);
        ASSERT_EQ(t->state, T30_ST_RX_WAIT4EOPEOM);
        // The EOP comes at once: the answer waits for the worker's statistics of this page.
        frame({0xFF, 0xC8, 0xF4});
        runWhile(T30_ST_RX_WAIT4EOPEOM);
        EXPECT_EQ(t->workers.pageStats.totalLines, c.totalLines);
        EXPECT_EQ(t->workers.pageStats.errorLines, c.errorLines);
        EXPECT_EQ(lastFcf(), c.fcf);
        if (c.fcf == 0x31) {
            EXPECT_EQ(t->state, T30_ST_RX_WAIT4RXEND);
            EXPECT_EQ(t->status.pagesCompleted, 1);
            ev(T30_EV_TX_UNDERRUN);
            EXPECT_EQ(statuses.back(), "306 RX END OK/");
            frame({0xFF, 0xC8, 0xDF});
            EXPECT_EQ(t->state, T30_ST_OPERATION_FINISHED);
        } else {
            EXPECT_EQ(t->state, T30_ST_RX_WAIT4DCN);
            EXPECT_EQ(t->status.pagesCompleted, 0);
            EXPECT_EQ(statuses.back(), "308 RX PAGE ERROR/408 Received Page bad");
        }
    }
}

// Without ECM, a caller that falls silent mid-page (no carrier loss over T.38) ends the page
// with T2 instead of leaving the job waiting.
TEST_F(T30Rx, SilenceMidPageEndsThePage) {
    toPage(dcs(true, false));
    ev(T30_EV_DATA, Bytes(100, 0));
    ASSERT_EQ(tkStopTimer(channel_, T30_TIMER_T2), 0);  // it ran, started by the data
    ev(static_cast<int>(TK_EVENT_TIMER_BASE) + T30_TIMER_T2);
    EXPECT_EQ(statuses.back(), "307 RX END ERROR/408 Received Page bad");
    EXPECT_EQ(t->state, T30_ST_SENTDCN);
}

TEST_F(T30Rx, SecondPageAfterMpsIsJudgedAlone) {
    firstPageConfirmedAfterMps();
    // The second page never ends with RTC: the first page's good figures must not save it.
    ev(T30_EV_TX_UNDERRUN);
    ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
    ev(T30_EV_DATA, mhPage(100, {}, false));
    ev(T30_EV_CARRIER_LOST);
    frame({0xFF, 0xC8, 0xF4});
    runWhile(T30_ST_RX_WAIT4EOPEOM);
    EXPECT_EQ(t->workers.pageStats.pageNumber, 2);
    EXPECT_EQ(lastFcf(), 0x32);
    EXPECT_EQ(t->status.pagesCompleted, 1);
}

TEST_F(T30Rx, PpsAnswers) {
    const Bytes data(256, 0x00);
    // Frames 0 to 9 of a block but frame 4; the PPS names frame 9 as the last.
    toPage(dcs(true, true));
    std::vector<Bytes> frames;
    for (int i = 0; i < 10; i++)
        if (i != 4) frames.push_back(fcd(i, data));
    ecmFrames(frames);
    frame(pps(0x00, 0, 0, 9));
    std::vector<Bytes> sent = sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &ppr = sent[0];
    ASSERT_EQ(ppr.size(), 35u);
    EXPECT_EQ(ppr[2] & 0x7F, 0x3D);
    EXPECT_EQ(ppr[3], 0x08);  // frame 4
    EXPECT_EQ(ppr[4], 0x3F);  // frames 10 to 15 and on
    for (size_t i = 5; i < 35; i++) EXPECT_EQ(ppr[i], 0xFF);
    EXPECT_EQ(t->state, T30_ST_RX_HIGHSPEED);
    EXPECT_EQ(t->status.ecmErrorBlocks, 1);
    EXPECT_EQ(t->status.ecmRetransmissions, 1);

    // Frame 4 again, the same PPS: the block is complete.
    ev(T30_EV_TX_UNDERRUN);
    ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
    ecmFrames({fcd(4, data)});
    frame(pps(0x00, 0, 0, 9));
    EXPECT_EQ(lastFcf(), 0x31);
    EXPECT_EQ(t->state, T30_ST_RX_HIGHSPEED);
    EXPECT_EQ(t->ecmRx.mcfSent, 1);
    // The block's ten frames count although the page goes on.
    EXPECT_EQ(t->status.ecmTotalBlocks, 10);

    // The MCF was lost: the sender repeats the PPS and gets MCF again.
    ev(T30_EV_TX_UNDERRUN);
    frame(pps(0x00, 0, 0, 9));
    EXPECT_EQ(lastFcf(), 0x31);
    EXPECT_EQ(t->state, T30_ST_RX_HIGHSPEED);
    EXPECT_EQ(t->status.ecmTotalBlocks, 10);

    // The next block must be block 1 of the page; block 5 ends the reception.
    ev(T30_EV_TX_UNDERRUN);
    ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
    ecmFrames({fcd(0, data)});
    frame(pps(0x00, 0, 5, 0));
    EXPECT_EQ(statuses.back(), "307 RX END ERROR/408 Received Page bad");
    EXPECT_EQ(lastFcf() & 0x7F, 0x5F);
    EXPECT_EQ(t->state, T30_ST_SENTDCN);
}

TEST_F(T30Rx, BrokenPprMakesTheCallerRepeatItsPps) {
    t->pprDropCount = 1;
    toPage(dcs(true, true));
    ecmFrames({fcd(0, Bytes(256, 0)), fcd(2, Bytes(10, 0))});
    frame(pps(0xF4, 0, 0, 2));
    std::vector<Bytes> sent = sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Bytes{0xFF});  // one byte: no PPR the caller can read
    EXPECT_EQ(t->status.ecmRetransmissions, 0);
    EXPECT_EQ(t->state, T30_ST_RX_HIGHSPEED);
    // The caller repeats its PPS: a V.21 signal that stays, then the frame.
    ev(T30_EV_TX_UNDERRUN);
    ev(T30_EV_SIGNAL, {}, TKRS_V21);
    ev(static_cast<int>(TK_EVENT_TIMER_BASE) + T30_TIMER_SWITCH_TO_V21);
    ASSERT_EQ(t->state, T30_ST_RX_WAIT4PPS);
    frame(pps(0xF4, 0, 0, 2));
    sent = sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 35u);
    EXPECT_EQ(sent[0][3], 0x5F);  // frame 1, and 3 on after the last
    EXPECT_EQ(t->status.ecmRetransmissions, 1);
    EXPECT_EQ(t->status.ecmErrorBlocks, 1);
}

TEST_F(T30Rx, EcmFrameLengthsCheckedWhateverCarriedTheBytes) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, Bytes>> events;  // (event, bytes) for frame 0
        bool stored;
        int frameSize = 64;
    };
    const Bytes full = fcd(0, Bytes(64, 0x11));
    Bytes tooLong = fcd(0, Bytes(65, 0x11));
    const Bytes big = fcd(0, Bytes(262, 0x11));
    const Case cases[] = {
        {"256 + 6 bytes, the last ones past the buffer", {{T30_EV_DATA, Bytes(big.begin(), big.begin() + 250)},
                                                          {T30_EV_DATA, Bytes(big.begin() + 250, big.end())},
                                                          {T30_EV_FRAME_OK, {}}},
         false, 256},
        {"64 bytes with the frame end", {{T30_EV_FRAME_OK, full}}, true},
        {"64 bytes in data events", {{T30_EV_DATA, Bytes(full.begin(), full.begin() + 30)},
                                     {T30_EV_DATA, Bytes(full.begin() + 30, full.end())}, {T30_EV_FRAME_OK, {}}},
         true},
        {"65 bytes with the frame end", {{T30_EV_FRAME_OK, tooLong}}, false},
        {"65 bytes in data events", {{T30_EV_DATA, tooLong}, {T30_EV_FRAME_OK, {}}}, false},
        {"65 bytes split", {{T30_EV_DATA, Bytes(tooLong.begin(), tooLong.begin() + 60)},
                            {T30_EV_FRAME_OK, Bytes(tooLong.begin() + 60, tooLong.end())}},
         false},
        {"header only", {{T30_EV_FRAME_OK, {0xFF, 0xC0, 0x60, 0x00}}}, false},
        {"no frame number", {{T30_EV_FRAME_OK, {0xFF, 0xC0, 0x60}}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toPage(dcs(true, true, c.frameSize));
        ASSERT_EQ(t->session.ecmFrameSize, c.frameSize);
        for (const auto &e : c.events) ev(e.first, e.second);
        ecmFrames({fcd(1, Bytes(10, 0x22))});
        EXPECT_EQ(t->ecmRx.frameLens[0], c.stored ? 64 : 0);
        EXPECT_EQ(t->ecmRx.frameLens[1], 10);
        if (c.stored) {
            EXPECT_EQ(t->ecmRx.block[0][63], 0x11);
        }
        // Frame 1 at its place: nothing of frame 0 spilled over it.
        EXPECT_EQ((&t->ecmRx.block[0][0])[c.frameSize], 0x22);
        frame(pps(0x00, 0, 0, 1));
        EXPECT_EQ(lastFcf(), c.stored ? 0x31 : 0x3D);
    }
}

TEST_F(T30Rx, EcmPageThatCannotBeStoredIsBad) {
    toPage(dcs(true, true));
    // Bytes without a single EOL: no page the decoder can store.
    ecmFrames({fcd(0, Bytes(256, 0xFF)), fcd(1, Bytes(100, 0xFF))});
    frame(pps(0xF4, 0, 0, 1));
    ASSERT_EQ(t->state, T30_ST_RX_WAIT4RXPAGE);
    runWhile(T30_ST_RX_WAIT4RXPAGE);
    EXPECT_EQ(t->workers.pageStats.pageStored, 0);
    EXPECT_EQ(statuses.back(), "307 RX END ERROR/408 Received Page bad");
    EXPECT_EQ(t->status.pagesCompleted, 0);
    EXPECT_EQ(t->state, T30_ST_SENTDCN);
}

TEST_F(T30Rx, EcmPageStoredAndConfirmed) {
    toPage(dcs(true, true));
    const Bytes page = mhPage(300, {});
    std::vector<Bytes> frames;
    for (size_t at = 0, n = 0; at < page.size(); at += 256, n++)
        frames.push_back(fcd(static_cast<int>(n), Bytes(page.begin() + static_cast<long>(at),
                                                        page.begin() + static_cast<long>(std::min(at + 256, page.size())))));
    ecmFrames(frames);
    frame(pps(0xF4, 0, 0, static_cast<int>(frames.size()) - 1));
    runWhile(T30_ST_RX_WAIT4RXPAGE);
    EXPECT_EQ(lastFcf(), 0x31);
    EXPECT_EQ(t->workers.pageStats.totalLines, 300);
    EXPECT_EQ(t->status.pagesCompleted, 1);
    EXPECT_EQ(t->status.ecmTotalBlocks, static_cast<int>(frames.size()));
    ev(T30_EV_TX_UNDERRUN);
    EXPECT_EQ(statuses.back(), "306 RX END OK/");
    frame({0xFF, 0xC8, 0xDF});
    EXPECT_EQ(t->state, T30_ST_OPERATION_FINISHED);
    // The page went into a generated file in the job's folder.
    const std::string path = t->bffPath;
    EXPECT_EQ(path.rfind(dir_ + "/doc-", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".bff");
}

// The caller did not hear our MCF and repeats its post-page command: the command just confirmed
// (or a PPS with its counters) gets MCF again, with no page counted or judged again, as often as
// a sender repeats a command; the pages that follow are received as if nothing had happened.
TEST_F(T30Rx, RepeatedPostPageCommandIsConfirmedAgain) {
    const Bytes kEop = {0xFF, 0xC8, 0xF4}, kDcn = {0xFF, 0xC8, 0xDF};
    constexpr uint8_t kMps = 0xF2, kEom = 0xF1;
    struct Case {
        const char *name;
        bool ecm;
        uint8_t post;  // the command the lost MCF answered: MPS, EOM or EOP (as FCF and in the PPS)
        int repeats;   // times the caller repeats the command
        int answered;  // of them answered with MCF
    };
    const Case cases[] = {
        {"MPS repeated once", false, kMps, 1, 1},
        {"MPS repeated three times", false, kMps, 3, 3},
        {"MPS repeated a fourth time", false, kMps, 4, 3},
        {"EOM repeated a fourth time", false, kEom, 4, 3},
        {"EOP repeated once", false, T30_PPS_EOP, 1, 1},
        {"EOP repeated three times", false, T30_PPS_EOP, 3, 3},
        {"EOP repeated a fourth time", false, T30_PPS_EOP, 4, 3},
        {"ECM, PPS-EOP repeated once", true, T30_PPS_EOP, 1, 1},
        {"ECM, PPS-EOP repeated a fourth time", true, T30_PPS_EOP, 4, 3},
    };
    const Bytes page = mhPage(100, {});  // two ECM frames
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toPage(dcs(true, c.ecm));
        const Bytes post = c.ecm ? pps(c.post, 0, 0, 1) : Bytes{0xFF, 0xC8, c.post};
        pageData(page, c.ecm);
        frame(post);
        runWhile(t->state);
        ASSERT_EQ(lastFcf(), 0x31);
        ASSERT_EQ(t->status.pagesCompleted, 1);
        ev(T30_EV_TX_UNDERRUN);  // MCF sent
        const std::vector<std::string> before = statuses;
        for (int i = 1; i <= c.repeats; i++) {
            SCOPED_TRACE(i);
            frame(post);
            if (i > c.answered) {
                // Beyond what a sender repeats: the job ends as a DCN would end it, no page judged
                // and no RTN sent. A DCN after MPS says that the page announced never came.
                EXPECT_EQ(sentFrames().size(), 0u);
                EXPECT_EQ(t->state, T30_ST_OPERATION_FINISHED);
                std::vector<std::string> after = before;
                if (c.post == kMps) after.push_back("204 TX PAGE/406 Received disconnect (DCN)");
                after.push_back("105 OPERATION FINISHED/");
                EXPECT_EQ(statuses, after);
                break;
            }
            EXPECT_EQ(lastFcf(), 0x31);
            EXPECT_EQ(t->state, c.post == kMps ? T30_ST_RX_HIGHSPEED : T30_ST_RX_WAIT4DCN);
            ev(T30_EV_TX_UNDERRUN);
        }
        // No page judged or counted again, no status.
        EXPECT_EQ(t->status.pagesCompleted, 1);
        if (c.repeats > c.answered) continue;
        EXPECT_EQ(statuses, before);
        if (c.post == kMps) {
            // The second page, and its EOP.
            ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
            ev(T30_EV_DATA, page);
            ev(T30_EV_CARRIER_LOST);
            frame(kEop);
            runWhile(T30_ST_RX_WAIT4EOPEOM);
            EXPECT_EQ(lastFcf(), 0x31);
            EXPECT_EQ(t->status.pagesCompleted, 2);
            ev(T30_EV_TX_UNDERRUN);
        }
        EXPECT_EQ(statuses.back(), "306 RX END OK/");
        frame(kDcn);
        EXPECT_EQ(t->state, T30_ST_OPERATION_FINISHED);
    }
}

// A caller whose post-page command was lost whole (its preamble to its end) repeats it after its
// T4 (3 s), and the repeat ends more than T2 (6 s) after the page: the repeat's flags start T2
// again, so that it is heard and answered. Flags that no frame follows do not hold the wait
// open: T2 still ends it.
TEST_F(T30Rx, RepeatOfALostPostPageCommandIsHeard) {
    TestClock clock(channel_);
    struct Case {
        const char *name;
        bool ecm;
        bool frameFollows;
    };
    const Case cases[] = {
        {"no ECM, MPS", false, true},
        {"ECM, PPS-EOP", true, true},
        {"no ECM, flags and no frame", false, false},
        {"ECM, flags and no frame", true, false},
    };
    const Bytes page = mhPage(100, {});  // two ECM frames
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toPage(dcs(true, c.ecm));
        pageData(page, c.ecm);
        const int waiting = t->state;
        // Nothing of the first command; the repeat's flags 5 s after the page, its frame 1.5 s on.
        clock.advanceMs(5000);
        ASSERT_EQ(t->state, waiting);
        ev(T30_EV_FLAGS, {}, TKRS_V21);
        clock.advanceMs(1500);
        if (!c.frameFollows) {
            clock.advanceMs(4600);
            EXPECT_EQ(statuses.back(), "307 RX END ERROR/408 Received Page bad");
            EXPECT_EQ(t->state, T30_ST_SENTDCN);
            continue;
        }
        ASSERT_EQ(t->state, waiting) << statuses.back();
        ev(T30_EV_FRAME_OK, c.ecm ? pps(T30_PPS_EOP, 0, 0, 1) : Bytes{0xFF, 0xC8, 0xF2});
        ev(T30_EV_CARRIER_LOST);
        int answer = -1;
        for (int i = 0; i < 300 && answer < 0; i++) {
            clock.advanceMs(10);
            answer = lastFcf();
        }
        EXPECT_EQ(answer, 0x31);
        EXPECT_EQ(t->status.pagesCompleted, 1);
    }
}

// The job the receive events of a T.38 driver go to, handed over as the framework hands them to
// the layer.
T30Instance *t38Job = nullptr;
void pushToT38Job(TkChannel *channel, const uint8_t *data, int length, uint64_t event) {
    TkDataBuffer *b = tkDataBufferAlloc(length);
    if (length > 0) memcpy(b->payload, data, static_cast<size_t>(length));
    b->fill = length;
    (void)t30Interface.RxMdmEvent(t38Job, channel, event, b);  // frees the block
}

// A T.38 caller whose gateway sends the V.21 preamble indicator two or three times for each
// sending, each under a new number, and whose post-page command is lost with the rest of its
// sending (the frame, its end, the no-signal). The indicators of one sending are one sending of
// the caller's, as a modem's flags and carrier loss are: when the fourth sending comes through,
// it is answered; when none does, T2 ends the job after the fourth, as over G.711. The datagrams
// go through the T.38 driver's receive path.
TEST_F(T30Rx, T38PreambleRepeatsAreOneSending) {
    TestClock clock(channel_);
    struct Case {
        const char *name;
        bool ecm;
        int indicators;  // preamble indicators of each sending
        bool fourthComes;
    };
    const Case cases[] = {
        {"no ECM, MPS, the preamble twice", false, 2, true},
        {"no ECM, MPS, the preamble three times", false, 3, true},
        {"ECM, PPS-EOP, the preamble twice", true, 2, true},
        {"ECM, PPS-EOP, the preamble three times", true, 3, true},
        {"no ECM, every sending lost", false, 2, false},
        {"ECM, every sending lost", true, 3, false},
    };
    const Bytes page = mhPage(100, {});  // two ECM frames
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toPage(dcs(true, c.ecm));
        pageData(page, c.ecm);
        const int waiting = t->state;
        MediaSettings settings = t38DefaultSettings();
        snprintf(settings.remoteSdp, sizeof settings.remoteSdp, "%s",
                 "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=image 9 udptl t38\r\n");
        t38Job = t.get();
        void *driver = t38Driver.Open(channel_, "rx", "t.38-udptl", "IN IP4 127.0.0.1", 20000, 39999, &settings,
                                      pushToT38Job, tkMdmPullTx, tkMdmSeekTx, nullptr);
        ASSERT_NE(driver, nullptr);
        DrvCtlParam mode{};
        mode.value = TKM_V21_C2;
        ASSERT_EQ(t38Driver.Ctrl(driver, DRVCTL_SET_RX_MODE, &mode), 0);
        uint16_t seq = 0;
        auto receive = [&](const std::string &form) {
            const Bytes d = udptlDatagram(seq++, ifpPacket(form));
            t38ReceiveDatagram(driver, d.data(), static_cast<int>(d.size()));
        };
        // The frame octet by octet, its end with the signal's, and the no-signal after it.
        std::vector<std::string> rest;
        char form[8];
        for (uint8_t octet : c.ecm ? pps(T30_PPS_EOP, 0, 0, 1) : Bytes{0xFF, 0xC8, 0xF2}) {
            snprintf(form, sizeof form, "d0:%02x", octet);
            rest.emplace_back(form);
        }
        rest.insert(rest.end(), {"d4", "i0"});
        // Milliseconds since the page's end, when the job left the wait.
        const int64_t pageEndUs = testClockUs;
        int64_t endedMs = -1;
        auto wait = [&](int ms) {
            for (int i = 0; i < ms / 10; i++) {
                clock.advanceMs(10);
                if (endedMs < 0 && t->state != waiting) endedMs = (testClockUs - pageEndUs) / 1000;
            }
        };
        // Each sending: its indicators, 1 s of preamble, the rest; the caller's T4 (3 s) between.
        int64_t fourthMs = -1;
        for (int sending = 1; sending <= (c.fourthComes ? 4 : 8) && t->state == waiting; sending++) {
            wait(sending == 1 ? 100 : 3000);
            if (t->state != waiting) break;
            if (sending == 4) fourthMs = (testClockUs - pageEndUs) / 1000;
            for (int i = 0; i < c.indicators; i++) receive("i3");
            wait(1000);
            if (sending == 4 && c.fourthComes)
                for (const std::string &f : rest) receive(f);
            else
                seq = static_cast<uint16_t>(seq + rest.size());  // lost
        }
        int answer = -1;
        for (int i = 0; i < 300 && answer < 0; i++) {
            clock.advanceMs(10);
            answer = lastFcf();
        }
        t38Driver.Close(driver);
        for (int i = 0; i < 3; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        if (c.fourthComes) {
            EXPECT_EQ(answer, 0x31);  // MCF
            EXPECT_EQ(t->status.pagesCompleted, 1);
            for (const std::string &st : statuses) EXPECT_NE(st.rfind("307 ", 0), 0u) << st;
        } else {
            EXPECT_EQ(answer & 0x7F, 0x5F);  // DCN
            EXPECT_EQ(statuses.back(), "307 RX END ERROR/408 Received Page bad");
            EXPECT_GE(fourthMs, 0) << "ended after " << endedMs << " ms";
            EXPECT_GE(endedMs, fourthMs);
            EXPECT_LE(endedMs, fourthMs + t30TimeoutsMs[T30_TIMER_T2]);
        }
    }
}

// A caller that is gone for good (the line dead both ways) must not leave the job waiting: on
// every way into the wait for the page's data or its post-page command a timer runs that ends
// the job as T2 ends it ("408 Received Page bad", DCN), with ECM and without. Sendings that never
// bring a frame start T2 again only as often as a sender repeats its command, however they show
// (flags, or flags and the carrier loss that ends every burst over G.711), and each of those
// counts once: the job still waits after the fourth.
TEST_F(T30Rx, SilentCallerEndsEveryWaitForThePage) {
    TestClock clock(channel_);
    enum class Way {
        CarrierOnly,          // the page carrier came, then nothing
        CarrierEnd,           // the page's data and the end of its carrier
        V21BeforeCarrierEnd,  // the page's data, then V.21 flags in place of the carrier's end
        LossAfterFlags,       // the carrier's end, V.21 flags and a carrier loss without a frame
        FlagsEvery5s,         // the carrier's end, then V.21 flags every 5 s and never a frame
        FlagsAndLossEvery5s,  // the same, each time flags and a carrier loss
    };
    struct Case {
        const char *name;
        bool ecm;
        Way way;
        int fromMs, boundMs;  // from the last event of the caller, or from the page's end for the sendings
    };
    const int t2 = t30TimeoutsMs[T30_TIMER_T2];
    const int sendings = T30_POST_FLAGS_MAX * 5000;
    const int sendingsBound = sendings + t2;
    const Case cases[] = {
        {"no ECM, the page carrier only", false, Way::CarrierOnly, t2, t2},
        {"ECM, the page carrier only: the block timer", true, Way::CarrierOnly, 62500, 62500},
        {"no ECM, the carrier's end", false, Way::CarrierEnd, t2, t2},
        {"ECM, the carrier's end", true, Way::CarrierEnd, t2, t2},
        {"no ECM, V.21 before the carrier's end", false, Way::V21BeforeCarrierEnd, t2, t2},
        {"ECM, V.21 before the carrier's end", true, Way::V21BeforeCarrierEnd, t2, t2},
        {"no ECM, a carrier loss after flags", false, Way::LossAfterFlags, t2, t2},
        {"ECM, a carrier loss after flags", true, Way::LossAfterFlags, t2, t2},
        {"no ECM, flags every 5 s", false, Way::FlagsEvery5s, sendings, sendingsBound},
        {"ECM, flags every 5 s", true, Way::FlagsEvery5s, sendings, sendingsBound},
        {"no ECM, flags and a carrier loss every 5 s", false, Way::FlagsAndLossEvery5s, sendings, sendingsBound},
        {"ECM, flags and a carrier loss every 5 s", true, Way::FlagsAndLossEvery5s, sendings, sendingsBound},
    };
    const Bytes page = mhPage(100, {});  // two ECM frames
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toPage(dcs(true, c.ecm));
        switch (c.way) {
        case Way::CarrierOnly: break;
        case Way::CarrierEnd: pageData(page, c.ecm); break;
        case Way::V21BeforeCarrierEnd:
            if (c.ecm)
                ev(T30_EV_FRAME_OK, fcd(0, Bytes(page.begin(), page.begin() + 256)));
            else
                ev(T30_EV_DATA, page);
            ev(T30_EV_FLAGS, {}, TKRS_V21);
            break;
        case Way::LossAfterFlags:
            pageData(page, c.ecm);
            ev(T30_EV_FLAGS, {}, TKRS_V21);
            ev(T30_EV_CARRIER_LOST);
            break;
        case Way::FlagsEvery5s:
        case Way::FlagsAndLossEvery5s: pageData(page, c.ecm); break;
        }
        const int waiting = t->state;
        int ms = 0;
        for (; ms <= 200000 && t->state == waiting; ms += 100) {
            if ((c.way == Way::FlagsEvery5s || c.way == Way::FlagsAndLossEvery5s) && ms > 0 && ms % 5000 == 0) {
                ev(T30_EV_FLAGS, {}, TKRS_V21);
                if (c.way == Way::FlagsAndLossEvery5s) ev(T30_EV_CARRIER_LOST, {}, TKRS_V21);
            }
            clock.advanceMs(100);
        }
        EXPECT_GE(ms, c.fromMs) << t30StateName(waiting);
        EXPECT_LE(ms, c.boundMs + 100) << t30StateName(waiting);
        EXPECT_EQ(t->state, T30_ST_SENTDCN);
        EXPECT_EQ(statuses.back(), "307 RX END ERROR/408 Received Page bad");
        EXPECT_EQ(lastFcf() & 0x7F, 0x5F);  // DCN
    }
}

// A frame the wait for the DCS does not act upon, as the final one of what the peer sent (an
// answering machine's CSI, a TSI whose DCS was lost): the carrier loss stopped T1 and T4, and T4
// must run again, so that DIS goes again and a peer that says nothing more ends the job.
TEST_F(T30Rx, StrayFrameWhileWaitingForTheDcsLeavesT4Running) {
    const Bytes kFrames[] = {{0xFF, 0xC8, 0x02, 0x04, 0x04, 0x04}, {0xFF, 0xC8, 0xC2, 0x04, 0x04, 0x04}};
    for (const Bytes &f : kFrames) {
        SCOPED_TRACE(static_cast<int>(f[2]));
        renew();
        toDcs();
        frame(f);
        EXPECT_EQ(t->state, T30_ST_RX_WAIT4DCS);
        EXPECT_EQ(tkStopTimer(channel_, T30_TIMER_T4), 0);  // it runs
    }
}

// A page whose carrier came but none of its data (a modem that did not train, T.38 datagrams
// lost) has begun all the same: the command after it ends that page, however like the command
// confirmed before it. Without ECM the page is judged (empty, refused); with ECM the next page's
// PPS counts on, and every frame is asked for.
TEST_F(T30Rx, PageWithoutDataIsNoRepeat) {
    struct Case {
        const char *name;
        bool ecm;
        int answer;  // FCF of our answer to the second page
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {"no ECM, MPS again", false, 0x32, {"305 RX PAGE/", "308 RX PAGE ERROR/408 Received Page bad"}},
        {"ECM, the second page's PPS-MPS", true, 0x3D, {"305 RX PAGE/"}},
    };
    const Bytes page = mhPage(100, {});  // two ECM frames
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toPage(dcs(true, c.ecm));
        pageData(page, c.ecm);
        frame(c.ecm ? pps(0xF2, 0, 0, 1) : Bytes{0xFF, 0xC8, 0xF2});
        runWhile(t->state);
        ASSERT_EQ(lastFcf(), 0x31);
        ASSERT_EQ(t->state, T30_ST_RX_HIGHSPEED);
        ev(T30_EV_TX_UNDERRUN);  // MCF sent
        statuses.clear();
        // The second page's carrier, and not a byte of it.
        ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
        ev(T30_EV_CARRIER_LOST);
        frame(c.ecm ? pps(0xF2, 1, 0, 1) : Bytes{0xFF, 0xC8, 0xF2});
        runWhile(T30_ST_RX_WAIT4EOPEOM);
        EXPECT_EQ(lastFcf() & 0x7F, c.answer);
        EXPECT_EQ(t->status.pagesCompleted, 1);
        EXPECT_EQ(statuses, c.statuses);
    }
}

// A page after the confirmed one, or another command, is no repeat: the page is judged as ever
// (here an empty one, refused).
TEST_F(T30Rx, OtherCommandAfterMcfIsNoRepeat) {
    firstPageConfirmedAfterMps();
    ev(T30_EV_TX_UNDERRUN);
    frame({0xFF, 0xC8, 0xF4});
    runWhile(T30_ST_RX_WAIT4EOPEOM);
    EXPECT_EQ(lastFcf(), 0x32);
    EXPECT_EQ(statuses.back(), "308 RX PAGE ERROR/408 Received Page bad");
    EXPECT_EQ(t->status.pagesCompleted, 1);
}

// A DCS spoiled on the line (check sequence bad, then the carrier's end): the caller trains now,
// so nothing is sent until T4 runs out; then CSI and DIS again, and the repeated DCS is taken.
TEST_F(T30Rx, SpoiledDcsWaitsForT4) {
    toDcs();
    ev(T30_EV_FLAGS, {}, TKRS_V21);
    ev(T30_EV_DATA, {0xFF, 0xC8, 0xC1, 0x00});
    ev(T30_EV_FRAME_CRC);
    ev(T30_EV_CARRIER_LOST);
    EXPECT_EQ(sentFrames().size(), 0u);
    EXPECT_EQ(t->state, T30_ST_RX_WAIT4DCS);
    ASSERT_EQ(tkStopTimer(channel_, T30_TIMER_T4), 0);  // it runs
    // The caller's training arrives as a signal that is not V.21, and changes nothing.
    ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
    ev(T30_EV_CARRIER_LOST);
    EXPECT_EQ(sentFrames().size(), 0u);
    ev(static_cast<int>(TK_EVENT_TIMER_BASE) + T30_TIMER_T4);
    const std::vector<Bytes> sent = sentFrames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][2] & 0x7F, 0x01);  // DIS
    ev(T30_EV_TX_UNDERRUN);
    frame(dcs(true, false));
    EXPECT_EQ(t->state, T30_ST_RX_WAIT4TCF);
}

TEST_F(T30Rx, EveryDcsStartsItsOwnFile) {
    toTcf(dcs(true, false));
    const std::string first = t->bffPath;
    EXPECT_TRUE(std::filesystem::exists(first));
    // A failed training: the caller sends DCS again.
    ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
    ev(T30_EV_DATA, Bytes(100, 0));
    ev(T30_EV_CARRIER_LOST);
    ASSERT_EQ(lastFcf(), 0x22);
    ASSERT_EQ(t->state, T30_ST_RX_WAIT4DCS);
    ev(T30_EV_TX_UNDERRUN);
    frame(dcs(true, false));
    ASSERT_EQ(t->state, T30_ST_RX_WAIT4TCF);
    EXPECT_NE(t->bffPath, first);
    EXPECT_TRUE(std::filesystem::exists(t->bffPath));
    EXPECT_FALSE(std::filesystem::exists(first));  // it never held a page
}

// The caller did not hear our CFR and sends DCS and TCF again while we wait for the page: before
// any page data that is a new training, after them a stray command.
TEST_F(T30Rx, DcsAgainInPlaceOfThePage) {
    struct Case {
        const char *name;
        bool ecm;
        bool dataFirst;  // page data came before the DCS
    };
    const Case cases[] = {
        {"ECM, CFR lost", true, false},
        {"no ECM, CFR lost", false, false},
        {"ECM, after page data", true, true},
        {"no ECM, after page data", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        toCfr(dcs(true, c.ecm));
        const std::string first = t->bffPath;
        const int waiting = c.ecm ? T30_ST_RX_WAIT4PPS : T30_ST_RX_WAIT4EOPEOM;
        if (c.dataFirst) {
            ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
            if (c.ecm) {
                ecmFrames({fcd(0, Bytes(20, 0))});
            } else {
                ev(T30_EV_DATA, Bytes(20, 0));
                ev(T30_EV_CARRIER_LOST);
            }
        } else {
            // V.21 where the page should be: after a while we listen for the frame.
            ev(T30_EV_SIGNAL, {}, TKRS_V21);
            ev(static_cast<int>(TK_EVENT_TIMER_BASE) + T30_TIMER_SWITCH_TO_V21);
        }
        ASSERT_EQ(t->state, waiting);
        (void)sentFrames();
        statuses.clear();
        frame(dcs(true, c.ecm));
        if (c.dataFirst) {
            EXPECT_EQ(t->state, waiting);
            EXPECT_TRUE(statuses.empty());
            EXPECT_EQ(t->bffPath, first);
            continue;
        }
        ASSERT_EQ(t->state, T30_ST_RX_WAIT4TCF);
        EXPECT_EQ(statuses, (std::vector<std::string>{"303 RX DCS/"}));
        ev(T30_EV_SIGNAL, {}, TKRS_V17_14400);
        ev(T30_EV_DATA, Bytes(2400, 0));
        ev(T30_EV_CARRIER_LOST);
        EXPECT_EQ(lastFcf(), 0x21);
        EXPECT_EQ(t->state, T30_ST_RX_HIGHSPEED);
        // One worker, one document: the first one never held a page and is gone.
        auto pdfOf = [](std::string bff) { return bff.replace(bff.size() - 4, 4, ".pdf"); };
        EXPECT_TRUE(std::filesystem::exists(t->bffPath));
        EXPECT_TRUE(std::filesystem::exists(pdfOf(t->bffPath)));
        EXPECT_NE(t->bffPath, first);
        EXPECT_FALSE(std::filesystem::exists(first));
        EXPECT_FALSE(std::filesystem::exists(pdfOf(first)));
    }
}

// The named receive file is created or truncated; one that cannot be made (a symbolic link, a
// FIFO, a folder or a missing folder at the name, a link at a folder below imagePath) ends the
// job at the DCS, with a DCN that waits for the end of the caller's training (below). imagePath
// itself may be reached through a link.
TEST_F(T30Rx, ReceiveFileAtTheDcs) {
    struct Case {
        const char *name;
        const char *imagePath;  // below the test's folder: "image", or "imagelink" to it
        const char *bffFile;
        const char *at;  // what is at the BFF's ("bff") or the PDF's ("pdf") name beforehand
        bool made;
    };
    const Case cases[] = {
        {"a regular file there", "image", "in.bff", "file", true},
        {"imagePath a link", "imagelink", "in.bff", "file", true},
        {"a folder below imagePath", "image", "sub/in.bff", "sub folder", true},
        {"folder missing", "image", "missing/in.bff", "", false},
        {"link at the BFF name", "image", "in.bff", "bff link", false},
        {"link at the PDF name", "image", "in.bff", "pdf link", false},
        {"FIFO at the BFF name", "image", "in.bff", "bff fifo", false},
        {"folder at the BFF name", "image", "in.bff", "bff folder", false},
        {"link at a folder below imagePath", "image", "sub/in.bff", "sub link", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        const std::string image = dir_ + "/image", outside = dir_ + "/outside", target = dir_ + "/target";
        ASSERT_EQ(mkdir(image.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        ASSERT_EQ(symlink(image.c_str(), (dir_ + "/imagelink").c_str()), 0);
        snprintf(t->command.imagePath, sizeof t->command.imagePath, "%s/%s", dir_.c_str(), c.imagePath);
        strcpy(t->command.bffFile, c.bffFile);
        const std::string bff = image + "/" + c.bffFile, pdf = bff.substr(0, bff.size() - 4) + ".pdf";
        std::ofstream(target) << "link target";
        const std::string at = c.at;
        if (at == "file") {
            std::ofstream(bff) << std::string(4096, 'x');
            std::ofstream(pdf) << std::string(4096, 'x');
        }
        if (at == "bff link") {
            ASSERT_EQ(symlink(target.c_str(), bff.c_str()), 0);
        }
        if (at == "pdf link") {
            ASSERT_EQ(symlink(target.c_str(), pdf.c_str()), 0);
        }
        if (at == "bff fifo") {
            ASSERT_EQ(mkfifo(bff.c_str(), 0600), 0);
        }
        if (at == "bff folder") {
            ASSERT_TRUE(std::filesystem::create_directory(bff));
        }
        if (at == "sub folder") {
            ASSERT_EQ(mkdir((image + "/sub").c_str(), 0700), 0);
        }
        if (at == "sub link") {
            ASSERT_EQ(symlink(outside.c_str(), (image + "/sub").c_str()), 0);
        }
        toDcs();
        frame(dcs(true, false));
        EXPECT_TRUE(std::filesystem::is_empty(outside));
        if (c.made) {
            EXPECT_EQ(t->state, T30_ST_RX_WAIT4TCF);
            EXPECT_EQ(statuses, std::vector<std::string>{"303 RX DCS/"});
            EXPECT_EQ(std::filesystem::file_size(bff), 0u);  // nothing of the old file is left
            EXPECT_TRUE(std::filesystem::exists(pdf));
            continue;
        }
        EXPECT_EQ(statuses, (std::vector<std::string>{"303 RX DCS/", "303 RX DCS/412 Cannot create Rx-File"}));
        EXPECT_EQ(t->state, T30_ST_RX_DCN_AFTER_TCF);
        EXPECT_TRUE(sentFrames().empty());
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "link target");
    }
}

// A caller refused at its DCS is training, and hears nothing until its TCF is over: the DCN goes
// out at the training's end, or, when that end is never seen, once any caller's training is over
// but before any caller has given up waiting for the answer (the training may take 3.4 s from the
// DCS, a caller waits for the answer from 4.2 s on at the earliest).
TEST_F(T30Rx, RefusedCallerGetsTheDcnOnceItsTrainingIsOver) {
    TestClock clock(channel_);
    struct Case {
        const char *name;
        std::vector<int> training;  // the events the caller's training brings
        bool endSeen;               // they include the training's end
    };
    const Case cases[] = {
        {"the training to its end", {T30_EV_SIGNAL, T30_EV_DATA, T30_EV_CARRIER_LOST}, true},
        {"its data and end, the signal missed", {T30_EV_DATA, T30_EV_CARRIER_LOST}, true},
        {"the training without its end", {T30_EV_SIGNAL, T30_EV_DATA}, false},
        {"a carrier loss before any training", {T30_EV_CARRIER_LOST}, false},
        {"nothing", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        strcpy(t->command.bffFile, "in.bff");
        ASSERT_EQ(mkfifo((dir_ + "/in.bff").c_str(), 0600), 0);
        toDcs();
        frame(dcs(true, false));
        ASSERT_EQ(t->state, T30_ST_RX_DCN_AFTER_TCF);
        const int64_t dcnDueUs = tkNextTimerDue() - testClockUs;
        EXPECT_GT(dcnDueUs, 3400000);
        EXPECT_LT(dcnDueUs, 4200000);
        for (int e : c.training) ev(e, e == T30_EV_DATA ? Bytes(100, 0) : Bytes{}, TKRS_V17_14400);
        if (!c.endSeen) {
            EXPECT_TRUE(sentFrames().empty());
            testClockUs += dcnDueUs;
            (void)tkRunDueTimers();
        }
        EXPECT_EQ(lastFcf() & 0x7F, T30_FCF_DCN);
        ASSERT_EQ(t->state, T30_ST_SENTDCN);
        ev(T30_EV_TX_UNDERRUN);
        EXPECT_EQ(t->state, T30_ST_OPERATION_FINISHED);
        EXPECT_EQ(statuses, (std::vector<std::string>{"303 RX DCS/", "303 RX DCS/412 Cannot create Rx-File",
                                                      "105 OPERATION FINISHED/"}));
    }
}

TEST_F(T30Rx, FetchingTheCertificateRepeatsDtcThenGivesUp) {
    ASSERT_EQ(t30sm(t.get(), T30_CMD_RECEIVE), 0);
    ev(T30_EV_TX_UNDERRUN);
    (void)sentFrames();
    // As a sender that polls for the peer's certificate: CIG and DTC went out once.
    t->session.pollMode = 2;
    t->session.dtcCount = 1;
    for (int i = 0; i < 5; i++) {
        ev(T30_EV_T4);
        std::vector<Bytes> f = sentFrames();
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0][2], 0x82);  // CIG
        EXPECT_EQ(f[1][2], 0x81);  // DTC
    }
    ev(T30_EV_T4);
    EXPECT_EQ(statuses.back(), "311 RX POLL END ERROR/405 Timeout, no fax communication established");
    EXPECT_EQ(lastFcf(), 0x5F);
    EXPECT_EQ(t->state, T30_ST_SENTDCN);
}

TEST_F(T30Rx, PollWithoutOwnCertificateEnds) {
    ASSERT_EQ(t30sm(t.get(), T30_CMD_RECEIVE), 0);
    ev(T30_EV_TX_UNDERRUN);
    ev(T30_EV_TX_UNDERRUN);
    // A DTC offering BFT while we have no certificate to give.
    t->command.enableBft = 1;
    frame({0xFF, 0xC8, 0x81, 0x00, 0x76, 0x1F, 0x21, 0x01, 0x01, 0x08});
    EXPECT_EQ(t->session.pollMode, 0);
    EXPECT_EQ(statuses.back(), "307 RX END ERROR/405 Timeout, no fax communication established");
    EXPECT_EQ(t->state, T30_ST_SENTDCN);
}

// A PDF the receiving document check can parse: one page with an empty content stream.
std::string minimalPdf() {
    std::vector<uint8_t> pdf = faxtest::pdfAroundStream("");
    return std::string(pdf.begin(), pdf.end());
}

// Eight transfers end at once, each saved into its own folder. Each job readied a PDF checker
// when it started, while its call ran (a checker's own start may take longer on a loaded
// machine than a receiver waits for the verdict): every document is checked in time.
TEST_F(T30Rx, BinaryFileTransferSavedAndReported) {
    // The message of a document, made by the transmit job of the document library.
    const std::string from = dir_ + "/from";
    std::filesystem::create_directory(from);
    std::ofstream(from + "/report.pdf", std::ios::binary) << minimalPdf();
    T434TxParams tx{};
    tx.folder = from.c_str();
    listInitHead(&tx.documents, nullptr, nullptr, nullptr);
    TkLogHandle log;
    tkLogHandleCopy(&log, nullptr);
    T434TxJob *txJob = t434ThreadTxCreate(&tx, &log);
    ASSERT_NE(txJob, nullptr);
    const T434Block *block = nullptr;
    while (t434ThreadTxGetEcmBlk(txJob, &block) == T434_BLOCK_BUSY) uv_run(uv_default_loop(), UV_RUN_ONCE);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->final, 1);
    ASSERT_LE(block->length, 256 * 256);
    std::vector<Bytes> frames;
    for (int at = 0, n = 0; at < block->length; at += 256, n++)
        frames.push_back(fcd(n, Bytes(block->data + at, block->data + std::min(at + 256, block->length))));
    t434ThreadTxDestroy(txJob);

    // Reception 0 is the fixture's; the others get channels and folders of their own. The
    // fixture's helpers act on `t` and `channel_`: `use` swaps a reception's in (the one in use
    // is held by `t`, its slot empty).
    constexpr int kReceptions = 8;
    struct Reception {
        std::unique_ptr<T30Instance> t;
        TkChannel *channel = nullptr;
        std::string folder;
    };
    std::vector<Reception> rx(kReceptions);
    rx[0].channel = channel_;
    int current = 0;
    auto use = [&](int i) {
        std::swap(t, rx[static_cast<size_t>(current)].t);
        std::swap(t, rx[static_cast<size_t>(i)].t);
        channel_ = rx[static_cast<size_t>(i)].channel;
        current = i;
    };
    // However the test ends, the fixture gets reception 0 back and the others end here.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        use(0);
        for (size_t i = 1; i < rx.size(); i++) {
            if (rx[i].t != nullptr) {
                t30DestroyWorkers(rx[i].t.get());
                if (rx[i].t->channel != nullptr) (void)tkEndSession(rx[i].t->channel, rx[i].t.get());
            }
            if (rx[i].channel != nullptr) tkDestroyChannel(rx[i].channel);
        }
    }};
    for (int i = 0; i < kReceptions; i++) {
        Reception &r = rx[static_cast<size_t>(i)];
        r.folder = dir_ + "/to" + std::to_string(i);
        std::filesystem::create_directory(r.folder);
        if (i == 0) continue;
        const std::string name = "rx" + std::to_string(i);
        MediaSettings settings{};
        r.channel = tkCreateChannel(name.c_str(), "", 0, 0, "g.711-test", TK_TIMING_SLAVE, &settings);
        ASSERT_NE(r.channel, nullptr);
        r.t = std::make_unique<T30Instance>();
        r.t->command = t->command;
        snprintf(r.t->command.channelName, sizeof r.t->command.channelName, "%s", name.c_str());
        snprintf(r.t->command.jobId, sizeof r.t->command.jobId, "job%d", i);
        r.t->maxConsecutiveErrors = t->maxConsecutiveErrors;
        r.t->maxErrorPercentage = t->maxErrorPercentage;
        r.t->ecmRx.ppsFrameCount = -1;
    }

    for (int i = 0; i < kReceptions; i++) {
        SCOPED_TRACE("reception " + std::to_string(i));
        use(i);
        snprintf(t->command.imagePath, sizeof t->command.imagePath, "%s", rx[static_cast<size_t>(i)].folder.c_str());
        t->command.enableBft = 1;
        toPage({0xFF, 0xC8, 0xC1, 0x00, 0x46, 0x1F, 0x21, 0x01, 0x01, 0x08});
        ASSERT_EQ(t->session.bftOn, 1);
        ASSERT_NE(t->workers.t434Rx, nullptr);
    }
    // Seconds of the calls pass before their documents end, time in which the checkers started
    // with the jobs come up (bounded only against a hang).
    auto idle = [] {
        int pids[2 * kReceptions];
        return t434IdlePdfCheckers(pids, 2 * kReceptions);
    };
    const auto start = std::chrono::steady_clock::now();
    while (idle() < kReceptions && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
        usleep(10000);
    ASSERT_GE(idle(), kReceptions);

    for (int i = 0; i < kReceptions; i++) {
        SCOPED_TRACE("reception " + std::to_string(i));
        use(i);
        ecmFrames(frames);
        frame(pps(0xF4, 0, 0, static_cast<int>(frames.size()) - 1));
        ASSERT_EQ(t->state, T30_ST_RX_WAIT4RXPAGE);
    }
    // The receivers' polls end each wait, at a verdict or after their count.
    auto waiting = [&] {
        int n = 0;
        for (int i = 0; i < kReceptions; i++) {
            use(i);
            n += t->state == T30_ST_RX_WAIT4RXPAGE;
        }
        return n;
    };
    for (int i = 0; i < 20000 && waiting() > 0; i++) uv_run(uv_default_loop(), UV_RUN_ONCE);

    for (int i = 0; i < kReceptions; i++) {
        SCOPED_TRACE("reception " + std::to_string(i));
        use(i);
        EXPECT_EQ(t->workers.t434RxResult.result, 0);
        EXPECT_EQ(lastFcf(), 0x31);
        ev(T30_EV_TX_UNDERRUN);
        ASSERT_EQ(statuses.back(), "306 RX END OK/");

        // The status names the saved document; the file holds the bytes sent.
        cJSON *o = cJSON_Parse(statusLines.back().c_str());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(o, "bffFile"), nullptr);
        const cJSON *docs = cJSON_GetObjectItem(o, "pdfFiles");
        ASSERT_NE(docs, nullptr);
        ASSERT_EQ(cJSON_GetArraySize(docs), 1);
        const cJSON *doc = cJSON_GetArrayItem(docs, 0);
        EXPECT_STREQ(cJSON_GetObjectItem(doc, "presentedFilename")->valuestring, "report.pdf");
        const std::string saved = cJSON_GetObjectItem(doc, "realFilename")->valuestring;
        cJSON_Delete(o);
        std::ifstream in(rx[static_cast<size_t>(i)].folder + "/" + saved, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, minimalPdf()) << saved;
    }
}

}  // namespace
}  // namespace tarvik
