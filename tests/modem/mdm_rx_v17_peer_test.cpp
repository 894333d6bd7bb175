// The modem driver's V.17 receive modes: spandsp's transmissions (a long-train TCF of zeros, a
// page of plain bits on a short train, HDLC frames) and our own through the loop driver, fed as
// 20-ms A-law blocks, and what the layer gets.
#include "tests/modem/support/mdm_rx_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tarvik::mdmtest {
namespace {

using qamtest::Pcm;

const RxMode kModes[] = {
    {TKM_V17_7200, HDM_MT_V17_7200, TKRS_V17_7200, "V.17 7200"},
    {TKM_V17_9600, HDM_MT_V17_9600, TKRS_V17_9600, "V.17 9600"},
    {TKM_V17_12000, HDM_MT_V17_12000, TKRS_V17_12000, "V.17 12200"},
    {TKM_V17_14400, HDM_MT_V17_14400, TKRS_V17_14400, "V.17 14400"},
};

// The bits of `sent` found in `got` after the leading ones of the training's end: the count of
// those before them that are not ones, and the errors among the sent ones.
struct Found {
    bool aligned = false;
    int64_t notOnes = 0, errors = 0, missing = 0;
};

Found find(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &got) {
    const modemtest::BitCompare c = modemtest::compareBits(sent, got);
    Found f;
    f.aligned = c.aligned;
    if (!c.aligned) return f;
    for (int64_t i = 0; i < c.offset; i++) f.notOnes += got[static_cast<size_t>(i)] != 1;
    f.errors = c.errors;
    f.missing = c.missing;
    return f;
}

class ModemReceiveV17 : public ModemReceiveOwn {};

// A long-train TCF of zeros, then on the same channel a page of plain bits (the pattern) on a
// short train, as a fax receiver meets them: both arrive whole after the ones of the training's
// end, in 16-octet TKRE_DATA blocks and the rest with the carrier loss.
TEST_F(ModemReceiveV17, TcfThenShortTrainPageFromSpandsp) {
    for (const RxMode &md : kModes) {
        SCOPED_TRACE(md.name);
        ASSERT_NE(open("g.711-loop"), nullptr);
        delivered.clear();
        logLines.clear();
        setRxMode(md.mode, TKF_LONG_TRAIN);
        qamtest::Source tcf;
        tcf.fixedBit = 0;
        const int64_t tcfBits = qamtest::typeRate(md.type) * 3 / 2;
        pushLine(m, qamtest::peerV17Signal(md.type, tcfBits, -13, 1600, 0x40000000u, &tcf, false));
        std::vector<Delivery> all = deliveries();
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all.front().event, TKRE_SIGNAL_DETECTED);
        EXPECT_TRUE(logged(std::string("expected signal found (") + md.name + ")"));
        EXPECT_EQ(all.back().event, TKRE_CARRIER_LOST);
        EXPECT_EQ(all.back().signal, md.signal);
        for (size_t i = 1; i + 1 < all.size(); i++) {
            EXPECT_EQ(all[i].event, TKRE_DATA);
            EXPECT_EQ(all[i].data.size(), 16u);
        }
        std::vector<uint8_t> got = plainBits(md.signal);
        size_t first = 0;
        while (first < got.size() && got[first] == 1) first++;
        ASSERT_GE(got.size() - first, static_cast<size_t>(tcfBits));
        int64_t errors = 0;
        for (int64_t i = 0; i < tcfBits; i++) errors += got[first + static_cast<size_t>(i)];
        EXPECT_EQ(errors, 0);

        delivered.clear();
        setRxMode(md.mode, 0);
        qamtest::Source page;
        pushLine(m, qamtest::peerV17Signal(md.type, 100000, -13, 800, 0x1234567u, &page, true));
        const Found f = find(page.sent, plainBits(md.signal));
        EXPECT_TRUE(f.aligned);
        EXPECT_EQ(f.notOnes, 0);
        EXPECT_EQ(f.errors, 0);
        EXPECT_EQ(f.missing, 0);
        EXPECT_NE(m->rx.modem.v17.flags & 1, 0);  // the equaliser of the TCF was restored
        EXPECT_EQ(deliveries().back().event, TKRE_CARRIER_LOST);
        closeDriver();
    }
}

// ECM-sized HDLC frames from spandsp over V.17 arrive as TKRE_FRAME_OK with their octets.
TEST_F(ModemReceiveV17, HdlcFramesFromSpandsp) {
    std::vector<Bytes> frames;
    uint32_t seed = 99;
    for (size_t len : {3u, 260u, 260u, 64u}) {
        Bytes f(len);
        for (uint8_t &o : f) {
            seed = seed * 1103515245u + 12345u;
            o = static_cast<uint8_t>(seed >> 16);
        }
        frames.push_back(f);
    }
    const std::vector<uint8_t> bits = rxsig::hdlcBits(frames, 20);
    for (const RxMode &md : kModes) {
        SCOPED_TRACE(md.name);
        delivered.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(md.mode, TKF_HDLC | TKF_LONG_TRAIN);
        qamtest::Source src;
        src.script = &bits;
        pushLine(m, qamtest::peerV17Signal(md.type, -1, -20, 800, 0x9000000u, &src, false));
        expectFramesDelivered(frames, md.signal);
        closeDriver();
    }
}

// Our transmitter into our receiver through the loop driver: a long train, then a short train
// on the restored equaliser; the data follows the ones that end the training.
TEST_F(ModemReceiveV17, OwnTransmissionsLongThenShort) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    Bytes data(600);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const RxMode &md : kModes) {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(std::string(md.name) + " round " + std::to_string(round));
            const OwnReception r = sendOwn(md, data, round == 0 ? TKF_LONG_TRAIN : 0);
            EXPECT_EQ(r.octets, data);
            EXPECT_TRUE(r.carrierLost);
        }
    }
}

}  // namespace
}  // namespace tarvik::mdmtest
