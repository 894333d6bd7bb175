#include "modem/uart.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// spandsp's start/stop transmitter and receiver are the independent peers.
#include <spandsp.h>

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;
using Bits = std::string;  // '0' and '1' in line order

// Our framers with the modem driver's settings: 1 start bit, 8 data bits, no parity, 1 stop bit;
// output octets carry their first bit in the most significant bit; 3 leading mark octets.
struct Tx {
    TxUartState s;
    Bits line;
    int outSize;
    explicit Tx(int size = 32) : outSize(size) { TxUartInit(&s, 1, 8, 0, 1, 0, 0, 0, 2); }

    int call(SigBuf *in) {
        uint8_t storage[64];
        SigBuf out;
        sigBufInit(&out, storage, outSize);
        const int r = TxUartBuf(&s, in, &out);
        for (uint8_t *p = out.begin; p < out.write; p++)
            for (int b = 7; b >= 0; b--) line += ((*p >> b) & 1) ? '1' : '0';
        return r;
    }
    // Sends the characters of `text`, calling again while the output fills.
    int send(const Bytes &text) {
        SigBuf in;
        Bytes copy = text;
        sigBufSetData(&in, copy.data(), static_cast<int>(copy.size()), SIGBUF_DATA);
        int r = 1;
        for (int guard = 0; guard < 100000 && r == 1; guard++) r = call(&in);
        return r;
    }
    int run(int32_t kind, int count) {
        uint8_t c = static_cast<uint8_t>(count);
        SigBuf in;
        sigBufSetData(&in, &c, 1, kind);
        return call(&in);
    }
};

struct Rx {
    RxUartState s;
    Bytes chars;
    int syncs = 0;
    Rx() { RxUartInit(&s, 1, 8, 0, 1, 0, 0, 0); }
    void feed(const Bits &bits, int outSize = 16) {
        Bytes packed((bits.size() + 7) / 8, 0xFF);
        for (size_t i = 0; i < bits.size(); i++)
            if (bits[i] == '0') packed[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
        SigBuf in;
        sigBufSetData(&in, packed.data(), static_cast<int>(packed.size()), SIGBUF_DATA);
        uint8_t storage[16];
        SigBuf out;
        for (;;) {
            sigBufInit(&out, storage, outSize);
            const int r = RxUartBuf(&s, &in, &out);
            chars.insert(chars.end(), out.begin, out.write);
            if (r == 1) {
                EXPECT_EQ(out.kind, SIGBUF_FLAGS);
                syncs++;
            }
            if (r == 3) {
                EXPECT_EQ(out.kind, SIGBUF_DATA);
            }
            if (r == 2 || r == 3) break;
        }
    }
};

TEST(Uart, CharacterOnTheLine) {
    Tx tx;
    EXPECT_EQ(tx.send({0x41}), 2);
    // 3 leading mark octets, then start bit, 0x41 least significant bit first, stop bit, and
    // the octet is padded with marks.
    EXPECT_EQ(tx.line, Bits(24, '1') + "0" + "10000010" + "1" + "111111");
    Rx rx;
    rx.feed(tx.line);
    EXPECT_EQ(rx.syncs, 1);
    EXPECT_EQ(rx.chars, Bytes{0x41});
}

TEST(Uart, MarkRunsIdleAndEnd) {
    struct Case { const char *name; int32_t kind; int count; int outSize; int result; int octets; };
    const Case kCases[] = {
        {"run of 10", SIGBUF_FLAGS, 10, 32, 2, 10},
        {"run of 0", SIGBUF_FLAGS, 0, 32, 2, 0},
        {"run cut by a full output", SIGBUF_FLAGS, 10, 4, 1, 4},
        {"idle octet", SIGBUF_IDLE, 0, 32, 0, 1},
        {"end run", SIGBUF_END, 7, 32, 2, 7},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Tx tx(c.outSize);
        EXPECT_EQ(tx.run(c.kind, c.count), c.result);
        EXPECT_EQ(tx.line, Bits(8 * c.octets, '1'));
    }
    // Data, then the end run: the last character's octet, 7 marks, and the transmitter ends.
    Tx tx;
    tx.send({0x55, 0xAA});
    const size_t dataBits = tx.line.size();
    EXPECT_EQ(tx.run(SIGBUF_END, 7), 2);
    EXPECT_EQ(tx.line.size(), dataBits + 7 * 8);
    uint8_t more = 0x01;
    SigBuf in;
    sigBufSetData(&in, &more, 1, SIGBUF_DATA);
    EXPECT_EQ(tx.call(&in), 1);
    EXPECT_EQ(tx.call(&in), 2);  // ended: nothing to do
    EXPECT_EQ(tx.line.size(), dataBits + 7 * 8);
    // With no input left each call sends one more mark octet.
    Tx idle;
    idle.send({0x30});
    const size_t before = idle.line.size();
    EXPECT_EQ(idle.send({}), 2);
    EXPECT_EQ(idle.line.size(), before + 8);
}

TEST(Uart, ReceiverSkipsThenWaitsForStopBit) {
    struct Case { const char *name; Bits bits; Bytes want; };
    const Case kCases[] = {
        // The first 10 bits are skipped whatever they are, here a whole character.
        {"first character lost to the skip", "0" "10000010" "1" "0" "01000010" "1" "1", {0x42}},
        {"marks then characters", "1111111111" "0" "11110000" "1" "0" "00001111" "1", {0x0F, 0xF0}},
        // A missing stop bit: the receiver waits for the next 1 before looking for a start bit.
        {"missing stop bit", "1111111111" "0" "10000000" "0" "0" "0" "1" "0" "01000000" "1", {0x01, 0x02}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Rx rx;
        rx.feed(c.bits);
        EXPECT_EQ(rx.chars, c.want);
    }
}

TEST(Uart, RandomTextThroughOurPairInAnyPieces) {
    std::mt19937 rng(42);
    for (int outSize : {1, 2, 5, 32}) {
        SCOPED_TRACE(outSize);
        Bytes text(300);
        for (uint8_t &o : text) o = static_cast<uint8_t>(rng());
        Tx tx(outSize);
        EXPECT_EQ(tx.send(text), 2);
        Rx rx;
        rx.feed(tx.line, outSize > 16 ? 16 : outSize);
        EXPECT_EQ(rx.chars, text);
    }
}

TEST(Uart, PassThroughAndPosition) {
    RxUartState s;
    RxUartInit(&s, 1, 8, 0, 1, 0, 0, 0);
    uint8_t report = 5;
    uint8_t storage[4];
    SigBuf in, out;
    sigBufSetData(&in, &report, 1, SIGBUF_SIGNAL_DETECTED);
    sigBufInit(&out, storage, 4);
    EXPECT_EQ(RxUartBuf(&s, &in, &out), 3);
    EXPECT_EQ(out.kind, SIGBUF_SIGNAL_DETECTED);
    EXPECT_EQ(Bytes(out.begin, out.write), Bytes{5});
    sigBufSetData(&in, &report, 1, SIGBUF_CARRIER_LOST);
    sigBufReset(&out);
    EXPECT_EQ(RxUartBuf(&s, &in, &out), 3);
    EXPECT_EQ(out.kind, SIGBUF_CARRIER_LOST);
    // The position tells how far the input was used: here 16 units per octet.
    uint8_t marks[3] = {0xFF, 0xFF, 0xFF};
    sigBufSetData(&in, marks, 3, SIGBUF_DATA);
    in.position = 480;
    in.scale = 16;
    EXPECT_EQ(RxUartBuf(&s, &in, &out), 1);  // synchronised after 10 bits: 2 octets read
    EXPECT_EQ(out.position, 480 - 16);
}

TEST(Uart, ParityBit) {
    // Parity is not used by the modem driver; the transmitter still places it before the stop bit.
    TxUartState s;
    TxUartInit(&s, 1, 8, UART_PARITY_EVEN, 1, 1, 0, 0, -1);
    uint8_t c = 0x07;  // three ones: even parity bit 1, odd 0
    uint8_t storage[8];
    SigBuf in, out;
    sigBufSetData(&in, &c, 1, SIGBUF_DATA);
    sigBufInit(&out, storage, 8);
    TxUartBuf(&s, &in, &out);
    // keep output order: bit 0 of each octet first. 8 marks, then 0 11100000 1 1, then marks.
    ASSERT_GE(out.write - out.begin, 3);
    EXPECT_EQ(out.begin[0], 0xFF);
    EXPECT_EQ(out.begin[1], 0x0E);  // 0, 1,1,1,0,0,0,0 from bit 0
    EXPECT_EQ(out.begin[2] & 0x07, 0x06);  // 0,0 (data), parity 1 ... then stop 1 and marks
}

// ---- interop with spandsp ----

TEST(Uart, OurCharactersReadBySpandsp) {
    std::mt19937 rng(5);
    Bytes text(200);
    for (uint8_t &o : text) o = static_cast<uint8_t>(rng());
    Tx tx;
    tx.send(text);
    tx.run(SIGBUF_END, 7);

    Bytes got;
    async_rx_state_t *rx = async_rx_init(
        nullptr, 8, ASYNC_PARITY_NONE, 1, 0,
        [](void *user, int byte) {
            if (byte >= 0) static_cast<Bytes *>(user)->push_back(static_cast<uint8_t>(byte));
        },
        &got);
    for (char b : tx.line) async_rx_put_bit(rx, b == '1');
    async_rx_free(rx);
    EXPECT_EQ(got, text);
}

TEST(Uart, SpandspCharactersReadByOurs) {
    std::mt19937 rng(6);
    struct Source { Bytes text; size_t next = 0; } src;
    src.text.resize(200);
    for (uint8_t &o : src.text) o = static_cast<uint8_t>(rng());
    async_tx_state_t *tx = async_tx_init(
        nullptr, 8, ASYNC_PARITY_NONE, 1, 0,
        [](void *user) -> int {
            auto *s = static_cast<Source *>(user);
            // spandsp 0.0.6 has no end of data here: idle marks once the text is out.
            return s->next < s->text.size() ? s->text[s->next++] : 0xFF + 0x100;
        },
        &src);
    // Marks first: our receiver skips its first 10 bits.
    Bits line(16, '1');
    while (src.next < src.text.size()) line += async_tx_get_bit(tx) ? '1' : '0';
    for (int i = 0; i < 10; i++) line += async_tx_get_bit(tx) ? '1' : '0';  // the last character
    async_tx_free(tx);
    Rx rx;
    rx.feed(line + Bits(16, '1'));
    ASSERT_GE(rx.chars.size(), src.text.size());
    EXPECT_EQ(Bytes(rx.chars.begin(), rx.chars.begin() + static_cast<long>(src.text.size())), src.text);
}

}  // namespace
}  // namespace tarvik
