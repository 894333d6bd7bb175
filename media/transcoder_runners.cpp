// The codec runners of the transcoder: one decoder (input frame -> samples in ctx->inBuf) and one
// encoder (samples in ctx->outBuf -> output packets) per codec, over the codec libraries.

#include <opus.h>
#include <spandsp.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
#include <libavcodec/avcodec.h>
}

#include <cstdlib>
#include <cstring>

#include "g711/g711.h"
#include "media/transcoder_int.h"

namespace tarvik {
namespace {

// --- Shared steps ---

// Makes the buffers and checks that `samples` more fit into the input buffer.
bool inputRoom(CodecContext *ctx, int32_t samples) {
    // The first decoded frame creates the buffers here, so a decoder must not touch ctx->inBuf
    // before this check.
    if (allocLinBufs(ctx) < 0) return false;
    // Space is what lies behind the write index; it is the full free room only because earlier
    // samples were moved to the front.
    if (linBufSpace(ctx->inBuf) >= samples) return true;
    codecLog("input buffer full: %d samples do not fit into %d\n", samples, linBufSpace(ctx->inBuf));
    return false;
}

// For codecs whose bit rate fixes the sample count: 160 octets at 64000 bit/s last 20000 us, which
// at 16000 Hz needs room for 320 samples.
bool inputRoomFor(CodecContext *ctx, int length) {
    return inputRoom(ctx, samplesPerBuffer(length, ctx->in.bitRate, ctx->in.sampleRate));
}

// An output packet that gathers several codec frames; open between encoder runs until full.
struct PacketBuilder {
    CodecFrame frame;
    int32_t frames;  // codec frames in it
    // While set, frame holds memory already obtained from the allocation callback, and further
    // codec frames are appended to it.
    bool open;
};

enum class Emit {
    ONE_PER_FRAME,  // every codec frame is its own packet
    GATHER,         // codec frames are gathered into packets of the output packet time
};

// Octets of one coded frame of `samples` samples at the output's bit rate.
int32_t codedOctets(const CodecProperties *p, int32_t samples) {
    // Samples times bit rate over eight times the sample rate, rounded up: 160 samples at 16000
    // bit/s and 8000 Hz make 40 octets. The 8LL keeps the arithmetic in 64 bits.
    return static_cast<int32_t>((static_cast<int64_t>(samples) * p->bitRate + p->sampleRate * 8LL - 1) /
                                (p->sampleRate * 8LL));
}

// The octets a gathered packet needs: whole codec frames for the packet time.
int32_t packetOctets(const CodecProperties *p, int32_t frameOctets) {
    const int32_t perPacket = samplesPerPacket(p);
    // Rounded up in step with runEncoder, which closes a packet once its frames cover the packet
    // time: 240 samples per packet with 160-sample frames need 2 frames. If the two disagreed, a
    // packet could outgrow its memory.
    int32_t frames = (perPacket + p->frameSamples - 1) / p->frameSamples;
    if (frames < 1) frames = 1;
    return frames * frameOctets;
}

// The encoder loop every runner shares: while a codec frame of samples waits, encode it with
// `encodeOne(samples, out)` (octets written, or negative) into the current output frame and emit
// the frame when it is full. With `negativeStops` only a negative emission result stops.
template <typename EncodeOne>
int runEncoder(CodecContext *ctx, PacketBuilder *builder, Emit mode, int32_t wanted, bool negativeStops,
               EncodeOne encodeOne) {
    LinBuf *b = ctx->outBuf;
    const int32_t frameSamples = ctx->out.frameSamples;
    const int32_t perPacket = samplesPerPacket(&ctx->out);
    int consumed = 0;
    int result = 0;
    CodecFrame single{};
    // A frame size of zero would never use up any samples, so the loop is not entered at all.
    while (frameSamples > 0 && linBufFill(b) >= frameSamples) {
        const bool gather = mode == Emit::GATHER;
        // A gathered packet lives in the codec state and outlasts this call; a single one is
        // finished within one pass, so a local serves and builder may be null.
        CodecFrame *f = gather ? &builder->frame : &single;
        // Memory is requested only when a packet begins. A gathering run that finds its packet
        // open goes on filling it.
        if (!gather || !builder->open) {
            *f = CodecFrame{};
            if (ctx->allocFrame(&ctx->out, f, wanted) != 0 || f->data == nullptr) {
                codecLog("cannot allocate an output frame of %d octets\n", wanted);
                result = -1;
                break;
            }
            if (gather) {
                builder->open = true;
                builder->frames = 0;
            }
        }
        // Each codec frame is written behind those already in the packet, as payloadLength grows
        // with every one.
        const int n = encodeOne(linBufRdAddr(b), f->data + f->payloadOffset + f->payloadLength);
        // The samples of the failed frame stay unread, and an open packet keeps what it had.
        if (n < 0) {
            result = -1;
            break;
        }
        f->payloadLength += n;
        // Only now may the samples be given up, as the encoder read them in place.
        linBufRdSeek(b, frameSamples);
        consumed += frameSamples;
        if (gather) {
            builder->frames++;
            // With 160-sample frames and 480 samples per packet, the first two frames go back to
            // the loop and the third falls through to emission.
            if (static_cast<int64_t>(builder->frames) * frameSamples < perPacket) continue;
            // Closed before the callback runs, so the next codec frame starts a new packet even if
            // the callback stops this run.
            builder->open = false;
        }
        const int r = ctx->emitFrame(&ctx->out, f);
        // A callback result that stops the run comes after its samples were consumed, so that
        // packet is not encoded a second time.
        if (negativeStops ? r < 0 : r != 0) {
            result = r;
            break;
        }
    }
    // Reached on every way out of the loop, failures included, so that the next decoder or
    // resampler pass finds the free room at the end of the buffer.
    linBufMoveRemainder(b);
    // A stop or failure hides the count, even when earlier frames of this run were emitted.
    return result != 0 ? result : consumed;
}

// Encoder state of the codecs that gather frames: the library's state and the open packet.
template <typename Lib>
struct GatherState {
    // The state comes zeroed from makeState, which already means "no library state, no open
    // packet". Releasing it leaves the frame memory alone, since that belongs to the user.
    Lib lib;
    PacketBuilder packet;
};

// The closing step of a runner with a codec state: release it and clear the slot.
template <typename State>
int release(void **slot, void (*releaseFn)(State *)) {
    // Serves both closing and a failed start, so the slot may be empty. Clearing it afterwards
    // lets the next frame start the codec afresh.
    if (*slot != nullptr) releaseFn(static_cast<State *>(*slot));
    *slot = nullptr;
    return 0;
}

// --- Codecs 0 to 2: nothing to run ---

int refuseEncode(CodecContext *ctx) {
    // These codecs can still be carried unchanged: codecTranscodeFrame copies frames without
    // calling a runner when both sides match in codec, rate and packet time.
    if (ctx->closing) return 0;
    codecLog("codec %s cannot be encoded\n", codecFmtString(ctx->out.codec));
    return -1;
}

int refuseDecode(CodecContext *ctx, const uint8_t *, int, int) {
    if (ctx->closing) return 0;
    codecLog("codec %s cannot be decoded\n", codecFmtString(ctx->in.codec));
    return -1;
}

// --- PCM16: L16 in network order ---

// The two sample codecs check their room directly: two octets (PCM16) or one (G.711) a sample
// is what samplesPerBuffer gives at their only bit rate, without its divisions on every frame.
int pcm16Decode(CodecContext *ctx, const uint8_t *data, int length, int) {
    if (ctx->closing) return 0;
    // An odd last octet is dropped: 321 octets give 160 samples, and 320 is returned.
    const int n = length / 2;
    if (!inputRoom(ctx, n)) return -1;
    int16_t *out = linBufWrAddr(ctx->inBuf);
    // The high octet comes first: 0xFF 0xFE combine to 65534, which becomes the sample -2. Working
    // on octets makes this independent of the host's byte order.
    for (int i = 0; i < n; i++) out[i] = static_cast<int16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    linBufWrSeek(ctx->inBuf, n);
    return 2 * n;
}

int pcm16Encode(CodecContext *ctx) {
    if (ctx->closing) return 0;
    const int32_t fs = ctx->out.frameSamples;
    // The packet size follows the output's frameSamples here, since each codec frame is emitted as
    // its own packet; no builder is needed.
    return runEncoder(ctx, nullptr, Emit::ONE_PER_FRAME, 2 * fs, false, [fs](const int16_t *s, uint8_t *out) {
        for (int i = 0; i < fs; i++) {
            // Going through unsigned makes the shift plain for negative samples: -2 becomes 0xFFFE
            // and is sent as 0xFF, 0xFE.
            const auto v = static_cast<uint16_t>(s[i]);
            out[2 * i] = static_cast<uint8_t>(v >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(v);
        }
        return 2 * fs;
    });
}

// --- G.711, 16-bit linear samples ---

constexpr int kG711Scale = 0;

// Law and order are picked separately, so one decoder and one encoder serve all the G.711 table
// entries: CODEC_G711AR gives A-law in RTP order, CODEC_G711U mu-law in reversed order.
int g711Law(CodecType codec) { return codec == CODEC_G711AR || codec == CODEC_G711A ? G711_ALAW : G711_MULAW; }
int g711Order(CodecType codec) {
    return codec == CODEC_G711AR || codec == CODEC_G711UR ? G711_RTP_ORDER : G711_REVERSED;
}

int g711Decode(CodecContext *ctx, const uint8_t *data, int length, int) {
    if (ctx->closing) return 0;
    if (!inputRoom(ctx, length)) return -1;
    (void)g711linbuf(g711Law(ctx->in.codec), kG711Scale, g711Order(ctx->in.codec), linBufWrAddr(ctx->inBuf), data,
                     length);
    linBufWrSeek(ctx->inBuf, length);
    return length;
}

int g711Encode(CodecContext *ctx) {
    if (ctx->closing) return 0;
    const int32_t fs = ctx->out.frameSamples;
    const int law = g711Law(ctx->out.codec), order = g711Order(ctx->out.codec);
    // One octet per sample, so frameSamples is at once the memory to request and the octets
    // written.
    return runEncoder(ctx, nullptr, Emit::ONE_PER_FRAME, fs, false, [=](const int16_t *s, uint8_t *out) {
        (void)ling711buf(law, kG711Scale, order, out, s, fs);
        return fs;
    });
}

// --- G.726 (libavcodec's "g726le": code words packed as RTP packs them) ---

struct AvCoder {
    AVCodecContext *av;
    AVFrame *frame;
    AVPacket *packet;
};

// libavcodec's free functions take null members and reset the pointers, so a coder that was only
// partly opened, or never opened, can be passed here.
void avCoderFree(AvCoder *c) {
    avcodec_free_context(&c->av);
    av_frame_free(&c->frame);
    av_packet_free(&c->packet);
}

// The G.726 code word size for a bit rate, or 0 for a rate G.726 does not have.
int g726Bits(const CodecProperties *p) {
    switch (p->bitRate) {
    case 16000: case 24000: case 32000: case 40000: break;
    default: return 0;
    }
    // 32000 bit/s at 8000 Hz gives 4 bits a sample. The sample rate matters too: 24000 bit/s at
    // 16000 Hz comes to 1 and is refused by the range check below.
    const int bits = p->sampleRate > 0 ? p->bitRate / p->sampleRate : 0;
    return bits >= 2 && bits <= 5 ? bits : 0;
}

bool avCoderOpen(AvCoder *c, bool encoder, const CodecProperties *p) {
    const int bits = g726Bits(p);
    if (bits == 0) {
        codecLog("G.726 has no bit rate %d at %d Hz\n", p->bitRate, p->sampleRate);
        return false;
    }
    const AVCodec *codec = encoder ? avcodec_find_encoder_by_name("g726le") : avcodec_find_decoder_by_name("g726le");
    c->av = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    c->frame = av_frame_alloc();
    c->packet = av_packet_alloc();
    // Whatever was allocated stays in the struct on failure; the calling runner releases it
    // together with its state.
    if (c->av == nullptr || c->frame == nullptr || c->packet == nullptr) {
        codecLog("libavcodec has no G.726 %s\n", encoder ? "encoder" : "decoder");
        return false;
    }
    // All of this has to be set before avcodec_open2, which sets the coder up from it. The decoder
    // takes its code word size from bits_per_coded_sample, the encoder from the bit rate and the
    // sample rate.
    c->av->sample_rate = p->sampleRate;
    c->av->sample_fmt = AV_SAMPLE_FMT_S16;
    c->av->bit_rate = p->bitRate;
    c->av->bits_per_coded_sample = bits;
    av_channel_layout_default(&c->av->ch_layout, 1);
    const int r = avcodec_open2(c->av, codec, nullptr);
    if (r < 0) {
        codecLog("cannot open the G.726 %s: error %d\n", encoder ? "encoder" : "decoder", r);
        return false;
    }
    if (!encoder) return true;
    // The encoder picks frames of about 1 KB, far longer than a packet; G.726 codes sample by
    // sample, so any frame length gives a valid stream. Every frame we send has this length.
    c->av->frame_size = p->frameSamples;
    c->frame->nb_samples = p->frameSamples;
    c->frame->format = AV_SAMPLE_FMT_S16;
    c->frame->sample_rate = p->sampleRate;
    av_channel_layout_default(&c->frame->ch_layout, 1);
    // The sample count, format and channel layout above determine the size of this buffer. The
    // frame is then reused for every encoding call.
    if (av_frame_get_buffer(c->frame, 0) < 0) {
        codecLog("cannot allocate a G.726 frame of %d samples\n", p->frameSamples);
        return false;
    }
    return true;
}

template <typename State>
State *makeState(void **slot) {
    // Zeroed memory is part of the contract: the free functions rely on null members to see what
    // was never opened. A state already in the slot is returned as it is, and null means memory
    // ran out.
    if (*slot == nullptr) *slot = calloc(1, sizeof(State));
    return static_cast<State *>(*slot);
}

// One G.726 coder: libavcodec's, or spandsp's at 40 kbit/s, where libavcodec's code words are
// not those of ITU-T G.726 (sox and spandsp, which agree with each other, read its 40 kbit/s
// stream as noise, and it reads theirs likewise). Both pack code words as RTP does.
struct G726Coder {
    AvCoder av;
    g726_state_t *spandsp;
};

// A coder uses one of its two halves; the unused one is still zero and costs nothing to release.
void g726CoderFree(G726Coder *c) {
    avCoderFree(&c->av);
    if (c->spandsp != nullptr) g726_free(c->spandsp);
}

bool g726CoderOpen(G726Coder *c, bool encoder, const CodecProperties *p) {
    // Five bits means 40 kbit/s. A rate G.726 does not have gives 0 and also goes to avCoderOpen,
    // which logs and refuses it.
    if (g726Bits(p) != 5) return avCoderOpen(&c->av, encoder, p);
    // With a null first argument spandsp allocates the state itself, which is why g726CoderFree
    // hands it to g726_free.
    c->spandsp = g726_init(nullptr, p->bitRate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
    if (c->spandsp == nullptr) codecLog("cannot start the G.726 %s at %d bit/s\n", encoder ? "encoder" : "decoder", p->bitRate);
    return c->spandsp != nullptr;
}

// The library states go first, as the pointers to them are inside the struct freed last.
void g726DecFree(G726Coder *c) {
    g726CoderFree(c);
    free(c);
}

// libavcodec's decoding of one frame into the input buffer; the samples, or -1.
int avDecode(CodecContext *ctx, AvCoder *c, const uint8_t *data, int length) {
    c->packet->data = const_cast<uint8_t *>(data);  // copied by libavcodec: the packet has no buffer
    c->packet->size = length;
    int r = avcodec_send_packet(c->av, c->packet);
    // The input belongs to the caller, so the packet must not keep pointing at it once this call
    // is over.
    c->packet->data = nullptr;
    c->packet->size = 0;
    if (r < 0) {
        codecLog("G.726 decoding failed: error %d\n", r);
        return -1;
    }
    int samples = 0;
    // Receiving goes on until the decoder has nothing more to give, which leaves it ready to
    // accept the next packet.
    while ((r = avcodec_receive_frame(c->av, c->frame)) == 0) {
        const int n = c->frame->nb_samples;
        // The actual count is checked before copying, because libavcodec, not the earlier
        // estimate, decides how many samples a frame holds.
        if (n > linBufSpace(ctx->inBuf)) {
            av_frame_unref(c->frame);
            codecLog("G.726 gave %d samples, more than fit\n", n);
            return -1;
        }
        memcpy(linBufWrAddr(ctx->inBuf), c->frame->data[0], static_cast<size_t>(n) * sizeof(int16_t));
        linBufWrSeek(ctx->inBuf, n);
        samples += n;
        av_frame_unref(c->frame);
    }
    return samples;
}

int g726Decode(CodecContext *ctx, const uint8_t *data, int length, int) {
    if (ctx->closing) return release(&ctx->decoderState, g726DecFree);
    auto *c = static_cast<G726Coder *>(ctx->decoderState);
    if (c == nullptr) {
        c = makeState<G726Coder>(&ctx->decoderState);
        // A decoder that fails to open is released at once, so the next frame does not find a
        // half-made state and use it.
        if (c == nullptr || !g726CoderOpen(c, false, &ctx->in)) {
            release(&ctx->decoderState, g726DecFree);
            return -1;
        }
    }
    if (!inputRoomFor(ctx, length)) return -1;
    // Both branches report octets, although avDecode counts samples; codecTranscodeFrame looks
    // only at the sign.
    if (c->spandsp == nullptr) return avDecode(ctx, &c->av, data, length) < 0 ? -1 : length;
    // The room checked above holds every code word of the input.
    linBufWrSeek(ctx->inBuf, g726_decode(c->spandsp, linBufWrAddr(ctx->inBuf), data, length));
    return length;
}

using G726Enc = GatherState<G726Coder>;

void g726EncFree(G726Enc *s) {
    g726CoderFree(&s->lib);
    free(s);
}

// libavcodec's encoding of one codec frame; the octets written, or -1.
int avEncode(AvCoder *c, const int16_t *samples, int32_t count, int32_t room, uint8_t *out) {
    // libavcodec may still hold a reference to the samples sent last time; this gives the frame
    // its own copy in that case, so they are not overwritten.
    if (av_frame_make_writable(c->frame) < 0) return -1;
    memcpy(c->frame->data[0], samples, static_cast<size_t>(count) * sizeof(int16_t));
    int r = avcodec_send_frame(c->av, c->frame);
    // One frame in is expected to give one packet out; a request for more input counts as a
    // failure too, since it is negative.
    if (r == 0) r = avcodec_receive_packet(c->av, c->packet);
    // The size is checked before the copy, as the output packet was sized for exactly this many
    // octets per codec frame.
    if (r < 0 || c->packet->size > room) {
        codecLog("G.726 encoding failed: error %d\n", r);
        av_packet_unref(c->packet);
        return -1;
    }
    const int n = c->packet->size;
    memcpy(out, c->packet->data, static_cast<size_t>(n));
    av_packet_unref(c->packet);
    return n;
}

int g726Encode(CodecContext *ctx) {
    if (ctx->closing) return release(&ctx->encoderState, g726EncFree);
    auto *s = static_cast<G726Enc *>(ctx->encoderState);
    if (s == nullptr) {
        s = makeState<G726Enc>(&ctx->encoderState);
        if (s == nullptr || !g726CoderOpen(&s->lib, true, &ctx->out)) {
            release(&ctx->encoderState, g726EncFree);
            return -1;
        }
    }
    G726Coder *c = &s->lib;
    const int32_t fs = ctx->out.frameSamples;
    // 160 samples at 32000 bit/s and 8000 Hz give 80 octets, and a 60-ms packet then asks for 3 x
    // 80 = 240.
    const int32_t octets = codedOctets(&ctx->out, fs);
    return runEncoder(ctx, &s->packet, Emit::GATHER, packetOctets(&ctx->out, octets), false,
                      [c, fs, octets](const int16_t *samples, uint8_t *out) {
                          // At 40 kbit/s spandsp codes 160 samples of 5 bits into 100 octets, the
                          // figure codedOctets gives as well.
                          if (c->spandsp != nullptr) return g726_encode(c->spandsp, out, samples, fs);
                          return avEncode(&c->av, samples, fs, octets, out);
                      });
}

// --- G.722 (spandsp) ---

int g722Options(const CodecProperties *p) { return p->sampleRate == 8000 ? G722_SAMPLE_RATE_8000 : 0; }

// g722_decode_free returns an int, while release takes a function returning nothing, hence the
// wrapper.
void g722DecFree(g722_decode_state_t *s) { g722_decode_free(s); }

int g722Decode(CodecContext *ctx, const uint8_t *data, int length, int) {
    if (ctx->closing) return release(&ctx->decoderState, g722DecFree);
    auto *s = static_cast<g722_decode_state_t *>(ctx->decoderState);
    if (s == nullptr) {
        s = g722_decode_init(nullptr, ctx->in.bitRate, g722Options(&ctx->in));
        if (s == nullptr) {
            codecLog("cannot start the G.722 decoder at %d bit/s\n", ctx->in.bitRate);
            return -1;
        }
        // Stored only once the library has started, so a failure leaves the slot empty and needs
        // no release.
        ctx->decoderState = s;
    }
    if (!inputRoomFor(ctx, length)) return -1;
    const int n = g722_decode(s, linBufWrAddr(ctx->inBuf), data, length);
    if (n < 0 || n > linBufSpace(ctx->inBuf)) {
        codecLog("G.722 decoding failed\n");
        return -1;
    }
    linBufWrSeek(ctx->inBuf, n);
    return length;
}

using G722Enc = GatherState<g722_encode_state_t *>;

void g722EncFree(G722Enc *s) {
    if (s->lib != nullptr) g722_encode_free(s->lib);
    free(s);
}

int g722Encode(CodecContext *ctx) {
    if (ctx->closing) return release(&ctx->encoderState, g722EncFree);
    auto *s = static_cast<G722Enc *>(ctx->encoderState);
    if (s == nullptr) {
        s = makeState<G722Enc>(&ctx->encoderState);
        // The library state hangs in the zeroed GatherState, so one test below covers both a
        // missing struct and a missing encoder.
        if (s != nullptr) s->lib = g722_encode_init(nullptr, ctx->out.bitRate, g722Options(&ctx->out));
        if (s == nullptr || s->lib == nullptr) {
            codecLog("cannot start the G.722 encoder at %d bit/s\n", ctx->out.bitRate);
            release(&ctx->encoderState, g722EncFree);
            return -1;
        }
    }
    g722_encode_state_t *lib = s->lib;
    const int32_t fs = ctx->out.frameSamples;
    // At 16000 Hz and 64000 bit/s a 320-sample frame gives 160 octets; a longer packet time
    // multiplies that.
    return runEncoder(ctx, &s->packet, Emit::GATHER, packetOctets(&ctx->out, codedOctets(&ctx->out, fs)), false,
                      [lib, fs](const int16_t *samples, uint8_t *out) { return g722_encode(lib, out, samples, fs); });
}

// --- GSM 06.10 (libgsm) ---

constexpr int kGsmFrameOctets = 33;
constexpr int kGsmFrameSamples = 160;

gsm gsmOpen() {
    gsm g = gsm_create();
    int fast = 1;
    // libgsm reads the option's value through a pointer. The result is not looked at: without the
    // faster arithmetic the codec still works.
    if (g != nullptr) gsm_option(g, GSM_OPT_FAST, &fast);
    return g;
}

void gsmDecFree(gsm_state *g) { gsm_destroy(g); }

int gsmDecode(CodecContext *ctx, const uint8_t *data, int length, int) {
    if (ctx->closing) return release(&ctx->decoderState, gsmDecFree);
    if (ctx->decoderState == nullptr && (ctx->decoderState = gsmOpen()) == nullptr) {
        codecLog("cannot start the GSM decoder\n");
        return -1;
    }
    auto g = static_cast<gsm>(ctx->decoderState);
    int consumed = 0;
    // Takes every whole frame: 66 octets give 320 samples. Under 33 octets nothing is decoded and
    // 0 is returned.
    for (; length - consumed >= kGsmFrameOctets; consumed += kGsmFrameOctets) {
        if (!inputRoom(ctx, kGsmFrameSamples)) return -1;
        // The cast is needed because libgsm's prototype lacks const. A non-zero result means the
        // frame's signature did not match; samples of frames decoded earlier in this call stay in
        // the buffer.
        if (gsm_decode(g, const_cast<gsm_byte *>(data + consumed), linBufWrAddr(ctx->inBuf)) != 0) {
            codecLog("GSM decoding failed: not a GSM frame\n");
            return -1;
        }
        linBufWrSeek(ctx->inBuf, kGsmFrameSamples);
    }
    return consumed;
}

using GsmEnc = GatherState<gsm>;

void gsmEncFree(GsmEnc *s) {
    if (s->lib != nullptr) gsm_destroy(s->lib);
    free(s);
}

int gsmEncode(CodecContext *ctx) {
    if (ctx->closing) return release(&ctx->encoderState, gsmEncFree);
    auto *s = static_cast<GsmEnc *>(ctx->encoderState);
    if (s == nullptr) {
        s = makeState<GsmEnc>(&ctx->encoderState);
        if (s != nullptr) s->lib = gsmOpen();
        if (s == nullptr || s->lib == nullptr) {
            codecLog("cannot start the GSM encoder\n");
            release(&ctx->encoderState, gsmEncFree);
            return -1;
        }
    }
    gsm g = s->lib;
    return runEncoder(ctx, &s->packet, Emit::GATHER, packetOctets(&ctx->out, kGsmFrameOctets), false,
                      [g](const int16_t *samples, uint8_t *out) {
                          // gsm_encode reads 160 samples and writes 33 octets whatever the
                          // properties say, so the output's frameSamples has to be 160 for the
                          // loop to step over exactly what was encoded.
                          gsm_encode(g, const_cast<gsm_signal *>(samples), out);
                          return kGsmFrameOctets;
                      });
}

// --- G.729 Annex A (bcg729) ---

constexpr int kG729FrameOctets = 10;
constexpr int kG729FrameSamples = 80;

void g729DecFree(bcg729DecoderChannelContextStruct *s) { closeBcg729DecoderChannel(s); }

int g729Decode(CodecContext *ctx, const uint8_t *data, int length, int lost) {
    if (ctx->closing) return release(&ctx->decoderState, g729DecFree);
    if (ctx->decoderState == nullptr && (ctx->decoderState = initBcg729DecoderChannel()) == nullptr) {
        codecLog("cannot start the G.729A decoder\n");
        return -1;
    }
    auto *s = static_cast<bcg729DecoderChannelContextStruct *>(ctx->decoderState);
    int consumed = 0;
    // 25 octets hold two whole frames, so 160 samples are written and 20 is returned; the
    // remaining 5 octets are not decoded.
    for (; length - consumed >= kG729FrameOctets; consumed += kG729FrameOctets) {
        if (!inputRoom(ctx, kG729FrameSamples)) return -1;
        // The two zeros say that the frame is neither a silence descriptor nor an RFC 3389 comfort
        // noise payload.
        bcg729Decoder(s, data + consumed, kG729FrameOctets, consumed == 0 && lost ? 1 : 0, 0, 0,
                      linBufWrAddr(ctx->inBuf));
        linBufWrSeek(ctx->inBuf, kG729FrameSamples);
    }
    return consumed;
}

using G729Enc = GatherState<bcg729EncoderChannelContextStruct *>;

void g729EncFree(G729Enc *s) {
    if (s->lib != nullptr) closeBcg729EncoderChannel(s->lib);
    free(s);
}

int g729Encode(CodecContext *ctx) {
    if (ctx->closing) return release(&ctx->encoderState, g729EncFree);
    auto *s = static_cast<G729Enc *>(ctx->encoderState);
    if (s == nullptr) {
        s = makeState<G729Enc>(&ctx->encoderState);
        // Zero turns voice activity detection off, so silence is coded as ordinary 10-octet frames
        // and the packet size computed below holds.
        if (s != nullptr) s->lib = initBcg729EncoderChannel(0);
        if (s == nullptr || s->lib == nullptr) {
            codecLog("cannot start the G.729A encoder\n");
            release(&ctx->encoderState, g729EncFree);
            return -1;
        }
    }
    bcg729EncoderChannelContextStruct *lib = s->lib;
    return runEncoder(ctx, &s->packet, Emit::GATHER, packetOctets(&ctx->out, kG729FrameOctets), false,
                      [lib](const int16_t *samples, uint8_t *out) {
                          // bcg729 reports the octets written through an 8-bit counter; it is
                          // widened to int because runEncoder reads negative values as failure.
                          uint8_t n = 0;
                          bcg729Encoder(lib, samples, out, &n);
                          return static_cast<int>(n);
                      });
}

// --- SILK: no SILK codec library on this system ---

int silkEncode(CodecContext *ctx) {
    // codecAlloc checks only the codec's number, so a SILK context can be made, and the refusal
    // comes with the first frame that has to be coded.
    if (ctx->closing) return 0;
    codecLog("SILK is not supported: no SILK codec library is available\n");
    return -1;
}

int silkDecode(CodecContext *ctx, const uint8_t *, int, int) {
    if (ctx->closing) return 0;
    codecLog("SILK is not supported: no SILK codec library is available\n");
    return -1;
}

// --- Opus (libopus) ---

void opusDecFree(OpusDecoder *d) { opus_decoder_destroy(d); }

int opusDecode(CodecContext *ctx, const uint8_t *data, int length, int lost) {
    if (ctx->closing) return release(&ctx->decoderState, opusDecFree);
    if (ctx->decoderState == nullptr) {
        int error = 0;
        ctx->decoderState = opus_decoder_create(ctx->in.sampleRate, 1, &error);
        if (ctx->decoderState == nullptr) {
            codecLog("cannot start the Opus decoder at %d Hz: %s\n", ctx->in.sampleRate, opus_strerror(error));
            return -1;
        }
    }
    auto *d = static_cast<OpusDecoder *>(ctx->decoderState);
    // The bit rate does not tell how many samples an Opus packet holds, so no room is computed;
    // opus_decode is given the free space as its limit instead.
    if (allocLinBufs(ctx) < 0) return -1;
    if (lost) {
        // The previous packet was lost: recover it from the redundancy this one carries (its
        // own duration, no more), then decode this packet itself.
        const int lostSamples = opus_packet_get_nb_samples(data, length, ctx->in.sampleRate);
        // A negative count marks an unreadable packet. Recovery is optional: if it does not fit or
        // fails, nothing is added and normal decoding goes on.
        if (lostSamples > 0 && lostSamples <= linBufSpace(ctx->inBuf)) {
            // The final 1 asks for the redundant copy of the previous packet. Its samples are
            // written first to keep time order: for 20 ms at 48000 Hz, 960 recovered samples are
            // followed by 960 of this packet.
            const int n = opus_decode(d, data, length, linBufWrAddr(ctx->inBuf), lostSamples, 1);
            if (n > 0) linBufWrSeek(ctx->inBuf, n);
        }
    }
    // The space is measured again here, since recovered samples may have moved the write index.
    const int n = opus_decode(d, data, length, linBufWrAddr(ctx->inBuf), linBufSpace(ctx->inBuf), 0);
    if (n < 0) {
        codecLog("Opus decoding failed: %s\n", opus_strerror(n));
        return -1;
    }
    linBufWrSeek(ctx->inBuf, n);
    return length;
}

// No packet builder, unlike the gathering codecs: each Opus frame is emitted as a packet of its
// own.
struct OpusEnc {
    OpusEncoder *lib;
};

void opusEncFree(OpusEnc *s) {
    if (s->lib != nullptr) opus_encoder_destroy(s->lib);
    free(s);
}

int opusEncode(CodecContext *ctx) {
    if (ctx->closing) return release(&ctx->encoderState, opusEncFree);
    auto *s = static_cast<OpusEnc *>(ctx->encoderState);
    if (s == nullptr) {
        int error = 0;
        s = makeState<OpusEnc>(&ctx->encoderState);
        if (s != nullptr) s->lib = opus_encoder_create(ctx->out.sampleRate, 1, OPUS_APPLICATION_VOIP, &error);
        if (s == nullptr || s->lib == nullptr) {
            codecLog("cannot start the Opus encoder at %d Hz: %s\n", ctx->out.sampleRate, opus_strerror(error));
            release(&ctx->encoderState, opusEncFree);
            return -1;
        }
    }
    OpusEncoder *lib = s->lib;
    const int32_t fs = ctx->out.frameSamples;
    // Here a positive result of the emission callback does not end the run; only a negative one
    // does.
    return runEncoder(ctx, nullptr, Emit::ONE_PER_FRAME, fs, true, [lib, fs](const int16_t *samples, uint8_t *out) {
        // The last argument limits the output to the octets requested from the allocation
        // callback, one per sample: a 960-sample frame may take up to 960 octets. A negative
        // return is an Opus error and stops runEncoder.
        const int n = opus_encode(lib, samples, fs, out, fs);
        if (n < 0) codecLog("Opus encoding failed: %s\n", opus_strerror(n));
        return n;
    });
}

}  // namespace

// The position is the codec number, so an entry may not be moved or left out: codecTranscodeFrame
// calls through it without testing for null. The G721, G723 and G726 entries share one pair of
// runners because the bit rate in the properties selects the code word size.
const CodecRunners codecFunctions[CODEC_MAX + 1] = {
    {.encode = refuseEncode, .decode = refuseDecode},  // ILLEGAL
    {.encode = refuseEncode, .decode = refuseDecode},  // TELEPHONY_EVENT
    {.encode = refuseEncode, .decode = refuseDecode},  // CN
    {.encode = pcm16Encode, .decode = pcm16Decode},
    {.encode = g711Encode, .decode = g711Decode},      // G711AR
    {.encode = g711Encode, .decode = g711Decode},      // G711UR
    {.encode = g711Encode, .decode = g711Decode},      // G711A
    {.encode = g711Encode, .decode = g711Decode},      // G711U
    {.encode = g726Encode, .decode = g726Decode},      // G721
    {.encode = g722Encode, .decode = g722Decode},
    {.encode = g726Encode, .decode = g726Decode},      // G723
    {.encode = g726Encode, .decode = g726Decode},      // G726_16
    {.encode = g726Encode, .decode = g726Decode},      // G726_24
    {.encode = g726Encode, .decode = g726Decode},      // G726_32
    {.encode = g726Encode, .decode = g726Decode},      // G726_40
    {.encode = gsmEncode, .decode = gsmDecode},
    {.encode = g729Encode, .decode = g729Decode},
    {.encode = silkEncode, .decode = silkDecode},
    {.encode = opusEncode, .decode = opusDecode},
};

}  // namespace tarvik
