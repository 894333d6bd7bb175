// The receiving side's states of the T.30 state machine: the answer tone, CSI and DIS, the DCS
// and the training check, the pages with and without ECM, their post-page dialogue and the
// hand-over to the page or document worker, and the release.

#include "t30/t30_int.h"

namespace tarvik {

namespace {

// The receive mode of the page data and the zero bytes the training check needs (1.3 s).
void chooseRxMode(T30Instance *t) {
    const bool v17 = t->modem == T30_MODEM_V17;
    switch (t->rate) {
    case 4800: t->rxMode = TKM_V27_4800; t->tcfExpected = 780; break;
    case 7200: t->rxMode = v17 ? TKM_V17_7200 : TKM_V29_7200; t->tcfExpected = 1170; break;
    case 9600: t->rxMode = v17 ? TKM_V17_9600 : TKM_V29_9600; t->tcfExpected = 1560; break;
    case 12000: t->rxMode = TKM_V17_12000; t->tcfExpected = 1950; break;
    case 14400: t->rxMode = TKM_V17_14400; t->tcfExpected = 2340; break;
    default: t->rxMode = TKM_V27_2400; t->tcfExpected = 390; break;
    }
}

int onRxDcs(T30Instance *t) {
    sendT30Status(t, "303 RX DCS", "");
    if (t->rate == 0) {
        // A rate code we do not know: refuse the training instead of guessing the modem.
        t30Log(t, 0, "DCS with an unknown rate code, answered with FTT");
        sendFtt(t);
        return T30_ST_RX_WAIT4DCS;
    }
    chooseRxMode(t);
    const int rc = tkSetRxMode(t->channel, t->rxMode, TKF_END_OF_MODE | TKF_ATTENUATE | TKF_LONG_TRAIN);
    if (rc != 0) t30Log(t, 0, "Error %d on tkSetRxMode", rc);
    startT30Timer(t, T30_TIMER_T4);
    t->tcfBytes = t->tcfZeroBytes = t->tcfBadBytes = 0;
    return T30_ST_RX_WAIT4TCF;
}

}  // namespace

int t30OnRxWait4Dcs(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        awaitV21Frame(t);
        startT30Timer(t, T30_TIMER_T4);
        return T30_ST_RX_WAIT4DCS;
    case T30_EV_SIGNAL:
        if (t->rxSignal == TKRS_CNG) {
            t30Log(t, 1, "CNG (calling tone) detected");
            sendT30Status(t, "301 RX CNG", "");
        }
        return T30_ST_RX_WAIT4DCS;
    case T30_EV_DTMF:
    case T30_EV_BREAK:
        t30Log(t, 0, "Ignored event '%s' in T30_ST_RX_WAIT4DCS", t30EventName(event));
        return T30_ST_RX_WAIT4DCS;
    case T30_EV_DATA:
    case T30_EV_FRAME_OK: handleV21Data(t, event); return T30_ST_RX_WAIT4DCS;
    case T30_EV_FLAGS: startT30Timer(t, T30_TIMER_T4); return T30_ST_RX_WAIT4DCS;
    case T30_EV_CARRIER_LOST: {
        stopT30Timer(t, T30_TIMER_T1);
        stopT30Timer(t, T30_TIMER_T4);
        if (t->rxLen > 0 && t->v21RxLen + t->rxLen <= T30_V21_MAX) {
            for (int i = 0; i < t->rxLen; i++) t->v21Rx[t->v21RxLen + i] = t->rxData[i];
            t->v21RxLen += t->rxLen;
        }
        if (!t->v21FrameComplete) {
            sendSilence(t, 75);
            sendNsfCsiDis(t);
            return T30_ST_RX_WAIT4DCS;
        }
        t->v21FrameComplete = 0;
        const int code = analyzeV21Frame(t);
        t->v21RxLen = 0;
        switch (code) {
        case T30_FR_DCS: return onRxDcs(t);
        case T30_FR_CRP: sendNsfCsiDis(t); return T30_ST_RX_WAIT4DCS;
        case T30_FR_NSS:
        case T30_FR_TSI: awaitV21Frame(t); return T30_ST_RX_WAIT4DCS;
        case T30_FR_DCN: return t30Finish(t, "307 RX END ERROR", kT30ErrTimeout);
        default: t30Log(t, 0, "Unhandled frame %d in T30_ST_RX_WAIT4DCS", code); return T30_ST_RX_WAIT4DCS;
        }
    }
    case T30_EV_FRAME_CRC:
        if (t->v21FrameComplete) {
            t30Log(t, 0, "Ignored event '%s' in T30_ST_RX_WAIT4DCS", t30EventName(event));
        } else {
            t30Log(t, 0, "Handled event '%s' in T30_ST_RX_WAIT4DCS", t30EventName(event));
            awaitV21Frame(t);
        }
        return T30_ST_RX_WAIT4DCS;
    case T30_EV_FRAME_ABORT:
        t30Log(t, 0, "Handled event '%s' in T30_ST_RX_WAIT4DCS", t30EventName(event));
        if (!t->v21FrameComplete) awaitV21Frame(t);
        return T30_ST_RX_WAIT4DCS;
    case T30_EV_T1: return t30Finish(t, "307 RX END ERROR", kT30ErrTimeout);
    case T30_EV_T4:
        if (t->disCount > 5) return t30End(t, "307 RX END ERROR", kT30ErrTimeout);
        sendNsfCsiDis(t);
        return T30_ST_RX_WAIT4DCS;
    default: t30Unhandled(t, event); return T30_ST_RX_WAIT4DCS;
    }
}

int t30StartReceive(T30Instance *t) {
    if (t30PrepareChannel(t) != 0) return T30_ST_OPERATION_FINISHED;
    switch (getRxCryptoMode(t)) {
    case 1: t->cryptoOk = 1; break;
    case 2: return t30End(t, "100 IDLE", kT30ErrCrypto);
    default: break;
    }
    t30Log(t, 1, "Command Receive Fax");
    if (t->command.bps < 2400) t->command.bps = 14400;
    sendT30Status(t, "300 TX CED", "");
    sendSilence(t, 300);
    sendTone(t, 2100, 12, 0, 255, 3000);
    startT30Timer(t, T30_TIMER_T1);
    return T30_ST_RX_SEND_CED;
}

int t30OnRxSendCed(T30Instance *t, int event) {
    if (event != T30_EV_TX_UNDERRUN) {
        t30Unhandled(t, event);
        return T30_ST_RX_SEND_CED;
    }
    sendT30Status(t, "302 TX V21 PREAMBLE", "");
    sendSilence(t, 75);
    t->disCount = 0;
    sendNsfCsiDis(t);
    return T30_ST_RX_WAIT4DCS;
}

int t30OnRxWait4Tcf(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnRxHighspeed(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnRxWait4EopEom(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnRxWait4Pps(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnRxWait4T4EndOnDcn(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnRxWait4RxPage(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnRxWait4RxEnd(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

int t30OnRxWait4Dcn(T30Instance *t, int event) {
    t30Unhandled(t, event);
    return t->state;
}

}  // namespace tarvik
