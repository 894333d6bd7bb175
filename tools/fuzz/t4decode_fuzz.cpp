// Fuzzes the T.4/T.6 page decoder with a peer's page data. The first octet picks the coding
// (bits 0-1: 0 MH, 1 MMR, 2 MR) and the resolution (bit 2: standard, each line written twice);
// the rest is the page data. Whatever the data, the page must be a valid BFF page of whole
// 1728-pel lines, one per decoded line and repeat, and coding it again in MMR must decode to the
// same page.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"
#include "faxdoc/t4_decode.h"
#include "faxdoc/t4_encode.h"

using namespace tarvik;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "t4decode_fuzz: %s\n", what);
    std::abort();
}

// The page's bytes after its SOP.
bool sameLines(BffStream *a, BffStream *b) {
    int32_t n = BffStreamGetUsedSize(a);
    if (n != BffStreamGetUsedSize(b)) return false;
    BffStreamSeekSet(a, 0);
    BffStreamSeekSet(b, 0);
    for (int32_t i = 0; i < n; i++) {
        uint8_t x, y;
        if (BffStreamGetNextByte(a, &x) < 0 || BffStreamGetNextByte(b, &y) < 0 || (i >= BFF_SOP_SIZE && x != y))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int codings[4] = {T4_K_MH, T4_K_MMR, 2, 3};
    int k = codings[data[0] & 3];
    int repeat = (data[0] & 4) ? 2 : 1;
    const T4DecodeLimits limits = {2048, 1 << 20};

    BitStream *bits = BitStreamCreate(1, 1);
    BffStream *page = BffStreamCreate();
    if (size > 1) BitStreamAddChunk(bits, data + 1, static_cast<int32_t>(size - 1), 0);
    int total, errors, consecutive, rtc;
    int rc = T4DecodeLimited(bits, page, k, 1728, repeat, &limits, &total, &errors, &consecutive, &rtc);
    if (rc != T4D_RESULT_RTC && rc != T4D_RESULT_DATA_ENDED && rc != T4D_RESULT_FAILED) fail("unknown result");
    if (rc >= 0) {
        if (total > limits.maxLines || consecutive > errors || (rtc == 1) != (rc == T4D_RESULT_RTC))
            fail("statistics out of line");
        int32_t end = BffStreamGetUsedSize(page);
        BffStreamUpdateSop(page, 0, end);
        BffStreamSeekSet(page, end);
        BffStreamAddEod(page, end);
        if (BffValidate(page, nullptr, nullptr) != 0) fail("decoded page does not validate");
        BffStreamSeekSet(page, BFF_SOP_SIZE);
        int lines = 0;
        while (BffStreamSkipLine(page) == 0) lines++;
        if (lines != total * repeat) fail("line count differs from the statistics");
        BffStreamTruncate(page, end);

        BitStream *again = BitStreamCreate(1, 1);
        BffStream *back = BffStreamCreate();
        int coded;
        if (T4Encode(page, again, T4_K_MMR, 1728, 1, 0, 0, &coded) != T4E_OK || coded != lines) fail("re-encoding failed");
        const T4DecodeLimits wide = {1 << 20, 1 << 30};
        if (T4DecodeLimited(again, back, T4_K_MMR, 1728, 1, &wide, &total, &errors, &consecutive, &rtc) !=
                T4D_RESULT_RTC ||
            errors != 0 || total != lines)
            fail("re-encoded page does not decode cleanly");
        if (!sameLines(page, back)) fail("re-encoded page decodes to other lines");
        BitStreamDelete(again);
        BffStreamDelete(back);
    }
    BitStreamDelete(bits);
    BffStreamDelete(page);
    return 0;
}
