// BFF streams: the run and marker coding, writing over chunk boundaries, the validator's exact
// messages, page access in files and the header merge modes.
#include "faxdoc/bff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "faxdoc/t4_decode.h"

namespace tarvik {
namespace {

// Lets unique_ptr free a stream through BffStreamDelete, also when a failed ASSERT leaves the test
// early.
struct StreamDeleter {
    void operator()(BffStream *s) const { BffStreamDelete(s); }
};
using BffPtr = std::unique_ptr<BffStream, StreamDeleter>;

// Keeps only the hex digits, so the strings can be grouped with spaces at will, then turns each
// pair into a byte: "8320 10" gives 83 20 10. An odd digit at the end is dropped.
std::vector<uint8_t> fromHex(const char *hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (const char *p = hex; *p != '\0'; p++)
        if (isxdigit(static_cast<unsigned char>(*p))) digits += *p;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

BffPtr streamOf(const std::vector<uint8_t> &bytes) {
    BffPtr s(BffStreamCreate());
    // EXPECT is used because googletest's ASSERT macros need a function that returns void.
    for (uint8_t b : bytes) EXPECT_EQ(0, BffStreamAddByte(s.get(), b));
    BffStreamSeekSet(s.get(), 0);
    return s;
}

// Reads from the start whatever the position was and leaves the stream at its end, so a test that
// cares about the position has to check it before calling this.
std::vector<uint8_t> bytesOf(BffStream *s) {
    std::vector<uint8_t> out;
    BffStreamSeekSet(s, 0);
    uint8_t b;
    while (BffStreamGetNextByte(s, &b) == 0) out.push_back(b);
    return out;
}

// Replaces the string instead of appending, so it holds the last message reported and stays empty
// when there is none. The user pointer must be a std::string.
void collect(void *user, const char *message) { *static_cast<std::string *>(user) = message; }

// One document and the validator's verdict on it. A previous page pointer is relative to its own
// SOP: in "EOD pointing nowhere" the SOP at 0x14 plus FFFFFFED gives 1, where the page before
// starts at 0. In "runs past 1728" the runs are 1000 and 729; the message names the second run and
// its offset, not the sum of 1729.
struct ValidateCase {
    const char *name;
    const char *hex;
    const char *message;  // nullptr: valid
};

// Offsets: a SOP is 10 bytes, so the first SOL stands at 0x0a, its length at 0x0c and the first
// run at 0x0e. A one-line white page (SOP, SOL 0002 86C0, EOP) is 0x14 bytes.
const ValidateCase kValidate[] = {
    {"lone EOD", "FFFE FFFFFFFF FFFFFFFF", nullptr},
    {"one white line", "FFFE FFFFFFFF 00000014 FFFF0002 86C0 FFFFFFFF  FFFE FFFFFFEC FFFFFFFF", nullptr},
    {"page without lines", "FFFE FFFFFFFF 0000000E FFFFFFFF  FFFE FFFFFFF2 FFFFFFFF", nullptr},
    {"placeholder pointers pass", "FFFE FFFFFFFF 00000000 FFFF0002 86C0 FFFFFFFF  FFFE 00000000 FFFFFFFF", nullptr},
    {"line beginning black", "FFFE FFFFFFFF 00000015 FFFF0003 00 86C0 FFFFFFFF  FFFE FFFFFFEB FFFFFFFF", nullptr},
    {"many runs", "FFFE FFFFFFFF 00000018 FFFF0006 8200 8200 82C0 FFFFFFFF  FFFE FFFFFFE8 FFFFFFFF", nullptr},
    {"two pages",
     "FFFE FFFFFFFF 00000014 FFFF0002 86C0 FFFFFFFF  FFFE FFFFFFEC 00000014 FFFF0002 86C0 FFFFFFFF"
     "  FFFE FFFFFFEC FFFFFFFF",
     nullptr},
    {"bytes after the EOD", "FFFE FFFFFFFF FFFFFFFF 1234", nullptr},
    {"empty stream", "", "Could not read SOP @0x00000000"},
    {"no EOD", "FFFE FFFFFFFF 00000014 FFFF0002 86C0 FFFFFFFF", "Could not read SOP @0x00000014"},
    {"not a SOP", "FFFF FFFFFFFF FFFFFFFF", "Unexpected bytes 0xffff instead of SOP @0x00000000"},
    {"SOP cut in its previous pointer", "FFFE FFFF", "Could not read previous page pointer from SOP @0x00000002"},
    {"wrong previous pointer", "FFFE FFFFFFFE FFFFFFFF",
     "Unexpected previous page pointer (0xfffffffe != 0xffffffff) at SOP @0x00000002"},
    {"EOD pointing nowhere", "FFFE FFFFFFFF 00000014 FFFF0002 86C0 FFFFFFFF  FFFE FFFFFFED FFFFFFFF",
     "Unexpected previous page pointer (0x00000001 != 0x00000000) at SOP @0x00000016"},
    {"SOP cut in its next pointer", "FFFE FFFFFFFF 0000", "Could not read next page pointer from SOP @0x00000006"},
    {"page ends without EOP", "FFFE FFFFFFFF 00000014", "Could not read SOL @0x0000000a"},
    {"no SOL", "FFFE FFFFFFFF 00000014 1234", "Unexpected bytes 0x1234 instead of SOL @0x0000000a"},
    {"wrong next pointer", "FFFE FFFFFFFF 00000015 FFFF0002 86C0 FFFFFFFF  FFFE FFFFFFEC FFFFFFFF",
     "Non-matching next page pointer 0x00000015 @ 0x00000000 -> 0x00000015, end of page at 0x00000014"},
    {"run above 1728", "FFFE FFFFFFFF 00000000 FFFF0002 86C1 FFFFFFFF", "Run is too long (1729) @0x0000000e"},
    {"runs past 1728", "FFFE FFFFFFFF 00000000 FFFF0004 83E8 82D9 FFFFFFFF", "Line length exceeds 1728 (729) @0x00000010"},
    {"line cut short", "FFFE FFFFFFFF 00000000 FFFF0002 05", "Could not run @0x0000000f"},
    {"EOP inside a line", "FFFE FFFFFFFF 00000000 FFFF0002 05 FFFFFFFF", "Run is too long (-1) @0x0000000f"},
    {"run of 0 after the width", "FFFE FFFFFFFF 00000000 FFFF0003 86C0 00 FFFFFFFF", "Next line pointer mismatch @0x00000010"},
    {"SOL length too short", "FFFE FFFFFFFF 00000000 FFFF0001 86C0 FFFFFFFF", "Next line pointer mismatch @0x00000010"},
    {"SOL without its length", "FFFE FFFFFFFF 00000000 FFFF00", "Could not read SOL length @0x0000000c"},
};

TEST(BffValidate, Documents) {
    for (const ValidateCase &c : kValidate) {
        SCOPED_TRACE(c.name);
        BffPtr s = streamOf(fromHex(c.hex));
        // Starting away from 0 shows that the validator finds the beginning by itself and puts the
        // position back. The empty stream cannot reach 3, so the position is read back here
        // instead of being assumed.
        BffStreamSeekSet(s.get(), 3);
        int32_t before = BffStreamGetPos(s.get());
        std::string message;
        EXPECT_EQ(c.message == nullptr ? 0 : 1, BffValidate(s.get(), collect, &message));
        EXPECT_EQ(c.message == nullptr ? "" : c.message, message);
        EXPECT_EQ(before, BffStreamGetPos(s.get()));
    }
}

TEST(BffStream, RunsAndMarkers) {
    const struct {
        // Runs up to 127 take one byte. Longer ones take two, high byte first with the top bit
        // set: 1728 is 06C0 and is stored as 86C0. The largest run is 0x7FFD, because the next two
        // values would be stored as FFFE and FFFF, the markers.
        int run;
        const char *hex;
    } runs[] = {{0, "00"}, {127, "7F"}, {128, "8080"}, {1728, "86C0"}, {0x7FFD, "FFFD"}};
    for (const auto &r : runs) {
        SCOPED_TRACE(r.run);
        BffPtr s(BffStreamCreate());
        ASSERT_EQ(0, BffStreamAddRun(s.get(), r.run));
        EXPECT_EQ(fromHex(r.hex), bytesOf(s.get()));
        BffStreamSeekSet(s.get(), 0);
        uint16_t back;
        ASSERT_EQ(0, BffStreamGetRun(s.get(), &back));
        EXPECT_EQ(r.run, back);
    }
    BffPtr s(BffStreamCreate());
    EXPECT_EQ(-1, BffStreamAddRun(s.get(), 0x7FFE));  // would read back as a SOP
    EXPECT_EQ(-1, BffStreamAddRun(s.get(), -1));
    // A refused run must leave nothing behind, not even its first byte.
    EXPECT_EQ(0, BffStreamGetUsedSize(s.get()));

    // Two-byte values: 8005 is masked to 5; FFFE and FFFF are the markers.
    BffPtr r = streamOf(fromHex("8005 FFFE FFFF"));
    uint16_t v;
    // The markers come back unmasked, so a caller can tell them from a run by comparing with FFFE
    // and FFFF.
    BffStreamGetRun(r.get(), &v);
    EXPECT_EQ(5, v);
    BffStreamGetRun(r.get(), &v);
    EXPECT_EQ(0xFFFE, v);
    BffStreamGetRun(r.get(), &v);
    EXPECT_EQ(0xFFFF, v);
    EXPECT_EQ(-1, BffStreamGetRun(r.get(), &v));

    BffPtr m(BffStreamCreate());
    BffStreamAddSop(m.get());
    BffStreamAddSol(m.get(), 0x0102);
    BffStreamAddEop(m.get());
    // The size of the page before is stored negated: 0x20 becomes FFFFFFE0. A fresh SOP carries
    // FFFFFFFF and 0 until it is updated.
    BffStreamAddEod(m.get(), 0x20);
    EXPECT_EQ(fromHex("FFFE FFFFFFFF 00000000 FFFF0102 FFFFFFFF FFFE FFFFFFE0 FFFFFFFF"), bytesOf(m.get()));
    // Reads the stream again on each call, since the SOP is changed between the checks. It also
    // leaves the position at the end, so the second update has to find offset 0 by its argument.
    auto sop = [&m] {
        std::vector<uint8_t> all = bytesOf(m.get());
        return std::vector<uint8_t>(all.begin(), all.begin() + 10);
    };
    // A previous size of 0 stands for the first page and keeps FFFFFFFF; 0x44 is stored as
    // FFFFFFBC.
    EXPECT_EQ(0, BffStreamUpdateSop(m.get(), 0, 0x30));
    EXPECT_EQ(fromHex("FFFE FFFFFFFF 00000030"), sop());
    EXPECT_EQ(0, BffStreamUpdateSop(m.get(), 0x44, 0x30));
    EXPECT_EQ(fromHex("FFFE FFFFFFBC 00000030"), sop());
}

// A SOL placeholder that straddles two 1024-byte chunks is rewritten in place.
TEST(BffStream, RewriteAcrossChunks) {
    BffPtr s(BffStreamCreate());
    // After 1022 bytes the two marker bytes of the SOL fill the first chunk, and its length opens
    // the second.
    for (int i = 0; i < 1022; i++) BffStreamAddByte(s.get(), 0x11);
    BffStreamAddSol(s.get(), 0);
    ASSERT_NE(s->first, s->last);
    EXPECT_EQ(1026, BffStreamGetUsedSize(s.get()));
    ASSERT_EQ(0, BffStreamSeekCur(s.get(), -4));
    EXPECT_EQ(1022, BffStreamGetPos(s.get()));
    BffStreamAddSol(s.get(), 0xABCD);
    // Writing inside the used part overwrites: the size stays at 1026 instead of growing by four.
    EXPECT_EQ(1026, BffStreamGetUsedSize(s.get()));
    EXPECT_EQ(1026, BffStreamGetPos(s.get()));
    std::vector<uint8_t> all = bytesOf(s.get());
    EXPECT_EQ(fromHex("FFFF ABCD"), std::vector<uint8_t>(all.end() - 4, all.end()));

    // Seeking: past either end fails and stops there; the exact end of a chunk moves on.
    EXPECT_EQ(0, BffStreamSeekSet(s.get(), 1024));
    EXPECT_EQ(s->last, s->current);
    // Only two bytes follow offset 1024, so the seek fails and leaves the position at the end,
    // 1026.
    EXPECT_EQ(-1, BffStreamSeekCur(s.get(), 10));
    EXPECT_EQ(1026, BffStreamGetPos(s.get()));
    EXPECT_EQ(-1, BffStreamSeekCur(s.get(), -2000));
    EXPECT_EQ(0, BffStreamGetPos(s.get()));

    // Truncate keeps the front; Cut removes a range across the chunk boundary.
    BffStreamSeekSet(s.get(), 1026);
    // Truncating to the size the stream already has counts as a failure.
    EXPECT_EQ(-1, BffStreamTruncate(s.get(), 1026));
    EXPECT_EQ(0, BffStreamTruncate(s.get(), 1023));
    EXPECT_EQ(1023, BffStreamGetUsedSize(s.get()));
    // The next byte lands at 1023, right behind the FF that is left of the SOL marker; the stream
    // is then 1025 bytes long.
    BffStreamAddByte(s.get(), 0x22);
    BffStreamAddByte(s.get(), 0x33);
    BffStreamSeekSet(s.get(), 1024);
    // The end of the range is exclusive: 1021 bytes go and four stay. The position moves back with
    // its byte, from 1024 to 3.
    EXPECT_EQ(0, BffStreamCut(s.get(), 1, 1022));
    EXPECT_EQ(3, BffStreamGetPos(s.get()));
    EXPECT_EQ(fromHex("11 FF 22 33"), bytesOf(s.get()));
    // The stream has four bytes left, so a range ending at 9 is refused.
    EXPECT_EQ(-1, BffStreamCut(s.get(), 2, 9));
}

// Lines: one empty (one two-byte run), one empty written with a one-byte length, one with text.
std::vector<uint8_t> pageLines(int emptyTop, int textLines) {
    // Returns bare lines without SOP or EOP; document() puts those around them.
    std::vector<uint8_t> b;
    for (int i = 0; i < emptyTop; i++) {
        auto l = fromHex("FFFF0002 86C0");
        b.insert(b.end(), l.begin(), l.end());
    }
    for (int i = 0; i < textLines; i++) {
        // The length 5 counts the run bytes: 800 white, 16 black and 912 white make 1728. Such a
        // line takes 9 bytes with its marker and length, an empty one 6.
        auto l = fromHex("FFFF0005 8320 10 8390");
        b.insert(b.end(), l.begin(), l.end());
    }
    return b;
}

// Gives each test a directory of its own, which is removed with everything in it afterwards.
class BffFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/faxdoc_bff_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes a document of pages (each given as its lines) and opens it for reading.
    FILE *document(const std::vector<std::vector<uint8_t>> &pages) {
        BffPtr s(BffStreamCreate());
        int32_t prev = 0;
        for (const auto &lines : pages) {
            // Each page is built in its own stream, because its SOP needs the size of the finished
            // page. The caller has to close the file this returns.
            BffPtr page(BffStreamCreate());
            BffStreamAddSop(page.get());
            for (uint8_t b : lines) BffStreamAddByte(page.get(), b);
            BffStreamAddEop(page.get());
            int32_t size = BffStreamGetUsedSize(page.get());
            // Must come after the EOP is added, so that the size covers it. For the pages {1, 1}
            // and {0, 3} the sizes are 29 and 41; the second SOP gets 29 as its previous size and
            // the EOD gets 41.
            BffStreamUpdateSop(page.get(), prev, size);
            BffStreamAddStream(s.get(), page.get());
            prev = size;
        }
        BffStreamAddEod(s.get(), prev);
        EXPECT_EQ(0, BffValidate(s.get(), nullptr, nullptr));
        std::string path = dir_ + "/doc.bff";
        FILE *f = fopen(path.c_str(), "w+b");
        EXPECT_EQ(0, BffStreamWriteToFile(s.get(), f));
        // C requires a repositioning call between writing and reading on one stream; this one also
        // starts the reader at the first page.
        rewind(f);
        return f;
    }

    std::string dir_;
};

TEST_F(BffFile, PagesAndReadBack) {
    FILE *f = document({pageLines(1, 1), pageLines(0, 3)});
    BffPtr whole(BffStreamReadFromFile(f));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(0, BffValidate(whole.get(), nullptr, nullptr));
    EXPECT_EQ(0, ftell(f));

    // Starts at a value that is neither result, so a call that does not set it shows.
    int last = -1;
    BffChunk *c = bffReadPage(f, 1, &last);
    ASSERT_NE(c, nullptr);
    // The chunk begins after the SOP and includes the EOP: one empty line of 6 bytes, one text
    // line of 9 and 4 for the marker. The caller has to delete it.
    EXPECT_EQ(6 + 9 + 4, c->used);
    EXPECT_EQ(0, last);
    BffChunkDelete(c);
    c = bffReadPage(f, 2, &last);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(3 * 9 + 4, c->used);
    EXPECT_EQ(1, last);
    BffChunkDelete(c);
    EXPECT_EQ(nullptr, bffReadPage(f, 3, &last));  // the EOD
    // Seeking to the EOD as page 3 succeeds although it cannot be read as a page. Further pages
    // return 3, however far past it they are.
    EXPECT_EQ(0, bffSeekToPage(f, 3));
    EXPECT_EQ(3, bffSeekToPage(f, 4));
    EXPECT_EQ(3, bffSeekToPage(f, 9));
    fclose(f);

    FILE *empty = fopen((dir_ + "/empty").c_str(), "w+b");
    EXPECT_EQ(nullptr, BffStreamReadFromFile(empty));
    EXPECT_EQ(nullptr, bffReadPage(empty, 1, nullptr));
    fclose(empty);
}

// A header of three lines merged on a page with `emptyTop` empty lines and two lines of text.
TEST_F(BffFile, HeaderMergeModes) {
    const struct {
        const char *name;
        int mode;
        int emptyTop;
        // Three header lines plus what is left of the page. Overlay replaces three lines from the
        // top whatever they hold, so two empty lines and one text line go and one stays. Blank
        // margin takes only empty lines, at most three, and above takes none.
        int lines;  // of the merged page
    } cases[] = {
        {"blank margin, two empty lines", BFF_MERGE_BLANK_MARGIN, 2, 3 + 2},
        {"blank margin, five empty lines", BFF_MERGE_BLANK_MARGIN, 5, 3 + 2 + 2},
        {"blank margin, text on top", BFF_MERGE_BLANK_MARGIN, 0, 3 + 2},
        {"overlay", BFF_MERGE_OVERLAY, 2, 3 + 1},
        {"overlay, five empty lines", BFF_MERGE_OVERLAY, 5, 3 + 2 + 2},
        {"above", BFF_MERGE_ABOVE, 2, 3 + 2 + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BffPtr header = streamOf(fromHex("FFFF0005 8320 10 8390  FFFF0005 8320 10 8390  FFFF0005 8320 10 8390"));
        FILE *f = document({pageLines(c.emptyTop, 2)});
        int last = -1;
        BffPtr merged(BffStreamCreateFromFile(f, 1, &last, header.get(), c.mode));
        // The merged stream is checked after the file is closed, so it must not depend on it.
        fclose(f);
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(1, last);
        EXPECT_EQ(0, BffStreamGetPos(merged.get()));
        EXPECT_EQ(c.lines, BffStreamCountLines(merged.get()));
        // The header stands first and the page still ends with its EOP.
        std::vector<uint8_t> all = bytesOf(merged.get());
        EXPECT_EQ(fromHex("FFFF0005 8320 10 8390"), std::vector<uint8_t>(all.begin(), all.begin() + 9));
        EXPECT_EQ(fromHex("FFFFFFFF"), std::vector<uint8_t>(all.end() - 4, all.end()));
    }
}

TEST(BffStream, LineOperations) {
    // The four lines start at offsets 0, 5, 11 and 18, and the EOP at 24.
    BffPtr s = streamOf(fromHex("FFFF0001 40  FFFF0002 86C0  FFFF0003 00 86C0  FFFF0002 0A 7F  FFFFFFFF"));
    EXPECT_EQ(4, BffStreamCountLines(s.get()));
    // An empty line is also skipped, which is why the position moves to 5 and then 11; any other
    // answer leaves it where it was.
    EXPECT_EQ(1, BffStreamIsNextLineEmpty(s.get()));  // a length of 1 counts as empty
    EXPECT_EQ(5, BffStreamGetPos(s.get()));
    EXPECT_EQ(1, BffStreamIsNextLineEmpty(s.get()));
    EXPECT_EQ(11, BffStreamGetPos(s.get()));
    EXPECT_EQ(0, BffStreamIsNextLineEmpty(s.get()));  // length 3: not empty
    EXPECT_EQ(11, BffStreamGetPos(s.get()));
    EXPECT_EQ(0, BffStreamSkipLine(s.get()));
    // The length is 2 as in a white line, but the first byte has no top bit, so these are the runs
    // 10 and 127.
    EXPECT_EQ(0, BffStreamIsNextLineEmpty(s.get()));  // two one-byte runs
    EXPECT_EQ(0, BffStreamSkipLine(s.get()));
    EXPECT_EQ(-1, BffStreamIsNextLineEmpty(s.get()));  // the EOP
    EXPECT_EQ(-1, BffStreamSkipLine(s.get()));
    int32_t eop = BffStreamGetPos(s.get());

    BffStreamSeekSet(s.get(), 5);
    // Only three lines follow, fewer than asked for; all of them go and the call still succeeds.
    EXPECT_EQ(0, BffStreamRemoveLines(s.get(), 10));  // never the EOP
    EXPECT_EQ(5, BffStreamGetPos(s.get()));
    EXPECT_EQ(1, BffStreamCountLines(s.get()));
    EXPECT_EQ(fromHex("FFFF0001 40 FFFFFFFF"), bytesOf(s.get()));
    BffStreamSeekSet(s.get(), 1);
    EXPECT_EQ(-1, BffStreamRemoveLines(s.get(), 1));  // not at a line
    EXPECT_GT(eop, 5);
}

TEST(BffCompleteLine, RepairsAndRepeats) {
    // A full line here is 800 + 16 + 912 = 1728. One that ends at 816 or reaches 1729 cannot be
    // trusted for its runs and is written as one white run, while zero runs after the full width
    // are only cut off.
    const struct {
        const char *name;
        const char *line;
        const char *written;
    } cases[] = {
        {"complete", "8320 10 8390", "FFFF0005 8320 10 8390"},
        {"zero runs after the width are cut", "8320 10 8390 00 00", "FFFF0005 8320 10 8390"},
        {"short line becomes white", "8320 10", "FFFF0002 86C0"},
        {"long line becomes white", "8320 10 8391", "FFFF0002 86C0"},
        {"more after the width becomes white", "86C0 00 05", "FFFF0002 86C0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BffPtr line = streamOf(fromHex(c.line));
        BffPtr page(BffStreamCreate());
        // The last argument is the number of copies, so each case expects its line twice.
        // Repairing a line is no error: the result is 0 in every case.
        ASSERT_EQ(0, BffCompleteLine(page.get(), line.get(), 1728, 2));
        std::vector<uint8_t> once = fromHex(c.written), twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(twice, bytesOf(page.get()));
    }
}

}  // namespace
}  // namespace tarvik
