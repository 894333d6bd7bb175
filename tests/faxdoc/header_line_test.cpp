// The page header line: 28 BFF lines of 1728 pels with each field at its column, and the UTF-8
// to Latin-1 conversion of its texts.
#include "faxdoc/header_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "faxdoc/t4_params.h"
#include "runtime/log.h"
#include "tests/faxdoc/support/pages.h"
#include "tests/support/compat_log_sink.h"

namespace tarvik {
namespace {

using namespace faxtest;

struct BffDeleter {
    void operator()(BffStream *s) const { BffStreamDelete(s); }
};
using BffPtr = std::unique_ptr<BffStream, BffDeleter>;

TEST(Utf8Latin1, Cases) {
    struct Case {
        const char *name;
        const char *in;
        int maximum;
        std::string out;
    };
    // C3 84 decodes to 3 * 64 + 4 = C4, while C4 80 gives 0x100, which Latin-1 lacks, so it
    // becomes one question mark. The maximum counts characters written: three umlauts use up six
    // input bytes. Some literals are split, or spell e as \x65, because C++ would otherwise read
    // the following letter as part of the hex escape.
    const Case cases[] = {
        {"ASCII", "Fax 12", 50, "Fax 12"},
        {"A with diaeresis", "\xC3\x84rger", 50, "\xC4rger"},
        {"sharp s and e acute", "Stra\xC3\x9F\x65 caf\xC3\xA9", 50, "Stra\xDF" "e caf\xE9"},
        {"two-byte outside Latin-1", "a\xC4\x80z", 50, "a?z"},
        {"euro sign, three bytes", "\xE2\x82\xAC 5", 50, "? 5"},
        {"four-byte emoji", "x\xF0\x9F\x98\x80y", 50, "x?y"},
        {"stray continuation bytes", "a\x80\x81\x82z", 50, "a?z"},
        {"lead byte at the end", "ab\xC3", 50, "ab"},
        {"three-byte cut short", "ab\xE2\x82", 50, "ab?"},
        {"FE and FF copied", "\xFE\xFF", 50, "\xFE\xFF"},
        {"cut at the maximum", "abcdefgh", 5, "abcde"},
        {"maximum counts characters", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", 3, "\xE4\xF6\xFC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every result character is one byte, so the largest maximum of 50 fits with its
        // terminator.
        char buffer[64];
        EXPECT_EQ(std::string(utf8Latin1(c.in, buffer, c.maximum)), c.out);
    }
}

TEST(HeaderFont, GivenWidthsAndGlyphs) {
    const struct {
        int c, width;
    } widths[] = {{32, 6}, {33, 7}, {48, 16}, {65, 18}, {73, 7}, {77, 20}, {87, 22}, {97, 14},
                  {105, 7}, {109, 22}, {127, 24}, {196, 18}, {223, 16}, {228, 14}, {0, 0}, {31, 0},
                  {128, 0}, {160, 0}};
    for (const auto &w : widths) {
        SCOPED_TRACE(w.c);
        EXPECT_EQ(charWidth[w.c], w.width);
    }
    // Every printable character draws something, and nothing beyond its width.
    for (int c = 33; c < 256; c++) {
        // These codes have no width, so they cannot draw anything.
        if (c >= 128 && c <= 160) continue;
        SCOPED_TRACE(c);
        uint32_t any = 0;
        for (int row = 0; row < HDR_FONT_ROWS; row++) {
            uint32_t bits;
            int width = getFontBits(static_cast<uint8_t>(c), row, &bits);
            ASSERT_GT(width, 0);
            // Keeps the shift below within 32 bits; a larger one would be undefined.
            ASSERT_LE(width, 24);
            EXPECT_EQ(bits >> width, 0u);
            // Single rows may be blank, so the rows are combined before asking whether the glyph
            // draws anything.
            any |= bits;
        }
        EXPECT_NE(any, 0u);
    }
    // C3 84 draws glyph 131.
    uint32_t bits;
    getFontBits(196, 13, &bits);
    // A font row is three bytes, lowest first. Character 196 is 18 pels wide, hence the mask of 18
    // ones.
    EXPECT_EQ(bits, (xbmFont[131][13][0] | xbmFont[131][13][1] << 8 | xbmFont[131][13][2] << 16) & 0x3FFFFu);
}

// The header as it must look, drawn pel by pel: each field's Latin-1 text from its column, or
// directly after the field before it when that one ran over; nothing beyond pel 1728.
Bitmap expectedHeader(const std::vector<std::pair<int, std::string>> &fields) {
    Bitmap b(HDR_LINES);
    for (int row = 0; row < HDR_FONT_ROWS; row++) {
        int x = 0;
        for (const auto &[column, text] : fields) {
            // The position only ever moves right: after a field that ran over, the next one starts
            // where that ended.
            if (x < column) x = column;
            for (unsigned char c : text) {
                // Left unread for a character of width 0, since the loop below then does not run.
                uint32_t bits;
                int width = getFontBits(c, row, &bits);
                // Bit 0 is the leftmost pel. The position still advances past the right edge; only
                // the drawing stops there.
                for (int i = 0; i < width; i++)
                    if (x + i < kWidth && ((bits >> i) & 1)) b.set(x + i, row);
                x += width;
            }
        }
    }
    return b;
}

TEST(HeaderLine, FieldsAtTheirColumns) {
    const std::string longText(60, 'W');  // 50 drawn, 22 pels each: runs into the next field
    // The expected texts are what is drawn, not what goes in: the ID gains its "ID: " prefix and
    // keeps its bytes unconverted, the header text becomes Latin-1, and a null text leaves its
    // field empty. A total of 0 drops the slash and the total.
    struct Case {
        const char *name;
        const char *date, *id, *text;
        int page, total;
        // The Latin-1 texts expected in the four fields.
        std::string eDate, eId, eText, ePage;
        bool overruns;  // a field reaches past the next one's column
    };
    const Case cases[] = {
        {"plain", "14.12.2026 10:00", "+49 30 1234", "ACME GmbH", 3, 5, "14.12.2026 10:00", "ID: +49 30 1234",
         "ACME GmbH", "\x7F 3/5", false},
        {"no total pages", "1 Jan", "1", "x", 7, 0, "1 Jan", "ID: 1", "x", "\x7F 7", false},
        {"UTF-8 text", "d", nullptr, "\xC3\x84rger \xE2\x82\xAC", 1, 1, "d", "", "\xC4rger ?", "\x7F 1/1", false},
        {"ID drawn byte by byte", "d", "\xC3\x84", nullptr, 2, 2, "d", "ID: \xC3\x84", "", "\x7F 2/2", false},
        {"control characters draw nothing", "a\tb", "1", "c\x01" "d", 1, 0, "a\tb", "ID: 1", "c\x01" "d", "\x7F 1",
         false},
        {"over-long date", longText.c_str(), "1", "n", 1, 0, std::string(50, 'W'), "ID: 1", "n", "\x7F 1", true},
        {"over-long text cut at the line end", "d", "1", longText.c_str(), 12, 99, "d", "ID: 1",
         std::string(50, 'W'), "\x7F 12/99", true},
    };
    CompatLogSink log;
    logLibCompatInit(compatLogCollect, &log, 9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a fresh sink clears the text but keeps the address that was registered above.
        log = CompatLogSink();
        T4TxParams p{};
        p.headerMode = 1;
        p.dateText = c.date;
        p.idText = c.id;
        p.headerText = c.text;
        p.totalPages = c.total;
        BffPtr header(printHeaderToBffStream(&p, c.page));
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(BffStreamCountLines(header.get()), HDR_LINES);
        bool ok;
        Bitmap got = bitmapFromBff(header.get(), &ok);
        EXPECT_TRUE(ok) << "a line's runs do not add up to 1728";
        ASSERT_EQ(got.height, HDR_LINES);
        Bitmap want = expectedHeader({{HDR_COL_DATE, c.eDate}, {HDR_COL_ID, c.eId}, {HDR_COL_NAME, c.eText},
                                      {HDR_COL_PAGE, c.ePage}});
        EXPECT_TRUE(got == want);
        // The last two lines are empty lines of one run.
        BffStreamSeekSet(header.get(), 0);
        for (int i = 0; i < HDR_FONT_ROWS; i++) ASSERT_EQ(BffStreamSkipLine(header.get()), 0);
        EXPECT_EQ(BffStreamIsNextLineEmpty(header.get()), 1);
        EXPECT_EQ(BffStreamIsNextLineEmpty(header.get()), 1);
        // Compares the full wording, number included, and also fails when the message appears for
        // a header whose fields all fit.
        EXPECT_EQ(log.text.find("fillTo: BUG in line 118") != std::string::npos, c.overruns) << log.text;
    }
    // The collector refers to the local log, so it has to be unregistered before that goes out of
    // scope.
    logLibCompatInit(nullptr, nullptr, 0);
}

TEST(HeaderLine, LocalTimeAndNoHeader) {
    T4TxParams p{};
    EXPECT_EQ(printHeaderToBffStream(&p, 1), nullptr);  // header mode 0
    // No date text is set, so in this mode the header takes the date from the clock.
    p.headerMode = 3;
    setenv("TZ", "UTC", 1);
    // Read before the header is made, so the header's minute is this one or a later one.
    time_t now = time(nullptr);
    BffPtr header(printHeaderToBffStream(&p, 1));
    ASSERT_NE(header, nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // The month names are the German ones, so strftime in the default locale would not match.
    const char *months[] = {"Jan", "Feb", "Mar", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
    char date[64];
    // Day and hour are padded with a space, minutes with a zero: " 5 Mai" and " 9:05".
    snprintf(date, sizeof date, "%2d %s %04d %2d:%02d", t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour,
             t.tm_min);
    bool ok;
    Bitmap got = bitmapFromBff(header.get(), &ok);
    // The minute may turn between the two clocks; either drawing is right.
    Bitmap want = expectedHeader({{HDR_COL_DATE, date}, {HDR_COL_PAGE, "\x7F 1"}});
    // Adding to the time and converting again carries a turn of the minute into the hour, day,
    // month and year.
    now += 60;
    localtime_r(&now, &t);
    snprintf(date, sizeof date, "%2d %s %04d %2d:%02d", t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour,
             t.tm_min);
    Bitmap later = expectedHeader({{HDR_COL_DATE, date}, {HDR_COL_PAGE, "\x7F 1"}});
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == want || got == later);
}

}  // namespace
}  // namespace tarvik
