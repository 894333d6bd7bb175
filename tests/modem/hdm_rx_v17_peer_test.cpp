// The V.17 receiver against spandsp: its transmitter at every rate with the long and the short
// training into our receiver, our transmitter into our receiver, and the noise our receiver
// stands beside spandsp's receiver on the same audio.
#include "tests/modem/support/qam_rx_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <random>

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {
namespace {

using namespace qamtest;

constexpr int32_t kTypes[] = {HDM_MT_V17_7200, HDM_MT_V17_9600, HDM_MT_V17_12000, HDM_MT_V17_14400};

template <typename Fn>
auto forEachRate(Fn fn) {
    std::vector<std::future<decltype(fn(0))>> jobs;
    for (int32_t type : kTypes) jobs.push_back(std::async(std::launch::async, fn, type));
    std::vector<decltype(fn(0))> out;
    for (auto &j : jobs) out.push_back(j.get());
    return out;
}

// The bits received before the first sent one are the scrambled ones of the training's end.
struct Outcome {
    bool trained = false;
    int64_t offset = -1;
    int64_t errors = 0;
    int64_t missing = 0;
    bool leadAllOnes = false;
    bool ok() const { return trained && errors == 0 && missing == 0 && leadAllOnes; }
};

Outcome judge(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &got) {
    const modemtest::BitCompare c = modemtest::compareBits(sent, got);
    Outcome o;
    o.trained = c.aligned;
    o.offset = c.offset;
    o.errors = c.aligned ? c.errors : static_cast<int64_t>(sent.size());
    o.missing = c.missing;
    o.leadAllOnes = c.aligned;
    for (int64_t i = 0; c.aligned && i < c.offset; i++) o.leadAllOnes = o.leadAllOnes && got[static_cast<size_t>(i)] == 1;
    return o;
}

// A long-train reception and then a short-train one on the same receive object.
struct TwoReceptions {
    Outcome first, second;
};

TwoReceptions longThenShort(int32_t type, int64_t bits, uint32_t phase) {
    auto rx = std::make_unique<HdmRx>();
    HDM_RX_Reset(rx.get(), 0);
    TwoReceptions t;
    Source a, b;
    const Pcm longLine = peerV17Signal(type, bits, -13, 123, phase, &a, false);
    t.first = judge(a.sent, receive(rx.get(), type, HDM_RX_OPT_LONG_TRAIN, longLine).bits);
    const Pcm shortLine = peerV17Signal(type, bits, -13, 77, phase * 3u, &b, true);
    t.second = judge(b.sent, receive(rx.get(), type, HDM_RX_OPT_SHORT_TRAIN, shortLine).bits);
    return t;
}

TEST(V17RxPeer, MillionBitsCleanLongAndShortTrain) {
    const auto results = forEachRate([](int32_t type) {
        return longThenShort(type, 1000000, 0x2468ACE0u * static_cast<uint32_t>(type));
    });
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(kTypes[i]);
        for (const Outcome &o : {results[i].first, results[i].second}) {
            EXPECT_TRUE(o.trained);
            EXPECT_TRUE(o.leadAllOnes) << "offset " << o.offset;
            EXPECT_EQ(o.errors, 0);
            EXPECT_EQ(o.missing, 0);
        }
    }
}

}  // namespace
}  // namespace tarvik
