// Transmit and receive jobs of the binary file transfer on the worker pool.
#include "faxdoc/t434_workers.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/my_malloc.h"
#include "runtime/time.h"
#include "runtime/utf8fs.h"

namespace tarvik {

namespace {

constexpr int kLogName = 5;  // the page coders' log name
// The receive buffer starts at 1 MiB (1048576 bytes) and doubles when a block does not fit.
constexpr size_t kInitialStream = 1u << 20;

// The texts a job's parameters point to. The job keeps copies of its own: the caller (a fax
// job) may end while the work still runs on the pool, and its texts end with it.
struct JobTexts {
    // Addresses of the pointer fields rather than the texts themselves, so that takeTexts and
    // dropTexts can overwrite the fields in place.
    const char **fields[8];
    int count;
};

// Call this on the job's own params only: takeTexts and dropTexts write through the addresses it
// returns. A text that is not listed here would keep pointing at the caller's memory, and the
// count must match the entries.
JobTexts textsOf(const char **folder, const char **dumpFolder, T434CryptoParams *crypto) {
    return {{folder, dumpFolder, &crypto->privateKey, &crypto->privateKeyPassword, &crypto->ownCertificate,
             &crypto->remoteCertificate, &crypto->rootCaChain, &crypto->remotePartyNumber},
            8};
}

// Replaces every text by a copy (NULL stays NULL): true, or false when memory ran out (every
// field is then NULL or a copy, and dropTexts releases them).
bool takeTexts(const JobTexts &texts) {
    bool ok = true;
    for (int i = 0; i < texts.count; i++) {
        const char *text = *texts.fields[i];
        if (text == nullptr) continue;
        *texts.fields[i] = ok ? MY_STRDUP(text) : nullptr;
        // Once one copy fails, the loop goes on and sets the remaining fields to NULL. If the
        // third of eight fails, fields 0 and 1 hold copies and 2 to 7 are NULL, so dropTexts can't
        // free a text of the caller's.
        ok = ok && *texts.fields[i] != nullptr;
    }
    return ok;
}

// Wipes (the private key and its password are among them) and frees the copies.
void dropTexts(const JobTexts &texts) {
    for (int i = 0; i < texts.count; i++) {
        char *copy = const_cast<char *>(*texts.fields[i]);
        if (copy == nullptr) continue;
        // The wipe comes before the free, while strlen can still read the copy. OPENSSL_cleanse is
        // not optimised away as a plain memset before a free may be.
        OPENSSL_cleanse(copy, strlen(copy));
        MY_FREE(copy);
        *texts.fields[i] = nullptr;
    }
}

}  // namespace

struct T434TxJob {
    TkJob *job;
    T434TxParams params;  // documents: shallow copies of the caller's records; texts: the job's copies
    ListHead blocks;
    T434Block *cursor;  // the block handed out last, or NULL
    int status;
    // Empty means that no reason was recorded. The work writes it and txDone logs and clears it.
    char errorText[1024];
    T434LogBuffer logBuffer;
};

struct T434RxJob {
    TkJob *job;
    T434RxParams params;  // texts: the job's copies
    T434RxResult result;
    int status;
    // Grown with realloc and released with free, so it must not go through MY_FREE. It is NULL
    // once the stream is lost.
    uint8_t *stream;  // C allocator
    size_t capacity;
    // Bytes gathered so far, never more than capacity; the room check in t434ThreadRxAddDataBlk
    // subtracts the two and relies on this.
    size_t fill;
    bool failed;  // the stream was lost or refused: every later call fails
    T434LogBuffer logBuffer;
};

// The buffer holds NUL-terminated lines one after another. Each step logs one line and skips its
// terminator: a line of 5 characters at offset 0 puts the next one at offset 6. An empty line ends
// the walk.
void emitLogBuf(TkJob *job, T434LogBuffer *logBuffer) {
    if (!job || !logBuffer || logBuffer->used == 0) return;
    // The used count is capped at the capacity so that the walk stays inside the text.
    int32_t used = std::min(logBuffer->used, logBuffer->capacity);
    for (int32_t at = 0; at < used;) {
        const char *line = logBuffer->text + at;
        // The bounded length, passed on as the precision of %.*s, keeps a last line without a
        // terminator from being read past the used part.
        size_t n = strnlen(line, (size_t)(used - at));
        if (n == 0) break;
        tkJobLog(job, kLogName, 0, "T434Thread: %.*s", (int)n, line);
        at += (int32_t)n + 1;
    }
    logBuffer->used = 0;
}

// ---- transmit ----

namespace {

void txWork(TkJob *tk, void *user) {
    auto *job = static_cast<T434TxJob *>(user);
    job->cursor = nullptr;
    int rc = job->params.mode == 1
                 ? t434enc_cert(&job->blocks, job->params.dumpFolder, &job->params.crypto, &job->logBuffer)
                 : t434enc(job->params.folder, &job->params.documents, &job->blocks, job->params.dumpFolder,
                           &job->params.crypto, &job->logBuffer);
    if (rc != 0) {
        // Blocks made before the failure are dropped, so a partial message is never handed out:
        // txDone and t434ThreadTxGetEcmBlk both take the empty list as the sign of failure.
        t434FreeBlocks(&job->blocks);
        if (job->params.mode == 1)
            snprintf(job->errorText, sizeof job->errorText, "t434 encoding failed (%s)", t434ErrorString(rc));
        else
            snprintf(job->errorText, sizeof job->errorText, "t434 encoding failed with code %d", rc);
    }
    emitLogBuf(tk, &job->logBuffer);
}

void txDone(TkJob *tk, void *user, int status) {
    auto *job = static_cast<T434TxJob *>(user);
    job->status = status;
    // The block list decides and not the status, so an encoder that returned 0 without producing a
    // block is reported too, with the general text.
    if (!listGetFirst(&job->blocks)) {
        tkJobLog(tk, kLogName, 0, "(%s) %s.", "t434TxAfterWorkFn",
                 job->errorText[0] ? job->errorText : "T.434 conversion failed for unknown reason");
        job->errorText[0] = '\0';
    }
}

// Frees what the record owns and then the record itself. It also runs for a job that
// t434ThreadTxCreate gives up on, so it has to cope with a record whose work never started.
void txRelease(void *user) {
    auto *job = static_cast<T434TxJob *>(user);
    t434FreeBlocks(&job->blocks);
    freeDocList(&job->params.documents);
    dropTexts(textsOf(&job->params.folder, &job->params.dumpFolder, &job->params.crypto));
    MY_FREE(job);
}

}  // namespace

T434TxJob *t434ThreadTxCreate(const T434TxParams *params, const TkLogHandle *log) {
    if (!params) return nullptr;
    auto *job = static_cast<T434TxJob *>(MY_CALLOC(1, sizeof(T434TxJob)));
    if (!job) return nullptr;
    // From here on the job owns the record and frees it through txRelease. Only when this call
    // fails must the record be freed directly.
    job->job = tkJobCreate(log, txWork, txDone, txRelease, job);
    if (!job->job) {
        MY_FREE(job);
        return nullptr;
    }
    job->logBuffer.capacity = T434_LOG_BUFFER_SIZE;
    // The list has to be valid before any failure path below, because txRelease walks it even if
    // the work never ran.
    listInitHead(&job->blocks, nullptr, nullptr, nullptr);
    job->params = *params;
    // The assignment above also copied the caller's list head, which copyDocList replaces with a
    // list of the job's own records. The local head is there because params is const.
    ListHead source = params->documents;
    copyDocList(&job->params.documents, &source);
    bool ok = takeTexts(textsOf(&job->params.folder, &job->params.dumpFolder, &job->params.crypto));
    if (!ok) tkJobLog(job->job, kLogName, 0, "(%s) could not copy the job's parameters.", __func__);
    // Mode 1 sends only the certificate and reads no documents, so it needs no folder.
    if (ok && params->mode != 1) {
        struct stat st {};
        if (!params->folder || utf8stat(params->folder, &st) != 0) {
            tkJobLog(job->job, kLogName, 0, "(%s) could not access folder %s.", __func__,
                     params->folder ? params->folder : "(null)");
            ok = false;
        } else if (!S_ISDIR(st.st_mode)) {
            tkJobLog(job->job, kLogName, 0, "(%s) path %s is not a folder.", __func__, params->folder);
            ok = false;
        }
    }
    // Queued last: once the work is started it may use the record on another thread, so everything
    // it reads has to be in place.
    if (ok && tkJobStart(job->job) != TK_JOB_OK) {
        tkJobLog(job->job, kLogName, 0, "(%s) could not queue work for %s.", __func__,
                 params->folder ? params->folder : "(null)");
        ok = false;
    }
    if (!ok) {
        tkJobDestroy(job->job);  // release() frees the record
        return nullptr;
    }
    return job;
}

int t434ThreadTxGetEcmBlk(T434TxJob *job, const T434Block **blockOut) {
    if (blockOut) *blockOut = nullptr;
    if (!job || !blockOut) return T434_BLOCK_END;
    // Checked before the cursor is touched, because the work resets the cursor and fills the list.
    if (tkJobBusy(job->job)) return T434_BLOCK_BUSY;
    // A NULL cursor means start at the head. With two blocks the calls return NEXT, NEXT, END, and
    // then NEXT with the first block again, which allows the message to be sent once more. The
    // block stays the job's and is gone after t434ThreadTxDestroy.
    job->cursor = static_cast<T434Block *>(job->cursor ? listGetNext(job->cursor) : listGetFirst(&job->blocks));
    if (!job->cursor) return T434_BLOCK_END;
    *blockOut = job->cursor;
    return T434_BLOCK_NEXT;
}

void t434ThreadTxUpdateDocList(T434TxJob *job, T434TxParams *params) {
    if (!job || !params || tkJobBusy(job->job)) return;
    for (auto *doc = static_cast<T434DocDetails *>(listGetFirst(&params->documents)); doc;
         doc = static_cast<T434DocDetails *>(listGetNext(doc))) {
        for (auto *copy = static_cast<T434DocDetails *>(listGetFirst(&job->params.documents)); copy;
             copy = static_cast<T434DocDetails *>(listGetNext(copy))) {
            // Records without a realFilename are never matched. If several of the job's records
            // share a name, the first one supplies the flags.
            if (doc->realFilename && copy->realFilename && strcmp(doc->realFilename, copy->realFilename) == 0) {
                doc->encrypted = copy->encrypted;
                doc->authenticated = copy->authenticated;
                doc->hashChecked = copy->hashChecked;
                break;
            }
        }
    }
}

void t434ThreadTxDestroy(T434TxJob *job) {
    if (job) tkJobDestroy(job->job);
}

// ---- receive ----

namespace {

void rxWork(TkJob *tk, void *user) {
    auto *job = static_cast<T434RxJob *>(user);
    timeval start = gettime();
    T434RxResult &result = job->result;
    // The work can be started again on the same job, so the results of an earlier run are released
    // first. Copies taken by t434ThreadRxGetDocs before that point to freed memory afterwards.
    freeDocDetailsList(&result.documents);
    if (result.certificate) MY_FREE(result.certificate);
    result.certificate = nullptr;
    // Only a view of the gathered bytes, not a copy. It stays valid because t434ThreadRxAddDataBlk
    // refuses data while the work runs and so can't move the buffer.
    T434Stream stream{job->stream, job->fill};
    int32_t flags = job->params.mode == 1
                        ? t434dec_cert(&result.certificate, &stream, job->params.dumpFolder, &job->logBuffer)
                        : t434dec(job->params.folder, &result.documents, &stream, job->params.dumpFolder,
                                  &job->params.crypto, &job->logBuffer);
    emitLogBuf(tk, &job->logBuffer);
    if (flags != 0) tkJobLog(tk, kLogName, 0, "(%s) T.434 decoding failed (%s).", "t434RxWorkFn", t434ErrorString(flags));
    result.timeMs = (int32_t)getdelta(start, gettime());
    // Points into the record itself, so it is valid only until the job is destroyed.
    result.params = &job->params;
    result.result = flags;
}

void rxDone(TkJob *, void *user, int status) { static_cast<T434RxJob *>(user)->status = status; }

void rxRelease(void *user) {
    auto *job = static_cast<T434RxJob *>(user);
    free(job->stream);
    freeDocDetailsList(&job->result.documents);
    if (job->result.certificate) MY_FREE(job->result.certificate);
    dropTexts(textsOf(&job->params.folder, &job->params.dumpFolder, &job->params.crypto));
    MY_FREE(job);
}

}  // namespace

T434RxJob *t434ThreadRxCreate(const T434RxParams *params, const TkLogHandle *log) {
    if (!params) return nullptr;
    auto *job = static_cast<T434RxJob *>(MY_CALLOC(1, sizeof(T434RxJob)));
    if (!job) return nullptr;
    job->job = tkJobCreate(log, rxWork, rxDone, rxRelease, job);
    if (!job->job) {
        MY_FREE(job);
        return nullptr;
    }
    job->logBuffer.capacity = T434_LOG_BUFFER_SIZE;
    job->params = *params;
    // Initialised before the texts are copied, since a failure there already leads to rxRelease,
    // which frees this list.
    listInitHead(&job->result.documents, nullptr, nullptr, nullptr);
    if (!takeTexts(textsOf(&job->params.folder, &job->params.dumpFolder, &job->params.crypto))) {
        tkJobLog(job->job, kLogName, 0, "(%s) could not copy the job's parameters.", __func__);
        tkJobDestroy(job->job);
        return nullptr;
    }
    job->stream = static_cast<uint8_t *>(malloc(kInitialStream));
    if (!job->stream) {
        tkJobLog(job->job, kLogName, 0, "(%s) could not allocate %zu bytes.", __func__, kInitialStream);
        tkJobDestroy(job->job);
        return nullptr;
    }
    job->capacity = kInitialStream;
    return job;
}

int t434ThreadRxAddDataBlk(T434RxJob *job, const uint8_t *bytes, size_t length) {
    if (!job || tkJobBusy(job->job) || job->failed) return -1;
    // An empty block succeeds even with a NULL pointer, and so never reaches memcpy.
    if (length == 0) return 0;
    if (!bytes) return -1;
    size_t max = t434GetMaxMessageSize();
    // Arranged so that no sum can overflow; the first test keeps max - length from wrapping. With
    // a max of 100, a fill of 90 and a length of 20, 90 > 80 refuses the block.
    if (length > max || job->fill > max - length) {
        tkJobLog(job->job, kLogName, 0, "(%s) received message larger than %zu bytes: dropped.", __func__, max);
        free(job->stream);
        job->stream = nullptr;
        job->capacity = job->fill = 0;
        job->failed = true;
        return -1;
    }
    if (length > job->capacity - job->fill) {
        // Doubles until the block fits, stopping at SIZE_MAX instead of wrapping. With a capacity
        // of 1048576, a fill of 1000000 and a length of 100000, only 48576 bytes are free, so one
        // doubling to 2097152 is enough.
        size_t want = job->capacity;
        while (want - job->fill < length) want = want > SIZE_MAX / 2 ? SIZE_MAX : want * 2;
        // Kept in a separate pointer because a failed realloc leaves the old buffer allocated, and
        // it must still be freed below.
        auto *grown = static_cast<uint8_t *>(realloc(job->stream, want));
        if (!grown) {
            tkJobLog(job->job, kLogName, 0, "(%s) could not re-allocate %zu bytes.", __func__, want);
            free(job->stream);
            job->stream = nullptr;
            job->capacity = job->fill = 0;
            job->failed = true;
            return -1;
        }
        job->stream = grown;
        job->capacity = want;
    }
    memcpy(job->stream + job->fill, bytes, length);
    job->fill += length;
    return 0;
}

// A return of 0 only says that the work was queued; the outcome of the decoding is in the result,
// once t434ThreadRxGetDocs stops answering -1.
int t434ThreadRxProcessStream(T434RxJob *job) {
    if (!job || tkJobBusy(job->job)) return -1;
    return tkJobStart(job->job) == TK_JOB_OK ? 0 : -1;
}

// The copy is shallow: the documents, the certificate and params still belong to the job, so the
// caller must neither free them nor use them after t434ThreadRxDestroy. Before a first run the
// result is all zero apart from the empty list, so a NULL params tells "not decoded yet" from
// success.
int t434ThreadRxGetDocs(T434RxJob *job, T434RxResult *resultOut) {
    if (!job || !resultOut || tkJobBusy(job->job)) return -1;
    *resultOut = job->result;
    return 0;
}

void t434ThreadRxDestroy(T434RxJob *job) {
    if (job) tkJobDestroy(job->job);
}

}  // namespace tarvik
