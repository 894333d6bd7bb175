// Frame coding against spandsp (an independent T.30). The DIS that spandsp sends, read by our
// decoder: the capabilities it was given must come out as the peer's capabilities and the
// negotiated session. The other way round, spandsp is the listener: the frames our line
// primitives queue are what spandsp reports receiving, and it understands our identities, our
// DIS (its answering DCS picks what we offered) and our DCS (its session takes what we chose).

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

extern "C" {
#include <spandsp.h>
}

#include "engine/channel.h"
#include "runtime/list.h"
#include "t30/t30_int.h"
#include "tests/faxdoc/support/pages.h"

namespace tarvik {
namespace {

struct Captured {
    std::vector<std::vector<uint8_t>> frames;  // sent by spandsp, in our bit order
};

void onFrame(t30_state_t *, void *user, int incoming, const uint8_t *msg, int len) {
    if (incoming) return;
    std::vector<uint8_t> f;
    for (int i = 0; i < len; i++) f.push_back(bit_reverse8(msg[i]));
    static_cast<Captured *>(user)->frames.push_back(f);
}

// The frames an answering spandsp sends in its first seconds (CED, then CSI and DIS).
Captured answerFrames(int modems, int ecm, int compressions, const char *ident) {
    Captured c;
    fax_state_t *fax = fax_init(nullptr, 0);
    t30_state_t *t30 = fax_get_t30_state(fax);
    t30_set_tx_ident(t30, ident);
    t30_set_supported_modems(t30, modems);
    t30_set_ecm_capability(t30, ecm);
    t30_set_supported_compressions(t30, compressions);
    t30_set_real_time_frame_handler(t30, onFrame, &c);
    int16_t amp[160];
    for (int i = 0; i < 8 * 50 && c.frames.size() < 2; i++) (void)fax_tx(fax, amp, 160);
    fax_free(fax);
    return c;
}

TEST(T30Spandsp, DisFromSpandspDecodesToItsCapabilities) {
    struct Case {
        const char *name;
        int modems, ecm, compressions;
        int remoteMaxBps, remoteModem, remoteEcm, remoteT4Mode;
        int rate, modem, t4Mode;
    };
    const int mh = T30_SUPPORT_T4_1D_COMPRESSION;
    const int mr = mh | T30_SUPPORT_T4_2D_COMPRESSION;
    const int mmr = mr | T30_SUPPORT_T6_COMPRESSION;
    const Case cases[] = {
        {"all modems, ECM, T.6", T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17, 1, mmr, 14400, 3, 1, 2,
         14400, 3, 2},
        {"V.27ter and V.29, MR", T30_SUPPORT_V27TER | T30_SUPPORT_V29, 0, mr, 9600, 2, 0, 1, 9600, 2, 1},
        {"V.27ter only, MH", T30_SUPPORT_V27TER, 0, mh, 4800, 1, 0, 0, 4800, 1, 0},
        {"T.6 without ECM is MR", T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17, 0, mmr, 14400, 3, 0, 1,
         14400, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Captured got = answerFrames(c.modems, c.ecm, c.compressions, "+1 555 0100");
        ASSERT_GE(got.frames.size(), 2u);
        auto t = std::make_unique<T30Instance>();
        t->command.bps = 14400;
        t->command.ecm = 1;
        t->command.fineResolution = 1;
        t->command.coding2D = 1;
        t->command.maxCompression = T30_T6_MMR;
        t->ecmRx.ppsFrameCount = -1;
        int dis = -1;
        for (const std::vector<uint8_t> &f : got.frames) {
            ASSERT_LE(f.size(), sizeof t->v21.frame);
            memcpy(t->v21.frame, f.data(), f.size());
            t->v21.len = static_cast<int32_t>(f.size());
            t->v21.logged = 0;
            const int code = analyzeV21Frame(t.get());
            if (code == T30_FR_DIS) dis = code;
        }
        ASSERT_EQ(dis, T30_FR_DIS);
        EXPECT_STREQ(t->status.remoteCsid, "+1 555 0100");
        EXPECT_EQ(t->remote.maxBps, c.remoteMaxBps);
        EXPECT_EQ(t->remote.modem, c.remoteModem);
        EXPECT_EQ(t->remote.ecm, c.remoteEcm);
        EXPECT_EQ(t->remote.t4Mode, c.remoteT4Mode);
        EXPECT_EQ(t->session.rate, c.rate);
        EXPECT_EQ(t->session.modem, c.modem);
        EXPECT_EQ(t->session.t4Mode, c.t4Mode);
        EXPECT_EQ(t->remote.fine, 1);
        EXPECT_EQ(t->session.txXBit, 0x80);
    }
}

// ---- spandsp as the listener ----

int driverHandle;
void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &driverHandle;
}
int fakeCtrl(void *, int, DrvCtlParam *) { return 0; }
void fakeClose(void *) {}
const TkMediaDriver kFake = {.name = "fake", .Open = fakeOpen, .Ctrl = fakeCtrl, .Close = fakeClose};
const TkMediaDriverEntry kDrivers[] = {{.prefix = "g.711-", .driver = &kFake}};

using Frame = std::vector<uint8_t>;

// A job on a channel whose driver only records: what a line primitive sends is read back from
// the channel's queue as the V.21 frames it holds.
class OurFrames {
public:
    OurFrames() {
        tkSetMediaDrivers(kDrivers);
        MediaSettings settings{};
        channel_ = tkCreateChannel("line", "", 0, 0, "g.711-test", TK_TIMING_SLAVE, &settings);
        t->channel = channel_;
        T30Command &c = t->command;
        c.bps = 14400;
        c.coding2D = 1;
        c.ecm = 1;
        c.fineResolution = 1;
        c.maxCompression = T30_T6_MMR;
        strcpy(c.csid, "+49 30 1234567");
        t->ecmRx.ppsFrameCount = -1;
    }
    ~OurFrames() {
        tkDestroyChannel(channel_);
        tkSetMediaDrivers({});
    }
    bool ready() const { return channel_ != nullptr; }
    // The V.21 frames queued by send, oldest first; the queue is emptied.
    std::vector<Frame> sent(const std::function<void(T30Instance *)> &send) {
        send(t.get());
        std::vector<Frame> out;
        for (auto *b = static_cast<TkDataBuffer *>(listGetFirst(&channel_->txQueue)); b != nullptr;
             b = static_cast<TkDataBuffer *>(listGetNext(b))) {
            int fill = 0;
            uint8_t *data = tkDataBufferGetRdAddress(b, &fill);
            if (tkDataBufferGetMode(b) == TKM_V21_C2) out.emplace_back(data, data + fill);
        }
        tkFlushTxData(channel_);
        return out;
    }

    std::unique_ptr<T30Instance> t = std::make_unique<T30Instance>();

private:
    TkChannel *channel_ = nullptr;
};

// spandsp's fax machine, fed frames as its HDLC receiver would hand them over (without check
// sequence). What its T.30 reports receiving and sending is kept in our bit order.
class Spandsp {
public:
    explicit Spandsp(bool calling) : fax_(fax_init(nullptr, calling)), t30_(fax_get_t30_state(fax_)) {
        t30_set_ecm_capability(t30_, 1);
        t30_set_supported_modems(t30_, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
        t30_set_supported_compressions(t30_, T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION |
                                                 T30_SUPPORT_T6_COMPRESSION);
        t30_set_supported_resolutions(t30_, T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION);
        t30_set_real_time_frame_handler(t30_, onFrame, this);
    }
    ~Spandsp() { fax_free(fax_); }
    Spandsp(const Spandsp &) = delete;
    Spandsp &operator=(const Spandsp &) = delete;

    void hear(const Frame &ours) {
        Frame msg;
        for (uint8_t b : ours) msg.push_back(bit_reverse8(b));
        t30_hdlc_accept(t30_, msg.data(), static_cast<int>(msg.size()), 1);
    }
    // The end of our V.21 carrier, on which the machine answers what it heard.
    void carrierDown() { t30_hdlc_accept(t30_, nullptr, SIG_STATUS_CARRIER_DOWN, 1); }
    // Runs the machine's transmit side for up to `ms` milliseconds, or until it has sent a frame
    // whose FCF (X bit masked) is fcf; the first such frame, or an empty one.
    Frame runUntilSent(int ms, uint8_t fcf) {
        int16_t amp[160];
        for (int i = 0; i < ms / 20; i++) {
            for (const Frame &f : tx)
                if (f.size() > 2 && (f[2] & 0x7F) == fcf) return f;
            (void)fax_tx(fax_, amp, 160);
        }
        for (const Frame &f : tx)
            if (f.size() > 2 && (f[2] & 0x7F) == fcf) return f;
        return {};
    }
    t30_state_t *t30() { return t30_; }

    std::vector<Frame> rx, tx;

private:
    static void onFrame(t30_state_t *, void *user, int incoming, const uint8_t *msg, int len) {
        Frame f;
        for (int i = 0; i < len; i++) f.push_back(bit_reverse8(msg[i]));
        auto *self = static_cast<Spandsp *>(user);
        (incoming ? self->rx : self->tx).push_back(f);
    }
    fax_state_t *fax_;
    t30_state_t *t30_;
};

// A one-page blank A4 TIFF in a temporary folder: a calling spandsp answers a DIS with a DCS
// only when it has something to send.
class PageFile {
public:
    PageFile() {
        char pattern[] = "/tmp/t30-spandsp-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        path_ = dir_ + "/page.tif";
        TIFF *tif = TIFFOpen(path_.c_str(), "w");
        if (tif == nullptr) return;
        const int width = 1728, rows = 100;
        faxtest::setFaxPageFields(tif, width, rows, false, 0, 1);
        std::vector<uint8_t> row(width / 8, 0);
        bool ok = true;
        for (int r = 0; r < rows && ok; r++) ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(r), 0) >= 0;
        TIFFWriteDirectory(tif);
        TIFFClose(tif);
        if (!ok) path_.clear();
    }
    ~PageFile() {
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    PageFile(const PageFile &) = delete;
    PageFile &operator=(const PageFile &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
};

TEST(T30Spandsp, FramesWeSendAreWhatSpandspReceives) {
    struct Case {
        const char *name;
        std::function<void(T30Instance *)> send;
        size_t frames;
    };
    const Case cases[] = {
        {"CSI DIS", sendNsfCsiDis, 2},
        {"CSI DIS without ECM, standard, MH, 4800",
         [](T30Instance *t) {
             t->command.ecm = 0;
             t->command.fineResolution = 0;
             t->command.coding2D = 0;
             t->command.bps = 4800;
             sendNsfCsiDis(t);
         },
         2},
        {"CIG DTC with BFT",
         [](T30Instance *t) {
             t->command.enableBft = 1;
             sendNscCigDtc(t);
         },
         2},
        {"TSI DCS V.17 ECM MMR",
         [](T30Instance *t) {
             t->session.txXBit = 0x80;
             t->session.rate = 14400;
             t->session.modem = T30_MODEM_V17;
             t->session.fine = 1;
             t->session.ecmOn = 1;
             t->session.t4Mode = T30_T6_MMR;
             sendNssTsiDcs(t);
         },
         2},
        {"TSI DCS V.29 MR without ECM",
         [](T30Instance *t) {
             t->session.txXBit = 0x80;
             t->session.rate = 9600;
             t->session.modem = T30_MODEM_V29;
             t->session.t4Mode = T30_T4_MR;
             sendNssTsiDcs(t);
         },
         2},
        {"CTC",
         [](T30Instance *t) {
             t->session.rate = 7200;
             t->session.modem = T30_MODEM_V17;
             sendCtc(t);
         },
         1},
        {"PPS-EOP",
         [](T30Instance *t) {
             t->ecmTx.lastFrameSent = 1;
             t->workers.txPageLast = 1;
             t->workers.txPageNumber = 3;
             t->ecmTx.blockNumber = 1;
             t->ecmTx.frameCount = 17;
             sendPps(t);
         },
         1},
        {"PPR",
         [](T30Instance *t) {
             t->ecmRx.ppsFrameCount = 9;
             for (int i = 0; i <= 9; i++) t->ecmRx.frameLens[i] = i == 4 ? 0 : 256;
             sendPpr(t);
         },
         1},
        {"CFR", sendCfr, 1},
        {"FTT", sendFtt, 1},
        {"MCF", sendMcf, 1},
        {"RTN", sendRtn, 1},
        {"MPS", sendMpsEop, 1},
        {"CTR", sendCtr, 1},
        {"RR", sendRr, 1},
        {"CRP", sendCrp, 1},
        {"DCN", sendDcn, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OurFrames ours;
        ASSERT_TRUE(ours.ready());
        const std::vector<Frame> frames = ours.sent(c.send);
        ASSERT_EQ(frames.size(), c.frames);
        Spandsp peer(true);
        for (const Frame &f : frames) peer.hear(f);
        EXPECT_EQ(peer.rx, frames);
    }
}

// What spandsp makes of our CSI and DIS: it reads our identity, and the DCS it answers with
// (decoded by us) takes the best of what we offered. Its page is fine, so fine is always offered.
TEST(T30Spandsp, SpandspAnswersOurDisWithWhatWeOffered) {
    struct Case {
        const char *name;
        int bps, ecm, fine, coding2D;
        int rate, modem, ecmOn, t4Mode, fineOn;
    };
    const Case cases[] = {
        {"V.17, ECM, T.6", 14400, 1, 1, 1, 14400, T30_MODEM_V17, 1, T30_T6_MMR, 1},
        {"V.29, no ECM, MR", 9600, 0, 1, 1, 9600, T30_MODEM_V29, 0, T30_T4_MR, 1},
        {"V.27ter 4800, MH", 4800, 0, 1, 0, 4800, T30_MODEM_V27_4800, 0, T30_T4_MH, 1},
        {"V.27ter 2400, ECM, T.6", 2400, 1, 1, 1, 2400, T30_MODEM_V27_2400, 1, T30_T6_MMR, 1},
    };
    PageFile page;
    ASSERT_FALSE(page.path().empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OurFrames ours;
        ASSERT_TRUE(ours.ready());
        const std::vector<Frame> frames = ours.sent([&](T30Instance *t) {
            t->command.bps = c.bps;
            t->command.ecm = c.ecm;
            t->command.fineResolution = c.fine;
            t->command.coding2D = c.coding2D;
            sendNsfCsiDis(t);
        });
        ASSERT_EQ(frames.size(), 2u);
        Spandsp peer(true);
        t30_set_tx_file(peer.t30(), page.path().c_str(), -1, -1);
        for (const Frame &f : frames) peer.hear(f);
        peer.carrierDown();
        EXPECT_STREQ(t30_get_rx_ident(peer.t30()), "+49 30 1234567");
        const Frame dcs = peer.runUntilSent(3000, 0x41);
        ASSERT_FALSE(dcs.empty());
        EXPECT_EQ(dcs[2], 0xC1);  // with the X bit: spandsp took our DIS as valid
        // Our decoder on spandsp's DCS.
        T30Instance *t = ours.t.get();
        ASSERT_LE(dcs.size(), sizeof t->v21.frame);
        memcpy(t->v21.frame, dcs.data(), dcs.size());
        t->v21.len = static_cast<int32_t>(dcs.size());
        t->v21.logged = 0;
        ASSERT_EQ(analyzeV21Frame(t), T30_FR_DCS);
        EXPECT_EQ(t->session.rate, c.rate);
        EXPECT_EQ(t->session.modem, c.modem);
        EXPECT_EQ(t->session.ecmOn, c.ecmOn);
        EXPECT_EQ(t->session.t4Mode, c.t4Mode);
        EXPECT_EQ(t->session.fine, c.fineOn);
    }
}

// What spandsp makes of our TSI and DCS when it has answered with its DIS: its session takes
// our rate and ECM, and it reads our identity.
TEST(T30Spandsp, SpandspTakesOurDcs) {
    struct Case {
        const char *name;
        int rate, modem, ecmOn, t4Mode, fine;
    };
    const Case cases[] = {
        {"V.17 14400, ECM, T.6, fine", 14400, T30_MODEM_V17, 1, T30_T6_MMR, 1},
        {"V.17 12000, ECM, MR", 12000, T30_MODEM_V17, 1, T30_T4_MR, 1},
        {"V.17 7200, ECM, MR", 7200, T30_MODEM_V17, 1, T30_T4_MR, 1},
        {"V.29 9600, MR, standard", 9600, T30_MODEM_V29, 0, T30_T4_MR, 0},
        {"V.29 7200, MH", 7200, T30_MODEM_V29, 0, T30_T4_MH, 1},
        {"V.27ter 4800, MH", 4800, T30_MODEM_V27_4800, 0, T30_T4_MH, 0},
        {"V.27ter 2400, MH", 2400, T30_MODEM_V27_2400, 0, T30_T4_MH, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OurFrames ours;
        ASSERT_TRUE(ours.ready());
        const std::vector<Frame> frames = ours.sent([&](T30Instance *t) {
            t->session.txXBit = 0x80;
            t->session.rate = c.rate;
            t->session.modem = c.modem;
            t->session.ecmOn = c.ecmOn;
            t->session.t4Mode = c.t4Mode;
            t->session.fine = c.fine;
            sendNssTsiDcs(t);
        });
        ASSERT_EQ(frames.size(), 2u);
        Spandsp peer(false);
        ASSERT_FALSE(peer.runUntilSent(8000, 0x01).empty());  // its DIS
        (void)peer.runUntilSent(1000, 0x7F);                   // until the DIS has gone out
        for (const Frame &f : frames) peer.hear(f);
        EXPECT_EQ(peer.rx, frames);
        EXPECT_STREQ(t30_get_rx_ident(peer.t30()), "+49 30 1234567");
        t30_stats_t stats{};
        t30_get_transfer_statistics(peer.t30(), &stats);
        EXPECT_EQ(stats.bit_rate, c.rate);
        EXPECT_EQ(stats.error_correcting_mode, c.ecmOn);
    }
}

}  // namespace
}  // namespace tarvik
