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

constexpr int kEcmHeader = 4;  // address, control, FCF, frame number
// ecmRx.frameLen of a frame whose bytes did not all fit.
constexpr int kOverflowed = static_cast<int>(sizeof(T30EcmRx::frame)) + 1;

bool endOfPage(uint8_t postMessage) {
    switch (postMessage) {
    case T30_PPS_EOM: case T30_PPS_MPS: case T30_PPS_EOP:
    case T30_PPS_PRI_EOM: case T30_PPS_PRI_MPS: case T30_PPS_PRI_EOP: return true;
    default: return false;
    }
}

void storeFrame(T30Instance *t) {
    const uint8_t *f = t->ecmRx.frame;
    const int len = t->ecmRx.frameLen;
    if (f[2] == T30_FCF_RCP) {
        if (len > 2) t->ecmRx.rcpReceived = 1;
        return;
    }
    if (f[2] != T30_FCF_FCD) return;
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
    memcpy(&t->ecmRx.block[0][0] + static_cast<size_t>(n) * static_cast<size_t>(t->session.ecmFrameSize),
           f + kEcmHeader, static_cast<size_t>(size));
    t->ecmRx.frameLens[n] = size;
}

}  // namespace

void initRxEcm(T30Instance *t) {
    t->ecmRx.frameCount = 0;
    t->ecmRx.ppsFrameCount = -1;
    memset(t->ecmRx.block, 0, sizeof t->ecmRx.block);
    memset(t->ecmRx.frameLens, 0, sizeof t->ecmRx.frameLens);
}

void t30EcmRxNewSession(T30Instance *t) { t->ecmRx.lastPageCount = 255; }

void t30EcmRxNotePps(T30Instance *t, uint8_t page, uint8_t block, uint8_t frame) {
    t->ecmRx.ppsPageCount = page;
    t->ecmRx.ppsBlockCount = block;
    if (t->ecmRx.ppsFrameCount == -1) t->ecmRx.ppsFrameCount = frame;
}

void t30EcmRxAwaitBlock(T30Instance *t) { t->ecmRx.rcpReceived = 0; }

void t30EcmRxDropFrame(T30Instance *t) { t->ecmRx.frameLen = 0; }

void t30EcmRxConfirm(T30Instance *t) {
    sendMcf(t);
    t->ecmRx.mcfSent = 1;
    t->session.postRepeats = 0;
}

void storeEcmBlock(T30Instance *t, int count) {
    const T30PageSink &sink = t30Sink(t);
    t30Log(t, 2, "Send %d ECM blocks to %s", count, sink.name);
    if (count > T30_ECM_FRAMES) count = T30_ECM_FRAMES;
    t->status.ecmTotalBlocks += count;
    for (int i = 0; i < count; i++) {
        const int size = t->ecmRx.frameLens[i];
        const uint8_t *data =
            &t->ecmRx.block[0][0] + static_cast<size_t>(i) * static_cast<size_t>(t->session.ecmFrameSize);
        if (size > 0 && sink.add(t, data, size) != 0)
            t30Log(t, 0, "ECM frame %d of %d bytes not taken by the worker", i, size);
        t->ecmRx.frameLens[i] = 0;
    }
}

void t30EcmRxData(T30Instance *t) {
    if (t->rxLen <= 0) return;
    if (t->ecmRx.frameLen + t->rxLen > static_cast<int>(sizeof t->ecmRx.frame)) {
        t30Log(t, 0, "ECM frame too long! stored = %d new = %d", t->ecmRx.frameLen, t->rxLen);
        // The frame has lost bytes: past every limit now, it is dropped at its end.
        t->ecmRx.frameLen = kOverflowed;
        return;
    }
    memcpy(t->ecmRx.frame + t->ecmRx.frameLen, t->rxData, static_cast<size_t>(t->rxLen));
    t->ecmRx.frameLen += t->rxLen;
}

void t30EcmRxFrameOk(T30Instance *t) {
    // The bytes may have come with data events or with this one: the whole frame is checked here.
    const int limit = t->session.ecmFrameSize + kEcmHeader;
    const int len = t->ecmRx.frameLen + (t->rxLen > 0 ? t->rxLen : 0);
    if (len > limit || len > static_cast<int>(sizeof t->ecmRx.frame)) {
        t30Log(t, 0, "ECM frame too long! stored = %d new = %d ecm framesize = %d", t->ecmRx.frameLen, t->rxLen,
               t->session.ecmFrameSize);
        t->ecmRx.frameLen = 0;
        return;
    }
    if (t->rxLen > 0) {
        memcpy(t->ecmRx.frame + t->ecmRx.frameLen, t->rxData, static_cast<size_t>(t->rxLen));
        t->ecmRx.frameLen = len;
    }
    if (t->ecmRx.frameLen > 2) storeFrame(t);
    t->ecmRx.frameLen = 0;
}

bool t30EcmRxRepeatedPps(const T30Instance *t) {
    return t->ecmRx.mcfSent && t->ecmRx.ppsPageCount == t->ecmRx.lastPageCount &&
           t->ecmRx.ppsBlockCount == t->ecmRx.lastBlockCount;
}

int t30EcmRxPps(T30Instance *t) {
    if (t30EcmRxRepeatedPps(t)) {
        t30Log(t, 1, "MCF was lost, PPS-PC=%d pagesCompleted=%d", t->ecmRx.ppsPageCount, t->status.pagesCompleted);
        sendMcf(t);
        initRxEcm(t);
        return T30_ST_RX_HIGHSPEED;
    }
    if (t->ecmRx.ppsPageCount == t->ecmRx.lastPageCount && t->ecmRx.mcfSent &&
        t->ecmRx.ppsBlockCount != static_cast<uint8_t>(t->ecmRx.lastBlockCount + 1))
        return t30End(t, t30RxEndError(t), kT30ErrPageBad);

    t->ecmRx.lastBlockCount = t->ecmRx.ppsBlockCount;
    t->ecmRx.lastPageCount = t->ecmRx.ppsPageCount;
    if (!t->ecmRx.rcpReceived) t30Log(t, 0, "PPS without RCP frames received!!!");
    if (t->ecmRx.ppsFrameCount >= t->ecmRx.frameCount) t->ecmRx.frameCount = t->ecmRx.ppsFrameCount + 1;
    t->ecmRx.badFrames = 0;
    for (int i = 0; i < t->ecmRx.frameCount && i < T30_ECM_FRAMES; i++)
        if (t->ecmRx.frameLens[i] == 0) t->ecmRx.badFrames++;

    if (t->ecmRx.badFrames > 0) {
        t30Log(t, 2, "Bad blocks %d/%d", t->ecmRx.badFrames, t->ecmRx.ppsFrameCount + 1);
        sendPpr(t);
        t->ecmRx.mcfSent = 0;
        t->session.highSpeedStarted = 0;
        return T30_ST_RX_HIGHSPEED;
    }

    t->ecmRx.ppsFrameCount = -1;
    if (t->session.postMessage == T30_PPS_NULL) {
        storeEcmBlock(t, t->ecmRx.frameCount);
        t30EcmRxConfirm(t);
        initRxEcm(t);
        return T30_ST_RX_HIGHSPEED;
    }
    if (endOfPage(t->session.postMessage)) {
        storeEcmBlock(t, t->ecmRx.frameCount);
        t30Sink(t).endEcmPage(t, t->session.postMessage);
        t->session.pageConversionPolls = 0;
        startT30Timer(t, T30_TIMER_PAGE_CONVERSION);
        return T30_ST_RX_WAIT4RXPAGE;
    }
    t30Log(t, 0, "Unexpected post message command option %02X in TKRE_CARRIER_LOST - _PPS", t->session.postMessage);
    return t30ListenAgain(t, T30_ST_RX_WAIT4PPS);
}

}  // namespace tarvik
