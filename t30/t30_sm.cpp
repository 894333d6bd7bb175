// The T.30 state machine: one handler per state, each returning the next state, and one
// dispatch. This build carries a job to the start of the control dialogue: the calling tone of
// "faxSend", and for "faxReceive" the answer tone, CSI and DIS, and the DCS that answers them.
// The states after these are not in this build yet and log their events as unhandled.

#include "t30/t30_int.h"

namespace tarvik {

namespace {

const char *const kStateNames[T30_ST_COUNT] = {
    "T30_ST_IDLE",           "T30_ST_TX_CNG",        "T30_ST_RX_SEND_CED",          "T30_ST_RX_WAIT4DCS",
    "T30_ST_WAIT4DISDTC",    "T30_ST_WAITFOR_TCF_RSP", "T30_ST_SEND_ECM",           "T30_ST_SEND_NON_ECM",
    "T30_ST_RX_WAIT4TCF",    "T30_ST_RX_HIGHSPEED",  "T30_ST_RX_WAIT4EOPEOM",       "T30_ST_RX_WAIT4PPS",
    "T30_ST_RX_WAIT4_T4_END_ON_DCN", "T30_ST_RX_WAIT4RXEND", "T30_ST_RX_WAIT4RXPAGE", "T30_ST_RX_WAIT4DCN",
    "T30_ST_WAIT4CTR",       "T30_ST_SENTDCN",       "T30_ST_OPERATION_FINISHED",
};
const char *const kCmdEventStrings[] = {"faxSend", "faxSendPoll", "faxReceive", "faxReceivePoll", "faxUserAbort"};
const char *const kTxEventStrings[] = {"TX_UNDERRUN", "DTMF"};
const char *const kRxEventStrings[] = {"RX_SIGNAL_DETECTED", "RX_DTMF",        "RX_CARRIER_LOST",
                                       "RX_DATA",            "RX_FLAGS",       "RX_FRAME_OK",
                                       "RX_FRAME_CRC",       "RX_FRAME_ABORT", "RX_BREAK"};
const char *const kTimerEventStrings[T30_TIMER_COUNT] = {
    "unknown timer 0",
    "T30_TIMER_T1 (max. phase B)",
    "T30_TIMER_T2 (phase B response)",
    "T30_TIMER_T3 (max. TCF)",
    "T30_TIMER_T4 (start of signal)",
    "T30_TIMER_T5 (bad block/RNR)",
    "T30_TIMER_PAGE_CONVERSION",
    "T30_TIMER_SEND_T38_SILENCE",
    "T30_TIMER_RXECM",
    "T30_TIMER_SWITCH_TO_V21",
};

template <size_t N>
const char *nameAt(const char *const (&names)[N], int index) {
    return index >= 0 && static_cast<size_t>(index) < N ? names[index] : "";
}

constexpr const char *kErrNoAnswer = "401 No answer from remote fax";
constexpr const char *kErrTimeout = "405 Timeout, no fax communication established";
constexpr const char *kErrCrypto = "413 Crypto parameter error";

void unhandled(T30Instance *t, int event) {
    t30Log(t, 0, "Unhandled event: '%s' in state '%s'\n", t30EventName(event), t30StateName(t->state));
}

// *end*: the status, DCN, and the job ends once the DCN has gone out.
int endJob(T30Instance *t, const char *status, const char *error) {
    sendT30Status(t, status, error);
    sendDcn(t);
    return T30_ST_SENTDCN;
}

// *finish*: the status and the end of the job, without DCN.
int finishJob(T30Instance *t, const char *status, const char *error) {
    sendT30Status(t, status, error);
    sendT30Status(t, "105 OPERATION FINISHED", "");
    return T30_ST_OPERATION_FINISHED;
}

void sendCng(T30Instance *t) {
    sendTone(t, 1100, 12, 0, 255, 500);
    sendSilence(t, 3000);
}

int onIdle(T30Instance *t, int event) {
    switch (event) {
    case T30_CMD_SEND:
        if (t30PrepareChannel(t) != 0) return T30_ST_OPERATION_FINISHED;
        t30Log(t, 1, "Command Send Fax");
        if (t->command.bps < 2400) t->command.bps = 14400;
        sendCng(t);
        awaitV21Frame(t);
        startT30Timer(t, T30_TIMER_T1);
        return T30_ST_TX_CNG;
    case T30_CMD_RECEIVE:
        if (t30PrepareChannel(t) != 0) return T30_ST_OPERATION_FINISHED;
        switch (getRxCryptoMode(t)) {
        case 1: t->cryptoOk = 1; break;
        case 2: return endJob(t, "100 IDLE", kErrCrypto);
        default: break;
        }
        t30Log(t, 1, "Command Receive Fax");
        if (t->command.bps < 2400) t->command.bps = 14400;
        sendT30Status(t, "300 TX CED", "");
        sendSilence(t, 300);
        sendTone(t, 2100, 12, 0, 255, 3000);
        startT30Timer(t, T30_TIMER_T1);
        return T30_ST_RX_SEND_CED;
    default:
        unhandled(t, event);
        return T30_ST_IDLE;
    }
}

int onTxCng(T30Instance *t, int event) {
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
    case T30_EV_T1: return endJob(t, "200 TX CNG", kErrNoAnswer);
    default: unhandled(t, event); return T30_ST_TX_CNG;
    }
}

int onRxSendCed(T30Instance *t, int event) {
    if (event != T30_EV_TX_UNDERRUN) {
        unhandled(t, event);
        return T30_ST_RX_SEND_CED;
    }
    sendT30Status(t, "302 TX V21 PREAMBLE", "");
    sendSilence(t, 75);
    t->disCount = 0;
    sendNsfCsiDis(t);
    return T30_ST_RX_WAIT4DCS;
}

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

int onRxWait4Dcs(T30Instance *t, int event) {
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
        case T30_FR_DCN: return finishJob(t, "307 RX END ERROR", kErrTimeout);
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
    case T30_EV_T1: return finishJob(t, "307 RX END ERROR", kErrTimeout);
    case T30_EV_T4:
        if (t->disCount > 5) return endJob(t, "307 RX END ERROR", kErrTimeout);
        sendNsfCsiDis(t);
        return T30_ST_RX_WAIT4DCS;
    default: unhandled(t, event); return T30_ST_RX_WAIT4DCS;
    }
}

int onSentDcn(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        sendT30Status(t, "105 OPERATION FINISHED", "");
        return T30_ST_OPERATION_FINISHED;
    case T30_EV_CARRIER_LOST: return T30_ST_SENTDCN;
    case T30_EV_T1:
        sendT30Status(t, "100 IDLE", kErrTimeout);
        sendT30Status(t, "105 OPERATION FINISHED", "");
        t30Log(t, 1, "End T.30 Session");
        return T30_ST_OPERATION_FINISHED;
    default: unhandled(t, event); return T30_ST_SENTDCN;
    }
}

}  // namespace

const char *t30StateName(int state) { return nameAt(kStateNames, state); }

const char *t30EventName(int event) {
    if (event < TK_EVENT_TX_BASE) return nameAt(kCmdEventStrings, event);
    if (event < TK_EVENT_RX_BASE) return nameAt(kTxEventStrings, event - TK_EVENT_TX_BASE);
    if (event < TK_EVENT_TIMER_BASE) return nameAt(kRxEventStrings, event - TK_EVENT_RX_BASE);
    return nameAt(kTimerEventStrings, event - TK_EVENT_TIMER_BASE);
}

int t30sm(T30Instance *t, int event) {
    t30Log(t, 2, "---> (%p) State %s before handling event '%s'", static_cast<void *>(t), t30StateName(t->state),
           t30EventName(event));
    int next;
    switch (t->state) {
    case T30_ST_IDLE: next = onIdle(t, event); break;
    case T30_ST_TX_CNG: next = onTxCng(t, event); break;
    case T30_ST_RX_SEND_CED: next = onRxSendCed(t, event); break;
    case T30_ST_RX_WAIT4DCS: next = onRxWait4Dcs(t, event); break;
    case T30_ST_SENTDCN: next = onSentDcn(t, event); break;
    case T30_ST_OPERATION_FINISHED: next = T30_ST_OPERATION_FINISHED; break;
    default:
        if (t->state < 0 || t->state >= T30_ST_COUNT) {
            t30Log(t, 1, "illegal T.30 state %d.", t->state);
            next = T30_ST_IDLE;
        } else {
            unhandled(t, event);
            next = t->state;
        }
        break;
    }
    t->state = next;
    if (next != T30_ST_IDLE)
        t30Log(t, 2, "<--- (%p) New state %s after handling event '%s'", static_cast<void *>(t),
               t30StateName(next), t30EventName(event));
    return next == T30_ST_OPERATION_FINISHED ? -1 : 0;
}

}  // namespace tarvik
