#pragma once
// Codec transcoder: converts a stream of coded audio frames from one codec, sample rate and packet
// time to another. Each input frame is decoded into 16-bit linear samples, resampled when the two
// rates differ, and encoded into output packets that are handed, one at a time, to the user's
// emission callback in frames that the user's allocation callback provides.
//
// Linear samples are 16-bit everywhere inside (G.711 decodes to the full 16-bit range), so every
// pair of codecs meets at the same level. L16 ("PCM16") is carried in network order, and G.726 in
// the RTP packing (code words least significant bit first).
//
// No locks: one context is used by one thread at a time; contexts are independent.

#include <cstdint>

#include "media/rtpmap.h"

namespace tarvik {

// What one side of a transcoder carries; filled by codecSetProperties (media/rtpmap.h).
struct CodecProperties {
    CodecType codec;
    int32_t sampleRate;      // Hz: the decoding rate of the input, the encoding rate of the output
    int32_t packetTime;      // ms: an output packet holds packetTime x sampleRate / 1000 samples
    int32_t callerValue;     // the caller's own, never read here
    int64_t callerValue64;   // likewise (it may hold a pointer for the callbacks)
    int32_t frameTime;       // ms of one coded frame
    int32_t maxPacketTime;   // ms
    int32_t frameOctets;     // octets of one coded input frame; negative: frames of varying size, one per call
    int32_t frameSamples;    // samples of one codec frame
    int32_t samples80ms;     // samples in 80 ms, sizes the sample buffers
    int32_t bitRate;         // bit/s
};

// One output frame. The allocation callback sets data and payloadOffset and leaves payloadLength
// 0; the encoders write the payload at data + payloadOffset and set payloadLength.
struct CodecFrame {
    uint8_t *data;
    void *handle;            // the user's, never touched here
    int32_t payloadOffset;
    int32_t payloadLength;
};

// Provides room for `octets` octets at frame->data + frame->payloadOffset (a whole output packet);
// 0 when the frame is ready, non-zero on failure. The memory stays the user's.
using CodecAllocFrameFn = int (*)(const CodecProperties *out, CodecFrame *frame, int octets);
// Takes one finished output packet; 0 to go on, non-zero stops the current encoding run.
using CodecEmitFrameFn = int (*)(const CodecProperties *out, CodecFrame *frame);

struct CodecContext;

enum : int {
    CODEC_ERR_CALL = -1,    // a bad call, or decoding failed
    CODEC_ERR_ENCODE = -3,  // encoding failed
};
constexpr int CODEC_MAX_INPUT = 4096;  // octets of one codecTranscode call

// codecInit and codecDeinit only log; they exist for the library's users to bracket its use.
void codecInit(void *unused1, void *unused2);
void codecDeinit();

// A new transcoder from `in` to `out` (both copied), or NULL for a codec number outside the
// table or a missing callback (each logged). Codec states and buffers are made on first use.
// Free with codecFree.
[[nodiscard]] CodecContext *codecAlloc(const CodecProperties *in, const CodecProperties *out,
                                       CodecAllocFrameFn allocFrame, CodecEmitFrameFn emitFrame);

// Transcodes `length` (1..4096) octets of input. Fixed-size input is cut into frames of the
// input's frameOctets (a trailing part frame is not consumed); `lost` (the previous frame was
// lost) goes with the first frame only. Returns the octets consumed, CODEC_ERR_CALL for a bad
// call or a failed decoding, CODEC_ERR_ENCODE for a failed encoding.
[[nodiscard]] int codecTranscode(CodecContext *ctx, const uint8_t *input, int length, int lost);

// Releases the codec states, buffers and resampler and the context; NULL is ignored. An output
// frame begun but not yet full is never emitted.
void codecFree(CodecContext *ctx);

}  // namespace tarvik
