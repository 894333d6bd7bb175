#include "modem/mdm_int.h"

#include <gtest/gtest.h>

#include <spandsp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/modem/support/mdm_fixture.h"

namespace tarvik {
namespace {

using mdmtest::alawToLinear;
using mdmtest::Bytes;
using mdmtest::delivered;
using mdmtest::dtmfReports;
using mdmtest::logged;
using mdmtest::ModemDriver;
using mdmtest::spandspDigits;

TEST_F(ModemDriver, PicksTheDriverByPrefix) {
    struct Case {
        const char *name;
        bool opens;
    };
    for (Case c : {Case{"g.711-loop", true}, Case{"G.711-LOOP", true}, Case{"g.711-loopback-2", true},
                   Case{"g.711-", false}, Case{"g.711-lo", false}, Case{"g.711-xyz", false}}) {
        SCOPED_TRACE(c.name);
        MdmInstance *i = open(c.name);
        EXPECT_EQ(i != nullptr, c.opens);
        if (i != nullptr) mdmDriver.Close(i);
        m = nullptr;
    }
}

TEST_F(ModemDriver, ControlCodes) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    DrvCtlParam p{};
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_GET_RX_MODE, &p), 0);
    EXPECT_EQ(p.value, 0);
    p = DrvCtlParam{};
    p.value = 10;
    p.value2 = 1;
    mdmDriver.Ctrl(m, DRVCTL_SET_RX_MODE, &p);
    p = DrvCtlParam{};
    mdmDriver.Ctrl(m, DRVCTL_GET_RX_MODE, &p);
    EXPECT_EQ(p.value, 10);
    EXPECT_EQ(p.value2, 1);
    uint8_t block[160];
    memset(block, 0xD5, sizeof block);
    g711PushRx(m, block, 160, 4, 0);  // applies the pending mode
    p = DrvCtlParam{};
    mdmDriver.Ctrl(m, DRVCTL_GET_RX_MODE, &p);
    EXPECT_EQ(p.value, 10);

    p = DrvCtlParam{};
    p.text = p.buffer;
    mdmDriver.Ctrl(m, DRVCTL_GET_G711_PREFER_ALAW, &p);
    EXPECT_STREQ(p.buffer, "1");
    p = DrvCtlParam{};
    p.value = 0;
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_SET_G711_PREFER_ALAW, &p), -1);  // the loop driver refuses code 4
    p = DrvCtlParam{};
    p.text = p.buffer;
    mdmDriver.Ctrl(m, DRVCTL_GET_G711_PREFER_ALAW, &p);
    EXPECT_STREQ(p.buffer, "0");  // kept all the same
    p = DrvCtlParam{};
    p.value = 33;
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_SET_MS_PER_PKT, &p), -1);
    p.value = 30;
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_SET_MS_PER_PKT, &p), 0);
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_SET_REMOTE_SDP, &p), -1);
}

TEST_F(ModemDriver, TransmitModes) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    int codec = -1;
    Bytes out = pull(160, &codec);
    EXPECT_EQ(codec, 4);
    EXPECT_EQ(out, Bytes(160, 0xD5));

    // Silence: one octet n is n x 25 ms of linear zero (0x55), then the block is used.
    queue(TKM_SILENCE, {3});
    pull(160, &codec);  // the idle pull picks the block up for the next request
    EXPECT_EQ(pull(600, &codec), Bytes(600, 0x55));
    EXPECT_EQ(ch->txQueue.count, 1);
    pull(160, &codec);
    EXPECT_EQ(ch->txQueue.count, 0);

    // Raw A-law passes unchanged; at most 800 octets are filled, the rest is silence.
    Bytes raw(1000);
    for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i);
    queue(TKM_RTP + 4, raw);
    queue(TKM_RTP + 4, {});  // an empty block is used up, never spun on
    pull(160, &codec);
    out = pull(1000, &codec);
    EXPECT_EQ(codec, 4);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 800), Bytes(raw.begin(), raw.begin() + 800));
    EXPECT_EQ(Bytes(out.begin() + 800, out.end()), Bytes(200, 0xD5));
    out = pull(400, &codec);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 200), Bytes(raw.begin() + 800, raw.end()));
    EXPECT_EQ(out[399], 0xD5);
    EXPECT_EQ(ch->txQueue.count, 0);

    // Modes that are not sent (V.34, 48 and above) are used up and the line stays quiet.
    queue(TKM_V34TCM_2400, {1, 2, 3});
    queue(48, {1, 2, 3});
    pull(160, &codec);
    out = pull(160, &codec);
    EXPECT_EQ(out, Bytes(160, 0xD5));
    EXPECT_EQ(codec, 4);
    EXPECT_EQ(ch->txQueue.count, 0);
}

TEST_F(ModemDriver, RawAlawOnAMulawChannel) {
    ASSERT_NE(open("g.711-loop", 0), nullptr);
    queue(TKM_RTP + 4, {0xD5, 0x55});
    int codec = -1;
    Bytes out = pull(160, &codec);
    EXPECT_EQ(out, Bytes(160, 0xFF));
    EXPECT_EQ(codec, 5);
    out = pull(2, &codec);
    EXPECT_EQ(codec, 5);
    EXPECT_EQ(out[0], 0xFE);  // A-law 0xD5 as mu-law
}

TEST_F(ModemDriver, ReceiveRawAndTelephoneEvents) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    setRxMode(TKM_RTP + 4);
    uint8_t ulaw[4] = {0xFF, 0xFF, 0x80, 0x00};
    g711PushRx(m, ulaw, 4, 5, 0);
    g711PushRx(m, ulaw, 4, 8, 0);  // another codec: passed over
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, tkRxEvent(TKRE_DATA, TKRS_RTP + 5));
    EXPECT_EQ(delivered[0].second, std::string("\xd5\xd5\xaa\x2a", 4));
    g711PushEvent(m, 11);
    g711PushEvent(m, 16);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].first, tkRxEvent(TKRE_DATA, TKRS_DTMF));
    EXPECT_EQ(delivered[1].second, "#");
}

// ---- Tones and DTMF sent ----------------------------------------------------------------------

// A tone record split in two gives the same samples as one record of the whole length: the
// oscillators run on from record to record. A record of duration 0 gives nothing, and a partial
// record is skipped and counts as used.
TEST_F(ModemDriver, DualToneRecordsJoinWithoutAPhaseJump) {
    const Bytes whole = {0xA3, 0x0A, 0x2F, 0x14, 0x08};  // 2101 Hz at -10 dB, 608 Hz at -20 dB, 200 ms
    const Bytes split = {0xA3, 0x0A, 0x2F, 0x14, 0x03, 0xA3, 0x0A, 0x2F, 0x14, 0x00,
                         0xA3, 0x0A, 0x2F, 0x14, 0x05, 0x01, 0x02};
    Bytes outs[2];
    for (int run = 0; run < 2; run++) {
        ASSERT_NE(open("g.711-loop"), nullptr);
        queue(TKM_DUALTONE, run == 0 ? whole : split);
        queue(TKM_SILENCE, {1});
        pull(160);
        outs[run] = pullMany(1600 + 200 + 160);
        EXPECT_EQ(ch->txQueue.count, 0);
        closeDriver();
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_TRUE(logged("partial tone record of 2 octets skipped"));
    // The tone, then 25 ms of linear silence, then the idle line.
    EXPECT_NE(Bytes(outs[1].begin() + 1400, outs[1].begin() + 1600), Bytes(200, 0x55));
    EXPECT_EQ(Bytes(outs[1].begin() + 1600, outs[1].begin() + 1800), Bytes(200, 0x55));
    EXPECT_EQ(Bytes(outs[1].begin() + 1800, outs[1].end()), Bytes(160, 0xD5));
}

// Digits go in band as 60 ms of the pair and 60 ms of silence; a character that is no digit is
// logged and gives 60 ms of silence; lower case letters are digits too.
TEST_F(ModemDriver, DtmfInBand) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    queueText(TKM_DTMF, "1E2a");
    pull(160);
    const Bytes out = pullMany(3360 + 160);
    EXPECT_EQ(spandspDigits(alawToLinear(out)), "12A");
    EXPECT_TRUE(logged("illegal DTMF char E"));
    EXPECT_EQ(Bytes(out.begin() + 480, out.begin() + 1440), Bytes(960, 0x55));  // pause, then "E"
    EXPECT_EQ(Bytes(out.begin() + 3360, out.end()), Bytes(160, 0xD5));
    EXPECT_EQ(ch->txQueue.count, 0);
}

// With a G.711 driver that takes telephone events, each digit becomes an event and 60 ms of
// in-band silence; a driver that refuses them gets the digits in band.
std::vector<int> offeredEvents;
int eventResult = 0;
int fakeEvent(void *, int code) {
    offeredEvents.push_back(code);
    return code < 16 ? eventResult : -1;
}

TEST_F(ModemDriver, DtmfAsTelephoneEvents) {
    struct Case {
        int result;
        std::vector<int> offered;
        std::string inBand;
    };
    for (const Case &c : {Case{0, {1, 2, 11, 16}, ""}, Case{-1, {1, 2, 11, 16}, "12#"}}) {
        SCOPED_TRACE(c.result);
        offeredEvents.clear();
        eventResult = c.result;
        ASSERT_NE(open("g.711-loop"), nullptr);
        TkG711Driver withEvents = loopDriver;
        withEvents.Event = fakeEvent;
        m->g711 = &withEvents;
        queueText(TKM_DTMF, "12#x");
        pull(160);
        const int length = c.result == 0 ? 4 * 480 : 3 * 960 + 480;
        const Bytes out = pullMany(length + 160);
        EXPECT_EQ(offeredEvents, c.offered);
        EXPECT_EQ(spandspDigits(alawToLinear(out)), c.inBand);
        if (c.result == 0) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + length), Bytes(length, 0x55));
        }
        EXPECT_EQ(Bytes(out.begin() + length, out.end()), Bytes(160, 0xD5));
        EXPECT_TRUE(logged("illegal DTMF char X"));
        closeDriver();
    }
}

// ---- DTMF received ----------------------------------------------------------------------------

// A digit sent in band over the loop comes back as "V", the digit and "O", besides the audio
// blocks, which arrive as A-law from either law.
TEST_F(ModemDriver, DtmfReceive) {
    for (int preferAlaw : {1, 0}) {
        SCOPED_TRACE(preferAlaw);
        delivered.clear();
        ASSERT_NE(open("g.711-loop", preferAlaw), nullptr);
        setRxMode(TKM_DTMF);
        queueText(TKM_DTMF, "5");
        for (int i = 0; i < 40; i++) mdmDriver.Tick(m, 0);
        EXPECT_EQ(dtmfReports(), "V5O");
        int audio = 0;
        for (const auto &d : delivered) {
            if (d.first != tkRxEvent(TKRE_DATA, 0)) continue;
            audio++;
            EXPECT_EQ(d.second.size(), 160u);
            if (audio == 1) {
                EXPECT_EQ(d.second, std::string(160, '\xd5'));  // the idle line, as A-law
            }
        }
        EXPECT_EQ(audio, 40);
        closeDriver();
    }
}

// One key press reported as a telephone event and heard in band within 0.8 s is reported once,
// whichever comes first; later, or another digit, is reported again.
TEST_F(ModemDriver, DuplicateDigitsAreReportedOnce) {
    struct Case {
        const char *name;
        int eventBefore;   // event code before the in-band digit, or -1
        int eventAfter;    // event code after it, or -1
        int ticksBetween;  // 20-ms ticks between the in-band digit's report and the event
        const char *reports;
    };
    const Case kCases[] = {
        {"event, then in band", 5, -1, 0, "5VO"},
        {"in band, then event", -1, 5, 10, "V5O"},
        {"in band, event after the window", -1, 5, 45, "V5O5"},
        {"another digit", 6, 6, 10, "6V5O6"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        ASSERT_NE(open("g.711-loop"), nullptr);
        setRxMode(TKM_DTMF);
        mdmDriver.Tick(m, 0);
        if (c.eventBefore >= 0) g711PushEvent(m, c.eventBefore);
        queueText(TKM_DTMF, "5");
        int ticks = 0;
        while (dtmfReports().find('5', c.eventBefore == 5 ? 1 : 0) == std::string::npos && ticks < 40) {
            mdmDriver.Tick(m, 0);
            ticks++;
        }
        for (int i = 0; i < c.ticksBetween; i++) mdmDriver.Tick(m, 0);
        if (c.eventAfter >= 0) g711PushEvent(m, c.eventAfter);
        for (int i = 0; i < 10; i++) mdmDriver.Tick(m, 0);
        EXPECT_EQ(dtmfReports(), c.reports);
        closeDriver();
    }
}

// ---- Empty blocks ----------------------------------------------------------------------------

// An empty block of any mode is used up; the block after it still goes out.
TEST_F(ModemDriver, EmptyBlocksNeverStallTheQueue) {
    struct Case {
        const char *name;
        int mode;
        int flags;
    };
    const Case kCases[] = {
        {"dtmf", TKM_DTMF, 0},
        {"dual tone", TKM_DUALTONE, 0},
        {"silence", TKM_SILENCE, 0},
        {"raw", TKM_RTP + 4, 0},
        {"V.21 HDLC", TKM_V21_C2, TKF_HDLC | TKF_END_OF_MODE},
        {"V.23 UART", TKM_V23_ORIGINATE, TKF_UART | TKF_END_OF_MODE},
        {"V.29 plain", TKM_V29_9600, TKF_END_OF_MODE},
        {"V.17 plain, empty then data", TKM_V17_14400, 0},
        {"idle", TKM_IDLE, 0},
        {"V.34", TKM_V34TCM_33600, 0},
    };
    const Bytes marker = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(open("g.711-loop"), nullptr);
        queue(c.mode, {}, c.flags);
        if (c.mode == TKM_V17_14400) queue(c.mode, Bytes(100, 0x55), TKF_END_OF_MODE);
        queue(TKM_RTP + 4, marker);
        Bytes seen;
        int pulls = 0;
        for (; pulls < 1000 && ch->txQueue.count != 0; pulls++) {
            Bytes b = pull(160);
            seen.insert(seen.end(), b.begin(), b.end());
        }
        EXPECT_EQ(ch->txQueue.count, 0);
        EXPECT_NE(std::search(seen.begin(), seen.end(), marker.begin(), marker.end()), seen.end());
        closeDriver();
    }
}

// A modem signal that follows other modes starts right where they end, also inside a pull and
// after blocks that send nothing (each a mode change without a sample): the line between them
// holds only what the modulator itself begins with.
TEST_F(ModemDriver, ModemStartsRightAfterTheModeBeforeIt) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, Bytes>> blocks;  // before the modem's
        size_t samples;                             // of the signal they make
    };
    const Bytes ced25 = {0xA3, 0x0C, 0x00, 0x80, 0x01};
    const Bytes ced100 = {0xA3, 0x0C, 0x00, 0x80, 0x04};
    const Case kCases[] = {
        {"CED 25 ms, ends inside a pull", {{TKM_DUALTONE, ced25}}, 200},
        {"CED 100 ms, ends with a pull", {{TKM_DUALTONE, ced100}}, 800},
        {"silence 75 ms", {{TKM_SILENCE, {3}}}, 600},
        {"CED, silence of 0 ms", {{TKM_DUALTONE, ced25}, {TKM_SILENCE, {0}}}, 200},
        {"CED, empty blocks of two modes", {{TKM_DUALTONE, ced25}, {TKM_DTMF, {}}, {TKM_SILENCE, {}}}, 200},
    };
    const Bytes frame = {0xFF, 0xC8, 0x01, 0x00, 0xC6, 0x88, 0x01};
    const int v21Flags = TKF_HDLC | TKF_LONG_TRAIN | TKF_END_OF_MODE;
    // Pulls of 20 ms, after the idle one that starts the queue, until the queue is used up and
    // the transmitter idle, and one more.
    auto send = [&] {
        pull(160);
        Bytes out;
        for (int pulls = 0; pulls < 1000 && (ch->txQueue.count != 0 || m->tx.mode != TKM_IDLE); pulls++) {
            const Bytes b = pull(160);
            out.insert(out.end(), b.begin(), b.end());
        }
        const Bytes b = pull(160);
        out.insert(out.end(), b.begin(), b.end());
        EXPECT_EQ(ch->txQueue.count, 0);
        closeDriver();
        return out;
    };

    // The V.21 block alone: the signal starts with the pull after the idle one.
    ASSERT_NE(open("g.711-loop"), nullptr);
    queue(TKM_V21_C2, frame, v21Flags);
    Bytes alone = send();
    // Up to the idle line (A-law 0xD5; the modulator's own silence is linear zero, 0x55).
    while (!alone.empty() && alone.back() == 0xD5) alone.pop_back();
    ASSERT_GT(alone.size(), 12000u);

    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(open("g.711-loop"), nullptr);
        for (const auto &[mode, block] : c.blocks) queue(mode, block);
        queue(TKM_V21_C2, frame, v21Flags);
        const Bytes out = send();
        ASSERT_GE(out.size(), c.samples + alone.size());
        const auto modem = out.begin() + static_cast<ptrdiff_t>(c.samples);
        EXPECT_NE(Bytes(out.begin(), modem), Bytes(c.samples, 0xD5));
        EXPECT_EQ(Bytes(modem, modem + static_cast<ptrdiff_t>(alone.size())), alone);
        EXPECT_EQ(Bytes(modem + static_cast<ptrdiff_t>(alone.size()), out.end()),
                  Bytes(out.size() - c.samples - alone.size(), 0xD5));
    }
}

// More empty blocks in a row than a pull lets through: once the guard is reached the rest of
// that pull is silence; the queue goes on at the next pull and the block after them comes out.
TEST_F(ModemDriver, ManyEmptyBlocksSilenceTheRestOfThePull) {
    struct Case {
        const char *name;
        int modes[2];  // of the empty blocks, alternately
    };
    const Case kCases[] = {
        {"raw", {TKM_RTP + 4, TKM_RTP + 4}},
        {"tone and silence, a mode change each", {TKM_DUALTONE, TKM_SILENCE}},
    };
    const Bytes lead(40, 0x11);
    const Bytes marker = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    constexpr int kEmpty = 100;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(open("g.711-loop"), nullptr);
        queue(TKM_RTP + 4, lead);
        for (int i = 0; i < kEmpty; i++) queue(c.modes[i % 2], {});
        queue(TKM_RTP + 4, marker);
        pull(160);
        Bytes want = lead;
        want.resize(160, 0xD5);
        EXPECT_EQ(pull(160), want);
        EXPECT_GT(ch->txQueue.count, 1) << "the pull stopped at its guard";
        // Silent pulls until the marker begins one; then the queue is empty.
        Bytes b;
        int pulls = 0;
        for (; pulls < 10; pulls++) {
            b = pull(160);
            if (b[0] != 0xD5) break;
            EXPECT_EQ(b, Bytes(160, 0xD5));
        }
        ASSERT_LT(pulls, 10);
        want = marker;
        want.resize(160, 0xD5);
        EXPECT_EQ(b, want);
        EXPECT_EQ(ch->txQueue.count, 0);
        closeDriver();
    }
}

// ---- The bit source of the modem modes -----------------------------------------------------

// Bits as the modulator pulls them from the driver, up to the end of the mode.
std::string drainBits(MdmInstance *m, int *last) {
    std::string bits;
    for (int i = 0; i < 1000000; i++) {
        const int b = m->tx.modem.getBit(m->tx.modem.bitContext);
        if (b < 0) {
            *last = b;
            return bits;
        }
        bits += b ? '1' : '0';
    }
    *last = 0;
    return bits;
}

const std::string kFlag = "01111110";

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

// HDLC as the recommendation gives it, with spandsp's FCS: flags, each frame with its opening
// and closing flag, zero insertion after five ones, octets least significant bit first. Frames
// are in our convention (first bit in the most significant bit). *fcsStart is the bit where
// the last frame's FCS begins.
std::string hdlcReference(int preambleFlags, const std::vector<Bytes> &frames, size_t *fcsStart) {
    std::string bits = repeat(kFlag, preambleFlags);
    for (const Bytes &f : frames) {
        Bytes std(f.size() + 2);
        for (size_t i = 0; i < f.size(); i++) std[i] = bit_reverse8(f[i]);
        crc_itu16_append(std.data(), static_cast<int>(f.size()));
        bits += kFlag;
        int ones = 0;
        for (size_t i = 0; i < std.size(); i++) {
            if (i == f.size()) *fcsStart = bits.size();
            for (int k = 0; k < 8; k++) {
                const int b = (std[i] >> k) & 1;
                bits += b ? '1' : '0';
                ones = b ? ones + 1 : 0;
                if (ones == 5) {
                    bits += '0';
                    ones = 0;
                }
            }
        }
        bits += kFlag;
    }
    return bits + repeat(kFlag, 10);
}

// The preamble is 43 flags with the long V.21 preamble, else 70; each frame carries its FCS;
// after the last frame the line holds 6 octets counted from the one with the first FCS bit.
TEST_F(ModemDriver, HdlcFramingOfTheBitSource) {
    struct Case {
        const char *name;
        int mode;
        int flags;
        int flagsBeforeData;
    };
    const Case kCases[] = {
        {"V.21 long", TKM_V21_C2, TKF_LONG_TRAIN, 43},
        {"V.21", TKM_V21_C2, 0, 70},
        {"V.17 long", TKM_V17_9600, TKF_LONG_TRAIN, 70},
    };
    const std::vector<Bytes> frames = {{0xFF, 0xC0, 0x02, 0x7E, 0xFF, 0xFF, 0x00}, {}, {0xFF, 0xC8, 0x01, 0x3F}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(open("g.711-loop"), nullptr);
        for (size_t i = 0; i < frames.size(); i++)
            queue(c.mode, frames[i], c.flags | TKF_HDLC | (i + 1 == frames.size() ? TKF_END_OF_MODE : 0));
        pull(160);  // the idle pull starts the mode; the modulator has not asked for bits yet
        int last = 0;
        const std::string bits = drainBits(m, &last);
        EXPECT_EQ(last, HDM_TX_BIT_END);
        size_t fcsStart = 0;
        const std::string ref = hdlcReference(c.flagsBeforeData - 1, {frames[0], frames[2]}, &fcsStart);
        EXPECT_EQ(bits, ref.substr(0, 8 * (fcsStart / 8 + 6)));
        EXPECT_EQ(ch->txQueue.count, 1);  // the last block is reported when the modem has ended
        closeDriver();
    }
}

// With the queue empty between two frames the line carries runs of 5 flags; between two blocks
// of characters, mark bits. What follows the pause goes out whole.
TEST_F(ModemDriver, IdleFillWhileTheQueueIsEmpty) {
    const Bytes f1 = {0xFF, 0xC0, 0x02, 0x11}, f2 = {0xFF, 0xC8, 0x01, 0x22, 0x33};
    ASSERT_NE(open("g.711-loop"), nullptr);
    queue(TKM_V21_C2, f1, TKF_HDLC);
    pull(160);
    std::string bits;
    for (int i = 0; i < 1200; i++) bits += m->tx.modem.getBit(m->tx.modem.bitContext) ? '1' : '0';
    queue(TKM_V21_C2, f2, TKF_HDLC | TKF_END_OF_MODE);
    int last = 0;
    bits += drainBits(m, &last);
    EXPECT_EQ(last, HDM_TX_BIT_END);
    EXPECT_TRUE(logged("HDLC flag streaming on empty queue"));
    bool matched = false;
    for (int runs = 1; runs < 40 && !matched; runs++) {
        size_t fcs1 = 0, fcs2 = 0;
        const std::string a = hdlcReference(69, {f1}, &fcs1);
        const std::string head = a.substr(0, a.size() - 10 * kFlag.size()) + repeat(kFlag, 5 * runs);
        const std::string b = hdlcReference(0, {f2}, &fcs2);
        matched = bits == (head + b).substr(0, 8 * ((head.size() + fcs2) / 8 + 6));
    }
    EXPECT_TRUE(matched) << bits;
    closeDriver();

    const Bytes c1 = {0x31, 0x32}, c2 = {0x33, 0x0D};
    ASSERT_NE(open("g.711-loop"), nullptr);
    queue(TKM_V23_ANSWER, c1, TKF_UART);
    pull(160);
    bits.clear();
    for (int i = 0; i < 400; i++) bits += m->tx.modem.getBit(m->tx.modem.bitContext) ? '1' : '0';
    queue(TKM_V23_ANSWER, c2, TKF_UART | TKF_END_OF_MODE);
    bits += drainBits(m, &last);
    EXPECT_EQ(last, HDM_TX_BIT_END);
    EXPECT_TRUE(logged("UART idle mark streaming on empty queue"));
    Bytes chars;
    async_rx_state_t *rx = async_rx_init(
        nullptr, 8, ASYNC_PARITY_NONE, 1, 0,
        [](void *user, int byte) {
            if (byte >= 0) static_cast<Bytes *>(user)->push_back(static_cast<uint8_t>(byte));
        },
        &chars);
    for (char b : bits) async_rx_put_bit(rx, b == '1');
    async_rx_free(rx);
    EXPECT_EQ(chars, (Bytes{0x31, 0x32, 0x33, 0x0D}));
    EXPECT_GE(bits.find('0', 104 + 20), 400u);  // marks only, until the second block was queued
}

std::string uartChars(const Bytes &chars) {
    std::string bits;
    for (uint8_t c : chars) {
        bits += '0';
        for (int k = 0; k < 8; k++) bits += ((c >> k) & 1) ? '1' : '0';
        bits += '1';
    }
    return bits;
}

// Start/stop: 13 mark octets, each block's characters followed by mark bits, 7 mark octets.
// Plain bits: the octets most significant bit first, across blocks, empty ones included.
TEST_F(ModemDriver, UartAndPlainBitsOfTheBitSource) {
    const Bytes a = {0x41, 0x00, 0xFF, 0x7E}, b = {0x0D, 0x0A};
    ASSERT_NE(open("g.711-loop"), nullptr);
    queue(TKM_V23_ORIGINATE, a, TKF_UART);
    queue(TKM_V23_ORIGINATE, b, TKF_UART | TKF_END_OF_MODE);
    pull(160);
    int last = 0;
    std::string bits = drainBits(m, &last);
    EXPECT_EQ(last, HDM_TX_BIT_END);
    const std::string ones(64, '1');
    const std::string ref = std::string(104, '1') + uartChars(a) + "11111111" + uartChars(b) + ones + ones;
    const size_t total = 104 + (10 * a.size() + 8) + (10 * b.size() + 8) + 56;
    EXPECT_EQ(bits, ref.substr(0, total / 8 * 8));
    closeDriver();

    ASSERT_NE(open("g.711-loop"), nullptr);
    queue(TKM_V29_7200, {0x80, 0x01});
    queue(TKM_V29_7200, {});
    queue(TKM_V29_7200, {0xA5}, TKF_END_OF_MODE);
    pull(160);
    bits = drainBits(m, &last);
    EXPECT_EQ(last, HDM_TX_BIT_END);
    EXPECT_EQ(bits, "100000000000000110100101");
}

// A modem mode whose next block is of another mode: HDLC closes with its end sequence, a plain
// transmission fails its bit source; the other block waits in the queue and goes out after.
TEST_F(ModemDriver, ModeChangeWithoutEndOfMode) {
    struct Case {
        const char *name;
        int flags;
        int last;
        const char *log;
    };
    const Case kCases[] = {
        {"hdlc", TKF_HDLC, HDM_TX_BIT_END, "mode change in modem without properly ending previous mode"},
        {"uart", TKF_UART, HDM_TX_BIT_END, "mode change in UART without properly ending previous mode"},
        {"plain", 0, HDM_TX_BIT_ERROR, "mode change in modem without end of mode in previous data"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(open("g.711-loop"), nullptr);
        queue(TKM_V21_C2, {0x12, 0x34}, c.flags);
        queueText(TKM_DTMF, "7");
        pull(160);
        int last = 0;
        drainBits(m, &last);
        EXPECT_EQ(last, c.last);
        EXPECT_TRUE(logged(c.log));
        EXPECT_EQ(ch->txQueue.count, 1);
        Bytes seen;
        for (int i = 0; i < 200 && ch->txQueue.count != 0; i++) {
            Bytes o = pull(160);
            seen.insert(seen.end(), o.begin(), o.end());
        }
        EXPECT_EQ(ch->txQueue.count, 0);
        EXPECT_EQ(spandspDigits(alawToLinear(seen)), "7");
        closeDriver();
    }
}

// ---- Modem receive modes ----------------------------------------------------------------------

// The modem receive modes are set up (log line, receive state) but deliver nothing in this
// build; a later mode takes over as before.
TEST_F(ModemDriver, ModemReceiveModesAreSetUpAndDeliverNothing) {
    struct Case {
        int mode;
        int flags;
        const char *log;
    };
    const Case kCases[] = {
        {TKM_V21_C2, TKF_HDLC, "(hdmSetRxModeWaiting) set RX to V.21 C2 (  )"},
        {TKM_V17_12000, TKF_LONG_TRAIN | TKF_END_OF_MODE, "(hdmSetRxModeWaiting) set RX to V.17 12200 (RESET  LONG)"},
        {TKM_V29_9600, TKF_ATTENUATE, "(hdmSetRxModeWaiting) set RX to V.29 9600 ( RETRAIN )"},
        {TKM_V34TCM_2400 + 3, 0, "(hdmSetRxModeWaiting) set RX to V.21 C2 (  )"},
    };
    ASSERT_NE(open("g.711-loop"), nullptr);
    uint8_t block[160];
    memset(block, 0x2A, sizeof block);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.log);
        delivered.clear();
        setRxMode(c.mode, c.flags);
        g711PushRx(m, block, 160, 4, 0);
        EXPECT_TRUE(logged(c.log));
        EXPECT_EQ(m->rx.state, MDM_RX_WAITING);
        EXPECT_TRUE(delivered.empty());
    }
    setRxMode(TKM_RTP + 4);
    g711PushRx(m, block, 160, 4, 0);
    EXPECT_EQ(delivered.size(), 1u);
}

}  // namespace
}  // namespace tarvik
