// The sending half of error correction: a page (or a T.434 block) cut into numbered FCD frames
// of the peer's frame size, at most 256 frames to a block, each block ended by three RCP frames;
// after PPR only the frames the peer asked for go out again.
//
//   75 ms silence | FCD 0 | FCD 1 | ... | FCD n (last) | RCP | RCP | RCP (end of mode)
//   then, on the transmit underrun, the PPS (t30_sm_tx.cpp)

#include <cstdlib>
#include <cstring>

#include "t30/t30_int.h"

namespace tarvik {

namespace {

// The peer decides the frame size; a job without one (no ECM agreed) never gets here, but a
// zero would stop the cutting.
int frameSize(const T30Instance *t) { return t->session.ecmFrameSize > 0 ? t->session.ecmFrameSize : 256; }

// For 300 frames left this gives 256 now, and 44 once T30_ECM_CONTINUE has taken 256 off
// blockFrames.
int blockCount(int frames) { return frames < T30_ECM_FRAMES ? frames : T30_ECM_FRAMES; }

// The page carrier's mode; a rate no DCS names goes out as 14400 bit/s.
int ecmMode(const T30Instance *t) {
    const T30Rate *r = t30RateOf(t->session.rate, t->session.modem);
    return r != nullptr ? r->mode : TKM_V17_14400;
}

// Head and data are copied into one buffer, so callers may pass a head from their own stack. If no
// buffer can be had, the frame is logged and not queued.
void queueHdlc(T30Instance *t, const uint8_t *head, int headLength, const uint8_t *data, int length, int flags) {
    TkDataBuffer *block = tkDataBufferAlloc(headLength + length);
    if (block == nullptr) {
        t30Log(t, 0, "out of memory in %s", "sendEcmFrame");
        return;
    }
    uint8_t *out = tkDataBufferGetWrAddress(block, nullptr);
    memcpy(out, head, static_cast<size_t>(headLength));
    // The RCP frames come with null data and length 0, and memcpy must not be given a null
    // pointer.
    if (length > 0) memcpy(out + headLength, data, static_cast<size_t>(length));
    tkDataBufferAddBufferFill(block, headLength + length);
    tkDataBufferSetMode(block, ecmMode(t));
    tkDataBufferSetFlags(block, flags);
    tkDataBufferSetSpeedUp(block, t->session.speedUp);
    tkEnqueueTxData(t->channel, block);
}

}  // namespace

void sendEcmFrame(T30Instance *t, const uint8_t *data, int length, int number, int last) {
    // Deliberate frame loss: at 10, draws 1 to 10 out of 1 to 100 drop the frame. sendEcmData has
    // already counted it, so the PPS still includes it and the peer can ask for it.
    if (t->ecmDiscardPercentage > 0) {
        const int r = rand() % 100 + 1;
        if (r <= t->ecmDiscardPercentage) {
            t30Log(t, 2, "%s discarding frame # %d len %3d last=%d (%d%%)", "sendEcmFrame", number, length, last,
                   t->ecmDiscardPercentage);
            return;
        }
    }
    if (length > 0)
        t30Log(t, 2, "%s frame # %d len %3d data '%02X %02X %02X %02X ... %02X' last=%d", "sendEcmFrame", number,
               length, data[0], length > 1 ? data[1] : 0, length > 2 ? data[2] : 0, length > 3 ? data[3] : 0,
               data[length - 1], last);
    const uint8_t fcd[4] = {T30_ADDRESS, T30_CONTROL_MORE, T30_FCF_FCD, swap_table[static_cast<uint8_t>(number)]};
    int flags = TKF_HDLC;
    // One-shot request: the first frame really queued takes the long training and clears it. A
    // frame discarded above leaves it for the next.
    if (t->session.longTrainNext) {
        flags |= TKF_LONG_TRAIN;
        t->session.longTrainNext = 0;
    }
    queueHdlc(t, fcd, 4, data, length, flags);
    if (!last) return;
    static const uint8_t rcp[3] = {T30_ADDRESS, T30_CONTROL_MORE, T30_FCF_RCP};
    queueHdlc(t, rcp, 3, nullptr, 0, TKF_HDLC);
    queueHdlc(t, rcp, 3, nullptr, 0, TKF_HDLC);
    // Only the third RCP ends the mode; the flag on an earlier one would end it before the rest
    // were out.
    queueHdlc(t, rcp, 3, nullptr, 0, TKF_END_OF_MODE | TKF_HDLC);
}

void t30EcmTxFirst(T30Instance *t) {
    t->ecmTx.lastFrameSent = 0;
    t->ecmTx.badFrames = 0;
    sendEcmData(t, t30Source(t).ecmFirst);
}

void t30EcmTxSendPps(T30Instance *t) {
    sendPps(t);
    t->ecmTx.ppsSent = 1;
}

// The highest bit of each map byte is its lowest frame, so 0x20 in map[1] asks for frame 10. Bits
// past the block's own frames are ignored, since a receiver may mark those as missing too, as
// buildPpr does. The map must reach the block's last frame; decodePpr checks the length first.
int t30EcmTxTakePpr(T30Instance *t, const uint8_t *map) {
    t->ecmTx.badFrames = 0;
    memset(t->ecmTx.sendMap, '0', sizeof t->ecmTx.sendMap);
    const int frames = blockCount(t->ecmTx.blockFrames);
    for (int i = 0; i < frames; i++) {
        if (map[i / 8] & (0x80 >> (i % 8))) {
            t->ecmTx.sendMap[i] = '1';
            t->ecmTx.badFrames++;
        }
    }
    return t->ecmTx.badFrames;
}

// Three resends pass and the fourth call returns false with nothing queued. A new block, a
// continued one or a CTR starts the count again.
bool t30EcmTxResend(T30Instance *t) {
    if (++t->ecmTx.pprCount > 3) return false;
    sendEcmData(t, T30_ECM_RETRANSMIT);
    return true;
}

void t30EcmTxResendAfterCtr(T30Instance *t) {
    t->ecmTx.pprCount = 0;
    sendEcmData(t, T30_ECM_RETRANSMIT);
}

// T30_ECM_CONTINUE does not reset the map or badFrames itself. Without this, the next block would
// send just the frames the last PPR named.
void t30EcmTxConfirmed(T30Instance *t) {
    t->ecmTx.badFrames = 0;
    memset(t->ecmTx.sendMap, '1', sizeof t->ecmTx.sendMap);
}

// sendEcmData sets this flag but does not clear it, so a resend that stops before the page's last
// frame still gets the end-of-page PPS. Left set, it would make the next page's first PPS claim
// the end of that page.
void t30EcmTxEndPage(T30Instance *t) { t->ecmTx.lastFrameSent = 0; }

void sendEcmData(T30Instance *t, int type) {
    const int size = frameSize(t);
    if (t->session.speedUp > 0)
        t30Log(t, 1, "Send ECM data in high-speed mode at %d equivalent voice channels",
               t->session.speedUp / T30_SPEED_UP_PER_VOICE_CHANNEL);
    switch (type) {
    case T30_ECM_NEW_PAGE:
    case T30_ECM_NEW_BLOCK: {
        awaitV21Frame(t);
        t->ecmTx.pprCount = 0;
        const T30PageSource &source = t30Source(t);
        const uint8_t *data;
        int length;
        source.ecmData(t, &data, &length);
        t->ecmTx.blockFrames = (length + 255) / size;
        t->ecmTx.data = data;
        t->ecmTx.remain = length;
        t->ecmTx.blockNumber = type == T30_ECM_NEW_BLOCK ? static_cast<uint8_t>(t->ecmTx.blockNumber + 1) : 0;
        t->ecmTx.frameCount = 0;
        memset(t->ecmTx.sendMap, '1', sizeof t->ecmTx.sendMap);
        const int count = blockCount(t->ecmTx.blockFrames);
        source.logEcmStart(t, count);
        t->status.ecmTotalBlocks += count;
        break;
    }
    // Meant to follow a full block, as it steps a whole 256 frames ahead in the same data.
    case T30_ECM_CONTINUE: {
        t->ecmTx.pprCount = 0;
        t->ecmTx.blockFrames -= T30_ECM_FRAMES;
        t->ecmTx.data += T30_ECM_FRAMES * size;
        t->ecmTx.remain -= T30_ECM_FRAMES * size;
        t->ecmTx.blockNumber++;
        t->ecmTx.frameCount = 0;
        const int count = blockCount(t->ecmTx.blockFrames);
        t30Log(t, 1, "Send %d ECM frames (continue)", count);
        t->status.ecmTotalBlocks += count;
        break;
    }
    // Data, remain and blockNumber stay as they were, so the frames keep their numbers and the PPS
    // names the same block.
    case T30_ECM_RETRANSMIT:
        t->ecmTx.frameCount = 0;
        t30Log(t, 1, "Send %d ECM frames (retransmit)", t->ecmTx.badFrames);
        t->status.ecmErrorBlocks += t->ecmTx.badFrames;
        break;
    default: t30Log(t, 0, "Unknown ECM send type %d", type); return;
    }

    sendSilence(t, 75);
    // A local copy is counted down; the stored value must still describe the start of the block
    // for a resend.
    int remain = t->ecmTx.remain;
    for (int i = 0; remain > 0 && i < T30_ECM_FRAMES; i++) {
        int length = size;
        int last = 0;
        if (remain <= size) {
            length = remain;
            t->ecmTx.lastFrameSent = 1;
            last = 1;
        }
        if (i == T30_ECM_FRAMES - 1) last = 1;
        if (t->ecmTx.sendMap[i] == '1') {
            t->ecmTx.frameCount++;
            // If frames 3 and 9 were asked for, badFrames is 2 and frame 9 is the second one sent,
            // so the RCPs follow it and the loop stops there.
            if (t->ecmTx.badFrames != 0 && t->ecmTx.frameCount >= t->ecmTx.badFrames) last = 1;
            sendEcmFrame(t, t->ecmTx.data + i * size, length, i, last);
        }
        // Frames that are skipped count here too, keeping remain in step with the offset i * size.
        remain -= length;
        if (last) break;
    }
    t30Log(t, 1, "ECM frames queued");
    t->ecmTx.ppsSent = 0;
    t->session.retryCount = 0;
}

}  // namespace tarvik
