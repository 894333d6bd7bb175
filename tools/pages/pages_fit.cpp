// An image onto the fax page: each dot takes the ink of the pixels it covers (a box filter), so a
// ratio of 1 copies the image, and a stroke that fills half a dot still shows when shrinking.

#include <algorithm>
#include <cmath>

#include "faxdoc/t4_decode.h"
#include "tools/pages/pages_int.h"

namespace tarvik {
namespace {

double snapRatio(double r) {
    for (int n = 1; n <= 16; n++) {
        if (std::fabs(r - n) <= 0.015 * n) return n;
        if (std::fabs(r - 1.0 / n) <= 0.015 / n) return 1.0 / n;
    }
    return r;
}

// What one target pixel covers along an axis: source pixels first..first + weights.size() - 1,
// each with the share of the target it makes up.
struct Cover {
    int first = 0;
    std::vector<double> weights;
};

// Target pixel i covers source pixels [i / ratio, (i + 1) / ratio), cut at the source's end.
std::vector<Cover> covers(int targetCount, int sourceCount, double ratio) {
    std::vector<Cover> out(static_cast<size_t>(targetCount));
    for (int i = 0; i < targetCount; i++) {
        double from = std::min(i / ratio, static_cast<double>(sourceCount));
        double to = std::min((i + 1) / ratio, static_cast<double>(sourceCount));
        if (to - from < 1e-9) {  // rounding left the last target past the source: it repeats the last pixel
            from = sourceCount - 1;
            to = sourceCount;
        }
        Cover &c = out[static_cast<size_t>(i)];
        c.first = static_cast<int>(std::floor(from));
        for (int k = c.first; k < to; k++)
            c.weights.push_back((std::min(to, k + 1.0) - std::max(from, static_cast<double>(k))) / (to - from));
    }
    return out;
}

}  // namespace

bool pagesFit(const InkImage &image, int lpi, PageBitmap *page, int *rows) {
    const double xDpi = image.xDpi > 0 && image.yDpi > 0 ? image.xDpi : PAGES_DEFAULT_X_DPI;
    const double yDpi = image.xDpi > 0 && image.yDpi > 0 ? image.yDpi : PAGES_DEFAULT_Y_DPI;
    double xRatio = snapRatio(PAGES_DOTS_PER_INCH / xDpi);
    double yRatio = snapRatio(lpi / yDpi);
    if (image.width * xRatio > BFF_LINE_WIDTH + 0.5) {
        const double shrink = BFF_LINE_WIDTH / (image.width * xRatio);
        xRatio = static_cast<double>(BFF_LINE_WIDTH) / image.width;
        yRatio = snapRatio(yRatio * shrink);
    }
    const int width = std::clamp(static_cast<int>(std::lround(image.width * xRatio)), 1, BFF_LINE_WIDTH);
    *rows = std::max(1, static_cast<int>(std::lround(image.height * yRatio)));
    if (*rows > T4_DECODE_DEFAULT_LIMITS.maxLines) return false;

    const std::vector<Cover> across = covers(width, image.width, xRatio);
    const std::vector<Cover> down = covers(*rows, image.height, yRatio);
    const int left = (BFF_LINE_WIDTH - width) / 2;
    *page = PageBitmap(*rows);
    std::vector<double> sum(static_cast<size_t>(width));
    for (int y = 0; y < *rows; y++) {
        std::fill(sum.begin(), sum.end(), 0.0);
        const Cover &dy = down[static_cast<size_t>(y)];
        for (size_t j = 0; j < dy.weights.size(); j++) {
            const uint8_t *src = image.ink.data() + static_cast<size_t>(dy.first + j) * image.width;
            for (int x = 0; x < width; x++) {
                const Cover &dx = across[static_cast<size_t>(x)];
                double v = 0;
                for (size_t i = 0; i < dx.weights.size(); i++) v += dx.weights[i] * src[dx.first + i];
                sum[static_cast<size_t>(x)] += dy.weights[j] * v;
            }
        }
        for (int x = 0; x < width; x++)
            if (sum[static_cast<size_t>(x)] * 2 >= 255 - 1e-6) page->set(left + x, y);
    }
    return true;
}

}  // namespace tarvik
