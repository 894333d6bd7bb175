// The image readers: TIFF through libtiff (whatever it decodes, every directory a page), PNG
// through libpng, PBM through our own reader; each page becomes an InkImage.

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/c_handle.h"
#include "tools/pages/pages_int.h"
#include "tools/pages/pbm.h"

namespace tarvik {
namespace {

// libtiff reports through process-wide handlers: the last error is kept for the reason.
std::string tiffLastError;

// Keeps only the latest message, with its text cut to 511 characters. Callers clear tiffLastError
// before a call whose outcome they judge by it; otherwise an old message would be taken for a new
// failure.
void tiffError(const char *module, const char *fmt, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, fmt, args);
    tiffLastError = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
}

std::string pageText(const char *name, int page) { return std::string(name) + " page " + std::to_string(page); }

// Checked before the pixel buffer is allocated, so that a header's claim alone cannot ask for the
// memory. Exactly the limit still passes: 16384 x 8192 is 134217728 pixels.
bool tooLarge(int64_t width, int64_t height) { return width * height > PAGES_MAX_PIXELS; }

std::string sizeText(int64_t width, int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels, more than " +
           std::to_string(PAGES_MAX_PIXELS) + " at once";
}

// Ink of a pixel that libtiff or libpng composed onto white (alpha premultiplied).
uint8_t inkOf(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    // The weights add up to 1000 and the 500 rounds to nearest. As the colours are premultiplied,
    // 255 - a is the white showing through: a clear pixel (0, 0, 0, 0) gives light 255 and ink 0,
    // opaque black ink 255, and black at alpha 128 light 127 and ink 128. The min keeps a sum
    // above 255 from wrapping.
    uint32_t light = (r * 299 + g * 587 + b * 114 + 500) / 1000 + (255 - a);
    return static_cast<uint8_t>(255 - std::min<uint32_t>(light, 255));
}

// The page's resolution in dots per inch, or 0 and 0 when it states none.
void tiffResolution(TIFF *tif, InkImage *image) {
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    // Both directions must be stated and positive, or neither is used; the image then keeps its
    // zeros, which mean no resolution.
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) || x <= 0 ||
        y <= 0)
        return;
    // The defaulted call supplies inches when the file leaves the unit out.
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Without a unit the two numbers give only the shape of a pixel, not a size on paper.
    if (unit == RESUNIT_NONE) return;
    // 77 lines per centimetre, for example, become 195.58 per inch.
    const double perInch = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    image->xDpi = x * perInch;
    image->yDpi = y * perInch;
}

int readTiffPage(TIFF *tif, InkImage *image, std::string *why) {
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    // A tag that is absent leaves its variable at 0, so this covers both a missing size and a size
    // of zero.
    if (width == 0 || height == 0) {
        *why = "no image in it";
        return PAGES_BAD_INPUT;
    }
    if (tooLarge(width, height)) {
        *why = sizeText(width, height);
        return PAGES_BAD_INPUT;
    }
    char message[1024] = "";
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&rgba, tif, 0, message)) {
        *why = message;
        return PAGES_BAD_INPUT;
    }
    // Must follow TIFFRGBAImageBegin, which sets the origin to the bottom left. With that default
    // the rows of each band would arrive upside down.
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    image->width = static_cast<int>(width);
    image->height = static_cast<int>(height);
    image->ink.resize(static_cast<size_t>(width) * height);
    // A band of rows at a time keeps the RGBA copy small.
    constexpr uint32_t kBand = 256;
    std::vector<uint32_t> band(static_cast<size_t>(width) * kBand);
    int rc = PAGES_OK;
    for (uint32_t y = 0; y < height && rc == PAGES_OK; y += kBand) {
        // The last band may be shorter: 600 rows are read as 256, 256 and 88.
        const uint32_t n = std::min(kBand, height - y);
        rgba.row_offset = static_cast<int>(y);
        rgba.col_offset = 0;
        tiffLastError.clear();
        if (!TIFFRGBAImageGet(&rgba, band.data(), width, n)) {
            *why = tiffLastError.empty() ? "its pixels cannot be decoded" : tiffLastError;
            rc = PAGES_BAD_INPUT;
            break;
        }
        uint8_t *ink = image->ink.data() + static_cast<size_t>(y) * width;
        for (size_t i = 0; i < static_cast<size_t>(width) * n; i++)
            ink[i] = inkOf(TIFFGetR(band[i]), TIFFGetG(band[i]), TIFFGetB(band[i]), TIFFGetA(band[i]));
    }
    // Reached after a failed band too, since the loop is left by break and not by return; a return
    // in there would leak what TIFFRGBAImageBegin allocated.
    TIFFRGBAImageEnd(&rgba);
    tiffResolution(tif, image);
    return rc;
}

// The resolution from a PNG's pHYs chunk, through libpng's classic interface. Its errors leave by
// longjmp, so nothing in here owns anything through a destructor.
void pngResolution(const char *path, InkImage *image) {
    // The file is opened a second time because the simplified interface that reads the pixels does
    // not give out pHYs. Any failure here just leaves the resolution at 0, and the page is still
    // converted.
    FILE *const f = fopen(path, "rb");
    if (f == nullptr) return;
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // An error inside libpng comes back here with the value 1 and falls through to the cleanup.
    // `png`, `info` and `f` are set before setjmp and not changed after it, so they still hold
    // their values then.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_read_info(png, info);
        png_uint_32 x = 0, y = 0;
        int unit = PNG_RESOLUTION_UNKNOWN;
        if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER && x > 0 && y > 0) {
            // pHYs counts pixels per metre, and an inch is 0.0254 m: 11811 gives 299.9994 dots per
            // inch.
            image->xDpi = x * 0.0254;
            image->yDpi = y * 0.0254;
        }
    }
    png_destroy_read_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr, nullptr);
    fclose(f);
}

}  // namespace

int pagesKindOf(const char *path, PagesKind *kind, std::string *why) {
    CHandle<FILE, fclose> f(fopen(path, "rb"));
    uint8_t head[1024];
    size_t n = f ? fread(head, 1, sizeof head, f.get()) : 0;
    if (!f || ferror(f.get())) {
        *why = std::string("cannot read ") + path + ": " + strerror(errno);
        return PAGES_BAD_INPUT;
    }
    // The length is passed because some of these marks contain a zero byte, where strlen would
    // stop. A file shorter than the mark does not match, so an empty file ends up unknown.
    auto starts = [&](const char *magic, size_t length) { return n >= length && memcmp(head, magic, length) == 0; };
    // A PDF's header may follow some bytes of junk, which readers pass over.
    const bool pdf = memmem(head, n, "%PDF-", 5) != nullptr;
    // The marks at the very start come before the PDF test, so an image that happens to hold
    // "%PDF-" in its first 1024 bytes stays an image. The forms with "+" are BigTIFF.
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        *kind = PagesKind::tiff;
    else if (starts("\x89PNG\r\n\x1a\n", 8))
        *kind = PagesKind::png;
    else if (starts("P1", 2) || starts("P4", 2))
        *kind = PagesKind::pbm;
    else if (starts("\xFF\xFE", 2))
        *kind = PagesKind::bff;
    else if (pdf)
        *kind = PagesKind::pdf;
    else
        *kind = PagesKind::unknown;
    return PAGES_OK;
}

int pagesReadTiff(const char *path, const char *name, const PageFn &fn, std::string *why) {
    // The handlers belong to the whole process and stay set after the return. They must be in
    // place before TIFFOpen, whose message goes into the reason.
    TIFFSetErrorHandler(tiffError);
    TIFFSetWarningHandler(nullptr);
    tiffLastError.clear();
    CHandle<TIFF, TIFFClose> tif(TIFFOpen(path, "r"));
    if (!tif) {
        *why = std::string(name) + " cannot be read as a TIFF file" +
               (tiffLastError.empty() ? "" : ": " + tiffLastError);
        return PAGES_BAD_INPUT;
    }
    int page = 1;
    for (;; page++) {
        InkImage image;
        std::string reason;
        if (readTiffPage(tif.get(), &image, &reason) != PAGES_OK) {
            *why = pageText(name, page) + ": " + reason;
            return PAGES_BAD_INPUT;
        }
        // The image is freed after each turn, so one page is held at a time. Pages handed over
        // before a later one fails are not taken back; that is left to the caller.
        if (int rc = fn(image, page, why); rc != PAGES_OK) return rc;
        tiffLastError.clear();
        // Returns 0 both at the end of the file and for a broken directory. Only the latter leaves
        // a message, hence the clearing just before.
        if (!TIFFReadDirectory(tif.get())) break;
    }
    // The break skipped the page++, so `page` is still the last page delivered and the broken one
    // is the next.
    if (!tiffLastError.empty()) {
        *why = pageText(name, page + 1) + ": " + tiffLastError;
        return PAGES_BAD_INPUT;
    }
    return PAGES_OK;
}

int pagesReadPng(const char *path, const PageFn &fn, std::string *why) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path)) {
        *why = std::string(path) + ": " + png.message;
        return PAGES_BAD_INPUT;
    }
    CHandle<png_image, png_image_free> guard(&png);
    if (tooLarge(png.width, png.height)) {
        *why = pageText(path, 1) + ": " + sizeText(png.width, png.height);
        return PAGES_BAD_INPUT;
    }
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it. Grey has one byte a pixel, so the size is width x
    // height.
    png.format = PNG_FORMAT_GRAY;
    InkImage image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.ink.resize(PNG_IMAGE_SIZE(png));
    // Transparent parts are laid on white, as paper would show them.
    const png_color white = {255, 255, 255};
    if (!png_image_finish_read(&png, &white, image.ink.data(), 0, nullptr)) {
        *why = pageText(path, 1) + ": " + png.message;
        return PAGES_BAD_INPUT;
    }
    // libpng gives light, 255 for white; InkImage wants ink, 0 for white.
    for (uint8_t &v : image.ink) v = static_cast<uint8_t>(255 - v);
    pngResolution(path, &image);
    return fn(image, 1, why);
}

int pagesReadPbm(const char *path, const PageFn &fn, std::string *why) {
    PbmImage pbm;
    if (!pbmLoad(path, &pbm, why)) return PAGES_BAD_INPUT;
    InkImage image;
    image.width = pbm.width;
    image.height = pbm.height;
    image.ink.resize(pbm.pixels.size());
    // The resolution stays 0, as a PBM file states none.
    std::transform(pbm.pixels.begin(), pbm.pixels.end(), image.ink.begin(), [](uint8_t p) { return p ? 255 : 0; });
    return fn(image, 1, why);
}

}  // namespace tarvik
