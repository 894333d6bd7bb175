/*
 * Turns bitmap rows into run lengths and builds each page in its own memory stream, so a page that
 * fails to build leaves the file untouched; finishing adds the end marker and validates the file.
 */
#include "tools/pages/page_bff.h"

#include "runtime/c_handle.h"

namespace tarvik {
namespace {

using StreamPtr = CHandle<BffStream, BffStreamDelete>;

// The runs of one row, alternating from white.
std::vector<int> rowRuns(const uint8_t *row) {
    std::vector<int> runs;
    int colour = 0, run = 0;
    for (int x = 0; x < BFF_LINE_WIDTH; x++) {
        int dot = (row[x >> 3] >> (7 - (x & 7))) & 1;
        if (dot != colour) {
            // A row that starts black gets a white run of 0 first: three black dots, then white,
            // give 0, 3, 1725.
            runs.push_back(run);
            colour = dot;
            run = 0;
        }
        run++;
    }
    runs.push_back(run);
    return runs;
}

void reportInvalid(void *user, const char *message) { *static_cast<std::string *>(user) = message; }

}  // namespace

int pageBffAppend(FILE *out, const PageBitmap &page, int repeat, int32_t *pageSize) {
    StreamPtr s(BffStreamCreate());
    if (!s || BffStreamAddSop(s.get()) < 0) return -1;
    for (int y = 0; y < page.rows; y++) {
        std::vector<int> runs = rowRuns(page.row(y));
        int length = 0;
        // Runs from 128 up count two bytes, so 0, 3, 1725 make 1 + 1 + 2 = 4.
        for (int r : runs) length += r < 128 ? 1 : 2;
        for (int i = 0; i < repeat; i++) {
            if (BffStreamAddSol(s.get(), static_cast<uint16_t>(length)) < 0) return -1;
            for (int r : runs)
                if (BffStreamAddRun(s.get(), r) < 0) return -1;
        }
    }
    if (BffStreamAddEop(s.get()) < 0) return -1;
    int32_t size = BffStreamGetUsedSize(s.get());
    // *pageSize still holds the previous page's size here, and changes only once the write
    // succeeds.
    if (BffStreamUpdateSop(s.get(), *pageSize, size) < 0 || BffStreamWriteToFile(s.get(), out) < 0) return -1;
    *pageSize = size;
    return 0;
}

int pageBffFinish(FILE *out, int32_t lastPageSize, std::string *why) {
    StreamPtr eod(BffStreamCreate());
    if (!eod || BffStreamAddEod(eod.get(), lastPageSize) < 0 || BffStreamWriteToFile(eod.get(), out) < 0 ||
        fflush(out) != 0)
        return PAGE_BFF_WRITE_FAILED;
    // Validation reads from the start, so `out` must be open for reading too.
    rewind(out);
    return pageBffValidate(out, why) ? PAGE_BFF_OK : PAGE_BFF_INVALID;
}

bool pageBffValidate(FILE *file, std::string *why) {
    StreamPtr whole(BffStreamReadFromFile(file));
    // An unreadable file returns false with `why` left as it was.
    return whole && BffValidate(whole.get(), reportInvalid, why) == 0;
}

}  // namespace tarvik
