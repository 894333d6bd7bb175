#pragma once
// Line signals made by spandsp for the modem receiver's tests and benches: tones, V.21
// channel-2 HDLC frames (hdlc_tx + fsk_tx), V.23 start-stop characters (async_tx + fsk_tx) and
// the training of the faster modems, as 16-bit linear samples after an A-law round trip, and
// the conversion to what the modem driver feeds its receiver (A-law x 4). Header-only.

#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "g711/g711.h"

namespace tarvik::rxsig {

using Pcm = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

inline void append(Pcm &to, const Pcm &from) { to.insert(to.end(), from.begin(), from.end()); }

inline Pcm silence(int ms) { return Pcm(static_cast<size_t>(ms) * 8, 0); }

// Samples through A-law and back, as on the line.
inline Pcm lineOf(const Pcm &in) {
    Pcm out(in.size());
    for (size_t i = 0; i < in.size(); i++) out[i] = alaw_to_linear(linear_to_alaw(in[i]));
    return out;
}

inline Bytes alawOf(const Pcm &in) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i++) out[i] = linear_to_alaw(in[i]);
    return out;
}

// What the modem driver hands its receiver for these samples: the A-law octets decoded x 4.
inline Pcm receiverInput(const Pcm &line) {
    const Bytes a = alawOf(line);
    Pcm out(a.size());
    g711linbuf(G711_ALAW, 1, G711_RTP_ORDER, out.data(), a.data(), static_cast<int>(a.size()));
    return out;
}

// The sum of tones of the given frequencies, each at `dbm0`, made with spandsp's DDS.
inline Pcm tones(std::initializer_list<double> hz, double dbm0, int ms) {
    Pcm out(static_cast<size_t>(ms) * 8, 0);
    const int16_t scale = dds_scaling_dbm0(static_cast<float>(dbm0));
    for (double f : hz) {
        uint32_t phase = 0;
        const int32_t rate = dds_phase_rate(static_cast<float>(f));
        for (int16_t &s : out) s = static_cast<int16_t>(s + dds_mod(&phase, rate, scale, 0));
    }
    return lineOf(out);
}

// Bits pulled from a spandsp bit source into an FSK transmitter until the source ends.
struct BitFeed {
    std::vector<uint8_t> bits;
    size_t at = 0;
};

inline int bitFeedGet(void *user) {
    auto *f = static_cast<BitFeed *>(user);
    if (f->at >= f->bits.size()) return SIG_STATUS_END_OF_DATA;
    return f->bits[f->at++];
}

inline Pcm fskOf(int spec, const std::vector<uint8_t> &bits, double dbm0) {
    BitFeed feed{bits, 0};
    fsk_tx_state_t *tx = fsk_tx_init(nullptr, &preset_fsk_specs[spec], bitFeedGet, &feed);
    fsk_tx_power(tx, static_cast<float>(dbm0));
    Pcm out;
    int16_t block[160];
    for (;;) {
        const int n = fsk_tx(tx, block, 160);
        out.insert(out.end(), block, block + n);
        if (n < 160 || feed.at >= feed.bits.size()) break;
    }
    fsk_tx_free(tx);
    return lineOf(out);
}

// HDLC bits from spandsp's framer: `flags` leading flags, then each frame (its octets in our
// convention, the first bit on the line in the most significant bit), then `tailFlags` flags.
// spandsp's framer holds one frame at a time and asks for the next when it has taken it; a
// spandsp receiver listens to the same bits to tell when the last frame has gone out.
struct HdlcFeed {
    hdlc_tx_state_t *tx = nullptr;
    const std::vector<Bytes> *frames = nullptr;
    size_t next = 0;
    size_t seen = 0;
};

inline void hdlcQueueNext(void *user) {
    auto *f = static_cast<HdlcFeed *>(user);
    if (f->tx == nullptr || f->next >= f->frames->size()) return;
    const Bytes &frame = (*f->frames)[f->next++];
    Bytes lineOrder(frame.size());
    for (size_t i = 0; i < frame.size(); i++) lineOrder[i] = bit_reverse8(frame[i]);
    hdlc_tx_frame(f->tx, lineOrder.data(), lineOrder.size());
}

inline void countFrame(void *user, const uint8_t *, int len, int) {
    if (len >= 0) static_cast<HdlcFeed *>(user)->seen++;
}

inline std::vector<uint8_t> hdlcBits(const std::vector<Bytes> &frames, int flags, int tailFlags = 4) {
    HdlcFeed feed;
    feed.frames = &frames;
    hdlc_tx_state_t *tx = hdlc_tx_init(nullptr, 0, 1, 0, hdlcQueueNext, &feed);
    hdlc_rx_state_t *rx = hdlc_rx_init(nullptr, 0, 1, 1, countFrame, &feed);
    hdlc_tx_flags(tx, flags);
    std::vector<uint8_t> bits;
    for (int i = 0; i < flags * 8; i++) bits.push_back(static_cast<uint8_t>(hdlc_tx_get_bit(tx) & 1));
    feed.tx = tx;
    hdlcQueueNext(&feed);
    for (uint8_t b : bits) hdlc_rx_put_bit(rx, b);
    while (feed.seen < frames.size() && bits.size() < 10000000) {
        const int b = hdlc_tx_get_bit(tx) & 1;
        bits.push_back(static_cast<uint8_t>(b));
        hdlc_rx_put_bit(rx, b);
    }
    for (int i = 0; i < tailFlags * 8; i++) bits.push_back(static_cast<uint8_t>(hdlc_tx_get_bit(tx) & 1));
    hdlc_rx_free(rx);
    hdlc_tx_free(tx);
    return bits;
}

// Start-stop characters from spandsp's async transmitter (8 data bits, no parity, 1 stop bit)
// after `markBits` marks, then `tailMarks` marks.
struct AsyncFeed {
    const Bytes *chars;
    size_t at = 0;
};

inline int asyncGetByte(void *user) {
    auto *f = static_cast<AsyncFeed *>(user);
    if (f->at >= f->chars->size()) return 0xFF;
    return (*f->chars)[f->at++];
}

inline std::vector<uint8_t> asyncBits(const Bytes &chars, int markBits, int tailMarks = 20) {
    std::vector<uint8_t> bits(static_cast<size_t>(markBits), 1);
    AsyncFeed feed{&chars, 0};
    async_tx_state_t *tx = async_tx_init(nullptr, 8, ASYNC_PARITY_NONE, 1, 0, asyncGetByte, &feed);
    for (size_t i = 0; i < chars.size() * 10; i++) bits.push_back(static_cast<uint8_t>(async_tx_get_bit(tx) & 1));
    async_tx_free(tx);
    bits.insert(bits.end(), static_cast<size_t>(tailMarks), 1);
    return bits;
}

// The first `ms` of a faster modem's start-up (no echo protection), data all ones.
inline int onesBit(void *) { return 1; }

inline Pcm training(int32_t type, double dbm0, int ms) {
    Pcm out(static_cast<size_t>(ms) * 8, 0);
    const int n = static_cast<int>(out.size());
    const float p = static_cast<float>(dbm0);
    if (type == 2 || type == 3) {
        v27ter_tx_state_t *tx = v27ter_tx_init(nullptr, type == 2 ? 2400 : 4800, 0, onesBit, nullptr);
        v27ter_tx_power(tx, p);
        v27ter_tx(tx, out.data(), n);
        v27ter_tx_free(tx);
    } else if (type == 4 || type == 5) {
        v29_tx_state_t *tx = v29_tx_init(nullptr, type == 4 ? 7200 : 9600, 0, onesBit, nullptr);
        v29_tx_power(tx, p);
        v29_tx(tx, out.data(), n);
        v29_tx_free(tx);
    } else {
        v17_tx_state_t *tx = v17_tx_init(nullptr, 14400, 0, onesBit, nullptr);
        v17_tx_power(tx, p);
        v17_tx(tx, out.data(), n);
        v17_tx_free(tx);
    }
    return lineOf(out);
}

}  // namespace tarvik::rxsig
