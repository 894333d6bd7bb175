// BFF files to a multi-page G4 TIFF: each page coded by the engine's own T.6 coder with the line
// step the engine sends it with, so the TIFF shows what a receiver gets.

#include <tiffio.h>

#include <cstring>

#include "faxdoc/bitstream.h"
#include "faxdoc/t4_encode.h"
#include "runtime/c_handle.h"
#include "tools/pages/pages_int.h"

namespace tarvik {
namespace {

using StreamPtr = CHandle<BffStream, BffStreamDelete>;
using FilePtr = CHandle<FILE, fclose>;

// Opens a BFF file and checks the whole document: PAGES_OK with its page count, or the reason.
int openBff(const char *path, FilePtr *file, int *pages, std::string *why) {
    // If this fails, pagesKindOf below opens the same path again and normally supplies the reason.
    // The handle stays with the caller, which reads the pages from it later.
    file->reset(fopen(path, "rb"));
    PagesKind kind = PagesKind::unknown;
    if (int rc = pagesKindOf(path, &kind, why); rc != PAGES_OK) return rc;
    if (!*file || kind != PagesKind::bff) {
        *why = std::string(path) + " is no BFF file (a .tif is made from BFF files only)";
        return PAGES_BAD_INPUT;
    }
    std::string reason;
    if (!pageBffValidate(file->get(), &reason)) {
        *why = std::string(path) + " is no valid BFF document" + (reason.empty() ? "" : ": " + reason);
        return PAGES_BAD_INPUT;
    }
    // The number of pages is found by reading from page 1 until one is marked as the last. A page
    // that cannot be read ends the loop as an error, so a count is given only for a document
    // readable to its end.
    for (int page = 1;; page++) {
        int last = 0;
        CHandle<BffChunk, BffChunkDelete> chunk(bffReadPage(file->get(), page, &last));
        if (!chunk) {
            *why = std::string(path) + " page " + std::to_string(page) + " cannot be read";
            return PAGES_BAD_INPUT;
        }
        if (last) {
            *pages = page;
            return PAGES_OK;
        }
    }
}

// Codes page `page` of `file` in MMR and writes it as the next directory of `tif`.
int writePage(FILE *file, const char *path, int page, int lineStep, int lpi, int number, int total, TIFF *tif,
              std::string *why) {
    const std::string where = std::string(path) + " page " + std::to_string(page);
    StreamPtr lines(BffStreamCreateFromFile(file, page, nullptr, nullptr, BFF_MERGE_BLANK_MARGIN));
    CHandle<BitStream, BitStreamDelete> bits(BitStreamCreate(1, 1));
    if (!lines || !bits) {
        *why = where + " cannot be read";
        return PAGES_BAD_INPUT;
    }
    int count = 0;
    // MMR is the T.6 coding that G4 stands for. With a line step of 2 every other stored line is
    // skipped, so `count`, and not the number of stored lines, is the height of the image.
    const int rc = T4Encode(lines.get(), bits.get(), T4_K_MMR, BFF_LINE_WIDTH, lineStep, 0, 0, &count);
    if (rc != T4E_OK || count < 1) {
        *why = where + (rc != T4E_OK ? " cannot be coded (T.6 coder result " + std::to_string(rc) + ")"
                                     : " holds no line");
        return PAGES_BAD_INPUT;
    }
    // Rounded up to whole bytes: 17 bits need (17 + 7) / 8 = 3.
    std::vector<uint8_t> data(static_cast<size_t>((BitStreamGetNumUsedBits(bits.get()) + 7) / 8));
    // Reading has to begin at the first bit of what the coder wrote.
    BitStreamSeekSet(bits.get(), 0);
    const int length = BitStreamGetBytes(bits.get(), data.data(), static_cast<int>(data.size()));

    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(BFF_LINE_WIDTH));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(count));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // In T.6 data coded this way 0 is white; the opposite setting would show the page as a
    // negative.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The whole page is one strip, as the coder made one unbroken run of data. Each G4 strip is
    // decoded on its own from a white reference line, so a smaller value would not fit the data.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(count));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(PAGES_DOTS_PER_INCH));
    // The line density must match the line step, or the page shows at the wrong height: 1078 lines
    // at 98 per inch are 11 inches, at 196 only 5.5.
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(lpi));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // Page numbers count from 0 over all inputs together, not within each file.
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(number), static_cast<uint16_t>(total));
    // The raw call stores the bytes as they are; the encoding one would compress them again.
    // TIFFWriteDirectory then closes this page and starts the next. No reason is set here, since
    // the caller has the output's name and fills it in.
    if (TIFFWriteRawStrip(tif, 0, data.data(), length) != length || !TIFFWriteDirectory(tif)) return PAGES_CANNOT_RUN;
    return PAGES_OK;
}

}  // namespace

int pagesWriteTiff(std::span<const char *const> inputs, int lpi, const char *output, int *pages, std::string *why) {
    std::vector<FilePtr> files(inputs.size());
    std::vector<int> counts(inputs.size());
    int total = 0;
    // Every input is opened and checked before the output is created, so a bad one leaves an
    // existing output untouched. It also gives the total, which each page's PAGENUMBER needs. All
    // files stay open until the return.
    for (size_t i = 0; i < inputs.size(); i++) {
        if (int rc = openBff(inputs[i], &files[i], &counts[i], why); rc != PAGES_OK) return rc;
        total += counts[i];
    }
    TIFFSetWarningHandler(nullptr);
    CHandle<TIFF, TIFFClose> tif(TIFFOpen(output, "w"));
    if (!tif) {
        *why = std::string("cannot create ") + output;
        return PAGES_CANNOT_RUN;
    }
    // Declared after `tif` and so destroyed before it: on an early return the name is removed
    // first and the handle closed afterwards.
    PagesOutputGuard guard{output};
    // A standard page is stored with every line twice and sent with every other line.
    const int lineStep = lpi == PAGES_LPI_STANDARD ? 2 : 1;
    // Runs on across the inputs: with files of 2 and 3 pages, the second file's pages get the
    // numbers 2, 3 and 4 of 5.
    int number = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
        for (int page = 1; page <= counts[i]; page++, number++) {
            int rc = writePage(files[i].get(), inputs[i], page, lineStep, lpi, number, total, tif.get(), why);
            // Of writePage's failures only this one comes without a reason; for PAGES_BAD_INPUT
            // `why` already names the file and page.
            if (rc == PAGES_CANNOT_RUN) *why = std::string("writing ") + output + " failed";
            if (rc != PAGES_OK) return rc;
        }
    }
    // Closed before the guard is told that the work is finished, as closing may still write to the
    // file.
    tif.reset();
    guard.finished = true;
    *pages = total;
    return PAGES_OK;
}

}  // namespace tarvik
