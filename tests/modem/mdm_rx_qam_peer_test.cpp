// The modem driver's V.27ter, V.29 and V.17 receive modes: spandsp's transmissions (a TCF of
// zeros, for V.17 on the long train and followed by a page of plain bits on a short train; HDLC
// frames) and our own through the loop driver, fed as 20-ms A-law blocks, and what the layer
// gets.
#include "tests/modem/support/mdm_rx_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::mdmtest {
namespace {

using qamtest::isV17;
using qamtest::Pcm;

const RxMode kModes[] = {
    {TKM_V27_2400, HDM_MT_V27_2400, TKRS_V27ter_2400, "V.27ter 2400"},
    {TKM_V27_4800, HDM_MT_V27_4800, TKRS_V27ter_4800, "V.27ter 4800"},
    {TKM_V29_7200, HDM_MT_V29_7200, TKRS_V29_7200, "V.29 7200"},
    {TKM_V29_9600, HDM_MT_V29_9600, TKRS_V29_9600, "V.29 9600"},
    {TKM_V17_7200, HDM_MT_V17_7200, TKRS_V17_7200, "V.17 7200"},
    {TKM_V17_9600, HDM_MT_V17_9600, TKRS_V17_9600, "V.17 9600"},
    {TKM_V17_12000, HDM_MT_V17_12000, TKRS_V17_12000, "V.17 12200"},
    {TKM_V17_14400, HDM_MT_V17_14400, TKRS_V17_14400, "V.17 14400"},
};

// The receive flags of a transmission starting with the long training: V.17 must be told.
int longTrainFlags(const RxMode &md) { return isV17(md.type) ? TKF_LONG_TRAIN : 0; }

Bytes pseudoRandomFrame(size_t length, uint32_t *seed) {
    Bytes f(length);
    for (uint8_t &o : f) {
        *seed = *seed * 1103515245u + 12345u;
        o = static_cast<uint8_t>(*seed >> 16);
    }
    return f;
}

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

class ModemReceiveQam : public ModemReceiveOwn {};

// A 1.5-second TCF of zeros from spandsp arrives as zeros (after the ones that end a V.17
// training): in 16-octet TKRE_DATA blocks, the rest with the carrier loss. What a T.30 receiver
// judges it by: the bits in error among those sent (0) and the longest run of zeros (all of
// them). On the same channel V.17 then receives a page of plain bits (the pattern) on a short
// train, as a fax receiver meets them: whole after the ones of the training's end, on the
// equaliser of the TCF.
TEST_F(ModemReceiveQam, TcfOfZerosFromSpandsp) {
    for (const RxMode &md : kModes) {
        SCOPED_TRACE(md.name);
        delivered.clear();
        logLines.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(md.mode, longTrainFlags(md));
        qamtest::Source tcf;
        tcf.fixedBit = 0;
        const int64_t bits = qamtest::typeRate(md.type) * 3 / 2;
        pushLine(m, qamtest::peerLine(md.type, bits, -13, 1600, 0x40000000u, &tcf));
        const std::vector<Delivery> all = deliveries();
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all.front().event, TKRE_SIGNAL_DETECTED);
        EXPECT_TRUE(logged(std::string("expected signal found (") + md.name + ")"));
        EXPECT_EQ(all.back().event, TKRE_CARRIER_LOST);
        EXPECT_EQ(all.back().signal, md.signal);
        EXPECT_LE(all.back().data.size(), 16u);
        for (size_t i = 1; i + 1 < all.size(); i++) {
            EXPECT_EQ(all[i].event, TKRE_DATA);
            EXPECT_EQ(all[i].data.size(), 16u);
        }
        const std::vector<uint8_t> got = plainBits(md.signal);
        size_t first = 0;
        while (isV17(md.type) && first < got.size() && got[first] == 1) first++;
        ASSERT_GE(got.size() - first, static_cast<size_t>(bits));
        int64_t errors = 0, run = 0, longest = 0;
        for (int64_t i = 0; i < bits; i++) errors += got[first + static_cast<size_t>(i)];
        for (size_t i = first; i < got.size(); i++) {
            run = got[i] == 0 ? run + 1 : 0;
            longest = run > longest ? run : longest;
        }
        EXPECT_EQ(errors, 0);
        EXPECT_GE(longest, bits);

        if (isV17(md.type)) {
            delivered.clear();
            setRxMode(md.mode, 0);
            qamtest::Source page;
            pushLine(m, qamtest::peerLine(md.type, 100000, -13, 800, 0x1234567u, &page, true));
            const Found f = find(page.sent, plainBits(md.signal));
            EXPECT_TRUE(f.aligned);
            EXPECT_EQ(f.notOnes, 0);
            EXPECT_EQ(f.errors, 0);
            EXPECT_EQ(f.missing, 0);
            EXPECT_NE(m->rx.modem.v17.flags & 1, 0);  // the equaliser of the TCF was restored
            EXPECT_EQ(deliveries().back().event, TKRE_CARRIER_LOST);
        }
        closeDriver();
    }
}

// HDLC frames from spandsp at each rate arrive as TKRE_FRAME_OK with their octets; over V.17
// ECM-sized ones.
TEST_F(ModemReceiveQam, HdlcFramesFromSpandsp) {
    for (const RxMode &md : kModes) {
        SCOPED_TRACE(md.name);
        std::vector<Bytes> frames;
        uint32_t seed = 99;
        for (size_t len : isV17(md.type) ? std::vector<size_t>{3, 260, 260, 64} : std::vector<size_t>{3, 64, 260})
            frames.push_back(pseudoRandomFrame(len, &seed));
        const std::vector<uint8_t> bits = rxsig::hdlcBits(frames, 20);
        delivered.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(md.mode, TKF_HDLC | longTrainFlags(md));
        qamtest::Source src;
        src.script = &bits;
        pushLine(m, qamtest::peerLine(md.type, -1, -20, 800, 0x9000000u, &src));
        expectFramesDelivered(frames, md.signal);
        closeDriver();
    }
}

// Our transmitter into our receiver through the loop driver, twice per mode: the first
// reception trains from the start (V.17: on the long train), the second restores its equaliser
// (V.17: on a short train). The data follows the ones that end a V.17 training; V.27ter and V.29
// deliver it from the first bit.
TEST_F(ModemReceiveQam, OwnTransmissionsTwice) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    Bytes data(600);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const RxMode &md : kModes) {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(std::string(md.name) + " round " + std::to_string(round));
            const OwnReception r = sendOwn(md, data, round == 0 ? longTrainFlags(md) : 0);
            EXPECT_EQ(r.octets, data);
            EXPECT_TRUE(r.carrierLost);
            if (!isV17(md.type)) {
                EXPECT_EQ(r.leadingOnes, 0u);
                const HdmRx &rx = m->rx.modem;
                EXPECT_EQ((md.type <= HDM_MT_V27_4800 ? rx.v27.shortTrain : rx.v29.shortTrain) != 0, round == 1);
            }
        }
    }
}

}  // namespace
}  // namespace tarvik::mdmtest
