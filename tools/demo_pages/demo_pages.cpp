// demo_pages turns a PBM image into a BFF file of fax pages to send, for the fax demo
// (examples/, scripts/demo):
//
//   demo_pages IMAGE.pbm OUT.bff [PAGES]
//
// The image (plain "P1" or raw "P4" PBM, black = 1) is scaled by a whole factor to the page's
// 1728 pels, its width must divide 1728, and by the same factor downwards, so its pixels stay
// about square at fine resolution. Page N of the PAGES (1 to 9, default 2) carries N black
// squares of 4 x 4 image pixels in the bottom right corner, so the pages differ and their order
// shows: the k-th square (k from 0) covers image rows height-12 to height-9 and columns
// width-12-6k to width-9-6k. The written file is read back and checked before the tool ends.
// Exit status 0, or 1 with the reason on standard error.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/pages/page_bff.h"
#include "tools/pages/pbm.h"

namespace tarvik {
namespace {

constexpr int kMaxPages = 9;
constexpr int kMarkSize = 4;      // image pixels
constexpr int kMarkStep = 6;
constexpr int kMarkInset = 12;    // from the right and the bottom edge

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

// The image blown up by `scale` across the page; its rows are repeated when written.
PageBitmap pageOf(const PbmImage &image, int scale) {
    PageBitmap page(image.height);
    for (int y = 0; y < image.height; y++)
        for (int x = 0; x < image.width; x++)
            if (image.at(x, y))
                for (int i = 0; i < scale; i++) page.set(x * scale + i, y);
    return page;
}

void markPage(PbmImage &image, int page) {
    int top = image.height - kMarkInset;
    for (int k = 0; k < page; k++) {
        int left = image.width - kMarkInset - kMarkStep * k;
        for (int y = top; y < top + kMarkSize; y++)
            for (int x = left; x < left + kMarkSize; x++)
                if (x >= 0 && y >= 0) image.at(x, y) = 1;
    }
}

int run(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s IMAGE.pbm OUT.bff [PAGES]\n", argv[0]);
        return 1;
    }
    int pages = argc == 4 ? atoi(argv[3]) : 2;
    if (pages < 1 || pages > kMaxPages) {
        fprintf(stderr, "demo_pages: PAGES is 1 to %d\n", kMaxPages);
        return 1;
    }
    PbmImage image;
    std::string why;
    if (!pbmLoad(argv[1], &image, &why)) {
        fprintf(stderr, "demo_pages: %s\n", why.c_str());
        return 1;
    }
    if (BFF_LINE_WIDTH % image.width != 0 || image.height < kMarkInset) {
        fprintf(stderr, "demo_pages: the image is %d pixels wide, which does not divide %d\n", image.width,
                BFF_LINE_WIDTH);
        return 1;
    }
    int scale = BFF_LINE_WIDTH / image.width;

    FilePtr out(fopen(argv[2], "w+b"), fclose);
    if (!out) {
        fprintf(stderr, "demo_pages: cannot create %s\n", argv[2]);
        return 1;
    }
    int32_t size = 0;
    for (int page = 1; page <= pages; page++) {
        PbmImage marked = image;
        markPage(marked, page);
        if (pageBffAppend(out.get(), pageOf(marked, scale), scale, &size) < 0) {
            fprintf(stderr, "demo_pages: writing page %d to %s failed\n", page, argv[2]);
            return 1;
        }
    }
    switch (pageBffFinish(out.get(), size, &why)) {
    case PAGE_BFF_OK:
        break;
    case PAGE_BFF_INVALID:
        fprintf(stderr, "demo_pages: %s does not read back as a valid document: %s\n", argv[2], why.c_str());
        return 1;
    default:
        fprintf(stderr, "demo_pages: writing %s failed\n", argv[2]);
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace tarvik

int main(int argc, char **argv) { return tarvik::run(argc, argv); }
