// The sending side's page sources, T.4 pages and T.434 blocks: the parameter records of their
// workers filled from the command, the worker made in the DCS step, the next page or block taken
// from it (waiting on timer 6 while the worker still codes it), the documents' results for the
// statuses, and the debug aid that damages a coded page.

#include <cstdio>
#include <cstring>

#include "runtime/my_malloc.h"
#include "t30/t30_int.h"

namespace tarvik {

namespace {

// With forDocuments false, the remote number and certificate stay at the empty values set by the
// reset below, since a stream that only carries the own certificate is not addressed to a
// recipient's key.
void fillCrypto(T30Instance *t, T434CryptoParams *crypto, bool forDocuments) {
    const T30Command &c = t->command;
    *crypto = {};
    crypto->rootCaChain = c.certificateOfRootCA;
    crypto->ownCertificate = c.localCertificate;
    crypto->privateKey = c.localPrivateRsaKey;
    crypto->privateKeyPassword = c.localPrivateRsaKeyPassword;
    crypto->securityMode = c.securityMode;
    if (forDocuments) {
        crypto->remotePartyNumber = c.remotePartyNumber;
        // Comes from an earlier polled reception in this session, where takeT434Rx stored it;
        // without such a poll nothing in that path has set it.
        crypto->remoteCertificate = t->session.remoteCertificate;
    }
}

// The command's documents as the records the T.434 job reads. The texts are copies: the job
// reads them on its thread while a later command of the job replaces the command record.
void listCommandDocs(T30Instance *t) {
    T434TxParams &p = t->workers.t434TxParams;
    const T30Command &c = t->command;
    // The old records go first, and the list head is reset with them, so an early return below
    // leaves an empty list and a count of 0 rather than links into freed memory.
    t30FreeTxParams(t);
    if (c.pdfFilesCount <= 0 || c.pdfFiles == nullptr) return;
    t->workers.txDocs =
        static_cast<T434DocDetails *>(MY_CALLOC(static_cast<size_t>(c.pdfFilesCount), sizeof(T434DocDetails)));
    if (t->workers.txDocs == nullptr) {
        t30Log(t, 0, "out of memory in %s", __func__);
        return;
    }
    // Set only once the array exists, because the freeing and status loops trust this count and
    // index txDocs without a null check.
    t->workers.txDocsCount = c.pdfFilesCount;
    for (int i = 0; i < t->workers.txDocsCount; i++) {
        const T434DocDetails &from = c.pdfFiles[i];
        T434DocDetails &to = t->workers.txDocs[i];
        t30Log(t, 1, "BFT: Add Tx File '%s'", from.realFilename != nullptr ? from.realFilename : "");
        // The list links the array elements themselves, so the array must stay in place until the
        // job is destroyed. t30DestroyWorkers keeps that order: first the job, then
        // t30FreeTxParams.
        t30CopyDoc(&to, from);
        (void)listInsertAtTail(&p.documents, &to);
    }
}

void prepareT434Tx(T30Instance *t) {
    T434TxParams &p = t->workers.t434TxParams;
    t30Log(t, 2, "Init T434 Tx, Loglevel=%d", t->command.debugT4);
    // The polled branch adds no documents and does not call listCommandDocs, so this reset is what
    // gives it an empty list.
    listInitHead(&p.documents, nullptr, nullptr, nullptr);
    p.folder = nullptr;
    if (t->session.pollMode == T30_POLL_SEND) {
        t30Log(t, 1, "BFT: generate T.434 stream containing own certificate");
        p.mode = 1;
        fillCrypto(t, &p.crypto, false);
    } else {
        listCommandDocs(t);
        p.folder = t->command.imagePath;
        t30Log(t, 1, "BFT: Add Tx File Path '%s'", p.folder);
        p.mode = 0;
        fillCrypto(t, &p.crypto, true);
    }
    p.logLevel = t->command.debugT4;
    p.dumpFolder = t->bftRxDumpPath;
    if (t->bftRxDumpPath != nullptr) t30Log(t, 1, "BFT: Add Tx File Save Path '%s'", t->bftRxDumpPath);
}

void prepareT4Tx(T30Instance *t) {
    const T30Command &c = t->command;
    T4TxParams &p = t->workers.t4TxParams;
    t30Log(t, 2, "Init T4 Tx, t4Mode=%d", t->session.t4Mode);
    // The path is built in the instance because the parameter record keeps a pointer to it; a
    // local buffer would be gone when this function returns.
    snprintf(t->bffPath, sizeof t->bffPath, "%s/%s", c.imagePath, c.bffFile);
    p = {};
    p.bffPath = t->bffPath;
    p.t4Mode = t->session.t4Mode;
    p.verticalResolution = t->session.fine ? 200 : 100;
    p.width = 1728;
    p.headerMode = c.header;
    p.idText = c.csid;
    p.headerText = c.infoText;
    p.dateText = c.infoTime;
    p.totalPages = c.totalPages;
    p.startPage = c.startPage;
    // Without ECM the peer needs every coded line to last its minimum scan time; with ECM the
    // frames carry the lines and the peer sets no such bound.
    p.minScanLineTime = t->session.ecmOn ? 0 : t->remote.minScanMs;
    // The rate turns the minimum scan time into a line length: 10 ms at 9600 bit/s is 96 bits.
    p.bitRate = t->session.rate;
    p.logLevel = c.debugT4;
}

// After the worker gave no page or block: its end, the status, DCN.
int endWithoutPage(T30Instance *t) {
    // Also clears the borrowed page or block pointer. With the worker pointer null, a later create
    // makes a new worker instead of returning early.
    t30Source(t).destroy(t);
    t->workers.txNextPending = T30_TX_NEXT_NONE;
    t->workers.txNextPolls = 0;
    sendT30Status(t, kT30TxEndError, kT30ErrNoPages);
    sendDcn(t);
    return T30_NEXT_ENDED;
}

// The worker still codes: poll again in 10 ms, within the bound.
int waitForWorker(T30Instance *t, int32_t pending) {
    // Checked before counting, so the full number of waits is granted and the next busy answer
    // ends the job. Each wait is one 10 ms timer run, which is how the log line gets its time.
    if (t->workers.txNextPolls >= T30_TX_NEXT_MAX_POLLS) {
        t30Log(t, 0, "The %s worker gave nothing within %d ms", t30Source(t).name,
               T30_TX_NEXT_MAX_POLLS * t30TimeoutsMs[T30_TIMER_PAGE_CONVERSION]);
        return endWithoutPage(t);
    }
    t->workers.txNextPolls++;
    // Remembers what the wait was for; taken and endWithoutPage set it back to none.
    t->workers.txNextPending = pending;
    startT30Timer(t, T30_TIMER_PAGE_CONVERSION);
    return T30_NEXT_WAIT;
}

// Resetting the poll count here makes the waiting bound apply to each page or block, not to the
// whole document.
void taken(T30Instance *t) {
    t->workers.txItemsTaken++;
    t->workers.txNextPending = T30_TX_NEXT_NONE;
    t->workers.txNextPolls = 0;
}

int nextBlock(T30Instance *t, int32_t pending) {
    // Read before taken raises the counter; it only selects the wording of the log.
    const bool first = t->workers.txItemsTaken == 0;
    const T434Block *block = nullptr;
    const int rc = t434ThreadTxGetEcmBlk(t->workers.t434Tx, &block);
    if (rc == T434_BLOCK_NEXT && block != nullptr) {
        t->workers.txBlock = block;
        t->workers.txBlockFinal = block->final;
        taken(t);
        t30Log(t, 1, "T434: Read block, size=%d", block->length);
        return T30_NEXT_READY;
    }
    // Cleared for the busy and error cases alike, so t434EcmData then yields null and length 0
    // instead of the previous block.
    t->workers.txBlock = nullptr;
    // Busy is worth polling only while a job exists; without one the answer could not change, so
    // it is handled as an error.
    if (rc == T434_BLOCK_BUSY && t->workers.t434Tx != nullptr) {
        if (t->workers.txNextPolls == 0) t30Log(t, 1, "T434: encoder still busy, waiting");
        const int result = waitForWorker(t, pending);
        if (result == T30_NEXT_ENDED)
            t30Log(t, 0, "%s", first ? "T434: No data in document!" : "T434: No more data in document!");
        return result;
    }
    t30Log(t, 0, "T434: Error in GetEcmBlk");
    return endWithoutPage(t);
}

int createT434Tx(T30Instance *t) {
    // A repeated call keeps the running job, and its parameter record is not rewritten while the
    // job's thread may be reading it.
    if (t->workers.t434Tx != nullptr) return 0;
    t30Log(t, 1, "Prepare T.434 BFT Tx");
    prepareT434Tx(t);
    TkLogHandle log;
    tkLogHandleCopy(&log, t->channel);
    t->workers.t434Tx = t434ThreadTxCreate(&t->workers.t434TxParams, &log);
    if (t->workers.t434Tx == nullptr) return -1;
    t30Log(t, 1, "T.434 thread created");
    return 0;
}

// The records in txDocs are left alone, so t30TxStatusDocs can still copy them; t30FreeTxParams
// releases them.
void destroyT434Tx(T30Instance *t) {
    t434ThreadTxDestroy(t->workers.t434Tx);
    t->workers.t434Tx = nullptr;
    t->workers.txBlock = nullptr;
}

void t434EcmData(const T30Instance *t, const uint8_t **data, int *length) {
    const T434Block *block = t->workers.txBlock;
    *data = block != nullptr ? block->data : nullptr;
    *length = block != nullptr ? block->length : 0;
}

void logT434EcmStart(T30Instance *t, int frames) { t30Log(t, 1, "Send %d T.434 ECM frames", frames); }

int createT4Tx(T30Instance *t) {
    if (t->workers.t4Tx != nullptr) return 0;
    prepareT4Tx(t);
    TkLogHandle log;
    tkLogHandleCopy(&log, t->channel);
    t->workers.t4Tx = t4ThreadTxCreate(&t->workers.t4TxParams, &log);
    return t->workers.t4Tx != nullptr ? 0 : -1;
}

void destroyT4Tx(T30Instance *t) {
    t4ThreadTxDestroy(t->workers.t4Tx);
    t->workers.t4Tx = nullptr;
    t->workers.txPage = nullptr;
}

int nextPage(T30Instance *t, int32_t pending) {
    const bool first = t->workers.txItemsTaken == 0;
    // The result may be null or one of two marker values, so it must not be dereferenced until all
    // three have been ruled out below.
    T4TxPage *page = t4ThreadTxGetNextPage(t->workers.t4Tx);
    // The worker has freed the page it handed out before.
    t->workers.txPage = nullptr;
    if (page == T4TX_PAGE_BUSY) {
        if (t->workers.txNextPolls == 0) t30Log(t, 0, "T.4 thread too slow!");
        const int result = waitForWorker(t, pending);
        if (result == T30_NEXT_ENDED) t30Log(t, 0, "%s", first ? "No page in document!" : "No next page in document!");
        return result;
    }
    if (page == nullptr) {
        t30Log(t, 0, "%s", first ? "No page in document!" : "No next page in document!");
        return endWithoutPage(t);
    }
    if (page == T4TX_PAGE_FAILED) {
        t30Log(t, 0, "T.4 encoding error!");
        return endWithoutPage(t);
    }
    t->workers.txPage = page;
    // Number and last-page flag are copied because they are still needed once txPage has been
    // cleared; logT4EcmStart reads the number from here.
    t->workers.txPageNumber = page->pageNumber;
    t->workers.txPageLast = page->lastPage;
    taken(t);
    t30Log(t, 1, "T4 Page number %d size %d", page->pageNumber, page->byteLength);
    // Runs once per fetched page and after txPage is set, since it works on that pointer. A second
    // run on the same page would undo the damage, as XOR with the same value restores the byte.
    injectEncodingErrorsForDebugging(t);
    return T30_NEXT_READY;
}

void t4EcmData(const T30Instance *t, const uint8_t **data, int *length) {
    const T4TxPage *page = t->workers.txPage;
    *data = page != nullptr ? page->bytes : nullptr;
    *length = page != nullptr ? page->byteLength : 0;
}

void logT4EcmStart(T30Instance *t, int frames) {
    t30Log(t, 1, "Send %d ECM frames (new page) Page %d", frames, t->workers.txPageNumber);
}

}  // namespace

// t30UseBft chooses between this table and t30T434Source. The slots are called without a null
// check, so each must be filled. The create entry runs prepare itself.
const T30PageSource t30T4Source = {
    .name = "T.4",
    .ecmFirst = T30_ECM_NEW_PAGE,
    .prepare = prepareT4Tx,
    .create = createT4Tx,
    .next = nextPage,
    .destroy = destroyT4Tx,
    .ecmData = t4EcmData,
    .logEcmStart = logT4EcmStart,
};

const T30PageSource t30T434Source = {
    .name = "T.434",
    .ecmFirst = T30_ECM_NEW_BLOCK,
    .prepare = prepareT434Tx,
    .create = createT434Tx,
    .next = nextBlock,
    .destroy = destroyT434Tx,
    .ecmData = t434EcmData,
    .logEcmStart = logT434EcmStart,
};

// Not to be called for documents while a T.434 job runs: prepare frees the records that the job's
// thread reads.
void prepareT4TxParams(T30Instance *t) { t30Source(t).prepare(t); }

int t30CreateTxWorker(T30Instance *t) { return t30Source(t).create(t); }

// On T30_NEXT_ENDED the worker is already destroyed and the error status and DCN are sent, so the
// caller has nothing left to close. On T30_NEXT_WAIT timer 6 is running and the call has to be
// repeated.
int t30NextPage(T30Instance *t, int32_t pending) { return t30Source(t).next(t, pending); }

void injectEncodingErrorsForDebugging(T30Instance *t) {
    T4TxPage *page = t->workers.txPage;
    // A forceBadPage of 0 means off; any other value selects the single page with that number.
    if (t->forceBadPage == 0 || page == nullptr || page->byteLength <= 0 || page->bytes == nullptr ||
        page->pageNumber != t->forceBadPage)
        return;
    t30Log(t, 1, "injecting encoding errors into page %d", page->pageNumber);
    // About ten damaged places spread over the page; a page too short for that (fewer than ten
    // lines, or fewer bytes than a tenth of its lines) is damaged in every byte.
    const int tenths = page->lineCount / 10;
    // The step is the average size of ten coded lines. With 1100 lines and 33000 bytes, tenths is
    // 110 and the step 300, so 110 bytes are damaged.
    int step = tenths > 0 ? page->byteLength / tenths : 1;
    // With fewer bytes than tenths, such as 100 bytes and 1100 lines, the division gives 0 and the
    // loop would never advance.
    if (step < 1) step = 1;
    for (int i = 0; i < page->byteLength; i += step) page->bytes[i] ^= 0x55;
}

void t30TxStatusDocs(T30Instance *t) {
    // Comes before the copying, so that whatever the job updates in the records is included in the
    // status.
    t434ThreadTxUpdateDocList(t->workers.t434Tx, &t->workers.t434TxParams);
    T30Status &s = t->status;
    // A list already attached to the status is kept; allocating again would lose the first one.
    if (t->workers.txDocsCount == 0 || s.pdfFiles != nullptr) return;
    s.pdfFiles =
        static_cast<T434DocDetails *>(MY_CALLOC(static_cast<size_t>(t->workers.txDocsCount), sizeof(T434DocDetails)));
    if (s.pdfFiles == nullptr) {
        t30Log(t, 0, "out of memory in %s", "sendT30Status");
        return;
    }
    // The texts are duplicated, so the status list stays valid after t30FreeTxParams has freed the
    // job's records.
    for (int i = 0; i < t->workers.txDocsCount; i++) t30CopyDoc(&s.pdfFiles[i], t->workers.txDocs[i]);
    s.pdfFilesCount = t->workers.txDocsCount;
}

// Call only when no T.434 job is using the records. The list head is reset first because its links
// point into the array freed below, and each record's texts go before the array that holds their
// pointers.
void t30FreeTxParams(T30Instance *t) {
    listInitHead(&t->workers.t434TxParams.documents, nullptr, nullptr, nullptr);
    for (int i = 0; i < t->workers.txDocsCount; i++) t30FreeDocTexts(&t->workers.txDocs[i]);
    MY_FREE(t->workers.txDocs);
    t->workers.txDocs = nullptr;
    // With the count at 0 a repeated call walks no records, and t30TxStatusDocs returns early.
    t->workers.txDocsCount = 0;
}

}  // namespace tarvik
