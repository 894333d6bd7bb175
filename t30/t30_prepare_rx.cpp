// The receiving side's page sinks, the T.4 page worker and the T.434 document job: their
// parameter records filled from the command, their creation at each DCS, the page data handed to
// them, their results fetched, judged and logged, and their end with the job.
//
// One T.4 receive worker serves one DCS: it writes every page of that session into one BFF file
// (and the PDF beside it). A new DCS in the same job ends the worker and starts a new file.

#include <cstdio>
#include <cstring>
#include <ctime>

#include "faxdoc/t434.h"
#include "runtime/list.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "t30/t30_int.h"

namespace tarvik {

namespace {

// The BFF path of a reception: the command's file in imagePath, or a generated name there.
// True when the name was generated: a file already at it belongs to someone else.
bool makeRxBffPath(T30Instance *t) {
    const T30Command &c = t->command;
    if (c.bffFile[0] != '\0') {
        snprintf(t->bffPath, sizeof t->bffPath, "%s/%s", c.imagePath, c.bffFile);
        return false;
    }
    char *name = t434GetTempName(c.imagePath, ".bff");
    if (name == nullptr) {
        snprintf(t->bffPath, sizeof t->bffPath, "%s/file.bff", c.imagePath);
        return false;
    }
    strncpy4(t->bffPath, sizeof t->bffPath, name, 0);
    t434FreeTempName(name);
    return true;
}

void fillRxCrypto(const T30Command &c, T434CryptoParams *crypto) {
    crypto->privateKey = c.localPrivateRsaKey;
    crypto->privateKeyPassword = c.localPrivateRsaKeyPassword;
    crypto->ownCertificate = c.localCertificate;
    crypto->remoteCertificate = nullptr;
    crypto->rootCaChain = c.certificateOfRootCA;
    crypto->securityMode = c.securityMode;
    crypto->remotePartyNumber = c.remotePartyNumber;
}

// ---- the T.434 sink ----

void prepareT434Rx(T30Instance *t) {
    const T30Command &c = t->command;
    t30Log(t, 2, "Init T434 Rx, Loglevel=%d", c.debugT4);
    t30Log(t, 1, "BFT: Add RxFile Path '%s'", c.imagePath);
    T434RxParams &p = t->workers.t434RxParams;
    p = T434RxParams{};
    p.folder = c.imagePath;
    p.mode = t->session.pollMode == T30_POLL_FETCH ? 1 : 0;
    p.logLevel = c.debugT4;
    p.dumpFolder = t->bftRxDumpPath;
    fillRxCrypto(c, &p.crypto);
    if (t->bftRxDumpPath != nullptr) t30Log(t, 1, "BFT: Add Rx File Save Path '%s'", t->bftRxDumpPath);
}

// Without a job the document operations refuse, and the transfer ends as bad.
int createT434Rx(T30Instance *t, const TkLogHandle *log) {
    t->workers.t434Rx = t434ThreadRxCreate(&t->workers.t434RxParams, log);
    if (t->workers.t434Rx != nullptr) t30Log(t, 2, "Created T434RxThread");
    return 0;
}

int addT434Rx(T30Instance *t, const uint8_t *data, int size) {
    return t434ThreadRxAddDataBlk(t->workers.t434Rx, data, static_cast<size_t>(size));
}

// The stream is decoded once its last block is in.
void endT434EcmPage(T30Instance *t, uint8_t postMessage) {
    if ((postMessage == T30_PPS_EOP || postMessage == T30_PPS_PRI_EOP) &&
        t434ThreadRxProcessStream(t->workers.t434Rx) != 0)
        t30Log(t, 0, "T.434 stream not processed");
}

void endT434OnDcn(T30Instance *t) {
    if (t434ThreadRxProcessStream(t->workers.t434Rx) != 0) t30Log(t, 0, "T.434 stream not processed");
}

int fetchT434Rx(T30Instance *t) {
    if (t434ThreadRxGetDocs(t->workers.t434Rx, &t->workers.t434RxResult) == 0) return T30_RX_READY;
    return t->workers.t434Rx != nullptr ? T30_RX_BUSY : T30_RX_NO_WORKER;
}

int t434Verdict(const T30Instance *t) { return t->workers.t434RxResult.result; }

// A certificate fetched by polling is the one the documents are then sent with.
void takeT434Rx(T30Instance *t) {
    if (t->session.pollMode != T30_POLL_FETCH) return;
    MY_FREE(t->session.remoteCertificate);
    const char *certificate = t->workers.t434RxResult.certificate;
    t->session.remoteCertificate = certificate != nullptr ? MY_STRDUP(certificate) : nullptr;
}

void showT434Rx(T30Instance *t, int result) {
    if (result != 0) {
        t30Log(t, 1, "T434 'Page' error %d", result);
        return;
    }
    t30Log(t, 1, "T434 Receive operation successful");
    T434RxResult &r = t->workers.t434RxResult;
    const int mode = r.params != nullptr ? r.params->mode : t->workers.t434RxParams.mode;
    if (mode == 1) {
        t30Log(t, 1, "remote X.509 certificate received (%d ms CPU time), error=%d", r.timeMs, r.result);
        return;
    }
    int count = 0;
    for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&r.documents)); d != nullptr;
         d = static_cast<T434DocDetails *>(listGetNext(d)))
        count++;
    t30Log(t, 1, "%d documents received (%d ms CPU time), error=%d", count, r.timeMs, r.result);
    int index = 0;
    for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&r.documents)); d != nullptr;
         d = static_cast<T434DocDetails *>(listGetNext(d)), index++) {
        char created[32] = "";
        const time_t when = static_cast<time_t>(d->timeOfCreation);
        if (ctime_r(&when, created) == nullptr) created[0] = '\0';
        t30Log(t, 1, "Document %d: name='%s', original name='%s', size=%d, creationDate=%s", index,
               d->realFilename != nullptr ? d->realFilename : "",
               d->presentedFilename != nullptr ? d->presentedFilename : "", static_cast<int>(d->length), created);
    }
}

// A transfer has no pages to judge or count.
bool acceptT434Rx(T30Instance *) { return true; }

void nothing(T30Instance *) {}

// ---- the T.4 sink ----

void prepareT4Rx(T30Instance *t) {
    const T30Command &c = t->command;
    t30Log(t, 2, "Init T4 Rx, t4Mode=%d", t->session.t4Mode);
    const bool generated = makeRxBffPath(t);
    T4RxParams &p = t->workers.t4RxParams;
    p = T4RxParams{};
    p.bffPath = t->bffPath;
    p.newFiles = generated ? 1 : 0;
    // Every name is made as imagePath + '/' + a name below it: the files stay in imagePath.
    p.folderLength = static_cast<int32_t>(strlen(c.imagePath)) + 1;
    p.t4Mode = t->session.t4Mode;
    p.verticalResolution = t->session.fine ? 200 : 100;
    p.width = 1728;
    p.logLevel = c.debugT4;
}

// Only the T.434 job fetches a certificate: polled, no page worker is made.
int createT4Rx(T30Instance *t, const TkLogHandle *log) {
    if (t->session.pollMode != T30_POLL_NONE) return 0;
    t->workers.t4Rx = t4ThreadRxCreate(&t->workers.t4RxParams, log);
    if (t->workers.t4Rx == nullptr) return -1;
    t30Log(t, 2, "Created T4RxThread, dotsPerLine=%d t4Mode=%d", 1728, t->session.t4Mode);
    return 0;
}

int addT4Rx(T30Instance *t, const uint8_t *data, int size) { return t4ThreadRxAddData(t->workers.t4Rx, data, size); }

void endT4EcmPage(T30Instance *t, uint8_t) {
    if (t4ThreadRxProcessPage(t->workers.t4Rx) != 0) t30Log(t, 0, "T.4 page not processed");
}

void endT4OnDcn(T30Instance *t) {
    if (t4ThreadRxProcessPage(t->workers.t4Rx) != 0) t30Log(t, 0, "T.4 page not processed (no data)");
}

int fetchT4Rx(T30Instance *t) {
    if (t4ThreadRxGetPageStats(t->workers.t4Rx, &t->workers.pageStats) == 0) return T30_RX_READY;
    return t->workers.t4Rx != nullptr ? T30_RX_BUSY : T30_RX_NO_WORKER;
}

// The page's own judgement comes with its statistics.
int t4Verdict(const T30Instance *) { return 0; }

void showT4Rx(T30Instance *t, int result) {
    const T4PageStats &s = t->workers.pageStats;
    if (s.pageNumber == t->workers.lastLoggedPage) return;
    if (result == 0)
        t30Log(t, 1,
               "Page %d statistics: total/error lines %d/%d max consecutive errors %d RTC received %d conversion "
               "time(ms) %d",
               s.pageNumber, s.totalLines, s.errorLines, s.maxConsecutiveErrors, s.rtcReceived, s.conversionTime);
    else
        t30Log(t, 1, "Page %d statistics: result=%d", s.pageNumber, result);
    t->workers.lastLoggedPage = s.pageNumber;
}

// A page is confirmed only when it was stored with few errors.
bool acceptT4Rx(T30Instance *t) {
    const T4PageStats &s = t->workers.pageStats;
    if (!s.pageStored || s.errorLines > 3) {
        if (!s.pageStored) t30Log(t, 1, "Page bad: page not stored!");
        return false;
    }
    t->status.pagesCompleted++;
    return true;
}

void nextT4Page(T30Instance *t) { (void)t4ThreadRxBeginPage(t->workers.t4Rx); }

void endT4Rx(T30Instance *t) {
    if (t->workers.t4Rx == nullptr) return;
    showT4Rx(t, t4ThreadRxGetPageStats(t->workers.t4Rx, &t->workers.pageStats));
    (void)t4ThreadRxBeginPage(t->workers.t4Rx);
}

}  // namespace

const T30PageSink t30T4Sink = {
    .name = "T4",
    .prepare = prepareT4Rx,
    .create = createT4Rx,
    .add = addT4Rx,
    .endEcmPage = endT4EcmPage,
    .endOnDcn = endT4OnDcn,
    .fetch = fetchT4Rx,
    .verdict = t4Verdict,
    .take = nothing,
    .show = showT4Rx,
    .accept = acceptT4Rx,
    .nextPage = nextT4Page,
    .end = endT4Rx,
};

const T30PageSink t30T434Sink = {
    .name = "T434",
    .prepare = prepareT434Rx,
    .create = createT434Rx,
    .add = addT434Rx,
    .endEcmPage = endT434EcmPage,
    .endOnDcn = endT434OnDcn,
    .fetch = fetchT434Rx,
    .verdict = t434Verdict,
    .take = takeT434Rx,
    .show = showT434Rx,
    .accept = acceptT434Rx,
    .nextPage = nothing,
    .end = nothing,
};

void prepareT4RxParams(T30Instance *t) { t30Sink(t).prepare(t); }

int t30CreateRxWorker(T30Instance *t) {
    TkLogHandle log;
    tkLogHandleCopy(&log, t->channel);
    if (t->session.pollMode == T30_POLL_NONE) {
        if (t->workers.t434Rx != nullptr) {
            t434ThreadRxDestroy(t->workers.t434Rx);
            t->workers.t434Rx = nullptr;
            t->workers.t434RxResult = T434RxResult{};  // its documents were the job's
            t30Log(t, 1, "Destroyed T434RxThread, new DCS received!");
        }
        if (t->workers.t4Rx != nullptr) {
            t4ThreadRxDestroy(t->workers.t4Rx);
            t->workers.t4Rx = nullptr;
            t30Log(t, 1, "Destroyed T4RxThread, new DCS received!");
        }
    } else {
        t30Log(t, 1, "Start polled receive mode");
        // A DCS repeated after FTT would otherwise leave the first job behind.
        t434ThreadRxDestroy(t->workers.t434Rx);
        t->workers.t434Rx = nullptr;
        t->workers.t434RxResult = T434RxResult{};
    }
    const T30PageSink &sink = t30Sink(t);
    sink.prepare(t);
    return sink.create(t, &log);
}

void showT4PageStatistics(T30Instance *t, int result) { t30Sink(t).show(t, result); }

void t30RxStatusDocs(T30Instance *t) {
    T30Status &s = t->status;
    // Only once a result has been fetched, and only once.
    if (s.pdfFiles != nullptr || t->workers.t434RxResult.params == nullptr) return;
    int count = 0;
    for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&t->workers.t434RxResult.documents)); d != nullptr;
         d = static_cast<T434DocDetails *>(listGetNext(d)))
        count++;
    if (count > T30_MAX_DOCS) count = T30_MAX_DOCS;
    if (count == 0) return;
    auto *out = static_cast<T434DocDetails *>(MY_CALLOC(static_cast<size_t>(count), sizeof(T434DocDetails)));
    if (out == nullptr) {
        t30Log(t, 0, "out of memory in %s", "sendT30Status");
        return;
    }
    auto *d = static_cast<T434DocDetails *>(listGetFirst(&t->workers.t434RxResult.documents));
    for (int i = 0; i < count; i++, d = static_cast<T434DocDetails *>(listGetNext(d))) t30CopyDoc(&out[i], *d);
    s.pdfFiles = out;
    s.pdfFilesCount = count;
}

void t30EndRxWorker(T30Instance *t) { t30Sink(t).end(t); }

}  // namespace tarvik
