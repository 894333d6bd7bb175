// The T.30 state machine: one handler per state, each returning the next state, the dispatch,
// and the steps the states of both sides share. The sending side's states are in t30_sm_tx.cpp,
// the receiving side's in t30_sm_rx.cpp.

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

int onIdle(T30Instance *t, int event) {
    switch (event) {
    case T30_CMD_SEND: return t30StartSend(t);
    case T30_CMD_RECEIVE: return t30StartReceive(t);
    default: t30Unhandled(t, event); return T30_ST_IDLE;
    }
}

}  // namespace

void t30Unhandled(T30Instance *t, int event) {
    t30Log(t, 0, "Unhandled event: '%s' in state '%s'\n", t30EventName(event), t30StateName(t->state));
}

int t30End(T30Instance *t, const char *status, const char *error) {
    sendT30Status(t, status, error);
    sendDcn(t);
    return T30_ST_SENTDCN;
}

int t30Finish(T30Instance *t, const char *status, const char *error) {
    sendT30Status(t, status, error);
    sendT30Status(t, "105 OPERATION FINISHED", "");
    return T30_ST_OPERATION_FINISHED;
}

void t30CrcPattern(T30Instance *t, int event, const char *stateText) {
    if (t->v21.frameComplete) {
        t30Log(t, 0, "Ignored event '%s' in %s", t30EventName(event), stateText);
    } else {
        t30Log(t, 0, "Handled event '%s' in %s", t30EventName(event), stateText);
        awaitV21Frame(t);
    }
}

void t30AbortPattern(T30Instance *t, int event, const char *stateText) {
    t30Log(t, 2, "Handled event '%s' in %s", t30EventName(event), stateText);
    if (!t->v21.frameComplete) awaitV21Frame(t);
}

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
    case T30_ST_TX_CNG: next = t30OnTxCng(t, event); break;
    case T30_ST_RX_SEND_CED: next = t30OnRxSendCed(t, event); break;
    case T30_ST_RX_WAIT4DCS: next = t30OnRxWait4Dcs(t, event); break;
    case T30_ST_WAIT4DISDTC: next = t30OnWait4DisDtc(t, event); break;
    case T30_ST_WAITFOR_TCF_RSP: next = t30OnWaitForTcfRsp(t, event); break;
    case T30_ST_SEND_ECM: next = t30OnSendEcm(t, event); break;
    case T30_ST_SEND_NON_ECM: next = t30OnSendNonEcm(t, event); break;
    case T30_ST_RX_WAIT4TCF: next = t30OnRxWait4Tcf(t, event); break;
    case T30_ST_RX_HIGHSPEED: next = t30OnRxHighspeed(t, event); break;
    case T30_ST_RX_WAIT4EOPEOM: next = t30OnRxWait4EopEom(t, event); break;
    case T30_ST_RX_WAIT4PPS: next = t30OnRxWait4Pps(t, event); break;
    case T30_ST_RX_WAIT4_T4_END_ON_DCN: next = t30OnRxWait4T4EndOnDcn(t, event); break;
    case T30_ST_RX_WAIT4RXEND: next = t30OnRxWait4RxEnd(t, event); break;
    case T30_ST_RX_WAIT4RXPAGE: next = t30OnRxWait4RxPage(t, event); break;
    case T30_ST_RX_WAIT4DCN: next = t30OnRxWait4Dcn(t, event); break;
    case T30_ST_WAIT4CTR: next = t30OnWait4Ctr(t, event); break;
    case T30_ST_SENTDCN: next = t30OnSentDcn(t, event); break;
    case T30_ST_OPERATION_FINISHED: next = T30_ST_OPERATION_FINISHED; break;
    default:
        t30Log(t, 1, "illegal T.30 state %d.", t->state);
        next = T30_ST_IDLE;
        break;
    }
    t->state = next;
    if (next != T30_ST_IDLE)
        t30Log(t, 2, "<--- (%p) New state %s after handling event '%s'", static_cast<void *>(t),
               t30StateName(next), t30EventName(event));
    return next == T30_ST_OPERATION_FINISHED ? -1 : 0;
}

}  // namespace tarvik
