#pragma once
// The PDF/A-1b writer of received faxes: every page one bilevel image in CCITT Group 3 form,
// each object streamed to the file as soon as it is made. At the end come the page tree, the
// XMP metadata, the sRGB output intent, the catalog, the cross-reference table and the trailer,
// whose ID is the MD5 of every byte before it, hashed as the bytes are written. Only an offset
// per object, four numbers per page and the running MD5 are kept in memory. Numbers are
// printed with '.' whatever the process locale.
//
// Objects of a document of N pages: 1 halftone, 2 graphics state; per page i the image data
// length 3+4i, the image 4+4i, its resources 5+4i, its content 6+4i; P = 4N+3 the page tree,
// P+1+i the pages, then metadata, its length, the ICC profile, the output intent, the
// output-intent array and the catalog (/Size 5N+10).
//
// Calling order: PdfCreateDocument; PdfCCITTImage per page; PdfFinishDocument when a page was
// added; PdfCloseDocument in every case (the caller closes the file). One thread at a time.

#include <cstdint>
#include <cstdio>

#include "runtime/md5rc4.h"

namespace tarvik {

struct PdfWriterPage {
    int32_t resourcesObject;
    int32_t contentsObject;
    int32_t width;   // pixels per line
    int32_t height;  // lines
};

struct PdfWriterDocument {
    FILE *file;               // opened by the caller at its start; never closed here
    int32_t objectCount;      // the next object is objectCount + 1
    int64_t *objectOffsets;   // byte offset of object n at n - 1
    int32_t pageCount;
    PdfWriterPage *pages;
    int32_t extGStateObject;  // the shared graphics state (2)
    int32_t fine;             // of the page added last
    int32_t failed;           // a text did not fit its buffer: the document cannot end well
    Md5Context md5;           // of every byte written so far
};

// Page geometry: 1728 pels over the 215 mm scan width, mapped onto A4's 210 mm.
constexpr double PDF_PELS_PER_MM = 8.037209302325582;
constexpr double PDF_SCALE = 0.9767441860465116;
constexpr double PDF_LINES_PER_MM_STANDARD = 3.85;
constexpr double PDF_LINES_PER_MM_FINE = 7.7;
constexpr double PDF_A4_WIDTH_MM = 210.0;
constexpr double PDF_A4_HEIGHT_MM = 297.0;
constexpr double PDF_LONG_PAGE_EXTRA_MM = 6.906976744186059;
constexpr double PDF_TOP_MARGIN_PT = 9.789415857901501;
constexpr double PDF_A4_WIDTH_PT = 595.2755905511812;
constexpr double PDF_A4_HEIGHT_PT = 841.8897637795276;

// Writes the header and objects 1 and 2; NULL on failure (the header may stay in the file) or
// when the file is not at its start.
[[nodiscard]] PdfWriterDocument *PdfCreateDocument(FILE *file);
// Adds one page: the coded bytes (copied to the file) as an image of width x height, k the
// CCITT K parameter of the data, fine 1 for 7.7 lines per mm. 0 or -1.
[[nodiscard]] int PdfCCITTImage(PdfWriterDocument *document, int k, int fine, int width, int height,
                                const uint8_t *data, int length);
// Writes everything after the last page. 0 or -1 (the file is then left without a valid end).
[[nodiscard]] int PdfFinishDocument(PdfWriterDocument *document);
// Frees the record; NULL is ignored.
void PdfCloseDocument(PdfWriterDocument *document);

// The sRGB profile of the output intent, zlib-compressed (srgb_profile.cpp).
extern const uint8_t kSrgbProfileZ[];
extern const int kSrgbProfileZLength;

}  // namespace tarvik
