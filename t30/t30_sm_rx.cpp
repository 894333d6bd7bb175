// The receiving side's states of the T.30 state machine: the answer tone, CSI and DIS, the DCS
// and the training check, the pages with and without ECM, their post-page dialogue and the
// hand-over to the page or document worker, and the release.
//
//   faxReceive -> RX_SEND_CED -> RX_WAIT4DCS -(DCS)-> RX_WAIT4TCF -(good TCF, CFR)-> RX_HIGHSPEED
//   without ECM: RX_HIGHSPEED -(carrier lost)-> RX_WAIT4EOPEOM -(MPS, MCF)-> RX_HIGHSPEED ...
//   with ECM:    RX_HIGHSPEED -(carrier lost)-> RX_WAIT4PPS -(PPS)-> RX_HIGHSPEED or RX_WAIT4RXPAGE
//   the last page: -> RX_WAIT4RXEND -(MCF sent)-> RX_WAIT4DCN -(DCN)-> OPERATION_FINISHED
//
// A caller that did not hear our CFR trains again: its DCS comes while we wait for the page, in
// RX_WAIT4PPS or RX_WAIT4EOPEOM, and without page data since the CFR it is a new DCS.
//
// A DCS for which no file can be made ends the job at once, but the caller is training then and
// does not hear a DCN: RX_DCN_AFTER_TCF holds it back until the training is over.
//
// The same states fetch the peer's certificate for a sender (T30_POLL_FETCH); a receiver that is
// polled for its own certificate (DTC) leaves them for the sending states (T30_POLL_SEND).
//
// The states that wait for the peer's V.21 frames get only the whole frames and the events
// outside that wait (t30_sm.cpp); RX_HIGHSPEED takes what both kinds of page share and hands the
// rest to the handler of a page without ECM or of an ECM block.

#include "runtime/my_malloc.h"
#include "runtime/time.h"
#include "t30/t30_int.h"

namespace tarvik {

const char *t30RxEndError(const T30Instance *t) {
    return t->session.pollMode == T30_POLL_FETCH ? kT30RxPollEndError : kT30RxEndError;
}

int t30ListenAgain(T30Instance *t, int state) {
    // T2 was stopped by the carrier's end. Past the sendings a caller makes for one command no
    // repeat is due, and T2 started again each time would let bursts without a command hold the
    // wait open for good.
    if (!t30PostPageWaitsOn(t)) {
        t30Log(t, 1, "%d sendings since the page without a command: the wait ends", t->session.postSendings);
        stopT30Timer(t, T30_TIMER_T4);
        return t30End(t, t30RxEndError(t), kT30ErrPageBad);
    }
    awaitV21Frame(t);
    startT30Timer(t, T30_TIMER_T2);
    return state;
}

namespace {

// Timer events of the receiving states.
constexpr int kTimerBase = TK_EVENT_TIMER_BASE;
constexpr int kEvT2 = kTimerBase + T30_TIMER_T2;
constexpr int kEvT3 = kTimerBase + T30_TIMER_T3;
constexpr int kEvPageConversion = kTimerBase + T30_TIMER_PAGE_CONVERSION;
constexpr int kEvRxEcm = kTimerBase + T30_TIMER_RXECM;
constexpr int kEvSwitchToV21 = kTimerBase + T30_TIMER_SWITCH_TO_V21;

// Most page-worker polls before the result is given up (10 ms each).
constexpr int kMaxConversionPolls = 200;

// After its DCS the caller pauses 75 ms (+-20), trains (at most V.17's long training with the
// echo-protection tone, 1.6 s) and sends 1.5 s (+10 %) of TCF: all of it is over within 3.4 s of
// the DCS's end. It then waits 3 s (-15 %) for our answer, starting 1.7 s after the DCS at the
// earliest (V.29, 1.35 s of TCF). A DCN this long after the DCS comes after any training and
// before any caller gives up on it, for when the training's end is never seen.
constexpr int kTrainingOverMs = 3700;

// A sender repeats a command that got no answer three times before it gives up: as often, a
// post-page command whose MCF it did not hear is answered with MCF again.
constexpr int kMaxPostRepeats = 3;

// The caller starts its page carrier some 75 ms after our answer (CFR, MCF, PPR, CTR). A V.21
// signal this long after the answer has gone out, with no page carrier yet, is neither the echo
// of our answer nor the start of a training misread, but the caller's command because it did not
// hear us: it is listened to at once, while its preamble still runs, as a receiver switched over
// 700 ms later misses the frames.
constexpr int64_t kPageCarrierDueUs = 1000000;

// The receive mode of the page data and the zero bytes the training check needs (1.3 s); a rate
// no DCS names is received as 2400 bit/s.
void chooseRxMode(T30Instance *t) {
    const T30Rate *r = t30RateOf(t->session.rate, t->session.modem);
    if (r == nullptr) r = t30RateOf(2400, t->session.modem);
    t->session.rxMode = r->mode;
    t->session.tcfExpected = r->rate * 13 / 80;
}

void setRxMode(T30Instance *t, int mode, int flags) {
    const int rc = tkSetRxMode(t->channel, mode, flags);
    if (rc != 0) t30Log(t, 0, "Error %d on tkSetRxMode", rc);
}

// No file for the pages of this DCS: the job ends now, and DCN tells the caller. The caller is
// training, though, and a DCN over its training goes unheard (it would train again until it gives
// up), so the DCN waits for the training's end, or for the longest training's time (T3).
int refuseAfterTraining(T30Instance *t) {
    sendT30Status(t, kT30RxDcs, kT30ErrRxFile);
    chooseRxMode(t);
    setRxMode(t, t->session.rxMode, TKF_END_OF_MODE | TKF_ATTENUATE | TKF_LONG_TRAIN);
    t->session.highSpeedStarted = 0;
    t30Log(t, 2, "Start T.30 Timer T%d %d ms", T30_TIMER_T3, kTrainingOverMs);
    tkStartTimer(t->channel, kTrainingOverMs, T30_TIMER_T3);
    return T30_ST_RX_DCN_AFTER_TCF;
}

int onRxDcs(T30Instance *t) {
    sendT30Status(t, kT30RxDcs, "");
    if (t->session.rate == 0) {
        // A rate code we do not know: refuse the training instead of guessing the modem.
        t30Log(t, 0, "DCS with an unknown rate code, answered with FTT");
        sendFtt(t);
        return T30_ST_RX_WAIT4DCS;
    }
    if (t30CreateRxWorker(t) != 0) return refuseAfterTraining(t);
    t->session.postMessage = T30_PPS_NULL;  // no post-page command of this session is being answered
    t->session.confirmedPost = T30_PPS_NULL;
    t->session.postRepeats = 0;
    chooseRxMode(t);
    setRxMode(t, t->session.rxMode, TKF_END_OF_MODE | TKF_ATTENUATE | TKF_LONG_TRAIN);
    startT30Timer(t, T30_TIMER_T4);
    t->session.tcfBytes = t->session.tcfZeroBytes = t->session.tcfBadBytes = 0;
    return T30_ST_RX_WAIT4TCF;
}

// The post-page command (T30_PPS_*) of a frame code; T30_PPS_NULL for any other frame.
uint8_t postOf(int code) {
    switch (code) {
    case T30_FR_MPS: return T30_PPS_MPS;
    case T30_FR_EOM: return T30_PPS_EOM;
    case T30_FR_EOP: return T30_PPS_EOP;
    default: return T30_PPS_NULL;
    }
}

// A new page has begun (its carrier, training or data came): a post-page command now ends that
// page, and is no repeat of the one our last MCF answered.
void pageBegins(T30Instance *t) { t->session.confirmedPost = T30_PPS_NULL; }

// What answerRepeatedPost made of the frame just read.
enum class Repeat : uint8_t {
    None,      // no repeat: the command is taken as it comes
    Answered,  // a repeat, answered with MCF again
    TooOften,  // a repeat beyond what a sender sends: the caller is taken to be gone
};

// The caller repeats a post-page command when it did not hear our MCF: the command that MCF
// answered (or, with ECM, a PPS with the counters it confirmed) gets MCF again, while no new page
// has begun, and no page is counted or judged again.
Repeat answerRepeatedPost(T30Instance *t, int code, const char *stateText) {
    const bool repeated = code == T30_FR_PPS ? t->session.ecmOn && t30EcmRxRepeatedPps(t)
                                             : !t->session.ecmOn && t->session.confirmedPost != T30_PPS_NULL &&
                                                   postOf(code) == t->session.confirmedPost;
    if (!repeated) return Repeat::None;
    if (t->session.postRepeats >= kMaxPostRepeats) {
        t30Log(t, 0, "Post-page command repeated %d times in %s, not answered again", t->session.postRepeats + 1,
               stateText);
        return Repeat::TooOften;
    }
    t->session.postRepeats++;
    t30Log(t, 1, "MCF was lost, post-page command repeated in %s: MCF again, pagesCompleted=%d", stateText,
           t->status.pagesCompleted);
    sendMcf(t);
    return Repeat::Answered;
}

// A DCS in place of the page: the caller missed our CFR and sent DCS and TCF again. Once page
// data have come it cannot be that, and is ignored as any other stray command.
int onDcsForPage(T30Instance *t, int state, const char *stateText) {
    if (t->session.pageDataSinceCfr) {
        t30Log(t, 0, "Unexpected DCS after page data in %s", stateText);
        return t30ListenAgain(t, state);
    }
    t30Log(t, 1, "DCS again before page data: the caller did not hear our CFR");
    stopT30Timer(t, T30_TIMER_RXECM);
    return onRxDcs(t);
}

int onRxDtc(T30Instance *t) {
    // Polled for our certificate: it goes out by T.434 through the sending states.
    if (t->session.bftOn && t->command.localCertificate[0] != '\0' && t->session.cryptoOk) {
        t->session.pollMode = T30_POLL_SEND;
        return t30SendDcsTcf(t);
    }
    return t30End(t, kT30RxEndError, kT30ErrTimeout);
}

// The judgement of a page received without ECM, on the statistics of that page alone.
bool nonEcmPageGood(T30Instance *t) {
    const T4PageStats &s = t->workers.pageStats;
    if (!s.pageStored) {
        t30Log(t, 1, "Page bad: page not stored!");
        return false;
    }
    if (s.maxConsecutiveErrors > t->maxConsecutiveErrors * (1 + t->session.fine)) {
        t30Log(t, 1, "Page bad: too many consecutive error lines!");
        return false;
    }
    if (s.errorLines > s.totalLines * t->maxErrorPercentage / 100) {
        t30Log(t, 1, "Page bad: error line percentage more than %d%%!", t->maxErrorPercentage);
        return false;
    }
    if (!s.rtcReceived) {
        t30Log(t, 1, "Page bad: no RTC received!");
        return false;
    }
    return true;
}

// Answers the post-page command held in session.postMessage once the worker has judged the page;
// while it works, polls it with timer 6 (200 polls of 10 ms stay below the 3 s after which the
// peer repeats its command). A page whose statistics never come is bad.
int answerNonEcmPage(T30Instance *t) {
    const int result = t4ThreadRxGetPageStats(t->workers.t4Rx, &t->workers.pageStats);
    if (result != 0 && t->workers.t4Rx != nullptr && ++t->session.pageConversionPolls <= kMaxConversionPolls) {
        startT30Timer(t, T30_TIMER_PAGE_CONVERSION);
        return T30_ST_RX_WAIT4EOPEOM;
    }
    if (result != 0) t->workers.pageStats.pageStored = 0;
    showT4PageStatistics(t, result);
    const uint8_t post = t->session.postMessage;
    t->session.postMessage = T30_PPS_NULL;
    if (!nonEcmPageGood(t)) {
        sendT30Status(t, kT30RxPageError, kT30ErrPageBad);
        sendRtn(t);
        return T30_ST_RX_WAIT4DCN;
    }
    t->status.pagesCompleted++;
    sendMcf(t);
    t->session.confirmedPost = post;
    t->session.postRepeats = 0;
    if (post == T30_PPS_MPS) {
        setRxMode(t, t->session.rxMode, 0);
        (void)t4ThreadRxBeginPage(t->workers.t4Rx);
        return T30_ST_RX_HIGHSPEED;
    }
    awaitV21Frame(t);
    startT30Timer(t, T30_TIMER_T4);
    return T30_ST_RX_WAIT4RXEND;
}

// The page data ended without ECM: the worker decodes the page while the post-page command comes.
void processNonEcmPage(T30Instance *t) {
    if (t4ThreadRxProcessPage(t->workers.t4Rx) != 0) t30Log(t, 0, "T.4 page not processed (no data)");
}

// The page has ended (its carrier lost, or V.21 in its place): T2 waits for the post-page
// command on every way into its wait, and the peer's flags may start it again from here on.
void awaitPostPage(T30Instance *t) {
    awaitV21Frame(t);
    t->session.postSendings = 0;
    t->session.postSending = 0;
    t->session.postBadFrame = 0;
    startT30Timer(t, T30_TIMER_T2);
}

// The page carrier gave way to V.21 before the carrier-lost event.
int leavePhaseC(T30Instance *t) {
    t->session.answerSentUs = 0;
    awaitPostPage(t);
    if (t->session.ecmOn) {
        stopT30Timer(t, T30_TIMER_RXECM);  // the wait for the block is over
        return T30_ST_RX_WAIT4PPS;
    }
    if (t->session.highSpeedStarted) {
        t->session.highSpeedStarted = 0;
        processNonEcmPage(t);
    }
    return T30_ST_RX_WAIT4EOPEOM;
}

}  // namespace

int t30StartReceive(T30Instance *t) {
    if (t30PrepareChannel(t) != 0) return T30_ST_OPERATION_FINISHED;
    switch (getRxCryptoMode(t)) {
    case T30_CRYPTO_EXCHANGE: t->session.cryptoOk = 1; break;
    case T30_CRYPTO_REFUSED: return t30End(t, kT30Idle, kT30ErrCrypto);
    default: break;
    }
    t30Log(t, 1, "Command Receive Fax");
    // A transfer's document is checked when the call ends, and the receiver's wait for the
    // verdict is shorter than a checker's start on a loaded machine: it starts now.
    if (t->command.enableBft && t->command.ecm) t30ReservePdfChecker(t);
    if (t->command.bps < 2400) t->command.bps = 14400;
    sendT30Status(t, kT30TxCed, "");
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
    sendT30Status(t, kT30TxV21Preamble, "");
    sendSilence(t, 75);
    t->session.disCount = 0;
    sendNsfCsiDis(t);
    return T30_ST_RX_WAIT4DCS;
}

int t30OnRxWait4Dcs(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        awaitV21Frame(t);
        startT30Timer(t, T30_TIMER_T4);
        return T30_ST_RX_WAIT4DCS;
    case T30_EV_SIGNAL:
        if (t->rxSignal == TKRS_CNG) {
            t30Log(t, 1, "CNG (calling tone) detected");
            sendT30Status(t, kT30RxCng, "");
        }
        return T30_ST_RX_WAIT4DCS;
    case T30_EV_DTMF:
    case T30_EV_BREAK: t30Ignored(t, event, 0); return T30_ST_RX_WAIT4DCS;
    case T30_EV_CARRIER_LOST: {
        // The carrier loss may bring the last bytes; without a whole frame DIS (DTC) goes again.
        if (t->rxLen > 0 && t->v21.len + t->rxLen <= T30_V21_MAX) {
            for (int i = 0; i < t->rxLen; i++) t->v21.frame[t->v21.len + i] = t->rxData[i];
            t->v21.len += t->rxLen;
        }
        if (!t->v21.frameComplete) {
            // Not a whole frame, such as a DCS that line noise spoiled: its sender may be
            // training now, and a DIS over its TCF would end the call. V.21 is listened to
            // again; when nothing whole comes, T4 sends DIS (DTC) again.
            t30Log(t, 1, "No whole frame in T30_ST_RX_WAIT4DCS, listening again until T4");
            awaitV21Frame(t);
            startT30Timer(t, T30_TIMER_T4);
            return T30_ST_RX_WAIT4DCS;
        }
        const int code = t30TakeFrame(t);
        switch (code) {
        case T30_FR_DCS: return onRxDcs(t);
        case T30_FR_DTC: return onRxDtc(t);
        case T30_FR_CRP: sendNsfCsiDis(t); return T30_ST_RX_WAIT4DCS;
        case T30_FR_DCN: return t30Finish(t, t30RxEndError(t), kT30ErrTimeout);
        case T30_FR_NSS:
        case T30_FR_TSI: awaitV21Frame(t); break;
        default: t30Log(t, 0, "Unhandled frame %d in T30_ST_RX_WAIT4DCS", code); break;
        }
        // The carrier loss stopped T1 and T4, and no DCS came: T4 sends DIS (DTC) again when
        // nothing more comes, and the sixth ends the job, as for a peer that never answered.
        startT30Timer(t, T30_TIMER_T4);
        return T30_ST_RX_WAIT4DCS;
    }
    case T30_EV_T1: return t30Finish(t, kT30RxEndError, kT30ErrTimeout);
    case T30_EV_T4:
        if (t->session.pollMode != T30_POLL_NONE) {
            if (t->session.dtcCount > 5) return t30End(t, kT30RxPollEndError, kT30ErrTimeout);
            sendNscCigDtc(t);
            return T30_ST_RX_WAIT4DCS;
        }
        if (t->session.disCount > 5) return t30End(t, kT30RxEndError, kT30ErrTimeout);
        sendNsfCsiDis(t);
        return T30_ST_RX_WAIT4DCS;
    default: t30Unhandled(t, event); return T30_ST_RX_WAIT4DCS;
    }
}

int t30OnRxWait4Tcf(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_SIGNAL:
        stopT30Timer(t, T30_TIMER_T4);
        startT30Timer(t, T30_TIMER_T3);
        t->session.highSpeedStarted = 1;
        sendT30Status(t, kT30RxTcf, "");
        return T30_ST_RX_WAIT4TCF;
    case T30_EV_DATA:
        for (int i = 0; i < t->rxLen; i++) {
            const uint8_t byte = t->rxData[i];
            t->session.tcfBytes++;
            if (t->session.tcfBytes == 1) {
                t30Log(t, 1, "Rx TCF");
                t->v21.byteCount = 0;
                t->v21.startUs = getUsSinceEpoch();
            }
            t->v21.byteCount++;
            if (byte == 0) {
                t->session.tcfZeroBytes++;
                continue;
            }
            t30Log(t, 2, "TCF byte %04d = %02X", t->session.tcfBytes, byte);
            if (t->session.tcfBytes <= 30 || t->session.tcfBytes >= t->session.tcfExpected) continue;
            // The first bytes after the training may still carry the modem's scrambler ones.
            if (byte == 0xFF && t->session.tcfBytes <= 159)
                t30Log(t, 2, "TCF extended FF-Byte ignored");
            else
                t->session.tcfBadBytes++;
        }
        return T30_ST_RX_WAIT4TCF;
    case T30_EV_CARRIER_LOST: {
        stopT30Timer(t, T30_TIMER_T3);
        if (!t->session.highSpeedStarted) return T30_ST_RX_WAIT4TCF;
        t->session.highSpeedStarted = 0;
        // CFR and FTT bring their own 75 ms of silence after the training: a second 75 ms here
        // would hold the line twice the pause T.30 asks for (75 +- 20 ms) before the answer.
        t30Log(t, 2, "TCF received %d bytes ok %d bytes nonzero, %d bytes expected", t->session.tcfZeroBytes,
               t->session.tcfBadBytes, t->session.tcfExpected);
        if (t38Used(t)) {
            const int64_t us = getUsSinceEpoch() - t->v21.startUs;
            if (us > 0) t30Log(t, 2, "TCF Rx speed=%d", static_cast<int>(t->v21.byteCount * 8000000LL / us));
        }
        if (t->session.tcfBadBytes <= 2 && t->session.tcfZeroBytes > t->session.tcfExpected) {
            sendCfr(t);
            if (t->session.ecmOn) initRxEcm(t);
            t30EcmRxAwaitBlock(t);
            t->session.pageDataSinceCfr = 0;
            return T30_ST_RX_HIGHSPEED;
        }
        sendFtt(t);
        return T30_ST_RX_WAIT4DCS;
    }
    case kEvT3: return t30End(t, kT30RxEndError, kT30ErrTimeout);
    case T30_EV_T4:
        if (t->session.disCount <= 2) {
            sendNsfCsiDis(t);
            return T30_ST_RX_WAIT4DCS;
        }
        return t30End(t, kT30RxEndError, kT30ErrTimeout);
    default: t30Unhandled(t, event); return T30_ST_RX_WAIT4TCF;
    }
}

namespace {

// A V.21 signal while the page is awaited or received.
int onV21InPhaseC(T30Instance *t) {
    t30Log(t, 1, "%s", "");
    if (t->session.highSpeedStarted) {
        t30Log(t, 1, "V.21 Signal detected in Phase C - ignoring since highSpeedStarted");
        return T30_ST_RX_HIGHSPEED;
    }
    if (t->session.answerSentUs != 0 && tkMonotonicUs() - t->session.answerSentUs > kPageCarrierDueUs) {
        t30Log(t, 1, "V.21 Signal detected in Phase C - no highspeed signal came, listening at once");
        stopT30Timer(t, T30_TIMER_SWITCH_TO_V21);
        stopT30Timer(t, T30_TIMER_T4);
        return leavePhaseC(t);
    }
    t30Log(t, 1, "V.21 Signal detected in Phase C - delaying reaction for 700ms, no highspeed signal yet");
    if (!t->v21.inPhaseC) startT30Timer(t, T30_TIMER_SWITCH_TO_V21);
    t->v21.inPhaseC = 1;
    return T30_ST_RX_HIGHSPEED;
}

// The page without ECM: its data go to the page worker as they come, and the page is judged
// while the post-page command comes (RX_WAIT4EOPEOM).
int onPage(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        startT30Timer(t, T30_TIMER_T2);
        setRxMode(t, t->session.rxMode, 0);
        return T30_ST_RX_HIGHSPEED;
    case T30_EV_SIGNAL:
    case T30_EV_FLAGS:
        if (!t->session.highSpeedStarted) t30Log(t, 1, "Rx non ECM data");
        t->session.highSpeedStarted = 1;
        return T30_ST_RX_HIGHSPEED;
    case T30_EV_DATA:
        if (!t->session.highSpeedStarted) {
            stopT30Timer(t, T30_TIMER_T2);
            t30Log(t, 1, "Rx non ECM data (no signal detected before)");
            t->session.highSpeedStarted = 1;
        }
        if (t->rxLen > 0) t->session.pageDataSinceCfr = 1;
        // A caller that vanishes mid-page sends nothing more, and over T.38 no carrier loss
        // follows: the page data keep T2 running, so that a silent line ends the page.
        tkStartTimer(t->channel, t30TimeoutsMs[T30_TIMER_T2], T30_TIMER_T2);
        if (t->rxLen > 0 && t4ThreadRxAddData(t->workers.t4Rx, t->rxData, t->rxLen) != 0)
            t30Log(t, 0, "%d bytes of page data not taken by the worker", t->rxLen);
        return T30_ST_RX_HIGHSPEED;
    case T30_EV_CARRIER_LOST:
        awaitPostPage(t);
        processNonEcmPage(t);
        return T30_ST_RX_WAIT4EOPEOM;
    default: return T30_ST_RX_HIGHSPEED;  // a frame end means nothing without ECM
    }
}

// A block of ECM frames: each frame is stored by its number (t30_ecm_rx.cpp), and the block is
// answered after its PPS (RX_WAIT4PPS).
int onEcmBlock(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        startRxEcmTimer(t);
        t30EcmRxAwaitBlock(t);
        t->v21.inPhaseC = 0;
        if (t->session.longTrainNext) {
            t->session.longTrainNext = 0;
            setRxMode(t, t->session.rxMode, TKF_END_OF_MODE | TKF_HDLC | TKF_ATTENUATE | TKF_LONG_TRAIN);
        } else {
            setRxMode(t, t->session.rxMode, TKF_HDLC);
        }
        return T30_ST_RX_HIGHSPEED;
    case T30_EV_SIGNAL:
        t30EcmRxDropFrame(t);
        if (!t->session.highSpeedStarted) t30Log(t, 1, "Rx ECM data");
        t->session.highSpeedStarted = 1;
        return T30_ST_RX_HIGHSPEED;
    case T30_EV_FLAGS:
        if (!t->session.highSpeedStarted) {
            t30EcmRxDropFrame(t);
            t30Log(t, 1, "Rx ECM data");
        }
        t->session.highSpeedStarted = 1;
        return T30_ST_RX_HIGHSPEED;
    case T30_EV_DATA:
        if (!t->session.highSpeedStarted) {
            t30Log(t, 1, "Rx ECM data (no signal detected before)");
            t->session.highSpeedStarted = 1;
        }
        if (t->rxLen > 0) t->session.pageDataSinceCfr = 1;
        t30EcmRxData(t);
        return T30_ST_RX_HIGHSPEED;
    case T30_EV_FRAME_OK: t30EcmRxFrameOk(t); return T30_ST_RX_HIGHSPEED;
    case T30_EV_CARRIER_LOST:
        stopT30Timer(t, T30_TIMER_RXECM);
        t30EcmRxDropFrame(t);
        awaitPostPage(t);
        return T30_ST_RX_WAIT4PPS;
    default: return T30_ST_RX_HIGHSPEED;
    }
}

}  // namespace

// What both kinds of page share: the answer's end, V.21 in place of the page, the timers; then
// the page's own handler.
int t30OnRxHighspeed(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN: t->session.answerSentUs = tkMonotonicUs(); break;
    case T30_EV_SIGNAL:
        if (t->rxSignal == TKRS_VXX) {
            t30Log(t, 1, "ignoring unspecified signal in Phase C");
            return T30_ST_RX_HIGHSPEED;
        }
        if (t->rxSignal == TKRS_V21) return onV21InPhaseC(t);
        // The page carrier: a page has begun, whether or not any of its data come.
        pageBegins(t);
        t->v21.inPhaseC = 0;
        stopT30Timer(t, T30_TIMER_SWITCH_TO_V21);
        stopT30Timer(t, T30_TIMER_T4);
        sendT30Status(t, t->session.pollMode == T30_POLL_FETCH ? kT30RxPoll : kT30RxPage, "");
        // With ECM the block timer bounds the page. Without, T2 waits for the page's data, as
        // each piece of them starts it again: a caller gone right after its training would
        // leave the page awaited for good.
        if (t->session.ecmOn)
            stopT30Timer(t, T30_TIMER_T2);
        else
            startT30Timer(t, T30_TIMER_T2);
        break;
    case T30_EV_DTMF:
    case T30_EV_BREAK: t30Ignored(t, event, 2); return T30_ST_RX_HIGHSPEED;
    case T30_EV_FRAME_CRC:
    case T30_EV_FRAME_ABORT:
        t30Log(t, 2, "Handled event '%s' in T30_ST_RX_HIGHSPEED", t30EventName(event));
        t30EcmRxDropFrame(t);
        return T30_ST_RX_HIGHSPEED;
    case T30_EV_DATA:
        stopT30Timer(t, T30_TIMER_SWITCH_TO_V21);
        if (t->rxLen > 0) pageBegins(t);
        break;
    case T30_EV_FLAGS:
        stopT30Timer(t, T30_TIMER_SWITCH_TO_V21);
        if (t->rxSignal == TKRS_V21) {
            t30Log(t, 1, "V.21 Flags detected in Phase C!");
            // They begin the caller's first sending after the page, whose flags the wait for
            // its command will not see again.
            const int next = leavePhaseC(t);
            t30PostPageFlags(t);
            return next;
        }
        t30Log(t, 2, "Flags detected");
        pageBegins(t);
        break;
    case T30_EV_FRAME_OK:
        stopT30Timer(t, T30_TIMER_SWITCH_TO_V21);
        t->session.pageDataSinceCfr = 1;
        pageBegins(t);
        break;
    case T30_EV_CARRIER_LOST:
        if (!t->session.highSpeedStarted) return T30_ST_RX_HIGHSPEED;
        t->session.highSpeedStarted = 0;
        t->session.answerSentUs = 0;
        break;
    case kEvT2:
    case kEvRxEcm:
        t->v21.inPhaseC = 0;
        return t30End(t, t30RxEndError(t), kT30ErrPageBad);
    case kEvSwitchToV21: {
        const int next = leavePhaseC(t);
        stopT30Timer(t, T30_TIMER_T4);
        return next;
    }
    default: t30Unhandled(t, event); return T30_ST_RX_HIGHSPEED;
    }
    return t->session.ecmOn ? onEcmBlock(t, event) : onPage(t, event);
}

int t30OnRxWait4EopEom(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_SIGNAL:
    case T30_EV_DTMF:
    case T30_EV_BREAK: t30Ignored(t, event, 2); return T30_ST_RX_WAIT4EOPEOM;
    case T30_EV_CARRIER_LOST: {
        const int code = t30ReadFrame(t);
        switch (code) {
        case T30_FR_EOP:
        case T30_FR_EOM:
        case T30_FR_MPS:
            if (t->session.postMessage != T30_PPS_NULL) {
                // The peer repeated its command while the page is still being judged.
                awaitV21Frame(t);
                return T30_ST_RX_WAIT4EOPEOM;
            }
            switch (answerRepeatedPost(t, code, "T30_ST_RX_WAIT4EOPEOM")) {
            case Repeat::Answered:
                // Only an MPS comes back here: the page it announced is awaited again.
                setRxMode(t, t->session.rxMode, 0);
                return T30_ST_RX_HIGHSPEED;
            case Repeat::TooOften:
                // Our MCF goes unheard however often it is sent, and the page the MPS announced
                // never comes: the call ends as a DCN here ends it, with no page judged.
                return t30Finish(t, kT30TxPage, kT30ErrDcn);
            case Repeat::None: break;
            }
            t->session.postMessage = code == T30_FR_MPS ? T30_PPS_MPS : code == T30_FR_EOM ? T30_PPS_EOM : T30_PPS_EOP;
            t->session.pageConversionPolls = 0;
            return answerNonEcmPage(t);
        case T30_FR_DCN: return t30Finish(t, kT30TxPage, kT30ErrDcn);
        case T30_FR_DCS: return onDcsForPage(t, T30_ST_RX_WAIT4EOPEOM, "T30_ST_RX_WAIT4EOPEOM");
        case T30_FR_INVALID:
            t30Log(t, 0, "no valid frame received");
            return t30ListenAgain(t, T30_ST_RX_WAIT4EOPEOM);
        default:
            t30Log(t, 0, "Unexpected post message command '%d' in T30_ST_RX_WAIT4EOPEOM - TKRE_CARRIER_LOST", code);
            return t30ListenAgain(t, T30_ST_RX_WAIT4EOPEOM);
        }
    }
    case kEvT2:
        stopT30Timer(t, T30_TIMER_T4);
        return t30End(t, kT30RxEndError, kT30ErrPageBad);
    case kEvPageConversion:
        if (t->session.postMessage == T30_PPS_NULL) return T30_ST_RX_WAIT4EOPEOM;
        return answerNonEcmPage(t);
    default: t30Unhandled(t, event); return T30_ST_RX_WAIT4EOPEOM;
    }
}

int t30OnRxWait4Pps(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN: return T30_ST_RX_WAIT4PPS;
    case T30_EV_SIGNAL:
        if (t->rxSignal == TKRS_V21) t->v21.len = 0;
        return T30_ST_RX_WAIT4PPS;
    case T30_EV_T4: startT30Timer(t, T30_TIMER_T4); return T30_ST_RX_WAIT4PPS;
    case T30_EV_CARRIER_LOST: {
        const int code = t30ReadFrame(t);
        switch (code) {
        case T30_FR_PPS: return t30EcmRxPps(t);
        case T30_FR_CTC:
            sendCtr(t);
            t->session.longTrainNext = 1;
            return T30_ST_RX_HIGHSPEED;
        case T30_FR_EOR: return t30End(t, kT30RxEndError, kT30ErrPageBad);
        case T30_FR_DCS: return onDcsForPage(t, T30_ST_RX_WAIT4PPS, "T30_ST_RX_WAIT4PPS");
        case T30_FR_DCN:
            sendT30Status(t, kT30RxPage, kT30ErrDcn);
            t30Sink(t).endOnDcn(t);
            t->session.pageConversionPolls = 0;
            startT30Timer(t, T30_TIMER_PAGE_CONVERSION);
            return T30_ST_RX_WAIT4_T4_END_ON_DCN;
        case T30_FR_INVALID:
            t30Log(t, 0, "Unexpected post message command 'INVALID_CMD' in T30_ST_RX_WAIT4PPS - TKRE_CARRIER_LOST");
            return t30ListenAgain(t, T30_ST_RX_WAIT4PPS);
        default:
            t30Log(t, 0, "Unexpected post message command '%d' in T30_ST_RX_WAIT4PPS - TKRE_CARRIER_LOST", code);
            return t30ListenAgain(t, T30_ST_RX_WAIT4PPS);
        }
    }
    case kEvT2: return t30End(t, t30RxEndError(t), kT30ErrPageBad);
    default:
        t30Log(t, 0, "Unexpected post message event %s", t30EventName(event));
        return T30_ST_RX_WAIT4PPS;
    }
}

int t30OnRxWait4T4EndOnDcn(T30Instance *t, int event) {
    if (event != kEvPageConversion) {
        t30Log(t, 0, "Unexpected post message event %s", t30EventName(event));
        return T30_ST_RX_WAIT4_T4_END_ON_DCN;
    }
    const T30PageSink &sink = t30Sink(t);
    const int fetched = sink.fetch(t);
    if (fetched == T30_RX_BUSY && ++t->session.pageConversionPolls <= kMaxConversionPolls) {
        startT30Timer(t, T30_TIMER_PAGE_CONVERSION);
        return T30_ST_RX_WAIT4_T4_END_ON_DCN;
    }
    if (fetched == T30_RX_READY) sink.show(t, sink.verdict(t));
    sendT30Status(t, kT30Finished, "");
    sink.nextPage(t);
    return T30_ST_OPERATION_FINISHED;
}

int t30OnRxWait4RxPage(T30Instance *t, int event) {
    if (event != kEvPageConversion) return T30_ST_RX_WAIT4RXPAGE;
    const T30PageSink &sink = t30Sink(t);
    const int fetched = sink.fetch(t);
    if (fetched == T30_RX_NO_WORKER) return t30End(t, t30RxEndError(t), kT30ErrPageBad);
    if (fetched == T30_RX_READY && sink.verdict(t) != 0) {
        sink.show(t, sink.verdict(t));
        return t30End(t, t30RxEndError(t), kT30ErrPageBad);
    }
    if (fetched != T30_RX_READY) {
        if (++t->session.pageConversionPolls > kMaxConversionPolls) return t30End(t, t30RxEndError(t), kT30ErrPageBad);
        startT30Timer(t, T30_TIMER_PAGE_CONVERSION);
        return T30_ST_RX_WAIT4RXPAGE;
    }
    sink.take(t);
    sink.show(t, 0);
    const uint8_t post = t->session.postMessage;
    if (post == T30_PPS_NULL) {
        t30Log(t, 0, "Unexpected PPS_NULL at page end handling!");
        return T30_ST_RX_WAIT4RXPAGE;
    }
    if (!sink.accept(t)) return t30End(t, t30RxEndError(t), kT30ErrPageBad);
    if (post == T30_PPS_MPS || post == T30_PPS_PRI_MPS) {
        initRxEcm(t);
        sink.nextPage(t);
        t30EcmRxConfirm(t);
        return T30_ST_RX_HIGHSPEED;
    }
    t30EcmRxConfirm(t);
    sink.nextPage(t);
    return T30_ST_RX_WAIT4RXEND;
}

int t30OnRxWait4RxEnd(T30Instance *t, int event) {
    if (event != T30_EV_TX_UNDERRUN) return T30_ST_RX_WAIT4RXEND;
    sendT30Status(t, t->session.pollMode == T30_POLL_FETCH ? kT30RxPollEndOk : kT30RxEndOk, "");
    awaitV21Frame(t);
    startT30Timer(t, T30_TIMER_T4);
    if (t->session.bftOn && t->session.pollMode == T30_POLL_FETCH) {
        t->session.pollMode = T30_POLL_NONE;
        return T30_ST_WAIT4DISDTC;
    }
    return T30_ST_RX_WAIT4DCN;
}

int t30OnRxWait4Dcn(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_TX_UNDERRUN:
        awaitV21Frame(t);
        startT30Timer(t, T30_TIMER_T4);
        return T30_ST_RX_WAIT4DCN;
    case T30_EV_SIGNAL: startT30Timer(t, T30_TIMER_T4); return T30_ST_RX_WAIT4DCN;
    case T30_EV_DTMF:
    case T30_EV_BREAK: t30Ignored(t, event, 2); return T30_ST_RX_WAIT4DCN;
    case T30_EV_CARRIER_LOST: {
        const int code = t30ReadFrame(t);
        // The caller did not hear the MCF of the last page: it repeats EOP (EOM), and waits for
        // the MCF before its DCN.
        if (code != T30_FR_DCN && answerRepeatedPost(t, code, "T30_ST_RX_WAIT4DCN") == Repeat::Answered)
            return T30_ST_RX_WAIT4DCN;
        if (code != T30_FR_DCN)
            t30Log(t, 0,
                   "Unexpected post message command '%d', DCN expected, in T30_ST_RX_WAIT4DCN (maybe MCF was lost)",
                   code);
        sendT30Status(t, kT30Finished, "");
        return T30_ST_OPERATION_FINISHED;
    }
    case T30_EV_T4:
        sendT30Status(t, kT30Finished, "");
        return T30_ST_OPERATION_FINISHED;
    default: t30Unhandled(t, event); return T30_ST_RX_WAIT4DCN;
    }
}

int t30OnRxDcnAfterTcf(T30Instance *t, int event) {
    switch (event) {
    case T30_EV_SIGNAL:
    case T30_EV_DATA:
        t->session.highSpeedStarted = 1;
        return T30_ST_RX_DCN_AFTER_TCF;
    case T30_EV_CARRIER_LOST:
        // Only the end of a training that was seen ends it.
        if (!t->session.highSpeedStarted) return T30_ST_RX_DCN_AFTER_TCF;
        t->session.highSpeedStarted = 0;
        stopT30Timer(t, T30_TIMER_T3);
        t30Log(t, 1, "The caller's training has ended: DCN");
        sendDcn(t);
        return T30_ST_SENTDCN;
    case kEvT3:
        t30Log(t, 1, "No end of the caller's training seen: DCN");
        sendDcn(t);
        return T30_ST_SENTDCN;
    default: t30Ignored(t, event, 2); return T30_ST_RX_DCN_AFTER_TCF;
    }
}

}  // namespace tarvik
