// What the job's page and document workers share on both sides: the choice of the page source
// and sink with the session's BFT flag, the copy of a document's record, and their end with the
// job (with the job's PDF checker reservation).

#include "runtime/my_malloc.h"
#include "t30/t30_int.h"

namespace tarvik {

void t30UseBft(T30Instance *t, int32_t on) {
    t->session.bftOn = on;
    t->workers.source = on ? &t30T434Source : &t30T4Source;
    t->workers.sink = on ? &t30T434Sink : &t30T4Sink;
}

namespace {

// The texts of a document record.
constexpr char *T434DocDetails::*kDocTexts[] = {
    &T434DocDetails::realFilename,       &T434DocDetails::presentedFilename, &T434DocDetails::nameOfCreator,
    &T434DocDetails::nameOfLastModifier, &T434DocDetails::nameOfLastReader,  &T434DocDetails::machine,
    &T434DocDetails::recipient,          &T434DocDetails::userVisibleString,
};

}  // namespace

void t30CopyDoc(T434DocDetails *to, const T434DocDetails &from) {
    for (char *T434DocDetails::*text : kDocTexts) to->*text = allocString(from.*text);
    to->permittedActions = from.permittedActions;
    to->timeOfCreation = from.timeOfCreation;
    to->timeOfModification = from.timeOfModification;
    to->timeOfLastAccess = from.timeOfLastAccess;
    to->authenticated = from.authenticated;
    to->encrypted = from.encrypted;
    to->hashChecked = from.hashChecked;
}

void t30FreeDocTexts(T434DocDetails *d) {
    for (char *T434DocDetails::*text : kDocTexts) {
        MY_FREE(d->*text);
        d->*text = nullptr;
    }
}

void t30DestroyWorkers(T30Instance *t) {
    t4ThreadTxDestroy(t->workers.t4Tx);
    t->workers.t4Tx = nullptr;
    t->workers.txPage = nullptr;
    t30EndRxWorker(t);
    t4ThreadRxDestroy(t->workers.t4Rx);
    t->workers.t4Rx = nullptr;
    t434ThreadTxDestroy(t->workers.t434Tx);
    t->workers.t434Tx = nullptr;
    t->workers.txBlock = nullptr;
    t30FreeTxParams(t);
    t434ThreadRxDestroy(t->workers.t434Rx);
    t->workers.t434Rx = nullptr;
    if (t->workers.pdfCheckerReserved) t434ReleasePdfChecker();
    t->workers.pdfCheckerReserved = 0;
}

void t30ReservePdfChecker(T30Instance *t) {
    if (t->workers.pdfCheckerReserved) return;
    t434ReservePdfChecker();
    t->workers.pdfCheckerReserved = 1;
}

}  // namespace tarvik
