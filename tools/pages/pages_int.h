#pragma once
// Tarvik-pages' parts; nothing outside tools/pages/ includes this.
//
//   image files --pagesRead*--> InkImage per page --pagesFit--> PageBitmap --pageBffAppend--> .bff
//   PDF --ghostscript--> G4 TIFF at the fax resolution --pagesReadTiff--> ...
//   .bff --pagesWriteTiff (T.6 coder, every other line for standard)--> multi-page G4 .tif

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tools/pages/page_bff.h"

namespace tarvik {

// The program's exit statuses, which the steps return as their results.
enum {
    PAGES_OK = 0,
    PAGES_BAD_INPUT = 1,   // an input could not be converted; the reason names the file and page
    PAGES_CANNOT_RUN = 2,  // wrong usage, a missing program, an output that cannot be written
};

constexpr int PAGES_DOTS_PER_INCH = 204;  // across the line
constexpr int PAGES_LPI_STANDARD = 98;    // lines per inch
constexpr int PAGES_LPI_FINE = 196;
// An image without a resolution of its own is taken as drawn for a fine page.
constexpr double PAGES_DEFAULT_X_DPI = PAGES_DOTS_PER_INCH;
constexpr double PAGES_DEFAULT_Y_DPI = PAGES_LPI_FINE;
// Pixels of one input page at the most (a 600 dpi A3 page has 70 million).
constexpr int64_t PAGES_MAX_PIXELS = int64_t{1} << 27;

// Removes the output file it is given unless the work on it finished: a half-written file would
// pass for pages to send.
struct PagesOutputGuard {
    const char *path;
    bool finished = false;
    ~PagesOutputGuard() {
        if (!finished) remove(path);
    }
};

// One page of an input as read, before it is fitted to the fax page.
struct InkImage {
    int width = 0;
    int height = 0;
    double xDpi = 0;           // dots per inch; 0 when the file states no resolution
    double yDpi = 0;
    std::vector<uint8_t> ink;  // one a pixel, row by row: 0 white to 255 black
};

// Called with each page of an input in order and its number in the input (from 1); returns
// PAGES_OK, or a PAGES_ result that ends the conversion with the reason in `why`.
using PageFn = std::function<int(const InkImage &image, int page, std::string *why)>;

// pagesFit places `image` on a fax page of `lpi` lines per inch (PAGES_LPI_*), keeping its size
// on paper: an image narrower than the page is centred on white, a wider one is scaled down to
// the page's width with its proportions kept. A ratio within 1.5 % of a whole number or its
// inverse counts as exact, so that 7.7 lines per millimetre make 196 lines per inch. A dot is
// black when at least half of what it covers is ink. Returns false when the page would hold
// more lines than a receiver takes (`rows` then says how many).
[[nodiscard]] bool pagesFit(const InkImage &image, int lpi, PageBitmap *page, int *rows);

// The kinds of input, told by their first bytes.
enum class PagesKind { unknown, tiff, png, pbm, pdf, bff };
// pagesKindOf reads the start of `path`: PAGES_OK with the kind, or PAGES_BAD_INPUT with the
// reason when the file cannot be read.
[[nodiscard]] int pagesKindOf(const char *path, PagesKind *kind, std::string *why);

// The readers hand each page of `path` to `fn`. They return PAGES_OK, what `fn` returned, or
// PAGES_BAD_INPUT (PAGES_CANNOT_RUN for a missing ghostscript) with the reason in `why`, which
// names `name` (the file the user gave) and the page.
[[nodiscard]] int pagesReadTiff(const char *path, const char *name, const PageFn &fn, std::string *why);
[[nodiscard]] int pagesReadPng(const char *path, const PageFn &fn, std::string *why);
[[nodiscard]] int pagesReadPbm(const char *path, const PageFn &fn, std::string *why);
// Renders the PDF document with ghostscript at 204 dots and `lpi` lines per inch.
[[nodiscard]] int pagesReadPdf(const char *path, int lpi, const PageFn &fn, std::string *why);

// pagesWriteTiff writes every page of the BFF files `inputs`, in order, to `output` as a G4
// TIFF with 204 x `lpi` dots per inch: a fine page as it is, a standard one with every other
// line, as the engine sends it. PAGES_OK with the page count in `pages`, or a PAGES_ result with
// the reason (and no `output`).
[[nodiscard]] int pagesWriteTiff(std::span<const char *const> inputs, int lpi, const char *output, int *pages,
                                 std::string *why);

}  // namespace tarvik
