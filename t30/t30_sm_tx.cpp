// The sending side's states of the T.30 state machine: the calling tone, the wait for DIS, the
// DCS and training, the pages with and without ECM and their post-page dialogue, and the release.

#include "t30/t30_int.h"

namespace tarvik {

namespace {

void sendCng(T30Instance *t) {
    sendTone(t, 1100, 12, 0, 255, 500);
    sendSilence(t, 3000);
}

}  // namespace

int t30StartSend(T30Instance *t) {
    if (t30PrepareChannel(t) != 0) return T30_ST_OPERATION_FINISHED;
    t30Log(t, 1, "Command Send Fax");
    if (t->command.bps < 2400) t->command.bps = 14400;
    sendCng(t);
    awaitV21Frame(t);
    startT30Timer(t, T30_TIMER_T1);
    return T30_ST_TX_CNG;
}

int t30OnTxCng(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        if (t->cedDetected && !t38Used(t))
            sendSilence(t, 100);
        else
            sendCng(t);
        return T30_ST_TX_CNG;
    case T30_EV_SIGNAL:
        if (t->rxSignal == TKRS_CED) {
            t30Log(t, 1, "CED (answer tone) detected");
            sendT30Status(t, "201 RX CED", "");
            t->cedDetected = 1;
        }
        return T30_ST_TX_CNG;
    case T30_EV_T1: return t30End(t, "200 TX CNG", kT30ErrNoAnswer);
    default: t30Unhandled(t, event); return T30_ST_TX_CNG;
    }
}

int t30OnSentDcn(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        sendT30Status(t, "105 OPERATION FINISHED", "");
        return T30_ST_OPERATION_FINISHED;
    case T30_EV_CARRIER_LOST: return T30_ST_SENTDCN;
    case T30_EV_T1:
        sendT30Status(t, "100 IDLE", kT30ErrTimeout);
        sendT30Status(t, "105 OPERATION FINISHED", "");
        t30Log(t, 1, "End T.30 Session");
        return T30_ST_OPERATION_FINISHED;
    default: t30Unhandled(t, event); return T30_ST_SENTDCN;
    }
}

int t30OnWait4DisDtc(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnWaitForTcfRsp(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnSendEcm(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnSendNonEcm(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnWait4Ctr(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

}  // namespace tarvik
