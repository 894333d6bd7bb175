#pragma once
// Internal interface of the transcoder: the context, the sample buffers and the codec runners.
// Only media/transcoder*.cpp include it.

#include <samplerate.h>

#include <cstdarg>
#include <cstdint>

#include "media/transcoder.h"

namespace tarvik {

// A sample buffer: samples are written at `write` and read from `read`; fill = write - read,
// space = capacity - write. `floats` (same capacity) is the resampler's work area.
struct LinBuf {
    int16_t *samples;
    int32_t capacity;
    int32_t write;
    int32_t read;
    float *floats;
};

struct CodecContext {
    CodecProperties in;
    CodecProperties out;
    int32_t closing;        // set by codecFree: the runners only release their state
    void *decoderState;     // owned by the input codec's decoder runner
    void *encoderState;     // owned by the output codec's encoder runner
    LinBuf *inBuf;          // decoded samples at the input rate
    LinBuf *outBuf;         // samples at the output rate; inBuf itself when the rates are equal
    SRC_STATE *resampler;
    CodecAllocFrameFn allocFrame;
    CodecEmitFrameFn emitFrame;
};

// A decoder runner decodes one input frame into ctx->inBuf and returns the octets consumed, or
// -1. An encoder runner encodes every whole codec frame waiting in ctx->outBuf and returns the
// samples consumed, the emission callback's non-zero result, or -1. With ctx->closing set both
// only release their codec state and return 0.
using CodecDecodeFn = int (*)(CodecContext *ctx, const uint8_t *data, int length, int lost);
using CodecEncodeFn = int (*)(CodecContext *ctx);

struct CodecRunners {
    CodecEncodeFn encode;
    CodecDecodeFn decode;
};

// Indexed by CodecType.
extern const CodecRunners codecFunctions[CODEC_MAX + 1];

// The transcoder's one log function: the formatted text to standard error.
void defaultLogFn(void *logCtx, const char *format, va_list args);
void codecLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// --- Sample buffers ---

[[nodiscard]] LinBuf *linBufAlloc(int32_t capacity);
void linBufFree(LinBuf *b);
// Makes ctx->inBuf and ctx->outBuf when there are none; -1 when memory runs out.
[[nodiscard]] int allocLinBufs(CodecContext *ctx);
inline int16_t *linBufWrAddr(LinBuf *b) { return b->samples + b->write; }
inline int16_t *linBufRdAddr(LinBuf *b) { return b->samples + b->read; }
inline int32_t linBufSpace(const LinBuf *b) { return b->capacity - b->write; }
inline int32_t linBufFill(const LinBuf *b) { return b->write - b->read; }
inline void linBufRdSeek(LinBuf *b, int32_t n) { b->read += n; }
inline void linBufWrSeek(LinBuf *b, int32_t n) { b->write += n; }
// Moves the unread samples to the front.
void linBufMoveRemainder(LinBuf *b);

// Resamples what ctx->inBuf holds into ctx->outBuf; 0, or -1 when no converter can be made.
[[nodiscard]] int resampleLinBuf(CodecContext *ctx);

// The samples at `sampleRate` that `length` octets at `bitRate` give, rounded up (through whole
// microseconds, as the coded time is counted).
int32_t samplesPerBuffer(int length, int32_t bitRate, int32_t sampleRate);
int32_t greatestCommonDenominator(int32_t a, int32_t b);
// The least common multiple.
int32_t lowestCommonDenominator(int32_t a, int32_t b);

// Samples in one output packet.
inline int32_t samplesPerPacket(const CodecProperties *p) {
    return static_cast<int32_t>(static_cast<int64_t>(p->sampleRate) * p->packetTime / 1000);
}

}  // namespace tarvik
