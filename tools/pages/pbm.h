#pragma once
// PBM images, plain ("P1") and raw ("P4"), as the page makers read them: a header of magic,
// width and height (blanks and '#' comments between them), then the pixels, black = 1. In P4
// eight pixels fill a byte, first pixel in the most significant bit, and every row starts on a
// byte. Bytes after the image are ignored.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvik {

constexpr int PBM_MAX_SIDE = 100000;  // pixels; a larger width or height is no PBM image here

// Results of pbmRead.
enum {
    PBM_OK = 0,
    PBM_NOT_PBM = -1,        // no P1/P4 magic, or a width or height that is missing, 0 or too large
    PBM_BAD_PLAIN = -2,      // P1 pixels that end early or hold another character than 0 and 1
    PBM_SHORT_RAW = -3,      // P4 pixels that end early
};

struct PbmImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // one a pixel, row by row, 1 = black

    uint8_t &at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// pbmRead reads the image at the start of `bytes` into `image`; returns PBM_OK or a PBM_ result.
// Nothing is allocated for pixels that `bytes` cannot hold.
[[nodiscard]] int pbmRead(std::span<const uint8_t> bytes, PbmImage *image);

// pbmLoad reads the PBM file at `path` into `image`: true, or false with the reason in `why` (one
// sentence without a full stop).
[[nodiscard]] bool pbmLoad(const char *path, PbmImage *image, std::string *why);

}  // namespace tarvik
