#pragma once
// SRTP and SRTCP packet protection, in place in the RTP stack's byte buffers: AES counter mode
// with HMAC-SHA1 (RFC 3711, the AES-256 variants as RFC 6188 names them) and AES-GCM (RFC 7714).
// One context holds the session keys of one master key for both directions (RTP and RTCP) and
// the per-SSRC state of at most eight streams. The SRTP keying makes one context per key and
// calls the transforms from its UDP handlers; MKIs are its business, not this module's.
//
// SRTCP carries an 80-bit tag with every HMAC suite, the 32-bit ones included (RFC 4568), as
// libsrtp and the peers built on it expect.
//
// A context is a reference-counted object of the RTP stack's allocator: release it with
// mem_deref. Its ciphers and MACs are keyed once when it is made; no transform allocates apart
// from the first packet of a new stream. Contexts belong to one thread (the event loop).
//
// Results follow the RTP stack: 0 or an errno value. A packet is checked completely (tag,
// replay window) before any stream state changes, so a forged or replayed packet leaves the
// context as it found it; the buffer of a refused packet may have been altered and is dropped.
// The names live in namespace tarvik: libre exports its own srtp_* functions.

#include <cstddef>
#include <cstdint>

// The RTP stack's byte buffer (re_mbuf.h, which has no include guard).
struct mbuf;

namespace tarvik {

// Suite numbers of srtp_alloc.
enum : int {
    SRTP_SUITE_AES_CM_128_HMAC_SHA1_32 = 0,
    SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 = 1,
    SRTP_SUITE_AES_256_CM_HMAC_SHA1_32 = 2,
    SRTP_SUITE_AES_256_CM_HMAC_SHA1_80 = 3,
    SRTP_SUITE_AEAD_AES_128_GCM = 4,
    SRTP_SUITE_AEAD_AES_256_GCM = 5,
};

// Flag of srtp_alloc: SRTCP is authenticated but not encrypted (E = 0).
constexpr int SRTP_FLAG_UNENCRYPTED_SRTCP = 1 << 1;

constexpr int SRTP_MAX_STREAMS = 8;    // SSRCs per context
constexpr int SRTP_REPLAY_WINDOW = 64; // packets
constexpr size_t SRTP_GCM_TAG = 16;    // octets of the AEAD tag

// Refusals beside the errno values: 217, authentication failed (the RTP stack's EAUTH).
constexpr int SRTP_ERR_AUTH = 217;

struct SrtpContext;

// srtp_alloc makes a context for `suite` from the master key followed by the master salt
// (`keyBytes` = key + salt octets of the suite: 30, 46, 28 or 44). flags: 0, or
// SRTP_FLAG_UNENCRYPTED_SRTCP. Returns 0 with *out set (the caller releases it with mem_deref);
// 22 for a null out or key or a wrong length, 95 for an unknown suite, 12 without memory, or the
// cipher library's failure (5). *out is written only on success.
int srtp_alloc(SrtpContext **out, int suite, const uint8_t *key, size_t keyBytes, int flags);

// srtp_encrypt protects the RTP packet from mb's read position to its end in place and appends
// the tag; the read position is unchanged. 0; 22; the header decoder's error; 63 for a ninth
// SSRC.
int srtp_encrypt(SrtpContext *ctx, struct mbuf *mb);
// srtp_decrypt checks and decrypts one SRTP packet and removes its tag; on success the read
// position is back at the packet's start. 0; 110 (too far behind the highest sequence number);
// 74 (too short, bad header); 217 (authentication failed); 114 (replayed); 63; 22.
int srtp_decrypt(SrtpContext *ctx, struct mbuf *mb);
// srtcp_encrypt protects one RTCP compound packet and appends E, the SRTCP index and the tag.
// 0; 74 when shorter than 8 octets; 63; 22.
int srtcp_encrypt(SrtpContext *ctx, struct mbuf *mb);
// srtcp_decrypt checks one SRTCP packet against its tag and the stream's replay window, then
// decrypts it and removes the trailer. 0; 74; 217; 114; 63; 22.
int srtcp_decrypt(SrtpContext *ctx, struct mbuf *mb);

// srtp_copy_stream_list makes, for each stream of `from` in order, the stream of the same SSRC
// in `to` and copies its rollover counter, highest sequence number and SRTCP index (replay
// windows start empty), so a sender's packet indexes continue under a new key. 0, or the error
// that stopped the copy (63 at eight streams, 12).
int srtp_copy_stream_list(SrtpContext *to, const SrtpContext *from);

// The suite's name ("AES_CM_128_HMAC_SHA1_80", ...), "?" for other numbers.
const char *srtp_suite_name(int suite);

}  // namespace tarvik
