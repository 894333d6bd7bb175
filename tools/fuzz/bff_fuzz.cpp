// Fuzzes the reading of a BFF document to send: the transmit page worker reads the file, checks
// it with the validator and codes it page by page (header line merged, MH, MR or MMR), as
// "faxSend" has it done. The document is checked with the validator here too: one it finds valid
// must be taken by the worker, and coded to its end without a failed page when every page's next
// page pointer is given (the validator lets a pointer of 0 pass unchecked, which the reader
// cannot follow, and takes a document that is only an EOD, which has no page to read).
//
// The first octet: bits 0-1 the coding (0 MH, 1 MR, 2 and 3 MMR), bit 2 standard resolution,
// bits 3-4 the header mode (0 none, 1 in the blank margin, 2 over the top lines, 3 above the
// page), bit 5 starting at page 2. The rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "faxdoc/bff.h"
#include "faxdoc/t4_tx.h"
#include "tools/fuzz/layer_bench.h"

using namespace tarvik;
using namespace tarvik::fuzz;

namespace {

// 1 for a valid document, 0 for an invalid one, -1 when there is nothing to read.
int validate(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    BffStream *whole = BffStreamReadFromFile(f);
    fclose(f);
    if (whole == nullptr) return -1;
    const int valid = BffValidate(whole, nullptr, nullptr) == 0 ? 1 : 0;
    BffStreamDelete(whole);
    return valid;
}

// The pages of a valid document when every SOP before its EOD has a next page pointer, else -1.
int pagesOf(const uint8_t *bytes, size_t size) {
    size_t at = 0;
    for (int pages = 0;; pages++) {
        if (size - at < BFF_SOP_SIZE) return -1;
        const uint8_t *n = bytes + at + 6;
        const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(n[0]) << 24 | n[1] << 16 | n[2] << 8 | n[3]);
        if (next == -1) return pages;
        if (next <= 0) return -1;
        at += static_cast<size_t>(next);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    benchInit({});
    TrackedBlocks tracked;
    const uint8_t options = data[0];
    const std::string path = benchWriteFile("doc.bff", {data + 1, size - 1});
    const int valid = validate(path);
    const int pages = valid == 1 ? pagesOf(data + 1, size - 1) : -1;

    T4TxParams p{};
    p.bffPath = path.c_str();
    p.t4Mode = (options & 3) == 3 ? 2 : options & 3;
    p.verticalResolution = (options & 4) ? 100 : 200;
    p.width = BFF_LINE_WIDTH;
    p.headerMode = (options >> 3) & 3;
    p.idText = "+49 30 1234567";
    p.headerText = "Fuzz \xC3\xA4\xC3\xB6\xC3\xBC";
    p.dateText = "2026-01-02 03:04";
    p.startPage = (options & 32) ? 2 : 1;
    p.minScanLineTime = 10;
    p.bitRate = 14400;
    t4ThreadTxContext *worker = t4ThreadTxCreate(&p, nullptr);
    if (worker == nullptr) {
        if (valid == 1) benchFail("a valid document is refused");
    } else {
        if (valid != 1) benchFail("a document that is not valid is taken");
        for (int coded = 0; coded < 64;) {
            T4TxPage *page = t4ThreadTxGetNextPage(worker);
            if (page == T4TX_PAGE_BUSY) {
                benchRunLoop();
                continue;
            }
            if (page == T4TX_PAGE_FAILED) {
                if (p.startPage + coded <= pages) benchFail("a page of a valid document fails");
                break;
            }
            if (page == nullptr || page->lastPage) break;
            coded++;
        }
        t4ThreadTxDestroy(worker);
    }
    benchEnd();
    return 0;
}
