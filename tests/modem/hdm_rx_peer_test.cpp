// The modem receive path against spandsp as the independent transmitter: V.21 HDLC frames and
// V.23 characters fed to the driver as A-law blocks, what the layer gets compared with what was
// sent.

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/modem/support/mdm_fixture.h"
#include "tests/modem/support/rx_signals.h"

namespace tarvik::mdmtest {
namespace {

using rxsig::Pcm;

// Feeds the samples to the driver as 20-ms A-law blocks.
void pushLine(MdmInstance *m, const Pcm &line) {
    const Bytes a = rxsig::alawOf(line);
    for (size_t at = 0; at < a.size(); at += 160) {
        const int n = static_cast<int>(a.size() - at < 160 ? a.size() - at : 160);
        g711PushRx(m, a.data() + at, n, 4, 0);
    }
}

struct Delivery {
    int event;
    int signal;
    std::string data;
};

std::vector<Delivery> deliveries() {
    std::vector<Delivery> out;
    for (const auto &d : delivered)
        out.push_back({static_cast<int>(d.first & 0xFFFFFFFF), static_cast<int>(d.first >> 32), d.second});
    return out;
}

// The characters of every TKRE_DATA delivery with the signal.
std::string dataOf(int signal) {
    std::string s;
    for (const Delivery &d : deliveries())
        if (d.event == TKRE_DATA && d.signal == signal) s += d.data;
    return s;
}

Bytes pseudoRandom(size_t n, uint32_t seed) {
    Bytes out(n);
    for (uint8_t &o : out) {
        seed = seed * 1103515245u + 12345u;
        o = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

class ModemReceive : public ModemDriver {};

// SMS links start with an 80 ms mark at about -12 dBm0; the first characters must not be lost
// while the receiver waits for a signal.
TEST_F(ModemReceive, V23CharactersFromSpandsp) {
    const Bytes chars = pseudoRandom(10000, 7);
    for (double dbm0 : {-10.0, -15.0, -20.0, -25.0}) {
        SCOPED_TRACE(dbm0);
        delivered.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(TKM_V23_ORIGINATE, TKF_UART);
        Pcm line = rxsig::silence(100);
        rxsig::append(line, rxsig::fskOf(FSK_V23CH1, rxsig::asyncBits(chars, 96), dbm0));
        rxsig::append(line, rxsig::silence(100));
        pushLine(m, line);
        const std::string got = dataOf(TKRS_V23_1200);
        EXPECT_EQ(got.size(), chars.size());
        size_t errors = 0;
        for (size_t i = 0; i < chars.size() && i < got.size(); i++) errors += static_cast<uint8_t>(got[i]) != chars[i];
        EXPECT_EQ(errors, 0u);
        const std::vector<Delivery> all = deliveries();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().event, TKRE_CARRIER_LOST);
        EXPECT_EQ(all.back().signal, TKRS_V23_1200);
        closeDriver();
    }
}

}  // namespace
}  // namespace tarvik::mdmtest
