// The modem driver's V.27ter and V.29 receive modes: spandsp's transmissions (a TCF of zeros,
// HDLC frames) and our own through the loop driver, fed as 20-ms A-law blocks, and what the
// layer gets.
#include "tests/modem/support/mdm_rx_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tarvik::mdmtest {
namespace {

using qamtest::Pcm;

const RxMode kModes[] = {
    {TKM_V27_2400, HDM_MT_V27_2400, TKRS_V27ter_2400, "V.27ter 2400"},
    {TKM_V27_4800, HDM_MT_V27_4800, TKRS_V27ter_4800, "V.27ter 4800"},
    {TKM_V29_7200, HDM_MT_V29_7200, TKRS_V29_7200, "V.29 7200"},
    {TKM_V29_9600, HDM_MT_V29_9600, TKRS_V29_9600, "V.29 9600"},
};

class ModemReceiveQam : public ModemReceiveOwn {};

// A 1.5-second TCF of zeros from spandsp arrives as zeros: in 16-octet TKRE_DATA blocks, the
// rest with the carrier loss. What a T.30 receiver judges it by: the bits in error among those
// sent (0) and the longest run of zeros (all of them).
TEST_F(ModemReceiveQam, TcfOfZerosFromSpandsp) {
    for (const RxMode &md : kModes) {
        SCOPED_TRACE(md.name);
        delivered.clear();
        logLines.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(md.mode, 0);
        qamtest::Source src;
        const int64_t bits = qamtest::typeRate(md.type) * 3 / 2;
        pushLine(m, qamtest::peerSignal(md.type, bits, -13, 1600, 0x40000000u, &src, 0));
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
        ASSERT_GE(got.size(), static_cast<size_t>(bits));
        int64_t errors = 0, run = 0, longest = 0;
        for (int64_t i = 0; i < bits; i++) errors += got[static_cast<size_t>(i)];
        for (uint8_t b : got) {
            run = b == 0 ? run + 1 : 0;
            longest = run > longest ? run : longest;
        }
        EXPECT_EQ(errors, 0);
        EXPECT_GE(longest, bits);
        closeDriver();
    }
}

// HDLC frames from spandsp at each rate arrive as TKRE_FRAME_OK with their octets.
TEST_F(ModemReceiveQam, HdlcFramesFromSpandsp) {
    std::vector<Bytes> frames;
    uint32_t seed = 99;
    for (size_t len : {3u, 64u, 260u}) {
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
        setRxMode(md.mode, TKF_HDLC);
        qamtest::Source src;
        src.script = &bits;
        pushLine(m, qamtest::peerSignal(md.type, -1, -20, 800, 0x9000000u, &src));
        expectFramesDelivered(frames, md.signal);
        closeDriver();
    }
}

// Our transmitter into our receiver through the loop driver, twice per mode: the first
// reception trains from the start (nothing saved), the second restores its equaliser.
TEST_F(ModemReceiveQam, OwnTransmissionsTwice) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    Bytes data(600);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const RxMode &md : kModes) {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(std::string(md.name) + " round " + std::to_string(round));
            const OwnReception r = sendOwn(md, data, 0);
            EXPECT_EQ(r.leadingOnes, 0u);
            EXPECT_EQ(r.octets, data);
            const HdmRx &rx = m->rx.modem;
            EXPECT_EQ((md.type <= HDM_MT_V27_4800 ? rx.v27.shortTrain : rx.v29.shortTrain) != 0, round == 1);
            EXPECT_TRUE(r.carrierLost);
        }
    }
}

}  // namespace
}  // namespace tarvik::mdmtest
