#pragma once
// Test pages for the page coders: bitmaps of the page classes a fax meets (blank, text-like,
// 1-pel checkerboard, random pels, a long page), their BFF form, and libtiff as the independent
// codec: a one-strip TIFF around coded data read back with TIFFReadScanline, and libtiff's own
// G3 1-D, G3 2-D and G4 strips. Shared by the faxdoc tests and the faxdoc bench.

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"

namespace tarvik::faxtest {

constexpr int kWidth = 1728;
constexpr int kRowBytes = kWidth / 8;

// One bit per pel, most significant first, 1 = black (TIFF's MinIsWhite).
struct Bitmap {
    int height = 0;
    std::vector<uint8_t> bits;

    explicit Bitmap(int h = 0) : height(h), bits(static_cast<size_t>(h) * kRowBytes, 0) {}
    uint8_t *row(int y) { return bits.data() + static_cast<size_t>(y) * kRowBytes; }
    const uint8_t *row(int y) const { return bits.data() + static_cast<size_t>(y) * kRowBytes; }
    void set(int x, int y) { row(y)[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); }
    bool operator==(const Bitmap &o) const { return height == o.height && bits == o.bits; }
};

inline Bitmap blankPage(int h) { return Bitmap(h); }

inline Bitmap checkerPage(int h) {
    Bitmap b(h);
    for (int y = 0; y < h; y++)
        for (int i = 0; i < kRowBytes; i++) b.row(y)[i] = (y & 1) ? 0x55 : 0xAA;
    return b;
}

inline Bitmap randomPage(int h, unsigned seed) {
    Bitmap b(h);
    std::mt19937 rng(seed);
    for (auto &v : b.bits) v = static_cast<uint8_t>(rng());
    return b;
}

// Lines of "characters": 5x7 random glyphs blown up 3x, 10-pel gaps, margins, paragraph gaps;
// about the run statistics of a typed letter at fine resolution.
inline Bitmap textPage(int h, unsigned seed) {
    Bitmap b(h);
    std::mt19937 rng(seed);
    std::vector<uint64_t> glyphs(64);
    for (auto &g : glyphs) g = rng() & 0x7FFFFFFFFull;
    const int lineHeight = 21, lineGap = 14, cell = 18, left = 120, right = kWidth - 120;
    for (int top = 150; top + lineHeight < h - 150; top += lineHeight + lineGap) {
        if (rng() % 8 == 0) continue;  // paragraph gap
        int end = right - static_cast<int>(rng() % 400);
        for (int x0 = left; x0 + 15 < end; x0 += cell) {
            if (rng() % 7 == 0) continue;  // space
            uint64_t g = glyphs[rng() % glyphs.size()];
            for (int gy = 0; gy < 7; gy++)
                for (int gx = 0; gx < 5; gx++)
                    if ((g >> (gy * 5 + gx)) & 1)
                        for (int dy = 0; dy < 3; dy++)
                            for (int dx = 0; dx < 3; dx++) b.set(x0 + gx * 3 + dx, top + gy * 3 + dy);
        }
    }
    return b;
}

inline std::vector<int> rowRuns(const Bitmap &b, int y) {
    std::vector<int> runs;
    int colour = 0, run = 0;
    const uint8_t *r = b.row(y);
    for (int x = 0; x < kWidth; x++) {
        int pel = (r[x >> 3] >> (7 - (x & 7))) & 1;
        if (pel != colour) {
            runs.push_back(run);
            run = 0;
            colour = pel;
        }
        run++;
    }
    runs.push_back(run);
    return runs;
}

// A BFF page (SOP, lines, EOP) with every row written `repeat` times; the caller deletes it.
inline BffStream *bffFromBitmap(const Bitmap &b, int repeat = 1) {
    BffStream *s = BffStreamCreate();
    BffStreamAddSop(s);
    for (int y = 0; y < b.height; y++) {
        std::vector<int> runs = rowRuns(b, y);
        int length = 0;
        for (int r : runs) length += r < 128 ? 1 : 2;
        for (int i = 0; i < repeat; i++) {
            BffStreamAddSol(s, static_cast<uint16_t>(length));
            for (int r : runs) BffStreamAddRun(s, r);
        }
    }
    BffStreamAddEop(s);
    return s;
}

// The rows of a BFF page (from its start; a SOP is passed over); a line whose runs do not add
// up to the width makes `ok` false.
inline Bitmap bitmapFromBff(BffStream *s, bool *ok) {
    *ok = true;
    std::vector<std::vector<int>> lines;
    BffStreamSeekSet(s, 0);
    uint16_t v;
    while (BffStreamGetRun(s, &v) == 0) {
        if (v == BFF_MARK_SOP) {
            uint32_t skip;
            BffStreamGetLong(s, &skip);
            BffStreamGetLong(s, &skip);
            continue;
        }
        if (v != BFF_MARK_SOL) {
            *ok = false;
            break;
        }
        uint16_t length;
        BffStreamGetShort(s, &length);
        if (length == 0xFFFF) break;
        std::vector<int> runs;
        // Counted by hand: asking the stream for its position walks every chunk.
        for (int left = length; left > 0 && BffStreamGetRun(s, &v) == 0; left -= v < 128 ? 1 : 2) runs.push_back(v);
        lines.push_back(runs);
    }
    Bitmap b(static_cast<int>(lines.size()));
    for (int y = 0; y < b.height; y++) {
        int x = 0, colour = 0;
        for (int r : lines[y]) {
            if (colour)
                for (int i = 0; i < r && x + i < kWidth; i++) b.set(x + i, y);
            x += r;
            colour ^= 1;
        }
        if (x != kWidth) *ok = false;
    }
    return b;
}

inline std::vector<uint8_t> bitStreamBytes(const BitStream *bits) {
    std::vector<uint8_t> out;
    for (const BitChunk *c = bits->first; c != nullptr; c = c->next) {
        const uint8_t *p = c->buffer + c->startByte;
        out.insert(out.end(), p, p + (c->usedBits + 7) / 8);
    }
    return out;
}

inline BitStream *bitStreamOf(const std::vector<uint8_t> &bytes) {
    BitStream *s = BitStreamCreate(1, 1);
    if (!bytes.empty()) BitStreamAddChunk(s, bytes.data(), static_cast<int32_t>(bytes.size()), 0);
    return s;
}

// The fields every bilevel page here has: its size in one strip, white as zero, in fillOrder.
inline void setBilevelStripFields(TIFF *tif, int width, int rows, int fillOrder) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, fillOrder);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
}

// The fields of one bilevel MH page of a fax TIFF (204 dpi across, 98 or 196 down).
inline void setFaxPageFields(TIFF *tif, int width, int rows, bool standard, int page, int pages) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    setBilevelStripFields(tif, width, rows, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, standard ? 98.0f : 196.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, pages);
    TIFFSetField(tif, TIFFTAG_T4OPTIONS, 0);
}

// libtiff's codings: k as ours (0 MH, 1 MMR, 2 MR).
inline void tiffSetFields(TIFF *t, int height, int k) {
    setBilevelStripFields(t, kWidth, height, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, k == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
    if (k != 1) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, k >= 2 ? GROUP3OPT_2DENCODING : 0);
}

// Decodes coded page data with libtiff; an empty bitmap when libtiff refuses a row.
inline Bitmap tiffDecode(const std::string &path, const std::vector<uint8_t> &coded, int height, int k) {
    Bitmap b(height);
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return Bitmap();
    tiffSetFields(t, height, k);
    TIFFWriteRawStrip(t, 0, const_cast<uint8_t *>(coded.data()), static_cast<tmsize_t>(coded.size()));
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return Bitmap();
    for (int y = 0; y < height; y++) {
        if (TIFFReadScanline(t, b.row(y), static_cast<uint32_t>(y), 0) < 0) {
            TIFFClose(t);
            return Bitmap();
        }
    }
    TIFFClose(t);
    return b;
}

// Codes a bitmap with libtiff and returns the strip as it stands in the file. TIFF files leave
// out the RTC (Class F); `withRtc` asks libtiff for the page end a fax line carries.
inline std::vector<uint8_t> tiffEncode(const std::string &path, const Bitmap &b, int k, bool withRtc = true) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return {};
    tiffSetFields(t, b.height, k);
    if (withRtc) TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_CLASSIC);
    for (int y = 0; y < b.height; y++) TIFFWriteScanline(t, const_cast<uint8_t *>(b.row(y)), static_cast<uint32_t>(y), 0);
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return {};
    std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(t, 0)));
    tmsize_t n = TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(t);
    raw.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return raw;
}

}  // namespace tarvik::faxtest

namespace tarvik::faxtest {

// Writes a BFF document of the bitmaps (each row `repeat` times) to `path`; with `withEod`
// false the end marker is left out. 0 or -1.
inline int writeBffDocument(const std::string &path, const std::vector<Bitmap> &pages, int repeat = 1,
                            bool withEod = true) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return -1;
    int32_t previous = 0;
    int rc = 0;
    for (const Bitmap &b : pages) {
        BffStream *s = bffFromBitmap(b, repeat);
        int32_t size = BffStreamGetUsedSize(s);
        if (BffStreamUpdateSop(s, previous, size) != 0 || BffStreamWriteToFile(s, f) != 0) rc = -1;
        previous = size;
        BffStreamDelete(s);
    }
    if (withEod) {
        BffStream *eod = BffStreamCreate();
        BffStreamAddEod(eod, previous);
        if (BffStreamWriteToFile(eod, f) != 0) rc = -1;
        BffStreamDelete(eod);
    }
    if (fclose(f) != 0) rc = -1;
    return rc;
}

// Rows [from, to) of b, then the rows of `below` appended when given.
inline Bitmap rowsOf(const Bitmap &b, int from, int to) {
    Bitmap r(to - from);
    std::copy(b.row(from), b.row(from) + static_cast<size_t>(to - from) * kRowBytes, r.row(0));
    return r;
}
inline Bitmap stacked(const Bitmap &top, const Bitmap &bottom) {
    Bitmap r(top.height + bottom.height);
    std::copy(top.bits.begin(), top.bits.end(), r.bits.begin());
    std::copy(bottom.bits.begin(), bottom.bits.end(), r.bits.begin() + static_cast<long>(top.bits.size()));
    return r;
}
// Every other row from the first: what a fine page becomes at standard resolution.
inline Bitmap everyOtherRow(const Bitmap &b) {
    Bitmap r((b.height + 1) / 2);
    for (int y = 0; y < r.height; y++) std::copy(b.row(2 * y), b.row(2 * y) + kRowBytes, r.row(y));
    return r;
}

}  // namespace tarvik::faxtest
