// The sending side of the T.30 state machine on a channel of a recording driver: frames fed as
// the modem reports them (data, frame ok, carrier lost), timers fired by hand, and what the
// machine queues and reports. The page worker is real where the wait for it matters; elsewhere a
// coded page is handed to the machine directly.

#include <unistd.h>
#include <uv.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/channel.h"
#include "engine/dispatch.h"
#include "runtime/list.h"
#include "t30/t30_int.h"
#include "tests/faxdoc/support/pages.h"
#include "tests/support/kept_outputs.h"

namespace tarvik {
namespace {

int handle;
std::vector<std::string> sent;  // status lines

void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &handle;
}
int fakeCtrl(void *, int, DrvCtlParam *) { return 0; }
void fakeClose(void *) {}
int captureStatus(void *, const char *text) {
    sent.emplace_back(text);
    return 0;
}

const TkMediaDriver kFake = {.name = "fake", .Open = fakeOpen, .Ctrl = fakeCtrl, .Close = fakeClose};
const TkMediaDriverEntry kDrivers[] = {{.prefix = "g.711-", .driver = &kFake}};

constexpr int kEvT5 = int{TK_EVENT_TIMER_BASE} + int{T30_TIMER_T5};
constexpr int kEvPoll = int{TK_EVENT_TIMER_BASE} + int{T30_TIMER_PAGE_CONVERSION};

struct Block {
    int mode, flags;
    std::vector<uint8_t> bytes;
    int speedUp;
};

// The FCF of a queued frame (of a V.21 frame without the X bit), or -1 for other blocks.
int fcfOf(const Block &b) {
    if (b.mode == TKM_SILENCE || b.mode == TKM_DUALTONE || b.bytes.size() < 3 || b.bytes[0] != 0xFF) return -1;
    return b.mode == TKM_V21_C2 ? (b.bytes[2] & 0x7F) : b.bytes[2];
}

constexpr int kFcd = 0x60, kRcp = 0x61;
constexpr int kEop = 0x74, kPps = 0x7D, kCtc = 0x48, kDcn = 0x5F, kDcs = 0x41;

class T30Send : public testing::Test {
protected:
    void SetUp() override {
        tkSetMediaDrivers(kDrivers);
        MediaSettings settings{};
        channel = tkCreateChannel("line", "", 0, 0, "g.711-test", TK_TIMING_SLAVE, &settings);
        ASSERT_NE(channel, nullptr);
        savedSend = tkRoot.send;
        tkRoot.send = captureStatus;
        sent.clear();
        t->channel = channel;
        t->command.command = T30_CMD_SEND;
        t->command.bps = 14400;
        t->ecmRx.ppsFrameCount = -1;
        char tmpl[] = "/tmp/t30_send_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        t30DestroyWorkers(t.get());
        tkFlushTxData(channel);
        tkDestroyChannel(channel);
        tkSetMediaDrivers({});
        tkRoot.send = savedSend;
        // Jobs of a destroyed worker and closed timers finish on the loop.
        for (int i = 0; i < 200 && uv_run(uv_default_loop(), UV_RUN_NOWAIT) != 0; i++) usleep(1000);
        const std::string keptDir = kept::folder("send");
        kept::lines(keptDir, "job.status", sent);
        kept::files(keptDir, dir);
        std::filesystem::remove_all(dir);
    }

    // The queued blocks, oldest first; the queue is emptied.
    std::vector<Block> queued() {
        std::vector<Block> out;
        for (auto *b = static_cast<TkDataBuffer *>(listGetFirst(&channel->txQueue)); b != nullptr;
             b = static_cast<TkDataBuffer *>(listGetNext(b))) {
            int fill = 0;
            uint8_t *data = tkDataBufferGetRdAddress(b, &fill);
            out.push_back({tkDataBufferGetMode(b), tkDataBufferGetFlags(b), std::vector<uint8_t>(data, data + fill),
                           tkDataBufferGetSpeedUp(b)});
        }
        tkFlushTxData(channel);
        return out;
    }
    std::vector<Block> frames() {
        std::vector<Block> out;
        for (Block &b : queued())
            if (b.mode != TKM_SILENCE) out.push_back(b);
        return out;
    }
    // "status/errorText" of the lines sent since the last call.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const std::string &line : sent) {
            cJSON *o = cJSON_Parse(line.c_str());
            out.push_back(std::string(cJSON_GetObjectItem(o, "status")->valuestring) + "/" +
                          cJSON_GetObjectItem(o, "errorText")->valuestring);
            cJSON_Delete(o);
        }
        sent.clear();
        return out;
    }

    void event(int e) { (void)t30sm(t.get(), e); }
    // One final frame as the modem reports it, then the carrier loss.
    void receive(std::vector<uint8_t> bytes) {
        t->rxData = bytes.data();
        t->rxLen = static_cast<int>(bytes.size());
        event(T30_EV_FRAME_OK);
        t->rxData = nullptr;
        t->rxLen = 0;
        event(T30_EV_CARRIER_LOST);
    }
    void receiveFcf(uint8_t fcf) { receive({0xFF, 0xC8, fcf}); }

    // A coded page of `length` bytes handed out as the worker would.
    void givePage(int length, int number, int last) {
        pageBytes.assign(static_cast<size_t>(length), 0);
        for (int i = 0; i < length; i++) pageBytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + i / 256);
        page = {};
        page.pageNumber = number;
        page.lastPage = last;
        page.lineCount = 1000;
        page.byteLength = length;
        page.bytes = pageBytes.data();
        t->workers.txPage = &page;
        t->workers.txPageNumber = number;
        t->workers.txPageLast = last;
    }
    void ecmJob(int rate, int modem) {
        t->session.rate = rate;
        t->session.modem = modem;
        t->remote.modem = modem;
        t->session.ecmOn = 1;
        t->session.ecmFrameSize = 256;
        t->state = T30_ST_SEND_ECM;
    }

    std::unique_ptr<T30Instance> t = std::make_unique<T30Instance>();
    TkChannel *channel = nullptr;
    TkSendFn savedSend = nullptr;
    std::string dir;
    T4TxPage page{};
    std::vector<uint8_t> pageBytes;
};

// The FCD frame numbers among the blocks, in order, and where RCP frames stand ("R").
std::string fcdNumbers(const std::vector<Block> &blocks) {
    std::string out;
    for (const Block &b : blocks) {
        if (fcfOf(b) == kFcd) out += std::to_string(swap_table[b.bytes[3]]) + " ";
        if (fcfOf(b) == kRcp) out += "R ";
    }
    return out;
}

TEST_F(T30Send, FallbackTable) {
    struct Case {
        int rate, remoteModem, newRate, newModem;
    };
    const Case cases[] = {
        {14400, T30_MODEM_V17, 12000, T30_MODEM_V17}, {12000, T30_MODEM_V17, 9600, T30_MODEM_V17},
        {9600, T30_MODEM_V17, 7200, T30_MODEM_V17},   {9600, T30_MODEM_V29, 7200, T30_MODEM_V29},
        {7200, T30_MODEM_V29, 4800, T30_MODEM_V27_4800}, {4800, T30_MODEM_V27_4800, 2400, T30_MODEM_V27_2400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        t->session.rate = c.rate;
        t->remote.modem = c.remoteModem;
        t->session.modem = c.remoteModem;
        t30Fallback(t.get());
        EXPECT_EQ(t->session.rate, c.newRate);
        EXPECT_EQ(t->session.modem, c.newModem);
    }
}

TEST_F(T30Send, FttRetrainsOneRateLowerUntil2400) {
    struct Case {
        int rate, remoteModem;
        uint8_t dcsRateBits;  // byte 4 of the next DCS; 0xFF: the job ends
    };
    // DCS rate bits (first bit on the line in the MSB): 12000 V.17 0x14, 7200 V.29 0x30.
    const Case cases[] = {{14400, T30_MODEM_V17, 0x14}, {9600, T30_MODEM_V29, 0x30}, {2400, T30_MODEM_V27_2400, 0xFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        t->session.rate = c.rate;
        t->session.modem = t->remote.modem = c.remoteModem;
        t->state = T30_ST_WAITFOR_TCF_RSP;
        receiveFcf(0x22);  // FTT
        std::vector<Block> f = frames();
        if (c.dcsRateBits == 0xFF) {
            EXPECT_EQ(statuses(), std::vector<std::string>{"206 TX END ERROR/402 Training not successful"});
            EXPECT_EQ(t->state, T30_ST_SENTDCN);
            ASSERT_FALSE(f.empty());
            EXPECT_EQ(fcfOf(f.back()), kDcn);
            continue;
        }
        EXPECT_EQ(t->state, T30_ST_WAITFOR_TCF_RSP);
        ASSERT_EQ(f.size(), 3u);  // TSI, DCS, TCF
        EXPECT_EQ(fcfOf(f[1]), kDcs);
        EXPECT_EQ(f[1].bytes[4] & 0x3C, c.dcsRateBits);
        EXPECT_EQ(f[2].mode, c.remoteModem == T30_MODEM_V17 ? TKM_V17_12000 : TKM_V29_7200);
    }
}

// A command without an answer goes out four times in all; the fourth silence ends the job.
TEST_F(T30Send, FourSilentT4ExpiriesEndWith403) {
    struct Case {
        const char *name;
        int state, fcf;
    };
    const Case cases[] = {
        {"EOP without ECM", T30_ST_SEND_NON_ECM, kEop},
        {"PPS", T30_ST_SEND_ECM, kPps},
        {"CTC", T30_ST_WAIT4CTR, kCtc},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        givePage(300, 1, 1);
        t->session.rate = 9600;
        t->session.modem = T30_MODEM_V17;
        t->ecmTx.lastFrameSent = 1;
        t->ecmTx.frameCount = 2;
        t->session.retryCount = 0;
        t->state = c.state;
        for (int i = 0; i < 3; i++) {
            event(T30_EV_T4);
            std::vector<Block> f = frames();
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(fcfOf(f[0]), c.fcf);
            EXPECT_EQ(t->state, c.state);
        }
        EXPECT_TRUE(statuses().empty());
        event(T30_EV_T4);
        EXPECT_EQ(statuses(), std::vector<std::string>{"204 TX PAGE/403 No response after 3 retries"});
        std::vector<Block> f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(fcfOf(f[0]), kDcn);
        EXPECT_EQ(t->state, T30_ST_SENTDCN);
    }
}

TEST_F(T30Send, LongPageGoesOutInTwoBlocks) {
    ecmJob(14400, T30_MODEM_V17);
    givePage(70000, 3, 1);
    sendEcmData(t.get(), T30_ECM_NEW_PAGE);
    std::vector<Block> b = frames();
    std::string want;
    for (int i = 0; i < 256; i++) want += std::to_string(i) + " ";
    EXPECT_EQ(fcdNumbers(b), want + "R R R ");
    EXPECT_EQ(b[255].bytes.size(), 260u);
    EXPECT_EQ(std::vector<uint8_t>(b[255].bytes.begin() + 4, b[255].bytes.end()),
              std::vector<uint8_t>(pageBytes.begin() + 255 * 256, pageBytes.begin() + 256 * 256));
    EXPECT_EQ(b.back().flags, TKF_END_OF_MODE | TKF_HDLC);
    EXPECT_EQ(t->ecmTx.lastFrameSent, 0);
    EXPECT_EQ(t->status.ecmTotalBlocks, 256);

    // The PPS after the block: NULL, page counter 2, block 0, frame count 255.
    event(T30_EV_TX_UNDERRUN);
    b = frames();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].bytes, (std::vector<uint8_t>{0xFF, 0xC8, 0x7D, 0x00, swap_table[2], 0, 0xFF}));

    receiveFcf(0x31);  // MCF
    b = frames();
    EXPECT_EQ(fcdNumbers(b), "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 R R R ");
    EXPECT_EQ(b[17].bytes.size(), 4u + (70000 - 65536 - 17 * 256));
    EXPECT_EQ(b[0].bytes[4], pageBytes[65536]);
    EXPECT_EQ(t->ecmTx.lastFrameSent, 1);
    EXPECT_EQ(t->status.ecmTotalBlocks, 256 + 18);
    event(T30_EV_TX_UNDERRUN);
    b = frames();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].bytes, (std::vector<uint8_t>{0xFF, 0xC8, 0x7D, 0xF4, swap_table[2], swap_table[1], swap_table[17]}));
    EXPECT_TRUE(statuses().empty());
}

// PPR frames of a block, and what the sender does with each.
TEST_F(T30Send, PprRepeatsTheMarkedFramesThenChangesRate) {
    ecmJob(9600, T30_MODEM_V17);
    givePage(10 * 256, 1, 1);
    sendEcmData(t.get(), T30_ECM_NEW_PAGE);
    (void)frames();
    event(T30_EV_TX_UNDERRUN);  // PPS
    (void)frames();
    std::vector<uint8_t> ppr(35, 0);
    ppr[0] = 0xFF;
    ppr[1] = 0xC8;
    ppr[2] = 0x3D;
    ppr[3] = 0x80 >> 3;  // frame 3
    ppr[3] |= 0x80 >> 7;  // frame 7
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        receive(ppr);
        std::vector<Block> b = frames();
        EXPECT_EQ(fcdNumbers(b), "3 7 R R R ");
        EXPECT_EQ(t->status.ecmErrorBlocks, 2 * round);
        EXPECT_EQ(t->state, T30_ST_SEND_ECM);
        event(T30_EV_TX_UNDERRUN);
        b = frames();
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(fcfOf(b[0]), kPps);
        event(T30_EV_TX_UNDERRUN);
    }
    // The fourth: CTC at 7200 (V.17 stays), then after CTR the frames again with long training.
    receive(ppr);
    std::vector<Block> b = frames();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].bytes, (std::vector<uint8_t>{0xFF, 0xC8, 0x48, 0x00, 0x40 | 0x34}));
    EXPECT_EQ(t->state, T30_ST_WAIT4CTR);
    EXPECT_STREQ(t->status.speed, "V17_7200");  // the modulation of the pages from now on
    event(T30_EV_TX_UNDERRUN);
    receiveFcf(0x23);  // CTR
    b = frames();
    EXPECT_EQ(fcdNumbers(b), "3 7 R R R ");
    EXPECT_EQ(b[0].mode, TKM_V17_7200);
    EXPECT_EQ(b[0].flags, TKF_HDLC | TKF_LONG_TRAIN);
    EXPECT_EQ(b[1].flags, TKF_HDLC);
    EXPECT_EQ(t->state, T30_ST_SEND_ECM);
    EXPECT_TRUE(statuses().empty());

    // At 2400 bit/s there is no lower rate.
    t->session.rate = 2400;
    t->session.modem = T30_MODEM_V27_2400;
    t->ecmTx.pprCount = 3;
    receive(ppr);
    EXPECT_EQ(statuses(), std::vector<std::string>{"206 TX END ERROR/411 Too many ECM Retries"});
    EXPECT_EQ(t->state, T30_ST_SENTDCN);
}

TEST_F(T30Send, SuppressFirstMcfWaitsForTheRepeatedMcf) {
    ecmJob(14400, T30_MODEM_V17);
    t->suppressFirstMcf = 1;
    givePage(1000, 1, 1);
    sendEcmData(t.get(), T30_ECM_NEW_PAGE);
    event(T30_EV_TX_UNDERRUN);
    event(T30_EV_TX_UNDERRUN);
    (void)frames();
    receiveFcf(0x31);
    EXPECT_TRUE(statuses().empty());
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(t->suppressFirstMcf, 0);
    EXPECT_EQ(t->state, T30_ST_SEND_ECM);
    // No MCF again in time: the PPS goes again, and its MCF ends the job.
    event(T30_EV_T4);
    std::vector<Block> b = frames();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(fcfOf(b[0]), kPps);
    receiveFcf(0x31);
    EXPECT_EQ(statuses(), std::vector<std::string>{"205 TX END OK/"});
    EXPECT_EQ(t->status.pagesCompleted, 1);
    EXPECT_EQ(t->state, T30_ST_SENTDCN);
}

TEST_F(T30Send, EcmDiscardPercentage) {
    struct Case {
        int percentage;
        size_t fcdFrames;  // 0 and 100 are certain
    };
    for (const Case c : {Case{0, 5}, Case{100, 0}}) {
        SCOPED_TRACE(c.percentage);
        ecmJob(14400, T30_MODEM_V17);
        t->ecmDiscardPercentage = c.percentage;
        givePage(5 * 256, 1, 1);
        sendEcmData(t.get(), T30_ECM_NEW_PAGE);
        std::vector<Block> b = frames();
        size_t fcd = 0, rcp = 0;
        for (const Block &x : b) {
            fcd += fcfOf(x) == kFcd;
            rcp += fcfOf(x) == kRcp;
        }
        EXPECT_EQ(fcd, c.fcdFrames);
        EXPECT_EQ(rcp, c.fcdFrames ? 3u : 0u);
        // The PPS follows all the same, counting the frames that were meant to go.
        event(T30_EV_TX_UNDERRUN);
        b = frames();
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].bytes[6], swap_table[4]);
    }
}

TEST_F(T30Send, PostPageAnswersWithoutEcm) {
    struct Case {
        const char *name;
        uint8_t fcf;
        int last;
        const char *status;  // "" none
        int state, pagesCompleted;
    };
    const Case cases[] = {
        {"MCF on the last page", 0x31, 1, "205 TX END OK/", T30_ST_SENTDCN, 1},
        {"RTP on the last page", 0x33, 1, "205 TX END OK/", T30_ST_SENTDCN, 1},
        {"RTP before the last page", 0x33, 0, "", T30_ST_WAITFOR_TCF_RSP, 1},
        {"PIP before the last page", 0x35, 0, "", T30_ST_WAITFOR_TCF_RSP, 1},
        {"RTN", 0x32, 0, "204 TX PAGE/408 Received Page bad", T30_ST_SENTDCN, 0},
        {"PIN", 0x34, 1, "204 TX PAGE/408 Received Page bad", T30_ST_SENTDCN, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t->session.rate = 14400;
        t->session.modem = T30_MODEM_V17;
        t->status.pagesCompleted = 0;
        givePage(100, 1, c.last);
        t->state = T30_ST_SEND_NON_ECM;
        receiveFcf(c.fcf);
        std::vector<std::string> s = statuses();
        EXPECT_EQ(s, c.status[0] ? std::vector<std::string>{c.status} : std::vector<std::string>{});
        EXPECT_EQ(t->state, c.state);
        EXPECT_EQ(t->status.pagesCompleted, c.pagesCompleted);
        if (c.state == T30_ST_WAITFOR_TCF_RSP) {
            std::vector<Block> f = frames();
            ASSERT_EQ(f.size(), 3u);
            EXPECT_EQ(fcfOf(f[1]), kDcs);
        }
        (void)queued();
    }
}

TEST_F(T30Send, ForceBadPageDamagesOnlyItsPage) {
    struct Case {
        const char *name;
        int force, pageNumber, lines, bytes;
        std::vector<int> damaged;
    };
    const Case cases[] = {
        {"other page", 2, 1, 100, 50, {}},
        {"off", 0, 1, 100, 50, {}},
        // 100 lines: a tenth is 10, step 50 / 10 = 5.
        {"every fifth byte", 2, 2, 100, 50, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45}},
        // Fewer than ten lines, or fewer bytes than a tenth of the lines: every byte.
        {"nine lines", 1, 1, 9, 4, {0, 1, 2, 3}},
        {"short page", 1, 1, 100, 3, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(static_cast<size_t>(c.bytes), 0);
        T4TxPage p{};
        p.pageNumber = c.pageNumber;
        p.lineCount = c.lines;
        p.byteLength = c.bytes;
        p.bytes = bytes.data();
        t->workers.txPage = &p;
        t->forceBadPage = c.force;
        injectEncodingErrorsForDebugging(t.get());
        std::vector<int> damaged;
        for (int i = 0; i < c.bytes; i++) {
            if (bytes[static_cast<size_t>(i)] == 0) continue;
            EXPECT_EQ(bytes[static_cast<size_t>(i)], 0x55);
            damaged.push_back(i);
        }
        EXPECT_EQ(damaged, c.damaged);
        t->workers.txPage = nullptr;
    }
}

// The real page worker: a CFR that arrives while the first page is still being coded waits for
// it on timer 6; a worker that never finishes is given up after the bound.
class T30SendWorker : public T30Send {
protected:
    void startJob(int ecm, int scanMs) {
        ASSERT_EQ(faxtest::writeBffDocument(dir + "/doc.bff", {faxtest::textPage(200, 1), faxtest::textPage(200, 2)}),
                  0);
        strcpy(t->command.imagePath, dir.c_str());
        strcpy(t->command.bffFile, "doc.bff");
        t->session.rate = 14400;
        t->session.modem = T30_MODEM_V17;
        t->session.fine = 1;
        t->session.ecmOn = ecm;
        t->session.ecmFrameSize = 256;
        t->remote.minScanMs = scanMs;
        t->state = t30SendDcsTcf(t.get());
        ASSERT_EQ(t->state, T30_ST_WAITFOR_TCF_RSP);
        ASSERT_NE(t->workers.t4Tx, nullptr);
        (void)frames();
    }
};

TEST_F(T30SendWorker, MinimumScanTimeOnlyWithoutEcm) {
    startJob(0, 20);
    EXPECT_EQ(t->workers.t4TxParams.minScanLineTime, 20);
    EXPECT_EQ(t->workers.t4TxParams.bitRate, 14400);
    EXPECT_EQ(std::string(t->workers.t4TxParams.bffPath), dir + "/doc.bff");
    t30DestroyWorkers(t.get());
    startJob(1, 20);
    EXPECT_EQ(t->workers.t4TxParams.minScanLineTime, 0);
}

TEST_F(T30SendWorker, NoDocumentFinishesWith410) {
    strcpy(t->command.imagePath, dir.c_str());
    strcpy(t->command.bffFile, "missing.bff");
    t->session.rate = 14400;
    t->session.modem = T30_MODEM_V17;
    EXPECT_EQ(t30SendDcsTcf(t.get()), T30_ST_OPERATION_FINISHED);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"204 TX PAGE/410 No pages to transmit", "105 OPERATION FINISHED/"}));
}

TEST_F(T30SendWorker, CfrWaitsForTheFirstPage) {
    startJob(0, 0);
    receiveFcf(0x21);  // CFR, while the first page is still being coded
    EXPECT_EQ(t->state, T30_ST_WAITFOR_TCF_RSP);
    EXPECT_EQ(t->workers.txNextPending, T30_TX_NEXT_FIRST);
    EXPECT_TRUE(frames().empty());
    // Timer 6 polls while the loop hands the coded page over.
    for (int i = 0; i < 2000 && t->state == T30_ST_WAITFOR_TCF_RSP; i++) {
        (void)uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        usleep(1000);
        if (i % 10 == 9) event(kEvPoll);
    }
    EXPECT_EQ(t->state, T30_ST_SEND_NON_ECM);
    EXPECT_EQ(statuses(), std::vector<std::string>{"204 TX PAGE/"});
    std::vector<Block> b = frames();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].mode, TKM_V17_14400);
    EXPECT_EQ(t->workers.txPageNumber, 1);
    EXPECT_EQ(t->workers.txNextPending, T30_TX_NEXT_NONE);
}

// Milliseconds of silence before the first block that is not silence, and that block's mode.
std::pair<int, int> pauseBefore(const std::vector<Block> &blocks) {
    int ms = 0;
    for (const Block &b : blocks) {
        if (b.mode != TKM_SILENCE) return {ms, b.mode};
        ms += 25 * b.bytes[0];
    }
    return {ms, TKM_IDLE};
}

// After the peer's CFR and after our own page, the line pauses 75 ms, as T.30 has it, before
// the page or the post-page command: each goes out behind one pause, not two.
TEST_F(T30SendWorker, OnePauseBeforeThePageAndBeforeThePostPageCommand) {
    struct Case {
        const char *name;
        int ecm;
        int command;  // the FCF after the page
    };
    const Case cases[] = {{"without ECM", 0, 0x72}, {"with ECM", 1, kPps}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startJob(c.ecm, 0);
        receiveFcf(0x21);  // CFR
        for (int i = 0; i < 2000 && t->state == T30_ST_WAITFOR_TCF_RSP; i++) {
            (void)uv_run(uv_default_loop(), UV_RUN_NOWAIT);
            usleep(1000);
            if (i % 10 == 9) event(kEvPoll);
        }
        ASSERT_EQ(t->state, c.ecm ? T30_ST_SEND_ECM : T30_ST_SEND_NON_ECM);
        EXPECT_EQ(pauseBefore(queued()), std::make_pair(75, int{TKM_V17_14400}));
        event(T30_EV_TX_UNDERRUN);  // the page has gone out
        std::vector<Block> b = queued();
        EXPECT_EQ(pauseBefore(b), std::make_pair(75, int{TKM_V21_C2}));
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(fcfOf(b.back()), c.command);
        t30DestroyWorkers(t.get());
        (void)statuses();
    }
}

TEST_F(T30SendWorker, WorkerThatNeverFinishesEndsTheJob) {
    startJob(1, 0);
    receiveFcf(0x21);
    // The loop never runs: the worker's page never arrives.
    for (int i = 0; i < T30_TX_NEXT_MAX_POLLS && t->state == T30_ST_WAITFOR_TCF_RSP; i++) event(kEvPoll);
    EXPECT_EQ(t->state, T30_ST_SENTDCN);
    EXPECT_EQ(statuses(), std::vector<std::string>{"206 TX END ERROR/410 No pages to transmit"});
    EXPECT_EQ(t->workers.t4Tx, nullptr);
    std::vector<Block> b = frames();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(fcfOf(b.back()), kDcn);
}

TEST_F(T30Send, RnrThenT5EndsWith404) {
    ecmJob(14400, T30_MODEM_V17);
    givePage(300, 1, 1);
    t->ecmTx.lastFrameSent = 1;
    receiveFcf(0x37);  // RNR
    std::vector<Block> b = frames();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(fcfOf(b[0]), 0x76);  // RR
    event(kEvT5);
    EXPECT_EQ(statuses(), std::vector<std::string>{"204 TX PAGE/404 RNR Timer expired"});
}

TEST_F(T30Send, DcnFromThePeerFinishesWithoutDcn) {
    for (int state : {T30_ST_WAITFOR_TCF_RSP, T30_ST_SEND_ECM, T30_ST_WAIT4CTR}) {
        SCOPED_TRACE(t30StateName(state));
        ecmJob(14400, T30_MODEM_V17);
        t->state = state;
        receiveFcf(0x5F);
        EXPECT_EQ(statuses(), (std::vector<std::string>{"204 TX PAGE/406 Received disconnect (DCN)",
                                                        "105 OPERATION FINISHED/"}));
        EXPECT_EQ(t->state, T30_ST_OPERATION_FINISHED);
        EXPECT_TRUE(frames().empty());
    }
}

// The T.434 transmit job's parameters: the documents of the command, or only the own
// certificate when answering a certificate poll; the documents show in the statuses.
TEST_F(T30Send, BinaryFileTransferParameters) {
    char a[] = "a.pdf", b[] = "b.pdf";
    T30DocDetails docs[2] = {};
    docs[0].realFilename = a;
    docs[0].permittedActions = 3;
    docs[1].realFilename = b;
    t->command.pdfFiles = docs;
    t->command.pdfFilesCount = 2;
    strcpy(t->command.imagePath, "/srv/fax");
    strcpy(t->command.localCertificate, "CERT");
    strcpy(t->command.remotePartyNumber, "+4930");
    t->command.securityMode = 3;
    t30UseBft(t.get(), 1);
    struct Case {
        int pollMode, mode, documents;
        bool folder;
    };
    for (const Case c : {Case{0, 0, 2, true}, Case{1, 1, 0, false}}) {
        SCOPED_TRACE(c.pollMode);
        t->session.pollMode = c.pollMode;
        prepareT4TxParams(t.get());
        const T434TxParams &p = t->workers.t434TxParams;
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.folder != nullptr, c.folder);
        int count = 0;
        for (auto *d = static_cast<T434DocDetails *>(listGetFirst(const_cast<ListHead *>(&p.documents))); d;
             d = static_cast<T434DocDetails *>(listGetNext(d)))
            count++;
        EXPECT_EQ(count, c.documents);
        EXPECT_STREQ(p.crypto.ownCertificate, "CERT");
        EXPECT_EQ(p.crypto.securityMode, 3);
        EXPECT_EQ(p.crypto.remotePartyNumber != nullptr, c.pollMode == 0);
    }
    t->session.pollMode = 0;
    prepareT4TxParams(t.get());
    // The command's texts may go with the next command; the job's copies stay.
    docs[0].realFilename = nullptr;
    sendT30Status(t.get(), "204 TX PAGE", "");
    cJSON *o = cJSON_Parse(sent.back().c_str());
    cJSON *files = cJSON_GetObjectItem(o, "pdfFiles");
    ASSERT_EQ(cJSON_GetArraySize(files), 2);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(files, 0), "realFilename")->valuestring, "a.pdf");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(files, 0), "permittedActions")->valueint, 3);
    cJSON_Delete(o);
    t->command.pdfFiles = nullptr;
    t->command.pdfFilesCount = 0;
    // A status without BFT drops the document array.
    t30UseBft(t.get(), 0);
    sendT30Status(t.get(), "100 IDLE", "");
    EXPECT_EQ(t->status.pdfFiles, nullptr);
}

bool timerRunning(TkChannel *channel, int id) {
    for (auto *x = static_cast<TkTimer *>(listGetFirst(&channel->timers)); x != nullptr;
         x = static_cast<TkTimer *>(listGetNext(x)))
        if (x->timerId == id) return true;
    return false;
}

// While the answer to a command is not a whole expected frame, T4 keeps running, so that the
// command goes again instead of the job waiting for ever.
TEST_F(T30Send, NoProperAnswerKeepsT4Running) {
    struct Case {
        const char *name;
        int state, fcf;
        bool whole;  // the frame ends with frame-ok
    };
    const Case cases[] = {
        {"torn frame after EOP", T30_ST_SEND_NON_ECM, 0x31, false},
        {"CFR after EOP", T30_ST_SEND_NON_ECM, 0x21, true},
        {"torn frame after CTC", T30_ST_WAIT4CTR, 0x23, false},
        {"MCF after CTC", T30_ST_WAIT4CTR, 0x31, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        givePage(300, 1, 1);
        t->session.rate = 9600;
        t->session.modem = T30_MODEM_V17;
        t->state = c.state;
        t->session.retryCount = 0;
        t->session.mpsSent = 1;
        event(T30_EV_TX_UNDERRUN);  // the command has gone: T4 starts
        EXPECT_TRUE(timerRunning(channel, T30_TIMER_T4));
        std::vector<uint8_t> bytes = {0xFF, 0xC8, static_cast<uint8_t>(c.fcf)};
        t->rxData = bytes.data();
        t->rxLen = 3;
        event(c.whole ? T30_EV_FRAME_OK : T30_EV_DATA);
        t->rxData = nullptr;
        t->rxLen = 0;
        event(T30_EV_CARRIER_LOST);
        EXPECT_EQ(t->state, c.state);
        EXPECT_TRUE(timerRunning(channel, T30_TIMER_T4));
        EXPECT_TRUE(frames().empty());
        event(T30_EV_T4);
        std::vector<Block> f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(fcfOf(f[0]), c.state == T30_ST_WAIT4CTR ? kCtc : kEop);
        EXPECT_TRUE(statuses().empty());
    }
}

// Over T.38 the first DCS and training go out at the training's speed-up and the pages at the
// data's; a later DCS step goes at real time.
TEST_F(T30SendWorker, SpeedUpOfTheFirstTraining) {
    t->highspeedVoiceChannels = 4;
    t->tcfVoiceChannels = 2;
    startJob(0, 0);  // the DCS step
    (void)frames();
    t->state = t30SendDcsTcf(t.get());
    EXPECT_EQ(t->session.speedUp, 0);
    for (const Block &b : frames()) EXPECT_EQ(b.speedUp, 0);
}

TEST_F(T30Send, SpeedUpSteps) {
    strcpy(t->command.imagePath, dir.c_str());
    strcpy(t->command.bffFile, "none.bff");
    t->session.rate = 14400;
    t->session.modem = T30_MODEM_V17;
    t->highspeedVoiceChannels = 4;
    t->tcfVoiceChannels = 2;
    (void)t30SendDcsTcf(t.get());  // no document: the job ends, but the DCS and TCF went
    std::vector<Block> b = frames();
    ASSERT_EQ(b.size(), 3u);
    for (const Block &x : b) EXPECT_EQ(x.speedUp, 200000);
    EXPECT_EQ(t->session.speedUp, 400000);
    EXPECT_EQ(t->session.highspeedTried, 1);
}

}  // namespace
}  // namespace tarvik
