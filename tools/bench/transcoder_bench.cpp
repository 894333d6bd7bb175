// Codec transcoder: CPU time per second of audio for each codec pair, ours (codecTranscode with
// its callbacks) beside the same libraries driven directly by the obvious loop: decode a frame,
// resample it with libsamplerate when the rates differ, encode whole codec frames into packets. One iteration
// is one second of audio in 20-ms packets. The transcoder's own overhead must stay under 10%.

#include <benchmark/benchmark.h>
#include <opus.h>
#include <samplerate.h>
#include <spandsp.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "g711/g711.h"
#include "media/transcoder.h"
#include "tools/bench/bench_table.h"

namespace {

using namespace tarvik;
using namespace benchtable;
using Bytes = std::vector<uint8_t>;

// Highest allowed ratio of Ours to Peer CPU time: 110 us against a peer's 100 us is the limit.
constexpr double kGoal = 1.10;

// One second of a voice-like signal at `rate`: a few partials with a slow level change.
std::vector<int16_t> signal(int rate) {
    std::vector<int16_t> s(static_cast<size_t>(rate));
    for (size_t i = 0; i < s.size(); i++) {
        const double t = static_cast<double>(i) / rate;
        // The level swings between 0.2 and 1.0 three times a second.
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
        // The partials add up to at most 6000 + 3000 + 1500 = 10500 and env never exceeds 1, so
        // the cast to 16 bits cannot overflow.
        s[i] = static_cast<int16_t>(env * (6000 * std::sin(2 * M_PI * 210 * t) + 3000 * std::sin(2 * M_PI * 630 * t) +
                                           1500 * std::sin(2 * M_PI * 1470 * t + 1)));
    }
    return s;
}

CodecProperties props(CodecType codec, int rate) {
    CodecProperties p{};
    if (codecSetProperties(&p, codec, rate, 0, 0, 0) == nullptr) fprintf(stderr, "no properties for %d\n", codec);
    return p;
}

// --- Ours ---

struct OutSink {
    // One buffer serves all output frames: alloc hands out the same room each time, so a frame's
    // octets last only until the next one is begun.
    uint8_t room[4096];
    long octets = 0;
    // The callbacks are plain functions without a bound object, so both find their sink through
    // the pointer that runOurs stores in the output properties' callerValue64.
    static int alloc(const CodecProperties *out, CodecFrame *f, int) {
        f->data = reinterpret_cast<OutSink *>(out->callerValue64)->room;
        f->payloadOffset = 12;
        f->payloadLength = 0;
        return 0;
    }
    // Only the length is added up; the payload itself is dropped.
    static int emit(const CodecProperties *out, CodecFrame *f) {
        reinterpret_cast<OutSink *>(out->callerValue64)->octets += f->payloadLength;
        return 0;
    }
};

// The 20-ms packets of one second of `codec` at `rate`, made by the transcoder itself.
std::vector<Bytes> packetsOf(CodecType codec, int rate) {
    struct Collect {
        // Written with "= Bytes(4096)" because braces would be read as a list holding one element,
        // not as a size.
        Bytes room = Bytes(4096);
        std::vector<Bytes> packets;
    } collect;
    // The source is PCM at the codec's own rate, so making the test packets involves no change of
    // rate.
    CodecProperties in = props(CODEC_PCM16, rate), out = props(codec, rate);
    out.callerValue64 = reinterpret_cast<int64_t>(&collect);
    CodecContext *ctx = codecAlloc(
        &in, &out,
        [](const CodecProperties *o, CodecFrame *f, int) {
            f->data = reinterpret_cast<Collect *>(o->callerValue64)->room.data();
            return 0;
        },
        [](const CodecProperties *o, CodecFrame *f) {
            // The packet is copied out, because the next frame is written into the same room.
            reinterpret_cast<Collect *>(o->callerValue64)->packets.emplace_back(f->data, f->data + f->payloadLength);
            return 0;
        });
    const std::vector<int16_t> s = signal(rate);
    Bytes l16(s.size() * 2);
    for (size_t i = 0; i < s.size(); i++) {
        // Samples go out high octet first, the order PeerCodec::decode reads for CODEC_PCM16: -2
        // is 0xFFFE and becomes FF FE.
        l16[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
        l16[2 * i + 1] = static_cast<uint8_t>(s[i]);
    }
    // Octets in 20 ms of 16-bit samples: 8000 / 50 * 2 = 320. The rates in kPairs divide evenly,
    // so one second gives exactly 50 packets and the last slice ends at the end of l16.
    const size_t packet = static_cast<size_t>(rate / 50 * 2);
    for (size_t at = 0; at < l16.size(); at += packet) (void)codecTranscode(ctx, l16.data() + at, static_cast<int>(packet), 0);
    codecFree(ctx);
    return collect.packets;
}

// Packets, properties and context are prepared before the timed loop. The context lives through
// all iterations, so codec state runs on from one second of audio into the next, as it does in
// runPeer.
void runOurs(benchmark::State &state, CodecType from, int fromRate, CodecType to, int toRate) {
    const std::vector<Bytes> input = packetsOf(from, fromRate);
    OutSink sink;
    CodecProperties in = props(from, fromRate), out = props(to, toRate);
    out.callerValue64 = reinterpret_cast<int64_t>(&sink);
    CodecContext *ctx = codecAlloc(&in, &out, OutSink::alloc, OutSink::emit);
    for (auto _ : state) {
        for (const Bytes &p : input)
            if (codecTranscode(ctx, p.data(), static_cast<int>(p.size()), 0) < 0) state.SkipWithError("transcode failed");
        benchmark::DoNotOptimize(sink.octets);
    }
    codecFree(ctx);
    // kAvgIterations divides the total by the iterations, and an iteration is one second of audio,
    // so this is octets per second of audio, not of run time. The same counter in runPeer lets the
    // two outputs be compared.
    state.counters["octets/s"] = benchmark::Counter(static_cast<double>(sink.octets), benchmark::Counter::kAvgIterations);
}

// --- The libraries driven directly ---

// One codec of the peer chain: decode(packet) appends samples; encode(frame) appends octets.
class PeerCodec {
public:
    // Creates both directions of the codec, though runPeer uses each object for one only. Keep it
    // so: for the libavcodec codecs decode and encode share frame_, and decode's av_frame_unref
    // drops the buffer that encode writes into.
    PeerCodec(CodecType codec, int rate) : codec_(codec), rate_(rate) {
        // Bits per sample at 8000 samples a second, used by the libavcodec cases: a bitRate of
        // 32000 gives 4.
        const int bits = props(codec, rate).bitRate / 8000;
        switch (codec) {
        case CODEC_GSM: gsmDec_ = gsm_create(); gsmEnc_ = gsm_create(); break;
        case CODEC_G729A: g729Dec_ = initBcg729DecoderChannel(); g729Enc_ = initBcg729EncoderChannel(0); break;
        case CODEC_G722:
            // The flag makes spandsp work with 8000 Hz samples on the linear side; without it
            // G.722 takes and gives 16000 Hz.
            g722Dec_ = g722_decode_init(nullptr, 64000, rate == 8000 ? G722_SAMPLE_RATE_8000 : 0);
            g722Enc_ = g722_encode_init(nullptr, 64000, rate == 8000 ? G722_SAMPLE_RATE_8000 : 0);
            break;
        case CODEC_OPUS: {
            int e = 0;
            opusDec_ = opus_decoder_create(rate, 1, &e);
            opusEnc_ = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &e);
            break;
        }
        case CODEC_G726_40:
            g726Dec_ = g726_init(nullptr, 40000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
            g726Enc_ = g726_init(nullptr, 40000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
            break;
        case CODEC_G726_32: case CODEC_G726_24: case CODEC_G726_16: {
            const AVCodec *d = avcodec_find_decoder_by_name("g726le"), *e = avcodec_find_encoder_by_name("g726le");
            avDec_ = avcodec_alloc_context3(d);
            avEnc_ = avcodec_alloc_context3(e);
            // These must be set before avcodec_open2 reads them. The decoder takes its code size
            // from bits_per_coded_sample, the encoder from bit_rate over sample_rate.
            for (AVCodecContext *c : {avDec_, avEnc_}) {
                c->sample_rate = rate;
                c->sample_fmt = AV_SAMPLE_FMT_S16;
                c->bit_rate = bits * 8000;
                c->bits_per_coded_sample = bits;
                av_channel_layout_default(&c->ch_layout, 1);
            }
            (void)avcodec_open2(avDec_, d, nullptr);
            (void)avcodec_open2(avEnc_, e, nullptr);
            // Set after the open, because the encoder's own initialisation chooses a frame size
            // and would replace an earlier value.
            avEnc_->frame_size = frameSamples();
            frame_ = av_frame_alloc();
            // av_frame_get_buffer works out the buffer's size from the sample count, format and
            // channel layout, so all three come first.
            frame_->nb_samples = frameSamples();
            frame_->format = AV_SAMPLE_FMT_S16;
            av_channel_layout_default(&frame_->ch_layout, 1);
            (void)av_frame_get_buffer(frame_, 0);
            packet_ = av_packet_alloc();
            break;
        }
        // PCM16 and G.711 keep no state between packets, so nothing is created for them.
        default: break;
        }
    }
    // Frees whatever the constructor's one case created; the other pointers are still null. The
    // libavcodec free functions take a pointer to a null pointer and do nothing.
    ~PeerCodec() {
        if (gsmDec_) gsm_destroy(gsmDec_);
        if (gsmEnc_) gsm_destroy(gsmEnc_);
        if (g729Dec_) closeBcg729DecoderChannel(g729Dec_);
        if (g729Enc_) closeBcg729EncoderChannel(g729Enc_);
        if (g722Dec_) g722_decode_free(g722Dec_);
        if (g722Enc_) g722_encode_free(g722Enc_);
        if (opusDec_) opus_decoder_destroy(opusDec_);
        if (opusEnc_) opus_encoder_destroy(opusEnc_);
        if (g726Dec_) g726_free(g726Dec_);
        if (g726Enc_) g726_free(g726Enc_);
        avcodec_free_context(&avDec_);
        avcodec_free_context(&avEnc_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    // A copy would hold the same library handles and free them a second time.
    PeerCodec(const PeerCodec &) = delete;
    PeerCodec &operator=(const PeerCodec &) = delete;

    // Samples that one encode call consumes: 80 for G.729A and 160 for GSM whatever the rate,
    // otherwise 20 ms, such as 960 at 48000.
    int frameSamples() const { return codec_ == CODEC_G729A ? 80 : codec_ == CODEC_GSM ? 160 : rate_ / 50; }

    // Decodes one packet to samples at `out`; the samples written.
    int decode(const Bytes &p, int16_t *out) {
        const int n = static_cast<int>(p.size());
        switch (codec_) {
        case CODEC_PCM16:
            for (int i = 0; i < n / 2; i++) out[i] = static_cast<int16_t>(p[2 * i] << 8 | p[2 * i + 1]);
            return n / 2;
        case CODEC_G711AR: (void)g711linbuf(tarvik::G711_ALAW, 0, G711_RTP_ORDER, out, p.data(), n); return n;
        case CODEC_G711UR: (void)g711linbuf(tarvik::G711_MULAW, 0, G711_RTP_ORDER, out, p.data(), n); return n;
        case CODEC_GSM: {
            int k = 0;
            // Each 33 octets give 160 samples; a tail shorter than a frame is ignored. The cast is
            // there because gsm_decode takes a pointer to non-const data.
            for (int at = 0; at + 33 <= n; at += 33, k += 160) gsm_decode(gsmDec_, const_cast<gsm_byte *>(&p[at]), out + k);
            return k;
        }
        case CODEC_G729A: {
            int k = 0;
            // Each 10 octets give 80 samples. The three zeros say that the frame is not erased,
            // not a SID frame and not an RFC 3389 payload.
            for (int at = 0; at + 10 <= n; at += 10, k += 80) bcg729Decoder(g729Dec_, &p[at], 10, 0, 0, 0, out + k);
            return k;
        }
        case CODEC_G722: return g722_decode(g722Dec_, out, p.data(), n);
        // 5760 samples is 120 ms at 48000 Hz, the longest an Opus packet can last, so the caller's
        // buffer needs room for that many.
        case CODEC_OPUS: return opus_decode(opusDec_, p.data(), n, out, 5760, 0);
        case CODEC_G726_40: return g726_decode(g726Dec_, out, p.data(), n);
        default: {
            // packet_ only borrows the input's octets for the send. The pointer is cleared right
            // after, so that it does not outlive them.
            packet_->data = const_cast<uint8_t *>(p.data());
            packet_->size = n;
            (void)avcodec_send_packet(avDec_, packet_);
            packet_->data = nullptr;
            packet_->size = 0;
            int k = 0;
            // One packet may yield several frames or none, so the decoder is drained until it has
            // no more to give; k keeps the frames end to end in `out`.
            while (avcodec_receive_frame(avDec_, frame_) == 0) {
                memcpy(out + k, frame_->data[0], static_cast<size_t>(frame_->nb_samples) * 2);
                k += frame_->nb_samples;
                av_frame_unref(frame_);
            }
            return k;
        }
        }
    }

    // Encodes one codec frame; the octets written.
    int encode(const int16_t *s, uint8_t *out) {
        const int fs = frameSamples();
        switch (codec_) {
        case CODEC_PCM16:
            for (int i = 0; i < fs; i++) {
                out[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
                out[2 * i + 1] = static_cast<uint8_t>(s[i]);
            }
            return 2 * fs;
        case CODEC_G711AR: (void)ling711buf(tarvik::G711_ALAW, 0, G711_RTP_ORDER, out, s, fs); return fs;
        case CODEC_G711UR: (void)ling711buf(tarvik::G711_MULAW, 0, G711_RTP_ORDER, out, s, fs); return fs;
        case CODEC_GSM: gsm_encode(gsmEnc_, const_cast<gsm_signal *>(s), out); return 33;
        case CODEC_G729A: {
            uint8_t n = 0;
            // The encoder was created with voice activity detection off, so each 80-sample frame
            // comes out as a full 10 octets.
            bcg729Encoder(g729Enc_, s, out, &n);
            return n;
        }
        case CODEC_G722: return g722_encode(g722Enc_, out, s, fs);
        // The last argument caps the packet's size in octets. It equals the frame's sample count:
        // 160 at 8000, 960 at 48000.
        case CODEC_OPUS: return opus_encode(opusEnc_, s, fs, out, fs);
        case CODEC_G726_40: return g726_encode(g726Enc_, out, s, fs);
        default: {
            (void)av_frame_make_writable(frame_);
            // The encoder may still hold a reference to the buffer of the previous frame;
            // av_frame_make_writable gives frame_ one of its own before it is overwritten.
            memcpy(frame_->data[0], s, static_cast<size_t>(fs) * 2);
            int n = 0;
            // A frame that yields no packet counts as 0 octets. With 4-bit codes, 160 samples make
            // 80 octets.
            if (avcodec_send_frame(avEnc_, frame_) == 0 && avcodec_receive_packet(avEnc_, packet_) == 0) {
                memcpy(out, packet_->data, static_cast<size_t>(packet_->size));
                n = packet_->size;
                av_packet_unref(packet_);
            }
            return n;
        }
        }
    }

private:
    CodecType codec_;
    int rate_;
    // The null defaults of these handles matter: the destructor tells from them what has to be
    // freed.
    gsm gsmDec_ = nullptr, gsmEnc_ = nullptr;
    bcg729DecoderChannelContextStruct *g729Dec_ = nullptr;
    bcg729EncoderChannelContextStruct *g729Enc_ = nullptr;
    g722_decode_state_t *g722Dec_ = nullptr;
    g722_encode_state_t *g722Enc_ = nullptr;
    OpusDecoder *opusDec_ = nullptr;
    OpusEncoder *opusEnc_ = nullptr;
    g726_state_t *g726Dec_ = nullptr, *g726Enc_ = nullptr;
    AVCodecContext *avDec_ = nullptr, *avEnc_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
};

void runPeer(benchmark::State &state, CodecType from, int fromRate, CodecType to, int toRate) {
    const std::vector<Bytes> input = packetsOf(from, fromRate);
    PeerCodec dec(from, fromRate), enc(to, toRate);
    int error = 0;
    // The resampler exists only when the rates differ; the loop takes a null src to mean that
    // samples pass straight through.
    SRC_STATE *src = fromRate != toRate ? src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error) : nullptr;
    // `decoded` holds samples at fromRate on their way to the resampler; `pending` holds samples
    // at toRate waiting to be encoded, the first `have` of them valid.
    std::vector<int16_t> decoded(8192), pending(16384);
    std::vector<float> fin(8192), fout(16384);
    uint8_t out[4096];
    // Lives outside the timed loop, so samples short of a packet at the end of one iteration are
    // encoded in the next.
    size_t have = 0;
    long octets = 0;
    const size_t fs = static_cast<size_t>(enc.frameSamples());
    const size_t perPacket = static_cast<size_t>(toRate / 50);
    // The decoder gets the frames the transcoder's input is cut into (10 ms for the fixed-size
    // codecs), so that the ratio shows the transcoder's own work, not a different call pattern.
    const int frameOctets = props(from, fromRate).frameOctets;
    std::vector<Bytes> frames;
    for (const Bytes &p : input) {
        // A frameOctets of 0 leaves the packet whole. Otherwise it is cut into equal steps, 160
        // octets with a step of 80 into two frames, and a shorter tail is dropped.
        const size_t step = frameOctets > 0 ? static_cast<size_t>(frameOctets) : p.size();
        for (size_t at = 0; at + step <= p.size(); at += step) frames.emplace_back(p.begin() + at, p.begin() + at + step);
    }
    for (auto _ : state) {
        for (const Bytes &p : frames) {
            // With equal rates the decoder writes straight behind the samples still pending, which
            // saves a copy.
            const int n = dec.decode(p, fromRate == toRate ? pending.data() + have : decoded.data());
            if (src == nullptr) {
                have += static_cast<size_t>(n);
            } else {
                src_short_to_float_array(decoded.data(), fin.data(), n);
                // Zeroed, so end_of_input stays 0: the resampler keeps its filter history and
                // treats the next frame as a continuation.
                SRC_DATA d{};
                d.data_in = fin.data();
                d.input_frames = n;
                d.data_out = fout.data();
                // Limits the output to the space left in `pending`, which the conversion back to
                // 16 bits then fills from `have` on.
                d.output_frames = static_cast<long>(pending.size() - have);
                d.src_ratio = static_cast<double>(toRate) / fromRate;
                (void)src_process(src, &d);
                // The count generated is used, not n times the ratio: the filter holds samples
                // back, so a call can return fewer than that.
                src_float_to_short_array(fout.data(), pending.data() + have, static_cast<int>(d.output_frames_gen));
                have += static_cast<size_t>(d.output_frames_gen);
            }
            size_t used = 0;
            // Encodes only whole 20-ms packets. With 200 samples pending and 160 to a packet, one
            // is encoded and 40 stay.
            while (have - used >= perPacket) {
                size_t k = 0;
                // A packet may take several codec frames: to G.729A it is 160 / 80 = 2, each
                // appended at out + k.
                for (size_t f = 0; f < perPacket / fs; f++, used += fs) k += static_cast<size_t>(enc.encode(&pending[used], out + k));
                octets += static_cast<long>(k);
            }
            // Moves the remainder to the front so that `pending` does not creep towards its end;
            // memmove, since the two ranges can overlap.
            memmove(pending.data(), pending.data() + used, (have - used) * sizeof(int16_t));
            have -= used;
        }
        benchmark::DoNotOptimize(octets);
    }
    if (src != nullptr) src_delete(src);
    state.counters["octets/s"] = benchmark::Counter(static_cast<double>(octets), benchmark::Counter::kAvgIterations);
}

struct Pair {
    // Part of both benchmark names and of the lookups in main, so it must be unique in kPairs.
    const char *name;
    CodecType from;
    int fromRate;
    CodecType to;
    int toRate;
};

// Each pair has PCMA at 8000 on one side, so a row shows mainly the cost of the other codec and of
// any change of rate.
const Pair kPairs[] = {
    {"PCMA>PCMU", CODEC_G711AR, 8000, CODEC_G711UR, 8000},
    {"PCMA>L16/16k", CODEC_G711AR, 8000, CODEC_PCM16, 16000},
    {"PCMA>G726-32", CODEC_G711AR, 8000, CODEC_G726_32, 8000},
    {"G726-32>PCMA", CODEC_G726_32, 8000, CODEC_G711AR, 8000},
    {"PCMA>G726-40", CODEC_G711AR, 8000, CODEC_G726_40, 8000},
    {"G726-40>PCMA", CODEC_G726_40, 8000, CODEC_G711AR, 8000},
    {"PCMA>G722/16k", CODEC_G711AR, 8000, CODEC_G722, 16000},
    {"G722/16k>PCMA", CODEC_G722, 16000, CODEC_G711AR, 8000},
    {"PCMA>GSM", CODEC_G711AR, 8000, CODEC_GSM, 8000},
    {"GSM>PCMA", CODEC_GSM, 8000, CODEC_G711AR, 8000},
    {"PCMA>G729A", CODEC_G711AR, 8000, CODEC_G729A, 8000},
    {"G729A>PCMA", CODEC_G729A, 8000, CODEC_G711AR, 8000},
    {"PCMA>Opus/8k", CODEC_G711AR, 8000, CODEC_OPUS, 8000},
    {"Opus/8k>PCMA", CODEC_OPUS, 8000, CODEC_G711AR, 8000},
    {"PCMA>Opus/48k", CODEC_G711AR, 8000, CODEC_OPUS, 48000},
    {"Opus/48k>PCMA", CODEC_OPUS, 48000, CODEC_G711AR, 8000},
};

}  // namespace

// Ours and the floor make the same library calls, so most ratios sit near 1, within 10% of the
// goal; the usual seven repetitions leave a median ratio that noise can carry across it.
constexpr int kRepetitions = 15;
// Must carry the same number as kRepetitions: main appends it to look up the results, and with a
// different number the names would not match.
constexpr const char *kRepeats = "/repeats:15";  // how the library names these cases

int main(int argc, char **argv) {
    for (const Pair &p : kPairs) {
        // The lambda keeps its own copy of the pair, as it runs only later, inside benchRun.
        benchmark::RegisterBenchmark((std::string("Ours/") + p.name).c_str(),
                                     [p](benchmark::State &s) { runOurs(s, p.from, p.fromRate, p.to, p.toRate); })
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(kRepetitions);
        benchmark::RegisterBenchmark((std::string("Peer/") + p.name).c_str(),
                                     [p](benchmark::State &s) { runPeer(s, p.from, p.fromRate, p.to, p.toRate); })
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(kRepetitions);
    }
    // Runs what has been registered, so it has to come after the loop above and before the table
    // reads any times.
    BenchResults r = benchRun(argc, argv);
    BenchTable t("transcoder", "codecTranscode (CPU per second of audio)",
                 "the same libraries driven directly (a floor)");
    for (const Pair &p : kPairs)
        t.floorRow(p.name, r.cpu(std::string("Ours/") + p.name + kRepeats), r.cpu(std::string("Peer/") + p.name + kRepeats),
                   {Goal::ratioAtMost(kGoal)});
    return t.print();
}
