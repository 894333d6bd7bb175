// The modem driver's transmit modes as an independent implementation reads them: the blocks go
// through the file driver into "m.tx", and spandsp's detectors and receivers decode that file.

#include <gtest/gtest.h>

#include <spandsp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/modem/support/mdm_fixture.h"
#include "tests/modem/support/modem_peer.h"

namespace tarvik {
namespace {

using namespace modemtest;
using mdmtest::alawToLinear;
using mdmtest::Bytes;
using mdmtest::spandspDigits;

constexpr int kBlock = 160;

class ModemDriverPeer : public mdmtest::ModemDriver {
protected:
    // Queues `data` in blocks of `blockSize` octets, the last with TKF_END_OF_MODE.
    void queueBlocks(int mode, int flags, const Bytes &data, size_t blockSize) {
        for (size_t at = 0; at < data.size(); at += blockSize) {
            const size_t n = std::min(blockSize, data.size() - at);
            const bool last = at + n == data.size();
            queue(mode, Bytes(data.begin() + at, data.begin() + at + n), flags | (last ? TKF_END_OF_MODE : 0));
        }
    }
    // Sends what is queued through a fresh file channel and returns the line as spandsp reads it.
    std::vector<int16_t> sendQueued() {
        runUntilIdle();
        return alawToLinear(closeAndReadTx());
    }
};

// Octets of the pseudo-random pattern, and the bits they carry most significant first.
Bytes patternOctets(size_t count, std::vector<uint8_t> *bits) {
    Prbs11 prbs;
    Bytes octets(count);
    for (uint8_t &o : octets) {
        for (int k = 0; k < 8; k++) {
            const int b = prbs.next();
            o = static_cast<uint8_t>((o << 1) | b);
            bits->push_back(static_cast<uint8_t>(b));
        }
    }
    return octets;
}

TEST_F(ModemDriverPeer, InBandDigitsReadBySpandsp) {
    ASSERT_NE(open("g.711-file"), nullptr);
    queueText(TKM_DTMF, "123A#");
    EXPECT_EQ(spandspDigits(sendQueued()), "123A#");
}

// ---- High-speed modems with plain bits ------------------------------------------------------

struct ModeCase {
    const char *name;
    int mode;
    int flags;
    int32_t type;
    int bitRate;
    bool shortAfterLong;  // V.17 short training, after a long-trained transmission
};

const ModeCase kModes[] = {
    {"V27ter2400", TKM_V27_2400, 0, HDM_MT_V27_2400, 2400, false},
    {"V27ter4800", TKM_V27_4800, 0, HDM_MT_V27_4800, 4800, false},
    {"V29_7200", TKM_V29_7200, 0, HDM_MT_V29_7200, 7200, false},
    {"V29_9600", TKM_V29_9600, 0, HDM_MT_V29_9600, 9600, false},
    {"V17_7200Long", TKM_V17_7200, TKF_LONG_TRAIN, HDM_MT_V17_7200, 7200, false},
    {"V17_9600Long", TKM_V17_9600, TKF_LONG_TRAIN, HDM_MT_V17_9600, 9600, false},
    {"V17_12000Long", TKM_V17_12000, TKF_LONG_TRAIN, HDM_MT_V17_12000, 12000, false},
    {"V17_14400Long", TKM_V17_14400, TKF_LONG_TRAIN, HDM_MT_V17_14400, 14400, false},
    {"V17_7200Short", TKM_V17_7200, 0, HDM_MT_V17_7200, 7200, true},
    {"V17_14400Short", TKM_V17_14400, 0, HDM_MT_V17_14400, 14400, true},
};

class ModemDriverPeerModes : public ModemDriverPeer, public testing::WithParamInterface<ModeCase> {};

// Two seconds of the pattern in blocks of odd sizes arrive without an error or a lost bit.
TEST_P(ModemDriverPeerModes, PlainBitsReadBySpandsp) {
    const ModeCase &c = GetParam();
    BitSink sink;
    PeerRx rx(c.type, bitSinkPut, &sink);
    if (c.shortAfterLong) {
        ASSERT_NE(open("g.711-file"), nullptr);
        std::vector<uint8_t> ignored;
        queueBlocks(c.mode, TKF_LONG_TRAIN, patternOctets(600, &ignored), 200);
        const std::vector<int16_t> first = sendQueued();
        rx.rx(first.data(), static_cast<int>(first.size()));
        ASSERT_EQ(sink.trainingOk, 1) << "the long training before the short one";
        sink = BitSink();
        rx.restart(true);
    }
    ASSERT_NE(open("g.711-file"), nullptr);
    std::vector<uint8_t> sent;
    queueBlocks(c.mode, c.flags, patternOctets(static_cast<size_t>(c.bitRate) * 2 / 8, &sent), 97);
    const std::vector<int16_t> line = sendQueued();
    rx.rx(line.data(), static_cast<int>(line.size()));
    const BitCompare r = compareBits(sent, sink.bits);
    EXPECT_TRUE(r.aligned);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.missing, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModemDriverPeerModes, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

// ---- Levels -----------------------------------------------------------------------------------

// The modem signals leave the driver 6 dB below the reference (about -12.4 dBm0 on the line), or
// 12 dB below with TKF_ATTENUATE: 6 dB weaker, as spandsp's power meter reads ".tx".
TEST_F(ModemDriverPeer, AttenuatedModemSignalIsSixDbWeaker) {
    struct Case {
        const char *name;
        int mode;
        int flags;
        int bitRate;
    };
    const Case kCases[] = {
        {"V.21", TKM_V21_C2, 0, 300},
        {"V.23", TKM_V23_ORIGINATE, TKF_UART, 1200},
        {"V.27ter 4800", TKM_V27_4800, 0, 4800},
        {"V.29 9600", TKM_V29_9600, 0, 9600},
        {"V.17 14400", TKM_V17_14400, TKF_LONG_TRAIN, 14400},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        double level[2] = {0, 0};
        for (int attenuate : {0, 1}) {
            ASSERT_NE(open("g.711-file"), nullptr);
            std::vector<uint8_t> ignored;
            // Five seconds of data: the last three, before the closing sequence, hold data only.
            const int flags = c.flags | (attenuate ? TKF_ATTENUATE : 0);
            queueBlocks(c.mode, flags, patternOctets(static_cast<size_t>(c.bitRate) * 5 / 8, &ignored), 400);
            const std::vector<int16_t> line = sendQueued();
            size_t end = line.size();
            while (end > 0 && std::abs(line[end - 1]) < 64) end--;
            ASSERT_GT(end, 40000u);
            level[attenuate] = levelDbm0(line.data() + end - 26000, 24000);
        }
        EXPECT_NEAR(level[0], -12.4, 0.5);
        EXPECT_NEAR(level[0] - level[1], 6.0, 0.5);
    }
}

// ---- Framed data over V.21 and V.23 ----------------------------------------------------------

struct FrameSink {
    std::vector<Bytes> good;  // in our bit order: first bit on the line in the most significant bit
    int bad = 0;
    int64_t now = 0;           // sample position of the block being decoded
    std::vector<int64_t> endedAt;
};

void frameHandler(void *user, const uint8_t *pkt, int len, int ok) {
    auto *s = static_cast<FrameSink *>(user);
    if (len < 0) return;  // status reports
    if (!ok) {
        s->bad++;
        return;
    }
    Bytes f(pkt, pkt + len);
    for (uint8_t &b : f) b = bit_reverse8(b);
    s->good.push_back(f);
    s->endedAt.push_back(s->now);
}

std::vector<Bytes> randomFrames(int count) {
    Prbs11 prbs;
    std::vector<Bytes> frames;
    for (int i = 0; i < count; i++) {
        Bytes f(static_cast<size_t>(3 + (i * 7) % 58));
        for (uint8_t &b : f)
            for (int k = 0; k < 8; k++) b = static_cast<uint8_t>((b << 1) | prbs.next());
        frames.push_back(f);
    }
    return frames;
}

TEST_F(ModemDriverPeer, V21FramesReadBySpandsp) {
    ASSERT_NE(open("g.711-file"), nullptr);
    const std::vector<Bytes> frames = randomFrames(20);
    for (size_t i = 0; i < frames.size(); i++)
        queue(TKM_V21_C2, frames[i], TKF_HDLC | TKF_LONG_TRAIN | (i + 1 == frames.size() ? TKF_END_OF_MODE : 0));
    const std::vector<int16_t> line = sendQueued();
    FrameSink sink;
    hdlc_rx_state_t *hdlc = hdlc_rx_init(nullptr, 0, 1, 5, frameHandler, &sink);
    fsk_rx_state_t *fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC,
                                      reinterpret_cast<put_bit_func_t>(hdlc_rx_put_bit), hdlc);
    fsk_rx(fsk, line.data(), static_cast<int>(line.size()));
    fsk_rx_free(fsk);
    hdlc_rx_free(hdlc);
    EXPECT_EQ(sink.bad, 0);
    EXPECT_EQ(sink.good, frames);
}

void putChar(void *user, int byte) {
    if (byte >= 0) static_cast<Bytes *>(user)->push_back(static_cast<uint8_t>(byte));
}

TEST_F(ModemDriverPeer, V23CharactersReadBySpandsp) {
    ASSERT_NE(open("g.711-file"), nullptr);
    std::vector<uint8_t> ignored;
    const Bytes chars = patternOctets(300, &ignored);
    queueBlocks(TKM_V23_ORIGINATE, TKF_UART, chars, 50);
    const std::vector<int16_t> line = sendQueued();
    Bytes got;
    async_rx_state_t *async = async_rx_init(nullptr, 8, ASYNC_PARITY_NONE, 1, 0, putChar, &got);
    fsk_rx_state_t *fsk =
        fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V23CH1], FSK_FRAME_MODE_SYNC, async_rx_put_bit, async);
    fsk_rx(fsk, line.data(), static_cast<int>(line.size()));
    fsk_rx_free(fsk);
    async_rx_free(async);
    EXPECT_EQ(got, chars);
}

// ---- A fax sender's preamble -----------------------------------------------------------------

// What a fax sender puts on the line before its first page: CED (2101 Hz, -12 dB, 1 s), 75 ms
// of silence, two V.21 frames after the long preamble, 75 ms of silence and a V.17 14400 TCF of
// 1.5 s of zeros with the long training. The black-box test of the test layer queues the same.
const Bytes kFaxCed = {0xA3, 0x0C, 0x00, 0x80, 0x28};
const std::vector<Bytes> kFaxFrames = {{0xFF, 0xC0, 0x02, 0x04, 0x8C, 0x4C, 0xAC, 0x04},
                                       {0xFF, 0xC8, 0x01, 0x00, 0xC6, 0x88, 0x01}};
constexpr size_t kTcfOctets = 2700;

struct FaxPreambleFound {
    int64_t now = 0;         // sample position of the block being decoded
    int64_t cedAt = -1;      // where spandsp's tone detector reported CED
    FrameSink frames;
    int64_t trainedAt = -1;  // where the V.17 receiver's training succeeded
    int64_t zeroRun = 0;     // longest run of zero bits after it
    int64_t run = 0;
};

void faxTone(void *user, int code, int, int) {
    auto *f = static_cast<FaxPreambleFound *>(user);
    if (code == MODEM_CONNECT_TONES_FAX_CED && f->cedAt < 0) f->cedAt = f->now;
}

void faxV17Bit(void *user, int bit) {
    auto *f = static_cast<FaxPreambleFound *>(user);
    if (bit < 0) {
        if (bit == SIG_STATUS_TRAINING_SUCCEEDED && f->trainedAt < 0) f->trainedAt = f->now;
        return;
    }
    if (f->trainedAt < 0) return;
    f->run = bit ? 0 : f->run + 1;
    if (f->run > f->zeroRun) f->zeroRun = f->run;
}

FaxPreambleFound analyseFaxPreamble(const std::vector<int16_t> &line) {
    FaxPreambleFound f;
    modem_connect_tones_rx_state_t *tones =
        modem_connect_tones_rx_init(nullptr, MODEM_CONNECT_TONES_FAX_CED_OR_PREAMBLE, faxTone, &f);
    hdlc_rx_state_t *hdlc = hdlc_rx_init(nullptr, 0, 1, 5, frameHandler, &f.frames);
    fsk_rx_state_t *fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC,
                                      reinterpret_cast<put_bit_func_t>(hdlc_rx_put_bit), hdlc);
    v17_rx_state_t *v17 = v17_rx_init(nullptr, 14400, faxV17Bit, &f);
    for (size_t at = 0; at < line.size(); at += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, line.size() - at));
        f.now = f.frames.now = static_cast<int64_t>(at);
        modem_connect_tones_rx(tones, line.data() + at, n);
        fsk_rx(fsk, line.data() + at, n);
        v17_rx(v17, line.data() + at, n);
    }
    v17_rx_free(v17);
    fsk_rx_free(fsk);
    hdlc_rx_free(hdlc);
    modem_connect_tones_rx_free(tones);
    return f;
}

// Each part is found, in order. With TARVIK_TEST_FAX_TX set, the file it names (written by the
// black-box test through the control protocol) is checked instead of one made here.
TEST_F(ModemDriverPeer, FaxPreambleReadBySpandsp) {
    std::vector<int16_t> line;
    if (const char *path = getenv("TARVIK_TEST_FAX_TX")) {
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file.good()) << path;
        line = alawToLinear(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
        std::printf("checking %s\n", path);
    } else {
        ASSERT_NE(open("g.711-file"), nullptr);
        queue(TKM_DUALTONE, kFaxCed);
        queue(TKM_SILENCE, {3});
        queue(TKM_V21_C2, kFaxFrames[0], TKF_HDLC | TKF_LONG_TRAIN);
        queue(TKM_V21_C2, kFaxFrames[1], TKF_HDLC | TKF_LONG_TRAIN | TKF_END_OF_MODE);
        queue(TKM_SILENCE, {3});
        queueBlocks(TKM_V17_14400, TKF_LONG_TRAIN, Bytes(kTcfOctets, 0), 900);
        line = sendQueued();
    }
    const FaxPreambleFound f = analyseFaxPreamble(line);
    EXPECT_GE(f.cedAt, 0);
    EXPECT_EQ(f.frames.bad, 0);
    ASSERT_EQ(f.frames.good, kFaxFrames);
    EXPECT_LT(f.cedAt, f.frames.endedAt[0]);
    EXPECT_GT(f.trainedAt, f.frames.endedAt[1]);
    EXPECT_EQ(f.zeroRun, static_cast<int64_t>(kTcfOctets * 8));
}

}  // namespace
}  // namespace tarvik
