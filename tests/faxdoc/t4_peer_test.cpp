// The page coders against libtiff (and spandsp's t4_rx) as independent codecs: every page class
// in MH, MR and MMR at fine and standard resolution, both ways.
#include <gtest/gtest.h>

#include <spandsp.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"
#include "faxdoc/t4_decode.h"
#include "faxdoc/t4_encode.h"
#include "tests/faxdoc/support/pages.h"

namespace tarvik {
namespace {

using namespace faxtest;

struct StreamDeleter {
    void operator()(BffStream *s) const { BffStreamDelete(s); }
    void operator()(BitStream *s) const { BitStreamDelete(s); }
};
using BffPtr = std::unique_ptr<BffStream, StreamDeleter>;
using BitsPtr = std::unique_ptr<BitStream, StreamDeleter>;

class T4Peer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/faxdoc_t4_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        TIFFSetWarningHandler(nullptr);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
};

struct PageClass {
    const char *name;
    Bitmap (*make)(int height);
    int height;  // fine lines
};

const PageClass kClasses[] = {
    {"blank", blankPage, 2200},
    {"text", [](int h) { return textPage(h, 7); }, 2200},
    {"checkerboard", checkerPage, 600},
    {"random", [](int h) { return randomPage(h, 11); }, 400},
    {"long text 1728x5000", [](int h) { return textPage(h, 3); }, 5000},
};

struct Coding {
    const char *name;
    int k;
};
const Coding kCodings[] = {{"MH", 0}, {"MR k=2", 2}, {"MMR", 1}};

Bitmap doubled(const Bitmap &b) {
    Bitmap d(b.height * 2);
    for (int y = 0; y < b.height; y++) {
        std::copy(b.row(y), b.row(y) + kRowBytes, d.row(2 * y));
        std::copy(b.row(y), b.row(y) + kRowBytes, d.row(2 * y + 1));
    }
    return d;
}

// Fine: the page as it is. Standard: the bitmap is the standard-resolution image, which BFF
// holds with every line twice; our encoder codes every other line and our decoder writes every
// line twice.
TEST_F(T4Peer, RoundTripsBothWays) {
    for (const PageClass &pc : kClasses) {
        for (const Coding &cd : kCodings) {
            for (int standard = 0; standard < 2; standard++) {
                SCOPED_TRACE(std::string(pc.name) + " " + cd.name + (standard ? " standard" : " fine"));
                Bitmap image = pc.make(standard ? pc.height / 2 : pc.height);
                int repeat = standard ? 2 : 1;

                // Ours -> libtiff.
                BffPtr page(bffFromBitmap(image, repeat));
                BitsPtr bits(BitStreamCreate(1, 1));
                int lines = -1;
                ASSERT_EQ(T4E_OK, T4Encode(page.get(), bits.get(), cd.k, kWidth, repeat, 0, 0, &lines));
                EXPECT_EQ(image.height, lines);
                std::vector<uint8_t> ours = bitStreamBytes(bits.get());
                std::vector<uint8_t> coded = tiffEncode(path("theirs.tif"), image, cd.k);
                ASSERT_FALSE(coded.empty());
                Bitmap theirs = tiffDecode(path("ours.tif"), ours, image.height, cd.k);
                if (cd.k == T4_K_MH && tiffDecode(path("own.tif"), coded, image.height, cd.k).height == 0) {
                    // libtiff's 1-D decoder overflows its run buffer on lines of 1729 runs, its
                    // own strip included: then our data must be libtiff's up to the page end
                    // (it sends 6 EOLs there, we send 20).
                    ASSERT_GT(coded.size(), 10u);
                    ASSERT_GT(ours.size(), coded.size());
                    EXPECT_TRUE(std::equal(coded.begin(), coded.end() - 10, ours.begin()));
                } else {
                    EXPECT_TRUE(theirs == image) << "libtiff decodes our page differently";
                }

                // libtiff -> ours.
                BitsPtr in(bitStreamOf(coded));
                BffPtr out(BffStreamCreate());
                int total = -1, errors = -1, consecutive = -1, rtc = -1;
                int rc = T4Decode(in.get(), out.get(), cd.k, kWidth, repeat, &total, &errors, &consecutive, &rtc);
                EXPECT_EQ(T4D_RESULT_RTC, rc);
                EXPECT_EQ(image.height, total);
                EXPECT_EQ(0, errors);
                EXPECT_EQ(0, consecutive);
                EXPECT_EQ(1, rtc);
                bool ok;
                Bitmap decoded = bitmapFromBff(out.get(), &ok);
                EXPECT_TRUE(ok);
                EXPECT_TRUE(decoded == (standard ? doubled(image) : image)) << "we decode libtiff's page differently";

                // And our own data back through our decoder.
                BffPtr again(BffStreamCreate());
                BitsPtr oursIn(bitStreamOf(ours));
                EXPECT_EQ(T4D_RESULT_RTC, T4Decode(oursIn.get(), again.get(), cd.k, kWidth, repeat, &total, &errors,
                                                   &consecutive, &rtc));
                EXPECT_EQ(image.height, total);
                EXPECT_EQ(0, errors);
                Bitmap self = bitmapFromBff(again.get(), &ok);
                EXPECT_TRUE(self == (standard ? doubled(image) : image));
            }
        }
    }
}

// A fine page whose neighbouring lines differ, coded with line step 2: libtiff sees lines 0, 2, 4...
TEST_F(T4Peer, LineStepTwoCodesEveryOtherLine) {
    Bitmap fine = textPage(800, 5);
    Bitmap even(fine.height / 2);
    for (int y = 0; y < even.height; y++) std::copy(fine.row(2 * y), fine.row(2 * y) + kRowBytes, even.row(y));
    for (const Coding &cd : kCodings) {
        SCOPED_TRACE(cd.name);
        BffPtr page(bffFromBitmap(fine));
        BitsPtr bits(BitStreamCreate(1, 1));
        int lines = -1;
        ASSERT_EQ(T4E_OK, T4Encode(page.get(), bits.get(), cd.k, kWidth, 2, 0, 0, &lines));
        EXPECT_EQ(even.height, lines);
        EXPECT_TRUE(tiffDecode(path("step.tif"), bitStreamBytes(bits.get()), even.height, cd.k) == even);
    }
}

// Minimum line bits pad each MH/MR line with zeros; libtiff reads the padded page the same.
TEST_F(T4Peer, MinimumLineBitsStayReadable) {
    Bitmap image = textPage(300, 9);
    for (const Coding &cd : kCodings) {
        SCOPED_TRACE(cd.name);
        BffPtr page(bffFromBitmap(image));
        BitsPtr plain(BitStreamCreate(1, 1)), padded(BitStreamCreate(1, 1));
        int lines;
        ASSERT_EQ(T4E_OK, T4Encode(page.get(), plain.get(), cd.k, kWidth, 1, 0, 0, &lines));
        ASSERT_EQ(T4E_OK, T4Encode(page.get(), padded.get(), cd.k, kWidth, 1, 1000, 0, &lines));
        size_t plainSize = bitStreamBytes(plain.get()).size(), paddedSize = bitStreamBytes(padded.get()).size();
        if (cd.k == T4_K_MMR) EXPECT_EQ(plainSize, paddedSize);  // MMR is never filled
        else EXPECT_GE(paddedSize, 300u * 1000 / 8);
        EXPECT_TRUE(tiffDecode(path("pad.tif"), bitStreamBytes(padded.get()), image.height, cd.k) == image);
    }
}

struct RowSink {
    Bitmap rows{0};
    static int put(void *user, const uint8_t buf[], size_t len) {
        auto *self = static_cast<RowSink *>(user);
        if (len != static_cast<size_t>(kRowBytes)) return 0;
        self->rows.bits.insert(self->rows.bits.end(), buf, buf + len);
        self->rows.height++;
        return 0;
    }
};

// spandsp's receiver as a second decoder of our MH and MMR pages. It takes the bits of each
// byte least significant first, as they come off the line.
TEST_F(T4Peer, SpandspDecodesOurPages) {
    Bitmap image = textPage(1000, 13);
    const struct {
        int k;
        int encoding;
    } cases[] = {{T4_K_MH, T4_COMPRESSION_ITU_T4_1D}, {T4_K_MMR, T4_COMPRESSION_ITU_T6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k);
        BffPtr page(bffFromBitmap(image));
        BitsPtr bits(BitStreamCreate(1, 1));
        int lines;
        ASSERT_EQ(T4E_OK, T4Encode(page.get(), bits.get(), c.k, kWidth, 1, 0, 0, &lines));
        std::vector<uint8_t> data = bitStreamBytes(bits.get());
        for (auto &b : data) b = REV[b];
        std::string file = path("spandsp.tif");
        t4_rx_state_t *rx = t4_rx_init(nullptr, file.c_str(), T4_COMPRESSION_ITU_T4_1D);
        ASSERT_NE(rx, nullptr);
        RowSink sink;
        t4_rx_set_rx_encoding(rx, c.encoding);
        t4_rx_set_image_width(rx, kWidth);
        t4_rx_set_y_resolution(rx, T4_Y_RESOLUTION_FINE);
        t4_rx_set_x_resolution(rx, T4_X_RESOLUTION_R8);
        t4_rx_set_row_write_handler(rx, RowSink::put, &sink);
        t4_rx_start_page(rx);
        t4_rx_put_chunk(rx, data.data(), static_cast<int>(data.size()));
        t4_rx_end_page(rx);
        t4_stats_t stats;
        t4_rx_get_transfer_statistics(rx, &stats);
        t4_rx_free(rx);
        EXPECT_EQ(0, stats.bad_rows);
        EXPECT_EQ(image.height, sink.rows.height);
        EXPECT_TRUE(sink.rows == image);
    }
}

}  // namespace
}  // namespace tarvik
