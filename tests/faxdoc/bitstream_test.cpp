// Bit streams: both bit orders, writes that meet a full chunk, reads across chunks and runs.
#include "faxdoc/bitstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace {

struct Deleter {
    void operator()(BitStream *s) const { BitStreamDelete(s); }
};
using BitsPtr = std::unique_ptr<BitStream, Deleter>;

TEST(BitStream, WriteOrders) {
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        BitsPtr s(BitStreamCreate(order, 1));
        ASSERT_EQ(0, BitStreamAddChunk(s.get(), nullptr, 0x10000, 0));
        memset(s->first->buffer, 0, 2);
        EXPECT_EQ(12, BitStreamAddBits(s.get(), 0x001, 12));  // 000000000001
        EXPECT_EQ(12, BitStreamGetPos(s.get()));
        EXPECT_EQ(12, BitStreamGetNumUsedBits(s.get()));
        // Order 1 stores it as given, order 0 least significant bit first: 100000000000.
        EXPECT_EQ(order ? 0x00 : 0x80, s->first->buffer[0]);
        EXPECT_EQ(order ? 0x10 : 0x00, s->first->buffer[1] & 0xF0);
        EXPECT_EQ(0x10000 * 8 - 12, BitStreamGetNumFreeBits(s.get()));
    }
    // A chunk added with order 0 is copied through REV.
    const uint8_t bytes[] = {0x01, 0x80, 0xF0};
    BitsPtr r(BitStreamCreate(0, 1));
    ASSERT_EQ(0, BitStreamAddChunk(r.get(), bytes, 3, 0));
    EXPECT_EQ(0x80, r->first->buffer[0]);
    EXPECT_EQ(0x01, r->first->buffer[1]);
    EXPECT_EQ(0x0F, r->first->buffer[2]);
    EXPECT_EQ(-1, BitStreamAddChunk(r.get(), bytes, 0, 0));
    EXPECT_EQ(nullptr, BitChunkCreate(bytes, 3, 3, 1));
}

TEST(BitStream, FullChunkAndGrowth) {
    BitsPtr s(BitStreamCreate(1, 1));
    ASSERT_EQ(0, BitStreamAddChunk(s.get(), nullptr, 2, 0));
    EXPECT_EQ(8, BitStreamAddBits(s.get(), 0xFF, 8));
    EXPECT_EQ(8, BitStreamAddBits(s.get(), 0xABC, 12));  // only 8 free
    EXPECT_EQ(0, BitStreamGetNumFreeBits(s.get()));
    EXPECT_EQ(0xAB, s->first->buffer[1]);
    EXPECT_EQ(-1, BitStreamAddBits(s.get(), 1, 0));
    EXPECT_EQ(-1, BitStreamAddBits(s.get(), 1, 33));
    ASSERT_EQ(0, BitStreamGrowChunk(s.get(), 2));
    EXPECT_EQ(16, BitStreamGetNumFreeBits(s.get()));
    EXPECT_EQ(0xAB, s->first->buffer[1]);
    EXPECT_EQ(4, BitStreamAddBits(s.get(), 0xC, 4));
    EXPECT_EQ(0xC0, s->first->buffer[2] & 0xF0);
}

TEST(BitStream, ReadsAcrossChunks) {
    const uint8_t a[] = {0xFF, 0xF0}, b[] = {0x5A};
    BitsPtr s(BitStreamCreate(1, 1));
    BitStreamAddChunk(s.get(), a, 2, 0);
    BitStreamAddChunk(s.get(), b, 1, 0);
    EXPECT_EQ(12, BitStreamGetRun(s.get(), 1));
    EXPECT_EQ(12, BitStreamGetPos(s.get()));
    EXPECT_EQ(0, BitStreamGetRun(s.get(), 1));  // the next bit differs
    uint32_t v;
    EXPECT_EQ(8, BitStreamPeekBits(s.get(), &v, 8));  // 0000 | 0101
    EXPECT_EQ(0x05u, v);
    EXPECT_EQ(5, BitStreamGetRun(s.get(), 0));
    EXPECT_EQ(17, BitStreamGetPos(s.get()));
    EXPECT_EQ(7, BitStreamPeekBits(s.get(), &v, 12));  // 7 left, right-aligned
    EXPECT_EQ(0x5Au, v);
    EXPECT_EQ(0, BitStreamSeekSet(s.get(), 16));  // a chunk's end: the next chunk at bit 0
    EXPECT_EQ(s->last, s->current);
    EXPECT_EQ(0, s->last->bitPos);
    uint8_t out[4];
    EXPECT_EQ(1, BitStreamGetBytes(s.get(), out, 4));
    EXPECT_EQ(0x5A, out[0]);
    EXPECT_EQ(-1, BitStreamGetRun(s.get(), 0));

    // Read order 0 returns the value reversed over the bits read.
    BitsPtr r(BitStreamCreate(1, 0));
    BitStreamAddChunk(r.get(), a, 2, 0);
    EXPECT_EQ(12, BitStreamGetBits(r.get(), &v, 12));
    EXPECT_EQ(0xFFEu, reverseBits(0x7FF, 12));
    EXPECT_EQ(reverseBits(0xFFF, 12), v);
    EXPECT_EQ(4, BitStreamCountEqualBitsInByte(0xF0, 1));
    EXPECT_EQ(3, BitStreamCountEqualBitsInByte(0x10, 0));
}

}  // namespace
// Reading bytes must give what reading them eight bits at a time gives, at every bit offset and
// across chunks that are full, partly used or end a byte short of their capacity.
TEST(BitStream, BytesAsEightBitReads) {
    std::vector<uint8_t> data(37);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 167 + 89);
    struct Case {
        const char *name;
        std::vector<int> chunkBytes;  // bytes of each chunk, in order
        int usedShortBy;              // bits the first chunk's used count falls short of its bytes
    };
    const Case cases[] = {
        {"one chunk", {37}, 0},
        {"chunks of odd sizes", {5, 1, 13, 18}, 0},
        {"a partly used first chunk", {9, 28}, 5},
    };
    for (const Case &c : cases) {
        for (int readOrder : {0, 1}) {
            for (int offset = 0; offset < 12; offset++) {
                SCOPED_TRACE(std::string(c.name) + ", read order " + std::to_string(readOrder) + ", offset " +
                             std::to_string(offset));
                auto make = [&] {
                    BitsPtr s(BitStreamCreate(1, readOrder));
                    size_t at = 0;
                    for (int bytes : c.chunkBytes) {
                        BitStreamAddChunk(s.get(), data.data() + at, bytes, 0);
                        at += static_cast<size_t>(bytes);
                    }
                    s->first->usedBits -= c.usedShortBy;
                    BitStreamSeekSet(s.get(), offset);
                    return s;
                };
                BitsPtr bytewise = make(), bitwise = make();
                std::vector<uint8_t> got(64, 0), want;
                const int n = BitStreamGetBytes(bytewise.get(), got.data(), 64);
                got.resize(static_cast<size_t>(n));
                const int limit = (BitStreamGetNumUsedBits(bitwise.get()) + 7) / 8;
                uint32_t v;
                while (static_cast<int>(want.size()) < limit && BitStreamGetBits(bitwise.get(), &v, 8) > 0)
                    want.push_back(static_cast<uint8_t>(v));
                EXPECT_EQ(got, want);
                EXPECT_EQ(BitStreamGetPos(bytewise.get()), BitStreamGetPos(bitwise.get()));
            }
        }
    }
}

}  // namespace tarvik
