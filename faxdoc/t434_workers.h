#pragma once
// The binary file transfer's work off the loop thread: encoding (with signing and encrypting)
// before a transfer, and decoding (with decrypting, verifying and saving) after one, each as a
// worker job (engine/tk_job.h) on libuv's pool.
//
// Every front-end call runs on the loop thread. While a job's work runs, the work alone touches
// the job's blocks, stream, documents and result: the calls below answer "not yet" (0 from
// get-block, -1 from the others) and the update of the document list does nothing. Destroy
// while the work runs frees the job when the work returns. The work's lines are written on the
// loop thread as "T434Thread: %s" lines of log-name slot 5, level 0.

#include <cstddef>
#include <cstdint>

#include "engine/tk_job.h"
#include "faxdoc/t434.h"
#include "runtime/list.h"

namespace tarvik {

// What the T.30 layer hands to a transmit job. The texts and documents stay the caller's and
// must outlive the job; the job works on copies of the records.
struct T434TxParams {
    const char *folder;    // folder of the documents
    ListHead documents;    // T434DocDetails to send; empty: every PDF of folder
    int32_t mode;          // 0 documents, 1 only the own certificate
    int32_t logLevel;      // carried, not used by the worker
    const char *dumpFolder;  // NULL: no dump
    T434CryptoParams crypto;
};

struct T434RxParams {
    const char *folder;  // where received documents are saved
    int32_t mode;        // 0 documents, 1 the peer's certificate
    int32_t logLevel;
    const char *dumpFolder;
    T434CryptoParams crypto;
};

struct T434RxResult {
    ListHead documents;       // the received T434DocDetails (mode 0), owned by the job
    char *certificate;        // the peer's certificate (mode 1), owned by the job
    const T434RxParams *params;  // the job's copy
    int32_t result;           // flags, 0 success
    int32_t timeMs;           // duration of the work
};

struct T434TxJob;
struct T434RxJob;

// Creates a transmit job and starts its work; NULL (logged) when the folder is missing or no
// folder, or the work cannot be queued. log: the channel's copied log settings (NULL: none).
[[nodiscard]] T434TxJob *t434ThreadTxCreate(const T434TxParams *params, const TkLogHandle *log);
// Results of t434ThreadTxGetEcmBlk.
enum : int {
    T434_BLOCK_BUSY = 0,   // the work still runs
    T434_BLOCK_NEXT = 1,   // *blockOut is the next block
    T434_BLOCK_END = -1,   // no further block (also when encoding failed); the next call starts again
};
[[nodiscard]] int t434ThreadTxGetEcmBlk(T434TxJob *job, const T434Block **blockOut);
// Copies the encrypted, authenticated and hashChecked flags of the job's records onto the
// caller's records of the same realFilename. Nothing while the work runs.
void t434ThreadTxUpdateDocList(T434TxJob *job, T434TxParams *params);
void t434ThreadTxDestroy(T434TxJob *job);

[[nodiscard]] T434RxJob *t434ThreadRxCreate(const T434RxParams *params, const TkLogHandle *log);
// Appends received data; 0, or -1 (no job, work running, the message would pass
// t434GetMaxMessageSize, or no memory: then every later call fails too).
[[nodiscard]] int t434ThreadRxAddDataBlk(T434RxJob *job, const uint8_t *bytes, size_t length);
// Starts decoding what was gathered: 0 queued, -1 (no job, work running, not queued).
[[nodiscard]] int t434ThreadRxProcessStream(T434RxJob *job);
// 0 with a copy of the result, -1 (NULL argument, or the work runs).
[[nodiscard]] int t434ThreadRxGetDocs(T434RxJob *job, T434RxResult *resultOut);
void t434ThreadRxDestroy(T434RxJob *job);

// Hands each line of the buffer to the job's log as "T434Thread: %s" and empties it.
void emitLogBuf(TkJob *job, T434LogBuffer *logBuffer);

}  // namespace tarvik
