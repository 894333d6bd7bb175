// The DIS that spandsp (an independent T.30) sends, read by our decoder: the capabilities it
// was given must come out as the peer's capabilities and the negotiated session.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include "t30/t30_int.h"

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
        t->ppsFrameCount = -1;
        int dis = -1;
        for (const std::vector<uint8_t> &f : got.frames) {
            ASSERT_LE(f.size(), sizeof t->v21Rx);
            memcpy(t->v21Rx, f.data(), f.size());
            t->v21RxLen = static_cast<int32_t>(f.size());
            t->v21Logged = 0;
            const int code = analyzeV21Frame(t.get());
            if (code == T30_FR_DIS) dis = code;
        }
        ASSERT_EQ(dis, T30_FR_DIS);
        EXPECT_STREQ(t->status.remoteCsid, "+1 555 0100");
        EXPECT_EQ(t->remoteMaxBps, c.remoteMaxBps);
        EXPECT_EQ(t->remoteModem, c.remoteModem);
        EXPECT_EQ(t->remoteEcm, c.remoteEcm);
        EXPECT_EQ(t->remoteT4Mode, c.remoteT4Mode);
        EXPECT_EQ(t->rate, c.rate);
        EXPECT_EQ(t->modem, c.modem);
        EXPECT_EQ(t->t4Mode, c.t4Mode);
        EXPECT_EQ(t->remoteFine, 1);
        EXPECT_EQ(t->txXBit, 0x80);
    }
}

}  // namespace
}  // namespace tarvik
