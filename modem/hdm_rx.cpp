/*
 * Receives modem signals in two phases that share one demodulator state. While waiting, blocks go
 * through the analyser in bounded steps until its result changes; the caller then picks a
 * modulation type, whose receiver is set up over the same state, and later blocks are stepped
 * through the matching FSK or QAM demodulator. HDM_RX_Reset comes first, because the later set-up
 * calls pass on the opaque value it stores. Taps and the K kept from an earlier reception let a
 * later one start with a short train.
 */
#include "modem/hdm_rx.h"

#include <cstring>

#include "modem/hdm_rx_qam_int.h"

namespace tarvik {

// Written by every reset and read by nothing: kept for whoever inspects a running process.
int32_t CpuUse = 0;
int32_t TolmdVersion = 0;

namespace {

void forceLinkage() {}

}  // namespace

// ---- the demodulator state ----

void vxx_rx_Reset(VxxRxState *st, int32_t opaque) {
    st->totalSamples = 0;
    st->outputPhase = 0;
    st->ringIndex = 0;
    memset(st->ring, 0, sizeof st->ring);
    memset(st->qamRing, 0, sizeof st->qamRing);
    vxx_qam_Reset(st);
    st->opaque = opaque;
}

// Picks the demodulator by rate: 300 goes to InitFsk, 600 to InitFsk2 and 1200 to InitQam.
// InitFsk2 gets neither rate nor carrier. The rings and sample count are cleared in vxx_rx_Reset,
// not in this body.
void vxx_rx_Init(VxxRxState *st, int32_t rate, int32_t carrierHz, int32_t k, int32_t options) {
    st->options = options;
    st->previousI = 0;
    st->previousQ = 0;
    st->previousRaw = 0;
    st->k = k;
    st->errorRun = 100;
    st->flags = 0;
    st->samplesPerSymbol = 0;
    st->sampleInSymbol = 0;
    st->level = 0;
    st->levelAcc = 0;
    if (rate <= 300)
        InitFsk(st, rate, carrierHz);
    else if (rate < 1200)
        InitFsk2(st);
    else
        InitQam(st, rate, carrierHz);
}

// Passing null for the second acceptor also removes one set by an earlier vxx_rx_SetSplitAcceptor.
void vxx_rx_SetAcceptor(VxxRxState *st, VxxAcceptor acceptor, void *context) {
    vxx_rx_SetSplitAcceptor(st, acceptor, nullptr, context);
}

void vxx_rx_SetSplitAcceptor(VxxRxState *st, VxxAcceptor acceptor, VxxAcceptor afterLoops, void *context) {
    st->acceptor = acceptor;
    st->afterLoops = afterLoops;
    st->acceptorContext = context;
}

// ---- the receive object ----

void HDM_RX_Reset(HdmRx *rx, int32_t opaque) {
    // The analyser works on rx->demod, so it is settled before that state is cleared and reset
    // only afterwards.
    hdm_rx_AnalysisSettle(&rx->analyser);
    rx->opaque = opaque;
    CpuUse = 1;
    TolmdVersion = 0;
    vxx_rx_Reset(&rx->demod, opaque);
    hdm_rx_AnalysisReset(&rx->analyser);
}

void HDM_RX_InitWaiting(HdmRx *rx) {
    forceLinkage();
    rx->lastResult = HDM_RX_NOTHING;
    hdm_rx_AnalysisInit(&rx->analyser, &rx->demod, rx->opaque);
}

// Returns early when the result differs from the last one reported, so a repeated result does not
// stop the loop. The caller resumes at *consumed, which may be less than count. With count 0 the
// analyser is still called once, with n = 0.
int32_t HDM_RX_WaitData(HdmRx *rx, const int16_t *samples, size_t count, uint64_t *consumed) {
    size_t total = 0;
    int32_t result;
    do {
        const size_t left = count - total;
        const int32_t n = static_cast<int32_t>(left < HDM_RX_STEP ? left : HDM_RX_STEP);
        int32_t used = 0;
        result = hdm_rx_Analysis(&rx->analyser, samples + total, n, &used);
        total += static_cast<size_t>(used);
        if (result != rx->lastResult) {
            rx->lastResult = result;
            break;
        }
    } while (total < count);
    if (consumed != nullptr) *consumed = total;
    return result;
}

void HDM_RX_InitDemodulation(HdmRx *rx, int32_t type, int32_t options, HdmRxPutBit putBit, void *owner) {
    // Settling comes before the code below reads demod.dft to choose K or sets the demodulator up
    // again.
    hdm_rx_AnalysisSettle(&rx->analyser);
    rx->type = type;
    rx->owner = owner;
    switch (type) {
    case HDM_MT_V21: v21_Init(&rx->v21, &rx->demod, rx->opaque, owner, putBit); break;
    case HDM_MT_V23_600:
    case HDM_MT_V23_1200: v23_Init(&rx->v23, &rx->demod, rx->opaque, type, owner, putBit); break;
    case HDM_MT_V27_2400:
    case HDM_MT_V27_4800:
        // A short train needs the taps of a reception of the same rate; without them it trains
        // from the start, and a new K is chosen as for any long train.
        if (!((options & HDM_RX_OPT_SHORT_TRAIN) && rx->v27.savedType == type && rx->v27.savedCount > 0))
            rx->k = hdmRxChooseK(&rx->demod.dft, type);
        v27ter_Init(&rx->v27, &rx->demod, rx->opaque, type, options, rx->k, owner, putBit);
        break;
    case HDM_MT_V29_7200:
    case HDM_MT_V29_9600:
        if (!((options & HDM_RX_OPT_SHORT_TRAIN) && rx->v29.savedType == type && rx->v29.savedCount > 0))
            rx->k = hdmRxChooseK(&rx->demod.dft, type);
        v29_Init(&rx->v29, &rx->demod, rx->opaque, type, options, rx->k, owner, putBit);
        break;
    case HDM_MT_V17_7200:
    case HDM_MT_V17_9600:
    case HDM_MT_V17_12000:
    case HDM_MT_V17_14400:
        // No type is compared here, so taps saved at another V.17 rate also allow a short train,
        // and rx->k keeps its earlier value. With no taps the option is removed before v17_Init
        // sees it.
        if (!((options & HDM_RX_OPT_SHORT_TRAIN) && rx->v17.savedCount > 0)) {
            rx->k = hdmRxChooseK(&rx->demod.dft, type);
            options &= ~HDM_RX_OPT_SHORT_TRAIN;
        }
        v17_Init(&rx->v17, &rx->demod, rx->opaque, type, options, rx->k, owner, putBit);
        break;
    default: break;  // no receiver: the first step ends the demodulation
    }
}

int32_t HDM_RX_Demodulate(HdmRx *rx, const int16_t *samples, size_t count, uint64_t *consumed) {
    hdm_rx_AnalysisSettle(&rx->analyser);
    size_t total = 0;
    int32_t result = HDM_RX_GOING;
    do {
        const size_t left = count - total;
        const int32_t n = static_cast<int32_t>(left < HDM_RX_STEP ? left : HDM_RX_STEP);
        // Preset to the whole step, so a type without a demodulator still advances total.
        int32_t used = n;
        switch (rx->type) {
        case HDM_MT_V21: result = vxx_fsk_Demodulate(&rx->demod, samples + total, n, &used); break;
        case HDM_MT_V23_600:
        case HDM_MT_V23_1200: result = vxx_fsk2_Demodulate(&rx->demod, samples + total, n, &used); break;
        case HDM_MT_V27_2400:
        case HDM_MT_V27_4800:
        case HDM_MT_V29_7200:
        case HDM_MT_V29_9600:
        case HDM_MT_V17_7200:
        case HDM_MT_V17_9600:
        case HDM_MT_V17_12000:
        case HDM_MT_V17_14400: result = Demodulate_int(&rx->demod, samples + total, n, &used); break;
        default: result = HDM_RX_ENDED; break;
        }
        total += static_cast<size_t>(used);
        // The step's samples are already counted, so *consumed includes the step that ended
        // reception. Results of zero or above are not passed on; the caller sees HDM_RX_GOING.
        if (result < 0) {
            result = HDM_RX_ENDED;
            break;
        }
        result = HDM_RX_GOING;
    } while (total < count);
    if (consumed != nullptr) *consumed = total;
    return result;
}

uint32_t hdmRxMeanMagnitude(const int16_t *samples, size_t count) {
    if (count == 0) return 0;
    uint64_t sum = 0;
    // The sample is promoted to int before negation, so -32768 gives 32768. The division below
    // truncates: -3 and 4 sum to 7 and give 3.
    for (size_t i = 0; i < count; i++) sum += static_cast<uint32_t>(samples[i] < 0 ? -samples[i] : samples[i]);
    return static_cast<uint32_t>(sum / count);
}

// The result is an HDM_MT_ constant, as HDM_RX_InitDemodulation takes for its type.
int32_t HDM_RX_MaxSpeed() { return HDM_MT_V17_14400; }

}  // namespace tarvik
