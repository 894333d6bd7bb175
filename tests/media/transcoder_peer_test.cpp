// The transcoder's codecs against their libraries and sox: round trips on a tone and on speech,
// each encoder's stream read by the library's own decoder (and by sox where it reads the format),
// and the resampler keeping a tone's frequency.

#include <gtest/gtest.h>
#include <opus.h>
#include <spandsp.h>

extern "C" {
#include <bcg729/decoder.h>
#include <gsm.h>
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "media/transcoder.h"
#include "tests/media/support/audio_signals.h"

namespace tarvik {
namespace {

using audio::Bytes;
using audio::props;
using audio::Samples;
using audio::Transcoder;

// --- Each library's own decoder, driven directly ---

Samples gsmPeer(const std::vector<Bytes> &packets) {
    Samples out;
    gsm g = gsm_create();
    // One decoder runs over the whole stream, since GSM carries state from frame to frame. A
    // full-rate frame is 33 octets and gives 160 samples; an incomplete frame at the end of a
    // packet is skipped.
    for (const Bytes &p : packets)
        for (size_t at = 0; at + 33 <= p.size(); at += 33) {
            gsm_signal s[160];
            // libgsm takes a non-const pointer, hence the cast.
            EXPECT_EQ(gsm_decode(g, const_cast<gsm_byte *>(p.data() + at), s), 0);
            out.insert(out.end(), s, s + 160);
        }
    gsm_destroy(g);
    return out;
}

Samples g729Peer(const std::vector<Bytes> &packets) {
    Samples out;
    bcg729DecoderChannelContextStruct *d = initBcg729DecoderChannel();
    for (const Bytes &p : packets)
        for (size_t at = 0; at + 10 <= p.size(); at += 10) {
            // Ten octets are one frame of 10 ms, 80 samples at 8 kHz. The three zeros say that the
            // frame is not erased, is not a silence descriptor and has no RFC 3389 payload.
            int16_t s[80];
            bcg729Decoder(d, p.data() + at, 10, 0, 0, 0, s);
            out.insert(out.end(), s, s + 80);
        }
    closeBcg729DecoderChannel(d);
    return out;
}

Samples g722Peer(const std::vector<Bytes> &packets, int rate) {
    Samples out;
    g722_decode_state_t *d = g722_decode_init(nullptr, 64000, rate == 8000 ? G722_SAMPLE_RATE_8000 : 0);
    for (const Bytes &p : packets) {
        // At 64 kbit/s an octet gives two samples at 16 kHz and one at 8 kHz. The buffer is sized
        // for the larger case and then cut to the count the decoder returns.
        Samples s(p.size() * 2);
        s.resize(static_cast<size_t>(g722_decode(d, s.data(), p.data(), static_cast<int>(p.size()))));
        out.insert(out.end(), s.begin(), s.end());
    }
    g722_decode_free(d);
    return out;
}

Samples g726Peer(const std::vector<Bytes> &packets, int bits) {
    Samples out;
    // The little-endian variant, because RTP packs G.726 code words starting from the least
    // significant bit.
    const AVCodec *codec = avcodec_find_decoder_by_name("g726le");
    AVCodecContext *av = avcodec_alloc_context3(codec);
    av->sample_rate = 8000;
    // The decoder learns the G.726 rate from this: 2 to 5 bits per sample stand for 16 to 40
    // kbit/s.
    av->bits_per_coded_sample = bits;
    av_channel_layout_default(&av->ch_layout, 1);
    EXPECT_EQ(avcodec_open2(av, codec, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    for (const Bytes &p : packets) {
        // The packet gets a buffer of its own because libavcodec wants padding after the data,
        // which the vector does not have.
        EXPECT_EQ(av_new_packet(pkt, static_cast<int>(p.size())), 0);
        memcpy(pkt->data, p.data(), p.size());
        EXPECT_EQ(avcodec_send_packet(av, pkt), 0);
        av_packet_unref(pkt);
        // A packet may give any number of frames, so the decoder is read until it has no more to
        // return.
        while (avcodec_receive_frame(av, frame) == 0) {
            const auto *s = reinterpret_cast<const int16_t *>(frame->data[0]);
            out.insert(out.end(), s, s + frame->nb_samples);
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&av);
    return out;
}

// spandsp's G.726, an implementation of its own, unpacking code words least significant bit
// first as RTP packs them.
Samples g726SpandspPeer(const std::vector<Bytes> &packets, int bitRate) {
    Samples out;
    g726_state_t *d = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
    for (const Bytes &p : packets) {
        // More room than needed: even at 16 kbit/s, with two bits per sample, an octet gives just
        // four samples. The returned count cuts it to size.
        Samples s(p.size() * 8);
        s.resize(static_cast<size_t>(g726_decode(d, s.data(), p.data(), static_cast<int>(p.size()))));
        out.insert(out.end(), s.begin(), s.end());
    }
    g726_free(d);
    return out;
}

Samples opusPeer(const std::vector<Bytes> &packets, int rate) {
    Samples out;
    int error = 0;
    OpusDecoder *d = opus_decoder_create(rate, 1, &error);
    for (const Bytes &p : packets) {
        // Room for 100 ms, five times the 20 ms that one packet from encode() holds.
        Samples s(static_cast<size_t>(rate / 10));
        const int n = opus_decode(d, p.data(), static_cast<int>(p.size()), s.data(), static_cast<int>(s.size()), 0);
        EXPECT_GT(n, 0);
        // A negative count is an error code. It is reported above and adds nothing here, where it
        // would otherwise give an iterator before the start.
        out.insert(out.end(), s.begin(), s.begin() + std::max(n, 0));
    }
    opus_decoder_destroy(d);
    return out;
}

// sox reading a raw stream of `args` (its type options) back as host-order samples.
Samples soxPeer(const Bytes &stream, const std::vector<std::string> &type, const std::string &suffix = ".raw") {
    audio::TempDir dir;
    const std::string in = dir.file("in" + suffix), out = dir.file("out.raw");
    audio::writeFile(in, stream);
    std::vector<std::string> args = {"sox"};
    args.insert(args.end(), type.begin(), type.end());
    // Only the sample format is named for the output, so sox keeps the rate and the channel count
    // of the input.
    args.insert(args.end(), {in, "-t", "raw", "-e", "signed", "-b", "16", "-L", out});
    EXPECT_EQ(audio::run(args), 0);
    return audio::readSamples(out);
}

// A Sun audio file around a G.726 stream: sox reads 24, 32 and 40 kbit/s packed as RTP packs them.
Bytes sunAudio(const Bytes &stream, int bits) {
    // The Sun audio codes for 4, 3 and 5 bits per sample. There is none for 2 bits, so 16 kbit/s
    // must not be passed; soxDecode leaves it out.
    const uint32_t encoding = bits == 4 ? 23 : bits == 3 ? 25 : 26;
    // Eight words make the 32 octets that the second word gives as the start of the data. All ones
    // in the third means that the length is unknown, so it need not match the stream. The words
    // are written most significant octet first.
    const uint32_t header[] = {0x2e736e64, 32, 0xffffffff, encoding, 8000, 1, 0, 0};
    Bytes b;
    for (uint32_t w : header)
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(w >> shift));
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

// --- Round trips ---

struct CodecCase {
    const char *name;
    CodecType codec;
    int rate;
    // 0 in every row of the table. Code that needs the real rate takes it from props(), not from
    // here.
    int bitRate;
    // Quality floors: SNR in dB for the waveform coders, else correlation; tone and speech.
    bool snr;
    // Minimum for the 1 kHz tone and for speech, in the unit that `snr` selects.
    double tone, speech;
};

// L16 has to come back unchanged: a difference of a single unit in one sample would already put
// the ratio far below 200 dB. The rows for G721 and G723 are other names for G.726 at 32 and 24
// kbit/s and share their floors. The coders that do not follow the waveform closely are judged by
// correlation, which forgives more.
const CodecCase kCodecs[] = {
    {"PCMA", CODEC_G711AR, 8000, 0, true, 45, 33},
    {"PCMU", CODEC_G711UR, 8000, 0, true, 34, 33},
    {"PCMA reversed", CODEC_G711A, 8000, 0, true, 45, 33},
    {"PCMU reversed", CODEC_G711U, 8000, 0, true, 34, 33},
    {"L16 8k", CODEC_PCM16, 8000, 0, true, 200, 200},
    {"L16 16k", CODEC_PCM16, 16000, 0, true, 200, 200},
    {"G726-16", CODEC_G726_16, 8000, 0, true, 14, 9},
    {"G726-24", CODEC_G726_24, 8000, 0, true, 24, 12},
    {"G726-24 as G723", CODEC_G723, 8000, 0, true, 24, 12},
    {"G726-32", CODEC_G726_32, 8000, 0, true, 32, 18},
    {"G726-32 as G721", CODEC_G721, 8000, 0, true, 32, 18},
    {"G726-40", CODEC_G726_40, 8000, 0, true, 38, 23},
    {"G722", CODEC_G722, 16000, 0, false, 0.99, 0.99},
    {"G722 8k", CODEC_G722, 8000, 0, false, 0.99, 0.99},
    {"GSM", CODEC_GSM, 8000, 0, false, 0.99, 0.9},
    {"G729A", CODEC_G729A, 8000, 0, false, 0.93, 0.75},
    {"Opus 48k", CODEC_OPUS, 48000, 0, false, 0.97, 0.88},
    {"Opus 16k", CODEC_OPUS, 16000, 0, false, 0.97, 0.88},
    {"Opus 8k", CODEC_OPUS, 8000, 0, false, 0.97, 0.88},
};

// Encodes `pcm` (20-ms L16 packets) into `codec`, returning its packets.
std::vector<Bytes> encode(const CodecCase &c, Samples pcm) {
    // A fiftieth of a second, 160 samples at 8 kHz. What does not fill a last packet is cut off,
    // so the decoded signal can end up to one packet before the original.
    const size_t packet = static_cast<size_t>(c.rate / 50);
    pcm.resize(pcm.size() / packet * packet);
    Transcoder enc(props(CODEC_PCM16, c.rate), props(c.codec, c.rate, c.bitRate));
    EXPECT_TRUE(enc.feed(audio::toL16(pcm), packet * 2));
    EXPECT_FALSE(enc.sink.overrun);
    return enc.sink.packets;
}

Samples decode(const CodecCase &c, const std::vector<Bytes> &packets) {
    Transcoder dec(props(c.codec, c.rate, c.bitRate), props(CODEC_PCM16, c.rate));
    EXPECT_TRUE(dec.feedPackets(packets));
    return audio::fromL16(dec.sink.joined());
}

// The quality of `got` against `ref` at its best delay (up to 40 ms), and that delay.
double quality(const CodecCase &c, const Samples &ref, const Samples &got, int *lag) {
    // The correlation runs for the waveform coders too, because it finds the delay that snrDb then
    // needs to line up the two signals.
    const double corr = audio::correlation(ref, got, c.rate / 25, lag);
    return c.snr ? audio::snrDb(ref, got, *lag) : corr;
}

// The library's own decoder on our stream; empty when the library has none here.
Samples peerDecode(const CodecCase &c, const std::vector<Bytes> &packets) {
    // Decoders that keep no state worth comparing, such as G.711 and L16, return nothing, and the
    // caller then skips the comparison.
    switch (c.codec) {
    case CODEC_GSM: return gsmPeer(packets);
    case CODEC_G729A: return g729Peer(packets);
    case CODEC_G722: return g722Peer(packets, c.rate);
    case CODEC_OPUS: return opusPeer(packets, c.rate);
    case CODEC_G721: case CODEC_G723: case CODEC_G726_16: case CODEC_G726_24: case CODEC_G726_32:
        // The bits per sample at 8000 samples a second: 32000 / 8000 = 4.
        return g726Peer(packets, props(c.codec, c.rate, c.bitRate).bitRate / 8000);
    case CODEC_G726_40: return g726SpandspPeer(packets, 40000);
    default: return {};
    }
}

// A second, independent decoder: spandsp's G.726 (libavcodec's is the library's own below 40 kbit/s).
Samples independentDecode(const CodecCase &c, const std::vector<Bytes> &packets) {
    switch (c.codec) {
    case CODEC_G721: case CODEC_G723: case CODEC_G726_16: case CODEC_G726_24: case CODEC_G726_32: case CODEC_G726_40:
        return g726SpandspPeer(packets, props(c.codec, c.rate, c.bitRate).bitRate);
    default: return {};
    }
}

// sox on our stream, where sox reads the format; empty otherwise.
Samples soxDecode(const CodecCase &c, const std::vector<Bytes> &packets) {
    // The packets are joined because sox reads a plain stream without packet limits.
    Bytes stream;
    for (const Bytes &p : packets) stream.insert(stream.end(), p.begin(), p.end());
    const std::string rate = std::to_string(c.rate);
    // Rows without a matching sox type fall to the default: the reversed G.711 variants, G.726 at
    // 16 kbit/s, G.722, G.729 and Opus. L16 is read as big-endian, the byte order of the network
    // format.
    switch (c.codec) {
    case CODEC_G711AR: return soxPeer(stream, {"-t", "al", "-r", rate, "-c", "1"});
    case CODEC_G711UR: return soxPeer(stream, {"-t", "ul", "-r", rate, "-c", "1"});
    case CODEC_PCM16: return soxPeer(stream, {"-t", "raw", "-e", "signed", "-b", "16", "-B", "-r", rate, "-c", "1"});
    case CODEC_GSM: return soxPeer(stream, {"-t", "gsm", "-r", rate, "-c", "1"});
    case CODEC_G721: case CODEC_G723: case CODEC_G726_24: case CODEC_G726_32: case CODEC_G726_40:
        return soxPeer(sunAudio(stream, props(c.codec, c.rate, c.bitRate).bitRate / 8000), {"-t", "au"}, ".au");
    default: return {};
    }
}

TEST(TranscoderPeer, RoundTripsAndPeerDecoders) {
    for (const CodecCase &c : kCodecs) {
        SCOPED_TRACE(c.name);
        const Samples speech = audio::speech(c.rate);
        ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech (scripts/install-deps)";
        struct Signal {
            const char *name;
            Samples pcm;
            double floor;
        };
        const Signal signals[] = {{"tone", audio::tone(c.rate, 1000, 1), c.tone}, {"speech", speech, c.speech}};
        for (const Signal &s : signals) {
            SCOPED_TRACE(s.name);
            const std::vector<Bytes> packets = encode(c, s.pcm);
            ASSERT_FALSE(packets.empty());
            // This is the base for the rest of the loop body: the library's own decoder has to
            // match these samples exactly, while the other decoders just have to reach the same
            // floor against the original.
            const Samples ours = decode(c, packets);
            int lag = 0;
            const double q = quality(c, s.pcm, ours, &lag);
            EXPECT_GE(q, s.floor) << "delay " << lag;

            const Samples peer = peerDecode(c, packets);
            if (!peer.empty()) {
                // The same library with the same stream: the same samples.
                const size_t n = std::min(peer.size(), ours.size());
                // The library's decoder may come out up to 20 ms shorter than ours, for instance
                // 160 samples at 8 kHz. Without this check a nearly empty result would pass the
                // comparison of the common part.
                EXPECT_GE(n + static_cast<size_t>(c.rate / 50), ours.size());
                EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + n, peer.begin())) << "library decoder differs";
                int peerLag = 0;
                EXPECT_GE(quality(c, s.pcm, peer, &peerLag), s.floor);
            }
            const Samples independent = independentDecode(c, packets);
            if (!independent.empty()) {
                int independentLag = 0;
                // Held to the quality floor and not to equality, since a separate implementation
                // need not give the same samples.
                EXPECT_GE(quality(c, s.pcm, independent, &independentLag), s.floor) << "spandsp's G.726";
            }
            const Samples sox = soxDecode(c, packets);
            if (!sox.empty()) {
                int soxLag = 0;
                EXPECT_GE(quality(c, s.pcm, sox, &soxLag), s.floor) << "sox";
            }
        }
    }
}

// Streams made by sox's encoders decode through ours as sox decodes them.
TEST(TranscoderPeer, SoxStreamsDecode) {
    struct Case {
        const char *name;
        CodecType codec;
        std::vector<std::string> type;
        double floor;  // correlation with the original
    };
    // The floors are taken without any delay allowed. GSM's is low because it models speech and
    // does not reproduce the waveform.
    const Case cases[] = {
        {"A-law", CODEC_G711AR, {"-t", "al"}, 0.999},
        {"mu-law", CODEC_G711UR, {"-t", "ul"}, 0.999},
        {"GSM", CODEC_GSM, {"-t", "gsm"}, 0.7},
        {"L16", CODEC_PCM16, {"-t", "raw", "-e", "signed", "-b", "16", "-B"}, 0.9999},
    };
    const Samples speech = audio::speech(8000);
    ASSERT_FALSE(speech.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        audio::TempDir dir;
        audio::writeSamples(dir.file("in.raw"), speech);
        // Options stand before the file they describe: first the raw input, then the codec's
        // options for the output. The output name has no ending from which sox could tell the
        // format.
        std::vector<std::string> args = {"sox", "-t", "raw", "-e", "signed", "-b", "16", "-L", "-r", "8000", "-c", "1",
                                         dir.file("in.raw")};
        args.insert(args.end(), c.type.begin(), c.type.end());
        args.push_back(dir.file("coded"));
        ASSERT_EQ(audio::run(args), 0);
        Bytes coded = audio::readFile(dir.file("coded"));
        const CodecProperties in = props(c.codec, 8000);
        // Cut to whole frames, 33 octets for GSM, before either decoder sees it, so that both work
        // on the same stream.
        coded.resize(coded.size() / static_cast<size_t>(in.frameOctets) * static_cast<size_t>(in.frameOctets));
        Transcoder dec(in, props(CODEC_PCM16, 8000));
        ASSERT_TRUE(dec.feed(coded, audio::packetOctets(in)));
        const Samples ours = audio::fromL16(dec.sink.joined());
        // Reading the stream back needs the rate and the channel count as well, because a
        // headerless file does not tell them.
        const Samples sox = soxPeer(coded, [&] {
            std::vector<std::string> t = c.type;
            t.insert(t.end(), {"-r", "8000", "-c", "1"});
            return t;
        }());
        const size_t n = std::min(ours.size(), sox.size());
        // More than a second has to be compared, so a decoder that stops early cannot pass on a
        // short common part.
        ASSERT_GT(n, 8000u);
        EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + n, sox.begin())) << "sox decodes otherwise";
        EXPECT_GE(audio::correlation(speech, ours, 0), c.floor);
    }
}

// A lost Opus packet is made up from the next one for its own duration, and the next one is then
// decoded as well: 20 ms each, not the whole buffer of concealment.
TEST(TranscoderPeer, OpusLostPacketGivesOnePacketOfAudio) {
    // The two floors are 0 because encode() does not use them.
    const CodecCase opus = {"Opus 48k", CODEC_OPUS, 48000, 0, false, 0, 0};
    const std::vector<Bytes> packets = encode(opus, audio::tone(48000, 1000, 0.2));
    ASSERT_GE(packets.size(), 3u);
    Transcoder dec(props(CODEC_OPUS, 48000), props(CODEC_PCM16, 48000));
    // The last argument is the number of packets lost before this one. Packets go in one by one,
    // as that count has to be given for the third.
    ASSERT_EQ(codecTranscode(dec.ctx, packets[0].data(), static_cast<int>(packets[0].size()), 0),
              static_cast<int>(packets[0].size()));
    // Packet 1 is never passed in. The return value covers just the octets of the packet that was
    // passed, not those of the lost one.
    ASSERT_EQ(codecTranscode(dec.ctx, packets[2].data(), static_cast<int>(packets[2].size()), 1),
              static_cast<int>(packets[2].size()));
    // 960 samples are 20 ms at 48 kHz: one packet decoded, one made up and one decoded again.
    EXPECT_EQ(audio::fromL16(dec.sink.joined()).size(), 3u * 960);
}

// 8, 16 and 48 kHz in every direction keep a tone's frequency within 1 Hz.
TEST(TranscoderPeer, ResamplingKeepsFrequency) {
    const int rates[] = {8000, 16000, 48000};
    for (int from : rates)
        for (int to : rates) {
            if (from == to) continue;
            // The highest tone stays below 4000 Hz, half of the lowest rate, so each of the three
            // fits through every conversion.
            for (double hz : {1000.0, 440.0, 3000.0}) {
                SCOPED_TRACE(testing::Message() << from << " to " << to << " Hz " << hz);
                Transcoder t(props(CODEC_PCM16, from), props(CODEC_PCM16, to));
                // Packets of 20 ms at two octets a sample: 320 octets at 8 kHz, 1920 at 48 kHz.
                ASSERT_TRUE(t.feed(audio::toL16(audio::tone(from, hz, 2)), static_cast<size_t>(from / 50 * 2)));
                const Samples out = audio::fromL16(t.sink.joined());
                // Two seconds go in and more than one has to come out, which also keeps the
                // subtraction from the size below from wrapping around.
                ASSERT_GT(out.size(), static_cast<size_t>(to));
                // The first 50 ms are left out, here and in the level, so that the filter's start
                // does not count.
                EXPECT_NEAR(audio::frequency(out, to, static_cast<size_t>(to / 20)), hz, 1.0);
                // The level stays too: 10000 peak is 7071 RMS.
                double power = 0;
                for (size_t i = to / 20; i < out.size(); i++) power += static_cast<double>(out[i]) * out[i];
                // A sine's RMS is its peak divided by the square root of 2, and 150 allows about 2
                // percent.
                EXPECT_NEAR(std::sqrt(power / (out.size() - to / 20)), 7071, 150);
            }
        }
    // Across codecs too: PCMA at 8 kHz to G.722 at 16 kHz to Opus at 48 kHz.
    Transcoder a(props(CODEC_PCM16, 8000), props(CODEC_G722, 16000));
    ASSERT_TRUE(a.feed(audio::toL16(audio::tone(8000, 1000, 2)), 320));
    Transcoder b(props(CODEC_G722, 16000), props(CODEC_OPUS, 48000));
    // The packets go on exactly as the stage before cut them, so this also covers a packet size
    // that was not chosen for the next codec.
    ASSERT_TRUE(b.feedPackets(a.sink.packets));
    Transcoder c(props(CODEC_OPUS, 48000), props(CODEC_PCM16, 48000));
    ASSERT_TRUE(c.feedPackets(b.sink.packets));
    const Samples out = audio::fromL16(c.sink.joined());
    ASSERT_GT(out.size(), 48000u);
    // The start left out is 4800 samples, 100 ms, twice as long as above since three stages have
    // to settle.
    EXPECT_NEAR(audio::frequency(out, 48000, 4800), 1000, 1.0);
}

}  // namespace
}  // namespace tarvik
