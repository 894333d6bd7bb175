// Fuzzes the PBM reader of the page makers (Tarvik-pages, demo_pages) with the bytes of an image
// file. An image it takes must hold width x height pixels of 0 and 1, and the same image written
// as raw PBM must read back equal. A header that promises more pixels than the bytes hold is
// refused before anything is allocated for them (else a short file would take gigabytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/pages/pbm.h"

using namespace tarvik;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "pbm_fuzz: %s\n", what);
    std::abort();
}

std::string asRaw(const PbmImage &image) {
    std::string out = "P4\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n";
    for (int y = 0; y < image.height; y++) {
        uint8_t byte = 0;
        for (int x = 0; x < image.width; x++) {
            byte = static_cast<uint8_t>(byte | image.at(x, y) << (7 - x % 8));
            if (x % 8 == 7 || x + 1 == image.width) {
                out.push_back(static_cast<char>(byte));
                byte = 0;
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PbmImage image;
    if (pbmRead({data, size}, &image) != PBM_OK) {
        if (image.pixels.size() > size) fail("pixels allocated beyond what the bytes can hold");
        return 0;
    }
    if (image.pixels.size() != static_cast<size_t>(image.width) * image.height) fail("pixel count");
    for (uint8_t p : image.pixels)
        if (p > 1) fail("a pixel other than 0 and 1");
    const std::string raw = asRaw(image);
    PbmImage back;
    if (pbmRead({reinterpret_cast<const uint8_t *>(raw.data()), raw.size()}, &back) != PBM_OK ||
        back.width != image.width || back.height != image.height || back.pixels != image.pixels)
        fail("the image written as raw PBM reads back otherwise");
    return 0;
}
