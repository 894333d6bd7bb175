/*
 * Decodes PBM images held in memory, and loads them from disk by reading the whole file first. A
 * cursor over the bytes is shared by the header parser and the two pixel decoders, so each
 * continues where the previous one stopped. The sizes are checked between header and pixels, and
 * the raw decoder depends on that check.
 */
#include "tools/pages/pbm.h"

#include <cctype>
#include <cstdio>

#include "runtime/c_handle.h"

namespace tarvik {
namespace {

struct Reader {
    std::span<const uint8_t> bytes;
    size_t pos = 0;

    // A byte comes back as 0 to 255, so it can't be mistaken for EOF, which is negative; at the
    // end pos stays put.
    int next() { return pos < bytes.size() ? bytes[pos++] : EOF; }
    size_t left() const { return bytes.size() - pos; }
};

// Reads the next header number, passing blanks and '#' comments.
bool readNumber(Reader *r, int *value) {
    int c = r->next();
    for (;;) {
        while (c != EOF && isspace(c)) c = r->next();
        // A comment stops at its newline, which the next turn skips as a blank, so several
        // comments may follow each other.
        if (c != '#') break;
        while (c != EOF && c != '\n') c = r->next();
    }
    if (c == EOF || !isdigit(c)) return false;
    long v = 0;
    while (c != EOF && isdigit(c)) {
        v = v * 10 + (c - '0');
        // Checked after each digit, so v stays small and a long run of digits cannot overflow it.
        if (v > PBM_MAX_SIDE) return false;
        c = r->next();
    }
    *value = static_cast<int>(v);
    return true;  // the one blank after the number is used up, as P4 needs
}

int readPlain(Reader *r, PbmImage *image) {
    for (uint8_t &pixel : image->pixels) {
        int c;
        do c = r->next();
        while (c != EOF && isspace(c));
        if (c != '0' && c != '1') return PBM_BAD_PLAIN;
        pixel = static_cast<uint8_t>(c - '0');
    }
    return PBM_OK;
}

// Has no bounds check of its own: pbmRead must first have made sure that all rows are there.
int readRaw(Reader *r, PbmImage *image) {
    const size_t rowBytes = (static_cast<size_t>(image->width) + 7) / 8;
    for (int y = 0; y < image->height; y++) {
        const uint8_t *row = r->bytes.data() + r->pos;
        // For x = 10 this takes byte 1 of the row and shifts it right by 5, giving its third
        // highest bit.
        for (int x = 0; x < image->width; x++) image->at(x, y) = (row[x / 8] >> (7 - x % 8)) & 1;
        r->pos += rowBytes;
    }
    return PBM_OK;
}

std::string errorText(int result, const char *path) {
    switch (result) {
    case PBM_NOT_PBM:   return std::string(path) + " is no PBM image (P1 or P4)";
    case PBM_BAD_PLAIN: return std::string(path) + " ends early or holds other characters than 0 and 1";
    case PBM_SHORT_RAW: return std::string(path) + " ends early";
    default:            return std::string(path) + " could not be read";
    }
}

}  // namespace

int pbmRead(std::span<const uint8_t> bytes, PbmImage *image) {
    Reader r{bytes};
    int magic0 = r.next(), magic1 = r.next();
    if (magic0 != 'P' || (magic1 != '1' && magic1 != '4') || !readNumber(&r, &image->width) ||
        !readNumber(&r, &image->height) || image->width < 1 || image->height < 1)
        return PBM_NOT_PBM;
    // Refuse what the bytes cannot hold before allocating for it: a P1 pixel takes a character at
    // least, a P4 row whole bytes.
    const size_t count = static_cast<size_t>(image->width) * image->height;
    // Only a lower bound, since blanks also take up bytes; readPlain therefore still checks for
    // the end.
    if (magic1 == '1' && r.left() < count) return PBM_BAD_PLAIN;
    if (magic1 == '4' && r.left() < (static_cast<size_t>(image->width) + 7) / 8 * image->height) return PBM_SHORT_RAW;
    image->pixels.assign(count, 0);
    return magic1 == '1' ? readPlain(&r, image) : readRaw(&r, image);
}

bool pbmLoad(const char *path, PbmImage *image, std::string *why) {
    CHandle<FILE, fclose> f(fopen(path, "rb"));
    if (!f) {
        *why = std::string("cannot open ") + path;
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f.get())) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    int rc = pbmRead(bytes, image);
    if (rc != PBM_OK) *why = errorText(rc, path);
    return rc == PBM_OK;
}

}  // namespace tarvik
