#pragma once
// The receive page worker: the received data of each page decoded on libuv's pool, appended to
// the reception's BFF file, coded again in MH and added to a PDF/A-1b document beside it, with
// the page's statistics for the fax protocol to judge the page by.
//
// Per page, on the loop thread: BeginPage, AddData for each block received, ProcessPage at the
// end of the page, then GetPageStats until it returns 0 (-1 while the job runs). Destroy at the
// end: the BFF file gets its end marker and the PDF its trailer, or both files are removed when
// no page was stored.
//
// Each page's data go into a bit stream of their own, so data of the next page can never join
// a page being processed.

#include <cstdint>

#include "engine/tk_log.h"
#include "faxdoc/t4_params.h"

namespace tarvik {

// The statistics of the last processed page.
struct T4PageStats {
    const T4RxParams *params;       // the worker's copy
    int32_t pageNumber;             // pages processed so far: the page these figures belong to
    int32_t totalLines;             // decoded lines; -1 while no decoder result is there
    int32_t errorLines;             // -1 likewise
    int32_t maxConsecutiveErrors;   // -1 likewise
    int32_t rtcReceived;            // 0 or 1
    int32_t decoderResult;          // 0, or the negative result of a failed decode
    int32_t conversionTime;         // ms of the whole page job
    int32_t pageStored;             // 1 when the page is in the BFF file; 0 when it failed to decode or be written
};

struct t4ThreadRxContext;

// A new worker with the BFF file created or truncated (and the PDF beside it when the file name
// ends in ".bff"), or NULL (logged when a file cannot be made). Each name must hold a regular
// file or nothing: a symbolic link there is never followed, and a folder, FIFO or device makes
// the creation fail; with params->newFiles any file there does. Nor is a link followed at a
// folder below params->folderLength: the files stay in that folder. `log` (NULL: as without a
// channel) is copied. NULL without a log line for a folderLength beyond the path.
[[nodiscard]] t4ThreadRxContext *t4ThreadRxCreate(const T4RxParams *params, const TkLogHandle *log);
// Appends received bytes to the page; 0, or -1 for NULL, while busy, for count 0 or no memory.
[[nodiscard]] int t4ThreadRxAddData(t4ThreadRxContext *context, const uint8_t *bytes, int count);
// Queues the page's job: 0, or -1 for NULL, while busy, without data or when it cannot be queued.
[[nodiscard]] int t4ThreadRxProcessPage(t4ThreadRxContext *context);
// Drops the collected bytes and resets the statistics for a new page; 0, or -1 for NULL or busy.
int t4ThreadRxBeginPage(t4ThreadRxContext *context);
// Copies the statistics; 0, or -1 for NULL arguments or while busy.
[[nodiscard]] int t4ThreadRxGetPageStats(t4ThreadRxContext *context, T4PageStats *stats);
// Ends the worker: at once, or when the running job returns. NULL is ignored.
void t4ThreadRxDestroy(t4ThreadRxContext *context);

// The PDF path of a BFF path: the file name's ".bff" suffix becomes ".pdf"; NULL when the file
// name does not end in ".bff" (or is only that). Freed with my_free.
[[nodiscard]] char *pdfFileName(const char *bffPath);

}  // namespace tarvik
