// The page coders on hand-built bit sequences: what the decoder makes of line ends, page ends,
// fill, errors and resynchronisation, with its statistics; what the encoder writes bit for bit;
// damaged pages and the bounds on a peer's page.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"
#include "faxdoc/t4_decode.h"
#include "faxdoc/t4_encode.h"
#include "faxdoc/t4_tables.h"
#include "tests/faxdoc/support/pages.h"

namespace tarvik {
namespace {

using namespace faxtest;

// Drives the T4 page decoder and encoder with short inputs spelt as strings of 0s and 1s. For
// decoding, code() and run() build the strings from the encoder's own tables, pack() turns them
// into bytes, and decode() returns the statistics together with a line count taken from the BFF
// page itself. For encoding, encodeBits() goes the other way and the result is compared as text.
// The later tests encode whole bitmaps, then cut the data, flip bits in it or decode it under
// limits. The unique_ptr aliases free the streams, also when an assertion leaves a test early.
struct StreamDeleter {
    void operator()(BffStream *s) const { BffStreamDelete(s); }
    void operator()(BitStream *s) const { BitStreamDelete(s); }
};
using BffPtr = std::unique_ptr<BffStream, StreamDeleter>;
using BitsPtr = std::unique_ptr<BitStream, StreamDeleter>;

// Bit sequences written as text, first bit first.
std::string code(T4Code c) {
    // The code value sits in the low bits, so counting down from length - 1 gives the first
    // transmitted bit first and keeps leading zeros: value 3 with length 4 becomes "0011".
    std::string s;
    for (int i = c.length - 1; i >= 0; i--) s += ((c.code >> i) & 1) ? '1' : '0';
    return s;
}
std::string run(int colour, int n) {
    std::string s;
    // Runs of 64 or more need a make-up code first, and its table starts at 64, hence the - 1. For
    // n = 100 that is entry 0 (64) followed by terminating code 36; for 1728 it is entry 26
    // followed by terminating code 0, which must be sent even though it adds no pels.
    if (n >= 64) s += code(t4EncodeTables[colour * 2 + 1][n / 64 - 1]);
    return s + code(t4EncodeTables[colour * 2][n % 64]);
}
const std::string EOL = "000000000001";
const std::string WHITE_LINE = run(T4_WHITE, 1728);
const std::string V0 = "1";
const std::string INVALID = "000000001";  // no white code begins so

std::vector<uint8_t> pack(const std::string &bits) {
    // The size is rounded up and zero-filled, so up to seven 0 bits may follow the sequence: 9
    // bits give 2 bytes with 7 spare zeros. The decoder sees these as ordinary data.
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
}

// The field order matters, because the case table fills this struct by position. The decoder
// reports the first five values; bffLines is counted by decode() and stays 0 when decoding fails.
struct Stats {
    int rc, total, errors, consecutive, rtc, bffLines;
};

// Decodes, checks that the page is a valid BFF page (with an EOD added) and counts its lines.
Stats decode(const std::vector<uint8_t> &data, int k, int repeat, const T4DecodeLimits *limits = nullptr) {
    BitsPtr bits(bitStreamOf(data));
    BffPtr page(BffStreamCreate());
    Stats s{};
    s.rc = T4DecodeLimited(bits.get(), page.get(), k, kWidth, repeat, limits, &s.total, &s.errors, &s.consecutive,
                           &s.rtc);
    // After a failure the page is not examined, but the statistics set so far are still returned
    // for comparison.
    if (s.rc < 0) return s;
    int32_t size = BffStreamGetUsedSize(page.get());
    // The size is taken before the EOD is added, since it serves both as the value for the SOP at
    // offset 0 and as the position where the EOD goes.
    BffStreamUpdateSop(page.get(), 0, size);
    BffStreamSeekSet(page.get(), size);
    BffStreamAddEod(page.get(), size);
    std::string message;
    EXPECT_EQ(0, BffValidate(page.get(), [](void *u, const char *m) { *static_cast<std::string *>(u) = m; },
                             &message))
        << message;
    // Counting starts behind the SOP at the front of the page. Lines written twice count twice
    // here, but once in total.
    BffStreamSeekSet(page.get(), 10);
    s.bffLines = 0;
    while (BffStreamSkipLine(page.get()) == 0) s.bffLines++;
    return s;
}

// One input and its expected statistics. k selects the coding: 0 is MH, 2 is MR and 1 is MMR.
// repeat is how often each decoded line is written to the BFF page.
struct DecodeCase {
    const char *name;
    int k;
    std::string bits;
    int repeat;
    Stats want;
};

std::vector<DecodeCase> decodeCases() {
    const std::string L = WHITE_LINE, T1 = "1", T0 = "0";
    // 100 + 28 + 1600 = 1728 pels, a full line with colour changes at 100 and 128. A 2-D line
    // repeating it therefore takes three V0 codes, two for the changes and one for the line end,
    // while a white line takes one.
    const std::string text = run(T4_WHITE, 100) + run(T4_BLACK, 28) + run(T4_WHITE, 1600);
    // In MR a tag bit follows each EOL, 1 for a 1-D line and 0 for a 2-D line, so the page end
    // consists of EOLs tagged 1.
    const std::string mrRtc = EOL + T1 + EOL + T1 + EOL + T1;
    return {
        {"MH two lines and RTC", 0, EOL + L + EOL + text + EOL + EOL + EOL, 1, {1, 2, 0, 0, 1, 2}},
        {"MH standard resolution writes lines twice", 0, EOL + L + EOL + text + EOL + EOL + EOL, 2, {1, 2, 0, 0, 1, 4}},
        {"MH ends inside its last line", 0, EOL + L + EOL + run(T4_WHITE, 64), 1, {2, 2, 1, 1, 0, 2}},
        {"MH ends after a complete line", 0, EOL + L + EOL + L, 1, {2, 2, 1, 1, 0, 2}},
        {"MH ends right after an EOL", 0, EOL + L + EOL, 1, {2, 2, 1, 1, 0, 2}},
        {"MH short line at an EOL is white, no error", 0, EOL + run(T4_WHITE, 100) + EOL + EOL + EOL, 1,
         {1, 1, 0, 0, 1, 1}},
        {"MH fill before EOLs", 0, EOL + L + "0000000" + EOL + L + "000" + EOL + EOL + EOL, 1, {1, 2, 0, 0, 1, 2}},
        {"MH EOL fill EOL EOL EOL: an empty line, then RTC", 0, EOL + L + EOL + "00000" + EOL + EOL + EOL, 1,
         {1, 2, 0, 0, 1, 2}},
        {"MH EOL EOL fill EOL is no RTC", 0, EOL + L + EOL + EOL + "0000" + EOL + L + EOL + EOL + EOL, 1,
         {1, 2, 0, 0, 1, 2}},
        {"MH one error line", 0, EOL + L + EOL + INVALID + EOL + L + EOL + L + EOL + EOL + EOL, 1, {1, 4, 1, 1, 1, 4}},
        {"MH three error lines in a row", 0,
         EOL + L + EOL + INVALID + EOL + INVALID + EOL + INVALID + EOL + L + EOL + EOL + EOL, 1, {1, 5, 3, 3, 1, 5}},
        {"MH run past the width", 0, EOL + run(T4_WHITE, 1700) + run(T4_BLACK, 29) + EOL + L + EOL + EOL + EOL, 1,
         {1, 2, 1, 1, 1, 2}},
        {"MR 1-D then 2-D line", 2, EOL + T1 + text + EOL + T0 + V0 + V0 + V0 + mrRtc, 1, {1, 2, 0, 0, 1, 2}},
        {"MR page beginning with a 2-D line", 2, EOL + T0 + V0 + EOL + T0 + V0 + EOL + T1 + L + mrRtc, 1,
         {1, 3, 2, 2, 1, 3}},
        {"MR 2-D lines after an error wait for a 1-D line", 2,
         EOL + T1 + L + EOL + T1 + INVALID + EOL + T0 + V0 + EOL + T1 + L + mrRtc, 1, {1, 4, 2, 2, 1, 4}},
        {"MMR two lines and EOFB", 1, V0 + V0 + EOL + EOL, 1, {1, 2, 0, 0, 1, 2}},
        {"MMR EOFB drops the unfinished line", 1,
         V0 + "001" + run(T4_WHITE, 100) + run(T4_BLACK, 100) + EOL + EOL, 1, {1, 1, 0, 0, 1, 1}},
        {"MMR vertical mode past the width", 1, V0 + "0000011" + V0 + EOL + EOL, 1, {1, 3, 1, 1, 1, 3}},
        {"MMR data ends in a line", 1, V0 + "001" + run(T4_WHITE, 2), 1, {2, 2, 1, 1, 0, 2}},
        {"MH without any EOL", 0, std::string(200, '1'), 1, {-1, 0, 1, 1, 0, 0}},
        {"MR without any EOL", 2, "0101" + std::string(100, '1'), 1, {-1, 0, 1, 1, 0, 0}},
        {"MMR without data", 1, "", 1, {2, 1, 1, 1, 0, 1}},
    };
}

TEST(T4Decode, BitSequences) {
    for (const DecodeCase &c : decodeCases()) {
        SCOPED_TRACE(c.name);
        Stats got = decode(pack(c.bits), c.k, c.repeat);
        EXPECT_EQ(c.want.rc, got.rc);
        EXPECT_EQ(c.want.total, got.total);
        EXPECT_EQ(c.want.errors, got.errors);
        EXPECT_EQ(c.want.consecutive, got.consecutive);
        EXPECT_EQ(c.want.rtc, got.rtc);
        // decode() counts no lines for a failed page, so there is nothing to compare.
        if (got.rc >= 0) {
            EXPECT_EQ(c.want.bffLines, got.bffLines);
        }
    }
}

// Unpacks whole bytes, so the text length is a multiple of 8 and includes the encoder's final
// padding. Expected strings have to go through padded() to match.
std::string encodeBits(BffStream *page, int k, int lineStep, int minLineBits, int *rc) {
    BitsPtr bits(BitStreamCreate(1, 1));
    int lines = -1;
    *rc = T4Encode(page, bits.get(), k, kWidth, lineStep, minLineBits, 0, &lines);
    std::string s;
    for (uint8_t b : bitStreamBytes(bits.get()))
        for (int i = 7; i >= 0; i--) s += ((b >> i) & 1) ? '1' : '0';
    return s;
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// A white MMR page has 1 + 24 = 25 bits and grows to 32; a length already divisible by 8 stays as
// it is.
std::string padded(std::string s) {
    while (s.size() % 8 != 0) s += '0';
    return s;
}

TEST(T4Encode, BitForBit) {
    Bitmap white(1), two(2);
    for (int x = 0; x < 28; x++) two.set(x, 1);  // line 2 begins black
    BffPtr one(bffFromBitmap(white)), lines2(bffFromBitmap(two));
    // A 1-D line starts with a white run, so one that begins black needs a white run of 0 first: 0
    // + 28 + 1700 = 1728.
    const std::string blackStart = run(T4_WHITE, 0) + run(T4_BLACK, 28) + run(T4_WHITE, 1700);
    // The cases share two pages, so encoding a page must leave it fit to be encoded again. In the
    // 64-bit case the minimum includes the EOL: 12 bits of EOL and 17 of white line leave 35 fill
    // zeros before the next EOL.
    const struct {
        const char *name;
        BffStream *page;
        int k, minLineBits;
        std::string want;
    } cases[] = {
        {"MH white line", one.get(), 0, 0, padded(EOL + WHITE_LINE + repeat(EOL, 20))},
        {"MH line beginning black", lines2.get(), 0, 0, padded(EOL + WHITE_LINE + EOL + blackStart + repeat(EOL, 20))},
        {"MH filled to 64 bits", one.get(), 0, 64,
         padded(EOL + WHITE_LINE + std::string(64 - 12 - WHITE_LINE.size(), '0') + repeat(EOL, 20))},
        // Line 2 against the white line above: horizontal (white 0, black 28), then V0 at the width.
        {"MR k=2 alternates tags", lines2.get(), 2, 0,
         padded(EOL + "1" + WHITE_LINE + EOL + "0" + "001" + run(T4_WHITE, 0) + run(T4_BLACK, 28) + V0 +
                repeat(EOL + "1", 20))},
        {"MMR ends with EOFB", one.get(), 1, 64, padded(V0 + EOL + EOL)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rc;
        std::string got = encodeBits(c.page, c.k, 1, c.minLineBits, &rc);
        EXPECT_EQ(T4E_OK, rc);
        EXPECT_EQ(c.want, got);
    }
}

TEST(T4Encode, PageFaults) {
    int rc;
    BffPtr noEop(BffStreamCreate());
    BffStreamAddSop(noEop.get());
    BffStreamAddSol(noEop.get(), 2);
    // The line is complete and has the right width, so the missing EOP is the only fault.
    BffStreamAddRun(noEop.get(), 1728);
    encodeBits(noEop.get(), 0, 1, 0, &rc);
    EXPECT_EQ(T4E_PAGE_ENDED, rc);

    BffPtr narrow(BffStreamCreate());
    BffStreamAddSol(narrow.get(), 2);
    BffStreamAddRun(narrow.get(), 1000);
    // Here the page is properly ended, which leaves the 1000-pel line as the only reason to refuse
    // it.
    BffStreamAddEop(narrow.get());
    encodeBits(narrow.get(), 1, 1, 0, &rc);
    EXPECT_EQ(T4E_WIDTH, rc);

    // Line step 2 over a page that ends inside the skipped second line.
    BffPtr cut(BffStreamCreate());
    BffStreamAddSol(cut.get(), 2);
    BffStreamAddRun(cut.get(), 1728);
    BffStreamAddSol(cut.get(), 2);
    BffStreamAddByte(cut.get(), 0x86);
    encodeBits(cut.get(), 0, 2, 0, &rc);
    EXPECT_EQ(T4E_SKIPPED_LINE, rc);
}

// Truncated and bit-flipped pages: error lines and statistics, every line 1728 pels (the page
// validates), and MH/MR find their feet again at the next EOL.
TEST(T4Decode, DamagedPages) {
    Bitmap image = textPage(600, 21);
    const int ks[] = {0, 2, 1};
    for (int k : ks) {
        SCOPED_TRACE(k);
        BffPtr page(bffFromBitmap(image));
        BitsPtr bits(BitStreamCreate(1, 1));
        int lines;
        ASSERT_EQ(T4E_OK, T4Encode(page.get(), bits.get(), k, kWidth, 1, 0, 0, &lines));
        std::vector<uint8_t> data = bitStreamBytes(bits.get());

        std::vector<uint8_t> half(data.begin(), data.begin() + static_cast<long>(data.size() / 2));
        Stats t = decode(half, k, 1);
        EXPECT_EQ(T4D_RESULT_DATA_ENDED, t.rc);
        EXPECT_EQ(0, t.rtc);
        EXPECT_GE(t.errors, 1);
        // The bounds are loose because lines differ in coded size, so half the bytes need not hold
        // half the lines.
        EXPECT_GT(t.total, 100);
        EXPECT_LT(t.total, 600);

        std::vector<uint8_t> flipped = data;
        std::mt19937 rng(99);
        // Indices run from 100 to size - 101, which spares the page start and the end sequence, so
        // MH and MR can still reach their RTC. The fixed seed repeats the same draws for each
        // coding.
        for (int i = 0; i < 12; i++) flipped[rng() % (data.size() - 200) + 100] ^= static_cast<uint8_t>(1 << (rng() % 8));
        Stats f = decode(flipped, k, 2);
        EXPECT_GE(f.errors, 1);
        EXPECT_GE(f.consecutive, 1);
        // Error lines are written twice as well, so the BFF page keeps two lines for each counted
        // one.
        EXPECT_EQ(2 * f.total, f.bffLines);
        // MMR has no EOL between lines and codes each line against the one above, so nothing
        // allows it to recover and no closer result is expected. For MH and MR a flip can destroy
        // or imitate an EOL, which changes the line count; 24 allows two lines for each of the 12
        // flips.
        if (k != T4_K_MMR) {
            EXPECT_EQ(T4D_RESULT_RTC, f.rc);
            EXPECT_NEAR(600, f.total, 24);
            EXPECT_LE(f.errors, 60);
        }
    }
}

// A peer's page cannot cost more than the limits: past them the page ends as a bad one.
TEST(T4Decode, Limits) {
    Bitmap image = checkerPage(400);
    BffPtr page(bffFromBitmap(image));
    BitsPtr bits(BitStreamCreate(1, 1));
    int lines;
    ASSERT_EQ(T4E_OK, T4Encode(page.get(), bits.get(), T4_K_MMR, kWidth, 1, 0, 0, &lines));
    std::vector<uint8_t> data = bitStreamBytes(bits.get());

    // The first limit is lines and the second bytes. The line limit counts coded lines, so with
    // repeat 2 the page holds 200 BFF lines for a total of 100. Stopping there counts as one error
    // although the data is intact.
    T4DecodeLimits fewLines = {100, 1 << 20};
    Stats s = decode(data, T4_K_MMR, 2, &fewLines);
    EXPECT_EQ(T4D_RESULT_DATA_ENDED, s.rc);
    EXPECT_EQ(100, s.total);
    EXPECT_EQ(200, s.bffLines);
    EXPECT_EQ(0, s.rtc);
    EXPECT_EQ(1, s.errors);

    // With 10000 lines allowed for a 400-line page, only the byte limit can end the decoding.
    T4DecodeLimits fewBytes = {10000, 2000};
    s = decode(data, T4_K_MMR, 1, &fewBytes);
    EXPECT_EQ(T4D_RESULT_DATA_ENDED, s.rc);
    EXPECT_EQ(0, s.rtc);
    EXPECT_LT(s.total, 400);
    EXPECT_GE(s.errors, 1);

    // The defaults leave a normal page alone.
    s = decode(data, T4_K_MMR, 1);
    EXPECT_EQ(T4D_RESULT_RTC, s.rc);
    EXPECT_EQ(400, s.total);
}

}  // namespace
}  // namespace tarvik
