// The T.30 state machine: one handler per state, each returning the next state, the dispatch,
// and the steps the states of both sides share. The sending side's states are in t30_sm_tx.cpp,
// the receiving side's in t30_sm_rx.cpp.
//
// Most states wait for the peer's answer on V.21, and that wait runs in front of their handlers:
//
//   RX_FLAGS -> T4 waits for the frame's end
//   RX_DATA.. RX_FRAME_OK -> the collector (t30_line.cpp); a frame that is not final is dropped
//   RX_FRAME_CRC, RX_FRAME_ABORT -> the frame is dropped and V.21 listened to again
//   RX_CARRIER_LOST -> the handler acts upon the final frame; a torn one the wait handles
//
// The states differ in details the peer sees (which timers a carrier loss stops, what a torn
// frame makes them do), so each waiting state has its line in kV21Waits; its handler sees only
// the events the wait passes on.

#include "t30/t30_int.h"

namespace tarvik {

namespace {

const char *const kStateNames[T30_ST_COUNT] = {
    "T30_ST_IDLE",           "T30_ST_TX_CNG",        "T30_ST_RX_SEND_CED",          "T30_ST_RX_WAIT4DCS",
    "T30_ST_WAIT4DISDTC",    "T30_ST_WAITFOR_TCF_RSP", "T30_ST_SEND_ECM",           "T30_ST_SEND_NON_ECM",
    "T30_ST_RX_WAIT4TCF",    "T30_ST_RX_HIGHSPEED",  "T30_ST_RX_WAIT4EOPEOM",       "T30_ST_RX_WAIT4PPS",
    "T30_ST_RX_WAIT4_T4_END_ON_DCN", "T30_ST_RX_WAIT4RXEND", "T30_ST_RX_WAIT4RXPAGE", "T30_ST_RX_WAIT4DCN",
    "T30_ST_WAIT4CTR",       "T30_ST_SENTDCN",       "T30_ST_OPERATION_FINISHED", "T30_ST_RX_DCN_AFTER_TCF",
};
const char *const kCmdEventStrings[] = {"faxSend", "faxSendPoll", "faxReceive", "faxReceivePoll", "faxUserAbort"};
const char *const kTxEventStrings[] = {"TX_UNDERRUN", "DTMF"};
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

// ---- the V.21 wait ----

// What the flags of a V.21 frame do.
enum class Flags : uint8_t {
    StartT4,   // T4 waits for the frame's end
    // V.21 flags drop what the collector holds, T4 waits, and T2 waits again for the command
    // they begin: a caller whose first post-page command was lost whole repeats it after its T4
    // (3 s), and T2, run from the page's end, would run out while the repeat arrives. Only the
    // caller's first T30_POST_FLAGS_MAX sendings after a page do that (see postSendings below).
    Command,
    V21Only,   // only V.21 flags count: they drop what the collector holds, and T4 waits
    Ignored,   // logged and ignored
};

// What a carrier loss does with a frame that did not end whole (no frame-ok).
enum class Torn : uint8_t {
    Pass,             // the handler decides, as it does for a whole frame
    PassUnlessEmpty,  // the handler acts on the bytes so far; without bytes nothing happens
    Stay,             // nothing: T4 runs on, and the command goes again
    Drop,             // the bytes are dropped; T4 runs on, and the command goes again
    Listen,           // the bytes are dropped and V.21 listened to again
};

// What a frame with a bad check sequence does.
enum class Crc : uint8_t {
    Listen,    // dropped and V.21 listened to again, unless a whole frame waits to be acted upon
    ListenT4,  // the same, and T4 waits for the repeat
    Pass,      // the handler decides
};

struct V21Wait {
    int state;
    const char *logName;  // the state as its lines on a bad check sequence name it
    Flags flags;
    Torn torn;
    Crc crc;
    int abortLevel;         // the log level of an aborted frame
    bool abortSaysFrame = false;  // the aborted frame's line says whether a whole frame stays
    bool dataEndsCalling;   // the peer's first data end our calling tone and T.38 silences
    int carrierStops[2];    // the timers every carrier loss stops (0: none), in this order
};

const V21Wait kV21Waits[] = {
    // A torn frame has the handler send DIS (or DTC) again; the carrier loss may bring bytes.
    {.state = T30_ST_RX_WAIT4DCS, .logName = "T30_ST_RX_WAIT4DCS", .flags = Flags::StartT4, .torn = Torn::Pass,
     .crc = Crc::Listen, .abortLevel = 0, .dataEndsCalling = false, .carrierStops = {T30_TIMER_T1, T30_TIMER_T4}},
    // The caller has heard V.21: its first frame's data end the CNG and the T.38 silences.
    {.state = T30_ST_WAIT4DISDTC, .logName = "T30_ST_RX_WAIT4DISDTC", .flags = Flags::Ignored, .torn = Torn::Listen,
     .crc = Crc::Listen, .abortLevel = 2, .dataEndsCalling = true, .carrierStops = {T30_TIMER_SEND_T38_SILENCE, 0}},
    // The answers to a command: without a whole frame T4 runs on and the command goes again.
    {.state = T30_ST_WAITFOR_TCF_RSP, .logName = "T30_ST_RX_WAITFOR_TCF_RSP", .flags = Flags::StartT4,
     .torn = Torn::Stay, .crc = Crc::Listen, .abortLevel = 2, .abortSaysFrame = true, .dataEndsCalling = false,
     .carrierStops = {0, 0}},
    {.state = T30_ST_SEND_ECM, .logName = "T30_ST_SEND_ECM", .flags = Flags::StartT4, .torn = Torn::PassUnlessEmpty,
     .crc = Crc::ListenT4, .abortLevel = 2, .dataEndsCalling = false, .carrierStops = {0, 0}},
    {.state = T30_ST_SEND_NON_ECM, .logName = "T30_ST_SEND_NON_ECM", .flags = Flags::StartT4, .torn = Torn::Drop,
     .crc = Crc::Listen, .abortLevel = 2, .dataEndsCalling = false, .carrierStops = {0, 0}},
    {.state = T30_ST_WAIT4CTR, .logName = "T30_ST_WAIT4CTR", .flags = Flags::StartT4, .torn = Torn::Drop,
     .crc = Crc::Listen, .abortLevel = 2, .dataEndsCalling = false, .carrierStops = {0, 0}},
    // The commands after a page: every carrier loss ends the wait, and the frame counts as whole
    // until V.21 is listened to again (t30ReadFrame).
    {.state = T30_ST_RX_WAIT4EOPEOM, .logName = "T30_ST_RX_WAIT4EOPEOM", .flags = Flags::Command, .torn = Torn::Pass,
     .crc = Crc::Listen, .abortLevel = 2, .dataEndsCalling = false, .carrierStops = {T30_TIMER_T2, T30_TIMER_T4}},
    {.state = T30_ST_RX_WAIT4PPS, .logName = "T30_ST_RX_WAIT4PPS", .flags = Flags::Command, .torn = Torn::Pass,
     .crc = Crc::Pass, .abortLevel = 2, .abortSaysFrame = true, .dataEndsCalling = false,
     .carrierStops = {T30_TIMER_T4, T30_TIMER_T2}},
    {.state = T30_ST_RX_WAIT4DCN, .logName = "T30_ST_RX_WAIT4DCN", .flags = Flags::V21Only, .torn = Torn::Pass,
     .crc = Crc::Listen, .abortLevel = 2, .dataEndsCalling = false, .carrierStops = {T30_TIMER_T4, 0}},
};

const V21Wait *v21WaitOf(int state) {
    for (const V21Wait &w : kV21Waits)
        if (w.state == state) return &w;
    return nullptr;
}

// ---- the caller's sendings after a page ----
//
// T2 waits again for the post-page command with each of the caller's sendings, up to
// T30_POST_FLAGS_MAX of them. A sending counts once however it shows: by its V.21 flags, by its
// carrier's end (over G.711 every burst ends so, a frame in it or not), or by both. A modem that
// is listened to anew after a bad frame hears the flags of the same sending again: they do not
// count. Other flags with no carrier loss since the last ones begin the next sending: over T.38
// the driver passes on no repetition of an indicator, and the end of the sending before went
// with datagrams that were lost.

void countPostSending(T30Instance *t) {
    if (t->session.postSendings < UINT8_MAX) t->session.postSendings++;
}

// The carrier of a sending has ended: the sending counts here when no flags counted it.
void endPostSending(T30Instance *t) {
    if (!t->session.postSending) countPostSending(t);
    t->session.postSending = 0;
    t->session.postBadFrame = 0;
}

bool onFlags(T30Instance *t, const V21Wait &w, int event) {
    // A new V.21 signal begins while a frame has not ended: its end was lost with the line (an
    // outage takes the frame's end, its check and the carrier's end together). That frame is bad,
    // and glued in front of the new signal's first frame it would make one that looks good.
    if (t->rxSignal == TKRS_V21 && t->v21.len > 0 && !t->v21.frameComplete) {
        t30Log(t, 1, "V.21 frame of %d bytes cut off by a new signal, dropped", t->v21.len);
        t->v21.len = 0;
    }
    switch (w.flags) {
    case Flags::Ignored: t30Ignored(t, event, 2); return true;
    case Flags::StartT4: break;
    case Flags::Command:
        if (t->rxSignal != TKRS_V21) break;
        t->v21.len = 0;
        t30PostPageFlags(t);
        break;
    case Flags::V21Only:
        if (t->rxSignal != TKRS_V21) return true;
        t->v21.len = 0;
        break;
    }
    startT30Timer(t, T30_TIMER_T4);
    return true;
}

// false: the handler acts upon what the transmission brought.
bool onCarrierLost(T30Instance *t, const V21Wait &w) {
    for (int id : w.carrierStops)
        if (id != 0) stopT30Timer(t, id);
    if (w.flags == Flags::Command) endPostSending(t);
    switch (w.torn) {
    case Torn::Pass: return false;
    case Torn::PassUnlessEmpty: return t->v21.len == 0;
    case Torn::Stay: return !t->v21.frameComplete;
    case Torn::Drop:
        if (t->v21.frameComplete) return false;
        t->v21.len = 0;
        return true;
    case Torn::Listen:
        if (t->v21.frameComplete) return false;
        awaitV21Frame(t);
        return true;
    }
    return false;
}

// A whole frame stays for the handler; anything else is dropped.
bool onBadFrame(T30Instance *t, const V21Wait &w, int event) {
    if (w.flags == Flags::Command && t->session.postSending) t->session.postBadFrame = 1;
    if (event == T30_EV_FRAME_ABORT) {
        // Both states that say what happens to the frame name the state that answers a training
        // in that line.
        if (!w.abortSaysFrame)
            t30Log(t, w.abortLevel, "Handled event '%s' in %s", t30EventName(event), t30StateName(t->state));
        else if (t->v21.frameComplete)
            t30Log(t, w.abortLevel, "Handled event '%s' in T30_ST_WAITFOR_TCF_RSP, ignored (frame was ok)",
                   t30EventName(event));
        else
            t30Log(t, w.abortLevel, "Handled event '%s' in T30_ST_WAITFOR_TCF_RSP, discard data", t30EventName(event));
        if (!t->v21.frameComplete) awaitV21Frame(t);
        return true;
    }
    if (w.crc == Crc::Pass) return false;
    if (t->v21.frameComplete) {
        t30Log(t, 0, "Ignored event '%s' in %s", t30EventName(event), w.logName);
        return true;
    }
    if (w.crc == Crc::ListenT4) startT30Timer(t, T30_TIMER_T4);
    t30Log(t, 0, "Handled event '%s' in %s", t30EventName(event), w.logName);
    awaitV21Frame(t);
    return true;
}

// The wait's part of an event in a waiting state; true when it took the event.
bool v21Wait(T30Instance *t, const V21Wait &w, int event) {
    switch (event) {
    case T30_EV_FLAGS: return onFlags(t, w, event);
    case T30_EV_DATA:
    case T30_EV_FRAME_OK:
        if (w.dataEndsCalling) {
            t->v21.dataSeen = 1;
            stopT30Timer(t, T30_TIMER_SEND_T38_SILENCE);
            tkFlushTxData(t->channel);
        }
        handleV21Data(t, event);
        return true;
    case T30_EV_CARRIER_LOST: return onCarrierLost(t, w);
    case T30_EV_FRAME_CRC:
    case T30_EV_FRAME_ABORT: return onBadFrame(t, w, event);
    default: return false;
    }
}

// ---- dispatch ----

int onIdle(T30Instance *t, int event) {
    switch (event) {
    case T30_CMD_SEND: return t30StartSend(t);
    case T30_CMD_RECEIVE: return t30StartReceive(t);
    default: t30Unhandled(t, event); return T30_ST_IDLE;
    }
}

int dispatch(T30Instance *t, int event) {
    switch (t->state) {
    case T30_ST_IDLE: return onIdle(t, event);
    case T30_ST_TX_CNG: return t30OnTxCng(t, event);
    case T30_ST_RX_SEND_CED: return t30OnRxSendCed(t, event);
    case T30_ST_RX_WAIT4DCS: return t30OnRxWait4Dcs(t, event);
    case T30_ST_WAIT4DISDTC: return t30OnWait4DisDtc(t, event);
    case T30_ST_WAITFOR_TCF_RSP: return t30OnWaitForTcfRsp(t, event);
    case T30_ST_SEND_ECM: return t30OnSendEcm(t, event);
    case T30_ST_SEND_NON_ECM: return t30OnSendNonEcm(t, event);
    case T30_ST_RX_WAIT4TCF: return t30OnRxWait4Tcf(t, event);
    case T30_ST_RX_HIGHSPEED: return t30OnRxHighspeed(t, event);
    case T30_ST_RX_WAIT4EOPEOM: return t30OnRxWait4EopEom(t, event);
    case T30_ST_RX_WAIT4PPS: return t30OnRxWait4Pps(t, event);
    case T30_ST_RX_WAIT4_T4_END_ON_DCN: return t30OnRxWait4T4EndOnDcn(t, event);
    case T30_ST_RX_WAIT4RXEND: return t30OnRxWait4RxEnd(t, event);
    case T30_ST_RX_WAIT4RXPAGE: return t30OnRxWait4RxPage(t, event);
    case T30_ST_RX_WAIT4DCN: return t30OnRxWait4Dcn(t, event);
    case T30_ST_WAIT4CTR: return t30OnWait4Ctr(t, event);
    case T30_ST_SENTDCN: return t30OnSentDcn(t, event);
    case T30_ST_OPERATION_FINISHED: return T30_ST_OPERATION_FINISHED;
    case T30_ST_RX_DCN_AFTER_TCF: return t30OnRxDcnAfterTcf(t, event);
    default:
        t30Log(t, 1, "illegal T.30 state %d.", t->state);
        return T30_ST_IDLE;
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
    sendT30Status(t, kT30Finished, "");
    return T30_ST_OPERATION_FINISHED;
}

void t30Ignored(T30Instance *t, int event, int level) {
    t30Log(t, level, "Ignored event '%s' in %s", t30EventName(event), t30StateName(t->state));
}

int t30TakeFrame(T30Instance *t) {
    const int code = t30ReadFrame(t);
    t->v21.frameComplete = 0;
    return code;
}

int t30ReadFrame(T30Instance *t) {
    const int code = analyzeV21Frame(t);
    t->v21.len = 0;
    return code;
}

void t30PostPageFlags(T30Instance *t) {
    if (t->session.postSending && t->session.postBadFrame) {
        t->session.postBadFrame = 0;  // the same sending, heard again after its bad frame
    } else {
        countPostSending(t);
        t->session.postSending = 1;
    }
    if (t30PostPageWaitsOn(t))
        startT30Timer(t, T30_TIMER_T2);
    else
        t30Log(t, 1, "%d sendings since the page without a command: T2 runs on", t->session.postSendings);
}

bool t30PostPageWaitsOn(const T30Instance *t) { return t->session.postSendings <= T30_POST_FLAGS_MAX; }

const char *t30StateName(int state) { return nameAt(kStateNames, state); }

const char *t30EventName(int event) {
    if (event < TK_EVENT_TX_BASE) return nameAt(kCmdEventStrings, event);
    if (event < TK_EVENT_RX_BASE) return nameAt(kTxEventStrings, event - TK_EVENT_TX_BASE);
    if (event < TK_EVENT_TIMER_BASE) return kitRxEventName(event - TK_EVENT_RX_BASE);
    return nameAt(kTimerEventStrings, event - TK_EVENT_TIMER_BASE);
}

int t30sm(T30Instance *t, int event) {
    t30Log(t, 2, "---> (%p) State %s before handling event '%s'", static_cast<void *>(t), t30StateName(t->state),
           t30EventName(event));
    const V21Wait *wait = v21WaitOf(t->state);
    const int next = wait != nullptr && v21Wait(t, *wait, event) ? t->state : dispatch(t, event);
    t->state = next;
    if (next != T30_ST_IDLE)
        t30Log(t, 2, "<--- (%p) New state %s after handling event '%s'", static_cast<void *>(t),
               t30StateName(next), t30EventName(event));
    return next == T30_ST_OPERATION_FINISHED ? -1 : 0;
}

}  // namespace tarvik
