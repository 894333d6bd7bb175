#include "faxdoc/t4_rx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/tk_job.h"
#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"
#include "faxdoc/page_dump.h"
#include "faxdoc/pdf_writer.h"
#include "faxdoc/t4_decode.h"
#include "faxdoc/t4_encode.h"
#include "runtime/my_malloc.h"
#include "runtime/time.h"
#include "runtime/utf8fs.h"

namespace tarvik {

// While the job runs (tkJobBusy) only the work touches jobBits, the files, the document, the
// statistics and the counters; the loop thread keeps to `collecting`.
struct t4ThreadRxContext {
    TkJob *job;
    T4RxParams params;
    char *bffPath;  // own copies: a deferred destroy may outlive the caller's record
    char *pdfPath;  // NULL without a PDF
    // The folder both files are in, reached without a link below the caller's folder, and their
    // names in it: a file that is removed again goes from there, not from a path that a link may
    // by then lead elsewhere.
    int folder = -1;
    const char *bffName;  // inside bffPath
    const char *pdfName;  // inside pdfPath
    FILE *bff;
    FILE *pdf;
    PdfWriterDocument *document;
    BitStream *collecting;  // the bytes of the page being received (loop thread)
    int32_t collectedBytes;
    BitStream *jobBits;     // the page being processed, handed to the job by ProcessPage
    T4PageStats stats;
    int32_t pagesProcessed;
    int32_t status;         // libuv's status of the last job
    int32_t lastPageSize;   // of the last page written to the BFF file
    int32_t pagesWritten;
    TkLogHandle log;
};

namespace {

void resetStats(t4ThreadRxContext *c) {
    c->stats = T4PageStats{};
    c->stats.params = &c->params;
    c->stats.pageNumber = c->pagesProcessed;
    c->stats.totalLines = c->stats.errorLines = c->stats.maxConsecutiveErrors = -1;
}

struct DumpTarget {
    FILE *file;
    bool ok;
};

void dumpChunk(void *user, const uint8_t *buffer, int32_t usedBits) {
    auto *t = static_cast<DumpTarget *>(user);
    size_t n = static_cast<size_t>((usedBits + 7) / 8);
    if (fwrite(buffer, 1, n, t->file) != n) t->ok = false;
}

void dumpReceived(TkJob *job, const t4ThreadRxContext *c) {
    char name[64], path[4200];
    snprintf(name, sizeof name, "debugRxPage-%d.%s", c->pagesProcessed, kFactorToString(getK(c->params.t4Mode)));
    FILE *f = openDumpFile(name, path, sizeof path);
    if (f == nullptr) return;
    DumpTarget t{f, true};
    BitStreamForEachChunk(c->jobBits, dumpChunk, &t);
    if (fclose(f) == 0 && t.ok) tkJobLog(job, TK_LOG_PAGE, 0, "(%s) created dump file %s.", "t4RxWorkFn", path);
}

// Writes a page stream to a new dump file; the path on success, else "".
bool dumpPage(BffStream *page, const char *name, char *path, size_t pathSize) {
    FILE *f = openDumpFile(name, path, pathSize);
    if (f == nullptr) return false;
    bool ok = BffStreamWriteToFile(page, f) == 0;
    return fclose(f) == 0 && ok;
}

// Appends the page (SOP to EOP) to the BFF file; a failed write is taken back, so the file
// stays a sequence of whole pages.
bool storePage(t4ThreadRxContext *c, BffStream *page) {
    int32_t size = BffStreamGetUsedSize(page);
    if (BffStreamUpdateSop(page, c->lastPageSize, size) != 0) return false;
    off_t at = ftello(c->bff);
    if (at >= 0 && BffStreamWriteToFile(page, c->bff) == 0 && fflush(c->bff) == 0) {
        c->lastPageSize = size;
        return true;
    }
    clearerr(c->bff);
    if (at >= 0 && ftruncate(fileno(c->bff), at) == 0) fseeko(c->bff, at, SEEK_SET);
    return false;
}

// The page again in MH for the PDF; a standard-resolution page with every other line, so the
// PDF holds the lines as received.
void addPdfPage(TkJob *job, t4ThreadRxContext *c, BffStream *page) {
    const T4RxParams &p = c->params;
    BitStream *bits = BitStreamCreate(1, 1);
    int lines = 0;
    int rc = bits == nullptr ? T4E_OUTPUT_CHUNK
                             : T4Encode(page, bits, T4_K_MH, p.width, p.verticalResolution == 100 ? 2 : 1, 0, 0,
                                        &lines);
    if (rc < 0) {
        tkJobLog(job, TK_LOG_PAGE, 0, "(%s) Fatal error (%d) ocurred during MH encoding for PDF file.", "t4RxWorkFn",
                 rc);
        char path[4200];
        if (p.logLevel > 1 && dumpPage(page, "pdfSaveError.bff", path, sizeof path))
            tkJobLog(job, TK_LOG_PAGE, 0, "(%s) created file %s.", "t4RxWorkFn", path);
        BitStreamDelete(bits);
        return;
    }
    int32_t length = (BitStreamGetNumUsedBits(bits) + 7) / 8;
    auto *bytes = static_cast<uint8_t *>(my_malloc(static_cast<size_t>(length > 0 ? length : 1), __func__, __LINE__));
    BitStreamSeekSet(bits, 0);
    int32_t got = bytes != nullptr ? BitStreamGetBytes(bits, bytes, length) : 0;
    if (bytes == nullptr ||
        PdfCCITTImage(c->document, 0, p.verticalResolution == 200 ? 1 : 0, p.width, lines, bytes, got) != 0)
        tkJobLog(job, TK_LOG_PAGE, 0, "(%s) Fatal error ocurred during PdfCCITTImage.", "t4RxWorkFn");
    my_free(bytes, __func__, __LINE__);
    BitStreamDelete(bits);
}

void t4RxWorkFn(TkJob *job, void *user) {
    auto *c = static_cast<t4ThreadRxContext *>(user);
    const T4RxParams &p = c->params;
    if (c->jobBits == nullptr) {
        tkJobLog(job, TK_LOG_PAGE, 0, "(%s) no T.4 bitstream for file %s.", "t4RxWorkFn", c->bffPath);
        return;
    }
    resetStats(c);
    if (p.logLevel > 2) dumpReceived(job, c);
    if (c->bff == nullptr) {
        tkJobLog(job, TK_LOG_PAGE, 0, "(%s) could not open %s.", "t4RxWorkFn", c->bffPath);
        return;
    }
    timeval start = gettime();
    c->pagesProcessed++;

    T4DecodeLimits limits = T4_DECODE_DEFAULT_LIMITS;
    if (p.maxPageBytes > 0) limits.maxBytes = p.maxPageBytes;
    if (p.maxPageLines > 0) limits.maxLines = p.maxPageLines;
    int repeat = p.verticalResolution == 100 ? 2 : 1;
    int total = -1, errors = -1, consecutive = -1, rtc = 0;
    BffStream *page = BffStreamCreate();
    int rc = page == nullptr ? T4D_RESULT_FAILED
                             : T4DecodeLimited(c->jobBits, page, getK(p.t4Mode), p.width, repeat, &limits, &total,
                                               &errors, &consecutive, &rtc);
    if (rc < 0) {
        c->stats.decoderResult = rc;
        tkJobLog(job, TK_LOG_PAGE, 0, "(%s) T4Decode returned error code %d", "t4RxWorkFn", rc);
    } else {
        if (storePage(c, page)) {
            c->pagesWritten = 1;
            c->stats.pageStored = 1;
        } else {
            tkJobLog(job, TK_LOG_PAGE, 0, "(%s) writing to BFF file %s failed.", "t4RxWorkFn", c->bffPath);
        }
        char name[64], path[4200];
        snprintf(name, sizeof name, "debugRxPage-%d.bff", c->pagesProcessed);
        if (p.logLevel > 2 && dumpPage(page, name, path, sizeof path))
            tkJobLog(job, TK_LOG_PAGE, 0, "(%s) created dump file %s.", "t4RxWorkFn", path);
        if (c->document != nullptr) addPdfPage(job, c, page);
        c->stats.totalLines = total;
        c->stats.errorLines = errors;
        c->stats.maxConsecutiveErrors = consecutive;
        c->stats.rtcReceived = rtc;
    }
    c->stats.conversionTime = static_cast<int32_t>(getdelta(start, gettime()));
    c->stats.pageNumber = c->pagesProcessed;
    BffStreamDelete(page);
    BitStreamDelete(c->jobBits);
    c->jobBits = nullptr;
}

void t4RxAfterWorkFn(TkJob *, void *user, int status) { static_cast<t4ThreadRxContext *>(user)->status = status; }

// Frees the worker once no job runs: the files are ended, or removed when they hold no page.
void t4RxDestroy(void *user) {
    auto *c = static_cast<t4ThreadRxContext *>(user);
    if (c->bff != nullptr) {
        if (c->pagesWritten) {
            BffStream *eod = BffStreamCreate();
            bool ok = eod != nullptr && BffStreamAddEod(eod, c->lastPageSize != 0 ? c->lastPageSize : 1) == 0 &&
                      BffStreamWriteToFile(eod, c->bff) == 0;
            BffStreamDelete(eod);
            if (fclose(c->bff) != 0) ok = false;
            if (!ok) tkLogHandle(&c->log, TK_LOG_PAGE, 0, "(%s) writing to BFF file %s failed.", "t4RxDestroy", c->bffPath);
        } else {
            fclose(c->bff);
            unlinkat(c->folder, c->bffName, 0);
        }
    }
    if (c->pdf != nullptr) {
        if (c->pagesWritten) {
            if (PdfFinishDocument(c->document) != 0)
                tkLogHandle(&c->log, TK_LOG_PAGE, 0, "(%s) finishing PDF file %s failed.", "t4RxDestroy", c->pdfPath);
            PdfCloseDocument(c->document);
            fclose(c->pdf);
        } else {
            PdfCloseDocument(c->document);
            fclose(c->pdf);
            unlinkat(c->folder, c->pdfName, 0);
        }
    }
    if (c->folder >= 0) close(c->folder);
    BitStreamDelete(c->collecting);
    BitStreamDelete(c->jobBits);
    if (c->bffPath != nullptr) my_free(c->bffPath, __func__, __LINE__);
    if (c->pdfPath != nullptr) my_free(c->pdfPath, __func__, __LINE__);
    c->~t4ThreadRxContext();
    my_free(c, __func__, __LINE__);
}

// The reason goes on a line of its own, behind the line that names the file.
void logNotOpened(TkJob *job, const char *path, int error, const char *why) {
    tkJobLog(job, TK_LOG_PAGE, 0, "(%s) could not open %s for writing.", "t4ThreadRxCreate", path);
    tkJobLog(job, TK_LOG_PAGE, 0, "(%s) %s: %s.", "t4ThreadRxCreate", path, why != nullptr ? why : strerror(error));
}

// Opens the folder the files go into: below the caller's folder (params.folderLength of the
// path, or the file's own folder), no link followed on the way down. Sets c->folder and
// c->bffName; false, logged, when it cannot be reached.
bool openFolder(TkJob *job, t4ThreadRxContext *c, int32_t folderLength) {
    const char *path = c->bffPath;
    size_t length = static_cast<size_t>(folderLength);
    if (folderLength == 0) {
        const char *slash = strrchr(path, '/');
        length = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    }
    char folder[UTF8FS_PATH_SIZE];
    int error = ENAMETOOLONG;
    if (length < sizeof folder) {
        memcpy(folder, path, length);
        folder[length] = '\0';
        if (length == 0) strcpy(folder, ".");
        c->folder = utf8open_below(folder, path + length, &c->bffName);
        if (c->folder >= 0) return true;
        error = errno;
    }
    logNotOpened(job, path, error,
                 error == ELOOP   ? "a symbolic link is at one of its folders"
                 : error == EXDEV ? "a \"..\" component leaves its folder"
                                  : nullptr);
    return false;
}

// The file a reception writes, created or truncated as its caller expects, but only a regular
// file at the name itself: a symbolic link there would have the job write over its target. NULL,
// logged with the reason, when it cannot be made.
FILE *createReceivedFile(TkJob *job, int folder, const char *path, const char *name, bool newFile) {
    FILE *f = utf8fopenat_regular(folder, name, O_RDWR | O_CREAT | (newFile ? O_EXCL : O_TRUNC), "w+b");
    if (f != nullptr) return f;
    const int error = errno;
    logNotOpened(job, path, error, error == ELOOP ? "a symbolic link is at that name" : nullptr);
    return nullptr;
}

}  // namespace

char *pdfFileName(const char *bffPath) {
    if (bffPath == nullptr) return nullptr;
    // Only the file name's own suffix counts: a ".bff" in a folder's name ("spool.bff.d/")
    // must not make the PDF a file outside the job's folder.
    const char *slash = strrchr(bffPath, '/');
    const char *name = slash != nullptr ? slash + 1 : bffPath;
    const size_t length = strlen(name);
    if (length <= 4 || strcmp(name + length - 4, ".bff") != 0) return nullptr;
    const size_t stem = static_cast<size_t>(name - bffPath) + length - 4;
    auto *path = static_cast<char *>(my_malloc(stem + 5, __func__, __LINE__));
    if (path == nullptr) return nullptr;
    memcpy(path, bffPath, stem);
    memcpy(path + stem, ".pdf", 5);
    return path;
}

t4ThreadRxContext *t4ThreadRxCreate(const T4RxParams *params, const TkLogHandle *log) {
    if (params == nullptr || params->bffPath == nullptr || params->folderLength < 0 ||
        static_cast<size_t>(params->folderLength) > strlen(params->bffPath))
        return nullptr;
    void *memory = my_calloc(1, sizeof(t4ThreadRxContext), __func__, __LINE__);
    if (memory == nullptr) return nullptr;
    auto *c = new (memory) t4ThreadRxContext{};
    if (log != nullptr) c->log = *log;
    else tkLogHandleCopy(&c->log, nullptr);
    c->params = *params;
    c->stats.params = &c->params;
    c->bffPath = my_strdup(params->bffPath, __func__, __LINE__);
    c->job = c->bffPath != nullptr ? tkJobCreate(&c->log, t4RxWorkFn, t4RxAfterWorkFn, t4RxDestroy, c) : nullptr;
    if (c->job == nullptr) {
        t4RxDestroy(c);
        return nullptr;
    }
    c->params.bffPath = c->bffPath;
    const bool newFiles = params->newFiles != 0;
    if (!openFolder(c->job, c, params->folderLength) ||
        (c->bff = createReceivedFile(c->job, c->folder, c->bffPath, c->bffName, newFiles)) == nullptr) {
        tkJobDestroy(c->job);
        return nullptr;
    }
    c->pdfPath = pdfFileName(c->bffPath);
    if (c->pdfPath != nullptr) {
        // Only the file name's suffix differs: the same name in the same folder.
        c->pdfName = c->pdfPath + (c->bffName - c->bffPath);
        if ((c->pdf = createReceivedFile(c->job, c->folder, c->pdfPath, c->pdfName, newFiles)) == nullptr) {
            // The BFF file is ours and holds nothing yet: the destroy removes it.
            tkJobDestroy(c->job);
            return nullptr;
        }
    }
    if (c->pdf != nullptr) c->document = PdfCreateDocument(c->pdf);
    return c;
}

int t4ThreadRxAddData(t4ThreadRxContext *c, const uint8_t *bytes, int count) {
    if (c == nullptr || bytes == nullptr || count <= 0 || tkJobBusy(c->job)) return -1;
    int32_t cap = c->params.maxPageBytes > 0 ? c->params.maxPageBytes : T4_DECODE_DEFAULT_LIMITS.maxBytes;
    // Past the cap the bytes are not kept: the page ends there for the decoder and is bad
    // unless it was complete already.
    if (c->collectedBytes >= cap) return 0;
    if (count > cap - c->collectedBytes) count = cap - c->collectedBytes;
    if (c->collecting == nullptr && (c->collecting = BitStreamCreate(1, 1)) == nullptr) return -1;
    if (BitStreamAddChunk(c->collecting, bytes, count, 0) != 0) return -1;
    c->collectedBytes += count;
    return 0;
}

int t4ThreadRxProcessPage(t4ThreadRxContext *c) {
    if (c == nullptr || c->collecting == nullptr || tkJobBusy(c->job)) return -1;
    c->jobBits = c->collecting;
    c->collecting = nullptr;
    if (tkJobStart(c->job) != TK_JOB_OK) {
        c->collecting = c->jobBits;
        c->jobBits = nullptr;
        return -1;
    }
    c->collectedBytes = 0;
    return 0;
}

int t4ThreadRxBeginPage(t4ThreadRxContext *c) {
    if (c == nullptr || tkJobBusy(c->job)) return -1;
    BitStreamDelete(c->collecting);
    c->collecting = nullptr;
    c->collectedBytes = 0;
    resetStats(c);
    return 0;
}

int t4ThreadRxGetPageStats(t4ThreadRxContext *c, T4PageStats *stats) {
    if (c == nullptr || stats == nullptr || tkJobBusy(c->job)) return -1;
    *stats = c->stats;
    return 0;
}

void t4ThreadRxDestroy(t4ThreadRxContext *c) {
    if (c == nullptr) return;
    tkJobDestroy(c->job);
}

}  // namespace tarvik
