// The sending side's states of the T.30 state machine: the calling tone, the wait for DIS, the
// DCS and training, the pages with and without ECM and their post-page dialogue, and the release.
//
//   IDLE -faxSend-> TX_CNG -V.21-> WAIT4DISDTC -DIS-> WAITFOR_TCF_RSP -CFR-> SEND_NON_ECM
//   SEND_NON_ECM -MCF, next page-> SEND_NON_ECM ... -MCF on the last page-> SENTDCN -> FINISHED
//   with ECM: SEND_ECM in place of SEND_NON_ECM, and WAIT4CTR after the fourth PPR of a block
//
// A state that needs the worker's next page or block while the worker still codes it stays
// where it is and polls on timer 6 (t30NextPage); `txNextPending` says what it goes on with.
// The states that wait for the peer's answer get only the whole frames and the events outside
// the V.21 wait (t30_sm.cpp).

#include "t30/t30_int.h"

namespace tarvik {

namespace {

// These timers have no event constant of their own in the switches below, so their event codes are
// built as the timer base plus the timer number. Being constexpr, the sums can stand as case
// labels.
constexpr int kEvT5 = int{TK_EVENT_TIMER_BASE} + int{T30_TIMER_T5};
constexpr int kEvPoll = int{TK_EVENT_TIMER_BASE} + int{T30_TIMER_PAGE_CONVERSION};
constexpr int kEvT7 = int{TK_EVENT_TIMER_BASE} + int{T30_TIMER_SEND_T38_SILENCE};

// One round of the T.30 calling tone: 1100 Hz for 500 ms, then three seconds of silence. No timer
// repeats it. The transmit underrun at the end of the silence brings t30OnTxCng to queue the next
// round.
void sendCng(T30Instance *t) {
    sendTone(t, 1100, 12, 0, 255, 500);
    sendSilence(t, 3000);
}

// The same sending states serve a plain call and a polled one, and only the reported status
// differs.
const char *pageStatus(const T30Instance *t) {
    return t->session.pollMode == T30_POLL_SEND ? kT30TxPoll : kT30TxPage;
}

// The first page or block goes out after CFR, behind the 75 ms of silence that every page and
// block brings: T.30's pause between CFR and the message.
int startFirst(T30Instance *t) {
    sendT30Status(t, pageStatus(t), "");
    if (t->session.ecmOn) {
        t30EcmTxFirst(t);
        return T30_ST_SEND_ECM;
    }
    // The page goes out whole in a single call, so txPage must already be filled. That holds
    // because goOn runs only after t30NextPage has returned T30_NEXT_READY.
    sendNonEcmFaxPage(t, t->workers.txPage->bytes, t->workers.txPage->byteLength);
    return T30_ST_SEND_NON_ECM;
}

// Starts the transmission that `pending` names and returns the state that then waits for its
// underrun. An unknown value sends nothing and keeps the current state.
int goOn(T30Instance *t, int32_t pending) {
    switch (pending) {
    case T30_TX_NEXT_FIRST: return startFirst(t);
    case T30_TX_NEXT_ECM_PAGE:
        sendT30Status(t, pageStatus(t), "");
        sendEcmData(t, T30_ECM_NEW_PAGE);
        return T30_ST_SEND_ECM;
    case T30_TX_NEXT_BLOCK:
        sendT30Status(t, pageStatus(t), "");
        sendEcmData(t, T30_ECM_NEW_BLOCK);
        return T30_ST_SEND_ECM;
    case T30_TX_NEXT_PAGE:
        // The page counted here is the one the peer has just confirmed, not the one about to go
        // out. With three pages, the first two are counted here and the third in t30OnSendNonEcm,
        // which has no next page to fetch. Pages sent with ECM are counted in onEcmMcf instead.
        t->status.pagesCompleted++;
        sendT30Status(t, kT30TxPage, "");
        sendNonEcmFaxPage(t, t->workers.txPage->bytes, t->workers.txPage->byteLength);
        return T30_ST_SEND_NON_ECM;
    default: return t->state;
    }
}

// Takes the next page or block and goes on with `pending`, or waits for the worker in `stay`.
int nextThen(T30Instance *t, int32_t pending, int stay) {
    switch (t30NextPage(t, pending)) {
    case T30_NEXT_READY: return goOn(t, pending);
    case T30_NEXT_WAIT: return stay;
    default: return T30_ST_SENTDCN;
    }
}

// Timer 6 while a state waits for the worker.
int pollWorker(T30Instance *t, int event) {
    // With nothing pending, the poll event belongs to no wait, and acting on it would send a page
    // nobody asked for.
    if (t->workers.txNextPending == T30_TX_NEXT_NONE) {
        t30Unhandled(t, event);
        return t->state;
    }
    // The current state is passed as the one to stay in, so one function serves every state that
    // polls. If the worker is still busy, the state is unchanged and the next poll comes back
    // here.
    return nextThen(t, t->workers.txNextPending, t->state);
}

// Has the signature t30Retry expects. A repeat starts listening at once, whereas the first command
// leaves that to the underrun in t30OnSendNonEcm.
void sendMpsEopAgain(T30Instance *t) {
    sendMpsEop(t);
    awaitV21Frame(t);
}

// While t30EcmTxResend returns true, the frames go out again at the same speed. Once it returns
// false, the speed drops a step and CTC announces it, for example from 14400 to 12000. t30Fallback
// has no step below 2400, so there the call ends.
int onPpr(T30Instance *t) {
    if (t30EcmTxResend(t)) return T30_ST_SEND_ECM;
    if (t->session.rate <= 2400) return t30End(t, kT30TxEndError, kT30ErrEcmRetries);
    t30Fallback(t);
    // The wait for CTR starts with its own full set of repeats, whatever the block before it used
    // up.
    t->session.retryCount = 0;
    sendCtc(t);
    return T30_ST_WAIT4CTR;
}

int onEcmMcf(T30Instance *t) {
    // T5 may still be running from an earlier RNR. Left alone, it would end the call in the middle
    // of a later block.
    stopT30Timer(t, T30_TIMER_T5);
    t30EcmTxConfirmed(t);
    if (t->session.bftOn) {
        if (t->workers.txBlockFinal) {
            // A polled sender does not hang up after the final block. It sends its DIS, clears the
            // poll mode and goes on as the receiving side, waiting for a DCS.
            if (t->session.pollMode == T30_POLL_SEND) {
                sendT30Status(t, kT30TxPollEndOk, "");
                t->session.disCount = 0;
                sendNsfCsiDis(t);
                t->session.pollMode = T30_POLL_NONE;
                return T30_ST_RX_WAIT4DCS;
            }
            return t30End(t, kT30TxEndOk, "");
        }
        return nextThen(t, T30_TX_NEXT_BLOCK, T30_ST_SEND_ECM);
    }
    // The MCF confirmed one block of a page that has more frames, so the same page continues and
    // is not counted yet.
    if (!t->ecmTx.lastFrameSent) {
        sendEcmData(t, T30_ECM_CONTINUE);
        return T30_ST_SEND_ECM;
    }
    // Works once, as the flag is cleared first. The MCF is treated as if it had not come, so T4
    // runs out and t30OnSendEcm repeats the PPS.
    if (t->suppressFirstMcf) {
        t->suppressFirstMcf = 0;
        startT30Timer(t, T30_TIMER_T4);
        t30Log(t, 0, "Ignored MCF to do special test");
        return T30_ST_SEND_ECM;
    }
    t30EcmTxEndPage(t);
    // Counted as soon as the MCF arrives, even if the worker does not have the next page ready
    // yet.
    t->status.pagesCompleted++;
    if (t->workers.txPageLast) return t30End(t, kT30TxEndOk, "");
    return nextThen(t, T30_TX_NEXT_ECM_PAGE, T30_ST_SEND_ECM);
}

}  // namespace

int t30StartSend(T30Instance *t) {
    if (t30PrepareChannel(t) != 0) return T30_ST_OPERATION_FINISHED;
    t30Log(t, 1, "Command Send Fax");
    // A speed left at 0, or any value under 2400, becomes 14400, while 2400 itself is kept.
    if (t->command.bps < 2400) t->command.bps = 14400;
    sendCng(t);
    awaitV21Frame(t);
    // T1 limits the whole search for a fax at the other end. It keeps running through
    // T30_ST_WAIT4DISDTC and is stopped only when a DIS arrives there.
    startT30Timer(t, T30_TIMER_T1);
    return T30_ST_TX_CNG;
}

int t30OnTxCng(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        // Once the answer tone has been heard, short silences replace the calling tone. Each still
        // ends in an underrun, which keeps this state going. Over T.38 the calling tone carries
        // on.
        if (t->session.cedDetected && !t38Used(t))
            sendSilence(t, 100);
        else
            sendCng(t);
        return T30_ST_TX_CNG;
    case T30_EV_SIGNAL:
        switch (t->rxSignal) {
        case TKRS_V21:
            t30Log(t, 1, "V.21 signal detected");
            // Bytes gathered before this signal must not end up at the front of the DIS.
            t->v21.len = 0;
            startT30Timer(t, T30_TIMER_SEND_T38_SILENCE);
            sendT30Status(t, kT30RxV21Preamble, "");
            sendT30Status(t, kT30RxV21Preamble, "");
            // Up to three seconds of calling tone and silence may still be queued, and this drops
            // them now that the peer is talking.
            tkFlushTxData(t->channel);
            return T30_ST_WAIT4DISDTC;
        case TKRS_CED:
            t30Log(t, 1, "CED (answer tone) detected");
            sendT30Status(t, kT30RxCed, "");
            t->session.cedDetected = 1;
            return T30_ST_TX_CNG;
        case TKRS_VXX: return T30_ST_TX_CNG;
        default:
            t30Log(t, 0, "Unhandled signal %d at TKRE_SIGNAL_DETECTED", t->rxSignal);
            return T30_ST_TX_CNG;
        }
    case T30_EV_FLAGS:
        if (t->rxSignal == TKRS_V21) t->v21.len = 0;
        // Over T.38, setting dataSeen makes the next kEvT7 a no-op in t30OnWait4DisDtc, so no more
        // filler silence is sent.
        if (t38Used(t))
            t->v21.dataSeen = 1;
        else
            startT30Timer(t, T30_TIMER_SEND_T38_SILENCE);
        tkFlushTxData(t->channel);
        sendT30Status(t, kT30RxV21Preamble, "");
        return T30_ST_WAIT4DISDTC;
    case T30_EV_T1: return t30End(t, kT30TxCng, kT30ErrNoAnswer);
    default: t30Unhandled(t, event); return T30_ST_TX_CNG;
    }
}

int t30OnWait4DisDtc(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN: return T30_ST_WAIT4DISDTC;
    case T30_EV_SIGNAL:
    case T30_EV_DTMF:
    case T30_EV_BREAK: t30Ignored(t, event, 2); return T30_ST_WAIT4DISDTC;
    case T30_EV_CARRIER_LOST: {
        const int code = t30TakeFrame(t);
        switch (code) {
        case T30_FR_DIS:
            stopT30Timer(t, T30_TIMER_T1);
            stopT30Timer(t, T30_TIMER_T4);
            sendT30Status(t, kT30RxDis, "");
            switch (getTxCryptoMode(t)) {
            case T30_CRYPTO_EXCHANGE:
                // With certificate exchange, the first DIS is answered with a poll that fetches
                // from the peer. The flag lets this happen once per session, so a later DIS goes
                // on to the DCS instead of polling again.
                if (!t->session.certificatePollSent) {
                    t->session.pollMode = T30_POLL_FETCH;
                    t->session.certificatePollSent = 1;
                    sendNscCigDtc(t);
                    return T30_ST_RX_WAIT4DCS;
                }
                return t30SendDcsTcf(t);
            case T30_CRYPTO_NONE: return t30SendDcsTcf(t);
            default: return t30End(t, kT30Idle, kT30ErrCrypto);
            }
        // These frames come ahead of the DIS in the same answer. T1 is left running, as only the
        // DIS counts as an answer.
        case T30_FR_CSI:
        case T30_FR_NSF: return T30_ST_WAIT4DISDTC;
        default: t30Log(t, 0, "Unhandled frame %d in T30_ST_RX_WAIT4DISDTC", code); return T30_ST_WAIT4DISDTC;
        }
    }
    case T30_EV_T1:
        stopT30Timer(t, T30_TIMER_SEND_T38_SILENCE);
        return t30End(t, kT30RxCed, kT30ErrNoAnswer);
    case T30_EV_T4: awaitV21Frame(t); return T30_ST_WAIT4DISDTC;
    case kEvT7:
        // The timer rearms itself until V.21 data has been seen, and over T.38 each round also
        // sends 100 ms of silence.
        if (!t->v21.dataSeen) {
            if (t38Used(t)) sendSilence(t, 100);
            startT30Timer(t, T30_TIMER_SEND_T38_SILENCE);
        }
        return T30_ST_WAIT4DISDTC;
    default: t30Unhandled(t, event); return T30_ST_WAIT4DISDTC;
    }
}

int t30OnWaitForTcfRsp(T30Instance *t, int event) {
    constexpr int self = T30_ST_WAITFOR_TCF_RSP;
    switch (event) {
    // The underrun marks the end of the DCS and training. Listening and T4 start only now, so the
    // time spent sending does not count against the peer's time to answer.
    case T30_EV_TX_UNDERRUN:
        awaitV21Frame(t);
        startT30Timer(t, T30_TIMER_T4);
        return self;
    case T30_EV_SIGNAL: startT30Timer(t, T30_TIMER_T4); return self;
    case T30_EV_DTMF:
    case T30_EV_BREAK: t30Ignored(t, event, 2); return self;
    case T30_EV_CARRIER_LOST: {
        stopT30Timer(t, T30_TIMER_T4);
        // Any frame clears the count, so only silences in a row use up the repeats in the T4 case
        // below.
        t->session.retryCount = 0;
        const int code = t30TakeFrame(t);
        switch (code) {
        // The worker was started together with the DCS and may still be coding the first page. In
        // that case the state stays here and kEvPoll picks it up.
        case T30_FR_CFR: return nextThen(t, T30_TX_NEXT_FIRST, self);
        case T30_FR_FTT:
            // Each FTT costs one speed step, such as 9600 to 7200, and the DCS is sent again at
            // the new rate. A refusal at 2400 ends the call, since t30Fallback would leave the
            // rate as it is and the loop would not end.
            if (t->session.rate <= 2400) return t30End(t, kT30TxEndError, kT30ErrTraining);
            t30Fallback(t);
            t30ResendDcs(t);
            return self;
        case T30_FR_DIS:
            t->session.speedUp = 0;
            t30ResendDcs(t);
            return self;
        case T30_FR_CRP: t30ResendDcs(t); return self;
        case T30_FR_DCN: return t30Finish(t, kT30TxPage, kT30ErrDcn);
        case T30_FR_CSI:
        case T30_FR_NSF: return self;
        default: t30Log(t, 0, "Unhandled frame %d in T30_ST_RX_WAITFORTCF_RSP", code); return self;
        }
    }
    case T30_EV_T1: return t30End(t, kT30TxEndError, kT30ErrTimeout);
    case T30_EV_T4:
        // Counts 0, 1 and 2 each send the DCS again, and the fourth T4 in a row ends the call.
        // Unlike t30Retry, this also drops the speed-up before repeating.
        if (t->session.retryCount++ > 2) return t30End(t, kT30TxEndError, kT30ErrTraining);
        t->session.speedUp = 0;
        t30ResendDcs(t);
        return self;
    case kEvPoll: return pollWorker(t, event);
    default: t30Unhandled(t, event); return self;
    }
}

int t30OnSendEcm(T30Instance *t, int event) {
    constexpr int self = T30_ST_SEND_ECM;
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        // A wait for the worker's next page queued nothing: the underrun is of the last block.
        if (t->workers.txNextPending != T30_TX_NEXT_NONE) return self;
        // The first underrun means the block's frames are out and the PPS is due. The next one
        // means the PPS is out, and only then does the wait for an answer begin.
        if (!t->ecmTx.ppsSent) {
            t30EcmTxSendPps(t);
        } else {
            startT30Timer(t, T30_TIMER_T4);
            awaitV21Frame(t);
        }
        return self;
    case T30_EV_SIGNAL: return self;
    case T30_EV_CARRIER_LOST: {
        stopT30Timer(t, T30_TIMER_T4);
        const int code = t30TakeFrame(t);
        switch (code) {
        case T30_FR_MCF: return onEcmMcf(t);
        case T30_FR_PPR: return onPpr(t);
        // The peer is not ready yet. RR asks again, and T5 limits how long this may go on, as
        // kEvT5 ends the call.
        case T30_FR_RNR:
            sendRr(t);
            startT30Timer(t, T30_TIMER_T5);
            awaitV21Frame(t);
            return self;
        case T30_FR_CRP: sendPps(t); return self;
        case T30_FR_DCN: return t30Finish(t, kT30TxPage, kT30ErrDcn);
        // An unknown frame counts as a failed attempt and shares its repeats with T4.
        default: t30Log(t, 0, "Unhandled Cmd %d", code); return t30Retry(t, sendPps, self);
        }
    }
    case T30_EV_T4: return t30Retry(t, sendPps, self);
    case kEvT5: return t30End(t, kT30TxPage, kT30ErrRnr);
    case kEvPoll: return pollWorker(t, event);
    default: t30Unhandled(t, event); return self;
    }
}

int t30OnSendNonEcm(T30Instance *t, int event) {
    constexpr int self = T30_ST_SEND_NON_ECM;
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        if (t->workers.txNextPending != T30_TX_NEXT_NONE) return self;
        if (!t->session.mpsSent) {
            // The command brings its own 75 ms of silence after the page: T.30's pause between
            // the page and the post-page command, which a second one here would double.
            sendMpsEop(t);
            t->session.mpsSent = 1;
        } else {
            awaitV21Frame(t);
            startT30Timer(t, T30_TIMER_T4);
        }
        return self;
    case T30_EV_SIGNAL:
    case T30_EV_DTMF:
    case T30_EV_BREAK: t30Ignored(t, event, 2); return self;
    case T30_EV_CARRIER_LOST: {
        stopT30Timer(t, T30_TIMER_T4);
        const int code = t30TakeFrame(t);
        switch (code) {
        case T30_FR_MCF:
            if (t->workers.txPageLast) {
                t->status.pagesCompleted++;
                return t30End(t, kT30TxEndOk, "");
            }
            return nextThen(t, T30_TX_NEXT_PAGE, self);
        case T30_FR_RTP:
        case T30_FR_PIP:
            // The page was accepted but the peer wants new training, so it is counted here. The
            // CFR that follows leads through T30_TX_NEXT_FIRST, which does not count a page.
            t->status.pagesCompleted++;
            if (t->workers.txPageLast) return t30End(t, kT30TxEndOk, "");
            t30ResendDcs(t);
            t->session.retryCount = 0;
            return T30_ST_WAITFOR_TCF_RSP;
        case T30_FR_RTN:
        case T30_FR_PIN: return t30End(t, kT30TxPage, kT30ErrPageBad);
        case T30_FR_CRP: return t30Retry(t, sendMpsEopAgain, self);
        default:
            // Still no answer to the command: T4 runs on.
            t30Log(t, 0, "Unhandled Cmd %d", code);
            startT30Timer(t, T30_TIMER_T4);
            return self;
        }
    }
    case T30_EV_T4: return t30Retry(t, sendMpsEopAgain, self);
    case kEvPoll: return pollWorker(t, event);
    default: t30Unhandled(t, event); return self;
    }
}

int t30OnWait4Ctr(T30Instance *t, int event) {
    constexpr int self = T30_ST_WAIT4CTR;
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        startT30Timer(t, T30_TIMER_T4);
        awaitV21Frame(t);
        return self;
    case T30_EV_SIGNAL: return self;
    case T30_EV_CARRIER_LOST: {
        stopT30Timer(t, T30_TIMER_T4);
        const int code = t30TakeFrame(t);
        switch (code) {
        case T30_FR_CTR:
            // Must be set before the frames go out again on the next line, so that the new speed
            // starts with the long training.
            t->session.longTrainNext = 1;
            t30EcmTxResendAfterCtr(t);
            return T30_ST_SEND_ECM;
        case T30_FR_DCN: return t30Finish(t, kT30TxPage, kT30ErrDcn);
        case T30_FR_CRP: sendCtc(t); return self;
        default:
            t30Log(t, 0, "Unhandled Cmd %d", code);
            startT30Timer(t, T30_TIMER_T4);
            return self;
        }
    }
    case T30_EV_T4: return t30Retry(t, sendCtc, self);
    case kEvT5: return t30End(t, kT30TxPage, kT30ErrRnr);
    default: t30Unhandled(t, event); return self;
    }
}

int t30OnSentDcn(T30Instance *t, int event) {
    switch (event) {
    // The queue has run empty, so whatever was sent last has left and the session can close.
    case T30_EV_TX_UNDERRUN:
        sendT30Status(t, kT30Finished, "");
        return T30_ST_OPERATION_FINISHED;
    case T30_EV_CARRIER_LOST: return T30_ST_SENTDCN;
    // Releases the session even if the underrun never comes.
    case T30_EV_T1:
        sendT30Status(t, kT30Idle, kT30ErrTimeout);
        sendT30Status(t, kT30Finished, "");
        t30Log(t, 1, "End T.30 Session");
        return T30_ST_OPERATION_FINISHED;
    default: t30Unhandled(t, event); return T30_ST_SENTDCN;
    }
}

}  // namespace tarvik
