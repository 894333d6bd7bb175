/*
 * Drives coded frames through the transcoder: the input codec's decoder fills the context's input
 * buffer, the resampler moves those samples to the output buffer when the rates differ, and the
 * output codec's encoder drains that buffer into packets for the callbacks. codecAlloc only checks
 * and stores its arguments; buffers, resampler and codec states are made when a frame first needs
 * them, and codecFree takes them down. Samples too few for a packet wait in the output buffer
 * between calls, so one stream has to stay with one context.
 */
#include "media/transcoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/transcoder_int.h"

namespace tarvik {

// --- Logging ---

void defaultLogFn(void * /*logCtx*/, const char *format, va_list args) { vfprintf(stderr, format, args); }

void codecLog(const char *format, ...) {
    va_list args;
    va_start(args, format);
    defaultLogFn(nullptr, format, args);
    va_end(args);
}

void codecInit(void * /*unused1*/, void * /*unused2*/) { codecLog("initializing codec library\n"); }

void codecDeinit() { codecLog("deinitializing codec library\n"); }

// --- Sample buffers ---

int32_t greatestCommonDenominator(int32_t a, int32_t b) {
    // Euclid's algorithm: 640 and 240 go to 240 and 160, then 160 and 80, then 80 and 0, giving
    // 80.
    while (b != 0) {
        const int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

int32_t lowestCommonDenominator(int32_t a, int32_t b) {
    // Zero here makes linBufAlloc refuse the capacity, so unusable properties end as a failed
    // allocation, not as a division by zero.
    if (a <= 0 || b <= 0) return 0;
    // The product is formed in 64 bits before the division: 640 and 240 give 153600 / 80 = 1920
    // samples, three 80-ms stretches or eight codec frames.
    return static_cast<int32_t>(static_cast<int64_t>(a) * b / greatestCommonDenominator(a, b));
}

int32_t samplesPerBuffer(int length, int32_t bitRate, int32_t sampleRate) {
    if (length <= 0 || bitRate <= 0 || sampleRate <= 0) return 0;
    // 4096 octets at 6 kbit/s are 5.5e6 us; times 48 kHz still fits easily in 64 bits.
    const int64_t us = (static_cast<int64_t>(length) * 8000000 + bitRate - 1) / bitRate;
    // Both divisions round up, so a room check errs on the large side: 10 octets at 24000 bit/s
    // are 3334 us, and at 8000 Hz that is 26.672, hence 27 samples.
    return static_cast<int32_t>((us * sampleRate + 999999) / 1000000);
}

LinBuf *linBufAlloc(int32_t capacity) {
    if (capacity <= 0) return nullptr;
    auto *b = static_cast<LinBuf *>(calloc(1, sizeof(LinBuf)));
    if (b == nullptr) return nullptr;
    b->samples = static_cast<int16_t *>(calloc(static_cast<size_t>(capacity), sizeof(int16_t)));
    b->floats = static_cast<float *>(calloc(static_cast<size_t>(capacity), sizeof(float)));
    b->capacity = capacity;
    // The struct came zeroed, so linBufFree can take it with either array missing.
    if (b->samples == nullptr || b->floats == nullptr) {
        linBufFree(b);
        return nullptr;
    }
    return b;
}

void linBufFree(LinBuf *b) {
    if (b == nullptr) return;
    free(b->samples);
    free(b->floats);
    free(b);
}

void linBufMoveRemainder(LinBuf *b) {
    const int32_t fill = linBufFill(b);
    // The two ranges may overlap, hence memmove. With read 160 and write 400, 240 samples move to
    // the front and the indices become 0 and 240; an empty buffer only has its indices reset.
    if (b->read > 0 && fill > 0) memmove(b->samples, b->samples + b->read, static_cast<size_t>(fill) * sizeof(int16_t));
    b->read = 0;
    b->write = fill;
}

int allocLinBufs(CodecContext *ctx) {
    // inBuf alone tells whether the buffers exist, because a failure below never leaves it set
    // without outBuf.
    if (ctx->inBuf != nullptr) return 0;
    // Whole 80-ms stretches and whole codec frames both fit without a remainder.
    const int32_t inCapacity = lowestCommonDenominator(ctx->in.samples80ms, ctx->in.frameSamples);
    ctx->inBuf = linBufAlloc(inCapacity);
    if (ctx->inBuf == nullptr) {
        codecLog("cannot allocate a sample buffer of %d samples\n", inCapacity);
        return -1;
    }
    // With equal rates the encoder reads straight from the buffer the decoder fills. Whoever frees
    // or resamples has to compare the two pointers first.
    if (ctx->in.sampleRate == ctx->out.sampleRate) {
        ctx->outBuf = ctx->inBuf;
        return 0;
    }
    // The integer ratio plus one is never below the true ratio: 8000 to 48000 Hz gives 7 times the
    // input capacity, 48000 to 8000 Hz gives 1 time.
    const int64_t outCapacity = static_cast<int64_t>(ctx->out.sampleRate / ctx->in.sampleRate + 1) * inCapacity;
    ctx->outBuf = outCapacity <= INT32_MAX ? linBufAlloc(static_cast<int32_t>(outCapacity)) : nullptr;
    if (ctx->outBuf == nullptr) {
        codecLog("cannot allocate a sample buffer of %lld samples\n", static_cast<long long>(outCapacity));
        // Undoing the first allocation lets the next frame try again from the start.
        linBufFree(ctx->inBuf);
        ctx->inBuf = nullptr;
        return -1;
    }
    return 0;
}

// --- Resampling ---

int resampleLinBuf(CodecContext *ctx) {
    if (ctx->inBuf == ctx->outBuf) return 0;
    // Made once and kept, since the filter history has to carry over from one frame to the next.
    if (ctx->resampler == nullptr) {
        int error = 0;
        ctx->resampler = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
        if (ctx->resampler == nullptr) {
            codecLog("cannot create the resampler: %s\n", src_strerror(error));
            return -1;
        }
    }
    LinBuf *in = ctx->inBuf;
    LinBuf *out = ctx->outBuf;
    const double ratio = static_cast<double>(ctx->out.sampleRate) / ctx->in.sampleRate;
    long used = 0;
    do {
        const int32_t fill = linBufFill(in);
        if (fill <= 0) break;
        src_short_to_float_array(linBufRdAddr(in), in->floats, fill);
        SRC_DATA data{};
        data.data_in = in->floats;
        data.data_out = out->floats;
        data.input_frames = fill;
        data.output_frames = linBufSpace(out);
        data.src_ratio = ratio;
        data.end_of_input = 0;  // a stream: the converter keeps its filter history between calls
        const int error = src_process(ctx->resampler, &data);
        if (error != 0) {
            fprintf(stderr, "error:%s\n", src_strerror(error));
            break;
        }
        src_float_to_short_array(out->floats, linBufWrAddr(out), static_cast<int>(data.output_frames_gen));
        used = data.input_frames_used;
        linBufRdSeek(in, static_cast<int32_t>(used));
        linBufWrSeek(out, static_cast<int32_t>(data.output_frames_gen));
        // Both buffers are compacted after every pass, because linBufSpace counts only the room
        // behind the write index.
        linBufMoveRemainder(in);
        linBufMoveRemainder(out);
    } while (used > 0 && linBufFill(in) > 0);
    return 0;
}

// --- Transcoding ---

namespace {

// A different packet time alone rules out copying, since only the decode and encode path regroups
// samples into packets of another length.
bool passesThrough(const CodecContext *ctx) {
    return ctx->in.codec == ctx->out.codec && ctx->in.packetTime == ctx->out.packetTime &&
           ctx->in.sampleRate == ctx->out.sampleRate;
}

int copyFrame(CodecContext *ctx, const uint8_t *data, int length) {
    CodecFrame frame{};
    if (ctx->allocFrame(&ctx->out, &frame, length) != 0 || frame.data == nullptr) {
        codecLog("cannot allocate an output frame of %d octets\n", length);
        return -1;
    }
    memcpy(frame.data + frame.payloadOffset, data, static_cast<size_t>(length));
    frame.payloadLength = length;
    ctx->emitFrame(&ctx->out, &frame);
    return length;
}

int codecTranscodeFrame(CodecContext *ctx, const uint8_t *data, int length, int lost) {
    if (passesThrough(ctx)) return copyFrame(ctx, data, length);
    // codecAlloc has checked both codec numbers against the table, so they index it directly.
    const int decoded = codecFunctions[ctx->in.codec].decode(ctx, data, length, lost);
    if (decoded < 0) return decoded;
    if (resampleLinBuf(ctx) < 0) return CODEC_ERR_CALL;
    const int32_t perPacket = samplesPerPacket(&ctx->out);
    // The encoder is not run until a whole packet waits: 20-ms frames going to 60-ms packets at
    // 8000 Hz need 480 samples, so the first two calls only store 160 each.
    while (linBufFill(ctx->outBuf) >= perPacket) {
        const int encoded = codecFunctions[ctx->out.codec].encode(ctx);
        if (encoded < 0) return CODEC_ERR_ENCODE;
        if (encoded == 0) break;  // less than one codec frame waits
    }
    return decoded;
}

bool knownCodec(CodecType codec) { return codec >= 0 && codec <= CODEC_MAX; }

}  // namespace

CodecContext *codecAlloc(const CodecProperties *in, const CodecProperties *out, CodecAllocFrameFn allocFrame,
                         CodecEmitFrameFn emitFrame) {
    if (in == nullptr || out == nullptr) {
        codecLog("codec properties are NULL\n");
        return nullptr;
    }
    if (!knownCodec(in->codec) || !knownCodec(out->codec)) {
        codecLog("unsupported codec type %d\n", !knownCodec(in->codec) ? in->codec : out->codec);
        return nullptr;
    }
    if (emitFrame == nullptr) {
        codecLog("emit frame call back is NULL!\n");
        return nullptr;
    }
    if (allocFrame == nullptr) {
        codecLog("alloc frame call back is NULL\n");
        return nullptr;
    }
    // The zeroed context matters: a null pointer in it means "not made yet" to every step that
    // creates its part on first use.
    auto *ctx = static_cast<CodecContext *>(calloc(1, sizeof(CodecContext)));
    if (ctx == nullptr) return nullptr;
    ctx->in = *in;
    ctx->out = *out;
    ctx->allocFrame = allocFrame;
    ctx->emitFrame = emitFrame;
    return ctx;
}

int codecTranscode(CodecContext *ctx, const uint8_t *input, int length, int lost) {
    if (ctx == nullptr || input == nullptr || length <= 0 || length > CODEC_MAX_INPUT) {
        codecLog("%s: ilegal parameters to function call (%p, %p, %d, %d)\n", "codecTranscode",
                 static_cast<void *>(ctx), static_cast<const void *>(input), length, lost);
        return CODEC_ERR_CALL;
    }
    const int32_t frameOctets = ctx->in.frameOctets;
    // The whole input is one frame here, and success reports all of it as consumed, whatever count
    // the decoder gave.
    if (frameOctets < 0) {
        const int r = codecTranscodeFrame(ctx, input, length, lost);
        return r < 0 ? r : length;
    }
    if (frameOctets == 0) {
        codecLog("%s: input frames of 0 octets\n", "codecTranscode");
        return CODEC_ERR_CALL;
    }
    int consumed = 0;
    // With frames of 20 octets, an input of 50 is consumed up to 40; the caller has to present the
    // last 10 again.
    while (length - consumed >= frameOctets) {
        const int r = codecTranscodeFrame(ctx, input + consumed, frameOctets, consumed == 0 ? lost : 0);
        if (r < 0) return r;
        consumed += frameOctets;
    }
    return consumed;
}

void codecFree(CodecContext *ctx) {
    if (ctx == nullptr) return;
    // Must come before the runner calls below, which would otherwise encode or decode instead of
    // releasing. Only the runners know the type of their state.
    ctx->closing = 1;
    if (ctx->encoderState != nullptr) (void)codecFunctions[ctx->out.codec].encode(ctx);
    if (ctx->decoderState != nullptr) (void)codecFunctions[ctx->in.codec].decode(ctx, nullptr, -1, 0);
    // Compared first, since a shared buffer may be freed only once.
    if (ctx->outBuf != ctx->inBuf) linBufFree(ctx->outBuf);
    linBufFree(ctx->inBuf);
    if (ctx->resampler != nullptr) src_delete(ctx->resampler);
    free(ctx);
}

}  // namespace tarvik
