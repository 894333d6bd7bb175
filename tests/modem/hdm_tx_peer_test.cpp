// Our transmitters against spandsp's receivers: a million bits of a pseudo-random pattern
// must arrive without a single error, on a clean line and in white noise at the level where
// spandsp's own transmitter still makes it, and through the other line impairments.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem/hdm_tx.h"
#include "tests/modem/support/tx_link.h"

namespace tarvik {
namespace {

using namespace modemtest;

const PeerCase &peerCase(const std::string &name) {
    for (const PeerCase &c : kPeerCases)
        if (name == c.name) return c;
    ADD_FAILURE() << "no case " << name;
    return kPeerCases[0];
}

class HdmTxPeer : public testing::TestWithParam<PeerCase> {};

std::string caseName(const testing::TestParamInfo<PeerCase> &info) { return info.param.name; }

// transmit, checking that a short-train case's receiver trained on the transmission before.
BitCompare checkedTransmit(const PeerCase &c, bool ours, int64_t bits, const Impairments &imp) {
    bool longTrained = true;
    const BitCompare r = transmit(c, ours, bits, imp, &longTrained);
    EXPECT_TRUE(longTrained) << "the long training before the short one";
    return r;
}

void expectClean(const BitCompare &r) {
    EXPECT_TRUE(r.aligned);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.missing, 0);
    EXPECT_GE(r.compared, 1000000);
}

TEST_P(HdmTxPeer, MillionBitsWithoutError) {
    expectClean(checkedTransmit(GetParam(), true, 1000000, Impairments{}));
}

TEST_P(HdmTxPeer, InNoiseWhereSpandspsTransmitterStillMakesIt) {
    const PeerCase &c = GetParam();
    Impairments imp;
    imp.noiseDbm0 = kLevel - c.snrDb;
    imp.noiseSeed = kSeed;
    {
        SCOPED_TRACE("spandsp's transmitter");
        expectClean(checkedTransmit(c, false, 1000000, imp));
    }
    {
        SCOPED_TRACE("ours");
        expectClean(checkedTransmit(c, true, 1000000, imp));
    }
}

INSTANTIATE_TEST_SUITE_P(Modems, HdmTxPeer, testing::ValuesIn(kPeerCases), caseName);

// ---- Framed data ------------------------------------------------------------------------------

// spandsp's HDLC transmitter as the bit source: frames of 3 to 64 octets, one after the other.
struct HdlcSource {
    hdlc_tx_state_t *hdlc = nullptr;
    std::vector<std::vector<uint8_t>> frames;
    size_t next = 0;
    int64_t bits = 0;  // handed to the modulator: flags, frames with inserted zeros
};

void hdlcUnderflow(void *user) {
    auto *s = static_cast<HdlcSource *>(user);
    if (s->next < s->frames.size()) {
        hdlc_tx_frame(s->hdlc, s->frames[s->next].data(), s->frames[s->next].size());
        s->next++;
    } else {
        hdlc_tx_frame(s->hdlc, nullptr, 0);  // end after the closing flag
    }
}

int hdlcGetBit(void *user) {
    auto *s = static_cast<HdlcSource *>(user);
    const int bit = hdlc_tx_get_bit(s->hdlc);
    if (bit < 0) return HDM_TX_BIT_END;
    s->bits++;
    return bit;
}

struct FrameSink {
    std::vector<std::vector<uint8_t>> good;
    int bad = 0;
};

void frameHandler(void *user, const uint8_t *pkt, int len, int ok) {
    auto *s = static_cast<FrameSink *>(user);
    if (len < 0) return;  // status reports
    if (ok) {
        s->good.emplace_back(pkt, pkt + len);
    } else {
        s->bad++;
    }
}

// Runs our transmitter to the end of its signal into spandsp's FSK receiver, over the line.
void modulateInto(HdmTx *tx, fsk_rx_state_t *fsk) {
    int16_t buf[kBlock];
    int16_t line[kBlock];
    for (;;) {
        int32_t written = 0;
        const int rc = HDM_TX_Modulate(tx, buf, kBlock, &written);
        oursToLine(buf, written, line);
        fsk_rx(fsk, line, written);
        if (rc != 1) break;
    }
}

// A million bits and more on the line, in frames of 3 to 64 octets.
TEST(HdmTxPeerFraming, V21CarriesHdlcFrames) {
    HdlcSource src;
    Prbs11 prbs;
    for (int f = 0; f < 3800; f++) {
        std::vector<uint8_t> frame(static_cast<size_t>(3 + f % 62));
        for (uint8_t &b : frame) {
            for (int k = 0; k < 8; k++) b = static_cast<uint8_t>((b << 1) | prbs.next());
        }
        src.frames.push_back(frame);
    }
    src.hdlc = hdlc_tx_init(nullptr, 0, 1, 0, hdlcUnderflow, &src);
    hdlc_tx_flags(src.hdlc, 43);

    FrameSink frames;
    hdlc_rx_state_t *hdlc = hdlc_rx_init(nullptr, 0, 1, 5, frameHandler, &frames);
    fsk_rx_state_t *fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC,
                                      reinterpret_cast<put_bit_func_t>(hdlc_rx_put_bit), hdlc);
    HdmTx tx;
    HDM_TX_Init(&tx, &src, HDM_MT_V21, 0, 6, hdlcGetBit);
    modulateInto(&tx, fsk);
    fsk_rx_free(fsk);
    hdlc_rx_free(hdlc);
    hdlc_tx_free(src.hdlc);
    EXPECT_GE(src.bits, 1000000);
    EXPECT_EQ(frames.bad, 0);
    EXPECT_EQ(frames.good, src.frames);
}

// Start-stop characters: a start bit (0), 8 data bits least significant first, a stop bit (1).
struct CharSource {
    std::vector<uint8_t> chars;
    size_t next = 0;
    int bit = 0;
};

int charGetBit(void *user) {
    auto *s = static_cast<CharSource *>(user);
    if (s->next == s->chars.size()) return HDM_TX_BIT_END;
    const int b = s->bit == 0 ? 0 : s->bit == 9 ? 1 : (s->chars[s->next] >> (s->bit - 1)) & 1;
    if (++s->bit == 10) {
        s->bit = 0;
        s->next++;
    }
    return b;
}

void putChar(void *user, int byte) {
    if (byte >= 0) static_cast<std::vector<uint8_t> *>(user)->push_back(static_cast<uint8_t>(byte));
}

TEST(HdmTxPeerFraming, V23CarriesCharacters) {
    CharSource src;
    Prbs11 prbs;
    for (int c = 0; c < 100000; c++) {  // a million bits on the line
        uint8_t b = 0;
        for (int k = 0; k < 8; k++) b = static_cast<uint8_t>((b << 1) | prbs.next());
        src.chars.push_back(b);
    }
    std::vector<uint8_t> got;
    async_rx_state_t *async = async_rx_init(nullptr, 8, ASYNC_PARITY_NONE, 1, 0, putChar, &got);
    fsk_rx_state_t *fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V23CH1], FSK_FRAME_MODE_SYNC,
                                      async_rx_put_bit, async);
    HdmTx tx;
    HDM_TX_Init(&tx, &src, HDM_MT_V23_1200, 0, 6, charGetBit);
    modulateInto(&tx, fsk);
    fsk_rx_free(fsk);
    async_rx_free(async);
    EXPECT_EQ(got, src.chars);
}

// ---- The V.27ter scrambler guard ----------------------------------------------------------------

// Constant data would make the scrambler repeat; the guard inverts a bit now and then, and the
// far end's descrambler must undo it exactly.
TEST(HdmTxPeerFraming, V27terConstantDataSurvivesTheGuard) {
    struct ConstSource {
        int value;
        int64_t left;
    };
    auto get = [](void *user) {
        auto *s = static_cast<ConstSource *>(user);
        return s->left-- > 0 ? s->value : HDM_TX_BIT_END;
    };
    for (int32_t type : {HDM_MT_V27_2400, HDM_MT_V27_4800}) {
        for (int value : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " bits " << value);
            ConstSource src{value, 100000};
            Link link(type, Impairments{}, -200.0);
            link.sendOurs(&src, get, 0);
            const std::vector<uint8_t> &got = link.sink().bits;
            // Skip the receiver's start-up and look at the middle of the data.
            ASSERT_GT(got.size(), 100000u);
            size_t wrong = 0;
            for (size_t k = 1000; k < 99000; k++) wrong += got[k] != value;
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// ---- Other line impairments ---------------------------------------------------------------------

TEST(HdmTxPeerLine, LevelFrequencyOffsetAndClockSkew) {
    struct Case {
        const char *name;
        Impairments imp;
    };
    Impairments quiet;
    quiet.gainDb = -12.0;  // about -24 dBm0, well above the receivers' cut-off
    Impairments loud;
    loud.gainDb = 6.0;
    Impairments shifted;
    shifted.freqOffsetHz = 7.0;
    Impairments skewed;
    skewed.clockPpm = 50.0;
    Impairments all;
    all.gainDb = -10.0;
    all.freqOffsetHz = -5.0;
    all.clockPpm = -50.0;
    all.noiseDbm0 = kLevel - 10.0 - 30.0;
    const Case kLines[] = {{"quiet", quiet}, {"loud", loud}, {"7 Hz off", shifted},
                           {"50 ppm fast", skewed}, {"all of it", all}};
    for (const Case &line : kLines) {
        for (const PeerCase &m : {peerCase("V21"), peerCase("V27ter4800"), peerCase("V29_9600"),
                                  peerCase("V17_14400Long")}) {
            SCOPED_TRACE(testing::Message() << line.name << ", " << m.name);
            const BitCompare r = checkedTransmit(m, true, 200000, line.imp);
            EXPECT_TRUE(r.aligned);
            EXPECT_EQ(r.errors, 0);
            // A skewed clock may cut the receiver's last bits short.
            EXPECT_LE(r.missing, 64);
        }
    }
}

}  // namespace
}  // namespace tarvik
