/*
 * Draws the page header one pixel row at a time and turns each row into a BFF line of alternating
 * white and black runs. The four texts are prepared once; then a single row buffer is reset for
 * each glyph row, filled from left to right with white gaps and glyph bits, and read back as runs.
 * The order of the fields matters, because the row can only be appended to.
 */
#include "faxdoc/header_line.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "faxdoc/t4_params.h"
#include "runtime/log.h"
#include "runtime/time.h"

namespace tarvik {

namespace {

constexpr int kFieldChars = 50;  // date and header text, in characters
constexpr int kIdChars = 49;     // "ID: " and the identity
constexpr int kPageChars = 15;
constexpr int kRowBytes = BFF_LINE_WIDTH / 8;

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "Mai", "Jun",
                                 "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

// One pixel row of the header as a BFF line: the runs read from the row, white first.
int appendRow(BffStream *out, BitStream *row) {
    // The runs are collected first because the line's SOL carries the number of bytes they will
    // take.
    std::vector<int> runs;
    BitStreamSeekSet(row, 0);
    // A row that begins with black yields a first run of 0, which keeps the colours alternating
    // from white.
    for (int colour = 0;; colour ^= 1) {
        int run = BitStreamGetRun(row, colour);
        if (run < 0) break;
        runs.push_back(run);
    }
    int length = 0;
    // Runs of 64, 5 and 1659 pels take 1 + 1 + 2 = 4 bytes.
    for (int r : runs) length += r < 128 ? 1 : 2;
    if (BffStreamAddSol(out, static_cast<uint16_t>(length)) < 0) return -1;
    for (int r : runs)
        if (BffStreamAddRun(out, r) < 0) return -1;
    return 0;
}

}  // namespace

int getFontBits(uint8_t c, int row, uint32_t *bits) {
    int width = charWidth[c];
    *bits = 0;
    if (width == 0 || row < 0 || row >= HDR_FONT_ROWS) return width;
    // Characters without a glyph must have width 0 in charWidth, since the index has no check of
    // its own: 10 would give glyph -22. Characters 127 and 160 both lead to glyph 95.
    int glyph = c < 128 ? c - 32 : c - 65;
    const uint8_t *r = xbmFont[glyph][row];
    // Byte 0 goes lowest, so the leftmost pixel ends up in bit 0 of the value.
    uint32_t value = r[0] | static_cast<uint32_t>(r[1]) << 8 | static_cast<uint32_t>(r[2]) << 16;
    *bits = value & ((1u << width) - 1);
    return width;
}

char *utf8Latin1(const char *text, char *buffer, int maximum) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    int n = 0;
    // Skips up to `count` bytes, never past the end of the text.
    auto skip = [&p](int count) {
        for (int i = 0; i < count && *p != 0; i++) p++;
    };
    while (*p != 0 && n < maximum) {
        uint8_t b = *p++;
        if (b < 0x80 || b >= 0xFE) {
            buffer[n++] = static_cast<char>(b);
        } else if (b < 0xC0) {
            // A whole series of stray continuation bytes gives a single '?'.
            buffer[n++] = '?';
            while (*p >= 0x80 && *p < 0xC0) p++;
        } else if (b < 0xE0) {
            if (*p == 0) break;  // the text ends inside the character
            // Only lead bytes up to 0xC3 fit Latin-1: 0xC3 0xA9 gives 0xE9 after the upper bits
            // are masked off.
            if ((b & 0x1C) == 0) buffer[n++] = static_cast<char>(((b << 6) | (*p & 0x3F)) & 0xFF);
            else buffer[n++] = '?';
            p++;
        } else {
            buffer[n++] = '?';
            // The lead byte tells how many bytes follow, so 0xE2 0x82 0xAC becomes one '?' and not
            // three.
            skip(b < 0xF0 ? 2 : b < 0xF8 ? 3 : 4);
        }
    }
    buffer[n] = '\0';
    return buffer;
}

void emitString(BitStream *bits, const char *text, int row) {
    for (const auto *p = reinterpret_cast<const uint8_t *>(text); *p != 0; p++) {
        uint32_t value;
        int width = getFontBits(*p, row, &value);
        if (width > 0) BitStreamAddBits(bits, value, width);
    }
}

int fillTo(BitStream *bits, int pel) {
    int pos = BitStreamGetPos(bits);
    if (pos > pel) {
        logLibCompatFmt("%s: BUG in line %d, newpos=%d, current pos=%d\n", "fillTo", 118, pel, pos);
        // A text that ran past the next column is not cut: the following field simply starts where
        // it ended.
        return pel;
    }
    while (pos < pel) {
        // BitStreamAddBits takes at most 32 bits a call, so a gap of 64 goes in as 31, 31 and 2.
        int step = pel - pos < 31 ? pel - pos : 31;
        int written = BitStreamAddBits(bits, 0, step);
        if (written <= 0) break;  // the row is full: the rest is cut off
        pos += written;
    }
    return pel;
}

BffStream *printHeaderToBffStream(const T4TxParams *params, int pageNumber) {
    if (params == nullptr || params->headerMode == 0) return nullptr;

    char date[kFieldChars + 1];
    if (params->dateText != nullptr) {
        utf8Latin1(params->dateText, date, kFieldChars);
    } else {
        time_t now = time(nullptr);
        struct tm t {};
        if (localtime_portable(&now, &t) != nullptr)
            snprintf(date, sizeof date, "%2d %s %04d %2d:%02d", t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900,
                     t.tm_hour, t.tm_min);
        else
            date[0] = '\0';
    }
    char id[kIdChars + 1] = "";
    if (params->idText != nullptr) snprintf(id, sizeof id, "ID: %s", params->idText);
    char name[kFieldChars + 1] = "";
    if (params->headerText != nullptr) utf8Latin1(params->headerText, name, kFieldChars);
    char page[kPageChars + 1];
    if (params->totalPages != 0)
        snprintf(page, sizeof page, "%c %d/%d", HDR_PAGE_SYMBOL, pageNumber, params->totalPages);
    else
        snprintf(page, sizeof page, "%c %d", HDR_PAGE_SYMBOL, pageNumber);

    const struct {
        int column;
        const char *text;
    } fields[] = {{HDR_COL_DATE, date}, {HDR_COL_ID, id}, {HDR_COL_NAME, name}, {HDR_COL_PAGE, page}};

    BffStream *out = BffStreamCreate();
    // Write order 0 sends bit 0 of a glyph row first, which puts its leftmost pixel leftmost on
    // the page.
    BitStream *row = BitStreamCreate(0, 1);
    bool ok = out != nullptr && row != nullptr && BitStreamAddChunk(row, nullptr, kRowBytes, 0) == 0;
    for (int r = 0; ok && r < HDR_FONT_ROWS; r++) {
        BitStreamReset(row);
        for (const auto &f : fields) {
            fillTo(row, f.column);
            emitString(row, f.text, r);
        }
        // White up to the right edge makes the runs of the line add up to the full width.
        fillTo(row, BFF_LINE_WIDTH);
        ok = appendRow(out, row) == 0;
    }
    // The white lines below the text: a run of the full width needs two bytes, hence the length 2.
    for (int i = 0; ok && i < HDR_LINES - HDR_FONT_ROWS; i++)
        ok = BffStreamAddSol(out, 2) == 0 && BffStreamAddRun(out, BFF_LINE_WIDTH) == 0;
    BitStreamDelete(row);
    if (!ok) {
        BffStreamDelete(out);
        return nullptr;
    }
    // Rewinds, so that the caller reads from the first header line.
    BffStreamSeekSet(out, 0);
    return out;
}

}  // namespace tarvik
