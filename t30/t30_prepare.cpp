// What the job's page and document workers share on both sides: their end with the job.

#include "t30/t30_int.h"

namespace tarvik {

void t30DestroyWorkers(T30Instance *t) {
    t4ThreadTxDestroy(t->t4Tx);
    t->t4Tx = nullptr;
    t->txPage = nullptr;
    t30EndRxWorker(t);
    t4ThreadRxDestroy(t->t4Rx);
    t->t4Rx = nullptr;
    t434ThreadTxDestroy(t->t434Tx);
    t->t434Tx = nullptr;
    t->txBlock = nullptr;
    t30FreeTxParams(t);
    t434ThreadRxDestroy(t->t434Rx);
    t->t434Rx = nullptr;
}

}  // namespace tarvik
