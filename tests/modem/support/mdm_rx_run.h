#pragma once
// What the modem driver's high-speed receive tests share: a receive mode with its modem type and
// signal, feeding a line into the driver as 20-ms A-law blocks, and reading back what the layer got.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/modem/support/mdm_fixture.h"
#include "tests/modem/support/qam_rx_run.h"

namespace tarvik::mdmtest {

struct RxMode {
    int mode;
    int32_t type;
    int signal;
    const char *name;
};

inline void pushLine(MdmInstance *m, const qamtest::Pcm &line) {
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

inline std::vector<Delivery> deliveries() {
    std::vector<Delivery> out;
    for (const auto &d : delivered)
        out.push_back({static_cast<int>(d.first & 0xFFFFFFFF), static_cast<int>(d.first >> 32), d.second});
    return out;
}

// The received bits of the plain-bit deliveries (TKRE_DATA and the rest with
// TKRE_CARRIER_LOST), first bit of each octet the most significant.
inline std::vector<uint8_t> plainBits(int signal) {
    std::vector<uint8_t> bits;
    for (const Delivery &d : deliveries()) {
        if ((d.event != TKRE_DATA && d.event != TKRE_CARRIER_LOST) || d.signal != signal) continue;
        for (unsigned char o : d.data)
            for (int b = 7; b >= 0; b--) bits.push_back(static_cast<uint8_t>((o >> b) & 1));
    }
    return bits;
}

// The HDLC frames the layer got: each of `frames` whole and in order, with the signal type,
// then the carrier loss.
inline void expectFramesDelivered(const std::vector<Bytes> &frames, int signal) {
    std::vector<Delivery> got;
    for (const Delivery &d : deliveries())
        if (d.event == TKRE_FRAME_OK || d.event == TKRE_FRAME_CRC) got.push_back(d);
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(got[i].event, TKRE_FRAME_OK);
        EXPECT_EQ(got[i].signal, signal);
        EXPECT_EQ(got[i].data, std::string(frames[i].begin(), frames[i].end()));
    }
    EXPECT_EQ(deliveries().back().event, TKRE_CARRIER_LOST);
}

// What our transmitter sent through the loop driver came back as: the ones before the data (the
// end of a V.17 training) and then the octets, first bit the most significant.
struct OwnReception {
    size_t leadingOnes = 0;
    Bytes octets;              // as many as were sent, fewer if fewer arrived
    bool carrierLost = false;  // the last delivery was the carrier loss
};

// The modem driver on a loop channel (opened by the test), receiving what our transmitter sends.
class ModemReceiveOwn : public ModemDriver {
protected:
    // Sends `data` (its first bit a 0) in the mode with `flags` and TKF_END_OF_MODE, receiving in
    // the same mode with the same flags, and returns what the layer got.
    OwnReception sendOwn(const RxMode &md, const Bytes &data, int flags) {
        delivered.clear();
        setRxMode(md.mode, flags);
        queue(md.mode, data, TKF_END_OF_MODE | flags);
        runUntilIdle(40);
        const std::vector<uint8_t> got = plainBits(md.signal);
        OwnReception r;
        while (r.leadingOnes < got.size() && got[r.leadingOnes] == 1) r.leadingOnes++;
        const size_t octets = std::min(data.size(), (got.size() - r.leadingOnes) / 8);
        r.octets.assign(octets, 0);
        for (size_t i = 0; i < octets * 8; i++)
            r.octets[i / 8] = static_cast<uint8_t>(r.octets[i / 8] | (got[r.leadingOnes + i] << (7 - i % 8)));
        r.carrierLost = !delivered.empty() && deliveries().back().event == TKRE_CARRIER_LOST;
        return r;
    }
};

}  // namespace tarvik::mdmtest
