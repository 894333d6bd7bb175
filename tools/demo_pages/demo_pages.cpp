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

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "faxdoc/bff.h"

namespace tarvik {
namespace {

constexpr int kMaxPages = 9;
constexpr int kMarkSize = 4;      // image pixels
constexpr int kMarkStep = 6;
constexpr int kMarkInset = 12;    // from the right and the bottom edge

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;
using StreamPtr = std::unique_ptr<BffStream, decltype(&BffStreamDelete)>;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // one per pixel, 1 = black

    uint8_t &at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Reads the next header number, passing blanks and '#' comments.
bool readNumber(FILE *f, int *value) {
    int c = fgetc(f);
    for (;;) {
        while (c != EOF && isspace(c)) c = fgetc(f);
        if (c != '#') break;
        while (c != EOF && c != '\n') c = fgetc(f);
    }
    if (c == EOF || !isdigit(c)) return false;
    long v = 0;
    while (c != EOF && isdigit(c)) {
        v = v * 10 + (c - '0');
        if (v > 100000) return false;
        c = fgetc(f);
    }
    *value = static_cast<int>(v);
    return true;  // the one blank after the number is used up, as P4 needs
}

bool readPbm(const char *path, Image *image, std::string *why) {
    FilePtr f(fopen(path, "rb"), fclose);
    if (!f) {
        *why = std::string("cannot open ") + path;
        return false;
    }
    char magic[2];
    if (fread(magic, 1, 2, f.get()) != 2 || magic[0] != 'P' || (magic[1] != '1' && magic[1] != '4') ||
        !readNumber(f.get(), &image->width) || !readNumber(f.get(), &image->height) || image->width < 1 ||
        image->height < 1) {
        *why = std::string(path) + " is no PBM image (P1 or P4)";
        return false;
    }
    image->pixels.assign(static_cast<size_t>(image->width) * image->height, 0);
    for (int y = 0; y < image->height; y++) {
        int byte = 0;  // P4: eight pixels a byte, each row starting on a byte
        for (int x = 0; x < image->width; x++) {
            int bit;
            if (magic[1] == '1') {
                int c;
                do c = fgetc(f.get());
                while (c != EOF && isspace(c));
                if (c != '0' && c != '1') {
                    *why = std::string(path) + " ends early or holds other characters than 0 and 1";
                    return false;
                }
                bit = c - '0';
            } else {
                if (x % 8 == 0 && (byte = fgetc(f.get())) == EOF) {
                    *why = std::string(path) + " ends early";
                    return false;
                }
                bit = (byte >> (7 - x % 8)) & 1;
            }
            image->at(x, y) = static_cast<uint8_t>(bit);
        }
    }
    return true;
}

// The runs of one image row scaled by `scale`, alternating from white.
std::vector<int> rowRuns(Image &image, int y, int scale) {
    std::vector<int> runs;
    uint8_t colour = 0;
    int run = 0;
    for (int x = 0; x < image.width; x++) {
        if (image.at(x, y) != colour) {
            runs.push_back(run * scale);
            colour ^= 1;
            run = 0;
        }
        run++;
    }
    runs.push_back(run * scale);
    return runs;
}

// Appends one page (SOP, lines, EOP) with its SOP filled in; returns its size or -1.
int32_t writePage(FILE *out, Image &image, int scale, int32_t previousPageSize) {
    StreamPtr s(BffStreamCreate(), BffStreamDelete);
    if (!s || BffStreamAddSop(s.get()) < 0) return -1;
    for (int y = 0; y < image.height; y++) {
        std::vector<int> runs = rowRuns(image, y, scale);
        int length = 0;
        for (int r : runs) length += r < 128 ? 1 : 2;
        for (int repeat = 0; repeat < scale; repeat++) {
            if (BffStreamAddSol(s.get(), static_cast<uint16_t>(length)) < 0) return -1;
            for (int r : runs)
                if (BffStreamAddRun(s.get(), r) < 0) return -1;
        }
    }
    if (BffStreamAddEop(s.get()) < 0) return -1;
    int32_t size = BffStreamGetUsedSize(s.get());
    if (BffStreamUpdateSop(s.get(), previousPageSize, size) < 0 || BffStreamWriteToFile(s.get(), out) < 0) return -1;
    return size;
}

void markPage(Image &image, int page) {
    int top = image.height - kMarkInset;
    for (int k = 0; k < page; k++) {
        int left = image.width - kMarkInset - kMarkStep * k;
        for (int y = top; y < top + kMarkSize; y++)
            for (int x = left; x < left + kMarkSize; x++)
                if (x >= 0 && y >= 0) image.at(x, y) = 1;
    }
}

void reportInvalid(void *user, const char *message) { *static_cast<std::string *>(user) = message; }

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
    Image image;
    std::string why;
    if (!readPbm(argv[1], &image, &why)) {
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
        Image marked = image;
        markPage(marked, page);
        if ((size = writePage(out.get(), marked, scale, size)) < 0) {
            fprintf(stderr, "demo_pages: writing page %d to %s failed\n", page, argv[2]);
            return 1;
        }
    }
    StreamPtr eod(BffStreamCreate(), BffStreamDelete);
    if (!eod || BffStreamAddEod(eod.get(), size) < 0 || BffStreamWriteToFile(eod.get(), out.get()) < 0 ||
        fflush(out.get()) != 0) {
        fprintf(stderr, "demo_pages: writing %s failed\n", argv[2]);
        return 1;
    }
    rewind(out.get());
    StreamPtr back(BffStreamReadFromFile(out.get()), BffStreamDelete);
    if (!back || BffValidate(back.get(), reportInvalid, &why) != 0) {
        fprintf(stderr, "demo_pages: %s does not read back as a valid document: %s\n", argv[2], why.c_str());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace tarvik

int main(int argc, char **argv) { return tarvik::run(argc, argv); }
