/*
 * Checks the G.711 decoder, encoders and law converters, mostly over their whole input range.
 * spandsp supplies the expected decoded values and law conversions, the decoder then checks the
 * one-sample encoder by round trip, and that encoder is the reference for the block encoder. Order
 * 1 takes octets as spandsp does, order 0 takes them with their bits mirrored, and a scale of n
 * divides the 16-bit value by 2 to the n.
 */
#include "g711/g711.h"

#include <gtest/gtest.h>

#include <vector>

// spandsp is the independent table: its decoders follow ITU-T G.711 exactly.
#include <spandsp.h>

namespace tarvik {
namespace {

TEST(G711, DecodersMatchG711AtEveryScale) {
    for (int o = 0; o < 256; o++) {
        SCOPED_TRACE(o);
        int a16 = alaw_to_linear(static_cast<uint8_t>(o));
        int u16 = ulaw_to_linear(static_cast<uint8_t>(o));
        EXPECT_EQ(g711lin(G711_ALAW, 0, G711_RTP_ORDER, static_cast<uint8_t>(o)), a16);
        EXPECT_EQ(g711lin(G711_ALAW, 1, G711_RTP_ORDER, static_cast<uint8_t>(o)), a16 / 2);
        // The 16-bit values of both laws are multiples of 4, so this division drops nothing, for
        // negative values too: 32124 / 4 = 8031. That is why the round trip below can hold at
        // scale 2.
        EXPECT_EQ(g711lin(G711_ALAW, 2, G711_RTP_ORDER, static_cast<uint8_t>(o)), a16 / 4);
        EXPECT_EQ(g711lin(G711_MULAW, 0, G711_RTP_ORDER, static_cast<uint8_t>(o)), u16);
        EXPECT_EQ(g711lin(G711_MULAW, 1, G711_RTP_ORDER, static_cast<uint8_t>(o)), u16 / 2);
        EXPECT_EQ(g711lin(G711_MULAW, 2, G711_RTP_ORDER, static_cast<uint8_t>(o)), u16 / 4);
    }
}

TEST(G711, EncodeOfDecodeGivesTheCodeBack) {
    for (int scale = 0; scale <= 2; scale++) {
        for (int order = 0; order <= 1; order++) {
            for (int o = 0; o < 256; o++) {
                SCOPED_TRACE(testing::Message() << "scale " << scale << " order " << order << " octet " << o);
                auto c = static_cast<uint8_t>(o);
                EXPECT_EQ(ling711(G711_ALAW, scale, order, g711lin(G711_ALAW, scale, order, c)), c);
                // mu-law has two zeros; positive zero comes back as the negative one.
                uint8_t want = c == 0xFF ? (order ? 0x7F : 0xFE) : c;
                // 0xFF is its own mirror image, so it means positive zero in both orders. A-law
                // needs no such exception, as its smallest values are 8 and -8.
                EXPECT_EQ(ling711(G711_MULAW, scale, order, g711lin(G711_MULAW, scale, order, c)), want);
            }
        }
    }
}

TEST(G711, EncoderEdges) {
    struct Case {
        int law, scale, order;
        int16_t sample;
        uint8_t want;
    };
    // A-law has no zero, so sample 0 takes 0x55, which is -8. At scale 2 a sample of 2 stands for
    // 8 and reaches 0xD5, while 1 still gives 0x55. -32768 has no positive int16_t counterpart,
    // which matters to code that works on the magnitude.
    const Case cases[] = {
        {G711_ALAW, 0, 1, 0, 0x55},      {G711_MULAW, 0, 1, 0, 0x7F},     {G711_ALAW, 0, 0, 0, 0xAA},
        {G711_MULAW, 0, 0, 0, 0xFE},     {G711_ALAW, 0, 1, 32767, 0xAA},  {G711_MULAW, 0, 1, 32767, 0x80},
        {G711_ALAW, 0, 1, -32768, 0x2A}, {G711_MULAW, 0, 1, -32768, 0x00}, {G711_ALAW, 2, 1, 1, 0x55},
        {G711_ALAW, 2, 1, -1, 0x55},     {G711_ALAW, 2, 1, 2, 0xD5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.law << "/" << c.scale << "/" << c.order << "/" << c.sample);
        EXPECT_EQ(ling711(c.law, c.scale, c.order, c.sample), c.want);
    }
    EXPECT_EQ(g711lin(G711_ALAW, 0, 1, 0xD5), 8);
    EXPECT_EQ(g711lin(G711_ALAW, 2, 1, 0xD5), 2);
    EXPECT_EQ(g711lin(G711_MULAW, 0, 1, 0x80), 32124);
    uint8_t buf[3];
    g711zerobuf(G711_ALAW, 1, buf, 3);
    EXPECT_EQ(buf[2], 0xD5);
    // 0xD5 mirrored. Silence is +8 here, not the 0x55 that encoding sample 0 gives.
    EXPECT_EQ(g711zero(G711_ALAW, 0), 0xAB);
    EXPECT_EQ(g711zero(G711_MULAW, 0), 0xFF);
}

// The block encoder chooses law, scale and order once and works the codes out its own way: every
// 16-bit sample must come out as the one-sample encoder gives it.
TEST(G711, BlockEncoderMatchesTheSampleEncoder) {
    std::vector<int16_t> samples(65536);
    for (int i = 0; i < 65536; i++) samples[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
    std::vector<uint8_t> encoded(samples.size());
    for (int law : {G711_ALAW, G711_MULAW}) {
        for (int scale = 0; scale <= 2; scale++) {
            for (int order = 0; order <= 1; order++) {
                SCOPED_TRACE(testing::Message() << "law " << law << " scale " << scale << " order " << order);
                // The output buffer is reused, so codes left unwritten would still hold the
                // previous combination's result.
                ling711buf(law, scale, order, encoded.data(), samples.data(), static_cast<int>(samples.size()));
                int wrong = 0;
                for (size_t i = 0; i < samples.size(); i++) {
                    if (encoded[i] == ling711(law, scale, order, samples[i])) continue;
                    // Reports the first three mismatches only; the count goes on for the check
                    // after the loop.
                    if (++wrong <= 3) ADD_FAILURE() << "sample " << samples[i];
                }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

TEST(G711, LawConversions) {
    for (int o = 0; o < 256; o++) {
        SCOPED_TRACE(o);
        auto c = static_cast<uint8_t>(o);
        EXPECT_EQ(g711atou(1, c), alaw_to_ulaw(c));
        // mu-law 0x2F and 0xAF go one step higher than the Recommendation's table.
        uint8_t want = c == 0x2F ? 0x05 : c == 0xAF ? 0x85 : ulaw_to_alaw(c);
        EXPECT_EQ(g711utoa(1, c), want);
        // Reversed order is the same conversion on reversed octets.
        auto rev = [](uint8_t b) {
            // Bit i moves to bit 7 - i, so 0xD5 becomes 0xAB.
            uint8_t r = 0;
            for (int i = 0; i < 8; i++)
                if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
            return r;
        };
        EXPECT_EQ(g711atou(0, rev(c)), rev(g711atou(1, c)));
        EXPECT_EQ(g711utoa(0, rev(c)), rev(g711utoa(1, c)));
    }
    EXPECT_EQ(g711atou(1, 0xD5), 0xFE);
    // Zero becomes +8 here, and the line above turns +8 into 0xFE, so going to A-law and back does
    // not restore 0xFF.
    EXPECT_EQ(g711utoa(1, 0xFF), 0xD5);
}

}  // namespace
}  // namespace tarvik
