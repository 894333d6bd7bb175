#pragma once
// Fax pages as bitmaps of 1728-dot rows, written into a BFF file one page after the other:
//
//   pageBffAppend (page 1) ... pageBffAppend (page n)  pageBffFinish (EOD, read back, validate)
//
// A BFF page always counts as fine: a page made at standard resolution is appended with every
// row twice (repeat 2), and its document is sent with "fineResolution" 0, which sends every
// other line.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "faxdoc/bff.h"

namespace tarvik {

constexpr int PAGE_ROW_BYTES = BFF_LINE_WIDTH / 8;

// Results of pageBffFinish.
enum {
    PAGE_BFF_OK = 0,
    PAGE_BFF_WRITE_FAILED = -1,  // the end marker could not be written
    PAGE_BFF_INVALID = -2,       // the file does not read back as a valid document
};

struct PageBitmap {
    int rows = 0;
    std::vector<uint8_t> bits;  // PAGE_ROW_BYTES a row, first dot in the most significant bit, 1 = black

    explicit PageBitmap(int rowCount = 0) : rows(rowCount), bits(static_cast<size_t>(rowCount) * PAGE_ROW_BYTES, 0) {}
    uint8_t *row(int y) { return bits.data() + static_cast<size_t>(y) * PAGE_ROW_BYTES; }
    const uint8_t *row(int y) const { return bits.data() + static_cast<size_t>(y) * PAGE_ROW_BYTES; }
    void set(int x, int y) { row(y)[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); }
};

// pageBffAppend writes `page` at the end of `out` as one BFF page (SOP, each row `repeat` times,
// EOP). `pageSize` holds the size of the page appended before (0 before the first) and receives
// this page's size. 0, or -1 when memory or the write fails.
[[nodiscard]] int pageBffAppend(FILE *out, const PageBitmap &page, int repeat, int32_t *pageSize);

// pageBffFinish writes the EOD after the last page (of `lastPageSize` bytes), then reads the whole
// of `out` back and validates it. PAGE_BFF_OK, or PAGE_BFF_INVALID with the first error in `why`,
// or PAGE_BFF_WRITE_FAILED.
[[nodiscard]] int pageBffFinish(FILE *out, int32_t lastPageSize, std::string *why);

// pageBffValidate reads the whole of `file`, which stands at its start, and checks it as a BFF
// document: true, or false with the first error in `why` (empty when the file cannot be read).
[[nodiscard]] bool pageBffValidate(FILE *file, std::string *why);

}  // namespace tarvik
