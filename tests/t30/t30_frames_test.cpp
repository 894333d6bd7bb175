// Frame coding of the T.30 layer on a job record without a channel: identities, the decoders of
// DIS/DTC, DCS, CTC, PPS and PPR per rate code, the X bit, the builders of DIS, DCS, CTC, PPS and
// PPR, the dump text, and the certificate decision.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "t30/t30_int.h"

namespace tarvik {
namespace {

// A fresh instance for one case, held on the heap through make_unique, which value-initialises it.
// The constructor then gives the command the widest offer: 14400 bit/s, 2-D, fine, ECM and T.6. A
// test therefore changes just the fields it is about, and a second Job serves as the peer that
// reads back a built frame.
struct Job {
    std::unique_ptr<T30Instance> t = std::make_unique<T30Instance>();
    Job() {
        T30Command &c = t->command;
        c.bps = 14400;
        c.coding2D = 1;
        c.ecm = 1;
        c.fineResolution = 1;
        c.maxCompression = T30_T6_MMR;
        // Minus one stands for "no PPS seen in this block". A PPS stores its frame count over it
        // and a refused one leaves it, which the PPS test relies on.
        t->ecmRx.ppsFrameCount = -1;
    }
    // Puts a received frame into the collector's buffer.
    void frame(std::vector<uint8_t> bytes) {
        // The bytes must fit v21.frame, as the copy takes its size from the vector. Bytes beyond
        // len keep whatever the buffer held before, so tests of short frames overwrite that tail
        // themselves.
        t->v21.len = static_cast<int32_t>(bytes.size());
        memcpy(t->v21.frame, bytes.data(), bytes.size());
        t->v21.logged = 0;
    }
};

// Bit b must move to bit 7 - b, so 0x01 becomes 0x80 and 0x03 becomes 0xC0. The other tests use
// swap_table to make their input and expected values, so a fault here would spread to them.
TEST(T30Frames, SwapTableReversesEveryByte) {
    for (int i = 0; i < 256; i++) {
        int r = 0;
        for (int b = 0; b < 8; b++)
            if (i & (1 << b)) r |= 0x80 >> b;
        EXPECT_EQ(swap_table[i], r) << i;
    }
}

// Writes an identity with setFaxId and passes the same field back through the CSI decoder. The
// text goes out last character first with the bits of a character reversed, and the fill follows
// the text, so after reversal it stands in front and the decoder has to drop it.
TEST(T30Frames, IdentityWrittenReversedWithFillAndReadBack) {
    struct Case {
        const char *text;
        const char *readBack;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"+49 30 1234567", "+49 30 1234567"},
        {"12345678901234567890", "12345678901234567890"},
        {"123456789012345678901234", "12345678901234567890"},  // cut to the field
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t field[T30_ID_LENGTH];
        setFaxId(c.text, field);
        // The expected length comes from readBack, as the 24-character text keeps its first 20
        // characters and loses the rest.
        const size_t n = strlen(c.readBack);
        for (size_t i = 0; i < n; i++) EXPECT_EQ(field[i], swap_table[static_cast<uint8_t>(c.readBack[n - 1 - i])]);
        // 0x04 is a blank, 0x20, with its bits reversed. For "abc" it fills positions 3 to 19, and
        // for the empty text the whole field.
        for (size_t i = n; i < T30_ID_LENGTH; i++) EXPECT_EQ(field[i], 0x04);
        Job j;
        std::vector<uint8_t> f = {0xFF, 0xC0, 0x02};
        f.insert(f.end(), field, field + T30_ID_LENGTH);
        j.frame(f);
        EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_CSI);
        EXPECT_STREQ(j.t->status.remoteCsid, c.readBack);
        // An identity precedes another frame in the same transmission, so it must not be reported
        // as the final one.
        EXPECT_EQ(j.t->v21.finalFrame, 0);
    }
    // "abc" on the line: c, b, a bit-reversed, then seventeen reversed blanks.
    uint8_t field[T30_ID_LENGTH];
    setFaxId("abc", field);
    // 'c' is 0x63, binary 01100011, which reads 11000110 or 0xC6 backwards. In the same way 'b',
    // 0x62, gives 0x46 and 'a', 0x61, gives 0x86.
    EXPECT_EQ(field[0], 0xC6);
    EXPECT_EQ(field[1], 0x46);
    EXPECT_EQ(field[2], 0x86);
}

// The peer chooses these bytes, so the decoder replaces what is not printable ASCII before the
// text reaches the status: 0x07 and 0xE9 become question marks. The quote and the backslash are
// printable and stay as they are.
TEST(T30Frames, PeerIdentityFilteredAndShortFieldRefused) {
    Job j;
    std::vector<uint8_t> f = {0xFF, 0xC0, 0x42};
    const uint8_t raw[] = {'"', 0x07, 0xE9, '\\', 'A'};  // last character first on the line
    for (uint8_t b : raw) f.push_back(swap_table[b]);
    while (f.size() < 23) f.push_back(0x04);
    j.frame(f);
    EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_TSI);
    EXPECT_STREQ(j.t->status.remoteCsid, "A\\??\"");
    // This leaves 22 bytes, a header of three and 19 of the 20 identity characters. A field that
    // is not complete is refused instead of being read in part.
    f.pop_back();
    j.frame(f);
    EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_INVALID);
}

// Rate bits in a DIS name a set of modems, not one speed. The session takes the lower of the
// command's rate and the peer's best, then a modem for that rate: code 0x34 offers 14400 with
// modem 3, but a command of 9600 settles on modem 2 and 4800 on modem 1.
TEST(T30Frames, DisDecodedPerRateCodeAgainstCommandRate) {
    struct Case {
        uint8_t rateBits;
        int bps;
        int remoteMaxBps, remoteModem, rate, modem;
        const char *speed;
    };
    const Case cases[] = {
        {0x00, 14400, 2400, 0, 2400, 0, "V27_TER_FALLBACK_2400"},
        {0x10, 14400, 4800, 1, 4800, 1, "V27_TER_4800"},
        {0x10, 2400, 4800, 1, 2400, 0, "V27_TER_4800"},
        {0x20, 14400, 9600, 2, 9600, 2, "V29_9600"},
        {0x20, 7200, 9600, 2, 7200, 0, "V29_9600"},  // V.29 only, below its rates: modem stays 0
        {0x30, 14400, 9600, 2, 9600, 2, "V29_V27_9600"},
        {0x30, 7200, 9600, 2, 7200, 2, "V29_V27_9600"},
        {0x30, 4800, 9600, 2, 4800, 1, "V29_V27_9600"},
        {0x34, 14400, 14400, 3, 14400, 3, "V17_14400"},
        {0x34, 12000, 14400, 3, 12000, 3, "V17_14400"},
        {0x34, 9600, 14400, 3, 9600, 2, "V17_14400"},
        {0x34, 7200, 14400, 3, 7200, 2, "V17_14400"},
        {0x34, 4800, 14400, 3, 4800, 1, "V17_14400"},
        {0x04, 14400, 2400, 0, 2400, 0, "V27_TER_FALLBACK_2400"},  // unknown code: fall-back text
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.rateBits) << " bps " << std::dec << c.bps);
        Job j;
        j.t->command.bps = c.bps;
        j.t->remote.maxBps = 2400;  // what an unknown code leaves
        // 0x40 is the same in each row and 0x03 adds the fine and 2-D bits, so with code 0x34 this
        // byte is 0x77, as in the capability tests.
        j.frame({0xFF, 0xC8, 0x01, 0x00, static_cast<uint8_t>(0x40 | c.rateBits | 0x03), 0x1F, 0x22});
        EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_DIS);
        EXPECT_EQ(j.t->remote.maxBps, c.remoteMaxBps);
        EXPECT_EQ(j.t->session.rate, c.rate);
        EXPECT_EQ(j.t->session.modem, c.modem);
        // The 0 in the remoteModem column of the 0x04 row is not an expectation, so the comparison
        // is left out for that row.
        if (c.rateBits != 0x04) {
            EXPECT_EQ(j.t->remote.modem, c.remoteModem);
        }
        EXPECT_STREQ(j.t->status.speed, c.speed);
        // Having received a DIS, this side is the one whose replies carry the X bit, so the mask
        // for sending becomes 0x80.
        EXPECT_EQ(j.t->session.txXBit, 0x80);
        EXPECT_EQ(j.t->v21.finalFrame, 1);
    }
}

// A feature is used when both sides have it. Byte 4 carries fine as 0x02 and 2-D as 0x01, byte 6
// carries ECM as 0x20 and T.6 as 0x02. T.6 also needs ECM in the session: with the command's ECM
// off, the same frame that gave mode 2 gives mode 1.
TEST(T30Frames, DisCapabilitiesAndNegotiation) {
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        int ecm, fineCmd, maxCompression;
        int remoteFine, remoteEcm, remoteT4Mode, t4Mode, fine, ecmOn, scanMs;
    };
    // The scan time sits in byte 5, whose lowest bit just says that another byte follows. So 0x07
    // is code 0x06, which means 5 ms for a fine peer and 10 ms for a standard one, while 0x1F is
    // code 0x0E, or 0 ms.
    const Case cases[] = {
        {"2-D, T.6 and ECM", {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x22}, 1, 1, 2, 1, 1, 2, 2, 1, 1, 0},
        {"no 2-D bit: MH", {0xFF, 0xC8, 0x01, 0x00, 0x76, 0x1F, 0x22}, 1, 1, 2, 1, 1, 0, 0, 1, 1, 0},
        {"command T.4-MH", {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x22}, 1, 1, 0, 1, 1, 2, 0, 1, 1, 0},
        {"command without ECM: MR", {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x22}, 0, 1, 2, 1, 1, 1, 1, 1, 0, 0},
        {"T.434 words set no bound", {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x22}, 1, 1, 4, 1, 1, 2, 2, 1, 1, 0},
        {"no extension byte", {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1E}, 1, 1, 2, 1, 0, 1, 1, 1, 0, 0},
        {"std peer, 20 ms", {0xFF, 0xC8, 0x01, 0x00, 0x75, 0x11, 0x20}, 1, 1, 2, 0, 1, 1, 1, 0, 1, 20},
        {"fine peer, code 0x06", {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x07, 0x20}, 1, 1, 2, 1, 1, 1, 1, 1, 1, 5},
        {"std peer, code 0x06", {0xFF, 0xC8, 0x01, 0x00, 0x75, 0x07, 0x20}, 1, 1, 2, 0, 1, 1, 1, 0, 1, 10},
        {"std peer, code 0x0A", {0xFF, 0xC8, 0x01, 0x00, 0x75, 0x0B, 0x20}, 1, 1, 2, 0, 1, 1, 1, 0, 1, 40},
        {"fine command off", {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x22}, 1, 0, 2, 1, 1, 2, 2, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Job j;
        j.t->command.ecm = c.ecm;
        j.t->command.fineResolution = c.fineCmd;
        j.t->command.maxCompression = c.maxCompression;
        j.frame(c.frame);
        EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_DIS);
        EXPECT_EQ(j.t->remote.fine, c.remoteFine);
        EXPECT_EQ(j.t->remote.ecm, c.remoteEcm);
        EXPECT_EQ(j.t->remote.t4Mode, c.remoteT4Mode);
        // remote.t4Mode is what the peer could take, session.t4Mode is that value after the
        // command's maxCompression. A command of 0 lowers a remote 2 to 0, while a command of 4
        // leaves it at 2.
        EXPECT_EQ(j.t->session.t4Mode, c.t4Mode);
        EXPECT_EQ(j.t->session.fine, c.fine);
        EXPECT_EQ(j.t->session.ecmOn, c.ecmOn);
        EXPECT_EQ(j.t->remote.minScanMs, c.scanMs);
        EXPECT_STREQ(j.t->status.compression, t4Names[c.t4Mode]);
    }
}

// Binary file transfer needs the peer's bit in the last byte, ECM in byte 6 and enableBft in the
// command. The first job has them, the second lacks the command's consent. The top bit of byte 4,
// set in 0xF7 and clear in 0x77, tells whether the peer can be polled.
TEST(T30Frames, DisBftAndPollAndShortFrames) {
    Job j;
    j.t->command.enableBft = 1;
    j.frame({0xFF, 0xC8, 0x81, 0x00, 0xF7, 0x1F, 0x21, 0x01, 0x01, 0x08});
    EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_DTC);
    EXPECT_EQ(j.t->session.bftOn, 1);
    EXPECT_EQ(j.t->remote.pollable, 1);
    EXPECT_EQ(j.t->session.txXBit, 0);  // only a DIS sets the X bit
    Job off;
    off.frame({0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x21, 0x01, 0x01, 0x08});
    EXPECT_EQ(analyzeV21Frame(off.t.get()), T30_FR_DIS);
    EXPECT_EQ(off.t->session.bftOn, 0);  // not enabled in the command
    Job shortDis;
    // Five bytes end before the scan time byte. The frame must be refused before it changes the
    // session, hence the check that the X bit is still 0.
    shortDis.frame({0xFF, 0xC8, 0x01, 0x00, 0x77});
    EXPECT_EQ(analyzeV21Frame(shortDis.t.get()), T30_FR_INVALID);
    EXPECT_EQ(shortDis.t->session.txXBit, 0);
    Job tiny;
    // Address and control alone hold no frame code to look at.
    tiny.frame({0xFF, 0xC8});
    EXPECT_EQ(analyzeV21Frame(tiny.t.get()), T30_FR_INVALID);
    EXPECT_EQ(tiny.t->v21.finalFrame, 0);
}

// In a DCS the same bits name one exact speed: 0x30 means 7200 with V.29 here, though in a DIS it
// offers up to 9600. Codes with no meaning, such as 0x08 and 0x2C, must yield rate 0 and modem 0,
// while the speed text falls back to "V27_2400".
TEST(T30Frames, DcsDecodedPerRateCode) {
    struct Case {
        uint8_t code;
        int rate, modem;
        const char *speed;
    };
    const Case cases[] = {
        {0x00, 2400, 0, "V27_2400"},   {0x10, 4800, 1, "V27_4800"},   {0x20, 9600, 2, "V29_9600"},
        {0x30, 7200, 2, "V29_7200"},   {0x04, 14400, 3, "V17_14400"}, {0x14, 12000, 3, "V17_12000"},
        {0x24, 9600, 3, "V17_9600"},   {0x34, 7200, 3, "V17_7200"},   {0x08, 0, 0, "V27_2400"},
        {0x2C, 0, 0, "V27_2400"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.code));
        Job j;
        j.t->v21.xMask = 0x80;  // we sent DIS: the caller's frames carry the X bit
        // Set beforehand to prove that a new DCS clears it, so that a decision made for an earlier
        // DCS does not carry over.
        j.t->session.cryptoOk = 1;
        j.frame({0xFF, 0xC8, 0xC1, 0x00, static_cast<uint8_t>(0x40 | c.code | 0x02), 0x1F, 0x00});
        EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_DCS);
        EXPECT_EQ(j.t->session.rate, c.rate);
        EXPECT_EQ(j.t->session.modem, c.modem);
        EXPECT_EQ(j.t->session.fine, 1);
        EXPECT_EQ(j.t->session.cryptoOk, 0);
        EXPECT_STREQ(j.t->status.speed, c.speed);
    }
}

// The receiver follows what the sender's DCS orders. Bit 0x20 of byte 6 turns on ECM and 0x10
// picks 64-byte frames in place of 256. T.6 counts with ECM even when the 2-D bit is clear, as
// 0x44 with 0x22 gives mode 2; without ECM its bit is ignored.
TEST(T30Frames, DcsCodingEcmAndBft) {
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        int enableBft, ecmOn, frameSize, t4Mode, bftOn;
    };
    const Case cases[] = {
        {"MH", {0xFF, 0xC8, 0x41, 0x00, 0x44, 0x1E}, 0, 0, 0, 0, 0},
        {"MR", {0xFF, 0xC8, 0x41, 0x00, 0x45, 0x1E}, 0, 0, 0, 1, 0},
        {"MMR without ECM is MR", {0xFF, 0xC8, 0x41, 0x00, 0x45, 0x1F, 0x02}, 0, 0, 0, 1, 0},
        {"ECM 256 MMR", {0xFF, 0xC8, 0x41, 0x00, 0x44, 0x1F, 0x22}, 0, 1, 256, 2, 0},
        {"ECM 64", {0xFF, 0xC8, 0x41, 0x00, 0x44, 0x1F, 0x30}, 0, 1, 64, 0, 0},
        {"BFT", {0xFF, 0xC8, 0x41, 0x00, 0x44, 0x1F, 0x21, 0x01, 0x01, 0x08}, 1, 1, 256, 0, 1},
        {"BFT not enabled stays on", {0xFF, 0xC8, 0x41, 0x00, 0x44, 0x1F, 0x21, 0x01, 0x01, 0x08}, 0, 1, 256, 0, 1},
        {"BFT without ECM", {0xFF, 0xC8, 0x41, 0x00, 0x44, 0x1F, 0x01, 0x01, 0x01, 0x08}, 1, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Job j;
        j.t->command.enableBft = c.enableBft;
        // Whatever an earlier DCS chose, this one chooses the page source and sink anew.
        t30UseBft(j.t.get(), !c.bftOn);
        j.frame(c.frame);
        EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_DCS);
        EXPECT_EQ(j.t->session.ecmOn, c.ecmOn);
        EXPECT_EQ(j.t->session.ecmFrameSize, c.frameSize);
        EXPECT_EQ(j.t->session.t4Mode, c.t4Mode);
        EXPECT_EQ(j.t->session.bftOn, c.bftOn);
        // Comparing addresses shows which pair is in use. Source and sink have to switch together
        // with bftOn, or pages would be coded as T.4 on one side of the job and as T.434 on the
        // other.
        EXPECT_EQ(&t30Source(j.t.get()), c.bftOn ? &t30T434Source : &t30T4Source);
        EXPECT_EQ(&t30Sink(j.t.get()), c.bftOn ? &t30T434Sink : &t30T4Sink);
    }
}

// CTC changes the speed in the middle of a page, using the code table of the DCS. It differs for
// an unknown code: DCS sets rate 0, whereas CTC keeps the rate, receive mode and speed text
// already in force.
TEST(T30Frames, CtcSetsRateAndReceiveMode) {
    struct Case {
        uint8_t code;
        int rate, rxMode;
        const char *speed;  // the status's modulation
    };
    const Case cases[] = {{0x00, 2400, TKM_V27_2400, "V27_2400"},    {0x10, 4800, TKM_V27_4800, "V27_4800"},
                          {0x20, 9600, TKM_V29_9600, "V29_9600"},    {0x30, 7200, TKM_V29_7200, "V29_7200"},
                          {0x04, 14400, TKM_V17_14400, "V17_14400"}, {0x14, 12000, TKM_V17_12000, "V17_12000"},
                          {0x24, 9600, TKM_V17_9600, "V17_9600"},    {0x34, 7200, TKM_V17_7200, "V17_7200"},
                          {0x0C, 1234, 77, "V17_14400"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.code));
        Job j;
        j.t->session.rate = 1234;  // an unknown code changes nothing
        j.t->session.rxMode = 77;
        strcpy(j.t->status.speed, "V17_14400");
        j.frame({0xFF, 0xC8, 0x48, 0x00, static_cast<uint8_t>(0x40 | c.code)});
        EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_CTC);
        EXPECT_EQ(j.t->session.rate, c.rate);
        EXPECT_EQ(j.t->session.rxMode, c.rxMode);
        EXPECT_STREQ(j.t->status.speed, c.speed);
    }
    Job shortCtc;
    // The speed code is the fifth byte, so a frame of four has nothing to apply.
    shortCtc.frame({0xFF, 0xC8, 0x48, 0x00});
    EXPECT_EQ(analyzeV21Frame(shortCtc.t.get()), T30_FR_INVALID);
}

// The three counters travel with their bits reversed, so page 3 is sent as 0xC0, while the
// post-message code beside them is compared as it stands.
TEST(T30Frames, PpsCountersReversedAndFrameCountKeptPerBlock) {
    Job j;
    j.frame({0xFF, 0xC8, 0x7D, 0xF2, swap_table[3], swap_table[1], swap_table[99]});
    EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_PPS);
    EXPECT_EQ(j.t->session.postMessage, 0xF2);
    EXPECT_EQ(j.t->ecmRx.ppsPageCount, 3);
    EXPECT_EQ(j.t->ecmRx.ppsBlockCount, 1);
    EXPECT_EQ(j.t->ecmRx.ppsFrameCount, 99);
    // A second PPS in the same block claims 5 frames. Keeping 99 matters, since this count decides
    // which frames a PPR reports as missing.
    j.frame({0xFF, 0xC8, 0x7D, 0xF4, swap_table[3], swap_table[1], swap_table[5]});
    EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_PPS);
    EXPECT_EQ(j.t->ecmRx.ppsFrameCount, 99);  // the first PPS of the block counts
    // Shorter than post-message and three counters: no PPS, nothing read past the end.
    const std::vector<uint8_t> whole = {0xFF, 0xC8, 0x7D, 0xF2, 0x01, 0x02, 0x03};
    for (int len = 3; len < 7; len++) {
        SCOPED_TRACE(len);
        Job s;
        s.frame(std::vector<uint8_t>(whole.begin(), whole.begin() + len));
        // If the decoder read beyond len it would find 0xAA, which reversed is 85, and
        // ppsFrameCount would no longer be -1.
        memset(s.t->v21.frame + len, 0xAA, sizeof s.t->v21.frame - len);
        EXPECT_EQ(analyzeV21Frame(s.t.get()), T30_FR_INVALID);
        EXPECT_EQ(s.t->ecmRx.ppsFrameCount, -1);
    }
}

// The map has 32 bytes from index 3, one bit for a frame, the highest bit first. Frame 15 is thus
// bit 0x01 of byte 4. Marks beyond the block's own frames are ignored, so with 10 frames in the
// block just frame 3 is to be sent again.
TEST(T30Frames, PprMapOfTheBlockAndShortFrames) {
    Job j;
    j.t->ecmTx.blockFrames = 10;
    std::vector<uint8_t> f = {0xFF, 0xC8, 0x3D};
    f.resize(35, 0);
    f[3] = 0x10;         // frame 3
    f[3 + 1] = 0x01;     // frame 15
    f[3 + 2] = 0x80;     // frame 16: beyond the block, not counted
    j.frame(f);
    EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_PPR);
    EXPECT_EQ(j.t->ecmTx.badFrames, 1);
    EXPECT_EQ(j.t->ecmTx.sendMap[3], '1');
    // sendMap holds the characters '1' and '0', not numbers. Frame 15 is marked in the PPR, yet it
    // lies outside a block of 10 and stays '0'.
    EXPECT_EQ(j.t->ecmTx.sendMap[15], '0');
    j.t->ecmTx.blockFrames = 300;  // at most 256 frames are looked at
    f[34] = 0x01;            // frame 255
    j.frame(f);
    EXPECT_EQ(analyzeV21Frame(j.t.get()), T30_FR_PPR);
    // Frames 3, 15, 16 and 255 now count. Byte 34 is map byte 31, so its lowest bit is 31 * 8 + 7
    // = 255, the last frame a map can name.
    EXPECT_EQ(j.t->ecmTx.badFrames, 4);
    for (size_t len : {33u, 34u}) {
        SCOPED_TRACE(len);
        Job s;
        s.t->ecmTx.blockFrames = 256;
        s.frame(std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(len)));
        // Ones in the tail would count as bad frames if the decoder read on, so badFrames staying
        // 0 shows that it stopped at len.
        memset(s.t->v21.frame + len, 0xFF, sizeof s.t->v21.frame - len);
        EXPECT_EQ(analyzeV21Frame(s.t.get()), T30_FR_INVALID);
        EXPECT_EQ(s.t->ecmTx.badFrames, 0);
    }
}

// Some codes are accepted with or without the X bit: MCF comes as 0x31 or 0xB1 whatever the mask.
// For others the top bit belongs to the code itself, as 0x84 must stay NSC under mask 0x80
// although clearing that bit would give 0x04, NSF.
TEST(T30Frames, XBitMaskAndFrameCodes) {
    struct Case {
        uint8_t fcf;
        uint8_t mask;
        int code;
        int final;
    };
    const Case cases[] = {
        {0x21, 0, T30_FR_CFR, 1},    {0xA1, 0x80, T30_FR_CFR, 1}, {0x31, 0, T30_FR_MCF, 1},
        {0xB1, 0, T30_FR_MCF, 1},    {0x31, 0x80, T30_FR_MCF, 1}, {0x5F, 0, T30_FR_DCN, 1},
        {0xDF, 0, T30_FR_DCN, 1},    {0xDF, 0x80, T30_FR_DCN, 1}, {0x72, 0, T30_FR_MPS, 1},
        {0x7A, 0, T30_FR_MPS, 1},    {0x74, 0, T30_FR_EOP, 1},    {0x7C, 0, T30_FR_EOP, 1},
        {0x71, 0, T30_FR_EOM, 1},    {0x79, 0, T30_FR_EOM, 1},    {0x58, 0, T30_FR_CRP, 1},
        {0x22, 0, T30_FR_FTT, 1},    {0x32, 0, T30_FR_RTN, 1},    {0x33, 0, T30_FR_RTP, 1},
        {0x37, 0, T30_FR_RNR, 1},    {0x76, 0, T30_FR_RR, 1},     {0x23, 0, T30_FR_CTR, 1},
        {0x04, 0, T30_FR_NSF, 0},    {0x84, 0x80, T30_FR_NSC, 0}, {0xC4, 0x80, T30_FR_NSS, 0},
        {0x85, 0, T30_FR_SEP, 1},    {0x83, 0, T30_FR_PWD, 1},    {0x45, 0, T30_FR_SID, 1},
        {0x99, 0, T30_FR_INVALID, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.fcf) << " mask " << int(c.mask));
        Job j;
        j.t->v21.xMask = c.mask;
        // The control byte is 0xC8 in each row, yet NSF, NSC, NSS and the unknown code expect
        // finalFrame 0. The flag therefore follows from the frame code, not from the control byte.
        j.frame({0xFF, 0xC8, c.fcf});
        EXPECT_EQ(analyzeV21Frame(j.t.get()), c.code);
        EXPECT_EQ(j.t->v21.finalFrame, c.final);
    }
}

// Expects exact bytes, then lets a second job decode them, so builder and decoder are held to the
// same bit layout. A rate without a DIS code, such as 12000, sends the bits of 2400. Offering
// T.434 adds three bytes and sets the lowest bit of byte 6 to announce them.
TEST(T30Frames, DisBuiltFromTheCommand) {
    struct Case {
        const char *name;
        int bps, fine, coding2D, ecm, bft, cert, cryptoOk;
        std::vector<uint8_t> dis;
    };
    const Case cases[] = {
        {"defaults", 14400, 1, 1, 1, 0, 0, 0, {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x22}},
        {"9600 std MH no ECM", 9600, 0, 0, 0, 0, 0, 0, {0xFF, 0xC8, 0x01, 0x00, 0x70, 0x1F, 0x00}},
        {"4800", 4800, 1, 1, 0, 0, 0, 0, {0xFF, 0xC8, 0x01, 0x00, 0x53, 0x1F, 0x00}},
        {"2400", 2400, 0, 1, 1, 0, 0, 0, {0xFF, 0xC8, 0x01, 0x00, 0x41, 0x1F, 0x22}},
        {"12000 has no code", 12000, 0, 0, 0, 0, 0, 0, {0xFF, 0xC8, 0x01, 0x00, 0x40, 0x1F, 0x00}},
        {"BFT", 14400, 1, 1, 1, 1, 0, 0, {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x23, 0x01, 0x01, 0x08}},
        {"BFT, certificate, crypto", 14400, 1, 1, 1, 1, 1, 1,
         {0xFF, 0xC8, 0x01, 0x00, 0xF7, 0x1F, 0x23, 0x01, 0x01, 0x08}},
        {"BFT, certificate, no crypto", 14400, 1, 1, 1, 1, 1, 0,
         {0xFF, 0xC8, 0x01, 0x00, 0x77, 0x1F, 0x23, 0x01, 0x01, 0x08}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Job j;
        T30Command &cmd = j.t->command;
        cmd.bps = c.bps;
        cmd.fineResolution = c.fine;
        cmd.coding2D = c.coding2D;
        cmd.ecm = c.ecm;
        cmd.enableBft = c.bft;
        // Having some text here is enough to count as a certificate, so "PEM" raises the poll bit
        // 0x80 in byte 4, which a DIS shows only together with cryptoOk.
        strcpy(cmd.localCertificate, c.cert ? "PEM" : "");
        j.t->session.cryptoOk = c.cryptoOk;
        uint8_t out[35];
        const int len = buildDisDtc(j.t.get(), 0, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + len), c.dis);
        const int dtcLen = buildDisDtc(j.t.get(), 1, out);
        EXPECT_EQ(out[2], 0x81);
        // Turning a DIS into a DTC alters bits and adds no bytes, so the lengths must agree.
        EXPECT_EQ(dtcLen, len);
        if (c.cert && c.bft) {
            EXPECT_EQ(out[4] & 0x80, 0x80);  // DTC offers polling without cryptoOk
        }
        // What we build, we read back.
        Job peer;
        peer.t->command.enableBft = 1;
        peer.frame(c.dis);
        EXPECT_EQ(analyzeV21Frame(peer.t.get()), T30_FR_DIS);
        EXPECT_EQ(peer.t->remote.fine, c.fine);
        EXPECT_EQ(peer.t->remote.ecm, c.ecm);
        // The row's T.434 offer takes effect at the peer only along with ECM, although the peer
        // itself has enabled it.
        EXPECT_EQ(peer.t->session.bftOn, c.bft && c.ecm);
    }
}

// Rate and modem together choose the code: 7200 is 0x34 with modem 3 and 0x30 otherwise. The frame
// grows with need, from 6 bytes without ECM to 7 with it and 10 with T.434. The scan time goes out
// as 0x0E for 0 ms, 0x08 for 5, 0x04 for 10, 0x00 for 20 and 0x02 for 40.
TEST(T30Frames, DcsBuiltFromTheSession) {
    struct Case {
        const char *name;
        int rate, modem, fine, ecmOn, t4Mode, bftOn, scanMs;
        std::vector<uint8_t> dcs;
    };
    const Case cases[] = {
        {"14400 MMR ECM", 14400, 3, 1, 1, 2, 0, 0, {0xFF, 0xC8, 0x41, 0x00, 0x46, 0x1F, 0x22}},
        {"12000", 12000, 3, 0, 0, 1, 0, 0, {0xFF, 0xC8, 0x41, 0x00, 0x55, 0x1E}},
        {"9600 V.17", 9600, 3, 0, 0, 0, 0, 5, {0xFF, 0xC8, 0x41, 0x00, 0x64, 0x18}},
        {"9600 V.29", 9600, 2, 0, 0, 0, 0, 10, {0xFF, 0xC8, 0x41, 0x00, 0x60, 0x14}},
        {"7200 V.17", 7200, 3, 0, 0, 0, 0, 20, {0xFF, 0xC8, 0x41, 0x00, 0x74, 0x10}},
        {"7200 V.29", 7200, 2, 0, 0, 0, 0, 40, {0xFF, 0xC8, 0x41, 0x00, 0x70, 0x12}},
        {"7200 with modem 0", 7200, 0, 0, 0, 0, 0, 0, {0xFF, 0xC8, 0x41, 0x00, 0x70, 0x1E}},
        {"4800", 4800, 1, 0, 0, 0, 0, 0, {0xFF, 0xC8, 0x41, 0x00, 0x50, 0x1E}},
        {"2400", 2400, 0, 0, 0, 0, 0, 0, {0xFF, 0xC8, 0x41, 0x00, 0x40, 0x1E}},
        {"BFT always long", 14400, 3, 0, 1, 0, 1, 0, {0xFF, 0xC8, 0x41, 0x00, 0x44, 0x1F, 0x21, 0x01, 0x01, 0x08}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Job j;
        j.t->session.rate = c.rate;
        j.t->session.modem = c.modem;
        j.t->session.fine = c.fine;
        j.t->session.ecmOn = c.ecmOn;
        j.t->session.t4Mode = c.t4Mode;
        j.t->session.bftOn = c.bftOn;
        j.t->remote.minScanMs = c.scanMs;
        uint8_t out[35];
        const int len = buildDcs(j.t.get(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + len), c.dcs);
        Job peer;
        peer.frame(c.dcs);
        EXPECT_EQ(analyzeV21Frame(peer.t.get()), T30_FR_DCS);
        // The modem is not compared, because it need not survive the trip: 7200 with modem 0 is
        // sent as code 0x30, which decodes as modem 2.
        EXPECT_EQ(peer.t->session.rate, c.rate);
        EXPECT_EQ(peer.t->session.fine, c.fine);
        EXPECT_EQ(peer.t->session.t4Mode, c.t4Mode);
    }
}

TEST(T30Frames, CtcPpsAndPprBuilt) {
    Job j;
    j.t->session.rate = 9600;
    j.t->session.modem = 2;
    j.t->session.fine = 1;
    j.t->session.t4Mode = 2;
    uint8_t out[35];
    ASSERT_EQ(buildCtc(j.t.get(), out), 5);
    // 0x63 is 0x40, V.29 at 9600 as 0x20, fine as 0x02 and 2-D as 0x01. Here T.6 does set the 2-D
    // bit, unlike in a DCS, where mode 2 leaves it clear.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0xFF, 0xC8, 0x48, 0x00, 0x63}));
    j.t->session.modem = 3;
    j.t->session.rate = 7200;
    (void)buildCtc(j.t.get(), out);
    EXPECT_EQ(out[4], 0x77);

    // Page and frame counts are kept from 1 but sent from 0: page 2 goes out as 1 and 18 frames as
    // 17. The block number is already counted from 0 and goes out unchanged.
    j.t->workers.txPageNumber = 2;
    j.t->ecmTx.blockNumber = 1;
    j.t->ecmTx.frameCount = 18;
    j.t->ecmTx.lastFrameSent = 1;
    j.t->workers.txPageLast = 0;
    ASSERT_EQ(buildPps(j.t.get(), out), 7);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7),
              (std::vector<uint8_t>{0xFF, 0xC8, 0x7D, 0xF2, swap_table[1], swap_table[1], swap_table[17]}));
    j.t->workers.txPageLast = 1;
    (void)buildPps(j.t.get(), out);
    EXPECT_EQ(out[3], 0xF4);
    // With frames of the page still to come, the post-message is 0x00, so the block ends but the
    // page does not, even though txPageLast is set.
    j.t->ecmTx.lastFrameSent = 0;
    (void)buildPps(j.t.get(), out);
    EXPECT_EQ(out[3], 0x00);
    j.t->session.bftOn = 1;
    // In T.434 mode the end comes from txBlockFinal: lastFrameSent is still 0, yet 0xF4 is sent.
    // The page count is then 0, despite txPageNumber being 2.
    j.t->workers.txBlockFinal = 1;
    (void)buildPps(j.t.get(), out);
    EXPECT_EQ(out[3], 0xF4);
    EXPECT_EQ(out[4], 0x00);

    // Frames 0 to 9 of a block whose PPS says FC 9, frame 4 missing.
    Job r;
    // A length of 0 means that the frame has not arrived.
    for (int i = 0; i < 10; i++) r.t->ecmRx.frameLens[i] = i == 4 ? 0 : 256;
    r.t->ecmRx.ppsFrameCount = 9;
    int missing = 0;
    ASSERT_EQ(buildPpr(r.t.get(), out, &missing), 35);
    // The PPS announced frames 0 to 9, so frame 4 is the one gap. The bits from 10 up to 255 are
    // set in the map as well but do not count as missing, since the sender ignores marks beyond
    // its block.
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(out[3], 0x08);  // frame 4
    EXPECT_EQ(out[4], 0x3F);  // frames 10 to 15
    for (int i = 5; i < 35; i++) EXPECT_EQ(out[i], 0xFF);
}

// The fourth argument is the number of bytes, the fifth a limit on how many to show. Whatever is
// left out, by that limit or for lack of room in the buffer, is marked by three dots before the
// closing bracket.
TEST(T30Frames, DumpText) {
    char text[512];
    const uint8_t bytes[] = {0xFF, 0xC8, 0x01, 0x00};
    dumpHex(text, sizeof text, bytes, 4, 16);
    EXPECT_STREQ(text, "(ff c8 01 00)");
    dumpHex(text, sizeof text, bytes, 4, 2);
    EXPECT_STREQ(text, "(ff c8...)");
    std::vector<uint8_t> many(200, 0xAB);
    dumpHex(text, sizeof text, many.data(), 200, 1000);
    // One bracket, 168 bytes as two digits with 167 blanks between them, and the four characters
    // "...)" make 508, which fits the 512 bytes with the terminating zero.
    EXPECT_EQ(strlen(text), 1 + 168 * 3 - 1 + 4);
}

// Mode 0 gives 0 when the base is lacking, while modes 1, 2, 3 and 7 give 2. Mode 2 needs the root
// CA too, mode 3 the root CA and the remote number, and mode 4 gives 0 even with everything
// present. Sender and receiver share this table and differ in what makes up the base.
TEST(T30Frames, CryptoDecisionTable) {
    struct Case {
        int securityMode;
        bool base;
        bool rootCa;
        bool remoteNumber;
        int result;
    };
    const Case cases[] = {
        {0, true, false, false, 1}, {0, false, false, false, 0}, {1, true, false, false, 1},
        {1, false, true, true, 2},  {2, true, true, false, 1},   {2, true, false, false, 2},
        {2, false, true, false, 2}, {3, true, true, true, 1},    {3, true, true, false, 2},
        {3, true, false, true, 2},  {3, false, true, true, 2},   {4, true, true, true, 0},
        {4, false, false, false, 0}, {7, true, true, true, 1},   {7, true, false, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.securityMode << " base " << c.base << " ca " << c.rootCa
                                        << " number " << c.remoteNumber);
        Job j;
        T30Command &cmd = j.t->command;
        cmd.securityMode = c.securityMode;
        strcpy(cmd.certificateOfRootCA, c.rootCa ? "CA" : "");
        strcpy(cmd.remotePartyNumber, c.remoteNumber ? "123" : "");
        strcpy(cmd.localCertificate, "CERT");
        // The base is switched through the private key alone; the certificate, T.434 mode,
        // pollable peer and ECM are present in each row.
        strcpy(cmd.localPrivateRsaKey, c.base ? "KEY" : "");
        j.t->session.bftOn = 1;
        j.t->remote.pollable = 1;
        EXPECT_EQ(getTxCryptoMode(j.t.get()), c.result);
        cmd.ecm = 1;
        EXPECT_EQ(getRxCryptoMode(j.t.get()), c.result);
    }
    // The sender's base also needs BFT and a pollable peer; the receiver's needs ECM.
    Job j;
    strcpy(j.t->command.localCertificate, "CERT");
    strcpy(j.t->command.localPrivateRsaKey, "KEY");
    j.t->command.securityMode = 1;
    j.t->session.bftOn = 1;
    // Certificate, key and T.434 mode are there, but the peer cannot be polled yet, so the base is
    // incomplete and mode 1 gives 2.
    EXPECT_EQ(getTxCryptoMode(j.t.get()), 2);
    j.t->remote.pollable = 1;
    EXPECT_EQ(getTxCryptoMode(j.t.get()), 1);
    j.t->command.ecm = 0;
    EXPECT_EQ(getRxCryptoMode(j.t.get()), 2);
}

// Durations count in steps of 25 ms, rounded down and capped at one byte: 10 ms gives 0, 6375 ms
// gives 255, and 6400 ms would be 256 but stays 255. The shortest line is rate times scan time
// over 1000, so 9600 bit/s for 20 ms is 192 bits.
TEST(T30Codes, ToneAndDurationCodes) {
    EXPECT_EQ(t30ToneCode(1100), 0x55);
    EXPECT_EQ(t30ToneCode(2100), 0xA2);
    EXPECT_EQ(t30ToneCode(0), 0);
    EXPECT_EQ(t30DurationByte(100), 4);
    EXPECT_EQ(t30DurationByte(75), 3);
    EXPECT_EQ(t30DurationByte(10), 0);
    EXPECT_EQ(t30DurationByte(6375), 255);
    EXPECT_EQ(t30DurationByte(6400), 255);
    EXPECT_EQ(t30MinLineBits(9600, 20), 192);
    EXPECT_EQ(t30MinLineBits(14400, 0), 0);
}

}  // namespace
}  // namespace tarvik
