#pragma once
// The transmit page worker: checks the BFF file of a fax to send and codes its pages one at a
// time, one page ahead of need, on libuv's worker pool: read the page, merge the page header
// line, code it in MH, MR or MMR, and keep the coded bytes until the fax protocol asks for them.
//
//   t4ThreadTxCreate ---> job for page n (pool) ---> done (loop): page n in the list
//   t4ThreadTxGetNextPage: hands page n out, queues the job for page n + 1 unless n was the last
//   ... T4TX_PAGE_BUSY while the job runs, NULL after the last page, T4TX_PAGE_FAILED once after a
//   failed job
//   t4ThreadTxDestroy: at once, or when the running job returns
//
// Create, GetNextPage and Destroy are called on the loop thread. The job logs through the
// worker's copy of the log settings; its lines are written by the loop thread.

#include <cstdint>

#include "engine/tk_log.h"
#include "faxdoc/t4_params.h"
#include "runtime/list.h"

namespace tarvik {

// One coded page. It belongs to the worker and stays valid until the next GetNextPage or the
// Destroy.
struct T4TxPage {
    T4TxPage *next;  // links of the worker's page list
    T4TxPage *prev;
    const T4TxParams *params;  // the worker's copy
    int32_t pageNumber;        // in the file, from 1
    int32_t lastPage;          // 1 when the file holds no page after this one
    int32_t lineCount;         // lines coded
    int32_t k;                 // coding mode (0 MH, 1 MMR, 2 MR)
    int32_t byteLength;
    uint8_t *bytes;  // first bit sent in the most significant bit; ends with the end of page
};

struct t4ThreadTxContext;

// GetNextPage's answers besides a page and NULL (no more pages).
inline T4TxPage *const T4TX_PAGE_BUSY = reinterpret_cast<T4TxPage *>(-1);    // the job still runs
inline T4TxPage *const T4TX_PAGE_FAILED = reinterpret_cast<T4TxPage *>(-2);  // the last job failed

// A new worker with the job for the first page queued, or NULL (logged): the file cannot be
// opened or read, is not a valid BFF document, or the job cannot be queued. `log` (NULL: as
// without a channel) is copied.
[[nodiscard]] t4ThreadTxContext *t4ThreadTxCreate(const T4TxParams *params, const TkLogHandle *log);
// The next coded page, T4TX_PAGE_BUSY, T4TX_PAGE_FAILED (also for NULL) or NULL. Frees the page
// handed out before.
[[nodiscard]] T4TxPage *t4ThreadTxGetNextPage(t4ThreadTxContext *context);
// Ends the worker; its pages are freed with it. NULL is ignored.
void t4ThreadTxDestroy(t4ThreadTxContext *context);

}  // namespace tarvik
