// ECM reception: the frames of a block gathered by their numbers, the answer to each PPS (MCF,
// PPR with the map of what is missing, or the end of a page), and the hand-over of complete
// blocks to the page or document worker.
//
//   FCD 0 .. FCD n  RCP RCP RCP | PPS-NULL  -> MCF (block complete, the page goes on)
//                               |           -> PPR (frames missing; they come again)
//                               | PPS-MPS/EOP/EOM -> the page is processed, MCF when it is good
//
// A frame is stored at its number times the frame size the DCS chose, so frames that come
// again after a PPR simply replace what is there.

#include <cstring>

#include "t30/t30_int.h"

namespace tarvik {

namespace {

constexpr uint8_t kFcd = 0x60;
constexpr uint8_t kRcp = 0x61;
constexpr int kEcmHeader = 4;  // address, control, FCF, frame number
// ecmRxFrameLen of a frame whose bytes did not all fit.
constexpr int kOverflowed = static_cast<int>(sizeof(T30Instance::ecmRxFrame)) + 1;

bool endOfPage(uint8_t postMessage) {
    switch (postMessage) {
    case 0xF1: case 0xF2: case 0xF4: case 0xF9: case 0xFA: case 0xFC: return true;
    default: return false;
    }
}

void storeFrame(T30Instance *t) {
    const uint8_t *f = t->ecmRxFrame;
    const int len = t->ecmRxFrameLen;
    if (f[2] == kRcp) {
        if (len > 2) t->rcpReceived = 1;
        return;
    }
    if (f[2] != kFcd) return;
    // A frame without its number has nothing to store.
    if (len < kEcmHeader) {
        t30Log(t, 0, "ECM frame too short! len = %d", len);
        return;
    }
    const int n = swap_table[f[3]];
    const int size = len - kEcmHeader;
    t30Log(t, 2, "got ECM block number %d", n);
    if (size >= 3)
        t30Log(t, 3, "datasize=%d data=%02X %02X %02X %02X ... %02X %02X", size, n, f[4], f[5], f[6], f[len - 2],
               f[len - 1]);
    memcpy(&t->ecmBlock[0][0] + static_cast<size_t>(n) * static_cast<size_t>(t->ecmFrameSize), f + kEcmHeader,
           static_cast<size_t>(size));
    t->ecmRxFrameLens[n] = size;
}

}  // namespace

void initRxEcm(T30Instance *t) {
    t->frameCount = 0;
    t->ppsFrameCount = -1;
    memset(t->ecmBlock, 0, sizeof t->ecmBlock);
    memset(t->ecmRxFrameLens, 0, sizeof t->ecmRxFrameLens);
}

void storeEcmBlock(T30Instance *t, int count) {
    t30Log(t, 2, t->bftOn ? "Send %d ECM blocks to T434" : "Send %d ECM blocks to T4", count);
    if (count > T30_ECM_FRAMES) count = T30_ECM_FRAMES;
    t->status.ecmTotalBlocks += count;
    for (int i = 0; i < count; i++) {
        const int size = t->ecmRxFrameLens[i];
        const uint8_t *data = &t->ecmBlock[0][0] + static_cast<size_t>(i) * static_cast<size_t>(t->ecmFrameSize);
        if (size > 0) {
            const int rc = t->bftOn ? t434ThreadRxAddDataBlk(t->t434Rx, data, static_cast<size_t>(size))
                                    : t4ThreadRxAddData(t->t4Rx, data, size);
            if (rc != 0) t30Log(t, 0, "ECM frame %d of %d bytes not taken by the worker", i, size);
        }
        t->ecmRxFrameLens[i] = 0;
    }
}

void t30EcmRxData(T30Instance *t) {
    if (t->rxLen <= 0) return;
    if (t->ecmRxFrameLen + t->rxLen > static_cast<int>(sizeof t->ecmRxFrame)) {
        t30Log(t, 0, "ECM frame too long! stored = %d new = %d", t->ecmRxFrameLen, t->rxLen);
        // The frame has lost bytes: past every limit now, it is dropped at its end.
        t->ecmRxFrameLen = kOverflowed;
        return;
    }
    memcpy(t->ecmRxFrame + t->ecmRxFrameLen, t->rxData, static_cast<size_t>(t->rxLen));
    t->ecmRxFrameLen += t->rxLen;
}

void t30EcmRxFrameOk(T30Instance *t) {
    // The bytes may have come with data events or with this one: the whole frame is checked here.
    const int limit = t->ecmFrameSize + kEcmHeader;
    const int len = t->ecmRxFrameLen + (t->rxLen > 0 ? t->rxLen : 0);
    if (len > limit || len > static_cast<int>(sizeof t->ecmRxFrame)) {
        t30Log(t, 0, "ECM frame too long! stored = %d new = %d ecm framesize = %d", t->ecmRxFrameLen, t->rxLen,
               t->ecmFrameSize);
        t->ecmRxFrameLen = 0;
        return;
    }
    if (t->rxLen > 0) {
        memcpy(t->ecmRxFrame + t->ecmRxFrameLen, t->rxData, static_cast<size_t>(t->rxLen));
        t->ecmRxFrameLen = len;
    }
    if (t->ecmRxFrameLen > 2) storeFrame(t);
    t->ecmRxFrameLen = 0;
}

int t30EcmRxPps(T30Instance *t) {
    const bool repeatedCounters = t->ppsPageCount == t->lastPageCount && t->ppsBlockCount == t->lastBlockCount;
    if (repeatedCounters && t->mcfSent) {
        t30Log(t, 1, "MCF was lost, PPS-PC=%d pagesCompleted=%d", t->ppsPageCount, t->status.pagesCompleted);
        sendMcf(t);
        initRxEcm(t);
        return T30_ST_RX_HIGHSPEED;
    }
    if (t->ppsPageCount == t->lastPageCount && t->mcfSent &&
        t->ppsBlockCount != static_cast<uint8_t>(t->lastBlockCount + 1))
        return t30End(t, t30RxEndError(t), kT30ErrPageBad);

    t->lastBlockCount = t->ppsBlockCount;
    t->lastPageCount = t->ppsPageCount;
    if (!t->rcpReceived) t30Log(t, 0, "PPS without RCP frames received!!!");
    if (t->ppsFrameCount >= t->frameCount) t->frameCount = t->ppsFrameCount + 1;
    t->badFrames = 0;
    for (int i = 0; i < t->frameCount && i < T30_ECM_FRAMES; i++)
        if (t->ecmRxFrameLens[i] == 0) t->badFrames++;

    if (t->badFrames > 0) {
        t30Log(t, 2, "Bad blocks %d/%d", t->badFrames, t->ppsFrameCount + 1);
        sendPpr(t);
        t->mcfSent = 0;
        t->highSpeedStarted = 0;
        return T30_ST_RX_HIGHSPEED;
    }

    t->ppsFrameCount = -1;
    if (t->ppsPostMessage == 0x00) {
        storeEcmBlock(t, t->frameCount);
        sendMcf(t);
        t->mcfSent = 1;
        initRxEcm(t);
        return T30_ST_RX_HIGHSPEED;
    }
    if (endOfPage(t->ppsPostMessage)) {
        storeEcmBlock(t, t->frameCount);
        if (t->bftOn) {
            if ((t->ppsPostMessage == 0xF4 || t->ppsPostMessage == 0xFC) && t434ThreadRxProcessStream(t->t434Rx) != 0)
                t30Log(t, 0, "T.434 stream not processed");
        } else if (t4ThreadRxProcessPage(t->t4Rx) != 0) {
            t30Log(t, 0, "T.4 page not processed");
        }
        t->pageConversionPolls = 0;
        startT30Timer(t, T30_TIMER_PAGE_CONVERSION);
        return T30_ST_RX_WAIT4RXPAGE;
    }
    t30Log(t, 0, "Unexpected post message command option %02X in TKRE_CARRIER_LOST - _PPS", t->ppsPostMessage);
    awaitV21Frame(t);
    startT30Timer(t, T30_TIMER_T2);
    return T30_ST_RX_WAIT4PPS;
}

}  // namespace tarvik
