// The transcoder's framing, results and properties; the codecs' signal quality and the peers that
// read their streams are in transcoder_peer_test.cpp.

#include "media/transcoder.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <string>
#include <vector>

#include "g711/g711.h"
#include "tests/media/support/audio_signals.h"
#include "tests/support/stderr_capture.h"

namespace tarvik {
namespace {

using audio::Bytes;
using audio::props;
using audio::Transcoder;

// Each row is one request and the properties expected back. Column values follow from each other:
// frameOctets is bitRate * frameTime / 8000, so 24000 bit/s over 10 ms gives 30 octets and GSM's
// 13200 over 20 ms gives 33. The negative frameOctets of SILK and Opus fall outside that formula.
TEST(CodecSetProperties, PerCodec) {
    struct Case {
        CodecType codec;
        // An askedBitRate of 0 requests the codec's default. Another value has to be one the codec
        // accepts at that rate, or the call is refused: L16 at 16000 Hz takes 256000 but not
        // 128000.
        int32_t rate, askedBitRate;
        bool ok;
        // The zeros let a refused row end at its false; the loop leaves such a row before it reads
        // them.
        int32_t bitRate = 0, frameTime = 0, frameOctets = 0, frameSamples = 0, maxPacketTime = 0;
    };
    // The frameSamples column does not have one unit. For 10 ms at 8000 Hz, which is 80 samples,
    // the L16, G.711 and G.726 rows expect 160, two octets a sample, while G.729A expects 80.
    // GSM's 160 is the sample count of its 20 ms. Opus expects 960, which is 20 ms at 48000 Hz,
    // beside a frameTime of 5.
    const Case cases[] = {
        {CODEC_PCM16, 8000, 0, true, 128000, 10, 160, 160, 80},
        {CODEC_PCM16, 16000, 256000, true, 256000, 10, 320, 320, 80},
        {CODEC_PCM16, 16000, 128000, false},
        {CODEC_G711AR, 8000, 0, true, 64000, 10, 80, 160, 80},
        {CODEC_G711U, 8000, 64000, true, 64000, 10, 80, 160, 80},
        {CODEC_G711UR, 8000, 56000, false},
        {CODEC_G721, 8000, 0, true, 32000, 10, 40, 160, 80},
        {CODEC_G722, 16000, 0, true, 64000, 10, 80, 320, 80},
        {CODEC_G722, 8000, 0, true, 64000, 10, 80, 160, 80},
        {CODEC_G723, 8000, 0, true, 24000, 10, 30, 160, 80},  // "G726-24": 24 kbit/s by default
        {CODEC_G723, 8000, 40000, true, 40000, 10, 50, 160, 80},
        {CODEC_G723, 8000, 32000, false},
        {CODEC_G726_16, 8000, 0, true, 16000, 10, 20, 160, 80},
        {CODEC_G726_24, 8000, 0, true, 24000, 10, 30, 160, 80},
        {CODEC_G726_32, 8000, 0, true, 32000, 10, 40, 160, 80},
        {CODEC_G726_40, 8000, 0, true, 40000, 10, 50, 160, 80},
        {CODEC_G726_40, 8000, 32000, false},
        {CODEC_GSM, 8000, 0, true, 13200, 20, 33, 160, 40},
        {CODEC_G729A, 8000, 0, true, 8000, 10, 10, 80, 40},
        {CODEC_G729A, 8000, 6400, false},
        {CODEC_SILK, 16000, 0, true, 6000, 20, -9, 320, 100},
        {CODEC_SILK, 16000, 40001, false},
        {CODEC_OPUS, 48000, 0, true, 6000, 5, -11, 960, 20},
        {CODEC_OPUS, 48000, 256000, true, 256000, 5, -11, 960, 20},
        {CODEC_OPUS, 48000, 5999, false},
        {CODEC_CN, 8000, 0, false},
        {CODEC_TELEPHONY_EVENT, 8000, 0, false},
        {19, 8000, 0, false},
        {CODEC_PCM16, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << codecFmtString(c.codec) << " " << c.rate << " " << c.askedBitRate);
        CodecProperties p{};
        // 7 and -8 are arbitrary caller values that must come back unchanged. No packet time is
        // passed in, so the 20 checked below is the function's own default.
        CodecProperties *r = codecSetProperties(&p, c.codec, c.rate, 7, c.askedBitRate, -8);
        // A refusal is reported as a null return. The assertion ends the whole test on a mismatch,
        // which keeps the checks below from dereferencing a null r.
        ASSERT_EQ(r != nullptr, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r, &p);
        EXPECT_EQ(p.codec, c.codec);
        EXPECT_EQ(p.sampleRate, c.rate);
        EXPECT_EQ(p.packetTime, 20);
        EXPECT_EQ(p.callerValue, 7);
        EXPECT_EQ(p.callerValue64, -8);
        EXPECT_EQ(p.bitRate, c.bitRate);
        EXPECT_EQ(p.frameTime, c.frameTime);
        EXPECT_EQ(p.frameOctets, c.frameOctets);
        EXPECT_EQ(p.frameSamples, c.frameSamples);
        // For example, 8000 Hz gives 640 samples and 48000 Hz gives 3840.
        EXPECT_EQ(p.samples80ms, c.rate * 80 / 1000);
        EXPECT_EQ(p.maxPacketTime, c.maxPacketTime);
    }
}

// These two only have to be non-null: the test below never feeds a context that was made with
// them.
int ignoreAlloc(const CodecProperties *, CodecFrame *, int) { return -1; }
int ignoreEmit(const CodecProperties *, CodecFrame *) { return 0; }

// Each row spoils exactly one argument and leaves the others valid, so the message on stderr shows
// which check refused it. The text is compared whole, so an additional line of output fails the
// row too.
TEST(CodecAlloc, RefusesWhatItCannotRun) {
    const CodecProperties pcma = props(CODEC_G711AR, 8000);
    CodecProperties bad = pcma;
    // Copied from valid properties and then changed, so the codec number is the only thing wrong
    // with it.
    bad.codec = 19;
    struct Case {
        const char *name;
        const CodecProperties *in, *out;
        CodecAllocFrameFn alloc;
        CodecEmitFrameFn emit;
        const char *log;
    };
    const Case cases[] = {
        {"input codec 19", &bad, &pcma, ignoreAlloc, ignoreEmit, "unsupported codec type 19\n"},
        {"output codec 19", &pcma, &bad, ignoreAlloc, ignoreEmit, "unsupported codec type 19\n"},
        {"no emission", &pcma, &pcma, ignoreAlloc, nullptr, "emit frame call back is NULL!\n"},
        {"no allocation", &pcma, &pcma, nullptr, ignoreEmit, "alloc frame call back is NULL\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, started before the call, keeps the messages of earlier rows
        // out of the comparison.
        StderrCapture err;
        CodecContext *ctx = codecAlloc(c.in, c.out, c.alloc, c.emit);
        EXPECT_EQ(ctx, nullptr);
        // With the expected null this checks that freeing nothing is allowed; if a context was
        // returned after all, it is released here.
        codecFree(ctx);
        EXPECT_EQ(err.text(), c.log);
    }
    // A context that never transcoded frees only itself (the sanitizer build sees any leak).
    CodecContext *ctx = codecAlloc(&pcma, &pcma, ignoreAlloc, ignoreEmit);
    ASSERT_NE(ctx, nullptr);
    codecFree(ctx);
    codecFree(nullptr);
}

// Input octets that every decoder takes: GSM frames need their magic nibble.
Bytes inputFor(CodecType codec, int length) {
    // At least one octet is allocated even for length 0, so that data() is a real pointer and the
    // "0 octets" row is refused for its length, not for a null buffer.
    Bytes b(static_cast<size_t>(length > 0 ? length : 1), codec == CODEC_GSM ? 0xD3 : 0x5A);
    // Two octets a sample: 320 octets are 160 samples, or 0.02 s at 8000 Hz. The 16 kHz row uses
    // the same sum, since only the octet count matters here: 640 octets give 320 samples.
    if (codec == CODEC_PCM16) b = audio::toL16(audio::tone(8000, 1000, length / 2.0 / 8000));
    return b;
}

// The steps of a row go to one context in order, so samples short of a packet carry over to the
// next step. With G.729A at 20 ms, 320 octets of L16 make two 10-octet frames and one packet, and
// the two steps of 160 then fill the second packet together.
TEST(CodecTranscode, Framing) {
    struct Step {
        int length;
        // A result of 0 or more is the number of input octets consumed. -1 means the arguments or
        // the input were refused, -3 that the encoding side failed.
        int result;
    };
    struct Case {
        const char *name;
        CodecType in;
        int inRate;
        CodecType out;
        int outRate, outPacketTime;
        std::vector<Step> steps;
        std::vector<int> packets;  // octets of every packet emitted
        // Left empty, the row's stderr is not checked at all.
        const char *log = "";
        bool failAlloc = false;
        int emitResult = 0;
    };
    // Only whole input frames are consumed, and the rest stays with the caller. In the part-frame
    // row 79 octets give 0, and 239 then give 160: had the context kept the 79, it would have had
    // 318 octets and consumed 240.
    const Case cases[] = {
        {"PCMA to PCMU: two 10-ms frames make one packet", CODEC_G711AR, 8000, CODEC_G711UR, 8000, 20,
         {{80, 80}, {80, 80}, {160, 160}}, {160, 160}},
        {"PCMA to PCMA is copied in 10-ms frames", CODEC_G711AR, 8000, CODEC_G711AR, 8000, 20, {{160, 160}}, {80, 80}},
        {"PCMA 20 ms to PCMA 40 ms is decoded and encoded", CODEC_G711AR, 8000, CODEC_G711AR, 8000, 40,
         {{160, 160}, {160, 160}}, {160, 160}},
        {"G.729A packets of 20 ms hold two frames", CODEC_PCM16, 8000, CODEC_G729A, 8000, 20,
         {{320, 320}, {160, 160}, {160, 160}}, {20, 20}},
        {"G.729A packets of 40 ms hold four frames", CODEC_PCM16, 8000, CODEC_G729A, 8000, 40,
         {{320, 320}, {320, 320}}, {40}},
        {"G.729A input of 25 octets consumes 20", CODEC_G729A, 8000, CODEC_G711AR, 8000, 20, {{25, 20}}, {160}},
        {"GSM input of 70 octets consumes 66", CODEC_GSM, 8000, CODEC_G711AR, 8000, 20, {{70, 66}}, {160, 160}},
        {"GSM packets of 20 ms", CODEC_PCM16, 8000, CODEC_GSM, 8000, 20, {{320, 320}, {320, 320}}, {33, 33}},
        {"G.726-40 fills 100 octets in 20 ms", CODEC_PCM16, 8000, CODEC_G726_40, 8000, 20, {{320, 320}}, {100}},
        {"G.726-16 fills 40 octets in 20 ms", CODEC_PCM16, 8000, CODEC_G726_16, 8000, 20, {{320, 320}}, {40}},
        {"G.722 at 16 kHz fills 160 octets in 20 ms", CODEC_PCM16, 16000, CODEC_G722, 16000, 20, {{640, 640}}, {160}},
        {"L16 at 8 kHz: 320 octets a packet", CODEC_G711UR, 8000, CODEC_PCM16, 8000, 20, {{160, 160}}, {320}},
        {"4097 octets", CODEC_G711AR, 8000, CODEC_G711UR, 8000, 20, {{4097, -1}}, {},
         "codecTranscode: ilegal parameters to function call"},
        {"0 octets", CODEC_G711AR, 8000, CODEC_G711UR, 8000, 20, {{0, -1}}, {},
         "codecTranscode: ilegal parameters to function call"},
        {"a part frame is left", CODEC_G711AR, 8000, CODEC_G711UR, 8000, 20, {{79, 0}, {239, 160}}, {160}},
        {"SILK input is refused", CODEC_SILK, 16000, CODEC_G711AR, 8000, 20, {{40, -1}}, {}, "SILK is not supported"},
        {"SILK output is refused", CODEC_G711AR, 8000, CODEC_SILK, 8000, 20, {{160, -3}}, {}, "SILK is not supported"},
        {"a failed allocation fails the encoding", CODEC_G711AR, 8000, CODEC_G711UR, 8000, 20, {{160, -3}}, {},
         "cannot allocate an output frame of 160 octets", true},
        {"a negative emission result fails the encoding", CODEC_G711AR, 8000, CODEC_GSM, 8000, 20, {{160, -3}}, {33},
         "", false, -5},
        {"a positive emission result is no failure", CODEC_G711AR, 8000, CODEC_G729A, 8000, 20,
         {{320, 320}}, {20, 20}, "", false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CodecProperties in = props(c.in, c.inRate), out = props(c.out, c.outRate);
        out.packetTime = c.outPacketTime;
        Transcoder t(in, out);
        ASSERT_NE(t.ctx, nullptr);
        t.sink.failAlloc = c.failAlloc;
        t.sink.emitResult = c.emitResult;
        StderrCapture err;
        for (const Step &s : c.steps) {
            const Bytes input = inputFor(c.in, s.length);
            // The length comes from the step and not from input.size(), which is 1 in the "0
            // octets" row.
            EXPECT_EQ(codecTranscode(t.ctx, input.data(), s.length, 0), s.result) << "after " << s.length;
        }
        const std::string log = err.text();
        if (c.log[0] != '\0') {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        std::vector<int> sizes;
        for (const Bytes &p : t.sink.packets) sizes.push_back(static_cast<int>(p.size()));
        EXPECT_EQ(sizes, c.packets);
        EXPECT_FALSE(t.sink.overrun) << "a packet went past the room its allocation asked for";
        // Requests and packets are paired by index, up to the end of the shorter list, because a
        // row without packets may still have asked for room.
        for (size_t i = 0; i < t.sink.packets.size() && i < t.sink.wanted.size(); i++)
            EXPECT_GE(t.sink.wanted[i], static_cast<int>(t.sink.packets[i].size()));
    }
}

TEST(CodecTranscode, ArgumentsAndCodecsWithoutRunners) {
    const CodecProperties pcma = props(CODEC_G711AR, 8000);
    Transcoder t(pcma, props(CODEC_G711UR, 8000));
    // 160 octets is a length the codec accepts, so in the first two calls the null pointer is the
    // only fault.
    const uint8_t octets[160] = {};
    StderrCapture err;
    EXPECT_EQ(codecTranscode(nullptr, octets, 160, 0), -1);
    EXPECT_EQ(codecTranscode(t.ctx, nullptr, 160, 0), -1);
    EXPECT_EQ(codecTranscode(t.ctx, octets, -1, 0), -1);
    EXPECT_NE(err.text().find("codecTranscode: ilegal parameters to function call ("), std::string::npos);

    // Telephone events and comfort noise have no runners: every frame is rejected.
    for (CodecType codec : {CODEC_TELEPHONY_EVENT, CODEC_CN, CODEC_ILLEGAL}) {
        SCOPED_TRACE(codecFmtString(codec));
        CodecProperties in = pcma;
        // The codec is overwritten after props, because codecSetProperties refuses comfort noise
        // and telephone events.
        in.codec = codec;
        Transcoder from(in, pcma);
        EXPECT_EQ(codecTranscode(from.ctx, octets, 160, 0), -1);
        Transcoder to(pcma, in);
        // The PCMA input is a full 20 ms and decodes, so the failure comes from the encoding side:
        // -3 here against -1 above.
        EXPECT_EQ(codecTranscode(to.ctx, octets, 160, 0), -3);
    }
}

TEST(CodecTranscode, PcmuToL16At16kHzResamples) {
    Transcoder t(props(CODEC_G711UR, 8000), props(CODEC_PCM16, 16000));
    Bytes pcmu(8000);
    (void)ling711buf(G711_MULAW, 0, G711_RTP_ORDER, pcmu.data(), audio::tone(8000, 1000, 1).data(), 8000);
    ASSERT_TRUE(t.feed(pcmu, 160));
    // 8000 octets fed 160 at a time are 50 packets of 20 ms, so the converter may hold back up to
    // two. Each packet is 320 samples at 16 kHz, hence 640 octets.
    ASSERT_GE(t.sink.packets.size(), 48u);  // a second, less the converter's delay
    for (const Bytes &p : t.sink.packets) EXPECT_EQ(p.size(), 640u);
}

// G.711 through the transcoder is G.711 exactly: decoding gives the 16-bit values of ITU-T
// G.711 (spandsp's decoders), and between laws and orders it equals our conversion routines.
TEST(CodecTranscode, G711IsBitExact) {
    Bytes all(256);
    for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
    Bytes input;
    // Five rounds of the 256 codes are 1280 octets, the shortest repetition that fills whole
    // packets: 8 of 160 octets. A remainder would stay in the transcoder and the size checks below
    // would fail.
    for (int r = 0; r < 5; r++) input.insert(input.end(), all.begin(), all.end());
    input.resize(1280);  // whole 10-ms frames and 20-ms packets

    for (CodecType law : {CODEC_G711AR, CODEC_G711UR}) {
        SCOPED_TRACE(codecFmtString(law));
        Transcoder t(props(law, 8000), props(CODEC_PCM16, 8000));
        ASSERT_TRUE(t.feed(input, 160));
        const audio::Samples s = audio::fromL16(t.sink.joined());
        ASSERT_EQ(s.size(), input.size());
        for (size_t i = 0; i < s.size(); i++) {
            // The input octets go to spandsp's decoders as they are, with no bit reversal, so this
            // also fixes the bit order of the two R codecs.
            const int16_t want = law == CODEC_G711AR ? alaw_to_linear(input[i]) : ulaw_to_linear(input[i]);
            ASSERT_EQ(s[i], want) << "octet " << int(input[i]);
        }
    }

    struct Pair {
        CodecType from, to;
    };
    // The pairs cover a change of law alone, in both bit orders, and a change of bit order alone,
    // within each law.
    const Pair pairs[] = {{CODEC_G711AR, CODEC_G711UR}, {CODEC_G711UR, CODEC_G711AR}, {CODEC_G711AR, CODEC_G711A},
                          {CODEC_G711U, CODEC_G711UR}, {CODEC_G711A, CODEC_G711U}, {CODEC_G711UR, CODEC_G711U}};
    for (const Pair &p : pairs) {
        SCOPED_TRACE(testing::Message() << codecFmtString(p.from) << " to " << codecFmtString(p.to));
        Transcoder t(props(p.from, 8000), props(p.to, 8000));
        ASSERT_TRUE(t.feed(input, 160));
        const Bytes got = t.sink.joined();
        ASSERT_EQ(got.size(), input.size());
        auto law = [](CodecType c) { return c == CODEC_G711AR || c == CODEC_G711A ? G711_ALAW : G711_MULAW; };
        // The R codecs carry RTP bit order and the plain ones the reversed order.
        auto order = [](CodecType c) { return c == CODEC_G711AR || c == CODEC_G711UR ? G711_RTP_ORDER : G711_REVERSED; };
        for (size_t i = 0; i < input.size(); i++) {
            // The expected octet is decoded to linear and encoded again even where the law stays
            // the same. That matters for mu-law, whose two codes for zero both decode to 0 and so
            // come out as one code; merely reversing the bits would keep them apart.
            const int16_t linear = g711lin(law(p.from), 0, order(p.from), input[i]);
            ASSERT_EQ(got[i], ling711(law(p.to), 0, order(p.to), linear)) << "octet " << int(input[i]);
        }
    }
}

}  // namespace
}  // namespace tarvik
