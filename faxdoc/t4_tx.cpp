/*
 * Prepares the pages of a BFF file for sending, one page ahead of the caller. Create reads and
 * checks the whole file and queues a job for the first page; the job codes one page into bytes,
 * its completion moves the result to the page list, and GetNextPage hands it out and queues the
 * job for the following page unless it was the last. Since a job is queued only as a page is
 * taken, the list holds one page at most. The context is freed through the job's release, so
 * Destroy only ends the job.
 */
#include "faxdoc/t4_tx.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/tk_job.h"
#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"
#include "faxdoc/header_line.h"
#include "faxdoc/page_dump.h"
#include "faxdoc/t4_encode.h"
#include "runtime/log.h"
#include "runtime/my_malloc.h"
#include "runtime/utf8fs.h"

namespace tarvik {

// While the job runs (tkJobBusy) only the work touches pageNumber, prepared, errorCode,
// errorText and file; the loop thread reads them in the completion or later.
struct t4ThreadTxContext {
    TkJob *job;
    T4TxParams params;
    ListHead pages;        // coded pages not yet handed out
    T4TxPage *handedOut;   // the page handed out last
    T4TxPage *prepared;    // the page of the job that ran last
    int32_t pageNumber;    // of the page being or last prepared
    int32_t status;        // libuv's status of the last job
    int32_t errorCode;     // of the last job: 0 or T4TX_ERR_*
    FILE *file;            // open for the worker's life
    TkLogHandle log;
    // Empty means nothing to log: a failed job fills it, and the completion logs and empties it.
    char errorText[1024];
};

namespace {

enum {
    T4TX_ERR_NOT_OPEN = -1,
    T4TX_ERR_READ = -2,
    T4TX_ERR_ENCODE = -3,
    T4TX_ERR_PAGE_ALLOC = -4,
    T4TX_ERR_DATA_ALLOC = -5,
};

void freePage(T4TxPage *page) {
    if (page == nullptr) return;
    if (page->bytes != nullptr) my_free(page->bytes, __func__, __LINE__);
    my_free(page, __func__, __LINE__);
}

// Frees the worker: once no job runs (the job's release, or Destroy on an idle worker).
void t4TxDestroy(void *user) {
    // Create also comes here when no job could be made, with the file still null and the list
    // empty.
    auto *c = static_cast<t4ThreadTxContext *>(user);
    if (c->file != nullptr) fclose(c->file);
    freePage(c->prepared);
    freePage(c->handedOut);
    while (auto *p = static_cast<T4TxPage *>(listRemoveFirst(&c->pages))) freePage(p);
    // Pairs with the placement new in Create: the memory comes from my_calloc, so delete must not
    // be used.
    c->~t4ThreadTxContext();
    my_free(c, __func__, __LINE__);
}

void logValidation(void *user, const char *message) {
    auto *c = static_cast<t4ThreadTxContext *>(user);
    tkJobLog(c->job, TK_LOG_PAGE, 0, "(t4ThreadTxContext) bff validate: %s.", message);
}

// The page as a one-page BFF file: SOP, the page's lines and EOP, EOD.
void dumpBffPage(TkJob *job, BffStream *page, int pageNumber) {
    char name[64], path[4200];
    snprintf(name, sizeof name, "debugTxPage-%d.bff", pageNumber);
    FILE *f = openDumpFile(name, path, sizeof path);
    if (f == nullptr) return;
    // Both offsets are this one distance seen from either end: with 1000 bytes used it is 1000 +
    // BFF_SOP_SIZE, forward from the start record to the end record and, negated, back again; -1
    // stands where there is no neighbour.
    int32_t size = BffStreamGetUsedSize(page) + BFF_SOP_SIZE;
    uint8_t sop[BFF_SOP_SIZE] = {0xFF, 0xFE};
    setOffset(sop + 2, -1);
    setOffset(sop + 6, size);
    uint8_t eod[BFF_SOP_SIZE] = {0xFF, 0xFE};
    setOffset(eod + 2, -size);
    setOffset(eod + 6, -1);
    bool ok = fwrite(sop, 1, sizeof sop, f) == sizeof sop && BffStreamWriteToFile(page, f) == 0 &&
              fwrite(eod, 1, sizeof eod, f) == sizeof eod;
    if (fclose(f) == 0 && ok) tkJobLog(job, TK_LOG_PAGE, 0, "(%s) created dump file %s.", "t4TxWorkFn", path);
}

void dumpCodedPage(TkJob *job, const T4TxPage *page) {
    char name[64], path[4200];
    snprintf(name, sizeof name, "debugTxPage-%d.%s", page->pageNumber, kFactorToString(page->k));
    FILE *f = openDumpFile(name, path, sizeof path);
    if (f == nullptr) return;
    bool ok = fwrite(page->bytes, 1, static_cast<size_t>(page->byteLength), f) == static_cast<size_t>(page->byteLength);
    if (fclose(f) == 0 && ok) tkJobLog(job, TK_LOG_PAGE, 0, "(%s) created dump file %s.", "t4TxWorkFn", path);
}

// Codes the page; 0 or a T4TX_ERR_* code, the error text set.
int codePage(TkJob *job, t4ThreadTxContext *c) {
    const T4TxParams &p = c->params;
    if (c->file == nullptr) {
        snprintf(c->errorText, sizeof c->errorText, "(%s) error while accessing file %s, not opened.", "t4TxWorkFn",
                 p.bffPath);
        return T4TX_ERR_NOT_OPEN;
    }
    // Create stores the start page less one, so a startPage of 3 leaves 2 there and this makes 3;
    // 0 or below begins at page 1.
    int n = ++c->pageNumber;

    BffStream *header = nullptr;
    int mergeMode = BFF_MERGE_BLANK_MARGIN;
    if (p.headerMode >= 1 && p.headerMode <= 3) {
        header = printHeaderToBffStream(&p, n);
        // Header modes 1 to 3 become merge modes 0 to 2; any other mode adds no header and keeps
        // BFF_MERGE_BLANK_MARGIN.
        mergeMode = p.headerMode - 1;
    }
    int last = 0;
    BffStream *page = BffStreamCreateFromFile(c->file, n, &last, header, mergeMode);
    BffStreamDelete(header);
    if (page == nullptr) {
        snprintf(c->errorText, sizeof c->errorText, "(%s) error while reading page %d from %s.", "t4TxWorkFn", n,
                 p.bffPath);
        return T4TX_ERR_READ;
    }
    if (p.logLevel > 2) dumpBffPage(job, page, n);

    BitStream *bits = BitStreamCreate(1, 1);
    int k = getK(p.t4Mode);
    logLibCompatFmt("(%s) encode page %d %s\n", "t4TxWorkFn", n, last ? "(last)" : "");
    int lineStep = p.verticalResolution == 100 ? 2 : 1;
    // The fewest bits a coded line may take: a time of 20 and a rate of 14400 give 288. The
    // product is made in 64 bits and then held to 0..INT32_MAX, so the cast to int below loses
    // nothing.
    int64_t minLineBits = static_cast<int64_t>(p.minScanLineTime) * p.bitRate / 1000;
    if (minLineBits < 0) minLineBits = 0;
    if (minLineBits > INT32_MAX) minLineBits = INT32_MAX;
    int lines = 0;
    // Without a bit stream an error code takes the place of the encoder's result, so that the page
    // is still freed and one failure path serves both cases.
    int rc = bits == nullptr ? T4E_OUTPUT_CHUNK
                             : T4Encode(page, bits, k, p.width, lineStep, static_cast<int>(minLineBits), 0, &lines);
    BffStreamDelete(page);
    if (rc < 0) {
        BitStreamDelete(bits);
        snprintf(c->errorText, sizeof c->errorText, "(%s) T.4/T.6 encoding failed on page %d from %s.", "t4TxWorkFn",
                 n, p.bffPath);
        return T4TX_ERR_ENCODE;
    }

    auto *out = static_cast<T4TxPage *>(my_calloc(1, sizeof(T4TxPage), __func__, __LINE__));
    if (out == nullptr) {
        BitStreamDelete(bits);
        snprintf(c->errorText, sizeof c->errorText, "(%s) page struct allocation failed on page %d from %s.",
                 "t4TxWorkFn", n, p.bffPath);
        return T4TX_ERR_PAGE_ALLOC;
    }
    out->pageNumber = n;
    // Rounds up to whole bytes: 17 bits need 3.
    int32_t length = (BitStreamGetNumUsedBits(bits) + 7) / 8;
    BitStreamSeekSet(bits, 0);
    // An empty page still asks for one byte, so that null can only mean a failed allocation.
    out->bytes = static_cast<uint8_t *>(my_malloc(static_cast<size_t>(length > 0 ? length : 1), __func__, __LINE__));
    if (out->bytes == nullptr) {
        my_free(out, __func__, __LINE__);
        BitStreamDelete(bits);
        snprintf(c->errorText, sizeof c->errorText, "(%s) page data allocation failed on page %d from %s.",
                 "t4TxWorkFn", n, p.bffPath);
        return T4TX_ERR_DATA_ALLOC;
    }
    out->byteLength = BitStreamGetBytes(bits, out->bytes, length);
    BitStreamDelete(bits);
    // Points into the context, so it must not be followed once the worker is gone.
    out->params = &c->params;
    out->lastPage = last;
    out->lineCount = lines;
    out->k = k;
    if (p.logLevel > 2) dumpCodedPage(job, out);
    c->prepared = out;
    return 0;
}

void t4TxWorkFn(TkJob *job, void *user) {
    auto *c = static_cast<t4ThreadTxContext *>(user);
    c->prepared = nullptr;
    c->errorCode = codePage(job, c);
}

void t4TxAfterWorkFn(TkJob *job, void *user, int status) {
    auto *c = static_cast<t4ThreadTxContext *>(user);
    c->status = status;
    if (c->prepared != nullptr) {
        listInsertAtTail(&c->pages, c->prepared);
        c->prepared = nullptr;
    } else if (c->errorText[0] != '\0') {
        tkJobLog(job, TK_LOG_PAGE, 0, "(%s) %s.", "t4TxAfterWorkFn", c->errorText);
        c->errorText[0] = '\0';
    }
}

}  // namespace

t4ThreadTxContext *t4ThreadTxCreate(const T4TxParams *params, const TkLogHandle *log) {
    TkLogHandle handle;
    if (log != nullptr) handle = *log;
    else tkLogHandleCopy(&handle, nullptr);
    const char *path = params != nullptr && params->bffPath != nullptr ? params->bffPath : "";
    void *memory = params != nullptr ? my_calloc(1, sizeof(t4ThreadTxContext), __func__, __LINE__) : nullptr;
    if (memory == nullptr) {
        tkLogHandle(&handle, TK_LOG_PAGE, 0, "(%s) could not allocate %d bytes of memory (file %s).", __func__,
                    static_cast<int>(sizeof(t4ThreadTxContext)), path);
        return nullptr;
    }
    auto *c = new (memory) t4ThreadTxContext{};
    // Must precede tkJobCreate: its failure path runs t4TxDestroy, which walks this list.
    listInitHead(&c->pages, nullptr, nullptr, nullptr);
    c->params = *params;
    c->log = handle;
    c->pageNumber = params->startPage > 0 ? params->startPage - 1 : 0;
    // Made before the file is checked, because logValidation and the failure message log through
    // the job.
    c->job = tkJobCreate(&handle, t4TxWorkFn, t4TxAfterWorkFn, t4TxDestroy, c);
    if (c->job == nullptr) {
        t4TxDestroy(c);
        return nullptr;
    }

    const char *failure = nullptr;
    // Read-only: a file the engine may not write must still be sendable.
    c->file = utf8fopen(path, "rb");
    BffStream *whole = nullptr;
    if (c->file == nullptr) {
        failure = "(%s) could not open %s for reading.";
    } else if ((whole = BffStreamReadFromFile(c->file)) == nullptr) {
        failure = "(%s) could not read bff stream from  %s.";
    } else {
        // The same FILE serves the jobs, so the position goes back to the start first; once
        // tkJobStart succeeds, the file belongs to the work.
        rewind(c->file);
        int invalid = BffValidate(whole, logValidation, c);
        BffStreamDelete(whole);
        if (invalid != 0) failure = "(%s) illegal bff file %s.";
        else if (tkJobStart(c->job) != TK_JOB_OK) failure = "(%s) could not queue work for %s.";
    }
    if (failure != nullptr) {
        tkJobLog(c->job, TK_LOG_PAGE, 0, failure, __func__, path);
        tkJobDestroy(c->job);  // idle: frees the context through t4TxDestroy
        return nullptr;
    }
    return c;
}

T4TxPage *t4ThreadTxGetNextPage(t4ThreadTxContext *c) {
    if (c == nullptr) return T4TX_PAGE_FAILED;
    // The previous page is freed even when the answer is busy, so the caller must be done with it
    // before each call.
    freePage(c->handedOut);
    c->handedOut = nullptr;
    if (tkJobBusy(c->job)) return T4TX_PAGE_BUSY;
    auto *page = static_cast<T4TxPage *>(listRemoveFirst(&c->pages));
    if (page == nullptr) {
        // Null ends the sequence: it is returned after the last page, and also on calls after a
        // failure was reported.
        if (c->errorCode == 0) return nullptr;
        c->errorCode = 0;  // reported once
        return T4TX_PAGE_FAILED;
    }
    c->handedOut = page;
    if (!page->lastPage) {
        logLibCompatFmt("queue work\n");
        if (tkJobStart(c->job) != TK_JOB_OK) {
            // The page handed out stays good; the following one is reported missing when asked for.
            snprintf(c->errorText, sizeof c->errorText, "(%s) error while reading page %d from %s.",
                     "t4ThreadTxGetNextPage", c->pageNumber + 1, c->params.bffPath);
            tkJobLog(c->job, TK_LOG_PAGE, 0, "%s", c->errorText);
            c->errorText[0] = '\0';
            // Makes the next call return T4TX_PAGE_FAILED, though no job ran to set the code.
            c->errorCode = T4TX_ERR_READ;
        }
    }
    return page;
}

void t4ThreadTxDestroy(t4ThreadTxContext *c) {
    if (c == nullptr) return;
    // The context is freed by t4TxDestroy when the job is released, so neither c nor the page
    // handed out last may be used after this.
    tkJobDestroy(c->job);
}

}  // namespace tarvik
