#include "modem/hdlc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// spandsp's HDLC transmitter and receiver are the independent peers. Its octets are in
// transmission bit order (first bit in bit 0); ours, as the layers hand them, hold the first bit
// in the most significant bit: bit_reverse8 converts.
#include <spandsp.h>

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;
using Bits = std::string;  // '0' and '1' in line order

// Our framer with the modem driver's settings: no shared flags, octets reversed on input and
// output (so each output octet carries its first bit in the most significant bit), 3 idle units.
struct Tx {
    TxHdlcState s;
    Bits line;
    Tx() { TxHdlcInit(&s, 0, 1, 1, 3); }

    // Runs one input to its end (result 2 or more), collecting the line bits through an output
    // of `outSize` octets emptied after every call. Returns the last result.
    int feed(SigBuf *in, int outSize = 32) {
        uint8_t storage[64];
        for (int guard = 0; guard < 100000; guard++) {
            SigBuf out;
            sigBufInit(&out, storage, outSize);
            const int r = TxHdlcBuf(&s, in, &out);
            for (uint8_t *p = out.begin; p < out.write; p++)
                for (int b = 7; b >= 0; b--) line += ((*p >> b) & 1) ? '1' : '0';
            if (r != 0) return r;
        }
        return -1;
    }
    int flags(int count) {
        uint8_t c = static_cast<uint8_t>(count);
        SigBuf in;
        sigBufSetData(&in, &c, 1, SIGBUF_FLAGS);
        return feed(&in);
    }
    int frame(Bytes f, int outSize = 32) {
        SigBuf in;
        sigBufSetData(&in, f.data(), static_cast<int>(f.size()), SIGBUF_FRAME);
        return feed(&in, outSize);
    }
};

// What our receiver reports: each line event with the octets stored for it (FCS included).
struct Event {
    int32_t kind;
    Bytes data;
    bool operator==(const Event &o) const { return kind == o.kind && data == o.data; }
};

struct Rx {
    RxHdlcState s;
    std::vector<Event> events;
    uint8_t frame[4096];
    SigBuf out;
    int outSize;
    explicit Rx(int size = 4096) : outSize(size) {
        RxHdlcInit(&s, 0, 1, 1, 0);
        sigBufInit(&out, frame, outSize);
    }
    // Bits in line order, packed most significant bit first as the driver's bit ring packs them.
    void feed(const Bits &bits) {
        Bytes packed((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++)
            if (bits[i] == '1') packed[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        // A trailing partial octet is padded with ones (idle line) so it ends nothing.
        for (size_t i = bits.size(); i < packed.size() * 8; i++) packed[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        SigBuf in;
        sigBufSetData(&in, packed.data(), static_cast<int>(packed.size()), SIGBUF_DATA);
        for (;;) {
            const int r = RxHdlcBuf(&s, &in, &out);
            if (r == 2) break;
            ASSERT_TRUE(r == 0 || r == 1) << r;
            if (r == 0) out.kind = SIGBUF_FRAME_TOO_LONG;  // full: deliver what is there
            events.push_back({out.kind, Bytes(out.begin, out.write)});
            sigBufReset(&out);
        }
    }
};

Bits octetBitsLsbFirst(std::initializer_list<int> octets) {
    Bits b;
    for (int o : octets)
        for (int i = 0; i < 8; i++) b += ((o >> i) & 1) ? '1' : '0';
    return b;
}

const Bits kFlag = "01111110";

TEST(Hdlc, FcsOfFf03BitExact) {
    Tx tx;
    tx.frame({0xFF, 0xC0});  // FF 03 in standard notation, first bit in the MSB
    tx.flags(1);             // pushes the closing flag's last bits out of the bit buffer
    // 5 flags from the start, the opening flag, FF with a 0 after five ones, 03 (its first two
    // ones make five more: another 0), the FCS 1C C2, the closing flag.
    const Bits want = kFlag + kFlag + kFlag + kFlag + kFlag + kFlag + "11111" + "0" + "111" + "11" + "0" +
                      "000000" + octetBitsLsbFirst({0x1C, 0xC2}) + kFlag;
    EXPECT_EQ(tx.line.substr(0, want.size()), want);
    EXPECT_EQ(tx.line.substr(want.size()), kFlag.substr(0, tx.line.size() - want.size()));

    Rx rx;
    rx.feed(tx.line);
    ASSERT_EQ(rx.events.size(), 2u);
    EXPECT_EQ(rx.events[0], (Event{SIGBUF_FLAGS, {}}));
    EXPECT_EQ(rx.events[1], (Event{SIGBUF_FRAME_OK, {0xFF, 0xC0, 0x38, 0x43}}));
    EXPECT_EQ(rx.s.fcs, HDLC_GOOD_FCS);
}

TEST(Hdlc, FlagRunsHoldTheirCountAcrossFullOutputs) {
    struct Case { int run; int outSize; int want; };
    const Case kCases[] = {{64, 32, 70}, {37, 32, 43}, {64, 1, 70}, {0, 7, 7}, {250, 3, 256}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.run);
        Tx tx;
        uint8_t count = static_cast<uint8_t>(c.run);
        SigBuf in;
        sigBufSetData(&in, &count, 1, SIGBUF_FLAGS);
        EXPECT_EQ(tx.feed(&in, c.outSize), 2);
        tx.frame({0xFF, 0xC0}, c.outSize);
        size_t n = 0;
        while (tx.line.compare(n * 8, 8, kFlag) == 0) n++;
        EXPECT_EQ(static_cast<int>(n), c.want);
    }
    // A run whose count octet has already been taken goes on with 100 flags.
    Tx tx;
    uint8_t count = 7;
    SigBuf in;
    sigBufSetData(&in, &count, 1, SIGBUF_FLAGS);
    tx.feed(&in);
    tx.feed(&in);
    EXPECT_EQ(tx.line.size(), (5 + 7 + 100) * 8u);
}

TEST(Hdlc, OtherTransmitInputs) {
    struct Case { int32_t kind; int shareFlags; Bits want; int result; };
    const Case kCases[] = {
        {SIGBUF_ABORT, 0, "1111111111111111", 2},
        {SIGBUF_BREAK, 0, "11111110", 2},
        {SIGBUF_IDLE, 0, "111111111111111111111111", 0},
        {SIGBUF_IDLE, 1, kFlag + kFlag + kFlag, 0},
        {SIGBUF_END, 0, "", 3},
        {SIGBUF_DATA, 0, "", 2},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.kind);
        TxHdlcState s;
        TxHdlcInit(&s, c.shareFlags, 0, 1, 3);
        SigBuf in;
        sigBufSetData(&in, nullptr, 0, c.kind);
        uint8_t storage[32];
        SigBuf out;
        sigBufInit(&out, storage, sizeof storage);
        EXPECT_EQ(TxHdlcBuf(&s, &in, &out), c.result);
        Bits line;  // output octets in time order from bit 0 (reverse output off)
        for (uint8_t *p = out.begin; p < out.write; p++)
            for (int b = 0; b < 8; b++) line += ((*p >> b) & 1) ? '1' : '0';
        EXPECT_EQ(line, kFlag + kFlag + kFlag + kFlag + kFlag + c.want);
    }
    // An abort or break cut by a full output is finished by the next calls, and sent once.
    for (int32_t kind : {SIGBUF_ABORT, SIGBUF_BREAK}) {
        SCOPED_TRACE(kind);
        Tx tx;
        SigBuf in;
        sigBufSetData(&in, nullptr, 0, kind);
        EXPECT_EQ(tx.feed(&in, 1), 2);
        tx.flags(1);  // pushes out what the full output left in the bit buffer
        EXPECT_EQ(tx.line, kFlag + kFlag + kFlag + kFlag + kFlag +
                               (kind == SIGBUF_ABORT ? "1111111111111111" : "11111110") + kFlag);
    }
    // After the end every call says so.
    Tx tx;
    SigBuf in;
    sigBufSetData(&in, nullptr, 0, SIGBUF_END);
    tx.feed(&in);
    uint8_t storage[4];
    SigBuf out;
    sigBufInit(&out, storage, 4);
    sigBufSetData(&in, nullptr, 0, SIGBUF_FRAME);
    EXPECT_EQ(TxHdlcBuf(&tx.s, &in, &out), 1);
    EXPECT_EQ(out.kind, SIGBUF_END);
}

TEST(Hdlc, ReceiverLineEvents) {
    const Bits frame = kFlag + octetBitsLsbFirst({0x11, 0x22});  // a frame in progress
    struct Case { const char *name; Bits bits; std::vector<int32_t> kinds; };
    const Case kCases[] = {
        {"8 ones end a frame as abort", frame + "011111111" + "0" + kFlag, {SIGBUF_FLAGS, SIGBUF_FRAME_ABORT, SIGBUF_FLAGS}},
        {"15 ones end it as break", frame + "0" + Bits(15, '1') + "0" + kFlag, {SIGBUF_FLAGS, SIGBUF_FRAME_BREAK, SIGBUF_FLAGS}},
        {"30 ones: one break", frame + "0" + Bits(30, '1') + "0" + kFlag, {SIGBUF_FLAGS, SIGBUF_FRAME_BREAK, SIGBUF_FLAGS}},
        {"abort outside a frame", kFlag + kFlag + "0" + Bits(9, '1') + "0" + kFlag + kFlag, {SIGBUF_FLAGS, SIGBUF_ABORT, SIGBUF_FLAGS}},
        {"break outside a frame", kFlag + "0" + Bits(40, '1') + "0" + kFlag, {SIGBUF_FLAGS, SIGBUF_BREAK, SIGBUF_FLAGS}},
        {"frame not a whole number of octets", frame + "101" + kFlag, {SIGBUF_FLAGS, SIGBUF_FRAME_CRC}},
        {"first flag off the octet boundary is ignored", "000" + kFlag + kFlag, {SIGBUF_FLAGS}},
        {"first flag on the boundary counts", "00000000" + kFlag, {SIGBUF_FLAGS}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Rx rx;
        rx.feed(c.bits);
        std::vector<int32_t> kinds;
        for (const Event &e : rx.events) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, c.kinds);
    }
}

TEST(Hdlc, SharedFlagBetweenFrames) {
    Tx tx;
    TxHdlcInit(&tx.s, 1, 1, 1, 3);
    tx.frame({0x01, 0x02});
    tx.frame({0x03});
    tx.flags(1);
    // One flag closes the first frame and opens the second: 5 + 1 + 1 + 1 + 1 flags in all.
    int flags = 0;
    for (size_t p = tx.line.find(kFlag); p != Bits::npos; p = tx.line.find(kFlag, p + 1)) flags++;
    EXPECT_EQ(flags, 9);
    Rx rx;
    rx.feed(tx.line);
    std::vector<int32_t> kinds;
    for (const Event &e : rx.events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<int32_t>{SIGBUF_FLAGS, SIGBUF_FRAME_OK, SIGBUF_FRAME_OK}));
}

TEST(Hdlc, ZeroInsertionRemovedAndNeverSixOnesInData) {
    Tx tx;
    const Bytes data(20, 0xFF);
    tx.frame(data);
    tx.flags(1);
    // Between the opening and the closing flag no run of six ones appears.
    const size_t closing = tx.line.find(kFlag, 6 * 8);
    const Bits body = tx.line.substr(6 * 8, closing - 6 * 8);
    EXPECT_EQ(body.find("111111"), Bits::npos);
    EXPECT_GT(body.size(), (20 + 2) * 8u);
    Rx rx;
    rx.feed(tx.line);
    ASSERT_EQ(rx.events.size(), 2u);
    EXPECT_EQ(rx.events[1].kind, SIGBUF_FRAME_OK);
    EXPECT_EQ(Bytes(rx.events[1].data.begin(), rx.events[1].data.end() - 2), data);
}

// Destuffed length of raw line bits [from, to) of a frame body: a 0 after five ones was inserted.
size_t destuffedBits(const Bits &line, size_t from, size_t to) {
    size_t bits = 0;
    int ones = 0;
    for (size_t i = from; i < to; i++) {
        if (line[i] == '0' && ones == 5) {
            ones = 0;
            continue;
        }
        ones = line[i] == '1' ? ones + 1 : 0;
        bits++;
    }
    return bits;
}

// What a frame with one bit of its data or FCS flipped must give, by the run of ones the flip
// leaves around `pos` in a line whose frame body is [body, closing): five or fewer, one bad
// frame; seven or more, an abort, and the closing flag is then a plain flag; exactly six, a
// flag that splits the frame, and each part that holds an octet is a bad frame. The receiver
// takes the 0 and the first five ones of a flag or an abort as data until the sixth one shows
// what they are: an octet completed by them counts, so an abort or a false flag that comes
// before the first octet is complete ends no frame (an abort is then reported on its own).
// `outcome` is set to 0, 1 or 2 for a bad frame, an abort or a false flag.
std::vector<int32_t> flippedFrameEvents(const Bits &bad, size_t body, size_t closing, size_t pos, int *outcome) {
    size_t a = pos, b = pos + 1;  // the run of ones [a, b) through pos, or empty at a 0
    if (bad[pos] == '1') {
        while (a > 0 && bad[a - 1] == '1') a--;
        while (b < bad.size() && bad[b] == '1') b++;
    }
    std::vector<int32_t> kinds{SIGBUF_FLAGS};
    const size_t run = bad[pos] == '1' ? b - a : 0;
    *outcome = run >= 7 ? 1 : run == 6 ? 2 : 0;
    const bool inFrame = destuffedBits(bad, body, a + 5) >= 8;  // when the run's sixth one comes
    if (run >= 7) {
        kinds.push_back(inFrame ? SIGBUF_FRAME_ABORT : SIGBUF_ABORT);
        kinds.push_back(SIGBUF_FLAGS);
    } else if (run == 6) {
        // The false flag is bits [a - 1, b]; its last 0 may be the closing flag's first.
        if (inFrame) kinds.push_back(SIGBUF_FRAME_CRC);
        if (closing >= b + 1 && destuffedBits(bad, b + 1, closing + 6) >= 8) kinds.push_back(SIGBUF_FRAME_CRC);
    } else {
        kinds.push_back(SIGBUF_FRAME_CRC);
    }
    return kinds;
}

// Random frames of 1 to 300 octets: through our pair, and with one bit of the data or FCS
// flipped, exactly the events the damaged line calls for and never a good frame.
TEST(Hdlc, RandomFramesAndSingleBitFlips) {
    std::mt19937 rng(1234);
    int seen[3] = {0, 0, 0};  // flips giving a bad frame, an abort, a false flag
    for (int n = 0; n < 200; n++) {
        const int len = 1 + static_cast<int>(rng() % 300);
        Bytes f(static_cast<size_t>(len));
        for (uint8_t &o : f) o = static_cast<uint8_t>(rng());
        Tx tx;
        tx.frame(f);
        tx.flags(2);
        Rx rx;
        rx.feed(tx.line);
        ASSERT_EQ(rx.events.size(), 2u) << n;
        ASSERT_EQ(rx.events[1].kind, SIGBUF_FRAME_OK) << n;
        ASSERT_EQ(Bytes(rx.events[1].data.begin(), rx.events[1].data.end() - 2), f) << n;

        // The body lies between the opening flag (the sixth) and the closing one.
        const size_t body = 6 * 8;
        const size_t closing = tx.line.find(kFlag, body);
        ASSERT_NE(closing, Bits::npos) << n;
        // Every bit of the first frames, one random bit of the others.
        std::vector<size_t> flips;
        if (n < 16) {
            for (size_t pos = body; pos < closing; pos++) flips.push_back(pos);
        } else {
            flips.push_back(body + rng() % (closing - body));
        }
        for (size_t pos : flips) {
            Bits bad = tx.line;
            bad[pos] = bad[pos] == '1' ? '0' : '1';
            int outcome = 0;
            const std::vector<int32_t> want = flippedFrameEvents(bad, body, closing, pos, &outcome);
            seen[outcome]++;
            Rx brx;
            brx.feed(bad);
            std::vector<int32_t> kinds;
            for (const Event &e : brx.events) kinds.push_back(e.kind);
            ASSERT_EQ(kinds, want) << n << " bit " << pos - body;
        }
    }
    // The flips reach all three outcomes.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

// A frame longer than the output that receives it comes out in pieces, and its end is always
// a bad frame, whatever its FCS: never a good frame made of its last octets.
TEST(Hdlc, OverflowedFrameEndsBad) {
    struct Case { int frameOctets; int outSize; };
    const Case kCases[] = {{4095, 4096}, {4096, 4096}, {100, 64}, {4200, 4096}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.frameOctets);
        Bytes f(static_cast<size_t>(c.frameOctets));
        for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7);
        Tx tx;
        tx.frame(f);
        tx.flags(1);
        Rx rx(c.outSize);
        rx.feed(tx.line);
        ASSERT_GE(rx.events.size(), 2u);
        EXPECT_EQ(rx.events.front().kind, SIGBUF_FLAGS);
        size_t total = 0;
        for (size_t i = 1; i < rx.events.size(); i++) {
            EXPECT_EQ(rx.events[i].kind, SIGBUF_FRAME_TOO_LONG) << i;
            total += rx.events[i].data.size();
        }
        // Octets beyond 4098 are not kept; up to there every octet (with the FCS) came out.
        EXPECT_EQ(total, std::min<size_t>(f.size() + 2, HDLC_MAX_FRAME + 1));
    }
    // 4094 data octets and the FCS fill 4096 exactly and still fit: a good frame.
    Bytes f(4094, 0x5A);
    Tx tx;
    tx.frame(f);
    tx.flags(1);
    Rx rx(4096);
    rx.feed(tx.line);
    ASSERT_EQ(rx.events.size(), 2u);
    EXPECT_EQ(rx.events[1].kind, SIGBUF_FRAME_OK);
}

TEST(Hdlc, NrziAndPassThrough) {
    // NRZI: a 0 is a change of line level, a 1 none.
    Tx tx;
    tx.frame({0x12, 0x34, 0x56});
    tx.flags(2);
    Bits nrzi;
    char level = '1';
    for (char b : tx.line) {
        if (b == '0') level = level == '1' ? '0' : '1';
        nrzi += level;
    }
    Rx rx;
    RxHdlcInit(&rx.s, 0, 1, 1, 1);
    rx.s.prevLine = 1;
    rx.feed(nrzi);
    ASSERT_EQ(rx.events.size(), 2u);
    EXPECT_EQ(rx.events[1].kind, SIGBUF_FRAME_OK);

    RxHdlcState s;
    RxHdlcInit(&s, 0, 1, 1, 0);
    uint8_t report = 9;
    uint8_t storage[4];
    SigBuf in, out;
    sigBufSetData(&in, &report, 1, SIGBUF_SIGNAL_DETECTED);
    in.position = 800;
    in.scale = 8;
    sigBufInit(&out, storage, 4);
    EXPECT_EQ(RxHdlcBuf(&s, &in, &out), 3);
    EXPECT_EQ(out.kind, SIGBUF_SIGNAL_DETECTED);
    EXPECT_EQ(Bytes(out.begin, out.write), Bytes{9});
    EXPECT_EQ(out.position, 800);
    sigBufSetData(&in, &report, 1, SIGBUF_CARRIER_LOST);
    in.position = 800;
    in.scale = 8;
    EXPECT_EQ(RxHdlcBuf(&s, &in, &out), 3);
    EXPECT_EQ(out.kind, SIGBUF_CARRIER_LOST);
    EXPECT_EQ(out.position, 792);  // one unread octet of 8 units
}

// ---- interop with spandsp ----

std::vector<Bytes> randomFrames(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> frames;
    for (int i = 0; i < count; i++) {
        Bytes f(1 + rng() % 300);
        for (uint8_t &o : f) o = static_cast<uint8_t>(rng());
        frames.push_back(f);
    }
    return frames;
}

struct SpandspFrames {
    std::vector<Bytes> good;
    int bad = 0;
};

TEST(Hdlc, OurFramesReadBySpandsp) {
    const std::vector<Bytes> frames = randomFrames(50, 99);
    Tx tx;
    tx.flags(10);
    for (const Bytes &f : frames) {
        tx.frame(f);
        tx.flags(1);
    }
    tx.flags(3);

    SpandspFrames got;
    hdlc_rx_state_t *rx = hdlc_rx_init(
        nullptr, 0, 1, 5,
        [](void *user, const uint8_t *pkt, int len, int ok) {
            if (len < 0) return;  // status reports
            auto *g = static_cast<SpandspFrames *>(user);
            if (!ok) {
                g->bad++;
                return;
            }
            Bytes f;
            for (int i = 0; i < len; i++) f.push_back(bit_reverse8(pkt[i]));
            g->good.push_back(f);
        },
        &got);
    for (char b : tx.line) hdlc_rx_put_bit(rx, b == '1');
    hdlc_rx_free(rx);
    EXPECT_EQ(got.bad, 0);
    EXPECT_EQ(got.good, frames);
}

TEST(Hdlc, SpandspFramesReadByOurs) {
    const std::vector<Bytes> frames = randomFrames(50, 7);
    hdlc_tx_state_t *tx = hdlc_tx_init(nullptr, 0, 2, 0, nullptr, nullptr);
    hdlc_tx_flags(tx, 10);
    Bits line;
    for (size_t i = 0; i < frames.size(); i++) {
        Bytes wire;
        for (uint8_t o : frames[i]) wire.push_back(bit_reverse8(o));
        hdlc_tx_frame(tx, wire.data(), wire.size());
        if (i == 17) hdlc_tx_corrupt_frame(tx);
        // Draw bits until spandsp has sent this frame and is idling on flags again.
        for (int k = 0; k < 8 * (static_cast<int>(wire.size()) * 2 + 40); k++) {
            const int bit = hdlc_tx_get_bit(tx);
            if (bit < 0) break;
            line += bit ? '1' : '0';
        }
    }
    hdlc_tx_free(tx);

    Rx rx;
    rx.feed(line);
    std::vector<Bytes> good;
    int bad = 0;
    for (const Event &e : rx.events) {
        if (e.kind == SIGBUF_FRAME_OK) good.emplace_back(e.data.begin(), e.data.end() - 2);
        else if (e.kind != SIGBUF_FLAGS) bad++;
    }
    std::vector<Bytes> want = frames;
    want.erase(want.begin() + 17);
    EXPECT_EQ(good, want);
    EXPECT_EQ(bad, 1);
}

}  // namespace
}  // namespace tarvik
