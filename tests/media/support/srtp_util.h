#pragma once
// Small fixtures of the SRTP tests: packets, byte buffers and contexts with owners.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <re_types.h>
#include <re_mbuf.h>
#include <re_mem.h>
}

#include "media/srtp.h"
#include "tests/support/hex.h"

namespace tarvik {

using Bytes = std::vector<uint8_t>;

// An RTP packet: version 2, payload type pt, the payload octets counting up from `fill`.
inline Bytes rtpPacket(uint32_t ssrc, uint16_t seq, size_t payloadLength = 160, uint8_t pt = 8, uint8_t fill = 0) {
    Bytes p(12 + payloadLength);
    p[0] = 0x80;
    p[1] = pt;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    uint32_t ts = seq * 160u;
    for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (size_t i = 0; i < payloadLength; i++) p[12 + i] = static_cast<uint8_t>(fill + i);
    return p;
}

// An RTCP sender report without report blocks (28 octets).
inline Bytes rtcpPacket(uint32_t ssrc) {
    Bytes p(28, 0);
    p[0] = 0x80;
    p[1] = 200;
    p[3] = 6;
    for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (size_t i = 8; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 7);
    return p;
}

// A byte buffer of the RTP stack holding a copy of the octets.
class Mbuf {
public:
    explicit Mbuf(const Bytes &b) : mb_(mbuf_alloc(b.size() + 64)) {
        mbuf_write_mem(mb_, b.data(), b.size());
        mb_->pos = 0;
    }
    ~Mbuf() { mem_deref(mb_); }
    Mbuf(const Mbuf &) = delete;
    Mbuf &operator=(const Mbuf &) = delete;
    struct mbuf *get() const { return mb_; }
    Bytes bytes() const { return Bytes(mb_->buf + mb_->pos, mb_->buf + mb_->end); }

private:
    struct mbuf *mb_;
};

struct ContextRelease {
    void operator()(SrtpContext *c) const { mem_deref(c); }
};
using Context = std::unique_ptr<SrtpContext, ContextRelease>;

inline Context makeContext(int suite, const Bytes &masterKeyAndSalt, int flags = 0) {
    SrtpContext *c = nullptr;
    if (srtp_alloc(&c, suite, masterKeyAndSalt.data(), masterKeyAndSalt.size(), flags) != 0) return Context();
    return Context(c);
}

// Key and salt octets of a suite, and a master key and salt of that length made from `seed`.
inline size_t masterLength(int suite) {
    switch (suite) {
    case SRTP_SUITE_AES_CM_128_HMAC_SHA1_32:
    case SRTP_SUITE_AES_CM_128_HMAC_SHA1_80: return 30;
    case SRTP_SUITE_AES_256_CM_HMAC_SHA1_32:
    case SRTP_SUITE_AES_256_CM_HMAC_SHA1_80: return 46;
    case SRTP_SUITE_AEAD_AES_128_GCM: return 28;
    case SRTP_SUITE_AEAD_AES_256_GCM: return 44;
    default: return 0;
    }
}

inline Bytes masterKey(int suite, uint8_t seed) {
    Bytes k(masterLength(suite));
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    return k;
}

// Runs one transform on a copy of the packet; the result code, and the octets in `out`.
using Transform = int (*)(SrtpContext *, struct mbuf *);
inline int apply(Transform t, SrtpContext *c, const Bytes &in, Bytes *out = nullptr) {
    Mbuf mb(in);
    int err = t(c, mb.get());
    if (out != nullptr) *out = mb.bytes();
    return err;
}

}  // namespace tarvik
